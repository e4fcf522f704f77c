// Access sites of the images: the loader puts a call into the bus in place of every marked
// access, and only there. An access whose mark is gone (a copy of an image with the mark
// overwritten by a plain NOP) still runs, through the trap, and is a violation of its own; a
// changed byte next to a site changes the trace, since the image's own instructions around the
// site still run; every mark of the file becomes a call to a stub outside the image.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "Simulator/Firmware/Platform.h"
#include "Simulator/Images/ImageLoader.h"
#include "Simulator/Images/ImageTrap.h"
#include "Tests/Images/ImageFiles.h"
#include "Tools/fwsim/Fwsim.h"
#include "Tools/fwsim/Report/DriverVariables.h"
#include "Tools/fwsim/Run/ImageDrivers.h"

namespace {

using namespace ImageFiles;

const std::string kMark = std::string("\x0F\x1F\x80_HAL", 7);
const char* const kOutside = "device memory accessed outside the hardware access interface";

// The file offset of the mark inside the hardware access function Symbol ("?MmioWrite32@Hal@@...")
// of Image, found through the image's link map.
size_t MarkIn(const std::vector<uint8_t>& F, const std::string& Image, const std::string& Symbol, size_t* Function) {
  Fwsim::LinkMap Map;
  EXPECT_TRUE(Fwsim::ReadLinkMap(std::string(Dir()) + "/" + Image + ".map", &Map));
  auto It = Map.Symbols.find(Symbol);
  if (It == Map.Symbols.end()) {
    ADD_FAILURE() << Image << " has no " << Symbol;
    return 0;
  }
  *Function = FileOffset(F, ".text", static_cast<uint32_t>(It->second));
  const std::string Bytes(F.begin() + *Function, F.begin() + *Function + 16);
  const size_t At = Bytes.find(kMark);
  EXPECT_NE(At, std::string::npos) << Symbol << " carries no mark";
  return *Function + At;
}

struct Outcome {
  std::vector<std::string> Trace;
  std::vector<Sim::Violation> Violations;
};

// The default scenario with the given OrvelleDxe image and this build's QuarlSmm image.
Outcome RunDefault(const std::vector<uint8_t>& Orvelle) {
  Sim::Platform P;
  Fwsim::ImageDrivers Drivers(P, {Orvelle, "OrvelleDxe.efi", ""}, {Read("QuarlSmm.efi"), "QuarlSmm.efi", ""});
  Fwsim::DriverStart Start = Drivers.Start();
  std::ostringstream Report;
  Fwsim::RunScenario(P, Fwsim::Scenario::Default(), Report, nullptr, &Start);
  Outcome R;
  for (const Sim::TraceRecord& Rec : P.bus.Trace()) R.Trace.push_back(P.bus.FormatRecord(Rec));
  R.Violations = P.bus.TakeViolations();
  return R;
}

// "<time> <op> <width> <address> <value>"
std::vector<std::string> Fields(const std::string& Line) {
  std::istringstream In(Line);
  std::vector<std::string> Out;
  for (std::string W; In >> W;) Out.push_back(W);
  return Out;
}

TEST(AccessSite, AnAccessWhoseMarkIsGoneRunsThroughTheTrapAndIsAViolation) {
  SKIP_WITHOUT_IMAGES();
  const std::vector<uint8_t> Original = Read("OrvelleDxe.efi");
  const Outcome Reference = RunDefault(Original);
  ASSERT_TRUE(Reference.Violations.empty());
  // OrvelleDxe's 32-bit store: its mark becomes a plain 7-byte NOP, so the store is left as the
  // processor's own instruction, and it faults on the device window.
  std::vector<uint8_t> F = Original;
  size_t Function;
  const size_t Mark = MarkIn(F, "OrvelleDxe", "?MmioWrite32@Hal@@YAX_KI@Z", &Function);
  const uint8_t Nop7[] = {0x0F, 0x1F, 0x80, 0x00, 0x00, 0x00, 0x00};
  std::copy(std::begin(Nop7), std::end(Nop7), F.begin() + Mark);
  const Outcome Planted = RunDefault(F);
  // The same run, access for access.
  EXPECT_EQ(Planted.Trace, Reference.Trace);
  // One violation per 32-bit store the hub driver makes, naming that store: the hub driver
  // runs only in its entry here (the device list is there before it).
  std::vector<std::string> Stores;
  bool InHubDriver = false;
  for (const std::string& L : Reference.Trace) {
    if (L == "# OrvelleDxe entry begin") InHubDriver = true;
    if (L == "# OrvelleDxe entry end") InHubDriver = false;
    const std::vector<std::string> W = Fields(L);
    if (InHubDriver && W.size() == 5 && W[1] == "W" && W[2] == "32") Stores.push_back(L);
  }
  ASSERT_FALSE(Stores.empty()) << "the hub driver programs its port-disable registers through the index pair";
  std::vector<std::string> Named;
  for (const Sim::Violation& V : Planted.Violations) {
    EXPECT_EQ(V.Model, "image trap");
    EXPECT_EQ(V.What, kOutside);
    Named.push_back(V.Access);
  }
  EXPECT_EQ(Named, Stores);
}

TEST(AccessSite, AChangedByteBesideASiteChangesTheTrace) {
  SKIP_WITHOUT_IMAGES();
  const std::vector<uint8_t> Original = Read("OrvelleDxe.efi");
  const Outcome Reference = RunDefault(Original);
  // MmioWrite32(Address in rcx, Value in edx) moves the value to eax before its site
  // (89 D0, mov %edx,%eax). As 89 C8 (mov %ecx,%eax) the store writes the address's low half.
  std::vector<uint8_t> F = Original;
  size_t Function;
  const size_t Mark = MarkIn(F, "OrvelleDxe", "?MmioWrite32@Hal@@YAX_KI@Z", &Function);
  ASSERT_LT(Function, Mark);
  ASSERT_EQ(F[Function], 0x89);
  ASSERT_EQ(F[Function + 1], 0xD0) << "the value is moved from edx to eax first";
  F[Function + 1] = 0xC8;
  const Outcome Changed = RunDefault(F);
  EXPECT_TRUE(Changed.Violations.empty());
  size_t I = 0;
  while (I < Reference.Trace.size() && I < Changed.Trace.size() && Reference.Trace[I] == Changed.Trace[I]) ++I;
  ASSERT_LT(I, Reference.Trace.size()) << "the trace did not change";
  ASSERT_LT(I, Changed.Trace.size());
  const std::vector<std::string> Was = Fields(Reference.Trace[I]), Now = Fields(Changed.Trace[I]);
  ASSERT_EQ(Now.size(), 5u) << Changed.Trace[I];
  ASSERT_EQ(Was.size(), 5u) << Reference.Trace[I];
  // The first store: same time, kind and address, the address (as 8 hex digits) as its value.
  EXPECT_EQ(Now[0], Was[0]);
  EXPECT_EQ(Now[1], "W");
  EXPECT_EQ(Now[2], "32");
  EXPECT_EQ(Now[3], Was[3]);
  ASSERT_EQ(Now[3].size(), 10u) << "an address in the configuration window";
  EXPECT_EQ(Now[4], Now[3]);
  EXPECT_NE(Was[4], Now[4]);
}

TEST(AccessSite, EveryMarkBecomesACallToAStubOutsideTheImage) {
  SKIP_WITHOUT_IMAGES();
  for (const char* Name : {"OrvelleDxe.efi", "QuarlSmm.efi"}) {
    SCOPED_TRACE(Name);
    Sim::Platform P;
    const std::vector<uint8_t> F = Read(Name);
    // The marks in the file's code.
    const size_t Text = SectionHeader(F, ".text");
    const std::string Code(F.begin() + Get32(F, Text + 20), F.begin() + Get32(F, Text + 20) + Get32(F, Text + 16));
    size_t Marks = 0;
    for (size_t At = Code.find(kMark); At != std::string::npos; At = Code.find(kMark, At + 1)) ++Marks;
    ASSERT_GT(Marks, 0u);
    Sim::LoadedImage L(F, Name);
    Sim::ImageTrap Trap(P.bus);
    Trap.Add(L);
    const std::vector<Sim::ImageTrap::Site> Sites = Trap.Sites();
    EXPECT_EQ(Sites.size(), Marks);
    std::set<Sim::ImageTrap::SiteKind> Kinds;
    for (const Sim::ImageTrap::Site& S : Sites) {
      Kinds.insert(S.Kind);
      const uint8_t* At = reinterpret_cast<const uint8_t*>(S.Address);
      // The mark and an instruction of one to three bytes.
      EXPECT_GE(S.Length, 8);
      EXPECT_LE(S.Length, 10);
      ASSERT_EQ(At[0], 0xE8) << "a call in place of the mark";
      int32_t Rel;
      std::memcpy(&Rel, At + 1, 4);
      const uint64_t Stub = S.Address + 5 + static_cast<int64_t>(Rel);
      EXPECT_FALSE(L.Contains(Stub));
      // The stub pushes the site's number and jumps on: push imm32, jmp *[rip + disp32].
      const uint8_t* Code = reinterpret_cast<const uint8_t*>(Stub);
      EXPECT_EQ(Code[0], 0x68);
      EXPECT_EQ(Code[5], 0xFF);
      EXPECT_EQ(Code[6], 0x25);
      // The rest of the site is one NOP (0F 1F /0 with no displacement, or with 8 bits of it).
      const size_t Rest = S.Length - 5;
      EXPECT_EQ(At[5], 0x0F);
      EXPECT_EQ(At[6], 0x1F);
      const uint8_t ModRm[] = {0, 0, 0, 0x00, 0x40, 0x44};
      EXPECT_EQ(At[7], ModRm[Rest]);
    }
    if (std::string(Name) == "QuarlSmm.efi") {
      // The SMM driver's accesses: the configuration window and the chipset's registers, the
      // debug and timer ports, its MSRs, both CPUID forms, the time-stamp counter, the pause
      // of its waits and DR3.
      using K = Sim::ImageTrap::SiteKind;
      for (K Want : {K::MemRead, K::MemWrite, K::IoRead, K::IoWrite, K::MsrRead, K::Cpuid, K::CpuidSi, K::Rdtsc,
                     K::Pause, K::Dr3Read}) {
        EXPECT_TRUE(Kinds.count(Want)) << "kind " << static_cast<int>(Want);
      }
    }
    Trap.Remove(L);
  }
}

}  // namespace
