// SPDX-License-Identifier: BSD-2-Clause-Patent
// The trace written as the run goes (to a stream, with or without the in-memory copy) and the
// listeners that follow the bus.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "Hal/Hal.h"
#include "Simulator/Firmware/Platform.h"

namespace {

void SomeAccesses(Sim::Platform& P) {
  Hal::MmioWrite32(0x00002000, 0x16D8012C);
  P.bus.Mark("between");
  (void)Hal::IoRead8(0x80);
  Hal::WriteMsr(0xC0010058, 0x21);
}

// The streamed lines are the trace's own lines, in order, markers included; with the in-memory
// trace off nothing is kept, yet the stream and the listeners see everything.
TEST(BusTraceStream, StreamedLinesEqualTheTraceWithOrWithoutTheInMemoryCopy) {
  const std::string Expected =
      "100 W 32 0x00002000 0x16D8012C\n"
      "# between\n"
      "600 IN 8 0x0080 0xFF\n"
      "700 WRMSR 64 0xC0010058 0x0000000000000021\n";
  for (const bool Keep : {true, false}) {
    SCOPED_TRACE(Keep ? "kept in memory" : "not kept");
    Sim::Platform P;
    P.bus.Costs.Mmio = 100;
    P.bus.Costs.Io = 500;
    P.bus.TraceEnabled = Keep;
    std::ostringstream Stream;
    P.bus.TraceStream = &Stream;
    struct Seen : Sim::BusListener {
      std::vector<std::string> Items;
      void OnAccess(const Sim::TraceRecord& R) override { Items.push_back(Sim::Bus::FormatRecord(R, {})); }
      void OnMark(uint64_t T, const std::string& Text) override { Items.push_back(std::to_string(T) + " # " + Text); }
    } L;
    P.bus.AddListener(&L);
    SomeAccesses(P);
    P.bus.RemoveListener(&L);
    (void)Hal::IoRead8(0x80);  // after removal: streamed, not seen
    EXPECT_EQ(Stream.str(), Expected + "1200 IN 8 0x0080 0xFF\n");
    EXPECT_EQ(P.bus.TraceLinesWritten(), 5u);
    EXPECT_EQ(L.Items, (std::vector<std::string>{"100 W 32 0x00002000 0x16D8012C", "100 # between",
                                                 "600 IN 8 0x0080 0xFF",
                                                 "700 WRMSR 64 0xC0010058 0x0000000000000021"}));
    std::ostringstream Kept;
    P.bus.WriteTrace(Kept);
    EXPECT_EQ(Kept.str(), Keep ? Expected + "1200 IN 8 0x0080 0xFF\n" : "");
  }
}

}  // namespace
