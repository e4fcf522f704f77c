// SPDX-License-Identifier: BSD-2-Clause-Patent
// fwsim attack: runs of the platform in which the OS turns hostile. Each run is the base
// scenario with run-level settings drawn over it (device behaviours, firmware service faults)
// and hostile actions (software SMIs, sleep entries, SMM communication, OS register states)
// drawn around its boot events; every action is an ordinary scenario event, so a run is an
// ordinary scenario and `fwsim --scenario` replays it. After every event the run checks the
// invariants below; the first that breaks is the run's finding, which the campaign shrinks to
// the fewest actions that still break it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Simulator/Images/FirmwareVolume.h"
#include "Tools/fwsim/Run/Run.h"
#include "Tools/fwsim/Scenario/Scenario.h"

namespace Fwsim::Attack {

// The invariants, as the verdict names them.
inline constexpr const char* kSmramChanged = "SMRAM changed outside the driver's data";
inline constexpr const char* kStoreOutsideSmram = "SMM store outside SMRAM";
inline constexpr const char* kSmiTooLong = "SMI over its time bound";
inline constexpr const char* kOsStateChanged = "OS state changed by an SMI";
inline constexpr const char* kDelayShort = "delay shorter than asked";
inline constexpr const char* kProtection = "SMM protection not held";
inline constexpr const char* kHandOff = "S3 table hand-off";
inline constexpr const char* kViolation = "violation";
inline constexpr const char* kHazard = "hazard";
inline constexpr const char* kCrash = "crash";
inline constexpr const char* kHang = "hang";
inline constexpr const char* kRunBound = "run bound";

// The longest an SMI of the driver can take in virtual time, from its bounded waits, at the
// default I/O access cost of 1000 ns (README, "fwsim attack"): 10 s. SmiBoundNs scales it with a
// scenario's slower I/O.
inline constexpr uint64_t kSmiBoundNs = 10000000000ull;
uint64_t SmiBoundNs(const Scenario& S);
// A delay that ended before its time: Fwsim::DelayShort (RunFacts.h), shared with the verdict.
using Fwsim::DelayShort;

// The access bound of an attack run (the scenario key's ceiling).
inline constexpr uint64_t kRunAccessCeiling = 400000000;
// A run delivers no further event once it has made this many accesses (four waits run to their
// end where a device never answers): a campaign's time goes to many runs, not to a few whose
// every sleep entry waits out a silent SMU. Access counts are the same on every replay, so a run
// cut here is cut at the same event every time.
inline constexpr uint64_t kRunAccessBudget = 40000000;
// A fatal halt announced this many times in a row stops an attack run's machine: with a debug
// environment each halt returns and the driver announces it again without end, which is the
// machine stopped at its halt, not a driver that overran (and not worth 400,000,000 accesses).
inline constexpr uint64_t kHaltRepeatsStop = 1000;
// Hostile actions drawn in a run unless the campaign is told otherwise: enough that a run's
// start and boot (about a millisecond of the host's time) weigh little against its actions.
inline constexpr size_t kDefaultActionsPerRun = 256;

// A source of choices: the seeded generator (campaign) or the fuzzer's bytes.
class Choices {
 public:
  virtual ~Choices() = default;
  virtual uint64_t Below(uint64_t N) = 0;  // a value in [0, N); N > 0
};

// A fixed pseudo-random sequence for a seed (splitmix64): the same seed gives the same runs on
// every machine.
class SeededChoices : public Choices {
 public:
  explicit SeededChoices(uint64_t Seed);
  uint64_t Below(uint64_t N) override;

 private:
  uint64_t State_;
};

// Choices read from bytes, eight at a time as needed for N; 0 once the bytes run out.
class ByteChoices : public Choices {
 public:
  ByteChoices(const uint8_t* Data, size_t Size);
  uint64_t Below(uint64_t N) override;

 private:
  const uint8_t* Data_;
  size_t Size_;
  size_t At_ = 0;
};

// The action classes, as the verdict counts them.
inline constexpr const char* kSoftwareSmi = "software-smi";
inline constexpr const char* kSleep = "sleep";
inline constexpr const char* kCommunicate = "communicate";
inline constexpr const char* kOsState = "os-state";
inline constexpr const char* kDevice = "device";
inline constexpr const char* kServiceFault = "service-fault";
// Software SMI 0xB3: the chipset program of tens of thousands of accesses, counted apart.
inline constexpr const char* kProgramB3 = "software-smi 0xB3";
// The class of an event as an action ("software-smi", ...); "" for the boot events.
std::string ActionClass(const ScenarioEvent& E);

struct RunPlan {
  Scenario Scene;                     // base + run-level draws; Events = boot events with actions interleaved
  std::vector<size_t> Actions;        // indexes into Scene.Events of the hostile actions
  std::vector<std::string> RunLevel;  // the run-level draws, as text ("smu never answers", ...)
  std::map<std::string, uint64_t> RunLevelPerClass;  // run-level draws per class ("device", "service-fault")
};
// The boot events of a base scenario: ready-to-lock, ready-to-boot, exit-boot-services, each
// once in that order (exit-boot-services added after ready-to-boot when the base lacks it).
std::vector<ScenarioEvent> BootEvents(const Scenario& Base);
// Draws a run over Base: run-level settings, then up to MaxActions actions around the boot
// events. The same choices give the same plan.
RunPlan DrawRun(const Scenario& Base, Choices& C, size_t MaxActions);

struct Finding {
  std::string Invariant;   // one of the names above
  std::string Detail;      // what was seen ("4 bytes at 0x7E001230 changed", ...)
  std::string Action;      // the event's text
  size_t Event = 0;        // its index in the scenario's events
  std::string Routine;     // the routine responsible, "" if not known
  std::string Text() const;
};

// Runs the plan on a fresh platform, checking every invariant after every event; stops at the
// first finding. Start null: the host build.
// An action of at least this many accesses is a long one: the 0xB3 program (about 53,000), a
// resume that runs it, a wait that runs to its end because a device never answers (10,000,000
// for the SMU's). What it costs is set by the driver and the devices, so the campaign's rate is
// given for the other actions, and the long ones are counted with their time and accesses apart.
inline constexpr uint64_t kLongActionAccesses = 50000;
struct RunOutcome {
  uint64_t Actions = 0;                          // actions delivered
  std::map<std::string, uint64_t> PerClass;      // actions per class
  std::optional<Finding> First;
  uint64_t VirtualNs = 0;                        // virtual time the run took
  uint64_t LongActions = 0;                      // actions of kLongActionAccesses or more
  uint64_t LongAccesses = 0;                     // their accesses
  double LongSeconds = 0;                        // host time they took, their checks included
};
RunOutcome ExecuteRun(const RunPlan& Plan, const DriverStart* Start, const Fv::Volume* Volume);

// Where the drivers of a campaign come from: the host build, the images of a folder (read once,
// loaded afresh on every run's platform) or a firmware volume's files.
struct Target {
  std::optional<std::string> ImagesDir;  // OrvelleDxe.efi and QuarlSmm.efi
  const Fv::Volume* Volume = nullptr;
};
// Throws Sim::ImageError for images that cannot be used.
RunOutcome ExecuteRun(const RunPlan& Plan, const Target& T);

// Shrinks a plan whose run breaks Invariant: cuts the events after the failing one, drops
// actions (chunks, then single ones), then puts the run-level settings back to Base's, keeping
// each smaller plan only while its run still breaks the same invariant. Run decides that (the
// campaign's ExecuteRun); Budget bounds the runs tried.
using PlanRunner = std::function<RunOutcome(const RunPlan&)>;
RunPlan Shrink(const Scenario& Base, const RunPlan& Plan, const Finding& Found, const PlanRunner& Run,
               size_t Budget = 400);

// A campaign: runs drawn from the seed until Runs runs or Seconds seconds have passed.
struct CampaignOptions {
  uint64_t Seed = 1;
  std::optional<uint64_t> Runs;     // none: Seconds decide
  double Seconds = 10;
  size_t ActionsPerRun = kDefaultActionsPerRun;
  std::string FindingsDir = ".";
  bool StopAtFirst = false;          // end after the run of the first finding (shrunk and written)
  std::ostream* Progress = nullptr;  // a line at most once a second
};
struct CampaignFinding {
  Finding Found;         // as the shrunk scenario breaks it
  uint64_t Run = 0;      // the run that found it, from 0
  size_t Actions = 0;    // actions in the shrunk scenario
  std::string File;      // the scenario file written ("" when it could not be)
  std::string WriteError;
};
struct Verdict {
  uint64_t Seed = 0;
  uint64_t Runs = 0;
  uint64_t Actions = 0;
  std::map<std::string, uint64_t> PerClass;  // actions and run-level draws per class
  uint64_t ProgramsB3 = 0;                   // 0xB3 programs (also in PerClass's software-smi)
  double Seconds = 0;
  uint64_t LongActions = 0;     // actions of kLongActionAccesses or more (0xB3 programs among them)
  uint64_t LongAccesses = 0;
  double LongSeconds = 0;
  double CpuSeconds = 0;        // the process's CPU time over the whole campaign
  double ActionsPerSecond = 0;  // every action, long ones included, per CPU second of the campaign
  std::vector<CampaignFinding> Findings;
  bool WriteFailed = false;  // a finding's scenario file could not be written
};
Verdict RunCampaign(const Scenario& Base, const Target& T, const CampaignOptions& O);

// The verdict as text, and as JSON.
void PrintVerdict(const Verdict& V, std::ostream& Out);
std::string VerdictJson(const Verdict& V);

// Writes Text as a new file Dir/attack-<Seed>-<n>.json, n the first free from 1; never replaces
// a file. The path, or "" with the reason in Why.
std::string WriteNewScenarioFile(const std::string& Dir, uint64_t Seed, const std::string& Text, std::string& Why);

}  // namespace Fwsim::Attack
