// SPDX-License-Identifier: BSD-2-Clause-Patent
// Node fields filled from arguments, shared by the node families: numbers placed by a layout
// table, and words with the values they stand for.
#include "DevicePathText/NodeFields.h"

#include "DevicePathText/DevicePathBuffers.h"
#include "DevicePathText/NodeParsers.h"
#include "DevicePathText/TextScanning.h"

namespace DevicePathText {

// Takes the next comma-separated argument and advances Cursor; "0x1F" and "31" both give 31, and a
// non-number gives 0.
UINT64 NumberArgument(CHAR16** Cursor) { return TextToNumber(NextParameter(Cursor)); }

bool FindWord(const CHAR16* Argument, const WordCode* Words, UINTN Count, UINT64* Value) {
  for (UINTN Index = 0; Index < Count; ++Index) {
    // Exact, case-sensitive match in table order; with duplicate words the first entry's value
    // wins.
    if (WordIs(Argument, Words[Index].Word)) {
      *Value = Words[Index].Value;
      return true;
    }
  }
  return false;
}

UINT64 WordOrNumber(const CHAR16* Argument, const WordCode* Words, UINTN Count) {
  UINT64 Value = 0;
  if (FindWord(Argument, Words, Count, &Value)) return Value;
  // Argument is not a listed word, so it is read as a number; an unknown word yields 0.
  return TextToNumber(Argument);
}

EFI_DEVICE_PATH_PROTOCOL* NumberNodeFromText(const NumberNodeLayout& Layout, CHAR16* Arguments) {
  CHAR16* Cursor = Arguments;
  UINT64 Values[3] = {};
  // At most three arguments are read, argument N for field N, all before the node is made.
  for (UINTN Index = 0; Index < Layout.FieldCount && Index < 3; ++Index) {
    CHAR16* Argument = NextParameter(&Cursor);
    // For Hex fields "10" is 16; otherwise "10" is 10.
    Values[Index] = Layout.Fields[Index].Reading == FieldReading::Hex ? HexTextValue(Argument)
                                                                      : TextToNumber(Argument);
  }
  EFI_DEVICE_PATH_PROTOCOL* Node = NewDeviceNode(Layout.Type, Layout.SubType, Layout.Length);
  if (Node == nullptr) return nullptr;
  for (UINTN Index = 0; Index < Layout.FieldCount && Index < 3; ++Index) {
    const NumberField& Field = Layout.Fields[Index];
    // Offset and Width come from the layout, which must keep them inside Length.
    UINT8* Destination = NodeBytes(Node) + Field.Offset;
    UINT64 Value = Values[Index];
    // Any width other than 8, 4 or 2 stores only the low byte: 0x1234 is 34 12 in a 2-byte field
    // and 34 in a 1-byte one.
    if (Field.Width == 8) {
      if (Field.Reading == FieldReading::NumberMostSignificantFirst) {
        WriteBe64(Destination, Value);
      } else {
        WriteLe64(Destination, Value);
      }
    } else if (Field.Width == 4) {
      WriteLe32(Destination, static_cast<UINT32>(Value));
    } else if (Field.Width == 2) {
      WriteLe16(Destination, static_cast<UINT16>(Value));
    } else {
      Destination[0] = static_cast<UINT8>(Value);
    }
  }
  return Node;
}

}  // namespace DevicePathText
