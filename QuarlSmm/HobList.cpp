// SPDX-License-Identifier: BSD-2-Clause-Patent
// HOB list lookup, collection of heap buffer HOBs into SMRAM heap blocks, and lookup of a
// heap buffer by handle.
#include "QuarlSmm/HobList.h"

#include "Library/BaseMemory.h"
#include "Library/ByteAccess.h"
#include "Pi/PiHob.h"
#include "Protocol/SmmAccess2.h"
#include "QuarlSmm/QuarlSmm.h"

namespace Quarl {

VOID* mHobList = nullptr;
HEAP_LIST_ENTRY* mHeapListHead = nullptr;
HeapListProtocol mHeapListProtocol = {};

namespace {
constexpr UINT8 kHeapKindBoot = 8;
constexpr UINT32 kHaltHeapBlockKind8 = 0x80211;
constexpr UINT32 kHaltHeapBlockOther = 0x80214;
constexpr UINT64 kHeapDebugCategory = 0x4000000000000ull;
}  // namespace

VOID* GetHobList() {
  if (mHobList != nullptr) return mHobList;
  if (mSystemTable == nullptr || mSystemTable->ConfigurationTable == nullptr) return nullptr;
  for (UINTN I = 0; I < mSystemTable->NumberOfTableEntries; ++I) {
    const EFI_CONFIGURATION_TABLE& Entry = mSystemTable->ConfigurationTable[I];
    if (GuidEqual(&Entry.VendorGuid, &EFI_HOB_LIST_GUID)) {
      mHobList = Entry.VendorTable;
      return mHobList;
    }
  }
  return nullptr;
}

VOID CollectHeapHobs() {
  const UINT8* Hob = static_cast<const UINT8*>(GetHobList());
  if (Hob == nullptr) return;
  for (;;) {
    const UINT16 Type = ReadLe16(Hob + kHobTypeOffset);
    const UINT16 Length = ReadLe16(Hob + kHobLengthOffset);
    if (Type == EFI_HOB_TYPE_END_OF_HOB_LIST) break;
    // A HOB shorter than its own header cannot be stepped over: the walk stops there.
    if (Length < kHobGenericHeaderSize) break;
    if (Type == EFI_HOB_TYPE_GUID_EXTENSION && Length >= kHobGuidDataOffset + kHeapBufferHeaderSize &&
        BytesEqual(Hob + kHobGuidNameOffset, &HEAP_HOB_GUID, sizeof(EFI_GUID))) {
      const UINT8* Header = Hob + kHobGuidDataOffset;
      const UINT32 Size = ReadLe32(Header + kHeapHdrBufferSize);
      const UINTN Room = Length - kHobGuidDataOffset - kHeapBufferHeaderSize;
      // A heap HOB whose payload runs past the HOB is skipped: nothing is copied from beyond it.
      if (ReadLe32(Header + kHeapHdrSignature) == kHeapSignature && Header[kHeapHdrCollect] == 1 &&
          Size <= Room) {
        UINT8* Block = nullptr;
        if (AddHeapBlock(Header, &Block) == EFI_SUCCESS && Block != nullptr && Size != 0) {
          CopyBytes(Block + kHeapBlockPayload, Header + kHeapBufferHeaderSize, Size);
        }
      }
    }
    Hob += Length;
  }
}

EFI_STATUS AddHeapBlock(const UINT8* Header, UINT8** Block) {
  const UINT32 Size = ReadLe32(Header + kHeapHdrBufferSize);
  UINT8* New = static_cast<UINT8*>(SmmAllocateBuffer(static_cast<UINTN>(Size) + kHeapBlockPayload));
  *Block = New;
  if (New == nullptr) {
    ErrorHalt(Header[kHeapHdrKind] == kHeapKindBoot ? kHaltHeapBlockKind8 : kHaltHeapBlockOther);
    return EFI_UNSUPPORTED;
  }
  CopyBytes(New + kHeapBlockHeader, Header, kHeapBufferHeaderSize);
  HEAP_LIST_ENTRY* Entry = reinterpret_cast<HEAP_LIST_ENTRY*>(New);
  HEAP_LIST_ENTRY* Head = mHeapListHead;
  Entry->ForwardLink = Head;
  Entry->BackLink = Head->BackLink;
  Head->BackLink->ForwardLink = Entry;
  Head->BackLink = Entry;
  return EFI_SUCCESS;
}

// The most blocks the SMRAM ranges could hold (32 bytes each at the least): a walk that takes
// more steps is going round a loop.
UINT64 HeapWalkLimit() {
  UINT64 Limit = 0;
  for (UINT64 I = 0; mSmramRanges != nullptr && I < mSmramRangeCount; ++I) {
    Limit += mSmramRanges[I].PhysicalSize / kHeapBlockPayload;
  }
  return Limit;
}

UINTN FindHeapBuffer(HeapBufferQuery* Query) {
  HEAP_LIST_ENTRY* Head = mHeapListHead;
  // Another driver's list is followed only from a head inside SMRAM (the driver's own head is
  // its module data), only through blocks inside SMRAM, and for at most HeapWalkLimit steps;
  // a link that fails ends the walk as if the list ended there.
  if (Head != nullptr && (Head == &mHeapListProtocol.Head ||
                          IsBufferInSmram(reinterpret_cast<UINTN>(Head), sizeof(HEAP_LIST_ENTRY)))) {
    const UINT64 Limit = HeapWalkLimit();
    UINT64 Steps = 0;
    for (HEAP_LIST_ENTRY* E = Head->ForwardLink; E != Head; E = E->ForwardLink) {
      if (E == nullptr || ++Steps > Limit || !IsBufferInSmram(reinterpret_cast<UINTN>(E), kHeapBlockPayload)) {
        DebugPrint(kHeapDebugCategory, "Heap list link outside SMRAM or in a loop, lookup ended\n");
        break;
      }
      const UINT8* Block = reinterpret_cast<const UINT8*>(E);
      const UINT8* Header = Block + kHeapBlockHeader;
      if (ReadLe32(Header + kHeapHdrBufferHandle) == Query->BufferHandle &&
          ReadLe32(Header + kHeapHdrSignature) == kHeapSignature) {
        const UINT32 Size = ReadLe32(Header + kHeapHdrBufferSize);
        // A block whose payload runs out of SMRAM is no buffer to hand out. The whole block is
        // checked, so an empty payload at the very end of SMRAM still counts as inside it.
        if (!IsBufferInSmram(reinterpret_cast<UINTN>(Block), static_cast<UINT64>(kHeapBlockPayload) + Size)) break;
        Query->BufferPointer = static_cast<UINT64>(reinterpret_cast<UINTN>(Block + kHeapBlockPayload));
        Query->BufferSize = Size;
        return kHeapBufferFound;
      }
    }
  }
  Query->BufferPointer = 0;
  Query->BufferSize = 0;
  return kHeapBufferNotFound;
}

BOOLEAN DebugChannelBuffer(UINT64* Address, UINT32* Size) {
  HeapBufferQuery Query = {kDebugChannelBufferHandle, 0, 0};
  if (FindHeapBuffer(&Query) != kHeapBufferFound) return FALSE;
  // A payload too short to hold the signature word is not the channel's buffer.
  if (Query.BufferSize < sizeof(UINT32)) return FALSE;
  const UINT8* Payload = reinterpret_cast<const UINT8*>(static_cast<UINTN>(Query.BufferPointer));
  if (ReadLe32(Payload) != kDebugChannelSignature) return FALSE;
  *Address = Query.BufferPointer;
  if (Size != nullptr) *Size = Query.BufferSize;
  return TRUE;
}

}  // namespace Quarl
