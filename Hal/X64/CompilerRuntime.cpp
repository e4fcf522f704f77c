// SPDX-License-Identifier: BSD-2-Clause-Patent
// The few C runtime routines the compiler may emit calls to in a freestanding image.
#include "Uefi/UefiBaseType.h"

extern "C" {

void* memcpy(void* Dst, const void* Src, size_t Count) {
  auto* D = static_cast<volatile UINT8*>(Dst);
  auto* S = static_cast<const UINT8*>(Src);
  while (Count--) *D++ = *S++;
  return Dst;
}

void* memmove(void* Dst, const void* Src, size_t Count) {
  auto* D = static_cast<volatile UINT8*>(Dst);
  auto* S = static_cast<const UINT8*>(Src);
  if (D < S) {
    while (Count--) *D++ = *S++;
  } else {
    while (Count--) D[Count] = S[Count];
  }
  return Dst;
}

void* memset(void* Dst, int Value, size_t Count) {
  auto* D = static_cast<volatile UINT8*>(Dst);
  while (Count--) *D++ = static_cast<UINT8>(Value);
  return Dst;
}

int memcmp(const void* A, const void* B, size_t Count) {
  auto* X = static_cast<const UINT8*>(A);
  auto* Y = static_cast<const UINT8*>(B);
  for (size_t I = 0; I < Count; ++I) {
    if (X[I] != Y[I]) return X[I] < Y[I] ? -1 : 1;
  }
  return 0;
}

}  // extern "C"
