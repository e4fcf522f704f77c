// SPDX-License-Identifier: BSD-2-Clause-Patent
// fwsim --images: the drivers started from their images. OrvelleDxe.efi is mapped on pages of
// its own; QuarlSmm.efi is placed inside SMRAM, as the SMM core places an SMM driver, in a
// block of the SMRAM pool taken just before its entry runs. Their hardware instructions are
// trapped and carried out on the platform's bus (Sim::ImageTrap). QuarlSmm.efi is loaded once
// more on pages of its own for its boot-time run, as firmware dispatches a combined SMM/DXE file.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Simulator/Images/ImageLoader.h"
#include "Simulator/Images/ImageTrap.h"
#include "Tools/fwsim/Report/DriverVariables.h"
#include "Tools/fwsim/Run/Run.h"

namespace Fwsim {

class ImageDrivers {
 public:
  // Reads and checks both images of Dir (OrvelleDxe.efi, QuarlSmm.efi); throws Sim::ImageError.
  ImageDrivers(Sim::Platform& P, const std::string& Dir);
  // An image given as bytes (a firmware volume's PE32 section), named in refusals by Name; an
  // empty one is a driver the platform does not have, whose start fails with EFI_NOT_FOUND.
  // MapPath names the image's link map, through which the report finds the driver's variables;
  // a map of another link is not used (the report then says they are not visible).
  struct ImageBytes {
    std::vector<uint8_t> Bytes;
    std::string Name;
    std::string MapPath;
  };
  ImageDrivers(Sim::Platform& P, const ImageBytes& OrvelleFile, ImageBytes QuarlFile);
  ~ImageDrivers();
  DriverStart Start();

  // The SMRAM block that holds the SMM image (null before its entry), for pool accounting.
  const void* SmmImageBlock() const { return SmmBlock_; }
  // SMRAM the SMM image takes: what the block is asked for (its pages plus alignment room).
  size_t SmmImageFootprint() const { return SmmPlace_ + 4096; }
  const Sim::ImageTrap& Trap() const { return *Trap_; }
  // The boot-time driver's loaded image (null when there is none or it was unloaded).
  const Sim::LoadedImage* OrvelleImage() const { return Orvelle_.get(); }

 private:
  std::optional<LinkMap> OrvelleMap_, QuarlMap_;
  std::vector<uint8_t> SmmFile_;
  std::string SmmName_;
  size_t SmmPlace_ = 0;
  std::unique_ptr<Sim::ImageTrap> Trap_;
  std::unique_ptr<Sim::LoadedImage> Orvelle_;
  std::unique_ptr<Sim::LoadedImage> Quarl_;
  std::unique_ptr<Sim::LoadedImage> QuarlBoot_;  // the same image's boot-time run, outside SMRAM
  void* SmmBlock_ = nullptr;
  bool OrvelleUnloaded_ = false, QuarlUnloaded_ = false;
  Sim::Platform& Platform_;
};

}  // namespace Fwsim
