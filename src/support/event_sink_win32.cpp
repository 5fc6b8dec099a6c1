// The event sink on Windows: the C run-time's descriptors (_open, _write),
// so that fd:N names a descriptor the way it does on POSIX.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>

#include "support/event_sink.h"
#include "support/os_file.h"

// Creates path, or truncates it to empty, for writing only. Binary mode writes line ends exactly
// as given, and _O_NOINHERIT keeps the descriptor out of child processes. On failure *fd is
// negative and *reason holds errno's text.
bool OpenEventFile(const char* path, int* fd, std::string* reason)
{
    *fd = _open(path, _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
    if (*fd < 0) {
        *reason = ErrnoText(errno);
        return false;
    }
    return true;
}

bool EventDescriptorOpen(int fd, std::string* reason)
{
    // _get_osfhandle gives -1 for a number the C run-time has no open descriptor for, so fd:N
    // naming nothing open is refused with EBADF's text.
    if (fd < 0 || _get_osfhandle(fd) == -1) {
        *reason = ErrnoText(EBADF);
        return false;
    }
    return true;
}

bool WriteEventText(int fd, const std::string& text, std::string* reason)
{
    size_t done = 0;
    while (done < text.size()) {
        const size_t left = text.size() - done;
        // _write counts in unsigned int and returns int, so each piece is capped at INT_MAX.
        const unsigned int piece = left > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<unsigned int>(left);
        const int n = _write(fd, text.data() + done, piece);
        // A zero-byte write would repeat forever; it fails with EIO's text instead.
        if (n <= 0) {
            *reason = ErrnoText(n < 0 ? errno : EIO);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

void CloseEventDescriptor(int fd)
{
    _close(fd);
}
