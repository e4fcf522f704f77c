// SPDX-License-Identifier: BSD-2-Clause-Patent
// The images do what the host build does: fwsim compare of the two runs' facts finds no difference
// on the default scenario and on every example, their SMRAM block accounted for by name; and the
// summary of an image run names what the host build's names.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "Tests/Images/ImageFiles.h"
#include "Tools/fwsim/Fwsim.h"

namespace {

struct Ran {
  int Status;
  std::string Out, Err;
};

Ran RunFwsim(const std::vector<std::string>& Args) {
  std::vector<const char*> Argv{"fwsim"};
  for (const std::string& A : Args) Argv.push_back(A.c_str());
  std::ostringstream Out, Err;
  const int Status = Fwsim::Main(static_cast<int>(Argv.size()), Argv.data(), Out, Err);
  return {Status, Out.str(), Err.str()};
}

std::string Temp(const std::string& Name) {
  return (std::filesystem::temp_directory_path() / ("fwsim-image-compare-" + std::to_string(getpid()) + "-" + Name)).string();
}

TEST(ImageCompare, HostBuildAndImagesAgreeOnEveryExample) {
  SKIP_WITHOUT_IMAGES();
  std::vector<std::string> Scenarios = {""};
  for (const auto& F : std::filesystem::directory_iterator(std::string(FW_SOURCE_DIR) + "/Examples")) {
    if (F.path().extension() == ".json") Scenarios.push_back(F.path().string());
  }
  ASSERT_GE(Scenarios.size(), 22u);
  const std::string Host = Temp("host.json"), Image = Temp("image.json");
  for (const std::string& S : Scenarios) {
    SCOPED_TRACE(S.empty() ? "built-in default" : S);
    std::vector<std::string> Args;
    if (!S.empty()) Args = {"--scenario", S};
    std::vector<std::string> HostArgs = Args, ImageArgs = Args;
    HostArgs.insert(HostArgs.end(), {"--json", Host});
    ImageArgs.insert(ImageArgs.end(), {"--images", ImageFiles::Dir(), "--json", Image});
    const Ran H = RunFwsim(HostArgs), I = RunFwsim(ImageArgs);
    ASSERT_EQ(H.Status, I.Status) << H.Err << I.Err;
    // The same findings, in the same words.
    auto Summary = [](const std::string& Report) {
      const size_t From = Report.find("Needs a look:");
      return Report.substr(From, Report.find("\n== ", From) - From);
    };
    EXPECT_EQ(Summary(H.Out), Summary(I.Out));
    const Ran C = RunFwsim({"compare", Host, Image});
    EXPECT_EQ(C.Status, 0) << C.Out << C.Err;
    EXPECT_NE(C.Out.find("\nequal: "), std::string::npos) << C.Out;
    // The image's SMRAM block is named, not the whole pool left out (an image the SMM core
    // unloaded has no block left).
    const bool Unloaded = C.Out.find("unloaded") != std::string::npos || H.Out.find("Unloaded: QuarlSmm") != std::string::npos;
    if (!Unloaded) {
      EXPECT_NE(C.Out.find("SMRAM addresses of B past its QuarlSmm image's block ("), std::string::npos) << C.Out;
    }
  }
  std::filesystem::remove(Host);
  std::filesystem::remove(Image);
}

// The compare of host build and images is not blind: the image run's facts with one SMRAM address
// moved by a byte, or without its image block's name, differ.
TEST(ImageCompare, TheImageBlockIsAllThatIsTakenOut) {
  SKIP_WITHOUT_IMAGES();
  const std::string Host = Temp("host2.json"), Image = Temp("image2.json"), Edited = Temp("edited.json");
  ASSERT_EQ(RunFwsim({"--json", Host}).Status, 0);
  ASSERT_EQ(RunFwsim({"--images", ImageFiles::Dir(), "--json", Image}).Status, 0);
  std::ifstream In(Image);
  const nlohmann::json J = nlohmann::json::parse(In);
  size_t Entry = 0;
  while (J["events"][Entry]["name"] != "QuarlSmm entry") ++Entry;
  auto DiffersWhen = [&](void (*Edit)(nlohmann::json&, size_t)) {
    nlohmann::json E = J;
    Edit(E, Entry);
    std::ofstream(Edited) << E.dump();
    return RunFwsim({"compare", Host, Edited}).Status;
  };
  EXPECT_EQ(DiffersWhen([](nlohmann::json& E, size_t I) { E["events"][I]["details"]["s3_library"]["pcd_539"] = E["events"][I]["details"]["s3_library"]["pcd_539"].get<uint64_t>() + 1; }), 1);
  EXPECT_EQ(DiffersWhen([](nlohmann::json& E, size_t I) { E["events"][I]["details"].erase("smm_image_block"); }), 1);
  EXPECT_EQ(DiffersWhen([](nlohmann::json& E, size_t I) { E["events"][I]["pool"]["blocks_after"] = E["events"][I]["pool"]["blocks_after"].get<uint64_t>() + 1; }), 1);
  EXPECT_EQ(DiffersWhen([](nlohmann::json& E, size_t) {}), 0);
  for (const std::string& P : {Host, Image, Edited}) std::filesystem::remove(P);
}

// A driver the volume never dispatches needs a look: with no chipset configuration protocol
// QuarlSmm's SMM run waits for it.
TEST(ImageCompare, ADriverNeverDispatchedNeedsALook) {
  SKIP_WITHOUT_IMAGES();
  const Ran R = RunFwsim({"--fv", std::string(ImageFiles::Dir()) + "/OrvelleQuarl.fv", "--scenario",
                          std::string(FW_SOURCE_DIR) + "/Examples/failed-entry.json"});
  EXPECT_EQ(R.Status, 0) << R.Err;
  const size_t From = R.Out.find("== Summary ==");
  const std::string Summary = R.Out.substr(From, R.Out.find("\n== ", From) - From);
  EXPECT_NE(Summary.find("\n  never dispatched: QuarlSmm (0F1AA6DA-BB3B-4F28-801E-366D3F98A83A): waits for "),
            std::string::npos)
      << Summary;
  EXPECT_EQ(Summary.find("  nothing: "), std::string::npos);
}

}  // namespace
