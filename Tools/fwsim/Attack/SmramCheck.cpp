// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Tools/fwsim/Attack/SmramCheck.h"

#include <algorithm>
#include <cstring>

#include "Simulator/Firmware/SmmEnvironment.h"
#include "Simulator/Images/SmramGuard.h"

namespace Fwsim::Attack {

namespace {
std::vector<std::pair<uint64_t, uint64_t>> LiveBlocks(const Sim::SmramPool& Pool) {
  std::vector<std::pair<uint64_t, uint64_t>> Out;
  for (const auto& [Address, Block] : Pool.Blocks()) Out.emplace_back(reinterpret_cast<uint64_t>(Address), Block.Size);
  return Out;
}
}  // namespace

SmramCheck::SmramCheck(Sim::SmramPool& Pool) : Pool_(Pool) {
  Pool_.NoteAllocations = &Allocated_;
  Sim::SmramGuard::InstrumentScope Reading;
  const auto* B = reinterpret_cast<const uint8_t*>(Pool_.Base());
  Snapshot_.assign(B, B + Pool_.RegionSize());
}

SmramCheck::~SmramCheck() { Pool_.NoteAllocations = nullptr; }

void SmramCheck::NoteBlocks() {
  Noted_ = LiveBlocks(Pool_);
  Allocated_.clear();
}

std::vector<SmramCheck::Change> SmramCheck::Check() {
  std::vector<std::pair<uint64_t, uint64_t>> Own = LiveBlocks(Pool_);
  Own.insert(Own.end(), Noted_.begin(), Noted_.end());
  Own.insert(Own.end(), Allocated_.begin(), Allocated_.end());
  std::sort(Own.begin(), Own.end());
  std::vector<Change> Out;
  Sim::SmramGuard::InstrumentScope Reading;
  auto* B = reinterpret_cast<const uint8_t*>(Pool_.Base());
  const uint64_t Base = Pool_.Base(), Size = Pool_.RegionSize();
  // Walk the region between the own ranges.
  uint64_t At = 0;
  size_t O = 0;
  while (At < Size) {
    while (O < Own.size() && Own[O].first + Own[O].second - Base <= At) ++O;
    uint64_t End = Size;
    if (O < Own.size() && Own[O].first - Base <= At) {
      At = Own[O].first + Own[O].second - Base;
      continue;
    }
    if (O < Own.size()) End = std::min<uint64_t>(Size, Own[O].first - Base);
    if (std::memcmp(B + At, Snapshot_.data() + At, End - At) != 0) {
      for (uint64_t I = At; I < End;) {
        if (B[I] == Snapshot_[I]) {
          ++I;
          continue;
        }
        uint64_t J = I;
        while (J < End && B[J] != Snapshot_[J]) ++J;
        Out.push_back({Base + I, J - I, ""});
        I = J;
      }
    }
    At = End;
  }
  std::memcpy(Snapshot_.data(), B, Size);
  return Out;
}

}  // namespace Fwsim::Attack
