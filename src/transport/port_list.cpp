// The port list on every platform: order, clean-up of the device's own
// strings, the lines printed, the choice of --port auto and link resolution.
#include "transport/port_list.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "support/logger.h"
#include "transport/serial_port.h"

namespace {

namespace fs = std::filesystem;

// Strings of a USB device come from the device itself: a control character
// in them would reach the terminal as an escape sequence.
void CleanText(std::string* text)
{
    for (char& c : *text) {
        const auto byte = static_cast<unsigned char>(c);
        // DEL and the C0 range become '?', but bytes from 0x80 up pass through, so multibyte UTF-8
        // names stay readable.
        if (byte < 0x20 || byte == 0x7F) {
            c = '?';
        }
    }
}

void CleanPort(SerialPortInfo* port)
{
    for (std::string* text : {&port->device, &port->link, &port->description, &port->driver, &port->vendorId,
                              &port->productId, &port->maker, &port->product, &port->serial}) {
        CleanText(text);
    }
}

bool IsDigit(char c)
{
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// The number written at *pos, without its leading zeros; *pos moves past it.
std::string_view NumberAt(std::string_view text, size_t* pos)
{
    size_t end = *pos;
    while (end < text.size() && IsDigit(text[end])) {
        ++end;
    }
    size_t first = *pos;
    // Leading zeros are dropped so the length test below compares values, and "ttyS01" and "ttyS1"
    // count as equal.
    while (first < end && text[first] == '0') {
        ++first;
    }
    *pos = end;
    return text.substr(first, end - first);
}

// Device names in the order a person counts them: ttyS2 before ttyS10,
// COM3 before COM10.
bool NaturalLess(std::string_view a, std::string_view b)
{
    size_t i = 0;
    size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (IsDigit(a[i]) && IsDigit(b[j])) {
            const std::string_view na = NumberAt(a, &i);
            const std::string_view nb = NumberAt(b, &j);
            // With leading zeros gone, a longer digit run is the larger number: ttyS10 gives "10"
            // against "2", so ttyS2 sorts first.
            if (na.size() != nb.size()) {
                return na.size() < nb.size();
            }
            // Digit runs of equal length compare as text in the same order as their values.
            if (na != nb) {
                return na < nb;
            }
        } else if (a[i] != b[j]) {
            // Bytes compare unsigned, so the order does not depend on whether char is signed.
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        } else {
            ++i;
            ++j;
        }
    }
    // Whatever is left after a common start decides the order, and the shorter one comes first:
    // "COM" against "COM1" leaves 0 against 1 byte, so "COM" is less.
    return a.size() - i < b.size() - j;
}

std::string UsbIds(const SerialPortInfo& port)
{
    return "usb " + port.vendorId + ":" + port.productId;
}

std::vector<const SerialPortInfo*> UsbPorts(const std::vector<SerialPortInfo>& ports)
{
    std::vector<const SerialPortInfo*> usb;
    for (const SerialPortInfo& port : ports) {
        if (port.isUsb) {
            usb.push_back(&port);
        }
    }
    return usb;
}

// What the device is, in a few words; empty when nothing is known.
std::string ShortName(const SerialPortInfo& port)
{
    if (!port.product.empty()) {
        return port.product;
    }
    if (!port.description.empty()) {
        return port.description;
    }
    // The USB ids are the last resort, so a USB adapter with no strings still gets a name.
    return port.isUsb ? UsbIds(port) : std::string();
}

}  // namespace

std::vector<SerialPortInfo> ListSerialPorts(const std::string& root)
{
    std::vector<SerialPortInfo> ports = ListPlatformSerialPorts(root);
    for (SerialPortInfo& port : ports) {
        CleanPort(&port);
    }
    // Sorting happens after cleaning, so it orders the device names exactly as they will be
    // printed.
    std::sort(ports.begin(), ports.end(),
              [](const SerialPortInfo& a, const SerialPortInfo& b) { return NaturalLess(a.device, b.device); });
    return ports;
}

std::string PortLine(const SerialPortInfo& port)
{
    std::string line = port.device;
    if (!port.description.empty()) {
        line += "  " + port.description;
    }
    if (port.isUsb) {
        line += "  " + UsbIds(port);
        if (!port.maker.empty()) {
            line += " \"" + port.maker + "\"";
        }
        if (!port.product.empty()) {
            line += " \"" + port.product + "\"";
        }
        if (!port.serial.empty()) {
            line += " serial " + port.serial;
        }
    }
    if (!port.link.empty()) {
        line += "  (" + port.link + ")";
    }
    return line;
}

std::string PortShortLine(const SerialPortInfo& port)
{
    const std::string name = ShortName(port);
    // A port with nothing known about it shows only its device name.
    return name.empty() ? port.device : port.device + "  " + name;
}

bool PrintPortList(const std::vector<SerialPortInfo>& ports)
{
    // An empty list is reported as an error and returns false.
    if (ports.empty()) {
        LOG_HERE(LOG_ERROR, "No serial port found\n");
        return false;
    }
    for (const SerialPortInfo& port : ports) {
        LOG_HERE(LOG_BARE, "%s\n", PortLine(port).c_str());
    }
    return true;
}

void PrintPortsBeforePrompt(const std::vector<SerialPortInfo>& ports)
{
    if (ports.empty()) {
        LOG_HERE(LOG_INFO, "No serial port found\n");
        return;
    }
    LOG_HERE(LOG_INFO, "Serial ports:\n");
    for (const SerialPortInfo& port : ports) {
        LOG_HERE(LOG_BARE, "  %s\n", PortShortLine(port).c_str());
    }
}

bool ChooseAutoPort(const std::vector<SerialPortInfo>& ports, std::string* device)
{
    const std::vector<const SerialPortInfo*> usb = UsbPorts(ports);
    // Only USB ports count here, so one USB adapter next to built-in ttyS ports is still picked on
    // its own.
    if (usb.size() == 1) {
        const SerialPortInfo& port = *usb.front();
        const std::string name = ShortName(port);
        // On Windows the device is "COM3", opened as \\.\COM3.
        const std::string open = CSerialPort::DeviceNameForText(port.device.c_str());
        *device = open.empty() ? port.device : open;
        if (name.empty()) {
            LOG_HERE(LOG_DETAIL, "Port auto: %s\n", port.device.c_str());
        } else {
            LOG_HERE(LOG_DETAIL, "Port auto: %s (%s)\n", port.device.c_str(), name.c_str());
        }
        return true;
    }
    if (usb.empty()) {
        LOG_HERE(LOG_ERROR,
                 "Port auto: no USB serial port found - give the port with --port [port]\n");
    } else {
        LOG_HERE(LOG_ERROR,
                 "Port auto: %lu USB serial ports found - choose one with --port [port]\n",
                 static_cast<unsigned long>(usb.size()));
    }
    // The full list, including ports that are not USB, is shown so the user can pick one for
    // --port.
    for (const SerialPortInfo& port : ports) {
        LOG_HERE(LOG_BARE, "%s\n", PortLine(port).c_str());
    }
    return false;
}

std::string ResolvePortLink(const std::string& name)
{
    std::error_code ec;
    // An error (for example a missing path) leaves is_symlink false, so the name comes back
    // unchanged.
    if (!fs::is_symlink(fs::path(name), ec)) {
        return name;
    }
    // canonical follows every link in a chain, so a link that points to another link still ends at
    // the device itself.
    const fs::path target = fs::canonical(fs::path(name), ec);
    if (ec) {
        return name;  // the open names the missing device
    }
    const std::string device = target.string();
    LOG_HERE(LOG_DETAIL, "Port %s links to %s\n", name.c_str(), device.c_str());
    return device;
}
