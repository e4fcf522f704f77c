// SPDX-License-Identifier: BSD-2-Clause-Patent
// The POST-code display on I/O ports 0x80 and 0xE0: records every code written and
// recognises the SMM driver's fatal stop. After 0xDEAD on 0xE0 (16 bits) and a 32-bit code on
// 0x80, a next write on 0x80 starts the rotating halt pattern: the driver will never return.
// The display follows one full cycle (six values, each a 32-bit write, each followed by its
// wait) and the first value of the second cycle, then throws Sim::MachineHalted{code}. Each
// value is checked against the pattern and its width, and the time-stamp ticks between two
// values must pass the halt's wait, 2.5 ticks per core hertz (the core frequency from the
// platform's P-state MSRs); a wrong value or width or a short wait is a violation.
#pragma once

#include <cstdint>
#include <vector>

#include "Simulator/Hardware/Bus.h"

namespace Sim {

class PostCodePorts : public Device {
 public:
  explicit PostCodePorts(Bus& B);
  ~PostCodePorts() override;
  static PostCodePorts& Current();

  struct Write {
    uint64_t TimeNs;
    uint16_t Port;
    unsigned Width;
    uint64_t Value;
  };
  std::vector<Write> Writes;          // every write to 0x80 and 0xE0, in order
  std::vector<uint32_t> HaltCodes;    // code of every halt announced (returned or not)
  // Every halt announced, as runs of one code announced again and again in a row, with the
  // number of announcements so far: what a long run keeps of its halts.
  struct HaltRun {
    uint32_t Code;
    uint64_t Count;
  };
  std::vector<HaltRun> HaltRuns;
  uint64_t HaltsAnnounced = 0;
  // A long run (fwsim) counts its halts and keeps nothing per halt: the announcements (0xDEAD on
  // 0xE0, the code on 0x80) are left out of Writes and HaltCodes, and only HaltRuns has them.
  bool CountOnly = false;
  // When not 0: a halt code announced this many times in a row stops the machine here, as the
  // halt's own pattern does (MachineHalted). With a debug environment each halt returns and the
  // driver announces it again without end; a campaign that only needs to know the machine is
  // stopped ends the run there instead of at its bound.
  uint64_t StopAfterRepeats = 0;
  // The halts announced since HaltsAnnounced was From, in runs of one code.
  std::vector<HaltRun> HaltsSince(uint64_t From) const;
  std::vector<uint32_t> Port80Codes() const;  // values written to port 0x80, in order
  bool Halted = false;                // the last run ended in a fatal stop
  uint32_t HaltCode = 0;
  // The wait the halt owes between two values, in time-stamp ticks, from the P-state MSRs.
  static uint64_t HaltWaitTicks(const Bus& B);
  void Clear();

  bool IoWrite(uint16_t Port, unsigned Width, uint64_t Value) override;
  bool IoRead(uint16_t Port, unsigned Width, uint64_t& Value) override;

 private:
  enum class State : uint8_t { Idle, Marker, Announced, Pattern };
  static uint32_t PatternValue(uint32_t Code, unsigned Step);  // Step 1..6
  void CheckPatternWrite(unsigned Width, uint64_t Value);
  Bus& Bus_;
  State State_ = State::Idle;
  uint32_t Code_ = 0;
  unsigned Step_ = 0;         // pattern values seen in this halt
  uint64_t LastValueTsc_ = 0;  // time-stamp counter at the last pattern value
  uint64_t WaitTicks_ = 0;
  PostCodePorts* Previous_ = nullptr;
};

}  // namespace Sim
