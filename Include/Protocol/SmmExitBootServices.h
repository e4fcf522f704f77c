// SPDX-License-Identifier: BSD-2-Clause-Patent
// The SMM core's notice that the boot was handed to the OS: when the OS loader calls
// ExitBootServices, the platform's SMM core installs this protocol in the SMM protocol
// database (it learns of the call through its own SMM communication). Only its presence
// matters: from then on whatever comes through SMM communication comes from the OS.
#pragma once

#include "Uefi.h"

constexpr EFI_GUID SMM_EXIT_BOOT_SERVICES_PROTOCOL_GUID = {
    0x296EB418, 0xC4C8, 0x4E05, {0xAB, 0x59, 0x39, 0xE8, 0xAF, 0x56, 0xF0, 0x0A}};
