// SPDX-License-Identifier: BSD-2-Clause-Patent
// fwpack: wraps the driver images as firmware file system files and packs files into a
// firmware volume, refusing input that would make a file or volume firmware cannot use.
//   fwpack ffs OrvelleDxe|QuarlSmm IMAGE.efi OUT.ffs
//   fwpack fv OUT.fv FILE.ffs...
//   fwpack --version
// Exit status: 0 done, 1 an output cannot be written, 2 bad input (command line or files).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "Simulator/Images/ImageIdentity.h"

namespace Fwpack {

constexpr int kDone = 0;
constexpr int kCannotWrite = 1;
constexpr int kBadInput = 2;

// Where an image's bytes at an address lie in its file (shared with fwsim's identity check).
using Sim::FileOffsetOf;

// Runs fwpack with the arguments that follow the program name.
int RunFwpack(const std::vector<std::string>& Arguments, std::ostream& Out, std::ostream& Err);

}  // namespace Fwpack
