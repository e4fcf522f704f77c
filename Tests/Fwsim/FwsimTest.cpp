// SPDX-License-Identifier: BSD-2-Clause-Patent
// fwsim's command line run in-process: the default run's report and trace, scenarios that
// change the platform and the events, refused scenarios, and the default scenario's JSON.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "OrvelleDxe/OrvelleDxe.h"
#include "QuarlSmm/QuarlSmm.h"
#include "Tests/Fwsim/FwsimFixture.h"
#include "Tools/fwsim/Fwsim.h"

namespace {

class FwsimTest : public FwsimFixture {
 protected:
  static std::vector<std::string> Lines(const std::string& Path) {
    std::ifstream In(Path);
    std::vector<std::string> Out;
    for (std::string L; std::getline(In, L);) Out.push_back(L);
    return Out;
  }

  // Trace lines from the marker Begin to the marker End, without their time field.
  static std::vector<std::string> Between(const std::vector<std::string>& Trace, const std::string& Begin,
                                          const std::string& End) {
    std::vector<std::string> Out;
    bool In = false;
    for (const std::string& L : Trace) {
      if (L == "# " + End) break;
      if (In) Out.push_back(L[0] == '#' ? L : L.substr(L.find(' ') + 1));
      if (L == "# " + Begin) In = true;
    }
    return Out;
  }

  static bool IsHubPairAccess(const std::string& Line) {
    for (const char* A : {"0xE20000B8", "0xE20000BC", "0xE00000B8", "0xE00000BC"}) {
      if (Line.find(A) != std::string::npos) return true;
    }
    return false;
  }

  // Offsets of the texts in the report, in the order given (npos for a text not found).
  static std::vector<size_t> Positions(const std::string& Report, const std::vector<std::string>& Texts) {
    std::vector<size_t> Out;
    for (const std::string& T : Texts) Out.push_back(Report.find(T));
    return Out;
  }
};

// Default Setup bytes 71-78 are 1 0 1 1 / 0 1 1 0: port 1 of the first group is off (mask
// 0x2, value 0x00020002), ports 0 and 3 of the second (mask 0x9, value 0x00090009).
TEST_F(FwsimTest, DefaultRunReportsGateProgressPortDisablesAndHubControllers) {
  const FwsimRun R = Run({});
  ASSERT_EQ(R.Status, 0) << R.Err;
  EXPECT_EQ(R.Err, "");
  const std::string& Out = R.Out;
  // The gate as the calls show it: the name read, then the start-up's calls and its eight hub
  // pair accesses (index, data read, index, data write for each of the two hub functions).
  const size_t Gate = Out.find("Gate: hub name (PCD token 30) \"Orvelle\" read; then ");
  ASSERT_NE(Gate, std::string::npos);
  EXPECT_EQ(Out.substr(Out.find(" service calls and ", Gate), 53), " service calls and 8 hardware accesses: start-up ran\n");
  EXPECT_NE(Out.find("Progress code: type 1 (EFI_PROGRESS_CODE), value 0x00061008, instance 0\n"), std::string::npos);
  EXPECT_NE(Out.find("  bus 0x20 write data  0xE20000BC <- 0x00020002 (hub register 0x16D8012C)\n"), std::string::npos);
  EXPECT_NE(Out.find("  bus 0x00 write data  0xE00000BC <- 0x00090009 (hub register 0x16F8012C)\n"), std::string::npos);
  // The two existing entries, then PciRoot(0x0)/Pci(0x8,0x1)/Pci(0x0,0x3) and the same below
  // PciRoot(0x1): ACPI node with HID PNP0A03 (0x0A0341D0) and the UID, PCI nodes function first.
  const std::string After = Out.substr(Out.find("Device list after: "));
  EXPECT_EQ(After.rfind("Device list after: 4 entries\n", 0), 0u);
  EXPECT_NE(After.find("  [2] kind 0x40, path 02 01 0C 00 D0 41 03 0A 00 00 00 00 | 01 01 06 00 01 08 | "
                       "01 01 06 00 03 00 | 7F FF 04 00\n"),
            std::string::npos);
  EXPECT_NE(After.find("  [3] kind 0x40, path 02 01 0C 00 D0 41 03 0A 01 00 00 00 | 01 01 06 00 01 08 | "
                       "01 01 06 00 03 00 | 7F FF 04 00\n"),
            std::string::npos);
}

TEST_F(FwsimTest, TraceHoldsThePortDisableAccessesInOrder) {
  const std::string TracePath = TempPath("trace.txt");
  const FwsimRun R = Run({"--trace", TracePath});
  ASSERT_EQ(R.Status, 0) << R.Err;
  const std::vector<std::string> Trace = Lines(TracePath);
  EXPECT_NE(R.Out.find("\nTrace: " + std::to_string(Trace.size()) + " lines written to " + TracePath + "\n"),
            std::string::npos);

  std::vector<std::string> Hub;
  for (const std::string& L : Between(Trace, "OrvelleDxe entry begin", "OrvelleDxe entry end")) {
    if (IsHubPairAccess(L)) Hub.push_back(L);
  }
  // Index write, data read (hub registers read 0 until written), index write, data write;
  // group one on bus 0x20, then group two on bus 0.
  const std::vector<std::string> Expected = {
      "W 32 0xE20000B8 0x16D8012C", "R 32 0xE20000BC 0x00000000", "W 32 0xE20000B8 0x16D8012C",
      "W 32 0xE20000BC 0x00020002", "W 32 0xE00000B8 0x16F8012C", "R 32 0xE00000BC 0x00000000",
      "W 32 0xE00000B8 0x16F8012C", "W 32 0xE00000BC 0x00090009"};
  EXPECT_EQ(Hub, Expected);
}

TEST_F(FwsimTest, EventsRunInTheScenarioOrderWithTheirMarkers) {
  struct Case {
    const char* Scenario;
    std::vector<std::string> Sections;  // report subsections, in order
    std::vector<std::string> Absent;    // subsections that must not appear
    std::vector<std::string> Markers;   // trace markers of the SMIs, in order
  };
  const std::vector<Case> Cases = {
      {"{}",
       {"\n-- ready-to-lock --\n", "\n-- ready-to-boot --\n", "\n-- software SMI 0xB3 --\n",
        "\n-- software SMI 0xB4 --\n", "\n-- entry to S3 --\n", "\n-- entry to S4 --\n", "\n-- entry to S5 --\n"},
       {},
       {"# smi 0xB3 begin", "# smi 0xB3 end", "# smi 0xB4 begin", "# smi 0xB4 end", "# sleep S3 begin",
        "# sleep S3 end", "# sleep S4 begin", "# sleep S4 end", "# sleep S5 begin", "# sleep S5 end"}},
      {R"({"events": ["sleep S3", "smi 0xB4"]})",
       {"\n-- entry to S3 --\n", "\n-- software SMI 0xB4 --\n"},
       {"-- ready-to-lock --", "-- ready-to-boot --", "-- software SMI 0xB3 --", "-- entry to S5 --"},
       {"# sleep S3 begin", "# sleep S3 end", "# smi 0xB4 begin", "# smi 0xB4 end"}},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Scenario);
    const std::string TracePath = TempPath("trace.txt");
    const FwsimRun R = Run({"--scenario", WriteScenario(C.Scenario), "--trace", TracePath});
    ASSERT_EQ(R.Status, 0) << R.Err;
    const std::vector<size_t> At = Positions(R.Out, C.Sections);
    for (size_t I = 0; I < At.size(); ++I) {
      ASSERT_NE(At[I], std::string::npos) << C.Sections[I];
      if (I > 0) EXPECT_LT(At[I - 1], At[I]) << C.Sections[I];
      // Each SMI has one handler registered for it, which succeeds.
      if (C.Sections[I].find("ready") == std::string::npos) {
        EXPECT_EQ(R.Out.compare(At[I] + C.Sections[I].size(), 38, "Handlers: 1, statuses EFI_SUCCESS\nTime"), 0);
      }
    }
    for (const std::string& A : C.Absent) EXPECT_EQ(R.Out.find(A), std::string::npos) << A;
    std::vector<std::string> Markers;
    for (const std::string& L : Lines(TracePath)) {
      if (L.rfind("# smi ", 0) == 0 || L.rfind("# sleep ", 0) == 0) Markers.push_back(L);
    }
    EXPECT_EQ(Markers, C.Markers);
  }
}

// In the default run's trace every SMI and sleep entry, for each index register it stores to
// (port 0xCD6, the chipset window's index on bus 4, the host pair's index on bus 0), first reads
// it and last writes back what it read. 0xB3 stores to all three.
TEST_F(FwsimTest, DefaultTraceEverySmiReadsEachIndexRegisterFirstAndLeavesItsValue) {
  const std::string TracePath = TempPath("trace.txt");
  const FwsimRun R = Run({"--trace", TracePath});
  ASSERT_EQ(R.Status, 0) << R.Err;
  const std::vector<std::string> Trace = Lines(TracePath);
  struct Register {
    const char* Read;   // op, width and address of a read, as the trace writes them
    const char* Write;  // the same of a write
  } const Registers[] = {{"IN 8 0x0CD6 ", "OUT 8 0x0CD6 "},
                         {"R 32 0xE04000E0 ", "W 32 0xE04000E0 "},
                         {"R 32 0xE00000B8 ", "W 32 0xE00000B8 "}};
  size_t B3Written = 0;
  for (const char* Event : {"smi 0xB3", "smi 0xB4", "sleep S3", "sleep S4", "sleep S5"}) {
    SCOPED_TRACE(Event);
    const std::vector<std::string> Lines = Between(Trace, std::string(Event) + " begin", std::string(Event) + " end");
    ASSERT_FALSE(Lines.empty());
    for (const Register& Reg : Registers) {
      SCOPED_TRACE(Reg.Read);
      std::vector<std::string> Seen;
      bool Written = false;
      for (const std::string& L : Lines) {
        const bool IsRead = L.rfind(Reg.Read, 0) == 0, IsWrite = L.rfind(Reg.Write, 0) == 0;
        if (IsRead || IsWrite) Seen.push_back(L);
        Written |= IsWrite;
      }
      if (!Written) continue;
      if (std::string(Event) == "smi 0xB3") ++B3Written;
      ASSERT_EQ(Seen.front().rfind(Reg.Read, 0), 0u) << Seen.front();
      ASSERT_EQ(Seen.back().rfind(Reg.Write, 0), 0u) << Seen.back();
      EXPECT_EQ(Seen.front().substr(std::string(Reg.Read).size()), Seen.back().substr(std::string(Reg.Write).size()));
    }
  }
  EXPECT_EQ(B3Written, 3u);
}

TEST_F(FwsimTest, HubNameOtherThanOrvelleKeepsTheDriverIdle) {
  const std::string TracePath = TempPath("trace.txt");
  const FwsimRun R =
      Run({"--scenario", WriteScenario(R"({"orvelle": {"hub_name": "orvelle"}})"), "--trace", TracePath});
  ASSERT_EQ(R.Status, 0) << R.Err;
  EXPECT_NE(R.Out.find("Gate: hub name (PCD token 30) \"orvelle\" read; then 0 service calls and 0 hardware "
                       "accesses: driver stayed idle\n"),
            std::string::npos);
  EXPECT_NE(R.Out.find("Events created by the entry: none\n"), std::string::npos);
  EXPECT_NE(R.Out.find("Progress code: none reported\n"), std::string::npos);
  EXPECT_NE(R.Out.find("Hub register accesses (index/data pairs):\n  none\n"), std::string::npos);
  EXPECT_NE(R.Out.find("Device list after: 2 entries\n"), std::string::npos);
  for (const std::string& L : Between(Lines(TracePath), "OrvelleDxe entry begin", "OrvelleDxe entry end")) {
    EXPECT_FALSE(IsHubPairAccess(L)) << L;
  }
}

// Setup bytes 71-74 all 0 and 75-78 all 1: first mask 0xF, value 0x000F000F; the second
// group sees no access. The list, installed before the entry with one entry, gets the two.
TEST_F(FwsimTest, ScenarioSetsSetupAndDeviceList) {
  std::string Setup;
  for (int I = 0; I < 177; ++I) Setup += (I >= 75 && I <= 78) ? "01 " : "00 ";
  Setup.pop_back();
  const FwsimRun R = Run({"--scenario", WriteScenario(R"({"orvelle": {"setup": ")" + Setup + R"(",
      "device_list": {"installed": "before-entry",
                      "entries": [{"kind": 7, "path": "01 01 06 00 00 05 7F FF 04 00"}]}}})")});
  ASSERT_EQ(R.Status, 0) << R.Err;
  EXPECT_NE(R.Out.find("  bus 0x20 write data  0xE20000BC <- 0x000F000F (hub register 0x16D8012C)\n"), std::string::npos);
  EXPECT_EQ(R.Out.find("  bus 0x00 write"), std::string::npos);
  EXPECT_NE(R.Out.find("Device list before: 1 entry\n  [0] kind 0x07, path 01 01 06 00 00 05 | 7F FF 04 00\n"),
            std::string::npos);
  EXPECT_EQ(R.Out.find("notification registered"), std::string::npos);
  EXPECT_NE(R.Out.find("Device list after: 3 entries\n"), std::string::npos);
}

// Controller 1 disabled in the record (byte 0x7C + 67 = 0xBF): software SMI 0xB3's fixed delays
// are controller 0's alone, 2 ms for each of the 6 ports outside PortDisableMask 0xC0, 1 ms
// and 6 x 5 ms of commands: 43 ms; controller 1 only gets its disable (bits 0 and 11 of its
// ControllerBase) and unit 7's control; the record keeps every byte. The SMU's delay of
// 50 us is what each sleep-entry request waits.
TEST_F(FwsimTest, ScenarioSetsChipsetRecordAndBoard) {
  const FwsimRun R = Run({"--scenario", WriteScenario(R"({"chipset": {
      "record": {"patches": [{"offset": "0xBF", "bytes": "00"}]},
      "board": {"smu": {"delay_ns": 50000}}}})")});
  ASSERT_EQ(R.Status, 0) << R.Err;
  const size_t B3 = R.Out.find("-- software SMI 0xB3 --");
  const size_t B4 = R.Out.find("-- software SMI 0xB4 --");
  ASSERT_NE(B3, std::string::npos);
  const std::string Smi = R.Out.substr(B3, B4 - B3);
  EXPECT_NE(Smi.find("Delays the programmed sequence requires: 43.000 ms\n"), std::string::npos);
  EXPECT_NE(Smi.find(", asked 43.000 ms, measured "), std::string::npos);
  EXPECT_NE(Smi.find("mChipsetConfig changes: none\n"), std::string::npos);
  const size_t Xhci1 = Smi.find("  0x03200000  0x00000000 -> 0x00000801  XHCI1 ControllerBase\n");
  EXPECT_NE(Xhci1, std::string::npos);
  EXPECT_EQ(Smi.find("XHCI1"), Xhci1 + 40);  // the only register of controller 1 that changed
  EXPECT_EQ(Smi.find("XHCI1", Xhci1 + 41), std::string::npos);
  EXPECT_NE(Smi.find("  unit 7 control\n"), std::string::npos);
  const size_t S3 = R.Out.find("-- entry to S3 --");
  const std::string Sleep = R.Out.substr(S3, R.Out.find("-- entry to S4 --") - S3);
  EXPECT_NE(Sleep.find("request 0x14 args 0x00000000 0x00000000 0x00000000 0x00000000 0x00000000 0x00000000 "
                       "-> response 0x00000001 after 50 us\n"),
            std::string::npos);
  EXPECT_NE(R.Out.find("SMU answers after 50 us"), std::string::npos);
}

// An SMU that answers 0xFC is an assertion: ErrorHalt 0xA13A0297 stops the machine (no debug
// environment), and the scenario's later events are not delivered.
TEST_F(FwsimTest, MachineStoppedBySmuAssertionTakesNoFurtherEvent) {
  const FwsimRun R = Run({"--scenario", WriteScenario(R"({"chipset": {"board": {"smu": {"answer": "assert"}}},
      "events": ["sleep S3", "sleep S4", "smi 0xB3"]})")});
  ASSERT_EQ(R.Status, 0) << R.Err;
  const size_t S3 = R.Out.find("\n-- entry to S3 --\nThe machine stopped: halt code 0xA13A0297\n");
  EXPECT_NE(S3, std::string::npos);
  EXPECT_EQ(R.Out.find("-- entry to S4 --"), std::string::npos);
  EXPECT_EQ(R.Out.find("-- software SMI 0xB3 --"), std::string::npos);
  EXPECT_NE(R.Out.find("\nThe machine has stopped: 2 further event(s) of the scenario not delivered\n"), std::string::npos);
}

TEST_F(FwsimTest, BadScenariosAreRefusedNamingTheField) {
  struct Case {
    const char* Json;
    const char* Message;
  };
  const Case Cases[] = {
      {R"({"event": []})", "scenario field \"event\": unknown key"},
      {R"({"orvelle": {"hub_nam": "Orvelle"}})", "scenario field \"orvelle.hub_nam\": unknown key"},
      {R"({"chipset": {"board": {"xhci": [{"in_use": [1], "never_shut": []}, {}]}}})",
       "scenario field \"chipset.board.xhci[0].never_shut\": unknown key"},
      {R"({"quarl": {"smram_size": true}})", "scenario field \"quarl.smram_size\": expected an unsigned number"},
      {R"({"orvelle": {"setup": 5}})", "scenario field \"orvelle.setup\": expected bytes"},
      {R"({"orvelle": {"status_code_protocol": "yes"}})", "scenario field \"orvelle.status_code_protocol\": expected true or false"},
      {R"({"quarl": {"smram_size": "0x10G"}})", "scenario field \"quarl.smram_size\": expected an unsigned number"},
      {R"({"quarl": {"pcd": {"542": 4096}}})", "scenario field \"quarl.pcd.542\": expected 0 or \"buffer\""},
      {R"({"events": ["smi 0xB3", "sleep S6"]})", "scenario field \"events[1]\": unknown event \"sleep S6\""},
      {R"({"chipset": {"record": {"patches": [{"offset": 880, "bytes": "00 00 00 00"}]}}})",
       "scenario field \"chipset.record.patches[0].bytes\": the patch passes the record's end"},
      {R"({"chipset": {"board": {"xhci": [{"in_use": [8]}, {}]}}})", "scenario field \"chipset.board.xhci[0].in_use[0]\""},
      {R"({"orvelle": {"device_list": {"entries": [{"path": "01 01 06 00 00 05"}]}}})",
       "scenario field \"orvelle.device_list.entries[0].path\": expected whole device path nodes"},
      {R"(["events"])", "scenario field \"(top level)\": expected an object"},
      {R"({"events": [)", "not valid JSON"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Json);
    const std::string Path = WriteScenario(C.Json);
    const FwsimRun R = Run({"--scenario", Path});
    EXPECT_EQ(R.Status, 2);
    EXPECT_EQ(R.Out, "");  // nothing runs
    EXPECT_EQ(R.Err.rfind("fwsim: " + Path + ": ", 0), 0u) << R.Err;
    EXPECT_NE(R.Err.find(C.Message), std::string::npos) << R.Err;
  }
  const FwsimRun Missing = Run({"--scenario", TempPath("absent.json")});
  EXPECT_EQ(Missing.Status, 2);
  EXPECT_NE(Missing.Err.find("cannot read the scenario"), std::string::npos);
}

TEST_F(FwsimTest, PrintedDefaultScenarioGivesTheDefaultReport) {
  const FwsimRun Printed = Run({"--print-default-scenario"});
  ASSERT_EQ(Printed.Status, 0);
  const FwsimRun Default = Run({});
  const FwsimRun FromFile = Run({"--scenario", WriteScenario(Printed.Out)});
  ASSERT_EQ(FromFile.Status, 0) << FromFile.Err;
  // The same report but for the header's scenario line.
  auto WithoutScenario = [](std::string R) {
    const size_t At = R.find("\nScenario: ");
    if (At != std::string::npos) R.erase(At, R.find('\n', At + 1) - At);
    return R;
  };
  EXPECT_NE(Default.Out.find("\nScenario: built-in default\n"), std::string::npos);
  EXPECT_EQ(WithoutScenario(FromFile.Out), WithoutScenario(Default.Out));
}

// A scenario far from the default written and read back is the same scenario.
TEST_F(FwsimTest, ScenarioJsonReadsBackToTheSameScenario) {
  const Fwsim::Scenario S = Fwsim::Scenario::FromJson(R"({
      "orvelle": {"hub_name": null, "setup": null, "gcd_memory": [], "status_code_protocol": false,
                  "device_list": {"installed": "before-entry", "entries": []}},
      "quarl": {"debug_environment": true, "p_states": [{"index": 3, "fid": 10, "did": 9, "enabled": false}],
                "smram_size": 8192, "hobs": [{"heap_buffer": 7, "payload": [1, 2], "kind": 2, "collect": 0},
                                             {"guid": "01234567-89AB-CDEF-0123-456789ABCDEF"}],
                "pcd": {"539": "block", "540": 16, "541": 0, "542": 0}, "s3_save_state_protocol": false},
      "chipset": {"record": {"patches": [{"offset": 1, "bytes": "AB CD"}]},
                  "board": {"xhci": [{"in_use": [], "never_shuts": [7]}, {"in_use": [3]}],
                            "smu": {"answer": "never", "delay_ns": 1, "value": 2},
                            "command_delay_ns": 4, "command_never_completes": true,
                            "port_shut_delay_ns": 5, "pm_timer": false}},
      "events": ["smi 0xA0", "sleep S1"]})");
  EXPECT_FALSE(S.HubName.has_value());
  EXPECT_FALSE(S.Setup.has_value());
  ASSERT_EQ(S.Hobs.size(), 2u);
  EXPECT_EQ(S.Hobs[1].Guid.Data1, 0x01234567u);
  EXPECT_EQ(S.Hobs[1].Guid.Data4[7], 0xEF);
  EXPECT_EQ(S.ChipsetRecord()[1], 0xAB);
  EXPECT_EQ(S.ChipsetRecord()[2], 0xCD);
  const std::string Json = S.ToJson();
  EXPECT_EQ(Fwsim::Scenario::FromJson(Json).ToJson(), Json);
  EXPECT_NE(Json, Fwsim::Scenario::Default().ToJson());
}

}  // namespace
