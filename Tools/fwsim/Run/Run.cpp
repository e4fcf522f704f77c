// SPDX-License-Identifier: BSD-2-Clause-Patent
// fwsim's run of a scenario.
#include <algorithm>
#include <cstring>
#include <exception>
#include <map>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "OrvelleDxe/OrvelleDxe.h"
#include "QuarlSmm/QuarlSmm.h"
#include "Tools/fwsim/Run/Run.h"
#include "Simulator/Firmware/QuarlBoard.h"
#include "Simulator/Firmware/SmmEnvironment.h"
#include "Tools/fwsim/Run/ImageDrivers.h"
#include "Tools/fwsim/Run/Parts.h"
#include "Tools/fwsim/Report/EventRepeats.h"
#include "Tools/fwsim/Report/Report.h"

namespace Fwsim {

void Context::Section(const std::string& Title) const {
  Out << "\n== " << Title << " ==\n";
}

DriverStart HostDrivers() {
  DriverStart S;
  S.Orvelle = OrvelleDxe;
  S.Quarl = [](EFI_HANDLE H, EFI_SYSTEM_TABLE* T, Sim::SmramPool&) { return QuarlSmm(H, T); };
  S.QuarlBoot = QuarlSmm;
  S.Enter = [](const std::function<void()>& Step) { Step(); };
  return S;
}

void Context::BeginEvent(std::string Name) {
  Platform.bus.Event(true, Facts.NextIndex, Name);
  CurrentEvent = "#" + std::to_string(Facts.NextIndex) + " " + Name;
  Collector->Begin(std::move(Name));
}

EventFacts& Context::EndEvent() {
  CurrentEvent.clear();
  Facts.Events.push_back(Collector->End());
  EventFacts& F = Facts.Events.back();
  F.Index = F.LastIndex = Facts.NextIndex++;
  Platform.bus.Event(false, F.Index, F.Name);
  F.CutOff = Bound.has_value();
  // The crash belongs to the event it ended (the first to end after it).
  const bool Attributed = std::any_of(Facts.Events.begin(), Facts.Events.end() - 1,
                                      [](const EventFacts& E) { return E.Crash.has_value(); });
  if (Crash && !Attributed) {
    F.Crash = CrashFact{Crash->Image, Crash->Exception, Crash->Address, Crash->Offset, Crash->Routine, Crash->Hung};
  }
  for (ArmedFault& A : Faults) {
    if (A.Noted || !A.Fired()) continue;
    A.Noted = true;
    F.FaultsFired.push_back(A.Text);
  }
  return F;
}

void Context::FinishFaults() {
  for (ArmedFault& A : Faults) {
    if (A.Noted) continue;
    A.Noted = true;
    if (!A.Fired()) {
      Facts.FaultsNeverFired.push_back(A.Text);
    } else if (!Facts.Events.empty()) {
      Facts.Events.back().FaultsFired.push_back(A.Text);  // fired between events: the last one's
    }
  }
}

bool Context::Guard(const std::function<void()>& Step) {
  try {
    Start.Enter(Step);
    return true;
  } catch (const Sim::RunBoundExceeded& B) {
    Bound = B;
    return false;
  } catch (const Sim::ImageCrash& X) {
    Crash = X;
    MachineStopped = true;
    return false;
  }
}

void Context::RethrowBound() const {
  if (Bound) throw *Bound;
  if (Crash) throw *Crash;
}

PoolFacts SmramHeld(const Context& C, const Sim::SmramPool& Smram) {
  PoolFacts F;
  F.BlocksBefore = Smram.LiveBlocks();
  F.BytesBefore = Smram.LiveBytes();
  const auto [Base, Bytes] = C.Start.SmmImageBlock ? C.Start.SmmImageBlock() : std::pair<uint64_t, uint64_t>{};
  const std::map<void*, Sim::SmramPool::Block> Blocks = Smram.Blocks();
  const auto It = Blocks.find(reinterpret_cast<void*>(Base));
  if (Bytes != 0 && It != Blocks.end()) {
    F.BlocksBefore -= 1;
    F.BytesBefore -= It->second.Size;
  }
  return F;
}

void AddLogMessages(EventFacts& F, const Sim::DebugLog& Log, uint64_t From) {
  for (const auto& [Message, Count] : Log.Since(From)) {
    std::string Text = Sim::DebugLog::Render(*Message);
    if (!Text.empty() && Text.back() == '\n') Text.pop_back();
    AddMessage(F, Message->Category, std::move(Text), Count);
  }
}

DriverVariables Context::Vars() const {
  if (Start.Variables) return Start.Variables();
  DriverVariables V = HostVariables();
  if (OrvelleUnloaded) {
    V.HubConfig = nullptr;
    V.OrvelleAbsent = kImageUnloaded;
  }
  if (QuarlUnloaded) {
    V.ChipsetConfig = nullptr;
    V.MmioCfgBase = nullptr;
    V.SmramRanges = nullptr;
    V.SmramRangeCount = nullptr;
    V.PciExpressBase = nullptr;
    V.HeapListHead = nullptr;
    V.OwnHeapListHead = nullptr;
    V.QuarlAbsent = kImageUnloaded;
  }
  return V;
}

void Context::NoteUnload(EventFacts& F, Sim::ImageId Id) {
  const Sim::DriverImage& I = Platform.Image(Id);
  if (!I.Unloaded) return;
  if (I.Name == "OrvelleDxe") OrvelleUnloaded = true;
  if (I.Name == "QuarlSmm") QuarlUnloaded = true;
  F.Unloaded = I.Name;
  F.Dangling = I.Dangling;
}

namespace {

// Between events: what the SMM environments and the bus recorded for an event is in its facts
// by now, so a long run keeps only what the next event builds on: the last debug message (a
// repeat of it still counts on it), no post-code writes, no SMM memory touches.
void ForgetTaken(Sim::Platform& P) {
  for (Sim::SmmEnvironment* Smm : {gSmm, gChipsetSmm}) {
    if (Smm == nullptr) continue;
    std::vector<Sim::DebugMessage>& M = Smm->log.Messages;
    if (M.size() > 1) M.erase(M.begin(), M.end() - 1);
    Smm->ports.Writes.clear();
  }
  P.bus.SmmTouches.clear();
}

}  // namespace

struct ScenarioRun::State {
  State(Sim::Platform& P, const Scenario& S, std::ostream& Out, const DriverStart& Start)
      : C{P, Out, S, Start, {}}, Collector(P.bus) {}
  Context C;
  FactsCollector Collector;  // goes before the parts it follows
  bool Ended = false;  // the bound or a driver's crash ended the run: nothing more is delivered
  size_t NotDelivered = 0;
  // "entry to S4" or "entry to S5" once the machine entered one: it is off, and of the later
  // events only further sleep-state entries reach it (the OS's requests, each seen by the
  // handlers in turn, as the default scenario's S3, S4 and S5 are); nothing else runs.
  std::string OffAfter;
};

ScenarioRun::ScenarioRun(Sim::Platform& P, const Scenario& S, std::ostream& Out, const Fv::Volume* Volume,
                         const DriverStart* Start, bool Verbose, bool Quiet)
    : Volume_(Volume) {
  Orvelle::ResetModuleState();
  Quarl::ResetModuleState();
  S_ = std::make_unique<State>(P, S, Out, Start != nullptr ? *Start : HostDrivers());
  Context& C = S_->C;
  C.Verbose = Verbose;
  C.Quiet = Quiet;
  C.Collector = &S_->Collector;
  S_->Collector.SmramLocked = &P.SmramLocked;
  ConfigurePlatform(C);
  ConfigureOrvelle(C);
  ConfigureQuarl(C);
  ConfigureChipset(C);
  ArmFaults(C);
  S_->Collector.PmTimerPort = gBoard != nullptr ? gBoard->PmIo.PmTimerPort() : 0;
  if (gBoard != nullptr) gBoard->Chipset.LogAccesses = false;  // the facts keep what the report needs
  S_->Collector.RegisterName = ChipsetRegisterName;
  WatchForResume(C);
}

ScenarioRun::~ScenarioRun() = default;

Context& ScenarioRun::Ctx() { return S_->C; }
bool ScenarioRun::Ended() const { return S_->Ended; }

template <typename Fn>
bool ScenarioRun::Guarded(Fn&& Step) {
  Context& C = S_->C;
  Sim::Platform& P = C.Platform;
  std::ostream& Out = C.Out;
  // A driver that loops where it should have stopped meets the bus's bound (scenario "limits"):
  // the run ends there, with the event in progress kept as far as it went.
  try {
    Step();
    return true;
  } catch (const Sim::RunBoundExceeded& B) {
    if (!C.Bound) C.Bound = B;
    if (S_->Collector.Active()) PrintEventFacts(C.EndEvent(), Out, C.Verbose);
    C.Facts.BoundExceeded = B.Reason;
    C.Facts.Bound = {B.AccessCount >= P.bus.MaxAccesses,
                     B.AccessCount >= P.bus.MaxAccesses ? P.bus.MaxAccesses : P.bus.MaxVirtualNs, B.AccessCount,
                     B.NowNs};
    Out << "\nThe run was ended at " << C.Facts.Bound.Text() << "\n";
  } catch (const Sim::ImageCrash& X) {
    // As the platform's exception handler: it reports the exception and halts the machine.
    if (S_->Collector.Active()) PrintEventFacts(C.EndEvent(), Out, C.Verbose);
    C.MachineStopped = true;
    Out << "\nThe machine stopped: " << (X.Hung ? "a driver hung, " : "a driver crashed, ") << X.what()
        << "; no further driver or event runs\n";
  }
  S_->Ended = true;
  return false;
}

bool ScenarioRun::Boot() {
  Context& C = S_->C;
  return Guarded([&] {
    if (Volume_ != nullptr) {
      DispatchVolume(C, *Volume_);
    } else {
      RunOrvelle(C);
      RunQuarl(C);
      RunQuarlBootTime(C);
    }
  });
}

bool ScenarioRun::Deliver(const ScenarioEvent& E) {
  Context& C = S_->C;
  if (S_->Ended) return false;
  if (C.MachineStopped || (!S_->OffAfter.empty() && E.What != ScenarioEvent::Kind::Sleep)) {
    ++S_->NotDelivered;
    return false;
  }
  const bool Delivered = Guarded([&] {
    if (!DeliverQuarlEvent(C, E) && !DeliverResumeEvent(C, E)) DeliverChipsetEvent(C, E);
  });
  if (Delivered && E.What == ScenarioEvent::Kind::Sleep && E.Value >= 4 && S_->OffAfter.empty()) {
    S_->OffAfter = "entry to S" + std::to_string(E.Value);
  }
  return Delivered;
}

void ScenarioRun::ForgetDelivered() { ForgetTaken(S_->C.Platform); }

RunFacts ScenarioRun::Finish() {
  Context& C = S_->C;
  std::ostream& Out = C.Out;
  if (!S_->Ended && S_->NotDelivered != 0) {
    Out << "\nThe machine " << (C.MachineStopped ? "has stopped" : "is off after " + S_->OffAfter) << ": "
        << S_->NotDelivered << " further event(s) of the scenario not delivered\n";
  }
  C.FinishFaults();
  C.Facts.MachineStopped = C.MachineStopped;
  const std::vector<std::string> HandOff = S3HandOffProblems(C);
  if (!HandOff.empty()) {
    Out << "\nS3 save table hand-off, as the platform's receiver saw it:\n";
    for (const std::string& L : HandOff) Out << "  " << L << "\n";
    C.Facts.Details["s3_handoff_problems"] = HandOff;
  }
  Out << "\nSMM protections of the run, from what SMM code touched after the lock:\n";
  for (const std::string& L : SmmProtectionLines(RunSmmProtections(C.Facts.Events))) Out << "  " << L << "\n";
  return std::move(C.Facts);
}

RunFacts RunScenario(Sim::Platform& P, const Scenario& S, std::ostream& ReportOut, const Fv::Volume* Volume,
                     const DriverStart* Start, const ReportHeader* Header) {
  // With a header the sections wait until the summary, made from the whole run, is written.
  std::ostringstream Sections;
  std::ostream& Out = Header != nullptr ? Sections : ReportOut;
  // Each step's text waits here until it is known whether its event repeats an earlier one.
  std::ostringstream Staged;
  const bool Verbose = Header != nullptr && Header->Verbose;
  ScenarioRun Run(P, S, Staged, Volume, Start, Verbose);
  RepeatFolder Repeats(!Verbose);
  const auto TakeStaged = [&Staged] {
    std::string T = Staged.str();
    Staged.str(std::string());
    return T;
  };
  RunFacts& Facts = Run.Ctx().Facts;
  if (Run.Boot()) {
    Out << TakeStaged();
    for (const ScenarioEvent& E : S.Events) {
      if (Run.Ended()) break;
      const size_t Entries = Facts.Events.size();
      Run.Deliver(E);
      // A delivery the bound or a crash cut off is never folded: Take writes it as it is.
      Out << Repeats.Take(Facts, Entries, TakeStaged());
      Run.ForgetDelivered();
    }
  }
  Out << Repeats.Flush(Facts) << TakeStaged();
  RunFacts Done = Run.Finish();
  Out << TakeStaged();
  if (Header != nullptr) {
    PrintHeader(*Header, ReportOut);
    PrintSummary(Done, ReportOut, Header->Verbose);
    ReportOut << Sections.str();
  }
  return Done;
}

}  // namespace Fwsim
