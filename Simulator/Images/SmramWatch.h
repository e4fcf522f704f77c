// SPDX-License-Identifier: BSD-2-Clause-Patent
// Stores into SMRAM between two checks: the watch keeps SMRAM's bytes as they were at the
// previous check (or at its making); Check lists the runs of bytes that differ now, outside the
// ranges the caller owns, and takes the new bytes as the reference for the next check. The
// watch reads SMRAM as the instrument does, so the SMRAM guard records none of its reads.
//
// While the SMRAM guard is locked, every store into SMRAM passes through one of its faults, and
// the guard tells the watch which pages were stored to and by what instruction: Check then
// compares only those pages (and the pages writable without a fault at that moment), so a check
// after an action that stored nothing into SMRAM costs next to nothing. Before the lock (or
// without a guard) Check compares the whole of SMRAM, unless the watch asked the guard to track
// stores before the lock too.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Sim {

class SmramWatch {
 public:
  // BeforeLock: the guard also tracks stores before SMRAM is locked (SmramGuard::TrackStoresBeforeLock),
  // so a check before the lock compares only the pages stored to as well.
  SmramWatch(uint64_t Base, uint64_t Size, bool BeforeLock = false);
  ~SmramWatch();
  SmramWatch(const SmramWatch&) = delete;
  SmramWatch& operator=(const SmramWatch&) = delete;

  struct Change {
    uint64_t Address;     // first changed byte of a run of changed bytes
    uint64_t Bytes;       // length of the run
    std::string Routine;  // the routine whose store first dirtied the page ("" if unknown)
  };
  // Changed byte runs outside Own ([Base, Base+Bytes) ranges of the driver's own data, sorted by
  // base), in address order; afterwards the reference holds SMRAM as it is now, so the next
  // Check sees only new stores.
  std::vector<Change> Check(const std::vector<std::pair<uint64_t, uint64_t>>& Own);

  uint64_t Base() const { return Base_; }
  uint64_t Size() const { return Size_; }
  // Whether the stores are reported by the SMRAM's guard (else each check compares all of SMRAM);
  // false once that guard is gone.
  bool Tracked() const;

 private:
  class Tracker;
  uint64_t Base_;
  uint64_t Size_;
  std::vector<uint8_t> Reference_;  // SMRAM at the previous check
  std::unique_ptr<Tracker> Tracker_;
};

}  // namespace Sim
