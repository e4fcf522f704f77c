// fwsim's run of a scenario and its command line.
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "OrvelleDxe/OrvelleDxe.h"
#include "QuarlSmm/QuarlSmm.h"
#include "Tools/fwsim/Fwsim.h"

namespace Fwsim {

namespace {

void Usage(std::ostream& Out) {
  Out << "usage: fwsim [--scenario FILE] [--fv FILE] [--trace FILE]\n"
         "       fwsim --print-default-scenario\n"
         "Runs OrvelleDxe and QuarlSmm on a simulated Orvelle/Quarl platform and prints what\n"
         "they did. Without --scenario the built-in default scenario runs; --scenario FILE reads\n"
         "a JSON scenario whose settings replace the default's (--print-default-scenario prints\n"
         "the default as such a file). --fv FILE starts the drivers from a firmware volume, each\n"
         "when its dependency expression holds, and reports the order. --trace FILE writes every hardware access, one per line:\n"
         "  <time_ns> <op> <width> <address> <value>\n";
}

}  // namespace

void Context::Section(const std::string& Title) const {
  Out << "\n== " << Title << " ==\n";
}

void RunScenario(Sim::Platform& P, const Scenario& S, std::ostream& Out, const Fv::Volume* Volume) {
  Orvelle::ResetModuleState();
  Quarl::ResetModuleState();
  Context C{P, Out, S, {}};
  ConfigureOrvelle(C);
  ConfigureQuarl(C);
  ConfigureChipset(C);

  if (Volume != nullptr) {
    DispatchVolume(C, *Volume);
  } else {
    RunOrvelle(C);
    RunQuarl(C);
  }
  size_t NotDelivered = 0;
  for (const ScenarioEvent& E : S.Events) {
    if (C.MachineStopped) {
      ++NotDelivered;
      continue;
    }
    if (!DeliverQuarlEvent(C, E)) DeliverChipsetEvent(C, E);
  }
  if (NotDelivered != 0) {
    Out << "\nThe machine has stopped: " << NotDelivered << " further event(s) of the scenario not delivered\n";
  }
}

int Main(int argc, const char* const* argv, std::ostream& Out, std::ostream& Err) {
  const char* TracePath = nullptr;
  const char* ScenarioPath = nullptr;
  const char* VolumePath = nullptr;
  bool PrintDefault = false;
  for (int I = 1; I < argc; ++I) {
    if (std::strcmp(argv[I], "--help") == 0 || std::strcmp(argv[I], "-h") == 0) {
      Usage(Out);
      return 0;
    } else if (std::strcmp(argv[I], "--trace") == 0 && I + 1 < argc) {
      TracePath = argv[++I];
    } else if (std::strcmp(argv[I], "--scenario") == 0 && I + 1 < argc) {
      ScenarioPath = argv[++I];
    } else if (std::strcmp(argv[I], "--fv") == 0 && I + 1 < argc) {
      VolumePath = argv[++I];
    } else if (std::strcmp(argv[I], "--print-default-scenario") == 0) {
      PrintDefault = true;
    } else {
      Usage(Err);
      return 2;
    }
  }
  if (PrintDefault) {
    Out << Scenario::Default().ToJson();
    return 0;
  }

  Scenario S = Scenario::Default();
  if (ScenarioPath != nullptr) {
    std::ifstream File(ScenarioPath, std::ios::binary);
    std::string Text;
    bool Read = File.is_open();
    try {
      if (Read) Text.assign(std::istreambuf_iterator<char>(File), {});
    } catch (const std::exception&) {
      Read = false;  // e.g. a directory: the read itself fails
    }
    if (!Read || File.bad()) {
      Err << "fwsim: cannot read the scenario " << ScenarioPath << "\n";
      return 2;
    }
    try {
      S = Scenario::FromJson(Text);
    } catch (const ScenarioError& E) {
      Err << "fwsim: " << ScenarioPath << ": " << E.what() << "\n";
      return 2;
    }
  }

  std::optional<Fv::Volume> Volume;
  if (VolumePath != nullptr) {
    std::ifstream File(VolumePath, std::ios::binary);
    std::vector<uint8_t> Bytes;
    try {
      if (File.is_open()) Bytes.assign(std::istreambuf_iterator<char>(File), {});
    } catch (const std::exception&) {
      File.setstate(std::ios::badbit);
    }
    if (!File.is_open() || File.bad()) {
      Err << "fwsim: cannot read the volume " << VolumePath << "\n";
      return 2;
    }
    try {
      Volume = Fv::ParseVolume(Bytes);
    } catch (const Fv::FormatError& E) {
      Err << "fwsim: " << VolumePath << ": " << E.what() << "\n";
      return 2;
    }
  }

  Sim::Platform Platform;
  RunScenario(Platform, S, Out, Volume ? &*Volume : nullptr);

  if (TracePath != nullptr) {
    std::ofstream Trace(TracePath);
    if (!Trace) {
      Err << "fwsim: cannot write " << TracePath << "\n";
      return 1;
    }
    Platform.bus.WriteTrace(Trace);
    Out << "\nTrace: " << Platform.bus.Trace().size() << " lines written to " << TracePath << "\n";
  }
  return 0;
}

}  // namespace Fwsim
