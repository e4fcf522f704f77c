// SPDX-License-Identifier: BSD-2-Clause-Patent
// A freshly loaded Quarl SMM driver on a fresh simulated platform with its SMM environment.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "Protocol/ChipsetConfig.h"
#include "QuarlSmm/QuarlSmm.h"
#include "Simulator/Firmware/Platform.h"
#include "Simulator/Firmware/SmmEnvironment.h"

namespace QuarlSmmTesting {

class QuarlSmmTest : public ::testing::Test {
 protected:
  QuarlSmmTest() { Quarl::ResetModuleState(); }
  ~QuarlSmmTest() override { Quarl::ResetModuleState(); }

  // The platform's chipset configuration protocol with a recognisable record.
  void InstallChipsetConfig() {
    for (size_t I = 0; I < Record.size(); ++I) Record[I] = static_cast<uint8_t>(I * 7 + 3);
    Config.Record = Record.data();
    EFI_HANDLE H = nullptr;
    ASSERT_EQ(P.InstallProtocol(&H, CHIPSET_CONFIG_PROTOCOL_GUID, &Config), EFI_SUCCESS);
  }
  EFI_STATUS RunEntry() { return QuarlSmm(nullptr, P.SystemTable()); }

  // Values written to port 0x80 and 0xE0, from the POST-code display.
  std::vector<uint32_t> Port80() const { return Smm.ports.Port80Codes(); }

  // Trace records of one kind.
  std::vector<Sim::TraceRecord> TraceOf(Sim::AccessKind Kind) const {
    std::vector<Sim::TraceRecord> Out;
    for (const auto& R : P.bus.Trace()) {
      if (R.Kind == Kind) Out.push_back(R);
    }
    return Out;
  }
  size_t CallCount(const std::string& Name) const {
    return static_cast<size_t>(std::count(P.ServiceCalls.begin(), P.ServiceCalls.end(), Name));
  }

  Sim::Platform P;
  Sim::SmmEnvironment Smm{P};
  ChipsetConfigProtocol Config{};
  std::vector<uint8_t> Record = std::vector<uint8_t>(kChipsetConfigRecordSize);
};

// One more freshly loaded driver on a platform of its own, for a table of cases that each
// need one; with the chipset configuration protocol unless told otherwise.
struct FreshDriver {
  explicit FreshDriver(bool WithChipsetConfig = true) {
    Quarl::ResetModuleState();
    if (!WithChipsetConfig) return;
    Config.Record = Record.data();
    EFI_HANDLE H = nullptr;
    EXPECT_EQ(P.InstallProtocol(&H, CHIPSET_CONFIG_PROTOCOL_GUID, &Config), EFI_SUCCESS);
  }
  ~FreshDriver() { Quarl::ResetModuleState(); }
  FreshDriver(const FreshDriver&) = delete;
  FreshDriver& operator=(const FreshDriver&) = delete;
  EFI_STATUS RunEntry() { return QuarlSmm(nullptr, P.SystemTable()); }

  Sim::Platform P;
  Sim::SmmEnvironment Smm{P};
  ChipsetConfigProtocol Config{};
  std::vector<uint8_t> Record = std::vector<uint8_t>(kChipsetConfigRecordSize, 0x11);
};

}  // namespace QuarlSmmTesting
