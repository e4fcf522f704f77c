// SPDX-License-Identifier: BSD-2-Clause-Patent
// The power-management index/data ports 0xCD6/0xCD7 with their byte registers, the ACPI PM1
// control register (sleep type in bits 12:10) and the ACPI PM timer, a 32-bit counter at
// 3.579545 MHz on the bus's virtual clock. Registers 0x62/0x63 name the PM1 control port and
// 0x64/0x65 the timer port; a timer port of 0 means the platform has no PM timer. The platform
// sets the registers and the ports together; the OS can rewrite the registers alone (through
// 0xCD6/0xCD7, or AimRegisters), which moves no hardware: the timer and PM1 control stay at
// their ports, and the registers name another port, where the OS may have put a decoy.
#pragma once

#include <array>
#include <cstdint>
#include <deque>

#include "Simulator/Hardware/Bus.h"

namespace Sim {

class QuarlPmIo : public Device {
 public:
  static constexpr uint16_t kIndexPort = 0xCD6;
  static constexpr uint16_t kDataPort = 0xCD7;
  static constexpr uint64_t kTimerHz = 3579545;

  QuarlPmIo(Bus& B, uint16_t Pm1ControlPort = 0x0804, uint16_t PmTimerPort = 0x0808);
  ~QuarlPmIo() override;
  QuarlPmIo(const QuarlPmIo&) = delete;
  QuarlPmIo& operator=(const QuarlPmIo&) = delete;
  static QuarlPmIo& Current();

  bool IoRead(uint16_t Port, unsigned Width, uint64_t& Value) override;
  bool IoWrite(uint16_t Port, unsigned Width, uint64_t Value) override;
  // A stopped timer, the index and data ports and PM1 control read the same until written;
  // a running, alternating or scripted timer and a decoy may change at every read.
  uint64_t IoPollSteadyUntilNs(uint16_t Port) override;
  void IoPollRepeated(uint16_t Port, uint64_t Reads) override;

  // The hardware's ports (not what the registers say now).
  uint16_t Pm1ControlPort() const { return Pm1Port_; }
  uint16_t PmTimerPort() const { return TimerPort_; }
  void SetPmTimerPort(uint16_t Port);  // the platform's timer, registers and port; 0: no timer
  // What registers LowIndex and LowIndex + 1 name, and the OS aiming them at Port.
  uint16_t RegisterPort(uint8_t LowIndex) const;
  void AimRegisters(uint8_t LowIndex, uint16_t Port);
  // A port of the OS's own that registers may be aimed at: nothing there (reads all ones), a
  // value that alternates between two counts, or a counter running 64 times the timer's rate.
  enum class DecoyKind : uint8_t { Nothing, Alternating, Fast };
  uint16_t DecoyPort = 0;
  DecoyKind Decoy = DecoyKind::Nothing;
  uint64_t DecoyReads = 0;
  void SetSleepType(uint8_t SleepType);
  uint8_t SleepType() const { return static_cast<uint8_t>((Pm1Control >> 10) & 7); }

  // The timer's count at a virtual time: TimerStart plus elapsed ticks, modulo 2^32.
  uint32_t TimerAt(uint64_t Ns) const;
  uint32_t TimerStart = 0;
  // Values the next timer reads return, in order, before the clock takes over again.
  std::deque<uint32_t> ScriptedTimerReads;
  // A timer that stopped counting reads this value for ever (after the scripted reads).
  bool TimerStopped = false;
  uint32_t StoppedValue = 0;
  // A timer port whose reads give two values in turn (after the scripted reads), as a port the
  // OS aimed registers 0x64/0x65 at might, the first read the first value. One count apart, a
  // delay whose first reading is the lower value never sees a microsecond pass nor the count
  // stop; one whose first reading is the higher value takes the next as a wrap and ends.
  bool TimerAlternating = false;
  std::array<uint32_t, 2> AlternatingValues{0x00FF0000, 0x00FF0001};
  // The index register 0xCD6 as the last write left it (what the OS would find there), and
  // putting a value there without an access (what the OS left before an SMI).
  uint8_t IndexRegister() const { return Index_; }
  void SetIndexRegister(uint8_t Index) { Index_ = Index; }
  uint64_t TimerReads = 0;

  std::array<uint8_t, 256> Registers{};
  uint16_t Pm1Control = 0;

 private:
  Bus& Bus_;
  uint16_t Pm1Port_ = 0;
  uint16_t TimerPort_ = 0;
  uint8_t Index_ = 0;
  QuarlPmIo* Previous_ = nullptr;
};

}  // namespace Sim
