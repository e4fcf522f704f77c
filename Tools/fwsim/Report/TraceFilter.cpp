// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Tools/fwsim/Report/TraceFilter.h"

#include "Simulator/Common/HexText.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace Fwsim {

namespace {

// Markers held between events: a few per event; past this many the oldest go.
constexpr size_t kMaxHeldMarkers = 64;

// The operations as the trace spells them.
constexpr std::pair<const char*, Sim::AccessKind> kOps[] = {
    {"R", Sim::AccessKind::MemRead},    {"W", Sim::AccessKind::MemWrite},      {"IN", Sim::AccessKind::IoRead},
    {"OUT", Sim::AccessKind::IoWrite},  {"RDMSR", Sim::AccessKind::MsrRead},   {"WRMSR", Sim::AccessKind::MsrWrite},
    {"CPUID", Sim::AccessKind::Cpuid},  {"RDTSC", Sim::AccessKind::Rdtsc},     {"DR3", Sim::AccessKind::Dr3}};

// True when End is a suffix of T. The size check comes first so the compare offset cannot wrap; an
// empty End always matches. Example: "software SMI 0xB3 end" ends with " end".
bool EndsWith(const std::string& T, const std::string& End) {
  return T.size() >= End.size() && T.compare(T.size() - End.size(), End.size(), End) == 0;
}

}  // namespace

// Without any event filter every event passes. Otherwise one match by index or by name is enough,
// since filters of one kind are alternatives.
bool TraceFilter::KeepsEvent(size_t Index, const std::string& Name) const {
  if (!HasEvents()) return true;
  return std::find(EventIndexes.begin(), EventIndexes.end(), Index) != EventIndexes.end() ||
         std::find(EventNames.begin(), EventNames.end(), Name) != EventNames.end();
}

// The operation list and the range list must both pass, and an empty list passes everything.
// Ranges include both ends, so the range 0x80-0x80 keeps only accesses at address 0x80.
bool TraceFilter::KeepsAccess(const Sim::TraceRecord& R) const {
  if (!Ops.empty() && std::find(Ops.begin(), Ops.end(), R.Kind) == Ops.end()) return false;
  if (Ranges.empty()) return true;
  return std::any_of(Ranges.begin(), Ranges.end(),
                     [&](const auto& Range) { return R.Address >= Range.first && R.Address <= Range.second; });
}

bool TraceFilter::AddEvent(const std::string& Text, std::string& Why) {
  // A leading '#' is dropped before the digit test, so "#4" and "4" give the same index.
  const std::string Digits = !Text.empty() && Text[0] == '#' ? Text.substr(1) : Text;
  // Only text made entirely of decimal digits counts as an index. "0x10" has an 'x', so it falls
  // through and is taken as a name.
  if (!Digits.empty() && std::all_of(Digits.begin(), Digits.end(), [](char C) { return C >= '0' && C <= '9'; })) {
    const std::optional<uint64_t> N = Sim::ReadNumber(Digits);
    if (!N) {
      Why = "the event index " + Text + " is too large";
      return false;
    }
    EventIndexes.push_back(static_cast<size_t>(*N));
    return true;
  }
  // This rejects empty text, "#" alone, '#' followed by anything but digits (e.g. "#x"), and text
  // that is only whitespace.
  if (Text.empty() || Text[0] == '#' || std::all_of(Text.begin(), Text.end(), [](unsigned char C) { return std::isspace(C); })) {
    Why = "an event is its index (e.g. 4 or #4) or its name as the report gives it (e.g. \"software SMI 0xB3\"), not \"" +
          Text + "\"";
    return false;
  }
  // Any other text is kept as given. KeepsEvent compares it exactly, so case and spacing must
  // match the report's event name.
  EventNames.push_back(Text);
  return true;
}

bool TraceFilter::AddOp(const std::string& Text, std::string& Why) {
  // The match is exact and case-sensitive: "r" is rejected. A repeated operation is pushed again,
  // which changes nothing for the find in KeepsAccess.
  for (const auto& [Name, Kind] : kOps) {
    if (Text == Name) {
      Ops.push_back(Kind);
      return true;
    }
  }
  Why = "\"" + Text + "\" is not an operation of the trace (R W IN OUT RDMSR WRMSR CPUID RDTSC DR3)";
  return false;
}

bool TraceFilter::AddRange(const std::string& Text, std::string& Why) {
  const size_t Dash = Text.find('-');
  // When there is no dash, substr(0, npos) is the whole text, and High then equals Low. Example:
  // "0x80" becomes the range 0x80-0x80.
  const std::optional<uint64_t> Low = Sim::ReadNumber(Text.substr(0, Dash));
  const std::optional<uint64_t> High = Dash == std::string::npos ? Low : Sim::ReadNumber(Text.substr(Dash + 1));
  if (!Low || !High) {
    Why = "an address range is LOW-HIGH (or one address), each 0x and hex digits or decimal within 64 bits, not \"" +
          Text + "\"";
    return false;
  }
  // A range with equal ends is allowed; only a reversed range is refused.
  if (*Low > *High) {
    Why = "the address range \"" + Text + "\" ends below its start";
    return false;
  }
  Ranges.emplace_back(*Low, *High);
  return true;
}

// There is one seen flag per given index and per given name, in the same order as the filter's
// lists. F is held by reference, so it must outlive this object and keep those lists unchanged.
FilteredTrace::FilteredTrace(Sim::Bus& B, const TraceFilter& F, std::ostream& Out)
    : Bus_(B), F_(F), Out_(Out), IndexSeen_(F.EventIndexes.size()), NameSeen_(F.EventNames.size()) {
  Bus_.AddListener(this);
}

// The listener is unregistered so the bus does not call into a destroyed object.
FilteredTrace::~FilteredTrace() { Bus_.RemoveListener(this); }

void FilteredTrace::Line(const std::string& Text) {
  Out_ << Text << '\n';
  ++Lines_;
}

// Indexes come back in decimal without '#' (a filter given as "#4" is listed as "4"). All indexes
// are listed before all names.
std::vector<std::string> FilteredTrace::Unmatched() const {
  std::vector<std::string> Out;
  for (size_t I = 0; I < IndexSeen_.size(); ++I) {
    if (!IndexSeen_[I]) Out.push_back(std::to_string(F_.EventIndexes[I]));
  }
  for (size_t I = 0; I < NameSeen_.size(); ++I) {
    if (!NameSeen_[I]) Out.push_back(F_.EventNames[I]);
  }
  return Out;
}

void FilteredTrace::OnAccess(const Sim::TraceRecord& R) {
  // With event filters, an access is written only inside a kept event; accesses between events are
  // dropped.
  if (F_.HasEvents() && !(InEvent_ && Kept_)) return;
  if (F_.KeepsAccess(R)) Line(Sim::Bus::FormatRecord(R, {}));
}

void FilteredTrace::OnMark(uint64_t, const std::string& Text) {
  // Every marker clears the just-ended state, so only the first marker after an event's end can
  // belong to that event.
  const bool JustEnded = std::exchange(JustEnded_, false);
  if (!F_.HasEvents() || InEvent_) {
    // Without event filters every marker is written. Inside an event, a marker is written only
    // when that event is kept.
    if (!F_.HasEvents() || Kept_) Line("# " + Text);
    return;
  }
  // Between events: the run marks an event's end ("<name> end") right after it and its begin
  // ("<name> begin") right before it, so an end mark goes with the event just ended and the
  // rest wait for the next event.
  if (JustEnded && EndsWith(Text, " end")) {
    // An event's end leaves Kept_ unchanged, so this still holds the ended event's verdict.
    if (Kept_) Line("# " + Text);
    return;
  }
  // At 64 held markers the oldest is dropped before the new one is added. For example, the 65th
  // marker pushes out the first.
  if (Held_.size() == kMaxHeldMarkers) Held_.erase(Held_.begin());
  Held_.push_back(Text);
}

void FilteredTrace::OnEvent(bool Begin, size_t Index, const std::string& Name) {
  if (!Begin) {
    // Kept_ is left as it is for the end mark that may follow.
    InEvent_ = false;
    JustEnded_ = true;
    return;
  }
  // The flags are only ever ORed, so a filter that matched once stays matched. They are updated at
  // every begin, whether or not the event is kept.
  for (size_t I = 0; I < IndexSeen_.size(); ++I) IndexSeen_[I] = IndexSeen_[I] || F_.EventIndexes[I] == Index;
  for (size_t I = 0; I < NameSeen_.size(); ++I) NameSeen_[I] = NameSeen_[I] || F_.EventNames[I] == Name;
  InEvent_ = true;
  JustEnded_ = false;
  Kept_ = F_.KeepsEvent(Index, Name);
  if (Kept_) {
    // Markers held since the last event are written ahead of this event's accesses, only when it
    // is kept; otherwise the clear below discards them.
    for (const std::string& T : Held_) Line("# " + T);
  }
  Held_.clear();
}

}  // namespace Fwsim
