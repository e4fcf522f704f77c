// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Simulator/Hardware/OrvelleHub.h"

#include <stdexcept>

namespace Sim {

namespace {
// The most recently constructed hub; each hub keeps the one before it in Previous_, so destroying
// the current hub makes the earlier one current again.
OrvelleHub* gCurrentHub = nullptr;
}

OrvelleHub::OrvelleHub(Bus& B) : Bus_(B), Previous_(gCurrentHub) {
  gCurrentHub = this;
  Bus_.Attach(this);
}

// The current hub goes back to Previous_ only while this hub is still current.
OrvelleHub::~OrvelleHub() {
  Bus_.Detach(this);
  if (gCurrentHub == this) gCurrentHub = Previous_;
}

OrvelleHub& OrvelleHub::Current() {
  if (gCurrentHub == nullptr) throw std::logic_error("no simulated Orvelle hub");
  return *gCurrentHub;
}

// Each bus in kBuses has its function at kEcamBase plus the bus number shifted left by 20. Bus 2,
// for example, sits at kEcamBase + 0x200000. Only the exact index or data address matches.
bool OrvelleHub::Decode(uint64_t Address, uint8_t& BusNumber, bool& IsData) {
  for (uint8_t B : kBuses) {
    uint64_t Function = kEcamBase + (static_cast<uint64_t>(B) << 20);  // device 0, function 0
    if (Address == Function + kIndexOffset || Address == Function + kDataOffset) {
      BusNumber = B;
      IsData = Address == Function + kDataOffset;
      return true;
    }
  }
  return false;
}

// A register never written reads 0.
uint32_t OrvelleHub::Register(uint8_t BusNumber, uint32_t Index) const {
  auto It = Registers_.find({BusNumber, Index});
  return It == Registers_.end() ? 0 : It->second;
}

uint32_t OrvelleHub::SelectedIndex(uint8_t BusNumber) const {
  auto It = Index_.find(BusNumber);
  return It == Index_.end() ? 0 : It->second;
}

bool OrvelleHub::MemRead(uint64_t Address, unsigned Width, uint64_t& Value) {
  uint8_t B = 0;
  bool IsData = false;
  // Only 32-bit accesses are claimed, so other widths go on to later devices or plain memory.
  if (Width != 32 || !Decode(Address, B, IsData)) return false;
  uint32_t Index = SelectedIndex(B);
  Value = IsData ? Register(B, Index) : Index;
  // Reading the index register returns the selected index and is not logged. Only data reads are
  // logged.
  if (IsData) Accesses.push_back({B, Op::DataRead, Index, static_cast<uint32_t>(Value)});
  return true;
}

bool OrvelleHub::MemWrite(uint64_t Address, unsigned Width, uint64_t Value) {
  uint8_t B = 0;
  bool IsData = false;
  if (Width != 32 || !Decode(Address, B, IsData)) return false;
  uint32_t V = static_cast<uint32_t>(Value);
  // A data write stores under the selected index. An index write only changes the selection, which
  // later data accesses use.
  if (IsData) {
    uint32_t Index = SelectedIndex(B);
    Registers_[{B, Index}] = V;
    Accesses.push_back({B, Op::DataWrite, Index, V});
    if (OnWrite) OnWrite(B, false, Index);
  } else {
    Index_[B] = V;
    Accesses.push_back({B, Op::IndexWrite, V, V});
    if (OnWrite) OnWrite(B, true, V);
  }
  return true;
}

}  // namespace Sim
