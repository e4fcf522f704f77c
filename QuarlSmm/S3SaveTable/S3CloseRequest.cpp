// SPDX-License-Identifier: BSD-2-Clause-Patent
// The boot-time run of the image: the firmware dispatches the same image once more as a
// boot-time driver, outside SMRAM. That copy only learns of ready-to-boot and asks the SMM run,
// through SMM communication, to close the S3 save table. It has globals of its own (in this
// copy of the image) and reads nothing in SMRAM: the request carries a command and no address.
// The request's buffer is allocated at the entry, before SMRAM is locked, as runtime-services
// data: a hardened SMM core and the SMM run take communication buffers only in memory the OS
// never takes for itself, captured at ready-to-lock. Runtime-services data is the type every
// platform's pool serves and the OS keeps as firmware's for good; the buffer is released once
// the request was sent (the SMM run takes one request a boot, so nothing is lost).
#include "Library/BaseMemory.h"
#include "Library/ByteAccess.h"
#include "Protocol/SmmCommunication.h"
#include "QuarlSmm/S3SaveTable/S3SaveTable.h"

namespace Quarl {

EFI_EVENT mCloseRequestEvent = nullptr;

namespace {

EFI_BOOT_SERVICES* mCloseRequestBootServices = nullptr;  // this run's boot services
UINT8* mCloseRequestBuffer = nullptr;  // allocated at the entry, in a fixed communication buffer type

constexpr UINT32 kHaltNoCommunication = 0xA0840;
constexpr UINT32 kTpCloseRequestFailed = 0xA0849;
constexpr EFI_MEMORY_TYPE kCloseRequestMemoryType = EfiRuntimeServicesData;
constexpr UINTN kCloseRequestBufferSize = kSmmCommunicateHeaderSize + kQelS3CloseRequestSize;

}  // namespace

EFI_STATUS QelS3CloseRequesterEntry(EFI_SYSTEM_TABLE* SystemTable) {
  mCloseRequestBootServices = SystemTable->BootServices;
  // Without the buffer no request can be sent: the entry fails, and the report says so.
  VOID* Buffer = nullptr;
  if (EfiError(mCloseRequestBootServices->AllocatePool(kCloseRequestMemoryType, kCloseRequestBufferSize, &Buffer)) ||
      Buffer == nullptr) {
    DebugPrint(kQelS3DebugCategory, "QelS3SaveLib close request allocate fail\n");
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_EVENT Event = nullptr;
  const EFI_STATUS Status =
      mCloseRequestBootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, QelS3CloseRequestCallBack, nullptr,
                                               &EFI_EVENT_GROUP_READY_TO_BOOT, &Event);
  if (EfiError(Status)) {
    DebugPrint(kQelS3DebugCategory, "QelS3SaveLib create CloseTable Event fail\n");
    mCloseRequestBootServices->FreePool(Buffer);
    return Status;
  }
  mCloseRequestBuffer = static_cast<UINT8*>(Buffer);
  mCloseRequestEvent = Event;
  return EFI_SUCCESS;
}

VOID EFIAPI QelS3CloseRequestCallBack(EFI_EVENT Event, VOID* Context) {
  EFI_BOOT_SERVICES* Bs = mCloseRequestBootServices;
  if (Event != nullptr) {
    Bs->CloseEvent(Event);
    if (Event == mCloseRequestEvent) mCloseRequestEvent = nullptr;
  }
  EFI_GUID CommunicationGuid = EFI_SMM_COMMUNICATION_PROTOCOL_GUID;
  VOID* Interface = nullptr;
  if (Bs->LocateProtocol(&CommunicationGuid, nullptr, &Interface) != EFI_SUCCESS) {
    ErrorHalt(kHaltNoCommunication);
  }
  if (Interface == nullptr) {
    DebugPrint(kQelS3DebugCategory, "QelS3SaveLib locate SmmCommunicationProtocol fail \n");
    // Nothing can be sent this boot: the buffer goes back.
    if (mCloseRequestBuffer != nullptr) Bs->FreePool(mCloseRequestBuffer);
    mCloseRequestBuffer = nullptr;
    return;
  }
  // The request in the buffer allocated at the entry: header, then the command and four zero bytes.
  UINT8* Request = mCloseRequestBuffer;
  if (Request == nullptr) return;  // sent already
  SetBytes(Request, 0, kCloseRequestBufferSize);
  CopyBytes(Request, &kQelS3CloseRequestGuid, sizeof(EFI_GUID));
  WriteLe64(Request + sizeof(EFI_GUID), kQelS3CloseRequestSize);
  WriteLe32(Request + kSmmCommunicateHeaderSize + kQelS3CloseRequestCommand, kQelS3CloseRequestClose);
  EFI_SMM_COMMUNICATION_PROTOCOL* Communication = static_cast<EFI_SMM_COMMUNICATION_PROTOCOL*>(Interface);
  UINTN Size = kCloseRequestBufferSize;
  // The SMM run's answer: only EFI_SUCCESS means the table was handed off.
  const EFI_STATUS Status = Communication->Communicate(Communication, Request, &Size);
  if (Status != EFI_SUCCESS) {
    DebugPrint(kQelS3DebugCategory, "QelS3SaveLib close request failed: %x\n", Status);
    TestPoint(kTpCloseRequestFailed);
  }
  mCloseRequestBuffer = nullptr;
  Bs->FreePool(Request);
}

#ifdef FW_HOST_BUILD
VOID ResetCloseRequesterState() {
  mCloseRequestEvent = nullptr;
  mCloseRequestBootServices = nullptr;
  mCloseRequestBuffer = nullptr;
}
#endif

}  // namespace Quarl
