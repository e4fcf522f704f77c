// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Tools/fwsim/Report/RunFacts.h"

#include <algorithm>
#include <numeric>

#include "Simulator/Common/HexText.h"

namespace Fwsim {

namespace {

constexpr uint64_t kConfigWindowBase = 0xE0000000;
constexpr uint64_t kConfigWindowEnd = 0xF0000000;
constexpr uint16_t kPostCodePort = 0x80;
constexpr uint16_t kPmIndexPort = 0xCD6;
constexpr uint16_t kPmDataPort = 0xCD7;
constexpr uint32_t kChipsetIndexOffset = 0xE0;
constexpr uint32_t kChipsetDataOffset = 0xE4;
// A register read this many times in a row, with only its index, timer reads and delays
// between, is a wait.
constexpr uint64_t kWaitPolls = 3;
// A wait candidate holds back at most this many items; past it the candidate is dropped.
constexpr size_t kMaxHeld = 4096;

TickKind KindOf(const Sim::TraceRecord& R) {
  switch (R.Kind) {
    case Sim::AccessKind::MemRead:
    case Sim::AccessKind::MemWrite:
      return R.Address >= kConfigWindowBase && R.Address < kConfigWindowEnd ? TickKind::Config : TickKind::Other;
    case Sim::AccessKind::IoRead:
    case Sim::AccessKind::IoWrite: return TickKind::Io;
    case Sim::AccessKind::MsrRead:
    case Sim::AccessKind::MsrWrite: return TickKind::Msr;
    case Sim::AccessKind::Rdtsc: return TickKind::Tsc;
    default: return TickKind::Other;
  }
}

}  // namespace

const char* TickKindName(TickKind K) {
  switch (K) {
    case TickKind::Config: return "config";
    case TickKind::Io: return "io";
    case TickKind::Msr: return "msr";
    case TickKind::Tsc: return "tsc";
    case TickKind::Other: break;
  }
  return "other";
}

uint64_t EventFacts::TotalAccesses() const { return std::accumulate(Accesses.begin(), Accesses.end(), uint64_t{0}); }

uint64_t EventFacts::DelayNs() const {
  uint64_t Ns = 0;
  for (const DelayFact& D : Delays) Ns += D.EndNs - D.StartNs;
  return Ns;
}

uint64_t EventFacts::AskedDelayUs() const {
  uint64_t Us = 0;
  for (const DelayFact& D : Delays) Us += D.AskedUs;
  return Us;
}

uint64_t EventFacts::WaitNs() const {
  uint64_t Ns = 0;
  for (const WaitFact& W : Waits) Ns += W.EndNs - W.StartNs;
  return Ns;
}

std::string BoundFacts::Text() const {
  if (Accesses) {
    // The refused access is the one after those made: past 2^64-1 at the largest bound.
    const std::string Next = AccessesMade == ~0ull ? "18446744073709551616" : std::to_string(AccessesMade + 1);
    return "its bound of " + std::to_string(Limit) + " accesses: access " + Next +
           " was refused at " + std::to_string(TimeNs) + " ns of virtual time";
  }
  return "its bound of " + std::to_string(Limit) + " ns of virtual time: at " + std::to_string(TimeNs) +
         " ns, after " + std::to_string(AccessesMade) + " accesses, the next step would have passed it";
}

uint64_t RunFacts::TotalAccesses() const {
  uint64_t N = 0;
  for (const EventFacts& E : Events) N += E.TotalAccesses() * E.Times;
  return N;
}

size_t RunFacts::EventTotal() const {
  size_t N = 0;
  for (const EventFacts& E : Events) N += E.Times;
  return N;
}

const CrashFact* RunFacts::Crash() const {
  for (const EventFacts& E : Events) {
    if (E.Crash) return &*E.Crash;
  }
  return nullptr;
}

std::string CrashFact::Text() const {
  return Image + ": " + Exception + " at " + Sim::Hex(Address) + " in " + Routine + " (" + Image + "+" + Sim::Hex(Offset) + ")";
}

FactsCollector::FactsCollector(Sim::Bus& B) : Bus_(B) { Bus_.AddListener(this); }
FactsCollector::~FactsCollector() { Bus_.RemoveListener(this); }

void FactsCollector::Begin(std::string Name) {
  if (Active_) (void)End();
  E_ = EventFacts{};
  E_.Name = std::move(Name);
  E_.StartNs = Bus_.NowNs();
  LastNs_ = E_.StartNs;
  ViolationsBefore_ = Bus_.Violations.size();
  HazardsBefore_ = Bus_.Hazards.size();
  TouchesBefore_ = Bus_.SmmTouches.size();
  OsPortAccesses_ = 0;
  OsBusAccesses_ = 0;
  MergeGapNs_.fill(0);
  InDelay_ = InWait_ = WaitSure_ = false;
  Held_.clear();
  Active_ = true;
}

EventFacts FactsCollector::End() {
  CloseDelay();
  CloseWait();
  E_.EndNs = Bus_.NowNs();
  const auto& V = Bus_.Violations;
  const auto& H = Bus_.Hazards;
  if (ViolationsBefore_ < V.size()) E_.Violations.assign(V.begin() + ViolationsBefore_, V.end());
  if (HazardsBefore_ < H.size()) E_.Hazards.assign(H.begin() + HazardsBefore_, H.end());
  const auto& T = Bus_.SmmTouches;
  const std::vector<Sim::SmmMemoryTouch> Touches(T.begin() + static_cast<std::ptrdiff_t>(std::min(TouchesBefore_, T.size())),
                                                 T.end());
  bool SmmEvent = false;
  for (const char* Prefix : {"software SMI", "entry to S", "communicate", "ready-to-boot"}) {
    SmmEvent = SmmEvent || E_.Name.rfind(Prefix, 0) == 0;
  }
  nlohmann::json Protections =
      SmmProtections(Touches, E_.Violations, OsPortAccesses_, SmmEvent && SmramLocked != nullptr && *SmramLocked, OsBusAccesses_);
  if (!Protections.is_null()) E_.Details["protections"] = std::move(Protections);
  Active_ = false;
  return std::move(E_);
}

namespace {

bool OutsideFixedViolation(const Sim::Violation& V) {
  return V.What.rfind("SMM access outside fixed communication buffers", 0) == 0;
}

nlohmann::json Verdict(bool Held, const std::string& Text) { return {{"held", Held}, {"text", Text}}; }

std::string Plural(size_t N, const char* One, const char* Many) { return std::to_string(N) + " " + (N == 1 ? One : Many); }

}  // namespace

nlohmann::json SmmProtections(const std::vector<Sim::SmmMemoryTouch>& Touches, const std::vector<Sim::Violation>& Violations,
                              uint64_t OsPortAccesses, bool SmmRan, uint64_t OsBusAccesses) {
  size_t Outside = 0, OldWindow = 0;
  for (const Sim::Violation& V : Violations) {
    if (!OutsideFixedViolation(V)) continue;
    ++Outside;
    if (V.What.find("where the configuration window was") != std::string::npos) ++OldWindow;
  }
  if (!SmmRan && Touches.empty() && Outside == 0 && OsPortAccesses == 0 && OsBusAccesses == 0) return nullptr;
  // The buffers outside SMRAM that SMM code touched (a pool block each), with their types.
  std::vector<uint64_t> Blocks, Handed;
  std::vector<std::string> Types;
  size_t NotHandedNorFirmware = 0;
  for (const Sim::SmmMemoryTouch& T : Touches) {
    if (T.HandedIn) {
      Handed.push_back(T.Block);
      continue;
    }
    if (std::find(Blocks.begin(), Blocks.end(), T.Block) == Blocks.end()) {
      Blocks.push_back(T.Block);
      Types.push_back(T.Memory);
    }
  }
  for (const Sim::SmmMemoryTouch& T : Touches) {
    if (T.HandedIn || T.BeforeOs) continue;
    if (T.Block == 0 || std::find(Handed.begin(), Handed.end(), T.Block) == Handed.end()) ++NotHandedNorFirmware;
  }
  std::string TypesText;
  const bool AllSame = std::all_of(Types.begin(), Types.end(), [&](const std::string& X) { return X == Types.front(); });
  if (Types.size() == 1) {
    TypesText = Types.front();
  } else if (!Types.empty() && AllSame) {
    TypesText = (Types.size() == 2 ? "both " : "all ") + Types.front();
  } else {
    for (size_t I = 0; I < Types.size(); ++I) TypesText += (I == 0 ? "" : ", ") + Types[I];
  }
  nlohmann::json P = nlohmann::json::object();
  if (Outside != 0) {
    P["FIXED_COMM_BUFFERS"] = Verdict(false, Plural(Outside, "access", "accesses") + " outside fixed communication buffers");
  } else {
    P["FIXED_COMM_BUFFERS"] = Verdict(true, Blocks.empty() ? std::string("no memory outside SMRAM touched")
                                                           : Plural(Blocks.size(), "buffer", "buffers") +
                                                                 " outside SMRAM, " + TypesText);
  }
  if (Outside != 0 || NotHandedNorFirmware != 0) {
    P["COMM_BUFFER_NESTED_PTR_PROTECTION"] =
        Verdict(false, Plural(Outside + NotHandedNorFirmware, "access", "accesses") +
                           " outside the buffers handed in and firmware's fixed buffers");
  } else {
    P["COMM_BUFFER_NESTED_PTR_PROTECTION"] =
        Verdict(true, Blocks.empty() ? std::string("no memory outside SMRAM touched")
                      : Handed.empty() ? std::string("only firmware's fixed buffers touched, none handed in")
                                       : "only the " + Plural(Handed.size(), "buffer", "buffers") +
                                             " handed in and firmware's fixed buffers touched");
  }
  if (OldWindow != 0 || OsPortAccesses != 0 || OsBusAccesses != 0) {
    std::string Text;
    if (OsBusAccesses != 0) Text = Plural(OsBusAccesses, "access", "accesses") + " on the bus the OS renumbered the bridge to";
    if (OldWindow != 0) Text += (Text.empty() ? "" : "; ") + Plural(OldWindow, "access", "accesses") + " through a moved configuration window";
    if (OsPortAccesses != 0) {
      Text += (Text.empty() ? "" : "; ") + Plural(OsPortAccesses, "access", "accesses") + " to ports the OS aimed the PM registers at";
    }
    P["SYSTEM_RESOURCE_PROTECTION"] = Verdict(false, Text);
  } else {
    P["SYSTEM_RESOURCE_PROTECTION"] = Verdict(true, "nothing the OS reprogrammed was used");
  }
  return P;
}

nlohmann::json RunSmmProtections(const std::vector<EventFacts>& Events) {
  static const char* const kNames[] = {"FIXED_COMM_BUFFERS", "COMM_BUFFER_NESTED_PTR_PROTECTION",
                                       "SYSTEM_RESOURCE_PROTECTION"};
  nlohmann::json P = nlohmann::json::object();
  for (const char* Name : kNames) {
    size_t Shown = 0, Broken = 0;
    std::string First;
    for (const EventFacts& E : Events) {
      const auto It = E.Details.find("protections");
      if (It == E.Details.end() || !It->contains(Name)) continue;
      Shown += E.Times;
      if (!(*It)[Name]["held"].get<bool>()) {
        if (Broken == 0) First = E.Name;
        Broken += E.Times;
      }
    }
    // A protection no SMM code after the lock put to the test is not exercised: not "held".
    if (Shown == 0) {
      P[Name] = {{"held", nullptr}, {"text", "no event in which SMM code ran after the lock"}};
      continue;
    }
    P[Name] = Broken == 0 ? Verdict(true, "in all " + Plural(Shown, "event", "events") + " in which SMM code ran after the lock")
                          : Verdict(false, "not held in " + Plural(Broken, "event", "events") + ", first " + First);
  }
  return P;
}

std::vector<std::string> SmmProtectionLines(const nlohmann::json& Protections) {
  std::vector<std::string> Lines;
  for (const char* Name : {"FIXED_COMM_BUFFERS", "COMM_BUFFER_NESTED_PTR_PROTECTION", "SYSTEM_RESOURCE_PROTECTION"}) {
    if (!Protections.contains(Name)) continue;
    const nlohmann::json& V = Protections[Name];
    const char* State = V["held"].is_null() ? "not exercised" : V["held"].get<bool>() ? "held" : "NOT held";
    Lines.push_back(std::string(Name) + ": " + State + " \u2014 " +
                    V["text"].get<std::string>());
  }
  return Lines;
}

FactsCollector::Token FactsCollector::Classify(const Sim::TraceRecord& R) {
  switch (R.Kind) {
    case Sim::AccessKind::IoRead:
      if (R.Width == 32 && ((PmTimerPort != 0 && R.Address == PmTimerPort) || (OsTimerPort != 0 && R.Address == OsTimerPort))) {
        return Token::TimerRead;
      }
      if (R.Address == kPostCodePort && R.Width == 8) return Token::PostRead;
      if (R.Address == kPmDataPort && R.Width == 8) return Token::PmIndex;
      return Token::Other;
    case Sim::AccessKind::IoWrite:
      return R.Address == kPmIndexPort && R.Width == 8 ? Token::PmIndex : Token::Other;
    case Sim::AccessKind::MemWrite:
      if (R.Width == 32 && R.Address >= kConfigWindowBase && R.Address < kConfigWindowEnd &&
          (R.Address & 0xFFF) == kChipsetIndexOffset) {
        IndexFunction_ = R.Address & ~0xFFFull;
        IndexValue_ = static_cast<uint32_t>(R.Value);
        return Token::WindowIndex;
      }
      return Token::Other;
    case Sim::AccessKind::MemRead:
      if (R.Width == 32 && (R.Address & ~0xFFFull) == IndexFunction_ && (R.Address & 0xFFF) == kChipsetDataOffset) {
        ReadRegister_ = IndexValue_;
        return Token::WindowRead;
      }
      return Token::Other;
    default: return Token::Other;
  }
}

void FactsCollector::OnAccess(const Sim::TraceRecord& R) {
  if (!Active_) return;
  ++E_.Accesses[static_cast<size_t>(KindOf(R))];
  if (OsBus >= 0 && (R.Kind == Sim::AccessKind::MemRead || R.Kind == Sim::AccessKind::MemWrite) &&
      R.Address >= kConfigWindowBase && R.Address < kConfigWindowEnd &&
      static_cast<int>((R.Address - kConfigWindowBase) >> 20) == OsBus) {
    ++OsBusAccesses_;
  }
  if ((R.Kind == Sim::AccessKind::IoRead || R.Kind == Sim::AccessKind::IoWrite) &&
      std::find(OsAimedPorts.begin(), OsAimedPorts.end(), static_cast<uint16_t>(R.Address)) != OsAimedPorts.end()) {
    ++OsPortAccesses_;
  }
  if (R.Kind == Sim::AccessKind::IoWrite && R.Address == kPostCodePort && R.Width == 32 &&
      (R.Value & 0xF0000000u) == 0xB0000000u) {
    E_.TestPoints.push_back({R.TimeNs, static_cast<uint32_t>(R.Value)});
  }
  const Token T = Classify(R);
  if (T == Token::TimerRead || T == Token::PostRead) {
    const bool Timer = T == Token::TimerRead;
    const uint32_t Value = static_cast<uint32_t>(R.Value);
    if (InDelay_ && DelayTimer_ == Timer && (!Timer || DelayPort_ == R.Address)) {
      ++DelayReads_;
      DelayEndNs_ = R.TimeNs;
      TPrev_ = TLast_;
      TLast_ = Value;
    } else {
      CloseDelay();
      InDelay_ = true;
      DelayTimer_ = Timer;
      DelayPort_ = R.Address;
      DelayStartNs_ = LastNs_;
      DelayEndNs_ = R.TimeNs;
      DelayReads_ = 1;
      T0_ = TPrev_ = TLast_ = Value;
      DelayFirstRead_ = R;
    }
    LastNs_ = R.TimeNs;
    return;
  }
  CloseDelay();
  switch (T) {
    case Token::WindowRead:
      if (InWait_ && ReadRegister_ == WaitRegister_) {
        ++WaitPolls_;
        if (static_cast<uint32_t>(R.Value) != WaitFirstValue_) WaitChanged_ = true;
        WaitEndNs_ = R.TimeNs;
        if (WaitSure_ || WaitPolls_ >= kWaitPolls) {
          // Everything since the first read (or since the last, once sure) was part of the wait.
          WaitSure_ = true;
          for (const Item& I : Held_) WaitAccesses_ += I.IsDelay ? I.Delay.Reads : 1;
          ++WaitAccesses_;
          Held_.clear();
        } else {
          Held_.push_back({false, R, {}});
        }
      } else {
        CloseWait();
        InWait_ = true;
        WaitSure_ = false;
        WaitRegister_ = ReadRegister_;
        WaitFirstValue_ = static_cast<uint32_t>(R.Value);
        WaitChanged_ = false;
        WaitStartNs_ = LastNs_;
        WaitEndNs_ = R.TimeNs;
        WaitPolls_ = 1;
        WaitAccesses_ = 0;
        Held_.assign(1, {false, R, {}});
      }
      break;
    case Token::WindowIndex:
      if (!(InWait_ && IndexValue_ == WaitRegister_)) CloseWait();
      Emit(R);
      break;
    case Token::PmIndex: Emit(R); break;
    default:
      CloseWait();
      Emit(R);
      break;
  }
  LastNs_ = R.TimeNs;
}

// While a wait may be running, what follows its latest read is held back: it belongs to the
// wait if the register is read again, and is drawn as itself if not.
void FactsCollector::Emit(const Sim::TraceRecord& R) {
  if (!InWait_) {
    AddTick(R);
  } else {
    Held_.push_back({false, R, {}});
    if (Held_.size() > kMaxHeld) CloseWait();
  }
}

void FactsCollector::EmitDelay(const DelayFact& D) {
  if (!InWait_) {
    E_.Delays.push_back(D);
  } else {
    Held_.push_back({true, {}, D});
    if (Held_.size() > kMaxHeld) CloseWait();
  }
}

void FactsCollector::AddTick(const Sim::TraceRecord& R) {
  const size_t K = static_cast<size_t>(KindOf(R));
  std::vector<TickRun>& V = E_.Ticks[K];
  if (!V.empty() && R.TimeNs - V.back().EndNs <= MergeGapNs_[K]) {
    V.back().EndNs = R.TimeNs;
    ++V.back().Count;
    return;
  }
  V.push_back({R.TimeNs, R.TimeNs, 1});
  while (V.size() > kMaxTickRuns) {
    // Coarser: runs closer than twice the gap become one.
    MergeGapNs_[K] = std::max<uint64_t>(MergeGapNs_[K] * 2, 1000);
    size_t Out = 0;
    for (size_t I = 1; I < V.size(); ++I) {
      if (V[I].StartNs - V[Out].EndNs <= MergeGapNs_[K]) {
        V[Out].EndNs = V[I].EndNs;
        V[Out].Count += V[I].Count;
      } else {
        V[++Out] = V[I];
      }
    }
    V.resize(Out + 1);
  }
}

void FactsCollector::CloseDelay() {
  if (!InDelay_) return;
  InDelay_ = false;
  if (DelayReads_ < 2) {
    Emit(DelayFirstRead_);
    return;
  }
  DelayFact D{DelayStartNs_, DelayEndNs_, DelayTimer_, DelayReads_, 0};
  if (DelayTimer_) {
    // Ticks since the first reading, at the reading before the last, counted as the timer's
    // clients count them: the delay ended at the first reading past what was asked.
    uint32_t Ticks = TPrev_ - T0_;
    if (TPrev_ < T0_) Ticks -= 1;
    D.AskedUs = static_cast<uint32_t>(Ticks * 28u) / 100u;
  } else {
    D.AskedUs = 2 * DelayReads_;
  }
  EmitDelay(D);
}

void FactsCollector::CloseWait() {
  if (!InWait_) return;
  InWait_ = false;
  if (WaitSure_) {
    E_.Waits.push_back({WaitStartNs_, WaitEndNs_, WaitRegister_,
                        RegisterName ? RegisterName(WaitRegister_) : std::string(), WaitPolls_, WaitAccesses_,
                        !WaitChanged_});
    WaitSure_ = false;
  }
  std::vector<Item> Held;
  Held.swap(Held_);
  for (const Item& I : Held) {
    if (I.IsDelay) {
      E_.Delays.push_back(I.Delay);
    } else {
      AddTick(I.Access);
    }
  }
}

// A delay that ended before its time. On the PM timer the driver counts 0.28 us per tick, as the
// timer's clients do (a tick is 1/3.579545 MHz, 0.2794 us): its delays end 0.2% early by that
// count, and a timer read falls anywhere in a tick; so a delay is short when the ticks that
// passed, counted as the driver counts them, fall more than a tick short of what it asked. Port
// 0x80 reads have no such rounding: the time they took must reach what was asked.
bool DelayShort(const DelayFact& D) {
  const uint64_t Ns = D.EndNs - D.StartNs;
  // Without a PM timer the driver counts port-0x80 reads (one for every two microseconds asked,
  // an LPC read's time), not time: what it asked is known only from its reads, so its length
  // cannot be judged here; the report's "delays off" line shows what the platform's bus made of it.
  if (!D.PmTimer) return false;
  const long double Ticks = static_cast<long double>(Ns) * 3579545.0L / 1e9L;
  return (Ticks + 1) * 280.0L < static_cast<long double>(D.AskedUs) * 1000.0L;
}

bool SmiShorterThanRequired(const EventFacts& E) {
  // The sequence's delays alone take RequiredDelayUs; the driver's count of 0.28 us per tick ends
  // each 0.2 % early, so only an SMI more than 1 % short of them gave the hardware less time.
  // A sequence that gave up on a wait, halted or was cut off ends early by design: only a whole
  // one is judged.
  for (const WaitFact& W : E.Waits) {
    if (W.GaveUp) return false;
  }
  return E.HasRequiredDelay && E.TimerTrue && E.RequiredDelayUs != 0 && !E.CutOff && E.Halts.empty() && !E.Crash &&
         static_cast<long double>(E.ShortestDurationNs()) * 100.0L < static_cast<long double>(E.RequiredDelayUs) * 1000.0L * 99.0L;
}

// ---- Fast-forwarded polls ----

bool FactsCollector::RepeatsOnlyCount(const Sim::TraceRecord* Pattern, size_t Count) const {
  if (Count == 2) {
    // A window poll: the index store, then the read of a sure wait's register.
    const Sim::TraceRecord& W = Pattern[0];
    const Sim::TraceRecord& R = Pattern[1];
    return !InDelay_ && InWait_ && WaitSure_ && Held_.empty() && W.Kind == Sim::AccessKind::MemWrite &&
           W.Width == 32 && W.Address >= kConfigWindowBase && W.Address < kConfigWindowEnd &&
           (W.Address & 0xFFF) == kChipsetIndexOffset && R.Kind == Sim::AccessKind::MemRead && R.Width == 32 &&
           R.Address == W.Address - kChipsetIndexOffset + kChipsetDataOffset &&
           IndexFunction_ == (W.Address & ~0xFFFull) && IndexValue_ == W.Value && ReadRegister_ == W.Value &&
           WaitRegister_ == W.Value && (WaitChanged_ || static_cast<uint32_t>(R.Value) == WaitFirstValue_);
  }
  // A timer read in a delay that read the same value twice already.
  const Sim::TraceRecord& T = Pattern[0];
  return Count == 1 && InDelay_ && DelayTimer_ && T.Kind == Sim::AccessKind::IoRead && T.Width == 32 &&
         T.Address == DelayPort_ && ((PmTimerPort != 0 && T.Address == PmTimerPort) || (OsTimerPort != 0 && T.Address == OsTimerPort)) &&
         TLast_ == static_cast<uint32_t>(T.Value) &&
         TPrev_ == TLast_;
}

void FactsCollector::OnRepeats(const Sim::TraceRecord* Pattern, size_t Count, uint64_t Times, uint64_t PeriodNs) {
  uint64_t K = 0;
  for (; K < Times && Active_ && !RepeatsOnlyCount(Pattern, Count); ++K) {
    for (size_t I = 0; I < Count; ++I) {
      Sim::TraceRecord R = Pattern[I];
      R.TimeNs += K * PeriodNs;
      OnAccess(R);
    }
  }
  if (K == Times || !Active_) return;
  const uint64_t N = Times - K;
  const uint64_t LastNs = Pattern[Count - 1].TimeNs + (Times - 1) * PeriodNs;
  for (size_t I = 0; I < Count; ++I) {
    E_.Accesses[static_cast<size_t>(KindOf(Pattern[I]))] += N;
    if (Pattern[I].Kind == Sim::AccessKind::IoRead &&
        std::find(OsAimedPorts.begin(), OsAimedPorts.end(), static_cast<uint16_t>(Pattern[I].Address)) != OsAimedPorts.end()) {
      OsPortAccesses_ += N;
    }
    if (OsBus >= 0 && Pattern[I].Address >= kConfigWindowBase && Pattern[I].Address < kConfigWindowEnd &&
        (Pattern[I].Kind == Sim::AccessKind::MemRead || Pattern[I].Kind == Sim::AccessKind::MemWrite) &&
        static_cast<int>((Pattern[I].Address - kConfigWindowBase) >> 20) == OsBus) {
      OsBusAccesses_ += N;
    }
  }
  if (Count == 2) {
    WaitPolls_ += N;
    WaitAccesses_ += 2 * N;
    WaitEndNs_ = LastNs;
  } else {
    DelayReads_ += N;
    DelayEndNs_ = LastNs;
  }
  LastNs_ = LastNs;
}

}  // namespace Fwsim
