// SPDX-License-Identifier: BSD-2-Clause-Patent
// Each driver's dependency expression held to what its entry really does: with every protocol
// the expression names missing in turn, the entry cannot do its work; with each protocol the
// driver uses but the expression leaves out missing, it still does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OrvelleDxe/OrvelleDxeDepex.h"
#include "Protocol/ArchProtocols.h"
#include "Protocol/DeviceList.h"
#include "Protocol/HeapList.h"
#include "Protocol/S3SmmSaveState.h"
#include "Protocol/SmmCommunication.h"
#include "Protocol/SmmReadyToLock.h"
#include "Protocol/StatusCode.h"
#include "QuarlSmm/QuarlSmmDepex.h"
#include "QuarlSmm/S3SaveTable/S3SaveTable.h"
#include "Simulator/Images/FirmwareVolume.h"
#include "Tests/OrvelleDxe/HubPlatform.h"
#include "Tests/QuarlSmm/QuarlSmmFixture.h"

namespace {

struct Row {
  const char* What;
  EFI_GUID Guid;
  bool Required;  // named by the expression: the entry cannot do its work without it
};

// The rows marked required are exactly the expression's GUIDs, in its order.
void ExpectRequiredRowsAreTheExpression(const std::vector<Row>& Rows, const EFI_GUID* Depex, size_t Count) {
  std::vector<EFI_GUID> Required;
  for (const Row& R : Rows) {
    if (R.Required) Required.push_back(R.Guid);
  }
  ASSERT_EQ(Required.size(), Count);
  for (size_t I = 0; I < Count; ++I) EXPECT_TRUE(Fv::SameGuid(Required[I], Depex[I])) << Fv::GuidText(Depex[I]);
}

// OrvelleDxe's work: its progress code reported, the user's port options taken from "Setup"
// into HubConfig, the hub's ranges made uncached in the map, and both controllers in the device
// list (at once, or when the list arrives).
struct OrvelleWork {
  bool ProgressReported = false;
  bool SetupTaken = false;
  bool RangesUncached = false;
  size_t ListEntries = 0;
  bool All() const { return ProgressReported && SetupTaken && RangesUncached && ListEntries == 2; }
};

OrvelleWork RunOrvelleWithout(const EFI_GUID* Missing) {
  OrvelleTest::HubPlatform H;
  H.SetSetup(std::vector<uint8_t>(Orvelle::kSetupVariableSize, 0));  // every port option off
  const bool ListMissing = Missing != nullptr && Fv::SameGuid(*Missing, DEVICE_LIST_PROTOCOL_GUID);
  if (!ListMissing) EXPECT_EQ(H.List.Install(), EFI_SUCCESS);
  if (Missing != nullptr && !ListMissing) EXPECT_EQ(H.P.UninstallProtocol(*Missing), EFI_SUCCESS);
  const EFI_STATUS Status = H.RunEntry();
  EXPECT_EQ(Status, EFI_SUCCESS);
  // A protocol waited for by notification arrives after the entry.
  if (ListMissing) EXPECT_EQ(H.List.Install(), EFI_SUCCESS);
  OrvelleWork W;
  for (const auto& C : H.P.StatusCodes) W.ProgressReported = W.ProgressReported || C.Value == 0x00061008;
  // "Setup" holds 0 for every port: taken, all eight port bytes of HubConfig are 0 (they start
  // at 1, "enabled", when no Setup data is read).
  if (Orvelle::HubConfig != nullptr) {
    W.SetupTaken = true;
    for (size_t I = 0; I < Orvelle::kHubConfigPortCount; ++I) {
      W.SetupTaken = W.SetupTaken && Orvelle::HubConfig[Orvelle::kHubConfigFirstPortsOffset + I] == 0;
    }
  }
  W.RangesUncached = true;
  for (const Orvelle::HubMmioRange& R : Orvelle::HubMmioRanges) {
    W.RangesUncached = W.RangesUncached && (H.Gcd.MemoryAt(R.Base).Attributes & EFI_MEMORY_UC) != 0;
  }
  W.ListEntries = H.List.Entries().size();
  return W;
}

TEST(DepexBehaviour, OrvelleDxe) {
  const std::vector<Row> Rows = {
      {"PCD protocol", PCD_PROTOCOL_GUID, true},
      {"variable architectural protocol", EFI_VARIABLE_ARCH_PROTOCOL_GUID, true},
      {"CPU architectural protocol", EFI_CPU_ARCH_PROTOCOL_GUID, true},
      {"status code protocol", EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, true},
      {"device list protocol", DEVICE_LIST_PROTOCOL_GUID, false},
  };
  ExpectRequiredRowsAreTheExpression(Rows, Orvelle::kOrvelleDxeDepex, std::size(Orvelle::kOrvelleDxeDepex));

  const OrvelleWork All = RunOrvelleWithout(nullptr);
  ASSERT_TRUE(All.All()) << All.ProgressReported << All.SetupTaken << All.RangesUncached << " " << All.ListEntries;
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.What);
    const OrvelleWork W = RunOrvelleWithout(&R.Guid);
    EXPECT_EQ(W.All(), !R.Required) << "progress " << W.ProgressReported << ", setup " << W.SetupTaken
                                    << ", uncached " << W.RangesUncached << ", " << W.ListEntries << " list entries";
  }
}

// QuarlSmm's work: entry successful, the software SMIs 0xB3 and 0xB4 and the three sleep
// states registered, and the S3 save table published for the other drivers.
struct QuarlWork {
  EFI_STATUS Status = EFI_SUCCESS;
  size_t SwSmis = 0;
  size_t SleepStates = 0;
  bool TableShared = false;
};

QuarlWork RunQuarlWithout(const EFI_GUID* Missing) {
  QuarlSmmTesting::FreshDriver D;
  if (Missing != nullptr) {
    // Each protocol is removed from the database that holds it.
    if (D.Smm.FindSmmProtocol(*Missing) != nullptr) {
      EXPECT_EQ(D.Smm.UninstallSmmProtocol(*Missing), EFI_SUCCESS);
    } else if (D.P.FindProtocol(*Missing) != nullptr) {
      EXPECT_EQ(D.P.UninstallProtocol(*Missing), EFI_SUCCESS);
    }
    EXPECT_EQ(D.Smm.FindSmmProtocol(*Missing), nullptr);
    EXPECT_EQ(D.P.FindProtocol(*Missing), nullptr);
  }
  QuarlWork W;
  W.Status = D.RunEntry();
  for (const auto* R : D.Smm.SwSmi.Active()) {
    if (R->Context.SwSmiValue == 0xB3 || R->Context.SwSmiValue == 0xB4) ++W.SwSmis;
  }
  W.SleepStates = D.Smm.Sx.Active().size();
  W.TableShared = D.P.Pcd64[Quarl::PcdS3LibPrivateData] != 0 && D.P.Pcd64[Quarl::PcdS3LibTable] != 0;
  return W;
}

TEST(DepexBehaviour, QuarlSmm) {
  const std::vector<Row> Rows = {
      {"SMM base 2", EFI_SMM_BASE2_PROTOCOL_GUID, true},
      {"SMM access 2", EFI_SMM_ACCESS2_PROTOCOL_GUID, true},
      {"PCD protocol", PCD_PROTOCOL_GUID, true},
      {"chipset configuration", CHIPSET_CONFIG_PROTOCOL_GUID, true},
      {"software-SMI dispatch", PLATFORM_SW_SMI_DISPATCH_PROTOCOL_GUID, true},
      {"sleep-state dispatch", PLATFORM_SX_DISPATCH_PROTOCOL_GUID, true},
      // Not installed on the default platform at all, so "missing" is the plain case there.
      {"S3 SMM save state", EFI_S3_SMM_SAVE_STATE_PROTOCOL_GUID, false},
      {"heap list", HEAP_LIST_PROTOCOL_GUID, false},
      {"SMM communication", EFI_SMM_COMMUNICATION_PROTOCOL_GUID, false},
      {"SMM ready-to-lock", EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID, false},
  };
  ExpectRequiredRowsAreTheExpression(Rows, Quarl::kQuarlSmmDepex, std::size(Quarl::kQuarlSmmDepex));

  const QuarlWork All = RunQuarlWithout(nullptr);
  ASSERT_EQ(All.Status, EFI_SUCCESS);
  ASSERT_EQ(All.SwSmis, 2u);
  ASSERT_EQ(All.SleepStates, 3u);
  ASSERT_TRUE(All.TableShared);
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.What);
    const QuarlWork W = RunQuarlWithout(&R.Guid);
    const bool DidItsWork = W.Status == EFI_SUCCESS && W.SwSmis == 2 && W.SleepStates == 3 && W.TableShared;
    EXPECT_EQ(DidItsWork, !R.Required) << "status " << std::hex << W.Status << ", " << W.SwSmis
                                       << " software SMIs, " << W.SleepStates << " sleep states, table "
                                       << (W.TableShared ? "shared" : "not shared");
  }
}

}  // namespace
