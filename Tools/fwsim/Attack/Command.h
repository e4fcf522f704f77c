// SPDX-License-Identifier: BSD-2-Clause-Patent
#pragma once

#include <ostream>

namespace Fwsim::Attack {
// fwsim attack ARGS (argv[1] is "attack"): the exit status, 0 no finding, 5 findings, 1 an
// output failed, 2 bad arguments or input.
int Main(int argc, const char* const* argv, std::ostream& Out, std::ostream& Err);
}  // namespace Fwsim::Attack
