// SPDX-License-Identifier: BSD-2-Clause-Patent
// Reading and writing a scenario as JSON: the checked readers every area uses (each names the
// field it refuses), the writers' text forms, and each area's reader and writer. An area reads
// its own keys, in one place: the hub platform ("orvelle"), the SMM platform ("quarl"), the
// chipset board ("chipset"), the platform as a whole ("platform", "limits"), the events
// ("events") and the failures ("faults").
#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Simulator/Images/FirmwareVolume.h"
#include "Simulator/Common/HexText.h"
#include "Tools/fwsim/Scenario/Scenario.h"

namespace Fwsim::ScenarioJson {

using Json = nlohmann::ordered_json;

// ---- Reading: each throws ScenarioError naming the field ----
[[noreturn]] void Fail(const std::string& Path, const std::string& What);
// A short description of a value for a message: its type and at most a few dozen characters.
std::string Describe(const Json& V);
// A text in quotes for a message, cut to a few dozen characters.
std::string Quote(const std::string& T);
std::string Join(const std::string& Path, const std::string& Key);
std::string At(const std::string& Path, size_t I);
// An object whose keys are all among Keys.
const Json& Object(const Json& V, const std::string& Path, std::initializer_list<const char*> Keys);
const Json& Array(const Json& V, const std::string& Path);
// An unsigned number, or a text "0x..." or decimal, at most Max.
uint64_t Unsigned(const Json& V, const std::string& Path, uint64_t Max);
bool Bool(const Json& V, const std::string& Path);
std::string Text(const Json& V, const std::string& Path);
// One of the texts Choices; returns its index.
size_t Choice(const Json& V, const std::string& Path, std::initializer_list<const char*> Choices);
// Bytes: a text of hexadecimal pairs (blanks between pairs allowed) or a list of numbers.
std::vector<uint8_t> Bytes(const Json& V, const std::string& Path);
EFI_GUID Guid(const Json& V, const std::string& Path);
std::u16string Utf16(const std::string& T, const std::string& Path);
// Whether the OS may move the enhanced configuration window to Base: a 256 MiB boundary below
// 4 GiB that leaves the platform's own window (0xE0000000) and is not 0.
bool PlausibleWindowBase(uint64_t Base);
// An EFI_STATUS by its name ("EFI_NOT_FOUND", ...).
EFI_STATUS Status(const Json& V, const std::string& Path);

// ---- Writing ----
using Fv::GuidText;
using Sim::Hex;
std::string BytesText(const std::vector<uint8_t>& Bytes);
std::string Utf8(const std::u16string& T);
// A status by its name, or as a number.
std::string StatusName(EFI_STATUS S);
// A status as the report prints it: its name, or all sixteen hexadecimal digits.
std::string StatusText(EFI_STATUS S);

// ---- Areas: Read* takes the area's value over S; Write* gives it back ----
void ReadHub(const Json& V, Scenario& S);
Json WriteHub(const Scenario& S);
void ReadSmm(const Json& V, Scenario& S);
Json WriteSmm(const Scenario& S);
void ReadChipset(const Json& V, Scenario& S);
Json WriteChipset(const Scenario& S);
void ReadPlatform(const Json& V, Scenario& S);
Json WritePlatform(const Scenario& S);
void ReadEvents(const Json& V, Scenario& S);
Json WriteEvents(const Scenario& S);
void ReadFaults(const Json& V, Scenario& S);
Json WriteFaults(const Scenario& S);

}  // namespace Fwsim::ScenarioJson
