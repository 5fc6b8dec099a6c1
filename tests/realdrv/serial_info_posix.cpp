// The guest's view of a serial port's driver state, for the real-driver
// stage: the serial flags (low latency among them), whether the device
// carries the exclusive mark, and the UART clock of an 8250 port.
//
//   realdrv_serial flags DEVICE          prints "flags 0xN" and "low_latency yes|no"
//   realdrv_serial exclusive DEVICE      prints "exclusive yes|no"
//   realdrv_serial low-latency DEVICE on|off   sets or clears the driver's low latency
//   realdrv_serial baud-base DEVICE N    sets the UART's base speed (8250: clock / 16)
//
// The device is opened without waiting for the modem lines and is left
// otherwise as it is; the stage runs it as root, which the exclusive mark
// does not keep out.
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int Usage()
{
    std::fprintf(stderr,
                 "usage: realdrv_serial flags DEVICE\n"
                 "       realdrv_serial exclusive DEVICE\n"
                 "       realdrv_serial low-latency DEVICE on|off\n"
                 "       realdrv_serial baud-base DEVICE N\n");
    return 2;
}

int Failed(const char* what, const char* device)
{
    std::fprintf(stderr, "realdrv_serial: %s %s: %s\n", what, device, std::strerror(errno));
    return 1;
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
    } else {
        status = Usage();
    }
    close(fd);
    return status;
}
