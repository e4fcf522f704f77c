// SPDX-License-Identifier: BSD-2-Clause-Patent
// The platform's ChipsetConfigRecord (883 bytes) and the ChipsetConfigProtocol that hands it
// to the Quarl SMM driver: the interface's pointer at byte offset 16 addresses the record.
// The default record describes the simulated board: bridge 00:08.1 above the chipset on bus
// 4, controller 0 in mode 5 with every option exercised, controller 1 in mode 1 with ports
// 4 to 7 disabled. Bytes the driver does not read are zero.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "Protocol/ChipsetConfig.h"
#include "Uefi.h"

namespace Sim {

class Platform;

constexpr EFI_GUID kChipsetConfigProtocolGuid = CHIPSET_CONFIG_PROTOCOL_GUID;

class QuarlChipsetConfig {
 public:
  static constexpr size_t kRecordSize = 883;
  static constexpr size_t kInterfaceSize = 24;
  static constexpr size_t kRecordPointerOffset = 16;
  static constexpr uint32_t kControllerBlock = 0x7C;  // controller i at + 67 * i
  static constexpr uint32_t kControllerBlockSize = 67;
  static constexpr uint32_t kSecondaryBus = 0x22C;
  static constexpr uint32_t kBridgeAddress = 0x22E;
  static constexpr uint8_t kDefaultSecondaryBus = 0x04;
  static constexpr uint32_t kDefaultBridgeAddress = (0u << 20) | (8u << 15) | (1u << 12);

  QuarlChipsetConfig();  // the default record
  static std::vector<uint8_t> DefaultRecord();

  std::vector<uint8_t> Record;
  std::array<uint8_t, kInterfaceSize> Interface{};

  void Set8(uint32_t Offset, uint8_t Value) { Record.at(Offset) = Value; }
  void Set16(uint32_t Offset, uint16_t Value);
  void Set32(uint32_t Offset, uint32_t Value);
  // A field of controller i's XhciControllerConfig block.
  void SetController8(unsigned Controller, uint32_t Field, uint8_t Value) {
    Set8(kControllerBlock + kControllerBlockSize * Controller + Field, Value);
  }
  void SetController16(unsigned Controller, uint32_t Field, uint16_t Value) {
    Set16(kControllerBlock + kControllerBlockSize * Controller + Field, Value);
  }
  void SetController32(unsigned Controller, uint32_t Field, uint32_t Value) {
    Set32(kControllerBlock + kControllerBlockSize * Controller + Field, Value);
  }
  uint8_t SecondaryBus() const { return Record.at(kSecondaryBus); }
  uint32_t BridgeAddress() const;

  // Installs ChipsetConfigProtocol on a new handle; the interface addresses Record, which
  // must stay where it is while the protocol is installed.
  EFI_STATUS Install(Platform& P);
};

}  // namespace Sim
