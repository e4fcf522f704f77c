// SPDX-License-Identifier: BSD-2-Clause-Patent
// A PCI-to-PCI bridge function in the enhanced configuration window: a 4 KiB configuration
// space of plain bytes (type-1 header) at EcamBase + ConfigOffset. The registers the Quarl
// handlers use are the bus numbers at 0x18 (primary), 0x19 (secondary), 0x1A (subordinate),
// the secondary latency timer at 0x1B, and the byte at 0x54. The model logs every write of
// register 0x54 so a test can see its value over time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "Simulator/Hardware/Bus.h"

namespace Sim {

class PciBridge : public Device {
 public:
  static constexpr uint64_t kEcamBase = 0xE0000000;
  static constexpr uint32_t kPrimaryBus = 0x18;
  static constexpr uint32_t kSecondaryBus = 0x19;
  static constexpr uint32_t kSubordinateBus = 0x1A;
  static constexpr uint32_t kSecondaryLatency = 0x1B;
  static constexpr uint32_t kControl54 = 0x54;

  // ConfigOffset: bus << 20 | device << 15 | function << 12 of the bridge.
  PciBridge(Bus& B, uint32_t ConfigOffset);
  ~PciBridge() override;
  PciBridge(const PciBridge&) = delete;
  PciBridge& operator=(const PciBridge&) = delete;
  static PciBridge& Current();

  bool MemRead(uint64_t Address, unsigned Width, uint64_t& Value) override;
  bool MemWrite(uint64_t Address, unsigned Width, uint64_t Value) override;

  uint32_t ConfigOffset() const { return ConfigOffset_; }
  uint8_t Byte(uint32_t Register) const { return Config_.at(Register); }
  void SetByte(uint32_t Register, uint8_t Value) { Config_.at(Register) = Value; }
  uint32_t Dword(uint32_t Register) const;
  void SetBusNumbers(uint8_t Primary, uint8_t Secondary, uint8_t Subordinate);
  uint8_t SecondaryBus() const { return Config_[kSecondaryBus]; }
  uint8_t SubordinateBus() const { return Config_[kSubordinateBus]; }

  // Told of every byte of configuration space written (its offset), after the write.
  std::function<void(uint32_t Register)> OnWrite;
  // Power: KeepPowerOnState takes the configuration space as it is now (the settings the
  // platform gives the bridge at power-on) as its power-on state; LosePower puts it back, as a
  // loss of power in S3 does, with the primary, secondary and subordinate bus numbers 0 as a
  // PCI-to-PCI bridge resets them: whatever numbered the bridge at boot must number it again.
  // NumberAsAtPowerOn gives it the bus numbers of its power-on state back.
  void KeepPowerOnState() { PowerOn_ = Config_; }
  void LosePower() {
    Config_ = PowerOn_;
    SetBusNumbers(0, 0, 0);
  }
  void NumberAsAtPowerOn() { SetBusNumbers(PowerOn_[kPrimaryBus], PowerOn_[kSecondaryBus], PowerOn_[kSubordinateBus]); }

  struct Write54 {
    uint64_t TimeNs;
    uint8_t Value;
  };
  std::vector<Write54> Control54Writes;

 private:
  Bus& Bus_;
  uint32_t ConfigOffset_;
  std::array<uint8_t, 4096> Config_{};
  std::array<uint8_t, 4096> PowerOn_{};
  PciBridge* Previous_ = nullptr;
};

}  // namespace Sim
