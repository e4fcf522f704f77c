// fwsim --images (see ImageDrivers.h).
#include "Tools/fwsim/ImageDrivers.h"

#include "Simulator/SmmEnvironment.h"

namespace Fwsim {

ImageDrivers::ImageDrivers(Sim::Platform& P, const std::string& Dir) {
  const std::vector<uint8_t> OrvelleFile = Sim::ReadImageFile(Dir + "/OrvelleDxe.efi");
  SmmFile_ = Sim::ReadImageFile(Dir + "/QuarlSmm.efi");
  SmmPlace_ = Sim::LoadedImage::PlaceSizeFor(SmmFile_, "QuarlSmm.efi");
  Orvelle_ = std::make_unique<Sim::LoadedImage>(OrvelleFile, "OrvelleDxe.efi");
  Trap_ = std::make_unique<Sim::ImageTrap>(P.bus);
  Trap_->Add(*Orvelle_);
}

ImageDrivers::~ImageDrivers() {
  if (Quarl_) Trap_->Remove(*Quarl_);
  Trap_->Remove(*Orvelle_);
  Quarl_.reset();
  // The SMRAM block goes back with the SMM environment's region; it is not freed here, as the
  // SMM core does not unload a driver that stays resident.
}

DriverStart ImageDrivers::Start() {
  DriverStart S;
  S.Orvelle = [this](EFI_HANDLE H, EFI_SYSTEM_TABLE* T) { return Orvelle_->Entry()(H, T); };
  S.Quarl = [this](EFI_HANDLE H, EFI_SYSTEM_TABLE* T, Sim::SmramPool& Smram) -> EFI_STATUS {
    // As the SMM core: the image in SMRAM, on whole pages; no room, no driver.
    VOID* Block = nullptr;
    if (Smram.Allocate(EfiRuntimeServicesCode, SmmImageFootprint(), &Block) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
    SmmBlock_ = Block;
    void* Place = reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(Block) + 4095) & ~uintptr_t{4095});
    Quarl_ = std::make_unique<Sim::LoadedImage>(SmmFile_, "QuarlSmm.efi", Place, SmmPlace_);
    Trap_->Add(*Quarl_);
    return Quarl_->Entry()(H, T);
  };
  S.Enter = [this](const std::function<void()>& Step) { Trap_->Call(Step); };
  return S;
}

}  // namespace Fwsim
