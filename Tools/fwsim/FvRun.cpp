// fwsim --fv: the drivers started from a firmware volume, each when its dependency expression
// holds against the protocols installed so far, then the dispatch order and what any file
// left still waits for.
#include <stdexcept>
#include <string>

#include "OrvelleDxe/OrvelleDxeDepex.h"
#include "QuarlSmm/QuarlSmmDepex.h"
#include "Simulator/FvDispatch.h"
#include "Simulator/SmmEnvironment.h"
#include "Tools/fwsim/Fwsim.h"

namespace Fwsim {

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
  // The host build of each driver stands for the image in the file's PE32 section.
  S.Start = [&C](const Fv::FfsFile& F, std::string& Refusal) {
    if (Fv::SameGuid(F.Name, Orvelle::kOrvelleDxeFileName) && F.Type == Fv::kFileTypeDriver) {
      RunOrvelle(C);
      return true;
    }
    if (Fv::SameGuid(F.Name, Quarl::kQuarlSmmFileName) && F.Type == Fv::kFileTypeSmm) {
      RunQuarl(C);
      return true;
    }
    Refusal = "no driver of this platform has this file name and type";
    return false;
  };
  const Fv::DispatchOutcome O = Fv::Dispatch(V, S);
  C.Section("Dispatch from the firmware volume");
  std::string Text;
  Fv::PrintDispatch(O, Text);
  C.Out << Text;
}

}  // namespace Fwsim
