// The matching of USB ports to slots, the same on every platform: the
// platform's file lists the ports and reads their serial numbers.
#include "ports.h"

#include <algorithm>

const char kUsbSerialPrefix[] = "usb-serial:";

std::string UsbSerialOfPort(const std::string& port)
{
    const std::string prefix = kUsbSerialPrefix;
    return port.rfind(prefix, 0) == 0 ? port.substr(prefix.size()) : std::string();
}

PortScan MatchPorts(const std::vector<SlotPortState>& slots, const std::vector<UsbPort>& usb, bool addNew)
{
    PortScan scan;
    std::vector<bool> taken(usb.size(), false);
    // Path slots first: the device a path names is that slot's.
    for (const SlotPortState& slot : slots) {
        const bool bySerial = !UsbSerialOfPort(slot.name).empty();
        scan.devices.push_back(bySerial || slot.device.empty() ? std::string() : slot.name);
        for (size_t i = 0; i < usb.size() && !bySerial; ++i) {
            taken[i] = taken[i] || (!slot.device.empty() && usb[i].device == slot.device);
        }
    }
    for (size_t n = 0; n < slots.size(); ++n) {
        const std::string serial = UsbSerialOfPort(slots[n].name);
        for (size_t i = 0; i < usb.size() && !serial.empty(); ++i) {
            if (!taken[i] && usb[i].serial == serial) {
                taken[i] = true;
                scan.devices[n] = usb[i].device;
                break;
            }
        }
    }
    if (!addNew) {
        return scan;
    }
    for (size_t i = 0; i < usb.size(); ++i) {
        if (taken[i]) {
            continue;
        }
        const UsbPort& p = usb[i];
        const auto sameSerial = [&p](const UsbPort& other) { return other.serial == p.serial; };
        const std::string byName = std::string(kUsbSerialPrefix) + p.serial;
        const auto named = [&byName](const SlotPortState& s) { return s.name == byName; };
        if (!p.serial.empty() && std::count_if(usb.begin(), usb.end(), sameSerial) == 1 &&
            std::none_of(slots.begin(), slots.end(), named)) {
            scan.added.push_back(byName);
        } else {
            // A stable name that is itself a serial number's would name two
            // slots alike.
            scan.added.push_back(p.byId.empty() || !UsbSerialOfPort(p.byId).empty() ? p.device : p.byId);
        }
    }
    return scan;
}
