// The simulated GCD memory and I/O maps behave as the DXE services define them.
#include <gtest/gtest.h>

#include "Simulator/Firmware/Gcd.h"

namespace {

constexpr uint64_t kCaps = EFI_MEMORY_RUNTIME | EFI_MEMORY_UC | EFI_MEMORY_WB;

class GcdModel : public ::testing::Test {
 protected:
  Sim::Platform P;
  Sim::Gcd G{P};
  int ImageA = 0;
  int ImageB = 0;
  DXE_SERVICES* Dxe() { return G.Table(); }
};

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
  EXPECT_EQ(Dxe()->AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, 0x10000, 0x3000, kCaps), EFI_SUCCESS);
  EXPECT_EQ(Dxe()->AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, 0x12000, 0x2000, kCaps), EFI_ACCESS_DENIED);
  EXPECT_EQ(Dxe()->AddMemorySpace(EfiGcdMemoryTypeReserved, 0xF000, 0x1001, kCaps), EFI_ACCESS_DENIED);
  EXPECT_EQ(Dxe()->AddMemorySpace(EfiGcdMemoryTypeReserved, 0x13000, 0x1000, kCaps), EFI_SUCCESS);
  EXPECT_EQ(Dxe()->AddMemorySpace(EfiGcdMemoryTypeNonExistent, 0x20000, 0x1000, kCaps), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Dxe()->AddMemorySpace(EfiGcdMemoryTypeReserved, 0x20000, 0, kCaps), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Dxe()->AddMemorySpace(EfiGcdMemoryTypeReserved, 1ull << 48, 0x1000, kCaps), EFI_UNSUPPORTED);

  EFI_GCD_MEMORY_SPACE_DESCRIPTOR D{};
  ASSERT_EQ(Dxe()->GetMemorySpaceDescriptor(0x11234, &D), EFI_SUCCESS);
  EXPECT_EQ(D.BaseAddress, 0x10000u);
  EXPECT_EQ(D.Length, 0x3000u);
  EXPECT_EQ(D.GcdMemoryType, EfiGcdMemoryTypeMemoryMappedIo);
  EXPECT_EQ(D.Capabilities, kCaps);
  EXPECT_EQ(D.Attributes, 0u);
  EXPECT_EQ(D.ImageHandle, nullptr);
  ASSERT_EQ(Dxe()->GetMemorySpaceDescriptor(0x14000, &D), EFI_SUCCESS);
  EXPECT_EQ(D.GcdMemoryType, EfiGcdMemoryTypeNonExistent);
  EXPECT_EQ(D.BaseAddress, 0x14000u);
}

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

TEST_F(GcdModel, AttributesNeedCapabilitiesAndAdjacentEqualEntriesMerge) {
  ASSERT_EQ(Dxe()->AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, 0x10000, 0x2000, kCaps), EFI_SUCCESS);
  ASSERT_EQ(Dxe()->AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, 0x12000, 0x1000, EFI_MEMORY_UC), EFI_SUCCESS);
  EXPECT_EQ(Dxe()->SetMemorySpaceAttributes(0x10000, 0x2000, EFI_MEMORY_WC), EFI_UNSUPPORTED);
  EXPECT_EQ(Dxe()->SetMemorySpaceAttributes(0x10000, 0x3000, EFI_MEMORY_RUNTIME | EFI_MEMORY_UC), EFI_UNSUPPORTED);
  EXPECT_EQ(G.MemoryAt(0x10000).Attributes, 0u);  // a refused call changes nothing
  EXPECT_EQ(Dxe()->SetMemorySpaceAttributes(0x10000, 0x3000, EFI_MEMORY_UC), EFI_SUCCESS);
  EXPECT_EQ(Dxe()->SetMemorySpaceAttributes(0x13000, 0x1000, EFI_MEMORY_UC), EFI_UNSUPPORTED);  // not added
  EXPECT_EQ(Dxe()->SetMemorySpaceAttributes(0x10800, 0x1000, EFI_MEMORY_UC), EFI_INVALID_PARAMETER);

  // Setting one page splits its entry; setting it back merges the entry again.
  EXPECT_EQ(Dxe()->SetMemorySpaceAttributes(0x11000, 0x1000, EFI_MEMORY_WB), EFI_SUCCESS);
  EXPECT_EQ(G.MemoryAt(0x10000).Length, 0x1000u);
  EXPECT_EQ(G.MemoryAt(0x11000).Attributes, EFI_MEMORY_WB);
  EXPECT_EQ(Dxe()->SetMemorySpaceAttributes(0x11000, 0x1000, EFI_MEMORY_UC), EFI_SUCCESS);
  EXPECT_EQ(G.MemoryAt(0x10000).Length, 0x2000u);  // the third page differs in capabilities
  size_t Entries = G.MemoryMap().size();
  EXPECT_EQ(Entries, 4u);  // below, two added entries, above
}

TEST_F(GcdModel, IoSpaceAndFaultHooks) {
  EXPECT_EQ(Dxe()->AddIoSpace(EfiGcdIoTypeIo, 0x700, 0x10), EFI_SUCCESS);
  EXPECT_EQ(Dxe()->AddIoSpace(EfiGcdIoTypeIo, 0x708, 0x10), EFI_ACCESS_DENIED);
  EXPECT_EQ(Dxe()->AddIoSpace(EfiGcdIoTypeIo, 0xFFF8, 0x10), EFI_UNSUPPORTED);
  uint64_t Base = 0x700;
  G.FailNthAllocation(1, EFI_DEVICE_ERROR);
  EXPECT_EQ(Dxe()->AllocateIoSpace(EfiGcdAllocateAddress, EfiGcdIoTypeIo, 0, 0x10, &Base, &ImageA, nullptr),
            EFI_DEVICE_ERROR);
  EXPECT_EQ(Dxe()->AllocateIoSpace(EfiGcdAllocateAddress, EfiGcdIoTypeIo, 0, 0x10, &Base, &ImageA, nullptr),
            EFI_SUCCESS);
  EFI_GCD_IO_SPACE_DESCRIPTOR D{};
  G.FailDescriptorRead(0x704, 1);
  EXPECT_EQ(Dxe()->GetIoSpaceDescriptor(0x704, &D), EFI_NOT_FOUND);
  ASSERT_EQ(Dxe()->GetIoSpaceDescriptor(0x704, &D), EFI_SUCCESS);
  EXPECT_EQ(D.BaseAddress, 0x700u);
  EXPECT_EQ(D.Length, 0x10u);
  EXPECT_EQ(D.GcdIoType, EfiGcdIoTypeIo);
  EXPECT_EQ(D.ImageHandle, &ImageA);
  ASSERT_EQ(G.Calls.size(), 7u);
  EXPECT_EQ(G.Calls[3].Service, "AllocateIoSpace");
  EXPECT_EQ(G.Calls[3].Status, EFI_DEVICE_ERROR);
  EXPECT_EQ(P.ServiceCalls.back(), "GetIoSpaceDescriptor");
}

}  // namespace
