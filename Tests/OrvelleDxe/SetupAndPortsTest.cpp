// SPDX-License-Identifier: BSD-2-Clause-Patent
// Setup option translation into HubConfig and the port-disable register sequences.
#include <algorithm>
#include <sstream>

#include "HubPlatform.h"
#include "Simulator/Firmware/DebugLog.h"
#include "Simulator/Firmware/S3SaveState.h"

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

// The hub loses its registers in S3: every store of the port disables goes into the platform's
// boot script as well, the same store (width, address, value) in the same order, through the
// boot-time S3 save-state protocol; without it, or when the script refuses a record, the stores
// are made as before and the driver says once that the disables will not survive S3.
TEST(PortDisables, EveryStoreIsRecordedForResumeOrItsLossIsSaid) {
  const std::vector<uint32_t> Values = {0x16D8012C, 0x16D8012C, 0x000A000A, 0x16F8012C, 0x16F8012C, 0x00020002};
  const std::vector<uint64_t> Addresses = {0xE20000B8, 0xE20000B8, 0xE20000BC, 0xE00000B8, 0xE00000B8, 0xE00000BC};
  enum class Script { Present, Absent, Refusing };
  for (Script Kind : {Script::Present, Script::Absent, Script::Refusing}) {
    SCOPED_TRACE(static_cast<int>(Kind));
    HubPlatform H;
    Sim::DebugLog Log;
    Sim::S3SaveStateRecorder Recorder;
    if (Kind != Script::Absent) Recorder.InstallBootTime(H.P);
    if (Kind == Script::Refusing) Recorder.Answer = EFI_OUT_OF_RESOURCES;
    Orvelle::mBootServices = H.P.BootServices();
    uint8_t Config[185];
    std::fill(std::begin(Config), std::end(Config), kPoolFill);
    const uint8_t Ports[8] = {1, 0, 1, 0, 1, 0, 1, 1};  // ports 1 and 3, then port 1
    std::copy(std::begin(Ports), std::end(Ports), Config + 23);
    Orvelle::HubConfig = Config;
    Orvelle::ApplyPortDisables();
    Orvelle::HubConfig = nullptr;

    // The hardware sees the same stores whatever the script did.
    std::vector<std::pair<uint64_t, uint64_t>> Stores;
    for (const Sim::TraceRecord& R : H.P.bus.Trace()) {
      if (R.Kind == Sim::AccessKind::MemWrite) Stores.push_back({R.Address, R.Value});
    }
    ASSERT_EQ(Stores.size(), Values.size());
    for (size_t I = 0; I < Stores.size(); ++I) {
      EXPECT_EQ(Stores[I].first, Addresses[I]) << I;
      EXPECT_EQ(Stores[I].second, Values[I]) << I;
    }
    // The protocol is looked for once.
    EXPECT_EQ(std::count(H.P.ServiceCalls.begin(), H.P.ServiceCalls.end(), "LocateProtocol"), 1);
    if (Kind == Script::Present) {
      ASSERT_EQ(Recorder.Entries.size(), Values.size());
      for (size_t I = 0; I < Values.size(); ++I) {
        const Sim::BootScriptEntry& E = Recorder.Entries[I];
        EXPECT_TRUE(E.BootTime) << I;
        EXPECT_EQ(E.OpCode, EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE) << I;
        EXPECT_EQ(E.WidthCode, EfiBootScriptWidthUint32) << I;
        EXPECT_EQ(E.Address, Addresses[I]) << I;
        EXPECT_EQ(E.Values, std::vector<uint64_t>{Values[I]}) << I;
      }
      EXPECT_TRUE(Log.Messages.empty());
    } else {
      EXPECT_TRUE(Recorder.Entries.empty());
      ASSERT_EQ(Log.Messages.size(), 1u);  // said once, not once per store
      EXPECT_NE(Log.Messages[0].Format.find("will not survive S3"), std::string::npos);
      EXPECT_EQ(Log.Messages[0].Category, Orvelle::kDebugWarn);
    }
  }
}

}  // namespace
