// A command the station runs for a board after its result is in the record
// (on_pass, on_fail, on_done): a program and its arguments, no shell, its
// standard output and error on a pipe the station reads for the first line,
// in a process group of its own so that a command that hangs is ended with
// every process it started.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class BoardCommand {
public:
    BoardCommand() = default;
    ~BoardCommand();
    BoardCommand(const BoardCommand&) = delete;
    BoardCommand& operator=(const BoardCommand&) = delete;

    // Starts argv (argv[0] a path, or a name looked up in PATH) with the
    // station's environment and env ("NAME=value") added. A program that
    // cannot be started ends at once with status 127 and says why in its
    // output.
    bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env, std::string* pError);

    // The read end of the output pipe, for poll; -1 once it is at its end.
    int OutputFd() const { return m_fd; }
    // Takes what the command wrote; only the first line is kept.
    void ReadOutput();
    // Checks without waiting whether the process ended; true once it did.
    bool Reap();
    // Ends the command and every process of its group.
    void Kill();
    // The exit status, or 128 + the signal that ended it.
    int Status() const { return m_status; }
    const std::string& FirstLine() const { return m_firstLine; }

private:
    pid_t m_pid = -1;
    int m_fd = -1;
    bool m_reaped = false;
    int m_status = -1;
    bool m_lineDone = false;
    std::string m_firstLine;
};

// argv with each placeholder ("{serial}", ...) of values replaced by its
// value: values holds pairs of a name (without braces) and its value.
std::vector<std::string> FillPlaceholders(const std::vector<std::string>& argv,
                                          const std::vector<std::pair<std::string, std::string>>& values);
