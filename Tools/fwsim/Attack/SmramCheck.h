// SPDX-License-Identifier: BSD-2-Clause-Patent
// fwsim attack: SMRAM outside the driver's own data, unchanged from one check to the next. The
// driver's own data are its live SMRAM pool blocks (those live at the previous check too: a
// block the driver filled and then freed was its own, as is one it took and gave back in between).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Simulator/Images/SmramWatch.h"

namespace Sim {
class SmramPool;
}

namespace Fwsim::Attack {

class SmramCheck {
 public:
  explicit SmramCheck(Sim::SmramPool& Pool);
  ~SmramCheck();
  using Change = Sim::SmramWatch::Change;
  // Notes the blocks live now (before an event).
  void NoteBlocks();
  // Changes since the previous check outside the blocks noted and those live now.
  std::vector<Change> Check();

 private:
  Sim::SmramPool& Pool_;
  std::vector<std::pair<uint64_t, uint64_t>> Allocated_;  // blocks handed out since NoteBlocks
  std::vector<std::pair<uint64_t, uint64_t>> Noted_;
  Sim::SmramWatch Watch_;
};

}  // namespace Fwsim::Attack
