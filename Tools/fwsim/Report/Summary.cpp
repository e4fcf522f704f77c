// SPDX-License-Identifier: BSD-2-Clause-Patent
// The report's opening: the header (version, mode, scenario) and the run's summary, the
// verdict a reader needs before the sections: per event its time and accesses, then the
// findings that need a look.
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include "Simulator/Common/HexText.h"
#include "Tools/fwsim/Report/EventRepeats.h"
#include "Tools/fwsim/Report/Report.h"

namespace Fwsim {

namespace {

// Beyond this many events the summary lists them by name, with counts, unless verbose.
constexpr size_t kListedEvents = 16;

bool IsSmi(const EventFacts& E) {
  return E.Name.rfind("software SMI", 0) == 0 || E.Name.rfind("entry to S", 0) == 0;
}

void PrintEvents(const RunFacts& F, std::ostream& Out, bool Verbose) {
  char Line[160];
  if (Verbose || F.Events.size() <= kListedEvents) {
    std::snprintf(Line, sizeof Line, "  %-4s %-34s %14s %12s\n", "#", "event", "virtual time", "accesses");
    Out << Line;
    for (const EventFacts& E : F.Events) {
      // An entry with repeats: its time and accesses over all of them, then how many and the last.
      std::snprintf(Line, sizeof Line, "  %-4zu %-34s %14s %12llu%s", E.Index, E.Name.c_str(), Ms(E.AllDurationNs()).c_str(),
                    static_cast<unsigned long long>(E.TotalAccesses() * E.Times), E.CutOff ? "  cut off" : "");
      Out << Line;
      if (E.Times > 1) Out << "  " << E.Times << " times, to #" << E.LastIndex;
      Out << "\n";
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
    It->second.Count += E.Times;
    It->second.Ns += E.AllDurationNs();
    It->second.Accesses += E.TotalAccesses() * E.Times;
    It->second.LongestNs = std::max(It->second.LongestNs, E.LongestDurationNs());
  }
  Out << "  " << F.EventTotal() << " events, by name (--verbose lists each):\n";
  for (const std::string& Name : Order) {
    const Kind& K = Kinds[Name];
    Out << "  " << Name << " x " << K.Count << " (first #" << K.First << "): " << Ms(K.Ns) << " in all, longest "
        << Ms(K.LongestNs) << ", " << K.Accesses << " accesses\n";
  }
}

std::string Text(const nlohmann::json& J, const char* Key) {
  const auto It = J.find(Key);
  return It != J.end() && It->is_string() ? It->get<std::string>() : std::string();
}

// What the drivers were to do and did not, each a line: entries that failed (the image unloaded,
// or loaded and inert), crashes and hangs, drivers a volume never dispatched, hub ranges not
// registered and a device list not extended after the hub's start-up ran, chipset programs
// skipped, the scenario's faults that fired or never fired, an S3 save table not handed over
// at ready-to-boot. Returns the number of lines.
size_t PrintDriverFindings(const RunFacts& F, std::ostream& Out) {
  size_t Findings = 0;
  auto Line = [&](const std::string& L) {
    Out << "  " << L << "\n";
    ++Findings;
  };
  bool HubRan = false;
  for (const EventFacts& E : F.Events) {
    if (E.Crash) {
      Line(std::string(E.Crash->Hung ? "driver hung in " : "driver crashed in ") + EventTag(E) + ": " + E.Crash->Text() +
           "; the machine stopped");
    }
    HubRan = HubRan || Text(E.Details, "gate") == "ran";
    const std::string Status = Text(E.Details, "entry_status");
    if (!E.Unloaded.empty()) {
      Line(E.Unloaded + " unloaded in " + EventTag(E) + ": its entry failed" + (Status.empty() ? "" : " (" + Status + ")") +
           "; " + std::to_string(E.Dangling.size()) + " thing(s) still led into it");
    } else if (!Status.empty() && Status != "EFI_SUCCESS") {
      Line("entry failed in " + EventTag(E) + ": " + Status + "; the driver stays loaded and inert");
    } else if (E.Details.value("left_inert", false)) {
      Line("entry failed in " + EventTag(E) + ": it returned " + Status +
           " but its test point says the driver stays loaded and inert");
    }
    for (const char* Key : {"progress_code_missing", "setup_not_applied", "no_handler"}) {
      const std::string Why = Text(E.Details, Key);
      if (Why.empty()) continue;
      const std::string What = std::string(Key) == "progress_code_missing" ? "progress code not reported in "
                               : std::string(Key) == "setup_not_applied"   ? "hub options not applied in "
                                                                           : "no handler ran in ";
      Line(What + EventTag(E) + ": " + Why);
    }
    // An SMI that returned must leave the index registers as the interrupted code left them.
    if (const auto I = E.Details.find("index_registers");
        I != E.Details.end() && (*I)["before"] != (*I)["after"] && E.Halts.empty() && !E.CutOff && !E.Crash) {
      Line("index registers changed under the interrupted code in " + EventTag(E) + ": port 0xCD6, chipset window, host pair " +
           (*I)["before"].dump() + " -> " + (*I)["after"].dump());
    }
    // The SMM protections hardened platforms ask for, as the event's touches showed them.
    if (const auto Pr = E.Details.find("protections"); Pr != E.Details.end()) {
      for (const auto& [Name, V] : Pr->items()) {
        if (V.value("held", true) == false) Line("SMM protection not held in " + EventTag(E) + ": " + Name + " \u2014 " + V.value("text", std::string()));
      }
    }
    const std::string Skipped = Text(E.Details, "chipset_program_skipped");
    if (!Skipped.empty()) Line("chipset program skipped in " + EventTag(E) + ": " + Skipped);
    for (const std::string& Fault : E.FaultsFired) Line("scenario fault " + Fault + " fired in " + EventTag(E));
    const auto Closed = E.Details.find("s3_table_closed");
    if (Closed != E.Details.end() && Closed->is_boolean() && !Closed->get<bool>()) {
      Line("S3 save table not closed in " + EventTag(E) + ": no close message reached the platform's receiver");
    }
  }
  for (const nlohmann::json& L : F.Details.value("s3_handoff_problems", nlohmann::json::array())) {
    Line("S3 save table hand-off: " + L.get<std::string>());
  }
  for (const std::string& Fault : F.FaultsNeverFired) {
    Line("scenario fault " + Fault + " never fired: the run made fewer such calls");
  }
  const nlohmann::json& P = F.Details;
  if (const auto D = P.find("dispatch"); D != P.end() && D->contains("absent")) {
    for (const nlohmann::json& A : (*D)["absent"]) Line("not in the firmware volume: " + A.get<std::string>() + ", none of its work ran");
  }
  if (const auto D = P.find("dispatch"); D != P.end() && D->contains("not_dispatched")) {
    for (const nlohmann::json& W : (*D)["not_dispatched"]) {
      std::string Why;
      for (const nlohmann::json& G : W.value("waits_for", nlohmann::json::array())) {
        Why += (Why.empty() ? "waits for " : ", ") + G.get<std::string>();
      }
      if (Why.empty()) Why = Text(W, "reason");
      Line("never dispatched: " + Text(W, "ui_name") + " (" + Text(W, "name") + ")" + (Why.empty() ? "" : ": " + Why));
    }
  }
  if (HubRan) {
    // Each hub range memory-mapped I/O of the hub driver, uncached and for runtime use.
    constexpr uint64_t kUncachedRuntime = 0x8000000000000001ull;
    std::string Missing;
    size_t Count = 0, Ranges = 0;
    for (const nlohmann::json& R : P.value("hub_mmio_ranges", nlohmann::json::array())) {
      ++Ranges;
      const uint64_t Attributes = R.value("attributes", uint64_t{0});
      // A range another image held before is that image's; the driver cannot take it.
      if (Text(R, "type") == "MemoryMappedIo" &&
          (Text(R, "owner") == "other image" ||
           (Text(R, "owner") == "OrvelleDxe" && (Attributes & kUncachedRuntime) == kUncachedRuntime))) {
        continue;
      }
      if (Count++ < 3) {
        Missing += (Missing.empty() ? "" : "; ") + Sim::Hex(R.value("base", uint64_t{0}), 8) + " " + Text(R, "type") +
                   ", owner " + Text(R, "owner");
      }
    }
    if (Count != 0) {
      Line("hub MMIO ranges not registered: " + std::to_string(Count) + " of " + std::to_string(Ranges) + " (" + Missing +
           (Count > 3 ? "; ..." : "") + ")");
    }
    const nlohmann::json Before = P.value("device_list_before", nlohmann::json::object());
    const nlohmann::json After = P.value("device_list_after", nlohmann::json::object());
    const size_t Had = Before.value("entries", nlohmann::json::array()).size();
    const size_t Has = After.value("entries", nlohmann::json::array()).size();
    if (After.value("installed", false) && Has < Had + 2) {
      Line("device list not extended: " + std::to_string(Had) + " entries before the hub's start-up, " +
           std::to_string(Has) + " after; the hub's two controllers were to be added");
    }
  }
  return Findings;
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
  for (const EventFacts& E : F.Events) Ns += E.AllDurationNs();
  Out << "\n== Summary ==\n"
      << F.EventTotal() << " events, " << Ms(Ns) << " of virtual time, " << F.TotalAccesses() << " hardware accesses";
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
    // Judged from virtual time, whichever timer port the delays read.
    size_t Short = 0;
    const DelayFact* First = nullptr;
    for (const DelayFact& D : E.Delays) {
      if (!DelayShort(D)) continue;
      if (First == nullptr) First = &D;
      ++Short;
    }
    if (First != nullptr) {
      Out << "  delays short in " << EventTag(E) << ": " << Short << " of " << E.Delays.size()
          << " delays ended before their time, the first asked " << First->AskedUs << " us and took "
          << Ms(First->EndNs - First->StartNs) << "\n";
      ++Findings;
    }
    if (E.Delays.empty() && SmiShorterThanRequired(E)) {
      Out << "  SMI shorter than its delays in " << EventTag(E) << ": it took " << Ms(E.ShortestDurationNs())
          << "; the programmed sequence requires " << Ms(E.RequiredDelayUs * 1000) << " of delays\n";
      ++Findings;
    }
  }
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
  Findings += PrintDriverFindings(F, Out);
  Findings += PrintLostAcrossS3(F, Out);
  for (const EventFacts& E : F.Events) {
    if (!E.CutOff) continue;
    Out << "  cut off in " << EventTag(E) << ": the run reached its bound there\n";
    ++Findings;
  }
  if (Findings == 0) {
    Out << "  nothing: no violation, hazard, wait that gave up, delay off or short, halt, failed, crashed, absent or "
           "undispatched driver, work not done, missing range or device list entry, skipped chipset program, scenario "
           "fault, missing S3 table close or hand-off fault\n";
  }
  const EventFacts* Longest = nullptr;
  for (const EventFacts& E : F.Events) {
    if (IsSmi(E) && (Longest == nullptr || E.LongestDurationNs() > Longest->LongestDurationNs())) Longest = &E;
  }
  if (Longest != nullptr) Out << "Longest SMI: " << EventTag(*Longest) << ", " << Ms(Longest->LongestDurationNs()) << "\n";
}

}  // namespace Fwsim
