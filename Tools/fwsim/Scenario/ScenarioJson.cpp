// SPDX-License-Identifier: BSD-2-Clause-Patent
// Reading and writing scenarios as JSON: the checked value readers, the text forms, and the
// whole scenario read over the default and written back.
#include "Tools/fwsim/Scenario/ScenarioJson.h"

#include <cstdio>
#include <map>
#include <set>

namespace Fwsim {

namespace ScenarioJson {

// Every reader here reports a bad value by throwing, so a call that returns has passed its checks.
// The message is prefixed with the field's path.
[[noreturn]] void Fail(const std::string& Path, const std::string& What) {
  throw ScenarioError("scenario field \"" + Path + "\": " + What);
}

std::string Describe(const Json& V) {
  // Lists and objects by their size only: a whole value is never written out into a message.
  if (V.is_array()) return "a list of " + std::to_string(V.size());
  if (V.is_object()) return "an object of " + std::to_string(V.size()) + " keys";
  std::string Text;
  if (V.is_string()) {
    const std::string& T = V.get_ref<const std::string&>();
    // A text is cut to its first 40 characters before quoting, and "..." goes in before the
    // closing quote. A 50-character text shows as its first 40 characters followed by ...".
    Text = Json(T.substr(0, 40)).dump();
    if (T.size() > 40) Text.insert(Text.size() - 1, "...");
  } else {
    Text = V.dump();
  }
  return std::string(V.type_name()) + " " + Text;
}

// Cuts long texts like Describe does, but puts the text in as it stands, without JSON escaping.
std::string Quote(const std::string& T) {
  return T.size() > 40 ? "\"" + T.substr(0, 40) + "...\"" : "\"" + T + "\"";
}

// An empty path gives the key alone, so top-level keys carry no leading dot. At gives forms such
// as "events[2]".
std::string Join(const std::string& Path, const std::string& Key) { return Path.empty() ? Key : Path + "." + Key; }
std::string At(const std::string& Path, size_t I) { return Path + "[" + std::to_string(I) + "]"; }

const Json& Object(const Json& V, const std::string& Path, std::initializer_list<const char*> Keys) {
  // Refuses any key not in Keys but requires none of them; callers check required keys themselves.
  // V is returned so the check can be used inline.
  if (!V.is_object()) Fail(Path.empty() ? "(top level)" : Path, "expected an object, got " + Describe(V));
  for (const auto& Item : V.items()) {
    bool Known = false;
    for (const char* K : Keys) Known = Known || Item.key() == K;
    if (!Known) Fail(Join(Path, Item.key()), "unknown key");
  }
  return V;
}

const Json& Array(const Json& V, const std::string& Path) {
  if (!V.is_array()) Fail(Path, "expected a list, got " + Describe(V));
  return V;
}

// Accepts a JSON unsigned integer or a text number. Negative integers, fractions and other types
// fail. Max is inclusive: with Max 0xFF, 255 passes and 256 fails.
uint64_t Unsigned(const Json& V, const std::string& Path, uint64_t Max) {
  uint64_t Value = 0;
  if (V.is_number_unsigned()) {
    Value = V.get<uint64_t>();
  } else if (V.is_string()) {
    // A text number: "0x" and hexadecimal digits, or decimal digits.
    const std::string T = V.get<std::string>();
    bool TooLarge = false;
    const std::optional<uint64_t> N = Sim::ReadNumber(T, &TooLarge);
    if (!N) Fail(Path, TooLarge ? "number too large: " + Quote(T) : "expected an unsigned number, got " + Describe(V));
    Value = *N;
  } else {
    Fail(Path, "expected an unsigned number (or a \"0x...\" text), got " + Describe(V));
  }
  if (Value > Max) {
    char B[64];
    std::snprintf(B, sizeof B, "%llu is above the largest allowed, %llu", static_cast<unsigned long long>(Value),
                  static_cast<unsigned long long>(Max));
    Fail(Path, B);
  }
  return Value;
}

bool PlausibleWindowBase(uint64_t Base) {
  // The base must be nonzero, at most 0xF0000000, with its low 28 bits clear, and not 0xE0000000.
  // Of the sixteen multiples of 0x10000000 below 4 GiB, this leaves fourteen.
  return Base != 0 && Base <= 0xF0000000 && (Base & 0x0FFFFFFF) == 0 && Base != 0xE0000000;
}

bool Bool(const Json& V, const std::string& Path) {
  if (!V.is_boolean()) Fail(Path, "expected true or false, got " + Describe(V));
  return V.get<bool>();
}

std::string Text(const Json& V, const std::string& Path) {
  if (!V.is_string()) Fail(Path, "expected a text, got " + Describe(V));
  return V.get<std::string>();
}

// Bytes: a text of hexadecimal pairs (blanks between pairs allowed) or a list of numbers.
std::vector<uint8_t> Bytes(const Json& V, const std::string& Path) {
  std::vector<uint8_t> Out;
  if (V.is_array()) {
    for (size_t I = 0; I < V.size(); ++I) Out.push_back(static_cast<uint8_t>(Unsigned(V[I], At(Path, I), 0xFF)));
    return Out;
  }
  if (!V.is_string()) Fail(Path, "expected bytes (a text of hex pairs or a list of numbers), got " + Describe(V));
  const std::string T = V.get<std::string>();
  // High holds the first digit of a pair, and is -1 between pairs.
  int High = -1;
  for (char Ch : T) {
    int Digit = -1;
    if (Ch >= '0' && Ch <= '9') Digit = Ch - '0';
    if (Ch >= 'a' && Ch <= 'f') Digit = Ch - 'a' + 10;
    if (Ch >= 'A' && Ch <= 'F') Digit = Ch - 'A' + 10;
    // A blank is skipped only between pairs. "0A 1b" gives 0A 1B, but "0 A" fails at the blank
    // because a pair was half read.
    if (Ch == ' ' && High < 0) continue;
    if (Digit < 0) Fail(Path, "expected hex byte pairs, found '" + std::string(1, Ch) + "'");
    if (High < 0) {
      High = Digit;
    } else {
      Out.push_back(static_cast<uint8_t>(High << 4 | Digit));
      High = -1;
    }
  }
  if (High >= 0) Fail(Path, "odd number of hex digits");
  return Out;
}

EFI_GUID Guid(const Json& V, const std::string& Path) {
  const std::string T = Text(V, Path);
  // 8-4-4-4-12 hexadecimal digits.
  auto Bad = [&] { Fail(Path, "expected a GUID as XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX, got " + Quote(T)); };
  // Exactly 36 characters with dashes at positions 8, 13, 18 and 23 leaves 32 digits, which is 16
  // byte pairs.
  if (T.size() != 36 || T[8] != '-' || T[13] != '-' || T[18] != '-' || T[23] != '-') Bad();
  std::string Digits;
  for (size_t I = 0; I < T.size(); ++I) {
    if (I == 8 || I == 13 || I == 18 || I == 23) continue;
    Digits += T[I];
  }
  std::vector<uint8_t> B;
  for (size_t I = 0; I + 1 < Digits.size(); I += 2) {
    const std::string Pair = Digits.substr(I, 2);
    // Each pair is checked before stoul, so stoul only ever sees two hex digits.
    if (Pair.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) Bad();
    B.push_back(static_cast<uint8_t>(std::stoul(Pair, nullptr, 16)));
  }
  if (B.size() != 16) Bad();
  EFI_GUID G{};
  // Data1 to Data3 are read big-endian from the text, and Data4 byte by byte.
  // "12345678-9abc-def0-1122-334455667788" gives Data1 0x12345678, Data2 0x9ABC, Data3 0xDEF0 and
  // Data4 11 22 33 44 55 66 77 88.
  G.Data1 = static_cast<UINT32>(B[0]) << 24 | static_cast<UINT32>(B[1]) << 16 | static_cast<UINT32>(B[2]) << 8 | B[3];
  G.Data2 = static_cast<UINT16>(B[4] << 8 | B[5]);
  G.Data3 = static_cast<UINT16>(B[6] << 8 | B[7]);
  for (size_t I = 0; I < 8; ++I) G.Data4[I] = B[8 + I];
  return G;
}

std::u16string Utf16(const std::string& T, const std::string& Path) {
  // The JSON reader has checked that the text is UTF-8.
  std::u16string Out;
  for (size_t I = 0; I < T.size();) {
    const uint8_t B0 = static_cast<uint8_t>(T[I]);
    uint32_t Cp = 0;
    size_t N = 1;
    // The lead byte gives the sequence length and its payload bits, and each following byte adds 6
    // bits. "é" as C3 A9 gives 3 << 6 | 0x29 = 0xE9.
    if (B0 < 0x80) Cp = B0;
    else if ((B0 & 0xE0) == 0xC0) Cp = B0 & 0x1F, N = 2;
    else if ((B0 & 0xF0) == 0xE0) Cp = B0 & 0x0F, N = 3;
    else Cp = B0 & 0x07, N = 4;
    if (I + N > T.size()) Fail(Path, "text is not UTF-8");
    for (size_t K = 1; K < N; ++K) Cp = Cp << 6 | (static_cast<uint8_t>(T[I + K]) & 0x3F);
    if (Cp == 0) Fail(Path, "text holds a NUL character");
    // A well-formed four-byte sequence decodes to U+10000 or above, so only one- to three-byte
    // characters pass.
    if (Cp > 0xFFFF) Fail(Path, "UCS-2 text cannot hold characters above U+FFFF");
    Out.push_back(static_cast<char16_t>(Cp));
    I += N;
  }
  return Out;
}

// Encodes UCS-2 values: below 0x80 as one byte, below 0x800 as two, otherwise three. 0xE9 gives C3
// A9, and 0x20AC gives E2 82 AC.
std::string Utf8(const std::u16string& T) {
  std::string Out;
  for (char16_t Ch : T) {
    const uint32_t Cp = Ch;
    if (Cp < 0x80) {
      Out.push_back(static_cast<char>(Cp));
    } else if (Cp < 0x800) {
      Out.push_back(static_cast<char>(0xC0 | Cp >> 6));
      Out.push_back(static_cast<char>(0x80 | (Cp & 0x3F)));
    } else {
      Out.push_back(static_cast<char>(0xE0 | Cp >> 12));
      Out.push_back(static_cast<char>(0x80 | ((Cp >> 6) & 0x3F)));
      Out.push_back(static_cast<char>(0x80 | (Cp & 0x3F)));
    }
  }
  return Out;
}

// Returns the text's position in Choices. The expected list is built while scanning and used only
// if nothing matched; for three choices it reads "a", "b" or "c".
size_t Choice(const Json& V, const std::string& Path, std::initializer_list<const char*> Choices) {
  const std::string T = Text(V, Path);
  size_t I = 0;
  std::string Expected;
  for (const char* C : Choices) {
    if (T == C) return I;
    Expected += std::string(I == 0 ? "" : I + 1 == Choices.size() ? " or " : ", ") + "\"" + C + "\"";
    ++I;
  }
  Fail(Path, "expected " + Expected + ", got " + Describe(V));
}

namespace {

const std::map<EFI_STATUS, const char*>& StatusNames() {
  // The table is a std::map, so Status lists the names in order of value, not in the order written
  // here.
  static const std::map<EFI_STATUS, const char*> Names = {
      {EFI_SUCCESS, "EFI_SUCCESS"},
      {EFI_LOAD_ERROR, "EFI_LOAD_ERROR"},
      {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
      {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},
      {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL"},
      {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
      {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
      {EFI_ACCESS_DENIED, "EFI_ACCESS_DENIED"},
      {EFI_ABORTED, "EFI_ABORTED"},
      {EFI_NOT_AVAILABLE_YET, "EFI_NOT_AVAILABLE_YET"}};
  return Names;
}

}  // namespace

EFI_STATUS Status(const Json& V, const std::string& Path) {
  const std::string T = Text(V, Path);
  std::string Known;
  for (const auto& [Value, Name] : StatusNames()) {
    if (T == Name) return Value;
    Known += std::string(Known.empty() ? "" : ", ") + Name;
  }
  Fail(Path, "expected a status name (" + Known + "), got " + Describe(V));
}

// Names a known status, and any other value falls back to Hex. StatusText does the same, but with
// 16 hex digits.
std::string StatusName(EFI_STATUS S) {
  auto It = StatusNames().find(S);
  return It != StatusNames().end() ? It->second : Hex(S);
}

std::string StatusText(EFI_STATUS S) {
  auto It = StatusNames().find(S);
  return It != StatusNames().end() ? It->second : Hex(S, 16);
}

// Writes hex pairs separated by blanks, so 0A 1B becomes "0A 1B", the text form Bytes reads. The
// 4-byte buffer holds " XX" and its terminator.
std::string BytesText(const std::vector<uint8_t>& Bytes) {
  std::string Out;
  for (size_t I = 0; I < Bytes.size(); ++I) {
    char B[4];
    std::snprintf(B, sizeof B, I == 0 ? "%02X" : " %02X", Bytes[I]);
    Out += B;
  }
  return Out;
}

}  // namespace ScenarioJson

namespace {

using namespace ScenarioJson;

// The deepest nesting of lists and objects a scenario needs is five (a patch's bytes as a
// list); anything much deeper is refused before it is parsed, so no reader or writer recurses
// over it.
constexpr size_t kMaxNesting = 16;

// The nesting depth of the JSON text's lists and objects, strings skipped; stops counting
// past Limit.
size_t Nesting(const std::string& Text, size_t Limit) {
  // Counts only brackets outside strings, skipping backslash escapes: {"a":[1,{"b":"[["}]} gives
  // 3. Counting stops as soon as Limit is passed, so the result is at most Limit + 1.
  size_t Depth = 0, Deepest = 0;
  bool InString = false, Escaped = false;
  for (char Ch : Text) {
    if (InString) {
      if (Escaped) Escaped = false;
      else if (Ch == '\\') Escaped = true;
      else if (Ch == '"') InString = false;
    } else if (Ch == '"') {
      InString = true;
    } else if (Ch == '[' || Ch == '{') {
      Deepest = std::max(Deepest, ++Depth);
      if (Deepest > Limit) break;
    } else if ((Ch == ']' || Ch == '}') && Depth > 0) {
      --Depth;
    }
  }
  return Deepest;
}

// Parses Source, refusing a key given twice in one object (the JSON library would silently
// keep the last): the message names the key's place in the scenario.
Json ParseWithoutDuplicates(const std::string& Source) {
  struct Frame {
    bool IsArray = false;
    size_t Index = 0;             // array: the element being read
    std::set<std::string> Keys;   // object: the keys seen so far
    std::string Key;              // object: the key being read
  };
  // Holds one Frame for each list or object open at the current point of the parse, outermost
  // first.
  std::vector<Frame> Frames;
  auto PathHere = [&Frames] {
    std::string Path;
    for (const Frame& F : Frames) Path = F.IsArray ? At(Path, F.Index) : Join(Path, F.Key);
    return Path;
  };
  // A value of the innermost list is done: the next one is the next element.
  auto ElementDone = [&Frames] {
    if (!Frames.empty() && Frames.back().IsArray) ++Frames.back().Index;
  };
  using Event = Json::parse_event_t;
  // The callback sees each event in text order and returns true to keep every value, so the result
  // is the same as a plain parse.
  return Json::parse(Source, [&](int, Event E, Json& Parsed) {
    switch (E) {
      case Event::object_start:
      case Event::array_start:
        Frames.push_back({E == Event::array_start});
        break;
      case Event::object_end:
      case Event::array_end:
        // A finished list or object is itself one value of its parent list, so the parent's index
        // moves on once it closes.
        Frames.pop_back();
        ElementDone();
        break;
      case Event::key: {
        Frame& F = Frames.back();
        F.Key = Parsed.get<std::string>();
        // Fail throws a ScenarioError, which is not one of the Json::exception types FromJson
        // catches, so the message with the key's path reaches the caller. Example: a second
        // "service" key in the first fault service gives "faults.services[0].service".
        if (!F.Keys.insert(F.Key).second) Fail(PathHere(), "key given twice");
        break;
      }
      case Event::value:
        ElementDone();
        break;
    }
    return true;
  });
}

}  // namespace

Scenario Scenario::FromJson(const std::string& Source) {
  // The depth check runs on the raw text, so input that is too deep is refused before any of it is
  // built.
  if (Nesting(Source, kMaxNesting) > kMaxNesting) {
    throw ScenarioError("not a scenario: lists and objects nested deeper than " + std::to_string(kMaxNesting) +
                        " levels");
  }
  Json V;
  try {
    V = ParseWithoutDuplicates(Source);
  } catch (const Json::exception& E) {
    // The library's message quotes what it last read, which may be a whole long text: cut it.
    std::string What = E.what();
    if (What.size() > 200) What = What.substr(0, 200) + "...";
    throw ScenarioError("not valid JSON: " + What);
  }
  // Parsing starts from Default, so every section or key the JSON leaves out keeps its default
  // value.
  Scenario S = Default();
  // Only these top-level keys are allowed. ReadPlatform gets the whole object and runs even when
  // neither "platform" nor "limits" is present.
  Object(V, "", {"description", "platform", "limits", "orvelle", "quarl", "chipset", "events", "faults"});
  if (V.contains("description")) S.Description = Text(V["description"], "description");
  ReadPlatform(V, S);
  if (V.contains("orvelle")) ReadHub(V["orvelle"], S);
  if (V.contains("quarl")) ReadSmm(V["quarl"], S);
  if (V.contains("chipset")) ReadChipset(V["chipset"], S);
  if (V.contains("events")) ReadEvents(V["events"], S);
  if (V.contains("faults")) ReadFaults(V["faults"], S);
  return S;
}

std::string Scenario::ToJson() const {
  Json All = Json::object();
  if (!Description.empty()) All["description"] = Description;
  const Json Platform = WritePlatform(*this);
  // The platform part's keys are merged into the top level instead of nesting under one key.
  for (const auto& [Key, Value] : Platform.items()) All[Key] = Value;
  All["orvelle"] = WriteHub(*this);
  All["quarl"] = WriteSmm(*this);
  All["chipset"] = WriteChipset(*this);
  All["events"] = WriteEvents(*this);
  All["faults"] = WriteFaults(*this);
  // The output uses two-space indentation and ends with a newline.
  return All.dump(2) + "\n";
}

}  // namespace Fwsim
