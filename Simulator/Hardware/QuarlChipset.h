// SPDX-License-Identifier: BSD-2-Clause-Patent
// The Quarl chipset behind its PCI-to-PCI bridge: configuration space of device 0, function 0
// on the chipset's bus with the register window (32-bit index at 0xE0, data bytes 0xE4 to
// 0xE7), a register file of 32-bit chipset registers, two XHCI controllers whose ports have
// states that follow writes to their control fields and port event-clear registers that are
// write-to-clear, the controllers' command-busy bit, and
// the SMU service-request mailbox. All timing is on the bus's virtual clock.
//
// The chipset answers on the bus its bridge names in its secondary bus register (or on a
// fixed bus when no bridge is given), as a real chipset behind a bridge does, and not at all
// while the bridge's subordinate bus is below its secondary bus.
//
// What the hardware refuses is recorded on the bus as a violation and then handled as the
// hardware would: a store to the index register that is not one 32-bit store at 0xE0 selects
// nothing; a data access that runs past 0xE7 reads all ones or is dropped; an SMU mailbox write
// while the mailbox is not ready, a second request while one is pending, and a command register
// write while the controller's previous command is busy are all dropped.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Simulator/Hardware/Bus.h"

namespace Sim {

class PciBridge;

class QuarlChipset : public Device {
 public:
  static constexpr uint64_t kEcamBase = 0xE0000000;
  static constexpr uint32_t kIndexOffset = 0xE0;
  static constexpr uint32_t kDataOffset = 0xE4;

  // Register map the model gives behaviour to.
  static constexpr uint32_t kControllerStride = 0x100000;
  static constexpr uint32_t kPortStatus = 0x03101128;   // + p * 0x80 (+ i * stride)
  static constexpr uint32_t kPortControl = 0x0310112C;  // + p * 0x80
  static constexpr uint32_t kPortStride = 0x80;
  static constexpr uint32_t kPortEventClear = 0x03101130;  // + p * 0x80: write-to-clear
  static constexpr uint32_t kCommandStatus = 0x03101020;  // bit 8 busy
  static constexpr uint32_t kSmuMessage = 0x03B10530;
  static constexpr uint32_t kSmuResponse = 0x03B1057C;
  static constexpr uint32_t kSmuArgument0 = 0x03B109C4;
  static constexpr unsigned kControllers = 2;
  static constexpr unsigned kPorts = 8;

  // Port states (low four bits of the port's status register).
  static constexpr uint32_t kPortStateInUse = 3;
  static constexpr uint32_t kPortStateShut = 4;

  struct Port {
    bool InUse = false;       // a device is attached and running
    uint32_t IdleState = 2;   // state shown when powered without a device
    bool NeverShuts = false;  // the port ignores a shut request (a faulty port)
    uint32_t State = 2;       // current state
    bool ShutPending = false;
    uint64_t ShutAtNs = 0;
  };

  enum class SmuBehavior : uint8_t {
    Answer,  // Response takes Value after DelayNs, argument registers take Results
    Assert,  // Response takes 0xFC after DelayNs
    Silent,  // Response stays 0: the SMU never answers
  };
  struct SmuAnswer {
    SmuBehavior Behavior = SmuBehavior::Answer;
    uint64_t DelayNs = 20000;
    uint32_t Value = 1;
    bool SetResults = false;
    std::array<uint32_t, 6> Results{};
  };
  struct SmuRequest {
    uint32_t Number;
    std::array<uint32_t, 6> Arguments;
    uint64_t SentNs;
    bool Answered = false;
    uint64_t AnsweredNs = 0;
    uint32_t Response = 0;
  };

  // A window access as the chipset saw it (register = selected index, lane = byte lane).
  struct WindowAccess {
    bool Write;
    uint32_t Register;
    unsigned Width;
    unsigned Lane;
    uint32_t Value;
    uint64_t TimeNs;
  };

  QuarlChipset(Bus& B, PciBridge* Bridge, uint8_t FixedBus = 0);
  ~QuarlChipset() override;
  QuarlChipset(const QuarlChipset&) = delete;
  QuarlChipset& operator=(const QuarlChipset&) = delete;
  static QuarlChipset& Current();

  bool MemRead(uint64_t Address, unsigned Width, uint64_t& Value) override;
  bool MemWrite(uint64_t Address, unsigned Width, uint64_t Value) override;
  // A poll of a register through the window (index store, then a 32-bit read of the data
  // register) reads the same until the next thing virtual time brings: a port's shut, a
  // command's end, the SMU's answer or its mailbox becoming ready.
  uint64_t IndexedPollSteadyUntilNs(uint64_t IndexAddress, uint32_t Index, uint64_t DataAddress) override;
  void IndexedPollRepeated(uint64_t Polls, uint64_t FirstReadNs, uint64_t PeriodNs) override;

  // The bus the chipset answers on now.
  uint8_t ChipsetBus() const;
  // The window's index register (one register, on whatever bus the chipset answers), read and
  // set without an access: what the OS finds there, and what it left before an SMI.
  uint32_t IndexRegister() const { return Index_; }
  void SetIndexRegister(uint32_t Index) { Index_ = Index; }

  // Register file. Peek reads without side effects (state as of now); Set puts a power-on
  // value. Registers never written read 0.
  uint32_t Peek(uint32_t Register);
  void Set(uint32_t Register, uint32_t Value) { File_[Register] = Value; }
  // Every register that holds a value or has behaviour (ports, mailbox), as of now: (register,
  // value) pairs in register order.
  using Registers = std::vector<std::pair<uint32_t, uint32_t>>;
  Registers Snapshot();

  // Ports.
  Port& PortOf(unsigned Controller, unsigned PortNumber) {
    NextDueNs_ = 0;  // the caller may change what is pending: looked at again on the next access
    return Ports_.at(Controller).at(PortNumber);
  }
  void SetPortInUse(unsigned Controller, unsigned PortNumber, bool InUse);
  uint64_t PortShutDelayNs = 50000;  // a shut port reports state 4 after this time

  // Command-busy bit (bit 8 of 0x03101020 of each controller).
  uint64_t CommandDelayNs = 3000;
  bool CommandNeverCompletes = false;
  uint64_t CommandsStarted = 0;
  // Whether a controller's command is still running at virtual time Ns.
  bool CommandBusyAt(unsigned Controller, uint64_t Ns) const {
    return Controller < kControllers && CommandBusy_[Controller] && (CommandNeverCompletes || Ns < CommandDoneNs_[Controller]);
  }

  // SMU mailbox.
  SmuAnswer SmuDefault;
  std::map<uint32_t, SmuAnswer> SmuAnswers;  // by request number, overriding the default
  uint64_t SmuReadyAtNs = 0;  // Response reads 0xFFFFFFFF before this time (~0ull: never ready)
  std::vector<SmuRequest> SmuRequests;

  std::vector<WindowAccess> Accesses;
  bool LogAccesses = true;
  uint64_t WindowAccesses = 0;  // accesses the window answered (its index and data), logged or not

  // Told of every write that reaches a register (Register) or the window's index register
  // (Index true), after it took effect: who wrote what, for a model that watches the chipset.
  std::function<void(bool Index, uint32_t Register)> OnWrite;

  // Power. KeepPowerOnState takes the chipset as it is now (the board's fixed state before any
  // driver ran) as its power-on state; LosePower puts every register, the index, the ports,
  // the controllers' command state and the mailbox back to it, as a loss of power in S3 does.
  // The request log and the behaviour set for the SMU and the ports stay.
  void KeepPowerOnState();
  void LosePower();

 private:
  bool Decode(uint64_t Address, uint32_t& Offset) const;
  uint32_t ReadRegister(uint32_t Register);
  // Address, Width, Stored: the window store that made the write, for the trace line of a
  // violation (formatted only when there is one).
  void WriteRegister(uint32_t Register, uint32_t Value, uint64_t Address, unsigned Width, uint64_t Stored);
  std::string AccessText(bool Write, uint64_t Address, unsigned Width, uint64_t Value) const;
  // Controller and port of a port status or control register; false when it is neither.
  static bool PortRegister(uint32_t Register, uint32_t Base, unsigned& Controller, unsigned& PortNumber);
  static bool ControllerRegister(uint32_t Register, uint32_t Base, unsigned& Controller);
  void Advance();  // applies what virtual time has made happen by now
  uint32_t PeekNow(uint32_t Register) const;  // Peek once Advance has run
  uint32_t Stored(uint32_t Register) const;    // the file's value (0: never written)

  Bus& Bus_;
  PciBridge* Bridge_;
  uint8_t FixedBus_;
  uint32_t Index_ = 0;
  std::map<uint32_t, uint32_t> File_;
  std::array<std::array<Port, kPorts>, kControllers> Ports_{};
  std::array<uint64_t, kControllers> CommandDoneNs_{};
  std::array<bool, kControllers> CommandBusy_{};
  // The earliest time a port's shut or a command's end falls due (0: look at every one on the
  // next access): a poll between such times costs no pass over the ports.
  uint64_t NextDueNs_ = 0;
  // The file entry read last: a poll reads the same register again and again. Entries are never
  // erased, so the iterator holds until the file is replaced (loss of power).
  mutable std::map<uint32_t, uint32_t>::const_iterator Last_;
  mutable bool LastValid_ = false;
  bool SmuPending_ = false;
  uint64_t SmuAnswerNs_ = 0;
  std::array<uint8_t, 4096> ConfigBytes_{};  // the rest of the function's configuration space
  struct PowerOnState {
    uint32_t Index = 0;
    std::map<uint32_t, uint32_t> File;
    std::array<std::array<Port, kPorts>, kControllers> Ports{};
    std::array<uint8_t, 4096> ConfigBytes{};
  };
  PowerOnState PowerOn_;
  QuarlChipset* Previous_ = nullptr;
};

}  // namespace Sim
