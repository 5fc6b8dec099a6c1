// Child processes of the benchmarks: the simulated board, and runs of the
// tool whose own resource use (wait4) is what is measured.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

double NowMs();

// The tests' reproducible bytes (common/pattern.h) of the seed, written in
// pieces: the runner's own peak memory must stay small, since a child
// starts out with a copy of the parent's resident pages.
void WriteFile(const std::string& path, size_t size, uint64_t seed);

struct RunStats {
    int exitCode = -1;
    double wallMs = 0;
    double cpuSeconds = 0;
    long maxRssKiB = 0;
};

// A run of the tool under way.
struct ToolRun {
    pid_t pid = -1;
    double start = 0;
};

// Starts the tool with its output to a file.
ToolRun StartTool(const std::string& exe, const std::vector<std::string>& args, const std::string& logPath);
// Waits for the run to end and reports the child's own resource use.
RunStats FinishTool(const ToolRun& run);
RunStats RunTool(const std::string& exe, const std::vector<std::string>& args, const std::string& logPath);

// User + system time of a running process so far (its own, not its
// children's), from /proc; -1 when it cannot be read.
double ProcessCpuSeconds(pid_t pid);
