// SPDX-License-Identifier: BSD-2-Clause-Patent
// The Quarl side of the simulated board in one piece: the PCI-to-PCI bridge above the
// chipset, the chipset with its XHCI controllers and SMU, the power-management ports with
// PM1 control and the ACPI PM timer, and the platform's chipset configuration record.
// Defaults: the bridge as boot firmware left it (bus 0 -> 4..4, latency 0x20, register
// 0x54 = 0x13), devices on ports 0 and 1 of controller 0 and none on controller 1, every
// port enabled in the controllers' enable masks.
#pragma once

#include <cstdint>

#include "Simulator/Hardware/PciBridge.h"
#include "Simulator/Hardware/QuarlChipset.h"
#include "Simulator/Firmware/QuarlChipsetConfig.h"
#include "Simulator/Hardware/QuarlPmIo.h"

namespace Sim {

class Platform;

struct QuarlBoard {
  // WithPmTimer false: registers 0x64/0x65 hold 0, the platform has no PM timer.
  explicit QuarlBoard(Platform& P, bool WithPmTimer = true);
  QuarlChipsetConfig Config;
  PciBridge Bridge;
  QuarlChipset Chipset;
  QuarlPmIo PmIo;
};

}  // namespace Sim
