// SPDX-License-Identifier: BSD-2-Clause-Patent
// Dirty state for tests: a stack filled with a byte pattern below the caller, the patterns
// the fixtures start memory and registers from, and guards behind the arrays the drivers walk.
// Code under test must not depend on zeros an earlier call happened to leave; in firmware the
// stack, the pool and the registers are never clean.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Protocol/SmmAccess2.h"

namespace TestSupport {

// Stack bytes filled below the caller's frame: far more than any call chain under test uses.
constexpr size_t kDirtyStackBytes = 64 * 1024;

// The two patterns a test runs with: all ones, and a mix of set and clear bits in every nibble
// position that all ones would hide.
constexpr uint8_t kDirtyPatterns[] = {0xFF, 0x5A};

// Fills kDirtyStackBytes of stack just below the caller's frame with Pattern, so that the
// frames of the calls the caller makes next start out holding it. Call it right before the
// call under test: every call in between puts its own frame there.
// - noinline: the area must be a frame of its own below the caller's.
// - volatile stores: the compiler may not drop them although nothing reads them back.
// - no AddressSanitizer instrumentation: the area stays on the real stack (not on a fake
//   stack frame), and the stores are checked against no shadow left by earlier frames; the
//   area is this function's own, so no store leaves it.
[[gnu::noinline]] __attribute__((no_sanitize("address"))) inline void DirtyStack(uint8_t Pattern) {
  volatile uint8_t Area[kDirtyStackBytes];
  for (size_t I = 0; I < kDirtyStackBytes; ++I) Area[I] = Pattern;
}

// Follows the descriptors of an SMRAM map in memory: a range that claims the whole address
// space, so that a walk reading one descriptor past its array finds every address in SMRAM.
constexpr EFI_SMRAM_DESCRIPTOR kSmramGuardDescriptor = {0xA5A5A5A5A5A5A5A5ull, 0, ~0ull, 0xA5A5A5A5A5A5A5A5ull};

// Storage for Ranges as the driver's descriptor array, with the guard right behind them. Point
// the driver at data() with a count of Ranges.size().
inline std::vector<EFI_SMRAM_DESCRIPTOR> GuardedSmramRanges(std::vector<EFI_SMRAM_DESCRIPTOR> Ranges) {
  Ranges.push_back(kSmramGuardDescriptor);
  return Ranges;
}

}  // namespace TestSupport
