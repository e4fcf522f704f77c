// SPDX-License-Identifier: BSD-2-Clause-Patent
// Hub MMIO ranges: puts the hub's fixed register windows into the GCD memory map as
// memory-mapped I/O owned by the driver's image, uncached and marked for runtime use.
#include "OrvelleDxe/OrvelleDxe.h"

namespace Orvelle {

DXE_SERVICES* mDxeServices = nullptr;
UINT64 mHubRangesAllocated = 0;

HubMmioRange HubMmioRanges[kHubMmioRangeCount] = {
    {0xFEDC2000, 0x5000, EfiGcdMemoryTypeMemoryMappedIo, kHubMmioAttributes},
    {0xFEDC7000, 0x1000, EfiGcdMemoryTypeMemoryMappedIo, kHubMmioAttributes},
    {0xFEDC8000, 0x1000, EfiGcdMemoryTypeMemoryMappedIo, kHubMmioAttributes},
    {0xFEDC9000, 0x1000, EfiGcdMemoryTypeMemoryMappedIo, kHubMmioAttributes},
    {0xFEDCA000, 0x1000, EfiGcdMemoryTypeMemoryMappedIo, kHubMmioAttributes},
    {0xFEDCB000, 0x1000, EfiGcdMemoryTypeMemoryMappedIo, kHubMmioAttributes},
    {0xFEDCC000, 0x1000, EfiGcdMemoryTypeMemoryMappedIo, kHubMmioAttributes},
    {0xFEDCE000, 0x1000, EfiGcdMemoryTypeMemoryMappedIo, kHubMmioAttributes},
    {0xFEDCD000, 0x1000, EfiGcdMemoryTypeMemoryMappedIo, kHubMmioAttributes},
    {0xFEDCF000, 0x1000, EfiGcdMemoryTypeMemoryMappedIo, kHubMmioAttributes},
    {0xFEDD4000, 0x1000, EfiGcdMemoryTypeMemoryMappedIo, kHubMmioAttributes},
    {0xFEDD5000, 0x1000, EfiGcdMemoryTypeMemoryMappedIo, kHubMmioAttributes},
};

namespace {
// Finds the DXE services table in the configuration table; remembered once found.
DXE_SERVICES* FindDxeServices() {
  if (mDxeServices != nullptr) return mDxeServices;
  const EFI_GUID Guid = DXE_SERVICES_TABLE_GUID;
  for (UINTN I = 0; I < mSystemTable->NumberOfTableEntries; ++I) {
    const EFI_CONFIGURATION_TABLE& Entry = mSystemTable->ConfigurationTable[I];
    if (GuidEqual(&Entry.VendorGuid, &Guid)) {
      mDxeServices = static_cast<DXE_SERVICES*>(Entry.VendorTable);
      return mDxeServices;
    }
  }
  return nullptr;
}

bool IsIoEntry(const HubMmioRange& Range) { return Range.Attributes == kIoSpaceEntry; }

// Adds one entry to the map and allocates it to the image unless some image owns it already.
// *Allocated tells whether this call allocated it.
EFI_STATUS AddAndAllocate(DXE_SERVICES* Dxe, HubMmioRange& Range, EFI_HANDLE ImageHandle, bool* Allocated) {
  EFI_STATUS Status = EFI_SUCCESS;
  *Allocated = false;
  if (IsIoEntry(Range)) {
    Dxe->AddIoSpace(static_cast<EFI_GCD_IO_TYPE>(Range.Type), Range.Base, Range.Length);
    EFI_GCD_IO_SPACE_DESCRIPTOR Descriptor = {};
    // Unreadable descriptor: no type or owner to go by, so leave the entry unallocated and go on.
    if (EfiError(Dxe->GetIoSpaceDescriptor(Range.Base, &Descriptor))) return EFI_SUCCESS;
    if (Descriptor.ImageHandle != nullptr) return EFI_SUCCESS;
    Range.Type = Descriptor.GcdIoType;
    Status = Dxe->AllocateIoSpace(EfiGcdAllocateAddress, static_cast<EFI_GCD_IO_TYPE>(Range.Type), 0,
                                  Range.Length, &Range.Base, ImageHandle, nullptr);
    *Allocated = !EfiError(Status);
    return Status;
  }
  Dxe->AddMemorySpace(static_cast<EFI_GCD_MEMORY_TYPE>(Range.Type), Range.Base, Range.Length,
                      kHubMmioCapabilities);
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR Descriptor = {};
  // Unreadable descriptor: no type or owner to go by, so leave the entry unallocated and go on.
  if (EfiError(Dxe->GetMemorySpaceDescriptor(Range.Base, &Descriptor))) return EFI_SUCCESS;
  if (Descriptor.ImageHandle != nullptr) return EFI_SUCCESS;
  Range.Type = Descriptor.GcdMemoryType;
  Status = Dxe->AllocateMemorySpace(EfiGcdAllocateAddress,
                                    static_cast<EFI_GCD_MEMORY_TYPE>(Range.Type), 0, Range.Length,
                                    &Range.Base, ImageHandle, nullptr);
  *Allocated = !EfiError(Status);
  return Status;
}

// Makes every segment of [Lowest aligned down, Highest) uncached, whatever the map records
// there, keeping each segment's other attributes.
VOID MakeSpanUncached(DXE_SERVICES* Dxe, UINT64 Lowest, UINT64 Highest) {
  UINT64 Current = Lowest & ~(kHubMmioSegmentAlignment - 1);
  while (Current < Highest) {
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR Descriptor = {};
    if (EfiError(Dxe->GetMemorySpaceDescriptor(Current, &Descriptor))) return;
    UINT64 DescriptorEnd = Descriptor.BaseAddress + Descriptor.Length;
    if (DescriptorEnd < Descriptor.BaseAddress) DescriptorEnd = ~0ull;  // runs to the top
    UINT64 SegmentEnd = DescriptorEnd < Highest ? DescriptorEnd : Highest;
    // A descriptor that does not reach past the current address would never end the walk.
    if (SegmentEnd <= Current) return;
    if ((Descriptor.Attributes & EFI_MEMORY_UC) == 0) {
      Dxe->SetMemorySpaceAttributes(Current, SegmentEnd - Current,
                                    Descriptor.Attributes | EFI_MEMORY_UC);
    }
    Current = SegmentEnd;
  }
}
}  // namespace

EFI_STATUS RegisterMmioRangeTable(EFI_HANDLE ImageHandle, HubMmioRange* Table, UINTN Count,
                                  UINT64* Allocated) {
  if (mSystemTable == nullptr) return EFI_INVALID_PARAMETER;
  DXE_SERVICES* Dxe = FindDxeServices();
  if (Dxe == nullptr) return EFI_NOT_AVAILABLE_YET;

  UINTN MemoryEntries = 0;
  UINTN UncachedEntries = 0;
  UINT64 Lowest = ~0ull;
  UINT64 Highest = 0;
  for (UINTN I = 0; I < Count; ++I) {
    HubMmioRange& Range = Table[I];
    if (!IsIoEntry(Range)) {
      ++MemoryEntries;
      if ((Range.Attributes & EFI_MEMORY_UC) != 0) ++UncachedEntries;
      if (Range.Base < Lowest) Lowest = Range.Base;
      if (Range.Base + Range.Length > Highest) Highest = Range.Base + Range.Length;
    }
    bool Mine = false;
    EFI_STATUS Status = AddAndAllocate(Dxe, Range, ImageHandle, &Mine);
    if (Mine && Allocated != nullptr && I < 64) *Allocated |= 1ull << I;
    if (EfiError(Status)) return Status;
  }

  const bool AllUncached = MemoryEntries != 0 && UncachedEntries == MemoryEntries;
  if (AllUncached) MakeSpanUncached(Dxe, Lowest, Highest);

  EFI_STATUS Status = EFI_SUCCESS;
  for (UINTN I = 0; I < Count; ++I) {
    const HubMmioRange& Range = Table[I];
    if (IsIoEntry(Range)) continue;
    Status = Dxe->SetMemorySpaceAttributes(Range.Base, Range.Length, Range.Attributes);
    if (EfiError(Status)) {
      UINT64 Attributes = Range.Attributes & kCacheAttributeRetryMask;
      if (AllUncached) Attributes |= EFI_MEMORY_UC;
      Status = Dxe->SetMemorySpaceAttributes(Range.Base, Range.Length, Attributes);
    }
  }
  return Status;
}

EFI_STATUS RegisterHubMmioRanges(EFI_HANDLE ImageHandle) {
  return RegisterMmioRangeTable(ImageHandle, HubMmioRanges, kHubMmioRangeCount, &mHubRangesAllocated);
}

EFI_STATUS ReleaseMmioRangeTable(const HubMmioRange* Table, UINTN Count, UINT64 Allocated) {
  if (Allocated == 0) return EFI_SUCCESS;
  DXE_SERVICES* Dxe = FindDxeServices();
  if (Dxe == nullptr) return EFI_NOT_AVAILABLE_YET;
  EFI_STATUS First = EFI_SUCCESS;
  for (UINTN I = 0; I < Count && I < 64; ++I) {
    if ((Allocated & (1ull << I)) == 0) continue;
    const HubMmioRange& Range = Table[I];
    EFI_STATUS Status = IsIoEntry(Range) ? Dxe->FreeIoSpace(Range.Base, Range.Length)
                                         : Dxe->FreeMemorySpace(Range.Base, Range.Length);
    if (EfiError(Status) && !EfiError(First)) First = Status;
  }
  return First;
}

EFI_STATUS ReleaseHubMmioRanges() {
  EFI_STATUS Status = ReleaseMmioRangeTable(HubMmioRanges, kHubMmioRangeCount, mHubRangesAllocated);
  mHubRangesAllocated = 0;
  return Status;
}

}  // namespace Orvelle
