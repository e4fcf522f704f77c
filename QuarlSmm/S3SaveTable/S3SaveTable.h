// SPDX-License-Identifier: BSD-2-Clause-Patent
// S3 save table library: records the chipset register writes marked for S3 resume, first
// in the platform boot script, from ready-to-lock on in a table shared with other drivers
// through PCD tokens, and hands the table off by SMM communication at ready-to-boot.
// All layouts here are byte-packed and little-endian; they are read and written only with
// the helpers of Library/ByteAccess.h.
#pragma once

#include "QuarlSmm/QuarlSmm.h"
#include "Uefi.h"

namespace Quarl {

// ---- PCD tokens shared by every driver that uses the library (64-bit values) ----
constexpr UINTN PcdS3LibPrivateData = 539;  // address of QelS3LibPrivateData, 0 until created
constexpr UINTN PcdS3LibTable = 540;        // address of the table, 0 until created
constexpr UINTN PcdS3LibTableSize = 541;    // requested table size in bytes
constexpr UINTN PcdS3LibCommBuffer = 542;   // 40-byte buffer the close message is built in

// ---- QelS3LibPrivateData: 16 bytes, one instance shared by every user ----
constexpr UINTN kQelS3LibPrivateDataSize = 16;
constexpr UINTN kQelS3PrivBootScriptLocked = 0;  // 8 bits: 1 once ready-to-lock was seen
constexpr UINTN kQelS3PrivTableClosed = 1;       // 8 bits: 1 once handed off at ready-to-boot
constexpr UINTN kQelS3PrivTable = 8;             // 64 bits: address of the table, or 0

// ---- QelS3LibTableHeader, records, guard ----
constexpr UINT32 kQelS3TableSignature = 0x54335351;  // "QS3T" in memory order
constexpr UINT32 kQelS3TableVersion = 1;
constexpr UINTN kQelS3HdrSignature = 0;    // 32 bits
constexpr UINTN kQelS3HdrVersion = 4;      // 32 bits
constexpr UINTN kQelS3HdrReserved = 8;     // 24 bytes, zero
constexpr UINTN kQelS3HdrTableSize = 32;   // 64 bits: offset of the guard word
constexpr UINTN kQelS3HdrNextOffset = 40;  // 64 bits: offset of the next free byte
constexpr UINTN kQelS3TableHeaderSize = 48;  // records start here
constexpr UINT64 kQelS3TableSize = 0x4000;   // TableSize of every table this library creates
constexpr UINT32 kQelS3TableEndGuard = 0x01558844;  // 32-bit word at TableSize
constexpr UINTN kQelS3TableEndGuardSize = 4;
constexpr UINT16 kQelS3TableEndMark = 0xFFFF;  // 16 bits at NextOffset when closed
constexpr UINTN kQelS3TableEndMarkSize = 2;

// Record kinds (16 bits at the start of every record). Kind 3 is the memory write, the only
// kind this driver writes: width code, physical address, value zero-extended to 64 bits.
constexpr UINT16 kQelS3RecordMemWrite = 3;
constexpr UINT16 kQelS3RecordKindMax = 9;
constexpr UINTN kQelS3RecordMemWriteSize = 24;
constexpr UINTN kQelS3RecordBufferSize = 96;  // a record is built in a fixed buffer of this size
constexpr UINTN kQelS3RecordMaxOperands = 6;

// Status of the record writer.
constexpr UINT8 kQelS3Success = 0;
constexpr UINT8 kQelS3Failure = 7;

// ---- S3TableCloseMessage: EFI_SMM_COMMUNICATE_HEADER with 16 bytes of data ----
constexpr UINTN kS3TableCloseMessageSize = 40;
constexpr UINTN kS3CloseMsgHeaderGuid = 0;     // 16 bytes
constexpr UINTN kS3CloseMsgMessageLength = 16;  // 64 bits: 16
constexpr UINTN kS3CloseMsgCommand = 24;        // 32 bits: 1, then 4 zero bytes
constexpr UINTN kS3CloseMsgPrivateData = 32;    // 64 bits: address of QelS3LibPrivateData
constexpr UINT64 kS3CloseMsgDataLength = 16;
constexpr UINT32 kS3CloseMsgCommandClose = 1;
constexpr EFI_GUID kS3TableCloseMessageGuid = {
    0x5C4061F0, 0xD051, 0x4F43, {0xBC, 0x23, 0x5E, 0x5E, 0x89, 0xB3, 0xCE, 0xC0}};

// ---- The close request: what the boot-time run of the image sends at ready-to-boot ----
// An EFI_SMM_COMMUNICATE_HEADER with this GUID and 8 bytes of data: a 32-bit command (1, close
// the table) and four zero bytes. It carries no address: the handler closes with what it keeps
// in SMRAM.
constexpr EFI_GUID kQelS3CloseRequestGuid = {
    0x8E2B6C41, 0x37D5, 0x4A90, {0xB1, 0x6E, 0x52, 0xC9, 0x0D, 0x7A, 0xE3, 0x14}};
constexpr UINTN kQelS3CloseRequestSize = 8;  // the data after the header
constexpr UINTN kQelS3CloseRequestCommand = 0;  // 32 bits
constexpr UINT32 kQelS3CloseRequestClose = 1;

// Category of every message of the library.
constexpr UINT64 kQelS3DebugCategory = 0x4000000000000ull;

// ---- Module state ----
extern UINT8* mQelS3LibPrivateData;  // the shared QelS3LibPrivateData, or null
extern UINT64 mMmioCfgBase;          // enhanced configuration window base from MSR 0xC0010058
// The SMM ready-to-lock notification and the close request's SMI handler: null unless this
// driver created the shared state (and, for the notification, ready-to-lock was still to come).
extern VOID* mBootScriptLockRegistration;
extern EFI_HANDLE mCloseTableHandler;
extern UINT64 mQelS3CommBuffer;  // PCD token 542 as read at set-up

// The most any table of this library spans: TableSize is 0x4000 at the most (a table with a
// larger one is refused), followed by the guard word. A table is used only when this whole
// extent lies inside SMRAM.
constexpr UINTN kQelS3TableExtent = kQelS3TableSize + kQelS3TableEndGuardSize;

// ---- Shared fields: each read exactly once per operation, then checked and used as read ----
#ifdef FW_HOST_BUILD
// Host build only: called before every read of a shared field, so tests and the fuzz target can
// change shared memory between two reads, as another processor or driver could.
extern VOID (*gQelS3SharedReadHook)(const UINT8* Field, UINTN Bytes);
#endif
template <UINTN Bytes>
inline UINT64 QelS3SharedRead(const UINT8* Field) {
#ifdef FW_HOST_BUILD
  if (gQelS3SharedReadHook != nullptr) gQelS3SharedReadHook(Field, Bytes);
#endif
  // Volatile loads: the compiler may neither repeat nor drop a read of shared memory.
  const volatile UINT8* P = Field;
  UINT64 Value = 0;
  for (UINTN I = 0; I < Bytes; ++I) Value |= static_cast<UINT64>(P[I]) << (8 * I);
  return Value;
}
inline UINT8 QelS3SharedRead8(const UINT8* Field) { return static_cast<UINT8>(QelS3SharedRead<1>(Field)); }
inline UINT32 QelS3SharedRead32(const UINT8* Field) { return static_cast<UINT32>(QelS3SharedRead<4>(Field)); }
inline UINT64 QelS3SharedRead64(const UINT8* Field) { return QelS3SharedRead<8>(Field); }
inline VOID* QelS3SharedReadPointer(const UINT8* Field) {
  return reinterpret_cast<VOID*>(static_cast<UINTN>(QelS3SharedRead64(Field)));
}

// A table's header as one operation read and checked it.
struct QelS3TableView {
  UINT8* Table;
  UINT64 TableSize;
  UINT64 NextOffset;
};
// The checks of QelS3TableCheck on Table (which must lie wholly in SMRAM), filling View.
UINT8 QelS3TableCheckAt(UINT8* Table, QelS3TableView* View);

// ---- Record writer ----
// QelS3SaveMemWrite and QelS3SaveLibConstructor are declared in QuarlSmm.h.
UINT8 QelS3TableCheck();
// Builds one record of Kind from its operands into Record (at least kQelS3RecordBufferSize
// bytes, cleared by the caller) and reports its size (0 for an unknown kind).
VOID QelS3RecordEncode(UINT16 Kind, const UINT64* Operands, UINTN OperandCount, UINT8* Record,
                       UINTN* Size);
// Appends one record of Kind with OperandCount 64-bit operands; 0 success, 7 failure.
UINT8 QelS3TableAppendOperands(UINT16 Kind, const UINT64* Operands, UINTN OperandCount);
// QelS3TableAppend (kind, then the kind's operands as 64-bit values).
template <typename... Operands>
inline UINT8 QelS3TableAppend(UINT16 Kind, Operands... A) {
  static_assert(sizeof...(Operands) <= kQelS3RecordMaxOperands, "too many record operands");
  const UINT64 Values[] = {0, static_cast<UINT64>(A)...};
  return QelS3TableAppendOperands(Kind, Values + 1, sizeof...(Operands));
}

// ---- Lifecycle ----
// Notification of the SMM ready-to-lock protocol's installation: marks the boot script locked.
EFI_STATUS EFIAPI QelS3SaveBootScriptLockNotify(const EFI_GUID* Protocol, VOID* Interface, EFI_HANDLE Handle);
// SMI handler of the close request (kQelS3CloseRequestGuid): ends the table, hands it off to the
// receiver of the close message and releases it, the first time a well-formed request comes.
EFI_STATUS EFIAPI QelS3SaveCloseTableHandler(EFI_HANDLE DispatchHandle, const VOID* Context, VOID* CommBuffer,
                                             UINTN* CommBufferSize);
// The close itself, in SMM: end mark, message (built in SMRAM, copied to PCD 542's buffer),
// delivery; TableClosed and the release only when the receiver accepted it (EFI_SUCCESS, which
// is returned); otherwise the table stays open and the failure is reported and returned.
EFI_STATUS QelS3SaveCloseTable();
// Takes back the notification and the handler the constructor registered (tear-down of a failed
// entry); a registration that will not go calls ErrorHalt with its code and makes it false.
bool QelS3SaveLibUnregister();

// ---- The boot-time run of the image (outside SMRAM, reads nothing in SMRAM) ----
// Registers for ready-to-boot, whose notification asks the SMM run to close the table.
EFI_STATUS QelS3CloseRequesterEntry(EFI_SYSTEM_TABLE* SystemTable);
VOID EFIAPI QelS3CloseRequestCallBack(EFI_EVENT Event, VOID* Context);
extern EFI_EVENT mCloseRequestEvent;
// Called by the tear-down of a failed entry, after the events are closed: releases the shared
// private data and table that this driver created and resets PCD tokens 539 and 540 (and the
// private data's Table) where they still name them.
VOID QelS3SaveLibRelease();
// 64-bit PCD access through the PCD protocol, located on first use and kept.
UINT64 QelS3PcdGet64(UINTN Token);
VOID QelS3PcdSet64(UINTN Token, UINT64 Value);

#ifdef FW_HOST_BUILD
// Host build only: the library's module state back to its load-time value (called by
// ResetModuleState()).
VOID ResetS3SaveLibState();
VOID ResetCloseRequesterState();
#endif

}  // namespace Quarl
