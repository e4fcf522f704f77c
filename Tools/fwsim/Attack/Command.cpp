// SPDX-License-Identifier: BSD-2-Clause-Patent
// fwsim attack's command line.
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "Tools/Common/ToolStreams.h"
#include "Tools/fwsim/Attack/Attack.h"
#include "Tools/fwsim/Attack/Command.h"
#include "Tools/fwsim/Run/FirmwareFolder.h"
#include "Tools/fwsim/Run/ImageDrivers.h"

namespace Fwsim::Attack {

namespace {

// The exit statuses given in Help: an output failure (1) takes precedence over findings (5) at the
// end of Main.
constexpr int kNoFinding = 0;
constexpr int kOutputFailed = 1;
constexpr int kBadInput = 2;
constexpr int kFindings = 5;

const char* const Usage =
    "usage: fwsim attack [--seconds N | --runs N] [--seed S] [--scenario FILE] [--images [DIR] | --fv FILE]\n"
    "                    [--json FILE] [--findings DIR] [--actions-per-run N] [--stop-at-first]\n";

const char* const Help =
    "Runs the platform again and again with the OS turned hostile: each run starts from the scenario\n"
    "(the default platform without --scenario) with device behaviours and firmware service faults drawn\n"
    "over it, and hostile actions (software SMIs 0x00-0xFF, sleep entries, SMM communication) drawn\n"
    "before, between and after its boot events. After every event the run checks the invariants:\n"
    "  SMRAM changed outside the driver's data; SMM store outside SMRAM; SMI over its time bound;\n"
    "  OS state changed by an SMI; delay shorter than asked; violation; hazard; crash; hang; run bound.\n"
    "A run that breaks one is a finding: it is shrunk to the fewest actions that still break the same\n"
    "invariant and written as a scenario file attack-<seed>-<n>.json in --findings DIR (default: the\n"
    "current folder; an existing file is never replaced), which fwsim --scenario replays.\n"
    "  --seconds N        run for N seconds (default 10); --runs N: exactly N runs instead\n"
    "  --seed S           the seed (default 1): the same seed and --runs give the same verdict\n"
    "  --actions-per-run N  hostile actions in each run (default 256)\n"
    "  --stop-at-first    end the campaign with the run of its first finding (shrunk and written)\n"
    "  --images [DIR], --fv FILE  the drivers' images, as fwsim runs them\n"
    "  --json FILE        the verdict as JSON ('-': standard output)\n"
    "Progress goes to standard error at most once a second.\n"
    "Exit status: 0 no finding; 5 findings; 1 an output could not be written; 2 bad arguments or input.\n";

// Prints the reason, then the usage, and returns the bad-input status for the caller to return
// directly.
int Bad(std::ostream& Err, const std::string& Why) {
  Err << "fwsim attack: " << Why << "\n" << Usage;
  return kBadInput;
}

// A whole decimal number of at most 18 digits, or 0x hex.
bool Number(const std::string& Text, uint64_t& Out) {
  // The size limit counts the 0x prefix, so at most 16 hex or 18 decimal digits reach stoull, and
  // both fit in 64 bits without overflow.
  if (Text.empty() || Text.size() > 18) return false;
  // "0x" by itself is not the hex form and then fails the decimal check; signs and spaces fail
  // too.
  const bool HexForm = Text.size() > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X');
  const std::string Digits = HexForm ? Text.substr(2) : Text;
  if (Digits.find_first_not_of(HexForm ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos) return false;
  Out = std::stoull(Digits, nullptr, HexForm ? 16 : 10);
  return true;
}

}  // namespace

int Main(int argc, const char* const* argv, std::ostream& Out, std::ostream& Err) {
  std::optional<uint64_t> Runs, Seconds, Seed, PerRun;
  std::optional<std::string> ScenarioPath, ImagesDir, VolumePath, JsonPath, FindingsDir;
  bool StopAtFirst = false;
  // A first pass looks only for help, so --help anywhere wins over a bad option before or after
  // it; the status is 1 if the help could not be written.
  for (int I = 2; I < argc; ++I) {
    const std::string A = argv[I];
    if (A == "--help" || A == "-h") {
      Out << Usage << Help;
      Out.flush();
      return Out ? kNoFinding : kOutputFailed;
    }
  }
  for (int I = 2; I < argc; ++I) {
    const std::string A = argv[I];
    const bool HasNext = I + 1 < argc;
    // Returns the bad-input status when the option was already given, else -1, which means go on.
    auto Once = [&](bool Given) { return Given ? Bad(Err, A + " is given twice; give it once") : -1; };
    // Takes the next argument as the value and skips it; Least refuses smaller values: "--runs 0"
    // gives "--runs takes a number of at least 1, not "0"".
    auto NumberOption = [&](std::optional<uint64_t>& Into, uint64_t Least) {
      if (const int S = Once(Into.has_value()); S >= 0) return S;
      uint64_t V = 0;
      if (!HasNext || !Number(argv[I + 1], V) || V < Least) {
        return Bad(Err, A + " takes a number" + (Least > 0 ? " of at least " + std::to_string(Least) : std::string()) +
                            (HasNext ? std::string(", not \"") + argv[I + 1] + "\"" : std::string()));
      }
      Into = V;
      ++I;
      return -1;
    };
    auto TextOption = [&](std::optional<std::string>& Into) {
      if (const int S = Once(Into.has_value()); S >= 0) return S;
      // An empty next argument counts as missing; a value starting with '-' is accepted as text.
      if (!HasNext || argv[I + 1][0] == 0) return Bad(Err, A + " needs a value");
      Into = argv[++I];
      return -1;
    };
    int S = -1;
    if (A == "--runs") S = NumberOption(Runs, 1);
    else if (A == "--seconds") S = NumberOption(Seconds, 1);
    else if (A == "--seed") S = NumberOption(Seed, 0);
    else if (A == "--actions-per-run") S = NumberOption(PerRun, 1);
    else if (A == "--scenario") S = TextOption(ScenarioPath);
    else if (A == "--fv") S = TextOption(VolumePath);
    else if (A == "--json") S = TextOption(JsonPath);
    else if (A == "--findings") S = TextOption(FindingsDir);
    else if (A == "--stop-at-first") {
      S = Once(StopAtFirst);
      StopAtFirst = true;
    } else if (A == "--images") {
      S = Once(ImagesDir.has_value());
      // The next argument is taken as the folder only when it does not start with '-'; otherwise
      // the empty string stands for the folder that comes with fwsim, looked up below: "--images
      // --runs 3" takes no folder.
      if (S < 0) ImagesDir = HasNext && argv[I + 1][0] != '-' ? argv[++I] : std::string();
    } else {
      S = Bad(Err, A + ": not an option of fwsim attack");
    }
    if (S >= 0) return S;
  }
  // Conflicts and limits are checked after all options are read, so the message does not depend on
  // their order.
  if (Runs && Seconds) return Bad(Err, "--runs and --seconds both say when to stop; give one");
  if (ImagesDir && VolumePath) return Bad(Err, "--fv runs the images of the volume's files; --images cannot name others");
  if (PerRun && *PerRun > 100000) return Bad(Err, "--actions-per-run takes at most 100000");
  if (Seconds && *Seconds > 31536000) return Bad(Err, "--seconds takes at most a year (31536000)");

  // Without --scenario, the default scenario is the base.
  Scenario Base = Scenario::Default();
  if (ScenarioPath) {
    std::string Text, Why;
    if (!ToolStreams::ReadWholeFile(*ScenarioPath, Text, Why)) {
      Err << "fwsim attack: cannot read the scenario " << *ScenarioPath << (Why.empty() ? "" : ": " + Why) << "\n";
      return kBadInput;
    }
    try {
      Base = Scenario::FromJson(Text);
    } catch (const ScenarioError& E) {
      Err << "fwsim attack: " << *ScenarioPath << ": " << E.what() << "\n";
      return kBadInput;
    }
  }
  std::optional<Fv::Volume> Volume;
  if (VolumePath) {
    std::vector<uint8_t> Bytes;
    std::string Why;
    if (!ToolStreams::ReadWholeFile(*VolumePath, Bytes, Why)) {
      Err << "fwsim attack: cannot read the volume " << *VolumePath << (Why.empty() ? "" : ": " + Why) << "\n";
      return kBadInput;
    }
    try {
      Volume = Fv::ParseVolume(Bytes);
    } catch (const Fv::FormatError& E) {
      Err << "fwsim attack: " << *VolumePath << ": " << E.what() << "\n";
      return kBadInput;
    }
  }
  // An empty folder means the images that come with fwsim; Looked says where none was found.
  if (ImagesDir && ImagesDir->empty()) {
    std::string Looked;
    ImagesDir = FirmwareFolder(&Looked);
    if (ImagesDir->empty()) {
      Err << "fwsim attack: --images without a folder runs the images that come with fwsim, but none is in " << Looked
          << "; name the folder: --images DIR\n";
      return kBadInput;
    }
  }
  Target T;
  T.ImagesDir = ImagesDir;
  T.Volume = Volume ? &*Volume : nullptr;
  // The images are checked once before the campaign: a refused image is bad input.
  if (ImagesDir || Volume) {
    try {
      Sim::Platform P;
      if (Volume) VolumeImages(P, *Volume);
      else ImageDrivers Check(P, *ImagesDir);
    } catch (const Sim::ImageError& E) {
      Err << "fwsim attack: " << E.what() << "\n";
      return kBadInput;
    }
  }
  const std::string Findings = FindingsDir.value_or(".");
  {
    std::error_code Error;
    // The error_code overload does not throw, so a missing or unreadable folder is reported as not
    // a folder.
    if (!std::filesystem::is_directory(Findings, Error)) {
      Err << "fwsim attack: --findings " << Findings << ": not a folder\n";
      return kBadInput;
    }
  }
  std::optional<ToolStreams::OutputFile> Json;
  if (JsonPath) {
    // The JSON output is opened before the campaign, so an unwritable path fails at once with
    // status 1.
    Json.emplace(*JsonPath);
    std::string Why;
    if (!Json->Open(Out, Why)) {
      Err << "fwsim attack: cannot write " << Json->Target() << (Why.empty() ? "" : ": " + Why) << "\n";
      return kOutputFailed;
    }
  }
  // When the JSON goes to standard output, the text verdict goes to Err so the two do not mix.
  std::ostream& Report = Json && Json->IsStandardOutput() ? Err : Out;

  CampaignOptions O;
  O.Seed = Seed.value_or(1);
  O.Runs = Runs;
  O.Seconds = Seconds ? static_cast<double>(*Seconds) : 10.0;
  O.ActionsPerRun = static_cast<size_t>(PerRun.value_or(kDefaultActionsPerRun));
  O.FindingsDir = Findings;
  O.StopAtFirst = StopAtFirst;
  O.Progress = &Err;
  const Verdict V = RunCampaign(Base, T, O);
  PrintVerdict(V, Report);
  int Status = V.Findings.empty() ? kNoFinding : kFindings;
  if (Json) {
    Json->Stream() << VerdictJson(V);
    std::string Why;
    // Commit is attempted only after Finish succeeds; either failure makes the status 1.
    if (!Json->Finish(Why) || !Json->Commit(Why)) {
      Err << "fwsim attack: writing " << Json->Target() << " failed" << (Why.empty() ? "" : ": " + Why) << "\n";
      Status = kOutputFailed;
    }
  }
  if (V.WriteFailed) {
    Err << "fwsim attack: a finding's scenario file could not be written\n";
    Status = kOutputFailed;
  }
  // Flushing last catches a text verdict that did not reach standard output.
  if (!Out.flush()) {
    Err << "fwsim attack: writing standard output failed\n";
    Status = kOutputFailed;
  }
  return Status;
}

}  // namespace Fwsim::Attack
