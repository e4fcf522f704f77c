// fwsim [--trace FILE] [--help]
#include <cstring>
#include <fstream>
#include <iostream>

#include "Tools/fwsim/Fwsim.h"

namespace Fwsim {
void Context::Section(const std::string& Title) const {
  Out << "\n== " << Title << " ==\n";
}
}  // namespace Fwsim

namespace {
void Usage(std::ostream& Out) {
  Out << "usage: fwsim [--trace FILE]\n"
         "Runs OrvelleDxe and QuarlSmm on the built-in default Orvelle/Quarl platform and\n"
         "prints what they did. --trace FILE writes every hardware access, one per line:\n"
         "  <time_ns> <op> <width> <address> <value>\n";
}
}  // namespace

int main(int argc, char** argv) {
  const char* TracePath = nullptr;
  for (int I = 1; I < argc; ++I) {
    if (std::strcmp(argv[I], "--help") == 0 || std::strcmp(argv[I], "-h") == 0) {
      Usage(std::cout);
      return 0;
    } else if (std::strcmp(argv[I], "--trace") == 0 && I + 1 < argc) {
      TracePath = argv[++I];
    } else {
      Usage(std::cerr);
      return 2;
    }
  }
  Sim::Platform Platform;
  Fwsim::Context C{Platform, std::cout, {}};
  Fwsim::ConfigureOrvelle(C);
  Fwsim::ConfigureQuarl(C);
  Fwsim::ConfigureChipset(C);

  Fwsim::RunOrvelle(C);
  Fwsim::RunQuarl(C);
  Fwsim::RunChipset(C);

  if (TracePath != nullptr) {
    std::ofstream Trace(TracePath);
    if (!Trace) {
      std::cerr << "fwsim: cannot write " << TracePath << "\n";
      return 1;
    }
    Platform.bus.WriteTrace(Trace);
    std::cout << "\nTrace: " << Platform.bus.Trace().size() << " lines written to " << TracePath << "\n";
  }
  return 0;
}
