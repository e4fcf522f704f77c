// SPDX-License-Identifier: BSD-2-Clause-Patent
// Builds a HOB list in host memory, HOB by HOB, and installs it in the system table's
// configuration table under the HOB list GUID. Well-formed HOBs are padded to 8 bytes;
// AddRaw writes any header, so malformed lists can be built too.
#pragma once

#include <cstdint>
#include <vector>

#include "Simulator/Firmware/Platform.h"
#include "Uefi.h"

namespace Sim {

struct HeapBufferHob {
  uint32_t Signature = 0x50414548;  // "HEAP"
  uint32_t BufferHandle = 0;
  std::vector<uint8_t> Payload;
  uint8_t Kind = 8;
  uint8_t Collect = 1;
  uint16_t Spare = 0;  // bytes 14-15 of the header
  // BufferSize written in the header; by default the payload's size.
  int64_t BufferSizeOverride = -1;
};

class HobListBuilder {
 public:
  // A GUID extension HOB with Data, padded to a multiple of 8 bytes.
  HobListBuilder& AddGuidHob(const EFI_GUID& Name, const std::vector<uint8_t>& Data);
  // A heap buffer HOB (GUID HOB named by the heap HOB GUID).
  HobListBuilder& AddHeapBuffer(const HeapBufferHob& Buffer);
  // A HOB of any type whose HobLength field says Length, followed by Body (as given).
  HobListBuilder& AddRaw(uint16_t Type, uint16_t Length, const std::vector<uint8_t>& Body);
  // Ends the list (once) and returns its start; the bytes do not move afterwards.
  void* Finish();
  // Finishes the list and puts it in the platform's configuration table.
  void* Install(Platform& P);
  const std::vector<uint8_t>& Bytes() const { return Bytes_; }

 private:
  std::vector<uint8_t> Bytes_;
  bool Finished_ = false;
  std::vector<uint64_t> Storage_;  // 8-byte aligned copy handed to the driver
};

}  // namespace Sim
