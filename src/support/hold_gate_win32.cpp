// The hold descriptor on Windows: a C run-time descriptor (as --events
// fd:N), whose handle is a pipe the parent holds the other end of, or a file.
#include "support/win32_api.h"

#include <io.h>

#include <cerrno>

#include "support/hold_gate.h"
#include "support/os_file.h"

bool HoldDescriptorReadable(int fd, std::string* reason)
{
    if (fd < 0 || _get_osfhandle(fd) == -1) {
        *reason = ErrnoText(EBADF);
        return false;
    }
    return true;
}

HoldAnswer WaitOnHold(int fd, int waitMs, std::string* reason)
{
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE) {
        *reason = ErrnoText(EBADF);
        return HoldAnswer::kFailed;
    }
    if (GetFileType(handle) == FILE_TYPE_PIPE) {
        // A pipe cannot be waited on with a bound: look at it every few
        // milliseconds until a byte is there or the writer is gone.
        for (int waited = 0;; waited += 10) {
            DWORD available = 0;
            if (!PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr)) {
                if (GetLastError() == ERROR_BROKEN_PIPE) {
                    return HoldAnswer::kClosed;
                }
                *reason = Win32ErrorText(GetLastError(), true);
                return HoldAnswer::kFailed;
            }
            if (available > 0) {
                break;
            }
            if (waited >= waitMs) {
                return HoldAnswer::kNothingYet;
            }
            Sleep(10);
        }
    }
    char byte = 0;
    const int n = _read(fd, &byte, 1);
    if (n == 1) {
        return HoldAnswer::kGo;
    }
    if (n == 0) {
        return HoldAnswer::kClosed;
    }
    *reason = ErrnoText(errno);
    return HoldAnswer::kFailed;
}
