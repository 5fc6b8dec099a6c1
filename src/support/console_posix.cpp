// Console colours and line control on POSIX terminals: ANSI sequences, and
// nothing at all when output is redirected.
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <initializer_list>

#include "support/console.h"
#include "support/stop_request.h"

namespace {

// The signal of the second request; 0 until one came. Only the handlers
// touch it, and a handler runs with its own signal blocked.
volatile sig_atomic_t g_secondSignal = 0;

// Appends text to a fixed buffer; for the handlers, which may not allocate.
void Append(char* buffer, size_t size, size_t* used, const char* text)
{
    while (*text != '\0' && *used + 1 < size) {
        buffer[(*used)++] = *text++;
    }
    buffer[*used] = '\0';
}

// The end a signal's default gives, once the data of the file being written
// is kept as its .partial (what reached the system; none: no file) and a
// line says so. Only async-signal-safe calls.
void EndAtOnce(int signalNumber)
{
    char line[4096 + 160];
    size_t used = 0;
    Append(line, sizeof(line), &used, "\nEnded at once by a second ");
    Append(line, sizeof(line), &used, StopSignalName(signalNumber));
    const char* temporary = nullptr;
    const char* partial = nullptr;
    if (FileInProgress(&temporary, &partial)) {
        struct stat status {};
        bool kept = false;
        if (stat(temporary, &status) == 0) {
            if (status.st_size == 0) {
                unlink(temporary);
            } else {
                kept = rename(temporary, partial) == 0;
            }
        } else {
            // The run's own clean-up moved it already.
            kept = stat(partial, &status) == 0;
        }
        if (kept) {
            Append(line, sizeof(line), &used, " - what arrived is kept in ");
            Append(line, sizeof(line), &used, partial);
            Append(line, sizeof(line), &used, " (incomplete)");
        }
    }
    Append(line, sizeof(line), &used, "\n");
    ssize_t ignored = write(STDOUT_FILENO, line, used);
    (void)ignored;
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

// The grace of a second request is over and the run is still there.
void OnGraceOver(int /*signalNumber*/)
{
    EndAtOnce(g_secondSignal);
}

void OnStopSignal(int signalNumber)
{
    if (!StopRequested()) {
        RequestStop(signalNumber);
        return;
    }
    if (g_secondSignal == 0 && SecondStopGraceSeconds() > 0) {
        // Asked twice: most often the run is in its clean-up already (two
        // quick Ctrl-C), which ends it with its messages and report in a
        // moment. One that does not end in time is ended then.
        g_secondSignal = signalNumber;
        struct sigaction action {};
        action.sa_handler = OnGraceOver;
        sigemptyset(&action.sa_mask);
        sigaction(SIGALRM, &action, nullptr);
        alarm(SecondStopGraceSeconds());
        return;
    }
    EndAtOnce(signalNumber);
}

}  // namespace

// No SA_RESTART: a wait blocked in poll returns EINTR and looks at the
// request. A signal that was ignored when the program started (nohup, a
// supervisor's choice) stays ignored. SIGPIPE is ignored: a console or pipe
// that goes away (zolk_qex ... | head) must not cut a transfer in half; the
// output to it is lost, the board work and the report are not.
void InstallStopHandlers()
{
    signal(SIGPIPE, SIG_IGN);
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction previous {};
        if (sigaction(signalNumber, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction action {};
        action.sa_handler = OnStopSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigaction(signalNumber, &action, nullptr);
    }
}

bool ConsoleIsTerminal()
{
    if (ConsoleForcedTerminal() >= 0) {
        return ConsoleForcedTerminal() == 1;
    }
    return isatty(fileno(stdout)) == 1;
}

bool InputIsTerminal()
{
    return isatty(STDIN_FILENO) == 1;
}

// Byte by byte behind poll, so that no byte waits in a buffer the poll cannot
// see, and in slices, so that a stop request that came just before a wait
// began (and so interrupted nothing) still ends it.
bool ReadInputLine(std::string* line, size_t maxLength)
{
    constexpr int kStopSliceMs = 100;
    line->clear();
    for (;;) {
        if (StopRequested()) {
            return false;
        }
        pollfd pfd {STDIN_FILENO, POLLIN, 0};
        const int ready = poll(&pfd, 1, kStopSliceMs);
        if (ready == 0 || (ready < 0 && errno == EINTR)) {
            continue;
        }
        char c = 0;
        const ssize_t n = ready > 0 ? read(STDIN_FILENO, &c, 1) : -1;
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        if (c == '\n') {
            return true;
        }
        if (line->size() < maxLength) {
            line->push_back(c);
        }
    }
}

// Windows console attributes as SGR sequences.
void SetConsoleTextAttribute(uint16_t attribute)
{
    if (ConsoleIsTerminal()) {
        WriteAnsiAttribute(attribute);
    }
}

// A redirected log must not collect control bytes, so off a terminal nothing
// is printed.
void ClearConsoleLine()
{
    if (!ConsoleIsTerminal()) {
        return;
    }
    std::fputs("\x1b[2K\r", stdout);
    std::fflush(stdout);
}

void ClearToLineEnd()
{
    if (ConsoleIsTerminal()) {
        std::fputs("\x1b[K", stdout);
    }
}

int ConsoleColumns()
{
    winsize size{};
    if (ConsoleIsTerminal() && ioctl(fileno(stdout), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return kUnknownConsoleColumns;
}
