// SPDX-License-Identifier: BSD-2-Clause-Patent
// Node fields filled from arguments, shared by the node parser families: numbers placed by a
// layout table, and word arguments with the values they stand for.
#pragma once

#include "Protocol/DevicePath.h"
#include "Uefi.h"

namespace DevicePathText {

// Largest Length a node's 16-bit Length field can hold.
constexpr UINTN MaxNodeLength = 0xFFFF;

// The next argument read with TextToNumber.
UINT64 NumberArgument(CHAR16** Cursor);

// A word argument and the value it stands for.
struct WordCode {
  const CHAR16* Word;
  UINT64 Value;
};
// True, with *Value set, when Argument is exactly one of the words; otherwise *Value is kept.
bool FindWord(const CHAR16* Argument, const WordCode* Words, UINTN Count, UINT64* Value);
// The value of the word Argument is, or TextToNumber of Argument when it is none of them.
UINT64 WordOrNumber(const CHAR16* Argument, const WordCode* Words, UINTN Count);
template <UINTN Count>
bool FindWord(const CHAR16* Argument, const WordCode (&Words)[Count], UINT64* Value) {
  return FindWord(Argument, Words, Count, Value);
}
template <UINTN Count>
UINT64 WordOrNumber(const CHAR16* Argument, const WordCode (&Words)[Count]) {
  return WordOrNumber(Argument, Words, Count);
}

// How a node field takes its argument: TextToNumber stored little-endian or (8-byte fields)
// most significant byte first, or HexTextValue (always hexadecimal) stored little-endian.
enum class FieldReading : UINT8 { Number, NumberMostSignificantFirst, Hex };
struct NumberField {
  UINT8 Offset;
  UINT8 Width;  // 1, 2, 4 or 8 bytes; the low-order bytes of the value
  FieldReading Reading;
};
// A node of fixed Length whose arguments, in order, each fill one number field.
struct NumberNodeLayout {
  UINT8 Type;
  UINT8 SubType;
  UINT16 Length;
  UINT8 FieldCount;
  NumberField Fields[3];
};
EFI_DEVICE_PATH_PROTOCOL* NumberNodeFromText(const NumberNodeLayout& Layout, CHAR16* Arguments);

}  // namespace DevicePathText
