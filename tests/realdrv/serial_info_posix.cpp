// The guest's view of a serial port's driver state, for the real-driver
// stage: the serial flags (low latency among them), whether the device
// carries the exclusive mark, the UART clock of an 8250 port, and the modem
// lines DTR and RTS as another program drives them.
//
//   realdrv_serial flags DEVICE          prints "flags 0xN" and "low_latency yes|no"
//   realdrv_serial exclusive DEVICE      prints "exclusive yes|no"
//   realdrv_serial low-latency DEVICE on|off   sets or clears the driver's low latency
//   realdrv_serial baud-base DEVICE N    sets the UART's base speed (8250: clock / 16)
//   realdrv_serial modem-watch DEVICE SECONDS CHANGES
//       lowers DTR and RTS (the open raised them), prints "T DTR RTS GAP" (T
//       in seconds since boot, as /proc/uptime counts; DTR and RTS 0 or 1;
//       GAP the longest time in ms between two readings since the last line,
//       which is long when the machine stood still) and again at each change
//       of the two lines, reading them every 2 ms, until SECONDS passed, DTR
//       changed CHANGES times or the device went.
//       This program's open stays: later programs' closes do not drop the
//       lines, so a pulse shows only the lines its program set.
//
// The device is opened without waiting for the modem lines and is left
// otherwise as it is; the stage runs it as root, which the exclusive mark
// does not keep out.
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

int Usage()
{
    std::fprintf(stderr,
                 "usage: realdrv_serial flags DEVICE\n"
                 "       realdrv_serial exclusive DEVICE\n"
                 "       realdrv_serial low-latency DEVICE on|off\n"
                 "       realdrv_serial baud-base DEVICE N\n"
                 "       realdrv_serial modem-watch DEVICE SECONDS CHANGES\n");
    return 2;
}

int Failed(const char* what, const char* device)
{
    std::fprintf(stderr, "realdrv_serial: %s %s: %s\n", what, device, std::strerror(errno));
    return 1;
}

double BootSeconds()
{
    timespec t {};
    clock_gettime(CLOCK_BOOTTIME, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

int ModemWatch(int fd, const char* device, double seconds, int changes)
{
    int lines = TIOCM_DTR | TIOCM_RTS;
    if (ioctl(fd, TIOCMBIC, &lines) != 0) {
        return Failed("TIOCMBIC", device);
    }
    const double end = BootSeconds() + seconds;
    int last = -1;
    int seen = 0;
    double previous = BootSeconds();
    double gap = 0;
    while (seen < changes && BootSeconds() < end) {
        int state = 0;
        if (ioctl(fd, TIOCMGET, &state) != 0) {
            std::printf("%.3f gone\n", BootSeconds());
            return 0;
        }
        const double now = BootSeconds();
        gap = std::max(gap, now - previous);
        previous = now;
        state &= TIOCM_DTR | TIOCM_RTS;
        if (state != last) {
            seen += last >= 0 && ((state ^ last) & TIOCM_DTR) != 0 ? 1 : 0;
            last = state;
            std::printf("%.3f %d %d %d\n", now, (state & TIOCM_DTR) != 0 ? 1 : 0, (state & TIOCM_RTS) != 0 ? 1 : 0,
                        static_cast<int>(gap * 1000));
            std::fflush(stdout);
            gap = 0;
        }
        const timespec pause {0, 2000000};
        nanosleep(&pause, nullptr);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        return Usage();
    }
    const std::string command = argv[1];
    const char* device = argv[2];
    const int fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return Failed("cannot open", device);
    }
    int status = 0;
    serial_struct serial {};
    if (command == "flags" && argc == 3) {
        if (ioctl(fd, TIOCGSERIAL, &serial) != 0) {
            status = Failed("TIOCGSERIAL", device);
        } else {
            std::printf("flags 0x%x\nlow_latency %s\n", static_cast<unsigned>(serial.flags),
                        (serial.flags & ASYNC_LOW_LATENCY) != 0 ? "yes" : "no");
        }
    } else if (command == "exclusive" && argc == 3) {
        int marked = 0;
        if (ioctl(fd, TIOCGEXCL, &marked) != 0) {
            status = Failed("TIOCGEXCL", device);
        } else {
            std::printf("exclusive %s\n", marked != 0 ? "yes" : "no");
        }
    } else if (command == "low-latency" && argc == 4 && (std::strcmp(argv[3], "on") == 0 ||
                                                         std::strcmp(argv[3], "off") == 0)) {
        if (ioctl(fd, TIOCGSERIAL, &serial) != 0) {
            status = Failed("TIOCGSERIAL", device);
        } else {
            if (std::strcmp(argv[3], "on") == 0) {
                serial.flags |= ASYNC_LOW_LATENCY;
            } else {
                serial.flags &= ~ASYNC_LOW_LATENCY;
            }
            if (ioctl(fd, TIOCSSERIAL, &serial) != 0) {
                status = Failed("TIOCSSERIAL", device);
            }
        }
    } else if (command == "baud-base" && argc == 4) {
        if (ioctl(fd, TIOCGSERIAL, &serial) != 0) {
            status = Failed("TIOCGSERIAL", device);
        } else {
            serial.baud_base = std::atoi(argv[3]);
            serial.custom_divisor = 0;
            if (ioctl(fd, TIOCSSERIAL, &serial) != 0 || ioctl(fd, TIOCGSERIAL, &serial) != 0) {
                status = Failed("TIOCSSERIAL", device);
            } else {
                std::printf("baud_base %d\n", serial.baud_base);
            }
        }
    } else if (command == "modem-watch" && argc == 5) {
        status = ModemWatch(fd, device, std::atof(argv[3]), std::atoi(argv[4]));
    } else {
        status = Usage();
    }
    close(fd);
    return status;
}
