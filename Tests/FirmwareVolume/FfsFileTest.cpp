// SPDX-License-Identifier: BSD-2-Clause-Patent
// Firmware files and volumes: a small file and a volume of two, byte for byte as worked out by
// hand, and the reader refusing every damaged header, checksum, size and bound.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Simulator/Images/FirmwareVolume.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr EFI_GUID kName = {0x01020304, 0x0506, 0x0708, {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10}};

// A DRIVER file with a user interface section "A", a PE32 section of one byte and a version
// section (build 2, "1"); the last one needs 3 bytes of padding to start 4-byte aligned.
Bytes SmallFile() {
  return Fv::BuildFfsFile(kName, Fv::kFileTypeDriver,
                          {{Fv::kSectionUserInterface, Fv::UserInterfaceBody(u"A")},
                           {Fv::kSectionPe32, {0xAB}},
                           {Fv::kSectionVersion, Fv::VersionBody(2, u"1")}});
}

// Worked out by hand: the GUID's bytes sum to 0x88; with type 0x07, attributes 0x40 (data
// checksum) and size 0x32 the header sums to 0x01, so its checksum is 0xFF. The data sums to
// 0x5E + 0xC0 + 0x51 = 0x16F, so the data checksum is 0x100 - 0x6F = 0x91. State 0xF8: header
// under construction, header valid and data valid, each bit cleared from erased 0xFF.
const Bytes kSmallFile = {
    0x04, 0x03, 0x02, 0x01, 0x06, 0x05, 0x08, 0x07, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10,  // name
    0xFF, 0x91, 0x07, 0x40, 0x32, 0x00, 0x00, 0xF8,                                                  // checks, type, attributes, size, state
    0x08, 0x00, 0x00, 0x15, 0x41, 0x00, 0x00, 0x00,                                                  // UI "A"
    0x05, 0x00, 0x00, 0x10, 0xAB,                                                                    // PE32
    0x00, 0x00, 0x00,                                                                                // to a 4-byte boundary
    0x0A, 0x00, 0x00, 0x14, 0x02, 0x00, 0x31, 0x00, 0x00, 0x00,                                      // version 2 "1"
};

uint8_t Sum8(const Bytes& B, size_t From, size_t To) {
  uint8_t S = 0;
  for (size_t I = From; I < To; ++I) S = static_cast<uint8_t>(S + B[I]);
  return S;
}
// Fixture repair after a deliberate change elsewhere in a file header at Offset.
void FixHeaderChecksum(Bytes& B, size_t Offset) {
  B[Offset + 16] = 0;
  B[Offset + 16] = static_cast<uint8_t>(0x100 - static_cast<uint8_t>(Sum8(B, Offset, Offset + 24) - B[Offset + 17] - B[Offset + 23]));
}
void FixDataChecksum(Bytes& B, size_t Offset, size_t Size) {
  B[Offset + 17] = static_cast<uint8_t>(0x100 - Sum8(B, Offset + 24, Offset + Size));
}

Fv::FfsFile Parse(const Bytes& B) { return Fv::ParseFfsFile(B.data(), B.size()); }

TEST(FfsFile, SmallFileByteForByte) { EXPECT_EQ(SmallFile(), kSmallFile); }

TEST(FfsFile, ReadBack) {
  const Fv::FfsFile F = Parse(kSmallFile);
  EXPECT_TRUE(Fv::SameGuid(F.Name, kName));
  EXPECT_EQ(F.Type, Fv::kFileTypeDriver);
  EXPECT_EQ(F.Size, 0x32u);
  ASSERT_EQ(F.Sections.size(), 3u);
  EXPECT_EQ(F.UiName(), u"A");
  ASSERT_NE(F.Find(Fv::kSectionPe32), nullptr);
  EXPECT_EQ(F.Find(Fv::kSectionPe32)->Data, Bytes{0xAB});
  EXPECT_EQ(F.Find(Fv::kSectionVersion)->Data, (Bytes{0x02, 0x00, 0x31, 0x00, 0x00, 0x00}));
  EXPECT_EQ(F.Find(Fv::kSectionDxeDepex), nullptr);
}

TEST(FfsFile, WithoutDataChecksumTheFixedValueStands) {
  Bytes B = kSmallFile;
  B[19] = 0x00;  // FFS_ATTRIB_CHECKSUM clear
  B[17] = 0xAA;
  FixHeaderChecksum(B, 0);
  EXPECT_EQ(Parse(B).Size, 0x32u);
}

TEST(FfsFile, DamagedFilesAreRefused) {
  struct Case {
    const char* What;
    void (*Damage)(Bytes&);
    const char* Message;
  } Cases[] = {
      {"a header byte changed", [](Bytes& B) { B[18] = 0x0A; }, "header checksum wrong"},
      {"a name byte changed", [](Bytes& B) { B[3] ^= 0x80; }, "header checksum wrong"},
      {"a data byte changed", [](Bytes& B) { B[44] ^= 0x01; }, "data checksum wrong"},
      {"no data checksum and not 0xAA",
       [](Bytes& B) {
         B[19] = 0x00;
         B[17] = 0xAB;
         FixHeaderChecksum(B, 0);
       },
       "where 0xAA stands"},
      {"size past the bytes",
       [](Bytes& B) {
         B[20] = 0x33;
         FixHeaderChecksum(B, 0);
       },
       "does not fit"},
      {"size smaller than a header",
       [](Bytes& B) {
         B[20] = 0x17;
         FixHeaderChecksum(B, 0);
       },
       "does not fit"},
      {"deleted", [](Bytes& B) { B[23] = 0xE8; }, "not that of a valid file"},
      {"data never marked valid", [](Bytes& B) { B[23] = 0xFC; }, "not that of a valid file"},
      {"section past the file",
       [](Bytes& B) {
         B[40] = 0x0B;
         FixDataChecksum(B, 0, B.size());
       },
       "outside the file"},
      {"section smaller than its header",
       [](Bytes& B) {
         B[24] = 0x03;
         FixDataChecksum(B, 0, B.size());
       },
       "outside the file"},
      {"section header cut short",
       [](Bytes& B) {
         B.resize(0x2A);  // 2 bytes of a third section's header
         B[20] = 0x2A;
         FixHeaderChecksum(B, 0);
         FixDataChecksum(B, 0, B.size());
       },
       "cut short"},
  };
  for (const Case& C : Cases) {
    Bytes B = kSmallFile;
    C.Damage(B);
    try {
      Parse(B);
      ADD_FAILURE() << C.What << ": accepted";
    } catch (const Fv::FormatError& E) {
      EXPECT_NE(std::string(E.what()).find(C.Message), std::string::npos) << C.What << ": " << E.what();
    }
  }
}

TEST(FfsFile, OversizedContentIsRefusedNotTruncated) {
  const Bytes Big(0xFFFFFC, 0);  // with its 4-byte header the section would need 0xFFFFFF or more
  EXPECT_THROW(Fv::BuildFfsFile(kName, Fv::kFileTypeDriver, {{Fv::kSectionPe32, Big}}), Fv::FormatError);
}

// A volume of the small file twice. Header worked out by hand: 0x48 bytes; the 16-bit words
// sum, before the checksum, to 0x53868 = 0x3868 mod 0x10000, so the checksum is 0xC798.
// Files at 0x48 and 0x80 (0x48 + 0x32 = 0x7A, up to 8 bytes); everything else 0xFF to 0x1000.
TEST(FirmwareVolume, TwoFilesByteForByte) {
  const Bytes V = Fv::BuildVolume({kSmallFile, kSmallFile});
  const Bytes Header = {
      0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,     // zero vector
      0x78, 0xE5, 0x8C, 0x8C, 0x3D, 0x8A, 0x1C, 0x4F, 0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3,  // FFS2
      0x00, 0x10, 0,    0,    0,    0,    0,    0,                                                    // length
      0x5F, 0x46, 0x56, 0x48,                                                                          // "_FVH"
      0x36, 0x0E, 0x03, 0x00,                                                                          // attributes
      0x48, 0x00, 0x98, 0xC7, 0x00, 0x00, 0x00, 0x02,                                                  // header length, checksum, no ext, revision 2
      0x01, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00,                                                  // one block of 0x1000
      0,    0,    0,    0,    0,    0,    0,    0,                                                     // end of the block map
  };
  ASSERT_EQ(V.size(), 0x1000u);
  EXPECT_EQ(Bytes(V.begin(), V.begin() + 0x48), Header);
  EXPECT_EQ(Bytes(V.begin() + 0x48, V.begin() + 0x7A), kSmallFile);
  EXPECT_EQ(Bytes(V.begin() + 0x7A, V.begin() + 0x80), Bytes(6, 0xFF));
  EXPECT_EQ(Bytes(V.begin() + 0x80, V.begin() + 0xB2), kSmallFile);
  EXPECT_EQ(Bytes(V.begin() + 0xB2, V.end()), Bytes(0x1000 - 0xB2, 0xFF));

  const Fv::Volume R = Fv::ParseVolume(V);
  ASSERT_EQ(R.Files.size(), 2u);
  EXPECT_EQ(R.Files[0].Offset, 0x48u);
  EXPECT_EQ(R.Files[1].Offset, 0x80u);
  EXPECT_EQ(R.Files[1].UiName(), u"A");
}

TEST(FirmwareVolume, GrowsByWholeBlocks) {
  // 0x48 + 0xFB8 fills one block exactly; one byte more needs a second.
  const Bytes Body(0xFB8 - 24 - 4, 0x11);
  const Bytes Exact = Fv::BuildFfsFile(kName, Fv::kFileTypeRaw, {{Fv::kSectionPe32, Body}});
  ASSERT_EQ(Exact.size(), 0xFB8u);
  EXPECT_EQ(Fv::BuildVolume({Exact}).size(), 0x1000u);
  const Bytes More = Fv::BuildFfsFile(kName, Fv::kFileTypeRaw, {{Fv::kSectionPe32, Bytes(Body.size() + 1, 0x11)}});
  const Bytes V = Fv::BuildVolume({More});
  ASSERT_EQ(V.size(), 0x2000u);
  EXPECT_EQ(V[56], 2);  // two blocks in the map
  EXPECT_EQ(Fv::ParseVolume(V).Files.size(), 1u);
}

uint16_t Sum16(const Bytes& B, size_t N) {
  uint16_t S = 0;
  for (size_t I = 0; I < N; I += 2) S = static_cast<uint16_t>(S + (B[I] | (B[I + 1] << 8)));
  return S;
}
void FixVolumeChecksum(Bytes& B) {
  B[50] = B[51] = 0;
  const uint16_t C = static_cast<uint16_t>(0x10000 - Sum16(B, 0x48));
  B[50] = static_cast<uint8_t>(C);
  B[51] = static_cast<uint8_t>(C >> 8);
}

TEST(FirmwareVolume, DeletedFileIsPassedOver) {
  Bytes V = Fv::BuildVolume({kSmallFile, kSmallFile});
  V[0x48 + 23] = 0xE8;  // the first file's deleted bit cleared
  const Fv::Volume R = Fv::ParseVolume(V);
  ASSERT_EQ(R.Files.size(), 1u);
  EXPECT_EQ(R.Files[0].Offset, 0x80u);
}

TEST(FirmwareVolume, DamagedVolumesAreRefused) {
  struct Case {
    const char* What;
    void (*Damage)(Bytes&);
    const char* Message;
  } Cases[] = {
      {"no signature", [](Bytes& B) { B[40] = 'x'; }, "no _FVH signature"},
      {"header checksum", [](Bytes& B) { B[50] ^= 1; }, "header checksum wrong"},
      {"attributes changed", [](Bytes& B) { B[44] ^= 0x04; }, "header checksum wrong"},
      {"another file system",
       [](Bytes& B) {
         B[16] ^= 1;
         FixVolumeChecksum(B);
       },
       "is not a firmware file system"},
      {"shorter than its length", [](Bytes& B) { B.resize(0xFF8); }, "length 0x1000 but the file holds 0xFF8"},
      {"revision 1",
       [](Bytes& B) {
         B[55] = 1;
         FixVolumeChecksum(B);
       },
       "revision 1"},
      {"block map covering two blocks",
       [](Bytes& B) {
         B[56] = 2;
         FixVolumeChecksum(B);
       },
       "block map covers 0x2000"},
      {"block map without its end",
       [](Bytes& B) {
         B[64] = 1;
         FixVolumeChecksum(B);
       },
       "no end entry"},
      {"header length past the volume",
       [](Bytes& B) {
         B[49] = 0x20;
         B[48] = 0x00;
       },
       "header length"},
      {"data in free space", [](Bytes& B) { B[0xF00] = 0x00; }, "data at 0xF00 inside free space"},
      {"a file's checksum", [](Bytes& B) { B[0x80 + 30] ^= 1; }, "file at 0x80: data checksum wrong"},
      {"a file past the end",
       [](Bytes& B) {
         B[0x80 + 20] = 0x90;
         B[0x80 + 21] = 0x0F;
         FixHeaderChecksum(B, 0x80);
       },
       "file at 0x80: size 0xF90 does not fit"},
      {"a large file in a file system 2 volume",
       [](Bytes& B) {
         B[0x48 + 19] |= Fv::kFfsAttribLargeFile;
         FixHeaderChecksum(B, 0x48);
       },
       "large file at 0x48"},
  };
  for (const Case& C : Cases) {
    Bytes B = Fv::BuildVolume({kSmallFile, kSmallFile});
    C.Damage(B);
    try {
      Fv::ParseVolume(B);
      ADD_FAILURE() << C.What << ": accepted";
    } catch (const Fv::FormatError& E) {
      EXPECT_NE(std::string(E.what()).find(C.Message), std::string::npos) << C.What << ": " << E.what();
    }
  }
}

}  // namespace
