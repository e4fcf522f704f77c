// SPDX-License-Identifier: BSD-2-Clause-Patent
// The S3 save table library inside the whole driver: set up by the driver's entry on the
// simulated SMM environment, fed by the chipset register writers, locked and closed by the
// platform's events.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Library/ByteAccess.h"
#include "QuarlSmm/Chipset/ChipsetWindow.h"
#include "QuarlSmm/QuarlSmm.h"
#include "QuarlSmm/S3SaveTable/S3SaveTable.h"
#include "Simulator/Firmware/Platform.h"
#include "Simulator/Firmware/QuarlChipsetConfig.h"
#include "Simulator/Firmware/S3Communication.h"
#include "Simulator/Firmware/S3SaveState.h"
#include "Simulator/Firmware/S3Table.h"
#include "Simulator/Hardware/QuarlChipset.h"
#include "Simulator/Firmware/SmmEnvironment.h"

namespace {

class S3DriverLife : public ::testing::Test {
 protected:
  Sim::Platform P;
  Sim::SmmEnvironment Smm{P};
  Sim::S3SaveStateRecorder Recorder{Smm};
  Sim::SmmCommunicationReceiver Receiver{P, &Smm};
  Sim::QuarlChipsetConfig Config;
  Sim::QuarlChipset Chipset{P.bus, nullptr, 4};  // the function on bus 4 the tests write to
  void* CommBuffer = nullptr;

  void SetUp() override {
    Quarl::ResetModuleState();
    ASSERT_EQ(P.pool.Allocate(EfiRuntimeServicesData, 40, &CommBuffer), EFI_SUCCESS);
    P.Pcd64[Quarl::PcdS3LibCommBuffer] = reinterpret_cast<uint64_t>(CommBuffer);
  }
  void TearDown() override {
    Quarl::ResetModuleState();
    P.pool.Free(CommBuffer);
  }
  // The image dispatched again as a boot-time driver, as firmware does with a combined file.
  EFI_STATUS BootTimeRun() {
    const Sim::ImageId Boot = P.AddImage("QuarlSmm (boot-time run)", Sim::ImagePhase::BootTime);
    return P.StartImage(Boot, [&] { return QuarlSmm(nullptr, P.SystemTable()); });
  }
};

TEST_F(S3DriverLife, WritesMarkedForS3FollowTheLibrarysPhases) {
  ASSERT_EQ(Config.Install(P), EFI_SUCCESS);
  ASSERT_EQ(QuarlSmm(nullptr, P.SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(Quarl::mS3SmmSaveState, &Recorder.Protocol);  // found in the SMM protocol database
  EXPECT_EQ(Quarl::mMmioCfgBase, 0xE0000000u);
  const uint64_t PrivateAddress = P.Pcd64[Quarl::PcdS3LibPrivateData];
  ASSERT_NE(PrivateAddress, 0u);
  uint8_t* Private = reinterpret_cast<uint8_t*>(PrivateAddress);
  uint8_t* Table = static_cast<uint8_t*>(ReadPointer(Private + 8));
  ASSERT_TRUE(Smm.smram.Owns(Table));

  // Before ready-to-lock: a 32-bit configuration write marked for S3 goes to the boot script.
  const UINT32 Dword = 0xA5A55A5A;
  Quarl::QrlConfigWrite(0x00400040, 131, &Dword);
  ASSERT_EQ(Recorder.Entries.size(), 1u);
  EXPECT_EQ(Recorder.Entries[0].WidthCode, 2u);
  EXPECT_EQ(Recorder.Entries[0].Address, 0xE0400040u);
  EXPECT_EQ(Recorder.Entries[0].Values, std::vector<uint64_t>{0xA5A55A5A});
  EXPECT_EQ(ReadLe64(Table + 40), 48u);

  // After ready-to-lock: a 16-bit write becomes a table record; an unmarked one is not kept.
  Sim::InstallSmmReadyToLock(P);
  EXPECT_EQ(Private[0], 1);
  const UINT16 Word = 0x0F0F;
  Quarl::QrlConfigWrite(0x00400044, 130, &Word);
  Quarl::QrlConfigWrite(0x00400048, 2, &Word);
  EXPECT_EQ(Recorder.Entries.size(), 1u);
  EXPECT_EQ(ReadLe64(Table + 40), 72u);

  // Ready-to-boot: the boot-time run asks for the close; the receiver gets the table with its
  // one record and the end mark.
  ASSERT_EQ(BootTimeRun(), EFI_SUCCESS);
  Sim::SignalReadyToBoot(P);
  const Sim::SmmCommunicateMessage* Close = Receiver.LastTableClose();
  ASSERT_NE(Close, nullptr);
  EXPECT_EQ(Close->PrivateDataAddress, PrivateAddress);
  const Sim::S3TableView View = Sim::DecodeS3Table(Close->Table);
  ASSERT_TRUE(View.HeaderValid) << View.Problem;
  ASSERT_EQ(View.Records.size(), 1u);
  Sim::S3MemWrite Record;
  ASSERT_TRUE(Sim::S3RecordAsMemWrite(View.Records[0], Record));
  EXPECT_EQ(Record.WidthBits, 16u);
  EXPECT_EQ(Record.Address, 0xE0400044u);
  EXPECT_EQ(Record.Value, 0x0F0Fu);
  EXPECT_TRUE(View.EndMark);
  EXPECT_TRUE(View.GuardOk);
  EXPECT_EQ(Private[1], 1);
  EXPECT_FALSE(Smm.smram.Owns(Table));

  // After the close: nothing is recorded anywhere.
  Quarl::QrlConfigWrite(0x00400040, 131, &Dword);
  EXPECT_EQ(Recorder.Entries.size(), 1u);
  EXPECT_EQ(Receiver.Messages.size(), 1u);
  EXPECT_TRUE(Smm.ports.HaltCodes.empty());
  EXPECT_EQ(Smm.smram.BadFrees(), 0u);
}

TEST_F(S3DriverLife, FailedEntryAfterReadyToLockTakesBackOnlyTheCloseHandler) {
  // Ready-to-lock was there before the entry: the lock was marked at once and nothing waits for
  // it; the tear-down of the entry that then fails takes back the close handler alone.
  Smm.SetDebugEnvironment(true);
  Sim::InstallSmmReadyToLock(P);
  EXPECT_EQ(QuarlSmm(nullptr, P.SystemTable()), EFI_ABORTED);  // no chipset configuration
  EXPECT_TRUE(Smm.ports.HaltCodes.empty());
  EXPECT_EQ(Quarl::mBootScriptLockRegistration, nullptr);
  EXPECT_EQ(Quarl::mCloseTableHandler, nullptr);
  EXPECT_EQ(Smm.SmiHandlers(Quarl::kQelS3CloseRequestGuid), 0u);
  EXPECT_EQ(Smm.SmmProtocolNotifies(), 0u);
  EXPECT_EQ(P.EventCount(), 0u);
}

// The boot-time run is told apart by InSmm: it allocates its request buffer (runtime-services
// data, a fixed communication-buffer type) and registers its ready-to-boot notification, and
// does nothing else (nothing in SMRAM, no SMM service, no PCD token, no hardware access).
TEST_F(S3DriverLife, BootTimeRunOnlyRegistersForReadyToBoot) {
  ASSERT_EQ(Config.Install(P), EFI_SUCCESS);
  P.ServiceCalls.clear();
  const size_t Trace = P.bus.Trace().size();
  const uint64_t SmramAllocations = Smm.smram.AllocationCount();
  ASSERT_EQ(BootTimeRun(), EFI_SUCCESS);
  EXPECT_EQ(P.ServiceCalls, (std::vector<std::string>{"LocateProtocol", "InSmm", "AllocatePool", "CreateEventEx"}));
  size_t Requests = 0;
  for (const auto& [Ptr, Block] : P.pool.Blocks()) {
    Requests += Block.Type == EfiRuntimeServicesData && Block.Size == 32 ? 1 : 0;
  }
  EXPECT_EQ(Requests, 1u);
  EXPECT_EQ(P.bus.Trace().size(), Trace);
  EXPECT_EQ(Smm.smram.AllocationCount(), SmramAllocations);
  ASSERT_EQ(P.EventCount(), 1u);
  const Sim::SimEvent& E = P.EventAt(0);
  EXPECT_EQ(E.Type, 0x200u);  // EVT_NOTIFY_SIGNAL
  EXPECT_EQ(E.Tpl, 8u);       // TPL_CALLBACK
  ASSERT_TRUE(E.HasGroup);
  EXPECT_TRUE(GuidEqual(&E.Group, &EFI_EVENT_GROUP_READY_TO_BOOT));
  EXPECT_EQ(Quarl::mSmst, nullptr);  // the SMM run's set-up did not run
  EXPECT_TRUE(P.Pcd64.count(Quarl::PcdS3LibPrivateData) == 0 || P.Pcd64[Quarl::PcdS3LibPrivateData] == 0);
}

TEST_F(S3DriverLife, SecondDriverJoinsTheFirstDriversTable) {
  ASSERT_EQ(Config.Install(P), EFI_SUCCESS);
  ASSERT_EQ(QuarlSmm(nullptr, P.SystemTable()), EFI_SUCCESS);
  const uint64_t PrivateAddress = P.Pcd64[Quarl::PcdS3LibPrivateData];
  const uint64_t TableAddress = P.Pcd64[Quarl::PcdS3LibTable];
  const size_t Events = P.OpenEvents();
  auto BlocksOfSize = [this](size_t Size) {
    size_t N = 0;
    for (const auto& [Ptr, Block] : Smm.smram.Blocks()) N += Block.Size == Size ? 1 : 0;
    return N;
  };

  // A second copy of the driver: its globals start afresh, the PCD tokens and events remain.
  Quarl::ResetModuleState();
  ASSERT_EQ(QuarlSmm(nullptr, P.SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(reinterpret_cast<uint64_t>(Quarl::mQelS3LibPrivateData), PrivateAddress);
  EXPECT_EQ(P.Pcd64[Quarl::PcdS3LibTable], TableAddress);
  EXPECT_EQ(P.OpenEvents(), Events);  // no notification of its own
  EXPECT_EQ(BlocksOfSize(16), 1u);       // one QelS3LibPrivateData
  EXPECT_EQ(BlocksOfSize(0x4004), 1u);   // one table

  Sim::InstallSmmReadyToLock(P);  // the first driver's notification serves both
  const UINT32 Dword = 0x13579BDF;
  Quarl::QrlConfigWrite(0x0040004C, 131, &Dword);
  ASSERT_EQ(BootTimeRun(), EFI_SUCCESS);
  Sim::SignalReadyToBoot(P);  // and so does its close
  const Sim::SmmCommunicateMessage* Close = Receiver.LastTableClose();
  ASSERT_NE(Close, nullptr);
  const Sim::S3TableView View = Sim::DecodeS3Table(Close->Table);
  ASSERT_EQ(View.Records.size(), 1u);
  Sim::S3MemWrite Record;
  ASSERT_TRUE(Sim::S3RecordAsMemWrite(View.Records[0], Record));
  EXPECT_EQ(Record.Address, 0xE040004Cu);
  EXPECT_EQ(Record.Value, 0x13579BDFu);
}

}  // namespace
