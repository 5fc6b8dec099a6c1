// The record on a real PostgreSQL server started by the test: many stations
// taking numbers at once, the server going away and coming back, and a
// station killed while results wait in its spool.
#include "pg_server.h"
#include "record_backend.h"

#include "common/temp_dir.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace {

UnitStart Board(const std::string& station, const std::string& host, int slot)
{
    UnitStart start;
    start.station = station;
    start.host = host;
    start.slot = slot;
    start.port = "/dev/ttyUSB" + std::to_string(slot - 1);
    start.jobFile = "/jobs/main.toml";
    start.imageCrcs = "[]";
    start.counter = "sn";
    start.startedAtMs = 1765600000000;
    return start;
}

UnitResult Passed()
{
    UnitResult result;
    result.outcome = UnitOutcome::Passed;
    result.chipNumber = "0x30230";
    result.endedAtMs = 1765600030000;
    result.steps = {{1, "write", "ok", 4096, 0.25, ""}, {2, "verify", "ok", 4096, 0.125, ""}};
    return result;
}

class PostgresRecordTest : public testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (PgServer::FindBinDir(&why).empty())
            GTEST_SKIP() << why;
        ASSERT_TRUE(m_spoolDir.Made());
        ASSERT_TRUE(m_server.Start(&m_error)) << m_error;
    }

    std::string Spool(const std::string& name) const { return (m_spoolDir / (name + ".db")).string(); }

    // One value of a query on the server, as text.
    std::string Value(const std::string& sql) const { return m_server.Value(sql); }

    PgServer m_server;
    TempDir m_spoolDir{"zolk_spool"};
    std::string m_error;
};

// Sixteen slots over two stations, each with its own connection, take
// numbers as fast as they can: every number once, none skipped, every board
// one row with its steps.
TEST_F(PostgresRecordTest, ManyTakersOnTwoStationsGetEveryNumberOnce)
{
    constexpr int kSlots = 16;
    constexpr int kBoardsPerSlot = 25;
    std::vector<std::vector<uint64_t>> taken(kSlots);
    std::vector<std::string> errors(kSlots);
    std::vector<std::thread> slots;
    for (int s = 0; s < kSlots; ++s) {
        slots.emplace_back([&, s] {
            std::string station = s % 2 == 0 ? "st1" : "st2";
            auto record = MakePostgresRecord(m_server.Conninfo(), Spool("slot" + std::to_string(s)));
            if (!record->Open(&errors[s]))
                return;
            for (int b = 0; b < kBoardsPerSlot; ++b) {
                int64_t id = 0;
                uint64_t serial = 0;
                if (!record->StartUnit(Board(station, "host-" + station, s / 2 + 1), &id, &serial, &errors[s]) ||
                    !record->FinishUnit(id, Passed(), &errors[s]))
                    return;
                taken[s].push_back(serial);
            }
        });
    }
    for (std::thread& t : slots)
        t.join();
    std::set<uint64_t> all;
    for (int s = 0; s < kSlots; ++s) {
        EXPECT_EQ(errors[s], "") << "slot " << s;
        for (uint64_t serial : taken[s])
            EXPECT_TRUE(all.insert(serial).second) << "serial " << serial << " given twice";
    }
    const size_t total = kSlots * kBoardsPerSlot;
    ASSERT_EQ(all.size(), total);
    EXPECT_EQ(*all.begin(), 1u);
    EXPECT_EQ(*all.rbegin(), total);
    EXPECT_EQ(Value("SELECT COUNT(*) || ' ' || COUNT(DISTINCT serial) || ' ' || COUNT(*) FILTER (WHERE outcome ="
                    " 'passed') FROM unit_attempts"),
              "400 400 400");
    EXPECT_EQ(Value("SELECT string_agg(station_host || '/' || station_name || ' ' || n, ', ') FROM"
                    " (SELECT station_host, station_name, COUNT(*) AS n FROM unit_attempts GROUP BY 1, 2 ORDER BY 2) AS s"),
              "host-st1/st1 200, host-st2/st2 200");
    EXPECT_EQ(Value("SELECT COUNT(*) FROM steps"), "800");
}

// The server goes down while boards run: no board starts without a number,
// results are kept and sent once the server is back, once, and a spool entry
// that outlived its delivery (a crash between the server's commit and the
// spool's delete) changes nothing; one that conflicts with the recorded
// outcome is kept aside and said.
TEST_F(PostgresRecordTest, ServerStoppedAndStartedAgain)
{
    auto record = MakePostgresRecord(m_server.Conninfo(), Spool("st1"));
    ASSERT_TRUE(record->Open(&m_error)) << m_error;
    // Another station that makes no call while the server is away: its
    // connection is dead when the server is back, and its next calls make a
    // new one rather than fail.
    auto idle = MakePostgresRecord(m_server.Conninfo(), Spool("st2"));
    ASSERT_TRUE(idle->Open(&m_error)) << m_error;
    auto reader = MakePostgresRecord(m_server.Conninfo(), "");  // reads only: no spool
    ASSERT_TRUE(reader->Open(&m_error)) << m_error;
    std::vector<int64_t> running;
    for (int slot = 1; slot <= 3; ++slot) {
        int64_t id = 0;
        uint64_t serial = 0;
        ASSERT_TRUE(record->StartUnit(Board("st1", "host-a", slot), &id, &serial, &m_error)) << m_error;
        EXPECT_EQ(serial, static_cast<uint64_t>(slot));
        running.push_back(id);
    }

    ASSERT_TRUE(m_server.Stop(&m_error)) << m_error;
    int64_t id = 0;
    uint64_t serial = 0;
    EXPECT_FALSE(record->StartUnit(Board("st1", "host-a", 4), &id, &serial, &m_error));
    EXPECT_NE(m_error.find("record postgresql://station@/record?host="), std::string::npos) << m_error;
    EXPECT_NE(m_error.find("no serial number taken for slot 4: the server does not answer: "), std::string::npos)
        << m_error;
    EXPECT_FALSE(reader->FinishUnit(running[0], Passed(), &m_error));
    EXPECT_NE(m_error.find("cannot keep the outcome of unit " + std::to_string(running[0]) +
                          ": this record has no spool"),
              std::string::npos)
        << m_error;
    for (int64_t unit : running)
        EXPECT_TRUE(record->FinishUnit(unit, Passed(), &m_error)) << m_error;
    EXPECT_EQ(record->Pending(), 3u);
    EXPECT_FALSE(record->Flush(&m_error));
    EXPECT_NE(m_error.find("3 results wait in the spool"), std::string::npos) << m_error;
    // The same result sent again while it waits: still one entry.
    EXPECT_TRUE(record->FinishUnit(running[0], Passed(), &m_error)) << m_error;
    EXPECT_EQ(record->Pending(), 3u);

    // A password given in the connection string never shows in a message.
    auto withPassword = MakePostgresRecord(
        "postgresql://station:" + std::string(PgServer::Password()) + "@/record?host=" + m_server.Dir(), Spool("pw"));
    EXPECT_FALSE(withPassword->Open(&m_error));
    EXPECT_EQ(m_error.find(PgServer::Password()), std::string::npos) << m_error;
    EXPECT_NE(m_error.find("record postgresql://station@/record?host="), std::string::npos) << m_error;

    ASSERT_TRUE(m_server.Start(&m_error)) << m_error;
    ASSERT_TRUE(record->StartUnit(Board("st1", "host-a", 4), &id, &serial, &m_error)) << m_error;
    EXPECT_EQ(serial, 4u);  // the failed attempt took no number
    EXPECT_TRUE(idle->StartUnit(Board("st2", "host-b", 1), &id, &serial, &m_error)) << m_error;
    EXPECT_EQ(serial, 5u);
    std::vector<SummaryRow> rows;
    EXPECT_TRUE(reader->Summary("", &rows, &m_error)) << m_error;
    EXPECT_TRUE(record->Flush(&m_error)) << m_error;
    EXPECT_EQ(record->Pending(), 0u);
    EXPECT_EQ(Value("SELECT string_agg(serial || ':' || COALESCE(outcome, 'open') || ':' || (SELECT COUNT(*) FROM"
                    " steps WHERE attempt_id = id), ' ' ORDER BY serial) FROM unit_attempts"),
              "1:passed:2 2:passed:2 3:passed:2 4:open:0 5:open:0");

    // A spool entry left behind after its delivery, with another outcome.
    EXPECT_EQ(record->TakeNotices(), std::vector<std::string>{});
    sqlite3* spool = nullptr;
    ASSERT_EQ(sqlite3_open(Spool("st1").c_str(), &spool), SQLITE_OK);
    std::string again = "INSERT INTO spool_units (unit_id, record_id, outcome, message, ended_ms, queued_ms)"
                        " SELECT " + std::to_string(running[1]) + ", record_id, 'failed', 'late', 0, 0 FROM"
                        " (SELECT '" + Value("SELECT value FROM meta") + "' AS record_id);"
                        " INSERT INTO spool_steps VALUES (" + std::to_string(running[1]) +
                        ", 3, 'dump', 'failed', 0, 0, 'late')";
    ASSERT_EQ(sqlite3_exec(spool, again.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(spool);
    EXPECT_TRUE(record->Flush(&m_error)) << m_error;
    EXPECT_EQ(record->Pending(), 0u);
    sqlite3_stmt* left = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(spool, "SELECT (SELECT COUNT(*) FROM spool_units) + (SELECT COUNT(*) FROM spool_steps)",
                                 -1, &left, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(left), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(left, 0), 0) << "the entry stayed in the spool";
    sqlite3_finalize(left);
    // It waits aside, whole, with why, for a person; the station is told once.
    ASSERT_EQ(sqlite3_prepare_v2(spool,
                                 "SELECT (SELECT group_concat(unit_id || ' ' || outcome || ' ' || message || ' ' || why)"
                                 " FROM spool_conflicts) || ' / ' || (SELECT group_concat(step_index || ' ' || name)"
                                 " FROM spool_conflict_steps)",
                                 -1, &left, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(spool);
    ASSERT_EQ(sqlite3_step(left), SQLITE_ROW);
    const char* aside = reinterpret_cast<const char*>(sqlite3_column_text(left, 0));
    EXPECT_EQ(aside != nullptr ? aside : "NULL",
              std::to_string(running[1]) + " failed late already recorded as passed / 3 dump");
    sqlite3_finalize(left);
    sqlite3_close(spool);
    const std::vector<std::string> notices = record->TakeNotices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("the spooled outcome failed of unit " + std::to_string(running[1]) +
                              " conflicts with the record (already recorded as passed): kept aside in " +
                              Spool("st1") + " (table spool_conflicts)"),
              std::string::npos)
        << notices[0];
    EXPECT_EQ(record->TakeNotices(), std::vector<std::string>{});
    EXPECT_EQ(Value("SELECT outcome || ' ' || COALESCE(message, 'NULL') || ' ' || (SELECT COUNT(*) FROM steps"
                    " WHERE attempt_id = id) FROM unit_attempts WHERE id = " + std::to_string(running[1])),
              "passed NULL 2");
}

// A spooled result whose steps cannot be read whole (here the second step
// fails as it is read) is not sent: the unit stays open on the server and
// the entry in the spool until the spool reads whole again; then it goes,
// with every step, once.
TEST_F(PostgresRecordTest, ASpooledResultReadInPartIsNotSent)
{
    auto record = MakePostgresRecord(m_server.Conninfo(), Spool("st1"));
    ASSERT_TRUE(record->Open(&m_error)) << m_error;
    int64_t id = 0;
    uint64_t serial = 0;
    ASSERT_TRUE(record->StartUnit(Board("st1", "host-a", 1), &id, &serial, &m_error)) << m_error;
    ASSERT_TRUE(m_server.Stop(&m_error)) << m_error;
    ASSERT_TRUE(record->FinishUnit(id, Passed(), &m_error)) << m_error;
    ASSERT_EQ(record->Pending(), 1u);
    sqlite3* spool = nullptr;
    ASSERT_EQ(sqlite3_open(Spool("st1").c_str(), &spool), SQLITE_OK);
    const char* const breakIt =
        "ALTER TABLE spool_steps RENAME TO spool_steps_kept;"
        " CREATE VIEW spool_steps AS SELECT unit_id, step_index, name, result,"
        " CASE WHEN step_index = 2 THEN abs(-9223372036854775807 - 1) ELSE bytes END AS bytes, seconds, message"
        " FROM spool_steps_kept";
    ASSERT_EQ(sqlite3_exec(spool, breakIt, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(spool);
    ASSERT_TRUE(m_server.Start(&m_error)) << m_error;
    EXPECT_FALSE(record->Flush(&m_error));
    EXPECT_NE(m_error.find("cannot read the steps of unit " + std::to_string(id) + ": integer overflow"),
              std::string::npos)
        << m_error;
    EXPECT_EQ(record->Pending(), 1u);
    EXPECT_EQ(Value("SELECT COALESCE(outcome, 'open') || ' ' || (SELECT COUNT(*) FROM steps) FROM unit_attempts"), "open 0");

    ASSERT_EQ(sqlite3_exec(spool, "DROP VIEW spool_steps; ALTER TABLE spool_steps_kept RENAME TO spool_steps", nullptr,
                           nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(spool);
    sqlite3_close(spool);
    EXPECT_TRUE(record->Flush(&m_error)) << m_error;
    EXPECT_EQ(record->Pending(), 0u);
    EXPECT_EQ(Value("SELECT outcome || ' ' || (SELECT string_agg(name, ',' ORDER BY step_index) FROM steps) FROM unit_attempts"),
              "passed write,verify");
}

// A station killed while it keeps results in its spool (the server away):
// after the restart the spooled results are delivered before the open
// boards are marked, each once; only the boards without a kept result are
// marked interrupted.
TEST_F(PostgresRecordTest, KilledWhileItsSpoolHoldsResults)
{
    constexpr int kBoards = 12;
    int toParent[2];
    int toChild[2];
    ASSERT_EQ(pipe(toParent), 0);
    ASSERT_EQ(pipe(toChild), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(toParent[0]);
        close(toChild[1]);
        auto record = MakePostgresRecord(m_server.Conninfo(), Spool("st1"));
        std::string error;
        std::vector<int64_t> ids;
        if (!record->Open(&error))
            _exit(2);
        for (int b = 0; b < kBoards; ++b) {
            int64_t id = 0;
            uint64_t serial = 0;
            if (!record->StartUnit(Board("st1", "host-a", b % 4 + 1), &id, &serial, &error))
                _exit(3);
            ids.push_back(id);
        }
        char go = 0;
        if (write(toParent[1], "s", 1) != 1 || read(toChild[0], &go, 1) != 1)
            _exit(4);
        for (int64_t id : ids) {
            if (!record->FinishUnit(id, Passed(), &error))
                _exit(5);
            if (write(toParent[1], &id, sizeof id) != sizeof id)
                _exit(6);
        }
        pause();
        _exit(0);
    }
    close(toParent[1]);
    close(toChild[0]);
    char started = 0;
    ASSERT_EQ(read(toParent[0], &started, 1), 1);
    ASSERT_TRUE(m_server.Stop(&m_error)) << m_error;
    ASSERT_EQ(write(toChild[1], "g", 1), 1);

    // Killed after some results went into the spool, maybe while it writes
    // the next one.
    std::mt19937 rng(std::random_device{}());
    size_t before = 3 + rng() % (kBoards - 4);
    std::set<int64_t> kept;
    int64_t id = 0;
    while (kept.size() < before && read(toParent[0], &id, sizeof id) == sizeof id)
        kept.insert(id);
    usleep(rng() % 2000);
    kill(child, SIGKILL);
    while (read(toParent[0], &id, sizeof id) == sizeof id)
        kept.insert(id);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the station ended by itself with status " << status;
    ASSERT_EQ(kept.size() >= before, true);

    // The restart, with the server back.
    ASSERT_TRUE(m_server.Start(&m_error)) << m_error;
    auto record = MakePostgresRecord(m_server.Conninfo(), Spool("st1"));
    ASSERT_TRUE(record->Open(&m_error)) << m_error;
    EXPECT_GE(record->Pending(), kept.size());
    uint64_t marked = 0;
    ASSERT_TRUE(record->MarkInterrupted("st1", "host-a", &marked, &m_error)) << m_error;
    EXPECT_EQ(record->Pending(), 0u);
    uint64_t passed = std::stoull(Value("SELECT COUNT(*) FROM unit_attempts WHERE outcome = 'passed'"));
    EXPECT_GE(passed, kept.size());  // the one being spooled at the kill may have made it too
    EXPECT_EQ(marked, kBoards - passed);
    for (int64_t unit : kept) {
        EXPECT_EQ(Value("SELECT outcome || ' ' || (SELECT COUNT(*) FROM steps WHERE attempt_id = id) FROM unit_attempts"
                        " WHERE id = " + std::to_string(unit)),
                  "passed 2");
    }
    EXPECT_EQ(Value("SELECT COUNT(*) FROM steps"), std::to_string(2 * passed));
    EXPECT_EQ(Value("SELECT COUNT(*) FROM unit_attempts WHERE outcome IS NULL"), "0");
}

}  // namespace

namespace {

// The SQL blocks of the record's guide: the grants of a station's role, then
// the factory's queries.
std::vector<std::vector<std::string>> ReadmeSql()
{
    std::ifstream in(std::string(ZOLK_SOURCE_DIR) + "/docs/record.md");
    std::stringstream all;
    all << in.rdbuf();
    std::string text = all.str();
    size_t start = text.find("\n## Production record\n");
    size_t end = start == std::string::npos ? start : text.find("\n## ", start + 1);
    std::vector<std::vector<std::string>> blocks;
    if (start == std::string::npos)
        return blocks;
    std::string section = text.substr(start, end - start);
    for (size_t at = section.find("```sql\n"); at != std::string::npos; at = section.find("```sql\n", at)) {
        size_t close = section.find("```\n", at + 7);
        std::string block = section.substr(at + 7, close - at - 7);
        std::vector<std::string> statements;
        for (size_t from = 0, semi; (semi = block.find(';', from)) != std::string::npos; from = semi + 1)
            statements.push_back(block.substr(from, semi - from));
        blocks.push_back(statements);
        at = close;
    }
    return blocks;
}

}  // namespace

// The role the record's guide grants can do all a station does and cannot
// remove anything; the guide's queries run on a record.
TEST_F(PostgresRecordTest, TheReadmesGrantsAndQueriesWork)
{
    auto blocks = ReadmeSql();
    ASSERT_EQ(blocks.size(), 2u) << "the record's guide should hold the grants and the queries";
    auto owner = MakePostgresRecord(m_server.Conninfo(), Spool("owner"));
    ASSERT_TRUE(owner->Open(&m_error)) << m_error;  // the owner makes the tables

    PGconn* admin = PQconnectdb(m_server.Conninfo().c_str());
    ASSERT_EQ(PQstatus(admin), CONNECTION_OK) << PQerrorMessage(admin);
    auto run = [](PGconn* conn, const std::string& sql) {
        PGresult* result = PQexec(conn, sql.c_str());
        ExecStatusType status = PQresultStatus(result);
        std::string message = PQresultErrorMessage(result);
        PQclear(result);
        return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK ? std::string() : message;
    };
    for (const std::string& grant : blocks[0])
        EXPECT_EQ(run(admin, grant), "") << grant;
    EXPECT_EQ(run(admin, "ALTER ROLE zolk_line PASSWORD 'line-pw-2'"), "");
    std::ofstream(getenv("PGPASSFILE"), std::ios::app) << "*:*:*:zolk_line:line-pw-2\n";

    auto line = MakePostgresRecord(m_server.Conninfo("zolk_line", "record"), Spool("line"));
    ASSERT_TRUE(line->Open(&m_error)) << m_error;
    int64_t id = 0;
    uint64_t serial = 0;
    ASSERT_TRUE(line->StartUnit(Board("st1", "host-a", 1), &id, &serial, &m_error)) << m_error;
    ASSERT_TRUE(line->FinishUnit(id, Passed(), &m_error)) << m_error;
    ASSERT_TRUE(line->StartUnit(Board("st1", "host-a", 2), &id, &serial, &m_error)) << m_error;
    uint64_t marked = 0;
    ASSERT_TRUE(line->MarkInterrupted("st1", "host-a", &marked, &m_error)) << m_error;
    EXPECT_EQ(marked, 1u);
    std::vector<SummaryRow> rows;
    ASSERT_TRUE(line->Summary("", &rows, &m_error)) << m_error;
    EXPECT_EQ(rows.size(), 2u);

    PGconn* limited = PQconnectdb(m_server.Conninfo("zolk_line", "record").c_str());
    ASSERT_EQ(PQstatus(limited), CONNECTION_OK) << PQerrorMessage(limited);
    for (const char* denied : {"DELETE FROM steps", "DELETE FROM units", "DELETE FROM attempts", "DROP TABLE steps",
                               "UPDATE schema_version SET version = 9", "TRUNCATE counters"})
        EXPECT_NE(run(limited, denied), "") << denied;
    PQfinish(limited);

    for (const std::string& query : blocks[1])
        EXPECT_EQ(run(admin, query), "") << query;
    PQfinish(admin);
}

// A server whose host takes the connection but never answers (a network
// that swallows the packets looks the same to the station): the first try
// waits for the connect timeout, and the tries right after it fail at once
// instead of holding the station's loop again and again.
TEST(PostgresRecordSilentServer, AfterASlowFailureTheNextTriesFailAtOnce)
{
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 8), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    TempDir dir("zolk_spool");
    ASSERT_TRUE(dir.Made());

    auto record = MakePostgresRecord("postgresql://station@127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
                                         "/record?connect_timeout=2",
                                     (dir / "spool.db").string());
    std::string error;
    EXPECT_FALSE(record->Open(&error));
    EXPECT_NE(error.find("the server does not answer: "), std::string::npos) << error;
    int64_t id = 0;
    uint64_t serial = 0;
    UnitStart start;
    start.station = "st1";
    start.host = "host-a";
    start.counter = "sn";
    for (int attempt = 0; attempt < 3; ++attempt) {
        EXPECT_FALSE(record->StartUnit(start, &id, &serial, &error));
        EXPECT_NE(error.find("no serial number taken for slot 0: the server does not answer (no new try for "),
                  std::string::npos)
            << error;
    }
    // The connections that reached the host: the first try's only.
    int reached = 0;
    fcntl(listener, F_SETFL, O_NONBLOCK);
    for (int conn; (conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; close(conn))
        ++reached;
    EXPECT_EQ(reached, 1);
    close(listener);
}

// The server takes only UTF-8: bytes that are not (a port name or a message
// in another encoding) become U+FFFD instead of costing the board's row.
TEST_F(PostgresRecordTest, TextThatIsNotUtf8IsKeptWithReplacementCharacters)
{
    auto record = MakePostgresRecord(m_server.Conninfo(), Spool("st1"));
    ASSERT_TRUE(record->Open(&m_error)) << m_error;
    UnitStart start = Board("st1", "host-a", 1);
    start.port = "/dev/ttyUSB\xe9";
    int64_t id = 0;
    uint64_t serial = 0;
    ASSERT_TRUE(record->StartUnit(start, &id, &serial, &m_error)) << m_error;
    UnitResult result = Passed();
    result.outcome = UnitOutcome::Failed;
    result.message = "bad \xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80 end \xe2\x82";  // overlong, surrogate, too large, cut
    result.steps[1].message = "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82";       // valid: kept as it is
    ASSERT_TRUE(record->FinishUnit(id, result, &m_error)) << m_error;
    EXPECT_EQ(Value("SELECT port || '|' || message FROM unit_attempts"),
              "/dev/ttyUSB\xEF\xBF\xBD|bad \xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD "
              "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD end \xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(Value("SELECT message FROM steps WHERE step_index = 2"), "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82");
}
