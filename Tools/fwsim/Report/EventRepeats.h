// SPDX-License-Identifier: BSD-2-Clause-Patent
// Events that repeat an earlier one, counted on it: a long run's facts and report text grow with
// what its events did differently, not with how many times they did the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "Tools/fwsim/Report/RunFacts.h"

namespace Fwsim {

// "#7", or "#7–#100006 (100000 times)" for an entry that stands for repeats too; with the name:
// "#7 software SMI 0xB4", "#7–#100006 software SMI 0xB4 (100000 times)".
std::string EventTag(const EventFacts& E);

// Takes, one delivery at a time, what the run's scenario events made, and folds a repeat into
// the entry it repeats.
class RepeatFolder {
 public:
  // Off: every event keeps its own entry and text (fwsim --verbose lists each).
  explicit RepeatFolder(bool On = true) : On_(On) {}

  // F.Events[From...] and Text are what one delivery made. When that is a single entry, neither
  // cut off nor crashed, whose facts but for times and index, and whose text but for times,
  // equal those of an earlier entry of the same name, it is counted on that entry and removed.
  // Returns the text to write now: the delivery's own; for a repeat nothing while repeats of the
  // same entry follow one another: their line comes once they end (the next Take, or Flush).
  std::string Take(RunFacts& F, size_t From, std::string Text);
  // The line of the repeats in a row taken last, if not yet written:
  //   -- #8–#10 software SMI 0xB4: 3 times, each as #7 --
  //   Time: 0.057 ms of virtual time in all (0.019 ms to 0.019 ms each), 420 hardware accesses
  std::string Flush(const RunFacts& F);

  // What an entry is compared by: its name, facts and text with times and index left out, as
  // two independent 64-bit hashes.
  static std::pair<uint64_t, uint64_t> Digest(const EventFacts& E, const std::string& Text);

 private:
  bool On_;
  std::map<std::pair<uint64_t, uint64_t>, size_t> Kept_;  // digest -> the entry's place in F.Events
  // The repeats in a row not yet written.
  size_t Entry_ = 0, First_ = 0, Last_ = 0;
  uint64_t Count_ = 0, Ns_ = 0, ShortestNs_ = 0, LongestNs_ = 0;
};

}  // namespace Fwsim
