// SPDX-License-Identifier: BSD-2-Clause-Patent
// The chipset board's part of a scenario ("chipset"): the chipset configuration record and its
// protocol, the board: XHCI ports, the SMU, command and port timing, the PM timer and PM1
// control; what the OS leaves in the chipset's hardware before each SMI ("os"); and the software
// SMIs the platform raises on resume from S3 ("resume_smis"; none given: those the run raised
// before the S3 entry, in the order first raised), and whether the platform's resume path gives
// the bridge its bus numbers again ("resume_numbers_bridge").
#include "Simulator/Firmware/QuarlChipsetConfig.h"
#include "Tools/fwsim/Scenario/ScenarioJson.h"

namespace Fwsim::ScenarioJson {

namespace {

// Upper bound for every delay the board reads (SMU answer, command, port shut) and for the SMU's
// not-ready time: 10 * 1000^3 ns, that is ten seconds.
constexpr uint64_t kMaxDelayNs = 10ull * 1000 * 1000 * 1000;  // ten seconds of virtual time

// Texts of PmTimerKind, in its order.
constexpr std::initializer_list<const char*> kPmTimerKinds = {"running", "absent", "stopped", "alternating"};
// Texts of OsPortKind, in its order: Choice's index is cast straight to the enum, and WriteChipset
// indexes this list by the enum's value, so reordering either side breaks the reading and writing
// of each other's output.
constexpr std::initializer_list<const char*> kOsPortKinds = {"nothing", "alternating", "fast"};

// Ports are 0 to 7, each checked by Unsigned with a maximum of 7. Duplicates are kept as given,
// and an empty list yields an empty vector.
std::vector<unsigned> PortList(const Json& V, const std::string& Path) {
  std::vector<unsigned> Out;
  Array(V, Path);
  for (size_t I = 0; I < V.size(); ++I) Out.push_back(static_cast<unsigned>(Unsigned(V[I], At(Path, I), 7)));
  return Out;
}

}  // namespace

// Reads the "chipset" part over S. Only keys that are present change S, so a key left out keeps
// the value S already holds. A list that is given, such as patches, fields, ports or resume SMIs,
// replaces the earlier list as a whole.
void ReadChipset(const Json& V, Scenario& S) {
  const std::string P = "chipset";
  Object(V, P, {"record", "board", "os", "resume_smis", "resume_numbers_bridge"});
  if (V.contains("record")) {
    const std::string Q = P + ".record";
    const Json& R = Object(V["record"], Q, {"bytes", "patches", "fields", "installed"});
    // "installed" false leaves the record out of the installed chipset configuration protocol; the
    // record itself is still read.
    if (R.contains("installed")) S.ChipsetConfigProtocol = Bool(R["installed"], Q + ".installed");
    if (R.contains("bytes")) {
      S.Record = Bytes(R["bytes"], Q + ".bytes");
      // The record must be exactly kRecordSize bytes; a shorter or longer list fails here instead
      // of being padded or cut.
      if (S.Record->size() != Sim::QuarlChipsetConfig::kRecordSize) {
        Fail(Q + ".bytes", "the record is " + std::to_string(Sim::QuarlChipsetConfig::kRecordSize) + " bytes, got " +
                               std::to_string(S.Record->size()));
      }
    }
    if (R.contains("patches")) {
      // Cleared first so the given patches replace any earlier list rather than adding to it.
      S.RecordPatches.clear();
      for (size_t I = 0; I < Array(R["patches"], Q + ".patches").size(); ++I) {
        const std::string W = At(Q + ".patches", I);
        const Json& E = Object(R["patches"][I], W, {"offset", "bytes"});
        // Both keys are required; an entry with only one of them fails here.
        if (!E.contains("offset") || !E.contains("bytes")) Fail(W, "needs \"offset\" and \"bytes\"");
        RecordPatch Patch;
        // Offset is capped at kRecordSize - 1, so the subtraction below cannot wrap. For example,
        // an offset of kRecordSize - 2 lets a patch hold at most 2 bytes. An empty byte list
        // passes.
        Patch.Offset = static_cast<uint32_t>(Unsigned(E["offset"], W + ".offset", Sim::QuarlChipsetConfig::kRecordSize - 1));
        Patch.Bytes = Bytes(E["bytes"], W + ".bytes");
        if (Patch.Bytes.size() > Sim::QuarlChipsetConfig::kRecordSize - Patch.Offset) {
          Fail(W + ".bytes", "the patch passes the record's end (" + std::to_string(Sim::QuarlChipsetConfig::kRecordSize) + " bytes)");
        }
        S.RecordPatches.push_back(Patch);
      }
    }
    if (R.contains("fields")) {
      // By name, as fwsim --print-record-layout lists them: {"XHCI0.PortDisableMask": "0xF0"}.
      const std::string W = Q + ".fields";
      // Fields must be an object of name to value, not a list, unlike the patches.
      if (!R["fields"].is_object()) Fail(W, "expected an object of field names and values, got " + Describe(R["fields"]));
      S.RecordFields.clear();
      for (const auto& Item : R["fields"].items()) {
        const RecordFieldLayout* L = FindRecordField(Item.key());
        // An unknown name fails here, so a scenario read from JSON never carries a field that
        // ChipsetRecord would skip.
        if (L == nullptr) Fail(Join(W, Item.key()), "no such field of the record (fwsim --print-record-layout lists them)");
        // The largest value the field's width holds: 1 byte gives 0xFF, 2 bytes give 0xFFFF, and 4
        // bytes give 0xFFFFFFFF.
        const uint64_t Max = L->Bytes == 4 ? 0xFFFFFFFFull : (1ull << (8 * L->Bytes)) - 1;
        S.RecordFields.push_back({Item.key(), Unsigned(Item.value(), Join(W, Item.key()), Max)});
      }
    }
  }
  if (V.contains("board")) {
    const std::string Q = P + ".board";
    const Json& B = Object(V["board"], Q, {"xhci", "smu", "command_delay_ns", "command_never_completes",
                                             "port_shut_delay_ns", "pm_timer", "sleep_type"});
    if (B.contains("xhci")) {
      const Json& X = Array(B["xhci"], Q + ".xhci");
      // Exactly two entries, one per element of Controllers. Within an entry, a key left out keeps
      // that controller's earlier port list.
      if (X.size() != 2) Fail(Q + ".xhci", "expected a list of the 2 controllers");
      for (size_t I = 0; I < 2; ++I) {
        const std::string R = At(Q + ".xhci", I);
        const Json& E = Object(X[I], R, {"in_use", "never_shuts"});
        if (E.contains("in_use")) S.Controllers[I].InUse = PortList(E["in_use"], R + ".in_use");
        if (E.contains("never_shuts")) S.Controllers[I].NeverShuts = PortList(E["never_shuts"], R + ".never_shuts");
      }
    }
    if (B.contains("smu")) {
      const std::string R = Q + ".smu";
      const Json& E = Object(B["smu"], R, {"answer", "delay_ns", "value", "not_ready_until_ns"});
      if (E.contains("answer")) {
        const std::string A = Text(E["answer"], R + ".answer");
        // The JSON text "value" selects SmuAnswerKind::Answer; WriteChipset writes the same text
        // back.
        if (A == "value") S.Smu = SmuAnswerKind::Answer;
        else if (A == "assert") S.Smu = SmuAnswerKind::Assert;
        else if (A == "never") S.Smu = SmuAnswerKind::Never;
        else Fail(R + ".answer", "expected \"value\", \"assert\" or \"never\", got " + Quote(A));
      }
      if (E.contains("delay_ns")) S.SmuDelayNs = Unsigned(E["delay_ns"], R + ".delay_ns", kMaxDelayNs);
      if (E.contains("value")) S.SmuValue = static_cast<uint32_t>(Unsigned(E["value"], R + ".value", 0xFFFFFFFF));
      if (E.contains("not_ready_until_ns")) {
        // The Response register reads 0xFFFFFFFF until then, or always ("never" ready).
        const Json& N = E["not_ready_until_ns"];
        // Only the string "never" clears the optional, so Response reads 0xFFFFFFFF for the whole
        // run. Any other value goes through Unsigned, bounded by kMaxDelayNs.
        if (N.is_string() && N.get<std::string>() == "never") S.SmuNotReadyNs.reset();
        else S.SmuNotReadyNs = Unsigned(N, R + ".not_ready_until_ns", kMaxDelayNs);
      }
    }
    if (B.contains("command_delay_ns")) S.CommandDelayNs = Unsigned(B["command_delay_ns"], Q + ".command_delay_ns", kMaxDelayNs);
    if (B.contains("command_never_completes")) {
      S.CommandNeverCompletes = Bool(B["command_never_completes"], Q + ".command_never_completes");
    }
    if (B.contains("port_shut_delay_ns")) {
      S.PortShutDelayNs = Unsigned(B["port_shut_delay_ns"], Q + ".port_shut_delay_ns", kMaxDelayNs);
    }
    if (B.contains("pm_timer")) {
      // true and false stay accepted for "running" and "absent".
      const Json& T = B["pm_timer"];
      // A boolean maps true to Running and false to Absent. WriteChipset always writes the text
      // form.
      if (T.is_boolean()) {
        S.PmTimer = T.get<bool>() ? PmTimerKind::Running : PmTimerKind::Absent;
      } else {
        // Choice yields the position in kPmTimerKinds, which must match PmTimerKind's order.
        S.PmTimer = static_cast<PmTimerKind>(Choice(T, Q + ".pm_timer", kPmTimerKinds));
      }
    }
    // Capped at 7 because the sleep type is the three bits 12:10 of PM1 control.
    if (B.contains("sleep_type")) S.SleepType = static_cast<uint8_t>(Unsigned(B["sleep_type"], Q + ".sleep_type", 7));
  }
  if (V.contains("os")) {
    const std::string Q = P + ".os";
    const Json& O = Object(V["os"], Q, {"pm_index", "window_index", "host_index", "bridge_bus", "window_base",
                                        "pm_timer_port", "pm_timer_port_acts", "pm1_control_port"});
    if (O.contains("pm_index")) S.Os.PmIndex = static_cast<uint8_t>(Unsigned(O["pm_index"], Q + ".pm_index", 0xFF));
    if (O.contains("window_index")) {
      S.Os.WindowIndex = static_cast<uint32_t>(Unsigned(O["window_index"], Q + ".window_index", 0xFFFFFFFF));
    }
    if (O.contains("host_index")) {
      S.Os.HostIndex = static_cast<uint32_t>(Unsigned(O["host_index"], Q + ".host_index", 0xFFFFFFFF));
    }
    if (O.contains("bridge_bus")) S.Os.BridgeBus = static_cast<uint8_t>(Unsigned(O["bridge_bus"], Q + ".bridge_bus", 0xFF));
    if (O.contains("window_base")) {
      // A window base is a 256 MiB boundary below 4 GiB that leaves the platform's own window.
      const uint64_t Base = Unsigned(O["window_base"], Q + ".window_base", 0xF0000000);
      if (!PlausibleWindowBase(Base)) {
        Fail(Q + ".window_base", "must be a multiple of 0x10000000 other than 0 and 0xE0000000");
      }
      S.Os.WindowBase = Base;
    }
    if (O.contains("pm_timer_port")) {
      S.Os.PmTimerPort = static_cast<uint16_t>(Unsigned(O["pm_timer_port"], Q + ".pm_timer_port", 0xFFFF));
    }
    if (O.contains("pm_timer_port_acts")) {
      S.Os.PmTimerPortActs = static_cast<OsPortKind>(Choice(O["pm_timer_port_acts"], Q + ".pm_timer_port_acts", kOsPortKinds));
    }
    if (O.contains("pm1_control_port")) {
      S.Os.Pm1ControlPort = static_cast<uint16_t>(Unsigned(O["pm1_control_port"], Q + ".pm1_control_port", 0xFFFF));
    }
  }
  if (V.contains("resume_smis")) {
    const std::string Q = P + ".resume_smis";
    // emplace makes the list present even when the JSON list is empty. An empty list means the
    // resume raises no SMIs, while a missing key means it raises those the run raised before the
    // S3 entry.
    S.ResumeSmis.emplace();
    for (size_t I = 0; I < Array(V["resume_smis"], Q).size(); ++I) {
      // Each SMI value is one byte, 0 to 0xFF.
      S.ResumeSmis->push_back(static_cast<uint8_t>(Unsigned(V["resume_smis"][I], At(Q, I), 0xFF)));
    }
  }
  if (V.contains("resume_numbers_bridge")) S.ResumeNumbersBridge = Bool(V["resume_numbers_bridge"], P + ".resume_numbers_bridge");
}

// Writes the chipset part so ReadChipset reads it back to the same values. Lists and flags are
// always written. Record bytes are written only when S.Record is set, and resume SMIs only when
// S.ResumeSmis is set, so a missing value stays missing on the way back.
Json WriteChipset(const Scenario& S) {
  Json Ch = Json::object();
  Json Rec = Json::object();
  if (S.Record) Rec["bytes"] = BytesText(*S.Record);
  Rec["patches"] = Json::array();
  for (const RecordPatch& P : S.RecordPatches) Rec["patches"].push_back({{"offset", Hex(P.Offset)}, {"bytes", BytesText(P.Bytes)}});
  Rec["fields"] = Json::object();
  // Each field value is written as a hex string under its layout name; Unsigned reads it back
  // within the field's width.
  for (const RecordField& F : S.RecordFields) Rec["fields"][F.Name] = Hex(F.Value);
  Rec["installed"] = S.ChipsetConfigProtocol;
  Ch["record"] = Rec;
  Json Board = Json::object();
  Board["xhci"] = Json::array();
  for (const ControllerPorts& Cp : S.Controllers) Board["xhci"].push_back({{"in_use", Cp.InUse}, {"never_shuts", Cp.NeverShuts}});
  const char* Answer = S.Smu == SmuAnswerKind::Answer ? "value" : S.Smu == SmuAnswerKind::Assert ? "assert" : "never";
  Board["smu"] = {{"answer", Answer}, {"delay_ns", S.SmuDelayNs}, {"value", Hex(S.SmuValue)},
                  {"not_ready_until_ns", S.SmuNotReadyNs ? Json(*S.SmuNotReadyNs) : Json("never")}};
  Board["command_delay_ns"] = S.CommandDelayNs;
  Board["command_never_completes"] = S.CommandNeverCompletes;
  Board["port_shut_delay_ns"] = S.PortShutDelayNs;
  // The enum's value indexes kPmTimerKinds, giving the text that Choice reads back to the same
  // enum.
  Board["pm_timer"] = kPmTimerKinds.begin()[static_cast<size_t>(S.PmTimer)];
  Board["sleep_type"] = S.SleepType;
  Ch["board"] = Board;
  Json Os = Json::object();
  if (S.Os.PmIndex) Os["pm_index"] = Hex(*S.Os.PmIndex);
  if (S.Os.WindowIndex) Os["window_index"] = Hex(*S.Os.WindowIndex);
  if (S.Os.HostIndex) Os["host_index"] = Hex(*S.Os.HostIndex);
  if (S.Os.BridgeBus) Os["bridge_bus"] = Hex(*S.Os.BridgeBus);
  if (S.Os.WindowBase) Os["window_base"] = Hex(*S.Os.WindowBase);
  // pm_timer_port_acts is written only together with a port, so its value travels only when
  // PmTimerPort is set.
  if (S.Os.PmTimerPort) {
    Os["pm_timer_port"] = Hex(*S.Os.PmTimerPort);
    Os["pm_timer_port_acts"] = kOsPortKinds.begin()[static_cast<size_t>(S.Os.PmTimerPortActs)];
  }
  if (S.Os.Pm1ControlPort) Os["pm1_control_port"] = Hex(*S.Os.Pm1ControlPort);
  Ch["os"] = Os;
  Ch["resume_numbers_bridge"] = S.ResumeNumbersBridge;
  // Not given: the resume raises the SMIs the run raised before its S3 entry.
  if (S.ResumeSmis) {
    Ch["resume_smis"] = Json::array();
    // Each SMI is written as two hex digits, for example 0xB3.
    for (uint8_t V : *S.ResumeSmis) Ch["resume_smis"].push_back(Hex(V, 2));
  }
  return Ch;
}

}  // namespace Fwsim::ScenarioJson
