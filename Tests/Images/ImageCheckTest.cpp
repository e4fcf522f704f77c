// SPDX-License-Identifier: BSD-2-Clause-Patent
// scripts/check-image.sh, the check every build runs on its images: the images pass, and a
// copy broken in each way the check guards against fails with the reason named.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <iterator>

#include "Tests/Images/ImageFiles.h"

namespace {

using namespace ImageFiles;

// Status is the script's exit code, or -1 when it could not be started or did not exit normally;
// Output holds its stdout and stderr together.
struct CheckResult {
  int Status;
  std::string Output;
};

CheckResult Check(const std::string& Image, const std::string& Entry, const std::string& Map) {
  // The script path and the image and map paths are single-quoted for the shell while Entry is
  // passed bare, and 2>&1 folds the reasons the script prints into the captured output.
  const std::string Command = "bash '" FW_SOURCE_DIR "/scripts/check-image.sh' '" + Image + "' " + Entry + " '" + Map + "' 2>&1";
  FILE* Pipe = popen(Command.c_str(), "r");
  if (Pipe == nullptr) return {-1, "cannot run"};
  std::string Out;
  char Buffer[512];
  while (size_t N = std::fread(Buffer, 1, sizeof Buffer, Pipe)) Out.append(Buffer, N);
  // pclose returns the raw wait status. A run ended by a signal maps to -1, which matches neither
  // the 0 nor the 1 the tests expect.
  const int Status = pclose(Pipe);
  return {WIFEXITED(Status) ? WEXITSTATUS(Status) : -1, Out};
}

void Write(const std::string& Path, const std::vector<uint8_t>& Bytes) {
  std::ofstream(Path, std::ios::binary).write(reinterpret_cast<const char*>(Bytes.data()), Bytes.size());
}

// A fresh folder for the broken copies of this test.
std::string Scratch() {
  // The pid and the test's name keep concurrent runs and different cases out of each other's
  // folders. For parameterised cases the name carries the breakage's Name as a suffix.
  const auto* Info = testing::UnitTest::GetInstance()->current_test_info();
  std::filesystem::path P = std::filesystem::temp_directory_path() /
                            ("image-check-" + std::to_string(getpid()) + "-" + Info->name());
  std::filesystem::create_directories(P);
  return P.string();
}

// ORs Bits into the Characteristics word at offset 36 of Section's PE header, the field whose
// write and execute flags the breakages below set.
void SetCharacteristics(std::vector<uint8_t>& F, const char* Section, uint32_t Bits) {
  const size_t S = SectionHeader(F, Section);
  Put32(F, S + 36, Get32(F, S + 36) | Bits);
}
// Section names are 8 bytes padded with zeros, so the old name is cleared first; Name must fit in
// 8 characters.
void Rename(std::vector<uint8_t>& F, const char* Section, const char* Name) {
  const size_t S = SectionHeader(F, Section);
  std::memset(F.data() + S, 0, 8);
  std::memcpy(F.data() + S, Name, std::strlen(Name));
}
// Writes Bytes over the code at the entry point.
void AtEntry(std::vector<uint8_t>& F, std::initializer_list<uint8_t> Bytes) {
  // Offset 16 of the optional header holds the entry point's RVA, which is turned here into a
  // position in .text's raw data.
  size_t At = FileOffset(F, ".text", Get32(F, OptionalHeader(F) + 16));
  for (uint8_t B : Bytes) F[At++] = B;
}

struct Breakage {
  const char* Name;
  std::function<void(std::vector<uint8_t>& Image, std::string& Map)> Break;
  const char* Reason;
};

// ctest lists each case by its name, not by the bytes of its parameter.
void PrintTo(const Breakage& C, std::ostream* Out) { *Out << C.Name; }

// Each breakage changes a copy of one image or of its map in one way, and Reason is the text the
// script must print for it. A breakage that finds nothing to change in an image leaves it as it
// was, and the test then skips that image.
const Breakage kBreakages[] = {
    {"RdataExecutable", [](auto& F, auto&) { SetCharacteristics(F, ".rdata", 0x20000000); }, "read-only data (.rdata) is executable"},
    {"RdataMerged", [](auto& F, auto&) { Rename(F, ".rdata", ".rodat"); }, "no .rdata section"},
    {"CodeWritable", [](auto& F, auto&) { SetCharacteristics(F, ".text", 0x80000000); }, "section .text is writable and executable"},
    {"DataExecutable", [](auto& F, auto&) { SetCharacteristics(F, ".data", 0x20000000); }, "section .data is writable and executable"},
    {"TlsSection", [](auto& F, auto&) { Rename(F, ".data", ".tls"); }, "has a .tls section"},
    {"CrtSection", [](auto& F, auto&) { Rename(F, ".data", ".CRT"); }, "has a .CRT section"},
    {"TlsDirectory", [](auto& F, auto&) { Put32(F, DataDirectory(F, 9), 0x1000); Put32(F, DataDirectory(F, 9) + 4, 40); },
     "has a TLS directory"},
    {"ImportDirectory", [](auto& F, auto&) { Put32(F, DataDirectory(F, 1) + 4, 40); }, "has an import directory"},
    {"HighLowRelocation",
     [](auto& F, auto&) {
       // File position of the first entry of the first base-relocation block: data directory 5
       // gives the block's RVA, and the 8 skips the block's page address and size.
       const size_t At = FileOffset(F, ".reloc", Get32(F, DataDirectory(F, 5))) + 8;
       // Keeps the entry's 12-bit page offset and puts 3 in the top 4 bits as its type; an entry
       // of 0xA123 becomes 0x3123.
       Put16(F, At, static_cast<uint16_t>((3 << 12) | ((F[At] | (F[At + 1] << 8)) & 0xFFF)));
     },
     "base relocation of type HIGHLOW"},
    {"StaticInitialiser",
     [](auto&, auto& Map) { Map += " 0001:00000000       ??__Emytable@@YAXXZ 0000000140001000     x.obj\n"; },
     "has a static initialiser"},
    {"SseInstruction", [](auto& F, auto&) { AtEntry(F, {0x0F, 0x28, 0xC1}); }, "SSE/AVX instruction at"},
    {"AvxInstruction", [](auto& F, auto&) { AtEntry(F, {0xC5, 0xFC, 0x28, 0xC1}); }, "SSE/AVX instruction at"},
    {"PortOutsideHal", [](auto& F, auto&) { AtEntry(F, {0xEE}); }, "privileged instruction outb at"},
    {"MsrOutsideHal", [](auto& F, auto&) { AtEntry(F, {0x0F, 0x32}); }, "privileged instruction rdmsr at"},
    {"HltOutsideHal", [](auto& F, auto&) { AtEntry(F, {0xF4}); }, "privileged instruction hlt at"},
    {"UnmarkedTimeStampRead",
     [](auto& F, auto&) {
       // The "_HAL" long NOP before RDTSC in the hardware access functions, made plain NOPs
       // (an image that never reads the counter has none and stays as it is).
       const uint8_t Site[] = {0x0F, 0x1F, 0x80, 0x5F, 0x48, 0x41, 0x4C, 0x0F, 0x31};
       // Only the first such site is unmarked, which is enough for the script to refuse the image;
       // the RDTSC itself is kept.
       auto It = std::search(F.begin(), F.end(), std::begin(Site), std::end(Site));
       if (It != F.end()) std::fill(It, It + 7, 0x90);
     },
     "is not marked by the _HAL long NOP"},
    {"BigStackFrame", [](auto& F, auto&) { AtEntry(F, {0x48, 0x81, 0xEC, 0x00, 0x20, 0x00, 0x00}); }, "stack frame of 8192 bytes"},
};

TEST(ImageCheck, TheBuiltImagesAreClean) {
  SKIP_WITHOUT_IMAGES();
  for (const char* Name : {"OrvelleDxe", "QuarlSmm"}) {
    const std::string Base = std::string(Dir()) + "/" + Name;
    const CheckResult R = Check(Base + ".efi", Name, Base + ".map");
    EXPECT_EQ(R.Status, 0) << R.Output;
  }
}

class ImageCheckRefuses : public testing::TestWithParam<Breakage> {};

TEST_P(ImageCheckRefuses, ABrokenCopyWithItsReason) {
  SKIP_WITHOUT_IMAGES();
  const std::string Folder = Scratch();
  size_t Broken = 0;
  for (const char* Name : {"OrvelleDxe", "QuarlSmm"}) {
    SCOPED_TRACE(Name);
    std::vector<uint8_t> F = Read(std::string(Name) + ".efi");
    std::ifstream MapIn(std::string(Dir()) + "/" + Name + ".map");
    std::string Map((std::istreambuf_iterator<char>(MapIn)), {});
    const std::vector<uint8_t> Original = F;
    const std::string OriginalMap = Map;
    GetParam().Break(F, Map);
    if (F == Original && Map == OriginalMap) continue;  // nothing of the kind in this image
    ++Broken;
    const std::string Image = Folder + "/" + Name + ".efi", MapPath = Folder + "/" + Name + ".map";
    Write(Image, F);
    std::ofstream(MapPath) << Map;
    const CheckResult R = Check(Image, Name, MapPath);
    EXPECT_EQ(R.Status, 1) << R.Output;
    EXPECT_NE(R.Output.find(GetParam().Reason), std::string::npos) << R.Output;
  }
  // Each breakage must hit at least one image, so no case can pass by changing nothing.
  EXPECT_GT(Broken, 0u) << "the breakage applies to neither image";
  std::filesystem::remove_all(Folder);
}

INSTANTIATE_TEST_SUITE_P(Cases, ImageCheckRefuses, testing::ValuesIn(kBreakages),
                         [](const testing::TestParamInfo<Breakage>& I) { return I.param.Name; });

}  // namespace
