// SPDX-License-Identifier: BSD-2-Clause-Patent
// PE32+ driver image loader: reads an .efi file, checks it is an x86-64 EFI boot service
// driver the simulator can run (no imports, sections within the file and the image, entry in
// code, well-formed DIR64-only base relocations), maps it at a base of its choosing or at a
// place the caller gives (the SMM image inside SMRAM), zero-fills each section past its raw
// data, applies the relocations and gives each section the protection its characteristics ask.
//
// Executable sections get PROT_EXEC. The SMM image lies inside SMRAM: code that changes the
// protection of SMRAM pages (for example to catch boot-time code touching it) must leave the
// pages of a loaded image as LoadedImage set them, or restore them before the image runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Uefi/UefiBaseType.h"
#include "Uefi/SystemTable.h"

namespace Sim {

// A file the loader refuses; what() names the image and what is wrong with it.
struct ImageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ImageSection {
  std::string Name;
  uint32_t VirtualAddress = 0;
  uint32_t VirtualSize = 0;
  uint32_t RawOffset = 0;
  uint32_t RawSize = 0;
  uint32_t Characteristics = 0;
};

// What the headers say, after the checks.
struct PeImage {
  uint16_t Machine = 0;
  uint16_t Subsystem = 0;
  uint32_t EntryRva = 0;
  uint32_t SizeOfImage = 0;
  uint32_t SizeOfHeaders = 0;
  uint64_t ImageBase = 0;
  uint32_t RelocRva = 0;
  uint32_t RelocSize = 0;
  uint16_t DllCharacteristics = 0;
  // Every data directory the optional header has: {RVA, size}, by index (0 export, 1 import,
  // 5 base relocation, 9 TLS, ...).
  std::vector<std::pair<uint32_t, uint32_t>> DataDirectories;
  std::vector<ImageSection> Sections;
};

// Section characteristics the loader reads.
constexpr uint32_t kScnMemExecute = 0x20000000;
constexpr uint32_t kScnMemRead = 0x40000000;
constexpr uint32_t kScnMemWrite = 0x80000000;

// Checks the file's headers, sections and relocation blocks; throws ImageError naming the
// first thing wrong. Name is used in the messages.
PeImage ParsePeImage(const std::vector<uint8_t>& File, const std::string& Name);

// The image as it lies in memory before relocation: headers and raw data, zero elsewhere.
std::vector<uint8_t> LayOutImage(const std::vector<uint8_t>& File, const PeImage& Pe);
// The RVA of the field of every DIR64 relocation, in directory order, read from the laid-out
// image (the directory may lie in a section's zero-filled tail).
std::vector<uint32_t> RelocationTargets(const std::vector<uint8_t>& File, const PeImage& Pe, const std::string& Name);

// Reads a whole file; throws ImageError when it cannot be read.
std::vector<uint8_t> ReadImageFile(const std::string& Path);

typedef EFI_STATUS(EFIAPI* ImageEntryPoint)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

class LoadedImage {
 public:
  // Maps the image on pages of its own.
  LoadedImage(const std::vector<uint8_t>& File, std::string Name);
  // Maps the image at Place, which must be page-aligned and hold SizeOfImage bytes rounded up
  // to whole pages; the caller owns that memory and keeps it while the image lives.
  LoadedImage(const std::vector<uint8_t>& File, std::string Name, void* Place, size_t PlaceSize);
  ~LoadedImage();
  LoadedImage(const LoadedImage&) = delete;
  LoadedImage& operator=(const LoadedImage&) = delete;

  const std::string& Name() const { return Name_; }
  const PeImage& Headers() const { return Pe_; }
  uint8_t* Base() const { return Base_; }
  size_t MappedSize() const { return Mapped_; }
  ImageEntryPoint Entry() const { return reinterpret_cast<ImageEntryPoint>(Base_ + Pe_.EntryRva); }
  bool Contains(uint64_t Address) const {
    return Address >= reinterpret_cast<uint64_t>(Base_) && Address - reinterpret_cast<uint64_t>(Base_) < Mapped_;
  }
  // True when Address lies in an executable section.
  bool InCode(uint64_t Address) const;
  // Gives the image's pages their rights again: headers read-only, each section as its
  // characteristics say.
  void ApplyProtections() const;
  // Pages rounded up from the image size: what a caller-given place must hold.
  static size_t PlaceSizeFor(const std::vector<uint8_t>& File, const std::string& Name);

 private:
  void Map(const std::vector<uint8_t>& File);
  std::string Name_;
  PeImage Pe_;
  uint8_t* Base_ = nullptr;
  size_t Mapped_ = 0;
  bool Owned_ = false;
};

}  // namespace Sim
