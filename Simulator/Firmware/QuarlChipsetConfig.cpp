// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Simulator/Firmware/QuarlChipsetConfig.h"

#include "Simulator/Firmware/Platform.h"

namespace Sim {

namespace {

// One default field: the low Bytes bytes of Value, stored little-endian at Offset.
struct FieldValue {
  uint32_t Offset;
  uint8_t Bytes;
  uint32_t Value;
};

// Record-wide fields.
constexpr FieldValue kGlobalDefaults[] = {
    {0x5E, 4, 0x00080004},  // GlobalValue4C
    {0x79, 1, 1},           // Set16D8Bit16
    {0x7A, 1, 0},           // Set16D8Bit31
    {0x7B, 1, 1},           // Set16F8Bit16
    {0x22C, 1, QuarlChipsetConfig::kDefaultSecondaryBus},
    {0x22E, 4, QuarlChipsetConfig::kDefaultBridgeAddress},
};

// XhciControllerConfig fields (offsets within the block) of controller 0 and controller 1.
constexpr FieldValue kController0Defaults[] = {
    {0x00, 1, 1},           // Enable
    {0x01, 1, 1},           // Option01
    {0x02, 1, 1},           // Option02
    {0x0B, 4, 0x00000300},  // Mode25Value
    {0x0F, 4, 5},           // Mode
    {0x13, 1, 0x00},        // PortKeepMask
    {0x14, 1, 0xC0},        // PortDisableMask: ports 6 and 7
    {0x15, 2, 0x0006},      // PortModeCodes: port 0 code 2, port 1 code 1
    {0x17, 1, 1},           // Option17
    {0x18, 1, 1},           // Option18
    {0x19, 1, 1},           // ShutUnusedPorts
    {0x1A, 1, 1},           // Option1A
    {0x1B, 1, 1},           // Option1B
    {0x1D, 1, 1},           // Option1D
    {0x1F, 1, 1},           // Option1F
    {0x21, 1, 1},           // Option21
    {0x22, 1, 1},           // RunCommandSequence
    {0x26, 1, 1},           // Option26
    {0x27, 1, 1},           // Option27
    {0x28, 1, 1},           // PortAEnable
    {0x29, 1, 0},           // PortBEnable
    {0x2A, 1, 2},           // PortA
    {0x2B, 1, 3},           // PortB
    {0x30, 1, 1},           // DisableWhenNoDevice
};
// Controller 1's entries land kControllerBlockSize (67) bytes after controller 0's, e.g. its Mode
// at 0x7C + 67 + 0x0F = 0xCE.
constexpr FieldValue kController1Defaults[] = {
    {0x00, 1, 1},           // Enable
    {0x03, 4, 0x00000200},  // Mode1Value
    {0x0F, 4, 1},           // Mode
    {0x14, 1, 0xF0},        // PortDisableMask: ports 4 to 7
    {0x19, 1, 1},           // ShutUnusedPorts
    {0x1C, 1, 1},           // Option1C
    {0x30, 1, 1},           // DisableWhenNoDevice
};

void Put(std::vector<uint8_t>& Record, uint32_t Offset, uint8_t Bytes, uint32_t Value) {
  // Byte B takes bits 8B to 8B+7, so Value 0x00000300 with Bytes 4 writes 00 03 00 00; at() throws
  // std::out_of_range instead of writing past the record's 883 bytes.
  for (uint8_t B = 0; B < Bytes; ++B) Record.at(Offset + B) = static_cast<uint8_t>(Value >> (8 * B));
}

}  // namespace

QuarlChipsetConfig::QuarlChipsetConfig() : Record(DefaultRecord()) {}

std::vector<uint8_t> QuarlChipsetConfig::DefaultRecord() {
  // Starts all zero, so every byte no table names keeps 0.
  std::vector<uint8_t> Record(kRecordSize, 0);
  for (const FieldValue& F : kGlobalDefaults) Put(Record, F.Offset, F.Bytes, F.Value);
  // Controller 0's offsets are relative to kControllerBlock (0x7C), so its PortDisableMask at 0x14
  // lands at 0x90.
  for (const FieldValue& F : kController0Defaults) Put(Record, kControllerBlock + F.Offset, F.Bytes, F.Value);
  for (const FieldValue& F : kController1Defaults) {
    Put(Record, kControllerBlock + kControllerBlockSize + F.Offset, F.Bytes, F.Value);
  }
  return Record;
}

// Both write little-endian through Put and throw if the field runs past the record's end.
void QuarlChipsetConfig::Set16(uint32_t Offset, uint16_t Value) { Put(Record, Offset, 2, Value); }
void QuarlChipsetConfig::Set32(uint32_t Offset, uint32_t Value) { Put(Record, Offset, 4, Value); }

uint32_t QuarlChipsetConfig::BridgeAddress() const {
  uint32_t V = 0;
  // Reassembles the four bytes at 0x22E little-endian, the inverse of Put, so the default record
  // reads back kDefaultBridgeAddress, (8 << 15) | (1 << 12) = 0x41000.
  for (unsigned B = 0; B < 4; ++B) V |= static_cast<uint32_t>(Record.at(kBridgeAddress + B)) << (8 * B);
  return V;
}

EFI_STATUS QuarlChipsetConfig::Install(Platform& P) {
  // Cleared on each install, so every byte outside the pointer field is zero.
  Interface.fill(0);
  const uint64_t Address = reinterpret_cast<uintptr_t>(Record.data());
  // Bytes 16 to 23, the interface's last eight, carry Record.data() little-endian as it stands at
  // install time.
  for (unsigned B = 0; B < 8; ++B) Interface[kRecordPointerOffset + B] = static_cast<uint8_t>(Address >> (8 * B));
  EFI_HANDLE Handle = nullptr;
  // InstallProtocol's status is returned unchanged.
  return P.InstallProtocol(&Handle, kChipsetConfigProtocolGuid, Interface.data());
}

}  // namespace Sim
