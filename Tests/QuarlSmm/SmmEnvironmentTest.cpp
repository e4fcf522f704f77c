// SPDX-License-Identifier: BSD-2-Clause-Patent
// The simulated SMM environment the driver's tests stand on: SMRAM pool, SMM access,
// dispatchers, HOB list builder.
#include <cstring>

#include "Library/ByteAccess.h"
#include "Pi/PiHob.h"
#include "Protocol/HeapList.h"
#include "Simulator/Firmware/HobListBuilder.h"
#include "Tests/QuarlSmm/QuarlSmmFixture.h"

namespace QuarlSmmTesting {
namespace {

// The fixture adds nothing, so each test gets the fresh platform and SMM environment of
// QuarlSmmTest, with the driver's module state reset before and after.
class SmmEnvironmentTest : public QuarlSmmTest {};

TEST_F(SmmEnvironmentTest, SmramPoolCarvesReusesAndAccountsBlocks) {
  VOID* A = nullptr;
  VOID* B = nullptr;
  VOID* C = nullptr;
  ASSERT_EQ(Smm.smram.Allocate(EfiRuntimeServicesData, 40, &A), EFI_SUCCESS);
  ASSERT_EQ(Smm.smram.Allocate(EfiRuntimeServicesData, 8, &B), EFI_SUCCESS);
  EXPECT_EQ(reinterpret_cast<uint64_t>(A), Smm.smram.Base());
  // A's 40 bytes round up to a 48-byte span, so B starts 48 bytes past the base rather than 40.
  EXPECT_EQ(reinterpret_cast<uint64_t>(B), Smm.smram.Base() + 48);  // 16-byte aligned after A
  EXPECT_EQ(static_cast<uint8_t*>(A)[39], Smm.smram.FillByte);       // not cleared
  // LiveBytes sums the requested sizes, 40 + 8 = 48, not the aligned spans (48 + 16 = 64).
  EXPECT_EQ(Smm.smram.LiveBytes(), 48u);
  ASSERT_EQ(Smm.smram.Free(A), EFI_SUCCESS);
  ASSERT_EQ(Smm.smram.Allocate(EfiRuntimeServicesData, 32, &C), EFI_SUCCESS);
  // The 32-byte request fits the 48-byte gap A left before B, so the first-fit search hands back
  // A's address.
  EXPECT_EQ(C, A);  // the first gap that fits
  // A pointer one byte into B is no block start; it is rejected and counted, and B stays live.
  EXPECT_EQ(Smm.smram.Free(static_cast<uint8_t*>(B) + 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Smm.smram.BadFrees(), 1u);
  // Counting restarts here: the first allocation after this call succeeds and the second fails.
  Smm.smram.FailNthAllocation(2);
  VOID* D = nullptr;
  EXPECT_EQ(Smm.smram.Allocate(EfiRuntimeServicesData, 1, &D), EFI_SUCCESS);
  EXPECT_EQ(Smm.smram.Allocate(EfiRuntimeServicesData, 1, &D), EFI_OUT_OF_RESOURCES);
  // A request for the whole region cannot fit while B, C and D already occupy part of it.
  EXPECT_EQ(Smm.smram.Allocate(EfiRuntimeServicesData, Smm.smram.RegionSize(), &D), EFI_OUT_OF_RESOURCES);
  // B, C and the one-byte D are live; neither failed allocation left a block behind.
  EXPECT_EQ(Smm.smram.LiveBlocks(), 3u);
}

TEST_F(SmmEnvironmentTest, SmmAccessReportsItsSizeThenFills) {
  const EFI_SMRAM_DESCRIPTOR Range = {0x1000, 0x2000, 0x3000, 0x4};
  Smm.Descriptors = {Range, Range};
  UINTN Size = 0;
  EXPECT_EQ(Smm.SmmAccess2.GetCapabilities(&Smm.SmmAccess2, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  // Two descriptors of 32 bytes each give 64; the null map makes the call report the size only.
  EXPECT_EQ(Size, 64u);
  std::vector<EFI_SMRAM_DESCRIPTOR> Out(2);
  EXPECT_EQ(Smm.SmmAccess2.GetCapabilities(&Smm.SmmAccess2, &Size, Out.data()), EFI_SUCCESS);
  EXPECT_EQ(Out[1].CpuStart, 0x2000u);
  EXPECT_EQ(Out[1].PhysicalSize, 0x3000u);
  // ReportedSize replaces the computed size whatever the descriptor count, so 40 comes back even
  // though no whole number of descriptors fits it.
  Smm.ReportedSize = 40;  // a size that is no multiple of 32
  Size = 0;
  Smm.SmmAccess2.GetCapabilities(&Smm.SmmAccess2, &Size, nullptr);
  EXPECT_EQ(Size, 40u);
}

EFI_STATUS EFIAPI RecordingHandler(EFI_HANDLE Handle, const VOID* Context, VOID* CommBuffer, UINTN* CommBufferSize);
// Each handler records its dispatch handle and one context field, so a test can see which
// registration fired and with what value.
std::vector<std::pair<EFI_HANDLE, uint64_t>> gCalls;
EFI_STATUS EFIAPI RecordingHandler(EFI_HANDLE Handle, const VOID* Context, VOID*, UINTN*) {
  gCalls.push_back({Handle, static_cast<const PlatformSwSmiRegisterContext*>(Context)->SwSmiValue});
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI SleepHandler(EFI_HANDLE Handle, const VOID* Context, VOID*, UINTN*) {
  gCalls.push_back({Handle, static_cast<const PlatformSxRegisterContext*>(Context)->Type});
  return EFI_SUCCESS;
}

TEST_F(SmmEnvironmentTest, DispatchersKeepCopiesAndFireOnRequest) {
  gCalls.clear();
  PlatformSwSmiRegisterContext Context = {0xB3, 128};
  EFI_HANDLE First = nullptr;
  EFI_HANDLE Second = nullptr;
  ASSERT_EQ(Smm.SwSmiProtocol.Register(&Smm.SwSmiProtocol, RecordingHandler, &Context, &First), EFI_SUCCESS);
  Context.SwSmiValue = 0xB4;  // the caller reuses its record; the dispatcher kept a copy
  ASSERT_EQ(Smm.SwSmiProtocol.Register(&Smm.SwSmiProtocol, RecordingHandler, &Context, &Second), EFI_SUCCESS);
  // The next registration fails with the given status and is not kept, so two registrations
  // remain.
  Smm.SwSmi.FailNthRegister(1, EFI_DEVICE_ERROR);
  EFI_HANDLE Third = nullptr;
  EXPECT_EQ(Smm.SwSmiProtocol.Register(&Smm.SwSmiProtocol, RecordingHandler, &Context, &Third), EFI_DEVICE_ERROR);
  EXPECT_EQ(Smm.SwSmi.Registrations.size(), 2u);

  P.bus.ClearTrace();
  // Only First fires, because Second was registered for 0xB4 after the context changed; 0xA0 has
  // no handler and yields no statuses.
  EXPECT_EQ(Smm.TriggerSwSmi(0xB3), (std::vector<EFI_STATUS>{EFI_SUCCESS}));
  EXPECT_TRUE(Smm.TriggerSwSmi(0xA0).empty());
  EXPECT_EQ(gCalls, (std::vector<std::pair<EFI_HANDLE, uint64_t>>{{First, 0xB3}}));
  std::vector<std::string> Lines;
  for (const auto& R : P.bus.Trace()) Lines.push_back(P.bus.FormatRecord(R));
  // Each trigger is bracketed in the trace even when no handler runs.
  EXPECT_EQ(Lines, (std::vector<std::string>{"# smi 0xB3 begin", "# smi 0xB3 end", "# smi 0xA0 begin", "# smi 0xA0 end"}));

  gCalls.clear();
  PlatformSxRegisterContext Sx = {SxS3, SxEntry, 1};
  EFI_HANDLE S3 = nullptr;
  EFI_HANDLE Exit = nullptr;
  ASSERT_EQ(Smm.SxProtocol.Register(&Smm.SxProtocol, SleepHandler, &Sx, &S3), EFI_SUCCESS);
  Sx.Phase = SxExit;
  ASSERT_EQ(Smm.SxProtocol.Register(&Smm.SxProtocol, SleepHandler, &Sx, &Exit), EFI_SUCCESS);
  // Sleep state 3 fires only the entry-phase registration, so Exit stays silent; state 4 has no
  // registration at all.
  EXPECT_EQ(Smm.EnterSleepState(3).size(), 1u);  // entry only
  EXPECT_TRUE(Smm.EnterSleepState(4).empty());
  EXPECT_EQ(gCalls, (std::vector<std::pair<EFI_HANDLE, uint64_t>>{{S3, 3}}));
}

TEST_F(SmmEnvironmentTest, HobListBuilderLaysOutGuidHobsAndEndsTheList) {
  Sim::HobListBuilder Hobs;
  Hobs.AddHeapBuffer({.BufferHandle = 0xA014, .Payload = {1, 2, 3}, .Kind = 8, .Collect = 1});
  const uint8_t* List = static_cast<const uint8_t*>(Hobs.Install(P));
  // Install publishes the list as the system table's only configuration table entry.
  ASSERT_EQ(P.SystemTable()->NumberOfTableEntries, 1u);
  EXPECT_EQ(P.SystemTable()->ConfigurationTable[0].VendorTable, List);
  EXPECT_EQ(ReadLe16(List), EFI_HOB_TYPE_GUID_EXTENSION);
  // The 8-byte HOB header and 16-byte GUID make 24; adding the 16-byte heap header and 3 payload
  // bytes gives 43, padded to 48.
  EXPECT_EQ(ReadLe16(List + 2), 48u);  // 24 + 16 + 3, padded to 8
  EXPECT_TRUE(std::memcmp(List + 8, &HEAP_HOB_GUID, 16) == 0);
  // The heap header follows the GUID: signature at 24, handle at 28, size at 32, kind at 36,
  // collect flag at 37, payload from 40.
  EXPECT_EQ(ReadLe32(List + 24), 0x50414548u);
  EXPECT_EQ(ReadLe32(List + 28), 0xA014u);
  EXPECT_EQ(ReadLe32(List + 32), 3u);
  EXPECT_EQ(List[36], 8);
  EXPECT_EQ(List[37], 1);
  EXPECT_EQ(List[40], 1);
  // The end-of-list HOB starts right after the padded heap HOB.
  EXPECT_EQ(ReadLe16(List + 48), EFI_HOB_TYPE_END_OF_HOB_LIST);
}

}  // namespace
}  // namespace QuarlSmmTesting
