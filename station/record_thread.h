// The record on a thread of its own, so that the station's loop never waits
// on it: the loop posts requests (a board's start, its outcome, a flush of
// the spool) and takes the replies when the wake callback says some are
// there (the station writes a byte into a pipe of its poll set). One queue
// for both kinds of record; the record's own calls keep their bounds (busy
// timeout, statement and connection deadlines), so the thread never hangs
// for good either.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "record.h"

struct RecordReply {
    enum class Kind { Start, Finish, Flush, Command };
    Kind kind = Kind::Start;
    size_t slot = 0;          // index of the slot that asked (Start, Finish, Command)
    bool ok = false;
    std::string error;        // why not, when !ok
    int64_t unitId = -1;      // Start
    uint64_t serial = 0;      // Start
    int attempt = 1;          // Start: of the unit
    UnitKind unitKind = UnitKind::New;  // Start
};

class RecordThread {
public:
    // wake is called on the record's thread after each reply.
    RecordThread(Record& record, std::function<void()> wake);
    // Stop must have ended the thread (or the process ends without return).
    ~RecordThread();
    RecordThread(const RecordThread&) = delete;
    RecordThread& operator=(const RecordThread&) = delete;

    void Start(size_t slot, const UnitStart& start);
    void Finish(size_t slot, int64_t unitId, const UnitResult& result);
    void Flush();
    // A board command's status and first line into its attempt's row.
    void Command(size_t slot, int64_t unitId, const std::string& which, int status, const std::string& output);
    // The replies that came since the last call, in the order of the requests.
    std::vector<RecordReply> Take();
    // Milliseconds (steady clock) since the request being worked on was
    // posted; 0 while the thread waits for work.
    int64_t BusyForMs(int64_t nowMs) const;
    // Nothing queued, nothing being worked on, no reply left to take.
    bool Idle() const;

    // Tells the record to give up its waits (a request in progress fails at
    // once: an outcome goes to the spool, a start gets no number), lets the
    // thread answer what is queued and end. False when it did not end within
    // boundMs (then the process must end without destroying the record).
    bool Stop(int boundMs);

private:
    struct Request {
        RecordReply::Kind kind;
        size_t slot;
        UnitStart start;
        int64_t unitId;
        UnitResult result;
        int64_t postedMs;
        // Command
        std::string which;
        int status = 0;
        std::string output;
    };
    void Post(Request request);
    void Main();

    Record& m_record;
    std::function<void()> m_wake;
    mutable std::mutex m_mutex;
    std::condition_variable m_work;
    std::condition_variable m_ended;
    std::deque<Request> m_queue;
    std::vector<RecordReply> m_replies;
    int64_t m_busySinceMs = 0;   // posted time of the request in progress; 0: none
    bool m_quit = false;
    bool m_done = false;
    std::thread m_thread;
};

// The steady clock in milliseconds, as the station's loop counts.
int64_t RecordSteadyMs();
