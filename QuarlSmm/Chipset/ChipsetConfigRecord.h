// SPDX-License-Identifier: BSD-2-Clause-Patent
// The platform's chipset configuration record (883 bytes, byte-packed, little-endian) with
// its two 67-byte XhciControllerConfig blocks, and the names of the chipset registers that
// the XHCI programming uses. Fields are read through the accessors below, never by casting.
#pragma once

#include "Library/ByteAccess.h"
#include "Uefi.h"

namespace Quarl {

// ---- ChipsetConfigRecord: offsets of the fields the driver reads ----
namespace ChipsetConfigField {
constexpr UINT32 GlobalValue4C = 0x5E;   // 32 bits
constexpr UINT32 Set16D8Bit16 = 0x79;    // 8 bits, compared with 1
constexpr UINT32 Set16D8Bit31 = 0x7A;    // 8 bits, compared with 1
constexpr UINT32 Set16F8Bit16 = 0x7B;    // 8 bits, compared with 1
constexpr UINT32 XhciControllerConfig = 0x7C;  // controller i's block at + 67 * i
constexpr UINT32 SecondaryBus = 0x22C;   // 8 bits
constexpr UINT32 BridgeAddress = 0x22E;  // 32 bits: bus << 20 | device << 15 | function << 12
}  // namespace ChipsetConfigField

constexpr UINT32 kXhciControllerConfigSize = 67;
constexpr UINT32 kXhciControllerCount = 2;
constexpr UINT32 kXhciPortCount = 8;

// ---- XhciControllerConfig: offsets within one controller's block ----
namespace XhciConfigField {
constexpr UINT32 Enable = 0x00;
constexpr UINT32 Option01 = 0x01;
constexpr UINT32 Option02 = 0x02;
constexpr UINT32 Mode1Value = 0x03;   // 32 bits
constexpr UINT32 Mode25Value = 0x0B;  // 32 bits
constexpr UINT32 Mode = 0x0F;         // 32 bits
constexpr UINT32 PortKeepMask = 0x13;
constexpr UINT32 PortDisableMask = 0x14;
constexpr UINT32 PortModeCodes = 0x15;  // 16 bits, port p in bits 2p+1:2p
constexpr UINT32 Option17 = 0x17;
constexpr UINT32 Option18 = 0x18;
constexpr UINT32 ShutUnusedPorts = 0x19;
constexpr UINT32 Option1A = 0x1A;
constexpr UINT32 Option1B = 0x1B;
constexpr UINT32 Option1C = 0x1C;
constexpr UINT32 Option1D = 0x1D;
constexpr UINT32 Option1E = 0x1E;
constexpr UINT32 Option1F = 0x1F;
constexpr UINT32 Option20 = 0x20;
constexpr UINT32 Option21 = 0x21;
constexpr UINT32 RunCommandSequence = 0x22;
constexpr UINT32 Option25 = 0x25;
constexpr UINT32 Option26 = 0x26;
constexpr UINT32 Option27 = 0x27;
constexpr UINT32 PortAEnable = 0x28;  // controller 0's block only
constexpr UINT32 PortBEnable = 0x29;
constexpr UINT32 PortA = 0x2A;
constexpr UINT32 PortB = 0x2B;
constexpr UINT32 DisableWhenNoDevice = 0x30;
}  // namespace XhciConfigField

// Mode values that select settings.
constexpr UINT32 kXhciMode1 = 1;
constexpr UINT32 kXhciMode2 = 2;
constexpr UINT32 kXhciMode5 = 5;

// Read-only view of the record (the driver's copy, mChipsetConfig).
class ChipsetConfigView {
 public:
  explicit ChipsetConfigView(const UINT8* Record) : Record_(Record) {}
  UINT32 GlobalValue4C() const { return ReadLe32(Record_ + ChipsetConfigField::GlobalValue4C); }
  UINT8 Set16D8Bit16() const { return Record_[ChipsetConfigField::Set16D8Bit16]; }
  UINT8 Set16D8Bit31() const { return Record_[ChipsetConfigField::Set16D8Bit31]; }
  UINT8 Set16F8Bit16() const { return Record_[ChipsetConfigField::Set16F8Bit16]; }
  UINT8 SecondaryBus() const { return Record_[ChipsetConfigField::SecondaryBus]; }
  UINT32 BridgeAddress() const { return ReadLe32(Record_ + ChipsetConfigField::BridgeAddress); }

 private:
  const UINT8* Record_;
};

// One controller's XhciControllerConfig block inside the record. Writable: the controller
// program clears Enable in the driver's copy when it turns a controller off.
class XhciControllerConfig {
 public:
  XhciControllerConfig(UINT8* Record, UINT32 Controller)
      : Block_(Record + ChipsetConfigField::XhciControllerConfig +
               kXhciControllerConfigSize * Controller) {}
  UINT8 Byte(UINT32 Field) const { return Block_[Field]; }
  bool On(UINT32 Field) const { return Block_[Field] != 0; }
  UINT8 Enable() const { return Block_[XhciConfigField::Enable]; }
  VOID ClearEnable() { Block_[XhciConfigField::Enable] = 0; }
  UINT32 Mode1Value() const { return ReadLe32(Block_ + XhciConfigField::Mode1Value); }
  UINT32 Mode25Value() const { return ReadLe32(Block_ + XhciConfigField::Mode25Value); }
  UINT32 Mode() const { return ReadLe32(Block_ + XhciConfigField::Mode); }
  UINT8 PortKeepMask() const { return Block_[XhciConfigField::PortKeepMask]; }
  UINT8 PortDisableMask() const { return Block_[XhciConfigField::PortDisableMask]; }
  UINT16 PortModeCodes() const { return ReadLe16(Block_ + XhciConfigField::PortModeCodes); }
  UINT32 PortModeCode(UINT32 Port) const { return (PortModeCodes() >> (2 * Port)) & 3u; }

 private:
  UINT8* Block_;
};

// ---- Registers of the PCI-to-PCI bridge above the chipset (configuration offsets added to
// BridgeAddress) ----
namespace BridgeReg {
constexpr UINT32 PrimaryBus = 0x18;      // 0x18 to 0x1B also saved and restored as one word
constexpr UINT32 SecondaryBus = 0x19;    // the chipset's bus, ChipsetBus
constexpr UINT32 SubordinateBus = 0x1A;
constexpr UINT32 Control54 = 0x54;       // held at 0 around the S3-entry program
}  // namespace BridgeReg

// ---- Chipset register map (chipset register addresses, reached through the window) ----
namespace XhciReg {
constexpr UINT32 kControllerStride = 0x100000;  // controller i's copy lies i * stride higher
constexpr UINT32 kPortStride = 0x80;

constexpr UINT32 ControllerBase = 0x03100000;        // option bits 1, 2, 3, 24; disable bits 0, 11
constexpr UINT32 LaneSelect = 0x03100008;            // bits 26:24 follow ModeRegsB + 0xA0 bits 19:17
constexpr UINT32 PortCount = 0x03101000;             // bits 4:0 = ports enabled - 1
constexpr UINT32 PortEnableMask = 0x0310100C;        // bits 7:0, one per port
constexpr UINT32 CommandStatus = 0x03101020;         // bit 8: command busy
constexpr UINT32 Option1BControl = 0x03101024;       // bit 0
constexpr UINT32 PortStatusBase = 0x03101128;        // + p * 0x80; bits 3:0 state
constexpr UINT32 PortControlBase = 0x0310112C;       // + p * 0x80; bits 3:0 control, 7:4 mode
constexpr UINT32 PortEventBase = 0x03101110;         // + p * 0x80; written back as read
constexpr UINT32 PortEventClearOffset = 0x20;        // PortEventBase + 0x20 + p * 0x80: all ones
constexpr UINT32 CommandPortByte = 0x03101506;       // lane 2
constexpr UINT32 CommandZeroByte = 0x03101507;       // lane 3
constexpr UINT32 CommandCodeByte = 0x03101508;       // lane 0 of the next register
constexpr UINT32 CommandData = 0x0310150C;
constexpr UINT32 CommandExtra = 0x03101510;
constexpr UINT32 ProgramControl = 0x03101800;        // bit 0 programming, 13 Option27, 23:16 disables
constexpr UINT32 OptionControl1810 = 0x03101810;
constexpr UINT32 OptionControl1814 = 0x03101814;
constexpr UINT32 LaneConfigBase = 0x03101888;        // + k * 0x20, bits 4, 5, 6
constexpr UINT32 LanePortBase = 0x0310188C;          // + k * 0x20, bits 10:8 = k, bits 14:12 = port
constexpr UINT32 LanePortB = 0x031018AC;             // bits 14:12 = PortB
constexpr UINT32 LaneStride = 0x20;
constexpr UINT32 PortAssign = 0x031010F4;            // bit 4, bits 8 + port
constexpr UINT32 KeepMask = 0x031010F8;              // bits 7:0, 23:16, 31:24
constexpr UINT32 OptionControl10FC = 0x031010FC;

constexpr UINT32 ModeRegsA[kXhciControllerCount] = {0x10835000, 0x10836000};
constexpr UINT32 ModeRegsB[kXhciControllerCount] = {0x10848000, 0x10850000};
constexpr UINT32 ModeRegsAModeField = 0x0000FFFF;  // ModeRegsA + 0x00: bits 15:0 mode code
constexpr UINT32 ModeRegsAFeature = 0x0C;          // bit 18 by Option02
constexpr UINT32 ModeRegsALane = 0x34;
constexpr UINT32 ModeRegsBValue = 0x4C;            // Mode1Value or Mode25Value
constexpr UINT32 ModeRegsBLanes = 0xA0;            // bits 19:17 copied to LaneSelect bits 26:24

constexpr UINT32 At(UINT32 Controller0Address, UINT32 Controller) {
  return Controller0Address + Controller * kControllerStride;
}
constexpr UINT32 PortStatus(UINT32 Controller, UINT32 Port) {
  return At(PortStatusBase + Port * kPortStride, Controller);
}
constexpr UINT32 PortControl(UINT32 Controller, UINT32 Port) {
  return At(PortControlBase + Port * kPortStride, Controller);
}
static_assert(PortStatus(1, 7) == 0x032014A8, "PortStatus of controller 1, port 7");

constexpr UINT32 kPortStateMask = 0xF;
constexpr UINT32 kPortStateInUse = 3;
constexpr UINT32 kPortStateShut = 4;
constexpr UINT32 kCommandBusy = 1u << 8;
}  // namespace XhciReg

// Registers outside the controllers' blocks.
namespace ChipsetReg {
constexpr UINT32 SleepControlByte = 0x02D013EE;   // byte: bits 1:0 set on S3/S4 entry
constexpr UINT32 GlobalControlByte = 0x13E0004C;  // byte: bit 4 set by the global program
constexpr UINT32 Global4C[2] = {0x1084304C, 0x1084104C};
constexpr UINT32 Global16D8 = 0x16D80018;
constexpr UINT32 Global16F8 = 0x16F80018;
constexpr UINT32 ControllerDisableBase = 0x13E10E80;  // + 4 * i, bits 7:0 = 0x42 + i
constexpr UINT32 UnitControlBase = 0x13B39404;        // + (n >> 1) * 0x100000 + (n & 1) * 0x400
constexpr UINT32 UnitControlPairStride = 0x100000;
constexpr UINT32 UnitControlOddOffset = 0x400;
constexpr UINT32 kUnitCount = 8;
constexpr UINT32 kXhciUnitBase = 6;                   // controller i is unit 6 + i
constexpr UINT32 PortAssignByteBase = 0x02D01D04;     // + 1 PortAEnable, + 2 PortBEnable
constexpr UINT32 PortARouting = 0x02D02514;           // bits 23:20
constexpr UINT32 PortBRouting = 0x02D02518;
constexpr UINT32 CommandSetupByte08 = 0x02D01D08;     // + 1 and + 2
constexpr UINT32 CommandSetupByte14 = 0x02D01D14;     // + 3
constexpr UINT32 CommandSetupByte28 = 0x02D01D28;
constexpr UINT32 CommandSetup2524 = 0x02D02524;       // bit 20
constexpr UINT32 HostPackageInfo = 0x0005D484;        // host pair: bits 31:24
}  // namespace ChipsetReg

}  // namespace Quarl
