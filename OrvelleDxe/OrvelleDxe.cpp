// SPDX-License-Identifier: BSD-2-Clause-Patent
// Entry point of the Orvelle hub boot-time driver: the "Orvelle" gate, the progress report,
// the hub configuration block and the order of the hub's start-up steps.
#include "OrvelleDxe/OrvelleDxe.h"

#include "DevicePathText/DevicePathText.h"
#include "Library/BaseMemory.h"
#include "Protocol/DeviceList.h"

namespace Orvelle {

EFI_SYSTEM_TABLE* mSystemTable = nullptr;
EFI_BOOT_SERVICES* mBootServices = nullptr;
EFI_RUNTIME_SERVICES* mRuntimeServices = nullptr;
PCD_PROTOCOL* mPcd = nullptr;
EFI_STATUS_CODE_PROTOCOL* mStatusCode = nullptr;
UINT8* HubConfig = nullptr;
EFI_EVENT mDeviceListEvent = nullptr;
VOID* mDeviceListRegistration = nullptr;

const CHAR16* GetHubName() {
  if (mPcd == nullptr) {
    if (mBootServices == nullptr) return nullptr;
    VOID* Interface = nullptr;
    EFI_GUID Guid = PCD_PROTOCOL_GUID;
    if (EfiError(mBootServices->LocateProtocol(&Guid, nullptr, &Interface))) return nullptr;
    mPcd = static_cast<PCD_PROTOCOL*>(Interface);
  }
  // Without the PCD protocol or its name, the platform counts as one without the hub.
  if (mPcd == nullptr || mPcd->GetPtr == nullptr) return nullptr;
  return static_cast<const CHAR16*>(mPcd->GetPtr(kHubNamePcdToken));
}

BOOLEAN HubNameMatches(const CHAR16* Name, const CHAR16* Reference) {
  if (Name == nullptr || Reference == nullptr) return FALSE;
  for (UINTN I = 0;; ++I) {
    if (Name[I] != Reference[I]) return FALSE;
    if (Reference[I] == 0) return TRUE;
  }
}

EFI_STATUS ReportHubProgress() {
  if (mStatusCode == nullptr) {
    VOID* Interface = nullptr;
    EFI_GUID Guid = EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID;
    EFI_STATUS Status = mBootServices->LocateProtocol(&Guid, nullptr, &Interface);
    if (EfiError(Status)) return Status;
    if (Interface == nullptr) return EFI_NOT_FOUND;
    mStatusCode = static_cast<EFI_STATUS_CODE_PROTOCOL*>(Interface);
  }
  return mStatusCode->ReportStatusCode(EFI_PROGRESS_CODE, kHubProgressCode, 0, nullptr, nullptr);
}

namespace {
// Allocates HubConfig; its other bytes stay as the pool gave them.
VOID AllocateHubConfig() {
  VOID* Block = nullptr;
  if (EfiError(mBootServices->AllocatePool(EfiBootServicesData, kHubConfigSize, &Block)) ||
      Block == nullptr) {
    return;  // no block: the steps that need it are skipped, the rest of the start-up runs
  }
  HubConfig = static_cast<UINT8*>(Block);
  // Port bytes start "enabled": an option that no Setup data supplies never disables a port.
  SetBytes(HubConfig + kHubConfigFirstPortsOffset, kPortEnabled, kHubConfigPortCount);
}
}  // namespace

#ifdef FW_HOST_BUILD
VOID ResetModuleState() {
  mSystemTable = nullptr;
  mBootServices = nullptr;
  mRuntimeServices = nullptr;
  mPcd = nullptr;
  mStatusCode = nullptr;
  mDxeServices = nullptr;
  HubConfig = nullptr;
  mDeviceListEvent = nullptr;
  mDeviceListRegistration = nullptr;
  mHubRangesAllocated = 0;
  mS3SaveState = nullptr;
  mS3SaveStateLocated = FALSE;
  mS3LossReported = FALSE;
  // The first MMIO pass replaces each entry's type by the one the map records.
  for (HubMmioRange& Range : HubMmioRanges) Range.Type = EfiGcdMemoryTypeMemoryMappedIo;
}
#endif

}  // namespace Orvelle

using namespace Orvelle;

extern "C" EFI_STATUS EFIAPI OrvelleDxe(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  mSystemTable = SystemTable;
  mBootServices = SystemTable->BootServices;
  mRuntimeServices = SystemTable->RuntimeServices;
  DevicePathText::SetBootServices(SystemTable->BootServices);

  if (!HubNameMatches(GetHubName(), kOrvelleHubName)) return EFI_SUCCESS;

  ReportHubProgress();
  AllocateHubConfig();
  TranslateSetup();
  RegisterHubMmioRanges(ImageHandle);
  ApplyPortDisables();

  VOID* DeviceList = nullptr;
  EFI_GUID DeviceListGuid = DEVICE_LIST_PROTOCOL_GUID;
  if (!EfiError(mBootServices->LocateProtocol(&DeviceListGuid, nullptr, &DeviceList))) {
    PublishDeviceList(nullptr, nullptr);
    return EFI_SUCCESS;
  }
  EFI_STATUS Status = mBootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, PublishDeviceList,
                                                 nullptr, &mDeviceListEvent);
  if (!EfiError(Status)) {
    Status = mBootServices->RegisterProtocolNotify(&DeviceListGuid, mDeviceListEvent,
                                                   &mDeviceListRegistration);
    if (EfiError(Status)) {
      // An event that no installation can signal is of no use: give it back.
      mBootServices->CloseEvent(mDeviceListEvent);
      mDeviceListEvent = nullptr;
    }
  }
  // An error unloads the image: the map must not go on naming it as the owner of the hub's
  // ranges. Their attributes and the port-disable writes stay.
  if (EfiError(Status)) ReleaseHubMmioRanges();
  return Status;
}
