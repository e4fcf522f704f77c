// SPDX-License-Identifier: BSD-2-Clause-Patent
// The loader: a real image loads with its sections where and how its headers say; each kind
// of bad image (made by patching a copy of a real one) is refused with a message naming what
// is wrong; the trap finds the marked instructions and puts calls in their place; an instruction that is not
// a hardware access form ends the call with an error naming its bytes.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "Simulator/Images/ImageLoader.h"
#include "Simulator/Images/ImageTrap.h"
#include "Simulator/Firmware/Platform.h"
#include "Tests/Images/ImageFiles.h"

namespace {

using namespace ImageFiles;

struct Refusal {
  const char* Name;
  std::function<void(std::vector<uint8_t>&)> Break;
  const char* Message;  // part of the refusal
};

// ctest lists each case by its name, not by the bytes of its parameter.
void PrintTo(const Refusal& C, std::ostream* Out) { *Out << C.Name; }

// Offset in the file of the first entry of the first relocation block.
size_t FirstRelocationEntry(const std::vector<uint8_t>& F) {
  const uint32_t RelocRva = Get32(F, DataDirectory(F, 5));
  return FileOffset(F, ".reloc", RelocRva) + 8;
}

const Refusal kRefusals[] = {
    {"Truncated", [](std::vector<uint8_t>& F) { F.resize(0x100); }, "truncated"},
    {"TruncatedSectionData", [](std::vector<uint8_t>& F) { F.resize(F.size() - 0x200); }, "lies outside the file"},
    {"WrongMachine", [](std::vector<uint8_t>& F) { Put16(F, PeHeader(F) + 4, 0x014C); }, "machine 0x14C is not x86-64"},
    {"Pe32NotPlus", [](std::vector<uint8_t>& F) { Put16(F, OptionalHeader(F), 0x10B); }, "not PE32+"},
    {"WrongSubsystem", [](std::vector<uint8_t>& F) { Put16(F, OptionalHeader(F) + 68, 10); }, "subsystem 10"},
    {"ImportDirectory",
     [](std::vector<uint8_t>& F) {
       Put32(F, DataDirectory(F, 1), Get32(F, SectionHeader(F, ".rdata") + 12));
       Put32(F, DataDirectory(F, 1) + 4, 40);
     },
     "import directory"},
    {"HighLowRelocation",
     [](std::vector<uint8_t>& F) {
       const size_t At = FirstRelocationEntry(F);
       Put16(F, At, static_cast<uint16_t>((3 << 12) | ((F[At] | (F[At + 1] << 8)) & 0xFFF)));
     },
     "relocation of type 3"},
    {"RelocationBlockTooLong",
     [](std::vector<uint8_t>& F) { Put32(F, FirstRelocationEntry(F) - 4, 0x10000); }, "does not fit the directory"},
    {"EntryInData",
     [](std::vector<uint8_t>& F) { Put32(F, OptionalHeader(F) + 16, Get32(F, SectionHeader(F, ".data") + 12)); },
     "is not inside an executable section"},
    {"EntryPastTheImage", [](std::vector<uint8_t>& F) { Put32(F, OptionalHeader(F) + 16, 0x7FFFFFF0); },
     "is not inside an executable section"},
    {"SectionPastTheImage", [](std::vector<uint8_t>& F) { Put32(F, SectionHeader(F, ".data") + 8, 0x100000); },
     "lies outside the image"},
};

class LoaderRefuses : public testing::TestWithParam<Refusal> {};

TEST_P(LoaderRefuses, BadImageWithItsReason) {
  SKIP_WITHOUT_IMAGES();
  for (const char* Image : {"OrvelleDxe.efi", "QuarlSmm.efi"}) {
    std::vector<uint8_t> F = Read(Image);
    ASSERT_NO_THROW(Sim::ParsePeImage(F, Image));
    GetParam().Break(F);
    try {
      Sim::LoadedImage L(F, Image);
      ADD_FAILURE() << Image << ": loaded";
    } catch (const Sim::ImageError& E) {
      EXPECT_NE(std::string(E.what()).find(GetParam().Message), std::string::npos) << E.what();
      EXPECT_EQ(std::string(E.what()).rfind(Image, 0), 0u) << "the message names the image: " << E.what();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LoaderRefuses, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<Refusal>& I) { return I.param.Name; });

// Permissions of the mapping that holds Address, from /proc/self/maps ("r-xp", ...).
std::string Permissions(const void* Address) {
  std::ifstream Maps("/proc/self/maps");
  std::string Line;
  const uint64_t A = reinterpret_cast<uint64_t>(Address);
  while (std::getline(Maps, Line)) {
    uint64_t From = 0, To = 0;
    char Perm[5] = {};
    if (std::sscanf(Line.c_str(), "%lx-%lx %4s", &From, &To, Perm) == 3 && A >= From && A < To) return Perm;
  }
  return "unmapped";
}

TEST(Loader, SectionsRelocatedAndProtectedAsTheHeadersSay) {
  SKIP_WITHOUT_IMAGES();
  for (const char* Image : {"OrvelleDxe.efi", "QuarlSmm.efi"}) {
    SCOPED_TRACE(Image);
    const std::vector<uint8_t> F = Read(Image);
    Sim::LoadedImage L(F, Image);
    const Sim::PeImage& Pe = L.Headers();
    EXPECT_NE(reinterpret_cast<uint64_t>(L.Base()), Pe.ImageBase);  // a base of its own: relocation matters
    EXPECT_TRUE(L.InCode(reinterpret_cast<uint64_t>(L.Entry())));
    for (const Sim::ImageSection& S : Pe.Sections) {
      const uint8_t* At = L.Base() + S.VirtualAddress;
      const std::string Want = std::string(S.Characteristics & Sim::kScnMemRead ? "r" : "-") +
                               (S.Characteristics & Sim::kScnMemWrite ? "w" : "-") +
                               (S.Characteristics & Sim::kScnMemExecute ? "x" : "-") + "p";
      EXPECT_EQ(Permissions(At), Want) << S.Name;
      // Raw data copied, the rest of the section zero.
      const uint32_t Raw = std::min(S.RawSize, S.VirtualSize);
      EXPECT_EQ(std::memcmp(At, F.data() + S.RawOffset, std::min<uint32_t>(Raw, 64)) == 0 || S.Name == ".data" ||
                    S.Name == ".rdata",
                true)
          << S.Name;
      for (uint32_t I = Raw; I < S.VirtualSize; ++I) ASSERT_EQ(At[I], 0) << S.Name << " byte " << I;
    }
    EXPECT_EQ(Permissions(L.Base() + Pe.Sections[0].VirtualAddress), "r-xp");
    // Every DIR64 field holds its link-time value moved by the distance between the bases.
    const uint64_t Delta = reinterpret_cast<uint64_t>(L.Base()) - Pe.ImageBase;
    const size_t Dir = Pe.RelocRva;
    std::vector<uint8_t> Laid(Pe.SizeOfImage, 0);
    for (const Sim::ImageSection& S : Pe.Sections) std::memcpy(Laid.data() + S.VirtualAddress, F.data() + S.RawOffset, std::min(S.RawSize, S.VirtualSize));
    size_t Fixed = 0;
    for (uint32_t Off = 0; Off < Pe.RelocSize;) {
      const uint32_t Page = Get32(Laid, Dir + Off), Size = Get32(Laid, Dir + Off + 4);
      for (uint32_t E = 8; E < Size; E += 2) {
        const uint16_t Entry = static_cast<uint16_t>(Laid[Dir + Off + E] | (Laid[Dir + Off + E + 1] << 8));
        if ((Entry >> 12) != 10) continue;
        const uint32_t Rva = Page + (Entry & 0xFFF);
        uint64_t Linked, Loaded;
        std::memcpy(&Linked, Laid.data() + Rva, 8);
        std::memcpy(&Loaded, L.Base() + Rva, 8);
        EXPECT_EQ(Loaded, Linked + Delta) << "RVA " << Rva;
        ++Fixed;
      }
      Off += Size;
    }
    EXPECT_GT(Fixed, 0u);
  }
}

TEST(Trap, FindsAndReplacesTheMarkedInstructions) {
  SKIP_WITHOUT_IMAGES();
  Sim::Platform P;
  const std::vector<uint8_t> F = Read("QuarlSmm.efi");
  Sim::LoadedImage L(F, "QuarlSmm.efi");
  Sim::ImageTrap Trap(P.bus);
  Trap.Add(L);
  // The SMM driver reads CPUID (both forms), the time-stamp counter and pauses in its waits;
  // each marked instruction and its mark are a call now.
  std::set<Sim::ImageTrap::SiteKind> Kinds;
  for (const Sim::ImageTrap::Site& S : Trap.Sites()) {
    Kinds.insert(S.Kind);
    const uint8_t* At = reinterpret_cast<const uint8_t*>(S.Address);
    EXPECT_EQ(At[0], 0xE8) << "a call in place of the mark";
  }
  for (Sim::ImageTrap::SiteKind Want : {Sim::ImageTrap::SiteKind::Cpuid, Sim::ImageTrap::SiteKind::CpuidSi,
                                        Sim::ImageTrap::SiteKind::Rdtsc, Sim::ImageTrap::SiteKind::Pause}) {
    EXPECT_TRUE(Kinds.count(Want)) << "kind " << static_cast<int>(Want);
  }
  EXPECT_EQ(Permissions(L.Base() + L.Headers().Sections[0].VirtualAddress), "r-xp");
  Trap.Remove(L);
}

TEST(Trap, AnInstructionThatIsNoAccessFormEndsTheCallAsTheImagesException) {
  SKIP_WITHOUT_IMAGES();
  Sim::Platform P;
  std::vector<uint8_t> F = Read("OrvelleDxe.efi");
  // The entry's first instruction replaced by HLT, which faults in user mode.
  const uint32_t Entry = Get32(F, OptionalHeader(F) + 16);
  F[FileOffset(F, ".text", Entry)] = 0xF4;
  Sim::LoadedImage L(F, "OrvelleDxe.efi");
  Sim::ImageTrap Trap(P.bus);
  Trap.Add(L);
  try {
    Trap.Call([&] { L.Entry()(nullptr, P.SystemTable()); });
    ADD_FAILURE() << "the entry ran";
  } catch (const Sim::ImageCrash& E) {
    EXPECT_EQ(E.Image, "OrvelleDxe");
    EXPECT_EQ(E.Exception, "general protection (#GP)");
    EXPECT_EQ(E.Offset, Entry);
    EXPECT_EQ(E.Address, reinterpret_cast<uint64_t>(L.Base()) + Entry);
    EXPECT_FALSE(E.Hung);
    EXPECT_NE(std::string(E.what()).find("OrvelleDxe: general protection (#GP) at 0x"), std::string::npos) << E.what();
  }
  EXPECT_TRUE(P.bus.Trace().empty());
  Trap.Remove(L);
}

}  // namespace
