/*
 * The POSIX form of the station's ties to the system. Each handled signal writes its number as one
 * byte into a self-pipe. WaitForStationWork polls the pipe's read end beside the runs' event
 * descriptors, and TakeStationNews drains the pipe and counts what came. WakeStation writes a zero
 * byte, which wakes the poll but counts as neither a stop nor a resize. InstallStationStops must
 * come first, since the other calls use the pipe it makes.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "screen.h"
#include "station_os.h"
#include "worker.h"

namespace {

// The signal handlers write the signal's number into this pipe: the loop
// waits on its read end beside the runs' pipes.
int g_signalPipe[2] = {-1, -1};
// The descriptor whose flock holds the station file; -1 when no lock is held.
int g_lock = -1;

void OnSignal(int signalNumber)
{
    // The write can change errno, and the code the signal interrupted may still be reading errno.
    const int saved = errno;
    const char byte = static_cast<char>(signalNumber);
    // The pipe is non-blocking, so when it is full the byte is dropped instead of blocking the
    // handler.
    ssize_t unused = write(g_signalPipe[1], &byte, 1);
    (void)unused;
    errno = saved;
}

}  // namespace

const char* const kZolkQexProgram = "zolk_qex";
const char kPathListSeparator = ':';

bool InstallStationStops(std::string* pError)
{
    if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        *pError = std::string("cannot make a pipe: ") + strerror(errno);
        return false;
    }
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    // SIGCHLD and SIGWINCH only wake the poll: a run that ended is noticed, and SIGWINCH becomes
    // news.resized.
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGWINCH}) {
        sigaction(s, &sa, nullptr);
    }
    // Writing to a run's closed pipe then fails with EPIPE instead of ending the station.
    signal(SIGPIPE, SIG_IGN);
    return true;
}

void RemoveStationStops()
{
    close(g_signalPipe[0]);
    close(g_signalPipe[1]);
    g_signalPipe[0] = g_signalPipe[1] = -1;
}

StationNews TakeStationNews()
{
    StationNews news;
    char buf[64];
    ssize_t n;
    // Stops once the non-blocking pipe is empty, when read returns -1 with EAGAIN.
    while ((n = read(g_signalPipe[0], buf, sizeof buf)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
            // A SIGCHLD byte or a WakeStation zero byte falls through both tests.
            if (buf[i] == SIGINT || buf[i] == SIGTERM || buf[i] == SIGHUP) {
                ++news.stops;
            } else if (buf[i] == SIGWINCH) {
                news.resized = true;
            }
        }
    }
    return news;
}

bool WaitForStationWork(const std::vector<Worker*>& runs, int timeoutMs, std::string* pError)
{
    std::vector<pollfd> fds;
    // The signal pipe is always watched, so a signal or a wake ends the wait even when no run has
    // a descriptor.
    fds.push_back({g_signalPipe[0], POLLIN, 0});
    for (const Worker* w : runs) {
        if (w->EventFd() >= 0) {
            fds.push_back({w->EventFd(), POLLIN, 0});
        }
    }
    // EINTR counts as a normal wake-up, and a timeout returns true; the caller then checks each
    // run itself.
    if (poll(fds.data(), fds.size(), timeoutMs) < 0 && errno != EINTR) {
        *pError = std::string("poll: ") + strerror(errno);
        return false;
    }
    return true;
}

void WakeStation()
{
    if (g_signalPipe[1] >= 0) {
        const char byte = 0;
        ssize_t unused = write(g_signalPipe[1], &byte, 1);
        (void)unused;
    }
}

std::string LocalTimeText(const char* format, time_t when)
{
    struct tm local {};
    localtime_r(&when, &local);
    char text[64];
    // strftime returns 0 when the text would not fit, so the result is then empty.
    const size_t n = strftime(text, sizeof text, format, &local);
    return std::string(text, n);
}

std::string StationHostName()
{
    char name[256] = "";
    // Passing one byte less keeps the zeroed last byte as a terminator if the name is cut short.
    if (gethostname(name, sizeof name - 1) != 0) {
        return "unknown";
    }
    return name;
}

bool TerminalSize(FILE* out, int* pColumns, int* pRows)
{
    struct winsize ws {};
    // A width of 0 is taken as an unknown size.
    if (ioctl(fileno(out), TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) {
        return false;
    }
    *pColumns = ws.ws_col;
    *pRows = ws.ws_row;
    return true;
}

bool ScreenCapable(FILE* out)
{
    return isatty(fileno(out)) != 0;
}

void BeginScreen(FILE* out)
{
    fputs("\x1b[?25l\x1b[2J", out);
}

void DrawScreen(FILE* out, const std::vector<std::string>& lines)
{
    fputs(RedrawText(lines).c_str(), out);
    fflush(out);
}

void EndScreen(FILE* out)
{
    fputs("\x1b[?25h", out);
}

bool LockStationFile(const std::string& path, std::string* pError)
{
    // O_CLOEXEC keeps runs from inheriting the descriptor: a child holding a copy would keep the
    // flock after the station ends.
    g_lock = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Because of LOCK_NB, a lock held elsewhere fails at once with EWOULDBLOCK, which picks the
    // message below.
    if (g_lock < 0 || flock(g_lock, LOCK_EX | LOCK_NB) != 0) {
        *pError = errno == EWOULDBLOCK ? "another zolk_station runs the station file " + path
                                       : "cannot lock " + path + ": " + strerror(errno);
        if (g_lock >= 0) {
            close(g_lock);
            g_lock = -1;
        }
        return false;
    }
    return true;
}

void UnlockStationFile()
{
    if (g_lock >= 0) {
        close(g_lock);
        g_lock = -1;
    }
}

bool ProgramRunnable(const std::string& path)
{
    return access(path.c_str(), X_OK) == 0;
}

bool NamesAPath(const std::string& program)
{
    return program.find('/') != std::string::npos;
}

std::string SignalName(int signalNumber)
{
    const char* name = sigabbrev_np(signalNumber);
    // sigabbrev_np gives the name without its prefix, so 9 becomes "SIGKILL"; a number it does not
    // know gives "SIG" and the number, such as "SIG64".
    return name != nullptr ? std::string("SIG") + name : "SIG" + std::to_string(signalNumber);
}

std::string ProgramFolder()
{
    char path[PATH_MAX];
    // readlink writes no terminator, so one byte is kept free for it.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        return {};
    }
    path[n] = '\0';
    return std::filesystem::path(path).parent_path().string();
}

std::string MakeTemporaryFolder()
{
    std::string dir = (std::filesystem::temp_directory_path() / "zolk_station_XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so dir holds the folder that was made.
    return mkdtemp(dir.data()) == nullptr ? std::string() : dir;
}
