// SPDX-License-Identifier: BSD-2-Clause-Patent
#include <gtest/gtest.h>

#include <sstream>

#include "Hal/Hal.h"
#include "Simulator/Firmware/Platform.h"

namespace {

// Each trace line is stamped with the virtual time after its own cost is added. The MMIO write
// ends at 100 and the port read at 100 + 500 = 600. The expected WRMSR stamp of 700 means that
// write costs 100 ns under the platform's defaults. Port addresses print as four hex digits and
// MSR values as sixteen.
TEST(Bus, TraceLinesHaveTimeOpWidthAddressAndValue) {
  Sim::Platform P;
  P.bus.Costs.Mmio = 100;
  P.bus.Costs.Io = 500;
  // This address is claimed by no device, so the write goes to the RAM behind the bus.
  Hal::MmioWrite32(0xFEDC20B8, 0x16D8012C);
  (void)Hal::IoRead8(0x80);
  Hal::WriteMsr(0xC0010058, 0x21);
  std::ostringstream Out;
  // A mark takes no virtual time, has no stamp, and appears at its place in the call order.
  P.bus.Mark("marker");
  P.bus.WriteTrace(Out);
  EXPECT_EQ(Out.str(),
            "100 W 32 0xFEDC20B8 0x16D8012C\n"
            "600 IN 8 0x0080 0xFF\n"
            "700 WRMSR 64 0xC0010058 0x0000000000000021\n"
            "# marker\n");
}

// Unclaimed memory behaves as little-endian byte RAM, so 0xBEEF written at 0x2000 puts 0xBE at
// 0x2001. Bytes never written read back as 0xFF.
TEST(Bus, UnclaimedMemoryActsAsRamAndDevicesClaimFirst) {
  Sim::Platform P;
  struct Fixed : Sim::Device {
    // Returning false declines the access, so the bus goes on to RAM; returning true claims it
    // with V as the value.
    bool MemRead(uint64_t A, unsigned W, uint64_t& V) override {
      if (A != 0x1000) return false;
      V = 0x1234;
      return true;
    }
  } D;
  // Attached devices are asked before RAM, so the 32-bit read at 0x1000 gets the device's 0x1234
  // whatever the width.
  P.bus.Attach(&D);
  Hal::MmioWrite16(0x2000, 0xBEEF);
  EXPECT_EQ(Hal::MmioRead16(0x2000), 0xBEEF);
  EXPECT_EQ(Hal::MmioRead8(0x2001), 0xBE);
  EXPECT_EQ(Hal::MmioRead32(0x1000), 0x1234u);
  EXPECT_EQ(Hal::MmioRead8(0x3000), 0xFF);  // never written
}

// The TSC is derived from virtual time after the read's own cost. At 1 GHz, 1000 ns plus a 20 ns
// read gives 1020, and the next read adds 20 more.
TEST(Bus, TscFollowsVirtualTime) {
  Sim::Platform P;
  P.bus.TscHz = 1000000000;  // one tick per ns
  P.bus.Costs.Tsc = 20;
  P.bus.AdvanceNs(1000);
  EXPECT_EQ(Hal::ReadTsc(), 1020u);
  EXPECT_EQ(Hal::ReadTsc(), 1040u);
}

// FailNthAllocation(2) fails only the second AllocatePool call; the third succeeds. Live counts
// then cover A (16 bytes) and B (8 bytes): 2 blocks, 24 bytes.
TEST(Pool, AccountsBlocksAndFailsTheNthAllocation) {
  Sim::Platform P;
  EFI_BOOT_SERVICES* Bs = P.BootServices();
  void* A = nullptr;
  void* B = nullptr;
  P.pool.FailNthAllocation(2);
  EXPECT_EQ(Bs->AllocatePool(EfiBootServicesData, 16, &A), EFI_SUCCESS);
  EXPECT_EQ(Bs->AllocatePool(EfiBootServicesData, 16, &B), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Bs->AllocatePool(EfiBootServicesData, 8, &B), EFI_SUCCESS);
  EXPECT_EQ(P.pool.LiveBlocks(), 2u);
  EXPECT_EQ(P.pool.LiveBytes(), 24u);
  EXPECT_EQ(Bs->FreePool(A), EFI_SUCCESS);
  // A second free of the same block is refused and counted as a bad free, and it leaves the live
  // counts unchanged.
  EXPECT_EQ(Bs->FreePool(A), EFI_INVALID_PARAMETER);
  EXPECT_EQ(P.pool.BadFrees(), 1u);
  EXPECT_EQ(Bs->FreePool(B), EFI_SUCCESS);
  EXPECT_EQ(P.pool.LiveBlocks(), 0u);
}

// The count is a global because an EFI notify function is a plain function pointer with no context
// of its own here. The test resets it before use.
int gNotified = 0;
void EFIAPI CountNotify(EFI_EVENT, VOID*) { ++gNotified; }

TEST(Protocols, InstallSignalsRegisteredEventsUntilClosed) {
  Sim::Platform P;
  EFI_BOOT_SERVICES* Bs = P.BootServices();
  EFI_GUID G = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EFI_EVENT E = nullptr;
  void* Reg = nullptr;
  gNotified = 0;
  // TPL_CALLBACK is above the starting TPL_APPLICATION, so the notify runs before
  // InstallProtocolInterface returns and the count is already 1.
  ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, nullptr, &E), EFI_SUCCESS);
  ASSERT_EQ(Bs->RegisterProtocolNotify(&G, E, &Reg), EFI_SUCCESS);
  int Iface = 0;
  EFI_HANDLE H = nullptr;
  ASSERT_EQ(Bs->InstallProtocolInterface(&H, &G, EFI_NATIVE_INTERFACE, &Iface), EFI_SUCCESS);
  EXPECT_EQ(gNotified, 1);
  void* Found = nullptr;
  // With a null registration key, LocateProtocol returns the interface installed for G.
  EXPECT_EQ(Bs->LocateProtocol(&G, nullptr, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, &Iface);
  EXPECT_EQ(Bs->CloseEvent(E), EFI_SUCCESS);
  EFI_HANDLE H2 = nullptr;
  // A fresh handle takes the same GUID again, but the event was closed, so the count stays at 1.
  ASSERT_EQ(Bs->InstallProtocolInterface(&H2, &G, EFI_NATIVE_INTERFACE, &Iface), EFI_SUCCESS);
  EXPECT_EQ(gNotified, 1);
}

// The 200-byte variable does not fit the 177-byte buffer, so GetVariable fails and writes the
// needed size back into Size. Size is reset before the next call because that write replaced it.
TEST(Variables, GetVariableReportsTooSmallAndAbsent) {
  Sim::Platform P;
  EFI_GUID G = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
  std::vector<uint8_t> Data(200, 1);
  P.SetVariable(u"Setup", G, Data);
  uint8_t Buf[177];
  UINTN Size = sizeof Buf;
  // The names are mutable arrays because GetVariable takes a non-const CHAR16 pointer.
  CHAR16 Name[] = u"Setup";
  EXPECT_EQ(P.RuntimeServices()->GetVariable(Name, &G, nullptr, &Size, Buf), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 200u);
  CHAR16 Other[] = u"Other";
  Size = sizeof Buf;
  EXPECT_EQ(P.RuntimeServices()->GetVariable(Other, &G, nullptr, &Size, Buf), EFI_NOT_FOUND);
}

}  // namespace

namespace {

// Each bound stops a driver that loops: the access that would go past it throws, is neither
// served nor traced, and the exception says which bound and where the run stood.
TEST(RunBound, AccessOrVirtualTimePastTheBoundEndsTheRun) {
  struct Case {
    const char* Name;
    uint64_t MaxAccesses;
    uint64_t MaxVirtualNs;
    uint64_t ExpectedAccesses;  // accesses served before the refused one
    const char* Reason;
  };
  // Memory reads cost 100 ns each.
  const Case Cases[] = {
      {"accesses", 1000, 600000000000ull, 1000, "more than 1000 accesses"},
      {"virtual time", 40000000, 10000, 100, "virtual time past 10000 ns"},
      {"time just fits", 40000000, 10050, 100, "virtual time past 10050 ns"},
  };
  // Each case builds its own Platform, so access counts, trace and time start from zero. With 100
  // ns reads, 100 reads reach 10000 ns, and read 101 would reach 10100, which is past both 10000
  // and 10050.
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    Sim::Platform P;
    P.bus.Costs.Mmio = 100;
    P.bus.MaxAccesses = C.MaxAccesses;
    P.bus.MaxVirtualNs = C.MaxVirtualNs;
    uint64_t Served = 0;
    // The loop has no exit of its own; only the bound's exception ends it.
    try {
      for (;;) {
        (void)Hal::MmioRead32(0x1000);
        ++Served;
      }
    } catch (const Sim::RunBoundExceeded& E) {
      EXPECT_EQ(E.Reason, C.Reason);
      EXPECT_EQ(E.AccessCount, C.ExpectedAccesses);
      EXPECT_EQ(E.NowNs, C.ExpectedAccesses * 100);
    }
    // The refused read adds nothing: no count, no trace line and no time. Served, the trace size
    // and the clock all match the cases' ExpectedAccesses.
    EXPECT_EQ(Served, C.ExpectedAccesses);
    EXPECT_EQ(P.bus.Trace().size(), C.ExpectedAccesses);
    EXPECT_EQ(P.bus.NowNs(), C.ExpectedAccesses * 100);
  }
}

TEST(RunBound, APauseOnlySpinEndsOnVirtualTime) {
  Sim::Platform P;
  P.bus.Costs.Pause = 50;
  P.bus.MaxVirtualNs = 1000;
  uint64_t Pauses = 0;
  EXPECT_THROW(
      for (;;) {
        Hal::CpuPause();
        ++Pauses;
      },
      Sim::RunBoundExceeded);
  // 16 pauses of 50 ns, then the spin's pauses cost 100 ns: 800 + 2 x 100 reach 1000 ns.
  EXPECT_EQ(Pauses, 18u);
  // Pauses are not bus accesses, so the access bound cannot stop this spin and only the time bound
  // does.
  EXPECT_EQ(P.bus.AccessCount(), 0u);
}

}  // namespace

namespace {

// The SI form of CPUID shows EBX and SI going in after the SI that came back, so a probe made
// with the wrong inputs is seen in the trace; the leaf form keeps its five fields.
TEST(Bus, CpuidTraceLinesShowWhatWentIn) {
  Sim::Platform P;
  P.bus.Costs.Cpuid = 100;
  // Only EAX 0xBACCD00B has an answer (1). The other probe gets back the SI it passed in.
  P.bus.CpuidSiAnswers[0xBACCD00B] = 1;
  EXPECT_EQ(Hal::CpuidSi(0xBACCD00B, 2, 0), 1);
  EXPECT_EQ(Hal::CpuidSi(0x12345678, 0xCAFE, 0x0BAD), 0x0BAD);  // not answered: SI unchanged
  (void)Hal::Cpuid(0x80000001, 0);
  std::ostringstream Out;
  P.bus.WriteTrace(Out);
  EXPECT_EQ(Out.str(),
            "100 CPUID 16 0xBACCD00B 0x0001 0x00000002 0x0000\n"
            "200 CPUID 16 0x12345678 0x0BAD 0x0000CAFE 0x0BAD\n"
            "300 CPUID 32 0x80000001 0x00000000\n");
}

}  // namespace
