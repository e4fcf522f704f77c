// Hardware (type 1) and ACPI (type 2) node parsers, vendor-defined nodes and EISA
// identifiers.
#include "DevicePathText/DevicePathBuffers.h"
#include "DevicePathText/NodeParsers.h"
#include "DevicePathText/TextScanning.h"

namespace DevicePathText {

namespace {

constexpr UINTN MaxNodeLength = 0xFFFF;

constexpr UINT8 HW_PCI_DP = 1;
constexpr UINT8 HW_PCCARD_DP = 2;
constexpr UINT8 HW_MEMMAP_DP = 3;
constexpr UINT8 HW_VENDOR_DP = 4;
constexpr UINT8 HW_CONTROLLER_DP = 5;
constexpr UINT8 HW_BMC_DP = 6;
constexpr UINT8 ACPI_DP = 1;
constexpr UINT8 ACPI_EXTENDED_DP = 2;
constexpr UINT8 ACPI_ADR_DP = 3;

// EISA form of the PNP identifiers of the fixed-HID ACPI keywords.
constexpr UINT32 PnpEisaId(UINT32 ProductNumber) { return 0x41D0 + (ProductNumber << 16); }

UINT64 NumberArgument(CHAR16** Cursor) { return TextToNumber(NextParameter(Cursor)); }

// ACPI node with a fixed HID and the UID from the first argument.
EFI_DEVICE_PATH_PROTOCOL* FixedHidAcpiNode(UINT32 Hid, CHAR16* Arguments) {
  CHAR16* Cursor = Arguments;
  UINT32 Uid = static_cast<UINT32>(NumberArgument(&Cursor));
  EFI_DEVICE_PATH_PROTOCOL* Node = NewDeviceNode(ACPI_DEVICE_PATH, ACPI_DP, 12);
  if (Node == nullptr) return nullptr;
  WriteLe32(NodeBytes(Node) + 4, Hid);
  WriteLe32(NodeBytes(Node) + 8, Uid);
  return Node;
}

// Number of addresses an "AcpiAdr" argument list holds: its leading non-empty arguments.
// Counting stops past Limit.
UINTN CountLeadingArguments(const CHAR16* Arguments, UINTN Limit) {
  UINTN Count = 0;
  const CHAR16* P = Arguments;
  while (Count <= Limit && *P != 0 && *P != u',') {
    ++Count;
    while (*P != 0 && *P != u',') ++P;
    if (*P == u',') ++P;
  }
  return Count;
}

}  // namespace

UINT32 TextToEisaId(const CHAR16* Text) {
  // An identifier shorter than three characters reads as 0 (no identifier).
  if (BoundedTextLength(Text, 3) < 3) return 0;
  UINT32 Letters = ((static_cast<UINT32>(Text[0]) & 0x1F) << 10) +
                   ((static_cast<UINT32>(Text[1]) & 0x1F) << 5) +
                   (static_cast<UINT32>(Text[2]) & 0x1F);
  UINT32 Product = static_cast<UINT32>(HexTextValue(Text + 3) & 0xFFFF);
  return Letters + (Product << 16);
}

EFI_DEVICE_PATH_PROTOCOL* VendorNodeFromText(UINT8 Type, UINT8 SubType, CHAR16* Arguments) {
  CHAR16* Cursor = Arguments;
  CHAR16* GuidText = NextParameter(&Cursor);
  CHAR16* Data = NextParameter(&Cursor);
  // A data argument too long for the 16-bit Length gives no node.
  UINTN DataBytes = (BoundedTextLength(Data, 2 * (MaxNodeLength - 20) + 1) + 1) / 2;
  EFI_DEVICE_PATH_PROTOCOL* Node = NewDeviceNodeOfSize(Type, SubType, 20 + DataBytes);
  if (Node == nullptr) return nullptr;
  TextToGuid(GuidText, NodeBytes(Node) + 4);
  HexTextToBytes(Data, 2 * DataBytes, NodeBytes(Node) + 20, DataBytes);
  return Node;
}

EFI_DEVICE_PATH_PROTOCOL* PciNodeFromText(CHAR16* Arguments) {
  CHAR16* Cursor = Arguments;
  UINT64 Device = NumberArgument(&Cursor);
  UINT64 Function = NumberArgument(&Cursor);
  EFI_DEVICE_PATH_PROTOCOL* Node = NewDeviceNode(HARDWARE_DEVICE_PATH, HW_PCI_DP, 6);
  if (Node == nullptr) return nullptr;
  NodeBytes(Node)[4] = static_cast<UINT8>(Function);
  NodeBytes(Node)[5] = static_cast<UINT8>(Device);
  return Node;
}

EFI_DEVICE_PATH_PROTOCOL* PcCardNodeFromText(CHAR16* Arguments) {
  CHAR16* Cursor = Arguments;
  UINT64 Function = NumberArgument(&Cursor);
  EFI_DEVICE_PATH_PROTOCOL* Node = NewDeviceNode(HARDWARE_DEVICE_PATH, HW_PCCARD_DP, 5);
  if (Node == nullptr) return nullptr;
  NodeBytes(Node)[4] = static_cast<UINT8>(Function);
  return Node;
}

EFI_DEVICE_PATH_PROTOCOL* MemoryMappedNodeFromText(CHAR16* Arguments) {
  CHAR16* Cursor = Arguments;
  UINT64 MemoryType = NumberArgument(&Cursor);
  UINT64 Start = NumberArgument(&Cursor);
  UINT64 End = NumberArgument(&Cursor);
  EFI_DEVICE_PATH_PROTOCOL* Node = NewDeviceNode(HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, 24);
  if (Node == nullptr) return nullptr;
  WriteLe32(NodeBytes(Node) + 4, static_cast<UINT32>(MemoryType));
  WriteLe64(NodeBytes(Node) + 8, Start);
  WriteLe64(NodeBytes(Node) + 16, End);
  return Node;
}

EFI_DEVICE_PATH_PROTOCOL* VenHwNodeFromText(CHAR16* Arguments) {
  return VendorNodeFromText(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, Arguments);
}

EFI_DEVICE_PATH_PROTOCOL* CtrlNodeFromText(CHAR16* Arguments) {
  CHAR16* Cursor = Arguments;
  UINT64 Controller = NumberArgument(&Cursor);
  EFI_DEVICE_PATH_PROTOCOL* Node = NewDeviceNode(HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, 8);
  if (Node == nullptr) return nullptr;
  WriteLe32(NodeBytes(Node) + 4, static_cast<UINT32>(Controller));
  return Node;
}

EFI_DEVICE_PATH_PROTOCOL* BmcNodeFromText(CHAR16* Arguments) {
  CHAR16* Cursor = Arguments;
  UINT64 InterfaceType = NumberArgument(&Cursor);
  UINT64 BaseAddress = HexTextValue(NextParameter(&Cursor));
  EFI_DEVICE_PATH_PROTOCOL* Node = NewDeviceNode(HARDWARE_DEVICE_PATH, HW_BMC_DP, 13);
  if (Node == nullptr) return nullptr;
  NodeBytes(Node)[4] = static_cast<UINT8>(InterfaceType);
  WriteLe64(NodeBytes(Node) + 5, BaseAddress);
  return Node;
}

EFI_DEVICE_PATH_PROTOCOL* AcpiNodeFromText(CHAR16* Arguments) {
  CHAR16* Cursor = Arguments;
  UINT32 Hid = TextToEisaId(NextParameter(&Cursor));
  UINT32 Uid = static_cast<UINT32>(NumberArgument(&Cursor));
  EFI_DEVICE_PATH_PROTOCOL* Node = NewDeviceNode(ACPI_DEVICE_PATH, ACPI_DP, 12);
  if (Node == nullptr) return nullptr;
  WriteLe32(NodeBytes(Node) + 4, Hid);
  WriteLe32(NodeBytes(Node) + 8, Uid);
  return Node;
}

EFI_DEVICE_PATH_PROTOCOL* PciRootNodeFromText(CHAR16* Arguments) {
  return FixedHidAcpiNode(PnpEisaId(0x0A03), Arguments);
}

EFI_DEVICE_PATH_PROTOCOL* PcieRootNodeFromText(CHAR16* Arguments) {
  return FixedHidAcpiNode(PnpEisaId(0x0A08), Arguments);
}

EFI_DEVICE_PATH_PROTOCOL* FloppyNodeFromText(CHAR16* Arguments) {
  return FixedHidAcpiNode(PnpEisaId(0x0604), Arguments);
}

EFI_DEVICE_PATH_PROTOCOL* KeyboardNodeFromText(CHAR16* Arguments) {
  return FixedHidAcpiNode(PnpEisaId(0x0301), Arguments);
}

EFI_DEVICE_PATH_PROTOCOL* SerialNodeFromText(CHAR16* Arguments) {
  return FixedHidAcpiNode(PnpEisaId(0x0501), Arguments);
}

EFI_DEVICE_PATH_PROTOCOL* ParallelPortNodeFromText(CHAR16* Arguments) {
  return FixedHidAcpiNode(PnpEisaId(0x0401), Arguments);
}

EFI_DEVICE_PATH_PROTOCOL* AcpiExNodeFromText(CHAR16* Arguments) {
  CHAR16* Cursor = Arguments;
  UINT32 Hid = TextToEisaId(NextParameter(&Cursor));
  UINT32 Cid = TextToEisaId(NextParameter(&Cursor));
  UINT32 Uid = static_cast<UINT32>(NumberArgument(&Cursor));
  CHAR16* HidText = NextParameter(&Cursor);
  CHAR16* CidText = NextParameter(&Cursor);
  CHAR16* UidText = NextParameter(&Cursor);
  // Strings too long together for the 16-bit Length give no node.
  UINTN Length = 19 + BoundedTextLength(HidText, MaxNodeLength) +
                 BoundedTextLength(CidText, MaxNodeLength) +
                 BoundedTextLength(UidText, MaxNodeLength);
  EFI_DEVICE_PATH_PROTOCOL* Node = NewDeviceNodeOfSize(ACPI_DEVICE_PATH, ACPI_EXTENDED_DP, Length);
  if (Node == nullptr) return nullptr;
  UINT8* Bytes = NodeBytes(Node);
  WriteLe32(Bytes + 4, Hid);
  WriteLe32(Bytes + 8, Uid);
  WriteLe32(Bytes + 12, Cid);
  UINT8* Strings = NarrowCopy(HidText, Bytes + 16);
  Strings = NarrowCopy(UidText, Strings);
  NarrowCopy(CidText, Strings);
  return Node;
}

EFI_DEVICE_PATH_PROTOCOL* AcpiExpNodeFromText(CHAR16* Arguments) {
  CHAR16* Cursor = Arguments;
  CHAR16* HidText = NextParameter(&Cursor);
  CHAR16* CidText = NextParameter(&Cursor);
  CHAR16* UidText = NextParameter(&Cursor);
  UINT32 Hid = TextToEisaId(HidText);
  UINT32 Cid = (CidText[0] == 0 || CidText[0] == u'0') ? 0 : TextToEisaId(CidText);
  // A UID string too long for the 16-bit Length gives no node.
  UINTN Length = 19 + BoundedTextLength(UidText, MaxNodeLength);
  EFI_DEVICE_PATH_PROTOCOL* Node = NewDeviceNodeOfSize(ACPI_DEVICE_PATH, ACPI_EXTENDED_DP, Length);
  if (Node == nullptr) return nullptr;
  UINT8* Bytes = NodeBytes(Node);
  WriteLe32(Bytes + 4, Hid);
  WriteLe32(Bytes + 12, Cid);
  NarrowCopy(UidText, Bytes + 17);
  return Node;
}

EFI_DEVICE_PATH_PROTOCOL* AcpiAdrNodeFromText(CHAR16* Arguments) {
  // The node is sized once for all its addresses (rather than enlarged address by address),
  // so a long list converts in linear time; a list too long for the 16-bit Length gives no node.
  constexpr UINTN MaxAddresses = (MaxNodeLength - 4) / 4;
  UINTN Addresses = CountLeadingArguments(Arguments, MaxAddresses);
  if (Addresses > MaxAddresses) return nullptr;
  UINTN Length = 4 + 4 * (Addresses == 0 ? 1 : Addresses);
  EFI_DEVICE_PATH_PROTOCOL* Node = NewDeviceNodeOfSize(ACPI_DEVICE_PATH, ACPI_ADR_DP, Length);
  if (Node == nullptr) return nullptr;
  CHAR16* Cursor = Arguments;
  for (UINTN Index = 0; Index < Addresses; ++Index) {
    WriteLe32(NodeBytes(Node) + 4 + 4 * Index, static_cast<UINT32>(NumberArgument(&Cursor)));
  }
  return Node;
}

}  // namespace DevicePathText
