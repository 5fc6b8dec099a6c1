// The station's serial ports on Windows: COM names, and USB adapters named
// by their serial number or by where they are plugged in, looked up in the
// port list SetupAPI gives (the same reading as zolk_qex --list-ports; the
// station compiles that one file, it links nothing of zolk_qex). The reset
// pulse is EscapeCommFunction on the open port.
#include "ports.h"

#include <windows.h>

#include <cctype>
#include <mutex>
#include <thread>

#include "station_file.h"
#include "transport/port_list.h"

namespace {

const char kSerialPrefix[] = "usb-serial:";
const char kLocationPrefix[] = "usb-location:";

bool StartsWith(const std::string& text, const char* prefix)
{
    return text.rfind(prefix, 0) == 0;
}

bool IsComName(const std::string& port)
{
    if (port.size() < 4 || (port.compare(0, 3, "COM") != 0 && port.compare(0, 3, "com") != 0)) {
        return false;
    }
    for (size_t i = 3; i < port.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(port[i]))) {
            return false;
        }
    }
    return port[3] != '0';
}

std::string Upper(std::string text)
{
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// The USB adapter a slot's port names, or nullptr.
const SerialPortInfo* Find(const std::vector<SerialPortInfo>& ports, const std::string& port)
{
    for (const SerialPortInfo& p : ports) {
        if (!p.isUsb) {
            continue;
        }
        if ((StartsWith(port, kSerialPrefix) && !p.serial.empty() && p.serial == port.substr(sizeof kSerialPrefix - 1)) ||
            (StartsWith(port, kLocationPrefix) && !p.location.empty() &&
             p.location == port.substr(sizeof kLocationPrefix - 1)) ||
            (IsComName(port) && Upper(p.device) == Upper(port))) {
            return &p;
        }
    }
    return nullptr;
}

// SetupAPI's port list, read again every second by a thread of its own: a
// reading takes from milliseconds to seconds (wine: about two), and the
// station's loop must not wait for it. Until the first reading is done the
// list is empty (a usb-serial: slot shows idle for that moment).
std::vector<SerialPortInfo> CurrentPorts()
{
    static std::mutex lock;
    static std::vector<SerialPortInfo> ports;
    static std::once_flag started;
    std::call_once(started, [] {
        std::thread([] {
            for (;;) {
                std::vector<SerialPortInfo> fresh = ListPlatformSerialPorts("");
                {
                    std::lock_guard<std::mutex> guard(lock);
                    ports.swap(fresh);
                }
                Sleep(1000);
            }
        }).detach();
    });
    std::lock_guard<std::mutex> guard(lock);
    return ports;
}

}  // namespace

const char* const kSlotPortRule =
    "port must be a COM port (COM3), an adapter's usb-serial:NUMBER or usb-location:PLACE, or \"auto\"";

bool SlotPortNameValid(const std::string& port)
{
    return IsComName(port) || (StartsWith(port, kSerialPrefix) && port.size() > sizeof kSerialPrefix - 1) ||
           (StartsWith(port, kLocationPrefix) && port.size() > sizeof kLocationPrefix - 1);
}

std::vector<UsbPort> ListUsbPorts()
{
    std::vector<UsbPort> ports;
    for (const SerialPortInfo& p : CurrentPorts()) {
        if (!p.isUsb) {
            continue;
        }
        UsbPort port;
        port.device = p.device;
        port.serial = p.serial;
        port.byId = p.serial.empty() ? std::string() : kSerialPrefix + p.serial;
        ports.push_back(port);
    }
    return ports;
}

bool PortPresent(const std::string& port)
{
    if (IsComName(port)) {
        // The COM name is in the DOS device table while its device is
        // there. wine keeps the COM ports of its prefix outside that table:
        // there a port whose device is there answers the attributes query
        // with "invalid parameter" (a device, not a file), one that is not
        // with "not found" or "bad device type". Nothing is opened: an open
        // would raise DTR and could reset the board in the fixture.
        wchar_t target[512];
        const std::wstring name(port.begin(), port.end());
        if (QueryDosDeviceW(name.c_str(), target, sizeof target / sizeof target[0]) != 0) {
            return true;
        }
        return GetFileAttributesW((L"\\\\.\\" + name).c_str()) == INVALID_FILE_ATTRIBUTES &&
               GetLastError() == ERROR_INVALID_PARAMETER;
    }
    return Find(CurrentPorts(), port) != nullptr;
}

std::string PortDevice(const std::string& port)
{
    if (IsComName(port)) {
        return port;
    }
    const std::vector<SerialPortInfo> ports = CurrentPorts();
    const SerialPortInfo* p = Find(ports, port);
    return p != nullptr ? p->device : port;
}

std::string AdapterSerial(const std::string& port)
{
    if (StartsWith(port, kSerialPrefix)) {
        return port.substr(sizeof kSerialPrefix - 1);
    }
    const std::vector<SerialPortInfo> ports = CurrentPorts();
    const SerialPortInfo* p = Find(ports, port);
    return p != nullptr ? p->serial : std::string();
}

PortLock::~PortLock()
{
    if (m_fd != -1) {
        CloseHandle(reinterpret_cast<HANDLE>(m_fd));
    }
}

bool PortLock::Take(const std::string& port, const std::string& owner, std::string* pError)
{
    // The lock is the lock file opened for writing with no write sharing:
    // a second station's open fails while this one runs; the holder's
    // station file can still be read.
    const std::string device = Upper(PortDevice(port));
    std::string name;
    for (const char c : device) {
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    char folder[MAX_PATH + 1] = "";
    const DWORD n = GetTempPathA(sizeof folder, folder);
    const std::string path = std::string(n > 0 && n <= MAX_PATH ? folder : ".\\") + "zolk_station.port_" + name + ".lock";
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_SHARING_VIOLATION) {
            std::string holder;
            HANDLE r = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (r != INVALID_HANDLE_VALUE) {
                char text[4096];
                DWORD got = 0;
                if (ReadFile(r, text, sizeof text - 1, &got, nullptr)) {
                    holder.assign(text, got);
                }
                CloseHandle(r);
            }
            *pError = "the port " + port + (device != Upper(port) ? " (" + device + ")" : "") +
                      " is taken by another zolk_station" + (holder.empty() ? "" : " (station file " + holder + ")");
        } else {
            *pError = "cannot lock the port " + port + " (" + path + "): system error " + std::to_string(error);
        }
        return false;
    }
    SetEndOfFile(h);
    DWORD written = 0;
    WriteFile(h, owner.data(), static_cast<DWORD>(owner.size()), &written, nullptr);
    FlushFileBuffers(h);
    if (m_fd != -1) {
        CloseHandle(reinterpret_cast<HANDLE>(m_fd));
    }
    m_fd = reinterpret_cast<intptr_t>(h);
    return true;
}

LinePulse::~LinePulse()
{
    if (m_fd != -1) {
        std::string unused;
        End(&unused);
    }
}

bool LinePulse::Begin(const std::string& path, ResetLine line, std::string* pError)
{
    const std::string device = PortDevice(path);
    const std::wstring name = L"\\\\.\\" + std::wstring(device.begin(), device.end());
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *pError = "cannot open " + device + " for the reset pulse: system error " + std::to_string(GetLastError());
        return false;
    }
    m_bit = line == ResetLine::Dtr ? CLRDTR : CLRRTS;
    if (!EscapeCommFunction(h, line == ResetLine::Dtr ? SETDTR : SETRTS)) {
        *pError = std::string("cannot set ") + (line == ResetLine::Dtr ? "DTR" : "RTS") + " on " + device +
                  ": system error " + std::to_string(GetLastError());
        CloseHandle(h);
        return false;
    }
    m_fd = reinterpret_cast<intptr_t>(h);
    return true;
}

bool LinePulse::End(std::string* pError)
{
    HANDLE h = reinterpret_cast<HANDLE>(m_fd);
    bool ok = true;
    if (!EscapeCommFunction(h, static_cast<DWORD>(m_bit))) {
        *pError = "cannot release the reset line: system error " + std::to_string(GetLastError());
        ok = false;
    }
    CloseHandle(h);
    m_fd = -1;
    return ok;
}
