// A zolk_qex process run by the station for one slot: its event lines come
// through a pipe (its descriptor 3), its go (--hold fd:4) through a pipe on
// its descriptor 4, its console output goes to a log file, and it runs in a
// process group of its own so the terminal's Ctrl-C reaches the station only
// (the station passes the stop on). worker_posix.cpp forks and execs;
// worker_win32.cpp starts it with CreateProcessW in a Job Object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class Worker {
public:
    Worker();
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Starts argv (argv[0] a path, or a name looked up in PATH) with its
    // output appended to logPath (discarded when logPath is empty). False with the reason when it cannot start
    // (the program missing included: the exec failure is reported here, not
    // as a run that ends at once).
    bool Start(const std::vector<std::string>& argv, const std::string& logPath, std::string* pError);

    // The read end of the event pipe, for poll; -1 once it is at its end
    // (on Windows a reader thread reads the pipe: 0 while it is open).
    int EventFd() const { return m_fd; }
    // Reads what is there; complete lines go to *pLines. False once the pipe
    // is at its end (the process closed it or ended).
    bool ReadLines(std::vector<std::string>* pLines);
    // Checks without waiting whether the process ended; true once it did
    // (and then exitCode/signal say how).
    bool Reap();
    bool Ended() const { return m_reaped && m_fd < 0; }
    int ExitCode() const { return m_exitCode; }
    int Signal() const { return m_signal; }
    int Pid() const { return m_pid; }

    // Asks the run to stop at its safe point (SIGINT to its process group;
    // on Windows Ctrl-Break to its process group), or with atOnce ends it
    // now (SIGKILL; on Windows its Job Object is ended).
    void Stop(bool atOnce);
    void SendSignal(int signalNumber);

    // Writes the go on the process's descriptor 4 and closes the pipe; the
    // pipe also closes when the station ends, which a held run takes for
    // "no go". False when the go was given already or could not be written.
    bool Release();
    // Closes the go pipe without the go: the held run ends with nothing
    // written to the board.
    void Refuse();

    // The Windows form's handles and reader thread (worker_win32.cpp).
    struct Os;

private:
    int m_pid = -1;
    int m_fd = -1;
    int m_holdFd = -1;
    bool m_reaped = false;
    int m_exitCode = -1;
    int m_signal = 0;
    std::string m_partial;
    std::unique_ptr<Os> m_os;
};
