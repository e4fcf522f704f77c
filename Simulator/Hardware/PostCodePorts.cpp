// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Simulator/Hardware/PostCodePorts.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "Simulator/Common/HexText.h"

namespace Sim {

namespace {
// Each constructor stores itself here and keeps the value it replaced; the destructor restores
// that value only while this object is still the current one.
PostCodePorts* gCurrentPostCodePorts = nullptr;
constexpr uint16_t kPort80 = 0x80;
constexpr uint16_t kPortE0 = 0xE0;
constexpr uint64_t kHaltMarker = 0xDEAD;
// First of the kPStates P-state definition MSRs, read in order by HaltWaitTicks.
constexpr uint32_t kMsrPStateDef0 = 0xC0010064;
constexpr unsigned kPStates = 8;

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

// Left is the number of announcements since From. Runs are taken from the newest backwards until
// Left is used up, then reversed. For example, runs {A,3},{B,2} with HaltsAnnounced 5 and From 1
// give Left 4, so the walk takes B 2 then A 2 and returns [{A,2},{B,2}]. A From at or above
// HaltsAnnounced gives an empty list.
std::vector<PostCodePorts::HaltRun> PostCodePorts::HaltsSince(uint64_t From) const {
  std::vector<HaltRun> Out;
  uint64_t Left = From < HaltsAnnounced ? HaltsAnnounced - From : 0;
  for (auto It = HaltRuns.rbegin(); It != HaltRuns.rend() && Left != 0; ++It) {
    const uint64_t Take = It->Count < Left ? It->Count : Left;
    Out.push_back({It->Code, Take});
    Left -= Take;
  }
  std::reverse(Out.begin(), Out.end());
  return Out;
}

void PostCodePorts::Clear() {
  Writes.clear();
  HaltCodes.clear();
  HaltRuns.clear();
  HaltsAnnounced = 0;
  Halted = false;
  HaltCode = 0;
  State_ = State::Idle;
}

// Puts the marker in bits 48-63 and the code in bits 16-47, rotates left by 8 bits per step, and
// keeps the low 32 bits. Step must be 1..6 so that Bits is never 0, which would make the right
// shift 64. For code 0x12345678, step 1 gives 0x780000DE.
uint32_t PostCodePorts::PatternValue(uint32_t Code, unsigned Step) {
  uint64_t V = (kHaltMarker << 48) | (static_cast<uint64_t>(Code) << 16);
  const unsigned Bits = 8 * Step;
  V = (V << Bits) | (V >> (64 - Bits));
  return static_cast<uint32_t>(V);
}

// Reads of either port are claimed and return 0.
bool PostCodePorts::IoRead(uint16_t Port, unsigned /*Width*/, uint64_t& Value) {
  if (Port != kPort80 && Port != kPortE0) return false;
  Value = 0;
  return true;
}

uint64_t PostCodePorts::HaltWaitTicks(const Bus& B) {
  // The core runs at the first enabled P-state: FID x 25 MHz for a divisor below 8 or above 60,
  // FID x 200 / DID MHz otherwise, nothing for DID 0; with no enabled P-state, 256 Hz.
  uint64_t Hz = 256;
  // For example, FID 144 with DID 8 gives 144 * 200 / 8 = 3600 MHz and so 9,000,000,000 ticks.
  // With no enabled P-state, 256 Hz gives 640 ticks.
  for (unsigned I = 0; I < kPStates; ++I) {
    auto It = B.Msrs.find(kMsrPStateDef0 + I);
    const uint64_t Msr = It == B.Msrs.end() ? 0 : It->second;
    // Bit 63 marks the P-state enabled. An MSR absent from the bus reads 0 and is skipped.
    if ((Msr >> 63) == 0) continue;
    const uint32_t Fid = Msr & 0xFF;
    const uint32_t Did = (Msr >> 8) & 0x3F;
    const uint32_t Mhz = Did == 0 ? 0 : (Did < 8 || Did > 60) ? Fid * 25 : Fid * 200 / Did;
    Hz = static_cast<uint64_t>(Mhz) * 1000000;
    break;
  }
  return Hz * 2500000 / 1000000;
}

void PostCodePorts::CheckPatternWrite(unsigned Width, uint64_t Value) {
  ++Step_;
  // Position cycles 1..6, so the seventh value is checked against step 1 again.
  const unsigned Position = (Step_ - 1) % 6 + 1;
  const uint32_t Expected = PatternValue(Code_, Position);
  const std::string Access = Bus::FormatRecord({Bus_.NowNs(), AccessKind::IoWrite, static_cast<uint8_t>(Width), kPort80, Value}, {});
  if (Width != 32 || Value != Expected) {
    Bus_.RecordViolation("halt display", "halt " + Hex(Code_) + " value " + std::to_string(Step_) + " should be the 32-bit " + Hex(Expected), Access);
  }
  const uint64_t Tsc = Bus_.TscNow();
  // The first value has no previous one to measure from. The gap must be strictly greater than the
  // wait, so with WaitTicks_ 640 a gap of exactly 640 is a violation.
  if (Step_ > 1 && Tsc - LastValueTsc_ <= WaitTicks_) {
    Bus_.RecordViolation("halt display", "halt " + Hex(Code_) + " value " + std::to_string(Step_) + " came " + std::to_string(Tsc - LastValueTsc_) +
                         " time-stamp ticks after the previous one; the wait is more than " + std::to_string(WaitTicks_), Access);
  }
  LastValueTsc_ = Tsc;
}

bool PostCodePorts::IoWrite(uint16_t Port, unsigned Width, uint64_t Value) {
  if (Port != kPort80 && Port != kPortE0) return false;
  // Both writes of an announcement, the marker and the code that follows it, are left out of
  // Writes in CountOnly mode.
  const bool Announcement = (Port == kPortE0 && Width == 16 && Value == kHaltMarker) || (Port == kPort80 && State_ == State::Marker);
  if (!(CountOnly && Announcement)) Writes.push_back({Bus_.NowNs(), Port, Width, Value});
  if (Port == kPortE0) {
    // Only a 16-bit marker arms the code write. Any other write to 0xE0 returns to Idle, even in
    // the middle of a pattern, which abandons that halt's check.
    State_ = (Width == 16 && Value == kHaltMarker) ? State::Marker : State::Idle;
    return true;
  }
  switch (State_) {
    case State::Marker:
      // The low 32 bits become the code whatever the width. Only a 32-bit code write moves on to
      // Announced, so after a narrower one no pattern is checked.
      Code_ = static_cast<uint32_t>(Value);
      if (!CountOnly) HaltCodes.push_back(Code_);
      if (!HaltRuns.empty() && HaltRuns.back().Code == Code_) {
        ++HaltRuns.back().Count;
      } else {
        HaltRuns.push_back({Code_, 1});
      }
      ++HaltsAnnounced;
      State_ = Width == 32 ? State::Announced : State::Idle;
      // The count includes this announcement: with 3, the third announcement in a row of one code
      // throws. Halted and HaltCode are set first so a caller that catches the exception can read
      // them.
      if (StopAfterRepeats != 0 && HaltRuns.back().Count >= StopAfterRepeats) {
        State_ = State::Idle;
        Halted = true;
        HaltCode = Code_;
        throw MachineHalted{Code_};
      }
      break;
    case State::Announced:
      // With a debug environment the driver returns and the next code is a test point, not a
      // pattern value; a halt that starts its pattern is checked value by value from here.
      if ((static_cast<uint32_t>(Value) >> 28) == 0xB && Value != PatternValue(Code_, 1)) {
        State_ = State::Idle;
        break;
      }
      // Entering the pattern resets the step count and reads the wait from the MSRs as they are
      // now; this write is then checked as value 1.
      State_ = State::Pattern;
      Step_ = 0;
      WaitTicks_ = HaltWaitTicks(Bus_);
      CheckPatternWrite(Width, Value);
      break;
    case State::Pattern:
      CheckPatternWrite(Width, Value);
      // Step_ exceeds 6 only on the seventh value, the first of the second cycle, which has
      // already been checked against position 1.
      if (Step_ > 6) {
        // The first cycle and its waits are done: the driver never returns.
        State_ = State::Idle;
        Halted = true;
        HaltCode = Code_;
        throw MachineHalted{Code_};
      }
      break;
    // Writes outside an announcement or pattern are only recorded above.
    case State::Idle:
      break;
  }
  return true;
}

}  // namespace Sim
