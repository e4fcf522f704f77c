// SPDX-License-Identifier: BSD-2-Clause-Patent
// The report's opening (header and summary), its grouped lines, the JSON's facts, runs cut off
// at their bound, and fwsim compare.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "FwsimFixture.h"
#include "Tools/fwsim/Report/Compare.h"
#include "Tools/fwsim/Report/Report.h"

namespace {

class VerdictTest : public FwsimFixture {
 protected:
  static std::string Example(const std::string& Name) { return std::string(FW_SOURCE_DIR) + "/Examples/" + Name; }
  static size_t Lines(const std::string& Text) { return static_cast<size_t>(std::count(Text.begin(), Text.end(), '\n')); }
  static size_t Count(const std::string& Text, const std::string& What) {
    size_t N = 0;
    for (size_t At = Text.find(What); At != std::string::npos; At = Text.find(What, At + 1)) ++N;
    return N;
  }
  nlohmann::json RunJson(const std::vector<std::string>& Args, FwsimRun* Ran = nullptr) {
    const std::string Path = TempPath("facts-" + std::to_string(Json_++) + ".json");
    std::vector<std::string> All = Args;
    All.insert(All.end(), {"--json", Path});
    const FwsimRun R = Run(All);
    if (Ran != nullptr) *Ran = R;
    return nlohmann::json::parse(Read(Path));
  }

 private:
  int Json_ = 0;
};

// The default report opens with what ran and the verdict, and both fit on one screen up to the
// first event's details.
TEST_F(VerdictTest, DefaultReportOpensWithHeaderAndSummary) {
  const FwsimRun R = Run({});
  ASSERT_EQ(R.Status, 0) << R.Err;
  const std::string Head = std::string("fwsim ") + FW_VERSION + "\nMode: host build\nScenario: built-in default\n\n== Summary ==\n";
  ASSERT_EQ(R.Out.compare(0, Head.size(), Head), 0) << R.Out.substr(0, 400);
  const size_t FirstDetails = R.Out.find("\nTime: ");
  ASSERT_NE(FirstDetails, std::string::npos);
  EXPECT_LE(Lines(R.Out.substr(0, FirstDetails)), 50u);
  const std::string Summary = R.Out.substr(0, R.Out.find("\n== OrvelleDxe =="));
  // The default scenario's eleven events, each with its index, 0xB3 the longest SMI (52 ms of
  // fixed delays for the two ports of XHCI0 and its commands).
  EXPECT_NE(Summary.find("\n11 events, "), std::string::npos) << Summary;
  for (const char* Line : {"  0    OrvelleDxe entry ", "  3    QuarlSmm boot-time entry ", "  4    ready-to-lock ",
                           "  6    software SMI 0xB3 ", "  10   entry to S5 "}) {
    EXPECT_NE(Summary.find(Line), std::string::npos) << Line << "\n" << Summary;
  }
  EXPECT_NE(Summary.find("\nLongest SMI: #6 software SMI 0xB3, 52."), std::string::npos) << Summary;
  // Nothing of the default run needs a look.
  EXPECT_NE(Summary.find("Needs a look:\n  nothing: "), std::string::npos) << Summary;
  for (const char* Finding :
       {"  violation in ", "  hazards in ", "  wait that gave up in ", "  delays off in ", "  halts in ", "  cut off in "}) {
    EXPECT_EQ(Summary.find(Finding), std::string::npos) << Finding;
  }
}

// A small run's facts with hazards: two routines, one writing two neighbouring ranges' bytes
// and one reading, and a far address that is a range of its own.
Fwsim::RunFacts HazardFacts() {
  Fwsim::RunFacts F;
  F.Events.resize(2);
  F.Events[0].Name = "ready-to-lock";
  F.Events[1].Index = 1;
  F.Events[1].Name = "ready-to-boot";
  F.Events[1].StartNs = 1000;
  F.Events[1].EndNs = 5000;
  const char* Locked = "SMRAM written outside SMM after SMRAM was locked";
  const char* Read = "SMRAM read outside SMM after SMRAM was locked";
  auto& H = F.Events[1].Hazards;
  for (uint64_t I = 0; I < 30; ++I) H.push_back({1000 + I, 0x7E000040 + 2 * I, 16, true, "Quarl::CloseTable", Locked});
  H.push_back({1100, 0x7E000020, 8, false, "Quarl::ReadLock", Read});
  H.push_back({1200, 0x7E009000, 32, true, "Quarl::CloseTable", Locked});
  H.push_back({1300, 0x7E000080, 8, true, "", Locked});
  return F;
}

// Repeated hazard lines group by routine, kind and range, each with its count; --verbose lists
// each access; the summary names the event and its groups.
TEST_F(VerdictTest, HazardLinesGroupUnlessVerbose) {
  const Fwsim::RunFacts F = HazardFacts();
  std::ostringstream Grouped, Verbose, Summary;
  Fwsim::PrintEventFacts(F.Events[1], Grouped, false);
  Fwsim::PrintEventFacts(F.Events[1], Verbose, true);
  Fwsim::PrintSummary(F, Summary, false);
  EXPECT_NE(Grouped.str().find("Hazards: 33 memory accesses by code outside SMM, by routine and address range "
                               "(--verbose lists each)\n"
                               "  Quarl::CloseTable: 30 writes of 0x7E000040-0x7E00007B, from 1000 ns: SMRAM written "
                               "outside SMM after SMRAM was locked\n"
                               "  Quarl::ReadLock: 1 read of 0x7E000020, from 1100 ns: SMRAM read outside SMM after "
                               "SMRAM was locked\n"
                               "  Quarl::CloseTable: 1 write of 0x7E009000-0x7E009003, from 1200 ns: SMRAM written "
                               "outside SMM after SMRAM was locked\n"
                               "  unknown code: 1 write of 0x7E000080, from 1300 ns: SMRAM written outside SMM after "
                               "SMRAM was locked\n"),
            std::string::npos)
      << Grouped.str();
  EXPECT_EQ(Count(Grouped.str(), "\n  at "), 0u);
  EXPECT_EQ(Count(Verbose.str(), "\n  at "), 33u) << Verbose.str();
  EXPECT_NE(Verbose.str().find("\n  at 1029 ns, write of 16 bits at 0x7E00007A by Quarl::CloseTable: SMRAM written"),
            std::string::npos)
      << Verbose.str();
  EXPECT_NE(Summary.str().find("  hazards in #1 ready-to-boot: 33 (SMRAM written outside SMM after SMRAM was locked; "
                               "SMRAM read outside SMM after SMRAM was locked)\n"
                               "    Quarl::CloseTable: 30 writes of 0x7E000040-0x7E00007B\n"
                               "    Quarl::ReadLock: 1 read of 0x7E000020\n"),
            std::string::npos)
      << Summary.str();
  EXPECT_EQ(Summary.str().find("nothing:"), std::string::npos);
}

// Delays within the timer's granularity are not reported as short; a wait whose every poll read
// the same value gave up, and the summary says so with its polls.
TEST_F(VerdictTest, WordingSaysWhatHappened) {
  const FwsimRun R = Run({});
  const std::string B3 = R.Out.substr(R.Out.find("\n-- software SMI 0xB3 --"));
  EXPECT_NE(B3.find("asked 52.000 ms, measured "), std::string::npos);
  EXPECT_NE(B3.find(", within 1% of what was asked ("), std::string::npos);
  EXPECT_EQ(R.Out.find("short by"), std::string::npos);

  FwsimRun Never;
  const nlohmann::json J = RunJson({"--scenario", Example("commands-never-complete.json")}, &Never);
  ASSERT_EQ(Never.Status, 0) << Never.Err;
  bool GaveUp = false;
  for (const auto& E : J["events"]) {
    for (const auto& W : E["waits"]) {
      if (!W["gave_up"].get<bool>()) continue;
      GaveUp = true;
      EXPECT_EQ(W["what"], "XHCI0 command status");
      const std::string Line = "  wait that gave up in #" + std::to_string(E["index"].get<size_t>()) + " " +
                               E["name"].get<std::string>() + ": on XHCI0 command status, " +
                               std::to_string(W["polls"].get<uint64_t>()) + " polls, ";
      EXPECT_NE(Never.Out.find(Line), std::string::npos) << Line;
    }
  }
  EXPECT_TRUE(GaveUp);
}

// Delays that do not give what the programmed sequence requires are a finding: port 0x80 reads
// (half of what was asked ran at the default cost), a timer that never counts (its delays asked
// nothing, each ended at its read bound) and one that barely moves.
TEST_F(VerdictTest, DelaysOffAreAFinding) {
  struct Case {
    const char* Example;
    const char* Line;
  } const Cases[] = {
      {"no-pm-timer.json", "  delays off in #4 software SMI 0xB3: 28 delays asked 52.000 ms and took 26.000 ms; the "
                           "programmed sequence requires 52.000 ms\n"},
      {"pm-timer-stopped.json", "  delays off in #4 software SMI 0xB3: 36 delays asked 0.000 ms and took "},
      {"pm-timer-alternating.json", "  delays off in #4 software SMI 0xB3: 28 delays asked 0.000 ms and took "},
  };
  for (const Case& C : Cases) {
    const FwsimRun R = Run({"--scenario", Example(C.Example)});
    ASSERT_EQ(R.Status, 0) << C.Example << R.Err;
    const std::string Summary = R.Out.substr(0, R.Out.find("\n== OrvelleDxe =="));
    EXPECT_NE(Summary.find(C.Line), std::string::npos) << C.Example << "\n" << Summary;
    EXPECT_EQ(Summary.find("  nothing: "), std::string::npos) << C.Example;
  }
}

// A run cut off at its bound keeps the event in progress: its halts (counted, not listed one by
// one), its facts in the JSON marked as cut off, and a message that says which access was refused.
TEST_F(VerdictTest, CutOffEventKeepsItsFacts) {
  FwsimRun R;
  const nlohmann::json J = RunJson({"--scenario", Example("smu-asserts-debug.json")}, &R);
  EXPECT_EQ(R.Status, 3);
  ASSERT_FALSE(J["events"].empty());
  const auto& Last = J["events"].back();
  EXPECT_EQ(Last["name"], "entry to S3");
  EXPECT_TRUE(Last["cut_off"].get<bool>());
  ASSERT_EQ(Last["halts"].size(), 1u);
  EXPECT_EQ(Last["halts"][0]["code"], 0xA13A0297u);
  EXPECT_GT(Last["halts"][0]["count"].get<uint64_t>(), 1000u);
  EXPECT_EQ(J["total_accesses"], 200000u);
  EXPECT_EQ(J["bound_exceeded"]["bound"], "accesses");
  EXPECT_EQ(J["bound_exceeded"]["limit"], 200000u);
  EXPECT_EQ(J["bound_exceeded"]["accesses_made"], 200000u);
  for (size_t I = 0; I + 1 < J["events"].size(); ++I) EXPECT_FALSE(J["events"][I]["cut_off"].get<bool>());
  EXPECT_NE(R.Out.find("Halts: 0xA13A0297 x " + std::to_string(Last["halts"][0]["count"].get<uint64_t>()) + "\n"),
            std::string::npos);
  // The repeated halt does not repeat its lines in the report.
  EXPECT_LT(Lines(R.Out), 400u);
  EXPECT_EQ(R.Out.find("more than 200000"), std::string::npos);
}

// The JSON carries the report's facts: a schema version, events with their index, the platform's
// state with addresses as numbers.
TEST_F(VerdictTest, JsonHoldsTheReportsFacts) {
  const nlohmann::json J = RunJson({});
  EXPECT_EQ(J["schema_version"], Fwsim::kJsonSchemaVersion);
  EXPECT_EQ(J["fwsim_version"], FW_VERSION);
  EXPECT_EQ(J["mode"], "host build");
  EXPECT_EQ(J["scenario"], "built-in default");
  for (size_t I = 0; I < J["events"].size(); ++I) EXPECT_EQ(J["events"][I]["index"], I);
  const auto& P = J["platform"];
  ASSERT_EQ(P["hub_mmio_ranges"].size(), 12u);
  for (const auto& R : P["hub_mmio_ranges"]) {
    EXPECT_TRUE(R["base"].is_number_unsigned());
    EXPECT_EQ(R["base"].get<uint64_t>() & 0xFFF, 0u);
  }
  EXPECT_EQ(P["hub_config"].size(), 185u);
  EXPECT_EQ(P["device_list_before"]["entries"].size(), 2u);
  EXPECT_EQ(P["device_list_after"]["entries"].size(), 4u);
  EXPECT_TRUE(P["device_list_after"]["installed"].get<bool>());
  EXPECT_EQ(P["chipset_board"]["pm_timer_port"], 0x808u);
  const auto& Entry = J["events"][2];
  ASSERT_EQ(Entry["name"], "QuarlSmm entry");
  EXPECT_EQ(Entry["details"]["smram_ranges"][0]["cpu_start"], 0x7E000000u);
  EXPECT_EQ(Entry["details"]["sw_smi_registrations"].size(), 4u);
  bool Message = false;
  for (const auto& M : Entry["debug_messages"]) Message |= M["text"] == "TELVA_TP:[b000afb4]";
  EXPECT_TRUE(Message);
  const auto& Boot = J["events"][5];
  ASSERT_EQ(Boot["name"], "ready-to-boot");
  bool Closed = false;
  for (const auto& L : Boot["details"]["s3_library"]["state"]) {
    Closed |= L.get<std::string>().find("TableClosed 1") != std::string::npos;
  }
  EXPECT_TRUE(Closed);
  EXPECT_EQ(J["events"][6]["details"]["handler_statuses"], nlohmann::json::array({0}));
}

// Two default runs agree; the default and controller-off differ, and compare names the register
// changes of the event only one of them has.
TEST_F(VerdictTest, CompareTellsEqualRunsFromDifferentOnes) {
  const std::string A = TempPath("a.json"), B = TempPath("b.json"), C = TempPath("c.json");
  ASSERT_EQ(Run({"--json", A}).Status, 0);
  ASSERT_EQ(Run({"--json", B}).Status, 0);
  ASSERT_EQ(Run({"--scenario", Example("controller-off.json"), "--json", C}).Status, 0);
  const FwsimRun Same = Run({"compare", A, B});
  EXPECT_EQ(Same.Status, 0) << Same.Out << Same.Err;
  const std::string Which = std::string("host build, scenario built-in default, fwsim ") + FW_VERSION + "\n";
  EXPECT_EQ(Same.Out, "A: " + Which + "B: " + Which + "equal: 11 events agree\n");
  const FwsimRun Differ = Run({"compare", A, C});
  EXPECT_EQ(Differ.Status, 1) << Differ.Err;
  EXPECT_EQ(Differ.Out.rfind("A: " + Which + "B: host build, scenario " + Example("controller-off.json") + ", fwsim " + FW_VERSION + "\n", 0), 0u)
      << Differ.Out;
  // controller-off delivers only 0xB3, twice: its second has no counterpart in the default run,
  // and the default's 0xB4 and sleep entries none in controller-off.
  EXPECT_NE(Differ.Out.find("only in B: #5 software SMI 0xB3 (2nd), "), std::string::npos) << Differ.Out;
  EXPECT_NE(Differ.Out.find("#6 software SMI 0xB3 (#4 in B):\n"), std::string::npos) << Differ.Out;
  EXPECT_NE(Differ.Out.find("only in A: #7 software SMI 0xB4, "), std::string::npos) << Differ.Out;
  EXPECT_NE(Differ.Out.find("  register change 0x03101800 (XHCI0 program control): "), std::string::npos) << Differ.Out;
  const FwsimRun Bad = Run({"compare", A, TempPath("absent.json")});
  EXPECT_EQ(Bad.Status, 2);
  EXPECT_NE(Bad.Err.find("cannot read"), std::string::npos);
  const FwsimRun Usage = Run({"compare", A});
  EXPECT_EQ(Usage.Status, 2);
  const FwsimRun BadTolerance = Run({"compare", A, B, "--tolerance-ns", "soon"});
  EXPECT_EQ(BadTolerance.Status, 2);
  // Its help, and fwsim's, say what compare leaves out and its statuses.
  const FwsimRun Help = Run({"compare", "--help"});
  EXPECT_EQ(Help.Status, 0);
  EXPECT_EQ(Help.Out.rfind("usage: fwsim compare A.json B.json [--tolerance-ns N]\n", 0), 0u) << Help.Out;
  EXPECT_NE(Help.Out.find("Exit status: 0 the runs agree; 1 they differ; 2 "), std::string::npos) << Help.Out;
  EXPECT_NE(Run({"--help"}).Out.find("fwsim compare A.json B.json [--tolerance-ns N] compares the facts"), std::string::npos);
  // An output that cannot be written is not "different".
  std::ostringstream Full;
  Full.setstate(std::ios::badbit);
  std::ostringstream Err;
  const char* Argv[] = {"fwsim", "compare", A.c_str(), B.c_str()};
  EXPECT_EQ(Fwsim::Main(4, Argv, Full, Err), 2);
  EXPECT_NE(Err.str().find("writing standard output failed"), std::string::npos);
}

// Every fact of the JSON is compared: a copy of the default run's facts with one field changed
// differs, whichever field; the run whose GCD allocation fails (no hub range registered) differs
// from the default.
TEST_F(VerdictTest, CompareFindsEachSingleFieldEdit) {
  const nlohmann::json Base = RunJson({});
  const auto Event = [](nlohmann::json& J, const char* Name) -> nlohmann::json& {
    for (auto& E : J["events"]) {
      if (E["name"] == Name) return E;
    }
    ADD_FAILURE() << "no event " << Name;
    return J["events"][0];
  };
  struct Case {
    const char* Field;
    std::function<void(nlohmann::json&)> Edit;
  };
  const Case Cases[] = {
      {"device list", [](nlohmann::json& J) { J["platform"]["device_list_after"]["entries"][2]["path"][5] = 0x42; }},
      {"HubConfig", [](nlohmann::json& J) { J["platform"]["hub_config"][69] = 1; }},
      {"hub registers", [](nlohmann::json& J) { J["platform"]["hub_registers"][0]["value"] = J["platform"]["hub_registers"][0]["value"].get<uint64_t>() ^ 1; }},
      {"MMIO attributes", [](nlohmann::json& J) { J["platform"]["hub_mmio_ranges"][7]["attributes"] = 1; }},
      {"entry status", [&](nlohmann::json& J) { Event(J, "QuarlSmm entry")["details"]["entry_status"] = "EFI_OUT_OF_RESOURCES"; }},
      {"wait that gave up", [&](nlohmann::json& J) { Event(J, "software SMI 0xB3")["waits"][0]["gave_up"] = true; }},
      {"measured delay", [&](nlohmann::json& J) {
         auto& D = Event(J, "software SMI 0xB3")["delays"][3];
         D["measured_ns"] = D["measured_ns"].get<uint64_t>() + 1;
       }},
      {"handler statuses", [&](nlohmann::json& J) { Event(J, "software SMI 0xB4")["details"]["handler_statuses"][0] = 3; }},
      {"record changes", [&](nlohmann::json& J) {
         Event(J, "software SMI 0xB3")["details"]["record_changes"].push_back({{"offset", 0x7C}, {"before", 1}, {"after", 0}, {"name", ""}});
       }},
      {"debug messages", [&](nlohmann::json& J) { Event(J, "QuarlSmm entry")["debug_messages"][0]["text"] = "TELVA_TP:[b000afb5]"; }},
      {"S3 state", [&](nlohmann::json& J) {
         auto& S = Event(J, "ready-to-boot")["details"]["s3_library"]["state"][0];
         S = S.get<std::string>() + " ";
       }},
  };
  for (const Case& C : Cases) {
    nlohmann::json Changed = Base;
    C.Edit(Changed);
    ASSERT_NE(Changed, Base) << C.Field;
    std::ostringstream Out, Err;
    EXPECT_EQ(Fwsim::CompareRuns(Base, Changed, {}, Out, Err), Fwsim::kCompareDiffer) << C.Field << "\n" << Out.str();
    EXPECT_EQ(Fwsim::CompareRuns(Changed, Changed, {}, Out, Err), Fwsim::kCompareEqual) << C.Field;
  }
  // A crash is compared by its offset in the image, not by where the image was mapped.
  {
    nlohmann::json Crashed = Base, Elsewhere = Base, Later = Base;
    Crashed["events"][0]["crash"] = {{"image", "OrvelleDxe"}, {"exception", "invalid opcode (#UD)"}, {"address", 0x7F0000001A31u},
                                     {"offset", 0x1A31}, {"routine", "OrvelleDxe"}, {"hung", false}};
    Elsewhere["events"][0]["crash"] = Crashed["events"][0]["crash"];
    Elsewhere["events"][0]["crash"]["address"] = 0x7E0000001A31u;
    Later["events"][0]["crash"] = Crashed["events"][0]["crash"];
    Later["events"][0]["crash"]["offset"] = 0x1A35;
    std::ostringstream Out, Err;
    EXPECT_EQ(Fwsim::CompareRuns(Crashed, Elsewhere, {}, Out, Err), Fwsim::kCompareEqual) << Out.str();
    EXPECT_EQ(Fwsim::CompareRuns(Crashed, Later, {}, Out, Err), Fwsim::kCompareDiffer);
    EXPECT_EQ(Fwsim::CompareRuns(Base, Crashed, {}, Out, Err), Fwsim::kCompareDiffer);
  }
  const nlohmann::json Gcd = RunJson({"--scenario", WriteScenario(R"({"faults": {"gcd_allocation": 1}})")});
  std::ostringstream Out, Err;
  EXPECT_EQ(Fwsim::CompareRuns(Base, Gcd, {}, Out, Err), Fwsim::kCompareDiffer);
  EXPECT_NE(Out.str().find("\n  hub_mmio_ranges[1].type: \"MemoryMappedIo\" in A, \"NonExistent\" in B\n"), std::string::npos) << Out.str();
}

// Each kind of fact compare covers, changed in one copy of a run's facts, is named; a time
// difference counts only beyond the tolerance.
TEST_F(VerdictTest, CompareNamesEachKindOfDifference) {
  const nlohmann::json Base = RunJson({});
  struct Case {
    const char* Name;
    void (*Change)(nlohmann::json& Event);
    const char* Expect;
  };
  const Case Cases[] = {
      {"accesses", [](nlohmann::json& E) { E["accesses"]["io"] = E["accesses"]["io"].get<uint64_t>() + 1; }, "accesses (A / B): io "},
      {"register", [](nlohmann::json& E) { E["register_changes"][0]["after"] = 0x1234u; }, "register change 0x02D01D04"},
      {"test point", [](nlohmann::json& E) { E["test_points"][1]["code"] = 0xB000AFFFu; }, "test_points [1]: 0xB000AFC2 in A, 0xB000AFFF in B"},
      {"halt", [](nlohmann::json& E) { E["halts"].push_back({{"time_ns", 1}, {"code", 0x80211u}, {"count", 1}}); }, "halts: 0 in A, 1 in B"},
      {"violation", [](nlohmann::json& E) { E["violations"].push_back({{"time_ns", 1}, {"model", "m"}, {"what", "w"}, {"access", ""}}); }, "violations: 0 in A, 1 in B"},
      {"hazard", [](nlohmann::json& E) { E["hazards"].push_back({{"time_ns", 1}, {"address", 0x7E000000u}, {"width", 8}, {"write", true}, {"routine", "r"}, {"what", "w"}}); }, "hazards: 0 in A, 1 in B"},
      {"pool", [](nlohmann::json& E) { E["pool"]["bytes_after"] = 1; }, "pool (A / B): bytes_after "},
      {"smu", [](nlohmann::json& E) { E["smu_requests"].push_back({{"sent_ns", 1}, {"number", 0x14}, {"arguments", {0, 0, 0, 0, 0, 0}}, {"answered", false}}); }, "smu_requests: 0 in A, 1 in B"},
  };
  for (const Case& C : Cases) {
    nlohmann::json Changed = Base;
    C.Change(Changed["events"][6]);
    std::ostringstream Out, Err;
    EXPECT_EQ(Fwsim::CompareRuns(Base, Changed, {}, Out, Err), Fwsim::kCompareDiffer) << C.Name;
    EXPECT_NE(Out.str().find("#6 software SMI 0xB3:\n"), std::string::npos) << C.Name << "\n" << Out.str();
    EXPECT_NE(Out.str().find(C.Expect), std::string::npos) << C.Name << "\n" << Out.str();
  }
  nlohmann::json Later = Base;
  Later["events"][6]["duration_ns"] = Base["events"][6]["duration_ns"].get<uint64_t>() + 100;
  std::ostringstream Out, Err;
  EXPECT_EQ(Fwsim::CompareRuns(Base, Later, {99}, Out, Err), Fwsim::kCompareDiffer);
  EXPECT_NE(Out.str().find("(100 ns apart, tolerance 99 ns)"), std::string::npos) << Out.str();
  EXPECT_EQ(Fwsim::CompareRuns(Base, Later, {100}, Out, Err), Fwsim::kCompareEqual);
  // Not fwsim's facts.
  EXPECT_EQ(Fwsim::CompareRuns(Base, nlohmann::json::array(), {}, Out, Err), Fwsim::kCompareBadInput);
  nlohmann::json Wrong = Base;
  Wrong["events"][0]["accesses"]["io"] = "many";
  EXPECT_EQ(Fwsim::CompareRuns(Base, Wrong, {}, Out, Err), Fwsim::kCompareBadInput);
}

}  // namespace
