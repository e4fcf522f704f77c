// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Simulator/Firmware/Platform.h"

#include "Protocol/ArchProtocols.h"
#include "Simulator/Images/FirmwareVolume.h"
#include "Simulator/Images/SmramGuard.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <stdexcept>

namespace Sim {

namespace {
// The platform the firmware-ABI thunks act on. Each constructor makes itself current and remembers
// the one it replaced, and the destructor puts that one back only while it is still current, so
// nested platforms unwind in reverse order of construction.
Platform* gCurrentPlatform = nullptr;

// Compares the whole EFI_GUID structure byte for byte, so every field must match.
bool SameGuid(const EFI_GUID& A, const EFI_GUID& B) { return std::memcmp(&A, &B, sizeof A) == 0; }

template <typename T>
uintptr_t Address(T* P) {
  return reinterpret_cast<uintptr_t>(P);
}

// A short description of an event for violation reports. The group GUID is appended only for
// events created with a group. The 64-byte buffer holds the fixed text plus 8 hex digits and up to
// 20 decimal digits.
std::string EventText(const SimEvent& E) {
  char B[64];
  std::snprintf(B, sizeof B, "type 0x%08X, TPL %llu", E.Type, static_cast<unsigned long long>(E.Tpl));
  return E.HasGroup ? std::string(B) + ", group " + Fv::GuidText(E.Group) : std::string(B);
}

// Boot services thunks: the firmware ABI on one side, the current platform on the other.
EFI_TPL EFIAPI BsRaiseTpl(EFI_TPL NewTpl) {
  // Every thunk looks up the current platform first, which throws std::logic_error when there is
  // none. It then logs the service name in ServiceCalls before any argument check, so a call
  // rejected for bad parameters still appears in the log.
  Platform& P = Platform::Current();
  P.NoteCall("RaiseTPL");
  return P.RaiseTpl(NewTpl);
}
VOID EFIAPI BsRestoreTpl(EFI_TPL OldTpl) {
  Platform& P = Platform::Current();
  P.NoteCall("RestoreTPL");
  P.RestoreTpl(OldTpl);
}
EFI_STATUS EFIAPI BsAllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID** Buffer) {
  Platform& P = Platform::Current();
  P.NoteCall("AllocatePool");
  // Pool work goes through PoolCall, so it runs at TPL_NOTIFY and notifications queued meanwhile
  // run before the status is returned.
  return P.PoolCall([&] { return P.pool.Allocate(Type, Size, Buffer); });
}
EFI_STATUS EFIAPI BsFreePool(VOID* Buffer) {
  Platform& P = Platform::Current();
  P.NoteCall("FreePool");
  return P.PoolCall([&] { return P.pool.Free(Buffer); });
}
// The memory map: one descriptor per memory type's pages handed out by the pool, 48 bytes apart
// (more than the structure, as firmware that appends fields reports them).
constexpr UINTN kMemoryDescriptorStride = 48;
// Uses the two-call protocol. For example, three zones in use give Need = 3 * 48 = 144, so a
// caller passing *MapSize 0 gets 144 and EFI_BUFFER_TOO_SMALL, then calls again with a 144-byte
// buffer. The descriptor size and version are written even on the failing call, so the caller can
// size its buffer from them.
EFI_STATUS EFIAPI BsGetMemoryMap(UINTN* MapSize, EFI_MEMORY_DESCRIPTOR* Map, UINTN* MapKey, UINTN* DescriptorSize,
                                 UINT32* DescriptorVersion) {
  Platform& P = Platform::Current();
  P.NoteCall("GetMemoryMap");
  if (MapSize == nullptr) return EFI_INVALID_PARAMETER;
  const std::vector<Pool::Region> Regions = P.pool.MemoryMap();
  const UINTN Need = Regions.size() * kMemoryDescriptorStride;
  if (DescriptorSize != nullptr) *DescriptorSize = kMemoryDescriptorStride;
  if (DescriptorVersion != nullptr) *DescriptorVersion = EFI_MEMORY_DESCRIPTOR_VERSION;
  // The size test comes before the null-Map test, so the usual size query with a null Map gets
  // EFI_BUFFER_TOO_SMALL. When no zone is in use Need is 0, so that same query falls through to
  // EFI_INVALID_PARAMETER.
  if (*MapSize < Need) {
    *MapSize = Need;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Map == nullptr) return EFI_INVALID_PARAMETER;
  *MapSize = Need;
  auto* Out = reinterpret_cast<uint8_t*>(Map);
  for (const Pool::Region& R : Regions) {
    EFI_MEMORY_DESCRIPTOR D{};
    D.Type = R.Type;
    D.PhysicalStart = R.Base;
    D.VirtualStart = R.Base;
    D.NumberOfPages = R.Pages;
    // Each slot is zeroed over the full stride first, so the bytes past
    // sizeof(EFI_MEMORY_DESCRIPTOR) read as zero. VirtualStart repeats the host address used as
    // the physical one, and Attribute stays zero from D{}.
    std::memset(Out, 0, kMemoryDescriptorStride);
    std::memcpy(Out, &D, sizeof D);
    Out += kMemoryDescriptorStride;
  }
  // The key is the count of allocation attempts, so any later AllocatePool call, even a rejected
  // one, changes it; FreePool does not.
  if (MapKey != nullptr) *MapKey = P.pool.AllocationCount();
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI BsCreateEvent(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Fn, VOID* Ctx, EFI_EVENT* Event) {
  Platform& P = Platform::Current();
  P.NoteCall("CreateEvent");
  // No group is passed, so the event's HasGroup stays false and its signal never goes to a group.
  return P.CreateEvent(Type, Tpl, Fn, Ctx, nullptr, Event);
}
EFI_STATUS EFIAPI BsCreateEventEx(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Fn, const VOID* Ctx,
                                  const EFI_GUID* Group, EFI_EVENT* Event) {
  Platform& P = Platform::Current();
  P.NoteCall("CreateEventEx");
  // The context is stored as a plain pointer and handed back unchanged to the notification
  // function.
  return P.CreateEvent(Type, Tpl, Fn, const_cast<VOID*>(Ctx), Group, Event);
}
EFI_STATUS EFIAPI BsSignalEvent(EFI_EVENT Event) {
  Platform& P = Platform::Current();
  P.NoteCall("SignalEvent");
  return P.SignalEvent(Event);
}
EFI_STATUS EFIAPI BsCloseEvent(EFI_EVENT Event) {
  Platform& P = Platform::Current();
  P.NoteCall("CloseEvent");
  return P.CloseEvent(Event);
}
EFI_STATUS EFIAPI BsInstallProtocolInterface(EFI_HANDLE* Handle, EFI_GUID* Guid, EFI_INTERFACE_TYPE Type,
                                             VOID* Interface) {
  Platform& P = Platform::Current();
  P.NoteCall("InstallProtocolInterface");
  // Only native interfaces are accepted. Handle points at the caller's handle slot, which
  // InstallProtocol fills with a new handle when it holds null.
  if (Handle == nullptr || Guid == nullptr || Type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  // Forced failures meet the drivers' calls, never the platform's own installations.
  if (EFI_STATUS S = 0; P.TakeForcedStatus("InstallProtocolInterface", &S)) return S;
  return P.InstallProtocol(Handle, *Guid, Interface);
}
EFI_STATUS EFIAPI BsUninstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID* Guid, VOID* Interface) {
  Platform& P = Platform::Current();
  P.NoteCall("UninstallProtocolInterface");
  if (Handle == nullptr || Guid == nullptr) return EFI_INVALID_PARAMETER;
  // The forced-failure check for this service is done inside Platform::UninstallProtocolInterface,
  // after these null checks.
  return P.UninstallProtocolInterface(Handle, *Guid, Interface);
}
EFI_STATUS EFIAPI BsRegisterProtocolNotify(EFI_GUID* Guid, EFI_EVENT Event, VOID** Registration) {
  Platform& P = Platform::Current();
  P.NoteCall("RegisterProtocolNotify");
  if (Guid == nullptr || Registration == nullptr) return EFI_INVALID_PARAMETER;
  return P.RegisterProtocolNotify(*Guid, Event, Registration);
}
// The registration key is ignored: the first usable entry with the GUID is returned whatever was
// registered.
EFI_STATUS EFIAPI BsLocateProtocol(EFI_GUID* Guid, VOID* /*Registration*/, VOID** Interface) {
  Platform& P = Platform::Current();
  P.NoteCall("LocateProtocol");
  if (Guid == nullptr || Interface == nullptr) return EFI_INVALID_PARAMETER;
  // A forced failure also clears *Interface, so a driver that ignores the status reads null rather
  // than an old pointer.
  if (EFI_STATUS S = 0; P.TakeForcedStatus("LocateProtocol", &S)) {
    *Interface = nullptr;
    return S;
  }
  return P.LocateProtocol(*Guid, Interface);
}
EFI_STATUS EFIAPI RtGetVariable(CHAR16* Name, EFI_GUID* Guid, UINT32* Attributes, UINTN* DataSize, VOID* Data) {
  Platform& P = Platform::Current();
  P.NoteCall("GetVariable");
  // All argument checks, and the check that the variable architectural protocol is present, happen
  // in Platform::GetVariable.
  return P.GetVariable(Name, Guid, Attributes, DataSize, Data);
}

UINT64 EFIAPI PcdGet64(UINTN Token) {
  Platform& P = Platform::Current();
  P.NoteCall("PcdGet64");
  // A token never set reads as 0.
  auto It = P.Pcd64.find(Token);
  return It == P.Pcd64.end() ? 0 : It->second;
}
VOID* EFIAPI PcdGetPtr(UINTN Token) {
  Platform& P = Platform::Current();
  P.NoteCall("PcdGetPtr");
  auto It = P.PcdPtr.find(Token);
  // An unknown pointer token reads as an empty text, as a platform default would.
  static const CHAR16 Empty[1] = {0};
  // A known token returns the stored u16string's buffer, which stays valid only until that map
  // entry is changed or erased.
  return It == P.PcdPtr.end() ? const_cast<CHAR16*>(Empty) : const_cast<CHAR16*>(It->second.c_str());
}
EFI_STATUS EFIAPI PcdSet64(UINTN Token, UINT64 Value) {
  Platform& P = Platform::Current();
  P.NoteCall("PcdSet64");
  // Creates the token if it is absent and always succeeds.
  P.Pcd64[Token] = Value;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ScReportStatusCode(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                     EFI_GUID* CallerId, EFI_STATUS_CODE_DATA* Data) {
  Platform& P = Platform::Current();
  P.NoteCall("ReportStatusCode");
  // Records only whether CallerId and Data were given, not what they point to. It returns whatever
  // StatusCodeResult the test set, so a failing status-code service can be simulated.
  P.StatusCodes.push_back({Type, Value, Instance, CallerId != nullptr, Data != nullptr});
  return P.StatusCodeResult;
}
}  // namespace

// ---- Pool ----

namespace {
// The granularity to which the memory map rounds a zone's used bytes.
constexpr uint64_t kPage = 4096;
constexpr uint64_t kPoolAlign = 16;
#if defined(__SANITIZE_ADDRESS__)
// GCC defines __SANITIZE_ADDRESS__ under AddressSanitizer, and Clang reports it through
// __has_feature.
#define FW_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FW_POOL_ASAN 1
#endif
#endif
#ifdef FW_POOL_ASAN
extern "C" void __asan_poison_memory_region(void const volatile* Addr, size_t Size);
extern "C" void __asan_unpoison_memory_region(void const volatile* Addr, size_t Size);
// Released blocks are poisoned, so a use after FreePool is caught as with the host heap.
void PoisonPool(void* P, size_t N) { __asan_poison_memory_region(P, N); }
void UnpoisonPool(void* P, size_t N) { __asan_unpoison_memory_region(P, N); }
#else
// Not built with the sanitizer but perhaps linked with it (the fuzz targets, which poison SMRAM
// around the blocks they watch): a block handed out is then made addressable before it is filled.
extern "C" void __asan_unpoison_memory_region(void const volatile* Addr, size_t Size) __attribute__((weak));
void PoisonPool(void*, size_t) {}
void UnpoisonPool(void* P, size_t N) {
  // The weak symbol is null unless the sanitizer runtime is linked in, so the call is made only
  // when it exists.
  if (__asan_unpoison_memory_region != nullptr) __asan_unpoison_memory_region(P, N);
}
#endif
}  // namespace

void UnpoisonForSanitizer(void* Block, size_t Size) { UnpoisonPool(Block, Size); }
void PoisonForSanitizer(void* Block, size_t Size) { PoisonPool(Block, Size); }

bool IsFixedCommBufferType(EFI_MEMORY_TYPE Type) {
  return Type == EfiReservedMemoryType || Type == EfiRuntimeServicesData || Type == EfiACPIMemoryNVS;
}

std::string MemoryTypeName(EFI_MEMORY_TYPE Type) {
  static const char* const kNames[] = {"reserved",         "loader code",          "loader data",
                                       "boot-services code", "boot-services data", "runtime-services code",
                                       "runtime-services data", "conventional memory", "unusable memory",
                                       "ACPI reclaim memory", "ACPI NVS",           "memory-mapped I/O",
                                       "memory-mapped I/O port space", "PAL code", "persistent memory"};
  // The enum values 0 to 14 index the table. Anything larger is written by number: for example
  // 0x80000000 gives "memory type 2147483648".
  if (Type < sizeof kNames / sizeof kNames[0]) return kNames[Type];
  return "memory type " + std::to_string(static_cast<uint32_t>(Type));
}

// Unpoisons each zone up to HighWater, the part blocks were ever carved from, before returning the
// whole 4 GiB reservation to the host.
Pool::~Pool() {
  for (auto& [Type, Z] : Zones_) {
    UnpoisonPool(Z.Base, Z.HighWater);
    munmap(Z.Base, kZoneSize);
  }
}

// Each memory type gets one 4 GiB zone, reserved on first use. With MAP_NORESERVE and private
// anonymous pages, host memory is committed only as pages are touched. A failed mmap caches
// nothing, so the next allocation of that type tries again.
Pool::Zone* Pool::ZoneFor(EFI_MEMORY_TYPE Type) {
  auto It = Zones_.find(Type);
  if (It != Zones_.end()) return &It->second;
  void* Got = mmap(nullptr, kZoneSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (Got == MAP_FAILED) return nullptr;
  return &Zones_.emplace(Type, Zone{static_cast<uint8_t*>(Got), 0}).first->second;
}

// Every attempt is counted first, even one rejected for a null Buffer, so Block serials,
// AllocationCount and FailNthAllocation all count the same calls.
EFI_STATUS Pool::Allocate(EFI_MEMORY_TYPE Type, UINTN Size, VOID** Buffer) {
  ++Allocations_;
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  // With FailAt_ 5 and FailFrom_ false, only attempt 5 fails. With FailFrom_ true, attempts 5, 6
  // and on all fail until StopFailing sets FailAt_ to 0.
  if (FailAt_ != 0 && (Allocations_ == FailAt_ || (FailFrom_ && Allocations_ > FailAt_))) {
    return EFI_OUT_OF_RESOURCES;
  }
  // A larger size cannot fit a zone, and the cap keeps Need at or below kZoneSize, so kZoneSize -
  // Need below cannot wrap.
  if (Size > (1ull << 32)) return EFI_OUT_OF_RESOURCES;
  Zone* Z = ZoneFor(Type);
  if (Z == nullptr) return EFI_OUT_OF_RESOURCES;
  // First fit among this zone's blocks, 16-byte aligned, a zero-size block taking one byte.
  const uint64_t Need = Size == 0 ? 1 : Size;
  const uint64_t Start = reinterpret_cast<uint64_t>(Z->Base);
  uint64_t Cursor = Start;
  // Blocks_ is ordered by address, so starting at the zone base walks this zone's blocks upward.
  // The walk stops at a block beyond the zone or at the first gap before a block that fits Need.
  // Example: with blocks at base+0 (size 20) and base+48 (size 8) and Need 16, Cursor becomes
  // base+32, the 16-byte gap fits, and the new block goes at base+32.
  for (auto It = Blocks_.lower_bound(Z->Base); It != Blocks_.end(); ++It) {
    const uint64_t At = reinterpret_cast<uint64_t>(It->first);
    if (At - Start >= kZoneSize) break;
    if (At >= Cursor && At - Cursor >= Need) break;
    Cursor = (At + (It->second.Size == 0 ? 1 : It->second.Size) + kPoolAlign - 1) & ~(kPoolAlign - 1);
  }
  // This bounds the end of the placement inside the zone, which matters when Cursor ends up after
  // this zone's last block.
  if (Cursor - Start > kZoneSize - Need) return EFI_OUT_OF_RESOURCES;
  void* P = reinterpret_cast<void*>(Cursor);
  // The range is made addressable before the fill, because Free or a fuzz target may have poisoned
  // it and the memset would otherwise be reported.
  UnpoisonPool(P, Need);
  {
    SmramGuard::InstrumentScope Bookkeeping;  // the pool's own work, whoever called it
    // Only Size bytes get the pattern; the extra byte reserved for a zero-size block is left as it
    // was.
    std::memset(P, FillByte, Size);
  }
  // HighWater only grows, and Free never lowers it, so the memory map never shrinks.
  Z->HighWater = std::max(Z->HighWater, Cursor - Start + Need);
  // The serial is the attempt number: the block from the seventh AllocatePool call has Serial 7
  // even if earlier calls failed.
  Blocks_[P] = Block{Size, Type, Allocations_};
  *Buffer = P;
  return EFI_SUCCESS;
}

// Only exact block starts are accepted. An interior pointer, a second free or a foreign pointer
// counts in BadFrees and gets EFI_INVALID_PARAMETER. The freed range is poisoned and left as a gap
// that a later first-fit allocation can reuse.
EFI_STATUS Pool::Free(VOID* Buffer) {
  auto It = Blocks_.find(Buffer);
  if (It == Blocks_.end()) {
    ++BadFrees_;
    return EFI_INVALID_PARAMETER;
  }
  PoisonPool(Buffer, It->second.Size == 0 ? 1 : It->second.Size);
  Blocks_.erase(It);
  return EFI_SUCCESS;
}

// There is one region per zone, from its base through HighWater rounded up to pages: a HighWater
// of 4097 gives 2 pages. Zones that never handed out a byte are skipped.
std::vector<Pool::Region> Pool::MemoryMap() const {
  std::vector<Region> Map;
  for (const auto& [Type, Z] : Zones_) {
    if (Z.HighWater == 0) continue;
    Map.push_back({static_cast<EFI_MEMORY_TYPE>(Type), reinterpret_cast<uint64_t>(Z.Base), (Z.HighWater + kPage - 1) / kPage});
  }
  // Zones_ is keyed by type, not address, so the regions are sorted by base here.
  std::sort(Map.begin(), Map.end(), [](const Region& A, const Region& B) { return A.Base < B.Base; });
  return Map;
}

// Answers for any address in a zone's full 4 GiB reservation, not only handed-out bytes. *Type is
// written only when it returns true.
bool Pool::TypeAt(uint64_t Address, EFI_MEMORY_TYPE* Type) const {
  for (const auto& [T, Z] : Zones_) {
    const uint64_t Base = reinterpret_cast<uint64_t>(Z.Base);
    if (Address >= Base && Address - Base < kZoneSize) {
      *Type = static_cast<EFI_MEMORY_TYPE>(T);
      return true;
    }
  }
  return false;
}

std::vector<std::pair<uint64_t, uint64_t>> Pool::Zones() const {
  std::vector<std::pair<uint64_t, uint64_t>> Out;
  // Each pair is a zone base and the full reservation size.
  for (const auto& [T, Z] : Zones_) Out.push_back({reinterpret_cast<uint64_t>(Z.Base), kZoneSize});
  return Out;
}

bool Pool::InFixedRegionAtLock(uint64_t Address, uint64_t Size) const {
  // A zero size is checked as one byte.
  if (Size == 0) Size = 1;
  // Rejects ranges whose last byte would wrap past 2^64.
  if (Address > ~0ull - (Size - 1)) return false;
  for (const Region& R : MapAtLock_) {
    if (!IsFixedCommBufferType(R.Type)) continue;
    const uint64_t Bytes = R.Pages * kPage;
    // The range must fit within one region. Example: a 2-page region at B has 8192 bytes, so
    // Address B+8000 with Size 192 passes and Size 193 fails. An empty MapAtLock_ yields false.
    if (Address >= R.Base && Address - R.Base <= Bytes && Size <= Bytes - (Address - R.Base)) return true;
  }
  return false;
}

const Pool::Block* Pool::BlockHolding(uint64_t Address, uint64_t Size) const {
  // Stepping back from upper_bound gives the block with the greatest start at or below Address.
  // Allocate places blocks in gaps, so that block is the only candidate.
  auto It = Blocks_.upper_bound(reinterpret_cast<void*>(Address));
  if (It == Blocks_.begin()) return nullptr;
  --It;
  const uint64_t Start = reinterpret_cast<uint64_t>(It->first);
  // The test is written as differences so no sum can overflow. Example: a block at S of size 32
  // holds Address S+16 with Size 16, but not with Size 17.
  if (Address - Start > It->second.Size || Size > It->second.Size - (Address - Start)) return nullptr;
  return &It->second;
}

size_t Pool::LiveBytes() const {
  size_t N = 0;
  // Sums the requested sizes, so zero-size blocks add nothing although each occupies a byte.
  for (auto& [Ptr, B] : Blocks_) N += B.Size;
  return N;
}

// ---- Platform ----

bool Platform::TakeForcedStatus(const char* Service, EFI_STATUS* Status) {
  // A force stays until it is used. With ForcedAfter 2, the first two calls count the entry down
  // and succeed, and the third returns the status and erases the force. The zeroed ForcedAfter
  // entry is left in place.
  auto Forced = ForcedStatus.find(Service);
  if (Forced == ForcedStatus.end()) return false;
  if (auto After = ForcedAfter.find(Service); After != ForcedAfter.end() && After->second != 0) {
    --After->second;
    return false;
  }
  *Status = Forced->second;
  ForcedStatus.erase(Forced);
  return true;
}

// The system table points at the member tables, so it is valid only while this Platform lives.
// Services not assigned here stay null in the zero-initialised tables. The protocols installed
// below are made while no image runs, so the platform's own code owns them.
Platform::Platform() : Previous_(gCurrentPlatform) {
  gCurrentPlatform = this;
  BootServices_.Hdr.Signature = 0x56524553544f4f42ull;  // "BOOTSERV"
  BootServices_.Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  BootServices_.RaiseTPL = BsRaiseTpl;
  BootServices_.RestoreTPL = BsRestoreTpl;
  BootServices_.AllocatePool = BsAllocatePool;
  BootServices_.FreePool = BsFreePool;
  BootServices_.GetMemoryMap = BsGetMemoryMap;
  BootServices_.CreateEvent = BsCreateEvent;
  BootServices_.CreateEventEx = BsCreateEventEx;
  BootServices_.SignalEvent = BsSignalEvent;
  BootServices_.CloseEvent = BsCloseEvent;
  BootServices_.InstallProtocolInterface = BsInstallProtocolInterface;
  BootServices_.UninstallProtocolInterface = BsUninstallProtocolInterface;
  BootServices_.RegisterProtocolNotify = BsRegisterProtocolNotify;
  BootServices_.LocateProtocol = BsLocateProtocol;
  RuntimeServices_.Hdr.Signature = 0x56524553544e5552ull;  // "RUNTSERV"
  RuntimeServices_.Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);
  RuntimeServices_.GetVariable = RtGetVariable;
  SystemTable_.Hdr.Signature = 0x5453595320494249ull;  // "IBI SYST"
  SystemTable_.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  SystemTable_.BootServices = &BootServices_;
  SystemTable_.RuntimeServices = &RuntimeServices_;
  PcdProtocol.Get64 = PcdGet64;
  PcdProtocol.GetPtr = PcdGetPtr;
  PcdProtocol.Set64 = PcdSet64;
  StatusCodeProtocol.ReportStatusCode = ScReportStatusCode;
  InstallPcdProtocol();
  InstallArchProtocols();
  // Run even with an empty configuration table, so the system table reports a count of 0 and a
  // null pointer.
  RefreshConfigurationTable();
}

Platform::~Platform() {
  if (gCurrentPlatform == this) gCurrentPlatform = Previous_;
}

Platform& Platform::Current() {
  // The thunks reach the platform only through this call, so a firmware call made with no Platform
  // alive throws rather than returning.
  if (gCurrentPlatform == nullptr) throw std::logic_error("no simulated platform");
  return *gCurrentPlatform;
}

bool Platform::InstallPcdProtocol() {
  EFI_HANDLE H = nullptr;
  // A fresh handle is used, so this succeeds unless InstallProtocol refuses the entry.
  return InstallProtocol(&H, PCD_PROTOCOL_GUID, &PcdProtocol) == EFI_SUCCESS;
}

void Platform::InstallArchProtocols() {
  // Drivers only wait for the GUIDs; the interfaces are never called.
  static uint64_t VariableArch = 0, CpuArch = 0;
  EFI_HANDLE H = nullptr;
  InstallProtocol(&H, EFI_VARIABLE_ARCH_PROTOCOL_GUID, &VariableArch);
  // H is reset so the CPU protocol gets its own handle; left non-null, it would add the GUID to
  // the variable protocol's handle.
  H = nullptr;
  InstallProtocol(&H, EFI_CPU_ARCH_PROTOCOL_GUID, &CpuArch);
}

EFI_TPL Platform::RaiseTpl(EFI_TPL NewTpl) {
  const EFI_TPL Old = CurrentTpl_;
  // A lowering RaiseTPL is recorded as a violation and ignored. The current level is returned
  // either way, and raising to the same level is allowed.
  if (NewTpl < Old) {
    bus.RecordViolation("task priority", "RaiseTPL to " + std::to_string(NewTpl) + " below the current level " +
                                             std::to_string(Old) + ": level kept");
    return Old;
  }
  CurrentTpl_ = NewTpl;
  return Old;
}

void Platform::RestoreTpl(EFI_TPL OldTpl) {
  // Restoring to a higher level is likewise a violation and ignored. After a real drop, pending
  // notifications above the new level run at once: an event at TPL_CALLBACK signalled at
  // TPL_NOTIFY runs as RestoreTPL returns to TPL_APPLICATION.
  if (OldTpl > CurrentTpl_) {
    bus.RecordViolation("task priority", "RestoreTPL to " + std::to_string(OldTpl) + " above the current level " +
                                             std::to_string(CurrentTpl_) + ": level kept");
    return;
  }
  CurrentTpl_ = OldTpl;
  DispatchPending();
}

EFI_STATUS Platform::PoolCall(const std::function<EFI_STATUS()>& Call) {
  const EFI_TPL Caller = CurrentTpl_;
  // Never lowers the level, so a caller already above TPL_NOTIFY keeps its own.
  if (CurrentTpl_ < TPL_NOTIFY) CurrentTpl_ = TPL_NOTIFY;
  const EFI_STATUS Status = Call();
  // DuringPoolCall runs after the pool work at the raised level, so an event it signals at a lower
  // level is queued, then dispatched before the status returns.
  if (DuringPoolCall) DuringPoolCall();
  CurrentTpl_ = Caller;
  DispatchPending();
  return Status;
}

void Platform::NotifyAtLevel(SimEvent* E, EFI_EVENT Event) {
  // The notification runs at its event's level and as the image that created the event, so what it
  // creates or installs is owned by that image. Afterwards the caller's level is set back,
  // whatever level the notification left.
  ++E->NotifyCount;
  const EFI_TPL Caller = CurrentTpl_;
  CurrentTpl_ = E->Tpl;
  {
    RunningAs Code(*this, E->Own.Owner);
    E->Notify(Event, E->Context);
  }
  CurrentTpl_ = Caller;
  DispatchPending();  // what it signalled below its own level, or at it, runs now
}

void Platform::DispatchPending() {
  // Highest level first, in the order signalled within a level.
  for (;;) {
    SimEvent* Next = nullptr;
    // Only events strictly above the current level qualify. The strict > keeps the first-signalled
    // event among equals. Each round rescans, so events queued by the notification just run are
    // seen.
    for (SimEvent* E : Pending_) {
      if (E->Tpl > CurrentTpl_ && (Next == nullptr || E->Tpl > Next->Tpl)) Next = E;
    }
    if (Next == nullptr) return;
    // The event is dequeued before the checks, so a closed, dangling or refused event is dropped
    // rather than retried.
    Pending_.erase(std::find(Pending_.begin(), Pending_.end(), Next));
    Next->Pending = false;
    if (Next->Closed) continue;
    if (RefuseDangling(Next->Own, "event services",
                       "signal of the event (" + EventText(*Next) + ") reaches a notification function", "not called")) {
      continue;
    }
    if (RefuseSmmCode(Next->Own, "event services",
                      "signal of the event (" + EventText(*Next) + ") reaches a notification function", "not called")) {
      continue;
    }
    // NotifyAtLevel dispatches again on its way out, so nested notifications may run before this
    // loop rescans.
    NotifyAtLevel(Next, Next);
  }
}

// The constructor does not install this protocol; it exists only once this is called.
void Platform::InstallStatusCodeProtocol() {
  EFI_HANDLE H = nullptr;
  InstallProtocol(&H, EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, &StatusCodeProtocol);
}

// The raw GUID bytes serve as the variable map's key, compared byte by byte.
std::string Platform::GuidKey(const EFI_GUID& G) { return std::string(reinterpret_cast<const char*>(&G), sizeof G); }

// This must run after every append to ConfigTable_, since growth may move the storage the system
// table points at. Replacing an entry in place keeps the pointer, which is why
// AddConfigurationTable refreshes only when it appends.
void Platform::RefreshConfigurationTable() {
  SystemTable_.NumberOfTableEntries = ConfigTable_.size();
  SystemTable_.ConfigurationTable = ConfigTable_.empty() ? nullptr : ConfigTable_.data();
}

void Platform::AddConfigurationTable(const EFI_GUID& Guid, void* Table) {
  for (auto& E : ConfigTable_) {
    if (SameGuid(E.VendorGuid, Guid)) {
      E.VendorTable = Table;
      return;
    }
  }
  ConfigTable_.push_back({Guid, Table});
  RefreshConfigurationTable();
}

EFI_STATUS Platform::InstallProtocol(EFI_HANDLE* Handle, const EFI_GUID& Guid, void* Interface) {
  if (*Handle == nullptr) {
    // A new handle is the address of a fresh heap int, distinct from every other handle while the
    // platform lives.
    Handles_.push_back(std::make_unique<int>(0));
    *Handle = Handles_.back().get();
  }
  for (auto& E : Protocols_) {
    // The same GUID twice on one handle is refused, but it may sit on several handles; lookups
    // then take the first installed.
    if (E.Handle == *Handle && SameGuid(E.Guid, Guid)) return EFI_INVALID_PARAMETER;
  }
  Protocols_.push_back({Guid, Interface, *Handle, Made()});
  // The platform's own notifications first (by index: one may add another).
  for (size_t I = 0; I < PlatformNotifies_.size(); ++I) {
    if (SameGuid(PlatformNotifies_[I].Guid, Guid)) {
      // Fn is copied before the call, because a notification that adds another may reallocate
      // PlatformNotifies_.
      const std::function<void()> Fn = PlatformNotifies_[I].Fn;
      Fn();
    }
  }
  // Signal every event registered for this protocol; a registration left by an unloaded image
  // signals nothing.
  std::vector<EFI_EVENT> ToSignal;
  for (auto& N : Notifies_) {
    if (!SameGuid(N.Guid, Guid)) continue;
    if (RefuseDangling(N.Own, "protocol database",
                       "installation of " + Fv::GuidText(Guid) + " reaches a protocol notification", "not signalled")) {
      continue;
    }
    ToSignal.push_back(N.Event);
  }
  // Events are collected first and signalled after the scan, because a notification run by
  // SignalEvent may register or close notifications and change Notifies_.
  for (EFI_EVENT E : ToSignal) SignalEvent(E);
  return EFI_SUCCESS;
}

EFI_STATUS Platform::UninstallProtocol(const EFI_GUID& Guid) {
  // Removes the first entry with the GUID on any handle, with no forced failure, ownership check
  // or notification; EFI_NOT_FOUND when there is none.
  for (auto It = Protocols_.begin(); It != Protocols_.end(); ++It) {
    if (SameGuid(It->Guid, Guid)) {
      Protocols_.erase(It);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS Platform::UninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID& Guid, void* Interface) {
  if (EFI_STATUS S = 0; TakeForcedStatus("UninstallProtocolInterface", &S)) return S;
  for (auto It = Protocols_.begin(); It != Protocols_.end(); ++It) {
    // Handle, GUID and interface must all match the installed entry.
    if (It->Handle == Handle && SameGuid(It->Guid, Guid) && It->Interface == Interface) {
      Protocols_.erase(It);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

void* Platform::FindProtocol(const EFI_GUID& Guid) const {
  // Returns the first entry without the dangling or SMM checks and without logging a call, as
  // GetVariable uses it.
  for (auto& E : Protocols_) {
    if (SameGuid(E.Guid, Guid)) return E.Interface;
  }
  return nullptr;
}

EFI_STATUS Platform::LocateProtocol(const EFI_GUID& Guid, void** Interface) {
  for (auto& E : Protocols_) {
    if (SameGuid(E.Guid, Guid)) {
      // The interface of an unloaded image is gone: passed over, as if never installed.
      if (RefuseDangling(E.Own, "protocol database", "LocateProtocol of " + Fv::GuidText(Guid) + " finds an interface",
                         "not returned")) {
        // A refused entry is skipped, so a later entry with the same GUID, made by other code, may
        // still be returned.
        continue;
      }
      // An SMM image's interface lies in locked SMRAM.
      if (RefuseSmmCode(E.Own, "protocol database", "LocateProtocol of " + Fv::GuidText(Guid) + " finds an interface",
                        "not returned")) {
        continue;
      }
      *Interface = E.Interface;
      return EFI_SUCCESS;
    }
  }
  *Interface = nullptr;
  return EFI_NOT_FOUND;
}

EFI_STATUS Platform::CreateEvent(uint32_t Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Fn, void* Ctx, const EFI_GUID* Group,
                                 EFI_EVENT* Event) {
  if (Event == nullptr) return EFI_INVALID_PARAMETER;
  // Signal and wait events must have a notification function; other types may have none. The TPL
  // is stored unchecked.
  if ((Type & (EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT)) != 0 && Fn == nullptr) return EFI_INVALID_PARAMETER;
  // The forced-failure key follows whether a group was given, matching the two thunks' names.
  if (EFI_STATUS S = 0; TakeForcedStatus(Group ? "CreateEventEx" : "CreateEvent", &S)) {
    return S;
  }
  // Events live in Events_ until the platform ends. The handle is the SimEvent's address, so
  // EventInfo tells a real event from a stray pointer by searching, and a closed event stays
  // findable.
  auto E = std::make_unique<SimEvent>();
  E->Type = Type;
  E->Tpl = Tpl;
  E->Notify = Fn;
  E->Context = Ctx;
  E->Own = Made();
  if (Group != nullptr) {
    E->HasGroup = true;
    E->Group = *Group;
  }
  *Event = E.get();
  Events_.push_back(std::move(E));
  return EFI_SUCCESS;
}

const SimEvent* Platform::EventInfo(EFI_EVENT Event) const {
  for (auto& E : Events_) {
    if (E.get() == Event) return E.get();
  }
  return nullptr;
}

size_t Platform::OpenEvents() const {
  size_t N = 0;
  for (auto& E : Events_) N += E->Closed ? 0 : 1;
  return N;
}

EFI_STATUS Platform::SignalEvent(EFI_EVENT Event) {
  SimEvent* E = const_cast<SimEvent*>(EventInfo(Event));
  // A closed or unknown handle gets EFI_INVALID_PARAMETER.
  if (E == nullptr || E->Closed) return EFI_INVALID_PARAMETER;
  if (E->HasGroup) {
    // A grouped event's signal goes to every open member of its group, itself included.
    SignalEventGroup(E->Group);
    return EFI_SUCCESS;
  }
  // Events without EVT_NOTIFY_SIGNAL are accepted here and nothing runs.
  if ((E->Type & EVT_NOTIFY_SIGNAL) != 0 && E->Notify != nullptr) {
    if (RefuseDangling(E->Own, "event services", "signal of the event (" + EventText(*E) + ") reaches a notification function",
                       "not called")) {
      // A refused notification still reports success, so the driver sees an ordinary signal.
      return EFI_SUCCESS;
    }
    if (RefuseSmmCode(E->Own, "event services", "signal of the event (" + EventText(*E) + ") reaches a notification function",
                      "not called")) {
      return EFI_SUCCESS;
    }
    // At or above its level the notification waits for the TPL to drop; signalled again
    // meanwhile, it still runs once.
    if (CurrentTpl_ >= E->Tpl) {
      if (!E->Pending) {
        E->Pending = true;
        Pending_.push_back(E);
      }
      return EFI_SUCCESS;
    }
    NotifyAtLevel(E, Event);
  }
  return EFI_SUCCESS;
}

void Platform::SignalEventGroup(const EFI_GUID& Group) {
  // Members are collected first, because notifications may create or close events. A member closed
  // by an earlier member's notification is skipped.
  std::vector<SimEvent*> Members;
  for (auto& E : Events_) {
    if (!E->Closed && E->HasGroup && SameGuid(E->Group, Group)) Members.push_back(E.get());
  }
  for (SimEvent* E : Members) {
    if (E->Closed) continue;
    if ((E->Type & EVT_NOTIFY_SIGNAL) != 0 && E->Notify != nullptr) {
      if (RefuseDangling(E->Own, "event services",
                         "signal of the event group " + Fv::GuidText(Group) + " reaches a notification function", "not called")) {
        continue;
      }
      if (RefuseSmmCode(E->Own, "event services",
                        "signal of the event group " + Fv::GuidText(Group) + " reaches a notification function", "not called")) {
        continue;
      }
      // Each member runs at once at its own level, in creation order, with no queuing even when
      // the current TPL is at or above it.
      NotifyAtLevel(E, E);
    }
  }
}

EFI_STATUS Platform::CloseEvent(EFI_EVENT Event) {
  // The forced failure is checked before the handle is looked up.
  if (EFI_STATUS S = 0; TakeForcedStatus("CloseEvent", &S)) {
    return S;
  }
  SimEvent* E = const_cast<SimEvent*>(EventInfo(Event));
  if (E == nullptr || E->Closed) return EFI_INVALID_PARAMETER;
  // The event is marked closed, not freed, so a later use of the handle finds it and gets
  // EFI_INVALID_PARAMETER.
  E->Closed = true;
  if (E->Pending) {
    E->Pending = false;
    Pending_.erase(std::find(Pending_.begin(), Pending_.end(), E));
  }
  for (auto It = Notifies_.begin(); It != Notifies_.end();) {
    // erase returns the next iterator, so every registration made with this event is removed.
    It = It->Event == Event ? Notifies_.erase(It) : It + 1;
  }
  return EFI_SUCCESS;
}

EFI_STATUS Platform::RegisterProtocolNotify(const EFI_GUID& Guid, EFI_EVENT Event, void** Registration) {
  if (EFI_STATUS S = 0; TakeForcedStatus("RegisterProtocolNotify", &S)) {
    return S;
  }
  const SimEvent* E = EventInfo(Event);
  // Only open events may be registered. Registering the same GUID and event twice makes two
  // entries, so one installation signals the event twice; a queued event still runs once.
  if (E == nullptr || E->Closed) return EFI_INVALID_PARAMETER;
  Notifies_.push_back({Guid, Event, Made()});
  *Registration = &Notifies_.back();  // an opaque key; only its presence matters here
  return EFI_SUCCESS;
}

void Platform::SetVariable(const std::u16string& Name, const EFI_GUID& Guid, std::vector<uint8_t> Data) {
  // Replaces any data already stored under the same name and GUID.
  Variables_[{Name, GuidKey(Guid)}] = std::move(Data);
}

EFI_STATUS Platform::GetVariable(const CHAR16* Name, const EFI_GUID* Guid, UINT32* Attributes, UINTN* DataSize,
                                 VOID* Data) {
  if (Name == nullptr || Guid == nullptr || DataSize == nullptr) return EFI_INVALID_PARAMETER;
  // Before the variable driver is in, the runtime services table holds a stub.
  if (FindProtocol(EFI_VARIABLE_ARCH_PROTOCOL_GUID) == nullptr) return EFI_NOT_AVAILABLE_YET;
  auto It = Variables_.find({std::u16string(Name), GuidKey(*Guid)});
  if (It == Variables_.end()) return EFI_NOT_FOUND;
  const std::vector<uint8_t>& V = It->second;
  // Two-call protocol: a too-small *DataSize is set to the needed size. An empty variable asked
  // for with *DataSize 0 and null Data falls through to the null-Data check.
  if (*DataSize < V.size()) {
    *DataSize = V.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Data == nullptr) return EFI_INVALID_PARAMETER;
  if (!V.empty()) std::memcpy(Data, V.data(), V.size());
  *DataSize = V.size();
  if (Attributes != nullptr) *Attributes = 0x7;  // non-volatile, boot and runtime access
  return EFI_SUCCESS;
}

// ---- Driver images ----

ImageId Platform::AddImage(std::string Name, ImagePhase Phase) {
  // Ids are indexes into Images_, whose slot 0 holds the platform's own code, so the first added
  // image gets 1.
  Images_.emplace_back();
  Images_.back().Name = std::move(Name);
  Images_.back().Phase = Phase;
  return Images_.size() - 1;
}

void Platform::SetImageRange(ImageId Id, const void* Base, size_t Size) {
  // at() throws std::out_of_range for an Id that was never added.
  DriverImage& I = Images_.at(Id);
  I.Base = Address(Base);
  I.Size = Size;
}

EFI_STATUS Platform::StartImage(ImageId Id, const std::function<EFI_STATUS()>& Entry) {
  EFI_STATUS Status;
  {
    // The scope ends before any unloading, so the image is no longer running when its
    // registrations are marked. An entry returning an error status leaves them all dangling.
    RunningAs Code(*this, Id);
    Status = Entry();
  }
  if (EfiError(Status)) UnloadImage(Id);
  return Status;
}

const std::vector<DanglingRegistration>& Platform::UnloadImage(ImageId Id) {
  DriverImage& I = Images_.at(Id);
  // Unloading twice, or unloading the platform's own code, returns the stored list unchanged.
  if (Id == kPlatformCode || I.Unloaded) return I.Dangling;
  I.Unloaded = true;
  std::vector<DanglingRegistration> Out;
  // Mine: made while the image ran, or pointing into its memory.
  auto Mark = [&](Ownership& O, bool PointsIn, const char* Kind, std::string Key) {
    // Skips what is already dangling, so an entry keeps the first image that unloaded it.
    // Otherwise it is marked if the image made it or if it points into the image's memory.
    if (O.Dangling() || (O.Owner != Id && !PointsIn)) return;
    O.Unloaded = Id;
    Out.push_back({O.Serial, Kind, std::move(Key)});
  };
  // An interface lying inside the placed image's range is marked even when another image installed
  // it.
  for (ProtocolEntry& E : Protocols_) Mark(E.Own, I.Holds(Address(E.Interface)), "protocol interface", Fv::GuidText(E.Guid));
  for (auto& E : Events_) {
    if (E->Closed) continue;
    // Closed events are skipped. An open one is the image's if its notification function or
    // context lies in the image.
    Mark(E->Own, I.Holds(reinterpret_cast<uintptr_t>(E->Notify)) || I.Holds(Address(E->Context)), "event", EventText(*E));
  }
  // This runs after the event pass, so a notification whose event was just marked for this image
  // is marked too, whoever registered it.
  for (NotifyEntry& N : Notifies_) {
    const SimEvent* E = EventInfo(N.Event);
    Mark(N.Own, E != nullptr && E->Own.Unloaded == Id, "protocol notification", Fv::GuidText(N.Guid));
  }
  // Keepers from other components add their own dangling entries for this image.
  for (RegistrationKeeper* K : Keepers_) K->MarkDangling(Id, I, Out);
  // The lists were walked one after another, so a stable sort by serial restores the order in
  // which things were made.
  std::stable_sort(Out.begin(), Out.end(), [](const auto& A, const auto& B) { return A.Serial < B.Serial; });
  I.Dangling = std::move(Out);
  return I.Dangling;
}

void Platform::RemoveKeeper(RegistrationKeeper* K) { Keepers_.erase(std::remove(Keepers_.begin(), Keepers_.end(), K), Keepers_.end()); }

bool Platform::RefuseDangling(const Ownership& O, const char* Model, const std::string& What, const char* Outcome) {
  if (!O.Dangling()) return false;
  // The message names the unloaded image whose Id the ownership recorded.
  bus.RecordViolation(Model, What + " of " + Images_.at(O.Unloaded).Name + ", which is unloaded: " + Outcome);
  return true;
}

void Platform::AddPlatformNotify(const EFI_GUID& Guid, const void* Key, std::function<void()> Fn) {
  PlatformNotifies_.push_back({Guid, Key, std::move(Fn)});
}

void Platform::RemovePlatformNotifies(const void* Key) {
  // Removes every notification added under Key, in one pass.
  std::erase_if(PlatformNotifies_, [Key](const PlatformNotify& N) { return N.Key == Key; });
}

bool Platform::RefuseSmmCode(const Ownership& O, const char* Model, const std::string& What, const char* Outcome) {
  // There is no refusal before the lock, while code runs in SMM as SmramGuard reports, or for
  // things the platform's own code made.
  if (!SmramLocked || SmramGuard::InSmm() || O.Owner == kPlatformCode) return false;
  const DriverImage& I = Images_.at(O.Owner);
  // Only images whose phase is Smm are refused; images of other or unknown phase pass.
  if (I.Phase != ImagePhase::Smm) return false;
  bus.RecordViolation(Model, What + " of " + I.Name + ", code of an SMM image outside SMM after SMRAM was locked: " + Outcome);
  return true;
}

std::vector<uint8_t> BytesAt(const void* P, size_t N) {
  const uint8_t* B = static_cast<const uint8_t*>(P);
  // Copies N bytes starting at P into a new vector.
  return std::vector<uint8_t>(B, B + N);
}

}  // namespace Sim
