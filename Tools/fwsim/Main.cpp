// SPDX-License-Identifier: BSD-2-Clause-Patent
// fwsim: see fwsim --help. Standard output is checked when it is closed: a report or output
// that did not reach it whole makes the status 1.
#include <csignal>
#include <cstdio>
#include <iostream>

#include "Tools/Common/ToolStreams.h"
#include "Tools/fwsim/Fwsim.h"

int main(int argc, char** argv) {
  // A reader that went away is a failed write (status 1, temporaries removed), not a signal
  // that ends the tool midway.
  std::signal(SIGPIPE, SIG_IGN);
  int Status = Fwsim::Main(argc, argv, std::cout, std::cerr, std::cin);
  // A failure Main saw on std::cout it has reported; the close can still fail.
  const bool Reported = !std::cout;
  std::string Why;
  if (!ToolStreams::FinishStream(stdout, Why) && !Reported) {
    std::cerr << "fwsim: writing standard output failed" << (Why.empty() ? "" : ": " + Why) << "\n";
    if (Status != 2) Status = 1;
  }
  return Status;
}
