// SPDX-License-Identifier: BSD-2-Clause-Patent
// devpath's account of what the parser guessed (see ArgumentCheck.h). The readings are the
// parser's own routines (TextToNumber, TextToGuid, TextToIpv4Address, ...), applied to each
// argument again, so a message says exactly what the node holds.
#include "Tools/devpath/ArgumentCheck.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>

#include "DevicePathText/NodeParsers.h"
#include "DevicePathText/TextScanning.h"
#include "Tools/devpath/DevpathLines.h"

namespace Devpath {

namespace {

using R = Reading;

// Argument rules by keyword, in the order the parser reads the arguments.
std::vector<KeywordRule> MakeRules() {
  // Each rule gives the name used in messages, the reading the checker applies, the width in bits
  // of the field the value lands in, and optionally a '|'-separated list of words that
  // CheckArgument accepts as they stand without reading them.
  const ArgumentRule Uid{"UID", R::Number, 32};
  const ArgumentRule SubType{"subtype", R::Number, 8};
  const ArgumentRule Data{"data", R::HexData};
  const ArgumentRule VendorGuid{"vendor GUID", R::Guid};
  const ArgumentRule VendorData{"vendor data", R::VendorData};
  // Subtype then data: the argument list shared by the generic path keywords (HardwarePath,
  // AcpiPath, Msg, MediaPath, BbsPath).
  const std::vector<ArgumentRule> Generic = {SubType, Data};
  const std::vector<ArgumentRule> Vendor = {VendorGuid, VendorData};
  const std::vector<ArgumentRule> UsbIds = {{"vendor id", R::Number, 16}, {"product id", R::Number, 16}};
  // Builds a fresh copy for each keyword: vendor id and product id first, then that class's own
  // arguments, so UsbHID reads vendor, product, subclass, protocol.
  auto Usb = [&](std::vector<ArgumentRule> More) {
    std::vector<ArgumentRule> A = UsbIds;
    A.insert(A.end(), More.begin(), More.end());
    return A;
  };
  const ArgumentRule SubClass{"subclass", R::Number, 8}, Protocol{"protocol", R::Number, 8};
  // The arguments after address and logical unit that SAS and SasEx share; location and connection
  // fill 1-bit and 2-bit fields, and each also takes its two words.
  const std::vector<ArgumentRule> SasTail = {{"relative target port", R::Number, 16},
                                             {"topology kind", R::SasKind, 16},
                                             {"location", R::Number, 1, "Internal|External"},
                                             {"connection", R::Number, 2, "Direct|Expanded"},
                                             {"drive bay", R::Number, 16}};
  // Address, logical unit, the shared tail, then the keyword's extra arguments: SAS ends with a
  // 32-bit reserved value, SasEx with nothing.
  auto Sas = [&](std::vector<ArgumentRule> Tail) {
    std::vector<ArgumentRule> A = {{"SAS address", R::Number, 64}, {"logical unit", R::Number, 64}};
    A.insert(A.end(), SasTail.begin(), SasTail.end());
    A.insert(A.end(), Tail.begin(), Tail.end());
    return A;
  };
  // Start, end and instance; only the RamDisk keyword also takes a disk type GUID as its fourth
  // argument.
  const std::vector<ArgumentRule> RamDisk = {
      {"starting address", R::Number, 64}, {"ending address", R::Number, 64}, {"instance", R::Number, 16}};
  std::vector<ArgumentRule> RamDiskTyped = RamDisk;
  RamDiskTyped.push_back({"disk type GUID", R::Guid});
  // Arguments 2 and 3 of both IPv4 and IPv6, so the two lists differ only in their address
  // readings and their last three arguments.
  const std::vector<ArgumentRule> IpProtocol = {{"protocol", R::Number, 16, "UDP|TCP"}, {"address origin", R::Text}};
  // The optional third member, true only for AcpiAdr and Dns, lets the last rule apply to every
  // further argument; an empty rule list means no argument of that keyword is checked.
  return {
      {"Path", {{"type", R::Number, 8}, SubType, Data}},
      {"HardwarePath", Generic},
      {"Pci", {{"device", R::Number, 8}, {"function", R::Number, 8}}},
      {"PcCard", {{"function", R::Number, 8}}},
      {"MemoryMapped", {{"memory type", R::Number, 32}, {"starting address", R::Number, 64}, {"ending address", R::Number, 64}}},
      {"VenHw", Vendor},
      {"Ctrl", {{"controller", R::Number, 32}}},
      {"BMC", {{"interface type", R::Number, 8}, {"base address", R::Hex, 64}}},
      {"AcpiPath", Generic},
      {"Acpi", {{"HID", R::EisaId}, Uid}},
      {"PciRoot", {Uid}},
      {"PcieRoot", {Uid}},
      {"Floppy", {Uid}},
      {"Keyboard", {Uid}},
      {"Serial", {Uid}},
      {"ParallelPort", {Uid}},
      {"AcpiEx", {{"HID", R::EisaId}, {"CID", R::EisaId}, Uid, {"HID string", R::Text}, {"CID string", R::Text}, {"UID string", R::Text}}},
      // An empty CID or one that starts with '0' is no CID.
      {"AcpiExp", {{"HID", R::EisaId}, {"CID", R::EisaId, 0, "0"}, {"UID string", R::Text}}},
      {"AcpiAdr", {{"address", R::Number, 32}}, true},
      {"Msg", Generic},
      {"Ata", {{"channel", R::Number, 8, "Primary|Secondary"}, {"drive", R::Number, 8, "Master|Slave"}, {"logical unit", R::Number, 16}}},
      {"Scsi", {{"target", R::Number, 16}, {"logical unit", R::Number, 16}}},
      {"Fibre", {{"world-wide name", R::Number, 64}, {"logical unit", R::Number, 64}}},
      {"FibreEx", {{"world-wide name", R::Number, 64}, {"logical unit", R::Number, 64}}},
      {"I1394", {{"GUID", R::Hex, 64}}},
      {"USB", {{"parent port", R::Number, 8}, {"interface", R::Number, 8}}},
      {"I2O", {{"target id", R::Number, 32}}},
      {"Infiniband", {{"resource flags", R::Number, 32}, {"port GID", R::Guid}, {"service id", R::Number, 64},
                      {"target port id", R::Number, 64}, {"device id", R::Number, 64}}},
      {"VenMsg", Vendor},
      {"VenPcAnsi", {}},
      {"VenVt100", {}},
      {"VenVt100Plus", {}},
      {"VenUtf8", {}},
      {"UartFlowCtrl", {{"flow control", R::Text}}},
      {"SAS", Sas({{"reserved", R::Number, 32}})},
      {"SasEx", Sas({})},
      {"NVMe", {{"namespace id", R::Number, 32}, {"EUI-64", R::Eui64}}},
      {"UFS", {{"target", R::Number, 8}, {"logical unit", R::Number, 8}}},
      {"SD", {{"slot", R::Number, 8}}},
      {"eMMC", {{"slot", R::Number, 8}}},
      {"DebugPort", {}},
      {"MAC", {{"MAC address", R::MacAddress}, {"interface type", R::Number, 8}}},
      {"IPv4", [&] {
         // IPv4 order: remote, protocol, origin, local, gateway, subnet mask; CheckTogether relies
         // on gateway and mask being arguments 5 and 6.
         std::vector<ArgumentRule> A = {{"remote address", R::Ipv4}};
         A.insert(A.end(), IpProtocol.begin(), IpProtocol.end());
         A.insert(A.end(), {{"local address", R::Ipv4}, {"gateway", R::Ipv4}, {"subnet mask", R::Ipv4}});
         return A;
       }()},
      {"IPv6", [&] {
         // IPv6 order: remote, protocol, origin, local, prefix length, gateway; here prefix length
         // and gateway are arguments 5 and 6.
         std::vector<ArgumentRule> A = {{"remote address", R::Ipv6}};
         A.insert(A.end(), IpProtocol.begin(), IpProtocol.end());
         A.insert(A.end(), {{"local address", R::Ipv6}, {"prefix length", R::Number, 8}, {"gateway", R::Ipv6}});
         return A;
       }()},
      {"Uart", {{"baud rate", R::Number, 64, "DEFAULT"}, {"data bits", R::Number, 8, "DEFAULT"}, {"parity", R::UartParity, 8},
                {"stop bits", R::Number, 8, "D|1|1.5|2"}}},
      {"UsbClass", Usb({{"class", R::Number, 8}, SubClass, Protocol})},
      {"UsbAudio", Usb({SubClass, Protocol})},
      {"UsbCDCControl", Usb({SubClass, Protocol})},
      {"UsbHID", Usb({SubClass, Protocol})},
      {"UsbImage", Usb({SubClass, Protocol})},
      {"UsbPrinter", Usb({SubClass, Protocol})},
      {"UsbMassStorage", Usb({SubClass, Protocol})},
      {"UsbHub", Usb({SubClass, Protocol})},
      {"UsbCDCData", Usb({SubClass, Protocol})},
      {"UsbSmartCard", Usb({SubClass, Protocol})},
      {"UsbVideo", Usb({SubClass, Protocol})},
      {"UsbDiagnostic", Usb({SubClass, Protocol})},
      {"UsbWireless", Usb({SubClass, Protocol})},
      {"UsbDeviceFirmwareUpdate", Usb({Protocol})},
      {"UsbIrdaBridge", Usb({Protocol})},
      {"UsbTestAndMeasurement", Usb({Protocol})},
      {"UsbWwid", Usb({{"interface number", R::Number, 16}, {"serial number", R::Text}})},
      {"Unit", {{"logical unit", R::Number, 8}}},
      {"iSCSI", {{"target name", R::Text}, {"portal group tag", R::Number, 16}, {"logical unit", R::Number, 64},
                 {"header digest", R::Text}, {"data digest", R::Text}, {"authentication", R::Text}, {"protocol", R::Text}}},
      {"Vlan", {{"VLAN id", R::Number, 16}}},
      {"Dns", {{"server address", R::DnsServer}}, true},
      {"Uri", {{"URI", R::Text}}},
      {"Bluetooth", {{"device address", R::BluetoothAddress}}},
      {"Wi-Fi", {{"SSID", R::Ssid}}},
      {"BluetoothLE", {{"device address", R::BluetoothAddress}, {"address type", R::Number, 8}}},
      {"MediaPath", Generic},
      {"HD", {{"partition number", R::Number, 32}, {"signature kind", R::HardDriveKind, 8}, {"signature", R::HardDriveSignature},
              {"partition start", R::Number, 64}, {"partition size", R::Number, 64}}},
      {"CDROM", {{"boot entry", R::Number, 32}, {"partition start", R::Number, 64}, {"partition size", R::Number, 64}}},
      {"VenMedia", Vendor},
      {"Media", {{"protocol GUID", R::Guid}}},
      {"Fv", {{"volume name GUID", R::Guid}}},
      {"FvFile", {{"file name GUID", R::Guid}}},
      {"Offset", {{"starting offset", R::Number, 64}, {"ending offset", R::Number, 64}}},
      {"RamDisk", RamDiskTyped},
      {"VirtualDisk", RamDisk},
      {"VirtualCD", RamDisk},
      {"PersistentVirtualDisk", RamDisk},
      {"PersistentVirtualCD", RamDisk},
      {"BbsPath", Generic},
      {"BBS", {{"device type", R::Number, 16, "Floppy|HD|CDROM|PCMCIA|USB|Network"}, {"description", R::Text},
               {"status flag", R::Number, 16}}},
      {"Sata", {{"HBA port", R::Number, 16}, {"port multiplier port", R::Number, 16}, {"logical unit", R::Number, 16}}},
  };
}

// Widens byte by byte, which gives the right UTF-16 text only for ASCII, as every keyword and word
// list in these rules is.
std::u16string Wide(const char* Text) {
  std::u16string W;
  for (const char* C = Text; *C != 0; ++C) W.push_back(static_cast<char16_t>(*C));
  return W;
}

// Every message quotes node text through QuoteNodeText, so text in a message is spelt the same way
// wherever it appears.
std::string Quote(std::u16string_view Text) { return QuoteNodeText(Text.data(), Text.size()); }

// Only space and tab count as blanks; other white space is left as part of the text.
bool IsBlank(char16_t C) { return C == u' ' || C == u'\t'; }
bool IsHexDigit(char16_t C) {
  return (C >= u'0' && C <= u'9') || (C >= u'a' && C <= u'f') || (C >= u'A' && C <= u'F');
}

// The arguments as NextParameter cuts them: at every ',', none left out.
std::vector<std::u16string> SplitArguments(std::u16string_view List) {
  // An empty list yields no arguments, not one empty argument; "1,,2" yields three with an empty
  // middle, and a trailing comma yields a trailing empty argument.
  std::vector<std::u16string> Out;
  if (List.empty()) return Out;
  size_t Start = 0;
  for (;;) {
    const size_t Comma = List.find(u',', Start);
    Out.emplace_back(List.substr(Start, Comma == std::u16string_view::npos ? std::u16string_view::npos : Comma - Start));
    if (Comma == std::u16string_view::npos) break;
    Start = Comma + 1;
  }
  return Out;
}

// The word list is split at '|' and compared exactly, case included; empty pieces are skipped, so
// an empty argument never matches. With "D|1|1.5|2", "1.5" matches but "1.50" does not.
bool IsWord(const std::u16string& Argument, const char* Words) {
  std::string W;
  for (const char* C = Words;; ++C) {
    if (*C == '|' || *C == 0) {
      if (!W.empty() && Argument == Wide(W.c_str())) return true;
      W.clear();
      if (*C == 0) return false;
    } else {
      W.push_back(*C);
    }
  }
}

// Prints one digit per four bits, rounded up: 8 bits give 2 digits, 1 bit gives 1, 64 or more give
// 16. Callers mask the value first, since a wider value would print more digits.
std::string HexOfWidth(uint64_t Value, unsigned Bits) {
  char B[24];
  const int Digits = Bits >= 64 ? 16 : static_cast<int>((Bits + 3) / 4);
  std::snprintf(B, sizeof B, "0x%0*llX", Digits, static_cast<unsigned long long>(Value));
  return B;
}

// A number as the parser reads it: well formed when digits (after blanks) run to blanks or the
// end of the argument; Value is what the parser takes, whatever the text.
struct NumberText {
  // Digits followed only by blanks; false also when the parser's reading failed for a reason other
  // than overflow.
  bool WellFormed = false;
  // Set when the parser's reading reports EFI_UNSUPPORTED, taken here as a value too large for 64
  // bits.
  bool Overflow = false;
  uint64_t Value = 0;
};

// The value comes from the parser's own call; a second reading with the explicit decimal or
// hexadecimal routine then finds where the digits end and whether they overflowed.
NumberText ReadNumber(const std::u16string& Argument, bool AlwaysHex) {
  const CHAR16* T = Argument.c_str();
  NumberText N;
  N.Value = AlwaysHex ? DevicePathText::HexTextValue(T) : DevicePathText::TextToNumber(T);
  // The same choice of reading TextToNumber makes: past spaces and zeros, an 'x' means hex.
  size_t I = 0;
  while (T[I] == u' ') ++I;
  while (T[I] == u'0') ++I;
  // For " 0x1F" the space and the '0' are skipped and 'x' picks hexadecimal; "00X5" is hexadecimal
  // too, while "0" or "10" is read as decimal.
  const bool Hex = AlwaysHex || T[I] == u'x' || T[I] == u'X';
  const CHAR16* End = T;
  UINT64 Value = 0;
  const EFI_STATUS Status =
      Hex ? DevicePathText::HexTextToUint64(T, &End, &Value) : DevicePathText::DecimalTextToUint64(T, &End, &Value);
  N.Overflow = Status == EFI_UNSUPPORTED;
  // Any other failed reading leaves WellFormed false, with Value still what the parser stored.
  if (Status != EFI_SUCCESS && !N.Overflow) return N;
  const CHAR16* Start = T;
  while (IsBlank(*Start)) ++Start;
  // The reading must have stopped right after a digit, so text where it consumed nothing, or
  // stopped after a non-digit, is not a number.
  bool Digits = End > Start && IsHexDigit(End[-1]);
  if (N.Overflow) {
    // An overflowing reading may stop inside its digits; skipping the remaining hex digits lets
    // the end check look at what follows the whole number.
    Digits = true;
    while (IsHexDigit(*End)) ++End;
  }
  while (IsBlank(*End)) ++End;
  // "12" and "12  " are well formed; decimal "12a" is not, since the reading stops at 'a', which
  // is not the end.
  N.WellFormed = Digits && *End == 0;
  return N;
}

// One message about an argument of a node.
struct Place {
  // Node, Rule and Argument are views and references, so a Place must not outlive the node text
  // and argument list it was made from.
  std::u16string_view Node;
  size_t Index;  // from 1
  const ArgumentRule& Rule;
  const std::u16string& Argument;
  // Forms "node <node>: argument <n> (<rule name>) <argument> <What>", with node and argument
  // quoted by Quote.
  std::string Say(const std::string& What) const {
    return "node " + Quote(Node) + ": argument " + std::to_string(Index) + " (" + Rule.Name + ") " + Quote(Argument) +
           " " + What;
  }
};

// Reports at most one problem, in this order: overflow, then malformed text, then a value wider
// than the field. For an 8-bit field, "300" reads as 0x12C; 0x12C & ~0xFF is nonzero, so the
// message says the node keeps 0x2C.
void CheckNumber(const Place& P, unsigned Bits, bool AlwaysHex, std::vector<std::string>& Problems) {
  const NumberText N = ReadNumber(P.Argument, AlwaysHex);
  // Bits of 64 or more take every bit: shifting a 64-bit one by 64 would be undefined.
  const uint64_t Mask = Bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << Bits) - 1;
  const std::string Kind = AlwaysHex ? "a hexadecimal number" : "a number";
  if (N.Overflow) {
    Problems.push_back(P.Say("does not fit 64 bits: the node holds " + HexOfWidth(N.Value & Mask, Bits)));
  } else if (!N.WellFormed) {
    Problems.push_back(P.Say("is not " + Kind + (AlwaysHex ? "" : " (decimal, or hexadecimal after \"0x\")") +
                             ": the node holds " + HexOfWidth(N.Value & Mask, Bits)));
  } else if ((N.Value & ~Mask) != 0) {
    Problems.push_back(P.Say("does not fit its " + std::to_string(Bits) + "-bit field: the node keeps " +
                             HexOfWidth(N.Value & Mask, Bits)));
  }
}

// Hexadecimal digits from the start of Text, at least Count of them. False when fewer.
bool LeadingHexDigits(const std::u16string& Text, size_t Count) {
  // Only the first Count characters are checked; anything after them is CheckFixedHex's to report.
  if (Text.size() < Count) return false;
  return std::all_of(Text.begin(), Text.begin() + static_cast<std::ptrdiff_t>(Count), IsHexDigit);
}

// Too few hex digits at the start means the node holds zeros; more characters than Digits means
// the rest is dropped. With 12 digits, "0011223344556" drops "6".
void CheckFixedHex(const Place& P, size_t Digits, const std::string& What, std::vector<std::string>& Problems) {
  if (!LeadingHexDigits(P.Argument, Digits)) {
    Problems.push_back(P.Say("is not " + What + " (" + std::to_string(Digits) +
                             " hexadecimal digits, no separators): the node holds zeros"));
  } else if (P.Argument.size() > Digits) {
    Problems.push_back(P.Say("has text after its " + std::to_string(Digits) + " hexadecimal digits: " +
                             Quote(P.Argument.substr(Digits)) + " is dropped"));
  }
}

// An empty argument, or one of the rule's words, is never checked; Text arguments are not checked
// either. Scratch only receives the conversions' bytes (16 fits a GUID or an IPv6 address): only
// their status is used.
void CheckArgument(const Place& P, const std::vector<std::u16string>& All, std::vector<std::string>& Problems) {
  const std::u16string& A = P.Argument;
  const ArgumentRule& Rule = P.Rule;
  // Words is a C string; a rule without words has an empty one, so its first character is NUL and
  // no word is looked for.
  if (A.empty() || (*Rule.Words != 0 && IsWord(A, Rule.Words))) return;
  const CHAR16* T = A.c_str();
  uint8_t Scratch[16];
  switch (Rule.How) {
    case R::Text:
      return;
    case R::Number:
      return CheckNumber(P, Rule.Bits, false, Problems);
    case R::Hex:
      return CheckNumber(P, Rule.Bits, true, Problems);
    case R::Guid:
      if (DevicePathText::TextToGuid(T, Scratch) != EFI_SUCCESS) {
        Problems.push_back(P.Say("is not a GUID (8-4-4-4-12 hexadecimal digits): the node holds 16 zero bytes"));
      } else if (A.size() > 36) {
        Problems.push_back(P.Say("has text after its GUID: " + Quote(A.substr(36)) + " is dropped"));
      }
      return;
    case R::Ipv4:
      if (DevicePathText::TextToIpv4Address(T, Scratch) != EFI_SUCCESS) {
        Problems.push_back(P.Say("is not an IPv4 address: the node holds 0.0.0.0"));
      }
      return;
    case R::Ipv6:
      if (DevicePathText::TextToIpv6Address(T, Scratch) != EFI_SUCCESS) {
        Problems.push_back(P.Say("is not an IPv6 address: the node holds ::"));
      }
      return;
    case R::DnsServer: {
      // One family for the whole list: the first '.' or ':' of the text decides.
      bool Ipv6 = false;
      for (const std::u16string& Each : All) {
        const size_t At = Each.find_first_of(u".:");
        if (At != std::u16string::npos) {
          Ipv6 = Each[At] == u':';
          break;
        }
      }
      const bool Ok = Ipv6 ? DevicePathText::TextToIpv6Address(T, Scratch) == EFI_SUCCESS
                           : DevicePathText::TextToIpv4Address(T, Scratch) == EFI_SUCCESS;
      if (!Ok) {
        Problems.push_back(P.Say(std::string("is not an ") + (Ipv6 ? "IPv6" : "IPv4") +
                                 " address (the list's first \".\" or \":\" makes it " + (Ipv6 ? "IPv6" : "IPv4") +
                                 "): its slot holds zeros"));
      }
      return;
    }
    case R::HexData:
    case R::VendorData: {
      // A generic node drops an odd last digit; vendor data with an odd digit is void whole.
      const bool Vendor = Rule.How == R::VendorData;
      // With an odd length a generic node's last digit is not checked: "ABC" checks "AB" and
      // reports "C" dropped. Vendor data checks every digit; odd or non-hex vendor data gives
      // (3+1)/2 = 2 zero bytes for "ABC".
      const bool Odd = A.size() % 2 != 0;
      const size_t Checked = Vendor ? A.size() : A.size() - (Odd ? 1 : 0);
      const bool Hex = std::all_of(A.begin(), A.begin() + static_cast<std::ptrdiff_t>(Checked), IsHexDigit);
      if (!Hex || (Vendor && Odd)) {
        Problems.push_back(P.Say(std::string(Hex ? "has an odd number of digits" : "is not hexadecimal data") +
                                 ": the node holds " + std::to_string((A.size() + (Vendor ? 1 : 0)) / 2) +
                                 " zero bytes"));
      } else if (Odd) {
        Problems.push_back(P.Say("has an odd number of digits: its last digit " + Quote(A.substr(A.size() - 1)) +
                                 " is dropped"));
      }
      return;
    }
    // Three ASCII letters, then one to four hex digits, and nothing after: "PNP0A03" passes
    // (digits end at 7, the length, 4 of them); "PNP" fails because Digits stays 3.
    case R::EisaId: {
      size_t Letters = 0;
      while (Letters < 3 && Letters < A.size() &&
             ((A[Letters] >= u'A' && A[Letters] <= u'Z') || (A[Letters] >= u'a' && A[Letters] <= u'z'))) {
        ++Letters;
      }
      size_t Digits = 3;
      while (Digits < A.size() && IsHexDigit(A[Digits])) ++Digits;
      if (Letters < 3 || Digits == 3 || Digits != A.size() || Digits - 3 > 4) {
        Problems.push_back(P.Say("is not an EISA identifier (three letters and up to four hexadecimal digits, "
                                 "such as PNP0A03): the node holds " +
                                 HexOfWidth(DevicePathText::TextToEisaId(T), 32)));
      }
      return;
    }
    // The type is the second argument's low byte; with no second argument it counts as 0, so 12
    // digits are expected, and types of 2 and above expect 64 digits (32 bytes).
    case R::MacAddress: {
      // Interface types 0 and 1 have 6-byte addresses, the others the whole 32-byte field.
      const uint64_t Type = All.size() > 1 ? DevicePathText::TextToNumber(All[1].c_str()) & 0xFF : 0;
      return CheckFixedHex(P, Type <= 1 ? 12 : 64, "a MAC address", Problems);
    }
    case R::BluetoothAddress:
      return CheckFixedHex(P, 12, "a Bluetooth device address", Problems);
    // Groups are cut at '-' and each must be a well-formed hex number of at most 0xFF; the first
    // bad group is reported and checking stops. A trailing '-' yields an empty last group, which
    // is not well formed.
    case R::Eui64: {
      size_t Start = 0, Group = 0;
      // Start passes the length only after the last group, where Dash is the length and Start
      // becomes length + 1.
      while (Start <= A.size()) {
        const size_t Dash = std::min(A.find(u'-', Start), A.size());
        const std::u16string G = A.substr(Start, Dash - Start);
        // Eight groups are read; the text from a ninth group on is reported as dropped.
        if (++Group > 8) {
          Problems.push_back(P.Say("has more than eight groups: " + Quote(A.substr(Start)) + " is dropped"));
          return;
        }
        const NumberText N = ReadNumber(G, true);
        if (!N.WellFormed || N.Value > 0xFF) {
          Problems.push_back(P.Say("is not an EUI-64 (eight hexadecimal bytes separated by \"-\"): group " +
                                   std::to_string(Group) + " " + Quote(G) + " gives the byte " +
                                   HexOfWidth(N.Value & 0xFF, 8)));
          return;
        }
        Start = Dash + 1;
      }
      return;
    }
    case R::UartParity:
      if (std::u16string(u"DNEOMS").find(A[0]) != std::u16string::npos) return;
      return CheckNumber(P, 8, false, Problems);
    case R::SasKind:
      // The topology words are accepted as they stand; anything else must be a 16-bit number.
      if (IsWord(A, "NoTopology|SATA|SAS")) return;
      return CheckNumber(P, 16, false, Problems);
    case R::HardDriveKind:
      if (IsWord(A, "MBR|GPT")) return;
      return CheckNumber(P, 8, false, Problems);
    // The reading depends on the second argument, the kind: "MBR" means a 32-bit number, "GPT" a
    // GUID, checked again under the same name with a GUID rule. Any other kind text, numbers
    // included, is reported as not read.
    case R::HardDriveSignature: {
      const std::u16string Kind = All.size() > 1 ? All[1] : u"";
      if (Kind == u"MBR") return CheckNumber(P, 32, false, Problems);
      if (Kind == u"GPT") {
        const ArgumentRule AsGuid{Rule.Name, R::Guid};
        return CheckArgument({P.Node, P.Index, AsGuid, A}, All, Problems);
      }
      Problems.push_back(P.Say("is not read: only the kinds \"MBR\" and \"GPT\" have a signature"));
      return;
    }
    case R::Ssid:
      // Length is counted in UTF-16 characters; those past the 32nd are reported as dropped.
      if (A.size() > 32) {
        Problems.push_back(P.Say("is longer than an SSID's 32 characters: " + Quote(A.substr(32)) + " is dropped"));
      }
      return;
  }
}

// Arguments the parser reads only in pairs, or not at all after another argument's value.
void CheckTogether(std::u16string_view Node, const std::string& Keyword, const std::vector<std::u16string>& Args,
                   std::vector<std::string>& Problems) {
  // An argument counts as given only when present and non-empty, so "" and a missing one are the
  // same here.
  auto Given = [&](size_t I) { return I < Args.size() && !Args[I].empty(); };
  if ((Keyword == "IPv4" || Keyword == "IPv6") && Given(4) != Given(5)) {
    const char* Fifth = Keyword == "IPv4" ? "gateway" : "prefix length";
    const char* Sixth = Keyword == "IPv4" ? "subnet mask" : "gateway";
    Problems.push_back("node " + Quote(Node) + ": the " + Fifth + " (argument 5) and the " + Sixth +
                       " (argument 6) are set only together: the one given, " + Quote(Args[Given(4) ? 4 : 5]) +
                       ", is dropped");
  }
  // A topology kind other than the words SATA and SAS, a number or NoTopology for instance, leaves
  // arguments 5 to 7 unread; only the first of them given is reported.
  if ((Keyword == "SAS" || Keyword == "SasEx") && Given(3) && Args[3] != u"SATA" && Args[3] != u"SAS") {
    for (size_t I = 4; I <= 6; ++I) {
      if (Given(I)) {
        Problems.push_back("node " + Quote(Node) + ": argument " + std::to_string(I + 1) + " " + Quote(Args[I]) +
                           " is not read: only the topology kinds \"SATA\" and \"SAS\" have a location, "
                           "connection and drive bay");
        break;
      }
    }
  }
}

// Edit distance counting insertions, deletions and substitutions, kept in one row: Diagonal holds
// the previous row's value at J - 1 before it is overwritten. "Pcu" and "Pci" are 1 apart.
size_t EditDistance(const std::u16string& A, const std::u16string& B) {
  std::vector<size_t> Row(B.size() + 1);
  for (size_t J = 0; J <= B.size(); ++J) Row[J] = J;
  for (size_t I = 1; I <= A.size(); ++I) {
    size_t Diagonal = Row[0];
    Row[0] = I;
    for (size_t J = 1; J <= B.size(); ++J) {
      const size_t Above = Row[J];
      Row[J] = std::min({Row[J] + 1, Row[J - 1] + 1, Diagonal + (A[I - 1] == B[J - 1] ? 0 : 1)});
      Diagonal = Above;
    }
  }
  return Row[B.size()];
}

// Lowers ASCII letters only; other characters are kept.
std::u16string Lower(std::u16string S) {
  for (char16_t& C : S) {
    if (C >= u'A' && C <= u'Z') C = static_cast<char16_t>(C - u'A' + u'a');
  }
  return S;
}

// The keyword a mistyped name most likely meant: one that differs only in case, else the one
// nearest by edit distance (at most 2, and only one that near); empty when none.
std::u16string Nearest(const std::u16string& Name) {
  std::u16string Best;
  // Starting at 3 admits only distances of 0 to 2.
  size_t BestDistance = 3;
  bool Tie = false;
  // The keyword table ends at an entry whose Keyword is null.
  for (const DevicePathText::NodeKeywordEntry* E = DevicePathText::NodeKeywordTable; E->Keyword != nullptr; ++E) {
    const std::u16string K(E->Keyword);
    // A match ignoring case wins at once, before any distance is weighed.
    if (Lower(K) == Lower(Name)) return K;
    const size_t D = EditDistance(Lower(Name), Lower(K));
    // A strictly nearer keyword clears an earlier tie; two keywords at the best distance leave Tie
    // set, and the result is empty.
    if (D < BestDistance) {
      Best = K;
      BestDistance = D;
      Tie = false;
    } else if (D == BestDistance) {
      Tie = true;
    }
  }
  return Tie ? u"" : Best;
}

// Exact, case-sensitive match against the parser's keyword table.
bool IsKeyword(const std::u16string& Name) {
  for (const DevicePathText::NodeKeywordEntry* E = DevicePathText::NodeKeywordTable; E->Keyword != nullptr; ++E) {
    if (Name == E->Keyword) return true;
  }
  return false;
}

bool IsNameCharacter(char16_t C) {
  return (C >= u'A' && C <= u'Z') || (C >= u'a' && C <= u'z') || (C >= u'0' && C <= u'9') || C == u'_' || C == u'-';
}

// A node text that reads as "Name(arguments)" but matched no keyword: the parser made it a
// file path node. Plain file path text (no name right before a '(', or no ')' at its end)
// says nothing.
void CheckUnmatched(std::u16string_view Node, std::vector<std::string>& Problems) {
  // Only text ending in ')' is looked at, and only when, after blanks, a letter starts a name of
  // letters, digits, '_' or '-' that is followed, after blanks, by '('.
  if (Node.empty() || Node.back() != u')') return;
  size_t I = 0;
  while (I < Node.size() && IsBlank(Node[I])) ++I;
  const size_t NameStart = I;
  if (I >= Node.size() || !((Node[I] >= u'A' && Node[I] <= u'Z') || (Node[I] >= u'a' && Node[I] <= u'z'))) return;
  while (I < Node.size() && IsNameCharacter(Node[I])) ++I;
  const std::u16string Name(Node.substr(NameStart, I - NameStart));
  const size_t NameEnd = I;
  while (I < Node.size() && IsBlank(Node[I])) ++I;
  if (I >= Node.size() || Node[I] != u'(') return;
  std::string Why;
  // A keyword name can reach here only when blanks stand before it or between it and its '(',
  // since CheckNodeText matches the text before '(' exactly.
  if (IsKeyword(Name)) {
    Why = Quote(Name) + " is a keyword only at the very start of the node text and right before its \"(\"";
  } else {
    Why = Quote(Name) + " is not a keyword";
    const std::u16string Meant = Nearest(Name);
    if (!Meant.empty()) Why += " (did you mean " + Quote(Meant) + "?)";
  }
  // Named when blanks precede the name or sit between the name and its '('.
  if (NameStart != 0 || NameEnd != I) Why += "; white space is part of the node text";
  Problems.push_back("node " + Quote(Node) + ": " + Why + ": the whole text became a file path node");
}

}  // namespace

// Built once, on the first call; the vector is never changed afterwards, so pointers into it, such
// as those CheckNodeText keeps, stay valid.
const std::vector<KeywordRule>& KeywordRules() {
  static const std::vector<KeywordRule> Rules = MakeRules();
  return Rules;
}

// Cuts device path text into node texts at '/' or ',' outside parentheses: "PciRoot(0)/Pci(1,0)"
// gives "PciRoot(0)" and "Pci(1,0)". Separators and stray parentheses before a node are skipped.
void ForEachNodeText(std::u16string_view Text, const std::function<void(std::u16string_view)>& Each) {
  size_t I = 0;
  auto Separator = [](char16_t C) { return C == u'/' || C == u',' || C == u'(' || C == u')'; };
  while (I < Text.size()) {
    while (I < Text.size() && Separator(Text[I])) ++I;
    const size_t Start = I;
    long long Depth = 0;
    for (; I < Text.size(); ++I) {
      if (Text[I] == u'(') {
        ++Depth;
      } else if (Text[I] == u')') {
        --Depth;
      } else if (Depth == 0 && (Text[I] == u',' || Text[I] == u'/')) {
        break;
      }
    }
    // When the text ends with unbalanced parentheses, the last node is not passed on and the walk
    // stops.
    if (I >= Text.size() && Depth != 0) break;  // unbalanced: not converted
    if (I > Start) Each(Text.substr(Start, I - Start));
    // Steps over the separator that ended the node.
    if (I < Text.size()) ++I;
  }
}

void CheckNodeText(std::u16string_view Node, std::vector<std::string>& Problems) {
  // The rules by keyword. A keyword holds no '(', so the only one that can match a node text is
  // the text before its first '('.
  static const std::map<std::u16string, const KeywordRule*, std::less<>> ByKeyword = [] {
    std::map<std::u16string, const KeywordRule*, std::less<>> M;
    for (const KeywordRule& K : KeywordRules()) M.emplace(Wide(K.Keyword), &K);
    return M;
  }();
  // Only the text before the first '(' can name a keyword, and a ')' must follow that '('.
  const size_t Open = Node.find(u'(');
  // The parser's match: the keyword, then '(' and a ')' after it; the arguments end at the first ')'.
  const size_t Close = Open == std::u16string_view::npos ? Open : Node.find(u')', Open + 1);
  const auto Found = Open == std::u16string_view::npos ? ByKeyword.end() : ByKeyword.find(Node.substr(0, Open));
  // No '(', no ')' after it, or an unknown keyword: the node is looked at as a would-be keyword
  // node.
  if (Found == ByKeyword.end() || Close == std::u16string_view::npos) {
    CheckUnmatched(Node, Problems);
    return;
  }
  const KeywordRule& K = *Found->second;
  // The arguments end at the first ')', as the parser's match does, even when the text has nested
  // parentheses.
  const std::vector<std::u16string> Args = SplitArguments(Node.substr(Open + 1, Close - Open - 1));
  // Keywords with no rules, such as VenPcAnsi, have no argument checked.
  for (size_t I = 0; I < Args.size() && !K.Arguments.empty(); ++I) {
    if (I >= K.Arguments.size() && !K.Repeats) break;  // arguments not read: said by the parser's report
    const ArgumentRule& Rule = K.Arguments[std::min(I, K.Arguments.size() - 1)];
    CheckArgument({Node, I + 1, Rule, Args[I]}, Args, Problems);
  }
  // Rules that tie arguments together run after every single argument has been checked.
  CheckTogether(Node, K.Keyword, Args, Problems);
}

// Gives a reason only for node text that starts, case included, with "Dns("; any other node gets
// an empty string.
std::string RefusalReason(std::u16string_view Node) {
  if (Node.substr(0, 4) == u"Dns(") {
    return "a DNS node needs at least one server address";
  }
  return "";
}

}  // namespace Devpath
