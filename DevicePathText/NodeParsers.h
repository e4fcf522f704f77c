// Node keyword table and node parsers: each parser takes the writable argument text of one
// node (the characters between its parentheses) and returns a new node, or nothing.
#pragma once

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

}  // namespace DevicePathText
