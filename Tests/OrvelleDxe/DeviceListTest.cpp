// SPDX-License-Identifier: BSD-2-Clause-Patent
// Publication of the hub's controllers in the platform's device list.
#include <cstring>

#include "HubPlatform.h"

namespace {

using OrvelleTest::HubPath;
using OrvelleTest::HubPlatform;

class DeviceListPublication : public ::testing::Test {
 protected:
  HubPlatform H;
  void SetUp() override {
    Orvelle::mSystemTable = H.P.SystemTable();
    Orvelle::mBootServices = H.P.BootServices();
    DevicePathText::SetBootServices(H.P.BootServices());
  }
  void AddExisting(size_t Count) {
    for (size_t I = 0; I < Count; ++I) H.List.AddExistingEntry({0x01, 0x01, 0x06, 0x00, static_cast<uint8_t>(I), 0x1F, 0x7F, 0xFF, 0x04, 0x00});
  }
  void ExpectRecordBytesUntouched() {
    const uint8_t* R = H.List.Record();
    for (size_t I = 0; I < Sim::DeviceList::kRecordSize; ++I) {
      if (I == DEVICE_LIST_RECORD_COUNT_OFFSET || (I >= 16 && I < 24)) continue;
      EXPECT_EQ(R[I], Sim::DeviceList::kRecordPattern) << "record byte " << I;
    }
  }
  // Pool allocations made by converting the hub's two path texts.
  uint64_t ConversionAllocations() {
    uint64_t Before = H.P.pool.AllocationCount();
    for (const auto& E : Orvelle::HubDeviceTable) {
      void* Path = DevicePathText::ParseDevicePathText(E.DevicePathText);
      EXPECT_NE(Path, nullptr);
      H.P.pool.Free(Path);
    }
    return H.P.pool.AllocationCount() - Before;
  }
};

TEST_F(DeviceListPublication, EmptyListGetsTheTwoHubControllers) {
  H.List.Install();
  Orvelle::PublishDeviceList(nullptr, nullptr);
  ASSERT_EQ(H.List.Count(), 2u);
  std::vector<Sim::DeviceList::EntryView> E = H.List.Entries();
  EXPECT_EQ(E[0].PathBytes, HubPath(0));
  EXPECT_EQ(E[1].PathBytes, HubPath(1));
  for (const auto& V : E) {
    EXPECT_EQ(V.Kind, 0x40);
    EXPECT_EQ(V.Reserved, 0u);
    EXPECT_TRUE(H.P.pool.Owns(V.Address));
    EXPECT_EQ(H.P.pool.Blocks().at(const_cast<void*>(V.Address)).Size, 24u);
    EXPECT_EQ(H.P.pool.Blocks().at(const_cast<void*>(V.Address)).Type, EfiBootServicesData);
    // Bytes 1-7 are not written: they keep what the pool gave.
    const uint8_t* B = static_cast<const uint8_t*>(V.Address);
    for (size_t I = 1; I < 8; ++I) EXPECT_EQ(B[I], H.P.pool.FillByte);
  }
  EXPECT_EQ(H.P.pool.Blocks().at(const_cast<void**>(H.List.Array())).Size, 16u);
  ExpectRecordBytesUntouched();
  H.ExpectNothingLeaked();
}

TEST_F(DeviceListPublication, ThreeEntriesBecomeFiveWithTheOldOnesFirst) {
  AddExisting(3);
  H.List.Install();
  void* const* Old = H.List.OriginalArray();
  std::vector<void*> OldEntries(Old, Old + 3);
  Orvelle::PublishDeviceList(nullptr, nullptr);
  ASSERT_EQ(H.List.Count(), 5u);
  void* const* New = H.List.Array();
  EXPECT_NE(New, Old);
  EXPECT_EQ(H.P.pool.Blocks().at(const_cast<void**>(New)).Size, 40u);
  for (size_t I = 0; I < 3; ++I) EXPECT_EQ(New[I], OldEntries[I]);
  for (size_t I = 0; I < 3; ++I) EXPECT_EQ(Old[I], OldEntries[I]);  // old array left as it was
  EXPECT_EQ(H.List.Entries()[3].PathBytes, HubPath(0));
  EXPECT_EQ(H.List.Entries()[4].PathBytes, HubPath(1));
  EXPECT_EQ(H.P.pool.BadFrees(), 0u);
  ExpectRecordBytesUntouched();
  H.ExpectNothingLeaked();
}

TEST_F(DeviceListPublication, EntriesOfAnotherHubAreSkippedAndUnconvertibleTextsKept) {
  H.List.Install();
  const Orvelle::HubDeviceEntry Table[] = {
      {u"Quarl", u"PciRoot(0x0)/Pci(0x8,0x1)/Pci(0x0,0x3)"},
      {u"Orvelle", u"PciRoot(0x1)/Pci(0x8,0x1)/Pci(0x0,0x3)"},
      {u"Orvelle", u""},  // converts to no path at all
  };
  // Allocations of converting the "Orvelle" path text, measured on its own.
  uint64_t Start = H.P.pool.AllocationCount();
  H.P.pool.Free(DevicePathText::ParseDevicePathText(Table[1].DevicePathText));
  const uint64_t OneConversion = H.P.pool.AllocationCount() - Start;
  ASSERT_GT(OneConversion, 0u);

  uint64_t Before = H.P.pool.AllocationCount();
  Orvelle::PublishDeviceTable(Table, 3);
  ASSERT_EQ(H.List.Count(), 2u);
  std::vector<Sim::DeviceList::EntryView> E = H.List.Entries();
  EXPECT_EQ(E[0].PathBytes, HubPath(1));
  EXPECT_EQ(E[1].DevicePath, nullptr);
  EXPECT_EQ(E[1].Kind, 0x40);
  H.ExpectNothingLeaked();
  // The "Quarl" text is never converted (the empty text allocates nothing): one conversion,
  // the array and the two entries.
  EXPECT_EQ(H.P.pool.AllocationCount() - Before, OneConversion + 3);
}

TEST_F(DeviceListPublication, WithoutTheProtocolNothingIsAllocated) {
  Orvelle::PublishDeviceList(nullptr, nullptr);
  EXPECT_EQ(H.P.pool.AllocationCount(), 0u);
  EXPECT_EQ(H.List.Count(), 0u);
}

// A failed array or entry allocation leaves the record as it was and gives back every block
// the call allocated, converted paths included.
TEST_F(DeviceListPublication, FailedArrayOrEntryAllocationLeavesTheListAndNoBlocks) {
  const uint64_t Conversions = ConversionAllocations();
  ASSERT_GE(Conversions, 2u);
  for (uint64_t After : {1, 2, 3}) {  // the array, the first entry, the second entry
    HubPlatform Q;
    Orvelle::mBootServices = Q.P.BootServices();
    DevicePathText::SetBootServices(Q.P.BootServices());
    Q.List.AddExistingEntry(HubPath(9));
    Q.List.Install();
    Q.P.pool.FailNthAllocation(Conversions + After);
    Orvelle::PublishDeviceList(nullptr, nullptr);
    EXPECT_EQ(Q.P.pool.AllocationCount(), Conversions + After) << After;
    EXPECT_EQ(Q.List.Count(), 1u) << After;
    EXPECT_EQ(Q.List.Array(), Q.List.OriginalArray()) << After;
    EXPECT_EQ(Q.P.pool.LiveBlocks(), 0u) << After;
    EXPECT_EQ(Q.P.pool.BadFrees(), 0u) << After;
  }
}

TEST_F(DeviceListPublication, CountThatWouldPass255LeavesTheListUnchanged) {
  AddExisting(254);
  H.List.Install();
  Orvelle::PublishDeviceList(nullptr, nullptr);
  EXPECT_EQ(H.List.Count(), 254u);
  EXPECT_EQ(H.List.Array(), H.List.OriginalArray());
  EXPECT_EQ(H.P.pool.AllocationCount(), 0u);

  HubPlatform Q;
  Orvelle::mBootServices = Q.P.BootServices();
  DevicePathText::SetBootServices(Q.P.BootServices());
  for (size_t I = 0; I < 253; ++I) Q.List.AddExistingEntry(HubPath(static_cast<uint8_t>(I)));
  Q.List.Install();
  Orvelle::PublishDeviceList(nullptr, nullptr);
  ASSERT_EQ(Q.List.Count(), 255u);
  EXPECT_EQ(Q.List.Entries()[254].PathBytes, HubPath(1));
  Q.ExpectNothingLeaked();
}

}  // namespace

// The K-th pool allocation of the driver's life fails, for every K: the entry, then the
// notification when the list is installed after the entry. The list's bytes are either
// exactly as they were or complete with both hub paths, never a wrong path; no block is lost.
TEST(DeviceListAllocationSweep, EveryFailedAllocationLeavesTheListUnchangedOrComplete) {
  struct Setup {
    const char* Name;
    bool InstalledBeforeEntry;
    size_t Existing;
  };
  const Setup Setups[] = {
      {"installed before the entry, one entry", true, 1},
      {"installed after the entry, empty", false, 0},
      {"installed after the entry, two entries", false, 2},
  };
  for (const Setup& S : Setups) {
    bool Completed = false;
    for (uint64_t K = 1; K < 1000 && !Completed; ++K) {
      HubPlatform H;
      for (size_t I = 0; I < S.Existing; ++I) H.List.AddExistingEntry(HubPath(static_cast<uint8_t>(0x20 + I)));
      if (S.InstalledBeforeEntry) H.List.Install();
      H.SetSetup(HubPlatform::SetupBytes(177));
      H.P.pool.FailNthAllocation(K);
      EXPECT_EQ(H.RunEntry(), EFI_SUCCESS);
      if (!S.InstalledBeforeEntry) H.List.Install();
      Completed = H.P.pool.AllocationCount() < K;
      H.P.pool.StopFailing();

      const std::string Where = std::string(S.Name) + ", allocation " + std::to_string(K);
      // Producer's bytes of the record and its original entries stay as they were.
      const uint8_t* R = H.List.Record();
      for (size_t I = 0; I < Sim::DeviceList::kRecordSize; ++I) {
        if (I == DEVICE_LIST_RECORD_COUNT_OFFSET || (I >= 16 && I < 24)) continue;
        EXPECT_EQ(R[I], Sim::DeviceList::kRecordPattern) << Where << ", record byte " << I;
      }
      std::vector<Sim::DeviceList::EntryView> E = H.List.Entries();
      if (H.List.Count() == S.Existing) {
        EXPECT_EQ(H.List.Array(), H.List.OriginalArray()) << Where;
      } else {
        ASSERT_EQ(H.List.Count(), S.Existing + 2) << Where;
        EXPECT_EQ(E[S.Existing].PathBytes, HubPath(0)) << Where;
        EXPECT_EQ(E[S.Existing + 1].PathBytes, HubPath(1)) << Where;
        for (size_t J = S.Existing; J < E.size(); ++J) {
          EXPECT_EQ(E[J].Kind, 0x40) << Where;
          EXPECT_EQ(E[J].Reserved, 0u) << Where;
        }
      }
      for (size_t I = 0; I < S.Existing && I < E.size(); ++I) {
        EXPECT_EQ(E[I].Address, H.List.OriginalArray()[I]) << Where;
        EXPECT_EQ(E[I].PathBytes, HubPath(static_cast<uint8_t>(0x20 + I))) << Where;
      }
      H.ExpectNothingLeaked();
      if (Completed) EXPECT_EQ(H.List.Count(), S.Existing + 2) << Where;
    }
    EXPECT_TRUE(Completed) << S.Name;
  }
}

// The array store and the count store touch their own bytes and nothing else of the record.
TEST(DeviceListRecordStores, ArrayPointerAndCountGoInTheirFieldsOnly) {
  alignas(8) uint8_t Record[32];
  std::memset(Record, 0xA5, sizeof Record);
  void* Array[3] = {};
  Orvelle::PublishListArray(Record, Array, 0xFE);
  EXPECT_EQ(ReadPointer(Record + 16), static_cast<void*>(Array));
  EXPECT_EQ(Record[8], 0xFE);
  for (size_t I = 0; I < sizeof Record; ++I) {
    if (I == 8 || (I >= 16 && I < 24)) continue;
    EXPECT_EQ(Record[I], 0xA5) << "record byte " << I;
  }
}
