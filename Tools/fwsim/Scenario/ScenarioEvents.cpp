// SPDX-License-Identifier: BSD-2-Clause-Patent
// The events of a scenario ("events"), in the order they are delivered: "ready-to-lock",
// "ready-to-boot", "smi 0xNN", "sleep S1" to "sleep S5", "resume S3" (right after "sleep S3"),
// and what the OS may send through SMM
// communication: "communicate s3-close-request", "communicate s3-close" and
// "communicate s3-close 0xADDRESS".
#include <algorithm>
#include <cstdio>

#include "Tools/fwsim/Scenario/ScenarioJson.h"

namespace Fwsim {

const std::vector<std::string>& CommunicateMemoryTypes() {
  static const std::vector<std::string> kTypes = {"boot-services-data", "runtime-services-data", "acpi-nvs",
                                                  "reserved", "conventional"};
  return kTypes;
}

namespace {
std::string InType(const std::string& Type) { return Type.empty() ? std::string() : " in " + Type; }
}  // namespace

std::string ScenarioEvent::Text() const {
  switch (What) {
    case Kind::ExitBootServices: return "exit-boot-services";
    case Kind::ReadyToLock: return "ready-to-lock";
    case Kind::ReadyToBoot: return "ready-to-boot";
    case Kind::SwSmi: {
      char B[16];
      std::snprintf(B, sizeof B, "smi 0x%02llX", static_cast<unsigned long long>(Value));
      return B;
    }
    case Kind::Sleep: return "sleep S" + std::to_string(Value);
    case Kind::Resume: return "resume S3";
    case Kind::CloseRequest: return "communicate s3-close-request" + InType(MemoryType);
    case Kind::CloseMessage: {
      if (!HasValue) return "communicate s3-close" + InType(MemoryType);
      char B[48];
      std::snprintf(B, sizeof B, "communicate s3-close 0x%llX", static_cast<unsigned long long>(Value));
      return B + InType(MemoryType);
    }
  }
  return "";
}

bool ScenarioEvent::Parse(const std::string& Whole, ScenarioEvent& Out) {
  // A communication's memory type, after " in ".
  std::string Text = Whole, Type;
  if (const size_t In = Whole.rfind(" in "); In != std::string::npos && Whole.compare(0, 12, "communicate ") == 0) {
    Type = Whole.substr(In + 4);
    Text = Whole.substr(0, In);
    const auto& Types = CommunicateMemoryTypes();
    if (std::find(Types.begin(), Types.end(), Type) == Types.end()) return false;
  }
  if (!Type.empty()) {
    if (!Parse(Text, Out) || (Out.What != Kind::CloseRequest && Out.What != Kind::CloseMessage) || !Out.MemoryType.empty()) {
      return false;
    }
    Out.MemoryType = Type;
    return true;
  }
  if (Text == "exit-boot-services") return Out = {Kind::ExitBootServices, 0}, true;
  if (Text == "ready-to-lock") return Out = {Kind::ReadyToLock, 0}, true;
  if (Text == "ready-to-boot") return Out = {Kind::ReadyToBoot, 0}, true;
  if (Text == "resume S3") return Out = {Kind::Resume, 3}, true;
  // "smi 0xNN": a software SMI value is one byte.
  if (Text.size() >= 7 && Text.size() <= 8 && Text.compare(0, 6, "smi 0x") == 0) {
    try {
      const uint64_t V = ScenarioJson::Unsigned(ScenarioJson::Json(Text.substr(4)), "", 0xFF);
      return Out = {Kind::SwSmi, V}, true;
    } catch (const ScenarioError&) {
      return false;
    }
  }
  if (Text == "communicate s3-close-request") return Out = {Kind::CloseRequest, 0, false}, true;
  if (Text == "communicate s3-close") return Out = {Kind::CloseMessage, 0, false}, true;
  if (Text.size() > 23 && Text.compare(0, 23, "communicate s3-close 0x") == 0) {
    try {
      const uint64_t V = ScenarioJson::Unsigned(ScenarioJson::Json(Text.substr(21)), "", ~0ull);
      return Out = {Kind::CloseMessage, V, true}, true;
    } catch (const ScenarioError&) {
      return false;
    }
  }
  if (Text.size() == 8 && Text.compare(0, 7, "sleep S") == 0 && Text[7] >= '1' && Text[7] <= '5') {
    return Out = {Kind::Sleep, static_cast<uint64_t>(Text[7] - '0')}, true;
  }
  return false;
}


namespace ScenarioJson {

void ReadEvents(const Json& V, Scenario& S) {
  S.Events.clear();
  for (size_t I = 0; I < Array(V, "events").size(); ++I) {
    ScenarioEvent E;
    const std::string T = Text(V[I], At("events", I));
    if (!ScenarioEvent::Parse(T, E)) {
      Fail(At("events", I), "unknown event " + Quote(T) +
                                " (expected \"ready-to-lock\", \"ready-to-boot\", \"smi 0xNN\", \"sleep S1\" to \"sleep S5\", "
                                "\"exit-boot-services\", \"resume S3\", \"communicate s3-close-request [in TYPE]\" or "
                                "\"communicate s3-close [0xADDRESS] [in TYPE]\")");
    }
    // The platform wakes only from the sleep it entered: nothing runs between the two.
    const bool AfterS3 = !S.Events.empty() && S.Events.back().What == ScenarioEvent::Kind::Sleep && S.Events.back().Value == 3;
    if (E.What == ScenarioEvent::Kind::Resume && !AfterS3) Fail(At("events", I), "\"resume S3\" must come right after \"sleep S3\"");
    S.Events.push_back(E);
  }
}

Json WriteEvents(const Scenario& S) {
  Json Events = Json::array();
  for (const ScenarioEvent& E : S.Events) Events.push_back(E.Text());
  return Events;
}

}  // namespace ScenarioJson

}  // namespace Fwsim
