// SPDX-License-Identifier: BSD-2-Clause-Patent
// XHCI programming of the Quarl chipset's two controllers: the S3-entry program, the table
// routines of the software SMIs, and the per-controller sequences they call.
#pragma once

#include "Uefi.h"

namespace Quarl {

// Routine of the software-SMI tables: takes the address of mChipsetConfig.
typedef VOID (*QRL_SW_SMI_ROUTINE)(UINT8* ChipsetConfig);

// Programs (table routines and the S3-entry program).
VOID ZqhQuarlXhciInitS3EntryProgram(UINT8 ChipsetBus);
VOID ZqhQuarlXhciGlobalProgram(UINT8* ChipsetConfig);
VOID ZqhQuarlXhciControllerProgram(UINT8* ChipsetConfig);
VOID ZqhQuarlXhciPortProgram(UINT8* ChipsetConfig);
VOID ZqhQuarlXhciDisableController(UINT8 ChipsetBus, UINT32 Controller);
VOID ZqhQuarlSetUnitControl(UINT8 ChipsetBus, UINT32 Unit);

// Per-controller sequences.
VOID ZqhQuarlXhciConfigureController(UINT8 ChipsetBus, UINT32 Controller, UINT8* ChipsetConfig);
VOID ZqhQuarlXhciApplyOptions(UINT8 ChipsetBus, UINT32 Controller, UINT8* ChipsetConfig);
VOID ZqhQuarlXhciApplyKeepMask(UINT8 ChipsetBus, UINT32 Controller, UINT8* ChipsetConfig);
VOID ZqhQuarlXhciAssignPorts(UINT8 ChipsetBus, UINT8* ChipsetConfig);
VOID ZqhQuarlXhciCommandSequence(UINT8 ChipsetBus, UINT32 Controller);
// Forgets the controllers' commands given up (the driver's reset in the host build).
VOID ZqhQuarlXhciResetCommandState();
VOID ZqhQuarlXhciShutUnusedPorts(UINT8 ChipsetBus, UINT32 Controller, UINT8* ChipsetConfig);
VOID ZqhQuarlXhciMode1Program(UINT8 ChipsetBus, UINT32 Controller, UINT8* ChipsetConfig);

// Delays and bounds of the sequences (microseconds).
constexpr UINT32 kPortPulseDelayUs = 1000;
constexpr UINT32 kPortModeDelayUs = 1000;
constexpr UINT32 kCommandSettleDelayUs = 5000;
constexpr UINT32 kPortShutPollDelayUs = 10;
constexpr UINT32 kPortShutPolls = 200;
// Bound of the command-busy wait, far above a command's duration on working hardware: reads
// of the status covering at least 100 ms at the fastest window access (kWindowPollsPerUs).
constexpr UINT64 kCommandWaitPolls = 100000 * 5;  // 100,000 us * kWindowPollsPerUs

// Software-SMI tables: routine addresses ended by a null entry.
extern const QRL_SW_SMI_ROUTINE mSwSmiB3Table[];
extern const QRL_SW_SMI_ROUTINE mSwSmiB4Table[];

// Test point codes of the programs.
constexpr UINT32 kTpControllerProgramStart = 0xAFC2;
constexpr UINT32 kTpControllerProgramEnd = 0xAFC3;
constexpr UINT32 kTpPortProgramStart = 0xAFC4;
constexpr UINT32 kTpPortProgramEnd = 0xAFC5;

// The configuration record's bridge address names a function inside the enhanced
// configuration window (256 buses of 1 MiB); otherwise, with a message, FALSE and nothing
// may be accessed through it.
BOOLEAN QrlBridgeUsable(const UINT8* ChipsetConfig);
// The bridge's secondary bus register as it reads now. Call only when QrlBridgeUsable holds.
UINT8 QrlReadChipsetBus(const UINT8* ChipsetConfig);
// Bus 0 is the host bridge's own and 0xFF is no bus (a bridge without bus numbers): neither
// can be the chipset's. Any other bus than the record's SecondaryBus is not the chipset's
// either: the OS owns the bridge and may have renumbered it, and the bus it names then may
// hold another device. The chipset program is skipped on such a bus, with a message.
BOOLEAN QrlChipsetBusUsable(const UINT8* ChipsetConfig, UINT8 ChipsetBus);
// ChipsetBus as the bridge above the chipset presents it now: TRUE with the bus when the
// bridge address and the bus are both usable (each refusal with its message). Inside an SMI
// handler's index frame the window's index is kept from here on (QrlIndexFrameWindow).
BOOLEAN QrlFindChipsetBus(const UINT8* ChipsetConfig, UINT8* ChipsetBus);

}  // namespace Quarl
