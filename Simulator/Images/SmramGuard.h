// SPDX-License-Identifier: BSD-2-Clause-Patent
// SMRAM closed and locked: once the platform locks SMRAM, an access to it by code that is not
// running in SMM is detected and recorded on the bus as a hazard (virtual time, address, width,
// read or write, the routine that made it); the access then goes on as on a platform where it
// succeeds, so the run is the same with or without the guard.
//
// How: while locked and no scope below is open, the SMRAM pages are mapped without access
// rights. An access faults (SIGSEGV); the handler records the hazard, gives the pages back their
// rights and sets the trap flag, so the instruction runs once; the trap that follows (SIGTRAP)
// takes the rights away again. Faults and traps that are not the guard's go to the handlers
// installed before it (the image trap, the sanitizers), so those keep working when installed
// first; the guard's handlers are installed at the first lock and restored when the last
// locked guard goes, so a handler installed after a lock must be removed before the guard.
//
// Code in SMM and the instrument are not boot-time code: a SmmScope (the SMI dispatch, the SMM
// driver's entry as the SMM core runs it, the SMM communication handler) and an InstrumentScope
// (the simulator's own SMRAM bookkeeping, reports and tests reading SMRAM) lift the protection
// while they are open, and nothing is recorded inside them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Simulator/Hardware/Bus.h"

namespace Sim {

// When the platform closes and locks SMRAM.
enum class SmramLockPoint : uint8_t {
  ReadyToLock,  // when the DXE SMM ready-to-lock protocol is installed, after its notifications
  Never,
};

class SmramGuard {
 public:
  SmramGuard(Bus& B, uint64_t Base, uint64_t Size);
  ~SmramGuard();
  SmramGuard(const SmramGuard&) = delete;
  SmramGuard& operator=(const SmramGuard&) = delete;

  // Closes and locks SMRAM; from now on every access from outside SMM is a hazard.
  void Lock();
  bool Locked() const { return Locked_; }
  uint64_t SerialForScopes() const { return Serial_; }
  uint64_t Base() const { return Base_; }
  uint64_t Size() const { return Size_; }

  // Lifts the protection of the guards that exist when it opens, until it closes. A scope that
  // is never closed (its frame abandoned by the image trap) keeps only those guards open.
  class Lifting {
   public:
    Lifting(const Lifting&) = delete;
    Lifting& operator=(const Lifting&) = delete;

   protected:
    Lifting();
    ~Lifting();
    std::vector<uint64_t> Serials_;  // the guards that existed when the scope opened
  };
  // Code running in SMM.
  class SmmScope : public Lifting {
   public:
    SmmScope();
    ~SmmScope();
  };
  // Whether a SmmScope is open: the processor is in SMM.
  static bool InSmm();
  // How many are open, and that many again after the image trap abandoned frames that held
  // some (their destructors never ran): the processor left SMM with them.
  static unsigned SmmDepth();
  static void RestoreSmmDepth(unsigned Depth);
  // The instrument's own reads and writes of SMRAM, which are no driver's accesses.
  class InstrumentScope : public Lifting {
   public:
    InstrumentScope();
    ~InstrumentScope();
  };

  // A hardened platform's SMM page tables: once SMRAM is locked, SMM code may touch, outside
  // SMRAM, only MMIO and memory of the fixed communication-buffer types. Ranges gives the
  // platform's memory outside SMRAM (read when SMM is entered); while a SmmScope is open (and no
  // InstrumentScope) it is mapped without access rights, and each access SMM code makes to it is
  // recorded on the bus (Bus::SmmTouches, filled in by Describe) and carried out once, as the
  // SMRAM guard does, so the run goes on. An access to memory not of a fixed type is also the
  // violation "SMM access outside fixed communication buffers" (model "SMM page tables").
  struct WatchedRange {
    uint64_t Base;
    uint64_t Size;
  };
  void WatchOutsideFixed(std::function<std::vector<WatchedRange>()> Ranges,
                         std::function<SmmMemoryTouch(uint64_t)> Describe);

  // What the guard reads of a faulting instruction: the width of its memory operand in bits
  // (0 when the form is not one it decodes) and whether it writes (-1 when the form does not
  // say; the fault's own error code decides then). FaultAddress, Rsi and Rdi tell the source
  // from the destination of a string move.
  struct AccessForm {
    unsigned Width = 0;
    int Write = -1;
  };
  static AccessForm DecodeAccess(const uint8_t* Code, uint64_t FaultAddress, uint64_t Rsi, uint64_t Rdi);

  // The routine at a code address: a named code range (a loaded image: "name+0xOFFSET"), else
  // the function of the host program or of a shared library it lies in, else the address.
  static std::string RoutineAt(uint64_t Address);
  // Names a range of code (a loaded image) for RoutineAt. A range named so that lies in SMRAM
  // is the SMM driver's image as the SMM core placed it: once SMRAM is locked its pages lose
  // their rights outside SMM like the rest of SMRAM, code and globals alike.
  // Restore gives the image's pages their own rights back when the protection is lifted.
  static void NameCode(uint64_t Base, uint64_t Size, std::string Name, std::function<void()> Restore = {});
  // The routines of the code named at Base, by their offset in it (from the image's link map):
  // RoutineAt then names the routine an address lies in, as the host build names its own
  // ("Quarl::QrlMicroDelay"), and not the image's name and offset.
  static void NameRoutines(uint64_t Base, std::map<uint64_t, std::string> Routines);
  static void ForgetCode(uint64_t Base);

  // The fault handler's work: false when the fault is not the guard's. Context is the fault's
  // ucontext_t.
  bool HandleFault(void* Context, uint64_t FaultAddress);
  // The trap after the faulting instruction ran: false when no guard stepped an instruction.
  static bool HandleTrap(void* Context);

 private:
  friend class Lifting;
  void Protect(bool NoAccess);
  bool Guards(uint64_t Address) const;  // inside SMRAM and not a named image's page

  static void UpdateOutsideFixed();
  void ProtectOutsideFixed(bool NoAccess);
  bool HandleOutsideFixedFault(void* Context, uint64_t FaultAddress);

  std::function<std::vector<WatchedRange>()> OutsideFixed_;
  std::function<SmmMemoryTouch(uint64_t)> DescribeOutsideFixed_;
  std::vector<WatchedRange> OutsideFixedProtected_;  // ranges now without rights

  Bus& Bus_;
  uint64_t Base_;
  uint64_t Size_;
  bool Locked_ = false;
  uint64_t Serial_;
  unsigned Lifted_ = 0;  // open scopes that lift this guard
  // Open SmmScopes and InstrumentScopes that began while this guard existed: a scope abandoned by
  // the image trap counts only for the guards of its own run.
  unsigned SmmScopes_ = 0;
  unsigned InstrumentScopes_ = 0;
};

}  // namespace Sim
