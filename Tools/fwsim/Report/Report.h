// SPDX-License-Identifier: BSD-2-Clause-Patent
// What fwsim writes from a run's facts: the per-event lines of the readable report, the JSON
// and the SVG timeline.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "Tools/fwsim/Report/RunFacts.h"

namespace Fwsim {

// What opens the report: how fwsim ran and from which scenario, and whether repeated lines are
// grouped (the default) or listed one by one.
struct ReportHeader {
  std::string Mode = "host build";  // "host build", "images DIR" or "volume FILE"
  std::string Scenario = "built-in default";
  bool Verbose = false;
};

// The report's first lines: fwsim's version, the mode and the scenario.
void PrintHeader(const ReportHeader& H, std::ostream& Out);
// The verdict: per event its time and accesses, then what needs a look (violations, hazards
// grouped by routine and address range, waits that gave up, delays off, halts, unloaded images,
// the bound, the longest SMI).
void PrintSummary(const RunFacts& F, std::ostream& Out, bool Verbose = false);

// Hazards of one routine, one kind of access and one reason, over one address range.
struct HazardGroup {
  std::string Routine;
  bool Write = false;
  std::string What;
  uint64_t First = 0, Last = 0;  // the bytes touched, Last included
  uint64_t Count = 0;
  uint64_t FirstNs = 0;
};
// Hazards grouped in the order their groups first appear; addresses within 16 bytes of a
// group's range join it.
std::vector<HazardGroup> GroupHazards(const std::vector<Sim::Hazard>& Hazards);
// "Routine: N reads of FIRST-LAST", with when the first was and why when WithWhat.
std::string HazardGroupText(const HazardGroup& G, bool WithWhat = true);

// The event's time, accesses, delays measured against what was asked, waits, violations and
// hazards (grouped unless Verbose), as lines of the readable report; for an entry that failed,
// the image unloaded and what still led into it. A cut-off event says so first.
void PrintEventFacts(const EventFacts& E, std::ostream& Out, bool Verbose = false);

// Virtual time as the report writes it: "52.666 ms".
std::string Ms(double Ns);

// Halts as the report lists them: each code with its count when it repeats.
std::string HaltsText(const std::vector<TimedCode>& Halts);
// A debug message into an event's facts (the same again right after itself only counts), and
// the report's lines of an event's messages: "  [category] text", a repeat as "(N times in a
// row)" or, verbose, each time.
void AddMessage(EventFacts& F, uint64_t Category, std::string Text, uint64_t Count = 1);
void PrintMessages(const EventFacts& F, std::ostream& Out, bool Verbose);
// A halt into an event's facts: the same code again right after itself only counts.
void AddHalt(EventFacts& F, uint64_t TimeNs, uint32_t Code, uint64_t Count = 1);

// The JSON's layout version: raised whenever a field changes meaning or goes away.
constexpr unsigned kJsonSchemaVersion = 2;
// One entry of the run's facts as JSON, as the "events" list holds it.
nlohmann::json EventJson(const EventFacts& E);
// The run's facts as JSON; with a header, its mode and scenario too.
void WriteJson(const RunFacts& F, std::ostream& Out, const ReportHeader* Header = nullptr);

// The timeline picture. Its size is bounded whatever the number of accesses: ticks are drawn
// per pixel column and kind, lanes are at most kMaxLaneWidth pixels of work plus bars.
constexpr unsigned kMaxLaneWorkPx = 1400;
// Text is set in a monospace font, each character this much of the font size wide (the common
// monospace faces advance 0.6 em): the picture places labels so that no two overlap.
constexpr double kSvgCharEm = 0.62;
void WriteSvg(const RunFacts& F, std::ostream& Out);

}  // namespace Fwsim
