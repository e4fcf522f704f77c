// SPDX-License-Identifier: BSD-2-Clause-Patent
// Unloading an image whose entry failed: what still leads into it is listed as dangling, in the
// order it was made, and a later SMI, sleep-state entry, signal, notification or lookup that
// would reach it is a violation and never calls the unloaded code.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Protocol/PlatformSwSmiDispatch.h"
#include "Protocol/PlatformSxDispatch.h"
#include "Protocol/SmmBase2.h"
#include "Simulator/Firmware/Platform.h"
#include "Simulator/Firmware/SmmEnvironment.h"

namespace {

// 0F1C7A2B-3D4E-4A5B-8697-A8B9CADBECFD: the protocol the fixture driver installs.
constexpr EFI_GUID kFixtureProtocol = {0x0F1C7A2B, 0x3D4E, 0x4A5B, {0x86, 0x97, 0xA8, 0xB9, 0xCA, 0xDB, 0xEC, 0xFD}};
// 6A0B1C2D-7E8F-4901-A2B3-C4D5E6F70819: the protocol whose installation it waits for.
constexpr EFI_GUID kWatched = {0x6A0B1C2D, 0x7E8F, 0x4901, {0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0xF7, 0x08, 0x19}};
constexpr UINT64 kFixtureSmi = 0x42;
constexpr UINT64 kTakenBackSmi = 0x43;

// The fixture driver's own state and what reached its code.
struct FixtureState {
  EFI_STATUS EntryResult = EFI_DEVICE_ERROR;
  int HandlerCalls = 0;
  int SleepHandlerCalls = 0;
  int NotifyCalls = 0;
  EFI_BOOT_SERVICES* Bs = nullptr;
  EFI_EVENT Event = nullptr;
  EFI_EVENT EventOfCallback = nullptr;  // made by the notification when it runs
  UINT8 Interface[16] = {};
};
FixtureState gFixture;

EFI_STATUS EFIAPI FixtureSmiHandler(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  ++gFixture.HandlerCalls;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FixtureSleepHandler(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  ++gFixture.SleepHandlerCalls;
  return EFI_SUCCESS;
}
VOID EFIAPI FixtureNotify(EFI_EVENT, VOID*) {
  ++gFixture.NotifyCalls;
  gFixture.Bs->CreateEvent(0, TPL_CALLBACK, nullptr, nullptr, &gFixture.EventOfCallback);
}

// The fixture driver's entry: a software SMI handler (and one more it takes back), a sleep-state
// handler, a protocol, an event watching another protocol (and one more event it closes); then
// it returns what the test asks, without undoing anything.
EFI_STATUS EFIAPI FixtureEntry(EFI_HANDLE, EFI_SYSTEM_TABLE* St) {
  EFI_BOOT_SERVICES* Bs = St->BootServices;
  gFixture.Bs = Bs;
  EFI_GUID Guid = EFI_SMM_BASE2_PROTOCOL_GUID;
  EFI_SMM_BASE2_PROTOCOL* Base = nullptr;
  if (Bs->LocateProtocol(&Guid, nullptr, reinterpret_cast<VOID**>(&Base)) != EFI_SUCCESS) return EFI_NOT_FOUND;
  EFI_SMM_SYSTEM_TABLE2* Smst = nullptr;
  Base->GetSmstLocation(Base, &Smst);
  Guid = PLATFORM_SW_SMI_DISPATCH_PROTOCOL_GUID;
  PlatformSwSmiDispatchProtocol* Sw = nullptr;
  Smst->SmmLocateProtocol(&Guid, nullptr, reinterpret_cast<VOID**>(&Sw));
  PlatformSwSmiRegisterContext SwContext = {kFixtureSmi, 128};
  EFI_HANDLE SwHandle = nullptr;
  if (Sw->Register(Sw, FixtureSmiHandler, &SwContext, &SwHandle) != EFI_SUCCESS) return EFI_ABORTED;
  SwContext.SwSmiValue = kTakenBackSmi;
  EFI_HANDLE TakenBack = nullptr;
  Sw->Register(Sw, FixtureSmiHandler, &SwContext, &TakenBack);
  Sw->UnRegister(Sw, TakenBack);

  Guid = kFixtureProtocol;
  EFI_HANDLE Handle = nullptr;
  Bs->InstallProtocolInterface(&Handle, &Guid, EFI_NATIVE_INTERFACE, gFixture.Interface);

  EFI_EVENT Closed = nullptr;
  Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, FixtureNotify, nullptr, &Closed);
  Bs->CloseEvent(Closed);
  Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, FixtureNotify, nullptr, &gFixture.Event);
  Guid = kWatched;
  VOID* Registration = nullptr;
  Bs->RegisterProtocolNotify(&Guid, gFixture.Event, &Registration);

  Guid = PLATFORM_SX_DISPATCH_PROTOCOL_GUID;
  PlatformSxDispatchProtocol* Sx = nullptr;
  Smst->SmmLocateProtocol(&Guid, nullptr, reinterpret_cast<VOID**>(&Sx));
  PlatformSxRegisterContext SxContext = {SxS3, SxEntry, 1};
  EFI_HANDLE SxHandle = nullptr;
  Sx->Register(Sx, FixtureSleepHandler, &SxContext, &SxHandle);
  return gFixture.EntryResult;
}

// A handler of the platform's own, for the same SMI as the fixture's.
int gPlatformHandlerCalls = 0;
EFI_STATUS EFIAPI PlatformSmiHandler(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  ++gPlatformHandlerCalls;
  return EFI_SUCCESS;
}

class ImageUnloadTest : public ::testing::Test {
 protected:
  ImageUnloadTest() {
    gFixture = FixtureState{};
    gPlatformHandlerCalls = 0;
  }
  ~ImageUnloadTest() override { gFixture = FixtureState{}; }

  EFI_STATUS StartFixture(EFI_STATUS Result) {
    gFixture.EntryResult = Result;
    return P.StartImage(Fixture, [this] { return FixtureEntry(nullptr, P.SystemTable()); });
  }
  // The violations recorded since the last call, as "model: what".
  std::vector<std::string> TakeViolations() {
    std::vector<std::string> Out;
    for (const Sim::Violation& V : P.bus.TakeViolations()) Out.push_back(V.Model + ": " + V.What);
    return Out;
  }

  Sim::Platform P;
  Sim::SmmEnvironment Smm{P};
  Sim::ImageId Fixture = P.AddImage("Fixture");
};

std::vector<std::pair<std::string, std::string>> KindsAndKeys(const std::vector<Sim::DanglingRegistration>& D) {
  std::vector<std::pair<std::string, std::string>> Out;
  for (const auto& R : D) Out.emplace_back(R.Kind, R.Key);
  return Out;
}

TEST_F(ImageUnloadTest, FailedEntryLeavesWhatIsStillThereDanglingInTheOrderMade) {
  ASSERT_EQ(StartFixture(EFI_DEVICE_ERROR), EFI_DEVICE_ERROR);
  const Sim::DriverImage& I = P.Image(Fixture);
  EXPECT_TRUE(I.Unloaded);
  // The SMI handler it took back and the event it closed are not there any more.
  const std::vector<std::pair<std::string, std::string>> Expected = {
      {"software SMI handler", "0x42"},
      {"protocol interface", "0F1C7A2B-3D4E-4A5B-8697-A8B9CADBECFD"},
      {"event", "type 0x00000200, TPL 8"},
      {"protocol notification", "6A0B1C2D-7E8F-4901-A2B3-C4D5E6F70819"},
      {"sleep-state handler", "S3 entry"},
  };
  EXPECT_EQ(KindsAndKeys(I.Dangling), Expected);
  for (size_t K = 1; K < I.Dangling.size(); ++K) EXPECT_LT(I.Dangling[K - 1].Serial, I.Dangling[K].Serial);
  // Unloading reaches nothing by itself, and a second unload lists nothing new.
  EXPECT_TRUE(TakeViolations().empty());
  EXPECT_EQ(P.UnloadImage(Fixture).size(), Expected.size());
}

TEST_F(ImageUnloadTest, LaterUseOfWhatItLeftIsAViolationAndNeverReachesItsCode) {
  ASSERT_EQ(StartFixture(EFI_DEVICE_ERROR), EFI_DEVICE_ERROR);

  EXPECT_TRUE(Smm.TriggerSwSmi(kFixtureSmi).empty());
  EXPECT_EQ(TakeViolations(), (std::vector<std::string>{
                                  "software SMI dispatcher: software SMI 0x42 reaches a handler of Fixture, which is "
                                  "unloaded: not called"}));
  EXPECT_TRUE(Smm.EnterSleepState(SxS3).empty());
  EXPECT_EQ(TakeViolations(), (std::vector<std::string>{
                                  "sleep-state dispatcher: entry to S3 reaches a handler of Fixture, which is "
                                  "unloaded: not called"}));
  // The SMI it took back was never dangling: no handler, nothing wrong.
  EXPECT_TRUE(Smm.TriggerSwSmi(kTakenBackSmi).empty());
  EXPECT_TRUE(TakeViolations().empty());

  EFI_GUID Guid = kFixtureProtocol;
  VOID* Found = &Guid;
  EXPECT_EQ(P.BootServices()->LocateProtocol(&Guid, nullptr, &Found), EFI_NOT_FOUND);
  EXPECT_EQ(Found, nullptr);
  EXPECT_EQ(TakeViolations(), (std::vector<std::string>{
                                  "protocol database: LocateProtocol of 0F1C7A2B-3D4E-4A5B-8697-A8B9CADBECFD finds an "
                                  "interface of Fixture, which is unloaded: not returned"}));

  int Watched = 0;
  EFI_HANDLE H = nullptr;
  ASSERT_EQ(P.InstallProtocol(&H, kWatched, &Watched), EFI_SUCCESS);
  EXPECT_EQ(TakeViolations(), (std::vector<std::string>{
                                  "protocol database: installation of 6A0B1C2D-7E8F-4901-A2B3-C4D5E6F70819 reaches a "
                                  "protocol notification of Fixture, which is unloaded: not signalled"}));
  EXPECT_EQ(P.SignalEvent(gFixture.Event), EFI_SUCCESS);
  EXPECT_EQ(TakeViolations(), (std::vector<std::string>{
                                  "event services: signal of the event (type 0x00000200, TPL 8) reaches a notification "
                                  "function of Fixture, which is unloaded: not called"}));

  EXPECT_EQ(gFixture.HandlerCalls, 0);
  EXPECT_EQ(gFixture.SleepHandlerCalls, 0);
  EXPECT_EQ(gFixture.NotifyCalls, 0);

  // Another interface of the same protocol, installed later by the platform, is the one found.
  int Other = 0;
  H = nullptr;
  ASSERT_EQ(P.InstallProtocol(&H, kFixtureProtocol, &Other), EFI_SUCCESS);
  EXPECT_EQ(P.BootServices()->LocateProtocol(&Guid, nullptr, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, &Other);
  EXPECT_EQ(TakeViolations().size(), 1u);  // the dangling one was passed over on the way
}

TEST_F(ImageUnloadTest, LoadedImageKeepsWorkingAndWhatItsCallbacksMakeIsItsOwn) {
  // The platform's own handler for the same SMI belongs to no image and outlives the unload.
  PlatformSwSmiRegisterContext Context = {kFixtureSmi, 1};
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Smm.SwSmi.Register(PlatformSmiHandler, &Context, &Handle), EFI_SUCCESS);

  ASSERT_EQ(StartFixture(EFI_SUCCESS), EFI_SUCCESS);
  EXPECT_FALSE(P.Image(Fixture).Unloaded);
  EXPECT_EQ(Smm.TriggerSwSmi(kFixtureSmi).size(), 2u);
  EXPECT_EQ(gFixture.HandlerCalls, 1);
  int Watched = 0;
  EFI_HANDLE H = nullptr;
  ASSERT_EQ(P.InstallProtocol(&H, kWatched, &Watched), EFI_SUCCESS);
  ASSERT_EQ(gFixture.NotifyCalls, 1);
  ASSERT_NE(gFixture.EventOfCallback, nullptr);

  // Unloaded on request: the event its notification made counts as its own, made last.
  const std::vector<Sim::DanglingRegistration>& D = P.UnloadImage(Fixture);
  ASSERT_EQ(D.size(), 6u);
  EXPECT_EQ(D.back().Kind, "event");
  EXPECT_EQ(D.back().Key, "type 0x00000000, TPL 8");
  EXPECT_EQ(Smm.TriggerSwSmi(kFixtureSmi).size(), 1u);  // the platform's handler alone
  EXPECT_EQ(gPlatformHandlerCalls, 2);
  EXPECT_EQ(gFixture.HandlerCalls, 1);
  EXPECT_EQ(TakeViolations().size(), 1u);  // the fixture's handler, passed over
}

TEST_F(ImageUnloadTest, WhatPointsIntoAPlacedImageIsItsToo) {
  // An image placed in memory: interfaces and functions inside it lead into it, whoever
  // installed them.
  alignas(16) static UINT8 ImageMemory[256];
  P.SetImageRange(Fixture, ImageMemory, sizeof ImageMemory);
  UINT8 Outside[16] = {};
  EFI_HANDLE H = nullptr;
  ASSERT_EQ(P.InstallProtocol(&H, kWatched, ImageMemory + 200), EFI_SUCCESS);
  H = nullptr;
  ASSERT_EQ(P.InstallProtocol(&H, kFixtureProtocol, Outside), EFI_SUCCESS);
  ASSERT_EQ(Smm.InstallSmmProtocol(kFixtureProtocol, ImageMemory), EFI_SUCCESS);
  ASSERT_EQ(Smm.InstallSmmProtocol(kWatched, ImageMemory + sizeof ImageMemory), EFI_SUCCESS);  // just past its end

  const std::vector<std::pair<std::string, std::string>> Expected = {
      {"protocol interface", "6A0B1C2D-7E8F-4901-A2B3-C4D5E6F70819"},
      {"SMM protocol interface", "0F1C7A2B-3D4E-4A5B-8697-A8B9CADBECFD"},
  };
  EXPECT_EQ(KindsAndKeys(P.UnloadImage(Fixture)), Expected);
  void* Found = nullptr;
  EXPECT_EQ(Smm.LocateSmmProtocol(kFixtureProtocol, &Found), EFI_NOT_FOUND);
  EXPECT_EQ(TakeViolations(), (std::vector<std::string>{
                                  "SMM protocol database: SmmLocateProtocol of 0F1C7A2B-3D4E-4A5B-8697-A8B9CADBECFD "
                                  "finds an interface of Fixture, which is unloaded: not returned"}));
  EXPECT_EQ(Smm.LocateSmmProtocol(kWatched, &Found), EFI_SUCCESS);
  EXPECT_EQ(P.LocateProtocol(kFixtureProtocol, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, Outside);
}

}  // namespace
