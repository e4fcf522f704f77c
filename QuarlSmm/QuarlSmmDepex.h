// SPDX-License-Identifier: BSD-2-Clause-Patent
// QuarlSmm as a file of a firmware volume: a combined SMM/DXE file (type 0x0C), dispatched once
// into SMM and once as a boot-time driver. Its file name and the protocols the platform must have
// installed before each run: the SMM run's expression requires every GUID of kQuarlSmmDepex (the
// entry locates some of them with the boot-time services and some with the SMM services, so a
// GUID holds when either database has it); the boot-time run's requires kQuarlSmmDxeDepex.
#pragma once

#include "Protocol/ChipsetConfig.h"
#include "Protocol/Pcd.h"
#include "Protocol/PlatformSwSmiDispatch.h"
#include "Protocol/PlatformSxDispatch.h"
#include "Protocol/SmmAccess2.h"
#include "Protocol/SmmBase2.h"
#include "Uefi.h"

namespace Quarl {

// 0F1AA6DA-BB3B-4F28-801E-366D3F98A83A, the name of QuarlSmm.ffs in every volume.
constexpr EFI_GUID kQuarlSmmFileName = {
    0x0F1AA6DA, 0xBB3B, 0x4F28, {0x80, 0x1E, 0x36, 0x6D, 0x3F, 0x98, 0xA8, 0x3A}};

// Protocols the entry cannot do its work without, in the order the entry uses them.
constexpr EFI_GUID kQuarlSmmDepex[] = {
    EFI_SMM_BASE2_PROTOCOL_GUID,             // required: the SMM services table comes from it; the entry fails without it
    EFI_SMM_ACCESS2_PROTOCOL_GUID,           // required: SMRAM ranges come from it; the entry fails without them
    PCD_PROTOCOL_GUID,                       // required: the S3 save table is shared and handed off through its tokens; without it no other driver finds the table
    CHIPSET_CONFIG_PROTOCOL_GUID,            // required: the record the handlers program from; the entry aborts without it
    PLATFORM_SW_SMI_DISPATCH_PROTOCOL_GUID,  // required: without it no software SMI handler (0xB3, 0xB4) is registered
    PLATFORM_SX_DISPATCH_PROTOCOL_GUID,      // required: without it no sleep-state handler is registered and the entry fails
};
// Left out: the S3 SMM save-state protocol (the entry goes on; writes before ready-to-lock are reported as failed).
// Left out: the heap list protocol (the driver publishes its own when no other driver has).
// Left out: the SMM communication protocol (looked for only at ready-to-boot, not by the entry).
// Left out: the SMM ready-to-lock protocol (waited for with a notification).

// The boot-time run asks SMM base whether it runs in SMM; it needs nothing else at its entry.
constexpr EFI_GUID kQuarlSmmDxeDepex[] = {
    EFI_SMM_BASE2_PROTOCOL_GUID,  // required: InSmm tells the two runs apart
};
// Left out: the SMM communication protocol (looked for only at ready-to-boot; without it the
// run reports that the table stays open).

}  // namespace Quarl
