// SPDX-License-Identifier: BSD-2-Clause-Patent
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

#include "Simulator/Images/SmramGuard.h"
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
  uint32_t Type = 3;               // GCD memory type: 3 memory-mapped I/O, 1 reserved, ...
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
  bool Unpadded = false;      // GUID HOB: HobLength is 24 + data, not rounded up to 8 bytes
  uint32_t BufferHandle = 0;  // heap buffer fields
  uint8_t BufferKind = 8;
  uint8_t Collect = 1;
  uint32_t Signature = 0x50414548;          // "HEAP"
  std::optional<uint32_t> BufferSize;       // the header's BufferSize; none: the payload's size
};

// A heap buffer on the list another driver published before QuarlSmm's entry.
struct HeapListBuffer {
  uint32_t BufferHandle = 0;
  std::vector<uint8_t> Payload;
};

// CPUID leaf 0x80000001 as the processor answers it.
struct CpuidAnswer {
  uint32_t Eax = 0, Ebx = 0, Ecx = 0, Edx = 0;
};

// A firmware service that fails on its Nth call of the run with Status.
struct ServiceFault {
  std::string Service;
  uint64_t Call = 1;
  EFI_STATUS Status = EFI_OUT_OF_RESOURCES;
};

// Failures the platform produces: each allocation count is the Nth attempt of the drivers'
// run (1 the first, 0 none), failed once.
struct ScenarioFaults {
  uint64_t PoolAllocation = 0;
  uint64_t SmramAllocation = 0;
  uint64_t GcdAllocation = 0;
  uint64_t PoolExhaustedFrom = 0;   // that pool allocation and every later one fail
  uint64_t SmramExhaustedFrom = 0;  // the same for SMRAM
  uint64_t SwSmiRegister = 0;  // the Nth Register call of the software-SMI dispatcher
  uint64_t SxRegister = 0;     // the Nth Register call of the sleep-state dispatcher
  std::vector<ServiceFault> Services;
};

// S3 library PCD tokens 539 to 542 as the platform presets them. Tokens 539 and 542 hold
// addresses the driver writes through, so a scenario names what lies there rather than a raw
// address: nothing (0), or a block the platform provides.
struct S3LibPcds {
  bool PrivateDataBlock = false;  // 539: a zeroed 16-byte QelS3LibPrivateData in SMRAM
  uint64_t Table = 0;             // 540: only tested for 0 by the driver
  uint64_t TableSize = 0x4000;    // 541
  bool CommBuffer = true;         // 542: a pool buffer of the close message's size
  std::string CommBufferType = "runtime-services-data";  // its memory type, as a communicate event names one
};

struct RecordPatch {
  uint32_t Offset = 0;
  std::vector<uint8_t> Bytes;
};

// A field of the chipset record set by its name in the record's layout.
struct RecordField {
  std::string Name;  // "XHCI0.PortDisableMask"
  uint64_t Value = 0;
};

// One field of the chipset record: where it lies and how wide it is.
struct RecordFieldLayout {
  std::string Name;
  uint32_t Offset = 0;
  uint32_t Bytes = 1;  // 1, 2 or 4, little-endian
};

// The record's fields the SMM driver reads, in offset order; the controllers' fields are named
// "XHCI0.<field>" and "XHCI1.<field>".
const std::vector<RecordFieldLayout>& ChipsetRecordLayout();
// The field of that name, or null.
const RecordFieldLayout* FindRecordField(const std::string& Name);
// The layout as fwsim --print-record-layout prints it: one line per field.
std::string ChipsetRecordLayoutText();

struct ControllerPorts {
  std::vector<unsigned> InUse;       // ports with a running device
  std::vector<unsigned> NeverShuts;  // ports that ignore a shut request
};

enum class SmuAnswerKind : uint8_t { Answer, Assert, Never };

// The ACPI PM timer the power-management registers 0x64/0x65 name: counting, none (the
// registers hold 0), stopped, or a port whose reads give two values one count apart in turn.
enum class PmTimerKind : uint8_t { Running, Absent, Stopped, Alternating };

// What the OS leaves in the hardware before each SMI and sleep entry (none: nothing): values in
// the index registers an SMI handler uses, and the bridge above the chipset renumbered to a bus
// of its own (secondary and subordinate bus).
// What is at the port the OS aimed the PM timer registers at: nothing (reads all ones), a value
// alternating between two counts, or a counter running 64 times the timer's rate.
enum class OsPortKind : uint8_t { Nothing, Alternating, Fast };

// The OS may also move the enhanced configuration window (MSR 0xC0010058 and the decode
// together; the old range becomes OS memory) and aim the PM timer and PM1 control registers
// (0x64/0x65, 0x62/0x63) at ports of its own; the hardware stays where the platform put it.
struct OsBeforeEvent {
  std::optional<uint64_t> WindowBase;
  std::optional<uint16_t> PmTimerPort;
  OsPortKind PmTimerPortActs = OsPortKind::Nothing;
  std::optional<uint16_t> Pm1ControlPort;
  std::optional<uint8_t> PmIndex;        // port 0xCD6
  std::optional<uint32_t> WindowIndex;   // the chipset window's index (configuration offset 0xE0)
  std::optional<uint32_t> HostIndex;     // the host pair's index (bus 0, offset 0xB8)
  std::optional<uint8_t> BridgeBus;
};

// A value the OS leaves in the hardware before each SMI and sleep entry, as an event names it
// ("os KEY VALUE"): each key is the chipset.os key of the same name.
enum class OsKey : uint8_t { WindowBase, PmTimerPort, PmTimerPortActs, Pm1ControlPort, PmIndex, WindowIndex, HostIndex, BridgeBus };

struct ScenarioEvent {
  // CloseRequest and CloseMessage: the OS, after boot, sends through SMM communication the S3
  // table close request, or a close message naming Value as PrivateData (none given: the
  // address PCD token 539 holds).
  // The buffer lies in memory of MemoryType ("in TYPE" after the text; none: boot-services data,
  // which a hardened SMM core refuses). ExitBootServices: the OS loader calls ExitBootServices
  // and the SMM core installs its notice that the boot was handed to the OS.
  // Os: from this event on the OS leaves Value in what Key names before each SMI and sleep entry
  // (for PmTimerPortActs, Value is an OsPortKind). Communicate: a message for the receivers of
  // Guid, its body MessageLength bytes of 0x5A (none given: 16 bytes).
  enum class Kind : uint8_t { ReadyToLock, ReadyToBoot, SwSmi, Sleep, CloseRequest, CloseMessage, ExitBootServices, Resume,
                              Os, Communicate };
  // Where a communication's buffer lies: in the pool as memory of MemoryType, inside SMRAM
  // ("in smram"), or starting 16 bytes below SMRAM's base and running into it ("across smram").
  enum class Placement : uint8_t { Memory, InSmram, AcrossSmram };
  // Resume: the platform wakes from the S3 entry delivered just before ("resume S3").
  Kind What = Kind::ReadyToLock;
  uint64_t Value = 0;  // SMI value, sleep state, the close message's PrivateData, or the OS's value
  bool HasValue = false;  // CloseMessage: a PrivateData was given
  std::string MemoryType = {};  // communications: "" (boot-services data) or a name below
  OsKey Key = OsKey::WindowBase;  // Os: the value the event sets
  EFI_GUID Guid = {};             // Communicate: the message's receivers
  // Communications: the header's MessageLength ("size N"); the buffer holds the header and N
  // bytes (our message truncated or padded with zeros). None: the message's own size.
  std::optional<uint64_t> MessageLength = {};
  Placement Place = Placement::Memory;
  std::string Text() const;
  // Reads "ready-to-lock", "ready-to-boot", "exit-boot-services", "smi 0xB3", "sleep S3", "resume S3",
  // "os KEY VALUE", and the communications
  // "communicate s3-close-request|s3-close [0xADDRESS]|GUID [size N] [in TYPE|in smram|across smram]",
  // TYPE one of CommunicateMemoryTypes(); false if it is none.
  static bool Parse(const std::string& Text, ScenarioEvent& Out);
  // The same, throwing ScenarioError for a text that is no event: the message names Path and
  // what is wrong (an unknown OS key, a value out of range, a malformed GUID, ...).
  static ScenarioEvent Read(const std::string& Text, const std::string& Path);
  bool operator==(const ScenarioEvent& O) const;
  bool operator!=(const ScenarioEvent& O) const { return !(*this == O); }
};

// The OS keys as events and chipset.os name them, in OsKey's order.
const std::vector<std::string>& OsKeyNames();
// The largest MessageLength an event may give ("size N"): a buffer far larger than any message
// the SMM handlers take, still cheap for the simulator to build on every action.
constexpr uint64_t kMaxCommunicateSize = 0x10000;

// The memory types a communication of the OS may come from, as events name them.
const std::vector<std::string>& CommunicateMemoryTypes();

struct Scenario {
  std::string Description;  // one line on what the scenario shows
  // OrvelleDxe's platform.
  std::optional<std::u16string> HubName = u"Orvelle";  // PCD token 30; none: token not set
  std::optional<std::vector<uint8_t>> Setup;            // "Setup" bytes; none: no variable
  std::vector<GcdRange> GcdMemory;
  bool StatusCodeProtocol = true;
  bool BootS3SaveStateProtocol = true;  // the boot-time S3 save-state protocol (the boot script)
  std::vector<DeviceListEntry> DeviceListEntries;
  bool DeviceListBeforeEntry = false;  // protocol installed before the entry, or after it

  // The platform as a whole.
  uint8_t PoolFill = 0xAF;     // what new boot-services pool blocks hold
  uint8_t SmramFill = 0xCD;    // what new SMRAM pool blocks hold
  uint64_t IoAccessNs = 1000;  // virtual cost of one I/O port access, about an LPC port's
  // Bounds of the run: the access past either ends it.
  uint64_t MaxAccesses = 40000000;
  uint64_t MaxVirtualNs = 600000000000ull;  // ten minutes of virtual time

  // QuarlSmm's platform.
  bool DebugEnvironment = false;
  std::vector<PState> PStates;
  uint64_t SmramSize = 0x100000;
  Sim::SmramLockPoint SmramLock = Sim::SmramLockPoint::ReadyToLock;  // when the platform locks SMRAM
  std::vector<HobEntry> Hobs;
  S3LibPcds Pcds;
  bool S3SaveStateProtocol = true;
  bool SwSmiDispatcher = true;           // the platform's software-SMI dispatch protocol
  bool SxDispatcher = true;              // the platform's sleep-state dispatch protocol
  bool SmmCommunicationProtocol = true;  // the receiver of the S3 table close message
  bool CloseReceiverRefuses = false;     // the receiver refuses every close message
  std::optional<std::vector<HeapListBuffer>> OtherHeapList;  // none: no list published before
  CpuidAnswer Cpuid80000001;
  uint32_t HostRegister5D484 = 0;

  // The chipset board.
  std::optional<std::vector<uint8_t>> Record;  // the whole record; none: the board's default
  std::vector<RecordPatch> RecordPatches;       // applied in order over the record
  std::vector<RecordField> RecordFields;        // applied after the patches, in order
  std::array<ControllerPorts, 2> Controllers;
  SmuAnswerKind Smu = SmuAnswerKind::Answer;
  uint64_t SmuDelayNs = 20000;
  uint32_t SmuValue = 1;
  uint64_t CommandDelayNs = 3000;
  bool CommandNeverCompletes = false;
  uint64_t PortShutDelayNs = 50000;
  PmTimerKind PmTimer = PmTimerKind::Running;
  OsBeforeEvent Os;
  bool ChipsetConfigProtocol = true;  // the record is installed as the chipset configuration protocol
  std::optional<uint64_t> SmuNotReadyNs = 0;  // Response reads 0xFFFFFFFF until then; none: always
  uint8_t SleepType = 0;                      // sleep type in PM1 control (bits 12:10)
  // The software SMIs the platform's resume path raises after replaying the boot script; none
  // given: those the run raised before the S3 entry, each once in the order first raised (the
  // boot's own: 0xB3, then 0xB4).
  std::optional<std::vector<uint8_t>> ResumeSmis;
  // The bridge comes out of S3 with bus numbers 0; the platform's resume path gives it the bus
  // numbers it had at power-on before the boot script runs (false: nothing does, and the chipset
  // behind it answers on no bus until a handler numbers the bridge).
  bool ResumeNumbersBridge = true;

  ScenarioFaults Faults;

  std::vector<ScenarioEvent> Events;

  // The built-in default scenario.
  static Scenario Default();
  // Reads a scenario over the default; throws ScenarioError naming the bad field.
  static Scenario FromJson(const std::string& Text);
  // The scenario as JSON that FromJson reads back to the same scenario.
  std::string ToJson() const;
  // The chipset record the platform installs: the record (or the default) with the patches,
  // then the fields.
  std::vector<uint8_t> ChipsetRecord() const;
};

}  // namespace Fwsim
