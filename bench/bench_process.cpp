/*
 * Runs and measures the benchmarks' child processes. StartTool forks and execs the tool, with
 * stdin from /dev/null and stdout and stderr into a log file. FinishTool reaps that child with
 * wait4 and turns its rusage and the wall time since the start into RunStats; RunTool does the two
 * in a row. WriteFile makes the seeded test files one piece at a time, and ProcessCpuSeconds reads
 * a process's CPU time from /proc while it is still running.
 */
#include "bench_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "common/pattern.h"

extern char** environ;

namespace {

// User + system time of a child, in seconds.
double CpuSeconds(const rusage& ru)
{
    // Seconds and microseconds are summed apart: user 1.600000 s plus system 0.500000 s gives 1 +
    // 0 + 1100000 / 1e6 = 2.1 s.
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace

double NowMs()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void WriteFile(const std::string& path, size_t size, uint64_t seed)
{
    std::vector<uint8_t> piece(65536);
    LcgStream bytes(PatternStart(seed));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (size_t done = 0; done < size; done += piece.size()) {
        bytes.Fill(piece.data(), piece.size());
        out.write(reinterpret_cast<const char*>(piece.data()),
                  static_cast<std::streamsize>(std::min(piece.size(), size - done)));
    }
}

// Starts the tool with its output to a file. fork, not posix_spawn: a child
// that shares the parent's address space until exec would report the
// parent's peak memory.
ToolRun StartTool(const std::string& exe, const std::vector<std::string>& args, const std::string& logPath)
{
    std::vector<std::string> all = {exe};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) {
        // These pointers point into the strings of all, which lives until the function returns and
        // so outlasts the fork and the execv.
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    ToolRun run;
    run.start = NowMs();
    const pid_t pid = fork();
    if (pid < 0) {
        return run;
    }
    if (pid == 0) {
        const int out = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = open("/dev/null", O_RDONLY);
        // Exit code 127 marks a child that could not set up its files or exec; FinishTool passes
        // it on as the run's exit code.
        if (out < 0 || in < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0 || dup2(in, 0) < 0) {
            _exit(127);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    run.pid = pid;
    return run;
}

// Waits for the run to end and reports the child's own resource use (wait4).
RunStats FinishTool(const ToolRun& run)
{
    RunStats s;
    if (run.pid < 0) {
        return s;
    }
    int status = 0;
    rusage ru{};
    wait4(run.pid, &status, 0, &ru);
    s.wallMs = NowMs() - run.start;
    // A child ended by a signal has no exit status, so it is given -1.
    s.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    s.cpuSeconds = CpuSeconds(ru);
    s.maxRssKiB = ru.ru_maxrss;
    return s;
}

RunStats RunTool(const std::string& exe, const std::vector<std::string>& args, const std::string& logPath)
{
    return FinishTool(StartTool(exe, args, logPath));
}

double ProcessCpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command name, which may hold blanks, in brackets.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    // The text after ") " starts with field 3 (the state), which is why the count below starts at
    // 3.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) {
            utime = std::stoull(field);
        } else if (i == 15) {
            stime = std::stoull(field);
        }
    }
    // utime and stime are in clock ticks: 250 + 50 ticks at 100 ticks per second give 3.0 s.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}
