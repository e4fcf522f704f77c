// SPDX-License-Identifier: BSD-2-Clause-Patent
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

// The report without the SMM protections it observed (they are seen only once SMRAM is locked).
std::string WithoutProtections(const std::string& Report) {
  std::istringstream In(Report);
  std::string Line, Out;
  bool InBlock = false;
  while (std::getline(In, Line)) {
    if (Line.rfind("SMM protections", 0) == 0) {
      InBlock = true;
      continue;
    }
    if (InBlock && Line.rfind("  ", 0) == 0 &&
        (Line.find(": held") != std::string::npos || Line.find(": not exercised") != std::string::npos)) {
      continue;
    }
    InBlock = false;
    Out += Line + "\n";
  }
  return Out;
}

// Whatever the lock point, the S3 library's close runs in SMM: no hazard and no violation, and
// the table is handed off. A ready-to-boot before ready-to-lock asks too early: the boot script
// is not locked (and no communication buffer was kept yet), so the request is refused and the
// table stays open rather than being handed off before its time.
TEST(SmramLockScenario, TheCloseIsNoHazardWhateverTheLockPoint) {
  const Ran Locked = RunJson("");
  const Ran Open = RunJson(R"({"quarl": {"smram_lock": "never"}})");
  const Ran BootFirst = RunJson(R"({"events": ["ready-to-boot", "ready-to-lock", "smi 0xB3"]})");
  for (const Ran* R : {&Locked, &Open, &BootFirst}) {
    EXPECT_EQ(AllHazards(R->Facts), 0u);
    EXPECT_EQ(R->Report.find("SMRAM read outside SMM"), std::string::npos);
    for (const Fwsim::EventFacts& E : R->Facts.Events) EXPECT_TRUE(E.Violations.empty()) << E.Name;
  }
  for (const Ran* R : {&Locked, &Open}) {
    EXPECT_NE(R->Report.find("BootScriptLocked 1, TableClosed 1"), std::string::npos) << R->Report;
  }
  EXPECT_NE(BootFirst.Report.find("QelS3Lib close request refused"), std::string::npos) << BootFirst.Report;
  EXPECT_EQ(BootFirst.Report.find("TableClosed 1"), std::string::npos) << BootFirst.Report;
  EXPECT_NE(BootFirst.Report.find("BootScriptLocked 1, TableClosed 0"), std::string::npos) << BootFirst.Report;

  // The lock changes nothing the drivers do.
  EXPECT_EQ(WithoutProtections(Locked.Report), WithoutProtections(Open.Report));
  EXPECT_NE(Locked.Report.find("FIXED_COMM_BUFFERS: held"), std::string::npos);
}

}  // namespace
