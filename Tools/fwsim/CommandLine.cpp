// SPDX-License-Identifier: BSD-2-Clause-Patent
// fwsim's command line: reads the arguments and the scenario, runs it and writes the outputs.
#include <CLI/CLI.hpp>

#include <cstring>

#include <exception>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Tools/Common/ToolStreams.h"
#include "Tools/fwsim/Attack/Command.h"
#include "Tools/fwsim/Fwsim.h"
#include "Tools/fwsim/Report/Compare.h"
#include "Tools/fwsim/Report/Report.h"
#include "Tools/fwsim/Report/TraceFilter.h"
#include "Tools/fwsim/Run/FirmwareFolder.h"
#include "Tools/fwsim/Run/ImageDrivers.h"

namespace Fwsim {

namespace {

// Exit statuses.
constexpr int kDone = 0;
// Also returned when an output cannot be opened before the run, or when standard output fails.
constexpr int kOutputFailed = 1;
constexpr int kBadInput = 2;
// Given only when every output was written; it takes precedence over a crash.
constexpr int kRunBound = 3;
constexpr int kDriverCrashed = 4;

// Printed after every usage error and at the head of --help.
const char* const Synopsis =
    "usage: fwsim [--scenario FILE] [--fv FILE | --images [DIR]] [--json FILE] [--svg FILE] [--verbose]\n"
    "             [--trace FILE [--trace-event E]... [--trace-op OP]... [--trace-range LOW-HIGH]...]\n"
    "       fwsim --scenario FILE --print-scenario\n"
    "       fwsim --print-default-scenario | --print-record-layout | --print-platform-contract | --version | --help\n"
    "       fwsim compare A.json B.json [--tolerance-ns N]\n"
    "       fwsim attack [--seconds N | --runs N] [--seed S] [--scenario FILE] [--images [DIR] | --fv FILE]\n"
    "                    [--json FILE] [--findings DIR] [--actions-per-run N] [--stop-at-first]\n";

const char* const Description =
    "Runs OrvelleDxe and QuarlSmm on a simulated Orvelle/Quarl platform and prints what they did.";

// The help's footer, after CLI11's list of options.
const char* const Details =
    "Without --scenario the built-in default scenario runs; --scenario FILE reads a JSON scenario\n"
    "whose settings replace the default's (--print-default-scenario prints the default as such a\n"
    "file, --print-scenario the scenario after merging, --print-record-layout the chipset record's\n"
    "fields that chipset.record.fields sets by name, --print-platform-contract what a platform must\n"
    "provide for the drivers, as JSON: docs/platform-contract.json). --fv FILE starts the driver images of a\n"
    "firmware volume's files, each when its dependency expression holds, and reports the order.\n"
    "--images [DIR] runs the driver images OrvelleDxe.efi and QuarlSmm.efi of DIR instead of the\n"
    "drivers built into fwsim; without DIR, those that come with fwsim, found beside its executable\n"
    "(../share/orvelle-quarl/firmware of an installation, ../images of a build tree).\n"
    "--trace FILE writes every hardware access, one per line: <time_ns> <op> <width> <address> <value>.\n"
    "Its filters keep a long run's trace small: --trace-event E (an event's index as the summary\n"
    "numbers it, 4 or #4, or its name as the report gives it, e.g. \"software SMI 0xB3\": only the\n"
    "accesses inside such events, with their '#' markers), --trace-op OP (R W IN OUT RDMSR WRMSR\n"
    "CPUID RDTSC DR3) and --trace-range LOW-HIGH (addresses, ports, MSR indexes or CPUID leaves\n"
    "from LOW to HIGH, both included; 0x-hex or decimal; one address alone is a range of one).\n"
    "Filters of different kinds must all hold; a filter given again adds an alternative\n"
    "(--trace-op IN --trace-op OUT: either). They need --trace; lines keep their format.\n"
    "--json FILE writes the facts of each event (time, accesses, delays, waits, register changes,\n"
    "SMU requests, test points, halts, violations, hazards, the image a failed entry unloaded with\n"
    "what still led into it, pool) as JSON; --svg FILE draws them as a timeline, one lane per event.\n"
    "An output that is a regular file is written to a temporary file beside it and put in place\n"
    "when the run is over and every output is whole, so a failure leaves the files that were\n"
    "there; a device, named pipe or descriptor (/dev/fd/N, a process substitution) is written\n"
    "where it is and never replaced. FILE '-' (or /dev/stdout) is standard output for --trace,\n"
    "--json and --svg (the report then goes to standard error) and standard input for\n"
    "--scenario. No output may name an input or another output. Each option is given at most once.\n"
    "fwsim compare A.json B.json [--tolerance-ns N] compares the facts of two runs written by --json:\n"
    "it names A's and B's mode, scenario and version, then every fact that differs, event by event\n"
    "(matched by name and occurrence), and the platform's state. Left out, as they may differ between\n"
    "runs that did the same: the mode, scenario and version themselves, an event's index, debug\n"
    "messages between the host build and the images (built without them), and the SMM image's own\n"
    "SMRAM block (addresses past it are compared less the block); times count as equal within N ns.\n"
    "compare exits 0 when the runs agree, 1 when they differ, 2 when a file cannot be read or is not\n"
    "fwsim's JSON, or its output cannot be written (fwsim compare --help).\n"
    "fwsim attack runs the platform again and again with the OS turned hostile, checks invariants\n"
    "after every event and writes each finding, shrunk, as a scenario file; it exits 0 with no\n"
    "finding, 5 with findings (fwsim attack --help).\n"
    "Exit status: 0 done; 1 an output cannot be written (checked before the run, no report then;\n"
    "or a write failed, standard output included); 2 bad arguments, scenario, volume or images;\n"
    "3 the run passed the simulator's bound on accesses or virtual time (the report says where);\n"
    "4 a driver image crashed (an exception of its code) or hung (no hardware access and no return\n"
    "within a second of CPU time): the machine stops there, as the platform's exception handler\n"
    "stops it, and the report names the exception, the address and the routine.\n";

// The parsed command line.
struct Arguments {
  // ImagesDir holds an empty string when --images came without a folder; Main replaces that with
  // the folder beside the executable.
  std::optional<std::string> ScenarioPath, VolumePath, ImagesDir;
  std::optional<std::string> TracePath, JsonPath, SvgPath;
  bool PrintDefault = false, PrintScenario = false, PrintLayout = false, PrintContract = false;
  bool Help = false, Version = false;
  bool Verbose = false;
  // They are kept as text here and read into a TraceFilter in Main, where a bad one becomes a
  // usage error.
  std::vector<std::string> TraceEvents, TraceOps, TraceRanges;  // --trace's filters, as given
};

// A usage error: the reason, then the synopsis.
int UsageError(std::ostream& Err, const std::string& Reason) {
  // Returns kBadInput, so a caller can return its result directly.
  Err << "fwsim: " << Reason << "\n" << Synopsis << "(fwsim --help describes every option)\n";
  return kBadInput;
}

// CLI11's help without its usage line (the synopsis above says which options go together)
// and with each option's value named plainly.
class HelpFormat : public CLI::Formatter {
 public:
  // No usage line, because --help prints Synopsis right before CLI11's text.
  std::string make_usage(const CLI::App*, std::string) const override { return ""; }
  // Prints " FILE" and the like after an option's name; flags have no type name and get nothing.
  std::string make_option_opts(const CLI::Option* O) const override {
    return O->get_type_name().empty() ? "" : " " + O->get_type_name();
  }
};

// Options collects every option that may be given only once, so Main can refuse repeats. The final
// callback copies the parsed values into A, which must outlive App.
std::unique_ptr<CLI::App> MakeApp(Arguments& A, std::vector<CLI::Option*>& Options) {
  auto App = std::make_unique<CLI::App>(Description, "fwsim");
  // With no name, CLI11 drops its own help flag: -h,--help becomes an ordinary flag below, counted
  // for repeats like the others and answered by Main after the other checks.
  App->set_help_flag();  // handled below, with the rest of the options
  App->footer(Details);
  App->formatter(std::make_shared<HelpFormat>());
  // Every option is taken as often as given and refused below when repeated, with a message
  // that says so.
  auto Value = [&](const char* Name, const char* Kind, const char* What) {
    // TakeAll keeps every occurrence, so count() shows a repeat that Main then refuses, rather
    // than one value silently winning.
    CLI::Option* O = App->add_option(Name)->description(What)->type_name(Kind)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    Options.push_back(O);
    return O;
  };
  auto Flag = [&](const char* Name, const char* What) {
    CLI::Option* O = App->add_flag(Name)->description(What)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    Options.push_back(O);
    return O;
  };
  CLI::Option* Help = Flag("-h,--help", "print this help and exit");
  CLI::Option* Version = Flag("--version", "print fwsim's version and exit");
  CLI::Option* Scenario = Value("--scenario", "FILE", "the scenario to run ('-': standard input)");
  CLI::Option* Volume = Value("--fv", "FILE", "start the drivers from this firmware volume");
  CLI::Option* Images = Value("--images", "[DIR]", "run the driver images of DIR (default: those beside fwsim)");
  // Zero or one value: with none, results() is empty and Text gives an empty string, which means
  // the images beside fwsim.
  Images->expected(0, 1);
  CLI::Option* Trace = Value("--trace", "FILE", "write every hardware access ('-': standard output)");
  CLI::Option* Json = Value("--json", "FILE", "write the facts of each event as JSON ('-': standard output)");
  CLI::Option* Svg = Value("--svg", "FILE", "draw the run as an SVG timeline ('-': standard output)");
  // The trace's filters may be given again and again: each adds an alternative of its kind.
  auto Filter = [&](const char* Name, const char* Kind, const char* What, std::vector<std::string>& Into) {
    // The filters are not put in Options, so they may repeat; each occurrence takes one value and
    // appends it to Into.
    return App->add_option(Name, Into)->description(What)->type_name(Kind)->expected(1)->take_all();
  };
  CLI::Option* TraceEvent =
      Filter("--trace-event", "E", "trace only inside this event (index or name; repeatable)", A.TraceEvents);
  CLI::Option* TraceOp = Filter("--trace-op", "OP", "trace only this operation (repeatable)", A.TraceOps);
  CLI::Option* TraceRange =
      Filter("--trace-range", "LOW-HIGH", "trace only these addresses (repeatable)", A.TraceRanges);
  CLI::Option* Verbose = Flag("--verbose", "list every hazard, repeated debug message and event instead of grouping them");
  CLI::Option* PrintDefault = Flag("--print-default-scenario", "print the built-in default scenario and exit");
  CLI::Option* PrintScenario = Flag("--print-scenario", "print the scenario after merging and exit");
  CLI::Option* PrintLayout = Flag("--print-record-layout", "print the chipset record's fields and exit");
  CLI::Option* PrintContract =
      Flag("--print-platform-contract", "print what a platform must provide for the drivers (JSON) and exit");
  // The printing options print and run nothing: no output or other start goes with them.
  for (CLI::Option* Print : {PrintDefault, PrintScenario, PrintLayout, PrintContract}) {
    // CLI11 throws a ParseError when two excluded options meet, and Main turns that into a usage
    // error.
    for (CLI::Option* Other : {Volume, Images, Trace, Json, Svg, TraceEvent, TraceOp, TraceRange}) Print->excludes(Other);
  }
  // The printing options also exclude one another; --print-scenario alone goes with --scenario,
  // since it prints the merged scenario.
  PrintDefault->excludes(Scenario)->excludes(PrintScenario)->excludes(PrintLayout)->excludes(PrintContract);
  PrintLayout->excludes(Scenario)->excludes(PrintScenario)->excludes(PrintContract);
  PrintContract->excludes(Scenario)->excludes(PrintScenario);
  // Runs after a successful parse; the option pointers are captured by value and A by reference.
  App->final_callback([=, &A] {
    // Absent gives nullopt, given without a value gives an empty string, and otherwise the first
    // value is used (repeats are refused later).
    auto Text = [](CLI::Option* O) -> std::optional<std::string> {
      if (O->count() == 0) return std::nullopt;
      return O->results().empty() ? std::string() : O->results().front();
    };
    A.Help = Help->count() != 0;
    A.Version = Version->count() != 0;
    A.ScenarioPath = Text(Scenario);
    A.VolumePath = Text(Volume);
    A.ImagesDir = Text(Images);
    A.TracePath = Text(Trace);
    A.JsonPath = Text(Json);
    A.SvgPath = Text(Svg);
    A.Verbose = Verbose->count() != 0;
    A.PrintDefault = PrintDefault->count() != 0;
    A.PrintScenario = PrintScenario->count() != 0;
    A.PrintLayout = PrintLayout->count() != 0;
    A.PrintContract = PrintContract->count() != 0;
  });
  return App;
}

// The status after printing to standard output only: 1, said on Err, when it was not written.
int Printed(std::ostream& Out, std::ostream& Err) {
  // The flush's stream tests false once a write has failed, so one check covers everything printed
  // before it.
  if (Out.flush()) return kDone;
  Err << "fwsim: writing standard output failed\n";
  return kOutputFailed;
}

// ": reason", or nothing when there is none.
std::string Because(const std::string& Why) { return Why.empty() ? "" : ": " + Why; }

// Reads a whole input file ("-": In). False, with the reason in Why, when it cannot be read.
bool ReadInput(const std::string& Path, std::istream& In, std::string& Text, std::string& Why) {
  // Cleared first, so Text holds only this input.
  Text.clear();
  if (Path != "-") return ToolStreams::ReadWholeFile(Path, Text, Why);
  try {
    // Reads to the end; failbit and eofbit at the end are normal, so only badbit marks a failed
    // read.
    Text.assign(std::istreambuf_iterator<char>(In), {});
    return !In.bad();
  } catch (const std::exception& E) {
    Why = E.what();  // e.g. a folder: the read itself fails
    return false;
  }
}

const char* const CompareHelp =
    "usage: fwsim compare A.json B.json [--tolerance-ns N]\n"
    "Compares the facts of two fwsim runs (fwsim --json) and names every difference: A's and B's mode,\n"
    "scenario and version first, then per event (matched by name and occurrence: the second\n"
    "'software SMI 0xB3' of A with the second of B) each fact that differs, how many times it repeated\n"
    "included, the events only one run has,\n"
    "and the platform's state (device lists, HubConfig, hub registers, MMIO ranges, dispatch, ...).\n"
    "Not compared, as they may differ between runs that did the same:\n"
    "  the mode, scenario and fwsim version (shown first);\n"
    "  an event's index (events are matched by name; a moved event's heading gives its index in B);\n"
    "  debug messages when one run is of the host build and the other of the images, which are built\n"
    "  without them;\n"
    "  the SMRAM block the SMM core places QuarlSmm's image in (smm_image_block): SMRAM addresses past\n"
    "  it are compared less the block's size;\n"
    "  a crash's address (where the image was mapped): its offset in the image is compared.\n"
    "  --tolerance-ns N: times in nanoseconds that differ by at most N count as equal (default 0).\n"
    "Exit status: 0 the runs agree; 1 they differ; 2 a file cannot be read or is not fwsim's JSON,\n"
    "a usage error, or standard output cannot be written.\n";

// fwsim compare A.json B.json [--tolerance-ns N]
int CompareMain(int argc, const char* const* argv, std::ostream& Out, std::ostream& Err) {
  std::vector<std::string> Files;
  CompareOptions O;
  bool Tolerance = false;
  // A first pass, so that --help anywhere wins over arguments that would otherwise be refused.
  for (int I = 2; I < argc; ++I) {
    if (std::strcmp(argv[I], "--help") == 0 || std::strcmp(argv[I], "-h") == 0) {
      Out << CompareHelp;
      return Out.flush() ? kDone : (Err << "fwsim compare: writing standard output failed\n", kBadInput);
    }
  }
  for (int I = 2; I < argc; ++I) {
    // Accepted once and only with a value after it; a second --tolerance-ns, or one last on the
    // line, falls to the "not an option" branch.
    if (std::strcmp(argv[I], "--tolerance-ns") == 0 && I + 1 < argc && !Tolerance) {
      const std::string N = argv[++I];
      // At most 18 digits keeps stoull within 64 bits (10^18 - 1 < 2^64); signs and spaces are
      // refused.
      if (N.empty() || N.size() > 18 || N.find_first_not_of("0123456789") != std::string::npos) {
        Err << "fwsim compare: --tolerance-ns takes a number of nanoseconds, not \"" << N << "\"\n";
        return kBadInput;
      }
      O.ToleranceNs = std::stoull(N);
      Tolerance = true;
    } else if (argv[I][0] == '-' && argv[I][1] != 0) {
      Err << "fwsim compare: " << argv[I] << ": not an option of compare (usage: fwsim compare A.json B.json "
             "[--tolerance-ns N])\n";
      return kBadInput;
    } else {
      Files.push_back(argv[I]);
    }
  }
  if (Files.size() != 2) {
    Err << "fwsim compare: two JSON files needed (usage: fwsim compare A.json B.json [--tolerance-ns N])\n";
    return kBadInput;
  }
  // CompareFiles's status passes through unless standard output could not be written.
  const int Status = CompareFiles(Files[0], Files[1], O, Out, Err);
  // Status 1 says "different" only: an output that cannot be written is trouble, as a bad file.
  if (!Out.flush()) {
    Err << "fwsim compare: writing standard output failed\n";
    return kCompareBadInput;
  }
  return Status;
}

}  // namespace

// The subcommands are chosen by argv[1] before CLI11 sees the line. Otherwise the order is: parse,
// refuse repeats, read the filters, check option conflicts, answer help and version, then print or
// run. In supplies a scenario given as "-".
int Main(int argc, const char* const* argv, std::ostream& Out, std::ostream& Err, std::istream& In) {
  if (argc >= 2 && std::strcmp(argv[1], "compare") == 0) return CompareMain(argc, argv, Out, Err);
  if (argc >= 2 && std::strcmp(argv[1], "attack") == 0) return Attack::Main(argc, argv, Out, Err);
  Arguments A;
  std::vector<CLI::Option*> Options;
  std::unique_ptr<CLI::App> App = MakeApp(A, Options);
  try {
    App->parse(argc, argv);
  } catch (const CLI::ParseError& E) {
    return UsageError(Err, E.what());
  }
  // For example, --json a --json b gives "--json is given 2 times; give it once".
  for (CLI::Option* O : Options) {
    if (O->count() > 1) {
      return UsageError(Err, "--" + O->get_lnames().front() + " is given " + std::to_string(O->count()) +
                                 " times; give it once");
    }
  }
  TraceFilter Filter;
  {
    // Each filter text goes to the parser of its kind; the first one it cannot read ends the run
    // with its reason.
    const std::pair<const char*, const std::vector<std::string>*> Given[] = {
        {"--trace-event", &A.TraceEvents}, {"--trace-op", &A.TraceOps}, {"--trace-range", &A.TraceRanges}};
    for (const auto& [Flag, Texts] : Given) {
      for (const std::string& T : *Texts) {
        std::string Why;
        const bool Read = std::string(Flag) == "--trace-event" ? Filter.AddEvent(T, Why)
                          : std::string(Flag) == "--trace-op"  ? Filter.AddOp(T, Why)
                                                               : Filter.AddRange(T, Why);
        if (!Read) return UsageError(Err, std::string(Flag) + ": " + Why);
      }
      // Checked after the texts are read, so a malformed filter is reported before a missing
      // --trace.
      if (!Texts->empty() && !A.TracePath) return UsageError(Err, std::string(Flag) + " filters the trace: it needs --trace FILE");
    }
  }
  if (A.VolumePath && A.ImagesDir) {
    return UsageError(Err, "--fv runs the images of the volume's files; --images cannot name others");
  }
  // Help comes before version and before anything is read or opened.
  if (A.Help) {
    Out << Synopsis << "\n" << App->help();
    // Where the firmware and the scenario examples that came with this fwsim are.
    const std::string Firmware = FirmwareFolder(), Examples = ExamplesFolder();
    Out << "Images beside this fwsim: " << (Firmware.empty() ? "none found" : Firmware) << "\n"
        << "Scenario examples: " << (Examples.empty() ? "none found" : Examples + " (--scenario " + Examples + "/no-hub.json)")
        << "\n";
    return Printed(Out, Err);
  }
  if (A.Version) {
    Out << "fwsim " << FW_VERSION << "\n";
    return Printed(Out, Err);
  }
  // --images without a folder: the images that came with fwsim, found beside the executable.
  if (A.ImagesDir && A.ImagesDir->empty()) {
    std::string Looked;
    // FirmwareFolder reports through Looked where it searched, for the message below.
    A.ImagesDir = FirmwareFolder(&Looked);
    if (A.ImagesDir->empty()) {
      Err << "fwsim: --images without a folder runs the images that come with fwsim, but none is in " << Looked
          << "; name the folder: --images DIR\n";
      return kBadInput;
    }
  }

  // No two outputs on one file, and no output over an input: the later write would destroy
  // the earlier one's data. Files are compared by device and inode, so no spelling of a path
  // (a link, "..", /dev/fd/N) gets past. Standard output takes one output at most.
  {
    // Inputs come first in Named, so a clash between an output and an input always names the input
    // in It->second.
    std::map<std::string, std::string> Taken;  // file key -> the option that names it
    const std::pair<const char*, const std::optional<std::string>*> Named[] = {
        {"--scenario", &A.ScenarioPath}, {"--fv", &A.VolumePath},  {"--trace", &A.TracePath},
        {"--json", &A.JsonPath},         {"--svg", &A.SvgPath}};
    for (const auto& [Flag, Path] : Named) {
      if (!*Path) continue;
      const bool Input = std::string(Flag) == "--scenario" || std::string(Flag) == "--fv";
      // Standard input and standard output are different streams.
      std::string Key;
      if (**Path == "-") {
        Key = Input ? "stdin" : "stdout";
      } else if (!Input && ToolStreams::IsStandardOutputFile(**Path)) {
        Key = "stdout";
      } else {
        Key = ToolStreams::FileKey(**Path);
      }
      if (Key.empty()) continue;  // a terminal or /dev/null: nothing there can be lost
      auto [It, New] = Taken.emplace(Key, Flag);
      // Two inputs on one file are refused without a reason, since neither gets destroyed.
      if (!New) {
        const bool OverInput = It->second == std::string("--scenario") || It->second == std::string("--fv");
        return UsageError(Err, It->second + " and " + Flag + " name the same file " + **Path +
                                   (Input           ? ""
                                    : OverInput     ? "; writing it would destroy the input"
                                                    : "; each output needs a file of its own"));
      }
    }
  }

  if (A.PrintDefault) {
    Out << Scenario::Default().ToJson();
  } else if (A.PrintLayout) {
    Out << ChipsetRecordLayoutText();
  } else if (A.PrintContract) {
    Out << PlatformContractText();
  }
  // The printing options end here without a scenario, a volume or a run.
  if (A.PrintDefault || A.PrintLayout || A.PrintContract) return Printed(Out, Err);

  // Without --scenario the default runs; with it, the scenario read from the file replaces S, and
  // a ScenarioError becomes exit status 2.
  Scenario S = Scenario::Default();
  if (A.ScenarioPath) {
    const std::string& Path = *A.ScenarioPath;
    const std::string Name = Path == "-" ? "standard input" : Path;
    std::string Text, Why;
    if (!ReadInput(Path, In, Text, Why)) {
      Err << "fwsim: cannot read the scenario " << Name << Because(Why) << "\n";
      return kBadInput;
    }
    try {
      S = Scenario::FromJson(Text);
    } catch (const ScenarioError& E) {
      Err << "fwsim: " << Name << ": " << E.what() << "\n";
      return kBadInput;
    }
  }
  // Printed after the file is read, so it shows what would run.
  if (A.PrintScenario) {
    Out << S.ToJson();
    return Printed(Out, Err);
  }

  std::optional<Fv::Volume> Volume;
  if (A.VolumePath) {
    const std::string& Path = *A.VolumePath;
    std::vector<uint8_t> Bytes;
    std::string Why;
    // The volume is read and parsed before any output is opened, so a bad volume leaves every
    // output untouched.
    if (!ToolStreams::ReadWholeFile(Path, Bytes, Why)) {
      Err << "fwsim: cannot read the volume " << Path << Because(Why) << "\n";
      return kBadInput;
    }
    try {
      Volume = Fv::ParseVolume(Bytes);
    } catch (const Fv::FormatError& E) {
      Err << "fwsim: " << Path << ": " << E.what() << "\n";
      return kBadInput;
    }
  }

  Sim::Platform Platform;
  std::unique_ptr<ImageDrivers> Images;
  if (A.ImagesDir || Volume) {
    try {
      // The images come from the volume's files, or else from the folder.
      Images = Volume ? VolumeImages(Platform, *Volume) : std::make_unique<ImageDrivers>(Platform, *A.ImagesDir);
    } catch (const Sim::ImageError& E) {
      Err << "fwsim: " << E.what() << "\n";
      return kBadInput;
    }
  }

  // Every output is made before the run, so one that cannot be written fails at once.
  std::optional<ToolStreams::OutputFile> Trace, Json, Svg;
  // Only constructed here; nothing is opened until Open below.
  if (A.TracePath) Trace.emplace(*A.TracePath);
  if (A.JsonPath) Json.emplace(*A.JsonPath);
  if (A.SvgPath) Svg.emplace(*A.SvgPath);
  std::optional<ToolStreams::OutputFile>* Outputs[] = {&Trace, &Json, &Svg};
  bool ToStandardOutput = false;
  for (auto* O : Outputs) {
    if (!*O) continue;
    std::string Why;
    // Out is handed over so that "-" can write to standard output; the first output that cannot be
    // opened ends the run before it starts.
    if (!(*O)->Open(Out, Why)) {
      Err << "fwsim: cannot write " << (*O)->Target() << Because(Why) << "\n";
      return kOutputFailed;
    }
    ToStandardOutput = ToStandardOutput || (*O)->IsStandardOutput();
  }
  // Standard output carries an output: the report goes to standard error.
  std::ostream& Report = ToStandardOutput ? Err : Out;

  // Without images or a volume, the drivers built into fwsim run.
  const DriverStart Start = Images ? Images->Start() : HostDrivers();
  // Only the facts of each event are kept; the trace goes straight to its file.
  Platform.bus.TraceEnabled = false;
  // A filtered trace is written by its own listener; the bus writes an unfiltered one itself.
  std::optional<FilteredTrace> Filtered;
  // Either the listener writes matching accesses, or the bus writes every access to the stream
  // itself; never both.
  if (Trace && !Filter.Empty()) {
    Filtered.emplace(Platform.bus, Filter, Trace->Stream());
  } else if (Trace) {
    Platform.bus.TraceStream = &Trace->Stream();
  }
  ReportHeader Header;
  if (A.VolumePath) {
    Header.Mode = "volume " + *A.VolumePath;
  } else if (A.ImagesDir) {
    Header.Mode = "images " + *A.ImagesDir;
  }
  if (A.ScenarioPath) Header.Scenario = *A.ScenarioPath == "-" ? "standard input" : *A.ScenarioPath;
  Header.Verbose = A.Verbose;
  const RunFacts Facts = RunScenario(Platform, S, Report, Volume ? &*Volume : nullptr, &Start, &Header);
  // Detached before the outputs are finished, so the bus holds no pointer to a stream whose file
  // may be closed.
  Platform.bus.TraceStream = nullptr;
  // Counted before Filtered is reset below, because the count lives in the listener.
  const uint64_t TraceLines = Filtered ? Filtered->LinesWritten() : Platform.bus.TraceLinesWritten();
  if (Filtered) {
    // Said, not refused: which events a run has is known only once it ran.
    for (const std::string& E : Filtered->Unmatched()) Err << "fwsim: --trace-event " << E << ": no such event in this run\n";
    // Destroying the listener removes it from the bus before the outputs are finished.
    Filtered.reset();
  }

  if (Json) WriteJson(Facts, Json->Stream(), &Header);
  if (Svg) WriteSvg(Facts, Svg->Stream());
  // Whole outputs only: when one failed, none replaces its target.
  int Status = kDone;
  bool Whole = true;
  for (auto* O : Outputs) {
    std::string Why;
    if (*O && !(*O)->Finish(Why)) {
      Whole = false;
      Err << "fwsim: writing " << ((*O)->IsStandardOutput() ? "standard output" : (*O)->Target())
          << " failed" << Because(Why) << "\n";
      Status = kOutputFailed;
    }
  }
  for (auto* O : Outputs) {
    if (!*O) continue;
    std::string Why;
    // After a failure, the outputs not yet handled are discarded; if a Commit fails, those
    // committed before it stay in place.
    if (Status != kDone) {
      (*O)->Discard();
    } else if (!(*O)->Commit(Why)) {
      Err << "fwsim: cannot put " << (*O)->Target() << " in place" << Because(Why) << "\n";
      Status = kOutputFailed;
    }
  }
  if (!Whole) {
    Err << "fwsim: no output file was replaced\n";
  } else if (Status == kDone) {
    // Summary lines only for outputs written to files; one on standard output would mix with the
    // report.
    if (Trace && !Trace->IsStandardOutput()) {
      Report << "\nTrace: " << TraceLines << " lines written to " << Trace->Target() << "\n";
    }
    if (Json && !Json->IsStandardOutput()) {
      Report << "Facts: " << Facts.EventTotal() << " events written to " << Json->Target() << " as JSON\n";
    }
    if (Svg && !Svg->IsStandardOutput()) {
      Report << "Timeline: " << Facts.Events.size() << " lanes drawn in " << Svg->Target() << "\n";
    }
  }
  // A failed flush here covers the report and any output written to standard output.
  if (!Out.flush()) {
    if (Whole) Err << "fwsim: writing standard output failed\n";  // else said above
    Status = kOutputFailed;
  }
  // The run's own statuses come last, so an output failure (1) hides them; the bound is checked
  // before the crash.
  if (!Facts.BoundExceeded.empty() && Status == kDone) Status = kRunBound;
  if (Facts.Crash() != nullptr && Status == kDone) Status = kDriverCrashed;
  return Status;
}

// With an empty input stream, a scenario given as "-" reads as empty text.
int Main(int argc, const char* const* argv, std::ostream& Out, std::ostream& Err) {
  std::istringstream NoInput;
  return Main(argc, argv, Out, Err, NoInput);
}

}  // namespace Fwsim
