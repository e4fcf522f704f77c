// The node keywords in their fixed order, each with its parser.
#include "DevicePathText/NodeParsers.h"

namespace DevicePathText {

// Each entry pairs a keyword with the parser given that node's argument text. constinit makes the
// table constant-initialized, so it is ready before any dynamic initializer runs. The last entry,
// with keyword and parser both null, ends the table; new entries go before it, keeping the fixed
// order.
constinit const NodeKeywordEntry NodeKeywordTable[] = {
    {u"Path", PathNodeFromText},
    {u"HardwarePath", HardwarePathNodeFromText},
    {u"Pci", PciNodeFromText},
    {u"PcCard", PcCardNodeFromText},
    {u"MemoryMapped", MemoryMappedNodeFromText},
    {u"VenHw", VenHwNodeFromText},
    {u"Ctrl", CtrlNodeFromText},
    {u"BMC", BmcNodeFromText},
    {u"AcpiPath", AcpiPathNodeFromText},
    {u"Acpi", AcpiNodeFromText},
    {u"PciRoot", PciRootNodeFromText},
    {u"PcieRoot", PcieRootNodeFromText},
    {u"Floppy", FloppyNodeFromText},
    {u"Keyboard", KeyboardNodeFromText},
    {u"Serial", SerialNodeFromText},
    {u"ParallelPort", ParallelPortNodeFromText},
    {u"AcpiEx", AcpiExNodeFromText},
    {u"AcpiExp", AcpiExpNodeFromText},
    {u"AcpiAdr", AcpiAdrNodeFromText},
    {u"Msg", MsgNodeFromText},
    {u"MediaPath", MediaPathNodeFromText},
    {u"BbsPath", BbsPathNodeFromText},
    {nullptr, nullptr},
};

}  // namespace DevicePathText
