// The event sink on POSIX: open(2) and write(2).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "support/event_sink.h"
#include "support/os_file.h"

namespace {

// SIGPIPE blocked for the span of one write: a reader that is gone gives
// EPIPE instead of ending the process. A SIGPIPE the write raised is taken
// off again, so that it is not delivered once the mask is restored; one that
// was pending before stays pending.
class PipeSignalBlock {
public:
    PipeSignalBlock()
    {
        sigemptyset(&m_pipe);
        sigaddset(&m_pipe, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        m_wasPending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
        m_blocked = sigprocmask(SIG_BLOCK, &m_pipe, &m_previous) == 0;
    }
    ~PipeSignalBlock()
    {
        if (!m_blocked) {
            return;
        }
        if (m_raised && !m_wasPending) {
            const timespec none{0, 0};
            while (sigtimedwait(&m_pipe, nullptr, &none) < 0 && errno == EINTR) {
            }
        }
        sigprocmask(SIG_SETMASK, &m_previous, nullptr);
    }
    PipeSignalBlock(const PipeSignalBlock&) = delete;
    PipeSignalBlock& operator=(const PipeSignalBlock&) = delete;

    void NoteBrokenPipe() { m_raised = true; }

private:
    sigset_t m_pipe;
    sigset_t m_previous;
    bool m_wasPending = false;
    bool m_blocked = false;
    bool m_raised = false;
};

}  // namespace

bool OpenEventFile(const char* path, int* fd, std::string* reason)
{
    *fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (*fd < 0) {
        *reason = ErrnoText(errno);
        return false;
    }
    return true;
}

bool EventDescriptorOpen(int fd, std::string* reason)
{
    if (fd < 0 || fcntl(fd, F_GETFL) < 0) {
        *reason = ErrnoText(fd < 0 ? EBADF : errno);
        return false;
    }
    return true;
}

bool WriteEventText(int fd, const std::string& text, std::string* reason)
{
    PipeSignalBlock block;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        const int error = n < 0 ? errno : EIO;
        if (error == EPIPE) {
            block.NoteBrokenPipe();
        }
        *reason = ErrnoText(error);
        return false;
    }
    return true;
}

void CloseEventDescriptor(int fd)
{
    close(fd);
}
