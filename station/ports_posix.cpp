#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "ports.h"
#include "station_file.h"

namespace fs = std::filesystem;

namespace {

std::string ReadLine(const fs::path& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The USB device directory above a tty's sysfs device: the first parent that
// has an idVendor file. Empty for a port that is not on USB.
fs::path UsbDeviceDir(const std::string& ttyName)
{
    std::error_code ec;
    fs::path dir = fs::canonical(fs::path("/sys/class/tty") / ttyName / "device", ec);
    if (ec) {
        return {};
    }
    for (; !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
        if (fs::exists(dir / "idVendor", ec)) {
            return dir;
        }
    }
    return {};
}

std::string TtyName(const std::string& path)
{
    std::error_code ec;
    const fs::path device = fs::canonical(path, ec);
    return ec ? std::string() : device.filename().string();
}

}  // namespace

std::vector<UsbPort> ListUsbPorts()
{
    std::vector<UsbPort> ports;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator("/sys/class/tty", ec)) {
        const std::string name = e.path().filename().string();
        const fs::path usb = UsbDeviceDir(name);
        if (usb.empty() || !fs::exists("/dev/" + name, ec)) {
            continue;
        }
        UsbPort port;
        port.device = "/dev/" + name;
        port.serial = ReadLine(usb / "serial");
        ports.push_back(port);
    }
    for (const fs::directory_entry& e : fs::directory_iterator("/dev/serial/by-id", ec)) {
        const std::string target = TtyName(e.path().string());
        for (UsbPort& port : ports) {
            if (port.device == "/dev/" + target) {
                port.byId = e.path().string();
            }
        }
    }
    std::sort(ports.begin(), ports.end(), [](const UsbPort& a, const UsbPort& b) { return a.device < b.device; });
    return ports;
}

bool PortPresent(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

std::string AdapterSerial(const std::string& path)
{
    const std::string name = TtyName(path);
    if (name.empty()) {
        return {};
    }
    const fs::path usb = UsbDeviceDir(name);
    return usb.empty() ? std::string() : ReadLine(usb / "serial");
}

const char* const kSlotPortRule = "port must be a device path (/dev/ttyUSB0, /dev/serial/by-id/...), usb-serial: and "
                                  "the adapter's USB serial number, or \"auto\"";

bool SlotPortNameValid(const std::string& port)
{
    const std::string serial = UsbSerialOfPort(port);
    if (port.rfind(kUsbSerialPrefix, 0) == 0) {
        return !serial.empty() && std::none_of(serial.begin(), serial.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
        });
    }
    return !port.empty() && port[0] == '/';
}

std::string PortDevice(const std::string& port)
{
    return port;
}

PortLock::~PortLock()
{
    if (m_fd >= 0) {
        close(static_cast<int>(m_fd));
    }
}

bool PortLock::Take(const std::string& port, const std::string& owner, std::string* pError)
{
    std::error_code ec;
    fs::path device = fs::canonical(port, ec);
    if (ec) {
        device = fs::path(port).lexically_normal();  // not there yet: its name stands for it
    }
    std::string name = device.string();
    std::replace(name.begin(), name.end(), '/', '_');
    const fs::path lockPath = fs::temp_directory_path(ec) / ("zolk_station.port" + name + ".lock");
    int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0 && errno == EACCES) {
        // Made by another user: it can still be locked, not written.
        fd = open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    }
    if (fd < 0) {
        *pError = "cannot make the lock of the port " + port + " (" + lockPath.string() + "): " + strerror(errno);
        return false;
    }
    fchmod(fd, 0666);  // any user's station may lock it next
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        char holder[4096] = "";
        const ssize_t n = pread(fd, holder, sizeof holder - 1, 0);
        holder[n > 0 ? n : 0] = '\0';
        close(fd);
        if (error == EWOULDBLOCK) {
            *pError = "the port " + port + (device.string() != port ? " (" + device.string() + ")" : "") +
                      " is taken by another zolk_station" +
                      (holder[0] != '\0' ? std::string(" (station file ") + holder + ")" : std::string());
        } else {
            *pError = "cannot lock the port " + port + " (" + lockPath.string() + "): " + strerror(error);
        }
        return false;
    }
    if (ftruncate(fd, 0) == 0) {
        ssize_t unused = pwrite(fd, owner.data(), owner.size(), 0);
        (void)unused;
    }
    if (m_fd >= 0) {
        close(static_cast<int>(m_fd));
    }
    m_fd = fd;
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
    m_fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m_fd < 0) {
        *pError = "cannot open " + path + " for the reset pulse: " + strerror(errno);
        return false;
    }
    m_bit = line == ResetLine::Dtr ? TIOCM_DTR : TIOCM_RTS;
    // The open raised both lines: the other one goes down at once, so that
    // only the line of the pulse is up for its length (a fixture may wire
    // the other to a boot-mode pin). A port without modem lines refuses
    // both calls; the second one says so.
    int other = line == ResetLine::Dtr ? TIOCM_RTS : TIOCM_DTR;
    ioctl(static_cast<int>(m_fd), TIOCMBIC, &other);
    if (ioctl(static_cast<int>(m_fd), TIOCMBIS, &m_bit) != 0) {
        *pError = std::string("cannot set ") + (line == ResetLine::Dtr ? "DTR" : "RTS") + " on " + path + ": " +
                  strerror(errno);
        close(static_cast<int>(m_fd));
        m_fd = -1;
        return false;
    }
    return true;
}

bool LinePulse::End(std::string* pError)
{
    bool ok = true;
    if (ioctl(static_cast<int>(m_fd), TIOCMBIC, &m_bit) != 0) {
        *pError = std::string("cannot release the reset line: ") + strerror(errno);
        ok = false;
    }
    close(static_cast<int>(m_fd));
    m_fd = -1;
    return ok;
}
