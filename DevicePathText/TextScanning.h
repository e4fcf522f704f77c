// SPDX-License-Identifier: BSD-2-Clause-Patent
// Reading device path text: argument cutting, decimal and hexadecimal numbers, hexadecimal
// byte strings, GUIDs, word comparison and narrowing copies. Nothing here allocates memory.
#pragma once

#include "Uefi.h"

namespace DevicePathText {

// Longest text (characters before the NUL) the status-returning conversions accept.
constexpr UINTN MaxTextLength = 1000000;

// Value 0..15 of a character already known to be a hexadecimal digit.
UINT8 HexDigitValue(CHAR16 Char);

// Characters before the NUL, at most MaxCount; 0 for an absent text or a MaxCount of 0.
UINTN BoundedTextLength(const CHAR16* Text, UINTN MaxCount);

// Decimal and hexadecimal readings. EndPosition (optional) receives the first character not
// used. EFI_INVALID_PARAMETER for an absent text or value place, or a text longer than
// MaxTextLength (nothing written); EFI_UNSUPPORTED on overflow (value 2^64-1).
EFI_STATUS DecimalTextToUint64(const CHAR16* Text, const CHAR16** EndPosition, UINT64* Value);
EFI_STATUS HexTextToUint64(const CHAR16* Text, const CHAR16** EndPosition, UINT64* Value);

// The value HexTextToUint64 produces (0 for an absent or over-long text).
UINT64 HexTextValue(const CHAR16* Text);

// Decimal unless written with an 'x'/'X' prefix. Over-long text gives 0.
UINT64 TextToNumber(const CHAR16* Text);
// The same reading stored through Destination (0 for an over-long text).
VOID TextToNumberInto(const CHAR16* Text, UINT64* Destination);

// Converts Count hexadecimal digits into Count/2 bytes at Destination (Capacity bytes).
// On any failure the destination is untouched.
EFI_STATUS HexTextToBytes(const CHAR16* Text, UINTN Count, UINT8* Destination, UINTN Capacity);

// Reads "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" into 16 bytes in the UEFI layout; the
// destination is written only on success.
EFI_STATUS TextToGuid(const CHAR16* Text, UINT8* Guid);

// Cuts the next argument off the writable argument list at *Cursor (the ',' that ends it
// becomes a NUL) and moves the cursor past it. Never absent: empty when the list is used up.
CHAR16* NextParameter(CHAR16** Cursor);

// How far NextParameter has cut into one argument list: WatchParameters(Begin, End) starts
// watching the list from Begin to its NUL at End; ParameterReach() then gives the furthest
// cursor NextParameter left inside it (Begin when no argument was cut). A conversion that
// reports what it dropped uses it to find the arguments a node did not read.
VOID WatchParameters(const CHAR16* Begin, const CHAR16* End);
const CHAR16* ParameterReach();

// True when the whole argument equals the word exactly.
bool WordIs(const CHAR16* Argument, const CHAR16* Word);

// True when every character before the NUL (at most MaxCount of them) is at most U+00FF, so
// the text fits a field of 8-bit characters; true for an absent text.
bool FitsEightBitCharacters(const CHAR16* Text, UINTN MaxCount);

// Writes the low 8 bits of each character and a terminating 0 byte; returns the position
// after that 0 byte.
UINT8* NarrowCopy(const CHAR16* Text, UINT8* Destination);

}  // namespace DevicePathText
