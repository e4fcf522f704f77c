// SPDX-License-Identifier: BSD-2-Clause-Patent
// fwsim's SMM platform: the SMM environment (services table, SMRAM, SMM base and access, the
// platform's dispatchers, POST-code ports), the HOB list with the platform's heap buffers, the
// boot script recorder, the SMM communication receiver and the S3 library's PCD tokens.
#include <cstring>
#include <vector>

#include "Library/ByteAccess.h"
#include "Pi/PiHob.h"
#include "Protocol/HeapList.h"
#include "Protocol/PlatformSwSmiDispatch.h"
#include "Protocol/PlatformSxDispatch.h"
#include "QuarlSmm/QuarlSmm.h"
#include "QuarlSmm/S3SaveTable/S3SaveTable.h"
#include "Simulator/Firmware/HobListBuilder.h"
#include "Simulator/Hardware/OrvelleHub.h"
#include "Simulator/Firmware/S3Communication.h"
#include "Simulator/Firmware/S3SaveState.h"
#include "Simulator/Firmware/SmmEnvironment.h"
#include "Tools/fwsim/Run/Run.h"
#include "Tools/fwsim/Run/Parts.h"

namespace Fwsim {

Sim::SmmEnvironment* gSmm = nullptr;
Sim::S3SaveStateRecorder* gBootScript = nullptr;
Sim::S3SaveStateRecorder* gPlatformBootScript = nullptr;
Sim::SmmCommunicationReceiver* gReceiver = nullptr;
bool gLoaded = false;
bool gStarted = false;

void ConfigureQuarl(Context& C) {
  Sim::Platform& P = C.Platform;
  const Scenario& S = C.Scene;
  gLoaded = false;
  gStarted = false;
  gSmm = &C.Add<Sim::SmmEnvironment>(P, S.SmramSize);
  gSmm->smram.FillByte = S.SmramFill;
  // A halt or message repeated in a row is counted, not kept again: a driver that repeats a
  // returning halt until the run's bound keeps flat memory.
  gSmm->ports.CountOnly = true;
  gSmm->log.CountRepeats = true;
  gSmm->LockPoint = S.SmramLock;
  // Dispatchers the platform lacks are taken out of the SMM protocol database.
  if (!S.SwSmiDispatcher) gSmm->UninstallSmmProtocol(PLATFORM_SW_SMI_DISPATCH_PROTOCOL_GUID);
  if (!S.SxDispatcher) gSmm->UninstallSmmProtocol(PLATFORM_SX_DISPATCH_PROTOCOL_GUID);
  // The processor's answers: CPUID 0x80000001 and host register 0x5D484 behind the host
  // bridge's index/data pair (bus 0).
  P.bus.CpuidLeaves[0x80000001] = {S.Cpuid80000001.Eax, S.Cpuid80000001.Ebx, S.Cpuid80000001.Ecx, S.Cpuid80000001.Edx};
  if (S.HostRegister5D484 != 0) gParts.Hub->SetRegister(0, 0x5D484, S.HostRegister5D484);  // else reads 0
  gSmm->SetDebugEnvironment(S.DebugEnvironment);  // without a debug tool a halt stops the machine
  for (const PState& Ps : S.PStates) gSmm->SetPState(Ps.Index, Ps.Fid, Ps.Did, Ps.Enabled);

  // HOBs handed over by earlier phases: heap buffers and other platform HOBs.
  auto& Hobs = C.Add<Sim::HobListBuilder>();
  for (const HobEntry& H : S.Hobs) {
    if (H.HeapBuffer) {
      Hobs.AddHeapBuffer({.Signature = H.Signature,
                          .BufferHandle = H.BufferHandle,
                          .Payload = H.Data,
                          .Kind = H.BufferKind,
                          .Collect = H.Collect,
                          .BufferSizeOverride = H.BufferSize ? static_cast<int64_t>(*H.BufferSize) : -1});
    } else if (H.Unpadded) {
      // HobLength counts the header, the name and the data, not rounded up to 8 bytes.
      std::vector<uint8_t> Body(sizeof(EFI_GUID));
      std::memcpy(Body.data(), &H.Guid, sizeof(EFI_GUID));
      Body.insert(Body.end(), H.Data.begin(), H.Data.end());
      Hobs.AddRaw(EFI_HOB_TYPE_GUID_EXTENSION, static_cast<uint16_t>(8 + Body.size()), Body);
    } else {
      Hobs.AddGuidHob(H.Guid, H.Data);
    }
  }
  Hobs.Install(P);

  // The platform boot script, written from SMM and at boot time (each interface as the
  // scenario provides it), and the receiver of the S3 table close message.
  gPlatformBootScript = &C.Add<Sim::S3SaveStateRecorder>();
  if (S.S3SaveStateProtocol) gPlatformBootScript->InstallSmm(*gSmm);
  if (S.BootS3SaveStateProtocol) gPlatformBootScript->InstallBootTime(P);
  gBootScript = S.S3SaveStateProtocol ? gPlatformBootScript : nullptr;
  gReceiver = S.SmmCommunicationProtocol ? &C.Add<Sim::SmmCommunicationReceiver>(P, gSmm) : nullptr;
  if (gReceiver != nullptr) gReceiver->RefuseEvery = S.CloseReceiverRefuses;

  // A heap list another driver published before this one: its blocks in SMRAM (links, header,
  // payload), linked in order behind the protocol's head.
  if (S.OtherHeapList) {
    // Another SMM driver's list lies in SMRAM, head and blocks alike.
    VOID* Head = nullptr;
    if (gSmm->smram.Allocate(EfiRuntimeServicesData, sizeof(HeapListProtocol), &Head) != EFI_SUCCESS) return;
    auto& List = *static_cast<HeapListProtocol*>(Head);
    List.Revision = HEAP_LIST_PROTOCOL_REVISION;
    List.Head = {&List.Head, &List.Head};
    for (const HeapListBuffer& B : *S.OtherHeapList) {
      VOID* Block = nullptr;
      // The reader keeps the list within half of SMRAM, so every block is obtained.
      if (gSmm->smram.Allocate(EfiRuntimeServicesData, kHeapBlockPayload + B.Payload.size(), &Block) != EFI_SUCCESS) break;
      auto* Bytes = static_cast<uint8_t*>(Block);
      WriteLe32(Bytes + kHeapBlockHeader + kHeapHdrSignature, kHeapSignature);
      WriteLe32(Bytes + kHeapBlockHeader + kHeapHdrBufferHandle, B.BufferHandle);
      WriteLe32(Bytes + kHeapBlockHeader + kHeapHdrBufferSize, static_cast<uint32_t>(B.Payload.size()));
      Bytes[kHeapBlockHeader + kHeapHdrKind] = 8;
      Bytes[kHeapBlockHeader + kHeapHdrCollect] = 1;
      Bytes[kHeapBlockHeader + 14] = Bytes[kHeapBlockHeader + 15] = 0;
      if (!B.Payload.empty()) std::memcpy(Bytes + kHeapBlockPayload, B.Payload.data(), B.Payload.size());
      auto* Entry = static_cast<HEAP_LIST_ENTRY*>(Block);
      Entry->ForwardLink = &List.Head;
      Entry->BackLink = List.Head.BackLink;
      List.Head.BackLink->ForwardLink = Entry;
      List.Head.BackLink = Entry;
    }
    EFI_HANDLE Handle = nullptr;
    P.InstallProtocol(&Handle, HEAP_LIST_PROTOCOL_GUID, &List);
  }

  // S3 library PCDs: shared state made by another driver or none yet, the table's token, the
  // table size, the close message buffer.
  P.Pcd64[Quarl::PcdS3LibPrivateData] = 0;
  if (S.Pcds.PrivateDataBlock) {
    VOID* PrivateData = nullptr;
    if (gSmm->smram.Allocate(EfiRuntimeServicesData, Quarl::kQelS3LibPrivateDataSize, &PrivateData) == EFI_SUCCESS) {
      std::memset(PrivateData, 0, Quarl::kQelS3LibPrivateDataSize);
      P.Pcd64[Quarl::PcdS3LibPrivateData] = reinterpret_cast<uint64_t>(PrivateData);
    }
  }
  P.Pcd64[Quarl::PcdS3LibTable] = S.Pcds.Table;
  P.Pcd64[Quarl::PcdS3LibTableSize] = S.Pcds.TableSize;
  P.Pcd64[Quarl::PcdS3LibCommBuffer] = 0;
  VOID* CommBuffer = nullptr;
  if (S.Pcds.CommBuffer &&
      P.pool.Allocate(CommunicateMemoryType(S.Pcds.CommBufferType), Quarl::kS3TableCloseMessageSize, &CommBuffer) == EFI_SUCCESS) {
    P.Pcd64[Quarl::PcdS3LibCommBuffer] = reinterpret_cast<uint64_t>(CommBuffer);
  }
}

}  // namespace Fwsim
