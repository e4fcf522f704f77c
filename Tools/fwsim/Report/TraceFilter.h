// SPDX-License-Identifier: BSD-2-Clause-Patent
// fwsim --trace with filters: writes only the accesses a long run's reader asked for, in the
// trace's own line format. Filters of different kinds must all hold (events, operations,
// address ranges); several of one kind are alternatives. The "#" markers of the events kept are
// kept with them.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Simulator/Hardware/Bus.h"

namespace Fwsim {

struct TraceFilter {
  std::vector<size_t> EventIndexes;     // as the report numbers events, from 0
  std::vector<std::string> EventNames;  // as the report names them, e.g. "software SMI 0xB3"
  std::vector<Sim::AccessKind> Ops;
  std::vector<std::pair<uint64_t, uint64_t>> Ranges;  // addresses, both ends included

  bool Empty() const { return EventIndexes.empty() && EventNames.empty() && Ops.empty() && Ranges.empty(); }
  bool HasEvents() const { return !EventIndexes.empty() || !EventNames.empty(); }
  bool KeepsEvent(size_t Index, const std::string& Name) const;
  // The access's operation and address pass (the event is checked apart).
  bool KeepsAccess(const Sim::TraceRecord& R) const;

  // Each reads one option's value into the filter; false, with the reason in Why, when the
  // text is not one: an event is its index ("4" or "#4") or its name; an operation one of R W
  // IN OUT RDMSR WRMSR CPUID RDTSC DR3; a range LOW-HIGH (or one address), each 0x-hex or
  // decimal, LOW not above HIGH.
  bool AddEvent(const std::string& Text, std::string& Why);
  bool AddOp(const std::string& Text, std::string& Why);
  bool AddRange(const std::string& Text, std::string& Why);
};

// Writes the filtered trace to Out as the bus runs. Accesses outside any event are written only
// when no event filter is given.
class FilteredTrace : public Sim::BusListener {
 public:
  FilteredTrace(Sim::Bus& B, const TraceFilter& F, std::ostream& Out);
  ~FilteredTrace() override;
  FilteredTrace(const FilteredTrace&) = delete;
  FilteredTrace& operator=(const FilteredTrace&) = delete;

  uint64_t LinesWritten() const { return Lines_; }
  // Event filters that matched no event of the run, as given.
  std::vector<std::string> Unmatched() const;

  void OnAccess(const Sim::TraceRecord& R) override;
  void OnMark(uint64_t TimeNs, const std::string& Text) override;
  void OnEvent(bool Begin, size_t Index, const std::string& Name) override;

 private:
  void Line(const std::string& Text);
  Sim::Bus& Bus_;
  const TraceFilter& F_;
  std::ostream& Out_;
  uint64_t Lines_ = 0;
  bool InEvent_ = false;
  bool Kept_ = false;       // the event in progress (or the one just ended) is kept
  bool JustEnded_ = false;  // no marker since an event ended
  // Markers since the last event, held until the next one says whether they are its own.
  std::vector<std::string> Held_;
  std::vector<bool> IndexSeen_, NameSeen_;
};

}  // namespace Fwsim
