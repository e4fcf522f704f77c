// SPDX-License-Identifier: BSD-2-Clause-Patent
// Polls fast-forwarded by the bus give exactly what the same polls access by access give: every
// example (and the built-in default) runs both ways, and the report, the JSON and the trace
// come out byte for byte the same. The traces, up to hundreds of megabytes, are compared by
// their length and a hash taken as fwsim writes them into a pipe.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "Simulator/Hardware/Bus.h"
#include "Tests/Fwsim/FwsimFixture.h"

namespace {

struct Digest {
  uint64_t Bytes = 0;
  uint64_t Hash = 0xCBF29CE484222325ull;  // FNV-1a
  uint64_t Lines = 0;
  bool operator==(const Digest&) const = default;
};

// What fwsim writes to the named pipe Path, read by a thread of its own.
class PipeDigest {
 public:
  explicit PipeDigest(const std::string& Path) : Path_(Path) {
    if (mkfifo(Path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + Path);
    Reader_ = std::thread([this] {
      const int Fd = open(Path_.c_str(), O_RDONLY);
      if (Fd < 0) return;
      char Buffer[1 << 16];
      for (;;) {
        const ssize_t N = read(Fd, Buffer, sizeof Buffer);
        if (N <= 0) break;
        for (ssize_t I = 0; I < N; ++I) {
          D_.Hash = (D_.Hash ^ static_cast<unsigned char>(Buffer[I])) * 0x100000001B3ull;
          D_.Lines += Buffer[I] == '\n';
        }
        D_.Bytes += static_cast<uint64_t>(N);
      }
      close(Fd);
    });
  }
  // Once fwsim is done: a run that never opened the pipe gets an empty digest.
  Digest Finish() {
    const int Fd = open(Path_.c_str(), O_WRONLY | O_NONBLOCK);
    if (Fd >= 0) close(Fd);
    Reader_.join();
    std::filesystem::remove(Path_);
    return D_;
  }
  ~PipeDigest() {
    if (Reader_.joinable()) (void)Finish();
  }

 private:
  std::string Path_;
  Digest D_;
  std::thread Reader_;
};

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
    const std::string Tag = Fast ? "fast" : "slow";
    const std::string Json = TempPath(Tag + ".json");
    const std::string TracePipe = TempPath(Tag + ".trace");
    std::vector<std::string> Args{"--json", Json, "--trace", TracePipe};
    if (Name != "built-in default") {
      Args.insert(Args.begin(), {"--scenario", (std::filesystem::path(FW_SOURCE_DIR) / "Examples" / (Name + ".json")).string()});
    }
    PipeDigest Trace(TracePipe);
    Outputs O{Run(Args), {}, {}};
    O.Trace = Trace.Finish();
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
