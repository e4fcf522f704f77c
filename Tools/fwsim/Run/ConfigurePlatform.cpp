// SPDX-License-Identifier: BSD-2-Clause-Patent
// fwsim's platform as a whole: what new pool blocks hold and what an I/O access costs; and the
// scenario's failures, armed once the platform is built so that their counts start with the
// drivers' run.
#include "Simulator/Firmware/Gcd.h"
#include "Simulator/Firmware/SmmEnvironment.h"
#include "Tools/fwsim/Run/Run.h"
#include "Tools/fwsim/Run/Parts.h"
#include "Tools/fwsim/Scenario/ScenarioJson.h"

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
  // Each fault fired once the count it waits for was reached (the calls counted from now).
  auto Arm = [&C](const char* Key, uint64_t N, std::function<uint64_t()> Count) {
    if (N == 0) return;
    const uint64_t At = Count() + N;
    C.Faults.push_back({std::string(Key) + " " + std::to_string(N), [Count, At] { return Count() >= At; }, false});
  };
  Arm("pool_allocation", F.PoolAllocation, [&P] { return P.pool.AllocationCount(); });
  Arm("smram_allocation", F.SmramAllocation, [] { return gSmm->smram.AllocationCount(); });
  Arm("gcd_allocation", F.GcdAllocation, [] { return gParts.Gcd->AllocationCount(); });
  Arm("pool_exhausted_from", F.PoolExhaustedFrom, [&P] { return P.pool.AllocationCount(); });
  Arm("smram_exhausted_from", F.SmramExhaustedFrom, [] { return gSmm->smram.AllocationCount(); });
  Arm("sw_smi_register", F.SwSmiRegister, [] { return gSmm->SwSmi.RegisterCalls; });
  Arm("sx_register", F.SxRegister, [] { return gSmm->Sx.RegisterCalls; });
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
    // The platform drops a forced status once it was returned.
    C.Faults.push_back({"services " + S.Service + " call " + std::to_string(S.Call) + " " +
                            ScenarioJson::StatusText(S.Status),
                        [&P, Service = S.Service] { return P.ForcedStatus.count(Service) == 0; }, false});
  }
}

}  // namespace Fwsim
