// SPDX-License-Identifier: BSD-2-Clause-Patent
// A dispatcher of the driver files of a firmware volume: it starts each DXE driver (file type
// DRIVER) and SMM driver (file type SMM) once its dependency expression holds against the
// protocols installed so far, in volume order, and goes round again after each start until no
// file can start; then it reports the order and, for every file left, what it waits for. A
// combined SMM/DXE file is two runs of the same image: its DXE run by its DXE expression, its
// SMM run by its SMM expression, each started once.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Simulator/Images/FirmwareVolume.h"
#include "Uefi.h"

namespace Fv {

struct DispatchServices {
  // Whether the boot-time protocol database, or the SMM one, holds the GUID now.
  std::function<bool(const EFI_GUID&)> BootProtocolInstalled;
  std::function<bool(const EFI_GUID&)> SmmProtocolInstalled;
  // Starts the driver of the file (its PE32 section) and returns true, or returns false with
  // the reason when the file's driver cannot be started at all.
  // Smm: the file's SMM run (an SMM file, or a combined file's run into SMM).
  std::function<bool(const FfsFile&, bool Smm, std::string& Refusal)> Start;
};

struct DispatchedFile {
  EFI_GUID Name{};
  std::u16string UiName;
  uint8_t Type = 0;
  bool SmmRun = false;  // which run of a combined file
};

struct WaitingFile {
  EFI_GUID Name{};
  std::u16string UiName;
  uint8_t Type = 0;
  std::vector<EFI_GUID> WaitsFor;  // protocols its expression names that are not installed
  std::string Reason;              // why it can never start (a bad expression, no PE32, ...)
  bool SmmRun = false;             // which run of a combined file
};

struct DispatchOutcome {
  std::vector<DispatchedFile> Order;
  std::vector<WaitingFile> NotDispatched;
};

DispatchOutcome Dispatch(const Volume& V, const DispatchServices& S);

// "PCD_PROTOCOL 11B34006-D85B-4D0A-A290-D5A571310EF7" for the protocols this platform knows,
// the GUID alone for others.
std::string ProtocolText(const EFI_GUID& Guid);
// A file's user interface name as printable ASCII, '?' for any other character.
std::string NarrowText(const std::u16string& Text);

// The dispatch report: one line per started file in order, then one per file left with what
// it waits for.
void PrintDispatch(const DispatchOutcome& O, std::string& Out);

}  // namespace Fv
