// SPDX-License-Identifier: BSD-2-Clause-Patent
// Test points, the fatal stop with and without a debug environment, the halt display's
// timing, the core frequency from the P-state MSRs, and the width routines.
#include "Tests/QuarlSmm/QuarlSmmFixture.h"

namespace QuarlSmmTesting {
namespace {

class DiagnosticsTest : public QuarlSmmTest {
 protected:
  struct PortWrite {
    uint16_t Port;
    unsigned Width;
    uint64_t Value;
    bool operator==(const PortWrite&) const = default;
  };
  std::vector<PortWrite> IoWrites() const {
    std::vector<PortWrite> Out;
    for (const auto& R : TraceOf(Sim::AccessKind::IoWrite)) Out.push_back({static_cast<uint16_t>(R.Address), R.Width, R.Value});
    return Out;
  }
  // Runs ErrorHalt without a debug environment; returns the halt code the machine stopped with.
  uint32_t HaltFor(uint32_t Code) {
    try {
      Quarl::ErrorHalt(Code);
    } catch (const Sim::MachineHalted& H) {
      return H.Code;
    }
    ADD_FAILURE() << "ErrorHalt returned without a debug environment";
    return 0;
  }
  // For each wait of the halt display (between two consecutive pattern writes): the time-stamp
  // counter values the wait read.
  std::vector<std::vector<uint64_t>> WaitTscReads() const { return WaitTscReads(P); }
  static std::vector<std::vector<uint64_t>> WaitTscReads(const Sim::Platform& Platform) {
    std::vector<std::vector<uint64_t>> Waits;
    unsigned Port80Writes = 0;
    for (const auto& R : Platform.bus.Trace()) {
      if (R.Kind == Sim::AccessKind::IoWrite && R.Address == 0x80) {
        ++Port80Writes;
        if (Port80Writes >= 2) Waits.emplace_back();  // the first write is the code itself
      } else if (R.Kind == Sim::AccessKind::Rdtsc && !Waits.empty()) {
        Waits.back().push_back(R.Value);
      }
    }
    if (!Waits.empty()) Waits.pop_back();  // after the seventh write nothing ran
    return Waits;
  }
};

TEST_F(DiagnosticsTest, TestPointWritesTheMarkedCodeAndHandsItToThePrintHook) {
  Quarl::TestPoint(0xAFB4);
  EXPECT_EQ(IoWrites(), (std::vector<PortWrite>{{0x80, 32, 0xB000AFB4}}));
  ASSERT_EQ(Smm.log.Messages.size(), 1u);
  EXPECT_EQ(Smm.log.Messages[0].Category, 0x4000000000000ull);
  EXPECT_EQ(Smm.log.Messages[0].Format, "TELVA_TP:[%x]\n");
  EXPECT_EQ(Smm.log.Messages[0].Args, (std::vector<uint64_t>{0xB000AFB4}));
}

TEST_F(DiagnosticsTest, HaltWithDebugEnvironmentReturnsAfterTwoWrites) {
  Smm.SetDebugEnvironment(true);
  EXPECT_FALSE(Quarl::ErrorHalt(0x12345678));
  EXPECT_EQ(IoWrites(), (std::vector<PortWrite>{{0xE0, 16, 0xDEAD}, {0x80, 32, 0x12345678}}));
  // The probe: CPUID leaf 0xBACCD00B in its SI form.
  const auto Cpuid = TraceOf(Sim::AccessKind::Cpuid);
  ASSERT_EQ(Cpuid.size(), 1u);
  EXPECT_EQ(Cpuid[0].Address, 0xBACCD00Bu);
  EXPECT_FALSE(Smm.ports.Halted);
}

TEST_F(DiagnosticsTest, HaltWithoutDebugEnvironmentRotatesTheCodeForever) {
  EXPECT_EQ(HaltFor(0xA0706), 0xA0706u);
  // Code bytes 00 0A 07 06: after the code itself, 06 00 00 DE, 00 00 DE AD, 00 DE AD 00,
  // DE AD 00 0A, AD 00 0A 07, 00 0A 07 06, and the next cycle starts again.
  EXPECT_EQ(Port80(), (std::vector<uint32_t>{0x000A0706, 0x060000DE, 0x0000DEAD, 0x00DEAD00, 0xDEAD000A,
                                             0xAD000A07, 0x000A0706, 0x060000DE}));
  EXPECT_EQ(Smm.ports.Writes.front().Port, 0xE0);
  EXPECT_TRUE(Smm.ports.Halted);
}

TEST_F(DiagnosticsTest, HaltPatternIsARotationOfDeadAndTheWholeCode) {
  // With a nonzero top byte the third window shows it: v = DE AD 12 34 56 78 00 00 rotated
  // left by 24 bits is 34 56 78 00 00 DE AD 12.
  EXPECT_EQ(HaltFor(0x12345678), 0x12345678u);
  EXPECT_EQ(Port80(), (std::vector<uint32_t>{0x12345678, 0x780000DE, 0x0000DEAD, 0x00DEAD12, 0xDEAD1234,
                                             0xAD123456, 0x12345678, 0x780000DE}));
}

TEST_F(DiagnosticsTest, HaltWaitIsTwoAndAHalfSecondsOfTheCoreFrequency) {
  struct Case {
    const char* Name;
    bool SetPState;
    uint8_t Fid, Did;
    uint64_t Ticks;
  };
  const Case Cases[] = {
      {"no enabled P-state: 256 Hz", false, 0, 0, 640},              // 256 * 2.5e6 / 1e6
      {"FID 0x10, DID 8: 400 MHz", true, 0x10, 8, 1000000000},       // 400e6 * 2.5e6 / 1e6
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    FreshDriver D(false);
    if (C.SetPState) D.Smm.SetPState(0, C.Fid, C.Did);
    try {
      Quarl::ErrorHalt(0xA0706);
      FAIL();
    } catch (const Sim::MachineHalted& H) {
      EXPECT_EQ(H.Code, 0xA0706u);
    }
    // Each of the six waits: deadline = first counter value + ticks; it spins while the
    // counter is at most the deadline, so only its last read is past it.
    const auto Waits = WaitTscReads(D.P);
    ASSERT_EQ(Waits.size(), 6u);
    for (const auto& W : Waits) {
      ASSERT_GE(W.size(), 2u);
      const uint64_t Deadline = W.front() + C.Ticks;
      for (size_t I = 1; I + 1 < W.size(); ++I) EXPECT_LE(W[I], Deadline);
      EXPECT_GT(W.back(), Deadline);
    }
  }
}

TEST_F(DiagnosticsTest, HaltWaitWithDidZeroEndsAsSoonAsTheCounterMoves) {
  Smm.SetPState(0, 0x20, 0);
  HaltFor(0x80211);
  const auto Waits = WaitTscReads();
  ASSERT_EQ(Waits.size(), 6u);
  for (const auto& W : Waits) {
    ASSERT_EQ(W.size(), 2u);  // start, then one read already past it
    EXPECT_GT(W[1], W[0]);
  }
}

TEST_F(DiagnosticsTest, CoreFrequencyFromTheFirstEnabledPState) {
  struct Case {
    const char* Name;
    std::vector<std::pair<unsigned, uint64_t>> Msrs;  // index, raw value
    uint64_t Hz;
  };
  const uint64_t En = 1ull << 63;
  const Case Cases[] = {
      {"none enabled", {{0, 0x0810}, {7, 0x0810}}, 256},
      {"DID 0", {{0, En | 0x0050}}, 0},
      {"DID 8: FID*200/8", {{0, En | 0x0810}}, 400000000},
      {"DID 10: FID*200/10", {{0, En | 0x0A64}}, 2000000000},          // 100 * 200 / 10
      {"DID 60 truncates", {{0, En | 0x3CFF}}, 850000000},             // 255 * 200 / 60 = 850
      {"DID 7: FID*25", {{0, En | 0x0764}}, 2500000000},               // 100 * 25
      {"DID 61: FID*25", {{0, En | 0x3D64}}, 2500000000},
      {"bits above DID ignored", {{0, En | (1ull << 14) | 0x0810}}, 400000000},
      {"first enabled wins", {{0, 0x0A64}, {2, En | 0x0810}, {5, En | 0x0A64}}, 400000000},
      {"only the last", {{7, En | 0x08FF}}, 6375000000},                // 255 * 200 / 8
      {"a ninth MSR is no P-state", {{8, En | 0x0810}}, 256},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    P.bus.Msrs.clear();
    for (const auto& [Index, Value] : C.Msrs) P.bus.Msrs[0xC0010064 + Index] = Value;
    EXPECT_EQ(Quarl::CoreFrequencyHz(), C.Hz);
  }
}

TEST_F(DiagnosticsTest, CoreFrequencyReadsThePStatesInOrderUpToTheFirstEnabled) {
  Smm.SetPState(3, 0x10, 8);
  Quarl::CoreFrequencyHz();
  std::vector<uint64_t> Read;
  for (const auto& R : TraceOf(Sim::AccessKind::MsrRead)) Read.push_back(R.Address);
  EXPECT_EQ(Read, (std::vector<uint64_t>{0xC0010064, 0xC0010065, 0xC0010066, 0xC0010067}));
}

TEST_F(DiagnosticsTest, CoreFrequencyWithoutAnEnabledPStateReadsExactlyTheEight) {
  P.bus.Msrs[0xC001006C] = (1ull << 63) | 0x0810;  // just past the P-state range
  EXPECT_EQ(Quarl::CoreFrequencyHz(), 256u);
  std::vector<uint64_t> Read;
  for (const auto& R : TraceOf(Sim::AccessKind::MsrRead)) Read.push_back(R.Address);
  EXPECT_EQ(Read, (std::vector<uint64_t>{0xC0010064, 0xC0010065, 0xC0010066, 0xC0010067, 0xC0010068,
                                         0xC0010069, 0xC001006A, 0xC001006B}));
}

TEST_F(DiagnosticsTest, IoWriteByWidth) {
  const uint8_t Bytes[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  const struct {
    uint8_t Width;
    unsigned Bits;
    uint64_t Value;
  } Cases[] = {{1, 8, 0x11}, {129, 8, 0x11}, {2, 16, 0x2211}, {130, 16, 0x2211},
               {3, 32, 0x44332211}, {131, 32, 0x44332211}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(static_cast<int>(C.Width));
    P.bus.ClearTrace();
    Quarl::IoWriteByWidth(C.Width, 0x1234, Bytes);
    EXPECT_EQ(IoWrites(), (std::vector<PortWrite>{{0x1234, C.Bits, C.Value}}));
  }
}

TEST_F(DiagnosticsTest, IoWriteByWidthHaltsOnOtherWidths) {
  Smm.SetDebugEnvironment(true);
  const uint64_t Value = 0x1122334455667788ull;
  for (uint8_t Width : {0, 4, 5, 128, 132, 255}) {
    SCOPED_TRACE(static_cast<int>(Width));
    P.bus.ClearTrace();
    Quarl::IoWriteByWidth(Width, 0x1234, &Value);
    EXPECT_EQ(IoWrites(), (std::vector<PortWrite>{{0xE0, 16, 0xDEAD}, {0x80, 32, 0x10204}}));  // nothing on 0x1234
  }
}

TEST_F(DiagnosticsTest, IoWriteByWidthOf64BitsStopsTheMachine) {
  const uint64_t Value = 1;
  try {
    Quarl::IoWriteByWidth(132, 0x80, &Value);
    FAIL();
  } catch (const Sim::MachineHalted& H) {
    EXPECT_EQ(H.Code, 0x10204u);
  }
}

TEST_F(DiagnosticsTest, AccessWidthBytes) {
  const struct {
    uint8_t Width;
    uint8_t Bytes;
  } Valid[] = {{1, 1}, {129, 1}, {2, 2}, {130, 2}, {3, 4}, {131, 4}, {4, 8}, {132, 8}};
  for (const auto& C : Valid) EXPECT_EQ(Quarl::AccessWidthBytes(C.Width), C.Bytes) << int(C.Width);
  EXPECT_TRUE(Smm.ports.Writes.empty());

  Smm.SetDebugEnvironment(true);
  for (uint8_t Width : {0, 5, 128, 133}) {
    Smm.ports.Clear();
    EXPECT_EQ(Quarl::AccessWidthBytes(Width), 0) << int(Width);
    EXPECT_EQ(Smm.ports.HaltCodes, (std::vector<uint32_t>{0x10746})) << int(Width);
  }
}

}  // namespace
}  // namespace QuarlSmmTesting
