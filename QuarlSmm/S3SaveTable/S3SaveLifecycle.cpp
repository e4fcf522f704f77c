// S3 save table lifecycle: the constructor that creates or joins the shared state published
// through the PCD tokens, the ready-to-lock notification and the close at ready-to-boot that
// ends the table, hands it off by SMM communication and releases it.
#include "Hal/Hal.h"
#include "Library/BaseMemory.h"
#include "Library/ByteAccess.h"
#include "Protocol/SmmCommunication.h"
#include "Protocol/SmmReadyToLock.h"
#include "Protocol/Pcd.h"
#include "QuarlSmm/S3SaveTable/S3SaveTable.h"

namespace Quarl {

UINT8* mQelS3LibPrivateData = nullptr;
UINT64 mMmioCfgBase = 0;
EFI_EVENT mBootScriptLockEvent = nullptr;
EFI_EVENT mCloseTableEvent = nullptr;

namespace {

PCD_PROTOCOL* mQelS3Pcd = nullptr;  // located on first use and kept
// The shared blocks this driver created (null when it joined another's): released, with the
// PCD tokens that name them, when the driver's entry fails.
UINT8* mQelS3OwnPrivateData = nullptr;
UINT8* mQelS3OwnTable = nullptr;

constexpr UINT32 kMsrMmioCfgBase = 0xC0010058;
constexpr UINT64 kMmioCfgEnable = 1ull << 0;
constexpr UINT64 kMmioCfgBaseMask = ~0xFFFFFull;  // bits 19:0 are not part of the base

constexpr UINT32 kHaltMmioCfgDisabled = 0xA0876;
constexpr UINT32 kHaltPrivateData = 0xA0882;
constexpr UINT32 kHaltLockEvent = 0xA0905;
constexpr UINT32 kHaltCloseEvent = 0xA0922;
constexpr UINT32 kHaltNoCommBuffer = 0xA0826;
constexpr UINT32 kHaltNoCommunication = 0xA0840;

PCD_PROTOCOL* QelS3Pcd() {
  if (mQelS3Pcd == nullptr) {
    EFI_GUID Guid = PCD_PROTOCOL_GUID;
    VOID* Interface = nullptr;
    if (mBootServices->LocateProtocol(&Guid, nullptr, &Interface) == EFI_SUCCESS) {
      mQelS3Pcd = static_cast<PCD_PROTOCOL*>(Interface);
    }
  }
  return mQelS3Pcd;
}

VOID* AddressToPointer(UINT64 Address) { return reinterpret_cast<VOID*>(static_cast<UINTN>(Address)); }
UINT64 PointerToAddress(const VOID* P) { return static_cast<UINT64>(reinterpret_cast<UINTN>(P)); }

// Allocates and writes a new table of the requested size; returns it, or null.
UINT8* QelS3TableCreate() {
  UINT64 Requested = QelS3PcdGet64(PcdS3LibTableSize);
  if (Requested < kQelS3TableSize) Requested = kQelS3TableSize;
  DebugPrint(kQelS3DebugCategory, "QelS3LibTableHeader buffer size = 0x%x\n", Requested);
  // A size whose guard word would not fit in 64 bits cannot be allocated.
  UINT8* Table = nullptr;
  if (Requested <= ~0ull - kQelS3TableEndGuardSize) {
    Table = static_cast<UINT8*>(SmmAllocateBuffer(Requested + kQelS3TableEndGuardSize));
  }
  QelS3PcdSet64(PcdS3LibTable, PointerToAddress(Table));
  WritePointer(mQelS3LibPrivateData + kQelS3PrivTable, Table);
  if (Table == nullptr) return nullptr;
  mQelS3OwnTable = Table;
  SetBytes(Table, 0, Requested + kQelS3TableEndGuardSize);
  WriteLe32(Table + kQelS3HdrSignature, kQelS3TableSignature);
  WriteLe32(Table + kQelS3HdrVersion, kQelS3TableVersion);
  WriteLe64(Table + kQelS3HdrTableSize, kQelS3TableSize);
  WriteLe64(Table + kQelS3HdrNextOffset, kQelS3TableHeaderSize);
  WriteLe32(Table + kQelS3TableSize, kQelS3TableEndGuard);
  return Table;
}

// Shared state another driver created is joined only when its private data and the table it
// names lie wholly inside SMRAM; otherwise nothing is written through it and no S3 record is
// made (a message and a test point, not a halt, so the platform boots on).
constexpr UINT32 kTpSharedOutsideSmram = 0xA0890;
bool SharedStateInSmram(const UINT8* PrivateData) {
  bool InSmram = IsBufferInSmram(PointerToAddress(PrivateData), kQelS3LibPrivateDataSize);
  if (InSmram) {
    const UINT64 Table = QelS3SharedRead64(PrivateData + kQelS3PrivTable);
    InSmram = Table == 0 || IsBufferInSmram(Table, kQelS3TableExtent);
  }
  if (!InSmram) {
    DebugPrint(kQelS3DebugCategory, "QelS3Lib shared data outside SMRAM, not joined\n");
    TestPoint(kTpSharedOutsideSmram);
  }
  return InSmram;
}

}  // namespace

UINT64 QelS3PcdGet64(UINTN Token) {
  PCD_PROTOCOL* Pcd = QelS3Pcd();
  // Without the PCD protocol nothing is shared: every token reads as unset.
  return Pcd == nullptr ? 0 : Pcd->Get64(Token);
}

VOID QelS3PcdSet64(UINTN Token, UINT64 Value) {
  PCD_PROTOCOL* Pcd = QelS3Pcd();
  if (Pcd != nullptr) Pcd->Set64(Token, Value);
}

EFI_STATUS QelS3SaveLibConstructor() {
  UINT8* PrivateData = static_cast<UINT8*>(AddressToPointer(QelS3PcdGet64(PcdS3LibPrivateData)));

  const UINT64 MmioCfg = Hal::ReadMsr(kMsrMmioCfgBase);
  if ((MmioCfg & kMmioCfgEnable) != 0) {
    mMmioCfgBase = MmioCfg & kMmioCfgBaseMask;
  } else {
    ErrorHalt(kHaltMmioCfgDisabled);
  }

  if (PrivateData == nullptr) {
    DebugPrint(kQelS3DebugCategory, "QelS3LibPrivateData allocation\n");
    PrivateData = static_cast<UINT8*>(SmmAllocateBuffer(kQelS3LibPrivateDataSize));
    if (PrivateData == nullptr) {
      ErrorHalt(kHaltPrivateData);
      DebugPrint(kQelS3DebugCategory, "QelS3LibPrivateData allocate fail\n");
      return EFI_OUT_OF_RESOURCES;
    }
    mQelS3OwnPrivateData = PrivateData;
    // BootScriptLocked 0, TableClosed 0, Table 0.
    SetBytes(PrivateData, 0, kQelS3LibPrivateDataSize);
    QelS3PcdSet64(PcdS3LibPrivateData, PointerToAddress(PrivateData));
    // Known before the lock notification first runs (below, at once), which marks it.
    mQelS3LibPrivateData = PrivateData;

    EFI_EVENT LockEvent = nullptr;
    mBootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, QelS3SaveBootScriptLockCallBack,
                               nullptr, &LockEvent);
    if (LockEvent != nullptr) {
      EFI_GUID ReadyToLock = EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID;
      VOID* Registration = nullptr;
      mBootServices->RegisterProtocolNotify(&ReadyToLock, LockEvent, &Registration);
      mBootScriptLockEvent = LockEvent;
      mBootServices->SignalEvent(LockEvent);
    }
    if (LockEvent == nullptr) {
      ErrorHalt(kHaltLockEvent);
      DebugPrint(kQelS3DebugCategory, "QelS3SaveLib create BootScriptLock Event fail\n");
      return EFI_UNSUPPORTED;
    }

    EFI_EVENT CloseEvent = nullptr;
    const EFI_STATUS Status = mBootServices->CreateEventEx(
        EVT_NOTIFY_SIGNAL, TPL_CALLBACK, QelS3SaveCloseTableCallBack, nullptr,
        &EFI_EVENT_GROUP_READY_TO_BOOT, &CloseEvent);
    mCloseTableEvent = CloseEvent;
    if (Status != EFI_SUCCESS) {
      ErrorHalt(kHaltCloseEvent);
      if (EfiError(Status)) {
        DebugPrint(kQelS3DebugCategory, "QelS3SaveLib create CloseTable Event fail\n");
        return EFI_UNSUPPORTED;
      }
    }
  }
  if (PrivateData != mQelS3OwnPrivateData && !SharedStateInSmram(PrivateData)) return EFI_ACCESS_DENIED;
  mQelS3LibPrivateData = PrivateData;

  if (QelS3PcdGet64(PcdS3LibTable) != 0) return EFI_SUCCESS;
  QelS3TableCreate();
  return EFI_SUCCESS;
}

VOID EFIAPI QelS3SaveBootScriptLockCallBack(EFI_EVENT Event, VOID* Context) {
  if (mDriverInert) return;  // a failed entry left the driver loaded: it touches nothing more
  EFI_GUID ReadyToLock = EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID;
  VOID* Interface = nullptr;
  // Not installed yet: the notification runs again at its installation.
  if (EfiError(mBootServices->LocateProtocol(&ReadyToLock, nullptr, &Interface))) return;
  if (Event != nullptr) {
    mBootServices->CloseEvent(Event);
    // A closed event must not be closed again by the entry's tear-down.
    if (Event == mBootScriptLockEvent) mBootScriptLockEvent = nullptr;
  }
  if (mQelS3LibPrivateData != nullptr) mQelS3LibPrivateData[kQelS3PrivBootScriptLocked] = 1;
}

VOID EFIAPI QelS3SaveCloseTableCallBack(EFI_EVENT Event, VOID* Context) {
  if (mDriverInert) return;  // a failed entry left the driver loaded: it touches nothing more
  if (Event != nullptr) {
    mBootServices->CloseEvent(Event);
    if (Event == mCloseTableEvent) mCloseTableEvent = nullptr;
  }
  DebugPrint(kQelS3DebugCategory, "QelS3SaveCloseTableCallBack\n");
  UINT8* Table = mQelS3LibPrivateData == nullptr
                     ? nullptr
                     : static_cast<UINT8*>(QelS3SharedReadPointer(mQelS3LibPrivateData + kQelS3PrivTable));
  if (Table == nullptr) {
    DebugPrint(kQelS3DebugCategory, "mQelS3LibPrivateData is NULL\n");
    return;
  }
  // A table already handed off was released: nothing may touch it again.
  if (QelS3SharedRead8(mQelS3LibPrivateData + kQelS3PrivTableClosed) != 0) return;
  QelS3TableView View;
  if (QelS3TableCheckAt(Table, &View) != kQelS3Success) return;

  WriteLe16(View.Table + View.NextOffset, kQelS3TableEndMark);

  UINT8* Message = static_cast<UINT8*>(AddressToPointer(QelS3PcdGet64(PcdS3LibCommBuffer)));
  if (Message == nullptr) {
    ErrorHalt(kHaltNoCommBuffer);
    return;
  }
  SetBytes(Message, 0, kS3TableCloseMessageSize);
  CopyBytes(Message + kS3CloseMsgHeaderGuid, &kS3TableCloseMessageGuid, sizeof(EFI_GUID));
  WriteLe64(Message + kS3CloseMsgMessageLength, kS3CloseMsgDataLength);
  WriteLe32(Message + kS3CloseMsgCommand, kS3CloseMsgCommandClose);
  WritePointer(Message + kS3CloseMsgPrivateData, mQelS3LibPrivateData);

  EFI_GUID CommunicationGuid = EFI_SMM_COMMUNICATION_PROTOCOL_GUID;
  VOID* Interface = nullptr;
  if (mBootServices->LocateProtocol(&CommunicationGuid, nullptr, &Interface) != EFI_SUCCESS) {
    ErrorHalt(kHaltNoCommunication);
  }
  if (Interface == nullptr) {
    DebugPrint(kQelS3DebugCategory, "QelS3SaveLib locate SmmCommunicationProtocol fail \n");
    return;
  }
  EFI_SMM_COMMUNICATION_PROTOCOL* Communication = static_cast<EFI_SMM_COMMUNICATION_PROTOCOL*>(Interface);
  UINTN Size = kS3TableCloseMessageSize;
  Communication->Communicate(Communication, Message, &Size);
  mQelS3LibPrivateData[kQelS3PrivTableClosed] = 1;
  SmmFreeBuffer(Table);
}

VOID QelS3SaveLibRelease() {
  if (mQelS3OwnTable != nullptr) {
    const UINT64 Table = PointerToAddress(mQelS3OwnTable);
    if (QelS3PcdGet64(PcdS3LibTable) == Table) QelS3PcdSet64(PcdS3LibTable, 0);
    if (mQelS3LibPrivateData != nullptr &&
        PointerToAddress(ReadPointer(mQelS3LibPrivateData + kQelS3PrivTable)) == Table) {
      WritePointer(mQelS3LibPrivateData + kQelS3PrivTable, nullptr);
    }
    SmmFreeBuffer(mQelS3OwnTable);
    mQelS3OwnTable = nullptr;
  }
  if (mQelS3OwnPrivateData != nullptr) {
    if (QelS3PcdGet64(PcdS3LibPrivateData) == PointerToAddress(mQelS3OwnPrivateData)) {
      QelS3PcdSet64(PcdS3LibPrivateData, 0);
    }
    SmmFreeBuffer(mQelS3OwnPrivateData);
    mQelS3OwnPrivateData = nullptr;
  }
  mQelS3LibPrivateData = nullptr;
}

#ifdef FW_HOST_BUILD
VOID ResetS3SaveLibState() {
  mQelS3OwnPrivateData = nullptr;
  mQelS3OwnTable = nullptr;
  mQelS3LibPrivateData = nullptr;
  mMmioCfgBase = 0;
  mBootScriptLockEvent = nullptr;
  mCloseTableEvent = nullptr;
  mQelS3Pcd = nullptr;
}
#endif

}  // namespace Quarl
