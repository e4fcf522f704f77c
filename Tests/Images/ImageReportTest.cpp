// SPDX-License-Identifier: BSD-2-Clause-Patent
// fwsim's report reads the drivers' variables (HubConfig, QuarlSmm's copy of the chipset record,
// its SMRAM ranges, window base and heap list) from the loaded images through their link maps,
// so an image run reports them as the host build does; without the image's own map it says
// they are not visible rather than reporting the host build's untouched variables.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Tests/Images/ImageFiles.h"
#include "Tools/fwsim/Report/DriverVariables.h"
#include "Tools/fwsim/Fwsim.h"
#include "Tools/fwsim/Run/ImageDrivers.h"

namespace {

// The report lines drawn from the drivers' variables.
std::vector<std::string> VariableLines(const std::string& Report) {
  static const char* const kPrefixes[] = {
      "HubConfig",        "  NoSetupData",   "  port options",  "  hub options",      "  hub option byte",
      "SMRAM ranges",     "  CpuStart",      "Enhanced configuration window", "Heap list:",
      "mChipsetConfig changes", "  byte 0x", "Delays the programmed sequence requires", "  185 bytes",
      "S3 library:"};
  std::vector<std::string> Out;
  std::istringstream In(Report);
  for (std::string Line; std::getline(In, Line);) {
    for (const char* P : kPrefixes) {
      if (Line.rfind(P, 0) == 0) {
        // SMRAM addresses differ between the builds (the image takes SMRAM of its own).
        if (Line.rfind("S3 library:", 0) == 0) Line = Line.substr(Line.find("configuration window base"));
        Out.push_back(Line);
        break;
      }
    }
  }
  return Out;
}


// The drivers as fwsim --images runs them from Dir, on a platform of their own.
std::string RunImages(const Fwsim::Scenario& S, const std::string& Dir) {
  Sim::Platform P;
  Fwsim::ImageDrivers Images(P, Dir);
  const Fwsim::DriverStart Start = Images.Start();
  std::ostringstream Out;
  Fwsim::RunScenario(P, S, Out, nullptr, &Start);
  return Out.str();
}

TEST(ImageReport, TheDriversVariablesAreReadFromTheImages) {
  SKIP_WITHOUT_IMAGES();
  // XHCI1 has no device: the first 0xB3 turns it off and changes QuarlSmm's copy of the record.
  const Fwsim::Scenario S = Fwsim::Scenario::FromJson(R"({"events": ["smi 0xB3", "smi 0xB3", "sleep S3"]})");
  Sim::Platform HostPlatform;
  std::ostringstream HostOut;
  Fwsim::RunScenario(HostPlatform, S, HostOut);
  const std::vector<std::string> Host = VariableLines(HostOut.str());
  const std::vector<std::string> Image = VariableLines(RunImages(S, ImageFiles::Dir()));
  EXPECT_EQ(Host, Image);
  // What the host build shows, so the comparison is not between two empty reports.
  const std::string Joined = [&] {
    std::string J;
    for (const std::string& L : Image) J += L + "\n";
    return J;
  }();
  EXPECT_NE(Joined.find("HubConfig (185-byte block, bytes the driver filled):\n  NoSetupData (byte 69): 0\n"),
            std::string::npos)
      << Joined;
  EXPECT_NE(Joined.find("Enhanced configuration window: 0xE0000000\n"), std::string::npos) << Joined;
  EXPECT_NE(Joined.find("SMRAM ranges: 1\n"), std::string::npos) << Joined;
  EXPECT_NE(Joined.find("Heap list: published by this driver\n"), std::string::npos) << Joined;
  EXPECT_NE(Joined.find("mChipsetConfig changes:\n  byte 0x"), std::string::npos) << Joined;
  EXPECT_NE(Joined.find("configuration window base 0xE0000000"), std::string::npos) << Joined;
  EXPECT_EQ(Joined.find("not visible"), std::string::npos) << Joined;
}

TEST(ImageReport, WithoutTheImagesOwnMapsTheVariablesAreNotVisible) {
  SKIP_WITHOUT_IMAGES();
  // Copies of the images: one folder without maps, one whose maps are of another link.
  const std::filesystem::path Base = std::filesystem::path(::testing::TempDir()) / ("imagereport-" + std::to_string(getpid()));
  const std::filesystem::path NoMaps = Base / "nomaps", OtherLink = Base / "otherlink";
  std::filesystem::create_directories(NoMaps);
  std::filesystem::create_directories(OtherLink);
  for (const char* Name : {"OrvelleDxe", "QuarlSmm"}) {
    const std::filesystem::path Efi = std::filesystem::path(ImageFiles::Dir()) / (std::string(Name) + ".efi");
    const std::filesystem::path Map = std::filesystem::path(ImageFiles::Dir()) / (std::string(Name) + ".map");
    std::filesystem::copy_file(Efi, NoMaps / Efi.filename());
    // The same map beside an image one bit away from the one it was written for.
    std::vector<uint8_t> File = ImageFiles::Read(Efi.filename().string());
    const size_t Stamp = ImageFiles::PeHeader(File) + 8;
    ImageFiles::Put32(File, Stamp, ImageFiles::Get32(File, Stamp) ^ 1);
    {
      std::ofstream Out(OtherLink / Efi.filename(), std::ios::binary);
      Out.write(reinterpret_cast<const char*>(File.data()), static_cast<std::streamsize>(File.size()));
    }
    std::filesystem::copy_file(Map, OtherLink / Map.filename());
  }
  const Fwsim::Scenario S = Fwsim::Scenario::FromJson(R"({"events": ["smi 0xB3"]})");
  for (const std::filesystem::path& Dir : {NoMaps, OtherLink}) {
    const std::string Report = RunImages(S, Dir.string());
    EXPECT_NE(Report.find("HubConfig: not visible (no link map of this image)\n"), std::string::npos) << Dir;
    EXPECT_NE(Report.find("Enhanced configuration window: not visible (no link map of this image)\n"), std::string::npos);
    EXPECT_NE(Report.find("mChipsetConfig changes: not visible (no link map of this image)\n"), std::string::npos);
    EXPECT_EQ(Report.find("HubConfig: not allocated"), std::string::npos) << "the host build's variable was read";
    EXPECT_EQ(Report.find("held by nobody"), std::string::npos) << "HubConfig was taken for a leak";
  }
  std::filesystem::remove_all(Base);
}

TEST(ImageReport, AFailedSmmImageIsGoneWithItsSmram) {
  SKIP_WITHOUT_IMAGES();
  // No chipset configuration protocol: QuarlSmm's entry fails and the image is unloaded, so its
  // variables are gone and the report says so rather than reading freed SMRAM.
  const Fwsim::Scenario S = Fwsim::Scenario::FromJson(R"({"chipset": {"record": {"installed": false}}})");
  const std::string Report = RunImages(S, ImageFiles::Dir());
  EXPECT_NE(Report.find("Entry status: EFI_ABORTED"), std::string::npos) << Report;
  EXPECT_NE(Report.find("SMRAM ranges: not visible (the image was unloaded)\n"), std::string::npos) << Report;
  EXPECT_NE(Report.find("Heap list: not visible (the image was unloaded)\n"), std::string::npos) << Report;
  // OrvelleDxe's entry succeeded: its variables stay visible.
  EXPECT_NE(Report.find("HubConfig (185-byte block"), std::string::npos) << Report;
}

}  // namespace
