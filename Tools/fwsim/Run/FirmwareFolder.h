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

// The folder of the scenario examples that come with fwsim, found the same way
// (share/orvelle-quarl/examples of an installation, the source tree's Examples/ of a build
// tree), or empty.
std::string ExamplesFolder();

}  // namespace Fwsim
