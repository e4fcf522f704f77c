// Trapping executor for loaded driver images (see ImageTrap.h).
#include "Simulator/Images/ImageTrap.h"

#include <asm/prctl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "Simulator/Common/HexText.h"
#include "Simulator/Images/SignalChain.h"
#include "Simulator/Images/SmramGuard.h"

namespace Sim {

namespace {

ImageTrap* gTrap = nullptr;
struct sigaction gPreviousSegv;
struct sigaction gPreviousIll;

// The long NOP Hal/X64 puts before CPUID and PAUSE: nopl 0x4C41485F(%rax), "_HAL".
constexpr uint8_t kSiteMarker[] = {0x0F, 0x1F, 0x80, 0x5F, 0x48, 0x41, 0x4C};
constexpr uint8_t kUd2[] = {0x0F, 0x0B};

// Device windows reserved without access rights: the enhanced configuration window and the
// processor's fixed device range (I/O APIC, HPET, hub MMIO, local APIC).
constexpr std::pair<uint64_t, uint64_t> kDeviceWindows[] = {{0xE0000000, 0x10000000}, {0xFEC00000, 0x00400000}};

void OnFault(int Signal, siginfo_t* Info, void* Context) {
  if (gTrap != nullptr && gTrap->Handle(Signal, Context, reinterpret_cast<uint64_t>(Info->si_addr))) return;
  ForwardSignal(Signal == SIGILL ? gPreviousIll : gPreviousSegv, Signal, Info, Context);
}

bool SetCpuidFaulting(bool On) {
  return syscall(SYS_arch_prctl, ARCH_SET_CPUID, On ? 0 : 1) == 0;
}

}  // namespace

ImageTrap::ImageTrap(Bus& B) : Bus_(B) {
  if (gTrap != nullptr) throw std::logic_error("an ImageTrap is already installed");
  for (const auto& [Base, Size] : kDeviceWindows) {
    void* Want = reinterpret_cast<void*>(Base);
    void* Got = mmap(Want, Size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (Got == Want) {
      Reserved_.push_back({Got, Size});
    } else if (Got != MAP_FAILED) {
      munmap(Got, Size);
    }
    // A window the host already uses cannot be reserved; accesses there are refused below.
    Windows_.push_back({Base, Size});
  }
  // CPUID faulting: on where the processor has it, off again at once (it is on only in Call).
  CpuidFaults_ = SetCpuidFaulting(true) && SetCpuidFaulting(false);

  struct sigaction A {};
  A.sa_sigaction = OnFault;
  A.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&A.sa_mask);
  gTrap = this;
  sigaction(SIGSEGV, &A, &gPreviousSegv);
  sigaction(SIGILL, &A, &gPreviousIll);
}

ImageTrap::~ImageTrap() {
  sigaction(SIGSEGV, &gPreviousSegv, nullptr);
  sigaction(SIGILL, &gPreviousIll, nullptr);
  gTrap = nullptr;
  for (const auto& [Where, Size] : Reserved_) munmap(Where, Size);
}

void ImageTrap::Add(LoadedImage& Image) {
  Images_.push_back(&Image);
  // Its code is named by the image's name without what it came from ("QuarlSmm.efi", "QuarlSmm.ffs's
  // PE32 section"): the same image gives the same routine names however it was loaded.
  SmramGuard::NameCode(reinterpret_cast<uint64_t>(Image.Base()), Image.MappedSize(),
                       Image.Name().substr(0, Image.Name().find('.')));
  for (const ImageSection& S : Image.Headers().Sections) {
    if ((S.Characteristics & kScnMemExecute) == 0 || S.VirtualSize < sizeof kSiteMarker + 2) continue;
    uint8_t* Code = Image.Base() + S.VirtualAddress;
    const size_t Pages = (S.VirtualSize + 4095) & ~size_t{4095};
    bool Writable = false;
    for (size_t I = 0; I + sizeof kSiteMarker + 2 <= S.VirtualSize; ++I) {
      if (std::memcmp(Code + I, kSiteMarker, sizeof kSiteMarker) != 0) continue;
      uint8_t* At = Code + I + sizeof kSiteMarker;
      SiteKind Kind;
      if (At[0] == 0x0F && At[1] == 0xA2) {
        const bool SiForm = I > 0 && Code[I - 1] == 0x9C && I + sizeof kSiteMarker + 2 < S.VirtualSize && At[2] == 0x9D;
        Kind = SiForm ? SiteKind::CpuidSi : SiteKind::Cpuid;
      } else if (At[0] == 0x0F && At[1] == 0x31) {
        Kind = SiteKind::Rdtsc;
      } else if (At[0] == 0xF3 && At[1] == 0x90) {
        Kind = SiteKind::Pause;
      } else {
        continue;
      }
      Sites_.push_back({reinterpret_cast<uint64_t>(At), Kind});
      if ((Kind == SiteKind::Cpuid || Kind == SiteKind::CpuidSi) && CpuidFaults_) continue;  // faults by itself
      if (!Writable) {
        mprotect(Code, Pages, PROT_READ | PROT_WRITE);
        Writable = true;
      }
      std::memcpy(At, kUd2, sizeof kUd2);
    }
    if (Writable) mprotect(Code, Pages, PROT_READ | PROT_EXEC);
  }
}

void ImageTrap::Remove(LoadedImage& Image) {
  std::erase(Images_, &Image);
  SmramGuard::ForgetCode(reinterpret_cast<uint64_t>(Image.Base()));
  std::erase_if(Sites_, [&](const Site& S) { return Image.Contains(S.Address); });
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
  if (G.Outer == nullptr) G.CpuidFaulted = CpuidFaults_ && SetCpuidFaulting(true);
}

void ImageTrap::Leave(Guard& G) {
  if (Innermost_ != &G) return;  // already left
  Innermost_ = G.Outer;
  if (G.CpuidFaulted) SetCpuidFaulting(false);
  G.CpuidFaulted = false;
}

void ImageTrap::Abandon() {
  // No exception_ptr lives in a frame this jump abandons: the Guard holds the only one.
  siglongjmp(Innermost_->Jump, 1);
}

bool ImageTrap::Handle(int Signal, void* Context, uint64_t FaultAddress) {
  auto* Uc = static_cast<ucontext_t*>(Context);
  greg_t* R = Uc->uc_mcontext.gregs;
  const uint64_t Rip = static_cast<uint64_t>(R[REG_RIP]);
  const LoadedImage* Image = ImageAt(Rip);
  if (Image == nullptr) return false;
  const uint8_t* I = reinterpret_cast<const uint8_t*>(Rip);
  auto Reg = [&](int N) { return static_cast<uint64_t>(R[N]); };
  auto Set = [&](int N, uint64_t V) { R[N] = static_cast<greg_t>(V); };
  auto SetLow = [&](int N, unsigned Width, uint64_t V) {
    if (Width == 32) {
      Set(N, V & 0xFFFFFFFFu);  // a 32-bit result clears the upper half, as on the processor
    } else if (Width == 64) {
      Set(N, V);
    } else {
      const uint64_t Mask = (1ull << Width) - 1;
      Set(N, (Reg(N) & ~Mask) | (V & Mask));
    }
  };
  try {
    // Operand-size prefix and REX.W of the memory and I/O forms.
    size_t P = 0;
    unsigned Width = 32;
    if (I[0] == 0x66) { Width = 16; P = 1; }
    else if (I[0] == 0x48) { Width = 64; P = 1; }
    const uint8_t Op = I[P];
    size_t Length = 0;
    if (Signal == SIGSEGV && (Op == 0x8A || Op == 0x8B || Op == 0x88 || Op == 0x89) && I[P + 1] == 0x02) {
      // mov (%rdx) <-> al/ax/eax/rax: only for the device windows; any other fault is the
      // image's own.
      const uint64_t Address = Reg(REG_RDX);
      if (FaultAddress != Address || !InDeviceWindow(Address)) {
        throw std::runtime_error(Image->Name() + ": memory fault at " + Hex(FaultAddress) + " by the instruction at " +
                                 Hex(Rip) + " (offset " + Hex(Rip - reinterpret_cast<uint64_t>(Image->Base())) + ")");
      }
      if ((Op == 0x8A || Op == 0x88) && P != 0) throw std::runtime_error("prefixed byte move");
      if (Op == 0x8A || Op == 0x88) Width = 8;
      if (Op == 0x8A || Op == 0x8B) {
        SetLow(REG_RAX, Width, Bus_.MemRead(Address, Width));
      } else {
        const uint64_t Mask = Width == 64 ? ~0ull : (1ull << Width) - 1;
        Bus_.MemWrite(Address, Width, Reg(REG_RAX) & Mask);
      }
      Length = P + 2;
    } else if (Signal == SIGSEGV && (Op == 0xEC || Op == 0xED) && Width != 64) {
      const unsigned W = Op == 0xEC ? 8 : Width;
      SetLow(REG_RAX, W, Bus_.IoRead(static_cast<uint16_t>(Reg(REG_RDX)), W));
      Length = P + 1;
    } else if (Signal == SIGSEGV && (Op == 0xEE || Op == 0xEF) && Width != 64) {
      const unsigned W = Op == 0xEE ? 8 : Width;
      Bus_.IoWrite(static_cast<uint16_t>(Reg(REG_RDX)), W, Reg(REG_RAX) & ((1ull << W) - 1));
      Length = P + 1;
    } else if (P == 0 && I[0] == 0x0F) {
      const uint8_t Op2 = I[1];
      auto IsSite = [&](SiteKind& Kind) {
        for (const Site& S : Sites_) {
          if (S.Address == Rip) { Kind = S.Kind; return true; }
        }
        return false;
      };
      SiteKind Kind;
      if (Signal == SIGSEGV && Op2 == 0x32) {  // rdmsr
        const uint64_t V = Bus_.MsrRead(static_cast<uint32_t>(Reg(REG_RCX)));
        Set(REG_RAX, V & 0xFFFFFFFFu);
        Set(REG_RDX, V >> 32);
        Length = 2;
      } else if (Signal == SIGSEGV && Op2 == 0x30) {  // wrmsr
        Bus_.MsrWrite(static_cast<uint32_t>(Reg(REG_RCX)), ((Reg(REG_RDX) & 0xFFFFFFFFu) << 32) | (Reg(REG_RAX) & 0xFFFFFFFFu));
        Length = 2;
      } else if (Signal == SIGSEGV && Op2 == 0x31) {  // rdtsc
        const uint64_t V = Bus_.ReadTsc();
        Set(REG_RAX, V & 0xFFFFFFFFu);
        Set(REG_RDX, V >> 32);
        Length = 2;
      } else if (Signal == SIGSEGV && Op2 == 0x21 && I[2] == 0xD8) {  // mov %dr3, %rax
        Set(REG_RAX, Bus_.ReadDr3());
        Length = 3;
      } else if (Signal == SIGSEGV && Op2 == 0x23 && I[2] == 0xD8) {  // mov %rax, %dr3
        Bus_.WriteDr3(Reg(REG_RAX));
        Length = 3;
      } else if (((Signal == SIGSEGV && Op2 == 0xA2) || (Signal == SIGILL && Op2 == 0x0B)) && IsSite(Kind)) {
        if (Kind == SiteKind::Pause) {
          Bus_.Pause();
        } else if (Kind == SiteKind::Rdtsc) {
          const uint64_t V = Bus_.ReadTsc();
          Set(REG_RAX, V & 0xFFFFFFFFu);
          Set(REG_RDX, V >> 32);
        } else if (Kind == SiteKind::CpuidSi) {
          const uint16_t Si = Bus_.CpuidSi(static_cast<uint32_t>(Reg(REG_RAX)), static_cast<uint32_t>(Reg(REG_RBX)),
                                           static_cast<uint16_t>(Reg(REG_RSI)));
          SetLow(REG_RSI, 16, Si);  // EAX..EDX of this form are not used by its caller
        } else {
          const Hal::CpuidRegisters C = Bus_.Cpuid(static_cast<uint32_t>(Reg(REG_RAX)), static_cast<uint32_t>(Reg(REG_RCX)));
          Set(REG_RAX, C.Eax);
          Set(REG_RBX, C.Ebx);
          Set(REG_RCX, C.Ecx);
          Set(REG_RDX, C.Edx);
        }
        Length = 2;
      }
    }
    if (Length == 0) {
      std::string Bytes;
      for (int B = 0; B < 8; ++B) {
        char Two[4];
        std::snprintf(Two, sizeof Two, B == 0 ? "%02X" : " %02X", I[B]);
        Bytes += Two;
      }
      throw std::runtime_error(Image->Name() + ": instruction at " + Hex(Rip) + " (offset " +
                               Hex(Rip - reinterpret_cast<uint64_t>(Image->Base())) + ", bytes " + Bytes +
                               ") is not a hardware access the simulator carries out");
    }
    ++Carried_;
    Set(REG_RIP, Rip + Length);
    return true;
  } catch (const std::exception& X) {
    if (Innermost_ == nullptr) {
      std::fprintf(stderr, "image trap: %s (image code ran outside ImageTrap::Call)\n", X.what());
      std::abort();
    }
    Innermost_->Failure = std::current_exception();  // thrown from the innermost Call
  } catch (...) {
    if (Innermost_ == nullptr) {
      std::fprintf(stderr, "image trap: a failure while image code ran outside ImageTrap::Call\n");
      std::abort();
    }
    Innermost_->Failure = std::current_exception();
  }
  Abandon();
}

}  // namespace Sim
