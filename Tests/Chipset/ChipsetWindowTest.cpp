// SPDX-License-Identifier: BSD-2-Clause-Patent
// The chipset window, width-coded configuration accesses, power-management reads and the
// microsecond delay: exact access sequences on the trace.
#include <functional>
#include <vector>

#include "Library/ByteAccess.h"
#include "Protocol/SmmAccess2.h"
#include "QuarlSmm/Chipset/ChipsetWindow.h"
#include "QuarlSmm/S3SaveTable/S3SaveTable.h"
#include "Simulator/Firmware/DebugLog.h"
#include "Simulator/Hardware/OrvelleHub.h"
#include "Simulator/Firmware/S3Table.h"
#include "Tests/Chipset/ChipsetFixture.h"
#include "Tests/DirtyState.h"

namespace ChipsetTest {
namespace {

using Window = Fixture;
using WindowWithoutTimer = FixtureWithoutTimer;

constexpr uint64_t W = kEcam + (0x04ull << 20);  // the board's chipset is on bus 4

struct WindowCase {
  const char* Name;
  uint32_t Register;  // aligned register the case starts from
  uint32_t Before;
  std::function<void()> Operation;
  std::vector<Access> Expected;
  uint32_t After;
};

TEST_F(Window, OperationsMakeTheirExactAccessSequences) {
  const std::vector<WindowCase> Cases = {
      {"read32", 0x03101800, 0xCAFEF00D, [] { EXPECT_EQ(Quarl::QrlRegRead32(4, 0x03101800), 0xCAFEF00Du); },
       {{"W", 32, W + 0xE0, 0x03101800}, {"R", 32, W + 0xE4, 0xCAFEF00D}},
       0xCAFEF00D},
      {"update32", 0x031010FC, 0xFFFF0000, [] { Quarl::QrlRegUpdate32(4, 0x031010FC, 0x0F0F0F0F, 0x10); },
       {{"W", 32, W + 0xE0, 0x031010FC}, {"R", 32, W + 0xE4, 0xFFFF0000},
        {"W", 32, W + 0xE0, 0x031010FC}, {"W", 32, W + 0xE4, 0x0F0F0010}},
       0x0F0F0010},
      {"write32 reads first", 0x0310150C, 0xAAAA5555, [] { Quarl::QrlRegWrite32(4, 0x0310150C, 0x12345678); },
       {{"W", 32, W + 0xE0, 0x0310150C}, {"R", 32, W + 0xE4, 0xAAAA5555},
        {"W", 32, W + 0xE0, 0x0310150C}, {"W", 32, W + 0xE4, 0x12345678}},
       0x12345678},
      {"update8 lane 3", 0x03101504, 0x12345678, [] { Quarl::QrlRegUpdate8(4, 0x03101507, 0xF0, 0x05); },
       {{"W", 32, W + 0xE0, 0x03101504}, {"R", 8, W + 0xE7, 0x12},
        {"W", 32, W + 0xE0, 0x03101504}, {"W", 8, W + 0xE7, 0x15}},
       0x15345678},
      {"write8 lane 2", 0x02D013EC, 0x11223344, [] { Quarl::QrlRegWrite8(4, 0x02D013EE, 0x03); },
       {{"W", 32, W + 0xE0, 0x02D013EC}, {"R", 8, W + 0xE6, 0x22},
        {"W", 32, W + 0xE0, 0x02D013EC}, {"W", 8, W + 0xE6, 0x03}},
       0x11033344},
      {"write8 lane 0", 0x03101508, 0xFFFFFFFF, [] { Quarl::QrlRegWrite8(4, 0x03101508, 0x02); },
       {{"W", 32, W + 0xE0, 0x03101508}, {"R", 8, W + 0xE4, 0xFF},
        {"W", 32, W + 0xE0, 0x03101508}, {"W", 8, W + 0xE4, 0x02}},
       0xFFFFFF02},
  };
  for (const WindowCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    Chip().Set(C.Register, C.Before);
    const size_t From = B().Trace().size();
    C.Operation();
    EXPECT_EQ(MemoryAccesses(B(), From), C.Expected);
    EXPECT_EQ(Chip().Peek(C.Register), C.After);
  }
}

TEST_F(Window, HostPairStoresIndexThenLoadsData) {
  Sim::OrvelleHub& Hub = *Host;
  Hub.SetRegister(0, 0x0005D484, 0x40001234);
  const size_t From = B().Trace().size();
  EXPECT_EQ(Quarl::QrlHostRegRead32(0x0005D484), 0x40001234u);
  const std::vector<Access> Expected = {{"W", 32, kEcam + 0xB8, 0x0005D484}, {"R", 32, kEcam + 0xBC, 0x40001234}};
  EXPECT_EQ(MemoryAccesses(B(), From), Expected);
}

TEST_F(Window, IndexedReadOfTheWindowIsOneStoreAndOneLoad) {
  Chip().Set(0x03B1057C, 0x77);
  const size_t From = B().Trace().size();
  uint32_t Value = 0xFFFFFFFF;
  Quarl::QrlIndexedRead((0x04u << 20) | 0xE0, 0x03B1057C, 3, &Value);
  EXPECT_EQ(Value, 0x77u);
  const std::vector<Access> Expected = {{"W", 32, W + 0xE0, 0x03B1057C}, {"R", 32, W + 0xE4, 0x77}};
  EXPECT_EQ(MemoryAccesses(B(), From), Expected);
}

TEST_F(Window, ConfigReadFillsOnlyTheBytesOfItsWidth) {
  // Bridge register 0x18..0x1B: 00 04 04 20 on the board.
  const uint32_t Bridge = Board->Config.BridgeAddress();
  struct Case {
    uint8_t Width;
    uint32_t Expected;
  } Cases[] = {{1, 0xAAAAAA00}, {129, 0xAAAAAA00}, {2, 0xAAAA0400}, {130, 0xAAAA0400}, {3, 0x20040400}, {131, 0x20040400}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Width);
    uint32_t Out = 0xAAAAAAAA;
    Quarl::QrlConfigRead(Bridge | 0x18, C.Width, &Out);
    EXPECT_EQ(Out, C.Expected);
  }
}

// The S3 library after ready-to-lock with a fresh table, for the test's duration.
struct LockedS3Table {
  LockedS3Table() {
    WriteLe32(Table.data(), 0x54335351);
    WriteLe32(Table.data() + 4, 1);
    WriteLe64(Table.data() + 32, 0x4000);
    WriteLe64(Table.data() + 40, 48);
    WriteLe32(Table.data() + 0x4000, 0x01558844);
    Private[0] = 1;
    WritePointer(Private + 8, Table.data());
    Quarl::mQelS3LibPrivateData = Private;
    Quarl::mMmioCfgBase = 0xF0000000;
    // The table is used only where it lies in SMRAM: one range that holds it.
    EFI_SMRAM_DESCRIPTOR Range = {};
    Range.CpuStart = reinterpret_cast<uint64_t>(Table.data());
    Range.PhysicalSize = Table.size();
    Ranges = TestSupport::GuardedSmramRanges({Range});
    Quarl::mSmramRanges = Ranges.data();
    Quarl::mSmramRangeCount = 1;
  }
  ~LockedS3Table() {
    Quarl::mQelS3LibPrivateData = nullptr;
    Quarl::mSmramRanges = nullptr;
    Quarl::mSmramRangeCount = 0;
  }
  std::vector<uint8_t> Table = std::vector<uint8_t>(0x4000 + 4, 0);
  uint8_t Private[16] = {};
  std::vector<EFI_SMRAM_DESCRIPTOR> Ranges;
};

TEST_F(Window, ConfigWriteWithTheS3MarkRecordsOnceThenStores) {
  LockedS3Table S3;
  const std::vector<uint8_t>& Table = S3.Table;

  const uint32_t Offset = (0x04u << 20) | 0xE0;
  const uint32_t Value = 0x03101800;
  size_t From = B().Trace().size();
  Sim::DebugLog Log;
  Quarl::QrlConfigWrite(Offset, 131, &Value);
  ASSERT_EQ(Log.Messages.size(), 1u);
  EXPECT_EQ(Log.Messages[0].Category, 0x2000000u);
  EXPECT_EQ(Log.Messages[0].Format, "  R S3 SAVE Script: Address 0x%08x, Width 0x%08x \n");
  EXPECT_EQ(Log.Messages[0].Args, (std::vector<uint64_t>{Offset, 131}));  // the offset, not the address
  std::vector<Access> Expected = {{"W", 32, W + 0xE0, 0x03101800}};
  EXPECT_EQ(MemoryAccesses(B(), From), Expected);
  Sim::S3TableView View = Sim::DecodeS3Table(Table);
  ASSERT_EQ(View.Records.size(), 1u);
  Sim::S3MemWrite Record;
  ASSERT_TRUE(Sim::S3RecordAsMemWrite(View.Records[0], Record));
  EXPECT_EQ(Record.WidthBits, 32u);
  EXPECT_EQ(Record.Address, 0xF0000000u + Offset);
  EXPECT_EQ(Record.Value, 0x03101800u);

  // Without the mark only the store happens (a byte of the function's own space: the index
  // register takes only whole 32-bit stores).
  From = B().Trace().size();
  const uint8_t Byte = 0x5A;
  Quarl::QrlConfigWrite((0x04u << 20) | 0x40, 1, &Byte);
  Expected = {{"W", 8, W + 0x40, 0x5A}};
  EXPECT_EQ(MemoryAccesses(B(), From), Expected);
  EXPECT_EQ(Sim::DecodeS3Table(Table).Records.size(), 1u);
  EXPECT_EQ(Log.Messages.size(), 1u);
}

TEST_F(Window, MarkedIndexedWriteRecordsBothStoresAndMarkedIndexedReadOnlyTheIndex) {
  LockedS3Table S3;
  Sim::DebugLog Log;
  const uint32_t Base = (0x04u << 20) | 0xE0;
  const uint32_t Value = 0x0000ABCD;
  size_t From = B().Trace().size();
  Quarl::QrlIndexedWrite(Base, 0x03101800, 131, &Value);
  std::vector<Access> Expected = {{"W", 32, W + 0xE0, 0x03101800}, {"W", 32, W + 0xE4, 0x0000ABCD}};
  EXPECT_EQ(MemoryAccesses(B(), From), Expected);
  EXPECT_EQ(Chip().Peek(0x03101800), 0x0000ABCDu);

  Chip().Set(0x03B1057C, 0x55);
  From = B().Trace().size();
  uint32_t Out = 0;
  Quarl::QrlIndexedRead(Base, 0x03B1057C, 131, &Out);
  EXPECT_EQ(Out, 0x55u);
  Expected = {{"W", 32, W + 0xE0, 0x03B1057C}, {"R", 32, W + 0xE4, 0x55}};
  EXPECT_EQ(MemoryAccesses(B(), From), Expected);

  // Three recorded stores: index and data of the write, index of the read; the messages
  // name the configuration offsets 0x4000E0 and 0x4000E4.
  Sim::S3TableView View = Sim::DecodeS3Table(S3.Table);
  ASSERT_EQ(View.Records.size(), 3u);
  const uint64_t Addresses[] = {0xF04000E0, 0xF04000E4, 0xF04000E0};
  const uint64_t Values[] = {0x03101800, 0x0000ABCD, 0x03B1057C};
  for (size_t I = 0; I < 3; ++I) {
    SCOPED_TRACE(I);
    Sim::S3MemWrite Record;
    ASSERT_TRUE(Sim::S3RecordAsMemWrite(View.Records[I], Record));
    EXPECT_EQ(Record.WidthBits, 32u);
    EXPECT_EQ(Record.Address, Addresses[I]);
    EXPECT_EQ(Record.Value, Values[I]);
  }
  ASSERT_EQ(Log.Messages.size(), 3u);
  EXPECT_EQ(Log.Messages[0].Args, (std::vector<uint64_t>{0x4000E0, 131}));
  EXPECT_EQ(Log.Messages[1].Args, (std::vector<uint64_t>{0x4000E4, 131}));
  EXPECT_EQ(Log.Messages[2].Args, (std::vector<uint64_t>{0x4000E0, 131}));
}

TEST_F(Window, InvalidWidthsHaltWithoutTouchingTheRegister) {
  LockedS3Table S3;
  B().CpuidSiAnswers[0xBACCD00B] = 1;  // debug environment: ErrorHalt returns
  const uint32_t Value = 0x11223344;
  size_t From = B().Trace().size();
  Quarl::QrlConfigWrite(0x00400000 | 0xE0, 4, &Value);
  Quarl::QrlConfigWrite(0x00400000 | 0xE0, 132, &Value);
  uint32_t Out = 0xABCDABCD;
  Quarl::QrlConfigRead(0x00400000 | 0xE0, 0, &Out);
  EXPECT_EQ(Out, 0xABCDABCDu);
  EXPECT_TRUE(MemoryAccesses(B(), From).empty());
  EXPECT_EQ(Halts->Codes, (std::vector<uint32_t>{0xA10D0167, 0xA10D0167, 0xA10D0205}));
  // A marked write that is refused is not recorded for S3 resume either.
  EXPECT_TRUE(Sim::DecodeS3Table(S3.Table).Records.empty());
}

TEST_F(Window, IndexedAccessWithARefusedWidthStopsAtEachStepAndTouchesNothing) {
  B().CpuidSiAnswers[0xBACCD00B] = 1;  // debug environment: every ErrorHalt returns
  struct Case {
    uint8_t Width;
    bool Read;
    std::vector<uint32_t> Halts;
  } Cases[] = {
      // Width 0: the byte count, then the index store and the data access refuse it.
      {0, false, {0x10746, 0xA10D0167, 0xA10D0167}},
      {0, true, {0x10746, 0xA10D0167, 0xA10D0205}},
      // Width 4 has a byte count (8) but no configuration access of that width.
      {4, false, {0xA10D0167, 0xA10D0167}},
      {132, true, {0xA10D0167, 0xA10D0205}},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(testing::Message() << int(C.Width) << (C.Read ? " read" : " write"));
    Halts->Codes.clear();
    const size_t From = B().Trace().size();
    uint32_t Value = 0x12345678;
    if (C.Read) {
      Quarl::QrlIndexedRead((0x04u << 20) | 0xE0, 0x03101800, C.Width, &Value);
    } else {
      Quarl::QrlIndexedWrite((0x04u << 20) | 0xE0, 0x03101800, C.Width, &Value);
    }
    EXPECT_EQ(Halts->Codes, C.Halts);
    EXPECT_TRUE(MemoryAccesses(B(), From).empty());
    EXPECT_EQ(Value, 0x12345678u);
  }
}

TEST_F(Window, InvalidWidthWithoutDebugEnvironmentStopsTheMachine) {
  const uint32_t Value = 0;
  try {
    Quarl::QrlConfigWrite(0xE0, 4, &Value);
    FAIL() << "the machine did not stop";
  } catch (const Sim::MachineHalted& H) {
    EXPECT_EQ(H.Code, 0xA10D0167u);
  }
}

TEST_F(Window, PowerManagementPortAndSleepType) {
  Board->PmIo.SetSleepType(5);
  const size_t From = B().Trace().size();
  // The port is put together from its two bytes, on a stack that is not clean.
  TestSupport::DirtyStack(TestSupport::kDirtyPatterns[0]);
  const UINT16 Port = Quarl::QrlPmIoPort(0x64);
  EXPECT_EQ(Port, 0x0808);
  TestSupport::DirtyStack(TestSupport::kDirtyPatterns[1]);
  const UINT8 SleepType = Quarl::QrlSleepType();
  EXPECT_EQ(SleepType, 5);
  std::vector<std::string> Lines;
  for (size_t I = From; I < B().Trace().size(); ++I) {
    const std::string Line = B().FormatRecord(B().Trace()[I]);
    Lines.push_back(Line.substr(Line.find(' ') + 1));  // without the time
  }
  const std::vector<std::string> Expected = {
      "OUT 8 0x0CD6 0x64", "IN 8 0x0CD7 0x08", "OUT 8 0x0CD6 0x65", "IN 8 0x0CD7 0x08",
      "OUT 8 0x0CD6 0x62", "IN 8 0x0CD7 0x04", "OUT 8 0x0CD6 0x63", "IN 8 0x0CD7 0x08",
      "IN 16 0x0804 0x1400"};
  EXPECT_EQ(Lines, Expected);
}

// At ready-to-lock the PM1 control and timer ports are kept (the index register 0xCD6 read first
// and written back). When the OS later aims the registers elsewhere — at nothing, at a port
// that alternates, at a counter running fast — each delay and sleep-type read still reads the
// registers but uses the kept port, and the move is reported once per SMI (0xAFC7 timer, 0xAFC8
// PM1): every delay takes its full time on the real timer.
TEST_F(Window, PmPortsKeptAtReadyToLockOutlastTheOsMovingTheRegisters) {
  Board->PmIo.SetIndexRegister(0x33);
  const size_t From = B().Trace().size();
  Quarl::QrlCapturePmPorts();
  std::vector<std::string> Lines;
  for (size_t I = From; I < B().Trace().size(); ++I) {
    const std::string Line = B().FormatRecord(B().Trace()[I]);
    Lines.push_back(Line.substr(Line.find(' ') + 1));
  }
  EXPECT_EQ(Lines, (std::vector<std::string>{"IN 8 0x0CD6 0x33", "OUT 8 0x0CD6 0x62", "IN 8 0x0CD7 0x04",
                                             "OUT 8 0x0CD6 0x63", "IN 8 0x0CD7 0x08", "OUT 8 0x0CD6 0x64",
                                             "IN 8 0x0CD7 0x08", "OUT 8 0x0CD6 0x65", "IN 8 0x0CD7 0x08",
                                             "OUT 8 0x0CD6 0x33"}));
  EXPECT_EQ(Quarl::mPm1ControlPort, 0x0804);
  EXPECT_EQ(Quarl::mPmTimerPort, 0x0808);
  Board->PmIo.SetSleepType(5);
  using Kind = Sim::QuarlPmIo::DecoyKind;
  for (const Kind K : {Kind::Nothing, Kind::Alternating, Kind::Fast}) {
    SCOPED_TRACE(static_cast<int>(K));
    Board->PmIo.AimRegisters(0x64, 0x1000);
    Board->PmIo.AimRegisters(0x62, 0x1004);
    Board->PmIo.DecoyPort = 0x1000;
    Board->PmIo.Decoy = K;
    Board->PmIo.DecoyReads = 0;
    B().ClearTrace();
    ASSERT_TRUE(Quarl::QrlSmiBegin());  // a new SMI
    const uint64_t Start = B().NowNs();
    Quarl::QrlMicroDelay(1000);
    Quarl::QrlMicroDelay(10);
    EXPECT_GT(B().NowNs() - Start, 998450u + 7000u);  // as on the running timer, both delays
    EXPECT_EQ(Quarl::QrlSleepType(), 5);
    EXPECT_EQ(Board->PmIo.DecoyReads, 0u);
    EXPECT_EQ(PostCodes(B()), (std::vector<uint32_t>{0xB000AFC7, 0xB000AFC8}));
  }
}

TEST_F(Window, MicroDelayZeroReturnsAtTheFourthTick) {
  Board->PmIo.ScriptedTimerReads = {100, 101, 102, 103, 104, 105};
  Quarl::QrlMicroDelay(0);
  EXPECT_EQ(Board->PmIo.TimerReads, 5u);  // T0 and counts 1, 2, 3, 4
  EXPECT_EQ(Board->PmIo.ScriptedTimerReads.size(), 1u);
}

TEST_F(Window, MicroDelayReadsThroughTheTimerWrap) {
  // E at T = 7 is 22 - 1 = 21 ticks (5 us, not more than 5); at T = 8 it is 22 (6 us).
  Board->PmIo.ScriptedTimerReads = {0xFFFFFFF1, 0xFFFFFFF8, 0xFFFFFFFF, 0, 5, 7, 8, 9};
  Quarl::QrlMicroDelay(5);
  EXPECT_EQ(Board->PmIo.TimerReads, 7u);
  ASSERT_EQ(Board->PmIo.ScriptedTimerReads.size(), 1u);
  EXPECT_EQ(Board->PmIo.ScriptedTimerReads.front(), 9u);
}

TEST_F(Window, MicroDelayOnTheRunningTimerTakesAtLeastItsTime) {
  const uint64_t Start = B().NowNs();
  Quarl::QrlMicroDelay(1000);
  // More than 1000 us counted at 0.28 us per tick needs E >= 3575 ticks (3575 * 28 / 100 =
  // 1001): more than 3574 periods of the 3.579545 MHz timer after its first reading, 998450 ns.
  EXPECT_GT(B().NowNs() - Start, 998450u);
}

// A delay long enough that its bound in reads (5 per us asked) lies past the stopped-timer
// guard: T0, then a million reads that show no tick.
TEST_F(Window, MicroDelayGivesUpOnAStoppedTimer) {
  Board->PmIo.TimerStopped = true;
  Board->PmIo.StoppedValue = 0x1234;
  B().TraceEnabled = false;
  Quarl::QrlMicroDelay(1000000);
  EXPECT_EQ(Board->PmIo.TimerReads, 1000001u);
}

// A timer that never counts a microsecond, stopped or giving two values one count apart in
// turn from the lower (which the stopped-timer guard never sees): each delay ends after T0 and
// 5 * (us + 2) reads, with a message. Starting from the higher value, the second reading
// looks like the counter wrapping far past any delay: it ends there.
TEST_F(Window, MicroDelayEndsAtItsBoundOnATimerThatDoesNotCount) {
  struct Case {
    const char* Name;
    bool Alternating;
    uint32_t FirstValue;
    uint32_t Us;
    uint64_t Reads;
    size_t Messages;
  } Cases[] = {{"stopped, 0 us", false, 0, 0, 1 + 10, 1},
               {"stopped, 10 us", false, 0, 10, 1 + 60, 1},
               {"stopped, 5000 us", false, 0, 5000, 1 + 25010, 1},
               {"alternating, 10 us", true, 0x00FF0000, 10, 1 + 60, 1},
               {"alternating, 1000 us", true, 0x00FF0000, 1000, 1 + 5010, 1},
               {"alternating from the higher value, 1000 us", true, 0x00FF0001, 1000, 2, 0}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    Board->PmIo.TimerReads = 0;
    Board->PmIo.TimerStopped = !C.Alternating;
    Board->PmIo.TimerAlternating = C.Alternating;
    Board->PmIo.AlternatingValues = {C.FirstValue, C.FirstValue ^ 1u};
    Sim::DebugLog Log;
    Quarl::QrlMicroDelay(C.Us);
    EXPECT_EQ(Board->PmIo.TimerReads, C.Reads);
    EXPECT_EQ(Log.Count("[ZQH]PM timer at port %x did not count %d us in %d reads, delay cut short\n"), C.Messages);
  }
}

// At 200 ns per port read, faster than any port read of the platform, a running timer still
// ends every delay by its count (at its time, with no message) before the bound.
TEST_F(Window, MicroDelayAtTheFastestPortReadsEndsByTheCount) {
  B().Costs.Io = 200;
  for (uint32_t Us : {0u, 1u, 10u, 1000u, 5000u}) {
    SCOPED_TRACE(Us);
    Board->PmIo.TimerReads = 0;
    Sim::DebugLog Log;
    const uint64_t Start = B().NowNs();
    Quarl::QrlMicroDelay(Us);
    EXPECT_EQ(Log.Messages.size(), 0u);
    EXPECT_LE(Board->PmIo.TimerReads, 1 + 5 * (uint64_t{Us} + 2));
    EXPECT_GE(B().NowNs() - Start, uint64_t{Us} * 1000 * 997 / 1000);  // the timer's own rate is 0.2794 us a tick
  }
}

TEST_F(WindowWithoutTimer, MicroDelayWithoutTimerReadsPort80HalfTheMicroseconds) {
  struct Case {
    uint32_t Us;
    size_t Reads;
  } Cases[] = {{0, 0}, {1, 0}, {7, 3}, {10, 5}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Us);
    const size_t From = B().Trace().size();
    Quarl::QrlMicroDelay(C.Us);
    size_t Port80 = 0;
    size_t Other = 0;
    for (size_t I = From; I < B().Trace().size(); ++I) {
      const auto& R = B().Trace()[I];
      if (R.Kind == Sim::AccessKind::IoRead && R.Address == 0x80 && R.Width == 8) {
        ++Port80;
      } else if (R.Address != 0xCD6 && R.Address != 0xCD7) {
        ++Other;
      }
    }
    EXPECT_EQ(Port80, C.Reads);
    EXPECT_EQ(Other, 0u);  // the timer is never touched
  }
  EXPECT_EQ(Board->PmIo.TimerReads, 0u);
}

}  // namespace
}  // namespace ChipsetTest
