// SPDX-License-Identifier: BSD-2-Clause-Patent
// fwsim's SMM driver part: the SMM environment (services table, SMRAM, SMM base and access,
// the platform's dispatchers, POST-code ports), the HOB list with the platform's heap
// buffers, the boot script recorder, the SMM communication receiver and the S3 library's PCD
// tokens; then QuarlSmm's load, ready-to-lock and ready-to-boot, with the report of its
// test points, halts, messages, SMRAM ranges, heap list, registrations and S3 save table.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Library/ByteAccess.h"
#include "Protocol/ChipsetConfig.h"
#include "Protocol/HeapList.h"
#include "Protocol/S3SmmSaveState.h"
#include "Protocol/SmmCommunication.h"
#include "Protocol/SmmExitBootServices.h"
#include "QuarlSmm/HobList.h"
#include "QuarlSmm/QuarlSmm.h"
#include "QuarlSmm/S3SaveTable/S3SaveTable.h"
#include "Simulator/Common/HexText.h"
#include "Simulator/Firmware/HobListBuilder.h"
#include "Simulator/Firmware/S3Communication.h"
#include "Simulator/Firmware/S3Report.h"
#include "Simulator/Firmware/S3SaveState.h"
#include "Simulator/Firmware/SmmEnvironment.h"
#include "Simulator/Images/SmramGuard.h"
#include "Simulator/Images/SmramWatch.h"
#include "Tools/fwsim/Run/Run.h"
#include "Tools/fwsim/Run/Parts.h"
#include "Tools/fwsim/Report/Report.h"
#include "Tools/fwsim/Scenario/ScenarioJson.h"

namespace Fwsim {

using ScenarioJson::StatusText;
using Sim::Hex;

namespace {

// The core frequency as the P-state MSRs give it: the first enabled P-state, FID x 200 / DID
// MHz (FID x 25 for a DID below 8 or above 60, 0 for DID 0).
std::string CoreText(const Scenario& S) {
  std::array<std::optional<PState>, 8> ByIndex;
  for (const PState& Ps : S.PStates) ByIndex.at(Ps.Index) = Ps;
  for (unsigned I = 0; I < ByIndex.size(); ++I) {
    if (!ByIndex[I] || !ByIndex[I]->Enabled) continue;
    const unsigned Fid = ByIndex[I]->Fid, Did = ByIndex[I]->Did;
    const unsigned Mhz = Did == 0 ? 0 : (Did < 8 || Did > 60) ? Fid * 25 : Fid * 200 / Did;
    return "core " + std::to_string(Mhz) + " MHz (P-state " + std::to_string(I) + ")";
  }
  return "no enabled P-state";
}

// What ran since a point of the run: POST codes, halts and messages.
struct Marks {
  size_t Writes;
  uint64_t Halts;
  uint64_t Messages;
};
Marks Now() { return {gSmm->ports.Writes.size(), gSmm->ports.HaltsAnnounced, gSmm->log.Total()}; }

// The halts the display saw since a point of the run, into the event's facts.
void AddHalts(EventFacts& F, const Marks& From) {
  for (const auto& H : gSmm->ports.HaltsSince(From.Halts)) AddHalt(F, F.EndNs, H.Code, H.Count);
}

void ReportSince(Context& C, const Marks& From, EventFacts& F) {
  C.Out << "Test points:";
  size_t Points = 0;
  for (size_t I = From.Writes; I < gSmm->ports.Writes.size(); ++I) {
    const auto& W = gSmm->ports.Writes[I];
    if (W.Port == 0x80 && W.Width == 32 && (W.Value & 0xF0000000u) == 0xB0000000u) {
      C.Out << " " << Hex(W.Value, 8);
      ++Points;
    }
  }
  C.Out << (Points == 0 ? " none\n" : "\n");
  C.Out << "Halts:" << HaltsText(F.Halts) << "\n";
  AddLogMessages(F, gSmm->log, From.Messages);
  PrintMessages(F, C.Out, C.Verbose);
}

// Runs one step of the driver's life; a fatal stop ends it.
template <typename Fn>
bool Step(Context& C, Fn&& F) {
  try {
    return C.Guard(F);
  } catch (const Sim::MachineHalted& H) {
    C.Out << "The machine stopped: halt code " << Hex(H.Code, 5) << "\n";
    C.MachineStopped = true;
    return false;
  }
}

// Whether the S3 library's own data (PCD 539 names it) says its table was closed.
bool LibraryTableClosed(Sim::Platform& P) {
  for (const std::string& L : Sim::DescribeS3State(P, gSmm, nullptr, nullptr)) {
    if (L.rfind("QelS3LibPrivateData: ", 0) == 0) return L.find("TableClosed 1") != std::string::npos;
  }
  return false;
}

// The S3 library's state: its two addresses and the configuration window base it read, then
// the simulator's description of the shared data, the open table and the recorders given. The
// description's first line (all four tokens) is left out: token 542 holds a host pool address
// that differs from run to run.
void ReportS3State(Context& C, const Sim::S3SaveStateRecorder* BootScript,
                   const Sim::SmmCommunicationReceiver* Receiver, nlohmann::json& Details) {
  C.Out << "S3 library: PCD 539 " << Hex(C.Platform.Pcd64[Quarl::PcdS3LibPrivateData]) << ", PCD 540 "
        << Hex(C.Platform.Pcd64[Quarl::PcdS3LibTable]) << ", configuration window base "
        << (C.Vars().MmioCfgBase != nullptr ? Hex(*C.Vars().MmioCfgBase) : std::string(C.Vars().QuarlAbsent)) << "\n";
  const std::vector<std::string> Lines = Sim::DescribeS3State(C.Platform, gSmm, BootScript, Receiver);
  nlohmann::json State = nlohmann::json::array();
  for (size_t I = 1; I < Lines.size(); ++I) {
    C.Out << "  " << Lines[I] << "\n";
    State.push_back(Lines[I]);
  }
  Details["s3_library"] = {{"pcd_539", C.Platform.Pcd64[Quarl::PcdS3LibPrivateData]},
                           {"pcd_540", C.Platform.Pcd64[Quarl::PcdS3LibTable]},
                           {"configuration_window_base",
                            C.Vars().MmioCfgBase != nullptr ? nlohmann::json(*C.Vars().MmioCfgBase) : nlohmann::json()},
                           {"state", State}};
}

}  // namespace

void RunQuarl(Context& C) {
  C.Section("QuarlSmm");
  Sim::Platform& P = C.Platform;
  if (P.FindProtocol(CHIPSET_CONFIG_PROTOCOL_GUID) == nullptr) {
    C.Out << "No chipset configuration protocol installed: the driver will abort its body.\n";
  }
  C.Out << "Platform: SMRAM " << Hex(gSmm->smram.Base()) << " + " << Hex(gSmm->smram.RegionSize()) << ", "
        << CoreText(C.Scene) << ", " << (C.Scene.DebugEnvironment ? "debug environment present" : "no debug environment")
        << (C.Scene.S3SaveStateProtocol ? "" : ", no S3 save-state protocol") << "\n";

  Marks From = Now();
  EFI_STATUS Status = EFI_LOAD_ERROR;
  P.bus.Mark("QuarlSmm entry begin");
  C.BeginEvent("QuarlSmm entry");
  const PoolFacts SmramBefore = SmramHeld(C, gSmm->smram);
  const Sim::ImageId Image = P.AddImage("QuarlSmm", Sim::ImagePhase::Smm);
  bool Loaded;
  {
    Sim::SmramGuard::SmmScope InSmm;  // the SMM core runs the entry in SMM
    Loaded = Step(C, [&] {
      Status = P.StartImage(Image, [&] { return C.Start.Quarl(nullptr, P.SystemTable(), gSmm->smram); });
    });
  }
  EventFacts& F = C.EndEvent();
  C.NoteUnload(F, Image);
  const PoolFacts SmramAfter = SmramHeld(C, gSmm->smram);
  F.Pool = {SmramBefore.BlocksBefore, SmramBefore.BytesBefore, SmramAfter.BlocksBefore, SmramAfter.BytesBefore};
  AddHalts(F, From);
  // The block the SMM core placed the image in, named: SMRAM the driver gets later lies past it.
  if (const auto [Base, Bytes] = C.Start.SmmImageBlock ? C.Start.SmmImageBlock() : std::pair<uint64_t, uint64_t>{};
      Bytes != 0) {
    F.Details["smm_image_block"] = {{"base", Base}, {"bytes", Bytes}};
  }
  P.bus.Mark("QuarlSmm entry end");
  gStarted = true;
  if (Loaded) C.Out << "Entry status: " << StatusText(Status) << "\n";
  if (Loaded) F.Details["entry_status"] = StatusText(Status);
  // A failed entry that cannot take back all it published returns success and stays loaded,
  // inert; it says so with this test point on port 0x80.
  constexpr uint32_t kEntryLeftInert = 0xB000AFB6;
  for (const TimedCode& T : F.TestPoints) {
    if (T.Code == kEntryLeftInert) F.Details["left_inert"] = true;
  }
  PrintEventFacts(F, C.Out, C.Verbose);
  ReportSince(C, From, F);
  C.RethrowBound();
  if (!Loaded) return;
  Sim::SmramGuard::InstrumentScope Reading;  // what follows reads SMRAM for the report

  const DriverVariables Vars = C.Vars();
  if (Vars.SmramRangeCount == nullptr || Vars.SmramRanges == nullptr) {
    C.Out << "SMRAM ranges: " << Vars.QuarlAbsent << "\n";
  } else {
    C.Out << "SMRAM ranges: " << *Vars.SmramRangeCount << "\n";
    nlohmann::json Ranges = nlohmann::json::array();
    for (uint64_t I = 0; *Vars.SmramRanges != nullptr && I < *Vars.SmramRangeCount; ++I) {
      const auto& R = (*Vars.SmramRanges)[I];
      C.Out << "  CpuStart " << Hex(R.CpuStart) << " size " << Hex(R.PhysicalSize) << "\n";
      Ranges.push_back({{"cpu_start", R.CpuStart}, {"size", R.PhysicalSize}});
    }
    F.Details["smram_ranges"] = Ranges;
  }
  C.Out << "Enhanced configuration window: "
        << (Vars.PciExpressBase != nullptr ? Hex(*Vars.PciExpressBase) : std::string(Vars.QuarlAbsent)) << "\n";
  F.Details["enhanced_configuration_window"] =
      Vars.PciExpressBase != nullptr ? nlohmann::json(*Vars.PciExpressBase) : nlohmann::json();

  if (Vars.HeapListHead == nullptr) {
    C.Out << "Heap list: " << Vars.QuarlAbsent << "\n";
  } else {
    HEAP_LIST_ENTRY* const Head = *Vars.HeapListHead;
    C.Out << "Heap list: " << (Head == Vars.OwnHeapListHead ? "published by this driver" : "joined from another driver")
          << "\n";
    // The channel buffer as the list holds it: the buffer under the debug channel's handle whose
    // payload begins with the channel's signature.
    const uint8_t* Channel = nullptr;
    nlohmann::json Buffers = nlohmann::json::array();
    for (HEAP_LIST_ENTRY* E = Head ? Head->ForwardLink : nullptr; E != nullptr && E != Head; E = E->ForwardLink) {
      const uint8_t* B = reinterpret_cast<const uint8_t*>(E);
      Buffers.push_back({{"handle", ReadLe32(B + 20)}, {"bytes", ReadLe32(B + 24)}, {"kind", B[28]},
                         {"address", reinterpret_cast<uint64_t>(B + 32)}});
      C.Out << "  buffer " << Hex(ReadLe32(B + 20), 4) << ", " << ReadLe32(B + 24) << " bytes, kind "
            << int(B[28]) << ", in SMRAM at " << Hex(reinterpret_cast<uint64_t>(B + 32)) << "\n";
      if (Channel == nullptr && ReadLe32(B + 20) == Quarl::kDebugChannelBufferHandle && ReadLe32(B + 24) >= 4 &&
          ReadLe32(B + 32) == Quarl::kDebugChannelSignature) {
        Channel = B + 32;
      }
    }
    C.Out << "Debug-register channel buffer: "
          << (Channel != nullptr ? "found at " + Hex(reinterpret_cast<uint64_t>(Channel)) : std::string("not found"))
          << "\n";
    F.Details["heap_list"] = {{"published_by_this_driver", Head == Vars.OwnHeapListHead}, {"buffers", Buffers},
                              {"debug_channel_buffer", Channel != nullptr ? nlohmann::json(reinterpret_cast<uint64_t>(Channel))
                                                                          : nlohmann::json()}};
  }

  C.Out << "Software SMI registrations:";
  for (const auto* R : gSmm->SwSmi.Active()) C.Out << " " << Hex(R->Context.SwSmiValue, 2) << "/order " << int(R->Context.Order);
  C.Out << (gSmm->SwSmi.Active().empty() ? " none\n" : "\n");
  C.Out << "Sleep-state registrations:";
  for (const auto* R : gSmm->Sx.Active()) {
    C.Out << " S" << R->Context.Type << "/" << (R->Context.Phase == SxEntry ? "entry" : "exit") << "/order "
          << int(R->Context.Order);
  }
  C.Out << (gSmm->Sx.Active().empty() ? " none\n" : "\n");
  nlohmann::json SwSmi = nlohmann::json::array(), Sx = nlohmann::json::array();
  for (const auto* R : gSmm->SwSmi.Active()) SwSmi.push_back({{"value", R->Context.SwSmiValue}, {"order", R->Context.Order}});
  for (const auto* R : gSmm->Sx.Active()) {
    Sx.push_back({{"type", R->Context.Type}, {"phase", R->Context.Phase == SxEntry ? "entry" : "exit"},
                  {"order", R->Context.Order}});
  }
  F.Details["sw_smi_registrations"] = SwSmi;
  F.Details["sleep_state_registrations"] = Sx;
  ReportS3State(C, gBootScript, nullptr, F.Details);
  gLoaded = !EfiError(Status);
}

void RunQuarlBootTime(Context& C) {
  C.Section("QuarlSmm boot-time run");
  Sim::Platform& P = C.Platform;
  const Marks From = Now();
  EFI_STATUS Status = EFI_LOAD_ERROR;
  P.bus.Mark("QuarlSmm boot-time entry begin");
  C.BeginEvent("QuarlSmm boot-time entry");
  const Sim::ImageId Image = P.AddImage("QuarlSmm (boot-time run)", Sim::ImagePhase::BootTime);
  const size_t Events = P.EventCount();
  const bool Loaded = Step(C, [&] { Status = P.StartImage(Image, [&] { return C.Start.QuarlBoot(nullptr, P.SystemTable()); }); });
  EventFacts& F = C.EndEvent();
  C.NoteUnload(F, Image);
  AddHalts(F, From);
  P.bus.Mark("QuarlSmm boot-time entry end");
  if (Loaded) C.Out << "Entry status: " << StatusText(Status) << "\n";
  if (Loaded) F.Details["entry_status"] = StatusText(Status);
  PrintEventFacts(F, C.Out, C.Verbose);
  for (size_t I = Events; I < P.EventCount(); ++I) {
    const Sim::SimEvent& E = P.EventAt(I);
    C.Out << "Event created: type " << Hex(E.Type, 8) << " at TPL " << E.Tpl
          << (E.HasGroup && GuidEqual(&E.Group, &EFI_EVENT_GROUP_READY_TO_BOOT) ? ", ready-to-boot group" : "") << "\n";
  }
  ReportSince(C, From, F);
  C.RethrowBound();
}

EFI_MEMORY_TYPE CommunicateMemoryType(const std::string& Name) {
  if (Name == "runtime-services-data") return EfiRuntimeServicesData;
  if (Name == "acpi-nvs") return EfiACPIMemoryNVS;
  if (Name == "reserved") return EfiReservedMemoryType;
  if (Name == "conventional") return EfiConventionalMemory;
  return EfiBootServicesData;
}

namespace {

// The body of a message for another receiver (no size given: 16 bytes of it).
constexpr uint8_t kOtherMessageByte = 0x5A;
constexpr uint64_t kOtherMessageBytes = 16;

// The message an event sends, header and data, as the OS builds it: the close request and the
// close message as the drivers' own senders build them, a message for another GUID of
// kOtherMessageByte. "size N" makes MessageLength N and cuts the data, or pads it (with zeros,
// another GUID's with its byte), to N bytes.
std::vector<uint8_t> CommunicateMessage(const ScenarioEvent& E, uint64_t PrivateData, EFI_GUID& Guid) {
  using K = ScenarioEvent::Kind;
  std::vector<uint8_t> M(kSmmCommunicateHeaderSize, 0);
  Guid = E.Guid;
  if (E.What == K::CloseRequest) {
    Guid = Quarl::kQelS3CloseRequestGuid;
    M.resize(kSmmCommunicateHeaderSize + Quarl::kQelS3CloseRequestSize, 0);
    WriteLe32(M.data() + kSmmCommunicateHeaderSize + Quarl::kQelS3CloseRequestCommand, Quarl::kQelS3CloseRequestClose);
  } else if (E.What == K::CloseMessage) {
    Guid = Quarl::kS3TableCloseMessageGuid;
    M.resize(Quarl::kS3TableCloseMessageSize, 0);
    WriteLe32(M.data() + Quarl::kS3CloseMsgCommand, Quarl::kS3CloseMsgCommandClose);
    WriteLe64(M.data() + Quarl::kS3CloseMsgPrivateData, PrivateData);
  } else {
    M.resize(kSmmCommunicateHeaderSize + kOtherMessageBytes, kOtherMessageByte);
  }
  const uint64_t Length = E.MessageLength ? *E.MessageLength : M.size() - kSmmCommunicateHeaderSize;
  M.resize(kSmmCommunicateHeaderSize + Length, E.What == K::Communicate ? kOtherMessageByte : 0);
  std::memcpy(M.data(), &Guid, sizeof(EFI_GUID));
  WriteLe64(M.data() + 16, Length);
  return M;
}

// Where the event's buffer lies, as its details name it.
std::string BufferText(const ScenarioEvent& E) {
  switch (E.Place) {
    case ScenarioEvent::Placement::InSmram: return "smram";
    case ScenarioEvent::Placement::AcrossSmram: return "across smram";
    case ScenarioEvent::Placement::Memory: break;
  }
  return E.MemoryType.empty() ? std::string("boot-services-data") : E.MemoryType;
}

// What the OS sends through SMM communication: the close request, a close message naming the
// PrivateData asked for, or a message for another GUID. The buffer lies in the pool, outside
// SMRAM, of the memory type the event names; or at SMRAM's base, or 16 bytes below it: the OS
// writes nothing there (it is not the OS's memory), it only hands the address over.
void DeliverCommunication(Context& C, const ScenarioEvent& E) {
  Sim::Platform& P = C.Platform;
  C.Out << "\n-- " << E.Text() << " --\n";
  const Marks From = Now();
  P.bus.Mark(E.Text() + " begin");
  C.BeginEvent(E.Text());
  // SMRAM's bytes changed by the event: a watch kept from one communication to the next (made
  // again for another SMRAM), whose check first forgets what changed before the event. A quiet
  // run's report is read by nobody: its line is not worth a compare of SMRAM (no watch).
  static std::unique_ptr<Sim::SmramWatch> Kept;
  if (!C.Quiet && (!Kept || Kept->Base() != gSmm->smram.Base() || Kept->Size() != gSmm->smram.RegionSize() ||
                   (!Kept->Tracked() && gSmm->guard.Locked()))) {
    Kept = std::make_unique<Sim::SmramWatch>(gSmm->smram.Base(), gSmm->smram.RegionSize());
  }
  Sim::SmramWatch* const Watch = C.Quiet ? nullptr : Kept.get();
  if (Watch != nullptr) (void)Watch->Check({});
  const size_t Messages = gReceiver != nullptr ? gReceiver->Messages.size() : 0;
  const size_t Calls = gReceiver != nullptr ? gReceiver->Calls.size() : 0;
  std::string Outcome;
  EFI_GUID Guid{};
  const std::vector<uint8_t> Message =
      CommunicateMessage(E, E.HasValue ? E.Value : P.Pcd64[Quarl::PcdS3LibPrivateData], Guid);
  nlohmann::json Facts = {{"receiver", Fv::GuidText(Guid)},
                          {"message_length", Message.size() - kSmmCommunicateHeaderSize},
                          {"buffer_bytes", Message.size()},
                          {"buffer", BufferText(E)},
                          {"handlers", gSmm->SmiHandlers(Guid)},
                          {"status", nullptr},
                          {"refused", nullptr},
                          {"close_messages", nlohmann::json::array()}};
  const bool Done = Step(C, [&] {
    auto* Comm = static_cast<EFI_SMM_COMMUNICATION_PROTOCOL*>(P.FindProtocol(EFI_SMM_COMMUNICATION_PROTOCOL_GUID));
    if (Comm == nullptr) {
      Outcome = "no SMM communication protocol: nothing sent";
      return;
    }
    VOID* Buffer = nullptr;
    const bool Pooled = E.Place == ScenarioEvent::Placement::Memory;
    if (E.Place == ScenarioEvent::Placement::InSmram) {
      Buffer = reinterpret_cast<VOID*>(gSmm->smram.Base());
    } else if (E.Place == ScenarioEvent::Placement::AcrossSmram) {
      Buffer = reinterpret_cast<VOID*>(gSmm->smram.Base() - 16);
    } else if (P.pool.Allocate(CommunicateMemoryType(E.MemoryType), Message.size(), &Buffer) != EFI_SUCCESS) {
      Outcome = "no pool for the buffer: nothing sent";
      return;
    } else {
      std::memcpy(Buffer, Message.data(), Message.size());
    }
    UINTN CommSize = Message.size();
    const EFI_STATUS Status = Comm->Communicate(Comm, Buffer, &CommSize);
    Outcome = "Communicate returned " + StatusText(Status);
    Facts["status"] = StatusText(Status);
    if (Pooled) P.pool.Free(Buffer);
  });
  EventFacts& F = C.EndEvent();
  F.Details["communication"] = std::move(Facts);
  AddHalts(F, From);
  P.bus.Mark(E.Text() + " end");
  PrintEventFacts(F, C.Out, C.Verbose);
  if (!Done) {
    // Cut off at the run's bound: what the event did so far, then the run ends.
    if (C.Bound) ReportSince(C, From, F);
    C.RethrowBound();
    return;
  }
  C.Out << Outcome << "\n";
  const bool Refused = gReceiver != nullptr && Calls < gReceiver->Calls.size() && !gReceiver->Calls.back().Refused.empty();
  if (Refused) {
    C.Out << "SMM core refused the buffer: " << gReceiver->Calls.back().Refused << "\n";
    F.Details["communication"]["refused"] = gReceiver->Calls.back().Refused;
  } else if (!F.Details["communication"]["status"].is_null() && F.Details["communication"]["handlers"] == 0) {
    C.Out << "SMM core: no handler for " << Fv::GuidText(Guid) << "\n";
  }
  if (gReceiver != nullptr) {
    for (size_t I = Messages; I < gReceiver->Messages.size(); ++I) {
      const Sim::SmmCommunicateMessage& M = gReceiver->Messages[I];
      C.Out << "Close message receiver: " << (M.TableClose ? "accepted" : "refused: " + M.Refused) << "\n";
      F.Details["communication"]["close_messages"].push_back(
          {{"message_bytes", M.CommSize}, {"accepted", M.TableClose}, {"refused", M.TableClose ? nlohmann::json() : nlohmann::json(M.Refused)},
           {"through_communicate", M.ThroughCommunicate}, {"in_smram", M.InSmram},
           {"after_exit_boot_services", M.AfterExitBootServices}});
    }
  }
  ReportSince(C, From, F);
  if (Watch == nullptr) return;
  uint64_t Changed = 0;
  for (const Sim::SmramWatch::Change& Run : Watch->Check({})) Changed += Run.Bytes;
  C.Out << "SMRAM: " << (Changed == 0 ? std::string("unchanged") : std::to_string(Changed) + " byte(s) changed") << "\n";
}

}  // namespace

std::vector<std::string> S3HandOffProblems(Context& C) {
  std::vector<std::string> Out;
  if (gReceiver == nullptr || gSmm == nullptr) return Out;
  const auto Add = [&Out](std::string L) {
    if (std::find(Out.begin(), Out.end(), L) == Out.end()) Out.push_back(std::move(L));
  };
  bool Taken = false;
  size_t FromSmm = 0;
  for (const Sim::SmmCommunicateMessage& M : gReceiver->Messages) {
    if (!M.ThroughCommunicate && ++FromSmm == 2) Add("SMM code: close message delivered more than once this boot");
    if (!M.ThroughCommunicate) {
      if (!M.InSmram) Add("SMM code delivered a close message that lies outside SMRAM, where the OS can write it");
      if (M.AfterExitBootServices) Add("SMM code delivered a close message after exit-boot-services");
    }
    if (M.TableClose && (M.ThroughCommunicate || !M.InSmram)) Add("the receiver took the table from a message SMM code did not deliver from SMRAM");
    Taken = Taken || M.TableClose;
  }
  // The library's claim, read from its data in SMRAM: TableClosed is the byte at offset 1.
  const uint64_t Data = C.Platform.Pcd64[Quarl::PcdS3LibPrivateData];
  if (!Taken && Data != 0 && gSmm->smram.Contains(reinterpret_cast<const void*>(Data)) &&
      gSmm->smram.Contains(reinterpret_cast<const void*>(Data + 15))) {
    Sim::SmramGuard::InstrumentScope Reading;
    const uint8_t* Seen = Sim::SmramGuard::Viewed(reinterpret_cast<const void*>(Data));
    if (Seen != nullptr && Seen[1] == 1) Add("the S3 library's data says the table was closed (marked closed), but no receiver took it");
  }
  return Out;
}

bool DeliverQuarlEvent(Context& C, const ScenarioEvent& E) {
  using K = ScenarioEvent::Kind;
  if (E.What == K::CloseRequest || E.What == K::CloseMessage || E.What == K::Communicate) {
    DeliverCommunication(C, E);
    return true;
  }
  if (E.What == K::ExitBootServices) {
    // The OS loader hands the boot over: the SMM core, told through its own communication,
    // installs its notice in the SMM protocol database.
    C.Out << "\n-- " << E.Text() << " --\n";
    const Marks From = Now();
    C.Platform.bus.Mark(E.Text() + " begin");
    C.BeginEvent(E.Text());
    static uint8_t ExitBootServicesInterface = 0;
    const bool Done = Step(C, [&] {
      Sim::SmramGuard::SmmScope InSmm;
      if (gSmm->FindSmmProtocol(SMM_EXIT_BOOT_SERVICES_PROTOCOL_GUID) == nullptr) {
        gSmm->InstallSmmProtocol(SMM_EXIT_BOOT_SERVICES_PROTOCOL_GUID, &ExitBootServicesInterface);
      }
    });
    EventFacts& F = C.EndEvent();
    AddHalts(F, From);
    C.Platform.bus.Mark(E.Text() + " end");
    PrintEventFacts(F, C.Out, C.Verbose);
    if (Done) ReportSince(C, From, F);
    C.RethrowBound();
    return true;
  }
  if (E.What != K::ReadyToLock && E.What != K::ReadyToBoot) return false;
  Sim::Platform& P = C.Platform;
  const bool Lock = E.What == K::ReadyToLock;
  C.Out << "\n-- " << E.Text() << " --\n";
  // The platform delivers its event whether or not the driver is there: after a failed entry
  // the driver is unloaded, and anything of it the event still reaches is a violation.
  if (!gStarted) {
    C.Out << "QuarlSmm was never started: the event reaches no code of it\n";
  } else if (!gLoaded) {
    C.Out << "QuarlSmm is not loaded: its entry did not succeed\n";
  }
  const Marks From = Now();
  P.bus.Mark(E.Text() + " begin");
  C.BeginEvent(E.Text());
  const PoolFacts SmramBefore = SmramHeld(C, gSmm->smram);
  const size_t MessagesBefore = gReceiver != nullptr ? gReceiver->Messages.size() : 0;
  const bool Done = Step(C, [&] { Lock ? Sim::InstallSmmReadyToLock(P) : Sim::SignalReadyToBoot(P); });
  EventFacts& F = C.EndEvent();
  // At the first ready-to-boot the loaded driver hands the S3 save table its library created
  // (PCD 539 names its data) over: its close message reaches the platform's receiver, accepted.
  // Whether it did, as the receiver saw it (an event a halt, the bound or a crash ended says that).
  if (!Lock && Done && gLoaded && gReceiver != nullptr && P.Pcd64[Quarl::PcdS3LibPrivateData] != 0) {
    bool Before = false, Closed = false;
    for (size_t I = 0; I < gReceiver->Messages.size(); ++I) {
      (I < MessagesBefore ? Before : Closed) |= gReceiver->Messages[I].TableClose;
    }
    // A message the receiver took before (the OS's, perhaps forged) does not hand over the
    // library's own table: while its data says the table is still open, it was not closed.
    if (!Before || !LibraryTableClosed(C.Platform)) F.Details["s3_table_closed"] = Closed && LibraryTableClosed(C.Platform);
  }
  const PoolFacts SmramAfter = SmramHeld(C, gSmm->smram);
  F.Pool = {SmramBefore.BlocksBefore, SmramBefore.BytesBefore, SmramAfter.BlocksBefore, SmramAfter.BytesBefore};
  AddHalts(F, From);
  P.bus.Mark(E.Text() + " end");
  PrintEventFacts(F, C.Out, C.Verbose);
  // A halt inside the lock notification ends the report of the event at once.
  if (!Done && Lock && !C.Bound && !C.Crash) return true;
  ReportSince(C, From, F);
  C.RethrowBound();
  if (!Done || !gLoaded) return true;
  Sim::SmramGuard::InstrumentScope Reading;  // the report reads the driver's state in SMRAM
  ReportS3State(C, nullptr, Lock ? nullptr : gReceiver, F.Details);
  return true;
}

}  // namespace Fwsim
