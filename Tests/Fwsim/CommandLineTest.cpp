// SPDX-License-Identifier: BSD-2-Clause-Patent
// fwsim's command line: usage errors with their reasons, outputs that never lose data (one
// file per output, files replaced only when whole, standard output checked and usable as an
// output), scenarios read from standard input, printed after merging, and the chipset record
// set by field name.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <streambuf>

#include "Simulator/Firmware/QuarlChipsetConfig.h"
#include "Tests/Fwsim/FwsimFixture.h"
#include "Tools/Common/ToolStreams.h"

namespace {

class FwsimCommandLineTest : public FwsimFixture {
 protected:
  // A folder of this test's own, removed with what is in it when the test ends.
  std::string TempFolder() {
    const std::string P = TempPath("folder");
    std::filesystem::create_directory(P);
    Folders_.push_back(P);
    return P;
  }
  void TearDown() override {
    for (const std::string& F : Folders_) std::filesystem::remove_all(F);
    FwsimFixture::TearDown();
  }
  static FwsimRun RunWithInput(const std::vector<std::string>& Args, const std::string& Input) {
    std::vector<const char*> Argv{"fwsim"};
    for (const std::string& A : Args) Argv.push_back(A.c_str());
    std::istringstream In(Input);
    std::ostringstream Out, Err;
    const int Status = Fwsim::Main(static_cast<int>(Argv.size()), Argv.data(), Out, Err, In);
    return {Status, Out.str(), Err.str()};
  }
  static std::string FirstLine(const std::string& Text) { return Text.substr(0, Text.find('\n')); }

 private:
  std::vector<std::string> Folders_;
};

// A stream buffer that takes nothing, as a full disk or a closed pipe.
class RefusingBuffer : public std::streambuf {
 protected:
  int_type overflow(int_type) override { return traits_type::eof(); }
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

// Each usage error exits 2 before anything runs, and its first line names the reason.
TEST_F(FwsimCommandLineTest, UsageErrorsNameTheirReason) {
  struct Case {
    std::vector<std::string> Args;
    std::vector<std::string> Named;  // texts the first line of the message holds
  };
  const Case Cases[] = {
      {{"--bogus"}, {"--bogus"}},
      {{"stray"}, {"stray"}},
      {{"--trace"}, {"--trace"}},
      {{"--trace", "a.tr", "--trace", "b.tr"}, {"--trace", "2 times"}},
      {{"--scenario", "a.json", "--scenario", "a.json"}, {"--scenario", "2 times"}},
      {{"--print-default-scenario", "--print-default-scenario"}, {"--print-default-scenario", "2 times"}},
      {{"--version", "--version"}, {"--version", "2 times"}},
      {{"--print-default-scenario", "--scenario", "a.json"}, {"--print-default-scenario", "--scenario"}},
      {{"--print-default-scenario", "--trace", "a.tr"}, {"--print-default-scenario", "--trace"}},
      {{"--print-record-layout", "--scenario", "a.json"}, {"--print-record-layout", "--scenario"}},
      {{"--print-scenario", "--json", "a.json"}, {"--print-scenario", "--json"}},
      {{"--print-scenario", "--print-default-scenario"}, {"--print-scenario", "--print-default-scenario"}},
      {{"--fv", "a.fv", "--images"}, {"--fv", "--images"}},
  };
  for (const Case& C : Cases) {
    std::string Joined;
    for (const std::string& A : C.Args) Joined += A + " ";
    SCOPED_TRACE(Joined);
    const FwsimRun R = Run(C.Args);
    EXPECT_EQ(R.Status, 2);
    EXPECT_EQ(R.Out, "");
    const std::string Line = FirstLine(R.Err);
    EXPECT_EQ(Line.rfind("fwsim: ", 0), 0u) << R.Err;
    for (const std::string& N : C.Named) EXPECT_NE(Line.find(N), std::string::npos) << N << " in " << Line;
    // Not the whole help: the reason, the synopsis and a pointer to --help.
    EXPECT_NE(R.Err.find("usage: fwsim"), std::string::npos);
    EXPECT_EQ(R.Err.find("Exit status"), std::string::npos);
  }
}

TEST_F(FwsimCommandLineTest, VersionAndHelp) {
  const FwsimRun V = Run({"--version"});
  EXPECT_EQ(V.Status, 0);
  EXPECT_EQ(V.Out, std::string("fwsim ") + FW_VERSION + "\n");
  EXPECT_EQ(V.Err, "");
  const FwsimRun H = Run({"--help"});
  EXPECT_EQ(H.Status, 0);
  for (const char* Option : {"--scenario", "--fv", "--images", "--trace", "--json", "--svg", "--print-default-scenario",
                             "--print-scenario", "--print-record-layout", "--print-platform-contract", "--version",
                             "Exit status"}) {
    EXPECT_NE(H.Out.find(Option), std::string::npos) << Option;
  }
}

// Two outputs on one file are refused before the run, however the file is spelt, and so is an
// output over an input; the file stays as it was.
TEST_F(FwsimCommandLineTest, TwoOutputsOnOneFileAreRefused) {
  const std::string Folder = TempFolder();
  const std::string Same = Folder + "/same.out";
  std::ofstream(Same) << "earlier";
  const std::string Scenario = WriteScenario("{}");
  const std::vector<std::vector<std::string>> Cases = {
      {"--trace", Same, "--json", Same},
      {"--json", Same, "--svg", Folder + "/./same.out"},
      {"--trace", Same, "--svg", Folder + "/../" + std::filesystem::path(Folder).filename().string() + "/same.out"},
      {"--trace", "-", "--json", "-"},
      {"--scenario", Scenario, "--json", Scenario},
  };
  for (const std::vector<std::string>& Args : Cases) {
    SCOPED_TRACE(Args[1] + " / " + Args[3]);
    const FwsimRun R = Run(Args);
    EXPECT_EQ(R.Status, 2);
    EXPECT_EQ(R.Out, "");
    EXPECT_NE(FirstLine(R.Err).find("name the same file"), std::string::npos) << R.Err;
    EXPECT_NE(FirstLine(R.Err).find(Args[0]), std::string::npos) << R.Err;
    EXPECT_NE(FirstLine(R.Err).find(Args[2]), std::string::npos) << R.Err;
  }
  EXPECT_EQ(Read(Same), "earlier");
  EXPECT_EQ(Read(Scenario), "{}");
}

// An output that cannot be made leaves the others' files as they were: nothing is truncated
// before the run.
TEST_F(FwsimCommandLineTest, AnOutputThatCannotBeMadeTouchesNoOtherFile) {
  const std::string Folder = TempFolder();
  const std::string Keep = Folder + "/keep.tr";
  std::ofstream(Keep) << "a trace kept from before\n";
  const FwsimRun R = Run({"--svg", "/nonexistent/x.svg", "--trace", Keep});
  EXPECT_EQ(R.Status, 1);
  EXPECT_EQ(R.Out, "");
  EXPECT_NE(R.Err.find("cannot write /nonexistent/x.svg"), std::string::npos) << R.Err;
  EXPECT_EQ(Read(Keep), "a trace kept from before\n");
  // A folder named as an output is refused the same way.
  const FwsimRun F = Run({"--json", Folder, "--trace", Keep});
  EXPECT_EQ(F.Status, 1);
  EXPECT_NE(F.Err.find("cannot write " + Folder), std::string::npos) << F.Err;
  EXPECT_EQ(Read(Keep), "a trace kept from before\n");
  // Nothing but the file that was there is left in the folder.
  size_t Entries = 0;
  for (const auto& E : std::filesystem::directory_iterator(Folder)) Entries += E.path() == Keep ? 1 : 100;
  EXPECT_EQ(Entries, 1u);
}

// A write that fails during the run (here the file size limit, as a full disk) fails the run
// with status 1 and replaces no file: the trace and JSON of before are still whole, and no
// temporary file is left beside them. Without the failure the same run replaces both.
TEST_F(FwsimCommandLineTest, AFailedWriteReplacesNoFile) {
  const std::string Folder = TempFolder();
  const std::string Trace = Folder + "/run.tr", Json = Folder + "/run.json";
  std::ofstream(Trace) << "old trace\n";
  std::ofstream(Json) << "{\"old\": true}\n";

  struct rlimit Before {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &Before), 0);
  void (*OldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
  struct rlimit Small = Before;
  Small.rlim_cur = 64 * 1024;  // the default run's trace is megabytes
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &Small), 0);
  const FwsimRun R = Run({"--trace", Trace, "--json", Json});
  setrlimit(RLIMIT_FSIZE, &Before);
  signal(SIGXFSZ, OldHandler);

  EXPECT_EQ(R.Status, 1);
  EXPECT_NE(R.Err.find("writing " + Trace + " failed"), std::string::npos) << R.Err;
  EXPECT_NE(R.Err.find("no output file was replaced"), std::string::npos) << R.Err;
  EXPECT_EQ(Read(Trace), "old trace\n");
  EXPECT_EQ(Read(Json), "{\"old\": true}\n");
  std::set<std::string> Names;
  for (const auto& E : std::filesystem::directory_iterator(Folder)) Names.insert(E.path().filename().string());
  EXPECT_EQ(Names, (std::set<std::string>{"run.tr", "run.json"}));

  const FwsimRun Good = Run({"--trace", Trace, "--json", Json});
  EXPECT_EQ(Good.Status, 0) << Good.Err;
  EXPECT_NE(Read(Trace), "old trace\n");
  EXPECT_TRUE(nlohmann::json::parse(Read(Json)).contains("events"));
}

// A failed write to standard output is an error (status 1), whatever wrote it.
TEST_F(FwsimCommandLineTest, AFailedWriteToStandardOutputIsAnError) {
  for (const std::vector<std::string>& Args :
       std::vector<std::vector<std::string>>{{}, {"--print-default-scenario"}, {"--print-record-layout"},
                                             {"--print-platform-contract"}, {"--version"}, {"--help"}, {"--json", "-"}}) {
    SCOPED_TRACE(Args.empty() ? "(no arguments)" : Args[0]);
    std::vector<const char*> Argv{"fwsim"};
    for (const std::string& A : Args) Argv.push_back(A.c_str());
    RefusingBuffer Full;
    std::ostream Out(&Full);
    std::ostringstream Err;
    std::istringstream In;
    EXPECT_EQ(Fwsim::Main(static_cast<int>(Argv.size()), Argv.data(), Out, Err, In), 1);
    EXPECT_NE(Err.str().find("writing standard output failed"), std::string::npos) << Err.str();
  }
  // The close of the process's standard output is checked the same way (/dev/full takes the
  // bytes into its buffer and refuses them when it is flushed).
  std::FILE* Full = std::fopen("/dev/full", "w");
  ASSERT_NE(Full, nullptr);
  std::fputs("a report\n", Full);
  std::string Why;
  EXPECT_FALSE(ToolStreams::FinishStream(Full, Why));
  EXPECT_EQ(Why, std::strerror(ENOSPC));
  std::FILE* Fine = std::fopen("/dev/null", "w");
  ASSERT_NE(Fine, nullptr);
  std::fputs("a report\n", Fine);
  EXPECT_TRUE(ToolStreams::FinishStream(Fine, Why));
}

// "-" is standard output for --trace, --json and --svg (the report then goes to standard
// error, so standard output holds the output alone) and standard input for --scenario.
TEST_F(FwsimCommandLineTest, DashIsStandardOutputAndStandardInput) {
  ASSERT_FALSE(std::filesystem::exists("-"));
  const std::string JsonPath = TempPath("file.json");
  const FwsimRun JsonToFile = Run({"--json", JsonPath});
  const FwsimRun Json = Run({"--json", "-"});
  EXPECT_EQ(Json.Status, 0);
  EXPECT_TRUE(nlohmann::json::parse(Json.Out).contains("events"));  // nothing but the JSON
  EXPECT_EQ(Json.Out, Read(JsonPath));
  // The report, on standard error, is the one a run without "-" prints.
  EXPECT_EQ(Json.Err + "Facts: ", JsonToFile.Out.substr(0, JsonToFile.Out.rfind("Facts: ") + 7));

  const std::string TracePath = TempPath("file.tr");
  const FwsimRun ToFile = Run({"--trace", TracePath});
  const FwsimRun Trace = Run({"--trace", "-"});
  EXPECT_EQ(Trace.Status, 0);
  EXPECT_EQ(Trace.Out, Read(TracePath));
  EXPECT_FALSE(Trace.Out.empty());

  const std::string SvgPath = TempPath("file.svg");
  Run({"--svg", SvgPath});
  const FwsimRun Svg = Run({"--svg", "-"});
  EXPECT_EQ(Svg.Status, 0);
  EXPECT_EQ(Svg.Out, Read(SvgPath));
  EXPECT_NE(Svg.Out.find("<svg"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists("-"));

  // The scenario from standard input: the hub name it sets leaves OrvelleDxe idle.
  const FwsimRun FromInput = RunWithInput({"--scenario", "-"}, R"({"orvelle": {"hub_name": "orvelle"}})");
  const FwsimRun FromFile = Run({"--scenario", WriteScenario(R"({"orvelle": {"hub_name": "orvelle"}})")});
  EXPECT_EQ(FromInput.Status, 0);
  // The same report from the summary on; the header names where the scenario came from.
  auto Body = [](const std::string& R) { return R.substr(std::min(R.size(), R.find("\n== Summary =="))); };
  EXPECT_NE(FromInput.Out.find("\nScenario: standard input\n"), std::string::npos);
  EXPECT_EQ(Body(FromInput.Out), Body(FromFile.Out));
  EXPECT_NE(Body(FromInput.Out), Body(Run({}).Out));
  const FwsimRun Bad = RunWithInput({"--scenario", "-"}, "{\"orvelle\": 1}");
  EXPECT_EQ(Bad.Status, 2);
  EXPECT_NE(Bad.Err.find("standard input: "), std::string::npos) << Bad.Err;
}

// The chipset record's fields by the names of the record's layout, at the offsets and widths
// the record defines.
TEST_F(FwsimCommandLineTest, PrintRecordLayoutListsTheFieldsWithTheirOffsets) {
  const FwsimRun R = Run({"--print-record-layout"});
  EXPECT_EQ(R.Status, 0);
  std::map<std::string, std::pair<unsigned, unsigned>> Fields;  // name -> offset, bits
  const std::regex Line(R"(^0x([0-9A-F]{3}) +(\d+)  (\S+)$)");
  std::istringstream In(R.Out);
  for (std::string L; std::getline(In, L);) {
    std::smatch M;
    if (std::regex_match(L, M, Line)) Fields[M[3]] = {std::stoul(M[1], nullptr, 16), std::stoul(M[2])};
  }
  // 6 record fields and 29 per controller block.
  EXPECT_EQ(Fields.size(), 6u + 2 * 29u);
  const std::map<std::string, std::pair<unsigned, unsigned>> Expected = {
      {"GlobalValue4C", {0x5E, 32}},           {"Set16D8Bit16", {0x79, 8}},
      {"Set16F8Bit16", {0x7B, 8}},             {"XHCI0.Enable", {0x7C, 8}},
      {"XHCI0.PortDisableMask", {0x90, 8}},    {"XHCI0.PortModeCodes", {0x91, 16}},
      {"XHCI0.Mode1Value", {0x7F, 32}},        {"XHCI0.DisableWhenNoDevice", {0xAC, 8}},
      {"XHCI1.Enable", {0xBF, 8}},             {"XHCI1.Mode", {0xCE, 32}},
      {"XHCI1.PortB", {0xBF + 0x2B, 8}},       {"SecondaryBus", {0x22C, 8}},
      {"BridgeAddress", {0x22E, 32}},
  };
  for (const auto& [Name, Where] : Expected) {
    ASSERT_TRUE(Fields.count(Name)) << Name;
    EXPECT_EQ(Fields[Name], Where) << Name;
  }
}

TEST_F(FwsimCommandLineTest, RecordFieldsAreSetByName) {
  const Fwsim::Scenario S = Fwsim::Scenario::FromJson(R"({"chipset": {"record": {"fields": {
      "XHCI0.PortDisableMask": "0xF0", "XHCI1.Mode": "0x01020304", "XHCI1.PortModeCodes": 43981}}}})");
  std::vector<uint8_t> Expected = Sim::QuarlChipsetConfig::DefaultRecord();
  Expected[0x90] = 0xF0;
  Expected[0xCE] = 0x04, Expected[0xCF] = 0x03, Expected[0xD0] = 0x02, Expected[0xD1] = 0x01;
  Expected[0xD4] = 0xCD, Expected[0xD5] = 0xAB;  // 43981 = 0xABCD, little-endian
  EXPECT_EQ(S.ChipsetRecord(), Expected);

  // Fields go after the patches, so a field wins over a patch of the same byte.
  const Fwsim::Scenario Both = Fwsim::Scenario::FromJson(R"({"chipset": {"record": {
      "patches": [{"offset": "0x90", "bytes": "11 22"}], "fields": {"XHCI0.PortDisableMask": 5}}}})");
  EXPECT_EQ(Both.ChipsetRecord()[0x90], 5);
  EXPECT_EQ(Both.ChipsetRecord()[0x91], 0x22);

  struct Bad {
    const char* Json;
    const char* Field;
    const char* What;
  };
  const Bad Cases[] = {
      {R"({"chipset": {"record": {"fields": {"XHCI2.Mode": 1}}}})", "chipset.record.fields.XHCI2.Mode", "no such field"},
      {R"({"chipset": {"record": {"fields": {"PortDisableMask": 1}}}})", "chipset.record.fields.PortDisableMask", "no such field"},
      {R"({"chipset": {"record": {"fields": {"XHCI0.PortDisableMask": "0x100"}}}})",
       "chipset.record.fields.XHCI0.PortDisableMask", "above the largest allowed, 255"},
      {R"({"chipset": {"record": {"fields": {"XHCI0.PortModeCodes": 65536}}}})",
       "chipset.record.fields.XHCI0.PortModeCodes", "above the largest allowed, 65535"},
      {R"({"chipset": {"record": {"fields": [1]}}})", "chipset.record.fields", "expected an object"},
  };
  for (const Bad& C : Cases) {
    SCOPED_TRACE(C.Json);
    try {
      Fwsim::Scenario::FromJson(C.Json);
      ADD_FAILURE() << "accepted";
    } catch (const Fwsim::ScenarioError& E) {
      EXPECT_NE(std::string(E.what()).find(std::string("\"") + C.Field + "\""), std::string::npos) << E.what();
      EXPECT_NE(std::string(E.what()).find(C.What), std::string::npos) << E.what();
    }
  }
}

// A key given twice in one object is refused, naming where; the same key in two objects is not.
TEST_F(FwsimCommandLineTest, DuplicateKeysAreRefused) {
  const std::pair<const char*, const char*> Cases[] = {
      {R"({"quarl": {"smram_size": "0x1000", "smram_size": "0x2000"}})", "quarl.smram_size"},
      {R"({"events": ["ready-to-lock"], "events": []})", "events"},
      {R"({"chipset": {"record": {"patches": [{"offset": 1, "bytes": "00"}, {"offset": 2, "offset": 3, "bytes": "00"}]}}})",
       "chipset.record.patches[1].offset"},
      {R"({"chipset": {"record": {"fields": {"XHCI0.Mode": 1, "XHCI0.Mode": 2}}}})", "chipset.record.fields.XHCI0.Mode"},
      {R"({"quarl": {"hobs": [[], {"guid": "x", "guid": "y"}]}})", "quarl.hobs[1].guid"},
  };
  for (const auto& [Json, Field] : Cases) {
    SCOPED_TRACE(Json);
    const FwsimRun R = Run({"--scenario", WriteScenario(Json)});
    EXPECT_EQ(R.Status, 2);
    EXPECT_EQ(R.Out, "");
    EXPECT_NE(R.Err.find(std::string("scenario field \"") + Field + "\": key given twice"), std::string::npos) << R.Err;
  }
  const Fwsim::Scenario S = Fwsim::Scenario::FromJson(
      R"({"chipset": {"record": {"patches": [{"offset": 1, "bytes": "AA"}, {"offset": 2, "bytes": "BB"}]}}})");
  EXPECT_EQ(S.RecordPatches.size(), 2u);
}

// --print-scenario prints the scenario after merging: the default with the file's settings,
// as a file that reads back to the same scenario.
TEST_F(FwsimCommandLineTest, PrintScenarioPrintsTheMergedScenario) {
  const std::string Given = R"({"quarl": {"smram_size": "0x2000"},
                                "chipset": {"record": {"fields": {"XHCI0.PortDisableMask": "0xF0"}}}})";
  const FwsimRun R = Run({"--scenario", WriteScenario(Given), "--print-scenario"});
  EXPECT_EQ(R.Status, 0) << R.Err;
  const nlohmann::json Printed = nlohmann::json::parse(R.Out);
  EXPECT_EQ(Printed["quarl"]["smram_size"], "0x2000");
  EXPECT_EQ(Printed["chipset"]["record"]["fields"]["XHCI0.PortDisableMask"], "0xF0");
  // The rest is the default's: its seven events, its P-state.
  EXPECT_EQ(Printed["events"].size(), 7u);
  EXPECT_EQ(Printed["quarl"]["p_states"].size(), 1u);
  // Reading the printed scenario gives the same scenario.
  EXPECT_EQ(Fwsim::Scenario::FromJson(R.Out).ToJson(), R.Out);
  EXPECT_EQ(Fwsim::Scenario::FromJson(R.Out).ChipsetRecord(), Fwsim::Scenario::FromJson(Given).ChipsetRecord());
  // Without --scenario, the default.
  EXPECT_EQ(Run({"--print-scenario"}).Out, Run({"--print-default-scenario"}).Out);
}

// Every key a scenario can hold is documented in the README's scenario section.
TEST_F(FwsimCommandLineTest, EveryScenarioKeyIsDocumented) {
  const std::string Readme = Read(std::string(FW_SOURCE_DIR) + "/README.md");
  const size_t From = Readme.find("### Scenarios");
  ASSERT_NE(From, std::string::npos);
  const std::string Section = Readme.substr(From, Readme.find("\n### ", From + 1) - From);
  // A scenario holding every optional part, so that every key appears in what it prints.
  const Fwsim::Scenario S = Fwsim::Scenario::FromJson(R"({"description": "d",
      "quarl": {"hobs": [{"heap_buffer": 1, "buffer_size": 4}, {"guid": "4ED4BF27-4092-42E9-807D-527B1D00C9BD"}],
                "heap_list": [{"handle": 1}]},
      "chipset": {"record": {"bytes": ")" + std::string(883 * 2, '0') + R"(", "fields": {"XHCI0.Mode": 1}}},
      "faults": {"services": [{"service": "CreateEvent", "call": 1, "status": "EFI_NOT_FOUND"}]}})");
  std::set<std::string> Keys;
  std::function<void(const nlohmann::json&)> Walk = [&](const nlohmann::json& V) {
    if (V.is_object()) {
      for (const auto& Item : V.items()) {
        // Record field names and PCD token numbers are values of their own tables.
        if (Item.key().find('.') == std::string::npos && Item.key().find_first_not_of("0123456789") != std::string::npos) {
          Keys.insert(Item.key());
        }
        Walk(Item.value());
      }
    } else if (V.is_array()) {
      for (const auto& E : V) Walk(E);
    }
  };
  Walk(nlohmann::json::parse(S.ToJson()));
  for (const char* Found : {"description", "not_ready_until_ns", "fid", "never_shuts", "buffer_size", "handle", "fields"}) {
    EXPECT_TRUE(Keys.count(Found)) << Found;  // the walk reaches every level
  }
  for (const std::string& K : Keys) EXPECT_NE(Section.find("`" + K + "`"), std::string::npos) << K;
  for (const char* Documented : {"not_ready_until_ns", "fid", "did", "index", "enabled", "fields", "--print-record-layout",
                                 "--print-scenario"}) {
    EXPECT_NE(Section.find(Documented), std::string::npos) << Documented;
  }
}

}  // namespace
