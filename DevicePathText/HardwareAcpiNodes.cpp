// SPDX-License-Identifier: BSD-2-Clause-Patent
// Hardware (type 1) and ACPI (type 2) node parsers, vendor-defined nodes and EISA
// identifiers.
#include "DevicePathText/DevicePathBuffers.h"
#include "DevicePathText/NodeFields.h"
#include "DevicePathText/NodeParsers.h"
#include "DevicePathText/TextScanning.h"

namespace DevicePathText {

namespace {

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

constexpr FieldReading Number = FieldReading::Number;
// "Pci" takes the device first and the function second, and stores the function first.
constexpr NumberNodeLayout PciNode = {
    HARDWARE_DEVICE_PATH, HW_PCI_DP, 6, 2, {{5, 1, Number}, {4, 1, Number}}};
constexpr NumberNodeLayout PcCardNode = {
    HARDWARE_DEVICE_PATH, HW_PCCARD_DP, 5, 1, {{4, 1, Number}}};
constexpr NumberNodeLayout MemoryMappedNode = {
    HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, 24, 3, {{4, 4, Number}, {8, 8, Number}, {16, 8, Number}}};
constexpr NumberNodeLayout CtrlNode = {
    HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, 8, 1, {{4, 4, Number}}};
// The base address of a BMC node is always hexadecimal.
constexpr NumberNodeLayout BmcNode = {
    HARDWARE_DEVICE_PATH, HW_BMC_DP, 13, 2, {{4, 1, Number}, {5, 8, FieldReading::Hex}}};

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
  return NumberNodeFromText(PciNode, Arguments);
}

EFI_DEVICE_PATH_PROTOCOL* PcCardNodeFromText(CHAR16* Arguments) {
  return NumberNodeFromText(PcCardNode, Arguments);
}

EFI_DEVICE_PATH_PROTOCOL* MemoryMappedNodeFromText(CHAR16* Arguments) {
  return NumberNodeFromText(MemoryMappedNode, Arguments);
}

EFI_DEVICE_PATH_PROTOCOL* VenHwNodeFromText(CHAR16* Arguments) {
  return VendorNodeFromText(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, Arguments);
}

EFI_DEVICE_PATH_PROTOCOL* CtrlNodeFromText(CHAR16* Arguments) {
  return NumberNodeFromText(CtrlNode, Arguments);
}

EFI_DEVICE_PATH_PROTOCOL* BmcNodeFromText(CHAR16* Arguments) {
  return NumberNodeFromText(BmcNode, Arguments);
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
  // The strings are 8-bit text: a character above U+00FF gives no node rather than a wrong byte.
  if (!FitsEightBitCharacters(HidText, MaxNodeLength) ||
      !FitsEightBitCharacters(CidText, MaxNodeLength) ||
      !FitsEightBitCharacters(UidText, MaxNodeLength)) {
    return RefuseNode(NodeRefusalWideCharacter);
  }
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
  // The UID string is 8-bit text: a character above U+00FF gives no node.
  if (!FitsEightBitCharacters(UidText, MaxNodeLength)) return RefuseNode(NodeRefusalWideCharacter);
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
  if (Addresses > MaxAddresses) return RefuseNode(NodeRefusalTooLong);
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
