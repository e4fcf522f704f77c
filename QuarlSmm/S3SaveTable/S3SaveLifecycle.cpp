// SPDX-License-Identifier: BSD-2-Clause-Patent
// S3 save table lifecycle: the constructor that creates or joins the shared state published
// through the PCD tokens, the SMM ready-to-lock notification and the close asked for at
// ready-to-boot that ends the table, hands it off to the receiver of the close message and
// releases it. Everything here runs in SMM: SMRAM is closed and locked before ready-to-boot, so
// no code of this image may run outside SMM after the set-up.
#include "Hal/Hal.h"
#include "Pi/SmmServicesTable.h"
#include "Library/BaseMemory.h"
#include "Library/ByteAccess.h"
#include "Protocol/SmmCommunication.h"
#include "Protocol/SmmExitBootServices.h"
#include "Protocol/SmmReadyToLock.h"
#include "Protocol/Pcd.h"
#include "QuarlSmm/S3SaveTable/S3SaveTable.h"

namespace Quarl {

UINT8* mQelS3LibPrivateData = nullptr;
UINT64 mMmioCfgBase = 0;
VOID* mBootScriptLockRegistration = nullptr;
EFI_HANDLE mCloseTableHandler = nullptr;
UINT64 mQelS3CommBuffer = 0;

namespace {

PCD_PROTOCOL* mQelS3Pcd = nullptr;  // located on first use and kept
// The shared blocks this driver created (null when it joined another's): released, with the
// PCD tokens that name them, when the driver's entry fails.
UINT8* mQelS3OwnPrivateData = nullptr;
UINT8* mQelS3OwnTable = nullptr;
BOOLEAN mQelS3CloseRequested = FALSE;  // a close request was accepted: no later one is

constexpr UINT32 kMsrMmioCfgBase = 0xC0010058;
constexpr UINT64 kMmioCfgEnable = 1ull << 0;
constexpr UINT64 kMmioCfgBaseMask = ~0xFFFFFull;  // bits 19:0 are not part of the base

constexpr UINT32 kHaltMmioCfgDisabled = 0xA0876;
constexpr UINT32 kHaltPrivateData = 0xA0882;
constexpr UINT32 kHaltLockEvent = 0xA0905;
constexpr UINT32 kHaltCloseEvent = 0xA0922;
constexpr UINT32 kHaltNoCommBuffer = 0xA0826;
constexpr UINT32 kHaltNoCommunication = 0xA0840;
constexpr UINT32 kHaltUnregisterLock = 0xA0970;
constexpr UINT32 kHaltUnregisterClose = 0xA0975;
// Refusals inside SMM, reported on port 0x80: a close request that is not well-formed, not at
// its time or not the first; a message buffer that is not a fixed communication buffer; a close
// message the receiver did not accept (the table stays open).
constexpr UINT32 kTpCloseRequestRefused = 0xA0846;
constexpr UINT32 kTpMessageBufferNotFixed = 0xA0828;
constexpr UINT32 kTpCloseMessageNotAccepted = 0xA0848;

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
  // After the lock this SMM code calls no boot-time service: the close message's buffer (token
  // 542) is learnt now, and checked when the message is built.
  mQelS3CommBuffer = QelS3PcdGet64(PcdS3LibCommBuffer);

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

    // Ready-to-lock, seen in SMM: at once when the SMM core installed it already, else at its
    // installation.
    EFI_GUID ReadyToLock = EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID;
    VOID* Interface = nullptr;
    if (mSmst->SmmLocateProtocol(&ReadyToLock, nullptr, &Interface) == EFI_SUCCESS) {
      QelS3SaveBootScriptLockNotify(&ReadyToLock, Interface, nullptr);
    } else {
      VOID* Registration = nullptr;
      if (mSmst->SmmRegisterProtocolNotify == nullptr ||
          mSmst->SmmRegisterProtocolNotify(&ReadyToLock, QelS3SaveBootScriptLockNotify, &Registration) !=
              EFI_SUCCESS ||
          Registration == nullptr) {
        ErrorHalt(kHaltLockEvent);
        DebugPrint(kQelS3DebugCategory, "QelS3SaveLib create BootScriptLock Event fail\n");
        return EFI_UNSUPPORTED;
      }
      mBootScriptLockRegistration = Registration;
    }

    // The close, asked for at ready-to-boot by the image's boot-time run.
    EFI_HANDLE Handler = nullptr;
    const EFI_STATUS Status =
        mSmst->SmiHandlerRegister == nullptr
            ? EFI_UNSUPPORTED
            : mSmst->SmiHandlerRegister(QelS3SaveCloseTableHandler, &kQelS3CloseRequestGuid, &Handler);
    mCloseTableHandler = EfiError(Status) ? nullptr : Handler;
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

EFI_STATUS EFIAPI QelS3SaveBootScriptLockNotify(const EFI_GUID* Protocol, VOID* Interface, EFI_HANDLE Handle) {
  if (mDriverInert) return EFI_SUCCESS;  // a failed entry left the driver loaded: it touches nothing more
  if (mQelS3LibPrivateData != nullptr) mQelS3LibPrivateData[kQelS3PrivBootScriptLocked] = 1;
  return EFI_SUCCESS;
}

namespace {

VOID RefuseCloseRequest(const char* Message) {
  DebugPrint(kQelS3DebugCategory, Message);
  TestPoint(kTpCloseRequestRefused);
}

// The boot was handed to the OS: the SMM core installed its exit-boot-services notice.
bool BootHandedToOs() {
  EFI_GUID Guid = SMM_EXIT_BOOT_SERVICES_PROTOCOL_GUID;
  VOID* Interface = nullptr;
  return mSmst->SmmLocateProtocol(&Guid, nullptr, &Interface) == EFI_SUCCESS;
}

// The handler is taken back: no request is taken again this boot.
VOID TakeBackCloseHandler() {
  mQelS3CloseRequested = TRUE;
  if (mCloseTableHandler == nullptr || mSmst->SmiHandlerUnRegister == nullptr) return;
  if (mSmst->SmiHandlerUnRegister(mCloseTableHandler) == EFI_SUCCESS) {
    mCloseTableHandler = nullptr;
  } else {
    // It stays registered, and refuses every request (mQelS3CloseRequested).
    DebugPrint(kQelS3DebugCategory, "QelS3Lib close request handler stays registered\n");
  }
}

}  // namespace

EFI_STATUS EFIAPI QelS3SaveCloseTableHandler(EFI_HANDLE DispatchHandle, const VOID* Context, VOID* CommBuffer,
                                             UINTN* CommBufferSize) {
  if (mDriverInert) return EFI_SUCCESS;  // a failed entry left the driver loaded: it touches nothing more
  // The request comes from outside SMM: it is taken only whole (its size, given by the SMM core,
  // exactly that of a request), wholly inside a fixed communication buffer captured at
  // ready-to-lock, and only once. It carries no address; nothing in it is used beyond the
  // command, read once.
  if (mQelS3CloseRequested) {
    RefuseCloseRequest("QelS3Lib close request refused\n");
    return EFI_ACCESS_DENIED;
  }
  const UINT64 Address = PointerToAddress(CommBuffer);
  const bool WellFormed = CommBuffer != nullptr && CommBufferSize != nullptr &&
                          *CommBufferSize == kQelS3CloseRequestSize &&
                          IsFixedCommBuffer(Address, kQelS3CloseRequestSize) &&
                          QelS3SharedRead32(static_cast<const UINT8*>(CommBuffer) + kQelS3CloseRequestCommand) ==
                              kQelS3CloseRequestClose;
  if (!WellFormed) {
    RefuseCloseRequest("QelS3Lib close request refused\n");
    return EFI_ACCESS_DENIED;
  }
  // Before the boot script is locked nothing may end the table: refused, and the handler stays
  // for the request of its time.
  if (mQelS3LibPrivateData == nullptr || QelS3SharedRead8(mQelS3LibPrivateData + kQelS3PrivBootScriptLocked) != 1) {
    RefuseCloseRequest("QelS3Lib close request refused: boot script not locked\n");
    return EFI_ACCESS_DENIED;
  }
  // From here on the request is handled, whatever comes of it: one close per boot.
  TakeBackCloseHandler();
  if (BootHandedToOs()) {
    RefuseCloseRequest("QelS3Lib close request refused: boot handed to the OS\n");
    return EFI_ACCESS_DENIED;
  }
  return QelS3SaveCloseTable();
}

EFI_STATUS QelS3SaveCloseTable() {
  if (mDriverInert) return EFI_ACCESS_DENIED;
  DebugPrint(kQelS3DebugCategory, "QelS3SaveCloseTableCallBack\n");
  UINT8* Table = mQelS3LibPrivateData == nullptr
                     ? nullptr
                     : static_cast<UINT8*>(QelS3SharedReadPointer(mQelS3LibPrivateData + kQelS3PrivTable));
  if (Table == nullptr) {
    DebugPrint(kQelS3DebugCategory, "mQelS3LibPrivateData is NULL\n");
    return EFI_NOT_FOUND;
  }
  // A table already handed off was released: nothing may touch it again.
  if (QelS3SharedRead8(mQelS3LibPrivateData + kQelS3PrivTableClosed) != 0) return EFI_ALREADY_STARTED;
  QelS3TableView View;
  if (QelS3TableCheckAt(Table, &View) != kQelS3Success) return EFI_ABORTED;

  WriteLe16(View.Table + View.NextOffset, kQelS3TableEndMark);

  UINT8* Copy = static_cast<UINT8*>(AddressToPointer(mQelS3CommBuffer));
  if (Copy == nullptr) {
    ErrorHalt(kHaltNoCommBuffer);
    return EFI_NOT_FOUND;
  }
  // The copy for receivers that read PCD 542's buffer is written only where SMM may write
  // outside SMRAM: a fixed communication buffer (a buffer reaching into SMRAM would let whoever
  // set the token have SMM overwrite SMRAM; one in OS memory would be a store the OS decides).
  if (!IsFixedCommBuffer(mQelS3CommBuffer, kS3TableCloseMessageSize)) {
    DebugPrint(kQelS3DebugCategory, "QelS3Lib close message buffer is not a fixed communication buffer\n");
    TestPoint(kTpMessageBufferNotFixed);
    return EFI_ACCESS_DENIED;
  }
  // The message is built and delivered in SMRAM: the receiver reads PrivateData from memory no
  // one outside SMM can change.
  UINT8* Message = static_cast<UINT8*>(SmmAllocateBuffer(kS3TableCloseMessageSize));
  if (Message == nullptr) {
    DebugPrint(kQelS3DebugCategory, "QelS3Lib close message allocate fail\n");
    TestPoint(kTpCloseMessageNotAccepted);
    return EFI_OUT_OF_RESOURCES;
  }
  SetBytes(Message, 0, kS3TableCloseMessageSize);
  CopyBytes(Message + kS3CloseMsgHeaderGuid, &kS3TableCloseMessageGuid, sizeof(EFI_GUID));
  WriteLe64(Message + kS3CloseMsgMessageLength, kS3CloseMsgDataLength);
  WriteLe32(Message + kS3CloseMsgCommand, kS3CloseMsgCommandClose);
  WritePointer(Message + kS3CloseMsgPrivateData, mQelS3LibPrivateData);
  CopyBytes(Copy, Message, kS3TableCloseMessageSize);

  // Delivered as Communicate would deliver it: the receiver's handlers for the message's GUID,
  // given the data after the header and its length.
  UINTN Size = kS3CloseMsgDataLength;
  const EFI_STATUS Status =
      mSmst->SmiManage == nullptr
          ? EFI_NOT_FOUND
          : mSmst->SmiManage(&kS3TableCloseMessageGuid, nullptr, Message + kSmmCommunicateHeaderSize, &Size);
  SmmFreeBuffer(Message);
  if (Status == EFI_NOT_FOUND) {
    ErrorHalt(kHaltNoCommunication);
    DebugPrint(kQelS3DebugCategory, "QelS3SaveLib locate SmmCommunicationProtocol fail \n");
    return Status;
  }
  // Only a receiver that took the message has the table: otherwise it stays as it was, open.
  if (Status != EFI_SUCCESS) {
    DebugPrint(kQelS3DebugCategory, "QelS3Lib close message not accepted (%x), table stays open\n", Status);
    TestPoint(kTpCloseMessageNotAccepted);
    return Status;
  }
  mQelS3LibPrivateData[kQelS3PrivTableClosed] = 1;
  SmmFreeBuffer(Table);
  return EFI_SUCCESS;
}

bool QelS3SaveLibUnregister() {
  bool AllTakenBack = true;
  if (mBootScriptLockRegistration != nullptr) {
    EFI_GUID ReadyToLock = EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID;
    VOID* Registration = mBootScriptLockRegistration;
    // A null function takes back the registration.
    if (mSmst->SmmRegisterProtocolNotify(&ReadyToLock, nullptr, &Registration) != EFI_SUCCESS) {
      ErrorHalt(kHaltUnregisterLock);
      AllTakenBack = false;  // reached only with a debug environment: the notification stays
    }
    mBootScriptLockRegistration = nullptr;
  }
  if (mCloseTableHandler != nullptr) {
    if (mSmst->SmiHandlerUnRegister == nullptr || mSmst->SmiHandlerUnRegister(mCloseTableHandler) != EFI_SUCCESS) {
      ErrorHalt(kHaltUnregisterClose);
      AllTakenBack = false;
    }
    mCloseTableHandler = nullptr;
  }
  return AllTakenBack;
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
  mBootScriptLockRegistration = nullptr;
  mCloseTableHandler = nullptr;
  mQelS3CommBuffer = 0;
  mQelS3CloseRequested = FALSE;
  mQelS3Pcd = nullptr;
}
#endif

}  // namespace Quarl
