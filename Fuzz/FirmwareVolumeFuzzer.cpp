// SPDX-License-Identifier: BSD-2-Clause-Patent
// libFuzzer target: a firmware volume as fwsim --fv reads it from a user's file, then the
// dispatch of its driver files.
//
// The whole input is the volume. A volume the reader accepts must describe only bytes it has:
// every file lies inside the volume after the header, files do not overlap and keep their
// order, and every section's bytes lie inside its file. Its driver files are then dispatched
// against a protocol database that holds a GUID when the GUID's first byte is even, and
// every start installs the GUID of the file's name; each file is started at most once and is
// either started or reported, never both.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Simulator/Images/FirmwareVolume.h"
#include "Simulator/Images/FvDispatch.h"

namespace {

void Check(bool Condition) {
  if (!Condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::vector<uint8_t> Bytes(Data, Data + Size);
  Fv::Volume V;
  try {
    V = Fv::ParseVolume(Bytes);
  } catch (const Fv::FormatError&) {
    return 0;
  }
  size_t End = V.HeaderLength;
  for (const Fv::FfsFile& F : V.Files) {
    Check(F.Offset >= End && F.Offset % 8 == 0);
    Check(F.Size >= Fv::kFfsHeaderSize && F.Size <= Size - F.Offset);
    size_t SectionBytes = 0;
    for (const Fv::Section& S : F.Sections) SectionBytes += S.Data.size() + Fv::kSectionHeaderSize;
    Check(SectionBytes <= F.Size);
    End = F.Offset + F.Size;
  }

  std::vector<EFI_GUID> Installed;
  std::vector<std::string> Started;
  Fv::DispatchServices S;
  S.BootProtocolInstalled = [&](const EFI_GUID& G) {
    if ((G.Data1 & 1) == 0) return true;
    for (const EFI_GUID& I : Installed) {
      if (Fv::SameGuid(I, G)) return true;
    }
    return false;
  };
  S.SmmProtocolInstalled = [](const EFI_GUID&) { return false; };
  S.Start = [&](const Fv::FfsFile& F, bool Smm, std::string&) {
    // A combined SMM/DXE file starts once in each run: never twice in one.
    const std::string Offset = std::to_string(F.Offset) + (Smm ? " smm" : " dxe");
    for (const std::string& O : Started) Check(O != Offset);
    Started.push_back(Offset);
    Installed.push_back(F.Name);
    return true;
  };
  const Fv::DispatchOutcome O = Fv::Dispatch(V, S);
  size_t Drivers = 0;
  // One run per driver file, two for a combined SMM/DXE file.
  for (const Fv::FfsFile& F : V.Files) {
    Drivers += F.Type == Fv::kFileTypeDriver || F.Type == Fv::kFileTypeCombinedSmmDxe;
    Drivers += F.Type == Fv::kFileTypeSmm || F.Type == Fv::kFileTypeCombinedSmmDxe;
  }
  Check(O.Order.size() == Started.size());
  Check(O.Order.size() + O.NotDispatched.size() == Drivers);
  std::string Text;
  Fv::PrintDispatch(O, Text);
  return 0;
}
