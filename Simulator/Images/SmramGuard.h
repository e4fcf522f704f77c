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
//
// Lifting is by the page, when it is needed: SMRAM keeps no rights while a scope is open too, and
// the first access to a page inside a scope gives that page its rights (an image placed in SMRAM
// gets its own rights back whole); when the last scope closes, only the pages given rights lose
// them again. Taking rights away costs the host a flush of its address translations, so a scope
// that touches no SMRAM costs nothing, and one that does costs only its pages. A store of the
// kernel's on behalf of a scope (a system call writing into SMRAM) is refused (EFAULT) as it
// would be for any page without rights: SMRAM is only ever read and written by instructions.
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
  // The ranges keep no rights after SMM leaves: code outside SMM that touches a page gives that
  // page its rights back (nothing recorded), and only those pages lose them when SMM is entered
  // again, so SMIs that run while nothing else touches the memory cost no change of rights.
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

  // Stores into SMRAM for a watch (SmramWatch): while one is attached, a page given its rights in
  // a scope is given reading first, and the first store to it reports the page and the address of
  // the storing instruction; so does a store from outside SMM that the guard lets through.
  // Complete while the guard is locked: every store then passes through a fault.
  class StoreWatcher {
   public:
    virtual ~StoreWatcher() = default;
    virtual void Stored(uint64_t Page, uint64_t Rip) = 0;
    virtual void GuardGone() = 0;  // the guard is destroyed: no more reports
  };
  void Attach(StoreWatcher* W);
  void Detach(StoreWatcher* W);
  // Before the lock, on a watch's request: SMRAM outside named code is mapped for reading only,
  // and the first store to a page reports it to the watches and gives the page writing until
  // RearmStores takes that away again. Nothing is recorded (before the lock a store is no
  // hazard); the lock takes over with its own protection. Pages that share named code keep their
  // own rights and count as writable at any time.
  void TrackStoresBeforeLock();
  bool TracksStoresBeforeLock() const { return Tracking_; }
  void RearmStores();

  // The guard of the SMRAM at Base, or null.
  static SmramGuard* Of(uint64_t Base);
  // Whether the page at Page can be written now without a fault (given rights in an open scope,
  // or the guard not locked): stores to it are not reported.
  bool WritableNow(uint64_t Page) const;
  // A second mapping of the same SMRAM with rights always: the instrument reads it without
  // changing the rights of SMRAM (0: none).
  void SetView(uint64_t View) { View_ = View; }
  uint64_t View() const { return View_; }
  // Where the instrument reads the SMRAM byte at P without touching SMRAM's rights: its place in
  // the view of the guard whose SMRAM holds it, else P itself (read under an InstrumentScope).
  static const uint8_t* Viewed(const void* P);

  // The fault handler's work: false when the fault is not the guard's. Context is the fault's
  // ucontext_t.
  bool HandleFault(void* Context, uint64_t FaultAddress);
  // The trap after the faulting instruction ran: false when no guard stepped an instruction.
  static bool HandleTrap(void* Context);

 private:
  friend class Lifting;
  void Protect(bool NoAccess);
  bool Guards(uint64_t Address) const;  // inside SMRAM
  bool OpenInScope(void* Context, uint64_t FaultAddress);  // a lifted scope's first access to a page
  void CloseOpened();                                      // the last lifted scope closed
  void NoteStore(uint64_t Address, unsigned Width, uint64_t Rip);

  static void UpdateOutsideFixed();
  void CloseOutsideFixed();
  void OpenOutsideFixed();
  bool HandleOutsideFixedFault(void* Context, uint64_t FaultAddress);

  std::function<std::vector<WatchedRange>()> OutsideFixed_;
  std::function<SmmMemoryTouch(uint64_t)> DescribeOutsideFixed_;
  std::vector<WatchedRange> OutsideFixedProtected_;  // ranges whose pages are without rights but those below
  std::vector<uint64_t> OutsideFixedOpened_;         // pages of them given rights back outside SMM
  std::vector<uint64_t> OutsideFixedStepped_;        // pages open for the one instruction let through

  // SMRAM pages: without rights, or given them in an open scope.
  enum : uint8_t { kClosed, kOpenRead, kOpenWrite, kOpenImage };
  std::vector<uint8_t> Pages_;
  std::vector<uint64_t> Opened_;  // indexes of pages not kClosed
  std::vector<StoreWatcher*> Watchers_;
  uint64_t View_ = 0;
  bool Tracking_ = false;                 // stores tracked before the lock
  std::vector<uint8_t> TrackOpen_;        // by page: given writing by a store since RearmStores
  std::vector<uint64_t> TrackOpened_;     // their indexes (capacity reserved: no allocation in the handler)
  bool SharesNamedCode(uint64_t Page) const;
  bool TrackedStore(void* Context, uint64_t FaultAddress);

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
