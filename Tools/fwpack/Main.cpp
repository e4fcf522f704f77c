// SPDX-License-Identifier: BSD-2-Clause-Patent
// fwpack's command line (see Fwpack.h). Standard output is checked when it is closed: what did
// not reach it whole makes the status 1.
#include <csignal>
#include <cstdio>
#include <iostream>

#include "Tools/Common/ToolStreams.h"
#include "Tools/fwpack/Fwpack.h"

int main(int argc, char** argv) {
  // A reader that went away is a failed write (status 1, temporaries removed), not a signal
  // that ends the tool midway.
  std::signal(SIGPIPE, SIG_IGN);
  int Status = Fwpack::RunFwpack(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
  // A failure RunFwpack saw on std::cout it has reported; the close can still fail.
  const bool Reported = !std::cout;
  std::string Why;
  if (!ToolStreams::FinishStream(stdout, Why) && !Reported) {
    std::cerr << "fwpack: writing standard output failed" << (Why.empty() ? "" : ": " + Why) << "\n";
    if (Status == Fwpack::kDone) Status = Fwpack::kCannotWrite;
  }
  return Status;
}
