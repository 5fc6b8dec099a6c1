// What the station shows of itself outside its screen: a snapshot of its
// slots that the loop publishes (the web view reads it on its own threads),
// and the writer that keeps this station's rows of the record's live-slots
// table current, so a viewer on another PC sees this station's slots and
// notices when it is no longer there.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "slot.h"
#include "web_db.h"

struct StationSnapshot {
    std::string name;             // the station's name
    std::string host;
    std::string job;              // job file
    std::string banner;           // what the station's screen says under its title
    std::vector<SlotView> slots;
    int64_t wallMs = 0;           // when it was taken
    bool stopped = false;         // the station ended
};

// The latest snapshot. Publishing and reading hold the lock only to swap or
// copy a pointer, so the loop never waits for a reader.
class LiveBoard {
public:
    void Publish(std::shared_ptr<const StationSnapshot> snapshot);
    std::shared_ptr<const StationSnapshot> Get() const;

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<const StationSnapshot> m_snapshot;
};

// The states of the slots as the live table keeps them: a change here (not
// progress or speed) is written at once; otherwise every heartbeat.
std::string SlotStatesKey(const StationSnapshot& snapshot);

// Writes this station's rows of the live-slots table on its own thread and
// connection: at once when a slot's state changed, and every heartbeat.
// A record that is away costs only this thread's time; the next change or
// heartbeat tries again.
class LiveWriter {
public:
    static constexpr int kHeartbeatMs = 10000;
    // How long the end waits for the last write: the station answers
    // Ctrl-C within a second, so a record that does not answer (a disk, a
    // server) is left to the thread, which the process's end takes along.
    static constexpr int kEndWaitMs = 200;

    explicit LiveWriter(std::string record);
    ~LiveWriter();  // writes the last snapshot given, then ends the thread
    LiveWriter(const LiveWriter&) = delete;
    LiveWriter& operator=(const LiveWriter&) = delete;

    void Start();
    // Cheap: takes the pointer and wakes the thread when a state changed.
    void Offer(std::shared_ptr<const StationSnapshot> snapshot);
    // The last write's failure, empty when it went in (for tests).
    std::string LastError() const;

private:
    // Shared with the thread, so a thread still inside a write when the
    // station ends keeps what it uses.
    struct State {
        std::string record;
        std::unique_ptr<SqlConn> conn;  // used by the thread only
        std::mutex mutex;
        std::condition_variable wake;
        std::condition_variable ended;
        std::shared_ptr<const StationSnapshot> pending;
        std::string writtenKey;
        bool changed = false;
        bool stop = false;
        bool done = false;
        std::string lastError;
    };
    static void Run(const std::shared_ptr<State>& state);
    static bool Write(State& state, const StationSnapshot& snapshot, std::string* pError);

    std::shared_ptr<State> m_state;
    std::thread m_thread;
};
