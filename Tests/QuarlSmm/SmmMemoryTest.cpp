// SPDX-License-Identifier: BSD-2-Clause-Patent
// SMRAM ranges from the SMM access protocol, membership at the range boundaries, and the
// release of buffers to the pool they came from.
#include "Protocol/SmmAccess2.h"
#include "Simulator/Firmware/S3Communication.h"
#include "Tests/DirtyState.h"
#include "Tests/QuarlSmm/QuarlSmmFixture.h"

namespace QuarlSmmTesting {
namespace {

class SmmMemoryTest : public QuarlSmmTest {
 protected:
  // The entry with these ranges. The driver then walks a copy of its descriptors followed by
  // a guard that claims all memory, in place of its own buffer, whose neighbour in SMRAM is
  // whatever the pool put there.
  void RunWith(std::vector<EFI_SMRAM_DESCRIPTOR> Ranges) {
    Smm.Descriptors = std::move(Ranges);
    InstallChipsetConfig();
    ASSERT_EQ(RunEntry(), EFI_SUCCESS);
    DriversRanges = Quarl::mSmramRanges;
    GuardedRanges = TestSupport::GuardedSmramRanges(
        std::vector<EFI_SMRAM_DESCRIPTOR>(DriversRanges, DriversRanges + Quarl::mSmramRangeCount));
    Quarl::mSmramRanges = GuardedRanges.data();
  }
  void TearDown() override {
    if (DriversRanges != nullptr) Quarl::mSmramRanges = DriversRanges;
  }
  EFI_SMRAM_DESCRIPTOR* DriversRanges = nullptr;
  std::vector<EFI_SMRAM_DESCRIPTOR> GuardedRanges;
};

TEST_F(SmmMemoryTest, NinetySixBytesAreThreeRangesTriedInOrder) {
  const uint64_t Pool = Smm.smram.Base();
  const uint64_t PoolSize = Smm.smram.RegionSize();
  RunWith({{0x7F000000, 0x7F000000, 0x1000, 0},
           {0x80000000, 0x80000000, 0x10000, 0},
           {Pool, Pool, PoolSize, 0}});
  EXPECT_EQ(Smm.smram.Blocks().begin()->second.Size, 96u);  // the descriptor buffer, first SMRAM block
  ASSERT_EQ(Quarl::mSmramRangeCount, 3u);
  EXPECT_EQ(Quarl::mSmramRanges[1].PhysicalSize, 0x10000u);

  const struct {
    uint64_t Address;
    bool Inside;
  } Cases[] = {
      {0x7F000000, true},   // CpuStart of the first range
      {0x7F000FFF, true},   // last byte
      {0x7F001000, false},  // CpuStart + PhysicalSize
      {0x7EFFFFFF, false},  // just below
      {0x8000FFFF, true},
      {0x80010000, false},
      {Pool, true},
      {Pool + PoolSize, false},
      {0, false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Address);
    EXPECT_EQ(Quarl::IsBufferInSmram(C.Address), C.Inside);
  }
}

TEST_F(SmmMemoryTest, RangeEndingAtTheTopOfTheAddressSpace) {
  const uint64_t Pool = Smm.smram.Base();
  RunWith({{Pool, Pool, Smm.smram.RegionSize(), 0}, {0, 0xFFFFFFFFFFFFF000ull, 0x1000, 0}});
  EXPECT_TRUE(Quarl::IsBufferInSmram(0xFFFFFFFFFFFFFFFFull));
  EXPECT_TRUE(Quarl::IsBufferInSmram(0xFFFFFFFFFFFFF000ull));
  EXPECT_FALSE(Quarl::IsBufferInSmram(0xFFFFFFFFFFFFEFFFull));
}

// An SMM access protocol whose SMRAM map grows between the driver's two calls: 32 bytes
// asked for, then one descriptor written into the 32-byte buffer and 96 bytes reported.
EFI_SMRAM_DESCRIPTOR gGrowingRange;
EFI_STATUS EFIAPI GrowingCapabilities(const EFI_SMM_ACCESS2_PROTOCOL*, UINTN* Size, EFI_SMRAM_DESCRIPTOR* Map) {
  if (Map == nullptr) {
    *Size = 32;
    return EFI_BUFFER_TOO_SMALL;
  }
  *Map = gGrowingRange;
  *Size = 96;
  return EFI_BUFFER_TOO_SMALL;
}

TEST_F(SmmMemoryTest, MapThatGrowsBetweenTheCallsCountsOnlyTheBuffersDescriptors) {
  gGrowingRange = {Smm.smram.Base(), Smm.smram.Base(), Smm.smram.RegionSize(), 0};
  EFI_SMM_ACCESS2_PROTOCOL Access{};
  Access.GetCapabilities = GrowingCapabilities;
  ASSERT_EQ(P.UninstallProtocol(EFI_SMM_ACCESS2_PROTOCOL_GUID), EFI_SUCCESS);
  EFI_HANDLE H = nullptr;
  ASSERT_EQ(P.InstallProtocol(&H, EFI_SMM_ACCESS2_PROTOCOL_GUID, &Access), EFI_SUCCESS);
  InstallChipsetConfig();
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  // The buffer has room for one descriptor (32 bytes): three would be read past its end.
  EXPECT_EQ(Quarl::mSmramRangeCount, 1u);
  EXPECT_TRUE(Quarl::IsBufferInSmram(Smm.smram.Base()));
}

TEST_F(SmmMemoryTest, NoDescriptorsMeansNothingIsInSmram) {
  EXPECT_FALSE(Quarl::IsBufferInSmram(Smm.smram.Base()));  // before set-up
  RunWith({});
  EXPECT_EQ(Quarl::mSmramRangeCount, 0u);
  EXPECT_FALSE(Quarl::IsBufferInSmram(Smm.smram.Base()));
}

TEST_F(SmmMemoryTest, BuffersGoBackToThePoolTheyCameFrom) {
  RunWith({{Smm.smram.Base(), Smm.smram.Base(), Smm.smram.RegionSize(), 0}});
  const size_t SmramBefore = Smm.smram.LiveBlocks();
  const size_t BootBefore = P.pool.LiveBlocks();

  VOID* Smram = Quarl::SmmAllocateBuffer(40);
  ASSERT_NE(Smram, nullptr);
  EXPECT_TRUE(Smm.smram.Owns(Smram));
  EXPECT_EQ(Smm.smram.Blocks().at(Smram).Type, EfiRuntimeServicesData);
  VOID* Boot = nullptr;
  ASSERT_EQ(P.pool.Allocate(EfiBootServicesData, 40, &Boot), EFI_SUCCESS);  // e.g. another driver's table

  P.ServiceCalls.clear();
  Quarl::SmmFreeBuffer(Boot);
  Quarl::SmmFreeBuffer(Smram);
  EXPECT_EQ(P.ServiceCalls, (std::vector<std::string>{"FreePool", "SmmFreePool"}));
  EXPECT_EQ(Smm.smram.LiveBlocks(), SmramBefore);
  EXPECT_EQ(P.pool.LiveBlocks(), BootBefore);
  EXPECT_EQ(Smm.smram.BadFrees() + P.pool.BadFrees(), 0u);

  Quarl::SmmFreeBuffer(nullptr);  // nothing to release
  EXPECT_EQ(P.ServiceCalls.size(), 2u);
}

TEST_F(SmmMemoryTest, FailedAllocationYieldsNothing) {
  RunWith({{Smm.smram.Base(), Smm.smram.Base(), Smm.smram.RegionSize(), 0}});
  Smm.smram.FailNthAllocation(1);
  EXPECT_EQ(Quarl::SmmAllocateBuffer(16), nullptr);
  VOID* Next = Quarl::SmmAllocateBuffer(16);
  EXPECT_NE(Next, nullptr);
  Quarl::SmmFreeBuffer(Next);
}

}  // namespace
}  // namespace QuarlSmmTesting

namespace QuarlSmmTesting {
namespace {

// At SMM ready-to-lock the driver keeps the memory map's regions of the fixed communication-buffer
// types (reserved, runtime-services data, ACPI NVS), read through GetMemoryMap at its own
// descriptor size; from then on a buffer is taken only wholly inside one of them and outside
// SMRAM. Boot-services data, conventional memory and the rest are never taken.
TEST_F(SmmMemoryTest, FixedCommunicationRegionsAreCapturedAtReadyToLock) {
  RunWith(Smm.Descriptors);
  void* Blocks[5] = {};
  const EFI_MEMORY_TYPE Types[5] = {EfiRuntimeServicesData, EfiACPIMemoryNVS, EfiReservedMemoryType, EfiBootServicesData,
                                    EfiConventionalMemory};
  for (int I = 0; I < 5; ++I) ASSERT_EQ(P.pool.Allocate(Types[I], 64, &Blocks[I]), EFI_SUCCESS);
  EXPECT_FALSE(Quarl::IsFixedCommBuffer(reinterpret_cast<uint64_t>(Blocks[0]), 8));  // nothing captured yet
  P.ServiceCalls.clear();
  Sim::InstallSmmReadyToLock(P);
  EXPECT_TRUE(Quarl::mFixedCommRegionsCaptured);
  // Sized first, then read into SMRAM taken for it and given back.
  EXPECT_EQ(CallCount("GetMemoryMap"), 2u);
  EXPECT_EQ(Quarl::mFixedCommRegionCount, 3u);
  const auto Address = [&](int I) { return reinterpret_cast<uint64_t>(Blocks[I]); };
  for (int I = 0; I < 5; ++I) {
    SCOPED_TRACE(Sim::MemoryTypeName(Types[I]));
    EXPECT_EQ(Quarl::IsFixedCommBuffer(Address(I), 64), I < 3);
    EXPECT_EQ(Quarl::IsFixedCommBuffer(Address(I) + 63, 1), I < 3);
  }
  // Whole, inside one region: the page holding the blocks, and no byte past it.
  const uint64_t PageEnd = (Address(0) & ~0xFFFull) + 0x1000;
  EXPECT_TRUE(Quarl::IsFixedCommBuffer(PageEnd - 8, 8));
  EXPECT_FALSE(Quarl::IsFixedCommBuffer(PageEnd - 8, 9));
  EXPECT_FALSE(Quarl::IsFixedCommBuffer(Address(0), 0));
  EXPECT_FALSE(Quarl::IsFixedCommBuffer(~0ull - 3, 8));  // wraps
  // SMRAM is never a communication buffer, even where a map would call it reserved.
  EXPECT_FALSE(Quarl::IsFixedCommBuffer(Smm.smram.Base(), 8));
  for (void* B : Blocks) P.pool.Free(B);
}

// A memory map that cannot be read (no SMRAM for it) leaves no region: no buffer is taken, and
// that is reported (test point 0xAFC9).
TEST_F(SmmMemoryTest, UnreadableMemoryMapTakesNoBuffer) {
  RunWith(Smm.Descriptors);
  void* B = nullptr;
  ASSERT_EQ(P.pool.Allocate(EfiRuntimeServicesData, 64, &B), EFI_SUCCESS);
  Smm.smram.FailNthAllocation(1);
  Sim::InstallSmmReadyToLock(P);
  EXPECT_FALSE(Quarl::mFixedCommRegionsCaptured);
  EXPECT_FALSE(Quarl::IsFixedCommBuffer(reinterpret_cast<uint64_t>(B), 8));
  EXPECT_EQ(Port80().back(), 0xB000AFC9u);
  P.pool.Free(B);
}

}  // namespace
}  // namespace QuarlSmmTesting
