// SPDX-License-Identifier: BSD-2-Clause-Patent
// Entry point of the hub driver: the "Orvelle" gate, the progress report, the start-up order
// and the start-up under allocation failures.
#include <string>

#include "HubPlatform.h"

namespace {

using OrvelleTest::HubPlatform;
using Strings = std::vector<std::string>;

class OrvelleEntry : public ::testing::Test {
 protected:
  HubPlatform H;
};

TEST_F(OrvelleEntry, GateRefusesEveryOtherNameAfterReadingItOnly) {
  const std::u16string Names[] = {u"orvelle", u"ORVELLE", u"Orvelle ", u"OrvelleX", u"Orvelle2",
                                  u"Orvell", u"", u" Orvelle"};
  for (const std::u16string& Name : Names) {
    HubPlatform Other;
    Other.P.PcdPtr[Orvelle::kHubNamePcdToken] = Name;
    Other.List.Install();
    Other.SetSetup(HubPlatform::SetupBytes(177));
    Other.P.ServiceCalls.clear();
    EXPECT_EQ(Other.RunEntry(), EFI_SUCCESS);
    EXPECT_EQ(Other.P.ServiceCalls, (Strings{"LocateProtocol", "PcdGetPtr"}))
        << std::string(Name.begin(), Name.end());
    EXPECT_TRUE(Other.P.bus.Trace().empty());
    EXPECT_EQ(Other.P.pool.LiveBlocks(), 0u);
    EXPECT_EQ(Other.List.Count(), 0u);
    EXPECT_TRUE(Other.P.StatusCodes.empty());
  }
}

VOID* EFIAPI NoHubName(UINTN) { return nullptr; }

TEST_F(OrvelleEntry, MissingPcdProtocolOrNameMeansNoHub) {
  {
    HubPlatform Missing;
    Missing.P.UninstallProtocol(PCD_PROTOCOL_GUID);
    Missing.P.ServiceCalls.clear();
    EXPECT_EQ(Missing.RunEntry(), EFI_SUCCESS);
    EXPECT_EQ(Missing.P.ServiceCalls, (Strings{"LocateProtocol"}));
    EXPECT_TRUE(Missing.P.bus.Trace().empty());
    EXPECT_EQ(Missing.P.pool.LiveBlocks(), 0u);
  }
  {
    HubPlatform NullName;
    NullName.P.UninstallProtocol(PCD_PROTOCOL_GUID);
    PCD_PROTOCOL Pcd = NullName.P.PcdProtocol;
    Pcd.GetPtr = NoHubName;
    EFI_HANDLE Handle = nullptr;
    NullName.P.InstallProtocol(&Handle, PCD_PROTOCOL_GUID, &Pcd);
    NullName.P.ServiceCalls.clear();
    EXPECT_EQ(NullName.RunEntry(), EFI_SUCCESS);
    EXPECT_EQ(NullName.P.ServiceCalls, (Strings{"LocateProtocol"}));
    EXPECT_EQ(NullName.P.pool.LiveBlocks(), 0u);
  }
}

TEST_F(OrvelleEntry, StartUpRunsEveryStepInOrderOnAnOrvellePlatform) {
  H.List.Install();
  std::vector<uint8_t> Setup = HubPlatform::SetupBytes(177);
  Setup[71] = 0;  // first group, port 0 disabled
  Setup[75] = 0;  // second group, port 0 disabled
  H.SetSetup(Setup);
  // What the other steps had done at each port-disable access.
  struct Seen {
    size_t ServiceCalls = 0;
    size_t GcdCalls = 0;
    size_t ListCount = 0;
  };
  std::vector<Seen> AtHubAccess;
  H.P.bus.Observer = [&](const Sim::TraceRecord&) {
    AtHubAccess.push_back({H.P.ServiceCalls.size(), H.Gcd.Calls.size(), H.List.Count()});
  };
  EXPECT_EQ(H.RunEntry(), EFI_SUCCESS);
  H.P.bus.Observer = nullptr;

  // The port disables (eight accesses) come after the whole memory map work and the lookup of
  // the S3 save-state protocol (the boot script that keeps them for resume), and before the
  // device list is touched.
  ASSERT_EQ(AtHubAccess.size(), 8u);
  const size_t GcdCallsOfEntry = H.Gcd.Calls.size();
  ASSERT_GT(GcdCallsOfEntry, 0u);
  for (const Seen& S : AtHubAccess) {
    EXPECT_EQ(S.GcdCalls, GcdCallsOfEntry);
    EXPECT_EQ(S.ListCount, 0u);
    EXPECT_EQ(S.ServiceCalls, AtHubAccess.front().ServiceCalls);
  }
  const std::vector<std::string> Before(H.P.ServiceCalls.begin(),
                                        H.P.ServiceCalls.begin() + AtHubAccess.front().ServiceCalls);
  const std::vector<std::string> After(H.P.ServiceCalls.begin() + AtHubAccess.front().ServiceCalls,
                                       H.P.ServiceCalls.end());
  ASSERT_GE(Before.size(), 2u);
  EXPECT_EQ(Before[Before.size() - 2], "SetMemorySpaceAttributes");
  EXPECT_EQ(Before.back(), "LocateProtocol");
  ASSERT_FALSE(After.empty());
  EXPECT_EQ(After.front(), "LocateProtocol");  // the device list, step 8
  EXPECT_EQ(std::count(After.begin(), After.end(), "SetMemorySpaceAttributes"), 0);

  ASSERT_EQ(H.P.StatusCodes.size(), 1u);
  const Sim::StatusCodeReport& R = H.P.StatusCodes[0];
  EXPECT_EQ(R.Type, EFI_PROGRESS_CODE);
  EXPECT_EQ(R.Value, 0x00061008u);
  EXPECT_EQ(R.Instance, 0u);
  EXPECT_FALSE(R.HasCallerId);
  EXPECT_FALSE(R.HasData);

  // The service calls of each step come in the order of the start-up sequence.
  const Strings& Calls = H.P.ServiceCalls;
  auto First = [&](const std::string& Name) {
    return std::find(Calls.begin(), Calls.end(), Name) - Calls.begin();
  };
  EXPECT_LT(First("ReportStatusCode"), First("AllocatePool"));
  EXPECT_LT(First("AllocatePool"), First("GetVariable"));
  EXPECT_LT(First("GetVariable"), First("AddMemorySpace"));
  EXPECT_EQ(std::count(Calls.begin(), Calls.end(), "CreateEvent"), 0);

  EXPECT_EQ(H.Hub.Register(0x20, 0x16D8012C), 0x00010001u);
  EXPECT_EQ(H.Hub.Register(0x00, 0x16F8012C), 0x00010001u);
  EXPECT_EQ(H.Gcd.MemoryAt(0xFEDC2000).Image, H.Image());
  EXPECT_EQ(H.List.Count(), 2u);
  ASSERT_NE(Orvelle::HubConfig, nullptr);
  EXPECT_EQ(H.P.pool.Blocks().at(Orvelle::HubConfig).Size, 185u);
  EXPECT_EQ(H.P.pool.Blocks().at(Orvelle::HubConfig).Type, EfiBootServicesData);
  H.ExpectNothingLeaked();
}

TEST_F(OrvelleEntry, StartUpGoesOnWithoutTheStatusCodeProtocol) {
  H.P.UninstallProtocol(EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID);
  H.List.Install();
  std::vector<uint8_t> Setup = HubPlatform::SetupBytes(177);
  Setup[78] = 0;
  H.SetSetup(Setup);
  EXPECT_EQ(H.RunEntry(), EFI_SUCCESS);
  EXPECT_TRUE(H.P.StatusCodes.empty());
  EXPECT_EQ(H.Hub.Register(0x00, 0x16F8012C), 0x00080008u);
  EXPECT_EQ(H.Gcd.MemoryAt(0xFEDD5000).Image, H.Image());
  EXPECT_EQ(H.List.Count(), 2u);
}

TEST_F(OrvelleEntry, ProgressReportLooksUpTheProtocolUntilFoundThenKeepsIt) {
  H.P.UninstallProtocol(EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID);
  Orvelle::mBootServices = H.P.BootServices();
  EXPECT_EQ(Orvelle::ReportHubProgress(), EFI_NOT_FOUND);
  EXPECT_TRUE(H.P.StatusCodes.empty());

  H.P.InstallStatusCodeProtocol();
  H.P.StatusCodeResult = EFI_DEVICE_ERROR;
  EXPECT_EQ(Orvelle::ReportHubProgress(), EFI_DEVICE_ERROR);  // the report's own status
  ASSERT_EQ(H.P.StatusCodes.size(), 1u);
  EXPECT_EQ(H.P.StatusCodes[0].Value, 0x00061008u);

  H.P.ServiceCalls.clear();
  H.P.StatusCodeResult = EFI_SUCCESS;
  EXPECT_EQ(Orvelle::ReportHubProgress(), EFI_SUCCESS);
  EXPECT_EQ(H.P.ServiceCalls, (Strings{"ReportStatusCode"}));  // no second lookup
}

TEST_F(OrvelleEntry, WithoutHubConfigNoPortIsDisabledAndTheRestRuns) {
  H.List.Install();
  std::vector<uint8_t> Setup = HubPlatform::SetupBytes(177);
  for (size_t I = 71; I <= 78; ++I) Setup[I] = 0;  // would disable all eight ports
  H.SetSetup(Setup);
  H.P.pool.FailNthAllocation(1);  // the HubConfig block
  EXPECT_EQ(H.RunEntry(), EFI_SUCCESS);
  EXPECT_EQ(Orvelle::HubConfig, nullptr);
  EXPECT_TRUE(H.P.bus.Trace().empty());
  EXPECT_TRUE(H.Hub.Accesses.empty());
  EXPECT_EQ(H.Gcd.MemoryAt(0xFEDC2000).Image, H.Image());
  EXPECT_EQ(H.Gcd.MemoryAt(0xFEDC2000).Attributes, 0x8000000000000001u);
  EXPECT_EQ(H.List.Count(), 2u);
  EXPECT_EQ(H.P.StatusCodes.size(), 1u);
  H.ExpectNothingLeaked();
}

// Every allocation of the start-up fails in turn: the entry never crashes, reports success,
// and every block it leaves behind is one the platform or the driver holds.
TEST(OrvelleEntryAllocation, EachAllocationFailingLeavesNothingLost) {
  for (uint64_t K = 1;; ++K) {
    HubPlatform H;
    H.List.AddExistingEntry(OrvelleTest::HubPath(7));
    H.List.Install();
    H.SetSetup(HubPlatform::SetupBytes(177));
    H.P.pool.FailNthAllocation(K);
    EXPECT_EQ(H.RunEntry(), EFI_SUCCESS) << "allocation " << K;
    H.ExpectNothingLeaked();
    // The list is either published whole or left as it was.
    EXPECT_TRUE(H.List.Count() == 1 || H.List.Count() == 3) << "allocation " << K;
    if (H.List.Count() == 1) EXPECT_EQ(H.List.Array(), H.List.OriginalArray());
    if (H.P.pool.AllocationCount() < K) {
      EXPECT_EQ(H.List.Count(), 3u);
      EXPECT_GT(K, 4u);  // HubConfig, the array and two entries at least
      break;
    }
  }
}

TEST_F(OrvelleEntry, WithoutTheListItWaitsAndPublishesOnceWhenInstalled) {
  H.SetSetup(HubPlatform::SetupBytes(177));
  EXPECT_EQ(H.RunEntry(), EFI_SUCCESS);
  ASSERT_NE(Orvelle::mDeviceListEvent, nullptr);
  EFI_EVENT Event = Orvelle::mDeviceListEvent;
  const Sim::SimEvent* Info = H.P.EventInfo(Event);
  ASSERT_NE(Info, nullptr);
  EXPECT_EQ(Info->Type, EVT_NOTIFY_SIGNAL);
  EXPECT_EQ(Info->Tpl, TPL_CALLBACK);
  EXPECT_EQ(Info->Context, nullptr);
  EXPECT_NE(Orvelle::mDeviceListRegistration, nullptr);
  EXPECT_EQ(H.List.Count(), 0u);

  ASSERT_EQ(H.List.Install(), EFI_SUCCESS);
  EXPECT_EQ(Info->NotifyCount, 1u);
  EXPECT_TRUE(Info->Closed);
  EXPECT_EQ(H.P.OpenEvents(), 0u);
  ASSERT_EQ(H.List.Count(), 2u);
  EXPECT_EQ(H.List.Entries()[0].PathBytes, OrvelleTest::HubPath(0));
  EXPECT_EQ(H.List.Entries()[1].PathBytes, OrvelleTest::HubPath(1));

  // A second instance of the protocol finds the event closed: no further publication.
  Sim::DeviceList Second(H.P);
  ASSERT_EQ(Second.Install(), EFI_SUCCESS);
  EXPECT_EQ(Second.Count(), 0u);
  EXPECT_EQ(H.List.Count(), 2u);
  H.ExpectNothingLeaked();
}

TEST_F(OrvelleEntry, NotificationWithoutTheProtocolChangesNothingAndClosesTheEvent) {
  EXPECT_EQ(H.RunEntry(), EFI_SUCCESS);
  EFI_EVENT Event = Orvelle::mDeviceListEvent;
  ASSERT_NE(Event, nullptr);
  size_t Blocks = H.P.pool.LiveBlocks();
  EXPECT_EQ(H.P.SignalEvent(Event), EFI_SUCCESS);
  EXPECT_TRUE(H.P.EventInfo(Event)->Closed);
  EXPECT_EQ(H.P.pool.LiveBlocks(), Blocks);
  H.List.Install();
  EXPECT_EQ(H.List.Count(), 0u);
}

TEST_F(OrvelleEntry, FailedEventCreationOrRegistrationIsTheEntryStatus) {
  H.P.ForcedStatus["CreateEvent"] = EFI_OUT_OF_RESOURCES;
  std::vector<uint8_t> Setup = HubPlatform::SetupBytes(177);
  Setup[74] = 0;
  H.SetSetup(Setup);
  EXPECT_EQ(H.RunEntry(), EFI_OUT_OF_RESOURCES);
  // Steps before it stay done: the port disables and the ranges in the map, uncached; but the
  // image is unloaded, so the ranges no longer name it as their owner.
  EXPECT_EQ(H.Hub.Register(0x20, 0x16D8012C), 0x00080008u);
  EXPECT_EQ(H.Gcd.MemoryAt(0xFEDCF000).Type, EfiGcdMemoryTypeMemoryMappedIo);
  EXPECT_EQ(H.Gcd.MemoryAt(0xFEDCF000).Attributes, Orvelle::kHubMmioAttributes);
  EXPECT_EQ(H.Gcd.MemoryAt(0xFEDCF000).Image, nullptr);

  HubPlatform R;
  R.P.ForcedStatus["RegisterProtocolNotify"] = EFI_INVALID_PARAMETER;
  EXPECT_EQ(R.RunEntry(), EFI_INVALID_PARAMETER);
  // The event no installation can signal is closed again.
  EXPECT_EQ(R.P.OpenEvents(), 0u);
  R.List.Install();
  EXPECT_EQ(R.List.Count(), 0u);
}

}  // namespace
