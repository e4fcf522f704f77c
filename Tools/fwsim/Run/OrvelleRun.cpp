// SPDX-License-Identifier: BSD-2-Clause-Patent
// fwsim's hub boot-time driver part: the default Orvelle platform and the report of what
// OrvelleDxe did on it.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "DevicePathText/DevicePathText.h"
#include "Guid/SetupVariable.h"
#include "OrvelleDxe/OrvelleDxe.h"
#include "Protocol/DeviceList.h"
#include "Protocol/S3SaveState.h"
#include "Simulator/Firmware/DebugLog.h"
#include "Simulator/Firmware/DeviceList.h"
#include "Simulator/Firmware/Gcd.h"
#include "Simulator/Firmware/S3SaveState.h"
#include "Simulator/Common/HexText.h"
#include "Simulator/Hardware/OrvelleHub.h"
#include "Tools/fwsim/Run/Run.h"
#include "Tools/fwsim/Run/Parts.h"
#include "Tools/fwsim/Report/Report.h"
#include "Tools/fwsim/Scenario/ScenarioJson.h"

namespace Fwsim {

using ScenarioJson::StatusText;
using Sim::Hex;

namespace {

// Narrows a null-terminated UTF-16 string to ASCII for the report. Each code unit from 0x20 to
// 0x7E is kept as its character and every other one becomes '?', so "Hub" followed by a tab prints
// as "Hub?". A null pointer gives "(none)".
std::string Utf16ToText(const CHAR16* T) {
  if (T == nullptr) return "(none)";
  std::string Out;
  for (; *T != 0; ++T) Out += (*T >= 0x20 && *T < 0x7F) ? static_cast<char>(*T) : '?';
  return Out;
}

// Device path bytes in hex, one group per node.
std::string PathHex(const std::vector<uint8_t>& Bytes) {
  std::string Out;
  size_t Offset = 0;
  // Each device path node starts with a 4-byte header whose bytes 2 and 3 hold its little-endian
  // length, header included. The walk goes node by node while a whole header remains; fewer than 4
  // trailing bytes are not printed.
  while (Offset + 4 <= Bytes.size()) {
    size_t Length = Bytes[Offset + 2] | (Bytes[Offset + 3] << 8);
    // A length below 4, or one that runs past the end, would stall or overrun the walk, so the
    // rest of the buffer becomes one last group. For example, 10 bytes whose first length reads 0
    // print as a single group of 10.
    if (Length < 4 || Offset + Length > Bytes.size()) Length = Bytes.size() - Offset;
    if (!Out.empty()) Out += " | ";
    for (size_t I = 0; I < Length; ++I) {
      char B[4];
      std::snprintf(B, sizeof B, I == 0 ? "%02X" : " %02X", Bytes[Offset + I]);
      Out += B;
    }
    Offset += Length;
  }
  // An empty buffer, or one shorter than a node header, prints "(none)".
  return Out.empty() ? "(none)" : Out;
}

// Tells the owner of a GCD range by comparing its handle with the two tags in gParts. OrvelleDxe
// is started with ImageTag as its handle, so a range it claimed shows "OrvelleDxe".
std::string OwnerText(EFI_HANDLE Image) {
  if (Image == nullptr) return "none";
  if (Image == &gParts.ImageTag) return "OrvelleDxe";
  if (Image == &gParts.OtherImageTag) return "other image";
  return "unknown image";
}

// The stored form of the device list: whether its protocol is installed, and each entry's kind
// with its raw path bytes.
nlohmann::json DeviceListJson() {
  Sim::DeviceList& L = *gParts.List;
  nlohmann::json Entries = nlohmann::json::array();
  for (const Sim::DeviceList::EntryView& E : L.Entries()) Entries.push_back({{"kind", E.Kind}, {"path", E.PathBytes}});
  return {{"installed", L.Installed()}, {"entries", Entries}};
}

// When labels the line, and the word "entry" or "entries" follows the count.
void PrintDeviceList(Context& C, const char* When) {
  Sim::DeviceList& L = *gParts.List;
  C.Out << When << ": " << static_cast<unsigned>(L.Count()) << " entr"
        << (L.Count() == 1 ? "y" : "ies") << (L.Installed() ? "" : " (protocol not installed)")
        << "\n";
  size_t I = 0;
  for (const Sim::DeviceList::EntryView& E : L.Entries()) {
    C.Out << "  [" << I++ << "] kind " << Hex(E.Kind, 2) << ", path " << PathHex(E.PathBytes) << "\n";
  }
}

}  // namespace

// Blocks and bytes the platform's pool holds now (in the "before" fields).
PoolFacts PoolNow(const Sim::Platform& P) {
  PoolFacts F;
  F.BlocksBefore = P.pool.Blocks().size();
  // The byte total covers every block the pool holds, not only this driver's; callers take one
  // snapshot before and one after, and pair them.
  for (const auto& [Block, Info] : P.pool.Blocks()) F.BytesBefore += Info.Size;
  return F;
}

// Runs OrvelleDxe's entry as one event, then reports what it left behind. The report covers the
// gate, the status, events, progress codes, HubConfig, hub accesses, the boot script, MMIO ranges,
// the device list and leftover pool.
void RunOrvelle(Context& C) {
  Sim::Platform& P = C.Platform;
  C.Section("OrvelleDxe");
  PrintDeviceList(C, "Device list before");
  C.Facts.Details["device_list_before"] = DeviceListJson();

  // Blocks the driver made are those of later allocations (host addresses may be reused).
  const uint64_t AllocationsBefore = P.pool.AllocationCount();
  // These counts are taken before the entry starts. Each later loop starts at its Before index, so
  // it reads only the status codes, service calls, events, log messages and boot script entries
  // added since.
  const size_t ReportsBefore = P.StatusCodes.size();
  const size_t CallsBefore = P.ServiceCalls.size();
  const size_t EventsBefore = P.EventCount();
  const PoolFacts PoolBefore = PoolNow(P);
  // The debug log and the platform boot script may not exist; their baselines are then 0, and both
  // are checked for null again where they are read.
  const Sim::DebugLog* Log = Sim::DebugLog::Current();
  const size_t MessagesBefore = Log != nullptr ? Log->Messages.size() : 0;
  const size_t ScriptBefore = gPlatformBootScript != nullptr ? gPlatformBootScript->Entries.size() : 0;
  P.bus.Mark("OrvelleDxe entry begin");
  C.BeginEvent("OrvelleDxe entry");
  // Status keeps EFI_LOAD_ERROR unless the entry returns; Returned tells whether it did.
  EFI_STATUS Status = EFI_LOAD_ERROR;
  const Sim::ImageId Image = P.AddImage("OrvelleDxe");
  // Guard returns false when the callback does not finish. C.Crash tells a hang or an exception
  // apart from reaching the run's bound.
  const bool Returned = C.Guard([&] {
    Status = P.StartImage(Image, [&] { return C.Start.Orvelle(&gParts.ImageTag, P.SystemTable()); });
  });
  // EndEvent closes the event BeginEvent opened above. F gathers the entry's hardware accesses,
  // pool figures and details.
  EventFacts& F = C.EndEvent();
  C.NoteUnload(F, Image);
  P.bus.Mark("OrvelleDxe entry end");
  const PoolFacts PoolAfter = PoolNow(P);
  // One record holds the pool both before and after the entry; for example, 3 blocks of 96 bytes
  // before and 5 blocks of 200 bytes after.
  F.Pool = {PoolBefore.BlocksBefore, PoolBefore.BytesBefore, PoolAfter.BlocksBefore, PoolAfter.BytesBefore};

  // Gate, from the calls the entry made: the hub name is read first; a driver that goes on
  // makes further calls and hardware accesses, an idle one makes none.
  auto Name = P.PcdPtr.find(Orvelle::kHubNamePcdToken);
  const std::string HubText = Name == P.PcdPtr.end() ? "(not set)" : "\"" + Utf16ToText(Name->second.c_str()) + "\"";
  // NameRead starts at the end of the calls as a "not read" marker. The first PcdGetPtr call after
  // CallsBefore replaces it, whichever token that call asked for.
  size_t NameRead = P.ServiceCalls.size();
  for (size_t I = CallsBefore; I < P.ServiceCalls.size(); ++I) {
    if (P.ServiceCalls[I] == "PcdGetPtr") {
      NameRead = I;
      break;
    }
  }
  if (NameRead == P.ServiceCalls.size()) {
    C.Out << "Gate: hub name (PCD token 30) " << HubText << " never read by the entry\n";
    F.Details["gate"] = "not read";
  } else {
    // The number of calls after the read: with 20 calls recorded and the read at index 12, After
    // is 20 - 12 - 1 = 7. The gate is "idle" only when both After and the hardware accesses are
    // zero.
    const size_t After = P.ServiceCalls.size() - NameRead - 1;
    // The hub's start-up ran: its ranges, port disables and device list publication are owed.
    F.Details["gate"] = After + F.TotalAccesses() == 0 ? "idle" : "ran";
    C.Out << "Gate: hub name (PCD token 30) " << HubText << " read; then " << After << " service calls and "
          << F.TotalAccesses() << " hardware accesses: "
          << (After + F.TotalAccesses() == 0 ? "driver stayed idle" : "start-up ran") << "\n";
  }
  // There are three endings: the entry returned, it crashed or hung, or the run reached its bound
  // while it was still running. Only a return records entry_status.
  if (Returned) {
    C.Out << "Entry returned " << StatusText(Status) << " after " << P.ServiceCalls.size() - CallsBefore
          << " firmware service calls\n";
    F.Details["entry_status"] = StatusText(Status);
  } else if (C.Crash) {
    C.Out << "Entry ended by " << (C.Crash->Hung ? "a hang" : "an exception") << " after "
          << P.ServiceCalls.size() - CallsBefore << " firmware service calls\n";
  } else {
    C.Out << "Entry still running when the run reached its bound, after " << P.ServiceCalls.size() - CallsBefore
          << " firmware service calls\n";
  }
  // Stored whichever way the entry ended.
  F.Details["service_calls"] = P.ServiceCalls.size() - CallsBefore;
  // Events, from the platform's event table.
  const Sim::SimEvent* Created = nullptr;
  // Events are read in creation order. The first one is kept as Created, because its notification
  // count and closed flag are checked again after the device list protocol is installed below.
  for (size_t I = EventsBefore; I < P.EventCount(); ++I) {
    const Sim::SimEvent& Ev = P.EventAt(I);
    if (Created == nullptr) Created = &Ev;
    F.Details["events_created"].push_back({{"type", Ev.Type}, {"tpl", Ev.Tpl}, {"notify", Ev.Notify != nullptr},
                                            {"closed", Ev.Closed}});
    C.Out << "Event created by the entry: type " << Hex(Ev.Type, 8) << " at TPL " << Ev.Tpl
          << (Ev.Tpl == TPL_CALLBACK ? " (TPL_CALLBACK)" : "") << (Ev.Notify != nullptr ? ", with a notification function" : "")
          << (Ev.Closed ? ", closed" : ", open") << "\n";
  }
  if (Created == nullptr) C.Out << "Events created by the entry: none\n";
  PrintEventFacts(F, C.Out, C.Verbose);

  // Progress code.
  if (P.StatusCodes.size() == ReportsBefore) {
    C.Out << "Progress code: none reported\n";
    // A missing progress code is flagged only when the gate ran. The reason given depends on
    // whether the scene provides a status code protocol.
    if (F.Details.value("gate", std::string()) == "ran") {
      F.Details["progress_code_missing"] =
          C.Scene.StatusCodeProtocol ? "the driver reported no progress code"
                                     : "the platform provides no status code protocol (a firmware volume would not "
                                       "dispatch the driver without it)";
    }
  }
  // "Setup" larger than the 177-byte view the driver reads is read as absent: the user's hub
  // options are not applied and the ports the user disabled stay enabled.
  if (F.Details.value("gate", std::string()) == "ran" && C.Scene.Setup && C.Scene.Setup->size() > 177) {
    F.Details["setup_not_applied"] = "the \"Setup\" variable is " + std::to_string(C.Scene.Setup->size()) +
                                     " bytes, larger than the 177 the driver reads: it is read as absent, the hub "
                                     "options are not applied and no port the user disabled is disabled";
  }
  for (size_t I = ReportsBefore; I < P.StatusCodes.size(); ++I) {
    const Sim::StatusCodeReport& R = P.StatusCodes[I];
    C.Out << "Progress code: type " << R.Type << " (EFI_PROGRESS_CODE), value " << Hex(R.Value, 8)
          << ", instance " << R.Instance << "\n";
    F.Details["progress_codes"].push_back({{"type", R.Type}, {"value", R.Value}, {"instance", R.Instance}});
  }

  // HubConfig.
  const DriverVariables Vars = C.Vars();
  // There are three cases. The variable cannot be located (HubConfig is null, and OrvelleAbsent
  // says why), it was located but holds null, or it points to the block.
  if (Vars.HubConfig == nullptr) {
    C.Out << "HubConfig: " << Vars.OrvelleAbsent << "\n";
  } else if (*Vars.HubConfig == nullptr) {
    C.Out << "HubConfig: not allocated\n";
  } else {
    const uint8_t* H = *Vars.HubConfig;
    // The block is taken as 185 bytes; every offset printed below falls within it.
    C.Facts.Details["hub_config"] = std::vector<uint8_t>(H, H + 185);
    C.Out << "HubConfig (185-byte block, bytes the driver filled):\n";
    C.Out << "  NoSetupData (byte 69): " << unsigned{H[Orvelle::kHubConfigNoSetupDataOffset]} << "\n";
    C.Out << "  port options, bytes 23-26:";
    for (size_t I = 23; I <= 26; ++I) C.Out << " " << Hex(H[I], 2);
    C.Out << "   bytes 27-30:";
    for (size_t I = 27; I <= 30; ++I) C.Out << " " << Hex(H[I], 2);
    C.Out << "\n  hub options, bytes 31-50:";
    // substr(2) drops the first two characters of each Hex text, so the twenty bytes print shorter
    // than the groups above.
    for (size_t I = 31; I <= 50; ++I) C.Out << " " << Hex(H[I], 2).substr(2);
    C.Out << "\n  hub option byte 52: " << Hex(H[Orvelle::kHubConfigOptionByteOffset], 2) << "\n";
  }

  // Hub register accesses.
  C.Out << "Hub register accesses (index/data pairs):\n";
  if (gParts.Hub->Accesses.empty()) C.Out << "  none\n";
  nlohmann::json HubAccesses = nlohmann::json::array();
  for (const Sim::OrvelleHub::Access& A : gParts.Hub->Accesses) {
    // Each bus has its own function window: kEcamBase plus the bus shifted left by 20, so bus 0x02
    // sits 0x200000 above the base. The index register is at +0xB8 and the data register at +0xBC.
    const uint64_t Function = Sim::OrvelleHub::kEcamBase + (uint64_t{A.Bus} << 20);
    HubAccesses.push_back({{"bus", A.Bus},
                           {"op", A.Kind == Sim::OrvelleHub::Op::IndexWrite ? "index-write"
                                  : A.Kind == Sim::OrvelleHub::Op::DataRead ? "data-read"
                                                                            : "data-write"},
                           {"value", A.Value}, {"hub_register", A.Index}});
    switch (A.Kind) {
      case Sim::OrvelleHub::Op::IndexWrite:
        C.Out << "  bus " << Hex(A.Bus, 2) << " write index " << Hex(Function + 0xB8, 8) << " <- "
              << Hex(A.Value, 8) << "\n";
        break;
      case Sim::OrvelleHub::Op::DataRead:
        C.Out << "  bus " << Hex(A.Bus, 2) << " read  data  " << Hex(Function + 0xBC, 8) << " -> "
              << Hex(A.Value, 8) << " (hub register " << Hex(A.Index, 8) << ", value not used)\n";
        break;
      case Sim::OrvelleHub::Op::DataWrite:
        C.Out << "  bus " << Hex(A.Bus, 2) << " write data  " << Hex(Function + 0xBC, 8) << " <- "
              << Hex(A.Value, 8) << " (hub register " << Hex(A.Index, 8) << ")\n";
        break;
    }
  }
  nlohmann::json HubRegisters = nlohmann::json::array();
  // Key.first is the bus and Key.second the hub register, as the line prints them.
  for (const auto& [Key, Value] : gParts.Hub->Registers()) {
    C.Out << "  hub register " << Hex(Key.second, 8) << " on bus " << Hex(Key.first, 2) << " now "
          << Hex(Value, 8) << "\n";
    HubRegisters.push_back({{"bus", Key.first}, {"register", Key.second}, {"value", Value}});
  }
  C.Facts.Details["hub_accesses"] = HubAccesses;
  C.Facts.Details["hub_registers"] = HubRegisters;

  // What the entry recorded in the platform's boot script for S3 resume (the hub loses its
  // registers in S3), and what it said.
  nlohmann::json Script = nlohmann::json::array();
  // Both the boot script object and an installed S3 save-state protocol are needed. Without either
  // one nothing is listed, and hub_boot_script is stored as an empty array.
  if (gPlatformBootScript == nullptr || P.FindProtocol(EFI_S3_SAVE_STATE_PROTOCOL_GUID) == nullptr) {
    C.Out << "Boot script: the platform has no S3 save-state protocol: nothing can be recorded for S3 resume\n";
  } else {
    const auto& Entries = gPlatformBootScript->Entries;
    C.Out << "Boot script entries recorded for S3 resume:" << (Entries.size() == ScriptBefore ? " none\n" : "\n");
    for (size_t I = ScriptBefore; I < Entries.size(); ++I) {
      const Sim::BootScriptEntry& E = Entries[I];
      // WidthCode gives the width as 8 << code bits and 2 << code hex digits per value; code 2
      // gives a 32-bit write printed with 8 digits.
      C.Out << "  memory write " << (8u << E.WidthCode) << "-bit " << Hex(E.Address, 8) << " =";
      for (uint64_t V : E.Values) C.Out << " " << Hex(V, static_cast<int>(2u << E.WidthCode));
      C.Out << "\n";
      Script.push_back({{"width", 8u << E.WidthCode}, {"address", E.Address}, {"values", E.Values}});
    }
  }
  C.Facts.Details["hub_boot_script"] = Script;
  // Only the messages logged after MessagesBefore are added to the entry's facts.
  if (Log != nullptr) AddLogMessages(F, *Log, MessagesBefore);
  PrintMessages(F, C.Out, C.Verbose);

  // MMIO ranges.
  C.Out << "Hub MMIO ranges in the GCD memory map:\n";
  nlohmann::json Ranges = nlohmann::json::array();
  for (size_t I = 0; I < Orvelle::kHubMmioRangeCount; ++I) {
    const Orvelle::HubMmioRange& R = Orvelle::HubMmioRanges[I];
    // Each range is looked up by its base alone, so the type, owner and attributes shown are those
    // of the GCD entry holding that base.
    Sim::Gcd::MemoryEntry E = gParts.Gcd->MemoryAt(R.Base);
    Ranges.push_back({{"base", R.Base}, {"length", R.Length}, {"type", Sim::GcdMemoryTypeName(E.Type)},
                      {"owner", OwnerText(E.Image)}, {"attributes", E.Attributes}});
    char Line[160];
    // The line is built in a 160-byte buffer; snprintf cuts off anything longer.
    std::snprintf(Line, sizeof Line, "  %2zu  %s-%s  %-14s owner %-11s attributes %s\n", I + 1,
                  Hex(R.Base, 8).c_str(), Hex(R.Base + R.Length - 1, 8).c_str(),
                  Sim::GcdMemoryTypeName(E.Type), OwnerText(E.Image).c_str(),
                  Hex(E.Attributes, 16).c_str());
    C.Out << Line;
  }
  size_t Refused = 0;
  // Counts the recorded DXE service calls that returned an error status.
  for (const Sim::Gcd::Call& Call : gParts.Gcd->Calls) Refused += EfiError(Call.Status) ? 1 : 0;
  C.Out << "  (" << gParts.Gcd->Calls.size() << " DXE service calls, " << Refused
        << " refused by the map, e.g. adding a window that is already there)\n";
  C.Facts.Details["hub_mmio_ranges"] = Ranges;
  C.Facts.Details["dxe_service_calls"] = {{"count", gParts.Gcd->Calls.size()}, {"refused", Refused}};
  // Called only after the entry's whole report has been printed and stored in C.Facts.
  C.RethrowBound();

  // Device list.
  if (!gParts.List->Installed()) {
    // The entry did not publish the list, so the protocol is installed now as an event of its own,
    // G. This shows whether the first event the entry created gets its notification.
    PrintDeviceList(C, "Device list after the entry");
    const Sim::SimEvent* Info = Created;
    P.bus.Mark("device list protocol install begin");
    C.BeginEvent("device list protocol installed");
    const PoolFacts InstallBefore = PoolNow(P);
    C.Guard([&] { gParts.List->Install(); });
    EventFacts& G = C.EndEvent();
    const PoolFacts InstallAfter = PoolNow(P);
    G.Pool = {InstallBefore.BlocksBefore, InstallBefore.BytesBefore, InstallAfter.BlocksBefore, InstallAfter.BytesBefore};
    P.bus.Mark("device list protocol install end");
    // Info is the first event the entry created. With no event, the count is 0 and the event reads
    // "still open".
    C.Out << "Device list protocol installed after the entry: notification ran "
          << (Info != nullptr ? Info->NotifyCount : 0) << " time(s), event "
          << (Info != nullptr && Info->Closed ? "closed" : "still open") << "\n";
    G.Details["notifications"] = Info != nullptr ? Info->NotifyCount : 0;
    PrintEventFacts(G, C.Out, C.Verbose);
    C.RethrowBound();
  }
  PrintDeviceList(C, "Device list after");
  C.Facts.Details["device_list_after"] = DeviceListJson();

  // Pool.
  std::map<const void*, std::string> Known;
  // Known maps the start address of each block that a place fwsim can see still points to, so a
  // leftover block can be named. HubConfig is added only when its variable was found and is not
  // null.
  if (Vars.HubConfig != nullptr && *Vars.HubConfig != nullptr) Known[*Vars.HubConfig] = "HubConfig";
  Known[gParts.List->Array()] = "device list array";
  for (const Sim::DeviceList::EntryView& E : gParts.List->Entries()) {
    Known[E.Address] = "device list entry";
    Known[E.DevicePath] = "device path";
  }
  // In allocation order: host addresses differ from run to run.
  std::map<uint64_t, std::pair<const void*, size_t>> New;
  size_t Bytes = 0;
  for (const auto& [Block, Info] : P.pool.Blocks()) {
    // A serial above AllocationsBefore marks a block allocated after the entry began, including
    // during the device list install above. Keying New by serial lists blocks in allocation order.
    if (Info.Serial <= AllocationsBefore) continue;
    New[Info.Serial] = {Block, Info.Size};
    Bytes += Info.Size;
  }
  C.Out << "Pool left allocated by OrvelleDxe: " << New.size() << " blocks, " << Bytes << " bytes\n";
  nlohmann::json Left = nlohmann::json::array();
  for (const auto& [Serial, Block] : New) {
    // Matched by the block's start address only; a pointer into the middle of a block does not
    // count as holding it.
    auto It = Known.find(Block.first);
    // Without HubConfig's variable a block held only by it cannot be told from a leak.
    const char* Unknown = Vars.HubConfig != nullptr ? "held by nobody (leak)" : "held by no place fwsim can see";
    C.Out << "  " << Block.second << " bytes: " << (It != Known.end() ? It->second : Unknown) << "\n";
    Left.push_back({{"bytes", Block.second}, {"held_by", It != Known.end() ? It->second : Unknown}});
  }
  C.Facts.Details["orvelle_pool_left"] = Left;
}

}  // namespace Fwsim
