// SPDX-License-Identifier: BSD-2-Clause-Patent
// Driver images as the simulated firmware knows them: which image made each registration,
// protocol interface and event, and what an image left behind when it was unloaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Sim {

// An image the platform started; 0 stands for the platform itself (what is made while no
// image's code runs belongs to nobody that can be unloaded).
using ImageId = size_t;
constexpr ImageId kPlatformCode = 0;

// What a registration, protocol interface or event records about its making.
struct Ownership {
  ImageId Owner = kPlatformCode;  // the image whose code was running when it was made
  uint64_t Serial = 0;            // order of making, across every kind
  ImageId Unloaded = kPlatformCode;  // the unloaded image it still leads into, once there is one
  bool Dangling() const { return Unloaded != kPlatformCode; }
};

// Something that still led into an image when the image was unloaded.
struct DanglingRegistration {
  uint64_t Serial;
  std::string Kind;  // "software SMI handler", "sleep-state handler", "protocol interface", ...
  std::string Key;   // what it was registered for: SMI value, sleep state, GUID, event type
  bool operator==(const DanglingRegistration&) const = default;
};

// Where an image's code runs: a boot-time driver, or an SMM driver (whose code lies in SMRAM
// and may run only in SMM once SMRAM is locked). Unknown: not said (a test's driver).
enum class ImagePhase : uint8_t { Unknown, BootTime, Smm };

struct DriverImage {
  std::string Name;
  ImagePhase Phase = ImagePhase::Unknown;
  // The image's memory, when the platform placed it (a loaded .efi image); empty for a driver
  // built into the host program.
  uintptr_t Base = 0;
  size_t Size = 0;
  bool Unloaded = false;
  std::vector<DanglingRegistration> Dangling;  // what led into it when it was unloaded, in order made
  bool Holds(uintptr_t Address) const { return Size != 0 && Address >= Base && Address - Base < Size; }
};

// Something that keeps registrations apart from the platform's own tables (the SMM
// environment): asked, when an image is unloaded, to mark and list what still leads into it.
class RegistrationKeeper {
 public:
  virtual ~RegistrationKeeper() = default;
  virtual void MarkDangling(ImageId Id, const DriverImage& Image, std::vector<DanglingRegistration>& Out) = 0;
};

}  // namespace Sim
