// The POSIX stop handlers: a signal only records the request, the process
// goes on so that the run can end cleanly; a second one ends a run that does
// not end within its grace.
#include <signal.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/file_data.h"
#include "support/atomic_file.h"
#include "support/stop_request.h"
#include "support/support_fixture.h"

namespace {

TEST(StopSignal, SignalsAreRecordedNotFatal)
{
    struct Case {
        int signalNumber;
        int exitStatus;
    };
    for (const Case c : {Case{SIGINT, 130}, Case{SIGTERM, 143}, Case{SIGHUP, 129}}) {
        ClearStopRequest();
        InstallStopHandlers();
        ASSERT_EQ(raise(c.signalNumber), 0);
        EXPECT_TRUE(StopRequested()) << c.signalNumber;
        EXPECT_EQ(StopExitStatus(), c.exitStatus);
    }
    ClearStopRequest();
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        signal(signalNumber, SIG_DFL);
    }
}

// Where the test sends the second request, and whether the process then
// stalls (so that only the end of the grace ends it).
const char* g_secondAt = nullptr;
bool g_stalls = false;

void SecondRequestAt(const char* point)
{
    if (g_secondAt == nullptr || std::string(point) != g_secondAt) {
        return;
    }
    raise(SIGTERM);
    while (g_stalls) {
        pause();
    }
}

// Two requests at chosen points of an output file's life: a run that ends
// within the grace of the second one does its own clean-up; one that stalls
// is ended by the signal's default once the grace is over. Either way no
// temporary file is left: the data is kept as NAME.partial (and the file at
// NAME is as it was), or NAME holds the whole new data once its rename was
// done, and a stalled run says what it kept.
using StopTwiceTest = SupportDirTest;

TEST_F(StopTwiceTest, EveryInterleavingKeepsTheDataAsPartial)
{
    struct Case {
        const char* point;  // "written": after the writes; else a point of SetAtomicFileProbe
        bool commit;        // the file is committed (else abandoned)
        bool stalls;
        size_t written;
        bool replaced;  // NAME ends with the new data; else NAME.partial holds it
    };
    const Case cases[] = {
        {"written", false, true, 5000, false},  {"written", false, false, 5000, false},
        {"written", false, true, 0, false},     {"created", false, true, 0, false},
        {"closed", false, true, 5000, false},   {"closed", false, false, 5000, false},
        {"synced", true, true, 5000, false},    {"synced", true, false, 5000, true},
        {"renamed", true, true, 5000, true},    {"renamed", true, false, 5000, true},
    };
    const std::vector<uint8_t> old = {'o', 'l', 'd'};
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = std::string(c.point) + (c.stalls ? " stalls" : " ends") +
                                 (c.written == 0 ? " empty" : "");
        const std::string dir = "case_" + std::to_string(n++);
        std::filesystem::create_directory(dir);
        const std::string path = dir + "/keep.bin";
        WriteAll(path, old);
        const auto run = [&]() {
            // What the handler prints goes to a file the test reads.
            FILE* out = std::freopen((dir + "/out.txt").c_str(), "w", stdout);
            if (out == nullptr) {
                _exit(5);
            }
            SetSecondStopGraceSeconds(1);
            InstallStopHandlers();
            g_secondAt = c.point;
            g_stalls = c.stalls;
            SetAtomicFileProbe(SecondRequestAt);
            raise(SIGINT);  // the first request: recorded
            AtomicFile file;
            if (!file.Open(path.c_str())) {
                _exit(3);
            }
            const std::vector<uint8_t> data(c.written, 0x5A);
            file.Write(data.data(), data.size());
            file.Flush();
            SecondRequestAt("written");
            if (c.commit) {
                file.Commit();
            } else {
                file.Abandon();
            }
            _exit(0);
        };
        if (c.stalls) {
            EXPECT_EXIT(run(), testing::KilledBySignal(SIGTERM), "") << name;
        } else {
            EXPECT_EXIT(run(), testing::ExitedWithCode(0), "") << name;
        }
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        const std::vector<uint8_t> data(c.written, 0x5A);
        const std::string printed = ReadText(dir + "/out.txt");
        if (c.replaced) {
            EXPECT_EQ(names, (std::vector<std::string>{"keep.bin", "out.txt"})) << name;
            EXPECT_EQ(ReadAll(path), data) << name;
        } else if (c.written > 0) {
            EXPECT_EQ(names, (std::vector<std::string>{"keep.bin", "keep.bin.partial", "out.txt"})) << name;
            EXPECT_EQ(ReadAll(path + ".partial"), data) << name;
            EXPECT_EQ(ReadAll(path), old) << name;
        } else {
            EXPECT_EQ(names, (std::vector<std::string>{"keep.bin", "out.txt"})) << name;
            EXPECT_EQ(ReadAll(path), old) << name;
        }
        if (!c.stalls) {
            EXPECT_EQ(printed, "") << name;
        } else if (!c.replaced && c.written > 0) {
            EXPECT_EQ(printed, "\nEnded at once by a second SIGTERM - what arrived is kept in " + path +
                                   ".partial (incomplete)\n")
                << name;
        } else {
            EXPECT_EQ(printed, "\nEnded at once by a second SIGTERM\n") << name;
        }
    }
}

}  // namespace
