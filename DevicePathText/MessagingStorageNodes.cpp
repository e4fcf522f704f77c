// Messaging (type 3) node parsers of disks, storage links and peripheral buses: ATA, SCSI,
// Fibre Channel, IEEE 1394, USB (port, class and WWID forms), I2O, InfiniBand, SAS, NVMe,
// UFS, SD, eMMC, logical units and SATA.
#include "DevicePathText/DevicePathBuffers.h"
#include "DevicePathText/NodeParsers.h"
#include "DevicePathText/TextScanning.h"

namespace DevicePathText {

namespace {

constexpr UINTN MaxNodeLength = 0xFFFF;

constexpr UINT8 MSG_ATAPI_DP = 1;
constexpr UINT8 MSG_SCSI_DP = 2;
constexpr UINT8 MSG_FIBRECHANNEL_DP = 3;
constexpr UINT8 MSG_1394_DP = 4;
constexpr UINT8 MSG_USB_DP = 5;
constexpr UINT8 MSG_I2O_DP = 6;
constexpr UINT8 MSG_INFINIBAND_DP = 9;
constexpr UINT8 MSG_VENDOR_DP = 10;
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

UINT64 NumberArgument(CHAR16** Cursor) { return TextToNumber(NextParameter(Cursor)); }

// An empty USB id or class argument means "any": all bits set in the field.
UINT64 NumberOrAny(const CHAR16* Argument, UINT64 Any) {
  return Argument[0] == 0 ? Any : TextToNumber(Argument);
}

// Class and subclass each USB class keyword fixes, in keyword table order from "UsbClass".
// UsbClassFromText marks a value the text gives.
struct UsbClassKeywordEntry {
  UINT16 Class;
  UINT16 SubClass;
};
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

}  // namespace

UINT16 SasTopologyFromText(const CHAR16* Kind, const CHAR16* Location, const CHAR16* Connection,
                           const CHAR16* DriveBay) {
  if (WordIs(Kind, u"NoTopology")) return 0;
  bool Sata = WordIs(Kind, u"SATA");
  if (!Sata && !WordIs(Kind, u"SAS")) return static_cast<UINT16>(TextToNumber(Kind));

  UINT64 Bay = TextToNumber(DriveBay);
  UINT16 Value;
  if ((Bay & 0xFFFF) == 0) {
    Value = 0x0001;
  } else {
    Value = static_cast<UINT16>(0x0002 | (((Bay - 1) & 0xFF) << 8));
  }
  if (Sata) Value |= 0x0010;

  UINT16 External;
  if (WordIs(Location, u"External")) {
    External = 1;
  } else if (WordIs(Location, u"Internal")) {
    External = 0;
  } else {
    External = static_cast<UINT16>(TextToNumber(Location) & 0x1);
  }
  Value |= static_cast<UINT16>(External << 5);

  UINT16 Expanded;
  if (WordIs(Connection, u"Expanded")) {
    Expanded = 1;
  } else if (WordIs(Connection, u"Direct")) {
    Expanded = 0;
  } else {
    Expanded = static_cast<UINT16>(TextToNumber(Connection) & 0x3);
  }
  Value |= static_cast<UINT16>(Expanded << 6);
  return Value;
}

EFI_DEVICE_PATH_PROTOCOL* UsbClassNodeFromText(CHAR16* Arguments, UINT16 Class, UINT16 SubClass) {
  CHAR16* Cursor = Arguments;
  CHAR16* VendorId = NextParameter(&Cursor);
  CHAR16* ProductId = NextParameter(&Cursor);
  if (Class == UsbClassFromText) {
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
  if (Keyword >= UsbClassKeywordCount) return nullptr;
  return UsbClassNodeFromText(Arguments, UsbClassKeywords[Keyword].Class,
                              UsbClassKeywords[Keyword].SubClass);
}

EFI_DEVICE_PATH_PROTOCOL* AtaNodeFromText(CHAR16* Arguments) {
  CHAR16* Cursor = Arguments;
  CHAR16* Channel = NextParameter(&Cursor);
  CHAR16* Drive = NextParameter(&Cursor);
  UINT64 Lun = NumberArgument(&Cursor);

  UINT8 PrimarySecondary;
  if (WordIs(Channel, u"Primary")) {
    PrimarySecondary = 0;
  } else if (WordIs(Channel, u"Secondary")) {
    PrimarySecondary = 1;
  } else {
    PrimarySecondary = static_cast<UINT8>(TextToNumber(Channel));
  }
  UINT8 SlaveMaster;
  if (WordIs(Drive, u"Master")) {
    SlaveMaster = 0;
  } else if (WordIs(Drive, u"Slave")) {
    SlaveMaster = 1;
  } else {
    SlaveMaster = static_cast<UINT8>(TextToNumber(Drive));
  }

  EFI_DEVICE_PATH_PROTOCOL* Node = NewDeviceNode(MESSAGING_DEVICE_PATH, MSG_ATAPI_DP, 8);
  if (Node == nullptr) return nullptr;
  UINT8* Bytes = NodeBytes(Node);
  Bytes[4] = PrimarySecondary;
  Bytes[5] = SlaveMaster;
  WriteLe16(Bytes + 6, static_cast<UINT16>(Lun));
  return Node;
}

EFI_DEVICE_PATH_PROTOCOL* ScsiNodeFromText(CHAR16* Arguments) {
  CHAR16* Cursor = Arguments;
  UINT64 Pun = NumberArgument(&Cursor);
  UINT64 Lun = NumberArgument(&Cursor);
  EFI_DEVICE_PATH_PROTOCOL* Node = NewDeviceNode(MESSAGING_DEVICE_PATH, MSG_SCSI_DP, 8);
  if (Node == nullptr) return nullptr;
  WriteLe16(NodeBytes(Node) + 4, static_cast<UINT16>(Pun));
  WriteLe16(NodeBytes(Node) + 6, static_cast<UINT16>(Lun));
  return Node;
}

EFI_DEVICE_PATH_PROTOCOL* FibreNodeFromText(CHAR16* Arguments) {
  CHAR16* Cursor = Arguments;
  UINT64 Wwn = NumberArgument(&Cursor);
  UINT64 Lun = NumberArgument(&Cursor);
  EFI_DEVICE_PATH_PROTOCOL* Node = NewDeviceNode(MESSAGING_DEVICE_PATH, MSG_FIBRECHANNEL_DP, 24);
  if (Node == nullptr) return nullptr;
  WriteLe64(NodeBytes(Node) + 8, Wwn);
  WriteLe64(NodeBytes(Node) + 16, Lun);
  return Node;
}

EFI_DEVICE_PATH_PROTOCOL* FibreExNodeFromText(CHAR16* Arguments) {
  CHAR16* Cursor = Arguments;
  UINT64 Wwn = NumberArgument(&Cursor);
  UINT64 Lun = NumberArgument(&Cursor);
  EFI_DEVICE_PATH_PROTOCOL* Node = NewDeviceNode(MESSAGING_DEVICE_PATH, MSG_FIBRECHANNELEX_DP, 24);
  if (Node == nullptr) return nullptr;
  WriteBe64(NodeBytes(Node) + 8, Wwn);
  WriteBe64(NodeBytes(Node) + 16, Lun);
  return Node;
}

EFI_DEVICE_PATH_PROTOCOL* I1394NodeFromText(CHAR16* Arguments) {
  CHAR16* Cursor = Arguments;
  UINT64 Guid = HexTextValue(NextParameter(&Cursor));
  EFI_DEVICE_PATH_PROTOCOL* Node = NewDeviceNode(MESSAGING_DEVICE_PATH, MSG_1394_DP, 16);
  if (Node == nullptr) return nullptr;
  WriteLe64(NodeBytes(Node) + 8, Guid);
  return Node;
}

EFI_DEVICE_PATH_PROTOCOL* UsbNodeFromText(CHAR16* Arguments) {
  CHAR16* Cursor = Arguments;
  UINT64 ParentPort = NumberArgument(&Cursor);
  UINT64 Interface = NumberArgument(&Cursor);
  EFI_DEVICE_PATH_PROTOCOL* Node = NewDeviceNode(MESSAGING_DEVICE_PATH, MSG_USB_DP, 6);
  if (Node == nullptr) return nullptr;
  NodeBytes(Node)[4] = static_cast<UINT8>(ParentPort);
  NodeBytes(Node)[5] = static_cast<UINT8>(Interface);
  return Node;
}

EFI_DEVICE_PATH_PROTOCOL* I2oNodeFromText(CHAR16* Arguments) {
  CHAR16* Cursor = Arguments;
  UINT64 Tid = NumberArgument(&Cursor);
  EFI_DEVICE_PATH_PROTOCOL* Node = NewDeviceNode(MESSAGING_DEVICE_PATH, MSG_I2O_DP, 8);
  if (Node == nullptr) return nullptr;
  WriteLe32(NodeBytes(Node) + 4, static_cast<UINT32>(Tid));
  return Node;
}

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
    bool More = *End == u'-';
    *End = 0;
    Groups[Index] = static_cast<UINT8>(HexTextValue(Group));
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
  CHAR16* Cursor = Arguments;
  UINT64 Pun = NumberArgument(&Cursor);
  UINT64 Lun = NumberArgument(&Cursor);
  EFI_DEVICE_PATH_PROTOCOL* Node = NewDeviceNode(MESSAGING_DEVICE_PATH, MSG_UFS_DP, 6);
  if (Node == nullptr) return nullptr;
  NodeBytes(Node)[4] = static_cast<UINT8>(Pun);
  NodeBytes(Node)[5] = static_cast<UINT8>(Lun);
  return Node;
}

namespace {
// Node of one 8-bit number at offset 4 ("SD", "eMMC", "Unit").
EFI_DEVICE_PATH_PROTOCOL* ByteNodeFromText(UINT8 SubType, CHAR16* Arguments) {
  CHAR16* Cursor = Arguments;
  UINT64 Value = NumberArgument(&Cursor);
  EFI_DEVICE_PATH_PROTOCOL* Node = NewDeviceNode(MESSAGING_DEVICE_PATH, SubType, 5);
  if (Node == nullptr) return nullptr;
  NodeBytes(Node)[4] = static_cast<UINT8>(Value);
  return Node;
}
}  // namespace

EFI_DEVICE_PATH_PROTOCOL* SdNodeFromText(CHAR16* Arguments) {
  return ByteNodeFromText(MSG_SD_DP, Arguments);
}

EFI_DEVICE_PATH_PROTOCOL* EmmcNodeFromText(CHAR16* Arguments) {
  return ByteNodeFromText(MSG_EMMC_DP, Arguments);
}

EFI_DEVICE_PATH_PROTOCOL* UnitNodeFromText(CHAR16* Arguments) {
  return ByteNodeFromText(MSG_DEVICE_LOGICAL_UNIT_DP, Arguments);
}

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

EFI_DEVICE_PATH_PROTOCOL* UsbWwidNodeFromText(CHAR16* Arguments) {
  CHAR16* Cursor = Arguments;
  UINT64 VendorId = NumberArgument(&Cursor);
  UINT64 ProductId = NumberArgument(&Cursor);
  UINT64 InterfaceNumber = NumberArgument(&Cursor);
  CHAR16* Serial = NextParameter(&Cursor);

  // A serial number too long for the 16-bit Length gives no node rather than a Length that
  // disagrees with its bytes.
  constexpr UINTN MaxSerialLength = (MaxNodeLength - 10) / 2;
  UINTN Length = BoundedTextLength(Serial, MaxSerialLength + 3);
  if (Length >= 2 && Serial[0] == u'"' && Serial[Length - 1] == u'"') {
    ++Serial;
    Length -= 2;
  }
  if (Length > MaxSerialLength) return nullptr;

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
