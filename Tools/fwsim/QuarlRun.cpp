// fwsim's SMM driver part: the SMM environment (services table, SMRAM, SMM base and access,
// the platform's dispatchers, POST-code ports), the HOB list with the platform's heap
// buffers, the boot script recorder, the SMM communication receiver and the S3 library's PCD
// tokens; then QuarlSmm's load, ready-to-lock and ready-to-boot, with the report of its
// test points, halts, messages, SMRAM ranges, heap list, registrations and S3 save table.
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "Library/ByteAccess.h"
#include "Protocol/ChipsetConfig.h"
#include "Protocol/HeapList.h"
#include "Protocol/S3SmmSaveState.h"
#include "QuarlSmm/HobList.h"
#include "QuarlSmm/QuarlSmm.h"
#include "QuarlSmm/S3SaveTable/S3SaveTable.h"
#include "Simulator/HobListBuilder.h"
#include "Simulator/S3Report.h"
#include "Simulator/S3Communication.h"
#include "Simulator/S3SaveState.h"
#include "Simulator/SmmEnvironment.h"
#include "Tools/fwsim/Fwsim.h"

namespace Fwsim {

namespace {

Sim::SmmEnvironment* gSmm = nullptr;
Sim::S3SaveStateRecorder* gBootScript = nullptr;
Sim::SmmCommunicationReceiver* gReceiver = nullptr;

// The platform's P-state 0: FID 0x80, DID 8, so 3,200 MHz.
constexpr uint8_t kPState0Fid = 0x80;
constexpr uint8_t kPState0Did = 8;
constexpr uint64_t kS3TableSizeRequest = 0x4000;

std::string Hex(uint64_t V, int Digits = 0) {
  char B[32];
  std::snprintf(B, sizeof B, "0x%0*llX", Digits, static_cast<unsigned long long>(V));
  return B;
}

std::string StatusText(EFI_STATUS S) {
  switch (S) {
    case EFI_SUCCESS: return "EFI_SUCCESS";
    case EFI_LOAD_ERROR: return "EFI_LOAD_ERROR";
    case EFI_UNSUPPORTED: return "EFI_UNSUPPORTED";
    case EFI_OUT_OF_RESOURCES: return "EFI_OUT_OF_RESOURCES";
    case EFI_NOT_FOUND: return "EFI_NOT_FOUND";
    case EFI_ABORTED: return "EFI_ABORTED";
    default: return Hex(S, 16);
  }
}

std::vector<uint8_t> Bytes(std::initializer_list<uint8_t> L) { return std::vector<uint8_t>(L); }

// What ran since a point of the run: POST codes, halts and messages.
struct Marks {
  size_t Writes;
  size_t Halts;
  size_t Messages;
};
Marks Now() { return {gSmm->ports.Writes.size(), gSmm->ports.HaltCodes.size(), gSmm->log.Messages.size()}; }

void ReportSince(Context& C, const Marks& From) {
  C.Out << "Test points:";
  size_t Points = 0;
  for (size_t I = From.Writes; I < gSmm->ports.Writes.size(); ++I) {
    const auto& W = gSmm->ports.Writes[I];
    if (W.Port == 0x80 && W.Width == 32 && (W.Value & 0xF0000000u) == 0xB0000000u) {
      C.Out << " " << Hex(W.Value, 8);
      ++Points;
    }
  }
  C.Out << (Points == 0 ? " none\n" : "\n");
  C.Out << "Halts:";
  for (size_t I = From.Halts; I < gSmm->ports.HaltCodes.size(); ++I) C.Out << " " << Hex(gSmm->ports.HaltCodes[I], 5);
  C.Out << (gSmm->ports.HaltCodes.size() == From.Halts ? " none\n" : "\n");
  C.Out << "Debug messages:";
  if (gSmm->log.Messages.size() == From.Messages) C.Out << " none";
  C.Out << "\n";
  for (size_t I = From.Messages; I < gSmm->log.Messages.size(); ++I) {
    std::string Text = Sim::DebugLog::Render(gSmm->log.Messages[I]);
    if (!Text.empty() && Text.back() == '\n') Text.pop_back();
    C.Out << "  [" << Hex(gSmm->log.Messages[I].Category) << "] " << Text << "\n";
  }
}

// Runs one step of the driver's life; a fatal stop ends it.
template <typename Fn>
bool Step(Context& C, Fn&& F) {
  try {
    F();
    return true;
  } catch (const Sim::MachineHalted& H) {
    C.Out << "The machine stopped: halt code " << Hex(H.Code, 5) << "\n";
    return false;
  }
}

// The S3 library's state: its two addresses and the configuration window base it read, then
// the simulator's description of the shared data, the open table and the recorders given. The
// description's first line (all four tokens) is left out: token 542 holds a host pool address
// that differs from run to run.
void ReportS3State(Context& C, const Sim::S3SaveStateRecorder* BootScript,
                   const Sim::SmmCommunicationReceiver* Receiver) {
  C.Out << "S3 library: PCD 539 " << Hex(C.Platform.Pcd64[Quarl::PcdS3LibPrivateData]) << ", PCD 540 "
        << Hex(C.Platform.Pcd64[Quarl::PcdS3LibTable]) << ", configuration window base "
        << Hex(Quarl::mMmioCfgBase) << "\n";
  const std::vector<std::string> Lines = Sim::DescribeS3State(C.Platform, gSmm, BootScript, Receiver);
  for (size_t I = 1; I < Lines.size(); ++I) C.Out << "  " << Lines[I] << "\n";
}

}  // namespace

void ConfigureQuarl(Context& C) {
  Sim::Platform& P = C.Platform;
  gSmm = &C.Add<Sim::SmmEnvironment>(P);
  gSmm->SetDebugEnvironment(false);  // no debug tool attached: a halt stops the machine
  gSmm->SetPState(0, kPState0Fid, kPState0Did);

  // Heap buffers handed over by earlier phases: the debug-register channel's buffer (for this
  // driver), one left for another phase, and another platform HOB.
  auto& Hobs = C.Add<Sim::HobListBuilder>();
  std::vector<uint8_t> Channel(32, 0);
  WriteLe32(Channel.data(), Quarl::kDebugChannelSignature);
  WriteLe64(Channel.data() + 24, 0x00000000FED80000ull);
  Hobs.AddGuidHob({0x4ED4BF27, 0x4092, 0x42E9, {0x80, 0x7D, 0x52, 0x7B, 0x1D, 0x00, 0xC9, 0xBD}},
                  Bytes({0x01, 0x00, 0x00, 0x00}));
  Hobs.AddHeapBuffer({.BufferHandle = Quarl::kDebugChannelBufferHandle, .Payload = Channel, .Kind = 8});
  Hobs.AddHeapBuffer({.BufferHandle = 0xA020, .Payload = Bytes({1, 2, 3, 4, 5, 6, 7, 8}), .Kind = 3, .Collect = 0});
  Hobs.AddHeapBuffer({.BufferHandle = 0xA031, .Payload = Bytes({0x51, 0x52, 0x4C}), .Kind = 3});
  Hobs.Install(P);

  // The platform boot script and the receiver of the S3 table close message.
  gBootScript = &C.Add<Sim::S3SaveStateRecorder>(*gSmm);
  gReceiver = &C.Add<Sim::SmmCommunicationReceiver>(P, gSmm);

  // S3 library PCDs: no shared state yet, the table size, the close message buffer.
  P.Pcd64[Quarl::PcdS3LibPrivateData] = 0;
  P.Pcd64[Quarl::PcdS3LibTable] = 0;
  P.Pcd64[Quarl::PcdS3LibTableSize] = kS3TableSizeRequest;
  VOID* CommBuffer = nullptr;
  if (P.pool.Allocate(EfiRuntimeServicesData, Quarl::kS3TableCloseMessageSize, &CommBuffer) == EFI_SUCCESS) {
    P.Pcd64[Quarl::PcdS3LibCommBuffer] = reinterpret_cast<uint64_t>(CommBuffer);
  }
}

void RunQuarl(Context& C) {
  C.Section("QuarlSmm");
  Sim::Platform& P = C.Platform;
  if (P.FindProtocol(CHIPSET_CONFIG_PROTOCOL_GUID) == nullptr) {
    C.Out << "No chipset configuration protocol installed: the driver will abort its body.\n";
  }
  C.Out << "Platform: SMRAM " << Hex(gSmm->smram.Base()) << " + " << Hex(gSmm->smram.RegionSize())
        << ", core " << (kPState0Fid * 200 / kPState0Did) << " MHz (P-state 0), no debug environment\n";

  Marks From = Now();
  EFI_STATUS Status = EFI_LOAD_ERROR;
  const bool Loaded = Step(C, [&] { Status = QuarlSmm(nullptr, P.SystemTable()); });
  if (Loaded) C.Out << "Entry status: " << StatusText(Status) << "\n";
  ReportSince(C, From);
  if (!Loaded) return;

  C.Out << "SMRAM ranges: " << Quarl::mSmramRangeCount << "\n";
  for (uint64_t I = 0; Quarl::mSmramRanges != nullptr && I < Quarl::mSmramRangeCount; ++I) {
    const auto& R = Quarl::mSmramRanges[I];
    C.Out << "  CpuStart " << Hex(R.CpuStart) << " size " << Hex(R.PhysicalSize) << "\n";
  }
  C.Out << "Enhanced configuration window: " << Hex(Quarl::mPciExpressBase) << "\n";

  const bool OwnList = Quarl::mHeapListHead == &Quarl::mHeapListProtocol.Head;
  C.Out << "Heap list: " << (OwnList ? "published by this driver" : "joined from another driver") << "\n";
  for (HEAP_LIST_ENTRY* E = Quarl::mHeapListHead ? Quarl::mHeapListHead->ForwardLink : nullptr;
       E != nullptr && E != Quarl::mHeapListHead; E = E->ForwardLink) {
    const uint8_t* B = reinterpret_cast<const uint8_t*>(E);
    C.Out << "  buffer " << Hex(ReadLe32(B + 20), 4) << ", " << ReadLe32(B + 24) << " bytes, kind "
          << int(B[28]) << ", in SMRAM at " << Hex(reinterpret_cast<uint64_t>(B + 32)) << "\n";
  }
  UINT64 Channel = 0;
  C.Out << "Debug-register channel buffer: "
        << (Quarl::DebugChannelBuffer(&Channel, nullptr) ? "found at " + Hex(Channel) : std::string("not found"))
        << "\n";

  C.Out << "Software SMI registrations:";
  for (const auto* R : gSmm->SwSmi.Active()) C.Out << " " << Hex(R->Context.SwSmiValue, 2) << "/order " << int(R->Context.Order);
  C.Out << (gSmm->SwSmi.Active().empty() ? " none\n" : "\n");
  C.Out << "Sleep-state registrations:";
  for (const auto* R : gSmm->Sx.Active()) {
    C.Out << " S" << R->Context.Type << "/" << (R->Context.Phase == SxEntry ? "entry" : "exit") << "/order "
          << int(R->Context.Order);
  }
  C.Out << (gSmm->Sx.Active().empty() ? " none\n" : "\n");
  ReportS3State(C, gBootScript, nullptr);
  if (EfiError(Status)) return;

  C.Out << "\n-- ready-to-lock --\n";
  From = Now();
  if (!Step(C, [&] { Sim::InstallSmmReadyToLock(P); })) return;
  ReportSince(C, From);
  ReportS3State(C, nullptr, nullptr);

  C.Out << "\n-- ready-to-boot --\n";
  From = Now();
  const bool Booted = Step(C, [&] { Sim::SignalReadyToBoot(P); });
  ReportSince(C, From);
  if (!Booted) return;
  ReportS3State(C, nullptr, gReceiver);
}

}  // namespace Fwsim
