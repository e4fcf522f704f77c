// fwsim's SMM platform: the SMM environment (services table, SMRAM, SMM base and access, the
// platform's dispatchers, POST-code ports), the HOB list with the platform's heap buffers, the
// boot script recorder, the SMM communication receiver and the S3 library's PCD tokens.
#include <cstring>

#include "QuarlSmm/QuarlSmm.h"
#include "QuarlSmm/S3SaveTable/S3SaveTable.h"
#include "Simulator/HobListBuilder.h"
#include "Simulator/S3Communication.h"
#include "Simulator/S3SaveState.h"
#include "Simulator/SmmEnvironment.h"
#include "Tools/fwsim/Fwsim.h"
#include "Tools/fwsim/Parts.h"

namespace Fwsim {

Sim::SmmEnvironment* gSmm = nullptr;
Sim::S3SaveStateRecorder* gBootScript = nullptr;
Sim::SmmCommunicationReceiver* gReceiver = nullptr;
bool gLoaded = false;

void ConfigureQuarl(Context& C) {
  Sim::Platform& P = C.Platform;
  const Scenario& S = C.Scene;
  gLoaded = false;
  gSmm = &C.Add<Sim::SmmEnvironment>(P, S.SmramSize);
  gSmm->SetDebugEnvironment(S.DebugEnvironment);  // without a debug tool a halt stops the machine
  for (const PState& Ps : S.PStates) gSmm->SetPState(Ps.Index, Ps.Fid, Ps.Did, Ps.Enabled);

  // HOBs handed over by earlier phases: heap buffers and other platform HOBs.
  auto& Hobs = C.Add<Sim::HobListBuilder>();
  for (const HobEntry& H : S.Hobs) {
    if (H.HeapBuffer) {
      Hobs.AddHeapBuffer({.BufferHandle = H.BufferHandle, .Payload = H.Data, .Kind = H.BufferKind, .Collect = H.Collect});
    } else {
      Hobs.AddGuidHob(H.Guid, H.Data);
    }
  }
  Hobs.Install(P);

  // The platform boot script and the receiver of the S3 table close message.
  gBootScript = S.S3SaveStateProtocol ? &C.Add<Sim::S3SaveStateRecorder>(*gSmm) : nullptr;
  gReceiver = &C.Add<Sim::SmmCommunicationReceiver>(P, gSmm);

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
      P.pool.Allocate(EfiRuntimeServicesData, Quarl::kS3TableCloseMessageSize, &CommBuffer) == EFI_SUCCESS) {
    P.Pcd64[Quarl::PcdS3LibCommBuffer] = reinterpret_cast<uint64_t>(CommBuffer);
  }
}

}  // namespace Fwsim
