// SPDX-License-Identifier: BSD-2-Clause-Patent
// The built OrvelleQuarl.fv, OrvelleDxe.ffs and QuarlSmm.ffs read by an independent reader,
// UEFIExtract (Debian's uefitool-cli): it must find both files with our names, valid
// checksums, the PE32 section byte-equal to the built image and the dependency sections, and
// print no complaint.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Tests/FirmwareVolume/HandBytes.h"

namespace {

namespace fs = std::filesystem;
using FvTesting::Bytes;

constexpr char kFfs2Guid[] = "8C8CE578-8A3D-4F1C-9935-896185C32DD3";
// The reader looks for the top file of a boot volume (the reset vector's), which only the volume
// at the top of flash holds; a volume of drivers has none, and the reader says so on every run.
constexpr char kNoTopFileNotice[] = "parse: not a single Volume Top File is found, the image may be corrupted";

struct DriverFile {
  const char* Name;
  const char* Guid;
  const char* Subtype;
  const char* DepexSection;
  const Bytes* Depex;
  const Bytes* DxeDepex;  // a combined SMM/DXE file's DXE dependency section too
};
const DriverFile kFiles[] = {
    {"OrvelleDxe", "D09C3721-2B77-45EE-9AF5-0B76DB885BFB", "DXE driver", "DXE dependency section",
     &FvTesting::kOrvelleDxeDepexBytes, nullptr},
    {"QuarlSmm", "0F1AA6DA-BB3B-4F28-801E-366D3F98A83A", "Combined SMM/DXE", "MM dependency section",
     &FvTesting::kQuarlSmmDepexBytes, &FvTesting::kQuarlSmmDxeDepexBytes},
};

Bytes ReadBytes(const fs::path& P) {
  std::ifstream F(P, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(F), {});
}
std::string ReadText(const fs::path& P) {
  std::ifstream F(P);
  std::stringstream S;
  S << F.rdbuf();
  return S.str();
}

// Lines of the reader's output other than the notice every driver volume gets.
std::vector<std::string> Complaints(const std::string& Output) {
  std::vector<std::string> Out;
  std::istringstream In(Output);
  for (std::string Line; std::getline(In, Line);) {
    if (!Line.empty() && Line != kNoTopFileNotice) Out.push_back(Line);
  }
  return Out;
}

// The one entry of Dir whose name ends with " " + Suffix (the reader numbers its entries).
fs::path Entry(const fs::path& Dir, const std::string& Suffix) {
  fs::path Found;
  int Count = 0;
  if (!fs::is_directory(Dir)) return Found;
  for (const auto& E : fs::directory_iterator(Dir)) {
    const std::string N = E.path().filename().string();
    if (N.size() > Suffix.size() && N.compare(N.size() - Suffix.size(), Suffix.size(), Suffix) == 0 &&
        N[N.size() - Suffix.size() - 1] == ' ') {
      Found = E.path();
      ++Count;
    }
  }
  return Count == 1 ? Found : fs::path();
}

class UefiExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!FW_FILES_BUILT) GTEST_SKIP() << "this build makes no firmware images (FW_IMAGES off)";
    if (std::system("command -v UEFIExtract >/dev/null 2>&1") != 0) {
      FAIL() << "UEFIExtract is not installed: run scripts/setup.sh (it installs Debian's uefitool-cli)";
    }
    char Template[] = "/tmp/fvtest-XXXXXX";
    ASSERT_NE(mkdtemp(Template), nullptr);
    Work = Template;
  }
  void TearDown() override {
    if (!Work.empty()) fs::remove_all(Work);
  }

  // Copies the file into the work folder, runs the reader on it with Args, returns its output.
  std::string Run(const fs::path& Source, const std::string& Args) {
    const fs::path Copy = Work / Source.filename();
    fs::copy_file(Source, Copy, fs::copy_options::overwrite_existing);
    const std::string Command =
        "cd '" + Work.string() + "' && UEFIExtract '" + Copy.filename().string() + "' " + Args + " 2>&1";
    std::string Output;
    FILE* P = popen(Command.c_str(), "r");
    if (P == nullptr) return "popen failed";
    char Buffer[512];
    while (fgets(Buffer, sizeof Buffer, P) != nullptr) Output += Buffer;
    LastStatus = pclose(P);
    return Output;
  }

  // Checks the reader's dump of one of our files inside the volume dump folder.
  void CheckFileDump(const fs::path& VolumeDir, const DriverFile& D) {
    SCOPED_TRACE(D.Name);
    const fs::path FileDir = Entry(VolumeDir, D.Name);
    ASSERT_FALSE(FileDir.empty()) << "no file named " << D.Name << " in " << VolumeDir;
    const std::string Info = ReadText(FileDir / "info.txt");
    EXPECT_NE(Info.find(std::string("File GUID: ") + D.Guid + "\n"), std::string::npos) << Info;
    EXPECT_NE(Info.find(std::string("Subtype: ") + D.Subtype + "\n"), std::string::npos) << Info;
    EXPECT_NE(Info.find(std::string("Text: ") + D.Name + "\n"), std::string::npos) << Info;
    EXPECT_TRUE(std::regex_search(Info, std::regex("Header checksum: [0-9A-F]+h, valid"))) << Info;
    EXPECT_TRUE(std::regex_search(Info, std::regex("Data checksum: [0-9A-F]+h, valid"))) << Info;

    const fs::path Pe32 = Entry(FileDir, "PE32 image section");
    ASSERT_FALSE(Pe32.empty());
    const Bytes Image = ReadBytes(fs::path(FW_IMAGE_DIR) / (std::string(D.Name) + ".efi"));
    ASSERT_FALSE(Image.empty());
    EXPECT_TRUE(ReadBytes(Pe32 / "body.bin") == Image) << "PE32 section differs from the built image";

    const fs::path Depex = Entry(FileDir, D.DepexSection);
    ASSERT_FALSE(Depex.empty()) << "no " << D.DepexSection;
    EXPECT_EQ(ReadBytes(Depex / "body.bin"), *D.Depex);
    if (D.DxeDepex != nullptr) {
      const fs::path DxeDepex = Entry(FileDir, "DXE dependency section");
      ASSERT_FALSE(DxeDepex.empty()) << "no DXE dependency section";
      EXPECT_EQ(ReadBytes(DxeDepex / "body.bin"), *D.DxeDepex);
    }

    const fs::path Ui = Entry(FileDir, "UI section");
    ASSERT_FALSE(Ui.empty());
    EXPECT_NE(ReadText(Ui / "info.txt").find(std::string("Text: ") + D.Name), std::string::npos);

    const fs::path Version = Entry(FileDir, "Version section");
    ASSERT_FALSE(Version.empty());
    const std::string VersionInfo = ReadText(Version / "info.txt");
    EXPECT_NE(VersionInfo.find("Build number: 1\n"), std::string::npos) << VersionInfo;
    // The release version, as the top CMake file sets it.
    EXPECT_NE(VersionInfo.find(std::string("Version string: ") + FW_VERSION + "\n"), std::string::npos) << VersionInfo;
  }

  fs::path Work;
  int LastStatus = -1;
};

TEST_F(UefiExtractTest, ReadsTheVolumeWithBothFiles) {
  const std::string Output = Run(fs::path(FW_IMAGE_DIR) / "OrvelleQuarl.fv", "all");
  EXPECT_EQ(LastStatus, 0) << Output;
  EXPECT_TRUE(Complaints(Output).empty()) << Output;

  const std::string Report = ReadText(Work / "OrvelleQuarl.fv.report.txt");
  EXPECT_NE(Report.find(std::string("| - ") + kFfs2Guid), std::string::npos) << Report;
  EXPECT_NE(Report.find("| -- Volume free space"), std::string::npos) << Report;
  for (const DriverFile& D : kFiles) {
    EXPECT_NE(Report.find(std::string("| -- ") + D.Guid + " | " + D.Name), std::string::npos) << Report;
  }
  // Nothing besides the volume, our two files with their four sections each, and free space.
  EXPECT_EQ(Report.find("Padding"), std::string::npos) << Report;
  EXPECT_EQ(Report.find("Non-UEFI"), std::string::npos) << Report;

  const fs::path VolumeDir = Work / "OrvelleQuarl.fv.dump" / (std::string("0 ") + kFfs2Guid);
  const std::string VolumeInfo = ReadText(VolumeDir / "info.txt");
  EXPECT_TRUE(std::regex_search(VolumeInfo, std::regex("Checksum: [0-9A-F]+h, valid"))) << VolumeInfo;
  EXPECT_NE(VolumeInfo.find("Revision: 2\n"), std::string::npos) << VolumeInfo;
  EXPECT_NE(VolumeInfo.find("Erase polarity: 1\n"), std::string::npos) << VolumeInfo;
  for (const DriverFile& D : kFiles) CheckFileDump(VolumeDir, D);
}

TEST_F(UefiExtractTest, EachShippedFileIsTheOneInTheVolume) {
  for (const DriverFile& D : kFiles) {
    SCOPED_TRACE(D.Name);
    const std::string Out = std::string(D.Name) + "-found";
    const std::string Output =
        Run(fs::path(FW_IMAGE_DIR) / "OrvelleQuarl.fv", std::string(D.Guid) + " -o " + Out + " -m file");
    EXPECT_EQ(LastStatus, 0) << Output;  // bit 0 clear: the file was found
    EXPECT_TRUE(Complaints(Output).empty()) << Output;
    const Bytes Shipped = ReadBytes(fs::path(FW_IMAGE_DIR) / (std::string(D.Name) + ".ffs"));
    ASSERT_FALSE(Shipped.empty());
    EXPECT_TRUE(ReadBytes(Work / Out / "file.ffs") == Shipped) << "the shipped .ffs differs from the volume's file";
  }
}

// Each shipped file alone in a volume of its own (fwpack fv), read and checked as in the whole volume.
TEST_F(UefiExtractTest, ReadsEachFileOnItsOwn) {
  const fs::path Fwpack = fs::path(FW_IMAGE_DIR).parent_path() / "bin" / "fwpack";
  for (const DriverFile& D : kFiles) {
    SCOPED_TRACE(D.Name);
    const fs::path Alone = Work / (std::string(D.Name) + "-alone.fv");
    const std::string Pack =
        Fwpack.string() + " fv '" + Alone.string() + "' '" + FW_IMAGE_DIR + "/" + D.Name + ".ffs'";
    ASSERT_EQ(std::system(Pack.c_str()), 0) << Pack;
    const fs::path Packed = Work / "packed" / Alone.filename();
    fs::create_directories(Packed.parent_path());
    fs::rename(Alone, Packed);
    const std::string Output = Run(Packed, "all");
    EXPECT_EQ(LastStatus, 0) << Output;
    EXPECT_TRUE(Complaints(Output).empty()) << Output;
    CheckFileDump(Work / (Alone.filename().string() + ".dump") / (std::string("0 ") + kFfs2Guid), D);
  }
}

}  // namespace
