// SPDX-License-Identifier: BSD-2-Clause-Patent
// Binary device path node header. Nodes are byte-packed: read multi-byte fields with the
// little-endian helpers of Library/ByteAccess.h, never through a cast to a wider type.
#pragma once

#include "Uefi.h"

struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  UINT8 Length[2];
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4, "device path header is 4 bytes");

constexpr UINT8 HARDWARE_DEVICE_PATH = 0x01;
constexpr UINT8 ACPI_DEVICE_PATH = 0x02;
constexpr UINT8 MESSAGING_DEVICE_PATH = 0x03;
constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
constexpr UINT8 BBS_DEVICE_PATH = 0x05;
constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7F;
constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xFF;
constexpr UINT8 END_INSTANCE_DEVICE_PATH_SUBTYPE = 0x01;

// Vendor-defined messaging node, built by the storage and the serial console parsers alike.
constexpr UINT8 MSG_VENDOR_DP = 10;
