// SPDX-License-Identifier: BSD-2-Clause-Patent
// The driver loaded on the simulated board, its handlers fired by the platform's dispatchers:
// software SMIs 0xB3 and 0xB4 and entry to S3, S4 and S5.
#include <vector>

#include "Simulator/Firmware/SmmEnvironment.h"
#include "Tests/Chipset/ChipsetFixture.h"

namespace ChipsetTest {
namespace {

class EndToEnd : public ::testing::Test {
 protected:
  EndToEnd() { Quarl::ResetModuleState(); }
  ~EndToEnd() override { Quarl::ResetModuleState(); }
  Sim::Platform P;
  Sim::SmmEnvironment Smm{P};
  Sim::QuarlBoard Board{P};
  Sim::OrvelleHub Host{P.bus};  // the host bridge's index/data pair
};

TEST_F(EndToEnd, DispatchedSmisProgramTheChipset) {
  ASSERT_EQ(Board.Config.Install(P), EFI_SUCCESS);
  ASSERT_EQ(QuarlSmm(nullptr, P.SystemTable()), EFI_SUCCESS);
  Smm.ports.Clear();

  EXPECT_EQ(Smm.TriggerSwSmi(0xB3), std::vector<EFI_STATUS>{EFI_SUCCESS});
  // Controller 1 of the board has no device: turned off and marked in the driver's copy.
  EXPECT_EQ(Quarl::mChipsetConfig[0x7C + 67], 0);
  EXPECT_EQ(Board.Chipset.Peek(0x13E10E84) & 0xFF, 0x43u);
  EXPECT_EQ(Smm.TriggerSwSmi(0xB4), std::vector<EFI_STATUS>{EFI_SUCCESS});
  EXPECT_EQ(Smm.TriggerSwSmi(0xA0), std::vector<EFI_STATUS>{EFI_SUCCESS});
  const std::vector<uint32_t> TestPoints = {0xB000AFBA, 0xB000AFC2, 0xB000AFC3, 0xB000AFBC,
                                            0xB000AFBB, 0xB000AFC4, 0xB000AFC5, 0xB000AFBD};
  EXPECT_EQ(Smm.ports.Port80Codes(), TestPoints);

  // S3 and S4 entry frame the program with the two chipset byte updates; S5 entry does not.
  for (uint32_t State : {3u, 4u, 5u}) {
    SCOPED_TRACE(State);
    Board.Chipset.SmuRequests.clear();
    Board.Chipset.Accesses.clear();
    EXPECT_EQ(Smm.EnterSleepState(State), std::vector<EFI_STATUS>{EFI_SUCCESS});
    size_t ByteUpdates = 0;
    for (const auto& A : Board.Chipset.Accesses) {
      ByteUpdates += A.Write && (A.Register == 0x02D013EC || A.Register == 0x13E0004C);
    }
    EXPECT_EQ(ByteUpdates, State == 5 ? 0u : 2u);
    ASSERT_EQ(Board.Chipset.SmuRequests.size(), 2u);
    EXPECT_EQ(Board.Chipset.SmuRequests[0].Number, 0x14u);
    EXPECT_EQ(Board.Chipset.SmuRequests[1].Number, 0x0Bu);
    EXPECT_EQ(Board.Bridge.Byte(0x54), 0x13);
  }
  // The bridge is as the platform left it.
  EXPECT_EQ(Board.Bridge.Dword(0x18), 0x20040400u);
}

}  // namespace
}  // namespace ChipsetTest
