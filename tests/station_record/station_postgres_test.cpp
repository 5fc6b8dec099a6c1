// zolk_station processes on a PostgreSQL server that the test starts, with
// simulated boards put in and taken out as fast as the stations take them:
// two stations sharing the server through an outage in the middle, and a
// station killed while its spool holds results.
#include "pg_server.h"
#include "record_common.h"

#include "station/record_common.h"
#include "station/station_fixture.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using station_e2e::Board;
using station_e2e::NowMs;
using station_e2e::RecordReader;
using station_e2e::StationProcess;

constexpr int kSlots = 4;

std::vector<uint8_t> Random(size_t size, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::vector<uint8_t> data(size);
    for (uint8_t& b : data)
        b = static_cast<uint8_t>(gen());
    return data;
}

void WriteFile(const fs::path& path, const std::vector<uint8_t>& data)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::string HostName()
{
    char name[256] = "";
    gethostname(name, sizeof name - 1);
    return name;
}

// The sample query of zolk_station's manual page, as a reader copies it.
std::string ManPageQuery()
{
    std::ifstream in(std::string(ZOLK_SOURCE_DIR) + "/man/zolk_station.1");
    std::stringstream all;
    all << in.rdbuf();
    std::string text = all.str();
    const size_t start = text.find("SELECT to_timestamp");
    const size_t end = text.find(';', start);
    if (start == std::string::npos || end == std::string::npos)
        return {};
    std::string query = text.substr(start, end + 1 - start);
    for (size_t at; (at = query.find("\\-")) != std::string::npos;)
        query.replace(at, 2, "-");
    return query;
}

// One station: its folder (station file, job, images, spool), its boards,
// its process, and what the test read of its output so far.
struct Line {
    std::string name;
    fs::path dir;
    std::vector<std::unique_ptr<Board>> boards;
    std::unique_ptr<StationProcess> process;
    size_t consumed = 0;                  // output read up to here
    std::vector<std::string> lines;       // every complete output line
    std::vector<bool> boardIn;            // per slot: a board the test put in and has not taken out
    int inserted = 0;
    std::vector<std::string> passed;      // the serial number of each PASS line, in order
    std::vector<std::string> failures;    // FAIL lines (none expected)
    int numbered = 0;                     // "serial number ..." lines
};

class StationsOnPostgres : public testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (PgServer::FindBinDir(&why).empty())
            GTEST_SKIP() << why;
        ASSERT_TRUE(m_dir.Made());
        ASSERT_TRUE(m_server.Start(&m_error)) << m_error;
    }

    void TearDown() override
    {
        if (HasFailure() && m_dir.Made()) {
            std::fprintf(stderr, "kept %s\n", m_dir.String().c_str());
            m_dir.Keep();
        }
    }

    // The line's folder, boards and station file; the station is started
    // by Start.
    void MakeLine(Line* line, const std::string& name, uint32_t seed)
    {
        line->name = name;
        line->dir = m_dir / name;
        fs::create_directories(line->dir);
        WriteFile(line->dir / "hsm.bin", Random(0x12000, seed));
        // Small images: the boards' number, not their size, is what counts here.
        WriteFile(line->dir / "zolk.rom", Random(4 * 1024, seed + 1));
        WriteFile(line->dir / "app.bin", Random(2 * 1024, seed + 2));
        std::ofstream(line->dir / "job.toml") << "[[step]]\nwrite = \"app.bin\"\nstorage = \"eflash\"\naddr = 0\n";
        for (int i = 1; i <= kSlots; ++i) {
            line->boards.push_back(std::make_unique<Board>(line->dir, "board" + std::to_string(i)));
            ASSERT_TRUE(line->boards.back()->Started()) << line->boards.back()->Error();
        }
        line->boardIn.assign(kSlots, false);
        std::ofstream f(line->dir / "line.toml");
        f << "name = \"" << name << "\"\njob = \"job.toml\"\nzolk = \"zolk.rom\"\nhsm = \"hsm.bin\"\nzolk_qex = \""
          << ZOLK_QEX_PATH << "\"\nrecord = \"" << m_server.Conninfo() << "\"\n";
        for (const auto& b : line->boards)
            f << "[[slot]]\nport = \"" << b->Port() << "\"\n";
        f << "[unit-data]\nstorage = \"snor\"\naddress = 4096\n"
             "fields = [\n  { value = \"serial\", counter = \"board\", start = 1, format = \"SN%08u\", size = 10 },\n"
             "]\n";
    }

    void Start(Line* line)
    {
        line->process =
            std::make_unique<StationProcess>(std::vector<std::string>{"--plain", "line.toml"}, line->dir, false);
    }

    // Reads what the station printed and plays the operator: a board goes
    // into a slot whose run waits for one (while fewer than `boards` went
    // in), and out as soon as the slot shows its verdict.
    void Operate(Line* line, int boards)
    {
        line->process->Pump(10);
        const std::string& out = line->process->Output();
        static const std::regex slotLine("slot (\\d+) \\([^)]*\\): (.*)");
        for (size_t nl; (nl = out.find('\n', line->consumed)) != std::string::npos; line->consumed = nl + 1) {
            const std::string text = out.substr(line->consumed, nl - line->consumed);
            line->lines.push_back(text);
            std::smatch m;
            if (!std::regex_search(text, m, slotLine))
                continue;
            const int slot = std::stoi(m[1]);
            const std::string what = m[2];
            if (slot < 1 || slot > kSlots)
                continue;
            Board& board = *line->boards[static_cast<size_t>(slot - 1)];
            const auto in = line->boardIn.begin() + (slot - 1);
            if (what == "waiting for a board" && !*in && line->inserted < boards) {
                ASSERT_TRUE(board.Control("insert"));
                *in = true;
                ++line->inserted;
            } else if (what.rfind("PASS ", 0) == 0 || what.rfind("FAIL", 0) == 0) {
                if (what[0] == 'P')
                    line->passed.push_back(what.substr(5));
                else
                    line->failures.push_back(text);
                ASSERT_TRUE(board.Control("remove"));
                board.Erase();  // the next board in the slot is another one
                *in = false;
            } else if (what.rfind("serial number ", 0) == 0) {
                ++line->numbered;
            }
        }
    }

    // Output lines of the line from index `from` on that contain `text`.
    static int Count(const Line& line, const std::string& text, size_t from = 0)
    {
        int n = 0;
        for (size_t i = from; i < line.lines.size(); ++i)
            n += line.lines[i].find(text) != std::string::npos ? 1 : 0;
        return n;
    }

    static std::string Tail(const Line& line)
    {
        const std::string& out = line.process->Output();
        return out.size() > 6000 ? "..." + out.substr(out.size() - 6000) : out;
    }

    // One value of a query on the server, as text.
    std::string Value(const std::string& sql) const { return m_server.Value(sql); }

    // Every row of a query on the server, its columns joined by '|'.
    std::vector<std::string> Rows(const std::string& sql)
    {
        PGconn* conn = PQconnectdb(m_server.Conninfo().c_str());
        PGresult* result = PQexec(conn, sql.c_str());
        std::vector<std::string> rows;
        if (PQresultStatus(result) != PGRES_TUPLES_OK)
            rows.push_back(std::string("<") + PQerrorMessage(conn) + ">");
        for (int r = 0; r < PQntuples(result); ++r) {
            std::string row;
            for (int c = 0; c < PQnfields(result); ++c)
                row += (c == 0 ? "" : "|") + std::string(PQgetvalue(result, r, c));
            rows.push_back(row);
        }
        PQclear(result);
        PQfinish(conn);
        return rows;
    }

    static std::string SpoolCount(const Line& line)
    {
        RecordReader spool(line.dir / "zolk_station.spool.sqlite");
        const std::vector<std::string> rows = spool.Rows("SELECT COUNT(*) FROM spool_units");
        return rows.size() == 1 ? rows[0] : "?";
    }

    PgServer m_server;
    TempDir m_dir{"zolk_stations_pg"};
    std::string m_error;
};

// Two stations, four slots each, one server: boards go in and out as fast as
// the slots take them. Half-way the server stops while boards run: their
// results wait in the spools, boards put in then wait for their numbers and
// no slot starts a new run until the server is back. In the end every board
// is one row naming its station, every number is given once, and every
// result arrived once.
TEST_F(StationsOnPostgres, TwoStationsShareTheServerThroughAnOutage)
{
    // Per station: each slot takes about three boards before the outage and
    // three after it, both stations taking numbers at the same time.
    // More boards go the same way again; ZOLK_STATION_PG_BOARDS=N runs N per
    // station for a longer soak.
    const int perLine = getenv("ZOLK_STATION_PG_BOARDS") != nullptr ? std::atoi(getenv("ZOLK_STATION_PG_BOARDS")) : 24;
    Line a;
    Line b;
    MakeLine(&a, "line-a", 10);
    MakeLine(&b, "line-b", 20);
    Start(&a);
    Start(&b);
    Line* const lines[] = {&a, &b};

    enum class Phase { Before, Armed, Away, Back } phase = Phase::Before;
    int numberedAtArm[2] = {0, 0};
    size_t linesAtStop[2] = {0, 0};
    int64_t stoppedAt = 0;
    const int64_t begin = NowMs();
    size_t doneBefore = 0;
    int64_t lastProgress = begin;
    for (;;) {
        for (Line* line : lines) {
            Operate(line, perLine);
            if (HasFatalFailure())
                return;
        }
        const size_t done = a.passed.size() + b.passed.size() + a.failures.size() + b.failures.size();
        if (done == static_cast<size_t>(2 * perLine))
            break;
        if (done != doneBefore) {
            doneBefore = done;
            lastProgress = NowMs();
        }
        ASSERT_LT(NowMs() - lastProgress, 60000) << "no board ended for a minute; boards done: " << done << "\n"
                                                 << Tail(a) << "\n" << Tail(b);
        if (phase == Phase::Before && done >= static_cast<size_t>(perLine)) {
            phase = Phase::Armed;
            numberedAtArm[0] = a.numbered;
            numberedAtArm[1] = b.numbered;
        } else if (phase == Phase::Armed && a.numbered > numberedAtArm[0] && b.numbered > numberedAtArm[1]) {
            // Each station has a board that took its number and runs: its
            // result cannot reach the server.
            ASSERT_TRUE(m_server.Stop(&m_error)) << m_error;
            stoppedAt = NowMs();
            linesAtStop[0] = a.lines.size();
            linesAtStop[1] = b.lines.size();
            phase = Phase::Away;
        } else if (phase == Phase::Away) {
            bool seen = true;
            for (int i = 0; i < 2; ++i) {
                seen = seen && Count(*lines[i], "result(s) wait in the spool for the record server", linesAtStop[i]) > 0 &&
                       Count(*lines[i], "the record cannot give serial numbers", linesAtStop[i]) > 0;
            }
            // A few seconds more: the slots keep waiting, and say why.
            if (seen && NowMs() - stoppedAt > 4000) {
                ASSERT_TRUE(m_server.Start(&m_error)) << m_error;
                phase = Phase::Back;
            }
            ASSERT_LT(NowMs() - stoppedAt, 60000) << "the outage did not show in both stations\n"
                                                  << Tail(a) << "\n" << Tail(b);
        }
    }
    const int64_t boardsMs = NowMs() - begin;
    ASSERT_EQ(phase, Phase::Back);
    // The spools are delivered within 5 s of the server's return.
    for (Line* line : lines) {
        for (int64_t until = NowMs() + 15000; Count(*line, "the record server took every waiting result") == 0;) {
            ASSERT_LT(NowMs(), until) << Tail(*line);
            Operate(line, perLine);
        }
    }
    for (Line* line : lines) {
        line->process->Signal(SIGINT);
        EXPECT_EQ(line->process->Wait(), 0) << Tail(*line);
        EXPECT_EQ(line->failures, std::vector<std::string>{}) << line->name;
        EXPECT_EQ(line->passed.size(), static_cast<size_t>(perLine)) << line->name;
    }
    std::fprintf(stderr, "%d boards on two stations in %.1f s (outage included)\n", 2 * perLine, boardsMs / 1000.0);

    for (int i = 0; i < 2; ++i) {
        const Line& line = *lines[i];
        SCOPED_TRACE(line.name);
        const std::string all = line.process->Output();
        // While the server was away the slots said why they wait, and the
        // station said that it starts no new board until the server
        // answers, and then that it answers again.
        EXPECT_GT(Count(line, "the record cannot take the board yet: record postgresql://", linesAtStop[i]), 0);
        EXPECT_GT(Count(line, "no serial number taken for slot", linesAtStop[i]), 0);
        size_t awayAt = line.lines.size();
        size_t backAt = line.lines.size();
        for (size_t n = linesAtStop[i]; n < line.lines.size(); ++n) {
            if (awayAt == line.lines.size() &&
                line.lines[n].find("the record cannot give serial numbers") != std::string::npos)
                awayAt = n;
            if (awayAt < n &&
                line.lines[n].find("the record answers again: the slots take new boards") != std::string::npos) {
                backAt = n;
                break;
            }
        }
        EXPECT_LT(backAt, line.lines.size()) << all;
        EXPECT_EQ(SpoolCount(line), "0");
        // No board was written before it had its serial number (its
        // firmware is loaded and its unit-data area read first): boards put
        // into a slot whose run already waited were held through the outage.
        static const std::regex slotLine("slot (\\d+) \\([^)]*\\): (.*)");
        std::map<int, bool> numbered;
        std::map<int, bool> waited;
        int held = 0;
        for (const std::string& text : line.lines) {
            std::smatch m;
            if (!std::regex_search(text, m, slotLine))
                continue;
            const int slot = std::stoi(m[1]);
            const std::string what = m[2];
            if (what == "a fresh board is in") {
                numbered[slot] = false;
                waited[slot] = false;
            } else if (what.rfind("serial number ", 0) == 0) {
                numbered[slot] = true;
            } else if (what.rfind("the record cannot take the board yet", 0) == 0) {
                held += numbered[slot] || waited[slot] ? 0 : 1;
                waited[slot] = true;
            } else if (what == "write started") {
                EXPECT_TRUE(numbered[slot]) << "slot " << slot << " wrote a board without its number\n" << all;
            }
        }
        std::fprintf(stderr, "%s: %d held board(s) waited for their number\n", line.name.c_str(), held);
    }

    const int boards = 2 * perLine;
    const std::string host = HostName();
    // Every board one row, every number once (none skipped: no number was
    // taken without its board), every row finished and naming its station.
    EXPECT_EQ(Value("SELECT COUNT(*) || ' ' || COUNT(DISTINCT serial) || ' ' || MIN(serial) || ' ' || MAX(serial)"
                    " FROM unit_attempts"),
              std::to_string(boards) + " " + std::to_string(boards) + " 1 " + std::to_string(boards));
    EXPECT_EQ(Value("SELECT string_agg(station_host || '/' || station_name || ' ' || outcome || ' ' || n, ', ')"
                    " FROM (SELECT station_host, station_name, outcome, COUNT(*) AS n FROM unit_attempts GROUP BY 1, 2, 3"
                    " ORDER BY 1, 2, 3) AS s"),
              host + "/line-a passed " + std::to_string(perLine) + ", " + host + "/line-b passed " +
                  std::to_string(perLine));
    // The numbers each station showed are its rows'.
    for (Line* line : lines) {
        std::set<std::string> shown(line->passed.begin(), line->passed.end());
        EXPECT_EQ(shown.size(), line->passed.size()) << line->name;
        EXPECT_EQ(Value("SELECT string_agg('SN' || lpad(serial::text, 8, '0'), ' ' ORDER BY serial) FROM unit_attempts"
                        " WHERE station_name = '" + line->name + "'"),
                  [&] {
                      std::string joined;
                      for (const std::string& s : shown)
                          joined += (joined.empty() ? "" : " ") + s;
                      return joined;
                  }())
            << line->name;
    }
    // Each result once: every board has its boot load, its write and its
    // unit data, each one step, all ok, and its end time.
    EXPECT_EQ(Value("SELECT COUNT(*) FROM unit_attempts u WHERE u.ended_ms IS NULL OR (SELECT string_agg(s.name, ',' ORDER BY"
                    " s.step_index) FROM steps s WHERE s.attempt_id = u.id) IS DISTINCT FROM"
                    " 'boot load,query,write,unit data query,unit data,unit data verify'"),
              "0");
    EXPECT_EQ(Value("SELECT COUNT(*) || ' ' || COUNT(DISTINCT attempt_id) FROM steps WHERE name = 'boot load'"),
              std::to_string(boards) + " " + std::to_string(boards));
    EXPECT_EQ(Value("SELECT COUNT(*) FROM steps WHERE result <> 'ok'"), "0");

    // The yield per day and station as the manual page shows a factory how
    // to read it.
    const std::string query = ManPageQuery();
    ASSERT_FALSE(query.empty()) << "zolk_station(1) should hold its sample query";
    // A run that goes over midnight has a row for each day: the days' counts
    // add up per station.
    const std::string today = Value("SELECT current_date::text");
    const std::string yesterday = Value("SELECT (current_date - 1)::text");
    std::map<std::string, int> passed;
    for (const std::string& row : Rows(query)) {
        std::vector<std::string> field;
        std::stringstream in(row);
        for (std::string part; std::getline(in, part, '|');)
            field.push_back(part);
        ASSERT_EQ(field.size(), 5u) << row;
        EXPECT_TRUE(field[0] == today || field[0] == yesterday) << row;
        EXPECT_EQ(field[3], "0") << row;
        EXPECT_EQ(field[4], "100.0") << row;
        passed[field[1]] += std::stoi(field[2]);
    }
    EXPECT_EQ(passed, (std::map<std::string, int>{{host + "/line-a", static_cast<int>(perLine)}, {host + "/line-b", static_cast<int>(perLine)}}));
}

// A station killed while the server is away and its spool holds results:
// at its restart the results reach the server, once, before it marks
// anything interrupted; its boards are never counted twice. A record of a
// newer schema version stops the station before it touches a slot.
TEST_F(StationsOnPostgres, AStationKilledWithResultsInItsSpool)
{
    Line line;
    MakeLine(&line, "line-k", 30);
    Start(&line);
    for (int s = 1; s <= kSlots; ++s)
        ASSERT_TRUE(line.process->Saw("slot " + std::to_string(s) + " \\([^)]*\\): waiting for a board")) << Tail(line);
    // One board through with the server there, then one board per slot that
    // takes its number and then loses the server.
    ASSERT_TRUE(line.boards[0]->Control("insert"));
    ASSERT_TRUE(line.process->WaitFor("slot 1 \\([^)]*\\): PASS SN00000001")) << Tail(line);
    ASSERT_TRUE(line.boards[0]->Control("remove"));
    line.boards[0]->Erase();  // and a new board goes in
    ASSERT_TRUE(line.process->WaitFor("slot 1 \\([^)]*\\): waiting for a board")) << Tail(line);
    for (auto& board : line.boards)
        ASSERT_TRUE(board->Control("insert"));
    for (int s = 1; s <= kSlots; ++s)
        ASSERT_TRUE(line.process->Saw("slot " + std::to_string(s) + " \\([^)]*\\): serial number SN")) << Tail(line);
    ASSERT_TRUE(m_server.Stop(&m_error)) << m_error;
    for (int s = 1; s <= kSlots; ++s)
        ASSERT_TRUE(line.process->Saw("slot " + std::to_string(s) + " \\([^)]*\\): PASS SN")) << Tail(line);
    ASSERT_TRUE(line.process->Saw(std::to_string(kSlots) + " result\\(s\\) wait in the spool")) << Tail(line);
    line.process->Signal(SIGKILL);
    EXPECT_EQ(line.process->Wait(), 128 + SIGKILL);
    EXPECT_EQ(SpoolCount(line), std::to_string(kSlots));
    // The killed station's runs end by themselves; the operator takes the
    // boards out (the next ones are new).
    for (auto& board : line.boards) {
        ASSERT_TRUE(board->Control("remove"));
        board->Erase();
    }

    ASSERT_TRUE(m_server.Start(&m_error)) << m_error;
    EXPECT_EQ(Value("SELECT COUNT(*) || ' ' || COUNT(outcome) FROM unit_attempts"), "5 1");
    Start(&line);
    for (int s = 1; s <= kSlots; ++s)
        ASSERT_TRUE(line.process->Saw("slot " + std::to_string(s) + " \\([^)]*\\): waiting for a board")) << Tail(line);
    EXPECT_EQ(SpoolCount(line), "0");
    // One more board on the restarted station: the next number.
    ASSERT_TRUE(line.boards[1]->Control("insert"));
    ASSERT_TRUE(line.process->WaitFor("slot 2 \\([^)]*\\): PASS SN00000006")) << Tail(line);
    ASSERT_TRUE(line.boards[1]->Control("remove"));
    line.process->Signal(SIGINT);
    EXPECT_EQ(line.process->Wait(), 0) << Tail(line);
    EXPECT_EQ(line.process->Output().find("marked interrupted"), std::string::npos) << Tail(line);

    // Numbers 2 to 5 went to the four boards of the outage, one per slot.
    EXPECT_EQ(Value("SELECT string_agg(serial || ' ' || outcome, ', ' ORDER BY serial) FROM unit_attempts"),
              "1 passed, 2 passed, 3 passed, 4 passed, 5 passed, 6 passed");
    EXPECT_EQ(Value("SELECT string_agg(slot::text, ' ' ORDER BY slot) FROM unit_attempts WHERE serial BETWEEN 2 AND 5"),
              "1 2 3 4");
    // Each result once: six steps a board, none twice.
    EXPECT_EQ(Value("SELECT COUNT(*) || ' ' || COUNT(DISTINCT (attempt_id, step_index)) FROM steps"), "36 36");
    EXPECT_EQ(Value("SELECT COUNT(*) FROM unit_attempts u WHERE (SELECT COUNT(*) FROM steps s WHERE s.attempt_id = u.id) <> 6"),
              "0");

    // A newer program changed the record: this one refuses it, says why and
    // ends before it runs a slot.
    const std::string known = std::to_string(kRecordSchemaVersion);
    const std::string next = std::to_string(kRecordSchemaVersion + 1);
    EXPECT_EQ(Value("INSERT INTO schema_version (version, applied_ms) VALUES (" + next + ", 0) RETURNING version"),
              next);
    StationProcess refused({"--plain", "line.toml"}, line.dir);
    EXPECT_EQ(refused.Wait(), 1) << refused.Output();
    EXPECT_NE(refused.Output().find("the record has schema version " + next + ", newer than version " + known +
                                    " that this zolk_station knows: use a newer zolk_station with this record"),
              std::string::npos)
        << refused.Output();
    EXPECT_EQ(refused.Output().find("slot "), std::string::npos) << refused.Output();
    EXPECT_EQ(Value("SELECT COUNT(*) FROM unit_attempts"), "6");
}

}  // namespace
