// SPDX-License-Identifier: BSD-2-Clause-Patent
// The Quarl chipset's register window (index/data pair in configuration space of device 0,
// function 0 on ChipsetBus), width-coded configuration accesses, the host index/data pair,
// the power-management index ports, and the microsecond delay on the ACPI PM timer.
#pragma once

#include "Uefi.h"

namespace Quarl {

// Configuration offsets of the pairs.
constexpr UINT32 kChipsetIndexOffset = 0xE0;  // 32-bit chipset register address
constexpr UINT32 kChipsetDataOffset = 0xE4;   // data, byte lanes 0xE4 to 0xE7
constexpr UINT32 kHostIndexOffset = 0xB8;     // bus 0, device 0, function 0
constexpr UINT32 kHostDataOffset = 0xBC;
constexpr UINT32 kBusShift = 20;

// Power-management index/data ports and the registers that name the ACPI ports.
constexpr UINT16 kPmIndexPort = 0xCD6;
constexpr UINT16 kPmDataPort = 0xCD7;
constexpr UINT8 kPmRegPm1Control = 0x62;  // low byte; 0x63 high byte
constexpr UINT8 kPmRegPmTimer = 0x64;     // low byte; 0x65 high byte
constexpr UINT16 kPostCodePort = 0x80;    // read for pacing when there is no PM timer

// Width codes (AccessWidth); 0x80 added asks that a write be recorded for S3 resume.
constexpr UINT8 kWidth8 = 1;
constexpr UINT8 kWidth16 = 2;
constexpr UINT8 kWidth32 = 3;
constexpr UINT8 kWidthS3Mark = 0x80;

// DebugPrint categories of the chipset messages.
constexpr UINT64 kDebugChipsetXhci = 0x10000000000;  // the XHCI programs
constexpr UINT64 kDebugChipsetAccess = 0x2000000;    // recorded writes, service request details
constexpr UINT64 kDebugChipsetSmu = 0x100000;        // the SMU mailbox

constexpr UINT32 kHaltConfigWriteWidth = 0xA10D0167;
constexpr UINT32 kHaltConfigReadWidth = 0xA10D0205;

// Chipset window.
UINT32 QrlRegRead32(UINT8 Bus, UINT32 Address);
VOID QrlRegUpdate32(UINT8 Bus, UINT32 Address, UINT32 AndMask, UINT32 OrMask);
VOID QrlRegWrite32(UINT8 Bus, UINT32 Address, UINT32 Value);
VOID QrlRegUpdate8(UINT8 Bus, UINT32 Address, UINT8 AndMask, UINT8 OrMask);
VOID QrlRegWrite8(UINT8 Bus, UINT32 Address, UINT8 Value);
// Reads the register (QrlRegRead32's two accesses each time) up to MaxPolls times, until the
// value masked with Mask is neither WhileA nor WhileB. Returns the reads made; *Last holds the
// last value read.
UINT64 QrlRegPoll32(UINT8 Bus, UINT32 Address, UINT32 Mask, UINT32 WhileA, UINT32 WhileB, UINT64 MaxPolls,
                    UINT32* Last);

// The set forms the sequences are written in; each is one complete update.
inline VOID QrlRegSetBits32(UINT8 Bus, UINT32 Address, UINT32 Bits) {
  QrlRegUpdate32(Bus, Address, 0xFFFFFFFFu, Bits);
}
inline VOID QrlRegClearBits32(UINT8 Bus, UINT32 Address, UINT32 Bits) {
  QrlRegUpdate32(Bus, Address, ~Bits, 0);
}
// Sets the bits when On, clears them otherwise (one update either way).
inline VOID QrlRegSetOrClear32(UINT8 Bus, UINT32 Address, UINT32 Bits, bool On) {
  if (On) {
    QrlRegSetBits32(Bus, Address, Bits);
  } else {
    QrlRegClearBits32(Bus, Address, Bits);
  }
}
// Field F (a contiguous mask) takes Value, already shifted into place by the caller. The AND
// mask keeps the value's own bits (NOT F OR value), which gives the field exactly the value.
inline VOID QrlRegSetField32(UINT8 Bus, UINT32 Address, UINT32 FieldMask, UINT32 ShiftedValue) {
  const UINT32 Value = ShiftedValue & FieldMask;
  QrlRegUpdate32(Bus, Address, ~FieldMask | Value, Value);
}

// Host pair.
UINT32 QrlHostRegRead32(UINT32 Address);

// Width-coded configuration accesses.
VOID QrlConfigWrite(UINT32 Offset, UINT8 Width, const VOID* Value);
VOID QrlConfigRead(UINT32 Offset, UINT8 Width, VOID* Result);
VOID QrlIndexedWrite(UINT32 Base, UINT32 Register, UINT8 Width, const VOID* Value);
VOID QrlIndexedRead(UINT32 Base, UINT32 Register, UINT8 Width, VOID* Result);
// QrlIndexedRead's 32-bit accesses, repeated as QrlRegPoll32 repeats its own.
UINT64 QrlIndexedPoll32(UINT32 Base, UINT32 Register, UINT32 Mask, UINT32 WhileA, UINT32 WhileB, UINT64 MaxPolls,
                        UINT32* Last);

// Power management.
UINT16 QrlPmIoPort(UINT8 Index);
UINT8 QrlSleepType();
VOID QrlMicroDelay(UINT32 Microseconds);

// The OS can rewrite the power-management registers that name the PM timer and PM1 control
// ports (through 0xCD6/0xCD7) and can move the enhanced configuration window (MSR 0xC0010058).
// Neither may decide where an SMI writes or how long the hardware is given:
// - QrlCapturePmPorts, at SMM ready-to-lock (before any OS), keeps both ports in SMRAM. Each
//   delay and sleep-type read still reads the registers, and when they name another port than
//   the one kept, the kept one is used and the move is reported once per SMI.
// - QrlSmiBegin, first in every chipset handler, reads MSR 0xC0010058 and returns false (and
//   reports it) when the window is not enabled at the base found at set-up: the handler then
//   skips its chipset work and touches nothing through the window.
VOID QrlCapturePmPorts();
BOOLEAN QrlSmiBegin();
extern BOOLEAN mPmPortsCaptured;
extern UINT16 mPmTimerPort;
extern UINT16 mPm1ControlPort;

// Index registers of the code an SMI interrupts. That code may be between its index store and
// its data access on the power-management ports, the host pair or the chipset window, so a
// handler reads each index register it uses before its first store and writes the value back
// before it returns. QrlIndexFrameBegin, at the start of the handler, reads the port 0xCD6
// index and the host pair's index as asked (kIndexFramePm, kIndexFrameHost); the window's
// index is read once the handler's chipset bus is found (QrlIndexFrameWindow, which does
// nothing outside a frame or when it is already kept); QrlIndexFrameEnd writes back every
// value kept, the window's first, and closes the frame.
constexpr UINT32 kIndexFramePm = 1u << 0;
constexpr UINT32 kIndexFrameHost = 1u << 1;
VOID QrlIndexFrameBegin(UINT32 Which);
VOID QrlIndexFrameWindow(UINT8 Bus);
VOID QrlIndexFrameEnd();
#ifdef FW_HOST_BUILD
VOID ResetIndexFrame();  // host build: closes a frame a test left open
#endif

// Hardware waits inside an SMI are bounded by a count of polls alone, so a wait that ends in
// time makes exactly the accesses of its sequence. A poll through the chipset window is an
// index store and a data load; no configuration access to the external chipset completes in
// less than 100 ns, so a poll takes at least 200 ns and 5 polls cover at least 1 us.
constexpr UINT64 kWindowPollsPerUs = 5;

}  // namespace Quarl
