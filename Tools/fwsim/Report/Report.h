// SPDX-License-Identifier: BSD-2-Clause-Patent
// What fwsim writes from a run's facts: the per-event lines of the readable report, the JSON
// and the SVG timeline.
#pragma once

#include <ostream>

#include "Tools/fwsim/Report/RunFacts.h"

namespace Fwsim {

// The event's time, accesses, delays measured against what was asked, waits, violations and
// hazards, as lines of the readable report; for an entry that failed, the image unloaded and
// what still led into it.
void PrintEventFacts(const EventFacts& E, std::ostream& Out);

void WriteJson(const RunFacts& F, std::ostream& Out);

// The timeline picture. Its size is bounded whatever the number of accesses: ticks are drawn
// per pixel column and kind, lanes are at most kMaxLaneWidth pixels of work plus bars.
constexpr unsigned kMaxLaneWorkPx = 1400;
void WriteSvg(const RunFacts& F, std::ostream& Out);

}  // namespace Fwsim
