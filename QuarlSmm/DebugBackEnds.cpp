// SPDX-License-Identifier: BSD-2-Clause-Patent
// The debug output back-end table and its probe, with the three back-ends' operations.
#include "QuarlSmm/DebugBackEnds.h"

#include "Hal/Hal.h"
#include "Library/ByteAccess.h"
#include "QuarlSmm/HobList.h"

namespace Quarl {

namespace {

constexpr UINT16 kPostCodePort = 0x80;
constexpr UINT32 kStringStart = 0x5F535452;  // "_STR"
constexpr UINT32 kStringEnd = 0x5F454E44;    // "_END"

constexpr UINT16 kComData = 0x3F8;
constexpr UINT16 kComLineStatus = 0x3FD;
constexpr UINT8 kLineStatusTransmitEmpty = 0x20;
constexpr UINT32 kSerialStatusReads = 2000;

constexpr UINTN kDebugChannelWordOffset = 24;

// Every back-end uses this detector, so no back-end ever reports itself present.
BOOLEAN NotPresent() { return FALSE; }
VOID NoConstruct() {}
BOOLEAN NoQuery(UINT64*) { return FALSE; }
VOID NoWrite(const UINT8*, UINTN) {}

VOID Port80StringWrite(const UINT8* Text, UINTN Count) {
  // Each text byte is written alone as an 8-bit write, between the 32-bit start and end markers.
  Hal::IoWrite32(kPostCodePort, kStringStart);
  for (UINTN I = 0; I < Count; ++I) Hal::IoWrite8(kPostCodePort, Text[I]);
  Hal::IoWrite32(kPostCodePort, kStringEnd);
}

BOOLEAN DebugRegisterQuery(UINT64* Value) {
  UINT64 Buffer = 0;
  UINT32 Size = 0;
  // The word is read only when DR3 is nonzero, a channel buffer is found and the buffer holds at
  // least 32 bytes. Otherwise *Value is not written.
  if (Hal::ReadDr3() != 0 && DebugChannelBuffer(&Buffer, &Size) &&
      Size >= kDebugChannelWordOffset + sizeof(UINT64)) {  // the word must lie inside the buffer
    *Value = ReadLe64(reinterpret_cast<const UINT8*>(static_cast<UINTN>(Buffer)) + kDebugChannelWordOffset);
  }
  return TRUE;
}

VOID SerialWrite(const UINT8* Text, UINTN Count) {
  for (UINTN I = 0; I < Count; ++I) {
    BOOLEAN Ready = FALSE;
    // Up to 2000 status reads are made per byte, with no delay between them.
    for (UINT32 Read = 0; Read < kSerialStatusReads; ++Read) {
      if ((Hal::IoRead8(kComLineStatus) & kLineStatusTransmitEmpty) != 0) {
        Ready = TRUE;
        break;
      }
    }
    if (Ready) Hal::IoWrite8(kComData, Text[I]);  // a byte the port never takes is dropped
  }
}

}  // namespace

constinit const DebugBackEnd mPort80StringBackEnd = {NotPresent, NoConstruct, NoQuery, Port80StringWrite};
constinit const DebugBackEnd mDebugRegisterBackEnd = {NotPresent, NoConstruct, DebugRegisterQuery, NoWrite};
constinit const DebugBackEnd mSerialBackEnd = {NotPresent, NoConstruct, NoQuery, SerialWrite};

constinit const DebugBackEnd* const mDebugBackEnds[] = {&mPort80StringBackEnd, &mDebugRegisterBackEnd,
                                                        &mSerialBackEnd, nullptr};

VOID DebugBackEndsInitTable(const DebugBackEnd* const* Table) {
  BOOLEAN AnyPresent = FALSE;
  // Detect runs once for each entry in this pass and again in the construct pass. An 8-bit index
  // limits the walk to 256 entries.
  for (UINT8 I = 0; Table[I] != nullptr; ++I) {
    if (Table[I]->Detect()) AnyPresent = TRUE;
    if (I == 0xFF) break;  // the 8-bit index ends the walk rather than wrap
  }
  // When nothing is detected, no Construct is called; when something is, only the detected
  // back-ends are constructed.
  if (!AnyPresent) return;
  for (UINT8 I = 0; Table[I] != nullptr; ++I) {
    if (Table[I]->Detect()) Table[I]->Construct();
    if (I == 0xFF) break;
  }
}

VOID DebugBackEndsInit() { DebugBackEndsInitTable(mDebugBackEnds); }

}  // namespace Quarl
