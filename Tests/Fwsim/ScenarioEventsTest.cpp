// SPDX-License-Identifier: BSD-2-Clause-Patent
// The scenario's event texts: each form read into its fields, written back in its one printed
// form, and carried through a scenario file unchanged; forms that are no event refused with the
// event's index and what is wrong with it.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Tools/fwsim/Fwsim.h"

namespace {

using Fwsim::OsKey;
using Fwsim::ScenarioEvent;
using K = ScenarioEvent::Kind;
using Place = ScenarioEvent::Placement;

// A GUID of nobody's in this system, and its fields.
const char* const kOtherGuid = "1F2D63E1-FEBD-4DC7-9CC5-BA2B1CEF9C5B";
// The same GUID as its binary fields: Data1, Data2 and Data3 from the first three groups, then the
// eight bytes of the last two groups in text order. The tests compare it byte for byte with
// memcmp, so each field must match exactly what Parse fills in.
const EFI_GUID kOtherGuidValue = {0x1F2D63E1, 0xFEBD, 0x4DC7, {0x9C, 0xC5, 0xBA, 0x2B, 0x1C, 0xEF, 0x9C, 0x5B}};

// Builds the expected event for a plain form. Every field other than What and Value keeps its
// ScenarioEvent default, so Parse must leave those same defaults for the field checks and
// operator== to agree.
ScenarioEvent Event(K What, uint64_t Value = 0) {
  ScenarioEvent E;
  E.What = What;
  E.Value = Value;
  return E;
}
// For pm_timer_port_acts the Value is the position of the word among nothing, alternating and fast
// (0, 1, 2), not a register value.
ScenarioEvent Os(OsKey Key, uint64_t Value) {
  ScenarioEvent E = Event(K::Os, Value);
  E.Key = Key;
  return E;
}
// An empty Length stands for a text with no "size" word. Place::Memory with an empty Type stands
// for a text with no placement at all, as in "communicate s3-close-request". "in smram" and
// "across smram" are expressed through Where rather than through Type.
ScenarioEvent Comm(K What, std::optional<uint64_t> Length = {}, Place Where = Place::Memory, const std::string& Type = {}) {
  ScenarioEvent E = Event(What);
  E.MessageLength = Length;
  E.Place = Where;
  E.MemoryType = Type;
  return E;
}
// HasValue marks that the text named an address after s3-close. Comm(K::CloseMessage) alone leaves
// it false, which is how the table tells "communicate s3-close" apart from a form that carries an
// address.
ScenarioEvent Close(uint64_t PrivateData, std::optional<uint64_t> Length = {}, Place Where = Place::Memory,
                    const std::string& Type = {}) {
  ScenarioEvent E = Comm(K::CloseMessage, Length, Where, Type);
  E.Value = PrivateData;
  E.HasValue = true;
  return E;
}
// Only the GUID form sets Guid. The s3-close forms keep the default Guid, and the memcmp check in
// the first test holds them to it.
ScenarioEvent Other(std::optional<uint64_t> Length = {}, Place Where = Place::Memory, const std::string& Type = {}) {
  ScenarioEvent E = Comm(K::Communicate, Length, Where, Type);
  E.Guid = kOtherGuidValue;
  return E;
}

// One table row. The same rows feed both the parse-and-print test and the scenario-file test.
struct FormCase {
  std::string Text;     // as a scenario may give it
  ScenarioEvent Want;   // what it reads as
  std::string Printed;  // how it is written back (empty: as given)
};

// A function-local static, so the table is built once on first use and shared by both tests. Its
// order is also the order of the events in the scenario file built from it. The Printed column
// shows the one written form. "smi 0x5" becomes "smi 0x05" and 0x808 becomes "0x0808", each padded
// to its register's width in uppercase hex. The decimal 4026531840 becomes 0xF0000000. A size of
// 0x10 is written back as decimal 16, and a lowercase GUID comes back uppercase.
const std::vector<FormCase>& Forms() {
  static const std::vector<FormCase> kForms = {
      // Today's texts, unchanged.
      {"ready-to-lock", Event(K::ReadyToLock), ""},
      {"ready-to-boot", Event(K::ReadyToBoot), ""},
      {"exit-boot-services", Event(K::ExitBootServices), ""},
      {"smi 0xB3", Event(K::SwSmi, 0xB3), ""},
      {"smi 0x5", Event(K::SwSmi, 5), "smi 0x05"},
      {"smi 0xff", Event(K::SwSmi, 0xFF), "smi 0xFF"},
      {"sleep S3", Event(K::Sleep, 3), ""},
      {"resume S3", Event(K::Resume, 3), ""},
      {"communicate s3-close-request", Comm(K::CloseRequest), ""},
      {"communicate s3-close-request in reserved", Comm(K::CloseRequest, {}, Place::Memory, "reserved"), ""},
      {"communicate s3-close", Comm(K::CloseMessage), ""},
      {"communicate s3-close in acpi-nvs", Comm(K::CloseMessage, {}, Place::Memory, "acpi-nvs"), ""},
      {"communicate s3-close 0x7E001000", Close(0x7E001000), ""},
      {"communicate s3-close 0xffffffffffffffff in conventional",
       Close(~0ull, {}, Place::Memory, "conventional"), "communicate s3-close 0xFFFFFFFFFFFFFFFF in conventional"},
      // What the OS leaves in the hardware, each as wide as its register.
      {"os window_base 0xC0000000", Os(OsKey::WindowBase, 0xC0000000), ""},
      {"os window_base 0x10000000", Os(OsKey::WindowBase, 0x10000000), ""},
      {"os window_base 4026531840", Os(OsKey::WindowBase, 0xF0000000), "os window_base 0xF0000000"},
      {"os pm_timer_port 0x808", Os(OsKey::PmTimerPort, 0x808), "os pm_timer_port 0x0808"},
      {"os pm_timer_port 0xFFFF", Os(OsKey::PmTimerPort, 0xFFFF), ""},
      {"os pm_timer_port_acts nothing", Os(OsKey::PmTimerPortActs, 0), ""},
      {"os pm_timer_port_acts alternating", Os(OsKey::PmTimerPortActs, 1), ""},
      {"os pm_timer_port_acts fast", Os(OsKey::PmTimerPortActs, 2), ""},
      {"os pm1_control_port 0x0804", Os(OsKey::Pm1ControlPort, 0x804), ""},
      {"os pm_index 127", Os(OsKey::PmIndex, 0x7F), "os pm_index 0x7F"},
      {"os pm_index 0x00", Os(OsKey::PmIndex, 0), ""},
      {"os window_index 0xabc", Os(OsKey::WindowIndex, 0xABC), "os window_index 0x00000ABC"},
      {"os window_index 0xFFFFFFFF", Os(OsKey::WindowIndex, 0xFFFFFFFF), ""},
      {"os host_index 0x12345678", Os(OsKey::HostIndex, 0x12345678), ""},
      {"os bridge_bus 0xFF", Os(OsKey::BridgeBus, 0xFF), ""},
      // The general communication.
      {std::string("communicate ") + kOtherGuid, Other(), ""},
      {"communicate 1f2d63e1-febd-4dc7-9cc5-ba2b1cef9c5b size 0x10", Other(16),
       std::string("communicate ") + kOtherGuid + " size 16"},
      {std::string("communicate ") + kOtherGuid + " size 0 in runtime-services-data",
       Other(0, Place::Memory, "runtime-services-data"), ""},
      {std::string("communicate ") + kOtherGuid + " across smram", Other({}, Place::AcrossSmram), ""},
      {"communicate s3-close-request size 3 in smram", Comm(K::CloseRequest, 3, Place::InSmram), ""},
      {"communicate s3-close-request size 65536", Comm(K::CloseRequest, 65536), ""},
      {"communicate s3-close size 16 in boot-services-data", Comm(K::CloseMessage, 16, Place::Memory, "boot-services-data"),
       ""},
      {"communicate s3-close 0x10 size 40 across smram", Close(0x10, 40, Place::AcrossSmram), ""},
      {"communicate s3-close 0x7E000000 in smram", Close(0x7E000000, {}, Place::InSmram), ""},
  };
  // Callers get a reference to the shared static, never a copy.
  return kForms;
}

// ASSERT_TRUE inside the loop returns from the whole test, so a form that fails to parse hides the
// rows after it. SCOPED_TRACE names the row in every failure message.
TEST(ScenarioEvents, EachFormReadsIntoItsFieldsAndPrintsBack) {
  for (const FormCase& C : Forms()) {
    SCOPED_TRACE(C.Text);
    ScenarioEvent Got;
    ASSERT_TRUE(ScenarioEvent::Parse(C.Text, Got));
    EXPECT_EQ(Got.What, C.Want.What);
    EXPECT_EQ(Got.Value, C.Want.Value);
    EXPECT_EQ(Got.HasValue, C.Want.HasValue);
    EXPECT_EQ(Got.MemoryType, C.Want.MemoryType);
    EXPECT_EQ(Got.MessageLength, C.Want.MessageLength);
    EXPECT_EQ(Got.Place, C.Want.Place);
    // Key is compared only for os events, because the other helpers never set it.
    if (Got.What == K::Os) EXPECT_EQ(Got.Key, C.Want.Key);
    // The whole EFI_GUID is compared as raw bytes, in addition to the operator== check below.
    EXPECT_EQ(std::memcmp(&Got.Guid, &C.Want.Guid, sizeof(EFI_GUID)), 0);
    EXPECT_TRUE(Got == C.Want);
    // An empty Printed means the given text is already the written form. For example, "sleep S3"
    // must print exactly as "sleep S3".
    const std::string Printed = C.Printed.empty() ? C.Text : C.Printed;
    EXPECT_EQ(Got.Text(), Printed);
    // The printed form reads back to the same event.
    ScenarioEvent Again;
    // Parsing the written form must give back an equal event, so Text() and Parse agree in both
    // directions.
    ASSERT_TRUE(ScenarioEvent::Parse(Printed, Again));
    EXPECT_TRUE(Again == Got) << Again.Text();
  }
}

// Every form through a scenario file: written by ToJson and read back by FromJson, the events
// are the same, in the same order.
TEST(ScenarioEvents, EveryFormSurvivesTheScenarioFile) {
  // Builds the JSON array body by hand. Every element is followed by ", ", and the final
  // ready-to-lock closes the list without a trailing comma.
  std::string List;
  for (const FormCase& C : Forms()) {
    // "resume S3" only ever follows "sleep S3".
    if (C.Text == "resume S3") List += "\"sleep S3\", ";
    List += "\"" + C.Text + "\", ";
  }
  List += "\"ready-to-lock\"";
  const Fwsim::Scenario S = Fwsim::Scenario::FromJson("{\"events\": [" + List + "]}");
  // A full trip through the file format: FromJson, then ToJson, then FromJson again. Events are
  // compared by index, which checks both their content and their order.
  const Fwsim::Scenario Back = Fwsim::Scenario::FromJson(S.ToJson());
  ASSERT_EQ(Back.Events.size(), S.Events.size());
  ASSERT_EQ(S.Events.size(), Forms().size() + 2);
  for (size_t I = 0; I < S.Events.size(); ++I) {
    EXPECT_TRUE(Back.Events[I] == S.Events[I]) << I << ": " << S.Events[I].Text() << " came back as " << Back.Events[I].Text();
  }
  // Writing the re-read scenario must give the same JSON text again, so ToJson is stable under a
  // round trip.
  EXPECT_EQ(Back.ToJson(), S.ToJson());
}

// A form that is no event is refused naming the event's place in the list and what is wrong.
TEST(ScenarioEvents, BadFormsAreRefusedNamingTheEvent) {
  // G is used below to build the GUID rows that add size or placement words.
  const std::string G = kOtherGuid;
  // Each Message is the expected opening of the error text. Byte-sized keys report the value in
  // hex, so "os bridge_bus 256" is reported as 0x100. Sizes are reported in decimal, so
  // 0x100000000 is reported as 4294967296. The doubled space in the last row yields an empty word,
  // which is refused as unexpected "".
  const struct {
    std::string Text;
    std::string Message;  // after "scenario field \"events[2]\": "
  } Cases[] = {
      {"sleep S6", "unknown event \"sleep S6\""},
      {"smi 0x100", "unknown event \"smi 0x100\""},
      {"smi 0xZZ", "unknown event \"smi 0xZZ\""},
      {"os", "an os event is \"os KEY VALUE\""},
      {"os pm_index", "an os event is \"os KEY VALUE\""},
      {"os pm_index 0x7F 0x7F", "an os event is \"os KEY VALUE\""},
      {"os pm_timer 0x808", "unknown OS key \"pm_timer\" (expected one of window_base, pm_timer_port,"},
      {"os PM_INDEX 1", "unknown OS key \"PM_INDEX\""},
      {"os pm_index 0x100", "os pm_index: 0x100 is above 0xFF (a byte)"},
      {"os bridge_bus 256", "os bridge_bus: 0x100 is above 0xFF (a byte)"},
      {"os pm_timer_port 0x10000", "os pm_timer_port: 0x10000 is above 0xFFFF (an I/O port)"},
      {"os pm1_control_port 65536", "os pm1_control_port: 0x10000 is above 0xFFFF (an I/O port)"},
      {"os window_index 0x100000000", "os window_index: 0x100000000 is above 0xFFFFFFFF (32 bits)"},
      {"os host_index 0x100000000", "os host_index: 0x100000000 is above 0xFFFFFFFF (32 bits)"},
      {"os window_base 0xE0000000", "os window_base: 0xE0000000 is no window base"},
      {"os window_base 0", "os window_base: 0x0 is no window base"},
      {"os window_base 0xC8000000", "os window_base: 0xC8000000 is no window base"},
      {"os window_base 0x100000000", "os window_base: 0x100000000 is no window base"},
      {"os pm_index 0xZZ", "os pm_index: expected a number (0x... or decimal), got \"0xZZ\""},
      {"os pm_index -1", "os pm_index: expected a number"},
      {"os host_index 0x10000000000000000", "os host_index: number too large"},
      {"os pm_timer_port_acts slow", "os pm_timer_port_acts: expected \"nothing\", \"alternating\" or \"fast\", got \"slow\""},
      {"communicate", "unknown event \"communicate\""},
      {"communicate s3-closer", "communicate: expected s3-close-request, s3-close or a GUID"},
      {"communicate 1F2D63E1-FEBD-4DC7-9CC5-BA2B1CEF9C5", "communicate: expected s3-close-request, s3-close or a GUID"},
      {"communicate 1F2D63E1-FEBD-4DC7-9CC5-BA2B1CEF9CXY",
       "communicate: expected s3-close-request, s3-close or a GUID as XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX, got "},
      {"communicate 1F2D63E1FEBD-4DC7-9CC5-BA2B1CEF9C5B0",
       "communicate: expected s3-close-request, s3-close or a GUID as XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX, got "},
      {"communicate s3-close-request size 65537", "communicate: size 65537 is above the largest allowed, 65536"},
      {"communicate " + G + " size 0x100000000", "communicate: size 4294967296 is above the largest allowed, 65536"},
      {"communicate s3-close-request size", "communicate: \"size\" needs a number of bytes"},
      {"communicate s3-close-request size -1", "communicate: size: expected a number (decimal or 0x...), got \"-1\""},
      {"communicate s3-close-request size 0x", "communicate: size: expected a number"},
      {"communicate s3-close-request in smram size 4", "communicate: unexpected \"size\""},
      {"communicate s3-close-request in heap", "communicate: unknown memory \"heap\""},
      {"communicate s3-close-request in", "communicate: \"in\" needs where the buffer lies"},
      {"communicate s3-close-request across reserved", "communicate: expected \"across smram\""},
      {"communicate s3-close-request 0x10", "communicate: unexpected \"0x10\""},
      {"communicate s3-close 0x", "communicate s3-close: bad address \"0x\""},
      {"communicate s3-close 0xZZ", "communicate s3-close: bad address \"0xZZ\""},
      {"communicate s3-close 0x10000000000000000", "communicate s3-close: address too large"},
      {"communicate " + G + " in reserved in acpi-nvs", "communicate: unexpected \"in\""},
      {"communicate " + G + " 0x10", "communicate: unexpected \"0x10\""},
      {"communicate s3-close-request  in reserved", "communicate: unexpected \"\""},
  };
  // Each bad text is checked twice: once by Parse directly, and once through a full scenario file.
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Text);
    ScenarioEvent Ignored;
    // Parse reports a bad form by returning false. Ignored is not inspected afterwards.
    EXPECT_FALSE(ScenarioEvent::Parse(C.Text, Ignored));
    try {
      // The bad text is placed third, after two valid events, so the error must name index 2. The
      // first two events must also be accepted for the error to reach the third.
      Fwsim::Scenario::FromJson(R"({"events": ["ready-to-lock", "smi 0xB3", ")" + C.Text + R"("]})");
      // Reached only if FromJson did not throw a ScenarioError.
      ADD_FAILURE() << "accepted";
    } catch (const Fwsim::ScenarioError& E) {
      const std::string Want = "scenario field \"events[2]\": " + C.Message;
      // The error text is compared as a prefix only. This lets a Message stop early, as the
      // unknown OS key row does before the full key list.
      EXPECT_EQ(std::string(E.what()).compare(0, Want.size(), Want), 0) << E.what();
    }
  }
}

}  // namespace
