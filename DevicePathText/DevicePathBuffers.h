// SPDX-License-Identifier: BSD-2-Clause-Patent
// Binary device path buffers: pool blocks, node creation, measuring, copying and joining.
// Every result is a new pool block owned by the caller (free it with FreeBuffer); no
// operation changes or frees its inputs, except GrowBuffer which frees the old block.
#pragma once

#include "Library/ByteAccess.h"
#include "Protocol/DevicePath.h"
#include "Uefi.h"

namespace DevicePathText {

// The constant end-of-path node, 7F FF 04 00.
extern const UINT8 EndOfPathNode[4];

VOID* AllocateBuffer(UINTN Size);
VOID* AllocateCopy(UINTN Size, const VOID* Source);
// New zero-filled block of NewSize holding the first min(OldSize, NewSize) bytes of
// OldBuffer, which is then freed. On failure returns nothing and OldBuffer stays as it was.
VOID* GrowBuffer(UINTN OldSize, UINTN NewSize, VOID* OldBuffer);
VOID FreeBuffer(VOID* Buffer);
// Allocations the pool has refused so far; a conversion compares it before and after to know
// whether its result is complete.
UINTN RefusedAllocationCount();

// Why the node text being converted gave no node. A parser that refuses its text records the
// reason (the first one recorded for a node stands); the reporting conversion names it.
enum NodeRefusal : UINT8 {
  NodeRefusalNone = 0,
  NodeRefusalTooLong,        // the node would not fit its 16-bit Length
  NodeRefusalWideCharacter,  // a character above U+00FF for a field of 8-bit characters
};
// Records Reason for the current node and returns nothing, for `return RefuseNode(...)`.
EFI_DEVICE_PATH_PROTOCOL* RefuseNode(NodeRefusal Reason);
// The reason recorded since the last call (NodeRefusalNone if none), cleared.
NodeRefusal TakeNodeRefusal();

// Zero-filled node with its header set; nothing when Length < 4 or the pool refuses.
EFI_DEVICE_PATH_PROTOCOL* NewDeviceNode(UINT8 Type, UINT8 SubType, UINT16 Length);
// As NewDeviceNode, but also nothing when Length does not fit the 16-bit Length field.
EFI_DEVICE_PATH_PROTOCOL* NewDeviceNodeOfSize(UINT8 Type, UINT8 SubType, UINTN Length);

bool DevicePathIsWellFormed(const EFI_DEVICE_PATH_PROTOCOL* Path);
UINTN DevicePathByteSize(const EFI_DEVICE_PATH_PROTOCOL* Path);
EFI_DEVICE_PATH_PROTOCOL* CopyDevicePath(const EFI_DEVICE_PATH_PROTOCOL* Path);
EFI_DEVICE_PATH_PROTOCOL* JoinDevicePaths(const EFI_DEVICE_PATH_PROTOCOL* First,
                                          const EFI_DEVICE_PATH_PROTOCOL* Second);
EFI_DEVICE_PATH_PROTOCOL* AppendNodeToPath(const EFI_DEVICE_PATH_PROTOCOL* Path,
                                           const EFI_DEVICE_PATH_PROTOCOL* Node);

// Node header and byte access.
inline UINT16 NodeLength(const EFI_DEVICE_PATH_PROTOCOL* Node) { return ReadLe16(Node->Length); }
inline VOID SetNodeLength(EFI_DEVICE_PATH_PROTOCOL* Node, UINT16 Length) {
  WriteLe16(Node->Length, Length);
}
inline UINT8* NodeBytes(EFI_DEVICE_PATH_PROTOCOL* Node) { return reinterpret_cast<UINT8*>(Node); }
inline const UINT8* NodeBytes(const EFI_DEVICE_PATH_PROTOCOL* Node) {
  return reinterpret_cast<const UINT8*>(Node);
}

}  // namespace DevicePathText
