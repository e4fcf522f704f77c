// SPDX-License-Identifier: BSD-2-Clause-Patent
// fwsim's own cost: simulated accesses per second of CPU time, and the peak memory of a short run
// (the default scenario) and of a long one (an SMU and commands that never answer, millions of
// accesses) in the same process. The peak is the process's resident high-water mark, reset
// before each run, so the two figures compare: memory that grew with the run would show.
#include <benchmark/benchmark.h>

#include <fstream>
#include <ostream>
#include <streambuf>
#include <string>

#include "Simulator/Firmware/Platform.h"
#include "Tools/fwsim/Fwsim.h"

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

void RunScenario(benchmark::State& State, const std::string& Json) {
  const Fwsim::Scenario S = Json.empty() ? Fwsim::Scenario::Default() : Fwsim::Scenario::FromJson(Json);
  NullBuffer Null;
  std::ostream Out(&Null);
  uint64_t Accesses = 0;
  long Peak = 0;
  for (auto _ : State) {
    ResetPeak();
    Sim::Platform P;
    P.bus.TraceEnabled = false;  // as fwsim runs: facts only
    const Fwsim::RunFacts F = Fwsim::RunScenario(P, S, Out);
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
}
BENCHMARK(BM_SmuAndCommandsNeverAnswer)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
