// SPDX-License-Identifier: BSD-2-Clause-Patent
// Trapping executor for loaded driver images (see ImageTrap.h).
#include "Simulator/Images/ImageTrap.h"

#include <asm/prctl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "Simulator/Common/HexText.h"
#include "Simulator/Images/SignalChain.h"
#include "Simulator/Images/SmramGuard.h"

// The common routine of every site's stub. On entry the stack holds the site's number (pushed
// by the stub) above the return address into the image. It saves the flags, the general
// registers and XMM0-15 (the image's caller, host code, keeps values in XMM6-15 across the
// image's calls; the bus's code may use any), aligns the stack for the host's convention, calls
// FwImageSiteCall with the frame, and restores everything but what the call wrote into the frame.
extern "C" void FwImageSiteEntry();
extern "C" __attribute__((visibility("hidden"))) void FwImageSiteCall(uint64_t* Frame) noexcept;
__asm__(R"(
    .text
    .p2align 4
    .globl FwImageSiteEntry
    .hidden FwImageSiteEntry
    .type FwImageSiteEntry, @function
FwImageSiteEntry:
    pushfq
    pushq %rax
    pushq %rbx
    pushq %rcx
    pushq %rdx
    pushq %rsi
    pushq %rdi
    pushq %rbp
    pushq %r8
    pushq %r9
    pushq %r10
    pushq %r11
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movq %rsp, %rbp
    andq $-16, %rsp
    subq $256, %rsp
    movups %xmm0, 0(%rsp)
    movups %xmm1, 16(%rsp)
    movups %xmm2, 32(%rsp)
    movups %xmm3, 48(%rsp)
    movups %xmm4, 64(%rsp)
    movups %xmm5, 80(%rsp)
    movups %xmm6, 96(%rsp)
    movups %xmm7, 112(%rsp)
    movups %xmm8, 128(%rsp)
    movups %xmm9, 144(%rsp)
    movups %xmm10, 160(%rsp)
    movups %xmm11, 176(%rsp)
    movups %xmm12, 192(%rsp)
    movups %xmm13, 208(%rsp)
    movups %xmm14, 224(%rsp)
    movups %xmm15, 240(%rsp)
    cld
    movq %rbp, %rdi
    call FwImageSiteCall
    movups 0(%rsp), %xmm0
    movups 16(%rsp), %xmm1
    movups 32(%rsp), %xmm2
    movups 48(%rsp), %xmm3
    movups 64(%rsp), %xmm4
    movups 80(%rsp), %xmm5
    movups 96(%rsp), %xmm6
    movups 112(%rsp), %xmm7
    movups 128(%rsp), %xmm8
    movups 144(%rsp), %xmm9
    movups 160(%rsp), %xmm10
    movups 176(%rsp), %xmm11
    movups 192(%rsp), %xmm12
    movups 208(%rsp), %xmm13
    movups 224(%rsp), %xmm14
    movups 240(%rsp), %xmm15
    movq %rbp, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %r11
    popq %r10
    popq %r9
    popq %r8
    popq %rbp
    popq %rdi
    popq %rsi
    popq %rdx
    popq %rcx
    popq %rbx
    popq %rax
    popfq
    leaq 8(%rsp), %rsp
    ret
    .size FwImageSiteEntry, .-FwImageSiteEntry
)");

namespace Sim {

namespace {

ImageTrap* gTrap = nullptr;
// The handlers before the trap's, by signal: SIGSEGV, SIGILL, SIGTRAP, SIGFPE, SIGBUS, SIGVTALRM.
constexpr int kSignals[] = {SIGSEGV, SIGILL, SIGTRAP, SIGFPE, SIGBUS, SIGVTALRM};
struct sigaction gPrevious[std::size(kSignals)];
const struct sigaction& PreviousFor(int Signal) {
  for (size_t I = 0; I < std::size(kSignals); ++I) {
    if (kSignals[I] == Signal) return gPrevious[I];
  }
  return gPrevious[0];
}

// The long NOP Hal/X64 puts before every access instruction: nopl 0x4C41485F(%rax), "_HAL".
constexpr uint8_t kSiteMarker[] = {0x0F, 0x1F, 0x80, 0x5F, 0x48, 0x41, 0x4C};
constexpr size_t kCallLength = 5;   // E8 rel32
constexpr size_t kStubLength = 16;  // push imm32; jmp *[rip + to the page's first slot]; int3 fill
constexpr size_t kPage = 4096;

// The access forms of the hardware access functions: what the instruction at I does, its width
// and length, or false when it is none of them. The CPUID that passes SI is told from the plain
// one by the PUSHFQ before its mark and the POPFQ after it (Hal::CpuidSi); Before is the byte
// in front of the mark, -1 when there is none.
bool DecodeForm(const uint8_t* I, size_t Room, int Before, ImageTrap::SiteKind& Kind, unsigned& Width, size_t& Length) {
  using K = ImageTrap::SiteKind;
  if (Room == 0) return false;
  size_t P = 0;
  unsigned W = 32;
  if (I[0] == 0x66) { W = 16; P = 1; }
  else if (I[0] == 0x48) { W = 64; P = 1; }
  if (Room < P + 1) return false;
  const uint8_t Op = I[P];
  if ((Op == 0x8A || Op == 0x8B || Op == 0x88 || Op == 0x89) && Room >= P + 2 && I[P + 1] == 0x02) {
    if ((Op == 0x8A || Op == 0x88) && P != 0) return false;
    Kind = (Op == 0x8A || Op == 0x8B) ? K::MemRead : K::MemWrite;
    Width = (Op == 0x8A || Op == 0x88) ? 8 : W;
    Length = P + 2;
    return true;
  }
  if ((Op == 0xEC || Op == 0xED || Op == 0xEE || Op == 0xEF) && W != 64) {
    Kind = (Op == 0xEC || Op == 0xED) ? K::IoRead : K::IoWrite;
    Width = (Op == 0xEC || Op == 0xEE) ? 8 : W;
    Length = P + 1;
    return true;
  }
  if (P != 0 || Room < 2) return false;
  Length = 2;
  if (I[0] == 0xF3 && I[1] == 0x90) { Kind = K::Pause; Width = 0; return true; }
  if (I[0] != 0x0F) return false;
  switch (I[1]) {
    case 0x32: Kind = K::MsrRead; Width = 64; return true;
    case 0x30: Kind = K::MsrWrite; Width = 64; return true;
    case 0x31: Kind = K::Rdtsc; Width = 64; return true;
    case 0xA2:
      Kind = (Before == 0x9C && Room >= 3 && I[2] == 0x9D) ? K::CpuidSi : K::Cpuid;
      Width = Kind == K::CpuidSi ? 16 : 32;
      return true;
    case 0x21:
    case 0x23:
      if (Room < 3 || I[2] != 0xD8) return false;
      Kind = I[1] == 0x21 ? K::Dr3Read : K::Dr3Write;
      Width = 64;
      Length = 3;
      return true;
    default:
      return false;
  }
}

// The registers an access reads and writes, named the same for a site's saved frame and for
// a fault's context.
enum class R : uint8_t { Rax, Rbx, Rcx, Rdx, Rsi };

// A site's frame as the common routine leaves it, in 64-bit slots from its lowest address:
// R15..R8, RBP, RDI, RSI, RDX, RCX, RBX, RAX, RFLAGS, the site's number, the return address.
struct FrameRegs {
  uint64_t* F;
  static size_t Slot(R N) {
    switch (N) {
      case R::Rax: return 14;
      case R::Rbx: return 13;
      case R::Rcx: return 12;
      case R::Rdx: return 11;
      case R::Rsi: return 10;
    }
    return 14;
  }
  uint64_t Get(R N) const { return F[Slot(N)]; }
  void Set(R N, uint64_t V) { F[Slot(N)] = V; }
};
constexpr size_t kFrameSiteNumber = 16;

struct ContextRegs {
  greg_t* G;
  static int Slot(R N) {
    switch (N) {
      case R::Rax: return REG_RAX;
      case R::Rbx: return REG_RBX;
      case R::Rcx: return REG_RCX;
      case R::Rdx: return REG_RDX;
      case R::Rsi: return REG_RSI;
    }
    return REG_RAX;
  }
  uint64_t Get(R N) const { return static_cast<uint64_t>(G[Slot(N)]); }
  void Set(R N, uint64_t V) { G[Slot(N)] = static_cast<greg_t>(V); }
};

// The last access the bus served while a trapped instruction was carried out.
struct LastAccess : BusListener {
  bool Seen = false;
  TraceRecord Record{};
  void OnAccess(const TraceRecord& Rec) override {
    Seen = true;
    Record = Rec;
  }
};

// Maps Size bytes of stubs within reach of a rel32 call from every byte of [Lo, Hi): tries
// page-aligned places just below and just above, nearest first.
void* MapNear(uint64_t Lo, uint64_t Hi, size_t Size) {
  constexpr uint64_t kStep = 0x10000;
  constexpr uint64_t kReach = 0x7FF00000;  // well inside +-2 GiB, for the rel32 from any site
  auto Reach = [&](uint64_t Want) {
    const uint64_t End = Want + Size;
    return std::max(End > Lo ? End - Lo : Lo - End, Hi > Want ? Hi - Want : Want - Hi) < kReach;
  };
  // Where the kernel puts it by itself is near enough most of the time (images on pages of
  // their own lie among the other mappings).
  void* First = mmap(reinterpret_cast<void*>(Lo > Size ? Lo - Size : 0), Size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (First != MAP_FAILED) {
    if (Reach(reinterpret_cast<uint64_t>(First))) return First;
    munmap(First, Size);
  }
  const uint64_t Below = (Lo & ~(kStep - 1));
  const uint64_t Above = (Hi + kStep - 1) & ~(kStep - 1);
  for (uint64_t K = 1; K * kStep < kReach / 2; ++K) {
    for (const uint64_t Want : {Below >= K * kStep + Size ? Below - K * kStep : 0, Above + (K - 1) * kStep}) {
      if (Want == 0 || Want + Size < Want) continue;
      if (!Reach(Want)) continue;
      void* Got = mmap(reinterpret_cast<void*>(Want), Size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
      if (Got == reinterpret_cast<void*>(Want)) return Got;
      if (Got != MAP_FAILED) munmap(Got, Size);
    }
  }
  return nullptr;
}

// Device windows reserved without access rights: the enhanced configuration window and the
// processor's fixed device range (I/O APIC, HPET, hub MMIO, local APIC).
constexpr std::pair<uint64_t, uint64_t> kDeviceWindows[] = {{0xE0000000, 0x10000000}, {0xFEC00000, 0x00400000}};

void OnFault(int Signal, siginfo_t* Info, void* Context) {
  if (gTrap != nullptr && gTrap->Handle(Signal, Context, reinterpret_cast<uint64_t>(Info->si_addr))) return;
  ForwardSignal(PreviousFor(Signal), Signal, Info, Context);
}

void OnTick(int Signal, siginfo_t* Info, void* Context) {
  if (gTrap != nullptr) {
    gTrap->Tick(Context);
    return;
  }
  ForwardSignal(PreviousFor(Signal), Signal, Info, Context);
}

// The exception a fault of image code is, as the processor names it (the context's trap number
// and error code).
std::string ExceptionText(const greg_t* G, uint64_t FaultAddress) {
  const uint64_t Error = static_cast<uint64_t>(G[REG_ERR]);
  switch (G[REG_TRAPNO]) {
    case 0: return "divide error (#DE)";
    case 3: return "breakpoint (#BP)";
    case 4: return "overflow (#OF)";
    case 6: return "invalid opcode (#UD)";
    case 12: return "stack fault (#SS)";
    case 13: return "general protection (#GP)";
    case 14: {
      const char* What = (Error & 0x10) != 0 ? "an instruction fetch" : (Error & 0x2) != 0 ? "a write" : "a read";
      return std::string("page fault (#PF) on ") + What + " of " + Hex(FaultAddress);
    }
    case 16: return "floating-point error (#MF)";
    case 17: return "alignment check (#AC)";
    case 19: return "SIMD floating-point exception (#XM)";
    default: return "exception " + std::to_string(G[REG_TRAPNO]);
  }
}

bool SetCpuidFaulting(bool On) {
  return syscall(SYS_arch_prctl, ARCH_SET_CPUID, On ? 0 : 1) == 0;
}

}  // namespace

ImageTrap::ImageTrap(Bus& B) : Bus_(B) {
  if (gTrap != nullptr) throw std::logic_error("an ImageTrap is already installed");
  // The windows are reserved once for the process and kept: the next trap finds them reserved.
  static const std::vector<std::pair<uint64_t, uint64_t>> Reserved = [] {
    std::vector<std::pair<uint64_t, uint64_t>> Got;
    for (const auto& [Base, Size] : kDeviceWindows) {
      void* Want = reinterpret_cast<void*>(Base);
      void* At = mmap(Want, Size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
      if (At == Want) {
        Got.push_back({Base, Size});
      } else if (At != MAP_FAILED) {
        munmap(At, Size);
      }
    }
    return Got;
  }();
  (void)Reserved;
  // A window the host already uses cannot be reserved; accesses there are refused below.
  for (const auto& W : kDeviceWindows) Windows_.push_back(W);
  // CPUID faulting: on where the processor has it, off again at once (it is on only in Call).
  CpuidFaults_ = SetCpuidFaulting(true) && SetCpuidFaulting(false);

  gTrap = this;
  for (size_t I = 0; I < std::size(kSignals); ++I) {
    struct sigaction A {};
    // The tick restarts the host's interrupted system calls; it may arrive anywhere.
    A.sa_sigaction = kSignals[I] == SIGVTALRM ? OnTick : OnFault;
    A.sa_flags = SA_SIGINFO | (kSignals[I] == SIGVTALRM ? SA_RESTART : SA_NODEFER);
    sigemptyset(&A.sa_mask);
    sigaction(kSignals[I], &A, &gPrevious[I]);
  }
}

ImageTrap::~ImageTrap() {
  ArmTick(false);
  for (const StubPages& P : Stubs_) munmap(P.Base, P.Size);
  for (size_t I = 0; I < std::size(kSignals); ++I) sigaction(kSignals[I], &gPrevious[I], nullptr);
  gTrap = nullptr;
}

ImageCrash::ImageCrash(std::string ImageName, std::string What, uint64_t At, uint64_t AtOffset, std::string In,
                       bool Stopped)
    : std::runtime_error(ImageName + ": " + What + " at " + Hex(At) + " in " + In),
      Image(std::move(ImageName)),
      Exception(std::move(What)),
      Address(At),
      Offset(AtOffset),
      Routine(std::move(In)),
      Hung(Stopped) {}

void ImageTrap::ArmTick(bool On) {
  itimerval T{};
  if (On) {
    T.it_interval.tv_sec = static_cast<time_t>(kHangTickNs / 1000000000);
    T.it_interval.tv_usec = static_cast<suseconds_t>(kHangTickNs % 1000000000 / 1000);
    T.it_value = T.it_interval;
  }
  setitimer(ITIMER_VIRTUAL, &T, nullptr);
}

void ImageTrap::Crash(const LoadedImage& Image, uint64_t Rip, std::string Exception, bool Hung) {
  try {
    const std::string& Name = Image.Name();
    throw ImageCrash(Name.substr(0, Name.find('.')), std::move(Exception), Rip,
                     Rip - reinterpret_cast<uint64_t>(Image.Base()), SmramGuard::RoutineAt(Rip), Hung);
  } catch (...) {
    Fail();
  }
  Abandon();
}

void ImageTrap::Tick(void* Context) {
  if (Innermost_ == nullptr) return;
  const uint64_t Accesses = Bus_.AccessCount();
  if (Accesses != TickAccesses_) {
    TickAccesses_ = Accesses;
    StalledTicks_ = 0;
    return;
  }
  if (++StalledTicks_ < kHangCpuNs / kHangTickNs) return;
  // Only the image's own code is abandoned here: host code may hold a lock or be midway.
  const uint64_t Rip = static_cast<uint64_t>(static_cast<ucontext_t*>(Context)->uc_mcontext.gregs[REG_RIP]);
  const LoadedImage* Image = ImageAt(Rip);
  if (Image == nullptr) return;
  Crash(*Image, Rip,
        "no hardware access and no return within " + std::to_string(kHangCpuNs / 1000000) + " ms of CPU time",
        true);
}

void ImageTrap::Add(LoadedImage& Image) {
  // The sites: each mark followed by an access form, in executable sections.
  struct Found {
    uint8_t* At;
    Site S;
  };
  std::vector<Found> Found;
  for (const ImageSection& S : Image.Headers().Sections) {
    if ((S.Characteristics & kScnMemExecute) == 0) continue;
    uint8_t* Code = Image.Base() + S.VirtualAddress;
    for (size_t I = 0; I + sizeof kSiteMarker < S.VirtualSize; ++I) {
      if (std::memcmp(Code + I, kSiteMarker, sizeof kSiteMarker) != 0) continue;
      SiteKind Kind;
      unsigned Width;
      size_t Length;
      const size_t After = I + sizeof kSiteMarker;
      if (!DecodeForm(Code + After, S.VirtualSize - After, I > 0 ? Code[I - 1] : -1, Kind, Width, Length)) continue;
      Found.push_back({Code + I, {reinterpret_cast<uint64_t>(Code + I), Kind, static_cast<uint8_t>(Width),
                                  static_cast<uint8_t>(sizeof kSiteMarker + Length)}});
      I += sizeof kSiteMarker + Length - 1;
    }
  }
  // The stubs: one page (or more) within reach of the image's code, the common routine's
  // address in its first slot. Mapped before the image is registered, so a refusal leaves
  // nothing behind.
  const size_t StubBytes = (16 + Found.size() * kStubLength + kPage - 1) & ~(kPage - 1);
  const uint64_t Lo = reinterpret_cast<uint64_t>(Image.Base());
  void* Page = Found.empty() ? nullptr : MapNear(Lo, Lo + Image.MappedSize(), StubBytes);
  if (!Found.empty() && Page == nullptr) {
    throw ImageError(Image.Name() + ": no room for its access stubs within reach of its code");
  }
  Images_.push_back(&Image);
  // Its code is named by the image's name without what it came from ("QuarlSmm.efi", "QuarlSmm.ffs's
  // PE32 section"): the same image gives the same routine names however it was loaded.
  SmramGuard::NameCode(reinterpret_cast<uint64_t>(Image.Base()), Image.MappedSize(),
                       Image.Name().substr(0, Image.Name().find('.')), [&Image] { Image.ApplyProtections(); });
  if (Found.empty()) return;
  Stubs_.push_back({&Image, Page, StubBytes});
  auto* Stubs = static_cast<uint8_t*>(Page);
  std::memset(Stubs, 0xCC, StubBytes);
  const uint64_t Entry = reinterpret_cast<uint64_t>(&FwImageSiteEntry);
  std::memcpy(Stubs, &Entry, 8);
  auto Rel32 = [](const uint8_t* From, const uint8_t* To) {
    const int64_t D = reinterpret_cast<int64_t>(To) - reinterpret_cast<int64_t>(From);
    return static_cast<int32_t>(D);  // in reach: MapNear placed the page so
  };
  for (size_t N = 0; N < Found.size(); ++N) {
    uint8_t* Stub = Stubs + 16 + N * kStubLength;
    const uint32_t Number = static_cast<uint32_t>(Sites_.size());
    Stub[0] = 0x68;  // push imm32: the site's number
    std::memcpy(Stub + 1, &Number, 4);
    Stub[5] = 0xFF;  // jmp *[rip + disp32]: the common routine
    Stub[6] = 0x25;
    const int32_t ToSlot = Rel32(Stub + 11, Stubs);
    std::memcpy(Stub + 7, &ToSlot, 4);
    Sites_.push_back({Found[N].S, &Image});
  }
  mprotect(Page, StubBytes, PROT_READ | PROT_EXEC);
  // The calls in place of the marks and instructions, a NOP over the bytes left.
  static constexpr uint8_t kNops[][6] = {{}, {0x90}, {0x66, 0x90}, {0x0F, 0x1F, 0x00}, {0x0F, 0x1F, 0x40, 0x00},
                                         {0x0F, 0x1F, 0x44, 0x00, 0x00}};
  for (const ImageSection& S : Image.Headers().Sections) {
    if ((S.Characteristics & kScnMemExecute) == 0 || S.VirtualSize == 0) continue;
    uint8_t* Code = Image.Base() + S.VirtualAddress;
    const size_t Pages = (S.VirtualSize + kPage - 1) & ~(kPage - 1);
    mprotect(Code, Pages, PROT_READ | PROT_WRITE);
    for (size_t N = 0; N < Found.size(); ++N) {
      uint8_t* At = Found[N].At;
      if (At < Code || At >= Code + S.VirtualSize) continue;
      const uint8_t* Stub = Stubs + 16 + N * kStubLength;
      At[0] = 0xE8;
      const int32_t To = Rel32(At + kCallLength, Stub);
      std::memcpy(At + 1, &To, 4);
      const size_t Rest = Found[N].S.Length - kCallLength;  // 3 to 5 bytes
      std::memcpy(At + kCallLength, kNops[Rest], Rest);
    }
    mprotect(Code, Pages, PROT_READ | PROT_EXEC);
  }
}

void ImageTrap::Remove(LoadedImage& Image) {
  std::erase(Images_, &Image);
  SmramGuard::ForgetCode(reinterpret_cast<uint64_t>(Image.Base()));
  for (SiteEntry& E : Sites_) {
    if (E.Image == &Image) E.Image = nullptr;
  }
  std::erase_if(Stubs_, [&](const StubPages& P) {
    if (P.Image != &Image) return false;
    munmap(P.Base, P.Size);
    return true;
  });
}

std::vector<ImageTrap::Site> ImageTrap::Sites() const {
  std::vector<Site> Out;
  for (const SiteEntry& E : Sites_) {
    if (E.Image != nullptr) Out.push_back(E.S);
  }
  return Out;
}

const LoadedImage* ImageTrap::ImageAt(uint64_t Rip) const {
  for (const LoadedImage* I : Images_) {
    if (I->InCode(Rip)) return I;
  }
  return nullptr;
}

bool ImageTrap::InDeviceWindow(uint64_t Address) const {
  for (const auto& [Base, Size] : Windows_) {
    if (Address >= Base && Address - Base < Size) return true;
  }
  return false;
}

void ImageTrap::Enter(Guard& G) {
  G.Outer = Innermost_;
  Innermost_ = &G;
  G.SmmDepth = SmramGuard::SmmDepth();
  if (G.Outer == nullptr) {
    G.CpuidFaulted = CpuidFaults_ && SetCpuidFaulting(true);
    TickAccesses_ = Bus_.AccessCount();
    StalledTicks_ = 0;
    ArmTick(true);
  }
}

void ImageTrap::Resumed(Guard& G) { SmramGuard::RestoreSmmDepth(G.SmmDepth); }

void ImageTrap::Leave(Guard& G) {
  if (Innermost_ != &G) return;  // already left
  Innermost_ = G.Outer;
  if (Innermost_ == nullptr) ArmTick(false);
  if (G.CpuidFaulted) SetCpuidFaulting(false);
  G.CpuidFaulted = false;
}

void ImageTrap::Abandon() {
  // No exception_ptr lives in a frame this jump abandons: the Guard holds the only one.
  siglongjmp(Innermost_->Jump, 1);
}

template <typename Regs>
void ImageTrap::Carry(SiteKind Kind, unsigned Width, Regs& Rg) {
  const uint64_t Mask = Width >= 64 ? ~0ull : (1ull << Width) - 1;
  auto SetLow = [&](R N, uint64_t V) {
    if (Width == 32) {
      Rg.Set(N, V & 0xFFFFFFFFu);  // a 32-bit result clears the upper half, as on the processor
    } else if (Width == 64) {
      Rg.Set(N, V);
    } else {
      Rg.Set(N, (Rg.Get(N) & ~Mask) | (V & Mask));
    }
  };
  auto SetPair = [&](uint64_t V) {  // EDX:EAX, each zero-extended
    Rg.Set(R::Rax, V & 0xFFFFFFFFu);
    Rg.Set(R::Rdx, V >> 32);
  };
  switch (Kind) {
    case SiteKind::MemRead:
      SetLow(R::Rax, Bus_.MemRead(Rg.Get(R::Rdx), Width));
      break;
    case SiteKind::MemWrite:
      Bus_.MemWrite(Rg.Get(R::Rdx), Width, Rg.Get(R::Rax) & Mask);
      break;
    case SiteKind::IoRead:
      SetLow(R::Rax, Bus_.IoRead(static_cast<uint16_t>(Rg.Get(R::Rdx)), Width));
      break;
    case SiteKind::IoWrite:
      Bus_.IoWrite(static_cast<uint16_t>(Rg.Get(R::Rdx)), Width, Rg.Get(R::Rax) & Mask);
      break;
    case SiteKind::MsrRead:
      SetPair(Bus_.MsrRead(static_cast<uint32_t>(Rg.Get(R::Rcx))));
      break;
    case SiteKind::MsrWrite:
      Bus_.MsrWrite(static_cast<uint32_t>(Rg.Get(R::Rcx)),
                    ((Rg.Get(R::Rdx) & 0xFFFFFFFFu) << 32) | (Rg.Get(R::Rax) & 0xFFFFFFFFu));
      break;
    case SiteKind::Rdtsc:
      SetPair(Bus_.ReadTsc());
      break;
    case SiteKind::Pause:
      Bus_.Pause();
      break;
    case SiteKind::Cpuid: {
      const Hal::CpuidRegisters C =
          Bus_.Cpuid(static_cast<uint32_t>(Rg.Get(R::Rax)), static_cast<uint32_t>(Rg.Get(R::Rcx)));
      Rg.Set(R::Rax, C.Eax);
      Rg.Set(R::Rbx, C.Ebx);
      Rg.Set(R::Rcx, C.Ecx);
      Rg.Set(R::Rdx, C.Edx);
      break;
    }
    case SiteKind::CpuidSi: {
      // EAX..EDX of this form are not used by its caller; SI carries the answer.
      const uint16_t Si = Bus_.CpuidSi(static_cast<uint32_t>(Rg.Get(R::Rax)), static_cast<uint32_t>(Rg.Get(R::Rbx)),
                                       static_cast<uint16_t>(Rg.Get(R::Rsi)));
      Rg.Set(R::Rsi, (Rg.Get(R::Rsi) & ~0xFFFFull) | Si);
      break;
    }
    case SiteKind::Dr3Read:
      Rg.Set(R::Rax, Bus_.ReadDr3());
      break;
    case SiteKind::Dr3Write:
      Bus_.WriteDr3(Rg.Get(R::Rax));
      break;
  }
}

void ImageTrap::Fail() {
  if (Innermost_ == nullptr) {
    std::fprintf(stderr, "image trap: a failure while image code ran outside ImageTrap::Call\n");
    std::abort();
  }
  Innermost_->Failure = std::current_exception();  // thrown from the innermost Call
}

void ImageTrap::CallSite(uint64_t* Frame) {
  const uint64_t Number = Frame[kFrameSiteNumber];
  try {
    if (Number >= Sites_.size() || Sites_[Number].Image == nullptr) {
      throw std::logic_error("image trap: a call from an access site of an image that is gone");
    }
    const Site& S = Sites_[Number].S;
    FrameRegs Rg{Frame};
    Carry(S.Kind, S.Width, Rg);
    ++Called_;
    return;
  } catch (...) {
    Fail();
  }
  Abandon();
}

bool ImageTrap::Handle(int Signal, void* Context, uint64_t FaultAddress) {
  auto* Uc = static_cast<ucontext_t*>(Context);
  greg_t* G = Uc->uc_mcontext.gregs;
  uint64_t Rip = static_cast<uint64_t>(G[REG_RIP]);
  if (Signal == SIGTRAP) {
    if (G[REG_TRAPNO] != 3) return false;  // a single step: the SMRAM guard's
    --Rip;  // a breakpoint reports the address after its INT3
  }
  const LoadedImage* Image = ImageAt(Rip);
  if (Image == nullptr) return false;
  const uint8_t* I = reinterpret_cast<const uint8_t*>(Rip);
  SiteKind Kind;
  unsigned Width = 0;
  size_t Length = 0;
  // Only the forms that fault by themselves are carried out here: memory-mapped accesses of
  // the device windows, port I/O, MSRs and DR3. (CPUID, RDTSC and PAUSE outside a site run
  // as they are, or fault as CPUID does with CPUID faulting; those are not carried out.)
  bool Carries = Signal == SIGSEGV && DecodeForm(I, 16, -1, Kind, Width, Length) && Kind != SiteKind::Cpuid &&
                 Kind != SiteKind::CpuidSi && Kind != SiteKind::Rdtsc && Kind != SiteKind::Pause;
  // mov (%rdx) <-> al/ax/eax/rax is carried out only for the device windows; any other fault of
  // it is the image's own page fault.
  if (Carries && (Kind == SiteKind::MemRead || Kind == SiteKind::MemWrite)) {
    const uint64_t Address = static_cast<uint64_t>(G[REG_RDX]);
    Carries = FaultAddress == Address && InDeviceWindow(Address);
  }
  // Anything else is the image's exception: its call ends, as the platform's exception handler
  // ends it.
  if (!Carries) {
    if (Innermost_ == nullptr) return false;  // image code outside any Call: nothing can end it
    Crash(*Image, Rip, ExceptionText(G, FaultAddress), false);
  }
  LastAccess Last;
  try {
    ContextRegs Rg{G};
    Bus_.AddListener(&Last);
    try {
      Carry(Kind, Width, Rg);
    } catch (...) {
      Bus_.RemoveListener(&Last);
      throw;
    }
    Bus_.RemoveListener(&Last);
    Bus_.RecordViolation("image trap", "device memory accessed outside the hardware access interface",
                         Bus::FormatRecord(Last.Record, {}));
    ++Carried_;
    G[REG_RIP] = static_cast<greg_t>(Rip + Length);
    return true;
  } catch (...) {
    // An access that stopped the run was still made outside the interface.
    if (Last.Seen) {
      Bus_.RecordViolation("image trap", "device memory accessed outside the hardware access interface",
                           Bus::FormatRecord(Last.Record, {}));
    }
    Fail();
  }
  Abandon();
}

}  // namespace Sim

extern "C" void FwImageSiteCall(uint64_t* Frame) noexcept {
  if (Sim::gTrap == nullptr) std::abort();
  Sim::gTrap->CallSite(Frame);
}
