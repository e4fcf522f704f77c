// SPDX-License-Identifier: BSD-2-Clause-Patent
// fwpack's hardening and identity checks (see DriverChecks.h).
#include "Tools/fwpack/DriverChecks.h"

#include <algorithm>
#include <cstring>

#include "OrvelleDxe/OrvelleDxeDepex.h"
#include "QuarlSmm/QuarlSmmDepex.h"
#include "Simulator/Common/HexText.h"
#include "Tools/fwpack/Fwpack.h"
#include "Tools/fwsim/Report/DriverVariables.h"

namespace Fwpack {

namespace {

// Bit of the PE optional header's DllCharacteristics that HardeningFault requires to be set; the
// three directory indices below are the PE data directory slots for exports, imports and TLS.
constexpr uint16_t kDllNxCompat = 0x0100;
constexpr uint32_t kDirExport = 0;
constexpr uint32_t kDirImport = 1;
constexpr uint32_t kDirTls = 9;
// The lowest preferred base RelocationFault accepts.
constexpr uint64_t kFourGiB = uint64_t{1} << 32;

// Reads 8 bytes little-endian with no bounds check, so the caller must keep At + 8 within B.
uint64_t Le64At(const std::vector<uint8_t>& B, size_t At) {
  uint64_t V = 0;
  for (size_t I = 0; I < 8; ++I) V |= uint64_t{B[At + I]} << (8 * I);
  return V;
}

// Any non-ASCII UCS-2 unit becomes '?', so a UI name such as u"Orvellé" reads "Orvell?" and can
// never equal an ASCII driver name.
std::string Narrow(const std::u16string& Text) {
  std::string Out;
  for (char16_t C : Text) Out.push_back(C < 0x80 ? static_cast<char>(C) : '?');
  return Out;
}

const char* FileTypeName(uint8_t Type) {
  switch (Type) {
    case Fv::kFileTypeDriver: return "DRIVER";
    case Fv::kFileTypeSmm: return "SMM";
    case Fv::kFileTypeCombinedSmmDxe: return "combined SMM/DXE";
    default: return "other";
  }
}

}  // namespace

// Built once on the first call and shared by every later caller.
const std::vector<DriverNames>& OurDrivers() {
  static const std::vector<DriverNames> Drivers = {
      {"OrvelleDxe", "OrvelleDxe.pdb", "OrvelleDxe", Orvelle::kOrvelleDxeFileName, Fv::kFileTypeDriver},
      {"QuarlSmm", "QuarlSmm.pdb", "QuarlSmm", Quarl::kQuarlSmmFileName, Fv::kFileTypeCombinedSmmDxe},
  };
  return Drivers;
}

// The checks run in a fixed order and only the first fault is reported; relocations are examined
// last because that check lays out the whole image.
std::string HardeningFault(const std::vector<uint8_t>& Image, const Sim::PeImage& Pe) {
  for (const Sim::ImageSection& S : Pe.Sections) {
    if ((S.Characteristics & Sim::kScnMemWrite) != 0 && (S.Characteristics & Sim::kScnMemExecute) != 0) {
      return "section " + S.Name + " is both writable and executable";
    }
  }
  if ((Pe.DllCharacteristics & kDllNxCompat) == 0) {
    return "NX_COMPAT (0x100) is clear in its DLL characteristics " + Sim::Hex(Pe.DllCharacteristics) +
           ": a platform that enforces no-execute refuses it";
  }
  const struct {
    uint32_t Index;
    const char* What;
  } Forbidden[] = {{kDirExport, "an export directory"}, {kDirImport, "an import directory"}, {kDirTls, "a TLS directory"}};
  for (const auto& F : Forbidden) {
    // A directory slot past the header's count counts as absent; a slot with either a nonzero RVA
    // or a nonzero size counts as present.
    if (F.Index < Pe.DataDirectories.size() &&
        (Pe.DataDirectories[F.Index].first != 0 || Pe.DataDirectories[F.Index].second != 0)) {
      return std::string("it has ") + F.What + " (a driver image exports, imports and keeps thread-local data of nothing)";
    }
  }
  return RelocationFault(Image, Pe);
}

std::string RelocationFault(const std::vector<uint8_t>& Image, const Sim::PeImage& Pe) {
  if (Pe.RelocRva == 0 || Pe.RelocSize == 0) {
    return "it has no base relocation directory (it could run only at its preferred base)";
  }
  if (Pe.ImageBase < kFourGiB) {
    return "its preferred base " + Sim::Hex(Pe.ImageBase) +
           " lies below 4 GiB, where 32-bit absolute addresses cannot be told from other values";
  }
  const std::vector<uint8_t> Laid = Sim::LayOutImage(Image, Pe);
  std::vector<uint32_t> Targets = Sim::RelocationTargets(Image, Pe, "image");
  std::sort(Targets.begin(), Targets.end());
  // The end is inclusive: with base 0x100000000 and size 0x3000, the one-past-end value
  // 0x100003000 still counts as an image address.
  const uint64_t First = Pe.ImageBase, Last = Pe.ImageBase + Pe.SizeOfImage;  // an end address counts too
  auto InImage = [&](uint64_t V) { return V >= First && V <= Last; };
  // Each relocation field must already hold an image address in the laid-out image, or rebasing
  // would shift a non-address.
  for (uint32_t T : Targets) {
    const uint64_t V = Le64At(Laid, T);
    if (!InImage(V)) {
      return "the relocation at RVA " + Sim::Hex(T) + " changes " + Sim::Hex(V) +
             ", which is no address of the image: moving the image would corrupt it";
    }
  }
  // Marks the 8 bytes of every relocation field so the scan below can skip windows that touch
  // them.
  std::vector<bool> InField(Laid.size(), false);
  for (uint32_t T : Targets) std::fill(InField.begin() + T, InField.begin() + T + 8, true);
  for (const Sim::ImageSection& S : Pe.Sections) {
    // End is clipped to the laid-out size, so a section whose VirtualSize runs past the image is
    // scanned only as far as the image goes.
    const uint64_t End = std::min<uint64_t>(uint64_t{S.VirtualAddress} + S.VirtualSize, Laid.size());
    // The scan steps one byte at a time, so unaligned addresses are found too. With a field at
    // 0x1000, the windows at 0xFF9 through 0x1007 all overlap it and are skipped.
    for (uint64_t At = S.VirtualAddress; At + 8 <= End; ++At) {
      if (std::find(InField.begin() + At, InField.begin() + At + 8, true) != InField.begin() + At + 8) continue;
      const uint64_t V = Le64At(Laid, At);
      if (InImage(V)) {
        return "the 8 bytes at RVA " + Sim::Hex(At) + " (section " + S.Name + ") hold the image address " +
               Sim::Hex(V) + " but no relocation covers them: the image would use them unmoved";
      }
    }
  }
  return "";
}

std::string EntryRoutineFault(const std::vector<uint8_t>& Image, const Sim::PeImage& Pe, const std::string& MapPath,
                              const DriverNames& Driver) {
  Fwsim::LinkMap Map;
  if (!Fwsim::ReadLinkMap(MapPath, &Map)) {
    return "no link map of the image at " + MapPath +
           " (the build writes it beside the image; the driver is told by its entry routine there)";
  }
  if (!Fwsim::MapIsOfImage(Map, Image)) {
    return MapPath + " is not the link map of this image (its \"Image SHA-256 is\" line names another image)";
  }
  // An entry RVA with no routine in the map gives an empty Entry, which matches no driver's
  // routine.
  const auto It = Map.Routines.find(Pe.EntryRva);
  const std::string Entry = It == Map.Routines.end() ? std::string() : It->second;
  if (Entry == Driver.EntryRoutine) return "";
  // Separates an image of another of our drivers from an unknown image, so the message can name
  // the right driver.
  for (const DriverNames& Other : OurDrivers()) {
    if (Entry == Other.EntryRoutine) {
      return std::string("the image is ") + Other.Name + ", not " + Driver.Name + " (its link map names " + Entry +
             " at its entry point)";
    }
  }
  return std::string("not the ") + Driver.Name + " image: its link map names " +
         (Entry.empty() ? std::string("no routine") : Entry) + " at its entry point, not " + Driver.EntryRoutine;
}

std::string FileFault(const Fv::FfsFile& File) {
  // Counts each kind by adding the comparison result (true adds one).
  size_t Pe32 = 0, DxeDepex = 0, SmmDepex = 0;
  for (const Fv::Section& S : File.Sections) {
    Pe32 += S.Type == Fv::kSectionPe32;
    DxeDepex += S.Type == Fv::kSectionDxeDepex;
    SmmDepex += S.Type == Fv::kSectionSmmDepex;
  }
  const std::string Type = std::string("type ") + Sim::Hex(File.Type, 2) + " (" + FileTypeName(File.Type) + ")";
  const bool Dxe = File.Type == Fv::kFileTypeDriver || File.Type == Fv::kFileTypeCombinedSmmDxe;
  const bool Smm = File.Type == Fv::kFileTypeSmm || File.Type == Fv::kFileTypeCombinedSmmDxe;
  // These section rules apply only to driver file types; other types are checked only for a PE32
  // image below.
  if (Dxe || Smm) {
    if (Pe32 != 1) return Type + " but " + std::to_string(Pe32) + " PE32 sections, not one";
    if (!Dxe && DxeDepex != 0) return Type + " but a DXE dependency section, which only a DXE driver has";
    if (!Smm && SmmDepex != 0) return Type + " but an SMM dependency section, which only an SMM driver has";
    // SMM is the only kind that requires its own dependency section; a DXE-only file may lack one.
    if (Smm && SmmDepex == 0) return Type + " but no SMM dependency section: the SMM dispatcher would start it unconditionally";
    if (DxeDepex > 1 || SmmDepex > 1) return Type + " but more than one dependency section of a kind";
  }
  if (Pe32 == 0) return "";

  // Pe32 is nonzero here, so a PE32 section exists to parse.
  const Fv::Section* Image = File.Find(Fv::kSectionPe32);
  Sim::PeImage Pe;
  try {
    Pe = Sim::ParsePeImage(Image->Data, "its PE32 image");
  } catch (const Sim::ImageError& E) {
    return E.what();
  }
  if (std::string Fault = HardeningFault(Image->Data, Pe); !Fault.empty()) return "its PE32 image: " + Fault;

  // Every name that claims one of our drivers must claim the same one, and all of its names.
  const std::string Ui = Narrow(File.UiName());
  const std::string Symbols = SymbolFileName(Image->Data);
  for (const DriverNames& D : OurDrivers()) {
    // A single matching name is enough to claim a driver; from then on every other name and the
    // file type must match that same driver, while a file that matches none of them passes.
    const bool ByFile = Fv::SameGuid(File.Name, D.FileName), ByUi = Ui == D.Name, BySymbols = Symbols == D.SymbolFile;
    if (!ByFile && !ByUi && !BySymbols) continue;
    if (!ByFile) return std::string("it claims to be ") + D.Name + " but its file name is not " + Fv::GuidText(D.FileName);
    if (!ByUi) return std::string("file ") + D.Name + " but its user interface name is \"" + Ui + "\", not \"" + D.Name + "\"";
    if (!BySymbols) {
      return std::string("file ") + D.Name + " but its image's debug directory names " +
             (Symbols.empty() ? std::string("no symbol file") : Symbols) + ", not " + D.SymbolFile;
    }
    if (File.Type != D.FileType) {
      return std::string("file ") + D.Name + " is of " + Type + ", not " + Sim::Hex(D.FileType, 2) + " (" +
             FileTypeName(D.FileType) + ")";
    }
  }
  return "";
}

}  // namespace Fwpack
