// SPDX-License-Identifier: BSD-2-Clause-Patent
// Resume from S3 in the simulator: the chipset, the bridge and the hub lose power, the platform
// replays its boot script and the handed-off S3 save table, raises its resume SMIs, and what
// did not come back is named. The registers expected after resume are worked out from the
// trace of the boot before the S3 entry, not from what the resume did.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "OrvelleDxe/OrvelleDxe.h"
#include "Library/ByteAccess.h"
#include "QuarlSmm/QuarlSmm.h"
#include "Simulator/Common/HexText.h"
#include "Simulator/Firmware/S3Communication.h"
#include "Simulator/Firmware/QuarlBoard.h"
#include "Simulator/Hardware/OrvelleHub.h"
#include "Tools/fwsim/Report/Compare.h"
#include "Tools/fwsim/Report/Report.h"
#include "Tools/fwsim/Run/Parts.h"
#include "Tools/fwsim/Run/Run.h"

namespace {

constexpr const char* kSuspendResume =
    R"({"events": ["ready-to-lock", "ready-to-boot", "smi 0xB3", "smi 0xB4", "sleep S3", "resume S3"]})";
// Both controllers with a device (neither is turned off at boot), and both SMIs again on resume.
constexpr const char* kBothControllersInUse =
    R"({"chipset": {"board": {"xhci": [{"in_use": [0, 1]}, {"in_use": [2]}]}, "resume_smis": ["0xB3", "0xB4"]},
        "events": ["ready-to-lock", "ready-to-boot", "smi 0xB3", "smi 0xB4", "sleep S3", "resume S3"]})";

// The bytes of each register that the boot wrote, as the trace shows them (last write wins).
using WrittenBytes = std::map<uint32_t, std::array<std::optional<uint8_t>, 4>>;
struct BootWrites {
  std::map<std::pair<uint8_t, uint32_t>, uint32_t> Hub;  // (bus, hub register) -> value
  WrittenBytes Chipset;                                   // chipset register -> bytes
  std::map<uint32_t, uint8_t> Bridge;                     // configuration offset -> byte
};

// Reads the trace up to the S3 entry's marker: the hub's index/data pairs (buses 0x20 and 0,
// offsets 0xB8/0xBC), the chipset's window on its bus (index 0xE0, data lanes 0xE4-0xE7) and
// the bridge's configuration space, each decoded from the stores alone.
BootWrites FromBootTrace(const std::string& Trace, uint8_t ChipsetBus, uint32_t BridgeOffset) {
  constexpr uint64_t kEcam = 0xE0000000;
  BootWrites W;
  std::map<uint8_t, uint32_t> HubIndex;
  uint32_t WindowIndex = 0;
  std::istringstream In(Trace);
  for (std::string Line; std::getline(In, Line);) {
    if (Line == "# sleep S3 begin") break;
    std::istringstream L(Line);
    std::string Time, Op, Width, Address, Value;
    if (!(L >> Time >> Op >> Width >> Address >> Value) || Op != "W") continue;
    const uint64_t A = std::stoull(Address, nullptr, 16), V = std::stoull(Value, nullptr, 16);
    const unsigned Bytes = static_cast<unsigned>(std::stoul(Width)) / 8;
    for (uint8_t Bus : {uint8_t{0x20}, uint8_t{0}}) {
      const uint64_t Function = kEcam + (uint64_t{Bus} << 20);
      if (A == Function + 0xB8 && Bytes == 4) HubIndex[Bus] = static_cast<uint32_t>(V);
      if (A == Function + 0xBC && Bytes == 4) W.Hub[{Bus, HubIndex[Bus]}] = static_cast<uint32_t>(V);
    }
    const uint64_t Window = kEcam + (uint64_t{ChipsetBus} << 20);
    if (A == Window + 0xE0 && Bytes == 4) WindowIndex = static_cast<uint32_t>(V);
    if (A >= Window + 0xE4 && A + Bytes <= Window + 0xE8) {
      for (unsigned B = 0; B < Bytes; ++B) W.Chipset[WindowIndex][A - (Window + 0xE4) + B] = static_cast<uint8_t>(V >> (8 * B));
    }
    const uint64_t Bridge = kEcam + BridgeOffset;
    if (A >= Bridge && A + Bytes <= Bridge + 0x1000) {
      for (unsigned B = 0; B < Bytes; ++B) W.Bridge[static_cast<uint32_t>(A - Bridge + B)] = static_cast<uint8_t>(V >> (8 * B));
    }
  }
  return W;
}

// Chipset registers whose value is the hardware's own (port states, the write-to-clear port event
// registers, command busy, the SMU's mailbox), not what was last written.
bool HardwareOwned(uint32_t R) {
  const uint32_t Local = R >= 0x03200000 && R < 0x03300000 ? R - 0x100000 : R;
  if (Local >= 0x03101128 && Local < 0x03101128 + 8 * 0x80 && (Local - 0x03101128) % 0x80 == 0) return true;
  if (Local >= 0x03101130 && Local < 0x03101130 + 8 * 0x80 && (Local - 0x03101130) % 0x80 == 0) return true;
  if (Local == 0x03101020) return true;
  return R == 0x03B10530 || R == 0x03B1057C || (R >= 0x03B109C4 && R <= 0x03B109D8);
}

// A run kept open after its last event, so the test can read the hardware it left.
struct OpenRun {
  Sim::Platform P;
  std::ostringstream Trace, Report;
  Fwsim::Scenario S;
  std::unique_ptr<Fwsim::Context> C;
  std::optional<Fwsim::FactsCollector> Collector;

  // BeforeResume runs right before each "resume S3" is delivered.
  explicit OpenRun(const std::string& Json, const std::function<void()>& BeforeResume = {})
      : S(Fwsim::Scenario::FromJson(Json)) {
    Orvelle::ResetModuleState();
    Quarl::ResetModuleState();
    P.bus.TraceEnabled = false;
    P.bus.TraceStream = &Trace;
    C.reset(new Fwsim::Context{P, Report, S});
    Collector.emplace(P.bus);
    C->Collector = &*Collector;
    Fwsim::ConfigurePlatform(*C);
    Fwsim::ConfigureOrvelle(*C);
    Fwsim::ConfigureQuarl(*C);
    Fwsim::ConfigureChipset(*C);
    Fwsim::ArmFaults(*C);
    Collector->PmTimerPort = Fwsim::gBoard->PmIo.PmTimerPort();
    Collector->RegisterName = Fwsim::ChipsetRegisterName;
    Fwsim::WatchForResume(*C);
    Fwsim::RunOrvelle(*C);
    Fwsim::RunQuarl(*C);
    Fwsim::RunQuarlBootTime(*C);
    for (const Fwsim::ScenarioEvent& E : S.Events) {
      if (E.What == Fwsim::ScenarioEvent::Kind::Resume && BeforeResume) BeforeResume();
      if (!Fwsim::DeliverQuarlEvent(*C, E) && !Fwsim::DeliverResumeEvent(*C, E)) Fwsim::DeliverChipsetEvent(*C, E);
    }
  }
  ~OpenRun() {
    C.reset();
    P.bus.TraceStream = nullptr;
    Orvelle::ResetModuleState();
    Quarl::ResetModuleState();
  }
  const nlohmann::json& Resume() const {
    for (const Fwsim::EventFacts& E : C->Facts.Events) {
      if (E.Name == "resume S3") return E.Details.at("resume");
    }
    throw std::logic_error("no resume S3 event");
  }
  std::string Json() const {
    std::ostringstream Out;
    Fwsim::WriteJson(C->Facts, Out);
    return Out.str();
  }
};

TEST(ResumeFromS3, EveryRegisterTheBootWroteHoldsItsValueAgainAfterResume) {
  OpenRun R(kBothControllersInUse);
  Sim::QuarlBoard& Board = *Fwsim::gBoard;
  const BootWrites Boot = FromBootTrace(R.Trace.str(), Board.Config.SecondaryBus(), Board.Config.BridgeAddress());
  // The hub's two port-disable registers of the default "Setup" (first group port 1, second
  // group ports 0 and 3 off), and the chipset programming of 0xB3 and 0xB4 for both
  // controllers, are in the trace.
  ASSERT_EQ(Boot.Hub.count({0x20, 0x16D8012C}), 1u);
  EXPECT_EQ(Boot.Hub.at({0x20, 0x16D8012C}), 0x00020002u);
  EXPECT_EQ(Boot.Hub.at({0x00, 0x16F8012C}), 0x00090009u);
  ASSERT_GT(Boot.Chipset.size(), 50u);

  for (const auto& [Key, Value] : Boot.Hub) {
    EXPECT_EQ(Fwsim::gParts.Hub->Register(Key.first, Key.second), Value)
        << "hub register " << std::hex << Key.second << " on bus " << unsigned{Key.first};
  }
  size_t Checked = 0;
  for (const auto& [Register, Bytes] : Boot.Chipset) {
    if (HardwareOwned(Register)) continue;
    const uint32_t Now = Board.Chipset.Peek(Register);
    for (unsigned B = 0; B < 4; ++B) {
      if (!Bytes[B]) continue;
      EXPECT_EQ((Now >> (8 * B)) & 0xFF, *Bytes[B]) << "chipset register " << std::hex << Register << " byte " << B;
      ++Checked;
    }
  }
  EXPECT_GT(Checked, 100u);
  for (const auto& [Offset, Byte] : Boot.Bridge) {
    EXPECT_EQ(Board.Bridge.Byte(Offset), Byte) << "bridge offset " << std::hex << Offset;
  }
  // And the run says so itself: nothing differs from before S3.
  EXPECT_TRUE(R.Resume().at("lost").empty()) << R.Resume().dump(1);
  EXPECT_EQ(R.Resume().at("boot_script").size(), 6u);  // three stores for each of the hub's two registers
}

// Without the boot-time S3 save-state protocol the hub's disables are not replayed: both
// registers come back 0, every port the user disabled is enabled again, and the run names them
// with who wrote them at boot, in the facts, the summary and a compare with a run that kept them.
TEST(ResumeFromS3, LostHubDisablesAreNamedWithTheirWriter) {
  std::string Kept, LostJson, Summary;
  {
    OpenRun R(kSuspendResume);
    Kept = R.Json();
  }
  {
    OpenRun R(std::string(R"({"orvelle": {"s3_save_state_protocol": false}, )") + (kSuspendResume + 1));
    EXPECT_EQ(Fwsim::gParts.Hub->Register(0x20, 0x16D8012C), 0u);
    EXPECT_EQ(Fwsim::gParts.Hub->Register(0x00, 0x16F8012C), 0u);
    const nlohmann::json& Lost = R.Resume().at("lost");
    std::map<std::string, nlohmann::json> ByName;
    for (const nlohmann::json& L : Lost) ByName[L.at("name").get<std::string>()] = L;
    ASSERT_EQ(ByName.count("hub register 0x16D8012C on bus 0x20"), 1u) << Lost.dump(1);
    const nlohmann::json& First = ByName.at("hub register 0x16D8012C on bus 0x20");
    EXPECT_EQ(First.at("before"), 0x00020002u);
    EXPECT_EQ(First.at("after"), 0u);
    EXPECT_EQ(First.at("written_by").at("event"), "#0 OrvelleDxe entry");
    EXPECT_EQ(First.at("written_by").at("routine"), "Orvelle::ApplyPortDisables");
    ASSERT_EQ(ByName.count("hub register 0x16F8012C on bus 0x00"), 1u);
    EXPECT_EQ(ByName.at("hub register 0x16F8012C on bus 0x00").at("before"), 0x00090009u);
    // The hub section says the driver's warning and that nothing was recorded.
    EXPECT_NE(R.Report.str().find("will not survive S3"), std::string::npos);
    std::ostringstream Out;
    Fwsim::PrintSummary(R.C->Facts, Out);
    Summary = Out.str();
    LostJson = R.Json();
  }
  EXPECT_NE(Summary.find("registers lost across S3 in #"), std::string::npos) << Summary;
  EXPECT_NE(Summary.find("hub register 0x16D8012C on bus 0x20 0x00020002 -> 0x00000000"), std::string::npos) << Summary;
  EXPECT_EQ(Summary.find("  nothing:"), std::string::npos);

  std::ostringstream Out, Err;
  const int Status = Fwsim::CompareRuns(nlohmann::json::parse(Kept), nlohmann::json::parse(LostJson), {}, Out, Err);
  EXPECT_EQ(Status, Fwsim::kCompareDiffer) << Out.str() << Err.str();
  EXPECT_NE(Out.str().find("lost across S3: hub register 0x16D8012C on bus 0x20: as before S3 in A, 0x00020002 -> 0x00000000 in B"),
            std::string::npos)
      << Out.str();
  EXPECT_NE(Out.str().find("resume boot_script: 6 replayed in A, 0 in B"), std::string::npos) << Out.str();
}

// The resume SMIs: without "resume_smis" those the boot raised, in its order; a list given is
// raised as given. None at all leaves the chipset at its power-on values: every register 0xB3
// and 0xB4 programmed at boot is lost, each named with the routine that wrote it, exactly,
// including one written by a routine whose last call is a tail call.
TEST(ResumeFromS3, TheResumeSmisAreTheBootsUnlessTheScenarioNamesThem) {
  {
    OpenRun R(R"({"events": ["ready-to-lock", "ready-to-boot", "smi 0xB4", "smi 0xB3", "smi 0xB4", "sleep S3", "resume S3"]})");
    EXPECT_EQ(R.Resume().at("resume_smis"), nlohmann::json({0xB4, 0xB3}));
    EXPECT_EQ(R.Resume().at("resume_smis_from"), "boot");
    EXPECT_NE(R.Report.str().find("Resume SMIs: 0xB4 0xB3 (as the boot raised them; sleep type 3 in PM1 control)\n"),
              std::string::npos);
  }
  {
    OpenRun R(R"({"chipset": {"resume_smis": ["0xB3"]}, )" + std::string(kSuspendResume + 1));
    EXPECT_EQ(R.Resume().at("resume_smis"), nlohmann::json({0xB3}));
    EXPECT_EQ(R.Resume().at("resume_smis_from"), "scenario");
    bool Ran = false;
    for (const Fwsim::EventFacts& E : R.C->Facts.Events) Ran = Ran || E.Name == "software SMI 0xB3 on resume";
    EXPECT_TRUE(Ran);
  }
  OpenRun R(R"({"chipset": {"board": {"xhci": [{"in_use": [0, 1]}, {"in_use": [2]}]}, "resume_smis": []},
                "events": ["ready-to-lock", "ready-to-boot", "smi 0xB3", "smi 0xB4", "sleep S3", "resume S3"]})");
  EXPECT_TRUE(R.Resume().at("resume_smis").empty());
  for (const Fwsim::EventFacts& E : R.C->Facts.Events) EXPECT_EQ(E.Name.find("on resume"), std::string::npos) << E.Name;
  std::map<uint32_t, nlohmann::json> Lost;
  for (const nlohmann::json& L : R.Resume().at("lost")) {
    if (L.at("unit") == "chipset") Lost[L.at("register").get<uint32_t>()] = L;
  }
  EXPECT_GT(Lost.size(), 50u);
  // ModeRegsB 1 + 0x4C and ModeRegsA 1 + 0x34: XHCI1's mode-1 program writes both, the first as
  // its last call.
  for (uint32_t Register : {0x1085004Cu, 0x10836034u}) {
    ASSERT_EQ(Lost.count(Register), 1u) << std::hex << Register;
    EXPECT_EQ(Lost.at(Register).at("written_by").at("routine"), "Quarl::ZqhQuarlXhciMode1Program") << std::hex << Register;
    EXPECT_EQ(Lost.at(Register).at("written_by").at("event"), "#6 software SMI 0xB3");
  }
  // XHCI0's port program of 0xB4 (program control) and 0xB3's controller disable of neither.
  ASSERT_EQ(Lost.count(0x03101800), 1u);
  EXPECT_TRUE(R.Resume().at("off_before_s3").empty());
  EXPECT_TRUE(R.Resume().at("programmed_at_resume").empty());
}

// The default platform suspended and resumed with the SMIs its boot raised loses nothing: XHCI1,
// off since the first 0xB3, is said once, and nothing else differs.
TEST(ResumeFromS3, TheDefaultPlatformLosesNothing) {
  OpenRun R(kSuspendResume);
  EXPECT_EQ(R.Resume().at("resume_smis"), nlohmann::json({0xB3, 0xB4}));
  EXPECT_TRUE(R.Resume().at("lost").empty()) << R.Resume().at("lost").dump(1);
  EXPECT_EQ(R.Resume().at("off_before_s3").size(), 1u);
  EXPECT_EQ(R.Resume().at("off_before_s3")[0].at("controller"), 1);
  EXPECT_NE(R.Report.str().find("none lost\nXHCI1 off before S3: its configuration is not restored\n"), std::string::npos)
      << R.Report.str();
  std::ostringstream Out;
  Fwsim::PrintSummary(R.C->Facts, Out);
  EXPECT_EQ(Out.str().find("registers lost across S3"), std::string::npos) << Out.str();
}

// A PCI-to-PCI bridge comes out of S3 with bus numbers 0. When nothing on the resume path numbers
// it, 0xB3 numbers it only for its own run and puts the 0s back, so 0xB4 finds the chipset on no
// bus and skips its port program: the ports XHCI0 shut at boot come back unshut.
TEST(ResumeFromS3, AnUnnumberedBridgeLeavesThePortsUnshut) {
  OpenRun R(R"({"chipset": {"resume_numbers_bridge": false}, )" + std::string(kSuspendResume + 1));
  Sim::QuarlBoard& Board = *Fwsim::gBoard;
  const Fwsim::EventFacts* B4 = nullptr;
  for (const Fwsim::EventFacts& E : R.C->Facts.Events) {
    if (E.Name == "software SMI 0xB4 on resume") B4 = &E;
    if (E.Name == "software SMI 0xB3 on resume") {
      EXPECT_EQ(E.Details.at("bridge").at("bus_word_before").get<uint32_t>() & 0x00FFFFFFu, 0u);
      EXPECT_GT(E.Details.at("chipset_window_accesses").get<uint64_t>(), 0u);
    }
  }
  ASSERT_NE(B4, nullptr);
  EXPECT_EQ(B4->Details.at("bridge").at("bus_word_before").get<uint32_t>() & 0x00FFFFFFu, 0u);
  EXPECT_EQ(B4->Details.at("chipset_window_accesses"), 0u);
  EXPECT_NE(B4->Details.at("chipset_program_skipped").get<std::string>().find("bridge register 0x19 holds bus 0x00"),
            std::string::npos);
  // The ports without a device that the boot shut, read from the boot's port-control stores in
  // the trace (state field 4): each is lost, and the port is powered again.
  const BootWrites Boot = FromBootTrace(R.Trace.str(), Board.Config.SecondaryBus(), Board.Config.BridgeAddress());
  std::map<std::string, nlohmann::json> Lost;
  for (const nlohmann::json& L : R.Resume().at("lost")) Lost[L.at("name").get<std::string>()] = L;
  size_t Shut = 0;
  for (unsigned P = 0; P < 8; ++P) {
    const uint32_t Control = 0x0310112C + P * 0x80;
    auto It = Boot.Chipset.find(Control);
    if (It == Boot.Chipset.end() || !It->second[0] || (*It->second[0] & 0xF) != 4) continue;
    ++Shut;
    EXPECT_EQ(Lost.count("chipset register " + Sim::Hex(Control, 8) + " (XHCI0 PortControl(" + std::to_string(P) + "))"), 1u)
        << "port " << P;
    EXPECT_NE(Board.Chipset.Peek(0x03101128 + P * 0x80) & 0xF, 4u) << "port " << P;
  }
  EXPECT_GE(Shut, 1u);
  EXPECT_EQ(Board.Bridge.SecondaryBus(), 0u);
}

// An OS that moved the configuration window, renumbered the bridge and left its own index values
// before S3 makes no register lost: power loss takes all of it, firmware's window is back for the
// resume SMIs, which program the chipset, and the OS's values are the OS's to set again.
TEST(ResumeFromS3, TheOsSettingsBeforeS3AreNotLosses) {
  OpenRun R(R"({"events": ["ready-to-lock", "ready-to-boot", "smi 0xB3", "smi 0xB4", "os window_base 0xD0000000",
                "os bridge_bus 0x20", "os window_index 0x12345678", "os host_index 0x0ABCDEF0", "os pm_index 0x10",
                "sleep S3", "resume S3"]})");
  EXPECT_TRUE(R.Resume().at("lost").empty()) << R.Resume().at("lost").dump(1);
  std::map<std::string, nlohmann::json> Os;
  for (const nlohmann::json& L : R.Resume().at("left_to_the_os")) Os[L.at("name").get<std::string>()] = L;
  ASSERT_EQ(Os.count("bridge configuration dword 0x018"), 1u) << R.Resume().dump(1);
  // As the S3 entry found it: the OS's bus 0x20 as secondary and subordinate.
  EXPECT_EQ(Os.at("bridge configuration dword 0x018").at("before").get<uint32_t>() & 0x00FFFF00u, 0x00202000u);
  ASSERT_EQ(Os.count("chipset window index register"), 1u);
  EXPECT_EQ(Os.at("chipset window index register").at("before"), 0x12345678u);
  ASSERT_EQ(Os.count("hub index register on bus 0x00"), 1u);
  // The resume SMIs ran on firmware's window and the bus 0xB3 gave the bridge.
  for (const Fwsim::EventFacts& E : R.C->Facts.Events) {
    if (E.Name.find("on resume") == std::string::npos) continue;
    EXPECT_GT(E.Details.at("chipset_window_accesses").get<uint64_t>(), 0u) << E.Name;
    EXPECT_TRUE(E.Details.at("chipset_program_skipped").is_null()) << E.Name;
  }
  EXPECT_EQ(R.P.bus.ConfigWindowBase, 0xE0000000u);
  EXPECT_NE(Fwsim::gBoard->PmIo.IndexRegister(), 0x10);
}

// Registers that only a resume SMI programs (the boot raised 0xB3 alone, the resume 0xB4 too)
// are programmed at resume, not lost: each is one of XHCI0's registers that 0xB4's port program
// writes, and none holds what S3 left.
TEST(ResumeFromS3, RegistersProgrammedAtResumeAreNotLost) {
  OpenRun R(R"({"chipset": {"resume_smis": ["0xB3", "0xB4"]},
                "events": ["ready-to-lock", "ready-to-boot", "smi 0xB3", "sleep S3", "resume S3"]})");
  EXPECT_TRUE(R.Resume().at("lost").empty()) << R.Resume().at("lost").dump(1);
  const nlohmann::json& Programmed = R.Resume().at("programmed_at_resume");
  ASSERT_FALSE(Programmed.empty());
  for (const nlohmann::json& P : Programmed) {
    EXPECT_EQ(P.at("name").get<std::string>().rfind("chipset register 0x031", 0), 0u) << P.dump();
    EXPECT_NE(P.at("after"), P.at("before")) << P.dump();
  }
}

// The ports' event-clear registers are write-to-clear: the boot writes all ones to each, and each
// reads 0 after.
TEST(ResumeFromS3, PortEventClearRegistersReadZeroAfterTheirWrite) {
  OpenRun R(R"({"events": ["ready-to-lock", "ready-to-boot", "smi 0xB3"]})");
  Sim::QuarlBoard& Board = *Fwsim::gBoard;
  const BootWrites Boot = FromBootTrace(R.Trace.str(), Board.Config.SecondaryBus(), Board.Config.BridgeAddress());
  size_t Written = 0;
  for (unsigned P = 0; P < 8; ++P) {
    const uint32_t Clear = 0x03101130 + P * 0x80;
    auto It = Boot.Chipset.find(Clear);
    if (It == Boot.Chipset.end()) continue;
    ++Written;
    EXPECT_EQ(It->second[0], std::optional<uint8_t>(0xFF));
    EXPECT_EQ(Board.Chipset.Peek(Clear), 0u) << "port " << P;
  }
  EXPECT_EQ(Written, 8u);
}

// S4 and S5 turn the machine off: of the events after the entry only further sleep entries reach
// it; the run ends with a line naming how many were not delivered.
TEST(ResumeFromS3, NothingRunsAfterS4OrS5) {
  for (const char* Events : {R"(["sleep S5", "smi 0xB3", "ready-to-boot"])", R"(["sleep S4", "sleep S5", "smi 0xB3", "ready-to-boot"])"}) {
    SCOPED_TRACE(Events);
    Orvelle::ResetModuleState();
    Quarl::ResetModuleState();
    const Fwsim::Scenario S = Fwsim::Scenario::FromJson(std::string(R"({"events": )") + Events + "}");
    Sim::Platform P;
    P.bus.TraceEnabled = false;
    std::ostringstream Out;
    const Fwsim::RunFacts F = Fwsim::RunScenario(P, S, Out);
    const std::string Report = Out.str();
    const std::string Off = std::string(Events).find("S4") != std::string::npos ? "S4" : "S5";
    EXPECT_NE(Report.find("\nThe machine is off after entry to " + Off + ": 2 further event(s) of the scenario not delivered\n"),
              std::string::npos)
        << Report;
    EXPECT_EQ(Report.find("-- software SMI 0xB3 --"), std::string::npos);
    EXPECT_EQ(Report.find("-- ready-to-boot --"), std::string::npos);
    EXPECT_NE(Report.find("-- entry to S5 --"), std::string::npos);
    for (const Fwsim::EventFacts& E : F.Events) EXPECT_NE(E.Name, "ready-to-boot");
  }
}

TEST(ResumeFromS3, ResumeComesOnlyRightAfterTheS3Entry) {
  for (const char* Events : {R"(["resume S3"])", R"(["sleep S3", "smi 0xB3", "resume S3"])", R"(["sleep S4", "resume S3"])"}) {
    try {
      Fwsim::Scenario::FromJson(std::string(R"({"events": )") + Events + "}");
      ADD_FAILURE() << Events << " was taken";
    } catch (const Fwsim::ScenarioError& E) {
      EXPECT_NE(std::string(E.what()).find("\"resume S3\" must come right after \"sleep S3\""), std::string::npos) << E.what();
    }
  }
  const Fwsim::Scenario S = Fwsim::Scenario::FromJson(
      R"({"events": ["sleep S3", "resume S3"], "chipset": {"resume_smis": ["0xB3", 180]}, "orvelle": {"s3_save_state_protocol": false}})");
  EXPECT_EQ(S.ResumeSmis, (std::vector<uint8_t>{0xB3, 0xB4}));
  EXPECT_FALSE(Fwsim::Scenario::FromJson("{}").ResumeSmis.has_value());
  EXPECT_FALSE(Fwsim::Scenario::FromJson(Fwsim::Scenario::FromJson("{}").ToJson()).ResumeSmis.has_value());
  EXPECT_FALSE(S.BootS3SaveStateProtocol);
  const Fwsim::Scenario Back = Fwsim::Scenario::FromJson(S.ToJson());
  EXPECT_EQ(Back.ResumeSmis, S.ResumeSmis);
  EXPECT_FALSE(Back.BootS3SaveStateProtocol);
  ASSERT_EQ(Back.Events.size(), 2u);
  EXPECT_EQ(Back.Events[1].Text(), "resume S3");
}

// The handed-off table's records are replayed in order: a kind-3 record as a memory write of its
// width, any other kind listed as not replayable. The chipset programming records nothing, so
// the table the receiver kept is given two records here: a 32-bit write and a kind-9 record.
TEST(ResumeFromS3, TableRecordsOfKindThreeAreReplayedOthersListed) {
  constexpr uint64_t kAddress = 0x00100000;  // plain memory
  OpenRun R(kSuspendResume, [] {
    ASSERT_NE(Fwsim::gReceiver, nullptr);
    ASSERT_FALSE(Fwsim::gReceiver->Messages.empty());
    std::vector<uint8_t>& T = Fwsim::gReceiver->Messages.back().Table;
    ASSERT_GE(T.size(), 48u + 48u + 2u);
    uint8_t* Record = T.data() + 48;
    std::fill(Record, Record + 48, 0);
    WriteLe16(Record, 3);            // kind 3, a memory write
    WriteLe32(Record + 4, 2);        // width code 2: 32 bits
    WriteLe64(Record + 8, kAddress);
    WriteLe64(Record + 16, 0xCAFEF00D);
    WriteLe16(Record + 24, 9);       // kind 9: zero, then two operands
    WriteLe64(Record + 32, 0x1234);
    WriteLe64(T.data() + 40, 96);    // NextOffset past both
    WriteLe16(T.data() + 96, 0xFFFF);
  });
  EXPECT_EQ(R.P.bus.PeekByte(kAddress) | R.P.bus.PeekByte(kAddress + 1) << 8 | R.P.bus.PeekByte(kAddress + 2) << 16 |
                static_cast<uint32_t>(R.P.bus.PeekByte(kAddress + 3)) << 24,
            0xCAFEF00Du);
  const nlohmann::json& Records = R.Resume().at("table_records");
  ASSERT_EQ(Records.size(), 2u) << R.Resume().dump(1);
  EXPECT_EQ(Records[0].at("kind"), 3);
  EXPECT_EQ(Records[0].at("replayed"), true);
  EXPECT_EQ(Records[0].at("address"), kAddress);
  EXPECT_EQ(Records[0].at("value"), 0xCAFEF00Du);
  EXPECT_EQ(Records[1].at("kind"), 9);
  EXPECT_EQ(Records[1].at("replayed"), false);
  EXPECT_EQ(R.Resume().at("not_replayable"), 1u);
  EXPECT_NE(R.Report.str().find("  0x0048 kind 9: not replayable"), std::string::npos) << R.Report.str();
}

}  // namespace
