// SPDX-License-Identifier: BSD-2-Clause-Patent
// The boot-time run of the image: the firmware dispatches the same image once more as a
// boot-time driver, outside SMRAM. That copy only learns of ready-to-boot and asks the SMM run,
// through SMM communication, to close the S3 save table. It has globals of its own (in this
// copy of the image) and reads nothing in SMRAM: the request carries a command and no address.
#include "Library/BaseMemory.h"
#include "Library/ByteAccess.h"
#include "Protocol/SmmCommunication.h"
#include "QuarlSmm/S3SaveTable/S3SaveTable.h"

namespace Quarl {

EFI_EVENT mCloseRequestEvent = nullptr;

namespace {

EFI_BOOT_SERVICES* mCloseRequestBootServices = nullptr;  // this run's boot services

constexpr UINT32 kHaltNoCommunication = 0xA0840;
constexpr UINTN kCloseRequestBufferSize = kSmmCommunicateHeaderSize + kQelS3CloseRequestSize;

}  // namespace

EFI_STATUS QelS3CloseRequesterEntry(EFI_SYSTEM_TABLE* SystemTable) {
  mCloseRequestBootServices = SystemTable->BootServices;
  EFI_EVENT Event = nullptr;
  const EFI_STATUS Status =
      mCloseRequestBootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, QelS3CloseRequestCallBack, nullptr,
                                               &EFI_EVENT_GROUP_READY_TO_BOOT, &Event);
  if (EfiError(Status)) {
    DebugPrint(kQelS3DebugCategory, "QelS3SaveLib create CloseTable Event fail\n");
    return Status;
  }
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
    return;
  }
  // The request in boot-time pool: header, then the command and four zero bytes.
  VOID* Buffer = nullptr;
  if (EfiError(Bs->AllocatePool(EfiBootServicesData, kCloseRequestBufferSize, &Buffer)) || Buffer == nullptr) {
    DebugPrint(kQelS3DebugCategory, "QelS3SaveLib close request allocate fail\n");
    return;
  }
  UINT8* Request = static_cast<UINT8*>(Buffer);
  SetBytes(Request, 0, kCloseRequestBufferSize);
  CopyBytes(Request, &kQelS3CloseRequestGuid, sizeof(EFI_GUID));
  WriteLe64(Request + sizeof(EFI_GUID), kQelS3CloseRequestSize);
  WriteLe32(Request + kSmmCommunicateHeaderSize + kQelS3CloseRequestCommand, kQelS3CloseRequestClose);
  EFI_SMM_COMMUNICATION_PROTOCOL* Communication = static_cast<EFI_SMM_COMMUNICATION_PROTOCOL*>(Interface);
  UINTN Size = kCloseRequestBufferSize;
  // The status is not examined: the SMM run reports what it did with the request.
  Communication->Communicate(Communication, Request, &Size);
  Bs->FreePool(Buffer);
}

#ifdef FW_HOST_BUILD
VOID ResetCloseRequesterState() {
  mCloseRequestEvent = nullptr;
  mCloseRequestBootServices = nullptr;
}
#endif

}  // namespace Quarl
