// SPDX-License-Identifier: BSD-2-Clause-Patent
// Messaging (type 3) node parsers of disks, storage links and peripheral buses: ATA, SCSI,
// Fibre Channel, IEEE 1394, USB (port, class and WWID forms), I2O, InfiniBand, SAS, NVMe,
// UFS, SD, eMMC, logical units and SATA.
#include "DevicePathText/DevicePathBuffers.h"
#include "DevicePathText/NodeFields.h"
#include "DevicePathText/NodeParsers.h"
#include "DevicePathText/TextScanning.h"

namespace DevicePathText {

namespace {

// SubType codes paired with MESSAGING_DEVICE_PATH, either passed straight to NewDeviceNode below
// or held in a NumberNodeLayout.
constexpr UINT8 MSG_ATAPI_DP = 1;
constexpr UINT8 MSG_SCSI_DP = 2;
constexpr UINT8 MSG_FIBRECHANNEL_DP = 3;
constexpr UINT8 MSG_1394_DP = 4;
constexpr UINT8 MSG_USB_DP = 5;
constexpr UINT8 MSG_I2O_DP = 6;
constexpr UINT8 MSG_INFINIBAND_DP = 9;
constexpr UINT8 MSG_USB_CLASS_DP = 15;
constexpr UINT8 MSG_USB_WWID_DP = 16;
constexpr UINT8 MSG_DEVICE_LOGICAL_UNIT_DP = 17;
constexpr UINT8 MSG_SATA_DP = 18;
constexpr UINT8 MSG_FIBRECHANNELEX_DP = 21;
constexpr UINT8 MSG_SASEX_DP = 22;
constexpr UINT8 MSG_NVME_NAMESPACE_DP = 23;
constexpr UINT8 MSG_UFS_DP = 25;
constexpr UINT8 MSG_SD_DP = 26;
constexpr UINT8 MSG_EMMC_DP = 29;

// D487DDB4-008B-11D9-AFDC-001083FFCA4D, the vendor GUID of a SAS node.
constexpr EFI_GUID SasDevicePathGuid = {
    0xD487DDB4, 0x008B, 0x11D9, {0xAF, 0xDC, 0x00, 0x10, 0x83, 0xFF, 0xCA, 0x4D}};

// An empty USB id or class argument means "any": all bits set in the field.
UINT64 NumberOrAny(const CHAR16* Argument, UINT64 Any) {
  // Only an empty argument gives Any; any other text goes to TextToNumber as it stands. For
  // example, an empty vendor id gives 0xFFFF while "0" gives 0.
  return Argument[0] == 0 ? Any : TextToNumber(Argument);
}

// Class and subclass each USB class keyword fixes, in keyword table order from "UsbClass".
// UsbClassFromText marks a value the text gives.
struct UsbClassKeywordEntry {
  // Class code stored in byte 8 of the node, or UsbClassFromText to read it from the argument
  // after the product id.
  UINT16 Class;
  // Subclass code stored in byte 9, or UsbClassFromText to read it from the argument after the
  // class (or after the product id when the class is fixed).
  UINT16 SubClass;
};
// Indexed by the keyword number in UsbClassKeywordNodeFromText, so the entries must keep the
// keyword numbering. The last three fix both codes, so their text carries only vendor id, product
// id and protocol.
constexpr UsbClassKeywordEntry UsbClassKeywords[UsbClassKeywordCount] = {
    {UsbClassFromText, UsbClassFromText},  // "UsbClass"
    {0x01, UsbClassFromText},              // "UsbAudio"
    {0x02, UsbClassFromText},              // "UsbCDCControl"
    {0x03, UsbClassFromText},              // "UsbHID"
    {0x06, UsbClassFromText},              // "UsbImage"
    {0x07, UsbClassFromText},              // "UsbPrinter"
    {0x08, UsbClassFromText},              // "UsbMassStorage"
    {0x09, UsbClassFromText},              // "UsbHub"
    {0x0A, UsbClassFromText},              // "UsbCDCData"
    {0x0B, UsbClassFromText},              // "UsbSmartCard"
    {0x0E, UsbClassFromText},              // "UsbVideo"
    {0xDC, UsbClassFromText},              // "UsbDiagnostic"
    {0xE0, UsbClassFromText},              // "UsbWireless"
    {0xFE, 0x01},                          // "UsbDeviceFirmwareUpdate"
    {0xFE, 0x02},                          // "UsbIrdaBridge"
    {0xFE, 0x03},                          // "UsbTestAndMeasurement"
};

// Nodes whose arguments are numbers, each filling one field.
constexpr FieldReading Number = FieldReading::Number;
constexpr FieldReading MostSignificantFirst = FieldReading::NumberMostSignificantFirst;
// Each layout gives type, subtype and node Length, then how many arguments are read and, for each,
// the byte offset, byte width and reading of the field it fills.
constexpr NumberNodeLayout ScsiNode = {
    MESSAGING_DEVICE_PATH, MSG_SCSI_DP, 8, 2, {{4, 2, Number}, {6, 2, Number}}};
constexpr NumberNodeLayout FibreNode = {
    MESSAGING_DEVICE_PATH, MSG_FIBRECHANNEL_DP, 24, 2, {{8, 8, Number}, {16, 8, Number}}};
// Differs from FibreNode only in the reading of its two 8-byte fields.
constexpr NumberNodeLayout FibreExNode = {
    MESSAGING_DEVICE_PATH,
    MSG_FIBRECHANNELEX_DP,
    24,
    2,
    {{8, 8, MostSignificantFirst}, {16, 8, MostSignificantFirst}}};
// One argument, read with the Hex reading into the 8-byte field at offset 8; nothing here writes
// bytes 4 to 7.
constexpr NumberNodeLayout I1394Node = {
    MESSAGING_DEVICE_PATH, MSG_1394_DP, 16, 1, {{8, 8, FieldReading::Hex}}};
// Same shape as UfsNode: two one-byte fields at offsets 4 and 5 in a node of Length 6.
constexpr NumberNodeLayout UsbNode = {
    MESSAGING_DEVICE_PATH, MSG_USB_DP, 6, 2, {{4, 1, Number}, {5, 1, Number}}};
constexpr NumberNodeLayout I2oNode = {MESSAGING_DEVICE_PATH, MSG_I2O_DP, 8, 1, {{4, 4, Number}}};
constexpr NumberNodeLayout UfsNode = {
    MESSAGING_DEVICE_PATH, MSG_UFS_DP, 6, 2, {{4, 1, Number}, {5, 1, Number}}};
// The SD, eMMC and logical unit nodes each hold one byte at offset 4, so Length is 5.
constexpr NumberNodeLayout SdNode = {MESSAGING_DEVICE_PATH, MSG_SD_DP, 5, 1, {{4, 1, Number}}};
constexpr NumberNodeLayout EmmcNode = {MESSAGING_DEVICE_PATH, MSG_EMMC_DP, 5, 1, {{4, 1, Number}}};
constexpr NumberNodeLayout UnitNode = {
    MESSAGING_DEVICE_PATH, MSG_DEVICE_LOGICAL_UNIT_DP, 5, 1, {{4, 1, Number}}};

// Other text in these four arguments is read as a number by WordOrNumber.
constexpr WordCode ChannelWords[] = {{u"Primary", 0}, {u"Secondary", 1}};
constexpr WordCode DriveWords[] = {{u"Master", 0}, {u"Slave", 1}};
constexpr WordCode LocationWords[] = {{u"Internal", 0}, {u"External", 1}};
constexpr WordCode ConnectionWords[] = {{u"Direct", 0}, {u"Expanded", 1}};

}  // namespace

// "NoTopology" gives 0, and text other than "SAS" or "SATA" is a number cut to 16 bits. Otherwise
// the value is built from bits: for example "SATA", "External", "Expanded", bay 3 gives 0x0002 |
// (2 << 8) | 0x0010 | (1 << 5) | (1 << 6) = 0x0272.
UINT16 SasTopologyFromText(const CHAR16* Kind, const CHAR16* Location, const CHAR16* Connection,
                           const CHAR16* DriveBay) {
  if (WordIs(Kind, u"NoTopology")) return 0;
  bool Sata = WordIs(Kind, u"SATA");
  if (!Sata && !WordIs(Kind, u"SAS")) return static_cast<UINT16>(TextToNumber(Kind));

  UINT64 Bay = TextToNumber(DriveBay);
  UINT16 Value;
  // A bay of 0 gives 0x0001 with no bay bits. Bay n stores n - 1, masked to 8 bits, in bits 8 to
  // 15.
  if ((Bay & 0xFFFF) == 0) {
    Value = 0x0001;
  } else {
    Value = static_cast<UINT16>(0x0002 | (((Bay - 1) & 0xFF) << 8));
  }
  if (Sata) Value |= 0x0010;

  // The masks keep each value inside its own bits, so Location 2 sets nothing (2 & 1 = 0) and
  // never reaches the connection bits.
  Value |= static_cast<UINT16>((WordOrNumber(Location, LocationWords) & 0x1) << 5);
  Value |= static_cast<UINT16>((WordOrNumber(Connection, ConnectionWords) & 0x3) << 6);
  return Value;
}

// Arguments are read in order: vendor id, product id, then class and subclass only where marked to
// come from text, then protocol. Every empty argument means "any": 0xFFFF for the ids and 0xFF for
// the one-byte codes.
EFI_DEVICE_PATH_PROTOCOL* UsbClassNodeFromText(CHAR16* Arguments, UINT16 Class, UINT16 SubClass) {
  CHAR16* Cursor = Arguments;
  CHAR16* VendorId = NextParameter(&Cursor);
  CHAR16* ProductId = NextParameter(&Cursor);
  if (Class == UsbClassFromText) {
    // The class must be read before the subclass and protocol, because each NextParameter call
    // moves Cursor to the next argument.
    Class = static_cast<UINT8>(NumberOrAny(NextParameter(&Cursor), 0xFF));
  }
  if (SubClass == UsbClassFromText) {
    SubClass = static_cast<UINT8>(NumberOrAny(NextParameter(&Cursor), 0xFF));
  }
  UINT8 Protocol = static_cast<UINT8>(NumberOrAny(NextParameter(&Cursor), 0xFF));

  EFI_DEVICE_PATH_PROTOCOL* Node = NewDeviceNode(MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, 11);
  if (Node == nullptr) return nullptr;
  UINT8* Bytes = NodeBytes(Node);
  WriteLe16(Bytes + 4, static_cast<UINT16>(NumberOrAny(VendorId, 0xFFFF)));
  WriteLe16(Bytes + 6, static_cast<UINT16>(NumberOrAny(ProductId, 0xFFFF)));
  Bytes[8] = static_cast<UINT8>(Class);
  Bytes[9] = static_cast<UINT8>(SubClass);
  Bytes[10] = Protocol;
  return Node;
}

EFI_DEVICE_PATH_PROTOCOL* UsbClassKeywordNodeFromText(CHAR16* Arguments, UINTN Keyword) {
  // An index past the table gives no node, before any argument is read.
  if (Keyword >= UsbClassKeywordCount) return nullptr;
  return UsbClassNodeFromText(Arguments, UsbClassKeywords[Keyword].Class,
                              UsbClassKeywords[Keyword].SubClass);
}

EFI_DEVICE_PATH_PROTOCOL* AtaNodeFromText(CHAR16* Arguments) {
  CHAR16* Cursor = Arguments;
  CHAR16* Channel = NextParameter(&Cursor);
  CHAR16* Drive = NextParameter(&Cursor);
  UINT64 Lun = NumberArgument(&Cursor);

  EFI_DEVICE_PATH_PROTOCOL* Node = NewDeviceNode(MESSAGING_DEVICE_PATH, MSG_ATAPI_DP, 8);
  if (Node == nullptr) return nullptr;
  UINT8* Bytes = NodeBytes(Node);
  // Channel and drive are words or numbers cut to one byte; the LUN is cut to 16 bits.
  Bytes[4] = static_cast<UINT8>(WordOrNumber(Channel, ChannelWords));
  Bytes[5] = static_cast<UINT8>(WordOrNumber(Drive, DriveWords));
  WriteLe16(Bytes + 6, static_cast<UINT16>(Lun));
  return Node;
}

EFI_DEVICE_PATH_PROTOCOL* ScsiNodeFromText(CHAR16* Arguments) {
  return NumberNodeFromText(ScsiNode, Arguments);
}

EFI_DEVICE_PATH_PROTOCOL* FibreNodeFromText(CHAR16* Arguments) {
  return NumberNodeFromText(FibreNode, Arguments);
}

EFI_DEVICE_PATH_PROTOCOL* FibreExNodeFromText(CHAR16* Arguments) {
  return NumberNodeFromText(FibreExNode, Arguments);
}

EFI_DEVICE_PATH_PROTOCOL* I1394NodeFromText(CHAR16* Arguments) {
  return NumberNodeFromText(I1394Node, Arguments);
}

EFI_DEVICE_PATH_PROTOCOL* UsbNodeFromText(CHAR16* Arguments) {
  return NumberNodeFromText(UsbNode, Arguments);
}

EFI_DEVICE_PATH_PROTOCOL* I2oNodeFromText(CHAR16* Arguments) {
  return NumberNodeFromText(I2oNode, Arguments);
}

// Flags are cut to 32 bits. The port GID text fills 16 bytes at offset 8, followed by three 64-bit
// little-endian fields at 24, 32 and 40.
EFI_DEVICE_PATH_PROTOCOL* InfinibandNodeFromText(CHAR16* Arguments) {
  CHAR16* Cursor = Arguments;
  UINT64 Flags = NumberArgument(&Cursor);
  CHAR16* PortGid = NextParameter(&Cursor);
  UINT64 ServiceId = NumberArgument(&Cursor);
  UINT64 TargetPortId = NumberArgument(&Cursor);
  UINT64 DeviceId = NumberArgument(&Cursor);
  EFI_DEVICE_PATH_PROTOCOL* Node = NewDeviceNode(MESSAGING_DEVICE_PATH, MSG_INFINIBAND_DP, 48);
  if (Node == nullptr) return nullptr;
  UINT8* Bytes = NodeBytes(Node);
  WriteLe32(Bytes + 4, static_cast<UINT32>(Flags));
  TextToGuid(PortGid, Bytes + 8);
  WriteLe64(Bytes + 24, ServiceId);
  WriteLe64(Bytes + 32, TargetPortId);
  WriteLe64(Bytes + 40, DeviceId);
  return Node;
}

// A vendor-defined node of Length 44 carrying the SAS GUID. The argument order differs from the
// byte order: the reserved value is the eighth argument but is stored at offset 20, ahead of
// address and LUN.
EFI_DEVICE_PATH_PROTOCOL* SasNodeFromText(CHAR16* Arguments) {
  CHAR16* Cursor = Arguments;
  UINT64 Address = NumberArgument(&Cursor);
  UINT64 Lun = NumberArgument(&Cursor);
  UINT64 RelativeTargetPort = NumberArgument(&Cursor);
  CHAR16* Kind = NextParameter(&Cursor);
  CHAR16* Location = NextParameter(&Cursor);
  CHAR16* Connection = NextParameter(&Cursor);
  CHAR16* DriveBay = NextParameter(&Cursor);
  UINT16 Topology = SasTopologyFromText(Kind, Location, Connection, DriveBay);
  // Read after the four topology arguments because it follows them in the text.
  UINT64 Reserved = NumberArgument(&Cursor);

  EFI_DEVICE_PATH_PROTOCOL* Node = NewDeviceNode(MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, 44);
  if (Node == nullptr) return nullptr;
  UINT8* Bytes = NodeBytes(Node);
  WriteGuid(Bytes + 4, SasDevicePathGuid);
  WriteLe32(Bytes + 20, static_cast<UINT32>(Reserved));
  WriteLe64(Bytes + 24, Address);
  WriteLe64(Bytes + 32, Lun);
  WriteLe16(Bytes + 40, Topology);
  WriteLe16(Bytes + 42, static_cast<UINT16>(RelativeTargetPort));
  return Node;
}

// Takes the same first seven arguments as SasNodeFromText, with no reserved one. Address and LUN
// are written most significant byte first here, unlike the little-endian SAS node.
EFI_DEVICE_PATH_PROTOCOL* SasExNodeFromText(CHAR16* Arguments) {
  CHAR16* Cursor = Arguments;
  UINT64 Address = NumberArgument(&Cursor);
  UINT64 Lun = NumberArgument(&Cursor);
  UINT64 RelativeTargetPort = NumberArgument(&Cursor);
  CHAR16* Kind = NextParameter(&Cursor);
  CHAR16* Location = NextParameter(&Cursor);
  CHAR16* Connection = NextParameter(&Cursor);
  CHAR16* DriveBay = NextParameter(&Cursor);
  UINT16 Topology = SasTopologyFromText(Kind, Location, Connection, DriveBay);

  EFI_DEVICE_PATH_PROTOCOL* Node = NewDeviceNode(MESSAGING_DEVICE_PATH, MSG_SASEX_DP, 24);
  if (Node == nullptr) return nullptr;
  UINT8* Bytes = NodeBytes(Node);
  WriteBe64(Bytes + 4, Address);
  WriteBe64(Bytes + 12, Lun);
  WriteLe16(Bytes + 20, Topology);
  WriteLe16(Bytes + 22, static_cast<UINT16>(RelativeTargetPort));
  return Node;
}

// The EUI groups are stored in reverse order: "01-02-03-04-05-06-07-08" puts 08 at byte 8 and 01
// at byte 15. With only "AA-BB-CC", bytes 15, 14 and 13 get AA, BB and CC and bytes 8 to 12 stay
// 0. Each group is cut to one byte, and groups after the eighth are ignored.
EFI_DEVICE_PATH_PROTOCOL* NvmeNodeFromText(CHAR16* Arguments) {
  CHAR16* Cursor = Arguments;
  UINT64 NamespaceId = NumberArgument(&Cursor);
  CHAR16* Eui = NextParameter(&Cursor);

  // Up to eight '-'-separated hexadecimal groups; the node holds them last group first.
  UINT8 Groups[8] = {};
  CHAR16* Group = Eui;
  for (UINTN Index = 0; Index < 8 && *Group != 0; ++Index) {
    CHAR16* End = Group;
    while (*End != 0 && *End != u'-') ++End;
    // More must be read before the next line writes the terminator over the '-'. That write cuts
    // the caller's text in place so that HexTextValue sees a single group.
    bool More = *End == u'-';
    *End = 0;
    Groups[Index] = static_cast<UINT8>(HexTextValue(Group));
    // With no '-' left, Group stays on the terminator and the loop stops.
    Group = More ? End + 1 : End;
  }

  EFI_DEVICE_PATH_PROTOCOL* Node = NewDeviceNode(MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP, 16);
  if (Node == nullptr) return nullptr;
  UINT8* Bytes = NodeBytes(Node);
  WriteLe32(Bytes + 4, static_cast<UINT32>(NamespaceId));
  for (UINTN Index = 0; Index < 8; ++Index) Bytes[15 - Index] = Groups[Index];
  return Node;
}

EFI_DEVICE_PATH_PROTOCOL* UfsNodeFromText(CHAR16* Arguments) {
  return NumberNodeFromText(UfsNode, Arguments);
}

EFI_DEVICE_PATH_PROTOCOL* SdNodeFromText(CHAR16* Arguments) {
  return NumberNodeFromText(SdNode, Arguments);
}

EFI_DEVICE_PATH_PROTOCOL* EmmcNodeFromText(CHAR16* Arguments) {
  return NumberNodeFromText(EmmcNode, Arguments);
}

EFI_DEVICE_PATH_PROTOCOL* UnitNodeFromText(CHAR16* Arguments) {
  return NumberNodeFromText(UnitNode, Arguments);
}

// HBA port, multiplier port and LUN each fill a 16-bit little-endian field, at offsets 4, 6 and 8.
EFI_DEVICE_PATH_PROTOCOL* SataNodeFromText(CHAR16* Arguments) {
  CHAR16* Cursor = Arguments;
  UINT64 HbaPort = NumberArgument(&Cursor);
  CHAR16* MultiplierPort = NextParameter(&Cursor);
  UINT64 Lun = NumberArgument(&Cursor);
  EFI_DEVICE_PATH_PROTOCOL* Node = NewDeviceNode(MESSAGING_DEVICE_PATH, MSG_SATA_DP, 10);
  if (Node == nullptr) return nullptr;
  UINT8* Bytes = NodeBytes(Node);
  WriteLe16(Bytes + 4, static_cast<UINT16>(HbaPort));
  // An empty port multiplier port means the device is attached directly to the HBA port.
  WriteLe16(Bytes + 6, static_cast<UINT16>(NumberOrAny(MultiplierPort, 0xFFFF)));
  WriteLe16(Bytes + 8, static_cast<UINT16>(Lun));
  return Node;
}

// The arguments come as vendor, product, interface, but the bytes hold interface, vendor, product.
// The serial follows at offset 10 as 16-bit little-endian characters with no terminator.
EFI_DEVICE_PATH_PROTOCOL* UsbWwidNodeFromText(CHAR16* Arguments) {
  CHAR16* Cursor = Arguments;
  UINT64 VendorId = NumberArgument(&Cursor);
  UINT64 ProductId = NumberArgument(&Cursor);
  UINT64 InterfaceNumber = NumberArgument(&Cursor);
  CHAR16* Serial = NextParameter(&Cursor);

  // A serial number too long for the 16-bit Length gives no node, never a mismatched Length.
  constexpr UINTN MaxSerialLength = (MaxNodeLength - 10) / 2;
  // Reading up to MaxSerialLength + 3 characters is enough to see a quoted serial whose inside is
  // one character over the limit, so that it is refused below.
  UINTN Length = BoundedTextLength(Serial, MaxSerialLength + 3);
  // Quotes are dropped only when they stand at both ends; a lone '"' is kept as a serial
  // character. Lowering Length by 2 leaves the closing quote uncopied.
  if (Length >= 2 && Serial[0] == u'"' && Serial[Length - 1] == u'"') {
    ++Serial;
    Length -= 2;
  }
  if (Length > MaxSerialLength) return RefuseNode(NodeRefusalTooLong);

  EFI_DEVICE_PATH_PROTOCOL* Node =
      NewDeviceNodeOfSize(MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP, 10 + 2 * Length);
  if (Node == nullptr) return nullptr;
  UINT8* Bytes = NodeBytes(Node);
  WriteLe16(Bytes + 4, static_cast<UINT16>(InterfaceNumber));
  WriteLe16(Bytes + 6, static_cast<UINT16>(VendorId));
  WriteLe16(Bytes + 8, static_cast<UINT16>(ProductId));
  for (UINTN Index = 0; Index < Length; ++Index) WriteLe16(Bytes + 10 + 2 * Index, Serial[Index]);
  return Node;
}

}  // namespace DevicePathText
