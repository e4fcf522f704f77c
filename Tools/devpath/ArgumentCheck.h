// SPDX-License-Identifier: BSD-2-Clause-Patent
// What devpath says of a text the parser took without complaint but read otherwise than it
// looks: a node written "Name(arguments)" whose name is no keyword (the parser makes the whole
// text a file path node), a number too large for its field (the node keeps its low bits), and
// an argument that is not the number, address, GUID or hexadecimal data its field reads (the
// node holds what the reading gives for it, mostly zeros). The bytes stay the parser's; these
// are the words that go with them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace Devpath {

// How the parser reads one argument of a keyword.
enum class Reading : uint8_t {
  Text,         // copied as it is: nothing to check
  Number,       // decimal, or hexadecimal with a "0x" prefix; Bits wide
  Hex,          // always hexadecimal, "0x" optional; Bits wide
  Guid,         // 8-4-4-4-12 hexadecimal digits
  Ipv4,         // a.b.c.d
  Ipv6,         // groups of up to four hexadecimal digits, "::" once
  DnsServer,    // IPv4 or IPv6 as the whole list decides
  HexData,      // hexadecimal bytes, two digits each; an odd last digit is dropped
  VendorData,   // the same, but an odd number of digits leaves every byte 0
  EisaId,       // three letters and up to four hexadecimal digits ("PNP0A03")
  MacAddress,   // 12 hexadecimal digits (interface type 0 or 1), else 64
  BluetoothAddress,  // 12 hexadecimal digits
  Eui64,        // up to eight '-'-separated hexadecimal bytes
  UartParity,   // D, N, E, O, M or S as its first character, else a number
  SasKind,      // "NoTopology", "SATA" or "SAS", else a 16-bit number
  HardDriveKind,     // "MBR" or "GPT", else the 8-bit signature type
  HardDriveSignature,  // a 32-bit number after "MBR", a GUID after "GPT", else not read
  Ssid,         // at most 32 characters
};

// One argument: its name in messages, its reading, the width of its field (Number, Hex), and
// the words it also takes (separated by '|'; empty: none). An empty argument is never a
// guess: it is how a text leaves a field at its default.
struct ArgumentRule {
  const char* Name;
  Reading How;
  uint8_t Bits = 0;
  const char* Words = "";
};

struct KeywordRule {
  const char* Keyword;
  std::vector<ArgumentRule> Arguments;
  bool Repeats = false;  // the last rule serves every further argument ("AcpiAdr", "Dns")
};

// Every keyword of the parser with the readings of its arguments.
const std::vector<KeywordRule>& KeywordRules();

// Calls Each with every node text of a path text, cut as the parser cuts it (separators at
// depth 0; the text from an unbalanced node on is not converted and not given).
void ForEachNodeText(std::u16string_view Text, const std::function<void(std::u16string_view)>& Each);

// Adds to Problems one message per guess the parser made in a node text.
void CheckNodeText(std::u16string_view Node, std::vector<std::string>& Problems);

// The message devpath gives for a node the parser refused to convert for a reason of its
// own arguments (an empty "Dns()"), or empty when the keyword has none to give.
std::string RefusalReason(std::u16string_view Node);

}  // namespace Devpath
