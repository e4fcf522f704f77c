// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Simulator/Hardware/PciBridge.h"

#include <stdexcept>

namespace Sim {

namespace {
// Each constructor stores itself here and keeps the value it replaced in Previous_; the destructor
// puts that value back only while this bridge is still the current one, so Current() finds the
// newest bridge still alive.
PciBridge* gCurrentBridge = nullptr;
}

PciBridge::PciBridge(Bus& B, uint32_t ConfigOffset) : Bus_(B), ConfigOffset_(ConfigOffset), Previous_(gCurrentBridge) {
  gCurrentBridge = this;
  // Type-1 header: a bridge function with no bus numbers assigned yet.
  Config_[0x00] = 0x51;
  Config_[0x01] = 0x1E;
  Config_[0x02] = 0x01;
  Config_[0x03] = 0x51;
  Config_[0x0B] = 0x06;  // class: bridge
  Config_[0x0A] = 0x04;  // subclass: PCI-to-PCI
  Config_[0x0E] = 0x01;  // header type 1
  // Taken only after the header bytes are filled in, so a later LosePower brings back these
  // identification bytes rather than an all-zero space.
  KeepPowerOnState();
  Bus_.Attach(this);
}

PciBridge::~PciBridge() {
  Bus_.Detach(this);
  if (gCurrentBridge == this) gCurrentBridge = Previous_;
}

PciBridge& PciBridge::Current() {
  if (gCurrentBridge == nullptr) throw std::logic_error("no simulated PCI-to-PCI bridge");
  return *gCurrentBridge;
}

// Assembles four bytes little-endian, lowest offset in bits 0-7; for example bytes 0x00, 0x01,
// 0x02, 0x40 at 0x18..0x1B give 0x40020100. at() throws std::out_of_range when Register + 3 is
// past 4095.
uint32_t PciBridge::Dword(uint32_t Register) const {
  uint32_t V = 0;
  for (unsigned I = 0; I < 4; ++I) V |= static_cast<uint32_t>(Config_.at(Register + I)) << (8 * I);
  return V;
}

void PciBridge::SetBusNumbers(uint8_t Primary, uint8_t Secondary, uint8_t Subordinate) {
  Config_[kPrimaryBus] = Primary;
  Config_[kSecondaryBus] = Secondary;
  Config_[kSubordinateBus] = Subordinate;
}

bool PciBridge::MemRead(uint64_t Address, unsigned Width, uint64_t& Value) {
  const uint64_t Base = kEcamBase + ConfigOffset_;
  const unsigned Bytes = Width / 8;
  // The whole access must fit inside the 4 KiB space, or the bridge does not claim it; a 32-bit
  // access at Base + 0xFFE fails because 0xFFE + 4 > 0x1000.
  if (Address < Base || Address + Bytes > Base + Config_.size()) return false;
  Value = 0;
  for (unsigned I = 0; I < Bytes; ++I) Value |= static_cast<uint64_t>(Config_[Address - Base + I]) << (8 * I);
  return true;
}

bool PciBridge::MemWrite(uint64_t Address, unsigned Width, uint64_t Value) {
  const uint64_t Base = kEcamBase + ConfigOffset_;
  const unsigned Bytes = Width / 8;
  if (Address < Base || Address + Bytes > Base + Config_.size()) return false;
  for (unsigned I = 0; I < Bytes; ++I) {
    const uint64_t Register = Address - Base + I;
    Config_[Register] = static_cast<uint8_t>(Value >> (8 * I));
    // The log and OnWrite work per byte: a 32-bit write at 0x54 or at 0x52 adds one log entry, for
    // byte 0x54 alone, but calls OnWrite four times.
    if (Register == kControl54) Control54Writes.push_back({Bus_.NowNs(), Config_[Register]});
    if (OnWrite) OnWrite(static_cast<uint32_t>(Register));
  }
  return true;
}

}  // namespace Sim
