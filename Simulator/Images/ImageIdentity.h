// SPDX-License-Identifier: BSD-2-Clause-Patent
// Which driver an image is. fwpack refuses to wrap an image as the other driver's file, and
// fwsim refuses to run one in the other driver's place: both ask DriverIdentityFault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Sim {

struct PeImage;

// The file offset of Size bytes at an image address, or 0 when no section's raw data holds them.
size_t FileOffsetOf(const PeImage& Pe, uint32_t Rva, uint32_t Size);

// The file name the image's debug directory gives its symbol file (the CodeView record), or ""
// when the image has none. The build names each driver's symbol file after the driver.
std::string SymbolFileName(const std::vector<uint8_t>& Image);

// Why Image is not the image of Driver ("OrvelleDxe" or "QuarlSmm"), e.g. "the image is QuarlSmm,
// not OrvelleDxe (its debug directory names QuarlSmm.pdb)"; empty when it is. The image must be
// one the PE loader accepts.
std::string DriverIdentityFault(const std::vector<uint8_t>& Image, const std::string& Driver);

}  // namespace Sim
