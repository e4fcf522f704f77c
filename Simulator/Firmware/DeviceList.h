// SPDX-License-Identifier: BSD-2-Clause-Patent
// The platform's device list protocol, as the platform driver that produces it keeps it: an
// interface record whose byte 8 holds the number of entries and whose bytes 16-23 point to an
// array of that many pointers to 24-byte entries (byte 0 kind, bytes 8-15 device path,
// bytes 16-23 zero). The record's other bytes belong to the producer; the model fills them
// with a fixed pattern so a check can see that nobody else wrote them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Simulator/Firmware/Platform.h"

namespace Sim {

class DeviceList {
 public:
  static constexpr size_t kRecordSize = 32;
  static constexpr uint8_t kRecordPattern = 0x5A;  // every byte but the count and the array

  struct EntryView {
    const void* Address;              // the entry block
    uint8_t Kind;                     // byte 0
    const void* DevicePath;           // bytes 8-15
    std::vector<uint8_t> PathBytes;   // the device path up to and including its end node
    uint64_t Reserved;                // bytes 16-23
  };

  explicit DeviceList(Platform& P);
  ~DeviceList();
  DeviceList(const DeviceList&) = delete;
  DeviceList& operator=(const DeviceList&) = delete;
  static DeviceList& Current();

  // Adds a platform entry before the protocol is installed; the model owns its memory.
  void AddExistingEntry(const std::vector<uint8_t>& DevicePath, uint8_t Kind = 0x40);
  // Installs the protocol with the record as its interface; registered notifications run.
  EFI_STATUS Install();
  bool Installed() const { return Installed_; }

  uint8_t* Record() { return Record_; }
  const uint8_t* Record() const { return Record_; }
  uint8_t Count() const;
  void* const* Array() const;
  void* const* OriginalArray() const { return Original_.data(); }
  std::vector<EntryView> Entries() const;

 private:
  Platform& Platform_;
  alignas(8) uint8_t Record_[kRecordSize];
  std::vector<std::unique_ptr<uint8_t[]>> Storage_;  // existing entries and their paths
  std::vector<void*> Original_;
  bool Installed_ = false;
  DeviceList* Previous_ = nullptr;
};

// Bytes of a device path up to and including its end-of-path node (at most Limit bytes;
// stops early at a node whose length is below 4).
std::vector<uint8_t> DevicePathBytes(const void* Path, size_t Limit = 4096);

}  // namespace Sim
