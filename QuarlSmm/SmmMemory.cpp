// SPDX-License-Identifier: BSD-2-Clause-Patent
// SMRAM pool allocations of the driver and their release to the pool they came from.
#include "Pi/SmmServicesTable.h"
#include "Protocol/SmmAccess2.h"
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

}  // namespace Quarl
