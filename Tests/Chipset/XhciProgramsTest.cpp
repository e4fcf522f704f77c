// SPDX-License-Identifier: BSD-2-Clause-Patent
// The table routines and the S3-entry program: global settings, the controller and port
// programs with their mode, enable and no-device edge cases, and turning a controller off.
#include <string>
#include <vector>

#include "QuarlSmm/Chipset/Xhci.h"
#include "Tests/Chipset/ChipsetFixture.h"

namespace ChipsetTest {
namespace {

using namespace Quarl;

using Programs = Fixture;

constexpr uint32_t kBlock0 = 0x7C;
constexpr uint32_t kBlock1 = 0x7C + 67;
constexpr uint32_t kEnable = 0x00, kMode = 0x0F, kKeep = 0x13, kDisableWhenNoDevice = 0x30;

constexpr uint32_t PortStatus(unsigned I, unsigned P) { return 0x03101128 + P * 0x80 + I * 0x100000; }

size_t SleepTypeReads(const Sim::Bus& B) {
  size_t N = 0;
  for (const auto& R : B.Trace()) N += R.Kind == Sim::AccessKind::IoRead && R.Address == 0x0804 && R.Width == 16;
  return N;
}

TEST_F(Programs, RecordOffsetsOfControllerOne) {
  // Controller 1's block starts at 0xBF and its Mode field is at record offset 0xCE: a mode
  // written there decides whether controller 1 gets the mode-5 settings.
  Quarl::mChipsetConfig[kBlock1 + kEnable] = 1;
  Quarl::mChipsetConfig[0xCE] = 5;
  Quarl::mChipsetConfig[0xCF] = Quarl::mChipsetConfig[0xD0] = Quarl::mChipsetConfig[0xD1] = 0;
  Quarl::mChipsetConfig[kBlock1 + kDisableWhenNoDevice] = 0;
  ZqhQuarlXhciControllerProgram(Quarl::mChipsetConfig);
  EXPECT_EQ(Writes(0x10836034), (std::vector<uint32_t>{0x00010601}));
  EXPECT_EQ(Chip().Peek(0x10836000) & 0xFFFF, 0x7904u);
}

TEST_F(Programs, Modes5And2WriteTheirModeSettings) {
  struct Case {
    uint32_t Mode, Mode25Value, ModeCode;
    std::vector<uint32_t> ModeRegsB4C;
  } Cases[] = {{5, 0x00000300, 0x7904, {0x00000300}}, {2, 0x00000300, 0x7901, {0x00000300}}, {2, 0, 0x7901, {}}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Mode);
    LoadRecord();
    Chip().Accesses.clear();
    Quarl::mChipsetConfig[kBlock1 + kEnable] = 0;
    Quarl::mChipsetConfig[kBlock0 + kDisableWhenNoDevice] = 0;
    SetControllerLe32(0, kMode, C.Mode);
    SetControllerLe32(0, 0x0B, C.Mode25Value);
    Chip().Set(0x10835000, 0xABCD0000);
    ZqhQuarlXhciControllerProgram(Quarl::mChipsetConfig);
    EXPECT_EQ(Writes(0x10835034), (std::vector<uint32_t>{0x00010601}));
    EXPECT_EQ(Writes(0x10835000), (std::vector<uint32_t>{0xABCD0000 | C.ModeCode}));
    EXPECT_EQ(Writes(0x1084804C), C.ModeRegsB4C);
  }
}

TEST_F(Programs, GlobalProgramFlagsCompareWithOne) {
  for (uint32_t S : kRegisterSeeds) {
    SCOPED_TRACE(S);
    Rebuild(S);
    Quarl::mChipsetConfig[0x5E] = Quarl::mChipsetConfig[0x5F] = Quarl::mChipsetConfig[0x60] = Quarl::mChipsetConfig[0x61] = 0;
    Quarl::mChipsetConfig[0x79] = 2;  // Set16D8Bit16: not 1, sets nothing
    Quarl::mChipsetConfig[0x7A] = 0;
    Quarl::mChipsetConfig[0x7B] = 0;
    Chip().Set(0x16D80018, 0x5);
    ZqhQuarlXhciGlobalProgram(Quarl::mChipsetConfig);
    EXPECT_EQ(AccessesIn(0x1084304C, 0x10843050), 0u);
    EXPECT_EQ(AccessesIn(0x1084104C, 0x10841050), 0u);
    EXPECT_EQ(Reads(0x16D80018), 3u);  // read, the update's read, read back
    // V is what the register held: AND NOT V, OR V writes it back unchanged.
    EXPECT_EQ(Writes(0x16D80018), (std::vector<uint32_t>{0x5}));
    EXPECT_EQ(Writes(0x16F80018), (std::vector<uint32_t>{S}));
    EXPECT_EQ(Writes(0x13E0004C), (std::vector<uint32_t>{SetBits(S & 0xFF, 0x10)}));  // byte lane 0, bit 4
  }
}

TEST_F(Programs, GlobalProgramWritesValueAndSetsFlaggedBits) {
  for (uint32_t S : kRegisterSeeds) {
    SCOPED_TRACE(S);
    Rebuild(S);
    Quarl::mChipsetConfig[0x7A] = 1;  // with the board's Set16D8Bit16 1 and Set16F8Bit16 1
    Chip().Set(0x16D80018, 0x5);
    Chip().Set(0x13E0004C, 0xAB01);
    ZqhQuarlXhciGlobalProgram(Quarl::mChipsetConfig);
    EXPECT_EQ(Writes(0x1084304C), (std::vector<uint32_t>{0x00080004}));
    EXPECT_EQ(Writes(0x1084104C), (std::vector<uint32_t>{0x00080004}));
    EXPECT_EQ(Chip().Peek(0x16D80018), 0x80010005u);
    EXPECT_EQ(Chip().Peek(0x16F80018), SetBits(S, 0x00010000));
    EXPECT_EQ(Chip().Peek(0x13E0004C), 0xAB11u);
  }
}

TEST_F(Programs, DisabledControllerGetsOnlyTheTurnOffSteps) {
  for (uint32_t S : kRegisterSeeds) {
    SCOPED_TRACE(S);
    Rebuild(S);
    Quarl::mChipsetConfig[kBlock1 + kEnable] = 0;
    ZqhQuarlXhciControllerProgram(Quarl::mChipsetConfig);
    EXPECT_EQ(Writes(0x13E10E84), (std::vector<uint32_t>{SetField(S, 0xFF, 0x43)}));
    EXPECT_EQ(Writes(0x03200000), (std::vector<uint32_t>{SetBits(S, 0x1), SetBits(S, 0x801)}));
    EXPECT_EQ(Writes(0x13B39404 + 3 * 0x100000 + 0x400), (std::vector<uint32_t>{SetBits(S, 0x7)}));  // unit 7
    EXPECT_EQ(AccessesIn(0x03200000, 0x03300000), 2u * 2u);  // the two updates, read and write each
    Chip().Accesses.clear();
    ZqhQuarlXhciPortProgram(Quarl::mChipsetConfig);
    EXPECT_EQ(AccessesIn(0x03200000, 0x03300000), 0u);
    EXPECT_EQ(AccessesIn(0x10836000, 0x10837000), 0u);
    EXPECT_EQ(AccessesIn(0x10850000, 0x10851000), 0u);
  }
}

TEST_F(Programs, ModeOtherThan125WritesNoModeSettingsAndShutsNoPorts) {
  Quarl::mChipsetConfig[kBlock1 + kEnable] = 0;
  Quarl::mChipsetConfig[kBlock0 + kMode] = 3;
  ZqhQuarlXhciControllerProgram(Quarl::mChipsetConfig);
  EXPECT_FALSE(Writes(0x03100000).empty());  // the controller was configured
  EXPECT_TRUE(Writes(0x10835034).empty());
  EXPECT_TRUE(Writes(0x10835000).empty());
  EXPECT_TRUE(Writes(0x1084804C).empty());
  Chip().Accesses.clear();
  ZqhQuarlXhciPortProgram(Quarl::mChipsetConfig);
  EXPECT_EQ(Reads(0x0310100C), 0u);
  for (unsigned P = 0; P < 8; ++P) EXPECT_EQ(Reads(PortStatus(0, P)), 0u);
  EXPECT_EQ(Writes(0x03101800), (std::vector<uint32_t>{Chip().Peek(0x03101800) | 1, Chip().Peek(0x03101800)}));
}

TEST_F(Programs, NoDeviceCheckKeepsTheControllerOn) {
  struct Case {
    const char* Name;
    uint8_t SleepType, DisableWhenNoDevice, Keep;
    bool TurnedOff;
  } Cases[] = {
      {"sleep type 3", 3, 1, 0, false},
      {"DisableWhenNoDevice 0", 0, 0, 0, false},
      {"a kept port", 0, 1, 0x40, false},
      {"no device", 0, 1, 0, true},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    LoadRecord();
    Quarl::mChipsetConfig[kBlock1 + kEnable] = 0;
    Quarl::mChipsetConfig[kBlock0 + kDisableWhenNoDevice] = C.DisableWhenNoDevice;
    Quarl::mChipsetConfig[kBlock0 + kKeep] = C.Keep;
    Quarl::mChipsetConfig[kBlock0 + 0x22] = 0;  // no command sequence: keeps the case short
    for (unsigned P = 0; P < 8; ++P) Chip().SetPortInUse(0, P, false);
    Board->PmIo.SetSleepType(C.SleepType);
    B().ClearTrace();
    Chip().Accesses.clear();
    ZqhQuarlXhciControllerProgram(Quarl::mChipsetConfig);
    EXPECT_EQ(SleepTypeReads(B()), 1u);  // read in every case
    EXPECT_EQ(Quarl::mChipsetConfig[kBlock0 + kEnable], C.TurnedOff ? 0 : 1);
    EXPECT_EQ(Writes(0x13E10E80).size(), C.TurnedOff ? 1u : 0u);
    EXPECT_EQ(Writes(0x13B39404 + 3 * 0x100000).size(), C.TurnedOff ? 1u : 0u);  // unit 6
    EXPECT_EQ(Reads(PortStatus(0, 7)), C.TurnedOff ? 1u : 0u);
  }
  EXPECT_EQ(Board->Config.Record[kBlock0 + kEnable], 1);  // the platform's record is not changed
}

TEST_F(Programs, NoDeviceCheckStopsAtTheFirstPortInUse) {
  Quarl::mChipsetConfig[kBlock1 + kEnable] = 0;
  Quarl::mChipsetConfig[kBlock0 + 0x22] = 0;
  for (unsigned P = 0; P < 8; ++P) Chip().SetPortInUse(0, P, P == 2);
  ZqhQuarlXhciControllerProgram(Quarl::mChipsetConfig);
  for (unsigned P = 0; P < 3; ++P) EXPECT_EQ(Reads(PortStatus(0, P)), 1u) << P;
  for (unsigned P = 3; P < 8; ++P) EXPECT_EQ(Reads(PortStatus(0, P)), 0u) << P;
  EXPECT_EQ(Quarl::mChipsetConfig[kBlock0 + kEnable], 1);
  EXPECT_TRUE(Writes(0x13E10E80).empty());
}

TEST_F(Programs, SetUnitControlAddresses) {
  struct Case {
    uint32_t Unit, Address;
  } Cases[] = {{0, 0x13B39404}, {1, 0x13B39804}, {2, 0x13C39404}, {6, 0x13E39404}, {7, 0x13E39804}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Unit);
    Chip().Set(C.Address, 0x10);
    Quarl::ZqhQuarlSetUnitControl(Bus(), C.Unit);
    EXPECT_EQ(Chip().Peek(C.Address), 0x17u);
  }
  const size_t From = B().Trace().size();
  Quarl::ZqhQuarlSetUnitControl(Bus(), 8);
  Quarl::ZqhQuarlSetUnitControl(Bus(), 0xFFFFFFFF);
  EXPECT_EQ(B().Trace().size(), From);
}

TEST_F(Programs, ProgramsEmitTheirTestPoints) {
  Quarl::mChipsetConfig[kBlock0 + kEnable] = 0;
  Quarl::mChipsetConfig[kBlock1 + kEnable] = 0;
  ZqhQuarlXhciControllerProgram(Quarl::mChipsetConfig);
  ZqhQuarlXhciPortProgram(Quarl::mChipsetConfig);
  EXPECT_EQ(PostCodes(B()), (std::vector<uint32_t>{0xB000AFC2, 0xB000AFC3, 0xB000AFC4, 0xB000AFC5}));
}

TEST_F(Programs, PortProgramCopiesTheLaneBitsWhenOption02IsOn) {
  Quarl::mChipsetConfig[kBlock1 + kEnable] = 0;
  Quarl::mChipsetConfig[kBlock0 + kMode] = 3;  // no port shutting, only the copy
  Chip().Set(0x108480A0, 0x000A0000);         // ModeRegsB + 0xA0 of controller 0: bits 19:17 = 5
  Chip().Set(0x03100008, 0xFFFFFFFF);
  ZqhQuarlXhciPortProgram(Quarl::mChipsetConfig);
  EXPECT_EQ(Chip().Peek(0x03100008), 0xFDFFFFFFu);
  Quarl::mChipsetConfig[kBlock0 + 0x02] = 0;
  Chip().Accesses.clear();
  ZqhQuarlXhciPortProgram(Quarl::mChipsetConfig);
  EXPECT_EQ(AccessesIn(0x03100008, 0x0310000C), 0u);
}

// Where two traces part: the first record that differs, or "" when they are equal.
std::string FirstDifference(const std::vector<std::string>& A, const std::vector<std::string>& B) {
  for (size_t I = 0; I < A.size() && I < B.size(); ++I) {
    if (A[I] != B[I]) return "record " + std::to_string(I) + ": " + A[I] + " | " + B[I];
  }
  if (A.size() != B.size()) return "lengths " + std::to_string(A.size()) + " | " + std::to_string(B.size());
  return "";
}

class UnreadRecordBytes : public Fixture {
 protected:
  // The handlers that read the record (both software SMIs and the sleep entry, each SMI twice
  // so that the second run sees what the first left in the driver's copy) on a platform built
  // afresh, with the record's unread bytes filled by Fill: every access they make, in order.
  std::vector<std::string> HandlerTrace(uint8_t (*Fill)(uint32_t)) {
    TearDownPlatform();
    Build();
    FillUnreadRecordBytes(Quarl::mChipsetConfig, Sim::QuarlChipsetConfig::kRecordSize, Fill);
    B().ClearTrace();
    for (auto Handler : {Quarl::SwSmiB3Handler, Quarl::SwSmiB4Handler, Quarl::SleepEntryHandler,
                         Quarl::SwSmiB3Handler, Quarl::SwSmiB4Handler}) {
      EXPECT_EQ(Handler(nullptr, nullptr, nullptr, nullptr), EFI_SUCCESS);
    }
    std::vector<std::string> Out;
    for (const Sim::TraceRecord& R : B().Trace()) Out.push_back(B().FormatRecord(R));
    return Out;
  }
};

// The bytes of the record that the driver does not read (a third controller's block among
// them) change no access, whatever they hold.
TEST_F(UnreadRecordBytes, ChangeNoAccess) {
  const auto Zeros = HandlerTrace([](uint32_t) { return uint8_t{0x00}; });
  ASSERT_GT(Zeros.size(), 1000u);  // both programs ran on both controllers
  struct Case {
    const char* Name;
    uint8_t (*Fill)(uint32_t);
  } Cases[] = {
      {"all ones", [](uint32_t) { return uint8_t{0xFF}; }},
      {"0x5A", [](uint32_t) { return uint8_t{0x5A}; }},
      {"a different value in each byte", [](uint32_t Offset) { return static_cast<uint8_t>(Offset * 0x3B + 0x11); }},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(FirstDifference(Zeros, HandlerTrace(C.Fill)), "");
  }
}

}  // namespace
}  // namespace ChipsetTest
