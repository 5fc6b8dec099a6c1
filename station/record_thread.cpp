/*
 * Runs the record's calls on a thread of its own: Post stamps each request and queues it under
 * m_mutex, and Main takes requests one at a time, calls the matching Record method and appends a
 * RecordReply. After each reply, Main calls the wake callback, and the owner collects the replies
 * with Take. m_busySinceMs, m_queue and m_replies are all shared under the one mutex, which is how
 * BusyForMs and Idle read progress. Stop sets m_quit, and Main exits only once the queue is empty.
 */
#include "record_thread.h"

#include <chrono>

// A steady clock, so durations measured from it do not jump when the wall clock is set.
int64_t RecordSteadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// m_thread is declared last in the header, so every other member is built before Main can touch
// it.
RecordThread::RecordThread(Record& record, std::function<void()> wake)
    : m_record(record), m_wake(std::move(wake)), m_thread([this] { Main(); })
{
}

RecordThread::~RecordThread()
{
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void RecordThread::Post(Request request)
{
    // Stamped at posting, not at taking, so BusyForMs counts queue time too: posted at 1000, taken
    // at 1500, BusyForMs(2000) is 1000.
    request.postedMs = RecordSteadyMs();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.push_back(std::move(request));
    }
    // Notified after the lock is released, so the woken thread does not block on it at once.
    m_work.notify_one();
}

void RecordThread::Start(size_t slot, const UnitStart& start)
{
    Post(Request{RecordReply::Kind::Start, slot, start, -1, {}, 0, {}, 0, {}});
}

void RecordThread::Finish(size_t slot, int64_t unitId, const UnitResult& result)
{
    Post(Request{RecordReply::Kind::Finish, slot, {}, unitId, result, 0, {}, 0, {}});
}

void RecordThread::Command(size_t slot, int64_t unitId, const std::string& which, int status,
                           const std::string& output)
{
    Post(Request{RecordReply::Kind::Command, slot, {}, unitId, {}, 0, which, status, output});
}

void RecordThread::Flush()
{
    {
        // One flush in the queue is enough: it sends whatever waits then.
        std::lock_guard<std::mutex> lock(m_mutex);
        // A linear scan of the queue under the lock.
        for (const Request& r : m_queue) {
            if (r.kind == RecordReply::Kind::Flush) {
                return;
            }
        }
    }
    Post(Request{RecordReply::Kind::Flush, 0, {}, -1, {}, 0, {}, 0, {}});
}

std::vector<RecordReply> RecordThread::Take()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<RecordReply> replies;
    // Swapping leaves m_replies empty, so each reply is taken once.
    replies.swap(m_replies);
    return replies;
}

int64_t RecordThread::BusyForMs(int64_t nowMs) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_busySinceMs == 0 ? 0 : nowMs - m_busySinceMs;
}

bool RecordThread::Idle() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queue.empty() && m_busySinceMs == 0 && m_replies.empty();
}

bool RecordThread::Stop(int boundMs)
{
    m_record.Abort();
    std::unique_lock<std::mutex> lock(m_mutex);
    m_quit = true;
    m_work.notify_one();
    // On timeout the thread is still running and still joinable.
    if (!m_ended.wait_for(lock, std::chrono::milliseconds(boundMs), [this] { return m_done; })) {
        return false;
    }
    lock.unlock();
    m_thread.join();
    return true;
}

void RecordThread::Main()
{
    for (;;) {
        Request request;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // With m_quit set, the queue is still drained first, so requests posted before Stop
            // get replies.
            m_work.wait(lock, [this] { return m_quit || !m_queue.empty(); });
            if (m_queue.empty()) {
                m_done = true;
                m_ended.notify_all();
                return;
            }
            request = std::move(m_queue.front());
            m_queue.pop_front();
            // Nonzero from here until the reply is stored, which is what Idle and BusyForMs read.
            m_busySinceMs = request.postedMs;
        }
        RecordReply reply;
        reply.kind = request.kind;
        reply.slot = request.slot;
        switch (request.kind) {
        case RecordReply::Kind::Start: {
            UnitTaken taken;
            reply.ok = m_record.StartUnit(request.start, &taken, &reply.error);
            reply.unitId = taken.attemptId;
            reply.serial = taken.serial;
            reply.attempt = taken.attempt;
            reply.unitKind = taken.kind;
            break;
        }
        case RecordReply::Kind::Command:
            reply.ok = m_record.CommandRan(request.unitId, request.which, request.status, request.output,
                                           &reply.error);
            break;
        case RecordReply::Kind::Finish:
            reply.ok = m_record.FinishUnit(request.unitId, request.result, &reply.error);
            break;
        case RecordReply::Kind::Flush:
            reply.ok = m_record.Flush(&reply.error);
            break;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_busySinceMs = 0;
            // The reply is stored before m_wake runs, so a Take prompted by the wake sees it; the
            // wake is called outside the lock.
            m_replies.push_back(std::move(reply));
        }
        m_wake();
    }
}
