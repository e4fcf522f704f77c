// SPDX-License-Identifier: BSD-2-Clause-Patent
// SMRAM closed and locked (see SmramGuard.h).
#include "Simulator/Images/SmramGuard.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "Simulator/Common/HexText.h"
#include "Simulator/Images/SignalChain.h"

namespace Sim {

namespace {

constexpr uint64_t kPage = 4096;
constexpr greg_t kTrapFlag = 0x100;
constexpr greg_t kPageFaultWrite = 0x2;   // page fault error code: the access was a write
constexpr greg_t kPageFaultFetch = 0x10;  // the access was an instruction fetch

std::vector<SmramGuard*> gGuards;
SmramGuard* gStepping = nullptr;  // the guard whose pages are open for one instruction
uint64_t gNextSerial = 1;
bool gInstalled = false;
unsigned gSmmDepth = 0;  // open SmmScopes
SmramGuard* gSteppingOutside = nullptr;  // the guard whose memory outside SMRAM is open for one instruction
struct sigaction gPreviousSegv;
struct sigaction gPreviousTrap;

struct NamedCode {
  uint64_t Base;
  uint64_t Size;
  std::string Name;
  std::function<void()> Restore;
  std::map<uint64_t, std::string> Routines;  // by offset from Base
};
std::vector<NamedCode> gNamedCode;

struct Symbol {
  uint64_t Start;
  uint64_t Size;
  std::string Name;
};
std::vector<Symbol> gSymbols;  // the host program's functions, by address
bool gSymbolsLoaded = false;

int FirstObjectBias(struct dl_phdr_info* Info, size_t, void* Out) {
  *static_cast<uint64_t*>(Out) = Info->dlpi_addr;
  return 1;  // the first object is the program itself
}

// The program's function symbols from its own symbol table (static functions included, which
// the dynamic symbol table does not hold). Read once, before the first fault needs them.
void LoadSymbols() {
  if (gSymbolsLoaded) return;
  gSymbolsLoaded = true;
  uint64_t Bias = 0;
  dl_iterate_phdr(FirstObjectBias, &Bias);
  const int Fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (Fd < 0) return;
  struct stat St {};
  if (fstat(Fd, &St) != 0 || static_cast<uint64_t>(St.st_size) < sizeof(Elf64_Ehdr)) {
    close(Fd);
    return;
  }
  const size_t Length = static_cast<size_t>(St.st_size);
  void* Map = mmap(nullptr, Length, PROT_READ, MAP_PRIVATE, Fd, 0);
  close(Fd);
  if (Map == MAP_FAILED) return;
  const auto* F = static_cast<const uint8_t*>(Map);
  Elf64_Ehdr Eh;
  std::memcpy(&Eh, F, sizeof Eh);
  const bool Sane = std::memcmp(Eh.e_ident, ELFMAG, SELFMAG) == 0 && Eh.e_ident[EI_CLASS] == ELFCLASS64 &&
                    Eh.e_shentsize == sizeof(Elf64_Shdr) && Eh.e_shoff <= Length &&
                    Eh.e_shnum <= (Length - Eh.e_shoff) / sizeof(Elf64_Shdr);
  for (unsigned I = 0; Sane && I < Eh.e_shnum; ++I) {
    Elf64_Shdr Sh;
    std::memcpy(&Sh, F + Eh.e_shoff + I * sizeof Sh, sizeof Sh);
    if (Sh.sh_type != SHT_SYMTAB || Sh.sh_link >= Eh.e_shnum) continue;
    Elf64_Shdr Strings;
    std::memcpy(&Strings, F + Eh.e_shoff + Sh.sh_link * sizeof Strings, sizeof Strings);
    if (Sh.sh_offset > Length || Sh.sh_size > Length - Sh.sh_offset || Strings.sh_offset > Length ||
        Strings.sh_size > Length - Strings.sh_offset) {
      continue;
    }
    for (uint64_t S = 0; S + sizeof(Elf64_Sym) <= Sh.sh_size; S += sizeof(Elf64_Sym)) {
      Elf64_Sym Sym;
      std::memcpy(&Sym, F + Sh.sh_offset + S, sizeof Sym);
      if (ELF64_ST_TYPE(Sym.st_info) != STT_FUNC || Sym.st_value == 0 || Sym.st_name >= Strings.sh_size) continue;
      const char* Name = reinterpret_cast<const char*>(F + Strings.sh_offset + Sym.st_name);
      const size_t Max = Strings.sh_size - Sym.st_name;
      gSymbols.push_back({Bias + Sym.st_value, Sym.st_size, std::string(Name, strnlen(Name, Max))});
    }
  }
  munmap(Map, Length);
  std::sort(gSymbols.begin(), gSymbols.end(), [](const Symbol& A, const Symbol& B) { return A.Start < B.Start; });
}

// A demangled function name without its parameter list.
std::string FunctionName(const char* Mangled) {
  int Status = 0;
  char* Text = abi::__cxa_demangle(Mangled, nullptr, nullptr, &Status);
  std::string Name = Status == 0 && Text != nullptr ? Text : Mangled;
  std::free(Text);
  static const std::string kAnonymous = "(anonymous namespace)";
  int Depth = 0;
  for (size_t I = 0; I < Name.size(); ++I) {
    if (Name.compare(I, kAnonymous.size(), kAnonymous) == 0) {
      I += kAnonymous.size() - 1;
    } else if (Name[I] == '<') {
      ++Depth;
    } else if (Name[I] == '>') {
      --Depth;
    } else if (Name[I] == '(' && Depth == 0) {
      return Name.substr(0, I);
    }
  }
  return Name;
}

void OnSegv(int Signal, siginfo_t* Info, void* Context) {
  const uint64_t Address = reinterpret_cast<uint64_t>(Info->si_addr);
  for (SmramGuard* G : gGuards) {
    if (G->HandleFault(Context, Address)) return;
  }
  ForwardSignal(gPreviousSegv, Signal, Info, Context);
}

void OnTrap(int Signal, siginfo_t* Info, void* Context) {
  if (!SmramGuard::HandleTrap(Context)) ForwardSignal(gPreviousTrap, Signal, Info, Context);
}

void Install() {
  if (gInstalled) return;
  struct sigaction A {};
  A.sa_sigaction = OnSegv;
  A.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&A.sa_mask);
  sigaction(SIGSEGV, &A, &gPreviousSegv);
  struct sigaction T {};
  T.sa_sigaction = OnTrap;
  T.sa_flags = SA_SIGINFO;
  sigemptyset(&T.sa_mask);
  sigaction(SIGTRAP, &T, &gPreviousTrap);
  gInstalled = true;
}

void Uninstall() {
  if (!gInstalled) return;
  sigaction(SIGSEGV, &gPreviousSegv, nullptr);
  sigaction(SIGTRAP, &gPreviousTrap, nullptr);
  gInstalled = false;
}

}  // namespace

SmramGuard::SmramGuard(Bus& B, uint64_t Base, uint64_t Size)
    : Pages_((Size + kPage - 1) / kPage, kClosed), Bus_(B), Base_(Base), Size_(Size), Serial_(gNextSerial++) {
  gGuards.push_back(this);
}

SmramGuard::~SmramGuard() {
  for (StoreWatcher* W : Watchers_) W->GuardGone();
  if (Locked_ || Tracking_) Protect(false);
  Tracking_ = false;
  OpenOutsideFixed();
  if (gStepping == this) gStepping = nullptr;
  if (gSteppingOutside == this) gSteppingOutside = nullptr;
  std::erase(gGuards, this);
  if (std::none_of(gGuards.begin(), gGuards.end(), [](const SmramGuard* G) { return G->Locked() || G->Tracking_; })) {
    Uninstall();
  }
  // The last SMM environment is gone: no SMM is running, even where a halt inside an image left
  // its SMM scope without closing it.
  if (gGuards.empty()) gSmmDepth = 0;
}

void SmramGuard::Lock() {
  if (Locked_) return;
  LoadSymbols();
  Install();
  Locked_ = true;
  // The lock's own protection takes over from the tracking of stores (every page loses its rights).
  Tracking_ = false;
  TrackOpened_.clear();
  Protect(true);  // a scope open now gives its pages rights as it touches them
  UpdateOutsideFixed();
}

SmramGuard* SmramGuard::Of(uint64_t Base) {
  for (SmramGuard* G : gGuards) {
    if (G->Base_ == Base) return G;
  }
  return nullptr;
}

const uint8_t* SmramGuard::Viewed(const void* P) {
  const uint64_t A = reinterpret_cast<uint64_t>(P);
  for (const SmramGuard* G : gGuards) {
    if (G->View_ != 0 && G->Guards(A)) return reinterpret_cast<const uint8_t*>(G->View_ + (A - G->Base_));
  }
  return static_cast<const uint8_t*>(P);
}

void SmramGuard::Attach(StoreWatcher* W) { Watchers_.push_back(W); }
void SmramGuard::Detach(StoreWatcher* W) { std::erase(Watchers_, W); }

bool SmramGuard::WritableNow(uint64_t Page) const {
  if (!Locked_ && Tracking_ && Guards(Page)) return TrackOpen_[(Page - Base_) / kPage] != 0 || SharesNamedCode(Page);
  if (!Locked_) return true;
  if (!Guards(Page)) return false;
  const uint8_t State = Pages_[(Page - Base_) / kPage];
  return State == kOpenWrite || State == kOpenImage || gStepping == this;
}

void SmramGuard::NoteStore(uint64_t Address, unsigned Width, uint64_t Rip) {
  if (Watchers_.empty()) return;
  // The store may run into the next page (width unknown: assume it does).
  const uint64_t Last = Address + (Width == 0 ? 16 : Width / 8) - 1;
  for (uint64_t Page = Address & ~(kPage - 1); Page <= (Last & ~(kPage - 1)); Page += kPage) {
    if (!Guards(Page)) continue;
    for (StoreWatcher* W : Watchers_) W->Stored(Page, Rip);
  }
}

void SmramGuard::WatchOutsideFixed(std::function<std::vector<WatchedRange>()> Ranges,
                                   std::function<SmmMemoryTouch(uint64_t)> Describe) {
  OutsideFixed_ = std::move(Ranges);
  DescribeOutsideFixed_ = std::move(Describe);
}

namespace {
// mprotect over the pages listed (page addresses), one call per run of adjacent pages.
void ProtectPages(std::vector<uint64_t>& Pages, int Prot) {
  std::sort(Pages.begin(), Pages.end());
  for (size_t I = 0; I < Pages.size();) {
    size_t J = I + 1;
    while (J < Pages.size() && Pages[J] == Pages[J - 1] + kPage) ++J;
    mprotect(reinterpret_cast<void*>(Pages[I]), (J - I) * kPage, Prot);
    I = J;
  }
}
}  // namespace

bool SmramGuard::SharesNamedCode(uint64_t Page) const {
  for (const NamedCode& C : gNamedCode) {
    if (C.Base < Page + kPage && Page < C.Base + C.Size) return true;
  }
  return false;
}

void SmramGuard::TrackStoresBeforeLock() {
  if (Locked_ || Tracking_) return;
  Install();
  TrackOpen_.assign(Pages_.size(), 0);
  TrackOpened_.clear();
  TrackOpened_.reserve(Pages_.size());
  Tracking_ = true;
  for (uint64_t I = 0; I < Pages_.size(); ++I) {
    const uint64_t Page = Base_ + I * kPage;
    if (!SharesNamedCode(Page)) mprotect(reinterpret_cast<void*>(Page), kPage, PROT_READ);
  }
}

// A store before the lock to a page mapped for reading only: reported, and the page takes
// stores from now until RearmStores.
bool SmramGuard::TrackedStore(void* Context, uint64_t FaultAddress) {
  auto* Uc = static_cast<ucontext_t*>(Context);
  greg_t* R = Uc->uc_mcontext.gregs;
  const uint64_t Index = (FaultAddress - Base_) / kPage;
  const uint64_t Page = Base_ + Index * kPage;
  // Only a store to a page this tracking took writing from is the guard's: anything else (a
  // fetch, a page of named code with its own rights, a page already open) fails as it would.
  if ((R[REG_ERR] & kPageFaultWrite) == 0 || (R[REG_ERR] & kPageFaultFetch) != 0) return false;
  if (TrackOpen_[Index] != 0 || SharesNamedCode(Page)) return false;
  for (StoreWatcher* W : Watchers_) W->Stored(Page, static_cast<uint64_t>(R[REG_RIP]));
  mprotect(reinterpret_cast<void*>(Page), kPage, PROT_READ | PROT_WRITE);
  TrackOpen_[Index] = 1;
  TrackOpened_.push_back(Index);
  return true;
}

void SmramGuard::RearmStores() {
  if (!Tracking_) return;
  std::vector<uint64_t> Pages;
  Pages.reserve(TrackOpened_.size());
  for (const uint64_t I : TrackOpened_) {
    TrackOpen_[I] = 0;
    if (!SharesNamedCode(Base_ + I * kPage)) Pages.push_back(Base_ + I * kPage);
  }
  TrackOpened_.clear();
  ProtectPages(Pages, PROT_READ);
}

// Closes the ranges for SMM: a range not yet seen loses its rights whole, and the pages code
// outside SMM was given back lose theirs.
void SmramGuard::CloseOutsideFixed() {
  if (!OutsideFixed_) return;
  for (const WatchedRange& W : OutsideFixed_()) {
    const bool Known = std::any_of(OutsideFixedProtected_.begin(), OutsideFixedProtected_.end(),
                                   [&](const WatchedRange& P) { return P.Base == W.Base && P.Size == W.Size; });
    if (Known) continue;
    mprotect(reinterpret_cast<void*>(W.Base), W.Size, PROT_NONE);
    OutsideFixedProtected_.push_back(W);
  }
  ProtectPages(OutsideFixedOpened_, PROT_NONE);
  OutsideFixedOpened_.clear();
}

void SmramGuard::OpenOutsideFixed() {
  for (const WatchedRange& W : OutsideFixedProtected_) {
    mprotect(reinterpret_cast<void*>(W.Base), W.Size, PROT_READ | PROT_WRITE);
  }
  OutsideFixedProtected_.clear();
  OutsideFixedOpened_.clear();
  OutsideFixedStepped_.clear();
}

// Memory outside SMRAM that is not of a fixed type has no rights while SMM code runs after the
// lock: a SmmScope is open, no InstrumentScope is, and no instruction is being let through.
// Outside those times its pages get their rights back one by one as they are touched.
void SmramGuard::UpdateOutsideFixed() {
  for (SmramGuard* G : gGuards) {
    const bool Closed = G->Locked_ && G->SmmScopes_ != 0 && G->InstrumentScopes_ == 0 && gSteppingOutside != G;
    if (Closed) G->CloseOutsideFixed();
  }
}

bool SmramGuard::HandleOutsideFixedFault(void* Context, uint64_t FaultAddress) {
  bool Inside = false;
  for (const WatchedRange& W : OutsideFixedProtected_) {
    Inside = Inside || (FaultAddress >= W.Base && FaultAddress - W.Base < W.Size);
  }
  if (!Inside) return false;
  const uint64_t Page = FaultAddress & ~(kPage - 1);
  if (gSteppingOutside == this) {
    // The instruction let through runs into a second page: open that one too.
    if (std::find(OutsideFixedStepped_.begin(), OutsideFixedStepped_.end(), Page) != OutsideFixedStepped_.end()) {
      return false;
    }
    mprotect(reinterpret_cast<void*>(Page), kPage, PROT_READ | PROT_WRITE);
    OutsideFixedStepped_.push_back(Page);
    return true;
  }
  if (gSteppingOutside != nullptr) return false;
  if (std::find(OutsideFixedOpened_.begin(), OutsideFixedOpened_.end(), Page) != OutsideFixedOpened_.end()) {
    return false;  // a page with its rights: the fault is not about them
  }
  const bool SmmRuns = Locked_ && SmmScopes_ != 0 && InstrumentScopes_ == 0;
  if (!SmmRuns) {
    // Code outside SMM (or the instrument): the page gets its rights back, nothing recorded.
    mprotect(reinterpret_cast<void*>(Page), kPage, PROT_READ | PROT_WRITE);
    OutsideFixedOpened_.push_back(Page);
    return true;
  }
  auto* Uc = static_cast<ucontext_t*>(Context);
  greg_t* R = Uc->uc_mcontext.gregs;
  const uint64_t Rip = static_cast<uint64_t>(R[REG_RIP]);
  const AccessForm Form = DecodeAccess(reinterpret_cast<const uint8_t*>(Rip), FaultAddress,
                                       static_cast<uint64_t>(R[REG_RSI]), static_cast<uint64_t>(R[REG_RDI]));
  const bool Write = Form.Write >= 0 ? Form.Write == 1 : (R[REG_ERR] & kPageFaultWrite) != 0;
  SmmMemoryTouch T = DescribeOutsideFixed_ ? DescribeOutsideFixed_(FaultAddress) : SmmMemoryTouch{};
  T.TimeNs = Bus_.NowNs();
  T.Address = FaultAddress;
  T.Width = Form.Width;
  T.Write = Write;
  T.HandedIn = false;
  if (!T.Fixed) {
    Bus_.RecordViolation("SMM page tables",
                         "SMM access outside fixed communication buffers: " + std::string(Write ? "write" : "read") +
                             " of " + (Form.Width == 0 ? std::string("unknown width") : std::to_string(Form.Width) + " bits") +
                             " at " + Hex(FaultAddress) + " (" + T.Memory + ") by " + RoutineAt(Rip));
  }
  Bus_.SmmTouches.push_back(std::move(T));
  // Let this one instruction through, as a platform that records the fault and resumes would:
  // its page gets rights until the trap after it.
  mprotect(reinterpret_cast<void*>(Page), kPage, PROT_READ | PROT_WRITE);
  OutsideFixedStepped_.push_back(Page);
  gSteppingOutside = this;
  R[REG_EFL] |= kTrapFlag;
  return true;
}

bool SmramGuard::Guards(uint64_t Address) const { return Address >= Base_ && Address - Base_ < Size_; }

void SmramGuard::Protect(bool NoAccess) {
  // The whole of SMRAM; an image placed in it (its code runs only in SMM) gets its own rights
  // back when the protection is lifted.
  const int Prot = NoAccess ? PROT_NONE : PROT_READ | PROT_WRITE;
  mprotect(reinterpret_cast<void*>(Base_), Size_, Prot);
  for (const uint64_t I : Opened_) Pages_[I] = kClosed;
  Opened_.clear();
  if (NoAccess) return;
  for (const NamedCode& C : gNamedCode) {
    const uint64_t Start = std::max(C.Base & ~(kPage - 1), Base_);
    const uint64_t End = std::min((C.Base + C.Size + kPage - 1) & ~(kPage - 1), Base_ + Size_);
    if (Start < End && C.Restore) C.Restore();
  }
}

bool SmramGuard::HandleTrap(void* Context) {
  if (gSteppingOutside != nullptr) {
    auto* Uc = static_cast<ucontext_t*>(Context);
    Uc->uc_mcontext.gregs[REG_EFL] &= ~kTrapFlag;
    SmramGuard* G = std::exchange(gSteppingOutside, nullptr);
    ProtectPages(G->OutsideFixedStepped_, PROT_NONE);
    G->OutsideFixedStepped_.clear();
    if (gStepping == nullptr) return true;
  }
  if (gStepping == nullptr) return false;
  // The faulting instruction has run: close the pages again.
  auto* Uc = static_cast<ucontext_t*>(Context);
  Uc->uc_mcontext.gregs[REG_EFL] &= ~kTrapFlag;
  SmramGuard* G = std::exchange(gStepping, nullptr);
  if (G->Locked_ && G->Lifted_ == 0) G->Protect(true);
  return true;
}

namespace {
// The guards a scope began with that still exist.
template <typename Fn>
void ForScopeGuards(const std::vector<uint64_t>& Serials, Fn F) {
  for (SmramGuard* G : gGuards) {
    if (std::find(Serials.begin(), Serials.end(), G->SerialForScopes()) != Serials.end()) F(*G);
  }
}
}  // namespace

SmramGuard::SmmScope::SmmScope() {
  ++gSmmDepth;
  ForScopeGuards(Serials_, [](SmramGuard& G) { ++G.SmmScopes_; });
  UpdateOutsideFixed();
}
SmramGuard::SmmScope::~SmmScope() {
  --gSmmDepth;
  ForScopeGuards(Serials_, [](SmramGuard& G) { --G.SmmScopes_; });
  UpdateOutsideFixed();
}
SmramGuard::InstrumentScope::InstrumentScope() {
  ForScopeGuards(Serials_, [](SmramGuard& G) { ++G.InstrumentScopes_; });
  UpdateOutsideFixed();
}
SmramGuard::InstrumentScope::~InstrumentScope() {
  ForScopeGuards(Serials_, [](SmramGuard& G) { --G.InstrumentScopes_; });
  UpdateOutsideFixed();
}
bool SmramGuard::InSmm() { return gSmmDepth != 0; }
unsigned SmramGuard::SmmDepth() { return gSmmDepth; }
void SmramGuard::RestoreSmmDepth(unsigned Depth) { gSmmDepth = Depth; }

SmramGuard::Lifting::Lifting() {
  for (SmramGuard* G : gGuards) {
    Serials_.push_back(G->Serial_);
    ++G->Lifted_;
  }
}

SmramGuard::Lifting::~Lifting() {
  for (SmramGuard* G : gGuards) {
    if (std::find(Serials_.begin(), Serials_.end(), G->Serial_) == Serials_.end()) continue;
    if (--G->Lifted_ == 0 && G->Locked_) G->CloseOpened();
  }
}

void SmramGuard::CloseOpened() {
  if (Opened_.empty()) return;
  std::vector<uint64_t> Pages;
  Pages.reserve(Opened_.size());
  for (const uint64_t I : Opened_) {
    Pages.push_back(Base_ + I * kPage);
    Pages_[I] = kClosed;
  }
  Opened_.clear();
  ProtectPages(Pages, PROT_NONE);
}

// Inside a scope that lifts the protection: the page touched gets its rights (with a watch
// attached, reading first and writing at the first store), or the image it belongs to gets its own.
bool SmramGuard::OpenInScope(void* Context, uint64_t FaultAddress) {
  auto* Uc = static_cast<ucontext_t*>(Context);
  greg_t* R = Uc->uc_mcontext.gregs;
  const uint64_t Index = (FaultAddress - Base_) / kPage;
  const uint8_t State = Pages_[Index];
  if (State == kOpenWrite || State == kOpenImage) return false;  // it has its rights: not the guard's fault
  for (const NamedCode& C : gNamedCode) {
    if (FaultAddress < C.Base || FaultAddress - C.Base >= C.Size || !C.Restore) continue;
    C.Restore();
    const uint64_t Start = std::max(C.Base & ~(kPage - 1), Base_);
    const uint64_t End = std::min((C.Base + C.Size + kPage - 1) & ~(kPage - 1), Base_ + Size_);
    for (uint64_t Page = Start; Page < End; Page += kPage) {
      uint8_t& P = Pages_[(Page - Base_) / kPage];
      if (P == kClosed) Opened_.push_back((Page - Base_) / kPage);
      P = kOpenImage;
      // Its writable sections take stores without a fault: a watch compares its pages whole.
      for (StoreWatcher* W : Watchers_) W->Stored(Page, 0);
    }
    return true;
  }
  if ((R[REG_ERR] & kPageFaultFetch) != 0) return false;  // SMRAM outside an image holds no code
  const bool Write = (R[REG_ERR] & kPageFaultWrite) != 0;
  if (State == kOpenRead && !Write) return false;
  void* Page = reinterpret_cast<void*>(Base_ + Index * kPage);
  if (Watchers_.empty() || Write) {
    mprotect(Page, kPage, PROT_READ | PROT_WRITE);
    if (Write) {
      for (StoreWatcher* W : Watchers_) W->Stored(Base_ + Index * kPage, static_cast<uint64_t>(R[REG_RIP]));
    }
  } else {
    mprotect(Page, kPage, PROT_READ);
  }
  if (State == kClosed) Opened_.push_back(Index);
  Pages_[Index] = Watchers_.empty() || Write ? kOpenWrite : kOpenRead;
  return true;
}

bool SmramGuard::HandleFault(void* Context, uint64_t FaultAddress) {
  if (HandleOutsideFixedFault(Context, FaultAddress)) return true;
  if (!Locked_ && Tracking_ && Guards(FaultAddress)) return TrackedStore(Context, FaultAddress);
  if (!Locked_ || gStepping != nullptr || !Guards(FaultAddress)) return false;
  if (Lifted_ != 0) return OpenInScope(Context, FaultAddress);
  auto* Uc = static_cast<ucontext_t*>(Context);
  greg_t* R = Uc->uc_mcontext.gregs;
  const uint64_t Rip = static_cast<uint64_t>(R[REG_RIP]);
  // SMRAM pages are never executable outside a named image: a fetch from one is no access the
  // guard lets through, and fails as it would without the guard.
  if (Guards(Rip)) return false;
  const AccessForm Form = DecodeAccess(reinterpret_cast<const uint8_t*>(Rip), FaultAddress,
                                       static_cast<uint64_t>(R[REG_RSI]), static_cast<uint64_t>(R[REG_RDI]));
  const bool Write = Form.Write >= 0 ? Form.Write == 1 : (R[REG_ERR] & kPageFaultWrite) != 0;
  std::string What = std::string(Write ? "SMRAM written" : "SMRAM read") + " outside SMM after SMRAM was locked";
  if (Form.Width == 0) {
    // A form the decoder does not know: recorded with width 0 (unknown) and the instruction's bytes.
    std::string Bytes;
    const auto* I = reinterpret_cast<const uint8_t*>(Rip);
    for (int B = 0; B < 8; ++B) {
      char Two[4];
      std::snprintf(Two, sizeof Two, B == 0 ? "%02X" : " %02X", I[B]);
      Bytes += Two;
    }
    What += " (width unknown: instruction bytes " + Bytes + ")";
  }
  Bus_.RecordHazard(FaultAddress, Form.Width, Write, RoutineAt(Rip), What);
  if (Write || Form.Width == 0) NoteStore(FaultAddress, Form.Width, Rip);
  // Open the pages for this one instruction; the trap after it closes them.
  Protect(false);
  gStepping = this;
  R[REG_EFL] |= kTrapFlag;
  return true;
}

std::string SmramGuard::RoutineAt(uint64_t Address) {
  for (const NamedCode& C : gNamedCode) {
    if (Address < C.Base || Address - C.Base >= C.Size) continue;
    const uint64_t Offset = Address - C.Base;
    auto It = C.Routines.upper_bound(Offset);
    if (It != C.Routines.begin()) return std::prev(It)->second;
    return C.Name + "+" + Hex(Offset);
  }
  LoadSymbols();
  auto It = std::upper_bound(gSymbols.begin(), gSymbols.end(), Address,
                             [](uint64_t A, const Symbol& S) { return A < S.Start; });
  if (It != gSymbols.begin()) {
    const Symbol& S = *std::prev(It);
    if (Address - S.Start < std::max<uint64_t>(S.Size, 1)) return FunctionName(S.Name.c_str());
  }
  Dl_info Info{};
  if (dladdr(reinterpret_cast<void*>(Address), &Info) != 0) {
    if (Info.dli_sname != nullptr) return FunctionName(Info.dli_sname);
    if (Info.dli_fname != nullptr) {
      const char* Slash = std::strrchr(Info.dli_fname, '/');
      return std::string(Slash != nullptr ? Slash + 1 : Info.dli_fname) + "+" +
             Hex(Address - reinterpret_cast<uint64_t>(Info.dli_fbase));
    }
  }
  return "code at " + Hex(Address);
}

void SmramGuard::NameCode(uint64_t Base, uint64_t Size, std::string Name, std::function<void()> Restore) {
  gNamedCode.push_back({Base, Size, std::move(Name), std::move(Restore)});
}

void SmramGuard::NameRoutines(uint64_t Base, std::map<uint64_t, std::string> Routines) {
  for (NamedCode& C : gNamedCode) {
    if (C.Base == Base) C.Routines = std::move(Routines);
  }
}

void SmramGuard::ForgetCode(uint64_t Base) {
  std::erase_if(gNamedCode, [&](const NamedCode& C) { return C.Base == Base; });
}

SmramGuard::AccessForm SmramGuard::DecodeAccess(const uint8_t* C, uint64_t FaultAddress, uint64_t Rsi,
                                                uint64_t Rdi) {
  size_t I = 0;
  bool Op16 = false;
  uint8_t Rep = 0;
  // Legacy prefixes: operand size, repeat (which also selects SSE forms), segment, address
  // size, lock.
  for (;; ++I) {
    const uint8_t B = C[I];
    if (I >= 14) return {};
    if (B == 0x66) {
      Op16 = true;
    } else if (B == 0xF2 || B == 0xF3) {
      Rep = B;
    } else if (B != 0x2E && B != 0x36 && B != 0x3E && B != 0x26 && B != 0x64 && B != 0x65 && B != 0x67 &&
               B != 0xF0) {
      break;
    }
  }
  // VEX-encoded vector moves (map 0F).
  if (C[I] == 0xC5 || C[I] == 0xC4) {
    const bool Two = C[I] == 0xC5;
    const uint8_t Last = Two ? C[I + 1] : C[I + 2];
    if (!Two && (C[I + 1] & 0x1F) != 1) return {};
    const bool W = !Two && (Last & 0x80) != 0;
    const unsigned Vector = (Last & 0x04) ? 256 : 128;
    const unsigned Pp = Last & 3;  // 0 none, 1 66, 2 F3, 3 F2
    switch (C[I + (Two ? 2 : 3)]) {
      case 0x10: return {Pp == 2 ? 32u : Pp == 3 ? 64u : Vector, 0};
      case 0x11: return {Pp == 2 ? 32u : Pp == 3 ? 64u : Vector, 1};
      case 0x28: case 0x6F: return {Vector, 0};
      case 0x29: case 0x7F: case 0x2B: case 0xE7: return {Vector, 1};
      case 0x6E: return {W ? 64u : 32u, 0};
      case 0x7E: return Pp == 2 ? AccessForm{64, 0} : AccessForm{W ? 64u : 32u, 1};
      case 0xD6: return {64, 1};
      default: return {};
    }
  }
  bool RexW = false;
  if ((C[I] & 0xF0) == 0x40) {
    RexW = (C[I] & 0x08) != 0;
    ++I;
  }
  const unsigned Full = RexW ? 64 : Op16 ? 16 : 32;
  const uint8_t Op = C[I];
  if (Op == 0x0F) {
    const uint8_t Op2 = C[I + 1];
    switch (Op2) {
      case 0xB6: case 0xBE: return {8, 0};   // movzx, movsx from a byte
      case 0xB7: case 0xBF: return {16, 0};  // from a word
      case 0x10: return {Rep == 0xF3 ? 32u : Rep == 0xF2 ? 64u : 128u, 0};  // movups/movupd, movss, movsd
      case 0x11: return {Rep == 0xF3 ? 32u : Rep == 0xF2 ? 64u : 128u, 1};
      case 0x28: return {128, 0};                                             // movaps/movapd
      case 0x29: case 0x2B: return {128, 1};                                  // movaps/movapd, movntps
      case 0x6F: return {Op16 || Rep == 0xF3 ? 128u : 64u, 0};                // movdqa/movdqu, movq mm
      case 0x7F: return {Op16 || Rep == 0xF3 ? 128u : 64u, 1};
      case 0xE7: return {Op16 ? 128u : 64u, 1};                               // movntdq, movntq
      case 0x6E: return {RexW ? 64u : 32u, 0};                                // movd/movq to a register
      case 0x7E: return Rep == 0xF3 ? AccessForm{64, 0} : AccessForm{RexW ? 64u : 32u, 1};
      case 0xD6: return {64, 1};                                              // movq from xmm
      case 0x12: case 0x16: return {64, 0};                                   // movlps/movhps loads
      case 0x13: case 0x17: return {64, 1};
      case 0xC3: return {RexW ? 64u : 32u, 1};                                // movnti
      case 0xB0: case 0xC0: return {8, 1};                                    // cmpxchg, xadd
      case 0xB1: case 0xC1: return {Full, 1};
      case 0xAF: return {Full, 0};                                            // imul from memory
      default:
        if ((Op2 & 0xF0) == 0x40) return {Full, 0};  // cmovcc
        return {};
    }
  }
  const uint8_t ModReg = (C[I + 1] >> 3) & 7;
  // The eight arithmetic and logic operations with ModRM (add, or, adc, sbb, and, sub, xor,
  // cmp): bit 0 byte or full, bit 1 the memory operand is the source; cmp only reads.
  if (Op < 0x40 && (Op & 7) <= 3) {
    const unsigned W = (Op & 1) ? Full : 8;
    const bool ToRegister = (Op & 2) != 0;
    return {W, ToRegister || (Op >> 3) == 7 ? 0 : 1};
  }
  const bool Byte = (Op & 1) == 0;
  switch (Op) {
    case 0x88: return {8, 1};
    case 0x89: return {Full, 1};
    case 0x8A: return {8, 0};
    case 0x8B: return {Full, 0};
    case 0xC6: return {8, 1};
    case 0xC7: return {Full, 1};
    case 0x63: return {32, 0};  // movsxd
    case 0x80: case 0x82: return {8, ModReg == 7 ? 0 : 1};
    case 0x81: case 0x83: return {Full, ModReg == 7 ? 0 : 1};
    case 0x84: return {8, 0};
    case 0x85: return {Full, 0};
    case 0x86: return {8, 1};
    case 0x87: return {Full, 1};
    case 0xF6: case 0xF7: return {Byte ? 8u : Full, ModReg == 2 || ModReg == 3 ? 1 : 0};
    case 0xFE: return {8, ModReg <= 1 ? 1 : -1};
    case 0xFF:
      if (ModReg <= 1) return {Full, 1};                               // inc, dec
      if (ModReg == 2 || ModReg == 4 || ModReg == 6) return {64, 0};  // call, jmp, push
      return {};
    case 0x8F: return {64, 1};  // pop to memory
    case 0xC0: case 0xD0: case 0xD2: return {8, 1};
    case 0xC1: case 0xD1: case 0xD3: return {Full, 1};
    case 0xA0: case 0xA2: case 0xA1: case 0xA3: return {Byte ? 8u : Full, Op >= 0xA2 ? 1 : 0};
    case 0xA4: case 0xA5: {  // movs: the destination at RDI is written, the source at RSI read
      const unsigned W = Byte ? 8 : Full;
      const bool AtSource = FaultAddress >= Rsi && FaultAddress - Rsi < W / 8;
      const bool AtDestination = FaultAddress >= Rdi && FaultAddress - Rdi < W / 8;
      return {W, AtDestination ? 1 : AtSource ? 0 : -1};
    }
    case 0xAA: case 0xAB: return {Byte ? 8u : Full, 1};  // stos
    case 0xAC: case 0xAD: case 0xA6: case 0xA7: case 0xAE: case 0xAF: return {Byte ? 8u : Full, 0};  // lods, cmps, scas
    default: return {};
  }
}

}  // namespace Sim
