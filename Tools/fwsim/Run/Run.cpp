// SPDX-License-Identifier: BSD-2-Clause-Patent
// fwsim's run of a scenario.
#include <cstring>
#include <exception>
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
#include "Tools/fwsim/Run/ImageDrivers.h"
#include "Tools/fwsim/Run/Parts.h"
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
  CurrentEvent = "#" + std::to_string(Facts.Events.size()) + " " + Name;
  Collector->Begin(std::move(Name));
}

EventFacts& Context::EndEvent() {
  CurrentEvent.clear();
  Facts.Events.push_back(Collector->End());
  EventFacts& F = Facts.Events.back();
  F.Index = Facts.Events.size() - 1;
  F.CutOff = Bound.has_value();
  return F;
}

bool Context::Guard(const std::function<void()>& Step) {
  try {
    Start.Enter(Step);
    return true;
  } catch (const Sim::RunBoundExceeded& B) {
    Bound = B;
    return false;
  }
}

void Context::RethrowBound() const {
  if (Bound) throw *Bound;
}

void AddLogMessages(EventFacts& F, const Sim::DebugLog& Log, size_t From) {
  for (size_t I = From; I < Log.Messages.size(); ++I) {
    std::string Text = Sim::DebugLog::Render(Log.Messages[I]);
    if (!Text.empty() && Text.back() == '\n') Text.pop_back();
    AddMessage(F, Log.Messages[I].Category, std::move(Text));
  }
}

void Context::NoteUnload(EventFacts& F, Sim::ImageId Id) const {
  const Sim::DriverImage& I = Platform.Image(Id);
  if (!I.Unloaded) return;
  F.Unloaded = I.Name;
  F.Dangling = I.Dangling;
}

RunFacts RunScenario(Sim::Platform& P, const Scenario& S, std::ostream& ReportOut, const Fv::Volume* Volume,
                     const DriverStart* Start, const ReportHeader* Header) {
  Orvelle::ResetModuleState();
  Quarl::ResetModuleState();
  // With a header the sections wait until the summary, made from the whole run, is written.
  std::ostringstream Sections;
  std::ostream& Out = Header != nullptr ? Sections : ReportOut;
  Context C{P, Out, S, Start != nullptr ? *Start : HostDrivers(), {}};
  C.Verbose = Header != nullptr && Header->Verbose;
  FactsCollector Collector(P.bus);
  C.Collector = &Collector;
  ConfigurePlatform(C);
  ConfigureOrvelle(C);
  ConfigureQuarl(C);
  ConfigureChipset(C);
  ArmFaults(C);
  Collector.PmTimerPort = gBoard != nullptr ? gBoard->PmIo.PmTimerPort() : 0;
  if (gBoard != nullptr) gBoard->Chipset.LogAccesses = false;  // the facts keep what the report needs
  Collector.RegisterName = ChipsetRegisterName;
  WatchForResume(C);

  // A driver that loops where it should have stopped meets the bus's bound (scenario "limits"):
  // the run ends there, with the event in progress kept as far as it went.
  try {
    if (Volume != nullptr) {
      DispatchVolume(C, *Volume);
    } else {
      RunOrvelle(C);
      RunQuarl(C);
      RunQuarlBootTime(C);
    }
    size_t NotDelivered = 0;
    for (const ScenarioEvent& E : S.Events) {
      if (C.MachineStopped) {
        ++NotDelivered;
        continue;
      }
      if (E.What == ScenarioEvent::Kind::Sleep && E.Value == 3) NoteS3Entry(C);
      if (!DeliverQuarlEvent(C, E) && !DeliverResumeEvent(C, E)) DeliverChipsetEvent(C, E);
    }
    if (NotDelivered != 0) {
      Out << "\nThe machine has stopped: " << NotDelivered << " further event(s) of the scenario not delivered\n";
    }
  } catch (const Sim::RunBoundExceeded& B) {
    if (!C.Bound) C.Bound = B;
    if (Collector.Active()) PrintEventFacts(C.EndEvent(), Out, C.Verbose);
    C.Facts.BoundExceeded = B.Reason;
    C.Facts.Bound = {B.AccessCount >= P.bus.MaxAccesses,
                     B.AccessCount >= P.bus.MaxAccesses ? P.bus.MaxAccesses : P.bus.MaxVirtualNs, B.AccessCount,
                     B.NowNs};
    Out << "\nThe run was ended at " << C.Facts.Bound.Text() << "\n";
  }
  C.Facts.MachineStopped = C.MachineStopped;
  if (Header != nullptr) {
    PrintHeader(*Header, ReportOut);
    PrintSummary(C.Facts, ReportOut, Header->Verbose);
    ReportOut << Sections.str();
  }
  return std::move(C.Facts);
}

}  // namespace Fwsim
