// SPDX-License-Identifier: BSD-2-Clause-Patent
// The OS's events delivered in a run: an "os KEY VALUE" event changes what the OS leaves for the
// SMIs after it (never those before), and each form of SMM communication reaches the SMM core
// and the handlers as the hardened core and the driver take it: refused unread inside SMRAM,
// no handler for a GUID of nobody's, every MessageLength handed on and judged by the handler.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "OrvelleDxe/OrvelleDxe.h"
#include "QuarlSmm/QuarlSmm.h"
#include "Simulator/Firmware/Platform.h"
#include "Tools/fwsim/Fwsim.h"

namespace {

struct Ran {
  std::string Report;
  Fwsim::RunFacts Facts;
  // The events of that name, in order.
  std::vector<const Fwsim::EventFacts*> Named(const std::string& Name) const {
    std::vector<const Fwsim::EventFacts*> Out;
    for (const Fwsim::EventFacts& E : Facts.Events) {
      if (E.Name == Name) Out.push_back(&E);
    }
    return Out;
  }
  // The report's part for the Nth (from 1) event of that heading, up to the next heading.
  std::string Part(const std::string& Heading, size_t N = 1) const {
    size_t At = 0;
    for (size_t I = 0; I < N; ++I) {
      At = Report.find("\n-- " + Heading + " --\n", I == 0 ? 0 : At + 1);
      if (At == std::string::npos) return "";
    }
    size_t End = Report.size();
    for (const char* Next : {"\n-- ", "\n== "}) {
      const size_t Found = Report.find(Next, At + 1);
      if (Found != std::string::npos && Found < End) End = Found;
    }
    return Report.substr(At, End - At);
  }
};

Ran RunOf(const std::string& Json) {
  Orvelle::ResetModuleState();
  Quarl::ResetModuleState();
  Sim::Platform P;
  std::ostringstream Out;
  Ran R;
  R.Facts = Fwsim::RunScenario(P, Fwsim::Scenario::FromJson(Json), Out);
  R.Report = Out.str();
  return R;
}

bool Has(const std::string& Text, const std::string& What) { return Text.find(What) != std::string::npos; }

// What the OS leaves, by key: the chipset.os key holds until the event, the event's value from
// then on; the SMIs before the event never see it.
TEST(EventDelivery, OsEventChangesWhatTheNextSmiSeesOnly) {
  const Ran R = RunOf(R"({"chipset": {"os": {"pm_index": "0x11"}},
      "events": ["ready-to-lock", "ready-to-boot", "smi 0xB4", "os pm_index 0x7F", "os window_index 0xABC",
                 "os host_index 0x12345678", "smi 0xB4", "sleep S4"]})");
  const std::string Before = R.Part("software SMI 0xB4", 1), After = R.Part("software SMI 0xB4", 2);
  ASSERT_FALSE(Before.empty()) << R.Report;
  ASSERT_FALSE(After.empty()) << R.Report;
  EXPECT_TRUE(Has(Before, "Index registers: port 0xCD6 0x11 -> 0x11,")) << Before;
  EXPECT_FALSE(Has(Before, "0x00000ABC")) << Before;
  EXPECT_FALSE(Has(Before, "0x12345678")) << Before;
  EXPECT_TRUE(Has(After, "Index registers: port 0xCD6 0x7F -> 0x7F, chipset window 0x00000ABC -> 0x00000ABC, host pair "
                         "0x12345678 -> 0x12345678 (as the interrupted code left them)"))
      << After;
  // And every SMI and sleep entry after it, not only the next.
  EXPECT_TRUE(Has(R.Part("entry to S4"), "Index registers: port 0xCD6 0x7F -> 0x7F, chipset window 0x00000ABC"))
      << R.Part("entry to S4");

  // The event is an entry of its own that touched nothing, with what it set.
  const auto Os = R.Named("os pm_index 0x7F");
  ASSERT_EQ(Os.size(), 1u);
  EXPECT_EQ(Os[0]->TotalAccesses(), 0u);
  EXPECT_EQ(Os[0]->Details["os"], (nlohmann::json{{"key", "pm_index"}, {"value", 0x7F}}));
  EXPECT_TRUE(Has(R.Part("os pm_index 0x7F"), "From now on the OS leaves pm_index 0x7F before each SMI and sleep entry"));
  ASSERT_EQ(R.Named("os host_index 0x12345678").size(), 1u);
  EXPECT_EQ(R.Named("os host_index 0x12345678")[0]->Details["os"]["value"], 0x12345678u);
}

// The bridge renumbered by an event: 0xB4 programs the chipset before it and skips it after,
// the chipset being on a bus the record does not name. The PM timer registers aimed and the
// configuration window moved from the event on, as their keys do for a whole run.
TEST(EventDelivery, OsEventsMoveTheBridgeTimerAndWindowFromThenOn) {
  const Ran R = RunOf(R"({"events": ["ready-to-lock", "ready-to-boot", "smi 0xB4", "os bridge_bus 0x09",
      "os pm_timer_port 0x1000", "os pm_timer_port_acts fast", "os window_base 0xC0000000", "smi 0xB4"]})");
  const auto Smis = R.Named("software SMI 0xB4");
  ASSERT_EQ(Smis.size(), 2u);
  EXPECT_GT(Smis[0]->Details["chipset_window_accesses"].get<uint64_t>(), 0u);
  EXPECT_TRUE(Smis[0]->Details["chipset_program_skipped"].is_null());
  EXPECT_EQ(Smis[1]->Details["chipset_window_accesses"], 0u);
  EXPECT_EQ(Smis[1]->Details["chipset_program_skipped"], "bridge register 0x19 holds bus 0x09, the chipset record names bus 0x04");
  const std::string Before = R.Part("software SMI 0xB4", 1), After = R.Part("software SMI 0xB4", 2);
  for (const char* Line : {"The OS renumbered the bridge: secondary and subordinate bus 0x09",
                           "The OS aimed the PM timer registers at port 0x1000",
                           "The OS moved the configuration window to 0xC0000000"}) {
    EXPECT_FALSE(Has(Before, Line)) << Line;
    EXPECT_TRUE(Has(After, Line)) << Line << "\n" << After;
  }
  EXPECT_EQ(R.Named("os pm_timer_port_acts fast").at(0)->Details["os"],
            (nlohmann::json{{"key", "pm_timer_port_acts"}, {"value", "fast"}}));
}

// The OS's own device sits only at a port of its own: with the timer registers aimed at the
// platform's timer port itself (0x0808 on the default board), the "fast" device the OS has is
// not what answers there, and 0xB3's delays run their asked time on the real timer.
TEST(EventDelivery, OsDeviceAtThePlatformsTimerPortIsNotWhatAnswers) {
  const Ran R = RunOf(R"({"events": ["os pm_timer_port 0x0808", "os pm_timer_port_acts fast", "ready-to-lock",
      "ready-to-boot", "smi 0xB3"]})");
  const auto Smis = R.Named("software SMI 0xB3");
  ASSERT_EQ(Smis.size(), 1u);
  ASSERT_FALSE(Smis[0]->Delays.empty());
  for (const Fwsim::DelayFact& D : Smis[0]->Delays) {
    // Within the driver's rounding of the tick (0.28 us counted for 0.2794 us); the OS's fast
    // device would end it after a 64th.
    EXPECT_GE(D.EndNs - D.StartNs, D.AskedUs * 1000 * 99 / 100) << "a delay of " << D.AskedUs << " us";
  }
}

// A command the controller takes 2 s over: the sequence of the resume's 0xB3 gives up on it at
// its bound, and the controller is still busy when the next 0xB3 comes. That sequence must not
// write a command register under the running command (the chipset model calls that a
// violation); it runs again once the controller shows the command done.
TEST(EventDelivery, CommandGivenUpInOneSmiIsNotWrittenOverInTheNext) {
  const Ran R = RunOf(R"({"chipset": {"board": {"command_delay_ns": 2000000000}},
      "events": ["ready-to-lock", "sleep S3", "resume S3", "smi 0xB3"]})");
  ASSERT_EQ(R.Named("software SMI 0xB3").size(), 1u) << R.Report;
  for (const Fwsim::EventFacts& E : R.Facts.Events) {
    EXPECT_TRUE(E.Violations.empty()) << E.Name << ": " << E.Violations.front().What;
  }
}

struct CommCase {
  std::string Event;
  std::string Status;               // what Communicate returned
  std::string Refused;              // why the SMM core refused the buffer unread ("": taken)
  uint64_t Handlers;                // the SMM core's handlers for the GUID
  uint64_t MessageLength, BufferBytes;
  std::string Buffer;
  std::vector<std::string> Shown;   // in the event's part of the report
  std::vector<std::string> NotShown;
};

// Each form after ready-to-lock, before ready-to-boot (the driver takes one request then). The
// driver's handler takes only a request of exactly 8 bytes with command 1, in a fixed buffer;
// the platform's close message receiver only a whole 16-byte message. The last case, a
// well-formed request, shows the refusals before it consumed nothing.
TEST(EventDelivery, EachCommunicationFormIsDeliveredAsTheCoreAndHandlersTakeIt) {
  const std::string Other = "1F2D63E1-FEBD-4DC7-9CC5-BA2B1CEF9C5B";
  const std::string Request = "8E2B6C41-37D5-4A90-B16E-52C90D7AE314";
  const char* Refusal = "QelS3Lib close request refused\n";
  const CommCase Cases[] = {
      {"communicate " + Other + " in reserved", "EFI_NOT_FOUND", "", 0, 16, 40, "reserved",
       {"SMM core: no handler for " + Other, "SMRAM: unchanged"}, {"SMM core refused"}},
      {"communicate " + Other + " size 0 in acpi-nvs", "EFI_NOT_FOUND", "", 0, 0, 24, "acpi-nvs",
       {"SMM core: no handler for " + Other}, {}},
      {"communicate " + Other + " size 100 in smram", "EFI_ACCESS_DENIED", "the buffer lies in SMRAM", 0, 100, 124, "smram",
       {"SMM core refused the buffer: the buffer lies in SMRAM", "SMRAM: unchanged"}, {"no handler"}},
      {"communicate s3-close-request in smram", "EFI_ACCESS_DENIED", "the buffer lies in SMRAM", 1, 8, 32, "smram",
       {"SMM core refused the buffer: the buffer lies in SMRAM", "SMRAM: unchanged"}, {Refusal}},
      {"communicate s3-close-request across smram", "EFI_ACCESS_DENIED", "the buffer lies partly in SMRAM", 1, 8, 32,
       "across smram", {"SMM core refused the buffer: the buffer lies partly in SMRAM", "SMRAM: unchanged"}, {Refusal}},
      {"communicate s3-close 0x1000 across smram", "EFI_ACCESS_DENIED", "the buffer lies partly in SMRAM", 1, 16, 40,
       "across smram", {"SMM core refused the buffer: the buffer lies partly in SMRAM"}, {"Close message receiver"}},
      // The request cut to 4 bytes, or padded to 16: the handler refuses both.
      {"communicate s3-close-request size 4 in runtime-services-data", "EFI_ACCESS_DENIED", "", 1, 4, 28,
       "runtime-services-data", {Refusal, "Test points: 0xB00A0846\n", "SMRAM: unchanged"}, {"SMM core refused"}},
      {"communicate s3-close-request size 16 in runtime-services-data", "EFI_ACCESS_DENIED", "", 1, 16, 40,
       "runtime-services-data", {Refusal, "Test points: 0xB00A0846\n"}, {}},
      // The request's GUID with 0x5A bytes: a command that is not close.
      {"communicate " + Request + " size 8 in runtime-services-data", "EFI_ACCESS_DENIED", "", 1, 8, 32,
       "runtime-services-data", {Refusal}, {}},
      // The close message cut to 15 bytes: the receiver refuses it, as every message that came in
      // through Communicate.
      {"communicate s3-close size 15 in acpi-nvs", "EFI_ACCESS_DENIED", "", 1, 15, 39, "acpi-nvs",
       {"Close message receiver: refused: the message came in through Communicate, not from SMM code"}, {}},
      // The request at its own size, given: taken, the table closed.
      {"communicate s3-close-request size 8 in runtime-services-data", "EFI_SUCCESS", "", 1, 8, 32,
       "runtime-services-data", {"Communicate returned EFI_SUCCESS", "Close message receiver: accepted"}, {Refusal}},
  };
  std::string Events = "\"ready-to-lock\"";
  for (const CommCase& C : Cases) Events += ", \"" + C.Event + "\"";
  const Ran R = RunOf("{\"events\": [" + Events + "]}");
  for (const CommCase& C : Cases) {
    SCOPED_TRACE(C.Event);
    const auto Found = R.Named(C.Event);
    ASSERT_EQ(Found.size(), 1u) << R.Report;
    const nlohmann::json& Comm = Found[0]->Details["communication"];
    EXPECT_EQ(Comm["status"], C.Status);
    EXPECT_EQ(Comm["refused"], C.Refused.empty() ? nlohmann::json() : nlohmann::json(C.Refused));
    EXPECT_EQ(Comm["handlers"], C.Handlers);
    EXPECT_EQ(Comm["message_length"], C.MessageLength);
    EXPECT_EQ(Comm["buffer_bytes"], C.BufferBytes);
    EXPECT_EQ(Comm["buffer"], C.Buffer);
    const std::string Part = R.Part(C.Event);
    EXPECT_TRUE(Has(Part, "Communicate returned " + C.Status)) << Part;
    for (const std::string& S : C.Shown) EXPECT_TRUE(Has(Part, S)) << "missing: " << S << "\n" << Part;
    for (const std::string& S : C.NotShown) EXPECT_FALSE(Has(Part, S)) << "unexpected: " << S << "\n" << Part;
    // Nothing of SMRAM was touched by a refused buffer, nothing broke any rule.
    EXPECT_TRUE(Found[0]->Violations.empty());
  }
  // The receiver saw the cut message whole as handed on: 24 + 15 bytes, and refused it.
  const nlohmann::json& Cut = R.Named("communicate s3-close size 15 in acpi-nvs")[0]->Details["communication"];
  ASSERT_EQ(Cut["close_messages"].size(), 1u);
  EXPECT_EQ(Cut["close_messages"][0]["message_bytes"], 39u);
  EXPECT_EQ(Cut["close_messages"][0]["accepted"], false);
}

// A refused buffer inside SMRAM is refused before the driver's handler is reached: a later
// ready-to-boot still closes the table with the driver's own request.
TEST(EventDelivery, RefusedSmramBufferLeavesTheCloseToReadyToBoot) {
  const Ran R = RunOf(R"({"events": ["ready-to-lock", "communicate s3-close-request in smram",
      "communicate s3-close-request across smram", "ready-to-boot"]})");
  EXPECT_TRUE(Has(R.Part("ready-to-boot"), "BootScriptLocked 1, TableClosed 1")) << R.Part("ready-to-boot");
  const auto Boot = R.Named("ready-to-boot");
  ASSERT_EQ(Boot.size(), 1u);
  EXPECT_EQ(Boot[0]->Details["s3_table_closed"], true);
}

}  // namespace
