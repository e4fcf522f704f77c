// SPDX-License-Identifier: BSD-2-Clause-Patent
// S3 save state protocol: the boot-time interface to the platform's boot script, the list of
// register writes the platform replays on its way back from S3 before it hands control to the
// OS. Write is variadic; for EFI_BOOT_SCRIPT_IO_WRITE_OPCODE and EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE
// its arguments after the opcode are (EFI_BOOT_SCRIPT_WIDTH Width, UINT64 Address, UINTN Count,
// VOID* Buffer): Count values of that width, written from Address upwards. A host implementation
// reads them with __builtin_ms_va_list / __builtin_ms_va_start.
#pragma once

#include "Uefi.h"

enum EFI_BOOT_SCRIPT_WIDTH : UINT32 {
  EfiBootScriptWidthUint8 = 0,
  EfiBootScriptWidthUint16 = 1,
  EfiBootScriptWidthUint32 = 2,
  EfiBootScriptWidthUint64 = 3,
};

constexpr UINTN EFI_BOOT_SCRIPT_IO_WRITE_OPCODE = 0x00;
constexpr UINTN EFI_BOOT_SCRIPT_IO_READ_WRITE_OPCODE = 0x01;
constexpr UINTN EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE = 0x02;
constexpr UINTN EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE = 0x03;

struct EFI_S3_SAVE_STATE_PROTOCOL;
typedef EFI_STATUS(EFIAPI* EFI_S3_SAVE_STATE_WRITE)(const EFI_S3_SAVE_STATE_PROTOCOL* This, UINTN OpCode, ...);
typedef EFI_STATUS(EFIAPI* EFI_S3_SAVE_STATE_INSERT)(const EFI_S3_SAVE_STATE_PROTOCOL* This, BOOLEAN BeforeOrAfter,
                                                     VOID** Position, UINTN OpCode, ...);
typedef EFI_STATUS(EFIAPI* EFI_S3_SAVE_STATE_LABEL)(const EFI_S3_SAVE_STATE_PROTOCOL* This, BOOLEAN BeforeOrAfter,
                                                    BOOLEAN CreateIfNotFound, VOID** Position, const CHAR8* Label);
typedef EFI_STATUS(EFIAPI* EFI_S3_SAVE_STATE_COMPARE)(const EFI_S3_SAVE_STATE_PROTOCOL* This, VOID* Position1,
                                                      VOID* Position2, UINTN* RelativePosition);

struct EFI_S3_SAVE_STATE_PROTOCOL {
  EFI_S3_SAVE_STATE_WRITE Write;
  EFI_S3_SAVE_STATE_INSERT Insert;
  EFI_S3_SAVE_STATE_LABEL Label;
  EFI_S3_SAVE_STATE_COMPARE Compare;
};

// E857CAF6-C046-45DC-BE3F-EE0765FBA887
constexpr EFI_GUID EFI_S3_SAVE_STATE_PROTOCOL_GUID = {
    0xE857CAF6, 0xC046, 0x45DC, {0xBE, 0x3F, 0xEE, 0x07, 0x65, 0xFB, 0xA8, 0x87}};
