/*
 * Watches the POST-code ports 0x80 and 0xE0 on the bus, logs every write to them with its virtual
 * time, and spots a halt sequence. The sequence is a 16-bit 0xDEAD to port 0xE0, then a code on
 * 0x80, then a 32-bit pattern value and six more writes to 0x80, after which MachineHalted is
 * thrown. The newest instance is the one Current returns.
 */
#include "Simulator/PostCodePorts.h"

#include <stdexcept>

namespace Sim {

namespace {
// Each constructor pushes itself here; the destructor puts back Previous_ only when it is still
// the current one.
PostCodePorts* gCurrentPostCodePorts = nullptr;
constexpr uint16_t kPort80 = 0x80;
constexpr uint16_t kPortE0 = 0xE0;
constexpr uint64_t kHaltMarker = 0xDEAD;
}  // namespace

PostCodePorts::PostCodePorts(Bus& B) : Bus_(B), Previous_(gCurrentPostCodePorts) {
  gCurrentPostCodePorts = this;
  Bus_.Attach(this);
}

PostCodePorts::~PostCodePorts() {
  Bus_.Detach(this);
  if (gCurrentPostCodePorts == this) gCurrentPostCodePorts = Previous_;
}

PostCodePorts& PostCodePorts::Current() {
  if (gCurrentPostCodePorts == nullptr) throw std::logic_error("no POST-code ports");
  return *gCurrentPostCodePorts;
}

std::vector<uint32_t> PostCodePorts::Port80Codes() const {
  std::vector<uint32_t> Out;
  for (const Write& W : Writes) {
    if (W.Port == kPort80) Out.push_back(static_cast<uint32_t>(W.Value));
  }
  return Out;
}

void PostCodePorts::Clear() {
  Writes.clear();
  HaltCodes.clear();
  Halted = false;
  HaltCode = 0;
  State_ = State::Idle;
}

// Rotates the 64-bit word left by Step bytes and keeps its low 32 bits. For Code 0x1234 and Step
// 1, the word 0xDEAD000012340000 becomes 0xAD000012340000DE, giving 0x340000DE.
uint32_t PostCodePorts::PatternValue(uint32_t Code, unsigned Step) {
  uint64_t V = (kHaltMarker << 48) | (static_cast<uint64_t>(Code) << 16);
  const unsigned Bits = 8 * Step;
  V = (V << Bits) | (V >> (64 - Bits));
  return static_cast<uint32_t>(V);
}

// Both ports read as 0; other ports return false so other devices can answer.
bool PostCodePorts::IoRead(uint16_t Port, unsigned /*Width*/, uint64_t& Value) {
  if (Port != kPort80 && Port != kPortE0) return false;
  Value = 0;
  return true;
}

bool PostCodePorts::IoWrite(uint16_t Port, unsigned Width, uint64_t Value) {
  if (Port != kPort80 && Port != kPortE0) return false;
  Writes.push_back({Bus_.NowNs(), Port, Width, Value});
  if (Port == kPortE0) {
    // Any other write to 0xE0 drops a sequence in progress.
    State_ = (Width == 16 && Value == kHaltMarker) ? State::Marker : State::Idle;
    return true;
  }
  switch (State_) {
    case State::Marker:
      Code_ = static_cast<uint32_t>(Value);
      HaltCodes.push_back(Code_);
      // A code written narrower than 32 bits is still recorded in HaltCodes, but it ends the
      // sequence.
      State_ = Width == 32 ? State::Announced : State::Idle;
      break;
    case State::Announced:
      if (Width == 32 && Value == PatternValue(Code_, 1)) {
        State_ = State::Pattern;
        Step_ = 1;
        // The bus's pause cost is replaced while the pattern runs and restored just before the
        // throw.
        SavedPause_ = Bus_.Costs.Pause;
        Bus_.Costs.Pause = HaltPauseNs;
      } else {
        State_ = State::Idle;  // the driver went on: a debug environment let it return
      }
      break;
    case State::Pattern:
      ++Step_;
      // The six writes after the first pattern value are counted, not compared.
      if (Step_ > 6) {
        // The first cycle and its waits are done: the driver never returns.
        Bus_.Costs.Pause = SavedPause_;
        State_ = State::Idle;
        Halted = true;
        HaltCode = Code_;
        throw MachineHalted{Code_};
      }
      break;
    case State::Idle:
      break;
  }
  return true;
}

}  // namespace Sim
