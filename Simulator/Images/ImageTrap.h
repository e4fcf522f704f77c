// Runs loaded driver images natively and carries out their hardware accesses on the
// simulated bus. An image's hardware access functions (Hal/X64) use fixed instruction forms;
// each of them is made to fault and the fault handler performs the access on Sim::Bus, puts
// the result in the registers the form names and steps past the instruction:
// - memory-mapped loads and stores: the device windows (the enhanced configuration window at
//   0xE0000000 and the processor's fixed device range at 0xFEC00000) are reserved without
//   access rights, so `mov (%rdx)` to or from them faults (SIGSEGV);
// - port I/O, RDMSR/WRMSR and moves to and from DR3 fault in user mode (SIGSEGV);
// - CPUID faults where the processor offers CPUID faulting (ARCH_SET_CPUID); elsewhere, and
//   always for RDTSC and PAUSE, the instruction is replaced at load by UD2 (SIGILL). PAUSE
//   costs virtual time and cannot fault; RDTSC could fault through PR_SET_TSC, but some
//   hypervisors accept the setting and still let RDTSC run, so it is replaced everywhere.
//   Only instructions right after the "_HAL" long NOP that Hal/X64 puts before them are
//   replaced, so nothing else in the image changes.
// An instruction that faults and is none of these forms ends the run with an error naming the
// image, the address and the bytes.
//
// Signals: the handlers for SIGSEGV and SIGILL are installed by the ImageTrap constructor and
// the previous ones restored by its destructor. A fault that does not come from a loaded
// image's code is forwarded to the handler that was installed before (another model that
// uses SIGSEGV, or the sanitizers' handler), so such handlers keep working when installed
// first; one installed later must forward faults it does not own the same way.
//
// Failures: an exception raised while carrying out an access (Sim::MachineHalted when the
// driver stops the machine, a run bound, a bad instruction) cannot be thrown through the
// image's frames. The handler abandons the image's frames and every frame up to the innermost
// ImageTrap::Call, which throws it there. Host frames between that Call and the image are
// abandoned without their destructors; Call is therefore placed right around the step of the
// run that leads into image code.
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

class ImageTrap {
 public:
  // Takes over SIGSEGV and SIGILL and reserves the device windows. One at a time per process.
  explicit ImageTrap(Bus& B);
  ~ImageTrap();
  ImageTrap(const ImageTrap&) = delete;
  ImageTrap& operator=(const ImageTrap&) = delete;

  // Registers a loaded image: its faults are carried out from now on. Replaces its marked
  // CPUID (where CPUID cannot fault) and PAUSE instructions by UD2. The image must outlive
  // the trap or be removed first.
  void Add(LoadedImage& Image);
  void Remove(LoadedImage& Image);

  // Marked sites found in an image by Add, for tests: address and kind.
  enum class SiteKind : uint8_t { Cpuid, CpuidSi, Rdtsc, Pause };
  struct Site {
    uint64_t Address;
    SiteKind Kind;
  };
  const std::vector<Site>& Sites() const { return Sites_; }
  // True when the processor makes CPUID fault for this process (no CPUID site is replaced).
  bool CpuidFaults() const { return CpuidFaults_; }
  // Accesses carried out for the images so far.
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
    if (sigsetjmp(G.Jump, 1) != 0) std::rethrow_exception(std::move(G.Failure));
    return F();
  }

  struct Guard {
    sigjmp_buf Jump;
    Guard* Outer = nullptr;
    std::exception_ptr Failure;
    bool CpuidFaulted = false;
  };

  // The fault handler's work, for the signal handler: returns false when the fault is not
  // one of ours. Context is the ucontext_t of the fault.
  bool Handle(int Signal, void* Context, uint64_t FaultAddress);

 private:
  void Enter(Guard& G);
  void Leave(Guard& G);
  // Jumps to the innermost Call, which throws what the handler stored in its Guard.
  [[noreturn]] void Abandon();
  const LoadedImage* ImageAt(uint64_t Rip) const;
  bool InDeviceWindow(uint64_t Address) const;

  Bus& Bus_;
  std::vector<LoadedImage*> Images_;
  std::vector<Site> Sites_;
  std::vector<std::pair<uint64_t, uint64_t>> Windows_;  // reserved [base, base + size)
  std::vector<std::pair<void*, size_t>> Reserved_;      // our mappings, unmapped at the end
  Guard* Innermost_ = nullptr;
  bool CpuidFaults_ = false;
  uint64_t Carried_ = 0;
};

}  // namespace Sim
