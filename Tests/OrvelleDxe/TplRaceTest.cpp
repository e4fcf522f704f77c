// SPDX-License-Identifier: BSD-2-Clause-Patent
// The hub driver beside another publisher of the device list on a DXE core with task priority
// levels: a pool call returns through the core's RestoreTPL, so a notification signalled during
// it (a timer tick, another driver's protocol installation) runs as the call returns whenever
// the caller is below the notification's level. Another driver's entry appended in the window
// between our read of the count and our store of the new array would vanish under our array.
#include <algorithm>
#include <set>

#include "HubPlatform.h"

namespace {

using OrvelleTest::HubPlatform;

// Another driver's publisher: a TPL_CALLBACK notification that appends one entry of its own to
// the list, the same way (read the count, copy into a new array, store array and count).
struct OtherPublisher {
  HubPlatform& H;
  EFI_EVENT Event = nullptr;
  bool Running = false;
  std::set<const void*> Appended;  // every entry it ever put in the list

  static VOID EFIAPI Notify(EFI_EVENT, VOID* Context) { static_cast<OtherPublisher*>(Context)->Append(); }

  explicit OtherPublisher(HubPlatform& Hp) : H(Hp) {
    EXPECT_EQ(H.P.BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Notify, this, &Event), EFI_SUCCESS);
    // Signalled inside every pool call anyone makes (its own aside).
    H.P.DuringPoolCall = [this] {
      if (!Running) H.P.BootServices()->SignalEvent(Event);
    };
  }
  ~OtherPublisher() { H.P.DuringPoolCall = nullptr; }

  void Append() {
    Running = true;
    EXPECT_GE(H.P.CurrentTpl(), TPL_CALLBACK);
    uint8_t* Record = H.List.Record();
    const size_t Count = Record[DEVICE_LIST_RECORD_COUNT_OFFSET];
    void* const* Old = H.List.Array();
    VOID* Block = nullptr;
    ASSERT_EQ(H.P.BootServices()->AllocatePool(EfiBootServicesData, (Count + 1) * sizeof(void*), &Block), EFI_SUCCESS);
    void** Array = static_cast<void**>(Block);
    for (size_t I = 0; I < Count; ++I) Array[I] = Old[I];
    VOID* Entry = nullptr;
    ASSERT_EQ(H.P.BootServices()->AllocatePool(EfiBootServicesData, DEVICE_LIST_ENTRY_SIZE, &Entry), EFI_SUCCESS);
    uint8_t* E = static_cast<uint8_t*>(Entry);
    E[DEVICE_LIST_ENTRY_KIND_OFFSET] = DEVICE_LIST_ENTRY_KIND_CONTROLLER;
    WritePointer(E + DEVICE_LIST_ENTRY_DEVICE_PATH_OFFSET, nullptr);
    WriteLe64(E + DEVICE_LIST_ENTRY_RESERVED_OFFSET, 0);
    Array[Count] = Entry;
    WritePointer(Record + DEVICE_LIST_RECORD_ARRAY_OFFSET, Array);
    Record[DEVICE_LIST_RECORD_COUNT_OFFSET] = static_cast<uint8_t>(Count + 1);
    Appended.insert(Entry);
    Running = false;
  }
};

// Every entry the other publisher appended is still in the list, and so are both hub paths.
void ExpectNothingLost(HubPlatform& H, const OtherPublisher& Other) {
  std::set<const void*> InList;
  size_t HubEntries = 0;
  for (const auto& E : H.List.Entries()) {
    InList.insert(E.Address);
    if (E.PathBytes == OrvelleTest::HubPath(0) || E.PathBytes == OrvelleTest::HubPath(1)) ++HubEntries;
  }
  EXPECT_EQ(HubEntries, 2u);
  for (const void* A : Other.Appended) EXPECT_TRUE(InList.count(A)) << "other publisher's entry LOST";
  EXPECT_EQ(H.List.Count(), 2u + Other.Appended.size());
  EXPECT_EQ(H.P.CurrentTpl(), TPL_APPLICATION);
}

TEST(DeviceListTpl, EntryPublishingAtOnceLosesNoEntryOfAPublisherSignalledInItsPoolCalls) {
  HubPlatform H;
  H.List.Install();
  OtherPublisher Other(H);
  ASSERT_EQ(H.RunEntry(), EFI_SUCCESS);
  // The driver's pool calls signalled the other publisher; it ran once the driver restored.
  EXPECT_FALSE(Other.Appended.empty());
  ExpectNothingLost(H, Other);
}

TEST(DeviceListTpl, NotificationPublishingLosesNoEntryEither) {
  HubPlatform H;
  ASSERT_EQ(H.RunEntry(), EFI_SUCCESS);
  OtherPublisher Other(H);
  ASSERT_EQ(H.List.Install(), EFI_SUCCESS);
  EXPECT_FALSE(Other.Appended.empty());
  ExpectNothingLost(H, Other);
}

TEST(DeviceListTpl, PublicationRaisesToCallbackAndRestoresTheCallersLevel) {
  HubPlatform H;
  H.List.Install();
  std::vector<EFI_TPL> Levels;  // the level of each pool call of the publication
  H.P.DuringPoolCall = [&] { Levels.push_back(H.P.CurrentTpl()); };
  Orvelle::mSystemTable = H.P.SystemTable();
  Orvelle::mBootServices = H.P.BootServices();
  DevicePathText::SetBootServices(H.P.BootServices());
  Orvelle::PublishDeviceList(nullptr, nullptr);
  H.P.DuringPoolCall = nullptr;
  EXPECT_EQ(H.List.Count(), 2u);
  EXPECT_EQ(H.P.CurrentTpl(), TPL_APPLICATION);
  // Inside a pool call the core is at TPL_NOTIFY whatever the caller's level; what the caller
  // was at shows in the service calls: RaiseTPL before the first pool call, RestoreTPL after
  // the last.
  ASSERT_FALSE(Levels.empty());
  const auto& Calls = H.P.ServiceCalls;
  auto First = std::find(Calls.begin(), Calls.end(), "AllocatePool");
  auto Raise = std::find(Calls.begin(), Calls.end(), "RaiseTPL");
  auto Restore = std::find(Calls.rbegin(), Calls.rend(), "RestoreTPL");
  auto Last = std::find(Calls.rbegin(), Calls.rend(), "AllocatePool");
  ASSERT_NE(Raise, Calls.end());
  ASSERT_NE(Restore, Calls.rend());
  EXPECT_LT(Raise - Calls.begin(), First - Calls.begin());
  EXPECT_LT(Restore - Calls.rbegin(), Last - Calls.rbegin());
}

TEST(OrvelleEntryGiveBack, FailedEntryLeavesNoRangeOwnedByTheImage) {
  for (const char* Service : {"CreateEvent", "RegisterProtocolNotify"}) {
    SCOPED_TRACE(Service);
    HubPlatform H;
    H.P.ForcedStatus[Service] = EFI_OUT_OF_RESOURCES;
    ASSERT_EQ(H.RunEntry(), EFI_OUT_OF_RESOURCES);
    for (const auto& E : H.Gcd.MemoryMap()) EXPECT_NE(E.Image, H.Image()) << std::hex << E.Base;
    for (const auto& E : H.Gcd.IoMap()) EXPECT_NE(E.Image, H.Image()) << std::hex << E.Base;
    // The ranges stay in the map as memory-mapped I/O, uncached, for whoever comes next.
    for (const Orvelle::HubMmioRange& R : Orvelle::HubMmioRanges) {
      const auto M = H.Gcd.MemoryAt(R.Base);
      EXPECT_EQ(M.Type, EfiGcdMemoryTypeMemoryMappedIo);
      EXPECT_EQ(M.Attributes & EFI_MEMORY_UC, EFI_MEMORY_UC);
    }
  }
}

TEST(OrvelleEntryGiveBack, OnlyRangesItAllocatedGoBack) {
  HubPlatform H;
  // Another image owns the hub's first range already: the driver leaves it alone and, when it
  // fails, does not give it back.
  int Other = 0;
  ASSERT_EQ(H.Gcd.AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, 0xFEDC2000, 0x5000, Orvelle::kHubMmioCapabilities),
            EFI_SUCCESS);
  uint64_t Base = 0xFEDC2000;
  ASSERT_EQ(H.Gcd.AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeMemoryMappedIo, 0, 0x5000, &Base, &Other,
                                      nullptr),
            EFI_SUCCESS);
  H.P.ForcedStatus["RegisterProtocolNotify"] = EFI_OUT_OF_RESOURCES;
  ASSERT_EQ(H.RunEntry(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(H.Gcd.MemoryAt(0xFEDC2000).Image, &Other);
  EXPECT_EQ(H.Gcd.MemoryAt(0xFEDC7000).Image, nullptr);
  size_t Frees = 0;
  for (const auto& C : H.Gcd.Calls) Frees += C.Service == "FreeMemorySpace" && C.Status == EFI_SUCCESS;
  EXPECT_EQ(Frees, Orvelle::kHubMmioRangeCount - 1);
}

TEST(OrvelleEntryGiveBack, SuccessfulEntryKeepsItsRanges) {
  HubPlatform H;
  ASSERT_EQ(H.RunEntry(), EFI_SUCCESS);
  for (const Orvelle::HubMmioRange& R : Orvelle::HubMmioRanges) EXPECT_EQ(H.Gcd.MemoryAt(R.Base).Image, H.Image());
}

}  // namespace
