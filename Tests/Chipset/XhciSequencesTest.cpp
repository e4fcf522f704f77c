// SPDX-License-Identifier: BSD-2-Clause-Patent
// Per-controller XHCI sequences against the edge cases of their fields: disable mask, mode
// codes, options compared with 1, port assignment, the command wait, shutting ports and the
// mode-1 settings.
#include <bitset>
#include <vector>

#include "QuarlSmm/Chipset/Xhci.h"
#include "Simulator/Firmware/DebugLog.h"
#include "Simulator/Hardware/OrvelleHub.h"
#include "Tests/Chipset/ChipsetFixture.h"

namespace ChipsetTest {
namespace {

using namespace Quarl;

using Sequences = Fixture;
using SequencesWithoutTimer = FixtureWithoutTimer;

// XhciControllerConfig offsets, worked out from the record's layout.
constexpr uint32_t kOption01 = 0x01, kOption02 = 0x02, kMode1Value = 0x03, kOption1F = 0x1F, kOption20 = 0x20,
                   kOption25 = 0x25, kKeep = 0x13, kDisable = 0x14, kModeCodes = 0x15, kOption17 = 0x17, kOption18 = 0x18,
                   kShut = 0x19, kOption1A = 0x1A, kOption1B = 0x1B, kOption1C = 0x1C, kOption1D = 0x1D,
                   kOption1E = 0x1E, kOption21 = 0x21, kRunCommands = 0x22, kOption26 = 0x26, kPortAEnable = 0x28,
                   kPortBEnable = 0x29, kPortA = 0x2A, kPortB = 0x2B;

constexpr uint32_t PortStatus(unsigned I, unsigned P) { return 0x03101128 + P * 0x80 + I * 0x100000; }
constexpr uint32_t PortControl(unsigned I, unsigned P) { return 0x0310112C + P * 0x80 + I * 0x100000; }

// Number of microsecond delays made since trace record From (each starts with the timer
// port's lookup: index 0x64 written to 0xCD6).
size_t Delays(const Sim::Bus& B, size_t From = 0) {
  size_t N = 0;
  for (size_t I = From; I < B.Trace().size(); ++I) {
    const auto& R = B.Trace()[I];
    if (R.Kind == Sim::AccessKind::IoWrite && R.Address == 0xCD6 && R.Value == 0x64) ++N;
  }
  return N;
}

// A controller block with every option off, so each case turns on only what it tests. The
// bytes the driver does not read keep their fill.
void ClearBlock(uint8_t* Block) {
  const auto BlockOffset = static_cast<uint32_t>(Block - Quarl::mChipsetConfig);
  for (uint32_t Offset = 0; Offset < 67; ++Offset) {
    if (RecordByteIsRead(BlockOffset + Offset)) Block[Offset] = 0;
  }
}

TEST_F(Sequences, DisableMaskAllOnesSkipsThePortPulsesAndSetsTheDisableField) {
  for (uint32_t S : kRegisterSeeds) {
    SCOPED_TRACE(S);
    Rebuild(S);
    ClearBlock(ControllerBlock(0));
    SetControllerByte(0, kDisable, 0xFF);
    ZqhQuarlXhciConfigureController(Bus(), 0, Quarl::mChipsetConfig);
    for (unsigned P = 0; P < 8; ++P) EXPECT_EQ(AccessesIn(PortControl(0, P), PortControl(0, P) + 4), 0u) << P;
    // Bit 13 cleared (Option27 0), then bits 23:16 take the disable mask.
    EXPECT_EQ(Chip().Peek(0x03101800), SetField(ClearBits(S, 1u << 13), 0x00FF0000, 0x00FF0000));
    EXPECT_EQ(Delays(B()), 1u);  // only the mode-code delay, taken even with no code 1 or 2
  }
}

TEST_F(Sequences, PortModeCodesSetTheModeFieldAndPulseBitZero) {
  for (uint32_t S : kRegisterSeeds) {
    SCOPED_TRACE(S);
    Rebuild(S);
    ClearBlock(ControllerBlock(0));
    SetControllerByte(0, kDisable, 0xFC);  // ports 0 and 1 get the power-on pulse
    SetControllerByte(0, kModeCodes, 0x06);  // port 0 code 2, port 1 code 1
    ZqhQuarlXhciConfigureController(Bus(), 0, Quarl::mChipsetConfig);
    // Each port control: state bits 3:0 <- 1, then cleared; mode bits 7:4 <- code, then bit 0
    // set and cleared. Every other bit keeps the seed.
    for (const auto& [Port, Code] : {std::pair{0u, 0x20u}, std::pair{1u, 0x10u}}) {
      SCOPED_TRACE(Port);
      const uint32_t On = SetField(S, 0xF, 0x1);
      const uint32_t Off = ClearBits(On, 0xF);
      const uint32_t Mode = SetField(Off, 0xF0, Code);
      EXPECT_EQ(Writes(PortControl(0, Port)), (std::vector<uint32_t>{On, Off, Mode, SetBits(Mode, 1), ClearBits(Mode, 1)}));
    }
    EXPECT_TRUE(Writes(PortControl(0, 2)).empty());
    EXPECT_EQ(Delays(B()), 5u);  // two per pulsed port, one for the mode codes
    // Bits 16 and 17 of 0x03101800 cleared for the pulsed ports, bit 13 cleared, then the
    // disable field set.
    EXPECT_EQ(Writes(0x03101800).at(0), ClearBits(S, 1u << 16));
    EXPECT_EQ(Writes(0x03101800).at(1), ClearBits(S, 3u << 16));
    EXPECT_EQ(Chip().Peek(0x03101800), SetField(ClearBits(S, 1u << 13), 0x00FF0000, 0x00FC0000));
  }
}

TEST_F(Sequences, ConfigureControllerBaseOptionsLanePassesPortEventsAndLaneNumbers) {
  for (uint32_t S : kRegisterSeeds) {
    SCOPED_TRACE(S);
    Rebuild(S);
    ClearBlock(ControllerBlock(0));
    SetControllerByte(0, kDisable, 0xFF);  // no port pulses
    for (uint32_t Field : {kOption01, kOption1F, kOption20, kOption25, kOption26}) SetControllerByte(0, Field, 1);
    for (unsigned K = 0; K < 8; ++K) Chip().Set(0x03101110 + K * 0x80, 0x100 + K);
    ZqhQuarlXhciConfigureController(Bus(), 0, Quarl::mChipsetConfig);

    // Four separate updates of ControllerBase: bit 2, bit 3, bit 1, bit 24.
    EXPECT_EQ(Writes(0x03100000), (std::vector<uint32_t>{SetBits(S, 0x4), SetBits(S, 0xC), SetBits(S, 0xE),
                                                         SetBits(S, 0x0100000E)}));

    // Three passes over the eight lane registers: bit 4 on all, then bit 5, then bit 6.
    std::vector<std::pair<uint32_t, uint32_t>> LaneWrites;
    for (const auto& A : Chip().Accesses) {
      if (A.Write && A.Register >= 0x03101888 && A.Register < 0x03101888 + 8 * 0x20 && (A.Register - 0x03101888) % 0x20 == 0) {
        LaneWrites.push_back({A.Register, A.Value});
      }
    }
    std::vector<std::pair<uint32_t, uint32_t>> ExpectedLanes;
    for (uint32_t Bits : {0x10u, 0x30u, 0x70u}) {
      for (uint32_t K = 0; K < 8; ++K) ExpectedLanes.push_back({0x03101888 + K * 0x20, SetBits(S, Bits)});
    }
    EXPECT_EQ(LaneWrites, ExpectedLanes);

    // Each port's event register: all ones to the register 0x20 above it, then the value read
    // written back as it was.
    for (uint32_t K = 0; K < 8; ++K) {
      SCOPED_TRACE(K);
      EXPECT_EQ(Writes(0x03101130 + K * 0x80), (std::vector<uint32_t>{0xFFFFFFFF}));
      EXPECT_EQ(Writes(0x03101110 + K * 0x80), (std::vector<uint32_t>{0x100 + K}));
      EXPECT_LT(FirstAccess(0x03101130 + K * 0x80, true), FirstAccess(0x03101110 + K * 0x80, true));
      // Controller 0's lane number field: bits 10:8 of 0x0310188C + K * 0x20 take K.
      EXPECT_EQ(Chip().Peek(0x0310188C + K * 0x20), SetField(S, 0x700, K << 8));
    }
  }
}

// Each ControllerBase option read from its own byte: one field on at a time, with its
// neighbouring bytes (and the unread 0x23, 0x24) as cases of their own that must leave every
// option bit clear.
TEST_F(Sequences, ControllerBaseOptionsComeFromTheirOwnBytes) {
  struct Case {
    uint32_t Field;
    std::vector<uint32_t> Writes;  // the four updates: bit 2, bit 3, bit 1, bit 24
  } Cases[] = {
      {kOption01, {0x4, 0x4, 0x4, 0x4}},
      {kOption1F, {0x0, 0x8, 0x8, 0x8}},
      {kOption20, {0x0, 0x0, 0x2, 0x2}},
      {kOption25, {0x0, 0x0, 0x0, 0x01000000}},
      {0x00, {0x0, 0x0, 0x0, 0x0}},      // Enable
      {0x1E, {0x0, 0x0, 0x0, 0x0}},      // Option1E
      {kOption21, {0x0, 0x0, 0x0, 0x0}},
      {0x23, {0x0, 0x0, 0x0, 0x0}},
      {0x24, {0x0, 0x0, 0x0, 0x0}},
      {kOption26, {0x0, 0x0, 0x0, 0x0}},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Field);
    ClearBlock(ControllerBlock(0));
    SetControllerByte(0, kDisable, 0xFF);  // no port pulses
    SetControllerByte(0, C.Field, 0x5A);
    Chip().Set(0x03100000, 0);
    Chip().Accesses.clear();
    ZqhQuarlXhciConfigureController(Bus(), 0, Quarl::mChipsetConfig);
    EXPECT_EQ(Writes(0x03100000), C.Writes);
  }
}

TEST_F(Sequences, OptionsDriveTheirBits) {
  struct Case {
    const char* Name;
    std::vector<std::pair<uint32_t, uint8_t>> Fields;
    uint32_t Before10FC, After10FC;
    uint32_t Before1024, After1024;
  } Cases[] = {
      {"all off", {}, 0xFFFFFFFF, 0xF3F7E3FD, 0x1, 0x0},
      {"Option18 not 0 leaves bit 12", {{kOption18, 5}}, 0xFFFFFFFF, 0xF3F7F3FD, 0x1, 0x0},
      {"Option18 0 clears bit 12", {{kOption18, 0}}, 0x00001000, 0x00000000, 0x0, 0x0},
      {"all on", {{kOption18, 1}, {kOption1C, 1}, {kOption17, 1}, {kOption1A, 1}, {kOption1E, 1},
                  {kOption1D, 1}, {kOption21, 1}, {kOption1B, 1}},
       0x00000000, 0x0C080C02, 0x0, 0x1},
      {"Option1B 2 clears bit 0", {{kOption1B, 2}}, 0x0, 0x0, 0x1, 0x0},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    ClearBlock(ControllerBlock(0));
    for (const auto& [Field, Value] : C.Fields) SetControllerByte(0, Field, Value);
    Chip().Set(0x031010FC, C.Before10FC);
    Chip().Set(0x03101024, C.Before1024);
    ZqhQuarlXhciApplyOptions(Bus(), 0, Quarl::mChipsetConfig);
    EXPECT_EQ(Chip().Peek(0x031010FC), C.After10FC);
    EXPECT_EQ(Chip().Peek(0x03101024), C.After1024);
  }
}

TEST_F(Sequences, FixedOptionRegistersAndTheKeepMask) {
  for (uint32_t S : kRegisterSeeds) {
    SCOPED_TRACE(S);
    Rebuild(S);
    ClearBlock(ControllerBlock(1));
    SetControllerByte(1, kOption1C, 1);
    SetControllerByte(1, kOption02, 1);
    SetControllerByte(1, kDisable, 0x81);
    ZqhQuarlXhciApplyOptions(Bus(), 1, Quarl::mChipsetConfig);
    // Bits 9:8 cleared; bits 25, 15, 14 and 2 set.
    EXPECT_EQ(Chip().Peek(0x03201810), (S & 0xFFFFFCFF) | 0x0200C004);
    EXPECT_EQ(Chip().Peek(0x03201814), SetBits(S, 0x400001E0));
    EXPECT_EQ(Chip().Peek(0x032010F8), SetBits(S, 0xFF000000));
    EXPECT_EQ(Chip().Peek(0x10836000 + 0x0C), SetBits(S, 1u << 18));  // controller 1's ModeRegsA
    EXPECT_EQ(Chip().Peek(0x03201800), SetField(ClearBits(S, 1u << 13), 0x00FF0000, 0x00810000));

    SetControllerByte(1, kKeep, 0x05);
    Chip().Set(0x032010F8, 0x000000FF);
    uint32_t Before10FC = Chip().Peek(0x032010FC), Before1810 = Chip().Peek(0x03201810);
    ZqhQuarlXhciApplyKeepMask(Bus(), 1, Quarl::mChipsetConfig);
    EXPECT_EQ(Chip().Peek(0x032010F8), 0x000500FAu);
    EXPECT_EQ(Chip().Peek(0x032010FC), SetBits(Before10FC, 1u << 20));
    EXPECT_EQ(Chip().Peek(0x03201810), SetBits(Before1810, 1u << 29));

    SetControllerByte(1, kKeep, 0);
    Chip().Set(0x032010F8, S);
    Before10FC = Chip().Peek(0x032010FC);
    Before1810 = Chip().Peek(0x03201810);
    ZqhQuarlXhciApplyKeepMask(Bus(), 1, Quarl::mChipsetConfig);
    EXPECT_EQ(Chip().Peek(0x032010F8), S & 0xFF00FF00u);
    EXPECT_EQ(Chip().Peek(0x032010FC), ClearBits(Before10FC, 1u << 20));
    EXPECT_EQ(Chip().Peek(0x03201810), ClearBits(Before1810, 1u << 29));
  }
}

TEST_F(Sequences, AssignPortsTable) {
  struct Case {
    const char* Name;
    uint8_t AEnable, BEnable, A, B;
    uint32_t Before10F4;
    std::vector<uint32_t> Writes10F4;
    std::vector<uint32_t> EnableBytes;
    std::vector<uint32_t> Lane188C, Lane18AC, Routing2514, Routing2518;
  } Cases[] = {
      {"both off clear bit 4 twice", 0, 0, 2, 5, 0xFFFFFFFF,
       {0xFFFFFBFF, 0xFFFFFBEF, 0xFFFFDBEF, 0xFFFFDBEF}, {0, 0}, {}, {}, {}, {}},
      {"both on", 1, 1, 2, 3, 0, {0x410, 0xC10}, {1, 1}, {0x2000}, {0x3000}, {0x00800000}, {0x00800000}},
      {"port above 7 on: only bit 4, no lane field", 1, 0, 9, 3, 0, {0x10, 0x10}, {1, 0}, {}, {}, {0x00800000}, {}},
      {"ports above 7 off: only bit 4", 0, 0, 200, 0xFF, 0xFFFFFFFF, {0xFFFFFFEF, 0xFFFFFFEF}, {0, 0}, {}, {}, {}, {}},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    Chip().Accesses.clear();
    SetControllerByte(0, kPortAEnable, C.AEnable);
    SetControllerByte(0, kPortBEnable, C.BEnable);
    SetControllerByte(0, kPortA, C.A);
    SetControllerByte(0, kPortB, C.B);
    Chip().Set(0x031010F4, C.Before10F4);
    for (uint32_t R : {0x0310188Cu, 0x031018ACu, 0x02D02514u, 0x02D02518u}) Chip().Set(R, 0);
    ZqhQuarlXhciAssignPorts(Bus(), Quarl::mChipsetConfig);
    EXPECT_EQ(Writes(0x031010F4), C.Writes10F4);
    EXPECT_EQ(Writes(0x02D01D04), C.EnableBytes);  // lanes 1 and 2 of 0x02D01D04
    EXPECT_EQ(Writes(0x0310188C), C.Lane188C);
    EXPECT_EQ(Writes(0x031018AC), C.Lane18AC);
    EXPECT_EQ(Writes(0x02D02514), C.Routing2514);
    EXPECT_EQ(Writes(0x02D02518), C.Routing2518);
  }
}

TEST_F(Sequences, CommandSequenceOfControllerZero) {
  Rebuild(kRegisterSeeds[1]);  // bits to set among bits that are clear
  const uint64_t Start = B().NowNs();
  ZqhQuarlXhciCommandSequence(Bus(), 0);
  EXPECT_EQ(Writes(0x02D01D08), (std::vector<uint32_t>{1, 2}));  // lanes 1 and 2
  EXPECT_EQ(Writes(0x02D01D14), (std::vector<uint32_t>{1}));
  EXPECT_EQ(Writes(0x02D01D28), (std::vector<uint32_t>{1}));
  EXPECT_EQ(Writes(0x02D02524), (std::vector<uint32_t>{SetBits(SeedValue, 1u << 20)}));
  EXPECT_EQ(Writes(0x03100000), (std::vector<uint32_t>{SetBits(SeedValue, 1u << 3)}));
  EXPECT_EQ(Writes(0x031010FC), (std::vector<uint32_t>{SetBits(SeedValue, 1u << 27)}));
  EXPECT_EQ(Writes(0x03101504), (std::vector<uint32_t>{0xC0, 0, 0x03, 0, 0x00, 0, 0xC0, 0, 0x03, 0, 0x00, 0}));
  EXPECT_EQ(Writes(0x03101508), (std::vector<uint32_t>{1, 1, 2, 1, 1, 2}));
  EXPECT_EQ(Writes(0x0310150C),
            (std::vector<uint32_t>{0x20, 0xA0A0A0A0, 0x00800000, 0x21, 0xA0A0A0A0, 0x00800000}));
  EXPECT_EQ(Writes(0x03101510), (std::vector<uint32_t>{0x0F0F3700, 0x0F0F3700}));
  EXPECT_EQ(Chip().CommandsStarted, 6u);
  EXPECT_GT(B().NowNs() - Start, 6 * 4980000u);  // a 5 ms settle delay after each command
  // Each command waits for bit 8 to clear before its settle delay.
  EXPECT_GT(Reads(0x03101020), 12u);
}

// The registers of one command are written in a fixed order: lane 2 and lane 3 of 0x03101504,
// then the code at 0x03101508, then the data at 0x0310150C, then (code 2 only) 0x03101510.
TEST_F(Sequences, CommandRegistersAreWrittenInOrderForEachCommand) {
  ZqhQuarlXhciCommandSequence(Bus(), 1);
  std::vector<std::pair<uint32_t, uint32_t>> Got;
  for (const auto& A : Chip().Accesses) {
    if (A.Write && A.Register >= 0x03201504 && A.Register <= 0x03201510) Got.push_back({A.Register, A.Value});
  }
  const struct {
    uint32_t A, C, D;
  } Commands[] = {{0xC0, 1, 0x20}, {0x03, 1, 0xA0A0A0A0}, {0x00, 2, 0x00800000},
                  {0xC0, 1, 0x21}, {0x03, 1, 0xA0A0A0A0}, {0x00, 2, 0x00800000}};
  std::vector<std::pair<uint32_t, uint32_t>> Expected;
  for (const auto& Cmd : Commands) {
    Expected.push_back({0x03201504, Cmd.A});
    Expected.push_back({0x03201504, 0});
    Expected.push_back({0x03201508, Cmd.C});
    Expected.push_back({0x0320150C, Cmd.D});
    if (Cmd.C == 2) Expected.push_back({0x03201510, 0x0F0F3700});
  }
  EXPECT_EQ(Got, Expected);
}

TEST_F(Sequences, ControllerOneNeverGetsControllerZeroOnlySteps) {
  ClearBlock(ControllerBlock(1));
  SetControllerByte(1, kRunCommands, 1);
  SetControllerByte(0, kPortAEnable, 1);
  SetControllerByte(0, kPortBEnable, 1);
  ZqhQuarlXhciConfigureController(Bus(), 1, Quarl::mChipsetConfig);
  EXPECT_EQ(AccessesIn(0x02D00000, 0x02E00000), 0u);  // chipset bytes, 0x02D02524, port routing
  EXPECT_EQ(AccessesIn(0x03100000, 0x03200000), 0u);  // controller 0's registers (0x0310188C loop)
  EXPECT_EQ(Chip().CommandsStarted, 6u);
  EXPECT_EQ(Writes(0x0320150C).size(), 6u);
}

// A command that never completes: its status is read 500,000 times after the busy bit was set
// (a bound that covers 100 ms at 100 ns per window access), the timer is not read, and no
// further command, settle delay or command register write follows in that sequence.
void ExpectCommandSequenceGivenUpAtTheFirstCommand(Sim::Platform& Platform, Sim::QuarlBoard& Board, unsigned I) {
  Sim::Bus& Bus = Platform.bus;
  Board.Chipset.CommandNeverCompletes = true;
  Bus.TraceEnabled = false;
  Bus.Costs.Mmio = 100;
  Sim::DebugLog Log;
  const uint64_t TimerReadsBefore = Board.PmIo.TimerReads;
  const uint64_t Start = Bus.NowNs();
  ZqhQuarlXhciCommandSequence(Board.Chipset.ChipsetBus(), I);
  const uint32_t Base = 0x03100000 + I * 0x100000;
  EXPECT_EQ(Board.Chipset.CommandsStarted, 1u);
  size_t StatusReads = 0, LastBusySet = SIZE_MAX, LastCommandWrite = 0;
  const auto& L = Board.Chipset.Accesses;
  for (size_t K = 0; K < L.size(); ++K) {
    if (L[K].Register == Base + 0x1020 && !L[K].Write) ++StatusReads;
    if (L[K].Register == Base + 0x1020 && L[K].Write) LastBusySet = K;
    if (L[K].Write && L[K].Register >= Base + 0x1504 && L[K].Register <= Base + 0x1510) LastCommandWrite = K;
  }
  EXPECT_EQ(StatusReads, 1u + 500000u);  // the update's own read, then the bounded wait
  EXPECT_LT(LastCommandWrite, LastBusySet);
  EXPECT_EQ(Board.PmIo.TimerReads, TimerReadsBefore);  // neither wait nor settle delay read it
  EXPECT_GE(Bus.NowNs() - Start, 100000000u);
  EXPECT_EQ(Log.Count("[ZQH]XHCI %x command not completed, sequence given up\n"), 1u);
}

TEST_F(Sequences, CommandThatNeverCompletesEndsTheSequenceAtTheCountBound) {
  for (unsigned I : {0u, 1u}) {
    SCOPED_TRACE(I);
    Chip().CommandsStarted = 0;
    Chip().Accesses.clear();
    ExpectCommandSequenceGivenUpAtTheFirstCommand(*Platform, *Board, I);
  }
}

TEST_F(SequencesWithoutTimer, CommandThatNeverCompletesEndsTheSequenceAtTheCountBound) {
  ExpectCommandSequenceGivenUpAtTheFirstCommand(*Platform, *Board, 0);
}

TEST_F(Sequences, CommandThatNeverCompletesWithAStoppedTimerEndsTheSequenceAtTheCountBound) {
  Board->PmIo.TimerStopped = true;
  ExpectCommandSequenceGivenUpAtTheFirstCommand(*Platform, *Board, 1);
}

TEST_F(Sequences, ShutUnusedPortsOffStillFixesTheEnableMaskAndCount) {
  ClearBlock(ControllerBlock(0));
  struct Case {
    uint32_t Mask, AfterMask, AfterCount;
  } Cases[] = {{0x00, 0x01, 0}, {0x0B, 0x0B, 2}, {0xFF, 0xFF, 7}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Mask);
    Chip().Set(0x0310100C, C.Mask);
    Chip().Set(0x03101000, 0xFFFFFFFF);
    ZqhQuarlXhciShutUnusedPorts(Bus(), 0, Quarl::mChipsetConfig);
    EXPECT_EQ(Chip().Peek(0x0310100C), C.AfterMask);
    EXPECT_EQ(Chip().Peek(0x03101000), 0xFFFFFFE0u | C.AfterCount);
  }
  for (unsigned P = 0; P < 8; ++P) EXPECT_EQ(Reads(PortStatus(0, P)), 0u);
}

TEST_F(Sequences, ShutUnusedPortsShutsFreePortsAndGivesUpOnAStuckOne) {
  for (uint32_t S : kRegisterSeeds) {
    SCOPED_TRACE(S);
    Rebuild(S);
    ClearBlock(ControllerBlock(0));
    SetControllerByte(0, kShut, 1);
    SetControllerByte(0, kKeep, 0x80);  // port 7 is kept
    // Ports 0 and 1 in use (board), 2 free and shutting normally, 3 stuck at 2, 4..7 in use.
    for (unsigned P = 4; P < 7; ++P) Chip().SetPortInUse(0, P, true);
    Chip().SetPortInUse(0, 7, false);
    Chip().PortOf(0, 3).NeverShuts = true;
    ZqhQuarlXhciShutUnusedPorts(Bus(), 0, Quarl::mChipsetConfig);
    // State bits 3:0 <- 4; the other bits keep what the register held.
    EXPECT_EQ(Writes(PortControl(0, 2)), (std::vector<uint32_t>{SetField(S, 0xF, 4)}));
    EXPECT_EQ(Writes(PortControl(0, 3)), (std::vector<uint32_t>{SetField(S, 0xF, 4)}));
    EXPECT_TRUE(Writes(PortControl(0, 7)).empty());
    EXPECT_TRUE(Writes(PortControl(0, 0)).empty());
    EXPECT_EQ(Chip().Peek(PortStatus(0, 2)) & 0xF, 4u);
    EXPECT_LT(Reads(PortStatus(0, 2)), 200u);
    EXPECT_EQ(Reads(PortStatus(0, 3)), 1u + 200u);  // the check, then 200 polls
    EXPECT_EQ(Chip().Peek(PortStatus(0, 3)) & 0xF, 2u);
    // Both are marked shut: bits 18 and 19 of 0x03101800 set, bits 2 and 3 of the mask cleared;
    // the count field takes the number of ports left in the mask's low byte, less one.
    EXPECT_EQ(Chip().Peek(0x03101800), SetBits(S, 0x000C0000));
    const uint32_t Mask = ClearBits(S, 0x0C);
    EXPECT_EQ(Chip().Peek(0x0310100C), Mask);
    EXPECT_EQ(Chip().Peek(0x03101000), SetField(S, 0x1F, static_cast<uint32_t>(std::bitset<8>(Mask & 0xFF).count()) - 1));
  }
}

TEST_F(Sequences, Mode1ProgramPicksTheAlternateCode) {
  Sim::OrvelleHub& Hub = *Host;  // serves the host index/data pair of bus 0
  struct Case {
    const char* Name;
    uint32_t CpuidEbx, HostValue;
    std::vector<uint32_t> ModeA;
  } Cases[] = {
      {"neither", 0x60000000, 0x3F000000, {0xABCD7916}},
      {"package type 7", 0x7FFFFFFF, 0x00000000, {0xABCD7916, 0xABCD7917}},
      {"host 0x40", 0x00000000, 0x40FFFFFF, {0xABCD7916, 0xABCD7917}},
      {"both", 0x70000000, 0x40000000, {0xABCD7916, 0xABCD7917, 0xABCD7917}},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    Chip().Accesses.clear();
    ClearBlock(ControllerBlock(0));
    SetControllerLe32(0, kMode1Value, 0x12345678);
    Chip().Set(0x10835000, 0xABCD0000);
    B().CpuidLeaves[0x80000001] = {0, C.CpuidEbx, 0, 0};
    Hub.SetRegister(0, 0x0005D484, C.HostValue);
    ZqhQuarlXhciMode1Program(Bus(), 0, Quarl::mChipsetConfig);
    EXPECT_EQ(Writes(0x10835034), (std::vector<uint32_t>{0x00010400}));
    EXPECT_EQ(Writes(0x10835000), C.ModeA);
    EXPECT_EQ(Writes(0x1084804C), (std::vector<uint32_t>{0x12345678}));
    EXPECT_EQ(Reads(0x0310100C), 2u);  // ShutUnusedPorts ran (its fix-up reads)
  }
  SetControllerLe32(0, kMode1Value, 0);
  Chip().Accesses.clear();
  ZqhQuarlXhciMode1Program(Bus(), 0, Quarl::mChipsetConfig);
  EXPECT_TRUE(Writes(0x1084804C).empty());
}

}  // namespace
}  // namespace ChipsetTest
