// SPDX-License-Identifier: BSD-2-Clause-Patent
// The SMRAM watch: each check lists the runs of SMRAM bytes changed since the previous one (or
// since the watch was made), outside the caller's own ranges, and reads SMRAM without the guard
// recording its reads. After the lock the guard tells it the pages stored to: stores by SMM code,
// by the instrument, from outside SMM, and stores into a page that stays writable across a check
// are all found, and the routine that stored first is named.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "Simulator/Firmware/SmmEnvironment.h"
#include "Simulator/Images/SmramGuard.h"
#include "Simulator/Images/SmramWatch.h"

namespace SmramWatchStores {
// A store in a routine of its own, so the watch names it.
__attribute__((noinline)) void StoreDword(void* P, uint32_t V) {
  asm volatile("movl %1, (%0)" : : "r"(P), "r"(V) : "memory");
}
}  // namespace SmramWatchStores

namespace {

using Own = std::vector<std::pair<uint64_t, uint64_t>>;

struct Found {
  uint64_t Offset;
  uint64_t Bytes;
  bool operator==(const Found&) const = default;
};

class SmramWatchTest : public ::testing::Test {
 protected:
  Sim::Platform P;
  Sim::SmmEnvironment Smm{P};

  void SetUp() override { Smm.LockSmram(); }
  uint8_t* At(uint64_t Offset) { return reinterpret_cast<uint8_t*>(Smm.smram.Base() + Offset); }
  // A store by SMM code: each byte becomes its old value plus one, so every byte changes.
  void Store(uint64_t Offset, uint64_t Bytes) {
    Sim::SmramGuard::SmmScope InSmm;
    for (uint64_t I = 0; I < Bytes; ++I) At(Offset)[I] = static_cast<uint8_t>(At(Offset)[I] + 1);
  }
  std::vector<Found> Check(Sim::SmramWatch& W, const Own& Mine = {}) {
    std::vector<Found> Out;
    for (const Sim::SmramWatch::Change& C : W.Check(Mine)) Out.push_back({C.Address - Smm.smram.Base(), C.Bytes});
    return Out;
  }
  Own Owned(std::vector<std::pair<uint64_t, uint64_t>> Offsets) {
    for (auto& [B, N] : Offsets) B += Smm.smram.Base();
    return Offsets;
  }
};

TEST_F(SmramWatchTest, NothingStoredNothingFound) {
  {
    Sim::SmramGuard::InstrumentScope Filling;  // SMRAM holds something other than zeros
    for (uint64_t I = 0; I < Smm.smram.RegionSize(); I += 97) At(I)[0] = static_cast<uint8_t>(I);
  }
  Sim::SmramWatch W(Smm.smram.Base(), Smm.smram.RegionSize());
  EXPECT_TRUE(Check(W).empty());
  {
    Sim::SmramGuard::SmmScope InSmm;
    At(0x1000)[0] = At(0x1000)[0];  // a store of the same value changes nothing
  }
  EXPECT_TRUE(Check(W).empty());
  EXPECT_TRUE(P.bus.Hazards.empty());  // the watch's reads are the instrument's
}

TEST_F(SmramWatchTest, StoresAreFoundAsRunsOfChangedBytes) {
  const uint64_t Last = Smm.smram.RegionSize();
  struct Case {
    const char* Name;
    std::vector<std::pair<uint64_t, uint64_t>> Stores;  // offset, bytes
    std::vector<Found> Expect;
  };
  const std::vector<Case> Cases = {
      {"one dword", {{0x1230, 4}}, {{0x1230, 4}}},
      {"one byte at the first and the last byte", {{0, 1}, {Last - 1, 1}}, {{0, 1}, {Last - 1, 1}}},
      {"across a page boundary", {{0x1FF9, 14}}, {{0x1FF9, 14}}},
      {"adjacent stores join", {{0x3000, 3}, {0x3003, 5}}, {{0x3000, 8}}},
      {"a byte apart stay apart", {{0x4000, 2}, {0x4003, 2}}, {{0x4000, 2}, {0x4003, 2}}},
      {"pages apart, out of order", {{0x9000, 8}, {0x5008, 1}}, {{0x5008, 1}, {0x9000, 8}}},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    Sim::SmramWatch W(Smm.smram.Base(), Smm.smram.RegionSize());
    for (const auto& [Offset, Bytes] : C.Stores) Store(Offset, Bytes);
    EXPECT_EQ(Check(W), C.Expect);
  }
  EXPECT_TRUE(P.bus.Hazards.empty());
}

TEST_F(SmramWatchTest, StoresInsideOwnRangesAreNotReported) {
  struct Case {
    const char* Name;
    std::vector<std::pair<uint64_t, uint64_t>> Own;  // offset, bytes
    std::vector<Found> Expect;                        // of a store of 0x40 bytes at 0x2000
  };
  const std::vector<Case> Cases = {
      {"all owned", {{0x1F00, 0x200}}, {}},
      {"exactly owned", {{0x2000, 0x40}}, {}},
      {"middle owned", {{0x2010, 0x10}}, {{0x2000, 0x10}, {0x2020, 0x20}}},
      {"two owned ranges", {{0x2000, 8}, {0x2030, 0x100}}, {{0x2008, 0x28}}},
      {"overlapping owned ranges", {{0x2008, 0x10}, {0x2010, 0x10}}, {{0x2000, 8}, {0x2020, 0x20}}},
      {"owned elsewhere", {{0x1000, 0x10}, {0x3000, 0x10}}, {{0x2000, 0x40}}},
      {"empty owned range", {{0x2010, 0}}, {{0x2000, 0x40}}},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    Sim::SmramWatch W(Smm.smram.Base(), Smm.smram.RegionSize());
    Store(0x2000, 0x40);
    EXPECT_EQ(Check(W, Owned(C.Own)), C.Expect);
  }
}

TEST_F(SmramWatchTest, EachCheckSeesOnlyTheStoresSinceThePreviousOne) {
  Sim::SmramWatch W(Smm.smram.Base(), Smm.smram.RegionSize());
  Store(0x1000, 4);
  EXPECT_EQ(Check(W), (std::vector<Found>{{0x1000, 4}}));
  EXPECT_TRUE(Check(W).empty());
  Store(0x1002, 4);  // half over the bytes already seen
  Store(0x8000, 1);
  EXPECT_EQ(Check(W), (std::vector<Found>{{0x1002, 4}, {0x8000, 1}}));
  // An owned store is taken into the reference too: it is not reported later when no longer owned.
  Store(0x6000, 2);
  EXPECT_TRUE(Check(W, Owned({{0x6000, 2}})).empty());
  EXPECT_TRUE(Check(W).empty());
}

TEST_F(SmramWatchTest, TheRoutineThatStoredIsNamed) {
  Sim::SmramWatch W(Smm.smram.Base(), Smm.smram.RegionSize());
  EXPECT_TRUE(W.Tracked());
  {
    Sim::SmramGuard::SmmScope InSmm;
    SmramWatchStores::StoreDword(At(0x7010), 0xA5A5A5A5u);
  }
  const std::vector<Sim::SmramWatch::Change> C = W.Check({});
  ASSERT_EQ(C.size(), 1u);
  EXPECT_EQ(C[0].Address, Smm.smram.Base() + 0x7010);
  EXPECT_EQ(C[0].Bytes, 4u);
  EXPECT_EQ(C[0].Routine, "SmramWatchStores::StoreDword");
}

// Every way a byte of SMRAM changes after the lock reaches the check.
TEST_F(SmramWatchTest, StoresFromEveryKindOfCodeAreFound) {
  Sim::SmramWatch W(Smm.smram.Base(), Smm.smram.RegionSize());
  {
    Sim::SmramGuard::SmmScope InSmm;
    (void)*static_cast<volatile uint8_t*>(At(0xA000));  // read first: the page is opened for reading, the store comes after
    At(0xA000)[1] = static_cast<uint8_t>(At(0xA000)[1] + 1);
  }
  {
    Sim::SmramGuard::InstrumentScope Writing;
    At(0xB000)[0] = static_cast<uint8_t>(At(0xB000)[0] + 1);
  }
  At(0xC000)[0] = static_cast<uint8_t>(0x5A);  // from outside SMM: a hazard, and it takes effect
  EXPECT_EQ(Check(W), (std::vector<Found>{{0xA001, 1}, {0xB000, 1}, {0xC000, 1}}));
  EXPECT_EQ(P.bus.Hazards.size(), 1u);  // the write of the byte at 0xC000
  P.bus.Hazards.clear();
  // A scope open across a check: its page stays writable, and a later store to it is still found.
  {
    Sim::SmramGuard::SmmScope InSmm;
    At(0xD000)[0] = static_cast<uint8_t>(At(0xD000)[0] + 1);
    EXPECT_EQ(Check(W), (std::vector<Found>{{0xD000, 1}}));
    At(0xD000)[8] = static_cast<uint8_t>(At(0xD000)[8] + 1);
  }
  EXPECT_EQ(Check(W), (std::vector<Found>{{0xD008, 1}}));
  EXPECT_TRUE(Check(W).empty());
}

// Before the lock nothing faults: each check compares the whole of SMRAM.
TEST(SmramWatchBeforeTheLock, StoresAreFoundWithoutTheGuard) {
  Sim::Platform P;
  Sim::SmmEnvironment Smm{P};
  auto* Base = reinterpret_cast<uint8_t*>(Smm.smram.Base());
  Sim::SmramWatch W(Smm.smram.Base(), Smm.smram.RegionSize());
  EXPECT_FALSE(W.Tracked());
  Base[0x3456] = 0x77;
  std::vector<Sim::SmramWatch::Change> C = W.Check({});
  ASSERT_EQ(C.size(), 1u);
  EXPECT_EQ(C[0].Address, Smm.smram.Base() + 0x3456);
  EXPECT_EQ(C[0].Bytes, 1u);
  // Locked from now on: a store made before the first check after the lock is still found.
  Smm.LockSmram();
  {
    Sim::SmramGuard::SmmScope InSmm;
    Base[0x9000] = 0x11;
  }
  C = W.Check({});
  ASSERT_EQ(C.size(), 1u);
  EXPECT_EQ(C[0].Address, Smm.smram.Base() + 0x9000);
  EXPECT_TRUE(W.Tracked());
}

// Asked to, the guard tracks stores before the lock as well: every store is found, whoever made
// it, also a second store to a page already reported, and none is a hazard; the lock takes over.
TEST(SmramWatchBeforeTheLock, TrackedStoresAreFoundPageByPage) {
  Sim::Platform P;
  Sim::SmmEnvironment Smm{P};
  auto* Base = reinterpret_cast<uint8_t*>(Smm.smram.Base());
  Sim::SmramWatch W(Smm.smram.Base(), Smm.smram.RegionSize(), true);
  EXPECT_TRUE(W.Tracked());
  auto Offsets = [&](const std::vector<Sim::SmramWatch::Change>& C) {
    std::vector<Found> Out;
    for (const Sim::SmramWatch::Change& X : C) Out.push_back({X.Address - Smm.smram.Base(), X.Bytes});
    return Out;
  };
  SmramWatchStores::StoreDword(Base + 0x3454, 0x77000000u);  // only the top byte differs from 0
  EXPECT_EQ(Offsets(W.Check({})), (std::vector<Found>{{0x3457, 1}}));
  Base[0x3460] = 0x11;  // the same page again, after the check
  {
    Sim::SmramGuard::SmmScope InSmm;
    Base[0x5000] = 0x22;
  }
  {
    Sim::SmramGuard::InstrumentScope Writing;
    Base[0x6000] = 0x33;
  }
  const uint32_t Across = 0x44444444u;
  std::memcpy(Base + 0x7FFE, &Across, sizeof Across);  // into two pages
  EXPECT_EQ(Offsets(W.Check({})), (std::vector<Found>{{0x3460, 1}, {0x5000, 1}, {0x6000, 1}, {0x7FFE, 4}}));
  EXPECT_TRUE(W.Check({}).empty());
  EXPECT_TRUE(P.bus.Hazards.empty());
  Smm.LockSmram();
  {
    Sim::SmramGuard::SmmScope InSmm;
    Base[0x9000] = 0x55;
  }
  EXPECT_EQ(Offsets(W.Check({})), (std::vector<Found>{{0x9000, 1}}));
  EXPECT_TRUE(W.Tracked());
}

}  // namespace
