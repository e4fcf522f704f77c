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
#include <string>
#include <vector>

#include "Simulator/Common/HexText.h"
#include "Tools/fwsim/Report/Report.h"

namespace Fwsim {

using Sim::Hex;

namespace {

constexpr double kMaxBarPx = 80;
constexpr double kMinBarPx = 4;
constexpr double kLeft = 190;
constexpr double kLaneHeight = 96;
constexpr double kTop = 70;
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
};

std::vector<Bar> BarsOf(const EventFacts& E) {
  std::vector<Bar> Bars;
  std::vector<const DelayFact*> Delays;
  for (const DelayFact& D : E.Delays) Delays.push_back(&D);
  for (size_t I = 0; I < Delays.size();) {
    size_t J = I + 1;
    while (J < Delays.size() && Delays[J]->AskedUs == Delays[I]->AskedUs && Delays[J]->PmTimer == Delays[I]->PmTimer &&
           Delays[J]->StartNs - Delays[J - 1]->EndNs < kGroupGapNs) {
      ++J;
    }
    const uint64_t N = J - I;
    Bar B{Delays[I]->StartNs, Delays[J - 1]->EndNs, false, N, "", 0, 0};
    for (size_t K = I; K < J; ++K) B.AskedUs += Delays[K]->AskedUs;
    B.Label = (N > 1 ? std::to_string(N) + " x " : std::string()) + "delay " + std::to_string(Delays[I]->AskedUs) +
              " us" + (Delays[I]->PmTimer ? "" : " (port 0x80)");
    Bars.push_back(B);
    I = J;
  }
  for (const WaitFact& W : E.Waits) {
    Bar B{W.StartNs, W.EndNs, true, 1, "wait: " + (W.What.empty() ? Hex(W.Register, 8) : W.What), W.Polls, 0};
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

double BarPx(uint64_t Ns, double NsPerPx) {
  return std::clamp(static_cast<double>(Ns) / NsPerPx, kMinBarPx, kMaxBarPx);
}

LaneScale ScaleOf(const EventFacts& E, const std::vector<Bar>& Bars, double NsPerPx) {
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
    const double W = BarPx(B.EndNs - From, NsPerPx);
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

}  // namespace

void WriteSvg(const RunFacts& F, std::ostream& Out) {
  std::vector<std::vector<Bar>> AllBars;
  uint64_t MaxWork = 0;
  for (const EventFacts& E : F.Events) {
    AllBars.push_back(BarsOf(E));
    MaxWork = std::max(MaxWork, WorkNs(E, AllBars.back()));
  }
  // One scale for every lane: the longest work fits kMaxLaneWorkPx, and never finer than 50 ns
  // per pixel.
  const double NsPerPx = std::max(50.0, static_cast<double>(MaxWork) / kMaxLaneWorkPx);
  std::vector<LaneScale> Scales;
  double MaxWidth = 600;
  for (size_t I = 0; I < F.Events.size(); ++I) {
    Scales.push_back(ScaleOf(F.Events[I], AllBars[I], NsPerPx));
    MaxWidth = std::max(MaxWidth, Scales.back().Width);
  }
  const double Width = kLeft + MaxWidth + 40;
  const double Height = kTop + kLaneHeight * static_cast<double>(F.Events.size()) + 20;

  Out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << Num(Width) << "\" height=\"" << Num(Height)
      << "\" viewBox=\"0 0 " << Num(Width) << " " << Num(Height)
      << "\" font-family=\"sans-serif\" font-size=\"10\">\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  // Legend.
  Out << "<g class=\"legend\">\n<text x=\"10\" y=\"16\" font-size=\"12\" font-weight=\"bold\">fwsim timeline: "
      << F.Events.size() << " events on virtual time, work at " << Num(NsPerPx) << " ns per pixel</text>\n";
  double Lx = 10;
  for (size_t K = 0; K < kTickKinds; ++K) {
    Out << "<rect x=\"" << Num(Lx) << "\" y=\"26\" width=\"10\" height=\"10\" fill=\"" << kTickColour[K] << "\"/>"
        << "<text x=\"" << Num(Lx + 14) << "\" y=\"35\">" << TickKindName(static_cast<TickKind>(K)) << " access</text>\n";
    Lx += 90;
  }
  Out << "<rect x=\"" << Num(Lx) << "\" y=\"26\" width=\"20\" height=\"10\" fill=\"#f2c14e\"/><text x=\"" << Num(Lx + 24)
      << "\" y=\"35\">delay</text>\n";
  Lx += 70;
  Out << "<rect x=\"" << Num(Lx) << "\" y=\"26\" width=\"20\" height=\"10\" fill=\"#8ecae6\"/><text x=\"" << Num(Lx + 24)
      << "\" y=\"35\">wait</text>\n";
  Lx += 60;
  Out << "<text x=\"" << Num(Lx) << "\" y=\"35\" fill=\"red\">violation / hazard</text>\n";
  Out << "<text x=\"10\" y=\"52\">Bars longer than " << Num(kMaxBarPx)
      << " px are cut (//) and carry their length; ticks that fall on one pixel are drawn once.</text>\n</g>\n";

  for (size_t I = 0; I < F.Events.size(); ++I) {
    const EventFacts& E = F.Events[I];
    const LaneScale& S = Scales[I];
    const double Y = kTop + kLaneHeight * static_cast<double>(I);
    auto X = [&](uint64_t T) { return kLeft + S.X(T); };
    Out << "<g class=\"lane\" data-event=\"" << Esc(E.Name) << "\" data-duration-ns=\"" << E.DurationNs()
        << "\" data-accesses=\"" << E.TotalAccesses() << "\">\n";
    Out << "<rect x=\"0\" y=\"" << Num(Y) << "\" width=\"" << Num(Width) << "\" height=\"" << Num(kLaneHeight - 4)
        << "\" fill=\"" << (I % 2 ? "#fafafa" : "#f0f0f0") << "\"/>\n";
    Out << "<text class=\"lane-name\" x=\"6\" y=\"" << Num(Y + 16) << "\" font-weight=\"bold\">" << Esc(E.Name)
        << "</text>\n<text x=\"6\" y=\"" << Num(Y + 30) << "\">" << Length(E.DurationNs()) << ", "
        << E.TotalAccesses() << " accesses</text>\n";

    // Ticks, one rectangle per run of touched pixel columns of a kind.
    for (size_t K = 0; K < kTickKinds; ++K) {
      std::map<long, uint64_t> Columns;
      for (const TickRun& R : E.Ticks[K]) {
        const long C0 = static_cast<long>(std::floor(S.X(R.StartNs)));
        const long C1 = std::max(C0, static_cast<long>(std::floor(S.X(R.EndNs))));
        const uint64_t Per = R.Count / static_cast<uint64_t>(C1 - C0 + 1);
        for (long C = C0; C <= C1; ++C) Columns[C] += Per + (C == C0 ? R.Count % static_cast<uint64_t>(C1 - C0 + 1) : 0);
      }
      const double Ty = Y + 40 + 6 * static_cast<double>(K);
      for (auto It = Columns.begin(); It != Columns.end();) {
        long C0 = It->first, C1 = C0;
        uint64_t Count = 0;
        while (It != Columns.end() && It->first <= C1 + 1) {
          C1 = It->first;
          Count += It->second;
          ++It;
        }
        Out << "<rect class=\"tick tick-" << TickKindName(static_cast<TickKind>(K)) << "\" data-count=\"" << Count
            << "\" x=\"" << Num(kLeft + static_cast<double>(C0)) << "\" y=\"" << Num(Ty) << "\" width=\""
            << Num(static_cast<double>(C1 - C0 + 1)) << "\" height=\"5\" fill=\"" << kTickColour[K] << "\"><title>"
            << Count << " " << TickKindName(static_cast<TickKind>(K)) << " accesses</title></rect>\n";
      }
    }

    // Delay and wait bars.
    size_t N = 0;
    for (const Bar& B : AllBars[I]) {
      const double X0 = X(B.StartNs), X1 = X(B.EndNs);
      const double By = Y + 40;
      const uint64_t Ns = B.EndNs - B.StartNs;
      Out << "<g class=\"" << (B.Wait ? "wait" : "delay") << "\" data-count=\"" << B.Count << "\" data-ns=\"" << Ns
          << "\"" << (B.Wait ? " data-polls=\"" + std::to_string(B.Polls) + "\"" : " data-asked-us=\"" + std::to_string(B.AskedUs) + "\"")
          << ">\n<rect x=\"" << Num(X0) << "\" y=\"" << Num(By) << "\" width=\"" << Num(std::max(1.0, X1 - X0))
          << "\" height=\"29\" fill=\"" << (B.Wait ? "#8ecae6" : "#f2c14e") << "\" fill-opacity=\"0.85\"><title>"
          << Esc(B.Label) << ", " << Length(Ns) << "</title></rect>\n";
      if (static_cast<double>(Ns) / NsPerPx > kMaxBarPx) {
        const double Mx = (X0 + X1) / 2;
        Out << "<path class=\"break\" d=\"M" << Num(Mx - 4) << " " << Num(By + 31) << " L" << Num(Mx) << " " << Num(By - 2)
            << " M" << Num(Mx) << " " << Num(By + 31) << " L" << Num(Mx + 4) << " " << Num(By - 2)
            << "\" stroke=\"black\" fill=\"none\"/>\n";
      }
      Out << "<text class=\"bar-label\" x=\"" << Num(X0 + 1) << "\" y=\"" << Num(By + 40 + 9 * static_cast<double>(N % 2))
          << "\" font-size=\"8\">" << Esc(B.Label) << " " << Length(Ns) << "</text>\n</g>\n";
      ++N;
    }

    // Labels: SMU requests, test points, halts; violations and hazards in red.
    auto Label = [&](const char* Class, uint64_t T, const std::string& Text, const char* Colour, double Row) {
      const double Lx2 = X(T);
      Out << "<g class=\"" << Class << "\"><line x1=\"" << Num(Lx2) << "\" y1=\"" << Num(Y + 36) << "\" x2=\"" << Num(Lx2)
          << "\" y2=\"" << Num(Y + 70) << "\" stroke=\"" << Colour << "\"/><text x=\"" << Num(Lx2 + 2) << "\" y=\""
          << Num(Y + 12 + 9 * Row) << "\" font-size=\"8\" fill=\"" << Colour << "\">" << Esc(Text) << "</text></g>\n";
    };
    for (const TimedCode& P : E.TestPoints) Label("test-point", P.TimeNs, Hex(P.Code, 8), "#333333", 0);
    for (const SmuRequestFact& R : E.SmuRequests) {
      Label("smu", R.SentNs, "SMU " + Hex(R.Number, 2) + (R.Answered ? "" : " no answer"), "#005f73", 1);
    }
    for (const TimedCode& H : E.Halts) Label("halt", H.TimeNs, "halt " + Hex(H.Code, 5), "red", 2);
    for (const Sim::Violation& V : E.Violations) Label("violation", V.TimeNs, V.Model + ": " + V.What, "red", 2);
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
      std::string Text = "hazard: ";
      for (size_t K = 0; K < Kinds.size(); ++K) {
        Text += (K == 0 ? "" : "; ") + Kinds[K].first;
        if (Kinds[K].second > 1) Text += " (" + std::to_string(Kinds[K].second) + " accesses)";
      }
      Label("hazard", T, Text, "red", 2);
    }
    Out << "</g>\n";
  }
  Out << "</svg>\n";
}

}  // namespace Fwsim
