// The scenario's "quarl.smram_lock": read, refused with the field named, written back, and what
// each value does to a whole run.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "Simulator/Firmware/Platform.h"
#include "Tools/fwsim/Fwsim.h"

namespace {

struct Ran {
  Fwsim::RunFacts Facts;
  std::string Report;
};

Ran RunJson(const std::string& Json) {
  Sim::Platform P;
  std::ostringstream Out;
  Ran R;
  R.Facts = Fwsim::RunScenario(P, Json.empty() ? Fwsim::Scenario::Default() : Fwsim::Scenario::FromJson(Json), Out);
  R.Report = Out.str();
  return R;
}

size_t HazardsIn(const Fwsim::RunFacts& F, const std::string& Event) {
  size_t N = 0;
  for (const Fwsim::EventFacts& E : F.Events) {
    if (E.Name == Event) N += E.Hazards.size();
  }
  return N;
}

size_t AllHazards(const Fwsim::RunFacts& F) {
  size_t N = 0;
  for (const Fwsim::EventFacts& E : F.Events) N += E.Hazards.size();
  return N;
}

TEST(SmramLockScenario, KeyIsReadWrittenBackAndRefusedNamingTheField) {
  EXPECT_EQ(Fwsim::Scenario::Default().SmramLock, Sim::SmramLockPoint::ReadyToLock);
  EXPECT_NE(Fwsim::Scenario::Default().ToJson().find(R"("smram_lock": "ready-to-lock")"), std::string::npos);
  const Fwsim::Scenario Never = Fwsim::Scenario::FromJson(R"({"quarl": {"smram_lock": "never"}})");
  EXPECT_EQ(Never.SmramLock, Sim::SmramLockPoint::Never);
  EXPECT_EQ(Fwsim::Scenario::FromJson(Never.ToJson()).SmramLock, Sim::SmramLockPoint::Never);
  EXPECT_EQ(Fwsim::Scenario::FromJson(R"({"quarl": {"smram_lock": "ready-to-lock"}})").SmramLock,
            Sim::SmramLockPoint::ReadyToLock);

  const std::pair<std::string, std::string> Refused[] = {
      {R"({"quarl": {"smram_lock": "ready-to-boot"}})",
       R"(scenario field "quarl.smram_lock": expected "ready-to-lock" or "never", got "ready-to-boot")"},
      {R"({"quarl": {"smram_lock": 1}})", R"(scenario field "quarl.smram_lock")"},
      {R"({"quarl": {"smram_lock": null}})", R"(scenario field "quarl.smram_lock")"},
  };
  for (const auto& [Json, Message] : Refused) {
    try {
      (void)Fwsim::Scenario::FromJson(Json);
      ADD_FAILURE() << "accepted: " << Json;
    } catch (const Fwsim::ScenarioError& E) {
      EXPECT_NE(std::string(E.what()).find(Message), std::string::npos) << E.what();
    }
  }
}

// With the default lock point the S3 library's close at ready-to-boot is boot-time code touching
// locked SMRAM; with "never", or when ready-to-boot comes before ready-to-lock, nothing is.
TEST(SmramLockScenario, TheLockPointDecidesWhetherTheCloseIsAHazard) {
  const Ran Locked = RunJson("");
  EXPECT_GT(HazardsIn(Locked.Facts, "ready-to-boot"), 0u);
  EXPECT_EQ(AllHazards(Locked.Facts), HazardsIn(Locked.Facts, "ready-to-boot"));
  EXPECT_NE(Locked.Report.find("by Quarl::QelS3SaveCloseTableCallBack: SMRAM written outside SMM after SMRAM was locked"),
            std::string::npos);

  const Ran Open = RunJson(R"({"quarl": {"smram_lock": "never"}})");
  EXPECT_EQ(AllHazards(Open.Facts), 0u);
  EXPECT_EQ(Open.Report.find("SMRAM read outside SMM"), std::string::npos);

  const Ran BootFirst = RunJson(R"({"events": ["ready-to-boot", "ready-to-lock", "smi 0xB3"]})");
  EXPECT_EQ(AllHazards(BootFirst.Facts), 0u);

  // The report is the same apart from the hazards: the accesses still took effect.
  auto WithoutHazards = [](const std::string& Text) {
    std::string Out;
    std::istringstream In(Text);
    for (std::string L; std::getline(In, L);) {
      if (L.rfind("  at ", 0) == 0 && L.find("after SMRAM was locked") != std::string::npos) continue;
      if (L == "Hazards:") L = "Hazards: none";
      Out += L + "\n";
    }
    return Out;
  };
  EXPECT_EQ(WithoutHazards(Locked.Report), WithoutHazards(Open.Report));
}

}  // namespace
