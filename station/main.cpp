// zolk_station: runs a zolk_qex job on every board put into the station's
// slots, gives each board its serial number and keeps the record.
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "job_check.h"
#include "record.h"
#include "record_common.h"
#include "station.h"
#include "station_file.h"
#include "station_os.h"
#include "summary.h"
#include "web_server.h"
#include "web_text.h"

namespace {

// Printed to stdout by --help; Usage points users here after an error.
const char kUsage[] =
    "Usage: zolk_station [options] STATION_FILE\n"
    "       zolk_station --summary RECORD [--station NAME]\n"
    "       zolk_station --serve [ADDR:]PORT RECORD\n"
    "\n"
    "Runs the job of the station file on every board put into its slots, one\n"
    "zolk_qex process per board, gives each board its serial number and keeps\n"
    "the record. Ctrl-C stops every running slot at its safe point and ends.\n"
    "\n"
    "Options:\n"
    "      --record RECORD     the record instead of the station file's: a SQLite\n"
    "                          file or a postgresql:// connection string\n"
    "      --plain             one line per event, also on a terminal\n"
    "      --new-record        begin a new record (and numbering) although the\n"
    "                          station's reports show boards it numbered before\n"
    "      --summary RECORD    print the counts and yield per slot and per job\n"
    "                          of the record and end\n"
    "      --station NAME      with --summary: only this station (NAME or host/NAME)\n"
    "      --serve [ADDR:]PORT the read-only web view of the line on this port\n"
    "                          (ADDR 127.0.0.1 unless given); with a record\n"
    "                          instead of a station file: only the web view\n"
    "  -h, --help              print this text and end\n"
    "  -V, --version           print the version and end\n";

// The spool of outcomes the record cannot take yet: a SQLite file of this
// user beside the station file (for a PostgreSQL record's summary, in a
// temporary folder; a SQLite record's summary has none).
std::unique_ptr<Record> OpenRecord(const std::string& record, const std::string& spoolDir, std::string* pError)
{
    // The spool file name is fixed inside spoolDir. A PostgreSQL record always gets a spool path,
    // while a SQLite record gets an empty spool path when no folder is given. The record is
    // returned only once Open succeeds.
    std::unique_ptr<Record> r;
    const std::string spool = (std::filesystem::path(spoolDir) / "zolk_station.spool.sqlite").string();
    if (IsPostgresUri(record)) {
        r = MakePostgresRecord(record, spool);
    } else {
        r = MakeSqliteRecord(record, spoolDir.empty() ? "" : spool);
    }
    if (!r->Open(pError)) {
        return nullptr;
    }
    return r;
}

// A record rather than a station file: a postgresql:// connection string
// or a SQLite file (its first bytes say so).
bool IsRecordArgument(const std::string& path)
{
    if (IsPostgresUri(path)) {
        return true;
    }
    // Reads exactly 16 bytes and compares all of them, the zero included, with the SQLite file
    // header. A shorter or unreadable file does not match, so it is taken as a station file.
    char head[16] = {};
    std::ifstream in(path, std::ios::binary);
    in.read(head, sizeof head);
    return in.gcount() == sizeof head && std::string(head, sizeof head) == std::string("SQLite format 3\0", 16);
}

// The web view on its own, until a stop request (Ctrl-C, SIGTERM, SIGHUP).
int RunViewer(const WebOptions& web)
{
    // Stop handlers go in before the server starts, and both ways out after that point remove
    // them.
    std::string error;
    if (!InstallStationStops(&error)) {
        fprintf(stderr, "zolk_station: %s\n", error.c_str());
        return 1;
    }
    WebServer server;
    if (!server.Start(web, nullptr, &error)) {
        fprintf(stderr, "zolk_station: %s\n", error.c_str());
        RemoveStationStops();
        return 1;
    }
    printf("zolk_station: web view of the record %s on %s (Ctrl-C ends it)\n", web.shownRecord.c_str(),
           server.Url().c_str());
    fflush(stdout);
    // Each wait lasts at most a second with no work to watch, so a stop request ends the loop
    // within about a second. A failed wait also ends it.
    while (TakeStationNews().stops == 0) {
        if (!WaitForStationWork({}, 1000, &error)) {
            fprintf(stderr, "zolk_station: %s\n", error.c_str());
            break;
        }
    }
    server.Stop();
    RemoveStationStops();
    return 0;
}

// Signs that this station numbered boards before: reports in its reports
// folder, or the write-ahead log of a SQLite record whose file is gone.
// Empty when there are none.
std::string EarlierWork(const StationConfig& config)
{
    // The -wal check applies only to a SQLite record whose file is missing. A missing or
    // unreadable reports folder sets ec, which ends the loop with nothing found.
    std::error_code ec;
    if (!IsPostgresUri(config.record) && !std::filesystem::exists(config.record, ec) &&
        std::filesystem::exists(config.record + "-wal", ec)) {
        return config.record + "-wal is there without its record";
    }
    for (auto it = std::filesystem::directory_iterator(config.reportsDir, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (it->path().extension() == ".json") {
            return "the reports folder " + config.reportsDir + " holds reports of boards it ran";
        }
    }
    return {};
}

int Usage(const char* problem)
{
    fprintf(stderr, "zolk_station: %s\nTry 'zolk_station --help' for more information.\n", problem);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    // Long-only options take codes from 256 up, beyond any single-character option.
    enum { kRecord = 256, kPlain, kSummary, kStation, kNewRecord, kServe };
    static const option kOptions[] = {
        {"record", required_argument, nullptr, kRecord},   {"plain", no_argument, nullptr, kPlain},
        {"new-record", no_argument, nullptr, kNewRecord},
        {"summary", required_argument, nullptr, kSummary}, {"station", required_argument, nullptr, kStation},
        {"serve", required_argument, nullptr, kServe},
        {"help", no_argument, nullptr, 'h'},               {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    std::string record;
    std::string summary;
    std::string stationName;
    bool plain = false;
    bool newRecord = false;
    bool summaryGiven = false;
    bool stationGiven = false;
    bool serve = false;
    WebOptions web;
    std::string error;
    // opterr 0 silences getopt_long's own messages, and the leading ':' in the option string makes
    // it return ':' for a missing value instead of '?'. Usage then reports both cases.
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":hV", kOptions, nullptr)) != -1) {
        switch (c) {
        case kRecord:
            record = optarg;
            break;
        case kPlain:
            plain = true;
            break;
        case kNewRecord:
            newRecord = true;
            break;
        case kSummary:
            summary = optarg;
            summaryGiven = true;
            break;
        case kStation:
            stationName = optarg;
            stationGiven = true;
            break;
        case kServe:
            // An address --serve cannot parse ends the program as a usage error, exit status 2.
            if (!ParseServeAddress(optarg, &web.host, &web.port, &error)) {
                return Usage(error.c_str());
            }
            serve = true;
            break;
        case 'h':
            fputs(kUsage, stdout);
            return 0;
        case 'V':
            printf("zolk_station %s\n", ZOLK_STATION_VERSION);
            return 0;
        case ':':
            // argv[optind - 1] is the argument getopt_long last stepped past, shown in the
            // message.
            return Usage((std::string("option '") + argv[optind - 1] + "' needs a value").c_str());
        default:
            return Usage((std::string("unknown option '") + argv[optind - 1] + "'").c_str());
        }
    }
    // --summary is a mode of its own. Anything else with it, including a station file, is refused;
    // --station is the only exception.
    if (summaryGiven) {
        if (optind != argc || !record.empty() || plain || newRecord || serve) {
            return Usage("--summary takes only --station");
        }
        if (summary.empty()) {
            return Usage("--summary needs a record: a SQLite file or a postgresql:// connection string");
        }
        // A file record must be readable before anything is opened. A PostgreSQL record is checked
        // only by connecting.
        if (!IsPostgresUri(summary) && access(summary.c_str(), R_OK) != 0) {
            fprintf(stderr, "zolk_station: cannot read the record %s: %s\n", summary.c_str(), strerror(errno));
            return 1;
        }
        // A PostgreSQL record keeps a spool even for a summary: a temporary
        // one, removed afterwards.
        const std::string spoolDir = IsPostgresUri(summary) ? MakeTemporaryFolder() : std::string();
        if (IsPostgresUri(summary) && spoolDir.empty()) {
            fprintf(stderr, "zolk_station: cannot make a temporary folder: %s\n", strerror(errno));
            return 1;
        }
        int status = 0;
        {
            // The record lives in its own block, so it is closed before its temporary spool folder
            // is removed.
            std::unique_ptr<Record> r = OpenRecord(summary, IsPostgresUri(summary) ? spoolDir : "", &error);
            if (!r || !PrintSummary(*r, stationName, stdout, &error)) {
                fprintf(stderr, "zolk_station: %s\n", error.c_str());
                status = 1;
            }
        }
        if (IsPostgresUri(summary)) {
            std::error_code ec;
            std::filesystem::remove_all(spoolDir, ec);
        }
        return status;
    }
    // --station without --summary is refused here, since the summary mode has already returned.
    if (stationGiven) {
        return Usage("--station goes with --summary");
    }
    if (optind == argc) {
        return Usage("give the station file");
    }
    if (optind + 1 != argc) {
        return Usage((std::string("one station file, not also '") + argv[optind + 1] + "'").c_str());
    }
    // With --serve, the single argument decides the mode. A record runs only the viewer; anything
    // else is read as a station file, and the view runs beside the station.
    if (serve && IsRecordArgument(argv[optind])) {
        if (!record.empty() || plain || newRecord) {
            return Usage("--serve with a record takes no --record, --plain or --new-record");
        }
        const std::string viewed = argv[optind];
        // A file record is kept as an absolute path and shown as such. A connection string is
        // shown in the form ShownConninfo gives.
        web.record = IsPostgresUri(viewed) ? viewed : std::filesystem::absolute(viewed).string();
        web.shownRecord = IsPostgresUri(viewed) ? ShownConninfo(viewed) : web.record;
        return RunViewer(web);
    }
    StationConfig config;
    if (!ReadStationFile(argv[optind], ProgramFolder(), &config, &error)) {
        fprintf(stderr, "zolk_station: %s\n", error.c_str());
        return 1;
    }
    // The job as zolk_qex reads it: a mistake there would fail every board.
    if (!CheckJobWithZolkQex(config, &error)) {
        fprintf(stderr, "zolk_station: %s\n", error.c_str());
        return 1;
    }
    // --record replaces the station file's record only after the job check. A file record is made
    // absolute and its path is checked before use.
    if (!record.empty()) {
        config.record = IsPostgresUri(record) ? record : std::filesystem::absolute(record).string();
        if (!IsPostgresUri(record) && !CheckRecordPath(config.record, &error)) {
            fprintf(stderr, "zolk_station: --record: %s\n", error.c_str());
            return 1;
        }
    }
    // A record that holds no board of this station where the station has
    // numbered boards before (its record file deleted, a new database) would
    // give the same serial numbers again: only on request. A missing SQLite
    // file is refused before it is made.
    const std::string earlier = newRecord ? "" : EarlierWork(config);
    // Shared by both refusals. It names the server rather than the connection string for a
    // PostgreSQL record, and it gives the sign of earlier work found.
    const auto refuse = [&] {
        fprintf(stderr,
                "zolk_station: the record %s holds no board of station %s, but %s: a new record would give serial "
                "numbers that boards already carry. Put the station's record back, or start with --new-record to "
                "begin a new one\n",
                IsPostgresUri(config.record) ? "on the PostgreSQL server" : config.record.c_str(), config.name.c_str(),
                earlier.c_str());
        return 1;
    };
    std::error_code ec;
    if (!earlier.empty() && !IsPostgresUri(config.record) && !std::filesystem::exists(config.record, ec)) {
        return refuse();
    }
    // The spool lives in the folder of the station file.
    std::unique_ptr<Record> r =
        OpenRecord(config.record, std::filesystem::path(config.path).parent_path().string(), &error);
    if (!r) {
        fprintf(stderr, "zolk_station: %s\n", error.c_str());
        return 1;
    }
    // known stays true when there is no earlier work. The record is asked whether it holds units
    // of this station and host only when there are signs of earlier numbering, and a record that
    // holds none is refused.
    bool known = true;
    if (!earlier.empty() && !r->HasUnitsOf(config.name, StationHostName(), &known, &error)) {
        fprintf(stderr, "zolk_station: %s\n", error.c_str());
        return 1;
    }
    if (!known) {
        return refuse();
    }
    StationOptions options;
    // The screen view needs both no --plain and an output that ScreenCapable accepts; otherwise
    // the station prints one line per event.
    options.screen = !plain && ScreenCapable(stdout);
    options.serve = serve;
    // The web view of a running station shows the station's own record, whether the station file
    // or --record named it.
    web.record = config.record;
    web.shownRecord = IsPostgresUri(config.record) ? ShownConninfo(config.record) : config.record;
    options.web = web;
    return RunStation(config, *r, options);
}
