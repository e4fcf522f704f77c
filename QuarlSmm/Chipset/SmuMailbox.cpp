// SPDX-License-Identifier: BSD-2-Clause-Patent
// SMU service requests through the mailbox registers. Every mailbox access is an indexed
// 32-bit access of the chipset window (index store at 0xE0, data at 0xE4), never recorded
// for S3 resume and never a read-modify-write.
#include "QuarlSmm/Chipset/SmuMailbox.h"

#include "QuarlSmm/Chipset/ChipsetWindow.h"
#include "QuarlSmm/QuarlSmm.h"

namespace Quarl {

namespace {

static_assert(kSmuWaitPolls == 1000000 * kWindowPollsPerUs, "the mailbox waits cover 1 s");

// Set when a mailbox wait gave up in this SMI: the SMU may still be working on that request and
// could take its late answer for the answer to the next, so no further request is sent.
bool mSmuRequestAbandoned = false;

UINT32 MailboxRead(UINT32 Base, UINT32 Register) {
  UINT32 Value = 0;
  QrlIndexedRead(Base, Register, kWidth32, &Value);
  return Value;
}

VOID MailboxWrite(UINT32 Base, UINT32 Register, UINT32 Value) {
  QrlIndexedWrite(Base, Register, kWidth32, &Value);
}

// Reads Response until it holds something other than "not ready" (and, once the request is
// sent, other than "pending"), at most kSmuWaitPolls times. Returns false when every read
// still showed the wait going on.
bool WaitForResponse(UINT32 Base, bool PendingEndsWait, UINT32* Value) {
  const UINT32 AlsoWaitOn = PendingEndsWait ? kSmuResponseNotReady : kSmuResponsePending;
  (void)QrlIndexedPoll32(Base, SmuReg::Response, 0xFFFFFFFFu, kSmuResponseNotReady, AlsoWaitOn, kSmuWaitPolls, Value);
  return *Value != kSmuResponseNotReady && *Value != AlsoWaitOn;
}

}  // namespace

UINT32 QrlSmuServiceRequestV11(UINT32 PciAddress, UINT32 RequestNumber, UINT32* Arguments) {
  UINT32* A = Arguments;
  DebugPrint(kDebugChipsetSmu, "QrlSmuServiceRequestV11 Enter with PCI Address 0x%x\n", PciAddress);
  DebugPrint(kDebugChipsetSmu, "Input Args = 0x%x, 0x%x, 0x%x, 0x%x, 0x%x, 0x%x\n", A[0], A[1], A[2],
             A[3], A[4], A[5]);
  if (RequestNumber > kSmuRequestMax) {
    DebugPrint(kDebugChipsetSmu, "QrlSmuServiceRequestV11 INVALID!!\n");
    return kSmuRequestRefused;
  }
  DebugPrint(kDebugChipsetAccess, "  Service Request 0x%x\n", RequestNumber);
  DebugPrint(kDebugChipsetAccess, "  Service Request Argument 0x%x, 0x%x, 0x%x, 0x%x, 0x%x, 0x%x\n",
             A[0], A[1], A[2], A[3], A[4], A[5]);

  if (mSmuRequestAbandoned) {
    DebugPrint(kDebugChipsetSmu, "QrlSmuServiceRequestV11 earlier request unanswered, request 0x%x not sent\n",
               RequestNumber);
    return kSmuResponseTimedOut;
  }

  const UINT32 Base = PciAddress | kChipsetIndexOffset;
  UINT32 Response = 0;
  // Bounded (kSmuWaitPolls reads): at the bound nothing is sent, 0 is returned and no further request goes out in this SMI.
  if (!WaitForResponse(Base, true, &Response)) {
    mSmuRequestAbandoned = true;
    DebugPrint(kDebugChipsetSmu, "QrlSmuServiceRequestV11 mailbox not ready, request not sent\n");
    return kSmuResponseTimedOut;
  }
  MailboxWrite(Base, SmuReg::Response, 0);
  for (UINT32 K = 0; K < SmuReg::kArgumentCount; ++K) MailboxWrite(Base, SmuReg::Argument0 + 4 * K, A[K]);
  MailboxWrite(Base, SmuReg::Message, RequestNumber);

  // Bounded (kSmuWaitPolls reads): at the bound the request is given up (arguments untouched, 0 returned) and no further request goes out in this SMI.
  if (!WaitForResponse(Base, false, &Response)) {
    mSmuRequestAbandoned = true;
    DebugPrint(kDebugChipsetSmu, "QrlSmuServiceRequestV11 no answer, request given up\n");
    return kSmuResponseTimedOut;
  }
  if (Response == kSmuResponseAssert) {
    for (;;) {
      DebugPrint(kDebugChipsetSmu, "SMU Assert AccessFlags\n");
      ErrorHalt(kHaltSmuAssert);
    }
  }
  for (UINT32 K = 0; K < SmuReg::kArgumentCount; ++K) A[K] = MailboxRead(Base, SmuReg::Argument0 + 4 * K);
  DebugPrint(kDebugChipsetSmu, "Return Args = 0x%x, 0x%x, 0x%x, 0x%x, 0x%x, 0x%x\n", A[0], A[1], A[2], A[3],
             A[4], A[5]);
  DebugPrint(kDebugChipsetSmu, "QrlSmuServiceRequestV11 Exit\n");
  return Response;
}

VOID QrlSmuBeginSmi() { mSmuRequestAbandoned = false; }

BOOLEAN QrlSmuRequestNoArgs(UINT8 Bus, UINT32 RequestNumber) {
  UINT32 Arguments[SmuReg::kArgumentCount] = {0, 0, 0, 0, 0, 0};
  const UINT32 Response =
      QrlSmuServiceRequestV11(static_cast<UINT32>(Bus) << kBusShift, RequestNumber, Arguments);
  return Response != 0 ? TRUE : FALSE;
}

}  // namespace Quarl
