// The production record: what the station keeps of every board it runs.
// Two kinds behind one interface: a SQLite file on one station (the
// default), or a PostgreSQL server that several stations share. Both keep
// the same tables, created and upgraded by numbered migrations.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// What is known of a board when its slot starts it.
struct UnitStart {
    std::string station;         // the station's name (station file), with host it names the station
    std::string host;            // host name of the station's computer
    int slot = 0;                // slot number, from 1
    std::string port;            // the port path of the slot
    std::string adapterSerial;   // USB serial number of the adapter; empty when unknown
    std::string jobFile;         // absolute path of the job file
    std::string imageCrcs;       // JSON text: [{"file":"...","crc":"0x1234ABCD"}, ...]
    std::string counter;         // serial-number counter; empty: the unit takes no number
    uint64_t counterStart = 1;   // first number of a counter the record does not hold yet
    int64_t startedAtMs = 0;     // Unix time, milliseconds
    // What the board's unit-data area held when it came in, read before
    // anything was written to it (stored false: not read, a new board).
    bool stored = false;
    bool storedErased = true;    // every byte 0xFF, or every byte 0x00
    bool storedDecoded = false;  // its serial field holds a number
    uint64_t storedSerial = 0;
    std::string storedHex;       // the bytes, kept in the attempt when not erased
    // A board whose area holds a number this record never gave (or that does
    // not decode) takes a new number; false: it is refused.
    bool unknownTakesNew = false;
};

// Who the board in the slot is, as StartUnit decided it.
enum class UnitKind {
    New,        // a new unit (with the counter's next number when it names one)
    Returning,  // its area holds a number this record gave: a new attempt of that unit
    Unknown,    // its area holds something else and unknown boards are refused:
                // an unnumbered unit whose attempt the station fails
};

struct UnitTaken {
    int64_t attemptId = -1;
    uint64_t serial = 0;
    int attempt = 1;             // of the unit, from 1
    UnitKind kind = UnitKind::New;
};

// One step of the board's run, as zolk_qex reported it.
struct UnitStep {
    int index = 0;               // from 1, in the order of the job
    std::string name;            // "boot load", "write", "verify", "dump", "unit data", ...
    std::string result;          // "ok", "failed", "not run"
    uint64_t bytes = 0;
    double seconds = 0.0;
    std::string message;         // what ended a failed step, or why it did not run
};

enum class UnitOutcome {
    Passed,
    Failed,
    Stopped,      // the operator stopped the station while the board ran
    Interrupted,  // the station ended (crash, power loss) before the outcome was recorded
};
const char* UnitOutcomeName(UnitOutcome outcome);  // "passed", "failed", "stopped", "interrupted"

struct UnitResult {
    UnitOutcome outcome = UnitOutcome::Failed;
    std::string message;         // what ended a failure; empty for a pass
    std::string chipNumber;      // as the board reported it, e.g. "0x30230"; empty when not known
    std::string chipFlags;       // e.g. "expand-flash,ecc"
    std::string reportPath;      // the board's JSON report
    int64_t endedAtMs = 0;
    std::vector<UnitStep> steps;
};

struct SummaryRow {
    std::string station;         // "host/name"
    std::string job;             // job file
    int slot = 0;
    uint64_t passed = 0;
    uint64_t failed = 0;
    uint64_t other = 0;          // stopped or interrupted
    uint64_t running = 0;        // no outcome yet
    std::string day;             // local date the boards started, YYYY-MM-DD
    std::string cause;           // of the failed ones: what ended them (empty: no failure, or none said)
};

struct YieldCounts {
    uint64_t units = 0;
    uint64_t firstPass = 0;
    uint64_t finalPass = 0;
};

class Record {
public:
    virtual ~Record() = default;
    // Creates the tables on first use and upgrades an older schema; refuses a
    // record of a newer schema than this program knows, with a message that
    // says so.
    virtual bool Open(std::string* pError) = 0;
    // After a restart: every unit this station left without an outcome is
    // marked Interrupted. *pCount says how many.
    virtual bool MarkInterrupted(const std::string& station, const std::string& host, uint64_t* pCount,
                                 std::string* pError) = 0;
    // In one committed transaction: decides who the board is (see UnitKind;
    // a returning board is looked up by the number its area holds), takes
    // the counter's next number for a new unit that names a counter, and adds
    // the attempt without an outcome. A number once taken is never given out
    // again, whatever happens to the unit.
    virtual bool StartUnit(const UnitStart& start, UnitTaken* pTaken, std::string* pError) = 0;
    // The same for a new board: its attempt's id and its number.
    bool StartUnit(const UnitStart& start, int64_t* pAttemptId, uint64_t* pSerial, std::string* pError)
    {
        UnitTaken taken;
        if (!StartUnit(start, &taken, pError)) {
            return false;
        }
        *pAttemptId = taken.attemptId;
        *pSerial = taken.serial;
        return true;
    }
    // In one transaction: the attempt's outcome and every step. Writing the
    // same result twice changes nothing (a result is delivered exactly once
    // even when it is sent again after a failure).
    virtual bool FinishUnit(int64_t attemptId, const UnitResult& result, std::string* pError) = 0;
    // The exit status and first output line of a command the station ran
    // for the attempt after its result (which: "result" for on_pass/on_fail,
    // "done" for on_done). Not spooled: a record that cannot take it says why.
    virtual bool CommandRan(int64_t attemptId, const std::string& which, int status, const std::string& output,
                            std::string* pError) = 0;
    // Units (boards) with a decided attempt (passed or failed), those whose
    // first decided attempt passed, and those whose last one did.
    virtual bool Yields(const std::string& station, YieldCounts* pCounts, std::string* pError) = 0;
    // Counts per station, job, slot, day and failure message; station
    // empty: every station, else the station's name or "host/name".
    virtual bool Summary(const std::string& station, std::vector<SummaryRow>* pRows, std::string* pError) = 0;
    // Sends the results that a failed server kept in the local spool, each
    // once. True when nothing is left to send; else *pError says why the rest
    // waits. Called by the station from time to time; a record without a
    // spool has nothing to send.
    virtual bool Flush(std::string* pError)
    {
        (void)pError;
        return true;
    }
    // Results waiting in the spool for the server.
    virtual uint64_t Pending() { return 0; }
    // Whether the record holds any board of the station (name and host),
    // open or finished.
    virtual bool HasUnitsOf(const std::string& station, const std::string& host, bool* pHas,
                            std::string* pError) = 0;
    // Empty while the record is where it was opened; else what became of
    // it (a SQLite file "deleted" or "replaced by another file"). May be
    // called from another thread while a call waits.
    virtual std::string Gone() { return {}; }
    // What the record has to tell a person that is not the answer to a
    // call (a spooled outcome set aside for a conflict), once each. May be
    // called from another thread while a call waits.
    virtual std::vector<std::string> TakeNotices() { return {}; }
    // May be called from another thread while a call waits: the call in
    // progress and every later one give up their waits for the server at
    // once (an outcome then goes to the spool). For a station that stops.
    virtual void Abort() {}
};

// A SQLite record at path (WAL, synchronous FULL); outcomes the file cannot
// take (a full disk) are kept in a SQLite spool at spoolPath and written
// once it takes them again. spoolPath empty: no spool (a summary).
std::unique_ptr<Record> MakeSqliteRecord(const std::string& path, const std::string& spoolPath = "");
// A PostgreSQL record at the connection string (postgresql://...); results
// that cannot be delivered are kept in a SQLite spool at spoolPath and sent
// once the server answers again. spoolPath empty: no spool, for a program
// that only reads the record (a summary).
std::unique_ptr<Record> MakePostgresRecord(const std::string& conninfo, const std::string& spoolPath);
