// fwsim's run of a scenario and its command line.
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvelleDxe/OrvelleDxe.h"
#include "QuarlSmm/QuarlSmm.h"
#include "Tools/fwsim/Fwsim.h"
#include "Tools/fwsim/ImageDrivers.h"

namespace Fwsim {

namespace {

// Written to Out for --help, which exits 0, and to Err for an unknown or incomplete argument,
// which exits 2.
void Usage(std::ostream& Out) {
  Out << "usage: fwsim [--scenario FILE] [--fv FILE] [--trace FILE] [--images [DIR]]\n"
         "       fwsim --print-default-scenario\n"
         "Runs OrvelleDxe and QuarlSmm on a simulated Orvelle/Quarl platform and prints what\n"
         "they did. Without --scenario the built-in default scenario runs; --scenario FILE reads\n"
         "a JSON scenario whose settings replace the default's (--print-default-scenario prints\n"
         "the default as such a file). --fv FILE starts the drivers from a firmware volume, each\n"
         "when its dependency expression holds, and reports the order. --trace FILE writes every hardware access, one per line:\n"
         "  <time_ns> <op> <width> <address> <value>\n"
         "--images [DIR] runs the driver images OrvelleDxe.efi and QuarlSmm.efi of DIR (without DIR,\n"
         "the images this build made) instead of the drivers built into fwsim.\n";
}

}  // namespace

void Context::Section(const std::string& Title) const {
  Out << "\n== " << Title << " ==\n";
}

// These are the drivers compiled into fwsim. The QuarlSmm entry ignores the SMRAM pool argument,
// and each step is simply called in place.
DriverStart HostDrivers() {
  return {OrvelleDxe, [](EFI_HANDLE H, EFI_SYSTEM_TABLE* T, Sim::SmramPool&) { return QuarlSmm(H, T); },
          [](const std::function<void()>& Step) { Step(); }};
}

void RunScenario(Sim::Platform& P, const Scenario& S, std::ostream& Out, const Fv::Volume* Volume,
                 const DriverStart* Start) {
  // Both drivers' module state is reset before the context is built and any configuration touches
  // the platform.
  Orvelle::ResetModuleState();
  Quarl::ResetModuleState();
  // A null Start falls back to the built-in drivers; Main always passes one.
  Context C{P, Out, S, Start != nullptr ? *Start : HostDrivers(), {}};
  ConfigurePlatform(C);
  ConfigureOrvelle(C);
  ConfigureQuarl(C);
  ConfigureChipset(C);
  ArmFaults(C);

  size_t NotDelivered = 0;
  try {
    // With a volume, its dispatch takes the place of the direct runs of both drivers.
    if (Volume != nullptr) {
      DispatchVolume(C, *Volume);
    } else {
      RunOrvelle(C);
      RunQuarl(C);
    }
    for (const ScenarioEvent& E : S.Events) {
      // Once the machine has stopped, the remaining events are only counted. For example, with
      // five events and a halt in the second, three are not delivered.
      if (C.MachineStopped) {
        ++NotDelivered;
        continue;
      }
      // Each event is offered to the Quarl delivery first and goes to the chipset delivery only
      // when that one declines it.
      if (!DeliverQuarlEvent(C, E)) DeliverChipsetEvent(C, E);
    }
  } catch (const Sim::RunBoundExceeded& B) {
    // A run past its bound (scenario "limits") ends here; the rest of the scenario is not run.
    Out << "\nThe run was ended at its bound: " << B.Reason << " (" << B.AccessCount << " accesses, "
        << B.NowNs << " ns of virtual time)\n";
    // Returning here skips the not-delivered message below.
    return;
  }
  if (NotDelivered != 0) {
    Out << "\nThe machine has stopped: " << NotDelivered << " further event(s) of the scenario not delivered\n";
  }
}

// Returns 0 after help, the default scenario or a completed run; 2 for a usage error or an
// unreadable or malformed input; and 1 when the trace file cannot be opened.
int Main(int argc, const char* const* argv, std::ostream& Out, std::ostream& Err) {
  const char* TracePath = nullptr;
  const char* ScenarioPath = nullptr;
  const char* VolumePath = nullptr;
  bool PrintDefault = false;
  const char* ImagesDir = nullptr;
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
    } else if (std::strcmp(argv[I], "--images") == 0) {
      // The next argument is taken as DIR only when it does not start with '-'. "--images --trace
      // t" therefore uses FW_DEFAULT_IMAGE_DIR and still reads --trace.
      ImagesDir = I + 1 < argc && argv[I + 1][0] != '-' ? argv[++I] : FW_DEFAULT_IMAGE_DIR;
    } else if (std::strcmp(argv[I], "--print-default-scenario") == 0) {
      PrintDefault = true;
    } else {
      Usage(Err);
      return 2;
    }
  }
  // All arguments are parsed first, so an unknown option still exits 2. This then wins over every
  // other option, whatever their order, and nothing runs.
  if (PrintDefault) {
    Out << Scenario::Default().ToJson();
    return 0;
  }

  Scenario S = Scenario::Default();
  if (ScenarioPath != nullptr) {
    // Binary mode reads the file byte for byte. A read that throws is treated as unreadable, and
    // bad() catches an I/O error during the read.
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
      // The parsed scenario replaces the default here.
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
      // Setting badbit lets the single check below report both a throwing read and a failed one.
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
  std::unique_ptr<ImageDrivers> Images;
  if (ImagesDir != nullptr) {
    try {
      // The images are loaded against the platform created just above, which the run then uses.
      Images = std::make_unique<ImageDrivers>(Platform, ImagesDir);
    } catch (const Sim::ImageError& E) {
      Err << "fwsim: " << E.what() << "\n";
      return 2;
    }
  }
  const DriverStart Start = Images ? Images->Start() : HostDrivers();
  RunScenario(Platform, S, Out, Volume ? &*Volume : nullptr, &Start);

  // The trace file is opened only after the run, so an unwritable path is reported after the whole
  // report has been printed.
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
