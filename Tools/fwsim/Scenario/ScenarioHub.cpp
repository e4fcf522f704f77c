// SPDX-License-Identifier: BSD-2-Clause-Patent
// The hub platform's part of a scenario ("orvelle"): the hub name, "Setup", the GCD memory map,
// the status code protocol, the S3 save-state protocol and the device list.
#include "OrvelleDxe/OrvelleDxe.h"
#include "Tools/fwsim/Scenario/ScenarioJson.h"

namespace Fwsim::ScenarioJson {

namespace {

// GCD memory types 1 to 5, by name.
constexpr std::initializer_list<const char*> kGcdTypes = {"reserved", "system memory", "memory-mapped I/O",
                                                          "persistent", "more reliable"};

}  // namespace

// Reads the "orvelle" object over whatever S already holds. An absent key leaves its field as it
// was, while each list that is given replaces the whole list.
void ReadHub(const Json& V, Scenario& S) {
  const std::string P = "orvelle";
  Object(V, P, {"hub_name", "setup", "gcd_memory", "status_code_protocol", "s3_save_state_protocol", "device_list"});
  if (V.contains("hub_name")) {
    const Json& N = V["hub_name"];
    // null clears the name to nullopt rather than keeping the earlier value. A text is converted
    // to UCS-2 by Utf16.
    S.HubName = N.is_null() ? std::nullopt : std::optional<std::u16string>(Utf16(Text(N, P + ".hub_name"), P + ".hub_name"));
  }
  if (V.contains("setup")) {
    const Json& B = V["setup"];
    // Likewise, null removes the Setup bytes.
    S.Setup = B.is_null() ? std::nullopt : std::optional<std::vector<uint8_t>>(Bytes(B, P + ".setup"));
  }
  if (V.contains("gcd_memory")) {
    const std::string Q = P + ".gcd_memory";
    S.GcdMemory.clear();
    for (size_t I = 0; I < Array(V["gcd_memory"], Q).size(); ++I) {
      const std::string R = At(Q, I);
      const Json& E = Object(V["gcd_memory"][I], R, {"base", "length", "capabilities", "owner", "type"});
      GcdRange G;
      if (!E.contains("base") || !E.contains("length")) Fail(R, "needs \"base\" and \"length\"");
      // Base and length may take any 64-bit value; the range is checked as a whole below.
      G.Base = Unsigned(E["base"], R + ".base", ~0ull);
      G.Length = Unsigned(E["length"], R + ".length", ~0ull);
      G.Capabilities = E.contains("capabilities") ? Unsigned(E["capabilities"], R + ".capabilities", ~0ull)
                                                  : Orvelle::kHubMmioCapabilities;
      if (E.contains("owner")) {
        const std::string O = Text(E["owner"], R + ".owner");
        if (O != "none" && O != "other image") Fail(R + ".owner", "expected \"none\" or \"other image\", got " + Quote(O));
        G.OwnedByOtherImage = O == "other image";
      }
      // Choice gives a 0-based position, so "reserved" becomes type 1 and "more reliable" becomes
      // type 5.
      if (E.contains("type")) G.Type = static_cast<uint32_t>(Choice(E["type"], R + ".type", kGcdTypes) + 1);
      // Base + Length - 1 is the last byte, and a result below Base means the sum wrapped. Base
      // 0xFFFFFFFFFFFFF000 with length 0x1000 ends at the top and passes; with length 0x2000 it
      // wraps to 0xFFF and fails.
      if (G.Length == 0 || G.Base + G.Length - 1 < G.Base) Fail(R, "the range is empty or passes the end of the address space");
      S.GcdMemory.push_back(G);
    }
  }
  if (V.contains("status_code_protocol")) S.StatusCodeProtocol = Bool(V["status_code_protocol"], P + ".status_code_protocol");
  if (V.contains("s3_save_state_protocol")) {
    S.BootS3SaveStateProtocol = Bool(V["s3_save_state_protocol"], P + ".s3_save_state_protocol");
  }
  if (V.contains("device_list")) {
    const std::string Q = P + ".device_list";
    const Json& D = Object(V["device_list"], Q, {"entries", "installed"});
    if (D.contains("entries")) {
      S.DeviceListEntries.clear();
      for (size_t I = 0; I < Array(D["entries"], Q + ".entries").size(); ++I) {
        const std::string R = At(Q + ".entries", I);
        const Json& E = Object(D["entries"][I], R, {"kind", "path"});
        DeviceListEntry Entry;
        if (E.contains("kind")) Entry.Kind = static_cast<uint8_t>(Unsigned(E["kind"], R + ".kind", 0xFF));
        if (!E.contains("path")) Fail(R, "needs \"path\"");
        Entry.Path = Bytes(E["path"], R + ".path");
        // Whole nodes (each at least its 4-byte header) up to the end-of-path node, which is last.
        size_t Offset = 0;
        bool Ended = false;
        while (!Ended && Offset + 4 <= Entry.Path.size()) {
          // Bytes 2 and 3 of a node hold its length, low byte first.
          const size_t Length = Entry.Path[Offset + 2] | Entry.Path[Offset + 3] << 8;
          // A length under 4, or one running past the bytes, stops the walk with Ended false, so
          // the check below refuses the path.
          if (Length < 4 || Length > Entry.Path.size() - Offset) break;
          // The walk stops at the first node of type 7F and subtype FF. Any bytes after it leave
          // Offset short of the size and are refused. Example: 01 01 06 00 AA BB 7F FF 04 00 walks
          // offsets 0, 6 and 10 and passes.
          Ended = Entry.Path[Offset] == 0x7F && Entry.Path[Offset + 1] == 0xFF;
          Offset += Length;
        }
        if (!Ended || Offset != Entry.Path.size()) {
          Fail(R + ".path", "expected whole device path nodes ending with the end-of-path node 7F FF 04 00");
        }
        S.DeviceListEntries.push_back(Entry);
      }
      // The count is checked after the whole list has been read.
      if (S.DeviceListEntries.size() > 255) Fail(Q + ".entries", "the list's count is one byte: at most 255 entries");
    }
    if (D.contains("installed")) {
      const std::string W = Text(D["installed"], Q + ".installed");
      if (W != "before-entry" && W != "after-entry") Fail(Q + ".installed", "expected \"before-entry\" or \"after-entry\", got " + Quote(W));
      S.DeviceListBeforeEntry = W == "before-entry";
    }
  }
}


// Writes every field, defaults and empty lists included. An absent name or Setup is written as
// null, so reading the output back sets it absent too.
Json WriteHub(const Scenario& S) {
  Json Orv = Json::object();
  Orv["hub_name"] = S.HubName ? Json(Utf8(*S.HubName)) : Json(nullptr);
  Orv["setup"] = S.Setup ? Json(BytesText(*S.Setup)) : Json(nullptr);
  Orv["gcd_memory"] = Json::array();
  for (const GcdRange& G : S.GcdMemory) {
    // Numbers go out as Hex texts, which Unsigned accepts as well as plain numbers.
    Orv["gcd_memory"].push_back({{"base", Hex(G.Base)}, {"length", Hex(G.Length)},
                                 {"capabilities", Hex(G.Capabilities)},
                                 {"owner", G.OwnedByOtherImage ? "other image" : "none"},
                                 {"type", kGcdTypes.begin()[G.Type - 1]}});
  }
  Orv["status_code_protocol"] = S.StatusCodeProtocol;
  Orv["s3_save_state_protocol"] = S.BootS3SaveStateProtocol;
  Json Entries = Json::array();
  for (const DeviceListEntry& E : S.DeviceListEntries) Entries.push_back({{"kind", Hex(E.Kind)}, {"path", BytesText(E.Path)}});
  Orv["device_list"] = {{"entries", Entries}, {"installed", S.DeviceListBeforeEntry ? "before-entry" : "after-entry"}};
  return Orv;
}

}  // namespace Fwsim::ScenarioJson
