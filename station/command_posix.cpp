#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "child_start_posix.h"
#include "command.h"

extern char** environ;

namespace {

// Output past the first line is read and dropped; the line itself is cut
// here, so a command that writes without end costs no memory.
constexpr size_t kMaxLine = 1000;

}  // namespace

BoardCommand::~BoardCommand()
{
    if (m_pid > 0 && !m_reaped) {
        Kill();
        waitpid(m_pid, nullptr, 0);
    }
    if (m_fd >= 0) {
        close(m_fd);
    }
}

bool BoardCommand::Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         std::string* pError)
{
    int out[2];
    if (argv.empty() || pipe2(out, O_CLOEXEC) != 0) {
        *pError = argv.empty() ? "no program" : std::string("cannot make a pipe: ") + strerror(errno);
        return false;
    }
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    // The environment is made before the fork: only async-signal-safe calls
    // may run between fork and exec.
    std::vector<std::string> names;
    for (const std::string& e : env) {
        names.push_back(e.substr(0, e.find('=') + 1));
    }
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
        bool replaced = false;
        for (const std::string& name : names) {
            replaced = replaced || strncmp(*e, name.c_str(), name.size()) == 0;
        }
        if (!replaced) {
            envp.push_back(*e);
        }
    }
    for (const std::string& e : env) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);
    const std::string failed = "cannot run " + argv[0] + "\n";
    const pid_t parent = getpid();

    const pid_t pid = fork();
    if (pid == 0) {
        // A station that dies takes its commands along.
        if (!EnterStationChild(parent, SIGKILL)) {
            _exit(127);
        }
        if (null < 0 || dup2(null, 0) < 0 || dup2(out[1], 1) < 0 || dup2(out[1], 2) < 0) {
            _exit(127);
        }
        syscall(SYS_close_range, 3, ~0U, 0);
        execvpe(args[0], args.data(), envp.data());
        ssize_t unused = write(1, failed.data(), failed.size());
        (void)unused;
        _exit(127);
    }
    const int forkErrno = errno;
    close(out[1]);
    if (null >= 0) {
        close(null);
    }
    if (pid < 0) {
        close(out[0]);
        *pError = std::string("cannot start a process: ") + strerror(forkErrno);
        return false;
    }
    // The group is set in both processes, so a kill right after the start
    // reaches it whichever runs first.
    setpgid(pid, pid);
    fcntl(out[0], F_SETFL, fcntl(out[0], F_GETFL) | O_NONBLOCK);
    m_pid = pid;
    m_fd = out[0];
    return true;
}

void BoardCommand::ReadOutput()
{
    if (m_fd < 0) {
        return;
    }
    char buf[4096];
    for (;;) {
        const ssize_t n = read(m_fd, buf, sizeof buf);
        if (n > 0) {
            for (ssize_t i = 0; i < n && !m_lineDone; ++i) {
                if (buf[i] == '\n') {
                    m_lineDone = true;
                } else if (m_firstLine.size() < kMaxLine) {
                    m_firstLine += buf[i];
                }
            }
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n == 0 || (n < 0 && errno != EAGAIN)) {
            close(m_fd);
            m_fd = -1;
        }
        break;
    }
    if (!m_firstLine.empty() && m_firstLine.back() == '\r') {
        m_firstLine.pop_back();
    }
}

bool BoardCommand::Reap()
{
    if (m_reaped) {
        return true;
    }
    int status = 0;
    const pid_t r = waitpid(m_pid, &status, WNOHANG);
    if (r != m_pid) {
        return false;
    }
    m_reaped = true;
    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // What it wrote before it ended; a process it left behind that keeps the
    // pipe open is not waited for.
    ReadOutput();
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
    return true;
}

void BoardCommand::Kill()
{
    if (m_pid > 0) {
        kill(-m_pid, SIGKILL);
        if (!m_reaped) {
            kill(m_pid, SIGKILL);
        }
    }
}
