// SPDX-License-Identifier: BSD-2-Clause-Patent
// S3 save table library: table layout, record writer, the three phases of its life, the
// close message and joining state another driver published.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "Library/ByteAccess.h"
#include "Pi/SmmServicesTable.h"
#include "Protocol/SmmReadyToLock.h"
#include "QuarlSmm/QuarlSmm.h"
#include "Protocol/SmmExitBootServices.h"
#include "QuarlSmm/S3SaveTable/S3SaveTable.h"
#include "Simulator/Firmware/DebugLog.h"
#include "Simulator/Firmware/Platform.h"
#include "Simulator/Hardware/PostCodePorts.h"
#include "Simulator/Firmware/S3Communication.h"
#include "Simulator/Firmware/S3SaveState.h"
#include "Simulator/Firmware/S3Table.h"
#include "Simulator/Firmware/SmmEnvironment.h"
#include "Simulator/Images/SmramGuard.h"
#include "Tests/DirtyState.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kMsrValue = 0x00000000E0000021ull;  // enabled, base 0xE0000000, bus range bits
constexpr uint64_t kCommBufferSize = 40;

uint64_t Addr(const void* P) { return reinterpret_cast<uint64_t>(P); }

// Watches the library's reads of shared fields: counts them by address, and once the field at
// gChangeAt is read, stores gChangeValue at gChangeField (another writer between two reads).
std::map<const UINT8*, unsigned> gSharedReads;
const UINT8* gChangeAt = nullptr;
UINT8* gChangeField = nullptr;
uint64_t gChangeValue = 0;
VOID WatchSharedRead(const UINT8* Field, UINTN /*Bytes*/) {
  ++gSharedReads[Field];
  if (Field == gChangeAt) WriteLe64(gChangeField, gChangeValue);
}
struct SharedReadWatch {
  SharedReadWatch() {
    gSharedReads.clear();
    gChangeAt = nullptr;
    Quarl::gQelS3SharedReadHook = WatchSharedRead;
  }
  ~SharedReadWatch() { Quarl::gQelS3SharedReadHook = nullptr; }
};

class S3SaveTable : public ::testing::Test {
 protected:
  Sim::Platform P;
  Sim::SmmEnvironment Smm{P};
  Sim::PostCodePorts& Ports = Smm.ports;
  Sim::DebugLog& Log = Smm.log;
  Sim::S3SaveStateRecorder Recorder{Smm};
  void* CommBuffer = nullptr;
  std::vector<EFI_SMRAM_DESCRIPTOR> SmramRanges;

  void SetUp() override {
    P.bus.Msrs[0xC0010058] = kMsrValue;
    Smm.SetDebugEnvironment(true);  // a halt reports and returns
    LoadDriverState();
  }
  // The module state the driver's set-up leaves before it calls the library's constructor.
  void LoadDriverState() {
    Quarl::ResetModuleState();
    BootTimeRunStarted = false;
    Quarl::mSystemTable = P.SystemTable();
    Quarl::mBootServices = P.BootServices();
    Quarl::mSmst = &Smm.Smst;
    SmramRanges = TestSupport::GuardedSmramRanges(Smm.Descriptors);
    Quarl::mSmramRanges = SmramRanges.data();
    Quarl::mSmramRangeCount = Smm.Descriptors.size();
    Quarl::mS3SmmSaveState = &Recorder.Protocol;
  }
  void TearDown() override {
    Quarl::ResetModuleState();
    if (CommBuffer != nullptr) P.pool.Free(CommBuffer);
  }

  // The platform's buffer for the close message, published in token 542.
  void ProvideCommBuffer() {
    P.pool.Allocate(EfiRuntimeServicesData, kCommBufferSize, &CommBuffer);
    P.Pcd64[Quarl::PcdS3LibCommBuffer] = Addr(CommBuffer);
  }

  uint8_t* PrivateData() const { return Quarl::mQelS3LibPrivateData; }
  uint8_t* Table() const { return static_cast<uint8_t*>(ReadPointer(PrivateData() + 8)); }
  uint64_t NextOffset() const { return ReadLe64(Table() + 40); }
  uint8_t Locked() const { return PrivateData()[0]; }
  uint8_t Closed() const { return PrivateData()[1]; }
  size_t BlockSize(const void* Ptr) const {
    const auto Blocks = Smm.smram.Blocks();
    auto It = Blocks.find(const_cast<void*>(Ptr));
    return It == Blocks.end() ? 0 : It->second.Size;
  }
  std::vector<uint32_t> Halts() const { return Ports.HaltCodes; }
  std::vector<std::string> Formats() const {
    std::vector<std::string> F;
    for (const Sim::DebugMessage& M : Log.Messages) F.push_back(M.Format);
    return F;
  }
  Bytes TableBytes(size_t N) const { return Sim::BytesAt(Table(), N); }

  // The image's boot-time run, started before SMRAM is locked as the platform dispatches it: it
  // allocates its request buffer (runtime-services data) and registers for ready-to-boot.
  bool BootTimeRunStarted = false;
  void StartBootTimeRun() {
    if (BootTimeRunStarted) return;
    ASSERT_EQ(Quarl::QelS3CloseRequesterEntry(P.SystemTable()), EFI_SUCCESS);
    BootTimeRunStarted = true;
  }
  // Ready-to-lock: the SMM core installs its protocol (the library's notification marks the boot
  // script locked), and the driver's own notification keeps the fixed communication regions.
  void Lock() {
    Sim::InstallSmmReadyToLock(P);
    Quarl::CaptureFixedCommRegions();
  }
  // Ready-to-boot comes: the boot-time run asks the SMM run, through SMM communication, to close
  // the table.
  void ReadyToBoot() {
    StartBootTimeRun();
    Sim::SignalReadyToBoot(P);
  }
  // Sends a close request as the boot-time run does (Data: the 8 bytes after the header), from a
  // buffer of Type (a fixed communication-buffer type unless given); returns Communicate's status.
  EFI_STATUS SendRequest(const Bytes& Data, uint64_t Length, EFI_MEMORY_TYPE Type = EfiRuntimeServicesData) {
    void* B = nullptr;
    P.pool.Allocate(Type, 24 + Data.size(), &B);
    uint8_t* R = static_cast<uint8_t*>(B);
    std::memcpy(R, &Quarl::kQelS3CloseRequestGuid, 16);
    WriteLe64(R + 16, Length);
    if (!Data.empty()) std::memcpy(R + 24, Data.data(), Data.size());
    auto* Comm = static_cast<EFI_SMM_COMMUNICATION_PROTOCOL*>(P.FindProtocol(EFI_SMM_COMMUNICATION_PROTOCOL_GUID));
    UINTN Size = 24 + Data.size();
    const EFI_STATUS Status = Comm->Communicate(Comm, B, &Size);
    P.pool.Free(B);
    return Status;
  }
  // Constructor run on a fresh platform, then the ready-to-lock protocol installed.
  void CreateAndLock() {
    ASSERT_EQ(Quarl::QelS3SaveLibConstructor(), EFI_SUCCESS);
    StartBootTimeRun();
    Lock();
    ASSERT_EQ(Locked(), 1);
  }
  static UINT8 Write16(UINT64 Address, UINT16 Value) { return Quarl::QelS3SaveMemWrite(2, Address, &Value); }
  static UINT8 Write32(UINT64 Address, UINT32 Value) { return Quarl::QelS3SaveMemWrite(3, Address, &Value); }
};

// ---- Creation ----

TEST_F(S3SaveTable, FirstUserCreatesPrivateDataAndAnEmptyTable) {
  EXPECT_EQ(Quarl::QelS3SaveLibConstructor(), EFI_SUCCESS);
  EXPECT_EQ(Quarl::mMmioCfgBase, 0xE0000000u);
  ASSERT_NE(PrivateData(), nullptr);
  EXPECT_EQ(P.Pcd64[539], Addr(PrivateData()));
  EXPECT_EQ(BlockSize(PrivateData()), 16u);
  EXPECT_EQ(P.Pcd64[540], Addr(Table()));
  EXPECT_EQ(BlockSize(Table()), 0x4004u);
  // BootScriptLocked 0, TableClosed 0, six zero bytes, Table.
  Bytes Expected(16, 0);
  WriteLe64(Expected.data() + 8, Addr(Table()));
  EXPECT_EQ(Sim::BytesAt(PrivateData(), 16), Expected);

  Bytes Header(0x4004, 0);
  const uint8_t Start[] = {'Q', 'S', '3', 'T', 1, 0, 0, 0};
  std::memcpy(Header.data(), Start, sizeof Start);
  Header[32] = 0x00, Header[33] = 0x40;  // TableSize 0x4000
  Header[40] = 48;                        // NextOffset
  const uint8_t Guard[] = {0x44, 0x88, 0x55, 0x01};
  std::memcpy(Header.data() + 0x4000, Guard, 4);
  EXPECT_EQ(TableBytes(0x4004), Header);

  EXPECT_EQ(Formats(), (std::vector<std::string>{"QelS3LibPrivateData allocation\n",
                                                 "QelS3LibTableHeader buffer size = 0x%x\n"}));
  EXPECT_EQ(Log.Messages[1].Args, std::vector<uint64_t>{0x4000});
  for (const Sim::DebugMessage& M : Log.Messages) EXPECT_EQ(M.Category, 0x4000000000000ull);
  EXPECT_TRUE(Halts().empty());

  // Everything is waited for in SMM: the lock notification in the SMM protocol database, the
  // close request by an SMI handler. The SMM image leaves no boot-time event.
  EXPECT_NE(Quarl::mBootScriptLockRegistration, nullptr);
  EXPECT_EQ(Smm.SmmProtocolNotifies(), 1u);
  EXPECT_NE(Quarl::mCloseTableHandler, nullptr);
  EXPECT_EQ(Smm.SmiHandlers(Quarl::kQelS3CloseRequestGuid), 1u);
  EXPECT_EQ(P.EventCount(), 0u);
  EXPECT_EQ(Locked(), 0);
}

TEST_F(S3SaveTable, RequestedTableSizeOnlyEverEnlargesTheAllocation) {
  struct Case {
    uint64_t Token541;
    size_t Allocated;
    uint64_t Shown;
  };
  for (const Case& C : {Case{0, 0x4004, 0x4000}, Case{0x1000, 0x4004, 0x4000},
                        Case{0x4000, 0x4004, 0x4000}, Case{0x8000, 0x8004, 0x8000}}) {
    SCOPED_TRACE(C.Token541);
    LoadDriverState();
    P.Pcd64.clear();
    Log.Clear();
    P.Pcd64[541] = C.Token541;
    ASSERT_EQ(Quarl::QelS3SaveLibConstructor(), EFI_SUCCESS);
    EXPECT_EQ(BlockSize(Table()), C.Allocated);
    ASSERT_EQ(Log.Count("QelS3LibTableHeader buffer size = 0x%x\n"), 1u);
    EXPECT_EQ(Log.Messages.back().Args, std::vector<uint64_t>{C.Shown});
    EXPECT_EQ(ReadLe64(Table() + 32), 0x4000u);  // TableSize
    EXPECT_EQ(ReadLe32(Table() + 0x4000), 0x01558844u);
    // The rest of a larger block is cleared.
    const Bytes Tail = Sim::BytesAt(Table() + 0x4004, C.Allocated - 0x4004);
    EXPECT_EQ(Tail, Bytes(C.Allocated - 0x4004, 0));
  }
}

TEST_F(S3SaveTable, MmioConfigBaseComesFromTheEnabledMsr) {
  P.bus.Msrs[0xC0010058] = 0x0000000F800FFFFFull;
  EXPECT_EQ(Quarl::QelS3SaveLibConstructor(), EFI_SUCCESS);
  EXPECT_EQ(Quarl::mMmioCfgBase, 0xF80000000ull);
}

TEST_F(S3SaveTable, MmioConfigDisabledHaltsAndLeavesTheBaseZero) {
  P.bus.Msrs[0xC0010058] = 0xE0000000;  // enable bit clear
  EXPECT_EQ(Quarl::QelS3SaveLibConstructor(), EFI_SUCCESS);  // with a debug environment it goes on
  EXPECT_EQ(Halts(), std::vector<uint32_t>{0xA0876});
  EXPECT_EQ(Quarl::mMmioCfgBase, 0u);
  EXPECT_NE(Table(), nullptr);
}

TEST_F(S3SaveTable, MmioConfigDisabledStopsTheMachineWithoutDebugEnvironment) {
  Smm.SetDebugEnvironment(false);
  P.bus.Msrs[0xC0010058] = 0xE0000000;
  try {
    Quarl::QelS3SaveLibConstructor();
    FAIL() << "the constructor returned";
  } catch (const Sim::MachineHalted& H) {
    EXPECT_EQ(H.Code, 0xA0876u);
  }
  EXPECT_EQ(Smm.smram.LiveBlocks(), 0u);  // halted before allocating anything
}

// ---- Allocation and event failures ----

TEST_F(S3SaveTable, PrivateDataAllocationFailure) {
  Smm.smram.FailNthAllocation(1);
  EXPECT_EQ(Quarl::QelS3SaveLibConstructor(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Halts(), std::vector<uint32_t>{0xA0882});
  EXPECT_EQ(Formats(), (std::vector<std::string>{"QelS3LibPrivateData allocation\n",
                                                 "QelS3LibPrivateData allocate fail\n"}));
  EXPECT_EQ(P.Pcd64[539], 0u);
  EXPECT_EQ(Smm.SmmProtocolNotifies(), 0u);
  EXPECT_EQ(Smm.smram.LiveBlocks(), 0u);
  EXPECT_EQ(Quarl::mBootScriptLockRegistration, nullptr);
  EXPECT_EQ(Quarl::mCloseTableHandler, nullptr);
  // Without the shared state a write still reaches the boot script.
  EXPECT_EQ(Write16(0xE0001000, 0x1234), 0);
  EXPECT_EQ(Recorder.Entries.size(), 1u);
}

TEST_F(S3SaveTable, TableAllocationFailureLeavesNoTableAndAppendsReportIt) {
  ProvideCommBuffer();
  Smm.smram.FailNthAllocation(2);  // private data first, then the table
  EXPECT_EQ(Quarl::QelS3SaveLibConstructor(), EFI_SUCCESS);
  EXPECT_EQ(P.Pcd64[540], 0u);
  EXPECT_EQ(ReadLe64(PrivateData() + 8), 0u);
  StartBootTimeRun();
  Lock();
  EXPECT_EQ(Write32(0xE0002000, 1), 7);
  EXPECT_EQ(Halts(), std::vector<uint32_t>{0xA0736});
  EXPECT_EQ(Log.Count("QelS3Lib table allocate fail\n"), 1u);
  // The close finds no table and says so.
  Sim::SmmCommunicationReceiver Receiver(P, &Smm);
  Log.Clear();
  ReadyToBoot();
  // The close failed (EFI_NOT_FOUND): the boot-time run reports it.
  EXPECT_EQ(Formats(), (std::vector<std::string>{"QelS3SaveCloseTableCallBack\n", "mQelS3LibPrivateData is NULL\n",
                                                 "QelS3SaveLib close request failed: %x\n", "TELVA_TP:[%x]\n"}));
  EXPECT_EQ(Closed(), 0);
}

TEST_F(S3SaveTable, RequestedSizeTooLargeForItsGuardAllocatesNothing) {
  P.Pcd64[541] = ~0ull - 1;
  EXPECT_EQ(Quarl::QelS3SaveLibConstructor(), EFI_SUCCESS);
  EXPECT_EQ(P.Pcd64[540], 0u);
  EXPECT_EQ(Table(), nullptr);
  EXPECT_EQ(Smm.smram.LiveBlocks(), 1u);  // the private data only
}

TEST_F(S3SaveTable, LockNotificationNotRegistered) {
  P.ForcedStatus["SmmRegisterProtocolNotify"] = EFI_OUT_OF_RESOURCES;
  EXPECT_EQ(Quarl::QelS3SaveLibConstructor(), EFI_UNSUPPORTED);
  EXPECT_EQ(Halts(), std::vector<uint32_t>{0xA0905});
  EXPECT_EQ(Log.Count("QelS3SaveLib create BootScriptLock Event fail\n"), 1u);
  EXPECT_EQ(Smm.SmmProtocolNotifies(), 0u);
  EXPECT_EQ(Smm.SmiHandlers(Quarl::kQelS3CloseRequestGuid), 0u);
  EXPECT_EQ(P.Pcd64[540], 0u);  // stopped before the table
}

TEST_F(S3SaveTable, CloseHandlerRegistrationErrorAndWarning) {
  P.ForcedStatus["SmiHandlerRegister"] = EFI_OUT_OF_RESOURCES;
  EXPECT_EQ(Quarl::QelS3SaveLibConstructor(), EFI_UNSUPPORTED);
  EXPECT_EQ(Halts(), std::vector<uint32_t>{0xA0922});
  EXPECT_EQ(Log.Count("QelS3SaveLib create CloseTable Event fail\n"), 1u);
  EXPECT_EQ(Quarl::mCloseTableHandler, nullptr);
  EXPECT_NE(Quarl::mBootScriptLockRegistration, nullptr);
  EXPECT_EQ(P.Pcd64[540], 0u);

  // A warning halts too but the constructor goes on to the table.
  LoadDriverState();
  P.Pcd64.clear();
  Ports.Clear();
  Log.Clear();
  P.ForcedStatus["SmiHandlerRegister"] = 4;  // EFI_WARN_BUFFER_TOO_SMALL
  EXPECT_EQ(Quarl::QelS3SaveLibConstructor(), EFI_SUCCESS);
  EXPECT_EQ(Halts(), std::vector<uint32_t>{0xA0922});
  EXPECT_EQ(Log.Count("QelS3SaveLib create CloseTable Event fail\n"), 0u);
  EXPECT_NE(Table(), nullptr);
}

// ---- The three phases ----

TEST_F(S3SaveTable, BeforeReadyToLockWritesGoToTheBootScriptOnly) {
  ASSERT_EQ(Quarl::QelS3SaveLibConstructor(), EFI_SUCCESS);
  const Bytes Before = TableBytes(0x4004);
  EXPECT_EQ(Write16(0xE0A00040, 0xBEEF), 0);
  const uint64_t V64 = 0x1122334455667788ull;
  EXPECT_EQ(Quarl::QelS3SaveMemWrite(4, 0xE0A00048, &V64), 0);
  ASSERT_EQ(Recorder.Entries.size(), 2u);
  EXPECT_EQ(Recorder.Entries[0].OpCode, 2u);
  EXPECT_EQ(Recorder.Entries[0].WidthCode, 1u);
  EXPECT_EQ(Recorder.Entries[0].Address, 0xE0A00040u);
  EXPECT_EQ(Recorder.Entries[0].Count, 1u);
  EXPECT_EQ(Recorder.Entries[0].Values, std::vector<uint64_t>{0xBEEF});
  EXPECT_EQ(Recorder.Entries[1].WidthCode, 3u);
  EXPECT_EQ(Recorder.Entries[1].Values, std::vector<uint64_t>{V64});

  // A failing boot script is a failure, and the table is still not touched.
  Recorder.Answer = EFI_OUT_OF_RESOURCES;
  EXPECT_EQ(Write32(0xE0A00050, 5), 7);
  Recorder.Answer = 0x4;  // a warning is a nonzero status too
  EXPECT_EQ(Write32(0xE0A00050, 5), 7);
  EXPECT_EQ(TableBytes(0x4004), Before);
  EXPECT_TRUE(Halts().empty());
}

TEST_F(S3SaveTable, BeforeReadyToLockWithoutSaveStateInterfaceFails) {
  Quarl::mS3SmmSaveState = nullptr;
  ASSERT_EQ(Quarl::QelS3SaveLibConstructor(), EFI_SUCCESS);
  EXPECT_EQ(Write16(0xE0A00040, 1), 7);
  EXPECT_EQ(NextOffset(), 48u);
}

TEST_F(S3SaveTable, OnlyTheSmmReadyToLockMarksTheBootScriptLocked) {
  ASSERT_EQ(Quarl::QelS3SaveLibConstructor(), EFI_SUCCESS);
  // Another SMM protocol, and the DXE one alone in the SMM database: nothing changes.
  static uint8_t Other = 0;
  Smm.InstallSmmProtocol({0x12345678, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}}, &Other);
  Smm.InstallSmmProtocol(EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID, &Other);
  EXPECT_EQ(Locked(), 0);
  // The platform installs the DXE protocol; its SMM core installs the SMM one.
  Sim::InstallSmmReadyToLock(P);
  EXPECT_EQ(Locked(), 1);
  EXPECT_NE(Smm.FindSmmProtocol(EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID), nullptr);
}

TEST_F(S3SaveTable, ReadyToLockAlreadyInstalledLocksAtOnce) {
  Sim::InstallSmmReadyToLock(P);
  ASSERT_EQ(Quarl::QelS3SaveLibConstructor(), EFI_SUCCESS);
  EXPECT_EQ(Locked(), 1);
  EXPECT_EQ(Quarl::mBootScriptLockRegistration, nullptr);  // nothing left to wait for
  EXPECT_EQ(Smm.SmmProtocolNotifies(), 0u);
  EXPECT_EQ(Write16(0xE0A00040, 0x5A5A), 0);
  EXPECT_TRUE(Recorder.Entries.empty());
  EXPECT_EQ(NextOffset(), 72u);
}

TEST_F(S3SaveTable, AfterReadyToLockA16BitWriteBecomesOneRecord) {
  CreateAndLock();
  const Bytes Expected = {0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,   // kind 3, width code 1
                          0x4C, 0x00, 0xA0, 0xE0, 0x00, 0x00, 0x00, 0x00,   // address
                          0xCD, 0xAB, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};  // value
  // The record is built on the stack: whatever the stack held, its unlisted bytes are zero.
  size_t End = 48;
  for (uint8_t Pattern : TestSupport::kDirtyPatterns) {
    SCOPED_TRACE(static_cast<int>(Pattern));
    TestSupport::DirtyStack(Pattern);
    EXPECT_EQ(Write16(0xE0A0004C, 0xABCD), 0);
    EXPECT_EQ(NextOffset(), End + 24);
    EXPECT_EQ(Sim::BytesAt(Table() + End, 24), Expected);
    End += 24;
  }
  EXPECT_EQ(Sim::BytesAt(Table() + End, 2), (Bytes{0x00, 0x00}));  // not written
  EXPECT_TRUE(Recorder.Entries.empty());
}

TEST_F(S3SaveTable, ValuesAreReadAtTheirWidthAndZeroExtended) {
  CreateAndLock();
  const uint8_t Source[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  const uint64_t Expected[] = {0x11, 0x2211, 0x44332211, 0x8877665544332211ull};
  for (UINT8 Width = 1; Width <= 4; ++Width) {
    ASSERT_EQ(Quarl::QelS3SaveMemWrite(Width, 0x1000 + Width, Source), 0);
    const uint8_t* R = Table() + 48 + 24 * (Width - 1);
    EXPECT_EQ(ReadLe16(R), 3);
    EXPECT_EQ(ReadLe32(R + 4), Width - 1u);
    EXPECT_EQ(ReadLe64(R + 8), 0x1000u + Width);
    EXPECT_EQ(ReadLe64(R + 16), Expected[Width - 1]);
  }
}

TEST_F(S3SaveTable, InvalidWidthAfterLockHaltsTwiceAndRecordsZeroes) {
  CreateAndLock();
  const uint64_t V = ~0ull;
  EXPECT_EQ(Quarl::QelS3SaveMemWrite(5, 0xE0000010, &V), 0);
  EXPECT_EQ(Halts(), (std::vector<uint32_t>{0xA0577, 0xA0606}));
  const uint8_t* R = Table() + 48;
  EXPECT_EQ(ReadLe32(R + 4), 0u);
  EXPECT_EQ(ReadLe64(R + 8), 0xE0000010u);
  EXPECT_EQ(ReadLe64(R + 16), 0u);
}

TEST_F(S3SaveTable, AfterTheCloseNothingIsRecorded) {
  ProvideCommBuffer();
  Sim::SmmCommunicationReceiver Receiver(P, &Smm);
  CreateAndLock();
  ASSERT_EQ(Write16(0xE0A00040, 1), 0);
  ReadyToBoot();
  ASSERT_EQ(Closed(), 1);
  const size_t Blocks = Smm.smram.LiveBlocks();
  const uint64_t V = 0x77;
  const size_t Trace = P.bus.Trace().size();
  EXPECT_EQ(Quarl::QelS3SaveMemWrite(1, 0xE0A00041, &V), 0);
  EXPECT_EQ(Write32(0xE0A00044, 2), 0);
  EXPECT_TRUE(Recorder.Entries.empty());
  EXPECT_EQ(Smm.smram.LiveBlocks(), Blocks);
  EXPECT_EQ(P.bus.Trace().size(), Trace);
  // The width is still checked.
  EXPECT_EQ(Quarl::QelS3SaveMemWrite(0, 0xE0A00041, &V), 0);
  EXPECT_EQ(Halts(), (std::vector<uint32_t>{0xA0577, 0xA0606}));
  // The receiver's copy, taken while the table existed, holds the one record.
  ASSERT_NE(Receiver.LastTableClose(), nullptr);
  EXPECT_EQ(Sim::DecodeS3Table(Receiver.LastTableClose()->Table).Records.size(), 1u);
}

// ---- Capacity and corruption ----

TEST_F(S3SaveTable, SixHundredEightyRecordsFitAndTheNextFails) {
  CreateAndLock();
  for (unsigned I = 0; I < 680; ++I) ASSERT_EQ(Write32(0xE0000000 + 4 * I, I), 0) << I;
  EXPECT_EQ(NextOffset(), 16368u);
  const uint8_t* Last = Table() + 16344;
  EXPECT_EQ(ReadLe64(Last + 8), 0xE0000000u + 4 * 679);
  EXPECT_EQ(ReadLe64(Last + 16), 679u);
  const Bytes Before = TableBytes(0x4004);
  EXPECT_EQ(Write32(0xE0000AA0, 680), 7);
  EXPECT_EQ(Halts(), std::vector<uint32_t>{0xA0753});
  EXPECT_EQ(Log.Count("No enough space for s3 data save\n"), 1u);
  EXPECT_EQ(TableBytes(0x4004), Before);
  EXPECT_EQ(NextOffset(), 16368u);
}

TEST_F(S3SaveTable, ARecordMustLeaveRoomForTheEndMark) {
  CreateAndLock();
  // 677 records of 24 bytes and 2 of 32 end at 16360: 24 bytes are left, 2 short of a
  // 24-byte record and the end mark.
  for (unsigned I = 0; I < 677; ++I) ASSERT_EQ(Quarl::QelS3TableAppend(3, 2, 0xE0000000 + 4 * I, I), 0);
  for (unsigned I = 0; I < 2; ++I) ASSERT_EQ(Quarl::QelS3TableAppend(1, 1, 2, 3, 4), 0);
  ASSERT_EQ(NextOffset(), 16360u);
  EXPECT_EQ(Write32(0xE0000AA0, 1), 7);
  EXPECT_EQ(Quarl::QelS3TableAppend(9, 1, 2), 7);
  EXPECT_EQ(Halts(), (std::vector<uint32_t>{0xA0753, 0xA0753}));
  EXPECT_EQ(NextOffset(), 16360u);
  EXPECT_EQ(TableBytes(0x4004).at(16360), 0);
}

TEST_F(S3SaveTable, DamagedTableRefusesEveryRecord) {
  struct Case {
    const char* Name;
    size_t Offset;
    uint64_t Value;
    unsigned Bytes;
    uint32_t Halt;
    const char* Message;
  };
  const Case Cases[] = {
      {"signature", 0, 'q', 1, 0xA0706, "QelS3Lib table Signature check fail\n"},
      {"guard", 0x4003, 0x00, 1, 0xA0711, "QelS3Lib table boundary check fail\n"},
      {"TableSize beyond the block", 32, 0x10000, 8, 0xA0711, "QelS3Lib table boundary check fail\n"},
      {"TableSize below the header", 32, 40, 8, 0xA0711, "QelS3Lib table boundary check fail\n"},
      {"NextOffset past the end mark", 40, 0x3FFF, 8, 0xA0711, "QelS3Lib table boundary check fail\n"},
      {"NextOffset that wraps", 40, ~0ull - 7, 8, 0xA0711, "QelS3Lib table boundary check fail\n"},
      {"NextOffset inside the header", 40, 8, 8, 0xA0711, "QelS3Lib table boundary check fail\n"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    LoadDriverState();
    P.Pcd64.clear();
    CreateAndLock();
    ASSERT_EQ(Write32(0xE0000000, 1), 0);
    uint8_t* At = Table() + C.Offset;
    if (C.Bytes == 1) At[0] = static_cast<uint8_t>(C.Value); else WriteLe64(At, C.Value);
    Ports.Clear();
    Log.Clear();
    const Bytes Before = TableBytes(0x4004);
    EXPECT_EQ(Write32(0xE0000004, 2), 7);
    EXPECT_EQ(Write32(0xE0000008, 3), 7);
    EXPECT_EQ(Halts(), (std::vector<uint32_t>{C.Halt, C.Halt}));
    EXPECT_EQ(Log.Count(C.Message), 2u);
    EXPECT_EQ(TableBytes(0x4004), Before);
    EXPECT_EQ(Quarl::QelS3TableCheck(), 7);
  }
}

TEST_F(S3SaveTable, EveryRecordKindHasItsLayout) {
  const UINT64 A[6] = {0xA0A0A0A0A0A0A0A0ull, 0xA1A1A1A1A1A1A1A1ull, 0xA2A2A2A2A2A2A2A2ull,
                       0xA3A3A3A3A3A3A3A3ull, 0xA4A4A4A4A4A4A4A4ull, 0xA5A5A5A5A5A5A5A5ull};
  // Each field: byte offset, bytes, operand. Bytes not listed are zero.
  struct Field {
    unsigned Offset, Bytes, Operand;
  };
  struct Case {
    UINT16 Kind;
    UINTN Size;
    std::vector<Field> Fields;
  };
  const std::vector<Field> Wide = {{4, 4, 0}, {8, 8, 1}, {16, 8, 2}, {24, 8, 3}, {32, 8, 4}};
  const std::vector<Field> Port = {{4, 4, 0}, {8, 2, 1}, {16, 8, 2}, {24, 8, 3}, {32, 8, 4}, {40, 8, 5}};
  auto First = [](const std::vector<Field>& F, size_t N) { return std::vector<Field>(F.begin(), F.begin() + N); };
  const Case Cases[] = {
      {0, 24, First(Wide, 3)}, {1, 32, First(Wide, 4)}, {2, 40, First(Wide, 5)},
      {3, 24, First(Wide, 3)}, {4, 32, First(Wide, 4)}, {5, 40, First(Wide, 5)},
      {6, 32, First(Port, 4)}, {7, 40, First(Port, 5)}, {8, 48, First(Port, 6)},
      {9, 24, {{8, 8, 0}, {16, 8, 1}}},
  };
  CreateAndLock();
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Kind);
    Bytes Expected(C.Size, 0);
    Expected[0] = static_cast<uint8_t>(C.Kind);
    for (const Field& F : C.Fields) std::memcpy(Expected.data() + F.Offset, &A[F.Operand], F.Bytes);
    // Into a buffer that is not clear, the encoder stores the listed fields and nothing past
    // the record.
    Bytes Record(96, 0xAF);
    UINTN Size = 0;
    Quarl::QelS3RecordEncode(C.Kind, A, 6, Record.data(), &Size);
    ASSERT_EQ(Size, C.Size);
    for (const Field& F : C.Fields) {
      EXPECT_EQ(Bytes(Record.begin() + F.Offset, Record.begin() + F.Offset + F.Bytes),
                Bytes(Expected.begin() + F.Offset, Expected.begin() + F.Offset + F.Bytes));
    }
    EXPECT_EQ(ReadLe16(Record.data()), C.Kind);
    EXPECT_EQ(Bytes(Record.begin() + C.Size, Record.end()), Bytes(96 - C.Size, 0xAF));
    // Appended from a stack that is not clear, the record's unlisted bytes are zero.
    for (uint8_t Pattern : TestSupport::kDirtyPatterns) {
      SCOPED_TRACE(static_cast<int>(Pattern));
      const uint64_t At = NextOffset();
      TestSupport::DirtyStack(Pattern);
      ASSERT_EQ(Quarl::QelS3TableAppendOperands(C.Kind, A, 6), 0);
      ASSERT_EQ(NextOffset(), At + C.Size);
      EXPECT_EQ(Sim::BytesAt(Table() + At, C.Size), Expected);
    }
  }
  EXPECT_TRUE(Halts().empty());
}

TEST_F(S3SaveTable, UnknownKindHaltsAndAddsNothing) {
  CreateAndLock();
  Bytes Record(96, 0xAF);
  UINTN Size = 99;
  const UINT64 A[3] = {1, 2, 3};
  Quarl::QelS3RecordEncode(10, A, 3, Record.data(), &Size);
  EXPECT_EQ(Size, 0u);
  EXPECT_EQ(Quarl::QelS3TableAppend(10, 1, 2, 3), 0);
  EXPECT_EQ(Halts(), (std::vector<uint32_t>{0xA0694, 0xA0694}));
  EXPECT_EQ(NextOffset(), 48u);
  // Other kinds are appended with their own sizes.
  EXPECT_EQ(Quarl::QelS3TableAppend(8, 1, 2, 3, 4, 5, 6), 0);
  EXPECT_EQ(Quarl::QelS3TableAppend(9, 7, 8), 0);
  EXPECT_EQ(NextOffset(), 48u + 48 + 24);
}

// ---- The close ----

TEST_F(S3SaveTable, CloseWritesTheEndMarkSendsTheMessageAndReleasesTheTable) {
  ProvideCommBuffer();
  Sim::SmmCommunicationReceiver Receiver(P, &Smm);
  CreateAndLock();
  ASSERT_EQ(Write16(0xE0A00040, 0x1234), 0);
  ASSERT_EQ(Write32(0xE0A00044, 0xCAFEF00D), 0);
  uint8_t* TableAt = Table();
  Log.Clear();
  ReadyToBoot();

  EXPECT_EQ(Formats(), std::vector<std::string>{"QelS3SaveCloseTableCallBack\n"});
  EXPECT_TRUE(Halts().empty());
  EXPECT_EQ(P.OpenEvents(), 0u);  // the boot-time run's event closed itself
  EXPECT_EQ(Closed(), 1);
  EXPECT_EQ(Locked(), 1);
  EXPECT_FALSE(Smm.smram.Owns(TableAt));                // released
  EXPECT_EQ(ReadPointer(PrivateData() + 8), TableAt);  // Table keeps the old address

  // The request: our GUID, MessageLength 8, command 1 and four zero bytes, in runtime-services
  // data allocated before the lock.
  ASSERT_EQ(Receiver.Calls.size(), 1u);
  EXPECT_EQ(Receiver.Calls[0].Type, EfiRuntimeServicesData);
  Bytes Request = {0x41, 0x6C, 0x2B, 0x8E, 0xD5, 0x37, 0x90, 0x4A, 0xB1, 0x6E, 0x52, 0xC9, 0x0D, 0x7A, 0xE3, 0x14,
                   0x08, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Receiver.Calls[0].Bytes, Request);
  EXPECT_EQ(Receiver.Calls[0].Status, EFI_SUCCESS);

  // The message: GUID, MessageLength 16, Command 1, four zero bytes, private data address.
  Bytes Message = {0xF0, 0x61, 0x40, 0x5C, 0x51, 0xD0, 0x43, 0x4F, 0xBC, 0x23, 0x5E, 0x5E, 0x89, 0xB3, 0xCE, 0xC0,
                   0x10, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0};
  for (int I = 0; I < 8; ++I) Message.push_back(static_cast<uint8_t>(Addr(PrivateData()) >> (8 * I)));
  EXPECT_EQ(Sim::BytesAt(CommBuffer, 40), Message);
  ASSERT_EQ(Receiver.Messages.size(), 1u);
  const Sim::SmmCommunicateMessage& M = Receiver.Messages[0];
  EXPECT_EQ(M.CommSize, 40u);
  EXPECT_EQ(M.Bytes, Message);
  ASSERT_TRUE(M.TableClose) << M.Refused;
  EXPECT_TRUE(M.InSmram);  // delivered from SMRAM; PCD 542's buffer holds a copy
  EXPECT_EQ(M.TableAddress, Addr(TableAt));

  // At the handoff: the records, then 0xFFFF at NextOffset 96 (which does not move).
  ASSERT_EQ(M.Table.size(), 0x4004u);
  EXPECT_EQ(ReadLe64(M.Table.data() + 40), 96u);
  EXPECT_EQ(ReadLe16(M.Table.data() + 48), 3);
  EXPECT_EQ(ReadLe16(M.Table.data() + 72), 3);
  EXPECT_EQ(ReadLe64(M.Table.data() + 88), 0xCAFEF00Du);
  EXPECT_EQ(ReadLe16(M.Table.data() + 96), 0xFFFF);
  EXPECT_EQ(M.Table[98], 0);
  EXPECT_EQ(M.PrivateData[1], 0);  // the flag is set only once the receiver has returned
}

// Only the first well-formed request closes: any request not of exactly 8 bytes with command 1
// wholly inside a fixed communication buffer is refused (test point 0xA0846, its message) and
// changes nothing in SMRAM; once a well-formed one was handled the handler is gone.
TEST_F(S3SaveTable, RefusedCloseRequestsChangeNothing) {
  ProvideCommBuffer();
  Sim::SmmCommunicationReceiver Receiver(P, &Smm);
  CreateAndLock();
  ASSERT_EQ(Write16(0xE0A00040, 0x1234), 0);
  const auto SmramBytes = [&] {
    Sim::SmramGuard::InstrumentScope Reading;
    return Sim::BytesAt(reinterpret_cast<const void*>(Smm.smram.Base()), Smm.smram.RegionSize());
  };
  struct Case {
    const char* Name;
    Bytes Data;
    uint64_t Length;
  } Malformed[] = {
      {"seven bytes", {1, 0, 0, 0, 0, 0, 0}, 7},
      {"nine bytes", {1, 0, 0, 0, 0, 0, 0, 0, 0}, 9},
      {"no data", {}, 0},
      {"another command", {2, 0, 0, 0, 0, 0, 0, 0}, 8},
  };
  for (const Case& C : Malformed) {
    SCOPED_TRACE(C.Name);
    const Bytes Before = SmramBytes();
    const size_t Blocks = Smm.smram.LiveBlocks();
    Ports.Writes.clear();
    Log.Clear();
    EXPECT_EQ(SendRequest(C.Data, C.Length), EFI_ACCESS_DENIED);
    EXPECT_EQ(SmramBytes(), Before);
    EXPECT_EQ(Smm.smram.LiveBlocks(), Blocks);
    EXPECT_EQ(Ports.Port80Codes(), std::vector<uint32_t>{0xB00A0846});
    EXPECT_EQ(Formats(), (std::vector<std::string>{"QelS3Lib close request refused\n", "TELVA_TP:[%x]\n"}));
  }
  // A request in SMRAM, or in boot-services data, is refused by the SMM core before any handler.
  EXPECT_EQ(SendRequest({1, 0, 0, 0, 0, 0, 0, 0}, 8, EfiBootServicesData), EFI_ACCESS_DENIED);
  EXPECT_EQ(Closed(), 0);
  {
    VOID* InSmram = nullptr;
    ASSERT_EQ(Smm.smram.Allocate(EfiRuntimeServicesData, 32, &InSmram), EFI_SUCCESS);
    uint8_t* R = static_cast<uint8_t*>(InSmram);
    std::memset(R, 0, 32);
    std::memcpy(R, &Quarl::kQelS3CloseRequestGuid, 16);
    WriteLe64(R + 16, 8);
    R[24] = 1;
    UINTN Size = 32;
    EXPECT_EQ(Receiver.Protocol.Communicate(&Receiver.Protocol, InSmram, &Size), EFI_ACCESS_DENIED);
    EXPECT_EQ(Closed(), 0);
    Smm.smram.Free(InSmram);
  }
  // None of them used up the first request: the next good one closes.
  EXPECT_EQ(SendRequest({1, 0, 0, 0, 0, 0, 0, 0}, 8), EFI_SUCCESS);
  ASSERT_EQ(Closed(), 1);
  ASSERT_EQ(Receiver.Messages.size(), 1u);

  // The handler was taken back: a second request reaches no handler, and the boot-time run's own
  // request at ready-to-boot neither; the run reports its failed request (0xA0849).
  const Bytes After = SmramBytes();
  const Bytes MessageAfter = Sim::BytesAt(CommBuffer, 40);
  Ports.Writes.clear();
  EXPECT_EQ(Smm.SmiHandlers(Quarl::kQelS3CloseRequestGuid), 0u);
  EXPECT_EQ(SendRequest({1, 0, 0, 0, 0, 0, 0, 0}, 8), EFI_NOT_FOUND);
  ReadyToBoot();
  EXPECT_EQ(SmramBytes(), After);
  EXPECT_EQ(Sim::BytesAt(CommBuffer, 40), MessageAfter);
  EXPECT_EQ(Receiver.Messages.size(), 1u);
  EXPECT_EQ(Smm.smram.BadFrees(), 0u);
  EXPECT_EQ(Ports.Port80Codes(), (std::vector<uint32_t>{0xB00A0849}));
  EXPECT_TRUE(Halts().empty());
}

// A request's time: before the boot script is locked it is refused and the handler stays for the
// request of its time; after the SMM core's notice that the boot was handed to the OS it is
// refused and the handler is taken back, so the OS can never decide when the table is handed off.
TEST_F(S3SaveTable, CloseRequestsOnlyWhileLockedAndBeforeTheOs) {
  ProvideCommBuffer();
  Sim::SmmCommunicationReceiver Receiver(P, &Smm);
  ASSERT_EQ(Quarl::QelS3SaveLibConstructor(), EFI_SUCCESS);
  StartBootTimeRun();
  // Early: the regions are known (captured), but the boot script is not locked yet.
  Quarl::CaptureFixedCommRegions();
  Log.Clear();
  EXPECT_EQ(SendRequest({1, 0, 0, 0, 0, 0, 0, 0}, 8), EFI_ACCESS_DENIED);
  EXPECT_EQ(Log.Count("QelS3Lib close request refused: boot script not locked\n"), 1u);
  EXPECT_EQ(Smm.SmiHandlers(Quarl::kQelS3CloseRequestGuid), 1u);
  Lock();
  // Late: the OS loader called ExitBootServices.
  static uint8_t Notice = 0;
  ASSERT_EQ(Smm.InstallSmmProtocol(SMM_EXIT_BOOT_SERVICES_PROTOCOL_GUID, &Notice), EFI_SUCCESS);
  Ports.Writes.clear();
  Log.Clear();
  EXPECT_EQ(SendRequest({1, 0, 0, 0, 0, 0, 0, 0}, 8), EFI_ACCESS_DENIED);
  EXPECT_EQ(Log.Count("QelS3Lib close request refused: boot handed to the OS\n"), 1u);
  EXPECT_EQ(Ports.Port80Codes(), std::vector<uint32_t>{0xB00A0846});
  EXPECT_EQ(Smm.SmiHandlers(Quarl::kQelS3CloseRequestGuid), 0u);
  EXPECT_EQ(SendRequest({1, 0, 0, 0, 0, 0, 0, 0}, 8), EFI_NOT_FOUND);
  EXPECT_EQ(Closed(), 0);
  EXPECT_TRUE(Receiver.Messages.empty());
  ASSERT_TRUE(Smm.smram.Owns(Table()));
}

// The receiver refuses the message (a platform whose receiver cannot keep the table): TableClosed
// stays 0, the table is not released and stays usable, and the refusal is reported in SMM
// (0xA0848) and returned to the boot-time run, which reports it too (0xA0849).
TEST_F(S3SaveTable, CloseRefusedByTheReceiverLeavesTheTableOpen) {
  ProvideCommBuffer();
  Sim::SmmCommunicationReceiver Receiver(P, &Smm);
  Receiver.RefuseEvery = true;
  CreateAndLock();
  ASSERT_EQ(Write16(0xE0A00040, 0x1234), 0);
  uint8_t* TableAt = Table();
  Ports.Writes.clear();
  Log.Clear();
  ReadyToBoot();
  EXPECT_EQ(Receiver.Calls.back().Status, EFI_ACCESS_DENIED);
  EXPECT_EQ(Closed(), 0);
  ASSERT_TRUE(Smm.smram.Owns(TableAt));
  EXPECT_EQ(Ports.Port80Codes(), (std::vector<uint32_t>{0xB00A0848, 0xB00A0849}));
  EXPECT_EQ(Log.Count("QelS3Lib close message not accepted (%x), table stays open\n"), 1u);
  EXPECT_EQ(Log.Count("QelS3SaveLib close request failed: %x\n"), 1u);
  EXPECT_TRUE(Halts().empty());
  EXPECT_EQ(Write16(0xE0A00042, 0x5678), 0);  // records still go in (over the end mark)
  EXPECT_EQ(NextOffset(), 96u);
}

// No SMM communication protocol at ready-to-boot: the boot-time run cannot ask, the table is not
// touched and stays open.
TEST_F(S3SaveTable, CloseWithoutCommunicationProtocolLeavesTheTableOpen) {
  ProvideCommBuffer();
  CreateAndLock();
  ASSERT_EQ(Write16(0xE0A00040, 0x1234), 0);
  Log.Clear();
  ReadyToBoot();
  EXPECT_EQ(Halts(), std::vector<uint32_t>{0xA0840});
  EXPECT_EQ(Formats(), std::vector<std::string>{"QelS3SaveLib locate SmmCommunicationProtocol fail \n"});
  EXPECT_EQ(Closed(), 0);
  ASSERT_TRUE(Smm.smram.Owns(Table()));
  EXPECT_EQ(ReadLe16(Table() + 72), 0);
  EXPECT_EQ(Write16(0xE0A00042, 0x5678), 0);
  EXPECT_EQ(NextOffset(), 96u);
}

// No receiver of the close message: the table keeps its end mark but stays open, and later
// records still go in, over the end mark.
TEST_F(S3SaveTable, CloseWithoutReceiverLeavesTheTableOpen) {
  ProvideCommBuffer();
  Sim::SmmCommunicationReceiver Receiver(P, &Smm);
  Receiver.RemoveCloseReceiver();
  CreateAndLock();
  ASSERT_EQ(Write16(0xE0A00040, 0x1234), 0);
  Log.Clear();
  ReadyToBoot();
  EXPECT_EQ(Halts(), std::vector<uint32_t>{0xA0840});
  EXPECT_EQ(Formats(), (std::vector<std::string>{"QelS3SaveCloseTableCallBack\n",
                                                 "QelS3SaveLib locate SmmCommunicationProtocol fail \n",
                                                 "QelS3SaveLib close request failed: %x\n", "TELVA_TP:[%x]\n"}));
  EXPECT_TRUE(Receiver.Messages.empty());
  EXPECT_EQ(Closed(), 0);
  ASSERT_TRUE(Smm.smram.Owns(Table()));
  EXPECT_EQ(ReadLe16(Table() + 72), 0xFFFF);
  EXPECT_EQ(Write16(0xE0A00042, 0x5678), 0);
  EXPECT_EQ(ReadLe16(Table() + 72), 3);
  EXPECT_EQ(NextOffset(), 96u);
}

TEST_F(S3SaveTable, CloseWithoutCommunicationBufferHalts) {
  Sim::SmmCommunicationReceiver Receiver(P, &Smm);
  CreateAndLock();
  ReadyToBoot();
  EXPECT_EQ(Halts(), std::vector<uint32_t>{0xA0826});
  EXPECT_TRUE(Receiver.Messages.empty());
  EXPECT_EQ(Closed(), 0);
  EXPECT_EQ(ReadLe16(Table() + 48), 0xFFFF);
}

// Token 542 naming memory in SMRAM, running into it, or in memory the OS may take (boot-services
// data): nothing is written there, nothing is sent, the table stays open (test point 0xA0828 and
// its message).
TEST_F(S3SaveTable, CloseMessageBufferInSmramIsRefused) {
  Sim::SmmCommunicationReceiver Receiver(P, &Smm);
  VOID* Block = nullptr;
  ASSERT_EQ(Smm.smram.Allocate(EfiRuntimeServicesData, 64, &Block), EFI_SUCCESS);
  std::memset(Block, 0x5A, 64);
  VOID* BootBlock = nullptr;
  ASSERT_EQ(P.pool.Allocate(EfiBootServicesData, 64, &BootBlock), EFI_SUCCESS);
  std::memset(BootBlock, 0x5A, 64);
  const uint64_t Cases[] = {Addr(Block), Smm.smram.Base() - 8, Addr(BootBlock)};
  for (const uint64_t Buffer : Cases) {
    SCOPED_TRACE(Buffer);
    LoadDriverState();
    P.Pcd64.clear();
    Ports.Writes.clear();
    Log.Clear();
    P.Pcd64[542] = Buffer;
    CreateAndLock();
    const Bytes Before = Sim::BytesAt(Block, 64);
    const Bytes BootBefore = Sim::BytesAt(BootBlock, 64);
    EXPECT_EQ(Quarl::QelS3SaveCloseTable(), EFI_ACCESS_DENIED);
    EXPECT_EQ(Sim::BytesAt(Block, 64), Before);
    EXPECT_EQ(Sim::BytesAt(BootBlock, 64), BootBefore);
    EXPECT_TRUE(Receiver.Messages.empty());
    EXPECT_EQ(Closed(), 0);
    EXPECT_EQ(Ports.Port80Codes(), std::vector<uint32_t>{0xB00A0828});
    EXPECT_EQ(Log.Count("QelS3Lib close message buffer is not a fixed communication buffer\n"), 1u);
    P.UninstallProtocol(EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID);
    Smm.UninstallSmmProtocol(EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID);
  }
  Smm.smram.Free(Block);
  P.pool.Free(BootBlock);
}

TEST_F(S3SaveTable, CloseOfADamagedTableSendsNothing) {
  ProvideCommBuffer();
  Sim::SmmCommunicationReceiver Receiver(P, &Smm);
  CreateAndLock();
  WriteLe64(Table() + 40, 0x5000);  // NextOffset beyond the table: no end mark may be written there
  ReadyToBoot();
  EXPECT_EQ(Halts(), std::vector<uint32_t>{0xA0711});
  EXPECT_TRUE(Receiver.Messages.empty());
  EXPECT_EQ(Closed(), 0);
}

// ---- Joining state another driver published ----

TEST_F(S3SaveTable, JoiningExistingStateAllocatesNothingAndSharesTheTable) {
  // The first driver's constructor, then this driver loads into the same platform.
  ASSERT_EQ(Quarl::QelS3SaveLibConstructor(), EFI_SUCCESS);
  uint8_t* Shared = PrivateData();
  const size_t Blocks = Smm.smram.LiveBlocks();
  const size_t Events = P.OpenEvents();
  LoadDriverState();
  Quarl::mS3SmmSaveState = &Recorder.Protocol;
  Log.Clear();
  P.ServiceCalls.clear();

  EXPECT_EQ(Quarl::QelS3SaveLibConstructor(), EFI_SUCCESS);
  EXPECT_EQ(PrivateData(), Shared);
  EXPECT_EQ(Smm.smram.LiveBlocks(), Blocks);
  EXPECT_EQ(P.OpenEvents(), Events);
  EXPECT_EQ(Quarl::mBootScriptLockRegistration, nullptr);
  EXPECT_EQ(Quarl::mCloseTableHandler, nullptr);
  EXPECT_EQ(Smm.SmiHandlers(Quarl::kQelS3CloseRequestGuid), 1u);  // the first driver's alone
  EXPECT_TRUE(Log.Messages.empty());
  for (const std::string& Call : P.ServiceCalls) {
    EXPECT_NE(Call, "SmmRegisterProtocolNotify");
    EXPECT_NE(Call, "SmiHandlerRegister");
    EXPECT_NE(Call, "SmmAllocatePool");
  }
  // The first driver's notification marks the shared data; this driver's records follow.
  Sim::InstallSmmReadyToLock(P);
  EXPECT_EQ(Write16(0xE0A00040, 0x4242), 0);
  EXPECT_EQ(ReadLe64(Table() + 40), 72u);
  EXPECT_EQ(ReadLe64(Table() + 64), 0x4242u);
}

TEST_F(S3SaveTable, JoinedTableClaimingMoreThanTheLibrarysSizeIsRefused) {
  // Another driver's table says TableSize 0x10000, guard word in place. Nothing tells how
  // large its block really is beyond the 0x4000 every table of this library has, so it is
  // refused rather than read and written up to 0x10000.
  void* Shared = nullptr;
  void* Foreign = nullptr;
  Smm.smram.Allocate(EfiRuntimeServicesData, 16, &Shared);
  Smm.smram.Allocate(EfiRuntimeServicesData, 0x10004, &Foreign);
  std::memset(Shared, 0, 16);
  std::memset(Foreign, 0, 0x10004);
  uint8_t* T = static_cast<uint8_t*>(Foreign);
  WriteLe32(T, 0x54335351);
  WriteLe32(T + 4, 1);
  WriteLe64(T + 32, 0x10000);
  WriteLe64(T + 40, 48);
  WriteLe32(T + 0x10000, 0x01558844);
  WritePointer(static_cast<uint8_t*>(Shared) + 8, Foreign);
  P.Pcd64[539] = Addr(Shared);
  P.Pcd64[540] = Addr(Foreign);
  ASSERT_EQ(Quarl::QelS3SaveLibConstructor(), EFI_SUCCESS);
  static_cast<uint8_t*>(Shared)[0] = 1;  // locked
  EXPECT_EQ(Write32(0xE0000000, 1), 7);
  EXPECT_EQ(Halts(), std::vector<uint32_t>{0xA0711});
  EXPECT_EQ(ReadLe64(T + 40), 48u);
  Smm.smram.Free(Foreign);
  Smm.smram.Free(Shared);
}

TEST_F(S3SaveTable, JoiningPrivateDataWithoutTableCreatesTheTable) {
  void* Shared = nullptr;
  Smm.smram.Allocate(EfiRuntimeServicesData, 16, &Shared);
  std::memset(Shared, 0, 16);
  P.Pcd64[539] = Addr(Shared);
  EXPECT_EQ(Quarl::QelS3SaveLibConstructor(), EFI_SUCCESS);
  ASSERT_EQ(PrivateData(), Shared);
  EXPECT_EQ(P.OpenEvents(), 0u);
  ASSERT_NE(Table(), nullptr);
  EXPECT_EQ(P.Pcd64[540], Addr(Table()));
  EXPECT_EQ(ReadLe32(Table()), 0x54335351u);
}

// Each operation reads every shared field it needs once and uses what it checked: a writer
// that moves NextOffset (or anything else) after the check changes nothing the record or the
// end mark is written through.
TEST_F(S3SaveTable, OperationsReadEachSharedFieldOnceAndUseWhatTheyChecked) {
  ProvideCommBuffer();
  CreateAndLock();
  uint8_t* T = Table();
  SharedReadWatch Watch;
  // Between the check of NextOffset (48) and its use, it is made to point far outside.
  gChangeAt = T + 0x4000;  // the guard word, read after NextOffset
  gChangeField = T + 40;
  gChangeValue = 0x7FFFFFF0;
  EXPECT_EQ(Write16(0xE0A00040, 0x4242), 0);
  EXPECT_EQ(ReadLe16(T + 48), 3u);  // the record went where NextOffset pointed when checked
  EXPECT_EQ(ReadLe64(T + 56), 0xE0A00040u);
  EXPECT_EQ(ReadLe64(T + 40), 72u);
  const std::map<const UINT8*, unsigned> Once = {
      {PrivateData() + 0, 1}, {PrivateData() + 1, 1}, {PrivateData() + 8, 1},
      {T + 0, 1},             {T + 32, 1},            {T + 40, 1},  {T + 0x4000, 1}};
  EXPECT_EQ(gSharedReads, Once);

  // The close (no receiver here, so the table stays to be looked at): the end mark goes at the
  // NextOffset it checked.
  gSharedReads.clear();
  gChangeValue = 0x100;
  Quarl::QelS3SaveCloseTable();
  EXPECT_EQ(ReadLe16(T + 72), 0xFFFFu);
  EXPECT_EQ(ReadLe16(T + 0x100), 0u);
  const std::map<const UINT8*, unsigned> CloseOnce = {
      {PrivateData() + 1, 1}, {PrivateData() + 8, 1}, {T + 0, 1}, {T + 32, 1}, {T + 40, 1}, {T + 0x4000, 1}};
  EXPECT_EQ(gSharedReads, CloseOnce);
}

// A Table field changed after the join to name memory outside SMRAM: no operation reads or
// writes it; each refuses with test point 0xA0890 and its message.
TEST_F(S3SaveTable, TableRenamedOutsideSmramIsNeverTouched) {
  ProvideCommBuffer();
  CreateAndLock();
  std::vector<uint8_t> Boot(0x4004, 0);
  WriteLe32(Boot.data(), 0x54335351);
  WriteLe64(Boot.data() + 32, 0x4000);
  WriteLe64(Boot.data() + 40, 48);
  WriteLe32(Boot.data() + 0x4000, 0x01558844);
  const std::vector<uint8_t> Before = Boot;
  WritePointer(PrivateData() + 8, Boot.data());
  Ports.Writes.clear();
  Log.Clear();
  EXPECT_EQ(Write32(0xE0000000, 1), 7);
  Quarl::QelS3SaveCloseTable();
  EXPECT_EQ(Boot, Before);
  EXPECT_EQ(Closed(), 0);
  EXPECT_EQ(Ports.Port80Codes(), (std::vector<uint32_t>{0xB00A0890, 0xB00A0890}));
  const std::vector<std::string> F = Formats();
  EXPECT_EQ(std::count(F.begin(), F.end(), "QelS3Lib table outside SMRAM\n"), 2);
}

// Shared state is joined only when the private data and the whole table it names (0x4004 bytes,
// the most any table of the library spans) lie inside SMRAM. Otherwise nothing is written
// through it (the blocks keep their bytes, no token changes, nothing is allocated), the
// refusal shows test point 0xA0890 with its message, and no write is recorded.
TEST_F(S3SaveTable, SharedStateNotWhollyInSmramIsNotJoined) {
  const uint8_t* SmramBase = reinterpret_cast<const uint8_t*>(Smm.smram.Base());
  const size_t SmramSize = Smm.smram.RegionSize();
  std::vector<uint8_t> Boot(0x8000, 0);  // boot-time memory, outside SMRAM
  void* Block = nullptr;
  ASSERT_EQ(Smm.smram.Allocate(EfiRuntimeServicesData, 0x4004, &Block), EFI_SUCCESS);
  uint8_t* InSmram = static_cast<uint8_t*>(Block);
  struct Case {
    const char* Name;
    uint64_t Private;
    uint64_t Table;  // 0: none named
  } Cases[] = {
      {"private data in boot-time memory", Addr(Boot.data()), 0},
      {"private data straddling the end of SMRAM", Addr(SmramBase + SmramSize - 8), 0},
      {"table in boot-time memory", Addr(InSmram), Addr(Boot.data())},
      {"table running past the end of SMRAM", Addr(InSmram), Addr(SmramBase + SmramSize - 0x4000)},
      {"table whose end would wrap", Addr(InSmram), ~0ull - 0x100},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    LoadDriverState();
    Log.Clear();
    Ports.Writes.clear();
    P.Pcd64.clear();
    P.Pcd64[539] = C.Private;
    uint8_t* Private = reinterpret_cast<uint8_t*>(C.Private);
    Bytes Before;
    if (Private != SmramBase + SmramSize - 8) {
      std::memset(Private, 0, 16);
      WriteLe64(Private + 8, C.Table);
      Before = Sim::BytesAt(Private, 16);
    }
    const size_t Blocks = Smm.smram.LiveBlocks();
    Quarl::QelS3SaveLibConstructor();
    EXPECT_EQ(PrivateData(), nullptr);
    EXPECT_EQ(Smm.smram.LiveBlocks(), Blocks);
    EXPECT_EQ(P.Pcd64[539], C.Private);
    EXPECT_EQ(P.Pcd64.count(540) == 0 || P.Pcd64[540] == 0, true);
    if (!Before.empty()) EXPECT_EQ(Sim::BytesAt(Private, 16), Before);
    EXPECT_EQ(Ports.Port80Codes(), std::vector<uint32_t>{0xB00A0890});
    EXPECT_EQ(Formats(), (std::vector<std::string>{"QelS3Lib shared data outside SMRAM, not joined\n",
                                                   "TELVA_TP:[%x]\n"}));
    // Nothing is recorded and nothing is closed through a block that was not joined.
    Sim::InstallSmmReadyToLock(P);
    Write32(0xE0000000, 1);
    Quarl::QelS3SaveCloseTable();
    if (!Before.empty()) EXPECT_EQ(Sim::BytesAt(Private, 16), Before);
    P.UninstallProtocol(EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID);
    Smm.UninstallSmmProtocol(EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID);
  }
  EXPECT_TRUE(std::all_of(Boot.begin(), Boot.end(), [](uint8_t B) { return B == 0; }));
  Smm.smram.Free(Block);
}

}  // namespace
