// SPDX-License-Identifier: BSD-2-Clause-Patent
// The debug output back-end table, its probe, and the three back-ends' operations.
#include "QuarlSmm/DebugBackEnds.h"
#include "QuarlSmm/HobList.h"
#include "Simulator/Firmware/HobListBuilder.h"
#include "Tests/QuarlSmm/QuarlSmmFixture.h"

namespace QuarlSmmTesting {
namespace {

// A COM1 line status register that shows "transmitter empty" from a given read on.
class Com1 : public Sim::Device {
 public:
  explicit Com1(uint64_t ReadyFromRead) : ReadyFrom(ReadyFromRead) {}
  bool IoRead(uint16_t Port, unsigned, uint64_t& Value) override {
    if (Port != 0x3FD) return false;
    ++StatusReads;
    // The count includes every read, so with ReadyFrom 2000 reads 1 to 1999 return 0x01 and read
    // 2000 onward return 0x60; with ReadyFrom 0 the ready value is never returned.
    Value = (ReadyFrom != 0 && StatusReads >= ReadyFrom) ? 0x60 : 0x01;
    return true;
  }
  bool IoWrite(uint16_t Port, unsigned, uint64_t Value) override {
    // Only writes to the data port are recorded; any other port returns false, so this device does
    // not claim the access.
    if (Port != 0x3F8) return false;
    Sent.push_back(static_cast<uint8_t>(Value));
    return true;
  }
  uint64_t ReadyFrom;  // 0: never
  uint64_t StatusReads = 0;
  std::vector<uint8_t> Sent;
};

class DebugBackEndsTest : public QuarlSmmTest {};

// Back-ends whose operations only record that they were called.
std::vector<std::string> gCalls;
// Indexed by the template argument N of the fakes below; each case copies its presence flags here
// before running the probe.
bool gPresent[3];
template <int N>
BOOLEAN FakeDetect() {
  gCalls.push_back("Detect" + std::to_string(N));
  return gPresent[N];
}
template <int N>
VOID FakeConstruct() {
  gCalls.push_back("Construct" + std::to_string(N));
}
const Quarl::DebugBackEnd kFake0 = {FakeDetect<0>, FakeConstruct<0>, nullptr, nullptr};
const Quarl::DebugBackEnd kFake1 = {FakeDetect<1>, FakeConstruct<1>, nullptr, nullptr};
const Quarl::DebugBackEnd kFake2 = {FakeDetect<2>, FakeConstruct<2>, nullptr, nullptr};
// The null entry ends the probe's walk over the table.
const Quarl::DebugBackEnd* const kFakeTable[] = {&kFake0, &kFake1, &kFake2, nullptr};

TEST_F(DebugBackEndsTest, TableOrderAndNoBackEndAnswersTheProbe) {
  EXPECT_EQ(Quarl::mDebugBackEnds[0], &Quarl::mPort80StringBackEnd);
  EXPECT_EQ(Quarl::mDebugBackEnds[1], &Quarl::mDebugRegisterBackEnd);
  EXPECT_EQ(Quarl::mDebugBackEnds[2], &Quarl::mSerialBackEnd);
  EXPECT_EQ(Quarl::mDebugBackEnds[3], nullptr);
  // On this platform none of the three real back-ends detects anything.
  for (int I = 0; I < 3; ++I) EXPECT_FALSE(Quarl::mDebugBackEnds[I]->Detect()) << I;
  UINT64 Value = 5;
  EXPECT_FALSE(Quarl::mPort80StringBackEnd.Query(&Value));
  EXPECT_FALSE(Quarl::mSerialBackEnd.Query(&Value));
  // A Query that answers false leaves Value as it was.
  EXPECT_EQ(Value, 5u);
  Quarl::DebugBackEndsInit();
  EXPECT_TRUE(P.bus.Trace().empty());  // the probe touches no hardware
}

TEST_F(DebugBackEndsTest, ProbeDetectsInOrderAndConstructsOnlyWhatIsPresent) {
  struct Case {
    bool Present[3];
    std::vector<std::string> Calls;
  };
  const Case Cases[] = {
      {{false, false, false}, {"Detect0", "Detect1", "Detect2"}},
      {{false, true, false}, {"Detect0", "Detect1", "Detect2", "Detect0", "Detect1", "Construct1", "Detect2"}},
  };
  for (const Case& C : Cases) {
    gCalls.clear();
    std::copy(C.Present, C.Present + 3, gPresent);
    Quarl::DebugBackEndsInitTable(kFakeTable);
    EXPECT_EQ(gCalls, C.Calls);
  }
}

TEST_F(DebugBackEndsTest, ProbeOfATableLongerThanItsIndexStopsAfter256Entries) {
  // 300 entries and no null among the first 256: the 8-bit index ends each walk at entry 255.
  std::vector<const Quarl::DebugBackEnd*> Long(300, &kFake1);
  // The terminator sits at index 300, which an 8-bit index never reaches; index 255 wraps to 0 and
  // ends each walk.
  Long.push_back(nullptr);
  gCalls.clear();
  gPresent[1] = true;
  Quarl::DebugBackEndsInitTable(Long.data());
  // Two walks of 256 entries give 512 Detects; only the second walk constructs, giving 256.
  EXPECT_EQ(std::count(gCalls.begin(), gCalls.end(), "Detect1"), 512);
  EXPECT_EQ(std::count(gCalls.begin(), gCalls.end(), "Construct1"), 256);
}

TEST_F(DebugBackEndsTest, Port80StringIsFramed) {
  const UINT8 Text[] = {'O', 'K'};
  Quarl::mPort80StringBackEnd.Write(Text, 2);
  std::vector<std::pair<unsigned, uint64_t>> Out;
  for (const auto& R : TraceOf(Sim::AccessKind::IoWrite)) {
    EXPECT_EQ(R.Address, 0x80u);
    Out.push_back({R.Width, R.Value});
  }
  // Each text byte goes out as its own 8-bit write, between an opening and a closing 32-bit
  // framing word.
  EXPECT_EQ(Out, (std::vector<std::pair<unsigned, uint64_t>>{{32, 0x5F535452}, {8, 'O'}, {8, 'K'}, {32, 0x5F454E44}}));
}

TEST_F(DebugBackEndsTest, SerialWaitsAtMostTwoThousandReadsPerByte) {
  struct Case {
    const char* Name;
    uint64_t ReadyFrom;
    uint64_t Reads;
    std::vector<uint8_t> Sent;
  };
  const Case Cases[] = {
      {"never ready: every byte dropped", 0, 4000, {}},
      {"ready on the 2000th read", 2000, 2001, {'h', 'i'}},  // 2000 for the first byte, 1 for the second
      {"ready on the 2001st read: first byte dropped", 2001, 2001, {'i'}},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    Com1 Port(C.ReadyFrom);
    P.bus.Attach(&Port);
    const UINT8 Text[] = {'h', 'i'};
    Quarl::mSerialBackEnd.Write(Text, 2);
    // Detached in the same iteration because Port is destroyed when the iteration ends.
    P.bus.Detach(&Port);
    EXPECT_EQ(Port.StatusReads, C.Reads);
    EXPECT_EQ(Port.Sent, C.Sent);
  }
}

TEST_F(DebugBackEndsTest, DebugRegisterQueryReadsTheChannelWord) {
  Sim::HobListBuilder Hobs;
  std::vector<uint8_t> Payload(32, 0);
  Payload[0] = 0xCC, Payload[1] = 0x99, Payload[2] = 0x10, Payload[3] = 0xDB;
  // Bytes 24 to 31 hold 0x10 to 0x17, so the little-endian word read at offset 24 is
  // 0x1716151413121110.
  for (int I = 0; I < 8; ++I) Payload[24 + I] = static_cast<uint8_t>(0x10 + I);
  Hobs.AddHeapBuffer({.BufferHandle = 0xA014, .Payload = Payload});
  Hobs.Install(P);
  InstallChipsetConfig();
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);

  UINT64 Value = 0;
  // Query answers true even when nothing is stored, and sets Value to 0.
  EXPECT_TRUE(Quarl::mDebugRegisterBackEnd.Query(&Value));  // DR3 is 0: nothing stored
  EXPECT_EQ(Value, 0u);
  // With DR3 nonzero, Query reads the word from the channel buffer.
  P.bus.Dr3 = 0x1000;
  EXPECT_TRUE(Quarl::mDebugRegisterBackEnd.Query(&Value));
  EXPECT_EQ(Value, 0x1716151413121110ull);
}

TEST_F(DebugBackEndsTest, DebugRegisterQueryWithoutAUsableChannelStillAnswersTrue) {
  struct Case {
    const char* Name;
    bool Buffer;  // a channel buffer: signature in place, 28 payload bytes
  };
  for (const Case& C : {Case{"no channel buffer", false},
                        Case{"buffer too short for the word at bytes 24-31", true}}) {
    SCOPED_TRACE(C.Name);
    FreshDriver D;
    Sim::HobListBuilder Hobs;
    if (C.Buffer) {
      // 28 bytes end before the 8-byte word at offsets 24 to 31 could be complete.
      std::vector<uint8_t> Payload(28, 0x77);
      Payload[0] = 0xCC, Payload[1] = 0x99, Payload[2] = 0x10, Payload[3] = 0xDB;
      Hobs.AddHeapBuffer({.BufferHandle = 0xA014, .Payload = Payload});
    }
    Hobs.Install(D.P);
    ASSERT_EQ(D.RunEntry(), EFI_SUCCESS);
    D.P.bus.Dr3 = 1;
    UINT64 Value = 9;
    EXPECT_TRUE(Quarl::mDebugRegisterBackEnd.Query(&Value));
    // Query still answers true but leaves Value unchanged at 9.
    EXPECT_EQ(Value, 9u);
  }
}

}  // namespace
}  // namespace QuarlSmmTesting
