// SPDX-License-Identifier: BSD-2-Clause-Patent
// fwpack's refusals: every input that would make a firmware file or volume firmware cannot use
// is refused with a message naming the fault and exit status 2; an output that cannot be
// written is status 1; --version prints the release version.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "HandBytes.h"
#include "Library/ByteAccess.h"
#include "Simulator/Images/FirmwareVolume.h"
// The tool's code is compiled into this suite directly (tools are not libraries).
#include "Tools/fwpack/Fwpack.cpp"

namespace {

namespace fs = std::filesystem;
using FvTesting::Bytes;

struct ToolRun {
  int Status;
  std::string Out;
  std::string Err;
};

ToolRun RunTool(const std::vector<std::string>& Arguments) {
  std::ostringstream Out, Err;
  const int Status = Fwpack::RunFwpack(Arguments, Out, Err);
  return {Status, Out.str(), Err.str()};
}

Bytes ReadBytes(const fs::path& P) {
  std::ifstream F(P, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(F), {});
}
void WriteBytes(const fs::path& P, const Bytes& B) {
  std::ofstream F(P, std::ios::binary);
  F.write(reinterpret_cast<const char*>(B.data()), static_cast<std::streamsize>(B.size()));
}

class FwpackTool : public ::testing::Test {
 protected:
  fs::path Dir;
  void SetUp() override {
    if (!FW_FILES_BUILT) GTEST_SKIP() << "this build makes no firmware images (FW_IMAGES off)";
    Dir = fs::path(::testing::TempDir()) / ("fwpack-" + std::to_string(getpid()));
    fs::create_directories(Dir);
  }
  void TearDown() override {
    if (!Dir.empty()) fs::remove_all(Dir);
  }
  static fs::path Built(const std::string& Name) { return fs::path(FW_IMAGE_DIR) / Name; }
  // A file of the test's own, holding Bytes.
  std::string Make(const std::string& Name, const Bytes& B) {
    WriteBytes(Dir / Name, B);
    return (Dir / Name).string();
  }
  std::string Out(const std::string& Name) { return (Dir / Name).string(); }
};

TEST_F(FwpackTool, RefusesBadInputWithTheFaultNamedAndStatus2) {
  const Bytes Orvelle = ReadBytes(Built("OrvelleDxe.efi"));
  const Bytes Quarl = ReadBytes(Built("QuarlSmm.efi"));
  const Bytes OrvelleFfs = ReadBytes(Built("OrvelleDxe.ffs"));
  ASSERT_GT(Orvelle.size(), 4096u);
  // The image with its debug directory entry (data directory 6) cleared: a sound PE that names
  // no symbol file.
  Bytes NoDebug = Orvelle;
  const size_t Directory = ReadLe32(NoDebug.data() + 0x3C) + 24 + 112 + 6 * 8;
  for (size_t I = 0; I < 8; ++I) NoDebug[Directory + I] = 0;
  // A file cut short, and one with bytes after its end.
  const Bytes CutFfs(OrvelleFfs.begin(), OrvelleFfs.begin() + 100);
  Bytes LongFfs = OrvelleFfs;
  LongFfs.insert(LongFfs.end(), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});

  struct Case {
    const char* What;
    std::vector<std::string> Arguments;
    const char* Message;  // part of what stderr must say
  };
  const std::string OrvelleEfi = Built("OrvelleDxe.efi").string(), QuarlEfi = Built("QuarlSmm.efi").string();
  const std::string OrvelleFfsPath = Built("OrvelleDxe.ffs").string(), QuarlFfsPath = Built("QuarlSmm.ffs").string();
  const Case Cases[] = {
      {"the DXE image packed as QuarlSmm", {"ffs", "QuarlSmm", OrvelleEfi, Out("a.ffs")},
       "the image is OrvelleDxe, not QuarlSmm (its debug directory names OrvelleDxe.pdb)"},
      {"the SMM image packed as OrvelleDxe", {"ffs", "OrvelleDxe", QuarlEfi, Out("a.ffs")},
       "the image is QuarlSmm, not OrvelleDxe (its debug directory names QuarlSmm.pdb)"},
      {"an image naming no symbol file", {"ffs", "OrvelleDxe", Make("nodebug.efi", NoDebug), Out("a.ffs")},
       "not the OrvelleDxe image: its debug directory names no symbol file, not OrvelleDxe.pdb"},
      {"a PE cut to 1000 bytes", {"ffs", "OrvelleDxe", Make("cut.efi", Bytes(Orvelle.begin(), Orvelle.begin() + 1000)), Out("a.ffs")},
       "cut.efi"},
      {"not a PE at all", {"ffs", "OrvelleDxe", Make("text.efi", {'h', 'e', 'l', 'l', 'o'}), Out("a.ffs")}, "text.efi"},
      {"an unknown driver", {"ffs", "OrvelleSmm", OrvelleEfi, Out("a.ffs")}, "unknown driver OrvelleSmm"},
      {"a missing image", {"ffs", "OrvelleDxe", Out("absent.efi"), Out("a.ffs")}, "cannot read"},
      {"a volume with no file", {"fv", Out("a.fv")}, "no file for the volume"},
      {"two files of one name", {"fv", Out("a.fv"), OrvelleFfsPath, QuarlFfsPath, OrvelleFfsPath},
       "are both file D09C3721-2B77-45EE-9AF5-0B76DB885BFB"},
      {"an image where a file belongs", {"fv", Out("a.fv"), OrvelleEfi}, "is not an FFS file: it is a PE image"},
      {"a volume where a file belongs", {"fv", Out("a.fv"), Built("OrvelleQuarl.fv").string()},
       "is not an FFS file: it is a firmware volume"},
      {"an empty file", {"fv", Out("a.fv"), Make("empty.ffs", {})}, "is not an FFS file: it is an empty file"},
      {"a file cut short", {"fv", Out("a.fv"), Make("cut.ffs", CutFfs)}, "cut.ffs is not an FFS file: "},
      {"bytes after a file", {"fv", Out("a.fv"), Make("long.ffs", LongFfs)}, "8 bytes after the file"},
      {"no command", {}, "usage: fwpack"},
      {"ffs without its output", {"ffs", "OrvelleDxe", OrvelleEfi}, "usage: fwpack"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    const ToolRun R = RunTool(C.Arguments);
    EXPECT_EQ(R.Status, 2);
    EXPECT_NE(R.Err.find(C.Message), std::string::npos) << R.Err;
    EXPECT_EQ(R.Out, "");
    EXPECT_FALSE(fs::exists(Dir / "a.ffs"));
    EXPECT_FALSE(fs::exists(Dir / "a.fv"));
  }
}

TEST_F(FwpackTool, OutputThatCannotBeWrittenIsStatus1) {
  const std::string Nowhere = (Dir / "no-such-folder" / "x").string();
  ToolRun R = RunTool({"ffs", "OrvelleDxe", Built("OrvelleDxe.efi").string(), Nowhere});
  EXPECT_EQ(R.Status, 1);
  EXPECT_NE(R.Err.find("cannot write " + Nowhere), std::string::npos) << R.Err;
  R = RunTool({"fv", Nowhere, Built("OrvelleDxe.ffs").string()});
  EXPECT_EQ(R.Status, 1);
  EXPECT_NE(R.Err.find("cannot write " + Nowhere), std::string::npos) << R.Err;
}

TEST_F(FwpackTool, PacksTheBuildsOwnFilesAgainAndNamesTheReleaseInTheVersionSection) {
  for (const char* Driver : {"OrvelleDxe", "QuarlSmm"}) {
    SCOPED_TRACE(Driver);
    const std::string Ffs = Out(std::string(Driver) + ".ffs");
    const ToolRun R = RunTool({"ffs", Driver, Built(std::string(Driver) + ".efi").string(), Ffs});
    ASSERT_EQ(R.Status, 0) << R.Err;
    EXPECT_EQ(ReadBytes(Ffs), ReadBytes(Built(std::string(Driver) + ".ffs")));
    const Bytes File = ReadBytes(Ffs);
    const Fv::FfsFile F = Fv::ParseFfsFile(File.data(), File.size());
    const Fv::Section* Version = F.Find(Fv::kSectionVersion);
    ASSERT_NE(Version, nullptr);
    // Build number (2 bytes), then the version text in UTF-16 with its NUL.
    std::u16string Text;
    for (size_t I = 2; I + 1 < Version->Data.size(); I += 2) {
      const char16_t C = static_cast<char16_t>(Version->Data[I] | (Version->Data[I + 1] << 8));
      if (C == 0) break;
      Text.push_back(C);
    }
    EXPECT_EQ(Text, u"" FW_VERSION);
  }
  const ToolRun R = RunTool({"fv", Out("v.fv"), Out("OrvelleDxe.ffs"), Out("QuarlSmm.ffs")});
  ASSERT_EQ(R.Status, 0) << R.Err;
  EXPECT_EQ(ReadBytes(Out("v.fv")), ReadBytes(Built("OrvelleQuarl.fv")));
}

TEST(FwpackVersion, VersionAgreesWithTheChangelogAndTheReadme) {
  const ToolRun R = RunTool({"--version"});
  EXPECT_EQ(R.Status, 0);
  EXPECT_EQ(R.Out, std::string("fwpack ") + FW_VERSION + "\n");
  // The newest changelog entry is this version; the README names it.
  std::ifstream Changelog(std::string(FW_SOURCE_DIR) + "/CHANGELOG.md");
  std::string Line, Newest;
  while (std::getline(Changelog, Line)) {
    if (Line.rfind("## ", 0) == 0) {
      Newest = Line;
      break;
    }
  }
  EXPECT_EQ(Newest.rfind(std::string("## ") + FW_VERSION + " ", 0), 0u) << Newest;
  std::ifstream Readme(std::string(FW_SOURCE_DIR) + "/README.md");
  const std::string Text((std::istreambuf_iterator<char>(Readme)), {});
  EXPECT_NE(Text.find(std::string("version ") + FW_VERSION), std::string::npos);
  std::ifstream License(std::string(FW_SOURCE_DIR) + "/LICENSE");
  std::string First;
  std::getline(License, First);
  EXPECT_EQ(First.rfind("Copyright", 0), 0u) << First;
}

}  // namespace
