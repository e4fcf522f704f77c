// SPDX-License-Identifier: BSD-2-Clause-Patent
// fwsim's own cost: simulated accesses per second of CPU time, and the peak memory of a short run
// (the default scenario) and of a long one (an SMU and commands that never answer, millions of
// accesses) in the same process. The peak is the process's resident high-water mark, reset
// before each run, so the two figures compare: memory that grew with the run would show. Each
// figure that has a goal carries it as its label (the never-answering run at most 100 ms of CPU,
// 10 s of virtual polling at most 10 ms, 1,000,000 x "smi 0xB4" at most 64 MiB).
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <ostream>
#include <streambuf>
#include <string>

#include "Simulator/Firmware/Platform.h"
#include "Simulator/Hardware/QuarlChipset.h"
#include "Tools/fwsim/Report/RunFacts.h"
#include "Tools/fwsim/Fwsim.h"
#include "Tools/fwsim/Report/Report.h"

namespace {

struct NullBuffer : std::streambuf {
  int overflow(int C) override { return C; }
};

// Resident high-water mark in KiB (VmHWM), or 0 where /proc does not say.
long PeakKib() {
  std::ifstream Status("/proc/self/status");
  for (std::string Line; std::getline(Status, Line);) {
    if (Line.rfind("VmHWM:", 0) == 0) return std::stol(Line.substr(6));
  }
  return 0;
}

void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// With Outputs, as fwsim --json --svg: the report opens with its summary, and the JSON and the
// timeline are written too (to nowhere).
void RunScenario(benchmark::State& State, const std::string& Json, bool Outputs = false) {
  const Fwsim::Scenario S = Json.empty() ? Fwsim::Scenario::Default() : Fwsim::Scenario::FromJson(Json);
  NullBuffer Null;
  std::ostream Out(&Null);
  uint64_t Accesses = 0;
  long Peak = 0;
  for (auto _ : State) {
    ResetPeak();
    Sim::Platform P;
    P.bus.TraceEnabled = false;  // as fwsim runs: facts only
    const Fwsim::ReportHeader Header;
    const Fwsim::RunFacts F = Fwsim::RunScenario(P, S, Out, nullptr, nullptr, Outputs ? &Header : nullptr);
    if (Outputs) {
      Fwsim::WriteJson(F, Out, &Header);
      Fwsim::WriteSvg(F, Out);
    }
    Accesses += F.TotalAccesses();
    Peak = std::max(Peak, PeakKib());
  }
  State.counters["accesses"] = benchmark::Counter(static_cast<double>(Accesses), benchmark::Counter::kIsRate);
  State.counters["peak_MiB"] = static_cast<double>(Peak) / 1024.0;
}

void BM_DefaultScenario(benchmark::State& State) { RunScenario(State, ""); }
BENCHMARK(BM_DefaultScenario)->Unit(benchmark::kMillisecond);

void BM_SmuAndCommandsNeverAnswer(benchmark::State& State) {
  RunScenario(State, R"({"chipset": {"board": {"smu": {"answer": "never"}, "command_never_completes": true}}})");
  State.SetLabel("goal: CPU <= 100 ms");
}
BENCHMARK(BM_SmuAndCommandsNeverAnswer)->Unit(benchmark::kMillisecond)->Iterations(1);

// 10 s of virtual polling: a driver's poll of the SMU's Response through the chipset window
// (index store, data read: 200 ns of virtual time a poll) while the mailbox never becomes ready,
// followed by the run's facts. Argument: the bus's fast path on (1) or off (0, access by access).
void BM_VirtualPolling10s(benchmark::State& State) {
  const bool Fast = State.range(0) != 0;
  const uint64_t Polls = 10000000000ull / 200;
  uint64_t Made = 0;
  for (auto _ : State) {
    Sim::Bus B;
    B.TraceEnabled = false;
    B.MaxAccesses = ~0ull;
    Sim::QuarlChipset Chipset(B, nullptr, 0);
    Chipset.LogAccesses = false;
    Chipset.SmuReadyAtNs = ~0ull;
    Fwsim::FactsCollector Facts(B);
    Facts.Begin("poll");
    Sim::Bus::FastPolls = Fast;
    uint32_t Last = 0;
    Made += B.PollIndexed32(0xE00000E0, Sim::QuarlChipset::kSmuResponse, 0xE00000E4, ~0u, ~0u, ~0u, Polls, &Last);
    Sim::Bus::FastPolls = true;
    benchmark::DoNotOptimize(Facts.End());
    if (B.NowNs() != 10000000000ull) State.SkipWithError("the polls did not take 10 s of virtual time");
  }
  State.counters["polls"] = static_cast<double>(Made) / static_cast<double>(State.iterations());
  State.SetLabel(Fast ? "goal: CPU <= 10 ms" : "access by access");
}
BENCHMARK(BM_VirtualPolling10s)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1);

// The cost of one event of a kind in a long run: the run of the boot events followed by N of
// them, less the run of the boot events alone, per event (the normal report and facts, written
// to nowhere). A cost that grew with the number of events would show as a figure that grows with N.
void PerEvent(benchmark::State& State, const std::string& Event) {
  const std::string Boot = R"("ready-to-lock", "ready-to-boot", "exit-boot-services")";
  std::string Many = Boot;
  for (int64_t I = 0; I < State.range(0); ++I) Many += ", \"" + Event + "\"";
  const Fwsim::Scenario Alone = Fwsim::Scenario::FromJson("{\"events\": [" + Boot + "]}");
  const Fwsim::Scenario Long = Fwsim::Scenario::FromJson("{\"events\": [" + Many + "]}");
  NullBuffer Null;
  std::ostream Out(&Null);
  auto Seconds = [&](const Fwsim::Scenario& S) {
    const auto Start = std::chrono::steady_clock::now();
    Sim::Platform P;
    P.bus.TraceEnabled = false;
    (void)Fwsim::RunScenario(P, S, Out);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  };
  double Extra = 0;
  for (auto _ : State) Extra += Seconds(Long) - Seconds(Alone);
  State.counters["us_per_event"] =
      Extra * 1e6 / static_cast<double>(State.iterations()) / static_cast<double>(State.range(0));
}

void BM_EventUnhandledSmi(benchmark::State& State) { PerEvent(State, "smi 0x10"); }
BENCHMARK(BM_EventUnhandledSmi)->Unit(benchmark::kMillisecond)->Arg(500)->Arg(2000);
void BM_EventSmiB4(benchmark::State& State) { PerEvent(State, "smi 0xB4"); }
BENCHMARK(BM_EventSmiB4)->Unit(benchmark::kMillisecond)->Arg(500)->Arg(2000);
void BM_EventCommunication(benchmark::State& State) { PerEvent(State, "communicate s3-close-request in reserved"); }
BENCHMARK(BM_EventCommunication)->Unit(benchmark::kMillisecond)->Arg(500)->Arg(2000);
void BM_EventSleepS1(benchmark::State& State) { PerEvent(State, "sleep S1"); }
BENCHMARK(BM_EventSleepS1)->Unit(benchmark::kMillisecond)->Arg(2000);
void BM_EventSleepS3(benchmark::State& State) { PerEvent(State, "sleep S3"); }
BENCHMARK(BM_EventSleepS3)->Unit(benchmark::kMillisecond)->Arg(500);

// A long run of one SMI over and over (after ready-to-lock and ready-to-boot): the events after
// the first few do the same and are counted on one entry, so the peak at 100,000 events stays
// near that at 1,000 (what grows is the scenario's own list of events). Second argument: with
// the summary, JSON and timeline.
std::string RepeatedSmi(size_t Events) {
  std::string Json = R"({"events": ["ready-to-lock", "ready-to-boot")";
  for (size_t I = 0; I < Events; ++I) Json += R"(, "smi 0xB4")";
  return Json + "]}";
}
void BM_RepeatedSmi(benchmark::State& State) {
  RunScenario(State, RepeatedSmi(static_cast<size_t>(State.range(0))), State.range(1) != 0);
  State.counters["events"] = static_cast<double>(State.range(0));
  if (State.range(0) == 1000000) State.SetLabel("goal: peak <= 64 MiB");
}
BENCHMARK(BM_RepeatedSmi)
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Args({1000000, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
