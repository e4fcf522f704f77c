// SPDX-License-Identifier: BSD-2-Clause-Patent
// Handlers registered with the platform's software-SMI and sleep-state dispatchers. Each
// prepares the bridge above the chipset, runs the chipset's XHCI programming, and puts back
// what it changed. They use none of their arguments and always return EFI_SUCCESS.
#include "Hal/Hal.h"
#include "QuarlSmm/Chipset/ChipsetConfigRecord.h"
#include "QuarlSmm/Chipset/ChipsetWindow.h"
#include "QuarlSmm/Chipset/SmuMailbox.h"
#include "QuarlSmm/Chipset/Xhci.h"
#include "QuarlSmm/QuarlSmm.h"

namespace Quarl {

// Software-SMI tables: routine addresses ended by a null entry.
constinit const QRL_SW_SMI_ROUTINE mSwSmiB3Table[] = {ZqhQuarlXhciGlobalProgram, ZqhQuarlXhciControllerProgram,
                                                      nullptr};
constinit const QRL_SW_SMI_ROUTINE mSwSmiB4Table[] = {ZqhQuarlXhciPortProgram, nullptr};

namespace {

constexpr UINT8 kSubordinateBusAll = 0xFF;

constexpr UINT32 kTpSwSmiB3Start = 0xAFBA;
constexpr UINT32 kTpSwSmiB3End = 0xAFBC;
constexpr UINT32 kTpSwSmiB4Start = 0xAFBB;
constexpr UINT32 kTpSwSmiB4End = 0xAFBD;

constexpr UINT8 kSleepControlAnd = 0xFF;
constexpr UINT8 kSleepControlOr = 0x03;  // bits 1:0 of byte 0x02D013EE
constexpr UINT8 kGlobalControlAnd = 0xEF;  // clears bit 4 of byte 0x13E0004C

UINT64 BridgeRegister(UINT32 Register) {
  const ChipsetConfigView Config(mChipsetConfig);
  return mPciExpressBase + (Config.BridgeAddress() | Register);
}

VOID RunTable(const QRL_SW_SMI_ROUTINE* Table) {
  for (const QRL_SW_SMI_ROUTINE* Routine = Table; *Routine != nullptr; ++Routine) (*Routine)(mChipsetConfig);
}

// The S3-entry program with register 0x54 of the bridge held at 0 around it; the chipset
// byte updates of S3 and S4 entry frame the program when FrameWithByteUpdates is set.
// A bridge address outside the configuration window skips everything; a bus that cannot be the
// chipset's skips the chipset accesses and keeps the bridge's register 0x54 frame. The window's
// index is kept from the read of the bus on and written back before register 0x54 is.
VOID SleepEntry(bool FrameWithByteUpdates) {
  QrlSmuBeginSmi();
  if (!QrlBridgeUsable(mChipsetConfig)) return;
  QrlIndexFrameBegin(0);
  const UINT8 ChipsetBus = QrlReadChipsetBus(mChipsetConfig);
  const bool BusUsable = QrlChipsetBusUsable(mChipsetConfig, ChipsetBus);
  if (BusUsable) QrlIndexFrameWindow(ChipsetBus);
  const UINT8 Saved54 = Hal::MmioRead8(BridgeRegister(BridgeReg::Control54));
  Hal::MmioWrite8(BridgeRegister(BridgeReg::Control54), 0);
  if (BusUsable) {
    if (FrameWithByteUpdates) {
      QrlRegUpdate8(ChipsetBus, ChipsetReg::SleepControlByte, kSleepControlAnd, kSleepControlOr);
    }
    ZqhQuarlXhciInitS3EntryProgram(ChipsetBus);
    if (FrameWithByteUpdates) {
      QrlRegUpdate8(ChipsetBus, ChipsetReg::GlobalControlByte, kGlobalControlAnd, 0);
    }
  }
  QrlIndexFrameEnd();
  Hal::MmioWrite8(BridgeRegister(BridgeReg::Control54), Saved54);
}

}  // namespace

// A driver whose failed entry could not take back all it published stays loaded and inert:
// every handler returns at once, touching neither hardware nor state. Every chipset handler
// first checks that the configuration window is where the set-up found it (QrlSmiBegin).
EFI_STATUS EFIAPI SleepEntryHandler(EFI_HANDLE DispatchHandle, const VOID* Context, VOID* CommBuffer,
                                    UINTN* CommBufferSize) {
  if (mDriverInert || !QrlSmiBegin()) return EFI_SUCCESS;
  SleepEntry(true);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SoftOffEntryHandler(EFI_HANDLE DispatchHandle, const VOID* Context, VOID* CommBuffer,
                                      UINTN* CommBufferSize) {
  if (mDriverInert || !QrlSmiBegin()) return EFI_SUCCESS;
  SleepEntry(false);
  return EFI_SUCCESS;
}

// The PM index port and the host pair's index are kept from the start; the window's index from
// the first routine's read of the bus; all are written back after the table, while the bridge
// still carries the bus numbers that reach the window.
EFI_STATUS EFIAPI SwSmiB3Handler(EFI_HANDLE DispatchHandle, const VOID* Context, VOID* CommBuffer,
                                 UINTN* CommBufferSize) {
  if (mDriverInert || !QrlSmiBegin()) return EFI_SUCCESS;
  // No bridge to give bus numbers to: nothing to program (the table routines would refuse too).
  if (!QrlBridgeUsable(mChipsetConfig)) return EFI_SUCCESS;
  QrlIndexFrameBegin(kIndexFramePm | kIndexFrameHost);
  const ChipsetConfigView Config(mChipsetConfig);
  const UINT32 SavedBusWord = Hal::MmioRead32(BridgeRegister(BridgeReg::PrimaryBus));
  const UINT8 SecondaryBus = Config.SecondaryBus();
  Hal::MmioWrite8(BridgeRegister(BridgeReg::PrimaryBus), static_cast<UINT8>(SecondaryBus - 1));
  Hal::MmioWrite8(BridgeRegister(BridgeReg::SecondaryBus), SecondaryBus);
  Hal::MmioWrite8(BridgeRegister(BridgeReg::SubordinateBus), kSubordinateBusAll);
  TestPoint(kTpSwSmiB3Start);
  RunTable(mSwSmiB3Table);
  QrlIndexFrameEnd();
  Hal::MmioWrite32(BridgeRegister(BridgeReg::PrimaryBus), SavedBusWord);
  TestPoint(kTpSwSmiB3End);
  return EFI_SUCCESS;
}

// The PM index port is kept from the start (the port program's waits use it), the window's
// index from the routine's read of the bus; both are written back after the table.
EFI_STATUS EFIAPI SwSmiB4Handler(EFI_HANDLE DispatchHandle, const VOID* Context, VOID* CommBuffer,
                                 UINTN* CommBufferSize) {
  if (mDriverInert || !QrlSmiBegin()) return EFI_SUCCESS;
  QrlIndexFrameBegin(kIndexFramePm);
  TestPoint(kTpSwSmiB4Start);
  RunTable(mSwSmiB4Table);
  QrlIndexFrameEnd();
  TestPoint(kTpSwSmiB4End);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SwSmiNullHandler(EFI_HANDLE DispatchHandle, const VOID* Context, VOID* CommBuffer,
                                   UINTN* CommBufferSize) {
  return EFI_SUCCESS;
}

#ifdef FW_HOST_BUILD
// The chipset programming's only state besides mChipsetConfig (which the driver's reset
// restores) is the mailbox's note of a request given up and the handler's index frame.
VOID ResetChipsetState() {
  QrlSmuBeginSmi();
  ResetIndexFrame();
  ZqhQuarlXhciResetCommandState();
}
#endif

}  // namespace Quarl
