// SPDX-License-Identifier: BSD-2-Clause-Patent
// SMRAM pool allocations of the driver and their release to the pool they came from, and the
// fixed communication regions SMM code may use outside SMRAM.
#include "Pi/SmmServicesTable.h"
#include "Protocol/SmmAccess2.h"
#include "Library/ByteAccess.h"
#include "QuarlSmm/QuarlSmm.h"

namespace Quarl {

VOID* SmmAllocateBuffer(UINTN Size) {
  if (mSmst == nullptr || mSmst->SmmAllocatePool == nullptr) return nullptr;
  VOID* Buffer = nullptr;
  if (EfiError(mSmst->SmmAllocatePool(EfiRuntimeServicesData, Size, &Buffer))) return nullptr;
  return Buffer;
}

BOOLEAN IsBufferInSmram(UINT64 Address) {
  if (mSmramRanges == nullptr) return FALSE;
  for (UINT64 I = 0; I < mSmramRangeCount; ++I) {
    const EFI_SMRAM_DESCRIPTOR& Range = mSmramRanges[I];
    // Address - CpuStart < PhysicalSize: the same test as Address < CpuStart + PhysicalSize,
    // without the sum wrapping for a range that ends at the top of the address space.
    if (Range.CpuStart <= Address && Address - Range.CpuStart < Range.PhysicalSize) return TRUE;
  }
  return FALSE;
}

BOOLEAN IsBufferInSmram(UINT64 Address, UINT64 Size) {
  if (mSmramRanges == nullptr) return FALSE;
  for (UINT64 I = 0; I < mSmramRangeCount; ++I) {
    const EFI_SMRAM_DESCRIPTOR& Range = mSmramRanges[I];
    if (Range.CpuStart > Address) continue;
    // Offset into the range and the room left there, neither of which can wrap.
    const UINT64 Offset = Address - Range.CpuStart;
    if (Offset < Range.PhysicalSize && Size <= Range.PhysicalSize - Offset) return TRUE;
  }
  return FALSE;
}

BOOLEAN IsBufferOutsideSmram(UINT64 Address, UINT64 Size) {
  // A range whose end would wrap lies nowhere the driver may touch.
  if (Size != 0 && Address > ~0ull - (Size - 1)) return FALSE;
  const UINT64 Last = Size == 0 ? Address : Address + (Size - 1);
  for (UINT64 I = 0; mSmramRanges != nullptr && I < mSmramRangeCount; ++I) {
    const EFI_SMRAM_DESCRIPTOR& Range = mSmramRanges[I];
    if (Range.PhysicalSize == 0) continue;
    const UINT64 RangeLast = Range.CpuStart > ~0ull - (Range.PhysicalSize - 1) ? ~0ull
                                                                                 : Range.CpuStart + (Range.PhysicalSize - 1);
    if (Address <= RangeLast && Range.CpuStart <= Last) return FALSE;
  }
  return TRUE;
}

VOID SmmFreeBuffer(VOID* Buffer) {
  if (Buffer == nullptr) return;  // nothing was allocated: nothing to release
  if (IsBufferInSmram(static_cast<UINT64>(reinterpret_cast<UINTN>(Buffer)))) {
    mSmst->SmmFreePool(Buffer);
  } else {
    mBootServices->FreePool(Buffer);
  }
}

FixedCommRegion mFixedCommRegions[kMaxFixedCommRegions] = {};
UINTN mFixedCommRegionCount = 0;
BOOLEAN mFixedCommRegionsCaptured = FALSE;

namespace {

constexpr UINT64 kFixedCommDebugCategory = 0x4000000000000ull;
constexpr UINT32 kTpFixedRegionsNotCaptured = 0xAFC9;
constexpr UINTN kMemoryMapTries = 3;  // the map may grow between sizing it and reading it

bool IsFixedCommBufferType(UINT32 Type) {
  return Type == EfiReservedMemoryType || Type == EfiRuntimeServicesData || Type == EfiACPIMemoryNVS;
}

VOID KeepFixedRegion(UINT64 Start, UINT64 Size) {
  if (mFixedCommRegionCount == kMaxFixedCommRegions) {
    DebugPrint(kFixedCommDebugCategory, "QuarlSmm fixed region %lx dropped: no room\n", Start);
    return;
  }
  mFixedCommRegions[mFixedCommRegionCount++] = {Start, Size};
}

}  // namespace

BOOLEAN CaptureFixedCommRegions() {
  mFixedCommRegionCount = 0;
  mFixedCommRegionsCaptured = FALSE;
  if (mBootServices == nullptr || mBootServices->GetMemoryMap == nullptr) return FALSE;
  for (UINTN Try = 0; Try < kMemoryMapTries; ++Try) {
    UINTN MapSize = 0;
    UINTN MapKey = 0;
    UINTN DescriptorSize = 0;
    UINT32 Version = 0;
    EFI_STATUS Status = mBootServices->GetMemoryMap(&MapSize, nullptr, &MapKey, &DescriptorSize, &Version);
    if (Status != EFI_BUFFER_TOO_SMALL || DescriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR) || MapSize == 0) break;
    // Room for two more descriptors, in case the map grows meanwhile.
    const UINTN BufferSize = MapSize + 2 * DescriptorSize;
    UINT8* Map = static_cast<UINT8*>(SmmAllocateBuffer(BufferSize));
    if (Map == nullptr) break;
    MapSize = BufferSize;
    Status = mBootServices->GetMemoryMap(&MapSize, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(Map), &MapKey,
                                         &DescriptorSize, &Version);
    if (Status == EFI_BUFFER_TOO_SMALL) {
      SmmFreeBuffer(Map);
      continue;
    }
    // The map is read where this code put it, in SMRAM; only whole descriptors are read.
    if (!EfiError(Status) && DescriptorSize >= sizeof(EFI_MEMORY_DESCRIPTOR) && MapSize <= BufferSize) {
      for (UINTN Offset = 0; MapSize - Offset >= DescriptorSize; Offset += DescriptorSize) {
        const UINT8* D = Map + Offset;
        const UINT32 Type = ReadLe32(D);
        const UINT64 Start = ReadLe64(D + 8);
        const UINT64 Pages = ReadLe64(D + 24);
        // A region whose end would pass the top of the address space is no region.
        if (!IsFixedCommBufferType(Type) || Pages == 0 || Pages > (~0ull - Start) / EFI_PAGE_SIZE) {
          continue;
        }
        KeepFixedRegion(Start, Pages * EFI_PAGE_SIZE);
      }
      mFixedCommRegionsCaptured = TRUE;
    }
    SmmFreeBuffer(Map);
    break;
  }
  if (!mFixedCommRegionsCaptured) {
    DebugPrint(kFixedCommDebugCategory, "QuarlSmm memory map not read: no communication buffer is taken\n");
    TestPoint(kTpFixedRegionsNotCaptured);
  }
  return mFixedCommRegionsCaptured;
}

BOOLEAN IsFixedCommBuffer(UINT64 Address, UINT64 Size) {
  if (!mFixedCommRegionsCaptured || Size == 0 || !IsBufferOutsideSmram(Address, Size)) return FALSE;
  for (UINTN I = 0; I < mFixedCommRegionCount; ++I) {
    const FixedCommRegion& R = mFixedCommRegions[I];
    if (Address < R.Start) continue;
    const UINT64 Offset = Address - R.Start;
    if (Offset < R.Size && Size <= R.Size - Offset) return TRUE;
  }
  return FALSE;
}

#ifdef FW_HOST_BUILD
VOID ResetFixedCommRegions() {
  for (FixedCommRegion& R : mFixedCommRegions) R = {};
  mFixedCommRegionCount = 0;
  mFixedCommRegionsCaptured = FALSE;
}
#endif

}  // namespace Quarl
