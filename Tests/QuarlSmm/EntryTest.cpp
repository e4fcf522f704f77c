// SPDX-License-Identifier: BSD-2-Clause-Patent
// The driver's entry: order of set-up and body, handler registration and its failures,
// lookups that find nothing, and the tear-down.
#include "Library/ByteAccess.h"
#include "Protocol/HeapList.h"
#include "Protocol/S3SmmSaveState.h"
#include "QuarlSmm/HobList.h"
#include "QuarlSmm/S3SaveTable/S3SaveTable.h"
#include "Simulator/Firmware/DebugLog.h"
#include "Simulator/Firmware/HobListBuilder.h"
#include "Tests/QuarlSmm/QuarlSmmFixture.h"

namespace QuarlSmmTesting {
namespace {

using Strings = std::vector<std::string>;

Strings Slice(const Strings& S, size_t From, size_t To) { return Strings(S.begin() + From, S.begin() + To); }

class EntryTest : public QuarlSmmTest {};

TEST_F(EntryTest, SetUpThenBodyInOrderWithChipsetConfiguration) {
  InstallChipsetConfig();
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);

  const Strings& Calls = P.ServiceCalls;
  ASSERT_GE(Calls.size(), 21u);
  // SMM base (asked whether this is the run in SMM), SMM access (size, buffer, descriptors), S3
  // save-state interface.
  EXPECT_EQ(Slice(Calls, 0, 9), (Strings{"LocateProtocol", "InSmm", "LocateProtocol", "GetSmstLocation",
                                         "LocateProtocol", "GetCapabilities", "SmmAllocatePool", "GetCapabilities",
                                         "SmmLocateProtocol"}));
  // Heap list published (no heap HOBs), chipset configuration, 4 software SMIs, 3 sleep states.
  const Strings Tail = {"LocateProtocol", "InstallProtocolInterface", "LocateProtocol", "SmmLocateProtocol",
                        "SwSmiRegister",  "SwSmiRegister",            "SwSmiRegister",  "SwSmiRegister",
                        "SmmLocateProtocol", "SxRegister", "SxRegister", "SxRegister"};
  EXPECT_EQ(Slice(Calls, Calls.size() - Tail.size(), Calls.size()), Tail);
  // The S3 save table constructor ran between the save-state lookup and the heap list.
  const Strings Middle = Slice(Calls, 9, Calls.size() - Tail.size());
  EXPECT_NE(std::find(Middle.begin(), Middle.end(), "PcdGet64"), Middle.end());
  EXPECT_NE(P.Pcd64[539], 0u);

  // Test points of the body, and nothing in the entry touched memory-mapped registers.
  EXPECT_EQ(Port80(), (std::vector<uint32_t>{0xB000AFB4, 0xB000AFB5}));
  EXPECT_TRUE(TraceOf(Sim::AccessKind::MemRead).empty());
  EXPECT_TRUE(TraceOf(Sim::AccessKind::MemWrite).empty());

  EXPECT_EQ(Quarl::mSystemTable, P.SystemTable());
  EXPECT_EQ(Quarl::mBootServices, P.BootServices());
  EXPECT_EQ(Quarl::mSmst, &Smm.Smst);
  EXPECT_EQ(Quarl::mPciExpressBase, 0xE0000000u);
  EXPECT_EQ(Quarl::mSmramRangeCount, 1u);
  ASSERT_NE(Quarl::mSmramRanges, nullptr);
  EXPECT_EQ(Quarl::mSmramRanges[0].CpuStart, Smm.smram.Base());
  EXPECT_TRUE(std::equal(Record.begin(), Record.end(), Quarl::mChipsetConfig));

  // Registrations: values, handlers and contexts as the dispatchers copied them.
  const struct { uint64_t Value; EFI_SMM_HANDLER_ENTRY_POINT2 Handler; } Sw[] = {
      {0xB3, Quarl::SwSmiB3Handler}, {0xB4, Quarl::SwSmiB4Handler},
      {0xA0, Quarl::SwSmiNullHandler}, {0xA1, Quarl::SwSmiNullHandler}};
  ASSERT_EQ(Smm.SwSmi.Registrations.size(), 4u);
  for (size_t I = 0; I < 4; ++I) {
    EXPECT_EQ(Smm.SwSmi.Registrations[I].Context.SwSmiValue, Sw[I].Value);
    EXPECT_EQ(Smm.SwSmi.Registrations[I].Context.Order, 128);
    EXPECT_EQ(Smm.SwSmi.Registrations[I].Handler, Sw[I].Handler);
  }
  const struct { uint32_t Type; EFI_SMM_HANDLER_ENTRY_POINT2 Handler; } Sx[] = {
      {3, Quarl::SleepEntryHandler}, {4, Quarl::SleepEntryHandler}, {5, Quarl::SoftOffEntryHandler}};
  ASSERT_EQ(Smm.Sx.Registrations.size(), 3u);
  for (size_t I = 0; I < 3; ++I) {
    EXPECT_EQ(Smm.Sx.Registrations[I].Context.Type, Sx[I].Type);
    EXPECT_EQ(Smm.Sx.Registrations[I].Context.Phase, SxEntry);
    EXPECT_EQ(Smm.Sx.Registrations[I].Context.Order, 1);
    EXPECT_EQ(Smm.Sx.Registrations[I].Handler, Sx[I].Handler);
  }
  // Success: nothing torn down.
  EXPECT_EQ(CallCount("SmmFreePool"), 0u);
  EXPECT_EQ(CallCount("CloseEvent"), 0u);
}

TEST_F(EntryTest, WithoutChipsetConfigurationAbortsAndTearsDown) {
  ASSERT_EQ(RunEntry(), 0x8000000000000015ull);
  EXPECT_EQ(Port80(), (std::vector<uint32_t>{0xB000AFB4}));
  EXPECT_TRUE(Smm.SwSmi.Registrations.empty());
  EXPECT_TRUE(Smm.Sx.Registrations.empty());
  EXPECT_EQ(Smm.SwSmi.RegisterCalls + Smm.Sx.RegisterCalls, 0u);
  // Tear-down: the S3 library's notification and close handler, and the driver's own
  // ready-to-lock notification, taken back, the SMRAM descriptor buffer released.
  EXPECT_EQ(CallCount("SmmRegisterProtocolNotify"), 4u);  // both registered, then taken back
  EXPECT_EQ(CallCount("SmiHandlerUnRegister"), 1u);
  EXPECT_EQ(Smm.SmmProtocolNotifies(), 0u);
  EXPECT_EQ(Smm.SmiHandlers(Quarl::kQelS3CloseRequestGuid), 0u);
  EXPECT_EQ(P.ServiceCalls.back(), "SmmFreePool");
  EXPECT_EQ(Quarl::mSmramRanges, nullptr);
  EXPECT_EQ(Smm.smram.BadFrees(), 0u);
  EXPECT_EQ(P.pool.BadFrees(), 0u);
}

TEST_F(EntryTest, ChipsetConfigurationWithoutRecordIsTreatedAsMissing) {
  Config.Record = nullptr;
  EFI_HANDLE H = nullptr;
  ASSERT_EQ(P.InstallProtocol(&H, CHIPSET_CONFIG_PROTOCOL_GUID, &Config), EFI_SUCCESS);
  EXPECT_EQ(RunEntry(), EFI_ABORTED);
  EXPECT_TRUE(Smm.Sx.Registrations.empty());
}

TEST_F(EntryTest, FailedSoftwareSmiStopsItsRegistrationsButNotTheSleepStates) {
  InstallChipsetConfig();
  Smm.SwSmi.FailNthRegister(1, EFI_OUT_OF_RESOURCES);  // 0xB3
  EXPECT_EQ(RunEntry(), EFI_SUCCESS);                  // the SxS5 registration's status
  EXPECT_EQ(Smm.SwSmi.RegisterCalls, 1u);
  EXPECT_TRUE(Smm.SwSmi.Registrations.empty());
  EXPECT_EQ(Smm.Sx.Registrations.size(), 3u);
  EXPECT_EQ(Port80(), (std::vector<uint32_t>{0xB000AFB4, 0xB000AFB5}));
}

TEST_F(EntryTest, FailedSoftwareSmiInTheMiddleKeepsTheEarlierOnes) {
  InstallChipsetConfig();
  Smm.SwSmi.FailNthRegister(3);  // 0xA0
  EXPECT_EQ(RunEntry(), EFI_SUCCESS);
  EXPECT_EQ(Smm.SwSmi.RegisterCalls, 3u);
  ASSERT_EQ(Smm.SwSmi.Registrations.size(), 2u);
  EXPECT_EQ(Smm.SwSmi.Registrations[1].Context.SwSmiValue, 0xB4u);
}

TEST_F(EntryTest, SleepStateRegistrationStatusIsThatOfSxS5) {
  struct Case {
    uint64_t FailingSx;  // 1 = SxS3, 3 = SxS5
    EFI_STATUS Expected;
    size_t Registered;
  };
  for (const Case& C : {Case{1, EFI_SUCCESS, 2}, Case{3, EFI_DEVICE_ERROR, 2}}) {
    SCOPED_TRACE(C.FailingSx);
    FreshDriver D;
    D.Smm.Sx.FailNthRegister(C.FailingSx, EFI_DEVICE_ERROR);
    EXPECT_EQ(D.RunEntry(), C.Expected);
    EXPECT_EQ(D.Smm.Sx.RegisterCalls, 3u);
    EXPECT_EQ(D.Smm.Sx.Registrations.size(), C.Registered);
    EXPECT_EQ(D.Smm.SwSmi.Registrations.size(), 4u);
    // A failed entry tears down and takes back every registration it made.
    EXPECT_EQ(Quarl::mSmramRanges == nullptr, EfiError(C.Expected));
    EXPECT_EQ(D.Smm.SwSmi.Active().size(), EfiError(C.Expected) ? 0u : 4u);
    EXPECT_EQ(D.Smm.Sx.Active().size(), EfiError(C.Expected) ? 0u : 2u);
  }
}

// A failed SxS5 registration: the entry fails and the image is unloaded, so nothing it
// published may lead into it any more. Every registration is taken back, the heap list
// protocol it installed is gone with its blocks, the S3 library's notification and handler are
// taken back, and the
// shared private data and table it created are released with PCD tokens 539 and 540 reset.
TEST_F(EntryTest, FailedEntryTakesBackEverythingItPublished) {
  Sim::HobListBuilder Hobs;
  Hobs.AddHeapBuffer({.BufferHandle = 7, .Payload = {1, 2, 3, 4}});
  Hobs.AddHeapBuffer({.BufferHandle = 8, .Payload = {5}});
  Hobs.Install(P);
  InstallChipsetConfig();
  Smm.Sx.FailNthRegister(3, EFI_DEVICE_ERROR);
  const Sim::ImageId Image = P.AddImage("QuarlSmm");
  ASSERT_EQ(P.StartImage(Image, [this] { return RunEntry(); }), EFI_DEVICE_ERROR);
  // The platform unloads the image: nothing it made is still there to lead into it.
  EXPECT_TRUE(P.Image(Image).Unloaded);
  for (const Sim::DanglingRegistration& D : P.Image(Image).Dangling) ADD_FAILURE() << "dangling: " << D.Kind << " " << D.Key;

  EXPECT_EQ(Smm.SwSmi.Registrations.size(), 4u);
  EXPECT_EQ(Smm.Sx.Registrations.size(), 2u);
  EXPECT_TRUE(Smm.SwSmi.Active().empty());
  EXPECT_TRUE(Smm.Sx.Active().empty());
  EXPECT_EQ(CallCount("SwSmiUnRegister"), 4u);
  EXPECT_EQ(CallCount("SxUnRegister"), 2u);
  EXPECT_EQ(P.FindProtocol(HEAP_LIST_PROTOCOL_GUID), nullptr);
  EXPECT_EQ(Smm.SmmProtocolNotifies(), 0u);
  EXPECT_EQ(Smm.SmiHandlers(Quarl::kQelS3CloseRequestGuid), 0u);
  EXPECT_EQ(P.Pcd64[539], 0u);
  EXPECT_EQ(P.Pcd64[540], 0u);
  // Descriptors, private data, table and both heap blocks: nothing of SMRAM is left.
  EXPECT_EQ(Smm.smram.LiveBlocks(), 0u);
  EXPECT_EQ(Smm.smram.BadFrees(), 0u);
  EXPECT_EQ(P.pool.BadFrees(), 0u);
  // Firing what the dispatchers still hold runs none of the driver's handlers.
  const size_t From = P.bus.Trace().size();
  Smm.TriggerSwSmi(0xB3);
  Smm.EnterSleepState(3);
  for (size_t I = From; I < P.bus.Trace().size(); ++I) EXPECT_EQ(P.bus.Trace()[I].Kind, Sim::AccessKind::Marker);
}

// Shared S3 state that another driver created stays as it is when this driver's entry fails;
// a table this driver added to joined private data is released and unnamed again.
TEST_F(EntryTest, FailedEntryReleasesOnlyTheSharedBlocksItCreated) {
  struct Case {
    const char* Name;
    bool TableExists;
  };
  for (const Case& C : {Case{"private data and table joined", true}, Case{"private data joined, table created", false}}) {
    SCOPED_TRACE(C.Name);
    FreshDriver D;
    void* PrivateBlock = nullptr;
    void* TableBlock = nullptr;
    ASSERT_EQ(D.Smm.smram.Allocate(EfiRuntimeServicesData, 16, &PrivateBlock), EFI_SUCCESS);
    ASSERT_EQ(D.Smm.smram.Allocate(EfiRuntimeServicesData, 0x4004, &TableBlock), EFI_SUCCESS);
    uint8_t* Private = static_cast<uint8_t*>(PrivateBlock);
    uint8_t* Table = static_cast<uint8_t*>(TableBlock);
    ASSERT_NE(Private, nullptr);
    ASSERT_NE(Table, nullptr);
    std::fill(Private, Private + 16, 0);
    std::fill(Table, Table + 0x4004, 0);
    WriteLe32(Table, 0x54335351);
    WriteLe32(Table + 4, 1);
    WriteLe64(Table + 32, 0x4000);
    WriteLe64(Table + 40, 48);
    WriteLe32(Table + 0x4000, 0x01558844);
    D.P.Pcd64[539] = reinterpret_cast<uint64_t>(Private);
    if (C.TableExists) {
      WriteLe64(Private + 8, reinterpret_cast<uint64_t>(Table));
      D.P.Pcd64[540] = reinterpret_cast<uint64_t>(Table);
    }
    const size_t LiveBefore = D.Smm.smram.LiveBlocks();
    D.Smm.Sx.FailNthRegister(3, EFI_DEVICE_ERROR);
    ASSERT_EQ(D.RunEntry(), EFI_DEVICE_ERROR);
    EXPECT_EQ(D.P.Pcd64[539], reinterpret_cast<uint64_t>(Private));
    EXPECT_EQ(D.P.Pcd64[540], C.TableExists ? reinterpret_cast<uint64_t>(Table) : 0u);
    EXPECT_EQ(ReadLe64(Private + 8), C.TableExists ? reinterpret_cast<uint64_t>(Table) : 0u);
    EXPECT_EQ(D.Smm.smram.LiveBlocks(), LiveBefore);  // the two blocks above, nothing of the driver's
    EXPECT_EQ(D.Smm.smram.BadFrees(), 0u);
  }
}

TEST_F(EntryTest, MissingDispatchers) {
  InstallChipsetConfig();
  ASSERT_EQ(Smm.UninstallSmmProtocol(PLATFORM_SW_SMI_DISPATCH_PROTOCOL_GUID), EFI_SUCCESS);
  EXPECT_EQ(RunEntry(), EFI_SUCCESS);  // no software SMI, all three sleep states
  EXPECT_EQ(Smm.Sx.Registrations.size(), 3u);

  FreshDriver D;
  ASSERT_EQ(D.Smm.UninstallSmmProtocol(PLATFORM_SX_DISPATCH_PROTOCOL_GUID), EFI_SUCCESS);
  EXPECT_TRUE(EfiError(D.RunEntry()));  // the sleep states are the result
  EXPECT_EQ(D.Smm.SwSmi.Registrations.size(), 4u);
  EXPECT_TRUE(D.Smm.SwSmi.Active().empty());  // taken back by the tear-down
  EXPECT_EQ(Quarl::mSmramRanges, nullptr);  // torn down
  EXPECT_EQ(D.Smm.smram.BadFrees(), 0u);
}

TEST_F(EntryTest, MissingSmmBaseOrAccessFailsWithoutRunningTheBody) {
  // SMM base missing, SMM access missing, SMM base without a services table to give.
  for (int Case = 0; Case < 3; ++Case) {
    SCOPED_TRACE(Case);
    FreshDriver D(false);
    if (Case == 2) {
      D.P.ForcedStatus["GetSmstLocation"] = EFI_NOT_FOUND;
    } else {
      ASSERT_EQ(D.P.UninstallProtocol(Case == 0 ? EFI_SMM_BASE2_PROTOCOL_GUID : EFI_SMM_ACCESS2_PROTOCOL_GUID),
                EFI_SUCCESS);
    }
    EXPECT_TRUE(EfiError(D.RunEntry()));
    EXPECT_TRUE(D.Smm.ports.Writes.empty());  // no test point: the body did not run
    EXPECT_TRUE(D.Smm.Sx.Registrations.empty());
    EXPECT_EQ(D.Smm.smram.LiveBlocks(), 0u);
    EXPECT_EQ(D.P.Pcd64.count(539), 0u);  // the S3 library was not started
  }
}

TEST_F(EntryTest, NoSmramDescriptorBufferFailsTheEntry) {
  InstallChipsetConfig();
  Smm.smram.FailNthAllocation(1);
  EXPECT_EQ(RunEntry(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(CallCount("GetCapabilities"), 1u);  // no second call without a buffer
  EXPECT_EQ(Quarl::mSmramRangeCount, 0u);
  EXPECT_TRUE(Smm.Sx.Registrations.empty());
}

TEST_F(EntryTest, MissingSaveStateInterfaceKeepsGoing) {
  InstallChipsetConfig();
  EXPECT_EQ(RunEntry(), EFI_SUCCESS);
  EXPECT_EQ(Quarl::mS3SmmSaveState, nullptr);
  // A write before ready-to-lock cannot reach a boot script: reported as failed, no crash.
  const UINT32 Value = 0x12345678;
  EXPECT_EQ(Quarl::QelS3SaveMemWrite(3, 0xE0001000, &Value), 7);
}

TEST_F(EntryTest, SaveStateInterfaceIsKept) {
  EFI_S3_SMM_SAVE_STATE_PROTOCOL SaveState{};
  ASSERT_EQ(Smm.InstallSmmProtocol(EFI_S3_SMM_SAVE_STATE_PROTOCOL_GUID, &SaveState), EFI_SUCCESS);
  InstallChipsetConfig();
  EXPECT_EQ(RunEntry(), EFI_SUCCESS);
  EXPECT_EQ(Quarl::mS3SmmSaveState, &SaveState);
}

// Taking back the ready-to-lock notification and the close handler fails and the halts return
// (debug environment): they stay, so the driver stays loaded, inert, and its entry reports
// success after the halts.
TEST_F(EntryTest, TearDownHaltsWhenARegistrationWillNotGo) {
  Smm.SetDebugEnvironment(true);  // the halts return
  P.ForcedStatus["SmmRegisterProtocolNotify"] = EFI_INVALID_PARAMETER;
  // The two registrations (the library's, the driver's own) succeed, taking the first back fails.
  P.ForcedAfter["SmmRegisterProtocolNotify"] = 2;
  P.ForcedStatus["SmiHandlerUnRegister"] = EFI_INVALID_PARAMETER;
  EXPECT_EQ(RunEntry(), EFI_SUCCESS);
  EXPECT_EQ(Smm.ports.HaltCodes, (std::vector<uint32_t>{0xA0970, 0xA0975}));
  EXPECT_EQ(Quarl::mSmramRanges, nullptr);
  EXPECT_TRUE(Quarl::mDriverInert);
  ASSERT_FALSE(Port80().empty());
  EXPECT_EQ(Port80().back(), 0xB000AFB6u);
}

// A tear-down that cannot take back a registration (the dispatcher refuses UnRegister, or the
// SMM core refuses SmiHandlerUnRegister for the close request handler) or the heap list
// interface (UninstallProtocolInterface refused) leaves the driver loaded: the entry reports
// the failure (message, test point 0xAFB6) and returns EFI_SUCCESS, so the platform does not
// free the image; every handler and notification of it then returns at once. A refused
// SmiHandlerUnRegister halts with 0xA0975 first: with a debug environment the halt returns.
TEST_F(EntryTest, TearDownThatCannotTakeBackLeavesTheDriverLoadedAndInert) {
  const EFI_GUID CloseRequest = Quarl::kQelS3CloseRequestGuid;
  struct Case {
    const char* Name;
    const char* Service;
    size_t SxActive;      // sleep-state registrations left after the tear-down
    bool HeapListStays;
    size_t CloseHandlers;  // close request handlers left registered with the SMM core
    std::vector<uint32_t> Halts;
  };
  for (const Case& C : {Case{"UnRegister refused", "UnRegister", 1, false, 0, {}},
                        Case{"UninstallProtocolInterface refused", "UninstallProtocolInterface", 0, true, 0, {}},
                        Case{"SmiHandlerUnRegister refused", "SmiHandlerUnRegister", 0, false, 1, {0xA0975}}}) {
    SCOPED_TRACE(C.Name);
    FreshDriver D;
    D.Smm.SetDebugEnvironment(true);  // a halt returns
    D.Smm.Sx.FailNthRegister(3, EFI_DEVICE_ERROR);  // the entry fails after publishing
    D.P.ForcedStatus[C.Service] = EFI_DEVICE_ERROR;
    Sim::DebugLog Log;
    const Sim::ImageId Image = D.P.AddImage("QuarlSmm");
    EXPECT_EQ(D.P.StartImage(Image, [&] { return D.RunEntry(); }), EFI_SUCCESS);
    EXPECT_FALSE(D.P.Image(Image).Unloaded);
    EXPECT_TRUE(Quarl::mDriverInert);
    EXPECT_EQ(Log.Count("QuarlSmm entry failed with %x; driver stays loaded, inert\n"), 1u);
    const std::vector<uint32_t> Codes = D.Smm.ports.Port80Codes();
    ASSERT_FALSE(Codes.empty());
    EXPECT_EQ(Codes.back(), 0xB000AFB6u);
    EXPECT_EQ(D.Smm.Sx.Active().size(), C.SxActive);
    EXPECT_EQ(D.P.FindProtocol(HEAP_LIST_PROTOCOL_GUID) != nullptr, C.HeapListStays);
    EXPECT_EQ(D.Smm.smram.BadFrees(), 0u);
    EXPECT_EQ(D.Smm.SmiHandlers(CloseRequest), C.CloseHandlers);
    EXPECT_EQ(D.Smm.ports.HaltCodes, C.Halts);
    EXPECT_EQ(Quarl::mSmramRanges, nullptr);  // released all the same

    // What is still registered, and the S3 library's notifications, touch nothing.
    const size_t Calls = D.P.ServiceCalls.size();
    const size_t From = D.P.bus.Trace().size();
    for (const auto* R : D.Smm.Sx.Active()) {
      EXPECT_EQ(R->Handler(R->Handle, &R->Context, nullptr, nullptr), EFI_SUCCESS);
    }
    for (auto Handler : {Quarl::SwSmiB3Handler, Quarl::SwSmiB4Handler, Quarl::SleepEntryHandler,
                         Quarl::SoftOffEntryHandler}) {
      EXPECT_EQ(Handler(nullptr, nullptr, nullptr, nullptr), EFI_SUCCESS);
    }
    Quarl::QelS3SaveBootScriptLockNotify(nullptr, nullptr, nullptr);
    Quarl::QuarlSmmReadyToLockNotify(nullptr, nullptr, nullptr);
    UINTN Size = Quarl::kQelS3CloseRequestSize;
    UINT8 Request[8] = {1};
    Quarl::QelS3SaveCloseTableHandler(nullptr, nullptr, Request, &Size);
    EXPECT_EQ(D.P.bus.Trace().size(), From);
    EXPECT_EQ(D.P.ServiceCalls.size(), Calls);
  }
}

TEST_F(EntryTest, TearDownHaltWithoutDebugEnvironmentStopsTheMachine) {
  P.ForcedStatus["SmmRegisterProtocolNotify"] = EFI_INVALID_PARAMETER;
  P.ForcedAfter["SmmRegisterProtocolNotify"] = 2;
  try {
    RunEntry();
    FAIL() << "the machine should have stopped";
  } catch (const Sim::MachineHalted& H) {
    EXPECT_EQ(H.Code, 0xA0970u);
  }
}

TEST_F(EntryTest, FailedHeapListInstallationHalts) {
  Smm.SetDebugEnvironment(true);
  InstallChipsetConfig();
  P.ForcedStatus["InstallProtocolInterface"] = EFI_OUT_OF_RESOURCES;
  EXPECT_EQ(RunEntry(), EFI_SUCCESS);
  EXPECT_EQ(Smm.ports.HaltCodes, (std::vector<uint32_t>{0x80302}));
  EXPECT_EQ(P.FindProtocol(HEAP_LIST_PROTOCOL_GUID), nullptr);
}

}  // namespace
}  // namespace QuarlSmmTesting
