/*
 * Carries the station's state outward in two ways. LiveBoard hands the latest snapshot pointer
 * between the loop and the web threads under a mutex. LiveWriter shares a State with its thread:
 * Offer stores the newest snapshot and wakes the thread only when the key of slot states differs
 * from the last one written. Run writes the pending snapshot on a wake-up or at each heartbeat,
 * outside the lock, then records the key and the error. The destructor sets stop, waits briefly
 * for a final write, and then joins or detaches the thread.
 */
#include "live.h"

#include <chrono>

#include "web_db.h"

void LiveBoard::Publish(std::shared_ptr<const StationSnapshot> snapshot)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_snapshot = std::move(snapshot);
}

std::shared_ptr<const StationSnapshot> LiveBoard::Get() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_snapshot;
}

// Starts with "stopped" or "running", then adds one line per slot: number, port, state, step,
// serial, last, passed, failed and note, tab-separated. Any other SlotView field can change
// without changing the key.
std::string SlotStatesKey(const StationSnapshot& snapshot)
{
    std::string key = snapshot.stopped ? "stopped" : "running";
    for (const SlotView& v : snapshot.slots) {
        key += '\n' + std::to_string(v.number) + '\t' + v.port + '\t' + v.state + '\t' + v.step + '\t' + v.serial +
               '\t' + v.last + '\t' + std::to_string(v.passed) + '\t' + std::to_string(v.failed) + '\t' + v.note;
    }
    return key;
}

LiveWriter::LiveWriter(std::string record) : m_state(std::make_shared<State>())
{
    m_state->record = std::move(record);
}

LiveWriter::~LiveWriter()
{
    // Stop is set and notified under the lock, so the thread cannot miss it between its check and
    // its wait.
    std::unique_lock<std::mutex> lock(m_state->mutex);
    m_state->stop = true;
    m_state->wake.notify_all();
    if (!m_thread.joinable())
        return;
    // The destructor waits at most kEndWaitMs for done. A thread still inside a write is detached,
    // and it keeps State alive through its own shared pointer.
    const bool done = m_state->ended.wait_for(lock, std::chrono::milliseconds(kEndWaitMs),
                                              [this] { return m_state->done; });
    lock.unlock();
    if (done)
        m_thread.join();
    else
        m_thread.detach();
}

void LiveWriter::Start()
{
    // The lambda captures the shared State by value, not this, so the thread keeps State after the
    // writer is gone.
    m_thread = std::thread([state = m_state] { Run(state); });
}

void LiveWriter::Offer(std::shared_ptr<const StationSnapshot> snapshot)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        const std::string key = SlotStatesKey(*snapshot);
        m_state->pending = std::move(snapshot);
        // A true changed flag means a wake-up is already pending, so there is no second notify.
        // The pointer is still replaced, so the thread writes the newest snapshot. A key equal to
        // the last one written waits for the heartbeat.
        if (key != m_state->writtenKey && !m_state->changed) {
            m_state->changed = true;
            wake = true;
        }
    }
    // Notifying after the lock is released spares the woken thread from blocking on it at once.
    if (wake)
        m_state->wake.notify_one();
}

std::string LiveWriter::LastError() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->lastError;
}

void LiveWriter::Run(const std::shared_ptr<State>& state)
{
    std::unique_lock<std::mutex> lock(state->mutex);
    // A first deadline of now makes the first round run at once. With no snapshot offered yet,
    // that round only sets the next beat.
    auto nextBeat = std::chrono::steady_clock::now();
    for (;;) {
        // The wait returns on a change, on stop or at the heartbeat. Reading stop here makes this
        // round's write the last one.
        state->wake.wait_until(lock, nextBeat, [&] { return state->changed || state->stop; });
        const bool last = state->stop;
        std::shared_ptr<const StationSnapshot> snapshot = state->pending;
        // changed is cleared before the write, so an Offer during the write sets it again and
        // causes another round.
        state->changed = false;
        if (snapshot) {
            const std::string key = SlotStatesKey(*snapshot);
            // The lock is released for the write, so Offer and LastError never wait for the
            // record.
            lock.unlock();
            std::string error;
            const bool ok = Write(*state, *snapshot, &error);
            lock.lock();
            state->lastError = ok ? "" : error;
            // The key is kept only on success. After a failure, the same states still count as a
            // change at the next Offer.
            if (ok)
                state->writtenKey = key;
        }
        // The heartbeat counts from the end of this round, not from its start.
        nextBeat = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHeartbeatMs);
        if (last) {
            state->done = true;
            state->ended.notify_all();
            return;
        }
    }
}

bool LiveWriter::Write(State& state, const StationSnapshot& snapshot, std::string* pError)
{
    // The connection opens on first use, and again after any failed transaction.
    if (!state.conn) {
        state.conn = OpenSqlConn(state.record, false, pError);
        if (!state.conn)
            return false;
    }
    const int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    std::vector<std::pair<std::string, SqlParams>> statements;
    // Slots this station no longer has (an adapter gone from an automatic
    // station that restarted) leave the table.
    statements.push_back({"DELETE FROM station_live WHERE host = $1 AND name = $2 AND slot > $3",
                          {snapshot.host, snapshot.name, std::to_string(snapshot.slots.size())}});
    // Every row of one write carries the same seen_ms, taken from wall time just before.
    for (const SlotView& v : snapshot.slots) {
        // A station that ended leaves every slot stopped (the last verdict
        // stays in last).
        const std::string state = snapshot.stopped ? "stopped" : v.state;
        statements.push_back(
            {"INSERT INTO station_live (host, name, slot, port, state, step, serial, last, passed, failed, note,"
             " job_file, seen_ms) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13)"
             " ON CONFLICT (host, name, slot) DO UPDATE SET port = excluded.port, state = excluded.state,"
             " step = excluded.step, serial = excluded.serial, last = excluded.last, passed = excluded.passed,"
             " failed = excluded.failed, note = excluded.note, job_file = excluded.job_file,"
             " seen_ms = excluded.seen_ms",
             {snapshot.host, snapshot.name, std::to_string(v.number), v.port, state, v.step, v.serial, v.last,
              std::to_string(v.passed), std::to_string(v.failed), v.note, snapshot.job, std::to_string(now)}});
    }
    // The deletion and all upserts go to InTransaction as one list of statements.
    if (state.conn->InTransaction(statements, pError))
        return true;
    // Opened again on the next write (a SQLite file replaced, a server that
    // restarted).
    state.conn.reset();
    return false;
}
