// Device path text parser: UEFI device path text to binary device paths.
#pragma once

#include "Protocol/DevicePath.h"
#include "Uefi.h"

namespace DevicePathText {

// The pool the parser allocates from and frees to (boot-services pool). Set once by the
// driver's entry, or by a host tool, before any conversion.
VOID SetBootServices(EFI_BOOT_SERVICES* BootServices);

// Converts a NUL-terminated UCS-2 device path text; the caller owns the result (FreeBuffer).
EFI_DEVICE_PATH_PROTOCOL* ParseDevicePathText(const CHAR16* Text);

#ifdef FW_HOST_BUILD
// Forgets the pool, so every test starts from a fresh parser.
VOID ResetModuleState();
#endif

}  // namespace DevicePathText
