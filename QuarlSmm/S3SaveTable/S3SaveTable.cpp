// SPDX-License-Identifier: BSD-2-Clause-Patent
// S3 save table record writer: the table's checks, the record encoder, the append and the
// memory-write entry the chipset register writers call for every write marked for S3.
#include "QuarlSmm/S3SaveTable/S3SaveTable.h"

#include "Library/BaseMemory.h"
#include "Library/ByteAccess.h"
#include "Protocol/S3SmmSaveState.h"

namespace Quarl {

namespace {

// Where each operand of a record goes: byte offset and width in bytes (2, 4 or 8).
struct QelS3RecordField {
  UINT8 Offset;
  UINT8 Bytes;
};
struct QelS3RecordLayout {
  UINT8 Size;          // bytes of the whole record
  UINT8 OperandCount;  // operands a0, a1, ... stored
  const QelS3RecordField* Fields;
};

// Kinds 0 to 5: a0 low 32 bits at 4, then 64-bit operands from byte 8.
constexpr QelS3RecordField kQelS3WideFields[] = {{4, 4}, {8, 8}, {16, 8}, {24, 8}, {32, 8}};
// Kinds 6 to 8: a0 low 32 bits at 4, a1 low 16 bits at 8, then 64-bit operands from byte 16.
constexpr QelS3RecordField kQelS3PortFields[] = {{4, 4}, {8, 2}, {16, 8}, {24, 8}, {32, 8}, {40, 8}};
// Kind 9: bytes 4-7 zero, two 64-bit operands from byte 8.
constexpr QelS3RecordField kQelS3PairFields[] = {{8, 8}, {16, 8}};

constexpr QelS3RecordLayout kQelS3RecordLayouts[kQelS3RecordKindMax + 1] = {
    {24, 3, kQelS3WideFields}, {32, 4, kQelS3WideFields}, {40, 5, kQelS3WideFields},
    {24, 3, kQelS3WideFields}, {32, 4, kQelS3WideFields}, {40, 5, kQelS3WideFields},
    {32, 4, kQelS3PortFields}, {40, 5, kQelS3PortFields}, {48, 6, kQelS3PortFields},
    {24, 2, kQelS3PairFields},
};

constexpr UINT32 kHaltValueWidth = 0xA0577;
constexpr UINT32 kHaltWidthCode = 0xA0606;
constexpr UINT32 kHaltRecordKind = 0xA0694;
constexpr UINT32 kHaltSignature = 0xA0706;
constexpr UINT32 kHaltBoundary = 0xA0711;
constexpr UINT32 kHaltNoTable = 0xA0736;
constexpr UINT32 kHaltNoSpace = 0xA0753;

// Message and test point of a shared block that does not lie wholly inside SMRAM: nothing is
// read from it or written through it (a test point, not a halt, so the platform boots on).
constexpr UINT32 kTpSharedOutsideSmram = 0xA0890;

bool TableInSmram(const UINT8* Table) {
  if (IsBufferInSmram(reinterpret_cast<UINTN>(Table), kQelS3TableExtent)) return true;
  DebugPrint(kQelS3DebugCategory, "QelS3Lib table outside SMRAM\n");
  TestPoint(kTpSharedOutsideSmram);
  return false;
}

}  // namespace

// The table's header fields, each read once, checked, and used from here on: TableCheck's
// result. The signature and guard are checked as read.
UINT8 QelS3TableCheckAt(UINT8* Table, QelS3TableView* View) {
  if (!TableInSmram(Table)) return kQelS3Failure;
  if (QelS3SharedRead32(Table + kQelS3HdrSignature) != kQelS3TableSignature) {
    ErrorHalt(kHaltSignature);
    DebugPrint(kQelS3DebugCategory, "QelS3Lib table Signature check fail\n");
    return kQelS3Failure;
  }
  // The table may come from another driver: a TableSize or NextOffset outside the block
  // every table has (header, room for the end mark, guard at 0x4000 at the most) would send
  // the guard read and the record and end mark writes outside it, so it fails like a guard.
  const UINT64 TableSize = QelS3SharedRead64(Table + kQelS3HdrTableSize);
  const UINT64 NextOffset = QelS3SharedRead64(Table + kQelS3HdrNextOffset);
  const bool InBounds = TableSize >= kQelS3TableHeaderSize + kQelS3TableEndMarkSize &&
                        TableSize <= kQelS3TableSize && NextOffset >= kQelS3TableHeaderSize &&
                        NextOffset <= TableSize - kQelS3TableEndMarkSize;
  if (!InBounds || QelS3SharedRead32(Table + TableSize) != kQelS3TableEndGuard) {
    ErrorHalt(kHaltBoundary);
    DebugPrint(kQelS3DebugCategory, "QelS3Lib table boundary check fail\n");
    return kQelS3Failure;
  }
  View->Table = Table;
  View->TableSize = TableSize;
  View->NextOffset = NextOffset;
  return kQelS3Success;
}

namespace {

// The append with the private data's flags as the caller read them.
UINT8 QelS3TableAppendWithFlags(UINT8 Locked, UINT8 Closed, UINT16 Kind, const UINT64* Operands,
                                UINTN OperandCount) {
  if (Locked != 1 || Closed != 0) return kQelS3Success;
  UINT8* Table = static_cast<UINT8*>(QelS3SharedReadPointer(mQelS3LibPrivateData + kQelS3PrivTable));
  if (Table == nullptr) {
    ErrorHalt(kHaltNoTable);
    DebugPrint(kQelS3DebugCategory, "QelS3Lib table allocate fail\n");
    return kQelS3Failure;
  }
  QelS3TableView View;
  if (QelS3TableCheckAt(Table, &View) != kQelS3Success) return kQelS3Failure;

  UINT8 Record[kQelS3RecordBufferSize];
  SetBytes(Record, 0, sizeof Record);
  UINTN Size = 0;
  QelS3RecordEncode(Kind, Operands, OperandCount, Record, &Size);
  if (Size == 0) return kQelS3Success;

  // The check keeps NextOffset <= TableSize - 2, so this cannot wrap; only the checked copies
  // are used, whatever the shared header holds by now.
  if (Size + kQelS3TableEndMarkSize > View.TableSize - View.NextOffset) {
    ErrorHalt(kHaltNoSpace);
    DebugPrint(kQelS3DebugCategory, "No enough space for s3 data save\n");
    return kQelS3Failure;
  }
  CopyBytes(View.Table + View.NextOffset, Record, Size);
  WriteLe64(View.Table + kQelS3HdrNextOffset, View.NextOffset + Size);
  return kQelS3Success;
}

}  // namespace

#ifdef FW_HOST_BUILD
VOID (*gQelS3SharedReadHook)(const UINT8* Field, UINTN Bytes) = nullptr;
#endif

UINT8 QelS3TableCheck() {
  if (mQelS3LibPrivateData == nullptr) return kQelS3Failure;
  UINT8* Table = static_cast<UINT8*>(QelS3SharedReadPointer(mQelS3LibPrivateData + kQelS3PrivTable));
  if (Table == nullptr) return kQelS3Failure;
  QelS3TableView View;
  return QelS3TableCheckAt(Table, &View);
}

VOID QelS3RecordEncode(UINT16 Kind, const UINT64* Operands, UINTN OperandCount, UINT8* Record,
                       UINTN* Size) {
  if (Kind > kQelS3RecordKindMax) {
    ErrorHalt(kHaltRecordKind);
    *Size = 0;
    return;
  }
  const QelS3RecordLayout& Layout = kQelS3RecordLayouts[Kind];
  WriteLe16(Record, Kind);
  // Operands the caller did not give stay zero.
  for (UINTN I = 0; I < Layout.OperandCount && I < OperandCount; ++I) {
    const QelS3RecordField& Field = Layout.Fields[I];
    UINT8* At = Record + Field.Offset;
    if (Field.Bytes == 2) {
      WriteLe16(At, static_cast<UINT16>(Operands[I]));
    } else if (Field.Bytes == 4) {
      WriteLe32(At, static_cast<UINT32>(Operands[I]));
    } else {
      WriteLe64(At, Operands[I]);
    }
  }
  *Size = Layout.Size;
}

UINT8 QelS3TableAppendOperands(UINT16 Kind, const UINT64* Operands, UINTN OperandCount) {
  // Without the shared state the library was never set up: nothing can be recorded.
  if (mQelS3LibPrivateData == nullptr) return kQelS3Failure;
  const UINT8 Locked = QelS3SharedRead8(mQelS3LibPrivateData + kQelS3PrivBootScriptLocked);
  const UINT8 Closed = QelS3SharedRead8(mQelS3LibPrivateData + kQelS3PrivTableClosed);
  return QelS3TableAppendWithFlags(Locked, Closed, Kind, Operands, OperandCount);
}

UINT8 QelS3SaveMemWrite(UINT8 Width, UINT64 Address, const VOID* Value) {
  // Without the shared state the lock is never seen: the boot script is the only recorder.
  const UINT8 Locked =
      mQelS3LibPrivateData == nullptr ? 0 : QelS3SharedRead8(mQelS3LibPrivateData + kQelS3PrivBootScriptLocked);
  if (Locked == 0) {
    // No save-state interface was found at set-up: the write cannot be recorded.
    if (mS3SmmSaveState == nullptr) return kQelS3Failure;
    const EFI_BOOT_SCRIPT_WIDTH WidthCode =
        static_cast<EFI_BOOT_SCRIPT_WIDTH>(static_cast<UINT8>(Width - 1));
    const EFI_STATUS Status =
        mS3SmmSaveState->Write(mS3SmmSaveState, EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE, WidthCode,
                               Address, static_cast<UINTN>(1), const_cast<VOID*>(Value));
    return Status == EFI_SUCCESS ? kQelS3Success : kQelS3Failure;
  }

  const UINT8* Bytes = static_cast<const UINT8*>(Value);
  UINT64 Data = 0;
  switch (Width) {
    case 1: Data = Bytes[0]; break;
    case 2: Data = ReadLe16(Bytes); break;
    case 3: Data = ReadLe32(Bytes); break;
    case 4: Data = ReadLe64(Bytes); break;
    default: ErrorHalt(kHaltValueWidth); break;
  }
  UINT64 WidthCode = 0;
  if (Width >= 1 && Width <= 4) {
    WidthCode = static_cast<UINT64>(Width - 1);
  } else {
    ErrorHalt(kHaltWidthCode);
  }
  const UINT64 Operands[] = {WidthCode, Address, Data};
  const UINT8 Closed = QelS3SharedRead8(mQelS3LibPrivateData + kQelS3PrivTableClosed);
  return QelS3TableAppendWithFlags(Locked, Closed, kQelS3RecordMemWrite, Operands, 3);
}

}  // namespace Quarl
