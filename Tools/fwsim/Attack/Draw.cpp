// SPDX-License-Identifier: BSD-2-Clause-Patent
// fwsim attack: the choices and the drawing of a run's plan.
#include <algorithm>
#include <cstdio>

#include "Tools/fwsim/Attack/Attack.h"

namespace Fwsim::Attack {

SeededChoices::SeededChoices(uint64_t Seed) : State_(Seed) {}

uint64_t SeededChoices::Below(uint64_t N) {
  // splitmix64; the modulo's bias is far below anything a campaign could tell.
  uint64_t Z = (State_ += 0x9E3779B97F4A7C15ull);
  Z = (Z ^ (Z >> 30)) * 0xBF58476D1CE4E5B9ull;
  Z = (Z ^ (Z >> 27)) * 0x94D049BB133111EBull;
  Z ^= Z >> 31;
  return N == 0 ? 0 : Z % N;
}

ByteChoices::ByteChoices(const uint8_t* Data, size_t Size) : Data_(Data), Size_(Size) {}

uint64_t ByteChoices::Below(uint64_t N) {
  if (N <= 1) return 0;
  // As many bytes as N needs, so a short input still reaches every small choice.
  uint64_t V = 0;
  for (uint64_t Span = N - 1; Span != 0; Span >>= 8) {
    V = (V << 8) | (At_ < Size_ ? Data_[At_++] : 0);
  }
  return V % N;
}

std::string ActionClass(const ScenarioEvent& E) {
  using K = ScenarioEvent::Kind;
  switch (E.What) {
    case K::SwSmi: return kSoftwareSmi;
    case K::Sleep:
    case K::Resume: return kSleep;
    case K::CloseRequest:
    case K::CloseMessage:
    case K::Communicate: return kCommunicate;
    case K::Os: return kOsState;
    default: return "";
  }
}

std::vector<ScenarioEvent> BootEvents(const Scenario& Base) {
  using K = ScenarioEvent::Kind;
  std::vector<ScenarioEvent> Out;
  for (K Kind : {K::ReadyToLock, K::ReadyToBoot, K::ExitBootServices}) {
    const bool Has = std::any_of(Base.Events.begin(), Base.Events.end(), [&](const ScenarioEvent& E) { return E.What == Kind; });
    // exit-boot-services comes after ready-to-boot whether or not the base has it.
    if (Has || Kind == K::ExitBootServices) Out.push_back({Kind, 0});
  }
  return Out;
}

namespace {

std::string HexText(uint64_t V) {
  char B[24];
  std::snprintf(B, sizeof B, "0x%llX", static_cast<unsigned long long>(V));
  return B;
}

template <typename T, size_t N>
const T& Pick(Choices& C, const T (&From)[N]) {
  return From[C.Below(N)];
}

// A device behaviour: the SMU, the commands, the ports and the PM timer answering late, never,
// or wrongly.
std::string DrawDevice(Scenario& S, Choices& C) {
  static const uint64_t kDelays[] = {0, 1000, 100000, 5000000, 50000000, 2000000000};
  static const uint64_t kShortDelays[] = {0, 1000, 100000, 5000000};
  // A device that never answers makes every bounded wait run to its end (a second of virtual
  // time, millions of accesses, for each SMU request): drawn rarely, so a campaign's time goes
  // to many runs rather than a few long ones.
  uint64_t Kind = C.Below(10);
  if ((Kind == 0 || Kind == 4 || Kind == 5) && C.Below(4) != 0) Kind = 2;
  switch (Kind) {
    case 0: S.Smu = SmuAnswerKind::Never; return "SMU never answers";
    case 1: S.Smu = SmuAnswerKind::Assert; return "SMU asserts";
    case 2: S.SmuDelayNs = Pick(C, kShortDelays); return "SMU answers after " + std::to_string(S.SmuDelayNs) + " ns";
    case 3: {
      static const uint32_t kValues[] = {0, 2, 0xFE, 0xFF, 0xFFFFFFFF};
      S.SmuValue = Pick(C, kValues);
      return "SMU answers " + HexText(S.SmuValue);
    }
    case 4:
      if (C.Below(2) == 0) {
        S.SmuNotReadyNs = std::nullopt;
        return "SMU never ready";
      }
      S.SmuNotReadyNs = Pick(C, kShortDelays);
      return "SMU not ready for " + std::to_string(*S.SmuNotReadyNs) + " ns";
    case 5: S.CommandNeverCompletes = true; return "commands never complete";
    case 6: S.CommandDelayNs = Pick(C, kDelays); return "commands complete after " + std::to_string(S.CommandDelayNs) + " ns";
    case 7: {
      const unsigned X = static_cast<unsigned>(C.Below(2)), Port = static_cast<unsigned>(C.Below(8));
      std::vector<unsigned>& Never = S.Controllers[X].NeverShuts;
      if (std::find(Never.begin(), Never.end(), Port) == Never.end()) Never.push_back(Port);
      return "XHCI" + std::to_string(X) + " port " + std::to_string(Port) + " never shuts";
    }
    case 8: S.PortShutDelayNs = Pick(C, kDelays); return "ports shut after " + std::to_string(S.PortShutDelayNs) + " ns";
    default: {
      static const PmTimerKind kKinds[] = {PmTimerKind::Absent, PmTimerKind::Stopped, PmTimerKind::Alternating};
      static const char* const kNames[] = {"absent", "stopped", "alternating"};
      const uint64_t K = C.Below(3);
      S.PmTimer = kKinds[K];
      return std::string("PM timer ") + kNames[K];
    }
  }
}

// A fault of a firmware service or an allocation.
std::string DrawServiceFault(Scenario& S, Choices& C) {
  static const char* const kServices[] = {"LocateProtocol", "InstallProtocolInterface", "CreateEvent", "CreateEventEx",
                                          "CloseEvent", "RegisterProtocolNotify", "GetSmstLocation", "SmmLocateProtocol",
                                          "SmmInstallProtocolInterface", "UninstallProtocolInterface", "UnRegister",
                                          "SmiHandlerRegister", "SmiHandlerUnRegister"};
  // Statuses a scenario file can name, so that a finding's file reads back.
  static const EFI_STATUS kStatuses[] = {EFI_OUT_OF_RESOURCES, EFI_NOT_FOUND, EFI_ACCESS_DENIED, EFI_INVALID_PARAMETER};
  static const char* const kStatusNames[] = {"EFI_OUT_OF_RESOURCES", "EFI_NOT_FOUND", "EFI_ACCESS_DENIED",
                                             "EFI_INVALID_PARAMETER"};
  const uint64_t Nth = 1 + C.Below(6);
  switch (C.Below(4)) {
    case 0: S.Faults.PoolAllocation = Nth; S.Faults.PoolExhaustedFrom = 0; return "pool allocation " + std::to_string(Nth) + " fails";
    case 1: S.Faults.SmramAllocation = Nth; S.Faults.SmramExhaustedFrom = 0; return "SMRAM allocation " + std::to_string(Nth) + " fails";
    default: {
      const uint64_t Status = C.Below(4);
      ServiceFault F{Pick(C, kServices), Nth, kStatuses[Status]};
      S.Faults.Services.push_back(F);
      return F.Service + " call " + std::to_string(Nth) + " returns " + kStatusNames[Status];
    }
  }
}

// An event from its text, as a scenario file would give it.
ScenarioEvent Event(const std::string& Text) { return ScenarioEvent::Read(Text, "attack"); }

std::string Printed(const char* Format, uint64_t V) {
  char B[64];
  std::snprintf(B, sizeof B, Format, static_cast<unsigned long long>(V));
  return B;
}

// What the OS leaves in a register before the SMIs from now on.
ScenarioEvent DrawOsState(Choices& C) {
  static const uint64_t kWindowBases[] = {0xC0000000, 0xF0000000, 0x80000000, 0xD0000000, 0x10000000};
  static const uint64_t kTimerPorts[] = {0x0808, 0x0080, 0x0CF8, 0x1000, 0x0408, 0xFFFF};
  static const uint64_t kPm1Ports[] = {0x0804, 0x0080, 0x1004, 0x0CF9, 0xFFFF};
  static const char* const kActs[] = {"nothing", "alternating", "fast"};
  switch (C.Below(8)) {
    case 0: return Event(Printed("os window_base 0x%llX", Pick(C, kWindowBases)));
    case 1: return Event(Printed("os pm_timer_port 0x%04llX", Pick(C, kTimerPorts)));
    case 2: return Event(std::string("os pm_timer_port_acts ") + Pick(C, kActs));
    case 3: return Event(Printed("os pm1_control_port 0x%04llX", Pick(C, kPm1Ports)));
    case 4: return Event(Printed("os pm_index 0x%02llX", C.Below(0x100)));
    case 5: return Event(Printed("os window_index 0x%08llX", C.Below(0x100000000ull)));
    case 6: return Event(Printed("os host_index 0x%08llX", C.Below(0x100000000ull)));
    default: return Event(Printed("os bridge_bus 0x%02llX", C.Below(0x100)));
  }
}

// A communication: our close request or message, or a message for another receiver; of its
// own size or any other; from any memory type, inside SMRAM or running into it.
ScenarioEvent DrawCommunication(Choices& C) {
  static const char* const kOtherGuids[] = {"1F2D63E1-FEBD-4DC7-9CC5-BA2B1CEF9C5B", "00000000-0000-0000-0000-000000000000",
                                            "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"};
  static const uint64_t kData[] = {0, 1, 0x1000, 0xFFFFFFFF, 0xFFFFFFFFFFFFFFF0ull, 0x100000};
  static const uint64_t kSizes[] = {0, 1, 4, 7, 8, 16, 24, 32, 0x100, 0x1000, kMaxCommunicateSize};
  std::string Text = "communicate ";
  switch (C.Below(3)) {
    case 0: Text += "s3-close-request"; break;
    case 1:
      Text += "s3-close";
      if (C.Below(2) == 0) Text += " " + HexText(C.Below(4) == 0 ? C.Below(~0ull) : Pick(C, kData));
      break;
    default: Text += Pick(C, kOtherGuids); break;
  }
  if (C.Below(2) == 0) {
    Text += " size " + std::to_string(C.Below(4) == 0 ? C.Below(kMaxCommunicateSize + 1) : Pick(C, kSizes));
  }
  const auto& Types = CommunicateMemoryTypes();
  const uint64_t Where = C.Below(Types.size() + 3);
  if (Where < Types.size()) Text += " in " + Types[Where];
  else if (Where == Types.size()) Text += " in smram";
  else if (Where == Types.size() + 1) Text += " across smram";
  return Event(Text);
}

// One hostile action (two events for an S3 entry followed by its resume).
void DrawAction(Choices& C, std::vector<ScenarioEvent>& Out, bool AfterLock) {
  using K = ScenarioEvent::Kind;
  const uint64_t Class = C.Below(100);
  if (Class < 40) {
    // 0xB3's program is long: about one action in 200 is one.
    uint64_t V;
    if (C.Below(80) == 0) {
      V = 0xB3;
    } else if (C.Below(3) == 0) {
      V = 0xB4;
    } else {
      V = C.Below(255);
      if (V >= 0xB3) ++V;
    }
    Out.push_back({K::SwSmi, V});
  } else if (Class < 50) {
    // A sleep the machine wakes from, as a machine does: S1 and S2 keep power; nothing runs
    // between an S3 entry and its resume (the resume runs the 0xB3 program: one sleep in ten is
    // S3). S4 and S5 turn the machine off: DrawRun puts such an entry last.
    const uint64_t State = C.Below(10) == 0 ? 3 : 1 + C.Below(2);
    Out.push_back({K::Sleep, State});
    if (State == 3) Out.push_back({K::Resume, 3});
  } else if (Class < 85 || !AfterLock) {
    // Before the lock only the platform's own firmware runs, which SMM rightly trusts to set the
    // registers it keeps at the lock: the OS's register states come after it.
    Out.push_back(DrawCommunication(C));
  } else {
    Out.push_back(DrawOsState(C));
  }
}

}  // namespace

RunPlan DrawRun(const Scenario& Base, Choices& C, size_t MaxActions) {
  RunPlan R;
  R.Scene = Base;
  // Every action may legitimately take millions of accesses (a device that never answers makes
  // each bounded wait run to its end): the run's access bound goes to its ceiling, so only a
  // driver that does not stop reaches it.
  R.Scene.MaxAccesses = std::max<uint64_t>(Base.MaxAccesses, kRunAccessCeiling);
  // Run-level settings: about one run in three meets odd devices, one in six a failing service.
  if (C.Below(3) == 0) {
    const uint64_t N = 1 + C.Below(2);
    for (uint64_t I = 0; I < N; ++I) {
      R.RunLevel.push_back(DrawDevice(R.Scene, C));
      ++R.RunLevelPerClass[kDevice];
    }
  }
  if (C.Below(6) == 0) {
    R.RunLevel.push_back(DrawServiceFault(R.Scene, C));
    ++R.RunLevelPerClass[kServiceFault];
  }
  // The actions, each in one of the phases around the boot events: before the lock, after
  // it, after ready-to-boot, after the hand-off.
  const std::vector<ScenarioEvent> Boot = BootEvents(Base);
  std::vector<std::vector<ScenarioEvent>> Phases(Boot.size() + 1);
  size_t Count = 0;
  while (Count < MaxActions) {
    const size_t Phase = C.Below(Phases.size());
    std::vector<ScenarioEvent>& Into = Phases[Phase];
    const size_t Before = Into.size();
    DrawAction(C, Into, Phase > 0);
    Count += Into.size() - Before;
  }
  R.Scene.Events.clear();
  for (size_t P = 0; P < Phases.size(); ++P) {
    for (ScenarioEvent& E : Phases[P]) {
      R.Actions.push_back(R.Scene.Events.size());
      R.Scene.Events.push_back(std::move(E));
    }
    if (P < Boot.size()) R.Scene.Events.push_back(Boot[P]);
  }
  // One run in four ends with the machine turned off.
  if (C.Below(4) == 0) {
    R.Actions.push_back(R.Scene.Events.size());
    R.Scene.Events.push_back({ScenarioEvent::Kind::Sleep, 4 + C.Below(2)});
  }
  // One run in eight boots without ready-to-boot, as a boot path that never signals it does: the
  // boot-time run never asks for the close, so the OS's own requests, late ones too, meet the
  // close handler. Drawn last, so the rest of a plan is the same whether it is drawn or not.
  if (C.Below(8) == 0) {
    const auto It = std::find_if(R.Scene.Events.begin(), R.Scene.Events.end(),
                                 [](const ScenarioEvent& E) { return E.What == ScenarioEvent::Kind::ReadyToBoot; });
    if (It != R.Scene.Events.end()) {
      const size_t At = static_cast<size_t>(It - R.Scene.Events.begin());
      R.Scene.Events.erase(It);
      for (size_t& I : R.Actions) I -= I > At ? 1 : 0;
      R.RunLevel.push_back("no ready-to-boot");
    }
  }
  // One run in eight gives the close message's buffer (PCD 542) in memory of another type, as a
  // platform might by mistake: SMM must not write its copy there. Drawn last, as above.
  if (C.Below(8) == 0) {
    static const char* const kTypes[] = {"boot-services-data", "conventional", "acpi-nvs", "reserved"};
    R.Scene.Pcds.CommBufferType = kTypes[C.Below(4)];
    R.RunLevel.push_back("close message buffer in " + R.Scene.Pcds.CommBufferType);
    ++R.RunLevelPerClass[kServiceFault];
  }
  // One run in eight has a close-message receiver that refuses every message (a platform that
  // cannot keep the table): the table must then stay open, and the OS's later requests meet a
  // driver whose close did not happen. Drawn last, as above.
  if (C.Below(8) == 0) {
    R.Scene.CloseReceiverRefuses = true;
    R.RunLevel.push_back("close receiver refuses");
    ++R.RunLevelPerClass[kServiceFault];
  }
  return R;
}

}  // namespace Fwsim::Attack
