// SPDX-License-Identifier: BSD-2-Clause-Patent
// Access sites of the images: the loader puts a call into the bus in place of every marked
// access, and only there. An access whose mark is gone (a copy of an image with the mark
// overwritten by a plain NOP) still runs, through the trap, and is a violation of its own; a
// changed byte next to a site changes the trace, since the image's own instructions around the
// site still run; every mark of the file becomes a call to a stub outside the image.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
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

// Code put at the entry of a copy of an image: takes the registers from the buffer whose address
// comes in rcx (RAX, RBX, RCX, RDX, RSI, RDI, RBP, R8 to R14, then RFLAGS), runs one access
// site, and stores the registers and flags after it in the buffer's second half.
const uint8_t kLoadRegisters[] = {
    0x53,                                             // pushq %rbx
    0x55,                                             // pushq %rbp
    0x56,                                             // pushq %rsi
    0x57,                                             // pushq %rdi
    0x41, 0x54,                                       // pushq %r12
    0x41, 0x55,                                       // pushq %r13
    0x41, 0x56,                                       // pushq %r14
    0x41, 0x57,                                       // pushq %r15
    0x49, 0x89, 0xCF,                                 // movq %rcx, %r15
    0x41, 0xFF, 0x77, 0x78,                           // pushq 120(%r15)
    0x9D,                                             // popfq
    0x49, 0x8B, 0x07,                                 // movq (%r15), %rax
    0x49, 0x8B, 0x5F, 0x08,                           // movq 8(%r15), %rbx
    0x49, 0x8B, 0x4F, 0x10,                           // movq 16(%r15), %rcx
    0x49, 0x8B, 0x57, 0x18,                           // movq 24(%r15), %rdx
    0x49, 0x8B, 0x77, 0x20,                           // movq 32(%r15), %rsi
    0x49, 0x8B, 0x7F, 0x28,                           // movq 40(%r15), %rdi
    0x49, 0x8B, 0x6F, 0x30,                           // movq 48(%r15), %rbp
    0x4D, 0x8B, 0x47, 0x38,                           // movq 56(%r15), %r8
    0x4D, 0x8B, 0x4F, 0x40,                           // movq 64(%r15), %r9
    0x4D, 0x8B, 0x57, 0x48,                           // movq 72(%r15), %r10
    0x4D, 0x8B, 0x5F, 0x50,                           // movq 80(%r15), %r11
    0x4D, 0x8B, 0x67, 0x58,                           // movq 88(%r15), %r12
    0x4D, 0x8B, 0x6F, 0x60,                           // movq 96(%r15), %r13
    0x4D, 0x8B, 0x77, 0x68,                           // movq 104(%r15), %r14
};
const uint8_t kStoreRegisters[] = {
    0x49, 0x89, 0x87, 0x80, 0x00, 0x00, 0x00,         // movq %rax, 128(%r15)
    0x49, 0x89, 0x9F, 0x88, 0x00, 0x00, 0x00,         // movq %rbx, 136(%r15)
    0x49, 0x89, 0x8F, 0x90, 0x00, 0x00, 0x00,         // movq %rcx, 144(%r15)
    0x49, 0x89, 0x97, 0x98, 0x00, 0x00, 0x00,         // movq %rdx, 152(%r15)
    0x49, 0x89, 0xB7, 0xA0, 0x00, 0x00, 0x00,         // movq %rsi, 160(%r15)
    0x49, 0x89, 0xBF, 0xA8, 0x00, 0x00, 0x00,         // movq %rdi, 168(%r15)
    0x49, 0x89, 0xAF, 0xB0, 0x00, 0x00, 0x00,         // movq %rbp, 176(%r15)
    0x4D, 0x89, 0x87, 0xB8, 0x00, 0x00, 0x00,         // movq %r8, 184(%r15)
    0x4D, 0x89, 0x8F, 0xC0, 0x00, 0x00, 0x00,         // movq %r9, 192(%r15)
    0x4D, 0x89, 0x97, 0xC8, 0x00, 0x00, 0x00,         // movq %r10, 200(%r15)
    0x4D, 0x89, 0x9F, 0xD0, 0x00, 0x00, 0x00,         // movq %r11, 208(%r15)
    0x4D, 0x89, 0xA7, 0xD8, 0x00, 0x00, 0x00,         // movq %r12, 216(%r15)
    0x4D, 0x89, 0xAF, 0xE0, 0x00, 0x00, 0x00,         // movq %r13, 224(%r15)
    0x4D, 0x89, 0xB7, 0xE8, 0x00, 0x00, 0x00,         // movq %r14, 232(%r15)
    0x9C,                                             // pushfq
    0x41, 0x8F, 0x87, 0xF8, 0x00, 0x00, 0x00,         // popq 248(%r15)
    0xFC,                                             // cld
    0x41, 0x5F,                                       // popq %r15
    0x41, 0x5E,                                       // popq %r14
    0x41, 0x5D,                                       // popq %r13
    0x41, 0x5C,                                       // popq %r12
    0x5F,                                             // popq %rdi
    0x5E,                                             // popq %rsi
    0x5D,                                             // popq %rbp
    0x5B,                                             // popq %rbx
    0xC3,                                             // retq
};

constexpr size_t kIn = 0, kOut = 16, kFlags = 15;  // slots: 14 registers as loaded, then the flags
enum Reg { Rax, Rbx, Rcx, Rdx, Rsi, Rdi, Rbp, R8 };
// Flags the code sets before the site: carry, parity, adjust, zero, sign, direction, overflow.
constexpr uint64_t kFlagsIn = 0x0CD7;
constexpr uint64_t kFlagsChecked = 0x0CD5;

struct RegisterCase {
  const char* Name;
  std::vector<uint8_t> Instruction;  // after the mark
  bool Faults;                        // the form faults by itself (port I/O, MSRs, DR3)
  std::function<void(Sim::Bus&, uint64_t* In)> Prepare;
  std::map<int, uint64_t> Changed;   // register -> value after, from the input of Prepare
  std::function<void(const Sim::Bus&)> Check;
};

void PrintTo(const RegisterCase& C, std::ostream* Out) { *Out << C.Name; }

std::vector<RegisterCase> RegisterCases() {
  return {
      // IN of a port nothing answers reads all ones into AL; the rest of RAX stays.
      {"InByte", {0xEC}, true, [](Sim::Bus&, uint64_t* In) { In[Rdx] = 0xAAAA555500000080ull; },
       {{Rax, (0x0101010101010101ull & ~0xFFull) | 0xFF}}, nullptr},
      // A 32-bit IN clears the upper half of RAX, as every 32-bit result does.
      {"InLong", {0xED}, true, [](Sim::Bus&, uint64_t* In) { In[Rdx] = 0x0000000000000CF8ull; },
       {{Rax, 0x00000000FFFFFFFFull}}, nullptr},
      // OUT changes no register; the bus sees the low byte of RAX at the port of DX.
      {"OutWord", {0x66, 0xEF}, true, [](Sim::Bus&, uint64_t* In) { In[Rdx] = 0x1234567800000084ull; }, {},
       [](const Sim::Bus& B) {
         ASSERT_EQ(B.Trace().size(), 1u);
         EXPECT_EQ(B.Trace()[0].Kind, Sim::AccessKind::IoWrite);
         EXPECT_EQ(B.Trace()[0].Address, 0x84u);
         EXPECT_EQ(B.Trace()[0].Width, 16);
         EXPECT_EQ(B.Trace()[0].Value, 0x0101u);
       }},
      // RDMSR: the MSR of ECX into EDX:EAX, each half zero-extended.
      {"Rdmsr", {0x0F, 0x32}, true,
       [](Sim::Bus& B, uint64_t* In) {
         In[Rcx] = 0xDEAD0000C0010058ull;
         B.Msrs[0xC0010058] = 0x1122334455667788ull;
       },
       {{Rax, 0x55667788}, {Rdx, 0x11223344}}, nullptr},
      // WRMSR: EDX:EAX into the MSR of ECX.
      {"Wrmsr", {0x0F, 0x30}, true,
       [](Sim::Bus&, uint64_t* In) {
         In[Rcx] = 0x10;
         In[Rax] = 0xFFFFFFFF89ABCDEFull;
         In[Rdx] = 0xFFFFFFFF01234567ull;
       },
       {}, [](const Sim::Bus& B) { EXPECT_EQ(B.Msrs.at(0x10), 0x0123456789ABCDEFull); }},
      // A read of DR3 into RAX.
      {"ReadDr3", {0x0F, 0x21, 0xD8}, true, [](Sim::Bus& B, uint64_t*) { B.Dr3 = 0xFEEDFACECAFEBEEFull; },
       {{Rax, 0xFEEDFACECAFEBEEFull}}, nullptr},
      // CPUID: the leaf of EAX into EAX, EBX, ECX and EDX, each zero-extended.
      {"Cpuid", {0x0F, 0xA2}, false,
       [](Sim::Bus& B, uint64_t* In) {
         In[Rax] = 0xFFFFFFFF80000001ull;
         B.CpuidLeaves[0x80000001] = {0x11, 0x22, 0x33, 0x44};
       },
       {{Rax, 0x11}, {Rbx, 0x22}, {Rcx, 0x33}, {Rdx, 0x44}}, nullptr},
      // RDTSC: the counter into EDX:EAX; no access has been made before, so it reads 0 plus the
      // cost of its own access at the counter's rate (20 ns at 2 GHz: 40 ticks).
      {"Rdtsc", {0x0F, 0x31}, false, [](Sim::Bus&, uint64_t*) {}, {{Rax, 40}, {Rdx, 0}}, nullptr},
      // A 16-bit load: memory no device claims is plain memory; the rest of RAX stays.
      {"LoadWord", {0x66, 0x8B, 0x02}, false,
       [](Sim::Bus& B, uint64_t* In) {
         In[Rdx] = 0x2000;
         B.PokeByte(0x2000, 0x34);
         B.PokeByte(0x2001, 0x12);
       },
       {{Rax, (0x0101010101010101ull & ~0xFFFFull) | 0x1234}}, nullptr},
      // A 64-bit store writes RAX at RDX and changes no register.
      {"StoreQuad", {0x48, 0x89, 0x02}, false, [](Sim::Bus&, uint64_t* In) { In[Rdx] = 0x3000; }, {},
       [](const Sim::Bus& B) {
         for (unsigned I = 0; I < 8; ++I) EXPECT_EQ(B.PeekByte(0x3000 + I), 0x01) << "byte " << I;
       }},
      // PAUSE changes nothing but time.
      {"Pause", {0xF3, 0x90}, false, [](Sim::Bus&, uint64_t*) {}, {},
       [](const Sim::Bus& B) { EXPECT_EQ(B.NowNs(), B.Costs.Pause); }},
  };
}

class SiteRegisters : public testing::TestWithParam<RegisterCase> {};

// Runs the case's site in a copy of OrvelleDxe (its mark left in place, or overwritten so the
// instruction goes to the trap) and checks the registers and flags after it.
void RunSite(const RegisterCase& C, bool Marked) {
  std::vector<uint8_t> F = Read("OrvelleDxe.efi");
  const uint32_t Entry = Get32(F, OptionalHeader(F) + 16);
  std::vector<uint8_t> Code(std::begin(kLoadRegisters), std::end(kLoadRegisters));
  const uint8_t Nop7[] = {0x0F, 0x1F, 0x80, 0x00, 0x00, 0x00, 0x00};
  if (Marked) {
    Code.insert(Code.end(), kMark.begin(), kMark.end());
  } else {
    Code.insert(Code.end(), std::begin(Nop7), std::end(Nop7));
  }
  Code.insert(Code.end(), C.Instruction.begin(), C.Instruction.end());
  Code.insert(Code.end(), std::begin(kStoreRegisters), std::end(kStoreRegisters));
  std::copy(Code.begin(), Code.end(), F.begin() + FileOffset(F, ".text", Entry));

  Sim::Bus B;
  uint64_t Buffer[32];
  for (int R = 0; R < 14; ++R) Buffer[kIn + R] = 0x0101010101010101ull * static_cast<uint64_t>(R + 1);
  Buffer[kFlags] = kFlagsIn;
  for (int R = 0; R < 16; ++R) Buffer[kOut + R] = 0xA5A5A5A5A5A5A5A5ull;  // dirty until stored
  C.Prepare(B, Buffer);
  Sim::LoadedImage L(F, "OrvelleDxe.efi");
  ASSERT_EQ(std::memcmp(L.Base() + Entry, Code.data(), Code.size()), 0) << "no relocation falls on the code";
  Sim::ImageTrap Trap(B);
  Trap.Add(L);
  Trap.Call([&] { L.Entry()(Buffer, nullptr); });
  Trap.Remove(L);
  EXPECT_EQ(Trap.Called(), Marked ? 1u : 0u);
  EXPECT_EQ(Trap.Carried(), Marked ? 0u : 1u);
  for (int R = 0; R < 14; ++R) {
    auto It = C.Changed.find(R);
    const uint64_t Want = It != C.Changed.end() ? It->second : Buffer[kIn + R];
    EXPECT_EQ(Buffer[kOut + R], Want) << "register " << R;
  }
  EXPECT_EQ(Buffer[kOut + kFlags] & kFlagsChecked, kFlagsIn & kFlagsChecked) << "flags";
  if (C.Check) C.Check(B);
  // Made outside a site, the access is a violation.
  const std::vector<Sim::Violation> V = B.TakeViolations();
  if (Marked) {
    EXPECT_TRUE(V.empty());
  } else {
    ASSERT_EQ(V.size(), 1u);
    EXPECT_EQ(V[0].What, kOutside);
    EXPECT_EQ(V[0].Access, B.FormatRecord(B.Trace().back()));
  }
}

TEST_P(SiteRegisters, ASiteChangesOnlyWhatItsInstructionWrites) {
  SKIP_WITHOUT_IMAGES();
  RunSite(GetParam(), true);
}

INSTANTIATE_TEST_SUITE_P(Forms, SiteRegisters, testing::ValuesIn(RegisterCases()),
                         [](const testing::TestParamInfo<RegisterCase>& I) { return I.param.Name; });

// The forms that fault by themselves, unmarked: the trap carries them out alike.
class TrapRegisters : public testing::TestWithParam<RegisterCase> {};

TEST_P(TrapRegisters, TheTrapDoesTheSameForAnUnmarkedOne) {
  SKIP_WITHOUT_IMAGES();
  RunSite(GetParam(), false);
}

std::vector<RegisterCase> FaultingCases() {
  std::vector<RegisterCase> Out;
  for (RegisterCase& C : RegisterCases()) {
    if (C.Faults) Out.push_back(std::move(C));
  }
  return Out;
}

INSTANTIATE_TEST_SUITE_P(Forms, TrapRegisters, testing::ValuesIn(FaultingCases()),
                         [](const testing::TestParamInfo<RegisterCase>& I) { return I.param.Name; });

}  // namespace
