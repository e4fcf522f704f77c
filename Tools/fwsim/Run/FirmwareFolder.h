// SPDX-License-Identifier: BSD-2-Clause-Patent
// The folder of the firmware that comes with fwsim (images, link maps, FFS files, volume):
// what --images without a folder runs, and where --fv finds the link maps of this build's
// images. Found beside the executable: share/orvelle-quarl/firmware of an installation, or
// images/ of the build tree.
#pragma once

#include <string>

namespace Fwsim {

// The folder, or empty when neither place holds the images; Looked (optional) receives the
// folders looked in.
std::string FirmwareFolder(std::string* Looked = nullptr);

}  // namespace Fwsim
