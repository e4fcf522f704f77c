// SPDX-License-Identifier: BSD-2-Clause-Patent
// The events of a scenario ("events"), in the order they are delivered: "ready-to-lock",
// "ready-to-boot", "smi 0xNN", "sleep S1" to "sleep S5", "resume S3" (right after "sleep S3"),
// what the OS leaves in the hardware from then on ("os KEY VALUE"), and what the OS may send
// through SMM communication: "communicate s3-close-request", "communicate s3-close",
// "communicate s3-close 0xADDRESS" or "communicate GUID", each with an optional "size N" and
// "in TYPE", "in smram" or "across smram".
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Tools/fwsim/Scenario/ScenarioJson.h"

namespace Fwsim {

// The names accepted after "in" in a communicate event. A match is kept in MemoryType as the text
// itself. The function-local static is built once, on the first call.
const std::vector<std::string>& CommunicateMemoryTypes() {
  static const std::vector<std::string> kTypes = {"boot-services-data", "runtime-services-data", "acpi-nvs",
                                                  "reserved", "conventional"};
  return kTypes;
}

// The names an os event takes as KEY. ReadOs casts a name's position to OsKey, and Text indexes
// this list with the OsKey value, so the list must stay in the enum's order.
const std::vector<std::string>& OsKeyNames() {
  static const std::vector<std::string> kNames = {"window_base", "pm_timer_port", "pm_timer_port_acts", "pm1_control_port",
                                                  "pm_index",    "window_index",  "host_index",         "bridge_bus"};
  return kNames;
}

namespace {

// The words that "os pm_timer_port_acts VALUE" accepts. A word's position becomes the event's
// Value: "nothing" is 0, "alternating" is 1 and "fast" is 2.
constexpr std::initializer_list<const char*> kOsPortKinds = {"nothing", "alternating", "fast"};

std::string HexText(uint64_t V, int Digits) { return Sim::Hex(V, Digits); }

// The value's text as an os event prints it: as wide as the register it names.
std::string OsValueText(OsKey K, uint64_t V) {
  switch (K) {
    case OsKey::WindowBase: return HexText(V, 8);
    case OsKey::PmTimerPort:
    case OsKey::Pm1ControlPort: return HexText(V, 4);
    // A Value outside 0 to 2 prints as "nothing" instead of indexing past the list.
    case OsKey::PmTimerPortActs: return V < kOsPortKinds.size() ? kOsPortKinds.begin()[V] : "nothing";
    case OsKey::PmIndex:
    case OsKey::BridgeBus: return HexText(V, 2);
    case OsKey::WindowIndex:
    case OsKey::HostIndex: return HexText(V, 8);
  }
  return HexText(V, 0);
}

std::string SizeText(const std::optional<uint64_t>& Length) {
  return Length ? " size " + std::to_string(*Length) : std::string();
}

std::string PlaceText(const ScenarioEvent& E) {
  switch (E.Place) {
    case ScenarioEvent::Placement::InSmram: return " in smram";
    case ScenarioEvent::Placement::AcrossSmram: return " across smram";
    case ScenarioEvent::Placement::Memory: break;
  }
  // Memory placement with no memory type named prints nothing, so a "communicate GUID" read
  // without "in" is written back without one.
  return E.MemoryType.empty() ? std::string() : " in " + E.MemoryType;
}

// The words of an event's text, split at single blanks (an empty word: two blanks in a row).
std::vector<std::string> Words(const std::string& T) {
  std::vector<std::string> W;
  size_t From = 0;
  for (;;) {
    const size_t Blank = T.find(' ', From);
    // Splitting at every blank means the result is never empty. "" gives one empty word, and "os a
    // b" gives "os", "a", "", "b", so W[0] always exists for Read.
    W.push_back(T.substr(From, Blank == std::string::npos ? std::string::npos : Blank - From));
    if (Blank == std::string::npos) return W;
    From = Blank + 1;
  }
}

// Fail throws, so callers can end a path with Unknown where a value would otherwise be needed, as
// Read does at its end.
[[noreturn]] void Unknown(const std::string& Path, const std::string& T) {
  ScenarioJson::Fail(Path, "unknown event " + ScenarioJson::Quote(T) +
                               " (expected \"ready-to-lock\", \"ready-to-boot\", \"smi 0xNN\", \"sleep S1\" to \"sleep S5\", "
                               "\"exit-boot-services\", \"resume S3\", \"os KEY VALUE\", "
                               "\"communicate s3-close-request [size N] [in TYPE]\", "
                               "\"communicate s3-close [0xADDRESS] [size N] [in TYPE]\" or \"communicate GUID [size N] [in TYPE]\")");
}

std::string ShortWord(const std::string& W) { return ScenarioJson::Quote(W); }

// "os KEY VALUE": the value checked as the chipset.os key of the same name checks it.
ScenarioEvent ReadOs(const std::vector<std::string>& W, const std::string& Path, const std::string& T) {
  // An os event needs exactly three words. An extra blank makes an empty word, and so a fourth
  // word.
  if (W.size() != 3) ScenarioJson::Fail(Path, "an os event is \"os KEY VALUE\", got " + ScenarioJson::Quote(T));
  const auto& Names = OsKeyNames();
  const auto It = std::find(Names.begin(), Names.end(), W[1]);
  if (It == Names.end()) {
    std::string List;
    for (const std::string& N : Names) List += (List.empty() ? "" : ", ") + N;
    ScenarioJson::Fail(Path, "unknown OS key " + ShortWord(W[1]) + " (expected one of " + List + ")");
  }
  ScenarioEvent E;
  E.What = ScenarioEvent::Kind::Os;
  E.Key = static_cast<OsKey>(It - Names.begin());
  const std::string Where = "os " + W[1];
  if (E.Key == OsKey::PmTimerPortActs) {
    size_t I = 0;
    for (const char* K : kOsPortKinds) {
      // The comma expression stores the word's position in Value and then returns E.
      if (W[2] == K) return E.Value = I, E;
      ++I;
    }
    ScenarioJson::Fail(Path, Where + ": expected \"nothing\", \"alternating\" or \"fast\", got " + ShortWord(W[2]));
  }
  bool TooLarge = false;
  const std::optional<uint64_t> N = Sim::ReadNumber(W[2], &TooLarge);
  if (!N) {
    ScenarioJson::Fail(Path, Where + (TooLarge ? ": number too large: " : ": expected a number (0x... or decimal), got ") +
                                 ShortWord(W[2]));
  }
  // Keys not listed below take the one-byte limit: pm_index, bridge_bus, and window_base before
  // its own check. pm_timer_port_acts never reaches this point, because it returned or failed
  // above.
  uint64_t Max = 0xFF;
  const char* What = "a byte";
  switch (E.Key) {
    case OsKey::PmTimerPort:
    case OsKey::Pm1ControlPort: Max = 0xFFFF, What = "an I/O port"; break;
    case OsKey::WindowIndex:
    case OsKey::HostIndex: Max = 0xFFFFFFFF, What = "32 bits"; break;
    default: break;
  }
  // A window base is judged by PlausibleWindowBase instead of a maximum: 0x80000000 passes and
  // 0x80100000 fails.
  if (E.Key == OsKey::WindowBase) {
    if (!ScenarioJson::PlausibleWindowBase(*N)) {
      ScenarioJson::Fail(Path, Where + ": " + HexText(*N, 0) + " is no window base: it must be a multiple of 0x10000000 " +
                                   "below 4 GiB other than 0 and 0xE0000000");
    }
  } else if (*N > Max) {
    ScenarioJson::Fail(Path, Where + ": " + HexText(*N, 0) + " is above " + HexText(Max, 0) + " (" + What + ")");
  }
  E.Value = *N;
  return E;
}

// "communicate s3-close-request|s3-close [0xADDRESS]|GUID [size N] [in TYPE|in smram|across smram]".
ScenarioEvent ReadCommunicate(const std::vector<std::string>& W, const std::string& Path, const std::string& T) {
  using K = ScenarioEvent::Kind;
  if (W.size() < 2) Unknown(Path, T);
  ScenarioEvent E;
  size_t I = 2;
  if (W[1] == "s3-close-request") {
    E.What = K::CloseRequest;
  } else if (W[1] == "s3-close") {
    E.What = K::CloseMessage;
    // Only a word that starts with "0x" is taken as an address. Anything else is left for the size
    // and place checks, so "communicate s3-close size 8" has no address and HasValue stays false.
    if (I < W.size() && W[I].compare(0, 2, "0x") == 0) {
      bool TooLarge = false;
      const std::optional<uint64_t> A = Sim::ReadNumber(W[I], &TooLarge);
      // A bare "0x" is refused here, whatever ReadNumber makes of it.
      if (!A || W[I].size() == 2) {
        ScenarioJson::Fail(Path, std::string("communicate s3-close: ") + (TooLarge ? "address too large: " : "bad address ") +
                                     ShortWord(W[I]));
      }
      E.Value = *A;
      E.HasValue = true;
      ++I;
    }
  } else {
    E.What = K::Communicate;
    try {
      // The word is wrapped in a Json value and read by the scenario GUID reader. Its error is
      // replaced by one that names all three forms of WHAT.
      E.Guid = ScenarioJson::Guid(ScenarioJson::Json(W[1]), Path);
    } catch (const ScenarioError&) {
      ScenarioJson::Fail(Path, "communicate: expected s3-close-request, s3-close or a GUID as "
                               "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX, got " + ShortWord(W[1]));
    }
  }
  // "size" needs its number as the very next word. The limit kMaxCommunicateSize is inclusive.
  if (I < W.size() && W[I] == "size") {
    if (I + 1 >= W.size()) ScenarioJson::Fail(Path, "communicate: \"size\" needs a number of bytes");
    bool TooLarge = false;
    const std::optional<uint64_t> N = Sim::ReadNumber(W[I + 1], &TooLarge);
    if (!N) ScenarioJson::Fail(Path, "communicate: size: expected a number (decimal or 0x...), got " + ShortWord(W[I + 1]));
    if (*N > kMaxCommunicateSize) {
      ScenarioJson::Fail(Path, "communicate: size " + std::to_string(*N) + " is above the largest allowed, " +
                                   std::to_string(kMaxCommunicateSize));
    }
    E.MessageLength = *N;
    I += 2;
  }
  if (I < W.size() && (W[I] == "in" || W[I] == "across")) {
    if (I + 1 >= W.size()) ScenarioJson::Fail(Path, "communicate: \"" + W[I] + "\" needs where the buffer lies");
    const std::string& Where = W[I + 1];
    const auto& Types = CommunicateMemoryTypes();
    // "across" pairs only with "smram". "in smram" sets InSmram, while "in TYPE" leaves Place at
    // its default and records TYPE in MemoryType.
    if (W[I] == "across") {
      if (Where != "smram") ScenarioJson::Fail(Path, "communicate: expected \"across smram\", got \"across\" " + ShortWord(Where));
      E.Place = ScenarioEvent::Placement::AcrossSmram;
    } else if (Where == "smram") {
      E.Place = ScenarioEvent::Placement::InSmram;
    } else if (std::find(Types.begin(), Types.end(), Where) != Types.end()) {
      E.MemoryType = Where;
    } else {
      std::string List;
      // Every name is followed by ", ", so the message ends "..., conventional, or smram)".
      for (const std::string& N : Types) List += N + ", ";
      ScenarioJson::Fail(Path, "communicate: unknown memory " + ShortWord(Where) + " (expected " + List + "or smram)");
    }
    I += 2;
  }
  // Anything left over is an error here rather than ignored, for example "size" placed after "in",
  // or a part given twice.
  if (I < W.size()) {
    ScenarioJson::Fail(Path, "communicate: unexpected " + ShortWord(W[I]) +
                                 " (the form is: communicate WHAT [0xADDRESS] [size N] [in TYPE|in smram|across smram])");
  }
  return E;
}

}  // namespace

// Prints an event in the form Read accepts. WriteEvents uses it to save a scenario's events.
std::string ScenarioEvent::Text() const {
  switch (What) {
    case Kind::ExitBootServices: return "exit-boot-services";
    case Kind::ReadyToLock: return "ready-to-lock";
    case Kind::ReadyToBoot: return "ready-to-boot";
    case Kind::SwSmi: {
      char B[16];
      // Read keeps a software SMI value at or below 0xFF, so this prints two hex digits: value 5
      // becomes "smi 0x05".
      std::snprintf(B, sizeof B, "smi 0x%02llX", static_cast<unsigned long long>(Value));
      return B;
    }
    case Kind::Sleep: return "sleep S" + std::to_string(Value);
    case Kind::Resume: return "resume S3";
    case Kind::CloseRequest: return "communicate s3-close-request" + SizeText(MessageLength) + PlaceText(*this);
    case Kind::CloseMessage: {
      if (!HasValue) return "communicate s3-close" + SizeText(MessageLength) + PlaceText(*this);
      char B[48];
      // "communicate s3-close 0x" is 23 characters. A 64-bit value adds at most 16 hex digits plus
      // the terminator, 40 in all, which fits the 48-byte buffer.
      std::snprintf(B, sizeof B, "communicate s3-close 0x%llX", static_cast<unsigned long long>(Value));
      return B + SizeText(MessageLength) + PlaceText(*this);
    }
    case Kind::Os: {
      const size_t K = static_cast<size_t>(Key);
      // A key outside OsKeyNames prints as "?".
      return "os " + (K < OsKeyNames().size() ? OsKeyNames()[K] : std::string("?")) + " " + OsValueText(Key, Value);
    }
    case Kind::Communicate: return "communicate " + Fv::GuidText(Guid) + SizeText(MessageLength) + PlaceText(*this);
  }
  return "";
}

ScenarioEvent ScenarioEvent::Read(const std::string& Text, const std::string& Path) {
  // The fixed words are compared whole, before any splitting. Each returns its Kind and Value with
  // the other fields at their defaults.
  if (Text == "exit-boot-services") return {Kind::ExitBootServices, 0};
  if (Text == "ready-to-lock") return {Kind::ReadyToLock, 0};
  if (Text == "ready-to-boot") return {Kind::ReadyToBoot, 0};
  if (Text == "resume S3") return {Kind::Resume, 3};
  // "smi 0xNN": a software SMI value is one byte.
  if (Text.size() >= 7 && Text.size() <= 8 && Text.compare(0, 6, "smi 0x") == 0) {
    if (const std::optional<uint64_t> V = Sim::ReadNumber(Text.substr(4)); V && *V <= 0xFF) return {Kind::SwSmi, *V};
    Unknown(Path, Text);
  }
  // The text must be exactly "sleep S" and one digit from 1 to 5: "sleep S3" gives Sleep with
  // Value 3.
  if (Text.size() == 8 && Text.compare(0, 7, "sleep S") == 0 && Text[7] >= '1' && Text[7] <= '5') {
    return {Kind::Sleep, static_cast<uint64_t>(Text[7] - '0')};
  }
  const std::vector<std::string> W = Words(Text);
  // Only os and communicate events have further words to read. Every other text is unknown.
  if (W[0] == "os") return ReadOs(W, Path, Text);
  if (W[0] == "communicate") return ReadCommunicate(W, Path, Text);
  Unknown(Path, Text);
}

// Runs Read with the path "event" and reports failure by returning false. Out is assigned only
// when Read returns, so on failure it keeps what it held.
bool ScenarioEvent::Parse(const std::string& Text, ScenarioEvent& Out) {
  try {
    Out = Read(Text, "event");
    return true;
  } catch (const ScenarioError&) {
    return false;
  }
}

bool ScenarioEvent::operator==(const ScenarioEvent& O) const {
  // Every field is compared, the GUID byte by byte, so two events that print differently are never
  // equal.
  return What == O.What && Value == O.Value && HasValue == O.HasValue && MemoryType == O.MemoryType && Key == O.Key &&
         std::memcmp(&Guid, &O.Guid, sizeof Guid) == 0 && MessageLength == O.MessageLength && Place == O.Place;
}

namespace ScenarioJson {

void ReadEvents(const Json& V, Scenario& S) {
  // Clearing first means a scenario's "events" list replaces the default events entirely rather
  // than adding to them.
  S.Events.clear();
  for (size_t I = 0; I < Array(V, "events").size(); ++I) {
    // Each element must be a text. Errors name it by its place, such as "events[2]".
    const ScenarioEvent E = ScenarioEvent::Read(Text(V[I], At("events", I)), At("events", I));
    // The platform wakes only from the sleep it entered: nothing runs between the two.
    const bool AfterS3 = !S.Events.empty() && S.Events.back().What == ScenarioEvent::Kind::Sleep && S.Events.back().Value == 3;
    // The check looks only at the event just before this one. ["sleep S3", "resume S3"] passes.
    // ["sleep S3", "smi 0x01", "resume S3"] fails at the resume, and so does a second "resume S3"
    // in a row.
    if (E.What == ScenarioEvent::Kind::Resume && !AfterS3) Fail(At("events", I), "\"resume S3\" must come right after \"sleep S3\"");
    S.Events.push_back(E);
  }
}

Json WriteEvents(const Scenario& S) {
  Json Events = Json::array();
  // Each event is written as its Text, the same form ReadEvents reads.
  for (const ScenarioEvent& E : S.Events) Events.push_back(E.Text());
  return Events;
}

}  // namespace ScenarioJson

}  // namespace Fwsim
