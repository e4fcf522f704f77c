// SPDX-License-Identifier: BSD-2-Clause-Patent
// The hostile-OS campaign's figures, measured in one run: for the host build and for the images
// (`--images`), at 1,000 and at 1,000,000 actions, one `fwsim attack` process each (same seed),
// whose verdict JSON gives the actions, the long ones (0xB3 programs, waits run to their end),
// the campaign's CPU time and its one rate (every action, long ones included, per CPU second),
// and whose peak resident size comes from wait4 (ru_maxrss). Each figure is printed beside its
// goal: at least 20,000 actions per CPU second on the host build, the images within 1.3 times the
// host build's CPU (a rate at least the host's over 1.3), a peak under 64 MiB at 1,000,000
// actions and no more than twice the peak at 1,000 (memory flat as the campaign grows). The long
// actions are listed beside the rate, never taken out of it.
//
//   AttackBench [--fwsim PATH] [--images DIR] [--actions N,N,...] [--seed S] [--host-only] [--check]
//
// With --check the exit status is 1 when a figure misses its goal; a campaign that cannot be run
// (or whose verdict cannot be read) is exit status 2. A finding does not stop the benchmark: its
// row says so (the figures still hold).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr double kHostGoal = 20000;        // actions per CPU second, all told
constexpr double kImagesWithin = 1.3;      // the images' rate at least the host's over this
constexpr double kPeakGoalMiB = 64;        // at the largest size
constexpr double kPeakGrowthWithin = 2.0;  // the largest size's peak over the smallest's
constexpr uint64_t kActionsPerRun = 256;    // the campaign's own default, given explicitly

struct Figure {
  bool Ran = false;
  std::string Error;
  int Status = 0;
  uint64_t Runs = 0;
  uint64_t Actions = 0;
  uint64_t LongActions = 0;
  double CpuSeconds = 0;
  double Rate = 0;  // every action per CPU second of the campaign, as the verdict gives it
  double PeakMiB = 0;
  size_t Findings = 0;
};

double WallSeconds() {
  timespec T{};
  clock_gettime(CLOCK_MONOTONIC, &T);
  return static_cast<double>(T.tv_sec) + static_cast<double>(T.tv_nsec) * 1e-9;
}

std::string ReadFile(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  std::ostringstream S;
  S << In.rdbuf();
  return S.str();
}

// One campaign in a child process: fwsim attack with Args, its verdict JSON read from a file
// of Work, its standard output discarded and its errors kept for the message.
Figure Campaign(const std::string& Fwsim, const std::vector<std::string>& Extra, const std::string& Work) {
  Figure F;
  const std::string Json = Work + "/verdict.json";
  const std::string Errors = Work + "/errors.txt";
  const std::string Findings = Work + "/findings";
  std::filesystem::remove_all(Findings);
  std::filesystem::create_directory(Findings);
  std::filesystem::remove(Json);
  std::vector<std::string> Args = {Fwsim, "attack", "--json", Json, "--findings", Findings};
  Args.insert(Args.end(), Extra.begin(), Extra.end());
  std::vector<char*> Argv;
  for (std::string& A : Args) Argv.push_back(A.data());
  Argv.push_back(nullptr);
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_addopen(&Actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&Actions, 2, Errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t Pid = 0;
  const int Error = posix_spawn(&Pid, Argv[0], &Actions, nullptr, Argv.data(), environ);
  posix_spawn_file_actions_destroy(&Actions);
  if (Error != 0) {
    F.Error = std::string("cannot run ") + Fwsim + ": " + std::strerror(Error);
    return F;
  }
  int Status = 0;
  struct rusage Usage {};
  if (wait4(Pid, &Status, 0, &Usage) != Pid) {
    F.Error = "wait4 failed";
    return F;
  }
  F.PeakMiB = static_cast<double>(Usage.ru_maxrss) / 1024.0;
  if (!WIFEXITED(Status) || (WEXITSTATUS(Status) != 0 && WEXITSTATUS(Status) != 5)) {
    std::string Why = ReadFile(Errors);
    if (Why.size() > 400) Why.resize(400);
    F.Error = WIFEXITED(Status) ? "fwsim attack exited with status " + std::to_string(WEXITSTATUS(Status))
                                : "fwsim attack ended by signal " + std::to_string(WTERMSIG(Status));
    if (!Why.empty()) F.Error += ": " + Why;
    return F;
  }
  F.Status = WEXITSTATUS(Status);
  try {
    const nlohmann::json V = nlohmann::json::parse(ReadFile(Json));
    F.Runs = V.at("runs").get<uint64_t>();
    F.Actions = V.at("actions").get<uint64_t>();
    F.LongActions = V.at("long_actions").get<uint64_t>();
    F.CpuSeconds = V.at("cpu_seconds").get<double>();
    F.Rate = V.at("actions_per_second").get<double>();
    F.Findings = V.at("findings").size();
  } catch (const std::exception& X) {
    F.Error = std::string("cannot read the verdict JSON: ") + X.what();
    return F;
  }
  F.Ran = true;
  return F;
}

std::string Thousands(uint64_t N) {
  std::string S = std::to_string(N);
  for (int I = static_cast<int>(S.size()) - 3; I > 0; I -= 3) S.insert(static_cast<size_t>(I), ",");
  return S;
}

std::vector<uint64_t> ParseSizes(const char* Text) {
  std::vector<uint64_t> Sizes;
  std::stringstream S(Text);
  std::string Item;
  while (std::getline(S, Item, ',')) {
    char* End = nullptr;
    const unsigned long long N = std::strtoull(Item.c_str(), &End, 10);
    if (Item.empty() || *End != '\0' || N == 0) return {};
    Sizes.push_back(N);
  }
  return Sizes;
}

}  // namespace

int main(int argc, char** argv) {
  std::string Fwsim = FW_BENCH_FWSIM;
  std::string ImageDir = FW_BENCH_IMAGE_DIR;
  std::vector<uint64_t> Sizes = {1000, 1000000};
  std::string Seed = "1";
  bool HostOnly = false;
  bool Check = false;
  for (int I = 1; I < argc; ++I) {
    const std::string A = argv[I];
    const bool HasValue = I + 1 < argc;
    if (A == "--fwsim" && HasValue) {
      Fwsim = argv[++I];
    } else if (A == "--images" && HasValue) {
      ImageDir = argv[++I];
    } else if (A == "--actions" && HasValue) {
      Sizes = ParseSizes(argv[++I]);
    } else if (A == "--seed" && HasValue) {
      Seed = argv[++I];
    } else if (A == "--host-only") {
      HostOnly = true;
    } else if (A == "--check") {
      Check = true;
    } else {
      std::fprintf(stderr,
                   "usage: AttackBench [--fwsim PATH] [--images DIR] [--actions N,N,...] [--seed S] [--host-only] "
                   "[--check]\n");
      return 2;
    }
  }
  if (Sizes.empty()) {
    std::fprintf(stderr, "AttackBench: --actions takes counts above 0, separated by commas\n");
    return 2;
  }
  char Directory[] = "/tmp/attack-bench-XXXXXX";
  if (mkdtemp(Directory) == nullptr) {
    std::perror("mkdtemp");
    return 2;
  }
  const std::string Work = Directory;

  struct Mode {
    const char* Name;
    std::vector<std::string> Args;
  };
  std::vector<Mode> Modes = {{"host", {}}};
  if (!HostOnly) Modes.push_back({"--images", {"--images", ImageDir}});

  std::printf("fwsim attack (%s), seed %s, %llu actions a run; actions/s: every action, the long ones (of\n"
              "50,000 accesses or more, counted beside) included, per CPU second of the campaign\n",
              Fwsim.c_str(), Seed.c_str(), static_cast<unsigned long long>(kActionsPerRun));
  std::printf("%-9s %11s %8s %6s %9s %11s %-22s %9s %-28s %s\n", "build", "actions", "runs", "long", "CPU s",
              "actions/s", "goal", "peak MiB", "goal", "");
  int Result = 0;
  std::vector<std::vector<Figure>> All;
  for (const Mode& M : Modes) {
    All.emplace_back();
    for (size_t S = 0; S < Sizes.size(); ++S) {
      // The runs that make the size: at first kActionsPerRun actions a run, then as many as this build's
      // previous campaign delivered a run (a run that stops the machine, or finds something,
      // delivers fewer than it drew).
      double PerRun = kActionsPerRun;
      for (const Figure& Before : All.back()) {
        if (Before.Ran && Before.Runs != 0 && Before.Actions != 0) PerRun = static_cast<double>(Before.Actions) / Before.Runs;
      }
      const uint64_t Runs = std::max<uint64_t>(1, static_cast<uint64_t>(std::ceil(static_cast<double>(Sizes[S]) / PerRun)));
      std::vector<std::string> Args = M.Args;
      Args.insert(Args.end(), {"--seed", Seed, "--runs", std::to_string(Runs), "--actions-per-run",
                               std::to_string(kActionsPerRun)});
      const double Start = WallSeconds();
      Figure F = Campaign(Fwsim, Args, Work);
      const double Wall = WallSeconds() - Start;
      All.back().push_back(F);
      if (!F.Ran) {
        std::printf("%-9s %11s  %s\n", M.Name, Thousands(Sizes[S]).c_str(), F.Error.c_str());
        Result = 2;
        continue;
      }
      // The rate's goal: the host's own, or the host's rate at this size over 1.5.
      double RateGoal = kHostGoal;
      std::string RateGoalText = ">= " + Thousands(static_cast<uint64_t>(kHostGoal));
      if (&M != &Modes.front()) {
        const Figure& Host = All.front()[S];
        RateGoal = Host.Ran ? Host.Rate / kImagesWithin : 0;
        RateGoalText = ">= " + Thousands(static_cast<uint64_t>(RateGoal)) + " (host / 1.3)";
      }
      const bool RateMet = F.Rate >= RateGoal;
      // The peak's goal: at the largest size under 64 MiB and within twice the smallest's.
      std::string PeakGoalText = "-";
      bool PeakMet = true;
      if (S + 1 == Sizes.size() && Sizes.size() > 1) {
        const Figure& Small = All.back().front();
        const double Within = Small.Ran ? Small.PeakMiB * kPeakGrowthWithin : 0;
        char Text[64];
        std::snprintf(Text, sizeof Text, "< %.0f and <= %.1f (2x %s)", kPeakGoalMiB, Within,
                      Thousands(Sizes.front()).c_str());
        PeakGoalText = Text;
        PeakMet = F.PeakMiB < kPeakGoalMiB && F.PeakMiB <= Within;
      }
      std::string Note = RateMet && PeakMet ? "" : "goal missed";
      if (F.Findings != 0) Note += (Note.empty() ? "" : "; ") + std::to_string(F.Findings) + " finding(s)";
      char WallText[32];
      std::snprintf(WallText, sizeof WallText, " (%.0f s wall)", Wall);
      std::printf("%-9s %11s %8s %6s %9.2f %11s %-22s %9.1f %-28s %s%s\n", M.Name, Thousands(F.Actions).c_str(),
                  Thousands(F.Runs).c_str(), Thousands(F.LongActions).c_str(), F.CpuSeconds,
                  Thousands(static_cast<uint64_t>(F.Rate)).c_str(), RateGoalText.c_str(), F.PeakMiB,
                  PeakGoalText.c_str(), Note.c_str(), WallText);
      std::fflush(stdout);
      if (Check && !(RateMet && PeakMet) && Result == 0) Result = 1;
    }
  }
  std::filesystem::remove_all(Work);
  return Result;
}
