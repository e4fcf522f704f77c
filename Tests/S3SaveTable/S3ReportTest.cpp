// SPDX-License-Identifier: BSD-2-Clause-Patent
// The simulator's description of the S3 library's state, as the report shows it.
#include <gtest/gtest.h>

#include <cstdio>

#include "QuarlSmm/QuarlSmm.h"
#include "QuarlSmm/S3SaveTable/S3SaveTable.h"
#include "Simulator/Firmware/S3Report.h"
#include "Simulator/Firmware/S3Table.h"
#include "Tests/DirtyState.h"

namespace {

// Prints an address the way the report does: uppercase hex after 0x with no padding; 24 bytes fit
// "0x", 16 digits and the terminator.
std::string Hex(const void* P) {
  char Buf[24];
  std::snprintf(Buf, sizeof Buf, "0x%llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(P)));
  return Buf;
}

class S3Report : public ::testing::Test {
 protected:
  Sim::Platform P;
  Sim::SmmEnvironment Smm{P};
  Sim::S3SaveStateRecorder Recorder{Smm};
  Sim::SmmCommunicationReceiver Receiver{P, &Smm};
  void* Comm = nullptr;
  // Kept as a member so the array handed to mSmramRanges lives as long as the test.
  std::vector<EFI_SMRAM_DESCRIPTOR> SmramRanges;

  // Sets up the module state the driver leaves before it calls the library's constructor.
  void SetUp() override {
    Quarl::ResetModuleState();
    Quarl::mBootServices = P.BootServices();
    Quarl::mSmst = &Smm.Smst;
    SmramRanges = TestSupport::GuardedSmramRanges(Smm.Descriptors);
    Quarl::mSmramRanges = SmramRanges.data();
    Quarl::mSmramRangeCount = Smm.Descriptors.size();
    Quarl::mS3SmmSaveState = &Recorder.Protocol;
    P.pool.Allocate(EfiRuntimeServicesData, 40, &Comm);
    // Token 542 names the 40-byte buffer the close message is written into.
    P.Pcd64[542] = reinterpret_cast<uint64_t>(Comm);
  }
  void TearDown() override {
    Quarl::ResetModuleState();
    P.pool.Free(Comm);
  }
};

TEST_F(S3Report, ShowsTokensFlagsBootScriptAndTheTableHandedOver) {
  ASSERT_EQ(Quarl::QelS3SaveLibConstructor(), EFI_SUCCESS);
  void* Private = Quarl::mQelS3LibPrivateData;
  void* Table = reinterpret_cast<void*>(P.Pcd64[540]);
  const UINT16 Word = 0xBEEF;
  // Before the lock this write goes to the boot script, not the table, so it shows up later as a
  // boot script line.
  Quarl::QelS3SaveMemWrite(2, 0xE0A00040, &Word);
  // The boot-time run starts before the lock (its request buffer is then among the fixed
  // regions the driver keeps at ready-to-lock).
  ASSERT_EQ(Quarl::QelS3CloseRequesterEntry(P.SystemTable()), EFI_SUCCESS);
  Sim::InstallSmmReadyToLock(P);
  Quarl::CaptureFixedCommRegions();
  const UINT32 Dword = 0xCAFEF00D;
  // After the lock, the write becomes a 24-byte record at 0x30, which moves NextOffset from 48 to
  // 0x48.
  Quarl::QelS3SaveMemWrite(3, 0xE0A00044, &Dword);

  // Still open: the live table is shown.
  std::vector<std::string> Open = Sim::DescribeS3State(P, &Smm, nullptr, nullptr);
  ASSERT_EQ(Open.size(), 6u);
  EXPECT_EQ(Open[1], "QelS3LibPrivateData: BootScriptLocked 1, TableClosed 0, Table " + Hex(Table));
  EXPECT_EQ(Open[2], "open table: S3 save table QS3T version 1, TableSize 0x4000, NextOffset 0x48, 1 record(s)");
  // The end mark is written only at the close, so the open table has none at NextOffset.
  EXPECT_EQ(Open[4], "open table:   end mark absent at 0x0048");

  Sim::SignalReadyToBoot(P);
  // Token 541 shows 0 because no table size was requested. The message's copy still says
  // TableClosed 0, since the flag is set only after the receiver returns.
  const std::vector<std::string> Expected = {
      "PCD 539 PcdS3LibPrivateData " + Hex(Private) + ", 540 PcdS3LibTable " + Hex(Table) +
          ", 541 PcdS3LibTableSize 0x0, 542 PcdS3LibCommBuffer " + Hex(Comm),
      "QelS3LibPrivateData: BootScriptLocked 1, TableClosed 1, Table " + Hex(Table),
      "boot script memory write 16-bit 0xE0A00040 = 0xBEEF",
      "S3 table close message (40 bytes), private data at " + Hex(Private) + " (delivered by SMM code from SMRAM)",
      "  BootScriptLocked 1, TableClosed 0, Table " + Hex(Table),
      "  S3 save table QS3T version 1, TableSize 0x4000, NextOffset 0x48, 1 record(s)",
      "    0x0030 memory write 32-bit 0xE0A00044 = 0xCAFEF00D",
      "    end mark 0xFFFF at 0x0048",
      "    guard 0x01558844 at 0x4000",
  };
  EXPECT_EQ(Sim::DescribeS3State(P, &Smm, &Recorder, &Receiver), Expected);
}

// Describes a hand-built table holding a kind-9 record followed by a truncated one.
TEST(S3TableDescription, OtherKindsDamageAndShortCopies) {
  std::vector<uint8_t> T(0x4004, 0);
  T[0] = 'Q', T[1] = 'S', T[2] = '3', T[3] = 'T', T[4] = 1;
  // Little-endian TableSize at 32: byte 33 = 0x40 gives 0x4000.
  T[33] = 0x40;        // TableSize 0x4000
  // 48 + 24 + 3 = 75: the kind-3 record at 0x48 needs 24 bytes but only 3 remain, so the walk
  // stops.
  T[40] = 48 + 24 + 3;  // NextOffset: a kind-9 record, then 3 bytes that hold no whole record
  T[48] = 9;
  // Offset 8 of the kind-9 record is its first operand, shown as AB in the dump.
  T[56] = 0xAB;
  T[72] = 3;
  const std::vector<std::string> Lines = Sim::DescribeS3Table(T);
  ASSERT_EQ(Lines.size(), 5u);
  EXPECT_EQ(Lines[1], "  0x0030 kind 9: 09 00 00 00 00 00 00 00 AB 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
  EXPECT_EQ(Lines[2], "  record walk stopped: record of kind 3 at 0x48 does not fit");
  // The guard word at 0x4000 was never written, so it reads as damaged.
  EXPECT_EQ(Lines[4], "  guard damaged at 0x4000");
  T[0] = 'q';
  EXPECT_EQ(Sim::DescribeS3Table(T), std::vector<std::string>{"S3 save table unreadable: signature 0x54335371 is not QS3T"});
  // 40 bytes are shorter than the 48-byte header.
  EXPECT_EQ(Sim::DescribeS3Table(std::vector<uint8_t>(T.begin(), T.begin() + 40)),
            std::vector<std::string>{"S3 save table unreadable: shorter than its header"});
}

}  // namespace
