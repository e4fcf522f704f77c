// fwsim: runs the drivers on a simulated Orvelle/Quarl platform and reports what they did.
// Each driver contributes two steps: Configure* builds its part of the default platform
// (device models, firmware services, platform data) before any driver runs; Run* starts the
// driver, delivers the events of its life and prints its report section. Main calls every
// Configure* and then every Run*, in boot order.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "Simulator/Platform.h"

namespace Fwsim {

struct Context {
  Sim::Platform& Platform;
  std::ostream& Out;
  // Components that must live for the whole run (device models, service models). They go
  // in reverse order of creation, so a component outlives those made after it that use it.
  std::vector<std::shared_ptr<void>> Components;
  ~Context() {
    while (!Components.empty()) Components.pop_back();
  }

  template <typename T, typename... Args>
  T& Add(Args&&... A) {
    auto P = std::make_shared<T>(std::forward<Args>(A)...);
    Components.push_back(P);
    return *P;
  }
  // Prints a section heading of the report.
  void Section(const std::string& Title) const;
};

// Hub boot-time driver.
void ConfigureOrvelle(Context& C);
void RunOrvelle(Context& C);

// SMM driver: the SMM environment, HOB list, boot script recorder, SMM communication
// receiver and S3 library PCDs; its load, ready-to-lock and ready-to-boot with their report.
void ConfigureQuarl(Context& C);
void RunQuarl(Context& C);

// Quarl chipset: the bridge, chipset, PM ports and chipset configuration record (configured
// after the SMM driver's part, so its record is the one installed); after the SMM driver has
// loaded, software SMIs 0xB3 and 0xB4 and entry to S3, S4 and S5 with their report.
void ConfigureChipset(Context& C);
void RunChipset(Context& C);

}  // namespace Fwsim
