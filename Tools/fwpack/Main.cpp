// fwpack: wraps the driver images as firmware file system files and packs files into a
// firmware volume.
//   fwpack ffs OrvelleDxe|QuarlSmm IMAGE.efi OUT.ffs
//   fwpack fv OUT.fv FILE.ffs...
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "OrvelleDxe/OrvelleDxeDepex.h"
#include "QuarlSmm/QuarlSmmDepex.h"
#include "Simulator/Images/FirmwareVolume.h"

namespace {

// The version every file carries in its version section.
constexpr uint16_t kBuildNumber = 1;
constexpr char16_t kVersion[] = u"1.0";

struct DriverFile {
  const char* Name;
  const char16_t* UiName;
  EFI_GUID FileName;
  uint8_t FileType;
  uint8_t DepexSection;
  const EFI_GUID* Depex;
  size_t DepexCount;
  // A combined SMM/DXE file also carries the DXE run's expression (none: null).
  const EFI_GUID* DxeDepex = nullptr;
  size_t DxeDepexCount = 0;
};

const DriverFile kDriverFiles[] = {
    {"OrvelleDxe", u"OrvelleDxe", Orvelle::kOrvelleDxeFileName, Fv::kFileTypeDriver, Fv::kSectionDxeDepex,
     Orvelle::kOrvelleDxeDepex, std::size(Orvelle::kOrvelleDxeDepex)},
    {"QuarlSmm", u"QuarlSmm", Quarl::kQuarlSmmFileName, Fv::kFileTypeCombinedSmmDxe, Fv::kSectionSmmDepex,
     Quarl::kQuarlSmmDepex, std::size(Quarl::kQuarlSmmDepex), Quarl::kQuarlSmmDxeDepex,
     std::size(Quarl::kQuarlSmmDxeDepex)},
};

void Usage(std::ostream& Out) {
  Out << "usage: fwpack ffs OrvelleDxe|QuarlSmm IMAGE.efi OUT.ffs\n"
         "       fwpack fv OUT.fv FILE.ffs...\n"
         "ffs wraps a driver image as a firmware file (dependency expression, PE32 image, user\n"
         "interface name, version); fv packs firmware files into a firmware volume.\n";
}

bool ReadFile(const char* Path, std::vector<uint8_t>& Out) {
  std::ifstream F(Path, std::ios::binary);
  if (!F) return false;
  Out.assign(std::istreambuf_iterator<char>(F), {});
  return !F.bad();
}

bool WriteFile(const char* Path, const std::vector<uint8_t>& Bytes) {
  std::ofstream F(Path, std::ios::binary | std::ios::trunc);
  F.write(reinterpret_cast<const char*>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
  F.close();
  return static_cast<bool>(F);
}

int PackFile(const char* Driver, const char* ImagePath, const char* OutPath) {
  const DriverFile* D = nullptr;
  for (const DriverFile& Candidate : kDriverFiles) {
    if (std::strcmp(Candidate.Name, Driver) == 0) D = &Candidate;
  }
  if (D == nullptr) {
    std::cerr << "fwpack: unknown driver " << Driver << " (OrvelleDxe or QuarlSmm)\n";
    return 2;
  }
  std::vector<uint8_t> Image;
  if (!ReadFile(ImagePath, Image)) {
    std::cerr << "fwpack: cannot read " << ImagePath << "\n";
    return 1;
  }
  // Only a PE image goes into a PE32 section.
  if (Image.size() < 2 || Image[0] != 'M' || Image[1] != 'Z') {
    std::cerr << "fwpack: " << ImagePath << " is not a PE image\n";
    return 1;
  }
  std::vector<Fv::Section> Sections;
  if (D->DxeDepex != nullptr) {
    Sections.push_back({Fv::kSectionDxeDepex,
                        Fv::EncodeDepexAllOf(std::vector<EFI_GUID>(D->DxeDepex, D->DxeDepex + D->DxeDepexCount))});
  }
  Sections.push_back({D->DepexSection, Fv::EncodeDepexAllOf(std::vector<EFI_GUID>(D->Depex, D->Depex + D->DepexCount))});
  Sections.push_back({Fv::kSectionPe32, Image});
  Sections.push_back({Fv::kSectionUserInterface, Fv::UserInterfaceBody(D->UiName)});
  Sections.push_back({Fv::kSectionVersion, Fv::VersionBody(kBuildNumber, kVersion)});
  try {
    if (!WriteFile(OutPath, Fv::BuildFfsFile(D->FileName, D->FileType, Sections))) {
      std::cerr << "fwpack: cannot write " << OutPath << "\n";
      return 1;
    }
  } catch (const Fv::FormatError& E) {
    std::cerr << "fwpack: " << ImagePath << ": " << E.what() << "\n";
    return 1;
  }
  return 0;
}

int PackVolume(const char* OutPath, int Count, char** Paths) {
  std::vector<std::vector<uint8_t>> Files;
  for (int I = 0; I < Count; ++I) {
    std::vector<uint8_t> F;
    if (!ReadFile(Paths[I], F)) {
      std::cerr << "fwpack: cannot read " << Paths[I] << "\n";
      return 1;
    }
    // Only whole, intact files go into the volume.
    try {
      Fv::ParseFfsFile(F.data(), F.size());
    } catch (const Fv::FormatError& E) {
      std::cerr << "fwpack: " << Paths[I] << ": " << E.what() << "\n";
      return 1;
    }
    if (Fv::ParseFfsFile(F.data(), F.size()).Size != F.size()) {
      std::cerr << "fwpack: " << Paths[I] << ": bytes after the file\n";
      return 1;
    }
    Files.push_back(std::move(F));
  }
  if (!WriteFile(OutPath, Fv::BuildVolume(Files))) {
    std::cerr << "fwpack: cannot write " << OutPath << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "ffs") == 0) return PackFile(argv[2], argv[3], argv[4]);
  if (argc >= 3 && std::strcmp(argv[1], "fv") == 0) return PackVolume(argv[2], argc - 3, argv + 3);
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    Usage(std::cout);
    return 0;
  }
  Usage(std::cerr);
  return 2;
}
