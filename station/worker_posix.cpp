#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "child_start_posix.h"
#include "worker.h"

namespace {

// A line longer than this is not an event line: it is dropped, so a worker
// that writes without end cannot fill the station's memory.
constexpr size_t kMaxLine = 1 << 20;

[[noreturn]] void ChildFail(int errorPipe, int code)
{
    ssize_t unused = write(errorPipe, &code, sizeof code);
    (void)unused;
    _exit(127);
}

}  // namespace

struct Worker::Os {};

Worker::Worker() = default;

Worker::~Worker()
{
    if (m_fd >= 0) {
        close(m_fd);
    }
    if (m_holdFd >= 0) {
        close(m_holdFd);
    }
    if (m_pid > 0 && !m_reaped) {
        // Only when the station itself ends abnormally: the run is not left
        // holding the port.
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
}

bool Worker::Start(const std::vector<std::string>& argv, const std::string& logPath, std::string* pError)
{
    int events[2];
    int status[2];
    int hold[2];
    if (pipe2(events, O_CLOEXEC) != 0) {
        *pError = std::string("cannot make a pipe: ") + strerror(errno);
        return false;
    }
    if (pipe2(status, O_CLOEXEC) != 0) {
        *pError = std::string("cannot make a pipe: ") + strerror(errno);
        close(events[0]);
        close(events[1]);
        return false;
    }
    if (pipe2(hold, O_CLOEXEC) != 0) {
        *pError = std::string("cannot make a pipe: ") + strerror(errno);
        for (int fd : {events[0], events[1], status[0], status[1]}) {
            close(fd);
        }
        return false;
    }
    const int log = open(logPath.empty() ? "/dev/null" : logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (log < 0 || null < 0) {
        *pError = "cannot open the log file " + logPath + ": " + strerror(errno);
        for (int fd : {events[0], events[1], status[0], status[1], hold[0], hold[1], log, null}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        return false;
    }
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    const pid_t parent = getpid();

    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec. A station that
        // dies (SIGKILL, power) takes its runs along: each stops at its safe
        // point and frees its port for the next station.
        if (!EnterStationChild(parent, SIGTERM)) {
            _exit(127);
        }
        // Every descriptor the child keeps goes above the five it is given
        // first, so that putting one in place cannot close another.
        const int keep = fcntl(status[1], F_DUPFD_CLOEXEC, 10);
        const int moved[] = {fcntl(null, F_DUPFD_CLOEXEC, 10), fcntl(log, F_DUPFD_CLOEXEC, 10),
                             fcntl(log, F_DUPFD_CLOEXEC, 10), fcntl(events[1], F_DUPFD_CLOEXEC, 10),
                             fcntl(hold[0], F_DUPFD_CLOEXEC, 10)};
        if (keep < 0) {
            ChildFail(status[1], errno);
        }
        for (int target = 0; target < 5; ++target) {
            if (moved[target] < 0 || dup2(moved[target], target) < 0) {
                ChildFail(keep, errno);
            }
        }
        // Keep the status pipe (close-on-exec) for the exec's failure; drop
        // every other descriptor the station holds.
        syscall(SYS_close_range, 5, keep - 1, 0);
        syscall(SYS_close_range, keep + 1, ~0U, 0);
        execvp(args[0], args.data());
        ChildFail(keep, errno);
    }
    const int forkErrno = errno;
    close(events[1]);
    close(status[1]);
    close(hold[0]);
    close(log);
    close(null);
    if (pid < 0) {
        close(events[0]);
        close(status[0]);
        close(hold[1]);
        *pError = std::string("cannot start a process: ") + strerror(forkErrno);
        return false;
    }
    // The status pipe closes at a successful exec; an error number means the
    // program did not start.
    int childErrno = 0;
    ssize_t n;
    do {
        n = read(status[0], &childErrno, sizeof childErrno);
    } while (n < 0 && errno == EINTR);
    close(status[0]);
    if (n == static_cast<ssize_t>(sizeof childErrno)) {
        waitpid(pid, nullptr, 0);
        close(events[0]);
        close(hold[1]);
        *pError = "cannot run " + argv[0] + ": " + strerror(childErrno);
        return false;
    }
    fcntl(events[0], F_SETFL, fcntl(events[0], F_GETFL) | O_NONBLOCK);
    m_pid = pid;
    m_fd = events[0];
    m_holdFd = hold[1];
    return true;
}

bool Worker::Release()
{
    if (m_holdFd < 0) {
        return false;
    }
    // One byte is the go; the pipe is closed after it, since nothing more
    // is said on it. A run that already ended (EPIPE) needs no go.
    const char go = 'g';
    ssize_t n;
    do {
        n = write(m_holdFd, &go, 1);
    } while (n < 0 && errno == EINTR);
    close(m_holdFd);
    m_holdFd = -1;
    return n == 1;
}

void Worker::Refuse()
{
    if (m_holdFd >= 0) {
        close(m_holdFd);
        m_holdFd = -1;
    }
}

bool Worker::ReadLines(std::vector<std::string>* pLines)
{
    if (m_fd < 0) {
        return false;
    }
    char buf[4096];
    for (;;) {
        const ssize_t n = read(m_fd, buf, sizeof buf);
        if (n > 0) {
            m_partial.append(buf, static_cast<size_t>(n));
            size_t start = 0;
            for (size_t nl = m_partial.find('\n'); nl != std::string::npos; nl = m_partial.find('\n', start)) {
                pLines->push_back(m_partial.substr(start, nl - start));
                start = nl + 1;
            }
            m_partial.erase(0, start);
            if (m_partial.size() > kMaxLine) {
                m_partial.clear();
            }
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true;
        }
        // End of the pipe (or an error reading it): a last line without its
        // end still counts.
        if (!m_partial.empty()) {
            pLines->push_back(m_partial);
            m_partial.clear();
        }
        close(m_fd);
        m_fd = -1;
        return false;
    }
}

bool Worker::Reap()
{
    if (m_reaped || m_pid <= 0) {
        return m_reaped;
    }
    int status = 0;
    pid_t r;
    do {
        r = waitpid(m_pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == m_pid) {
        m_reaped = true;
        if (WIFEXITED(status)) {
            m_exitCode = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            m_signal = WTERMSIG(status);
        }
    }
    return m_reaped;
}

void Worker::Stop(bool atOnce)
{
    SendSignal(atOnce ? SIGKILL : SIGINT);
}

void Worker::SendSignal(int signalNumber)
{
    if (m_pid > 0 && !m_reaped) {
        // The run leads its own process group: whatever it started stops too.
        if (kill(-m_pid, signalNumber) != 0) {
            kill(m_pid, signalNumber);
        }
    }
}
