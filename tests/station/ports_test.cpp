// Which device each slot's runs open and which new slots `auto` makes, from
// the USB ports present: slots named by their adapter follow it to any
// ttyUSB number, and no device ever goes to two slots.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/case_name.h"
#include "ports.h"

namespace {

struct Case {
    const char* name;
    std::vector<SlotPortState> slots;
    std::vector<UsbPort> usb;  // device, by-id name, serial number
    bool addNew;
    std::vector<std::string> devices;
    std::vector<std::string> added;
};

class MatchPortsTable : public ::testing::TestWithParam<Case> {};

TEST_P(MatchPortsTable, DevicesAndNewSlots)
{
    const Case& c = GetParam();
    const PortScan scan = MatchPorts(c.slots, c.usb, c.addNew);
    EXPECT_EQ(scan.devices, c.devices);
    EXPECT_EQ(scan.added, c.added);
}

const Case kCases[] = {
    {"AutoNamesAdaptersBySerialNumber", {}, {{"/dev/ttyUSB0", "", "A1"}, {"/dev/ttyUSB1", "", "B2"}}, true, {},
     {"usb-serial:A1", "usb-serial:B2"}},
    // Another adapter took the number the slot's adapter had; the slot's
    // adapter came back on a new one.
    {"ReplugOnAnotherNumber",
     {{"usb-serial:B2", ""}},
     {{"/dev/ttyUSB1", "", "G"}, {"/dev/ttyUSB3", "", "B2"}},
     true,
     {"/dev/ttyUSB3"},
     {"usb-serial:G"}},
    {"AdapterOutLeavesTheSlotWithoutDevice", {{"usb-serial:B2", ""}}, {{"/dev/ttyUSB1", "", "G"}}, false, {""}, {}},
    // Clones that share one serial number cannot be told apart by it.
    {"SharedSerialNumberNamesByDevice", {}, {{"/dev/ttyUSB0", "", "S"}, {"/dev/ttyUSB1", "", "S"}}, true, {},
     {"/dev/ttyUSB0", "/dev/ttyUSB1"}},
    {"SharedSerialNumberSlotTakesTheFirst",
     {{"usb-serial:S", ""}},
     {{"/dev/ttyUSB0", "", "S"}, {"/dev/ttyUSB1", "", "S"}},
     true,
     {"/dev/ttyUSB0"},
     {"/dev/ttyUSB1"}},
    {"NoSerialNumberTakesTheByIdName", {}, {{"/dev/ttyUSB0", "/dev/serial/by-id/usb-X-if00-port0", ""}}, true, {},
     {"/dev/serial/by-id/usb-X-if00-port0"}},
    // A path (here a link) names the device: the serial-number slot of the
    // same adapter does not take it too.
    {"PathSlotKeepsItsDevice",
     {{"/dev/serial/by-id/usb-A1-if00-port0", "/dev/ttyUSB0"}, {"usb-serial:A1", ""}},
     {{"/dev/ttyUSB0", "/dev/serial/by-id/usb-A1-if00-port0", "A1"}},
     true,
     {"/dev/serial/by-id/usb-A1-if00-port0", ""},
     {}},
    {"PathSlotWhosePortIsOut", {{"/dev/ttyUSB5", ""}}, {{"/dev/ttyUSB0", "", "A1"}}, true, {""}, {"usb-serial:A1"}},
    {"NonUsbPathSlot", {{"/dev/ttyS0", "/dev/ttyS0"}}, {}, true, {"/dev/ttyS0"}, {}},
    {"WithoutAutoNoNewSlots", {{"usb-serial:B2", ""}}, {{"/dev/ttyUSB0", "", "A1"}}, false, {""}, {}},
};

INSTANTIATE_TEST_SUITE_P(Ports, MatchPortsTable, ::testing::ValuesIn(kCases), CaseName());

}  // namespace
