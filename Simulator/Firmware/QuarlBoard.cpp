// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Simulator/Firmware/QuarlBoard.h"

#include "Simulator/Firmware/Platform.h"

namespace Sim {

namespace {
constexpr uint32_t kPortEnableMask = 0x0310100C;
constexpr uint32_t kPortCount = 0x03101000;
}  // namespace

// Members initialize in declaration order, so Config is built before Bridge reads BridgeAddress
// from it.
QuarlBoard::QuarlBoard(Platform& P, bool WithPmTimer)
    : Config(),
      Bridge(P.bus, Config.BridgeAddress()),
      Chipset(P.bus, &Bridge),
      PmIo(P.bus, 0x0804, WithPmTimer ? 0x0808 : 0) {
  const uint8_t Bus = Config.SecondaryBus();
  // The secondary and subordinate bus both take the record's byte at 0x22C, so the bridge spans
  // exactly one bus.
  Bridge.SetBusNumbers(0, Bus, Bus);
  Bridge.SetByte(PciBridge::kSecondaryLatency, 0x20);
  Bridge.SetByte(PciBridge::kControl54, 0x13);
  for (unsigned I = 0; I < QuarlChipset::kControllers; ++I) {
    Chipset.Set(kPortEnableMask + I * QuarlChipset::kControllerStride, 0xFF);
    Chipset.Set(kPortCount + I * QuarlChipset::kControllerStride, 7);
    // Only ports 0 and 1 of controller 0 are marked in use; every other port of each controller is
    // cleared.
    for (unsigned Pn = 0; Pn < QuarlChipset::kPorts; ++Pn) Chipset.SetPortInUse(I, Pn, I == 0 && Pn < 2);
  }
}

}  // namespace Sim
