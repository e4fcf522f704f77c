// SPDX-License-Identifier: BSD-2-Clause-Patent
// fwpack's command line (see Fwpack.h).
#include <iostream>

#include "Tools/fwpack/Fwpack.h"

int main(int argc, char** argv) {
  return Fwpack::RunFwpack(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
