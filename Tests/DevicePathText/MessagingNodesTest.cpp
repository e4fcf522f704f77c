// SPDX-License-Identifier: BSD-2-Clause-Patent
// Messaging node keywords of storage links, peripheral buses, serial links and consoles:
// word arguments and their numeric fall-backs, byte orders, the SAS topology word, the NVMe
// EUI-64, USB class and WWID nodes, UART settings and the fixed vendor GUIDs.
#include "DevicePathText/NodeParsers.h"
#include "NodeCaseSupport.h"

namespace {

using namespace ParserTest;
using namespace DevicePathText;

// Adds nothing to ParserFixture; each test converts a text through the fixture's Convert, and
// RunNodeCases adds the end-of-path node to each expected node before comparing.
class MessagingNodes : public ParserFixture {};

TEST_F(MessagingNodes, AtaScsiAndSmallBusNodes) {
  // Keywords match only exactly, so 'primary' and 'slave' fall back to the number 0. Numbers keep
  // their low bits: in Ata(2,3,0x12345), 0x12345 becomes 0x2345, stored as 45 23. An empty Sata
  // field, or a missing one, gives FFFF in the middle word. A text that is not a GUID leaves
  // Infiniband's 16 GUID bytes 0.
  RunNodeCases(*this, {
      {u"Ata(Primary,Master,0)", "03 01 08 00 00 00 00 00"},
      {u"Ata(Secondary,Slave,1)", "03 01 08 00 01 01 01 00"},
      {u"Ata(primary,slave,0x1234)", "03 01 08 00 00 00 34 12"},  // words are exact: numbers
      {u"Ata(2,3,0x12345)", "03 01 08 00 02 03 45 23"},
      {u"Ata(Primary )", "03 01 08 00 00 00 00 00"},  // 'Primary ' is read as a number
      {u"Scsi(0x10,0x10203)", "03 02 08 00 10 00 03 02"},
      {u"I1394(10)", "03 04 10 00" + Zeros(4) + "10 00 00 00 00 00 00 00"},  // hexadecimal
      {u"USB(1,2)", "03 05 06 00 01 02"},
      {u"I2O(0x12345678)", "03 06 08 00 78 56 34 12"},
      {u"UFS(1,0x102)", "03 19 06 00 01 02"},
      {u"SD(0x105)", "03 1A 05 00 05"},
      {u"eMMC(2)", "03 1D 05 00 02"},
      {u"Unit(3)", "03 11 05 00 03"},
      {u"Sata(0,,0)", "03 12 0A 00 00 00 FF FF 00 00"},
      {u"Sata(1,0,2)", "03 12 0A 00 01 00 00 00 02 00"},
      {u"Sata()", "03 12 0A 00 00 00 FF FF 00 00"},
      {u"Infiniband(1," + SasGuidText + u",2,3,4)",
       "03 09 30 00 01 00 00 00" + SasGuid + "02" + Zeros(7) + "03" + Zeros(7) + "04" + Zeros(7)},
      {u"Infiniband(1,not-a-guid,2)", "03 09 30 00 01 00 00 00" + Zeros(16) + "02" + Zeros(23)},
  });
}

// The same 0x0102030405060708 is stored as 08 07 ... 01 by Fibre and as 01 02 ... 08 by FibreEx.
// The second argument, 1, ends up in the first byte of Fibre's unit field and in the last byte of
// FibreEx's.
TEST_F(MessagingNodes, FibreIsLittleEndianAndFibreExMostSignificantFirst) {
  RunNodeCases(*this, {
      {u"Fibre(0x0102030405060708,0x1)",
       "03 03 18 00 00 00 00 00 08 07 06 05 04 03 02 01 01 00 00 00 00 00 00 00"},
      {u"FibreEx(0x0102030405060708,0x1)",
       "03 15 18 00 00 00 00 00 01 02 03 04 05 06 07 08 00 00 00 00 00 00 00 01"},
  });
}

// SAS is a vendor messaging node (03 0A) that starts with SasGuid, and its eighth argument fills
// the word at 20 (0x55 there). SasEx has no such slot, so its eighth argument (99) is dropped. In
// both, the third argument is the word after the topology: at 42 for SAS, at 22 for SasEx.
TEST_F(MessagingNodes, SasAndSasExByteOrdersAndTopology) {
  RunNodeCases(*this, {
      // GUID, reserved at 20, address and unit little-endian, topology at 40, port at 42.
      {u"SAS(0x5000000000000001,0x2,0x3,SATA,External,Expanded,3,0x55)",
       "03 0A 2C 00" + SasGuid + "55 00 00 00 01 00 00 00 00 00 00 50 02 00 00 00 00 00 00 00" +
           "72 02 03 00"},
      {u"SAS(1,2,3,NoTopology,External,Expanded,3,4)",
       "03 0A 2C 00" + SasGuid + "04 00 00 00 01" + Zeros(7) + "02" + Zeros(7) + "00 00 03 00"},
      // Address and unit most significant byte first, topology at 20, port at 22.
      {u"SasEx(0x5000000000000001,0x2,0x3,SATA,External,Expanded,3)",
       "03 16 18 00 50 00 00 00 00 00 00 01 00 00 00 00 00 00 00 02 72 02 03 00"},
      {u"SasEx(1,2,3,SAS,Internal,Direct,0,99)",
       "03 16 18 00 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 02 01 00 03 00"},
  });
}

// Calls SasTopologyFromText directly with the four topology texts. Bay n goes in the high byte as
// n-1: bay 3 gives 02 in 0x0272, and bay 256 gives FF in 0xFF12. A numeric kind such as 5 or
// 0x12345 is used as the whole word, keeping its low 16 bits, and the other three texts are
// ignored.
TEST_F(MessagingNodes, SasTopologyWord) {
  struct Case {
    const char16_t* Kind;
    const char16_t* Location;
    const char16_t* Connection;
    const char16_t* Bay;
    UINT16 Value;
  };
  const Case Cases[] = {
      {u"SATA", u"External", u"Expanded", u"3", 0x0272},
      {u"SAS", u"Internal", u"Direct", u"0", 0x0001},
      {u"NoTopology", u"External", u"Expanded", u"3", 0x0000},
      {u"5", u"External", u"Expanded", u"3", 0x0005},
      {u"0x12345", u"", u"", u"", 0x2345},     // a number kind keeps its low 16 bits
      {u"sata", u"External", u"Expanded", u"3", 0x0000},  // not a word: the number 0
      {u"SAS", u"1", u"2", u"1", 0x00A2},      // bay 1 is bay index 0; numeric location, link
      {u"SAS", u"3", u"7", u"0x10000", 0x00E1},  // bay with low 16 bits 0; bits cut to width
      {u"SATA", u"Internal", u"Direct", u"256", 0xFF12},
      {u"SAS", u"", u"", u"", 0x0001},
  };
  // Streams all four inputs so that a failing row can be identified in the output.
  for (const Case& C : Cases) {
    EXPECT_EQ(SasTopologyFromText(C.Kind, C.Location, C.Connection, C.Bay), C.Value)
        << NarrowText(C.Kind) << "," << NarrowText(C.Location) << "," << NarrowText(C.Connection)
        << "," << NarrowText(C.Bay);
  }
}

// The EUI-64 groups are stored from the last byte backwards. Groups beyond eight are dropped, and
// groups that are missing or unreadable ('x', empty) give 0. For example, '1-2' puts 01 in the
// last byte and 02 in the one before it. In '1FF-x--0x3', the first group keeps only FF and the
// fourth group reads 0x3 as 3.
TEST_F(MessagingNodes, NvmeEui64IsStoredInReverse) {
  RunNodeCases(*this, {
      {u"NVMe(1,00-11-22-33-44-55-66-77)",
       "03 17 10 00 01 00 00 00 77 66 55 44 33 22 11 00"},
      {u"NVMe(0x10,1-2)", "03 17 10 00 10 00 00 00 00 00 00 00 00 00 02 01"},  // missing: 0
      {u"NVMe(1,0-1-2-3-4-5-6-7-8-9)", "03 17 10 00 01 00 00 00 07 06 05 04 03 02 01 00"},
      {u"NVMe(1,1FF-x--0x3)", "03 17 10 00 01 00 00 00 00 00 00 00 03 00 00 FF"},
      {u"NVMe(2)", "03 17 10 00 02 00 00 00" + Zeros(8)},
  });
}

// Empty or missing fields give FFFF for the vendor and product words and FF for each class byte.
// Arguments beyond those a keyword takes, such as UsbIrdaBridge's fourth, are ignored.
TEST_F(MessagingNodes, UsbClassKeywords) {
  RunNodeCases(*this, {
      {u"UsbClass(,,,,)", "03 0F 0B 00 FF FF FF FF FF FF FF"},
      {u"UsbClass()", "03 0F 0B 00 FF FF FF FF FF FF FF"},
      {u"UsbClass(1,2,3,4,5)", "03 0F 0B 00 01 00 02 00 03 04 05"},
      {u"UsbClass(0x12345,0,0x1FF)", "03 0F 0B 00 45 23 00 00 FF FF FF"},
      {u"UsbHID(0x1234,0x5678,1,2)", "03 0F 0B 00 34 12 78 56 03 01 02"},
      {u"UsbAudio(1,2,,)", "03 0F 0B 00 01 00 02 00 01 FF FF"},
      {u"UsbIrdaBridge(1,2,3)", "03 0F 0B 00 01 00 02 00 FE 02 03"},
      {u"UsbIrdaBridge(1,2,3,4)", "03 0F 0B 00 01 00 02 00 FE 02 03"},
  });
  // Every class keyword: the class (and for the last three the subclass) it fixes; the
  // remaining arguments are subclass and protocol, or protocol alone.
  struct Case {
    const char16_t* Keyword;
    uint8_t Class;
    int SubClass;  // -1: from the text
  };
  const Case Cases[] = {
      {u"UsbAudio", 0x01, -1},      {u"UsbCDCControl", 0x02, -1},
      {u"UsbHID", 0x03, -1},        {u"UsbImage", 0x06, -1},
      {u"UsbPrinter", 0x07, -1},    {u"UsbMassStorage", 0x08, -1},
      {u"UsbHub", 0x09, -1},        {u"UsbCDCData", 0x0A, -1},
      {u"UsbSmartCard", 0x0B, -1},  {u"UsbVideo", 0x0E, -1},
      {u"UsbDiagnostic", 0xDC, -1}, {u"UsbWireless", 0xE0, -1},
      {u"UsbDeviceFirmwareUpdate", 0xFE, 0x01},
      {u"UsbIrdaBridge", 0xFE, 0x02},
      {u"UsbTestAndMeasurement", 0xFE, 0x03},
  };
  // Every keyword gets the same four numbers. Keywords that fix the subclass use 0x33 as the
  // protocol and drop 0x44.
  for (const Case& C : Cases) {
    std::u16string Text = std::u16string(C.Keyword) + u"(0x1111,0x2222,0x33,0x44)";
    // 0x1111 and 0x2222 look the same in either byte order, so this loop does not check byte
    // order. The table above does that with 0x1234 giving 34 12.
    Bytes Expected = Hex("03 0F 0B 00 11 11 22 22");
    Expected.push_back(C.Class);
    if (C.SubClass < 0) {
      Expected.push_back(0x33);
      Expected.push_back(0x44);
    } else {
      Expected.push_back(static_cast<uint8_t>(C.SubClass));
      Expected.push_back(0x33);
    }
    EXPECT_EQ(Show(Convert(Text)), ToHex(Concat({Expected, EndOfPath}))) << NarrowText(Text);
  }
}

// The serial is stored as UCS-2 after a 10-byte header, so Length is 10 + 2 × characters; 'AB'
// gives 0x0E. Quotes are removed only when they come as a pair: a lone '"' and the '"' in '"A' are
// kept as 22 00.
TEST_F(MessagingNodes, UsbWwidSerialQuotes) {
  RunNodeCases(*this, {
      {u"UsbWwid(0x1234,0x5678,1,\"AB\")", "03 10 0E 00 01 00 34 12 78 56 41 00 42 00"},
      {u"UsbWwid(0x1234,0x5678,1,AB)", "03 10 0E 00 01 00 34 12 78 56 41 00 42 00"},
      {u"UsbWwid(1,2,3,\")", "03 10 0C 00 03 00 01 00 02 00 22 00"},
      {u"UsbWwid(1,2,3,\"\")", "03 10 0A 00 03 00 01 00 02 00"},
      {u"UsbWwid(1,2,3,\"A)", "03 10 0E 00 03 00 01 00 02 00 22 00 41 00"},
      {u"UsbWwid(1,2,3,\x0141)", "03 10 0C 00 03 00 01 00 02 00 41 01"},  // UCS-2 kept whole
      {u"UsbWwid()", "03 10 0A 00 00 00 00 00 00 00"},
  });
}

// A serial number too long for the 16-bit Length gives no node (the path keeps only its end
// node); the longest one that fits gives Length 0xFFFE.
TEST_F(MessagingNodes, UsbWwidSerialTooLongForTheLengthIsRefused) {
  // Builds a UsbWwid text with Count 'S' characters, wrapped in quotes when Quoted is true.
  auto Text = [](size_t Count, bool Quoted) {
    std::u16string Serial(Count, u'S');
    if (Quoted) Serial = u"\"" + Serial + u"\"";
    return u"UsbWwid(1,2,3," + Serial + u")";
  };
  // 10 + 2 × 32762 = 65534 = 0xFFFE is the largest even Length. One more character would give
  // 65536.
  std::optional<Bytes> Longest = Convert(Text(32762, false));
  ASSERT_TRUE(Longest);
  ASSERT_EQ(Longest->size(), 0xFFFEu + 4);
  EXPECT_EQ(ReadLe16(Longest->data() + 2), 0xFFFE);
  // Offset 10 is the first serial character; 0xFFFD is the high byte of the last one.
  EXPECT_EQ((*Longest)[10], 'S');
  EXPECT_EQ((*Longest)[0xFFFD], 0x00);
  EXPECT_EQ(Show(Convert(Text(32763, false))), ToHex(EndOfPath));
  // The two quotes are not counted in the length, so 32762 quoted characters still fit, and 32763
  // still do not.
  std::optional<Bytes> Quoted = Convert(Text(32762, true));  // quotes are dropped first
  ASSERT_TRUE(Quoted);
  EXPECT_EQ(ReadLe16(Quoted->data() + 2), 0xFFFE);
  EXPECT_EQ(Show(Convert(Text(32763, true))), ToHex(EndOfPath));
}

// Baud is at 8, data bits at 16, parity at 17 and stop bits at 18. DEFAULT gives 115200 (00 C2 01)
// and 8 data bits, but 'default', like Uart() with no arguments, leaves the fields 0. Parity words
// map to N 1, E 2, Odd 3, Mark 4, S 5 and D 0; stop words map to 1 to 1, 1.5 to 2, 2 to 3 and
// Default or D to 0. Unmatched words fall back to numbers, so '1.50' reads as 1 and 'none' as 0.
// 0x108 data bits keeps 08.
TEST_F(MessagingNodes, UartSettings) {
  RunNodeCases(*this, {
      {u"Uart(DEFAULT,DEFAULT,N,1)", "03 0E 13 00 00 00 00 00 00 C2 01 00 00 00 00 00 08 01 01"},
      {u"Uart(9600,7,E,2)", "03 0E 13 00 00 00 00 00 80 25 00 00 00 00 00 00 07 02 03"},
      {u"Uart(115200,8,Odd,1.5)", "03 0E 13 00 00 00 00 00 00 C2 01 00 00 00 00 00 08 03 02"},
      {u"Uart(115200,8,5,1)", "03 0E 13 00 00 00 00 00 00 C2 01 00 00 00 00 00 08 05 01"},
      {u"Uart()", "03 0E 13 00" + Zeros(15)},
      {u"Uart(default,DEFAULT,Mark,Default)", "03 0E 13 00" + Zeros(12) + "08 04 00"},
      {u"Uart(1,0x108,S,D)", "03 0E 13 00 00 00 00 00 01 00 00 00 00 00 00 00 08 05 00"},
      {u"Uart(1,8,D,3)", "03 0E 13 00 00 00 00 00 01 00 00 00 00 00 00 00 08 00 03"},
      {u"Uart(1,8,none,1.50)", "03 0E 13 00 00 00 00 00 01 00 00 00 00 00 00 00 08 00 01"},
  });
}

// The fixed-GUID console nodes ignore any argument. UartFlowCtrl stores 1 only for exactly
// 'Hardware' and 2 only for 'XonXoff'; any other text, even '2', stores 0. VenMsg's data length
// follows the text, so '0A0' still gives two bytes, but they are left 0.
TEST_F(MessagingNodes, FixedGuidVendorNodesAndFlowControl) {
  const std::string FlowControl = "03 0A 18 00 9D 9A 49 37 2F 54 89 4C A0 26 35 DA 14 20 94 E4";
  RunNodeCases(*this, {
      {u"VenPcAnsi()", "03 0A 14 00 53 47 C1 E0 BE F9 D2 11 9A 0C 00 90 27 3F C1 4D"},
      {u"VenVt100()", "03 0A 14 00 65 60 A6 DF 19 B4 D3 11 9A 2D 00 90 27 3F C1 4D"},
      {u"VenVt100(anything)", "03 0A 14 00 65 60 A6 DF 19 B4 D3 11 9A 2D 00 90 27 3F C1 4D"},
      {u"VenVt100Plus()", "03 0A 14 00 0B C7 AE 7B E0 57 76 4C 8E 87 2F 9E 28 08 83 43"},
      {u"VenUtf8()", "03 0A 14 00 D6 A0 15 AD EC 8B CF 4A A0 73 D0 1D E7 7E 2D 88"},
      {u"DebugPort()", "03 0A 14 00 D2 E8 A4 EB 58 38 EC 41 A2 81 26 47 BA 96 60 D0"},
      {u"UartFlowCtrl(Hardware)", FlowControl + "01 00 00 00"},
      {u"UartFlowCtrl(XonXoff)", FlowControl + "02 00 00 00"},
      {u"UartFlowCtrl(2)", FlowControl + "00 00 00 00"},
      {u"UartFlowCtrl(hardware)", FlowControl + "00 00 00 00"},
      {u"VenMsg(" + SasGuidText + u",0A0B)", "03 0A 16 00" + SasGuid + "0A 0B"},
      {u"VenMsg(" + SasGuidText + u",0A0)", "03 0A 16 00" + SasGuid + "00 00"},
  });
}

}  // namespace
