// SMU service requests through the mailbox registers. Every mailbox access is an indexed
// 32-bit access of the chipset window (index store at 0xE0, data at 0xE4), never recorded
// for S3 resume and never a read-modify-write.
#include "QuarlSmm/Chipset/SmuMailbox.h"

#include "QuarlSmm/Chipset/ChipsetWindow.h"
#include "QuarlSmm/QuarlSmm.h"

namespace Quarl {

namespace {

UINT32 MailboxRead(UINT32 Base, UINT32 Register) {
  UINT32 Value = 0;
  QrlIndexedRead(Base, Register, kWidth32, &Value);
  return Value;
}

VOID MailboxWrite(UINT32 Base, UINT32 Register, UINT32 Value) {
  QrlIndexedWrite(Base, Register, kWidth32, &Value);
}

// Reads Response until it holds something other than "not ready" (and, once the request is
// sent, other than "pending"). Returns false when the wait reached its bound first.
bool WaitForResponse(UINT32 Base, bool PendingEndsWait, UINT32* Value) {
  *Value = MailboxRead(Base, SmuReg::Response);
  auto Waiting = [&](UINT32 V) {
    return V == kSmuResponseNotReady || (!PendingEndsWait && V == kSmuResponsePending);
  };
  if (!Waiting(*Value)) return true;
  QrlWaitBound Bound;
  QrlWaitBoundStart(&Bound, kSmuWaitLimitUs, kSmuWaitLimitPolls);
  for (;;) {
    *Value = MailboxRead(Base, SmuReg::Response);
    if (!Waiting(*Value)) return true;
    if (QrlWaitBoundExpired(&Bound)) return false;
  }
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

  const UINT32 Base = PciAddress | kChipsetIndexOffset;
  UINT32 Response = 0;
  // Bounded (1 s on the PM timer, else 1000000 polls): at the bound nothing is sent and 0 is returned.
  if (!WaitForResponse(Base, true, &Response)) {
    DebugPrint(kDebugChipsetSmu, "QrlSmuServiceRequestV11 mailbox not ready, request not sent\n");
    return kSmuResponseTimedOut;
  }
  MailboxWrite(Base, SmuReg::Response, 0);
  for (UINT32 K = 0; K < SmuReg::kArgumentCount; ++K) MailboxWrite(Base, SmuReg::Argument0 + 4 * K, A[K]);
  MailboxWrite(Base, SmuReg::Message, RequestNumber);

  // Bounded (1 s on the PM timer, else 1000000 polls): at the bound the request is given up, arguments untouched, 0 returned.
  if (!WaitForResponse(Base, false, &Response)) {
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

BOOLEAN QrlSmuRequestNoArgs(UINT8 Bus, UINT32 RequestNumber) {
  UINT32 Arguments[SmuReg::kArgumentCount] = {0, 0, 0, 0, 0, 0};
  const UINT32 Response =
      QrlSmuServiceRequestV11(static_cast<UINT32>(Bus) << kBusShift, RequestNumber, Arguments);
  return Response != 0 ? TRUE : FALSE;
}

}  // namespace Quarl
