// SPDX-License-Identifier: BSD-2-Clause-Patent
// XHCI programs: the S3-entry program (two SMU requests), the global, controller and port
// programs of the software-SMI tables, and the routines that turn a controller off.
#include "Hal/Hal.h"
#include "QuarlSmm/Chipset/ChipsetConfigRecord.h"
#include "QuarlSmm/Chipset/ChipsetWindow.h"
#include "QuarlSmm/Chipset/SmuMailbox.h"
#include "QuarlSmm/Chipset/Xhci.h"
#include "QuarlSmm/QuarlSmm.h"

namespace Quarl {

namespace {

// Both requests go through QrlSmuRequestNoArgs in ZqhQuarlXhciInitS3EntryProgram, the entry
// request first and the done request second.
constexpr UINT32 kSmuRequestXhciS3Entry = 0x14;
constexpr UINT32 kSmuRequestXhciS3Done = 0x0B;
constexpr UINT8 kSleepTypeS3 = 3;
constexpr UINT32 kProgramControlActive = 1u << 0;
constexpr UINT32 kMode25LaneValue = 0x00010601;
constexpr UINT32 kMode5Code = 0x7904;
constexpr UINT32 kMode2Code = 0x7901;
constexpr UINT32 kLaneSelectField = 0x07000000;
constexpr UINT32 kControllerDisableField = 0x000000FF;
constexpr UINT32 kControllerDisableCode = 0x42;  // + controller number
constexpr UINT32 kControllerDisableBit = 1u << 0;
constexpr UINT32 kControllerPowerOffBit = 1u << 11;
constexpr UINT32 kUnitControlOn = 0x7;
constexpr UINT8 kGlobalControlBit4 = 0x10;
constexpr UINT32 kConfigWindowSize = 0x10000000;  // 256 buses << 20
constexpr UINT8 kHostBus = 0;
constexpr UINT8 kNoBus = 0xFF;

// Modes 5 and 2 share one lane value and ModeRegsB value and differ only in their mode code; mode
// 1 has its own program.
bool IsMode25(UINT32 Mode) { return Mode == kXhciMode5 || Mode == kXhciMode2; }

// V gains the bit when the flag is exactly 1; then the register keeps its bits and gains V's,
// and is read once more.
VOID MergeGlobalBits(UINT8 Bus, UINT32 Address, const UINT8* Flags, const UINT32* Bits, UINT32 Count) {
  UINT32 V = QrlRegRead32(Bus, Address);
  for (UINT32 N = 0; N < Count; ++N) {
    // Only a flag byte equal to 1 counts, so a flag of 2 or 0xFF adds no bit. For example, flags
    // {1, 0} over bits {16, 31} give only bit 16.
    if (Flags[N] == 1) V |= Bits[N];
  }
  // With ~V as the kept mask and V as the set bits, the result is the register's own bits OR V. No
  // bit is ever cleared here.
  QrlRegUpdate32(Bus, Address, ~V, V);
  (void)QrlRegRead32(Bus, Address);
}

}  // namespace

BOOLEAN QrlBridgeUsable(const UINT8* ChipsetConfig) {
  const UINT32 BridgeAddress = ChipsetConfigView(ChipsetConfig).BridgeAddress();
  // A bridge register is BridgeAddress OR a register below 0x1000: inside the window when the
  // address is below its end.
  if (BridgeAddress < kConfigWindowSize) return TRUE;
  DebugPrint(kDebugChipsetXhci, "[ZQH]Bridge address 0x%x outside the configuration window, chipset program skipped\n",
             BridgeAddress);
  return FALSE;
}

UINT8 QrlReadChipsetBus(const UINT8* ChipsetConfig) {
  const ChipsetConfigView Config(ChipsetConfig);
  // The register offset is ORed into the function's address, which relies on the address having
  // zero low 12 bits. The byte is read straight from the enhanced configuration window.
  return Hal::MmioRead8(mPciExpressBase + (Config.BridgeAddress() | BridgeReg::SecondaryBus));
}

BOOLEAN QrlChipsetBusUsable(const UINT8* ChipsetConfig, UINT8 ChipsetBus) {
  if (ChipsetBus == kHostBus || ChipsetBus == kNoBus) {
    DebugPrint(kDebugChipsetXhci, "[ZQH]Chipset bus %x cannot be the chipset's, chipset program skipped\n", ChipsetBus);
    return FALSE;
  }
  const UINT8 RecordBus = ChipsetConfigView(ChipsetConfig).SecondaryBus();
  if (ChipsetBus != RecordBus) {
    DebugPrint(kDebugChipsetXhci, "[ZQH]Chipset bus %x is not the chipset's bus %x, chipset program skipped\n",
               ChipsetBus, RecordBus);
    return FALSE;
  }
  return TRUE;
}

BOOLEAN QrlFindChipsetBus(const UINT8* ChipsetConfig, UINT8* ChipsetBus) {
  // The address check comes first because the bus read goes through that address. When the bus
  // check fails, *ChipsetBus still holds the refused value.
  if (!QrlBridgeUsable(ChipsetConfig)) return FALSE;
  *ChipsetBus = QrlReadChipsetBus(ChipsetConfig);
  if (!QrlChipsetBusUsable(ChipsetConfig, *ChipsetBus)) return FALSE;
  // The index frame is set only after both checks pass, so a refused bus never becomes the
  // window's index.
  QrlIndexFrameWindow(*ChipsetBus);
  return TRUE;
}

VOID ZqhQuarlXhciInitS3EntryProgram(UINT8 ChipsetBus) {
  DebugPrint(kDebugChipsetXhci, "[ZQH]ZqhQuarlXhciInitS3EntryProgram on Bus %x - Entry\n", ChipsetBus);
  (void)QrlSmuRequestNoArgs(ChipsetBus, kSmuRequestXhciS3Entry);
  (void)QrlSmuRequestNoArgs(ChipsetBus, kSmuRequestXhciS3Done);
  DebugPrint(kDebugChipsetXhci, "[ZQH]ZqhQuarlXhciInitS3EntryProgram on Bus %x - Exit\n", ChipsetBus);
}

VOID ZqhQuarlXhciGlobalProgram(UINT8* ChipsetConfig) {
  UINT8 Bus = 0;
  // Each table routine finds the bus for itself from the record. On a refused bus the global
  // program writes nothing.
  if (!QrlFindChipsetBus(ChipsetConfig, &Bus)) return;
  const ChipsetConfigView Config(ChipsetConfig);

  const UINT32 Value4C = Config.GlobalValue4C();
  // A zero value means the Global4C registers are not written at all. A nonzero value goes to
  // every address in ChipsetReg::Global4C.
  if (Value4C != 0) {
    for (UINT32 Address : ChipsetReg::Global4C) QrlRegWrite32(Bus, Address, Value4C);
  }
  const UINT8 Flags16D8[] = {Config.Set16D8Bit16(), Config.Set16D8Bit31()};
  const UINT32 Bits16D8[] = {1u << 16, 1u << 31};
  MergeGlobalBits(Bus, ChipsetReg::Global16D8, Flags16D8, Bits16D8, 2);
  const UINT8 Flags16F8[] = {Config.Set16F8Bit16()};
  const UINT32 Bits16F8[] = {1u << 16};
  MergeGlobalBits(Bus, ChipsetReg::Global16F8, Flags16F8, Bits16F8, 1);
  // Mask 0xFF keeps every bit of the byte and ORs in bit 4.
  QrlRegUpdate8(Bus, ChipsetReg::GlobalControlByte, 0xFF, kGlobalControlBit4);
}

VOID ZqhQuarlXhciControllerProgram(UINT8* ChipsetConfig) {
  TestPoint(kTpControllerProgramStart);
  UINT8 Bus = 0;
  // The bus result sits in the loop condition, so on a refused bus no controller is touched, yet
  // both test points are still emitted.
  const bool BusUsable = QrlFindChipsetBus(ChipsetConfig, &Bus);
  for (UINT32 I = 0; BusUsable && I < kXhciControllerCount; ++I) {
    XhciControllerConfig K(ChipsetConfig, I);
    // A controller whose record is not enabled gets the disable sequence and its unit-control
    // bits, and never has its ProgramControl active bit set.
    if (K.Enable() == 0) {
      ZqhQuarlXhciDisableController(Bus, I);
      ZqhQuarlSetUnitControl(Bus, ChipsetReg::kXhciUnitBase + I);
      continue;
    }
    const UINT32 ProgramControl = XhciReg::At(XhciReg::ProgramControl, I);
    // The active bit brackets all of this controller's programming and is cleared again only after
    // the mode programs.
    QrlRegSetBits32(Bus, ProgramControl, kProgramControlActive);
    ZqhQuarlXhciConfigureController(Bus, I, ChipsetConfig);
    const UINT32 Mode = K.Mode();
    if (IsMode25(Mode)) {
      QrlRegWrite32(Bus, XhciReg::ModeRegsA[I] + XhciReg::ModeRegsALane, kMode25LaneValue);
      QrlRegSetField32(Bus, XhciReg::ModeRegsA[I], XhciReg::ModeRegsAModeField,
                       Mode == kXhciMode5 ? kMode5Code : kMode2Code);
      // A zero Mode25Value leaves the ModeRegsB value register as it was.
      if (K.Mode25Value() != 0) QrlRegWrite32(Bus, XhciReg::ModeRegsB[I] + XhciReg::ModeRegsBValue, K.Mode25Value());
    }
    if (Mode == kXhciMode1) ZqhQuarlXhciMode1Program(Bus, I, ChipsetConfig);
    QrlRegClearBits32(Bus, ProgramControl, kProgramControlActive);

    // A controller with no port in use is turned off, and stays off in later SMIs.
    const UINT8 SleepType = QrlSleepType();
    // This check is skipped on S3 sleep and also whenever any keep-mask port exists. The scan
    // stops at the first port whose state reads as in use.
    if (SleepType != kSleepTypeS3 && K.On(XhciConfigField::DisableWhenNoDevice) && K.PortKeepMask() == 0) {
      bool PortInUse = false;
      for (UINT32 P = 0; P < kXhciPortCount && !PortInUse; ++P) {
        PortInUse = (QrlRegRead32(Bus, XhciReg::PortStatus(I, P)) & XhciReg::kPortStateMask) ==
                    XhciReg::kPortStateInUse;
      }
      if (!PortInUse) {
        ZqhQuarlXhciDisableController(Bus, I);
        ZqhQuarlSetUnitControl(Bus, ChipsetReg::kXhciUnitBase + I);
        K.ClearEnable();
      }
    }
  }
  TestPoint(kTpControllerProgramEnd);
}

VOID ZqhQuarlXhciPortProgram(UINT8* ChipsetConfig) {
  TestPoint(kTpPortProgramStart);
  UINT8 Bus = 0;
  const bool BusUsable = QrlFindChipsetBus(ChipsetConfig, &Bus);
  for (UINT32 I = 0; BusUsable && I < kXhciControllerCount; ++I) {
    XhciControllerConfig K(ChipsetConfig, I);
    // Disabled controllers get no port programming, including those turned off for having no
    // device.
    if (K.Enable() == 0) continue;
    const UINT32 ProgramControl = XhciReg::At(XhciReg::ProgramControl, I);
    QrlRegSetBits32(Bus, ProgramControl, kProgramControlActive);
    if (IsMode25(K.Mode())) ZqhQuarlXhciShutUnusedPorts(Bus, I, ChipsetConfig);
    if (K.On(XhciConfigField::Option02)) {
      const UINT32 Lanes = QrlRegRead32(Bus, XhciReg::ModeRegsB[I] + XhciReg::ModeRegsBLanes);
      // Bits 17..19 of the lanes register move to bits 24..26 of LaneSelect. For example, a lanes
      // value of 0x000A0000 gives 5, which is written as 0x05000000.
      QrlRegSetField32(Bus, XhciReg::At(XhciReg::LaneSelect, I), kLaneSelectField, ((Lanes >> 17) & 7u) << 24);
    }
    QrlRegClearBits32(Bus, ProgramControl, kProgramControlActive);
  }
  TestPoint(kTpPortProgramEnd);
}

VOID ZqhQuarlXhciDisableController(UINT8 ChipsetBus, UINT32 Controller) {
  // The low byte of this controller's disable register, at base + 4 × Controller, gets 0x42 +
  // Controller; for example, controller 1 gets 0x43.
  QrlRegSetField32(ChipsetBus, ChipsetReg::ControllerDisableBase + 4 * Controller, kControllerDisableField,
                   kControllerDisableCode + Controller);
  // The disable bit and the power-off bit are set in two separate writes, disable first.
  QrlRegSetBits32(ChipsetBus, XhciReg::At(XhciReg::ControllerBase, Controller), kControllerDisableBit);
  QrlRegSetBits32(ChipsetBus, XhciReg::At(XhciReg::ControllerBase, Controller), kControllerPowerOffBit);
}

VOID ZqhQuarlSetUnitControl(UINT8 ChipsetBus, UINT32 Unit) {
  // Unit numbers at or past kUnitCount are ignored without any write.
  if (Unit >= ChipsetReg::kUnitCount) return;
  // Units are grouped in pairs, and an odd unit adds the odd offset; for example, unit 5 maps to
  // base + 2 × pair stride + odd offset. Bits 0..2 are then set there.
  const UINT32 Address = ChipsetReg::UnitControlBase + (Unit >> 1) * ChipsetReg::UnitControlPairStride +
                         (Unit & 1u) * ChipsetReg::UnitControlOddOffset;
  QrlRegSetBits32(ChipsetBus, Address, kUnitControlOn);
}

}  // namespace Quarl
