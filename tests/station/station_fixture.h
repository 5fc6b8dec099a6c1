// End-to-end runs of zolk_station: the station as a process (its output on a
// pipe, or on a pseudo-terminal for the screen), simulated boards that the
// test puts in and takes out through their control FIFOs, and the record
// read back with SQLite.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "common/sim_process.h"
#include "common/temp_dir.h"

namespace station_e2e {

namespace fs = std::filesystem;

inline int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// zolk_station (or another program) as a child: its standard output (and error) collected as it
// comes, on a pipe or on a pseudo-terminal of the given size.
class StationProcess {
public:
    StationProcess(const std::vector<std::string>& args, const fs::path& workDir, bool terminal = false)
        : StationProcess(ZOLK_STATION_PATH, args, workDir, terminal)
    {
    }
    // Another program the same way (a zolk_qex run as the station starts it).
    StationProcess(const std::string& program, const std::vector<std::string>& args, const fs::path& workDir,
                   bool terminal)
    {
        std::vector<std::string> all = {program};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (const std::string& a : all) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        int fds[2] = {-1, -1};
        if (terminal) {
            struct winsize ws {};
            ws.ws_col = 80;
            ws.ws_row = 30;
            m_pid = forkpty(&m_fd, nullptr, nullptr, &ws);
        } else {
            if (pipe2(fds, O_CLOEXEC) != 0) {
                return;
            }
            m_pid = fork();
        }
        if (m_pid == 0) {
            if (!terminal) {
                dup2(fds[1], 1);
                dup2(fds[1], 2);
                // Its own group, as a shell's job: a signal for the station
                // does not reach the test.
                setpgid(0, 0);
            }
            for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
                signal(s, SIG_DFL);
            }
            if (chdir(workDir.c_str()) != 0) {
                _exit(126);
            }
            execv(argv[0], argv.data());
            _exit(127);
        }
        if (!terminal) {
            close(fds[1]);
            m_fd = fds[0];
        }
        fcntl(m_fd, F_SETFL, fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    }
    ~StationProcess()
    {
        if (m_pid > 0 && !m_reaped) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_fd >= 0) {
            close(m_fd);
        }
    }

    // Reads what arrived; true once the output matches re (searched from
    // the mark on), false after timeoutMs.
    bool WaitFor(const std::string& re, int timeoutMs = 60000)
    {
        const std::regex pattern(re);
        const int64_t deadline = NowMs() + timeoutMs;
        for (;;) {
            std::smatch m;
            const std::string rest = m_out.substr(m_mark);
            if (std::regex_search(rest, m, pattern)) {
                m_mark += static_cast<size_t>(m.position(0) + m.length(0));
                return true;
            }
            const int64_t left = deadline - NowMs();
            if (left <= 0 || !Read(static_cast<int>(std::min<int64_t>(left, 200)))) {
                if (left <= 0 || m_fd < 0) {
                    return false;
                }
            }
        }
    }
    // The same, without moving the mark: several waits may look at the same
    // stretch of output in any order.
    bool Saw(const std::string& re, int timeoutMs = 60000)
    {
        const size_t mark = m_mark;
        const bool found = WaitFor(re, timeoutMs);
        m_mark = mark;
        return found;
    }
    void Mark() { m_mark = m_out.size(); }
    // Takes in what arrives within timeoutMs (for a test that reads the
    // output line by line as it comes).
    void Pump(int timeoutMs) { Read(timeoutMs); }

    void Signal(int signalNumber) { kill(m_pid, signalNumber); }
    void Type(const std::string& keys)
    {
        ssize_t unused = write(m_fd, keys.data(), keys.size());
        (void)unused;
    }

    // Waits for the end; the exit status, 128 + a signal, or -1 on time-out.
    int Wait(int timeoutMs = 60000)
    {
        const int64_t deadline = NowMs() + timeoutMs;
        while (!m_reaped) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_reaped = true;
                m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (NowMs() > deadline) {
                return -1;
            }
            Read(50);
        }
        while (Read(50)) {
        }
        return m_status;
    }

    const std::string& Output() const { return m_out; }
    pid_t Pid() const { return m_pid; }

private:
    // One poll of the output; false at its end.
    bool Read(int timeoutMs)
    {
        if (m_fd < 0) {
            return false;
        }
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) {
            return true;
        }
        char buf[8192];
        const ssize_t n = read(m_fd, buf, sizeof buf);
        if (n > 0) {
            m_out.append(buf, static_cast<size_t>(n));
            return true;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            return true;
        }
        close(m_fd);
        m_fd = -1;
        return false;
    }

    pid_t m_pid = -1;
    int m_fd = -1;
    bool m_reaped = false;
    int m_status = -1;
    std::string m_out;
    size_t m_mark = 0;
};

// A simulated board behind a stable link, with a control FIFO that plays the
// operator's hands.
class Board {
public:
    Board(const fs::path& dir, const std::string& name, std::vector<std::string> extra = {})
        : m_link(dir / name), m_control(dir / (name + ".control")), m_storage(dir / (name + ".storage"))
    {
        fs::create_directories(m_storage);
        // The fixture starts empty, as the operator finds it.
        std::vector<std::string> args = {"--link",        m_link.string(),    "--control", m_control.string(),
                                         "--storage-dir", m_storage.string(), "--chip",    "0x30230",
                                         "--expand-flash", "--ecc",           "--no-board"};
        args.insert(args.end(), extra.begin(), extra.end());
        m_sim = std::make_unique<SimProcess>(args);
    }

    // A new board from now on: its storage files go (the board must be out;
    // the next insert makes them again, erased).
    void Erase()
    {
        std::error_code ec;
        fs::remove(m_storage / "eflash.bin", ec);
        fs::remove(m_storage / "snor.bin", ec);
    }
    // Bytes at offset of a storage file ("snor.bin"), the file made (erased)
    // when missing: what a board from elsewhere holds.
    void Put(const std::string& file, size_t offset, const std::vector<uint8_t>& bytes)
    {
        std::vector<uint8_t> data;
        {
            std::ifstream in(m_storage / file, std::ios::binary);
            data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        if (data.size() < offset + bytes.size()) {
            data.resize(offset + bytes.size(), 0xFF);
        }
        std::copy(bytes.begin(), bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(offset));
        std::ofstream(m_storage / file, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }

    bool Started() const { return m_sim->Started(); }
    const std::string& Error() const { return m_sim->Error(); }
    std::string Port() const { return m_link.string(); }
    fs::path Storage() const { return m_storage; }

    // "insert", "insert-running", "remove", "vanish", "fault NAME VALUE",
    // "fault clear": one line into the FIFO.
    // False when the board does not read it within 5 s.
    bool Control(const std::string& line)
    {
        int fd = -1;
        for (int i = 0; i < 500 && fd < 0; ++i) {
            fd = open(m_control.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) {
                usleep(10000);
            }
        }
        if (fd < 0) {
            return false;
        }
        const std::string text = line + "\n";
        const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        close(fd);
        return ok;
    }

private:
    fs::path m_link;
    fs::path m_control;
    fs::path m_storage;
    std::unique_ptr<SimProcess> m_sim;
};

// The record, read with SQLite as any other program would.
class RecordReader {
public:
    explicit RecordReader(const fs::path& path)
    {
        if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            m_error = sqlite3_errmsg(m_db);
        }
    }
    ~RecordReader() { sqlite3_close(m_db); }

    // Every row of the query, its columns joined by '|' (NULL as "NULL").
    std::vector<std::string> Rows(const std::string& sql)
    {
        std::vector<std::string> rows;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
            return {std::string("error: ") + sqlite3_errmsg(m_db)};
        }
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                const unsigned char* text = sqlite3_column_text(st, i);
                row += std::string(i == 0 ? "" : "|") + (text == nullptr ? "NULL" : reinterpret_cast<const char*>(text));
            }
            rows.push_back(row);
        }
        sqlite3_finalize(st);
        return rows;
    }

private:
    sqlite3* m_db = nullptr;
    std::string m_error;
};

}  // namespace station_e2e
