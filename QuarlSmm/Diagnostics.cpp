// SPDX-License-Identifier: BSD-2-Clause-Patent
// Diagnostics of the SMM driver: progress markers and the fatal stop on the debug ports, the
// debug environment probe, the core frequency from the P-state MSRs, and the two routines
// that turn an AccessWidth into an I/O write or a byte count.
#include "Hal/Hal.h"
#include "Library/ByteAccess.h"
#include "QuarlSmm/QuarlSmm.h"

namespace Quarl {

namespace {

constexpr UINT16 kPostCodePort = 0x80;
constexpr UINT16 kHaltMarkerPort = 0xE0;
constexpr UINT16 kHaltMarker = 0xDEAD;
constexpr UINT32 kTestPointBase = 0xB0000000;
constexpr UINT64 kTestPointCategory = 0x4000000000000ull;

constexpr UINT32 kDebugEnvironmentLeaf = 0xBACCD00B;
constexpr UINT32 kDebugEnvironmentEbx = 2;

constexpr UINT32 kMsrPStateDef0 = 0xC0010064;
constexpr UINT32 kPStateCount = 8;
constexpr UINT64 kPStateEnabled = 1ull << 63;
constexpr UINT64 kNoPStateHz = 256;  // not scaled to MHz

// The halt display pauses between two codes for CoreFrequencyHz * 2,500,000 / 1,000,000
// time-stamp ticks, that is 2.5 s at the core frequency.
constexpr UINT64 kHaltWaitTicksPerMhz = 2500000;

constexpr UINT32 kHaltIoWidth = 0x10204;
constexpr UINT32 kHaltAccessWidth = 0x10746;

UINT64 RotateLeft64(UINT64 V, unsigned Bits) { return (V << Bits) | (V >> (64 - Bits)); }

// Spins on the time-stamp counter for 2.5 s at the core frequency.
VOID HaltWait() {
  const UINT64 Ticks = CoreFrequencyHz() * kHaltWaitTicksPerMhz / 1000000;
  const UINT64 Deadline = Hal::ReadTsc() + Ticks;
  while (Hal::ReadTsc() <= Deadline) {
    Hal::CpuPause();
  }
}

}  // namespace

VOID TestPoint(UINT32 Code) {
  const UINT32 Value = kTestPointBase | Code;
  IoWriteByWidth(3, kPostCodePort, &Value);
  DebugPrint(kTestPointCategory, "TELVA_TP:[%x]\n", Value);
}

BOOLEAN ErrorHalt(UINT32 Code) {
  Hal::IoWrite16(kHaltMarkerPort, kHaltMarker);
  Hal::IoWrite32(kPostCodePort, Code);
  if (DebugEnvironmentProbe() != 0) return FALSE;
  // Rotates "DEAD" and the code through port 0x80 forever, one 32-bit window at a time.
  UINT64 V = (static_cast<UINT64>(kHaltMarker) << 48) | (static_cast<UINT64>(Code) << 16);
  for (;;) {
    for (int Step = 0; Step < 6; ++Step) {
      V = RotateLeft64(V, 8);
      Hal::IoWrite32(kPostCodePort, static_cast<UINT32>(V));
      HaltWait();
    }
    V = RotateLeft64(V, 16);
  }
}

UINT16 DebugEnvironmentProbe() { return Hal::CpuidSi(kDebugEnvironmentLeaf, kDebugEnvironmentEbx, 0); }

UINT64 CoreFrequencyHz() {
  UINT64 PState = 0;
  bool Found = false;
  for (UINT32 I = 0; I < kPStateCount; ++I) {
    PState = Hal::ReadMsr(kMsrPStateDef0 + I);
    if ((PState & kPStateEnabled) != 0) {
      Found = true;
      break;
    }
  }
  if (!Found) return kNoPStateHz;
  const UINT32 Fid = static_cast<UINT32>(PState & 0xFF);
  const UINT32 Did = static_cast<UINT32>((PState >> 8) & 0x3F);
  UINT32 Mhz;
  if (Did == 0) {
    Mhz = 0;
  } else if (Did < 8 || Did > 60) {
    Mhz = Fid * 25;
  } else {
    Mhz = Fid * 200 / Did;
  }
  return static_cast<UINT64>(Mhz) * 1000000;
}

VOID IoWriteByWidth(UINT8 Width, UINT16 Port, const VOID* Value) {
  switch (Width) {
    case 1:
    case 129:
      Hal::IoWrite8(Port, *static_cast<const UINT8*>(Value));
      break;
    case 2:
    case 130:
      Hal::IoWrite16(Port, ReadLe16(Value));
      break;
    case 3:
    case 131:
      Hal::IoWrite32(Port, ReadLe32(Value));
      break;
    default:
      ErrorHalt(kHaltIoWidth);
      break;
  }
}

UINT8 AccessWidthBytes(UINT8 Width) {
  switch (Width) {
    case 1:
    case 129:
      return 1;
    case 2:
    case 130:
      return 2;
    case 3:
    case 131:
      return 4;
    case 4:
    case 132:
      return 8;
    default:
      ErrorHalt(kHaltAccessWidth);
      return 0;
  }
}

}  // namespace Quarl
