// SPDX-License-Identifier: BSD-2-Clause-Patent
// The images' cost against the host build's, for the built-in default scenario and every file
// of Examples/ (the wait-heavy ones poll millions of times), each figure the best of three:
// - the run: CPU time of the scenario run in this process by the drivers built into the
//   simulator and by the images (loading them included), without a trace kept, as fwsim runs;
// - the command: CPU time of the whole fwsim process (start-up, run and report), as a user
//   runs it: fwsim, fwsim --images and fwsim --fv with the firmware volume of this build.
//
//   ImageSpeedBench [IMAGE_DIR [EXAMPLES_DIR [FWSIM]]]
#include <spawn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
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

extern char** environ;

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

// The best of three trials, each the mean of as many runs as take 20 ms of CPU: the process
// clock moves in steps of the host's accounting (here about 0.7 ms), which a short run would
// show as 0 or as one whole step.
double Best(const Fwsim::Scenario& S, const char* ImageDir, uint64_t* Accesses) {
  double B = 1e30;
  for (int I = 0; I < 3; ++I) {
    double Spent = 0;
    int Runs = 0;
    while (Spent < 0.02) {
      Spent += RunOnce(S, ImageDir, Accesses);
      ++Runs;
    }
    B = std::min(B, Spent / Runs);
  }
  return B;
}

// CPU time (user and system) of one fwsim process with these arguments, its output discarded.
double CommandSeconds(const std::vector<std::string>& Args) {
  std::vector<char*> Argv;
  for (const std::string& A : Args) Argv.push_back(const_cast<char*>(A.c_str()));
  Argv.push_back(nullptr);
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_addopen(&Actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&Actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t Pid;
  const int Error = posix_spawn(&Pid, Argv[0], &Actions, nullptr, Argv.data(), environ);
  posix_spawn_file_actions_destroy(&Actions);
  if (Error != 0) return -1;
  int Status = 0;
  rusage Usage{};
  if (wait4(Pid, &Status, 0, &Usage) != Pid) return -1;
  return static_cast<double>(Usage.ru_utime.tv_sec + Usage.ru_stime.tv_sec) +
         static_cast<double>(Usage.ru_utime.tv_usec + Usage.ru_stime.tv_usec) * 1e-6;
}

double BestCommand(const std::vector<std::string>& Args) {
  double B = 1e30;
  for (int I = 0; I < 3; ++I) B = std::min(B, CommandSeconds(Args));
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
  const std::string Fwsim = argc > 3 ? argv[3] : FW_BENCH_FWSIM;
  const std::string Volume = std::string(ImageDir) + "/OrvelleQuarl.fv";
  std::printf("%-36s %9s | %9s %9s %6s | %9s %9s %6s %9s %6s\n", "scenario", "accesses", "host run", "image run",
              "ratio", "fwsim", "--images", "ratio", "--fv", "ratio");
  std::printf("%-36s %9s | %9s %9s %6s | %9s %9s %6s %9s %6s\n", "", "", "CPU ms", "CPU ms", "", "CPU ms", "CPU ms", "",
              "CPU ms", "");
  double WorstRun = 0, WorstCommand = 0;
  for (size_t C = 0; C < Cases.size(); ++C) {
    const auto& [Name, S] = Cases[C];
    uint64_t HostAccesses = 0, ImageAccesses = 0;
    const double Host = Best(S, nullptr, &HostAccesses);
    const double Image = Best(S, ImageDir, &ImageAccesses);
    std::vector<std::string> Args = {Fwsim};
    if (C > 0) Args.insert(Args.end(), {"--scenario", (std::filesystem::path(Examples) / Name).string()});
    const double HostCommand = BestCommand(Args);
    std::vector<std::string> Images = Args, Fv = Args;
    Images.insert(Images.end(), {"--images", ImageDir});
    Fv.insert(Fv.end(), {"--fv", Volume});
    const double ImageCommand = BestCommand(Images), FvCommand = BestCommand(Fv);
    WorstRun = std::max(WorstRun, Image / Host);
    WorstCommand = std::max({WorstCommand, ImageCommand / HostCommand, FvCommand / HostCommand});
    std::printf("%-36s %9llu | %9.2f %9.2f %6.2f | %9.2f %9.2f %6.2f %9.2f %6.2f%s\n", Name.c_str(),
                static_cast<unsigned long long>(HostAccesses), Host * 1e3, Image * 1e3, Image / Host, HostCommand * 1e3,
                ImageCommand * 1e3, ImageCommand / HostCommand, FvCommand * 1e3, FvCommand / HostCommand,
                HostAccesses == ImageAccesses ? "" : "  (the runs made different numbers of accesses)");
  }
  std::printf("highest ratio: run %.2f, command %.2f\n", WorstRun, WorstCommand);
  return 0;
}
