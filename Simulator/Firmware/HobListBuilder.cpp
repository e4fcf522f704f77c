// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Simulator/Firmware/HobListBuilder.h"

#include <cstring>
#include <stdexcept>

#include "Pi/PiHob.h"
#include "Protocol/HeapList.h"

namespace Sim {

namespace {
void PutLe(std::vector<uint8_t>& B, uint64_t V, unsigned Bytes) {
  // Appends the low Bytes bytes of V, least significant first: 0x1234 with 2 bytes appends 0x34,
  // then 0x12.
  for (unsigned I = 0; I < Bytes; ++I) B.push_back(static_cast<uint8_t>(V >> (8 * I)));
}
}  // namespace

HobListBuilder& HobListBuilder::AddRaw(uint16_t Type, uint16_t Length, const std::vector<uint8_t>& Body) {
  // Adding after Finish throws, since the aligned copy would no longer match Bytes_.
  if (Finished_) throw std::logic_error("HOB list already finished");
  PutLe(Bytes_, Type, 2);
  PutLe(Bytes_, Length, 2);
  PutLe(Bytes_, 0, 4);
  Bytes_.insert(Bytes_.end(), Body.begin(), Body.end());
  return *this;
}

HobListBuilder& HobListBuilder::AddGuidHob(const EFI_GUID& Name, const std::vector<uint8_t>& Data) {
  std::vector<uint8_t> Body(sizeof(EFI_GUID));
  std::memcpy(Body.data(), &Name, sizeof Name);
  Body.insert(Body.end(), Data.begin(), Data.end());
  while ((Body.size() + kHobGenericHeaderSize) % 8 != 0) Body.push_back(0);
  // Padding rounds the 8-byte header plus body up to 8: a 16-byte GUID and 5 data bytes give 29,
  // padded to 32.
  if (Body.size() + kHobGenericHeaderSize > 0xFFFF) throw std::length_error("GUID HOB too long");
  return AddRaw(EFI_HOB_TYPE_GUID_EXTENSION, static_cast<uint16_t>(Body.size() + kHobGenericHeaderSize), Body);
}

HobListBuilder& HobListBuilder::AddHeapBuffer(const HeapBufferHob& Buffer) {
  std::vector<uint8_t> Data;
  PutLe(Data, Buffer.Signature, 4);
  PutLe(Data, Buffer.BufferHandle, 4);
  // A negative override means the payload size is used. A nonnegative one is written as given, in
  // 4 bytes.
  const uint64_t Size = Buffer.BufferSizeOverride >= 0 ? static_cast<uint64_t>(Buffer.BufferSizeOverride)
                                                       : Buffer.Payload.size();
  PutLe(Data, Size, 4);
  Data.push_back(Buffer.Kind);
  Data.push_back(Buffer.Collect);
  PutLe(Data, Buffer.Spare, 2);
  Data.insert(Data.end(), Buffer.Payload.begin(), Buffer.Payload.end());
  return AddGuidHob(HEAP_HOB_GUID, Data);
}

void* HobListBuilder::Finish() {
  if (!Finished_) {
    AddRaw(EFI_HOB_TYPE_END_OF_HOB_LIST, static_cast<uint16_t>(kHobGenericHeaderSize), {});
    Finished_ = true;
    // Copying into uint64_t storage gives an 8-byte-aligned buffer, rounded up to whole words.
    // Later calls return the same pointer.
    Storage_.assign((Bytes_.size() + 7) / 8, 0);
    std::memcpy(Storage_.data(), Bytes_.data(), Bytes_.size());
  }
  return Storage_.data();
}

void* HobListBuilder::Install(Platform& P) {
  void* List = Finish();
  P.AddConfigurationTable(EFI_HOB_LIST_GUID, List);
  return List;
}

}  // namespace Sim
