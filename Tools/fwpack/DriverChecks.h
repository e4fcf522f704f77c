// SPDX-License-Identifier: BSD-2-Clause-Patent
// What fwpack refuses to put into a firmware file or volume beyond what the image loader
// refuses: what a hardened platform will not load, and a driver that is not the one it is
// named. Each check returns the fault in words, or "" when there is none.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Simulator/Images/FirmwareVolume.h"
#include "Simulator/Images/ImageLoader.h"

namespace Fwpack {

// An image a hardened platform loads (memory protection and no-execute enforced): no section
// both writable and executable; NX_COMPAT set; a base relocation directory whose relocations
// cover every absolute address of the image (see RelocationFault); no export, import or TLS
// directory; sections aligned to 4 KiB. Pe is the loader's reading of Image.
std::string HardeningFault(const std::vector<uint8_t>& Image, const Sim::PeImage& Pe);

// Whether the DIR64 relocations are exactly the image's absolute addresses. The preferred base
// must lie at or above 4 GiB: an x86-64 instruction or datum can then refer to the image
// absolutely only by a 64-bit value (a 32-bit absolute form cannot reach it), so every absolute
// reference is 8 bytes that read as an address from the preferred base to the image's end. Every
// such 8 bytes of the sections (laid out as in memory) must be a relocation's field, and every
// relocation's field must hold such an address (a relocation of anything else corrupts it when
// the image moves). Bytes that overlap a relocation's field are not read as another address.
std::string RelocationFault(const std::vector<uint8_t>& Image, const Sim::PeImage& Pe);

// One of our drivers, by each of its names.
struct DriverNames {
  const char* Name;          // module name: the user interface section, fwpack's driver argument
  const char* SymbolFile;    // the symbol file its debug directory names
  const char* EntryRoutine;  // the routine at its entry point, as its link map names it
  EFI_GUID FileName;         // its FFS file name
  uint8_t FileType;          // its FFS file type
};
const std::vector<DriverNames>& OurDrivers();

// The image is Driver by its entry routine: the link map at MapPath, which must be the map of
// this very image (its "Image SHA-256 is" line), names Driver's entry routine at the entry point.
std::string EntryRoutineFault(const std::vector<uint8_t>& Image, const Sim::PeImage& Pe, const std::string& MapPath,
                              const DriverNames& Driver);

// A firmware file whose type does not match its sections, or which one of our drivers' names
// (file name, user interface name, the symbol file its image names) claims while another does
// not, or whose type is not that driver's, or whose PE32 image the loader or HardeningFault
// refuses.
std::string FileFault(const Fv::FfsFile& File);

}  // namespace Fwpack
