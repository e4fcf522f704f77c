// SPDX-License-Identifier: BSD-2-Clause-Patent
// Firmware file system: dependency expressions, sections, FFS files and firmware volumes, as
// the platform's dispatcher finds drivers in flash. The builders make what fwpack ships; the
// readers check every size, checksum and bound, and refuse what they cannot trust with a
// FormatError that says where and why.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Uefi.h"

namespace Fv {

struct FormatError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Dependency expression opcodes.
constexpr uint8_t kDepexBefore = 0x00;
constexpr uint8_t kDepexAfter = 0x01;
constexpr uint8_t kDepexPush = 0x02;
constexpr uint8_t kDepexAnd = 0x03;
constexpr uint8_t kDepexOr = 0x04;
constexpr uint8_t kDepexNot = 0x05;
constexpr uint8_t kDepexTrue = 0x06;
constexpr uint8_t kDepexFalse = 0x07;
constexpr uint8_t kDepexEnd = 0x08;
constexpr uint8_t kDepexSor = 0x09;

// Section types.
constexpr uint8_t kSectionPe32 = 0x10;
constexpr uint8_t kSectionDxeDepex = 0x13;
constexpr uint8_t kSectionVersion = 0x14;
constexpr uint8_t kSectionUserInterface = 0x15;
constexpr uint8_t kSectionSmmDepex = 0x1C;

// File types.
constexpr uint8_t kFileTypeRaw = 0x01;
constexpr uint8_t kFileTypeDriver = 0x07;
constexpr uint8_t kFileTypeSmm = 0x0A;
constexpr uint8_t kFileTypeCombinedSmmDxe = 0x0C;  // dispatched twice: as a DXE driver and into SMM
constexpr uint8_t kFileTypePad = 0xF0;

// File attributes and states (states as written with the erase polarity bit clear).
constexpr uint8_t kFfsAttribLargeFile = 0x01;
constexpr uint8_t kFfsAttribChecksum = 0x40;
constexpr uint8_t kFfsFixedChecksum = 0xAA;
constexpr uint8_t kFileHeaderConstruction = 0x01;
constexpr uint8_t kFileHeaderValid = 0x02;
constexpr uint8_t kFileDataValid = 0x04;
constexpr uint8_t kFileMarkedForUpdate = 0x08;
constexpr uint8_t kFileDeleted = 0x10;
constexpr uint8_t kFileHeaderInvalid = 0x20;

constexpr size_t kFfsHeaderSize = 24;
constexpr size_t kSectionHeaderSize = 4;
constexpr uint32_t kMaxSize24 = 0xFFFFFF;

// Volume header.
constexpr uint32_t kFvSignature = 0x4856465F;  // "_FVH"
constexpr size_t kFvHeaderFixedSize = 56;      // up to the block map
constexpr uint32_t kFvbErasePolarity = 0x00000800;
// Readable, writable, sticky write, memory mapped, erased to 0xFF, 8-byte aligned.
constexpr uint32_t kFvAttributes = 0x00000002 | 0x00000004 | 0x00000010 | 0x00000020 | 0x00000200 |
                                   0x00000400 | kFvbErasePolarity | (3u << 16);
constexpr uint32_t kFvBlockSize = 0x1000;
// 8C8CE578-8A3D-4F1C-9935-896185C32DD3, firmware file system 2.
constexpr EFI_GUID kFirmwareFileSystem2Guid = {
    0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};
// 5473C07A-3DCB-4DCA-BD6F-1E9689E7349A, firmware file system 3 (large files allowed).
constexpr EFI_GUID kFirmwareFileSystem3Guid = {
    0x5473C07A, 0x3DCB, 0x4DCA, {0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34, 0x9A}};

// GUID in its 16-byte form and as registry text ("8C8CE578-8A3D-4F1C-9935-896185C32DD3").
void PutGuid(std::vector<uint8_t>& Out, const EFI_GUID& Guid);
EFI_GUID GetGuid(const uint8_t* Bytes);
std::string GuidText(const EFI_GUID& Guid);
bool SameGuid(const EFI_GUID& A, const EFI_GUID& B);

// An expression that holds when every GUID is installed: PUSH, PUSH, AND, ..., END; TRUE, END
// for none.
std::vector<uint8_t> EncodeDepexAllOf(const std::vector<EFI_GUID>& Guids);

// Result of evaluating an expression against the installed protocols.
struct DepexEvaluation {
  bool Holds = false;
  std::vector<EFI_GUID> Missing;  // GUIDs it names that are not installed, first use order
};
// Throws FormatError for an expression that is not well formed or that asks for an ordering
// (BEFORE, AFTER, SOR) that this dispatcher does not schedule.
DepexEvaluation EvaluateDepex(const std::vector<uint8_t>& Expression,
                              const std::function<bool(const EFI_GUID&)>& Installed);

struct Section {
  uint8_t Type = 0;
  std::vector<uint8_t> Data;  // the bytes after the section header
};

// Section bodies.
std::vector<uint8_t> UserInterfaceBody(const std::u16string& Name);
std::vector<uint8_t> VersionBody(uint16_t BuildNumber, const std::u16string& Version);
// The name text of a user interface body (up to its NUL; the whole body when it has none).
std::u16string UserInterfaceName(const std::vector<uint8_t>& Body);

// A file: header with both checksums (FFS_ATTRIB_CHECKSUM set), its sections 4-byte aligned,
// state as it stands in a volume erased to 0xFF. Throws FormatError when it exceeds 24-bit sizes.
std::vector<uint8_t> BuildFfsFile(const EFI_GUID& Name, uint8_t Type, const std::vector<Section>& Sections);

// A volume of these files (each 8-byte aligned), one block map entry of kFvBlockSize blocks,
// free space and gaps erased to 0xFF.
std::vector<uint8_t> BuildVolume(const std::vector<std::vector<uint8_t>>& Files);

struct FfsFile {
  EFI_GUID Name{};
  uint8_t Type = 0;
  uint8_t Attributes = 0;
  size_t Offset = 0;  // in the volume (0 for a lone file)
  size_t Size = 0;
  std::vector<Section> Sections;
  // The first section of the type, or null.
  const Section* Find(uint8_t Type) const;
  // The user interface name, or an empty text.
  std::u16string UiName() const;
};

// A lone file as fwpack writes it (erase polarity 1), or one in a volume of the given polarity.
FfsFile ParseFfsFile(const uint8_t* Data, size_t Size, bool ErasePolarity = true, size_t Offset = 0);

struct Volume {
  EFI_GUID FileSystem{};
  uint32_t Attributes = 0;
  uint64_t Length = 0;
  uint16_t HeaderLength = 0;
  std::vector<FfsFile> Files;  // valid files, in volume order (deleted ones left out)
};
Volume ParseVolume(const std::vector<uint8_t>& Bytes);

}  // namespace Fv
