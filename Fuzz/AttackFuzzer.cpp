// SPDX-License-Identifier: BSD-2-Clause-Patent
// libFuzzer target: the hostile-OS campaign of `fwsim attack` with the fuzzer's bytes in place
// of the seeded generator.
//
// The input bytes are the choices: every draw the campaign makes for a run (the run-level
// device behaviours and service faults, each action's class, values and place among the boot
// events) takes the next bytes, and 0 once they run out, so every input is a run the campaign
// could draw itself. The run has one action per six bytes of input, up to 32 (AttackInput.h):
// the empty input is the boot alone.
// The run goes over the built-in default scenario on a fresh platform with the SMM driver built
// in (host build) and every invariant is checked after every action, as in the campaign.
//
// A broken invariant is a crash of the target: the finding (invariant, action, routine) and the
// run's scenario go to standard error, the scenario as a file `fwsim --scenario FILE` replays.
// Running the target on the saved input prints them again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Fuzz/AttackInput.h"
#include "Tools/fwsim/Attack/Attack.h"
#include "Tools/fwsim/Scenario/Scenario.h"

namespace {

const Fwsim::Scenario& Base() {
  static const Fwsim::Scenario S = Fwsim::Scenario::Default();
  return S;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  Fwsim::Attack::ByteChoices Choices(Data, Size);
  const Fwsim::Attack::RunPlan Plan = Fwsim::Attack::DrawRun(Base(), Choices, AttackFuzz::ActionsFor(Size));
  const Fwsim::Attack::RunOutcome Outcome = Fwsim::Attack::ExecuteRun(Plan, nullptr, nullptr);
  if (!Outcome.First) return 0;
  const std::string Scenario = Plan.Scene.ToJson();
  std::fprintf(stderr, "AttackFuzzer: finding: %s\n", Outcome.First->Text().c_str());
  for (const std::string& Draw : Plan.RunLevel) std::fprintf(stderr, "AttackFuzzer: run-level: %s\n", Draw.c_str());
  std::fprintf(stderr, "AttackFuzzer: scenario (replay with fwsim --scenario FILE):\n%s\nAttackFuzzer: end of scenario\n",
               Scenario.c_str());
  std::abort();
}
