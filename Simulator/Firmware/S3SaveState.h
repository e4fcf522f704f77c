// SPDX-License-Identifier: BSD-2-Clause-Patent
// The platform's boot script recorder (host only): one boot script, written through
// EFI_S3_SMM_SAVE_STATE_PROTOCOL (as the S3 save table library uses it before ready-to-lock)
// and through the boot-time EFI_S3_SAVE_STATE_PROTOCOL (as OrvelleDxe records its port
// disables). Memory writes are kept as entries in the order made, whichever interface made
// them; any other opcode is refused.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Protocol/S3SaveState.h"
#include "Protocol/S3SmmSaveState.h"
#include "Simulator/Firmware/Platform.h"
#include "Simulator/Firmware/SmmEnvironment.h"

namespace Sim {

struct BootScriptEntry {
  uint64_t OpCode = 0;    // EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE
  uint32_t WidthCode = 0;  // EFI_BOOT_SCRIPT_WIDTH: 0..3 for 8..64 bits
  uint64_t Address = 0;
  uint64_t Count = 0;
  std::vector<uint64_t> Values;  // Count values of that width
  bool BootTime = false;         // made through the boot-time interface (else the SMM one)
};

class S3SaveStateRecorder {
 public:
  // Not installed anywhere: the caller hands Protocol to the driver itself.
  S3SaveStateRecorder();
  // Installed in the SMM protocol database, where the driver's set-up locates it.
  explicit S3SaveStateRecorder(SmmEnvironment& Smm);
  // Installs the SMM interface in Smm's protocol database (what the constructor above does).
  void InstallSmm(SmmEnvironment& Smm);
  // Installs the boot-time interface in P's protocol database; taken out again when the
  // recorder goes.
  void InstallBootTime(Platform& P);
  ~S3SaveStateRecorder();
  S3SaveStateRecorder(const S3SaveStateRecorder&) = delete;
  S3SaveStateRecorder& operator=(const S3SaveStateRecorder&) = delete;
  static S3SaveStateRecorder& Current();

  EFI_S3_SMM_SAVE_STATE_PROTOCOL Protocol{};
  EFI_S3_SAVE_STATE_PROTOCOL BootTimeProtocol{};
  // Status of every Write; anything but EFI_SUCCESS records nothing.
  EFI_STATUS Answer = EFI_SUCCESS;
  std::vector<BootScriptEntry> Entries;
  uint64_t Calls = 0;  // Write calls, refused ones included

  // Report lines, one per entry made through one interface (the SMM one unless BootTime).
  std::vector<std::string> Describe(bool BootTime = false) const;

  // Handles one memory write (the protocol's thunk lands here).
  EFI_STATUS MemWrite(uint64_t OpCode, uint32_t WidthCode, uint64_t Address, uint64_t Count,
                      const void* Buffer, bool BootTime = false);

 private:
  SmmEnvironment* Smm_ = nullptr;
  Platform* Platform_ = nullptr;
  S3SaveStateRecorder* Previous_ = nullptr;
};

}  // namespace Sim
