// SPDX-License-Identifier: BSD-2-Clause-Patent
// The platform as a whole ("platform"): what new pool blocks hold and what an I/O port access
// costs in virtual time; and the run's bounds ("limits") on accesses and on virtual time.
#include "Tools/fwsim/Scenario/ScenarioJson.h"

namespace Fwsim::ScenarioJson {

namespace {

constexpr uint64_t kMaxAccessNs = 1000ull * 1000;  // one millisecond per access at most
// The run keeps facts that do not grow with its accesses, so a long run may raise the bound
// as far as the counter goes.
constexpr uint64_t kMostAccesses = ~0ull;
constexpr uint64_t kMostVirtualNs = 3600ull * 1000 * 1000 * 1000;  // one hour

}  // namespace

void ReadPlatform(const Json& All, Scenario& S) {
  if (All.contains("platform")) {
    const std::string P = "platform";
    const Json& V = Object(All["platform"], P, {"pool_fill", "io_access_ns"});
    if (V.contains("pool_fill")) S.PoolFill = static_cast<uint8_t>(Unsigned(V["pool_fill"], P + ".pool_fill", 0xFF));
    if (V.contains("io_access_ns")) S.IoAccessNs = Unsigned(V["io_access_ns"], P + ".io_access_ns", kMaxAccessNs);
    if (S.IoAccessNs == 0) {
      Fail(P + ".io_access_ns", "0 stops virtual time: the drivers' delays and waits count it on the PM timer, "
                                "read through an I/O port, so accesses that take no time never end them");
    }
  }
  if (All.contains("limits")) {
    const std::string P = "limits";
    const Json& V = Object(All["limits"], P, {"max_accesses", "max_virtual_ns"});
    if (V.contains("max_accesses")) S.MaxAccesses = Unsigned(V["max_accesses"], P + ".max_accesses", kMostAccesses);
    if (V.contains("max_virtual_ns")) S.MaxVirtualNs = Unsigned(V["max_virtual_ns"], P + ".max_virtual_ns", kMostVirtualNs);
    if (S.MaxAccesses == 0) Fail(P + ".max_accesses", "a run needs at least one access");
    if (S.MaxVirtualNs == 0) Fail(P + ".max_virtual_ns", "a run needs some virtual time");
  }
}

Json WritePlatform(const Scenario& S) {
  Json Out = Json::object();
  Out["platform"] = {{"pool_fill", Hex(S.PoolFill)}, {"io_access_ns", S.IoAccessNs}};
  Out["limits"] = {{"max_accesses", S.MaxAccesses}, {"max_virtual_ns", S.MaxVirtualNs}};
  return Out;
}

}  // namespace Fwsim::ScenarioJson
