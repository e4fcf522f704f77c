// SPDX-License-Identifier: BSD-2-Clause-Patent
// The run drawn on virtual time as one self-contained SVG: one lane per event; in it the
// accesses as ticks by kind, delays and waits as labelled bars, SMU requests, test points and
// halts as labels, violations and hazards in red. Work between bars is drawn to one linear
// scale for the whole picture; a bar longer than kMaxBarPx is cut with a break and its length
// written, so short work stays readable beside long delays.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Simulator/Common/HexText.h"
#include "Tools/fwsim/Report/EventRepeats.h"
#include "Tools/fwsim/Report/Report.h"

namespace Fwsim {

using Sim::Hex;

namespace {

constexpr double kMaxBarPx = 80;
constexpr double kMinBarPx = 4;
constexpr double kMaxLaneBarsPx = 2400;
constexpr double kTop = 70;
// Rows of labels a lane gives its markers and its bars; labels beyond are counted, not drawn.
constexpr size_t kMarkerRows = 6;
constexpr size_t kBarLabelRows = 4;
constexpr double kRowPx = 10;
// At most this many lanes, and this height, are drawn: the events after them are summarised at
// the bottom, by name with their counts (renderers refuse pictures much taller than 32767 px).
constexpr size_t kMaxLanes = 60;
constexpr double kMaxHeightPx = 24000;
// Delays of the same length closer than this are drawn as one bar ("6 x delay 5000 us").
constexpr uint64_t kGroupGapNs = 50000;
const char* const kTickColour[kTickKinds] = {"#1f77b4", "#2ca02c", "#9467bd", "#ff7f0e", "#7f7f7f"};

std::string Esc(const std::string& S) {
  std::string O;
  for (char C : S) {
    switch (C) {
      case '&': O += "&amp;"; break;
      case '<': O += "&lt;"; break;
      case '>': O += "&gt;"; break;
      case '"': O += "&quot;"; break;
      default: O += (static_cast<unsigned char>(C) < 0x20) ? ' ' : C;
    }
  }
  return O;
}

std::string Num(double V) {
  char B[32];
  std::snprintf(B, sizeof B, "%.1f", V);
  return B;
}

std::string Length(uint64_t Ns) {
  char B[32];
  if (Ns >= 1000000) {
    std::snprintf(B, sizeof B, "%.3f ms", static_cast<double>(Ns) / 1e6);
  } else {
    std::snprintf(B, sizeof B, "%.1f us", static_cast<double>(Ns) / 1e3);
  }
  return B;
}

struct Bar {
  uint64_t StartNs, EndNs;
  bool Wait;
  uint64_t Count;  // delays or waits drawn as this bar
  std::string Label;
  uint64_t Polls = 0, AskedUs = 0;
  uint64_t Waits = 0;  // waits between a group's delays, drawn as part of its bar
};

// A wait inside a run of grouped delays is drawn as part of the group's bar (it lies between two
// of its delays), unless it gave up: that one breaks the group and keeps a bar of its own.
bool GaveUpBetween(const EventFacts& E, uint64_t From, uint64_t To) {
  return std::any_of(E.Waits.begin(), E.Waits.end(),
                     [&](const WaitFact& W) { return W.GaveUp && W.StartNs >= From && W.EndNs <= To; });
}

std::vector<Bar> BarsOf(const EventFacts& E) {
  std::vector<Bar> Bars;
  std::vector<const DelayFact*> Delays;
  for (const DelayFact& D : E.Delays) Delays.push_back(&D);
  std::vector<bool> InGroup(E.Waits.size(), false);
  for (size_t I = 0; I < Delays.size();) {
    size_t J = I + 1;
    while (J < Delays.size() && Delays[J]->AskedUs == Delays[I]->AskedUs && Delays[J]->PmTimer == Delays[I]->PmTimer &&
           Delays[J]->StartNs - Delays[J - 1]->EndNs < kGroupGapNs &&
           !GaveUpBetween(E, Delays[J - 1]->EndNs, Delays[J]->StartNs)) {
      ++J;
    }
    const uint64_t N = J - I;
    Bar B{Delays[I]->StartNs, Delays[J - 1]->EndNs, false, N, "", 0, 0};
    for (size_t K = I; K < J; ++K) B.AskedUs += Delays[K]->AskedUs;
    B.Label = (N > 1 ? std::to_string(N) + " x " : std::string()) + "delay " + std::to_string(Delays[I]->AskedUs) +
              " us" + (Delays[I]->PmTimer ? "" : " (port 0x80)");
    // The waits between the group's delays, named once when they wait for one thing.
    size_t Waits = 0;
    std::string What;
    for (size_t W = 0; W < E.Waits.size(); ++W) {
      const WaitFact& F = E.Waits[W];
      if (N < 2 || F.StartNs < B.StartNs || F.EndNs > B.EndNs) continue;
      InGroup[W] = true;
      const std::string Name = F.What.empty() ? Hex(F.Register, 8) : F.What;
      What = Waits == 0 || What == Name ? Name : "";
      ++Waits;
      B.Polls += F.Polls;
    }
    B.Waits = Waits;
    if (Waits != 0) {
      B.Label += " and " + std::to_string(Waits) + (Waits == 1 ? " wait" : " waits") + (What.empty() ? "" : ": " + What);
    }
    Bars.push_back(B);
    I = J;
  }
  for (size_t W = 0; W < E.Waits.size(); ++W) {
    if (InGroup[W]) continue;
    const WaitFact& F = E.Waits[W];
    Bar B{F.StartNs, F.EndNs, true, 1, "wait: " + (F.What.empty() ? Hex(F.Register, 8) : F.What), F.Polls, 0};
    Bars.push_back(B);
  }
  std::sort(Bars.begin(), Bars.end(), [](const Bar& A, const Bar& B) { return A.StartNs < B.StartNs; });
  return Bars;
}

// Time to x within a lane: work at the picture's scale, bars at their drawn widths.
struct LaneScale {
  struct Piece {
    uint64_t StartNs, EndNs;
    double X0, X1;
  };
  std::vector<Piece> Pieces;
  double Width = 0;
  double X(uint64_t T) const {
    for (const Piece& P : Pieces) {
      if (T <= P.EndNs) {
        if (T <= P.StartNs || P.EndNs == P.StartNs) return P.X0;
        return P.X0 + (P.X1 - P.X0) * static_cast<double>(T - P.StartNs) / static_cast<double>(P.EndNs - P.StartNs);
      }
    }
    return Width;
  }
};

// The widest a bar of a lane with N bars is drawn: kMaxBarPx, less when there are so many bars
// that the lane would pass kMaxLaneBarsPx.
double MaxBarPx(size_t N) { return N == 0 ? kMaxBarPx : std::clamp(kMaxLaneBarsPx / static_cast<double>(N), 1.0, kMaxBarPx); }

double BarPx(uint64_t Ns, double NsPerPx, double MaxPx) {
  return std::clamp(static_cast<double>(Ns) / NsPerPx, std::min(kMinBarPx, MaxPx), MaxPx);
}

LaneScale ScaleOf(const EventFacts& E, const std::vector<Bar>& Bars, double NsPerPx) {
  const double MaxPx = MaxBarPx(Bars.size());
  LaneScale S;
  uint64_t T = E.StartNs;
  double X = 0;
  auto Work = [&](uint64_t To) {
    if (To <= T) return;
    const double W = static_cast<double>(To - T) / NsPerPx;
    S.Pieces.push_back({T, To, X, X + W});
    X += W;
    T = To;
  };
  for (const Bar& B : Bars) {
    Work(B.StartNs);
    const uint64_t From = std::max(T, B.StartNs);
    const double W = BarPx(B.EndNs - From, NsPerPx, MaxPx);
    S.Pieces.push_back({From, B.EndNs, X, X + W});
    X += W;
    T = std::max(T, B.EndNs);
  }
  Work(E.EndNs);
  S.Width = X;
  return S;
}

uint64_t WorkNs(const EventFacts& E, const std::vector<Bar>& Bars) {
  uint64_t Bar = 0;
  for (const auto& B : Bars) Bar += B.EndNs - B.StartNs;
  return E.DurationNs() > Bar ? E.DurationNs() - Bar : 0;
}

// Text as drawn: every text has its own font size and starts at its x (monospace, so its width
// is its length times kSvgCharEm of the size).
double TextWidth(const std::string& T, double Size) { return static_cast<double>(T.size()) * kSvgCharEm * Size; }

void Text(std::ostream& Out, double X, double Y, double Size, const std::string& T, const std::string& Extra = "") {
  Out << "<text x=\"" << Num(X) << "\" y=\"" << Num(Y) << "\" font-size=\"" << Num(Size) << "\"" << Extra << ">" << Esc(T)
      << "</text>\n";
}

// Labels put in rows: each in the first row where it clears the one before it, or dropped when
// every row is taken.
class Rows {
 public:
  Rows(size_t Max, double Size) : Max_(Max), Size_(Size) {}
  // The row for a label at X, or -1.
  int Place(double X, const std::string& T) {
    const double W = TextWidth(T, Size_);
    for (size_t R = 0; R < Ends_.size(); ++R) {
      if (Ends_[R] + 4 <= X) {
        Ends_[R] = X + W;
        return static_cast<int>(R);
      }
    }
    if (Ends_.size() < Max_) {
      Ends_.push_back(X + W);
      return static_cast<int>(Ends_.size() - 1);
    }
    ++Dropped;
    return -1;
  }
  size_t Used() const { return Ends_.size(); }
  // Where the rightmost label placed ends.
  double Right() const { return Ends_.empty() ? 0 : *std::max_element(Ends_.begin(), Ends_.end()); }
  size_t Dropped = 0;

 private:
  size_t Max_;
  double Size_;
  std::vector<double> Ends_;
};

struct Marker {
  const char* Class;
  uint64_t TimeNs;
  std::string Text;
  const char* Colour;
};

std::vector<Marker> MarkersOf(const EventFacts& E) {
  std::vector<Marker> M;
  for (const TimedCode& P : E.TestPoints) M.push_back({"test-point", P.TimeNs, Hex(P.Code, 8), "#333333"});
  for (const SmuRequestFact& R : E.SmuRequests) {
    M.push_back({"smu", R.SentNs, "SMU " + Hex(R.Number, 2) + (R.Answered ? "" : " no answer"), "#005f73"});
  }
  for (const TimedCode& H : E.Halts) {
    M.push_back({"halt", H.TimeNs, "halt " + Hex(H.Code, 5) + (H.Count > 1 ? " x " + std::to_string(H.Count) : ""), "red"});
  }
  for (const Sim::Violation& V : E.Violations) M.push_back({"violation", V.TimeNs, V.Model + ": " + V.What, "red"});
  // Hazards at one time share a label, each kind once with its count: a burst stays readable.
  for (size_t H = 0; H < E.Hazards.size();) {
    const uint64_t T = E.Hazards[H].TimeNs;
    std::vector<std::pair<std::string, size_t>> Kinds;
    for (; H < E.Hazards.size() && E.Hazards[H].TimeNs == T; ++H) {
      auto It = std::find_if(Kinds.begin(), Kinds.end(), [&](const auto& K) { return K.first == E.Hazards[H].What; });
      if (It != Kinds.end()) {
        ++It->second;
      } else {
        Kinds.push_back({E.Hazards[H].What, 1});
      }
    }
    std::string Label = "hazard: ";
    for (size_t K = 0; K < Kinds.size(); ++K) {
      Label += (K == 0 ? "" : "; ") + Kinds[K].first;
      if (Kinds[K].second > 1) Label += " (" + std::to_string(Kinds[K].second) + " accesses)";
    }
    M.push_back({"hazard", T, Label, "red"});
  }
  std::stable_sort(M.begin(), M.end(), [](const Marker& A, const Marker& B) { return A.TimeNs < B.TimeNs; });
  return M;
}

// The left column of a lane: its name, its time and accesses, where it starts on the run's clock.
std::vector<std::string> LaneTitle(const EventFacts& E) {
  // An entry with repeats is drawn as its first event; the title says how many it stands for.
  return {EventTag(E) + (E.CutOff ? " (cut off)" : ""),
          Length(E.DurationNs()) + ", " + std::to_string(E.TotalAccesses()) + " accesses" + (E.Times > 1 ? " each" : ""),
          "starts at " + Length(E.StartNs)};
}

bool HasWork(const EventFacts& E) {
  return E.TotalAccesses() != 0 || !E.TestPoints.empty() || !E.Halts.empty() || !E.Violations.empty() ||
         !E.Hazards.empty() || !E.SmuRequests.empty();
}

}  // namespace

void WriteSvg(const RunFacts& F, std::ostream& Out) {
  // The lanes drawn: the first kMaxLanes (fewer if the height bound comes first, see below).
  const size_t Drawn = std::min(F.Events.size(), kMaxLanes);
  std::vector<std::vector<Bar>> AllBars;
  uint64_t MaxWork = 0;
  double LeftPx = 120;
  for (size_t I = 0; I < Drawn; ++I) {
    const EventFacts& E = F.Events[I];
    AllBars.push_back(BarsOf(E));
    MaxWork = std::max(MaxWork, WorkNs(E, AllBars.back()));
    const std::vector<std::string> Title = LaneTitle(E);
    LeftPx = std::max(LeftPx, TextWidth(Title[0], 10) + 16);
    for (size_t T = 1; T < Title.size(); ++T) LeftPx = std::max(LeftPx, TextWidth(Title[T], 9) + 16);
  }
  // One scale for every lane: the longest work fits kMaxLaneWorkPx, and never finer than 50 ns
  // per pixel.
  const double NsPerPx = std::max(50.0, static_cast<double>(MaxWork) / kMaxLaneWorkPx);
  std::vector<LaneScale> Scales;
  double MaxWidth = 600;
  for (size_t I = 0; I < Drawn; ++I) {
    Scales.push_back(ScaleOf(F.Events[I], AllBars[I], NsPerPx));
    MaxWidth = std::max(MaxWidth, Scales.back().Width);
  }

  // Each lane drawn into its own buffer first: its height depends on the rows its labels take.
  std::ostringstream Body;
  double Y = kTop;
  size_t Lanes = 0;
  double TextRight = 0;  // where the rightmost label ends: the picture is at least that wide
  for (; Lanes < Drawn; ++Lanes) {
    const EventFacts& E = F.Events[Lanes];
    const LaneScale& S = Scales[Lanes];
    auto X = [&](uint64_t T) { return LeftPx + S.X(T); };
    std::ostringstream L;
    const std::vector<std::string> Title = LaneTitle(E);
    double Height;
    if (!HasWork(E) && AllBars[Lanes].empty()) {
      // Nothing happened on the bus: a short lane, its name and times only.
      Height = 34;
      Text(L, 6, Y + 13, 10, Title[0], " class=\"lane-name\" font-weight=\"bold\"");
      Text(L, 6, Y + 26, 9, Title[1] + ", " + Title[2]);
    } else {
      // Markers in rows above the band, the bars' labels in rows below it, then the time axis.
      const std::vector<Marker> Markers = MarkersOf(E);
      Rows MarkerRows(kMarkerRows, 8);
      std::vector<int> MarkerRow;
      for (const Marker& M : Markers) MarkerRow.push_back(MarkerRows.Place(X(M.TimeNs) + 2, M.Text));
      const double BandTop = Y + 6 + kRowPx * static_cast<double>(MarkerRows.Used());
      Rows BarRows(kBarLabelRows, 8);
      std::vector<int> BarRow;
      std::vector<std::string> BarText;
      for (const Bar& B : AllBars[Lanes]) {
        BarText.push_back(B.Label + " " + Length(B.EndNs - B.StartNs));
        BarRow.push_back(BarRows.Place(X(B.StartNs) + 1, BarText.back()));
      }
      const double BarLabelTop = BandTop + 34;
      const double AxisY = BarLabelTop + kRowPx * static_cast<double>(BarRows.Used()) + 4;
      const size_t Dropped = MarkerRows.Dropped + BarRows.Dropped;
      TextRight = std::max({TextRight, MarkerRows.Right(), BarRows.Right()});
      Height = std::max(AxisY + 18 - Y, Dropped != 0 ? 60.0 : 48.0);

      Text(L, 6, Y + 14, 10, Title[0], " class=\"lane-name\" font-weight=\"bold\"");
      Text(L, 6, Y + 28, 9, Title[1]);
      Text(L, 6, Y + 41, 9, Title[2]);
      if (Dropped != 0) Text(L, 6, Y + 54, 9, std::to_string(Dropped) + " labels not drawn", " fill=\"#a00\"");

      // Ticks, one rectangle per run of touched pixel columns of a kind.
      for (size_t K = 0; K < kTickKinds; ++K) {
        std::map<long, uint64_t> Columns;
        for (const TickRun& R : E.Ticks[K]) {
          const long C0 = static_cast<long>(std::floor(S.X(R.StartNs)));
          const long C1 = std::max(C0, static_cast<long>(std::floor(S.X(R.EndNs))));
          const uint64_t Per = R.Count / static_cast<uint64_t>(C1 - C0 + 1);
          for (long C = C0; C <= C1; ++C) Columns[C] += Per + (C == C0 ? R.Count % static_cast<uint64_t>(C1 - C0 + 1) : 0);
        }
        const double Ty = BandTop + 6 * static_cast<double>(K);
        for (auto It = Columns.begin(); It != Columns.end();) {
          long C0 = It->first, C1 = C0;
          uint64_t Count = 0;
          while (It != Columns.end() && It->first <= C1 + 1) {
            C1 = It->first;
            Count += It->second;
            ++It;
          }
          L << "<rect class=\"tick tick-" << TickKindName(static_cast<TickKind>(K)) << "\" data-count=\"" << Count
            << "\" x=\"" << Num(LeftPx + static_cast<double>(C0)) << "\" y=\"" << Num(Ty) << "\" width=\""
            << Num(static_cast<double>(C1 - C0 + 1)) << "\" height=\"5\" fill=\"" << kTickColour[K] << "\"><title>"
            << Count << " " << TickKindName(static_cast<TickKind>(K)) << " accesses</title></rect>\n";
        }
      }

      // Delay and wait bars, each with its label in the first free row below the band.
      for (size_t N = 0; N < AllBars[Lanes].size(); ++N) {
        const Bar& B = AllBars[Lanes][N];
        const double X0 = X(B.StartNs), X1 = X(B.EndNs);
        const uint64_t Ns = B.EndNs - B.StartNs;
        L << "<g class=\"" << (B.Wait ? "wait" : "delay") << "\" data-count=\"" << B.Count << "\" data-ns=\"" << Ns << "\""
          << (B.Wait ? " data-polls=\"" + std::to_string(B.Polls) + "\""
                    : " data-asked-us=\"" + std::to_string(B.AskedUs) + "\" data-waits=\"" + std::to_string(B.Waits) + "\"")
          << ">\n<rect x=\"" << Num(X0) << "\" y=\"" << Num(BandTop) << "\" width=\"" << Num(std::max(1.0, X1 - X0))
          << "\" height=\"29\" fill=\"" << (B.Wait ? "#8ecae6" : "#f2c14e") << "\" fill-opacity=\"0.85\"><title>"
          << Esc(B.Label) << ", " << Length(Ns) << "</title></rect>\n";
        if (static_cast<double>(Ns) / NsPerPx > X1 - X0 + 0.5) {
          const double Mx = (X0 + X1) / 2;
          L << "<path class=\"break\" d=\"M" << Num(Mx - 4) << " " << Num(BandTop + 31) << " L" << Num(Mx) << " "
            << Num(BandTop - 2) << " M" << Num(Mx) << " " << Num(BandTop + 31) << " L" << Num(Mx + 4) << " "
            << Num(BandTop - 2) << "\" stroke=\"black\" fill=\"none\"/>\n";
        }
        if (BarRow[N] >= 0) {
          Text(L, X0 + 1, BarLabelTop + 8 + kRowPx * BarRow[N], 8, BarText[N], " class=\"bar-label\"");
        }
        L << "</g>\n";
      }

      // Markers: a line down to the band, the label in its row.
      for (size_t M = 0; M < Markers.size(); ++M) {
        if (MarkerRow[M] < 0) continue;
        const double Mx = X(Markers[M].TimeNs);
        const double Ty = Y + 6 + 8 + kRowPx * MarkerRow[M];
        L << "<g class=\"" << Markers[M].Class << "\"><line x1=\"" << Num(Mx) << "\" y1=\"" << Num(Ty - 8) << "\" x2=\""
          << Num(Mx) << "\" y2=\"" << Num(BandTop + 30) << "\" stroke=\"" << Markers[M].Colour << "\"/>";
        Text(L, Mx + 2, Ty, 8, Markers[M].Text, std::string(" fill=\"") + Markers[M].Colour + "\"");
        L << "</g>\n";
      }

      // The time axis from the event's start: a tick at each bar's ends, labelled where there is room.
      const double AxisEnd = LeftPx + S.Width;
      L << "<g class=\"axis\"><line x1=\"" << Num(LeftPx) << "\" y1=\"" << Num(AxisY) << "\" x2=\"" << Num(AxisEnd)
        << "\" y2=\"" << Num(AxisY) << "\" stroke=\"#555\"/>\n";
      std::vector<uint64_t> Times{E.StartNs};
      for (const Bar& B : AllBars[Lanes]) {
        Times.push_back(B.StartNs);
        Times.push_back(B.EndNs);
      }
      Times.push_back(E.EndNs);
      Rows AxisRow(1, 7);
      uint64_t Last = ~0ull;
      for (uint64_t T : Times) {
        if (T == Last) continue;
        Last = T;
        const double Tx = X(T);
        L << "<line x1=\"" << Num(Tx) << "\" y1=\"" << Num(AxisY) << "\" x2=\"" << Num(Tx) << "\" y2=\"" << Num(AxisY + 3)
          << "\" stroke=\"#555\"/>";
        const std::string Label = "+" + Length(T - E.StartNs);
        if (AxisRow.Place(Tx, Label) >= 0) Text(L, Tx, AxisY + 11, 7, Label, " fill=\"#555\"");
      }
      TextRight = std::max(TextRight, AxisRow.Right());
      L << "</g>\n";
    }
    if (Y + Height > kMaxHeightPx) break;
    Body << "<g class=\"lane\" data-event=\"" << Esc(E.Name) << "\" data-index=\"" << E.Index << "\" data-duration-ns=\""
         << E.DurationNs() << "\" data-accesses=\"" << E.TotalAccesses() << "\"" << (E.CutOff ? " data-cut-off=\"true\"" : "")
         << (E.Times > 1 ? " data-times=\"" + std::to_string(E.Times) + "\"" : std::string())
         << ">\n<rect x=\"0\" y=\"" << Num(Y) << "\" width=\"100%\" height=\""
         << Num(Height - 4) << "\" fill=\"" << (Lanes % 2 ? "#fafafa" : "#f0f0f0") << "\"/>\n"
         << L.str() << "</g>\n";
    Y += Height;
  }

  // The events not drawn, by name with their counts.
  if (Lanes < F.Events.size()) {
    std::vector<std::string> Order;
    std::map<std::string, std::pair<size_t, uint64_t>> Names;
    size_t NotDrawn = 0;
    for (size_t I = Lanes; I < F.Events.size(); ++I) {
      auto [It, New] = Names.try_emplace(F.Events[I].Name, 0, 0);
      if (New) Order.push_back(F.Events[I].Name);
      It->second.first += F.Events[I].Times;
      It->second.second += F.Events[I].TotalAccesses() * F.Events[I].Times;
      NotDrawn += F.Events[I].Times;
    }
    Body << "<g class=\"folded\" data-events=\"" << NotDrawn << "\">\n";
    Text(Body, 10, Y + 16, 10,
         std::to_string(NotDrawn) + " more events (#" + std::to_string(F.Events[Lanes].Index) + " on) not drawn: the picture draws " +
             std::to_string(Lanes) + " lanes; the JSON holds every event",
         " font-weight=\"bold\"");
    Y += 24;
    for (size_t N = 0; N < Order.size() && N < 12; ++N) {
      const auto& [Count, Accesses] = Names[Order[N]];
      Text(Body, 20, Y + 12, 10, std::to_string(Count) + " x " + Order[N] + ", " + std::to_string(Accesses) + " accesses");
      Y += 14;
    }
    if (Order.size() > 12) {
      Text(Body, 20, Y + 12, 10, "and " + std::to_string(Order.size() - 12) + " other names");
      Y += 14;
    }
    Body << "</g>\n";
    Y += 8;
  }

  // The legend, each item after the one before it, drawn first: the picture is as wide as it too.
  std::ostringstream Legend;
  const std::string Heading = "fwsim timeline: " + std::to_string(F.EventTotal()) + " events on virtual time, work at " +
                              Num(NsPerPx) + " ns per pixel";
  const std::string Note = "Bars longer than " + Num(kMaxBarPx) +
                           " px are cut (//) and carry their length; ticks that fall on one pixel are drawn once; each "
                           "lane's axis counts from the event's start.";
  const char* const Red = "violation / hazard / halt";
  Text(Legend, 10, 16, 12, Heading, " font-weight=\"bold\"");
  double Lx = 10;
  for (size_t K = 0; K < kTickKinds; ++K) {
    const std::string T = std::string(TickKindName(static_cast<TickKind>(K))) + " access";
    Legend << "<rect x=\"" << Num(Lx) << "\" y=\"26\" width=\"10\" height=\"10\" fill=\"" << kTickColour[K] << "\"/>";
    Text(Legend, Lx + 14, 35, 10, T);
    Lx += 14 + TextWidth(T, 10) + 12;
  }
  for (const auto& [Label, Colour] : {std::pair<const char*, const char*>{"delay", "#f2c14e"}, {"wait", "#8ecae6"}}) {
    Legend << "<rect x=\"" << Num(Lx) << "\" y=\"26\" width=\"20\" height=\"10\" fill=\"" << Colour << "\"/>";
    Text(Legend, Lx + 24, 35, 10, Label);
    Lx += 24 + TextWidth(Label, 10) + 12;
  }
  Text(Legend, Lx, 35, 10, Red, " fill=\"red\"");
  Text(Legend, 10, 52, 10, Note);
  const double LegendRight =
      std::max({Lx + TextWidth(Red, 10), 10 + TextWidth(Heading, 12), 10 + TextWidth(Note, 10)});

  const double Width = std::max({LeftPx + MaxWidth + 40, TextRight + 10, LegendRight + 10});
  const double Height = Y + 20;
  Out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << Num(Width) << "\" height=\"" << Num(Height)
      << "\" viewBox=\"0 0 " << Num(Width) << " " << Num(Height) << "\" font-family=\"monospace\" font-size=\"10\">\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
      << "<g class=\"legend\">\n"
      << Legend.str() << "</g>\n"
      << Body.str() << "</svg>\n";
}

}  // namespace Fwsim
