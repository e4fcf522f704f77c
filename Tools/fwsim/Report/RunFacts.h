// SPDX-License-Identifier: BSD-2-Clause-Patent
// The facts of a run, per event, as the simulator saw them: what the text report, the JSON
// and the timeline picture are all made from. A FactsCollector follows the bus during an
// event and keeps only counts, delays, waits and ticks aggregated in time, so its memory does
// not grow with the number of accesses.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Simulator/Hardware/Bus.h"
#include "Simulator/Firmware/DriverImages.h"

namespace Fwsim {

// Kinds of access drawn as ticks: the enhanced configuration window (which holds the hub's and
// the chipset's index/data pairs), I/O ports, MSRs, the time-stamp counter, and all else
// (plain memory, CPUID, DR3).
enum class TickKind : uint8_t { Config, Io, Msr, Tsc, Other };
constexpr size_t kTickKinds = 5;
const char* TickKindName(TickKind K);  // "config", "io", "msr", "tsc", "other"

// Consecutive accesses of one kind, close in time, counted together.
struct TickRun {
  uint64_t StartNs;
  uint64_t EndNs;
  uint64_t Count;
};

// A microsecond delay as it ran: a run of reads of the ACPI PM timer, or of port 0x80 reads
// where there is no timer. AskedUs is the delay that the reads show was asked for: on the
// timer, the elapsed count at the reading before the last (the delay ends at the first
// reading past what was asked), at 28/100 us per tick as the timer's clients count; without a
// timer, two microseconds per read of port 0x80.
struct DelayFact {
  uint64_t StartNs;
  uint64_t EndNs;
  bool PmTimer;
  uint64_t Reads;
  uint64_t AskedUs;
};

// A bounded wait: the same chipset register read again and again with nothing between the
// reads but its index, timer reads and delays.
struct WaitFact {
  uint64_t StartNs;
  uint64_t EndNs;
  uint32_t Register;
  std::string What;  // what it waits for: the register's name, or its address
  uint64_t Polls;     // reads of the register
  uint64_t Accesses;  // every access the wait made, its delays' reads included
  // Every poll read the same value: nothing the wait could have been waiting for happened, so
  // it ended by giving up (its own count or time), or the run was cut off inside it.
  bool GaveUp = false;
};

struct TimedCode {
  uint64_t TimeNs;
  uint32_t Code;
  uint64_t Count = 1;  // halts: the same code shown again and again in a row counts here
};

struct RegisterChange {
  uint32_t Register;
  uint32_t Before;
  uint32_t After;
  std::string Name;
};

struct SmuRequestFact {
  uint64_t SentNs;
  uint32_t Number;
  std::vector<uint32_t> Arguments;
  bool Answered;
  uint32_t Response;
  uint64_t AnsweredNs;
};

// A driver image's exception, or its code stopped at the CPU-time bound, that ended the event:
// what the platform's exception handler would print.
struct CrashFact {
  std::string Image;      // "OrvelleDxe", "QuarlSmm"
  std::string Exception;  // "invalid opcode (#UD)", ...
  uint64_t Address = 0;   // where the image lay in this run: differs between runs
  uint64_t Offset = 0;    // from the image's base
  std::string Routine;    // from the image's link map, else "QuarlSmm+0xOFFSET"
  bool Hung = false;
  std::string Text() const;  // "QuarlSmm: invalid opcode (#UD) at 0x... in Quarl::QuarlSmm (QuarlSmm+0x1A0)"
};

// Pool blocks and bytes held when the event began and when it ended.
struct PoolFacts {
  uint64_t BlocksBefore = 0, BytesBefore = 0, BlocksAfter = 0, BytesAfter = 0;
};

struct DebugMessage {
  uint64_t Category;
  std::string Text;
  uint64_t Count = 1;  // the same message again and again in a row counts here
};

struct EventFacts {
  size_t Index = 0;  // the event's place in the run, from 0
  std::string Name;  // e.g. "OrvelleDxe entry", "software SMI 0xB3", "entry to S3"
  // The run reached its bound during this event: its facts are those up to that point.
  bool CutOff = false;
  uint64_t StartNs = 0;
  uint64_t EndNs = 0;
  std::array<uint64_t, kTickKinds> Accesses{};
  std::array<std::vector<TickRun>, kTickKinds> Ticks;  // outside delays and waits
  std::vector<DelayFact> Delays;                       // outside waits
  std::vector<WaitFact> Waits;
  bool HasRequiredDelay = false;
  uint64_t RequiredDelayUs = 0;  // the fixed delays the programmed sequence calls for
  // The board's PM timer ran true through the event (present, counting, not stopped or
  // scripted): only then can the driver's delays be held to their virtual time as a whole.
  bool TimerTrue = false;
  std::vector<RegisterChange> RegisterChanges;
  std::vector<SmuRequestFact> SmuRequests;
  std::vector<TimedCode> TestPoints;
  std::vector<TimedCode> Halts;
  std::vector<Sim::Violation> Violations;
  std::vector<Sim::Hazard> Hazards;
  // The image this event unloaded because its entry failed (empty when none), and what still
  // led into it then, in the order made.
  std::string Unloaded;
  std::vector<Sim::DanglingRegistration> Dangling;
  // A driver's exception or hang ended the event; the machine stopped there.
  std::optional<CrashFact> Crash;
  // The scenario's faults that fired during the event ("pool_allocation 3").
  std::vector<std::string> FaultsFired;
  PoolFacts Pool;
  std::vector<DebugMessage> Messages;  // the drivers' debug messages, in order
  // What the event's part of the report shows beyond the facts above (handler statuses, the
  // bridge, the chipset record, the S3 library's state, ...), as the JSON carries it.
  nlohmann::json Details = nlohmann::json::object();
  // Later events that did just what this one did (the same facts but for their times and index,
  // the same report text but for its times) are counted here instead of kept again: Times is
  // how many events the entry stands for, LastIndex the last of them, and the durations are
  // over all of them (see RepeatFolder).
  uint64_t Times = 1;
  size_t LastIndex = 0;
  uint64_t AllNs = 0, ShortestNs = 0, LongestNs = 0;  // meaningful when Times > 1

  uint64_t DurationNs() const { return EndNs - StartNs; }
  // Over every event the entry stands for.
  uint64_t AllDurationNs() const { return Times > 1 ? AllNs : DurationNs(); }
  uint64_t LongestDurationNs() const { return Times > 1 ? LongestNs : DurationNs(); }
  uint64_t ShortestDurationNs() const { return Times > 1 ? ShortestNs : DurationNs(); }
  uint64_t TotalAccesses() const;  // of one of them
  uint64_t DelayNs() const;     // measured, delays outside waits
  uint64_t AskedDelayUs() const;
  uint64_t WaitNs() const;
};

// A delay that ended before its time, judged from virtual time whichever timer port it read.
bool DelayShort(const DelayFact& D);
// An SMI whose whole virtual duration is shorter than the fixed delays its programmed sequence
// calls for: some delay did not run its time, whatever the driver read to count it.
bool SmiShorterThanRequired(const EventFacts& E);

// The bound the run reached: which, its value, and where the run stood when the next access
// (or pause) was refused.
// The three protections hardened platforms ask of SMM (Windows' SMM Security Mitigations
// Table), as an event showed them, from what SMM code touched: FIXED_COMM_BUFFERS (outside
// SMRAM only MMIO and fixed communication-buffer memory), COMM_BUFFER_NESTED_PTR_PROTECTION
// (only the buffers handed in and firmware's fixed buffers, no address taken from them), and
// SYSTEM_RESOURCE_PROTECTION (nothing the OS reprogrammed decided where SMM wrote or read).
// Null when nothing shows SMM code ran after the lock in the event (SmmRan: an SMI, a sleep
// entry, SMM communication or ready-to-boot's close came after the lock).
nlohmann::json SmmProtections(const std::vector<Sim::SmmMemoryTouch>& Touches, const std::vector<Sim::Violation>& Violations,
                              uint64_t OsPortAccesses, bool SmmRan = false, uint64_t OsBusAccesses = 0);
// The run's: each protection held when it held in every event that shows it.
nlohmann::json RunSmmProtections(const std::vector<EventFacts>& Events);
// "FIXED_COMM_BUFFERS: held — 2 buffers outside SMRAM, both runtime-services data", one line each.
std::vector<std::string> SmmProtectionLines(const nlohmann::json& Protections);

struct BoundFacts {
  bool Accesses = false;  // the bound on accesses; else the one on virtual time
  uint64_t Limit = 0;     // accesses, or ns of virtual time
  uint64_t AccessesMade = 0;
  uint64_t TimeNs = 0;
  std::string Text() const;  // e.g. "its bound of 1000 accesses: access 1001 was refused at 2500 ns"
};

struct RunFacts {
  // One entry per event, or per event and its repeats (EventFacts::Times).
  std::vector<EventFacts> Events;
  // The index the next event gets: the events of the run so far, repeats included.
  size_t NextIndex = 0;
  size_t EventTotal() const;  // events the entries stand for
  bool MachineStopped = false;  // a driver stopped the machine for good
  std::string BoundExceeded;    // the simulator's bound the run passed, empty when none
  BoundFacts Bound;             // when BoundExceeded is set
  // The scenario's faults that never fired: the run never made the call they wait for.
  std::vector<std::string> FaultsNeverFired;
  // The platform's state beyond the events (HubConfig, MMIO ranges, device lists, registrations,
  // dispatch order, ...), as the JSON carries it.
  nlohmann::json Details = nlohmann::json::object();
  uint64_t TotalAccesses() const;  // of every event, repeats included
  const CrashFact* Crash() const;  // the driver crash that stopped the run, if one did
};

// Follows the bus from Begin to End and fills one EventFacts.
class FactsCollector : public Sim::BusListener {
 public:
  // Tick runs of one kind are merged once there are more than this many in an event (the gap
  // that merges them doubles each time), so an event keeps at most this many per kind.
  static constexpr size_t kMaxTickRuns = 2048;

  explicit FactsCollector(Sim::Bus& B);
  ~FactsCollector() override;
  FactsCollector(const FactsCollector&) = delete;
  FactsCollector& operator=(const FactsCollector&) = delete;

  // The port of the ACPI PM timer (0: none) and the names of chipset registers for the waits.
  uint16_t PmTimerPort = 0;
  std::function<std::string(uint32_t)> RegisterName;
  // Ports the OS aimed the power-management registers at: an access to one is SMM relying on
  // a resource the OS reprogrammed.
  std::vector<uint16_t> OsAimedPorts;
  // The port of the OS's own that the timer registers name (0: none): its reads in a delay are
  // timer reads too, so a delay is measured in virtual time whichever port the driver read.
  uint16_t OsTimerPort = 0;
  // The bus firmware numbered the chipset's bridge with, and the one the OS renumbered it to
  // when that is no bus of the board's (-1: none): configuration accesses on it are SMM relying
  // on a resource the OS reprogrammed.
  int FirmwareBus = -1;
  int OsBus = -1;
  // Whether SMRAM is locked (the platform's flag): an event that runs SMM code after it states
  // the SMM protections even when it touched nothing outside SMRAM.
  const bool* SmramLocked = nullptr;

  void Begin(std::string Name);
  EventFacts End();  // the event's facts, violations and hazards recorded since Begin included
  bool Active() const { return Active_; }

  void OnAccess(const Sim::TraceRecord& R) override;
  // A fast-forwarded poll: taken access by access until the collector is in the state the
  // repeats only count in (a sure wait on that register, or a delay reading one timer value),
  // then the rest at once.
  void OnRepeats(const Sim::TraceRecord* Pattern, size_t Count, uint64_t Times, uint64_t PeriodNs) override;

 private:
  enum class Token : uint8_t { TimerRead, PostRead, PmIndex, WindowIndex, WindowRead, Other };
  struct Item {  // an access or a delay held back while a wait is not yet sure
    bool IsDelay;
    Sim::TraceRecord Access;
    DelayFact Delay;
  };
  Token Classify(const Sim::TraceRecord& R);
  void Emit(const Sim::TraceRecord& R);      // a tick, or held back by the wait candidate
  void EmitDelay(const DelayFact& D);
  void AddTick(const Sim::TraceRecord& R);
  void CloseDelay();
  void CloseWait();
  // Repeats of Pattern that change nothing but counts and end times in the current state: the
  // repeats of a sure wait's poll, or of a delay's timer read that gives its last value again.
  bool RepeatsOnlyCount(const Sim::TraceRecord* Pattern, size_t Count) const;

  Sim::Bus& Bus_;
  bool Active_ = false;
  EventFacts E_;
  size_t ViolationsBefore_ = 0, HazardsBefore_ = 0, TouchesBefore_ = 0;
  uint64_t OsPortAccesses_ = 0;
  uint64_t OsBusAccesses_ = 0;
  uint64_t LastNs_ = 0;  // completion time of the latest access
  std::array<uint64_t, kTickKinds> MergeGapNs_{};

  // Chipset window: the index last written per configuration function.
  uint64_t IndexFunction_ = ~0ull;
  uint32_t IndexValue_ = 0;
  uint32_t ReadRegister_ = 0;

  // Delay in progress.
  bool InDelay_ = false;
  bool DelayTimer_ = false;
  uint64_t DelayPort_ = 0;  // the timer port the delay reads
  Sim::TraceRecord DelayFirstRead_{};  // in case the run turns out too short for a delay
  uint64_t DelayStartNs_ = 0, DelayEndNs_ = 0, DelayReads_ = 0;
  uint32_t T0_ = 0, TPrev_ = 0, TLast_ = 0;

  // Wait candidate: a register read, followed only by its index, timer reads and delays.
  bool InWait_ = false;
  bool WaitSure_ = false;
  uint32_t WaitRegister_ = 0;
  uint32_t WaitFirstValue_ = 0;
  bool WaitChanged_ = false;
  uint64_t WaitStartNs_ = 0, WaitEndNs_ = 0, WaitPolls_ = 0, WaitAccesses_ = 0;
  std::vector<Item> Held_;
};

}  // namespace Fwsim
