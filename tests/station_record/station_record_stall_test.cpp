// A record server that is reachable but does not answer: another session
// holding the counters' table (as a long maintenance transaction does), and
// the server's processes stopped. The station's loop goes on: a running
// board reaches its verdict, a board put in waits for its number (shown as
// "record slow") without being loaded, Ctrl-C ends the station within a
// second, and once the server answers again every board that took a number
// has its one row.
#include "pg_server.h"

#include "station/station_fixture.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>

#include <fstream>
#include <random>

namespace {

namespace fs = std::filesystem;
using station_e2e::Board;
using station_e2e::NowMs;
using station_e2e::RecordReader;
using station_e2e::StationProcess;

void WriteRandom(const fs::path& path, size_t size, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::string data(size, '\0');
    for (char& b : data)
        b = static_cast<char>(gen());
    std::ofstream(path, std::ios::binary) << data;
}

// The server's processes: its postmaster (first line of postmaster.pid) and
// every process whose parent it is.
std::vector<pid_t> ServerProcesses(const std::string& dataDir)
{
    std::ifstream pidFile(dataDir + "/postmaster.pid");
    pid_t postmaster = 0;
    pidFile >> postmaster;
    std::vector<pid_t> pids;
    if (postmaster <= 0)
        return pids;
    pids.push_back(postmaster);
    DIR* proc = opendir("/proc");
    while (dirent* e = proc != nullptr ? readdir(proc) : nullptr) {
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
        std::string line;
        if (pid <= 0 || !std::getline(stat, line))
            continue;
        // pid (comm) state ppid ...: the name may hold spaces, so read after its ')'.
        std::istringstream rest(line.substr(line.rfind(')') + 1));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == postmaster)
            pids.push_back(pid);
    }
    if (proc != nullptr)
        closedir(proc);
    return pids;
}

enum class Stall { HeldLock, StoppedServer };

struct StallCase {
    const char* name;
    Stall stall;
};

// The case's name in test listings (not the bytes of its pointer).
void PrintTo(const StallCase& c, std::ostream* os)
{
    *os << c.name;
}

class StationPostgresStall : public testing::TestWithParam<StallCase> {
protected:
    void SetUp() override
    {
        std::string why;
        if (PgServer::FindBinDir(&why).empty())
            GTEST_SKIP() << why;
        ASSERT_TRUE(m_dir.Made());
        ASSERT_TRUE(m_server.Start(&m_error)) << m_error;
        const fs::path d = m_dir.Path();
        WriteRandom(d / "hsm.bin", 0x12000, 1);
        WriteRandom(d / "zolk.rom", 4 * 1024, 2);
        WriteRandom(d / "app.bin", 2 * 1024, 3);
        std::ofstream(d / "job.toml") << "[[step]]\nwrite = \"app.bin\"\nstorage = \"eflash\"\naddr = 0\n";
        for (int i = 1; i <= 2; ++i) {
            m_boards.push_back(std::make_unique<Board>(d, "board" + std::to_string(i)));
            ASSERT_TRUE(m_boards.back()->Started()) << m_boards.back()->Error();
        }
        std::ofstream f(d / "line.toml");
        f << "name = \"stall\"\njob = \"job.toml\"\nzolk = \"zolk.rom\"\nhsm = \"hsm.bin\"\nzolk_qex = \""
          << ZOLK_QEX_PATH << "\"\nrecord = \"" << m_server.Conninfo() << "\"\n";
        for (const auto& b : m_boards)
            f << "[[slot]]\nport = \"" << b->Port() << "\"\n";
        f << "[unit-data]\nstorage = \"snor\"\naddress = 4096\n"
             "fields = [\n  { value = \"serial\", counter = \"board\", start = 1, format = \"SN%08u\", size = 10 },\n"
             "]\n";
    }

    void TearDown() override
    {
        EndStall();
        if (HasFailure() && m_dir.Made()) {
            std::fprintf(stderr, "kept %s\n", m_dir.String().c_str());
            m_dir.Keep();
        }
    }

    void BeginStall(Stall stall)
    {
        if (stall == Stall::HeldLock) {
            m_locker = PQconnectdb(m_server.Conninfo().c_str());
            PGresult* r = PQexec(m_locker, "BEGIN; LOCK TABLE counters IN ACCESS EXCLUSIVE MODE");
            ASSERT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(m_locker);
            PQclear(r);
        } else {
            m_stopped = ServerProcesses(m_server.Dir() + "/data");
            ASSERT_GT(m_stopped.size(), 1u);
            for (pid_t pid : m_stopped)
                kill(pid, SIGSTOP);
        }
    }

    void EndStall()
    {
        for (pid_t pid : m_stopped)
            kill(pid, SIGCONT);
        m_stopped.clear();
        if (m_locker != nullptr) {
            PQclear(PQexec(m_locker, "ROLLBACK"));
            PQfinish(m_locker);
            m_locker = nullptr;
        }
    }

    static std::string Slot(int n, const std::string& what) { return "slot " + std::to_string(n) + " \\([^)]*\\): " + what; }

    PgServer m_server;
    TempDir m_dir{"zolk_station_stall"};
    std::vector<std::unique_ptr<Board>> m_boards;
    PGconn* m_locker = nullptr;
    std::vector<pid_t> m_stopped;
    std::string m_error;
};

TEST_P(StationPostgresStall, TheLoopGoesOnAndCtrlCEndsItAtOnce)
{
    const Stall stall = GetParam().stall;
    auto station = std::make_unique<StationProcess>(std::vector<std::string>{"--plain", "line.toml"}, m_dir.Path());
    for (int s = 1; s <= 2; ++s)
        ASSERT_TRUE(station->Saw(Slot(s, "waiting for a board"))) << station->Output();
    // Board 1 takes its number with the server there; then the server stalls.
    ASSERT_TRUE(m_boards[0]->Control("insert"));
    ASSERT_TRUE(station->WaitFor(Slot(1, "serial number SN00000001"))) << station->Output();
    BeginStall(stall);
    if (HasFatalFailure())
        return;
    const int64_t stalledAt = NowMs();
    // Board 2 goes in: its number cannot come, and the slot says so.
    ASSERT_TRUE(m_boards[1]->Control("insert"));
    ASSERT_TRUE(station->Saw(Slot(2, "record slow: the board waits for its serial number"), 10000))
        << station->Output();
    // Board 1 needs nothing more from the record: it reaches its verdict.
    ASSERT_TRUE(station->Saw(Slot(1, "PASS SN00000001"), 20000)) << station->Output();
    // A while more of the stall, long enough for the server's lock time-out
    // and a second try.
    while (NowMs() - stalledAt < 3500)
        station->Pump(100);
    EXPECT_FALSE(station->Saw(Slot(2, "serial number"), 0)) << station->Output();
    // Its firmware is loaded (into SRAM) and its unit-data area read before
    // the number; nothing is written to its storage before it.
    EXPECT_FALSE(station->Saw(Slot(2, "write started"), 0)) << "a board was written without its number\n"
                                                              << station->Output();

    // Ctrl-C during the stall.
    const int64_t stopAt = NowMs();
    station->Signal(SIGINT);
    const int status = station->Wait(10000);
    const int64_t stopMs = NowMs() - stopAt;
    EXPECT_EQ(status, 0) << station->Output();
    EXPECT_LT(stopMs, 1000) << station->Output();
    std::fprintf(stderr, "%s: Ctrl-C ended the station in %lld ms during the stall\n", GetParam().name,
                 static_cast<long long>(stopMs));
    EXPECT_TRUE(station->Saw("slot 2: the record gave this board no serial number; it is not in the record", 0))
        << station->Output();

    // The operator takes the boards out; the server answers again. A
    // restart delivers what the stop left in the spool before it marks
    // anything.
    for (auto& board : m_boards)
        ASSERT_TRUE(board->Control("remove"));
    EndStall();
    station = std::make_unique<StationProcess>(std::vector<std::string>{"--plain", "line.toml"}, m_dir.Path());
    for (int s = 1; s <= 2; ++s)
        ASSERT_TRUE(station->Saw(Slot(s, "waiting for a board"))) << station->Output();
    station->Signal(SIGINT);
    EXPECT_EQ(station->Wait(), 0) << station->Output();
    EXPECT_EQ(station->Output().find("marked interrupted"), std::string::npos) << station->Output();

    // Board 1 is one row with its whole result; board 2, which never had a
    // number, is none, and no number was used up for it.
    EXPECT_EQ(m_server.Value("SELECT string_agg(serial || ' ' || slot || ' ' || outcome, ', ') FROM unit_attempts"),
              "1 1 passed");
    EXPECT_EQ(m_server.Value("SELECT string_agg(name, ',' ORDER BY step_index) FROM steps"),
              "boot load,query,write,unit data query,unit data,unit data verify");
    EXPECT_EQ(m_server.Value("SELECT next FROM counters"), "2");
    RecordReader spool(m_dir.Path() / "zolk_station.spool.sqlite");
    EXPECT_EQ(spool.Rows("SELECT COUNT(*) FROM spool_units"), std::vector<std::string>{"0"});
}

INSTANTIATE_TEST_SUITE_P(Stalls, StationPostgresStall,
                         testing::Values(StallCase{"held_lock", Stall::HeldLock},
                                         StallCase{"stopped_server", Stall::StoppedServer}),
                         [](const testing::TestParamInfo<StallCase>& info) { return std::string(info.param.name); });

}  // namespace
