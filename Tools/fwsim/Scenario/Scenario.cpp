// SPDX-License-Identifier: BSD-2-Clause-Patent
// fwsim's scenario: the built-in default and the chipset record it installs.
#include "Tools/fwsim/Scenario/Scenario.h"

#include "Library/ByteAccess.h"
#include "OrvelleDxe/OrvelleDxe.h"
#include "QuarlSmm/HobList.h"
#include "Simulator/Firmware/QuarlChipsetConfig.h"

namespace Fwsim {

namespace {

constexpr size_t kSetupSize = 177;
constexpr EFI_GUID kPlatformHobGuid = {0x4ED4BF27, 0x4092, 0x42E9, {0x80, 0x7D, 0x52, 0x7B, 0x1D, 0x00, 0xC9, 0xBD}};

// ---- Default scenario -----------------------------------------------------------------

std::vector<uint8_t> RootPortPath(uint8_t Device) {
  return {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00, 0x00,
          0x01, 0x01, 0x06, 0x00, 0x00, Device, 0x7F, 0xFF, 0x04, 0x00};
}

std::vector<uint8_t> DefaultSetup() {
  // Port-enable options in bytes 71-78: first group port 1, second group ports 0 and 3 off.
  constexpr uint8_t kPorts[8] = {1, 0, 1, 1, 0, 1, 1, 0};
  std::vector<uint8_t> Setup(kSetupSize, 0);
  Setup[14] = 0x03;
  for (size_t I = 0; I < 20; ++I) Setup[51 + I] = static_cast<uint8_t>(0x10 + I);
  for (size_t I = 0; I < 8; ++I) Setup[71 + I] = kPorts[I];
  return Setup;
}

std::vector<HobEntry> DefaultHobs() {
  // The debug-register channel's buffer (for QuarlSmm), one left for another phase, and
  // another platform HOB before them.
  std::vector<uint8_t> Channel(32, 0);
  WriteLe32(Channel.data(), Quarl::kDebugChannelSignature);
  WriteLe64(Channel.data() + 24, 0x00000000FED80000ull);
  std::vector<HobEntry> Hobs(4);
  Hobs[0].Guid = kPlatformHobGuid;
  Hobs[0].Data = {0x01, 0x00, 0x00, 0x00};
  Hobs[1] = {.HeapBuffer = true, .Data = Channel, .BufferHandle = Quarl::kDebugChannelBufferHandle, .BufferKind = 8};
  Hobs[2] = {.HeapBuffer = true, .Data = {1, 2, 3, 4, 5, 6, 7, 8}, .BufferHandle = 0xA020, .BufferKind = 3, .Collect = 0};
  Hobs[3] = {.HeapBuffer = true, .Data = {0x51, 0x52, 0x4C}, .BufferHandle = 0xA031, .BufferKind = 3};
  return Hobs;
}

}  // namespace

Scenario Scenario::Default() {
  Scenario S;
  S.Setup = DefaultSetup();
  // One hub window is already in the map and owned by another driver's image.
  S.GcdMemory = {{0xFEDCA000, 0x1000, Orvelle::kHubMmioCapabilities, true}};
  // PciRoot(0x0)/Pci(0x1,0x0) and PciRoot(0x0)/Pci(0x2,0x0).
  S.DeviceListEntries = {{0x40, RootPortPath(0x1)}, {0x40, RootPortPath(0x2)}};
  // P-state 0: FID 0x80, DID 8, so 3,200 MHz.
  S.PStates = {{0, 0x80, 8, true}};
  S.Hobs = DefaultHobs();
  // Devices on ports 0 and 1 of controller 0, none on controller 1.
  S.Controllers[0].InUse = {0, 1};
  using K = ScenarioEvent::Kind;
  S.Events = {{K::ReadyToLock, 0}, {K::ReadyToBoot, 0}, {K::SwSmi, 0xB3}, {K::SwSmi, 0xB4},
              {K::Sleep, 3},       {K::Sleep, 4},       {K::Sleep, 5}};
  return S;
}

std::vector<uint8_t> Scenario::ChipsetRecord() const {
  std::vector<uint8_t> Out = Record ? *Record : Sim::QuarlChipsetConfig::DefaultRecord();
  for (const RecordPatch& P : RecordPatches) {
    for (size_t I = 0; I < P.Bytes.size() && P.Offset + I < Out.size(); ++I) Out[P.Offset + I] = P.Bytes[I];
  }
  for (const RecordField& F : RecordFields) {
    const RecordFieldLayout* L = FindRecordField(F.Name);
    if (L == nullptr) continue;  // the reader takes only names of the layout
    for (uint32_t I = 0; I < L->Bytes && L->Offset + I < Out.size(); ++I) {
      Out[L->Offset + I] = static_cast<uint8_t>(F.Value >> (8 * I));
    }
  }
  return Out;
}

}  // namespace Fwsim
