// SPDX-License-Identifier: BSD-2-Clause-Patent
// Image entry of the Quarl SMM driver: sets up the SMM environment (services table, SMRAM
// ranges, S3 save-state interface, S3 save table, HOB list and heap list, debug back-ends,
// enhanced configuration window), copies the platform's chipset configuration record,
// registers the software-SMI and sleep-state handlers, and tears down when the entry fails.
// The same image is dispatched a second time as a boot-time driver; that run is told apart with
// InSmm and does nothing but register the close request of the S3 save table.
#include "Library/BaseMemory.h"
#include "Library/ByteAccess.h"
#include "Pi/SmmServicesTable.h"
#include "Protocol/ChipsetConfig.h"
#include "Protocol/HeapList.h"
#include "Protocol/PlatformSwSmiDispatch.h"
#include "Protocol/PlatformSxDispatch.h"
#include "Protocol/S3SmmSaveState.h"
#include "Protocol/SmmAccess2.h"
#include "Protocol/SmmBase2.h"
#include "Protocol/SmmReadyToLock.h"
#include "QuarlSmm/Chipset/ChipsetWindow.h"
#include "QuarlSmm/DebugBackEnds.h"
#include "QuarlSmm/HobList.h"
#include "QuarlSmm/QuarlSmm.h"
#include "QuarlSmm/S3SaveTable/S3SaveTable.h"

namespace Quarl {

EFI_SYSTEM_TABLE* mSystemTable = nullptr;
EFI_BOOT_SERVICES* mBootServices = nullptr;
EFI_SMM_SYSTEM_TABLE2* mSmst = nullptr;
EFI_S3_SMM_SAVE_STATE_PROTOCOL* mS3SmmSaveState = nullptr;
EFI_SMRAM_DESCRIPTOR* mSmramRanges = nullptr;
UINT64 mSmramRangeCount = 0;
UINT8 mChipsetConfig[kChipsetConfigSize] = {};
UINT64 mPciExpressBase = 0;
BOOLEAN mDriverInert = FALSE;

namespace {

constexpr UINT64 kPciExpressBase = 0xE0000000;
constexpr UINTN kSmramDescriptorShift = 5;  // 32 bytes per EFI_SMRAM_DESCRIPTOR

constexpr UINT32 kTpBodyStart = 0xAFB4;
constexpr UINT32 kTpHandlersRegistered = 0xAFB5;
constexpr UINT32 kTpEntryFailedInert = 0xAFB6;  // the failed entry left the driver loaded, inert
constexpr UINT32 kHaltHeapListInstall = 0x80302;

constexpr UINT64 kEntryDebugCategory = 0x4000000000000ull;

constexpr UINT8 kSwSmiOrder = 128;
constexpr UINT8 kSxOrder = 1;

struct SwSmiRegistration {
  UINT64 SwSmiValue;
  EFI_SMM_HANDLER_ENTRY_POINT2 Handler;
};
constinit const SwSmiRegistration kSwSmiRegistrations[] = {
    {0xB3, SwSmiB3Handler},
    {0xB4, SwSmiB4Handler},
    {0xA0, SwSmiNullHandler},
    {0xA1, SwSmiNullHandler},
};

struct SxRegistration {
  EFI_SLEEP_TYPE Type;
  EFI_SMM_HANDLER_ENTRY_POINT2 Handler;
};
// The last registration's status is the status of the whole registration.
constinit const SxRegistration kSxRegistrations[] = {
    {SxS3, SleepEntryHandler},
    {SxS4, SleepEntryHandler},
    {SxS5, SoftOffEntryHandler},
};

// What the entry published, so that a failed entry can take it all back: the firmware unloads
// an image whose entry failed, and nothing may still lead into it.
constexpr UINTN kSwSmiRegistrationCount = sizeof(kSwSmiRegistrations) / sizeof(kSwSmiRegistrations[0]);
constexpr UINTN kSxRegistrationCount = sizeof(kSxRegistrations) / sizeof(kSxRegistrations[0]);
PlatformSwSmiDispatchProtocol* mSwSmiDispatch = nullptr;
EFI_HANDLE mSwSmiHandles[kSwSmiRegistrationCount] = {};
PlatformSxDispatchProtocol* mSxDispatch = nullptr;
EFI_HANDLE mSxHandles[kSxRegistrationCount] = {};
EFI_HANDLE mHeapListHandle = nullptr;  // set when this driver installed its HeapListProtocol
VOID* mReadyToLockCaptureRegistration = nullptr;  // the driver's own SMM ready-to-lock notification
constexpr UINT32 kHaltUnregisterCapture = 0xA0971;

EFI_STATUS LocateBootProtocol(const EFI_GUID& Guid, VOID** Interface) {
  EFI_GUID Copy = Guid;
  *Interface = nullptr;
  EFI_STATUS Status = mBootServices->LocateProtocol(&Copy, nullptr, Interface);
  if (!EfiError(Status) && *Interface == nullptr) Status = EFI_NOT_FOUND;
  return Status;
}

EFI_STATUS LocateSmmProtocol(const EFI_GUID& Guid, VOID** Interface) {
  EFI_GUID Copy = Guid;
  *Interface = nullptr;
  EFI_STATUS Status = mSmst->SmmLocateProtocol(&Copy, nullptr, Interface);
  if (!EfiError(Status) && *Interface == nullptr) Status = EFI_NOT_FOUND;
  return Status;
}

// SMM services table from the SMM base protocol. Without it the driver cannot run in SMM.
EFI_STATUS SetUpSmst() {
  EFI_SMM_BASE2_PROTOCOL* SmmBase = nullptr;
  EFI_STATUS Status = LocateBootProtocol(EFI_SMM_BASE2_PROTOCOL_GUID, reinterpret_cast<VOID**>(&SmmBase));
  if (EfiError(Status)) return Status;
  EFI_SMM_SYSTEM_TABLE2* Smst = nullptr;
  Status = SmmBase->GetSmstLocation(SmmBase, &Smst);
  if (EfiError(Status)) return Status;
  if (Smst == nullptr) return EFI_NOT_FOUND;
  mSmst = Smst;
  return EFI_SUCCESS;
}

// SMRAM ranges from the SMM access protocol. Without them no block could be told to be in
// SMRAM, and SMRAM blocks would be released to the boot-time pool: the entry fails instead.
EFI_STATUS SetUpSmramRanges() {
  EFI_SMM_ACCESS2_PROTOCOL* SmmAccess = nullptr;
  EFI_STATUS Status = LocateBootProtocol(EFI_SMM_ACCESS2_PROTOCOL_GUID, reinterpret_cast<VOID**>(&SmmAccess));
  if (EfiError(Status)) return Status;
  UINTN Size = 0;
  SmmAccess->GetCapabilities(SmmAccess, &Size, nullptr);
  const UINTN BufferSize = Size;
  EFI_SMRAM_DESCRIPTOR* Ranges = static_cast<EFI_SMRAM_DESCRIPTOR*>(SmmAllocateBuffer(BufferSize));
  // No buffer for the descriptors: no second call, no ranges, and the entry fails.
  if (Ranges == nullptr) return EFI_OUT_OF_RESOURCES;
  SmmAccess->GetCapabilities(SmmAccess, &Size, Ranges);
  // A size that grew between the two calls counts only the descriptors the buffer holds.
  if (Size > BufferSize) Size = BufferSize;
  mSmramRanges = Ranges;
  mSmramRangeCount = Size >> kSmramDescriptorShift;
  return EFI_SUCCESS;
}

// What the driver keeps at SMM ready-to-lock (the fixed communication regions, the PM ports):
// at once when the SMM core installed the protocol already, else at its installation. Without
// the notification nothing is captured: no communication buffer is taken, and the PM registers
// are read at every delay as they stand.
VOID SetUpReadyToLockCapture() {
  EFI_GUID ReadyToLock = EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID;
  VOID* Interface = nullptr;
  if (mSmst->SmmLocateProtocol(&ReadyToLock, nullptr, &Interface) == EFI_SUCCESS) {
    QuarlSmmReadyToLockNotify(&ReadyToLock, Interface, nullptr);
    return;
  }
  VOID* Registration = nullptr;
  if (mSmst->SmmRegisterProtocolNotify == nullptr ||
      mSmst->SmmRegisterProtocolNotify(&ReadyToLock, QuarlSmmReadyToLockNotify, &Registration) != EFI_SUCCESS) {
    DebugPrint(kEntryDebugCategory, "QuarlSmm ready-to-lock notification not registered\n");
    return;
  }
  mReadyToLockCaptureRegistration = Registration;
}

bool ReleaseReadyToLockCapture() {
  if (mReadyToLockCaptureRegistration == nullptr) return true;
  EFI_GUID ReadyToLock = EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID;
  VOID* Registration = mReadyToLockCaptureRegistration;
  if (mSmst->SmmRegisterProtocolNotify(&ReadyToLock, nullptr, &Registration) != EFI_SUCCESS) {
    ErrorHalt(kHaltUnregisterCapture);
    return false;  // reached only with a debug environment: the notification stays
  }
  mReadyToLockCaptureRegistration = nullptr;
  return true;
}

// The driver's own heap list, or the one another driver published.
VOID SetUpHeapList() {
  HeapListProtocol* Published = nullptr;
  if (!EfiError(LocateBootProtocol(HEAP_LIST_PROTOCOL_GUID, reinterpret_cast<VOID**>(&Published)))) {
    mHeapListHead = &Published->Head;
    return;
  }
  mHeapListProtocol.Revision = HEAP_LIST_PROTOCOL_REVISION;
  mHeapListProtocol.Head.ForwardLink = &mHeapListProtocol.Head;
  mHeapListProtocol.Head.BackLink = &mHeapListProtocol.Head;
  mHeapListHead = &mHeapListProtocol.Head;
  CollectHeapHobs();
  EFI_HANDLE Handle = nullptr;
  EFI_GUID Guid = HEAP_LIST_PROTOCOL_GUID;
  if (mBootServices->InstallProtocolInterface(&Handle, &Guid, EFI_NATIVE_INTERFACE, &mHeapListProtocol) !=
      EFI_SUCCESS) {
    ErrorHalt(kHaltHeapListInstall);
    return;
  }
  mHeapListHandle = Handle;
}

// Takes back the driver's own heap list: the protocol it installed, then the SMRAM blocks,
// unless the protocol cannot be uninstalled (then others may still reach the blocks, and the
// interface stays with them: false).
bool ReleaseHeapList() {
  if (mHeapListHead != &mHeapListProtocol.Head) return true;  // another driver's list, or none
  if (mHeapListHandle != nullptr) {
    EFI_GUID Guid = HEAP_LIST_PROTOCOL_GUID;
    if (mBootServices->UninstallProtocolInterface(mHeapListHandle, &Guid, &mHeapListProtocol) != EFI_SUCCESS) {
      DebugPrint(kEntryDebugCategory, "QuarlSmm HeapListProtocol stays installed\n");
      return false;
    }
    mHeapListHandle = nullptr;
  }
  HEAP_LIST_ENTRY* Head = &mHeapListProtocol.Head;
  for (HEAP_LIST_ENTRY* E = Head->ForwardLink; E != Head;) {
    HEAP_LIST_ENTRY* Next = E->ForwardLink;
    SmmFreeBuffer(E);
    E = Next;
  }
  Head->ForwardLink = Head;
  Head->BackLink = Head;
  mHeapListHead = nullptr;
  return true;
}

EFI_STATUS SetUp(EFI_SYSTEM_TABLE* SystemTable) {
  mSystemTable = SystemTable;
  mBootServices = SystemTable->BootServices;
  EFI_STATUS Status = SetUpSmst();
  if (EfiError(Status)) return Status;
  Status = SetUpSmramRanges();
  if (EfiError(Status)) return Status;
  // Without the save-state interface writes before ready-to-lock cannot reach the boot
  // script; the S3 save table library reports them as failed.
  LocateSmmProtocol(EFI_S3_SMM_SAVE_STATE_PROTOCOL_GUID, reinterpret_cast<VOID**>(&mS3SmmSaveState));
  QelS3SaveLibConstructor();
  SetUpReadyToLockCapture();
  GetHobList();
  SetUpHeapList();
  DebugBackEndsInit();
  mPciExpressBase = kPciExpressBase;
  return EFI_SUCCESS;
}

EFI_STATUS RegisterHandlers() {
  // Software SMIs: stop at the first failure; their statuses do not reach the result. A
  // missing dispatcher registers none of them.
  PlatformSwSmiDispatchProtocol* SwDispatch = nullptr;
  if (!EfiError(LocateSmmProtocol(PLATFORM_SW_SMI_DISPATCH_PROTOCOL_GUID, reinterpret_cast<VOID**>(&SwDispatch)))) {
    mSwSmiDispatch = SwDispatch;
    for (UINTN I = 0; I < kSwSmiRegistrationCount; ++I) {
      const SwSmiRegistration& R = kSwSmiRegistrations[I];
      PlatformSwSmiRegisterContext Context = {};
      Context.SwSmiValue = R.SwSmiValue;
      Context.Order = kSwSmiOrder;
      EFI_HANDLE Handle = nullptr;
      if (EfiError(SwDispatch->Register(SwDispatch, R.Handler, &Context, &Handle))) break;
      mSwSmiHandles[I] = Handle;
    }
  }
  // Sleep states: all three whatever the results; a missing dispatcher fails the registration.
  PlatformSxDispatchProtocol* SxDispatch = nullptr;
  EFI_STATUS Status = LocateSmmProtocol(PLATFORM_SX_DISPATCH_PROTOCOL_GUID, reinterpret_cast<VOID**>(&SxDispatch));
  if (EfiError(Status)) return Status;
  mSxDispatch = SxDispatch;
  for (UINTN I = 0; I < kSxRegistrationCount; ++I) {
    const SxRegistration& R = kSxRegistrations[I];
    PlatformSxRegisterContext Context = {};
    Context.Type = R.Type;
    Context.Phase = SxEntry;
    Context.Order = kSxOrder;
    EFI_HANDLE Handle = nullptr;
    Status = SxDispatch->Register(SxDispatch, R.Handler, &Context, &Handle);
    if (!EfiError(Status)) mSxHandles[I] = Handle;
  }
  return Status;
}

// Every registration the entry made, taken back in the reverse order; false when one of them
// stays registered (its handle is kept).
bool UnregisterHandlers() {
  bool AllTakenBack = true;
  for (UINTN I = kSxRegistrationCount; I-- > 0;) {
    if (mSxHandles[I] == nullptr) continue;
    if (EfiError(mSxDispatch->UnRegister(mSxDispatch, mSxHandles[I]))) {
      DebugPrint(kEntryDebugCategory, "QuarlSmm sleep-state handler stays registered\n");
      AllTakenBack = false;
      continue;
    }
    mSxHandles[I] = nullptr;
  }
  for (UINTN I = kSwSmiRegistrationCount; I-- > 0;) {
    if (mSwSmiHandles[I] == nullptr) continue;
    if (EfiError(mSwSmiDispatch->UnRegister(mSwSmiDispatch, mSwSmiHandles[I]))) {
      DebugPrint(kEntryDebugCategory, "QuarlSmm software SMI handler stays registered\n");
      AllTakenBack = false;
      continue;
    }
    mSwSmiHandles[I] = nullptr;
  }
  return AllTakenBack;
}

EFI_STATUS Body() {
  TestPoint(kTpBodyStart);
  ChipsetConfigProtocol* Config = nullptr;
  if (EfiError(LocateBootProtocol(CHIPSET_CONFIG_PROTOCOL_GUID, reinterpret_cast<VOID**>(&Config)))) {
    return EFI_ABORTED;
  }
  const UINT8* Record = static_cast<const UINT8*>(ReadPointer(reinterpret_cast<const UINT8*>(Config) +
                                                              kChipsetConfigProtocolRecord));
  // A protocol without a record is as good as none: nothing to copy from.
  if (Record == nullptr) return EFI_ABORTED;
  CopyBytes(mChipsetConfig, Record, kChipsetConfigSize);
  EFI_STATUS Status = RegisterHandlers();
  TestPoint(kTpHandlersRegistered);
  return Status;
}

// Undoes what the entry published before it failed (registrations, the heap list protocol and
// its blocks, the S3 library's notification and handler, and the shared S3 blocks it created
// with the PCD tokens that name them), then releases the SMRAM descriptors, which tell the pools apart until then.
// Returns false when a registration, a notification or the interface could not be taken back:
// the image must then stay loaded, since the platform can still call into it.
bool TearDown() {
  bool AllTakenBack = UnregisterHandlers();
  AllTakenBack = ReleaseHeapList() && AllTakenBack;
  AllTakenBack = QelS3SaveLibUnregister() && AllTakenBack;
  AllTakenBack = ReleaseReadyToLockCapture() && AllTakenBack;
  // Inert from here on when something stays: what can still be called returns at once, so the
  // shared S3 blocks and the descriptors below are released all the same.
  if (!AllTakenBack) mDriverInert = TRUE;
  QelS3SaveLibRelease();
  SmmFreeBuffer(mSmramRanges);
  // The ranges are gone: nothing may test membership against the released array.
  mSmramRanges = nullptr;
  mSmramRangeCount = 0;
  return AllTakenBack;
}

// Which of its two runs the image is in: SMM base says so. Without SMM base the image is taken
// for the SMM run, whose set-up then fails for want of it.
BOOLEAN RunningInSmm(EFI_SYSTEM_TABLE* SystemTable) {
  EFI_GUID Guid = EFI_SMM_BASE2_PROTOCOL_GUID;
  VOID* Interface = nullptr;
  if (SystemTable->BootServices->LocateProtocol(&Guid, nullptr, &Interface) != EFI_SUCCESS || Interface == nullptr) {
    return TRUE;
  }
  EFI_SMM_BASE2_PROTOCOL* SmmBase = static_cast<EFI_SMM_BASE2_PROTOCOL*>(Interface);
  BOOLEAN InSmram = TRUE;
  if (SmmBase->InSmm == nullptr || SmmBase->InSmm(SmmBase, &InSmram) != EFI_SUCCESS) return TRUE;
  return InSmram;
}

}  // namespace

EFI_STATUS EFIAPI QuarlSmmReadyToLockNotify(const EFI_GUID* Protocol, VOID* Interface, EFI_HANDLE Handle) {
  if (mDriverInert) return EFI_SUCCESS;  // a failed entry left the driver loaded: it touches nothing more
  CaptureFixedCommRegions();
  QrlCapturePmPorts();
  return EFI_SUCCESS;
}

#ifdef FW_HOST_BUILD
VOID ResetModuleState() {
  mSystemTable = nullptr;
  mBootServices = nullptr;
  mSmst = nullptr;
  mS3SmmSaveState = nullptr;
  mSmramRanges = nullptr;
  mSmramRangeCount = 0;
  SetBytes(mChipsetConfig, 0, kChipsetConfigSize);
  mPciExpressBase = 0;
  mDriverInert = FALSE;
  mHobList = nullptr;
  mHeapListHead = nullptr;
  mHeapListProtocol = HeapListProtocol{};
  mSwSmiDispatch = nullptr;
  mSxDispatch = nullptr;
  for (EFI_HANDLE& H : mSwSmiHandles) H = nullptr;
  for (EFI_HANDLE& H : mSxHandles) H = nullptr;
  mHeapListHandle = nullptr;
  mReadyToLockCaptureRegistration = nullptr;
  ResetFixedCommRegions();
  ResetS3SaveLibState();
  ResetCloseRequesterState();
  ResetChipsetState();
}
#endif

}  // namespace Quarl

extern "C" EFI_STATUS EFIAPI QuarlSmm(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  using namespace Quarl;
  if (!RunningInSmm(SystemTable)) return QelS3CloseRequesterEntry(SystemTable);
  EFI_STATUS Status = SetUp(SystemTable);
  if (!EfiError(Status)) {
    Status = EFI_LOAD_ERROR;
    const EFI_STATUS BodyStatus = Body();
    if (!EfiError(BodyStatus) || EfiError(Status)) Status = BodyStatus;
  }
  // A tear-down that could not take everything back leaves the driver loaded and inert: the
  // failure is reported and the entry succeeds, so the image is not freed under its callers.
  if (EfiError(Status) && !TearDown()) {
    DebugPrint(kEntryDebugCategory, "QuarlSmm entry failed with %x; driver stays loaded, inert\n", Status);
    TestPoint(kTpEntryFailedInert);
    Status = EFI_SUCCESS;
  }
  return Status;
}
