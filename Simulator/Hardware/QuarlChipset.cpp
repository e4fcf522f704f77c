// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Simulator/Hardware/QuarlChipset.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "Simulator/Common/HexText.h"
#include "Simulator/Hardware/PciBridge.h"

namespace Sim {

namespace {
// Each constructor stores itself here and keeps the value it replaced; the destructor restores
// that value only while this chipset is still the current one.
QuarlChipset* gCurrentChipset = nullptr;
// Busy bit of a command status register. A write with it set starts a command, and reads show it
// until CommandDoneNs_ passes.
constexpr uint32_t kCommandBusy = 1u << 8;
// Low four bits of a port status or control register hold the port state.
constexpr uint32_t kPortStateMask = 0xF;
constexpr uint32_t kPortControlPowerOn = 1;
constexpr uint32_t kSmuAssert = 0xFC;
// Controller 0's further command registers; ControllerRegister adds the controller stride for the
// others. While a command is busy, writes to these are refused like writes to the status register.
constexpr uint32_t kCommandRegisters[] = {0x03101504, 0x03101508, 0x0310150C, 0x03101510};

}  // namespace

QuarlChipset::QuarlChipset(Bus& B, PciBridge* Bridge, uint8_t FixedBus)
    : Bus_(B), Bridge_(Bridge), FixedBus_(FixedBus), Previous_(gCurrentChipset) {
  gCurrentChipset = this;
  ConfigBytes_[0x00] = 0x51;  // vendor and device identification of the chipset function
  ConfigBytes_[0x01] = 0x1E;
  ConfigBytes_[0x02] = 0x02;
  ConfigBytes_[0x03] = 0x51;
  // Taken after the identification bytes are set, so LosePower restores them.
  KeepPowerOnState();
  Bus_.Attach(this);
}

void QuarlChipset::KeepPowerOnState() {
  // Settles shutdowns and commands already due, so the saved port states are those of this moment.
  // Busy commands and SMU state are not saved; LosePower clears them.
  Advance();
  PowerOn_ = {Index_, File_, Ports_, ConfigBytes_};
}

void QuarlChipset::LosePower() {
  Index_ = PowerOn_.Index;
  File_ = PowerOn_.File;
  // Last_ is an iterator into File_, which is replaced just below, so the one-entry lookup cache
  // must be dropped.
  LastValid_ = false;
  Ports_ = PowerOn_.Ports;
  ConfigBytes_ = PowerOn_.ConfigBytes;
  CommandBusy_ = {};
  CommandDoneNs_ = {};
  // 0 makes the next Advance do its full scan.
  NextDueNs_ = 0;
  SmuPending_ = false;
}

QuarlChipset::~QuarlChipset() {
  Bus_.Detach(this);
  if (gCurrentChipset == this) gCurrentChipset = Previous_;
}

QuarlChipset& QuarlChipset::Current() {
  if (gCurrentChipset == nullptr) throw std::logic_error("no simulated Quarl chipset");
  return *gCurrentChipset;
}

// Behind a bridge, the chipset moves with the bridge's secondary bus number, so renumbering the
// bridge moves it and LosePower on the bridge, which zeroes that number, hides it.
uint8_t QuarlChipset::ChipsetBus() const { return Bridge_ != nullptr ? Bridge_->SecondaryBus() : FixedBus_; }

bool QuarlChipset::Decode(uint64_t Address, uint32_t& Offset) const {
  const uint8_t B = ChipsetBus();
  // Behind a bridge the chipset is reachable only once the bridge has a secondary bus.
  if (Bridge_ != nullptr && B == 0) return false;
  // A bridge forwards configuration cycles only to buses from its secondary to its subordinate.
  if (Bridge_ != nullptr && Bridge_->SubordinateBus() < B) return false;
  // For example, secondary bus 3 (subordinate 3 or more) puts the function at 0xE0300000, and
  // offset 0xB8 is then 0xE03000B8.
  const uint64_t Function = kEcamBase + (static_cast<uint64_t>(B) << 20);  // device 0, function 0
  if (Address < Function || Address >= Function + 0x1000) return false;
  Offset = static_cast<uint32_t>(Address - Function);
  return true;
}

// Tries each controller in turn and returns the first whose port range holds Register. A Register
// below that controller's base wraps to a huge Offset and fails the range test.
bool QuarlChipset::PortRegister(uint32_t Register, uint32_t Base, unsigned& Controller, unsigned& PortNumber) {
  for (unsigned I = 0; I < kControllers; ++I) {
    const uint32_t Offset = Register - (Base + I * kControllerStride);  // wraps when below
    if (Offset % kPortStride == 0 && Offset / kPortStride < kPorts) {
      Controller = I;
      PortNumber = Offset / kPortStride;
      return true;
    }
  }
  return false;
}

bool QuarlChipset::ControllerRegister(uint32_t Register, uint32_t Base, unsigned& Controller) {
  for (unsigned I = 0; I < kControllers; ++I) {
    if (Register == Base + I * kControllerStride) {
      Controller = I;
      return true;
    }
  }
  return false;
}

// Clears any pending shut, so the new in-use state shows at once.
void QuarlChipset::SetPortInUse(unsigned Controller, unsigned PortNumber, bool InUse) {
  Port& P = PortOf(Controller, PortNumber);
  P.InUse = InUse;
  P.ShutPending = false;
  P.State = InUse ? kPortStateInUse : P.IdleState;
}

// Time is applied lazily, on access. NextDueNs_ caches the earliest pending port shut or command
// completion, with ~0 meaning none, so most calls skip the scan. The SMU answer is checked on
// every call regardless.
void QuarlChipset::Advance() {
  const uint64_t Now = Bus_.NowNs();
  if (Now >= NextDueNs_) {
    uint64_t Next = ~0ull;
    for (auto& Controller : Ports_) {
      for (Port& P : Controller) {
        if (P.ShutPending && Now >= P.ShutAtNs) {
          P.ShutPending = false;
          P.State = kPortStateShut;
        }
        if (P.ShutPending) Next = std::min(Next, P.ShutAtNs);
      }
    }
    for (unsigned I = 0; I < kControllers; ++I) {
      if (CommandBusy_[I] && !CommandNeverCompletes && Now >= CommandDoneNs_[I]) CommandBusy_[I] = false;
      // A command that never completes stays due: looked at on every access, as the flag may change.
      if (CommandBusy_[I]) Next = std::min(Next, CommandDoneNs_[I]);
    }
    NextDueNs_ = Next;
  }
  if (SmuPending_ && !SmuRequests.empty() && Now >= SmuAnswerNs_) {
    // Only the latest request can be pending, since a message sent while one is pending is
    // refused. A Silent answer never comes, so the mailbox stays pending.
    SmuRequest& R = SmuRequests.back();
    auto It = SmuAnswers.find(R.Number);
    const SmuAnswer& A = It != SmuAnswers.end() ? It->second : SmuDefault;
    if (A.Behavior != SmuBehavior::Silent && Now >= SmuAnswerNs_) {
      const uint32_t Response = A.Behavior == SmuBehavior::Assert ? kSmuAssert : A.Value;
      File_[kSmuResponse] = Response;
      if (A.Behavior == SmuBehavior::Answer && A.SetResults) {
        for (unsigned K = 0; K < 6; ++K) File_[kSmuArgument0 + 4 * K] = A.Results[K];
      }
      R.Answered = true;
      // Records the due time rather than Now, because the access that notices the answer may come
      // later.
      R.AnsweredNs = SmuAnswerNs_;
      R.Response = Response;
      SmuPending_ = false;
    }
  }
}

// Peek advances time first. PeekNow uses the state as last advanced, which lets Snapshot read
// every register at one instant.
uint32_t QuarlChipset::Peek(uint32_t Register) {
  Advance();
  return PeekNow(Register);
}

// One-entry cache of the last lookup. std::map iterators stay valid when other keys are inserted,
// so only replacing File_ invalidates it. A register absent from the file reads 0 and is not
// cached.
uint32_t QuarlChipset::Stored(uint32_t Register) const {
  if (LastValid_ && Last_->first == Register) return Last_->second;
  auto It = File_.find(Register);
  if (It == File_.end()) return 0;
  Last_ = It;
  LastValid_ = true;
  return It->second;
}

uint32_t QuarlChipset::PeekNow(uint32_t Register) const {
  unsigned I = 0;
  unsigned P = 0;
  const uint32_t Stored = this->Stored(Register);
  // The stored bits are kept and the state field is replaced by the port's live state.
  if (PortRegister(Register, kPortStatus, I, P)) return (Stored & ~kPortStateMask) | Ports_[I][P].State;
  if (ControllerRegister(Register, kCommandStatus, I)) return (Stored & ~kCommandBusy) | (CommandBusy_[I] ? kCommandBusy : 0);
  // Until SmuReadyAtNs passes, Response reads all ones whatever is stored.
  if (Register == kSmuResponse && Bus_.NowNs() < SmuReadyAtNs) return 0xFFFFFFFFu;
  return Stored;
}

QuarlChipset::Registers QuarlChipset::Snapshot() {
  Advance();  // once: the snapshot is of one moment
  // The registers with behaviour, in order, merged with the file's (which is in order too).
  std::array<uint32_t, kControllers*(kPorts + 1)> Behaviour{};
  size_t N = 0;
  for (unsigned I = 0; I < kControllers; ++I) {
    Behaviour[N++] = kCommandStatus + I * kControllerStride;
    for (unsigned P = 0; P < kPorts; ++P) Behaviour[N++] = kPortStatus + P * kPortStride + I * kControllerStride;
  }
  std::sort(Behaviour.begin(), Behaviour.end());
  Registers Out;
  Out.reserve(File_.size() + Behaviour.size());
  auto It = File_.begin();
  size_t B = 0;
  while (It != File_.end() || B < Behaviour.size()) {
    uint32_t Register;
    // Merges two ascending lists, File_ being a std::map. A register in both is emitted once, so
    // file {0x10, 0x20} and behaviour {0x20, 0x30} give 0x10, 0x20, 0x30. Registers with behaviour
    // appear even when never written.
    if (B == Behaviour.size() || (It != File_.end() && It->first <= Behaviour[B])) {
      Register = It->first;
      if (B < Behaviour.size() && Behaviour[B] == Register) ++B;
      ++It;
    } else {
      Register = Behaviour[B++];
    }
    Out.emplace_back(Register, PeekNow(Register));
  }
  return Out;
}

uint32_t QuarlChipset::ReadRegister(uint32_t Register) { return Peek(Register); }

// Value is the whole 32-bit register after the byte-lane merge. Address, Width and Written serve
// only the lane mask and violation text. The checks run in order: port registers, command busy,
// mailbox readiness, pending SMU request.
void QuarlChipset::WriteRegister(uint32_t Register, uint32_t Value, uint64_t Address, unsigned Width, uint64_t Written) {
  const auto Access = [&] { return AccessText(true, Address, Width, Written); };
  Advance();
  const uint64_t Now = Bus_.NowNs();
  unsigned I = 0;
  unsigned P = 0;
  if (PortRegister(Register, kPortStatus, I, P)) {
    File_[Register] = Value & ~kPortStateMask;  // the state field is the port's own
    return;
  }
  if (PortRegister(Register, kPortControl, I, P)) {
    File_[Register] = Value;
    Port& Pt = Ports_[I][P];
    const uint32_t Field = Value & kPortStateMask;
    // A shut takes effect PortShutDelayNs later, through Advance. NextDueNs_ is lowered so the
    // next Advance does not skip the scan. Power-on cancels a pending shut; other field values are
    // only stored.
    if (Field == kPortStateShut && !Pt.NeverShuts && Pt.State != kPortStateShut) {
      // Shutting cuts the port's power: a device on it stops being in use.
      Pt.InUse = false;
      Pt.ShutPending = true;
      Pt.ShutAtNs = Now + PortShutDelayNs;
      NextDueNs_ = std::min(NextDueNs_, Pt.ShutAtNs);
    } else if (Field == kPortControlPowerOn) {
      Pt.ShutPending = false;
      Pt.State = Pt.InUse ? kPortStateInUse : Pt.IdleState;
    }
    return;
  }
  if (PortRegister(Register, kPortEventClear, I, P)) {
    // Write-to-clear: a 1 written in a byte lane of the store clears that bit; nothing sets one
    // in this model, so the register reads 0.
    const unsigned Lane = static_cast<unsigned>(Address & 3);
    // The mask is needed because Value carries the register's other stored bytes from the merge.
    // For an 8-bit write at lane 1, Lanes is 0xFF00, so only bits 8-15 of Value can clear.
    const uint32_t Lanes = Width >= 32 ? ~0u : ((1u << Width) - 1) << (8 * Lane);
    File_[Register] = Stored(Register) & ~(Value & Lanes);
    return;
  }
  bool CommandRegister = ControllerRegister(Register, kCommandStatus, I);
  for (uint32_t Base : kCommandRegisters) CommandRegister = CommandRegister || ControllerRegister(Register, Base, I);
  if (CommandRegister && CommandBusy_[I]) {
    // The controller takes no command while the previous one runs: the write is lost.
    Bus_.RecordViolation("XHCI" + std::to_string(I), "command register " + Hex(Register) + " written while the previous command is still busy (bit 8 of " + Hex(kCommandStatus + I * kControllerStride) + " set)", Access());
    return;
  }
  if (ControllerRegister(Register, kCommandStatus, I)) {
    // The busy bit is never stored; reads take it from CommandBusy_. Each start lasts
    // CommandDelayNs and counts in CommandsStarted.
    File_[Register] = Value & ~kCommandBusy;
    if ((Value & kCommandBusy) != 0) {
      CommandBusy_[I] = true;
      CommandDoneNs_[I] = Now + CommandDelayNs;
      NextDueNs_ = std::min(NextDueNs_, CommandDoneNs_[I]);
      ++CommandsStarted;
    }
    return;
  }
  // Message, Response and the six argument registers at kSmuArgument0 + 0, 4, ..., 20.
  const bool Mailbox = Register == kSmuMessage || Register == kSmuResponse ||
                       (Register >= kSmuArgument0 && Register < kSmuArgument0 + 24 && Register % 4 == 0);
  if (Mailbox && Now < SmuReadyAtNs) {
    // Before the mailbox is ready (Response reads 0xFFFFFFFF) it takes no write.
    Bus_.RecordViolation("SMU mailbox", "mailbox register " + Hex(Register) + " written while the mailbox is not ready (Response reads 0xFFFFFFFF)", Access());
    return;
  }
  if (Register == kSmuMessage && SmuPending_) {
    // The SMU takes one request at a time: a second one while the first is pending is lost.
    Bus_.RecordViolation("SMU mailbox", "request " + Hex(Value) + " sent while request " + Hex(SmuRequests.back().Number) + " is still pending", Access());
    return;
  }
  if (Register == kSmuMessage) {
    File_[Register] = Value;
    SmuRequest R{Value, {}, Now};
    // The arguments are captured when the message is sent, so later writes to them do not change
    // this request. The answer delay comes from SmuAnswers for this message number, else
    // SmuDefault.
    for (unsigned K = 0; K < 6; ++K) R.Arguments[K] = Peek(kSmuArgument0 + 4 * K);
    SmuRequests.push_back(R);
    auto It = SmuAnswers.find(Value);
    const SmuAnswer& A = It != SmuAnswers.end() ? It->second : SmuDefault;
    SmuPending_ = true;
    SmuAnswerNs_ = Now + A.DelayNs;
    return;
  }
  File_[Register] = Value;
}

std::string QuarlChipset::AccessText(bool Write, uint64_t Address, unsigned Width, uint64_t Value) const {
  return Bus::FormatRecord({Bus_.NowNs(), Write ? AccessKind::MemWrite : AccessKind::MemRead, static_cast<uint8_t>(Width), Address, Value}, {});
}

bool QuarlChipset::MemRead(uint64_t Address, unsigned Width, uint64_t& Value) {
  uint32_t Offset = 0;
  if (!Decode(Address, Offset)) return false;
  ++WindowAccesses;
  const unsigned Bytes = Width / 8;
  if (Offset >= kIndexOffset && Offset < kIndexOffset + 4) {
    // Shifted by 8 bits per byte of offset: an 8-bit read at 0xBA returns the index shifted right
    // by 16.
    Value = static_cast<uint64_t>(Index_) >> (8 * (Offset - kIndexOffset));
    return true;
  }
  if (Offset >= kDataOffset && Offset < kDataOffset + 4) {
    const unsigned Lane = Offset - kDataOffset;
    // For example, a 32-bit read at lane 2 (2 + 4 > 4) gets all ones, while a 16-bit read there is
    // served.
    if (Lane + Bytes > 4) {
      // A read across the end of the data register is no register read: the host bridge
      // answers it with all ones and no register is touched.
      Bus_.RecordViolation("Quarl chipset window", std::to_string(Width) + "-bit read at data lane " + std::to_string(Lane) + " runs past the data register", AccessText(false, Address, Width, 0));
      Value = ~0ull;
      return true;
    }
    // Goes through Peek, so due shutdowns, commands and SMU answers are applied before the read.
    const uint32_t Register = ReadRegister(Index_);
    Value = static_cast<uint64_t>(Register) >> (8 * Lane);
    if (LogAccesses) Accesses.push_back({false, Index_, Width, Lane, static_cast<uint32_t>(Value), Bus_.NowNs()});
    return true;
  }
  // Other offsets read the plain configuration bytes, little-endian. Bytes past the end of
  // ConfigBytes_ read as 0.
  Value = 0;
  for (unsigned B = 0; B < Bytes && Offset + B < ConfigBytes_.size(); ++B) {
    Value |= static_cast<uint64_t>(ConfigBytes_[Offset + B]) << (8 * B);
  }
  return true;
}

uint64_t QuarlChipset::IndexedPollSteadyUntilNs(uint64_t IndexAddress, uint32_t Index, uint64_t DataAddress) {
  uint32_t IndexAt = 0;
  uint32_t DataAt = 0;
  // Returns 0 unless these are this chipset's index and data registers with Index already
  // selected. Otherwise it returns the earliest time a read of the selected register could change
  // (pending shut, completing command, non-silent SMU answer, mailbox readiness), or ~0 when
  // nothing is pending.
  if (!Decode(IndexAddress, IndexAt) || !Decode(DataAddress, DataAt) || IndexAt != kIndexOffset ||
      DataAt != kDataOffset || Index_ != Index) {
    return 0;
  }
  Advance();
  const uint64_t Now = Bus_.NowNs();
  uint64_t Until = ~0ull;
  for (const auto& Controller : Ports_) {
    for (const Port& P : Controller) {
      if (P.ShutPending) Until = std::min(Until, P.ShutAtNs);
    }
  }
  for (unsigned I = 0; I < kControllers; ++I) {
    if (CommandBusy_[I] && !CommandNeverCompletes) Until = std::min(Until, CommandDoneNs_[I]);
  }
  if (SmuPending_ && !SmuRequests.empty()) {
    auto It = SmuAnswers.find(SmuRequests.back().Number);
    const SmuAnswer& A = It != SmuAnswers.end() ? It->second : SmuDefault;
    if (A.Behavior != SmuBehavior::Silent) Until = std::min(Until, SmuAnswerNs_);
  }
  if (Now < SmuReadyAtNs) Until = std::min(Until, SmuReadyAtNs);
  return Until;
}

void QuarlChipset::IndexedPollRepeated(uint64_t Polls, uint64_t FirstReadNs, uint64_t PeriodNs) {
  // Accounts for Polls skipped index-store/data-read pairs without Advance. Each logged read
  // carries the current value, with times spaced PeriodNs apart.
  WindowAccesses += 2 * Polls;
  if (LogAccesses) {
    const uint32_t Value = PeekNow(Index_);
    for (uint64_t K = 0; K < Polls; ++K) Accesses.push_back({false, Index_, 32, 0, Value, FirstReadNs + K * PeriodNs});
  }
  if (OnWrite) OnWrite(true, Index_);  // the last of the index stores
}

bool QuarlChipset::MemWrite(uint64_t Address, unsigned Width, uint64_t Value) {
  uint32_t Offset = 0;
  if (!Decode(Address, Offset)) return false;
  ++WindowAccesses;
  const unsigned Bytes = Width / 8;
  if (Offset >= kIndexOffset && Offset < kIndexOffset + 4) {
    // The index register latches only a whole 32-bit store; any other store selects nothing.
    if (Offset != kIndexOffset || Width != 32) {
      Bus_.RecordViolation("Quarl chipset window", std::to_string(Width) + "-bit store to the index register at offset " + Hex(Offset) + " selects no register", AccessText(true, Address, Width, Value));
      return true;
    }
    Index_ = static_cast<uint32_t>(Value);
    if (OnWrite) OnWrite(true, Index_);
    return true;
  }
  if (Offset >= kDataOffset && Offset < kDataOffset + 4) {
    const unsigned Lane = Offset - kDataOffset;
    if (Lane + Bytes > 4) {
      Bus_.RecordViolation("Quarl chipset window", std::to_string(Width) + "-bit store at data lane " + std::to_string(Lane) + " runs past the data register; dropped", AccessText(true, Address, Width, Value));
      return true;
    }
    // Byte lanes merge into the register as the hardware's byte enables do.
    uint32_t Register = Peek(Index_);
    for (unsigned B = 0; B < Bytes; ++B) {
      const unsigned S = 8 * (Lane + B);
      Register = (Register & ~(0xFFu << S)) | (static_cast<uint32_t>((Value >> (8 * B)) & 0xFF) << S);
    }
    // The log keeps the value as written, not the merged register.
    if (LogAccesses) Accesses.push_back({true, Index_, Width, Lane, static_cast<uint32_t>(Value), Bus_.NowNs()});
    WriteRegister(Index_, Register, Address, Width, Value);
    // Reported even when WriteRegister refused the write with a violation.
    if (OnWrite) OnWrite(false, Index_);
    return true;
  }
  // Reached only outside the index and data registers, so window accesses never touch ConfigBytes_
  // at 0xB8..0xBF. Bytes past the end are dropped.
  for (unsigned B = 0; B < Bytes && Offset + B < ConfigBytes_.size(); ++B) {
    ConfigBytes_[Offset + B] = static_cast<uint8_t>(Value >> (8 * B));
  }
  return true;
}

}  // namespace Sim
