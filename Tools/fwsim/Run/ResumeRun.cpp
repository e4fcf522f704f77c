// SPDX-License-Identifier: BSD-2-Clause-Patent
// fwsim's resume from S3: what the platform gets back. In S3 the chipset, the bridge above it
// and the processor's hub lose power, while memory and SMRAM keep their contents. On the way
// back the platform replays its boot script (what drivers recorded through the S3 save-state
// protocols) and the records of the S3 save table handed off at ready-to-boot, then raises its
// resume SMIs, with PM1 control still holding sleep type 3 as the hardware leaves it on wake.
// Every chipset, bridge and hub register is then compared with its value as the S3 entry found
// it; each one that differs is named with who wrote it at boot (event and routine).
#include <execinfo.h>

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

// Who made a write: the event in progress and, in the host build, the call stack.
struct Writer {
  std::shared_ptr<const std::string> Event;  // shared by the writes of one event
  std::vector<void*> Frames;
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
  for (void* Frame : W.Frames) {
    const std::string Name = Sim::SmramGuard::RoutineAt(reinterpret_cast<uint64_t>(Frame) - 1);
    if (IsDriverRoutine(Name)) return Name;
  }
  return "";
}

// Follows the writes of the models for the whole run.
class ResumeWatch {
 public:
  explicit ResumeWatch(Context& C) : C_(C), NameRoutines_(!C.Start.Variables && !C.Quiet) {
    // The board and the hub as every part built them: their state at power-on.
    if (gBoard != nullptr) {
      gBoard->Chipset.KeepPowerOnState();
      gBoard->Bridge.KeepPowerOnState();
      Chipset_ = &gBoard->Chipset;
      Bridge_ = &gBoard->Bridge;
    }
    if (gParts.Hub != nullptr) {
      gParts.Hub->KeepPowerOnState();
      Hub_ = gParts.Hub;
    }
    // Who wrote each register is for the report's text only: a quiet run does not follow it.
    if (C.Quiet) return;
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

  void NoteS3Entry() {
    BeforeS3 = ReadAll();
    WritersAtS3 = Writers;
    HaveS3 = true;
  }

  void LosePower() {
    if (Chipset_ != nullptr) Chipset_->LosePower();
    if (Bridge_ != nullptr) Bridge_->LosePower();
    if (Hub_ != nullptr) Hub_->LosePower();
  }

  bool HaveS3 = false;
  Registers BeforeS3;                      // as the last S3 entry found them
  std::map<RegisterKey, Writer> Writers;   // the last write of each register so far
  std::map<RegisterKey, Writer> WritersAtS3;

 private:
  void Note(const RegisterKey& K) {
    Writer& W = Writers[K];
    if (!Event_ || *Event_ != C_.CurrentEvent) Event_ = std::make_shared<const std::string>(C_.CurrentEvent);
    W.Event = Event_;
    W.Frames.clear();
    if (!NameRoutines_) return;
    // Only the host build's frames can be walked: an image's code has no unwind tables.
    std::array<void*, 32> Frames{};
    const int N = backtrace(Frames.data(), static_cast<int>(Frames.size()));
    W.Frames.assign(Frames.begin(), Frames.begin() + (N > 0 ? N : 0));
  }

  Context& C_;
  std::shared_ptr<const std::string> Event_;  // the event the last write was made in
  bool NameRoutines_;
  Sim::QuarlChipset* Chipset_ = nullptr;
  Sim::PciBridge* Bridge_ = nullptr;
  Sim::OrvelleHub* Hub_ = nullptr;
};

ResumeWatch* gWatch = nullptr;

ResumeWatch::~ResumeWatch() {
  Unhook();
  if (gWatch == this) gWatch = nullptr;
}

// A register value as the report writes it: bridge dwords and registers alike, 8 digits.
std::string Value(uint32_t V) { return Hex(V, 8); }

}  // namespace

void WatchForResume(Context& C) {
  gWatch = &C.Add<ResumeWatch>(C);
}

void NoteS3Entry(Context& C) {
  (void)C;
  if (gWatch != nullptr) gWatch->NoteS3Entry();
}

bool DeliverResumeEvent(Context& C, const ScenarioEvent& E) {
  if (E.What != ScenarioEvent::Kind::Resume || gWatch == nullptr) return false;
  ResumeWatch& W = *gWatch;
  Sim::Platform& P = C.Platform;
  C.Section("Resume from S3");

  // S3: the chipset, the bridge and the hub lose power; memory, SMRAM and the PM block keep theirs.
  W.LosePower();
  if (gBoard != nullptr) gBoard->PmIo.SetSleepType(3);
  C.Out << "Power: the chipset, the bridge and the hub lost their registers (back to their power-on values); "
           "memory and SMRAM kept their contents; PM1 control keeps sleep type 3\n";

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
  nlohmann::json Smis = nlohmann::json::array();
  for (uint8_t V : C.Scene.ResumeSmis) Smis.push_back(V);
  C.Facts.Events[ResumeIndex].Details["resume"] = {{"boot_script", Script},
                                                   {"table", TableText},
                                                   {"table_records", Records},
                                                   {"not_replayable", NotReplayable},
                                                   {"resume_smis", Smis}};
  C.RethrowBound();

  C.Out << "Resume SMIs:";
  for (uint8_t V : C.Scene.ResumeSmis) C.Out << " " << Hex(V, 2);
  C.Out << (C.Scene.ResumeSmis.empty() ? " none\n" : " (sleep type 3 in PM1 control)\n");
  for (uint8_t V : C.Scene.ResumeSmis) {
    if (C.MachineStopped) break;
    ScenarioEvent Smi;
    Smi.What = ScenarioEvent::Kind::SwSmi;
    Smi.Value = V;
    DeliverChipsetEvent(C, Smi, "on resume");
  }

  // Every register against its value as the S3 entry found it (absent on one side: 0).
  const Registers After = W.ReadAll();
  std::map<RegisterKey, std::pair<uint32_t, uint32_t>> All;
  for (const auto& [K, V] : W.BeforeS3) All[K].first = V;
  for (const auto& [K, V] : After) All[K].second = V;
  std::map<Unit, size_t> Compared;
  nlohmann::json Lost = nlohmann::json::array();
  std::vector<std::string> Lines;
  for (const auto& [K, V] : All) {
    ++Compared[K.Of];
    if (V.first == V.second) continue;
    auto It = W.WritersAtS3.find(K);
    nlohmann::json By;
    std::string ByText = "nobody (not written at boot)";
    if (It != W.WritersAtS3.end()) {
      const std::string Routine = RoutineOf(It->second);
      By = {{"event", *It->second.Event}, {"routine", Routine.empty() ? nlohmann::json() : nlohmann::json(Routine)}};
      ByText = *It->second.Event + ", " + (Routine.empty() ? std::string("routine not visible") : Routine);
    }
    Lost.push_back({{"unit", UnitText(K.Of)}, {"bus", K.Bus}, {"register", K.Register}, {"name", KeyText(K)},
                    {"before", V.first}, {"after", V.second}, {"written_by", By}});
    Lines.push_back("  " + KeyText(K) + "  " + Value(V.first) + " -> " + Value(V.second) + "  written at boot by " + ByText);
  }
  nlohmann::json Counts = {{"chipset", Compared[Unit::Chipset] + Compared[Unit::ChipsetIndex]},
                           {"bridge", Compared[Unit::Bridge]},
                           {"hub", Compared[Unit::Hub] + Compared[Unit::HubIndex]}};
  C.Out << "\n-- after resume, against before S3 --\n"
        << "Registers compared: " << Counts["chipset"].get<size_t>() << " chipset, " << Counts["bridge"].get<size_t>()
        << " bridge dwords, " << Counts["hub"].get<size_t>() << " hub; ";
  if (Lost.empty()) {
    C.Out << "every one as before S3\n";
  } else {
    C.Out << Lost.size() << " differ (before S3 -> after resume):\n";
    for (const std::string& L : Lines) C.Out << L << "\n";
  }
  nlohmann::json& R = C.Facts.Events[ResumeIndex].Details["resume"];
  R["registers_compared"] = Counts;
  R["lost"] = Lost;
  return true;
}

}  // namespace Fwsim
