// SPDX-License-Identifier: BSD-2-Clause-Patent
// devpath: converts UEFI device path texts to binary device paths (see devpath --help).
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "Tools/Common/ToolStreams.h"
#include "Tools/devpath/DevpathLines.h"

int main(int argc, char** argv) {
  // A reader that went away is a failed write (status 1, temporaries removed), not a signal
  // that ends the tool midway.
  std::signal(SIGPIPE, SIG_IGN);
  std::ios::sync_with_stdio(false);
  std::vector<std::string> Arguments(argv + 1, argv + argc);
  // Standard input through a reader that reports a failed read (a folder, an I/O error).
  ToolStreams::DescriptorReader Reader(0);
  std::istream In(&Reader);
  int Status = Devpath::RunDevpath(Arguments, In, std::cout, std::cerr);
  // A failure RunDevpath saw on std::cout it has reported; the close can still fail.
  const bool Reported = !std::cout;
  std::string Why;
  if (!ToolStreams::FinishStream(stdout, Why) && !Reported) {
    std::cerr << "devpath: writing standard output failed" << (Why.empty() ? "" : ": " + Why) << "\n";
    if (Status == 0) Status = 1;
  }
  return Status;
}
