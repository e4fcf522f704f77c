// SPDX-License-Identifier: BSD-2-Clause-Patent
// fwsim attack: SMRAM outside the driver's own data, unchanged from one check to the next. The
// driver's own data are its live SMRAM pool blocks (those live at the previous check too: a
// block the driver filled and then freed was its own, as is one it took and gave back in between).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Sim {
class SmramPool;
}

namespace Fwsim::Attack {

class SmramCheck {
 public:
  explicit SmramCheck(Sim::SmramPool& Pool);
  ~SmramCheck();
  struct Change {
    uint64_t Address;
    uint64_t Bytes;
    std::string Routine;
  };
  // Notes the blocks live now (before an event).
  void NoteBlocks();
  // Changes since the previous check outside the blocks noted and those live now.
  std::vector<Change> Check();

 private:
  Sim::SmramPool& Pool_;
  std::vector<std::pair<uint64_t, uint64_t>> Allocated_;  // blocks handed out since NoteBlocks
  std::vector<std::pair<uint64_t, uint64_t>> Noted_;
  std::vector<uint8_t> Snapshot_;
};

}  // namespace Fwsim::Attack
