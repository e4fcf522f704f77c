// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Simulator/Firmware/Gcd.h"

#include <cstdio>
#include <stdexcept>

#include "Protocol/ArchProtocols.h"

namespace Sim {

namespace {
// The instance every DXE table entry below forwards to. The constructor makes the newest Gcd
// current, and destroying the current one restores the Gcd it replaced.
Gcd* gCurrentGcd = nullptr;

// The I/O space runs from port 0 up to 0xFFFF, so InSpace checks I/O ranges against this limit.
constexpr uint64_t kIoLimit = 0x10000;
// SetMemorySpaceAttributes needs Base and Length in whole 4 KiB pages. Any nonzero bit under this
// mask means a misaligned value.
constexpr uint64_t kPageMask = 0xFFF;

// Each entry notes the call on the platform by its service name, then forwards to whichever Gcd is
// current. The table itself therefore holds no pointer to an instance.
EFI_STATUS EFIAPI DxeAddMemorySpace(EFI_GCD_MEMORY_TYPE Type, EFI_PHYSICAL_ADDRESS Base,
                                    UINT64 Length, UINT64 Capabilities) {
  Platform::Current().NoteCall("AddMemorySpace");
  return Gcd::Current().AddMemorySpace(Type, Base, Length, Capabilities);
}
EFI_STATUS EFIAPI DxeAllocateMemorySpace(EFI_GCD_ALLOCATE_TYPE AllocateType,
                                         EFI_GCD_MEMORY_TYPE Type, UINTN Alignment, UINT64 Length,
                                         EFI_PHYSICAL_ADDRESS* Base, EFI_HANDLE Image,
                                         EFI_HANDLE Device) {
  Platform::Current().NoteCall("AllocateMemorySpace");
  return Gcd::Current().AllocateMemorySpace(AllocateType, Type, Alignment, Length, Base, Image,
                                            Device);
}
EFI_STATUS EFIAPI DxeGetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS Base,
                                              EFI_GCD_MEMORY_SPACE_DESCRIPTOR* Descriptor) {
  Platform::Current().NoteCall("GetMemorySpaceDescriptor");
  return Gcd::Current().GetMemorySpaceDescriptor(Base, Descriptor);
}
EFI_STATUS EFIAPI DxeSetMemorySpaceAttributes(EFI_PHYSICAL_ADDRESS Base, UINT64 Length,
                                              UINT64 Attributes) {
  Platform::Current().NoteCall("SetMemorySpaceAttributes");
  return Gcd::Current().SetMemorySpaceAttributes(Base, Length, Attributes);
}
EFI_STATUS EFIAPI DxeFreeMemorySpace(EFI_PHYSICAL_ADDRESS Base, UINT64 Length) {
  Platform::Current().NoteCall("FreeMemorySpace");
  return Gcd::Current().FreeMemorySpace(Base, Length);
}
EFI_STATUS EFIAPI DxeFreeIoSpace(EFI_PHYSICAL_ADDRESS Base, UINT64 Length) {
  Platform::Current().NoteCall("FreeIoSpace");
  return Gcd::Current().FreeIoSpace(Base, Length);
}
EFI_STATUS EFIAPI DxeAddIoSpace(EFI_GCD_IO_TYPE Type, EFI_PHYSICAL_ADDRESS Base, UINT64 Length) {
  Platform::Current().NoteCall("AddIoSpace");
  return Gcd::Current().AddIoSpace(Type, Base, Length);
}
EFI_STATUS EFIAPI DxeAllocateIoSpace(EFI_GCD_ALLOCATE_TYPE AllocateType, EFI_GCD_IO_TYPE Type,
                                     UINTN Alignment, UINT64 Length, EFI_PHYSICAL_ADDRESS* Base,
                                     EFI_HANDLE Image, EFI_HANDLE Device) {
  Platform::Current().NoteCall("AllocateIoSpace");
  return Gcd::Current().AllocateIoSpace(AllocateType, Type, Alignment, Length, Base, Image, Device);
}
EFI_STATUS EFIAPI DxeGetIoSpaceDescriptor(EFI_PHYSICAL_ADDRESS Base,
                                          EFI_GCD_IO_SPACE_DESCRIPTOR* Descriptor) {
  Platform::Current().NoteCall("GetIoSpaceDescriptor");
  return Gcd::Current().GetIoSpaceDescriptor(Base, Descriptor);
}

// Merge joins neighbours for which this returns true. Base and Length are left out because they
// are exactly what merging combines.
bool SameProperties(const Gcd::MemoryEntry& A, const Gcd::MemoryEntry& B) {
  return A.Type == B.Type && A.Capabilities == B.Capabilities && A.Attributes == B.Attributes &&
         A.Image == B.Image && A.Device == B.Device;
}
// I/O entries carry no capabilities or attributes, so type and the two handles decide alone.
bool SameProperties(const Gcd::IoEntry& A, const Gcd::IoEntry& B) {
  return A.Type == B.Type && A.Image == B.Image && A.Device == B.Device;
}

// True when [Base, Base + Length) is a non-empty range inside [0, Limit).
bool InSpace(uint64_t Base, uint64_t Length, uint64_t Limit) {
  // Base < Limit is tested first, so Limit - Base cannot underflow and Base + Length is never
  // computed. With Limit 0x10000 and Base 0xFFF0, Length 0x10 fits but 0x11 does not.
  return Length != 0 && Base < Limit && Length <= Limit - Base;
}

// Index of the entry holding Address (the map is contiguous from 0).
template <typename Entry>
size_t IndexOf(const std::vector<Entry>& Map, uint64_t Address) {
  // Binary search for the last entry whose Base is at or below Address. Because the first entry
  // starts at 0, Lo is valid for any non-empty map, and an address past the end yields the last
  // entry. For bases 0, 0x1000, 0x3000 and Address 0x2000: Mid 1 moves Lo to 1, then Mid 2 moves
  // Hi to 2, and the search returns 1.
  size_t Lo = 0, Hi = Map.size();
  while (Hi - Lo > 1) {
    size_t Mid = (Lo + Hi) / 2;
    if (Map[Mid].Base <= Address) Lo = Mid; else Hi = Mid;
  }
  return Lo;
}

// Checks an allocation at a fixed address: the range must lie in the space, be aligned to
// 2^Alignment, and be all of the requested type and free.
template <typename Entry, typename TypeT>
EFI_STATUS CheckAllocation(const std::vector<Entry>& Map, uint64_t Limit, TypeT Type,
                           UINTN Alignment, uint64_t Length, uint64_t Base) {
  // Out-of-space, misaligned, wrong-type and already-owned ranges all report EFI_NOT_FOUND, so a
  // caller cannot tell them apart.
  if (!InSpace(Base, Length, Limit)) return EFI_NOT_FOUND;
  // Alignment is a power of two, so with Alignment 12 the low 12 bits must be zero: 0x3000 passes
  // and 0x3800 fails.
  if (Alignment != 0 && (Base & ((1ull << Alignment) - 1)) != 0) return EFI_NOT_FOUND;
  // The walk starts at the entry holding Base and stops at the first entry starting at or past the
  // range end. Every entry overlapping the range is therefore checked.
  for (size_t I = IndexOf(Map, Base); I < Map.size() && Map[I].Base < Base + Length; ++I) {
    if (Map[I].Type != Type || Map[I].Image != nullptr) return EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}
}  // namespace

// Previous_ is taken from gCurrentGcd before the constructor overwrites it. Keeping AddressBits
// within 32 to 63 keeps 1 << AddressBits inside uint64_t.
Gcd::Gcd(Platform& P, unsigned AddressBits) : Previous_(gCurrentGcd), P_(P) {
  if (AddressBits < 32 || AddressBits > 63) throw std::invalid_argument("GCD address width");
  MemoryLimit_ = 1ull << AddressBits;
  // One NonExistent entry spanning each whole space sets up the contiguous-from-zero invariant
  // that IndexOf and SplitAt rely on.
  Memory_.push_back({0, MemoryLimit_, 0, 0, EfiGcdMemoryTypeNonExistent, nullptr, nullptr});
  Io_.push_back({0, kIoLimit, EfiGcdIoTypeNonExistent, nullptr, nullptr});
  Table_.Hdr.Signature = 0x565245535f455844ull;  // "DXE_SERV"
  Table_.Hdr.HeaderSize = sizeof(DXE_SERVICES);
  Table_.AddMemorySpace = DxeAddMemorySpace;
  Table_.AllocateMemorySpace = DxeAllocateMemorySpace;
  Table_.GetMemorySpaceDescriptor = DxeGetMemorySpaceDescriptor;
  Table_.SetMemorySpaceAttributes = DxeSetMemorySpaceAttributes;
  Table_.AddIoSpace = DxeAddIoSpace;
  Table_.AllocateIoSpace = DxeAllocateIoSpace;
  Table_.GetIoSpaceDescriptor = DxeGetIoSpaceDescriptor;
  Table_.FreeMemorySpace = DxeFreeMemorySpace;
  Table_.FreeIoSpace = DxeFreeIoSpace;
  gCurrentGcd = this;
  // Registering as a keeper is what makes the platform call MarkDangling when an image is
  // unloaded. The destructor removes this registration.
  P.AddKeeper(this);
  P.AddConfigurationTable(DXE_SERVICES_TABLE_GUID, &Table_);
}

Gcd::~Gcd() {
  P_.RemoveKeeper(this);
  if (gCurrentGcd == this) gCurrentGcd = Previous_;
}

Gcd& Gcd::Current() {
  if (gCurrentGcd == nullptr) throw std::logic_error("no simulated GCD map");
  return *gCurrentGcd;
}

// Returns the index of the entry that begins exactly at Address, splitting the holding entry when
// needed. For example, entry {0x1000, 0x3000} split at 0x2000 becomes {0x1000, 0x1000} and
// {0x2000, 0x2000}, and the call returns the second one's index. Both halves keep every other
// property.
template <typename Entry>
size_t Gcd::SplitAt(std::vector<Entry>& Map, uint64_t Address) {
  size_t I = IndexOf(Map, Address);
  Entry& E = Map[I];
  if (E.Base == Address) return I;
  // At the space limit, IndexOf yields the last entry and Address - Base equals its Length.
  // Returning Map.size() then serves as the end index of a range that reaches the limit.
  if (Address - E.Base >= E.Length) return Map.size();  // past the end of the space
  Entry Upper = E;
  Upper.Base = Address;
  Upper.Length = E.Base + E.Length - Address;
  // E is shortened before the insert because the insert may reallocate the vector, after which E
  // no longer refers into it.
  E.Length = Address - E.Base;
  Map.insert(Map.begin() + static_cast<std::ptrdiff_t>(I) + 1, Upper);
  return I + 1;
}

// Rebuilds the map in one pass, folding each entry into the previous one when their properties
// match. After every change, therefore, no two neighbours agree and a descriptor covers the whole
// uniform run.
template <typename Entry>
void Gcd::Merge(std::vector<Entry>& Map) {
  std::vector<Entry> Out;
  for (const Entry& E : Map) {
    if (!Out.empty() && SameProperties(Out.back(), E)) {
      Out.back().Length += E.Length;
    } else {
      Out.push_back(E);
    }
  }
  Map.swap(Out);
}

void Gcd::Log(const char* Service, uint64_t Base, uint64_t Length, uint64_t Value, EFI_STATUS S) {
  // Records every service result, failures included, in call order.
  Calls.push_back({Service, Base, Length, Value, S});
}

void Gcd::FailNthAllocation(uint64_t K, EFI_STATUS Status) {
  // K counts from the allocations made so far: after 5 allocations, K = 2 arms a failure at count
  // 7, the second call from now. K = 0 disarms, and any new call replaces an earlier arming.
  FailAllocationAt_ = K == 0 ? 0 : Allocations_ + K;
  FailAllocationStatus_ = Status;
}

// Replaces any earlier count for the same address. A count of 0 stays stored, but
// TakeDescriptorFault ignores it.
void Gcd::FailDescriptorRead(uint64_t Address, uint64_t Times) { DescriptorFaults_[Address] = Times; }

bool Gcd::TakeDescriptorFault(uint64_t Address) {
  auto It = DescriptorFaults_.find(Address);
  if (It == DescriptorFaults_.end() || It->second == 0) return false;
  // The count drops by one per read and the entry goes at zero, so FailDescriptorRead(A, 2) fails
  // exactly the next two reads of A.
  if (--It->second == 0) DescriptorFaults_.erase(It);
  return true;
}

bool Gcd::TakeAllocationFault(EFI_STATUS& Status) {
  // Counts only calls that reached this point, that is, calls that passed parameter checks and
  // asked for a fixed address. The armed fault fires once and then disarms.
  ++Allocations_;
  if (FailAllocationAt_ == 0 || Allocations_ != FailAllocationAt_) return false;
  FailAllocationAt_ = 0;
  Status = FailAllocationStatus_;
  return true;
}

Gcd::MemoryEntry Gcd::MemoryAt(uint64_t Address) const {
  // Past the space, the result is a made-up zero-length NonExistent entry based at the limit, not
  // the last map entry that IndexOf would pick.
  if (Address >= MemoryLimit_) {
    return {MemoryLimit_, 0, 0, 0, EfiGcdMemoryTypeNonExistent, nullptr, nullptr};
  }
  return Memory_[IndexOf(Memory_, Address)];
}

// ---- Adding and allocating, the same for both spaces ----

template <typename Entry, typename TypeT, typename SetFields>
EFI_STATUS Gcd::AddRange(std::vector<Entry>& Map, uint64_t Limit, TypeT NonExistent, TypeT Maximum,
                         const char* Service, TypeT Type, uint64_t Base, uint64_t Length,
                         SetFields Set) {
  // Checks run in a fixed order: bad arguments give EFI_INVALID_PARAMETER, then out-of-space gives
  // EFI_UNSUPPORTED, then any already-added part gives EFI_ACCESS_DENIED. The map changes only on
  // success, but every call is logged with Type as its value.
  EFI_STATUS S = EFI_SUCCESS;
  if (Type == NonExistent || Type >= Maximum || Length == 0) {
    S = EFI_INVALID_PARAMETER;
  } else if (!InSpace(Base, Length, Limit)) {
    S = EFI_UNSUPPORTED;
  } else {
    for (size_t I = IndexOf(Map, Base); I < Map.size() && Map[I].Base < Base + Length; ++I) {
      if (Map[I].Type != NonExistent) S = EFI_ACCESS_DENIED;
    }
  }
  if (S == EFI_SUCCESS) {
    // Splitting at Base before the end is safe, because the second insert lands after First and
    // leaves First's index unchanged.
    size_t First = SplitAt(Map, Base);
    size_t End = SplitAt(Map, Base + Length);
    for (size_t I = First; I < End; ++I) {
      Map[I].Type = Type;
      Set(Map[I]);
    }
    Merge(Map);
  }
  Log(Service, Base, Length, Type, S);
  return S;
}

template <typename Entry, typename TypeT>
EFI_STATUS Gcd::AllocateRange(std::vector<Entry>& Map, uint64_t Limit, TypeT NonExistent,
                              TypeT Maximum, const char* Service,
                              EFI_GCD_ALLOCATE_TYPE AllocateType, TypeT Type, UINTN Alignment,
                              uint64_t Length, uint64_t* Base, EFI_HANDLE Image,
                              EFI_HANDLE Device) {
  EFI_STATUS S = EFI_SUCCESS;
  // At falls back to 0 when Base is null, so the log line still has an address.
  uint64_t At = Base != nullptr ? *Base : 0;
  if (AllocateType >= EfiGcdMaxAllocateType || Type == NonExistent || Type >= Maximum ||
      Length == 0 || Base == nullptr || Image == nullptr || Alignment >= 64) {
    S = EFI_INVALID_PARAMETER;
  } else if (AllocateType != EfiGcdAllocateAddress) {
    // Other allocation types are refused before the fault hook runs, so they never count toward
    // FailNthAllocation or use up an armed fault.
    S = EFI_UNSUPPORTED;  // the model serves allocations at a given address only
  } else if (!TakeAllocationFault(S)) {
    S = CheckAllocation(Map, Limit, Type, Alignment, Length, At);
  }
  if (S == EFI_SUCCESS) {
    size_t First = SplitAt(Map, At);
    size_t End = SplitAt(Map, At + Length);
    for (size_t I = First; I < End; ++I) {
      // Allocation changes only the owner handles and keeps the type, so a range counts as free
      // again once its Image is null.
      Map[I].Image = Image;
      Map[I].Device = Device;
    }
    Merge(Map);
    // The map is identified by comparing its address with Io_, since the template has no other way
    // to tell. P_.Made() supplies the Ownership that MarkDangling later compares with the unloaded
    // image.
    Grants_.push_back({static_cast<const void*>(&Map) == static_cast<const void*>(&Io_), At, Length, Image, P_.Made()});
  }
  Log(Service, At, Length, Type, S);
  return S;
}

template <typename Entry>
EFI_STATUS Gcd::FreeRange(std::vector<Entry>& Map, uint64_t Limit, const char* Service, uint64_t Base,
                          uint64_t Length) {
  EFI_STATUS S = EFI_SUCCESS;
  // Every overlapping entry must have an owner, or the call gives EFI_NOT_FOUND. Freeing leaves
  // the Grant in place, and MarkDangling rechecks the map instead.
  if (Length == 0) {
    S = EFI_INVALID_PARAMETER;
  } else if (!InSpace(Base, Length, Limit)) {
    S = EFI_UNSUPPORTED;
  } else {
    for (size_t I = IndexOf(Map, Base); I < Map.size() && Map[I].Base < Base + Length; ++I) {
      if (Map[I].Image == nullptr) S = EFI_NOT_FOUND;
    }
  }
  if (S == EFI_SUCCESS) {
    size_t First = SplitAt(Map, Base);
    size_t End = SplitAt(Map, Base + Length);
    for (size_t I = First; I < End; ++I) {
      Map[I].Image = nullptr;
      Map[I].Device = nullptr;
    }
    Merge(Map);
  }
  Log(Service, Base, Length, 0, S);
  return S;
}

EFI_STATUS Gcd::FreeMemorySpace(uint64_t Base, uint64_t Length) {
  return FreeRange(Memory_, MemoryLimit_, "FreeMemorySpace", Base, Length);
}

EFI_STATUS Gcd::FreeIoSpace(uint64_t Base, uint64_t Length) { return FreeRange(Io_, kIoLimit, "FreeIoSpace", Base, Length); }

void Gcd::MarkDangling(ImageId Id, const DriverImage& Image, std::vector<DanglingRegistration>& Out) {
  // Considers only grants made while image Id ran that have not been reported yet.
  for (Grant& G : Grants_) {
    if (G.Own.Dangling() || G.Own.Owner != Id) continue;
    // Still held when some part of the range is still allocated to the handle it was given to.
    bool Held = false;
    // A generic lambda, so one body walks either the memory map or the I/O map.
    auto Holds = [&](const auto& Map) {
      for (size_t I = IndexOf(Map, G.Base); I < Map.size() && Map[I].Base < G.Base + G.Length; ++I) {
        if (Map[I].Image == G.Image) Held = true;
      }
    };
    if (G.Io) Holds(Io_); else Holds(Memory_);
    if (!Held) continue;
    // Setting Unloaded makes Dangling() true, which keeps this grant out of any later report.
    G.Own.Unloaded = Id;
    char Key[64];
    // The key is the inclusive range: Base 0x1000 with Length 0x1000 gives "0x1000-0x1FFF".
    std::snprintf(Key, sizeof Key, "0x%llX-0x%llX", static_cast<unsigned long long>(G.Base),
                  static_cast<unsigned long long>(G.Base + G.Length - 1));
    Out.push_back({G.Own.Serial, G.Io ? "GCD I/O space" : "GCD memory space", Key});
  }
}

// ---- Memory space ----

EFI_STATUS Gcd::AddMemorySpace(EFI_GCD_MEMORY_TYPE Type, uint64_t Base, uint64_t Length,
                               uint64_t Capabilities) {
  return AddRange(Memory_, MemoryLimit_, EfiGcdMemoryTypeNonExistent, EfiGcdMemoryTypeMaximum,
                  "AddMemorySpace", Type, Base, Length, [&](MemoryEntry& E) {
                    // Newly added memory takes the given capabilities and starts with no
                    // attributes set.
                    E.Capabilities = Capabilities;
                    E.Attributes = 0;
                  });
}

EFI_STATUS Gcd::AllocateMemorySpace(EFI_GCD_ALLOCATE_TYPE AllocateType, EFI_GCD_MEMORY_TYPE Type,
                                    UINTN Alignment, uint64_t Length, uint64_t* Base,
                                    EFI_HANDLE Image, EFI_HANDLE Device) {
  return AllocateRange(Memory_, MemoryLimit_, EfiGcdMemoryTypeNonExistent, EfiGcdMemoryTypeMaximum,
                       "AllocateMemorySpace", AllocateType, Type, Alignment, Length, Base, Image,
                       Device);
}

EFI_STATUS Gcd::GetMemorySpaceDescriptor(uint64_t Base, EFI_GCD_MEMORY_SPACE_DESCRIPTOR* D) {
  EFI_STATUS S = EFI_SUCCESS;
  if (D == nullptr) {
    S = EFI_INVALID_PARAMETER;
  } else if (Base >= MemoryLimit_ || TakeDescriptorFault(Base)) {
    S = EFI_NOT_FOUND;
  } else {
    // The descriptor describes the whole entry holding Base, which may start below Base.
    const MemoryEntry& E = Memory_[IndexOf(Memory_, Base)];
    *D = {E.Base, E.Length, E.Capabilities, E.Attributes, E.Type, E.Image, E.Device};
  }
  Log("GetMemorySpaceDescriptor", Base, 0, 0, S);
  return S;
}

EFI_STATUS Gcd::SetMemorySpaceAttributes(uint64_t Base, uint64_t Length, uint64_t Attributes) {
  EFI_STATUS S = EFI_SUCCESS;
  if (Length == 0 || (Base & kPageMask) != 0 || (Length & kPageMask) != 0) {
    S = EFI_INVALID_PARAMETER;
  } else if (!InSpace(Base, Length, MemoryLimit_)) {
    S = EFI_UNSUPPORTED;
  } else if (P_.FindProtocol(EFI_CPU_ARCH_PROTOCOL_GUID) == nullptr) {
    S = EFI_NOT_AVAILABLE_YET;  // no CPU driver yet to program the cache attributes
  } else {
    // Every part of the range must exist and be capable of every attribute asked for.
    for (size_t I = IndexOf(Memory_, Base); I < Memory_.size() && Memory_[I].Base < Base + Length; ++I) {
      const MemoryEntry& E = Memory_[I];
      // Every requested bit must be a capability: with capabilities 0x0F, attributes 0x09 pass and
      // 0x10 fail.
      if (E.Type == EfiGcdMemoryTypeNonExistent || (E.Capabilities & Attributes) != Attributes) {
        S = EFI_UNSUPPORTED;
      }
    }
  }
  if (S == EFI_SUCCESS) {
    size_t First = SplitAt(Memory_, Base);
    size_t End = SplitAt(Memory_, Base + Length);
    // Attributes are replaced outright, not added to what the range already had.
    for (size_t I = First; I < End; ++I) Memory_[I].Attributes = Attributes;
    Merge(Memory_);
  }
  Log("SetMemorySpaceAttributes", Base, Length, Attributes, S);
  return S;
}

// ---- I/O space ----

EFI_STATUS Gcd::AddIoSpace(EFI_GCD_IO_TYPE Type, uint64_t Base, uint64_t Length) {
  // I/O entries hold nothing besides type and owners, so the setter does nothing.
  return AddRange(Io_, kIoLimit, EfiGcdIoTypeNonExistent, EfiGcdIoTypeMaximum, "AddIoSpace", Type,
                  Base, Length, [](IoEntry&) {});
}

EFI_STATUS Gcd::AllocateIoSpace(EFI_GCD_ALLOCATE_TYPE AllocateType, EFI_GCD_IO_TYPE Type,
                                UINTN Alignment, uint64_t Length, uint64_t* Base, EFI_HANDLE Image,
                                EFI_HANDLE Device) {
  return AllocateRange(Io_, kIoLimit, EfiGcdIoTypeNonExistent, EfiGcdIoTypeMaximum,
                       "AllocateIoSpace", AllocateType, Type, Alignment, Length, Base, Image,
                       Device);
}

EFI_STATUS Gcd::GetIoSpaceDescriptor(uint64_t Base, EFI_GCD_IO_SPACE_DESCRIPTOR* D) {
  EFI_STATUS S = EFI_SUCCESS;
  if (D == nullptr) {
    S = EFI_INVALID_PARAMETER;
  } else if (Base >= kIoLimit || TakeDescriptorFault(Base)) {
    S = EFI_NOT_FOUND;
  } else {
    const IoEntry& E = Io_[IndexOf(Io_, Base)];
    *D = {E.Base, E.Length, E.Type, E.Image, E.Device};
  }
  Log("GetIoSpaceDescriptor", Base, 0, 0, S);
  return S;
}

// Any value outside the listed types gives "?".
const char* GcdMemoryTypeName(EFI_GCD_MEMORY_TYPE Type) {
  switch (Type) {
    case EfiGcdMemoryTypeNonExistent: return "NonExistent";
    case EfiGcdMemoryTypeReserved: return "Reserved";
    case EfiGcdMemoryTypeSystemMemory: return "SystemMemory";
    case EfiGcdMemoryTypeMemoryMappedIo: return "MemoryMappedIo";
    case EfiGcdMemoryTypePersistent: return "Persistent";
    case EfiGcdMemoryTypeMoreReliable: return "MoreReliable";
    default: return "?";
  }
}

const char* GcdIoTypeName(EFI_GCD_IO_TYPE Type) {
  switch (Type) {
    case EfiGcdIoTypeNonExistent: return "NonExistent";
    case EfiGcdIoTypeReserved: return "Reserved";
    case EfiGcdIoTypeIo: return "Io";
    default: return "?";
  }
}

}  // namespace Sim
