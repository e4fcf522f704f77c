// SPDX-License-Identifier: BSD-2-Clause-Patent
// The facts of an event as the collector takes them from the bus: delays on the PM timer and on
// port 0x80 with what they were asked for, waits on a chipset register, ticks kept within their
// bound, violations and hazards of the event only.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Hal/Hal.h"
#include "Simulator/Firmware/Platform.h"
#include "Tools/fwsim/Report/RunFacts.h"

namespace {

constexpr uint16_t kTimer = 0x808;
constexpr uint64_t kWindow = 0xE0400000;  // bus 4, device 0, function 0

// A PM timer that advances exactly four ticks per read, so elapsed counts are easy to follow.
struct SteppingTimer : Sim::Device {
  uint32_t Next = 0;
  bool IoRead(uint16_t Port, unsigned Width, uint64_t& Value) override {
    if (Port != kTimer || Width != 32) return false;
    Value = Next;
    Next += 4;
    return true;
  }
};

class FactsCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    P.bus.Costs.Io = 500;
    P.bus.Costs.Mmio = 100;
    P.bus.Attach(&Timer);
    Collector.PmTimerPort = kTimer;
    Collector.RegisterName = [](uint32_t R) { return R == 0x03B1057C ? std::string("SMU response") : std::string(); };
  }
  void TearDown() override { P.bus.Detach(&Timer); }

  static void RegisterRead(uint32_t Register) {
    Hal::MmioWrite32(kWindow + 0xE0, Register);
    (void)Hal::MmioRead32(kWindow + 0xE4);
  }
  static void TimerReads(unsigned N) {
    for (unsigned I = 0; I < N; ++I) (void)Hal::IoRead32(kTimer);
  }
  static void PortReads(unsigned N) {
    for (unsigned I = 0; I < N; ++I) (void)Hal::IoRead8(0x80);
  }

  Sim::Platform P;
  SteppingTimer Timer;
  Fwsim::FactsCollector Collector{P.bus};
};

// 40 timer reads: the reading before the last is 38 x 4 = 152 ticks past the first, and
// 152 x 28 / 100 = 42 us is what the delay was asked for (it ends at the first reading past
// it). 5 reads of port 0x80 ask for 2 us each: 10 us, and take 5 x 500 ns.
TEST_F(FactsCollectorTest, DelaysAreMeasuredAndWhatWasAskedIsReadFromTheirReads) {
  Collector.Begin("delays");
  Hal::MmioWrite32(0x1000, 1);  // ends at 100 ns
  TimerReads(40);               // 100 .. 20100 ns
  Hal::MmioWrite32(0x1000, 2);  // 20200
  PortReads(5);                 // 20200 .. 22700
  Hal::MmioWrite32(0x1000, 3);
  const Fwsim::EventFacts E = Collector.End();
  ASSERT_EQ(E.Delays.size(), 2u);
  EXPECT_TRUE(E.Delays[0].PmTimer);
  EXPECT_EQ(E.Delays[0].Reads, 40u);
  EXPECT_EQ(E.Delays[0].AskedUs, 42u);
  EXPECT_EQ(E.Delays[0].StartNs, 100u);
  EXPECT_EQ(E.Delays[0].EndNs, 20100u);
  EXPECT_FALSE(E.Delays[1].PmTimer);
  EXPECT_EQ(E.Delays[1].Reads, 5u);
  EXPECT_EQ(E.Delays[1].AskedUs, 10u);
  EXPECT_EQ(E.Delays[1].EndNs - E.Delays[1].StartNs, 2500u);
  // Short delays are shown short: 2.5 us measured of 10 asked, with nothing rounded up.
  EXPECT_EQ(E.AskedDelayUs(), 52u);
  EXPECT_EQ(E.DelayNs(), 22500u);
  EXPECT_EQ(E.Accesses[static_cast<size_t>(Fwsim::TickKind::Io)], 45u);
  EXPECT_EQ(E.Accesses[static_cast<size_t>(Fwsim::TickKind::Other)], 3u);
  EXPECT_TRUE(E.Waits.empty());
}

// A register read three times or more with only its index, single timer reads and delays between
// is a wait; twice is not. What follows the wait's last read is not part of it.
TEST_F(FactsCollectorTest, WaitsAreRegistersPolledWithNothingElseBetween) {
  struct Case {
    const char* Name;
    unsigned Polls;
    bool DelayInPoll;
    size_t Waits;
  };
  const Case Cases[] = {{"three polls", 3, false, 1}, {"two polls", 2, false, 0}, {"polls with delays", 4, true, 1}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    Collector.Begin(C.Name);
    for (unsigned I = 0; I < C.Polls; ++I) {
      RegisterRead(0x03B1057C);
      TimerReads(C.DelayInPoll ? 10 : 1);
    }
    // After the last read: a delay of its own, then other work.
    PortReads(3);
    Hal::MmioWrite32(0x2000, 7);
    const Fwsim::EventFacts E = Collector.End();
    ASSERT_EQ(E.Waits.size(), C.Waits);
    uint64_t Ticks = 0;
    for (const auto& Kind : E.Ticks) {
      for (const Fwsim::TickRun& R : Kind) Ticks += R.Count;
    }
    uint64_t DelayReads = 0;
    for (const Fwsim::DelayFact& D : E.Delays) DelayReads += D.Reads;
    if (C.Waits == 1) {
      EXPECT_EQ(E.Waits[0].What, "SMU response");
      EXPECT_EQ(E.Waits[0].Polls, C.Polls);
      // Each poll: index, data read and its timer reads; the last poll's timer reads follow the
      // last read of the register and so are the wait's only if the register is read again.
      const uint64_t PerPoll = 2 + (C.DelayInPoll ? 10 : 1);
      EXPECT_EQ(E.Waits[0].Accesses, PerPoll * C.Polls - (PerPoll - 2) - 1);
      ASSERT_EQ(E.Delays.size(), C.DelayInPoll ? 2u : 1u);  // the last poll's delay and the port 0x80 one
      EXPECT_FALSE(E.Delays.back().PmTimer);
      EXPECT_EQ(E.Delays.back().Reads, 3u);
    }
    // Every access is somewhere: a tick, a delay or a wait.
    EXPECT_EQ(Ticks + DelayReads + (E.Waits.empty() ? 0 : E.Waits[0].Accesses), E.TotalAccesses());
  }
  // No model answers the register pair here: the configuration window records each access as
  // one to a function nothing claims. That is expected of this bare bus, not what is tested.
  for (const Sim::Violation& V : P.bus.TakeViolations()) EXPECT_EQ(V.Model, "PCI configuration");
}

// However many accesses, an event keeps at most kMaxTickRuns runs per kind, and no count is lost.
TEST_F(FactsCollectorTest, TickRunsStayWithinTheirBoundAndKeepEveryCount) {
  Collector.Begin("many");
  constexpr unsigned kN = 200000;
  for (unsigned I = 0; I < kN; ++I) {
    Hal::MmioWrite32(0x3000, I);
    P.bus.AdvanceNs(1000 + (I % 7) * 300);  // apart, so that nothing merges at first
  }
  const Fwsim::EventFacts E = Collector.End();
  const auto& Runs = E.Ticks[static_cast<size_t>(Fwsim::TickKind::Other)];
  EXPECT_LE(Runs.size(), Fwsim::FactsCollector::kMaxTickRuns);
  ASSERT_FALSE(Runs.empty());
  EXPECT_EQ(Runs.front().StartNs, 100u);         // the first write
  EXPECT_EQ(Runs.back().EndNs, P.bus.NowNs() - (1000 + ((kN - 1) % 7) * 300));  // the last
  uint64_t Count = 0;
  for (size_t I = 0; I < Runs.size(); ++I) {
    Count += Runs[I].Count;
    if (I > 0) EXPECT_GT(Runs[I].StartNs, Runs[I - 1].EndNs);
  }
  EXPECT_EQ(Count, kN);
}

TEST_F(FactsCollectorTest, ViolationsAndHazardsAreThoseOfTheEvent) {
  P.bus.RecordViolation("SMU mailbox", "before the event");
  Collector.Begin("event");
  P.bus.RecordViolation("SMU mailbox", "second message while one is pending", "1 W 32 0xE04000E4 0x1");
  P.bus.RecordHazard(0x7E000000, 32, true, "boot-time code", "SMRAM written after it was locked");
  const Fwsim::EventFacts E = Collector.End();
  P.bus.RecordViolation("SMU mailbox", "after the event");
  ASSERT_EQ(E.Violations.size(), 1u);
  EXPECT_EQ(E.Violations[0].What, "second message while one is pending");
  ASSERT_EQ(E.Hazards.size(), 1u);
  EXPECT_EQ(E.Hazards[0].Address, 0x7E000000u);
  EXPECT_EQ(P.bus.TakeViolations().size(), 3u);  // the bus keeps all three the test made
}

}  // namespace

namespace {

Sim::SmmMemoryTouch Touch(uint64_t Block, const char* Memory, bool Fixed, bool BeforeOs, bool HandedIn = false) {
  return {0, Block + 4, 32, false, Block, Memory, Fixed, BeforeOs, HandedIn};
}

// The three protections as an event shows them: held with what SMM code touched, and not held
// for each way a run can break one (checked against runs that fail, not only against ones that pass).
TEST(SmmProtections, HeldAndBrokenFromWhatSmmCodeTouched) {
  const auto Held = [](const nlohmann::json& P, const char* Name) { return P[Name]["held"].get<bool>(); };
  // Nothing touched after the lock: no verdict at all.
  EXPECT_TRUE(Fwsim::SmmProtections({}, {}, 0).is_null());
  // The close at ready-to-boot: the request handed in, PCD 542's buffer (firmware's, before the lock).
  const std::vector<Sim::SmmMemoryTouch> Close = {Touch(0x1000, "runtime-services data", true, true, true),
                                                  Touch(0x1000, "runtime-services data", true, true),
                                                  Touch(0x2000, "runtime-services data", true, true)};
  const nlohmann::json Good = Fwsim::SmmProtections(Close, {}, 0);
  EXPECT_EQ(Fwsim::SmmProtectionLines(Good),
            (std::vector<std::string>{
                "FIXED_COMM_BUFFERS: held \u2014 2 buffers outside SMRAM, both runtime-services data",
                "COMM_BUFFER_NESTED_PTR_PROTECTION: held \u2014 only the 1 buffer handed in and firmware's fixed buffers touched",
                "SYSTEM_RESOURCE_PROTECTION: held \u2014 nothing the OS reprogrammed was used"}));
  // A boot-services data access (a violation of the platform's page tables) breaks the first two.
  const std::vector<Sim::Violation> Outside = {
      {0, "SMM page tables", "SMM access outside fixed communication buffers: read of 32 bits at 0x3004 (boot-services data) by X", ""}};
  std::vector<Sim::SmmMemoryTouch> WithBoot = Close;
  WithBoot.push_back(Touch(0x3000, "boot-services data", false, false));
  const nlohmann::json Bad = Fwsim::SmmProtections(WithBoot, Outside, 0);
  EXPECT_FALSE(Held(Bad, "FIXED_COMM_BUFFERS"));
  EXPECT_FALSE(Held(Bad, "COMM_BUFFER_NESTED_PTR_PROTECTION"));
  EXPECT_TRUE(Held(Bad, "SYSTEM_RESOURCE_PROTECTION"));
  // A fixed buffer the OS made after the lock and did not hand in: reached through a pointer.
  std::vector<Sim::SmmMemoryTouch> Nested = Close;
  Nested.push_back(Touch(0x4000, "ACPI NVS", true, false));
  const nlohmann::json NestedP = Fwsim::SmmProtections(Nested, {}, 0);
  EXPECT_TRUE(Held(NestedP, "FIXED_COMM_BUFFERS"));
  EXPECT_FALSE(Held(NestedP, "COMM_BUFFER_NESTED_PTR_PROTECTION"));
  // A store through a moved window, a read of a port the OS aimed the PM registers at.
  const std::vector<Sim::Violation> Window = {
      {0, "SMM page tables", "SMM access outside fixed communication buffers: write of 32 bits at 0xE00000B8 (OS memory where the configuration window was)", ""}};
  EXPECT_FALSE(Held(Fwsim::SmmProtections({}, Window, 0), "SYSTEM_RESOURCE_PROTECTION"));
  EXPECT_FALSE(Held(Fwsim::SmmProtections({}, {}, 3), "SYSTEM_RESOURCE_PROTECTION"));
  // The run: held only when every event that shows a protection held it.
  std::vector<Fwsim::EventFacts> Events(3);
  Events[0].Details["protections"] = Good;
  Events[1].Name = "communicate s3-close";
  Events[1].Details["protections"] = Bad;
  const nlohmann::json Run = Fwsim::RunSmmProtections(Events);
  EXPECT_FALSE(Held(Run, "FIXED_COMM_BUFFERS"));
  EXPECT_EQ(Run["FIXED_COMM_BUFFERS"]["text"], "not held in 1 event, first communicate s3-close");
  EXPECT_TRUE(Held(Run, "SYSTEM_RESOURCE_PROTECTION"));
  EXPECT_EQ(Run["SYSTEM_RESOURCE_PROTECTION"]["text"], "in all 2 events in which SMM code ran after the lock");
}

}  // namespace
