// The hold descriptor on POSIX: poll(2) and read(2).
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "support/hold_gate.h"
#include "support/os_file.h"

bool HoldDescriptorReadable(int fd, std::string* reason)
{
    // F_GETFL fails for a descriptor that is not open. A negative fd skips the call and reports
    // EBADF's text.
    const int flags = fd < 0 ? -1 : fcntl(fd, F_GETFL);
    if (flags < 0) {
        *reason = ErrnoText(fd < 0 ? EBADF : errno);
        return false;
    }
    // A write-only descriptor could never deliver the go byte; read-only and read-write
    // descriptors pass.
    if ((flags & O_ACCMODE) == O_WRONLY) {
        *reason = "it is open for writing only";
        return false;
    }
    return true;
}

HoldAnswer WaitOnHold(int fd, int waitMs, std::string* reason)
{
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, waitMs);
    // A timeout or a signal interrupting poll both mean no byte yet; the caller may wait again.
    if (ready == 0 || (ready < 0 && errno == EINTR)) {
        return HoldAnswer::kNothingYet;
    }
    if (ready < 0) {
        *reason = ErrnoText(errno);
        return HoldAnswer::kFailed;
    }
    char byte = 0;
    ssize_t n;
    do {
        n = read(fd, &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1) {
        return HoldAnswer::kGo;
    }
    // End of file: the writer closed its end or ended, so no go will come.
    if (n == 0) {
        return HoldAnswer::kClosed;
    }
    // On a non-blocking descriptor, EAGAIN after a ready poll means the byte is gone; this is
    // reported as nothing yet, not a failure.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return HoldAnswer::kNothingYet;
    }
    *reason = ErrnoText(errno);
    return HoldAnswer::kFailed;
}
