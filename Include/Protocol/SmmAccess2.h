// SPDX-License-Identifier: BSD-2-Clause-Patent
// SMM access 2 protocol: opens, closes and locks SMRAM and reports its ranges as
// EFI_SMRAM_DESCRIPTORs (32 bytes each).
#pragma once

#include "Uefi.h"

struct EFI_SMRAM_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_PHYSICAL_ADDRESS CpuStart;
  UINT64 PhysicalSize;
  UINT64 RegionState;
};
static_assert(sizeof(EFI_SMRAM_DESCRIPTOR) == 32, "EFI_SMRAM_DESCRIPTOR is 32 bytes");

// RegionState bits.
constexpr UINT64 EFI_SMRAM_OPEN = 0x00000001;
constexpr UINT64 EFI_SMRAM_CLOSED = 0x00000002;
constexpr UINT64 EFI_SMRAM_LOCKED = 0x00000004;
constexpr UINT64 EFI_CACHEABLE = 0x00000008;
constexpr UINT64 EFI_ALLOCATED = 0x00000010;

struct EFI_SMM_ACCESS2_PROTOCOL;
typedef EFI_STATUS(EFIAPI* EFI_SMM_OPEN2)(EFI_SMM_ACCESS2_PROTOCOL* This);
typedef EFI_STATUS(EFIAPI* EFI_SMM_CLOSE2)(EFI_SMM_ACCESS2_PROTOCOL* This);
typedef EFI_STATUS(EFIAPI* EFI_SMM_LOCK2)(EFI_SMM_ACCESS2_PROTOCOL* This);
// Called with *SmramMapSize 0 (or too small) it reports the size needed and
// EFI_BUFFER_TOO_SMALL; with a large enough buffer it fills the descriptors.
typedef EFI_STATUS(EFIAPI* EFI_SMM_CAPABILITIES2)(const EFI_SMM_ACCESS2_PROTOCOL* This,
                                                  UINTN* SmramMapSize,
                                                  EFI_SMRAM_DESCRIPTOR* SmramMap);

struct EFI_SMM_ACCESS2_PROTOCOL {
  EFI_SMM_OPEN2 Open;
  EFI_SMM_CLOSE2 Close;
  EFI_SMM_LOCK2 Lock;
  EFI_SMM_CAPABILITIES2 GetCapabilities;
  BOOLEAN LockState;
  BOOLEAN OpenState;
};

constexpr EFI_GUID EFI_SMM_ACCESS2_PROTOCOL_GUID = {
    0xC2702B74, 0x800C, 0x4131, {0x87, 0x46, 0x8F, 0xB5, 0xB8, 0x9C, 0xE4, 0xAC}};
