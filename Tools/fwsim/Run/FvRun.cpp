// SPDX-License-Identifier: BSD-2-Clause-Patent
// fwsim --fv: the drivers started from a firmware volume, each when its dependency expression
// holds against the protocols installed so far, then the dispatch order and what any file
// left still waits for.
#include <algorithm>

#include <stdexcept>
#include <string>

#include "OrvelleDxe/OrvelleDxeDepex.h"
#include "QuarlSmm/QuarlSmmDepex.h"
#include "Simulator/Images/FvDispatch.h"
#include "Simulator/Firmware/SmmEnvironment.h"
#include "Tools/fwsim/Run/FirmwareFolder.h"
#include "Tools/fwsim/Run/Run.h"
#include "Tools/fwsim/Run/ImageDrivers.h"

namespace Fwsim {

namespace {

// A driver file is known by its name and its type.
bool IsOrvelleFile(const Fv::FfsFile& F) {
  return Fv::SameGuid(F.Name, Orvelle::kOrvelleDxeFileName) && F.Type == Fv::kFileTypeDriver;
}
bool IsQuarlFile(const Fv::FfsFile& F) {
  return Fv::SameGuid(F.Name, Quarl::kQuarlSmmFileName) && F.Type == Fv::kFileTypeCombinedSmmDxe;
}

// The PE32 section of the first such file, or nothing; a refusal names the file.
ImageDrivers::ImageBytes ImageOf(const Fv::Volume& V, bool (*Is)(const Fv::FfsFile&), const char* Driver) {
  for (const Fv::FfsFile& F : V.Files) {
    if (!Is(F)) continue;
    const Fv::Section* S = F.Find(Fv::kSectionPe32);
    // The map of this build's image of the driver serves when the section is that image.
    return {S != nullptr ? S->Data : std::vector<uint8_t>(), std::string(Driver) + ".ffs's PE32 section",
            FirmwareFolder() + "/" + Driver + ".map"};
  }
  return {};
}

}  // namespace

std::unique_ptr<ImageDrivers> VolumeImages(Sim::Platform& P, const Fv::Volume& V) {
  return std::make_unique<ImageDrivers>(P, ImageOf(V, IsOrvelleFile, "OrvelleDxe"), ImageOf(V, IsQuarlFile, "QuarlSmm"));
}

void DispatchVolume(Context& C, const Fv::Volume& V) {
  Fv::DispatchServices S;
  S.BootProtocolInstalled = [&C](const EFI_GUID& G) { return C.Platform.FindProtocol(G) != nullptr; };
  S.SmmProtocolInstalled = [](const EFI_GUID& G) {
    try {
      return Sim::SmmEnvironment::Current().FindSmmProtocol(G) != nullptr;
    } catch (const std::logic_error&) {
      return false;  // no SMM on this platform: no SMM protocol either
    }
  };
  // Each driver starts as the run starts it: fwsim --fv gives the images of the volume's files.
  // Runs: OrvelleDxe, QuarlSmm into SMM, QuarlSmm's boot-time run.
  std::vector<bool> Started(3, false);
  S.Start = [&C, &Started](const Fv::FfsFile& F, bool Smm, std::string& Refusal) {
    // Only the first file of each driver: the platform has one instance of each run.
    const int Which = IsOrvelleFile(F) ? 0 : IsQuarlFile(F) ? (Smm ? 1 : 2) : -1;
    if (Which >= 0 && Started[Which]) {
      Refusal = "a second file of a driver already started";
      return false;
    }
    if (Which == 0) {
      Started[0] = true;
      RunOrvelle(C);
      return true;
    }
    if (Which == 1) {
      Started[1] = true;
      RunQuarl(C);
      return true;
    }
    if (Which == 2) {
      Started[2] = true;
      RunQuarlBootTime(C);
      return true;
    }
    Refusal = "no driver of this platform has this file name and type";
    return false;
  };
  const Fv::DispatchOutcome O = Fv::Dispatch(V, S);
  nlohmann::json Order = nlohmann::json::array(), Left = nlohmann::json::array();
  for (const Fv::DispatchedFile& F : O.Order) {
    Order.push_back({{"name", Fv::GuidText(F.Name)}, {"ui_name", Fv::NarrowText(F.UiName)}, {"type", F.Type}});
  }
  for (const Fv::WaitingFile& F : O.NotDispatched) {
    nlohmann::json Waits = nlohmann::json::array();
    for (const EFI_GUID& G : F.WaitsFor) Waits.push_back(Fv::ProtocolText(G));
    Left.push_back({{"name", Fv::GuidText(F.Name)}, {"ui_name", Fv::NarrowText(F.UiName)}, {"type", F.Type},
                    {"waits_for", Waits}, {"reason", F.Reason}});
  }
  // A driver the volume does not hold at all does none of its work: said, as one left waiting is.
  nlohmann::json Absent = nlohmann::json::array();
  if (!Started[0] && !std::any_of(V.Files.begin(), V.Files.end(), IsOrvelleFile)) Absent.push_back("OrvelleDxe");
  if (!Started[1] && !std::any_of(V.Files.begin(), V.Files.end(), IsQuarlFile)) Absent.push_back("QuarlSmm");
  C.Facts.Details["dispatch"] = {{"order", Order}, {"not_dispatched", Left}};
  if (!Absent.empty()) C.Facts.Details["dispatch"]["absent"] = Absent;
  C.Section("Dispatch from the firmware volume");
  std::string Text;
  Fv::PrintDispatch(O, Text);
  C.Out << Text;
}

}  // namespace Fwsim
