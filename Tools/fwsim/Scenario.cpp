// fwsim's scenario: the built-in default, and reading and writing it as JSON.
#include "Tools/fwsim/Scenario.h"

#include <cstdio>
#include <initializer_list>
#include <nlohmann/json.hpp>

#include "Library/ByteAccess.h"
#include "OrvelleDxe/OrvelleDxe.h"
#include "QuarlSmm/HobList.h"
#include "Simulator/QuarlChipsetConfig.h"

namespace Fwsim {

namespace {

using Json = nlohmann::ordered_json;

// Length of the setup buffer that DefaultSetup builds. A scenario read from JSON may give a setup
// of any length, because Bytes does not check its size.
constexpr size_t kSetupSize = 177;
// 64 << 20 is 67,108,864 bytes, or 64 MiB. This is the upper bound for quarl.smram_size.
constexpr uint64_t kMaxSmramSize = 64ull << 20;
// Upper bound for smu.delay_ns, board.command_delay_ns and board.port_shut_delay_ns. In
// nanoseconds it is 10,000,000,000.
constexpr uint64_t kMaxDelayNs = 10ull * 1000 * 1000 * 1000;  // ten seconds of virtual time
// GUID of the first default HOB. GuidText writes it back in the same 8-4-4-4-12 form that Guid
// parses.
constexpr EFI_GUID kPlatformHobGuid = {0x4ED4BF27, 0x4092, 0x42E9, {0x80, 0x7D, 0x52, 0x7B, 0x1D, 0x00, 0xC9, 0xBD}};

// ---- Default scenario -----------------------------------------------------------------

std::vector<uint8_t> RootPortPath(uint8_t Device) {
  // Device path bytes that differ only in the one byte taken from Device, which lets Default reuse
  // them for two entries. The last four bytes are 7F FF 04 00, the end-of-path node that
  // ReadOrvelle requires at the end.
  return {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00, 0x00,
          0x01, 0x01, 0x06, 0x00, 0x00, Device, 0x7F, 0xFF, 0x04, 0x00};
}

std::vector<uint8_t> DefaultSetup() {
  // Port-enable options in bytes 71-78: first group port 1, second group ports 0 and 3 off.
  constexpr uint8_t kPorts[8] = {1, 0, 1, 1, 0, 1, 1, 0};
  // Starts zero-filled, so only the bytes set below are non-zero.
  std::vector<uint8_t> Setup(kSetupSize, 0);
  Setup[14] = 0x03;
  // Fills bytes 51 to 70 with ascending values, for example Setup[51] = 0x10 and Setup[70] = 0x10
  // + 19 = 0x23.
  for (size_t I = 0; I < 20; ++I) Setup[51 + I] = static_cast<uint8_t>(0x10 + I);
  for (size_t I = 0; I < 8; ++I) Setup[71 + I] = kPorts[I];
  return Setup;
}

std::vector<HobEntry> DefaultHobs() {
  // The debug-register channel's buffer (for QuarlSmm), one left for another phase, and
  // another platform HOB before them.
  std::vector<uint8_t> Channel(32, 0);
  // The signature goes at offset 0 and a little-endian 64-bit value at offsets 24 to 31. Bytes 4
  // to 23 stay zero.
  WriteLe32(Channel.data(), Quarl::kDebugChannelSignature);
  WriteLe64(Channel.data() + 24, 0x00000000FED80000ull);
  // Index 0 is a GUID extension HOB and indexes 1 to 3 are heap buffer HOBs. Fields not named in a
  // designated initializer keep HobEntry's own initial values; only Hobs[2] sets Collect
  // explicitly.
  std::vector<HobEntry> Hobs(4);
  Hobs[0].Guid = kPlatformHobGuid;
  Hobs[0].Data = {0x01, 0x00, 0x00, 0x00};
  Hobs[1] = {.HeapBuffer = true, .Data = Channel, .BufferHandle = Quarl::kDebugChannelBufferHandle, .BufferKind = 8};
  Hobs[2] = {.HeapBuffer = true, .Data = {1, 2, 3, 4, 5, 6, 7, 8}, .BufferHandle = 0xA020, .BufferKind = 3, .Collect = 0};
  Hobs[3] = {.HeapBuffer = true, .Data = {0x51, 0x52, 0x4C}, .BufferHandle = 0xA031, .BufferKind = 3};
  return Hobs;
}

// ---- Reading --------------------------------------------------------------------------

[[noreturn]] void Fail(const std::string& Path, const std::string& What) {
  // Every reading error ends here, with the dotted path of the field. For example, an extra key
  // gives: scenario field "quarl.hobs[2].size": unknown key.
  throw ScenarioError("scenario field \"" + Path + "\": " + What);
}

// Gives the JSON type name plus its dump, truncated to 40 characters. A dump longer than 40 keeps
// its first 37 characters followed by "...".
std::string Describe(const Json& V) {
  std::string Text = V.dump();
  if (Text.size() > 40) Text = Text.substr(0, 37) + "...";
  return std::string(V.type_name()) + " " + Text;
}

// An empty Path gives the bare key, so top-level names get no leading dot. At("events", 3) gives
// "events[3]".
std::string Join(const std::string& Path, const std::string& Key) { return Path.empty() ? Key : Path + "." + Key; }
std::string At(const std::string& Path, size_t I) { return Path + "[" + std::to_string(I) + "]"; }

// Checks only that V is an object and that each of its keys is in Keys. Required keys are checked
// by the callers. It returns V so that calls can be chained.
const Json& Object(const Json& V, const std::string& Path, std::initializer_list<const char*> Keys) {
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

// Accepts a JSON unsigned integer or a text number. Negative and fractional JSON numbers fail the
// type test and reach the last branch. Max applies to both forms.
uint64_t Unsigned(const Json& V, const std::string& Path, uint64_t Max) {
  uint64_t Value = 0;
  if (V.is_number_unsigned()) {
    Value = V.get<uint64_t>();
  } else if (V.is_string()) {
    // A text number: "0x" and hexadecimal digits, or decimal digits.
    const std::string T = V.get<std::string>();
    // Hex needs more than two characters. This means "0x" alone is parsed as decimal and fails on
    // 'x'.
    const bool Hex = T.size() > 2 && T[0] == '0' && (T[1] == 'x' || T[1] == 'X');
    const size_t Start = Hex ? 2 : 0;
    const uint64_t Base = Hex ? 16 : 10;
    // Reached only for an empty text, since a hex text always has a digit after "0x".
    if (T.size() == Start) Fail(Path, "expected an unsigned number, got " + Describe(V));
    for (size_t I = Start; I < T.size(); ++I) {
      const char Ch = T[I];
      int Digit = -1;
      if (Ch >= '0' && Ch <= '9') Digit = Ch - '0';
      if (Hex && Ch >= 'a' && Ch <= 'f') Digit = Ch - 'a' + 10;
      if (Hex && Ch >= 'A' && Ch <= 'F') Digit = Ch - 'A' + 10;
      if (Digit < 0) Fail(Path, "expected an unsigned number, got " + Describe(V));
      // Checks before multiplying so that Value * Base + Digit never wraps past 2^64−1. For
      // "18446744073709551616", the last step has Value 1844674407370955161 and Digit 6, and
      // (2^64−1−6)/10 is 1844674407370955160, so the text is rejected. The digit 5 passes.
      if (Value > (~0ull - static_cast<uint64_t>(Digit)) / Base) Fail(Path, "number too large: " + T);
      Value = Value * Base + static_cast<uint64_t>(Digit);
    }
  } else {
    Fail(Path, "expected an unsigned number (or a \"0x...\" text), got " + Describe(V));
  }
  // The limit is tested after parsing. For example, "0x100" with Max 0xFF reports "256 is above
  // the largest allowed, 255".
  if (Value > Max) {
    char B[64];
    std::snprintf(B, sizeof B, "%llu is above the largest allowed, %llu", static_cast<unsigned long long>(Value),
                  static_cast<unsigned long long>(Max));
    Fail(Path, B);
  }
  return Value;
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
    // Each list element goes through Unsigned with a limit of 0xFF, so elements may also be text
    // such as "0xAB". Errors name the element, as in path[3].
    for (size_t I = 0; I < V.size(); ++I) Out.push_back(static_cast<uint8_t>(Unsigned(V[I], At(Path, I), 0xFF)));
    return Out;
  }
  if (!V.is_string()) Fail(Path, "expected bytes (a text of hex pairs or a list of numbers), got " + Describe(V));
  const std::string T = V.get<std::string>();
  int High = -1;
  for (char Ch : T) {
    int Digit = -1;
    if (Ch >= '0' && Ch <= '9') Digit = Ch - '0';
    if (Ch >= 'a' && Ch <= 'f') Digit = Ch - 'a' + 10;
    if (Ch >= 'A' && Ch <= 'F') Digit = Ch - 'A' + 10;
    // A blank is skipped only when no high digit is pending. "AB CD" gives AB CD, but "A B" fails
    // at the blank. Leading and trailing blanks are allowed.
    if (Ch == ' ' && High < 0) continue;
    if (Digit < 0) Fail(Path, "expected hex byte pairs, found '" + std::string(1, Ch) + "'");
    if (High < 0) {
      High = Digit;
    } else {
      // Combines the pending high nibble with this digit, for example "7F" gives 7 << 4 | 15 =
      // 0x7F.
      Out.push_back(static_cast<uint8_t>(High << 4 | Digit));
      High = -1;
    }
  }
  // Catches a dangling high digit. An empty text passes and gives an empty vector.
  if (High >= 0) Fail(Path, "odd number of hex digits");
  return Out;
}

EFI_GUID Guid(const Json& V, const std::string& Path) {
  const std::string T = Text(V, Path);
  // 8-4-4-4-12 hexadecimal digits.
  auto Bad = [&] { Fail(Path, "expected a GUID as XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX, got \"" + T + "\""); };
  // The length and dash positions are checked first. Removing the four dashes then leaves exactly
  // 32 characters, which is 16 pairs.
  if (T.size() != 36 || T[8] != '-' || T[13] != '-' || T[18] != '-' || T[23] != '-') Bad();
  std::string Digits;
  for (size_t I = 0; I < T.size(); ++I) {
    if (I == 8 || I == 13 || I == 18 || I == 23) continue;
    Digits += T[I];
  }
  std::vector<uint8_t> B;
  for (size_t I = 0; I + 1 < Digits.size(); I += 2) {
    const std::string Pair = Digits.substr(I, 2);
    // Each pair is checked before stoul, so any non-hex character, such as a blank or a sign, is
    // rejected through Bad.
    if (Pair.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) Bad();
    B.push_back(static_cast<uint8_t>(std::stoul(Pair, nullptr, 16)));
  }
  if (B.size() != 16) Bad();
  EFI_GUID G{};
  // Data1, Data2 and Data3 are read most significant digit first, and Data4 byte by byte. GuidText
  // prints the same layout, so a GUID written by ToJson parses back to the same value.
  G.Data1 = static_cast<UINT32>(B[0]) << 24 | static_cast<UINT32>(B[1]) << 16 | static_cast<UINT32>(B[2]) << 8 | B[3];
  G.Data2 = static_cast<UINT16>(B[4] << 8 | B[5]);
  G.Data3 = static_cast<UINT16>(B[6] << 8 | B[7]);
  for (size_t I = 0; I < 8; ++I) G.Data4[I] = B[8 + I];
  return G;
}

// Decodes by lead byte: below 0x80 is one byte, 110xxxxx starts two, 1110xxxx starts three, and
// any other lead starts four. Each following byte adds its low 6 bits. For "é", C3 A9 gives 0x03
// << 6 | 0x29 = 0xE9.
std::u16string Utf16(const std::string& T, const std::string& Path) {
  // The JSON reader has checked that the text is UTF-8.
  std::u16string Out;
  for (size_t I = 0; I < T.size();) {
    const uint8_t B0 = static_cast<uint8_t>(T[I]);
    uint32_t Cp = 0;
    size_t N = 1;
    if (B0 < 0x80) Cp = B0;
    else if ((B0 & 0xE0) == 0xC0) Cp = B0 & 0x1F, N = 2;
    else if ((B0 & 0xF0) == 0xE0) Cp = B0 & 0x0F, N = 3;
    else Cp = B0 & 0x07, N = 4;
    // A sequence cut off by the end of the text fails here rather than reading past T.
    if (I + N > T.size()) Fail(Path, "text is not UTF-8");
    for (size_t K = 1; K < N; ++K) Cp = Cp << 6 | (static_cast<uint8_t>(T[I + K]) & 0x3F);
    if (Cp == 0) Fail(Path, "text holds a NUL character");
    // Each character must fit in one char16_t. Characters from four-byte sequences are above
    // U+FFFF and are rejected here.
    if (Cp > 0xFFFF) Fail(Path, "UCS-2 text cannot hold characters above U+FFFF");
    Out.push_back(static_cast<char16_t>(Cp));
    I += N;
  }
  return Out;
}

// The reverse of Utf16: each char16_t gives one to three bytes. For example, U+00E9 gives 0xC0 | 3
// = C3 followed by 0x80 | 0x29 = A9.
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

std::vector<unsigned> PortList(const Json& V, const std::string& Path) {
  std::vector<unsigned> Out;
  Array(V, Path);
  // Port numbers are limited to 0 to 7. Duplicates and order are kept as given.
  for (size_t I = 0; I < V.size(); ++I) Out.push_back(static_cast<unsigned>(Unsigned(V[I], At(Path, I), 7)));
  return Out;
}

// Each key present overwrites its field in S, and absent keys keep the Default values. A JSON null
// for hub_name or setup clears that optional.
void ReadOrvelle(const Json& V, Scenario& S) {
  const std::string P = "orvelle";
  Object(V, P, {"hub_name", "setup", "gcd_memory", "status_code_protocol", "device_list"});
  if (V.contains("hub_name")) {
    const Json& N = V["hub_name"];
    S.HubName = N.is_null() ? std::nullopt : std::optional<std::u16string>(Utf16(Text(N, P + ".hub_name"), P + ".hub_name"));
  }
  if (V.contains("setup")) {
    const Json& B = V["setup"];
    S.Setup = B.is_null() ? std::nullopt : std::optional<std::vector<uint8_t>>(Bytes(B, P + ".setup"));
  }
  if (V.contains("gcd_memory")) {
    const std::string Q = P + ".gcd_memory";
    // A given list replaces the whole default list, so [] leaves no ranges.
    S.GcdMemory.clear();
    for (size_t I = 0; I < Array(V["gcd_memory"], Q).size(); ++I) {
      const std::string R = At(Q, I);
      const Json& E = Object(V["gcd_memory"][I], R, {"base", "length", "capabilities", "owner"});
      GcdRange G;
      if (!E.contains("base") || !E.contains("length")) Fail(R, "needs \"base\" and \"length\"");
      G.Base = Unsigned(E["base"], R + ".base", ~0ull);
      G.Length = Unsigned(E["length"], R + ".length", ~0ull);
      // A missing capabilities value takes kHubMmioCapabilities. A missing owner leaves
      // OwnedByOtherImage at GcdRange's own initial value.
      G.Capabilities = E.contains("capabilities") ? Unsigned(E["capabilities"], R + ".capabilities", ~0ull)
                                                  : Orvelle::kHubMmioCapabilities;
      if (E.contains("owner")) {
        const std::string O = Text(E["owner"], R + ".owner");
        if (O != "none" && O != "other image") Fail(R + ".owner", "expected \"none\" or \"other image\", got \"" + O + "\"");
        G.OwnedByOtherImage = O == "other image";
      }
      // Rejects a zero length and a range that wraps. For example, base 0xFFFFFFFFFFFFF000 with
      // length 0x2000 makes Base + Length − 1 wrap below Base.
      if (G.Length == 0 || G.Base + G.Length - 1 < G.Base) Fail(R, "the range is empty or passes the end of the address space");
      S.GcdMemory.push_back(G);
    }
  }
  if (V.contains("status_code_protocol")) S.StatusCodeProtocol = Bool(V["status_code_protocol"], P + ".status_code_protocol");
  if (V.contains("device_list")) {
    const std::string Q = P + ".device_list";
    const Json& D = Object(V["device_list"], Q, {"entries", "installed"});
    if (D.contains("entries")) {
      S.DeviceListEntries.clear();
      for (size_t I = 0; I < Array(D["entries"], Q + ".entries").size(); ++I) {
        const std::string R = At(Q + ".entries", I);
        const Json& E = Object(D["entries"][I], R, {"kind", "path"});
        DeviceListEntry Entry;
        // kind is optional and limited to one byte. path is required.
        if (E.contains("kind")) Entry.Kind = static_cast<uint8_t>(Unsigned(E["kind"], R + ".kind", 0xFF));
        if (!E.contains("path")) Fail(R, "needs \"path\"");
        Entry.Path = Bytes(E["path"], R + ".path");
        // Whole nodes (each at least its 4-byte header) up to the end-of-path node, which is last.
        size_t Offset = 0;
        bool Ended = false;
        // Walks the nodes by the little-endian 16-bit length in bytes 2 and 3 of each. It stops
        // after the end node, at a node shorter than 4 bytes, or at one that runs past the data.
        while (!Ended && Offset + 4 <= Entry.Path.size()) {
          const size_t Length = Entry.Path[Offset + 2] | Entry.Path[Offset + 3] << 8;
          if (Length < 4 || Length > Entry.Path.size() - Offset) break;
          Ended = Entry.Path[Offset] == 0x7F && Entry.Path[Offset + 1] == 0xFF;
          Offset += Length;
        }
        // The end node must have been seen and nothing may follow it. "7F FF 04 00" alone passes,
        // but "7F FF 04 00 00" fails because Offset is 4 while the size is 5.
        if (!Ended || Offset != Entry.Path.size()) {
          Fail(R + ".path", "expected whole device path nodes ending with the end-of-path node 7F FF 04 00");
        }
        S.DeviceListEntries.push_back(Entry);
      }
      // Checked after the whole list is read, so the error names the list rather than an entry.
      if (S.DeviceListEntries.size() > 255) Fail(Q + ".entries", "the list's count is one byte: at most 255 entries");
    }
    if (D.contains("installed")) {
      const std::string W = Text(D["installed"], Q + ".installed");
      if (W != "before-entry" && W != "after-entry") Fail(Q + ".installed", "expected \"before-entry\" or \"after-entry\", got \"" + W + "\"");
      // Only the two listed texts are accepted. before-entry sets the flag and after-entry clears
      // it.
      S.DeviceListBeforeEntry = W == "before-entry";
    }
  }
}

// Follows the same pattern as ReadOrvelle: present keys overwrite, and lists are replaced whole.
void ReadQuarl(const Json& V, Scenario& S) {
  const std::string P = "quarl";
  Object(V, P, {"debug_environment", "p_states", "smram_size", "hobs", "pcd", "s3_save_state_protocol"});
  if (V.contains("debug_environment")) S.DebugEnvironment = Bool(V["debug_environment"], P + ".debug_environment");
  if (V.contains("p_states")) {
    S.PStates.clear();
    for (size_t I = 0; I < Array(V["p_states"], P + ".p_states").size(); ++I) {
      const std::string R = At(P + ".p_states", I);
      const Json& E = Object(V["p_states"][I], R, {"index", "fid", "did", "enabled"});
      PState Ps;
      if (!E.contains("fid") || !E.contains("did")) Fail(R, "needs \"fid\" and \"did\"");
      if (E.contains("index")) Ps.Index = static_cast<unsigned>(Unsigned(E["index"], R + ".index", 7));
      Ps.Fid = static_cast<uint8_t>(Unsigned(E["fid"], R + ".fid", 0xFF));
      // did is limited to 0x3F, while fid may use the full byte.
      Ps.Did = static_cast<uint8_t>(Unsigned(E["did"], R + ".did", 0x3F));
      if (E.contains("enabled")) Ps.Enabled = Bool(E["enabled"], R + ".enabled");
      S.PStates.push_back(Ps);
    }
  }
  if (V.contains("smram_size")) {
    S.SmramSize = Unsigned(V["smram_size"], P + ".smram_size", kMaxSmramSize);
    // The zero test follows the range check, so the accepted sizes are 1 byte to 64 MiB.
    if (S.SmramSize == 0) Fail(P + ".smram_size", "SMRAM cannot be empty");
  }
  if (V.contains("hobs")) {
    S.Hobs.clear();
    for (size_t I = 0; I < Array(V["hobs"], P + ".hobs").size(); ++I) {
      const std::string R = At(P + ".hobs", I);
      const Json& E = V["hobs"][I];
      HobEntry H;
      // An object with a heap_buffer key becomes a heap buffer HOB. Anything else, including a
      // value that is not an object, takes the GUID branch, where Object reports a wrong type.
      if (E.is_object() && E.contains("heap_buffer")) {
        Object(E, R, {"heap_buffer", "payload", "kind", "collect"});
        H.HeapBuffer = true;
        // The heap_buffer value is the buffer handle, limited to 32 bits.
        H.BufferHandle = static_cast<uint32_t>(Unsigned(E["heap_buffer"], R + ".heap_buffer", 0xFFFFFFFF));
        if (E.contains("payload")) H.Data = Bytes(E["payload"], R + ".payload");
        if (E.contains("kind")) H.BufferKind = static_cast<uint8_t>(Unsigned(E["kind"], R + ".kind", 0xFF));
        if (E.contains("collect")) H.Collect = static_cast<uint8_t>(Unsigned(E["collect"], R + ".collect", 0xFF));
      } else {
        Object(E, R, {"guid", "data"});
        if (!E.contains("guid")) Fail(R, "needs \"guid\" (a GUID extension HOB) or \"heap_buffer\" (a heap buffer HOB)");
        H.Guid = Guid(E["guid"], R + ".guid");
        if (E.contains("data")) H.Data = Bytes(E["data"], R + ".data");
      }
      // A HOB's length is 16 bits: header and data must fit in it.
      if (H.Data.size() > 0xFF00) Fail(R, "data too long for one HOB");
      S.Hobs.push_back(H);
    }
  }
  if (V.contains("pcd")) {
    const std::string Q = P + ".pcd";
    const Json& D = Object(V["pcd"], Q, {"539", "540", "541", "542"});
    // A named block or 0 for the tokens the driver writes through.
    auto Block = [&](const char* Key, const char* Name) {
      const Json& E = D[Key];
      if (E.is_string() && E.get<std::string>() == Name) return true;
      // Returns true for the named text and false for the number 0. Any other value reaches Fail,
      // which does not return.
      if (E.is_number_unsigned() && E.get<uint64_t>() == 0) return false;
      Fail(Q + "." + Key, std::string("expected 0 or \"") + Name + "\", got " + Describe(E));
    };
    if (D.contains("539")) S.Pcds.PrivateDataBlock = Block("539", "block");
    // The table and its size take any 64-bit value, with no check between them.
    if (D.contains("540")) S.Pcds.Table = Unsigned(D["540"], Q + ".540", ~0ull);
    if (D.contains("541")) S.Pcds.TableSize = Unsigned(D["541"], Q + ".541", ~0ull);
    if (D.contains("542")) S.Pcds.CommBuffer = Block("542", "buffer");
  }
  if (V.contains("s3_save_state_protocol")) S.S3SaveStateProtocol = Bool(V["s3_save_state_protocol"], P + ".s3_save_state_protocol");
}

void ReadChipset(const Json& V, Scenario& S) {
  const std::string P = "chipset";
  // Follows the same pattern as the other readers: each key given replaces its field.
  Object(V, P, {"record", "board"});
  if (V.contains("record")) {
    const std::string Q = P + ".record";
    const Json& R = Object(V["record"], Q, {"bytes", "patches"});
    if (R.contains("bytes")) {
      S.Record = Bytes(R["bytes"], Q + ".bytes");
      // A full record must be exactly kRecordSize bytes. Otherwise Record keeps its prior value
      // and ChipsetRecord falls back to DefaultRecord.
      if (S.Record->size() != Sim::QuarlChipsetConfig::kRecordSize) {
        Fail(Q + ".bytes", "the record is " + std::to_string(Sim::QuarlChipsetConfig::kRecordSize) + " bytes, got " +
                               std::to_string(S.Record->size()));
      }
    }
    if (R.contains("patches")) {
      S.RecordPatches.clear();
      for (size_t I = 0; I < Array(R["patches"], Q + ".patches").size(); ++I) {
        const std::string W = At(Q + ".patches", I);
        const Json& E = Object(R["patches"][I], W, {"offset", "bytes"});
        if (!E.contains("offset") || !E.contains("bytes")) Fail(W, "needs \"offset\" and \"bytes\"");
        RecordPatch Patch;
        // The offset must lie inside the record, from 0 to kRecordSize−1.
        Patch.Offset = static_cast<uint32_t>(Unsigned(E["offset"], W + ".offset", Sim::QuarlChipsetConfig::kRecordSize - 1));
        Patch.Bytes = Bytes(E["bytes"], W + ".bytes");
        // A patch may cover at most kRecordSize − Offset bytes, so at offset kRecordSize−2 it
        // holds up to 2 bytes. An empty patch is allowed.
        if (Patch.Bytes.size() > Sim::QuarlChipsetConfig::kRecordSize - Patch.Offset) {
          Fail(W + ".bytes", "the patch passes the record's end (" + std::to_string(Sim::QuarlChipsetConfig::kRecordSize) + " bytes)");
        }
        S.RecordPatches.push_back(Patch);
      }
    }
  }
  if (V.contains("board")) {
    const std::string Q = P + ".board";
    const Json& B = Object(V["board"], Q, {"xhci", "smu", "command_delay_ns", "command_never_completes",
                                             "port_shut_delay_ns", "pm_timer"});
    if (B.contains("xhci")) {
      const Json& X = Array(B["xhci"], Q + ".xhci");
      // Exactly two controllers are required. For each one, only the lists given replace the
      // current ones.
      if (X.size() != 2) Fail(Q + ".xhci", "expected a list of the 2 controllers");
      for (size_t I = 0; I < 2; ++I) {
        const std::string R = At(Q + ".xhci", I);
        const Json& E = Object(X[I], R, {"in_use", "never_shuts"});
        if (E.contains("in_use")) S.Controllers[I].InUse = PortList(E["in_use"], R + ".in_use");
        if (E.contains("never_shuts")) S.Controllers[I].NeverShuts = PortList(E["never_shuts"], R + ".never_shuts");
      }
    }
    if (B.contains("smu")) {
      const std::string R = Q + ".smu";
      const Json& E = Object(B["smu"], R, {"answer", "delay_ns", "value"});
      if (E.contains("answer")) {
        const std::string A = Text(E["answer"], R + ".answer");
        // The text "value" maps to SmuAnswerKind::Answer. The other two texts map to the kinds of
        // the same name.
        if (A == "value") S.Smu = SmuAnswerKind::Answer;
        else if (A == "assert") S.Smu = SmuAnswerKind::Assert;
        else if (A == "never") S.Smu = SmuAnswerKind::Never;
        else Fail(R + ".answer", "expected \"value\", \"assert\" or \"never\", got \"" + A + "\"");
      }
      if (E.contains("delay_ns")) S.SmuDelayNs = Unsigned(E["delay_ns"], R + ".delay_ns", kMaxDelayNs);
      if (E.contains("value")) S.SmuValue = static_cast<uint32_t>(Unsigned(E["value"], R + ".value", 0xFFFFFFFF));
    }
    if (B.contains("command_delay_ns")) S.CommandDelayNs = Unsigned(B["command_delay_ns"], Q + ".command_delay_ns", kMaxDelayNs);
    if (B.contains("command_never_completes")) {
      S.CommandNeverCompletes = Bool(B["command_never_completes"], Q + ".command_never_completes");
    }
    if (B.contains("port_shut_delay_ns")) {
      S.PortShutDelayNs = Unsigned(B["port_shut_delay_ns"], Q + ".port_shut_delay_ns", kMaxDelayNs);
    }
    if (B.contains("pm_timer")) S.PmTimer = Bool(B["pm_timer"], Q + ".pm_timer");
  }
}

// ---- Writing --------------------------------------------------------------------------

std::string HexText(uint64_t V) {
  char B[24];
  // Writes uppercase hex with no padding, for example 255 gives "0xFF" and 0 gives "0x0". Unsigned
  // reads this form back.
  std::snprintf(B, sizeof B, "0x%llX", static_cast<unsigned long long>(V));
  return B;
}

std::string BytesText(const std::vector<uint8_t>& Bytes) {
  std::string Out;
  for (size_t I = 0; I < Bytes.size(); ++I) {
    char B[4];
    // Writes two uppercase digits per byte separated by blanks, for example "01 A0". This is a
    // form Bytes accepts, and an empty vector gives "".
    std::snprintf(B, sizeof B, I == 0 ? "%02X" : " %02X", Bytes[I]);
    Out += B;
  }
  return Out;
}

std::string GuidText(const EFI_GUID& G) {
  char B[40];
  // Prints the same 8-4-4-4-12 layout, and the same byte order, that Guid parses.
  std::snprintf(B, sizeof B, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", G.Data1, G.Data2, G.Data3,
                G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6], G.Data4[7]);
  return B;
}

}  // namespace

// Gives the same texts that Parse accepts.
std::string ScenarioEvent::Text() const {
  switch (What) {
    case Kind::ReadyToLock: return "ready-to-lock";
    case Kind::ReadyToBoot: return "ready-to-boot";
    case Kind::SwSmi: {
      char B[16];
      // Pads to at least two digits, so 0xB3 gives "smi 0xB3" and 5 gives "smi 0x05".
      std::snprintf(B, sizeof B, "smi 0x%02llX", static_cast<unsigned long long>(Value));
      return B;
    }
    case Kind::Sleep: return "sleep S" + std::to_string(Value);
  }
  // Reached only for a What outside the four listed kinds.
  return "";
}

bool ScenarioEvent::Parse(const std::string& Text, ScenarioEvent& Out) {
  if (Text == "ready-to-lock") return Out = {Kind::ReadyToLock, 0}, true;
  if (Text == "ready-to-boot") return Out = {Kind::ReadyToBoot, 0}, true;
  // "smi 0xNN": a software SMI value is one byte.
  if (Text.size() >= 7 && Text.size() <= 8 && Text.compare(0, 6, "smi 0x") == 0) {
    try {
      // Passes "0xNN" to Unsigned as a JSON string, which reuses its hex parsing and the 0xFF
      // limit. For example, "smi 0xB3" gives 179, and "smi 0xZZ" has its ScenarioError turned into
      // false.
      const uint64_t V = Unsigned(Json(Text.substr(4)), "", 0xFF);
      return Out = {Kind::SwSmi, V}, true;
    } catch (const ScenarioError&) {
      return false;
    }
  }
  // Only S1 to S5 are accepted, each as a single digit.
  if (Text.size() == 8 && Text.compare(0, 7, "sleep S") == 0 && Text[7] >= '1' && Text[7] <= '5') {
    return Out = {Kind::Sleep, static_cast<uint64_t>(Text[7] - '0')}, true;
  }
  return false;
}

Scenario Scenario::Default() {
  Scenario S;
  S.Setup = DefaultSetup();
  // One hub window is already in the map and owned by another driver's image.
  S.GcdMemory = {{0xFEDCA000, 0x1000, Orvelle::kHubMmioCapabilities, true}};
  // PciRoot(0x0)/Pci(0x1,0x0) and PciRoot(0x0)/Pci(0x2,0x0).
  S.DeviceListEntries = {{0x40, RootPortPath(0x1)}, {0x40, RootPortPath(0x2)}};
  // P-state 0: FID 0x80, DID 8, so 3,200 MHz.
  S.PStates = {{0, 0x80, 8, true}};
  S.Hobs = DefaultHobs();
  // Devices on ports 0 and 1 of controller 0, none on controller 1.
  S.Controllers[0].InUse = {0, 1};
  using K = ScenarioEvent::Kind;
  // FromJson replaces this whole list when a scenario gives events.
  S.Events = {{K::ReadyToLock, 0}, {K::ReadyToBoot, 0}, {K::SwSmi, 0xB3}, {K::SwSmi, 0xB4},
              {K::Sleep, 3},       {K::Sleep, 4},       {K::Sleep, 5}};
  return S;
}

Scenario Scenario::FromJson(const std::string& Source) {
  Json V;
  try {
    // Parse errors become a ScenarioError, so callers catch only one exception type.
    V = Json::parse(Source);
  } catch (const Json::exception& E) {
    throw ScenarioError(std::string("not valid JSON: ") + E.what());
  }
  // Reading starts from Default, so a file needs only its differences, and "{}" gives the default
  // scenario.
  Scenario S = Default();
  // Unknown top-level keys are rejected before any section is read.
  Object(V, "", {"orvelle", "quarl", "chipset", "events"});
  if (V.contains("orvelle")) ReadOrvelle(V["orvelle"], S);
  if (V.contains("quarl")) ReadQuarl(V["quarl"], S);
  if (V.contains("chipset")) ReadChipset(V["chipset"], S);
  if (V.contains("events")) {
    S.Events.clear();
    for (size_t I = 0; I < Array(V["events"], "events").size(); ++I) {
      ScenarioEvent E;
      // Each event must be a text, which Parse then matches against the accepted forms.
      const std::string T = Text(V["events"][I], At("events", I));
      if (!ScenarioEvent::Parse(T, E)) {
        Fail(At("events", I), "unknown event \"" + T +
                                  "\" (expected \"ready-to-lock\", \"ready-to-boot\", \"smi 0xNN\" or \"sleep S1\" to \"sleep S5\")");
      }
      S.Events.push_back(E);
    }
  }
  return S;
}

// Writes every section and each key the readers take, with hex text for most numbers.
std::string Scenario::ToJson() const {
  Json Orv = Json::object();
  // An absent hub name or setup is written as null, which ReadOrvelle reads back as an empty
  // optional.
  Orv["hub_name"] = HubName ? Json(Utf8(*HubName)) : Json(nullptr);
  Orv["setup"] = Setup ? Json(BytesText(*Setup)) : Json(nullptr);
  Orv["gcd_memory"] = Json::array();
  for (const GcdRange& G : GcdMemory) {
    Orv["gcd_memory"].push_back({{"base", HexText(G.Base)}, {"length", HexText(G.Length)},
                                 {"capabilities", HexText(G.Capabilities)},
                                 {"owner", G.OwnedByOtherImage ? "other image" : "none"}});
  }
  Orv["status_code_protocol"] = StatusCodeProtocol;
  Json Entries = Json::array();
  for (const DeviceListEntry& E : DeviceListEntries) Entries.push_back({{"kind", HexText(E.Kind)}, {"path", BytesText(E.Path)}});
  Orv["device_list"] = {{"entries", Entries}, {"installed", DeviceListBeforeEntry ? "before-entry" : "after-entry"}};

  Json Q = Json::object();
  Q["debug_environment"] = DebugEnvironment;
  Q["p_states"] = Json::array();
  for (const PState& Ps : PStates) {
    Q["p_states"].push_back({{"index", Ps.Index}, {"fid", HexText(Ps.Fid)}, {"did", Ps.Did}, {"enabled", Ps.Enabled}});
  }
  Q["smram_size"] = HexText(SmramSize);
  Q["hobs"] = Json::array();
  for (const HobEntry& H : Hobs) {
    if (H.HeapBuffer) {
      Q["hobs"].push_back({{"heap_buffer", HexText(H.BufferHandle)}, {"payload", BytesText(H.Data)},
                           {"kind", H.BufferKind}, {"collect", H.Collect}});
    } else {
      Q["hobs"].push_back({{"guid", GuidText(H.Guid)}, {"data", BytesText(H.Data)}});
    }
  }
  Q["pcd"] = {{"539", Pcds.PrivateDataBlock ? Json("block") : Json(0)},
              {"540", HexText(Pcds.Table)},
              {"541", HexText(Pcds.TableSize)},
              {"542", Pcds.CommBuffer ? Json("buffer") : Json(0)}};
  Q["s3_save_state_protocol"] = S3SaveStateProtocol;

  Json Ch = Json::object();
  Json Rec = Json::object();
  // The bytes are left out when no record is set, so a later read keeps the fallback to
  // DefaultRecord.
  if (Record) Rec["bytes"] = BytesText(*Record);
  Rec["patches"] = Json::array();
  for (const RecordPatch& P : RecordPatches) Rec["patches"].push_back({{"offset", HexText(P.Offset)}, {"bytes", BytesText(P.Bytes)}});
  Ch["record"] = Rec;
  Json Board = Json::object();
  Board["xhci"] = Json::array();
  for (const ControllerPorts& Cp : Controllers) Board["xhci"].push_back({{"in_use", Cp.InUse}, {"never_shuts", Cp.NeverShuts}});
  // Any value other than Answer or Assert is written as "never".
  const char* Answer = Smu == SmuAnswerKind::Answer ? "value" : Smu == SmuAnswerKind::Assert ? "assert" : "never";
  Board["smu"] = {{"answer", Answer}, {"delay_ns", SmuDelayNs}, {"value", HexText(SmuValue)}};
  Board["command_delay_ns"] = CommandDelayNs;
  Board["command_never_completes"] = CommandNeverCompletes;
  Board["port_shut_delay_ns"] = PortShutDelayNs;
  Board["pm_timer"] = PmTimer;
  Ch["board"] = Board;

  Json All = Json::object();
  All["orvelle"] = Orv;
  All["quarl"] = Q;
  All["chipset"] = Ch;
  All["events"] = Json::array();
  for (const ScenarioEvent& E : Events) All["events"].push_back(E.Text());
  // Writes two-space indentation. ordered_json keeps insertion order, so keys appear in the order
  // written here.
  return All.dump(2) + "\n";
}

std::vector<uint8_t> Scenario::ChipsetRecord() const {
  std::vector<uint8_t> Out = Record ? *Record : Sim::QuarlChipsetConfig::DefaultRecord();
  for (const RecordPatch& P : RecordPatches) {
    for (size_t I = 0; I < P.Bytes.size() && P.Offset + I < Out.size(); ++I) Out[P.Offset + I] = P.Bytes[I];
  }
  return Out;
}

}  // namespace Fwsim
