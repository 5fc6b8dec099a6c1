// The Windows station's runs and stop events. The runs are real processes
// under wine (this test program started again as the child, reading and
// writing its descriptors 3 and 4 as zolk_qex.exe does); the calls wine does
// not model are fakes put in through the worker's table of calls: a Job
// Object's end taking its process along (wine ends the process, but the
// test must see that the station asked for it), and Ctrl-Break sent to a
// process group (wine's GenerateConsoleCtrlEvent fails for one).
#include <gtest/gtest.h>

#include <io.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ports.h"
#include "station_os.h"
#include "worker.h"
#include "worker_win32.h"

namespace {

std::string g_self;

// What the fakes saw.
struct Seen {
    DWORD createFlags = 0;
    BOOL inheritHandles = FALSE;
    bool attributeList = false;
    std::vector<BYTE> descriptors;  // the C run-time's block, as given
    DWORD jobLimits = 0;
    int assignedBeforeResume = 0;   // 1: assigned, then resumed
    bool assigned = false;
    std::vector<std::pair<DWORD, DWORD>> ctrlEvents;  // event, process group
    int terminations = 0;
    BOOL ctrlEventResult = TRUE;
};
Seen* g_seen = nullptr;

BOOL WINAPI FakeCreateProcess(LPCWSTR app, LPWSTR line, LPSECURITY_ATTRIBUTES pa, LPSECURITY_ATTRIBUTES ta, BOOL inherit,
                              DWORD flags, LPVOID env, LPCWSTR dir, LPSTARTUPINFOW info, LPPROCESS_INFORMATION out)
{
    g_seen->createFlags = flags;
    g_seen->inheritHandles = inherit;
    g_seen->attributeList = (flags & EXTENDED_STARTUPINFO_PRESENT) != 0 &&
                            reinterpret_cast<STARTUPINFOEXW*>(info)->lpAttributeList != nullptr;
    g_seen->descriptors.assign(info->lpReserved2, info->lpReserved2 + info->cbReserved2);
    return CreateProcessW(app, line, pa, ta, inherit, flags, env, dir, info, out);
}

BOOL WINAPI FakeSetInformationJobObject(HANDLE job, JOBOBJECTINFOCLASS what, LPVOID info, DWORD size)
{
    if (what == JobObjectExtendedLimitInformation) {
        g_seen->jobLimits = static_cast<JOBOBJECT_EXTENDED_LIMIT_INFORMATION*>(info)->BasicLimitInformation.LimitFlags;
    }
    return SetInformationJobObject(job, what, info, size);
}

BOOL WINAPI FakeAssign(HANDLE job, HANDLE process)
{
    g_seen->assigned = true;
    return AssignProcessToJobObject(job, process);
}

DWORD WINAPI FakeResume(HANDLE thread)
{
    g_seen->assignedBeforeResume = g_seen->assigned ? 1 : -1;
    return ResumeThread(thread);
}

BOOL WINAPI FakeTerminateJob(HANDLE job, UINT code)
{
    ++g_seen->terminations;
    return TerminateJobObject(job, code);
}

BOOL WINAPI FakeCtrlEvent(DWORD event, DWORD group)
{
    g_seen->ctrlEvents.push_back({event, group});
    if (!g_seen->ctrlEventResult) {
        SetLastError(ERROR_INVALID_HANDLE);
    }
    return g_seen->ctrlEventResult;
}

class StationWin32 : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_seen = &seen;
        WorkerWin32Calls calls = RealWorkerWin32Calls();
        calls.createProcess = FakeCreateProcess;
        calls.setInformationJobObject = FakeSetInformationJobObject;
        calls.assignProcessToJobObject = FakeAssign;
        calls.resumeThread = FakeResume;
        calls.terminateJobObject = FakeTerminateJob;
        calls.generateConsoleCtrlEvent = FakeCtrlEvent;
        before = SetWorkerWin32Calls(calls);
        dir = std::filesystem::temp_directory_path() /
              ("zolk_station_win32_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(GetTickCount64()));
        std::filesystem::create_directories(dir);
    }
    void TearDown() override
    {
        SetWorkerWin32Calls(before);
        g_seen = nullptr;
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // Reads the run's lines until it ended or the time is up.
    static std::vector<std::string> RunToEnd(Worker& w, int ms = 10000)
    {
        std::vector<std::string> lines;
        std::string error;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!w.Ended() && std::chrono::steady_clock::now() < end) {
            std::vector<Worker*> runs{&w};
            WaitForStationWork(runs, 50, &error);
            w.ReadLines(&lines);
            w.Reap();
        }
        return lines;
    }

    static std::vector<std::string> FirstLine(Worker& w)
    {
        std::vector<std::string> lines;
        std::string error;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (lines.empty() && std::chrono::steady_clock::now() < end) {
            std::vector<Worker*> runs{&w};
            WaitForStationWork(runs, 50, &error);
            w.ReadLines(&lines);
        }
        return lines;
    }

    Seen seen;
    WorkerWin32Calls before{};
    std::filesystem::path dir;
};

std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(StationWin32, RunInItsGroupAndJobWithEventAndGoPipesAsDescriptorsThreeAndFour)
{
    Worker w;
    std::string error;
    const std::string log = (dir / "slot1.log").string();
    ASSERT_TRUE(w.Start({g_self, "--child", "with a blank"}, log, &error)) << error;
    EXPECT_NE(seen.createFlags & CREATE_NEW_PROCESS_GROUP, 0u);
    EXPECT_NE(seen.createFlags & CREATE_SUSPENDED, 0u);
    EXPECT_TRUE(seen.inheritHandles);
    EXPECT_TRUE(seen.attributeList) << "no explicit handle list";
    EXPECT_EQ(seen.jobLimits & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE, static_cast<DWORD>(JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE));
    EXPECT_EQ(seen.assignedBeforeResume, 1) << "the run must be in its job before it runs";
    ASSERT_GE(seen.descriptors.size(), sizeof(int) + 5);
    int count = 0;
    memcpy(&count, seen.descriptors.data(), sizeof count);
    EXPECT_EQ(count, 5);

    // The child wrote its line on descriptor 3 and waits for the go on 4.
    EXPECT_EQ(FirstLine(w), std::vector<std::string>{"event on 3, argument 'with a blank'"});
    EXPECT_FALSE(w.Ended());
    EXPECT_TRUE(w.Release());
    EXPECT_FALSE(w.Release()) << "the go is given once";
    RunToEnd(w);
    ASSERT_TRUE(w.Ended());
    EXPECT_EQ(w.ExitCode(), 11) << "the child did not read the go";
    EXPECT_EQ(w.Signal(), 0);
    EXPECT_NE(ReadFile(log).find("console output of the run"), std::string::npos) << ReadFile(log);
    EXPECT_EQ(seen.terminations, 0);
}

TEST_F(StationWin32, StopRequests)
{
    struct Case {
        const char* name;
        bool atOnce;
        BOOL ctrlEventWorks;
        size_t ctrlEvents;   // Ctrl-Break sent to the run's group
        int terminations;    // the job ended
        int exitCode;        // 11: the go ended it, 13: its stop event, -1: killed
    };
    const Case cases[] = {
        {"first request: Ctrl-Break to the run's group", false, TRUE, 1, 0, 11},
        {"Ctrl-Break cannot reach the run: its stop event", false, FALSE, 1, 0, 13},
        {"at once: the job is ended", true, TRUE, 0, 1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        seen = Seen{};
        seen.ctrlEventResult = c.ctrlEventWorks;
        Worker w;
        std::string error;
        ASSERT_TRUE(w.Start({g_self, "--child"}, "", &error)) << error;
        ASSERT_EQ(FirstLine(w).size(), 1u);
        w.Stop(c.atOnce);
        ASSERT_EQ(seen.ctrlEvents.size(), c.ctrlEvents);
        if (c.ctrlEvents > 0) {
            EXPECT_EQ(seen.ctrlEvents[0].first, static_cast<DWORD>(CTRL_BREAK_EVENT));
            EXPECT_EQ(seen.ctrlEvents[0].second, static_cast<DWORD>(w.Pid()));
        }
        EXPECT_EQ(seen.terminations, c.terminations);
        if (c.ctrlEventWorks && !c.atOnce) {
            // The fake Ctrl-Break reached nobody: the go ends the child.
            w.Release();
        }
        RunToEnd(w);
        ASSERT_TRUE(w.Ended());
        EXPECT_EQ(w.Signal(), c.terminations > 0 ? 9 : 0);
        EXPECT_EQ(w.ExitCode(), c.exitCode);
    }
}

TEST_F(StationWin32, StationThatEndsTakesItsRunAlong)
{
    int pid = 0;
    {
        Worker w;
        std::string error;
        ASSERT_TRUE(w.Start({g_self, "--child"}, "", &error)) << error;
        pid = w.Pid();
        ASSERT_EQ(FirstLine(w).size(), 1u);
    }
    EXPECT_EQ(seen.terminations, 1);
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (h != nullptr) {
        EXPECT_EQ(WaitForSingleObject(h, 5000), WAIT_OBJECT_0);
        CloseHandle(h);
    }
}

TEST_F(StationWin32, ProgramThatCannotStart)
{
    Worker w;
    std::string error;
    EXPECT_FALSE(w.Start({(dir / "no_such_zolk_qex.exe").string(), "--port", "COM3"}, "", &error));
    EXPECT_EQ(error.rfind("cannot run ", 0), 0u) << error;
    EXPECT_EQ(seen.terminations, 0);
}

TEST(StationPortNames, WhatAWindowsStationFileMayName)
{
    struct Case {
        const char* port;
        bool valid;
    };
    const Case cases[] = {
        {"COM3", true},           {"com12", true},          {"COM256", true},
        {"COM0", false},          {"COM", false},           {"COM3x", false},
        {"usb-serial:A1B2C3", true}, {"usb-serial:", false}, {"usb-location:Port_#0002.Hub_#0001", true},
        {"usb-location:", false}, {"/dev/ttyUSB0", false},  {"\\\\.\\COM3", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SlotPortNameValid(c.port), c.valid) << c.port;
    }
    // A COM name is run as it is; a usb-serial: name whose adapter is not
    // there is not present.
    EXPECT_EQ(PortDevice("COM7"), "COM7");
    EXPECT_FALSE(PortPresent("usb-serial:NO-SUCH-ADAPTER"));
    EXPECT_EQ(AdapterSerial("usb-serial:A1B2C3"), "A1B2C3");
}

TEST(StationConsoleControlTest, EveryStopEventIsAStopRequest)
{
    std::string error;
    ASSERT_TRUE(InstallStationStops(&error)) << error;
    TakeStationNews();
    struct Case {
        DWORD event;
        BOOL handled;
        int stops;
    };
    const Case cases[] = {
        {CTRL_C_EVENT, TRUE, 1},
        {CTRL_BREAK_EVENT, TRUE, 1},
        {99, FALSE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        EXPECT_EQ(StationConsoleControl(c.event), c.handled);
        EXPECT_EQ(TakeStationNews().stops, c.stops);
    }
    // A close, log-off or shut-down ends the process when the handler
    // returns: it returns once the loop has ended (here: 300 ms later).
    for (DWORD event : {CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT}) {
        SCOPED_TRACE(event);
        ASSERT_TRUE(InstallStationStops(&error)) << error;
        const auto start = std::chrono::steady_clock::now();
        std::thread handler([event] { EXPECT_TRUE(StationConsoleControl(event)); });
        // The handler wakes the loop; a wake left from the cases above may
        // come first.
        int stops = 0;
        std::string waitError;
        while (stops == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(4)) {
            ASSERT_TRUE(WaitForStationWork({}, 100, &waitError)) << waitError;
            stops += TakeStationNews().stops;
        }
        EXPECT_EQ(stops, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        RemoveStationStops();
        handler.join();
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, std::chrono::milliseconds(300));
        EXPECT_LT(took, std::chrono::milliseconds(4000));
    }
}

// The child: what zolk_qex.exe does with --events fd:3 --hold fd:4 and
// its stop event: ends with 11 after the go, 12 when the go pipe closed
// without one, 13 when the stop event was set.
int Child(int argc, char** argv)
{
    const std::wstring stopName = L"Local\\zolk_qex.stop." + std::to_wstring(GetCurrentProcessId());
    HANDLE stop = CreateEventW(nullptr, FALSE, FALSE, stopName.c_str());
    printf("console output of the run\n");
    fflush(stdout);
    const std::string line =
        std::string("event on 3, argument '") + (argc > 2 ? argv[2] : "") + "'\n";
    if (_write(3, line.data(), static_cast<unsigned>(line.size())) != static_cast<int>(line.size())) {
        return 3;
    }
    std::thread([] {
        char go = 0;
        const int n = _read(4, &go, 1);
        ExitProcess(n == 1 && go == 'g' ? 11 : 12);
    }).detach();
    WaitForSingleObject(stop, INFINITE);
    ExitProcess(13);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::string(argv[1]) == "--child") {
        return Child(argc, argv);
    }
    wchar_t path[MAX_PATH] = L"";
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    g_self = std::filesystem::path(path).string();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
