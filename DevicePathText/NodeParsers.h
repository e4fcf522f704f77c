// SPDX-License-Identifier: BSD-2-Clause-Patent
// Node keyword table and node parsers: each parser takes the writable argument text of one
// node (the characters between its parentheses) and returns a new node, or nothing.
#pragma once

#include "Library/ByteAccess.h"
#include "Protocol/DevicePath.h"
#include "Uefi.h"

namespace DevicePathText {

typedef EFI_DEVICE_PATH_PROTOCOL* (*NodeParser)(CHAR16* Arguments);

struct NodeKeywordEntry {
  const CHAR16* Keyword;
  NodeParser Parser;
};

// Keywords in their fixed order, ended by an entry whose keyword and parser are both null.
extern const NodeKeywordEntry NodeKeywordTable[];

// One node text (keyword and arguments, or a file path) to a node; nothing for an absent or
// empty text.
EFI_DEVICE_PATH_PROTOCOL* ParseDeviceNodeText(const CHAR16* Text);
// What of a node text its node did not take, as positions in the text (its length when
// nothing): the first argument the parser did not read, if it holds more than commas, and
// the text after the ')' that ends the arguments.
struct NodeTextLeftover {
  UINTN UnreadFrom;
  UINTN AfterArgumentsFrom;
};
// ParseDeviceNodeText that also fills Leftover (optional); the node is the same.
EFI_DEVICE_PATH_PROTOCOL* ParseDeviceNodeTextWithLeftover(const CHAR16* Text,
                                                         NodeTextLeftover* Leftover);
// Media file path node holding Text and its NUL; nothing when it does not fit a node.
EFI_DEVICE_PATH_PROTOCOL* FilePathNodeFromText(const CHAR16* Text);
// Node of the given type from the arguments "subtype, data".
EFI_DEVICE_PATH_PROTOCOL* GenericNodeFromText(UINT8 Type, CHAR16* Arguments);
// Vendor-defined node from the arguments "vendor GUID, data".
EFI_DEVICE_PATH_PROTOCOL* VendorNodeFromText(UINT8 Type, UINT8 SubType, CHAR16* Arguments);
// Compressed EISA identifier ("PNP0A03" gives 0x0A0341D0).
UINT32 TextToEisaId(const CHAR16* Text);

// Generic typed nodes.
EFI_DEVICE_PATH_PROTOCOL* PathNodeFromText(CHAR16* Arguments);
EFI_DEVICE_PATH_PROTOCOL* HardwarePathNodeFromText(CHAR16* Arguments);
EFI_DEVICE_PATH_PROTOCOL* AcpiPathNodeFromText(CHAR16* Arguments);
EFI_DEVICE_PATH_PROTOCOL* MsgNodeFromText(CHAR16* Arguments);
EFI_DEVICE_PATH_PROTOCOL* MediaPathNodeFromText(CHAR16* Arguments);
EFI_DEVICE_PATH_PROTOCOL* BbsPathNodeFromText(CHAR16* Arguments);

// Hardware nodes.
EFI_DEVICE_PATH_PROTOCOL* PciNodeFromText(CHAR16* Arguments);
EFI_DEVICE_PATH_PROTOCOL* PcCardNodeFromText(CHAR16* Arguments);
EFI_DEVICE_PATH_PROTOCOL* MemoryMappedNodeFromText(CHAR16* Arguments);
EFI_DEVICE_PATH_PROTOCOL* VenHwNodeFromText(CHAR16* Arguments);
EFI_DEVICE_PATH_PROTOCOL* CtrlNodeFromText(CHAR16* Arguments);
EFI_DEVICE_PATH_PROTOCOL* BmcNodeFromText(CHAR16* Arguments);

// ACPI nodes.
EFI_DEVICE_PATH_PROTOCOL* AcpiNodeFromText(CHAR16* Arguments);
EFI_DEVICE_PATH_PROTOCOL* PciRootNodeFromText(CHAR16* Arguments);
EFI_DEVICE_PATH_PROTOCOL* PcieRootNodeFromText(CHAR16* Arguments);
EFI_DEVICE_PATH_PROTOCOL* FloppyNodeFromText(CHAR16* Arguments);
EFI_DEVICE_PATH_PROTOCOL* KeyboardNodeFromText(CHAR16* Arguments);
EFI_DEVICE_PATH_PROTOCOL* SerialNodeFromText(CHAR16* Arguments);
EFI_DEVICE_PATH_PROTOCOL* ParallelPortNodeFromText(CHAR16* Arguments);
EFI_DEVICE_PATH_PROTOCOL* AcpiExNodeFromText(CHAR16* Arguments);
EFI_DEVICE_PATH_PROTOCOL* AcpiExpNodeFromText(CHAR16* Arguments);
EFI_DEVICE_PATH_PROTOCOL* AcpiAdrNodeFromText(CHAR16* Arguments);

// ---- Messaging, network, media and BIOS boot node parsers ----

// Byte-order helpers of the messaging and media nodes.
inline VOID WriteBe64(UINT8* Destination, UINT64 Value) {
  for (UINTN Index = 0; Index < 8; ++Index) {
    Destination[Index] = static_cast<UINT8>(Value >> (8 * (7 - Index)));
  }
}
// Stores a GUID in the UEFI byte layout (three little-endian numbers, then eight bytes).
inline VOID WriteGuid(UINT8* Destination, const EFI_GUID& Guid) {
  WriteLe32(Destination, Guid.Data1);
  WriteLe16(Destination + 4, Guid.Data2);
  WriteLe16(Destination + 6, Guid.Data3);
  for (UINTN Index = 0; Index < 8; ++Index) Destination[8 + Index] = Guid.Data4[Index];
}

// Storage and peripheral bus nodes.
EFI_DEVICE_PATH_PROTOCOL* AtaNodeFromText(CHAR16* Arguments);
EFI_DEVICE_PATH_PROTOCOL* ScsiNodeFromText(CHAR16* Arguments);
EFI_DEVICE_PATH_PROTOCOL* FibreNodeFromText(CHAR16* Arguments);
EFI_DEVICE_PATH_PROTOCOL* FibreExNodeFromText(CHAR16* Arguments);
EFI_DEVICE_PATH_PROTOCOL* I1394NodeFromText(CHAR16* Arguments);
EFI_DEVICE_PATH_PROTOCOL* UsbNodeFromText(CHAR16* Arguments);
EFI_DEVICE_PATH_PROTOCOL* I2oNodeFromText(CHAR16* Arguments);
EFI_DEVICE_PATH_PROTOCOL* InfinibandNodeFromText(CHAR16* Arguments);
EFI_DEVICE_PATH_PROTOCOL* SasNodeFromText(CHAR16* Arguments);
EFI_DEVICE_PATH_PROTOCOL* SasExNodeFromText(CHAR16* Arguments);
EFI_DEVICE_PATH_PROTOCOL* NvmeNodeFromText(CHAR16* Arguments);
EFI_DEVICE_PATH_PROTOCOL* UfsNodeFromText(CHAR16* Arguments);
EFI_DEVICE_PATH_PROTOCOL* SdNodeFromText(CHAR16* Arguments);
EFI_DEVICE_PATH_PROTOCOL* EmmcNodeFromText(CHAR16* Arguments);
EFI_DEVICE_PATH_PROTOCOL* UnitNodeFromText(CHAR16* Arguments);
EFI_DEVICE_PATH_PROTOCOL* SataNodeFromText(CHAR16* Arguments);
EFI_DEVICE_PATH_PROTOCOL* UsbWwidNodeFromText(CHAR16* Arguments);

// Device-and-topology word of "SAS" and "SasEx" from the kind, location, connection and
// drive bay arguments.
UINT16 SasTopologyFromText(const CHAR16* Kind, const CHAR16* Location, const CHAR16* Connection,
                           const CHAR16* DriveBay);

// USB class nodes. Class or SubClass UsbClassFromText: the value is read from the text.
constexpr UINT16 UsbClassFromText = 0x100;
EFI_DEVICE_PATH_PROTOCOL* UsbClassNodeFromText(CHAR16* Arguments, UINT16 Class, UINT16 SubClass);
// The sixteen USB class keywords, "UsbClass" to "UsbTestAndMeasurement" in keyword table
// order; UsbClassKeywordFromText<I> is the parser of the I-th of them.
constexpr UINTN UsbClassKeywordCount = 16;
EFI_DEVICE_PATH_PROTOCOL* UsbClassKeywordNodeFromText(CHAR16* Arguments, UINTN Keyword);
template <UINTN Keyword>
EFI_DEVICE_PATH_PROTOCOL* UsbClassKeywordFromText(CHAR16* Arguments) {
  static_assert(Keyword < UsbClassKeywordCount, "no such USB class keyword");
  return UsbClassKeywordNodeFromText(Arguments, Keyword);
}

// Serial link, console and fixed vendor nodes.
EFI_DEVICE_PATH_PROTOCOL* VenMsgNodeFromText(CHAR16* Arguments);
EFI_DEVICE_PATH_PROTOCOL* VenPcAnsiNodeFromText(CHAR16* Arguments);
EFI_DEVICE_PATH_PROTOCOL* VenVt100NodeFromText(CHAR16* Arguments);
EFI_DEVICE_PATH_PROTOCOL* VenVt100PlusNodeFromText(CHAR16* Arguments);
EFI_DEVICE_PATH_PROTOCOL* VenUtf8NodeFromText(CHAR16* Arguments);
EFI_DEVICE_PATH_PROTOCOL* UartFlowCtrlNodeFromText(CHAR16* Arguments);
EFI_DEVICE_PATH_PROTOCOL* DebugPortNodeFromText(CHAR16* Arguments);
EFI_DEVICE_PATH_PROTOCOL* UartNodeFromText(CHAR16* Arguments);

// Network and wireless nodes.
EFI_STATUS TextToIpv4Address(const CHAR16* Text, UINT8* Address);
EFI_STATUS TextToIpv6Address(const CHAR16* Text, UINT8* Address);
UINT16 TextToProtocolNumber(const CHAR16* Text);
EFI_DEVICE_PATH_PROTOCOL* MacNodeFromText(CHAR16* Arguments);
EFI_DEVICE_PATH_PROTOCOL* Ipv4NodeFromText(CHAR16* Arguments);
EFI_DEVICE_PATH_PROTOCOL* Ipv6NodeFromText(CHAR16* Arguments);
EFI_DEVICE_PATH_PROTOCOL* IscsiNodeFromText(CHAR16* Arguments);
EFI_DEVICE_PATH_PROTOCOL* VlanNodeFromText(CHAR16* Arguments);
EFI_DEVICE_PATH_PROTOCOL* DnsNodeFromText(CHAR16* Arguments);
EFI_DEVICE_PATH_PROTOCOL* UriNodeFromText(CHAR16* Arguments);
EFI_DEVICE_PATH_PROTOCOL* BluetoothNodeFromText(CHAR16* Arguments);
EFI_DEVICE_PATH_PROTOCOL* WiFiNodeFromText(CHAR16* Arguments);
EFI_DEVICE_PATH_PROTOCOL* BluetoothLeNodeFromText(CHAR16* Arguments);

// Media and BIOS boot nodes.
EFI_DEVICE_PATH_PROTOCOL* HardDriveNodeFromText(CHAR16* Arguments);
EFI_DEVICE_PATH_PROTOCOL* CdromNodeFromText(CHAR16* Arguments);
EFI_DEVICE_PATH_PROTOCOL* VenMediaNodeFromText(CHAR16* Arguments);
EFI_DEVICE_PATH_PROTOCOL* MediaNodeFromText(CHAR16* Arguments);
EFI_DEVICE_PATH_PROTOCOL* FvNodeFromText(CHAR16* Arguments);
EFI_DEVICE_PATH_PROTOCOL* FvFileNodeFromText(CHAR16* Arguments);
EFI_DEVICE_PATH_PROTOCOL* OffsetNodeFromText(CHAR16* Arguments);
EFI_DEVICE_PATH_PROTOCOL* RamDiskNodeFromText(CHAR16* Arguments);
EFI_DEVICE_PATH_PROTOCOL* VirtualDiskNodeFromText(CHAR16* Arguments);
EFI_DEVICE_PATH_PROTOCOL* VirtualCdNodeFromText(CHAR16* Arguments);
EFI_DEVICE_PATH_PROTOCOL* PersistentVirtualDiskNodeFromText(CHAR16* Arguments);
EFI_DEVICE_PATH_PROTOCOL* PersistentVirtualCdNodeFromText(CHAR16* Arguments);
EFI_DEVICE_PATH_PROTOCOL* BbsNodeFromText(CHAR16* Arguments);

}  // namespace DevicePathText
