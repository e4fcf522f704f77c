// SPDX-License-Identifier: BSD-2-Clause-Patent
// fwsim's hub platform: the hub name, status code protocol, "Setup" variable, GCD memory map,
// the hub and the device list, as the scenario gives them, before OrvelleDxe runs.
#include "Guid/SetupVariable.h"
#include "OrvelleDxe/OrvelleDxe.h"
#include "Simulator/Firmware/DeviceList.h"
#include "Simulator/Firmware/Gcd.h"
#include "Simulator/Hardware/OrvelleHub.h"
#include "Tools/fwsim/Run/Run.h"
#include "Tools/fwsim/Run/Parts.h"

namespace Fwsim {

OrvelleParts gParts;

void ConfigureOrvelle(Context& C) {
  Sim::Platform& P = C.Platform;
  const Scenario& S = C.Scene;
  gParts = OrvelleParts{};
  if (S.HubName) P.PcdPtr[Orvelle::kHubNamePcdToken] = *S.HubName;
  if (S.StatusCodeProtocol) P.InstallStatusCodeProtocol();
  if (S.Setup) P.SetVariable(u"Setup", SETUP_VARIABLE_GUID, *S.Setup);

  gParts.Gcd = &C.Add<Sim::Gcd>(P);
  // Ranges already in the map, of the types given, some owned by another driver's image.
  for (const GcdRange& R : S.GcdMemory) {
    const auto Type = static_cast<EFI_GCD_MEMORY_TYPE>(R.Type);
    gParts.Gcd->AddMemorySpace(Type, R.Base, R.Length, R.Capabilities);
    uint64_t Base = R.Base;
    if (R.OwnedByOtherImage) {
      gParts.Gcd->AllocateMemorySpace(EfiGcdAllocateAddress, Type, 0, R.Length, &Base, &gParts.OtherImageTag, nullptr);
    }
  }
  gParts.Gcd->Calls.clear();

  gParts.Hub = &C.Add<Sim::OrvelleHub>(P.bus);
  gParts.List = &C.Add<Sim::DeviceList>(P);
  for (const DeviceListEntry& E : S.DeviceListEntries) gParts.List->AddExistingEntry(E.Path, E.Kind);
  if (S.DeviceListBeforeEntry) gParts.List->Install();
}

}  // namespace Fwsim
