// SPDX-License-Identifier: BSD-2-Clause-Patent
// The summary's "Needs a look" names every failure of a run and nothing else: over every example
// and every scenario of one fault (each fault key set to fire once at each point the run reaches,
// and once past the last, where it never fires). What failed is decided here from the run's JSON
// facts and the scenario, by rules of this test's own; the summary must name exactly those kinds
// of finding, and say "nothing" exactly when there are none.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "FwsimFixture.h"

namespace {

using Json = nlohmann::json;
using Kinds = std::set<std::string>;

bool IsError(const std::string& Status) { return !Status.empty() && Status != "EFI_SUCCESS"; }

// The kinds of failure the run's facts show. ScenarioFault: the scenario sets a fault (fired or
// not, it needs a look).
Kinds FailuresOf(const Json& J, bool ScenarioFault, size_t SetupBytes = 0) {
  Kinds K;
  if (ScenarioFault) K.insert("fault");
  const Json& P = J["platform"];
  // The hub's start-up ran when it made DXE service calls or touched the hub's registers.
  const bool HubRan = P.value("dxe_service_calls", Json::object()).value("count", 0) > 0 ||
                      !P.value("hub_accesses", Json::array()).empty();
  bool QuarlLoaded = false;
  for (const Json& E : J["events"]) {
    const std::string Name = E["name"];
    const Json& D = E["details"];
    if (!E["violations"].empty()) K.insert("violation");
    if (!E["hazards"].empty()) K.insert("hazards");
    for (const Json& W : E["waits"]) {
      if (W["gave_up"].get<bool>()) K.insert("wait");
    }
    if (!E["halts"].empty()) K.insert("halts");
    if (E["cut_off"].get<bool>()) K.insert("cut off");
    if (!E["crash"].is_null()) K.insert("crash");
    const std::string Status = D.value("entry_status", "");
    if (!E["unloaded"].is_null() || IsError(Status)) K.insert("entry");
    // QuarlSmm's test point for an entry that failed and left it loaded and inert.
    for (const Json& T : E["test_points"]) {
      if (Name == "QuarlSmm entry" && T["code"] == 0xB000AFB6u) K.insert("entry");
    }
    if (Name == "QuarlSmm entry" && Status == "EFI_SUCCESS") QuarlLoaded = true;
    // The hub's start-up ran and owes its progress code; a "Setup" larger than the driver's
    // 177-byte view is read as absent, so the user's options are not applied.
    if (Name == "OrvelleDxe entry" && D.value("gate", "") == "ran") {
      if (!D.contains("progress_codes")) K.insert("progress");
      if (SetupBytes > 177) K.insert("setup");
    }
    // A delay on a timer that ended before its time: the ticks that passed, counted at 0.28 us
    // each, more than a tick short of what was asked.
    for (const Json& Dl : E["delays"]) {
      const long double Ticks = static_cast<long double>(Dl["measured_ns"].get<uint64_t>()) * 3579545.0L / 1e9L;
      if (Dl["time_base"] == "pm-timer" && (Ticks + 1) * 280.0L < static_cast<long double>(Dl["asked_us"].get<uint64_t>()) * 1000.0L) {
        K.insert("delays short");
      }
    }
    // A whole programmed sequence on a true timer that took less than its delays.
    bool GaveUp = false;
    for (const Json& W : E["waits"]) GaveUp = GaveUp || W["gave_up"].get<bool>();
    if (!E["required_delay_us"].is_null() && D.value("timer_true", false) && E["delays"].empty() && !GaveUp &&
        E["halts"].empty() && !E["cut_off"].get<bool>() && E["crash"].is_null() &&
        E["required_delay_us"].get<uint64_t>() != 0 &&
        static_cast<long double>(E["duration_ns"].get<uint64_t>()) * 100.0L <
            static_cast<long double>(E["required_delay_us"].get<uint64_t>()) * 1000.0L * 99.0L) {
      K.insert("smi short");
    }
    // Delays that did not give what was asked (1% of slack), or what the sequence requires.
    if (!E["delays"].empty()) {
      const uint64_t Asked = E["delay_total"]["asked_us"].get<uint64_t>() * 1000;
      const uint64_t Took = E["delay_total"]["measured_ns"].get<uint64_t>();
      auto Off = [](uint64_t Got, uint64_t Want) { return (Got > Want ? Got - Want : Want - Got) * 100 > Want; };
      bool Bad = Asked != 0 && Took < Asked && Off(Took, Asked);
      if (!E["required_delay_us"].is_null()) {
        const uint64_t Need = E["required_delay_us"].get<uint64_t>() * 1000;
        Bad = Bad || Off(Asked, Need) || (Took < Need && Off(Took, Need));
      }
      if (Bad) K.insert("delays");
    }
    // 0xB3, 0xB4 (at boot or on resume) and S3 to S5 entry program the chipset: a handler that
    // ran to its end without one access to the chipset's window skipped it.
    const bool Programs = Name == "software SMI 0xB3" || Name == "software SMI 0xB4" || Name == "software SMI 0xB3 on resume" ||
                          Name == "software SMI 0xB4 on resume" || Name == "entry to S3" ||
                          Name == "entry to S4" || Name == "entry to S5";
    if (D.contains("index_registers") && D["index_registers"]["before"] != D["index_registers"]["after"] &&
        E["halts"].empty() && !E["cut_off"].get<bool>() && E["crash"].is_null()) {
      K.insert("index");
    }
    if (D.contains("protections")) {
      for (const auto& [Name, V] : D["protections"].items()) {
        if (V["held"] == false) K.insert("protection");
      }
    }
    // The driver's own SMIs and sleep entries that reached no handler.
    if (Programs && D.contains("handler_statuses") && D["handler_statuses"].empty() && E["halts"].empty() &&
        !E["cut_off"].get<bool>() && E["crash"].is_null()) {
      K.insert("no handler");
    }
    if (Programs && !D.value("handler_statuses", Json::array()).empty() && E["halts"].empty() &&
        !E["cut_off"].get<bool>() && D.value("chipset_window_accesses", 1) == 0) {
      K.insert("chipset");
    }
    // A resume from S3 that left a chipset, bridge or hub register other than before S3.
    if (D.contains("resume") && !D["resume"].value("lost", Json::array()).empty()) K.insert("s3 lost");
    // The first ready-to-boot after a good SMM entry closes the S3 table it created.
    if (Name == "ready-to-boot" && QuarlLoaded && !K.count("s3 checked")) {
      K.insert("s3 checked");
      bool Created = false, Closed = false;
      for (const Json& L : D.value("s3_library", Json::object()).value("state", Json::array())) {
        Created = Created || L.get<std::string>().rfind("QelS3LibPrivateData: ", 0) == 0;
        Closed = Closed || L.get<std::string>().find("TableClosed 1") != std::string::npos;
      }
      if (Created && !Closed) K.insert("s3 close");
    }
  }
  K.erase("s3 checked");
  if (!J["faults_never_fired"].empty() && !ScenarioFault) ADD_FAILURE() << "a fault never fired in a run with none";
  if (P.contains("dispatch") && !P["dispatch"]["not_dispatched"].empty()) K.insert("dispatch");
  if (P.contains("dispatch") && P["dispatch"].contains("absent")) K.insert("absent");
  if (!P.value("s3_handoff_problems", Json::array()).empty()) K.insert("hand-off");
  if (HubRan) {
    for (const Json& R : P["hub_mmio_ranges"]) {
      const uint64_t A = R["attributes"].get<uint64_t>();
      // Registered: memory-mapped I/O of the hub driver, uncached for runtime, unless another
      // image held it before.
      const bool Own = R["owner"] == "OrvelleDxe" && (A & 0x8000000000000001ull) == 0x8000000000000001ull;
      if (R["type"] != "MemoryMappedIo" || (!Own && R["owner"] != "other image")) K.insert("ranges");
    }
    if (P.contains("device_list_after") && P["device_list_after"]["installed"].get<bool>() &&
        P["device_list_after"]["entries"].size() < P["device_list_before"]["entries"].size() + 2) {
      K.insert("device list");
    }
  }
  return K;
}

// The kinds of finding the summary names, by each line's opening.
Kinds FindingsOf(const std::string& Report, bool& Nothing) {
  const size_t From = Report.find("Needs a look:\n");
  const size_t To = Report.find("\n== ", From);
  std::istringstream In(Report.substr(From, To - From));
  static const std::pair<const char*, const char*> kOpenings[] = {
      {"  violation in ", "violation"},  {"  hazards in ", "hazards"},      {"  wait that gave up in ", "wait"},
      {"  delays off in ", "delays"},    {"  halts in ", "halts"},         {"  entry failed in ", "entry"},
      {"  driver crashed in ", "crash"}, {"  driver hung in ", "crash"},   {"  cut off in ", "cut off"},
      {"  never dispatched: ", "dispatch"}, {"  hub MMIO ranges not registered: ", "ranges"},
      {"  device list not extended: ", "device list"}, {"  chipset program skipped in ", "chipset"},
      {"  scenario fault ", "fault"},    {"  S3 save table not closed in ", "s3 close"},
      {"  registers lost across S3 in ", "s3 lost"},
      {"  delays short in ", "delays short"}, {"  SMI shorter than its delays in ", "smi short"},
      {"  progress code not reported in ", "progress"}, {"  hub options not applied in ", "setup"},
      {"  no handler ran in ", "no handler"}, {"  S3 save table hand-off: ", "hand-off"},
      {"  not in the firmware volume: ", "absent"},
      {"  index registers changed under the interrupted code in ", "index"}, {"  SMM protection not held in ", "protection"},
  };
  Kinds K;
  Nothing = false;
  std::string Line;
  std::getline(In, Line);  // "Needs a look:"
  while (std::getline(In, Line) && Line.rfind("  ", 0) == 0) {
    if (Line.rfind("    ", 0) == 0) continue;  // a hazard group under its line
    if (Line.rfind("  nothing: ", 0) == 0) {
      Nothing = true;
      continue;
    }
    bool Known = false;
    for (const auto& [Opening, Kind] : kOpenings) {
      if (Line.rfind(Opening, 0) == 0) {
        K.insert(Kind);
        Known = true;
      }
    }
    if (Line.find(" unloaded in #") != std::string::npos) {
      K.insert("entry");
      Known = true;
    }
    EXPECT_TRUE(Known) << "a finding of no known kind: " << Line;
  }
  return K;
}

class VerdictCoverage : public FwsimFixture {
 protected:
  // Runs a scenario (a file, or JSON text) and checks its summary against its facts; returns the
  // facts.
  Json Check(const std::string& What, const std::string& ScenarioPath, bool ScenarioFault) {
    const std::string JsonPath = TempPath("facts-" + std::to_string(N_++) + ".json");
    const FwsimRun R = Run({"--scenario", ScenarioPath, "--json", JsonPath});
    EXPECT_TRUE(R.Status == 0 || R.Status == 3) << What << ": " << R.Err;
    const Json J = Json::parse(Read(JsonPath));
    bool Nothing = false;
    const Kinds Named = FindingsOf(R.Out, Nothing);
    // The "Setup" variable's size, as the scenario gives it (none given: the default's 177 bytes).
    size_t SetupBytes = 0;
    const Json Scene = Json::parse(Read(ScenarioPath));
    if (Scene.contains("orvelle") && Scene["orvelle"].contains("setup") && Scene["orvelle"]["setup"].is_string()) {
      std::istringstream Bytes(Scene["orvelle"]["setup"].get<std::string>());
      std::string B;
      while (Bytes >> B) ++SetupBytes;
    }
    const Kinds Failed = FailuresOf(J, ScenarioFault, SetupBytes);
    EXPECT_EQ(Named, Failed) << What;
    EXPECT_EQ(Nothing, Failed.empty()) << What;
    return J;
  }
  // Each point of one fault: 1, 2, ... until the fault never fires (that run checked too).
  void EachPoint(const std::string& Key, const std::function<std::string(uint64_t)>& Faults) {
    for (uint64_t At = 1; At < 400; ++At) {
      const std::string Scenario = WriteScenario("{\"faults\": " + Faults(At) + "}");
      const Json J = Check(Key + " " + std::to_string(At), Scenario, true);
      if (!J["faults_never_fired"].empty()) {
        // Allocations and registrations are all reached; a service may be called only on a
        // failure's way back, which no single fault of it reaches.
        if (Key.rfind("services ", 0) != 0) EXPECT_GT(At, 1u) << Key << ": the default run never reaches it";
        return;
      }
    }
    ADD_FAILURE() << Key << " still fires at its 400th call";
  }

 private:
  int N_ = 0;
};

TEST_F(VerdictCoverage, EveryExample) {
  size_t Examples = 0, WithFindings = 0;
  for (const auto& F : std::filesystem::directory_iterator(std::string(FW_SOURCE_DIR) + "/Examples")) {
    if (F.path().extension() != ".json") continue;
    const std::string Text = Read(F.path().string());
    const bool Fault = Json::parse(Text).contains("faults");
    const Json J = Check(F.path().filename().string(), F.path().string(), Fault);
    ++Examples;
    WithFindings += FailuresOf(J, Fault).empty() ? 0 : 1;
  }
  EXPECT_GE(Examples, 21u);
  // The examples show both: runs that need a look and runs that do not.
  EXPECT_GT(WithFindings, 5u);
  EXPECT_LT(WithFindings, Examples);
}

class SingleFault : public VerdictCoverage, public ::testing::WithParamInterface<std::string> {};

TEST_P(SingleFault, AtEachPointAndPastTheLast) {
  const std::string Key = GetParam();
  if (Key.rfind("services ", 0) == 0) {
    const std::string Service = Key.substr(9);
    EachPoint(Key, [&](uint64_t At) {
      return "{\"services\": [{\"service\": \"" + Service + "\", \"call\": " + std::to_string(At) +
             ", \"status\": \"EFI_OUT_OF_RESOURCES\"}]}";
    });
  } else {
    EachPoint(Key, [&](uint64_t At) { return "{\"" + Key + "\": " + std::to_string(At) + "}"; });
  }
}

INSTANTIATE_TEST_SUITE_P(
    EveryFaultKey, SingleFault,
    ::testing::Values("pool_allocation", "smram_allocation", "gcd_allocation", "pool_exhausted_from",
                      "smram_exhausted_from", "sw_smi_register", "sx_register", "services LocateProtocol",
                      "services InstallProtocolInterface", "services CreateEvent", "services CreateEventEx",
                      "services CloseEvent", "services RegisterProtocolNotify", "services GetSmstLocation",
                      "services SmmLocateProtocol", "services SmmInstallProtocolInterface",
                      "services UninstallProtocolInterface", "services UnRegister", "services SmiHandlerRegister",
                      "services SmiHandlerUnRegister"),
    [](const ::testing::TestParamInfo<std::string>& I) {
      std::string N = I.param;
      for (char& C : N) C = C == ' ' ? '_' : C;
      return N;
    });

}  // namespace
