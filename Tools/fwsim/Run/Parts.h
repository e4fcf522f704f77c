// SPDX-License-Identifier: BSD-2-Clause-Patent
// The parts of the simulated platform each Configure* builds and its Run*/Deliver* reports on.
// They live in the run's Context; these point at them for the run in progress.
#pragma once

namespace Sim {
class DeviceList;
class Gcd;
class OrvelleHub;
struct QuarlBoard;
class S3SaveStateRecorder;
class SmmCommunicationReceiver;
class SmmEnvironment;
}  // namespace Sim

namespace Fwsim {

// Hub boot-time driver.
struct OrvelleParts {
  Sim::Gcd* Gcd = nullptr;
  Sim::OrvelleHub* Hub = nullptr;
  Sim::DeviceList* List = nullptr;
  int ImageTag = 0;       // the driver's image handle
  int OtherImageTag = 0;  // the image that owns hub windows beforehand
};
extern OrvelleParts gParts;

// SMM driver.
extern Sim::SmmEnvironment* gSmm;
extern Sim::S3SaveStateRecorder* gBootScript;          // the boot script's SMM interface, when installed
extern Sim::S3SaveStateRecorder* gPlatformBootScript;  // the boot script, whichever interfaces it has
extern Sim::SmmCommunicationReceiver* gReceiver;
extern bool gLoaded;   // the entry returned success: the driver's boot-time events follow
extern bool gStarted;  // the entry was called (a volume may never dispatch the driver)

// Quarl chipset.
extern Sim::QuarlBoard* gBoard;
extern Sim::SmmEnvironment* gChipsetSmm;  // set when the section has begun
extern bool gNoHandler;                   // QuarlSmm registered no handler: nothing to deliver

}  // namespace Fwsim
