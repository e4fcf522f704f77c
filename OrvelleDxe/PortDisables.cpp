// SPDX-License-Identifier: BSD-2-Clause-Patent
// Port disables: turns the eight port-enable options of HubConfig into two 4-bit masks and
// writes each into its hub register through the index/data pair of device 0, function 0.
#include "Hal/Hal.h"
#include "OrvelleDxe/OrvelleDxe.h"

namespace Orvelle {

namespace {
struct PortDisableGroup {
  UINTN ConfigOffset;  // first of the group's four port-enable bytes in HubConfig
  UINT32 Bus;          // bus of the group's index/data pair
  UINT32 HubRegister;  // hub register that takes the mask
};

constexpr PortDisableGroup kPortDisableGroups[] = {
    {kHubConfigFirstPortsOffset, kFirstPortGroupBus, kFirstPortDisableRegister},
    {kHubConfigSecondPortsOffset, kSecondPortGroupBus, kSecondPortDisableRegister},
};
constexpr UINTN kPortsPerGroup = 4;

// Writes one hub register: index, a read of the data register whose value is not used, the
// index again, then the value.
VOID HubRegisterWrite(UINT32 Bus, UINT32 HubRegister, UINT32 Value) {
  const UINT64 Index = HubPairAddress(Bus, kHubIndexRegister);
  const UINT64 Data = HubPairAddress(Bus, kHubDataRegister);
  Hal::MmioWrite32(Index, HubRegister);
  (void)Hal::MmioRead32(Data);
  Hal::MmioWrite32(Index, HubRegister);
  Hal::MmioWrite32(Data, Value);
}
}  // namespace

VOID ApplyPortDisables() {
  // Without a HubConfig block no option says to disable a port.
  if (HubConfig == nullptr) return;
  for (const PortDisableGroup& Group : kPortDisableGroups) {
    UINT32 Mask = 0;
    for (UINTN Port = 0; Port < kPortsPerGroup; ++Port) {
      if (HubConfig[Group.ConfigOffset + Port] == 0) Mask |= 1u << Port;
    }
    if (Mask != 0) HubRegisterWrite(Group.Bus, Group.HubRegister, Mask | (Mask << 16));
  }
}

}  // namespace Orvelle
