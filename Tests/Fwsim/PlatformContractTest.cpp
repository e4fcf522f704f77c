// SPDX-License-Identifier: BSD-2-Clause-Patent
// The platform contract (docs/platform-contract.json) and the integration guide
// (docs/INTEGRATION.md) against what they describe: every GUID our headers and the drivers
// declare and every GUID of the dependency expressions, every PCD token the drivers use, and
// fwsim's default platform, which must provide what the contract asks of a platform. fwsim
// prints the contract as the build embedded it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "OrvelleDxe/OrvelleDxe.h"
#include "OrvelleDxe/OrvelleDxeDepex.h"
#include "QuarlSmm/QuarlSmm.h"
#include "QuarlSmm/QuarlSmmDepex.h"
#include "QuarlSmm/S3SaveTable/S3SaveTable.h"
#include "Simulator/Firmware/Platform.h"
#include "Simulator/Firmware/SmmEnvironment.h"
#include "Simulator/Images/FirmwareVolume.h"
#include "Tools/fwsim/Fwsim.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Reads the whole file in binary mode, so the bytes compare exactly, with no newline translation.
// A file that cannot be opened yields an empty string rather than an error.
std::string ReadText(const fs::path& P) {
  std::ifstream In(P, std::ios::binary);
  return {std::istreambuf_iterator<char>(In), {}};
}
// Parses the contract from the source tree again on every call. An empty or malformed file throws
// from json::parse, which fails the calling test.
json Contract() { return json::parse(ReadText(fs::path(FW_SOURCE_DIR) / "docs" / "platform-contract.json")); }
std::string Guide() { return ReadText(fs::path(FW_SOURCE_DIR) / "docs" / "INTEGRATION.md"); }
// Accepts a JSON number or a numeric string. Base 0 lets stoull read prefixes, so "0xB3" gives 179
// and "42" gives 42. A non-numeric string throws.
uint64_t Number(const json& J) { return J.is_number() ? J.get<uint64_t>() : std::stoull(J.get<std::string>(), nullptr, 0); }

// Every "constexpr EFI_GUID NAME = {...}" of the sources under the folders, as registry text.
std::map<std::string, std::string> DeclaredGuids(const std::vector<std::string>& Folders) {
  // Captures the name (1), the hex digits of the first three fields without their 0x (2 to 4) and
  // the text inside the inner braces (5). Only declarations written in this exact form are found.
  const std::regex Declaration(
      R"(constexpr\s+EFI_GUID\s+(\w+)\s*=\s*\{\s*0x([0-9A-Fa-f]+)\s*,\s*0x([0-9A-Fa-f]+)\s*,\s*0x([0-9A-Fa-f]+)\s*,\s*\{([^}]*)\}\s*\})");
  std::map<std::string, std::string> Found;
  for (const std::string& Folder : Folders) {
    for (const auto& Entry : fs::recursive_directory_iterator(fs::path(FW_SOURCE_DIR) / Folder)) {
      if (!Entry.is_regular_file()) continue;
      const std::string Text = ReadText(Entry.path());
      for (std::sregex_iterator It(Text.begin(), Text.end(), Declaration), End; It != End; ++It) {
        const std::smatch& M = *It;
        std::vector<unsigned> Tail;
        std::stringstream Bytes(M[5].str());
        // Splits the inner list at commas. Base 16 lets stoul skip leading spaces and an optional
        // 0x, so " 0xA1" reads as 0xA1.
        for (std::string B; std::getline(Bytes, B, ',');) Tail.push_back(std::stoul(B, nullptr, 16));
        // A declaration with other than eight trailing bytes fails the test, but the scan goes on
        // with the rest.
        if (Tail.size() != 8) {
          ADD_FAILURE() << M[1] << " has " << Tail.size() << " trailing bytes";
          continue;
        }
        // The registry text is 36 characters plus the terminator, so 40 bytes is enough. Fields
        // are uppercase and zero-padded: {0x1, 0x2, 0x3, {0xA, ...}} prints as
        // "00000001-0002-0003-0A..".
        char Buffer[40];
        std::snprintf(Buffer, sizeof Buffer, "%08lX-%04lX-%04lX-%02X%02X-%02X%02X%02X%02X%02X%02X",
                      std::stoul(M[2].str(), nullptr, 16), std::stoul(M[3].str(), nullptr, 16),
                      std::stoul(M[4].str(), nullptr, 16), Tail[0], Tail[1], Tail[2], Tail[3], Tail[4], Tail[5],
                      Tail[6], Tail[7]);
        // A name declared twice keeps whichever match the directory walk reached last.
        Found[M[1]] = Buffer;
      }
    }
  }
  return Found;
}

TEST(PlatformContract, EveryDeclaredGuidAndEveryDependencyIsInTheContractAndTheGuide) {
  const json C = Contract();
  const std::string G = Guide();
  std::map<std::string, std::string> ByName;  // contract name -> GUID text
  // Maps contract names to their GUID text, for looking up both declared names and the names in
  // dependency expressions.
  for (const json& E : C["guids"]) ByName[E["name"]] = E["guid"];
  std::set<std::string> FileNames;
  // Drivers' file-name GUIDs are exempt from the contract's guids list below, but they must still
  // appear in the guide.
  for (const json& D : C["drivers"]) FileNames.insert(D["file_name"]);

  // The scan covers the shared headers and both drivers' trees under the source root.
  const std::map<std::string, std::string> Declared = DeclaredGuids({"Include", "OrvelleDxe", "QuarlSmm"});
  // The headers' GUIDs are found (the scan itself works): a few that must be there.
  ASSERT_EQ(Declared.count("PCD_PROTOCOL_GUID"), 1u);
  // These asserts prove the regex matches real declarations, so an empty scan cannot pass the
  // checks that follow.
  ASSERT_EQ(Declared.count("kS3TableCloseMessageGuid"), 1u);
  ASSERT_EQ(Declared.count("kQuarlSmmFileName"), 1u);
  for (const auto& [Name, Text] : Declared) {
    SCOPED_TRACE(Name + " " + Text);
    // Only a GUID that is not a driver's file name must appear in the contract's guids list, under
    // the same name and with identical text.
    if (FileNames.count(Text) == 0) {
      ASSERT_EQ(ByName.count(Name), 1u) << "not in the contract's guids";
      EXPECT_EQ(ByName[Name], Text);
    }
    // The guide must contain the text verbatim, in uppercase, as formatted above.
    EXPECT_NE(G.find(Text), std::string::npos) << "not in the integration guide";
  }
  // No contract GUID that the code does not declare.
  for (const auto& [Name, Text] : ByName) EXPECT_EQ(Declared.count(Name), 1u) << Name;

  // The dependency expressions, GUID by GUID in order, as the build puts them in the files.
  const std::map<std::string, std::vector<EFI_GUID>> Depex = {
      {"OrvelleDxe/dxe", std::vector<EFI_GUID>(std::begin(Orvelle::kOrvelleDxeDepex), std::end(Orvelle::kOrvelleDxeDepex))},
      {"QuarlSmm/smm", std::vector<EFI_GUID>(std::begin(Quarl::kQuarlSmmDepex), std::end(Quarl::kQuarlSmmDepex))},
      {"QuarlSmm/dxe", std::vector<EFI_GUID>(std::begin(Quarl::kQuarlSmmDxeDepex), std::end(Quarl::kQuarlSmmDxeDepex))}};
  // Maps contract driver names to the file-name constants. at() throws for a driver name the code
  // does not know, which fails the test.
  const std::map<std::string, EFI_GUID> Files = {{"OrvelleDxe", Orvelle::kOrvelleDxeFileName},
                                                 {"QuarlSmm", Quarl::kQuarlSmmFileName}};
  // Counts the expressions the contract lists. Each one was found in Depex, so matching
  // Depex.size() at the end means no expression in code is missing from the contract.
  size_t Expressions = 0;
  for (const json& D : C["drivers"]) {
    const std::string Driver = D["name"];
    EXPECT_EQ(D["file_name"], Fv::GuidText(Files.at(Driver))) << Driver;
    for (const auto& [Kind, Names] : D["depex"].items()) {
      SCOPED_TRACE(Driver + " " + Kind);
      const auto It = Depex.find(Driver + "/" + Kind);
      ASSERT_NE(It, Depex.end());
      ++Expressions;
      std::vector<std::string> InContract, InCode;
      // An unknown name becomes an empty string through operator[], so it shows up as a mismatch
      // in the comparison below.
      for (const json& N : Names) InContract.push_back(ByName[N]);
      for (const EFI_GUID& Guid : It->second) {
        InCode.push_back(Fv::GuidText(Guid));
        EXPECT_NE(G.find(Fv::GuidText(Guid)), std::string::npos) << Fv::GuidText(Guid) << " not in the guide";
      }
      // The vectors compare in order, so the contract must list each expression's GUIDs in the
      // order the build emits them.
      EXPECT_EQ(InContract, InCode);
    }
  }
  EXPECT_EQ(Expressions, Depex.size());
}

TEST(PlatformContract, EveryPcdTokenTheDriversUseIsInTheContractAndTheGuide) {
  const json C = Contract();
  const std::string G = Guide();
  // "constexpr UINTN <name with Pcd> = <number>" anywhere in the drivers and headers.
  const std::regex Token(R"(constexpr\s+UINTN\s+(\w*Pcd\w*)\s*=\s*(\d+)\s*;)");
  // Holds token values only. The regex takes decimal digits alone, so a token written in hex is
  // not collected.
  std::set<uint64_t> InCode;
  for (const std::string Folder : {"Include", "OrvelleDxe", "QuarlSmm"}) {
    for (const auto& Entry : fs::recursive_directory_iterator(fs::path(FW_SOURCE_DIR) / Folder)) {
      if (!Entry.is_regular_file()) continue;
      const std::string Text = ReadText(Entry.path());
      for (std::sregex_iterator It(Text.begin(), Text.end(), Token), End; It != End; ++It) {
        InCode.insert(std::stoull((*It)[2].str()));
      }
    }
  }
  // Pins the exact set found, so a new or renamed token in code makes this test change as well.
  EXPECT_EQ(InCode, (std::set<uint64_t>{30, 539, 540, 541, 542}));
  EXPECT_EQ(InCode.count(Orvelle::kHubNamePcdToken), 1u);
  std::set<uint64_t> InContract;
  for (const json& P : C["pcd"]) {
    // The token must be a JSON number; a string here throws on conversion.
    const uint64_t T = P["token"];
    InContract.insert(T);
    // For token 539 named X, the guide must hold the table row "| 539 | `X` |" exactly.
    const std::string Row = "| " + std::to_string(T) + " | `" + P["name"].get<std::string>() + "` |";
    EXPECT_NE(G.find(Row), std::string::npos) << Row << " is not a row of the guide";
    EXPECT_TRUE(P["type"] == "pointer" || P["type"] == "uint64") << T;
  }
  // The two sets being equal means the contract has no extra token and misses none.
  EXPECT_EQ(InContract, InCode);
}

// What the default platform had installed at any step of a run, by database.
struct Seen {
  // Protocol GUID texts seen at any observation. A protocol counts even if it was uninstalled
  // later.
  std::set<std::string> Boot, Smm;
};

TEST(PlatformContract, FwsimsDefaultPlatformProvidesWhatTheContractAsksOfAPlatform) {
  const json C = Contract();
  std::vector<std::pair<std::string, EFI_GUID>> Protocols;
  for (const json& E : C["guids"]) {
    if (E["kind"] != "protocol") continue;
    EFI_GUID Guid{};
    uint8_t Bytes[16];
    const std::string Text = E["guid"];
    // Parses the contract text back into an EFI_GUID, which must convert all 11 fields. The last
    // eight bytes go through a byte array and are then copied into Data4.
    ASSERT_EQ(std::sscanf(Text.c_str(), "%8x-%4hx-%4hx-%2hhx%2hhx-%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx", &Guid.Data1,
                          &Guid.Data2, &Guid.Data3, &Bytes[0], &Bytes[1], &Bytes[2], &Bytes[3], &Bytes[4], &Bytes[5],
                          &Bytes[6], &Bytes[7]),
              11)
        << Text;
    for (int I = 0; I < 8; ++I) Guid.Data4[I] = Bytes[I];
    // The round trip through GuidText rejects contract text in lowercase or with a different
    // layout.
    ASSERT_EQ(Fv::GuidText(Guid), Text);
    Protocols.push_back({Text, Guid});
  }

  // Clears both drivers' module state before building a fresh platform for this run.
  Orvelle::ResetModuleState();
  Quarl::ResetModuleState();
  Sim::Platform P;
  P.bus.TraceEnabled = false;
  Seen S;
  auto Observe = [&] {
    for (const auto& [Text, Guid] : Protocols) {
      if (P.FindProtocol(Guid) != nullptr) S.Boot.insert(Text);
      // The SMM database is checked only while an SMM environment is current.
      if (Sim::SmmEnvironment* Smm = Sim::SmmEnvironment::CurrentOrNull(); Smm != nullptr && Smm->FindSmmProtocol(Guid) != nullptr) {
        S.Smm.insert(Text);
      }
    }
  };
  Fwsim::DriverStart Start = Fwsim::HostDrivers();
  const auto Inner = Start.Enter;
  // Wraps the driver-start hook to observe before and after every step. It keeps any inner hook
  // and otherwise runs the step directly.
  Start.Enter = [&](const std::function<void()>& Step) {
    Observe();
    if (Inner) {
      Inner(Step);
    } else {
      Step();
    }
    Observe();
  };
  std::ostringstream Out;
  // Runs the default scenario. The report text is collected but not examined.
  const Fwsim::RunFacts F = Fwsim::RunScenario(P, Fwsim::Scenario::Default(), Out, nullptr, &Start);
  // A final observation catches what the last step installed after the hook returned.
  Observe();
  EXPECT_TRUE(P.bus.TakeViolations().empty());

  // Protocols: in the database the contract names.
  for (const json& E : C["guids"]) {
    SCOPED_TRACE(E["name"].get<std::string>());
    const std::string Text = E["guid"];
    if (E["kind"] == "protocol") {
      // Protocols naming any other database are not checked.
      if (E["database"] == "boot-time") EXPECT_EQ(S.Boot.count(Text), 1u) << "not installed in the boot-time database";
      if (E["database"] == "SMM") EXPECT_EQ(S.Smm.count(Text), 1u) << "not installed in the SMM database";
    } else if (E["kind"] == "configuration table") {
      bool InTable = false;
      // The configuration table is read only as the run left it, not at each step.
      const EFI_SYSTEM_TABLE* St = P.SystemTable();
      for (UINTN I = 0; I < St->NumberOfTableEntries; ++I) {
        InTable = InTable || Fv::GuidText(St->ConfigurationTable[I].VendorGuid) == Text;
      }
      EXPECT_TRUE(InTable) << "not in the configuration table";
    }
  }

  // PCD tokens: each there, of its type; the close message buffer outside SMRAM in memory of a
  // type fixed for the boot.
  for (const json& T : C["pcd"]) {
    const UINTN Token = T["token"];
    SCOPED_TRACE(Token);
    if (T["type"] == "pointer") {
      EXPECT_EQ(P.PcdPtr.count(Token), 1u);
    } else {
      EXPECT_EQ(P.Pcd64.count(Token), 1u);
    }
  }
  // operator[] reads 0 for a missing token, which the next assert rejects.
  const UINT64 CommBuffer = P.Pcd64[542];
  ASSERT_NE(CommBuffer, 0u);
  // Blocks are keyed by start address, so the buffer must begin a pool block, not merely lie
  // inside one.
  const auto Block = P.pool.Blocks().find(reinterpret_cast<void*>(CommBuffer));
  ASSERT_NE(Block, P.pool.Blocks().end()) << "the close message buffer is no pool block of the platform";
  EXPECT_GE(Block->second.Size, Number(C["close_message"]["size"]));
  EXPECT_TRUE(Block->second.Type == EfiReservedMemoryType || Block->second.Type == EfiRuntimeServicesData ||
              Block->second.Type == EfiACPIMemoryNVS)
      << Block->second.Type;

  // Software SMIs and sleep states: the driver's registrations on the default platform all
  // succeeded, and are those of the contract.
  const json* Entry = nullptr;
  // When several events carry registrations, the last one is used.
  for (const Fwsim::EventFacts& E : F.Events) {
    if (E.Details.contains("sw_smi_registrations")) Entry = &E.Details;
  }
  ASSERT_NE(Entry, nullptr);
  std::vector<std::pair<uint64_t, uint64_t>> Sw, SwContract;
  for (const json& R : (*Entry)["sw_smi_registrations"]) Sw.push_back({R["value"], R["order"]});
  // The contract gives one order for every value, so each expected pair combines a value with that
  // shared order.
  for (const json& V : C["software_smi"]["values"]) SwContract.push_back({Number(V["value"]), C["software_smi"]["order"]});
  EXPECT_EQ(Sw, SwContract);
  std::vector<std::string> Sx, SxContract;
  for (const json& R : (*Entry)["sleep_state_registrations"]) Sx.push_back(R.dump());
  for (const json& R : C["sleep_states"]["registrations"]) {
    // Objects are compared as dump text. nlohmann sorts keys, so only these three keys in any
    // order match, and any extra key in the run's entry breaks equality.
    SxContract.push_back(json{{"order", R["order"]}, {"phase", R["phase"]}, {"type", R["type"]}}.dump());
  }
  EXPECT_EQ(Sx, SxContract);

  // The window: the base both drivers use, the MSR the platform programs, the base the S3
  // library read from it.
  const uint64_t Window = Number(C["fixed_addresses"]["configuration_window_base"]);
  EXPECT_EQ(Window, Orvelle::kPciExpressBase);
  // This checks the SMM driver's variable, which its entry set.
  EXPECT_EQ(Window, Quarl::mPciExpressBase);  // as the SMM entry set it
  const uint64_t Msr = Number(C["msr"][0]["index"]);
  ASSERT_EQ(P.bus.Msrs.count(static_cast<uint32_t>(Msr)), 1u);
  // The MSR must hold the window base with bit 0 set; a base of 0xE0000000 expects 0xE0000001.
  EXPECT_EQ(P.bus.Msrs[static_cast<uint32_t>(Msr)], Window | 1);
  EXPECT_EQ(Number((*Entry)["s3_library"]["configuration_window_base"]), Window);
  const std::string G = Guide();
  // Searches the guide for each literal case-sensitively, in exactly this spelling.
  for (const std::string Fact : {"0xE0000000", "0xC0010058", "0xB3", "0xB4", "0xA0", "0xA1", "0x00061008"}) {
    EXPECT_NE(G.find(Fact), std::string::npos) << Fact;
  }
}

// The contract's fixed values are the drivers' own constants.
TEST(PlatformContract, FixedValuesAreThoseTheDriversUse) {
  const json C = Contract();
  const json& Fixed = C["fixed_addresses"];
  EXPECT_EQ(Number(Fixed["configuration_window_base"]), Orvelle::kPciExpressBase);
  EXPECT_EQ(Number(Fixed["hub_index_data"]["index"]), Orvelle::kHubIndexRegister);
  EXPECT_EQ(Number(Fixed["hub_index_data"]["data"]), Orvelle::kHubDataRegister);
  ASSERT_EQ(Fixed["hub_port_disable_registers"].size(), 2u);
  EXPECT_EQ(Number(Fixed["hub_port_disable_registers"][0]["bus"]), Orvelle::kFirstPortGroupBus);
  EXPECT_EQ(Number(Fixed["hub_port_disable_registers"][0]["register"]), Orvelle::kFirstPortDisableRegister);
  EXPECT_EQ(Number(Fixed["hub_port_disable_registers"][1]["bus"]), Orvelle::kSecondPortGroupBus);
  EXPECT_EQ(Number(Fixed["hub_port_disable_registers"][1]["register"]), Orvelle::kSecondPortDisableRegister);
  ASSERT_EQ(Fixed["hub_mmio_ranges"].size(), Orvelle::kHubMmioRangeCount);
  const std::string G = Guide();
  for (size_t I = 0; I < Orvelle::kHubMmioRangeCount; ++I) {
    // Each range is "base+length" with both parts in hex; "0x1000+0x200" gives base 0x1000 and
    // length 0x200.
    const std::string Range = Fixed["hub_mmio_ranges"][I];
    const size_t Plus = Range.find('+');
    ASSERT_NE(Plus, std::string::npos) << Range;
    EXPECT_EQ(std::stoull(Range.substr(0, Plus), nullptr, 16), Orvelle::HubMmioRanges[I].Base) << I;
    EXPECT_EQ(std::stoull(Range.substr(Plus + 1), nullptr, 16), Orvelle::HubMmioRanges[I].Length) << I;
    // The guide must contain the base exactly as the contract spells it.
    EXPECT_NE(G.find(Range.substr(0, Plus)), std::string::npos) << Range << " is not in the guide";
  }
  EXPECT_EQ(Number(C["progress_code"]["value"]), Orvelle::kHubProgressCode);
  EXPECT_EQ(Number(C["variables"][0]["read_size"]), Orvelle::kSetupVariableSize);
  EXPECT_EQ(Number(C["memory"][0]["size"]), Orvelle::kHubConfigSize);
  EXPECT_EQ(Number(C["close_message"]["size"]), Quarl::kS3TableCloseMessageSize);
  EXPECT_EQ(C["close_message"]["guid"], Fv::GuidText(Quarl::kS3TableCloseMessageGuid));
  EXPECT_EQ(Number(C["close_request"]["size"]), Quarl::kQelS3CloseRequestSize);
  EXPECT_EQ(C["close_request"]["guid"], Fv::GuidText(Quarl::kQelS3CloseRequestGuid));
  // Layout fields must be contiguous in order from offset 0. Fields (0,4) then (4,8) leave End at
  // 12, which must equal the message size.
  size_t End = 0;
  for (const json& F : C["close_message"]["layout"]) {
    EXPECT_EQ(Number(F["offset"]), End) << F.dump();
    End = Number(F["offset"]) + Number(F["size"]);
  }
  EXPECT_EQ(End, Quarl::kS3TableCloseMessageSize);
  // Ties layout entries 2 and 4 to the command and private-data offsets, so reordering the layout
  // breaks this check.
  EXPECT_EQ(Number(C["close_message"]["layout"][2]["offset"]), Quarl::kS3CloseMsgCommand);
  EXPECT_EQ(Number(C["close_message"]["layout"][4]["offset"]), Quarl::kS3CloseMsgPrivateData);
  EXPECT_EQ(Number(C["memory"][4]["size"]), Quarl::kQelS3LibPrivateDataSize);
}

TEST(PlatformContract, FwsimPrintsTheContractAsTheBuildEmbeddedIt) {
  const char* Argv[] = {"fwsim", "--print-platform-contract"};
  std::ostringstream Out, Err;
  // The contract print mode must succeed, and the comparison below is byte-for-byte against the
  // file in the source tree.
  EXPECT_EQ(Fwsim::Main(2, Argv, Out, Err), 0) << Err.str();
  EXPECT_TRUE(Out.str() == ReadText(fs::path(FW_SOURCE_DIR) / "docs" / "platform-contract.json"))
      << "fwsim prints a contract other than docs/platform-contract.json";
  EXPECT_EQ(Err.str(), "");
}

}  // namespace
