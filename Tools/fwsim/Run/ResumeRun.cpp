// SPDX-License-Identifier: BSD-2-Clause-Patent
// fwsim's resume from S3: what the platform gets back. In S3 the chipset, the bridge above it
// (its bus numbers go to 0), the processor's hub, the configuration window's MSR and the PM
// block's index and register aims lose power, while memory and SMRAM keep their contents. On
// the way back firmware puts its own window base back, the platform numbers the bridge as at
// power-on (unless the scenario says nothing does), replays its boot script
// (what drivers recorded through the S3 save-state protocols) and the records of the S3 save
// table handed off at ready-to-boot, then raises its resume SMIs, with PM1 control still
// holding sleep type 3 as the hardware leaves it on wake. None of the OS's settings are in the
// hardware then: the OS applies them again only after its waking vector (at its next SMI).
// At the waking vector every chipset, bridge and hub register is compared with its value as the
// S3 entry found it: what the OS set is the OS's to set again; a controller that was off before
// S3 is said once; a register the resume gave a value other than its power-on one was
// programmed at resume; every other difference (the register holds what S3 left) is a loss,
// named with who wrote the register at boot (event and routine).
#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Simulator/Common/HexText.h"
#include "Simulator/Firmware/QuarlBoard.h"
#include "Simulator/Firmware/S3Communication.h"
#include "Simulator/Firmware/S3SaveState.h"
#include "Simulator/Firmware/S3Table.h"
#include "Simulator/Hardware/OrvelleHub.h"
#include "Simulator/Hardware/WriterFrames.h"
#include "Simulator/Images/SmramGuard.h"
#include "Tools/fwsim/Report/Report.h"
#include "Tools/fwsim/Run/Parts.h"
#include "Tools/fwsim/Run/Run.h"

namespace Fwsim {

using Sim::Hex;

namespace {

// The registers that lose power in S3: the chipset's register file and its window's index, the
// bridge's configuration space (as dwords), the hub's registers and its pairs' index registers.
enum class Unit : uint8_t { Chipset, ChipsetIndex, Bridge, Hub, HubIndex };
struct RegisterKey {
  Unit Of;
  uint32_t Bus;       // hub registers and index registers: the pair's bus
  uint32_t Register;  // chipset register, bridge offset (a multiple of 4) or hub register
  auto operator<=>(const RegisterKey&) const = default;
};
using Registers = std::map<RegisterKey, uint32_t>;

const char* UnitText(Unit U) {
  switch (U) {
    case Unit::Chipset: return "chipset";
    case Unit::ChipsetIndex: return "chipset window index";
    case Unit::Bridge: return "bridge";
    case Unit::Hub: return "hub";
    case Unit::HubIndex: return "hub index";
  }
  return "";
}

std::string KeyText(const RegisterKey& K) {
  switch (K.Of) {
    case Unit::Chipset: {
      const std::string Name = ChipsetRegisterName(K.Register);
      return "chipset register " + Hex(K.Register, 8) + (Name.empty() ? "" : " (" + Name + ")");
    }
    case Unit::ChipsetIndex: return "chipset window index register";
    case Unit::Bridge: return "bridge configuration dword " + Hex(K.Register, 3);
    case Unit::Hub: return "hub register " + Hex(K.Register, 8) + " on bus " + Hex(K.Bus, 2);
    case Unit::HubIndex: return "hub index register on bus " + Hex(K.Bus, 2);
  }
  return "";
}

// Who made a write: the event in progress and, in the host build, the return addresses of the
// driver frames above the hardware access (none: an image's code, or the platform's own).
struct Writer {
  std::shared_ptr<const std::string> Event;  // shared by the writes of one event
  std::array<void*, Sim::WriterFrames::kDepth> Pc{};
  unsigned Count = 0;
};

// Routines of the register access layer: a write is told by the driver routine that called them.
bool IsDriverRoutine(const std::string& Name) {
  static const char* const kAccessLayer[] = {"Quarl::QrlReg", "Quarl::QrlConfig", "Quarl::QrlIndexed",
                                             "Quarl::QrlHostReg", "Quarl::QrlIndexFrame",
                                             "Orvelle::(anonymous namespace)::Hub"};
  for (const char* A : kAccessLayer) {
    if (Name.rfind(A, 0) == 0) return false;
  }
  return Name.rfind("Orvelle::", 0) == 0 || Name.rfind("Quarl::", 0) == 0 || Name == "OrvelleDxe" || Name == "QuarlSmm";
}

// The innermost driver routine above the register access layer, or empty when none is seen
// (an image's code, or the platform's own).
std::string RoutineOf(const Writer& W) {
  for (unsigned I = 0; I < W.Count; ++I) {
    const std::string Name = Sim::SmramGuard::RoutineAt(reinterpret_cast<uint64_t>(W.Pc[I]) - 1);
    if (IsDriverRoutine(Name)) return Name;
  }
  return "";
}

constexpr uint32_t kMsrMmioCfgBase = 0xC0010058;
constexpr uint8_t kPmRegPm1 = 0x62;
constexpr uint8_t kPmRegTimer = 0x64;
// Chipset register whose bits 7:0 take 0x42 + i to turn controller i off.
constexpr uint32_t kControllerDisableBase = 0x13E10E80;
constexpr uint32_t kControllerDisableCode = 0x42;

// The bits of a register the OS set before the S3 entry: the OS sets them again after its waking
// vector, firmware does not restore them.
using OsBits = std::map<RegisterKey, uint32_t>;

// The controller whose configuration a chipset register belongs to (its XHCI registers and its
// mode registers, as the report names them), or -1.
int ControllerOf(const RegisterKey& K) {
  if (K.Of != Unit::Chipset) return -1;
  const std::string Name = ChipsetRegisterName(K.Register);
  for (int I = 0; I < static_cast<int>(Sim::QuarlChipset::kControllers); ++I) {
    const std::string N = std::to_string(I);
    if (Name.rfind("XHCI" + N + " ", 0) == 0 || Name.rfind("ModeRegsA " + N, 0) == 0 || Name.rfind("ModeRegsB " + N, 0) == 0) return I;
  }
  return -1;
}

// Follows the writes of the models for the whole run.
class ResumeWatch {
 public:
  explicit ResumeWatch(Context& C) : C_(C) {
    // The board and the hub as every part built them: their state at power-on.
    if (gBoard != nullptr) {
      gBoard->Chipset.KeepPowerOnState();
      gBoard->Bridge.KeepPowerOnState();
      Chipset_ = &gBoard->Chipset;
      Bridge_ = &gBoard->Bridge;
      PmIndex_ = gBoard->PmIo.IndexRegister();
      Pm1Aim_ = gBoard->PmIo.RegisterPort(kPmRegPm1);
      TimerAim_ = gBoard->PmIo.RegisterPort(kPmRegTimer);
    }
    if (gParts.Hub != nullptr) {
      gParts.Hub->KeepPowerOnState();
      Hub_ = gParts.Hub;
    }
    // Firmware's configuration window: what the MSR holds at power-on.
    Sim::Bus& B = C.Platform.bus;
    WindowBase_ = B.ConfigWindowBase;
    if (auto It = B.Msrs.find(kMsrMmioCfgBase); It != B.Msrs.end()) WindowMsr_ = It->second;
    // Who wrote each register is for the report's text only: a quiet run does not follow it.
    if (C.Quiet) return;
    // The host build's writers are known from the access's frames; an image's are not visible.
    if (!C.Start.Variables) Sim::gWriterFramesWanted = true;
    if (Chipset_ != nullptr) {
      Chipset_->OnWrite = [this](bool Index, uint32_t R) { Note(Index ? RegisterKey{Unit::ChipsetIndex, 0, 0} : RegisterKey{Unit::Chipset, 0, R}); };
      Bridge_->OnWrite = [this](uint32_t Offset) { Note({Unit::Bridge, 0, Offset & ~3u}); };
    }
    if (Hub_ != nullptr) {
      Hub_->OnWrite = [this](uint8_t Bus, bool Index, uint32_t R) {
        Note(Index ? RegisterKey{Unit::HubIndex, Bus, 0} : RegisterKey{Unit::Hub, Bus, R});
      };
    }
  }
  ~ResumeWatch();
  void Unhook() {
    if (Chipset_ != nullptr) Chipset_->OnWrite = nullptr;
    if (Bridge_ != nullptr) Bridge_->OnWrite = nullptr;
    if (Hub_ != nullptr) Hub_->OnWrite = nullptr;
    Sim::gWriterFramesWanted = false;
  }
  ResumeWatch(const ResumeWatch&) = delete;
  ResumeWatch& operator=(const ResumeWatch&) = delete;

  // Every register of the three, as it reads now.
  Registers ReadAll() const {
    Registers Out;
    if (Chipset_ != nullptr) {
      for (const auto& [R, V] : Chipset_->Snapshot()) Out[{Unit::Chipset, 0, R}] = V;
      Out[{Unit::ChipsetIndex, 0, 0}] = Chipset_->IndexRegister();
    }
    if (Bridge_ != nullptr) {
      for (uint32_t Offset = 0; Offset < 4096; Offset += 4) Out[{Unit::Bridge, 0, Offset}] = Bridge_->Dword(Offset);
    }
    if (Hub_ != nullptr) {
      for (const auto& [Key, V] : Hub_->Registers()) Out[{Unit::Hub, Key.first, Key.second}] = V;
      for (uint8_t B : Sim::OrvelleHub::kBuses) Out[{Unit::HubIndex, B, 0}] = Hub_->SelectedIndex(B);
    }
    return Out;
  }

  // The S3 entry, as it finds the platform (the OS's settings for it in place).
  void NoteS3Entry(const OsBeforeEvent& Os) {
    BeforeS3 = ReadAll();
    WritersAtS3 = Writers;
    OsAtS3.clear();
    if (Os.WindowIndex) OsAtS3[{Unit::ChipsetIndex, 0, 0}] = ~0u;
    if (Os.HostIndex) OsAtS3[{Unit::HubIndex, 0, 0}] = ~0u;
    if (Os.BridgeBus) OsAtS3[{Unit::Bridge, 0, 0x18}] = 0x00FFFF00u;  // secondary and subordinate bus
    HaveS3 = true;
  }

  // Power loss in S3: the registers of the chipset, the bridge and the hub, firmware's window
  // base in the MSR, the PM block's index and the ports its registers name; nothing the OS set.
  void LosePower() {
    if (Chipset_ != nullptr) Chipset_->LosePower();
    if (Bridge_ != nullptr) Bridge_->LosePower();
    if (Hub_ != nullptr) Hub_->LosePower();
    if (gBoard != nullptr) {
      Sim::QuarlPmIo& Pm = gBoard->PmIo;
      Pm.SetIndexRegister(PmIndex_);
      Pm.AimRegisters(kPmRegPm1, Pm1Aim_);
      Pm.AimRegisters(kPmRegTimer, TimerAim_);
      Pm.DecoyPort = 0;
      Pm.Decoy = Sim::QuarlPmIo::DecoyKind::Nothing;
    }
    Sim::Bus& B = C_.Platform.bus;
    B.ConfigWindowBase = WindowBase_;
    if (WindowMsr_) {
      B.Msrs[kMsrMmioCfgBase] = *WindowMsr_;
    } else {
      B.Msrs.erase(kMsrMmioCfgBase);
    }
    B.OnOldWindowAccess = nullptr;
  }

  bool HaveS3 = false;
  Registers BeforeS3;                      // as the last S3 entry found them
  OsBits OsAtS3;                           // what of them the OS had set
  std::map<RegisterKey, Writer> Writers;   // the last write of each register so far
  std::map<RegisterKey, Writer> WritersAtS3;
  size_t Resumes = 0;                      // resumes delivered so far

 private:
  void Note(const RegisterKey& K) {
    Writer& W = Writers[K];
    if (!Event_ || *Event_ != C_.CurrentEvent) Event_ = std::make_shared<const std::string>(C_.CurrentEvent);
    W.Event = Event_;
    const Sim::WriterFrames& F = Sim::gWriterFrames;
    W.Count = F.Count;
    std::copy(F.Pc, F.Pc + F.Count, W.Pc.begin());
  }

  Context& C_;
  std::shared_ptr<const std::string> Event_;  // the event the last write was made in
  Sim::QuarlChipset* Chipset_ = nullptr;
  Sim::PciBridge* Bridge_ = nullptr;
  Sim::OrvelleHub* Hub_ = nullptr;
  uint8_t PmIndex_ = 0;
  uint16_t Pm1Aim_ = 0, TimerAim_ = 0;
  uint64_t WindowBase_ = 0;
  std::optional<uint64_t> WindowMsr_;
};

ResumeWatch* gWatch = nullptr;

ResumeWatch::~ResumeWatch() {
  Unhook();
  if (gWatch == this) gWatch = nullptr;
}

// A register value as the report writes it: bridge dwords and registers alike, 8 digits.
std::string Value(uint32_t V) { return Hex(V, 8); }

// The software SMIs the resume raises: the scenario's, or else those the run raised before this
// resume's S3 entry, each once, in the order first raised (as the platform's boot raised them).
std::vector<uint8_t> ResumeSmis(const Context& C, size_t ResumeNumber, bool& FromScenario) {
  FromScenario = C.Scene.ResumeSmis.has_value();
  if (FromScenario) return *C.Scene.ResumeSmis;
  std::vector<uint8_t> Raised;
  size_t Resumes = 0;
  for (const ScenarioEvent& E : C.Scene.Events) {
    if (E.What == ScenarioEvent::Kind::Resume && ++Resumes > ResumeNumber) break;
    if (E.What != ScenarioEvent::Kind::SwSmi) continue;
    const uint8_t V = static_cast<uint8_t>(E.Value);
    if (std::find(Raised.begin(), Raised.end(), V) == Raised.end()) Raised.push_back(V);
  }
  return Raised;
}

}  // namespace

void WatchForResume(Context& C) {
  gWatch = &C.Add<ResumeWatch>(C);
}

void NoteS3Entry(Context& C) {
  if (gWatch != nullptr) gWatch->NoteS3Entry(C.Os);
}

bool DeliverResumeEvent(Context& C, const ScenarioEvent& E) {
  if (E.What != ScenarioEvent::Kind::Resume || gWatch == nullptr) return false;
  ResumeWatch& W = *gWatch;
  Sim::Platform& P = C.Platform;
  C.Section("Resume from S3");

  // S3: what loses power goes back to its power-on state; memory, SMRAM and PM1 control keep theirs.
  W.LosePower();
  if (gBoard != nullptr) gBoard->PmIo.SetSleepType(3);
  C.Out << "Power: the chipset, the bridge (bus numbers 0) and the hub lost their registers (back to their power-on "
           "values), the configuration window is at firmware's base again, and the PM index and register ports are "
           "the platform's; memory and SMRAM kept their contents; PM1 control keeps sleep type 3. The OS's settings "
           "come back only after its waking vector\n";
  if (gBoard != nullptr) {
    Sim::PciBridge& Bridge = gBoard->Bridge;
    if (C.Scene.ResumeNumbersBridge) Bridge.NumberAsAtPowerOn();
    C.Out << (C.Scene.ResumeNumbersBridge ? "The platform numbered the bridge as at power-on: "
                                          : "Nothing numbered the bridge: ")
          << "primary bus " << Hex(Bridge.Byte(Sim::PciBridge::kPrimaryBus), 2) << ", secondary "
          << Hex(Bridge.SecondaryBus(), 2) << ", subordinate " << Hex(Bridge.SubordinateBus(), 2) << "\n";
  }
  const Registers PowerOn = W.ReadAll();

  nlohmann::json Script = nlohmann::json::array();
  nlohmann::json Records = nlohmann::json::array();
  std::string TableText = "no S3 save table was handed off";
  const std::vector<Sim::BootScriptEntry> Entries =
      gPlatformBootScript != nullptr ? gPlatformBootScript->Entries : std::vector<Sim::BootScriptEntry>{};
  const Sim::SmmCommunicateMessage* Close = gReceiver != nullptr ? gReceiver->LastTableClose() : nullptr;
  Sim::S3TableView Table;
  if (Close != nullptr && !Close->Table.empty()) {
    Table = Sim::DecodeS3Table(Close->Table);
    TableText = Table.HeaderValid ? "the table handed off at " + Hex(Close->TableAddress) + ": " +
                                        std::to_string(Table.Records.size()) + " record(s)"
                                  : "the table handed off at " + Hex(Close->TableAddress) + " is unreadable: " + Table.Problem;
  }

  P.bus.Mark("resume S3 begin");
  C.BeginEvent("resume S3");
  try {
    // The boot script, in the order recorded, then the table's records in theirs.
    for (const Sim::BootScriptEntry& S : Entries) {
      const unsigned Width = 8u << S.WidthCode;
      for (size_t I = 0; I < S.Values.size(); ++I) P.bus.MemWrite(S.Address + I * (Width / 8), Width, S.Values[I]);
    }
    for (const Sim::S3TableRecord& R : Table.Records) {
      Sim::S3MemWrite M;
      if (Sim::S3RecordAsMemWrite(R, M)) P.bus.MemWrite(M.Address, M.WidthBits, M.Value);
    }
  } catch (const Sim::RunBoundExceeded& B) {
    C.Bound = B;
  }
  EventFacts& F = C.EndEvent();
  P.bus.Mark("resume S3 end");
  const size_t ResumeIndex = C.Facts.Events.size() - 1;  // the entry's place in the facts

  C.Out << "Boot script replayed: " << Entries.size() << " entr" << (Entries.size() == 1 ? "y" : "ies") << "\n";
  for (const Sim::BootScriptEntry& S : Entries) {
    std::string Line = "  memory write " + std::to_string(8u << S.WidthCode) + "-bit " + Hex(S.Address, 8) + " =";
    nlohmann::json Values = nlohmann::json::array();
    for (uint64_t V : S.Values) {
      Line += " " + Hex(V, static_cast<int>(2u << S.WidthCode));
      Values.push_back(V);
    }
    C.Out << Line << " (" << (S.BootTime ? "boot-time" : "SMM") << " interface)\n";
    Script.push_back({{"width", 8u << S.WidthCode}, {"address", S.Address}, {"values", Values},
                      {"interface", S.BootTime ? "boot-time" : "SMM"}});
  }
  C.Out << "S3 save table: " << TableText << "\n";
  size_t NotReplayable = 0;
  for (const Sim::S3TableRecord& R : Table.Records) {
    Sim::S3MemWrite M;
    const bool Replayed = Sim::S3RecordAsMemWrite(R, M);
    nlohmann::json J = {{"offset", R.Offset}, {"kind", R.Kind}, {"replayed", Replayed}};
    if (Replayed) {
      J["width"] = M.WidthBits;
      J["address"] = M.Address;
      J["value"] = M.Value;
      C.Out << "  " << Hex(R.Offset, 4) << " memory write " << M.WidthBits << "-bit " << Hex(M.Address, 8) << " = "
            << Hex(M.Value, static_cast<int>(M.WidthBits / 4)) << "\n";
    } else {
      ++NotReplayable;
      C.Out << "  " << Hex(R.Offset, 4) << " kind " << R.Kind << ": not replayable (only kind 3, a memory write, is)\n";
    }
    Records.push_back(J);
  }
  PrintEventFacts(F, C.Out, C.Verbose);
  bool SmisFromScenario = false;
  const std::vector<uint8_t> Smis = ResumeSmis(C, W.Resumes++, SmisFromScenario);
  nlohmann::json SmiList = nlohmann::json::array();
  for (uint8_t V : Smis) SmiList.push_back(V);
  C.Facts.Events[ResumeIndex].Details["resume"] = {{"boot_script", Script},
                                                   {"table", TableText},
                                                   {"table_records", Records},
                                                   {"not_replayable", NotReplayable},
                                                   {"resume_smis", SmiList},
                                                   {"resume_smis_from", SmisFromScenario ? "scenario" : "boot"},
                                                   {"bridge_numbered", C.Scene.ResumeNumbersBridge}};
  C.RethrowBound();

  C.Out << "Resume SMIs:";
  for (uint8_t V : Smis) C.Out << " " << Hex(V, 2);
  if (Smis.empty()) C.Out << " none";
  C.Out << (SmisFromScenario ? " (as the scenario names them" : " (as the boot raised them")
        << (Smis.empty() ? ")\n" : "; sleep type 3 in PM1 control)\n");
  for (uint8_t V : Smis) {
    if (C.MachineStopped) break;
    ScenarioEvent Smi;
    Smi.What = ScenarioEvent::Kind::SwSmi;
    Smi.Value = V;
    DeliverChipsetEvent(C, Smi, "on resume");
  }

  // At the waking vector, every register against its value as the S3 entry found it (absent on
  // one side: 0).
  const Registers After = W.ReadAll();
  std::map<RegisterKey, std::array<uint32_t, 3>> All;  // before S3, at power-on, after resume
  for (const auto& [K, V] : W.BeforeS3) All[K][0] = V;
  for (const auto& [K, V] : PowerOn) All[K][1] = V;
  for (const auto& [K, V] : After) All[K][2] = V;
  // A controller is off when its disable register holds its code (bits 7:0).
  std::array<bool, Sim::QuarlChipset::kControllers> OffBeforeS3{};
  for (unsigned I = 0; I < OffBeforeS3.size(); ++I) {
    auto It = W.BeforeS3.find({Unit::Chipset, 0, kControllerDisableBase + 4 * I});
    OffBeforeS3[I] = It != W.BeforeS3.end() && (It->second & 0xFF) == kControllerDisableCode + I;
  }
  std::map<Unit, size_t> Compared;
  nlohmann::json Lost = nlohmann::json::array(), Programmed = nlohmann::json::array(), LeftToOs = nlohmann::json::array();
  std::array<size_t, Sim::QuarlChipset::kControllers> OffDiffer{};
  std::vector<std::string> LostLines, ProgrammedLines, OsLines;
  for (const auto& [K, V] : All) {
    ++Compared[K.Of];
    const auto [Before, PowerOnValue, AfterValue] = V;
    if (Before == AfterValue) continue;
    const nlohmann::json Entry = {{"unit", UnitText(K.Of)}, {"bus", K.Bus}, {"register", K.Register}, {"name", KeyText(K)},
                                  {"before", Before}, {"after", AfterValue}};
    const std::string Change = "  " + KeyText(K) + "  " + Value(Before) + " -> " + Value(AfterValue);
    auto Os = W.OsAtS3.find(K);
    if (Os != W.OsAtS3.end() && (Before & ~Os->second) == (AfterValue & ~Os->second)) {
      LeftToOs.push_back(Entry);
      OsLines.push_back(Change);
      continue;
    }
    if (const int I = ControllerOf(K); I >= 0 && OffBeforeS3[static_cast<size_t>(I)]) {
      ++OffDiffer[static_cast<size_t>(I)];
      continue;
    }
    if (AfterValue != PowerOnValue) {
      // Not what S3 left: the resume gave it a value of its own (one the boot never gave it, or
      // a program the boot did not run).
      Programmed.push_back(Entry);
      ProgrammedLines.push_back(Change);
      continue;
    }
    auto It = W.WritersAtS3.find(K);
    nlohmann::json By;
    std::string ByText = "nobody (not written at boot)";
    if (It != W.WritersAtS3.end()) {
      const std::string Routine = RoutineOf(It->second);
      By = {{"event", *It->second.Event}, {"routine", Routine.empty() ? nlohmann::json() : nlohmann::json(Routine)}};
      ByText = *It->second.Event + ", " + (Routine.empty() ? std::string("routine not visible") : Routine);
    }
    nlohmann::json L = Entry;
    L["written_by"] = By;
    Lost.push_back(L);
    LostLines.push_back(Change + "  written at boot by " + ByText);
  }
  nlohmann::json Counts = {{"chipset", Compared[Unit::Chipset] + Compared[Unit::ChipsetIndex]},
                           {"bridge", Compared[Unit::Bridge]},
                           {"hub", Compared[Unit::Hub] + Compared[Unit::HubIndex]}};
  nlohmann::json Off = nlohmann::json::array();
  std::vector<std::string> OffLines;
  for (unsigned I = 0; I < OffDiffer.size(); ++I) {
    if (OffDiffer[I] == 0) continue;
    Off.push_back({{"controller", I}, {"registers", OffDiffer[I]}});
    OffLines.push_back("XHCI" + std::to_string(I) + " off before S3: its configuration is not restored");
  }
  C.Out << "\n-- after resume, against before S3 --\n"
        << "Registers compared at the waking vector: " << Counts["chipset"].get<size_t>() << " chipset, "
        << Counts["bridge"].get<size_t>() << " bridge dwords, " << Counts["hub"].get<size_t>() << " hub; ";
  if (Lost.empty()) {
    C.Out << "none lost\n";
  } else {
    C.Out << Lost.size() << " lost (before S3 -> after resume):\n";
    for (const std::string& L : LostLines) C.Out << L << "\n";
  }
  for (const std::string& L : OffLines) C.Out << L << "\n";
  if (!ProgrammedLines.empty()) {
    C.Out << "Programmed at resume (a value of the resume's own): " << ProgrammedLines.size() << "\n";
    for (const std::string& L : ProgrammedLines) C.Out << L << "\n";
  }
  if (!OsLines.empty()) {
    C.Out << "The OS's settings, for the OS to set again after its waking vector: " << OsLines.size() << "\n";
    for (const std::string& L : OsLines) C.Out << L << "\n";
  }
  nlohmann::json& R = C.Facts.Events[ResumeIndex].Details["resume"];
  R["registers_compared"] = Counts;
  R["lost"] = Lost;
  R["programmed_at_resume"] = Programmed;
  R["left_to_the_os"] = LeftToOs;
  R["off_before_s3"] = Off;
  return true;
}

}  // namespace Fwsim
