// SPDX-License-Identifier: BSD-2-Clause-Patent
// Every scenario key reaches the drivers: each case sets keys and checks the drivers' reaction
// in the report, worked out from what the drivers are specified to do on such a platform. Then
// the keys' bad values, refused with the field named, and inputs built to hurt the reader.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Pi/PiHob.h"
#include "Simulator/Firmware/Platform.h"
#include "Tools/fwsim/Fwsim.h"

namespace {

// The report of a scenario run in-process on the given platform.
std::string Report(Sim::Platform& P, const std::string& Json) {
  std::ostringstream Out;
  Fwsim::RunScenario(P, Fwsim::Scenario::FromJson(Json), Out);
  return Out.str();
}

std::string Report(const std::string& Json) {
  Sim::Platform P;
  return Report(P, Json);
}

// The part of a report from the line Heading to the next heading ("== " or "-- ").
std::string Section(const std::string& Text, const std::string& Heading) {
  const size_t Start = Text.find(Heading + "\n");
  if (Start == std::string::npos) return "";
  size_t End = Text.size();
  for (const char* Next : {"\n== ", "\n-- "}) {
    const size_t At = Text.find(Next, Start + Heading.size());
    if (At != std::string::npos && At < End) End = At;
  }
  return Text.substr(Start, End - Start);
}

std::string Repeat(const std::string& Item, size_t Times, const std::string& Between = " ") {
  std::string Out;
  for (size_t I = 0; I < Times; ++I) Out += (I == 0 ? "" : Between) + Item;
  return Out;
}

struct KeyCase {
  const char* What;
  std::string Json;
  std::string Heading;  // the report section the facts are in; empty: the whole report
  std::vector<std::string> Shown;
  std::vector<std::string> NotShown;
};

void Check(const KeyCase& C) {
  SCOPED_TRACE(C.What);
  const std::string Whole = Report(C.Json);
  const std::string Text = C.Heading.empty() ? Whole : Section(Whole, C.Heading);
  ASSERT_FALSE(Text.empty()) << "no section " << C.Heading << " in\n" << Whole;
  for (const std::string& S : C.Shown) EXPECT_NE(Text.find(S), std::string::npos) << "missing: " << S << "\n" << Text;
  for (const std::string& S : C.NotShown) EXPECT_EQ(Text.find(S), std::string::npos) << "unexpected: " << S << "\n" << Text;
}

const std::string kHub = "== OrvelleDxe ==";
const std::string kSmm = "== QuarlSmm ==";
const std::string kB3 = "-- software SMI 0xB3 --";
const std::string kS3 = "-- entry to S3 --";

// The hub platform: pool fill, GCD map types, failed allocations and services.
TEST(ScenarioKeys, HubPlatformKeysReachOrvelleDxe) {
  const std::string NoAccess = "Hub register accesses (index/data pairs):\n  none\n";
  const std::string FirstGroupWrite = "bus 0x20 write data  0xE20000BC <- 0x00020002";
  const KeyCase Cases[] = {
      // Without "Setup" the port bytes start enabled whatever the pool held: no port is disabled,
      // and the hub option bytes nobody fills show the pool's own bytes.
      {"pool fill 0x00, no Setup", R"({"platform": {"pool_fill": 0}, "orvelle": {"setup": null}})", kHub,
       {"NoSetupData (byte 69): 1", "hub options, bytes 31-50: " + Repeat("00", 20) + "\n", NoAccess},
       {"port options, bytes 23-26: 0x00", " 0x00   bytes 27-30", "bytes 27-30: 0x00"}},
      {"pool fill 0x5A, no Setup", R"({"platform": {"pool_fill": "0x5A"}, "orvelle": {"setup": null}})", kHub,
       {"hub options, bytes 31-50: " + Repeat("5A", 20) + "\n", NoAccess},
       {}},
      // A window the map already holds as reserved memory is allocated under that type.
      {"GCD range of another type",
       R"({"orvelle": {"gcd_memory": [{"base": "0xFEDCA000", "length": "0x1000", "type": "reserved"}]}})", kHub,
       {"   5  0xFEDCA000-0xFEDCAFFF  Reserved       owner OrvelleDxe "},
       {"MemoryMappedIo owner other image"}},
      // The first allocation refused ends the registration: range 1 added but not owned, the
      // later ones never added; the port disables still follow.
      {"first GCD allocation fails", R"({"faults": {"gcd_allocation": 1}})", kHub,
       {"   1  0xFEDC2000-0xFEDC6FFF  MemoryMappedIo owner none ", "   2  0xFEDC7000-0xFEDC7FFF  NonExistent    owner none ",
        FirstGroupWrite},
       {"owner OrvelleDxe"}},
      {"second GCD allocation fails", R"({"faults": {"gcd_allocation": 2}})", kHub,
       {"   1  0xFEDC2000-0xFEDC6FFF  MemoryMappedIo owner OrvelleDxe ",
        "   2  0xFEDC7000-0xFEDC7FFF  MemoryMappedIo owner none ", "   3  0xFEDC8000-0xFEDC8FFF  NonExistent    owner none "},
       {}},
      // The hub configuration block is the first pool allocation of the run.
      {"first pool allocation fails", R"({"faults": {"pool_allocation": 1}})", kHub, {"HubConfig: not allocated"}, {}},
      // A failed notification event ends the entry with its status; no publication follows.
      {"CreateEvent fails", R"({"faults": {"services": [{"service": "CreateEvent", "status": "EFI_OUT_OF_RESOURCES"}]}})",
       kHub, {"Entry returned EFI_OUT_OF_RESOURCES after", "notification ran 0 time(s)"},
       {"notification registered at TPL_CALLBACK"}},
      // The second boot-time lookup is the status code protocol's: no progress code, start-up goes on.
      {"second LocateProtocol fails", R"({"faults": {"services": [{"service": "LocateProtocol", "call": 2, "status": "EFI_NOT_FOUND"}]}})",
       kHub, {"Progress code: none reported", FirstGroupWrite, "Entry returned EFI_SUCCESS"}, {}},
      {"status code protocol absent", R"({"orvelle": {"status_code_protocol": false}})", kHub,
       {"Progress code: none reported", FirstGroupWrite}, {}},
  };
  for (const KeyCase& C : Cases) Check(C);
}

// The SMM platform: protocols, dispatchers, registrations, allocations and the heap buffers.
TEST(ScenarioKeys, SmmPlatformKeysReachQuarlSmm) {
  const std::string AllSx = "Sleep-state registrations: S3/entry/order 1 S4/entry/order 1 S5/entry/order 1\n";
  const std::string AllSw = "Software SMI registrations: 0xB3/order 128 0xB4/order 128 0xA0/order 128 0xA1/order 128\n";
  // The debug channel's buffer: signature 0xDB1099CC first, 32 bytes.
  const std::string Channel = "CC 99 10 DB " + Repeat("00", 28);
  const KeyCase Cases[] = {
      {"no chipset configuration protocol", R"({"chipset": {"record": {"installed": false}}})", kSmm,
       {"Entry status: EFI_ABORTED", "Test points: 0xB000AFB4\n"}, {"0xB000AFB5"}},
      {"no software-SMI dispatcher", R"({"quarl": {"dispatchers": {"sw_smi": false}}})", kSmm,
       {"Entry status: EFI_SUCCESS", "Software SMI registrations: none\n", AllSx}, {}},
      // The driver's choice: a missing sleep-state dispatcher fails the registration with the lookup's status.
      {"no sleep-state dispatcher", R"({"quarl": {"dispatchers": {"sx": false}}})", kSmm,
       {"Entry status: EFI_NOT_FOUND", "Sleep-state registrations: none\n"}, {}},
      // 0xB3 refused: no later software SMI is registered, the sleep states all are.
      {"first software-SMI registration fails", R"({"faults": {"sw_smi_register": 1}})", kSmm,
       {"Entry status: EFI_SUCCESS", "Software SMI registrations: none\n", AllSx}, {}},
      {"second software-SMI registration fails", R"({"faults": {"sw_smi_register": 2}})", kSmm,
       {"Software SMI registrations: 0xB3/order 128\n", AllSx}, {}},
      // S3 refused: S4 and S5 still registered, and S5's status is the entry's.
      {"S3 registration fails", R"({"faults": {"sx_register": 1}})", kSmm,
       {"Entry status: EFI_SUCCESS", "Sleep-state registrations: S4/entry/order 1 S5/entry/order 1\n", AllSw}, {}},
      {"S5 registration fails", R"({"faults": {"sx_register": 3}})", kSmm, {"Entry status: EFI_OUT_OF_RESOURCES"}, {}},
      // SMRAM allocations: descriptors, the S3 library's private data and table, then heap block
      // 0xA014 of kind 8, whose failure halts with 0x80211.
      {"fourth SMRAM allocation fails, no debug environment", R"({"faults": {"smram_allocation": 4}})", kSmm,
       {"The machine stopped: halt code 0x80211"}, {"Entry status"}},
      {"fourth SMRAM allocation fails, debug environment",
       R"({"quarl": {"debug_environment": true}, "faults": {"smram_allocation": 4}})", kSmm,
       {"Halts: 0x80211\n", "buffer 0xA031, 3 bytes, kind 3", "Debug-register channel buffer: not found"}, {"buffer 0xA014"}},
      // The heap list protocol's installation is the drivers' first InstallProtocolInterface.
      {"heap list installation fails", R"({"faults": {"services": [{"service": "InstallProtocolInterface"}]}})", kSmm,
       {"The machine stopped: halt code 0x80302"}, {}},
      // Another driver's list is joined as it is: no HOB is read for heap buffers.
      {"heap list published before",
       R"({"quarl": {"heap_list": [{"handle": "0xA014", "payload": ")" + Channel + R"("}, {"handle": 7, "payload": "01 02"}]}})",
       kSmm,
       {"Heap list: joined from another driver", "buffer 0xA014, 32 bytes", "buffer 0x0007, 2 bytes",
        "Debug-register channel buffer: found at"},
       {"buffer 0xA031"}},
      // Heap buffer HOBs: a wrong signature or a size past the HOB is not collected; a smaller
      // size is taken as given. The 3-byte payload's HOB is padded to 8 bytes of room.
      {"heap buffer signature", R"({"quarl": {"hobs": [{"heap_buffer": "0xA031", "payload": "51 52 4C", "signature": "0x58414548"}]}})",
       kSmm, {"Heap list: published by this driver"}, {"buffer 0xA031"}},
      {"heap buffer size past its HOB", R"({"quarl": {"hobs": [{"heap_buffer": "0xA031", "payload": "51 52 4C", "buffer_size": 9}]}})",
       kSmm, {"Heap list: published by this driver"}, {"buffer 0xA031"}},
      {"heap buffer size within its HOB", R"({"quarl": {"hobs": [{"heap_buffer": "0xA031", "payload": "51 52 4C", "buffer_size": 8}]}})",
       kSmm, {"buffer 0xA031, 8 bytes, kind 8"}, {}},
      {"heap buffer after a HOB of odd length",
       R"({"quarl": {"hobs": [{"guid": "01234567-89AB-CDEF-0123-456789ABCDEF", "data": "01 02 03 04 05", "unpadded": true},
                              {"heap_buffer": "0xA014", "payload": ")" + Channel + R"("}]}})",
       kSmm, {"buffer 0xA014, 32 bytes, kind 8", "Debug-register channel buffer: found at"}, {}},
      // The S3 table is cleared when allocated, whatever SMRAM held: no end mark before the close.
      {"SMRAM fill 0xFF", R"({"quarl": {"smram_fill": "0xFF"}})", kSmm,
       {"open table:   end mark absent at 0x0030"}, {}},
      {"SMRAM fill 0x00", R"({"quarl": {"smram_fill": 0}})", kSmm,
       {"open table:   end mark absent at 0x0030"}, {}},
  };
  for (const KeyCase& C : Cases) Check(C);
}

// The run's bounds end it with a message; exhausted allocators fail every allocation from a point.
TEST(ScenarioKeys, LimitsAndExhaustionReachTheRun) {
  const KeyCase Cases[] = {
      {"access bound", R"({"limits": {"max_accesses": 1000}})", "",
       {"The run was ended at its bound of 1000 accesses: access 1001 was refused at "}, {"-- entry to S5 --"}},
      // A long run may raise the bound to the counter's end: the run goes through to its last event.
      {"access bound at the counter's end", R"({"limits": {"max_accesses": "0xFFFFFFFFFFFFFFFF"}, "events": ["smi 0xB3"]})",
       "", {"-- software SMI 0xB3 --"}, {"The run was ended", "cut off"}},
      {"virtual time bound", R"({"limits": {"max_virtual_ns": 1000000}, "events": ["smi 0xB3"]})", "",
       {"The run was ended at its bound of 1000000 ns of virtual time: at ", "the next step would have passed it"},
       {}},
      // Heap blocks are SMRAM allocations 4 (0xA014, kind 8) and 5 (0xA031, kind 3): both fail.
      {"SMRAM exhausted from the fourth", R"({"quarl": {"debug_environment": true}, "faults": {"smram_exhausted_from": 4}})",
       kSmm, {"Halts: 0x80211 0x80214\n"}, {"buffer 0xA014", "buffer 0xA031"}},
      {"pool exhausted from the first", R"({"faults": {"pool_exhausted_from": 1}})", kHub,
       {"HubConfig: not allocated", "Device list after: 2 entries"}, {}},
  };
  for (const KeyCase& C : Cases) Check(C);
  // The raised bound is kept whole through the scenario's own text.
  const Fwsim::Scenario Long = Fwsim::Scenario::FromJson(R"({"limits": {"max_accesses": 18446744073709551615}})");
  EXPECT_EQ(Long.MaxAccesses, ~0ull);
  EXPECT_EQ(Fwsim::Scenario::FromJson(Long.ToJson()).MaxAccesses, ~0ull);
}

// At ready-to-boot the close looks for the SMM communication protocol: without it the driver
// halts with 0xA0840; with a debug environment it goes on, reports it and leaves the table open.
TEST(ScenarioKeys, MissingSmmCommunicationProtocolLeavesTheTableOpen) {
  const KeyCase Cases[] = {
      {"no debug environment", R"({"quarl": {"smm_communication_protocol": false}})", "-- ready-to-boot --",
       {"The machine stopped: halt code 0xA0840"}, {"S3 table close message"}},
      {"debug environment", R"({"quarl": {"smm_communication_protocol": false, "debug_environment": true}})",
       "-- ready-to-boot --",
       {"Halts: 0xA0840\n", "QelS3SaveLib locate SmmCommunicationProtocol fail", "TableClosed 0"},
       {"S3 table close message"}},
      {"protocol present", R"({"quarl": {"smm_communication_protocol": true}})", "-- ready-to-boot --",
       {"S3 table close message (40 bytes)", "TableClosed 1"}, {"0xA0840"}},
  };
  for (const KeyCase& C : Cases) Check(C);
}

// The processor's answers and PM1 control's sleep type, as the software SMIs read them.
TEST(ScenarioKeys, ProcessorAnswersAndSleepTypeReachTheChipsetProgramming) {
  // Controller 1's mode program puts 0x7916 in ModeRegsA 1, and 0x7917 when CPUID 0x80000001
  // EBX bits 31:28 are 7 or host register 0x5D484's bits 31:24 are 0x40.
  const std::string Plain = "0x10836000  0x00000000 -> 0x00007916  ModeRegsA 1";
  const std::string Raised = "0x10836000  0x00000000 -> 0x00007917  ModeRegsA 1";
  const std::string Disabled = "XhciControllerConfig[1].Enable";
  const KeyCase Cases[] = {
      {"package type 7", R"({"quarl": {"cpuid_80000001": {"ebx": "0x70000000"}}})", kB3, {Raised}, {Plain}},
      {"package type 6", R"({"quarl": {"cpuid_80000001": {"ebx": "0x6FFFFFFF", "eax": "0xFFFFFFFF"}}})", kB3, {Plain}, {Raised}},
      {"host register 0x40", R"({"quarl": {"host_register_5d484": "0x40FFFFFF"}})", kB3, {Raised}, {Plain}},
      {"host register 0x41", R"({"quarl": {"host_register_5d484": "0x41000000"}})", kB3, {Plain}, {Raised}},
      // A controller without devices is turned off unless the sleep type is 3.
      {"sleep type 3", R"({"chipset": {"board": {"sleep_type": 3}}})", kB3, {"mChipsetConfig changes: none"}, {Disabled}},
      {"sleep type 5", R"({"chipset": {"board": {"sleep_type": 5}}})", kB3, {Disabled}, {}},
  };
  for (const KeyCase& C : Cases) Check(C);
}

// The PM timer's four kinds. Running (or true): every delay ends by its count. Absent (or
// false): registers 0x64/0x65 hold 0. Stopped and alternating: delays end at their bound of
// 5 reads per microsecond asked plus 10, so SMI 0xB3 ends by itself: its sequences ask 52 ms of
// delays on the default board, which at 1 us per port read the bounds turn into about 5 x 52 ms.
TEST(ScenarioKeys, PmTimerKindsReachTheDelays) {
  const std::string CutShort = "delay cut short";
  const KeyCase Cases[] = {
      {"running", R"({"chipset": {"board": {"pm_timer": "running"}}, "events": ["smi 0xB3"]})", kB3,
       {"on the PM timer"}, {CutShort}},
      {"true", R"({"chipset": {"board": {"pm_timer": true}}, "events": ["smi 0xB3"]})", kB3, {"on the PM timer"}, {CutShort}},
      {"absent", R"({"chipset": {"board": {"pm_timer": "absent"}}, "events": ["smi 0xB3"]})", "",
       {"PM timer port 0x0000", "as port 0x80 reads"}, {CutShort}},
      {"false", R"({"chipset": {"board": {"pm_timer": false}}, "events": ["smi 0xB3"]})", "", {"PM timer port 0x0000"}, {}},
  };
  for (const KeyCase& C : Cases) Check(C);
  for (const char* Kind : {"stopped", "alternating"}) {
    SCOPED_TRACE(Kind);
    Sim::Platform P;
    P.bus.TraceEnabled = false;
    std::ostringstream Out;
    const Fwsim::RunFacts F = Fwsim::RunScenario(
        P, Fwsim::Scenario::FromJson(std::string(R"({"chipset": {"board": {"pm_timer": ")") + Kind + R"("}}, "events": ["smi 0xB3"]})"),
        Out);
    const Fwsim::EventFacts* B3 = nullptr;
    for (const Fwsim::EventFacts& E : F.Events) {
      if (E.Name == "software SMI 0xB3") B3 = &E;
    }
    ASSERT_NE(B3, nullptr);
    EXPECT_LT(B3->DurationNs(), 300000000u);
    EXPECT_NE(Out.str().find(CutShort), std::string::npos);
    EXPECT_EQ(Out.str().find("The run was ended at its bound"), std::string::npos);
  }
}

// What the OS leaves before each SMI: each index register shows its value before and after the
// SMI (the same), and a renumbered bridge keeps 0xB4 off the chipset. UnRegister is counted over
// both dispatchers from the first call: with SxS5 refused, the tear-down's second call is
// SxS3's, which stays registered.
TEST(ScenarioKeys, OsKeysAndTearDownFaultsReachTheRun) {
  const KeyCase Cases[] = {
      {"window index", R"({"chipset": {"os": {"window_index": "0xABC"}}, "events": ["smi 0xB3"]})", kB3,
       {"Index registers: port 0xCD6 0x00 -> 0x00, chipset window 0x00000ABC -> 0x00000ABC,"}, {}},
      {"PM index", R"({"chipset": {"os": {"pm_index": "0x7F"}}, "events": ["sleep S3"]})", kS3,
       {"Index registers: port 0xCD6 0x7F -> 0x7F,"}, {}},
      {"host index", R"({"chipset": {"os": {"host_index": "0x12345678"}}, "events": ["smi 0xB4"]})",
       "-- software SMI 0xB4 --", {"host pair 0x12345678 -> 0x12345678 (as the interrupted code left them)"}, {}},
      {"bridge renumbered", R"({"chipset": {"os": {"bridge_bus": 9}}, "events": ["smi 0xB4"]})", "-- software SMI 0xB4 --",
       {"secondary and subordinate bus 0x09", "[ZQH]Chipset bus 9 is not the chipset's bus 4"}, {}},
      {"second UnRegister refused",
       R"({"faults": {"sx_register": 3, "services": [{"service": "UnRegister", "call": 2, "status": "EFI_INVALID_PARAMETER"}]}})",
       kSmm, {"Entry status: EFI_SUCCESS", "Sleep-state registrations: S3/entry/order 1\n"}, {"Unloaded:"}},
      {"UninstallProtocolInterface refused",
       R"({"quarl": {"heap_list": null}, "faults": {"sx_register": 3, "services": [{"service": "UninstallProtocolInterface"}]}})",
       kSmm, {"Entry status: EFI_SUCCESS", "QuarlSmm HeapListProtocol stays installed"}, {"Unloaded:"}},
      // The S3 library's failures do not stop the entry: its halt returns with a debug
      // environment, and the driver runs on without a close request handler.
      {"SmiHandlerRegister refused",
       R"({"quarl": {"debug_environment": true}, "faults": {"services": [{"service": "SmiHandlerRegister"}]}})", kSmm,
       {"Entry status: EFI_SUCCESS", "Halts: 0xA0922\n", "QelS3SaveLib create CloseTable Event fail",
        "Test points: 0xB000AFB4 0xB000AFB5\n"},
       {"Unloaded:", "0xB000AFB6"}},
      {"SmiHandlerUnRegister refused at the tear-down",
       R"({"quarl": {"debug_environment": true}, "faults": {"sx_register": 3, "services": [{"service": "SmiHandlerUnRegister"}]}})",
       kSmm, {"Entry status: EFI_SUCCESS", "Halts: 0xA0975\n", "driver stays loaded, inert"}, {"Unloaded:"}},
  };
  for (const KeyCase& C : Cases) Check(C);
}

// A mailbox that never leaves "not ready": the wait gives up, and no request is sent.
TEST(ScenarioKeys, MailboxNeverReadyGetsNoRequest) {
  const KeyCase Cases[] = {
      {"never ready", R"({"chipset": {"board": {"smu": {"not_ready_until_ns": "never"}}}, "events": ["sleep S3"]})", kS3,
       {"SMU requests: none"}, {"request 0x14"}},
      {"ready", R"({"chipset": {"board": {"smu": {"not_ready_until_ns": 0}}}, "events": ["sleep S3"]})", kS3,
       {"request 0x14 ", "request 0x0B "}, {}},
  };
  for (const KeyCase& C : Cases) Check(C);
}

// Every I/O port access costs the scenario's time: consecutive I/O accesses in the trace are
// that far apart.
TEST(ScenarioKeys, IoAccessCostSetsTheVirtualClock) {
  for (uint64_t Cost : {1000ull, 777ull}) {
    SCOPED_TRACE(Cost);
    Sim::Platform P;
    const std::string Json = Cost == 1000 ? R"({"events": ["sleep S3"]})"
                                          : R"({"platform": {"io_access_ns": 777}, "events": ["sleep S3"]})";
    Report(P, Json);
    size_t Pairs = 0;
    const auto& T = P.bus.Trace();
    for (size_t I = 1; I < T.size(); ++I) {
      const bool Io = T[I - 1].Kind == Sim::AccessKind::IoRead || T[I - 1].Kind == Sim::AccessKind::IoWrite;
      const bool NextIo = T[I].Kind == Sim::AccessKind::IoRead || T[I].Kind == Sim::AccessKind::IoWrite;
      if (!Io || !NextIo) continue;
      EXPECT_EQ(T[I].TimeNs - T[I - 1].TimeNs, Cost) << "records " << I - 1 << " and " << I;
      ++Pairs;
    }
    EXPECT_GT(Pairs, 0u);
  }
}

// An unpadded GUID HOB is as long as its header, name and data: the next HOB starts right after.
TEST(ScenarioKeys, UnpaddedHobHasItsOddLengthInTheList) {
  Sim::Platform P;
  const Fwsim::Scenario S = Fwsim::Scenario::FromJson(
      R"({"quarl": {"hobs": [{"guid": "01234567-89AB-CDEF-0123-456789ABCDEF", "data": "01 02 03 04 05", "unpadded": true},
                             {"guid": "01234567-89AB-CDEF-0123-456789ABCDEF", "data": "06"}]}})");
  // The platform as built for the run, before any driver starts.
  std::ostringstream Out;
  Fwsim::Context C{P, Out, S};
  Fwsim::ConfigurePlatform(C);
  Fwsim::ConfigureOrvelle(C);
  Fwsim::ConfigureQuarl(C);
  const uint8_t* List = nullptr;
  const EFI_SYSTEM_TABLE* St = P.SystemTable();
  for (UINTN I = 0; I < St->NumberOfTableEntries; ++I) {
    if (std::memcmp(&St->ConfigurationTable[I].VendorGuid, &EFI_HOB_LIST_GUID, sizeof(EFI_GUID)) == 0) {
      List = static_cast<const uint8_t*>(St->ConfigurationTable[I].VendorTable);
    }
  }
  ASSERT_NE(List, nullptr);
  EXPECT_EQ(List[2] | List[3] << 8, 29);        // 8 + 16 + 5
  EXPECT_EQ(List[29] | List[30] << 8, 4);       // the next HOB, a GUID HOB, at byte 29
  EXPECT_EQ(List[31] | List[32] << 8, 32);      // padded: 8 + 16 + 1, rounded up to 8
  EXPECT_EQ(List[61] | List[62] << 8, 0xFFFF);  // the end of the list
}

struct Refusal {
  std::string Json;
  std::string Message;
};

TEST(ScenarioKeys, BadValuesOfTheKeysAreRefusedNamingTheField) {
  const Refusal Cases[] = {
      {R"({"quarl": {"smram_size": "0x1800"}})", "scenario field \"quarl.smram_size\": expected a multiple of 4 KiB"},
      {R"({"quarl": {"smram_size": 4097}})", "scenario field \"quarl.smram_size\": expected a multiple of 4 KiB"},
      {R"({"platform": {"pool_fill": 256}})", "scenario field \"platform.pool_fill\""},
      {R"({"platform": {"io_acces_ns": 1}})", "scenario field \"platform.io_acces_ns\": unknown key"},
      {R"({"quarl": {"smram_fill": -1}})", "scenario field \"quarl.smram_fill\""},
      {R"({"faults": {"services": [{"service": "AllocatePool"}]}})", "scenario field \"faults.services[0].service\": expected"},
      {R"({"faults": {"services": [{"call": 2}]}})", "scenario field \"faults.services[0]\": needs \"service\""},
      {R"({"faults": {"services": [{"service": "CreateEvent", "call": 0}]}})", "scenario field \"faults.services[0].call\""},
      {R"({"faults": {"services": [{"service": "CreateEvent", "status": "EFI_SUCCESS"}]}})",
       "scenario field \"faults.services[0].status\": a failure needs an error status"},
      {R"({"faults": {"services": [{"service": "CreateEvent", "status": "EFI_BROKEN"}]}})",
       "scenario field \"faults.services[0].status\": expected a status name"},
      {R"({"faults": {"services": [{"service": "CreateEvent"}, {"service": "CreateEvent", "call": 2}]}})",
       "scenario field \"faults.services[1].service\": one failure per service"},
      {R"({"faults": {"pool_alloc": 1}})", "scenario field \"faults.pool_alloc\": unknown key"},
      {R"({"faults": {"gcd_allocation": "first"}})", "scenario field \"faults.gcd_allocation\": expected an unsigned number"},
      {R"({"quarl": {"heap_list": [{"payload": "00"}]}})", "scenario field \"quarl.heap_list[0]\": needs \"handle\""},
      {R"({"quarl": {"heap_list": {"handle": 1}}})", "scenario field \"quarl.heap_list\": expected a list"},
      {R"({"quarl": {"smram_size": "0x1000", "heap_list": [{"handle": 1, "payload": ")" + Repeat("00", 2048) + R"("}]}})",
       "scenario field \"quarl.heap_list\": the buffers need"},
      {R"({"quarl": {"dispatchers": {"sw_smi": 0}}})", "scenario field \"quarl.dispatchers.sw_smi\": expected true or false"},
      {R"({"quarl": {"cpuid_80000001": {"esi": 1}}})", "scenario field \"quarl.cpuid_80000001.esi\": unknown key"},
      {R"({"quarl": {"host_register_5d484": "0x100000000"}})", "scenario field \"quarl.host_register_5d484\""},
      {R"({"quarl": {"hobs": [{"heap_buffer": 1, "signature": "HEAP"}]}})", "scenario field \"quarl.hobs[0].signature\""},
      {R"({"quarl": {"hobs": [{"guid": "01234567-89AB-CDEF-0123-456789ABCDEF", "unpadded": 1}]}})",
       "scenario field \"quarl.hobs[0].unpadded\""},
      {R"({"chipset": {"board": {"sleep_type": 8}}})", "scenario field \"chipset.board.sleep_type\""},
      {R"({"chipset": {"board": {"pm_timer": "slow"}}})", "scenario field \"chipset.board.pm_timer\": expected"},
      {R"({"chipset": {"os": {"pm_index": 256}}})", "scenario field \"chipset.os.pm_index\""},
      {R"({"chipset": {"os": {"bridge": 32}}})", "scenario field \"chipset.os.bridge\": unknown key"},
      {R"({"chipset": {"board": {"smu": {"not_ready_until_ns": "soon"}}}})",
       "scenario field \"chipset.board.smu.not_ready_until_ns\""},
      {R"({"chipset": {"record": {"installed": "no"}}})", "scenario field \"chipset.record.installed\""},
      {R"({"orvelle": {"gcd_memory": [{"base": 0, "length": 4096, "type": "io"}]}})",
       "scenario field \"orvelle.gcd_memory[0].type\": expected \"reserved\""},
      {R"({"description": 5})", "scenario field \"description\": expected a text"},
      {R"({"limits": {"max_accesses": 0}})", "scenario field \"limits.max_accesses\": a run needs at least one access"},
      {R"({"limits": {"max_virtual_ns": 0}})", "scenario field \"limits.max_virtual_ns\""},
      // Past one hour of virtual time.
      {R"({"limits": {"max_virtual_ns": 3600000000001}})", "scenario field \"limits.max_virtual_ns\""},
      // I/O accesses that take no time never advance the PM timer the delays count on.
      {R"({"platform": {"io_access_ns": 0}})", "scenario field \"platform.io_access_ns\": 0 stops virtual time"},
      {R"({"limits": {"max_steps": 1}})", "scenario field \"limits.max_steps\": unknown key"},
      // Past the 64-bit counter, as a number and as a text.
      {R"({"limits": {"max_accesses": 18446744073709551616}})", "scenario field \"limits.max_accesses\""},
      {R"({"limits": {"max_accesses": "0x10000000000000000"}})", "scenario field \"limits.max_accesses\": number too large"},
      {R"({"faults": {"pool_allocation": 2, "pool_exhausted_from": 3}})",
       "scenario field \"faults.pool_exhausted_from\": not with \"pool_allocation\""},
      {R"({"faults": {"smram_allocation": 2, "smram_exhausted_from": 3}})", "scenario field \"faults.smram_exhausted_from\""},
  };
  for (const Refusal& C : Cases) {
    SCOPED_TRACE(C.Json.substr(0, 120));
    try {
      Fwsim::Scenario::FromJson(C.Json);
      ADD_FAILURE() << "accepted";
    } catch (const Fwsim::ScenarioError& E) {
      EXPECT_NE(std::string(E.what()).find(C.Message), std::string::npos) << E.what();
    }
  }
}

// Input built to hurt the reader: nesting far deeper than a scenario needs is refused before it
// is parsed, and a message never carries a whole value, however long.
TEST(ScenarioKeys, HostileInputIsRefusedWithAShortMessage) {
  const std::string Long(100000, 'x');
  const Refusal Cases[] = {
      {std::string(1000000, '['), "nested deeper than 16 levels"},
      {Repeat("{\"a\":", 17, "") + "1" + std::string(17, '}'), "nested deeper than 16 levels"},
      {R"({"events": [")" + Long + R"("]})", "scenario field \"events[0]\": unknown event \"xxxx"},
      {R"({"orvelle": {"setup": {"a": ")" + Long + R"("}}})", "scenario field \"orvelle.setup\": expected bytes"},
      {R"({"orvelle": {"hub_name": [)" + Repeat("[1, 2, 3]", 20000, ", ") + R"(]}})",
       "scenario field \"orvelle.hub_name\": expected a text, got a list of 20000"},
      {R"({"quarl": {"smram_size": ")" + std::string(5000, '9') + R"("}})", "scenario field \"quarl.smram_size\": number too large"},
      {R"({"events": [")" + Long, "not valid JSON"},
  };
  for (const Refusal& C : Cases) {
    SCOPED_TRACE(C.Message);
    try {
      Fwsim::Scenario::FromJson(C.Json);
      ADD_FAILURE() << "accepted";
    } catch (const Fwsim::ScenarioError& E) {
      const std::string What = E.what();
      EXPECT_NE(What.find(C.Message), std::string::npos) << What.substr(0, 400);
      EXPECT_LT(What.size(), 400u);
    }
  }
  // Nesting as deep as the format itself needs is read.
  EXPECT_NO_THROW(Fwsim::Scenario::FromJson(R"({"chipset": {"record": {"patches": [{"offset": 1, "bytes": [1, 2]}]}}})"));
}

// From the command line: a million nested lists are refused with status 2 and nothing runs.
TEST(ScenarioKeys, DeepNestingFromTheCommandLineExitsWithStatus2) {
  const std::string Path =
      (std::filesystem::temp_directory_path() / ("fwsim-nesting-" + std::to_string(getpid()) + ".json")).string();
  std::ofstream(Path) << std::string(1000000, '[');
  const char* Argv[] = {"fwsim", "--scenario", Path.c_str()};
  std::ostringstream Out, Err;
  const int Status = Fwsim::Main(3, Argv, Out, Err);
  std::filesystem::remove(Path);
  EXPECT_EQ(Status, 2);
  EXPECT_EQ(Out.str(), "");
  EXPECT_NE(Err.str().find("nested deeper than 16 levels"), std::string::npos) << Err.str().substr(0, 400);
  EXPECT_LT(Err.str().size(), 400u + Path.size());
}

// Written and read back, every new key keeps its value.
TEST(ScenarioKeys, NewKeysReadBackToTheSameScenario) {
  const Fwsim::Scenario S = Fwsim::Scenario::FromJson(R"({
      "description": "round trip",
      "platform": {"pool_fill": 0, "io_access_ns": 250},
      "orvelle": {"gcd_memory": [{"base": "0x1000", "length": "0x1000", "type": "system memory"}]},
      "quarl": {"smram_fill": 17, "dispatchers": {"sw_smi": false, "sx": false}, "smm_communication_protocol": false,
                "heap_list": [{"handle": 3, "payload": "01"}], "cpuid_80000001": {"eax": 1, "ebx": 2, "ecx": 3, "edx": 4},
                "host_register_5d484": 5,
                "hobs": [{"heap_buffer": 1, "signature": 6, "buffer_size": 7},
                         {"guid": "01234567-89AB-CDEF-0123-456789ABCDEF", "unpadded": true}]},
      "chipset": {"record": {"installed": false}, "board": {"sleep_type": 3, "smu": {"not_ready_until_ns": "never"},
                  "pm_timer": "alternating"}, "os": {"pm_index": 1, "window_index": 2, "host_index": 3, "bridge_bus": 4}},
      "limits": {"max_accesses": 12345, "max_virtual_ns": 67890},
      "faults": {"pool_allocation": 1, "smram_allocation": 2, "gcd_allocation": 3, "sw_smi_register": 4, "sx_register": 5,
                 "services": [{"service": "SmmLocateProtocol", "call": 6, "status": "EFI_ABORTED"}]}})");
  EXPECT_EQ(S.Description, "round trip");
  EXPECT_EQ(S.PoolFill, 0);
  EXPECT_EQ(S.IoAccessNs, 250u);
  EXPECT_EQ(S.GcdMemory.at(0).Type, 2u);
  EXPECT_EQ(S.SmramFill, 17);
  EXPECT_FALSE(S.SwSmiDispatcher);
  EXPECT_FALSE(S.SxDispatcher);
  EXPECT_FALSE(S.SmmCommunicationProtocol);
  ASSERT_TRUE(S.OtherHeapList.has_value());
  EXPECT_EQ(S.OtherHeapList->at(0).BufferHandle, 3u);
  EXPECT_EQ(S.Cpuid80000001.Edx, 4u);
  EXPECT_EQ(S.HostRegister5D484, 5u);
  EXPECT_EQ(S.Hobs.at(0).Signature, 6u);
  EXPECT_EQ(S.Hobs.at(0).BufferSize, 7u);
  EXPECT_TRUE(S.Hobs.at(1).Unpadded);
  EXPECT_FALSE(S.ChipsetConfigProtocol);
  EXPECT_EQ(S.SleepType, 3);
  EXPECT_FALSE(S.SmuNotReadyNs.has_value());
  EXPECT_EQ(S.PmTimer, Fwsim::PmTimerKind::Alternating);
  EXPECT_EQ(S.Os.PmIndex, 1);
  EXPECT_EQ(S.Os.WindowIndex, 2u);
  EXPECT_EQ(S.Os.HostIndex, 3u);
  EXPECT_EQ(S.Os.BridgeBus, 4);
  EXPECT_EQ(S.Faults.SxRegister, 5u);
  EXPECT_EQ(S.MaxAccesses, 12345u);
  EXPECT_EQ(S.MaxVirtualNs, 67890u);
  ASSERT_EQ(S.Faults.Services.size(), 1u);
  EXPECT_EQ(S.Faults.Services[0].Service, "SmmLocateProtocol");
  EXPECT_EQ(S.Faults.Services[0].Call, 6u);
  EXPECT_EQ(S.Faults.Services[0].Status, EFI_ABORTED);
  const std::string Json = S.ToJson();
  EXPECT_EQ(Fwsim::Scenario::FromJson(Json).ToJson(), Json);
}

}  // namespace
