// SPDX-License-Identifier: BSD-2-Clause-Patent
// Number readings, byte strings, GUIDs and argument cutting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DevicePathText/TextScanning.h"

namespace {

using namespace DevicePathText;

constexpr UINT64 Max64 = 0xFFFFFFFFFFFFFFFFull;

struct NumberCase {
  std::u16string Text;
  UINT64 Value;
};

// Without a leading "0x" or "0X", the text is read as decimal up to the first non-digit: "1F"
// gives 1, "12abc" gives 12, "x1F" gives 0. Zeros before the x still count as the prefix ("000x1F"
// gives 0x1F). A minus sign reads as 0, and any overflow, decimal or hexadecimal, gives every bit
// set.
TEST(TextToNumber, ReadsDecimalUnlessPrefixedWithX) {
  const NumberCase Cases[] = {
      {u"0x8", 8},
      {u"0X1f", 31},
      {u"8", 8},
      {u"1F", 1},
      {u"x1F", 0},
      {u"", 0},
      {u"-1", 0},
      {u"08", 8},
      {u"  42", 42},
      {u"18446744073709551615", Max64},
      {u"18446744073709551616", Max64},
      {u"0x10000000000000000", Max64},
      {u"0xFFFFFFFFFFFFFFFF", Max64},
      {u"000x1F", 0x1F},
      {u" 0x10", 16},
      {u"\t0x10", 0},  // a tab stops the look for the prefix: decimal, stops at 'x'
      {u"\t12", 12},
      {u" x1F", 0},
      {u"12abc", 12},
      {u"0x12 34", 0x12},
  };
  // No case expects 0x5555, so a TextToNumberInto that stored nothing would fail every case.
  for (const NumberCase& C : Cases) {
    EXPECT_EQ(TextToNumber(C.Text.c_str()), C.Value) << "text '" << std::string(C.Text.begin(), C.Text.end()) << "'";
    UINT64 Stored = 0x5555;
    TextToNumberInto(C.Text.c_str(), &Stored);
    EXPECT_EQ(Stored, C.Value);
  }
  // A null text reads as 0; it is not refused.
  EXPECT_EQ(TextToNumber(nullptr), 0u);
}

TEST(TextToNumber, OverLongTextGivesZeroInEveryForm) {
  // Limit is exactly MaxTextLength characters and still reads 7. HexLimit counts 2 +
  // (MaxTextLength - 3) + 1, which is also MaxTextLength, and reads 10. One character more must
  // turn the result to 0.
  std::u16string Limit(MaxTextLength - 1, u'0');
  Limit += u'7';
  EXPECT_EQ(TextToNumber(Limit.c_str()), 7u);
  std::u16string HexLimit = u"0x" + std::u16string(MaxTextLength - 3, u'0') + u"a";
  EXPECT_EQ(HexTextValue(HexLimit.c_str()), 10u);

  std::u16string Long = Limit + u"1";  // 1,000,001 characters
  EXPECT_EQ(TextToNumber(Long.c_str()), 0u);
  UINT64 Stored = 99;
  TextToNumberInto(Long.c_str(), &Stored);
  EXPECT_EQ(Stored, 0u);
  std::u16string LongHex = u"0x" + std::u16string(MaxTextLength, u'1');
  EXPECT_EQ(HexTextValue(LongHex.c_str()), 0u);
  EXPECT_EQ(TextToNumber(LongHex.c_str()), 0u);
  UINT64 Value = 99;
  // Unlike TextToNumberInto, which stores 0, the status form refuses over-long text and leaves
  // Value as it was.
  EXPECT_EQ(DecimalTextToUint64(Long.c_str(), nullptr, &Value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Value, 99u);
}

// Hex picks HexTextToUint64, otherwise DecimalTextToUint64 is called.
struct ConversionCase {
  bool Hex;
  std::u16string Text;
  EFI_STATUS Status;
  UINT64 Value;
  size_t End;  // index of the end position
};

TEST(NumberConversions, StatusValueAndEndPosition) {
  // End stops after the last digit consumed. With no digits it stops after leading blanks ("  abc"
  // at 2) or after the prefix ("0x" at 2). On overflow the status is EFI_UNSUPPORTED, Value is
  // every bit set, and End stays before the digit that would overflow: 19 of 20 decimal digits, or
  // 2 + 16 hexadecimal digits. Here tabs are skipped before the prefix, and "0x0x5" reads the lone
  // 0 and stops on the second x, at 3.
  const ConversionCase Cases[] = {
      {false, u"000", EFI_SUCCESS, 0, 3},
      {false, u"  abc", EFI_SUCCESS, 0, 2},
      {false, u"abc", EFI_SUCCESS, 0, 0},
      {false, u" \t0012x", EFI_SUCCESS, 12, 6},
      {false, u"18446744073709551615", EFI_SUCCESS, Max64, 20},
      {false, u"18446744073709551616", EFI_UNSUPPORTED, Max64, 19},
      {false, u"99999999999999999999", EFI_UNSUPPORTED, Max64, 19},
      {true, u"0x", EFI_SUCCESS, 0, 2},
      {true, u"0xG", EFI_SUCCESS, 0, 2},
      {true, u"x1F", EFI_SUCCESS, 0, 0},
      {true, u"  x1F", EFI_SUCCESS, 0, 0},
      {true, u"0x1F", EFI_SUCCESS, 0x1F, 4},
      {true, u"000x1F", EFI_SUCCESS, 0x1F, 6},
      {true, u"1fZ", EFI_SUCCESS, 0x1F, 2},
      {true, u" \t0x1fz", EFI_SUCCESS, 0x1F, 6},
      {true, u"0x0x5", EFI_SUCCESS, 0, 3},
      {true, u"0x10000000000000000", EFI_UNSUPPORTED, Max64, 18},
      {true, u"FFFFFFFFFFFFFFFF", EFI_SUCCESS, Max64, 16},
  };
  for (const ConversionCase& C : Cases) {
    // Value starts non-zero, so the overflow cases prove the saturated value is written even when
    // the status is EFI_UNSUPPORTED.
    UINT64 Value = 0x1234;
    const CHAR16* End = nullptr;
    EFI_STATUS Status = C.Hex ? HexTextToUint64(C.Text.c_str(), &End, &Value)
                              : DecimalTextToUint64(C.Text.c_str(), &End, &Value);
    std::string Shown(C.Text.begin(), C.Text.end());
    EXPECT_EQ(Status, C.Status) << Shown;
    EXPECT_EQ(Value, C.Value) << Shown;
    EXPECT_EQ(End - C.Text.c_str(), static_cast<ptrdiff_t>(C.End)) << Shown;
    // The end position is optional.
    UINT64 Again = 0;
    // The same call without an end pointer must give the same status and value.
    EXPECT_EQ(C.Hex ? HexTextToUint64(C.Text.c_str(), nullptr, &Again)
                    : DecimalTextToUint64(C.Text.c_str(), nullptr, &Again),
              C.Status);
    EXPECT_EQ(Again, C.Value);
  }
}

// A null text or a null value pointer is refused with EFI_INVALID_PARAMETER, and neither Value nor
// End is written. HexTextValue reads hexadecimal without needing a prefix.
TEST(NumberConversions, AbsentInputsWriteNothing) {
  UINT64 Value = 7;
  const CHAR16* End = u"untouched";
  const CHAR16* Before = End;
  EXPECT_EQ(DecimalTextToUint64(nullptr, &End, &Value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(HexTextToUint64(nullptr, &End, &Value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(DecimalTextToUint64(u"5", &End, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(HexTextToUint64(u"5", &End, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Value, 7u);
  EXPECT_EQ(End, Before);
  EXPECT_EQ(HexTextValue(nullptr), 0u);
  EXPECT_EQ(HexTextValue(u"10"), 0x10u);
}

TEST(TextScanning, DigitValuesAndBoundedLength) {
  const std::pair<CHAR16, UINT8> Digits[] = {{u'0', 0}, {u'9', 9}, {u'a', 10}, {u'A', 10},
                                             {u'f', 15}, {u'F', 15}, {u'c', 12}};
  for (auto [Char, Value] : Digits) EXPECT_EQ(HexDigitValue(Char), Value);
  // BoundedTextLength counts up to the NUL but never past its bound; a null text counts as 0.
  EXPECT_EQ(BoundedTextLength(nullptr, 10), 0u);
  EXPECT_EQ(BoundedTextLength(u"abc", 0), 0u);
  EXPECT_EQ(BoundedTextLength(u"abc", 2), 2u);
  EXPECT_EQ(BoundedTextLength(u"abc", 3), 3u);
  EXPECT_EQ(BoundedTextLength(u"abc", 10), 3u);
  EXPECT_EQ(BoundedTextLength(u"", 10), 0u);
}

TEST(HexTextToBytes, ConvertsPairsOrLeavesTheDestinationAlone) {
  UINT8 Out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  // Count is in characters and each pair makes one byte, high digit first. "12aB" fills only bytes
  // 0 and 1, so byte 2 keeps 0xEE.
  EXPECT_EQ(HexTextToBytes(u"12aB", 4, Out, 4), EFI_SUCCESS);
  EXPECT_EQ(Out[0], 0x12);
  EXPECT_EQ(Out[1], 0xAB);
  EXPECT_EQ(Out[2], 0xEE);

  struct Refusal {
    const CHAR16* Text;
    UINTN Count;
    UINTN Capacity;
    EFI_STATUS Status;
  };
  // The cases cover an odd count, a capacity below Count / 2, a non-digit, and a count over
  // MaxTextLength, which is refused even when the capacity is large.
  const Refusal Cases[] = {
      {u"12Z4", 4, 4, EFI_UNSUPPORTED},
      {u"123", 3, 4, EFI_INVALID_PARAMETER},
      {u"1234", 4, 1, EFI_BUFFER_TOO_SMALL},
      {u"12", 4, 4, EFI_UNSUPPORTED},  // the NUL inside the range is not a digit
      {u"12", MaxTextLength + 2, 1000000, EFI_INVALID_PARAMETER},
      {nullptr, 2, 4, EFI_INVALID_PARAMETER},
  };
  // Each case gets fresh 0xEE bytes. Since all four must stay 0xEE, nothing is written before the
  // check fails, not even the 0x12 ahead of the Z in "12Z4".
  for (const Refusal& C : Cases) {
    UINT8 Dest[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(HexTextToBytes(C.Text, C.Count, Dest, C.Capacity), C.Status);
    for (UINT8 B : Dest) EXPECT_EQ(B, 0xEE);
  }
  EXPECT_EQ(HexTextToBytes(u"12", 2, nullptr, 4), EFI_INVALID_PARAMETER);
  // Zero characters into zero capacity is a success.
  EXPECT_EQ(HexTextToBytes(u"", 0, Out, 0), EFI_SUCCESS);
}

TEST(TextToGuid, StoresTheUefiLayoutOnlyOnSuccess) {
  UINT8 Guid[16] = {};
  // The first group is stored with its bytes reversed (D487DDB4 becomes B4 DD 87 D4), and so are
  // the next two 4-digit groups; the last eight bytes follow the text order.
  EXPECT_EQ(TextToGuid(u"D487DDB4-008B-11D9-AFDC-001083FFCA4D", Guid), EFI_SUCCESS);
  const UINT8 Expected[16] = {0xB4, 0xDD, 0x87, 0xD4, 0x8B, 0x00, 0xD9, 0x11,
                              0xAF, 0xDC, 0x00, 0x10, 0x83, 0xFF, 0xCA, 0x4D};
  for (int I = 0; I < 16; ++I) EXPECT_EQ(Guid[I], Expected[I]) << I;
  // Characters after the GUID are not examined.
  EXPECT_EQ(TextToGuid(u"d487ddb4-008b-11d9-afdc-001083ffca4dXYZ", Guid), EFI_SUCCESS);
  for (int I = 0; I < 16; ++I) EXPECT_EQ(Guid[I], Expected[I]) << I;

  // The bad texts are a wrong separator, a short group, a missing last digit, a text cut short, an
  // empty text and a non-hexadecimal digit.
  const std::u16string Bad[] = {
      u"D487DDB4+008B-11D9-AFDC-001083FFCA4D", u"D487DDB-008B-11D9-AFDC-001083FFCA4D",
      u"D487DDB4-008B-11D9-AFDC-001083FFCA4", u"D487DDB4-008B-11D9-AFDC", u"D487",
      u"", u"D487DDB4-008B-11D9-AFDCX001083FFCA4D", u"G487DDB4-008B-11D9-AFDC-001083FFCA4D"};
  for (const std::u16string& Text : Bad) {
    // Exact-size copy so a read past the NUL shows under the address sanitizer.
    std::vector<CHAR16> Exact(Text.begin(), Text.end());
    Exact.push_back(0);
    UINT8 Dest[16];
    for (UINT8& B : Dest) B = 0x5A;
    // Every one is refused with EFI_UNSUPPORTED, and Dest keeps its 0x5A pattern.
    EXPECT_EQ(TextToGuid(Exact.data(), Dest), EFI_UNSUPPORTED);
    for (UINT8 B : Dest) EXPECT_EQ(B, 0x5A);
  }
  EXPECT_EQ(TextToGuid(nullptr, Guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(TextToGuid(u"D487DDB4-008B-11D9-AFDC-001083FFCA4D", nullptr), EFI_INVALID_PARAMETER);
}

TEST(NextParameter, CutsInPlaceAndGivesEmptyArgumentsWhenUsedUp) {
  // Each call returns the text up to the next comma and overwrites that comma with a NUL. Once the
  // list is used up, it keeps returning an empty argument.
  CHAR16 List[] = u"a,,b";
  CHAR16* Cursor = List;
  const std::u16string Expected[] = {u"a", u"", u"b", u"", u""};
  for (const std::u16string& E : Expected) EXPECT_EQ(std::u16string(NextParameter(&Cursor)), E);
  EXPECT_EQ(Cursor, List + 4);  // stays on the NUL

  // Blanks are kept as part of the argument; they are not trimmed.
  CHAR16 Spaced[] = u" x , y";
  Cursor = Spaced;
  EXPECT_EQ(std::u16string(NextParameter(&Cursor)), u" x ");
  EXPECT_EQ(std::u16string(NextParameter(&Cursor)), u" y");

  CHAR16 Leading[] = u",z";
  Cursor = Leading;
  EXPECT_EQ(std::u16string(NextParameter(&Cursor)), u"");
  EXPECT_EQ(std::u16string(NextParameter(&Cursor)), u"z");

  // After "q" the cursor sits on the NUL at index 2, and each later call gives an empty argument.
  CHAR16 Trailing[] = u"q,";
  Cursor = Trailing;
  EXPECT_EQ(std::u16string(NextParameter(&Cursor)), u"q");
  EXPECT_EQ(std::u16string(NextParameter(&Cursor)), u"");
  EXPECT_EQ(Cursor, Trailing + 2);
}

TEST(TextScanning, WordIsIsExactAndNarrowCopyKeepsLowBytes) {
  // The match is case-sensitive and must cover the whole of both words.
  EXPECT_TRUE(WordIs(u"Primary", u"Primary"));
  EXPECT_FALSE(WordIs(u"primary", u"Primary"));
  EXPECT_FALSE(WordIs(u"Primary ", u"Primary"));
  EXPECT_FALSE(WordIs(u"Prim", u"Primary"));
  EXPECT_TRUE(WordIs(u"", u""));
  EXPECT_FALSE(WordIs(u"", u"MBR"));

  UINT8 Out[6];
  for (UINT8& B : Out) B = 0xEE;
  // NarrowCopy writes the low byte of each character plus a closing NUL and returns the byte after
  // it. Three characters end at Out + 4, and Out[4] is left alone.
  UINT8* After = NarrowCopy(u"A\u0142z", Out);
  EXPECT_EQ(After, Out + 4);
  EXPECT_EQ(Out[0], 0x41);
  EXPECT_EQ(Out[1], 0x42);  // U+0142 keeps its low byte
  EXPECT_EQ(Out[2], 0x7A);
  EXPECT_EQ(Out[3], 0x00);
  EXPECT_EQ(Out[4], 0xEE);
  EXPECT_EQ(NarrowCopy(u"", Out), Out + 1);
  EXPECT_EQ(Out[0], 0x00);
}

TEST(TextScanning, FitsEightBitCharactersLooksAtTheCountedCharactersOnly) {
  struct Case {
    const CHAR16* Text;
    UINTN MaxCount;
    bool Fits;
  };
  // At most MaxCount characters are examined, stopping at a NUL. With a count of 2, "AB" fits and
  // the U+0100 behind it is never looked at. A null text, or a count of 0, fits.
  const Case Cases[] = {
      {u"", 10, true},         {u"A\u00FF", 10, true},   {u"A\u0100", 10, false},
      {u"\uFFFF", 1, false},   {u"AB\u0100", 2, true},   {u"AB\u0100", 3, false},
      {nullptr, 10, true},     {u"\u0100", 0, true},
  };
  for (const Case& C : Cases) {
    EXPECT_EQ(FitsEightBitCharacters(C.Text, C.MaxCount), C.Fits)
        << (C.Text ? std::u16string(C.Text).size() : 0) << " characters, at most " << C.MaxCount;
  }
}

}  // namespace
