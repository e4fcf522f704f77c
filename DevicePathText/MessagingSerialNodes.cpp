// SPDX-License-Identifier: BSD-2-Clause-Patent
// Messaging (type 3) node parsers of serial links and what is attached to them: the UART
// settings node, the vendor-defined terminal and debug port nodes with their fixed GUIDs, UART
// flow control, and the general vendor-defined messaging node.
#include "DevicePathText/DevicePathBuffers.h"
#include "DevicePathText/NodeFields.h"
#include "DevicePathText/NodeParsers.h"
#include "DevicePathText/TextScanning.h"

namespace DevicePathText {

namespace {

constexpr UINT8 MSG_UART_DP = 14;

constexpr EFI_GUID PcAnsiGuid = {
    0xE0C14753, 0xF9BE, 0x11D2, {0x9A, 0x0C, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
constexpr EFI_GUID Vt100Guid = {
    0xDFA66065, 0xB419, 0x11D3, {0x9A, 0x2D, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
constexpr EFI_GUID Vt100PlusGuid = {
    0x7BAEC70B, 0x57E0, 0x4C76, {0x8E, 0x87, 0x2F, 0x9E, 0x28, 0x08, 0x83, 0x43}};
constexpr EFI_GUID Utf8Guid = {
    0xAD15A0D6, 0x8BEC, 0x4ACF, {0xA0, 0x73, 0xD0, 0x1D, 0xE7, 0x7E, 0x2D, 0x88}};
constexpr EFI_GUID DebugPortGuid = {
    0xEBA4E8D2, 0x3858, 0x41EC, {0xA2, 0x81, 0x26, 0x47, 0xBA, 0x96, 0x60, 0xD0}};
constexpr EFI_GUID UartFlowControlGuid = {
    0x37499A9D, 0x542F, 0x4C89, {0xA0, 0x26, 0x35, 0xDA, 0x14, 0x20, 0x94, 0xE4}};

// Vendor-defined messaging node of Length 20 + ExtraBytes carrying a fixed GUID.
EFI_DEVICE_PATH_PROTOCOL* FixedVendorNode(const EFI_GUID& Guid, UINT16 ExtraBytes) {
  EFI_DEVICE_PATH_PROTOCOL* Node =
      NewDeviceNode(MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, static_cast<UINT16>(20 + ExtraBytes));
  if (Node == nullptr) return nullptr;
  WriteGuid(NodeBytes(Node) + 4, Guid);
  return Node;
}

constexpr WordCode FlowControlWords[] = {{u"Hardware", 1}, {u"XonXoff", 2}};
constexpr WordCode BaudRateWords[] = {{u"DEFAULT", 115200}};
constexpr WordCode DataBitsWords[] = {{u"DEFAULT", 8}};
// Stop bits: Default, 1, 1.5 and 2 give the codes 0 to 3.
constexpr WordCode StopBitsWords[] = {{u"D", 0}, {u"1", 1}, {u"1.5", 2}, {u"2", 3}};

}  // namespace

EFI_DEVICE_PATH_PROTOCOL* VenMsgNodeFromText(CHAR16* Arguments) {
  return VendorNodeFromText(MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, Arguments);
}

// The terminal and debug port keywords read no argument.
EFI_DEVICE_PATH_PROTOCOL* VenPcAnsiNodeFromText(CHAR16*) { return FixedVendorNode(PcAnsiGuid, 0); }
EFI_DEVICE_PATH_PROTOCOL* VenVt100NodeFromText(CHAR16*) { return FixedVendorNode(Vt100Guid, 0); }
EFI_DEVICE_PATH_PROTOCOL* VenVt100PlusNodeFromText(CHAR16*) {
  return FixedVendorNode(Vt100PlusGuid, 0);
}
EFI_DEVICE_PATH_PROTOCOL* VenUtf8NodeFromText(CHAR16*) { return FixedVendorNode(Utf8Guid, 0); }
EFI_DEVICE_PATH_PROTOCOL* DebugPortNodeFromText(CHAR16*) {
  return FixedVendorNode(DebugPortGuid, 0);
}

EFI_DEVICE_PATH_PROTOCOL* UartFlowCtrlNodeFromText(CHAR16* Arguments) {
  CHAR16* Cursor = Arguments;
  CHAR16* Mode = NextParameter(&Cursor);
  UINT64 FlowControlMap = 0;  // any other text, numbers included, gives 0
  FindWord(Mode, FlowControlWords, &FlowControlMap);
  EFI_DEVICE_PATH_PROTOCOL* Node = FixedVendorNode(UartFlowControlGuid, 4);
  if (Node == nullptr) return nullptr;
  WriteLe32(NodeBytes(Node) + 20, static_cast<UINT32>(FlowControlMap));
  return Node;
}

EFI_DEVICE_PATH_PROTOCOL* UartNodeFromText(CHAR16* Arguments) {
  CHAR16* Cursor = Arguments;
  CHAR16* BaudText = NextParameter(&Cursor);
  CHAR16* DataBitsText = NextParameter(&Cursor);
  CHAR16* ParityText = NextParameter(&Cursor);
  CHAR16* StopBitsText = NextParameter(&Cursor);

  UINT64 BaudRate = WordOrNumber(BaudText, BaudRateWords);
  UINT8 DataBits = static_cast<UINT8>(WordOrNumber(DataBitsText, DataBitsWords));

  // Parity is named by its first character alone: Default, None, Even, Odd, Mark, Space.
  static constexpr CHAR16 ParityLetters[] = u"DNEOMS";
  UINT8 Parity = 0;
  bool ParityNamed = false;
  for (UINT8 Index = 0; ParityLetters[Index] != 0; ++Index) {
    if (ParityText[0] == ParityLetters[Index]) {
      Parity = Index;
      ParityNamed = true;
      break;
    }
  }
  if (!ParityNamed) Parity = static_cast<UINT8>(TextToNumber(ParityText));

  UINT8 StopBits = static_cast<UINT8>(WordOrNumber(StopBitsText, StopBitsWords));

  EFI_DEVICE_PATH_PROTOCOL* Node = NewDeviceNode(MESSAGING_DEVICE_PATH, MSG_UART_DP, 19);
  if (Node == nullptr) return nullptr;
  UINT8* Bytes = NodeBytes(Node);
  WriteLe64(Bytes + 8, BaudRate);
  Bytes[16] = DataBits;
  Bytes[17] = Parity;
  Bytes[18] = StopBits;
  return Node;
}

}  // namespace DevicePathText
