// SPDX-License-Identifier: BSD-2-Clause-Patent
// The simulated platform's hardware bus: devices claim memory, I/O and MSR accesses; every
// access advances the virtual clock and is recorded in the trace.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Hal/Hal.h"

namespace Sim {

enum class AccessKind : uint8_t { MemRead, MemWrite, IoRead, IoWrite, MsrRead, MsrWrite, Cpuid,
                                  Rdtsc, Dr3, Marker };

struct TraceRecord {
  uint64_t TimeNs;
  AccessKind Kind;
  uint8_t Width;     // 8, 16, 32 or 64
  uint64_t Address;  // memory address, port, MSR index or CPUID leaf; marker index for Marker
  uint64_t Value;
  // CPUID of the form that passes SI (width 16): EBX and SI going in.
  uint32_t InEbx = 0;
  uint16_t InSi = 0;
};

// Thrown out of the driver (host build only) when it stops the machine for good, so a run or
// a test ends at once with the halt code instead of spinning forever.
struct MachineHalted {
  uint32_t Code;
};

// Thrown out of an access when a run goes past the bus's bound on accesses or on virtual time
// (Bus::MaxAccesses, Bus::MaxVirtualNs): a driver that loops where it should have stopped ends
// in seconds with this, never by filling the host's memory.
struct RunBoundExceeded {
  std::string Reason;     // which bound, in words, e.g. "more than 40000000 accesses"
  uint64_t AccessCount;   // accesses made, the refused one not included
  uint64_t NowNs;         // virtual time when the access was refused
};

// Something that follows the bus as it runs (the run's facts, a model that watches the bus):
// told of every access after it is served and of every marker, in order.
class BusListener {
 public:
  virtual ~BusListener() = default;
  virtual void OnAccess(const TraceRecord& R) = 0;
  virtual void OnMark(uint64_t /*TimeNs*/, const std::string& /*Text*/) {}
  // A run's event (numbered from 0, named as the run's report names it) begins or ends.
  virtual void OnEvent(bool /*Begin*/, size_t /*Index*/, const std::string& /*Name*/) {}
  // Accesses a fast-forwarded poll made (see Bus::PollIndexed32): Pattern's Count accesses, as
  // the first repeat made them, made Times times in all, each repeat PeriodNs after the one
  // before. Told access by access unless the listener takes them at once.
  virtual void OnRepeats(const TraceRecord* Pattern, size_t Count, uint64_t Times, uint64_t PeriodNs);
};

// A hardware model. Each hook returns true when the device claims the access.
class Device {
 public:
  virtual ~Device() = default;
  virtual bool MemRead(uint64_t /*Address*/, unsigned /*Width*/, uint64_t& /*Value*/) { return false; }
  virtual bool MemWrite(uint64_t /*Address*/, unsigned /*Width*/, uint64_t /*Value*/) { return false; }
  virtual bool IoRead(uint16_t /*Port*/, unsigned /*Width*/, uint64_t& /*Value*/) { return false; }
  virtual bool IoWrite(uint16_t /*Port*/, unsigned /*Width*/, uint64_t /*Value*/) { return false; }
  virtual bool MsrRead(uint32_t /*Index*/, uint64_t& /*Value*/) { return false; }
  virtual bool MsrWrite(uint32_t /*Index*/, uint64_t /*Value*/) { return false; }
  // Fast-forwarded polls (Bus::PollIndexed32, Bus::PollIo32). Having just answered a poll's
  // accesses, the device tells until what virtual time (exclusive) the same accesses again would
  // read the same value and change nothing but the device's own counts (0: it cannot tell, and
  // the poll goes on access by access); then it is told how many repeats the bus made at once,
  // the first one's read at FirstReadNs and each next one PeriodNs later.
  virtual uint64_t IndexedPollSteadyUntilNs(uint64_t /*IndexAddress*/, uint32_t /*Index*/, uint64_t /*DataAddress*/) {
    return 0;
  }
  virtual void IndexedPollRepeated(uint64_t /*Polls*/, uint64_t /*FirstReadNs*/, uint64_t /*PeriodNs*/) {}
  virtual uint64_t IoPollSteadyUntilNs(uint16_t /*Port*/) { return 0; }
  virtual void IoPollRepeated(uint16_t /*Port*/, uint64_t /*Reads*/) {}
};

// Something a model's hardware would refuse or leave undefined, as the model saw it. The model
// records it and then behaves as the hardware would (a dropped write, all-ones data, ...).
struct Violation {
  uint64_t TimeNs;
  std::string Model;   // which model saw it, e.g. "SMU mailbox"
  std::string What;    // what was wrong, in the hardware's terms
  std::string Access;  // the access as a trace line, or empty when no single access is at fault
};

// An access that succeeds on the simulated platform but would be unsafe on a real one, such as
// boot-time code touching SMRAM after it was closed and locked. Reported; the run goes on.
struct Hazard {
  uint64_t TimeNs;
  uint64_t Address;
  unsigned Width;  // of the access in bits (8 to 256); 0 when its instruction form is not known
  bool Write;
  std::string Routine;  // the code that made the access, as far as it can be named
  std::string What;
};

// Memory outside SMRAM that SMM code touched after SMRAM was locked (MMIO aside), as the
// platform's SMM page tables saw it, or a buffer the SMM core handed to an SMI handler.
struct SmmMemoryTouch {
  uint64_t TimeNs;
  uint64_t Address;
  unsigned Width;  // bits; 0 when the instruction form is not known (or for a buffer handed in)
  bool Write;
  uint64_t Block;      // start of the pool block it lies in (0: none)
  std::string Memory;  // its memory type, e.g. "runtime-services data"
  bool Fixed;          // of a fixed communication-buffer type
  bool BeforeOs;       // allocated before SMRAM was locked, when only firmware ran
  bool HandedIn;       // the SMM core handed this buffer to a handler (not an access)
};

// Virtual cost of each kind of access, in nanoseconds of the virtual clock.
struct AccessCosts {
  uint64_t Mmio = 100;
  uint64_t Io = 500;
  uint64_t Msr = 100;
  uint64_t Cpuid = 100;
  uint64_t Tsc = 20;
  uint64_t Pause = 50;  // a real pause hint takes tens of ns (see Bus::Pause for long spins)
  uint64_t Dr3 = 20;
};

class Bus {
 public:
  Bus();
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // The bus that the host hardware back-end talks to: the most recently constructed one. Every
  // access of the drivers goes through it, so it is inline.
  static Bus& Current() {
    if (Current_ == nullptr) NoCurrentBus();
    return *Current_;
  }

  // Devices are consulted in order of attachment; the first that claims an access serves it.
  void Attach(Device* D);
  void Detach(Device* D);

  // Accesses as the drivers make them (through Hal), each traced and timed.
  uint64_t MemRead(uint64_t Address, unsigned Width);
  void MemWrite(uint64_t Address, unsigned Width, uint64_t Value);
  uint64_t IoRead(uint16_t Port, unsigned Width);
  void IoWrite(uint16_t Port, unsigned Width, uint64_t Value);
  uint64_t MsrRead(uint32_t Index);
  void MsrWrite(uint32_t Index, uint64_t Value);
  Hal::CpuidRegisters Cpuid(uint32_t Leaf, uint32_t SubLeaf);
  uint16_t CpuidSi(uint32_t Eax, uint32_t Ebx, uint16_t Si);
  uint64_t ReadTsc();
  // A pause hint costs Costs.Pause. In a spin that does nothing but pause and read the
  // time-stamp counter, every 16 passes double the cost (up to 2^20 times), so a wait of
  // seconds takes a few hundred passes; the waiting code still sees the counter move as time does.
  void Pause();
  uint64_t ReadDr3();
  void WriteDr3(uint64_t Value);
  // Polls as the drivers make them (Hal::MmioPollIndexed32, Hal::IoPollWhile32): access by
  // access, except that once the device that answered a poll vouches that its answer cannot
  // change before a virtual time (an SMU that never answers, a command that never completes, a
  // stopped timer), the repeats up to that time are made in one step, within the poll's count
  // and the run's bounds. The clock, the access counts, the devices' counts, the trace and the
  // listeners see exactly what the repeats one by one would have given them.
  uint64_t PollIndexed32(uint64_t IndexAddress, uint32_t Index, uint64_t DataAddress, uint32_t Mask, uint32_t WhileA,
                         uint32_t WhileB, uint64_t MaxPolls, uint32_t* Last);
  uint64_t PollIo32(uint16_t Port, uint32_t Value, uint64_t MaxReads, uint32_t* Last);
  // Off, every poll goes access by access (for the test that compares both ways).
  static inline bool FastPolls = true;

  // Bound of one run: the access that would go past either is refused with RunBoundExceeded.
  // The longest legitimate runs (an SMU that never answers, a halt's full cycle) stay far below.
  uint64_t MaxAccesses = 40000000;
  uint64_t MaxVirtualNs = 600000000000ull;  // ten minutes of virtual time
  uint64_t AccessCount() const { return AccessCount_; }
  // The time-stamp counter's value now, read without an access.
  uint64_t TscNow() const;

  // Virtual clock.
  uint64_t NowNs() const { return NowNs_; }
  void AdvanceNs(uint64_t Ns) { NowNs_ += Ns; }
  AccessCosts Costs;
  uint64_t TscHz = 2000000000ull;  // time-stamp counter frequency

  // Plain state for whatever no device claims.
  std::map<uint32_t, uint64_t> Msrs;                // unclaimed MSRs read 0 until written
  std::map<uint32_t, Hal::CpuidRegisters> CpuidLeaves;  // unknown leaves read all zero
  // Answer of the SI form of CPUID, by EAX; a leaf not listed leaves SI unchanged.
  std::map<uint32_t, uint16_t> CpuidSiAnswers;
  uint64_t Dr3 = 0;
  // Unclaimed memory is plain RAM, unclaimed I/O reads all ones and ignores writes. Inside the
  // PCI enhanced configuration window an access that no device claims reaches no function: it
  // reads all ones, a write is dropped, and both are recorded as violations.
  uint64_t ConfigWindowBase = 0xE0000000;
  uint64_t ConfigWindowSize = 0x10000000;
  // Where the platform put the window: its devices answer there. When the OS moves the window
  // (ConfigWindowBase elsewhere, with MSR 0xC0010058), an access in the new window reaches the
  // function it names, and the old range becomes plain memory of the OS: each access to it is
  // told to OnOldWindowAccess (address, width, write, value) after it is made.
  static constexpr uint64_t kHomeConfigWindowBase = 0xE0000000;
  std::function<void(uint64_t, unsigned, bool, uint64_t)> OnOldWindowAccess;
  uint8_t PeekByte(uint64_t Address) const;
  void PokeByte(uint64_t Address, uint8_t Value) { Ram_[Address] = Value; }

  // Trace. Kept in memory when TraceEnabled (tests read it back through Trace(); a long run
  // should turn it off, since it grows with every access), and written as it happens, one line
  // per access or marker, to TraceStream when that is set.
  bool TraceEnabled = true;
  std::ostream* TraceStream = nullptr;
  uint64_t TraceLinesWritten() const { return LinesWritten_; }
  const std::vector<TraceRecord>& Trace() const { return Trace_; }
  void ClearTrace() { Trace_.clear(); Markers_.clear(); }
  void Mark(const std::string& Text);  // adds a "# Text" line
  void WriteTrace(std::ostream& Out) const;  // the in-memory trace
  // Listeners are told of every access and marker, in the order they were added.
  void AddListener(BusListener* L) { Listeners_.push_back(L); }
  // Tells the listeners that a run's event begins or ends (see BusListener::OnEvent).
  void Event(bool Begin, size_t Index, const std::string& Name) {
    for (BusListener* L : Listeners_) L->OnEvent(Begin, Index, Name);
  }
  void RemoveListener(BusListener* L);
  static std::string FormatRecord(const TraceRecord& R, const std::vector<std::string>& Markers);
  std::string FormatRecord(const TraceRecord& R) const { return FormatRecord(R, Markers_); }
  // What the models saw go wrong (see Violation and Hazard), in the order it happened.
  std::vector<Violation> Violations;
  std::vector<Hazard> Hazards;
  std::vector<SmmMemoryTouch> SmmTouches;
  // Hands over the violations recorded so far (a test whose point they are checks them); what is
  // left when the bus goes is handed to TakeUnclaimedViolations' list, which the test programs
  // check after every test.
  std::vector<Violation> TakeViolations() { return std::exchange(Violations, {}); }
  void RecordViolation(std::string Model, std::string What, std::string Access = {}) {
    Violations.push_back({NowNs_, std::move(Model), std::move(What), std::move(Access)});
  }
  void RecordHazard(uint64_t Address, unsigned Width, bool Write, std::string Routine,
                    std::string What) {
    Hazards.push_back({NowNs_, Address, Width, Write, std::move(Routine), std::move(What)});
  }

  // Optional observer of every access (after it is served), for models that watch the bus.
  std::function<void(const TraceRecord&)> Observer;

 private:
  void Record(AccessKind Kind, unsigned Width, uint64_t Address, uint64_t Value, uint32_t InEbx = 0,
              uint16_t InSi = 0);
  void Tick(uint64_t CostNs);
  // Repeats of a poll, Pattern's accesses Times times one PeriodNs apart, made in one step by
  // the clock, the counts, the trace and the listeners (the devices are told by the caller).
  // Pattern's times are those of the first repeat.
  void Repeat(const TraceRecord* Pattern, size_t Count, uint64_t Times, uint64_t PeriodNs);
  // Repeats of Count accesses costing PeriodNs in all that fit the run's bounds.
  uint64_t RepeatsWithinBounds(uint64_t Count, uint64_t PeriodNs) const;
  bool InConfigWindow(uint64_t Address) const;
  // The address the devices decode (the window moved: translated to where they answer), and
  // whether Address is the old window's range, now OS memory.
  uint64_t DeviceAddress(uint64_t Address, bool* OldWindow) const;
  std::string ConfigFunctionText(uint64_t Address) const;  // one more access of that cost, within the run's bound
  std::vector<Device*> Devices_;
  std::unordered_map<uint64_t, uint8_t> Ram_;
  std::vector<TraceRecord> Trace_;
  std::vector<std::string> Markers_;
  std::vector<BusListener*> Listeners_;
  uint64_t LinesWritten_ = 0;
  uint64_t NowNs_ = 0;
  uint64_t AccessCount_ = 0;
  uint64_t SpinPauses_ = 0;  // pauses since the last access other than a time-stamp read
  Device* Claimer_ = nullptr;  // the device that served the latest memory or I/O access (none: null)
  Bus* Previous_ = nullptr;
  static Bus* Current_;
  [[noreturn]] static void NoCurrentBus();
};

// Violations of buses that are gone, that no one took; taking them empties the list.
std::vector<Violation> TakeUnclaimedViolations();

}  // namespace Sim
