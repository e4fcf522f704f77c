// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Tools/fwsim/Attack/SmramCheck.h"

#include <algorithm>

#include "Simulator/Firmware/SmmEnvironment.h"

namespace Fwsim::Attack {

namespace {
// Lists each block the pool holds now as (start, size), with the address turned into a number so
// that the ranges sort and compare by value.
std::vector<std::pair<uint64_t, uint64_t>> LiveBlocks(const Sim::SmramPool& Pool) {
  std::vector<std::pair<uint64_t, uint64_t>> Out;
  for (const auto& [Address, Block] : Pool.Blocks()) Out.emplace_back(reinterpret_cast<uint64_t>(Address), Block.Size);
  return Out;
}
}  // namespace

// The pool writes each allocation into Allocated_ from now on, so blocks taken and given back
// between NoteBlocks and Check still count as the driver's own; the watch covers the whole region
// from Base.
SmramCheck::SmramCheck(Sim::SmramPool& Pool) : Pool_(Pool), Watch_(Pool.Base(), Pool.RegionSize(), true) {
  Pool_.NoteAllocations = &Allocated_;
}

// Unhooks the pool, so that it never writes into this object's vector after it is gone.
SmramCheck::~SmramCheck() { Pool_.NoteAllocations = nullptr; }

// Starts an event: the blocks live now are remembered, and only allocations made from here on are
// collected.
void SmramCheck::NoteBlocks() {
  Noted_ = LiveBlocks(Pool_);
  Allocated_.clear();
}

// The driver's own ranges are the blocks live now, those noted before the event and those handed
// out in between; sorting by start lets one pass merge them.
std::vector<SmramCheck::Change> SmramCheck::Check() {
  std::vector<std::pair<uint64_t, uint64_t>> Own = LiveBlocks(Pool_);
  Own.insert(Own.end(), Noted_.begin(), Noted_.end());
  Own.insert(Own.end(), Allocated_.begin(), Allocated_.end());
  std::sort(Own.begin(), Own.end());
  // One range for blocks that overlap (the same block noted twice, a block freed and taken again).
  std::vector<std::pair<uint64_t, uint64_t>> Merged;
  for (const auto& [Start, Bytes] : Own) {
    // Ranges that touch merge too: (0x1000, 0x20) then (0x1010, 0x40) gives 0x1010 <= 0x1020, size
    // max(0x20, 0x1010 + 0x40 - 0x1000) = 0x50.
    if (!Merged.empty() && Start <= Merged.back().first + Merged.back().second) {
      Merged.back().second = std::max(Merged.back().second, Start + Bytes - Merged.back().first);
    } else {
      Merged.emplace_back(Start, Bytes);
    }
  }
  // The watch reports the bytes that changed outside these ranges.
  return Watch_.Check(Merged);
}

}  // namespace Fwsim::Attack
