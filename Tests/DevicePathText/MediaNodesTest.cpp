// SPDX-License-Identifier: BSD-2-Clause-Patent
// Media and BIOS boot node keywords: hard drive partitions of the MBR, GPT and other kinds,
// CD-ROM, vendor media, GUID nodes, byte ranges, RAM disks and the fixed virtual disk GUIDs,
// and the BBS node with its device type words and description limit.
#include "DevicePathText/NodeParsers.h"
#include "NodeCaseSupport.h"

namespace {

using namespace ParserTest;
using namespace DevicePathText;

class MediaNodes : public ParserFixture {};

TEST_F(MediaNodes, HardDrivePartitionKinds) {
  // Partition number at 4, start at 8, size at 16, signature at 24, format 40, type 41.
  RunNodeCases(*this, {
      {u"HD(1,MBR,0x12345678,0x800,0x100000)",
       "04 01 2A 00 01 00 00 00 00 08 00 00 00 00 00 00 00 00 10 00 00 00 00 00"
       "78 56 34 12" + Zeros(12) + "01 01"},
      {u"HD(1,MBR,0x123456789,0,0)", "04 01 2A 00 01 00 00 00" + Zeros(16) +
                                          "89 67 45 23" + Zeros(12) + "01 01"},
      {u"HD(2,GPT,D487DDB4-008B-11D9-AFDC-001083FFCA4D,0x22,0x1000)",
       "04 01 2A 00 02 00 00 00 22 00 00 00 00 00 00 00 00 10 00 00 00 00 00 00" + SasGuid +
           "02 02"},
      {u"HD(2,GPT,not-a-guid,1,2)",
       "04 01 2A 00 02 00 00 00 01" + Zeros(7) + "02" + Zeros(7) + Zeros(16) + "02 02"},
      {u"HD(1,0,whatever,0,0)", "04 01 2A 00 01 00 00 00" + Zeros(34)},
      {u"HD(1,mbr,5,0,0)", "04 01 2A 00 01 00 00 00" + Zeros(34)},
      // Another kind is a number whose low 8 bits are the signature type; no signature.
      {u"HD(3,0x102,0x99,1,2)",
       "04 01 2A 00 03 00 00 00 01" + Zeros(7) + "02" + Zeros(7) + Zeros(16) + "00 02"},
  });
}

TEST_F(MediaNodes, CdromVendorGuidAndOffsetNodes) {
  RunNodeCases(*this, {
      {u"CDROM(0x1,0x10,0x20)", "04 02 18 00 01 00 00 00 10" + Zeros(7) + "20" + Zeros(7)},
      {u"VenMedia(" + SasGuidText + u",0102)", "04 03 16 00" + SasGuid + "01 02"},
      {u"VenMedia(" + SasGuidText + u",ABC)", "04 03 16 00" + SasGuid + "00 00"},
      {u"VenMedia(" + SasGuidText + u")", "04 03 14 00" + SasGuid},
      {u"Media(" + SasGuidText + u")", "04 05 14 00" + SasGuid},
      {u"FvFile(" + SasGuidText + u")", "04 06 14 00" + SasGuid},
      {u"Fv(" + SasGuidText + u")", "04 07 14 00" + SasGuid},
      {u"Fv(D487DDB4+008B-11D9-AFDC-001083FFCA4D)", "04 07 14 00" + Zeros(16)},
      {u"Offset(0x10,0x20)", "04 08 18 00 00 00 00 00 10" + Zeros(7) + "20" + Zeros(7)},
  });
}

TEST_F(MediaNodes, RamDiskAndVirtualDiskGuids) {
  // Start at 4, end at 12, disk type GUID at 20, instance at 36.
  const std::string Range = "04 09 26 00 00 10 00 00 00 00 00 00 FF 1F 00 00 00 00 00 00";
  RunNodeCases(*this, {
      {u"RamDisk(0x1000,0x1FFF,1," + SasGuidText + u")", Range + SasGuid + "01 00"},
      {u"RamDisk(0x1000,0x1FFF,0x10002)", Range + Zeros(16) + "02 00"},
      {u"VirtualDisk(0x1000,0x1FFF,0)",
       Range + "5A 53 AB 77 FC 45 4B 62 55 60 F7 B2 81 D1 F9 6E 00 00"},
      {u"VirtualCD(0x1000,0x1FFF,0)",
       Range + "30 BD 5A 3D 75 41 CE 87 6D 64 D2 AD E5 23 C4 BB 00 00"},
      {u"PersistentVirtualDisk(0x1000,0x1FFF,3)",
       Range + "C9 02 EA 5C 07 4D D3 69 26 9F 44 96 FB E0 96 F9 03 00"},
      {u"PersistentVirtualCD(0x1000,0x1FFF,4," + SasGuidText + u")",  // no fourth argument
       Range + "88 81 01 08 CD 42 48 BB 10 0F 53 87 D5 3D ED 3D 04 00"},
  });
}

TEST_F(MediaNodes, BbsDeviceTypesAndDescription) {
  RunNodeCases(*this, {
      {u"BBS(CDROM,Boot disc,0)", "05 01 12 00 03 00 00 00 42 6F 6F 74 20 64 69 73 63 00"},
      {u"BBS(7,,1)", "05 01 09 00 07 00 01 00 00"},
      {u"BBS(Floppy,A,0x10002)", "05 01 0A 00 01 00 02 00 41 00"},
      {u"BBS(HD,A,0)", "05 01 0A 00 02 00 00 00 41 00"},
      {u"BBS(PCMCIA,A,0)", "05 01 0A 00 04 00 00 00 41 00"},
      {u"BBS(USB,A,0)", "05 01 0A 00 05 00 00 00 41 00"},
      {u"BBS(Network,A,0)", "05 01 0A 00 06 00 00 00 41 00"},
      {u"BBS(network,A,0)", "05 01 0A 00 00 00 00 00 41 00"},
      {u"BBS(0x10080,\x00C1,0)", "05 01 0A 00 80 00 00 00 C1 00"},  // low 8 bits of the type
  });
}

// A description too long for the 16-bit Length gives no node; the longest that fits is kept.
TEST_F(MediaNodes, BbsDescriptionTooLongForTheLengthIsRefused) {
  std::optional<Bytes> Longest = Convert(u"BBS(HD," + std::u16string(65526, u'd') + u",1)");
  ASSERT_TRUE(Longest);
  ASSERT_EQ(Longest->size(), 0xFFFFu + 4);
  EXPECT_EQ(ReadLe16(Longest->data() + 2), 0xFFFF);
  EXPECT_EQ(ReadLe16(Longest->data() + 6), 1);
  EXPECT_EQ((*Longest)[0xFFFD], 'd');
  EXPECT_EQ((*Longest)[0xFFFE], 0x00);
  EXPECT_EQ(Show(Convert(u"BBS(HD," + std::u16string(65527, u'd') + u",1)")), ToHex(EndOfPath));
}

}  // namespace
