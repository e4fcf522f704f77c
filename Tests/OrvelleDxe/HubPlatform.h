// SPDX-License-Identifier: BSD-2-Clause-Patent
// A simulated Orvelle platform for the hub driver's tests: PCD hub name "Orvelle", status
// code protocol, GCD map, the hub's index/data pairs and a device list (not yet installed).
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "DevicePathText/DevicePathText.h"
#include "Guid/SetupVariable.h"
#include "Library/ByteAccess.h"
#include "OrvelleDxe/OrvelleDxe.h"
#include "Protocol/DeviceList.h"
#include "Simulator/Firmware/DeviceList.h"
#include "Simulator/Firmware/Gcd.h"
#include "Simulator/Hardware/OrvelleHub.h"
#include "Simulator/Firmware/Platform.h"

namespace OrvelleTest {

// Binary forms of the hub's two controller paths, worked out by hand: PciRoot (ACPI node,
// HID 0x0A0341D0, UID), Pci(8,1) (function, device), Pci(0,3), end of path.
inline std::vector<uint8_t> HubPath(uint8_t Root) {
  return {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, Root, 0x00, 0x00, 0x00,
          0x01, 0x01, 0x06, 0x00, 0x01, 0x08, 0x01, 0x01, 0x06, 0x00, 0x03, 0x00,
          0x7F, 0xFF, 0x04, 0x00};
}

struct HubPlatform {
  Sim::Platform P;
  Sim::Gcd Gcd{P};
  Sim::OrvelleHub Hub{P.bus};
  Sim::DeviceList List{P};
  int ImageTag = 0;

  HubPlatform() {
    Orvelle::ResetModuleState();
    DevicePathText::ResetModuleState();
    P.PcdPtr[Orvelle::kHubNamePcdToken] = u"Orvelle";
    P.InstallStatusCodeProtocol();
  }
  ~HubPlatform() {
    Orvelle::ResetModuleState();
    DevicePathText::ResetModuleState();
  }
  EFI_HANDLE Image() { return &ImageTag; }
  EFI_STATUS RunEntry() { return OrvelleDxe(Image(), P.SystemTable()); }

  // A "Setup" variable of Size bytes; byte i holds (7i + 3) mod 256, never 0 below 219.
  static std::vector<uint8_t> SetupBytes(size_t Size) {
    std::vector<uint8_t> B(Size);
    for (size_t I = 0; I < Size; ++I) B[I] = static_cast<uint8_t>(7 * I + 3);
    return B;
  }
  void SetSetup(std::vector<uint8_t> Bytes) { P.SetVariable(u"Setup", SETUP_VARIABLE_GUID, std::move(Bytes)); }

  // Pool blocks the driver may keep: HubConfig, and what the device list holds.
  std::set<const void*> KeptBlocks() const {
    std::set<const void*> Kept;
    if (Orvelle::HubConfig != nullptr) Kept.insert(Orvelle::HubConfig);
    Kept.insert(List.Array());
    for (const auto& E : List.Entries()) {
      Kept.insert(E.Address);
      Kept.insert(E.DevicePath);
    }
    return Kept;
  }
  // Every live pool block is one the driver keeps, and nothing was freed twice or wrongly.
  void ExpectNothingLeaked() const {
    std::set<const void*> Kept = KeptBlocks();
    for (const auto& [Block, Info] : P.pool.Blocks()) {
      EXPECT_TRUE(Kept.count(Block)) << "pool block of " << Info.Size << " bytes (allocation "
                                     << Info.Serial << ") is held by nobody";
    }
    EXPECT_EQ(P.pool.BadFrees(), 0u);
  }
};

}  // namespace OrvelleTest
