// SPDX-License-Identifier: BSD-2-Clause-Patent
// The failures a scenario makes the platform produce ("faults"): the Nth pool, SMRAM or GCD
// allocation, the Nth handler registration of a dispatcher, and a named firmware service
// failing on its Nth call. Counts start with the drivers' run, after the platform is built.
#include "Tools/fwsim/Scenario/ScenarioJson.h"

namespace Fwsim::ScenarioJson {

namespace {

constexpr uint64_t kMaxCount = 1000000;

// The services the simulated firmware can be made to fail.
constexpr std::initializer_list<const char*> kServices = {
    "LocateProtocol",  "InstallProtocolInterface", "CreateEvent",       "CreateEventEx",
    "CloseEvent",      "RegisterProtocolNotify",   "GetSmstLocation",   "SmmLocateProtocol",
    "SmmInstallProtocolInterface", "UninstallProtocolInterface",
    "UnRegister",  // of either SMI dispatcher, counted together
    "SmiHandlerRegister", "SmiHandlerUnRegister"};  // the SMM core's handlers by GUID

}  // namespace

void ReadFaults(const Json& V, Scenario& S) {
  const std::string P = "faults";
  Object(V, P, {"pool_allocation", "smram_allocation", "gcd_allocation", "pool_exhausted_from", "smram_exhausted_from",
                "sw_smi_register", "sx_register", "services"});
  ScenarioFaults& F = S.Faults;
  auto Nth = [&](const char* Key, uint64_t& Out) {
    if (V.contains(Key)) Out = Unsigned(V[Key], P + "." + Key, kMaxCount);
  };
  Nth("pool_allocation", F.PoolAllocation);
  Nth("smram_allocation", F.SmramAllocation);
  Nth("gcd_allocation", F.GcdAllocation);
  Nth("pool_exhausted_from", F.PoolExhaustedFrom);
  Nth("smram_exhausted_from", F.SmramExhaustedFrom);
  // One allocator fails one way: a single failure or all from a point.
  if (F.PoolAllocation != 0 && F.PoolExhaustedFrom != 0) Fail(P + ".pool_exhausted_from", "not with \"pool_allocation\"");
  if (F.SmramAllocation != 0 && F.SmramExhaustedFrom != 0) Fail(P + ".smram_exhausted_from", "not with \"smram_allocation\"");
  Nth("sw_smi_register", F.SwSmiRegister);
  Nth("sx_register", F.SxRegister);
  if (V.contains("services")) {
    const std::string Q = P + ".services";
    F.Services.clear();
    for (size_t I = 0; I < Array(V["services"], Q).size(); ++I) {
      const std::string R = At(Q, I);
      const Json& E = Object(V["services"][I], R, {"service", "call", "status"});
      if (!E.contains("service")) Fail(R, "needs \"service\"");
      ServiceFault Fault;
      Fault.Service = kServices.begin()[Choice(E["service"], R + ".service", kServices)];
      if (E.contains("call")) Fault.Call = Unsigned(E["call"], R + ".call", kMaxCount);
      if (Fault.Call == 0) Fail(R + ".call", "calls are counted from 1");
      if (E.contains("status")) Fault.Status = Status(E["status"], R + ".status");
      if (Fault.Status == EFI_SUCCESS) Fail(R + ".status", "a failure needs an error status");
      for (const ServiceFault& Other : F.Services) {
        if (Other.Service == Fault.Service) Fail(R + ".service", "one failure per service: " + Quote(Fault.Service) + " is given twice");
      }
      F.Services.push_back(Fault);
    }
  }
}

Json WriteFaults(const Scenario& S) {
  const ScenarioFaults& F = S.Faults;
  Json Out = {{"pool_allocation", F.PoolAllocation}, {"smram_allocation", F.SmramAllocation},
              {"gcd_allocation", F.GcdAllocation},   {"pool_exhausted_from", F.PoolExhaustedFrom},
              {"smram_exhausted_from", F.SmramExhaustedFrom}, {"sw_smi_register", F.SwSmiRegister},
              {"sx_register", F.SxRegister},         {"services", Json::array()}};
  for (const ServiceFault& Fault : F.Services) {
    Out["services"].push_back({{"service", Fault.Service}, {"call", Fault.Call}, {"status", StatusName(Fault.Status)}});
  }
  return Out;
}

}  // namespace Fwsim::ScenarioJson
