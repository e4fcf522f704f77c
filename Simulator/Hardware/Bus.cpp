// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Simulator/Hardware/Bus.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace Sim {

// Top of a stack of buses: each constructor pushes itself, and the destructor pops only if it is
// still on top.
Bus* Bus::Current_ = nullptr;

namespace {

// Width 8 gives 0xFF. Width 64 is special-cased because shifting 1 by 64 is undefined behaviour.
uint64_t WidthMask(unsigned Width) { return Width >= 64 ? ~0ull : ((1ull << Width) - 1); }
}  // namespace

// The previous bus is remembered so that a nested bus restores the outer one when it is destroyed.
Bus::Bus() : Previous_(Current_) { Current_ = this; }
// A function-local static, so violations of destroyed buses outlive their bus until
// TakeUnclaimedViolations collects them.
static std::vector<Violation>& Unclaimed() {
  static std::vector<Violation> List;
  return List;
}

// Violations are moved out before the bus goes away, so none are lost. Current_ is restored only
// if this bus is the current one.
Bus::~Bus() {
  for (Violation& V : Violations) Unclaimed().push_back(std::move(V));
  if (Current_ == this) Current_ = Previous_;
}

// Returns the collected violations and leaves the list empty in one step.
std::vector<Violation> TakeUnclaimedViolations() { return std::exchange(Unclaimed(), {}); }

void Bus::NoCurrentBus() { throw std::logic_error("no simulated bus: create a Sim::Platform first"); }

void Bus::Attach(Device* D) { Devices_.push_back(D); }
void Bus::Detach(Device* D) { Devices_.erase(std::remove(Devices_.begin(), Devices_.end(), D), Devices_.end()); }

// Ram_ is sparse, keyed by byte address; a byte never written reads 0xFF.
uint8_t Bus::PeekByte(uint64_t Address) const {
  auto It = Ram_.find(Address);
  return It == Ram_.end() ? 0xFF : It->second;
}

// Both bounds are checked before counting, so the access that would exceed them is never counted.
// The time test subtracts only after checking NowNs_ <= MaxVirtualNs, so nothing wraps. With a
// limit of 1000, a time of 990 and a cost of 20, 20 > 10 throws.
void Bus::Tick(uint64_t CostNs) {
  if (AccessCount_ >= MaxAccesses) {
    throw RunBoundExceeded{"more than " + std::to_string(MaxAccesses) + " accesses", AccessCount_, NowNs_};
  }
  if (NowNs_ > MaxVirtualNs || CostNs > MaxVirtualNs - NowNs_) {
    throw RunBoundExceeded{"virtual time past " + std::to_string(MaxVirtualNs) + " ns", AccessCount_, NowNs_};
  }
  ++AccessCount_;
  NowNs_ += CostNs;
}

void Bus::RemoveListener(BusListener* L) {
  Listeners_.erase(std::remove(Listeners_.begin(), Listeners_.end(), L), Listeners_.end());
}

void Bus::Record(AccessKind Kind, unsigned Width, uint64_t Address, uint64_t Value, uint32_t InEbx, uint16_t InSi) {
  // Any access except a TSC read resets the pause backoff, so only a loop of pauses and TSC reads
  // keeps growing the pause cost.
  if (Kind != AccessKind::Rdtsc) SpinPauses_ = 0;
  TraceRecord R{NowNs_, Kind, static_cast<uint8_t>(Width), Address, Value, InEbx, InSi};
  if (TraceEnabled) Trace_.push_back(R);
  if (TraceStream != nullptr) {
    *TraceStream << FormatRecord(R, Markers_) << '\n';
    ++LinesWritten_;
  }
  // Listeners and the observer see each record after it is traced and streamed.
  for (BusListener* L : Listeners_) L->OnAccess(R);
  if (Observer) Observer(R);
}

bool Bus::InConfigWindow(uint64_t Address) const {
  return Address >= ConfigWindowBase && Address - ConfigWindowBase < ConfigWindowSize;
}

// Devices always see addresses relative to the home window base. If the window has moved to base
// B, then B + 0x1000 reaches devices as home base + 0x1000. An address in the old home range that
// is not in the current window sets *OldWindow and maps to all ones. The current window is checked
// first, so it wins where the two ranges overlap.
uint64_t Bus::DeviceAddress(uint64_t Address, bool* OldWindow) const {
  *OldWindow = false;
  if (ConfigWindowBase == kHomeConfigWindowBase) return Address;
  if (InConfigWindow(Address)) return Address - ConfigWindowBase + kHomeConfigWindowBase;
  *OldWindow = Address >= kHomeConfigWindowBase && Address - kHomeConfigWindowBase < ConfigWindowSize;
  return *OldWindow ? ~0ull : Address;  // the old range reaches no device
}

// The offset from the current window base is split as bus bits 27:20, device 19:15, function 14:12
// and register 11:0. For example, offset 0x108010 gives bus 0x01 device 0x01 function 0 offset
// 0x010.
std::string Bus::ConfigFunctionText(uint64_t Address) const {
  const uint64_t Offset = Address - ConfigWindowBase;
  char Buffer[96];
  std::snprintf(Buffer, sizeof Buffer, "bus 0x%02X device 0x%02X function %u offset 0x%03X",
                static_cast<unsigned>((Offset >> 20) & 0xFF), static_cast<unsigned>((Offset >> 15) & 0x1F),
                static_cast<unsigned>((Offset >> 12) & 7), static_cast<unsigned>(Offset & 0xFFF));
  return Buffer;
}

// The marker record stores the marker's index in Markers_ in its Address field; FormatRecord reads
// the text back from that index.
void Bus::Mark(const std::string& Text) {
  if (TraceEnabled) {
    Markers_.push_back(Text);
    Trace_.push_back({NowNs_, AccessKind::Marker, 0, Markers_.size() - 1, 0});
  }
  if (TraceStream != nullptr) {
    *TraceStream << "# " << Text << '\n';
    ++LinesWritten_;
  }
  for (BusListener* L : Listeners_) L->OnMark(NowNs_, Text);
}

// The first device that claims the access answers, and Claimer_ remembers it for the poll fast
// path. An unclaimed read inside the config window returns all ones and records a violation. Any
// other unclaimed read assembles Width/8 RAM bytes little-endian. For the old window, no device is
// asked.
uint64_t Bus::MemRead(uint64_t Address, unsigned Width) {
  Tick(Costs.Mmio);
  uint64_t Value = 0;
  bool Claimed = false;
  bool OldWindow = false;
  const uint64_t AtDevice = DeviceAddress(Address, &OldWindow);
  Claimer_ = nullptr;
  for (Device* D : Devices_) {
    if (OldWindow) break;
    if (D->MemRead(AtDevice, Width, Value)) { Claimed = true; Claimer_ = D; break; }
  }
  const bool NoFunction = !Claimed && InConfigWindow(Address);
  if (NoFunction) {
    Value = ~0ull;
  } else if (!Claimed) {
    Value = 0;
    for (unsigned I = 0; I < Width / 8; ++I) Value |= static_cast<uint64_t>(PeekByte(Address + I)) << (8 * I);
  }
  Value &= WidthMask(Width);
  Record(AccessKind::MemRead, Width, Address, Value);
  // The old-window hook runs after the access is recorded, with false meaning a read.
  if (OldWindow && OnOldWindowAccess) OnOldWindowAccess(Address, Width, false, Value);
  if (NoFunction) {
    RecordViolation("PCI configuration", "read of " + ConfigFunctionText(Address) + " that no function answers: all ones",
                    FormatRecord({NowNs_, AccessKind::MemRead, static_cast<uint8_t>(Width), Address, Value}, {}));
  }
  return Value;
}

// The value is masked first, so devices and RAM see only the bits of the width. An unclaimed write
// inside the config window is dropped; other unclaimed writes go to RAM little-endian.
void Bus::MemWrite(uint64_t Address, unsigned Width, uint64_t Value) {
  Tick(Costs.Mmio);
  Value &= WidthMask(Width);
  bool Claimed = false;
  bool OldWindow = false;
  const uint64_t AtDevice = DeviceAddress(Address, &OldWindow);
  Claimer_ = nullptr;
  for (Device* D : Devices_) {
    if (OldWindow) break;
    if (D->MemWrite(AtDevice, Width, Value)) { Claimed = true; Claimer_ = D; break; }
  }
  const bool NoFunction = !Claimed && InConfigWindow(Address);
  if (!Claimed && !NoFunction) {
    for (unsigned I = 0; I < Width / 8; ++I) Ram_[Address + I] = static_cast<uint8_t>(Value >> (8 * I));
  }
  Record(AccessKind::MemWrite, Width, Address, Value);
  if (OldWindow && OnOldWindowAccess) OnOldWindowAccess(Address, Width, true, Value);
  if (NoFunction) {
    RecordViolation("PCI configuration", "write to " + ConfigFunctionText(Address) + " that no function answers: dropped",
                    FormatRecord({NowNs_, AccessKind::MemWrite, static_cast<uint8_t>(Width), Address, Value}, {}));
  }
}

// Value starts as all ones of the width, so a port no device claims reads all ones.
uint64_t Bus::IoRead(uint16_t Port, unsigned Width) {
  Tick(Costs.Io);
  uint64_t Value = WidthMask(Width);
  Claimer_ = nullptr;
  for (Device* D : Devices_) {
    if (D->IoRead(Port, Width, Value)) { Claimer_ = D; break; }
  }
  Value &= WidthMask(Width);
  Record(AccessKind::IoRead, Width, Port, Value);
  return Value;
}

void Bus::IoWrite(uint16_t Port, unsigned Width, uint64_t Value) {
  Tick(Costs.Io);
  Value &= WidthMask(Width);
  // Recorded before the devices see it, so a device that stops the run still leaves the
  // write that stopped it in the trace.
  Record(AccessKind::IoWrite, Width, Port, Value);
  for (Device* D : Devices_) {
    if (D->IoWrite(Port, Width, Value)) break;
  }
}

// A device gets the first chance to answer. Otherwise the Msrs map answers, with 0 for an index
// never written.
uint64_t Bus::MsrRead(uint32_t Index) {
  Tick(Costs.Msr);
  uint64_t Value = 0;
  bool Claimed = false;
  for (Device* D : Devices_) {
    if (D->MsrRead(Index, Value)) { Claimed = true; break; }
  }
  if (!Claimed) {
    auto It = Msrs.find(Index);
    Value = It == Msrs.end() ? 0 : It->second;
  }
  Record(AccessKind::MsrRead, 64, Index, Value);
  return Value;
}

// An unclaimed write is kept in Msrs, so a later unclaimed read of the same index returns it.
void Bus::MsrWrite(uint32_t Index, uint64_t Value) {
  Tick(Costs.Msr);
  bool Claimed = false;
  for (Device* D : Devices_) {
    if (D->MsrWrite(Index, Value)) { Claimed = true; break; }
  }
  if (!Claimed) Msrs[Index] = Value;
  Record(AccessKind::MsrWrite, 64, Index, Value);
}

// The subleaf is ignored, an unknown leaf returns all zeros, and only EAX goes into the trace.
Hal::CpuidRegisters Bus::Cpuid(uint32_t Leaf, uint32_t /*SubLeaf*/) {
  Tick(Costs.Cpuid);
  Hal::CpuidRegisters R{0, 0, 0, 0};
  auto It = CpuidLeaves.find(Leaf);
  if (It != CpuidLeaves.end()) R = It->second;
  Record(AccessKind::Cpuid, 32, Leaf, R.Eax);
  return R;
}

// Answers by EAX alone; with no answer configured, SI comes back unchanged. Width 16 marks this
// form in the trace, and FormatRecord then appends EBX and SI.
uint16_t Bus::CpuidSi(uint32_t Eax, uint32_t Ebx, uint16_t Si) {
  Tick(Costs.Cpuid);
  auto It = CpuidSiAnswers.find(Eax);
  uint16_t Out = It == CpuidSiAnswers.end() ? Si : It->second;
  Record(AccessKind::Cpuid, 16, Eax, Out, Ebx, Si);
  return Out;
}

// 1,000,000 ns at 3 GHz gives 3,000,000 ticks. The product is formed in 128 bits.
uint64_t Bus::TscNow() const {
  // Ticks = ns * Hz / 1e9, computed without overflow for long runs.
  return static_cast<uint64_t>(static_cast<unsigned __int128>(NowNs_) * TscHz / 1000000000ull);
}

uint64_t Bus::ReadTsc() {
  Tick(Costs.Tsc);
  const uint64_t Value = TscNow();
  Record(AccessKind::Rdtsc, 64, 0, Value);
  return Value;
}

// The cost doubles every 16 consecutive pauses, with the shift capped at 20. Pauses 0 to 15 cost
// Costs.Pause, 16 to 31 twice that, 32 to 47 four times.
void Bus::Pause() {
  // A pause hint is no access (nothing is traced or counted) but takes virtual time.
  const uint64_t Cost = Costs.Pause << std::min<uint64_t>(SpinPauses_ / 16, 20);
  if (NowNs_ > MaxVirtualNs || Cost > MaxVirtualNs - NowNs_) {
    throw RunBoundExceeded{"virtual time past " + std::to_string(MaxVirtualNs) + " ns", AccessCount_, NowNs_};
  }
  ++SpinPauses_;
  NowNs_ += Cost;
}

uint64_t Bus::ReadDr3() {
  Tick(Costs.Dr3);
  Record(AccessKind::Dr3, 64, 0, Dr3);
  return Dr3;
}

void Bus::WriteDr3(uint64_t Value) {
  Tick(Costs.Dr3);
  Dr3 = Value;
  Record(AccessKind::Dr3, 64, 1, Value);
}

// Replays the pattern one record at a time, each repetition K shifted by K periods, so a listener
// sees what access-by-access polling would have produced.
void BusListener::OnRepeats(const TraceRecord* Pattern, size_t Count, uint64_t Times, uint64_t PeriodNs) {
  for (uint64_t K = 0; K < Times; ++K) {
    for (size_t I = 0; I < Count; ++I) {
      TraceRecord R = Pattern[I];
      R.TimeNs += K * PeriodNs;
      OnAccess(R);
    }
  }
}

// Gives the number of whole repetitions that fit both the access and the time bound. Count and
// PeriodNs must be nonzero, since both are divisors. With 10 accesses left and Count 2, at most 5
// fit.
uint64_t Bus::RepeatsWithinBounds(uint64_t Count, uint64_t PeriodNs) const {
  if (AccessCount_ >= MaxAccesses || NowNs_ > MaxVirtualNs) return 0;
  return std::min((MaxAccesses - AccessCount_) / Count, (MaxVirtualNs - NowNs_) / PeriodNs);
}

namespace {

// Decimal digits of V into End's left; returns where they begin.
char* Digits(char* End, uint64_t V) {
  // The do-while makes zero print as "0". The caller's buffer must hold 20 digits.
  do {
    *--End = static_cast<char>('0' + V % 10);
    V /= 10;
  } while (V != 0);
  return End;
}

}  // namespace

// Advances counts and time in bulk without Tick, so callers must first limit Times with
// RepeatsWithinBounds. Pattern holds the times of the first repetition; repetition K adds K
// periods.
void Bus::Repeat(const TraceRecord* Pattern, size_t Count, uint64_t Times, uint64_t PeriodNs) {
  AccessCount_ += Count * Times;
  NowNs_ += PeriodNs * Times;
  SpinPauses_ = 0;
  if (TraceEnabled) {
    Trace_.reserve(Trace_.size() + Count * Times);
    for (uint64_t K = 0; K < Times; ++K) {
      for (size_t I = 0; I < Count; ++I) {
        Trace_.push_back(Pattern[I]);
        Trace_.back().TimeNs += K * PeriodNs;
      }
    }
  }
  if (TraceStream != nullptr) {
    // Each line is its time and the same text after it: the text is formatted once, the lines
    // written a block at a time.
    std::vector<std::string> Tails;
    for (size_t I = 0; I < Count; ++I) {
      const std::string Line = FormatRecord(Pattern[I], Markers_);
      // Keeps the line from its first space on: everything after the time, which is the only part
      // that varies.
      Tails.push_back(Line.substr(Line.find(' ')) + '\n');
    }
    std::string Block;
    Block.reserve(1 << 16);
    char Number[24];
    for (uint64_t K = 0; K < Times; ++K) {
      for (size_t I = 0; I < Count; ++I) {
        char* const End = Number + sizeof Number;
        const char* Begin = Digits(End, Pattern[I].TimeNs + K * PeriodNs);
        Block.append(Begin, static_cast<size_t>(End - Begin));
        Block += Tails[I];
      }
      // Flushes before the block reaches 64 KiB, leaving 256 bytes of slack for the next
      // repetition's lines.
      if (Block.size() >= (1 << 16) - 256) {
        TraceStream->write(Block.data(), static_cast<std::streamsize>(Block.size()));
        Block.clear();
      }
    }
    TraceStream->write(Block.data(), static_cast<std::streamsize>(Block.size()));
    LinesWritten_ += Count * Times;
  }
  for (BusListener* L : Listeners_) L->OnRepeats(Pattern, Count, Times, PeriodNs);
}

// Each poll writes Index, then reads the data. Polling continues while the masked value equals
// WhileA or WhileB, up to MaxPolls. It returns the number of polls and leaves the final value in
// *Last.
uint64_t Bus::PollIndexed32(uint64_t IndexAddress, uint32_t Index, uint64_t DataAddress, uint32_t Mask,
                            uint32_t WhileA, uint32_t WhileB, uint64_t MaxPolls, uint32_t* Last) {
  const uint64_t Period = 2 * Costs.Mmio;
  uint64_t Polls = 0;
  uint32_t V = 0;
  for (;;) {
    MemWrite(IndexAddress, 32, Index);
    // Taken right after the write, because the read replaces Claimer_.
    Device* const Writer = Claimer_;
    V = static_cast<uint32_t>(MemRead(DataAddress, 32));
    ++Polls;
    if (Polls >= MaxPolls || ((V & Mask) != WhileA && (V & Mask) != WhileB)) break;
    // The device that answered both vouches for the same answer until Until: the polls whose
    // reads fall before it are made at once (the next poll is again made access by access).
    if (!FastPolls || Observer || Writer == nullptr || Claimer_ != Writer || Period == 0) continue;
    const uint64_t Until = Writer->IndexedPollSteadyUntilNs(IndexAddress, Index, DataAddress);
    if (Until <= NowNs_) continue;
    // Counts only reads that end strictly before Until. With the time at 1000, a period of 200 and
    // Until at 2000, 999/200 gives 4 repetitions, the last read at 1800.
    const uint64_t Times = std::min({MaxPolls - Polls, (Until - 1 - NowNs_) / Period, RepeatsWithinBounds(2, Period)});
    if (Times == 0) continue;
    // These times match what the slow path would produce: the write costs one MMIO tick and the
    // read one more.
    const TraceRecord Pattern[2] = {{NowNs_ + Costs.Mmio, AccessKind::MemWrite, 32, IndexAddress, Index},
                                    {NowNs_ + Period, AccessKind::MemRead, 32, DataAddress, V}};
    // The device is told of the skipped polls before the bus advances, so its state matches the
    // repeated trace.
    Writer->IndexedPollRepeated(Times, NowNs_ + Period, Period);
    Repeat(Pattern, 2, Times, Period);
    Polls += Times;
    if (Polls >= MaxPolls) break;
  }
  *Last = V;
  return Polls;
}

uint64_t Bus::PollIo32(uint16_t Port, uint32_t Value, uint64_t MaxReads, uint32_t* Last) {
  const uint64_t Period = Costs.Io;
  uint64_t Reads = 0;
  uint32_t V = 0;
  for (;;) {
    V = static_cast<uint32_t>(IoRead(Port, 32));
    ++Reads;
    // Unlike the indexed poll, this one continues while the read equals Value exactly.
    if (Reads >= MaxReads || V != Value) break;
    if (!FastPolls || Observer || Period == 0) continue;
    // A port no device answers reads all ones for ever.
    const uint64_t Until = Claimer_ == nullptr ? ~0ull : Claimer_->IoPollSteadyUntilNs(Port);
    if (Until <= NowNs_) continue;
    const uint64_t Times = std::min({MaxReads - Reads, (Until - 1 - NowNs_) / Period, RepeatsWithinBounds(1, Period)});
    if (Times == 0) continue;
    const TraceRecord Pattern{NowNs_ + Period, AccessKind::IoRead, 32, Port, V};
    if (Claimer_ != nullptr) Claimer_->IoPollRepeated(Port, Times);
    Repeat(&Pattern, 1, Times, Period);
    Reads += Times;
    if (Reads >= MaxReads) break;
  }
  *Last = V;
  return Reads;
}

// Produces the line "time op width 0xaddress 0xvalue", with the value padded to Width/4 hex
// digits. For example, a 32-bit read of 5 at 0x1000 at 120 ns gives "120 R 32 0x00001000
// 0x00000005".
std::string Bus::FormatRecord(const TraceRecord& R, const std::vector<std::string>& Markers) {
  if (R.Kind == AccessKind::Marker) return "# " + Markers.at(R.Address);
  const char* Op = "";
  int AddressDigits = 8;
  switch (R.Kind) {
    case AccessKind::MemRead: Op = "R"; break;
    case AccessKind::MemWrite: Op = "W"; break;
    case AccessKind::IoRead: Op = "IN"; AddressDigits = 4; break;
    case AccessKind::IoWrite: Op = "OUT"; AddressDigits = 4; break;
    case AccessKind::MsrRead: Op = "RDMSR"; break;
    case AccessKind::MsrWrite: Op = "WRMSR"; break;
    case AccessKind::Cpuid: Op = "CPUID"; break;
    case AccessKind::Rdtsc: Op = "RDTSC"; AddressDigits = 1; break;
    case AccessKind::Dr3: Op = "DR3"; AddressDigits = 1; break;
    case AccessKind::Marker: break;
  }
  char Buffer[128];
  const int N = std::snprintf(Buffer, sizeof Buffer, "%llu %s %u 0x%0*llX 0x%0*llX",
                              static_cast<unsigned long long>(R.TimeNs), Op, static_cast<unsigned>(R.Width),
                              AddressDigits, static_cast<unsigned long long>(R.Address),
                              static_cast<int>(R.Width / 4), static_cast<unsigned long long>(R.Value));
  // The SI form of CPUID also shows what went in: EBX and SI.
  if (R.Kind == AccessKind::Cpuid && R.Width == 16 && N > 0 && static_cast<size_t>(N) < sizeof Buffer) {
    std::snprintf(Buffer + N, sizeof Buffer - N, " 0x%08X 0x%04X", static_cast<unsigned>(R.InEbx),
                  static_cast<unsigned>(R.InSi));
  }
  return Buffer;
}

// Writes the kept trace in the same format the stream gets, markers included.
void Bus::WriteTrace(std::ostream& Out) const {
  for (const TraceRecord& R : Trace_) Out << FormatRecord(R, Markers_) << '\n';
}

}  // namespace Sim
