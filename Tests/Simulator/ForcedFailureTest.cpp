// SPDX-License-Identifier: BSD-2-Clause-Patent
// A named service made to fail on a later call: the calls before it succeed, the failure is
// used up once, and the platform's own protocol operations never meet it.
#include <gtest/gtest.h>

#include "Simulator/Firmware/Platform.h"

namespace {

constexpr EFI_GUID kSome = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};

TEST(ForcedFailure, FailsTheNamedServiceOnTheCallAfterThoseLetThrough) {
  struct Case {
    uint64_t LetThrough;  // ForcedAfter; 0 = the next call fails
    size_t FailingCall;   // 1-based
  };
  for (const Case& C : {Case{0, 1}, Case{1, 2}, Case{3, 4}}) {
    SCOPED_TRACE(C.LetThrough);
    Sim::Platform P;
    int Interface = 0;
    EFI_HANDLE H = nullptr;
    ASSERT_EQ(P.InstallProtocol(&H, kSome, &Interface), EFI_SUCCESS);
    P.ForcedStatus["LocateProtocol"] = EFI_NOT_FOUND;
    P.ForcedAfter["LocateProtocol"] = C.LetThrough;
    for (size_t Call = 1; Call <= 6; ++Call) {
      void* Found = nullptr;
      EFI_GUID Guid = kSome;
      const EFI_STATUS S = P.BootServices()->LocateProtocol(&Guid, nullptr, &Found);
      EXPECT_EQ(S, Call == C.FailingCall ? EFI_NOT_FOUND : EFI_SUCCESS) << "call " << Call;
    }
  }
}

TEST(ForcedFailure, PlatformOwnProtocolOperationsDoNotTakeTheFailure) {
  Sim::Platform P;
  int Interface = 0;
  P.ForcedStatus["InstallProtocolInterface"] = EFI_OUT_OF_RESOURCES;
  P.ForcedStatus["LocateProtocol"] = EFI_NOT_FOUND;
  EFI_HANDLE H = nullptr;
  ASSERT_EQ(P.InstallProtocol(&H, kSome, &Interface), EFI_SUCCESS);  // the platform's own
  void* Found = nullptr;
  EXPECT_EQ(P.LocateProtocol(kSome, &Found), EFI_SUCCESS);
  // The drivers' calls through the boot services table take them.
  EFI_GUID Guid = kSome;
  EFI_HANDLE Other = nullptr;
  EXPECT_EQ(P.BootServices()->InstallProtocolInterface(&Other, &Guid, EFI_NATIVE_INTERFACE, &Interface),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(P.BootServices()->LocateProtocol(&Guid, nullptr, &Found), EFI_NOT_FOUND);
  EXPECT_EQ(Found, nullptr);
}

}  // namespace
