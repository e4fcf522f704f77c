// SPDX-License-Identifier: BSD-2-Clause-Patent
// The timeline picture's layout read back with an XML parser: no two texts overlap, each lane
// has a time axis from its event's start, lanes without work are short, a cut-off event says so,
// and any number of events stays within what SVG renderers draw.
#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "FwsimFixture.h"
#include "Tests/Fwsim/SvgRead.h"
#include "Tools/fwsim/Report/Report.h"

namespace {

using SvgRead::ForEach;
using SvgRead::ClassOf;

// A monospace face advances 0.6 em per character; ascent and descent as a common face's.
constexpr double kEm = 0.6;

struct Box {
  double X0, Y0, X1, Y1;
  std::string Text;
};

// Every text's box, its font size its own or the document's.
std::vector<Box> TextBoxes(const tinyxml2::XMLDocument& Doc) {
  const double DocSize = Doc.RootElement()->DoubleAttribute("font-size", 16);
  std::vector<Box> Out;
  ForEach(Doc.RootElement(), [&](const tinyxml2::XMLElement* E) {
    if (std::string(E->Name()) != "text") return;
    const double Size = E->DoubleAttribute("font-size", DocSize);
    const std::string T = E->GetText() != nullptr ? E->GetText() : "";
    const double X = E->DoubleAttribute("x"), Y = E->DoubleAttribute("y");
    EXPECT_EQ(E->Attribute("text-anchor"), nullptr) << "texts start at their x";
    Out.push_back({X, Y - 0.8 * Size, X + kEm * Size * static_cast<double>(T.size()), Y + 0.2 * Size, T});
  });
  return Out;
}

// No two texts overlap, and every text lies inside the picture.
void ExpectNoOverlap(const tinyxml2::XMLDocument& Doc) {
  const std::vector<Box> B = TextBoxes(Doc);
  ASSERT_FALSE(B.empty());
  const double Width = Doc.RootElement()->DoubleAttribute("width");
  const double Height = Doc.RootElement()->DoubleAttribute("height");
  for (const Box& T : B) {
    EXPECT_TRUE(T.X0 >= 0 && T.X1 <= Width && T.Y0 >= 0 && T.Y1 <= Height) << "\"" << T.Text << "\" outside the picture";
  }
  size_t Overlaps = 0;
  for (size_t I = 0; I < B.size(); ++I) {
    for (size_t J = I + 1; J < B.size(); ++J) {
      const bool Apart = B[I].X1 <= B[J].X0 || B[J].X1 <= B[I].X0 || B[I].Y1 <= B[J].Y0 || B[J].Y1 <= B[I].Y0;
      if (!Apart && ++Overlaps <= 5) ADD_FAILURE() << "\"" << B[I].Text << "\" overlaps \"" << B[J].Text << "\"";
    }
  }
  EXPECT_EQ(Overlaps, 0u);
}

struct LaneView {
  std::string Event;
  double Top = 0, Height = 0;
  std::vector<std::string> AxisLabels;
  std::vector<std::string> Texts;
  bool CutOff = false;
};

std::vector<LaneView> LanesOf(const tinyxml2::XMLDocument& Doc) {
  std::vector<LaneView> Out;
  for (const tinyxml2::XMLElement* G = Doc.RootElement()->FirstChildElement("g"); G != nullptr;
       G = G->NextSiblingElement("g")) {
    if (ClassOf(G) != "lane") continue;
    LaneView L;
    L.Event = G->Attribute("data-event");
    L.CutOff = G->Attribute("data-cut-off") != nullptr;
    const tinyxml2::XMLElement* Back = G->FirstChildElement("rect");
    L.Top = Back->DoubleAttribute("y");
    L.Height = Back->DoubleAttribute("height");
    ForEach(G->FirstChildElement(), [&](const tinyxml2::XMLElement* E) {
      if (std::string(E->Name()) != "text" || E->GetText() == nullptr) return;
      L.Texts.push_back(E->GetText());
      const tinyxml2::XMLNode* Parent = E->Parent();
      if (Parent->ToElement() != nullptr && ClassOf(Parent->ToElement()) == "axis") L.AxisLabels.push_back(E->GetText());
    });
    Out.push_back(L);
  }
  return Out;
}

class TimelineLayoutTest : public FwsimFixture {};

// The default run: test points of the SMM entry and both ends of 0xB3 and 0xB4, the delay and
// wait labels, the axes and the lane titles all clear of each other.
TEST_F(TimelineLayoutTest, DefaultRunLabelsDoNotOverlap) {
  const std::string Svg = TempPath("timeline.svg");
  ASSERT_EQ(Run({"--svg", Svg}).Status, 0);
  tinyxml2::XMLDocument Doc;
  ASSERT_EQ(Doc.LoadFile(Svg.c_str()), tinyxml2::XML_SUCCESS);
  ExpectNoOverlap(Doc);
  const std::vector<LaneView> L = LanesOf(Doc);
  ASSERT_EQ(L.size(), 11u);
  // Each lane with work has an axis from "+0" and the event's start on the run's clock; the
  // entry's lane shows where it began.
  for (const LaneView& Lane : L) {
    SCOPED_TRACE(Lane.Event);
    bool Start = false;
    for (const std::string& T : Lane.Texts) Start |= T.find("starts at ") != std::string::npos;
    EXPECT_TRUE(Start);
  }
  ASSERT_EQ(L[6].Event, "software SMI 0xB3");
  ASSERT_FALSE(L[6].AxisLabels.empty());
  EXPECT_EQ(L[6].AxisLabels.front(), "+0.0 us");
  // A lane without work (the device list's late installation: no access, no label) is drawn
  // shorter than lanes with work; ready-to-lock has the SMM driver's reads of the PM ports it
  // keeps, and its axis.
  EXPECT_TRUE(L[1].AxisLabels.empty());
  EXPECT_LT(L[1].Height, L[0].Height);
  ASSERT_EQ(L[4].Event, "ready-to-lock");
  EXPECT_FALSE(L[4].AxisLabels.empty());
  // Lanes follow each other without overlapping.
  for (size_t I = 1; I < L.size(); ++I) EXPECT_GE(L[I].Top, L[I - 1].Top + L[I - 1].Height);
}

// The bars of a lane as drawn: class, x range and label.
struct BarView {
  std::string Class;
  double X0, X1;
  uint64_t Count, Waits;
  std::string Label;
};
std::vector<BarView> BarsOf(const tinyxml2::XMLDocument& Doc) {
  std::vector<BarView> Out;
  ForEach(Doc.RootElement(), [&](const tinyxml2::XMLElement* E) {
    const std::string C = ClassOf(E);
    if (C != "delay" && C != "wait") return;
    const tinyxml2::XMLElement* R = E->FirstChildElement("rect");
    const tinyxml2::XMLElement* T = E->FirstChildElement("text");
    Out.push_back({C, R->DoubleAttribute("x"), R->DoubleAttribute("x") + R->DoubleAttribute("width"),
                   E->Unsigned64Attribute("data-count"), E->Unsigned64Attribute("data-waits"),
                   T != nullptr && T->GetText() != nullptr ? T->GetText() : ""});
  });
  return Out;
}

// Delays of one length with waits between them (as 0xB3 waits for each command between its
// 5 ms delays) share one bar that names the waits, so no wait bar is drawn over a delay bar; a
// wait that gave up breaks the group and keeps its own bar and label.
TEST_F(TimelineLayoutTest, WaitsBetweenGroupedDelaysJoinTheirBarUnlessOneGaveUp) {
  auto Facts = [](bool GiveUp) {
    Fwsim::EventFacts E;
    E.Name = "software SMI 0xB3";
    E.EndNs = 40000000;
    uint64_t T = 1000;
    for (int I = 0; I < 4; ++I) {
      E.Delays.push_back({T, T + 5000000, true, 100, 5000});
      T += 5000000;
      if (I < 3) {
        E.Waits.push_back({T, T + 3000, 0x03101F00, "XHCI0 command status", 10, 20, GiveUp && I == 1});
        T += 3000;
      }
    }
    E.EndNs = T + 1000;
    Fwsim::RunFacts F;
    F.Events = {E};
    return F;
  };
  for (const bool GiveUp : {false, true}) {
    SCOPED_TRACE(GiveUp ? "a wait gave up" : "every wait ended");
    std::ostringstream Out;
    Fwsim::WriteSvg(Facts(GiveUp), Out);
    tinyxml2::XMLDocument Doc;
    ASSERT_EQ(Doc.Parse(Out.str().c_str()), tinyxml2::XML_SUCCESS);
    ExpectNoOverlap(Doc);
    const std::vector<BarView> B = BarsOf(Doc);
    for (size_t I = 1; I < B.size(); ++I) EXPECT_LE(B[I - 1].X1, B[I].X0 + 1e-6) << B[I - 1].Label << " / " << B[I].Label;
    if (!GiveUp) {
      ASSERT_EQ(B.size(), 1u);
      EXPECT_EQ(B[0].Count, 4u);
      EXPECT_EQ(B[0].Waits, 3u);
      EXPECT_EQ(B[0].Label.rfind("4 x delay 5000 us and 3 waits: XHCI0 command status ", 0), 0u) << B[0].Label;
    } else {
      // Two delays with the wait between them, the wait that gave up, two delays with theirs.
      ASSERT_EQ(B.size(), 3u);
      EXPECT_EQ(B[0].Label.rfind("2 x delay 5000 us and 1 wait: XHCI0 command status ", 0), 0u) << B[0].Label;
      EXPECT_EQ(B[1].Class, "wait");
      EXPECT_EQ(B[1].Label.rfind("wait: XHCI0 command status ", 0), 0u) << B[1].Label;
      EXPECT_EQ(B[2].Label.rfind("2 x delay 5000 us and 1 wait: XHCI0 command status ", 0), 0u) << B[2].Label;
    }
  }
}

// Many labels at nearly one time (a hundred test points within a microsecond) still do not
// overlap: those that find no row are counted on the lane instead.
TEST_F(TimelineLayoutTest, CrowdedLabelsAreCountedNotStacked) {
  Fwsim::RunFacts F;
  Fwsim::EventFacts E;
  E.Name = "software SMI 0xB3";
  E.StartNs = 0;
  E.EndNs = 1000000;
  E.Accesses[1] = 100;
  for (uint32_t I = 0; I < 100; ++I) E.TestPoints.push_back({1000 + I * 10, 0xB000AF00 + I});
  F.Events = {E};
  std::ostringstream Out;
  Fwsim::WriteSvg(F, Out);
  tinyxml2::XMLDocument Doc;
  ASSERT_EQ(Doc.Parse(Out.str().c_str()), tinyxml2::XML_SUCCESS);
  ExpectNoOverlap(Doc);
  const std::vector<LaneView> L = LanesOf(Doc);
  ASSERT_EQ(L.size(), 1u);
  size_t Drawn = 0;
  std::string NotDrawn;
  for (const std::string& T : L[0].Texts) {
    if (T.rfind("0xB000AF", 0) == 0) ++Drawn;
    if (T.find(" labels not drawn") != std::string::npos) NotDrawn = T;
  }
  EXPECT_GT(Drawn, 0u);
  EXPECT_EQ(NotDrawn, std::to_string(100 - Drawn) + " labels not drawn");
}

// Twenty thousand events: the picture stays within what renderers accept (both sides under
// 32767 px), draws the first lanes and says how many events it folded.
TEST_F(TimelineLayoutTest, AnyNumberOfEventsStaysDrawable) {
  Fwsim::RunFacts F;
  for (size_t I = 0; I < 20000; ++I) {
    Fwsim::EventFacts E;
    E.Index = I;
    E.Name = I % 2 ? "software SMI 0xB4" : "entry to S3";
    E.StartNs = I * 1000;
    E.EndNs = E.StartNs + 900;
    E.Accesses[0] = 3;
    E.Ticks[0].push_back({E.StartNs + 100, E.StartNs + 800, 3});
    E.TestPoints.push_back({E.StartNs + 100, 0xB000AFBB});
    F.Events.push_back(std::move(E));
  }
  std::ostringstream Out;
  Fwsim::WriteSvg(F, Out);
  tinyxml2::XMLDocument Doc;
  ASSERT_EQ(Doc.Parse(Out.str().c_str()), tinyxml2::XML_SUCCESS);
  EXPECT_LT(Doc.RootElement()->DoubleAttribute("height"), 32767.0);
  EXPECT_LT(Doc.RootElement()->DoubleAttribute("width"), 32767.0);
  const std::vector<LaneView> L = LanesOf(Doc);
  ASSERT_FALSE(L.empty());
  ASSERT_LT(L.size(), 20000u);
  const tinyxml2::XMLElement* Folded = nullptr;
  ForEach(Doc.RootElement(), [&](const tinyxml2::XMLElement* E) {
    if (ClassOf(E) == "folded") Folded = E;
  });
  ASSERT_NE(Folded, nullptr);
  EXPECT_EQ(Folded->Unsigned64Attribute("data-events"), 20000u - L.size());
  const std::string Said = Folded->FirstChildElement("text")->GetText();
  EXPECT_EQ(Said.rfind(std::to_string(20000 - L.size()) + " more events (#" + std::to_string(L.size()) + " on) not drawn", 0),
            0u)
      << Said;
  ExpectNoOverlap(Doc);
}

// A run cut off at its bound: the event in progress is drawn with its facts, marked as cut off.
TEST_F(TimelineLayoutTest, CutOffEventIsDrawnAndMarked) {
  const std::string Svg = TempPath("timeline.svg");
  const FwsimRun R = Run({"--scenario", std::string(FW_SOURCE_DIR) + "/Examples/smu-asserts-debug.json", "--svg", Svg});
  ASSERT_EQ(R.Status, 3);
  tinyxml2::XMLDocument Doc;
  ASSERT_EQ(Doc.LoadFile(Svg.c_str()), tinyxml2::XML_SUCCESS);
  const std::vector<LaneView> L = LanesOf(Doc);
  ASSERT_FALSE(L.empty());
  EXPECT_EQ(L.back().Event, "entry to S3");
  EXPECT_TRUE(L.back().CutOff);
  bool Title = false, Halt = false;
  for (const std::string& T : L.back().Texts) {
    Title |= T.find("entry to S3 (cut off)") != std::string::npos;
    Halt |= T.rfind("halt 0xA13A0297 x ", 0) == 0;
  }
  EXPECT_TRUE(Title);
  EXPECT_TRUE(Halt);
  for (size_t I = 0; I + 1 < L.size(); ++I) EXPECT_FALSE(L[I].CutOff);
  ExpectNoOverlap(Doc);
}

}  // namespace
