// SPDX-License-Identifier: BSD-2-Clause-Patent
// Binary device path buffers on the boot-services pool.
#include "DevicePathText/DevicePathBuffers.h"

#include "DevicePathText/DevicePathText.h"
#include "Library/BaseMemory.h"

namespace DevicePathText {

namespace {

// Pool used by every allocation and free here; nullptr until SetBootServices, and AllocateBuffer
// then fails.
EFI_BOOT_SERVICES* mBootServices;
// Grows by one for each failed allocation and is never cleared outside ResetModuleState; callers
// compare readings taken before and after a step.
UINTN mRefusedAllocations;
// Holds at most one reason at a time: RefuseNode keeps the first and TakeNodeRefusal clears it.
NodeRefusal mNodeRefusal;

constexpr UINT64 MaxUint64 = 0xFFFFFFFFFFFFFFFFull;

// Only the end-entire subtype ends a path; end-instance nodes are walked like ordinary nodes.
bool IsEndOfPath(const UINT8* Node) {
  return Node[0] == END_DEVICE_PATH_TYPE && Node[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

}  // namespace

const UINT8 EndOfPathNode[4] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};

VOID SetBootServices(EFI_BOOT_SERVICES* BootServices) { mBootServices = BootServices; }

#ifdef FW_HOST_BUILD
VOID ResetModuleState() {
  mBootServices = nullptr;
  mRefusedAllocations = 0;
  mNodeRefusal = NodeRefusalNone;
}
#endif

VOID* AllocateBuffer(UINTN Size) {
  VOID* Buffer = nullptr;
  if (mBootServices == nullptr ||
      mBootServices->AllocatePool(EfiBootServicesData, Size, &Buffer) != EFI_SUCCESS ||
      Buffer == nullptr) {
    // Counted whether the pool is unset, refuses, or returns a null block.
    ++mRefusedAllocations;
    return nullptr;
  }
  return Buffer;
}

UINTN RefusedAllocationCount() { return mRefusedAllocations; }

EFI_DEVICE_PATH_PROTOCOL* RefuseNode(NodeRefusal Reason) {
  // A later refusal for the same node does not overwrite the first one.
  if (mNodeRefusal == NodeRefusalNone) mNodeRefusal = Reason;
  return nullptr;
}

NodeRefusal TakeNodeRefusal() {
  NodeRefusal Reason = mNodeRefusal;
  mNodeRefusal = NodeRefusalNone;
  return Reason;
}

VOID* AllocateCopy(UINTN Size, const VOID* Source) {
  VOID* Buffer = AllocateBuffer(Size);
  if (Buffer != nullptr) CopyBytes(Buffer, Source, Size);
  return Buffer;
}

VOID* GrowBuffer(UINTN OldSize, UINTN NewSize, VOID* OldBuffer) {
  VOID* Buffer = AllocateBuffer(NewSize);
  if (Buffer == nullptr) return nullptr;
  // Zero-filling first leaves bytes past OldSize zero when growing, e.g. OldSize 6 and NewSize 10
  // leave bytes 6 to 9 at 0.
  SetBytes(Buffer, 0, NewSize);
  if (OldBuffer != nullptr) {
    CopyBytes(Buffer, OldBuffer, OldSize < NewSize ? OldSize : NewSize);
    FreeBuffer(OldBuffer);
  }
  return Buffer;
}

VOID FreeBuffer(VOID* Buffer) {
  if (Buffer != nullptr && mBootServices != nullptr) mBootServices->FreePool(Buffer);
}

EFI_DEVICE_PATH_PROTOCOL* NewDeviceNode(UINT8 Type, UINT8 SubType, UINT16 Length) {
  // The 4-byte header alone needs Length 4; shorter gives nullptr with no refusal recorded.
  if (Length < 4) return nullptr;
  auto* Node = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(AllocateBuffer(Length));
  if (Node == nullptr) return nullptr;
  SetBytes(Node, 0, Length);
  Node->Type = Type;
  Node->SubType = SubType;
  SetNodeLength(Node, Length);
  return Node;
}

EFI_DEVICE_PATH_PROTOCOL* NewDeviceNodeOfSize(UINT8 Type, UINT8 SubType, UINTN Length) {
  // Only this size check records a reason, e.g. 0x10000 is refused as too long instead of being
  // truncated to 0.
  if (Length > 0xFFFF) return RefuseNode(NodeRefusalTooLong);
  return NewDeviceNode(Type, SubType, static_cast<UINT16>(Length));
}

bool DevicePathIsWellFormed(const EFI_DEVICE_PATH_PROTOCOL* Path) {
  if (Path == nullptr) return false;
  const UINT8* Node = NodeBytes(Path);
  UINT64 Total = 0;
  for (;;) {
    UINT16 Length = ReadLe16(Node + 2);
    // The end node must be exactly 4 bytes; its length is not added to Total.
    if (IsEndOfPath(Node)) return Length == 4;
    if (Length < 4) return false;
    if (Total > MaxUint64 - Length) return false;
    Total += Length;
    if (Total > MaxUint64 - 4) return false;
    // A media subtype 4 (file path) node must end in a 16-bit NUL in its last two bytes.
    if (Node[0] == MEDIA_DEVICE_PATH && Node[1] == 4 &&
        (Node[Length - 2] != 0 || Node[Length - 1] != 0)) {
      return false;
    }
    Node += Length;
  }
}

UINTN DevicePathByteSize(const EFI_DEVICE_PATH_PROTOCOL* Path) {
  if (!DevicePathIsWellFormed(Path)) return 0;
  const UINT8* Start = NodeBytes(Path);
  const UINT8* Node = Start;
  while (!IsEndOfPath(Node)) Node += ReadLe16(Node + 2);
  // Offset of the end node plus its 4 bytes, e.g. one 6-byte node gives 6 + 4 = 10.
  return static_cast<UINTN>(Node - Start) + ReadLe16(Node + 2);
}

EFI_DEVICE_PATH_PROTOCOL* CopyDevicePath(const EFI_DEVICE_PATH_PROTOCOL* Path) {
  UINTN Size = DevicePathByteSize(Path);
  // A malformed or null path measures 0, so no copy is made.
  if (Size == 0) return nullptr;
  return static_cast<EFI_DEVICE_PATH_PROTOCOL*>(AllocateCopy(Size, Path));
}

namespace {
// A copy of Path, or of the constant end-of-path node when Path is absent.
EFI_DEVICE_PATH_PROTOCOL* CopyPathOrEndNode(const EFI_DEVICE_PATH_PROTOCOL* Path) {
  return CopyDevicePath(Path != nullptr
                            ? Path
                            : reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(EndOfPathNode));
}
}  // namespace

EFI_DEVICE_PATH_PROTOCOL* JoinDevicePaths(const EFI_DEVICE_PATH_PROTOCOL* First,
                                          const EFI_DEVICE_PATH_PROTOCOL* Second) {
  // With First absent the result is a copy of Second, or a lone end node if both are absent.
  if (First == nullptr) return CopyPathOrEndNode(Second);
  if (Second == nullptr) return CopyDevicePath(First);
  UINTN FirstSize = DevicePathByteSize(First);
  UINTN SecondSize = DevicePathByteSize(Second);
  if (FirstSize == 0 || SecondSize == 0) return nullptr;
  // The second path is written over the first path's end node, e.g. 10 + 12 - 4 = 18 bytes.
  UINT8* Joined = static_cast<UINT8*>(AllocateBuffer(FirstSize + SecondSize - 4));
  if (Joined == nullptr) return nullptr;
  CopyBytes(Joined, First, FirstSize);
  CopyBytes(Joined + FirstSize - 4, Second, SecondSize);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(Joined);
}

EFI_DEVICE_PATH_PROTOCOL* AppendNodeToPath(const EFI_DEVICE_PATH_PROTOCOL* Path,
                                           const EFI_DEVICE_PATH_PROTOCOL* Node) {
  if (Node == nullptr) return CopyPathOrEndNode(Path);
  UINT16 Length = NodeLength(Node);
  if (Length < 4) return nullptr;
  // Computed in UINTN so 0xFFFF + 4 does not wrap a 16-bit value.
  UINT8* OneNodePath = static_cast<UINT8*>(AllocateBuffer(static_cast<UINTN>(Length) + 4));
  if (OneNodePath == nullptr) return nullptr;
  CopyBytes(OneNodePath, Node, Length);
  CopyBytes(OneNodePath + Length, EndOfPathNode, 4);
  EFI_DEVICE_PATH_PROTOCOL* Joined =
      JoinDevicePaths(Path, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(OneNodePath));
  // JoinDevicePaths copied the bytes, so the temporary one-node path can go whether or not the
  // join succeeded.
  FreeBuffer(OneNodePath);
  return Joined;
}

}  // namespace DevicePathText
