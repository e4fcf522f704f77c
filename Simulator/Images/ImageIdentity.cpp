// SPDX-License-Identifier: BSD-2-Clause-Patent
// Which driver an image is (see ImageIdentity.h).
#include "Simulator/Images/ImageIdentity.h"

#include <cstring>

#include "Library/ByteAccess.h"
#include "Simulator/Images/ImageLoader.h"

namespace Sim {

namespace {

// The drivers this platform has, each image's symbol file named after its driver.
const char* const kDrivers[] = {"OrvelleDxe", "QuarlSmm"};

}  // namespace

// The file offset of an image address, or 0 when no section's raw data holds it.
size_t FileOffsetOf(const PeImage& Pe, uint32_t Rva, uint32_t Size) {
  for (const ImageSection& S : Pe.Sections) {
    if (Rva >= S.VirtualAddress && Rva - S.VirtualAddress < S.RawSize && Size <= S.RawSize - (Rva - S.VirtualAddress)) {
      return S.RawOffset + (Rva - S.VirtualAddress);
    }
  }
  return 0;
}

std::string SymbolFileName(const std::vector<uint8_t>& Image) {
  PeImage Pe;
  try {
    Pe = ParsePeImage(Image, "image");
  } catch (const ImageError&) {
    return "";
  }
  // PE32+: the optional header follows the 20-byte file header; the debug directory is data
  // directory 6, the data directories start 112 bytes into the optional header.
  const uint32_t PeAt = ReadLe32(Image.data() + 0x3C);
  const size_t Directory = size_t{PeAt} + 24 + 112 + 6 * 8;
  const size_t Count = size_t{PeAt} + 24 + 108;  // NumberOfRvaAndSizes
  if (Image.size() < Directory + 8 || ReadLe32(Image.data() + Count) <= 6) return "";
  const uint32_t Rva = ReadLe32(Image.data() + Directory);
  const uint32_t Size = ReadLe32(Image.data() + Directory + 4);
  constexpr uint32_t kEntrySize = 28;
  constexpr uint32_t kCodeView = 2;
  if (Rva == 0 || Size < kEntrySize) return "";
  const size_t At = FileOffsetOf(Pe, Rva, Size);
  if (At == 0) return "";
  for (uint32_t E = 0; E + kEntrySize <= Size; E += kEntrySize) {
    const uint8_t* Entry = Image.data() + At + E;
    if (ReadLe32(Entry + 12) != kCodeView) continue;
    const uint32_t DataSize = ReadLe32(Entry + 16);
    const uint32_t DataAt = ReadLe32(Entry + 24);
    // "RSDS", GUID, age, then the NUL-terminated file name.
    if (DataSize < 25 || DataAt > Image.size() || Image.size() - DataAt < DataSize) return "";
    if (std::memcmp(Image.data() + DataAt, "RSDS", 4) != 0) return "";
    const char* Name = reinterpret_cast<const char*>(Image.data() + DataAt + 24);
    const size_t Length = strnlen(Name, DataSize - 24);
    return std::string(Name, Length);
  }
  return "";
}

std::string DriverIdentityFault(const std::vector<uint8_t>& Image, const std::string& Driver) {
  const std::string Symbols = SymbolFileName(Image);
  const std::string Expected = Driver + ".pdb";
  if (Symbols == Expected) return "";
  for (const char* Other : kDrivers) {
    if (Symbols == std::string(Other) + ".pdb") {
      return "the image is " + std::string(Other) + ", not " + Driver + " (its debug directory names " + Symbols + ")";
    }
  }
  return "not the " + Driver + " image: its debug directory names " +
         (Symbols.empty() ? std::string("no symbol file") : Symbols) + ", not " + Expected;
}

}  // namespace Sim
