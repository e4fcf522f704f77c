// SPDX-License-Identifier: BSD-2-Clause-Patent
// The report's opening: the header (version, mode, scenario) and the run's summary, the
// verdict a reader needs before the sections: per event its time and accesses, then the
// findings that need a look.
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include "Simulator/Common/HexText.h"
#include "Tools/fwsim/Report/Report.h"

namespace Fwsim {

namespace {

// Beyond this many events the summary lists them by name, with counts, unless verbose.
constexpr size_t kListedEvents = 16;

std::string EventTag(const EventFacts& E) { return "#" + std::to_string(E.Index) + " " + E.Name; }

bool IsSmi(const EventFacts& E) {
  return E.Name.rfind("software SMI", 0) == 0 || E.Name.rfind("entry to S", 0) == 0;
}

void PrintEvents(const RunFacts& F, std::ostream& Out, bool Verbose) {
  char Line[160];
  if (Verbose || F.Events.size() <= kListedEvents) {
    std::snprintf(Line, sizeof Line, "  %-4s %-34s %14s %12s\n", "#", "event", "virtual time", "accesses");
    Out << Line;
    for (const EventFacts& E : F.Events) {
      std::snprintf(Line, sizeof Line, "  %-4zu %-34s %14s %12llu%s\n", E.Index, E.Name.c_str(), Ms(E.DurationNs()).c_str(),
                    static_cast<unsigned long long>(E.TotalAccesses()), E.CutOff ? "  cut off" : "");
      Out << Line;
    }
    return;
  }
  // Many events: one line per name, in the order names first appear.
  struct Kind {
    size_t Count = 0;
    uint64_t Ns = 0, Accesses = 0, LongestNs = 0;
    size_t First = 0;
  };
  std::map<std::string, Kind> Kinds;
  std::vector<std::string> Order;
  for (const EventFacts& E : F.Events) {
    auto [It, New] = Kinds.try_emplace(E.Name);
    if (New) {
      Order.push_back(E.Name);
      It->second.First = E.Index;
    }
    ++It->second.Count;
    It->second.Ns += E.DurationNs();
    It->second.Accesses += E.TotalAccesses();
    It->second.LongestNs = std::max(It->second.LongestNs, E.DurationNs());
  }
  Out << "  " << F.Events.size() << " events, by name (--verbose lists each):\n";
  for (const std::string& Name : Order) {
    const Kind& K = Kinds[Name];
    Out << "  " << Name << " x " << K.Count << " (first #" << K.First << "): " << Ms(K.Ns) << " in all, longest "
        << Ms(K.LongestNs) << ", " << K.Accesses << " accesses\n";
  }
}

// Registers that a resume from S3 did not give back their values from before S3, each named;
// returns how many findings it printed (one per resume).
size_t PrintLostAcrossS3(const RunFacts& F, std::ostream& Out) {
  size_t Findings = 0;
  for (const EventFacts& E : F.Events) {
    const auto R = E.Details.find("resume");
    if (R == E.Details.end() || !R->contains("lost") || (*R)["lost"].empty()) continue;
    const nlohmann::json& Lost = (*R)["lost"];
    Out << "  registers lost across S3 in " << EventTag(E) << ": " << Lost.size() << "\n";
    for (const nlohmann::json& L : Lost) {
      Out << "    " << L.value("name", "") << " " << Sim::Hex(L.value("before", 0ull), 8) << " -> "
          << Sim::Hex(L.value("after", 0ull), 8) << "\n";
    }
    ++Findings;
  }
  return Findings;
}

}  // namespace

void PrintHeader(const ReportHeader& H, std::ostream& Out) {
  Out << "fwsim " << FW_VERSION << "\n"
      << "Mode: " << H.Mode << "\n"
      << "Scenario: " << H.Scenario << "\n";
}

void PrintSummary(const RunFacts& F, std::ostream& Out, bool Verbose) {
  uint64_t Ns = 0;
  for (const EventFacts& E : F.Events) Ns += E.DurationNs();
  Out << "\n== Summary ==\n"
      << F.Events.size() << " events, " << Ms(Ns) << " of virtual time, " << F.TotalAccesses() << " hardware accesses";
  if (!F.BoundExceeded.empty()) {
    Out << "; the run was ended at " << F.Bound.Text();
  } else if (F.MachineStopped) {
    Out << "; the machine stopped";
  }
  Out << "\n";
  PrintEvents(F, Out, Verbose);

  Out << "Needs a look:\n";
  size_t Findings = 0;
  // Violations, each kind once per event with its count.
  for (const EventFacts& E : F.Events) {
    std::vector<std::pair<std::string, size_t>> Kinds;
    for (const Sim::Violation& V : E.Violations) {
      const std::string What = V.Model + ": " + V.What;
      auto It = std::find_if(Kinds.begin(), Kinds.end(), [&](const auto& K) { return K.first == What; });
      if (It == Kinds.end()) {
        Kinds.push_back({What, 1});
      } else {
        ++It->second;
      }
    }
    for (const auto& [What, Count] : Kinds) {
      Out << "  violation in " << EventTag(E) << ": " << What << (Count > 1 ? " (" + std::to_string(Count) + " times)" : "")
          << "\n";
      ++Findings;
    }
  }
  for (const EventFacts& E : F.Events) {
    if (E.Hazards.empty()) continue;
    const std::vector<HazardGroup> Groups = GroupHazards(E.Hazards);
    std::vector<std::string> Whats;
    for (const HazardGroup& G : Groups) {
      if (std::find(Whats.begin(), Whats.end(), G.What) == Whats.end()) Whats.push_back(G.What);
    }
    Out << "  hazards in " << EventTag(E) << ": " << E.Hazards.size() << " (";
    for (size_t I = 0; I < Whats.size(); ++I) Out << (I == 0 ? "" : "; ") << Whats[I];
    Out << ")\n";
    for (const HazardGroup& G : Groups) Out << "    " << HazardGroupText(G, false) << "\n";
    ++Findings;
  }
  for (const EventFacts& E : F.Events) {
    for (const WaitFact& W : E.Waits) {
      if (!W.GaveUp) continue;
      Out << "  wait that gave up in " << EventTag(E) << ": on " << (W.What.empty() ? Sim::Hex(W.Register, 8) : W.What)
          << ", " << W.Polls << " polls, " << Ms(W.EndNs - W.StartNs) << "\n";
      ++Findings;
    }
  }
  // Delays that did not give what was asked, or what the programmed sequence requires (a timer
  // that runs slow, stopped or absent): the hardware may not have had its time.
  for (const EventFacts& E : F.Events) {
    if (E.Delays.empty()) continue;
    const uint64_t AskedNs = E.AskedDelayUs() * 1000, RequiredNs = E.RequiredDelayUs * 1000, Measured = E.DelayNs();
    auto Off = [](uint64_t Got, uint64_t Want) { return (Got > Want ? Got - Want : Want - Got) * 100 > Want; };
    const bool Short = AskedNs != 0 && Measured < AskedNs && Off(Measured, AskedNs);
    const bool NotRequired = E.HasRequiredDelay && (Off(AskedNs, RequiredNs) || (Measured < RequiredNs && Off(Measured, RequiredNs)));
    if (!Short && !NotRequired) continue;
    Out << "  delays off in " << EventTag(E) << ": " << E.Delays.size() << " delays asked " << Ms(AskedNs) << " and took "
        << Ms(Measured);
    if (E.HasRequiredDelay) Out << "; the programmed sequence requires " << Ms(RequiredNs);
    Out << "\n";
    ++Findings;
  }
  for (const EventFacts& E : F.Events) {
    if (E.Halts.empty()) continue;
    Out << "  halts in " << EventTag(E) << ":" << HaltsText(E.Halts) << "\n";
    ++Findings;
  }
  for (const EventFacts& E : F.Events) {
    if (E.Unloaded.empty()) continue;
    Out << "  " << E.Unloaded << " unloaded in " << EventTag(E) << ": its entry failed; " << E.Dangling.size()
        << " thing(s) still led into it\n";
    ++Findings;
  }
  Findings += PrintLostAcrossS3(F, Out);
  for (const EventFacts& E : F.Events) {
    if (!E.CutOff) continue;
    Out << "  cut off in " << EventTag(E) << ": the run reached its bound there\n";
    ++Findings;
  }
  if (Findings == 0) Out << "  nothing: no violation, hazard, wait that gave up, delay off, halt or unloaded image\n";
  const EventFacts* Longest = nullptr;
  for (const EventFacts& E : F.Events) {
    if (IsSmi(E) && (Longest == nullptr || E.DurationNs() > Longest->DurationNs())) Longest = &E;
  }
  if (Longest != nullptr) Out << "Longest SMI: " << EventTag(*Longest) << ", " << Ms(Longest->DurationNs()) << "\n";
}

}  // namespace Fwsim
