// SPDX-License-Identifier: BSD-2-Clause-Patent
// fwsim attack: the shrinker, the campaign and its verdict.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ctime>
#include <set>

#include <nlohmann/json.hpp>

#include "Tools/Common/ToolStreams.h"
#include "Tools/fwsim/Attack/Attack.h"

namespace Fwsim::Attack {

namespace {

// A plan as its events, each marked action or boot event.
struct Step {
  // Event is copied as the plan holds it; Action is true only when its index appears in
  // RunPlan::Actions, so boot events are never dropped by the shrinker.
  ScenarioEvent Event;
  bool Action;
};

// An index in P.Actions at or past the end of Events marks nothing, so the result always has
// exactly one step per event.
std::vector<Step> Steps(const RunPlan& P) {
  std::vector<Step> Out;
  std::vector<bool> IsAction(P.Scene.Events.size(), false);
  for (size_t I : P.Actions) {
    if (I < IsAction.size()) IsAction[I] = true;
  }
  for (size_t I = 0; I < P.Scene.Events.size(); ++I) Out.push_back({P.Scene.Events[I], IsAction[I]});
  return Out;
}

// The plan with these events; a resume left without the S3 entry before it goes too.
RunPlan WithSteps(const RunPlan& From, const std::vector<Step>& S) {
  // Only Events and Actions are rebuilt; the scenario's settings and the run-level text and counts
  // come from From unchanged.
  RunPlan P;
  P.Scene = From.Scene;
  P.RunLevel = From.RunLevel;
  P.RunLevelPerClass = From.RunLevelPerClass;
  P.Scene.Events.clear();
  for (const Step& X : S) {
    // A Resume is kept only right after a kept Sleep of Value 3: for Sleep 3, software SMI,
    // Resume, the Resume goes, because the last kept event is the SMI.
    if (X.Event.What == ScenarioEvent::Kind::Resume &&
        (P.Scene.Events.empty() || P.Scene.Events.back().What != ScenarioEvent::Kind::Sleep ||
         P.Scene.Events.back().Value != 3)) {
      continue;
    }
    // The action's index is the size before the push, so indexes stay in step with the events
    // actually kept after skipped resumes.
    if (X.Action) P.Actions.push_back(P.Scene.Events.size());
    P.Scene.Events.push_back(X.Event);
  }
  return P;
}

}  // namespace

// Breaks spends one unit of Budget per run; once Budget reaches 0, every candidate counts as not
// breaking, so what has been kept so far is returned.
RunPlan Shrink(const Scenario& Base, const RunPlan& Plan, const Finding& Found, const PlanRunner& Run, size_t Budget) {
  auto Breaks = [&](const RunPlan& P, Finding* Seen) {
    if (Budget == 0) return false;
    --Budget;
    const RunOutcome O = Run(P);
    // Only the same invariant counts: a run that breaks a different one, or none, rejects the
    // candidate.
    if (!O.First || O.First->Invariant != Found.Invariant) return false;
    if (Seen != nullptr) *Seen = *O.First;
    return true;
  };
  // Nothing after the failing event matters.
  std::vector<Step> Cur = Steps(Plan);
  // Keeps the events up to and including the failing one: with 10 steps and Found.Event 4, steps 0
  // to 4 remain.
  if (Found.Event + 1 < Cur.size()) Cur.resize(Found.Event + 1);
  RunPlan Best = Plan;
  {
    // If the cut plan no longer breaks the invariant, the action phase starts again from all of
    // the plan's steps, and Best stays the plan itself.
    RunPlan Cut = WithSteps(Plan, Cur);
    if (Breaks(Cut, nullptr)) Best = Cut;
    else Cur = Steps(Plan);
  }
  // Drop actions: halves, quarters, ... down to single ones, as long as the invariant breaks.
  size_t Parts = 2;
  while (Budget != 0) {
    std::vector<size_t> ActionAt;
    for (size_t I = 0; I < Cur.size(); ++I) {
      if (Cur[I].Action) ActionAt.push_back(I);
    }
    // Stops when no action is left; boot events are never candidates for dropping.
    if (ActionAt.empty()) break;
    Parts = std::min(Parts, ActionAt.size());
    // Chunk is the action count divided by Parts, rounded up: 10 actions in 4 parts gives chunks
    // of 3, 3, 3 and 1.
    const size_t Chunk = (ActionAt.size() + Parts - 1) / Parts;
    bool Dropped = false;
    // Chunks are tried in order; the first whose removal still breaks the invariant is kept, and
    // the pass restarts on the smaller list.
    for (size_t From = 0; From < ActionAt.size() && Budget != 0; From += Chunk) {
      std::set<size_t> Drop(ActionAt.begin() + From, ActionAt.begin() + std::min(ActionAt.size(), From + Chunk));
      std::vector<Step> Less;
      for (size_t I = 0; I < Cur.size(); ++I) {
        if (!Drop.count(I)) Less.push_back(Cur[I]);
      }
      // Plan gives only the settings here, which this phase never changes, so using it rather than
      // Best changes nothing but the events.
      RunPlan Candidate = WithSteps(Plan, Less);
      if (Breaks(Candidate, nullptr)) {
        // Cur is rebuilt from Candidate, not from Less, because WithSteps may also have dropped a
        // resume whose sleep entry went.
        Cur = Steps(Candidate);
        Best = Candidate;
        Dropped = true;
        break;
      }
    }
    if (Dropped) {
      // After a success the split becomes one coarser, never below halves, so larger chunks are
      // tried again on the shorter list.
      Parts = std::max<size_t>(Parts - 1, 2);
      continue;
    }
    // When nothing could be dropped, chunks halve until each holds a single action: 6 actions go
    // through 2, 4 and 6 parts, then the phase ends.
    if (Parts >= ActionAt.size()) break;
    Parts = std::min(Parts * 2, ActionAt.size());
  }
  // The run-level settings back to the base's, one at a time.
  using Reset = void (*)(Scenario&, const Scenario&);
  // Each entry puts one group of settings back to Base's; accepted resets build up, since each
  // candidate starts from the current Best.
  static const Reset kResets[] = {
      [](Scenario& S, const Scenario& B) { S.CloseReceiverRefuses = B.CloseReceiverRefuses; },
      [](Scenario& S, const Scenario& B) { S.Pcds.CommBufferType = B.Pcds.CommBufferType; },
      [](Scenario& S, const Scenario& B) { S.Smu = B.Smu; },
      [](Scenario& S, const Scenario& B) { S.SmuDelayNs = B.SmuDelayNs; },
      [](Scenario& S, const Scenario& B) { S.SmuValue = B.SmuValue; },
      [](Scenario& S, const Scenario& B) { S.SmuNotReadyNs = B.SmuNotReadyNs; },
      [](Scenario& S, const Scenario& B) { S.CommandNeverCompletes = B.CommandNeverCompletes; },
      [](Scenario& S, const Scenario& B) { S.CommandDelayNs = B.CommandDelayNs; },
      [](Scenario& S, const Scenario& B) { S.Controllers = B.Controllers; },
      [](Scenario& S, const Scenario& B) { S.PortShutDelayNs = B.PortShutDelayNs; },
      [](Scenario& S, const Scenario& B) { S.PmTimer = B.PmTimer; },
      [](Scenario& S, const Scenario& B) { S.Faults = B.Faults; },
      [](Scenario& S, const Scenario& B) { S.Os = B.Os; },
  };
  for (Reset R : kResets) {
    if (Budget == 0) break;
    RunPlan Candidate = Best;
    R(Candidate.Scene, Base);
    // A reset that leaves the scenario's JSON text unchanged costs no run.
    if (Candidate.Scene.ToJson() == Best.Scene.ToJson()) continue;
    if (Breaks(Candidate, nullptr)) Best = Candidate;
  }
  return Best;
}

namespace {

// Runs are independent: run N draws from a sequence of its own.
uint64_t RunSeed(uint64_t Seed, uint64_t Run) {
  // The run number, multiplied by the constant, is XORed into the seed and passed through one
  // draw, so each run's sequence depends only on Seed and Run.
  SeededChoices Mix(Seed ^ (Run * 0xD1342543DE82EF95ull));
  return Mix.Below(~0ull);
}

// Fixed-point text with Places decimals, rounded: 2.46 with 1 place gives "2.5", and 12.3 with 0
// gives "12".
std::string Decimal(double V, int Places) {
  char B[64];
  std::snprintf(B, sizeof B, "%.*f", Places, V);
  return B;
}

}  // namespace

std::string WriteNewScenarioFile(const std::string& Dir, uint64_t Seed, const std::string& Text, std::string& Why) {
  namespace fs = std::filesystem;
  // An empty Dir means the current folder.
  const fs::path Folder = Dir.empty() ? fs::path(".") : fs::path(Dir);
  // The whole file is written under a temporary name beside, then linked to the first free
  // name: a file of that name is never replaced, and no half-written file appears.
  std::string Temp = (Folder / ".attack-XXXXXX").string();
  // mkstemp fills in the XXXXXX of Temp in place and creates the file, which is why Temp's own
  // buffer is passed.
  const int Fd = ::mkstemp(Temp.data());
  if (Fd < 0) {
    Why = ToolStreams::Reason(errno);
    return "";
  }
  bool Ok = true;
  // Loops until every byte is written: EINTR is retried, and a zero or negative count ends with
  // errno's reason.
  for (size_t Done = 0; Done < Text.size() && Ok;) {
    const ssize_t N = ::write(Fd, Text.data() + Done, Text.size() - Done);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) {
      Why = ToolStreams::Reason(errno);
      Ok = false;
    } else {
      Done += static_cast<size_t>(N);
    }
  }
  // The data is synced before the file gets its visible name, so the named file is complete on
  // disk.
  if (Ok && ::fsync(Fd) != 0) {
    Why = ToolStreams::Reason(errno);
    Ok = false;
  }
  // A failed close is reported only when nothing failed earlier, so Why keeps the first reason.
  if (::close(Fd) != 0 && Ok) {
    Why = ToolStreams::Reason(errno);
    Ok = false;
  }
  // Path stays empty on any failure; in every case after creation the temporary name is unlinked,
  // so at most the attack- name remains.
  std::string Path;
  // link fails with EEXIST while a name is taken: with attack-1-1.json and attack-1-2.json
  // present, seed 1 gives attack-1-3.json. Any other error, or passing 100000 tries, ends with the
  // reason.
  for (uint64_t N = 1; Ok; ++N) {
    const std::string Name = (Folder / ("attack-" + std::to_string(Seed) + "-" + std::to_string(N) + ".json")).string();
    if (::link(Temp.c_str(), Name.c_str()) == 0) {
      Path = Name;
      break;
    }
    if (errno != EEXIST || N > 100000) {
      Why = ToolStreams::Reason(errno);
      Ok = false;
    }
  }
  ::unlink(Temp.c_str());
  return Path;
}

namespace {
// CPU time of the process so far (all its threads), in seconds.
double ProcessCpuSeconds() {
  timespec T{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &T);
  // Seconds and nanoseconds are combined into one floating value.
  return static_cast<double>(T.tv_sec) + static_cast<double>(T.tv_nsec) / 1e9;
}
}  // namespace

// Whether to go on is checked only before each run, so with Seconds deciding, the last run and its
// shrinking can go past the limit.
Verdict RunCampaign(const Scenario& Base, const Target& T, const CampaignOptions& O) {
  using Clock = std::chrono::steady_clock;
  Verdict V;
  V.Seed = O.Seed;
  const auto Start = Clock::now();
  const double CpuStart = ProcessCpuSeconds();
  auto Last = Start;
  std::set<std::string> Seen;  // invariants already found: each is shrunk and written once
  const auto Elapsed = [&] { return std::chrono::duration<double>(Clock::now() - Start).count(); };
  for (uint64_t Run = 0;; ++Run) {
    if (O.Runs ? Run >= *O.Runs : Elapsed() >= O.Seconds) break;
    // A run's choices come only from the seed and its number, so a run draws the same plan
    // whatever runs came before.
    SeededChoices C(RunSeed(O.Seed, Run));
    const RunPlan Plan = DrawRun(Base, C, O.ActionsPerRun);
    const RunOutcome Out = ExecuteRun(Plan, T);
    ++V.Runs;
    V.Actions += Out.Actions;
    V.LongActions += Out.LongActions;
    V.LongAccesses += Out.LongAccesses;
    V.LongSeconds += Out.LongSeconds;
    for (const auto& [Class, N] : Out.PerClass) V.PerClass[Class] += N;
    // Run-level draws are counted in the same map as actions, under their own class names.
    for (const auto& [Class, N] : Plan.RunLevelPerClass) V.PerClass[Class] += N;
    // Only the first run to break a given invariant is shrunk and written; later runs that break
    // it again only add to the counts.
    if (Out.First && Seen.insert(Out.First->Invariant).second) {
      // The shrinker's runs use the same target, but they are not counted in Runs, Actions or the
      // long-action totals.
      const PlanRunner Runner = [&](const RunPlan& P) { return ExecuteRun(P, T); };
      const RunPlan Small = Shrink(Base, Plan, *Out.First, Runner);
      // The shrunk plan is run once more so that the finding's event index refers to the shrunk
      // scenario; if that run breaks no longer the same invariant, the original finding is kept.
      const RunOutcome Again = ExecuteRun(Small, T);
      CampaignFinding F;
      F.Found = Again.First && Again.First->Invariant == Out.First->Invariant ? *Again.First : *Out.First;
      F.Run = Run;
      F.Actions = Small.Actions.size();
      Scenario Written = Small.Scene;
      Written.Description = "fwsim attack, seed " + std::to_string(O.Seed) + ", run " + std::to_string(Run) + ": " +
                            F.Found.Invariant;
      F.File = WriteNewScenarioFile(O.FindingsDir, O.Seed, Written.ToJson(), F.WriteError);
      // A failed write is recorded, and the campaign goes on.
      if (F.File.empty()) V.WriteFailed = true;
      V.Findings.push_back(std::move(F));
      if (O.StopAtFirst) break;
    }
    // Progress is written at most once a second, timed from the last line written.
    if (O.Progress != nullptr && Clock::now() - Last >= std::chrono::seconds(1)) {
      Last = Clock::now();
      *O.Progress << "fwsim attack: " << V.Runs << " runs, " << V.Actions << " actions, " << V.Findings.size()
                  << " finding(s), " << Decimal(Elapsed(), 0) << " s\n"
                  << std::flush;
    }
  }
  // No 0xB3 program drawn leaves the key absent, giving 0.
  V.ProgramsB3 = V.PerClass.count(kProgramB3) ? V.PerClass[kProgramB3] : 0;
  V.Seconds = Elapsed();
  // One rate, all told: every action, the long ones included, per CPU second of the campaign.
  V.CpuSeconds = ProcessCpuSeconds() - CpuStart;
  // The rate is over CPU time, not elapsed time; with no CPU time measured, it is 0 rather than a
  // division by zero.
  V.ActionsPerSecond = V.CpuSeconds > 0 ? static_cast<double>(V.Actions) / V.CpuSeconds : 0;
  return V;
}

namespace {
// The classes reported, in this order; other keys of PerClass, such as the 0xB3 count, are
// reported apart.
const char* const kActionClasses[] = {kSoftwareSmi, kSleep, kCommunicate, kOsState};
const char* const kRunClasses[] = {kDevice, kServiceFault};
// An absent class reads as 0 without adding a key.
uint64_t Count(const Verdict& V, const char* Class) {
  auto It = V.PerClass.find(Class);
  return It == V.PerClass.end() ? 0 : It->second;
}
}  // namespace

void PrintVerdict(const Verdict& V, std::ostream& Out) {
  Out << "fwsim attack: seed " << V.Seed << ", " << V.Runs << " runs, " << V.Actions << " actions in "
      << Decimal(V.Seconds, 1) << " s, " << Decimal(V.CpuSeconds, 1) << " s of CPU ("
      << Decimal(V.ActionsPerSecond, 0) << " actions per CPU second, all told)\n";
  Out << "Long actions (" << kLongActionAccesses << " accesses or more, in the rate): " << V.LongActions << ", "
      << Decimal(V.LongSeconds, 1) << " s, " << V.LongAccesses << " accesses\n";
  Out << "Actions per class:";
  // A comma follows every class but the last; the pointer comparison works because the array holds
  // these same constants.
  for (const char* C : kActionClasses) Out << " " << C << " " << Count(V, C) << (C == kOsState ? "" : ",");
  Out << "\n0xB3 programs: " << V.ProgramsB3 << "\n";
  Out << "Run-level draws:";
  for (const char* C : kRunClasses) Out << " " << C << " " << Count(V, C) << (C == kServiceFault ? "" : ",");
  Out << "\n";
  // With no finding, the verdict ends here, with no list.
  if (V.Findings.empty()) {
    Out << "Verdict: no finding\n";
    return;
  }
  Out << "Verdict: " << V.Findings.size() << " finding(s)\n";
  size_t N = 0;
  for (const CampaignFinding& F : V.Findings) {
    // Findings are numbered from 1; an empty routine prints as "not known", and an unwritten file
    // shows its write error instead of a path.
    Out << "  " << ++N << ". " << F.Found.Invariant << ": " << F.Found.Detail << "\n"
        << "     action: #" << F.Found.Event << " " << F.Found.Action << "\n"
        << "     routine: " << (F.Found.Routine.empty() ? "not known" : F.Found.Routine) << "\n"
        << "     scenario: "
        << (F.File.empty() ? "not written: " + F.WriteError : F.File + " (" + std::to_string(F.Actions) + " actions)")
        << ", found in run " << F.Run << "\n";
  }
}

std::string VerdictJson(const Verdict& V) {
  // ordered_json keeps keys in the order they are set here, so the output's field order is fixed.
  nlohmann::ordered_json J;
  J["seed"] = V.Seed;
  J["runs"] = V.Runs;
  J["actions"] = V.Actions;
  nlohmann::ordered_json Classes = nlohmann::ordered_json::object();
  for (const char* C : kActionClasses) Classes[C] = Count(V, C);
  J["actions_per_class"] = Classes;
  J["programs_0xb3"] = V.ProgramsB3;
  nlohmann::ordered_json Run = nlohmann::ordered_json::object();
  for (const char* C : kRunClasses) Run[C] = Count(V, C);
  J["run_level_per_class"] = Run;
  J["seconds"] = V.Seconds;
  J["cpu_seconds"] = V.CpuSeconds;
  J["long_actions"] = V.LongActions;
  J["long_action_seconds"] = V.LongSeconds;
  J["long_action_accesses"] = V.LongAccesses;
  J["actions_per_second"] = V.ActionsPerSecond;
  J["verdict"] = V.Findings.empty() ? "no finding" : "findings";
  nlohmann::ordered_json Findings = nlohmann::ordered_json::array();
  for (const CampaignFinding& F : V.Findings) {
    Findings.push_back({{"invariant", F.Found.Invariant},
                        {"detail", F.Found.Detail},
                        {"action", F.Found.Action},
                        {"event", F.Found.Event},
                        {"routine", F.Found.Routine},
                        {"scenario_file", F.File.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(F.File)},
                        {"actions", F.Actions},
                        {"run", F.Run}});
  }
  J["findings"] = Findings;
  // Indented by two, with a final newline.
  return J.dump(2) + "\n";
}

}  // namespace Fwsim::Attack
