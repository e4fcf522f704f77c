// SPDX-License-Identifier: BSD-2-Clause-Patent
// What a long run keeps of a halt or debug message repeated again and again: one entry with its
// count, whatever the number of repeats, and the repeats since any point of the run counted
// exactly, also when they continue a run of repeats begun before that point.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Simulator/Firmware/DebugLog.h"
#include "Simulator/Hardware/Bus.h"
#include "Simulator/Hardware/PostCodePorts.h"

namespace {

using Runs = std::vector<std::pair<uint32_t, uint64_t>>;

Runs Flat(const std::vector<Sim::PostCodePorts::HaltRun>& H) {
  Runs Out;
  for (const auto& R : H) Out.emplace_back(R.Code, R.Count);
  return Out;
}

// A returning halt as the driver announces it: 0xDEAD on port 0xE0, then the code on 0x80.
void Announce(Sim::Bus& B, uint32_t Code) {
  B.IoWrite(0xE0, 16, 0xDEAD);
  B.IoWrite(0x80, 32, Code);
}

}  // namespace

TEST(RepeatCount, HaltsRepeatedInARowAreCountedNotStored) {
  for (const bool CountOnly : {false, true}) {
    SCOPED_TRACE(CountOnly ? "counting" : "keeping every write");
    Sim::Bus B;
    B.TraceEnabled = false;
    Sim::PostCodePorts Ports(B);
    Ports.CountOnly = CountOnly;
    B.IoWrite(0x80, 32, 0xB000AFB4);  // a test point: always kept
    Announce(B, 0xA0577);
    for (int I = 0; I < 1000; ++I) Announce(B, 0xA13A0297);
    const uint64_t Mark = Ports.HaltsAnnounced;
    for (int I = 0; I < 500; ++I) Announce(B, 0xA13A0297);
    Announce(B, 0xA0606);

    EXPECT_EQ(Ports.HaltsAnnounced, 1502u);
    EXPECT_EQ(Flat(Ports.HaltRuns), (Runs{{0xA0577, 1}, {0xA13A0297, 1500}, {0xA0606, 1}}));
    // Since the mark: the repeats that went on past it, then the last halt.
    EXPECT_EQ(Flat(Ports.HaltsSince(Mark)), (Runs{{0xA13A0297, 500}, {0xA0606, 1}}));
    EXPECT_EQ(Flat(Ports.HaltsSince(0)), Flat(Ports.HaltRuns));
    EXPECT_TRUE(Ports.HaltsSince(Ports.HaltsAnnounced).empty());
    if (CountOnly) {
      // Nothing per halt: only the test point is a write kept.
      EXPECT_TRUE(Ports.HaltCodes.empty());
      ASSERT_EQ(Ports.Writes.size(), 1u);
      EXPECT_EQ(Ports.Writes[0].Value, 0xB000AFB4u);
    } else {
      EXPECT_EQ(Ports.HaltCodes.size(), 1502u);
      EXPECT_EQ(Ports.Writes.size(), 1u + 2 * 1502);
    }
    Ports.Clear();
    EXPECT_EQ(Ports.HaltsAnnounced, 0u);
    EXPECT_TRUE(Ports.HaltRuns.empty());
    EXPECT_TRUE(B.TakeViolations().empty());
  }
}

TEST(RepeatCount, DebugMessagesRepeatedInARowAreCounted) {
  Sim::DebugLog Log;
  Log.CountRepeats = true;
  const uint64_t Args[] = {0x14, 0};
  const uint64_t Other[] = {0x14, 1};
  Log.Add(0x100000, "Service Request %x %x\n", Args, 2);
  for (int I = 0; I < 999; ++I) Log.Add(0x100000, "SMU Assert AccessFlags\n", nullptr, 0);
  const uint64_t Mark = Log.Total();
  Log.Add(0x100000, "SMU Assert AccessFlags\n", nullptr, 0);
  Log.Add(0x100000, "Service Request %x %x\n", Args, 2);
  Log.Add(0x100000, "Service Request %x %x\n", Other, 2);   // other arguments: a message of its own
  Log.Add(0x200000, "Service Request %x %x\n", Other, 2);   // another category: likewise

  EXPECT_EQ(Log.Total(), 1004u);
  ASSERT_EQ(Log.Messages.size(), 5u);
  EXPECT_EQ(Log.Messages[1].Count, 1000u);
  const auto Since = Log.Since(Mark);
  ASSERT_EQ(Since.size(), 4u);
  EXPECT_EQ(Since[0].first, &Log.Messages[1]);
  EXPECT_EQ(Since[0].second, 1u);  // only the repeat after the mark
  for (size_t I = 1; I < Since.size(); ++I) EXPECT_EQ(Since[I].second, 1u);
  EXPECT_EQ(Sim::DebugLog::Render(*Since[2].first), "Service Request 14 1\n");
  EXPECT_EQ(Since[3].first->Category, 0x200000u);

  // Without counting, the log keeps every message as it came (what the driver tests read).
  Sim::DebugLog Every;
  for (int I = 0; I < 3; ++I) Every.Add(1, "same\n", nullptr, 0);
  EXPECT_EQ(Every.Messages.size(), 3u);
  EXPECT_EQ(Every.Total(), 3u);
  EXPECT_EQ(Every.Since(1).size(), 2u);
}
