// SPDX-License-Identifier: BSD-2-Clause-Patent
// Virtual time at the run's ceiling (one hour) and past it: the PM timer's and the time-stamp
// counter's counts from nanoseconds stay exact where ns x frequency no longer fits 64 bits.
#include <gtest/gtest.h>

#include "Hal/Hal.h"
#include "Simulator/Firmware/Platform.h"
#include "Simulator/Hardware/QuarlPmIo.h"

namespace {

constexpr uint64_t kHourNs = 3600ull * 1000 * 1000 * 1000;

TEST(LongRunTime, PmTimerAndTscAtOneHourAndAtTheClocksEnd) {
  Sim::Platform P;
  Sim::QuarlPmIo Pm(P.bus);
  // 3600 s at 3,579,545 Hz: 12,886,362,000 ticks, which is 3 x 2^32 + 1,460,112.
  EXPECT_EQ(Pm.TimerAt(kHourNs), 1460112u);
  // (2^64 - 1) ns x 3,579,545 / 10^9 = 66,031,633,181,614,912,... ticks: modulo 2^32, 3,047,538,368.
  EXPECT_EQ(Pm.TimerAt(~0ull), 3047538368u);
  Pm.TimerStart = 0xFFFFFFF0u;
  EXPECT_EQ(Pm.TimerAt(kHourNs), 1460112u - 16u);

  // A run bounded at one hour reads the timer and the TSC just below it; the access that would
  // pass it is refused.
  Pm.TimerStart = 0;
  P.bus.MaxVirtualNs = kHourNs;
  P.bus.TscHz = 2000000000ull;  // ns x Hz passes 2^64 from about 9.2 s on
  P.bus.AdvanceNs(kHourNs - 2 * P.bus.Costs.Io);
  EXPECT_EQ(Hal::IoRead32(0x0808), Pm.TimerAt(kHourNs - P.bus.Costs.Io));
  P.bus.Costs.Tsc = P.bus.Costs.Io;
  EXPECT_EQ(Hal::ReadTsc(), 2 * kHourNs);
  EXPECT_EQ(P.bus.NowNs(), kHourNs);
  EXPECT_THROW(Hal::IoRead32(0x0808), Sim::RunBoundExceeded);
}

}  // namespace
