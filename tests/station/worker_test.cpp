// One worker process: its lines on descriptor 3 (also a last one without its
// end), its output in the log file, how it ended, and a program that cannot
// start reported as such rather than as a run that ended.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include "common/file_data.h"
#include "common/temp_dir.h"
#include "worker.h"

namespace {

struct Ran {
    std::vector<std::string> lines;
    int exitCode = -1;
    int signal = 0;
};

// Generous bounds: the machine may be busy; a worker that works ends at once.
Ran RunToEnd(Worker& w)
{
    Ran ran;
    for (int i = 0; i < 3000 && !w.Ended(); ++i) {
        pollfd p{w.EventFd(), POLLIN, 0};
        poll(&p, w.EventFd() >= 0 ? 1 : 0, 20);
        w.ReadLines(&ran.lines);
        w.Reap();
    }
    ran.exitCode = w.ExitCode();
    ran.signal = w.Signal();
    return ran;
}

TEST(Worker, LinesOutputAndEnd)
{
    TempDir dir("zolk_worker");
    ASSERT_TRUE(dir.Made());
    const std::string log = (dir / "run.log").string();
    Worker w;
    std::string error;
    ASSERT_TRUE(w.Start({"/bin/sh", "-c",
                         "echo one >&3; echo console; echo problem >&2; printf 'two\\nthr' >&3; printf ee >&3; "
                         "exit 3"},
                        log, &error))
        << error;
    const Ran ran = RunToEnd(w);
    EXPECT_EQ(ran.lines, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(ran.exitCode, 3);
    EXPECT_EQ(ReadText(log), "console\nproblem\n");
}

TEST(Worker, StopsWithItsProcessGroupAndStartsWithDefaultSignals)
{
    // The station ignores SIGPIPE and handles SIGINT; a run must start with
    // the default actions, or zolk_qex would keep a stop ignored.
    signal(SIGINT, SIG_IGN);
    Worker w;
    std::string error;
    ASSERT_TRUE(w.Start({"/bin/sh", "-c", "echo ready >&3; sleep 30"}, "/dev/null", &error)) << error;
    signal(SIGINT, SIG_DFL);
    std::vector<std::string> lines;
    for (int i = 0; i < 3000 && lines.empty(); ++i) {
        pollfd p{w.EventFd(), POLLIN, 0};
        poll(&p, 1, 20);
        w.ReadLines(&lines);
    }
    ASSERT_EQ(lines, std::vector<std::string>{"ready"});
    w.SendSignal(SIGINT);
    const Ran ran = RunToEnd(w);
    EXPECT_EQ(ran.signal, SIGINT);
}

TEST(Worker, ProgramThatCannotStart)
{
    Worker w;
    std::string error;
    EXPECT_FALSE(w.Start({"/nonexistent/zolk_qex", "--port", "x"}, "/dev/null", &error));
    EXPECT_EQ(error, "cannot run /nonexistent/zolk_qex: No such file or directory");
    EXPECT_FALSE(w.Start({"/bin/true"}, "/nonexistent/dir/run.log", &error));
    EXPECT_EQ(error, "cannot open the log file /nonexistent/dir/run.log: No such file or directory");
}

}  // namespace
