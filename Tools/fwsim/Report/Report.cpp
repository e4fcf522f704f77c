// SPDX-License-Identifier: BSD-2-Clause-Patent
// The per-event lines of the readable report, from the event's facts.
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include "Simulator/Common/HexText.h"
#include "Tools/fwsim/Report/Report.h"

namespace Fwsim {

using Sim::Hex;

// Writes one event's facts as lines of the readable report and holds helpers others share. These
// are the time format, hazard grouping and its text, halt lists, and AddMessage and AddHalt, which
// fold an immediate repeat into the previous entry's count. PrintEventFacts is the entry point:
// cut-off and crash notices, time and accesses, delays and waits, violations, hazards, SMM
// protections when the details hold them, then any unloaded image with its dangling registrations.
// Ms divides nanoseconds by a million with three decimals: 52666000 gives "52.666 ms".
std::string Ms(double Ns) {
  char B[48];
  std::snprintf(B, sizeof B, "%.3f ms", Ns / 1e6);
  return B;
}

namespace {

// A wait with no description is named by its register in hex.
std::string WaitWhat(const WaitFact& W) { return W.What.empty() ? "register " + Hex(W.Register, 8) : W.What; }

std::string GaveUpText(const WaitFact& W) {
  return "gave up: the wait on " + WaitWhat(W) + " read the same value " + std::to_string(W.Polls) + " times over " +
         Ms(static_cast<double>(W.EndNs - W.StartNs));
}

void PrintHazards(const std::vector<Sim::Hazard>& Hazards, std::ostream& Out, bool Verbose) {
  if (Hazards.empty()) {
    Out << "Hazards: none\n";
    return;
  }
  // Hazards are the drivers' own loads and stores of locked SMRAM: memory, not the hardware
  // accesses counted above.
  Out << "Hazards: " << Hazards.size() << " memory access" << (Hazards.size() == 1 ? "" : "es")
      << " by code outside SMM" << (Verbose ? "" : ", by routine and address range (--verbose lists each)") << "\n";
  // Hazards are grouped by routine, access kind, reason and nearby addresses unless verbose.
  // Verbose gives each access its own line with time, width and routine.
  if (!Verbose) {
    for (const HazardGroup& G : GroupHazards(Hazards)) Out << "  " << HazardGroupText(G) << "\n";
    return;
  }
  for (const Sim::Hazard& H : Hazards) {
    Out << "  at " << H.TimeNs << " ns, " << (H.Write ? "write" : "read") << " of "
        << (H.Width == 0 ? std::string("unknown width") : std::to_string(H.Width) + " bits") << " at "
        << Hex(H.Address, 8) << " by " << (H.Routine.empty() ? "unknown code" : H.Routine) << ": " << H.What << "\n";
  }
}

void PrintDelaysAndWaits(const EventFacts& E, std::ostream& Out) {
  // Asked delays are in microseconds and turned to nanoseconds so both sides compare: 19 us
  // becomes 19000.
  const double Asked = static_cast<double>(E.AskedDelayUs()) * 1000.0;
  const double Measured = static_cast<double>(E.DelayNs());
  if (E.HasRequiredDelay) {
    Out << "Delays the programmed sequence requires: " << Ms(static_cast<double>(E.RequiredDelayUs) * 1000.0) << "\n";
  }
  size_t OnTimer = 0;
  for (const DelayFact& D : E.Delays) OnTimer += D.PmTimer ? 1 : 0;
  Out << "Delays: " << E.Delays.size();
  if (!E.Delays.empty()) {
    Out << " (" << OnTimer << " on the PM timer, " << E.Delays.size() - OnTimer << " as port 0x80 reads), asked "
        << Ms(Asked) << ", measured " << Ms(Measured);
    // Shown as measured: a delay that came out short is reported short, never rounded up. A
    // difference within 1% is the timer's own granularity (each delay ends at the first reading
    // past what it counted), not a delay that ran short.
    const double Diff = Measured < Asked ? Asked - Measured : Measured - Asked;
    // The difference is within 1% when Diff*100 <= Asked. Asked 1000000 ns and measured 1004000 ns
    // differ by 4000, and 400000 <= 1000000.
    if (Asked > 0 && Diff * 100.0 <= Asked) {
      Out << ", within 1% of what was asked (" << Ms(Diff) << (Measured < Asked ? " under)" : " over)");
    } else if (Measured < Asked) {
      char Pct[32];
      std::snprintf(Pct, sizeof Pct, "%.1f%%", 100.0 * Measured / Asked);
      Out << ", short by " << Ms(Asked - Measured) << " (only " << Pct << " of what was asked ran)";
    } else {
      Out << ", " << Ms(Measured - Asked) << " over";
    }
  }
  Out << "\n";

  // Keyed by the wait's description, so each target's line comes out sorted by it, with its wait
  // count, total reads and total time.
  std::map<std::string, std::pair<uint64_t, uint64_t>> Polls;  // what -> waits, polls
  std::map<std::string, uint64_t> WaitNs;
  for (const WaitFact& W : E.Waits) {
    const std::string What = W.What.empty() ? "register " + Hex(W.Register, 8) : W.What;
    ++Polls[What].first;
    Polls[What].second += W.Polls;
    WaitNs[What] += W.EndNs - W.StartNs;
  }
  Out << "Waits: " << E.Waits.size();
  if (!E.Waits.empty()) Out << ", " << Ms(static_cast<double>(E.WaitNs()));
  Out << "\n";
  for (const auto& [What, N] : Polls) {
    Out << "  on " << What << ": " << N.first << " wait(s), " << N.second << " reads, "
        << Ms(static_cast<double>(WaitNs[What])) << "\n";
  }
  // Waits that gave up are also listed one by one after the totals.
  for (const WaitFact& W : E.Waits) {
    if (W.GaveUp) Out << "  " << GaveUpText(W) << "\n";
  }
  // Signed, so delays and waits that add up to more than the event's duration print as negative
  // work instead of wrapping round.
  const int64_t Work = static_cast<int64_t>(E.DurationNs()) - static_cast<int64_t>(E.DelayNs() + E.WaitNs());
  Out << "Other work: " << Ms(static_cast<double>(Work)) << "\n";

}

}  // namespace

std::vector<HazardGroup> GroupHazards(const std::vector<Sim::Hazard>& Hazards) {
  std::vector<HazardGroup> Groups;
  for (const Sim::Hazard& H : Hazards) {
    const std::string Routine = H.Routine.empty() ? "unknown code" : H.Routine;
    // Width is in bits. Anything under 8, including an unknown width of 0, counts as one byte, so
    // a 32-bit access at 0x1000 covers 0x1000 to 0x1003.
    const uint64_t Last = H.Address + (H.Width >= 8 ? H.Width / 8 : 1) - 1;
    auto It = std::find_if(Groups.begin(), Groups.end(), [&](const HazardGroup& G) {
      // Joins the first group, in creation order, with the same routine, kind and reason whose
      // range lies within 16 bytes. After 0x1000-0x1003, a 32-bit access at 0x1010 joins because
      // 0x1010 <= 0x1003 + 16, and it widens the range to 0x1013.
      return G.Routine == Routine && G.Write == H.Write && G.What == H.What && H.Address + 16 >= G.First &&
             H.Address <= G.Last + 16;
    });
    if (It == Groups.end()) {
      // FirstNs stays the time of the group's first hazard.
      Groups.push_back({Routine, H.Write, H.What, H.Address, Last, 1, H.TimeNs});
      continue;
    }
    It->First = std::min(It->First, H.Address);
    It->Last = std::max(It->Last, Last);
    ++It->Count;
  }
  return Groups;
}

std::string HazardGroupText(const HazardGroup& G, bool WithWhat) {
  std::string T = G.Routine + ": " + std::to_string(G.Count) + (G.Write ? " write" : " read") +
                  (G.Count == 1 ? "" : "s") + " of " + Hex(G.First, 8);
  if (G.Last != G.First) T += "-" + Hex(G.Last, 8);
  return WithWhat ? T + ", from " + std::to_string(G.FirstNs) + " ns: " + G.What : T;
}

std::string HaltsText(const std::vector<TimedCode>& Halts) {
  std::string T;
  for (const TimedCode& H : Halts) {
    T += " " + Hex(H.Code, 5);
    if (H.Count > 1) T += " x " + std::to_string(H.Count);
  }
  // Each item starts with a space so the result can follow a label directly. With no halts the
  // result is " none".
  return T.empty() ? " none" : T;
}

void AddMessage(EventFacts& F, uint64_t Category, std::string Text, uint64_t Count) {
  // Only the last message is compared, so A, A, B, A keeps three entries, with the first A counted
  // twice.
  if (!F.Messages.empty() && F.Messages.back().Category == Category && F.Messages.back().Text == Text) {
    F.Messages.back().Count += Count;
    return;
  }
  F.Messages.push_back({Category, std::move(Text), Count});
}

void PrintMessages(const EventFacts& F, std::ostream& Out, bool Verbose) {
  Out << "Debug messages:" << (F.Messages.empty() ? " none\n" : "\n");
  for (const DebugMessage& M : F.Messages) {
    const std::string Line = "  [" + Hex(M.Category) + "] " + M.Text;
    if (Verbose) {
      for (uint64_t I = 0; I < M.Count; ++I) Out << Line << "\n";
    } else {
      Out << Line << (M.Count > 1 ? "  (" + std::to_string(M.Count) + " times in a row)" : "") << "\n";
    }
  }
}

void AddHalt(EventFacts& F, uint64_t TimeNs, uint32_t Code, uint64_t Count) {
  // Only the code is compared, and a merged halt keeps the time of the first.
  if (!F.Halts.empty() && F.Halts.back().Code == Code) {
    F.Halts.back().Count += Count;
    return;
  }
  F.Halts.push_back({TimeNs, Code, Count});
}

void PrintEventFacts(const EventFacts& E, std::ostream& Out, bool Verbose) {
  if (E.CutOff) Out << "Cut off: the run reached its bound during this event; what follows is up to that point\n";
  if (E.Crash) {
    Out << (E.Crash->Hung ? "Hung: " : "Crashed: ") << E.Crash->Text()
        << "; the driver's call ended there and the machine stopped\n";
  }
  Out << "Time: " << Ms(static_cast<double>(E.DurationNs())) << " of virtual time, " << E.TotalAccesses()
      << " hardware accesses (";
  for (size_t K = 0; K < kTickKinds; ++K) {
    Out << (K == 0 ? "" : ", ") << TickKindName(static_cast<TickKind>(K)) << " " << E.Accesses[K];
  }
  Out << ")\n";

  // "none" needs no delays, no waits and no required delay; any one of them prints the full
  // section.
  if (E.Delays.empty() && E.Waits.empty() && !E.HasRequiredDelay) {
    Out << "Delays and waits: none\n";
  } else {
    PrintDelaysAndWaits(E, Out);
  }
  Out << "Violations:" << (E.Violations.empty() ? " none\n" : "\n");
  for (const Sim::Violation& V : E.Violations) {
    Out << "  at " << V.TimeNs << " ns, " << V.Model << ": " << V.What;
    if (!V.Access.empty()) Out << " [" << V.Access << "]";
    Out << "\n";
  }
  PrintHazards(E.Hazards, Out, Verbose);
  if (const auto It = E.Details.find("protections"); It != E.Details.end()) {
    Out << "SMM protections:\n";
    for (const std::string& L : SmmProtectionLines(*It)) Out << "  " << L << "\n";
  }
  // Everything below is only for an event whose image was unloaded.
  if (E.Unloaded.empty()) return;
  Out << "Unloaded: " << E.Unloaded << ", its entry failed; dangling:" << (E.Dangling.empty() ? " none\n" : "\n");
  for (const Sim::DanglingRegistration& D : E.Dangling) Out << "  " << D.Kind << " " << D.Key << "\n";
}

}  // namespace Fwsim
