// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Simulator/Firmware/DeviceList.h"

#include <cstring>
#include <stdexcept>

#include "Library/ByteAccess.h"
#include "Protocol/DeviceList.h"

namespace Sim {

namespace {
// Top of the stack of live device lists, linked through Previous_ as in DebugLog.
DeviceList* gCurrentDeviceList = nullptr;
}

DeviceList::DeviceList(Platform& P) : Platform_(P), Previous_(gCurrentDeviceList) {
  gCurrentDeviceList = this;
  // Bytes that nothing sets keep kRecordPattern. The record starts with count 0 and a null array.
  std::memset(Record_, kRecordPattern, sizeof Record_);
  Record_[DEVICE_LIST_RECORD_COUNT_OFFSET] = 0;
  WritePointer(Record_ + DEVICE_LIST_RECORD_ARRAY_OFFSET, nullptr);
}

DeviceList::~DeviceList() {
  if (gCurrentDeviceList == this) gCurrentDeviceList = Previous_;
}

// Unlike DebugLog::Current, a missing list throws instead of returning null.
DeviceList& DeviceList::Current() {
  if (gCurrentDeviceList == nullptr) throw std::logic_error("no simulated device list");
  return *gCurrentDeviceList;
}

void DeviceList::AddExistingEntry(const std::vector<uint8_t>& DevicePath, uint8_t Kind) {
  // Once the record is published, its array and count cannot change from this side.
  if (Installed_) throw std::logic_error("device list entries are added before installation");
  auto Path = std::make_unique<uint8_t[]>(DevicePath.size());
  std::memcpy(Path.get(), DevicePath.data(), DevicePath.size());
  auto Entry = std::make_unique<uint8_t[]>(DEVICE_LIST_ENTRY_SIZE);
  std::memset(Entry.get(), 0, DEVICE_LIST_ENTRY_SIZE);
  Entry[DEVICE_LIST_ENTRY_KIND_OFFSET] = Kind;
  WritePointer(Entry.get() + DEVICE_LIST_ENTRY_DEVICE_PATH_OFFSET, Path.get());
  // Storage_ owns the path and entry buffers. Original_ holds the entry pointers, and its data()
  // is the array the record points at.
  Original_.push_back(Entry.get());
  Storage_.push_back(std::move(Path));
  Storage_.push_back(std::move(Entry));
  Record_[DEVICE_LIST_RECORD_COUNT_OFFSET] = static_cast<uint8_t>(Original_.size());
  // Rewritten after every push_back because the vector may have moved its buffer.
  WritePointer(Record_ + DEVICE_LIST_RECORD_ARRAY_OFFSET, Original_.data());
}

EFI_STATUS DeviceList::Install() {
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS S = Platform_.InstallProtocol(&Handle, DEVICE_LIST_PROTOCOL_GUID, Record_);
  // A failed install leaves Installed_ false, so entries can still be added.
  if (S == EFI_SUCCESS) Installed_ = true;
  return S;
}

uint8_t DeviceList::Count() const { return Record_[DEVICE_LIST_RECORD_COUNT_OFFSET]; }

void* const* DeviceList::Array() const {
  return static_cast<void* const*>(ReadPointer(Record_ + DEVICE_LIST_RECORD_ARRAY_OFFSET));
}

// Reads the record as it is now, so changes made through the installed protocol show. A null entry
// gives a view with kind 0 and no path.
std::vector<DeviceList::EntryView> DeviceList::Entries() const {
  std::vector<EntryView> Out;
  void* const* A = Array();
  for (size_t I = 0; A != nullptr && I < Count(); ++I) {
    const uint8_t* E = static_cast<const uint8_t*>(A[I]);
    EntryView V{E, 0, nullptr, {}, 0};
    if (E != nullptr) {
      V.Kind = E[DEVICE_LIST_ENTRY_KIND_OFFSET];
      V.DevicePath = ReadPointer(E + DEVICE_LIST_ENTRY_DEVICE_PATH_OFFSET);
      V.Reserved = ReadLe64(E + DEVICE_LIST_ENTRY_RESERVED_OFFSET);
      if (V.DevicePath != nullptr) V.PathBytes = DevicePathBytes(V.DevicePath);
    }
    Out.push_back(std::move(V));
  }
  return Out;
}

// Nodes carry a 16-bit length at offset 2. The walk ends after the 0x7F 0xFF end node, so nodes of
// 12 and 4 bytes give 16 bytes.
std::vector<uint8_t> DevicePathBytes(const void* Path, size_t Limit) {
  const uint8_t* P = static_cast<const uint8_t*>(Path);
  size_t Offset = 0;
  while (Offset + 4 <= Limit) {
    uint16_t Length = ReadLe16(P + Offset + 2);
    bool End = P[Offset] == 0x7F && P[Offset + 1] == 0xFF;
    // A length under 4 or one past Limit returns the bytes up to and including this node's 4-byte
    // header.
    if (Length < 4 || Offset + Length > Limit) return std::vector<uint8_t>(P, P + Offset + 4);
    Offset += Length;
    if (End) break;
  }
  return std::vector<uint8_t>(P, P + Offset);
}

}  // namespace Sim
