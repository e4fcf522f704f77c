// SPDX-License-Identifier: BSD-2-Clause-Patent
// The Orvelle hub's index/data register pairs: PCI configuration offsets 0xB8 (index) and
// 0xBC (data) of device 0, function 0 on buses 0x20 and 0 of the enhanced configuration
// window at 0xE0000000. A 32-bit write to the index selects a hub-internal register; a
// 32-bit read or write of the data register then reads or writes that register. The model
// keeps the hub registers per bus and a log of every access of the pairs.
#pragma once

#include <cstdint>
#include <functional>
#include <tuple>
#include <map>
#include <utility>
#include <vector>

#include "Simulator/Hardware/Bus.h"

namespace Sim {

class OrvelleHub : public Device {
 public:
  enum class Op : uint8_t { IndexWrite, DataRead, DataWrite };
  struct Access {
    uint8_t Bus;
    Op Kind;
    uint32_t Index;  // hub register selected at the time of the access
    uint32_t Value;  // value written, or value read
  };

  static constexpr uint64_t kEcamBase = 0xE0000000;
  static constexpr uint8_t kBuses[] = {0x20, 0x00};
  static constexpr uint32_t kIndexOffset = 0xB8;
  static constexpr uint32_t kDataOffset = 0xBC;

  explicit OrvelleHub(Bus& B);
  ~OrvelleHub() override;
  OrvelleHub(const OrvelleHub&) = delete;
  OrvelleHub& operator=(const OrvelleHub&) = delete;
  static OrvelleHub& Current();

  bool MemRead(uint64_t Address, unsigned Width, uint64_t& Value) override;
  bool MemWrite(uint64_t Address, unsigned Width, uint64_t Value) override;

  // Hub registers (unwritten registers read 0), and setting their power-on values.
  uint32_t Register(uint8_t Bus, uint32_t Index) const;
  void SetRegister(uint8_t Bus, uint32_t Index, uint32_t Value) { Registers_[{Bus, Index}] = Value; }
  // Registers written through the data port, by (bus, hub register).
  const std::map<std::pair<uint8_t, uint32_t>, uint32_t>& Registers() const { return Registers_; }
  uint32_t SelectedIndex(uint8_t Bus) const;
  // Puts a value in a bus's index register without an access (what the OS left there).
  void SetSelectedIndex(uint8_t Bus, uint32_t Index) { Index_[Bus] = Index; }

  std::vector<Access> Accesses;

  // Told of every write of a pair (the index register when Index, else the hub register
  // selected), after it took effect.
  std::function<void(uint8_t Bus, bool Index, uint32_t Register)> OnWrite;
  // Power: KeepPowerOnState takes the hub's registers and index registers as they are now as
  // their power-on values; LosePower puts them back, as a loss of power in S3 does.
  void KeepPowerOnState() { PowerOn_ = {Index_, Registers_}; }
  void LosePower() { std::tie(Index_, Registers_) = PowerOn_; }

 private:
  // The bus whose pair holds Address, with whether it is the data register; false if none.
  static bool Decode(uint64_t Address, uint8_t& BusNumber, bool& IsData);
  Bus& Bus_;
  std::map<uint8_t, uint32_t> Index_;
  std::map<std::pair<uint8_t, uint32_t>, uint32_t> Registers_;
  std::pair<std::map<uint8_t, uint32_t>, std::map<std::pair<uint8_t, uint32_t>, uint32_t>> PowerOn_;
  OrvelleHub* Previous_ = nullptr;
};

}  // namespace Sim
