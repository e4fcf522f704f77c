// SPDX-License-Identifier: BSD-2-Clause-Patent
// Hand-off blocks (HOBs): the generic header, the GUID extension HOB and the end of the list.
// HOBs are byte-packed and walked by HobLength; driver code reads them with the helpers of
// Library/ByteAccess.h at the offsets below. The structs document the layout for builders.
#pragma once

#include "Uefi.h"

constexpr UINT16 EFI_HOB_TYPE_GUID_EXTENSION = 0x0004;
constexpr UINT16 EFI_HOB_TYPE_END_OF_HOB_LIST = 0xFFFF;

// EFI_HOB_GENERIC_HEADER: HobType (16 bits), HobLength (16 bits), Reserved (32 bits).
struct EFI_HOB_GENERIC_HEADER {
  UINT16 HobType;
  UINT16 HobLength;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_HOB_GENERIC_HEADER) == 8, "HOB header is 8 bytes");

// EFI_HOB_GUID_TYPE: the header, the 16-byte Name, then the data.
struct EFI_HOB_GUID_TYPE {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;
};
static_assert(sizeof(EFI_HOB_GUID_TYPE) == 24, "GUID HOB header is 24 bytes");

constexpr UINTN kHobTypeOffset = 0;
constexpr UINTN kHobLengthOffset = 2;
constexpr UINTN kHobGenericHeaderSize = 8;
constexpr UINTN kHobGuidNameOffset = 8;
constexpr UINTN kHobGuidDataOffset = 24;

// The HOB list in the system table's configuration table.
constexpr EFI_GUID EFI_HOB_LIST_GUID = {
    0x7739F24C, 0x93D7, 0x11D4, {0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
