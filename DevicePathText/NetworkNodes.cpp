// SPDX-License-Identifier: BSD-2-Clause-Patent
// Messaging (type 3) node parsers of networks and radios: MAC address, IPv4, IPv6, VLAN,
// iSCSI, DNS server list, URI, Bluetooth, Bluetooth LE and Wi-Fi, with the address and
// protocol readings only these nodes use.
#include "DevicePathText/DevicePathBuffers.h"
#include "DevicePathText/NodeFields.h"
#include "DevicePathText/NodeParsers.h"
#include "DevicePathText/TextScanning.h"

namespace DevicePathText {

namespace {

constexpr UINT8 MSG_MAC_ADDR_DP = 11;
constexpr UINT8 MSG_IPv4_DP = 12;
constexpr UINT8 MSG_IPv6_DP = 13;
constexpr UINT8 MSG_ISCSI_DP = 19;
constexpr UINT8 MSG_VLAN_DP = 20;
constexpr UINT8 MSG_URI_DP = 24;
constexpr UINT8 MSG_BLUETOOTH_DP = 27;
constexpr UINT8 MSG_WIFI_DP = 28;
constexpr UINT8 MSG_BLUETOOTH_LE_DP = 30;
constexpr UINT8 MSG_DNS_DP = 31;

constexpr UINTN SsidLength = 32;

bool IsDecimalDigit(CHAR16 Char) { return Char >= u'0' && Char <= u'9'; }
bool IsHexDigit(CHAR16 Char) {
  return IsDecimalDigit(Char) || (Char >= u'A' && Char <= u'F') || (Char >= u'a' && Char <= u'f');
}

// DecimalTextToUint64 of the digits at P without measuring the rest of the text again, so that
// a long prefix chain ('1.2.3.4/8/8/...') reads in linear time. Leading zeros are skipped as the
// conversion skips them, and 21 significant digits always overflow 64 bits, so converting a copy
// of at most 21 of them gives the same value, status and end position.
EFI_STATUS DecimalRunToUint64(const CHAR16* P, const CHAR16** EndPosition, UINT64* Value) {
  const CHAR16* Digits = P;
  while (*Digits == u'0') ++Digits;
  CHAR16 Run[22];
  UINTN Count = 0;
  for (; Count < 21 && IsDecimalDigit(Digits[Count]); ++Count) Run[Count] = Digits[Count];
  Run[Count] = 0;
  const CHAR16* RunEnd = Run;
  EFI_STATUS Status = DecimalTextToUint64(Run, &RunEnd, Value);
  *EndPosition = Digits + (RunEnd - Run);
  return Status;
}

constexpr NumberNodeLayout VlanNode = {
    MESSAGING_DEVICE_PATH, MSG_VLAN_DP, 6, 1, {{4, 2, FieldReading::Number}}};

constexpr WordCode ProtocolWords[] = {{u"UDP", 17}, {u"TCP", 6}};

// Where an IPv4 or IPv6 node keeps what its arguments give: remote address, protocol, address
// origin (a word, or OtherOrigin), local address, then two arguments set only as a pair (IPv4:
// gateway and subnet mask; IPv6: prefix length and gateway).
struct IpNodeLayout {
  UINT8 SubType;
  UINT16 Length;
  EFI_STATUS (*TextToAddress)(const CHAR16* Text, UINT8* Address);
  UINT8 RemoteOffset;
  UINT8 ProtocolOffset;
  UINT8 OriginOffset;
  WordCode OriginWords[2];
  UINT8 OriginWordCount;
  UINT8 OtherOrigin;
  UINT8 LocalOffset;
  bool FifthIsPrefixLength;  // else an address
  UINT8 FifthOffset;
  UINT8 SixthOffset;  // an address
};
constexpr IpNodeLayout Ipv4Node = {.SubType = MSG_IPv4_DP,
                                   .Length = 27,
                                   .TextToAddress = TextToIpv4Address,
                                   .RemoteOffset = 8,
                                   .ProtocolOffset = 16,
                                   .OriginOffset = 18,
                                   .OriginWords = {{u"Static", 1}},
                                   .OriginWordCount = 1,
                                   .OtherOrigin = 0,
                                   .LocalOffset = 4,
                                   .FifthIsPrefixLength = false,
                                   .FifthOffset = 19,
                                   .SixthOffset = 23};
constexpr IpNodeLayout Ipv6Node = {.SubType = MSG_IPv6_DP,
                                   .Length = 60,
                                   .TextToAddress = TextToIpv6Address,
                                   .RemoteOffset = 20,
                                   .ProtocolOffset = 40,
                                   .OriginOffset = 42,
                                   .OriginWords = {{u"Static", 0}, {u"StatelessAutoConfigure", 1}},
                                   .OriginWordCount = 2,
                                   .OtherOrigin = 2,
                                   .LocalOffset = 4,
                                   .FifthIsPrefixLength = true,
                                   .FifthOffset = 43,
                                   .SixthOffset = 44};

EFI_DEVICE_PATH_PROTOCOL* IpNodeFromText(const IpNodeLayout& Layout, CHAR16* Arguments) {
  CHAR16* Cursor = Arguments;
  CHAR16* Remote = NextParameter(&Cursor);
  CHAR16* Protocol = NextParameter(&Cursor);
  CHAR16* Origin = NextParameter(&Cursor);
  CHAR16* Local = NextParameter(&Cursor);
  CHAR16* Fifth = NextParameter(&Cursor);
  CHAR16* Sixth = NextParameter(&Cursor);
  EFI_DEVICE_PATH_PROTOCOL* Node =
      NewDeviceNode(MESSAGING_DEVICE_PATH, Layout.SubType, Layout.Length);
  if (Node == nullptr) return nullptr;
  UINT8* Bytes = NodeBytes(Node);
  Layout.TextToAddress(Remote, Bytes + Layout.RemoteOffset);
  WriteLe16(Bytes + Layout.ProtocolOffset, TextToProtocolNumber(Protocol));
  UINT64 OriginValue = Layout.OtherOrigin;
  FindWord(Origin, Layout.OriginWords, Layout.OriginWordCount, &OriginValue);
  Bytes[Layout.OriginOffset] = static_cast<UINT8>(OriginValue);
  Layout.TextToAddress(Local, Bytes + Layout.LocalOffset);
  if (Fifth[0] != 0 && Sixth[0] != 0) {
    if (Layout.FifthIsPrefixLength) {
      Bytes[Layout.FifthOffset] = static_cast<UINT8>(TextToNumber(Fifth));
    } else {
      Layout.TextToAddress(Fifth, Bytes + Layout.FifthOffset);
    }
    Layout.TextToAddress(Sixth, Bytes + Layout.SixthOffset);
  }
  return Node;
}

}  // namespace

EFI_STATUS TextToIpv4Address(const CHAR16* Text, UINT8* Address) {
  if (Text == nullptr || Address == nullptr) return EFI_INVALID_PARAMETER;
  // A text the number conversion refuses fails at its first number; every later number lies in
  // a shorter tail of a text it accepted.
  if (BoundedTextLength(Text, MaxTextLength + 1) > MaxTextLength) return EFI_UNSUPPORTED;
  UINT8 Bytes[4] = {};
  UINTN Count = 0;
  const CHAR16* P = Text;
  while (IsDecimalDigit(*P)) {
    UINT64 Value = 0;
    const CHAR16* End = P;
    if (DecimalRunToUint64(P, &End, &Value) != EFI_SUCCESS) return EFI_UNSUPPORTED;
    P = End;
    if (Count < 4) {
      if (Value > 255) return EFI_UNSUPPORTED;
      Bytes[Count++] = static_cast<UINT8>(Value);
    } else if (Value > 32) {
      return EFI_UNSUPPORTED;  // a prefix length, checked and not kept
    }
    if (Count < 4) {
      if (*P != u'.') return EFI_UNSUPPORTED;
      ++P;
    } else if (*P == u'/') {
      ++P;
    } else {
      break;
    }
  }
  if (Count < 4) return EFI_UNSUPPORTED;
  for (UINTN Index = 0; Index < 4; ++Index) Address[Index] = Bytes[Index];
  return EFI_SUCCESS;
}

EFI_STATUS TextToIpv6Address(const CHAR16* Text, UINT8* Address) {
  if (Text == nullptr || Address == nullptr) return EFI_INVALID_PARAMETER;
  UINT8 Bytes[16] = {};
  UINTN Count = 0;
  constexpr UINTN NoCompression = 0xFF;
  UINTN CompressAt = NoCompression;
  bool PrefixExpected = false;
  const CHAR16* P = Text;
  while (Count <= 16) {
    bool JustCompressed = false;
    if (!IsHexDigit(*P)) {
      if (*P != u':' || PrefixExpected || CompressAt != NoCompression || Count == 16) {
        return EFI_UNSUPPORTED;
      }
      CompressAt = Count;
      JustCompressed = true;
      bool AtStart = P == Text;
      ++P;
      if (AtStart) {
        if (*P != u':') return EFI_UNSUPPORTED;
        ++P;
      }
    }
    if (!IsHexDigit(*P)) {
      if (*P == u'/' && JustCompressed) {
        PrefixExpected = true;
        ++P;
        continue;
      }
      if (*P == u'/') return EFI_UNSUPPORTED;
      break;
    }
    const CHAR16* End = P;
    UINT64 Value = 0;
    if (PrefixExpected) {
      if (DecimalTextToUint64(P, &End, &Value) != EFI_SUCCESS || End == P || Value > 128) {
        return EFI_UNSUPPORTED;
      }
      break;  // the prefix length ends the address and is not kept
    }
    if (HexTextToUint64(P, &End, &Value) != EFI_SUCCESS || End - P > 4 || Count >= 16) {
      return EFI_UNSUPPORTED;
    }
    Bytes[Count++] = static_cast<UINT8>(Value >> 8);
    Bytes[Count++] = static_cast<UINT8>(Value);
    P = End;
    if (*P == u'/') {
      PrefixExpected = true;
      ++P;
    } else if (*P == u':' && Count < 16) {
      ++P;
    } else {
      break;
    }
  }
  bool Compressed = CompressAt != NoCompression;
  if (Count == 16 && Compressed) return EFI_UNSUPPORTED;
  if (Count < 16 && !Compressed) return EFI_UNSUPPORTED;

  // Groups before the '::', the zeros it stands for, then the groups after it.
  UINTN Head = Compressed ? CompressAt : Count;
  UINTN Zeros = 16 - Count;
  for (UINTN Index = 0; Index < Head; ++Index) Address[Index] = Bytes[Index];
  for (UINTN Index = 0; Index < Zeros; ++Index) Address[Head + Index] = 0;
  for (UINTN Index = Head; Index < Count; ++Index) Address[Zeros + Index] = Bytes[Index];
  return EFI_SUCCESS;
}

UINT16 TextToProtocolNumber(const CHAR16* Text) {
  return static_cast<UINT16>(WordOrNumber(Text, ProtocolWords));
}

EFI_DEVICE_PATH_PROTOCOL* MacNodeFromText(CHAR16* Arguments) {
  CHAR16* Cursor = Arguments;
  CHAR16* AddressText = NextParameter(&Cursor);
  UINT8 InterfaceType = static_cast<UINT8>(NumberArgument(&Cursor));
  EFI_DEVICE_PATH_PROTOCOL* Node = NewDeviceNode(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, 37);
  if (Node == nullptr) return nullptr;
  // Interface types 0 and 1 (Ethernet) have 6-byte addresses; others use the whole field.
  UINTN AddressBytes = InterfaceType <= 1 ? 6 : 32;
  HexTextToBytes(AddressText, 2 * AddressBytes, NodeBytes(Node) + 4, 32);
  NodeBytes(Node)[36] = InterfaceType;
  return Node;
}

EFI_DEVICE_PATH_PROTOCOL* Ipv4NodeFromText(CHAR16* Arguments) {
  return IpNodeFromText(Ipv4Node, Arguments);
}

EFI_DEVICE_PATH_PROTOCOL* Ipv6NodeFromText(CHAR16* Arguments) {
  return IpNodeFromText(Ipv6Node, Arguments);
}

EFI_DEVICE_PATH_PROTOCOL* VlanNodeFromText(CHAR16* Arguments) {
  return NumberNodeFromText(VlanNode, Arguments);
}

EFI_DEVICE_PATH_PROTOCOL* IscsiNodeFromText(CHAR16* Arguments) {
  CHAR16* Cursor = Arguments;
  CHAR16* TargetName = NextParameter(&Cursor);
  UINT64 PortalGroupTag = NumberArgument(&Cursor);
  UINT64 Lun = NumberArgument(&Cursor);
  CHAR16* HeaderDigest = NextParameter(&Cursor);
  CHAR16* DataDigest = NextParameter(&Cursor);
  CHAR16* Authentication = NextParameter(&Cursor);
  CHAR16* Protocol = NextParameter(&Cursor);

  // A target name too long for the 16-bit Length gives no node.
  constexpr UINTN MaxNameLength = MaxNodeLength - 19;
  UINTN NameLength = BoundedTextLength(TargetName, MaxNameLength + 1);
  if (NameLength > MaxNameLength) return RefuseNode(NodeRefusalTooLong);
  // The target name is 8-bit text: a character above U+00FF gives no node.
  if (!FitsEightBitCharacters(TargetName, NameLength)) return RefuseNode(NodeRefusalWideCharacter);

  UINT16 LoginOptions = 0;
  if (WordIs(HeaderDigest, u"CRC32C")) LoginOptions |= 0x0002;
  if (WordIs(DataDigest, u"CRC32C")) LoginOptions |= 0x0008;
  if (WordIs(Authentication, u"None")) LoginOptions |= 0x0800;
  if (WordIs(Authentication, u"CHAP_UNI")) LoginOptions |= 0x1000;
  UINT16 NetworkProtocol = (Protocol[0] == 0 || WordIs(Protocol, u"TCP")) ? 0 : 1;

  EFI_DEVICE_PATH_PROTOCOL* Node =
      NewDeviceNodeOfSize(MESSAGING_DEVICE_PATH, MSG_ISCSI_DP, 19 + NameLength);
  if (Node == nullptr) return nullptr;
  UINT8* Bytes = NodeBytes(Node);
  WriteLe16(Bytes + 4, NetworkProtocol);
  WriteLe16(Bytes + 6, LoginOptions);
  WriteBe64(Bytes + 8, Lun);
  WriteLe16(Bytes + 16, static_cast<UINT16>(PortalGroupTag));
  NarrowCopy(TargetName, Bytes + 18);
  return Node;
}

EFI_DEVICE_PATH_PROTOCOL* DnsNodeFromText(CHAR16* Arguments) {
  // Servers are counted on a private copy, since cutting arguments writes into the text.
  if (Arguments == nullptr) return nullptr;
  UINTN TextLength = BoundedTextLength(Arguments, ~static_cast<UINTN>(0) / 4);
  CHAR16* Copy =
      static_cast<CHAR16*>(AllocateCopy((TextLength + 1) * sizeof(CHAR16), Arguments));
  if (Copy == nullptr) return nullptr;
  UINTN Count = 0;
  CHAR16* CountCursor = Copy;
  while (*CountCursor != 0) {
    NextParameter(&CountCursor);
    ++Count;
  }
  FreeBuffer(Copy);
  // More servers than the 16-bit Length can hold give no node.
  if (Count == 0) return nullptr;
  if (Count > (MaxNodeLength - 5) / 16) return RefuseNode(NodeRefusalTooLong);

  EFI_DEVICE_PATH_PROTOCOL* Node =
      NewDeviceNodeOfSize(MESSAGING_DEVICE_PATH, MSG_DNS_DP, 5 + 16 * Count);
  if (Node == nullptr) return nullptr;
  UINT8* Bytes = NodeBytes(Node);

  // One address family for the whole list: the first '.' or ':' of the text decides.
  UINT8 Ipv6 = 0;
  for (const CHAR16* P = Arguments; *P != 0; ++P) {
    if (*P == u'.') break;
    if (*P == u':') {
      Ipv6 = 1;
      break;
    }
  }
  Bytes[4] = Ipv6;

  CHAR16* Cursor = Arguments;
  for (UINTN Index = 0; Index < Count; ++Index) {
    CHAR16* Server = NextParameter(&Cursor);
    UINT8* Slot = Bytes + 5 + 16 * Index;
    if (Ipv6 != 0) {
      TextToIpv6Address(Server, Slot);
    } else {
      TextToIpv4Address(Server, Slot);
    }
  }
  return Node;
}

EFI_DEVICE_PATH_PROTOCOL* UriNodeFromText(CHAR16* Arguments) {
  CHAR16* Cursor = Arguments;
  CHAR16* Uri = NextParameter(&Cursor);
  // A URI too long for the 16-bit Length gives no node rather than a shortened one.
  constexpr UINTN MaxUriLength = MaxNodeLength - 4;
  UINTN Length = BoundedTextLength(Uri, MaxUriLength + 1);
  if (Length > MaxUriLength) return RefuseNode(NodeRefusalTooLong);
  // The URI is 8-bit text: a character above U+00FF gives no node.
  if (!FitsEightBitCharacters(Uri, Length)) return RefuseNode(NodeRefusalWideCharacter);
  EFI_DEVICE_PATH_PROTOCOL* Node =
      NewDeviceNodeOfSize(MESSAGING_DEVICE_PATH, MSG_URI_DP, 4 + Length);
  if (Node == nullptr) return nullptr;
  UINT8* Bytes = NodeBytes(Node);
  for (UINTN Index = 0; Index < Length; ++Index) Bytes[4 + Index] = static_cast<UINT8>(Uri[Index]);
  return Node;
}

EFI_DEVICE_PATH_PROTOCOL* BluetoothNodeFromText(CHAR16* Arguments) {
  CHAR16* Cursor = Arguments;
  CHAR16* DeviceAddress = NextParameter(&Cursor);
  EFI_DEVICE_PATH_PROTOCOL* Node = NewDeviceNode(MESSAGING_DEVICE_PATH, MSG_BLUETOOTH_DP, 10);
  if (Node == nullptr) return nullptr;
  HexTextToBytes(DeviceAddress, 12, NodeBytes(Node) + 4, 6);
  return Node;
}

EFI_DEVICE_PATH_PROTOCOL* BluetoothLeNodeFromText(CHAR16* Arguments) {
  CHAR16* Cursor = Arguments;
  CHAR16* DeviceAddress = NextParameter(&Cursor);
  UINT64 AddressType = NumberArgument(&Cursor);
  EFI_DEVICE_PATH_PROTOCOL* Node = NewDeviceNode(MESSAGING_DEVICE_PATH, MSG_BLUETOOTH_LE_DP, 11);
  if (Node == nullptr) return nullptr;
  HexTextToBytes(DeviceAddress, 12, NodeBytes(Node) + 4, 6);
  NodeBytes(Node)[10] = static_cast<UINT8>(AddressType);
  return Node;
}

EFI_DEVICE_PATH_PROTOCOL* WiFiNodeFromText(CHAR16* Arguments) {
  CHAR16* Cursor = Arguments;
  CHAR16* Ssid = NextParameter(&Cursor);
  // An SSID holds at most 32 characters; a longer argument is cut there.
  UINTN Length = BoundedTextLength(Ssid, SsidLength);
  Ssid[Length] = 0;
  // The SSID is 8-bit text: a character above U+00FF among those kept gives no node.
  if (!FitsEightBitCharacters(Ssid, Length)) return RefuseNode(NodeRefusalWideCharacter);
  EFI_DEVICE_PATH_PROTOCOL* Node = NewDeviceNode(MESSAGING_DEVICE_PATH, MSG_WIFI_DP, 36);
  if (Node == nullptr) return nullptr;
  UINT8* Bytes = NodeBytes(Node);
  for (UINTN Index = 0; Index < Length; ++Index) Bytes[4 + Index] = static_cast<UINT8>(Ssid[Index]);
  return Node;
}

}  // namespace DevicePathText
