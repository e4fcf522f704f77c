// SPDX-License-Identifier: BSD-2-Clause-Patent
// The simulated boot-time platform: pool, protocols, events, configuration table, variables,
// PCD and status codes behind a real EFI_SYSTEM_TABLE, plus the hardware bus. Further
// components (GCD map, SMM environment, chipset models) attach to a Platform from their own
// files; each finds its instance through its own Current().
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Protocol/Pcd.h"
#include "Protocol/StatusCode.h"
#include "Simulator/Hardware/Bus.h"
#include "Simulator/Firmware/DriverImages.h"
#include "Uefi.h"

namespace Sim {

// Memory types an SMM communication buffer may be of on a hardened platform: memory the OS
// never takes for itself, fixed before it runs (reserved, runtime-services data, ACPI NVS).
bool IsFixedCommBufferType(EFI_MEMORY_TYPE Type);
// A block a pool hands out is made addressable for AddressSanitizer, whatever a test or fuzz
// target poisoned there before (nothing without the sanitizer).
void UnpoisonForSanitizer(void* Block, size_t Size);
void PoisonForSanitizer(void* Block, size_t Size);
// The memory type's name as the report writes it ("runtime-services data").
std::string MemoryTypeName(EFI_MEMORY_TYPE Type);

// Boot-services pool with per-block accounting and fault injection. Blocks of each memory type
// are carved from pages of that type only (a reserved zone per type), as a UEFI pool keeps the
// pages of one type apart, so the memory map can say of every page what type it is.
class Pool {
 public:
  struct Block {
    size_t Size;
    EFI_MEMORY_TYPE Type;
    uint64_t Serial;  // 1-based number of the allocation that made it
  };
  // The pages of one memory type handed out so far: the memory map's descriptor of that type.
  struct Region {
    EFI_MEMORY_TYPE Type;
    uint64_t Base;
    uint64_t Pages;
  };
  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();
  EFI_STATUS Allocate(EFI_MEMORY_TYPE Type, UINTN Size, VOID** Buffer);
  EFI_STATUS Free(VOID* Buffer);
  bool Owns(const void* Buffer) const { return Blocks_.count(const_cast<void*>(Buffer)) != 0; }
  size_t LiveBlocks() const { return Blocks_.size(); }
  size_t LiveBytes() const;
  const std::map<void*, Block>& Blocks() const { return Blocks_; }
  uint64_t AllocationCount() const { return Allocations_; }  // attempts, failed ones included
  uint64_t BadFrees() const { return BadFrees_; }
  // Fail the Nth allocation attempt counted from now (1 = the next one), once.
  void FailNthAllocation(uint64_t N) { FailAt_ = Allocations_ + N; FailFrom_ = false; }
  // Fail the Nth attempt from now and every one after it.
  void FailFromNthAllocation(uint64_t N) { FailAt_ = Allocations_ + N; FailFrom_ = true; }
  void StopFailing() { FailAt_ = 0; }
  uint8_t FillByte = 0xAF;  // new blocks are not cleared: they hold this pattern

  // The memory map: one region per memory type used, in address order.
  std::vector<Region> MemoryMap() const;
  // The type of the memory at Address (a page of a type's zone), or none.
  bool TypeAt(uint64_t Address, EFI_MEMORY_TYPE* Type) const;
  // The whole reserved zone of every memory type used.
  std::vector<std::pair<uint64_t, uint64_t>> Zones() const;
  // Allocations made when SMRAM was locked (0: not yet): blocks up to it are firmware's, made
  // before any OS ran.
  uint64_t AllocationsAtLock = 0;
  // The memory map as it stood when SMRAM was locked: the fixed communication buffers SMM may
  // use afterwards are the regions of a fixed type in it, whatever is allocated later.
  void TakeMapAtLock() { MapAtLock_ = MemoryMap(); MapTaken_ = true; }
  bool MapTakenAtLock() const { return MapTaken_; }
  const std::vector<Region>& MapAtLock() const { return MapAtLock_; }
  // Whether [Address, Address + Size) lies wholly inside one region of reserved, runtime-services
  // data or ACPI NVS type of the map taken at the lock (false before it is taken).
  bool InFixedRegionAtLock(uint64_t Address, uint64_t Size = 1) const;
  // The live block that holds [Address, Address + Size) whole, or null.
  const Block* BlockHolding(uint64_t Address, uint64_t Size) const;

 private:
  struct Zone {
    uint8_t* Base;
    uint64_t HighWater;  // bytes from Base ever handed out (page-rounded in the map)
  };
  static constexpr uint64_t kZoneSize = 1ull << 32;
  Zone* ZoneFor(EFI_MEMORY_TYPE Type);
  std::map<uint32_t, Zone> Zones_;
  std::map<void*, Block> Blocks_;
  uint64_t Allocations_ = 0;
  uint64_t FailAt_ = 0;
  bool FailFrom_ = false;
  uint64_t BadFrees_ = 0;
  std::vector<Region> MapAtLock_;
  bool MapTaken_ = false;
};

struct SimEvent {
  uint32_t Type = 0;
  EFI_TPL Tpl = 0;
  EFI_EVENT_NOTIFY Notify = nullptr;
  VOID* Context = nullptr;
  bool HasGroup = false;
  EFI_GUID Group{};
  bool Closed = false;
  bool Pending = false;  // signalled while the TPL was at or above its level
  uint64_t NotifyCount = 0;
  Ownership Own;
};

struct StatusCodeReport {
  EFI_STATUS_CODE_TYPE Type;
  EFI_STATUS_CODE_VALUE Value;
  UINT32 Instance;
  bool HasCallerId;
  bool HasData;
};

class Platform {
 public:
  Platform();
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;
  static Platform& Current();

  Bus bus;
  Pool pool;

  EFI_SYSTEM_TABLE* SystemTable() { return &SystemTable_; }
  EFI_BOOT_SERVICES* BootServices() { return &BootServices_; }
  EFI_RUNTIME_SERVICES* RuntimeServices() { return &RuntimeServices_; }

  // Every firmware service call, by name, in order (for "made no further call" checks).
  std::vector<std::string> ServiceCalls;
  void NoteCall(const char* Name) { ServiceCalls.push_back(Name); }

  // Configuration table.
  void AddConfigurationTable(const EFI_GUID& Guid, void* Table);

  // The platform's own notifications of a protocol's installation (a model's, under Key): they
  // run before every driver's, as the platform registered them first.
  void AddPlatformNotify(const EFI_GUID& Guid, const void* Key, std::function<void()> Fn);
  void RemovePlatformNotifies(const void* Key);

  // SMRAM is closed and locked (set by the SMM environment): from now on code of an SMM image
  // reached from outside SMM (an event or protocol notification, a protocol interface found in
  // the boot-time database) is a violation, and it is not reached.
  bool SmramLocked = false;
  // True, with a violation recorded, when something made as O is an SMM image's and would be
  // reached from outside SMM after the lock.
  bool RefuseSmmCode(const Ownership& O, const char* Model, const std::string& What, const char* Outcome);

  // Protocol database.
  EFI_STATUS InstallProtocol(EFI_HANDLE* Handle, const EFI_GUID& Guid, void* Interface);
  EFI_STATUS UninstallProtocol(const EFI_GUID& Guid);
  // UninstallProtocolInterface: the entry installed on that handle with that interface.
  EFI_STATUS UninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID& Guid, void* Interface);
  void* FindProtocol(const EFI_GUID& Guid) const;
  // Makes the next call of the named service (LocateProtocol, InstallProtocolInterface,
  // CreateEvent, CreateEventEx, CloseEvent, RegisterProtocolNotify, UninstallProtocolInterface)
  // fail with the status.
  std::map<std::string, EFI_STATUS> ForcedStatus;
  // Calls of a service in ForcedStatus that still succeed before the forced failure (none: 0).
  std::map<std::string, uint64_t> ForcedAfter;
  // True, with the status, when a failure is forced on the named service; the force is used up.
  bool TakeForcedStatus(const char* Service, EFI_STATUS* Status);
  EFI_STATUS LocateProtocol(const EFI_GUID& Guid, void** Interface);

  // Events.
  EFI_STATUS CreateEvent(uint32_t Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Fn, void* Ctx,
                         const EFI_GUID* Group, EFI_EVENT* Event);
  EFI_STATUS SignalEvent(EFI_EVENT Event);
  EFI_STATUS CloseEvent(EFI_EVENT Event);
  EFI_STATUS RegisterProtocolNotify(const EFI_GUID& Guid, EFI_EVENT Event, void** Registration);
  void SignalEventGroup(const EFI_GUID& Group);  // e.g. ready-to-boot
  const SimEvent* EventInfo(EFI_EVENT Event) const;
  size_t EventCount() const { return Events_.size(); }  // every event created, closed ones included
  const SimEvent& EventAt(size_t I) const { return *Events_.at(I); }
  size_t OpenEvents() const;

  // Variables.
  void SetVariable(const std::u16string& Name, const EFI_GUID& Guid, std::vector<uint8_t> Data);
  EFI_STATUS GetVariable(const CHAR16* Name, const EFI_GUID* Guid, UINT32* Attributes,
                         UINTN* DataSize, VOID* Data);

  // PCD database. Pointer tokens hold UTF-16 texts.
  std::map<UINTN, std::u16string> PcdPtr;
  std::map<UINTN, UINT64> Pcd64;
  bool InstallPcdProtocol();  // installs the PCD protocol (done by the constructor)
  PCD_PROTOCOL PcdProtocol{};

  // DXE architectural protocols: the variable one (GetVariable is served only once it is
  // installed) and the CPU one (memory-space attributes are applied only once it is). Both
  // are installed by the constructor, as a platform has them before it dispatches drivers;
  // a test or scenario takes one away with UninstallProtocol.
  void InstallArchProtocols();

  // Task priority levels. The boot code runs at TPL_APPLICATION; an event notification runs
  // at its event's level, and a signal of an event whose level is not above the current one
  // waits until RestoreTPL goes below it, as on a real DXE core. Pool calls raise to
  // TPL_NOTIFY inside and restore on return, so a notification signalled meanwhile runs as
  // the call returns when the caller is below its level.
  EFI_TPL CurrentTpl() const { return CurrentTpl_; }
  EFI_TPL RaiseTpl(EFI_TPL NewTpl);
  void RestoreTpl(EFI_TPL OldTpl);
  // Called inside every pool call (at TPL_NOTIFY), e.g. to signal an event as an interrupt
  // would; none by default.
  std::function<void()> DuringPoolCall;
  // Wraps a pool call as the core does: raised to TPL_NOTIFY around it, pending
  // notifications above the caller's level run on the way out.
  EFI_STATUS PoolCall(const std::function<EFI_STATUS()>& Call);

  // Status code protocol.
  std::vector<StatusCodeReport> StatusCodes;
  EFI_STATUS StatusCodeResult = EFI_SUCCESS;
  EFI_STATUS_CODE_PROTOCOL StatusCodeProtocol{};
  void InstallStatusCodeProtocol();

  // Driver images. What is made while an image's code runs (its entry, or a callback of its
  // own that the platform calls) belongs to that image: the same in the host build and for
  // images; for a placed image, what points into its memory is its own too.
  ImageId AddImage(std::string Name, ImagePhase Phase = ImagePhase::Unknown);
  // The image's memory, for a placed image: what points into it belongs to it as well.
  void SetImageRange(ImageId Id, const void* Base, size_t Size);
  const DriverImage& Image(ImageId Id) const { return Images_.at(Id); }
  ImageId RunningImage() const { return Running_.empty() ? kPlatformCode : Running_.back(); }
  // The ownership of something made now.
  Ownership Made() { return {RunningImage(), ++Serial_, kPlatformCode}; }
  // Marks the code of image Id as running while it lives (nested calls stack).
  class RunningAs {
   public:
    RunningAs(Platform& P, ImageId Id) : P_(P) { P_.Running_.push_back(Id); }
    ~RunningAs() { P_.Running_.pop_back(); }
    RunningAs(const RunningAs&) = delete;
    RunningAs& operator=(const RunningAs&) = delete;
   private:
    Platform& P_;
  };
  // Runs image Id's entry as its code; an error status unloads the image, as firmware does.
  EFI_STATUS StartImage(ImageId Id, const std::function<EFI_STATUS()>& Entry);
  // Unloads image Id: every registration, protocol interface, notification and open event that
  // it made or that points into its memory is marked dangling and listed, in the order made.
  // A later use that would reach one is a violation, and the unloaded code is not called.
  const std::vector<DanglingRegistration>& UnloadImage(ImageId Id);
  void AddKeeper(RegistrationKeeper* K) { Keepers_.push_back(K); }
  void RemoveKeeper(RegistrationKeeper* K);
  // True, with a violation recorded, when something made as O leads into an unloaded image.
  // What says what reached it, Outcome what the platform did instead.
  bool RefuseDangling(const Ownership& O, const char* Model, const std::string& What, const char* Outcome);

 private:
  struct ProtocolEntry {
    EFI_GUID Guid;
    void* Interface;
    EFI_HANDLE Handle;
    Ownership Own;
  };
  struct NotifyEntry {
    EFI_GUID Guid;
    EFI_EVENT Event;
    Ownership Own;
  };
  struct VariableKey {
    std::u16string Name;
    std::string Guid;
    bool operator<(const VariableKey& O) const {
      return Name != O.Name ? Name < O.Name : Guid < O.Guid;
    }
  };
  static std::string GuidKey(const EFI_GUID& G);
  void RefreshConfigurationTable();

  EFI_SYSTEM_TABLE SystemTable_{};
  EFI_BOOT_SERVICES BootServices_{};
  EFI_RUNTIME_SERVICES RuntimeServices_{};
  std::vector<EFI_CONFIGURATION_TABLE> ConfigTable_;
  std::vector<ProtocolEntry> Protocols_;
  std::vector<NotifyEntry> Notifies_;
  struct PlatformNotify {
    EFI_GUID Guid;
    const void* Key;
    std::function<void()> Fn;
  };
  std::vector<PlatformNotify> PlatformNotifies_;
  std::vector<std::unique_ptr<SimEvent>> Events_;
  EFI_TPL CurrentTpl_ = TPL_APPLICATION;
  std::vector<SimEvent*> Pending_;  // signalled, waiting for the TPL to drop below their level
  void NotifyAtLevel(SimEvent* E, EFI_EVENT Event);
  void DispatchPending();
  std::vector<std::unique_ptr<int>> Handles_;
  std::map<VariableKey, std::vector<uint8_t>> Variables_;
  std::vector<DriverImage> Images_ = std::vector<DriverImage>(1);  // [0]: the platform's own code
  std::vector<ImageId> Running_;
  uint64_t Serial_ = 0;
  std::vector<RegistrationKeeper*> Keepers_;
  Platform* Previous_ = nullptr;
};

// Reads a whole pool block (for reports and tests).
std::vector<uint8_t> BytesAt(const void* P, size_t N);

}  // namespace Sim
