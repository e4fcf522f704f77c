// SPDX-License-Identifier: BSD-2-Clause-Patent
// SMM services table (EFI_SMM_SYSTEM_TABLE2) and the types it is built from, laid out as the SMM
// core lays them out. Services the driver never calls are typed but may be left null by a
// platform; the layout (offsets checked below) is exact.
#pragma once

#include <stddef.h>

#include "Uefi.h"

// Forward declaration needed because the install-configuration-table function type below takes a
// pointer to this table.
struct EFI_SMM_SYSTEM_TABLE2;

// Declared as UINT64 with the four signature bytes in the low half and zero above.
constexpr UINT64 SMM_SMST_SIGNATURE = 0x54534D53;  // "SMST"

typedef EFI_STATUS(EFIAPI* EFI_SMM_INSTALL_CONFIGURATION_TABLE2)(
    const EFI_SMM_SYSTEM_TABLE2* SystemTable, const EFI_GUID* Guid, VOID* Table, UINTN TableSize);

// ---- EFI_SMM_CPU_IO2_PROTOCOL: memory and I/O access services of the SMM core ----
enum EFI_SMM_IO_WIDTH : UINT32 { SMM_IO_UINT8 = 0, SMM_IO_UINT16 = 1, SMM_IO_UINT32 = 2, SMM_IO_UINT64 = 3 };

// Forward declared because each access function takes a This pointer to the protocol that holds
// it.
struct EFI_SMM_CPU_IO2_PROTOCOL;
// Width indexes the element size as 1 << Width bytes, so SMM_IO_UINT32 (2) means 4-byte elements.
// Buffer holds Count elements of that size.
typedef EFI_STATUS(EFIAPI* EFI_SMM_CPU_IO2)(const EFI_SMM_CPU_IO2_PROTOCOL* This,
                                            EFI_SMM_IO_WIDTH Width, UINT64 Address, UINTN Count,
                                            VOID* Buffer);
struct EFI_SMM_IO_ACCESS2 {
  EFI_SMM_CPU_IO2 Read;
  EFI_SMM_CPU_IO2 Write;
};
// Embedded by value in the SMM table, not as a pointer. Its four pointers, Mem Read/Write then Io
// Read/Write, take 32 bytes, which moves SmmAllocatePool from 48 to 80.
struct EFI_SMM_CPU_IO2_PROTOCOL {
  EFI_SMM_IO_ACCESS2 Mem;
  EFI_SMM_IO_ACCESS2 Io;
};

enum EFI_ALLOCATE_TYPE : UINT32 { AllocateAnyPages, AllocateMaxAddress, AllocateAddress, MaxAllocateType };

typedef EFI_STATUS(EFIAPI* EFI_ALLOCATE_PAGES)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                               UINTN Pages, EFI_PHYSICAL_ADDRESS* Memory);
typedef EFI_STATUS(EFIAPI* EFI_FREE_PAGES)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);

typedef VOID(EFIAPI* EFI_AP_PROCEDURE)(VOID* ProcedureArgument);
typedef EFI_STATUS(EFIAPI* EFI_SMM_STARTUP_THIS_AP)(EFI_AP_PROCEDURE Procedure, UINTN CpuNumber,
                                                    VOID* ProcArguments);

typedef EFI_STATUS(EFIAPI* EFI_HANDLE_PROTOCOL)(EFI_HANDLE Handle, EFI_GUID* Protocol,
                                                VOID** Interface);
typedef EFI_STATUS(EFIAPI* EFI_SMM_NOTIFY_FN)(const EFI_GUID* Protocol, VOID* Interface,
                                              EFI_HANDLE Handle);
typedef EFI_STATUS(EFIAPI* EFI_SMM_REGISTER_PROTOCOL_NOTIFY)(const EFI_GUID* Protocol,
                                                             EFI_SMM_NOTIFY_FN Function,
                                                             VOID** Registration);

enum EFI_LOCATE_SEARCH_TYPE : UINT32 { AllHandles, ByRegisterNotify, ByProtocol };
typedef EFI_STATUS(EFIAPI* EFI_LOCATE_HANDLE)(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID* Protocol,
                                              VOID* SearchKey, UINTN* BufferSize,
                                              EFI_HANDLE* Buffer);

// Handler of an SMI source: dispatch handle, the context given at registration, the
// communication buffer and its size.
typedef EFI_STATUS(EFIAPI* EFI_SMM_HANDLER_ENTRY_POINT2)(EFI_HANDLE DispatchHandle,
                                                         const VOID* Context, VOID* CommBuffer,
                                                         UINTN* CommBufferSize);
typedef EFI_STATUS(EFIAPI* EFI_SMM_INTERRUPT_MANAGE)(const EFI_GUID* HandlerType,
                                                     const VOID* Context, VOID* CommBuffer,
                                                     UINTN* CommBufferSize);
typedef EFI_STATUS(EFIAPI* EFI_SMM_INTERRUPT_REGISTER)(EFI_SMM_HANDLER_ENTRY_POINT2 Handler,
                                                       const EFI_GUID* HandlerType,
                                                       EFI_HANDLE* DispatchHandle);
typedef EFI_STATUS(EFIAPI* EFI_SMM_INTERRUPT_UNREGISTER)(EFI_HANDLE DispatchHandle);

// Offsets follow from 8-byte pointers after the 24-byte header. SmmFirmwareVendor sits at 24, and
// the 4-byte SmmFirmwareRevision at 32 is padded to 40, where SmmInstallConfigurationTable starts.
// Every field change must keep the asserts below true.
struct EFI_SMM_SYSTEM_TABLE2 {
  EFI_TABLE_HEADER Hdr;
  CHAR16* SmmFirmwareVendor;
  UINT32 SmmFirmwareRevision;
  EFI_SMM_INSTALL_CONFIGURATION_TABLE2 SmmInstallConfigurationTable;
  EFI_SMM_CPU_IO2_PROTOCOL SmmIo;
  EFI_ALLOCATE_POOL SmmAllocatePool;
  EFI_FREE_POOL SmmFreePool;
  EFI_ALLOCATE_PAGES SmmAllocatePages;
  EFI_FREE_PAGES SmmFreePages;
  EFI_SMM_STARTUP_THIS_AP SmmStartupThisAp;
  // Lands at 120 because five 8-byte pointers (the pool, page and StartupThisAp services) follow
  // SmmAllocatePool at 80.
  UINTN CurrentlyExecutingCpu;
  UINTN NumberOfCpus;
  // Taken with CpuSaveState, these are pointers to per-CPU data, not inline arrays, so each
  // occupies 8 bytes in the table.
  UINTN* CpuSaveStateSize;
  VOID** CpuSaveState;
  // Gives the number of entries at SmmConfigurationTable. Counting from 120 in 8-byte steps, this
  // is 152 and the table pointer is 160.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE* SmmConfigurationTable;
  EFI_INSTALL_PROTOCOL_INTERFACE SmmInstallProtocolInterface;
  EFI_UNINSTALL_PROTOCOL_INTERFACE SmmUninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL SmmHandleProtocol;
  EFI_SMM_REGISTER_PROTOCOL_NOTIFY SmmRegisterProtocolNotify;
  EFI_LOCATE_HANDLE SmmLocateHandle;
  EFI_LOCATE_PROTOCOL SmmLocateProtocol;
  EFI_SMM_INTERRUPT_MANAGE SmiManage;
  EFI_SMM_INTERRUPT_REGISTER SmiHandlerRegister;
  EFI_SMM_INTERRUPT_UNREGISTER SmiHandlerUnRegister;
};

// Any inserted, removed or resized field fails the build here instead of silently misreading the
// core's table.
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmInstallConfigurationTable) == 40, "SMST layout");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmIo) == 48, "SMST layout");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePool) == 80, "SMST layout");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, CurrentlyExecutingCpu) == 120, "SMST layout");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmConfigurationTable) == 160, "SMST layout");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmInstallProtocolInterface) == 168, "SMST layout");
// 208 = 168 + 5 × 8: the install, uninstall, handle, register-notify and locate-handle slots come
// between them.
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmLocateProtocol) == 208, "SMST layout");
// SmiManage at 216 and SmiHandlerRegister at 224 put this last slot at 232. The total of 240
// confirms there is no trailing padding or extra member.
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmiHandlerUnRegister) == 232, "SMST layout");
static_assert(sizeof(EFI_SMM_SYSTEM_TABLE2) == 240, "SMST layout");
