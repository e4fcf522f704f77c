// SPDX-License-Identifier: BSD-2-Clause-Patent
// Byte copies and fills used by driver code. In the images the compiler's calls to
// memcpy/memset/memmove/memcmp land in Hal/X64/CompilerRuntime.cpp.
#pragma once

#include "Uefi/UefiBaseType.h"

inline void CopyBytes(void* Dst, const void* Src, UINTN Count) {
  if (Dst == Src || Count == 0) return;
  UINT8* D = static_cast<UINT8*>(Dst);
  const UINT8* S = static_cast<const UINT8*>(Src);
  if (D < S) {
    for (UINTN I = 0; I < Count; ++I) D[I] = S[I];
  } else {
    for (UINTN I = Count; I > 0; --I) D[I - 1] = S[I - 1];
  }
}
inline void SetBytes(void* Dst, UINT8 Value, UINTN Count) {
  UINT8* D = static_cast<UINT8*>(Dst);
  for (UINTN I = 0; I < Count; ++I) D[I] = Value;
}
inline bool BytesEqual(const void* A, const void* B, UINTN Count) {
  const UINT8* X = static_cast<const UINT8*>(A);
  const UINT8* Y = static_cast<const UINT8*>(B);
  for (UINTN I = 0; I < Count; ++I) {
    if (X[I] != Y[I]) return false;
  }
  return true;
}
