// SPDX-License-Identifier: BSD-2-Clause-Patent
// Little-endian loads and stores on byte pointers, for byte-packed layouts (device path
// nodes, S3 records, the chipset record, HOBs) whose fields may sit at any offset.
#pragma once

#include "Uefi/UefiBaseType.h"

inline UINT16 ReadLe16(const void* P) {
  const UINT8* B = static_cast<const UINT8*>(P);
  return static_cast<UINT16>(B[0] | (B[1] << 8));
}
inline UINT32 ReadLe32(const void* P) {
  const UINT8* B = static_cast<const UINT8*>(P);
  return static_cast<UINT32>(B[0]) | (static_cast<UINT32>(B[1]) << 8) |
         (static_cast<UINT32>(B[2]) << 16) | (static_cast<UINT32>(B[3]) << 24);
}
inline UINT64 ReadLe64(const void* P) {
  const UINT8* B = static_cast<const UINT8*>(P);
  return static_cast<UINT64>(ReadLe32(B)) | (static_cast<UINT64>(ReadLe32(B + 4)) << 32);
}
inline void WriteLe16(void* P, UINT16 V) {
  UINT8* B = static_cast<UINT8*>(P);
  B[0] = static_cast<UINT8>(V);
  B[1] = static_cast<UINT8>(V >> 8);
}
inline void WriteLe32(void* P, UINT32 V) {
  UINT8* B = static_cast<UINT8*>(P);
  for (int I = 0; I < 4; ++I) B[I] = static_cast<UINT8>(V >> (8 * I));
}
inline void WriteLe64(void* P, UINT64 V) {
  WriteLe32(P, static_cast<UINT32>(V));
  WriteLe32(static_cast<UINT8*>(P) + 4, static_cast<UINT32>(V >> 32));
}
// Pointers stored in byte-packed records are 64-bit little-endian values.
inline void* ReadPointer(const void* P) {
  return reinterpret_cast<void*>(static_cast<UINTN>(ReadLe64(P)));
}
inline void WritePointer(void* P, const void* V) {
  WriteLe64(P, static_cast<UINT64>(reinterpret_cast<UINTN>(V)));
}
