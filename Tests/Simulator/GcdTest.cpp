// SPDX-License-Identifier: BSD-2-Clause-Patent
// The simulated GCD memory and I/O maps behave as the DXE services define them.
#include <gtest/gtest.h>

#include "Protocol/ArchProtocols.h"
#include "Simulator/Firmware/Gcd.h"

namespace {

// These are the capabilities given to added ranges. Attributes set later must be within the
// capabilities of every entry they cover.
constexpr uint64_t kCaps = EFI_MEMORY_RUNTIME | EFI_MEMORY_UC | EFI_MEMORY_WB;

// P is declared before G so the platform exists when Gcd is built on it. The addresses of ImageA
// and ImageB serve as two distinct image handles.
class GcdModel : public ::testing::Test {
 protected:
  Sim::Platform P;
  Sim::Gcd G{P};
  int ImageA = 0;
  int ImageB = 0;
  DXE_SERVICES* Dxe() { return G.Table(); }
};

// The loop keeps the result of the last entry with the DXE services GUID, which must point at G's
// own table.
TEST_F(GcdModel, TableIsInTheConfigurationTable) {
  EFI_SYSTEM_TABLE* St = P.SystemTable();
  bool Found = false;
  for (UINTN I = 0; I < St->NumberOfTableEntries; ++I) {
    if (GuidEqual(&St->ConfigurationTable[I].VendorGuid, &DXE_SERVICES_TABLE_GUID)) {
      Found = St->ConfigurationTable[I].VendorTable == G.Table();
    }
  }
  EXPECT_TRUE(Found);
}

TEST_F(GcdModel, AddRefusesOverlapWithRangesAlreadyAdded) {
  // This range covers 0x10000-0x12FFF. 0x12000+0x2000 overlaps its last page, and 0xF000+0x1001
  // ends on its first byte, so both are denied. 0x13000 only touches it and is accepted.
  EXPECT_EQ(Dxe()->AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, 0x10000, 0x3000, kCaps), EFI_SUCCESS);
  EXPECT_EQ(Dxe()->AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, 0x12000, 0x2000, kCaps), EFI_ACCESS_DENIED);
  EXPECT_EQ(Dxe()->AddMemorySpace(EfiGcdMemoryTypeReserved, 0xF000, 0x1001, kCaps), EFI_ACCESS_DENIED);
  EXPECT_EQ(Dxe()->AddMemorySpace(EfiGcdMemoryTypeReserved, 0x13000, 0x1000, kCaps), EFI_SUCCESS);
  // A NonExistent type and a zero length are rejected as parameters. A base at bit 48 is
  // unsupported.
  EXPECT_EQ(Dxe()->AddMemorySpace(EfiGcdMemoryTypeNonExistent, 0x20000, 0x1000, kCaps), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Dxe()->AddMemorySpace(EfiGcdMemoryTypeReserved, 0x20000, 0, kCaps), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Dxe()->AddMemorySpace(EfiGcdMemoryTypeReserved, 1ull << 48, 0x1000, kCaps), EFI_UNSUPPORTED);

  EFI_GCD_MEMORY_SPACE_DESCRIPTOR D{};
  // A lookup by any address inside an entry returns the whole entry. New space has no attributes
  // and no owner.
  ASSERT_EQ(Dxe()->GetMemorySpaceDescriptor(0x11234, &D), EFI_SUCCESS);
  EXPECT_EQ(D.BaseAddress, 0x10000u);
  EXPECT_EQ(D.Length, 0x3000u);
  EXPECT_EQ(D.GcdMemoryType, EfiGcdMemoryTypeMemoryMappedIo);
  EXPECT_EQ(D.Capabilities, kCaps);
  EXPECT_EQ(D.Attributes, 0u);
  EXPECT_EQ(D.ImageHandle, nullptr);
  // Space never added is reported as a NonExistent entry, here starting where the added ranges end
  // at 0x14000.
  ASSERT_EQ(Dxe()->GetMemorySpaceDescriptor(0x14000, &D), EFI_SUCCESS);
  EXPECT_EQ(D.GcdMemoryType, EfiGcdMemoryTypeNonExistent);
  EXPECT_EQ(D.BaseAddress, 0x14000u);
}

// Allocating 0x11000 splits the free 0x10000-0x13FFF into 0x10000-0x10FFF free, 0x11000-0x11FFF
// owned and 0x12000-0x13FFF free.
TEST_F(GcdModel, AllocateAtAddressNeedsAFreeRangeOfTheRightType) {
  ASSERT_EQ(Dxe()->AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, 0x10000, 0x4000, kCaps), EFI_SUCCESS);
  uint64_t Base = 0x11000;
  EXPECT_EQ(Dxe()->AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeMemoryMappedIo, 0, 0x1000,
                                       &Base, &ImageA, nullptr),
            EFI_SUCCESS);
  // Splitting: the allocated page is its own entry between two free ones.
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR D{};
  ASSERT_EQ(Dxe()->GetMemorySpaceDescriptor(0x11800, &D), EFI_SUCCESS);
  EXPECT_EQ(D.BaseAddress, 0x11000u);
  EXPECT_EQ(D.Length, 0x1000u);
  EXPECT_EQ(D.ImageHandle, &ImageA);
  ASSERT_EQ(Dxe()->GetMemorySpaceDescriptor(0x10000, &D), EFI_SUCCESS);
  EXPECT_EQ(D.Length, 0x1000u);
  EXPECT_EQ(D.ImageHandle, nullptr);

  Base = 0x11000;  // already owned
  EXPECT_EQ(Dxe()->AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeMemoryMappedIo, 0, 0x1000,
                                       &Base, &ImageB, nullptr),
            EFI_NOT_FOUND);
  Base = 0x12000;  // wrong type
  EXPECT_EQ(Dxe()->AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeReserved, 0, 0x1000, &Base,
                                       &ImageB, nullptr),
            EFI_NOT_FOUND);
  // 0x13000+0x2000 ends at 0x15000, past the added end of 0x14000.
  Base = 0x13000;  // runs past the added range into space never added
  EXPECT_EQ(Dxe()->AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeMemoryMappedIo, 0, 0x2000,
                                       &Base, &ImageB, nullptr),
            EFI_NOT_FOUND);
  Base = 0x12000;  // no owner
  EXPECT_EQ(Dxe()->AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeMemoryMappedIo, 0, 0x1000,
                                       &Base, nullptr, nullptr),
            EFI_INVALID_PARAMETER);
  // Freeing nothing: the map still has the same owner.
  EXPECT_EQ(G.MemoryAt(0x11000).Image, &ImageA);
}

// The second range has only EFI_MEMORY_UC. WC is in neither capability set. RUNTIME|UC over
// 0x10000-0x12FFF fails on the third page, and the whole call is refused. UC alone is allowed on
// all three pages.
TEST_F(GcdModel, AttributesNeedCapabilitiesAndAdjacentEqualEntriesMerge) {
  ASSERT_EQ(Dxe()->AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, 0x10000, 0x2000, kCaps), EFI_SUCCESS);
  ASSERT_EQ(Dxe()->AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, 0x12000, 0x1000, EFI_MEMORY_UC), EFI_SUCCESS);
  EXPECT_EQ(Dxe()->SetMemorySpaceAttributes(0x10000, 0x2000, EFI_MEMORY_WC), EFI_UNSUPPORTED);
  EXPECT_EQ(Dxe()->SetMemorySpaceAttributes(0x10000, 0x3000, EFI_MEMORY_RUNTIME | EFI_MEMORY_UC), EFI_UNSUPPORTED);
  EXPECT_EQ(G.MemoryAt(0x10000).Attributes, 0u);  // a refused call changes nothing
  EXPECT_EQ(Dxe()->SetMemorySpaceAttributes(0x10000, 0x3000, EFI_MEMORY_UC), EFI_SUCCESS);
  EXPECT_EQ(Dxe()->SetMemorySpaceAttributes(0x13000, 0x1000, EFI_MEMORY_UC), EFI_UNSUPPORTED);  // not added
  // 0x10800 is not page aligned.
  EXPECT_EQ(Dxe()->SetMemorySpaceAttributes(0x10800, 0x1000, EFI_MEMORY_UC), EFI_INVALID_PARAMETER);

  // Setting one page splits its entry; setting it back merges the entry again.
  EXPECT_EQ(Dxe()->SetMemorySpaceAttributes(0x11000, 0x1000, EFI_MEMORY_WB), EFI_SUCCESS);
  EXPECT_EQ(G.MemoryAt(0x10000).Length, 0x1000u);
  EXPECT_EQ(G.MemoryAt(0x11000).Attributes, EFI_MEMORY_WB);
  EXPECT_EQ(Dxe()->SetMemorySpaceAttributes(0x11000, 0x1000, EFI_MEMORY_UC), EFI_SUCCESS);
  // With the attributes equal again, the two first pages merge back into one 0x2000 entry.
  EXPECT_EQ(G.MemoryAt(0x10000).Length, 0x2000u);  // the third page differs in capabilities
  size_t Entries = G.MemoryMap().size();
  EXPECT_EQ(Entries, 4u);  // below, two added entries, above
}

// 0x708 overlaps 0x700-0x70F. 0xFFF8+0x10 runs past 0xFFFF, the top of the 16-bit port space.
TEST_F(GcdModel, IoSpaceAndFaultHooks) {
  EXPECT_EQ(Dxe()->AddIoSpace(EfiGcdIoTypeIo, 0x700, 0x10), EFI_SUCCESS);
  EXPECT_EQ(Dxe()->AddIoSpace(EfiGcdIoTypeIo, 0x708, 0x10), EFI_ACCESS_DENIED);
  EXPECT_EQ(Dxe()->AddIoSpace(EfiGcdIoTypeIo, 0xFFF8, 0x10), EFI_UNSUPPORTED);
  uint64_t Base = 0x700;
  // The forced error hits the next allocation only, with the given status. The retry at the same
  // base then succeeds.
  G.FailNthAllocation(1, EFI_DEVICE_ERROR);
  EXPECT_EQ(Dxe()->AllocateIoSpace(EfiGcdAllocateAddress, EfiGcdIoTypeIo, 0, 0x10, &Base, &ImageA, nullptr),
            EFI_DEVICE_ERROR);
  EXPECT_EQ(Dxe()->AllocateIoSpace(EfiGcdAllocateAddress, EfiGcdIoTypeIo, 0, 0x10, &Base, &ImageA, nullptr),
            EFI_SUCCESS);
  EFI_GCD_IO_SPACE_DESCRIPTOR D{};
  // One descriptor read at 0x704 fails with EFI_NOT_FOUND; the next read answers normally.
  G.FailDescriptorRead(0x704, 1);
  EXPECT_EQ(Dxe()->GetIoSpaceDescriptor(0x704, &D), EFI_NOT_FOUND);
  ASSERT_EQ(Dxe()->GetIoSpaceDescriptor(0x704, &D), EFI_SUCCESS);
  EXPECT_EQ(D.BaseAddress, 0x700u);
  EXPECT_EQ(D.Length, 0x10u);
  EXPECT_EQ(D.GcdIoType, EfiGcdIoTypeIo);
  EXPECT_EQ(D.ImageHandle, &ImageA);
  // Every DXE service call is recorded with its status. The seven here are two AddIoSpace, one
  // refused AddIoSpace, two AllocateIoSpace and two GetIoSpaceDescriptor, so index 3 is the failed
  // allocation. The platform's own call list ends with the same service.
  ASSERT_EQ(G.Calls.size(), 7u);
  EXPECT_EQ(G.Calls[3].Service, "AllocateIoSpace");
  EXPECT_EQ(G.Calls[3].Status, EFI_DEVICE_ERROR);
  EXPECT_EQ(P.ServiceCalls.back(), "GetIoSpaceDescriptor");
}

}  // namespace

namespace {

// Allocating 0x11000-0x12FFF leaves 0x10000 free. Freeing 0x10000-0x11FFF therefore includes a
// page that was never allocated.
TEST_F(GcdModel, FreeGivesBackOnlyWhatIsAllocatedAndMergesAgain) {
  ASSERT_EQ(Dxe()->AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, 0x10000, 0x4000, kCaps), EFI_SUCCESS);
  uint64_t Base = 0x11000;
  ASSERT_EQ(Dxe()->AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeMemoryMappedIo, 0, 0x2000, &Base, &ImageA,
                                       nullptr),
            EFI_SUCCESS);
  // Part of the range was never allocated: refused, nothing changed.
  EXPECT_EQ(Dxe()->FreeMemorySpace(0x10000, 0x2000), EFI_NOT_FOUND);
  EXPECT_EQ(G.MemoryAt(0x11000).Image, &ImageA);
  // A zero length is rejected as a parameter, and a base at bit 48 is unsupported, as in
  // AddMemorySpace.
  EXPECT_EQ(Dxe()->FreeMemorySpace(0x11000, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Dxe()->FreeMemorySpace(1ull << 48, 0x1000), EFI_UNSUPPORTED);
  EXPECT_EQ(Dxe()->FreeMemorySpace(0x11000, 0x2000), EFI_SUCCESS);
  // The range is free again, and the added space is one entry as before the allocation.
  const Sim::Gcd::MemoryEntry E = G.MemoryAt(0x12000);
  EXPECT_EQ(E.Image, nullptr);
  EXPECT_EQ(E.Base, 0x10000u);
  EXPECT_EQ(E.Length, 0x4000u);
  // The page is free already, so a second free finds nothing allocated.
  EXPECT_EQ(Dxe()->FreeMemorySpace(0x11000, 0x1000), EFI_NOT_FOUND);

  ASSERT_EQ(Dxe()->AddIoSpace(EfiGcdIoTypeIo, 0x500, 0x10), EFI_SUCCESS);
  uint64_t Port = 0x500;
  ASSERT_EQ(Dxe()->AllocateIoSpace(EfiGcdAllocateAddress, EfiGcdIoTypeIo, 0, 0x10, &Port, &ImageB, nullptr), EFI_SUCCESS);
  // I/O space frees the same way: afterwards a lookup inside the range shows no owner.
  EXPECT_EQ(Dxe()->FreeIoSpace(0x500, 0x10), EFI_SUCCESS);
  EFI_GCD_IO_SPACE_DESCRIPTOR D{};
  ASSERT_EQ(Dxe()->GetIoSpaceDescriptor(0x508, &D), EFI_SUCCESS);
  EXPECT_EQ(D.ImageHandle, nullptr);
}

// Without the CPU architectural protocol the attributes are refused and left at 0. After
// InstallArchProtocols the same call applies them.
TEST_F(GcdModel, AttributesWaitForTheCpuArchitecturalProtocol) {
  ASSERT_EQ(Dxe()->AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, 0x10000, 0x1000, kCaps), EFI_SUCCESS);
  ASSERT_EQ(P.UninstallProtocol(EFI_CPU_ARCH_PROTOCOL_GUID), EFI_SUCCESS);
  EXPECT_EQ(Dxe()->SetMemorySpaceAttributes(0x10000, 0x1000, EFI_MEMORY_UC), EFI_NOT_AVAILABLE_YET);
  EXPECT_EQ(G.MemoryAt(0x10000).Attributes, 0u);
  P.InstallArchProtocols();
  EXPECT_EQ(Dxe()->SetMemorySpaceAttributes(0x10000, 0x1000, EFI_MEMORY_UC), EFI_SUCCESS);
  EXPECT_EQ(G.MemoryAt(0x10000).Attributes, EFI_MEMORY_UC);
}

// An image that fails while it still owns ranges leaves them dangling, listed with the rest of
// what it left; what it gave back before failing, or what another image owns, is not listed.
TEST_F(GcdModel, RangesAnUnloadedImageStillOwnsAreDangling) {
  ASSERT_EQ(Dxe()->AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, 0x10000, 0x4000, kCaps), EFI_SUCCESS);
  ASSERT_EQ(Dxe()->AddIoSpace(EfiGcdIoTypeIo, 0x500, 0x10), EFI_SUCCESS);
  const Sim::ImageId Careless = P.AddImage("Careless");
  const Sim::ImageId Tidy = P.AddImage("Tidy");
  const Sim::ImageId Other = P.AddImage("Other");
  // StartImage runs the lambda as the image's entry and returns its status. Other returns the
  // allocation's success and stays loaded.
  P.StartImage(Other, [&] {
    uint64_t B = 0x13000;
    return Dxe()->AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeMemoryMappedIo, 0, 0x1000, &B, &ImageB, nullptr);
  });
  // Careless returns EFI_ABORTED while it still owns both ranges.
  EXPECT_EQ(P.StartImage(Careless, [&] {
    uint64_t B = 0x10000, Port = 0x500;
    Dxe()->AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeMemoryMappedIo, 0, 0x2000, &B, &ImageA, nullptr);
    Dxe()->AllocateIoSpace(EfiGcdAllocateAddress, EfiGcdIoTypeIo, 0, 0x8, &Port, &ImageA, nullptr);
    return EFI_ABORTED;
  }), EFI_ABORTED);
  // Keys are inclusive ranges: 0x10000+0x2000-1 = 0x11FFF and 0x500+0x8-1 = 0x507. Other's page at
  // 0x13000 is not in Careless's list.
  const std::vector<Sim::DanglingRegistration>& Left = P.Image(Careless).Dangling;
  ASSERT_EQ(Left.size(), 2u);
  EXPECT_EQ(Left[0].Kind, "GCD memory space");
  EXPECT_EQ(Left[0].Key, "0x10000-0x11FFF");
  EXPECT_EQ(Left[1].Kind, "GCD I/O space");
  EXPECT_EQ(Left[1].Key, "0x500-0x507");

  int TidyHandle = 0;
  EXPECT_EQ(P.StartImage(Tidy, [&] {
    uint64_t B = 0x12000;
    Dxe()->AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeMemoryMappedIo, 0, 0x1000, &B, &TidyHandle, nullptr);
    Dxe()->FreeMemorySpace(0x12000, 0x1000);
    return EFI_ABORTED;
  }), EFI_ABORTED);
  // Tidy freed its page before failing, so it leaves nothing dangling.
  EXPECT_TRUE(P.Image(Tidy).Dangling.empty());
  EXPECT_FALSE(P.Image(Other).Unloaded);
}

// Task priority levels as a DXE core keeps them.
TEST(TaskPriority, SignalAtOrBelowTheCurrentLevelWaitsForRestore) {
  Sim::Platform P;
  EFI_BOOT_SERVICES* Bs = P.BootServices();
  std::vector<EFI_TPL> RanAt;
  // The notify function cannot capture locals, so it reaches RanAt through a static pointer. The
  // pointer is cleared at the end so it never outlives RanAt.
  static std::vector<EFI_TPL>* gRanAt = nullptr;
  gRanAt = &RanAt;
  struct Notify {
    // This records the TPL in force while the notify runs.
    static VOID EFIAPI Run(EFI_EVENT, VOID*) { gRanAt->push_back(Sim::Platform::Current().CurrentTpl()); }
  };
  EFI_EVENT Callback = nullptr, NotifyLevel = nullptr;
  ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Notify::Run, nullptr, &Callback), EFI_SUCCESS);
  ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Notify::Run, nullptr, &NotifyLevel), EFI_SUCCESS);
  EXPECT_EQ(P.CurrentTpl(), TPL_APPLICATION);
  // Above the current level: runs at once, at its own level.
  Bs->SignalEvent(Callback);
  ASSERT_EQ(RanAt, std::vector<EFI_TPL>{TPL_CALLBACK});
  // Raised to TPL_CALLBACK: the callback waits (signalled twice, it runs once), the notify-level
  // event does not.
  EXPECT_EQ(Bs->RaiseTPL(TPL_CALLBACK), TPL_APPLICATION);
  Bs->SignalEvent(Callback);
  Bs->SignalEvent(Callback);
  Bs->SignalEvent(NotifyLevel);
  // The TPL_NOTIFY event is above the raised level and runs at once. The callback stays pending
  // once, however often it was signalled.
  EXPECT_EQ(RanAt, (std::vector<EFI_TPL>{TPL_CALLBACK, TPL_NOTIFY}));
  // A pool call returning to TPL_CALLBACK lets nothing in.
  VOID* Block = nullptr;
  ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 8, &Block), EFI_SUCCESS);
  EXPECT_EQ(RanAt.size(), 2u);
  // Restoring to TPL_APPLICATION runs the pending callback at TPL_CALLBACK before returning.
  Bs->RestoreTPL(TPL_APPLICATION);
  EXPECT_EQ(RanAt, (std::vector<EFI_TPL>{TPL_CALLBACK, TPL_NOTIFY, TPL_CALLBACK}));
  EXPECT_EQ(P.CurrentTpl(), TPL_APPLICATION);
  // Signalled during a pool call made at TPL_APPLICATION: runs as the call returns.
  P.DuringPoolCall = [&] { Bs->SignalEvent(Callback); };
  ASSERT_EQ(Bs->FreePool(Block), EFI_SUCCESS);
  P.DuringPoolCall = nullptr;
  // Two runs are added here: the callback signalled during FreePool and the pending one run after
  // Restore, for 4 in all.
  EXPECT_EQ(RanAt.size(), 4u);
  // A closed event that was waiting never runs.
  Bs->RaiseTPL(TPL_NOTIFY);
  Bs->SignalEvent(Callback);
  // Closing the event drops its pending signal, so the restore finds nothing to run.
  Bs->CloseEvent(Callback);
  Bs->RestoreTPL(TPL_APPLICATION);
  EXPECT_EQ(RanAt.size(), 4u);
  gRanAt = nullptr;
}

// The numbers are the UEFI TPL values: TPL_NOTIFY 16, TPL_CALLBACK 8, TPL_APPLICATION 4. Each
// wrong-way call is recorded as a violation on the bus and leaves the current level unchanged.
TEST(TaskPriority, RaisingBelowOrRestoringAboveIsAViolation) {
  Sim::Platform P;
  EFI_BOOT_SERVICES* Bs = P.BootServices();
  Bs->RaiseTPL(TPL_NOTIFY);
  EXPECT_EQ(Bs->RaiseTPL(TPL_CALLBACK), TPL_NOTIFY);
  EXPECT_EQ(P.CurrentTpl(), TPL_NOTIFY);
  Bs->RestoreTPL(TPL_APPLICATION);
  Bs->RestoreTPL(TPL_CALLBACK);
  EXPECT_EQ(P.CurrentTpl(), TPL_APPLICATION);
  const std::vector<Sim::Violation> V = P.bus.TakeViolations();
  ASSERT_EQ(V.size(), 2u);
  EXPECT_NE(V[0].What.find("RaiseTPL to 8 below the current level 16"), std::string::npos);
  EXPECT_NE(V[1].What.find("RestoreTPL to 8 above the current level 4"), std::string::npos);
}

// Without the variable architectural protocol GetVariable is refused and leaves Data untouched.
// After InstallArchProtocols it returns the 3 bytes and sets Size to 3.
TEST(ArchProtocols, GetVariableWaitsForTheVariableArchitecturalProtocol) {
  Sim::Platform P;
  P.SetVariable(u"Setup", EFI_GUID{}, {1, 2, 3});
  CHAR16 Name[] = u"Setup";
  EFI_GUID Guid{};
  UINT8 Data[8] = {};
  UINTN Size = sizeof Data;
  ASSERT_EQ(P.UninstallProtocol(EFI_VARIABLE_ARCH_PROTOCOL_GUID), EFI_SUCCESS);
  EXPECT_EQ(P.RuntimeServices()->GetVariable(Name, &Guid, nullptr, &Size, Data), EFI_NOT_AVAILABLE_YET);
  EXPECT_EQ(Data[0], 0);
  P.InstallArchProtocols();
  Size = sizeof Data;
  EXPECT_EQ(P.RuntimeServices()->GetVariable(Name, &Guid, nullptr, &Size, Data), EFI_SUCCESS);
  EXPECT_EQ(Size, 3u);
  EXPECT_EQ(Data[2], 3);
}

}  // namespace
