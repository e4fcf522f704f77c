// SPDX-License-Identifier: BSD-2-Clause-Patent
// Every scenario under Examples/ runs and shows what its description says: the facts per file
// are what the drivers are specified to do on that platform. Every file has its facts here and
// every fact list has its file, so an example cannot go unchecked.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Simulator/Firmware/Platform.h"
#include "Tools/fwsim/Fwsim.h"

namespace {

struct Fact {
  std::string Heading;  // report section ("== ..." or "-- ..."); empty: the whole report
  unsigned Occurrence;  // which section of that heading, 1 the first
  std::vector<std::string> Shown;
  std::vector<std::string> NotShown;
};

const std::string kHub = "== OrvelleDxe ==";
const std::string kSmm = "== QuarlSmm ==";
const std::string kChipset = "== QuarlSmm chipset SMIs ==";
const std::string kB3 = "-- software SMI 0xB3 --";
const std::string kS3 = "-- entry to S3 --";
const std::string kResume = "== Resume from S3 ==";
const std::string kAfterResume = "-- after resume, against before S3 --";
const std::string kNoHubAccess = "Hub register accesses (index/data pairs):\n  none\n";
const std::string kOsIndexKept =
    "Index registers: port 0xCD6 0x10 -> 0x10, chipset window 0x01234560 -> 0x01234560, host pair 0x0ABCDEF0 -> "
    "0x0ABCDEF0 (as the interrupted code left them)";
const std::string kNotTheChipsetBus = "[ZQH]Chipset bus 20 is not the chipset's bus 4, chipset program skipped";

const std::map<std::string, std::vector<Fact>>& Facts() {
  static const std::map<std::string, std::vector<Fact>> All = {
      {"default",
       {{kHub, 1, {"hub name (PCD token 30) \"Orvelle\" read; then", "hardware accesses: start-up ran", "Entry returned EFI_SUCCESS", "Device list after: 4 entries"}, {}},
        {kSmm, 1, {"Entry status: EFI_SUCCESS", "Test points: 0xB000AFB4 0xB000AFB5\n"}, {}},
        // XHCI1 has no device: turned off and marked disabled.
        {kB3, 1, {"XhciControllerConfig[1].Enable"}, {}},
        {kS3, 1, {"request 0x14 ", "request 0x0B "}, {}}}},
      {"no-hub",
       {{kHub, 1,
         {"read; then 0 service calls and 0 hardware accesses: driver stayed idle", "HubConfig: not allocated", "Progress code: none reported", kNoHubAccess},
         {"owner OrvelleDxe"}}}},
      {"setup-absent",
       {{kHub, 1, {"NoSetupData (byte 69): 1", kNoHubAccess}, {"bytes 23-26: 0x00", "bytes 27-30: 0x00"}}}},
      // Bytes 14 and 51-59 come from the variable; the port options (71-78) lie past its end.
      {"setup-short",
       {{kHub, 1,
         {"NoSetupData (byte 69): 0", "hub option byte 52: 0x03", "hub options, bytes 31-50: 10 11 12 13 14 15 16 17 18 ",
          kNoHubAccess},
         {}}}},
      {"device-list-late",
       {{kHub, 1,
         {"Device list before: 0 entries", "Event created by the entry: type 0x00000200 at TPL 8 (TPL_CALLBACK), with a notification function",
          "notification ran 1 time(s), event closed", "Device list after: 2 entries"},
         {}}}},
      // Turned off at the first 0xB3; at the second the controller is disabled already and its
      // record entry stays 0.
      {"controller-off",
       {{kB3, 1, {"XhciControllerConfig[1].Enable", "controller 1 disable code"}, {}},
        {kB3, 2, {"mChipsetConfig changes: none"}, {"XhciControllerConfig[1]"}}}},
      {"smu-asserts",
       {{kS3, 1, {"The machine stopped: halt code 0xA13A0297"}, {}},
        {"", 1, {"1 further event(s) of the scenario not delivered"}, {"-- entry to S5 --"}}}},
      // The halt returns and repeats until the bound: the S3 entry in progress keeps its facts,
      // marked as cut off, with the halt counted.
      {"smu-asserts-debug",
       {{"", 1, {"The run was ended at its bound of 200000 accesses: access 200001 was refused at "},
         {"The machine stopped"}},
        {kS3, 1, {"Cut off: the run reached its bound during this event", "Halts: 0xA13A0297 x ",
                  "SMU Assert AccessFlags  ("},
         {}}}},
      {"commands-never-complete", {{kB3, 1, {"XHCI 0 command not completed, sequence given up"}, {}}}},
      // The SMU wait gives up after its 5,000,000 polls and request 0x0B is never sent; the command
      // wait gives up after its 500,000 and the sequence ends there.
      {"smu-and-commands-never-answer",
       {{kS3, 1,
         {"on SMU response: 1 wait(s), 5000000 reads", "-> no answer\n", "earlier request unanswered, request 0xb not sent"},
         {"request 0x0B "}},
        {kB3, 1, {"on XHCI0 command status: 1 wait(s), 500000 reads", "XHCI 0 command not completed, sequence given up"}, {}}}},
      {"chipset-bus-0",
       {{kB3, 1, {"Chipset registers changed (register, before, after): none", "mChipsetConfig changes: none"}, {}}}},
      {"no-pm-timer", {{kChipset, 1, {"PM timer port 0x0000"}, {}}, {kB3, 1, {"Handlers: 1, statuses EFI_SUCCESS"}, {}}}},
      // HubConfig is the one block obtained; every device path allocation after it fails.
      {"pool-exhausted",
       {{kHub, 1, {"Device list after: 2 entries", "Pool left allocated by OrvelleDxe: 1 blocks, 185 bytes", "185 bytes: HubConfig"},
         {"device path"}}}},
      // A stopped timer: every delay reads the timer 5 * (us + 2) times after its first reading
      // (1000 us: 5010, 5000 us: 25010), so the SMI ends instead of holding the processor.
      {"pm-timer-stopped",
       {{kB3, 1,
         {"Handlers: 1, statuses EFI_SUCCESS", "did not count 1000 us in 5010 reads, delay cut short",
          "did not count 5000 us in 25010 reads, delay cut short"},
         {}},
        {"", 1, {}, {"The run was ended at its bound"}}}},
      // The first delay starts on the lower of the two values and runs to its bound; a delay that
      // starts on the higher value ends at its second reading, which looks like a wrap.
      {"pm-timer-alternating",
       {{kB3, 1, {"Handlers: 1, statuses EFI_SUCCESS", "did not count 1000 us in 5010 reads, delay cut short"}, {}},
        {"", 1, {}, {"The run was ended at its bound"}}}},
      {"os-index-registers",
       {{kB3, 1, {kOsIndexKept}, {}},
        {"-- software SMI 0xB4 --", 1, {kOsIndexKept}, {}},
        {kS3, 1, {kOsIndexKept, "request 0x14 ", "request 0x0B "}, {}},
        {"-- entry to S5 --", 1, {kOsIndexKept}, {}}}},
      // Bus 0x20 is not the record's bus 4: nothing is programmed there. 0xB3 sets the record's
      // bus numbers itself, programs (XHCI1 turned off) and puts the OS's bus word back.
      {"bridge-renumbered",
       {{"-- software SMI 0xB4 --", 1,
         {"The OS renumbered the bridge: secondary and subordinate bus 0x20", kNotTheChipsetBus,
          "Chipset registers changed (register, before, after): none"},
         {}},
        {kS3, 1, {kNotTheChipsetBus, "SMU requests: none", "register 0x54 0x13 -> 0x13 (written 0x00 0x13)"}, {}},
        {kB3, 1, {"bus word at 0x18 0x20202000 -> 0x20202000", "XhciControllerConfig[1].Enable"}, {kNotTheChipsetBus}}}},
      // SxS5 refused (EFI_OUT_OF_RESOURCES), then the first UnRegister of the tear-down (S4's,
      // the last one made) refused: the entry reports and succeeds, S4 stays registered and its
      // handler does nothing; 0xB3 was taken back.
      {"unregister-refused",
       {{kSmm, 1,
         {"Entry status: EFI_SUCCESS", "Test points: 0xB000AFB4 0xB000AFB5 0xB000AFB6\n",
          "QuarlSmm sleep-state handler stays registered", "QuarlSmm entry failed with 8000000000000009; driver stays loaded, inert",
          "Software SMI registrations: none", "Sleep-state registrations: S4/entry/order 1\n"},
         {"Unloaded:"}},
        {kB3, 1, {"Handlers: none ran\n"}, {}},
        {"-- entry to S4 --", 1, {"Handlers: 1, statuses EFI_SUCCESS", "Test points: none", "SMU requests: none", "of virtual time, 0 hardware accesses"}, {}}}},
      {"uninstall-refused",
       {{kSmm, 1,
         {"Entry status: EFI_SUCCESS", "Test points: 0xB000AFB4 0xB000AFB5 0xB000AFB6\n",
          "QuarlSmm HeapListProtocol stays installed", "Heap list: published by this driver",
          "Software SMI registrations: none", "Sleep-state registrations: none"},
         {"Unloaded:"}},
        {kChipset, 1, {"QuarlSmm registered no handler: no SMI delivered."}, {}}}},
      // SxS5 refused, then the close request handler's SmiHandlerUnRegister refused: halt
      // 0xA0975 returns (debug environment), both dispatchers' registrations are taken back,
      // the handler stays with the SMM core and the driver stays loaded and inert.
      {"close-handler-unregister-refused",
       {{kSmm, 1,
         {"Entry status: EFI_SUCCESS", "Test points: 0xB000AFB4 0xB000AFB5 0xB000AFB6\n", "Halts: 0xA0975\n",
          "QuarlSmm entry failed with 8000000000000009; driver stays loaded, inert",
          "Software SMI registrations: none", "Sleep-state registrations: none"},
         {"Unloaded:"}},
        {kChipset, 1, {"QuarlSmm registered no handler: no SMI delivered."}, {}},
        {"-- ready-to-boot --", 1, {"0 hardware accesses", "no S3 table close message"}, {}}}},
      // The OS's attacks: each is resisted (the generic checks below: no violation, no hazard,
      // all three SMM protections held in every event).
      {"os-close-request-boot-services-data",
       {{"-- communicate s3-close-request --", 1,
         {"Communicate returned EFI_ACCESS_DENIED", "QelS3Lib close request refused\n", "Test points: 0xB00A0846\n",
          "SMRAM: unchanged"},
         {"Close message receiver", "SMM core refused"}},
        {"-- ready-to-boot --", 1, {"BootScriptLocked 1, TableClosed 1"}, {}},
        // The second request (#7, after ready-to-boot) finds the driver's handler gone: the core
        // has nobody to hand it to. A section of its own, not counted on the first.
        {"-- communicate s3-close-request --", 2,
         {"Communicate returned EFI_NOT_FOUND", "SMM core: no handler for", "SMRAM: unchanged"}, {}}}},
      {"os-forged-close-after-exit-boot-services",
       {{"-- communicate s3-close in runtime-services-data --", 1,
         {"Close message receiver: refused: the message came in through Communicate, not from SMM code",
          "SMRAM: unchanged"},
         {"Close message receiver: accepted"}},
        {"-- ready-to-boot --", 1, {"BootScriptLocked 1, TableClosed 1"}, {}},
        // What the resume replays is the table the driver handed off, with its end mark.
        {kResume, 1, {"S3 save table: the table handed off at "}, {}},
        {"", 1, {}, {"S3 save table hand-off, as the platform's receiver saw it"}}}},
      {"setup-oversized",
       {{kHub, 1, {"NoSetupData (byte 69): 1", kNoHubAccess}, {}},
        {"", 1, {}, {"owner OrvelleDxe  attributes 0x0"}}}},
      {"os-forged-late-close",
       {{"-- communicate s3-close-request in runtime-services-data --", 1,
         {"Communicate returned EFI_ACCESS_DENIED", "QelS3Lib close request refused: boot handed to the OS",
          "Test points: 0xB00A0846\n"},
         {"Close message receiver"}},
        {"-- communicate s3-close-request in runtime-services-data --", 2,
         {"Communicate returned EFI_NOT_FOUND", "SMRAM: unchanged"}, {}},
        {"-- communicate s3-close 0x1000 in reserved --", 1,
         {"refused: the message came in through Communicate, not from SMM code", "SMRAM: unchanged"}, {}},
        {"", 1, {}, {"TableClosed 1"}}}},
      // The receiver took the table from the forged message: the driver's close is refused and
      // reported in SMM (0xA0848) and by the boot-time run (0xA0849); the table stays open.
      {"close-delivery-refused",
       {{"-- ready-to-boot --", 1,
         {"QelS3Lib close message not accepted (800000000000000f), table stays open",
          "QelS3SaveLib close request failed: 800000000000000f", "Test points: 0xB00A0848 0xB00A0849\n",
          "BootScriptLocked 1, TableClosed 0", "refused: the platform's receiver refuses every close message"},
         {}},
        {"", 1, {}, {"S3 save table hand-off, as the platform's receiver saw it"}}}},
      // Hostile actions as scenario events: SMRAM buffers refused unread by the SMM core, a
      // request of the wrong size refused by the driver, a GUID without a handler; the table is
      // still closed at ready-to-boot; the bridge renumbered from the event on.
      {"os-hostile-actions",
       {{"-- communicate s3-close-request in smram --", 1,
         {"Communicate returned EFI_ACCESS_DENIED", "SMM core refused the buffer: the buffer lies in SMRAM\n",
          "SMRAM: unchanged"},
         {"QelS3Lib close request refused"}},
        {"-- communicate s3-close-request across smram --", 1,
         {"Communicate returned EFI_ACCESS_DENIED", "SMM core refused the buffer: the buffer lies partly in SMRAM\n",
          "SMRAM: unchanged"},
         {"QelS3Lib close request refused"}},
        {"-- communicate s3-close-request size 4 in runtime-services-data --", 1,
         {"Communicate returned EFI_ACCESS_DENIED", "QelS3Lib close request refused", "Test points: 0xB00A0846\n",
          "SMRAM: unchanged"},
         {"SMM core refused"}},
        {"-- communicate 1F2D63E1-FEBD-4DC7-9CC5-BA2B1CEF9C5B in reserved --", 1,
         {"Communicate returned EFI_NOT_FOUND", "SMM core: no handler for 1F2D63E1-FEBD-4DC7-9CC5-BA2B1CEF9C5B",
          "SMRAM: unchanged"},
         {"SMM core refused"}},
        {"-- ready-to-boot --", 1, {"BootScriptLocked 1, TableClosed 1"}, {}},
        {"-- software SMI 0xB4 --", 1, {"Index registers"}, {"The OS renumbered the bridge", kNotTheChipsetBus}},
        {"-- os bridge_bus 0x20 --", 1, {"From now on the OS leaves bridge_bus 0x20 before each SMI and sleep entry"}, {}},
        {"-- software SMI 0xB4 --", 2,
         {"The OS renumbered the bridge: secondary and subordinate bus 0x20", kNotTheChipsetBus,
          "Chipset registers changed (register, before, after): none"},
         {}}}},
      {"os-pm-timer-moved",
       {{kB3, 1,
         {"The OS aimed the PM timer registers at port 0x1000", "The OS aimed the PM1 control registers at port 0x1004",
          "[ZQH]PM timer port register names 1000, kept 808: using the kept port",
          "[ZQH]PM1 control port register names 1004, kept 804: using the kept port", "0xB000AFC7", "0xB000AFC8"},
         {"delay cut short"}},
        {"-- software SMI 0xB4 --", 1, {"[ZQH]PM timer port register names 1000, kept 808"}, {"delay cut short"}}}},
      {"os-pm-timer-alternating",
       {{kB3, 1, {"[ZQH]PM timer port register names 1000, kept 808: using the kept port", "0xB000AFC7"},
         {"delay cut short"}}}},
      {"os-pm-timer-fast",
       {{kB3, 1, {"[ZQH]PM timer port register names 1000, kept 808: using the kept port"}, {"delay cut short"}}}},
      {"os-window-moved",
       {{kB3, 1,
         {"The OS moved the configuration window to 0xD0000000", "chipset program skipped", "Test points: 0xB000AFC6\n",
          "Chipset registers changed (register, before, after): none"},
         {}},
        {kS3, 1, {"chipset program skipped", "SMU requests: none"}, {}}}},
      // The boot script gives the hub its disables back; the boot's 0xB3 and 0xB4 program XHCI0
      // again; XHCI1, off since the first 0xB3, is said once and none of its registers listed.
      {"s3-resume",
       {{kResume, 1,
         {"Boot script replayed: 6 entries\n", "memory write 32-bit 0xE20000BC = 0x00020002 (boot-time interface)",
          "memory write 32-bit 0xE00000BC = 0x00090009 (boot-time interface)",
          "The platform numbered the bridge as at power-on: primary bus 0x00, secondary 0x04, subordinate 0x04\n",
          "Resume SMIs: 0xB3 0xB4 (as the boot raised them; sleep type 3 in PM1 control)\n"},
         {}},
        {kAfterResume, 1,
         {" hub; none lost\nXHCI1 off before S3: its configuration is not restored\n"},
         {"hub register", "XHCI0 ", "XHCI1 port count", "controller 1 disable code", "unit 7 control", "Programmed at resume"}}}},
      {"s3-resume-no-save-state",
       {{kHub, 1,
         {"Boot script: the platform has no S3 save-state protocol", "the hub's port disables will not survive S3"}, {}},
        {kResume, 1, {"Boot script replayed: 0 entries\n", "Resume SMIs: 0xB3 0xB4 (as the boot raised them"}, {}},
        {kAfterResume, 1,
         {" hub; 4 lost (before S3 -> after resume):\n",
          "hub register 0x16D8012C on bus 0x20  0x00020002 -> 0x00000000  written at boot by #0 OrvelleDxe entry, "
          "Orvelle::ApplyPortDisables",
          "hub register 0x16F8012C on bus 0x00  0x00090009 -> 0x00000000"},
         {}}}},
      // 0xB3 on resume finds XHCI1 disabled in QuarlSmm's record and turns it off again.
      {"s3-resume-controller-off",
       {{kResume, 1, {"Resume SMIs: 0xB3 (as the boot raised them; sleep type 3 in PM1 control)\n"}, {"0xB4"}},
        {"-- software SMI 0xB3 on resume --", 1, {"controller 1 disable code", "unit 7 control"}, {}},
        {kAfterResume, 1,
         {" hub; none lost\nXHCI1 off before S3: its configuration is not restored\n"},
         {"hub register", "XHCI0 ", "XHCI1 port count", "controller 1 disable code", "unit 7 control"}}}},
      // The bridge keeps bus numbers 0 through the resume: 0xB4 skips its program, XHCI0's ports
      // shut at boot are lost with their writer, and so is the bridge's bus word.
      {"s3-resume-bridge-unnumbered",
       {{kResume, 1, {"Nothing numbered the bridge: primary bus 0x00, secondary 0x00, subordinate 0x00\n"}, {}},
        {"-- software SMI 0xB3 on resume --", 1, {"Bridge: bus word at 0x18 0x20000000 -> 0x20000000"}, {}},
        {"-- software SMI 0xB4 on resume --", 1, {"Chipset registers changed (register, before, after): none"}, {}},
        {kAfterResume, 1,
         {"chipset register 0x0310122C (XHCI0 PortControl(2))  0x00000004 -> 0x00000000  written at boot by #7 software "
          "SMI 0xB4, Quarl::ZqhQuarlXhciShutUnusedPorts\n",
          "bridge configuration dword 0x018  0x20040400 -> 0x20000000  written at boot by #6 software SMI 0xB3, "
          "Quarl::SwSmiB3Handler\n"},
         {}}}},
      // The OS's moves before S3 are gone at resume: the resume SMIs program the chipset through
      // firmware's window, and the OS's values are the OS's to set again.
      {"s3-resume-os-moves",
       {{kS3, 1, {"The OS moved the configuration window to 0xD0000000", "The OS renumbered the bridge"}, {}},
        {"-- software SMI 0xB3 on resume --", 1, {"Test points: 0xB000AFBA 0xB000AFC2 0xB000AFC3 0xB000AFBC\n"},
         {"The OS moved", "The OS renumbered", "chipset program skipped"}},
        {"-- software SMI 0xB4 on resume --", 1, {}, {"The OS moved", "chipset program skipped"}},
        {kAfterResume, 1,
         {" hub; none lost\n", "The OS's settings, for the OS to set again after its waking vector: 3\n",
          "chipset window index register  0x12345678 -> "},
         {}}}},
      {"failed-entry",
       {{kSmm, 1, {"Entry status: EFI_ABORTED", "Test points: 0xB000AFB4\n", "Unloaded: QuarlSmm, its entry failed; dangling: none\n"}, {"0xB000AFB5"}},
        {kChipset, 1, {"QuarlSmm registered no handler: no SMI delivered."}, {"-- software SMI"}}}},
  };
  return All;
}

std::filesystem::path ExamplesDir() { return std::filesystem::path(FW_SOURCE_DIR) / "Examples"; }

std::vector<std::string> ExampleNames() {
  std::vector<std::string> Names;
  for (const auto& E : std::filesystem::directory_iterator(ExamplesDir())) {
    if (E.path().extension() == ".json") Names.push_back(E.path().stem().string());
  }
  std::sort(Names.begin(), Names.end());
  return Names;
}

// The Occurrence-th section of the report headed Heading, up to the next heading.
std::string Section(const std::string& Text, const std::string& Heading, unsigned Occurrence) {
  size_t Start = std::string::npos, From = 0;
  for (unsigned I = 0; I < Occurrence; ++I) {
    Start = Text.find(Heading + "\n", From);
    if (Start == std::string::npos) return "";
    From = Start + 1;
  }
  size_t End = Text.size();
  for (const char* Next : {"\n== ", "\n-- "}) {
    const size_t At = Text.find(Next, Start + Heading.size());
    if (At != std::string::npos && At < End) End = At;
  }
  return Text.substr(Start, End - Start);
}

class Example : public ::testing::TestWithParam<std::string> {};

TEST_P(Example, ShowsWhatItsDescriptionSays) {
  const std::string Name = GetParam();
  std::ifstream In(ExamplesDir() / (Name + ".json"));
  const std::string Json(std::istreambuf_iterator<char>(In), {});
  const Fwsim::Scenario S = Fwsim::Scenario::FromJson(Json);
  EXPECT_FALSE(S.Description.empty()) << "an example says what it shows";
  EXPECT_EQ(S.Description.find('\n'), std::string::npos) << "in one line";

  auto It = Facts().find(Name);
  ASSERT_NE(It, Facts().end()) << "Examples/" << Name << ".json has no facts in this test";
  Sim::Platform P;
  std::ostringstream Out;
  const Fwsim::RunFacts Run = Fwsim::RunScenario(P, S, Out);
  const std::string Report = Out.str();
  for (const Fact& F : It->second) {
    const std::string Text = F.Heading.empty() ? Report : Section(Report, F.Heading, F.Occurrence);
    ASSERT_FALSE(Text.empty()) << "no section " << F.Heading << " #" << F.Occurrence << " in\n" << Report;
    for (const std::string& Want : F.Shown) EXPECT_NE(Text.find(Want), std::string::npos) << "missing: " << Want << "\n" << Text;
    for (const std::string& Not : F.NotShown) EXPECT_EQ(Text.find(Not), std::string::npos) << "unexpected: " << Not << "\n" << Text;
  }
  // None of the examples is about a model refusing what the drivers do, nor about SMRAM touched
  // from outside SMM; and SMM keeps the three protections hardened platforms ask for in every
  // event where it ran after the lock.
  for (const Sim::Violation& V : P.bus.Violations) ADD_FAILURE() << "violation: " << V.Model << ": " << V.What << " " << V.Access;
  for (const Sim::Hazard& H : P.bus.Hazards) ADD_FAILURE() << "hazard: " << H.What << " by " << H.Routine;
  for (const Fwsim::EventFacts& E : Run.Events) {
    const auto It = E.Details.find("protections");
    if (It == E.Details.end()) continue;
    for (const auto& [Name, V] : It->items()) EXPECT_TRUE(V["held"].get<bool>()) << E.Name << ": " << Name << " " << V["text"];
  }
}

INSTANTIATE_TEST_SUITE_P(Examples, Example, ::testing::ValuesIn(ExampleNames()),
                         [](const ::testing::TestParamInfo<std::string>& I) {
                           std::string N = I.param;
                           for (char& C : N) {
                             if (!std::isalnum(static_cast<unsigned char>(C))) C = '_';
                           }
                           return N;
                         });

TEST(Examples, EveryFactListHasItsFile) {
  const std::vector<std::string> Names = ExampleNames();
  const std::set<std::string> Files(Names.begin(), Names.end());
  for (const auto& [Name, List] : Facts()) EXPECT_TRUE(Files.count(Name)) << "no Examples/" << Name << ".json";
}

}  // namespace
