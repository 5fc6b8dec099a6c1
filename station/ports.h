// The serial ports the station can see: the USB serial adapters present (for
// slots with port "auto" or "usb-serial:SERIAL"), whether a slot's port is
// there, the adapter's USB serial number for the record, and the reset pulse
// on a modem line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "station_file.h"

struct UsbPort {
    std::string device;  // /dev/ttyUSB0, COM3
    std::string byId;    // its stable name (/dev/serial/by-id/..., usb-serial:A1B2C3), empty when it has none
    std::string serial;  // the adapter's USB serial number, empty when unknown
};

// Every USB serial port present, by device name.
std::vector<UsbPort> ListUsbPorts();
// The port's device is there (a link is followed: a by-id name whose adapter
// is out is not).
bool PortPresent(const std::string& path);
// The USB serial number of the adapter behind the port; empty for a port
// that is not USB or whose adapter reports none.
std::string AdapterSerial(const std::string& path);
// A slot's port as the station file may name it besides "auto", and the
// rule said of one that is not.
bool SlotPortNameValid(const std::string& port);
extern const char* const kSlotPortRule;
// The device a run is given for a slot's port: the name itself, or on
// Windows the COM port that a usb-serial: or usb-location: name stands for.
std::string PortDevice(const std::string& port);

// A slot named by its adapter: "usb-serial:" and the adapter's USB serial
// number. Such a slot is on whatever device the kernel gives that adapter,
// and follows it across re-plugs and reboots.
extern const char kUsbSerialPrefix[];  // "usb-serial:"
// The serial number of a slot named by its adapter; empty for a path.
std::string UsbSerialOfPort(const std::string& port);

// A slot's port at a scan: its name (a path, or usb-serial:SERIAL) and, for
// a path, the device the path leads to now (links followed; empty when it
// leads nowhere).
struct SlotPortState {
    std::string name;
    std::string device;
};
struct PortScan {
    // Per slot, in order: the device its runs open now (a path slot's own
    // path), empty when its port is not there.
    std::vector<std::string> devices;
    // With auto: the names of the new slots for the adapters no slot has,
    // in the order of their devices: usb-serial:SERIAL for an adapter with a
    // serial number no other adapter present shares, else its by-id name or
    // its device.
    std::vector<std::string> added;
};
// Matches the USB ports present to the slots. An adapter goes to the slot
// named by its serial number, but never to two slots: a device a path slot
// names is that slot's, and of adapters that share a serial number the slot
// takes the first.
PortScan MatchPorts(const std::vector<SlotPortState>& slots, const std::vector<UsbPort>& usb, bool addNew);

// A port taken by this station: two stations (two station files) that name
// the same device, under any of its names, would fight over it, the second
// failing for ever with a busy port. The lock is a file in the temporary
// folder named after the device behind the port, held while the station
// runs; the system drops it when the station ends in any way.
class PortLock {
public:
    PortLock() = default;
    ~PortLock();
    PortLock(const PortLock&) = delete;
    PortLock& operator=(const PortLock&) = delete;

    // False when another station holds the port (*pError names its station
    // file) or the lock file cannot be made (*pError says why).
    bool Take(const std::string& port, const std::string& owner, std::string* pError);

private:
    intptr_t m_fd = -1;  // a descriptor, or on Windows the lock file's HANDLE
};

// A pulse on DTR or RTS: the line is asserted at Begin and released at End,
// the other line held down meanwhile (the open raises both). The port is
// opened without waiting for a carrier and is closed at End.
class LinePulse {
public:
    LinePulse() = default;
    ~LinePulse();
    LinePulse(const LinePulse&) = delete;
    LinePulse& operator=(const LinePulse&) = delete;

    bool Begin(const std::string& path, ResetLine line, std::string* pError);
    bool End(std::string* pError);
    bool Active() const { return m_fd != -1; }

private:
    intptr_t m_fd = -1;  // a descriptor, or on Windows the port's HANDLE
    int m_bit = 0;
};
