// SPDX-License-Identifier: BSD-2-Clause-Patent
// The chipset SMU's service-request mailbox: a message register, a response register and six
// argument registers, reached through the chipset window.
#pragma once

#include "Uefi.h"

namespace Quarl {

namespace SmuReg {
constexpr UINT32 Message = 0x03B10530;
constexpr UINT32 Response = 0x03B1057C;
constexpr UINT32 Argument0 = 0x03B109C4;  // Argument k at + 4 * k
constexpr UINT32 kArgumentCount = 6;
}  // namespace SmuReg

constexpr UINT32 kSmuResponseNotReady = 0xFFFFFFFFu;
constexpr UINT32 kSmuResponsePending = 0;
constexpr UINT32 kSmuResponseAssert = 0xFC;
constexpr UINT32 kSmuRequestMax = 0x42;
constexpr UINT32 kSmuRequestRefused = 1;
// Returned when the SMU did not answer within the bound of the wait (the request is given
// up; 0 is never a completed answer).
constexpr UINT32 kSmuResponseTimedOut = 0;
constexpr UINT32 kHaltSmuAssert = 0xA13A0297;

// Bound of each mailbox wait, far above any request's duration on working hardware: reads of
// Response covering at least 1 s at the fastest window access (see kWindowPollsPerUs).
constexpr UINT64 kSmuWaitPolls = 1000000 * 5;  // 1,000,000 us * kWindowPollsPerUs

// Called at the start of every SMI that uses the mailbox: a request given up in an earlier
// SMI no longer holds back new ones.
VOID QrlSmuBeginSmi();

UINT32 QrlSmuServiceRequestV11(UINT32 PciAddress, UINT32 RequestNumber, UINT32* Arguments);
BOOLEAN QrlSmuRequestNoArgs(UINT8 Bus, UINT32 RequestNumber);

}  // namespace Quarl
