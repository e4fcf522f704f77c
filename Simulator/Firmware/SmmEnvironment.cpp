// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Simulator/Firmware/SmmEnvironment.h"

#include "Protocol/SmmReadyToLock.h"
#include "Simulator/Images/FirmwareVolume.h"
#include "Simulator/Common/HexText.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>

#include <sys/mman.h>
#include <unistd.h>

namespace Sim {

namespace {
// This is the environment the Smst, SMM base, access and dispatcher thunks reach. The constructor
// makes itself current, and the destructor hands back to Previous_ only when it is still current.
SmmEnvironment* gCurrentSmm = nullptr;

// Every SMRAM pool block starts on a 16-byte boundary.
constexpr size_t kSmramAlign = 16;
constexpr uint32_t kDebugEnvironmentLeaf = 0xBACCD00B;
constexpr uint32_t kMsrPStateDef0 = 0xC0010064;
constexpr uint32_t kMsrMmioCfgBase = 0xC0010058;
constexpr uint64_t kMmioCfgBaseEnabled = 0xE0000000ull | 1;

// GUIDs are compared byte for byte.
bool SameGuid(const EFI_GUID& A, const EFI_GUID& B) { return std::memcmp(&A, &B, sizeof A) == 0; }

// Forced failure of a named service, taken once from the platform's table.
bool TakeForced(const char* Name, EFI_STATUS& Status) {
  // Returns true and sets Status when the platform holds a forced status for Name. The thunks
  // check it only after their own argument checks, so invalid arguments still get
  // EFI_INVALID_PARAMETER.
  return Platform::Current().TakeForcedStatus(Name, &Status);
}

// ---- SMM services table thunks ----
EFI_STATUS EFIAPI SmmAllocatePoolThunk(EFI_MEMORY_TYPE Type, UINTN Size, VOID** Buffer) {
  // Allocation and free go straight to the SMRAM pool with no forced status taken here. Failures
  // come from the pool's own FailAt_ setting.
  SmmEnvironment& E = SmmEnvironment::Current();
  E.platform.NoteCall("SmmAllocatePool");
  return E.smram.Allocate(Type, Size, Buffer);
}
EFI_STATUS EFIAPI SmmFreePoolThunk(VOID* Buffer) {
  SmmEnvironment& E = SmmEnvironment::Current();
  E.platform.NoteCall("SmmFreePool");
  return E.smram.Free(Buffer);
}
// A forced failure also clears *Interface, as a failed lookup does.
EFI_STATUS EFIAPI SmmLocateProtocolThunk(EFI_GUID* Guid, VOID* /*Registration*/, VOID** Interface) {
  SmmEnvironment& E = SmmEnvironment::Current();
  E.platform.NoteCall("SmmLocateProtocol");
  if (Guid == nullptr || Interface == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS Forced;
  if (TakeForced("SmmLocateProtocol", Forced)) {
    *Interface = nullptr;
    return Forced;
  }
  return E.LocateSmmProtocol(*Guid, Interface);
}
EFI_STATUS EFIAPI SmmInstallProtocolThunk(EFI_HANDLE* Handle, EFI_GUID* Guid, EFI_INTERFACE_TYPE Type,
                                          VOID* Interface) {
  SmmEnvironment& E = SmmEnvironment::Current();
  E.platform.NoteCall("SmmInstallProtocolInterface");
  // Only native interfaces are taken. A Handle pointing at null gets a new handle from
  // InstallSmmProtocol.
  if (Handle == nullptr || Guid == nullptr || Type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  EFI_STATUS Forced;
  if (TakeForced("SmmInstallProtocolInterface", Forced)) return Forced;
  return E.InstallSmmProtocol(*Guid, Interface, Handle);
}

// A null Function asks for an earlier registration to be removed (see RegisterSmmProtocolNotify).
EFI_STATUS EFIAPI SmmRegisterProtocolNotifyThunk(const EFI_GUID* Guid, EFI_SMM_NOTIFY_FN Function, VOID** Registration) {
  SmmEnvironment& E = SmmEnvironment::Current();
  E.platform.NoteCall("SmmRegisterProtocolNotify");
  if (Guid == nullptr || Registration == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS Forced;
  if (TakeForced("SmmRegisterProtocolNotify", Forced)) return Forced;
  return E.RegisterSmmProtocolNotify(*Guid, Function, Registration);
}
EFI_STATUS EFIAPI SmiHandlerRegisterThunk(EFI_SMM_HANDLER_ENTRY_POINT2 Handler, const EFI_GUID* Guid,
                                          EFI_HANDLE* Handle) {
  SmmEnvironment& E = SmmEnvironment::Current();
  E.platform.NoteCall("SmiHandlerRegister");
  if (Handler == nullptr || Guid == nullptr || Handle == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS Forced;
  if (TakeForced("SmiHandlerRegister", Forced)) return Forced;
  return E.RegisterSmiHandler(Handler, *Guid, Handle);
}
EFI_STATUS EFIAPI SmiHandlerUnRegisterThunk(EFI_HANDLE Handle) {
  SmmEnvironment& E = SmmEnvironment::Current();
  E.platform.NoteCall("SmiHandlerUnRegister");
  EFI_STATUS Forced;
  if (TakeForced("SmiHandlerUnRegister", Forced)) return Forced;
  return E.UnRegisterSmiHandler(Handle);
}
// The Context argument is not passed on: handlers are called with a null context.
EFI_STATUS EFIAPI SmiManageThunk(const EFI_GUID* Guid, const VOID* /*Context*/, VOID* CommBuffer, UINTN* CommBufferSize) {
  SmmEnvironment& E = SmmEnvironment::Current();
  E.platform.NoteCall("SmiManage");
  // Root SMI handlers (no GUID) are not modelled: nothing handles them.
  if (Guid == nullptr) return EFI_NOT_FOUND;
  return E.ManageSmi(*Guid, CommBuffer, CommBufferSize);
}

// ---- SMM base 2 and SMM access 2 ----
// In SMM when an SMM scope is open or when no boot-time image's code runs (an SMM driver's
// entry, or a test calling it as the SMM core would); a boot-time image is told it is not.
EFI_STATUS EFIAPI InSmmThunk(EFI_SMM_BASE2_PROTOCOL* /*This*/, BOOLEAN* InSmram) {
  // Platform code (kPlatformCode) counts as not boot-time, so it is told it is in SMM, as an SMM
  // driver is.
  Platform& P = SmmEnvironment::Current().platform;
  P.NoteCall("InSmm");
  if (InSmram == nullptr) return EFI_INVALID_PARAMETER;
  const ImageId Running = P.RunningImage();
  const bool BootTime = Running != kPlatformCode && P.Image(Running).Phase == ImagePhase::BootTime;
  *InSmram = SmramGuard::InSmm() || !BootTime ? TRUE : FALSE;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI GetSmstLocationThunk(EFI_SMM_BASE2_PROTOCOL* /*This*/, EFI_SMM_SYSTEM_TABLE2** Smst) {
  SmmEnvironment& E = SmmEnvironment::Current();
  E.platform.NoteCall("GetSmstLocation");
  if (Smst == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS Forced;
  if (TakeForced("GetSmstLocation", Forced)) return Forced;
  *Smst = &E.Smst;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI GetCapabilitiesThunk(const EFI_SMM_ACCESS2_PROTOCOL* /*This*/, UINTN* SmramMapSize,
                                       EFI_SMRAM_DESCRIPTOR* SmramMap) {
  SmmEnvironment& E = SmmEnvironment::Current();
  E.platform.NoteCall("GetCapabilities");
  if (SmramMapSize == nullptr) return EFI_INVALID_PARAMETER;
  // ReportedSize lets a test report a size other than the descriptors'. The copy below takes the
  // smaller of the two, and the rest of Needed is zeroed. For example, one 32-byte descriptor with
  // ReportedSize 48 leaves 16 trailing zero bytes.
  const UINTN DescriptorBytes = E.Descriptors.size() * sizeof(EFI_SMRAM_DESCRIPTOR);
  const UINTN Needed = E.ReportedSize.value_or(DescriptorBytes);
  // A null map with a large enough size still gets EFI_BUFFER_TOO_SMALL and the size needed.
  if (*SmramMapSize < Needed || SmramMap == nullptr) {
    *SmramMapSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memset(SmramMap, 0, Needed);
  if (DescriptorBytes != 0) std::memcpy(SmramMap, E.Descriptors.data(), std::min(Needed, DescriptorBytes));
  *SmramMapSize = Needed;
  return EFI_SUCCESS;
}

// ---- Dispatchers ----
EFI_STATUS EFIAPI SwSmiRegisterThunk(PlatformSwSmiDispatchProtocol* /*This*/, EFI_SMM_HANDLER_ENTRY_POINT2 Handler,
                                     PlatformSwSmiRegisterContext* Context, EFI_HANDLE* Handle) {
  SmmEnvironment& E = SmmEnvironment::Current();
  E.platform.NoteCall("SwSmiRegister");
  // Register stores platform.Made() as the registration's owner record, which MarkDangling and
  // RefuseDangling later test. No forced status is taken on registration.
  return E.SwSmi.Register(Handler, Context, Handle, E.platform.Made());
}
EFI_STATUS EFIAPI SwSmiUnRegisterThunk(PlatformSwSmiDispatchProtocol* /*This*/, EFI_HANDLE Handle) {
  SmmEnvironment& E = SmmEnvironment::Current();
  E.platform.NoteCall("SwSmiUnRegister");
  EFI_STATUS Forced;
  if (TakeForced("UnRegister", Forced)) return Forced;  // either dispatcher's: one count
  return E.SwSmi.UnRegister(Handle);
}
EFI_STATUS EFIAPI SxRegisterThunk(PlatformSxDispatchProtocol* /*This*/, EFI_SMM_HANDLER_ENTRY_POINT2 Handler,
                                  PlatformSxRegisterContext* Context, EFI_HANDLE* Handle) {
  SmmEnvironment& E = SmmEnvironment::Current();
  E.platform.NoteCall("SxRegister");
  return E.Sx.Register(Handler, Context, Handle, E.platform.Made());
}
EFI_STATUS EFIAPI SxUnRegisterThunk(PlatformSxDispatchProtocol* /*This*/, EFI_HANDLE Handle) {
  SmmEnvironment& E = SmmEnvironment::Current();
  E.platform.NoteCall("SxUnRegister");
  EFI_STATUS Forced;
  if (TakeForced("UnRegister", Forced)) return Forced;
  return E.Sx.UnRegister(Handle);
}

}  // namespace

// ---- SmramPool ----

namespace {
// The SMRAM of an environment that is gone, kept for the next of the same size: a new memory
// object would cost the host a fault and a fresh page for each page touched, every run, where
// clearing the kept one costs a pass over it. Its pages read zero again, as a new one's do.
struct SpareSmram {
  uint8_t* Region = nullptr;
  uint8_t* View = nullptr;
  size_t Size = 0;
};
std::mutex gSpareLock;
// At most one spare region is kept at a time, and it is read and replaced only under gSpareLock.
SpareSmram gSpare;
}  // namespace

// SMRAM sits at a fixed address below 2 GiB when the host lets it (as a TSEG would), so the
// addresses of a run are the same every time; otherwise anywhere the host puts it. Its memory is
// mapped a second time, always with rights, as the instrument's view (see SmramGuard::View).
SmramPool::SmramPool(size_t RegionSize) : Region_(nullptr), RegionSize_((RegionSize + 4095) & ~size_t{4095}) {
  {
    // RegionSize_ is already rounded up to whole 4096-byte pages (5000 becomes 8192). A spare is
    // reused only for an equal rounded size, and its view comes with it, already cleared.
    std::lock_guard<std::mutex> Hold(gSpareLock);
    if (gSpare.Region != nullptr && gSpare.Size == RegionSize_) {
      Region_ = std::exchange(gSpare.Region, nullptr);
      View_ = std::exchange(gSpare.View, nullptr);
      return;
    }
  }
  constexpr uint64_t kPreferredBase = 0x7E000000;
  // A memfd lets the same pages be mapped twice, as region and as view. If memfd_create or
  // ftruncate fails, the region is private anonymous memory and no view exists.
  const int Fd = memfd_create("smram", MFD_CLOEXEC);
  const bool Shared = Fd >= 0 && ftruncate(Fd, static_cast<off_t>(RegionSize_)) == 0;
  const int Flags = Shared ? MAP_SHARED : MAP_PRIVATE | MAP_ANONYMOUS;
  const int From = Shared ? Fd : -1;
  // Up to 16 slots are tried, stepping down by the region size from the preferred base; for a 1
  // MiB region that is 0x7E000000, then 0x7DF00000, and so on. MAP_FIXED_NOREPLACE fails rather
  // than replace a mapping already there.
  for (unsigned Slot = 0; Slot < 16 && Region_ == nullptr; ++Slot) {
    void* Want = reinterpret_cast<void*>(kPreferredBase - Slot * RegionSize_);
    void* Got = mmap(Want, RegionSize_, PROT_READ | PROT_WRITE, Flags | MAP_FIXED_NOREPLACE, From, 0);
    if (Got == MAP_FAILED) continue;
    if (Got != Want) {
      munmap(Got, RegionSize_);  // an old kernel took the address as a hint only
      continue;
    }
    Region_ = static_cast<uint8_t*>(Got);
  }
  if (Region_ == nullptr) {
    // When no slot is free the host picks the address. If that fails too, the descriptor is closed
    // and bad_alloc is thrown.
    void* Got = mmap(nullptr, RegionSize_, PROT_READ | PROT_WRITE, Flags, From, 0);
    if (Got == MAP_FAILED) {
      if (Fd >= 0) close(Fd);
      throw std::bad_alloc();
    }
    Region_ = static_cast<uint8_t*>(Got);
  }
  if (Shared) {
    // The view is a second shared mapping of the same descriptor, always readable and writable, so
    // writes through either mapping show in the other.
    void* Got = mmap(nullptr, RegionSize_, PROT_READ | PROT_WRITE, MAP_SHARED, Fd, 0);
    View_ = Got == MAP_FAILED ? nullptr : static_cast<uint8_t*>(Got);  // none: the instrument lifts the guard
  }
  // Closing the descriptor does not end the mappings made from it.
  if (Fd >= 0) close(Fd);
}

SmramPool::~SmramPool() {
  // Kept for the next environment when it has a view to clear it through and none is kept yet.
  if (View_ != nullptr && mprotect(Region_, RegionSize_, PROT_READ | PROT_WRITE) == 0) {
    std::lock_guard<std::mutex> Hold(gSpareLock);
    if (gSpare.Region == nullptr) {
      // The whole region is unpoisoned before the memset, so freed blocks' poisoning does not
      // carry over to the next owner.
      UnpoisonForSanitizer(Region_, RegionSize_);
      std::memset(View_, 0, RegionSize_);
      gSpare = {Region_, View_, RegionSize_};
      return;
    }
  }
  munmap(Region_, RegionSize_);
  if (View_ != nullptr) munmap(View_, RegionSize_);
}

EFI_STATUS SmramPool::Allocate(EFI_MEMORY_TYPE Type, UINTN Size, VOID** Buffer) {
  // Allocations_ counts every call, failing ones included, and becomes the block's serial. FailAt_
  // fails only that call, or every call from it on when FailFrom_ is set.
  ++Allocations_;
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (FailAt_ != 0 && (Allocations_ == FailAt_ || (FailFrom_ && Allocations_ > FailAt_))) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (Size > RegionSize_) return EFI_OUT_OF_RESOURCES;
  // First fit: blocks are walked in offset order, with Cursor at the 16-byte-aligned end of the
  // previous block. The first gap of Need bytes before a block is taken, otherwise the space after
  // the last block. Zero-size requests and blocks take 1 byte so each has its own address.
  // Example: blocks at 0 (size 20) and 64, a 30-byte request: Cursor becomes 32, the gap 64 − 32 =
  // 32 is enough, and the block goes at 32.
  const size_t Need = Size == 0 ? 1 : Size;
  size_t Cursor = 0;
  for (const auto& [Offset, B] : Blocks_) {
    if (Offset >= Cursor && Offset - Cursor >= Need) break;
    Cursor = (Offset + (B.Size == 0 ? 1 : B.Size) + kSmramAlign - 1) & ~(kSmramAlign - 1);
  }
  // Testing Cursor > RegionSize_ first keeps RegionSize_ − Cursor from wrapping.
  if (Cursor > RegionSize_ || RegionSize_ - Cursor < Need) return EFI_OUT_OF_RESOURCES;
  UnpoisonForSanitizer(Region_ + Cursor, Need);
  {
    SmramGuard::InstrumentScope Bookkeeping;  // the SMM core's own work on its pool
    // Only Size bytes get FillByte, so a zero-size block writes nothing.
    std::memset(Region_ + Cursor, FillByte, Size);
  }
  Blocks_[Cursor] = Block{Size, Type, Allocations_};
  *Buffer = Region_ + Cursor;
  // When a test has set NoteAllocations, each successful allocation's address and requested size
  // are appended to it.
  if (NoteAllocations != nullptr) NoteAllocations->emplace_back(reinterpret_cast<uint64_t>(Region_ + Cursor), Size);
  return EFI_SUCCESS;
}

bool SmramPool::Owns(const void* Buffer) const {
  // Only the exact start of a live block is owned. A pointer into the middle of a block, or to a
  // freed block, fails here, so Free counts it as a bad free.
  if (!Contains(Buffer)) return false;
  return Blocks_.count(static_cast<size_t>(static_cast<const uint8_t*>(Buffer) - Region_)) != 0;
}

EFI_STATUS SmramPool::Free(VOID* Buffer) {
  if (!Owns(Buffer)) {
    ++BadFrees_;
    return EFI_INVALID_PARAMETER;
  }
  const size_t Offset = static_cast<size_t>(static_cast<uint8_t*>(Buffer) - Region_);
  {
    SmramGuard::InstrumentScope Bookkeeping;
    std::memset(Region_ + Offset, 0xDF, Blocks_[Offset].Size);  // released memory reads as garbage
  }
  Blocks_.erase(Offset);
  return EFI_SUCCESS;
}

size_t SmramPool::LiveBytes() const {
  size_t N = 0;
  for (const auto& [Offset, B] : Blocks_) N += B.Size;
  return N;
}

// Gives the same blocks keyed by address instead of offset.
std::map<void*, SmramPool::Block> SmramPool::Blocks() const {
  std::map<void*, Block> Out;
  for (const auto& [Offset, B] : Blocks_) Out[Region_ + Offset] = B;
  return Out;
}

// ---- Dispatchers ----

template <typename ContextT>
EFI_STATUS SmiDispatcher<ContextT>::Register(EFI_SMM_HANDLER_ENTRY_POINT2 Handler, const ContextT* Context,
                                             EFI_HANDLE* Handle, Ownership Own) {
  ++RegisterCalls;
  // The failure fires once, at the FailAt_-th Register call, and is then cleared. It is checked
  // before the arguments.
  if (FailAt_ != 0 && RegisterCalls == FailAt_) {
    FailAt_ = 0;
    return FailStatus_;
  }
  if (Handler == nullptr || Context == nullptr || Handle == nullptr) return EFI_INVALID_PARAMETER;
  // Handles are counter values cast to EFI_HANDLE, not memory. The context is copied into the
  // registration, so the caller's may go away.
  EFI_HANDLE H = reinterpret_cast<EFI_HANDLE>(static_cast<uintptr_t>(NextHandle_++));
  Registrations.push_back({Handler, *Context, H, true, Own});
  *Handle = H;
  return EFI_SUCCESS;
}

template <typename ContextT>
EFI_STATUS SmiDispatcher<ContextT>::UnRegister(EFI_HANDLE Handle) {
  // Unregistering only marks the entry inactive, and it stays in Registrations. An unknown or
  // already inactive handle gives EFI_INVALID_PARAMETER.
  for (auto& R : Registrations) {
    if (R.Handle == Handle && R.Active) {
      R.Active = false;
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

template <typename ContextT>
std::vector<const SmiRegistration<ContextT>*> SmiDispatcher<ContextT>::Active() const {
  std::vector<const SmiRegistration<ContextT>*> Out;
  for (const auto& R : Registrations) {
    if (R.Active) Out.push_back(&R);
  }
  return Out;
}

// The two dispatcher types are instantiated here, since the template's members are defined only in
// this file.
template class SmiDispatcher<PlatformSwSmiRegisterContext>;
template class SmiDispatcher<PlatformSxRegisterContext>;

// ---- SmmEnvironment ----

SmmEnvironment::SmmEnvironment(Platform& P, size_t SmramSize)
    : platform(P), smram(SmramSize), guard(P.bus, smram.Base(), smram.RegionSize()), ports(P.bus),
      Previous_(gCurrentSmm) {
  // The guard gets the pool's view so it can reach SMRAM through the mapping that always has
  // rights. A null view is passed on as it is.
  gCurrentSmm = this;
  guard.SetView(smram.View());
  Smst.Hdr.Signature = SMM_SMST_SIGNATURE;
  Smst.Hdr.HeaderSize = sizeof(EFI_SMM_SYSTEM_TABLE2);
  Smst.SmmAllocatePool = SmmAllocatePoolThunk;
  Smst.SmmFreePool = SmmFreePoolThunk;
  Smst.SmmLocateProtocol = SmmLocateProtocolThunk;
  Smst.SmmInstallProtocolInterface = SmmInstallProtocolThunk;
  Smst.SmmRegisterProtocolNotify = SmmRegisterProtocolNotifyThunk;
  Smst.SmiManage = SmiManageThunk;
  Smst.SmiHandlerRegister = SmiHandlerRegisterThunk;
  Smst.SmiHandlerUnRegister = SmiHandlerUnRegisterThunk;
  Smst.NumberOfCpus = 1;
  SmmBase2.InSmm = InSmmThunk;
  SmmBase2.GetSmstLocation = GetSmstLocationThunk;
  SmmAccess2.GetCapabilities = GetCapabilitiesThunk;
  // One descriptor covers the whole pool region, with the same physical and CPU start, and starts
  // closed.
  Descriptors.push_back({smram.Base(), smram.Base(), smram.RegionSize(), EFI_SMRAM_CLOSED | EFI_CACHEABLE});
  SwSmiProtocol.Register = SwSmiRegisterThunk;
  SwSmiProtocol.UnRegister = SwSmiUnRegisterThunk;
  SxProtocol.Register = SxRegisterThunk;
  SxProtocol.UnRegister = SxUnRegisterThunk;

  EFI_HANDLE H = nullptr;
  // SMM base 2 and SMM access 2 go into the boot-time database, each on a new handle (H is reset
  // to null). The two dispatchers go into the SMM database.
  P.InstallProtocol(&H, EFI_SMM_BASE2_PROTOCOL_GUID, &SmmBase2);
  H = nullptr;
  P.InstallProtocol(&H, EFI_SMM_ACCESS2_PROTOCOL_GUID, &SmmAccess2);
  InstallSmmProtocol(PLATFORM_SW_SMI_DISPATCH_PROTOCOL_GUID, &SwSmiProtocol);
  InstallSmmProtocol(PLATFORM_SX_DISPATCH_PROTOCOL_GUID, &SxProtocol);
  // The enhanced configuration window is enabled at 0xE0000000 unless a test says otherwise.
  if (P.bus.Msrs.count(kMsrMmioCfgBase) == 0) P.bus.Msrs[kMsrMmioCfgBase] = kMmioCfgBaseEnabled;
  // The keeper entry and the ready-to-lock notification are keyed by this, and the destructor
  // removes both.
  P.AddKeeper(this);
  P.AddPlatformNotify(EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID, this, [this] { OnDxeReadyToLock(); });
  // After the lock SMM may touch, outside SMRAM, only MMIO and the fixed communication-buffer
  // types: every access to the pool's memory is seen, and one to another type is a violation.
  guard.WatchOutsideFixed(
      [&P] {
        // The watched ranges are read from P.pool.Zones() each time the guard calls this lambda,
        // not once here.
        std::vector<SmramGuard::WatchedRange> Out;
        for (const auto& [Base, Size] : P.pool.Zones()) Out.push_back({Base, Size});
        return Out;
      },
      [&P](uint64_t Address) { return DescribePoolMemory(P, Address); });
}

SmmEnvironment::~SmmEnvironment() {
  // Platform entries are removed before the current pointer is handed back, so no notification
  // reaches a dying environment.
  platform.RemovePlatformNotifies(this);
  platform.RemoveKeeper(this);
  if (gCurrentSmm == this) gCurrentSmm = Previous_;
}

SmmEnvironment* SmmEnvironment::CurrentOrNull() { return gCurrentSmm; }

SmmMemoryTouch DescribePoolMemory(Platform& P, uint64_t Address) {
  SmmMemoryTouch T{};
  EFI_MEMORY_TYPE Type = EfiConventionalMemory;
  // When the pool knows no type at Address, the touch is named "memory" and Type stays
  // conventional for the fixed-type test below.
  T.Memory = P.pool.TypeAt(Address, &Type) ? MemoryTypeName(Type) : std::string("memory");
  // After the lock a fixed buffer is one inside a region of fixed type in the memory map as it
  // stood at the lock: memory allocated later, of whatever type, is not (the OS may have it).
  T.Fixed = P.pool.MapTakenAtLock() ? P.pool.InFixedRegionAtLock(Address) : IsFixedCommBufferType(Type);
  // A zero-size block still covers its start address. BeforeOs is true only for a block whose
  // serial is no later than the allocation count taken at the lock, and false while that count is
  // 0.
  for (const auto& [Ptr, B] : P.pool.Blocks()) {
    const uint64_t Start = reinterpret_cast<uint64_t>(Ptr);
    if (Address >= Start && Address - Start < (B.Size == 0 ? 1 : B.Size)) {
      T.Block = Start;
      T.BeforeOs = P.pool.AllocationsAtLock != 0 && B.Serial <= P.pool.AllocationsAtLock;
      break;
    }
  }
  return T;
}

void SmmEnvironment::LockSmram() {
  // The allocation count and the memory map are taken before the guard locks, so later touches are
  // judged against the pool as it stood at this moment. Each descriptor loses OPEN and gains
  // CLOSED and LOCKED.
  platform.pool.AllocationsAtLock = platform.pool.AllocationCount();
  platform.pool.TakeMapAtLock();
  for (EFI_SMRAM_DESCRIPTOR& D : Descriptors) D.RegionState = (D.RegionState & ~EFI_SMRAM_OPEN) | EFI_SMRAM_CLOSED | EFI_SMRAM_LOCKED;
  SmmAccess2.OpenState = FALSE;
  SmmAccess2.LockState = TRUE;
  guard.Lock();
  platform.SmramLocked = true;
}

void SmmEnvironment::OnDxeReadyToLock() {
  // One static byte serves as the interface for every environment. It is installed only when
  // absent, so a second ready-to-lock does not install it again and rerun its notifications.
  static uint8_t ReadyToLockInterface = 0;
  {
    SmramGuard::SmmScope InSmm;  // the SMM core, told by an SMI
    if (FindSmmProtocol(EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID) == nullptr) {
      InstallSmmProtocol(EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID, &ReadyToLockInterface);
    }
  }
  // SMRAM is locked only after the SMM notifications above have run, so they see SMRAM still
  // unlocked.
  if (LockPoint == SmramLockPoint::ReadyToLock) LockSmram();
}

EFI_STATUS SmmEnvironment::RegisterSmmProtocolNotify(const EFI_GUID& Guid, EFI_SMM_NOTIFY_FN Function,
                                                     void** Registration) {
  // A null Function removes a registration: *Registration must name an active entry with the same
  // GUID, otherwise the result is EFI_NOT_FOUND.
  if (Function == nullptr) {
    for (auto& N : SmmNotifies_) {
      if (N.get() == *Registration && N->Active && SameGuid(N->Guid, Guid)) {
        N->Active = false;
        return EFI_SUCCESS;
      }
    }
    return EFI_NOT_FOUND;
  }
  // Entries are held by unique_ptr, so the pointer handed back as the Registration stays valid
  // when SmmNotifies_ grows.
  SmmNotifies_.push_back(std::make_unique<SmmNotifyEntry>(SmmNotifyEntry{Guid, Function, {}, true, platform.Made(), nullptr}));
  *Registration = SmmNotifies_.back().get();
  return EFI_SUCCESS;
}

void SmmEnvironment::AddPlatformSmmNotify(const EFI_GUID& Guid, const void* Key, std::function<void()> Fn) {
  // Platform entries carry a Key and no Function. Only RemovePlatformEntries turns them off,
  // MarkDangling never marks them, and SmmProtocolNotifies does not count them.
  SmmNotifies_.push_back(std::make_unique<SmmNotifyEntry>(SmmNotifyEntry{Guid, nullptr, std::move(Fn), true, {}, Key}));
}

void SmmEnvironment::RemovePlatformEntries(const void* Key) {
  for (auto& N : SmmNotifies_) {
    if (N->Key == Key && N->Function == nullptr) N->Active = false;
  }
  // The same rule holds for platform SMI handlers: those with no Handler are switched off by Key.
  for (SmiHandlerEntry& E : SmiHandlers_) {
    if (E.Key == Key && E.Handler == nullptr) E.Active = false;
  }
}

size_t SmmEnvironment::SmmProtocolNotifies() const {
  size_t N = 0;
  for (const auto& E : SmmNotifies_) N += E->Active && E->Function != nullptr ? 1 : 0;
  return N;
}

EFI_STATUS SmmEnvironment::RegisterSmiHandler(EFI_SMM_HANDLER_ENTRY_POINT2 Handler, const EFI_GUID& Guid,
                                              EFI_HANDLE* Handle) {
  // Driver and platform handlers draw from one counter, so their handles never collide.
  EFI_HANDLE H = reinterpret_cast<EFI_HANDLE>(static_cast<uintptr_t>(NextSmiHandle_++));
  SmiHandlers_.push_back({Guid, Handler, {}, H, true, platform.Made(), nullptr});
  *Handle = H;
  return EFI_SUCCESS;
}

void SmmEnvironment::AddPlatformSmiHandler(const EFI_GUID& Guid, const void* Key,
                                           std::function<EFI_STATUS(void*, UINTN*)> Fn) {
  EFI_HANDLE H = reinterpret_cast<EFI_HANDLE>(static_cast<uintptr_t>(NextSmiHandle_++));
  SmiHandlers_.push_back({Guid, nullptr, std::move(Fn), H, true, {}, Key});
}

EFI_STATUS SmmEnvironment::UnRegisterSmiHandler(EFI_HANDLE Handle) {
  for (SmiHandlerEntry& E : SmiHandlers_) {
    if (E.Handle == Handle && E.Active) {
      E.Active = false;
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

size_t SmmEnvironment::SmiHandlers(const EFI_GUID& Guid) const {
  size_t N = 0;
  for (const SmiHandlerEntry& E : SmiHandlers_) N += E.Active && SameGuid(E.Guid, Guid) ? 1 : 0;
  return N;
}

EFI_STATUS SmmEnvironment::ManageSmi(const EFI_GUID& Guid, void* CommBuffer, UINTN* CommBufferSize) {
  // Every active handler for the GUID runs, in registration order. The status returned is the last
  // called handler's, or EFI_NOT_FOUND if none ran; a handler refused as dangling leaves the
  // status as it was.
  SmramGuard::SmmScope InSmm;
  EFI_STATUS Status = EFI_NOT_FOUND;
  // By index: a handler may register another.
  for (size_t I = 0; I < SmiHandlers_.size(); ++I) {
    if (!SmiHandlers_[I].Active || !SameGuid(SmiHandlers_[I].Guid, Guid)) continue;
    // The entry is copied because a handler may register another, and the vector may then move its
    // entries.
    const SmiHandlerEntry E = SmiHandlers_[I];
    if (platform.RefuseDangling(E.Own, "SMM core", "SmiManage of " + Fv::GuidText(Guid) + " reaches a handler",
                                "not called")) {
      continue;
    }
    if (E.Platform) {
      Status = E.Platform(CommBuffer, CommBufferSize);
      continue;
    }
    // A driver's handler runs as its owner image. Platform handlers above run without this.
    Platform::RunningAs Code(platform, E.Own.Owner);
    // The handler gets a null context.
    Status = E.Handler(E.Handle, nullptr, CommBuffer, CommBufferSize);
  }
  return Status;
}

SmmEnvironment& SmmEnvironment::Current() {
  if (gCurrentSmm == nullptr) throw std::logic_error("no simulated SMM environment");
  return *gCurrentSmm;
}

EFI_STATUS SmmEnvironment::InstallSmmProtocol(const EFI_GUID& Guid, void* Interface, EFI_HANDLE* Handle) {
  EFI_HANDLE Local = nullptr;
  // A null Handle, or one pointing at null, gets a new handle: the address of a fresh int, unique
  // while the environment lives. The same GUID twice on one handle is refused.
  EFI_HANDLE* Target = Handle != nullptr ? Handle : &Local;
  if (*Target == nullptr) {
    Handles_.push_back(std::make_unique<int>(0));
    *Target = Handles_.back().get();
  }
  for (const auto& E : SmmProtocols_) {
    if (E.Handle == *Target && SameGuid(E.Guid, Guid)) return EFI_INVALID_PARAMETER;
  }
  // The entry is added before the notifications run, so a notification can already locate it.
  SmmProtocols_.push_back({Guid, Interface, *Target, platform.Made()});
  // Its notifications, in SMM, in order of registration (by index: one may register another).
  SmramGuard::SmmScope InSmm;
  for (size_t I = 0; I < SmmNotifies_.size(); ++I) {
    SmmNotifyEntry& N = *SmmNotifies_[I];
    if (!N.Active || !SameGuid(N.Guid, Guid)) continue;
    if (platform.RefuseDangling(N.Own, "SMM protocol database",
                                "installation of " + Fv::GuidText(Guid) + " reaches an SMM protocol notification",
                                "not called")) {
      continue;
    }
    if (N.Platform) {
      const std::function<void()> Fn = N.Platform;
      Fn();
      continue;
    }
    const EFI_SMM_NOTIFY_FN Function = N.Function;
    Platform::RunningAs Code(platform, N.Own.Owner);
    Function(&Guid, Interface, *Target);
  }
  return EFI_SUCCESS;
}

EFI_STATUS SmmEnvironment::UninstallSmmProtocol(const EFI_GUID& Guid) {
  // Removes the first entry with the GUID, on whatever handle it sits.
  for (auto It = SmmProtocols_.begin(); It != SmmProtocols_.end(); ++It) {
    if (SameGuid(It->Guid, Guid)) {
      SmmProtocols_.erase(It);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// Unlike LocateSmmProtocol, this returns the first interface found even when its owner has been
// unloaded.
void* SmmEnvironment::FindSmmProtocol(const EFI_GUID& Guid) const {
  for (const auto& E : SmmProtocols_) {
    if (SameGuid(E.Guid, Guid)) return E.Interface;
  }
  return nullptr;
}

EFI_STATUS SmmEnvironment::LocateSmmProtocol(const EFI_GUID& Guid, void** Interface) {
  for (const auto& E : SmmProtocols_) {
    if (SameGuid(E.Guid, Guid)) {
      // The interface of an unloaded image is gone: passed over, as if never installed.
      if (platform.RefuseDangling(E.Own, "SMM protocol database",
                                  "SmmLocateProtocol of " + Fv::GuidText(Guid) + " finds an interface", "not returned")) {
        continue;
      }
      *Interface = E.Interface;
      return EFI_SUCCESS;
    }
  }
  *Interface = nullptr;
  return EFI_NOT_FOUND;
}

// Only handlers whose SwSmiValue matches run, in registration order. Each gets a copy of its
// context, so a change it makes does not reach the registration. Statuses are in call order and
// empty when none ran, and the bus marks bracket the whole SMI.
std::vector<EFI_STATUS> SmmEnvironment::TriggerSwSmi(uint64_t Value) {
  std::vector<EFI_STATUS> Statuses;
  SmramGuard::SmmScope InSmm;
  platform.bus.Mark("smi " + Hex(Value) + " begin");
  for (const auto* R : SwSmi.Active()) {
    if (R->Context.SwSmiValue != Value) continue;
    if (platform.RefuseDangling(R->Own, "software SMI dispatcher", "software SMI " + Hex(Value) + " reaches a handler",
                                "not called")) {
      continue;
    }
    PlatformSwSmiRegisterContext Context = R->Context;
    Platform::RunningAs Code(platform, R->Own.Owner);
    Statuses.push_back(R->Handler(R->Handle, &Context, nullptr, nullptr));
  }
  platform.bus.Mark("smi " + Hex(Value) + " end");
  return Statuses;
}

// Only entry-phase handlers registered for Type run; exit-phase ones are never called here.
std::vector<EFI_STATUS> SmmEnvironment::EnterSleepState(uint32_t Type) {
  std::vector<EFI_STATUS> Statuses;
  const std::string Name = "S" + std::to_string(Type);
  SmramGuard::SmmScope InSmm;
  platform.bus.Mark("sleep " + Name + " begin");
  for (const auto* R : Sx.Active()) {
    if (R->Context.Type != Type || R->Context.Phase != SxEntry) continue;
    if (platform.RefuseDangling(R->Own, "sleep-state dispatcher", "entry to " + Name + " reaches a handler", "not called")) {
      continue;
    }
    PlatformSxRegisterContext Context = R->Context;
    Platform::RunningAs Code(platform, R->Own.Owner);
    Statuses.push_back(R->Handler(R->Handle, &Context, nullptr, nullptr));
  }
  platform.bus.Mark("sleep " + Name + " end");
  return Statuses;
}

void SmmEnvironment::MarkDangling(ImageId Id, const DriverImage& Image, std::vector<DanglingRegistration>& Out) {
  // A registration is marked when its owner is the unloaded image or its function or interface
  // lies inside the image. Already dangling ones are skipped, so each is reported once, under its
  // owner's serial.
  auto Mark = [&](Ownership& O, bool PointsIn, const char* Kind, std::string Key) {
    if (O.Dangling() || (O.Owner != Id && !PointsIn)) return;
    O.Unloaded = Id;
    Out.push_back({O.Serial, Kind, std::move(Key)});
  };
  for (auto& R : SwSmi.Registrations) {
    if (!R.Active) continue;
    Mark(R.Own, Image.Holds(reinterpret_cast<uintptr_t>(R.Handler)), "software SMI handler", Hex(R.Context.SwSmiValue));
  }
  for (auto& R : Sx.Registrations) {
    if (!R.Active) continue;
    const std::string Key = "S" + std::to_string(R.Context.Type) + (R.Context.Phase == SxEntry ? " entry" : " exit");
    Mark(R.Own, Image.Holds(reinterpret_cast<uintptr_t>(R.Handler)), "sleep-state handler", Key);
  }
  for (SmmProtocolEntry& E : SmmProtocols_) {
    Mark(E.Own, Image.Holds(reinterpret_cast<uintptr_t>(E.Interface)), "SMM protocol interface", Fv::GuidText(E.Guid));
  }
  for (auto& N : SmmNotifies_) {
    // Inactive entries and platform entries with no Function are never marked.
    if (!N->Active || N->Function == nullptr) continue;
    Mark(N->Own, Image.Holds(reinterpret_cast<uintptr_t>(N->Function)), "SMM protocol notification", Fv::GuidText(N->Guid));
  }
  for (SmiHandlerEntry& E : SmiHandlers_) {
    if (!E.Active || E.Handler == nullptr) continue;
    Mark(E.Own, Image.Holds(reinterpret_cast<uintptr_t>(E.Handler)), "SMI handler", Fv::GuidText(E.Guid));
  }
}

void SmmEnvironment::SetDebugEnvironment(bool Present) {
  if (Present) {
    // With Present set the debug CPUID leaf answers 1. Otherwise its answer is erased.
    platform.bus.CpuidSiAnswers[kDebugEnvironmentLeaf] = 1;
  } else {
    platform.bus.CpuidSiAnswers.erase(kDebugEnvironmentLeaf);
  }
}

void SmmEnvironment::SetPState(unsigned Index, uint8_t Fid, uint8_t Did, bool Enabled) {
  // Bit 63 is the enable bit, Did is masked to 6 bits at bits 8..13, and Fid takes bits 0..7. For
  // example Fid 0x10, Did 2, enabled gives 0x8000000000000210, written to kMsrPStateDef0 + Index.
  const uint64_t Value = (Enabled ? (1ull << 63) : 0) | (static_cast<uint64_t>(Did & 0x3F) << 8) | Fid;
  platform.bus.Msrs[kMsrPStateDef0 + Index] = Value;
}

}  // namespace Sim
