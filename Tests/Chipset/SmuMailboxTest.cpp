// SPDX-License-Identifier: BSD-2-Clause-Patent
// The SMU service-request mailbox: write order, leftover and not-ready responses, refused
// numbers, results, the assertion halt, and the bounds of the two waits.
#include <vector>

#include "QuarlSmm/Chipset/SmuMailbox.h"
#include "QuarlSmm/Chipset/Xhci.h"
#include "Simulator/Firmware/DebugLog.h"
#include "Tests/Chipset/ChipsetFixture.h"

namespace ChipsetTest {
namespace {

using Smu = Fixture;
using SmuWithoutTimer = FixtureWithoutTimer;

// Mailbox registers in the chipset's own index space, reached only through the index/data pair at
// W + 0xE0 and W + 0xE4. The six argument registers sit 4 apart from kArg0, so argument K is at
// kArg0 + 4 * K.
constexpr uint32_t kMessage = 0x03B10530;
constexpr uint32_t kResponse = 0x03B1057C;
constexpr uint32_t kArg0 = 0x03B109C4;
// This is the configuration space of bus 4. 0x04 << 20 = 0x400000 is the same offset the requests
// take as their PCI address and print in their Enter message.
constexpr uint64_t W = kEcam + (0x04ull << 20);

// The writes of the trace as (index, data) pairs: each data store must follow its index.
std::vector<std::pair<uint32_t, uint32_t>> WindowWritePairs(const std::vector<Access>& L) {
  // A data store counts only if the access just before it is an index store, so a data store out
  // of order drops out of the result and makes the comparison fail. An empty or one-entry trace
  // gives an empty result, because I + 1 < size never holds.
  std::vector<std::pair<uint32_t, uint32_t>> Out;
  for (size_t I = 0; I + 1 < L.size(); ++I) {
    if (L[I].Op == "W" && L[I].Address == W + 0xE0 && L[I + 1].Op == "W" && L[I + 1].Address == W + 0xE4) {
      Out.push_back({static_cast<uint32_t>(L[I].Value), static_cast<uint32_t>(L[I + 1].Value)});
    }
  }
  return Out;
}

// The SMU answers 7 and loads six result registers. The request must clear Response, store the six
// arguments in order, store the message number last, return the response value and copy the
// results back into Args.
TEST_F(Smu, RequestWritesResponseArgumentsThenMessageAndReadsResultsBack) {
  Chip().SmuDefault.Value = 7;
  Chip().SmuDefault.SetResults = true;
  Chip().SmuDefault.Results = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
  uint32_t Args[6] = {1, 2, 3, 4, 5, 6};
  const size_t From = B().Trace().size();
  EXPECT_EQ(Quarl::QrlSmuServiceRequestV11(0x04u << 20, 0x42, Args), 7u);
  const auto Accesses = MemoryAccesses(B(), From);
  const std::vector<std::pair<uint32_t, uint32_t>> Expected = {
      {kResponse, 0}, {kArg0, 1}, {kArg0 + 4, 2}, {kArg0 + 8, 3}, {kArg0 + 12, 4},
      {kArg0 + 16, 5}, {kArg0 + 20, 6}, {kMessage, 0x42}};
  EXPECT_EQ(WindowWritePairs(Accesses), Expected);
  // A mailbox write never reads the register first: every data store follows an index store.
  for (size_t I = 0; I < Accesses.size(); ++I) {
    if (Accesses[I].Op == "W" && Accesses[I].Address == W + 0xE4) {
      ASSERT_GT(I, 0u);
      EXPECT_EQ(Accesses[I - 1].Address, W + 0xE0);
    }
  }
  // Args is in and out: after an answered request it holds the result registers, not the inputs.
  EXPECT_EQ((std::vector<uint32_t>(Args, Args + 6)), (std::vector<uint32_t>{0x10, 0x20, 0x30, 0x40, 0x50, 0x60}));
  ASSERT_EQ(Chip().SmuRequests.size(), 1u);
  EXPECT_EQ(Chip().SmuRequests[0].Arguments, (std::array<uint32_t, 6>{1, 2, 3, 4, 5, 6}));
}

// The messages of one request, refused or answered: category, text and arguments, in order.
TEST_F(Smu, RequestMessagesInOrder) {
  struct Expect {
    uint64_t Category;
    const char* Format;
    std::vector<uint64_t> Args;
  };
  // The count is asserted first, so the indexed loop below never reads past the end of either
  // list.
  auto Check = [](const Sim::DebugLog& Log, const std::vector<Expect>& Expected) {
    ASSERT_EQ(Log.Messages.size(), Expected.size());
    for (size_t I = 0; I < Expected.size(); ++I) {
      SCOPED_TRACE(I);
      EXPECT_EQ(Log.Messages[I].Category, Expected[I].Category);
      EXPECT_EQ(Log.Messages[I].Format, Expected[I].Format);
      EXPECT_EQ(Log.Messages[I].Args, Expected[I].Args);
    }
  };
  Chip().SmuDefault.Value = 7;
  Chip().SmuDefault.SetResults = true;
  Chip().SmuDefault.Results = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
  {
    Sim::DebugLog Log;
    uint32_t Args[6] = {1, 2, 3, 4, 5, 6};
    Quarl::QrlSmuServiceRequestV11(0x04u << 20, 0x42, Args);
    // The first argument is the bus offset as passed, 0x400000 for bus 4.
    Check(Log, {{0x100000, "QrlSmuServiceRequestV11 Enter with PCI Address 0x%x\n", {0x400000}},
                {0x100000, "Input Args = 0x%x, 0x%x, 0x%x, 0x%x, 0x%x, 0x%x\n", {1, 2, 3, 4, 5, 6}},
                {0x2000000, "  Service Request 0x%x\n", {0x42}},
                {0x2000000, "  Service Request Argument 0x%x, 0x%x, 0x%x, 0x%x, 0x%x, 0x%x\n", {1, 2, 3, 4, 5, 6}},
                {0x100000, "Return Args = 0x%x, 0x%x, 0x%x, 0x%x, 0x%x, 0x%x\n", {0x10, 0x20, 0x30, 0x40, 0x50, 0x60}},
                {0x100000, "QrlSmuServiceRequestV11 Exit\n", {}}});
  }
  {
    Sim::DebugLog Log;
    uint32_t Args[6] = {9, 8, 7, 6, 5, 4};
    Quarl::QrlSmuServiceRequestV11(0x04u << 20, 0x43, Args);
    // For a refused number the log stops after INVALID, with no Service Request lines and no Exit
    // line.
    Check(Log, {{0x100000, "QrlSmuServiceRequestV11 Enter with PCI Address 0x%x\n", {0x400000}},
                {0x100000, "Input Args = 0x%x, 0x%x, 0x%x, 0x%x, 0x%x, 0x%x\n", {9, 8, 7, 6, 5, 4}},
                {0x100000, "QrlSmuServiceRequestV11 INVALID!!\n", {}}});
  }
}

// Response already reads 0 before the request. The request reads it exactly once and then goes
// straight on to clear it, with no further polling.
TEST_F(Smu, LeftoverZeroResponseDoesNotDelayTheRequest) {
  Chip().Set(kResponse, 0);
  uint32_t Args[6] = {};
  const size_t From = B().Trace().size();
  Quarl::QrlSmuServiceRequestV11(0x04u << 20, 0x14, Args);
  const auto A = MemoryAccesses(B(), From);
  ASSERT_GE(A.size(), 4u);
  const std::vector<Access> Expected = {{"W", 32, W + 0xE0, kResponse}, {"R", 32, W + 0xE4, 0},
                                        {"W", 32, W + 0xE0, kResponse}, {"W", 32, W + 0xE4, 0}};
  EXPECT_EQ(std::vector<Access>(A.begin(), A.begin() + 4), Expected);
}

TEST_F(Smu, NotReadyResponseIsReadUntilItChanges) {
  // The mailbox turns ready 20,000 ns from now. The message must not be sent before then, and more
  // than two reads of Response show that the request polled while waiting.
  Chip().SmuReadyAtNs = B().NowNs() + 20000;
  uint32_t Args[6] = {};
  EXPECT_EQ(Quarl::QrlSmuServiceRequestV11(0x04u << 20, 0x14, Args), 1u);
  ASSERT_EQ(Chip().SmuRequests.size(), 1u);
  EXPECT_GE(Chip().SmuRequests[0].SentNs, Chip().SmuReadyAtNs);
  EXPECT_GT(Reads(kResponse), 2u);
}

// A refused number is rejected before any bus access: the trace does not grow, Args is unchanged
// and 1 is returned.
TEST_F(Smu, RefusedNumberMakesNoAccessAndReturnsOne) {
  Sim::DebugLog Log;
  uint32_t Args[6] = {9, 8, 7, 6, 5, 4};
  const size_t From = B().Trace().size();
  EXPECT_EQ(Quarl::QrlSmuServiceRequestV11(0x04u << 20, 0x43, Args), 1u);
  EXPECT_EQ(B().Trace().size(), From);
  EXPECT_EQ((std::vector<uint32_t>(Args, Args + 6)), (std::vector<uint32_t>{9, 8, 7, 6, 5, 4}));
  // The no-argument form takes a bus number (4), not an offset. It also logs INVALID, which is why
  // the count below is 2.
  EXPECT_EQ(Quarl::QrlSmuRequestNoArgs(4, 0x43), TRUE);
  EXPECT_TRUE(Chip().SmuRequests.empty());
  EXPECT_EQ(Log.Count("QrlSmuServiceRequestV11 INVALID!!\n"), 2u);
  EXPECT_EQ(Log.Count("  Service Request 0x%x\n"), 0u);
}

// A response of 1 still counts as an answer, so the result registers replace Args, and the
// no-argument form returns TRUE.
TEST_F(Smu, ResponseOneReturnsTheArgumentRegisters) {
  Chip().SmuDefault.Value = 1;
  Chip().SmuDefault.SetResults = true;
  Chip().SmuDefault.Results = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
  uint32_t Args[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(Quarl::QrlSmuServiceRequestV11(0x04u << 20, 0x0B, Args), 1u);
  EXPECT_EQ((std::vector<uint32_t>(Args, Args + 6)), (std::vector<uint32_t>{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}));
  EXPECT_EQ(Quarl::QrlSmuRequestNoArgs(4, 0x0B), TRUE);
}

// The simulator turns the halt into a MachineHalted exception carrying the code. The FAIL catches
// a request that returns instead of halting.
TEST_F(Smu, AssertionStopsTheMachineWithoutDebugEnvironment) {
  Chip().SmuDefault.Behavior = Sim::QuarlChipset::SmuBehavior::Assert;
  uint32_t Args[6] = {};
  try {
    Quarl::QrlSmuServiceRequestV11(0x04u << 20, 0x14, Args);
    FAIL() << "the request returned";
  } catch (const Sim::MachineHalted& H) {
    EXPECT_EQ(H.Code, 0xA13A0297u);
  }
  EXPECT_EQ(Halts->Codes, std::vector<uint32_t>{0xA13A0297});
}

TEST_F(Smu, AssertionRepeatsTheHaltWithDebugEnvironment) {
  Sim::DebugLog Log;
  // With this CPUID answer set, the halt repeats. The watcher is built to throw at the third halt
  // so the test can end, and each repetition logs the assert message once.
  B().CpuidSiAnswers[0xBACCD00B] = 1;
  Halts = std::make_unique<HaltWatcher>(B(), 3);  // ends the endless repetition at the third halt
  Chip().SmuDefault.Behavior = Sim::QuarlChipset::SmuBehavior::Assert;
  uint32_t Args[6] = {};
  EXPECT_THROW(Quarl::QrlSmuServiceRequestV11(0x04u << 20, 0x14, Args), Sim::MachineHalted);
  EXPECT_EQ(Halts->Codes, (std::vector<uint32_t>{0xA13A0297, 0xA13A0297, 0xA13A0297}));
  EXPECT_EQ(Log.Count("SMU Assert AccessFlags\n"), 3u);
  EXPECT_EQ(Log.Count("QrlSmuServiceRequestV11 Exit\n"), 0u);
}

// A silent SMU, with the trace off: the request is given up after 5,000,000 reads of Response
// (a bound that covers 1 s at 100 ns per window access), the timer is never read, the
// arguments stay as they were and 0 is returned.
void ExpectSilentSmuGivenUpByCount(Sim::Platform& Platform, Sim::QuarlBoard& Board) {
  // The trace and the access log are turned off, so five million accesses are not stored. Each
  // window access costs 100 ns, so the bound also amounts to at least 1 s of bus time, which is
  // checked below.
  Sim::Bus& Bus = Platform.bus;
  Board.Chipset.SmuDefault.Behavior = Sim::QuarlChipset::SmuBehavior::Silent;
  Bus.TraceEnabled = false;
  Board.Chipset.LogAccesses = false;
  Bus.Costs.Mmio = 100;
  uint64_t DataLoads = 0;
  Bus.Observer = [&](const Sim::TraceRecord& R) {
    if (R.Kind == Sim::AccessKind::MemRead && R.Address == W + 0xE4) ++DataLoads;
  };
  const uint64_t TimerReadsBefore = Board.PmIo.TimerReads;
  const size_t RequestsBefore = Board.Chipset.SmuRequests.size();
  uint32_t Args[6] = {1, 2, 3, 4, 5, 6};
  const uint64_t Start = Bus.NowNs();
  EXPECT_EQ(Quarl::QrlSmuServiceRequestV11(0x04u << 20, 0x14, Args), 0u);
  Bus.Observer = nullptr;
  // Exactly one read finds the mailbox ready, then exactly 5,000,000 reads wait for an answer. The
  // PM timer read count does not change, so the bound is a count, not a time.
  EXPECT_EQ(DataLoads, 1u + 5000000u);  // the ready check, then the bounded wait for the answer
  EXPECT_EQ(Board.PmIo.TimerReads, TimerReadsBefore);
  EXPECT_GE(Bus.NowNs() - Start, 1000000000u);
  // The request did reach the SMU (one more entry), but since it was never answered, Args keeps
  // its inputs and 0 is returned.
  EXPECT_EQ(Board.Chipset.SmuRequests.size(), RequestsBefore + 1);
  EXPECT_EQ((std::vector<uint32_t>(Args, Args + 6)), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
}

TEST_F(Smu, SilentSmuIsGivenUpAfterTheCountBoundWhateverTheTimer) {
  for (bool Stopped : {false, true}) {
    SCOPED_TRACE(Stopped ? "stopped timer" : "running timer");
    // The first board's SMU still holds its unanswered request. QrlSmuBeginSmi then starts a new
    // SMI, which clears the given-up state left by an earlier request.
    if (Stopped) {  // a fresh board: the first one's SMU still holds the unanswered request
      TearDown();
      SetUp();
    }
    Board->PmIo.TimerStopped = Stopped;
    Quarl::QrlSmuBeginSmi();
    ExpectSilentSmuGivenUpByCount(*Platform, *Board);
  }
}

TEST_F(Smu, AfterAGivenUpRequestNoFurtherRequestIsSentInThatSmi) {
  // Only request 0x14 is unanswered, so the refusal below comes from the given-up state, not from
  // the SMU.
  Chip().SmuAnswers[0x14].Behavior = Sim::QuarlChipset::SmuBehavior::Silent;
  B().TraceEnabled = false;
  Chip().LogAccesses = false;
  uint32_t Args[6] = {};
  EXPECT_EQ(Quarl::QrlSmuServiceRequestV11(0x04u << 20, 0x14, Args), 0u);
  B().TraceEnabled = true;
  Sim::DebugLog Log;
  const size_t From = B().Trace().size();
  // In the same SMI, a later request returns FALSE before any access and only logs that it was not
  // sent.
  EXPECT_EQ(Quarl::QrlSmuRequestNoArgs(4, 0x0B), FALSE);
  EXPECT_EQ(B().Trace().size(), From);  // no access at all
  ASSERT_EQ(Chip().SmuRequests.size(), 1u);
  EXPECT_EQ(Log.Count("QrlSmuServiceRequestV11 earlier request unanswered, request 0x%x not sent\n"), 1u);
  // The next SMI may send again; the SMU, still silent on 0x14, loses it.
  Quarl::QrlSmuBeginSmi();
  // After QrlSmuBeginSmi the request goes out again. The simulated SMU still has 0x14 pending,
  // reports one violation and does not record 0x0B, so SmuRequests stays at 1.
  Quarl::QrlSmuRequestNoArgs(4, 0x0B);
  EXPECT_GT(B().Trace().size(), From);
  const std::vector<Sim::Violation> Seen = B().TakeViolations();
  ASSERT_EQ(Seen.size(), 1u);
  EXPECT_EQ(Seen[0].Model, "SMU mailbox");
  EXPECT_EQ(Seen[0].What, "request 0xB sent while request 0x14 is still pending");
  EXPECT_EQ(Chip().SmuRequests.size(), 1u);
}

TEST_F(Smu, MailboxThatNeverBecomesReadyGetsNoRequest) {
  // The mailbox never becomes ready, so the ready wait alone uses up all 5,000,000 reads. No store
  // is made and 0 is returned.
  Chip().SmuReadyAtNs = ~0ull;
  B().TraceEnabled = false;
  Chip().LogAccesses = false;
  uint64_t DataLoads = 0, DataStores = 0;
  B().Observer = [&](const Sim::TraceRecord& R) {
    if (R.Kind == Sim::AccessKind::MemRead && R.Address == W + 0xE4) ++DataLoads;
    if (R.Kind == Sim::AccessKind::MemWrite && R.Address == W + 0xE4) ++DataStores;
  };
  uint32_t Args[6] = {};
  EXPECT_EQ(Quarl::QrlSmuServiceRequestV11(0x04u << 20, 0x14, Args), 0u);
  B().Observer = nullptr;
  EXPECT_TRUE(Chip().SmuRequests.empty());
  EXPECT_EQ(DataLoads, 5000000u);
  EXPECT_EQ(DataStores, 0u);  // neither Response, nor an argument, nor Message
  // Given up: nothing more goes to the mailbox in this SMI.
  B().TraceEnabled = true;
  const size_t From = B().Trace().size();
  // A wait for readiness that is given up counts like an unanswered request: nothing more goes out
  // in this SMI.
  EXPECT_EQ(Quarl::QrlSmuRequestNoArgs(4, 0x0B), FALSE);
  EXPECT_EQ(B().Trace().size(), From);
}

// Without a timer, the same count bound ends the wait.
TEST_F(SmuWithoutTimer, SilentSmuIsGivenUpAfterTheCountBound) {
  ExpectSilentSmuGivenUpByCount(*Platform, *Board);
}

TEST_F(Smu, S3EntryProgramSendsTwoRequestsWithZeroArgumentsToTheBusMailbox) {
  // The chipset on bus 0x20: the mailbox's window is at configuration offset 0x02000000 + 0xE0.
  Sim::DebugLog Log;
  // With secondary bus 0x20, the window is at 0x20 << 20 = 0x02000000, and every access below must
  // fall on its +0xE0 or +0xE4 register.
  Board->Bridge.SetBusNumbers(0, 0x20, 0x20);
  for (uint32_t K = 0; K < 6; ++K) Chip().Set(kArg0 + 4 * K, 0xEE);
  const size_t From = B().Trace().size();
  // The argument block is the program's own, on a stack that is not clean.
  TestSupport::DirtyStack(TestSupport::kDirtyPatterns[0]);
  Quarl::ZqhQuarlXhciInitS3EntryProgram(0x20);
  ASSERT_EQ(Chip().SmuRequests.size(), 2u);
  EXPECT_EQ(Chip().SmuRequests[0].Number, 0x14u);
  EXPECT_EQ(Chip().SmuRequests[1].Number, 0x0Bu);
  for (const auto& R : Chip().SmuRequests) EXPECT_EQ(R.Arguments, (std::array<uint32_t, 6>{}));
  for (const Access& A : MemoryAccesses(B(), From)) {
    EXPECT_TRUE(A.Address == kEcam + 0x020000E0 || A.Address == kEcam + 0x020000E4) << A;
  }
  ASSERT_FALSE(Log.Messages.empty());
  EXPECT_EQ(Sim::DebugLog::Render(Log.Messages.front()), "[ZQH]ZqhQuarlXhciInitS3EntryProgram on Bus 20 - Entry\n");
  EXPECT_EQ(Sim::DebugLog::Render(Log.Messages.back()), "[ZQH]ZqhQuarlXhciInitS3EntryProgram on Bus 20 - Exit\n");
  EXPECT_EQ(Log.Messages.front().Category, 0x10000000000u);
  EXPECT_EQ(Log.Count("QrlSmuServiceRequestV11 Enter with PCI Address 0x%x\n"), 2u);
  // Each request gets the bus offset 0x02000000, so the program passes the bus shifted by 20, not
  // the bus number.
  for (const auto& M : Log.Messages) {
    if (M.Format == "QrlSmuServiceRequestV11 Enter with PCI Address 0x%x\n") EXPECT_EQ(M.Args, std::vector<uint64_t>{0x02000000});
  }
}

}  // namespace
}  // namespace ChipsetTest
