// SPDX-License-Identifier: BSD-2-Clause-Patent
// PE32+ driver image loader (see ImageLoader.h).
#include "Simulator/Images/ImageLoader.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "Simulator/Common/HexText.h"

namespace Sim {

namespace {

constexpr uint16_t kMachineX64 = 0x8664;
constexpr uint16_t kPe32PlusMagic = 0x20B;
constexpr uint16_t kSubsystemBootServiceDriver = 11;
constexpr uint32_t kDirImport = 1;
constexpr uint32_t kDirBaseReloc = 5;
// An entry of this type carries no fixup and is skipped.
constexpr uint16_t kRelAbsolute = 0;
constexpr uint16_t kRelDir64 = 10;
// The only section alignment ParsePeImage accepts, and the granularity that mmap and mprotect work
// in here.
constexpr size_t kPage = 4096;

// These helpers do no bounds checks: the caller must first make sure that every byte read lies
// inside F.
uint16_t Le16(const std::vector<uint8_t>& F, size_t At) { return static_cast<uint16_t>(F[At] | (F[At + 1] << 8)); }
// The top byte is widened to uint32_t before the 24-bit shift, so a byte of 0x80 or above does not
// overflow an int shift.
uint32_t Le32(const std::vector<uint8_t>& F, size_t At) {
  return F[At] | (F[At + 1] << 8) | (F[At + 2] << 16) | (static_cast<uint32_t>(F[At + 3]) << 24);
}
uint64_t Le64(const std::vector<uint8_t>& F, size_t At) { return Le32(F, At) | (uint64_t{Le32(F, At + 4)} << 32); }

// Rounds a byte count up to a whole number of pages and still returns bytes: 0x1801 gives 0x2000,
// and 0 stays 0.
size_t PagesFor(uint64_t Size) { return (Size + kPage - 1) & ~(kPage - 1); }

// Calls Fn(Rva of the fixed-up field, type) for every entry of every block, after checking
// each block lies inside the directory and the image.
template <typename Fn>
void ForEachRelocation(const std::vector<uint8_t>& Image, const PeImage& Pe, const std::string& Name, Fn&& Each) {
  uint32_t Offset = 0;
  // Offset is relative to the directory start and moves forward one whole block at a time.
  while (Offset < Pe.RelocSize) {
    if (Pe.RelocSize - Offset < 8) {
      throw ImageError(Name + ": relocation block at directory offset " + Hex(Offset) + " is cut short");
    }
    const uint32_t PageRva = Le32(Image, Pe.RelocRva + Offset);
    const uint32_t BlockSize = Le32(Image, Pe.RelocRva + Offset + 4);
    // A block must at least cover its 8-byte header, hold whole 16-bit entries and end inside the
    // directory. For example, with a RelocSize of 0x20, a block at offset 0x18 whose size is 0x10
    // needs 0x10 bytes but only 8 remain, so it is refused.
    if (BlockSize < 8 || BlockSize % 2 != 0 || BlockSize > Pe.RelocSize - Offset) {
      throw ImageError(Name + ": relocation block at directory offset " + Hex(Offset) + " has size " +
                       Hex(BlockSize) + ", which does not fit the directory");
    }
    for (uint32_t E = 8; E < BlockSize; E += 2) {
      const uint16_t Entry = Le16(Image, Pe.RelocRva + Offset + E);
      const uint16_t Type = Entry >> 12;
      // The top 4 bits of an entry give its type and the low 12 bits give the offset in the page.
      // The sum is 64-bit, so a PageRva near 4 GiB cannot wrap.
      const uint64_t Rva = uint64_t{PageRva} + (Entry & 0xFFF);
      if (Type == kRelAbsolute) continue;  // padding to a 4-byte block size
      if (Type != kRelDir64) {
        throw ImageError(Name + ": relocation of type " + std::to_string(Type) + " at RVA " + Hex(Rva) +
                         " (only DIR64, type 10, is supported)");
      }
      // All 8 bytes of the field must lie in the image, which also makes the uint32_t cast below
      // lossless.
      if (Rva + 8 > Pe.SizeOfImage) {
        throw ImageError(Name + ": DIR64 relocation at RVA " + Hex(Rva) + " lies outside the image");
      }
      Each(static_cast<uint32_t>(Rva));
    }
    Offset += BlockSize;
  }
}

// The image as it lies in memory before relocation: headers and raw data, zero elsewhere.
std::vector<uint8_t> Layout(const std::vector<uint8_t>& File, const PeImage& Pe) {
  // ParsePeImage has already checked that SizeOfHeaders fits both the file and the image, so this
  // copy stays in bounds.
  std::vector<uint8_t> Image(Pe.SizeOfImage, 0);
  std::memcpy(Image.data(), File.data(), Pe.SizeOfHeaders);
  for (const ImageSection& S : Pe.Sections) {
    // Raw bytes past VirtualSize are dropped, and any shortfall of raw data stays zero.
    // ParsePeImage's range checks keep both ends of the copy in bounds.
    const uint32_t Copy = std::min(S.RawSize, S.VirtualSize);
    std::memcpy(Image.data() + S.VirtualAddress, File.data() + S.RawOffset, Copy);
  }
  return Image;
}

}  // namespace

PeImage ParsePeImage(const std::vector<uint8_t>& F, const std::string& Name) {
  auto Need = [&](uint64_t End, const char* What) {
    if (End > F.size()) {
      throw ImageError(Name + ": file is truncated: " + What + " ends at byte " + std::to_string(End) + " of " +
                       std::to_string(F.size()));
    }
  };
  // 0x40 covers the DOS header, including the PE header offset read at 0x3C.
  Need(0x40, "the DOS header");
  if (F[0] != 'M' || F[1] != 'Z') throw ImageError(Name + ": not a PE image (no MZ signature)");
  const uint32_t PeAt = Le32(F, 0x3C);
  // The 24 bytes are the 4-byte signature plus the 20-byte file header; the 64-bit sum keeps a
  // huge PeAt from wrapping.
  Need(uint64_t{PeAt} + 24, "the PE file header");
  if (std::memcmp(F.data() + PeAt, "PE\0\0", 4) != 0) throw ImageError(Name + ": no PE signature at " + Hex(PeAt));
  PeImage Pe;
  Pe.Machine = Le16(F, PeAt + 4);
  if (Pe.Machine != kMachineX64) throw ImageError(Name + ": machine " + Hex(Pe.Machine) + " is not x86-64 (0x8664)");
  const uint16_t SectionCount = Le16(F, PeAt + 6);
  const uint16_t OptionalSize = Le16(F, PeAt + 20);
  const size_t Opt = PeAt + 24;
  Need(Opt + 2, "the optional header");
  if (Le16(F, Opt) != kPe32PlusMagic) throw ImageError(Name + ": optional header magic " + Hex(Le16(F, Opt)) + " is not PE32+ (0x20B)");
  if (OptionalSize < 112) throw ImageError(Name + ": optional header of " + std::to_string(OptionalSize) + " bytes is too short");
  Need(Opt + OptionalSize, "the optional header");
  Pe.EntryRva = Le32(F, Opt + 16);
  Pe.ImageBase = Le64(F, Opt + 24);
  const uint32_t SectionAlignment = Le32(F, Opt + 32);
  Pe.SizeOfImage = Le32(F, Opt + 56);
  Pe.SizeOfHeaders = Le32(F, Opt + 60);
  Pe.Subsystem = Le16(F, Opt + 68);
  Pe.DllCharacteristics = Le16(F, Opt + 70);
  const uint32_t DirCount = Le32(F, Opt + 108);
  if (Pe.Subsystem != kSubsystemBootServiceDriver) {
    throw ImageError(Name + ": subsystem " + std::to_string(Pe.Subsystem) + " is not an EFI boot service driver (11)");
  }
  if (SectionAlignment != kPage) {
    throw ImageError(Name + ": section alignment " + Hex(SectionAlignment) + " is not the page size 0x1000");
  }
  if (Pe.SizeOfImage == 0 || Pe.SizeOfImage > (64u << 20)) {
    throw ImageError(Name + ": image size " + Hex(Pe.SizeOfImage) + " is out of range");
  }
  if (Pe.SizeOfHeaders > F.size() || Pe.SizeOfHeaders > Pe.SizeOfImage) {
    throw ImageError(Name + ": headers of " + Hex(Pe.SizeOfHeaders) + " bytes do not fit the file and the image");
  }
  // OptionalSize is at least 112 here, so the subtraction cannot wrap. For example, an
  // OptionalSize of 240 allows at most (240-112)/8 = 16 directories.
  if (DirCount > (OptionalSize - 112u) / 8) throw ImageError(Name + ": data directories overrun the optional header");
  // An index at or past DirCount reads as an absent directory (RVA 0, size 0) instead of reading
  // past the header.
  auto Dir = [&](uint32_t I, uint32_t& Rva, uint32_t& Size) {
    Rva = I < DirCount ? Le32(F, Opt + 112 + 8 * I) : 0;
    Size = I < DirCount ? Le32(F, Opt + 112 + 8 * I + 4) : 0;
  };
  for (uint32_t I = 0; I < DirCount; ++I) Pe.DataDirectories.emplace_back(Le32(F, Opt + 112 + 8 * I), Le32(F, Opt + 116 + 8 * I));
  uint32_t ImportRva, ImportSize;
  Dir(kDirImport, ImportRva, ImportSize);
  if (ImportRva != 0 || ImportSize != 0) {
    throw ImageError(Name + ": has an import directory (a driver image imports nothing)");
  }
  Dir(kDirBaseReloc, Pe.RelocRva, Pe.RelocSize);
  // The 64-bit sum keeps a large RVA plus size from wrapping past the check.
  if (uint64_t{Pe.RelocRva} + Pe.RelocSize > Pe.SizeOfImage) {
    throw ImageError(Name + ": relocation directory lies outside the image");
  }

  const size_t Table = Opt + OptionalSize;
  // Section headers are 40 bytes each and start right after the optional header.
  Need(Table + size_t{SectionCount} * 40, "the section table");
  if (SectionCount == 0) throw ImageError(Name + ": has no section");
  for (uint16_t I = 0; I < SectionCount; ++I) {
    const size_t At = Table + size_t{I} * 40;
    ImageSection S;
    // A name that fills all 8 bytes has no NUL, so strnlen caps it at 8.
    S.Name.assign(reinterpret_cast<const char*>(F.data() + At), strnlen(reinterpret_cast<const char*>(F.data() + At), 8));
    S.VirtualSize = Le32(F, At + 8);
    S.VirtualAddress = Le32(F, At + 12);
    S.RawSize = Le32(F, At + 16);
    S.RawOffset = Le32(F, At + 20);
    S.Characteristics = Le32(F, At + 36);
    if (uint64_t{S.RawOffset} + S.RawSize > F.size()) {
      throw ImageError(Name + ": section " + S.Name + " raw data (" + Hex(S.RawOffset) + " + " + Hex(S.RawSize) +
                       ") lies outside the file of " + Hex(F.size()) + " bytes");
    }
    // A section must start on a page boundary, after the headers, and end inside SizeOfImage.
    if (S.VirtualAddress % kPage != 0 || S.VirtualAddress < Pe.SizeOfHeaders ||
        uint64_t{S.VirtualAddress} + S.VirtualSize > Pe.SizeOfImage) {
      throw ImageError(Name + ": section " + S.Name + " (" + Hex(S.VirtualAddress) + " + " + Hex(S.VirtualSize) +
                       ") lies outside the image or off a page boundary");
    }
    // Sections must rise in address order, and each one is checked against the page-rounded extent
    // of every earlier one. For example, a section at 0x1000 with VirtualSize 0x1800 reaches
    // 0x3000, so the next section must start at 0x3000 or later. This is also what lets
    // ApplyProtections round each section to whole pages without touching its neighbour.
    for (const ImageSection& Before : Pe.Sections) {
      if (S.VirtualAddress < Before.VirtualAddress + PagesFor(Before.VirtualSize)) {
        throw ImageError(Name + ": section " + S.Name + " overlaps or precedes section " + Before.Name);
      }
    }
    Pe.Sections.push_back(S);
  }
  bool EntryInCode = false;
  // The entry point must fall inside the virtual size of some section marked executable.
  for (const ImageSection& S : Pe.Sections) {
    if ((S.Characteristics & kScnMemExecute) != 0 && Pe.EntryRva >= S.VirtualAddress &&
        Pe.EntryRva - S.VirtualAddress < S.VirtualSize) {
      EntryInCode = true;
    }
  }
  if (!EntryInCode) throw ImageError(Name + ": entry point " + Hex(Pe.EntryRva) + " is not inside an executable section");
  // The relocation blocks are read from the laid-out image: the directory may lie in a
  // section's zero-filled tail.
  const std::vector<uint8_t> Image = Layout(F, Pe);
  // Walks the relocations once with a callback that does nothing, so a bad block or entry is
  // refused at parse time rather than during Map.
  ForEachRelocation(Image, Pe, Name, [](uint32_t) {});
  return Pe;
}

// Returns the laid-out image without relocations applied.
std::vector<uint8_t> LayOutImage(const std::vector<uint8_t>& File, const PeImage& Pe) { return Layout(File, Pe); }

std::vector<uint32_t> RelocationTargets(const std::vector<uint8_t>& File, const PeImage& Pe, const std::string& Name) {
  std::vector<uint32_t> Targets;
  // The targets come back in directory order, one for each DIR64 entry.
  ForEachRelocation(Layout(File, Pe), Pe, Name, [&](uint32_t Rva) { Targets.push_back(Rva); });
  return Targets;
}

std::vector<uint8_t> ReadImageFile(const std::string& Path) {
  // Opening at the end lets tellg give the file size directly.
  std::ifstream In(Path, std::ios::binary | std::ios::ate);
  if (!In) throw ImageError(Path + ": cannot be read");
  std::vector<uint8_t> Bytes;
  // The try block also turns a failed resize (for example, one that runs out of memory) into the
  // same ImageError.
  try {
    const std::streamoff Size = In.tellg();
    if (Size < 0) throw ImageError(Path + ": cannot be read");
    Bytes.resize(static_cast<size_t>(Size));
    In.seekg(0);
    In.read(reinterpret_cast<char*>(Bytes.data()), Size);
  } catch (const std::exception&) {
    throw ImageError(Path + ": cannot be read");
  }
  // A short or failed read leaves the stream in a failed state, which is caught here.
  if (!In) throw ImageError(Path + ": cannot be read");
  return Bytes;
}

// Gives the byte size that a caller must supply to the placement constructor. It parses the file
// in full, so it throws the same ImageError that loading would.
size_t LoadedImage::PlaceSizeFor(const std::vector<uint8_t>& File, const std::string& Name) {
  return PagesFor(ParsePeImage(File, Name).SizeOfImage);
}

LoadedImage::LoadedImage(const std::vector<uint8_t>& File, std::string Name) : Name_(std::move(Name)) {
  Pe_ = ParsePeImage(File, Name_);
  Mapped_ = PagesFor(Pe_.SizeOfImage);
  // Anonymous memory comes back page-aligned, which Map and mprotect rely on. Owned_ tells the
  // destructor to unmap it.
  void* Got = mmap(nullptr, Mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (Got == MAP_FAILED) throw ImageError(Name_ + ": no memory to map " + std::to_string(Mapped_) + " bytes");
  Base_ = static_cast<uint8_t*>(Got);
  Owned_ = true;
  Map(File);
}

LoadedImage::LoadedImage(const std::vector<uint8_t>& File, std::string Name, void* Place, size_t PlaceSize)
    : Name_(std::move(Name)) {
  Pe_ = ParsePeImage(File, Name_);
  Mapped_ = PagesFor(Pe_.SizeOfImage);
  // The caller keeps ownership of Place. It must be page-aligned and at least as large as
  // PlaceSizeFor reports.
  if (reinterpret_cast<uintptr_t>(Place) % kPage != 0 || PlaceSize < Mapped_) {
    throw ImageError(Name_ + ": the place given is not page-aligned or smaller than " + std::to_string(Mapped_) + " bytes");
  }
  Base_ = static_cast<uint8_t*>(Place);
  // The pages are made writable whatever protection they had, because Map copies the image into
  // them.
  if (mprotect(Base_, Mapped_, PROT_READ | PROT_WRITE) != 0) throw ImageError(Name_ + ": cannot prepare its pages");
  Map(File);
}

LoadedImage::~LoadedImage() {
  if (Owned_) {
    munmap(Base_, Mapped_);
  } else {
    // Memory the loader does not own is never unmapped here; only its protection is reset to
    // read/write.
    mprotect(Base_, Mapped_, PROT_READ | PROT_WRITE);  // the place goes back to its owner as data
  }
}

void LoadedImage::Map(const std::vector<uint8_t>& File) {
  // Relocation is done in a temporary copy, and the protections are set only after the copy into
  // Base_, since they may remove write access.
  std::vector<uint8_t> Image = Layout(File, Pe_);
  // Unsigned wrap-around makes adding Delta correct even when Base_ lies below ImageBase.
  const uint64_t Delta = reinterpret_cast<uint64_t>(Base_) - Pe_.ImageBase;
  ForEachRelocation(Image, Pe_, Name_, [&](uint32_t Rva) {
    uint64_t V;
    // memcpy is used because a relocation target need not be 8-byte aligned.
    std::memcpy(&V, Image.data() + Rva, 8);
    V += Delta;
    std::memcpy(Image.data() + Rva, &V, 8);
  });
  std::memcpy(Base_, Image.data(), Image.size());
  // Mapped_ is SizeOfImage rounded up to a whole page, so this clears the tail of the last page.
  std::memset(Base_ + Image.size(), 0, Mapped_ - Image.size());
  ApplyProtections();
}

void LoadedImage::ApplyProtections() const {
  // Headers read-only; each section as its characteristics say (pages past the sections too).
  mprotect(Base_, PagesFor(Pe_.SizeOfHeaders), PROT_READ);
  for (const ImageSection& S : Pe_.Sections) {
    // An empty section is skipped, so it changes no page's protection.
    if (S.VirtualSize == 0) continue;
    // A section with none of the read, write or execute flags gets PROT_NONE.
    int Prot = PROT_NONE;
    if (S.Characteristics & kScnMemRead) Prot |= PROT_READ;
    if (S.Characteristics & kScnMemWrite) Prot |= PROT_WRITE;
    if (S.Characteristics & kScnMemExecute) Prot |= PROT_EXEC;
    if (mprotect(Base_ + S.VirtualAddress, PagesFor(S.VirtualSize), Prot) != 0) {
      throw ImageError(Name_ + ": cannot set the protection of section " + S.Name);
    }
  }
}

// Only a section's VirtualSize counts, not its page-rounded extent. For example, with .text at
// 0x1000 and a VirtualSize of 0x10, the address at RVA 0x1010 is not code even though its page is
// executable.
bool LoadedImage::InCode(uint64_t Address) const {
  if (!Contains(Address)) return false;
  const uint64_t Rva = Address - reinterpret_cast<uint64_t>(Base_);
  for (const ImageSection& S : Pe_.Sections) {
    if ((S.Characteristics & kScnMemExecute) && Rva >= S.VirtualAddress && Rva - S.VirtualAddress < S.VirtualSize) {
      return true;
    }
  }
  return false;
}

}  // namespace Sim
