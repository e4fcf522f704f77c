// SPDX-License-Identifier: BSD-2-Clause-Patent
// The sleep-state and software-SMI handlers driven directly: the bridge's bus numbers and
// register 0x54 saved and restored, the chipset byte updates of S3/S4 entry, test point
// order, and a controller turned off for want of devices staying off.
#include <string>
#include <vector>

#include "Simulator/Common/HexText.h"

#include "QuarlSmm/Chipset/Xhci.h"
#include "Simulator/Firmware/DebugLog.h"
#include "Tests/Chipset/ChipsetFixture.h"

namespace ChipsetTest {
namespace {

using namespace Quarl;

using Handlers = Fixture;

constexpr uint32_t kBlock1 = 0x7C + 67;

EFI_STATUS Call(EFI_STATUS(EFIAPI* Handler)(EFI_HANDLE, const VOID*, VOID*, UINTN*)) {
  return Handler(nullptr, nullptr, nullptr, nullptr);
}

// Bridge register writes of the trace, as (register, width, value).
std::vector<Access> BridgeWrites(const Sim::Bus& B, uint64_t Base, size_t From = 0) {
  std::vector<Access> Out;
  for (const Access& A : MemoryAccesses(B, From)) {
    if (A.Op == "W" && A.Address >= Base && A.Address < Base + 0x1000) Out.push_back({"W", A.Width, A.Address - Base, A.Value});
  }
  return Out;
}

// Bridge register accesses of the trace, reads and writes, as (register, width, value).
std::vector<Access> BridgeAccesses(const Sim::Bus& B, uint64_t Base) {
  std::vector<Access> Out;
  for (const Access& A : MemoryAccesses(B)) {
    if (A.Address >= Base && A.Address < Base + 0x1000) Out.push_back({A.Op, A.Width, A.Address - Base, A.Value});
  }
  return Out;
}

TEST_F(Handlers, SleepEntriesReadTheBusThenHoldRegister54AtZero) {
  // The board's bridge: secondary bus 4, register 0x54 = 0x13. The bus is read first, then
  // 0x54 is read and cleared, and after the program the kept value is written back.
  const std::vector<Access> Expected = {
      {"R", 8, 0x19, 0x04}, {"R", 8, 0x54, 0x13}, {"W", 8, 0x54, 0x00}, {"W", 8, 0x54, 0x13}};
  const uint64_t Base = kEcam + Board->Config.BridgeAddress();
  for (auto Handler : {Quarl::SleepEntryHandler, Quarl::SoftOffEntryHandler}) {
    B().ClearTrace();
    EXPECT_EQ(Call(Handler), EFI_SUCCESS);
    EXPECT_EQ(BridgeAccesses(B(), Base), Expected);
  }
}

TEST_F(Handlers, SwSmiB3GivesTheBridgeBusNumbersAndRestoresItsWord) {
  Board->Bridge.SetBusNumbers(0, 0, 0);  // as after reset: no bus numbers yet
  Board->Bridge.SetByte(0x1B, 0x40);
  const uint64_t Base = kEcam + Board->Config.BridgeAddress();
  EXPECT_EQ(Call(Quarl::SwSmiB3Handler), EFI_SUCCESS);
  const std::vector<Access> Expected = {
      {"W", 8, 0x18, 0x03}, {"W", 8, 0x19, 0x04}, {"W", 8, 0x1A, 0xFF}, {"W", 32, 0x18, 0x40000000}};
  EXPECT_EQ(BridgeWrites(B(), Base), Expected);
  EXPECT_EQ(Board->Bridge.Dword(0x18), 0x40000000u);
  // With the bus numbers set, the table reached the chipset on bus 4.
  EXPECT_EQ(Writes(0x13E0004C), (std::vector<uint32_t>{SetBits(SeedValue & 0xFF, 0x10)}));
  EXPECT_EQ(PostCodes(B()), (std::vector<uint32_t>{0xB000AFBA, 0xB000AFC2, 0xB000AFC3, 0xB000AFBC}));
}

TEST_F(Handlers, SwSmiB3WithSecondaryBusZeroWritesPrimary0xFF) {
  Quarl::mChipsetConfig[0x22C] = 0;
  const uint32_t Before = Board->Bridge.Dword(0x18);
  const uint64_t Base = kEcam + Board->Config.BridgeAddress();
  EXPECT_EQ(Call(Quarl::SwSmiB3Handler), EFI_SUCCESS);
  const auto Writes = BridgeWrites(B(), Base);
  ASSERT_EQ(Writes.size(), 4u);
  EXPECT_EQ(Writes[0], (Access{"W", 8, 0x18, 0xFF}));
  EXPECT_EQ(Writes[1], (Access{"W", 8, 0x19, 0x00}));
  EXPECT_EQ(Board->Bridge.Dword(0x18), Before);
}

TEST_F(Handlers, SleepEntryHoldsRegister54AtZeroAroundTheProgramAndFramesItWithByteUpdates) {
  Chip().Set(0x02D013EC, 0x00F00000);
  Chip().Set(0x13E0004C, 0x000000FF);
  for (int Entry = 0; Entry < 2; ++Entry) {  // the handler of S3 and of S4 entry, twice in a row
    Chip().SmuRequests.clear();
    Board->Bridge.Control54Writes.clear();
    EXPECT_EQ(Call(Quarl::SleepEntryHandler), EFI_SUCCESS);
    ASSERT_EQ(Board->Bridge.Control54Writes.size(), 2u);
    EXPECT_EQ(Board->Bridge.Control54Writes[0].Value, 0);
    EXPECT_EQ(Board->Bridge.Control54Writes[1].Value, 0x13);
    ASSERT_EQ(Chip().SmuRequests.size(), 2u);
    for (const auto& R : Chip().SmuRequests) {
      EXPECT_GT(R.SentNs, Board->Bridge.Control54Writes[0].TimeNs);
      EXPECT_LT(R.SentNs, Board->Bridge.Control54Writes[1].TimeNs);
    }
    EXPECT_EQ(Board->Bridge.Byte(0x54), 0x13);
  }
  EXPECT_EQ(Writes(0x02D013EC), (std::vector<uint32_t>{0xF3, 0xF3}));  // byte lane 2
  EXPECT_EQ(Writes(0x13E0004C), (std::vector<uint32_t>{0xEF, 0xEF}));
  // The byte update comes before the first request and the clear after the last.
  const size_t SetIndex = FirstAccess(0x02D013EC, true);
  const size_t MessageIndex = FirstAccess(0x03B10530, true);
  const size_t ClearIndex = FirstAccess(0x13E0004C, true);
  EXPECT_LT(SetIndex, MessageIndex);
  EXPECT_LT(MessageIndex, ClearIndex);
}

TEST_F(Handlers, SoftOffEntryRunsTheProgramWithoutByteUpdates) {
  EXPECT_EQ(Call(Quarl::SoftOffEntryHandler), EFI_SUCCESS);
  EXPECT_EQ(AccessesIn(0x02D013EC, 0x02D013F0), 0u);
  EXPECT_EQ(AccessesIn(0x13E0004C, 0x13E00050), 0u);
  ASSERT_EQ(Chip().SmuRequests.size(), 2u);
  EXPECT_EQ(Chip().SmuRequests[0].Number, 0x14u);
  EXPECT_EQ(Chip().SmuRequests[1].Number, 0x0Bu);
  ASSERT_EQ(Board->Bridge.Control54Writes.size(), 2u);
  EXPECT_EQ(Board->Bridge.Control54Writes[0].Value, 0);
  EXPECT_EQ(Board->Bridge.Byte(0x54), 0x13);
}

// An SMU that never answers request 0x14: S5 entry gives it up and sends nothing more, so the
// mailbox sees exactly the stores of request 0x14 (index, then data) and no request 0x0B; the
// bridge's register 0x54 is still restored.
TEST_F(Handlers, SoftOffEntryWithASilentSmuSendsRequest0x14Only) {
  Chip().SmuDefault.Behavior = Sim::QuarlChipset::SmuBehavior::Silent;
  B().TraceEnabled = false;
  Chip().LogAccesses = false;
  const uint64_t W = kEcam + (uint64_t{Bus()} << 20);
  std::vector<std::pair<uint32_t, uint32_t>> Stores;  // (index, data) of each data store
  uint32_t LastIndex = 0;
  B().Observer = [&](const Sim::TraceRecord& R) {
    if (R.Kind != Sim::AccessKind::MemWrite) return;
    if (R.Address == W + 0xE0) LastIndex = static_cast<uint32_t>(R.Value);
    if (R.Address == W + 0xE4) Stores.push_back({LastIndex, static_cast<uint32_t>(R.Value)});
  };
  EXPECT_EQ(Call(Quarl::SoftOffEntryHandler), EFI_SUCCESS);
  B().Observer = nullptr;
  const std::vector<std::pair<uint32_t, uint32_t>> Expected = {
      {0x03B1057C, 0}, {0x03B109C4, 0}, {0x03B109C8, 0}, {0x03B109CC, 0}, {0x03B109D0, 0},
      {0x03B109D4, 0}, {0x03B109D8, 0}, {0x03B10530, 0x14}};
  EXPECT_EQ(Stores, Expected);
  ASSERT_EQ(Chip().SmuRequests.size(), 1u);
  EXPECT_EQ(Chip().SmuRequests[0].Number, 0x14u);
  EXPECT_EQ(Board->Bridge.Byte(0x54), 0x13);

  // The next sleep entry is a new SMI: its requests go out again.
  Chip().SmuDefault.Behavior = Sim::QuarlChipset::SmuBehavior::Answer;
  EXPECT_EQ(Call(Quarl::SoftOffEntryHandler), EFI_SUCCESS);
  EXPECT_GT(Chip().SmuRequests.size(), 1u);
}

TEST_F(Handlers, SwSmiB4WritesNoBridgeRegister) {
  Board->Bridge.SetBusNumbers(0, 0, 0);
  const uint64_t Base = kEcam + Board->Config.BridgeAddress();
  EXPECT_EQ(Call(Quarl::SwSmiB4Handler), EFI_SUCCESS);
  EXPECT_TRUE(BridgeWrites(B(), Base).empty());
  bool ReadSecondaryBus = false;
  for (const Access& A : MemoryAccesses(B())) ReadSecondaryBus |= A.Op == "R" && A.Address == Base + 0x19 && A.Width == 8;
  EXPECT_TRUE(ReadSecondaryBus);
  EXPECT_TRUE(Chip().Accesses.empty());  // bus 0: the chipset is not reachable
  EXPECT_EQ(PostCodes(B()), (std::vector<uint32_t>{0xB000AFBB, 0xB000AFC4, 0xB000AFC5, 0xB000AFBD}));
}

// A bridge whose secondary bus reads 0 (the host bridge's bus) or 0xFF (no bus): no handler
// reaches that bus's index/data pair at 0xE0/0xE4; the bridge writes of the handlers stay.
TEST_F(Handlers, NoChipsetProgramOnBusZeroOr0xFF) {
  using HandlerFn = EFI_STATUS(EFIAPI*)(EFI_HANDLE, const VOID*, VOID*, UINTN*);
  const struct {
    const char* Name;
    HandlerFn Handler;
  } Handlers[] = {{"S3/S4", Quarl::SleepEntryHandler}, {"S5", Quarl::SoftOffEntryHandler},
                  {"0xB3", Quarl::SwSmiB3Handler}, {"0xB4", Quarl::SwSmiB4Handler}};
  const uint64_t Base = kEcam + Board->Config.BridgeAddress();
  for (uint8_t Bus : {uint8_t{0}, uint8_t{0xFF}}) {
    for (const auto& H : Handlers) {
      SCOPED_TRACE(std::string(H.Name) + (Bus == 0 ? " bus 0" : " bus 0xFF"));
      LoadRecord();
      Quarl::mChipsetConfig[0x22C] = Bus;  // what 0xB3 gives the bridge
      Board->Bridge.SetBusNumbers(0, Bus, Bus);
      Board->Bridge.SetByte(0x54, 0x13);
      Board->Bridge.Control54Writes.clear();
      // Watched without the trace, so a handler that did poll a mailbox there ends quickly.
      const uint64_t Pair = kEcam + (uint64_t{Bus} << 20) + 0xE0;
      size_t PairAccesses = 0;
      std::vector<Access> W;  // bridge writes
      B().TraceEnabled = false;
      B().Observer = [&](const Sim::TraceRecord& R) {
        const bool Mem = R.Kind == Sim::AccessKind::MemRead || R.Kind == Sim::AccessKind::MemWrite;
        if (Mem && R.Address >= Pair && R.Address < Pair + 8) ++PairAccesses;
        if (R.Kind == Sim::AccessKind::MemWrite && R.Address >= Base && R.Address < Base + 0x1000) {
          W.push_back({"W", R.Width, R.Address - Base, R.Value});
        }
      };
      Sim::DebugLog Log;
      EXPECT_EQ(Call(H.Handler), EFI_SUCCESS);
      B().Observer = nullptr;
      EXPECT_EQ(PairAccesses, 0u);
      EXPECT_GE(Log.Count("[ZQH]Chipset bus %x cannot be the chipset's, chipset program skipped\n"), 1u);
      if (H.Handler == Quarl::SwSmiB3Handler) {
        ASSERT_EQ(W.size(), 4u);
        EXPECT_EQ(W[0], (Access{"W", 8, 0x18, static_cast<uint8_t>(Bus - 1)}));
        EXPECT_EQ(W[1], (Access{"W", 8, 0x19, Bus}));
        EXPECT_EQ(W[2], (Access{"W", 8, 0x1A, 0xFF}));
        EXPECT_EQ(W[3].Address, 0x18u);
      }
      if (H.Handler == Quarl::SleepEntryHandler || H.Handler == Quarl::SoftOffEntryHandler) {
        ASSERT_EQ(Board->Bridge.Control54Writes.size(), 2u);
        EXPECT_EQ(Board->Bridge.Byte(0x54), 0x13);
      }
    }
  }
}

// A record whose bridge address lies outside the configuration window: no handler makes any
// memory access (0xF0041018 would be the secondary bus register outside the window).
TEST_F(Handlers, BridgeAddressOutsideTheWindowIsNeverUsed) {
  for (uint32_t Bad : {0xF0041000u, 0x10000000u}) {
    for (auto Handler : {Quarl::SleepEntryHandler, Quarl::SoftOffEntryHandler, Quarl::SwSmiB3Handler,
                         Quarl::SwSmiB4Handler}) {
      SCOPED_TRACE(Bad);
      for (unsigned I = 0; I < 4; ++I) Quarl::mChipsetConfig[0x22E + I] = static_cast<uint8_t>(Bad >> (8 * I));
      B().ClearTrace();
      Sim::DebugLog Log;
      EXPECT_EQ(Call(Handler), EFI_SUCCESS);
      EXPECT_TRUE(MemoryAccesses(B()).empty());
      EXPECT_GE(Log.Count("[ZQH]Bridge address 0x%x outside the configuration window, chipset program skipped\n"), 1u);
    }
  }
}

// What the interrupted code left in the three index registers: the PM index port, the chipset
// window's index (bus 4) and the host pair's index.
struct OsIndexValues {
  uint8_t Pm = 0x10;
  uint32_t Window = 0x01234560;
  uint32_t Host = 0x0ABCDEF0;
};

using HandlerFn = EFI_STATUS(EFIAPI*)(EFI_HANDLE, const VOID*, VOID*, UINTN*);

// Every handler that stores to an index register reads it first (the value the interrupted code
// left) and writes that value back as its last access to it; a register the handler does not
// use is not touched. S3/S4 and S5 entry use only the window (no delay, no sleep type, no host
// register); 0xB3 uses all three; 0xB4 keeps the PM index port for its port waits.
TEST_F(Handlers, EveryHandlerReadsTheIndexRegistersItUsesFirstAndLeavesThemAsItFoundThem) {
  const struct {
    const char* Name;
    HandlerFn Handler;
    bool UsesPm, UsesHost;
  } Cases[] = {{"S3/S4", Quarl::SleepEntryHandler, false, false},
               {"S5", Quarl::SoftOffEntryHandler, false, false},
               {"0xB3", Quarl::SwSmiB3Handler, true, true},
               {"0xB4", Quarl::SwSmiB4Handler, true, false}};
  const OsIndexValues Os;
  const uint64_t WindowIndex = kEcam + (uint64_t{4} << 20) + 0xE0;
  const uint64_t HostIndex = kEcam + 0xB8;
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    Board->PmIo.SetIndexRegister(Os.Pm);
    Chip().SetIndexRegister(Os.Window);
    Host->SetSelectedIndex(0, Os.Host);
    B().ClearTrace();
    EXPECT_EQ(Call(C.Handler), EFI_SUCCESS);
    struct Register {
      const char* Name;
      Sim::AccessKind Read, Write;
      uint64_t Address;
      unsigned Width;
      uint64_t Value;
      bool Used;
    } Registers[] = {{"PM index", Sim::AccessKind::IoRead, Sim::AccessKind::IoWrite, 0xCD6, 8, Os.Pm, C.UsesPm},
                     {"window index", Sim::AccessKind::MemRead, Sim::AccessKind::MemWrite, WindowIndex, 32, Os.Window, true},
                     {"host index", Sim::AccessKind::MemRead, Sim::AccessKind::MemWrite, HostIndex, 32, Os.Host, C.UsesHost}};
    for (const Register& R : Registers) {
      SCOPED_TRACE(R.Name);
      std::vector<Sim::TraceRecord> Seen;
      for (const Sim::TraceRecord& T : B().Trace()) {
        if ((T.Kind == R.Read || T.Kind == R.Write) && T.Address == R.Address) Seen.push_back(T);
      }
      if (!R.Used) {
        EXPECT_TRUE(Seen.empty());
        continue;
      }
      ASSERT_GE(Seen.size(), 2u);
      EXPECT_EQ(Seen.front().Kind, R.Read);
      EXPECT_EQ(Seen.front().Width, R.Width);
      EXPECT_EQ(Seen.front().Value, R.Value);
      EXPECT_EQ(Seen.back().Kind, R.Write);
      EXPECT_EQ(Seen.back().Width, R.Width);
      EXPECT_EQ(Seen.back().Value, R.Value);
    }
    EXPECT_EQ(Board->PmIo.IndexRegister(), Os.Pm);
    EXPECT_EQ(Chip().IndexRegister(), Os.Window);
    EXPECT_EQ(Host->SelectedIndex(0), Os.Host);
  }
}

// Where the handlers keep and restore the index registers: S3 entry keeps the window's index
// right after it reads the bus and puts it back just before register 0x54; 0xB3 keeps the PM
// index port and the host pair's index before anything else, and puts all three back (window,
// host, PM) just before it restores the bridge's bus numbers.
TEST_F(Handlers, IndexRegistersAreKeptAtTheStartAndWrittenBackAtTheEnd) {
  const OsIndexValues Os;
  const uint64_t Bridge = kEcam + Board->Config.BridgeAddress();
  const uint64_t WindowIndex = kEcam + (uint64_t{4} << 20) + 0xE0;
  Chip().SetIndexRegister(Os.Window);
  EXPECT_EQ(Call(Quarl::SleepEntryHandler), EFI_SUCCESS);
  const std::vector<Access> Memory = MemoryAccesses(B());
  ASSERT_GE(Memory.size(), 6u);
  const std::vector<Access> First(Memory.begin(), Memory.begin() + 4);
  const std::vector<Access> Last(Memory.end() - 2, Memory.end());
  EXPECT_EQ(First, (std::vector<Access>{{"R", 8, Bridge + 0x19, 0x04},
                                        {"R", 32, WindowIndex, Os.Window},
                                        {"R", 8, Bridge + 0x54, 0x13},
                                        {"W", 8, Bridge + 0x54, 0x00}}));
  EXPECT_EQ(Last, (std::vector<Access>{{"W", 32, WindowIndex, Os.Window}, {"W", 8, Bridge + 0x54, 0x13}}));

  Board->PmIo.SetIndexRegister(Os.Pm);
  Chip().SetIndexRegister(Os.Window);
  Host->SetSelectedIndex(0, Os.Host);
  const uint32_t BusWord = Board->Bridge.Dword(0x18);
  B().ClearTrace();
  EXPECT_EQ(Call(Quarl::SwSmiB3Handler), EFI_SUCCESS);
  std::vector<std::string> Lines;
  for (const Sim::TraceRecord& T : B().Trace()) {
    const std::string Line = B().FormatRecord(T);
    Lines.push_back(Line.substr(Line.find(' ') + 1));  // without the time
  }
  ASSERT_GE(Lines.size(), 8u);
  // The window's MSR first (the window is where the set-up found it), then the index registers.
  EXPECT_EQ(std::vector<std::string>(Lines.begin(), Lines.begin() + 4),
            (std::vector<std::string>{"RDMSR 64 0xC0010058 0x00000000E0000001", "IN 8 0x0CD6 0x10",
                                      "R 32 0xE00000B8 0x0ABCDEF0", "R 32 0xE0041018 " + Sim::Hex(BusWord, 8)}));
  EXPECT_EQ(std::vector<std::string>(Lines.end() - 5, Lines.end()),
            (std::vector<std::string>{"W 32 0xE04000E0 0x01234560", "W 32 0xE00000B8 0x0ABCDEF0", "OUT 8 0x0CD6 0x10",
                                      "W 32 0xE0041018 " + Sim::Hex(BusWord, 8), "OUT 32 0x0080 0xB000AFBC"}));
}

// The OS moved the configuration window (or turned it off) under SMM: every chipset handler reads
// MSR 0xC0010058 first, finds it other than the set-up did, reports it (test point 0xAFC6) and
// makes no other access at all, through either window.
TEST_F(Handlers, WindowMovedOrDisabledSkipsEveryHandler) {
  const struct {
    const char* Name;
    HandlerFn Handler;
  } Cases[] = {{"S3/S4", Quarl::SleepEntryHandler}, {"S5", Quarl::SoftOffEntryHandler},
               {"0xB3", Quarl::SwSmiB3Handler}, {"0xB4", Quarl::SwSmiB4Handler}};
  const uint64_t Msrs[] = {0xD0000001ull, 0xE0000000ull /* disabled */, 0x1E0000001ull};
  for (const uint64_t Msr : Msrs) {
    for (const auto& C : Cases) {
      SCOPED_TRACE(std::string(C.Name) + " " + Sim::Hex(Msr));
      Rebuild(kRegisterSeeds[0]);
      B().Msrs[kMsrMmioCfgBase] = Msr;
      const auto Registers = Chip().Snapshot();
      B().ClearTrace();
      EXPECT_EQ(Call(C.Handler), EFI_SUCCESS);
      std::vector<std::string> Lines;
      for (const Sim::TraceRecord& T : B().Trace()) {
        const std::string Line = B().FormatRecord(T);
        Lines.push_back(Line.substr(Line.find(' ') + 1));
      }
      EXPECT_EQ(Lines, (std::vector<std::string>{"RDMSR 64 0xC0010058 " + Sim::Hex(Msr, 16), "OUT 32 0x0080 0xB000AFC6"}));
      EXPECT_EQ(Chip().Snapshot(), Registers);
      EXPECT_TRUE(B().Violations.empty());
    }
  }
}

// The OS renumbered the bridge to bus 0x20: S3/S4 entry, S5 entry and 0xB4 read register 0x19,
// find a bus other than the record's (4) and make no access to bus 0x20's function; 0xB3 gives
// the bridge the record's bus numbers itself, programs the chipset there and puts the OS's
// numbers back.
TEST_F(Handlers, BridgeRenumberedByTheOsKeepsEveryHandlerOffTheNewBus) {
  const struct {
    const char* Name;
    HandlerFn Handler;
  } Cases[] = {{"S3/S4", Quarl::SleepEntryHandler}, {"S5", Quarl::SoftOffEntryHandler},
               {"0xB3", Quarl::SwSmiB3Handler}, {"0xB4", Quarl::SwSmiB4Handler}};
  const uint64_t NewBus = kEcam + (uint64_t{0x20} << 20);
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    LoadRecord();
    Board->Bridge.SetBusNumbers(0, 0x20, 0x20);
    Chip().Set(0x13E0004C, 0);
    Chip().SmuRequests.clear();
    Board->Bridge.Control54Writes.clear();
    B().ClearTrace();
    Sim::DebugLog Log;
    EXPECT_EQ(Call(C.Handler), EFI_SUCCESS);
    for (const Access& A : MemoryAccesses(B())) {
      EXPECT_FALSE(A.Address >= NewBus && A.Address < NewBus + 0x1000) << A;
    }
    EXPECT_EQ(Board->Bridge.Dword(0x18) & 0x00FFFFFF, 0x00202000u);
    if (C.Handler == Quarl::SwSmiB3Handler) {
      EXPECT_EQ(Chip().Peek(0x13E0004C) & 0x10, 0x10u);  // programmed on bus 4
      continue;
    }
    EXPECT_EQ(Log.Count("[ZQH]Chipset bus %x is not the chipset's bus %x, chipset program skipped\n"), 1u);
    EXPECT_TRUE(Chip().SmuRequests.empty());
    if (C.Handler != Quarl::SwSmiB4Handler) {
      ASSERT_EQ(Board->Bridge.Control54Writes.size(), 2u);  // register 0x54 still held at 0 and restored
      EXPECT_EQ(Board->Bridge.Byte(0x54), 0x13);
    }
  }
}

TEST_F(Handlers, ControllerTurnedOffForWantOfDevicesStaysOff) {
  // Controller 1 of the board has no device and DisableWhenNoDevice set.
  EXPECT_EQ(Call(Quarl::SwSmiB3Handler), EFI_SUCCESS);
  EXPECT_EQ(Quarl::mChipsetConfig[kBlock1], 0);
  EXPECT_EQ(Board->Config.Record[kBlock1], 1);
  EXPECT_EQ(Writes(0x13E10E84), (std::vector<uint32_t>{SetField(SeedValue, 0xFF, 0x43)}));

  Chip().Accesses.clear();
  EXPECT_EQ(Call(Quarl::SwSmiB4Handler), EFI_SUCCESS);
  EXPECT_EQ(AccessesIn(0x03200000, 0x03300000), 0u);
  EXPECT_FALSE(Writes(0x03101800).empty());  // controller 0 still programmed

  Chip().Accesses.clear();
  const uint32_t Base = Chip().Peek(0x03200000);
  EXPECT_EQ(Call(Quarl::SwSmiB3Handler), EFI_SUCCESS);
  EXPECT_EQ(Writes(0x13E10E84), (std::vector<uint32_t>{SetField(SeedValue, 0xFF, 0x43)}));  // turned off again
  EXPECT_EQ(Writes(0x03200000), (std::vector<uint32_t>{SetBits(Base, 0x1), SetBits(Base, 0x801)}));
  EXPECT_EQ(AccessesIn(0x03200000, 0x03300000), 4u);  // nothing but the two turn-off updates
  EXPECT_EQ(Quarl::mChipsetConfig[kBlock1], 0);
}

TEST_F(Handlers, NullHandlerTouchesNothing) {
  const size_t From = B().Trace().size();
  EXPECT_EQ(Call(Quarl::SwSmiNullHandler), EFI_SUCCESS);
  EXPECT_EQ(B().Trace().size(), From);
}

TEST_F(Handlers, TablesEndWithANullEntry) {
  EXPECT_EQ(Quarl::mSwSmiB3Table[0], &Quarl::ZqhQuarlXhciGlobalProgram);
  EXPECT_EQ(Quarl::mSwSmiB3Table[1], &Quarl::ZqhQuarlXhciControllerProgram);
  EXPECT_EQ(Quarl::mSwSmiB3Table[2], nullptr);
  EXPECT_EQ(Quarl::mSwSmiB4Table[0], &Quarl::ZqhQuarlXhciPortProgram);
  EXPECT_EQ(Quarl::mSwSmiB4Table[1], nullptr);
}

}  // namespace
}  // namespace ChipsetTest
