// SPDX-License-Identifier: BSD-2-Clause-Patent
// Reading device path text: numbers, byte strings, GUIDs and arguments.
#include "DevicePathText/TextScanning.h"

namespace DevicePathText {

namespace {

constexpr UINT64 MaxUint64 = 0xFFFFFFFFFFFFFFFFull;

bool IsBlank(CHAR16 Char) { return Char == u' ' || Char == u'\t'; }
bool IsDecimalDigit(CHAR16 Char) { return Char >= u'0' && Char <= u'9'; }
bool IsHexDigit(CHAR16 Char) {
  return IsDecimalDigit(Char) || (Char >= u'A' && Char <= u'F') || (Char >= u'a' && Char <= u'f');
}

// Refusal shared by the number conversions: absent inputs or a text past MaxTextLength.
bool NumberInputRefused(const CHAR16* Text, const UINT64* Value) {
  return Text == nullptr || Value == nullptr ||
         BoundedTextLength(Text, MaxTextLength + 1) > MaxTextLength;
}

const CHAR16* SkipBlanks(const CHAR16* P) {
  while (IsBlank(*P)) ++P;
  return P;
}
const CHAR16* SkipZeros(const CHAR16* P) {
  while (*P == u'0') ++P;
  return P;
}

// Reads the digits of Base (10 or 16) from P on. The end position (if wanted) goes to the
// first character that is not such a digit; on overflow the value is 2^64-1, the end
// position the digit that would overflow, and the status EFI_UNSUPPORTED.
EFI_STATUS AccumulateDigits(const CHAR16* P, UINT64 Base, const CHAR16** EndPosition,
                            UINT64* Value) {
  *Value = 0;
  while (Base == 16 ? IsHexDigit(*P) : IsDecimalDigit(*P)) {
    const UINT64 Digit = HexDigitValue(*P);
    if (*Value > (MaxUint64 - Digit) / Base) {
      *Value = MaxUint64;
      if (EndPosition != nullptr) *EndPosition = P;
      return EFI_UNSUPPORTED;
    }
    *Value = *Value * Base + Digit;
    ++P;
  }
  if (EndPosition != nullptr) *EndPosition = P;
  return EFI_SUCCESS;
}

// Writable empty argument handed out when there is no argument list at all.
CHAR16 mEmptyArgument[1];

}  // namespace

UINT8 HexDigitValue(CHAR16 Char) {
  if (IsDecimalDigit(Char)) return static_cast<UINT8>(Char - u'0');
  if (Char >= u'a' && Char <= u'z') Char = static_cast<CHAR16>(Char - u'a' + u'A');
  if (Char >= u'A' && Char <= u'F') return static_cast<UINT8>(Char - u'A' + 10);
  return 0;
}

UINTN BoundedTextLength(const CHAR16* Text, UINTN MaxCount) {
  if (Text == nullptr) return 0;
  UINTN Count = 0;
  while (Count < MaxCount && Text[Count] != 0) ++Count;
  return Count;
}

EFI_STATUS DecimalTextToUint64(const CHAR16* Text, const CHAR16** EndPosition, UINT64* Value) {
  if (NumberInputRefused(Text, Value)) return EFI_INVALID_PARAMETER;
  if (EndPosition != nullptr) *EndPosition = Text;
  return AccumulateDigits(SkipZeros(SkipBlanks(Text)), 10, EndPosition, Value);
}

EFI_STATUS HexTextToUint64(const CHAR16* Text, const CHAR16** EndPosition, UINT64* Value) {
  if (NumberInputRefused(Text, Value)) return EFI_INVALID_PARAMETER;
  if (EndPosition != nullptr) *EndPosition = Text;
  const CHAR16* ZerosStart = SkipBlanks(Text);
  const CHAR16* P = SkipZeros(ZerosStart);
  if (*P == u'x' || *P == u'X') {
    // The prefix counts only right after a '0'; otherwise the text reads as 0, ending at its start.
    if (P == ZerosStart) {
      *Value = 0;
      return EFI_SUCCESS;
    }
    ++P;
  }
  return AccumulateDigits(P, 16, EndPosition, Value);
}

UINT64 HexTextValue(const CHAR16* Text) {
  UINT64 Value = 0;
  HexTextToUint64(Text, nullptr, &Value);
  return Value;
}

VOID TextToNumberInto(const CHAR16* Text, UINT64* Destination) {
  if (Destination == nullptr) return;
  *Destination = 0;
  if (Text == nullptr) return;
  const CHAR16* P = Text;
  while (*P == u' ') ++P;  // spaces only: a tab ends the look for the prefix
  P = SkipZeros(P);
  if (*P == u'x' || *P == u'X') {
    HexTextToUint64(Text, nullptr, Destination);
  } else {
    DecimalTextToUint64(Text, nullptr, Destination);
  }
}

UINT64 TextToNumber(const CHAR16* Text) {
  // An over-long text gives 0, the same as the destination form.
  UINT64 Value = 0;
  TextToNumberInto(Text, &Value);
  return Value;
}

EFI_STATUS HexTextToBytes(const CHAR16* Text, UINTN Count, UINT8* Destination, UINTN Capacity) {
  if (Text == nullptr || Destination == nullptr || Count > MaxTextLength || (Count & 1) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (Capacity < Count / 2) return EFI_BUFFER_TOO_SMALL;
  for (UINTN Index = 0; Index < Count; ++Index) {
    if (!IsHexDigit(Text[Index])) return EFI_UNSUPPORTED;  // also stops at the NUL
  }
  for (UINTN Index = 0; Index < Count / 2; ++Index) {
    Destination[Index] =
        static_cast<UINT8>(HexDigitValue(Text[2 * Index]) * 16 + HexDigitValue(Text[2 * Index + 1]));
  }
  return EFI_SUCCESS;
}

EFI_STATUS TextToGuid(const CHAR16* Text, UINT8* Guid) {
  if (Text == nullptr || Guid == nullptr) return EFI_INVALID_PARAMETER;
  // Groups of 8, 4, 4, 4 and 12 digits, each but the last followed by '-'.
  constexpr UINTN GroupDigits[5] = {8, 4, 4, 4, 12};
  UINT8 Written[16];
  UINTN Position = 0;
  UINTN ByteIndex = 0;
  for (UINTN Group = 0; Group < 5; ++Group) {
    UINTN Digits = GroupDigits[Group];
    if (HexTextToBytes(Text + Position, Digits, Written + ByteIndex, Digits / 2) != EFI_SUCCESS) {
      return EFI_UNSUPPORTED;
    }
    Position += Digits;
    ByteIndex += Digits / 2;
    if (Group < 4) {
      if (Text[Position] != u'-') return EFI_UNSUPPORTED;
      ++Position;
    }
  }
  // The first three groups are numbers stored little-endian; the rest stay as written.
  UINT8 Bytes[16] = {Written[3], Written[2], Written[1], Written[0], Written[5], Written[4],
                     Written[7], Written[6]};
  for (UINTN Index = 8; Index < 16; ++Index) Bytes[Index] = Written[Index];
  for (UINTN Index = 0; Index < 16; ++Index) Guid[Index] = Bytes[Index];
  return EFI_SUCCESS;
}

namespace {
// The argument list being watched, as addresses (lists of other buffers are not compared
// with it), and the furthest cursor left inside it.
UINTN mWatchBegin = 0;
UINTN mWatchEnd = 0;
UINTN mWatchReach = 0;

VOID NoteReach(const CHAR16* Cursor) {
  const UINTN At = reinterpret_cast<UINTN>(Cursor);
  if (At >= mWatchBegin && At <= mWatchEnd && At > mWatchReach) mWatchReach = At;
}
}  // namespace

VOID WatchParameters(const CHAR16* Begin, const CHAR16* End) {
  mWatchBegin = reinterpret_cast<UINTN>(Begin);
  mWatchEnd = reinterpret_cast<UINTN>(End);
  mWatchReach = mWatchBegin;
}

const CHAR16* ParameterReach() { return reinterpret_cast<const CHAR16*>(mWatchReach); }

CHAR16* NextParameter(CHAR16** Cursor) {
  if (Cursor == nullptr || *Cursor == nullptr) {
    mEmptyArgument[0] = 0;
    return mEmptyArgument;
  }
  CHAR16* Start = *Cursor;
  if (*Start == 0) return Start;
  CHAR16* P = Start;
  while (*P != 0 && *P != u',') ++P;
  if (*P == u',') {
    *P = 0;
    *Cursor = P + 1;
  } else {
    *Cursor = P;
  }
  NoteReach(*Cursor);
  return Start;
}

bool WordIs(const CHAR16* Argument, const CHAR16* Word) {
  if (Argument == nullptr || Word == nullptr) return false;
  UINTN Index = 0;
  while (Argument[Index] != 0 && Argument[Index] == Word[Index]) ++Index;
  return Argument[Index] == Word[Index];
}

bool FitsEightBitCharacters(const CHAR16* Text, UINTN MaxCount) {
  if (Text == nullptr) return true;
  for (UINTN Index = 0; Index < MaxCount && Text[Index] != 0; ++Index) {
    if (Text[Index] > 0xFF) return false;
  }
  return true;
}

UINT8* NarrowCopy(const CHAR16* Text, UINT8* Destination) {
  if (Text != nullptr) {
    for (; *Text != 0; ++Text) *Destination++ = static_cast<UINT8>(*Text);
  }
  *Destination++ = 0;
  return Destination;
}

}  // namespace DevicePathText
