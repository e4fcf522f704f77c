// SPDX-License-Identifier: BSD-2-Clause-Patent
// fwsim's platform as a whole: what new pool blocks hold and what an I/O access costs; and the
// scenario's failures, armed once the platform is built so that their counts start with the
// drivers' run.
#include "Simulator/Firmware/Gcd.h"
#include "Simulator/Firmware/SmmEnvironment.h"
#include "Tools/fwsim/Run/Run.h"
#include "Tools/fwsim/Run/Parts.h"

namespace Fwsim {

void ConfigurePlatform(Context& C) {
  C.Platform.pool.FillByte = C.Scene.PoolFill;
  C.Platform.bus.Costs.Io = C.Scene.IoAccessNs;
  C.Platform.bus.MaxAccesses = C.Scene.MaxAccesses;
  C.Platform.bus.MaxVirtualNs = C.Scene.MaxVirtualNs;
}

void ArmFaults(Context& C) {
  const ScenarioFaults& F = C.Scene.Faults;
  Sim::Platform& P = C.Platform;
  if (F.PoolAllocation != 0) P.pool.FailNthAllocation(F.PoolAllocation);
  if (F.SmramAllocation != 0) gSmm->smram.FailNthAllocation(F.SmramAllocation);
  if (F.GcdAllocation != 0) gParts.Gcd->FailNthAllocation(F.GcdAllocation);
  if (F.PoolExhaustedFrom != 0) P.pool.FailFromNthAllocation(F.PoolExhaustedFrom);
  if (F.SmramExhaustedFrom != 0) gSmm->smram.FailFromNthAllocation(F.SmramExhaustedFrom);
  if (F.SwSmiRegister != 0) gSmm->SwSmi.FailNthRegister(F.SwSmiRegister);
  if (F.SxRegister != 0) gSmm->Sx.FailNthRegister(F.SxRegister);
  for (const ServiceFault& S : F.Services) {
    P.ForcedStatus[S.Service] = S.Status;
    P.ForcedAfter[S.Service] = S.Call - 1;
  }
}

}  // namespace Fwsim
