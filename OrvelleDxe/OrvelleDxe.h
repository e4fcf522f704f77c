// SPDX-License-Identifier: BSD-2-Clause-Patent
// Orvelle hub boot-time driver: module state and the routines of its start-up sequence.
// Driver code includes only project headers (the firmware build has no C++ library).
#pragma once

#include "Library/DebugPrint.h"
#include "Pi/DxeServices.h"
#include "Protocol/DevicePath.h"
#include "Protocol/Pcd.h"
#include "Protocol/S3SaveState.h"
#include "Protocol/StatusCode.h"
#include "Uefi.h"

namespace Orvelle {

// ---- Module state (set by the entry, read afterwards) ----
extern EFI_SYSTEM_TABLE* mSystemTable;
extern EFI_BOOT_SERVICES* mBootServices;
extern EFI_RUNTIME_SERVICES* mRuntimeServices;
extern PCD_PROTOCOL* mPcd;                         // located by the first GetHubName
extern EFI_STATUS_CODE_PROTOCOL* mStatusCode;      // located by the first ReportHubProgress
extern DXE_SERVICES* mDxeServices;                 // found by the first RegisterHubMmioRanges
extern UINT8* HubConfig;                           // the hub configuration block, or none
extern EFI_EVENT mDeviceListEvent;                 // device-list notification, when waiting
extern VOID* mDeviceListRegistration;
extern UINT64 mHubRangesAllocated;                // bit i: HubMmioRanges[i] allocated by us

// ---- Hub name and the gate ----
constexpr UINTN kHubNamePcdToken = 30;
constexpr CHAR16 kOrvelleHubName[] = u"Orvelle";
// The hub name held by the PCD, or none when the PCD protocol or the name is missing.
const CHAR16* GetHubName();
// Exact match, code unit by code unit up to and including the NUL. A missing name never matches.
BOOLEAN HubNameMatches(const CHAR16* Name, const CHAR16* Reference);

// ---- Progress report ----
constexpr EFI_STATUS_CODE_VALUE kHubProgressCode =
    EFI_COMPUTING_UNIT_CHIPSET | EFI_CHIPSET_PC_DXE_SB_INIT;  // 0x00061008
EFI_STATUS ReportHubProgress();

// ---- HubConfig block and Setup translation ----
constexpr UINTN kHubConfigSize = 185;
constexpr UINTN kHubConfigFirstPortsOffset = 23;   // 4 port-enable bytes, 0 = disabled
constexpr UINTN kHubConfigSecondPortsOffset = 27;  // 4 port-enable bytes, 0 = disabled
constexpr UINTN kHubConfigPortCount = 8;
constexpr UINTN kHubConfigOptionsOffset = 31;  // 20 bytes of hub options
constexpr UINTN kHubConfigOptionsSize = 20;
constexpr UINTN kHubConfigOptionByteOffset = 52;
constexpr UINTN kHubConfigNoSetupDataOffset = 69;  // NoSetupData
constexpr UINT8 kPortEnabled = 1;

constexpr CHAR16 kSetupVariableName[] = u"Setup";
constexpr UINTN kSetupVariableSize = 177;
constexpr UINTN kSetupPortsOffset = 71;    // 8 bytes, to HubConfig 23-30
constexpr UINTN kSetupOptionsOffset = 51;  // 20 bytes, to HubConfig 31-50
constexpr UINTN kSetupOptionByteOffset = 14;  // to HubConfig 52
// What a byte past the end of a shorter "Setup" variable reads as: enabled, never 0.
constexpr UINT8 kSetupMissingByte = kPortEnabled;

typedef VOID (*SetupTranslator)(EFI_RUNTIME_SERVICES* RuntimeServices, UINT8* Config,
                                const UINT8* SetupData);
VOID HubSetupTranslator(EFI_RUNTIME_SERVICES* RuntimeServices, UINT8* Config,
                        const UINT8* SetupData);
VOID CommonSetupTranslator(EFI_RUNTIME_SERVICES* RuntimeServices, UINT8* Config,
                           const UINT8* SetupData);
extern const SetupTranslator SetupTranslators[];  // ended by an empty entry
VOID TranslateSetup();

// ---- Port disables through the hub's index/data pair ----
constexpr UINT64 kPciExpressBase = 0xE0000000;
constexpr UINT32 kHubIndexRegister = 0xB8;  // device 0, function 0
constexpr UINT32 kHubDataRegister = 0xBC;
constexpr UINT64 HubPairAddress(UINT32 Bus, UINT32 Register) {
  return kPciExpressBase + (static_cast<UINT64>(Bus) << 20) + Register;
}
constexpr UINT32 kFirstPortGroupBus = 0x20;
constexpr UINT32 kFirstPortDisableRegister = 0x16D8012C;
constexpr UINT32 kSecondPortGroupBus = 0;
constexpr UINT32 kSecondPortDisableRegister = 0x16F8012C;
// The hub loses its registers in S3: every store of the port disables is also recorded in the
// platform's boot script, which the platform replays on resume. The S3 save-state protocol is
// optional: it is located once, before the first store, and without it (or when a record is
// refused) the driver says once that the disables will not survive S3.
extern EFI_S3_SAVE_STATE_PROTOCOL* mS3SaveState;
extern BOOLEAN mS3SaveStateLocated;
extern BOOLEAN mS3LossReported;
constexpr UINT64 kDebugWarn = 0x00000002;  // DebugPrint category of the driver's warnings
VOID ApplyPortDisables();

// ---- Hub MMIO ranges in the GCD memory map ----
struct HubMmioRange {
  UINT64 Base;
  UINT64 Length;
  UINT64 Type;        // GCD type; replaced by the map's type of the base before allocating
  UINT64 Attributes;  // all ones marks an I/O space entry
};
constexpr UINTN kHubMmioRangeCount = 12;
constexpr UINT64 kIoSpaceEntry = 0xFFFFFFFFFFFFFFFFull;
constexpr UINT64 kHubMmioAttributes = EFI_MEMORY_RUNTIME | EFI_MEMORY_UC;
constexpr UINT64 kHubMmioCapabilities =
    EFI_MEMORY_RUNTIME | EFI_MEMORY_WP | EFI_MEMORY_WB | EFI_MEMORY_WT | EFI_MEMORY_UC;
constexpr UINT64 kCacheAttributeRetryMask = 0xFFFFFFFFFFFFEFF0ull;
constexpr UINT64 kHubMmioSegmentAlignment = 0x1000;
extern HubMmioRange HubMmioRanges[kHubMmioRangeCount];
EFI_STATUS RegisterHubMmioRanges(EFI_HANDLE ImageHandle);
// The same work on any range table (the hub's table is one such table). When Allocated is
// given, bit i is set for each of the first 64 entries that this call allocated to the image.
EFI_STATUS RegisterMmioRangeTable(EFI_HANDLE ImageHandle, HubMmioRange* Table, UINTN Count,
                                  UINT64* Allocated = nullptr);
// Gives back the memory and I/O space of the entries marked in Allocated (an image that is
// unloaded must leave nothing in the map owned by it). Returns the first error, if any.
EFI_STATUS ReleaseMmioRangeTable(const HubMmioRange* Table, UINTN Count, UINT64 Allocated);
EFI_STATUS ReleaseHubMmioRanges();

// ---- Device list publication ----
struct HubDeviceEntry {
  const CHAR16* HubName;
  const CHAR16* DevicePathText;
};
constexpr UINTN kHubDeviceCount = 2;
constexpr UINTN kHubDeviceTableMax = 8;  // entries of a table beyond this are not looked at
extern const HubDeviceEntry HubDeviceTable[kHubDeviceCount];
VOID EFIAPI PublishDeviceList(EFI_EVENT Event, VOID* Context);
// The list update of PublishDeviceList for any device table (no event handling).
VOID PublishDeviceTable(const HubDeviceEntry* Table, UINTN Count);
// Keeps pending TPL_CALLBACK notifications (other publishers of the list among them) out
// while it lives: raises to TPL_CALLBACK, restores the caller's level at its end.
class CallbackTplSection {
 public:
  CallbackTplSection();
  ~CallbackTplSection();
  CallbackTplSection(const CallbackTplSection&) = delete;
  CallbackTplSection& operator=(const CallbackTplSection&) = delete;

 private:
  EFI_TPL Old_;
};
// Stores a new pointer array in the record (one 64-bit store), then its count.
VOID PublishListArray(UINT8* Record, VOID** Array, UINT8 Count);

#ifdef FW_HOST_BUILD
// Host build only: puts every module global of the driver back to its load-time value, so
// each test starts from a freshly loaded driver.
VOID ResetModuleState();
#endif

}  // namespace Orvelle

extern "C" EFI_STATUS EFIAPI OrvelleDxe(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
