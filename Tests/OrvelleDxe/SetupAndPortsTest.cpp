// SPDX-License-Identifier: BSD-2-Clause-Patent
// Setup option translation into HubConfig and the port-disable register sequences.
#include <sstream>

#include "HubPlatform.h"

namespace {

using OrvelleTest::HubPlatform;

constexpr uint8_t kPoolFill = 0xAF;  // what an uncleared pool block holds in the simulator

class SetupTranslation : public ::testing::Test {
 protected:
  HubPlatform H;
  void SetUp() override { H.List.Install(); }
  std::vector<uint8_t> Config() const { return Sim::BytesAt(Orvelle::HubConfig, 185); }
};

TEST_F(SetupTranslation, PresentSetupFillsTheHubBytesAndNothingElse) {
  std::vector<uint8_t> S = HubPlatform::SetupBytes(177);
  H.SetSetup(S);
  ASSERT_EQ(H.RunEntry(), EFI_SUCCESS);
  std::vector<uint8_t> C = Config();
  for (size_t I = 0; I < 8; ++I) EXPECT_EQ(C[23 + I], S[71 + I]) << "port byte " << 23 + I;
  for (size_t I = 0; I < 20; ++I) EXPECT_EQ(C[31 + I], S[51 + I]) << "option byte " << 31 + I;
  EXPECT_EQ(C[52], S[14]);
  EXPECT_EQ(C[69], 0);  // NoSetupData
  // Every byte outside 23-30, 31-50, 52 and 69 keeps what the pool gave.
  for (size_t I = 0; I < 185; ++I) {
    const bool Defined = (I >= 23 && I <= 50) || I == 52 || I == 69;
    if (!Defined) EXPECT_EQ(C[I], kPoolFill) << "byte " << I;
  }
  EXPECT_TRUE(H.Hub.Accesses.empty());  // every port byte of this Setup is nonzero
}

// "Setup" absent, or larger than the 177 bytes read: no translator copies, NoSetupData
// stays 1, and the port bytes keep their "enabled" start so no port is disabled.
TEST_F(SetupTranslation, AbsentOrTooLargeSetupCopiesNothingAndDisablesNoPort) {
  for (size_t Size : {size_t{0}, size_t{178}, size_t{400}}) {
    HubPlatform Q;
    Q.List.Install();
    if (Size != 0) {
      std::vector<uint8_t> S(Size, 0);  // all zero: would disable every port if copied
      Q.SetSetup(S);
    }
    ASSERT_EQ(Q.RunEntry(), EFI_SUCCESS);
    std::vector<uint8_t> C = Sim::BytesAt(Orvelle::HubConfig, 185);
    EXPECT_EQ(C[69], 1) << Size;
    for (size_t I = 23; I <= 30; ++I) EXPECT_NE(C[I], 0) << "port byte " << I << ", size " << Size;
    for (size_t I = 31; I <= 50; ++I) EXPECT_EQ(C[I], kPoolFill);
    EXPECT_EQ(C[52], kPoolFill);
    EXPECT_TRUE(Q.Hub.Accesses.empty()) << Size;
  }
}

// A variable shorter than the offsets read: its own bytes count, the bytes past its end
// never read as 0.
TEST_F(SetupTranslation, ShortSetupDisablesOnlyThePortsItHolds) {
  std::vector<uint8_t> S(75, 0);  // bytes 71-74 present and 0; 75-78 missing
  H.SetSetup(S);
  ASSERT_EQ(H.RunEntry(), EFI_SUCCESS);
  std::vector<uint8_t> C = Config();
  EXPECT_EQ(C[69], 0);
  for (size_t I = 23; I <= 26; ++I) EXPECT_EQ(C[I], 0);
  for (size_t I = 27; I <= 30; ++I) EXPECT_NE(C[I], 0);
  EXPECT_EQ(H.Hub.Register(0x20, 0x16D8012C), 0x000F000Fu);
  EXPECT_EQ(H.Hub.Register(0x00, 0x16F8012C), 0u);
  for (const auto& A : H.Hub.Accesses) EXPECT_EQ(A.Bus, 0x20);
}

TEST_F(SetupTranslation, HubTranslatorCopiesOnlyForTheOrvelleHub) {
  uint8_t Block[185];
  std::fill(std::begin(Block), std::end(Block), kPoolFill);
  std::vector<uint8_t> S = HubPlatform::SetupBytes(177);
  Orvelle::mBootServices = H.P.BootServices();
  H.P.PcdPtr[Orvelle::kHubNamePcdToken] = u"Quarl";
  Orvelle::HubSetupTranslator(H.P.RuntimeServices(), Block, S.data());
  for (uint8_t B : Block) EXPECT_EQ(B, kPoolFill);
  Orvelle::CommonSetupTranslator(H.P.RuntimeServices(), Block, S.data());
  EXPECT_EQ(Block[69], 0);
  EXPECT_EQ(Block[31], S[51]);
  EXPECT_EQ(Block[50], S[70]);
  EXPECT_EQ(Block[23], kPoolFill);
  // Without Setup data neither translator writes.
  uint8_t Untouched[185];
  std::fill(std::begin(Untouched), std::end(Untouched), kPoolFill);
  H.P.PcdPtr[Orvelle::kHubNamePcdToken] = u"Orvelle";
  for (size_t I = 0; Orvelle::SetupTranslators[I] != nullptr; ++I) {
    Orvelle::SetupTranslators[I](H.P.RuntimeServices(), Untouched, nullptr);
  }
  for (uint8_t B : Untouched) EXPECT_EQ(B, kPoolFill);
}

// ---- Port disables ----

struct Access {
  Sim::AccessKind Kind;
  uint64_t Address;
  uint64_t Value;
};

std::vector<Access> FourAccesses(uint64_t Index, uint64_t Data, uint32_t Register, uint32_t Read,
                                 uint32_t Value) {
  return {{Sim::AccessKind::MemWrite, Index, Register},
          {Sim::AccessKind::MemRead, Data, Read},
          {Sim::AccessKind::MemWrite, Index, Register},
          {Sim::AccessKind::MemWrite, Data, Value}};
}

struct PortCase {
  const char* Name;
  uint8_t Ports[8];  // HubConfig bytes 23-30
  std::vector<Access> Expected;
};

TEST(PortDisables, ExactAccessSequencesForEachMask) {
  constexpr uint32_t kFirstOld = 0x0000ABCD;  // what the hub registers hold beforehand
  constexpr uint32_t kSecondOld = 0x12340000;
  auto First = [&](uint32_t V) { return FourAccesses(0xE20000B8, 0xE20000BC, 0x16D8012C, kFirstOld, V); };
  auto Second = [&](uint32_t V) { return FourAccesses(0xE00000B8, 0xE00000BC, 0x16F8012C, kSecondOld, V); };
  auto Both = [&](uint32_t A, uint32_t B) {
    std::vector<Access> V = First(A);
    for (const Access& X : Second(B)) V.push_back(X);
    return V;
  };
  const PortCase Cases[] = {
      {"all enabled", {1, 2, 3, 4, 5, 6, 7, 8}, {}},
      {"only byte 23 zero", {0, 1, 1, 1, 1, 1, 1, 1}, First(0x00010001)},
      {"bytes 27-30 zero", {1, 1, 1, 1, 0, 0, 0, 0}, Second(0x000F000F)},
      {"ports 1 and 3, then port 1", {1, 0, 1, 0, 1, 0, 1, 1}, Both(0x000A000A, 0x00020002)},
      {"all disabled", {0, 0, 0, 0, 0, 0, 0, 0}, Both(0x000F000F, 0x000F000F)},
  };
  for (const PortCase& C : Cases) {
    HubPlatform H;
    H.Hub.SetRegister(0x20, 0x16D8012C, kFirstOld);
    H.Hub.SetRegister(0x00, 0x16F8012C, kSecondOld);
    uint8_t Config[185];
    std::fill(std::begin(Config), std::end(Config), kPoolFill);  // a pool block is not cleared
    std::copy(std::begin(C.Ports), std::end(C.Ports), Config + 23);
    Orvelle::HubConfig = Config;
    Orvelle::ApplyPortDisables();
    const auto& Trace = H.P.bus.Trace();
    ASSERT_EQ(Trace.size(), C.Expected.size()) << C.Name;
    for (size_t I = 0; I < Trace.size(); ++I) {
      EXPECT_EQ(Trace[I].Kind, C.Expected[I].Kind) << C.Name << " access " << I;
      EXPECT_EQ(Trace[I].Width, 32) << C.Name << " access " << I;
      EXPECT_EQ(Trace[I].Address, C.Expected[I].Address) << C.Name << " access " << I;
      EXPECT_EQ(Trace[I].Value, C.Expected[I].Value) << C.Name << " access " << I;
    }
    Orvelle::HubConfig = nullptr;
  }
}

TEST(PortDisables, TraceLinesOfTheFirstGroup) {
  HubPlatform H;
  H.P.bus.Costs.Mmio = 100;
  uint8_t Config[185];
  std::fill(std::begin(Config), std::end(Config), kPoolFill);  // a pool block is not cleared
  std::fill(Config + 23, Config + 31, 1);
  Config[23] = 0;
  Orvelle::HubConfig = Config;
  Orvelle::ApplyPortDisables();
  std::ostringstream Out;
  H.P.bus.WriteTrace(Out);
  EXPECT_EQ(Out.str(),
            "100 W 32 0xE20000B8 0x16D8012C\n"
            "200 R 32 0xE20000BC 0x00000000\n"
            "300 W 32 0xE20000B8 0x16D8012C\n"
            "400 W 32 0xE20000BC 0x00010001\n");
  Orvelle::HubConfig = nullptr;
}

}  // namespace
