// SPDX-License-Identifier: BSD-2-Clause-Patent
// An image that raises an exception or never returns ends its driver's call with a report of the
// exception, the address and the routine, and the machine stops there (exit status 4), as the
// platform's exception handler stops it; fwsim itself goes on to write its report and outputs.
// An image given as the other driver is refused before anything runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "Simulator/Common/HexText.h"
#include "Simulator/Common/Sha256.h"
#include "Tests/Images/ImageFiles.h"
#include "Tools/fwsim/Fwsim.h"
#include "Tools/fwsim/Report/DriverVariables.h"

namespace {

struct Ran {
  int Status;
  std::string Out, Err;
  nlohmann::json Facts;
};

std::string ReadText(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(In), {}};
}

// A folder of images: this build's, with one image replaced by a patched copy whose link map is
// the build's with the copy's hash, so its routines are still named.
class ImageCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_IMAGES();
    Dir_ = (std::filesystem::temp_directory_path() /
            ("fwsim-crash-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name()))
               .string();
    std::filesystem::create_directories(Dir_);
    for (const char* Name : {"OrvelleDxe", "QuarlSmm"}) {
      for (const char* Ext : {".efi", ".map"}) {
        std::filesystem::copy_file(std::string(ImageFiles::Dir()) + "/" + Name + Ext, Dir_ + "/" + Name + Ext,
                                   std::filesystem::copy_options::overwrite_existing);
      }
    }
  }
  void TearDown() override {
    if (!Dir_.empty()) std::filesystem::remove_all(Dir_);
  }

  static uint32_t EntryRva(const std::vector<uint8_t>& F) { return ImageFiles::Get32(F, ImageFiles::OptionalHeader(F) + 16); }
  static Fwsim::LinkMap Map(const std::string& Image) {
    Fwsim::LinkMap M;
    EXPECT_TRUE(Fwsim::ReadLinkMap(std::string(ImageFiles::Dir()) + "/" + Image + ".map", &M));
    return M;
  }
  // The routine of the build's map that starts at Rva.
  static std::string RoutineAt(const std::string& Image, uint64_t Rva) {
    const Fwsim::LinkMap M = Map(Image);
    const auto It = M.Routines.find(Rva);
    return It == M.Routines.end() ? std::string() : It->second;
  }
  static uint64_t RoutineNamed(const std::string& Image, const std::string& Suffix) {
    for (const auto& [Offset, Name] : Map(Image).Routines) {
      if (Name.size() >= Suffix.size() && Name.compare(Name.size() - Suffix.size(), Suffix.size(), Suffix) == 0) return Offset;
    }
    ADD_FAILURE() << "no routine " << Suffix << " in " << Image << ".map";
    return 0;
  }

  // Image with Bytes written at Rva (of .text), its map given the copy's hash.
  void Patch(const std::string& Image, uint64_t Rva, const std::vector<uint8_t>& Bytes) {
    std::vector<uint8_t> F = ImageFiles::Read(Image + ".efi");
    const size_t At = ImageFiles::FileOffset(F, ".text", static_cast<uint32_t>(Rva));
    ASSERT_LE(At + Bytes.size(), F.size());
    std::copy(Bytes.begin(), Bytes.end(), F.begin() + static_cast<std::ptrdiff_t>(At));
    std::ofstream(Dir_ + "/" + Image + ".efi", std::ios::binary).write(reinterpret_cast<const char*>(F.data()),
                                                                       static_cast<std::streamsize>(F.size()));
    std::string Text = ReadText(std::string(ImageFiles::Dir()) + "/" + Image + ".map");
    const size_t Hash = Text.find("Image SHA-256 is ");
    ASSERT_NE(Hash, std::string::npos);
    Text.replace(Hash + 17, 64, Sim::Sha256Hex(F));
    std::ofstream(Dir_ + "/" + Image + ".map") << Text;
  }

  Ran RunFwsim(std::vector<std::string> Args = {}) {
    const std::string Json = Dir_ + "/facts.json";
    std::vector<std::string> All = {"fwsim", "--images", Dir_, "--json", Json};
    All.insert(All.end(), Args.begin(), Args.end());
    std::vector<const char*> Argv;
    for (const std::string& A : All) Argv.push_back(A.c_str());
    std::ostringstream Out, Err;
    Ran R{Fwsim::Main(static_cast<int>(Argv.size()), Argv.data(), Out, Err), Out.str(), Err.str(), {}};
    if (std::filesystem::exists(Json)) R.Facts = nlohmann::json::parse(ReadText(Json));
    return R;
  }

  std::string Dir_;
};

// Each exception, and a loop with no access, at the entry of each image: the entry's event ends
// with the crash, named by the exception, the address, the routine from the map and its offset;
// the machine stops there (no later event), fwsim writes its report and JSON and exits 4.
TEST_F(ImageCrash, AnExceptionOrHangAtEitherEntryStopsTheMachineWithAReport) {
  struct Case {
    const char* What;
    std::vector<uint8_t> Bytes;
    const char* Exception;  // the start of the exception's name
    bool Hung;
  } const Cases[] = {
      {"ud2", {0x0F, 0x0B}, "invalid opcode (#UD)", false},
      {"int3", {0xCC}, "breakpoint (#BP)", false},
      {"hlt (privileged)", {0xF4}, "general protection (#GP)", false},
      {"mov eax, [0]", {0x8B, 0x04, 0x25, 0x00, 0x00, 0x00, 0x00}, "page fault (#PF) on a read of 0x0", false},
      {"jmp $", {0xEB, 0xFE}, "no hardware access and no return within 1000 ms of CPU time", true},
  };
  struct Image {
    const char* Name;
    const char* Event;  // the event of its entry
  } const Images[] = {{"OrvelleDxe", "OrvelleDxe entry"}, {"QuarlSmm", "QuarlSmm entry"}};
  for (const Image& I : Images) {
    const uint32_t Entry = EntryRva(ImageFiles::Read(std::string(I.Name) + ".efi"));
    const std::string Routine = RoutineAt(I.Name, Entry);
    ASSERT_FALSE(Routine.empty()) << I.Name;
    for (const Case& C : Cases) {
      SCOPED_TRACE(std::string(I.Name) + ": " + C.What);
      SetUp();
      Patch(I.Name, Entry, C.Bytes);
      const Ran R = RunFwsim();
      EXPECT_EQ(R.Status, 4) << R.Err;
      ASSERT_TRUE(R.Facts.is_object());
      const nlohmann::json& Last = R.Facts["events"].back();
      EXPECT_EQ(Last["name"], I.Event);
      const nlohmann::json& X = Last["crash"];
      ASSERT_TRUE(X.is_object()) << Last.dump();
      EXPECT_EQ(X["image"], I.Name);
      EXPECT_EQ(X["exception"], C.Exception);
      EXPECT_EQ(X["hung"], C.Hung);
      EXPECT_EQ(X["routine"], Routine);
      // The instruction patched in is where the code stopped (the loop jumps to itself).
      EXPECT_EQ(X["offset"], Entry);
      EXPECT_TRUE(R.Facts["machine_stopped"].get<bool>());
      for (size_t E = 0; E + 1 < R.Facts["events"].size(); ++E) EXPECT_TRUE(R.Facts["events"][E]["crash"].is_null());
      // The summary says it first, with the address the image had in this run.
      const std::string Line = std::string(C.Hung ? "  driver hung in #" : "  driver crashed in #") +
                               std::to_string(Last["index"].get<size_t>()) + " " + I.Event + ": " + I.Name + ": " +
                               C.Exception + " at " + Sim::Hex(X["address"].get<uint64_t>()) + " in " + Routine + " (" +
                               I.Name + "+" + Sim::Hex(Entry) + "); the machine stopped\n";
      const size_t From = R.Out.find("== Summary ==");
      const std::string Summary = R.Out.substr(From, R.Out.find("\n== ", From) - From);
      EXPECT_NE(Summary.find(Line), std::string::npos) << Line << Summary;
      EXPECT_EQ(Summary.find("  nothing: "), std::string::npos);
      EXPECT_NE(R.Out.find("\nThe machine stopped: a driver "), std::string::npos) << R.Out;
      TearDown();
    }
  }
}

// A crash inside a later call, QuarlSmm's handler of software SMI 0xB3: the events before it ran
// whole, the SMI's event names the handler, and no later event of the scenario is delivered.
TEST_F(ImageCrash, ACrashInAnSmiHandlerEndsTheRunAtThatSmi) {
  const uint64_t Handler = RoutineNamed("QuarlSmm", "SwSmiB3Handler");
  Patch("QuarlSmm", Handler, {0x0F, 0x0B});
  const Ran R = RunFwsim();
  EXPECT_EQ(R.Status, 4) << R.Err;
  const nlohmann::json& Events = R.Facts["events"];
  ASSERT_FALSE(Events.empty());
  const nlohmann::json& Last = Events.back();
  EXPECT_EQ(Last["name"], "software SMI 0xB3");
  ASSERT_TRUE(Last["crash"].is_object());
  EXPECT_EQ(Last["crash"]["exception"], "invalid opcode (#UD)");
  EXPECT_EQ(Last["crash"]["offset"], Handler);
  EXPECT_EQ(Last["crash"]["routine"], RoutineAt("QuarlSmm", Handler));
  // The default scenario's 0xB4 and sleep entries after it never came.
  for (const nlohmann::json& E : Events) EXPECT_NE(E["name"], "software SMI 0xB4");
  EXPECT_NE(R.Out.find("Handlers: ended by an exception\n"), std::string::npos) << R.Out;
}

// An image of the other driver in a driver's place is refused before anything runs, naming what
// it is, as fwpack refuses to wrap it.
TEST_F(ImageCrash, AnImageOfTheOtherDriverIsRefused) {
  for (const auto& [Place, Other] : {std::pair{"OrvelleDxe", "QuarlSmm"}, std::pair{"QuarlSmm", "OrvelleDxe"}}) {
    SetUp();
    std::filesystem::copy_file(std::string(ImageFiles::Dir()) + "/" + Other + ".efi", Dir_ + "/" + Place + ".efi",
                               std::filesystem::copy_options::overwrite_existing);
    const Ran R = RunFwsim();
    EXPECT_EQ(R.Status, 2);
    EXPECT_EQ(R.Err, std::string("fwsim: ") + Place + ".efi: the image is " + Other + ", not " + Place +
                         " (its debug directory names " + Other + ".pdb)\n");
    EXPECT_EQ(R.Out, "");
    EXPECT_FALSE(std::filesystem::exists(Dir_ + "/facts.json"));
    TearDown();
  }
}

}  // namespace
