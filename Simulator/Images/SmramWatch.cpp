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
__attribute__((no_sanitize("address", "memory", "undefined"))) void CompareBytes(const uint8_t* Live,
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

constexpr uint64_t kPage = 4096;

// As CompareBytes. Most of SMRAM is as it was: blocks of 256 bytes are compared whole first (a
// loop the compiler turns into vector instructions), and only a block that differs is looked
// at byte by byte.
__attribute__((no_sanitize("address", "memory", "undefined"))) void CompareAndTake(const uint8_t* Live,
                                                                                   uint8_t* Reference, uint64_t Count,
                                                                                   uint64_t Address,
                                                                                   std::vector<Run>& Runs) {
  constexpr uint64_t kBlock = 256;
  uint64_t I = 0;
  for (; I + kBlock <= Count; I += kBlock) {
    uint64_t Differ = 0;
    for (uint64_t W = 0; W < kBlock; W += 8) {
      uint64_t Now;
      uint64_t Then;
      __builtin_memcpy(&Now, Live + I + W, 8);
      __builtin_memcpy(&Then, Reference + I + W, 8);
      Differ |= Now ^ Then;
    }
    if (Differ != 0) CompareBytes(Live + I, Reference + I, kBlock, Address + I, Runs);
  }
  if (I < Count) CompareBytes(Live + I, Reference + I, Count - I, Address + I, Runs);
}

}  // namespace

// The pages stored to since the previous check, as the guard reports them.
class SmramWatch::Tracker : public SmramGuard::StoreWatcher {
 public:
  Tracker(SmramGuard* G, uint64_t Base, uint64_t Size)
      : Guard(G), Base(Base), Dirty((Size + kPage - 1) / kPage, 0), Rips(Dirty.size(), 0) {
    List.reserve(Dirty.size());  // no allocation in the fault handler
    if (Guard != nullptr) Guard->Attach(this);
  }
  ~Tracker() override {
    if (Guard != nullptr) Guard->Detach(this);
  }
  void Stored(uint64_t Page, uint64_t Rip) override {
    if (Page < Base) return;
    const uint64_t I = (Page - Base) / kPage;
    if (I >= Dirty.size() || Dirty[I]) return;
    Dirty[I] = 1;
    Rips[I] = Rip;
    List.push_back(I);
  }
  void GuardGone() override { Guard = nullptr; }

  SmramGuard* Guard;
  uint64_t Base;
  std::vector<uint8_t> Dirty;   // by page: stored to since the previous check
  std::vector<uint64_t> Rips;   // by page: the instruction that stored first (0: not known)
  std::vector<uint64_t> List;   // the pages marked, in the order marked
  bool Whole = true;            // the next check compares every page
};

namespace {

// Where the instrument reads SMRAM: the guard's view when there is one, else SMRAM itself (then
// under an instrument scope).
const uint8_t* Source(const SmramGuard* G, uint64_t Base) {
  return reinterpret_cast<const uint8_t*>(G != nullptr && G->View() != 0 ? G->View() : Base);
}

}  // namespace

SmramWatch::SmramWatch(uint64_t Base, uint64_t Size, bool BeforeLock)
    : Base_(Base), Size_(Size), Reference_(Size), Tracker_(std::make_unique<Tracker>(SmramGuard::Of(Base), Base, Size)) {
  {
    SmramGuard::InstrumentScope Reading;
    std::vector<Run> Ignored;
    CompareAndTake(Source(Tracker_->Guard, Base_), Reference_.data(), Size_, Base_, Ignored);
  }
  if (BeforeLock && Tracker_->Guard != nullptr && Tracker_->Guard->Size() == Size_) Tracker_->Guard->TrackStoresBeforeLock();
  Tracker_->Whole = !Tracked();
}

SmramWatch::~SmramWatch() = default;

bool SmramWatch::Tracked() const {
  const SmramGuard* G = Tracker_->Guard;
  return G != nullptr && (G->Locked() || G->TracksStoresBeforeLock()) && G->Size() == Size_;
}

std::vector<SmramWatch::Change> SmramWatch::Check(const std::vector<std::pair<uint64_t, uint64_t>>& Own) {
  Tracker& T = *Tracker_;
  std::vector<Run> Runs;
  std::vector<uint64_t> RunRips;  // the first store's instruction of each run's first page
  {
    SmramGuard::InstrumentScope Reading;
    const uint8_t* From = Source(T.Guard, Base_);
    const bool Tracking = Tracked();
    // Pages that take stores without a fault now (open in a scope that is still open) count as
    // stored to, at this check and the next.
    if (Tracking) {
      for (uint64_t I = 0; I < T.Dirty.size(); ++I) {
        if (!T.Dirty[I] && T.Guard->WritableNow(Base_ + I * kPage)) T.Stored(Base_ + I * kPage, 0);
      }
    }
    auto Compare = [&](uint64_t I) {
      const uint64_t Offset = I * kPage;
      const uint64_t Count = std::min(kPage, Size_ - Offset);
      CompareAndTake(From + Offset, Reference_.data() + Offset, Count, Base_ + Offset, Runs);
      while (RunRips.size() < Runs.size()) RunRips.push_back(T.Rips[I]);  // runs that begin in this page
    };
    if (T.Whole || !Tracking) {
      for (uint64_t I = 0; I < T.Dirty.size(); ++I) Compare(I);
    } else {
      std::sort(T.List.begin(), T.List.end());
      for (const uint64_t I : T.List) Compare(I);
    }
    // Before the lock the pages stored to take stores without a fault until the guard takes
    // writing away again: from now on the next store to one is reported again.
    if (Tracking && !T.Guard->Locked()) T.Guard->RearmStores();
    // The reference is now SMRAM as it is: pages still writable without a fault stay marked.
    std::vector<uint64_t> Kept;
    for (const uint64_t I : T.List) {
      if (Tracking && T.Guard->WritableNow(Base_ + I * kPage)) {
        Kept.push_back(I);
        continue;
      }
      T.Dirty[I] = 0;
      T.Rips[I] = 0;
    }
    T.List.swap(Kept);
    T.List.reserve(T.Dirty.size());
    T.Whole = !Tracking;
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
      Out.push_back({At, Next - At, RunRips[&R - Runs.data()] != 0 ? SmramGuard::RoutineAt(RunRips[&R - Runs.data()]) : std::string()});
      At = Next;
    }
  }
  return Out;
}

}  // namespace Sim
