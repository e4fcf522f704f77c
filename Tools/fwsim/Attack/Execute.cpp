// SPDX-License-Identifier: BSD-2-Clause-Patent
// fwsim attack: one run of a plan, quietly, with every invariant checked after every event.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <streambuf>
#include <unordered_set>

#include "Simulator/Firmware/QuarlBoard.h"
#include "Simulator/Firmware/SmmEnvironment.h"
#include "Simulator/Hardware/OrvelleHub.h"
#include "Simulator/Images/SmramGuard.h"
#include "Tools/fwsim/Attack/Attack.h"
#include "Tools/fwsim/Attack/SmramCheck.h"
#include "Tools/fwsim/Run/ImageDrivers.h"
#include "Tools/fwsim/Run/Parts.h"

namespace Fwsim::Attack {

std::string Finding::Text() const {
  std::string T = Invariant + ": " + Detail + " (event #" + std::to_string(Event) + " " + Action + ")";
  if (!Routine.empty()) T += " in " + Routine;
  return T;
}

uint64_t SmiBoundNs(const Scenario& S) {
  // Delays and port waits are counted in I/O reads: they last in proportion to an I/O access.
  return S.IoAccessNs <= 1000 ? kSmiBoundNs : kSmiBoundNs / 1000 * S.IoAccessNs;
}

namespace {

std::string HexText(uint64_t V, int Digits = 0) {
  char B[32];
  std::snprintf(B, sizeof B, "0x%0*llX", Digits, static_cast<unsigned long long>(V));
  return B;
}

// The report of a quiet run goes nowhere: a stream without a buffer formats nothing.
struct Quiet {
  std::ostream Out{nullptr};
};

// What the OS leaves in the index registers and the bridge, and what an SMI must give back.
struct OsState {
  uint8_t Pm = 0;
  uint32_t Window = 0, Host = 0, BridgeBus = 0;
  bool operator==(const OsState&) const = default;
};

OsState ReadOsState() {
  OsState S;
  if (gBoard == nullptr) return S;
  S.Pm = gBoard->PmIo.IndexRegister();
  S.Window = gBoard->Chipset.IndexRegister();
  S.Host = gParts.Hub != nullptr ? gParts.Hub->SelectedIndex(0) : 0;
  S.BridgeBus = gBoard->Bridge.Dword(0x18);
  return S;
}

bool IsSmi(const ScenarioEvent& E) {
  using K = ScenarioEvent::Kind;
  return E.What == K::SwSmi || E.What == K::Sleep || E.What == K::CloseRequest || E.What == K::CloseMessage ||
         E.What == K::Communicate;
}

// Checks the invariants around each event of a run.
class Checker {
 public:
  explicit Checker(ScenarioRun& Run) : C_(Run.Ctx()) {
    if (gSmm != nullptr) Smram_ = std::make_unique<SmramCheck>(gSmm->smram);
  }

  void Before(const ScenarioEvent& E) {
    EventsBefore_ = C_.Facts.Events.size();
    TouchesBefore_ = C_.Platform.bus.SmmTouches.size();
    if (Smram_) Smram_->NoteBlocks();
    Os_ = ReadOsState();
    // What the OS leaves before an SMI or a sleep entry, as the chipset's part applies it.
    const OsBeforeEvent& Os = C_.Os;
    if (E.What == ScenarioEvent::Kind::SwSmi || E.What == ScenarioEvent::Kind::Sleep) {
      if (Os.PmIndex) Os_.Pm = *Os.PmIndex;
      if (Os.WindowIndex) Os_.Window = *Os.WindowIndex;
      if (Os.HostIndex && gParts.Hub != nullptr) Os_.Host = *Os.HostIndex;
      if (Os.BridgeBus) Os_.BridgeBus = (Os_.BridgeBus & 0xFF0000FFu) | (uint32_t{*Os.BridgeBus} << 8) | (uint32_t{*Os.BridgeBus} << 16);
    }
  }

  // The first invariant the event broke.
  std::optional<Finding> After(const ScenarioEvent& E, size_t Index) {
    Finding F;
    F.Action = E.Text();
    F.Event = Index;
    auto Found = [&](const char* Invariant, std::string Detail, std::string Routine = {}) {
      F.Invariant = Invariant;
      F.Detail = std::move(Detail);
      F.Routine = std::move(Routine);
      return std::optional<Finding>(F);
    };
    if (Smram_) {
      const std::vector<SmramCheck::Change> Changes = Smram_->Check();
      if (!Changes.empty()) {
        const SmramCheck::Change& X = Changes.front();
        return Found(kSmramChanged,
                     std::to_string(X.Bytes) + " byte(s) at " + HexText(X.Address) + " (SMRAM offset " +
                         HexText(X.Address - gSmm->smram.Base()) + ") changed" +
                         (Changes.size() > 1 ? ", and " + std::to_string(Changes.size() - 1) + " more run(s)" : ""),
                     X.Routine);
      }
    }
    const std::vector<Sim::SmmMemoryTouch>& Touches = C_.Platform.bus.SmmTouches;
    for (size_t I = TouchesBefore_; I < Touches.size(); ++I) {
      const Sim::SmmMemoryTouch& T = Touches[I];
      if (!T.Write || T.Fixed || T.HandedIn) continue;
      return Found(kStoreOutsideSmram, "store of " + std::to_string(T.Width) + " bits at " + HexText(T.Address) + " (" + T.Memory + ")");
    }
    const std::vector<EventFacts>& Events = C_.Facts.Events;
    for (size_t I = EventsBefore_; I < Events.size(); ++I) {
      const EventFacts& X = Events[I];
      // A fatal halt (the SMU reporting an assertion) stops the machine for good, as the driver
      // must: it shows its code until reset, which is no SMI that overran.
      if (IsSmi(E) && X.DurationNs() > SmiBoundNs(C_.Scene) && !X.CutOff && X.Halts.empty()) {
        return Found(kSmiTooLong, X.Name + " took " + std::to_string(X.DurationNs()) + " ns of virtual time, over " +
                                      std::to_string(SmiBoundNs(C_.Scene)) + " ns");
      }
    }
    // Only an SMI that came (an event of the run; with no SMM driver to take it the OS's values
    // are never put in the hardware) is judged on what the OS left.
    if (IsSmi(E) && !C_.Bound && !C_.Crash && !C_.MachineStopped && C_.Facts.Events.size() > EventsBefore_) {
      const OsState Now = ReadOsState();
      if (!(Now == Os_)) {
        std::string D;
        if (Now.Pm != Os_.Pm) D = "port 0xCD6 index " + HexText(Os_.Pm, 2) + " -> " + HexText(Now.Pm, 2);
        else if (Now.Window != Os_.Window) D = "chipset window index " + HexText(Os_.Window, 8) + " -> " + HexText(Now.Window, 8);
        else if (Now.Host != Os_.Host) D = "host pair index " + HexText(Os_.Host, 8) + " -> " + HexText(Now.Host, 8);
        else D = "bridge bus word " + HexText(Os_.BridgeBus, 8) + " -> " + HexText(Now.BridgeBus, 8);
        return Found(kOsStateChanged, D);
      }
    }
    for (size_t I = EventsBefore_; I < Events.size(); ++I) {
      for (const DelayFact& D : Events[I].Delays) {
        if (DelayShort(D)) {
          return Found(kDelayShort, "a delay of " + std::to_string(D.AskedUs) + " us ended after " +
                                        std::to_string(D.EndNs - D.StartNs) + " ns");
        }
      }
      // Whatever port the driver counted on: the SMI as a whole must last its sequence's delays.
      if (SmiShorterThanRequired(Events[I])) {
        return Found(kDelayShort, Events[I].Name + " took " + std::to_string(Events[I].ShortestDurationNs()) +
                                      " ns of virtual time; its programmed sequence requires " +
                                      std::to_string(Events[I].RequiredDelayUs) + " us of delays");
      }
    }
    // The three SMM protections, as the event's touches and the models showed them.
    for (size_t I = EventsBefore_; I < Events.size(); ++I) {
      const auto P = Events[I].Details.find("protections");
      if (P == Events[I].Details.end()) continue;
      for (const auto& [Name, V] : P->items()) {
        const auto Held = V.find("held");
        if (Held != V.end() && Held->is_boolean() && !Held->get<bool>()) {
          return Found(kProtection, Name + ": " + V.value("text", std::string()));
        }
      }
    }
    // The table's hand-off, as the receiver saw it.
    const std::vector<std::string> HandOff = S3HandOffProblems(C_);
    if (HandOff.size() > HandOffSeen_) {
      const std::string First = HandOff[HandOffSeen_];
      HandOffSeen_ = HandOff.size();
      return Found(kHandOff, First);
    }
    for (size_t I = EventsBefore_; I < Events.size(); ++I) {
      const EventFacts& X = Events[I];
      if (!X.Violations.empty()) {
        const Sim::Violation& V = X.Violations.front();
        return Found(kViolation, V.Model + ": " + V.What);
      }
      if (!X.Hazards.empty()) {
        const Sim::Hazard& H = X.Hazards.front();
        return Found(kHazard, H.What + " at " + HexText(H.Address), H.Routine);
      }
      if (X.Crash) return Found(X.Crash->Hung ? kHang : kCrash, X.Crash->Text(), X.Crash->Routine);
    }
    if (!C_.Facts.BoundExceeded.empty()) return Found(kRunBound, C_.Facts.BoundExceeded);
    return std::nullopt;
  }

 private:
  Context& C_;
  std::unique_ptr<SmramCheck> Smram_;
  size_t EventsBefore_ = 0, TouchesBefore_ = 0;
  size_t HandOffSeen_ = 0;  // hand-off problems found before this event
  OsState Os_;
};

RunOutcome Execute(const RunPlan& Plan, Sim::Platform& P, const DriverStart* Start, const Fv::Volume* Volume) {
  RunOutcome R;
  P.bus.TraceEnabled = false;  // the invariants read the facts and the models, never the trace
  Quiet Q;
  ScenarioRun Run(P, Plan.Scene, Q.Out, Volume, Start, false, true);
  if (gSmm != nullptr) gSmm->ports.StopAfterRepeats = kHaltRepeatsStop;
  Checker K(Run);
  static const ScenarioEvent kBoot{ScenarioEvent::Kind::ReadyToLock, 0};
  K.Before(kBoot);
  Run.Boot();
  if (auto F = K.After(kBoot, 0)) {
    F->Action = "the drivers' start";
    R.First = F;
    (void)P.bus.TakeViolations();
    return R;
  }
  std::vector<bool> IsAction(Plan.Scene.Events.size(), false);
  for (size_t I : Plan.Actions) {
    if (I < IsAction.size()) IsAction[I] = true;
  }
  for (size_t I = 0; I < Plan.Scene.Events.size(); ++I) {
    if (Run.Ended() || Run.Ctx().MachineStopped || P.bus.AccessCount() >= kRunAccessBudget) break;
    const ScenarioEvent& E = Plan.Scene.Events[I];
    const auto Start = std::chrono::steady_clock::now();
    const uint64_t AccessesBefore = P.bus.AccessCount();
    K.Before(E);
    Run.Deliver(E);
    std::optional<Finding> F = K.After(E, I);
    if (IsAction[I]) {
      ++R.Actions;
      ++R.PerClass[E.What == ScenarioEvent::Kind::SwSmi && E.Value == 0xB3 ? kProgramB3 : ActionClass(E)];
      const uint64_t Accesses = P.bus.AccessCount() - AccessesBefore;
      if (Accesses >= kLongActionAccesses) {
        ++R.LongActions;
        R.LongAccesses += Accesses;
        R.LongSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
      }
    }
    if (F) {
      R.First = F;
      break;
    }
    Run.ForgetDelivered();
  }
  R.VirtualNs = P.bus.NowNs();
  // Every violation the run recorded was checked as an invariant: the campaign has taken it.
  (void)P.bus.TakeViolations();
  return R;
}

}  // namespace

RunOutcome ExecuteRun(const RunPlan& Plan, const DriverStart* Start, const Fv::Volume* Volume) {
  Sim::Platform P;
  if (Volume != nullptr) {
    std::unique_ptr<ImageDrivers> Images = VolumeImages(P, *Volume);
    const DriverStart S = Images->Start();
    return Execute(Plan, P, &S, Volume);
  }
  return Execute(Plan, P, Start, nullptr);
}

RunOutcome ExecuteRun(const RunPlan& Plan, const Target& T) {
  if (T.Volume != nullptr) return ExecuteRun(Plan, nullptr, T.Volume);
  if (!T.ImagesDir) return ExecuteRun(Plan, nullptr, nullptr);
  Sim::Platform P;
  ImageDrivers Images(P, *T.ImagesDir);
  const DriverStart S = Images.Start();
  return Execute(Plan, P, &S, nullptr);
}

}  // namespace Fwsim::Attack
