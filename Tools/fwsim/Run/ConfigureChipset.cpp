// SPDX-License-Identifier: BSD-2-Clause-Patent
// fwsim's chipset board: the bridge, the chipset with its XHCI controllers and SMU, the
// power-management ports and PM timer, and the platform's chipset configuration record.
#include "Protocol/ChipsetConfig.h"
#include "Simulator/Firmware/QuarlBoard.h"
#include "Simulator/Firmware/SmmEnvironment.h"
#include "Tools/fwsim/Run/Run.h"
#include "Tools/fwsim/Run/Parts.h"

namespace Fwsim {

Sim::QuarlBoard* gBoard = nullptr;
Sim::SmmEnvironment* gChipsetSmm = nullptr;
bool gNoHandler = false;

void ConfigureChipset(Context& C) {
  const Scenario& S = C.Scene;
  gChipsetSmm = nullptr;
  gNoHandler = false;
  gBoard = &C.Add<Sim::QuarlBoard>(C.Platform, S.PmTimer != PmTimerKind::Absent);
  gBoard->PmIo.TimerStopped = S.PmTimer == PmTimerKind::Stopped;
  gBoard->PmIo.TimerAlternating = S.PmTimer == PmTimerKind::Alternating;
  Sim::QuarlChipset& Chipset = gBoard->Chipset;
  for (unsigned I = 0; I < Sim::QuarlChipset::kControllers; ++I) {
    for (unsigned P = 0; P < Sim::QuarlChipset::kPorts; ++P) Chipset.SetPortInUse(I, P, false);
    for (unsigned P : S.Controllers[I].InUse) Chipset.SetPortInUse(I, P, true);
    for (unsigned P : S.Controllers[I].NeverShuts) Chipset.PortOf(I, P).NeverShuts = true;
  }
  static constexpr Sim::QuarlChipset::SmuBehavior kSmu[] = {
      Sim::QuarlChipset::SmuBehavior::Answer, Sim::QuarlChipset::SmuBehavior::Assert,
      Sim::QuarlChipset::SmuBehavior::Silent};
  Chipset.SmuDefault.Behavior = kSmu[static_cast<unsigned>(S.Smu)];
  Chipset.SmuDefault.DelayNs = S.SmuDelayNs;
  Chipset.SmuDefault.Value = S.SmuValue;
  Chipset.CommandDelayNs = S.CommandDelayNs;
  Chipset.CommandNeverCompletes = S.CommandNeverCompletes;
  Chipset.PortShutDelayNs = S.PortShutDelayNs;
  Chipset.SmuReadyAtNs = S.SmuNotReadyNs ? *S.SmuNotReadyNs : ~0ull;
  gBoard->PmIo.SetSleepType(S.SleepType);
  gBoard->Config.Record = S.ChipsetRecord();
  // The platform's record replaces any placeholder installed before it; without the protocol
  // the platform has none.
  while (C.Platform.FindProtocol(CHIPSET_CONFIG_PROTOCOL_GUID) != nullptr) {
    if (C.Platform.UninstallProtocol(CHIPSET_CONFIG_PROTOCOL_GUID) != EFI_SUCCESS) break;
  }
  if (S.ChipsetConfigProtocol) gBoard->Config.Install(C.Platform);
}

}  // namespace Fwsim
