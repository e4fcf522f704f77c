// SPDX-License-Identifier: BSD-2-Clause-Patent
// HOB list lookup and the heap buffers handed over in heap buffer HOBs: collected into SMRAM
// blocks on a list published through HeapListProtocol (or another driver's list, joined),
// and found by their handle.
#pragma once

#include "Protocol/HeapList.h"
#include "Uefi.h"

namespace Quarl {

constexpr UINT32 kDebugChannelBufferHandle = 0xA014;
constexpr UINT32 kDebugChannelSignature = 0xDB1099CC;

extern VOID* mHobList;                        // cached after the first successful lookup
extern HEAP_LIST_ENTRY* mHeapListHead;        // the list in use: the driver's own or another's
extern HeapListProtocol mHeapListProtocol;    // the driver's own instance

// Results of FindHeapBuffer.
constexpr UINTN kHeapBufferFound = 0;
constexpr UINTN kHeapBufferNotFound = 2;

VOID* GetHobList();
VOID CollectHeapHobs();
// Header: a HeapBufferHeader (16 bytes). Block: receives the new block's address (null when
// none could be allocated).
EFI_STATUS AddHeapBlock(const UINT8* Header, UINT8** Block);
UINTN FindHeapBuffer(HeapBufferQuery* Query);
// The debug-register channel's buffer (handle 0xA014, first word 0xDB1099CC): its payload
// address and size.
BOOLEAN DebugChannelBuffer(UINT64* Address, UINT32* Size);

}  // namespace Quarl
