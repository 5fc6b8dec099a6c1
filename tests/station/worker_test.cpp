// One worker process: its lines on descriptor 3 (also a last one without its
// end), its output in the log file, how it ended, and a program that cannot
// start reported as such rather than as a run that ended.
#include <fcntl.h>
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

// The first lines the worker writes, while it goes on running.
std::vector<std::string> FirstLines(Worker& w)
{
    std::vector<std::string> lines;
    for (int i = 0; i < 3000 && lines.empty(); ++i) {
        pollfd p{w.EventFd(), POLLIN, 0};
        poll(&p, 1, 20);
        w.ReadLines(&lines);
    }
    return lines;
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
    const std::vector<std::string> lines = FirstLines(w);
    ASSERT_EQ(lines, std::vector<std::string>{"ready"});
    w.SendSignal(SIGINT);
    const Ran ran = RunToEnd(w);
    EXPECT_EQ(ran.signal, SIGINT);
}

// The go of a held run: one byte on descriptor 4, then the pipe's end. A
// descriptor of the station that is not close-on-exec (a record file, say)
// does not reach the run.
TEST(Worker, GoOnDescriptorFourAndNothingElseInherited)
{
    TempDir dir("zolk_worker");
    ASSERT_TRUE(dir.Made());
    // The low descriptor takes the first free number, so the station's pipes
    // lie elsewhere and must be moved into place in the run.
    const int low = open((dir / "stray").c_str(), O_WRONLY | O_CREAT, 0644);
    const int stray = fcntl(low, F_DUPFD, 20);
    ASSERT_GE(stray, 20);
    Worker w;
    std::string error;
    const std::string script = "if [ -e /proc/$$/fd/" + std::to_string(stray) +
                               " ]; then echo leaked >&3; fi; echo held >&3; "
                               "go=$(head -c 1 <&4); echo \"go $go\" >&3; cat <&4; echo end >&3";
    ASSERT_TRUE(w.Start({"/bin/sh", "-c", script}, "/dev/null", &error)) << error;
    close(stray);
    close(low);
    const std::vector<std::string> lines = FirstLines(w);
    ASSERT_EQ(lines, std::vector<std::string>{"held"});
    EXPECT_TRUE(w.Release());
    EXPECT_FALSE(w.Release());  // one go a run
    const Ran ran = RunToEnd(w);
    EXPECT_EQ(ran.lines, (std::vector<std::string>{"go g", "end"}));
    EXPECT_EQ(ran.exitCode, 0);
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
