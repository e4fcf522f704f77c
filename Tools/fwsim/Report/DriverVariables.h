// SPDX-License-Identifier: BSD-2-Clause-Patent
// Where the report reads the drivers' own variables after a step: in the host build they are
// this program's; for driver images they lie in the loaded images, found through each image's
// link map. A variable that cannot be found is null, and the report says it is not visible.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Protocol/SmmAccess2.h"
#include "Protocol/HeapList.h"

namespace Fwsim {

// What the report prints for a variable it cannot find, or of an image that is gone.
inline constexpr const char* kNotVisible = "not visible (no link map of this image)";
inline constexpr const char* kImageUnloaded = "not visible (the image was unloaded)";

struct DriverVariables {
  uint8_t* const* HubConfig = nullptr;          // OrvelleDxe's HubConfig pointer
  const uint8_t* ChipsetConfig = nullptr;       // QuarlSmm's copy of the chipset record
  const uint64_t* MmioCfgBase = nullptr;        // the S3 library's configuration window base
  EFI_SMRAM_DESCRIPTOR* const* SmramRanges = nullptr;
  const uint64_t* SmramRangeCount = nullptr;
  const uint64_t* PciExpressBase = nullptr;
  HEAP_LIST_ENTRY* const* HeapListHead = nullptr;
  const HEAP_LIST_ENTRY* OwnHeapListHead = nullptr;  // the head inside QuarlSmm's own HeapListProtocol
  // What the report says of each driver's variables that are null.
  const char* OrvelleAbsent = kNotVisible;
  const char* QuarlAbsent = kNotVisible;
};

// The host build's variables.
DriverVariables HostVariables();

// An lld-link map of an image: the SHA-256 of the image it was written for (the build ends each
// map with it) and its public symbols, each as its offset from the image's preferred base.
struct LinkMap {
  std::string ImageSha256;  // lower-case hexadecimal
  std::map<std::string, uint64_t> Symbols;
  // The functions, public and static, by offset, with their C++ names ("Quarl::QrlMicroDelay",
  // "Quarl::(anonymous namespace)::SleepEntry"); of two at one offset the first listed.
  std::map<uint64_t, std::string> Routines;
  // The offset of the variable Name of namespace Space ("?Name@Space@@..."), or false.
  bool Find(const std::string& Space, const std::string& Name, uint64_t* Offset) const;
};
// The C++ name of a symbol as the map lists it: "?Name@Inner@Outer@@..." is
// "Outer::Inner::Name"; other names (C names, operators) stay as they are.
std::string RoutineName(std::string_view Mangled);
// False when the file cannot be read or holds no image hash.
bool ReadLinkMap(const std::string& Path, LinkMap* Map);
// True when Map was written for the image File (the hashes agree).
bool MapIsOfImage(const LinkMap& Map, const std::vector<uint8_t>& File);

// The variables of the OrvelleDxe and QuarlSmm images loaded at OrvelleBase and QuarlBase (null:
// not loaded), found through their maps; a map that is null or not of the image leaves them null.
void ImageVariables(DriverVariables* V, const LinkMap* Orvelle, uint8_t* OrvelleBase, const LinkMap* Quarl,
                    uint8_t* QuarlBase);

}  // namespace Fwsim
