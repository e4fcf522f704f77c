// SPDX-License-Identifier: BSD-2-Clause-Patent
// DXE services of the simulated platform: the global coherency domain (GCD) memory and I/O
// maps with add, allocate-at-address, descriptors and attributes, as the DXE services define
// them. The map covers the whole processor address space (memory) and the 64 KiB I/O space,
// in contiguous entries; ranges never added are of type NonExistent. Adjacent entries that
// agree in every property are merged, and a change to part of an entry splits it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Pi/DxeServices.h"
#include "Simulator/Firmware/Platform.h"

namespace Sim {

// What an image allocated in the maps is its own: when the image is unloaded, every range it
// still holds is listed as dangling ("GCD memory space" or "GCD I/O space").
class Gcd : public RegistrationKeeper {
 public:
  struct MemoryEntry {
    uint64_t Base;
    uint64_t Length;
    uint64_t Capabilities;
    uint64_t Attributes;
    EFI_GCD_MEMORY_TYPE Type;
    EFI_HANDLE Image;
    EFI_HANDLE Device;
  };
  struct IoEntry {
    uint64_t Base;
    uint64_t Length;
    EFI_GCD_IO_TYPE Type;
    EFI_HANDLE Image;
    EFI_HANDLE Device;
  };
  // One call of a DXE service, as the driver made it.
  struct Call {
    std::string Service;  // e.g. "AddMemorySpace", "SetMemorySpaceAttributes"
    uint64_t Base;
    uint64_t Length;
    uint64_t Value;  // type (add, allocate), attributes (set); 0 for descriptor reads
    EFI_STATUS Status;
  };

  // Builds empty maps and installs the DXE services table in P's configuration table.
  explicit Gcd(Platform& P, unsigned AddressBits = 48);
  ~Gcd();
  Gcd(const Gcd&) = delete;
  Gcd& operator=(const Gcd&) = delete;
  static Gcd& Current();

  DXE_SERVICES* Table() { return &Table_; }

  // The services (the table's entries call these; scenarios use them to build a map).
  EFI_STATUS AddMemorySpace(EFI_GCD_MEMORY_TYPE Type, uint64_t Base, uint64_t Length,
                            uint64_t Capabilities);
  EFI_STATUS AllocateMemorySpace(EFI_GCD_ALLOCATE_TYPE AllocateType, EFI_GCD_MEMORY_TYPE Type,
                                 UINTN Alignment, uint64_t Length, uint64_t* Base,
                                 EFI_HANDLE Image, EFI_HANDLE Device);
  EFI_STATUS GetMemorySpaceDescriptor(uint64_t Base, EFI_GCD_MEMORY_SPACE_DESCRIPTOR* Descriptor);
  // Refused with EFI_NOT_AVAILABLE_YET while the CPU architectural protocol is not installed.
  EFI_STATUS SetMemorySpaceAttributes(uint64_t Base, uint64_t Length, uint64_t Attributes);
  // Gives an allocated range back: every part of it must be allocated.
  EFI_STATUS FreeMemorySpace(uint64_t Base, uint64_t Length);
  EFI_STATUS FreeIoSpace(uint64_t Base, uint64_t Length);
  EFI_STATUS AddIoSpace(EFI_GCD_IO_TYPE Type, uint64_t Base, uint64_t Length);
  EFI_STATUS AllocateIoSpace(EFI_GCD_ALLOCATE_TYPE AllocateType, EFI_GCD_IO_TYPE Type,
                             UINTN Alignment, uint64_t Length, uint64_t* Base, EFI_HANDLE Image,
                             EFI_HANDLE Device);
  EFI_STATUS GetIoSpaceDescriptor(uint64_t Base, EFI_GCD_IO_SPACE_DESCRIPTOR* Descriptor);

  // The maps, in address order.
  const std::vector<MemoryEntry>& MemoryMap() const { return Memory_; }
  const std::vector<IoEntry>& IoMap() const { return Io_; }
  // The memory entry holding Address (an entry of type NonExistent past the address space).
  MemoryEntry MemoryAt(uint64_t Address) const;

  void MarkDangling(ImageId Id, const DriverImage& Image, std::vector<DanglingRegistration>& Out) override;

  // Calls made through the table, in order.
  std::vector<Call> Calls;

  // Fault injection.
  // The Kth AllocateMemorySpace/AllocateIoSpace call counted from now (1 = the next) fails
  // with Status, once.
  void FailNthAllocation(uint64_t K, EFI_STATUS Status = EFI_OUT_OF_RESOURCES);
  // AllocateMemorySpace/AllocateIoSpace calls so far, failed ones included.
  uint64_t AllocationCount() const { return Allocations_; }
  // The next Times descriptor reads (memory or I/O) of exactly Address fail with EFI_NOT_FOUND.
  void FailDescriptorRead(uint64_t Address, uint64_t Times = 1);

 private:
  // One successful allocation: which map, the range, and who made it.
  struct Grant {
    bool Io;
    uint64_t Base;
    uint64_t Length;
    EFI_HANDLE Image;
    Ownership Own;
  };
  template <typename Entry>
  EFI_STATUS FreeRange(std::vector<Entry>& Map, uint64_t Limit, const char* Service, uint64_t Base, uint64_t Length);
  template <typename Entry>
  static size_t SplitAt(std::vector<Entry>& Map, uint64_t Address);
  template <typename Entry>
  static void Merge(std::vector<Entry>& Map);
  // Add and allocate-at-address on either map (memory or I/O); Set fills the fields an
  // added range takes besides its type.
  template <typename Entry, typename TypeT, typename SetFields>
  EFI_STATUS AddRange(std::vector<Entry>& Map, uint64_t Limit, TypeT NonExistent, TypeT Maximum,
                      const char* Service, TypeT Type, uint64_t Base, uint64_t Length,
                      SetFields Set);
  template <typename Entry, typename TypeT>
  EFI_STATUS AllocateRange(std::vector<Entry>& Map, uint64_t Limit, TypeT NonExistent,
                           TypeT Maximum, const char* Service, EFI_GCD_ALLOCATE_TYPE AllocateType,
                           TypeT Type, UINTN Alignment, uint64_t Length, uint64_t* Base,
                           EFI_HANDLE Image, EFI_HANDLE Device);
  bool TakeDescriptorFault(uint64_t Address);
  bool TakeAllocationFault(EFI_STATUS& Status);
  void Log(const char* Service, uint64_t Base, uint64_t Length, uint64_t Value, EFI_STATUS S);

  uint64_t MemoryLimit_;  // first address past the memory space
  std::vector<MemoryEntry> Memory_;
  std::vector<IoEntry> Io_;
  DXE_SERVICES Table_{};
  uint64_t Allocations_ = 0;
  uint64_t FailAllocationAt_ = 0;
  EFI_STATUS FailAllocationStatus_ = EFI_OUT_OF_RESOURCES;
  std::map<uint64_t, uint64_t> DescriptorFaults_;
  Gcd* Previous_ = nullptr;
  Platform& P_;
  std::vector<Grant> Grants_;
};

const char* GcdMemoryTypeName(EFI_GCD_MEMORY_TYPE Type);
const char* GcdIoTypeName(EFI_GCD_IO_TYPE Type);

}  // namespace Sim
