// SPDX-License-Identifier: BSD-2-Clause-Patent
// Chipset register window, width-coded configuration accesses, power-management ports and
// timing. Every access is one Hal call of exactly the stated width, in the stated order.
#include "QuarlSmm/Chipset/ChipsetWindow.h"

#include "Hal/Hal.h"
#include "Library/ByteAccess.h"
#include "QuarlSmm/QuarlSmm.h"
#include "QuarlSmm/S3SaveTable/S3SaveTable.h"

namespace Quarl {

namespace {

UINT64 WindowBase(UINT8 Bus) { return mPciExpressBase + (static_cast<UINT64>(Bus) << kBusShift); }

// Width code without the S3 mark: 1, 2 or 3 for the accesses this window makes, else 0.
UINT8 PlainWidth(UINT8 Width) {
  const UINT8 Plain = Width >= kWidthS3Mark + 1 ? static_cast<UINT8>(Width - kWidthS3Mark) : Width;
  return (Plain >= kWidth8 && Plain <= kWidth32) ? Plain : 0;
}

constexpr UINT32 kPmTimerTicksPer100Us = 28;  // 3.579545 MHz: 0.28 microseconds per tick

}  // namespace

// ---- Chipset window ----

UINT32 QrlRegRead32(UINT8 Bus, UINT32 Address) {
  const UINT64 W = WindowBase(Bus);
  Hal::MmioWrite32(W + kChipsetIndexOffset, Address);
  return Hal::MmioRead32(W + kChipsetDataOffset);
}

UINT64 QrlRegPoll32(UINT8 Bus, UINT32 Address, UINT32 Mask, UINT32 WhileA, UINT32 WhileB, UINT64 MaxPolls,
                    UINT32* Last) {
  const UINT64 W = WindowBase(Bus);
  return Hal::MmioPollIndexed32(W + kChipsetIndexOffset, Address, W + kChipsetDataOffset, Mask, WhileA, WhileB,
                                MaxPolls, Last);
}

VOID QrlRegUpdate32(UINT8 Bus, UINT32 Address, UINT32 AndMask, UINT32 OrMask) {
  const UINT64 W = WindowBase(Bus);
  Hal::MmioWrite32(W + kChipsetIndexOffset, Address);
  const UINT32 Value = Hal::MmioRead32(W + kChipsetDataOffset);
  Hal::MmioWrite32(W + kChipsetIndexOffset, Address);
  Hal::MmioWrite32(W + kChipsetDataOffset, (Value & AndMask) | OrMask);
}

VOID QrlRegWrite32(UINT8 Bus, UINT32 Address, UINT32 Value) { QrlRegUpdate32(Bus, Address, 0, Value); }

VOID QrlRegUpdate8(UINT8 Bus, UINT32 Address, UINT8 AndMask, UINT8 OrMask) {
  const UINT64 W = WindowBase(Bus);
  const UINT32 Aligned = Address & ~3u;
  const UINT32 Lane = Address & 3u;
  Hal::MmioWrite32(W + kChipsetIndexOffset, Aligned);
  const UINT8 Value = Hal::MmioRead8(W + kChipsetDataOffset + Lane);
  Hal::MmioWrite32(W + kChipsetIndexOffset, Aligned);
  Hal::MmioWrite8(W + kChipsetDataOffset + Lane, static_cast<UINT8>((Value & AndMask) | OrMask));
}

VOID QrlRegWrite8(UINT8 Bus, UINT32 Address, UINT8 Value) { QrlRegUpdate8(Bus, Address, 0, Value); }

// ---- Host pair ----

UINT32 QrlHostRegRead32(UINT32 Address) {
  Hal::MmioWrite32(mPciExpressBase + kHostIndexOffset, Address);
  return Hal::MmioRead32(mPciExpressBase + kHostDataOffset);
}

// ---- Width-coded configuration accesses ----

VOID QrlConfigWrite(UINT32 Offset, UINT8 Width, const VOID* Value) {
  const UINT8 Plain = PlainWidth(Width);
  // A refused width is not recorded either: resume would replay a write that never happened.
  if (Plain == 0) {
    ErrorHalt(kHaltConfigWriteWidth);
    return;
  }
  if (Width > kWidthS3Mark) {
    // The record's status is not examined: the store below happens either way.
    QelS3SaveMemWrite(Plain, mMmioCfgBase + (Offset & 0x0FFFFFFFu), Value);
    DebugPrint(kDebugChipsetAccess, "  R S3 SAVE Script: Address 0x%08x, Width 0x%08x \n", Offset, Width);
  }
  const UINT64 Address = mPciExpressBase + Offset;
  switch (Plain) {
    case kWidth8:
      Hal::MmioWrite8(Address, *static_cast<const UINT8*>(Value));
      break;
    case kWidth16:
      Hal::MmioWrite16(Address, ReadLe16(Value));
      break;
    default:
      Hal::MmioWrite32(Address, ReadLe32(Value));
      break;
  }
}

VOID QrlConfigRead(UINT32 Offset, UINT8 Width, VOID* Result) {
  const UINT8 Plain = PlainWidth(Width);
  if (Plain == 0) {
    ErrorHalt(kHaltConfigReadWidth);
    return;
  }
  const UINT64 Address = mPciExpressBase + Offset;
  switch (Plain) {
    case kWidth8:
      *static_cast<UINT8*>(Result) = Hal::MmioRead8(Address);
      break;
    case kWidth16:
      WriteLe16(Result, Hal::MmioRead16(Address));
      break;
    default:
      WriteLe32(Result, Hal::MmioRead32(Address));
      break;
  }
}

VOID QrlIndexedWrite(UINT32 Base, UINT32 Register, UINT8 Width, const VOID* Value) {
  // A refused width stops in AccessWidthBytes and again in each access, which stores nothing.
  const UINT8 Bytes = AccessWidthBytes(Width);
  UINT8 Index[4];
  WriteLe32(Index, Register);
  QrlConfigWrite(Base, Width, Index);
  QrlConfigWrite(Base + Bytes, Width, Value);
}

VOID QrlIndexedRead(UINT32 Base, UINT32 Register, UINT8 Width, VOID* Result) {
  const UINT8 Bytes = AccessWidthBytes(Width);
  UINT8 Index[4];
  WriteLe32(Index, Register);
  QrlConfigWrite(Base, Width, Index);
  QrlConfigRead(Base + Bytes, Width, Result);
}

UINT64 QrlIndexedPoll32(UINT32 Base, UINT32 Register, UINT32 Mask, UINT32 WhileA, UINT32 WhileB, UINT64 MaxPolls,
                        UINT32* Last) {
  return Hal::MmioPollIndexed32(mPciExpressBase + Base, Register, mPciExpressBase + (Base + 4), Mask, WhileA, WhileB,
                                MaxPolls, Last);
}

// ---- Index registers of the interrupted code ----

namespace {

struct IndexFrame {
  bool Open;
  bool PmKept;
  UINT8 Pm;
  bool HostKept;
  UINT32 Host;
  bool WindowKept;
  UINT8 WindowBus;
  UINT32 Window;
};
IndexFrame mIndexFrame = {};

}  // namespace

VOID QrlIndexFrameBegin(UINT32 Which) {
  mIndexFrame = {};
  mIndexFrame.Open = true;
  if ((Which & kIndexFramePm) != 0) {
    mIndexFrame.Pm = Hal::IoRead8(kPmIndexPort);
    mIndexFrame.PmKept = true;
  }
  if ((Which & kIndexFrameHost) != 0) {
    mIndexFrame.Host = Hal::MmioRead32(mPciExpressBase + kHostIndexOffset);
    mIndexFrame.HostKept = true;
  }
}

VOID QrlIndexFrameWindow(UINT8 Bus) {
  if (!mIndexFrame.Open || mIndexFrame.WindowKept) return;
  mIndexFrame.Window = Hal::MmioRead32(WindowBase(Bus) + kChipsetIndexOffset);
  mIndexFrame.WindowBus = Bus;
  mIndexFrame.WindowKept = true;
}

VOID QrlIndexFrameEnd() {
  if (mIndexFrame.WindowKept) Hal::MmioWrite32(WindowBase(mIndexFrame.WindowBus) + kChipsetIndexOffset, mIndexFrame.Window);
  if (mIndexFrame.HostKept) Hal::MmioWrite32(mPciExpressBase + kHostIndexOffset, mIndexFrame.Host);
  if (mIndexFrame.PmKept) Hal::IoWrite8(kPmIndexPort, mIndexFrame.Pm);
  mIndexFrame = {};
}

#ifdef FW_HOST_BUILD
VOID ResetIndexFrame() {
  mIndexFrame = {};
  mPmPortsCaptured = FALSE;
  mPmTimerPort = 0;
  mPm1ControlPort = 0;
}
#endif

// ---- Power management ----

UINT16 QrlPmIoPort(UINT8 Index) {
  UINT16 Port = 0;
  for (UINT8 K = 0; K < 2; ++K) {
    Hal::IoWrite8(kPmIndexPort, static_cast<UINT8>(Index + K));
    Port = static_cast<UINT16>(Port | (Hal::IoRead8(kPmDataPort) << (8 * K)));
  }
  return Port;
}

BOOLEAN mPmPortsCaptured = FALSE;
UINT16 mPmTimerPort = 0;
UINT16 mPm1ControlPort = 0;

namespace {

constexpr UINT32 kMsrMmioCfgBase = 0xC0010058;
constexpr UINT64 kMmioCfgEnable = 1ull << 0;
constexpr UINT64 kMmioCfgBaseMask = ~0xFFFFFull;
constexpr UINT32 kTpWindowMoved = 0xAFC6;
constexpr UINT32 kTpPmTimerMoved = 0xAFC7;
constexpr UINT32 kTpPm1Moved = 0xAFC8;
BOOLEAN mPmTimerMoveReported = FALSE;  // this SMI reported a moved timer port already
BOOLEAN mPm1MoveReported = FALSE;

// The port the registers name now, or the one kept at ready-to-lock when they name another
// (reported once per SMI).
UINT16 TrustedPmPort(UINT16 Named, UINT16 Kept, BOOLEAN* Reported, UINT32 TestPointCode, const char* Message) {
  if (!mPmPortsCaptured || Named == Kept) return Named;
  if (!*Reported) {
    *Reported = TRUE;
    DebugPrint(kDebugChipsetXhci, Message, Named, Kept);
    TestPoint(TestPointCode);
  }
  return Kept;
}

}  // namespace

VOID QrlCapturePmPorts() {
  QrlIndexFrameBegin(kIndexFramePm);
  mPm1ControlPort = QrlPmIoPort(kPmRegPm1Control);
  mPmTimerPort = QrlPmIoPort(kPmRegPmTimer);
  QrlIndexFrameEnd();
  mPmPortsCaptured = TRUE;
}

BOOLEAN QrlSmiBegin() {
  mPmTimerMoveReported = FALSE;
  mPm1MoveReported = FALSE;
  const UINT64 Msr = Hal::ReadMsr(kMsrMmioCfgBase);
  if ((Msr & kMmioCfgEnable) != 0 && (Msr & kMmioCfgBaseMask) == mMmioCfgBase && mMmioCfgBase == mPciExpressBase &&
      mPciExpressBase != 0) {
    return TRUE;
  }
  DebugPrint(kDebugChipsetXhci, "[ZQH]Configuration window MSR %lx, not %lx enabled as set up: chipset program skipped\n",
             Msr, mPciExpressBase);
  TestPoint(kTpWindowMoved);
  return FALSE;
}

UINT8 QrlSleepType() {
  const UINT16 Port = TrustedPmPort(QrlPmIoPort(kPmRegPm1Control), mPm1ControlPort, &mPm1MoveReported, kTpPm1Moved,
                                    "[ZQH]PM1 control port register names %x, kept %x: using the kept port\n");
  const UINT16 Pm1Control = Hal::IoRead16(Port);
  return static_cast<UINT8>((Pm1Control >> 10) & 7u);
}

constexpr UINT32 kStoppedTimerReads = 1000000;

// Timer reads allowed per microsecond asked. No I/O port read on this platform completes in less
// than 200 ns (the PM timer, behind the power-management block, takes 0.5 to 1.5 us), so even
// at that speed 5 reads span a microsecond. The bound, 5 * (us + 2) reads after the first,
// spans us + 2 us at 200 ns per read: enough for the count to pass us (at most us + 1 us of
// ticks, plus the part of a tick before the first change). At real port speeds it allows 2.5
// to 7.5 times the delay asked; a timer that does not count through it (stopped, or aimed by
// the OS at a port whose value jumps back and forth) ends the delay there, short of its time.
constexpr UINT64 kPmTimerReadsPerUs = 5;
constexpr UINT64 kPmTimerSlackUs = 2;

UINT64 PmTimerReadBound(UINT32 Microseconds) {
  return kPmTimerReadsPerUs * (static_cast<UINT64>(Microseconds) + kPmTimerSlackUs);
}

VOID QrlMicroDelay(UINT32 Microseconds) {
  const UINT16 Port = TrustedPmPort(QrlPmIoPort(kPmRegPmTimer), mPmTimerPort, &mPmTimerMoveReported, kTpPmTimerMoved,
                                    "[ZQH]PM timer port register names %x, kept %x: using the kept port\n");
  if (Port == 0) {
    for (UINT32 I = 0; I < (Microseconds >> 1); ++I) (void)Hal::IoRead8(kPostCodePort);
    return;
  }
  const UINT32 Start = Hal::IoRead32(Port);
  UINT32 Last = Start;
  UINT32 Unchanged = 0;
  const UINT64 Bound = PmTimerReadBound(Microseconds);
  for (UINT64 Reads = 0; Reads < Bound;) {
    // Reads that give the last value again change nothing but the count of unchanged reads:
    // one poll makes them, up to the first that differs, the bound, or the stopped-timer limit.
    // A timer that stopped counting would hold the SMI forever: give up after a million
    // reads without a tick (a running timer ticks every 0.28 us, far less than one read).
    const UINT64 StopLimit = kStoppedTimerReads - Unchanged;
    UINT32 Now = Last;
    const UINT64 Made = Hal::IoPollWhile32(Port, Last, Bound - Reads < StopLimit ? Bound - Reads : StopLimit, &Now);
    Reads += Made;
    if (Now == Last) {
      Unchanged += static_cast<UINT32>(Made);
      if (Unchanged >= kStoppedTimerReads) return;
      continue;  // the bound is reached
    }
    Unchanged = 0;
    Last = Now;
    UINT32 Ticks = Now - Start;
    if (Now < Start) Ticks -= 1;
    const UINT32 Elapsed = (Ticks * kPmTimerTicksPer100Us) / 100;
    if (Elapsed > Microseconds) return;
  }
  // Bounded (PmTimerReadBound reads): at the bound the delay ends short of its time, reported.
  DebugPrint(kDebugChipsetXhci, "[ZQH]PM timer at port %x did not count %d us in %d reads, delay cut short\n", Port,
             Microseconds, Bound);
}

}  // namespace Quarl
