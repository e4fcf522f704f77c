// SPDX-License-Identifier: BSD-2-Clause-Patent
// Whole-path conversion, the generic, hardware and ACPI node keywords, Length limits and
// pool refusal at every allocation of a conversion.
#include <random>
#include <set>

#include "DevicePathText/NodeParsers.h"
#include "DevicePathText/TextScanning.h"
#include "ParserTestSupport.h"

namespace {

using namespace ParserTest;
using namespace DevicePathText;

class Conversion : public ParserFixture {};

struct TextCase {
  std::u16string Text;
  std::optional<Bytes> Expected;  // nothing: the conversion gives no path
};

std::string Narrow(const std::u16string& Text) {
  std::string S;
  for (char16_t C : Text) S += C < 0x80 ? static_cast<char>(C) : '?';
  return S;
}

const Bytes PciRoot0 = Hex("02 01 0C 00 D0 41 03 0A 00 00 00 00");
const Bytes Pci8_1 = Hex("01 01 06 00 01 08");
const Bytes Pci0_3 = Hex("01 01 06 00 03 00");
const Bytes GuidBytes = Hex("B4 DD 87 D4 8B 00 D9 11 AF DC 00 10 83 FF CA 4D");

void RunCases(Conversion& Test, const std::vector<TextCase>& Cases) {
  for (const TextCase& C : Cases) {
    EXPECT_EQ(Show(Test.Convert(C.Text)), Show(C.Expected)) << "text '" << Narrow(C.Text) << "'";
  }
}

TEST_F(Conversion, HubPathTexts) {
  RunCases(*this, {
      {u"PciRoot(0x0)/Pci(0x8,0x1)/Pci(0x0,0x3)", Concat({PciRoot0, Pci8_1, Pci0_3, EndOfPath})},
      {u"PciRoot(0x1)/Pci(0x8,0x1)/Pci(0x0,0x3)",
       Hex("02 01 0C 00 D0 41 03 0A 01 00 00 00 01 01 06 00 01 08 01 01 06 00 03 00 7F FF 04 00")},
  });
}

TEST_F(Conversion, CuttingPathTextsIntoNodes) {
  RunCases(*this, {
      {u"", std::nullopt},
      {u"/", EndOfPath},
      {u",", EndOfPath},
      {u"Pci(0x8,0x1),", Concat({Pci8_1, EndOfInstance, EndOfPath})},
      {u"Pci(0x8,0x1),Pci(0x0,0x3)", Concat({Pci8_1, EndOfInstance, Pci0_3, EndOfPath})},
      {u"/Pci(0x8,0x1)//Pci(0x0,0x3)/", Concat({Pci8_1, Pci0_3, EndOfPath})},
      {u"PciRoot(0x0", EndOfPath},
      {u"PciRoot(0x0))", EndOfPath},
      {u"PciRoot(0x0)/Pci(0x8,0x1", Concat({PciRoot0, EndOfPath})},
      {u"(Pci(0,0))", EndOfPath},
      {u"pci(0x8,0x1)", Concat({FileNode(u"pci(0x8,0x1)"), EndOfPath})},
      {u"Pci (0x8,0x1)", Concat({FileNode(u"Pci (0x8,0x1)"), EndOfPath})},
      {u"Foo(1)", Concat({FileNode(u"Foo(1)"), EndOfPath})},
      {u"Pci(0x8,0x1)trailing", Concat({Pci8_1, EndOfPath})},
      {u"Pci(1,2)/Foo(x/y)", Concat({Hex("01 01 06 00 02 01"), FileNode(u"Foo(x/y)"), EndOfPath})},
      {u"Foo(a(b)c)/Pci(1,2)", Concat({FileNode(u"Foo(a(b)c)"), Hex("01 01 06 00 02 01"), EndOfPath})},
      {u"Pci(1,2)/Uri(x/y)", Hex("01 01 06 00 02 01 03 18 07 00 78 2F 79 7F FF 04 00")},
      {u"Uri(a(b)c)", Hex("03 18 07 00 61 28 62 7F FF 04 00")},
      // A parser that gives nothing leaves the path unchanged.
      {u"Pci(1,2)/Dns()/Pci(3,4)", Hex("01 01 06 00 02 01 01 01 06 00 04 03 7F FF 04 00")},
      {u"a,b", Concat({FileNode(u"a"), EndOfInstance, FileNode(u"b"), EndOfPath})},
      {u" Pci(1,2)", Concat({FileNode(u" Pci(1,2)"), EndOfPath})},
      {u"\\EFI\\BOOT\\BOOTX64.EFI", Concat({FileNode(u"\\EFI\\BOOT\\BOOTX64.EFI"), EndOfPath})},
      // The stray ')' makes the depth negative, so '/' no longer cuts but the ',' at depth 0 does.
      {u"Pci(1,2))/Pci(3,4)", Concat({Hex("01 01 06 00 02 01"), EndOfInstance, EndOfPath})},
  });
}

TEST_F(Conversion, NodesBreakingThePathDropWhatCameBefore) {
  RunCases(*this, {
      {u"PciRoot(0x0)/MediaPath(4,0102)/Pci(1,0)", Hex("01 01 06 00 00 01 7F FF 04 00")},
      {u"PciRoot(0x0)/MediaPath(4,0102)", std::nullopt},
      {u"MediaPath(4,0102)/", std::nullopt},
      // A separator after the lost path yields an empty node text, which gives the end node.
      {u"MediaPath(4,0102)//", EndOfPath},
      {u"MediaPath(4,0102),Pci(1,0)", Concat({EndOfInstance, Hex("01 01 06 00 00 01"), EndOfPath})},
      {u"PciRoot(0)/Path(127,255,00)", std::nullopt},
      // An end-of-path node appended changes nothing.
      {u"PciRoot(0)/Path(0x7F,0xFF,)", Concat({PciRoot0, EndOfPath})},
      {u"Path(0x7F,1,)/Pci(1,0)", Concat({EndOfInstance, Hex("01 01 06 00 00 01"), EndOfPath})},
      {u"MediaPath(4,0000)", Hex("04 04 06 00 00 00 7F FF 04 00")},
      {u"PciRoot(0)/Path(4,4,41)", std::nullopt},
  });
}

TEST_F(Conversion, GenericTypedNodes) {
  RunCases(*this, {
      {u"HardwarePath(5,0102030)", Hex("01 05 07 00 01 02 03 7F FF 04 00")},
      {u"HardwarePath(5,01XY)", Hex("01 05 06 00 00 00 7F FF 04 00")},
      {u"HardwarePath(0x105,)", Hex("01 05 04 00 7F FF 04 00")},
      {u"HardwarePath()", Hex("01 00 04 00 7F FF 04 00")},
      {u"Path(3,0x20,aBcD)", Hex("03 20 06 00 AB CD 7F FF 04 00")},
      {u"Path(0x101,2)", Hex("01 02 04 00 7F FF 04 00")},
      {u"AcpiPath(9,FF)", Hex("02 09 05 00 FF 7F FF 04 00")},
      {u"Msg(30,00112233)", Hex("03 1E 08 00 00 11 22 33 7F FF 04 00")},
      {u"MediaPath(3,AA)", Hex("04 03 05 00 AA 7F FF 04 00")},
      {u"BbsPath(1,0)", Hex("05 01 04 00 7F FF 04 00")},
  });
}

TEST_F(Conversion, HardwareNodes) {
  RunCases(*this, {
      {u"Pci(0x8,0x1)", Concat({Pci8_1, EndOfPath})},
      {u"Pci(0x0,0x3)", Concat({Pci0_3, EndOfPath})},
      {u"Pci(0x108,0x1)", Concat({Pci8_1, EndOfPath})},
      {u"Pci(0x8,0x1,0x5)", Concat({Pci8_1, EndOfPath})},
      {u"Pci()", Hex("01 01 06 00 00 00 7F FF 04 00")},
      {u"Pci( 8 , 1 )", Concat({Pci8_1, EndOfPath})},
      {u"Pci(31,7)", Hex("01 01 06 00 07 1F 7F FF 04 00")},
      {u"PcCard(0x103)", Hex("01 02 05 00 03 7F FF 04 00")},
      {u"MemoryMapped(0xB,0xFED00000,0xFED003FF)",
       Hex("01 03 18 00 0B 00 00 00 00 00 D0 FE 00 00 00 00 FF 03 D0 FE 00 00 00 00 7F FF 04 00")},
      {u"MemoryMapped(0x100000001,,0x123456789ABCDEF0)",
       Hex("01 03 18 00 01 00 00 00 00 00 00 00 00 00 00 00 F0 DE BC 9A 78 56 34 12 7F FF 04 00")},
      {u"Ctrl(0x10000001)", Hex("01 05 08 00 01 00 00 10 7F FF 04 00")},
      {u"Ctrl(12)", Hex("01 05 08 00 0C 00 00 00 7F FF 04 00")},
      {u"BMC(1,10)", Hex("01 06 0D 00 01 10 00 00 00 00 00 00 00 7F FF 04 00")},
      {u"BMC(0x2,0xFED40000)", Hex("01 06 0D 00 02 00 00 D4 FE 00 00 00 00 7F FF 04 00")},
      {u"VenHw(D487DDB4-008B-11D9-AFDC-001083FFCA4D,123)",
       Concat({Hex("01 04 16 00"), GuidBytes, Hex("00 00"), EndOfPath})},
      {u"VenHw(D487DDB4-008B-11D9-AFDC-001083FFCA4D,0a0B)",
       Concat({Hex("01 04 16 00"), GuidBytes, Hex("0A 0B"), EndOfPath})},
      {u"VenHw(D487DDB4-008B-11D9-AFDC-001083FFCA4D)", Concat({Hex("01 04 14 00"), GuidBytes, EndOfPath})},
      {u"VenHw(D487DDB4-008B-11D9-AFDC-001083FFCA4D,0a0G)",
       Concat({Hex("01 04 16 00"), GuidBytes, Hex("00 00"), EndOfPath})},
      {u"VenHw(D487DDB4+008B-11D9-AFDC-001083FFCA4D,01)",
       Concat({Hex("01 04 15 00"), Bytes(16, 0), Hex("01"), EndOfPath})},
  });
}

TEST_F(Conversion, AcpiNodes) {
  RunCases(*this, {
      {u"PciRoot(0x0)", Concat({PciRoot0, EndOfPath})},
      {u"PciRoot(0x1)", Hex("02 01 0C 00 D0 41 03 0A 01 00 00 00 7F FF 04 00")},
      {u"Acpi(PNP0A03,0)", Concat({PciRoot0, EndOfPath})},
      {u"Acpi(pnp0a03,0)", Concat({PciRoot0, EndOfPath})},
      {u"Acpi(PNP0A03,0x100000002)", Hex("02 01 0C 00 D0 41 03 0A 02 00 00 00 7F FF 04 00")},
      {u"Acpi(PNP,2)", Hex("02 01 0C 00 D0 41 00 00 02 00 00 00 7F FF 04 00")},
      {u"Acpi(ABC12345,1)", Hex("02 01 0C 00 43 04 45 23 01 00 00 00 7F FF 04 00")},
      {u"PcieRoot(2)", Hex("02 01 0C 00 D0 41 08 0A 02 00 00 00 7F FF 04 00")},
      {u"Floppy(1)", Hex("02 01 0C 00 D0 41 04 06 01 00 00 00 7F FF 04 00")},
      {u"Keyboard(0)", Hex("02 01 0C 00 D0 41 01 03 00 00 00 00 7F FF 04 00")},
      {u"Serial(0x3)", Hex("02 01 0C 00 D0 41 01 05 03 00 00 00 7F FF 04 00")},
      {u"ParallelPort()", Hex("02 01 0C 00 D0 41 01 04 00 00 00 00 7F FF 04 00")},
      {u"AcpiAdr(1,2,3)", Hex("02 03 10 00 01 00 00 00 02 00 00 00 03 00 00 00 7F FF 04 00")},
      {u"AcpiAdr()", Hex("02 03 08 00 00 00 00 00 7F FF 04 00")},
      {u"AcpiAdr(1,,3)", Hex("02 03 08 00 01 00 00 00 7F FF 04 00")},
      {u"AcpiAdr(,5)", Hex("02 03 08 00 00 00 00 00 7F FF 04 00")},
      {u"AcpiAdr(0x80010100,7,)", Hex("02 03 0C 00 00 01 01 80 07 00 00 00 7F FF 04 00")},
      {u"AcpiEx(PNP0A03,PNP0A08,1,AB,C,D)",
       Hex("02 02 17 00 D0 41 03 0A 01 00 00 00 D0 41 08 0A 41 42 00 44 00 43 00 7F FF 04 00")},
      {u"AcpiEx(PNP0A03,PNP0A08,0x10,,,)",
       Hex("02 02 13 00 D0 41 03 0A 10 00 00 00 D0 41 08 0A 00 00 00 7F FF 04 00")},
      {u"AcpiExp(PNP0A03,0,XY)",
       Hex("02 02 15 00 D0 41 03 0A 00 00 00 00 00 00 00 00 00 58 59 00 00 7F FF 04 00")},
      {u"AcpiExp(PNP0A03,PNP0A08,)",
       Hex("02 02 13 00 D0 41 03 0A 00 00 00 00 D0 41 08 0A 00 00 00 7F FF 04 00")},
      {u"AcpiExp(PNP0A03,,U)",
       Hex("02 02 14 00 D0 41 03 0A 00 00 00 00 00 00 00 00 00 55 00 00 7F FF 04 00")},
  });
}

TEST_F(Conversion, EisaIdentifiersShorterThanThreeCharactersReadAsZero) {
  EXPECT_EQ(TextToEisaId(u"PNP0A03"), 0x0A0341D0u);
  EXPECT_EQ(TextToEisaId(u"pnp0a03"), 0x0A0341D0u);
  EXPECT_EQ(TextToEisaId(u"PNP10A03"), 0x0A0341D0u);  // only the low 16 bits of the number
  for (const CHAR16* Short : {u"", u"0", u"PN"}) {
    std::u16string Text(Short);
    std::vector<CHAR16> Exact(Text.begin(), Text.end());
    Exact.push_back(0);
    EXPECT_EQ(TextToEisaId(Exact.data()), 0u);
  }
  EXPECT_EQ(TextToEisaId(nullptr), 0u);
  RunCases(*this, {
      {u"Acpi(,1)", Hex("02 01 0C 00 00 00 00 00 01 00 00 00 7F FF 04 00")},
      {u"AcpiEx(PNP0A03,0,0,,,)",
       Hex("02 02 13 00 D0 41 03 0A 00 00 00 00 00 00 00 00 00 00 00 7F FF 04 00")},
  });
}

// Fields of 8-bit characters (AcpiEx and AcpiExp strings, iSCSI target name, URI, Wi-Fi SSID,
// BBS description): characters up to U+00FF are stored as their byte, a character above
// U+00FF gives no node at all (never a NUL or a stray byte in its place).
TEST_F(Conversion, CharactersAboveU00FFInEightBitFieldsGiveNoNode) {
  const std::u16string Ssid32 = u"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
  const Bytes Ssid32Bytes = Hex("41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 51 52 53 54 55 56"
                                "57 58 59 5A 30 31 32 33 34 35");
  const Bytes Zeros31(31, 0);
  RunCases(*this, {
      // HID, CID and UID strings each refuse a wide character.
      {u"AcpiEx(PNP0A03,PNP0A08,1,A\u0100,C,D)", EndOfPath},
      {u"AcpiEx(PNP0A03,PNP0A08,1,AB,C\u0100,D)", EndOfPath},
      {u"AcpiEx(PNP0A03,PNP0A08,1,AB,C,\u0100)", EndOfPath},
      {u"AcpiEx(PNP0A03,PNP0A08,1,A\u00FF,C,D)",
       Hex("02 02 17 00 D0 41 03 0A 01 00 00 00 D0 41 08 0A 41 FF 00 44 00 43 00 7F FF 04 00")},
      {u"AcpiExp(PNP0A03,0,X\uFFFF)", EndOfPath},
      {u"AcpiExp(PNP0A03,0,X\u00E9)",
       Hex("02 02 15 00 D0 41 03 0A 00 00 00 00 00 00 00 00 00 58 E9 00 00 7F FF 04 00")},
      // The refused node is missing; the nodes around it convert.
      {u"Pci(8,1)/iSCSI(t\u0101)/Pci(0,3)", Concat({Pci8_1, Pci0_3, EndOfPath})},
      {u"iSCSI(\u00E9)", Hex("03 13 14 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 E9 00 7F FF 04 00")},
      {u"Uri(a\u0100)", EndOfPath},
      {u"Uri(\u00FF)", Hex("03 18 05 00 FF 7F FF 04 00")},
      {u"BBS(HD,Disc \u0141,0)", EndOfPath},
      {u"BBS(HD,\u00FF,0)", Hex("05 01 0A 00 02 00 00 00 FF 00 7F FF 04 00")},
      {u"Wi-Fi(\u0100)", EndOfPath},
      {u"Wi-Fi(\u00FF)", Concat({Hex("03 1C 24 00 FF"), Zeros31, EndOfPath})},
      // Only the 32 characters an SSID keeps are looked at.
      {u"Wi-Fi(" + Ssid32 + u"\u0100)", Concat({Hex("03 1C 24 00"), Ssid32Bytes, EndOfPath})},
  });
}

// Texts too long for a node's 16-bit Length give no node; the longest that fit convert.
TEST_F(Conversion, LengthLimitsRefuseTheNode) {
  auto Node = [&](const std::u16string& Text) {
    std::vector<CHAR16> Writable(Text.begin(), Text.end());
    Writable.push_back(0);
    return TakeNode(ParseDeviceNodeText(Writable.data()));
  };
  auto LengthOf = [](const std::optional<Bytes>& B) -> int {
    return B ? static_cast<int>((*B)[2] | ((*B)[3] << 8)) : -1;
  };
  EXPECT_EQ(LengthOf(Node(std::u16string(32764, u'a'))), 65534);
  EXPECT_EQ(LengthOf(Node(std::u16string(32765, u'a'))), -1);
  EXPECT_EQ(FilePathNodeFromText(std::u16string(40000, u'a').c_str()), nullptr);
  EXPECT_EQ(Show(Convert(std::u16string(32765, u'a') + u"/Pci(8,1)")), Show(Concat({Pci8_1, EndOfPath})));

  EXPECT_EQ(LengthOf(Node(u"HardwarePath(1," + std::u16string(131062, u'F') + u")")), 65535);
  EXPECT_EQ(LengthOf(Node(u"HardwarePath(1," + std::u16string(131063, u'F') + u")")), 65535);
  EXPECT_EQ(LengthOf(Node(u"HardwarePath(1," + std::u16string(131064, u'F') + u")")), -1);

  const std::u16string Guid = u"D487DDB4-008B-11D9-AFDC-001083FFCA4D";
  EXPECT_EQ(LengthOf(Node(u"VenHw(" + Guid + u"," + std::u16string(131030, u'1') + u")")), 65535);
  EXPECT_EQ(LengthOf(Node(u"VenHw(" + Guid + u"," + std::u16string(131031, u'1') + u")")), -1);

  EXPECT_EQ(LengthOf(Node(u"AcpiEx(A,B,1," + std::u16string(65000, u'h') + u",c," +
                          std::u16string(515, u'u') + u")")),
            65535);
  EXPECT_EQ(LengthOf(Node(u"AcpiEx(A,B,1," + std::u16string(65000, u'h') + u",c," +
                          std::u16string(516, u'u') + u")")),
            -1);
  EXPECT_EQ(LengthOf(Node(u"AcpiExp(A,B," + std::u16string(65516, u'u') + u")")), 65535);
  EXPECT_EQ(LengthOf(Node(u"AcpiExp(A,B," + std::u16string(65517, u'u') + u")")), -1);

  auto Addresses = [](size_t Count) {
    std::u16string Text = u"AcpiAdr(";
    for (size_t I = 0; I < Count; ++I) Text += I ? u",7" : u"7";
    return Text + u")";
  };
  auto Full = Node(Addresses(16382));
  ASSERT_TRUE(Full);
  EXPECT_EQ(LengthOf(Full), 4 + 4 * 16382);
  EXPECT_EQ((*Full)[Full->size() - 4], 7);
  EXPECT_EQ(LengthOf(Node(Addresses(16383))), -1);
}

TEST_F(Conversion, ArgumentTextEndsAtTheFirstClosingParenthesis) {
  CHAR16 Text[] = u"Pci(1,(2)3)";
  EXPECT_EQ(Show(TakeNode(ParseDeviceNodeText(Text))), "01 01 06 00 00 01");
  EXPECT_EQ(ParseDeviceNodeText(nullptr), nullptr);
  EXPECT_EQ(ParseDeviceNodeText(u""), nullptr);
  // No closing parenthesis: no keyword applies, the text becomes a file path node.
  EXPECT_EQ(Show(TakeNode(ParseDeviceNodeText(u"Pci(1,2"))), ToHex(FileNode(u"Pci(1,2")));
  EXPECT_EQ(ParseDevicePathText(nullptr), nullptr);
}

TEST_F(Conversion, KeywordTableIsOrderedAndTerminated) {
  size_t Count = 0;
  while (NodeKeywordTable[Count].Keyword != nullptr) {
    EXPECT_NE(NodeKeywordTable[Count].Parser, nullptr);
    ++Count;
  }
  EXPECT_EQ(NodeKeywordTable[Count].Parser, nullptr);
  auto IndexOf = [&](const std::u16string& Keyword) -> int {
    for (size_t I = 0; I < Count; ++I) {
      if (Keyword == NodeKeywordTable[I].Keyword) return static_cast<int>(I);
    }
    return -1;
  };
  const char16_t* Ordered[] = {u"Path", u"HardwarePath", u"Pci", u"PcCard", u"MemoryMapped",
                               u"VenHw", u"Ctrl", u"BMC", u"AcpiPath", u"Acpi", u"PciRoot",
                               u"PcieRoot", u"Floppy", u"Keyboard", u"Serial", u"ParallelPort",
                               u"AcpiEx", u"AcpiExp", u"AcpiAdr", u"Msg", u"MediaPath",
                               u"BbsPath"};
  int Previous = -1;
  for (const char16_t* Keyword : Ordered) {
    int Index = IndexOf(Keyword);
    EXPECT_GT(Index, Previous) << Narrow(Keyword);
    Previous = Index;
  }
}

// The conversion written out step by step with the path operations: cut the text into node
// texts, convert each, and replace the result by AppendNodeToPath of it and the node (and of
// an end-of-instance node after a ',').
EFI_DEVICE_PATH_PROTOCOL* StepByStepConversion(const std::u16string& Text) {
  if (Text.empty()) return nullptr;
  EFI_DEVICE_PATH_PROTOCOL* Result = AppendNodeToPath(nullptr, nullptr);
  std::vector<CHAR16> Copy(Text.begin(), Text.end());
  Copy.push_back(0);
  size_t Cursor = 0;
  auto Append = [&](EFI_DEVICE_PATH_PROTOCOL* Node) {
    EFI_DEVICE_PATH_PROTOCOL* Next = AppendNodeToPath(Result, Node);
    FreeBuffer(Result);
    FreeBuffer(Node);
    Result = Next;
  };
  while (Copy[Cursor] != 0) {
    while (Copy[Cursor] == u'/' || Copy[Cursor] == u',' || Copy[Cursor] == u'(' ||
           Copy[Cursor] == u')') {
      ++Cursor;
    }
    const size_t Start = Cursor;
    int64_t Depth = 0;
    size_t End = Cursor;
    for (; Copy[End] != 0; ++End) {
      if (Copy[End] == u'(') ++Depth;
      if (Copy[End] == u')') --Depth;
      if (Depth == 0 && (Copy[End] == u',' || Copy[End] == u'/')) break;
    }
    if (Copy[End] == 0 && Depth != 0) break;
    const bool EndsInstance = Copy[End] == u',';
    Cursor = Copy[End] == 0 ? End : End + 1;
    Copy[End] = 0;
    Append(ParseDeviceNodeText(&Copy[Start]));
    if (EndsInstance) Append(NewDeviceNode(0x7F, 0x01, 4));
  }
  return Result;
}

// Texts made of node texts that keep, break or end the path, separators and stray
// parentheses, in a fixed pseudo-random order: the conversion gives exactly what the step by
// step composition gives.
TEST_F(Conversion, SameResultAsAppendingNodeByNode) {
  const std::u16string Pieces[] = {
      u"Pci(1,2)", u"PciRoot(3)", u"/", u",", u"(", u")", u"MediaPath(4,0102)",
      u"Path(0x7F,0xFF,)", u"Path(0x7F,0xFF,00)", u"Path(0x7F,1,)", u"Path(1,1,01)", u"a",
      u" ", u"Dns()", u"AcpiAdr(1,2)", u"HardwarePath(1,", u"x)", u"MediaPath(4,0000)"};
  std::mt19937 Random(20261213);
  for (int Round = 0; Round < 3000; ++Round) {
    std::u16string Text;
    const int Count = static_cast<int>(Random() % 9);
    for (int I = 0; I < Count; ++I) Text += Pieces[Random() % std::size(Pieces)];
    EXPECT_EQ(Show(Convert(Text)), Show(TakePath(StepByStepConversion(Text))))
        << "text '" << Narrow(Text) << "'";
  }
}

// One allocation refused at every point of a conversion in turn. Whatever point is hit, the
// result is one the conversion rules allow for that failure: a node missing (its copy or
// creation refused), a node turned into a file path node (its argument copy refused), the
// nodes before it lost (its append refused), or nothing (at the start or at the last node);
// or the full path. Nothing is left in the pool.
struct NodeSpec {
  std::u16string Text;
  Bytes Node;
  bool EndsInstance;
};

enum class NodeOutcome { Kept, Missing, AsFilePath, InstanceEndMissing };

// The path from node From on, with node K changed as Outcome says.
std::string BuildPath(const std::vector<NodeSpec>& Nodes, size_t From, size_t K, NodeOutcome Outcome) {
  Bytes Path;
  for (size_t I = From; I < Nodes.size(); ++I) {
    NodeOutcome Here = I == K ? Outcome : NodeOutcome::Kept;
    if (Here == NodeOutcome::AsFilePath) {
      Bytes F = FileNode(Nodes[I].Text);
      Path.insert(Path.end(), F.begin(), F.end());
    } else if (Here != NodeOutcome::Missing) {
      Path.insert(Path.end(), Nodes[I].Node.begin(), Nodes[I].Node.end());
    }
    if (Nodes[I].EndsInstance && Here != NodeOutcome::InstanceEndMissing) {
      Path.insert(Path.end(), EndOfInstance.begin(), EndOfInstance.end());
    }
  }
  Path.insert(Path.end(), EndOfPath.begin(), EndOfPath.end());
  return ToHex(Path);
}

std::string FullPath(const std::vector<NodeSpec>& Nodes) {
  return BuildPath(Nodes, 0, Nodes.size(), NodeOutcome::Kept);
}

std::set<std::string> AllowedUnderOneFailure(const std::vector<NodeSpec>& Nodes) {
  std::set<std::string> Allowed = {"none", FullPath(Nodes)};
  for (size_t K = 0; K < Nodes.size(); ++K) {
    Allowed.insert(BuildPath(Nodes, 0, K, NodeOutcome::Missing));
    Allowed.insert(BuildPath(Nodes, 0, K, NodeOutcome::AsFilePath));
    if (Nodes[K].EndsInstance) Allowed.insert(BuildPath(Nodes, 0, K, NodeOutcome::InstanceEndMissing));
    // Append of node K refused: everything before is lost; its end-of-instance node (if
    // any) starts the new path.
    if (Nodes[K].EndsInstance) {
      Allowed.insert(BuildPath(Nodes, K, K, NodeOutcome::Missing));
    }
    // Append of node K (without an end of instance) or of its end-of-instance node refused:
    // the path starts again with the next node, or is nothing at the last one.
    if (K + 1 < Nodes.size()) Allowed.insert(BuildPath(Nodes, K + 1, Nodes.size(), NodeOutcome::Kept));
  }
  return Allowed;
}

TEST_F(Conversion, RefusedAllocationAtEveryPoint) {
  const std::vector<std::vector<NodeSpec>> Texts = {
      {{u"PciRoot(0x0)", PciRoot0, false}, {u"Pci(0x8,0x1)", Pci8_1, false}, {u"Pci(0x0,0x3)", Pci0_3, false}},
      {{u"Pci(0x8,0x1)", Pci8_1, true}, {u"AcpiAdr(1,2)", Hex("02 03 0C 00 01 00 00 00 02 00 00 00"), false}},
      {{u"VenHw(D487DDB4-008B-11D9-AFDC-001083FFCA4D,12)", Concat({Hex("01 04 15 00"), GuidBytes, Hex("12")}), true},
       {u"HardwarePath(5,0102)", Hex("01 05 06 00 01 02"), true},
       {u"AcpiEx(PNP0A03,PNP0A08,1,AB,C,D)",
        Hex("02 02 17 00 D0 41 03 0A 01 00 00 00 D0 41 08 0A 41 42 00 44 00 43 00"), false}},
  };
  for (const auto& Nodes : Texts) {
    std::u16string Text;
    for (const NodeSpec& N : Nodes) Text += N.Text + (N.EndsInstance ? u"," : u"/");
    std::set<std::string> Allowed = AllowedUnderOneFailure(Nodes);
    std::set<std::string> Seen;
    bool Completed = false;
    ExactBlocks = false;
    for (uint64_t N = 1; N < 500 && !Completed; ++N) {
      uint64_t Before = Platform.pool.AllocationCount();
      Platform.pool.FailNthAllocation(N);
      std::string Result = Show(Convert(Text));
      Platform.pool.StopFailing();
      Completed = Platform.pool.AllocationCount() - Before < N;
      if (Completed) {
        EXPECT_EQ(Result, FullPath(Nodes));
      } else {
        EXPECT_TRUE(Allowed.count(Result)) << "allocation " << N << " of '" << Narrow(Text) << "' gave " << Result;
        Seen.insert(Result);
      }
      EXPECT_EQ(Platform.pool.LiveBlocks(), BlocksAtStart);
    }
    EXPECT_TRUE(Completed);
    // The failures reach the start (nothing) and lose a whole prefix somewhere.
    EXPECT_TRUE(Seen.count("none"));
    EXPECT_GT(Seen.size(), 3u);

    // From some allocation on the pool refuses everything: still no crash and no leak; the
    // result is nothing or a well-formed path (TakePath checks it).
    for (uint64_t N = 1; N < 60; ++N) {
      Platform.pool.FailFromNthAllocation(N);
      Convert(Text);
      Platform.pool.StopFailing();
      EXPECT_EQ(Platform.pool.LiveBlocks(), BlocksAtStart);
    }
  }
}

}  // namespace

namespace {

struct Noted {
  ConversionProblem Problem;
  std::u16string NodeText;
  size_t Kept = SIZE_MAX;  // SIZE_MAX: the whole node text
  bool operator==(const Noted&) const = default;
};

struct ReportedConversion {
  std::optional<Bytes> Path;
  std::vector<Noted> Problems;
  bool AllocationRefused;
};

VOID CollectProblem(VOID* Context, ConversionProblem Problem, const CHAR16* NodeText, UINTN Length,
                    UINTN Kept) {
  static_cast<std::vector<Noted>*>(Context)->push_back(
      {Problem, std::u16string(NodeText, Length), Kept == Length ? SIZE_MAX : Kept});
}

ReportedConversion ConvertWithReport(Conversion& Test, const std::u16string& Text) {
  ReportedConversion R;
  ConversionReport Report = {CollectProblem, &R.Problems, TRUE};
  R.Path = Test.TakePath(ParseDevicePathTextWithReport(Text.c_str(), &Report));
  R.AllocationRefused = Report.AllocationRefused;
  return R;
}

std::string Describe(const std::vector<Noted>& Problems) {
  std::string S;
  for (const Noted& N : Problems) {
    S += "[" + std::to_string(N.Problem) + " '" + Narrow(N.NodeText.substr(0, 40)) + "' " +
         std::to_string(N.NodeText.size()) +
         (N.Kept == SIZE_MAX ? std::string() : " kept " + std::to_string(N.Kept)) + "]";
  }
  return S;
}

}  // namespace

// The reporting conversion gives the same path and names, in text order, each node text
// that gave no node (and why), each node that broke the path, and an unbalanced rest.
TEST_F(Conversion, ReportNamesWhatTheConversionLost) {
  const std::u16string LongFile(40000, u'A');
  const std::u16string LongData = u"HardwarePath(1," + std::u16string(131064, u'F') + u")";
  std::u16string ManyAddresses = u"AcpiAdr(";
  for (int I = 0; I < 16383; ++I) ManyAddresses += I ? u",7" : u"7";
  ManyAddresses += u")";
  struct Case {
    std::u16string Text;
    std::vector<Noted> Expected;
  };
  const Case Cases[] = {
      {u"PciRoot(0x0)/Pci(0x8,0x1)/Pci(0x0,0x3)", {}},
      {u"/", {}},
      {u"a,,b//", {}},
      {u"PciRoot(0x0)/" + LongFile, {{ConversionNodeTooLong, LongFile}}},
      {LongData + u"/Pci(1,2)", {{ConversionNodeTooLong, LongData}}},
      {ManyAddresses, {{ConversionNodeTooLong, ManyAddresses}}},
      {u"Pci(1,2)/Uri(\u0100),BBS(HD,\u00FF\u0101,0)",
       {{ConversionNodeWideCharacter, u"Uri(\u0100)"}, {ConversionNodeWideCharacter, u"BBS(HD,\u00FF\u0101,0)"}}},
      {u"Dns()/Pci(1,2)", {{ConversionNodeNotConverted, u"Dns()"}}},
      {u"PciRoot(0x0)/MediaPath(4,0102)/Pci(1,0)", {{ConversionNodeBreaksPath, u"MediaPath(4,0102)"}}},
      {u"PciRoot(0x0)/Pci(0x8,0x1", {{ConversionUnbalanced, u"Pci(0x8,0x1"}}},
      {u"(Pci(0,0))", {{ConversionUnbalanced, u"Pci(0,0))"}}},
      {u"Dns(),x/Pci(1,2)/Uri(a(b)", {{ConversionNodeNotConverted, u"Dns()"}, {ConversionUnbalanced, u"Uri(a(b)"}}},
      // Arguments beyond those a node reads: Pci reads two, Uri one, AcpiAdr its leading
      // non-empty ones; empty extra arguments lose nothing.
      {u"Pci(0x8,0x1,0x5)", {{ConversionArgumentsUnread, u"Pci(0x8,0x1,0x5)", 12}}},
      {u"Pci(0x8,0x1,)/Pci(1,2,,)", {}},
      {u"Uri(http://x/?a=1,b=2)", {{ConversionArgumentsUnread, u"Uri(http://x/?a=1,b=2)", 18}}},
      {u"AcpiAdr(1,,2)", {{ConversionArgumentsUnread, u"AcpiAdr(1,,2)", 10}}},
      {u"VenPcAnsi(x)", {{ConversionArgumentsUnread, u"VenPcAnsi(x)", 10}}},
      // The arguments end at the first ')': the rest of the node text is dropped.
      {u"Uri(http://x/a(b)c)", {{ConversionTextAfterArguments, u"Uri(http://x/a(b)c)", 17}}},
      {u"Pci(0x8,0x1)trailing/Pci(1,2)", {{ConversionTextAfterArguments, u"Pci(0x8,0x1)trailing", 12}}},
      {u"Pci(0x8,0x1,0x5)x", {{ConversionArgumentsUnread, u"Pci(0x8,0x1,0x5)x", 12},
                              {ConversionTextAfterArguments, u"Pci(0x8,0x1,0x5)x", 16}}},
      // A ')' that closes nothing: the separators after it do not cut until the depth is back
      // at 0, so "PciRoot(0x0))/Pci(0x8" is one node text and "0x1)" is left unbalanced.
      {u"PciRoot(0x0))/Pci(0x8,0x1)", {{ConversionUnbalancedClose, u"PciRoot(0x0))/Pci(0x8", 12},
                                       {ConversionUnbalanced, u"0x1)"}}},
      {u"a)b(/c", {{ConversionUnbalancedClose, u"a)b("}}},
      // A refused node says no more than that.
      {u"Dns()y", {{ConversionNodeNotConverted, u"Dns()y"}}},
  };
  for (const Case& C : Cases) {
    const std::optional<Bytes> Plain = Convert(C.Text);
    ReportedConversion R = ConvertWithReport(*this, C.Text);
    EXPECT_EQ(Show(R.Path), Show(Plain)) << Narrow(C.Text.substr(0, 60));
    EXPECT_EQ(Describe(R.Problems), Describe(C.Expected)) << Narrow(C.Text.substr(0, 60));
    EXPECT_FALSE(R.AllocationRefused);
  }
  // Without a report, or without a handler, the same path.
  EXPECT_EQ(Show(TakePath(ParseDevicePathTextWithReport(u"Dns()/Pci(1,2)", nullptr))),
            "01 01 06 00 02 01 7F FF 04 00");
  ConversionReport Quiet = {nullptr, nullptr, TRUE};
  EXPECT_EQ(Show(TakePath(ParseDevicePathTextWithReport(u"Dns()/Pci(1,2)", &Quiet))),
            "01 01 06 00 02 01 7F FF 04 00");
  EXPECT_FALSE(Quiet.AllocationRefused);
  EXPECT_EQ(ParseDevicePathTextWithReport(u"", &Quiet), nullptr);
  EXPECT_FALSE(Quiet.AllocationRefused);
}

// Whichever allocation the pool refuses, the reporting conversion gives what the plain one
// gives under the same refusal, and says that an allocation was refused exactly when one was.
TEST_F(Conversion, ReportSaysWhenAnAllocationWasRefused) {
  ExactBlocks = false;
  for (const std::u16string Text : {u"PciRoot(0x0)/Pci(0x8,0x1)/Pci(0x0,0x3)",
                                    u"Pci(0x8,0x1),Dns(1.2.3.4)/AcpiEx(PNP0A03,PNP0A08,1,AB,C,D)"}) {
    const std::string Full = Show(Convert(Text));
    bool Completed = false;
    for (uint64_t N = 1; N < 500 && !Completed; ++N) {
      Platform.pool.FailNthAllocation(N);
      const std::string Plain = Show(Convert(Text));
      Platform.pool.FailNthAllocation(N);
      uint64_t Before = Platform.pool.AllocationCount();
      ReportedConversion R = ConvertWithReport(*this, Text);
      Completed = Platform.pool.AllocationCount() - Before < N;
      Platform.pool.StopFailing();
      EXPECT_EQ(Show(R.Path), Plain) << "allocation " << N;
      EXPECT_EQ(R.AllocationRefused, !Completed) << "allocation " << N;
      if (!Completed) {
        // A refusal that lost nothing (the exact-size copy at the end) names no node.
        if (R.Problems.empty()) EXPECT_EQ(Show(R.Path), Full) << "allocation " << N;
        for (const Noted& P : R.Problems) EXPECT_EQ(P.Problem, ConversionOutOfResources) << "allocation " << N;
      }
    }
    EXPECT_TRUE(Completed);
  }
}
