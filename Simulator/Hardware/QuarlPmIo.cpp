// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Simulator/Hardware/QuarlPmIo.h"

#include <stdexcept>

namespace Sim {

namespace {
QuarlPmIo* gCurrentPmIo = nullptr;
constexpr uint8_t kPm1ControlRegister = 0x62;
constexpr uint8_t kPmTimerRegister = 0x64;
}  // namespace

// Makes this the instance Current() returns, keeping the one it replaces so the destructor can
// restore it. The registers are aimed at both ports before Attach, so the first access already
// finds them naming the hardware.
QuarlPmIo::QuarlPmIo(Bus& B, uint16_t Pm1ControlPort, uint16_t PmTimerPort) : Bus_(B), Previous_(gCurrentPmIo) {
  gCurrentPmIo = this;
  Pm1Port_ = Pm1ControlPort;
  AimRegisters(kPm1ControlRegister, Pm1ControlPort);
  SetPmTimerPort(PmTimerPort);
  Bus_.Attach(this);
}

QuarlPmIo::~QuarlPmIo() {
  Bus_.Detach(this);
  // Restores the previous instance only while this one is still current; if another was made later
  // and is still alive, it stays current.
  if (gCurrentPmIo == this) gCurrentPmIo = Previous_;
}

QuarlPmIo& QuarlPmIo::Current() {
  // Throws std::logic_error when no instance exists, rather than handing back a null reference.
  if (gCurrentPmIo == nullptr) throw std::logic_error("no simulated power-management ports");
  return *gCurrentPmIo;
}

uint16_t QuarlPmIo::RegisterPort(uint8_t LowIndex) const {
  // Little-endian pair: for example, Registers[0x64] = 0x08 and Registers[0x65] = 0x08 give
  // 0x0808. The uint8_t cast makes the high byte of index 0xFF come from index 0x00.
  return static_cast<uint16_t>(Registers[LowIndex] | (Registers[static_cast<uint8_t>(LowIndex + 1)] << 8));
}

void QuarlPmIo::AimRegisters(uint8_t LowIndex, uint16_t Port) {
  Registers[LowIndex] = static_cast<uint8_t>(Port);
  Registers[static_cast<uint8_t>(LowIndex + 1)] = static_cast<uint8_t>(Port >> 8);
}

void QuarlPmIo::SetPmTimerPort(uint16_t Port) {
  TimerPort_ = Port;
  AimRegisters(kPmTimerRegister, Port);
}

void QuarlPmIo::SetSleepType(uint8_t SleepType) {
  // Clears bits 12:10 and puts the low three bits of SleepType there. For example, SleepType 5
  // gives 0x1400, with the other bits of Pm1Control kept.
  Pm1Control = static_cast<uint16_t>((Pm1Control & ~(7u << 10)) | ((SleepType & 7u) << 10));
}

uint32_t QuarlPmIo::TimerAt(uint64_t Ns) const {
  // The 128-bit product keeps Ns * 3579545 from overflowing, which a 64-bit product would do past
  // about 5153 seconds. One second (1000000000 ns) gives 3579545 ticks, and the sum wraps modulo
  // 2^32.
  const unsigned __int128 Ticks = static_cast<unsigned __int128>(Ns) * kTimerHz / 1000000000ull;
  return static_cast<uint32_t>(TimerStart + static_cast<uint64_t>(Ticks));
}

bool QuarlPmIo::IoRead(uint16_t Port, unsigned Width, uint64_t& Value) {
  if (Port == kIndexPort) {
    Value = Index_;
    return true;
  }
  if (Port == kDataPort) {
    Value = Registers[Index_];
    return true;
  }
  // A timer port of 0 means no timer, so port 0 never matches here, and likewise for PM1 control
  // and the decoy.
  if (Port != 0 && Port == PmTimerPort()) {
    ++TimerReads;
    // Scripted reads come first, then a stopped timer, then alternating values, and only then the
    // virtual clock.
    if (!ScriptedTimerReads.empty()) {
      Value = ScriptedTimerReads.front();
      ScriptedTimerReads.pop_front();
    } else if (TimerStopped) {
      Value = StoppedValue;
    } else if (TimerAlternating) {
      // TimerReads has already been incremented, so the first read uses index 0.
      Value = AlternatingValues[(TimerReads - 1) % 2];  // the first read gives the first value
    } else {
      Value = TimerAt(Bus_.NowNs());
    }
    return true;
  }
  if (Port != 0 && Port == Pm1ControlPort()) {
    Value = Pm1Control;
    return true;
  }
  // The OS's own device answers only at a port the platform's hardware does not decode: aimed at
  // the timer or PM1 port itself, the registers name that hardware, whatever the OS has.
  if (Port != 0 && Port == DecoyPort && Decoy != DecoyKind::Nothing) {
    ++DecoyReads;
    if (Decoy == DecoyKind::Alternating) {
      Value = AlternatingValues[(DecoyReads - 1) % 2];
    } else {
      // The product is formed in 64 bits and then truncated to 32 bits, so the decoy wraps 64
      // times as often as the timer.
      Value = static_cast<uint32_t>(static_cast<uint64_t>(TimerAt(Bus_.NowNs())) * 64);
    }
    return true;
  }
  return false;
}

uint64_t QuarlPmIo::IoPollSteadyUntilNs(uint16_t Port) {
  if (Port != 0 && Port == PmTimerPort()) {
    // ~0ull says the value is steady for ever. 0 says any read may differ, which applies while
    // scripted reads remain and for a running or alternating timer.
    return ScriptedTimerReads.empty() && TimerStopped ? ~0ull : 0;
  }
  if (Port == kIndexPort || Port == kDataPort || (Port != 0 && Port == Pm1ControlPort())) return ~0ull;
  return 0;
}

void QuarlPmIo::IoPollRepeated(uint16_t Port, uint64_t Reads) {
  // Only the timer counts reads, so skipped timer reads are added to TimerReads as if each had
  // been made.
  if (Port != 0 && Port == PmTimerPort()) TimerReads += Reads;
}

bool QuarlPmIo::IoWrite(uint16_t Port, unsigned Width, uint64_t Value) {
  if (Port == kIndexPort) {
    // Index_ is one byte, so the data port always addresses one of the 256 entries of Registers.
    Index_ = static_cast<uint8_t>(Value);
    return true;
  }
  if (Port == kDataPort) {
    // Only the register byte changes: Pm1Port_ and TimerPort_ stay where they are, so IoRead keeps
    // answering at the old ports.
    Registers[Index_] = static_cast<uint8_t>(Value);
    return true;
  }
  if (Port != 0 && Port == Pm1ControlPort()) {
    Pm1Control = static_cast<uint16_t>(Value);
    return true;
  }
  // The timer port claims the write and drops it; any other port returns false.
  return Port != 0 && Port == PmTimerPort();  // the timer ignores writes
}

}  // namespace Sim
