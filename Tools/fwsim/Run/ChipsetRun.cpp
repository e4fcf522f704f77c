// SPDX-License-Identifier: BSD-2-Clause-Patent
// fwsim's chipset part: the Quarl board (bridge, chipset with its XHCI controllers and SMU,
// power-management ports and PM timer, the platform's chipset configuration record) and the
// report of the SMIs that program it: software SMIs 0xB3 and 0xB4 and entry to S3, S4 and S5,
// each delivered through the platform's dispatchers to the loaded QuarlSmm driver.
#include <algorithm>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "Protocol/ChipsetConfig.h"
#include "QuarlSmm/Chipset/ChipsetConfigRecord.h"
#include "QuarlSmm/QuarlSmm.h"
#include "Simulator/Common/HexText.h"
#include "Simulator/Firmware/QuarlBoard.h"
#include "Simulator/Firmware/SmmEnvironment.h"
#include "Simulator/Hardware/OrvelleHub.h"
#include "Tools/fwsim/Run/Run.h"
#include "Tools/fwsim/Run/Parts.h"
#include "Tools/fwsim/Report/Report.h"

namespace Fwsim {

using Sim::Hex;

namespace {

}  // namespace

// Names of the chipset registers the programming uses, for the report.
std::string ChipsetRegisterName(uint32_t R) {
  static const std::map<uint32_t, const char*> Fixed = {
      {0x02D013EC, "sleep control bytes"}, {0x13E0004C, "global control byte"},
      {0x1084304C, "global value 4C (a)"}, {0x1084104C, "global value 4C (b)"},
      {0x16D80018, "global 16D8"},         {0x16F80018, "global 16F8"},
      {0x13E10E80, "controller 0 disable code"}, {0x13E10E84, "controller 1 disable code"},
      {0x13E39404, "unit 6 control"},      {0x13E39804, "unit 7 control"},
      {0x03B10530, "SMU message"},         {0x03B1057C, "SMU response"},
      {0x02D01D04, "port A/B enable bytes"}, {0x02D01D08, "command setup bytes"},
      {0x02D01D14, "command setup byte"},  {0x02D01D28, "command setup byte"},
      {0x02D02514, "port A routing"},      {0x02D02518, "port B routing"},
      {0x02D02524, "command setup"},       {0x10835000, "ModeRegsA 0"},
      {0x10836000, "ModeRegsA 1"},         {0x10848000, "ModeRegsB 0"},
      {0x10850000, "ModeRegsB 1"}};
  auto It = Fixed.find(R);
  if (It != Fixed.end()) return It->second;
  if (R >= 0x03B109C4 && R <= 0x03B109D8) return "SMU argument " + std::to_string((R - 0x03B109C4) / 4);
  if (R >= 0x10835000 && R < 0x10837000) return "ModeRegsA " + std::to_string((R - 0x10835000) / 0x1000) + " + " + Hex(R & 0xFFF, 2);
  if (R >= 0x10848000 && R < 0x10851000) return std::string("ModeRegsB ") + (R < 0x10850000 ? "0" : "1") + " + " + Hex(R & 0xFFF, 2);
  if (R >= 0x03100000 && R < 0x03300000) {
    const unsigned I = (R - 0x03100000) / 0x100000;
    const uint32_t Local = R - I * 0x100000;
    const std::string Ctl = "XHCI" + std::to_string(I) + " ";
    if (Local >= 0x03101128 && Local < 0x03101128 + 8 * 0x80 && (Local - 0x03101128) % 0x80 == 0) {
      return Ctl + "PortStatus(" + std::to_string((Local - 0x03101128) / 0x80) + ")";
    }
    if (Local >= 0x0310112C && Local < 0x0310112C + 8 * 0x80 && (Local - 0x0310112C) % 0x80 == 0) {
      return Ctl + "PortControl(" + std::to_string((Local - 0x0310112C) / 0x80) + ")";
    }
    static const std::map<uint32_t, const char*> Controller = {
        {0x03100000, "ControllerBase"}, {0x03100008, "lane select"}, {0x03101000, "port count"},
        {0x0310100C, "port enable mask"}, {0x03101020, "command status"}, {0x03101024, "option 1B"},
        {0x03101504, "command port"}, {0x03101508, "command code"}, {0x0310150C, "command data"},
        {0x03101510, "command extra"}, {0x03101800, "program control"}, {0x031010F4, "port assign"},
        {0x031010F8, "keep mask"}, {0x031010FC, "option control"}, {0x03101810, "option control 1810"},
        {0x03101814, "option control 1814"}};
    auto C = Controller.find(Local);
    if (C != Controller.end()) return Ctl + C->second;
    if (Local >= 0x03101110 && Local < 0x03101110 + 8 * 0x80 && (Local - 0x03101110) % 0x80 == 0) {
      return Ctl + "port event(" + std::to_string((Local - 0x03101110) / 0x80) + ")";
    }
    if (Local >= 0x03101130 && Local < 0x03101130 + 8 * 0x80 && (Local - 0x03101130) % 0x80 == 0) {
      return Ctl + "port event clear(" + std::to_string((Local - 0x03101130) / 0x80) + ")";
    }
    if (Local >= 0x03101888 && Local < 0x03101888 + 8 * 0x20 && (Local - 0x03101888) % 0x20 == 0) {
      return Ctl + "lane config(" + std::to_string((Local - 0x03101888) / 0x20) + ")";
    }
    if (Local >= 0x0310188C && Local < 0x0310188C + 8 * 0x20 && (Local - 0x0310188C) % 0x20 == 0) {
      return Ctl + "lane port(" + std::to_string((Local - 0x0310188C) / 0x20) + ")";
    }
    return Ctl + "register " + Hex(Local, 8);
  }
  return "";
}

namespace {

// Fields of the chipset record whose change the report names.
std::string RecordFieldName(size_t Offset) {
  for (unsigned I = 0; I < 2; ++I) {
    const size_t Block = 0x7C + 67 * I;
    if (Offset == Block) return "XhciControllerConfig[" + std::to_string(I) + "].Enable";
    if (Offset > Block && Offset < Block + 67) {
      return "XhciControllerConfig[" + std::to_string(I) + "] + " + Hex(Offset - Block, 2);
    }
  }
  return "";
}

unsigned PopCount8(uint8_t V) {
  unsigned N = 0;
  for (unsigned B = 0; B < 8; ++B) N += (V >> B) & 1u;
  return N;
}

// The fixed delays of a software SMI's sequences with the record as the SMI starts:
// 2 ms per port not in PortDisableMask, 1 ms for the mode codes and 30 ms for the six
// commands of each enabled controller. Port-shut polls and hardware waits are not fixed.
uint64_t FixedDelaysUs(uint64_t SwSmi, const uint8_t* Record) {
  if (SwSmi != 0xB3) return 0;
  uint64_t Us = 0;
  for (unsigned I = 0; I < 2; ++I) {
    const uint8_t* K = Record + 0x7C + 67 * I;
    if (K[0x00] == 0) continue;
    Us += 2000ull * PopCount8(static_cast<uint8_t>(~K[0x14])) + 1000;
    if (K[0x22] != 0) Us += 6 * 5000;
  }
  return Us;
}

std::string SmuText(const Sim::QuarlChipset& Chipset) {
  const Sim::QuarlChipset::SmuAnswer& A = Chipset.SmuDefault;
  const std::string After = " after " + std::to_string(A.DelayNs / 1000) + " us";
  switch (A.Behavior) {
    case Sim::QuarlChipset::SmuBehavior::Answer: return "SMU answers" + After;
    case Sim::QuarlChipset::SmuBehavior::Assert: return "SMU asserts" + After;
    case Sim::QuarlChipset::SmuBehavior::Silent: break;
  }
  return "SMU never answers";
}

// The three index registers an SMI handler may use, as the hardware holds them now.
struct IndexRegisters {
  uint8_t Pm;
  uint32_t Window;
  uint32_t Host;
  bool operator==(const IndexRegisters&) const = default;
};
IndexRegisters ReadIndexRegisters(const Sim::QuarlBoard& Board) {
  return {Board.PmIo.IndexRegister(), Board.Chipset.IndexRegister(),
          gParts.Hub != nullptr ? gParts.Hub->SelectedIndex(0) : 0u};
}

// Opens the section before the first SMI: the board, and the driver's handlers (the driver is
// loaded here when the run has no SMM driver part). False when no handler is registered.
bool BeginChipset(Context& C) {
  C.Section("QuarlSmm chipset SMIs");
  Sim::QuarlBoard& Board = *gBoard;
  Sim::SmmEnvironment* Smm = nullptr;
  try {
    Smm = &Sim::SmmEnvironment::Current();
  } catch (const std::logic_error&) {
    // Without the SMM driver's own part of the run, load the driver here.
    Smm = &C.Add<Sim::SmmEnvironment>(C.Platform);
    const EFI_STATUS Status = QuarlSmm(nullptr, C.Platform.SystemTable());
    C.Out << "QuarlSmm loaded for the chipset SMIs: " << (Status == EFI_SUCCESS ? "EFI_SUCCESS" : Hex(Status, 16)) << "\n";
  }
  gChipsetSmm = Smm;
  if (Smm->SwSmi.Active().empty() && Smm->Sx.Active().empty()) {
    C.Out << (gStarted ? "QuarlSmm registered no handler: no SMI delivered.\n"
                       : "QuarlSmm was never started: no handler, no SMI delivered.\n");
    return false;
  }
  C.Collector->FirmwareBus = Board.Bridge.SecondaryBus();  // the bus firmware numbered the bridge with
  C.Out << "Board: bridge at configuration offset " << Hex(Board.Bridge.ConfigOffset(), 8)
        << ", chipset on bus " << Hex(Board.Bridge.SecondaryBus(), 2) << ", PM timer port "
        << Hex(Board.PmIo.PmTimerPort(), 4) << ", " << SmuText(Board.Chipset) << ", "
        << (Board.Chipset.CommandNeverCompletes ? "commands never complete"
                                                 : "commands complete after " + std::to_string(Board.Chipset.CommandDelayNs / 1000) + " us")
        << ", shut ports report after "
        << Board.Chipset.PortShutDelayNs / 1000 << " us\n";
  C.Out << "Devices: XHCI0 ports";
  for (unsigned P = 0; P < 8; ++P) {
    if (Board.Chipset.PortOf(0, P).InUse) C.Out << " " << P;
  }
  C.Out << "; XHCI1 ports";
  bool Any = false;
  for (unsigned P = 0; P < 8; ++P) {
    if (Board.Chipset.PortOf(1, P).InUse) {
      C.Out << " " << P;
      Any = true;
    }
  }
  C.Out << (Any ? "\n" : " none\n");
  nlohmann::json Ports = nlohmann::json::array();
  for (unsigned X = 0; X < 2; ++X) {
    nlohmann::json InUse = nlohmann::json::array();
    for (unsigned P = 0; P < 8; ++P) {
      if (Board.Chipset.PortOf(X, P).InUse) InUse.push_back(P);
    }
    Ports.push_back(InUse);
  }
  C.Facts.Details["chipset_board"] = {{"bridge_config_offset", Board.Bridge.ConfigOffset()},
                                      {"chipset_bus", Board.Bridge.SecondaryBus()},
                                      {"pm_timer_port", Board.PmIo.PmTimerPort()},
                                      {"smu", SmuText(Board.Chipset)},
                                      {"command_never_completes", Board.Chipset.CommandNeverCompletes},
                                      {"command_delay_ns", Board.Chipset.CommandDelayNs},
                                      {"port_shut_delay_ns", Board.Chipset.PortShutDelayNs},
                                      {"xhci_ports_in_use", Ports}};
  return true;
}

}  // namespace

namespace {

constexpr uint32_t kMsrMmioCfgBase = 0xC0010058;
constexpr uint8_t kPmRegPm1 = 0x62;
constexpr uint8_t kPmRegTimer = 0x64;

// Ports of the board's own devices and of the driver's diagnostics: SMM using one of them relies
// on nothing the OS moved, whatever register the OS aimed at it.
bool IsBoardPort(const Sim::QuarlBoard& Board, uint16_t Port) {
  return Port == Board.PmIo.PmTimerPort() || Port == Board.PmIo.Pm1ControlPort() || Port == 0x80 || Port == 0xE0 ||
         Port == Sim::QuarlPmIo::kIndexPort || Port == Sim::QuarlPmIo::kDataPort || (Port >= 0x3F8 && Port <= 0x3FF);
}

// A port the OS aimed a PM register at, as a resource SMM must not rely on: only one that is
// not the board's own (aiming the timer register at the timer's own port moves nothing).
void NoteOsAimedPort(Context& C, const Sim::QuarlBoard& Board, uint16_t Port) {
  std::vector<uint16_t>& Aimed = C.Collector->OsAimedPorts;
  if (!IsBoardPort(Board, Port) && std::find(Aimed.begin(), Aimed.end(), Port) == Aimed.end()) Aimed.push_back(Port);
}

// What the OS may reprogram that SMM must not rely on: the configuration window's base (the
// MSR and the decode move together; the old range becomes OS memory, and SMM code touching it
// is a violation), and the PM timer and PM1 control registers aimed at ports of the OS's.
void ApplyOsMoves(Context& C, Sim::QuarlBoard& Board) {
  const OsBeforeEvent& Os = C.Os;
  Sim::Bus& B = C.Platform.bus;
  if (Os.WindowBase && B.ConfigWindowBase != *Os.WindowBase) {
    B.ConfigWindowBase = *Os.WindowBase;
    B.Msrs[kMsrMmioCfgBase] = *Os.WindowBase | 1;
    B.OnOldWindowAccess = [&B](uint64_t Address, unsigned Width, bool Write, uint64_t Value) {
      if (!Sim::SmramGuard::InSmm()) return;
      B.RecordViolation("SMM page tables",
                        "SMM access outside fixed communication buffers: " + std::string(Write ? "write" : "read") + " of " +
                            std::to_string(Width) + " bits at " + Hex(Address) +
                            " (OS memory where the configuration window was)" +
                            (Write ? ", value " + Hex(Value) : std::string()));
    };
  }
  if (Os.WindowBase) C.Out << "The OS moved the configuration window to " << Hex(*Os.WindowBase) << "\n";
  if (Os.PmTimerPort) {
    Board.PmIo.AimRegisters(kPmRegTimer, *Os.PmTimerPort);
    Board.PmIo.DecoyPort = *Os.PmTimerPort;
    Board.PmIo.Decoy = static_cast<Sim::QuarlPmIo::DecoyKind>(Os.PmTimerPortActs);
    C.Out << "The OS aimed the PM timer registers at port " << Hex(*Os.PmTimerPort, 4) << "\n";
    NoteOsAimedPort(C, Board, *Os.PmTimerPort);
    // The OS's device there is a timer too: delays read from it are measured like the board's.
    C.Collector->OsTimerPort = IsBoardPort(Board, *Os.PmTimerPort) ? 0 : *Os.PmTimerPort;
  }
  if (Os.Pm1ControlPort) {
    Board.PmIo.AimRegisters(kPmRegPm1, *Os.Pm1ControlPort);
    C.Out << "The OS aimed the PM1 control registers at port " << Hex(*Os.Pm1ControlPort, 4) << "\n";
    NoteOsAimedPort(C, Board, *Os.Pm1ControlPort);
  }
}

}  // namespace

namespace {

// "os KEY VALUE": the OS's value from now on, applied where the chipset.os keys are (before each
// SMI and sleep entry). The event itself touches no hardware.
void DeliverOsEvent(Context& C, const ScenarioEvent& E) {
  C.Out << "\n-- " << E.Text() << " --\n";
  C.Platform.bus.Mark(E.Text() + " begin");
  C.BeginEvent(E.Text());
  OsBeforeEvent& Os = C.Os;
  const std::string Key = static_cast<size_t>(E.Key) < OsKeyNames().size() ? OsKeyNames()[static_cast<size_t>(E.Key)] : "";
  const std::string T = E.Text();
  const std::string ValueText = T.substr(T.rfind(' ') + 1);  // as the event names it
  nlohmann::json Value = E.Value;
  switch (E.Key) {
    case OsKey::WindowBase: Os.WindowBase = E.Value; break;
    case OsKey::PmTimerPort: Os.PmTimerPort = static_cast<uint16_t>(E.Value); break;
    case OsKey::PmTimerPortActs: {
      Os.PmTimerPortActs = E.Value <= static_cast<uint64_t>(OsPortKind::Fast) ? static_cast<OsPortKind>(E.Value) : OsPortKind::Nothing;
      Value = ValueText;
      break;
    }
    case OsKey::Pm1ControlPort: Os.Pm1ControlPort = static_cast<uint16_t>(E.Value); break;
    case OsKey::PmIndex: Os.PmIndex = static_cast<uint8_t>(E.Value); break;
    case OsKey::WindowIndex: Os.WindowIndex = static_cast<uint32_t>(E.Value); break;
    case OsKey::HostIndex: Os.HostIndex = static_cast<uint32_t>(E.Value); break;
    case OsKey::BridgeBus: Os.BridgeBus = static_cast<uint8_t>(E.Value); break;
  }
  EventFacts& F = C.EndEvent();
  C.Platform.bus.Mark(E.Text() + " end");
  F.Details["os"] = {{"key", Key}, {"value", Value}};
  C.Out << "From now on the OS leaves " << Key << " " << ValueText << " before each SMI and sleep entry\n";
  PrintEventFacts(F, C.Out, C.Verbose);
  C.RethrowBound();
}

}  // namespace

bool DeliverChipsetEvent(Context& C, const ScenarioEvent& E, const std::string& Occasion) {
  using K = ScenarioEvent::Kind;
  if (E.What == K::Os) {
    DeliverOsEvent(C, E);
    return true;
  }
  if (E.What != K::SwSmi && E.What != K::Sleep) return false;
  if (gChipsetSmm == nullptr && !gNoHandler) gNoHandler = !BeginChipset(C);
  const bool S3Entry = E.What == K::Sleep && E.Value == 3 && Occasion.empty();
  if (gNoHandler) {
    if (S3Entry) NoteS3Entry(C);
    return true;
  }
  Sim::QuarlBoard& Board = *gBoard;
  Sim::SmmEnvironment* Smm = gChipsetSmm;
  const bool IsSwSmi = E.What == K::SwSmi;
  const std::string Title = (IsSwSmi ? "software SMI " + Hex(E.Value, 2) : "entry to S" + std::to_string(E.Value)) +
                            (Occasion.empty() ? "" : " " + Occasion);
  C.Out << "\n-- " << Title << " --\n";
  // What the OS left in the hardware when the SMI came. An SMI the platform raises itself (on
  // resume, before the OS's waking vector) finds none of it: the OS has not run yet.
  if (Occasion.empty()) {
    const OsBeforeEvent& Os = C.Os;
    if (Os.PmIndex) Board.PmIo.SetIndexRegister(*Os.PmIndex);
    if (Os.WindowIndex) Board.Chipset.SetIndexRegister(*Os.WindowIndex);
    if (Os.HostIndex && gParts.Hub != nullptr) gParts.Hub->SetSelectedIndex(0, *Os.HostIndex);
    if (Os.BridgeBus) {
      Board.Bridge.SetByte(0x19, *Os.BridgeBus);
      Board.Bridge.SetByte(0x1A, *Os.BridgeBus);
      C.Out << "The OS renumbered the bridge: secondary and subordinate bus " << Hex(*Os.BridgeBus, 2) << "\n";
      // Configuration accesses on the bus the OS gave the bridge rely on what the OS set: unless
      // it is firmware's own bus or one of the board's (the host's bus 0, the hub's buses).
      const uint8_t Bus = *Os.BridgeBus;
      const bool Board = Bus == C.Collector->FirmwareBus || Bus == 0 ||
                         std::find(std::begin(Sim::OrvelleHub::kBuses), std::end(Sim::OrvelleHub::kBuses), Bus) !=
                             std::end(Sim::OrvelleHub::kBuses);
      C.Collector->OsBus = Board ? -1 : Bus;
    }
    ApplyOsMoves(C, Board);
  }
  // The picture the resume compares with: the platform as the S3 entry finds it.
  if (S3Entry) NoteS3Entry(C);
  const IndexRegisters IndexBefore = ReadIndexRegisters(Board);
  const Sim::QuarlChipset::Registers RegistersBefore = Board.Chipset.Snapshot();
  const uint8_t* const Record = C.Vars().ChipsetConfig;  // QuarlSmm's copy of the record; null: not visible
  // The image's copy lies in SMRAM: read by the instrument.
  const std::vector<uint8_t> RecordBefore = [&] {
    Sim::SmramGuard::InstrumentScope Reading;
    const uint8_t* Seen = Record != nullptr ? Sim::SmramGuard::Viewed(Record) : nullptr;  // SMRAM's rights untouched
    return Seen != nullptr ? std::vector<uint8_t>(Seen, Seen + Quarl::kChipsetConfigSize) : std::vector<uint8_t>();
  }();
  const uint32_t BridgeBefore = Board.Bridge.Dword(0x18);
  const uint8_t Bridge54Before = Board.Bridge.Byte(0x54);
  const size_t Writes54Before = Board.Bridge.Control54Writes.size();
  const size_t SmuBefore = Board.Chipset.SmuRequests.size();
  const uint64_t MessagesBefore = Smm->log.Total();
  const uint64_t FixedUs = IsSwSmi && Record != nullptr ? FixedDelaysUs(E.Value, RecordBefore.data()) : 0;
  const uint64_t HaltsBefore = Smm->ports.HaltsAnnounced;
  const PoolFacts SmramBefore = SmramHeld(C, Smm->smram);
  const uint64_t WindowBefore = Board.Chipset.WindowAccesses;
  // A controller still running a command when the SMI came gets no command sequence in it (the
  // driver must not write under a running command): the delays it needs are then not the record's.
  const Sim::QuarlPmIo& Pm = Board.PmIo;
  const bool TimerTrue = Pm.PmTimerPort() != 0 && !Pm.TimerStopped && !Pm.TimerAlternating && Pm.ScriptedTimerReads.empty();
  const bool CommandRunning = Board.Chipset.CommandBusyAt(0, C.Platform.bus.NowNs()) ||
                              Board.Chipset.CommandBusyAt(1, C.Platform.bus.NowNs());

  std::vector<EFI_STATUS> Statuses;
  bool Halted = false;
  uint32_t HaltCode = 0;
  C.BeginEvent(Title);
  try {
    C.Guard([&] {
      Statuses = IsSwSmi ? Smm->TriggerSwSmi(E.Value) : Smm->EnterSleepState(static_cast<uint32_t>(E.Value));
    });
  } catch (const Sim::MachineHalted& H) {
    Halted = true;
    HaltCode = H.Code;
  }
  EventFacts& F = C.EndEvent();
  // Only a handler that ran has a programmed sequence; an SMI that reached none requires nothing.
  if (IsSwSmi && E.Value == 0xB3 && Record != nullptr && (Halted || !Statuses.empty()) && !CommandRunning) {
    F.HasRequiredDelay = true;
    F.RequiredDelayUs = FixedUs;
    F.TimerTrue = TimerTrue;
    F.Details["timer_true"] = TimerTrue;
  }
  for (const auto& H : Smm->ports.HaltsSince(HaltsBefore)) AddHalt(F, F.EndNs, H.Code, H.Count);
  if (Halted && (F.Halts.empty() || F.Halts.back().Code != HaltCode)) AddHalt(F, F.EndNs, HaltCode);
  const PoolFacts SmramAfter = SmramHeld(C, Smm->smram);
  F.Pool = {SmramBefore.BlocksBefore, SmramBefore.BytesBefore, SmramAfter.BlocksBefore, SmramAfter.BytesBefore};
  for (size_t I = SmuBefore; I < Board.Chipset.SmuRequests.size(); ++I) {
    const auto& R = Board.Chipset.SmuRequests[I];
    F.SmuRequests.push_back({R.SentNs, R.Number, {R.Arguments.begin(), R.Arguments.end()}, R.Answered, R.Response, R.AnsweredNs});
  }
  {
    // Both in register order: a register absent before read 0 then.
    const Sim::QuarlChipset::Registers After = Board.Chipset.Snapshot();
    auto It = RegistersBefore.begin();
    for (const auto& [Register, Value] : After) {
      while (It != RegistersBefore.end() && It->first < Register) ++It;
      const uint32_t Before = It != RegistersBefore.end() && It->first == Register ? It->second : 0;
      if (Before != Value) F.RegisterChanges.push_back({Register, Before, Value, ChipsetRegisterName(Register)});
    }
  }

  nlohmann::json StatusList = nlohmann::json::array();
  for (EFI_STATUS S : Statuses) StatusList.push_back(S);
  F.Details["handler_statuses"] = StatusList;
  // 0xB3, 0xB4 and S3 to S5 entry each program the chipset: a handler that ran and returned
  // without one access to the chipset's window skipped its program. Why, as the hardware shows
  // it: the bus the bridge gives the chipset against the one the platform's record names.
  const uint64_t WindowAccesses = Board.Chipset.WindowAccesses - WindowBefore;
  F.Details["chipset_window_accesses"] = WindowAccesses;
  // A handler that never reached the chipset's window ran no programmed sequence: it requires no delay.
  if (WindowAccesses == 0) F.HasRequiredDelay = false;
  const bool Programs = IsSwSmi ? (E.Value == 0xB3 || E.Value == 0xB4) : (E.Value >= 3 && E.Value <= 5);
  if (Programs && !Halted && !C.Bound && !C.Crash && !Statuses.empty() && WindowAccesses == 0) {
    const uint8_t Named = Board.Config.Record.size() > Quarl::ChipsetConfigField::SecondaryBus
                              ? Board.Config.Record[Quarl::ChipsetConfigField::SecondaryBus]
                              : 0;
    const uint8_t Held = static_cast<uint8_t>(BridgeBefore >> 8);
    F.Details["chipset_program_skipped"] =
        Named == 0     ? "the chipset record names bus 0, the host bridge's"
        : Held != Named ? "bridge register 0x19 holds bus " + Hex(Held, 2) + ", the chipset record names bus " + Hex(Named, 2)
                        : std::string("the handler returned without one access to the chipset's window");
  } else {
    F.Details["chipset_program_skipped"] = nullptr;
  }
  if (Halted) {
    C.Out << "The machine stopped: halt code " << Hex(HaltCode, 8) << "\n";
  } else if (C.Bound) {
    C.Out << "Handlers: still running when the run reached its bound\n";
  } else if (C.Crash) {
    C.Out << "Handlers: ended by " << (C.Crash->Hung ? "a hang" : "an exception") << "\n";
  } else if (Statuses.empty()) {
    C.Out << "Handlers: none ran\n";
    // The driver's own SMIs and sleep entries reaching none of its handlers: its work there did not happen.
    if (!IsSwSmi || E.Value == 0xB3 || E.Value == 0xB4) {
      const bool NoDispatcher = IsSwSmi ? !C.Scene.SwSmiDispatcher : !C.Scene.SxDispatcher;
      F.Details["no_handler"] = NoDispatcher ? std::string("the platform provides no ") +
                                                   (IsSwSmi ? "software-SMI" : "sleep-state") + " dispatcher"
                                             : std::string("no handler is registered for it");
    }
  } else {
    C.Out << "Handlers: " << Statuses.size() << ", statuses";
    for (EFI_STATUS S : Statuses) C.Out << " " << (S == EFI_SUCCESS ? "EFI_SUCCESS" : Hex(S, 16));
    C.Out << "\n";
  }
  PrintEventFacts(F, C.Out, C.Verbose);
  if (!F.Halts.empty()) C.Out << "Halts:" << HaltsText(F.Halts) << "\n";

  C.Out << "Test points:";
  for (const TimedCode& P : F.TestPoints) C.Out << " " << Hex(P.Code, 8);
  C.Out << (F.TestPoints.empty() ? " none\n" : "\n");

  C.Out << "Bridge: bus word at 0x18 " << Hex(BridgeBefore, 8) << " -> " << Hex(Board.Bridge.Dword(0x18), 8)
        << ", register 0x54 " << Hex(Bridge54Before, 2) << " -> " << Hex(Board.Bridge.Byte(0x54), 2);
  std::vector<std::string> Writes54;
  for (size_t I = Writes54Before; I < Board.Bridge.Control54Writes.size(); ++I) {
    Writes54.push_back(Hex(Board.Bridge.Control54Writes[I].Value, 2));
  }
  if (!Writes54.empty()) {
    C.Out << " (written";
    for (const auto& S : Writes54) C.Out << " " << S;
    C.Out << ")";
  }
  C.Out << "\n";
  F.Details["bridge"] = {{"bus_word_before", BridgeBefore}, {"bus_word_after", Board.Bridge.Dword(0x18)},
                         {"control_54_before", Bridge54Before}, {"control_54_after", Board.Bridge.Byte(0x54)}};
  nlohmann::json Written = nlohmann::json::array();
  for (size_t I = Writes54Before; I < Board.Bridge.Control54Writes.size(); ++I) {
    Written.push_back(Board.Bridge.Control54Writes[I].Value);
  }
  F.Details["bridge"]["control_54_written"] = Written;

  // The index registers as the interrupted code left them and as the SMI leaves them.
  const IndexRegisters IndexAfter = ReadIndexRegisters(Board);
  C.Out << "Index registers: port 0xCD6 " << Hex(IndexBefore.Pm, 2) << " -> " << Hex(IndexAfter.Pm, 2)
        << ", chipset window " << Hex(IndexBefore.Window, 8) << " -> " << Hex(IndexAfter.Window, 8) << ", host pair "
        << Hex(IndexBefore.Host, 8) << " -> " << Hex(IndexAfter.Host, 8)
        << (IndexBefore == IndexAfter ? " (as the interrupted code left them)\n" : " (changed under the interrupted code)\n");
  F.Details["index_registers"] = {{"before", {IndexBefore.Pm, IndexBefore.Window, IndexBefore.Host}},
                                  {"after", {IndexAfter.Pm, IndexAfter.Window, IndexAfter.Host}}};

  C.Out << "SMU requests:";
  if (Board.Chipset.SmuRequests.size() == SmuBefore) C.Out << " none";
  C.Out << "\n";
  for (size_t I = SmuBefore; I < Board.Chipset.SmuRequests.size(); ++I) {
    const auto& R = Board.Chipset.SmuRequests[I];
    C.Out << "  request " << Hex(R.Number, 2) << " args";
    for (uint32_t A : R.Arguments) C.Out << " " << Hex(A, 8);
    if (R.Answered) {
      C.Out << " -> response " << Hex(R.Response, 8) << " after " << (R.AnsweredNs - R.SentNs) / 1000 << " us\n";
    } else {
      C.Out << " -> no answer\n";
    }
  }

  AddLogMessages(F, Smm->log, MessagesBefore);
  PrintMessages(F, C.Out, C.Verbose);

  C.Out << "Chipset registers changed (register, before, after):" << (F.RegisterChanges.empty() ? " none\n" : "\n");
  for (const RegisterChange& R : F.RegisterChanges) {
    C.Out << "  " << Hex(R.Register, 8) << "  " << Hex(R.Before, 8) << " -> " << Hex(R.After, 8)
          << (R.Name.empty() ? "" : "  " + R.Name) << "\n";
  }

  C.Out << "mChipsetConfig changes:";
  if (Record == nullptr) C.Out << " " << C.Vars().QuarlAbsent << "\n";
  Sim::SmramGuard::InstrumentScope ReadingRecord;
  const uint8_t* const RecordNow = Record != nullptr ? Sim::SmramGuard::Viewed(Record) : nullptr;
  size_t RecordChanges = 0;
  nlohmann::json RecordJson = nlohmann::json::array();
  for (size_t Offset = 0; Offset < RecordBefore.size(); ++Offset) {
    if (RecordBefore[Offset] == RecordNow[Offset]) continue;
    RecordJson.push_back({{"offset", Offset}, {"before", RecordBefore[Offset]}, {"after", RecordNow[Offset]},
                          {"name", RecordFieldName(Offset)}});
    if (RecordChanges++ == 0) C.Out << "\n";
    const std::string Name = RecordFieldName(Offset);
    C.Out << "  byte " << Hex(Offset, 3) << "  " << Hex(RecordBefore[Offset], 2) << " -> "
          << Hex(RecordNow[Offset], 2) << (Name.empty() ? "" : "  " + Name) << "\n";
  }
  if (RecordChanges == 0 && Record != nullptr) C.Out << " none\n";
  F.Details["record_changes"] = Record != nullptr ? RecordJson : nlohmann::json();
  if (Halted) C.MachineStopped = true;
  C.RethrowBound();
  return true;
}

}  // namespace Fwsim
