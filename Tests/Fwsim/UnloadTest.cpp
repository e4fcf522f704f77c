// SPDX-License-Identifier: BSD-2-Clause-Patent
// Our drivers' failed entries as fwsim runs them: the platform unloads the image, and nothing the
// driver published still leads into it (it takes back what it made before it returns), so no
// later event of the run reaches the unloaded code.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>
#include <string>

#include "OrvelleDxe/OrvelleDxe.h"
#include "Protocol/PlatformSwSmiDispatch.h"
#include "Protocol/SmmBase2.h"
#include "Protocol/SmmReadyToLock.h"
#include "QuarlSmm/QuarlSmm.h"
#include "Simulator/Firmware/SmmEnvironment.h"
#include "Tools/fwsim/Fwsim.h"
#include "Tools/fwsim/Report/Report.h"

namespace {

// Returns the first event in F's order whose name matches, or null when none does; the pointer
// points into F.Events, so it is only usable while F lives and its list is unchanged.
const Fwsim::EventFacts* EventNamed(const Fwsim::RunFacts& F, const std::string& Name) {
  for (const Fwsim::EventFacts& E : F.Events) {
    if (E.Name == Name) return &E;
  }
  return nullptr;
}

// Each case checks three things: the failing entry's event names its driver as unloaded with
// nothing dangling, no other event records an unload, and the bus saw no violation in the whole
// run.
TEST(FwsimUnload, FailedEntriesOfOurDriversLeaveNothingDangling) {
  struct Case {
    const char* Name;
    const char* Entry;  // the event of the entry that fails
    const char* Json;
  };
  // Each makes one entry fail after it published something: handlers, events, a notification,
  // the heap list protocol. Ready-to-lock and ready-to-boot, SMIs and sleep states follow.
  const Case Cases[] = {
      {"QuarlSmm: no chipset configuration protocol", "QuarlSmm entry",
       R"({"chipset": {"record": {"installed": false}}})"},
      {"QuarlSmm: SxS5 registration refused after six registrations", "QuarlSmm entry",
       R"({"faults": {"sx_register": 3}})"},
      {"QuarlSmm: its own heap list published, then SxS5 refused", "QuarlSmm entry",
       R"({"quarl": {"heap_list": null}, "faults": {"sx_register": 3}})"},
      {"QuarlSmm: 0xB4 and SxS5 registrations refused", "QuarlSmm entry",
       R"({"faults": {"sw_smi_register": 2, "sx_register": 3}})"},
      {"QuarlSmm: no sleep-state dispatcher", "QuarlSmm entry", R"({"quarl": {"dispatchers": {"sx": false}}})"},
      {"QuarlSmm: no SMRAM for the descriptors", "QuarlSmm entry", R"({"faults": {"smram_allocation": 1}})"},
      {"OrvelleDxe: notification registration refused", "OrvelleDxe entry",
       R"({"faults": {"services": [{"service": "RegisterProtocolNotify", "call": 1, "status": "EFI_OUT_OF_RESOURCES"}]}})"},
      {"OrvelleDxe: no event", "OrvelleDxe entry",
       R"({"faults": {"services": [{"service": "CreateEvent", "call": 1, "status": "EFI_OUT_OF_RESOURCES"}]}})"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    // Both drivers' module state is reset before every run, so what one case's run leaves behind
    // cannot change the next case.
    Orvelle::ResetModuleState();
    Quarl::ResetModuleState();
    Fwsim::Scenario S = Fwsim::Scenario::FromJson(C.Json);
    // The case's JSON supplies only the fault or configuration; its event list is replaced, so
    // every case runs the same later events that could reach a leftover registration.
    S.Events = Fwsim::Scenario::FromJson(
                   R"({"events": ["ready-to-lock", "smi 0xB3", "smi 0xA0", "sleep S3", "sleep S5", "ready-to-boot"]})")
                   .Events;
    Sim::Platform P;
    P.bus.TraceEnabled = false;
    std::ostringstream Out;
    const Fwsim::RunFacts F = Fwsim::RunScenario(P, S, Out);
    const Fwsim::EventFacts* Entry = EventNamed(F, C.Entry);
    ASSERT_NE(Entry, nullptr);
    // The driver's name is the entry event's first word, e.g. "QuarlSmm entry" gives "QuarlSmm",
    // which is what Unloaded must hold.
    const std::string Driver = std::string(C.Entry).substr(0, std::string(C.Entry).find(' '));
    EXPECT_EQ(Entry->Unloaded, Driver);
    // An empty Dangling list passes silently; each entry it holds becomes one failure, naming its
    // kind and key.
    for (const Sim::DanglingRegistration& D : Entry->Dangling) ADD_FAILURE() << "dangling: " << D.Kind << " " << D.Key;
    for (const Fwsim::EventFacts& E : F.Events) {
      if (&E != Entry) EXPECT_EQ(E.Unloaded, "") << E.Name;
    }
    const std::string Report = Out.str();
    // The report states an empty dangling list as "none" on the Unloaded line.
    EXPECT_NE(Report.find("Unloaded: " + Driver + ", its entry failed; dangling: none\n"), std::string::npos) << Report;
    // Nothing of the run reached the unloaded driver (the shared main fails on any violation).
    EXPECT_TRUE(P.bus.Violations.empty());
  }
}

// A stand-in for a careless SMM driver, started by fwsim in QuarlSmm's place: it registers a
// handler for software SMI 0xB3 and waits for ready-to-lock, then fails without taking either back.
int gCarelessCalls = 0;
// Both callbacks only count; the test expects the count to stay 0, which shows the dispatchers
// never called into the unloaded image.
EFI_STATUS EFIAPI CarelessSmiHandler(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  ++gCarelessCalls;
  return EFI_SUCCESS;
}
VOID EFIAPI CarelessNotify(EFI_EVENT, VOID*) { ++gCarelessCalls; }
// Registers a 0xB3 handler, creates a signal event, ties it to the ready-to-lock protocol's
// installation, then returns EFI_ABORTED with all three still registered; this order is the order
// of the expected dangling list.
EFI_STATUS CarelessEntry(EFI_HANDLE, EFI_SYSTEM_TABLE* St, Sim::SmramPool&) {
  EFI_BOOT_SERVICES* Bs = St->BootServices;
  EFI_GUID Guid = EFI_SMM_BASE2_PROTOCOL_GUID;
  EFI_SMM_BASE2_PROTOCOL* Base = nullptr;
  Bs->LocateProtocol(&Guid, nullptr, reinterpret_cast<VOID**>(&Base));
  EFI_SMM_SYSTEM_TABLE2* Smst = nullptr;
  Base->GetSmstLocation(Base, &Smst);
  Guid = PLATFORM_SW_SMI_DISPATCH_PROTOCOL_GUID;
  PlatformSwSmiDispatchProtocol* Sw = nullptr;
  Smst->SmmLocateProtocol(&Guid, nullptr, reinterpret_cast<VOID**>(&Sw));
  PlatformSwSmiRegisterContext Context = {0xB3, 128};
  EFI_HANDLE Handle = nullptr;
  Sw->Register(Sw, CarelessSmiHandler, &Context, &Handle);
  EFI_EVENT Event = nullptr;
  Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CarelessNotify, nullptr, &Event);
  Guid = EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID;
  VOID* Registration = nullptr;
  Bs->RegisterProtocolNotify(&Guid, Event, &Registration);
  return EFI_ABORTED;
}

TEST(FwsimUnload, WhatAFailedDriverLeftIsReportedAndLaterEventsReachingItAreViolations) {
  Orvelle::ResetModuleState();
  Quarl::ResetModuleState();
  gCarelessCalls = 0;
  Fwsim::Scenario S = Fwsim::Scenario::FromJson(R"({"events": ["ready-to-lock", "smi 0xB3", "smi 0xB4"]})");
  Sim::Platform P;
  P.bus.TraceEnabled = false;
  Fwsim::DriverStart Start = Fwsim::HostDrivers();
  // Only QuarlSmm's entry is swapped; the other drivers start as HostDrivers() gives them.
  Start.Quarl = CarelessEntry;
  std::ostringstream Out;
  const Fwsim::RunFacts F = Fwsim::RunScenario(P, S, Out, nullptr, &Start);
  (void)P.bus.TakeViolations();  // checked below, event by event

  const Fwsim::EventFacts* Entry = EventNamed(F, "QuarlSmm entry");
  ASSERT_NE(Entry, nullptr);
  EXPECT_EQ(Entry->Unloaded, "QuarlSmm");
  // Only Kind and Key are compared, not the first field; the event's key reads type 0x00000200
  // (EVT_NOTIFY_SIGNAL) and TPL 8 (TPL_CALLBACK), as CarelessEntry created it.
  const std::vector<Sim::DanglingRegistration> Expected = {
      {0, "software SMI handler", "0xB3"},
      {0, "event", "type 0x00000200, TPL 8"},
      {0, "protocol notification", "60FF8964-E906-41D0-AFED-F241E974E08E"}};
  ASSERT_EQ(Entry->Dangling.size(), Expected.size());
  for (size_t I = 0; I < Expected.size(); ++I) {
    EXPECT_EQ(Entry->Dangling[I].Kind, Expected[I].Kind);
    EXPECT_EQ(Entry->Dangling[I].Key, Expected[I].Key);
  }
  const std::string Report = Out.str();
  // The report puts each dangling registration on its own line, indented by two spaces, in the
  // order the facts list them.
  EXPECT_NE(Report.find("Unloaded: QuarlSmm, its entry failed; dangling:\n  software SMI handler 0xB3\n"
                        "  event type 0x00000200, TPL 8\n  protocol notification 60FF8964-E906-41D0-AFED-F241E974E08E\n"),
            std::string::npos)
      << Report;

  // Ready-to-lock and 0xB3 reach it and are refused; 0xB4 reaches nothing of it.
  const Fwsim::EventFacts* Lock = EventNamed(F, "ready-to-lock");
  const Fwsim::EventFacts* B3 = EventNamed(F, "software SMI 0xB3");
  const Fwsim::EventFacts* B4 = EventNamed(F, "software SMI 0xB4");
  ASSERT_TRUE(Lock != nullptr && B3 != nullptr && B4 != nullptr);
  // Exactly one violation each: ready-to-lock reaches the leftover notification and 0xB3 the
  // leftover handler, while nothing was registered for 0xB4, so its list is empty.
  ASSERT_EQ(Lock->Violations.size(), 1u);
  EXPECT_EQ(Lock->Violations[0].Model, "protocol database");
  EXPECT_EQ(Lock->Violations[0].What,
            "installation of 60FF8964-E906-41D0-AFED-F241E974E08E reaches a protocol notification of QuarlSmm, which is "
            "unloaded: not signalled");
  ASSERT_EQ(B3->Violations.size(), 1u);
  EXPECT_EQ(B3->Violations[0].Model, "software SMI dispatcher");
  EXPECT_EQ(B3->Violations[0].What, "software SMI 0xB3 reaches a handler of QuarlSmm, which is unloaded: not called");
  EXPECT_TRUE(B4->Violations.empty());
  // The refused handler does not count as having run, so the 0xB3 section reports none and sets no
  // required delay.
  EXPECT_NE(Report.find("-- software SMI 0xB3 --\nHandlers: none ran\n"), std::string::npos) << Report;
  EXPECT_FALSE(B3->HasRequiredDelay) << "no handler ran, so no programmed sequence required a delay";
  EXPECT_EQ(gCarelessCalls, 0);
}

// With the default scenario no entry fails, so no event records an unload and the report prints no
// "Unloaded:" line at all.
TEST(FwsimUnload, DefaultRunUnloadsNothing) {
  Orvelle::ResetModuleState();
  Quarl::ResetModuleState();
  Sim::Platform P;
  P.bus.TraceEnabled = false;
  std::ostringstream Out;
  const Fwsim::RunFacts F = Fwsim::RunScenario(P, Fwsim::Scenario::Default(), Out);
  ASSERT_NE(EventNamed(F, "QuarlSmm entry"), nullptr);
  for (const Fwsim::EventFacts& E : F.Events) EXPECT_EQ(E.Unloaded, "") << E.Name;
  EXPECT_EQ(Out.str().find("Unloaded:"), std::string::npos);
}

// The JSON carries the unloaded image (null when none) and the dangling list of each event.
TEST(FwsimUnload, JsonNamesTheUnloadedImageAndWhatDangles) {
  // The facts are built by hand, so this checks only the writers' format without running any
  // driver.
  Fwsim::RunFacts F;
  Fwsim::EventFacts Entry;
  Entry.Name = "QuarlSmm entry";
  Entry.Unloaded = "QuarlSmm";
  Entry.Dangling = {{7, "software SMI handler", "0xB3"}, {9, "event", "type 0x00000200, TPL 8"}};
  F.Events.push_back(Entry);
  Fwsim::EventFacts Other;
  Other.Name = "ready-to-lock";
  F.Events.push_back(Other);
  std::ostringstream Json;
  Fwsim::WriteJson(F, Json);
  const nlohmann::json J = nlohmann::json::parse(Json.str());
  // In the JSON each dangling item keeps only its kind and key, so the numbers 7 and 9 in the
  // first field do not appear in it.
  EXPECT_EQ(J["events"][0]["unloaded"], "QuarlSmm");
  EXPECT_EQ(J["events"][0]["dangling"], nlohmann::json::parse(R"([{"kind": "software SMI handler", "key": "0xB3"},
                                                                  {"kind": "event", "key": "type 0x00000200, TPL 8"}])"));
  // An event with no unload writes null rather than an empty string, and an empty array for
  // dangling.
  EXPECT_TRUE(J["events"][1]["unloaded"].is_null());
  EXPECT_EQ(J["events"][1]["dangling"], nlohmann::json::array());

  std::ostringstream Text;
  // PrintEventFacts writes the same Unloaded block for one event as the full run report does.
  Fwsim::PrintEventFacts(Entry, Text);
  EXPECT_NE(Text.str().find("Unloaded: QuarlSmm, its entry failed; dangling:\n  software SMI handler 0xB3\n"
                            "  event type 0x00000200, TPL 8\n"),
            std::string::npos)
      << Text.str();
}

}  // namespace
