// SPDX-License-Identifier: BSD-2-Clause-Patent
// The simulated SMM environment: SMM services table with an SMRAM pool that is a real
// reserved region, the SMM protocol database, SMM base 2 and SMM access 2 (in the boot-time
// protocol database), the platform's software-SMI and sleep-state dispatchers, the POST-code
// ports, the debug print log, and the processor facts the SMM driver reads (P-state MSRs,
// the debug environment probe, the enhanced configuration window MSR).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Pi/SmmServicesTable.h"
#include "Protocol/PlatformSwSmiDispatch.h"
#include "Protocol/PlatformSxDispatch.h"
#include "Protocol/SmmAccess2.h"
#include "Protocol/SmmBase2.h"
#include "Simulator/Firmware/DebugLog.h"
#include "Simulator/Firmware/Platform.h"
#include "Simulator/Hardware/PostCodePorts.h"
#include "Simulator/Images/SmramGuard.h"
#include "Uefi.h"

namespace Sim {

// SMRAM pool: blocks carved first-fit (16-byte aligned) from one reserved host region, whose
// addresses the SMRAM descriptors report. Accounting and fault injection as Sim::Pool.
class SmramPool {
 public:
  struct Block {
    size_t Size;
    EFI_MEMORY_TYPE Type;
    uint64_t Serial;  // 1-based number of the allocation that made it
  };
  explicit SmramPool(size_t RegionSize);
  ~SmramPool();
  SmramPool(const SmramPool&) = delete;
  SmramPool& operator=(const SmramPool&) = delete;

  uint64_t Base() const { return reinterpret_cast<uint64_t>(Region_); }
  uint64_t RegionSize() const { return RegionSize_; }
  // The same memory mapped a second time, always with rights (0: the host gave none).
  uint64_t View() const { return reinterpret_cast<uint64_t>(View_); }
  bool Contains(const void* P) const {
    const uint64_t A = reinterpret_cast<uint64_t>(P);
    return A >= Base() && A - Base() < RegionSize_;
  }
  EFI_STATUS Allocate(EFI_MEMORY_TYPE Type, UINTN Size, VOID** Buffer);
  EFI_STATUS Free(VOID* Buffer);
  bool Owns(const void* Buffer) const;
  size_t LiveBlocks() const { return Blocks_.size(); }
  size_t LiveBytes() const;
  std::map<void*, Block> Blocks() const;
  uint64_t AllocationCount() const { return Allocations_; }
  uint64_t BadFrees() const { return BadFrees_; }
  void FailNthAllocation(uint64_t N) { FailAt_ = Allocations_ + N; FailFrom_ = false; }
  void FailFromNthAllocation(uint64_t N) { FailAt_ = Allocations_ + N; FailFrom_ = true; }
  void StopFailing() { FailAt_ = 0; }
  uint8_t FillByte = 0xCD;  // new blocks are not cleared: they hold this pattern
  // While set, every block handed out is added to it (address, size): one who follows SMRAM
  // between two moments then knows each block that was live in between, however briefly.
  std::vector<std::pair<uint64_t, uint64_t>>* NoteAllocations = nullptr;

 private:
  uint8_t* Region_;
  size_t RegionSize_;
  uint8_t* View_ = nullptr;
  std::map<size_t, Block> Blocks_;  // by offset in the region
  uint64_t Allocations_ = 0;
  uint64_t FailAt_ = 0;
  bool FailFrom_ = false;
  uint64_t BadFrees_ = 0;
};

// A registration kept by a dispatcher, with its copy of the context.
template <typename ContextT>
struct SmiRegistration {
  EFI_SMM_HANDLER_ENTRY_POINT2 Handler;
  ContextT Context;
  EFI_HANDLE Handle;
  bool Active;
  Ownership Own;
};

// Shared behaviour of the two dispatchers: registrations, the Nth Register failing.
template <typename ContextT>
class SmiDispatcher {
 public:
  std::vector<SmiRegistration<ContextT>> Registrations;
  uint64_t RegisterCalls = 0;  // attempts, failed ones included
  // Makes the Nth Register call from now fail with Status (once).
  void FailNthRegister(uint64_t N, EFI_STATUS Status = EFI_OUT_OF_RESOURCES) {
    FailAt_ = RegisterCalls + N;
    FailStatus_ = Status;
  }
  void StopFailing() { FailAt_ = 0; }
  // Own: the making of the registration (see Platform::Made).
  EFI_STATUS Register(EFI_SMM_HANDLER_ENTRY_POINT2 Handler, const ContextT* Context, EFI_HANDLE* Handle,
                      Ownership Own = {});
  EFI_STATUS UnRegister(EFI_HANDLE Handle);
  std::vector<const SmiRegistration<ContextT>*> Active() const;

 private:
  uint64_t FailAt_ = 0;
  EFI_STATUS FailStatus_ = EFI_OUT_OF_RESOURCES;
  uint64_t NextHandle_ = 0x5A000;
};

// What the memory at Address is, for the record of an SMM access to it: its type, the pool
// block it lies in, whether it was there before the OS.
SmmMemoryTouch DescribePoolMemory(Platform& P, uint64_t Address);

class SmmEnvironment : public RegistrationKeeper {
 public:
  explicit SmmEnvironment(Platform& P, size_t SmramSize = 1u << 20);
  ~SmmEnvironment() override;
  SmmEnvironment(const SmmEnvironment&) = delete;
  SmmEnvironment& operator=(const SmmEnvironment&) = delete;
  static SmmEnvironment& Current();
  static SmmEnvironment* CurrentOrNull();

  // When the platform closes and locks SMRAM (a scenario sets it; none unless asked).
  SmramLockPoint LockPoint = SmramLockPoint::Never;
  // Closes and locks SMRAM: the descriptors and the SMM access protocol say so, the guard
  // watches SMRAM from now on, and the platform refuses code of an SMM image outside SMM.
  void LockSmram();
  // The platform's own notification of the DXE SMM ready-to-lock protocol, registered before any
  // driver's: the SMM core installs the SMM ready-to-lock protocol (its notifications run in
  // SMM), then SMRAM is closed and locked when LockPoint says so. Drivers' boot-time
  // notifications of ready-to-lock run after it.
  void OnDxeReadyToLock();

  Platform& platform;
  SmramPool smram;
  SmramGuard guard;  // SMRAM closed and locked: accesses from outside SMM become hazards
  PostCodePorts ports;
  DebugLog log;

  EFI_SMM_SYSTEM_TABLE2 Smst{};
  EFI_SMM_BASE2_PROTOCOL SmmBase2{};
  EFI_SMM_ACCESS2_PROTOCOL SmmAccess2{};
  // What GetCapabilities reports: by default one range covering the SMRAM pool region.
  std::vector<EFI_SMRAM_DESCRIPTOR> Descriptors;
  // Size reported instead of Descriptors.size() * 32 (bytes past the descriptors read zero).
  std::optional<UINTN> ReportedSize;

  // SMM protocol database (SmmLocateProtocol, SmmInstallProtocolInterface). An installation
  // calls, in SMM, the notifications registered for the GUID.
  EFI_STATUS InstallSmmProtocol(const EFI_GUID& Guid, void* Interface, EFI_HANDLE* Handle = nullptr);
  EFI_STATUS UninstallSmmProtocol(const EFI_GUID& Guid);
  void* FindSmmProtocol(const EFI_GUID& Guid) const;
  EFI_STATUS LocateSmmProtocol(const EFI_GUID& Guid, void** Interface);

  // SmmRegisterProtocolNotify: Function null with *Registration set takes a registration back.
  EFI_STATUS RegisterSmmProtocolNotify(const EFI_GUID& Guid, EFI_SMM_NOTIFY_FN Function, void** Registration);
  // The platform's own notification (a model's), called in SMM as the drivers' are.
  void AddPlatformSmmNotify(const EFI_GUID& Guid, const void* Key, std::function<void()> Fn);
  // Takes back the platform's notifications and handlers added under Key.
  void RemovePlatformEntries(const void* Key);
  size_t SmmProtocolNotifies() const;  // active drivers' registrations

  // SMI handlers by GUID (SmiHandlerRegister, SmiHandlerUnRegister, SmiManage). SmiManage calls,
  // in SMM, every handler registered for the GUID in order of registration and returns the last
  // one's status, EFI_NOT_FOUND when none is registered.
  EFI_STATUS RegisterSmiHandler(EFI_SMM_HANDLER_ENTRY_POINT2 Handler, const EFI_GUID& Guid, EFI_HANDLE* Handle);
  EFI_STATUS UnRegisterSmiHandler(EFI_HANDLE Handle);
  EFI_STATUS ManageSmi(const EFI_GUID& Guid, void* CommBuffer, UINTN* CommBufferSize);
  // A handler of the platform's own (a model's), called as the drivers' are.
  void AddPlatformSmiHandler(const EFI_GUID& Guid, const void* Key, std::function<EFI_STATUS(void*, UINTN*)> Fn);
  size_t SmiHandlers(const EFI_GUID& Guid) const;  // active registrations for the GUID, the platform's included

  // The platform's dispatchers, installed in the SMM protocol database.
  PlatformSwSmiDispatchProtocol SwSmiProtocol{};
  PlatformSxDispatchProtocol SxProtocol{};
  SmiDispatcher<PlatformSwSmiRegisterContext> SwSmi;
  SmiDispatcher<PlatformSxRegisterContext> Sx;
  // Fires every registration for the value (trace markers "smi 0xB3 begin" / "end"); returns
  // the handlers' statuses in call order. A handler left by an unloaded image is not called:
  // the dispatcher records a violation instead (so for a sleep-state entry).
  std::vector<EFI_STATUS> TriggerSwSmi(uint64_t Value);
  // Fires every SxEntry registration for the sleep state (markers "sleep S3 begin" / "end").
  std::vector<EFI_STATUS> EnterSleepState(uint32_t Type);

  // Processor facts.
  void SetDebugEnvironment(bool Present);  // the probe's SI answer: 1 or none (SI stays 0)
  // P-state MSR 0xC0010064 + Index: enable bit 63, DID in bits 13:8, FID in bits 7:0.
  void SetPState(unsigned Index, uint8_t Fid, uint8_t Did, bool Enabled = true);

  // The dispatchers' registrations and the SMM protocols that lead into an unloaded image.
  void MarkDangling(ImageId Id, const DriverImage& Image, std::vector<DanglingRegistration>& Out) override;

 private:
  struct SmmProtocolEntry {
    EFI_GUID Guid;
    void* Interface;
    EFI_HANDLE Handle;
    Ownership Own;
  };
  std::vector<SmmProtocolEntry> SmmProtocols_;
  struct SmmNotifyEntry {
    EFI_GUID Guid;
    EFI_SMM_NOTIFY_FN Function;
    std::function<void()> Platform;
    bool Active;
    Ownership Own;
    const void* Key;
  };
  std::vector<std::unique_ptr<SmmNotifyEntry>> SmmNotifies_;
  struct SmiHandlerEntry {
    EFI_GUID Guid;
    EFI_SMM_HANDLER_ENTRY_POINT2 Handler;
    std::function<EFI_STATUS(void*, UINTN*)> Platform;
    EFI_HANDLE Handle;
    bool Active;
    Ownership Own;
    const void* Key;
  };
  std::vector<SmiHandlerEntry> SmiHandlers_;
  uint64_t NextSmiHandle_ = 0x5B000;
  std::vector<std::unique_ptr<int>> Handles_;
  SmmEnvironment* Previous_ = nullptr;
};

}  // namespace Sim
