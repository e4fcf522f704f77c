// SPDX-License-Identifier: BSD-2-Clause-Patent
// Routines in an image run are named from the image's link map, as the host build names its
// own functions, when the map is of that very image; else by the image's name and offset.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Simulator/Images/SmramGuard.h"
#include "Tests/Images/ImageFiles.h"
#include "Tools/fwsim/Report/DriverVariables.h"
#include "Tools/fwsim/Run/ImageDrivers.h"

namespace {

TEST(ImageRoutines, MapNamesReadAsCppNames) {
  struct Case {
    const char* Mangled;
    const char* Name;
  } const Cases[] = {
      {"?QrlMicroDelay@Quarl@@YAXI@Z", "Quarl::QrlMicroDelay"},
      {"?SleepEntry@?A0x9D5F11E7@Quarl@@YAX_N@Z", "Quarl::(anonymous namespace)::SleepEntry"},
      {"?Global4C@ChipsetReg@Quarl@@3QBIB", "Quarl::ChipsetReg::Global4C"},
      {"QuarlSmm", "QuarlSmm"},                      // a C name
      {"??0Frame@Quarl@@QEAA@XZ", "??0Frame@Quarl@@QEAA@XZ"},  // a constructor stays as listed
      {"?Broken", "?Broken"},                        // no end of the name
  };
  for (const Case& C : Cases) EXPECT_EQ(Fwsim::RoutineName(C.Mangled), C.Name) << C.Mangled;
}

// Every function of the map, public or static, is a routine; variables and constants are not.
TEST(ImageRoutines, TheMapListsTheImagesFunctions) {
  SKIP_WITHOUT_IMAGES();
  Fwsim::LinkMap M;
  ASSERT_TRUE(Fwsim::ReadLinkMap(std::string(ImageFiles::Dir()) + "/QuarlSmm.map", &M));
  auto Named = [&](const std::string& Name) {
    for (const auto& [Offset, R] : M.Routines) {
      if (R == Name) return Offset;
    }
    return uint64_t{0};
  };
  const uint64_t Delay = Named("Quarl::QrlMicroDelay");
  ASSERT_NE(Delay, 0u);
  EXPECT_EQ(Delay, M.Symbols.at("?QrlMicroDelay@Quarl@@YAXI@Z"));
  EXPECT_NE(Named("Quarl::(anonymous namespace)::SleepEntry"), 0u);
  uint64_t Config = 0;
  ASSERT_TRUE(M.Find("Quarl", "mMmioCfgBase", &Config));
  EXPECT_EQ(M.Routines.count(Config), 0u) << "a variable is not a routine";
  EXPECT_EQ(Named("Quarl::ChipsetReg::Global4C"), 0u) << "a constant is not a routine";
}

// fwsim --images names the routine an address of the loaded image lies in; with a map of
// another link it keeps the image's name and offset.
TEST(ImageRoutines, ImageRunsNameRoutinesOnlyFromTheirOwnMap) {
  SKIP_WITHOUT_IMAGES();
  const std::string Dir = ImageFiles::Dir();
  Fwsim::LinkMap M;
  ASSERT_TRUE(Fwsim::ReadLinkMap(Dir + "/OrvelleDxe.map", &M));
  ASSERT_GE(M.Routines.size(), 2u);
  // An address inside a routine, past its first byte: the second routine's third byte.
  const auto Second = std::next(M.Routines.begin());
  const uint64_t Offset = Second->first + 2;
  ASSERT_LT(Offset, std::next(Second)->first);
  {
    Sim::Platform P;
    Fwsim::ImageDrivers Images(P, Dir);
    ASSERT_NE(Images.OrvelleImage(), nullptr);
    const uint64_t Base = reinterpret_cast<uint64_t>(Images.OrvelleImage()->Base());
    EXPECT_EQ(Sim::SmramGuard::RoutineAt(Base + Offset), Second->second);
  }
  // The same image with a map whose hash is of another image.
  const std::string Other = testing::TempDir() + "/other-link.map";
  {
    std::ifstream In(Dir + "/OrvelleDxe.map");
    std::string Text((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    const size_t Hash = Text.find("Image SHA-256 is ");
    ASSERT_NE(Hash, std::string::npos);
    const size_t Digit = Hash + 17;
    Text[Digit] = Text[Digit] == '0' ? '1' : '0';
    std::ofstream(Other) << Text;
  }
  Sim::Platform P;
  Fwsim::ImageDrivers Images(P, {Sim::ReadImageFile(Dir + "/OrvelleDxe.efi"), "OrvelleDxe.efi", Other}, {});
  ASSERT_NE(Images.OrvelleImage(), nullptr);
  const uint64_t Base = reinterpret_cast<uint64_t>(Images.OrvelleImage()->Base());
  char Expect[64];
  std::snprintf(Expect, sizeof Expect, "OrvelleDxe+0x%llX", static_cast<unsigned long long>(Offset));
  EXPECT_EQ(Sim::SmramGuard::RoutineAt(Base + Offset), Expect);
  std::filesystem::remove(Other);
}

}  // namespace
