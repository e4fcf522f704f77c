// SPDX-License-Identifier: BSD-2-Clause-Patent
// The hub's MMIO ranges in the GCD memory map: the three passes over the range table.
#include "HubPlatform.h"

namespace {

using OrvelleTest::HubPlatform;
using Call = Sim::Gcd::Call;

// Attributes each hub entry ends with: EFI_MEMORY_RUNTIME together with EFI_MEMORY_UC, the value
// the third pass sets on every entry.
constexpr uint64_t kRtUc = 0x8000000000000001ull;
// Capabilities every hub window must carry in the map once the driver has added it; the test
// compares against this value as a whole.
constexpr uint64_t kCaps = 0x800000000000100Dull;

struct Range {
  uint64_t Base;
  uint64_t Length;
};
// The hub's windows in table order (entry 8 before entry 9).
const Range kHubRanges[12] = {
    {0xFEDC2000, 0x5000}, {0xFEDC7000, 0x1000}, {0xFEDC8000, 0x1000}, {0xFEDC9000, 0x1000},
    {0xFEDCA000, 0x1000}, {0xFEDCB000, 0x1000}, {0xFEDCC000, 0x1000}, {0xFEDCE000, 0x1000},
    {0xFEDCD000, 0x1000}, {0xFEDCF000, 0x1000}, {0xFEDD4000, 0x1000}, {0xFEDD5000, 0x1000}};

std::vector<Call> CallsOf(const Sim::Gcd& G, const std::string& Service) {
  std::vector<Call> Out;
  for (const Call& C : G.Calls) {
    if (C.Service == Service) Out.push_back(C);
  }
  return Out;
}

struct ExpectedSet {
  uint64_t Base;
  uint64_t Length;
  uint64_t Attributes;
  EFI_STATUS Status;
};

// The ASSERT on the count ends the check before the loop could index past the shorter vector.
void ExpectSetCalls(const Sim::Gcd& G, const std::vector<ExpectedSet>& Expected) {
  std::vector<Call> Sets = CallsOf(G, "SetMemorySpaceAttributes");
  ASSERT_EQ(Sets.size(), Expected.size());
  for (size_t I = 0; I < Sets.size(); ++I) {
    EXPECT_EQ(Sets[I].Base, Expected[I].Base) << "attribute call " << I;
    EXPECT_EQ(Sets[I].Length, Expected[I].Length) << "attribute call " << I;
    EXPECT_EQ(Sets[I].Value, Expected[I].Attributes) << "attribute call " << I;
    EXPECT_EQ(Sets[I].Status, Expected[I].Status) << "attribute call " << I;
  }
}

// The address of OtherImage serves as the handle of a second image that can own ranges the driver
// must leave alone.
class HubMmio : public ::testing::Test {
 protected:
  HubPlatform H;
  int OtherImage = 0;
  void SetUp() override {
    // The driver reads these module globals, so each test points them at its own platform.
    Orvelle::mSystemTable = H.P.SystemTable();
    Orvelle::mBootServices = H.P.BootServices();
  }
  // Puts a range in the map before the driver runs, optionally owned by another image.
  void Preset(uint64_t Base, EFI_GCD_MEMORY_TYPE Type, uint64_t Caps, bool Owned) {
    // Adds exactly one page at Base, the size of every hub window except the first.
    ASSERT_EQ(H.Gcd.AddMemorySpace(Type, Base, 0x1000, Caps), EFI_SUCCESS);
    if (Owned) {
      uint64_t B = Base;
      ASSERT_EQ(H.Gcd.AllocateMemorySpace(EfiGcdAllocateAddress, Type, 0, 0x1000, &B, &OtherImage, nullptr),
                EFI_SUCCESS);
    }
    // Clears the log so that later checks count only the driver's own calls.
    H.Gcd.Calls.clear();
  }
};

TEST_F(HubMmio, AllFreeRangesAreAddedAllocatedAndMadeUncached) {
  EXPECT_EQ(Orvelle::RegisterHubMmioRanges(H.Image()), EFI_SUCCESS);

  // First pass: add, descriptor, allocate, entry by entry in table order.
  ASSERT_GE(H.Gcd.Calls.size(), 36u);
  for (size_t I = 0; I < 12; ++I) {
    const Call* C = &H.Gcd.Calls[3 * I];
    EXPECT_EQ(C[0].Service, "AddMemorySpace");
    EXPECT_EQ(C[0].Base, kHubRanges[I].Base);
    EXPECT_EQ(C[0].Length, kHubRanges[I].Length);
    // Value 3 is the memory-mapped I/O type of the GCD memory type enumeration.
    EXPECT_EQ(C[0].Value, 3u);
    EXPECT_EQ(C[1].Service, "GetMemorySpaceDescriptor");
    EXPECT_EQ(C[1].Base, kHubRanges[I].Base);
    EXPECT_EQ(C[2].Service, "AllocateMemorySpace");
    EXPECT_EQ(C[2].Base, kHubRanges[I].Base);
    EXPECT_EQ(C[2].Length, kHubRanges[I].Length);
    EXPECT_EQ(C[2].Value, 3u);
    EXPECT_EQ(C[2].Status, EFI_SUCCESS);
  }
  // Second pass over 0xFEDC2000-0xFEDD5FFF: the windows 0xFEDC2000-0xFEDCFFFF form one map
  // entry, the hole 0xFEDD0000-0xFEDD3FFF is not in the map (refused), then the last two.
  // Third pass: each entry gets RUNTIME | UC.
  std::vector<ExpectedSet> Sets = {{0xFEDC2000, 0xE000, 1, EFI_SUCCESS},
                                   {0xFEDD0000, 0x4000, 1, EFI_UNSUPPORTED},
                                   {0xFEDD4000, 0x2000, 1, EFI_SUCCESS}};
  for (const Range& R : kHubRanges) Sets.push_back({R.Base, R.Length, kRtUc, EFI_SUCCESS});
  ExpectSetCalls(H.Gcd, Sets);

  for (const Range& R : kHubRanges) {
    // Checks the first and last byte of each window, so an entry that covers only part of a window
    // fails.
    for (uint64_t A : {R.Base, R.Base + R.Length - 1}) {
      Sim::Gcd::MemoryEntry E = H.Gcd.MemoryAt(A);
      EXPECT_EQ(E.Type, EfiGcdMemoryTypeMemoryMappedIo);
      EXPECT_EQ(E.Image, H.Image());
      EXPECT_EQ(E.Attributes, kRtUc);
      EXPECT_EQ(E.Capabilities, kCaps);
    }
  }
  EXPECT_EQ(H.Gcd.MemoryAt(0xFEDD0000).Type, EfiGcdMemoryTypeNonExistent);
}

TEST_F(HubMmio, RangeOwnedByAnotherImageIsKeptAndStillMadeUncached) {
  Preset(0xFEDC9000, EfiGcdMemoryTypeMemoryMappedIo, kCaps, /*Owned=*/true);
  EXPECT_EQ(Orvelle::RegisterHubMmioRanges(H.Image()), EFI_SUCCESS);
  std::vector<Call> Allocs = CallsOf(H.Gcd, "AllocateMemorySpace");
  EXPECT_EQ(Allocs.size(), 11u);
  // A range already owned by another image is never allocated again, which leaves 12 - 1 = 11
  // allocations, but it still gets the uncached attributes.
  for (const Call& C : Allocs) EXPECT_NE(C.Base, 0xFEDC9000u);
  Sim::Gcd::MemoryEntry E = H.Gcd.MemoryAt(0xFEDC9000);
  EXPECT_EQ(E.Image, &OtherImage);
  EXPECT_EQ(E.Attributes, kRtUc);
  EXPECT_EQ(H.Gcd.MemoryAt(0xFEDCA000).Image, H.Image());
}

TEST_F(HubMmio, RangeOfAnotherTypeIsAllocatedUnderTheTypeTheMapRecords) {
  Preset(0xFEDCB000, EfiGcdMemoryTypeReserved, kCaps, /*Owned=*/false);
  EXPECT_EQ(Orvelle::RegisterHubMmioRanges(H.Image()), EFI_SUCCESS);
  bool Seen = false;
  for (const Call& C : CallsOf(H.Gcd, "AllocateMemorySpace")) {
    // Index 5 of the table is 0xFEDCB000, so only that entry is allocated as Reserved (1); the
    // rest use memory-mapped I/O (3).
    EXPECT_EQ(C.Value, C.Base == 0xFEDCB000 ? 1u : 3u) << std::hex << C.Base;
    Seen = Seen || C.Base == 0xFEDCB000;
  }
  EXPECT_TRUE(Seen);
  Sim::Gcd::MemoryEntry E = H.Gcd.MemoryAt(0xFEDCB000);
  EXPECT_EQ(E.Type, EfiGcdMemoryTypeReserved);
  EXPECT_EQ(E.Image, H.Image());
  EXPECT_EQ(E.Attributes, kRtUc);
  // The driver writes the type it found back into its table entry, and the neighbouring entry
  // keeps 3.
  EXPECT_EQ(Orvelle::HubMmioRanges[5].Type, 1u);
  EXPECT_EQ(Orvelle::HubMmioRanges[4].Type, 3u);
}

TEST_F(HubMmio, FailedAllocationEndsTheCallAndSetsNoAttributes) {
  // K = 1, 5 and 12 make the first, a middle and the last allocation fail. A fresh platform for
  // each K keeps the maps of the runs apart.
  for (size_t K : {1, 5, 12}) {
    HubPlatform P;
    Orvelle::mSystemTable = P.P.SystemTable();
    P.Gcd.FailNthAllocation(K);
    EXPECT_EQ(Orvelle::RegisterHubMmioRanges(P.Image()), EFI_OUT_OF_RESOURCES) << K;
    for (size_t I = 0; I < 12; ++I) {
      Sim::Gcd::MemoryEntry E = P.Gcd.MemoryAt(kHubRanges[I].Base);
      if (I + 1 < K) {
        EXPECT_EQ(E.Image, P.Image()) << "entry " << I + 1 << ", failing " << K;
      } else if (I + 1 == K) {
        EXPECT_EQ(E.Type, EfiGcdMemoryTypeMemoryMappedIo);  // added, then not allocated
        EXPECT_EQ(E.Image, nullptr);
      } else {
        EXPECT_EQ(E.Type, EfiGcdMemoryTypeNonExistent) << "entry " << I + 1 << ", failing " << K;
      }
      EXPECT_EQ(E.Attributes, 0u);
    }
    // A failed allocation returns before either attribute pass runs.
    EXPECT_TRUE(CallsOf(P.Gcd, "SetMemorySpaceAttributes").empty()) << K;
  }
}

// An unreadable descriptor in the first pass: that entry is left unallocated, the others and
// the attribute passes go on.
TEST_F(HubMmio, UnreadableDescriptorSkipsThatAllocationOnly) {
  // Only this entry's allocation is skipped; it still receives the third pass's attributes.
  H.Gcd.FailDescriptorRead(0xFEDC7000, 1);
  EXPECT_EQ(Orvelle::RegisterHubMmioRanges(H.Image()), EFI_SUCCESS);
  EXPECT_EQ(CallsOf(H.Gcd, "AllocateMemorySpace").size(), 11u);
  Sim::Gcd::MemoryEntry E = H.Gcd.MemoryAt(0xFEDC7000);
  EXPECT_EQ(E.Type, EfiGcdMemoryTypeMemoryMappedIo);
  EXPECT_EQ(E.Image, nullptr);
  EXPECT_EQ(E.Attributes, kRtUc);
  EXPECT_EQ(H.Gcd.MemoryAt(0xFEDC8000).Image, H.Image());

  // The same for an I/O entry: added, left unallocated, and the memory entry after it goes on.
  HubPlatform P;
  Orvelle::mSystemTable = P.P.SystemTable();
  // The ~0ull attributes of an I/O entry never reach an attribute call, because I/O entries get
  // none.
  Orvelle::HubMmioRange Table[] = {{0x700, 0x10, EfiGcdIoTypeIo, ~0ull},
                                   {0x100000, 0x1000, 3, kRtUc}};
  P.Gcd.FailDescriptorRead(0x700, 1);
  EXPECT_EQ(Orvelle::RegisterMmioRangeTable(P.Image(), Table, 2), EFI_SUCCESS);
  EXPECT_TRUE(CallsOf(P.Gcd, "AllocateIoSpace").empty());
  // Adding 0x700 splits the I/O map into three entries, and index 1 is the added range.
  ASSERT_EQ(P.Gcd.IoMap().size(), 3u);
  EXPECT_EQ(P.Gcd.IoMap()[1].Type, EfiGcdIoTypeIo);
  EXPECT_EQ(P.Gcd.IoMap()[1].Image, nullptr);
  EXPECT_EQ(P.Gcd.MemoryAt(0x100000).Image, P.Image());
}

TEST_F(HubMmio, StatusIsThatOfTheLastAttributeCall) {
  // The last window is already in the map without the UC capability: both tries fail.
  Preset(0xFEDD5000, EfiGcdMemoryTypeMemoryMappedIo, EFI_MEMORY_RUNTIME | EFI_MEMORY_WB, false);
  EXPECT_EQ(Orvelle::RegisterHubMmioRanges(H.Image()), EFI_UNSUPPORTED);
  std::vector<Call> Sets = CallsOf(H.Gcd, "SetMemorySpaceAttributes");
  ASSERT_GE(Sets.size(), 2u);
  const Call& Retry = Sets.back();
  EXPECT_EQ(Retry.Base, 0xFEDD5000u);
  EXPECT_EQ(Retry.Value, kRtUc);  // UC added back: every entry is uncached
  EXPECT_EQ(Sets[Sets.size() - 2].Value, kRtUc);
  // The failed attribute calls do not undo the allocation.
  EXPECT_EQ(H.Gcd.MemoryAt(0xFEDD5000).Image, H.Image());
}

struct TableCase {
  const char* Name;
  std::vector<Orvelle::HubMmioRange> Table;
  std::vector<ExpectedSet> Sets;
};

// Case two has every entry with UC set, so the span pass walks 0x100000 to 0x102FFF and is refused
// at the 0x1000-byte hole. In case one the retry drops the cache bits (…0002 becomes …0000). In
// case two it keeps UC (…0003 becomes kRtUc).
TEST_F(HubMmio, OtherTablesRetryWithoutCacheBitsAndSkipTheSpanPassUnlessAllUncached) {
  const TableCase Cases[] = {
      {"not all uncached: no second pass, retry leaves UC out",
       {{0x100000, 0x1000, 3, 0x8000000000000002}, {0x102000, 0x1000, 3, kRtUc}},
       {{0x100000, 0x1000, 0x8000000000000002, EFI_UNSUPPORTED},
        {0x100000, 0x1000, 0x8000000000000000, EFI_SUCCESS},
        {0x102000, 0x1000, kRtUc, EFI_SUCCESS}}},
      {"all uncached: span pass including the hole, retry adds UC back",
       {{0x100000, 0x1000, 3, 0x8000000000000003}, {0x102000, 0x1000, 3, kRtUc}},
       {{0x100000, 0x1000, 1, EFI_SUCCESS},
        {0x101000, 0x1000, 1, EFI_UNSUPPORTED},
        {0x102000, 0x1000, 1, EFI_SUCCESS},
        {0x100000, 0x1000, 0x8000000000000003, EFI_UNSUPPORTED},
        {0x100000, 0x1000, kRtUc, EFI_SUCCESS},
        {0x102000, 0x1000, kRtUc, EFI_SUCCESS}}},
      {"I/O entries are allocated and get no attributes",
       {{0x700, 0x10, EfiGcdIoTypeIo, ~0ull}, {0x100000, 0x1000, 3, kRtUc}},
       {{0x100000, 0x1000, 1, EFI_SUCCESS}, {0x100000, 0x1000, kRtUc, EFI_SUCCESS}}},
  };
  for (const TableCase& C : Cases) {
    HubPlatform P;
    Orvelle::mSystemTable = P.P.SystemTable();
    // A copy is needed because the driver may write types back into the table it is given.
    std::vector<Orvelle::HubMmioRange> Table = C.Table;
    EXPECT_EQ(Orvelle::RegisterMmioRangeTable(P.Image(), Table.data(), Table.size()), EFI_SUCCESS)
        << C.Name;
    SCOPED_TRACE(C.Name);
    ExpectSetCalls(P.Gcd, C.Sets);
  }
  HubPlatform P;
  Orvelle::mSystemTable = P.P.SystemTable();
  Orvelle::HubMmioRange Io[] = {{0x700, 0x10, EfiGcdIoTypeIo, ~0ull}};
  EXPECT_EQ(Orvelle::RegisterMmioRangeTable(P.Image(), Io, 1), EFI_SUCCESS);
  std::vector<std::string> Services;
  for (const Call& C : P.Gcd.Calls) Services.push_back(C.Service);
  // An I/O-only table makes exactly three calls: no span pass and no attribute calls.
  EXPECT_EQ(Services, (std::vector<std::string>{"AddIoSpace", "GetIoSpaceDescriptor", "AllocateIoSpace"}));
  ASSERT_EQ(P.Gcd.IoMap().size(), 3u);
  EXPECT_EQ(P.Gcd.IoMap()[1].Base, 0x700u);
  EXPECT_EQ(P.Gcd.IoMap()[1].Type, EfiGcdIoTypeIo);
  EXPECT_EQ(P.Gcd.IoMap()[1].Image, P.Image());
}

TEST_F(HubMmio, NeedsTheSystemTableAndFindsTheDxeServicesWhenTheyAppear) {
  // With the module state reset there is no system table, so the driver refuses the call before it
  // touches any map.
  Orvelle::ResetModuleState();
  EXPECT_EQ(Orvelle::RegisterHubMmioRanges(H.Image()), EFI_INVALID_PARAMETER);

  Sim::Platform Bare;  // no DXE services in its configuration table
  Orvelle::mSystemTable = Bare.SystemTable();
  // Without DXE services the driver reports them as not yet available and keeps no pointer, so a
  // later call looks again.
  EXPECT_EQ(Orvelle::RegisterHubMmioRanges(H.Image()), EFI_NOT_AVAILABLE_YET);
  EXPECT_EQ(Orvelle::mDxeServices, nullptr);
  // Constructing a Gcd on Bare makes the DXE services available, and the next call finds them and
  // registers the ranges.
  Sim::Gcd Late(Bare);
  EXPECT_EQ(Orvelle::RegisterHubMmioRanges(H.Image()), EFI_SUCCESS);
  EXPECT_EQ(Orvelle::mDxeServices, Late.Table());
  EXPECT_EQ(Late.MemoryAt(0xFEDD5000).Image, H.Image());
}

}  // namespace
