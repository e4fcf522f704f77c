// SPDX-License-Identifier: BSD-2-Clause-Patent
// Module state and services of the Quarl SMM driver shared by its parts: the SMM
// environment, diagnostics, the S3 save table library and the chipset programming.
// Driver code includes only project headers (the firmware build has no C++ library).
#pragma once

#include "Library/DebugPrint.h"
#include "Uefi.h"

struct EFI_SMM_SYSTEM_TABLE2;
struct EFI_S3_SMM_SAVE_STATE_PROTOCOL;
struct EFI_SMRAM_DESCRIPTOR;


namespace Quarl {

// ---- Module state (set by the entry, read by the handlers) ----
extern EFI_SYSTEM_TABLE* mSystemTable;
extern EFI_BOOT_SERVICES* mBootServices;
extern EFI_SMM_SYSTEM_TABLE2* mSmst;
extern EFI_S3_SMM_SAVE_STATE_PROTOCOL* mS3SmmSaveState;
extern EFI_SMRAM_DESCRIPTOR* mSmramRanges;
extern UINT64 mSmramRangeCount;
constexpr UINTN kChipsetConfigSize = 883;
extern UINT8 mChipsetConfig[kChipsetConfigSize];
extern UINT64 mPciExpressBase;  // enhanced configuration window, 0xE0000000 once set up
// Set when a failed entry could not take back a registration, an event or an interface: the
// driver stays loaded so that nothing leads into freed code, and every handler, notification
// and interface of it returns at once, touching neither hardware nor shared state.
extern BOOLEAN mDriverInert;

// ---- SMM memory ----
VOID* SmmAllocateBuffer(UINTN Size);
BOOLEAN IsBufferInSmram(UINT64 Address);
// The whole range of Size bytes from Address lies inside one SMRAM range (Size 0: Address
// itself does). Everything SMM code takes from outside is checked this way before use.
BOOLEAN IsBufferInSmram(UINT64 Address, UINT64 Size);
// No byte of the Size bytes from Address (Size 0: Address itself) lies in any SMRAM range, and
// the range does not wrap. What SMM code writes to or reads from outside is checked this way.
BOOLEAN IsBufferOutsideSmram(UINT64 Address, UINT64 Size);
VOID SmmFreeBuffer(VOID* Buffer);

// ---- Fixed communication buffers ----
// The regions of the memory map of the types the OS never takes for itself (reserved,
// runtime-services data, ACPI NVS), captured into SMRAM at SMM ready-to-lock, the last moment
// SMM may call boot services. After that SMM code reads and writes outside SMRAM only inside
// them (and MMIO): a buffer handed in from outside is taken only when it lies wholly inside
// one of them and outside SMRAM.
constexpr UINTN kMaxFixedCommRegions = 32;
struct FixedCommRegion {
  UINT64 Start;
  UINT64 Size;  // bytes, never 0
};
extern FixedCommRegion mFixedCommRegions[kMaxFixedCommRegions];
extern UINTN mFixedCommRegionCount;
extern BOOLEAN mFixedCommRegionsCaptured;
// Reads the memory map and keeps its fixed-type regions (at most kMaxFixedCommRegions; more are
// dropped, so fewer buffers are taken, and reported). False when the map could not be read:
// then no buffer is taken.
BOOLEAN CaptureFixedCommRegions();
// Size bytes (at least one) from Address lie wholly inside one captured region and outside SMRAM.
BOOLEAN IsFixedCommBuffer(UINT64 Address, UINT64 Size);
// SMM ready-to-lock, seen by the driver in SMM: captures the fixed communication regions and the
// power-management ports the OS could move later.
EFI_STATUS EFIAPI QuarlSmmReadyToLockNotify(const EFI_GUID* Protocol, VOID* Interface, EFI_HANDLE Handle);

// ---- Diagnostics ----
VOID TestPoint(UINT32 Code);
BOOLEAN ErrorHalt(UINT32 Code);  // returns (false) only when a debug environment is present
UINT16 DebugEnvironmentProbe();
UINT64 CoreFrequencyHz();
VOID IoWriteByWidth(UINT8 Width, UINT16 Port, const VOID* Value);
UINT8 AccessWidthBytes(UINT8 Width);

// Emits nothing in the images; in the host build the simulator records the message.
using ::DebugPrint;

// ---- Handlers registered with the platform's dispatchers ----
EFI_STATUS EFIAPI SwSmiB3Handler(EFI_HANDLE DispatchHandle, const VOID* Context, VOID* CommBuffer,
                                 UINTN* CommBufferSize);
EFI_STATUS EFIAPI SwSmiB4Handler(EFI_HANDLE DispatchHandle, const VOID* Context, VOID* CommBuffer,
                                 UINTN* CommBufferSize);
EFI_STATUS EFIAPI SwSmiNullHandler(EFI_HANDLE DispatchHandle, const VOID* Context, VOID* CommBuffer,
                                   UINTN* CommBufferSize);
EFI_STATUS EFIAPI SleepEntryHandler(EFI_HANDLE DispatchHandle, const VOID* Context, VOID* CommBuffer,
                                    UINTN* CommBufferSize);
EFI_STATUS EFIAPI SoftOffEntryHandler(EFI_HANDLE DispatchHandle, const VOID* Context,
                                      VOID* CommBuffer, UINTN* CommBufferSize);

// ---- S3 save table library (records register writes marked for S3 resume) ----
EFI_STATUS QelS3SaveLibConstructor();
UINT8 QelS3SaveMemWrite(UINT8 Width, UINT64 Address, const VOID* Value);  // 0 ok, 7 failure

#ifdef FW_HOST_BUILD
// Host build only: puts every module global of the driver back to its load-time value, so
// each test starts from a freshly loaded driver.
VOID ResetModuleState();
// Host build only: the chipset programming's part of ResetModuleState.
VOID ResetChipsetState();
// Host build only: the fixed communication regions' part of ResetModuleState.
VOID ResetFixedCommRegions();
// Host build only: the S3 save table library's part of ResetModuleState.
VOID ResetS3SaveLibState();
#endif

}  // namespace Quarl

extern "C" EFI_STATUS EFIAPI QuarlSmm(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
