// SPDX-License-Identifier: BSD-2-Clause-Patent
// fwsim --trace with its filters: each kind alone, kinds combined, alternatives of one kind and
// malformed filters. What a filtered trace must hold is worked out from the unfiltered trace of
// the same run: its lines, and its "# <event> begin" / "# <event> end" markers for the events.
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "Tests/Fwsim/FwsimFixture.h"

namespace {

struct Line {
  std::string Text;
  bool Marker;
  std::string Op;
  uint64_t Address = 0;
  int Event = -1;  // the event whose markers enclose it (-1: none), counted from the first begin
};

// Two 0xB4 SMIs after the four start-up events: the run's events 4 and 5, both named
// "software SMI 0xB4".
const char* const kScenario = R"({"events": ["smi 0xB4", "smi 0xB4"]})";

std::vector<Line> Parse(const std::string& Trace) {
  std::vector<Line> Out;
  std::istringstream In(Trace);
  std::string T;
  int Begins = -1, Inside = -1;
  while (std::getline(In, T)) {
    Line L{T, T.rfind("# ", 0) == 0, "", 0, -1};
    if (L.Marker) {
      const bool Begin = T.size() > 6 && T.compare(T.size() - 6, 6, " begin") == 0;
      if (Begin) Inside = ++Begins;
      L.Event = Inside;  // begin and end markers go with their event
      if (!Begin) Inside = -1;
    } else {
      std::istringstream F(T);
      std::string Time, Width, Address;
      F >> Time >> L.Op >> Width >> Address;
      L.Address = std::stoull(Address, nullptr, 16);
      L.Event = Inside;
    }
    Out.push_back(L);
  }
  return Out;
}

}  // namespace

class TraceFilter : public FwsimFixture {};

TEST_F(TraceFilter, KeepsWhatEachFilterAndTheirCombinationSelect) {
  const std::string Scenario = WriteScenario(kScenario);
  const FwsimRun Whole = Run({"--scenario", Scenario, "--trace", "-"});
  ASSERT_EQ(Whole.Status, 0) << Whole.Err;
  const std::vector<Line> All = Parse(Whole.Out);
  // The markers of the trace name the events: OrvelleDxe entry, device list protocol, QuarlSmm
  // entry, boot-time entry, then the two SMIs (ready-to-lock and ready-to-boot have none).
  std::vector<std::string> Begins;
  for (const Line& L : All) {
    if (L.Marker && L.Text.find(" begin") != std::string::npos) Begins.push_back(L.Text);
  }
  ASSERT_EQ(Begins, (std::vector<std::string>{"# OrvelleDxe entry begin", "# device list protocol install begin",
                                              "# QuarlSmm entry begin", "# QuarlSmm boot-time entry begin",
                                              "# smi 0xB4 begin", "# smi 0xB4 begin"}));
  // Every event of this run is marked, so the markers number them as the run does.
  struct Case {
    const char* What;
    std::vector<std::string> Filters;
    bool (*Keep)(const Line&);
  };
  const Case Cases[] = {
      {"an operation", {"--trace-op", "OUT"}, [](const Line& L) { return L.Marker || L.Op == "OUT"; }},
      {"operations as alternatives", {"--trace-op", "IN", "--trace-op", "OUT"},
       [](const Line& L) { return L.Marker || L.Op == "IN" || L.Op == "OUT"; }},
      {"an address range", {"--trace-range", "0xCD6-0xCD7"},
       [](const Line& L) { return L.Marker || (L.Address >= 0xCD6 && L.Address <= 0xCD7); }},
      {"one address, decimal", {"--trace-range", "128"}, [](const Line& L) { return L.Marker || L.Address == 0x80; }},
      {"ranges as alternatives", {"--trace-range", "0x80", "--trace-range", "0xCD6-0xCD6"},
       [](const Line& L) { return L.Marker || L.Address == 0x80 || L.Address == 0xCD6; }},
      {"an event by index", {"--trace-event", "5"}, [](const Line& L) { return L.Event == 5; }},
      {"an event by #index", {"--trace-event", "#2"}, [](const Line& L) { return L.Event == 2; }},
      {"events by name: both SMIs", {"--trace-event", "software SMI 0xB4"},
       [](const Line& L) { return L.Event == 4 || L.Event == 5; }},
      {"events as alternatives", {"--trace-event", "0", "--trace-event", "4"},
       [](const Line& L) { return L.Event == 0 || L.Event == 4; }},
      {"event, operation and range together", {"--trace-event", "4", "--trace-op", "IN", "--trace-range", "0xCD6-0xCD7"},
       [](const Line& L) { return L.Event == 4 && (L.Marker || (L.Op == "IN" && L.Address >= 0xCD6 && L.Address <= 0xCD7)); }},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    std::vector<std::string> Args{"--scenario", Scenario, "--trace", "-"};
    Args.insert(Args.end(), C.Filters.begin(), C.Filters.end());
    const FwsimRun R = Run(Args);
    ASSERT_EQ(R.Status, 0) << R.Err;
    std::string Expected;
    size_t Accesses = 0;
    for (const Line& L : All) {
      if (!C.Keep(L)) continue;
      Expected += L.Text + "\n";
      Accesses += L.Marker ? 0 : 1;
    }
    EXPECT_GT(Accesses, 0u) << "the case selects no access: it would show nothing";
    EXPECT_EQ(R.Out, Expected);
  }
}

TEST_F(TraceFilter, ReportsTheLinesItWroteAndEventsThatNeverCame) {
  const std::string Scenario = WriteScenario(kScenario);
  const std::string Path = TempPath("b4.tr");
  const FwsimRun R = Run({"--scenario", Scenario, "--trace", Path, "--trace-event", "5", "--trace-event",
                          "software SMI 0xB3", "--trace-event", "12"});
  ASSERT_EQ(R.Status, 0) << R.Err;
  const std::string Trace = Read(Path);
  const size_t Lines = static_cast<size_t>(std::count(Trace.begin(), Trace.end(), '\n'));
  EXPECT_NE(R.Out.find("Trace: " + std::to_string(Lines) + " lines written to " + Path), std::string::npos) << R.Out;
  EXPECT_EQ(Trace.rfind("# smi 0xB4 begin\n", 0), 0u) << Trace.substr(0, 200);
  EXPECT_NE(R.Err.find("--trace-event 12: no such event in this run"), std::string::npos) << R.Err;
  EXPECT_NE(R.Err.find("--trace-event software SMI 0xB3: no such event in this run"), std::string::npos) << R.Err;
  EXPECT_EQ(R.Err.find("--trace-event 5:"), std::string::npos) << R.Err;
}

TEST_F(TraceFilter, RefusesMalformedFilters) {
  const struct {
    std::vector<std::string> Args;
    const char* Said;
  } Cases[] = {
      {{"--trace", "-", "--trace-op", "READ"}, "--trace-op: \"READ\" is not an operation of the trace"},
      {{"--trace", "-", "--trace-op", "out"}, "--trace-op: \"out\" is not an operation"},
      {{"--trace", "-", "--trace-range", "0x10-0x5"}, "--trace-range: the address range \"0x10-0x5\" ends below its start"},
      {{"--trace", "-", "--trace-range", "0xCD6-"}, "--trace-range: an address range is LOW-HIGH"},
      {{"--trace", "-", "--trace-range", "0x1-0x10000000000000000"}, "--trace-range: an address range is LOW-HIGH"},
      {{"--trace", "-", "--trace-range", "low-high"}, "--trace-range: an address range is LOW-HIGH"},
      {{"--trace", "-", "--trace-event", ""}, "--trace-event: an event is its index"},
      {{"--trace", "-", "--trace-event", "#"}, "--trace-event: an event is its index"},
      {{"--trace", "-", "--trace-event", "99999999999999999999"}, "--trace-event: the event index 99999999999999999999 is too large"},
      {{"--trace-op", "IN"}, "--trace-op filters the trace: it needs --trace FILE"},
      {{"--trace-event", "3", "--json", "-"}, "--trace-event filters the trace: it needs --trace FILE"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Args.back());
    const FwsimRun R = Run(C.Args);
    EXPECT_EQ(R.Status, 2);
    EXPECT_EQ(R.Out, "");  // nothing ran: no trace, no report
    EXPECT_NE(R.Err.find("fwsim: " + std::string(C.Said)), std::string::npos) << R.Err;
  }
}
