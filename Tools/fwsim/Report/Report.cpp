// SPDX-License-Identifier: BSD-2-Clause-Patent
// The per-event lines of the readable report, from the event's facts.
#include <cstdio>
#include <map>
#include <string>

#include "Simulator/Common/HexText.h"
#include "Tools/fwsim/Report/Report.h"

namespace Fwsim {

using Sim::Hex;

namespace {

std::string Ms(double Ns) {
  char B[48];
  std::snprintf(B, sizeof B, "%.3f ms", Ns / 1e6);
  return B;
}

void PrintDelaysAndWaits(const EventFacts& E, std::ostream& Out) {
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
    // Shown as measured: a delay that came out short is reported short, never rounded up.
    if (Measured < Asked) {
      char Pct[32];
      std::snprintf(Pct, sizeof Pct, "%.1f%%", 100.0 * Measured / Asked);
      Out << ", short by " << Ms(Asked - Measured) << " (" << Pct << " of what was asked)";
    } else {
      Out << ", " << Ms(Measured - Asked) << " over";
    }
  }
  Out << "\n";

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
  const int64_t Work = static_cast<int64_t>(E.DurationNs()) - static_cast<int64_t>(E.DelayNs() + E.WaitNs());
  Out << "Other work: " << Ms(static_cast<double>(Work)) << "\n";

}

}  // namespace

void PrintEventFacts(const EventFacts& E, std::ostream& Out) {
  Out << "Time: " << Ms(static_cast<double>(E.DurationNs())) << " of virtual time, " << E.TotalAccesses()
      << " accesses (";
  for (size_t K = 0; K < kTickKinds; ++K) {
    Out << (K == 0 ? "" : ", ") << TickKindName(static_cast<TickKind>(K)) << " " << E.Accesses[K];
  }
  Out << ")\n";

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
  Out << "Hazards:" << (E.Hazards.empty() ? " none\n" : "\n");
  for (const Sim::Hazard& H : E.Hazards) {
    Out << "  at " << H.TimeNs << " ns, " << (H.Write ? "write" : "read") << " of "
        << (H.Width == 0 ? std::string("unknown width") : std::to_string(H.Width) + " bits") << " at "
        << Hex(H.Address, 8) << " by " << (H.Routine.empty() ? "unknown code" : H.Routine) << ": " << H.What << "\n";
  }
  if (E.Unloaded.empty()) return;
  Out << "Unloaded: " << E.Unloaded << ", its entry failed; dangling:" << (E.Dangling.empty() ? " none\n" : "\n");
  for (const Sim::DanglingRegistration& D : E.Dangling) Out << "  " << D.Kind << " " << D.Key << "\n";
}

}  // namespace Fwsim
