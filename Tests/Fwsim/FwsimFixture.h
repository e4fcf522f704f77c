// SPDX-License-Identifier: BSD-2-Clause-Patent
// fwsim's command line run in-process, with fresh drivers for each test and temporary files of
// the test's own that go when it ends.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "OrvelleDxe/OrvelleDxe.h"
#include "QuarlSmm/QuarlSmm.h"
#include "Tools/fwsim/Fwsim.h"

struct FwsimRun {
  int Status;
  std::string Out;
  std::string Err;
};

class FwsimFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Orvelle::ResetModuleState();
    Quarl::ResetModuleState();
  }
  void TearDown() override {
    for (const std::string& P : Files_) std::filesystem::remove(P);
  }

  // A file of this test's own in the temporary directory (removed after the test).
  std::string TempPath(const std::string& Name) {
    std::string Test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& C : Test) C = C == '/' ? '-' : C;  // a parameterised test's name holds '/'

    const std::string P = (std::filesystem::temp_directory_path() /
                           ("fwsim-" + Test + "-" + std::to_string(getpid()) + "-" + Name)).string();
    Files_.push_back(P);
    return P;
  }
  std::string WriteScenario(const std::string& Json) {
    const std::string P = TempPath("scenario.json");
    std::ofstream(P) << Json;
    return P;
  }

  static FwsimRun Run(const std::vector<std::string>& Args) {
    std::vector<const char*> Argv{"fwsim"};
    for (const std::string& A : Args) Argv.push_back(A.c_str());
    std::ostringstream Out, Err;
    const int Status = Fwsim::Main(static_cast<int>(Argv.size()), Argv.data(), Out, Err);
    return {Status, Out.str(), Err.str()};
  }
  static std::string Read(const std::string& Path) {
    std::ifstream In(Path, std::ios::binary);
    return {std::istreambuf_iterator<char>(In), {}};
  }

 private:
  std::vector<std::string> Files_;
};
