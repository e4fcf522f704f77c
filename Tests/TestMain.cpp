// SPDX-License-Identifier: BSD-2-Clause-Patent
// The test programs' main: GoogleTest with one listener that fails any test after which a model
// recorded a violation that the test did not take (Bus::TakeViolations or
// Sim::TakeUnclaimedViolations). A test whose point is a violation takes it and checks it.
#include <gtest/gtest.h>

#include "Simulator/Hardware/Bus.h"

namespace {

class UnclaimedViolationCheck : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo& /*Info*/) override { (void)Sim::TakeUnclaimedViolations(); }
  void OnTestEnd(const testing::TestInfo& /*Info*/) override {
    for (const Sim::Violation& V : Sim::TakeUnclaimedViolations()) {
      ADD_FAILURE() << "unexpected violation at " << V.TimeNs << " ns, " << V.Model << ": " << V.What
                    << (V.Access.empty() ? "" : " (" + V.Access + ")");
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new UnclaimedViolationCheck);
  return RUN_ALL_TESTS();
}
