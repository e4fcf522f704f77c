// SPDX-License-Identifier: BSD-2-Clause-Patent
// fwpack's checks and packing (see Fwpack.h).
#include "Tools/fwpack/Fwpack.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "Library/ByteAccess.h"
#include "OrvelleDxe/OrvelleDxeDepex.h"
#include "QuarlSmm/QuarlSmmDepex.h"
#include "Simulator/Images/FirmwareVolume.h"
#include "Simulator/Images/ImageLoader.h"
#include "Tools/Common/ToolStreams.h"
#include "Tools/fwpack/DriverChecks.h"

namespace Fwpack {

namespace {

// The release version every file carries in its version section.
constexpr uint16_t kBuildNumber = 1;
std::u16string ReleaseVersion() {
  std::u16string V;
  for (const char* C = FW_VERSION; *C != 0; ++C) V.push_back(static_cast<char16_t>(*C));
  return V;
}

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

const char kUsage[] =
    "usage: fwpack ffs OrvelleDxe|QuarlSmm IMAGE.efi OUT.ffs\n"
    "       fwpack fv OUT.fv FILE.ffs...\n"
    "       fwpack --version\n"
    "ffs wraps a driver image as a firmware file (dependency expression, PE32 image, user\n"
    "interface name, version); fv packs firmware files into a firmware volume.\n"
    "OUT '-' is standard output. A regular output file is written beside its target and renamed\n"
    "over it once whole; a device or named pipe is written where it is. An output that is one of\n"
    "the inputs is refused.\n"
    "Exit status: 0 done, 1 an output cannot be written, 2 bad input.\n";

// Reads an input whole; a refusal (a folder, a missing or unreadable file) names the reason.
bool ReadFile(const std::string& Path, std::vector<uint8_t>& Out, std::ostream& Err) {
  std::string Why;
  if (ToolStreams::ReadWholeFile(Path, Out, Why)) return true;
  Err << "fwpack: cannot read " << Path << (Why.empty() ? "" : ": " + Why) << "\n";
  return false;
}

// Writes an output: a regular file beside its target and renamed over it once whole, a
// device or pipe where it is, "-" to standard output (Out). Status 1 when any write failed.
int WriteFile(const std::string& Path, const std::vector<uint8_t>& Bytes, std::ostream& Out, std::ostream& Err) {
  ToolStreams::OutputFile File(Path);
  std::string Why;
  bool Written = File.Open(Out, Why);
  if (Written) {
    File.Stream().write(reinterpret_cast<const char*>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
    Written = File.Finish(Why) && File.Commit(Why);
  }
  if (Written) return kDone;
  File.Discard();
  Err << "fwpack: cannot write " << (File.IsStandardOutput() ? "standard output" : Path)
      << (Why.empty() ? "" : ": " + Why) << "\n";
  return kCannotWrite;
}

// The status after printing to standard output only: 1, said on Err, when it was not written.
int Printed(std::ostream& Out, std::ostream& Err) {
  if (Out.flush()) return kDone;
  Err << "fwpack: writing standard output failed\n";
  return kCannotWrite;
}

// The file offset of an image address, or 0 when no section's raw data holds it.
size_t FileOffsetOf(const Sim::PeImage& Pe, uint32_t Rva, uint32_t Size) {
  for (const Sim::ImageSection& S : Pe.Sections) {
    if (Rva >= S.VirtualAddress && Rva - S.VirtualAddress < S.RawSize && Size <= S.RawSize - (Rva - S.VirtualAddress)) {
      return S.RawOffset + (Rva - S.VirtualAddress);
    }
  }
  return 0;
}

// What a file that is not a firmware file looks like, for the message.
std::string LooksLike(const std::vector<uint8_t>& F) {
  if (F.empty()) return "an empty file";
  if (F.size() >= 2 && F[0] == 'M' && F[1] == 'Z') return "a PE image (wrap it with fwpack ffs first)";
  if (F.size() >= 44 && std::memcmp(F.data() + 40, "_FVH", 4) == 0) return "a firmware volume";
  return "";
}

int PackFile(const std::string& Driver, const std::string& ImagePath, const std::string& OutPath, std::ostream& Out,
             std::ostream& Err) {
  const DriverFile* D = nullptr;
  for (const DriverFile& Candidate : kDriverFiles) {
    if (Driver == Candidate.Name) D = &Candidate;
  }
  if (D == nullptr) {
    Err << "fwpack: unknown driver " << Driver << " (OrvelleDxe or QuarlSmm)\n";
    return kBadInput;
  }
  std::vector<uint8_t> Image;
  if (!ReadFile(ImagePath, Image, Err)) return kBadInput;
  // The loader's own checks: what it would refuse to run, no firmware file may carry; nor what
  // a hardened platform refuses to load.
  Sim::PeImage Pe;
  try {
    Pe = Sim::ParsePeImage(Image, ImagePath);
  } catch (const Sim::ImageError& E) {
    Err << "fwpack: " << E.what() << "\n";
    return kBadInput;
  }
  if (const std::string Fault = HardeningFault(Image, Pe); !Fault.empty()) {
    Err << "fwpack: " << ImagePath << ": " << Fault << "\n";
    return kBadInput;
  }
  // Which driver it is: the build names each image's symbol file after its driver.
  const std::string Symbols = SymbolFileName(Image);
  const std::string Expected = std::string(D->Name) + ".pdb";
  if (Symbols != Expected) {
    std::string Other;
    for (const DriverFile& Candidate : kDriverFiles) {
      if (Symbols == std::string(Candidate.Name) + ".pdb") Other = Candidate.Name;
    }
    Err << "fwpack: " << ImagePath << ": ";
    if (!Other.empty()) {
      Err << "the image is " << Other << ", not " << D->Name << " (its debug directory names " << Symbols << ")\n";
    } else {
      Err << "not the " << D->Name << " image: its debug directory names "
          << (Symbols.empty() ? std::string("no symbol file") : Symbols) << ", not " << Expected << "\n";
    }
    return kBadInput;
  }
  // And by the routine at its entry point, as the link map beside it names it.
  for (const DriverNames& Names : OurDrivers()) {
    if (Names.Name != std::string(D->Name)) continue;
    const std::string MapPath = std::filesystem::path(ImagePath).replace_extension(".map").string();
    if (const std::string Fault = EntryRoutineFault(Image, Pe, MapPath, Names); !Fault.empty()) {
      Err << "fwpack: " << ImagePath << ": " << Fault << "\n";
      return kBadInput;
    }
  }
  std::vector<Fv::Section> Sections;
  if (D->DxeDepex != nullptr) {
    Sections.push_back({Fv::kSectionDxeDepex,
                        Fv::EncodeDepexAllOf(std::vector<EFI_GUID>(D->DxeDepex, D->DxeDepex + D->DxeDepexCount))});
  }
  Sections.push_back({D->DepexSection, Fv::EncodeDepexAllOf(std::vector<EFI_GUID>(D->Depex, D->Depex + D->DepexCount))});
  Sections.push_back({Fv::kSectionPe32, Image});
  Sections.push_back({Fv::kSectionUserInterface, Fv::UserInterfaceBody(D->UiName)});
  Sections.push_back({Fv::kSectionVersion, Fv::VersionBody(kBuildNumber, ReleaseVersion())});
  std::vector<uint8_t> File;
  try {
    File = Fv::BuildFfsFile(D->FileName, D->FileType, Sections);
  } catch (const Fv::FormatError& E) {
    Err << "fwpack: " << ImagePath << ": " << E.what() << "\n";
    return kBadInput;
  }
  return WriteFile(OutPath, File, Out, Err);
}

int PackVolume(const std::string& OutPath, const std::vector<std::string>& Paths, std::ostream& Out, std::ostream& Err) {
  if (Paths.empty()) {
    Err << "fwpack: no file for the volume " << OutPath << " (a volume holds at least one file)\n";
    return kBadInput;
  }
  std::vector<std::vector<uint8_t>> Files;
  std::vector<Fv::FfsFile> Parsed;
  for (const std::string& Path : Paths) {
    std::vector<uint8_t> F;
    if (!ReadFile(Path, F, Err)) return kBadInput;
    if (const std::string Kind = LooksLike(F); !Kind.empty()) {
      Err << "fwpack: " << Path << " is not an FFS file: it is " << Kind << "\n";
      return kBadInput;
    }
    // Only whole, intact files go into the volume.
    Fv::FfsFile File;
    try {
      File = Fv::ParseFfsFile(F.data(), F.size());
    } catch (const Fv::FormatError& E) {
      Err << "fwpack: " << Path << " is not an FFS file: " << E.what() << "\n";
      return kBadInput;
    }
    if (File.Size != F.size()) {
      Err << "fwpack: " << Path << " is not an FFS file: " << (F.size() - File.Size) << " bytes after the file\n";
      return kBadInput;
    }
    if (const std::string Fault = FileFault(File); !Fault.empty()) {
      Err << "fwpack: " << Path << ": " << Fault << "\n";
      return kBadInput;
    }
    for (size_t I = 0; I < Parsed.size(); ++I) {
      if (Fv::SameGuid(Parsed[I].Name, File.Name)) {
        Err << "fwpack: " << Paths[I] << " and " << Path << " are both file " << Fv::GuidText(File.Name)
            << " (a volume holds one file of a name)\n";
        return kBadInput;
      }
    }
    Parsed.push_back(File);
    Files.push_back(std::move(F));
  }
  std::vector<uint8_t> Volume;
  try {
    Volume = Fv::BuildVolume(Files);
  } catch (const Fv::FormatError& E) {
    Err << "fwpack: " << OutPath << ": " << E.what() << "\n";
    return kBadInput;
  }
  return WriteFile(OutPath, Volume, Out, Err);
}

// An output that names an input, or two outputs on one file ("-" aside), would destroy data:
// refused before anything is read or written. Files are compared by device and inode, so a
// link or another spelling of the path is caught too.
bool OutputNamesAnInput(const std::string& OutPath, const std::vector<std::string>& Inputs, std::ostream& Err) {
  if (OutPath == "-") return false;
  const std::string Key = ToolStreams::FileKey(OutPath);
  if (Key.empty()) return false;  // a terminal or /dev/null holds nothing to lose
  for (const std::string& Input : Inputs) {
    if (Input != "-" && ToolStreams::FileKey(Input) == Key) {
      Err << "fwpack: the output " << OutPath << " is the input " << Input
          << ": writing it would destroy the input; name another output file\n";
      return true;
    }
  }
  return false;
}

}  // namespace

std::string SymbolFileName(const std::vector<uint8_t>& Image) {
  Sim::PeImage Pe;
  try {
    Pe = Sim::ParsePeImage(Image, "image");
  } catch (const Sim::ImageError&) {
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

int RunFwpack(const std::vector<std::string>& Arguments, std::ostream& Out, std::ostream& Err) {
  CLI::App App{"fwpack: firmware files and volumes of the Orvelle/Quarl drivers", "fwpack"};
  bool Version = false;
  App.add_flag("--version", Version, "print the version and exit");
  CLI::App* Ffs = App.add_subcommand("ffs", "wrap a driver image as a firmware file");
  std::string Driver, ImagePath, FfsOut;
  Ffs->add_option("driver", Driver, "OrvelleDxe or QuarlSmm")->required();
  Ffs->add_option("image", ImagePath, "the driver's .efi image")->required();
  Ffs->add_option("out", FfsOut, "the firmware file to write")->required();
  CLI::App* Fv = App.add_subcommand("fv", "pack firmware files into a firmware volume");
  std::string FvOut;
  std::vector<std::string> Files;
  Fv->add_option("out", FvOut, "the volume to write")->required();
  Fv->add_option("files", Files, "the firmware files, in volume order");
  App.require_subcommand(0, 1);
  std::vector<std::string> Reversed(Arguments.rbegin(), Arguments.rend());
  try {
    App.parse(Reversed);
  } catch (const CLI::CallForHelp&) {
    Out << kUsage;
    return Printed(Out, Err);
  } catch (const CLI::ParseError& E) {
    Err << "fwpack: " << E.what() << "\n" << kUsage;
    return kBadInput;
  }
  if (Version) {
    Out << "fwpack " << FW_VERSION << "\n";
    return Printed(Out, Err);
  }
  if (*Ffs) {
    if (OutputNamesAnInput(FfsOut, {ImagePath}, Err)) return kBadInput;
    return PackFile(Driver, ImagePath, FfsOut, Out, Err);
  }
  if (*Fv) {
    if (OutputNamesAnInput(FvOut, Files, Err)) return kBadInput;
    return PackVolume(FvOut, Files, Out, Err);
  }
  Err << kUsage;
  return kBadInput;
}

}  // namespace Fwpack
