// SPDX-License-Identifier: BSD-2-Clause-Patent
// Every node keyword through the whole conversion: the keyword table holds the 86 keywords in
// their fixed order, a text of each keyword gives one node of the keyword's type, subtype and
// Length followed by the end node, and refusing any allocation of such a conversion leaves a
// well-formed path or none, with no block left in the pool.
#include "DevicePathText/NodeParsers.h"
#include "NodeCaseSupport.h"

namespace {

using namespace ParserTest;
using namespace DevicePathText;

// Adds nothing to ParserFixture; each TEST_F below runs in a fresh fixture.
class KeywordRoundTrip : public ParserFixture {};

// One keyword's text and the header its node must carry. Length counts the whole node, its 4-byte
// header included, so the converted path is Length + 4 bytes with the end node. For example, Pci
// with "0,0" gives a 6-byte node and a 10-byte path.
struct KeywordCase {
  const char16_t* Keyword;
  std::u16string Arguments;
  uint8_t Type;
  uint8_t SubType;
  uint16_t Length;
};

// GUID text for the arguments that read a GUID. With it, VenMedia, Media, Fv and FvFile each give
// 20 bytes: the 4-byte header plus 16 GUID bytes.
const std::u16string G = u"D487DDB4-008B-11D9-AFDC-001083FFCA4D";

// In keyword table order.
const std::vector<KeywordCase>& Keywords() {
  // The order must match NodeKeywordTable entry by entry, because the table test compares by
  // index. A new keyword goes in at its table position, and the count of 86 in that test changes
  // with it. Several keywords share a type and subtype (the Acpi group at 2/1, the Usb classes at
  // 3/15), so only the length and the round trip tell them apart here.
  static const std::vector<KeywordCase> Cases = {
      {u"Path", u"1,2,0A0B", 1, 2, 6},
      {u"HardwarePath", u"5,0102", 1, 5, 6},
      {u"Pci", u"0,0", 1, 1, 6},
      {u"PcCard", u"0", 1, 2, 5},
      {u"MemoryMapped", u"0,1,2", 1, 3, 24},
      {u"VenHw", G + u",0102", 1, 4, 22},
      {u"Ctrl", u"0", 1, 5, 8},
      {u"BMC", u"1,10", 1, 6, 13},
      {u"AcpiPath", u"1,00112233", 2, 1, 8},
      {u"Acpi", u"PNP0A03,0", 2, 1, 12},
      {u"PciRoot", u"0", 2, 1, 12},
      {u"PcieRoot", u"0", 2, 1, 12},
      {u"Floppy", u"0", 2, 1, 12},
      {u"Keyboard", u"0", 2, 1, 12},
      {u"Serial", u"0", 2, 1, 12},
      {u"ParallelPort", u"0", 2, 1, 12},
      {u"AcpiEx", u"PNP0A03,PNP0A08,1,AB,C,D", 2, 2, 23},
      {u"AcpiExp", u"PNP0A03,0,XY", 2, 2, 21},
      {u"AcpiAdr", u"1,2", 2, 3, 12},
      {u"Msg", u"1,00", 3, 1, 5},
      {u"Ata", u"Primary,Master,0", 3, 1, 8},
      {u"Scsi", u"0,0", 3, 2, 8},
      {u"Fibre", u"0,0", 3, 3, 24},
      {u"FibreEx", u"0,0", 3, 21, 24},
      {u"I1394", u"0", 3, 4, 16},
      {u"USB", u"0,0", 3, 5, 6},
      {u"I2O", u"0", 3, 6, 8},
      {u"Infiniband", u"0," + G + u",0,0,0", 3, 9, 48},
      {u"VenMsg", G + u",01", 3, 10, 21},
      {u"VenPcAnsi", u"", 3, 10, 20},
      {u"VenVt100", u"", 3, 10, 20},
      {u"VenVt100Plus", u"", 3, 10, 20},
      {u"VenUtf8", u"", 3, 10, 20},
      {u"UartFlowCtrl", u"XonXoff", 3, 10, 24},
      {u"SAS", u"0,0,0,NoTopology", 3, 10, 44},
      {u"SasEx", u"0,0,0,NoTopology", 3, 22, 24},
      {u"NVMe", u"1,00-11", 3, 23, 16},
      {u"UFS", u"0,0", 3, 25, 6},
      {u"SD", u"0", 3, 26, 5},
      {u"eMMC", u"0", 3, 29, 5},
      {u"DebugPort", u"", 3, 10, 20},
      {u"MAC", u"001122334455,1", 3, 11, 37},
      {u"IPv4", u"1.2.3.4", 3, 12, 27},
      {u"IPv6", u"::1", 3, 13, 60},
      {u"Uart", u"115200,8,N,1", 3, 14, 19},
      {u"UsbClass", u"1,2,3,4,5", 3, 15, 11},
      {u"UsbAudio", u"1,2,3,4", 3, 15, 11},
      {u"UsbCDCControl", u"1,2,3,4", 3, 15, 11},
      {u"UsbHID", u"1,2,3,4", 3, 15, 11},
      {u"UsbImage", u"1,2,3,4", 3, 15, 11},
      {u"UsbPrinter", u"1,2,3,4", 3, 15, 11},
      {u"UsbMassStorage", u"1,2,3,4", 3, 15, 11},
      {u"UsbHub", u"1,2,3,4", 3, 15, 11},
      {u"UsbCDCData", u"1,2,3,4", 3, 15, 11},
      {u"UsbSmartCard", u"1,2,3,4", 3, 15, 11},
      {u"UsbVideo", u"1,2,3,4", 3, 15, 11},
      {u"UsbDiagnostic", u"1,2,3,4", 3, 15, 11},
      {u"UsbWireless", u"1,2,3,4", 3, 15, 11},
      {u"UsbDeviceFirmwareUpdate", u"1,2,3", 3, 15, 11},
      {u"UsbIrdaBridge", u"1,2,3", 3, 15, 11},
      {u"UsbTestAndMeasurement", u"1,2,3", 3, 15, 11},
      {u"UsbWwid", u"1,2,3,AB", 3, 16, 14},
      {u"Unit", u"0", 3, 17, 5},
      {u"iSCSI", u"iqn,1,0", 3, 19, 22},
      {u"Vlan", u"1", 3, 20, 6},
      {u"Dns", u"1.2.3.4", 3, 31, 21},
      {u"Uri", u"http://x", 3, 24, 12},
      {u"Bluetooth", u"001122334455", 3, 27, 10},
      {u"Wi-Fi", u"ssid", 3, 28, 36},
      {u"BluetoothLE", u"001122334455,0", 3, 30, 11},
      {u"MediaPath", u"8,00", 4, 8, 5},
      {u"HD", u"1,MBR,1,0,0", 4, 1, 42},
      {u"CDROM", u"0,0,0", 4, 2, 24},
      {u"VenMedia", G, 4, 3, 20},
      {u"Media", G, 4, 5, 20},
      {u"Fv", G, 4, 7, 20},
      {u"FvFile", G, 4, 6, 20},
      {u"Offset", u"0,0", 4, 8, 24},
      {u"RamDisk", u"0,0,0," + G, 4, 9, 38},
      {u"VirtualDisk", u"0,0,0", 4, 9, 38},
      {u"VirtualCD", u"0,0,0", 4, 9, 38},
      {u"PersistentVirtualDisk", u"0,0,0", 4, 9, 38},
      {u"PersistentVirtualCD", u"0,0,0", 4, 9, 38},
      {u"BbsPath", u"1,0100", 5, 1, 6},
      {u"BBS", u"HD,x,0", 5, 1, 10},
      {u"Sata", u"0,0,0", 3, 18, 10},
  };
  // The static vector is built on first call and shared by all three tests.
  return Cases;
}

// Builds the node text, e.g. {Pci, "0,0"} gives "Pci(0,0)", and an empty argument text gives
// "VenPcAnsi()".
std::u16string TextOf(const KeywordCase& C) {
  return std::u16string(C.Keyword) + u"(" + C.Arguments + u")";
}

// Walks the table up to its entry with a null Keyword and checks each keyword's name and position,
// plus a non-null parser.
TEST_F(KeywordRoundTrip, TableHoldsThe86KeywordsInOrder) {
  const std::vector<KeywordCase>& Cases = Keywords();
  ASSERT_EQ(Cases.size(), 86u);
  size_t Index = 0;
  for (; NodeKeywordTable[Index].Keyword != nullptr; ++Index) {
    // An ASSERT rather than an EXPECT, so a longer table stops the test before Cases is read past
    // its end.
    ASSERT_LT(Index, Cases.size()) << "more entries than keywords";
    EXPECT_EQ(std::u16string(NodeKeywordTable[Index].Keyword), std::u16string(Cases[Index].Keyword))
        << "entry " << Index + 1;
    EXPECT_NE(NodeKeywordTable[Index].Parser, nullptr) << "entry " << Index + 1;
  }
  EXPECT_EQ(Index, 86u);
  // The terminating entry must also have a null parser.
  EXPECT_EQ(NodeKeywordTable[Index].Parser, nullptr);
}

TEST_F(KeywordRoundTrip, EveryKeywordGivesOneNodeOfItsTypeSubtypeAndLength) {
  for (const KeywordCase& C : Keywords()) {
    std::u16string Text = TextOf(C);
    std::optional<Bytes> Path = Convert(Text);
    ASSERT_TRUE(Path) << NarrowText(Text);
    // The extra 4 bytes are the end node; a node that came out split or padded fails here first.
    ASSERT_EQ(Path->size(), C.Length + 4u) << NarrowText(Text) << ": " << ToHex(*Path);
    EXPECT_EQ((*Path)[0], C.Type) << NarrowText(Text);
    EXPECT_EQ((*Path)[1], C.SubType) << NarrowText(Text);
    EXPECT_EQ(ReadLe16(Path->data() + 2), C.Length) << NarrowText(Text);
    // The path must finish with EndOfPath.
    EXPECT_EQ(Bytes(Path->end() - 4, Path->end()), EndOfPath) << NarrowText(Text);
    // The same node follows another one unchanged.
    std::optional<Bytes> Joined = Convert(u"Pci(1,2)/" + Text);
    ASSERT_TRUE(Joined) << NarrowText(Text);
    EXPECT_EQ(*Joined, Concat({Hex("01 01 06 00 02 01"), *Path})) << NarrowText(Text);
  }
}

// For each keyword, refuses the 1st, 2nd, … allocation of one conversion until a run needs fewer
// allocations than the refused index. The text puts the keyword's node between a Pci node and an
// end-of-instance plus Uri node, so refusals land at different stages.
TEST_F(KeywordRoundTrip, RefusedAllocationsLeaveAWellFormedPathOrNoneAndNoBlock) {
  ExactBlocks = false;
  for (const KeywordCase& C : Keywords()) {
    std::u16string Text = u"Pci(1,2)/" + TextOf(C) + u",Uri(x)";
    bool Completed = false;
    for (uint64_t N = 1; N < 100 && !Completed; ++N) {
      uint64_t Before = Platform.pool.AllocationCount();
      Platform.pool.FailNthAllocation(N);
      EFI_DEVICE_PATH_PROTOCOL* Path = ParseDevicePathText(Text.c_str());
      // If the count rose by fewer than N, the Nth allocation was never asked for, so this run
      // converted without a refusal and ends the loop.
      Completed = Platform.pool.AllocationCount() - Before < N;  // the refusal never came
      Platform.pool.StopFailing();
      if (Path != nullptr) {
        EXPECT_TRUE(DevicePathIsWellFormed(Path)) << NarrowText(Text) << " refused " << N;
        FreeBuffer(Path);
      }
      // Whether a path came back (and was freed above) or not, the pool must hold exactly the
      // blocks it held at the start.
      EXPECT_EQ(Platform.pool.LiveBlocks(), BlocksAtStart) << NarrowText(Text) << " refused " << N;
    }
    // Fails if 99 refusals were probed and every run still reached its refused allocation.
    EXPECT_TRUE(Completed) << NarrowText(Text);
  }
}

}  // namespace
