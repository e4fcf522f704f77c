// SPDX-License-Identifier: BSD-2-Clause-Patent
// fwsim --images (see ImageDrivers.h).
#include "Tools/fwsim/Run/ImageDrivers.h"

#include "Simulator/Firmware/SmmEnvironment.h"
#include "Simulator/Images/ImageIdentity.h"
#include "Simulator/Images/SmramGuard.h"

namespace Fwsim {

ImageDrivers::ImageDrivers(Sim::Platform& P, const std::string& Dir)
    : ImageDrivers(P, {Sim::ReadImageFile(Dir + "/OrvelleDxe.efi"), "OrvelleDxe.efi", Dir + "/OrvelleDxe.map"},
                   {Sim::ReadImageFile(Dir + "/QuarlSmm.efi"), "QuarlSmm.efi", Dir + "/QuarlSmm.map"}) {}

namespace {

// The image's link map when MapPath holds the map of this very link.
std::optional<LinkMap> MapOf(const std::vector<uint8_t>& Image, const std::string& MapPath) {
  LinkMap M;
  if (Image.empty() || MapPath.empty() || !ReadLinkMap(MapPath, &M) || !MapIsOfImage(M, Image)) {
    return std::nullopt;
  }
  return M;
}

// An image given as one driver that is the other, or no driver of ours, is refused before
// anything runs: swapped in, it would run where the other belongs and call nothing wrong.
void CheckIdentity(const ImageDrivers::ImageBytes& File, const char* Driver) {
  if (File.Bytes.empty()) return;
  Sim::ParsePeImage(File.Bytes, File.Name);  // the loader's refusal comes first
  const std::string Fault = Sim::DriverIdentityFault(File.Bytes, Driver);
  if (!Fault.empty()) throw Sim::ImageError(File.Name + ": " + Fault);
}

// The image's routines named from its map, when the map is of this image.
void NameRoutines(const Sim::LoadedImage& Image, const std::optional<LinkMap>& Map) {
  if (Map) Sim::SmramGuard::NameRoutines(reinterpret_cast<uint64_t>(Image.Base()), Map->Routines);
}

}  // namespace

ImageDrivers::ImageDrivers(Sim::Platform& P, const ImageBytes& OrvelleFile, ImageBytes QuarlFile) : Platform_(P) {
  CheckIdentity(OrvelleFile, "OrvelleDxe");
  CheckIdentity(QuarlFile, "QuarlSmm");
  OrvelleMap_ = MapOf(OrvelleFile.Bytes, OrvelleFile.MapPath);
  QuarlMap_ = MapOf(QuarlFile.Bytes, QuarlFile.MapPath);
  SmmFile_ = std::move(QuarlFile.Bytes);
  SmmName_ = std::move(QuarlFile.Name);
  if (!SmmFile_.empty()) SmmPlace_ = Sim::LoadedImage::PlaceSizeFor(SmmFile_, SmmName_);
  if (!OrvelleFile.Bytes.empty()) Orvelle_ = std::make_unique<Sim::LoadedImage>(OrvelleFile.Bytes, OrvelleFile.Name);
  Trap_ = std::make_unique<Sim::ImageTrap>(P.bus);
  if (Orvelle_) {
    Trap_->Add(*Orvelle_);
    NameRoutines(*Orvelle_, OrvelleMap_);
  }
}

ImageDrivers::~ImageDrivers() {
  if (QuarlBoot_) Trap_->Remove(*QuarlBoot_);
  if (Quarl_) Trap_->Remove(*Quarl_);
  if (Orvelle_) Trap_->Remove(*Orvelle_);
  Quarl_.reset();
  // A resident SMM image's SMRAM block goes back with the SMM environment's region; it is not
  // freed here, as the SMM core does not unload a driver that stays resident.
}

DriverStart ImageDrivers::Start() {
  DriverStart S;
  // Each image's memory is known to the platform for the image it starts, so what points into
  // it belongs to it as well.
  S.Orvelle = [this](EFI_HANDLE H, EFI_SYSTEM_TABLE* T) {
    if (!Orvelle_) return EFI_NOT_FOUND;
    Platform_.SetImageRange(Platform_.RunningImage(), Orvelle_->Base(), Orvelle_->MappedSize());
    const EFI_STATUS Status = Orvelle_->Entry()(H, T);
    if (EfiError(Status)) {
      // As firmware unloads a driver whose entry failed: its image's pages go.
      Trap_->Remove(*Orvelle_);
      Orvelle_.reset();
      OrvelleUnloaded_ = true;
    }
    return Status;
  };
  S.Quarl = [this](EFI_HANDLE H, EFI_SYSTEM_TABLE* T, Sim::SmramPool& Smram) -> EFI_STATUS {
    if (SmmFile_.empty()) return EFI_NOT_FOUND;
    // As the SMM core: the image in SMRAM, on whole pages; no room, no driver.
    VOID* Block = nullptr;
    if (Smram.Allocate(EfiRuntimeServicesCode, SmmImageFootprint(), &Block) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
    SmmBlock_ = Block;
    void* Place = reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(Block) + 4095) & ~uintptr_t{4095});
    Quarl_ = std::make_unique<Sim::LoadedImage>(SmmFile_, SmmName_, Place, SmmPlace_);
    Trap_->Add(*Quarl_);
    NameRoutines(*Quarl_, QuarlMap_);
    Platform_.SetImageRange(Platform_.RunningImage(), Quarl_->Base(), Quarl_->MappedSize());
    const EFI_STATUS Status = Quarl_->Entry()(H, T);
    if (EfiError(Status)) {
      // As the SMM core unloads a driver whose entry failed: its image goes, and the SMRAM
      // block that held it returns to the pool.
      Trap_->Remove(*Quarl_);
      Quarl_.reset();
      Smram.Free(Block);
      SmmBlock_ = nullptr;
      QuarlUnloaded_ = true;
    }
    return Status;
  };
  S.QuarlBoot = [this](EFI_HANDLE H, EFI_SYSTEM_TABLE* T) -> EFI_STATUS {
    if (SmmFile_.empty()) return EFI_NOT_FOUND;
    QuarlBoot_ = std::make_unique<Sim::LoadedImage>(SmmFile_, SmmName_);
    Trap_->Add(*QuarlBoot_);
    NameRoutines(*QuarlBoot_, QuarlMap_);
    Platform_.SetImageRange(Platform_.RunningImage(), QuarlBoot_->Base(), QuarlBoot_->MappedSize());
    const EFI_STATUS Status = QuarlBoot_->Entry()(H, T);
    if (EfiError(Status)) {
      Trap_->Remove(*QuarlBoot_);
      QuarlBoot_.reset();
    }
    return Status;
  };
  S.Enter = [this](const std::function<void()>& Step) { Trap_->Call(Step); };
  S.SmmImageBlock = [this] {
    return SmmBlock_ == nullptr ? std::pair<uint64_t, uint64_t>{}
                                : std::pair<uint64_t, uint64_t>{reinterpret_cast<uint64_t>(SmmBlock_), SmmImageFootprint()};
  };
  S.Variables = [this] {
    DriverVariables V;
    ImageVariables(&V, OrvelleMap_ ? &*OrvelleMap_ : nullptr, Orvelle_ ? Orvelle_->Base() : nullptr,
                   QuarlMap_ ? &*QuarlMap_ : nullptr, Quarl_ ? Quarl_->Base() : nullptr);
    if (OrvelleUnloaded_) V.OrvelleAbsent = kImageUnloaded;
    if (QuarlUnloaded_) V.QuarlAbsent = kImageUnloaded;
    return V;
  };
  return S;
}

}  // namespace Fwsim
