// SPDX-License-Identifier: BSD-2-Clause-Patent
// OrvelleDxe as a file of a firmware volume: its file name and the protocols the platform
// must have installed before the dispatcher starts it (a DXE dependency expression that
// requires every GUID of kOrvelleDxeDepex).
#pragma once

#include "Protocol/ArchProtocols.h"
#include "Protocol/Pcd.h"
#include "Protocol/StatusCode.h"
#include "Uefi.h"

namespace Orvelle {

// D09C3721-2B77-45EE-9AF5-0B76DB885BFB, the name of OrvelleDxe.ffs in every volume.
constexpr EFI_GUID kOrvelleDxeFileName = {
    0xD09C3721, 0x2B77, 0x45EE, {0x9A, 0xF5, 0x0B, 0x76, 0xDB, 0x88, 0x5B, 0xFB}};

// Protocols the entry cannot do its work without.
constexpr EFI_GUID kOrvelleDxeDepex[] = {
    PCD_PROTOCOL_GUID,  // required: the "Orvelle" gate reads the hub name through it; without it the driver does nothing
    EFI_VARIABLE_ARCH_PROTOCOL_GUID,  // required: GetVariable("Setup") before it reads as absent and the user's port options are dropped
    EFI_CPU_ARCH_PROTOCOL_GUID,  // required: before it SetMemorySpaceAttributes cannot make the hub's ranges uncached
    EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID,  // required: the progress code is reported once, at start-up; an architectural protocol, so waiting for it delays nothing a platform boots with
};
// Left out: the device list protocol (waited for with a notification; the list is published when it arrives).
// Left out: the S3 save-state protocol (optional: without it the port disables are still made, and the driver says once that they will not survive S3).
// Left out: the GCD, pool, event and protocol services (the DXE core's own, there before any driver runs).

}  // namespace Orvelle
