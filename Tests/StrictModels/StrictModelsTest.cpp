// SPDX-License-Identifier: BSD-2-Clause-Patent
// What the models refuse, as the hardware would, and record as violations.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Hal/Hal.h"
#include "Simulator/Firmware/Platform.h"
#include "Simulator/Hardware/PostCodePorts.h"
#include "Simulator/Firmware/QuarlBoard.h"

namespace {

constexpr uint64_t kWindow = 0xE0000000ull + (0x04ull << 20);  // the board's chipset on bus 4
constexpr uint32_t kRegister = 0x03101800;

void SelectAndWrite(uint32_t Register, uint32_t Value) {
  Hal::MmioWrite32(kWindow + 0xE0, Register);
  Hal::MmioWrite32(kWindow + 0xE4, Value);
}

struct Refusal {
  const char* Name;
  std::function<void()> Access;
  const char* Model;
  const char* What;
  uint32_t RegisterAfter;  // kRegister's value afterwards (set to 0x11223344 before)
};

TEST(StrictChipset, WindowAccessesTheHardwareRefuses) {
  const Refusal Cases[] = {
      {"8-bit index store selects nothing",
       [] {
         Hal::MmioWrite32(kWindow + 0xE0, kRegister);
         Hal::MmioWrite8(kWindow + 0xE0, 0x04);  // low byte 0x04 would select 0x03101804
         Hal::MmioWrite32(kWindow + 0xE4, 0x55667788);
       },
       "Quarl chipset window", "8-bit store to the index register at offset 0xE0 selects no register", 0x55667788},
      {"16-bit index store at 0xE2 selects nothing",
       [] {
         Hal::MmioWrite32(kWindow + 0xE0, kRegister);
         Hal::MmioWrite16(kWindow + 0xE2, 0x0000);
         Hal::MmioWrite32(kWindow + 0xE4, 0x01020304);
       },
       "Quarl chipset window", "16-bit store to the index register at offset 0xE2 selects no register", 0x01020304},
      {"16-bit data store past the data register is dropped",
       [] {
         Hal::MmioWrite32(kWindow + 0xE0, kRegister);
         Hal::MmioWrite16(kWindow + 0xE7, 0xAAAA);
       },
       "Quarl chipset window", "16-bit store at data lane 3 runs past the data register; dropped", 0x11223344},
  };
  for (const Refusal& C : Cases) {
    SCOPED_TRACE(C.Name);
    Sim::Platform P;
    Sim::QuarlBoard Board(P);
    Board.Chipset.Set(kRegister, 0x11223344);
    C.Access();
    const std::vector<Sim::Violation> Seen = P.bus.TakeViolations();
    ASSERT_EQ(Seen.size(), 1u);
    EXPECT_EQ(Seen[0].Model, C.Model);
    EXPECT_EQ(Seen[0].What, C.What);
    EXPECT_FALSE(Seen[0].Access.empty());
    EXPECT_EQ(Board.Chipset.Peek(kRegister), C.RegisterAfter);
    EXPECT_EQ(Board.Chipset.Peek(kRegister + 4), 0u);  // the 8-bit store did not select 0x03101804
  }
}

TEST(StrictChipset, DataReadPastTheDataRegisterReadsAllOnes) {
  Sim::Platform P;
  Sim::QuarlBoard Board(P);
  Board.Chipset.Set(kRegister, 0x11223344);
  Hal::MmioWrite32(kWindow + 0xE0, kRegister);
  EXPECT_EQ(Hal::MmioRead8(kWindow + 0xE7), 0x11);  // lane 3 alone is fine
  EXPECT_TRUE(P.bus.TakeViolations().empty());
  EXPECT_EQ(Hal::MmioRead16(kWindow + 0xE7), 0xFFFF);
  const std::vector<Sim::Violation> Seen = P.bus.TakeViolations();
  ASSERT_EQ(Seen.size(), 1u);
  EXPECT_EQ(Seen[0].What, "16-bit read at data lane 3 runs past the data register");
}

// The bridge forwards configuration cycles for its secondary to subordinate buses only.
TEST(StrictChipset, NoAnswerWhileTheSubordinateBusIsBelowTheSecondary) {
  struct Case {
    uint8_t Secondary, Subordinate;
    uint32_t VendorDevice;
    size_t Violations;
  } Cases[] = {
      {4, 4, 0x51021E51, 0},
      {4, 9, 0x51021E51, 0},
      {4, 3, 0xFFFFFFFF, 1},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(testing::Message() << "secondary " << int(C.Secondary) << " subordinate " << int(C.Subordinate));
    Sim::Platform P;
    Sim::QuarlBoard Board(P);
    Board.Bridge.SetBusNumbers(0, C.Secondary, C.Subordinate);
    EXPECT_EQ(Hal::MmioRead32(kWindow), C.VendorDevice);
    const std::vector<Sim::Violation> Seen = P.bus.TakeViolations();
    ASSERT_EQ(Seen.size(), C.Violations);
    if (!Seen.empty()) {
      EXPECT_EQ(Seen[0].Model, "PCI configuration");
      EXPECT_EQ(Seen[0].What, "read of bus 0x04 device 0x00 function 0 offset 0x000 that no function answers: all ones");
    }
  }
}

// The chipset window on bus 0 (a chipset bus that resolves to 0) reaches the host bridge's
// function, which has no such pair: the write goes nowhere and the read gives all ones.
TEST(StrictConfigWindow, UnclaimedFunctionReadsAllOnesAndDropsWrites) {
  Sim::Platform P;
  Hal::MmioWrite32(0xE00000E0, 0x03B1057C);
  EXPECT_EQ(Hal::MmioRead32(0xE00000E4), 0xFFFFFFFFu);
  EXPECT_EQ(Hal::MmioRead32(0xE00000E0), 0xFFFFFFFFu);  // the write was not kept anywhere
  const std::vector<Sim::Violation> Seen = P.bus.TakeViolations();
  ASSERT_EQ(Seen.size(), 3u);
  EXPECT_EQ(Seen[0].What, "write to bus 0x00 device 0x00 function 0 offset 0x0E0 that no function answers: dropped");
  EXPECT_EQ(Seen[0].Access, "100 W 32 0xE00000E0 0x03B1057C");
  EXPECT_EQ(Seen[1].What, "read of bus 0x00 device 0x00 function 0 offset 0x0E4 that no function answers: all ones");
  // Memory outside the window stays plain memory.
  Hal::MmioWrite32(0x1000, 0x12345678);
  EXPECT_EQ(Hal::MmioRead32(0x1000), 0x12345678u);
  EXPECT_TRUE(P.bus.TakeViolations().empty());
}

constexpr uint32_t kResponse = 0x03B1057C;
constexpr uint32_t kMessage = 0x03B10530;

TEST(StrictSmu, SecondRequestWhilePendingIsLost) {
  Sim::Platform P;
  Sim::QuarlBoard Board(P);
  Board.Chipset.SmuDefault.DelayNs = 1000000;
  SelectAndWrite(kResponse, 0);
  SelectAndWrite(kMessage, 0x14);
  SelectAndWrite(kMessage, 0x0B);  // the SMU has not answered 0x14
  const std::vector<Sim::Violation> Seen = P.bus.TakeViolations();
  ASSERT_EQ(Seen.size(), 1u);
  EXPECT_EQ(Seen[0].Model, "SMU mailbox");
  EXPECT_EQ(Seen[0].What, "request 0xB sent while request 0x14 is still pending");
  ASSERT_EQ(Board.Chipset.SmuRequests.size(), 1u);
  EXPECT_EQ(Board.Chipset.SmuRequests[0].Number, 0x14u);
  // Once answered, the next request is taken.
  P.bus.AdvanceNs(1000000);
  SelectAndWrite(kResponse, 0);
  SelectAndWrite(kMessage, 0x0B);
  EXPECT_TRUE(P.bus.TakeViolations().empty());
  EXPECT_EQ(Board.Chipset.SmuRequests.size(), 2u);
}

TEST(StrictSmu, MailboxNotReadyTakesNoWrite) {
  const uint32_t Registers[] = {kResponse, 0x03B109C4, 0x03B109D8, kMessage};
  for (uint32_t Register : Registers) {
    SCOPED_TRACE(testing::Message() << std::hex << Register);
    Sim::Platform P;
    Sim::QuarlBoard Board(P);
    Board.Chipset.SmuReadyAtNs = 1000000;
    Board.Chipset.Set(Register, 0x77);
    SelectAndWrite(Register, 0x14);
    const std::vector<Sim::Violation> Seen = P.bus.TakeViolations();
    ASSERT_EQ(Seen.size(), 1u);
    EXPECT_EQ(Seen[0].Model, "SMU mailbox");
    EXPECT_TRUE(Board.Chipset.SmuRequests.empty());
    P.bus.AdvanceNs(1000000);
    EXPECT_EQ(Board.Chipset.Peek(Register), 0x77u);
  }
}

TEST(StrictXhci, CommandWhilePreviousIsBusyIsLost) {
  const uint32_t Registers[] = {0x03101504, 0x03101508, 0x0310150C, 0x03101510, 0x03101020};
  for (unsigned Controller = 0; Controller < 2; ++Controller) {
    for (uint32_t Base : Registers) {
      const uint32_t Register = Base + Controller * 0x100000;
      SCOPED_TRACE(testing::Message() << std::hex << Register);
      Sim::Platform P;
      Sim::QuarlBoard Board(P);
      Board.Chipset.CommandDelayNs = 100000;
      SelectAndWrite(0x03101020 + Controller * 0x100000, 1u << 8);  // starts a command
      SelectAndWrite(Register, 0x00000100);
      const std::vector<Sim::Violation> Seen = P.bus.TakeViolations();
      ASSERT_EQ(Seen.size(), 1u);
      EXPECT_EQ(Seen[0].Model, "XHCI" + std::to_string(Controller));
      EXPECT_EQ(Board.Chipset.CommandsStarted, 1u);
      // The other controller is not busy, and once done this one takes commands again.
      SelectAndWrite(Register + (Controller == 0 ? 0x100000 : -0x100000), 0);
      P.bus.AdvanceNs(100000);
      SelectAndWrite(Register, 0x00000100);
      EXPECT_TRUE(P.bus.TakeViolations().empty());
    }
  }
}

// The halt display: 0xDEAD on port 0xE0, the code, then six rotated values each followed by the
// wait, and the first value again. The pattern of code 0x12345678 (v = 0xDEAD123456780000
// rotated left by 8 bits each time): 0x780000DE, 0x0000DEAD, 0x00DEAD12, 0xDEAD1234,
// 0xAD123456, 0x12345678, then 0x780000DE again.
TEST(StrictHaltDisplay, EveryValueWidthAndWaitIsChecked) {
  const uint32_t Pattern[] = {0x780000DE, 0x0000DEAD, 0x00DEAD12, 0xDEAD1234, 0xAD123456, 0x12345678, 0x780000DE};
  // No P-state enabled: 256 Hz x 2.5 = 640 ticks; the values must come more than 640 apart.
  struct Case {
    const char* Name;
    unsigned BadStep;  // 0: none
    uint32_t BadValue;
    unsigned BadWidth;
    uint64_t WaitTicks;
    const char* What;  // start of the violation, or empty
  } Cases[] = {
      {"right", 0, 0, 32, 641, ""},
      {"wrong third value", 3, 0x00DEAD13, 32, 641, "halt 0x12345678 value 3 should be the 32-bit 0xDEAD12"},
      {"16-bit second value", 2, 0xDEAD, 16, 641, "halt 0x12345678 value 2 should be the 32-bit 0xDEAD"},
      {"first value again wrong", 7, 0x12345678, 32, 641, "halt 0x12345678 value 7 should be the 32-bit 0x780000DE"},
      {"wait one tick short", 0, 0, 32, 640, "halt 0x12345678 value 2 came 640 time-stamp ticks after the previous one"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    Sim::Platform P;
    P.bus.TscHz = 1000000000;  // one tick per ns
    P.bus.Costs.Io = 0;
    Sim::PostCodePorts Ports(P.bus);
    Hal::IoWrite16(0xE0, 0xDEAD);
    Hal::IoWrite32(0x80, 0x12345678);
    bool Halted = false;
    try {
      for (unsigned Step = 1; Step <= 7; ++Step) {
        if (Step > 1) P.bus.AdvanceNs(C.WaitTicks);
        const uint32_t Value = Step == C.BadStep ? C.BadValue : Pattern[Step - 1];
        if (Step == C.BadStep && C.BadWidth == 16) {
          Hal::IoWrite16(0x80, static_cast<uint16_t>(Value));
        } else {
          Hal::IoWrite32(0x80, Value);
        }
      }
    } catch (const Sim::MachineHalted& H) {
      Halted = true;
      EXPECT_EQ(H.Code, 0x12345678u);
    }
    EXPECT_TRUE(Halted);
    const std::vector<Sim::Violation> Seen = P.bus.TakeViolations();
    if (std::string(C.What).empty()) {
      EXPECT_TRUE(Seen.empty());
    } else {
      ASSERT_FALSE(Seen.empty());
      EXPECT_EQ(Seen[0].Model, "halt display");
      EXPECT_EQ(Seen[0].What.substr(0, std::string(C.What).size()), C.What);
    }
  }
}

TEST(StrictHaltDisplay, WaitFollowsTheFirstEnabledPState) {
  Sim::Platform P;
  struct Case {
    uint64_t Msr64, Msr65;
    uint64_t Ticks;
  } Cases[] = {
      {0, 0, 640},                                   // none enabled: 256 Hz
      {(1ull << 63) | (0 << 8) | 0x10, 0, 0},        // DID 0: 0 MHz
      {(1ull << 63) | (4 << 8) | 0x10, 0, 1000000000}, // DID 4 < 8: 16 x 25 = 400 MHz
      {(1ull << 63) | (10 << 8) | 0x64, 0, 5000000000}, // 100 x 200 / 10 = 2000 MHz
      {0, (1ull << 63) | (61 << 8) | 0x08, 500000000},  // the second, DID 61: 8 x 25 = 200 MHz
  };
  for (const Case& C : Cases) {
    P.bus.Msrs[0xC0010064] = C.Msr64;
    P.bus.Msrs[0xC0010065] = C.Msr65;
    EXPECT_EQ(Sim::PostCodePorts::HaltWaitTicks(P.bus), C.Ticks);
  }
}

// A spin of pause hints and time-stamp reads passes seconds of virtual time in few passes,
// and the first passes cost what a real pause costs.
TEST(PauseSpin, LongWaitsTakeFewPassesShortOnesExactTime) {
  Sim::Platform P;
  P.bus.TscHz = 1000000000;
  P.bus.Costs.Tsc = 20;
  P.bus.Costs.Pause = 50;
  const uint64_t Start = Hal::ReadTsc();
  Hal::CpuPause();
  EXPECT_EQ(Hal::ReadTsc() - Start, 70u);
  uint64_t Passes = 0;
  const uint64_t Deadline = Hal::ReadTsc() + 2500000000ull;
  while (Hal::ReadTsc() <= Deadline) {
    Hal::CpuPause();
    ++Passes;
  }
  EXPECT_LT(Passes, 1000u);
  // Any other access ends the spin: the next pause costs 50 ns again.
  (void)Hal::IoRead8(0x80);
  const uint64_t Before = P.bus.NowNs();
  Hal::CpuPause();
  EXPECT_EQ(P.bus.NowNs() - Before, 50u);
}

TEST(Violations, LeftOnABusTheyReachTheUnclaimedList) {
  {
    Sim::Platform P;
    P.bus.RecordViolation("test model", "first");
    P.bus.RecordViolation("test model", "second");
    ASSERT_EQ(P.bus.TakeViolations().size(), 2u);
    P.bus.RecordViolation("test model", "left");
  }
  const std::vector<Sim::Violation> Left = Sim::TakeUnclaimedViolations();
  ASSERT_EQ(Left.size(), 1u);
  EXPECT_EQ(Left[0].What, "left");
  EXPECT_TRUE(Sim::TakeUnclaimedViolations().empty());
}

}  // namespace
