// SPDX-License-Identifier: BSD-2-Clause-Patent
// Dependency expressions: the bytes of "all of these protocols" worked out by hand, the two
// drivers' expressions, and evaluation against installed protocols, bad expressions refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "OrvelleDxe/OrvelleDxeDepex.h"
#include "QuarlSmm/QuarlSmmDepex.h"
#include "Simulator/Images/FirmwareVolume.h"
#include "Tests/FirmwareVolume/HandBytes.h"

namespace {

using namespace FvTesting;

// With no GUIDs the expression is TRUE END. Each GUID is pushed, and every push after the first is
// followed by AND, so n GUIDs give n PUSHes, n - 1 ANDs and an END.
TEST(DepexEncoding, AllOfTable) {
  struct Case {
    const char* What;
    std::vector<EFI_GUID> Guids;
    Bytes Expected;
  } Cases[] = {
      {"none: TRUE END", {}, {0x06, 0x08}},
      {"one: PUSH END", {kA}, Cat({PUSH, kABytes, END})},
      {"two: PUSH PUSH AND END", {kA, kB}, Cat({PUSH, kABytes, PUSH, kBBytes, AND, END})},
      {"three: an AND after each further PUSH", {kA, kB, kC},
       Cat({PUSH, kABytes, PUSH, kBBytes, AND, PUSH, kCBytes, AND, END})},
  };
  for (const Case& C : Cases) EXPECT_EQ(Fv::EncodeDepexAllOf(C.Guids), C.Expected) << C.What;
}

TEST(DepexEncoding, OrvelleDxeNeedsThePcdVariableCpuAndStatusCodeProtocols) {
  // The GUIDs are encoded in array order and compared with bytes worked out by hand.
  const std::vector<EFI_GUID> Guids(std::begin(Orvelle::kOrvelleDxeDepex), std::end(Orvelle::kOrvelleDxeDepex));
  EXPECT_EQ(Fv::EncodeDepexAllOf(Guids), kOrvelleDxeDepexBytes);
}

TEST(DepexEncoding, QuarlSmmNamesItsSixProtocolsInOrderOfUse) {
  const std::vector<EFI_GUID> Guids(std::begin(Quarl::kQuarlSmmDepex), std::end(Quarl::kQuarlSmmDepex));
  EXPECT_EQ(Fv::EncodeDepexAllOf(Guids), kQuarlSmmDepexBytes);
}

// Missing lists each pushed GUID that is not installed, once only, even when the expression holds
// ("B OR A", "NOT B").
TEST(DepexEvaluation, Table) {
  // Installed: A and C; B is not.
  auto Installed = [](const EFI_GUID& G) { return Fv::SameGuid(G, kA) || Fv::SameGuid(G, kC); };
  struct Case {
    const char* What;
    Bytes Expression;
    bool Holds;
    std::vector<EFI_GUID> Missing;
  } Cases[] = {
      {"TRUE", Cat({TRUE_, END}), true, {}},
      {"FALSE", Cat({FALSE_, END}), false, {}},
      {"installed", Cat({PUSH, kABytes, END}), true, {}},
      {"not installed", Cat({PUSH, kBBytes, END}), false, {kB}},
      {"A AND C", Cat({PUSH, kABytes, PUSH, kCBytes, AND, END}), true, {}},
      {"A AND B", Cat({PUSH, kABytes, PUSH, kBBytes, AND, END}), false, {kB}},
      {"B OR A", Cat({PUSH, kBBytes, PUSH, kABytes, OR, END}), true, {kB}},
      {"NOT B", Cat({PUSH, kBBytes, NOT, END}), true, {kB}},
      {"NOT A", Cat({PUSH, kABytes, NOT, END}), false, {}},
      {"B named twice is missing once", Cat({PUSH, kBBytes, PUSH, kBBytes, AND, END}), false, {kB}},
  };
  for (const Case& C : Cases) {
    const Fv::DepexEvaluation E = Fv::EvaluateDepex(C.Expression, Installed);
    EXPECT_EQ(E.Holds, C.Holds) << C.What;
    // ASSERT stops the case on a count mismatch before the loop below could index past the shorter
    // list.
    ASSERT_EQ(E.Missing.size(), C.Missing.size()) << C.What;
    for (size_t I = 0; I < C.Missing.size(); ++I) EXPECT_TRUE(Fv::SameGuid(E.Missing[I], C.Missing[I])) << C.What;
  }
}

TEST(DepexEvaluation, MalformedExpressionsAreRefused) {
  // Every GUID counts as installed, so only the structure of an expression can get it refused.
  auto Any = [](const EFI_GUID&) { return true; };
  // CutGuid keeps 15 of a GUID's 16 bytes.
  const Bytes CutGuid(kABytes.begin(), kABytes.begin() + 15);
  struct Case {
    const char* What;
    Bytes Expression;
    const char* Message;
  } Cases[] = {
      {"empty", {}, "no END"},
      {"no END", Cat({PUSH, kABytes}), "no END"},
      {"PUSH cut short", Cat({PUSH, CutGuid}), "cut short"},
      {"AND with one operand", Cat({PUSH, kABytes, AND, END}), "no operand"},
      {"NOT with none", Cat({NOT, END}), "no operand"},
      {"END with two values", Cat({PUSH, kABytes, PUSH, kABytes, END}), "2 values"},
      {"END with none", Cat({END}), "0 values"},
      {"bytes after END", Cat({TRUE_, END, TRUE_}), "after END"},
      {"BEFORE", Cat({{0x00}, kABytes, END}), "ordering opcode"},
      {"AFTER", Cat({{0x01}, kABytes, END}), "ordering opcode"},
      {"SOR", Cat({{0x09}, TRUE_, END}), "ordering opcode"},
      {"unknown opcode", Cat({TRUE_, {0x0A}, END}), "unknown opcode 0xA"},
  };
  // Each case must throw FormatError with the listed fragment in its message; an expression that
  // evaluates counts as a failure.
  for (const Case& C : Cases) {
    try {
      Fv::EvaluateDepex(C.Expression, Any);
      ADD_FAILURE() << C.What << ": accepted";
    } catch (const Fv::FormatError& E) {
      EXPECT_NE(std::string(E.what()).find(C.Message), std::string::npos) << C.What << ": " << E.what();
    }
  }
}

TEST(GuidText, RegistryForm) {
  // The text is upper-case hexadecimal in groups of 8-4-4-4-12 digits.
  EXPECT_EQ(Fv::GuidText(kA), "01020304-0506-0708-090A-0B0C0D0E0F10");
  EXPECT_EQ(Fv::GuidText(Orvelle::kOrvelleDxeFileName), "D09C3721-2B77-45EE-9AF5-0B76DB885BFB");
  EXPECT_EQ(Fv::GuidText(Quarl::kQuarlSmmFileName), "0F1AA6DA-BB3B-4F28-801E-366D3F98A83A");
}

}  // namespace
