// SPDX-License-Identifier: BSD-2-Clause-Patent
// The ready-to-lock protocols. The platform installs the DXE SMM ready-to-lock protocol in the
// boot-time database just before SMRAM is closed and locked; the SMM core then installs the SMM
// ready-to-lock protocol in the SMM database, where SMM drivers watch for it. Only their
// presence matters; neither has an interface of use.
#pragma once

#include "Uefi.h"

constexpr EFI_GUID EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID = {
    0x60FF8964, 0xE906, 0x41D0, {0xAF, 0xED, 0xF2, 0x41, 0xE9, 0x74, 0xE0, 0x8E}};
constexpr EFI_GUID EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID = {
    0x47B7FA8C, 0xF4BD, 0x4AF6, {0x82, 0x00, 0x33, 0x30, 0x86, 0xF0, 0xD2, 0xC8}};
