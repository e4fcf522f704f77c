// The POST-code display on I/O ports 0x80 and 0xE0: records every code written and
// recognises the SMM driver's fatal stop. After 0xDEAD on 0xE0 and a code on 0x80, a next
// write on 0x80 that starts the rotating halt pattern means the driver will never return:
// the display lets one full cycle of the pattern (six codes and their waits) run on virtual
// time and, when the driver starts the second cycle, throws Sim::MachineHalted{code}. While
// the pattern runs, each pause hint costs HaltPauseNs, so a wait of 2.5 ticks per core hertz
// (seconds of virtual time) takes a few thousand passes rather than tens of millions.
#pragma once

#include <cstdint>
#include <vector>

#include "Simulator/Bus.h"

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
  std::vector<uint32_t> Port80Codes() const;  // values written to port 0x80, in order
  bool Halted = false;                // the last run ended in a fatal stop
  uint32_t HaltCode = 0;
  uint64_t HaltPauseNs = 1000000;
  void Clear();

  bool IoWrite(uint16_t Port, unsigned Width, uint64_t Value) override;
  bool IoRead(uint16_t Port, unsigned Width, uint64_t& Value) override;

 private:
  enum class State : uint8_t { Idle, Marker, Announced, Pattern };
  static uint32_t PatternValue(uint32_t Code, unsigned Step);  // Step 1..6
  Bus& Bus_;
  State State_ = State::Idle;
  uint32_t Code_ = 0;
  unsigned Step_ = 0;
  uint64_t SavedPause_ = 0;
  PostCodePorts* Previous_ = nullptr;
};

}  // namespace Sim
