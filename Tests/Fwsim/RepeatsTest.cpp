// SPDX-License-Identifier: BSD-2-Clause-Patent
// Events that repeat an earlier one: counted on its entry, in the facts, the report, the JSON,
// the timeline and fwsim compare; an event that differs in anything but its times keeps its own.
#include <nlohmann/json.hpp>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "FwsimFixture.h"
#include "Simulator/Firmware/Platform.h"
#include "Tools/fwsim/Report/Compare.h"
#include "Tools/fwsim/Report/EventRepeats.h"
#include "Tools/fwsim/Report/Report.h"

namespace {

// An SMI's facts and text, as a part would leave them.
Fwsim::EventFacts Smi(size_t Index, uint64_t StartNs, uint64_t DurationNs) {
  Fwsim::EventFacts E;
  E.Index = E.LastIndex = Index;
  E.Name = "software SMI 0xB4";
  E.StartNs = StartNs;
  E.EndNs = StartNs + DurationNs;
  E.Accesses = {133, 6, 1, 0, 0};
  E.TestPoints = {{StartNs + 10, 0xB000AFBB}, {StartNs + 20, 0xB000AFBD}};
  E.RegisterChanges = {{0x03101800, 0, 0x00FC0000, "XHCI0 program control"}};
  E.Messages = {{0x4000000000000ull, "TELVA_TP:[b000afbb]", 1}};
  E.Violations = {{StartNs + 15, "SMU mailbox", "request sent while pending", std::to_string(StartNs + 15) + " ns io write"}};
  E.Details["handler_statuses"] = {0};
  return E;
}

std::string SmiText(uint64_t DurationNs) {
  return "\n-- software SMI 0xB4 --\nTime: " + Fwsim::Ms(static_cast<double>(DurationNs)) +
         " of virtual time, 140 hardware accesses\nChipset registers changed: 1\n";
}

struct Case {
  const char* What;
  std::function<void(Fwsim::EventFacts&, std::string&)> Change;
  bool Folds;
};

// A second event like the first but for what the case changes: folded into the first only when
// what changed is a time or its index.
TEST(RepeatFolder, FoldsOnlyWhatDiffersInTimesAlone) {
  const std::vector<Case> Cases = {
      {"nothing but index and times", [](Fwsim::EventFacts&, std::string&) {}, true},
      {"its duration", [](Fwsim::EventFacts& E, std::string& T) { E.EndNs += 2500; T = SmiText(E.DurationNs()); }, true},
      {"a register change", [](Fwsim::EventFacts& E, std::string&) { E.RegisterChanges[0].After ^= 1; }, false},
      {"a debug message", [](Fwsim::EventFacts& E, std::string&) { E.Messages[0].Text += "!"; }, false},
      {"a message's count", [](Fwsim::EventFacts& E, std::string&) { E.Messages[0].Count = 2; }, false},
      {"a violation more",
       [](Fwsim::EventFacts& E, std::string&) { E.Violations.push_back({E.StartNs, "XHCI0", "busy", ""}); }, false},
      {"a violation's text", [](Fwsim::EventFacts& E, std::string&) { E.Violations[0].What += " again"; }, false},
      {"a test point", [](Fwsim::EventFacts& E, std::string&) { E.TestPoints[1].Code ^= 1; }, false},
      {"accesses of a kind", [](Fwsim::EventFacts& E, std::string&) { ++E.Accesses[1]; }, false},
      {"a detail", [](Fwsim::EventFacts& E, std::string&) { E.Details["handler_statuses"][0] = 1; }, false},
      {"a fault fired", [](Fwsim::EventFacts& E, std::string&) { E.FaultsFired.push_back("pool_allocation 3"); }, false},
      {"its name", [](Fwsim::EventFacts& E, std::string&) { E.Name = "software SMI 0xB3"; }, false},
      {"cut off", [](Fwsim::EventFacts& E, std::string&) { E.CutOff = true; }, false},
      {"its text beyond times", [](Fwsim::EventFacts&, std::string& T) { T += "Index registers: changed\n"; }, false},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    Fwsim::RunFacts F;
    Fwsim::RepeatFolder Folder;
    F.Events.push_back(Smi(3, 1000000, 19000));
    EXPECT_EQ(Folder.Take(F, 0, SmiText(19000)), SmiText(19000));
    Fwsim::EventFacts Second = Smi(4, 2000000, 19000);
    std::string Text = SmiText(19000);
    C.Change(Second, Text);
    const uint64_t SecondNs = Second.DurationNs();
    F.Events.push_back(Second);
    const std::string Now = Folder.Take(F, 1, Text);
    const std::string Later = Folder.Flush(F);
    if (C.Folds) {
      ASSERT_EQ(F.Events.size(), 1u);
      EXPECT_EQ(Now, "");
      EXPECT_EQ(Later, "\n-- #4 software SMI 0xB4: as #3 --\nTime: " + Fwsim::Ms(static_cast<double>(SecondNs)) +
                           " of virtual time, 140 hardware accesses\n");
      EXPECT_EQ(F.Events[0].Times, 2u);
      EXPECT_EQ(F.Events[0].LastIndex, 4u);
      EXPECT_EQ(F.Events[0].AllDurationNs(), 19000 + SecondNs);
      EXPECT_EQ(F.EventTotal(), 2u);
    } else {
      ASSERT_EQ(F.Events.size(), 2u);
      EXPECT_EQ(Now, Text);
      EXPECT_EQ(Later, "");
      EXPECT_EQ(F.Events[0].Times, 1u);
      EXPECT_EQ(F.Events[1].Times, 1u);
    }
  }
}

// Repeats in a row are one line; a different event between ends it, and a repeat after that is a
// new line of the same entry. Off (--verbose), every event keeps its entry and text.
TEST(RepeatFolder, RepeatsInARowAreOneLine) {
  Fwsim::RunFacts F;
  Fwsim::RepeatFolder Folder;
  std::string Written;
  auto Deliver = [&](Fwsim::EventFacts E, const std::string& Text) {
    const size_t From = F.Events.size();
    F.Events.push_back(std::move(E));
    Written += Folder.Take(F, From, Text);
  };
  Deliver(Smi(0, 0, 19000), SmiText(19000));
  Deliver(Smi(1, 100000, 20000), SmiText(20000));
  Deliver(Smi(2, 200000, 18000), SmiText(18000));
  Deliver(Smi(3, 300000, 19000), SmiText(19000));
  Fwsim::EventFacts Other = Smi(4, 400000, 5000);
  Other.Name = "entry to S3";
  Deliver(Other, "\n-- entry to S3 --\n");
  Deliver(Smi(5, 500000, 19000), SmiText(19000));
  Written += Folder.Flush(F);
  ASSERT_EQ(F.Events.size(), 2u);
  EXPECT_EQ(F.Events[0].Times, 5u);
  EXPECT_EQ(F.Events[0].LastIndex, 5u);
  EXPECT_EQ(F.Events[0].AllDurationNs(), 95000u);
  EXPECT_EQ(F.Events[0].ShortestDurationNs(), 18000u);
  EXPECT_EQ(F.Events[0].LongestDurationNs(), 20000u);
  EXPECT_EQ(F.EventTotal(), 6u);
  EXPECT_EQ(F.TotalAccesses(), 6u * 140u);
  EXPECT_EQ(Written, SmiText(19000) +
                         "\n-- #1\u2013#3 software SMI 0xB4: 3 times, each as #0 --\n"
                         "Time: 0.057 ms of virtual time in all (0.018 ms to 0.020 ms each), 420 hardware accesses\n"
                         "\n-- entry to S3 --\n"
                         "\n-- #5 software SMI 0xB4: as #0 --\nTime: 0.019 ms of virtual time, 140 hardware accesses\n");
  EXPECT_EQ(Fwsim::EventTag(F.Events[0]), "#0\u2013#5 software SMI 0xB4 (5 times)");

  Fwsim::RunFacts Kept;
  Fwsim::RepeatFolder Off(false);
  for (size_t I = 0; I < 3; ++I) {
    Kept.Events.push_back(Smi(I, I * 100000, 19000));
    EXPECT_EQ(Off.Take(Kept, I, SmiText(19000)), SmiText(19000));
  }
  EXPECT_EQ(Kept.Events.size(), 3u);
}

class RepeatsRun : public FwsimFixture {
 protected:
  // The boot's events, then n times 0xB4.
  std::string Scenario(size_t N) {
    nlohmann::json Events = {"ready-to-lock", "ready-to-boot"};
    for (size_t I = 0; I < N; ++I) Events.push_back("smi 0xB4");
    return WriteScenario(nlohmann::json{{"events", Events}}.dump());
  }
};

// A real run: the first 0xB4 shuts the unused ports, each one after finds them shut and does the
// same as the one before it. The folded run's totals are those of the run that keeps every event.
TEST_F(RepeatsRun, SmisThatDoTheSameAreCountedOnTheFirst) {
  const std::string Path = Scenario(6);
  const std::string Json = TempPath("facts.json"), Listed = TempPath("listed.json"), Svg = TempPath("timeline.svg");
  const FwsimRun Folded = Run({"--scenario", Path, "--json", Json, "--svg", Svg});
  ASSERT_EQ(Folded.Status, 0) << Folded.Err;
  const FwsimRun Each = Run({"--scenario", Path, "--verbose", "--json", Listed});
  ASSERT_EQ(Each.Status, 0) << Each.Err;
  const nlohmann::json J = nlohmann::json::parse(Read(Json)), L = nlohmann::json::parse(Read(Listed));
  // Six boot entries (the two drivers' entries and what they install, ready-to-lock, ready-to-boot),
  // the first 0xB4 (#6) and its five repeats' entry (#7 to #11).
  ASSERT_EQ(L["events"].size(), 12u);
  ASSERT_EQ(J["events"].size(), 8u);
  const nlohmann::json& E = J["events"][7];
  EXPECT_EQ(E["index"], 7);
  EXPECT_EQ(E["repeats"]["times"], 5);
  EXPECT_EQ(E["repeats"]["first_index"], 7);
  EXPECT_EQ(E["repeats"]["last_index"], 11);
  uint64_t Ns = 0;
  for (size_t I = 7; I < 12; ++I) Ns += L["events"][I]["duration_ns"].get<uint64_t>();
  EXPECT_EQ(E["repeats"]["all_ns"], Ns);
  EXPECT_EQ(J["total_accesses"], L["total_accesses"]);
  EXPECT_FALSE(J["events"][6].contains("repeats"));
  // The report: the summary counts every event; the repeats' sections are one line.
  EXPECT_NE(Folded.Out.find("\n12 events, "), std::string::npos) << Folded.Out;
  EXPECT_NE(Folded.Out.find("\n-- #8\u2013#11 software SMI 0xB4: 4 times, each as #7 --\n"), std::string::npos) << Folded.Out;
  size_t Sections = 0;
  for (size_t At = Folded.Out.find("\n-- software SMI 0xB4 --\n"); At != std::string::npos;
       At = Folded.Out.find("\n-- software SMI 0xB4 --\n", At + 1)) {
    ++Sections;
  }
  EXPECT_EQ(Sections, 2u);
  EXPECT_NE(Folded.Out.find("Facts: 12 events written to "), std::string::npos) << Folded.Out;
  // The timeline draws the entry once and says how many it stands for.
  const std::string Picture = Read(Svg);
  EXPECT_NE(Picture.find("fwsim timeline: 12 events on virtual time"), std::string::npos);
  EXPECT_NE(Picture.find("data-index=\"7\" data-duration-ns=\"" + std::to_string(L["events"][7]["duration_ns"].get<uint64_t>()) +
                         "\" data-accesses=\"140\" data-times=\"5\""),
            std::string::npos);
}

// Runs that differ only in how many times the same event repeats are not equal.
TEST_F(RepeatsRun, CompareTellsHowManyTimes) {
  const std::string A = TempPath("a.json"), B = TempPath("b.json"), C = TempPath("c.json");
  ASSERT_EQ(Run({"--scenario", Scenario(5), "--json", A}).Status, 0);
  ASSERT_EQ(Run({"--scenario", Scenario(5), "--json", C}).Status, 0);
  ASSERT_EQ(Run({"--scenario", Scenario(6), "--json", B}).Status, 0);
  const FwsimRun Differ = Run({"compare", A, B});
  EXPECT_EQ(Differ.Status, Fwsim::kCompareDiffer) << Differ.Out << Differ.Err;
  EXPECT_NE(Differ.Out.find("#7 software SMI 0xB4 (2nd) (4 times):\n  times: 4 in A, 5 in B\n"), std::string::npos)
      << Differ.Out;
  const FwsimRun Same = Run({"compare", A, C});
  EXPECT_EQ(Same.Status, Fwsim::kCompareEqual) << Same.Out;
  EXPECT_NE(Same.Out.find("equal: 11 events agree\n"), std::string::npos) << Same.Out;
}

// The bound's text at the largest access bound: the refused access is the 2^64th.
TEST(RunBound, TextAtTheLargestAccessBound) {
  const Fwsim::BoundFacts B{true, ~0ull, ~0ull, 3600ull * 1000 * 1000 * 1000};
  EXPECT_EQ(B.Text(), "its bound of 18446744073709551615 accesses: access 18446744073709551616 was refused at "
                      "3600000000000 ns of virtual time");
}

}  // namespace
