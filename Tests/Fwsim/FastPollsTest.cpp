// SPDX-License-Identifier: BSD-2-Clause-Patent
// Polls fast-forwarded by the bus give exactly what the same polls access by access give: every
// example (and the built-in default) runs both ways, and the report, the JSON and the trace
// come out byte for byte the same. The traces, up to hundreds of megabytes, are compared by
// their length, lines and hash, each file removed once read.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "Simulator/Hardware/Bus.h"
#include "Tests/Fwsim/FwsimFixture.h"

namespace {

struct Digest {
  uint64_t Bytes = 0;
  uint64_t Hash = 0xCBF29CE484222325ull;  // FNV-1a
  uint64_t Lines = 0;
  bool operator==(const Digest&) const = default;
};

// The length, lines and hash of a file, read a block at a time; the file is removed.
Digest DigestOf(const std::string& Path) {
  Digest D;
  std::ifstream In(Path, std::ios::binary);
  std::vector<char> Buffer(1 << 16);
  while (In.read(Buffer.data(), static_cast<std::streamsize>(Buffer.size())) || In.gcount() > 0) {
    const std::streamsize N = In.gcount();
    for (std::streamsize I = 0; I < N; ++I) {
      D.Hash = (D.Hash ^ static_cast<unsigned char>(Buffer[static_cast<size_t>(I)])) * 0x100000001B3ull;
      D.Lines += Buffer[static_cast<size_t>(I)] == '\n';
    }
    D.Bytes += static_cast<uint64_t>(N);
  }
  std::filesystem::remove(Path);
  return D;
}

struct Outputs {
  FwsimRun Run;
  std::string Json;
  Digest Trace;
};

class FastPolls : public FwsimFixture, public ::testing::WithParamInterface<std::string> {
 protected:
  void TearDown() override {
    Sim::Bus::FastPolls = true;
    FwsimFixture::TearDown();
  }
  Outputs RunWith(bool Fast, const std::string& Name) {
    Sim::Bus::FastPolls = Fast;
    SetUp();  // fresh drivers for each run
    // The same paths both ways: the report names them.
    const std::string Json = TempPath("run.json");
    const std::string Trace = TempPath("run.trace");
    std::vector<std::string> Args{"--json", Json, "--trace", Trace};
    if (Name != "built-in default") {
      Args.insert(Args.begin(), {"--scenario", (std::filesystem::path(FW_SOURCE_DIR) / "Examples" / (Name + ".json")).string()});
    }
    Outputs O{Run(Args), {}, {}};
    O.Trace = DigestOf(Trace);
    O.Json = Read(Json);
    return O;
  }
};

TEST_P(FastPolls, GiveTheReportJsonAndTraceOfPollsOneByOne) {
  const Outputs Slow = RunWith(false, GetParam());
  const Outputs Fast = RunWith(true, GetParam());
  EXPECT_EQ(Fast.Run.Status, Slow.Run.Status);
  EXPECT_EQ(Fast.Run.Out, Slow.Run.Out);
  EXPECT_EQ(Fast.Run.Err, Slow.Run.Err);
  EXPECT_FALSE(Slow.Json.empty());
  EXPECT_EQ(Fast.Json, Slow.Json);
  EXPECT_GT(Slow.Trace.Lines, 0u);
  EXPECT_EQ(Fast.Trace.Bytes, Slow.Trace.Bytes);
  EXPECT_EQ(Fast.Trace.Lines, Slow.Trace.Lines);
  EXPECT_EQ(Fast.Trace.Hash, Slow.Trace.Hash);
}

std::vector<std::string> Examples() {
  std::vector<std::string> Names{"built-in default"};
  for (const auto& E : std::filesystem::directory_iterator(std::filesystem::path(FW_SOURCE_DIR) / "Examples")) {
    if (E.path().extension() == ".json") Names.push_back(E.path().stem().string());
  }
  std::sort(Names.begin() + 1, Names.end());
  return Names;
}

INSTANTIATE_TEST_SUITE_P(Examples, FastPolls, ::testing::ValuesIn(Examples()),
                         [](const ::testing::TestParamInfo<std::string>& I) {
                           std::string N = I.param;
                           for (char& C : N) {
                             if (!std::isalnum(static_cast<unsigned char>(C))) C = '_';
                           }
                           return N;
                         });

}  // namespace
