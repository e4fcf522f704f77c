// SPDX-License-Identifier: BSD-2-Clause-Patent
// Dispatch of a volume's driver files by their dependency expressions.
#include "Simulator/Images/FvDispatch.h"

#include "Protocol/ArchProtocols.h"
#include "Protocol/ChipsetConfig.h"
#include "Protocol/DeviceList.h"
#include "Protocol/HeapList.h"
#include "Protocol/Pcd.h"
#include "Protocol/PlatformSwSmiDispatch.h"
#include "Protocol/PlatformSxDispatch.h"
#include "Protocol/S3SmmSaveState.h"
#include "Protocol/SmmAccess2.h"
#include "Protocol/SmmBase2.h"
#include "Protocol/SmmCommunication.h"
#include "Protocol/SmmReadyToLock.h"
#include "Protocol/StatusCode.h"

namespace Fv {

namespace {

// Pairs a protocol GUID with the name that ProtocolText prints in front of its GUID text.
struct KnownProtocol {
  EFI_GUID Guid;
  const char* Name;
};
// ProtocolText searches this table from the top and uses the first match; a GUID that is not
// listed prints as its GUID text alone.
const KnownProtocol kKnownProtocols[] = {
    {PCD_PROTOCOL_GUID, "PCD_PROTOCOL"},
    {EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, "EFI_STATUS_CODE_PROTOCOL"},
    {EFI_VARIABLE_ARCH_PROTOCOL_GUID, "EFI_VARIABLE_ARCH_PROTOCOL"},
    {EFI_CPU_ARCH_PROTOCOL_GUID, "EFI_CPU_ARCH_PROTOCOL"},
    {DEVICE_LIST_PROTOCOL_GUID, "device list protocol"},
    {EFI_SMM_BASE2_PROTOCOL_GUID, "EFI_SMM_BASE2_PROTOCOL"},
    {EFI_SMM_ACCESS2_PROTOCOL_GUID, "EFI_SMM_ACCESS2_PROTOCOL"},
    {EFI_S3_SMM_SAVE_STATE_PROTOCOL_GUID, "EFI_S3_SMM_SAVE_STATE_PROTOCOL"},
    {EFI_SMM_COMMUNICATION_PROTOCOL_GUID, "EFI_SMM_COMMUNICATION_PROTOCOL"},
    {EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID, "EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL"},
    {PLATFORM_SW_SMI_DISPATCH_PROTOCOL_GUID, "PlatformSwSmiDispatchProtocol"},
    {PLATFORM_SX_DISPATCH_PROTOCOL_GUID, "PlatformSxDispatchProtocol"},
    {CHIPSET_CONFIG_PROTOCOL_GUID, "ChipsetConfigProtocol"},
    {HEAP_LIST_PROTOCOL_GUID, "HeapListProtocol"},
};

// The runs of a file: a DXE driver's, an SMM driver's, or both of a combined file.
bool HasDxeRun(uint8_t Type) { return Type == kFileTypeDriver || Type == kFileTypeCombinedSmmDxe; }
// A combined file answers true here and in HasDxeRun, so Dispatch queues two runs for it; any
// other file type answers true to at most one of them.
bool HasSmmRun(uint8_t Type) { return Type == kFileTypeSmm || Type == kFileTypeCombinedSmmDxe; }

// Builds the report label: the UI name narrowed to ASCII (or "(no name)"), then the GUID text,
// then which run it is. SmmRun changes the text only for a combined file; other files are labelled
// by Type alone.
std::string FileText(const EFI_GUID& Name, const std::u16string& Ui, uint8_t Type, bool SmmRun) {
  std::string Out = Ui.empty() ? "(no name)" : NarrowText(Ui);
  Out += " " + GuidText(Name);
  if (Type == kFileTypeCombinedSmmDxe) {
    Out += SmmRun ? " (combined SMM/DXE driver, SMM run)" : " (combined SMM/DXE driver, DXE run)";
  } else {
    Out += Type == kFileTypeSmm ? " (SMM driver)" : " (DXE driver)";
  }
  return Out;
}

}  // namespace

// Maps each UTF-16 code unit to one char, so each half of a surrogate pair becomes its own '?';
// for example u"Dxé" gives "Dx?".
std::string NarrowText(const std::u16string& T) {
  std::string Out;
  for (char16_t C : T) Out += (C >= 0x20 && C < 0x7F) ? static_cast<char>(C) : '?';
  return Out;
}

std::string ProtocolText(const EFI_GUID& Guid) {
  for (const KnownProtocol& K : kKnownProtocols) {
    if (SameGuid(K.Guid, Guid)) return std::string(K.Name) + " " + GuidText(Guid);
  }
  return GuidText(Guid);
}

// Each run ends in one of three states: started (Done with an empty Refused entry), refused for
// good (Done with a reason), or still waiting (not Done).
DispatchOutcome Dispatch(const Volume& V, const DispatchServices& S) {
  DispatchOutcome Out;
  struct Run {
    const FfsFile* F;
    bool Smm;
  };
  // Runs hold pointers into V.Files, so V must stay alive and unchanged while Dispatch runs.
  std::vector<Run> Pending;
  // A combined file's SMM run comes before its DXE run, as its SMM run is the driver proper.
  for (const FfsFile& F : V.Files) {
    if (HasSmmRun(F.Type)) Pending.push_back({&F, true});
    if (HasDxeRun(F.Type)) Pending.push_back({&F, false});
  }
  // Refused and Done are indexed in parallel with Pending.
  std::vector<std::string> Refused(Pending.size());
  std::vector<bool> Done(Pending.size(), false);
  // An SMM driver's entry locates protocols of both databases, so its expression may name either.
  auto SmmInstalled = [&](const EFI_GUID& G) { return S.SmmProtocolInstalled(G) || S.BootProtocolInstalled(G); };
  // Picks the installed-protocol test by run: an SMM run accepts either database, while a DXE run
  // accepts only the boot database.
  auto Evaluate = [&](const Run& R, const Section& Depex) {
    return R.Smm ? EvaluateDepex(Depex.Data, SmmInstalled) : EvaluateDepex(Depex.Data, S.BootProtocolInstalled);
  };
  // Each pass walks every run in order, and the loop stops after a pass that starts nothing. For
  // example, if A comes first and needs a protocol that B installs, pass 1 skips A and starts B,
  // pass 2 starts A, and pass 3 starts nothing and ends the loop. Every pass that makes progress
  // marks at least one run Done.
  for (bool Progress = true; Progress;) {
    Progress = false;
    for (size_t I = 0; I < Pending.size(); ++I) {
      if (Done[I]) continue;
      const Run& R = Pending[I];
      const FfsFile& F = *R.F;
      // The section read depends on the run, not the file type, so a combined file's two runs use
      // different expressions.
      const Section* Depex = F.Find(R.Smm ? kSectionSmmDepex : kSectionDxeDepex);
      bool Holds = true;  // a driver file without an expression depends on nothing
      if (Depex != nullptr) {
        try {
          Holds = Evaluate(R, *Depex).Holds;
        } catch (const FormatError& E) {
          // A malformed or unsupported expression is recorded and marked Done, so later passes
          // never evaluate it again.
          Refused[I] = E.what();
          Done[I] = true;
          continue;
        }
      }
      // The run stays not Done, so every later pass evaluates it again against the protocols
      // installed since.
      if (!Holds) continue;
      // Done is set before the PE32 and Start checks, so a file refused by either is not tried on
      // later passes.
      Done[I] = true;
      if (F.Find(kSectionPe32) == nullptr) {
        Refused[I] = "no PE32 section";
        continue;
      }
      std::string Refusal;
      if (!S.Start(F, R.Smm, Refusal)) {
        Refused[I] = Refusal.empty() ? "its driver could not be started" : Refusal;
        continue;
      }
      Out.Order.push_back({F.Name, F.UiName(), F.Type, R.Smm});
      // Progress is set only here, so runs that are refused never keep the loop going.
      Progress = true;  // what it installed may let an earlier file start
    }
  }
  for (size_t I = 0; I < Pending.size(); ++I) {
    const Run& R = Pending[I];
    const FfsFile& F = *R.F;
    // Skips only the runs that started. Refused runs and runs that are still waiting both go to
    // the report.
    if (Done[I] && Refused[I].empty()) continue;
    WaitingFile W{F.Name, F.UiName(), F.Type, {}, Refused[I], R.Smm};
    // An empty Reason means the run was never marked Done. A run with no expression would have
    // held at once, so this run has an expression that evaluated false. Evaluating it again
    // against the final installed state lists what it still lacks.
    if (W.Reason.empty()) W.WaitsFor = Evaluate(R, *F.Find(R.Smm ? kSectionSmmDepex : kSectionDxeDepex)).Missing;
    Out.NotDispatched.push_back(std::move(W));
  }
  return Out;
}

// Appends to Out rather than replacing it, and numbers the started runs from 1 in start order.
void PrintDispatch(const DispatchOutcome& O, std::string& Out) {
  unsigned N = 0;
  for (const DispatchedFile& D : O.Order) {
    Out += "  " + std::to_string(++N) + ". " + FileText(D.Name, D.UiName, D.Type, D.SmmRun) + "\n";
  }
  if (O.Order.empty()) Out += "  no file started\n";
  for (const WaitingFile& W : O.NotDispatched) {
    Out += "  not dispatched: " + FileText(W.Name, W.UiName, W.Type, W.SmmRun);
    if (!W.Reason.empty()) {
      Out += ": " + W.Reason + "\n";
      continue;
    }
    Out += ": waits for\n";
    for (const EFI_GUID& G : W.WaitsFor) Out += "    " + ProtocolText(G) + "\n";
    // An expression can fail with every protocol it names installed (FALSE, NOT).
    if (W.WaitsFor.empty()) Out += "    (nothing installable: its expression is false)\n";
  }
}

}  // namespace Fv
