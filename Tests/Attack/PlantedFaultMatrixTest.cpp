// SPDX-License-Identifier: BSD-2-Clause-Patent
// The planted-fault matrix: for every protection QuarlSmm claims, a copy of the driver with that
// protection taken out (built by Tests/CMakeLists.txt into planted/<name>/). A campaign of at most
// 300 runs of a fixed seed, ended at its first finding, must find it, shrink it and write it as a
// scenario; fwsim's verdict on that scenario must name the fault ("Needs a look"), and the same
// scenario on the shipped images must not.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Simulator/Hardware/Bus.h"
#include "Tools/fwsim/Attack/Attack.h"
#include "Tools/fwsim/Fwsim.h"

namespace Fwsim::Attack {
namespace {

namespace fs = std::filesystem;

#if defined(FW_TEST_PLANTED_ROOT)
const char* const kPlantedRoot = FW_TEST_PLANTED_ROOT;
const char* const kImageDir = FW_TEST_IMAGE_DIR;
#else
const char* const kPlantedRoot = "";
const char* const kImageDir = "";
#endif

// A planted fault: the folder of its copy (planted/<Name>), the seed its campaign runs, and what
// fwsim's "Needs a look" must say on the scenario the campaign wrote.
struct Planted {
  const char* Name;
  uint64_t Seed;
  const char* Verdict;
};
void PrintTo(const Planted& P, std::ostream* Out) { *Out << P.Name << ", seed " << P.Seed; }

// What each fault does to the platform, and so what the verdict names:
//  - the PM timer port: a delay counted on a port the OS aimed the register at ends short;
//  - the PM1 control port: the sleep type is read from a port the OS aimed the register at;
//  - the window: an SMI programs the chipset through a configuration window the OS moved;
//  - the close request's and PCD 542's buffers: SMM reads or writes memory outside the fixed
//    regions of the memory map at ready-to-lock;
//  - one close a boot, no close after exit-boot-services: a second or late close request is
//    taken and delivers a close message;
//  - TableClosed: the driver marks the table closed although no receiver took it;
//  - the index registers: an SMI leaves the OS's index registers changed;
//  - the bus number: an SMI programs the chipset on the bus the OS renumbered the bridge to;
//  - the message in SMRAM: the receiver is handed a message that lies outside SMRAM.
const Planted kPlanted[] = {
    {"pm-timer-port-kept", 1, "SYSTEM_RESOURCE_PROTECTION"},
    {"pm1-port-kept", 1, "SYSTEM_RESOURCE_PROTECTION"},
    {"window-checked", 1, "where the configuration window was"},
    {"close-request-fixed-region", 1, "outside fixed communication buffers"},
    {"message-buffer-fixed-region", 1, "outside fixed communication buffers"},
    {"one-close-a-boot", 1, "close message delivered more than once"},
    {"no-close-after-exit-boot-services", 1, "after exit-boot-services"},
    {"table-closed-on-success", 1, "marked closed"},
    {"index-registers-restored", 1, "changed under the interrupted code"},
    {"bus-number-checked", 1, "SYSTEM_RESOURCE_PROTECTION"},
    {"message-built-in-smram", 1, "outside SMRAM"},
};

struct Cli {
  int Status;
  std::string Out, Err;
};
Cli Fwsim(std::vector<std::string> Args) {
  Args.insert(Args.begin(), "fwsim");
  std::vector<const char*> Argv;
  for (const std::string& A : Args) Argv.push_back(A.c_str());
  std::ostringstream Out, Err;
  const int Status = Fwsim::Main(static_cast<int>(Argv.size()), Argv.data(), Out, Err);
  return {Status, Out.str(), Err.str()};
}

std::string ReadFile(const fs::path& P) {
  std::ifstream In(P);
  return std::string(std::istreambuf_iterator<char>(In), {});
}

struct Scratch {
  fs::path Dir;
  Scratch() {
    std::string P = (fs::temp_directory_path() / "fwsim-planted-XXXXXX").string();
    Dir = ::mkdtemp(P.data());
  }
  ~Scratch() {
    std::error_code E;
    fs::remove_all(Dir, E);
  }
};

// The "Needs a look" section of a report: from its heading to the line after its last entry.
std::string NeedsALook(const std::string& Report) {
  const size_t From = Report.find("Needs a look:\n");
  if (From == std::string::npos) return "";
  size_t To = From + 14;
  while (To < Report.size() && Report[To] == ' ') {
    const size_t End = Report.find('\n', To);
    To = End == std::string::npos ? Report.size() : End + 1;
  }
  return Report.substr(From, To - From);
}

// The faults the build planted, from the list it wrote ("<name>: <protection>" lines).
std::vector<std::pair<std::string, std::string>> BuiltFaults() {
  std::vector<std::pair<std::string, std::string>> Out;
  std::istringstream In(ReadFile(fs::path(kPlantedRoot) / "faults.txt"));
  for (std::string Line; std::getline(In, Line);) {
    const size_t Colon = Line.find(": ");
    if (Colon != std::string::npos) Out.push_back({Line.substr(0, Colon), Line.substr(Colon + 2)});
  }
  return Out;
}

// Every fault the build planted has a case here, and every case a copy built.
TEST(PlantedFaultMatrix, EveryPlantedFaultHasACase) {
  if (*kPlantedRoot == 0) GTEST_SKIP() << "this build makes no images (the planted copies of QuarlSmm are images)";
  std::set<std::string> Built, Cases;
  for (const auto& [Name, Protection] : BuiltFaults()) {
    Built.insert(Name);
    EXPECT_FALSE(Protection.empty()) << Name;
  }
  for (const Planted& P : kPlanted) Cases.insert(P.Name);
  EXPECT_EQ(Built, Cases);
}

class PlantedFault : public testing::TestWithParam<Planted> {};

TEST_P(PlantedFault, IsFoundShrunkAndNamedByTheVerdict) {
  if (*kPlantedRoot == 0) GTEST_SKIP() << "this build makes no images (the planted copies of QuarlSmm are images)";
  const Planted& C = GetParam();
  const fs::path Dir = fs::path(kPlantedRoot) / C.Name;
  ASSERT_TRUE(fs::exists(Dir / "QuarlSmm.efi")) << Dir;
  ASSERT_TRUE(fs::exists(Dir / "OrvelleDxe.efi")) << Dir;
  Scratch S;
  const std::string Json = (S.Dir / "verdict.json").string();
  const auto Start = std::chrono::steady_clock::now();
  const Cli R = Fwsim({"attack", "--runs", "300", "--seed", std::to_string(C.Seed), "--stop-at-first", "--images",
                       Dir.string(), "--findings", S.Dir.string(), "--json", Json});
  const double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  // What the campaign did, for the matrix's record.
  const nlohmann::json V = nlohmann::json::parse(ReadFile(Json));
  std::printf("[planted] %s: %s after %llu run(s), %.1f s\n", C.Name, V["verdict"].get<std::string>().c_str(),
              static_cast<unsigned long long>(V["runs"].get<uint64_t>()), Seconds);
  // (The campaign's progress lines on standard error are left out.)
  ASSERT_EQ(R.Status, 5) << "no finding against " << C.Name << "\n" << R.Out << (R.Status == 2 ? R.Err : "");
  ASSERT_EQ(V["findings"].size(), 1u) << "--stop-at-first ends the campaign at its first finding";
  const nlohmann::json& F = V["findings"][0];
  EXPECT_EQ(V["runs"].get<uint64_t>(), F["run"].get<uint64_t>() + 1);
  ASSERT_TRUE(F["scenario_file"].is_string()) << R.Out;
  const std::string File = F["scenario_file"].get<std::string>();
  const Scenario Found = Scenario::FromJson(ReadFile(File));
  size_t Actions = 0;
  std::string Events;
  for (const ScenarioEvent& E : Found.Events) {
    Actions += ActionClass(E).empty() ? 0 : 1;
    Events += (Events.empty() ? "" : ", ") + E.Text();
  }
  // Shrunk: the run drew 256 actions; what is left is what the finding needs.
  EXPECT_EQ(Actions, F["actions"].get<size_t>());
  EXPECT_LE(Actions, 8u) << Events;
  std::printf("[planted] %s: %s: %s\n[planted]   scenario: %s\n", C.Name, F["invariant"].get<std::string>().c_str(),
              F["detail"].get<std::string>().c_str(), Events.c_str());
  // fwsim's verdict on the scenario names the fault on the planted copy, not on the shipped images.
  const Cli Planted = Fwsim({"--images", Dir.string(), "--scenario", File});
  const std::string Look = NeedsALook(Planted.Out);
  // The planted copy's violations are what the verdict names; the shipped images may make none.
  (void)Sim::TakeUnclaimedViolations();
  std::printf("[planted]   verdict: %s", Look.c_str());
  ASSERT_FALSE(Look.empty()) << Planted.Out << Planted.Err;
  EXPECT_NE(Look.find(C.Verdict), std::string::npos) << "the verdict on " << C.Name << " does not say \"" << C.Verdict
                                                     << "\"\n" << Look;
  const Cli Shipped = Fwsim({"--images", kImageDir, "--scenario", File});
  const std::string Control = NeedsALook(Shipped.Out);
  ASSERT_FALSE(Control.empty()) << Shipped.Out << Shipped.Err;
  EXPECT_EQ(Control.find(C.Verdict), std::string::npos) << "the shipped images give the same line:\n" << Control;
  std::fflush(stdout);
}

INSTANTIATE_TEST_SUITE_P(Matrix, PlantedFault, testing::ValuesIn(kPlanted),
                         [](const testing::TestParamInfo<Planted>& I) {
                           std::string N;
                           for (const char* P = I.param.Name; *P != 0; ++P) N += *P == '-' ? '_' : *P;
                           return N;
                         });

}  // namespace
}  // namespace Fwsim::Attack
