// SPDX-License-Identifier: BSD-2-Clause-Patent
// Per-controller XHCI sequences: configuration from the controller's block, options, keep
// mask, port assignment, the command sequence, shutting unused ports and the mode-1 settings.
#include "Hal/Hal.h"
#include "QuarlSmm/Chipset/ChipsetConfigRecord.h"
#include "QuarlSmm/Chipset/ChipsetWindow.h"
#include "QuarlSmm/Chipset/Xhci.h"
#include "QuarlSmm/QuarlSmm.h"

namespace Quarl {

namespace {

// The header spells the bound with a literal 5, so this assertion stops the build if
// kWindowPollsPerUs ever changes.
static_assert(kCommandWaitPolls == 100000 * kWindowPollsPerUs, "the command wait covers 100 ms");

// N must be below 32 for the shift to be defined.
constexpr UINT32 Bit(UINT32 N) { return 1u << N; }

constexpr UINT32 kPortControlState = 0x0000000F;
constexpr UINT32 kPortControlMode = 0x000000F0;
constexpr UINT32 kPortControlModeShift = 4;
constexpr UINT32 kPortControlPulse = Bit(0);
constexpr UINT32 kPortControlReset = 1;  // state field value of the power-on pulse
constexpr UINT32 kProgramControlPortShift = 16;
constexpr UINT32 kProgramControlDisableField = 0x00FF0000;
constexpr UINT32 kLanePortField = 0x00007000;
constexpr UINT32 kLanePortShift = 12;
constexpr UINT32 kLaneIndexField = 0x00000700;
constexpr UINT32 kLaneIndexShift = 8;
constexpr UINT32 kPortCountField = 0x0000001F;
constexpr UINT32 kPortAssignEnable = Bit(4);
constexpr UINT32 kPortAssignPortShift = 8;
constexpr UINT32 kRoutingField = 0x00F00000;
constexpr UINT32 kRoutingValue = 0x00800000;
constexpr UINT32 kMode1LaneValue = 0x00010400;
constexpr UINT32 kMode1Code = 0x7916;
constexpr UINT32 kMode1CodeAlternate = 0x7917;
constexpr UINT32 kCpuidExtendedFeatures = 0x80000001;
constexpr UINT32 kPackageTypeAlternate = 7;  // CPUID 0x80000001 EBX bits 31:28
constexpr UINT32 kHostPackageAlternate = 0x40;  // host register bits 31:24

// One set-or-clear bit of 0x031010FC per option; Option18 only ever clears its bit.
struct OptionBit {
  // The XhciConfigField index whose K.On() selects whether the bit is set or cleared.
  UINT32 Field;
  // The bit's position in OptionControl10FC.
  UINT32 BitNumber;
  // When true, an option that is on leaves the bit as it is, and only an option that is off clears
  // it.
  bool ClearOnly;
};
// All seven bits are gathered into one set mask and one clear mask, and ZqhQuarlXhciApplyOptions
// applies them in a single update.
constexpr OptionBit kOptions10FC[] = {
    {XhciConfigField::Option18, 12, true},  {XhciConfigField::Option1C, 10, false},
    {XhciConfigField::Option17, 11, false}, {XhciConfigField::Option1A, 1, false},
    {XhciConfigField::Option1E, 26, false}, {XhciConfigField::Option1D, 19, false},
    {XhciConfigField::Option21, 27, false},
};

// The four set-or-clear bits of ControllerBase, in the order they are applied.
constexpr OptionBit kOptionsControllerBase[] = {
    {XhciConfigField::Option01, 2, false},
    {XhciConfigField::Option1F, 3, false},
    {XhciConfigField::Option20, 1, false},
    {XhciConfigField::Option25, 24, false},
};

// The six commands of the command sequence.
struct XhciCommand {
  UINT8 Port;  // lane 2 of the command register
  UINT8 Code;  // 2 also writes CommandExtra
  // Written to CommandData before the busy bit is set.
  UINT32 Data;
};
// Two runs of the same three commands that differ only in the first command's data (0x20, then
// 0x21). Only the third and sixth carry code 2 and write CommandExtra.
constexpr XhciCommand kXhciCommands[] = {
    {0xC0, 1, 0x00000020}, {0x03, 1, 0xA0A0A0A0}, {0x00, 2, 0x00800000},
    {0xC0, 1, 0x00000021}, {0x03, 1, 0xA0A0A0A0}, {0x00, 2, 0x00800000},
};
constexpr UINT8 kCommandCodeWithExtra = 2;
constexpr UINT32 kCommandExtraValue = 0x0F0F3700;

// Controller-0 setup bytes of the command sequence: address and value.
struct ByteSetting {
  UINT32 Address;
  UINT8 Value;
};
// Written only for controller 0, in table order, before any command is issued.
constexpr ByteSetting kCommandSetupBytes[] = {
    {ChipsetReg::CommandSetupByte08 + 1, 1},
    {ChipsetReg::CommandSetupByte08 + 2, 2},
    {ChipsetReg::CommandSetupByte14 + 3, 1},
    {ChipsetReg::CommandSetupByte28, 1},
};
// Set in CommandSetup2524 just after the setup bytes, again only for controller 0.
constexpr UINT32 kCommandSetup2524Bit = Bit(20);

// The two assignable ports of controller 0.
struct AssignedPort {
  UINT32 EnableField;
  UINT32 PortField;
  UINT32 OtherEnableField;
  // Written 1 when the port's enable field is on and 0 otherwise.
  UINT32 EnableByte;  // byte register written 1 or 0
  // Its routing field is set to kRoutingValue only while the port is enabled.
  UINT32 Routing;
  // The lane register whose port field receives the assigned port number.
  UINT32 Lane;
};
// A is handled before B. The two ports share PortAssign's enable bit, which is why each entry
// names the other port's enable field.
constexpr AssignedPort kAssignedPorts[] = {
    {XhciConfigField::PortAEnable, XhciConfigField::PortA, XhciConfigField::PortBEnable,
     ChipsetReg::PortAssignByteBase + 1, ChipsetReg::PortARouting, XhciReg::LanePortBase},
    {XhciConfigField::PortBEnable, XhciConfigField::PortB, XhciConfigField::PortAEnable,
     ChipsetReg::PortAssignByteBase + 2, ChipsetReg::PortBRouting, XhciReg::LanePortB},
};

// Only bits 0..7 are counted; for example, 0x116 gives 2, because bit 8 is ignored.
UINT32 PopCount8(UINT32 Value) {
  UINT32 Count = 0;
  for (UINT32 B = 0; B < 8; ++B) Count += (Value >> B) & 1u;
  return Count;
}

}  // namespace

VOID ZqhQuarlXhciConfigureController(UINT8 ChipsetBus, UINT32 Controller, UINT8* ChipsetConfig) {
  const UINT8 Bus = ChipsetBus;
  const UINT32 I = Controller;
  XhciControllerConfig K(ChipsetConfig, I);

  // Power-on pulse of every port that is not disabled.
  for (UINT32 P = 0; P < kXhciPortCount; ++P) {
    // A port in the disable mask gets no pulse.
    if ((K.PortDisableMask() >> P) & 1u) continue;
    QrlRegClearBits32(Bus, XhciReg::At(XhciReg::ProgramControl, I), Bit(kProgramControlPortShift + P));
    QrlRegSetField32(Bus, XhciReg::PortControl(I, P), kPortControlState, kPortControlReset);
    // Ports are pulsed one after another, so each pulsed port adds about 2 ms of delay.
    QrlMicroDelay(kPortPulseDelayUs);
    QrlRegClearBits32(Bus, XhciReg::PortControl(I, P), kPortControlState);
    QrlMicroDelay(kPortPulseDelayUs);
  }

  for (const OptionBit& O : kOptionsControllerBase) {
    QrlRegSetOrClear32(Bus, XhciReg::At(XhciReg::ControllerBase, I), Bit(O.BitNumber), K.On(O.Field));
  }

  ZqhQuarlXhciApplyOptions(Bus, I, ChipsetConfig);
  ZqhQuarlXhciApplyKeepMask(Bus, I, ChipsetConfig);

  if (K.On(XhciConfigField::Option26)) {
    // Bits 4, 5 and 6 are set one at a time, which makes three writes to every lane's
    // configuration register.
    for (UINT32 BitNumber = 4; BitNumber <= 6; ++BitNumber) {
      for (UINT32 Lane = 0; Lane < kXhciPortCount; ++Lane) {
        QrlRegSetBits32(Bus, XhciReg::At(XhciReg::LaneConfigBase + Lane * XhciReg::LaneStride, I),
                        Bit(BitNumber));
      }
    }
  }

  for (UINT32 P = 0; P < kXhciPortCount; ++P) {
    const UINT32 Event = XhciReg::At(XhciReg::PortEventBase + P * XhciReg::kPortStride, I);
    // All ones go to the clear offset first.
    QrlRegWrite32(Bus, Event + XhciReg::PortEventClearOffset, 0xFFFFFFFFu);
    // Keeping every bit and setting none writes the event register back with the value it reads.
    QrlRegUpdate32(Bus, Event, 0xFFFFFFFFu, 0);
  }

  for (UINT32 P = 0; P < kXhciPortCount; ++P) {
    const UINT32 Code = K.PortModeCode(P);
    // Only mode codes 1 and 2 are programmed; any other code leaves the port's mode field and
    // pulse bit untouched.
    if (Code != 1 && Code != 2) continue;
    // The code goes into bits 4..7; for example, code 2 becomes 0x20.
    QrlRegSetField32(Bus, XhciReg::PortControl(I, P), kPortControlMode, Code << kPortControlModeShift);
    QrlRegSetBits32(Bus, XhciReg::PortControl(I, P), kPortControlPulse);
  }
  // All selected ports share this single 1 ms delay before their pulse bits are cleared together
  // in the next loop.
  QrlMicroDelay(kPortModeDelayUs);
  for (UINT32 P = 0; P < kXhciPortCount; ++P) {
    const UINT32 Code = K.PortModeCode(P);
    if (Code != 1 && Code != 2) continue;
    QrlRegClearBits32(Bus, XhciReg::PortControl(I, P), kPortControlPulse);
  }

  if (K.On(XhciConfigField::RunCommandSequence)) ZqhQuarlXhciCommandSequence(Bus, I);

  // Controller 0 alone owns the port assignment. Its lane registers are addressed directly rather
  // than through XhciReg::At.
  if (I == 0) {
    ZqhQuarlXhciAssignPorts(Bus, ChipsetConfig);
    for (UINT32 Lane = 0; Lane < kXhciPortCount; ++Lane) {
      // Bits 8..10 get the lane's own number; for example, lane 5 gets 0x500.
      QrlRegSetField32(Bus, XhciReg::LanePortBase + Lane * XhciReg::LaneStride, kLaneIndexField,
                       Lane << kLaneIndexShift);
    }
  }
}

VOID ZqhQuarlXhciApplyOptions(UINT8 ChipsetBus, UINT32 Controller, UINT8* ChipsetConfig) {
  const UINT8 Bus = ChipsetBus;
  const UINT32 I = Controller;
  XhciControllerConfig K(ChipsetConfig, I);

  UINT32 SetMask = 0;
  UINT32 ClearMask = 0;
  for (const OptionBit& O : kOptions10FC) {
    if (!K.On(O.Field)) {
      ClearMask |= Bit(O.BitNumber);
    } else if (!O.ClearOnly) {
      SetMask |= Bit(O.BitNumber);
    }
  }
  // Options that are off clear their bits, options that are on set theirs, and Option18 when on
  // keeps bit 12 as it reads. For example, with only Option1A off, bit 1 is cleared and bits 10,
  // 11, 19, 26 and 27 are set.
  QrlRegUpdate32(Bus, XhciReg::At(XhciReg::OptionControl10FC, I), ~ClearMask, SetMask);

  // All of bits 24..31 of the keep-mask register follow Option1C together.
  QrlRegSetOrClear32(Bus, XhciReg::At(XhciReg::KeepMask, I), 0xFF000000u, K.On(XhciConfigField::Option1C));
  // Bit 0 is set only when the Option1B byte is exactly 1.
  QrlRegSetOrClear32(Bus, XhciReg::At(XhciReg::Option1BControl, I), Bit(0),
                     K.Byte(XhciConfigField::Option1B) == 1);
  // Bits 8 and 9 are cleared, then 0x0200C004 is ORed in.
  QrlRegUpdate32(Bus, XhciReg::At(XhciReg::OptionControl1810, I), 0xFFFFFCFFu, 0x0200C004u);
  QrlRegSetBits32(Bus, XhciReg::At(XhciReg::OptionControl1814, I), 0x400001E0u);
  QrlRegSetOrClear32(Bus, XhciReg::At(XhciReg::ProgramControl, I), Bit(13), K.On(XhciConfigField::Option27));
  QrlRegSetOrClear32(Bus, XhciReg::ModeRegsA[I] + XhciReg::ModeRegsAFeature, Bit(18), K.On(XhciConfigField::Option02));
  // The disable mask becomes bits 16..23 of ProgramControl, the same bits the pulse loop cleared
  // and ZqhQuarlXhciShutUnusedPorts sets per port.
  QrlRegSetField32(Bus, XhciReg::At(XhciReg::ProgramControl, I), kProgramControlDisableField,
                   static_cast<UINT32>(K.PortDisableMask()) << kProgramControlPortShift);
}

VOID ZqhQuarlXhciApplyKeepMask(UINT8 ChipsetBus, UINT32 Controller, UINT8* ChipsetConfig) {
  const UINT8 Bus = ChipsetBus;
  const UINT32 I = Controller;
  XhciControllerConfig K(ChipsetConfig, I);
  const UINT32 Keep = K.PortKeepMask();
  const UINT32 KeepReg = XhciReg::At(XhciReg::KeepMask, I);
  if (Keep != 0) {
    // The keep bits are cleared in the low byte, and the mask is copied into bits 16..23. For
    // example, a keep mask of 0x05 clears bits 0 and 2 and writes 0x05 into bits 16..23.
    QrlRegUpdate32(Bus, KeepReg, ~Keep, 0);
    QrlRegSetField32(Bus, KeepReg, 0x00FF0000u, Keep << 16);
    QrlRegSetBits32(Bus, XhciReg::At(XhciReg::OptionControl10FC, I), Bit(20));
    QrlRegSetBits32(Bus, XhciReg::At(XhciReg::OptionControl1810, I), Bit(29));
  } else {
    // The mask 0xFF00FF00 clears bits 0..7 and 16..23 and keeps the rest.
    QrlRegUpdate32(Bus, KeepReg, 0xFF00FF00u, 0);
    QrlRegClearBits32(Bus, XhciReg::At(XhciReg::OptionControl10FC, I), Bit(20));
    QrlRegClearBits32(Bus, XhciReg::At(XhciReg::OptionControl1810, I), Bit(29));
  }
}

VOID ZqhQuarlXhciAssignPorts(UINT8 ChipsetBus, UINT8* ChipsetConfig) {
  const UINT8 Bus = ChipsetBus;
  XhciControllerConfig K(ChipsetConfig, 0);
  for (const AssignedPort& A : kAssignedPorts) {
    const bool Enabled = K.On(A.EnableField);
    const UINT32 Port = K.Byte(A.PortField);
    // A port number above 7 names no port: its PortAssign bit and lane field are left alone, the rest runs as usual.
    const bool ValidPort = Port < kXhciPortCount;
    // For example, port 3 maps to PortAssign bit 11. An invalid port contributes no bit.
    const UINT32 PortBit = ValidPort ? Bit(kPortAssignPortShift + Port) : 0;
    QrlRegWrite8(Bus, A.EnableByte, Enabled ? 1 : 0);
    if (Enabled) {
      QrlRegSetField32(Bus, A.Routing, kRoutingField, kRoutingValue);
      // Bit 4 is set together with the port's bit, and every other bit is kept.
      QrlRegUpdate32(Bus, XhciReg::PortAssign, ~kPortAssignEnable, PortBit + kPortAssignEnable);
      if (ValidPort) QrlRegSetField32(Bus, A.Lane, kLanePortField, Port << kLanePortShift);
    } else {
      if (ValidPort) QrlRegClearBits32(Bus, XhciReg::PortAssign, PortBit);
      // The shared enable bit is cleared only when the other port is not enabled either, so
      // disabling A leaves bit 4 on for an enabled B.
      if (!K.On(A.OtherEnableField)) QrlRegClearBits32(Bus, XhciReg::PortAssign, kPortAssignEnable);
    }
  }
}

namespace {
// Controllers whose command sequence gave up on a command still running, kept across SMIs: the
// controller may be working on it yet, and a command register written meanwhile would start
// another command under it. The next sequence runs only once the controller shows it done.
bool mCommandGivenUp[kXhciControllerCount] = {};
}  // namespace

VOID ZqhQuarlXhciResetCommandState() {
  // Every controller's given-up flag is cleared, so the next sequence on each controller starts
  // without the busy check.
  for (bool& G : mCommandGivenUp) G = false;
}

VOID ZqhQuarlXhciCommandSequence(UINT8 ChipsetBus, UINT32 Controller) {
  const UINT8 Bus = ChipsetBus;
  const UINT32 I = Controller;
  const UINT32 Status = XhciReg::At(XhciReg::CommandStatus, I);
  // The range check keeps an out-of-range controller number from indexing mCommandGivenUp.
  if (I < kXhciControllerCount && mCommandGivenUp[I]) {
    if ((QrlRegRead32(Bus, Status) & XhciReg::kCommandBusy) != 0) {
      DebugPrint(kDebugChipsetXhci, "[ZQH]XHCI %x still busy with a command given up earlier, sequence not run\n", I);
      // While the old command still shows busy, the whole sequence is skipped, setup bytes
      // included, and the flag stays set for the next SMI.
      return;
    }
    mCommandGivenUp[I] = false;
  }
  if (I == 0) {
    for (const ByteSetting& S : kCommandSetupBytes) QrlRegWrite8(Bus, S.Address, S.Value);
    QrlRegSetBits32(Bus, ChipsetReg::CommandSetup2524, kCommandSetup2524Bit);
  }
  QrlRegSetBits32(Bus, XhciReg::At(XhciReg::ControllerBase, I), Bit(3));
  QrlRegSetBits32(Bus, XhciReg::At(XhciReg::OptionControl10FC, I), Bit(27));

  for (const XhciCommand& C : kXhciCommands) {
    // Each command rewrites its port, zero, code and data registers before the busy bit starts it.
    QrlRegWrite8(Bus, XhciReg::At(XhciReg::CommandPortByte, I), C.Port);
    QrlRegWrite8(Bus, XhciReg::At(XhciReg::CommandZeroByte, I), 0);
    QrlRegWrite8(Bus, XhciReg::At(XhciReg::CommandCodeByte, I), C.Code);
    QrlRegWrite32(Bus, XhciReg::At(XhciReg::CommandData, I), C.Data);
    if (C.Code == kCommandCodeWithExtra) {
      QrlRegWrite32(Bus, XhciReg::At(XhciReg::CommandExtra, I), kCommandExtraValue);
    }
    // Setting the busy bit starts the command, and the poll then waits for the controller to clear
    // it.
    QrlRegSetBits32(Bus, Status, XhciReg::kCommandBusy);
    UINT32 LastStatus = 0;
    (void)QrlRegPoll32(Bus, Status, XhciReg::kCommandBusy, XhciReg::kCommandBusy, XhciReg::kCommandBusy,
                       kCommandWaitPolls, &LastStatus);
    // Bounded (kCommandWaitPolls reads): at the bound the controller is still busy, so no further command goes to it in this sequence.
    if ((LastStatus & XhciReg::kCommandBusy) != 0) {
      DebugPrint(kDebugChipsetXhci, "[ZQH]XHCI %x command not completed, sequence given up\n", I);
      if (I < kXhciControllerCount) mCommandGivenUp[I] = true;
      return;
    }
    // Each completed command is followed by 5 ms, so a full run takes at least 30 ms.
    QrlMicroDelay(kCommandSettleDelayUs);
  }
}

VOID ZqhQuarlXhciShutUnusedPorts(UINT8 ChipsetBus, UINT32 Controller, UINT8* ChipsetConfig) {
  const UINT8 Bus = ChipsetBus;
  const UINT32 I = Controller;
  XhciControllerConfig K(ChipsetConfig, I);
  const UINT32 EnableMask = XhciReg::At(XhciReg::PortEnableMask, I);

  if (K.On(XhciConfigField::ShutUnusedPorts)) {
    for (UINT32 P = 0; P < kXhciPortCount; ++P) {
      // Ports in use and ports in the keep mask are never shut.
      if ((QrlRegRead32(Bus, XhciReg::PortStatus(I, P)) & XhciReg::kPortStateMask) == XhciReg::kPortStateInUse) {
        continue;
      }
      if ((K.PortKeepMask() >> P) & 1u) continue;
      QrlRegSetField32(Bus, XhciReg::PortControl(I, P), kPortControlState, XhciReg::kPortStateShut);
      // The port gets 200 polls to report itself shut; then it is taken as shut anyway.
      for (UINT32 Poll = 0; Poll < kPortShutPolls; ++Poll) {
        if ((QrlRegRead32(Bus, XhciReg::PortStatus(I, P)) & XhciReg::kPortStateMask) == XhciReg::kPortStateShut) {
          break;
        }
        QrlMicroDelay(kPortShutPollDelayUs);
      }
      // Whether or not the port reported shut, its ProgramControl bit 16 + P is set and its
      // enable-mask bit is cleared.
      QrlRegSetBits32(Bus, XhciReg::At(XhciReg::ProgramControl, I), Bit(kProgramControlPortShift + P));
      QrlRegClearBits32(Bus, EnableMask, Bit(P));
    }
  }

  // When no port is left enabled, bit 0 is set and bits 1..7 are cleared, so port 0 stays enabled.
  if ((QrlRegRead32(Bus, EnableMask) & 0xFFu) == 0) QrlRegUpdate32(Bus, EnableMask, 0xFFFFFF01u, 1);
  UINT32 Enabled = PopCount8(QrlRegRead32(Bus, EnableMask) & 0xFFu);
  if (Enabled == 0) Enabled = 1;
  // The field holds the enabled-port count minus one; for example, a mask of 0b00010110 gives 3
  // ports and a field value of 2. The zero guard keeps the subtraction from wrapping.
  QrlRegSetField32(Bus, XhciReg::At(XhciReg::PortCount, I), kPortCountField, Enabled - 1);
}

VOID ZqhQuarlXhciMode1Program(UINT8 ChipsetBus, UINT32 Controller, UINT8* ChipsetConfig) {
  const UINT8 Bus = ChipsetBus;
  const UINT32 I = Controller;
  XhciControllerConfig K(ChipsetConfig, I);
  const UINT32 ModeA = XhciReg::ModeRegsA[I];

  QrlRegWrite32(Bus, ModeA + XhciReg::ModeRegsALane, kMode1LaneValue);
  QrlRegSetField32(Bus, ModeA, XhciReg::ModeRegsAModeField, kMode1Code);
  // EBX bits 31:28 hold the package type. Either this check or the host-register check below is
  // enough to select the alternate code.
  if ((Hal::Cpuid(kCpuidExtendedFeatures, 0).Ebx >> 28) == kPackageTypeAlternate) {
    QrlRegSetField32(Bus, ModeA, XhciReg::ModeRegsAModeField, kMode1CodeAlternate);
  }
  if ((QrlHostRegRead32(ChipsetReg::HostPackageInfo) >> 24) == kHostPackageAlternate) {
    QrlRegSetField32(Bus, ModeA, XhciReg::ModeRegsAModeField, kMode1CodeAlternate);
  }
  // Mode 1 shuts unused ports here within the controller program, whereas modes 2 and 5 do it in
  // the port program.
  ZqhQuarlXhciShutUnusedPorts(Bus, I, ChipsetConfig);
  // A zero Mode1Value leaves the ModeRegsB value register unchanged.
  if (K.Mode1Value() != 0) QrlRegWrite32(Bus, XhciReg::ModeRegsB[I] + XhciReg::ModeRegsBValue, K.Mode1Value());
}

}  // namespace Quarl
