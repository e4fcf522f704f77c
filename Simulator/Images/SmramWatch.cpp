// SPDX-License-Identifier: BSD-2-Clause-Patent
// Stores into SMRAM between two checks (see SmramWatch.h).
#include "Simulator/Images/SmramWatch.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "Simulator/Images/SmramGuard.h"

namespace Sim {

namespace {

struct Run {
  uint64_t Start;
  uint64_t End;
};

// Compares Count bytes of SMRAM at Live with the reference, appends the runs of changed bytes
// (by address, adjacent runs joined) and brings the reference up to date. SMRAM may hold bytes
// a sanitizer keeps poisoned around the pool's blocks: these reads are the instrument's and not
// checked; the loop's branches keep it from becoming a library copy the sanitizer would check.
__attribute__((no_sanitize("address", "memory", "undefined"))) void CompareAndTake(const uint8_t* Live,
                                                                                   uint8_t* Reference, uint64_t Count,
                                                                                   uint64_t Address,
                                                                                   std::vector<Run>& Runs) {
  uint64_t I = 0;
  for (; I + 8 <= Count; I += 8) {
    uint64_t Now;
    uint64_t Then;
    __builtin_memcpy(&Now, Live + I, 8);
    __builtin_memcpy(&Then, Reference + I, 8);
    if (Now == Then) continue;
    __builtin_memcpy(Reference + I, &Now, 8);
    for (unsigned B = 0; B < 8; ++B) {
      if (((Now ^ Then) >> (8 * B) & 0xFF) == 0) continue;
      const uint64_t At = Address + I + B;
      if (!Runs.empty() && Runs.back().End == At) {
        Runs.back().End = At + 1;
      } else {
        Runs.push_back({At, At + 1});
      }
    }
  }
  for (; I < Count; ++I) {
    if (Live[I] == Reference[I]) continue;
    Reference[I] = Live[I];
    const uint64_t At = Address + I;
    if (!Runs.empty() && Runs.back().End == At) {
      Runs.back().End = At + 1;
    } else {
      Runs.push_back({At, At + 1});
    }
  }
}

}  // namespace

SmramWatch::SmramWatch(uint64_t Base, uint64_t Size) : Base_(Base), Size_(Size), Reference_(Size) {
  SmramGuard::InstrumentScope Reading;
  std::vector<Run> Ignored;
  CompareAndTake(reinterpret_cast<const uint8_t*>(Base_), Reference_.data(), Size_, Base_, Ignored);
}

SmramWatch::~SmramWatch() = default;

std::vector<SmramWatch::Change> SmramWatch::Check(const std::vector<std::pair<uint64_t, uint64_t>>& Own) {
  std::vector<Run> Runs;
  {
    SmramGuard::InstrumentScope Reading;
    CompareAndTake(reinterpret_cast<const uint8_t*>(Base_), Reference_.data(), Size_, Base_, Runs);
  }
  // The owned ranges as disjoint intervals in address order.
  std::vector<std::pair<uint64_t, uint64_t>> Sorted = Own;
  if (!std::is_sorted(Sorted.begin(), Sorted.end())) std::sort(Sorted.begin(), Sorted.end());
  std::vector<Run> Mine;
  for (const auto& [B, N] : Sorted) {
    if (N == 0) continue;
    const uint64_t E = B + N < B ? UINT64_MAX : B + N;
    if (!Mine.empty() && B <= Mine.back().End) {
      Mine.back().End = std::max(Mine.back().End, E);
    } else {
      Mine.push_back({B, E});
    }
  }
  std::vector<Change> Out;
  size_t O = 0;
  for (const Run& R : Runs) {
    uint64_t At = R.Start;
    while (At < R.End) {
      while (O < Mine.size() && Mine[O].End <= At) ++O;
      if (O < Mine.size() && Mine[O].Start <= At) {
        At = std::min(R.End, Mine[O].End);  // owned: skipped
        continue;
      }
      const uint64_t Next = O < Mine.size() ? std::min(R.End, Mine[O].Start) : R.End;
      Out.push_back({At, Next - At, std::string()});
      At = Next;
    }
  }
  return Out;
}

}  // namespace Sim
