// SPDX-License-Identifier: BSD-2-Clause-Patent
// Basic UEFI types shared by both drivers, the simulator and the tools.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Service tables use one calling convention in every build, so a table filled by the
// simulator and a table filled by real firmware look the same to the drivers.
#define EFIAPI __attribute__((ms_abi))

typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64;
typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef int64_t INT64;
typedef uint64_t UINTN;  // x86-64 only: natural width is 64 bits on both builds
typedef int64_t INTN;
typedef uint8_t BOOLEAN;
typedef char CHAR8;
typedef char16_t CHAR16;
typedef void VOID;

typedef UINTN EFI_STATUS;
typedef VOID* EFI_HANDLE;
typedef VOID* EFI_EVENT;
typedef UINTN EFI_TPL;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;

#define TRUE ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)

struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16, "EFI_GUID is 16 bytes");

// Status values.
constexpr EFI_STATUS EFI_MAX_BIT = 0x8000000000000000ull;
constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_LOAD_ERROR = EFI_MAX_BIT | 1;
constexpr EFI_STATUS EFI_INVALID_PARAMETER = EFI_MAX_BIT | 2;
constexpr EFI_STATUS EFI_UNSUPPORTED = EFI_MAX_BIT | 3;
constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EFI_MAX_BIT | 4;
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EFI_MAX_BIT | 5;
constexpr EFI_STATUS EFI_NOT_READY = EFI_MAX_BIT | 6;
constexpr EFI_STATUS EFI_DEVICE_ERROR = EFI_MAX_BIT | 7;
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EFI_MAX_BIT | 9;
constexpr EFI_STATUS EFI_NOT_FOUND = EFI_MAX_BIT | 14;
constexpr EFI_STATUS EFI_ACCESS_DENIED = EFI_MAX_BIT | 15;
constexpr EFI_STATUS EFI_ALREADY_STARTED = EFI_MAX_BIT | 20;
constexpr EFI_STATUS EFI_ABORTED = EFI_MAX_BIT | 21;
constexpr EFI_STATUS EFI_NOT_AVAILABLE_YET = 0xA000000000000002ull;

constexpr bool EfiError(EFI_STATUS Status) { return (Status & EFI_MAX_BIT) != 0; }

// GUIDs are always compared over all 16 bytes.
inline bool GuidEqual(const EFI_GUID* A, const EFI_GUID* B) {
  const UINT8* X = reinterpret_cast<const UINT8*>(A);
  const UINT8* Y = reinterpret_cast<const UINT8*>(B);
  for (UINTN I = 0; I < sizeof(EFI_GUID); ++I) {
    if (X[I] != Y[I]) return false;
  }
  return true;
}
