// SPDX-License-Identifier: BSD-2-Clause-Patent
// The run's facts as JSON (schema in the README, "fwsim --json").
#include <nlohmann/json.hpp>

#include "Tools/fwsim/Report/Report.h"

namespace Fwsim {

namespace {

// Builds fwsim's JSON from a run's facts. EventJson turns one event into an object, and WriteJson
// adds the run's own fields around the list of all events. RepeatFolder::Digest also compares
// events through EventJson after dropping "index", "repeats" and every key ending in "_ns". A
// field named that way is therefore ignored when folding repeats, while any other field that
// differs keeps two events apart. Codes turns timed codes (test points or halts) into objects of
// time, code and count.
nlohmann::json Codes(const std::vector<TimedCode>& V) {
  nlohmann::json A = nlohmann::json::array();
  for (const TimedCode& C : V) A.push_back({{"time_ns", C.TimeNs}, {"code", C.Code}, {"count", C.Count}});
  return A;
}

}  // namespace

nlohmann::json EventJson(const EventFacts& E) {
  nlohmann::json J;
  J["index"] = E.Index;
  J["name"] = E.Name;
  J["cut_off"] = E.CutOff;
  J["start_ns"] = E.StartNs;
  J["end_ns"] = E.EndNs;
  J["duration_ns"] = E.DurationNs();
  nlohmann::json Acc;
  // One key per tick kind, named by TickKindName, then "total".
  for (size_t K = 0; K < kTickKinds; ++K) Acc[TickKindName(static_cast<TickKind>(K))] = E.Accesses[K];
  Acc["total"] = E.TotalAccesses();
  J["accesses"] = Acc;
  // Written as null rather than left out when the sequence requires no delay, so the key is always
  // present.
  J["required_delay_us"] = E.HasRequiredDelay ? nlohmann::json(E.RequiredDelayUs) : nlohmann::json();
  nlohmann::json Delays = nlohmann::json::array();
  for (const DelayFact& D : E.Delays) {
    // measured_ns is end minus start. asked_us stays in microseconds.
    Delays.push_back({{"start_ns", D.StartNs}, {"end_ns", D.EndNs}, {"time_base", D.PmTimer ? "pm-timer" : "port-0x80"},
                      {"reads", D.Reads}, {"asked_us", D.AskedUs}, {"measured_ns", D.EndNs - D.StartNs}});
  }
  J["delays"] = Delays;
  J["delay_total"] = {{"count", E.Delays.size()}, {"asked_us", E.AskedDelayUs()}, {"measured_ns", E.DelayNs()}};
  nlohmann::json Waits = nlohmann::json::array();
  for (const WaitFact& W : E.Waits) {
    Waits.push_back({{"start_ns", W.StartNs}, {"end_ns", W.EndNs}, {"register", W.Register}, {"what", W.What},
                     {"polls", W.Polls}, {"accesses", W.Accesses}, {"gave_up", W.GaveUp}});
  }
  J["waits"] = Waits;
  nlohmann::json Changes = nlohmann::json::array();
  for (const RegisterChange& R : E.RegisterChanges) {
    Changes.push_back({{"register", R.Register}, {"before", R.Before}, {"after", R.After}, {"name", R.Name}});
  }
  J["register_changes"] = Changes;
  nlohmann::json Smu = nlohmann::json::array();
  for (const SmuRequestFact& R : E.SmuRequests) {
    // response and answered_ns are added only for an answered request.
    nlohmann::json Q{{"sent_ns", R.SentNs}, {"number", R.Number}, {"arguments", R.Arguments}, {"answered", R.Answered}};
    if (R.Answered) {
      Q["response"] = R.Response;
      Q["answered_ns"] = R.AnsweredNs;
    }
    Smu.push_back(Q);
  }
  J["smu_requests"] = Smu;
  J["test_points"] = Codes(E.TestPoints);
  J["halts"] = Codes(E.Halts);
  nlohmann::json V = nlohmann::json::array();
  for (const Sim::Violation& X : E.Violations) {
    V.push_back({{"time_ns", X.TimeNs}, {"model", X.Model}, {"what", X.What}, {"access", X.Access}});
  }
  J["violations"] = V;
  nlohmann::json H = nlohmann::json::array();
  for (const Sim::Hazard& X : E.Hazards) {
    H.push_back({{"time_ns", X.TimeNs}, {"address", X.Address}, {"width", X.Width}, {"write", X.Write},
                 {"routine", X.Routine}, {"what", X.What}});
  }
  J["hazards"] = H;
  // Null when the event neither crashed nor hung. Otherwise it gives where the stop happened, and
  // hung tells the two cases apart.
  J["crash"] = !E.Crash ? nlohmann::json()
                        : nlohmann::json{{"image", E.Crash->Image},     {"exception", E.Crash->Exception},
                                         {"address", E.Crash->Address}, {"offset", E.Crash->Offset},
                                         {"routine", E.Crash->Routine}, {"hung", E.Crash->Hung}};
  J["faults_fired"] = E.FaultsFired;
  // An empty image name means nothing was unloaded and is written as null.
  J["unloaded"] = E.Unloaded.empty() ? nlohmann::json() : nlohmann::json(E.Unloaded);
  nlohmann::json D = nlohmann::json::array();
  for (const Sim::DanglingRegistration& X : E.Dangling) D.push_back({{"kind", X.Kind}, {"key", X.Key}});
  J["dangling"] = D;
  J["pool"] = {{"blocks_before", E.Pool.BlocksBefore}, {"bytes_before", E.Pool.BytesBefore},
               {"blocks_after", E.Pool.BlocksAfter}, {"bytes_after", E.Pool.BytesAfter}};
  nlohmann::json M = nlohmann::json::array();
  for (const DebugMessage& X : E.Messages) M.push_back({{"category", X.Category}, {"text", X.Text}, {"count", X.Count}});
  J["debug_messages"] = M;
  J["details"] = E.Details;
  // An entry that stands for later events too, which did the same but for their times.
  if (E.Times > 1) {
    // first_index is the kept entry's own index and last_index the latest repeat folded into it: 7
    // and 100006 for an entry of 100000 times.
    J["repeats"] = {{"times", E.Times},           {"first_index", E.Index},   {"last_index", E.LastIndex},
                    {"all_ns", E.AllDurationNs()}, {"shortest_ns", E.ShortestNs}, {"longest_ns", E.LongestNs}};
  }
  return J;
}

// The mode and scenario are written only when a header is passed.
void WriteJson(const RunFacts& F, std::ostream& Out, const ReportHeader* Header) {
  nlohmann::json J;
  J["schema_version"] = kJsonSchemaVersion;
  J["fwsim_version"] = FW_VERSION;
  if (Header != nullptr) {
    J["mode"] = Header->Mode;
    J["scenario"] = Header->Scenario;
  }
  J["total_accesses"] = F.TotalAccesses();
  J["machine_stopped"] = F.MachineStopped;
  // Null unless the run hit its bound. "bound" names whether accesses or virtual time was the
  // limit.
  J["bound_exceeded"] = F.BoundExceeded.empty()
                            ? nlohmann::json()
                            : nlohmann::json{{"bound", F.Bound.Accesses ? "accesses" : "virtual_time"},
                                             {"limit", F.Bound.Limit},
                                             {"accesses_made", F.Bound.AccessesMade},
                                             {"time_ns", F.Bound.TimeNs},
                                             {"text", "The run was ended at " + F.Bound.Text()}};
  J["faults_never_fired"] = F.FaultsNeverFired;
  J["platform"] = F.Details;
  J["smm_protections"] = RunSmmProtections(F.Events);
  J["events"] = nlohmann::json::array();
  for (const EventFacts& E : F.Events) J["events"].push_back(EventJson(E));
  // dump(1) indents one space per level, and the newline ends the last line.
  Out << J.dump(1) << "\n";
}

}  // namespace Fwsim
