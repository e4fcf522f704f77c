// SPDX-License-Identifier: BSD-2-Clause-Patent
// Media (type 4) node parsers: hard drive partitions, CD-ROM boot images, vendor-defined
// media, media protocols, firmware volumes and files, byte ranges, RAM disks and the virtual
// disk kinds; and the BBS legacy boot device node (type 5).
#include "DevicePathText/DevicePathBuffers.h"
#include "DevicePathText/NodeFields.h"
#include "DevicePathText/NodeParsers.h"
#include "DevicePathText/TextScanning.h"

namespace DevicePathText {

namespace {

constexpr UINT8 MEDIA_HARDDRIVE_DP = 1;
constexpr UINT8 MEDIA_CDROM_DP = 2;
constexpr UINT8 MEDIA_VENDOR_DP = 3;
constexpr UINT8 MEDIA_PROTOCOL_DP = 5;
constexpr UINT8 MEDIA_PIWG_FW_FILE_DP = 6;
constexpr UINT8 MEDIA_PIWG_FW_VOL_DP = 7;
constexpr UINT8 MEDIA_RELATIVE_OFFSET_RANGE_DP = 8;
constexpr UINT8 MEDIA_RAM_DISK_DP = 9;
constexpr UINT8 BBS_BBS_DP = 1;

constexpr UINT8 MBR_TYPE_PCAT = 1;
constexpr UINT8 GPT_TYPE_EFI_PARTITION_TABLE_HEADER = 2;
constexpr UINT8 SIGNATURE_TYPE_MBR = 1;
constexpr UINT8 SIGNATURE_TYPE_GUID = 2;

// Disk type GUIDs of the four virtual disk keywords.
constexpr EFI_GUID VirtualDiskGuid = {
    0x77AB535A, 0x45FC, 0x624B, {0x55, 0x60, 0xF7, 0xB2, 0x81, 0xD1, 0xF9, 0x6E}};
constexpr EFI_GUID VirtualCdGuid = {
    0x3D5ABD30, 0x4175, 0x87CE, {0x6D, 0x64, 0xD2, 0xAD, 0xE5, 0x23, 0xC4, 0xBB}};
constexpr EFI_GUID PersistentVirtualDiskGuid = {
    0x5CEA02C9, 0x4D07, 0x69D3, {0x26, 0x9F, 0x44, 0x96, 0xFB, 0xE0, 0x96, 0xF9}};
constexpr EFI_GUID PersistentVirtualCdGuid = {
    0x08018188, 0x42CD, 0xBB48, {0x10, 0x0F, 0x53, 0x87, 0xD5, 0x3D, 0xED, 0x3D}};

constexpr FieldReading Number = FieldReading::Number;
constexpr NumberNodeLayout CdromNode = {
    MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, 24, 3, {{4, 4, Number}, {8, 8, Number}, {16, 8, Number}}};
constexpr NumberNodeLayout OffsetNode = {
    MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, 24, 2, {{8, 8, Number}, {16, 8, Number}}};

// Device type words in the order of their codes 1 to 6; any other text is a number.
constexpr WordCode BbsDeviceTypeWords[] = {{u"Floppy", 1}, {u"HD", 2},  {u"CDROM", 3},
                                           {u"PCMCIA", 4}, {u"USB", 5}, {u"Network", 6}};

// Media node of Length 20 holding the GUID of its only argument ("Media", "Fv", "FvFile").
EFI_DEVICE_PATH_PROTOCOL* GuidMediaNode(UINT8 SubType, CHAR16* Arguments) {
  CHAR16* Cursor = Arguments;
  CHAR16* GuidText = NextParameter(&Cursor);
  EFI_DEVICE_PATH_PROTOCOL* Node = NewDeviceNode(MEDIA_DEVICE_PATH, SubType, 20);
  if (Node == nullptr) return nullptr;
  TextToGuid(GuidText, NodeBytes(Node) + 4);
  return Node;
}

// RAM disk node from "start, end, instance"; the disk type GUID is the fixed one, or, when
// absent, read from the fourth argument.
EFI_DEVICE_PATH_PROTOCOL* RamDiskNode(const EFI_GUID* FixedDiskType, CHAR16* Arguments) {
  CHAR16* Cursor = Arguments;
  UINT64 Start = NumberArgument(&Cursor);
  UINT64 End = NumberArgument(&Cursor);
  UINT64 Instance = NumberArgument(&Cursor);
  CHAR16* DiskType = FixedDiskType == nullptr ? NextParameter(&Cursor) : nullptr;
  EFI_DEVICE_PATH_PROTOCOL* Node = NewDeviceNode(MEDIA_DEVICE_PATH, MEDIA_RAM_DISK_DP, 38);
  if (Node == nullptr) return nullptr;
  UINT8* Bytes = NodeBytes(Node);
  WriteLe64(Bytes + 4, Start);
  WriteLe64(Bytes + 12, End);
  if (FixedDiskType != nullptr) {
    WriteGuid(Bytes + 20, *FixedDiskType);
  } else {
    TextToGuid(DiskType, Bytes + 20);
  }
  WriteLe16(Bytes + 36, static_cast<UINT16>(Instance));
  return Node;
}

}  // namespace

EFI_DEVICE_PATH_PROTOCOL* HardDriveNodeFromText(CHAR16* Arguments) {
  CHAR16* Cursor = Arguments;
  UINT64 PartitionNumber = NumberArgument(&Cursor);
  CHAR16* Kind = NextParameter(&Cursor);
  CHAR16* Signature = NextParameter(&Cursor);
  UINT64 Start = NumberArgument(&Cursor);
  UINT64 Size = NumberArgument(&Cursor);

  EFI_DEVICE_PATH_PROTOCOL* Node = NewDeviceNode(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, 42);
  if (Node == nullptr) return nullptr;
  UINT8* Bytes = NodeBytes(Node);
  WriteLe32(Bytes + 4, static_cast<UINT32>(PartitionNumber));
  if (WordIs(Kind, u"MBR")) {
    Bytes[40] = MBR_TYPE_PCAT;
    Bytes[41] = SIGNATURE_TYPE_MBR;
    WriteLe32(Bytes + 24, static_cast<UINT32>(TextToNumber(Signature)));
  } else if (WordIs(Kind, u"GPT")) {
    Bytes[40] = GPT_TYPE_EFI_PARTITION_TABLE_HEADER;
    Bytes[41] = SIGNATURE_TYPE_GUID;
    TextToGuid(Signature, Bytes + 24);
  } else {
    Bytes[41] = static_cast<UINT8>(TextToNumber(Kind));
  }
  WriteLe64(Bytes + 8, Start);
  WriteLe64(Bytes + 16, Size);
  return Node;
}

EFI_DEVICE_PATH_PROTOCOL* CdromNodeFromText(CHAR16* Arguments) {
  return NumberNodeFromText(CdromNode, Arguments);
}

EFI_DEVICE_PATH_PROTOCOL* VenMediaNodeFromText(CHAR16* Arguments) {
  return VendorNodeFromText(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, Arguments);
}

EFI_DEVICE_PATH_PROTOCOL* MediaNodeFromText(CHAR16* Arguments) {
  return GuidMediaNode(MEDIA_PROTOCOL_DP, Arguments);
}

EFI_DEVICE_PATH_PROTOCOL* FvFileNodeFromText(CHAR16* Arguments) {
  return GuidMediaNode(MEDIA_PIWG_FW_FILE_DP, Arguments);
}

EFI_DEVICE_PATH_PROTOCOL* FvNodeFromText(CHAR16* Arguments) {
  return GuidMediaNode(MEDIA_PIWG_FW_VOL_DP, Arguments);
}

EFI_DEVICE_PATH_PROTOCOL* OffsetNodeFromText(CHAR16* Arguments) {
  return NumberNodeFromText(OffsetNode, Arguments);
}

EFI_DEVICE_PATH_PROTOCOL* RamDiskNodeFromText(CHAR16* Arguments) {
  return RamDiskNode(nullptr, Arguments);
}

EFI_DEVICE_PATH_PROTOCOL* VirtualDiskNodeFromText(CHAR16* Arguments) {
  return RamDiskNode(&VirtualDiskGuid, Arguments);
}

EFI_DEVICE_PATH_PROTOCOL* VirtualCdNodeFromText(CHAR16* Arguments) {
  return RamDiskNode(&VirtualCdGuid, Arguments);
}

EFI_DEVICE_PATH_PROTOCOL* PersistentVirtualDiskNodeFromText(CHAR16* Arguments) {
  return RamDiskNode(&PersistentVirtualDiskGuid, Arguments);
}

EFI_DEVICE_PATH_PROTOCOL* PersistentVirtualCdNodeFromText(CHAR16* Arguments) {
  return RamDiskNode(&PersistentVirtualCdGuid, Arguments);
}

EFI_DEVICE_PATH_PROTOCOL* BbsNodeFromText(CHAR16* Arguments) {
  CHAR16* Cursor = Arguments;
  CHAR16* DeviceTypeText = NextParameter(&Cursor);
  CHAR16* Description = NextParameter(&Cursor);
  UINT64 StatusFlag = NumberArgument(&Cursor);

  UINT16 DeviceType = static_cast<UINT16>(WordOrNumber(DeviceTypeText, BbsDeviceTypeWords));

  // A description too long for the 16-bit Length gives no node.
  constexpr UINTN MaxDescriptionLength = MaxNodeLength - 9;
  UINTN DescriptionLength = BoundedTextLength(Description, MaxDescriptionLength + 1);
  if (DescriptionLength > MaxDescriptionLength) return RefuseNode(NodeRefusalTooLong);
  // The description is 8-bit text: a character above U+00FF gives no node, not a cut one.
  if (!FitsEightBitCharacters(Description, DescriptionLength)) {
    return RefuseNode(NodeRefusalWideCharacter);
  }

  EFI_DEVICE_PATH_PROTOCOL* Node =
      NewDeviceNodeOfSize(BBS_DEVICE_PATH, BBS_BBS_DP, 9 + DescriptionLength);
  if (Node == nullptr) return nullptr;
  UINT8* Bytes = NodeBytes(Node);
  WriteLe16(Bytes + 4, DeviceType);
  WriteLe16(Bytes + 6, static_cast<UINT16>(StatusFlag));
  NarrowCopy(Description, Bytes + 8);
  return Node;
}

}  // namespace DevicePathText
