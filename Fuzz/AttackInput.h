// SPDX-License-Identifier: BSD-2-Clause-Patent
// How the attack fuzz target reads its input, shared with the program that writes its seeds.
#pragma once

#include <algorithm>
#include <cstddef>

namespace AttackFuzz {

// Actions per run at most: long enough for sequences across every phase (before the lock, after
// it, after ready-to-boot, after the hand-off), short enough for many runs a second.
constexpr size_t kMaxActions = 32;
// Input bytes per action: an action takes about five choices of a byte each (its class, its
// phase and its values), the run-level draws a few more. A run has as many actions as its
// input pays for, so the draws seldom run past the input's end (where every choice is 0) and
// an empty input is the boot alone.
constexpr size_t kBytesPerAction = 6;

inline size_t ActionsFor(size_t Size) { return std::min(kMaxActions, Size / kBytesPerAction); }

}  // namespace AttackFuzz
