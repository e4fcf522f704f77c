// The platform as a whole ("platform"): what new pool blocks hold and what an I/O port access
// costs in virtual time.
#include "Tools/fwsim/ScenarioJson.h"

namespace Fwsim::ScenarioJson {

namespace {

constexpr uint64_t kMaxAccessNs = 1000ull * 1000;  // one millisecond per access at most

}  // namespace

void ReadPlatform(const Json& All, Scenario& S) {
  if (All.contains("platform")) {
    const std::string P = "platform";
    const Json& V = Object(All["platform"], P, {"pool_fill", "io_access_ns"});
    if (V.contains("pool_fill")) S.PoolFill = static_cast<uint8_t>(Unsigned(V["pool_fill"], P + ".pool_fill", 0xFF));
    if (V.contains("io_access_ns")) S.IoAccessNs = Unsigned(V["io_access_ns"], P + ".io_access_ns", kMaxAccessNs);
  }
}

Json WritePlatform(const Scenario& S) {
  Json Out = Json::object();
  Out["platform"] = {{"pool_fill", HexText(S.PoolFill)}, {"io_access_ns", S.IoAccessNs}};
  return Out;
}

}  // namespace Fwsim::ScenarioJson
