// SPDX-License-Identifier: BSD-2-Clause-Patent
// Runs loaded driver images natively and carries out their hardware accesses on the
// simulated bus.
//
// Access sites: every access instruction of an image's hardware access functions (Hal/X64) is
// preceded by the "_HAL" long NOP (0F 1F 80 5F 48 41 4C), and the instruction has a fixed form
// (mov (%rdx) to or from al/ax/eax/rax, in/out through dx, RDMSR/WRMSR, CPUID, RDTSC, PAUSE, a
// move to or from DR3). When an image is added, each such mark and its instruction (8 to 10
// bytes) are replaced by a 5-byte call to a stub of that site and a NOP over the rest. The stub
// lies on a page of stubs placed within reach of a 32-bit displacement of the image; it pushes
// the site's number and jumps to one common routine that saves every general register, the
// flags and XMM0-15, calls the bus with the host's calling convention, puts the result in the
// registers the instruction names and returns after the site. The effect on registers and
// memory is the instruction's: only its output registers change (EAX..EDX for CPUID, RSI's low
// 16 bits for the form that passes SI, RAX/RDX for RDMSR and RDTSC, the low bits of RAX for a
// load or an IN, RAX for a read of DR3), the flags do not. Everything else the image does,
// the hardware access functions' own moves and returns included, runs as the image's bytes.
//
// What is not such a site is trapped, as before sites were called:
// - memory-mapped loads and stores: the device windows (the enhanced configuration window at
//   0xE0000000 and the processor's fixed device range at 0xFEC00000) are reserved without
//   access rights, so `mov (%rdx)` to or from them faults (SIGSEGV);
// - port I/O, RDMSR/WRMSR and moves to and from DR3 fault in user mode (SIGSEGV);
// - CPUID faults where the processor offers CPUID faulting (ARCH_SET_CPUID).
// The fault handler carries such an access out on Sim::Bus as the site would and steps past the
// instruction, and records the violation "device memory accessed outside the hardware access
// interface": an image whose access did not go through a marked site is not the image the
// build checked.
//
// Crashes and hangs: any other exception of image code (an invalid opcode, a breakpoint, a
// general-protection fault, a page fault outside the device windows and SMRAM, a divide error)
// ends the image's call with an ImageCrash naming the exception, the address and the routine,
// as the platform's exception handler would report it. Image code that makes no hardware
// access for kHangCpuNs of CPU time is stopped the same way, the next time a CPU-time tick
// finds it in its own code (a loop through host services is stopped once it is back in the
// image's code); only the image's own code is ever abandoned asynchronously.
//
// Signals: the handlers for SIGSEGV, SIGILL, SIGTRAP, SIGFPE, SIGBUS and SIGVTALRM (the CPU-time
// tick, ITIMER_VIRTUAL, armed only while a Call runs) are installed by the ImageTrap constructor and
// the previous ones restored by its destructor. A fault that does not come from a loaded
// image's code is forwarded to the handler that was installed before (another model that
// uses SIGSEGV, or the sanitizers' handler), so such handlers keep working when installed
// first; one installed later must forward faults it does not own the same way.
//
// Failures: an exception raised while carrying out an access (Sim::MachineHalted when the
// driver stops the machine, a run bound, a bad instruction) cannot be thrown through the
// image's frames. The site's call or the fault handler abandons the image's frames and every
// frame up to the innermost ImageTrap::Call, which throws it there. Host frames between that
// Call and the image are abandoned without their destructors; Call is therefore placed right
// around the step of the run that leads into image code.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "Simulator/Hardware/Bus.h"
#include "Simulator/Images/ImageLoader.h"

namespace Sim {

// An exception of image code, or image code that did not return within the CPU-time bound.
struct ImageCrash : std::runtime_error {
  ImageCrash(std::string Image, std::string Exception, uint64_t Address, uint64_t Offset, std::string Routine,
             bool Hung);
  std::string Image;      // the image's name without its origin: "OrvelleDxe", "QuarlSmm"
  std::string Exception;  // "invalid opcode (#UD)", "page fault (#PF) on a read of 0x0", ...
  uint64_t Address;       // of the instruction (where the code was stopped, for a hang)
  uint64_t Offset;        // the same from the image's base
  std::string Routine;    // from the image's link map, else "QuarlSmm+0xOFFSET"
  bool Hung;              // stopped at the CPU-time bound, not an exception
};

class ImageTrap {
 public:
  // Takes over SIGSEGV and SIGILL and reserves the device windows (the first trap of the
  // process; they stay reserved). One at a time per process.
  explicit ImageTrap(Bus& B);
  // Image code that makes no hardware access for this much CPU time is stopped (it is looping:
  // the drivers' own waits all read hardware), checked every kHangTickNs of CPU time.
  static constexpr uint64_t kHangCpuNs = 1000000000;
  static constexpr uint64_t kHangTickNs = 100000000;
  ~ImageTrap();
  ImageTrap(const ImageTrap&) = delete;
  ImageTrap& operator=(const ImageTrap&) = delete;

  // Registers a loaded image: its access sites are replaced by calls to the bus and its
  // faults are carried out from now on. The image must outlive the trap or be removed first.
  void Add(LoadedImage& Image);
  void Remove(LoadedImage& Image);

  // Access sites found in the images added so far, for tests: where the mark began, how many
  // bytes the mark and the instruction took, what the instruction does and its width in bits.
  enum class SiteKind : uint8_t { MemRead, MemWrite, IoRead, IoWrite, MsrRead, MsrWrite, Cpuid, CpuidSi, Rdtsc,
                                  Pause, Dr3Read, Dr3Write };
  struct Site {
    uint64_t Address;
    SiteKind Kind;
    uint8_t Width;
    uint8_t Length;
  };
  std::vector<Site> Sites() const;
  // True when the processor makes CPUID fault for this process.
  bool CpuidFaults() const { return CpuidFaults_; }
  // Accesses carried out for the images so far: through sites, and trapped.
  uint64_t Called() const { return Called_; }
  uint64_t Carried() const { return Carried_; }

  // Runs Fn, which leads into image code, with CPUID set to fault where it can; an exception
  // raised by a trapped access is thrown from here.
  template <typename Fn>
  auto Call(Fn&& F) -> decltype(F()) {
    Guard G;
    Enter(G);
    // Left however Call ends: by return, by a host exception out of F, or by the jump below.
    struct Leaving {
      ImageTrap& T;
      Guard& G;
      ~Leaving() { T.Leave(G); }
    } L{*this, G};
    if (sigsetjmp(G.Jump, 1) != 0) {
      Resumed(G);
      std::rethrow_exception(std::move(G.Failure));
    }
    return F();
  }

  struct Guard {
    sigjmp_buf Jump;
    Guard* Outer = nullptr;
    std::exception_ptr Failure;
    bool CpuidFaulted = false;
    unsigned SmmDepth = 0;  // SMM scopes open when the Call began
  };

  // The fault handler's work, for the signal handler: returns false when the fault is not
  // one of ours. Context is the ucontext_t of the fault.
  bool Handle(int Signal, void* Context, uint64_t FaultAddress);

  // A site's call: Frame points at the registers the common routine saved.
  void CallSite(uint64_t* Frame);
  // The CPU-time tick: stops image code that made no access for kHangCpuNs.
  void Tick(void* Context);

 private:
  void Enter(Guard& G);
  void Leave(Guard& G);
  // After the jump back into Call: what the abandoned frames held open is closed.
  void Resumed(Guard& G);
  // Jumps to the innermost Call, which throws what the handler stored in its Guard.
  [[noreturn]] void Abandon();
  const LoadedImage* ImageAt(uint64_t Rip) const;
  // Carries out the access of a site on the bus; Reg(N)/Set(N, V) read and write the registers.
  template <typename Regs>
  void Carry(SiteKind Kind, unsigned Width, Regs& R);
  // Stores the exception being handled for the innermost Call (aborts outside any Call).
  void Fail();
  bool InDeviceWindow(uint64_t Address) const;
  // Ends the image's call with an ImageCrash for the code at Rip (does not return).
  [[noreturn]] void Crash(const LoadedImage& Image, uint64_t Rip, std::string Exception, bool Hung);
  void ArmTick(bool On);

  Bus& Bus_;
  std::vector<LoadedImage*> Images_;
  struct SiteEntry {
    Site S;
    const LoadedImage* Image;  // null once the image is removed; its number is not reused
  };
  std::vector<SiteEntry> Sites_;
  struct StubPages {
    const LoadedImage* Image;
    void* Base;
    size_t Size;
  };
  std::vector<StubPages> Stubs_;
  std::vector<std::pair<uint64_t, uint64_t>> Windows_;  // reserved [base, base + size)
  Guard* Innermost_ = nullptr;
  bool CpuidFaults_ = false;
  uint64_t Called_ = 0;
  uint64_t Carried_ = 0;
  // The CPU-time tick's view: the bus's access count at the last tick, and ticks since it moved.
  uint64_t TickAccesses_ = 0;
  uint64_t StalledTicks_ = 0;
};

}  // namespace Sim
