// SPDX-License-Identifier: BSD-2-Clause-Patent
// Text to device path conversion: cutting a path text into node texts, keyword dispatch,
// file path nodes and the generic typed nodes.
#include "DevicePathText/DevicePathBuffers.h"
#include "DevicePathText/DevicePathText.h"
#include "DevicePathText/NodeParsers.h"
#include "DevicePathText/TextScanning.h"
#include "Library/BaseMemory.h"

namespace DevicePathText {

namespace {

constexpr UINTN MaxNodeLength = 0xFFFF;

// The path under construction. Appending a node gives exactly the path AppendNodeToPath
// would give (including "nothing" when the node breaks the path rules or memory runs out),
// but the path grows in place with doubling capacity so a long text converts in linear time.
struct PathUnderConstruction {
  UINT8* Buffer = nullptr;
  UINTN Capacity = 0;
  UINTN Size = 0;  // bytes up to and including the end-of-path node; 0 = no path

  bool Reserve(UINTN Needed) {
    if (Needed <= Capacity) return true;
    UINTN NewCapacity = Capacity * 2 > Needed ? Capacity * 2 : Needed;
    UINT8* Grown = static_cast<UINT8*>(AllocateBuffer(NewCapacity));
    if (Grown == nullptr) return false;
    CopyBytes(Grown, Buffer, Size);
    FreeBuffer(Buffer);
    Buffer = Grown;
    Capacity = NewCapacity;
    return true;
  }

  // The path is lost, as when an append yields nothing.
  VOID Drop() { Size = 0; }

  VOID Release() {
    FreeBuffer(Buffer);
    Buffer = nullptr;
    Capacity = 0;
    Size = 0;
  }

  VOID AppendNothing() {
    if (Size != 0) return;
    if (!Reserve(4)) return;
    CopyBytes(Buffer, EndOfPathNode, 4);
    Size = 4;
  }

  // False when the node breaks the path rules (the path before it is then lost).
  bool Append(const EFI_DEVICE_PATH_PROTOCOL* Node) {
    if (Node == nullptr) {
      AppendNothing();
      return true;
    }
    // Size of the node followed by an end-of-path node, as a path of its own; 0 when that
    // path is not well formed.
    const UINT8* Bytes = NodeBytes(Node);
    UINT16 Length = NodeLength(Node);
    UINTN OneNodeSize;
    if (Length < 4) {
      OneNodeSize = 0;
    } else if (Bytes[0] == END_DEVICE_PATH_TYPE && Bytes[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      OneNodeSize = Length == 4 ? 4 : 0;
    } else if (Bytes[0] == MEDIA_DEVICE_PATH && Bytes[1] == 4 &&
               (Bytes[Length - 2] != 0 || Bytes[Length - 1] != 0)) {
      OneNodeSize = 0;
    } else {
      OneNodeSize = static_cast<UINTN>(Length) + 4;
    }
    if (OneNodeSize == 0) {
      Drop();
      return false;
    }
    UINTN Offset = Size == 0 ? 0 : Size - 4;
    if (!Reserve(Offset + OneNodeSize)) {
      // Out of memory: the append yields nothing and the old path is released.
      Release();
      return true;
    }
    if (OneNodeSize == 4) {
      CopyBytes(Buffer + Offset, EndOfPathNode, 4);
    } else {
      CopyBytes(Buffer + Offset, Bytes, Length);
      CopyBytes(Buffer + Offset + Length, EndOfPathNode, 4);
    }
    Size = Offset + OneNodeSize;
    return true;
  }

  // Hands over the path in a block of exactly its size (the larger block when no exact one
  // can be had: its bytes are the same path), or nothing.
  EFI_DEVICE_PATH_PROTOCOL* Finish() {
    UINT8* Result = nullptr;
    if (Size != 0) {
      Result = Size == Capacity ? Buffer : static_cast<UINT8*>(AllocateCopy(Size, Buffer));
      if (Result == nullptr) Result = Buffer;
    }
    if (Result == Buffer) Buffer = nullptr;
    Release();
    return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(Result);
  }
};

bool IsNodeSeparator(CHAR16 Char) {
  return Char == u'/' || Char == u',' || Char == u'(' || Char == u')';
}

UINTN TextLength(const CHAR16* Text) {
  UINTN Length = 0;
  while (Text[Length] != 0) ++Length;
  return Length;
}

CHAR16* CopyText(const CHAR16* Text, UINTN Length) {
  CHAR16* Copy = static_cast<CHAR16*>(AllocateBuffer((Length + 1) * sizeof(CHAR16)));
  if (Copy == nullptr) return nullptr;
  CopyBytes(Copy, Text, Length * sizeof(CHAR16));
  Copy[Length] = 0;
  return Copy;
}

}  // namespace

EFI_DEVICE_PATH_PROTOCOL* ParseDevicePathText(const CHAR16* Text) {
  return ParseDevicePathTextWithReport(Text, nullptr);
}

namespace {
VOID Note(ConversionReport* Report, ConversionProblem Problem, const CHAR16* NodeText,
          UINTN Length, UINTN Kept) {
  if (Report != nullptr && Report->OnProblem != nullptr) {
    Report->OnProblem(Report->Context, Problem, NodeText, Length, Kept);
  }
}

VOID Note(ConversionReport* Report, ConversionProblem Problem, const CHAR16* NodeText,
          UINTN Length) {
  Note(Report, Problem, NodeText, Length, Length);
}

ConversionProblem ProblemOf(NodeRefusal Refusal) {
  switch (Refusal) {
    case NodeRefusalTooLong:
      return ConversionNodeTooLong;
    case NodeRefusalWideCharacter:
      return ConversionNodeWideCharacter;
    default:
      return ConversionNodeNotConverted;
  }
}
}  // namespace

EFI_DEVICE_PATH_PROTOCOL* ParseDevicePathTextWithReport(const CHAR16* Text,
                                                        ConversionReport* Report) {
  if (Report != nullptr) Report->AllocationRefused = FALSE;
  if (Text == nullptr || Text[0] == 0) return nullptr;
  const UINTN RefusedAtStart = RefusedAllocationCount();
  PathUnderConstruction Path;
  Path.AppendNothing();
  CHAR16* Copy = CopyText(Text, TextLength(Text));
  if (Path.Size == 0 || Copy == nullptr) {
    FreeBuffer(Copy);
    Path.Release();
    if (Report != nullptr) Report->AllocationRefused = TRUE;
    Note(Report, ConversionOutOfResources, Text, TextLength(Text));
    return nullptr;
  }
  CHAR16* Cursor = Copy;
  while (*Cursor != 0) {
    while (IsNodeSeparator(*Cursor)) ++Cursor;
    CHAR16* NodeText = Cursor;
    INT64 Depth = 0;
    bool ClosesNothing = false;  // a ')' took the depth below 0
    CHAR16* End = Cursor;
    for (; *End != 0; ++End) {
      if (*End == u'(') {
        ++Depth;
      } else if (*End == u')') {
        --Depth;
        ClosesNothing = ClosesNothing || Depth < 0;
      } else if (Depth == 0 && (*End == u',' || *End == u'/')) {
        break;
      }
    }
    if (*End == 0 && Depth != 0) {
      Note(Report, ConversionUnbalanced, NodeText, static_cast<UINTN>(End - NodeText));
      break;
    }
    bool EndsInstance = *End == u',';
    const UINTN NodeTextLength = static_cast<UINTN>(End - NodeText);
    if (*End != 0) {
      *End = 0;
      Cursor = End + 1;
    } else {
      Cursor = End;
    }
    const UINTN RefusedBefore = RefusedAllocationCount();
    TakeNodeRefusal();
    NodeTextLeftover Leftover = {NodeTextLength, NodeTextLength};
    EFI_DEVICE_PATH_PROTOCOL* Node =
        ParseDeviceNodeTextWithLeftover(NodeText, Report != nullptr ? &Leftover : nullptr);
    const NodeRefusal Refusal = TakeNodeRefusal();
    const bool Kept = Path.Append(Node);
    FreeBuffer(Node);
    if (EndsInstance) {
      EFI_DEVICE_PATH_PROTOCOL* EndOfInstance =
          NewDeviceNode(END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, 4);
      Path.Append(EndOfInstance);
      FreeBuffer(EndOfInstance);
    }
    if (RefusedAllocationCount() != RefusedBefore) {
      Note(Report, ConversionOutOfResources, NodeText, NodeTextLength);
    } else if (Node == nullptr && NodeTextLength != 0) {
      Note(Report, ProblemOf(Refusal), NodeText, NodeTextLength);
    } else if (!Kept) {
      Note(Report, ConversionNodeBreaksPath, NodeText, NodeTextLength);
    }
    // Parts of the node text the node did not take; nothing more to say of a node refused.
    if (ClosesNothing) {
      const UINTN Taken = Leftover.UnreadFrom < Leftover.AfterArgumentsFrom ? Leftover.UnreadFrom
                                                                           : Leftover.AfterArgumentsFrom;
      Note(Report, ConversionUnbalancedClose, NodeText, NodeTextLength, Taken);
    } else if (Node != nullptr) {
      if (Leftover.UnreadFrom < NodeTextLength) {
        Note(Report, ConversionArgumentsUnread, NodeText, NodeTextLength, Leftover.UnreadFrom);
      }
      if (Leftover.AfterArgumentsFrom < NodeTextLength) {
        Note(Report, ConversionTextAfterArguments, NodeText, NodeTextLength,
             Leftover.AfterArgumentsFrom);
      }
    }
  }
  FreeBuffer(Copy);
  EFI_DEVICE_PATH_PROTOCOL* Result = Path.Finish();
  if (Report != nullptr && RefusedAllocationCount() != RefusedAtStart) {
    Report->AllocationRefused = TRUE;
  }
  return Result;
}

EFI_DEVICE_PATH_PROTOCOL* ParseDeviceNodeText(const CHAR16* Text) {
  return ParseDeviceNodeTextWithLeftover(Text, nullptr);
}

EFI_DEVICE_PATH_PROTOCOL* ParseDeviceNodeTextWithLeftover(const CHAR16* Text,
                                                         NodeTextLeftover* Leftover) {
  if (Text == nullptr || Text[0] == 0) return nullptr;
  const UINTN Length = TextLength(Text);
  if (Leftover != nullptr) *Leftover = {Length, Length};
  CHAR16* Copy = CopyText(Text, Length);
  if (Copy == nullptr) return nullptr;
  for (const NodeKeywordEntry* Entry = NodeKeywordTable;
       Entry->Keyword != nullptr && Entry->Parser != nullptr; ++Entry) {
    UINTN KeywordLength = 0;
    while (Entry->Keyword[KeywordLength] != 0 &&
           Entry->Keyword[KeywordLength] == Copy[KeywordLength]) {
      ++KeywordLength;
    }
    if (Entry->Keyword[KeywordLength] != 0 || Copy[KeywordLength] != u'(') continue;
    const CHAR16* Open = Copy + KeywordLength;
    const CHAR16* Close = Open + 1;
    while (*Close != 0 && *Close != u')') ++Close;
    if (*Close == 0) continue;
    const UINTN ArgumentsLength = static_cast<UINTN>(Close - Open - 1);
    CHAR16* Arguments = CopyText(Open + 1, ArgumentsLength);
    if (Arguments == nullptr) continue;
    if (Leftover != nullptr) WatchParameters(Arguments, Arguments + ArgumentsLength);
    EFI_DEVICE_PATH_PROTOCOL* Node = Entry->Parser(Arguments);
    if (Leftover != nullptr) {
      // Unread arguments that are all empty (",,") lose nothing. The copy is cut only up to
      // the reach: the text of the node (Copy) is read instead.
      const UINTN ArgumentsStart = static_cast<UINTN>(Open + 1 - Copy);
      const UINTN Reach = ArgumentsStart + static_cast<UINTN>(ParameterReach() - Arguments);
      for (UINTN At = Reach; At < ArgumentsStart + ArgumentsLength; ++At) {
        if (Copy[At] != u',') {
          Leftover->UnreadFrom = Reach;
          break;
        }
      }
      const UINTN After = ArgumentsStart + ArgumentsLength + 1;
      Leftover->AfterArgumentsFrom = After;
      WatchParameters(nullptr, nullptr);
    }
    FreeBuffer(Arguments);
    FreeBuffer(Copy);
    return Node;
  }
  EFI_DEVICE_PATH_PROTOCOL* Node = FilePathNodeFromText(Copy);
  FreeBuffer(Copy);
  return Node;
}

EFI_DEVICE_PATH_PROTOCOL* FilePathNodeFromText(const CHAR16* Text) {
  // A text too long for the 16-bit Length gives no node.
  constexpr UINTN MaxCharacters = (MaxNodeLength - 4) / 2 - 1;
  UINTN Characters = BoundedTextLength(Text, MaxCharacters + 1);
  if (Text == nullptr) return nullptr;
  if (Characters > MaxCharacters) return RefuseNode(NodeRefusalTooLong);
  EFI_DEVICE_PATH_PROTOCOL* Node =
      NewDeviceNodeOfSize(MEDIA_DEVICE_PATH, 4, 4 + 2 * (Characters + 1));
  if (Node == nullptr) return nullptr;
  UINT8* PathName = NodeBytes(Node) + 4;
  for (UINTN Index = 0; Index < Characters; ++Index) WriteLe16(PathName + 2 * Index, Text[Index]);
  return Node;
}

EFI_DEVICE_PATH_PROTOCOL* GenericNodeFromText(UINT8 Type, CHAR16* Arguments) {
  CHAR16* Cursor = Arguments;
  UINT8 SubType = static_cast<UINT8>(TextToNumber(NextParameter(&Cursor)));
  CHAR16* Data = NextParameter(&Cursor);
  // A data argument too long for the 16-bit Length gives no node.
  UINTN DataBytes = BoundedTextLength(Data, 2 * (MaxNodeLength - 4) + 2) / 2;
  EFI_DEVICE_PATH_PROTOCOL* Node = NewDeviceNodeOfSize(Type, SubType, 4 + DataBytes);
  if (Node == nullptr) return nullptr;
  HexTextToBytes(Data, 2 * DataBytes, NodeBytes(Node) + 4, DataBytes);
  return Node;
}

EFI_DEVICE_PATH_PROTOCOL* PathNodeFromText(CHAR16* Arguments) {
  CHAR16* Cursor = Arguments;
  UINT8 Type = static_cast<UINT8>(TextToNumber(NextParameter(&Cursor)));
  return GenericNodeFromText(Type, Cursor);
}

EFI_DEVICE_PATH_PROTOCOL* HardwarePathNodeFromText(CHAR16* Arguments) {
  return GenericNodeFromText(HARDWARE_DEVICE_PATH, Arguments);
}

EFI_DEVICE_PATH_PROTOCOL* AcpiPathNodeFromText(CHAR16* Arguments) {
  return GenericNodeFromText(ACPI_DEVICE_PATH, Arguments);
}

EFI_DEVICE_PATH_PROTOCOL* MsgNodeFromText(CHAR16* Arguments) {
  return GenericNodeFromText(MESSAGING_DEVICE_PATH, Arguments);
}

EFI_DEVICE_PATH_PROTOCOL* MediaPathNodeFromText(CHAR16* Arguments) {
  return GenericNodeFromText(MEDIA_DEVICE_PATH, Arguments);
}

EFI_DEVICE_PATH_PROTOCOL* BbsPathNodeFromText(CHAR16* Arguments) {
  return GenericNodeFromText(BBS_DEVICE_PATH, Arguments);
}

}  // namespace DevicePathText
