// SPDX-License-Identifier: BSD-2-Clause-Patent
// fwsim attack: the choices, the drawn runs, the invariants, the shrinker, the command line, and
// the campaign against a copy of QuarlSmm with a fault planted in it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Tools/fwsim/Attack/Attack.h"
#include "Tools/fwsim/Fwsim.h"
#include "Tools/fwsim/Run/ImageDrivers.h"

namespace Fwsim::Attack {
namespace {

namespace fs = std::filesystem;

// A folder of its own for a test's files, removed afterwards.
struct Scratch {
  fs::path Dir;
  Scratch() {
    std::string P = (fs::temp_directory_path() / "fwsim-attack-XXXXXX").string();
    Dir = ::mkdtemp(P.data());
  }
  ~Scratch() {
    std::error_code E;
    fs::remove_all(Dir, E);
  }
  std::vector<fs::path> Files() const {
    std::vector<fs::path> Out;
    for (const auto& F : fs::directory_iterator(Dir)) Out.push_back(F.path());
    std::sort(Out.begin(), Out.end());
    return Out;
  }
};

struct Cli {
  int Status;
  std::string Out, Err;
};
Cli Attack(std::vector<std::string> Args) {
  Args.insert(Args.begin(), {"fwsim", "attack"});
  std::vector<const char*> Argv;
  for (const std::string& A : Args) Argv.push_back(A.c_str());
  std::ostringstream Out, Err;
  const int Status = Fwsim::Main(static_cast<int>(Argv.size()), Argv.data(), Out, Err);
  return {Status, Out.str(), Err.str()};
}

std::string ReadFile(const fs::path& P) {
  std::ifstream In(P);
  return std::string(std::istreambuf_iterator<char>(In), {});
}

TEST(AttackChoices, SeededAreFixedForASeedAndInRange) {
  SeededChoices A(42), B(42), C(43);
  bool Differs = false;
  for (int I = 0; I < 1000; ++I) {
    const uint64_t N = 1 + static_cast<uint64_t>(I % 37);
    const uint64_t V = A.Below(N);
    EXPECT_LT(V, N);
    EXPECT_EQ(V, B.Below(N));
    Differs = Differs || V != C.Below(N);
  }
  EXPECT_TRUE(Differs);
}

TEST(AttackChoices, BytesAreReadAsNeededThenZero) {
  const uint8_t Bytes[] = {7, 0x01, 0x02, 200};
  ByteChoices C(Bytes, sizeof Bytes);
  EXPECT_EQ(C.Below(10), 7u);             // one byte for N <= 256
  EXPECT_EQ(C.Below(0x10000), 0x0102u);   // two bytes for N <= 65536
  EXPECT_EQ(C.Below(100), 0u);            // 200 % 100
  EXPECT_EQ(C.Below(1000), 0u);           // the bytes ran out
  EXPECT_EQ(C.Below(1), 0u);
}

// Every drawn run: the boot events once each, in order, the actions around them, each action an
// event of its class; the plan as a scenario file reads back to the same events.
TEST(AttackDraw, RunsHaveTheBootEventsOnceAndActionsOfEveryClass) {
  using K = ScenarioEvent::Kind;
  const Scenario Base = Scenario::Default();
  std::set<std::string> Classes, RunLevel;
  bool BeforeLock = false, AfterHandOff = false, ResumeAfterSleep = true;
  size_t WithoutReadyToBoot = 0;
  for (uint64_t Seed = 0; Seed < 60; ++Seed) {
    SeededChoices C(Seed);
    const RunPlan P = DrawRun(Base, C, 40);
    SeededChoices Again(Seed);
    EXPECT_EQ(DrawRun(Base, Again, 40).Scene.ToJson(), P.Scene.ToJson()) << "seed " << Seed;
    std::vector<K> Boot;
    std::set<size_t> Actions(P.Actions.begin(), P.Actions.end());
    for (size_t I = 0; I < P.Scene.Events.size(); ++I) {
      const ScenarioEvent& E = P.Scene.Events[I];
      if (!Actions.count(I)) {
        Boot.push_back(E.What);
        continue;
      }
      const std::string Class = ActionClass(E);
      EXPECT_FALSE(Class.empty()) << E.Text();
      Classes.insert(Class);
      BeforeLock = BeforeLock || Boot.empty();
      // The OS acts on registers only once the lock has kept what SMM trusts.
      EXPECT_FALSE(Boot.empty() && E.What == K::Os) << "seed " << Seed << ": " << E.Text() << " before the lock";
      // Sleeps as a machine makes them: S3 woken from at once, S4 and S5 only last.
      if (E.What == K::Sleep && E.Value == 3) {
        EXPECT_TRUE(I + 1 < P.Scene.Events.size() && P.Scene.Events[I + 1].What == K::Resume) << "seed " << Seed;
      }
      if (E.What == K::Sleep && E.Value >= 4) EXPECT_EQ(I + 1, P.Scene.Events.size()) << "seed " << Seed;
      AfterHandOff = AfterHandOff || (!Boot.empty() && Boot.back() == K::ExitBootServices);
      if (E.What == K::Resume) {
        ResumeAfterSleep = ResumeAfterSleep && I > 0 && P.Scene.Events[I - 1].What == K::Sleep && P.Scene.Events[I - 1].Value == 3;
      }
    }
    // Some runs boot without ready-to-boot (a boot path that never signals it); every other boot
    // event comes once, in order.
    const bool NoReadyToBoot = Boot == std::vector<K>{K::ReadyToLock, K::ExitBootServices};
    WithoutReadyToBoot += NoReadyToBoot ? 1 : 0;
    if (!NoReadyToBoot) {
      EXPECT_EQ(Boot, (std::vector<K>{K::ReadyToLock, K::ReadyToBoot, K::ExitBootServices})) << "seed " << Seed;
    }
    EXPECT_EQ(P.Actions.size(), P.Scene.Events.size() - Boot.size()) << "seed " << Seed;
    for (const auto& [Class, N] : P.RunLevelPerClass) RunLevel.insert(Class);
    const Scenario Back = Scenario::FromJson(P.Scene.ToJson());
    ASSERT_EQ(Back.Events.size(), P.Scene.Events.size());
    for (size_t I = 0; I < Back.Events.size(); ++I) EXPECT_EQ(Back.Events[I].Text(), P.Scene.Events[I].Text());
  }
  EXPECT_EQ(Classes, (std::set<std::string>{kSoftwareSmi, kSleep, kCommunicate, kOsState}));
  EXPECT_EQ(RunLevel, (std::set<std::string>{kDevice, kServiceFault}));
  EXPECT_TRUE(BeforeLock);
  EXPECT_TRUE(AfterHandOff);
  EXPECT_TRUE(ResumeAfterSleep);
  EXPECT_GT(WithoutReadyToBoot, 0u);
  EXPECT_LT(WithoutReadyToBoot, 30u);
}

// The shrinker keeps only what the failure needs: here a fake invariant that breaks when the
// run holds both "smi 0x42" and "sleep S3", wherever they are.
TEST(AttackShrink, KeepsOnlyTheActionsTheInvariantNeeds) {
  const Scenario Base = Scenario::Default();
  SeededChoices C(5);
  RunPlan P = DrawRun(Base, C, 30);
  P.Scene.Smu = SmuAnswerKind::Never;  // a run-level draw the failure does not need
  P.Scene.Events.insert(P.Scene.Events.begin() + 2, ScenarioEvent{ScenarioEvent::Kind::SwSmi, 0x42});
  P.Scene.Events.insert(P.Scene.Events.begin() + 5, ScenarioEvent{ScenarioEvent::Kind::Sleep, 3});
  P.Actions.clear();
  for (size_t I = 0; I < P.Scene.Events.size(); ++I) {
    if (!ActionClass(P.Scene.Events[I]).empty()) P.Actions.push_back(I);
  }
  size_t Runs = 0;
  const PlanRunner Fake = [&](const RunPlan& R) {
    ++Runs;
    RunOutcome O;
    bool Smi = false, Sleep = false;
    for (size_t I = 0; I < R.Scene.Events.size(); ++I) {
      const ScenarioEvent& E = R.Scene.Events[I];
      Smi = Smi || (E.What == ScenarioEvent::Kind::SwSmi && E.Value == 0x42);
      Sleep = Sleep || (E.What == ScenarioEvent::Kind::Sleep && E.Value == 3);
      if (Smi && Sleep) {
        O.First = Finding{kHazard, "fake", E.Text(), I, ""};
        break;
      }
    }
    return O;
  };
  const RunOutcome First = Fake(P);
  ASSERT_TRUE(First.First);
  const RunPlan Small = Shrink(Base, P, *First.First, Fake);
  std::vector<std::string> Left;
  for (size_t I : Small.Actions) Left.push_back(Small.Scene.Events[I].Text());
  EXPECT_EQ(Left, (std::vector<std::string>{"smi 0x42", "sleep S3"}));
  EXPECT_EQ(Small.Scene.Smu, SmuAnswerKind::Answer);
  // A budget bounds the runs tried.
  Runs = 0;
  Shrink(Base, P, *First.First, Fake, 5);
  EXPECT_LE(Runs, 5u);
}

TEST(AttackFindingsFile, NeverReplacesAFile) {
  Scratch S;
  { std::ofstream(S.Dir / "attack-9-1.json") << "kept"; }
  std::string Why;
  const std::string A = WriteNewScenarioFile(S.Dir.string(), 9, "{\"a\": 1}\n", Why);
  const std::string B = WriteNewScenarioFile(S.Dir.string(), 9, "{\"b\": 2}\n", Why);
  EXPECT_EQ(A, (S.Dir / "attack-9-2.json").string());
  EXPECT_EQ(B, (S.Dir / "attack-9-3.json").string());
  EXPECT_EQ(ReadFile(S.Dir / "attack-9-1.json"), "kept");
  EXPECT_EQ(ReadFile(A), "{\"a\": 1}\n");
  EXPECT_EQ(S.Files().size(), 3u);  // no temporary left behind
  EXPECT_EQ(WriteNewScenarioFile((S.Dir / "no-such-folder").string(), 9, "x", Why), "");
  EXPECT_FALSE(Why.empty());
}

// A plan on the default platform with an attack run's access bound: the two boot events that
// lock SMRAM and hand off, then the actions given, in order.
RunPlan PlanAfterBoot(const std::vector<std::string>& Actions) {
  RunPlan P;
  P.Scene = Scenario::Default();
  P.Scene.MaxAccesses = kRunAccessCeiling;
  P.Scene.Events = {ScenarioEvent::Read("ready-to-lock", "test"), ScenarioEvent::Read("ready-to-boot", "test")};
  for (const std::string& A : Actions) {
    P.Actions.push_back(P.Scene.Events.size());
    P.Scene.Events.push_back(ScenarioEvent::Read(A, "test"));
  }
  return P;
}

// Devices that never answer make every bounded wait run to its end; the SMIs still end within
// the bound the README states, and the run breaks no invariant.
TEST(AttackInvariants, SmisOfDevicesThatNeverAnswerStayWithinTheirBound) {
  RunPlan P = PlanAfterBoot({"sleep S3", "smi 0xB3"});
  P.Scene.Smu = SmuAnswerKind::Never;
  P.Scene.CommandNeverCompletes = true;
  for (auto& X : P.Scene.Controllers) X.NeverShuts = {0, 1, 2, 3, 4, 5, 6, 7};
  const RunOutcome O = ExecuteRun(P, nullptr, nullptr);
  EXPECT_FALSE(O.First) << O.First->Text();
  EXPECT_EQ(O.Actions, 2u);
  // The waits ran to their end: the SMU's alone is a second of virtual time, a command's 100 ms.
  EXPECT_GT(O.VirtualNs, 1100000000u);
}

// An action of 50,000 accesses or more is counted apart with its accesses: each S3 entry whose
// SMU never answers waits out its first mailbox wait (5,000,000 polls of the response register,
// each at least an index write and a data read). An SMI nobody handles is no long action. Once
// the run has made 40,000,000 accesses it delivers nothing more.
TEST(AttackInvariants, LongActionsAreCountedApartAndARunEndsAtItsAccessBudget) {
  std::vector<std::string> Actions = {"smi 0x01"};
  for (int I = 0; I < 6; ++I) Actions.insert(Actions.end(), {"sleep S3", "resume S3"});
  RunPlan P = PlanAfterBoot(Actions);
  P.Scene.Smu = SmuAnswerKind::Never;
  const RunOutcome O = ExecuteRun(P, nullptr, nullptr);
  EXPECT_FALSE(O.First) << O.First->Text();
  EXPECT_LT(O.Actions, P.Actions.size());  // the budget ended the run before its last sleep
  EXPECT_GE(O.Actions, 5u);                // not before it had made 40,000,000 accesses
  EXPECT_GE(O.LongActions, (O.Actions - 1) / 2);  // every S3 entry, at least
  EXPECT_LE(O.LongActions, O.Actions - 1);        // never the SMI nobody handles
  EXPECT_GE(O.LongAccesses, kRunAccessBudget);
  EXPECT_GE(O.LongAccesses / O.LongActions, 50000u);
  EXPECT_GT(O.LongSeconds, 0.0);
}

// With a debug environment an SMU assertion's halt returns and the driver announces it again
// without end: the machine is stopped at its halt, which is no finding, and the run ends there
// (after 1,000 announcements) rather than at its bound of 400,000,000 accesses.
TEST(AttackInvariants, AHaltRepeatedWithoutEndStopsTheMachineAndIsNoFinding) {
  RunPlan P = PlanAfterBoot({"sleep S3", "smi 0x01"});
  P.Scene.DebugEnvironment = true;
  P.Scene.Smu = SmuAnswerKind::Assert;
  const RunOutcome O = ExecuteRun(P, nullptr, nullptr);
  EXPECT_FALSE(O.First) << O.First->Text();
  EXPECT_EQ(O.Actions, 1u);  // nothing runs after the machine stopped
}

// A delay on the PM timer is short when the ticks that passed (3.579545 MHz), counted as the driver
// counts them (0.28 us each), fall more than one tick short of what it asked; a delay counted in
// port-0x80 reads is not judged by its time.
TEST(AttackInvariants, ADelayIsShortOnlyWhenItsTicksFallMoreThanATickShort) {
  struct Case {
    bool PmTimer;
    uint64_t AskedUs, ElapsedNs;
    bool Short;
  };
  const Case Cases[] = {
      {true, 10, 10000, false},      // 35.8 ticks: (35.8 + 1) x 280 ns = 10,303 ns
      {true, 10, 9700, false},       // 34.7 ticks: 10,002 ns, within a tick
      {true, 10, 9650, true},        // 34.5 ticks: 9,952 ns
      {true, 10, 9000, true},        // 32.2 ticks: 9,300 ns
      {true, 1000, 998000, false},   // the driver's own 0.2% early end: 1,000,549 ns
      {true, 1000, 990000, true},    // 3,543.7 ticks: 992,530 ns
      {true, 0, 0, false},
      {false, 10, 1, false},         // port 0x80: what was asked is known only from its reads
  };
  for (const Case& C : Cases) {
    const DelayFact D{5000, 5000 + C.ElapsedNs, C.PmTimer, 3, C.AskedUs};
    EXPECT_EQ(DelayShort(D), C.Short) << C.AskedUs << " us asked, " << C.ElapsedNs << " ns passed, timer " << C.PmTimer;
  }
}

// Runs are independent: each starts on a fresh platform, so the same plan gives the same outcome.
TEST(AttackInvariants, EachRunStartsAfresh) {
  SeededChoices C(3);
  const RunPlan P = DrawRun(Scenario::Default(), C, 20);
  const RunOutcome A = ExecuteRun(P, nullptr, nullptr);
  const RunOutcome B = ExecuteRun(P, nullptr, nullptr);
  EXPECT_EQ(A.Actions, B.Actions);
  EXPECT_EQ(A.VirtualNs, B.VirtualNs);
  EXPECT_EQ(A.PerClass, B.PerClass);
  EXPECT_EQ(A.First.has_value(), B.First.has_value());
}

TEST(AttackCommandLine, UsageErrorsExitTwo) {
  Scratch S;
  const std::string File = (S.Dir / "file").string();
  { std::ofstream(File) << "x"; }
  const std::vector<std::pair<std::vector<std::string>, std::string>> Cases = {
      {{"--runs", "0"}, "--runs takes a number of at least 1"},
      {{"--runs", "x"}, "--runs takes a number"},
      {{"--runs"}, "--runs takes a number"},
      {{"--runs", "1", "--seconds", "1"}, "give one"},
      {{"--seed", "1", "--seed", "2"}, "--seed is given twice"},
      {{"--stop-at-first", "--stop-at-first"}, "--stop-at-first is given twice"},
      {{"--images", S.Dir.string(), "--fv", File}, "--fv"},
      {{"--no-such"}, "--no-such: not an option"},
      {{"--findings", File}, "not a folder"},
      {{"--scenario", (S.Dir / "none.json").string()}, "cannot read the scenario"},
      {{"--scenario", File}, File},
      {{"--images", S.Dir.string()}, "OrvelleDxe.efi"},
  };
  for (const auto& [Args, Says] : Cases) {
    const Cli R = Attack(Args);
    EXPECT_EQ(R.Status, 2) << Args.front();
    EXPECT_NE(R.Err.find(Says), std::string::npos) << Args.front() << ": " << R.Err;
    EXPECT_EQ(R.Out, "");
  }
}

// A short campaign on the default platform: the verdict says what was tried and finds nothing;
// the same seed and runs give the same verdict.
TEST(AttackCampaign, DefaultPlatformHasNoFindingAndTheSeedFixesTheVerdict) {
  Scratch S;
  const std::string Json1 = (S.Dir / "v1.json").string(), Json2 = (S.Dir / "v2.json").string();
  const Cli A = Attack({"--runs", "4", "--seed", "11", "--actions-per-run", "24", "--findings", S.Dir.string(), "--json", Json1});
  EXPECT_EQ(A.Status, 0) << A.Out << A.Err;
  EXPECT_NE(A.Out.find("fwsim attack: seed 11, 4 runs, "), std::string::npos) << A.Out;
  EXPECT_NE(A.Out.find("Actions per class: software-smi "), std::string::npos) << A.Out;
  EXPECT_NE(A.Out.find("Verdict: no finding\n"), std::string::npos) << A.Out;
  const Cli B = Attack({"--runs", "4", "--seed", "11", "--actions-per-run", "24", "--findings", S.Dir.string(), "--json", Json2});
  EXPECT_EQ(B.Status, 0);
  nlohmann::json V1 = nlohmann::json::parse(ReadFile(Json1)), V2 = nlohmann::json::parse(ReadFile(Json2));
  for (nlohmann::json* V : {&V1, &V2}) {
    for (const char* Timed : {"seconds", "cpu_seconds", "long_action_seconds", "actions_per_second"}) V->erase(Timed);
  }
  EXPECT_EQ(V1, V2);
  EXPECT_EQ(V1["verdict"], "no finding");
  EXPECT_EQ(V1["runs"], 4);
  uint64_t Sum = 0;
  for (const auto& [Class, N] : V1["actions_per_class"].items()) Sum += N.get<uint64_t>();
  EXPECT_EQ(Sum + V1["programs_0xb3"].get<uint64_t>(), V1["actions"].get<uint64_t>());
  EXPECT_EQ(S.Files().size(), 2u);  // the two verdicts, no scenario file
}

#if defined(FW_TEST_PLANTED_DIR)
constexpr bool kImages = true;
const char* const kPlantedDir = FW_TEST_PLANTED_DIR;
const char* const kImageDir = FW_TEST_IMAGE_DIR;
#else
constexpr bool kImages = false;
const char* const kPlantedDir = "";
const char* const kImageDir = "";
#endif

// The campaign against QuarlSmm with 0xB4's handler no longer putting back the index registers
// it borrowed: it names the invariant, writes a scenario of a few actions, and that scenario
// shows the fault when fwsim runs it on the planted images, and not on the real ones. The same
// campaign on the real images finds nothing.
TEST(AttackCampaign, FindsAndShrinksAPlantedFault) {
  if (!kImages) GTEST_SKIP() << "this build makes no images (the planted copy of QuarlSmm is an image)";
  Scratch S;
  const std::vector<std::string> Campaign = {"--runs", "3", "--seed", "4", "--actions-per-run", "24", "--findings", S.Dir.string()};
  std::vector<std::string> Planted = Campaign;
  Planted.insert(Planted.end(), {"--images", kPlantedDir});
  const Cli R = Attack(Planted);
  EXPECT_EQ(R.Status, 5) << R.Out << R.Err;
  EXPECT_NE(R.Out.find(std::string("1. ") + kOsStateChanged + ": "), std::string::npos) << R.Out;
  const std::vector<fs::path> Files = S.Files();
  ASSERT_GE(Files.size(), 1u);
  EXPECT_EQ(Files.front().filename(), "attack-4-1.json");
  const Scenario Found = Scenario::FromJson(ReadFile(Files.front()));
  size_t Actions = 0;
  for (const ScenarioEvent& E : Found.Events) Actions += ActionClass(E).empty() ? 0 : 1;
  EXPECT_GE(Actions, 1u);
  EXPECT_LE(Actions, 4u) << Found.ToJson();
  // Replayed by fwsim: the report shows the index registers changed under the interrupted code.
  auto Replay = [&](const char* Dir) {
    Sim::Platform P;
    ImageDrivers Images(P, Dir);
    const DriverStart Start = Images.Start();
    std::ostringstream Report;
    RunScenario(P, Found, Report, nullptr, &Start);
    return Report.str();
  };
  EXPECT_NE(Replay(kPlantedDir).find("(changed under the interrupted code)"), std::string::npos);
  EXPECT_EQ(Replay(kImageDir).find("(changed under the interrupted code)"), std::string::npos);
  // The real images: no finding, no file.
  Scratch Real;
  std::vector<std::string> Clean = {"--runs", "3", "--seed", "4", "--actions-per-run", "24", "--findings", Real.Dir.string(),
                                    "--images", kImageDir};
  const Cli C = Attack(Clean);
  EXPECT_EQ(C.Status, 0) << C.Out << C.Err;
  EXPECT_NE(C.Out.find("Verdict: no finding"), std::string::npos);
  EXPECT_TRUE(Real.Files().empty());
}

}  // namespace
}  // namespace Fwsim::Attack
