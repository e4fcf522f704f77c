// The images' cost against the host build's: CPU time of the same scenario run by the drivers
// built into the simulator and by the images (fwsim --images), for the built-in default and
// every file of Examples/ (the wait-heavy ones poll millions of times), with their ratio.
// Each figure is the best of three runs in this process, without a trace kept, as fwsim runs.
//
//   ImageSpeedBench [IMAGE_DIR [EXAMPLES_DIR]]
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "Simulator/Firmware/Platform.h"
#include "Tools/fwsim/Fwsim.h"
#include "Tools/fwsim/Run/ImageDrivers.h"

namespace {

struct NullBuffer : std::streambuf {
  int overflow(int C) override { return C; }
};

double CpuSeconds() {
  timespec T{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &T);
  return static_cast<double>(T.tv_sec) + static_cast<double>(T.tv_nsec) * 1e-9;
}

// One run; returns its CPU time and the accesses it made.
double RunOnce(const Fwsim::Scenario& S, const char* ImageDir, uint64_t* Accesses) {
  NullBuffer Null;
  std::ostream Out(&Null);
  const double Start = CpuSeconds();
  Sim::Platform P;
  P.bus.TraceEnabled = false;
  if (ImageDir != nullptr) {
    Fwsim::ImageDrivers Drivers(P, ImageDir);
    Fwsim::DriverStart Begin = Drivers.Start();
    *Accesses = Fwsim::RunScenario(P, S, Out, nullptr, &Begin).TotalAccesses();
  } else {
    *Accesses = Fwsim::RunScenario(P, S, Out).TotalAccesses();
  }
  P.bus.TakeViolations();
  return CpuSeconds() - Start;
}

double Best(const Fwsim::Scenario& S, const char* ImageDir, uint64_t* Accesses) {
  double B = 1e30;
  for (int I = 0; I < 3; ++I) B = std::min(B, RunOnce(S, ImageDir, Accesses));
  return B;
}

}  // namespace

int main(int argc, char** argv) {
  const char* ImageDir = argc > 1 ? argv[1] : FW_BENCH_IMAGE_DIR;
  const std::string Examples = argc > 2 ? argv[2] : FW_BENCH_EXAMPLES_DIR;
  std::vector<std::pair<std::string, Fwsim::Scenario>> Cases = {{"built-in default", Fwsim::Scenario::Default()}};
  std::vector<std::filesystem::path> Files;
  for (const auto& E : std::filesystem::directory_iterator(Examples)) {
    if (E.path().extension() == ".json") Files.push_back(E.path());
  }
  std::sort(Files.begin(), Files.end());
  for (const auto& F : Files) {
    std::ifstream In(F);
    Cases.push_back({F.filename().string(), Fwsim::Scenario::FromJson(std::string(std::istreambuf_iterator<char>(In), {}))});
  }
  std::printf("%-40s %12s %12s %12s %7s\n", "scenario", "accesses", "host CPU s", "images CPU s", "ratio");
  double Worst = 0;
  for (const auto& [Name, S] : Cases) {
    uint64_t HostAccesses = 0, ImageAccesses = 0;
    const double Host = Best(S, nullptr, &HostAccesses);
    const double Image = Best(S, ImageDir, &ImageAccesses);
    const double Ratio = Image / Host;
    Worst = std::max(Worst, Ratio);
    std::printf("%-40s %12llu %12.4f %12.4f %7.2f%s\n", Name.c_str(), static_cast<unsigned long long>(HostAccesses),
                Host, Image, Ratio, HostAccesses == ImageAccesses ? "" : "  (the runs made different numbers of accesses)");
  }
  std::printf("highest ratio: %.2f\n", Worst);
  return 0;
}
