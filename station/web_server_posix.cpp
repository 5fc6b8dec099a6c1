/*
 * Serves a read-only HTML view of the record over HTTP: a live line page refreshed by polling,
 * per-board pages, a serial search, a board's raw report, and CSV or JSON-lines exports of a time
 * range. Start builds an Impl, registers the routes, binds, and only then runs the listen loop on
 * its own thread; Stop halts that thread and joins it. Requests run on BoundedQueue's workers and
 * reach the record only through the one Reader, whose mutex serializes them onto a single
 * read-only connection. The line page merges this station's published snapshot with every other
 * station's rows in the record.
 */
#include "web_server.h"
#include "text/utf8.h"

#include <httplib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "station_file.h"
#include "web_db.h"
#include "web_text.h"

namespace {

using Json = nlohmann::json;

// Given to set_payload_max_length in Routes.
constexpr size_t kMaxBody = 16 * 1024;           // a read-only server takes no bodies
// Failures whose ended_ms falls in the last 8 hours (28,800,000 ms) feed the top-causes table.
constexpr int64_t kCauseWindowMs = 8 * 3600 * 1000;
// A remote station whose newest seen_ms is older than this is flagged as not seen, unless every
// one of its slots is stopped or done.
constexpr int64_t kNotSeenAfterMs = 25000;       // two and a half heartbeats missed
// ReadReport refuses report files larger than 2 MiB; its message divides by 1024 twice and says "2
// MB".
constexpr size_t kMaxReportBytes = 2 * 1024 * 1024;
// Search asks the record for at most this many rows; a full page adds a note asking for more
// digits.
constexpr size_t kSearchLimit = 100;

// Milliseconds since the Unix epoch by the system clock; LineBody compares this with seen_ms,
// started_ms and ended_ms.
int64_t WallMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A fixed number of threads and a bounded queue of connections. A connection
// beyond the queue is answered at once with 503 on the accepting thread (its
// request read is bounded by the read timeout) instead of waiting without end.
thread_local bool t_overloaded = false;

// Replaces the library's task queue. enqueue hands each accepted connection to one of a fixed set
// of worker threads, and at most threads + queued connections are accepted at once.
class BoundedQueue : public httplib::TaskQueue {
public:
    // The workers start here and run Work until shutdown; queued is the number of connections
    // allowed to wait beyond those being served.
    BoundedQueue(int threads, int queued) : m_limit(static_cast<size_t>(queued))
    {
        for (int i = 0; i < threads; ++i)
            m_threads.emplace_back([this] { Work(); });
    }

    // A connection is accepted while busy workers plus waiting jobs stay under threads + queued.
    // With the defaults 4 and 16, the 21st connection in flight is refused.
    void enqueue(std::function<void()> fn) override
    {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_busy + m_jobs.size() < m_threads.size() + m_limit) {
                m_jobs.push_back(std::move(fn));
                m_cond.notify_one();
                return;
            }
        }
        // Over the limit, the job runs right here on the caller's thread with the thread-local
        // flag set, so the pre-routing handler answers 503 instead of routing. The flag is cleared
        // afterwards because the same thread goes on accepting.
        t_overloaded = true;
        fn();
        t_overloaded = false;
    }

    // The flag is set under the lock so no worker can miss it between its check and its wait. All
    // workers are then woken and joined.
    void shutdown() override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_shutdown = true;
        }
        m_cond.notify_all();
        for (auto& t : m_threads)
            t.join();
    }

private:
    void Work()
    {
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_cond.wait(lock, [this] { return !m_jobs.empty() || m_shutdown; });
                // A worker exits only when shutdown is set and no job is left, so connections
                // already queued are still served before the join completes.
                if (m_shutdown && m_jobs.empty())
                    return;
                fn = std::move(m_jobs.front());
                m_jobs.pop_front();
                // The job counts as busy before the lock is released, so enqueue never sees it as
                // neither queued nor busy.
                ++m_busy;
            }
            fn();
            // The lock is taken again for the decrement because enqueue reads m_busy under it.
            std::lock_guard<std::mutex> lock(m_mutex);
            --m_busy;
        }
    }

    size_t m_limit;
    std::vector<std::thread> m_threads;
    std::deque<std::function<void()>> m_jobs;
    size_t m_busy = 0;  // connections being served
    bool m_shutdown = false;
    std::mutex m_mutex;
    std::condition_variable m_cond;
};

// Served as /style.css. The s- classes take a slot's state and the o- classes an attempt's
// outcome, as SlotsTable, Search and Board build them.
const char kStyle[] = R"css(
body { font-family: sans-serif; margin: 0; background: #f4f5f7; color: #1d2330; }
header { background: #1d2330; color: #fff; padding: 8px 16px; display: flex; gap: 16px; align-items: center; flex-wrap: wrap; }
header a { color: #fff; text-decoration: none; font-weight: bold; }
header form { margin-left: auto; }
main { padding: 12px 16px; }
h2 { font-size: 1.1em; margin: 18px 0 6px; }
table { border-collapse: collapse; background: #fff; margin-bottom: 8px; }
th, td { border: 1px solid #d5d8de; padding: 3px 8px; text-align: left; vertical-align: top; }
th { background: #e9ebef; font-weight: 600; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
.state { font-weight: bold; }
.s-PASS, .o-passed { background: #c9f0d0; }
.s-FAIL, .o-failed { background: #f8c9c9; }
.s-running { background: #cfe1fb; }
.s-waiting, .s-idle { color: #5b6270; }
.s-error, .s-stopped, .o-stopped, .o-interrupted { background: #fbe8c2; }
.away { background: #f8c9c9; border: 1px solid #c44; padding: 6px 10px; margin: 8px 0; }
.stale { color: #b00; font-weight: bold; }
.note { color: #5b6270; }
#cause, td.msg { white-space: pre-wrap; font-family: monospace; }
pre { background: #fff; border: 1px solid #d5d8de; padding: 8px; max-height: 40em; overflow: auto; white-space: pre-wrap; }
progress { width: 8em; }
.station { margin-bottom: 14px; }
.grid { display: flex; gap: 24px; flex-wrap: wrap; }
)css";

// Polls the line's body once a second (no more than one request at a time)
// and puts it in place; says so when the station stops answering.
const char kScript[] = R"js(
(function () {
  var line = document.getElementById('line');
  var conn = document.getElementById('conn');
  if (!line) return;
  var busy = false;
  setInterval(function () {
    if (busy) return;
    busy = true;
    fetch('/line', {cache: 'no-store'}).then(function (r) {
      if (!r.ok) throw new Error(r.status);
      return r.text();
    }).then(function (t) {
      line.innerHTML = t;
      conn.textContent = '';
    }).catch(function () {
      conn.textContent = 'the station does not answer';
    }).finally(function () { busy = false; });
  }, 1000);
})();
)js";

// Uses decimal prefixes: 2,500,000 B/s gives "2.50 MB/s" and 12,345 gives "12.3 kB/s". Zero or a
// negative rate gives an empty string, so an idle slot shows a blank cell.
std::string Speed(double bytesPerSecond)
{
    if (bytesPerSecond <= 0)
        return "";
    char text[32];
    if (bytesPerSecond >= 1e6)
        snprintf(text, sizeof text, "%.2f MB/s", bytesPerSecond / 1e6);
    else
        snprintf(text, sizeof text, "%.1f kB/s", bytesPerSecond / 1e3);
    return text;
}

// Yield is passed over passed plus failed, leaving stopped and interrupted out: 45 passed and 5
// failed give "90.0 %". With no finished board the cell is empty instead of dividing by zero.
std::string Percent(uint64_t passed, uint64_t failed)
{
    if (passed + failed == 0)
        return "";
    char text[16];
    snprintf(text, sizeof text, "%.1f %%", 100.0 * static_cast<double>(passed) / static_cast<double>(passed + failed));
    return text;
}

// The text is escaped but cls is not, so cls must be a fixed literal.
std::string Td(const std::string& text, const char* cls = nullptr)
{
    return std::string("<td") + (cls ? std::string(" class=\"") + cls + "\"" : "") + ">" + HtmlEscape(text) + "</td>";
}

// Opens every HTML page with the shared header and search form; query refills the search box so a
// results page shows what was typed. kPageEnd closes what this opens.
std::string PageHead(const std::string& title, const std::string& query = "")
{
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + HtmlEscape(title) +
           "</title><link rel=\"stylesheet\" href=\"/style.css\"></head><body><header><a href=\"/\">the line</a>"
           "<span id=\"conn\"></span><form action=\"/search\" method=\"get\"><input id=\"q\" name=\"q\" "
           "placeholder=\"serial number\" value=\"" +
           HtmlEscape(query) + "\"> <button id=\"search\">find</button></form></header><main>";
}

const char kPageEnd[] = "</main></body></html>\n";

// One slot row for SlotsTable, filled either from this station's snapshot or from a station_live
// row; only the latter sets seenMs and job.
struct LiveRow {
    std::string host, name;
    int slot = 0;
    std::string port, state, step, serial, last, note, job;
    uint64_t passed = 0, failed = 0;
    int64_t seenMs = 0;
    int percent = -1;           // this station's slots only (the table keeps no progress)
    // Like percent, this is filled from the snapshot only; zero leaves the speed cell blank.
    double bytesPerSecond = 0;
};

// One group of today's finished attempts. It is also used as a per-station and per-job
// accumulator, where slot and the label fields stay at their defaults.
struct YieldRow {
    std::string station, job;
    int slot = 0;
    uint64_t passed = 0, failed = 0, other = 0;
};

// The record as the server reads it: one read-only connection that the
// requests take in turn. A SQLite file moved away or replaced is noticed by
// its inode (an open connection would go on reading the old file), and a
// connection that failed is opened again on the next request.
class Reader {
public:
    explicit Reader(std::string record) : m_record(std::move(record)) {}

    // Runs body on the shared connection while holding the mutex, so only one request at a time
    // talks to the record. If body returns false, the connection is dropped and the next call
    // opens a fresh one.
    template <typename Body>
    bool With(Body body, std::string* pError)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Only a record that IsPostgresUri does not accept is checked on disk; a PostgreSQL
        // connection handles its own reconnects.
        if (!IsPostgresUri(m_record)) {
            struct stat st {};
            // A missing file fails the request and drops the connection, so a file that reappears
            // later is opened anew.
            if (stat(m_record.c_str(), &st) != 0) {
                m_conn.reset();
                *pError = "record " + m_record + ": " + strerror(errno);
                return false;
            }
            // A different device or inode means the path now names another file, so the old
            // connection is dropped. On the first call there is no connection yet, and the numbers
            // are only recorded.
            if (m_conn && (st.st_dev != m_dev || st.st_ino != m_ino))
                m_conn.reset();
            m_dev = st.st_dev;
            m_ino = st.st_ino;
        }
        if (!m_conn) {
            // The connection is opened read-only. On failure pError says why and m_conn stays
            // empty, so the next request retries.
            m_conn = OpenSqlConn(m_record, true, pError);
            if (!m_conn)
                return false;
        }
        const bool ok = body(*m_conn);
        if (!ok)
            m_conn.reset();
        return ok;
    }

private:
    std::string m_record;
    std::mutex m_mutex;
    std::unique_ptr<SqlConn> m_conn;
    dev_t m_dev = 0;
    ino_t m_ino = 0;
};

}  // namespace

// State of a running server, created by Start and released by Stop. Handlers capture this pointer,
// so the Impl must outlive the listen thread.
struct WebServer::Impl {
    WebOptions options;
    // Not owned. When it is null (a viewer), the line page shows only the stations in the record.
    const LiveBoard* live = nullptr;
    std::unique_ptr<Reader> reader;
    httplib::Server server;
    std::thread thread;
    // The bound port; Start sets -1 when a fixed port cannot be bound.
    int port = 0;

    void Routes();
    std::string LineBody();
    static std::string SlotsTable(const std::vector<LiveRow>& rows, bool local);
    void Board(const httplib::Request& req, httplib::Response& res);
    void Report(const httplib::Request& req, httplib::Response& res);
    void Search(const httplib::Request& req, httplib::Response& res);
    void Export(const httplib::Request& req, httplib::Response& res, bool csv);
};

namespace {

void Html(httplib::Response& res, const std::string& body, int status = 200)
{
    res.status = status;
    res.set_content(body, "text/html; charset=utf-8");
}

// The banner shown in place of record data when Reader::With fails; on the line page the snapshot
// section still renders after it.
std::string AwayNote(const std::string& error)
{
    return "<div class=\"away\" id=\"away\">the record cannot be read: " + HtmlEscape(error) + "</div>";
}

// The unit_attempts columns in the order Board reads them by index (serial at 1, counter at 2,
// image_crcs at 9, report_path at 16) and in the order the exports write them.
const char* const kUnitColumns[] = {"id",           "serial",    "counter",    "station_host", "station_name",
                                    "slot",         "port",      "adapter_serial", "job_file",  "image_crcs",
                                    "chip_number",  "chip_flags", "started_ms", "ended_ms",    "outcome",
                                    "message",      "report_path"};
constexpr size_t kUnitColumnCount = sizeof kUnitColumns / sizeof kUnitColumns[0];
// Parallel to kUnitColumns, with 17 flags. Only id, serial, slot, started_ms and ended_ms are
// true; the JSON export writes those through Int and every other column as a string.
const bool kUnitColumnIsNumber[] = {true,  true,  false, false, false, true,  false, false, false,
                                    false, false, false, true,  true,  false, false, false};

// Joins the column names with ", " behind an optional table prefix: the prefix "u." gives "u.id,
// u.serial, ...".
std::string UnitColumnList(const std::string& prefix = "")
{
    std::string list;
    for (const char* c : kUnitColumns)
        list += (list.empty() ? "" : ", ") + prefix + c;
    return list;
}

}  // namespace


// Renders slot rows as a table. local adds the progress and speed columns, which only the snapshot
// can fill. data-station and data-slot tag each row with host/name and slot number.
std::string WebServer::Impl::SlotsTable(const std::vector<LiveRow>& rows, bool local)
{
    std::string html = "<table class=\"slots\"><tr><th>slot</th><th>port</th><th>state</th><th>step</th>";
    if (local)
        html += "<th>progress</th><th>speed</th>";
    html += "<th>serial</th><th>last</th><th>passed</th><th>failed</th><th>note</th></tr>";
    for (const LiveRow& r : rows) {
        html += "<tr class=\"slot\" data-station=\"" + HtmlEscape(r.host + "/" + r.name) + "\" data-slot=\"" +
                std::to_string(r.slot) + "\">" + Td(std::to_string(r.slot), "num") + Td(r.port) +
                "<td class=\"state s-" + HtmlEscape(r.state) + "\">" + HtmlEscape(r.state) + "</td>" +
                Td(r.step, "step");
        if (local) {
            // A negative percent, which is the LiveRow default, renders an empty progress cell.
            html += r.percent >= 0 ? "<td class=\"progress\"><progress max=\"100\" value=\"" +
                                         std::to_string(r.percent) + "\"></progress> " + std::to_string(r.percent) +
                                         " %</td>"
                                   : "<td class=\"progress\"></td>";
            html += Td(Speed(r.bytesPerSecond), "num");
        }
        html += Td(r.serial, "serial") + Td(r.last, "last") + Td(std::to_string(r.passed), "num") +
                Td(std::to_string(r.failed), "num") + Td(r.note, "note") + "</tr>";
    }
    return html + "</table>";
}

// Builds the line body shared by / and the once-a-second /line poll. One Reader call fetches
// stations, live slots, today's yield and recent failure causes. The page then renders this
// station from the snapshot, every other station from the record, and the yield and cause tables.
std::string WebServer::Impl::LineBody()
{
    const int64_t now = WallMs();
    std::string html;
    // The snapshot is taken once, so every part of this page uses the same one even if the loop
    // publishes another in the meantime.
    std::shared_ptr<const StationSnapshot> snapshot = live ? live->Get() : nullptr;

    std::vector<LiveRow> others;
    std::vector<std::pair<std::string, std::string>> stations;
    std::vector<YieldRow> yields;
    std::map<std::string, uint64_t> causes;
    std::string error;
    const bool read = reader->With(
        [&](SqlConn& db) {
            std::vector<SqlRow> rows;
            if (!db.Query("SELECT host, name FROM stations ORDER BY host, name", {}, &rows, &error))
                return false;
            for (const SqlRow& r : rows)
                stations.emplace_back(r.Text(0), r.Text(1));
            // A record older than the live table still shows its yield.
            std::string noLive;
            // This query has its own error string: a failed station_live query does not end the
            // read, so the remaining queries still run.
            if (db.Query("SELECT host, name, slot, port, state, step, serial, last, passed, failed, note, job_file,"
                         " seen_ms FROM station_live ORDER BY host, name, slot",
                         {}, &rows, &noLive)) {
                for (const SqlRow& r : rows) {
                    LiveRow l;
                    l.host = r.Text(0);
                    l.name = r.Text(1);
                    l.slot = static_cast<int>(r.Int(2));
                    l.port = r.Text(3);
                    l.state = r.Text(4);
                    l.step = r.Text(5);
                    l.serial = r.Text(6);
                    l.last = r.Text(7);
                    l.passed = static_cast<uint64_t>(r.Int(8));
                    l.failed = static_cast<uint64_t>(r.Int(9));
                    l.note = r.Text(10);
                    l.job = r.Text(11);
                    l.seenMs = r.Int(12);
                    // This station's own rows are skipped, since its slots come from the snapshot
                    // instead.
                    if (!snapshot || l.host != snapshot->host || l.name != snapshot->name)
                        others.push_back(l);
                }
            }
            // Counts finished attempts since local midnight, grouped by station, slot and job;
            // stopped and interrupted attempts count as other.
            if (!db.Query("SELECT station_host || '/' || station_name, slot, job_file,"
                          " SUM(CASE WHEN outcome = 'passed' THEN 1 ELSE 0 END),"
                          " SUM(CASE WHEN outcome = 'failed' THEN 1 ELSE 0 END),"
                          " SUM(CASE WHEN outcome IN ('stopped', 'interrupted') THEN 1 ELSE 0 END)"
                          " FROM unit_attempts WHERE outcome IS NOT NULL AND started_ms >= $1"
                          " GROUP BY 1, 2, 3 ORDER BY 1, 2, 3",
                          {std::to_string(LocalMidnightMs(now))}, &rows, &error))
                return false;
            for (const SqlRow& r : rows) {
                // The query returns slot in column 1 and job in column 2, while YieldRow lists job
                // before slot.
                yields.push_back({r.Text(0), r.Text(2), static_cast<int>(r.Int(1)), static_cast<uint64_t>(r.Int(3)),
                                  static_cast<uint64_t>(r.Int(4)), static_cast<uint64_t>(r.Int(5))});
            }
            // The cause of a failure: its first failed step's message, else
            // the unit's own.
            if (!db.Query("SELECT COALESCE((SELECT s.message FROM steps s WHERE s.attempt_id = u.id"
                          " AND s.result = 'failed' AND s.message IS NOT NULL ORDER BY s.step_index LIMIT 1),"
                          " u.message, '') FROM unit_attempts u WHERE u.outcome = 'failed' AND u.ended_ms >= $1",
                          {std::to_string(now - kCauseWindowMs)}, &rows, &error))
                return false;
            // The first line of the message names the failure; what follows
            // (a packet dump) is detail for the board's page.
            for (const SqlRow& r : rows)
                ++causes[FoldNumbers(r.Text(0).substr(0, r.Text(0).find('\n')))];
            return true;
        },
        &error);
    // When the read fails, stations and live rows fetched before the failing query still render
    // below; the yield and cause tables appear only after a full read.
    if (!read)
        html += AwayNote(error);

    // This station is drawn from the snapshot rather than the record, so it shows progress and
    // speed and does not depend on the record answering.
    if (snapshot) {
        std::vector<LiveRow> rows;
        for (const SlotView& v : snapshot->slots) {
            LiveRow l;
            l.host = snapshot->host;
            l.name = snapshot->name;
            l.slot = v.number;
            l.port = v.port;
            l.state = v.state;
            l.step = v.step;
            l.serial = v.serial;
            l.last = v.last;
            l.passed = v.passed;
            l.failed = v.failed;
            l.note = v.note;
            l.percent = v.percent;
            l.bytesPerSecond = v.bytesPerSecond;
            rows.push_back(l);
        }
        html += "<section class=\"station\" id=\"this-station\"><h2>" + HtmlEscape(snapshot->host + "/" + snapshot->name) +
                " <span class=\"note\">(this station" + (snapshot->stopped ? ", stopped" : "") + "; job " +
                HtmlEscape(snapshot->job) + ")</span></h2>";
        if (!snapshot->banner.empty())
            html += "<p class=\"note\">" + HtmlEscape(snapshot->banner) + "</p>";
        html += SlotsTable(rows, true) + "</section>";
    }
    // Every other station of the record: its slots as it last wrote them.
    std::map<std::pair<std::string, std::string>, std::vector<LiveRow>> byStation;
    // Groups the other stations' live rows by host and name; the map orders the sections by host,
    // then name.
    for (const LiveRow& l : others)
        byStation[{l.host, l.name}].push_back(l);
    // Each known station without live rows gets an empty entry, so it still gets a section saying
    // so. This station is skipped because it is already shown above.
    for (const auto& st : stations) {
        if (snapshot && st.first == snapshot->host && st.second == snapshot->name)
            continue;
        byStation[st];
    }
    for (const auto& [key, rows] : byStation) {
        html += "<section class=\"station\"><h2>" + HtmlEscape(key.first + "/" + key.second) + " ";
        if (rows.empty()) {
            html += "<span class=\"note\">(no live slots in the record)</span></h2></section>";
            continue;
        }
        // The newest seen_ms among a station's slots sets its age: seen 30,000 ms ago gives "30
        // s".
        int64_t seen = 0;
        for (const LiveRow& l : rows)
            seen = std::max(seen, l.seenMs);
        const int64_t ago = std::max<int64_t>(0, (now - seen) / 1000);
        // A station counts as stopped only when every one of its slots is stopped or done; its age
        // is then a plain note, not a warning.
        bool stopped = true;
        for (const LiveRow& l : rows)
            stopped = stopped && (l.state == "stopped" || l.state == "done");
        // Otherwise an age past kNotSeenAfterMs, such as 26 s, is flagged stale; a fresh station
        // shows its first slot's job.
        if (stopped)
            html += "<span class=\"note\">(stopped " + std::to_string(ago) + " s ago)</span>";
        else if (now - seen > kNotSeenAfterMs)
            html += "<span class=\"stale\">not seen for " + std::to_string(ago) + " s</span>";
        else
            html += "<span class=\"note\">(seen " + std::to_string(ago) + " s ago; job " +
                    HtmlEscape(rows.front().job) + ")</span>";
        html += "</h2>" + SlotsTable(rows, false) + "</section>";
    }
    // Shown only after a successful read, so an unreadable record is not reported as empty.
    if (!snapshot && byStation.empty() && read)
        html += "<p class=\"note\">no station in the record yet</p>";

    // Yield today: per station, per slot and per job.
    if (read) {
        std::map<std::string, YieldRow> perStation;
        std::map<std::string, YieldRow> perJob;
        for (const YieldRow& y : yields) {
            // Each grouped row is added to both its station's total and its job's total.
            for (auto* m : {&perStation[y.station], &perJob[y.job]}) {
                m->passed += y.passed;
                m->failed += y.failed;
                m->other += y.other;
            }
        }
        // label is already rendered cells, so callers pass Td output rather than raw text.
        auto table = [](const std::string& id, const std::string& head,
                        const std::vector<std::pair<std::string, YieldRow>>& rows) {
            std::string t = "<table id=\"" + id + "\"><tr>" + head +
                            "<th>passed</th><th>failed</th><th>other</th><th>yield</th></tr>";
            for (const auto& [label, y] : rows) {
                t += "<tr>" + label + Td(std::to_string(y.passed), "num") + Td(std::to_string(y.failed), "num") +
                     Td(std::to_string(y.other), "num") + Td(Percent(y.passed, y.failed), "num") + "</tr>";
            }
            return t + "</table>";
        };
        std::vector<std::pair<std::string, YieldRow>> a, b, c;
        for (const auto& [k, y] : perStation)
            a.emplace_back(Td(k), y);
        // Per-slot rows come straight from the query, already ordered by station, slot and job.
        for (const YieldRow& y : yields)
            b.emplace_back(Td(y.station) + Td(std::to_string(y.slot), "num") + Td(y.job), y);
        for (const auto& [k, y] : perJob)
            c.emplace_back(Td(k), y);
        html += "<h2>Yield today</h2><div class=\"grid\">" + table("yield-station", "<th>station</th>", a) +
                table("yield-job", "<th>job</th>", c) + "</div>" +
                table("yield-slot", "<th>station</th><th>slot</th><th>job</th>", b);

        // Causes are sorted by count, highest first. stable_sort keeps equal counts in the map's
        // alphabetical order, and only the top ten are kept.
        std::vector<std::pair<std::string, uint64_t>> top(causes.begin(), causes.end());
        std::stable_sort(top.begin(), top.end(), [](const auto& x, const auto& y) { return x.second > y.second; });
        if (top.size() > 10)
            top.resize(10);
        html += "<h2>Top failure causes, last 8 hours</h2><table id=\"causes\"><tr><th>count</th><th>cause</th></tr>";
        for (const auto& [cause, count] : top)
            html += "<tr>" + Td(std::to_string(count), "num") + Td(cause.empty() ? "(no message)" : cause) + "</tr>";
        if (top.empty())
            html += "<tr><td colspan=\"2\" class=\"note\">no failed board</td></tr>";
        html += "</table>";
    }
    html += "<p class=\"note\">" + HtmlEscape(WallTimeText(now)) + "</p>";
    return html;
}

// Finds boards by any part of the serial number. Non-digits are dropped and the digits are matched
// with LIKE; exact matches come first, then the newest. Exactly one exact match redirects straight
// to that board.
void WebServer::Impl::Search(const httplib::Request& req, httplib::Response& res)
{
    const std::string q = req.get_param_value("q");
    std::string digits;
    for (const char c : q) {
        if (c >= '0' && c <= '9')
            digits += c;
    }
    // Leading zeros are stripped but one digit is kept: "00420" gives "420", "000" gives "0", and
    // an empty string stays empty.
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - (digits.empty() ? 0 : 1)));
    std::string html = PageHead("find " + q, q) + "<h2>Boards whose serial number holds " + HtmlEscape(q) + "</h2>";
    if (digits.empty()) {
        Html(res, html + "<p>a serial number has digits: type it or a part of it</p>" + kPageEnd);
        return;
    }
    std::vector<SqlRow> rows;
    std::string error;
    const bool read = reader->With(
        [&](SqlConn& db) {
            // The serial is cast to text so that LIKE and the equality test compare digit strings;
            // $2 ranks the exact match first, and $3 is the row limit.
            return db.Query("SELECT id, serial, counter, station_host || '/' || station_name, slot, started_ms,"
                            " outcome, message FROM unit_attempts WHERE serial IS NOT NULL"
                            " AND CAST(serial AS TEXT) LIKE $1 ORDER BY CASE WHEN CAST(serial AS TEXT) = $2"
                            " THEN 0 ELSE 1 END, started_ms DESC LIMIT $3",
                            {"%" + digits + "%", digits, std::to_string(kSearchLimit)}, &rows, &error);
        },
        &error);
    if (!read) {
        Html(res, html + AwayNote(error) + kPageEnd);
        return;
    }
    // Counts rows whose serial text equals the stripped digits, keeping the id of the last one.
    size_t exact = 0;
    int64_t exactId = 0;
    for (const SqlRow& r : rows) {
        if (r.Text(1) == digits) {
            ++exact;
            exactId = r.Int(0);
        }
    }
    // One exact match jumps to its board with 303; several exact attempts, or none, show the list
    // instead.
    if (exact == 1) {
        res.set_redirect("/board/" + std::to_string(exactId), 303);
        return;
    }
    if (rows.empty()) {
        Html(res, html + "<p id=\"none\">no board</p>" + kPageEnd);
        return;
    }
    html += "<table id=\"results\"><tr><th>serial</th><th>counter</th><th>station</th><th>slot</th><th>started</th>"
            "<th>outcome</th><th>message</th></tr>";
    for (const SqlRow& r : rows) {
        html += "<tr><td><a href=\"/board/" + std::to_string(r.Int(0)) + "\">" + HtmlEscape(r.Text(1)) + "</a></td>" +
                Td(r.Text(2)) + Td(r.Text(3)) + Td(r.Text(4), "num") + Td(WallTimeText(r.Int(5))) +
                "<td class=\"o-" + HtmlEscape(r.Text(6)) + "\">" + HtmlEscape(r.Text(6)) + "</td>" + Td(r.Text(7)) +
                "</tr>";
    }
    // A full page means more boards may exist beyond the limit.
    if (rows.size() == kSearchLimit)
        html += "<tr><td colspan=\"7\" class=\"note\">the first " + std::to_string(kSearchLimit) +
                " only: type more of the number</td></tr>";
    Html(res, html + "</table>" + kPageEnd);
}

namespace {

// The board's JSON report when the file is reachable from this PC, pretty
// printed; empty with why not.
std::string ReadReport(const std::string& path, std::string* pWhy)
{
    struct stat st {};
    if (path.empty()) {
        *pWhy = "the record names no report";
        return "";
    }
    // Missing paths and anything that is not a regular file, such as a directory, are reported the
    // same way.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *pWhy = "not reachable from this PC";
        return "";
    }
    // The size is checked before reading, so an oversized file is never loaded into memory.
    if (static_cast<size_t>(st.st_size) > kMaxReportBytes) {
        *pWhy = "larger than " + std::to_string(kMaxReportBytes / 1024 / 1024) + " MB";
        return "";
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // A file that failed to open leaves the stream's failbit set.
    if (!in) {
        *pWhy = "cannot be read";
        return "";
    }
    // Parses without exceptions. Text that is not JSON is returned as it is; valid JSON is
    // re-indented by two spaces, with bad UTF-8 replaced rather than thrown on.
    const Json json = Json::parse(text.str(), nullptr, false);
    return json.is_discarded() ? text.str() : json.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

// Shows one attempt by id: its unit_attempts row, its steps, every attempt sharing its serial and
// counter, and its report file. An unreadable record gives 503 and an unknown id gives 404.
void WebServer::Impl::Board(const httplib::Request& req, httplib::Response& res)
{
    // The route pattern allows only 1 to 18 digits, so id is numeric and fits a 64-bit integer.
    const std::string id = req.matches[1];
    std::vector<SqlRow> unit, steps, attempts;
    std::string error;
    const bool read = reader->With(
        [&](SqlConn& db) {
            if (!db.Query("SELECT " + UnitColumnList() + " FROM unit_attempts WHERE id = $1", {id}, &unit, &error))
                return false;
            // An unknown id is a successful read with no rows, which becomes the 404 below.
            if (unit.empty())
                return true;
            if (!db.Query("SELECT step_index, name, result, bytes, seconds, message FROM steps WHERE attempt_id = $1"
                          " ORDER BY step_index",
                          {id}, &steps, &error))
                return false;
            // Every attempt of the unit: the rows with its serial number.
            if (unit[0].IsNull(1))
                return true;
            // Attempts of the same unit share serial and counter; they are ordered oldest first,
            // with id breaking ties.
            return db.Query("SELECT id, station_host || '/' || station_name, slot, started_ms, ended_ms, outcome,"
                            " message FROM unit_attempts WHERE serial = $1 AND counter = $2 ORDER BY started_ms, id",
                            {unit[0].Text(1), unit[0].Text(2)}, &attempts, &error);
        },
        &error);
    if (!read) {
        Html(res, PageHead("board") + AwayNote(error) + kPageEnd, 503);
        return;
    }
    if (unit.empty()) {
        Html(res, PageHead("board") + "<p>the record has no board " + HtmlEscape(id) + "</p>" + kPageEnd, 404);
        return;
    }
    const SqlRow& u = unit[0];
    const std::string serial = u.IsNull(1) ? "(no serial number)" : u.Text(1);
    std::string html = PageHead("board " + serial) + "<h2>Board " + HtmlEscape(serial) +
                       (u.IsNull(2) ? "" : " <span class=\"note\">(counter " + HtmlEscape(u.Text(2)) + ")</span>") +
                       "</h2><table id=\"board\">";
    // Adds an escaped label and value row; id2, when given, becomes the cell's id.
    auto row = [&](const std::string& label, const std::string& value, const std::string& id2 = "") {
        html += "<tr><th>" + HtmlEscape(label) + "</th><td" + (id2.empty() ? "" : " id=\"" + id2 + "\"") + ">" +
                HtmlEscape(value) + "</td></tr>";
    };
    row("station", u.Text(3) + "/" + u.Text(4));
    row("slot", u.Text(5));
    row("port", u.Text(6));
    row("adapter", u.Text(7));
    // The chip flags follow the chip number in parentheses only when they are set.
    row("chip", u.Text(10) + (u.Text(11).empty() ? "" : " (" + u.Text(11) + ")"));
    row("job", u.Text(8));
    row("started", WallTimeText(u.Int(12)));
    row("ended", WallTimeText(u.Int(13)));
    // A null outcome means the attempt has not ended, so it is shown as running.
    const std::string outcome = u.IsNull(14) ? "running" : u.Text(14);
    html += "<tr><th>outcome</th><td id=\"outcome\" class=\"o-" + HtmlEscape(outcome) + "\">" + HtmlEscape(outcome) +
            "</td></tr>";
    row("message", u.Text(15));
    // The cause: the failing step's message (as the line's top causes count
    // it), else the board's own.
    std::string cause = outcome == "passed" ? "" : u.Text(15);
    // The first failed step with a message overrides the board's own message; for a passed board,
    // only such a step can set a cause.
    for (const SqlRow& s : steps) {
        if (s.Text(2) == "failed" && !s.IsNull(5)) {
            cause = s.Text(5);
            break;
        }
    }
    // Only the first line is shown, matching how the line page groups causes.
    row("cause", cause.substr(0, cause.find('\n')), "cause");
    html += "</table><h2>Images</h2><table id=\"images\"><tr><th>file</th><th>CRC</th></tr>";
    // image_crcs is read as a JSON array of objects with file and crc strings; a missing or
    // non-string key shows "?". Anything other than an array is shown raw in one cell.
    const Json crcs = Json::parse(u.Text(9), nullptr, false);
    if (crcs.is_array()) {
        for (const Json& image : crcs) {
            const auto text = [&](const char* key) {
                return image.is_object() && image.contains(key) && image[key].is_string() ? image[key].get<std::string>()
                                                                                           : std::string("?");
            };
            html += "<tr>" + Td(text("file")) + Td(text("crc")) + "</tr>";
        }
    } else {
        html += "<tr><td colspan=\"2\">" + HtmlEscape(u.Text(9)) + "</td></tr>";
    }
    html += "</table><h2>Steps</h2><table id=\"steps\"><tr><th>#</th><th>step</th><th>result</th><th>bytes</th>"
            "<th>seconds</th><th>speed</th><th>message</th></tr>";
    for (const SqlRow& s : steps) {
        // Speed is bytes divided by seconds, left blank when seconds is zero so there is no
        // division by zero.
        const double seconds = s.Real(4);
        char secondsText[32];
        snprintf(secondsText, sizeof secondsText, "%.2f", seconds);
        // Step results ok and failed borrow the passed and failed outcome colours.
        const std::string cls = s.Text(2) == "ok" ? "o-passed" : s.Text(2) == "failed" ? "o-failed" : "";
        html += "<tr class=\"step\">" + Td(s.Text(0), "num") + Td(s.Text(1)) + "<td class=\"" + cls + "\">" +
                HtmlEscape(s.Text(2)) + "</td>" + Td(s.Text(3), "num") + Td(secondsText, "num") +
                Td(seconds > 0 ? Speed(static_cast<double>(s.Int(3)) / seconds) : "", "num") + Td(s.Text(5), "msg") + "</tr>";
    }
    if (steps.empty())
        html += "<tr><td colspan=\"7\" class=\"note\">no step recorded</td></tr>";
    html += "</table>";
    if (attempts.size() > 0) {
        html += "<h2>Every attempt of this unit</h2><table id=\"attempts\"><tr><th>started</th><th>ended</th>"
                "<th>station</th><th>slot</th><th>outcome</th><th>message</th></tr>";
        for (const SqlRow& a : attempts) {
            // Compares the id texts to mark the row of the attempt this page shows.
            const bool self = a.Text(0) == id;
            html += std::string("<tr") + (self ? " class=\"this\"" : "") + "><td><a href=\"/board/" +
                    std::to_string(a.Int(0)) + "\">" + HtmlEscape(WallTimeText(a.Int(3))) + "</a>" +
                    (self ? " (this page)" : "") + "</td>" + Td(WallTimeText(a.Int(4))) + Td(a.Text(1)) +
                    Td(a.Text(2), "num") + "<td class=\"o-" + HtmlEscape(a.Text(5)) + "\">" + HtmlEscape(a.Text(5)) +
                    "</td>" + Td(a.Text(6)) + "</tr>";
        }
        html += "</table>";
    }
    std::string why;
    // The report is read after the Reader lock is released, so a slow file read does not hold up
    // other requests.
    const std::string report = ReadReport(u.Text(16), &why);
    html += "<h2>Report</h2><p class=\"note\">" + HtmlEscape(u.Text(16)) + "</p>";
    if (report.empty())
        html += "<p id=\"report-missing\">" + HtmlEscape(why) + "</p>";
    else
        html += "<pre id=\"report\">" + HtmlEscape(report) + "</pre>";
    Html(res, html + kPageEnd);
}

// Exports attempts started in [from, to) as CSV or JSON lines. from defaults to local midnight and
// to defaults to now + 1 ms, so an attempt starting this very millisecond is included.
void WebServer::Impl::Export(const httplib::Request& req, httplib::Response& res, bool csv)
{
    const int64_t now = WallMs();
    int64_t from = LocalMidnightMs(now);
    int64_t to = now + 1;
    // Each parameter that is given replaces its default; one that does not parse ends the request
    // with 400.
    for (const auto& [name, target] : {std::pair<const char*, int64_t*>{"from", &from}, {"to", &to}}) {
        const std::string value = req.get_param_value(name);
        if (!value.empty() && !ParseTimeArg(value, target)) {
            res.status = 400;
            res.set_content(std::string("'") + name + "' takes YYYY-MM-DD, YYYY-MM-DDTHH:MM[:SS] or milliseconds since "
                            "1970\n",
                            "text/plain; charset=utf-8");
            return;
        }
    }
    std::vector<SqlRow> units, steps;
    std::string error;
    const bool read = reader->With(
        [&](SqlConn& db) {
            const SqlParams range{std::to_string(from), std::to_string(to)};
            if (!db.Query("SELECT " + UnitColumnList() + " FROM unit_attempts WHERE started_ms >= $1 AND started_ms < $2"
                          " ORDER BY started_ms, id",
                          range, &units, &error))
                return false;
            // CSV carries no steps, so the step query runs only for JSON lines; the join filters
            // steps by their attempt's start time.
            return csv || db.Query("SELECT s.attempt_id, s.step_index, s.name, s.result, s.bytes, s.seconds, s.message"
                                   " FROM steps s JOIN unit_attempts u ON u.id = s.attempt_id"
                                   " WHERE u.started_ms >= $1 AND u.started_ms < $2 ORDER BY s.attempt_id, s.step_index",
                                   range, &steps, &error);
        },
        &error);
    if (!read) {
        res.status = 503;
        res.set_content("the record cannot be read: " + ValidUtf8(error) + "\n", "text/plain; charset=utf-8");
        return;
    }
    std::string body;
    // The header row lists the column names; every line ends in CRLF.
    if (csv) {
        for (size_t c = 0; c < kUnitColumnCount; ++c) {
            if (c > 0)
                body += ',';
            body += kUnitColumns[c];
        }
        body += "\r\n";
        for (const SqlRow& u : units) {
            for (size_t c = 0; c < kUnitColumnCount; ++c) {
                if (c > 0)
                    body += ',';
                // Text turns NULL into an empty field.
                body += CsvField(ValidUtf8(u.Text(c)));
            }
            body += "\r\n";
        }
    } else {
        // Steps are grouped by attempt id so each unit line carries its own array; push_back on a
        // null Json turns it into an array.
        std::map<long long, Json> stepsOf;
        for (const SqlRow& s : steps) {
            Json j = {{"index", s.Int(1)}, {"name", s.Text(2)},   {"result", s.Text(3)},
                      {"bytes", s.Int(4)}, {"seconds", s.Real(5)}, {"message", s.IsNull(6) ? Json() : Json(s.Text(6))}};
            stepsOf[s.Int(0)].push_back(j);
        }
        for (const SqlRow& u : units) {
            Json line = Json::object();
            for (size_t c = 0; c < kUnitColumnCount; ++c) {
                if (u.IsNull(c))
                    line[kUnitColumns[c]] = nullptr;
                else if (kUnitColumnIsNumber[c])
                    line[kUnitColumns[c]] = u.Int(c);
                else
                    line[kUnitColumns[c]] = u.Text(c);
            }
            // An attempt with no steps gets an empty array rather than a missing key.
            const auto found = stepsOf.find(u.Int(0));
            line["steps"] = found != stepsOf.end() ? found->second : Json::array();
            // Writes one compact object per line; invalid UTF-8 is replaced rather than making
            // dump throw.
            body += line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
        }
    }
    // The file name carries the millisecond bounds actually used, whether they were defaults or
    // parsed.
    const std::string name = "boards-" + std::to_string(from) + "-" + std::to_string(to) + (csv ? ".csv" : ".jsonl");
    res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
    res.set_content(body, csv ? "text/csv; charset=utf-8" : "application/jsonl; charset=utf-8");
}

void WebServer::Impl::Report(const httplib::Request& req, httplib::Response& res)
{
    std::vector<SqlRow> rows;
    std::string error;
    const std::string id = req.matches[1];
    if (!reader->With([&](SqlConn& db) {
            return db.Query("SELECT report_path FROM unit_attempts WHERE id = $1", {id}, &rows, &error);
        }, &error)) {
        res.status = 503;
        res.set_content("the record cannot be read: " + ValidUtf8(error) + "\n", "text/plain; charset=utf-8");
        return;
    }
    // why starts as "no board", so an unknown id gets that text in the 404; ReadReport replaces it
    // when the file is the problem.
    std::string why = "the record has no board " + id;
    const std::string report = rows.empty() ? "" : ReadReport(rows[0].Text(0), &why);
    if (report.empty()) {
        res.status = 404;
        res.set_content(why + "\n", "text/plain; charset=utf-8");
        return;
    }
    res.set_content(report, "application/json");
}

// Configures limits and handlers. It must run before listen_after_bind, as Start does, so the
// queue factory and all routes are in place before the first connection.
void WebServer::Impl::Routes()
{
    server.set_payload_max_length(kMaxBody);
    // Five-second read and write timeouts bound how long a slow client holds a worker, and how
    // long an over-limit connection holds the accepting thread.
    server.set_read_timeout(5, 0);
    server.set_write_timeout(5, 0);
    // One request per connection: the library waits for a kept-alive
    // connection's next request by waking every few milliseconds, which a
    // page open all day would pay for; a new loopback or LAN connection a
    // second costs far less.
    server.set_keep_alive_max_count(1);
    // Sent on every response: scripts and styles come only from this server, framing and type
    // sniffing are refused, and nothing is cached, so each poll sees fresh data.
    server.set_default_headers({{"Content-Security-Policy",
                                 "default-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'"},
                                {"X-Content-Type-Options", "nosniff"},
                                {"Cache-Control", "no-store"}});
    // The library calls this factory to build its queue, reading options.threads and
    // options.queued at that time.
    server.new_task_queue = [this] { return new BoundedQueue(options.threads, options.queued); };
    server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        // The flag is set only while enqueue runs an over-limit connection inline, so only that
        // request is turned away.
        if (t_overloaded) {
            res.status = 503;
            res.set_header("Retry-After", "1");
            res.set_header("Connection", "close");
            res.set_content("busy: try again\n", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        }
        // Nothing here changes anything: every other method is refused.
        if (req.method != "GET" && req.method != "HEAD") {
            res.status = 405;
            res.set_header("Allow", "GET, HEAD");
            res.set_content("this server only reads: GET and HEAD\n", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // An exception from any handler becomes a plain 500 without detail.
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 500;
        res.set_content("the page failed\n", "text/plain");
    });
    server.Get("/style.css", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(kStyle, "text/css; charset=utf-8");
    });
    server.Get("/app.js", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(kScript, "text/javascript; charset=utf-8");
    });
    // The export form's from field defaults to today's midnight, using the first ten characters of
    // WallTimeText as the date.
    server.Get("/", [this](const httplib::Request&, httplib::Response& res) {
        const int64_t now = WallMs();
        std::string html = PageHead("the line") + "<div id=\"line\">" + LineBody() + "</div>" +
                           "<h2>Export</h2><form action=\"/export.csv\" method=\"get\" id=\"export\">"
                           "from <input type=\"datetime-local\" name=\"from\" value=\"" +
                           HtmlEscape(WallTimeText(LocalMidnightMs(now)).substr(0, 10)) +
                           "T00:00\"> to <input type=\"datetime-local\" name=\"to\"> "
                           "<button>CSV</button> <button formaction=\"/export.jsonl\">JSON lines</button></form>"
                           "<p class=\"note\">record " +
                           HtmlEscape(options.shownRecord) + "</p><script src=\"/app.js\"></script>" + kPageEnd;
        Html(res, html);
    });
    // Returns the body alone, which app.js swaps into #line each second.
    server.Get("/line", [this](const httplib::Request&, httplib::Response& res) { Html(res, LineBody()); });
    server.Get("/search", [this](const httplib::Request& req, httplib::Response& res) { Search(req, res); });
    // The 18-digit cap keeps ids within the long long range.
    server.Get(R"(/board/(\d{1,18}))", [this](const httplib::Request& req, httplib::Response& res) { Board(req, res); });
    server.Get(R"(/board/(\d{1,18})/report\.json)",
               [this](const httplib::Request& req, httplib::Response& res) { Report(req, res); });
    server.Get("/export.csv", [this](const httplib::Request& req, httplib::Response& res) { Export(req, res, true); });
    server.Get("/export.jsonl",
               [this](const httplib::Request& req, httplib::Response& res) { Export(req, res, false); });
    // Fills in a page only for errors whose handler left no body, such as unmatched paths; bodies
    // set by the handlers themselves are kept.
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty()) {
            res.set_content(PageHead("not here") + "<p>" + std::to_string(res.status) + ": no such page</p>" + kPageEnd,
                            "text/html; charset=utf-8");
        }
    });
}

WebServer::WebServer() = default;

WebServer::~WebServer()
{
    Stop();
}

// Builds a fresh Impl and binds before returning, so a taken port is reported at once; only then
// does the listen thread start. Port 0 lets the system pick a port and records the one chosen.
bool WebServer::Start(const WebOptions& options, const LiveBoard* live, std::string* pError)
{
    m_impl = std::make_unique<Impl>();
    m_impl->options = options;
    m_impl->live = live;
    m_impl->reader = std::make_unique<Reader>(options.record);
    m_impl->Routes();
    // IPv6 literals are bracketed in the message: host ::1 with port 8080 gives [::1]:8080.
    const std::string where = (options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host) +
                              ":" + std::to_string(options.port);
    if (options.port == 0) {
        m_impl->port = m_impl->server.bind_to_any_port(options.host);
    } else if (m_impl->server.bind_to_port(options.host, options.port)) {
        m_impl->port = options.port;
    } else {
        m_impl->port = -1;
    }
    // A port of zero or less marks a failed bind; the half-built Impl is dropped so Port and Url
    // report nothing.
    if (m_impl->port <= 0) {
        *pError = "cannot serve the web view on " + where + ": the port is taken or the address is not one of this PC";
        m_impl.reset();
        return false;
    }
    // The thread reads m_impl through this; Stop joins it before releasing m_impl.
    m_impl->thread = std::thread([this] { m_impl->server.listen_after_bind(); });
    return true;
}

void WebServer::Stop()
{
    if (!m_impl)
        return;
    // stop makes the listen loop return; the join then waits for the thread before the Impl its
    // handlers use is freed.
    m_impl->server.stop();
    if (m_impl->thread.joinable())
        m_impl->thread.join();
    m_impl.reset();
}

int WebServer::Port() const
{
    return m_impl ? m_impl->port : 0;
}

std::string WebServer::Url() const
{
    if (!m_impl)
        return "";
    const std::string& h = m_impl->options.host;
    const std::string shown = h == "0.0.0.0" || h.empty() ? "127.0.0.1" : h;
    return "http://" + (shown.find(':') != std::string::npos ? "[" + shown + "]" : shown) + ":" +
           std::to_string(m_impl->port) + "/";
}
