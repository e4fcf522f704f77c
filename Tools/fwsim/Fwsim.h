// SPDX-License-Identifier: BSD-2-Clause-Patent
// fwsim: runs the drivers on a simulated Orvelle/Quarl platform and reports what they did.
// Scenario/ reads a scenario, Run/ drives the drivers through the platform's life and Report/
// turns what the simulator observed into the text report, JSON and timeline; this header ties
// them together for the command line and the tests.
#pragma once

#include <istream>
#include <ostream>
#include <string>

#include "Tools/fwsim/Report/Report.h"
#include "Tools/fwsim/Run/Run.h"
#include "Tools/fwsim/Scenario/Scenario.h"

namespace Fwsim {

// fwsim's command line: standard output is Out (the report, and any output named "-"),
// errors go to Err, "--scenario -" reads In. Returns the exit status: 0 done, 1 an output could
// not be written (Out included), 2 bad arguments or bad input, 3 the run passed its bound.
int Main(int argc, const char* const* argv, std::ostream& Out, std::ostream& Err, std::istream& In);
// The same with nothing on standard input.
int Main(int argc, const char* const* argv, std::ostream& Out, std::ostream& Err);

// docs/platform-contract.json as this build carries it (fwsim --print-platform-contract).
std::string PlatformContractText();

}  // namespace Fwsim
