// SPDX-License-Identifier: BSD-2-Clause-Patent
// Debug output back-ends: channels through which debug text could leave the machine. The
// set-up probes them once; none of them answers the probe on this platform.
#pragma once

#include "Uefi.h"

namespace Quarl {

struct DebugBackEnd {
  BOOLEAN (*Detect)();                             // whether the channel is present
  VOID (*Construct)();                             // prepares the channel
  BOOLEAN (*Query)(UINT64* Value);
  VOID (*Write)(const UINT8* Text, UINTN Count);   // sends the bytes
};

// Null-terminated, in probe order: port-0x80 string, debug-register channel, serial port.
extern const DebugBackEnd* const mDebugBackEnds[];

extern const DebugBackEnd mPort80StringBackEnd;
extern const DebugBackEnd mDebugRegisterBackEnd;
extern const DebugBackEnd mSerialBackEnd;

VOID DebugBackEndsInit();
// DebugBackEndsInit over a given null-terminated table.
VOID DebugBackEndsInitTable(const DebugBackEnd* const* Table);

}  // namespace Quarl
