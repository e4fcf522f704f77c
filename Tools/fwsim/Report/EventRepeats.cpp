// SPDX-License-Identifier: BSD-2-Clause-Patent
// Events that repeat an earlier one (see EventRepeats.h).
#include "Tools/fwsim/Report/EventRepeats.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <string_view>

#include "Tools/fwsim/Report/Report.h"

namespace Fwsim {

namespace {

// Folds an event that repeats an earlier one into that earlier entry. Digest hashes an event's
// name, its JSON facts and its text; the facts drop the index, the repeats and every "_ns" key,
// and times in both facts and text become "#". Take looks the digest up in Kept_, adds a matching
// event's duration to the earlier entry, removes the new entry and tracks a run of consecutive
// repeats. Flush writes that run's line. IsDigit casts to unsigned char because std::isdigit is
// undefined for negative char values.
bool IsDigit(char C) { return std::isdigit(static_cast<unsigned char>(C)) != 0; }

// The text with every time left out: a decimal number followed by " ns", " us", " ms" or "%"
// (a share of a time) becomes "#".
std::string WithoutTimes(std::string_view T) {
  std::string Out;
  Out.reserve(T.size());
  size_t I = 0;
  while (I < T.size()) {
    // A number starts only at a digit not preceded by a letter, digit or '.'. The "1F" in "0x1F"
    // and the "2" in "r2" therefore stay as text.
    const bool Starts = IsDigit(T[I]) && (I == 0 || !(std::isalnum(static_cast<unsigned char>(T[I - 1])) || T[I - 1] == '.'));
    if (!Starts) {
      Out += T[I++];
      continue;
    }
    size_t J = I;
    while (J < T.size() && (IsDigit(T[J]) || T[J] == '.')) ++J;
    const std::string_view Rest = T.substr(J);
    // Only the number is replaced and the unit stays: "19.5 us" becomes "# us" and "12%" becomes
    // "#%".
    const bool Time = Rest.rfind(" ns", 0) == 0 || Rest.rfind(" us", 0) == 0 || Rest.rfind(" ms", 0) == 0 ||
                      Rest.rfind("%", 0) == 0;
    Out += Time ? std::string_view("#") : T.substr(I, J - I);
    I = J;
  }
  return Out;
}

// Keys ending in "_ns" are times; "index" is the event's place in the run.
void DropTimes(nlohmann::json& J) {
  if (J.is_object()) {
    for (auto It = J.begin(); It != J.end();) {
      const std::string& K = It.key();
      // Only keys longer than "_ns" itself and ending in it are dropped. erase returns the next
      // iterator, so the walk goes on.
      if (K.size() > 3 && K.compare(K.size() - 3, 3, "_ns") == 0) {
        It = J.erase(It);
      } else {
        DropTimes(It.value());
        ++It;
      }
    }
  } else if (J.is_array()) {
    for (nlohmann::json& X : J) DropTimes(X);
  }
}

uint64_t Fnv1a(std::string_view T, uint64_t H) {
  for (char C : T) {
    H ^= static_cast<unsigned char>(C);
    H *= 0x100000001B3ull;
  }
  return H;
}

}  // namespace

std::string EventTag(const EventFacts& E) {
  if (E.Times <= 1) return "#" + std::to_string(E.Index) + " " + E.Name;
  return "#" + std::to_string(E.Index) + "\u2013#" + std::to_string(E.LastIndex) + " " + E.Name + " (" +
         std::to_string(E.Times) + " times)";
}

std::pair<uint64_t, uint64_t> RepeatFolder::Digest(const EventFacts& E, const std::string& Text) {
  nlohmann::json J = EventJson(E);
  J.erase("index");
  J.erase("repeats");
  DropTimes(J);
  const std::string Facts = WithoutTimes(J.dump());
  const std::string Shown = WithoutTimes(Text);
  std::string All;
  All.reserve(E.Name.size() + Facts.size() + Shown.size() + 2);
  // The '\0' separators keep the three parts apart, so moving text across a boundary changes the
  // hashed bytes.
  All.append(E.Name).append(1, '\0').append(Facts).append(1, '\0').append(Shown);
  return {Fnv1a(All, 0xCBF29CE484222325ull), std::hash<std::string_view>{}(All)};
}

std::string RepeatFolder::Take(RunFacts& F, size_t From, std::string Text) {
  // Only a delivery that made exactly one entry, neither cut off nor crashed, can be a repeat.
  // Anything else first writes any pending run.
  if (!On_ || F.Events.size() != From + 1 || F.Events.back().CutOff || F.Events.back().Crash) {
    return Flush(F) + Text;
  }
  const size_t Place = F.Events.size() - 1;
  const auto [It, New] = Kept_.try_emplace(Digest(F.Events.back(), Text), Place);
  // A new digest records this entry's place. A known digest whose entry has another name is not
  // folded.
  if (New || F.Events[It->second].Name != F.Events.back().Name) return Flush(F) + Text;
  std::string Out;
  const EventFacts& E = F.Events.back();
  const size_t Index = E.Index;
  const uint64_t Ns = E.DurationNs();
  // A pending run ends when this repeat is of another entry or does not directly follow the last
  // one. With repeats #8 and #9 of #7, then #11, the line "#8–#9" is written before #11 starts its
  // own run.
  if (Count_ != 0 && (Entry_ != It->second || Last_ + 1 != Index)) Out = Flush(F);
  EventFacts& Earlier = F.Events[It->second];
  // On the first repeat, the earlier entry's totals start from its own duration. After #7 at 19000
  // ns and #8 at 19000 ns, AllNs is 38000.
  if (Earlier.Times == 1) Earlier.AllNs = Earlier.ShortestNs = Earlier.LongestNs = Earlier.DurationNs();
  ++Earlier.Times;
  Earlier.LastIndex = Index;
  Earlier.AllNs += Ns;
  Earlier.ShortestNs = std::min(Earlier.ShortestNs, Ns);
  Earlier.LongestNs = std::max(Earlier.LongestNs, Ns);
  if (Count_ == 0) {
    Entry_ = It->second;
    First_ = Index;
    Ns_ = 0;
    ShortestNs_ = LongestNs_ = Ns;
  }
  ++Count_;
  Last_ = Index;
  Ns_ += Ns;
  ShortestNs_ = std::min(ShortestNs_, Ns);
  LongestNs_ = std::max(LongestNs_, Ns);
  F.Events.pop_back();
  return Out;
}

std::string RepeatFolder::Flush(const RunFacts& F) {
  if (Count_ == 0) return {};
  const EventFacts& E = F.Events[Entry_];
  std::string T = "\n-- #" + std::to_string(First_);
  if (Count_ == 1) {
    T += " " + E.Name + ": as #" + std::to_string(E.Index) + " --\nTime: " + Ms(static_cast<double>(Ns_)) +
         " of virtual time, " + std::to_string(E.TotalAccesses()) + " hardware accesses\n";
  } else {
    // Each repeat equals the kept entry except for its times, so its access count equals the
    // entry's and the total is that count times Count_.
    T += "\u2013#" + std::to_string(Last_) + " " + E.Name + ": " + std::to_string(Count_) + " times, each as #" +
         std::to_string(E.Index) + " --\nTime: " + Ms(static_cast<double>(Ns_)) + " of virtual time in all (" +
         Ms(static_cast<double>(ShortestNs_)) + " to " + Ms(static_cast<double>(LongestNs_)) + " each), " +
         std::to_string(E.TotalAccesses() * Count_) + " hardware accesses\n";
  }
  Count_ = 0;
  return T;
}

}  // namespace Fwsim
