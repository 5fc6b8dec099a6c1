#include "sim_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sstream>

#include "support/line_speeds_posix.h"

namespace {

double NowMs()
{
    // To the nanosecond: the line's batches are timed to a fraction of a
    // byte, and a clock read in whole microseconds would wake the loop just
    // before a batch is due and again just after.
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The fault options a control command may set for the boards put in after
// it: "fault reject-chunk 3" as --reject-chunk 3.
const char* const kFaultOptions[] = {"refuse-start",  "nack-chunk",     "reject-chunk",     "corrupt-dump-chunk",
                                     "bad-final-crc", "silent-after",   "hangup-after",     "reset-after",
                                     "refuse-image",  "nack-format",    "silent-on",        "silent-after-ack",
                                     "refuse-command", "weak-cells"};

// Bytes of the stop pipe: a stop, or a board taken out or put in (SIGUSR1).
constexpr char kStopByte = 's';
constexpr char kToggleByte = 'u';

}  // namespace

SimServer::SimServer(const SimOptions& options)
    : m_options(options), m_send(options.replyLatencyMs), m_buf(65536)
{
}

SimServer::~SimServer()
{
    CloseMaster();
    for (int* fd : {&m_stopPipe[0], &m_stopPipe[1], &m_control, &m_controlKeep}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
    if (m_controlMade) {
        unlink(m_options.control.c_str());
    }
}

void SimServer::CloseMaster()
{
    if (m_master >= 0) {
        close(m_master);
        m_master = -1;
    }
    if (m_linkMade) {
        // Remove the link only while it still names this simulator's device.
        char target[512];
        const ssize_t n = readlink(m_options.link.c_str(), target, sizeof(target) - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == m_slavePath) {
            unlink(m_options.link.c_str());
        }
        m_linkMade = false;
    }
}

bool SimServer::Open(std::string* error)
{
    if (m_options.trace.empty()) {
        m_trace = std::make_unique<SimTrace>();
    } else {
        m_trace = SimFileTrace::Open(m_options.trace, error);
        if (m_trace == nullptr) {
            return false;
        }
    }
    m_board = std::make_unique<SimBoard>(m_options.board, *m_trace);
    if (!m_board->Init(error)) {
        return false;
    }
    if (pipe2(m_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = std::string("pipe: ") + strerror(errno);
        return false;
    }
    m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0) {
        *error = std::string("cannot create a pseudo-terminal: ") + strerror(errno);
        return false;
    }
    char name[256];
    if (ptsname_r(m_master, name, sizeof(name)) != 0) {
        *error = std::string("ptsname: ") + strerror(errno);
        return false;
    }
    m_slavePath = name;
    // Raw line from the start: a host that opens the device before setting
    // its own modes must not see its bytes echoed back as answers.
    struct termios tio {};
    if (tcgetattr(m_master, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(m_master, TCSANOW, &tio);
    }
    fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
    if (!m_options.link.empty()) {
        // Only a link (one left by an earlier simulator) is replaced: a file
        // or a directory at the path belongs to someone else.
        struct stat existing {};
        if (lstat(m_options.link.c_str(), &existing) == 0 && !S_ISLNK(existing.st_mode)) {
            *error = "cannot make link " + m_options.link + ": it exists and is not a symbolic link (left as it is)";
            return false;
        }
        unlink(m_options.link.c_str());
        if (symlink(m_slavePath.c_str(), m_options.link.c_str()) != 0) {
            *error = "cannot make link " + m_options.link + ": " + strerror(errno);
            return false;
        }
        m_linkMade = true;
    }
    m_boardIn = !m_options.noBoard;
    return m_options.control.empty() || OpenControl(error);
}

bool SimServer::OpenControl(std::string* error)
{
    const char* path = m_options.control.c_str();
    if (mkfifo(path, 0600) == 0) {
        m_controlMade = true;
    } else if (errno != EEXIST) {
        *error = "cannot make the control FIFO " + m_options.control + ": " + strerror(errno);
        return false;
    }
    struct stat st {};
    if (stat(path, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        *error = "the control path " + m_options.control + " is there and is no FIFO";
        return false;
    }
    m_control = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    m_controlKeep = m_control >= 0 ? open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    if (m_control < 0 || m_controlKeep < 0) {
        *error = "cannot open the control FIFO " + m_options.control + ": " + strerror(errno);
        return false;
    }
    return true;
}

bool SimServer::ReadControl()
{
    char buf[512];
    for (;;) {
        const ssize_t n = read(m_control, buf, sizeof(buf));
        if (n <= 0) {
            break;
        }
        m_controlLine.append(buf, static_cast<size_t>(n));
    }
    for (size_t end = m_controlLine.find('\n'); end != std::string::npos; end = m_controlLine.find('\n')) {
        const std::string line = m_controlLine.substr(0, end);
        m_controlLine.erase(0, end + 1);
        std::string error;
        if (!Control(line, &error)) {
            fprintf(stderr, "qex_sim: control: %s\n", error.c_str());
        }
        if (m_vanish) {
            return false;
        }
    }
    return true;
}

bool SimServer::Control(const std::string& line, std::string* error)
{
    std::istringstream words(line);
    std::string command;
    std::string name;
    std::string value;
    words >> command >> name >> value;
    if (command.empty()) {
        return true;
    }
    if (command == "remove" && name.empty()) {
        RemoveBoard("removed");
        return true;
    }
    if ((command == "insert" || command == "insert-running") && name.empty()) {
        return InsertBoard(command == "insert-running", error);
    }
    if (command == "vanish" && name.empty()) {
        // The adapter goes: the run ends, the device and its link with it.
        m_trace->Event("vanished", 0);
        m_vanish = true;
        return true;
    }
    if (command == "fault" && name == "clear" && value.empty()) {
        m_options.board.faults = SimFaults{};
        return true;
    }
    if (command == "fault" && std::find(std::begin(kFaultOptions), std::end(kFaultOptions), name) !=
                                  std::end(kFaultOptions)) {
        SimOptions changed = m_options;
        std::string option = "--" + name;
        std::vector<char*> argv = {const_cast<char*>("qex_sim"), option.data()};
        if (!value.empty()) {
            argv.push_back(value.data());
        }
        argv.push_back(nullptr);
        if (ParseSimOptions(static_cast<int>(argv.size()) - 1, argv.data(), &changed, error) != SimParse::Ok) {
            return false;
        }
        m_options.board.faults = changed.board.faults;
        return true;
    }
    *error = "unknown command '" + line +
             "' (remove, insert, insert-running, vanish, fault NAME [VALUE], fault clear)";
    return false;
}

void SimServer::RemoveBoard(const char* why)
{
    if (!m_boardIn) {
        return;
    }
    m_board->Eflash().Flush();
    m_board->Snor().Flush();
    m_boardIn = false;
    m_send.Clear();
    m_trace->Event(why, 0);
}

bool SimServer::InsertBoard(bool firmwareRunning, std::string* error)
{
    if (m_boardIn) {
        RemoveBoard("removed");
    }
    SimConfig config = m_options.board;
    config.firmwareRunning = firmwareRunning;
    auto board = std::make_unique<SimBoard>(config, *m_trace);
    if (!board->Init(error)) {
        return false;
    }
    m_board = std::move(board);
    m_send.Clear();
    m_boardIn = true;
    m_trace->Event(firmwareRunning ? "inserted_running" : "inserted", 0);
    return true;
}

void SimServer::ToggleBoard()
{
    // Only write(): this runs in signal handlers.
    if (m_stopPipe[1] >= 0) {
        const char c = kToggleByte;
        ssize_t ignored = write(m_stopPipe[1], &c, 1);
        (void)ignored;
    }
}

bool SimServer::ReadStopPipe()
{
    char buf[64];
    bool stop = false;
    for (;;) {
        const ssize_t n = read(m_stopPipe[0], buf, sizeof(buf));
        if (n <= 0) {
            break;
        }
        for (ssize_t i = 0; i < n && !stop; ++i) {
            if (buf[i] == kToggleByte) {
                std::string error;
                if (m_boardIn) {
                    RemoveBoard("removed");
                } else if (!InsertBoard(false, &error)) {
                    fprintf(stderr, "qex_sim: %s\n", error.c_str());
                }
            } else {
                stop = true;
            }
        }
    }
    return !stop;
}

void SimServer::Stop()
{
    // Only write(): this runs in signal handlers too.
    if (m_stopPipe[1] >= 0) {
        const char c = kStopByte;
        ssize_t ignored = write(m_stopPipe[1], &c, 1);
        (void)ignored;
    }
}

int SimServer::Run()
{
    while (Turn()) {
    }
    m_board->Eflash().Flush();
    m_board->Snor().Flush();
    CloseMaster();
    return 0;
}

bool SimServer::Turn()
{
    if (!TakeBoardOutput()) {
        return false;
    }
    const LineWait wait = PlanWait(NowMs());
    short revents = 0;
    switch (PollLine(wait, &revents)) {
    case PollResult::End:
        return false;
    case PollResult::Again:
        return true;
    case PollResult::Ready:
        break;
    }
    const double after = NowMs();
    bool hangup = (revents & POLLHUP) != 0;
    // Read when the terminal has bytes, and on a timed wake-up when the last
    // read left bytes waiting: reading them now books them on the line
    // behind the bytes still on their way.
    const size_t room = m_receive.Room(after, wait.paceBaud, m_buf.size());
    if (room > 0 && ((revents & POLLIN) || m_rxWaiting > 0)) {
        switch (ReadFromHost(room)) {
        case ReadResult::Data:
            break;
        case ReadResult::Gone:
            hangup = true;
            break;
        case ReadResult::Failed:
            return false;
        case ReadResult::Nothing:
            break;
        }
    }
    HandOnReceived(after);
    if (hangup) {
        return IdleWithoutHost();
    }
    m_connected = true;
    if (m_boardIn) {
        m_board->Tick(static_cast<uint64_t>(after));
    }
    if (!TakeBoardOutput()) {
        return false;
    }
    if (!m_send.Empty() && (revents & POLLOUT)) {
        return WriteToHost(wait);
    }
    return true;
}

bool SimServer::TakeBoardOutput()
{
    if (!m_boardIn) {
        return true;
    }
    m_send.Add(m_board->TakeOutput(), NowMs());
    return !m_board->HangupRequested();
}

uint32_t SimServer::LineBaud() const
{
    struct termios tio {};
    if (tcgetattr(m_master, &tio) != 0) {
        return 0;
    }
    return BaudOfSpeed(cfgetospeed(&tio));
}

SimServer::LineWait SimServer::PlanWait(double now)
{
    LineWait wait;
    wait.paceBaud = m_options.lineRate ? LineBaud() : 0;
    const auto consider = [&wait](double ms) {
        ms = std::max(ms, 0.0);
        wait.timeoutMs = wait.timeoutMs < 0 ? ms : std::min(wait.timeoutMs, ms);
    };
    if (m_receive.WantsMore(now, wait.paceBaud)) {
        wait.events |= POLLIN;
    }
    const double rxWaitMs = m_receive.WaitMs(now);
    if (rxWaitMs >= 0) {
        consider(rxWaitMs);
    }
    double txWaitMs = -1;
    wait.txAllow = m_send.Allow(now, wait.paceBaud, &txWaitMs);
    if (wait.txAllow > 0) {
        wait.events |= POLLOUT;
    } else if (!m_send.Empty()) {
        consider(txWaitMs);
    }
    const uint64_t next = m_boardIn ? m_board->NextEventMs() : UINT64_MAX;
    if (next != UINT64_MAX) {
        consider(static_cast<double>(next) - now);
    }
    return wait;
}

SimServer::PollResult SimServer::PollLine(const LineWait& wait, short* revents)
{
    struct pollfd fds[3] = {{m_stopPipe[0], POLLIN, 0}, {m_master, wait.events, 0}, {m_control, POLLIN, 0}};
    // The exact fractional wait: whole milliseconds would make every paced
    // byte wait up to 1 ms longer than the line needs.
    struct timespec timeout = {};
    if (wait.timeoutMs >= 0) {
        const double ns = std::ceil(wait.timeoutMs * 1e6);
        timeout.tv_sec = static_cast<time_t>(ns / 1e9);
        timeout.tv_nsec = static_cast<long>(ns - static_cast<double>(timeout.tv_sec) * 1e9);
    }
    const int rc = ppoll(fds, m_control >= 0 ? 3 : 2, wait.timeoutMs < 0 ? nullptr : &timeout, nullptr);
    if (rc < 0) {
        return errno == EINTR ? PollResult::Again : PollResult::End;
    }
    if (fds[0].revents & POLLIN) {
        return ReadStopPipe() ? PollResult::Again : PollResult::End;
    }
    if (m_control >= 0 && (fds[2].revents & POLLIN)) {
        return ReadControl() ? PollResult::Again : PollResult::End;
    }
    *revents = fds[1].revents;
    return PollResult::Ready;
}

size_t SimServer::WaitingInTerminal() const
{
    int waiting = 0;
    return ioctl(m_master, FIONREAD, &waiting) == 0 && waiting > 0 ? static_cast<size_t>(waiting) : 0;
}

SimServer::ReadResult SimServer::ReadFromHost(size_t room)
{
    if (m_rxWaiting > 0 && WaitingInTerminal() < m_rxWaiting) {
        m_rxWaiting = 0;  // the host flushed its output: what was seen is gone
    }
    const ssize_t n = read(m_master, m_buf.data(), room);
    if (n > 0) {
        // The bytes were there once the read returned: a clock read before
        // it could make the ones that came during the call early.
        const double readAt = NowMs();
        m_connected = true;
        // Bytes a look after an earlier read found waiting have been there
        // since then: the line carries them from then on, so a simulator
        // that wakes late loses the line no time. The others were written
        // since, at a time not known: they count from the read.
        // The speed is the one in force now: the host may have set it while
        // this turn waited.
        const uint32_t baud = LineBaud();
        const uint32_t pace = m_options.lineRate ? baud : 0;
        const size_t known = std::min(static_cast<size_t>(n), m_rxWaiting);
        m_receive.Add(m_buf.data(), known, baud, pace, m_rxWaitingSince);
        m_receive.Add(m_buf.data() + known, static_cast<size_t>(n) - known, baud, pace, readAt);
        m_rxWaiting -= known;
        if (m_rxWaiting == 0) {
            m_rxWaiting = WaitingInTerminal();
            m_rxWaitingSince = NowMs();
        }
        return ReadResult::Data;
    }
    m_rxWaiting = 0;
    if (n < 0 && errno == EIO) {
        return ReadResult::Gone;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
        return ReadResult::Failed;
    }
    return ReadResult::Nothing;
}

void SimServer::HandOnReceived(double now, bool all)
{
    const double until = all ? std::numeric_limits<double>::infinity() : now;
    m_receive.TakeDue(until, [this, now](const uint8_t* data, size_t n, uint32_t baud) {
        if (m_boardIn) {
            m_board->Receive(data, n, baud, static_cast<uint64_t>(now));
        } else {
            // No board on the line: the bytes reach nothing.
            m_trace->Event("no_board", static_cast<int64_t>(n));
        }
    });
}

bool SimServer::IdleWithoutHost()
{
    // No host holds the line open. Before the first host that is simply the
    // idle state; afterwards the host has closed it. The master keeps
    // reporting POLLHUP in this state, so wait here instead of polling it
    // again at once.
    if (!HostGone()) {
        return false;
    }
    struct pollfd stop = {m_stopPipe[0], POLLIN, 0};
    return poll(&stop, 1, 20) <= 0 || ReadStopPipe();
}

bool SimServer::HostGone()
{
    if (m_connected) {
        m_connected = false;
        // What the host wrote before it closed the line still reaches the
        // board, as a port's close waits for its output to drain; nobody is
        // left to see when, so it is not paced.
        const double now = NowMs();
        for (;;) {
            const ssize_t n = read(m_master, m_buf.data(), m_buf.size());
            if (n <= 0) {
                break;
            }
            m_receive.Add(m_buf.data(), static_cast<size_t>(n), LineBaud(), 0, now);
        }
        HandOnReceived(now, true);
        m_receive.Clear();
        m_rxWaiting = 0;
        m_board->HostClosed();
        m_send.Clear();
        m_trace->Event("host_closed", 0);
        if (m_options.once) {
            return false;
        }
    }
    return true;
}

bool SimServer::WriteToHost(const LineWait& wait)
{
    const uint32_t baud = LineBaud();
    if (!m_options.board.anySpeed && m_send.NextBaud() != baud) {
        // Sent at a speed the host is not listening at: lost.
        m_send.DropNext();
        return true;
    }
    const size_t want = std::min(wait.txAllow, m_send.NextSize());
    const ssize_t n = write(m_master, m_send.NextBytes(), want);
    if (n > 0) {
        m_send.Sent(static_cast<size_t>(n), wait.paceBaud);
    } else if (n < 0 && errno == EIO) {
        return HostGone();
    }
    return true;
}
