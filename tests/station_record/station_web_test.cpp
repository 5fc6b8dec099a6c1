// The web view's routes against a record the test makes (SQLite, and the
// PostgreSQL server the tests start): the line, a board by its serial
// number, the search, the export parsed back, escaping, refused methods and
// oversized requests, a record that goes away, and the read-only connection.
#include "record_backend.h"

#include "station/live.h"
#include "station/web_db.h"
#include "station/web_server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

namespace {

struct Backend {
    const char* name;
    std::unique_ptr<RecordBackend> (*make)();
};

void PrintTo(const Backend& backend, std::ostream* out)
{
    *out << backend.name;
}

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

size_t Count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

// RFC 4180 read back: quoted fields with doubled quotes, CRLF between records.
std::vector<std::vector<std::string>> ParseCsv(const std::string& text)
{
    std::vector<std::vector<std::string>> rows(1);
    std::string field;
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            rows.back().push_back(field);
            field.clear();
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            rows.back().push_back(field);
            field.clear();
            rows.emplace_back();
            ++i;
        } else {
            field += c;
        }
    }
    if (rows.back().empty())
        rows.pop_back();
    return rows;
}

class WebView : public testing::TestWithParam<Backend> {
protected:
    void SetUp() override
    {
        m_backend = GetParam().make();
        std::string why;
        if (!m_backend->Ready(&why))
            GTEST_SKIP() << why;
        m_record = m_backend->Make();
        ASSERT_TRUE(m_record->Open(&m_error)) << m_error;
    }

    void Serve(bool withSlots = true, int threads = 4, int queued = 16)
    {
        auto snapshot = std::make_shared<StationSnapshot>();
        snapshot->name = "line-a";
        snapshot->host = "pc1";
        snapshot->job = "/jobs/main.toml";
        SlotView one;
        one.number = 1;
        one.port = "/dev/ttyUSB0";
        one.state = "running";
        one.step = "write";
        one.percent = 42;
        one.bytesPerSecond = 90000;
        one.serial = "QX-000009";
        SlotView two;
        two.number = 2;
        two.port = "/dev/ttyUSB1";
        two.state = "waiting";
        two.step = "insert board";
        snapshot->slots = {one, two};
        m_live.Publish(snapshot);
        WebOptions options;
        options.port = 0;
        options.record = m_backend->Location();
        options.shownRecord = "the test's record";
        options.threads = threads;
        options.queued = queued;
        ASSERT_TRUE(m_server.Start(options, withSlots ? &m_live : nullptr, &m_error)) << m_error;
        m_client = std::make_unique<httplib::Client>("127.0.0.1", m_server.Port());
        m_client->set_read_timeout(20, 0);
    }

    // A finished board; returns its unit id.
    int64_t Board(const std::string& host, int slot, UnitOutcome outcome, const std::string& message = "",
                  int64_t startedMs = 0, const std::string& counter = "qx")
    {
        UnitStart start;
        start.station = "line-a";
        start.host = host;
        start.slot = slot;
        start.port = "/dev/ttyUSB" + std::to_string(slot - 1);
        start.jobFile = "/jobs/main.toml";
        start.imageCrcs = R"([{"file": "/img/app.bin", "crc": "0x1234ABCD"}])";
        start.counter = counter;
        start.counterStart = 1;
        start.startedAtMs = startedMs != 0 ? startedMs : NowMs() - 60000;
        int64_t id = 0;
        uint64_t serial = 0;
        EXPECT_TRUE(m_record->StartUnit(start, &id, &serial, &m_error)) << m_error;
        UnitResult result;
        result.outcome = outcome;
        result.message = outcome == UnitOutcome::Passed ? "" : "Failed ZOLK";
        result.chipNumber = "0x30230";
        result.chipFlags = "expand-flash";
        result.reportPath = "/nowhere/unit.json";
        result.endedAtMs = start.startedAtMs + 30000;
        result.steps = {{1, "boot load", "ok", 114688, 3.5, ""},
                        {2, "write", outcome == UnitOutcome::Passed ? "ok" : "failed", 98304, 1.5, message}};
        EXPECT_TRUE(m_record->FinishUnit(id, result, &m_error)) << m_error;
        return id;
    }

    httplib::Result Get(const std::string& path) { return m_client->Get(path.c_str()); }

    std::string Body(const std::string& path, int status = 200)
    {
        auto res = Get(path);
        EXPECT_TRUE(res) << path;
        if (!res)
            return "";
        EXPECT_EQ(res->status, status) << path << "\n" << res->body;
        return res->body;
    }

    std::unique_ptr<RecordBackend> m_backend;
    std::unique_ptr<Record> m_record;
    std::string m_error;
    LiveBoard m_live;
    WebServer m_server;
    std::unique_ptr<httplib::Client> m_client;
};

// The line: this station's slots from its snapshot (with progress and
// speed), another station from the live table as its writer put it there,
// a station whose heartbeat stopped shown as not seen, today's yield per
// station, slot and job, and the failure causes of the last 8 hours with
// their numbers folded (older failures and yesterday's boards left out).
TEST_P(WebView, TheLineShowsEveryStationYieldAndFoldedCauses)
{
    const int64_t now = NowMs();
    Board("pc1", 1, UnitOutcome::Passed);
    Board("pc1", 1, UnitOutcome::Failed, "write: chunk 3 refused");
    Board("pc1", 2, UnitOutcome::Failed, "write: chunk 7 refused");
    Board("pc2", 1, UnitOutcome::Failed, "verify: CRC 0x1A2B3C4D differs");
    Board("pc2", 1, UnitOutcome::Passed);
    // Nine hours ago: counts in no cause (and yesterday's, in no yield, when
    // the test runs after nine in the morning).
    Board("pc2", 2, UnitOutcome::Failed, "write: chunk 9 refused", now - 9 * 3600 * 1000);

    // Another station writes its slots through its own writer.
    {
        LiveWriter writer(m_backend->Location());
        writer.Start();
        auto other = std::make_shared<StationSnapshot>();
        other->name = "line-a";
        other->host = "pc2";
        other->job = "/jobs/other.toml";
        SlotView v;
        v.number = 1;
        v.port = "COM7";
        v.state = "PASS";
        v.step = "remove board";
        v.serial = "QX-000004";
        v.last = "PASS";
        v.passed = 1;
        other->slots = {v};
        writer.Offer(other);
    }  // the writer writes what it was given before it ends
    m_backend->Exec("INSERT INTO station_live (host, name, slot, port, state, step, serial, last, passed, failed,"
                   " note, job_file, seen_ms) VALUES ('pc3', 'line-b', 1, '/dev/ttyACM0', 'running', 'write', '',"
                   " '', 0, 0, '', '/jobs/b.toml', " +
                   std::to_string(now - 95000) + ")");
    Serve();

    const std::string page = Body("/");
    EXPECT_NE(page.find("<script src=\"/app.js\"></script>"), std::string::npos);
    const std::string line = Body("/line");
    // This station: progress and speed from memory.
    EXPECT_NE(line.find("data-station=\"pc1/line-a\" data-slot=\"1\""), std::string::npos) << line;
    EXPECT_NE(line.find("value=\"42\""), std::string::npos);
    EXPECT_NE(line.find("90.0 kB/s"), std::string::npos);
    EXPECT_NE(line.find("QX-000009"), std::string::npos);
    // The other stations, from the record.
    EXPECT_NE(line.find("data-station=\"pc2/line-a\" data-slot=\"1\""), std::string::npos);
    EXPECT_NE(line.find("COM7"), std::string::npos);
    EXPECT_NE(line.find("QX-000004"), std::string::npos);
    EXPECT_NE(line.find("not seen for 9"), std::string::npos) << line;  // 95 s
    EXPECT_NE(line.find("pc3/line-b"), std::string::npos);

    // Yield: pc1 1 passed 2 failed; pc2 1 and 1 today.
    EXPECT_NE(line.find("<tr><td>pc1/line-a</td><td class=\"num\">1</td><td class=\"num\">2</td><td class=\"num\">0"
                        "</td><td class=\"num\">33.3 %</td></tr>"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("<td>pc1/line-a</td><td class=\"num\">2</td><td>/jobs/main.toml</td><td class=\"num\">0</td>"
                        "<td class=\"num\">1</td>"),
              std::string::npos);
    // Causes: the two chunks count as one.
    EXPECT_NE(line.find("<td class=\"num\">2</td><td>write: chunk # refused</td>"), std::string::npos) << line;
    EXPECT_NE(line.find("<td class=\"num\">1</td><td>verify: CRC # differs</td>"), std::string::npos);
    EXPECT_EQ(Count(line, "chunk # refused"), 1u);
}

// Search by a serial number or a part of it; an exact number goes straight
// to the board; the board's page holds station, slot, port, chip, job, image
// CRCs, times, steps with speed, the cause and every attempt of the unit.
TEST_P(WebView, ABoardIsFoundByItsSerialNumberWithItsSteps)
{
    for (int i = 0; i < 11; ++i)
        Board("pc1", 1 + i % 2, i == 9 ? UnitOutcome::Failed : UnitOutcome::Passed, "write: chunk 5 refused");
    Serve();
    m_client->set_follow_location(false);

    auto exact = Get("/search?q=QX-000010");
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->status, 303);
    const std::string location = exact->get_header_value("Location");
    ASSERT_EQ(location.rfind("/board/", 0), 0u) << location;

    const std::string board = Body(location);
    for (const char* part : {"Board 10", "pc1/line-a", "/dev/ttyUSB1", "0x30230 (expand-flash)", "/jobs/main.toml",
                             "/img/app.bin", "0x1234ABCD", "id=\"outcome\" class=\"o-failed\">failed",
                             "id=\"cause\">write: chunk 5 refused", "114688", "32.8 kB/s", "65.5 kB/s",
                             "not reachable from this PC"}) {
        EXPECT_NE(board.find(part), std::string::npos) << part << "\n" << board;
    }
    EXPECT_EQ(Count(board, "<tr class=\"step\">"), 2u);
    EXPECT_EQ(Count(board, "<tr class=\"this\">"), 1u);

    // A part of a number: every board that holds it, as links.
    EXPECT_EQ(Count(Body("/search?q=0"), "<a href=\"/board/"), 1u);  // 10
    EXPECT_NE(Body("/search?q=QX-999").find("no board"), std::string::npos);
    EXPECT_NE(Body("/search?q=abc").find("a serial number has digits"), std::string::npos);
    EXPECT_NE(Body("/board/999999", 404).find("the record has no board 999999"), std::string::npos);
    Body("/no/such/page", 404);

    // The same number under another counter is another unit: not an
    // attempt of the first; a number two units hold is a list, not a jump.
    const int64_t other = Board("pc1", 1, UnitOutcome::Passed, "", 0, "other");
    const std::string again = Body(location);
    EXPECT_EQ(Count(again, "<tr class=\"this\">"), 1u);
    EXPECT_EQ(Count(again, "<td><a href=\"/board/"), 1u);
    const std::string ones = Body("/search?q=1");
    EXPECT_EQ(Count(ones, "<a href=\"/board/"), 4u) << ones;  // 1, 1 (other), 10, 11
    EXPECT_NE(ones.find("<a href=\"/board/" + std::to_string(other) + "\">1</a>"), std::string::npos);
}

// The boards of a time range as CSV (the record's columns, RFC 4180) and as
// JSON lines with their steps; texts with commas, quotes and line breaks
// come back as they were written; a bad time is refused.
TEST_P(WebView, TheExportParsesBackToTheRecord)
{
    const int64_t now = NowMs();
    Board("pc1", 1, UnitOutcome::Passed, "", now - 3 * 3600 * 1000);
    Board("pc1", 2, UnitOutcome::Failed, "write, \"chunk\" 3\r\nrefused", now - 2 * 3600 * 1000);
    Board("pc1", 1, UnitOutcome::Passed, "", now - 1 * 3600 * 1000);
    Serve();

    const std::string range = "from=" + std::to_string(now - 2 * 3600 * 1000 - 1) + "&to=" + std::to_string(now);
    auto csv = Get("/export.csv?" + range);
    ASSERT_TRUE(csv);
    ASSERT_EQ(csv->status, 200);
    EXPECT_EQ(csv->get_header_value("Content-Type"), "text/csv; charset=utf-8");
    const auto rows = ParseCsv(csv->body);
    ASSERT_EQ(rows.size(), 3u) << csv->body;
    EXPECT_EQ(rows[0][0], "id");
    EXPECT_EQ(rows[0].back(), "report_path");
    const size_t columns = rows[0].size();
    for (const auto& row : rows)
        EXPECT_EQ(row.size(), columns);
    auto column = [&](size_t row, const std::string& name) {
        return rows[row][std::find(rows[0].begin(), rows[0].end(), name) - rows[0].begin()];
    };
    EXPECT_EQ(column(1, "serial"), "2");
    EXPECT_EQ(column(1, "outcome"), "failed");
    EXPECT_EQ(column(1, "image_crcs"), R"([{"file": "/img/app.bin", "crc": "0x1234ABCD"}])");
    EXPECT_EQ(column(2, "serial"), "3");
    EXPECT_EQ(column(2, "message"), "");
    // The failed step's message, with its comma, quotes and line break, in
    // the JSON lines' steps.
    auto jsonl = Get("/export.jsonl?" + range);
    ASSERT_TRUE(jsonl);
    std::istringstream in(jsonl->body);
    std::vector<nlohmann::json> lines;
    for (std::string text; std::getline(in, text);)
        lines.push_back(nlohmann::json::parse(text));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["serial"], 2);
    EXPECT_EQ(lines[0]["steps"].size(), 2u);
    EXPECT_EQ(lines[0]["steps"][1]["message"], "write, \"chunk\" 3\r\nrefused");
    EXPECT_EQ(lines[1]["message"], nullptr);

    for (const char* bad : {"from=yesterday", "to=2026-13-01", "from=2026-12-01T25:00"}) {
        auto refused = Get(std::string("/export.csv?") + bad);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 400) << bad;
    }
    // A day given as a date: that day's boards only.
    EXPECT_EQ(ParseCsv(Body("/export.csv?from=2001-01-01&to=2001-01-02")).size(), 1u);
}

// Every text from a board or a station file is shown as text: markup,
// quotes that would end an attribute, control characters and bytes that are
// not UTF-8, in a step's message (board page and causes) and in a slot's
// port and note (line).
TEST_P(WebView, TextsFromBoardsAreEscaped)
{
    struct Case {
        const char* text;
        const char* board;      // as the board's page shows the step's message
        const char* line;       // as the line's causes show it (numbers folded)
        const char* never;      // what must appear on neither
    };
    const Case cases[] = {
        {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;", "&lt;script&gt;alert(#)&lt;/script&gt;",
         "<script>alert"},
        {"x\" onmouseover=\"alert(2)", "x&quot; onmouseover=&quot;alert(2)", "x&quot; onmouseover=&quot;alert(#)",
         "\" onmouseover"},
        {"it's <b>bold</b> & more", "it&#39;s &lt;b&gt;bold&lt;/b&gt; &amp; more",
         "it&#39;s &lt;b&gt;bold&lt;/b&gt; &amp; more", "<b>bold"},
        {"bell\x07 escape\x1b[31m", "bell\xEF\xBF\xBD escape\xEF\xBF\xBD[31m", "bell\xEF\xBF\xBD escape\xEF\xBF\xBD[#m",
         "\x1b["},
        {"bad \xff\xfe text \xc3", "bad \xEF\xBF\xBD\xEF\xBF\xBD text \xEF\xBF\xBD",
         "bad \xEF\xBF\xBD\xEF\xBF\xBD text \xEF\xBF\xBD", "\xff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const int64_t id = Board("pc1", 1, UnitOutcome::Failed, c.text);
        Serve();
        const std::string board = Body("/board/" + std::to_string(id));
        EXPECT_NE(board.find(c.board), std::string::npos) << board;
        EXPECT_EQ(board.find(c.never), std::string::npos);
        const std::string line = Body("/line");
        EXPECT_NE(line.find(c.line), std::string::npos) << line;
        EXPECT_EQ(line.find(c.never), std::string::npos);
        m_server.Stop();
        m_backend->Exec("DELETE FROM steps");
        m_backend->Exec("DELETE FROM attempts");
        m_backend->Exec("DELETE FROM units");
    }
    // A port name and a note from the station's own side.
    auto snapshot = std::make_shared<StationSnapshot>();
    snapshot->name = "<i>st</i>";
    snapshot->host = "pc1";
    SlotView v;
    v.number = 1;
    v.port = "/dev/\"><img src=x>";
    v.state = "FAIL";
    v.note = "</td><script>x()</script>";
    snapshot->slots = {v};
    WebOptions options;
    options.record = m_backend->Location();
    WebServer server;
    ASSERT_TRUE(server.Start(options, &m_live, &m_error)) << m_error;
    m_live.Publish(snapshot);
    httplib::Client client("127.0.0.1", server.Port());
    auto res = client.Get("/line");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body.find("<img"), std::string::npos);
    EXPECT_EQ(res->body.find("<script>"), std::string::npos);
    EXPECT_EQ(res->body.find("<i>"), std::string::npos);
    EXPECT_NE(res->body.find("/dev/&quot;&gt;&lt;img src=x&gt;"), std::string::npos) << res->body;
}

// Nothing changes the record: POST, PUT, DELETE and PATCH are refused (the
// record unchanged), HEAD answers; an oversized header or body is refused
// without a page; the viewer's own connection cannot write.
TEST_P(WebView, OnlyReadsAndRefusesOversizedRequests)
{
    Board("pc1", 1, UnitOutcome::Passed);
    Serve();
    const std::string before = m_backend->Value("SELECT COUNT(*) FROM units");
    for (const char* method : {"POST", "PUT", "DELETE", "PATCH"}) {
        httplib::Request req;
        req.method = method;
        req.path = "/board/1";
        req.body = "outcome=failed";
        req.set_header("Content-Type", "application/x-www-form-urlencoded");
        auto res = m_client->send(req);
        ASSERT_TRUE(res) << method;
        EXPECT_EQ(res->status, 405) << method;
        EXPECT_EQ(res->get_header_value("Allow"), "GET, HEAD") << method;
    }
    EXPECT_EQ(m_backend->Value("SELECT COUNT(*) FROM units"), before);
    auto head = m_client->Head("/");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);

    // A 64 KiB query string, a 1 MiB body: never served.
    auto longUrl = Get("/search?q=" + std::string(64 * 1024, '1'));
    EXPECT_TRUE(!longUrl || longUrl->status >= 400) << (longUrl ? longUrl->status : 0);
    auto bigBody = m_client->Post("/", std::string(1024 * 1024, 'x'), "text/plain");
    EXPECT_TRUE(!bigBody || bigBody->status == 413 || bigBody->status == 405);
    // The server still answers.
    Body("/");

    for (const char* sql : {"DELETE FROM units", "INSERT INTO stations (host, name) VALUES ('x', 'y')",
                            "UPDATE units SET outcome = 'failed'"}) {
        std::string error;
        auto conn = OpenSqlConn(m_backend->Location(), true, &error);
        ASSERT_TRUE(conn) << error;
        EXPECT_FALSE(conn->Query(sql, {}, nullptr, &error)) << sql;
    }
    EXPECT_EQ(m_backend->Value("SELECT COUNT(*) FROM units"), before);
}

// A client that opens a connection and never finishes its request holds
// one of the server's threads at most: with every thread and queue place
// taken, a new request is answered at once with 503 rather than waiting.
TEST_P(WebView, StuckClientsDoNotHoldUpOthers)
{
    Serve(true, 1, 0);
    const int stuck = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(m_server.Port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(stuck, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const char partial[] = "GET / HTTP/1.1\r\nHost: x\r\n";
    ASSERT_GT(write(stuck, partial, sizeof partial - 1), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto start = std::chrono::steady_clock::now();
    auto res = Get("/line");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    close(stuck);
}

// The record goes away: the line says so and still shows this station's
// slots; a board's page says so; once it is back, the pages are whole again.
TEST_P(WebView, ARecordThatIsAwayIsShownAndTheSlotsGoOn)
{
    const int64_t id = Board("pc1", 1, UnitOutcome::Passed);
    Serve();
    EXPECT_NE(Body("/line").find("Yield today"), std::string::npos);
    m_backend->SetAway(true);
    const std::string line = Body("/line");
    EXPECT_NE(line.find("the record cannot be read: "), std::string::npos) << line;
    EXPECT_NE(line.find("QX-000009"), std::string::npos);
    EXPECT_NE(Body("/board/" + std::to_string(id), 503).find("the record cannot be read"), std::string::npos);
    EXPECT_NE(Body("/export.csv", 503).find("the record cannot be read"), std::string::npos);
    m_backend->SetAway(false);
    const std::string back = Body("/line");
    EXPECT_EQ(back.find("the record cannot be read"), std::string::npos) << back;
    EXPECT_NE(back.find("Yield today"), std::string::npos);
}

const Backend kBackends[] = {
    {"Sqlite", MakeSqliteBackend},
    {"Postgres", MakePostgresBackend},
};

INSTANTIATE_TEST_SUITE_P(Backends, WebView, testing::ValuesIn(kBackends),
                         [](const testing::TestParamInfo<Backend>& info) { return std::string(info.param.name); });

}  // namespace
