// SPDX-License-Identifier: BSD-2-Clause-Patent
// Device list publication: appends the hub's controllers, named by device path text, to the
// platform's device list, at start-up or when the list's protocol is installed.
#include "DevicePathText/DevicePathBuffers.h"
#include "DevicePathText/DevicePathText.h"
#include "Library/ByteAccess.h"
#include "Library/BaseMemory.h"
#include "OrvelleDxe/OrvelleDxe.h"
#include "Protocol/DeviceList.h"

namespace Orvelle {

constinit const HubDeviceEntry HubDeviceTable[kHubDeviceCount] = {
    {kOrvelleHubName, u"PciRoot(0x0)/Pci(0x8,0x1)/Pci(0x0,0x3)"},
    {kOrvelleHubName, u"PciRoot(0x1)/Pci(0x8,0x1)/Pci(0x0,0x3)"},
};

// The record is read without a lock, possibly by code at a higher TPL: the array pointer goes
// in with one aligned 64-bit store (never byte by byte, which could show half a pointer), and
// the count is raised only after it, so a reader sees the old array and count, the new array
// with the old count, or both new. Kept out of line so the image can be checked for exactly
// these two stores.
__attribute__((noinline)) VOID PublishListArray(UINT8* Record, VOID** Array, UINT8 Count) {
  __atomic_store_n(reinterpret_cast<UINT64*>(Record + DEVICE_LIST_RECORD_ARRAY_OFFSET),
                   static_cast<UINT64>(reinterpret_cast<UINTN>(Array)), __ATOMIC_RELEASE);
  __atomic_store_n(Record + DEVICE_LIST_RECORD_COUNT_OFFSET, Count, __ATOMIC_RELEASE);
}

CallbackTplSection::CallbackTplSection() : Old_(mBootServices->RaiseTPL(TPL_CALLBACK)) {}
CallbackTplSection::~CallbackTplSection() { mBootServices->RestoreTPL(Old_); }

namespace {
// Frees the blocks of a publication that never reached the record.
VOID FreeUnpublished(EFI_DEVICE_PATH_PROTOCOL** Paths, UINTN PathCount, VOID** Entries,
                     UINTN EntryCount, VOID* Array) {
  for (UINTN J = 0; J < EntryCount; ++J) DevicePathText::FreeBuffer(Entries[J]);
  for (UINTN J = 0; J < PathCount; ++J) DevicePathText::FreeBuffer(Paths[J]);
  DevicePathText::FreeBuffer(Array);
}
}  // namespace

VOID PublishDeviceTable(const HubDeviceEntry* Table, UINTN Count) {
  if (Count > kHubDeviceTableMax) Count = kHubDeviceTableMax;
  const CHAR16* HubName = GetHubName();
  VOID* Interface = nullptr;
  EFI_GUID Guid = DEVICE_LIST_PROTOCOL_GUID;
  if (EfiError(mBootServices->LocateProtocol(&Guid, nullptr, &Interface)) || Interface == nullptr) {
    return;
  }
  UINT8* Record = static_cast<UINT8*>(Interface);
  // From the read of the count to the store of the new array, no other publisher's
  // notification may run (a pool call returning below TPL_CALLBACK would let one in, and its
  // entry would be lost under our array). Called from the entry or from the notification.
  CallbackTplSection Section;

  UINTN Matches = 0;
  for (UINTN I = 0; I < Count; ++I) {
    if (HubNameMatches(HubName, Table[I].HubName)) ++Matches;
  }
  const UINTN OldCount = Record[DEVICE_LIST_RECORD_COUNT_OFFSET];
  // The count is one byte: a list that cannot take every hub entry is left as it is, not wrapped.
  if (OldCount + Matches > DEVICE_LIST_MAX_ENTRIES) return;

  EFI_DEVICE_PATH_PROTOCOL* Paths[kHubDeviceTableMax] = {};
  UINTN N = 0;
  for (UINTN I = 0; I < Count; ++I) {
    if (!HubNameMatches(HubName, Table[I].HubName)) continue;
    DevicePathText::ConversionReport Report = {};
    // Kept even when the text gives no path.
    Paths[N++] = DevicePathText::ParseDevicePathTextWithReport(Table[I].DevicePathText, &Report);
    // A conversion the pool cut short may name a different device: publish nothing.
    if (Report.AllocationRefused) {
      FreeUnpublished(Paths, N, nullptr, 0, nullptr);
      return;
    }
  }

  const UINTN NewCount = OldCount + N;
  VOID** Array = static_cast<VOID**>(DevicePathText::AllocateBuffer(NewCount * sizeof(VOID*)));
  // The record stays as it was; the paths converted for it would be lost, so they go back.
  if (Array == nullptr) {
    FreeUnpublished(Paths, N, nullptr, 0, nullptr);
    return;
  }
  VOID* const* OldArray = static_cast<VOID* const*>(ReadPointer(Record + DEVICE_LIST_RECORD_ARRAY_OFFSET));
  for (UINTN I = 0; I < OldCount; ++I) Array[I] = OldArray[I];

  VOID* Entries[kHubDeviceTableMax] = {};
  for (UINTN J = 0; J < N; ++J) {
    UINT8* Entry = static_cast<UINT8*>(DevicePathText::AllocateBuffer(DEVICE_LIST_ENTRY_SIZE));
    // No entry block: publish nothing and free all this call allocated (array, entries, paths).
    if (Entry == nullptr) {
      FreeUnpublished(Paths, N, Entries, J, Array);
      return;
    }
    Entries[J] = Entry;
    Entry[DEVICE_LIST_ENTRY_KIND_OFFSET] = DEVICE_LIST_ENTRY_KIND_CONTROLLER;
    WriteLe64(Entry + DEVICE_LIST_ENTRY_RESERVED_OFFSET, 0);
    WritePointer(Entry + DEVICE_LIST_ENTRY_DEVICE_PATH_OFFSET, Paths[J]);
    Array[OldCount + J] = Entry;
  }

  PublishListArray(Record, Array, static_cast<UINT8>(NewCount));
}

VOID EFIAPI PublishDeviceList(EFI_EVENT Event, VOID* Context) {
  PublishDeviceTable(HubDeviceTable, kHubDeviceCount);
  if (Event != nullptr) {
    mBootServices->CloseEvent(Event);
    if (Event == mDeviceListEvent) mDeviceListEvent = nullptr;
  }
}

}  // namespace Orvelle
