// SPDX-License-Identifier: BSD-2-Clause-Patent
// Every GUID the drivers, the simulator and the tests take from our headers, held to the
// bytes of its published text form. The bytes were typed by hand from the text: the first
// three fields little-endian (bytes 0-3, 4-5, 6-7), the last two as written (bytes 8-15).
// A typo in a header would otherwise pass every other test, since they all share it.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "DevicePathText/TextScanning.h"
#include "Guid/SetupVariable.h"
#include "Pi/DxeServices.h"
#include "Protocol/ArchProtocols.h"
#include "Pi/PiHob.h"
#include "Protocol/ChipsetConfig.h"
#include "Protocol/DeviceList.h"
#include "Protocol/HeapList.h"
#include "Protocol/Pcd.h"
#include "Protocol/PlatformSwSmiDispatch.h"
#include "Protocol/PlatformSxDispatch.h"
#include "Protocol/S3SaveState.h"
#include "Protocol/S3SmmSaveState.h"
#include "Protocol/SmmAccess2.h"
#include "Protocol/SmmBase2.h"
#include "Protocol/SmmCommunication.h"
#include "Protocol/SmmExitBootServices.h"
#include "Protocol/SmmReadyToLock.h"
#include "Protocol/StatusCode.h"
#include "QuarlSmm/S3SaveTable/S3SaveTable.h"
#include "Uefi/SystemTable.h"

namespace {

// One row per constant: Name is what a failure prints and what the coverage test below matches
// against the declarations in Include, Guid points at the header's own object, and Bytes is the
// text form laid out by hand.
struct GuidCase {
  const char* Name;
  const EFI_GUID* Guid;
  const char16_t* Text;  // the published text form
  uint8_t Bytes[16];     // typed from Text
};

// Worked through the first row: EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9 gives 43 D6 87 EC, then A4
// EB, then B5 4B, each field reversed, and then A1 E5 3F 3E 36 B2 0D A9 in written order.
// HOB_LIST_GUID and EFI_HOB_LIST_GUID hold the same value but need a row each, since the coverage
// test checks names, not values.
const GuidCase Guids[] = {
    {"SETUP_VARIABLE_GUID", &SETUP_VARIABLE_GUID, u"EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9",
     {0x43, 0xD6, 0x87, 0xEC, 0xA4, 0xEB, 0xB5, 0x4B, 0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}},
    {"EFI_EVENT_GROUP_READY_TO_BOOT", &EFI_EVENT_GROUP_READY_TO_BOOT, u"7CE88FB3-4BD7-4679-87A8-A8D8DEE50D2B",
     {0xB3, 0x8F, 0xE8, 0x7C, 0xD7, 0x4B, 0x79, 0x46, 0x87, 0xA8, 0xA8, 0xD8, 0xDE, 0xE5, 0x0D, 0x2B}},
    {"PCD_PROTOCOL_GUID", &PCD_PROTOCOL_GUID, u"11B34006-D85B-4D0A-A290-D5A571310EF7",
     {0x06, 0x40, 0xB3, 0x11, 0x5B, 0xD8, 0x0A, 0x4D, 0xA2, 0x90, 0xD5, 0xA5, 0x71, 0x31, 0x0E, 0xF7}},
    {"EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID", &EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID,
     u"D2B2B828-0826-48A7-B3DF-983C006024F0",
     {0x28, 0xB8, 0xB2, 0xD2, 0x26, 0x08, 0xA7, 0x48, 0xB3, 0xDF, 0x98, 0x3C, 0x00, 0x60, 0x24, 0xF0}},
    {"EFI_VARIABLE_ARCH_PROTOCOL_GUID", &EFI_VARIABLE_ARCH_PROTOCOL_GUID, u"1E5668E2-8481-11D4-BCF1-0080C73C8881",
     {0xE2, 0x68, 0x56, 0x1E, 0x81, 0x84, 0xD4, 0x11, 0xBC, 0xF1, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}},
    {"EFI_CPU_ARCH_PROTOCOL_GUID", &EFI_CPU_ARCH_PROTOCOL_GUID, u"26BACCB1-6F42-11D4-BCE7-0080C73C8881",
     {0xB1, 0xCC, 0xBA, 0x26, 0x42, 0x6F, 0xD4, 0x11, 0xBC, 0xE7, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}},
    {"DXE_SERVICES_TABLE_GUID", &DXE_SERVICES_TABLE_GUID, u"05AD34BA-6F02-4214-952E-4DA0398E2BB9",
     {0xBA, 0x34, 0xAD, 0x05, 0x02, 0x6F, 0x14, 0x42, 0x95, 0x2E, 0x4D, 0xA0, 0x39, 0x8E, 0x2B, 0xB9}},
    {"HOB_LIST_GUID", &HOB_LIST_GUID, u"7739F24C-93D7-11D4-9A3A-0090273FC14D",
     {0x4C, 0xF2, 0x39, 0x77, 0xD7, 0x93, 0xD4, 0x11, 0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}},
    {"EFI_HOB_LIST_GUID", &EFI_HOB_LIST_GUID, u"7739F24C-93D7-11D4-9A3A-0090273FC14D",
     {0x4C, 0xF2, 0x39, 0x77, 0xD7, 0x93, 0xD4, 0x11, 0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}},
    {"DEVICE_LIST_PROTOCOL_GUID", &DEVICE_LIST_PROTOCOL_GUID, u"5859CB76-6BEF-468A-BE2D-B3DD1A27F012",
     {0x76, 0xCB, 0x59, 0x58, 0xEF, 0x6B, 0x8A, 0x46, 0xBE, 0x2D, 0xB3, 0xDD, 0x1A, 0x27, 0xF0, 0x12}},
    {"EFI_SMM_BASE2_PROTOCOL_GUID", &EFI_SMM_BASE2_PROTOCOL_GUID, u"F4CCBFB7-F6E0-47FD-9DD4-10A8F150C191",
     {0xB7, 0xBF, 0xCC, 0xF4, 0xE0, 0xF6, 0xFD, 0x47, 0x9D, 0xD4, 0x10, 0xA8, 0xF1, 0x50, 0xC1, 0x91}},
    {"EFI_SMM_ACCESS2_PROTOCOL_GUID", &EFI_SMM_ACCESS2_PROTOCOL_GUID, u"C2702B74-800C-4131-8746-8FB5B89CE4AC",
     {0x74, 0x2B, 0x70, 0xC2, 0x0C, 0x80, 0x31, 0x41, 0x87, 0x46, 0x8F, 0xB5, 0xB8, 0x9C, 0xE4, 0xAC}},
    {"EFI_S3_SMM_SAVE_STATE_PROTOCOL_GUID", &EFI_S3_SMM_SAVE_STATE_PROTOCOL_GUID,
     u"320AFE62-E593-49CB-A9F1-D4C2F4AF014C",
     {0x62, 0xFE, 0x0A, 0x32, 0x93, 0xE5, 0xCB, 0x49, 0xA9, 0xF1, 0xD4, 0xC2, 0xF4, 0xAF, 0x01, 0x4C}},
    {"EFI_S3_SAVE_STATE_PROTOCOL_GUID", &EFI_S3_SAVE_STATE_PROTOCOL_GUID, u"E857CAF6-C046-45DC-BE3F-EE0765FBA887",
     {0xF6, 0xCA, 0x57, 0xE8, 0x46, 0xC0, 0xDC, 0x45, 0xBE, 0x3F, 0xEE, 0x07, 0x65, 0xFB, 0xA8, 0x87}},
    {"EFI_SMM_COMMUNICATION_PROTOCOL_GUID", &EFI_SMM_COMMUNICATION_PROTOCOL_GUID,
     u"C68ED8E2-9DC6-4CBD-9D94-DB65ACC5C332",
     {0xE2, 0xD8, 0x8E, 0xC6, 0xC6, 0x9D, 0xBD, 0x4C, 0x9D, 0x94, 0xDB, 0x65, 0xAC, 0xC5, 0xC3, 0x32}},
    {"EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID", &EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID,
     u"60FF8964-E906-41D0-AFED-F241E974E08E",
     {0x64, 0x89, 0xFF, 0x60, 0x06, 0xE9, 0xD0, 0x41, 0xAF, 0xED, 0xF2, 0x41, 0xE9, 0x74, 0xE0, 0x8E}},
    {"EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID", &EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID,
     u"47B7FA8C-F4BD-4AF6-8200-333086F0D2C8",
     {0x8C, 0xFA, 0xB7, 0x47, 0xBD, 0xF4, 0xF6, 0x4A, 0x82, 0x00, 0x33, 0x30, 0x86, 0xF0, 0xD2, 0xC8}},
    {"SMM_EXIT_BOOT_SERVICES_PROTOCOL_GUID", &SMM_EXIT_BOOT_SERVICES_PROTOCOL_GUID,
     u"296EB418-C4C8-4E05-AB59-39E8AF56F00A",
     {0x18, 0xB4, 0x6E, 0x29, 0xC8, 0xC4, 0x05, 0x4E, 0xAB, 0x59, 0x39, 0xE8, 0xAF, 0x56, 0xF0, 0x0A}},
    {"PLATFORM_SW_SMI_DISPATCH_PROTOCOL_GUID", &PLATFORM_SW_SMI_DISPATCH_PROTOCOL_GUID,
     u"881B4AB6-17B0-4BDF-88E2-D429DA425FFD",
     {0xB6, 0x4A, 0x1B, 0x88, 0xB0, 0x17, 0xDF, 0x4B, 0x88, 0xE2, 0xD4, 0x29, 0xDA, 0x42, 0x5F, 0xFD}},
    {"PLATFORM_SX_DISPATCH_PROTOCOL_GUID", &PLATFORM_SX_DISPATCH_PROTOCOL_GUID,
     u"87E2A6CF-91FB-4581-90A9-6F505DDC1CB2",
     {0xCF, 0xA6, 0xE2, 0x87, 0xFB, 0x91, 0x81, 0x45, 0x90, 0xA9, 0x6F, 0x50, 0x5D, 0xDC, 0x1C, 0xB2}},
    {"CHIPSET_CONFIG_PROTOCOL_GUID", &CHIPSET_CONFIG_PROTOCOL_GUID, u"DB4A79AC-5BBB-4625-A69E-FEBF9D6D1234",
     {0xAC, 0x79, 0x4A, 0xDB, 0xBB, 0x5B, 0x25, 0x46, 0xA6, 0x9E, 0xFE, 0xBF, 0x9D, 0x6D, 0x12, 0x34}},
    {"HEAP_HOB_GUID", &HEAP_HOB_GUID, u"D97D161A-16CD-4ADA-B9F6-AEC3F9FCCC2C",
     {0x1A, 0x16, 0x7D, 0xD9, 0xCD, 0x16, 0xDA, 0x4A, 0xB9, 0xF6, 0xAE, 0xC3, 0xF9, 0xFC, 0xCC, 0x2C}},
    {"HEAP_LIST_PROTOCOL_GUID", &HEAP_LIST_PROTOCOL_GUID, u"AF62673D-DEDA-43AE-8F03-9C2D89FD78DA",
     {0x3D, 0x67, 0x62, 0xAF, 0xDA, 0xDE, 0xAE, 0x43, 0x8F, 0x03, 0x9C, 0x2D, 0x89, 0xFD, 0x78, 0xDA}},
    // The S3 table close message's header GUID (not in Include/, but published all the same).
    {"kS3TableCloseMessageGuid", &Quarl::kS3TableCloseMessageGuid, u"5C4061F0-D051-4F43-BC23-5E5E89B3CEC0",
     {0xF0, 0x61, 0x40, 0x5C, 0x51, 0xD0, 0x43, 0x4F, 0xBC, 0x23, 0x5E, 0x5E, 0x89, 0xB3, 0xCE, 0xC0}},
    // The close request's header GUID, which the image's boot-time run sends to its SMM run.
    {"kQelS3CloseRequestGuid", &Quarl::kQelS3CloseRequestGuid, u"8E2B6C41-37D5-4A90-B16E-52C90D7AE314",
     {0x41, 0x6C, 0x2B, 0x8E, 0xD5, 0x37, 0x90, 0x4A, 0xB1, 0x6E, 0x52, 0xC9, 0x0D, 0x7A, 0xE3, 0x14}},
};

// Renders exactly 16 bytes as upper-case hex pairs separated by single spaces, so a failed
// EXPECT_EQ prints both GUIDs byte for byte and shows where they differ. Bytes must point at 16
// readable bytes. Buffer's four chars hold the longest piece: a space, two digits and the
// terminator.
std::string HexOf(const uint8_t* Bytes) {
  std::string S;
  char Buffer[4];
  for (int I = 0; I < 16; ++I) {
    std::snprintf(Buffer, sizeof Buffer, I ? " %02X" : "%02X", Bytes[I]);
    S += Buffer;
  }
  return S;
}

// Each row is checked twice: the header's constant against the typed bytes, and the typed bytes
// against the parser's reading of the text. A typo in either the header or the table then shows as
// a disagreement with a third, independent source.
TEST(GuidBytes, EveryHeaderGuidHasTheBytesOfItsTextForm) {
  for (const GuidCase& G : Guids) {
    uint8_t InHeader[16];
    // Copies the constant's in-memory representation, so this compares the bytes the firmware sees
    // rather than field values; it relies on EFI_GUID being 16 bytes long.
    std::memcpy(InHeader, G.Guid, 16);
    EXPECT_EQ(HexOf(InHeader), HexOf(G.Bytes)) << G.Name;
    // The typed bytes agree with the parser's reading of the text form too.
    uint8_t FromText[16] = {};
    // ASSERT ends the whole test at the first text the parser rejects, naming that row, so the
    // rows after it go unchecked in that run.
    ASSERT_EQ(DevicePathText::TextToGuid(G.Text, FromText), EFI_SUCCESS) << G.Name;
    EXPECT_EQ(HexOf(FromText), HexOf(G.Bytes)) << G.Name;
  }
}

// The table holds every GUID constant our headers declare.
TEST(GuidBytes, TableCoversEveryGuidInInclude) {
  // Names only, and the check is one-way: rows declared outside Include, such as the two Quarl
  // constants, are allowed, but every constant found in Include must have a row.
  std::set<std::string> InTable;
  for (const GuidCase& G : Guids) InTable.insert(G.Name);
  // Captures the identifier after "constexpr EFI_GUID". \s+ also spans line breaks, but a GUID
  // declared in any other form is not found and so not required in the table. A matching line
  // inside a comment still counts as a declaration.
  const std::regex Declaration(R"(constexpr\s+EFI_GUID\s+(\w+)\s*=)");
  std::set<std::string> Declared;
  // FW_SOURCE_DIR comes from the build; the scan reads the source tree's text, not the compiled
  // headers.
  const std::filesystem::path Include = std::filesystem::path(FW_SOURCE_DIR) / "Include";
  // Fails outright rather than passing with nothing scanned when the tree is not where the build
  // says.
  ASSERT_TRUE(std::filesystem::is_directory(Include)) << Include;
  // Walks every regular file beneath Include, whatever its extension, so any file with a matching
  // line adds a required name.
  for (const auto& Entry : std::filesystem::recursive_directory_iterator(Include)) {
    if (!Entry.is_regular_file()) continue;
    std::ifstream File(Entry.path());
    std::stringstream Text;
    // The whole file is read into one string, so a declaration split over lines is still matched.
    Text << File.rdbuf();
    const std::string Source = Text.str();
    for (std::sregex_iterator It(Source.begin(), Source.end(), Declaration), End; It != End; ++It) {
      Declared.insert((*It)[1]);
    }
  }
  // Guards against the path or the regex silently finding nothing, which would let the loop below
  // pass with no checks at all.
  EXPECT_FALSE(Declared.empty());
  for (const std::string& Name : Declared) EXPECT_TRUE(InTable.count(Name)) << Name << " is not in the table";
}

}  // namespace
