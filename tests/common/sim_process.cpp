/*
 * Runs child processes for end-to-end tests through posix_spawn, with no shell. RunChild feeds
 * standard input through a non-blocking pipe and drains stdout and stderr in one poll loop until
 * the child is reaped and both pipes are closed, or until the deadline, when it kills the child;
 * with a SignalPlan it instead holds input open and signals once the output seen so far matches.
 * SimProcess spawns the simulator with only stdout piped, reads its first line as the
 * pseudo-terminal path, and reaps it with wait4 to keep its exit code and CPU time. The trace
 * readers parse the simulator's JSON-lines file, skipping an unfinished last line.
 */
#include "common/sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

#ifdef QEX_SIM_PATH
const char* const kSimPath = QEX_SIM_PATH;
#else
// posix_spawn does not search PATH, so this bare name resolves against the working directory.
const char* const kSimPath = "qex_sim";
#endif

int64_t NowMs()
{
    // steady_clock, so deadlines are not moved by changes to the wall clock.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double CpuSecondsOf(const struct rusage& usage)
{
    // User plus system time: 1 s 500000 us of user and 0 s 250000 us of system time give 1.75.
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

int ExitCodeOf(int status)
{
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        // A signal death maps to 128 plus its number, as a shell reports it: SIGKILL (9) gives
        // 137.
        return 128 + WTERMSIG(status);
    }
    return -1;
}

std::vector<char*> ArgvOf(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& a : args) {
        // The pointers borrow the strings' buffers, so args must outlive the vector's use; exec
        // takes non-const char*.
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    // exec needs the argument list to end in a null pointer.
    argv.push_back(nullptr);
    return argv;
}

// Spawns args[0] with the given descriptors as its 0, 1 and 2 (-1: inherit),
// in workDir when one is given.
pid_t Spawn(const std::vector<std::string>& args, int in, int out, int err, std::string* error,
            const std::string& workDir = "")
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!workDir.empty()) {
        // A glibc extension; the directory change happens in the child before exec.
        posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
    }
    if (in >= 0) {
        // The dup2 copies on 0, 1 and 2 do not carry close-on-exec, so the O_CLOEXEC pipe ends
        // reach the child only through them.
        posix_spawn_file_actions_adddup2(&actions, in, 0);
    }
    if (out >= 0) {
        posix_spawn_file_actions_adddup2(&actions, out, 1);
    }
    if (err >= 0) {
        posix_spawn_file_actions_adddup2(&actions, err, 2);
    }
    // The stop signals start at their defaults, as under a terminal: a
    // runner that ignores them (a shell's background job) would hand the
    // ignoring on, and the program keeps a signal ignored that it started with.
    // SIGPIPE too, which this runner ignores for itself.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        sigaddset(&defaults, signalNumber);
    }
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv = ArgvOf(args);
    pid_t pid = -1;
    // posix_spawn reports failure through its return value, not errno, hence strerror(rc).
    const int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        *error = "cannot start " + args[0] + ": " + strerror(rc);
        return -1;
    }
    return pid;
}

ProcessResult RunChild(const std::vector<std::string>& argv, const std::string& stdinText, int timeoutMs,
                       const std::string& workDir, SignalPlan* plan)
{
    ProcessResult result;
    if (argv.empty()) {
        result.err = "RunProcess: no program";
        return result;
    }
    // A child that exits without reading its input must not kill the test.
    signal(SIGPIPE, SIG_IGN);
    int inPipe[2];
    int outPipe[2];
    int errPipe[2];
    if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        result.err = std::string("pipe: ") + strerror(errno);
        return result;
    }
    const pid_t pid = Spawn(argv, inPipe[0], outPipe[1], errPipe[1], &result.err, workDir);
    // The parent drops the child's ends at once; while it held them, the output pipes could never
    // reach end-of-file.
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    if (pid < 0) {
        close(inPipe[1]);
        close(outPipe[0]);
        close(errPipe[0]);
        return result;
    }
    int inFd = inPipe[1];
    // With a signal plan the input stays open (and silent) to the end.
    int heldInFd = -1;
    if (plan != nullptr) {
        heldInFd = inFd;
        inFd = -1;
    } else if (stdinText.empty()) {
        // With no input text, closing at once gives the child end-of-file on its first read.
        close(inFd);
        inFd = -1;
    } else {
        // Non-blocking, so a child that reads slowly cannot stall the loop in write: a full pipe
        // gives EAGAIN and the rest goes on a later pass.
        fcntl(inFd, F_SETFL, O_NONBLOCK);
    }
    int outFd = outPipe[0];
    int errFd = errPipe[0];
    size_t inPos = 0;
    // One deadline covers the whole run, counted from after the spawn.
    const int64_t deadline = NowMs() + timeoutMs;
    int status = 0;
    bool exited = false;
    char buf[8192];
    while (true) {
        if (!exited) {
            // WNOHANG checks without blocking; once the child is reaped, status holds its end and
            // waitpid is not called again.
            const pid_t w = waitpid(pid, &status, WNOHANG);
            exited = w == pid;
        }
        // Leaving needs both the exit and end-of-file on both output pipes, so output written just
        // before the exit is not lost.
        if (exited && outFd < 0 && errFd < 0) {
            break;
        }
        const int64_t left = deadline - NowMs();
        if (left <= 0) {
            result.timedOut = true;
            break;
        }
        struct pollfd fds[3];
        int n = 0;
        int idxIn = -1;
        int idxOut = -1;
        int idxErr = -1;
        if (inFd >= 0) {
            idxIn = n;
            fds[n++] = {inFd, POLLOUT, 0};
        }
        if (outFd >= 0) {
            idxOut = n;
            fds[n++] = {outFd, POLLIN, 0};
        }
        if (errFd >= 0) {
            idxErr = n;
            fds[n++] = {errFd, POLLIN, 0};
        }
        // With every pipe closed, only the child's exit is awaited: look
        // again every 10 ms.
        const int wait = static_cast<int>(std::min<int64_t>(left, (n == 0 || exited) ? 10 : 50));
        // EINTR just repeats the pass; any other poll error leaves the loop, and a child not yet
        // reaped is then killed below.
        if (poll(fds, static_cast<nfds_t>(n), wait) < 0 && errno != EINTR) {
            break;
        }
        // revents may hold POLLERR rather than POLLOUT when the child closed its input; the write
        // then fails and ends the input.
        if (idxIn >= 0 && fds[idxIn].revents != 0) {
            const ssize_t w = write(inFd, stdinText.data() + inPos, stdinText.size() - inPos);
            if (w > 0) {
                inPos += static_cast<size_t>(w);
            }
            if (w < 0 && errno != EAGAIN) {
                // Any write error but EAGAIN drops the unsent rest of the input.
                inPos = stdinText.size();
            }
            if (inPos == stdinText.size()) {
                close(inFd);
                inFd = -1;
            }
        }
        const auto drain = [&](int idx, int* fd, std::string* into) {
            if (idx < 0 || fds[idx].revents == 0) {
                return;
            }
            // One read of at most 8192 bytes per ready pipe per pass; a large output just takes
            // more passes, and a hang-up with no data reads 0.
            const ssize_t r = read(*fd, buf, sizeof(buf));
            if (r > 0) {
                into->append(buf, static_cast<size_t>(r));
            } else if (r == 0 || errno != EINTR) {
                close(*fd);
                *fd = -1;
            }
        };
        drain(idxOut, &outFd, &result.out);
        drain(idxErr, &errFd, &result.err);
        // when sees all standard output read so far and is asked after each pass; a child already
        // reaped gets no signal.
        if (plan != nullptr && !plan->sent && !exited && plan->when(result.out)) {
            kill(pid, plan->signalNumber);
            if (plan->secondSignal != 0) {
                // Two quick requests, as two presses of Ctrl-C.
                usleep(static_cast<useconds_t>(plan->secondAfterMs) * 1000);
                kill(pid, plan->secondSignal);
            }
            plan->sent = true;
        }
    }
    // heldInFd, the input kept open for a signal plan, closes only here.
    for (int fd : {inFd, heldInFd, outFd, errFd}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    if (!exited) {
        // The blocking waitpid after SIGKILL reaps the child and fills status, so no zombie is
        // left.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        result.err += "\n[RunProcess: " + argv[0] + " killed after the time limit of " + std::to_string(timeoutMs) +
                      " ms]\n";
    }
    // A timed-out run keeps exitCode at -1 even if the child left an exit status; a signal death
    // sets signal instead.
    if (WIFEXITED(status) && !result.timedOut) {
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& stdinText, int timeoutMs)
{
    // An empty workDir makes Spawn skip the directory change.
    return RunProcess(argv, stdinText, timeoutMs, "");
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& stdinText, int timeoutMs,
                         const std::string& workDir)
{
    return RunChild(argv, stdinText, timeoutMs, workDir, nullptr);
}

ProcessResult RunProcess(const std::vector<std::string>& argv, int timeoutMs, const std::string& workDir,
                         SignalPlan* plan)
{
    // No input text: with a plan, RunChild keeps the child's input open and writes nothing to it.
    return RunChild(argv, "", timeoutMs, workDir, plan);
}

SimProcess::SimProcess(const std::vector<std::string>& args, int timeoutMs) : SimProcess(kSimPath, args, timeoutMs) {}

SimProcess::SimProcess(const std::string& simPath, const std::vector<std::string>& args, int timeoutMs)
{
    int outPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
        m_error = std::string("pipe: ") + strerror(errno);
        return;
    }
    std::vector<std::string> all = {simPath};
    all.insert(all.end(), args.begin(), args.end());
    // Only stdout is piped; standard input and standard error are the test's own.
    m_pid = Spawn(all, -1, outPipe[1], -1, &m_error);
    close(outPipe[1]);
    // The read end is kept even when the spawn failed, so the destructor closes it.
    m_stdout = outPipe[0];
    if (m_pid < 0) {
        return;
    }
    std::string line;
    const int64_t deadline = NowMs() + timeoutMs;
    // Reads chunks until a newline has arrived; bytes past it in the same chunk are discarded.
    while (line.find('\n') == std::string::npos) {
        const int64_t left = deadline - NowMs();
        if (left <= 0) {
            // The simulator keeps running here; the destructor's Stop ends it.
            m_error = "qex_sim printed no device path within " + std::to_string(timeoutMs) + " ms";
            return;
        }
        struct pollfd pfd = {m_stdout, POLLIN, 0};
        // A poll timeout or error only loops back to the deadline check.
        if (poll(&pfd, 1, static_cast<int>(left)) <= 0) {
            continue;
        }
        char c[256];
        const ssize_t r = read(m_stdout, c, sizeof(c));
        // End-of-file before a newline means the simulator closed its output; m_ptyPath stays
        // empty, so Started() is false.
        if (r <= 0) {
            m_error = "qex_sim ended before printing its device path";
            return;
        }
        line.append(c, static_cast<size_t>(r));
    }
    m_ptyPath = line.substr(0, line.find('\n'));
}

SimProcess::~SimProcess()
{
    // Stop does nothing once the child is reaped or when the spawn failed.
    Stop();
    if (m_stdout >= 0) {
        close(m_stdout);
    }
}

int SimProcess::Wait(int timeoutMs)
{
    // After a reap the stored code is returned again; a failed spawn returns the initial -1.
    if (m_reaped || m_pid < 0) {
        return m_status;
    }
    const int64_t deadline = NowMs() + timeoutMs;
    while (true) {
        int status = 0;
        struct rusage usage {};
        // wait4 reaps the child and fills its resource usage in one call, which is where
        // CpuSeconds comes from.
        if (wait4(m_pid, &status, WNOHANG, &usage) == m_pid) {
            m_reaped = true;
            m_status = ExitCodeOf(status);
            m_cpuSeconds = CpuSecondsOf(usage);
            return m_status;
        }
        if (NowMs() >= deadline) {
            // The child is left running; a later Wait or Stop can still reap it.
            return -1;
        }
        // poll with no descriptors is a 10 ms sleep between checks.
        poll(nullptr, 0, 10);
    }
}

int SimProcess::Stop(int timeoutMs)
{
    if (m_reaped || m_pid < 0) {
        return m_status;
    }
    kill(m_pid, SIGTERM);
    // Wait returns -1 only when the child outlives the timeout; a reaped child gives an exit code
    // or 128 plus the signal.
    if (Wait(timeoutMs) >= 0) {
        return m_status;
    }
    kill(m_pid, SIGKILL);
    int status = 0;
    struct rusage usage {};
    // A blocking wait after SIGKILL, so the stored code is 137 unless the child ended by itself
    // meanwhile.
    wait4(m_pid, &status, 0, &usage);
    m_reaped = true;
    m_status = ExitCodeOf(status);
    m_cpuSeconds = CpuSecondsOf(usage);
    return m_status;
}

std::vector<SimTraceLine> ReadSimTrace(const std::string& tracePath)
{
    std::vector<SimTraceLine> lines;
    std::ifstream in(tracePath);
    std::string text;
    while (std::getline(in, text)) {
        // getline sets eof only when the input ended before a newline, so this tells an unfinished
        // last line from a complete one.
        if (in.eof()) {
            break;  // no line end: the simulator is still writing it
        }
        // With false as the third argument, parse returns a discarded value instead of throwing,
        // and is_object rejects it.
        const nlohmann::json entry = nlohmann::json::parse(text, nullptr, false);
        if (!entry.is_object()) {
            continue;
        }
        SimTraceLine line;
        // value() gives the default when the key is absent; a key present with another type
        // throws.
        line.tMs = entry.value("t_ms", 0.0);
        line.dir = entry.value("dir", "");
        line.event = entry.value("event", "");
        line.data = entry.contains("data");
        if (entry.contains("words")) {
            for (const nlohmann::json& word : entry["words"]) {
                // A word without a name adds an empty name, so names keep the words' order and
                // count.
                line.names.push_back(word.value("name", ""));
            }
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

bool WaitForTraceEvent(const std::string& tracePath, const std::string& event, int timeoutMs)
{
    const int64_t deadline = NowMs() + timeoutMs;
    for (;;) {
        // The whole file is read again on each pass, so the event is found wherever it lies.
        for (const SimTraceLine& line : ReadSimTrace(tracePath)) {
            if (line.event == event) {
                return true;
            }
        }
        if (NowMs() >= deadline) {
            return false;
        }
        // Checks every 10 ms; a file not yet created reads as no lines until it appears.
        usleep(10 * 1000);
    }
}
