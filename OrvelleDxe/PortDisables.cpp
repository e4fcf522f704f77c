// SPDX-License-Identifier: BSD-2-Clause-Patent
// Port disables: turns the eight port-enable options of HubConfig into two 4-bit masks and
// writes each into its hub register through the index/data pair of device 0, function 0, and
// records those stores in the platform's boot script so that S3 resume repeats them.
#include "Hal/Hal.h"
#include "OrvelleDxe/OrvelleDxe.h"

namespace Orvelle {

EFI_S3_SAVE_STATE_PROTOCOL* mS3SaveState = nullptr;
BOOLEAN mS3SaveStateLocated = FALSE;
BOOLEAN mS3LossReported = FALSE;

namespace {
struct PortDisableGroup {
  UINTN ConfigOffset;  // first of the group's four port-enable bytes in HubConfig
  UINT32 Bus;          // bus of the group's index/data pair
  UINT32 HubRegister;  // hub register that takes the mask
};

constexpr PortDisableGroup kPortDisableGroups[] = {
    {kHubConfigFirstPortsOffset, kFirstPortGroupBus, kFirstPortDisableRegister},
    {kHubConfigSecondPortsOffset, kSecondPortGroupBus, kSecondPortDisableRegister},
};
constexpr UINTN kPortsPerGroup = 4;

// Finds the platform's S3 save-state protocol, once: none when the platform has none.
VOID LocateS3SaveState() {
  if (mS3SaveStateLocated) return;
  mS3SaveStateLocated = TRUE;
  VOID* Interface = nullptr;
  EFI_GUID Guid = EFI_S3_SAVE_STATE_PROTOCOL_GUID;
  if (mBootServices != nullptr && !EfiError(mBootServices->LocateProtocol(&Guid, nullptr, &Interface))) {
    mS3SaveState = static_cast<EFI_S3_SAVE_STATE_PROTOCOL*>(Interface);
  }
}

// Asks the boot script to repeat a 32-bit store on resume. False when it cannot be recorded.
BOOLEAN RecordForResume(UINT64 Address, UINT32 Value) {
  if (mS3SaveState == nullptr || mS3SaveState->Write == nullptr) return FALSE;
  UINT32 Stored = Value;
  return !EfiError(mS3SaveState->Write(mS3SaveState, EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE, EfiBootScriptWidthUint32,
                                       Address, static_cast<UINTN>(1), &Stored));
}

// A store of the hub's index/data pair, made and recorded for resume.
VOID HubStore(UINT64 Address, UINT32 Value) {
  Hal::MmioWrite32(Address, Value);
  if (RecordForResume(Address, Value) || mS3LossReported) return;
  mS3LossReported = TRUE;
  DebugPrint(kDebugWarn, mS3SaveState == nullptr
                             ? "OrvelleDxe: no S3 save-state protocol: the hub's port disables will not survive S3\n"
                             : "OrvelleDxe: the boot script refused a record: the hub's port disables will not survive S3\n");
}

// Writes one hub register: index, a read of the data register whose value is not used, the
// index again, then the value. The three stores are recorded for resume as they are made.
VOID HubRegisterWrite(UINT32 Bus, UINT32 HubRegister, UINT32 Value) {
  const UINT64 Index = HubPairAddress(Bus, kHubIndexRegister);
  const UINT64 Data = HubPairAddress(Bus, kHubDataRegister);
  LocateS3SaveState();
  HubStore(Index, HubRegister);
  (void)Hal::MmioRead32(Data);
  HubStore(Index, HubRegister);
  HubStore(Data, Value);
}
}  // namespace

VOID ApplyPortDisables() {
  // Without a HubConfig block no option says to disable a port.
  if (HubConfig == nullptr) return;
  for (const PortDisableGroup& Group : kPortDisableGroups) {
    UINT32 Mask = 0;
    for (UINTN Port = 0; Port < kPortsPerGroup; ++Port) {
      if (HubConfig[Group.ConfigOffset + Port] == 0) Mask |= 1u << Port;
    }
    if (Mask != 0) HubRegisterWrite(Group.Bus, Group.HubRegister, Mask | (Mask << 16));
  }
}

}  // namespace Orvelle
