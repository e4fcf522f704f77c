// SPDX-License-Identifier: BSD-2-Clause-Patent
// Writes the seeds of the attack fuzz target (Fuzz/corpus-attack/): for every kind of action the
// campaign draws (each event kind, the 0xB3 program, each class of run-level draw) and for every
// phase around the boot events, the shortest input found whose run holds it, from byte strings
// of a fixed pseudo-random sequence read as the target reads them; plus the empty input (the
// boot alone) and one of the longest runs. The seeds follow the drawing, so after a change of
// the campaign's drawing the program writes them afresh:
//
//   build-fuzz/bin/AttackSeeds Fuzz/corpus-attack
//
// A seed other than the 0xB3 one holds no 0xB3 program, so the fuzzer starts from fast runs.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Fuzz/AttackInput.h"
#include "Tools/fwsim/Attack/Attack.h"
#include "Tools/fwsim/Scenario/Scenario.h"

namespace {

using Fwsim::ScenarioEvent;

// What a run holds, by name: "kind-<first word of the event's text>" per action, the 0xB3
// program, the run-level classes, and the phases that have actions.
std::set<std::string> Features(const Fwsim::Attack::RunPlan& Plan, bool& HasB3) {
  std::set<std::string> Out;
  HasB3 = false;
  size_t Phase = 0;
  size_t Next = 0;  // next entry of Plan.Actions
  for (size_t I = 0; I < Plan.Scene.Events.size(); ++I) {
    const ScenarioEvent& E = Plan.Scene.Events[I];
    if (Next < Plan.Actions.size() && Plan.Actions[Next] == I) {
      ++Next;
      std::string Text = E.Text();
      // The event's words up to its value: "smi", "sleep", "resume", "communicate s3-close", ...
      std::string Kind;
      size_t At = 0;
      for (int Word = 0; Word < 2 && At < Text.size(); ++Word) {
        const size_t End = Text.find(' ', At);
        const std::string W = Text.substr(At, End == std::string::npos ? std::string::npos : End - At);
        // A second word names the kind ("s3-close", "window_base"), not a value ("0xB4", "S3", a GUID).
        const bool Named = std::any_of(W.begin(), W.end(), [](char Ch) { return std::islower(static_cast<unsigned char>(Ch)); });
        if (Word == 1 && (!Named || W.rfind("0x", 0) == 0)) break;
        Kind += (Kind.empty() ? "" : "-") + W;
        if (End == std::string::npos) break;
        At = End + 1;
      }
      Out.insert("kind-" + Kind);
      Out.insert("phase-" + std::to_string(Phase));
      if (E.What == ScenarioEvent::Kind::SwSmi && E.Value == 0xB3) HasB3 = true;
    } else {
      ++Phase;  // a boot event
    }
  }
  if (HasB3) Out.insert("program-b3");
  for (const auto& [Class, Count] : Plan.RunLevelPerClass) {
    if (Count != 0) Out.insert("run-level-" + Class);
  }
  return Out;
}

bool Write(const std::string& Path, const std::vector<uint8_t>& Bytes) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out.write(reinterpret_cast<const char*>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
  Out.close();
  if (!Out) {
    std::fprintf(stderr, "AttackSeeds: cannot write %s\n", Path.c_str());
    return false;
  }
  std::printf("%s (%zu bytes)\n", Path.c_str(), Bytes.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: AttackSeeds DIR\n");
    return 2;
  }
  const std::string Dir = argv[1];
  const Fwsim::Scenario Base = Fwsim::Scenario::Default();
  uint64_t State = 0x5EED;
  auto NextByte = [&] {
    // splitmix64, one byte of each value
    uint64_t Z = (State += 0x9E3779B97F4A7C15ull);
    Z = (Z ^ (Z >> 30)) * 0xBF58476D1CE4E5B9ull;
    Z = (Z ^ (Z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<uint8_t>((Z ^ (Z >> 31)) >> 56);
  };
  std::map<std::string, std::vector<uint8_t>> Seeds;
  std::vector<uint8_t> Longest;
  for (size_t Size = AttackFuzz::kBytesPerAction; Size <= AttackFuzz::kMaxActions * AttackFuzz::kBytesPerAction + 8;
       Size += AttackFuzz::kBytesPerAction) {
    for (int Trial = 0; Trial < 400; ++Trial) {
      std::vector<uint8_t> Bytes(Size);
      for (uint8_t& B : Bytes) B = NextByte();
      Fwsim::Attack::ByteChoices C(Bytes.data(), Bytes.size());
      const Fwsim::Attack::RunPlan Plan = Fwsim::Attack::DrawRun(Base, C, AttackFuzz::ActionsFor(Size));
      bool HasB3 = false;
      for (const std::string& F : Features(Plan, HasB3)) {
        if (Seeds.count(F) != 0 || (HasB3 && F != "program-b3")) continue;
        Seeds[F] = Bytes;
      }
      if (!HasB3 && Plan.Actions.size() >= AttackFuzz::kMaxActions && Longest.empty()) Longest = Bytes;
    }
  }
  bool Ok = Write(Dir + "/empty", {});
  if (!Longest.empty()) Ok = Write(Dir + "/longest", Longest) && Ok;
  for (const auto& [Name, Bytes] : Seeds) Ok = Write(Dir + "/" + Name, Bytes) && Ok;
  return Ok ? 0 : 1;
}
