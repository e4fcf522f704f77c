// fwsim's command line: reads the arguments and the scenario, runs it and writes the outputs.
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>


#include "Tools/fwsim/Fwsim.h"
#include "Tools/fwsim/Report/Report.h"
#include "Tools/fwsim/Run/ImageDrivers.h"

namespace Fwsim {

namespace {

void Usage(std::ostream& Out) {
  Out << "usage: fwsim [--scenario FILE] [--fv FILE] [--trace FILE] [--json FILE] [--svg FILE] [--images [DIR]]\n"
         "       fwsim --print-default-scenario\n"
         "Runs OrvelleDxe and QuarlSmm on a simulated Orvelle/Quarl platform and prints what\n"
         "they did. Without --scenario the built-in default scenario runs; --scenario FILE reads\n"
         "a JSON scenario whose settings replace the default's (--print-default-scenario prints\n"
         "the default as such a file). --fv FILE starts the driver images of a firmware volume's\n"
         "files, each when its dependency expression holds, and reports the order. --trace FILE\n"
         "writes every hardware access, one per line:\n"
         "  <time_ns> <op> <width> <address> <value>\n"
         "--images [DIR] runs the driver images OrvelleDxe.efi and QuarlSmm.efi of DIR (without DIR,\n"
         "the images this build made) instead of the drivers built into fwsim.\n"
         "--json FILE writes the facts of each event (time, accesses, delays, waits, register\n"
         "changes, SMU requests, test points, halts, violations, hazards, the image a failed entry\n"
         "unloaded with what still led into it, pool) as JSON; --svg FILE draws them as a timeline,\n"
         "one lane per event.\n"
         "Exit status: 0 done; 1 an output file cannot be written (checked before the run: no\n"
         "report then); 2 bad arguments, scenario, volume or images; 3 the run passed the\n"
         "simulator's bound on accesses or virtual time (the report says where).\n";
}

}  // namespace

namespace {

// An output file named on the command line, opened before the run so that a path that cannot
// be written fails at once, with no report.
struct Output {
  const char* Flag;
  const char* Path = nullptr;
  std::ofstream File;
};

}  // namespace

int Main(int argc, const char* const* argv, std::ostream& Out, std::ostream& Err) {
  Output Trace{"--trace"}, Svg{"--svg"}, Json{"--json"};
  Output* Outputs[] = {&Trace, &Svg, &Json};
  const char* ScenarioPath = nullptr;
  const char* VolumePath = nullptr;
  bool PrintDefault = false;
  const char* ImagesDir = nullptr;
  for (int I = 1; I < argc; ++I) {
    bool Matched = false;
    for (Output* O : Outputs) {
      if (std::strcmp(argv[I], O->Flag) == 0 && I + 1 < argc) {
        O->Path = argv[++I];
        Matched = true;
      }
    }
    if (Matched) continue;
    if (std::strcmp(argv[I], "--help") == 0 || std::strcmp(argv[I], "-h") == 0) {
      Usage(Out);
      return 0;
    } else if (std::strcmp(argv[I], "--scenario") == 0 && I + 1 < argc) {
      ScenarioPath = argv[++I];
    } else if (std::strcmp(argv[I], "--fv") == 0 && I + 1 < argc) {
      VolumePath = argv[++I];
    } else if (std::strcmp(argv[I], "--images") == 0) {
      ImagesDir = I + 1 < argc && argv[I + 1][0] != '-' ? argv[++I] : FW_DEFAULT_IMAGE_DIR;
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

  if (Volume && ImagesDir != nullptr) {
    Err << "fwsim: --fv runs the images of the volume's files; --images cannot name others\n";
    return 2;
  }

  Sim::Platform Platform;
  std::unique_ptr<ImageDrivers> Images;
  if (ImagesDir != nullptr || Volume) {
    try {
      Images = Volume ? VolumeImages(Platform, *Volume) : std::make_unique<ImageDrivers>(Platform, ImagesDir);
    } catch (const Sim::ImageError& E) {
      Err << "fwsim: " << E.what() << "\n";
      return 2;
    }
  }
  for (Output* O : Outputs) {
    if (O->Path == nullptr) continue;
    O->File.open(O->Path, std::ios::binary | std::ios::trunc);
    if (!O->File) {
      Err << "fwsim: cannot write " << O->Path << "\n";
      return 1;
    }
  }

  const DriverStart Start = Images ? Images->Start() : HostDrivers();
  // Only the facts of each event are kept; the trace goes straight to its file.
  Platform.bus.TraceEnabled = false;
  if (Trace.Path != nullptr) Platform.bus.TraceStream = &Trace.File;
  const RunFacts Facts = RunScenario(Platform, S, Out, Volume ? &*Volume : nullptr, &Start);
  Platform.bus.TraceStream = nullptr;

  if (Json.Path != nullptr) WriteJson(Facts, Json.File);
  if (Svg.Path != nullptr) WriteSvg(Facts, Svg.File);
  int Status = 0;
  for (Output* O : Outputs) {
    if (O->Path == nullptr) continue;
    O->File.close();
    if (!O->File) {
      Err << "fwsim: writing " << O->Path << " failed\n";
      Status = 1;
    }
  }
  if (Trace.Path != nullptr) {
    Out << "\nTrace: " << Platform.bus.TraceLinesWritten() << " lines written to " << Trace.Path << "\n";
  }
  if (Json.Path != nullptr) Out << "Facts: " << Facts.Events.size() << " events written to " << Json.Path << " as JSON\n";
  if (Svg.Path != nullptr) Out << "Timeline: " << Facts.Events.size() << " lanes drawn in " << Svg.Path << "\n";
  if (!Facts.BoundExceeded.empty() && Status == 0) Status = 3;
  return Status;
}

}  // namespace Fwsim
