// SPDX-License-Identifier: BSD-2-Clause-Patent
// fwsim's firmware folder (see FirmwareFolder.h).
#include "Tools/fwsim/Run/FirmwareFolder.h"

#include "Tools/Common/ToolPaths.h"

namespace Fwsim {

std::string FirmwareFolder(std::string* Looked) {
  // Both relative to the folder of the executable: the installed layout first, then the build
  // tree's (whose tools, tests and benchmarks all sit one folder below the build's top).
  return ToolPaths::FolderBesideExecutable({FW_FIRMWARE_BESIDE_INSTALLED, FW_FIRMWARE_BESIDE_BUILT}, "OrvelleDxe.efi",
                                           Looked);
}

std::string ExamplesFolder() {
  return ToolPaths::FolderBesideExecutable({FW_EXAMPLES_BESIDE_INSTALLED, FW_EXAMPLES_BESIDE_BUILT}, "default.json");
}

}  // namespace Fwsim
