// SPDX-License-Identifier: BSD-2-Clause-Patent
// The chipset configuration record's fields by name: the layout a scenario's
// chipset.record.fields sets and fwsim --print-record-layout lists, with the offsets the SMM
// driver reads them at.
#include <cstdio>

#include "QuarlSmm/Chipset/ChipsetConfigRecord.h"
#include "Simulator/Firmware/QuarlChipsetConfig.h"
#include "Tools/fwsim/Scenario/Scenario.h"

namespace Fwsim {

namespace {

// One field of an XhciControllerConfig block, with Offset counted from the start of the block
// rather than the record; MakeLayout adds each controller's block base to it, and Bytes is the
// field's width (1, 2 or 4).
struct BlockField {
  const char* Name;
  uint32_t Offset;  // within a controller's block
  uint32_t Bytes;
};

// XhciControllerConfig, in block order.
constexpr BlockField kControllerFields[] = {
    {"Enable", Quarl::XhciConfigField::Enable, 1},
    {"Option01", Quarl::XhciConfigField::Option01, 1},
    {"Option02", Quarl::XhciConfigField::Option02, 1},
    {"Mode1Value", Quarl::XhciConfigField::Mode1Value, 4},
    {"Mode25Value", Quarl::XhciConfigField::Mode25Value, 4},
    {"Mode", Quarl::XhciConfigField::Mode, 4},
    {"PortKeepMask", Quarl::XhciConfigField::PortKeepMask, 1},
    {"PortDisableMask", Quarl::XhciConfigField::PortDisableMask, 1},
    {"PortModeCodes", Quarl::XhciConfigField::PortModeCodes, 2},
    {"Option17", Quarl::XhciConfigField::Option17, 1},
    {"Option18", Quarl::XhciConfigField::Option18, 1},
    {"ShutUnusedPorts", Quarl::XhciConfigField::ShutUnusedPorts, 1},
    {"Option1A", Quarl::XhciConfigField::Option1A, 1},
    {"Option1B", Quarl::XhciConfigField::Option1B, 1},
    {"Option1C", Quarl::XhciConfigField::Option1C, 1},
    {"Option1D", Quarl::XhciConfigField::Option1D, 1},
    {"Option1E", Quarl::XhciConfigField::Option1E, 1},
    {"Option1F", Quarl::XhciConfigField::Option1F, 1},
    {"Option20", Quarl::XhciConfigField::Option20, 1},
    {"Option21", Quarl::XhciConfigField::Option21, 1},
    {"RunCommandSequence", Quarl::XhciConfigField::RunCommandSequence, 1},
    {"Option25", Quarl::XhciConfigField::Option25, 1},
    {"Option26", Quarl::XhciConfigField::Option26, 1},
    {"Option27", Quarl::XhciConfigField::Option27, 1},
    {"PortAEnable", Quarl::XhciConfigField::PortAEnable, 1},
    {"PortBEnable", Quarl::XhciConfigField::PortBEnable, 1},
    {"PortA", Quarl::XhciConfigField::PortA, 1},
    {"PortB", Quarl::XhciConfigField::PortB, 1},
    {"DisableWhenNoDevice", Quarl::XhciConfigField::DisableWhenNoDevice, 1},
};

// Builds the layout in record order: the four global fields, then each controller's block fields
// named "XHCI<C>.<Name>", then SecondaryBus and BridgeAddress. For example, XHCI1's Enable lands
// at XhciControllerConfig plus one kXhciControllerConfigSize plus Enable's block offset; by the
// listing text, that is within the block at 0xBF.
std::vector<RecordFieldLayout> MakeLayout() {
  namespace F = Quarl::ChipsetConfigField;
  std::vector<RecordFieldLayout> L = {
      {"GlobalValue4C", F::GlobalValue4C, 4},
      {"Set16D8Bit16", F::Set16D8Bit16, 1},
      {"Set16D8Bit31", F::Set16D8Bit31, 1},
      {"Set16F8Bit16", F::Set16F8Bit16, 1},
  };
  for (uint32_t C = 0; C < Quarl::kXhciControllerCount; ++C) {
    for (const BlockField& B : kControllerFields) {
      L.push_back({"XHCI" + std::to_string(C) + "." + B.Name,
                   F::XhciControllerConfig + Quarl::kXhciControllerConfigSize * C + B.Offset, B.Bytes});
    }
  }
  L.push_back({"SecondaryBus", F::SecondaryBus, 1});
  L.push_back({"BridgeAddress", F::BridgeAddress, 4});
  return L;
}

}  // namespace

// Built once, on the first call, as a function-local static. The returned reference, and every
// pointer FindRecordField hands out into it, stays valid for the rest of the run.
const std::vector<RecordFieldLayout>& ChipsetRecordLayout() {
  static const std::vector<RecordFieldLayout> Layout = MakeLayout();
  return Layout;
}

// Linear search by exact, case-sensitive name; the first match wins, and an unknown name gives
// nullptr, which the caller must check.
const RecordFieldLayout* FindRecordField(const std::string& Name) {
  for (const RecordFieldLayout& F : ChipsetRecordLayout()) {
    if (F.Name == Name) return &F;
  }
  return nullptr;
}

// Lists the fields in layout order, with a header naming the record size from
// QuarlChipsetConfig::kRecordSize.
std::string ChipsetRecordLayoutText() {
  std::string Out = "Chipset configuration record (" + std::to_string(Sim::QuarlChipsetConfig::kRecordSize) +
                    " bytes, little-endian): the fields the SMM driver reads, by the names\n"
                    "chipset.record.fields takes. XHCI0 and XHCI1 are the controllers' 67-byte\n"
                    "XhciControllerConfig blocks at 0x7C and 0xBF.\n"
                    "offset  bits  field\n";
  for (const RecordFieldLayout& F : ChipsetRecordLayout()) {
    char Line[96];
    // Offset as three hex digits and width in bits, so a 4-byte field at offset 0x7C prints "0x07C
    // 32  " before its name; a line longer than the 96-byte buffer is cut short.
    std::snprintf(Line, sizeof Line, "0x%03X   %4u  %s\n", F.Offset, F.Bytes * 8, F.Name.c_str());
    Out += Line;
  }
  return Out;
}

}  // namespace Fwsim
