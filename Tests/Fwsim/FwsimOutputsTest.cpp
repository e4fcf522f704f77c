// SPDX-License-Identifier: BSD-2-Clause-Patent
// fwsim's machine-readable outputs against the run they describe: the JSON facts against the
// trace and the report, the SVG timeline read back with an XML parser (lanes, bars and labels
// against the facts), output paths refused before anything runs, and the picture's size bound
// on a run of millions of accesses.
#include <gtest/gtest.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "OrvelleDxe/OrvelleDxe.h"
#include "QuarlSmm/QuarlSmm.h"
#include "Tests/Fwsim/FwsimFixture.h"
#include "Tests/Fwsim/SvgRead.h"
#include "Tools/fwsim/Fwsim.h"
#include "Tools/fwsim/Report/Report.h"

namespace {

using SvgRead::ForEach;
using SvgRead::ClassOf;

class FwsimOutputsTest : public FwsimFixture {};

std::string Hex8(uint64_t V) {
  char B[16];
  std::snprintf(B, sizeof B, "0x%08llX", static_cast<unsigned long long>(V));
  return B;
}

// What one lane of the picture shows, read back from the XML.
struct Lane {
  std::string Event;
  uint64_t DelaysDrawn = 0;  // sum of the delay bars' counts
  uint64_t AskedUs = 0;
  size_t Waits = 0;  // wait bars, and waits drawn inside a group of delays
  uint64_t TickCount = 0;
  std::vector<std::string> TestPoints, Halts, Red;
};

std::vector<Lane> Lanes(const tinyxml2::XMLDocument& Doc) {
  std::vector<Lane> Out;
  ForEach(Doc.RootElement(), [&](const tinyxml2::XMLElement* E) {
    const std::string C = ClassOf(E);
    if (C == "lane") {
      Out.push_back({E->Attribute("data-event")});
      return;
    }
    if (Out.empty()) return;
    Lane& L = Out.back();
    auto Text = [](const tinyxml2::XMLElement* G) {
      const tinyxml2::XMLElement* T = G->FirstChildElement("text");
      return std::string(T != nullptr && T->GetText() != nullptr ? T->GetText() : "");
    };
    if (C == "delay") {
      L.DelaysDrawn += E->Unsigned64Attribute("data-count");
      L.AskedUs += E->Unsigned64Attribute("data-asked-us");
      L.Waits += E->Unsigned64Attribute("data-waits");
    } else if (C == "wait") {
      ++L.Waits;
    } else if (C.rfind("tick ", 0) == 0) {
      L.TickCount += E->Unsigned64Attribute("data-count");
    } else if (C == "test-point") {
      L.TestPoints.push_back(Text(E));
    } else if (C == "halt") {
      L.Halts.push_back(Text(E));
    } else if (C == "violation" || C == "hazard") {
      L.Red.push_back(Text(E));
    }
  });
  return Out;
}

// A self-contained picture: no script, no link to anything outside it, no external font.
void ExpectSelfContained(const tinyxml2::XMLDocument& Doc) {
  ForEach(Doc.RootElement(), [&](const tinyxml2::XMLElement* E) {
    const std::string Name = E->Name();
    EXPECT_NE(Name, "script");
    EXPECT_NE(Name, "image");
    EXPECT_NE(Name, "foreignObject");
    EXPECT_NE(Name, "style");  // no @import or @font-face either
    for (const tinyxml2::XMLAttribute* A = E->FirstAttribute(); A != nullptr; A = A->Next()) {
      const std::string N = A->Name();
      EXPECT_TRUE(N != "href" && N != "xlink:href" && N.rfind("on", 0) != 0) << N;
      EXPECT_EQ(std::string(A->Value()).find("url("), std::string::npos) << N;
    }
  });
}

// Output paths are checked before the run: a path that cannot be written fails at once with
// status 1, names the path and prints no report.
TEST_F(FwsimOutputsTest, UnwritableOutputPathFailsBeforeTheRun) {
  for (const char* Flag : {"--trace", "--json", "--svg"}) {
    SCOPED_TRACE(Flag);
    const std::string Good = TempPath("good.out");
    const FwsimRun R = Run({std::string(Flag) == "--json" ? "--trace" : "--json", Good, Flag, "/nonexistent/x"});
    EXPECT_EQ(R.Status, 1);
    EXPECT_EQ(R.Out, "");
    EXPECT_NE(R.Err.find("cannot write /nonexistent/x"), std::string::npos) << R.Err;
    EXPECT_EQ(Read(Good), "");  // nothing was run, so nothing was written
  }
}

// The JSON holds one entry per event in the order they ran; each event's accesses are exactly
// the trace lines between its markers, and the facts agree with the report.
TEST_F(FwsimOutputsTest, JsonFactsMatchTheTraceAndTheReport) {
  const std::string JsonPath = TempPath("facts.json"), TracePath = TempPath("trace.txt");
  const FwsimRun R = Run({"--json", JsonPath, "--trace", TracePath});
  ASSERT_EQ(R.Status, 0) << R.Err;
  const nlohmann::json J = nlohmann::json::parse(Read(JsonPath));
  std::vector<std::string> Names;
  for (const auto& E : J["events"]) Names.push_back(E["name"]);
  EXPECT_EQ(Names, (std::vector<std::string>{"OrvelleDxe entry", "device list protocol installed", "QuarlSmm entry",
                                             "QuarlSmm boot-time entry", "ready-to-lock", "ready-to-boot", "software SMI 0xB3", "software SMI 0xB4",
                                             "entry to S3", "entry to S4", "entry to S5"}));

  // Accesses per event against the trace lines between the event's markers.
  std::ifstream Trace(TracePath);
  std::vector<uint64_t> Counted;
  uint64_t N = 0, All = 0;
  bool In = false;
  for (std::string L; std::getline(Trace, L);) {
    if (L.rfind("# ", 0) == 0) {
      if (L.size() > 6 && L.compare(L.size() - 6, 6, " begin") == 0) {
        In = true;
        N = 0;
      } else if (L.size() > 4 && L.compare(L.size() - 4, 4, " end") == 0 && In) {
        In = false;
        Counted.push_back(N);
      }
      continue;
    }
    ++N;
    ++All;
  }
  ASSERT_EQ(Counted.size(), J["events"].size());
  uint64_t Total = 0;
  for (size_t I = 0; I < Counted.size(); ++I) {
    EXPECT_EQ(J["events"][I]["accesses"]["total"].get<uint64_t>(), Counted[I]) << Names[I];
    Total += Counted[I];
  }
  EXPECT_EQ(J["total_accesses"].get<uint64_t>(), Total);
  EXPECT_EQ(All, Total);  // no access outside an event

  // The SMM driver's entry passes its test points 0xB000AFB4 and 0xB000AFB5.
  const auto& Entry = J["events"][2];
  ASSERT_EQ(Entry["test_points"].size(), 2u);
  EXPECT_EQ(Entry["test_points"][0]["code"], 0xB000AFB4u);
  EXPECT_EQ(Entry["test_points"][1]["code"], 0xB000AFB5u);

  // 0xB3 asks for every delay its programmed sequence requires, and the report says so.
  const auto& B3 = J["events"][6];
  EXPECT_EQ(B3["delay_total"]["asked_us"], B3["required_delay_us"]);
  uint64_t Asked = 0;
  for (const auto& D : B3["delays"]) Asked += D["asked_us"].get<uint64_t>();
  EXPECT_EQ(Asked, B3["delay_total"]["asked_us"].get<uint64_t>());
  EXPECT_TRUE(J["events"][0]["required_delay_us"].is_null());
  // SMRAM is locked at ready-to-lock; the close at ready-to-boot is asked for by the image's
  // boot-time run and done in SMM: no hazard, no violation, and the table is handed off.
  for (const auto& E : J["events"]) {
    EXPECT_TRUE(E["violations"].empty()) << E["name"];
    EXPECT_TRUE(E["hazards"].empty()) << E["name"];
  }
  EXPECT_NE(R.Out.find("QelS3LibPrivateData: BootScriptLocked 1, TableClosed 1"), std::string::npos) << R.Out;
  EXPECT_NE(R.Out.find("Facts: 11 events written to " + JsonPath + " as JSON\n"), std::string::npos);
}

// Without a PM timer each delay reads port 0x80 once per 2 us asked, and a read costs 500 ns:
// the delays take a quarter of what was asked, and the report shows the shortfall.
TEST_F(FwsimOutputsTest, DelaysWithoutTimerAreReportedShort) {
  const std::string JsonPath = TempPath("facts.json");
  const FwsimRun R = Run({"--scenario", WriteScenario(R"({"platform": {"io_access_ns": 500},
                                                          "chipset": {"board": {"pm_timer": false}},
                                                          "events": ["smi 0xB3"]})"),
                          "--json", JsonPath});
  ASSERT_EQ(R.Status, 0) << R.Err;
  const nlohmann::json J = nlohmann::json::parse(Read(JsonPath));
  const auto& B3 = J["events"].back();
  ASSERT_EQ(B3["name"], "software SMI 0xB3");
  ASSERT_FALSE(B3["delays"].empty());
  for (const auto& D : B3["delays"]) {
    EXPECT_EQ(D["time_base"], "port-0x80");
    EXPECT_EQ(D["measured_ns"].get<uint64_t>(), D["asked_us"].get<uint64_t>() * 250);
  }
  EXPECT_EQ(B3["delay_total"]["asked_us"], B3["required_delay_us"]);
  EXPECT_NE(R.Out.find("(only 25.0% of what was asked ran)"), std::string::npos);
  EXPECT_NE(R.Out.find(", short by "), std::string::npos);
}

// The picture read back: one lane per event in the JSON's order, the delay bars' counts and asked
// times, one bar per wait, every access that is not in a delay or a wait drawn as a tick, the
// test points labelled.
TEST_F(FwsimOutputsTest, SvgLanesBarsAndLabelsMatchTheFacts) {
  const std::string JsonPath = TempPath("facts.json"), SvgPath = TempPath("timeline.svg");
  const FwsimRun R = Run({"--json", JsonPath, "--svg", SvgPath});
  ASSERT_EQ(R.Status, 0) << R.Err;
  const nlohmann::json J = nlohmann::json::parse(Read(JsonPath));
  tinyxml2::XMLDocument Doc;
  ASSERT_EQ(Doc.LoadFile(SvgPath.c_str()), tinyxml2::XML_SUCCESS) << Doc.ErrorStr();
  ASSERT_STREQ(Doc.RootElement()->Name(), "svg");
  ExpectSelfContained(Doc);
  const std::vector<Lane> L = Lanes(Doc);
  ASSERT_EQ(L.size(), J["events"].size());
  for (size_t I = 0; I < L.size(); ++I) {
    const auto& E = J["events"][I];
    SCOPED_TRACE(L[I].Event);
    EXPECT_EQ(L[I].Event, E["name"]);
    EXPECT_EQ(L[I].DelaysDrawn, E["delays"].size());
    EXPECT_EQ(L[I].AskedUs, E["delay_total"]["asked_us"].get<uint64_t>());
    EXPECT_EQ(L[I].Waits, E["waits"].size());
    uint64_t Inside = 0;
    for (const auto& D : E["delays"]) Inside += D["reads"].get<uint64_t>();
    for (const auto& W : E["waits"]) Inside += W["accesses"].get<uint64_t>();
    EXPECT_EQ(L[I].TickCount + Inside, E["accesses"]["total"].get<uint64_t>());
    std::vector<std::string> Points;
    for (const auto& P : E["test_points"]) Points.push_back(Hex8(P["code"]));
    EXPECT_EQ(L[I].TestPoints, Points);
    // Nothing in red: the default run has no violation and no hazard (red is drawn by the test
    // below).
    EXPECT_TRUE(L[I].Red.empty());
  }
  // 0xB3 spends its time in its delays: 22 of 1 ms and 6 of 5 ms with the default record.
  EXPECT_EQ(L[6].AskedUs, 52000u);
}

// Violations, hazards and halts are drawn in red on the lane of their event, with their text.
TEST_F(FwsimOutputsTest, SvgDrawsViolationsHazardsAndHaltsInRed) {
  Fwsim::RunFacts F;
  Fwsim::EventFacts A;
  A.Name = "software SMI 0xB3";
  A.StartNs = 1000;
  A.EndNs = 9000;
  A.Violations.push_back({2000, "SMU mailbox", "second message while one is pending", ""});
  A.Hazards.push_back({3000, 0x7E000000, 32, true, "boot-time code", "SMRAM <written> after lock"});
  A.Halts.push_back({9000, 0xA10D0});
  Fwsim::EventFacts B;
  B.Name = "entry to S3";
  B.StartNs = B.EndNs = 9000;
  F.Events = {A, B};
  std::ostringstream Out;
  Fwsim::WriteSvg(F, Out);
  tinyxml2::XMLDocument Doc;
  ASSERT_EQ(Doc.Parse(Out.str().c_str()), tinyxml2::XML_SUCCESS) << Doc.ErrorStr();
  const std::vector<Lane> L = Lanes(Doc);
  ASSERT_EQ(L.size(), 2u);
  EXPECT_EQ(L[0].Red, (std::vector<std::string>{"SMU mailbox: second message while one is pending",
                                                "hazard: SMRAM <written> after lock"}));
  EXPECT_EQ(L[0].Halts, (std::vector<std::string>{"halt 0xA10D0"}));
  EXPECT_TRUE(L[1].Red.empty());
  ForEach(Doc.RootElement(), [](const tinyxml2::XMLElement* E) {
    if (ClassOf(E) == "violation" || ClassOf(E) == "hazard" || ClassOf(E) == "halt") {
      EXPECT_STREQ(E->FirstChildElement("text")->Attribute("fill"), "red");
    }
  });
}

// A run whose SMU and commands never answer makes millions of accesses; its picture stays
// small because ticks are drawn per pixel column: under 256 KiB.
TEST_F(FwsimOutputsTest, MillionsOfAccessesGiveASmallPicture) {
  const std::string JsonPath = TempPath("facts.json"), SvgPath = TempPath("timeline.svg");
  const FwsimRun R = Run({"--scenario", WriteScenario(R"({"chipset": {"board": {"smu": {"answer": "never"},
                                                          "command_never_completes": true}},
                                                          "events": ["sleep S3"]})"),
                          "--json", JsonPath, "--svg", SvgPath});
  ASSERT_EQ(R.Status, 0) << R.Err;
  const nlohmann::json J = nlohmann::json::parse(Read(JsonPath));
  EXPECT_GT(J["total_accesses"].get<uint64_t>(), 1000000u);
  EXPECT_LT(std::filesystem::file_size(SvgPath), 256u * 1024);
  tinyxml2::XMLDocument Doc;
  ASSERT_EQ(Doc.LoadFile(SvgPath.c_str()), tinyxml2::XML_SUCCESS);
  const std::vector<Lane> L = Lanes(Doc);
  ASSERT_EQ(L.back().Event, "entry to S3");
  EXPECT_EQ(L.back().Waits, J["events"].back()["waits"].size());
  EXPECT_GE(L.back().Waits, 1u);  // the SMU's unanswered request is waited on, then given up
}

}  // namespace

namespace {

// A run that passes the simulator's bound ends there: the event in progress keeps what it did,
// every access up to the bound is in the facts, and the report says where the run ended.
TEST(FwsimBound, RunPastTheBoundEndsWithTheEventInProgress) {
  Orvelle::ResetModuleState();
  Quarl::ResetModuleState();
  Sim::Platform P;
  P.bus.TraceEnabled = false;
  Fwsim::Scenario S = Fwsim::Scenario::Default();
  S.MaxAccesses = 1000;  // well inside 0xB3, the first event with more than a few hundred
  std::ostringstream Out;
  const Fwsim::RunFacts F = Fwsim::RunScenario(P, S, Out);
  EXPECT_EQ(F.BoundExceeded, "more than 1000 accesses");
  ASSERT_FALSE(F.Events.empty());
  EXPECT_EQ(F.Events.back().Name, "software SMI 0xB3");
  EXPECT_EQ(F.TotalAccesses(), 1000u);
  const std::string Report = Out.str();
  // The bound is 1000 accesses: the 1000 were made, the one after them was refused.
  EXPECT_NE(Report.find("\nThe run was ended at its bound of 1000 accesses: access 1001 was refused at "),
            std::string::npos);
  EXPECT_EQ(F.Bound.Limit, 1000u);
  EXPECT_EQ(F.Bound.AccessesMade, 1000u);
  EXPECT_EQ(Report.find("-- software SMI 0xB4 --"), std::string::npos);
}

}  // namespace
