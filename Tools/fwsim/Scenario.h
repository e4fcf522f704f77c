// fwsim's scenario: every input the drivers read on the simulated platform and the events
// delivered to them, in order. Scenario::Default() is the built-in default, which walks both
// drivers through their whole life; a JSON scenario file overrides any part of it (a key left
// out keeps the default's value, a list given replaces the default's list as a whole).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Uefi.h"

namespace Fwsim {

// A scenario that cannot be used; the message names the field.
struct ScenarioError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A memory range already in the GCD memory map before OrvelleDxe starts (memory-mapped I/O).
struct GcdRange {
  uint64_t Base = 0;
  uint64_t Length = 0;
  uint64_t Capabilities = 0;
  bool OwnedByOtherImage = false;  // allocated by another driver's image
};

// An entry of the platform's device list before OrvelleDxe starts.
struct DeviceListEntry {
  uint8_t Kind = 0x40;
  std::vector<uint8_t> Path;  // binary device path, end node included
};

// P-state MSR 0xC0010064 + Index.
struct PState {
  unsigned Index = 0;
  uint8_t Fid = 0;
  uint8_t Did = 0;
  bool Enabled = true;
};

// A HOB of the HOB list: a GUID extension HOB, or a heap buffer HOB.
struct HobEntry {
  bool HeapBuffer = false;
  EFI_GUID Guid{};            // GUID extension HOB: its name
  std::vector<uint8_t> Data;  // its data, or the heap buffer's payload
  uint32_t BufferHandle = 0;  // heap buffer fields
  uint8_t BufferKind = 8;
  uint8_t Collect = 1;
};

// S3 library PCD tokens 539 to 542 as the platform presets them. Tokens 539 and 542 hold
// addresses the driver writes through, so a scenario names what lies there rather than a raw
// address: nothing (0), or a block the platform provides.
struct S3LibPcds {
  bool PrivateDataBlock = false;  // 539: a zeroed 16-byte QelS3LibPrivateData in SMRAM
  uint64_t Table = 0;             // 540: only tested for 0 by the driver
  uint64_t TableSize = 0x4000;    // 541
  bool CommBuffer = true;         // 542: a pool buffer of the close message's size
};

struct RecordPatch {
  uint32_t Offset = 0;
  std::vector<uint8_t> Bytes;
};

struct ControllerPorts {
  std::vector<unsigned> InUse;       // ports with a running device
  std::vector<unsigned> NeverShuts;  // ports that ignore a shut request
};

enum class SmuAnswerKind : uint8_t { Answer, Assert, Never };

struct ScenarioEvent {
  enum class Kind : uint8_t { ReadyToLock, ReadyToBoot, SwSmi, Sleep };
  Kind What = Kind::ReadyToLock;
  uint64_t Value = 0;  // SMI value or sleep state
  std::string Text() const;
  // Reads "ready-to-lock", "ready-to-boot", "smi 0xB3" or "sleep S3"; false if it is none.
  static bool Parse(const std::string& Text, ScenarioEvent& Out);
};

struct Scenario {
  // OrvelleDxe's platform.
  std::optional<std::u16string> HubName = u"Orvelle";  // PCD token 30; none: token not set
  std::optional<std::vector<uint8_t>> Setup;            // "Setup" bytes; none: no variable
  std::vector<GcdRange> GcdMemory;
  bool StatusCodeProtocol = true;
  std::vector<DeviceListEntry> DeviceListEntries;
  bool DeviceListBeforeEntry = false;  // protocol installed before the entry, or after it

  // QuarlSmm's platform.
  bool DebugEnvironment = false;
  std::vector<PState> PStates;
  uint64_t SmramSize = 0x100000;
  std::vector<HobEntry> Hobs;
  S3LibPcds Pcds;
  bool S3SaveStateProtocol = true;

  // The chipset board.
  std::optional<std::vector<uint8_t>> Record;  // the whole record; none: the board's default
  std::vector<RecordPatch> RecordPatches;       // applied in order over the record
  std::array<ControllerPorts, 2> Controllers;
  SmuAnswerKind Smu = SmuAnswerKind::Answer;
  uint64_t SmuDelayNs = 20000;
  uint32_t SmuValue = 1;
  uint64_t CommandDelayNs = 3000;
  bool CommandNeverCompletes = false;
  uint64_t PortShutDelayNs = 50000;
  bool PmTimer = true;

  std::vector<ScenarioEvent> Events;

  // The built-in default scenario.
  static Scenario Default();
  // Reads a scenario over the default; throws ScenarioError naming the bad field.
  static Scenario FromJson(const std::string& Text);
  // The scenario as JSON that FromJson reads back to the same scenario.
  std::string ToJson() const;
  // The chipset record the platform installs: the record (or the default) with the patches.
  std::vector<uint8_t> ChipsetRecord() const;
};

}  // namespace Fwsim
