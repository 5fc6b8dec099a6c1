// Failures of the POSIX serial port's operating-system calls, put in through
// the port's table of calls (transport/serial_os_posix.h): what a
// pseudo-terminal never gives, from a persistent EINVAL to a framing error
// counted by the driver. The fakes pass every call through to the real one
// unless a fault below is armed.
//
//   InstallSerialOsFaults();
//   g_read.Set(EINVAL, -1);  // every read fails from now on
//   ...
//   RemoveSerialOsFaults();
#pragma once

#include <linux/serial.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "transport/serial_os_posix.h"

// One call's failure: after `after` calls that pass, the next `times` calls
// (-1: every one) fail with err.
struct FailPlan {
    std::atomic<int> err {0};
    std::atomic<int> after {0};
    std::atomic<int> times {0};
    std::atomic<int> calls {0};

    void Set(int e, int t, int a = 0)
    {
        calls = 0;
        after = a;
        times = t;
        err = e;
    }
    bool Fire()
    {
        const int c = calls++;
        if (err == 0 || c < after) {
            return false;
        }
        return times < 0 || c - after < times;
    }
};

inline FailPlan g_read;
inline FailPlan g_write;
inline FailPlan g_poll;
inline FailPlan g_tcsetattr;
inline FailPlan g_exclusive;  // ioctl TIOCEXCL
inline std::atomic<long> g_failReadsAfterBytes {-1};  // reads fail with EINVAL once this many bytes came
inline std::atomic<long> g_bytesRead {0};
inline std::atomic<int> g_failWritesAfterCalls {-1};  // writes fail with EIO after this many calls
inline std::atomic<int> g_writeCalls {0};
inline std::atomic<speed_t> g_readBackSpeed {0};      // tcgetattr reports this speed (0: the real one)
inline std::atomic<bool> g_lineCounts {false};        // the driver keeps line error counts
inline std::atomic<int> g_framingErrors {0};
inline std::atomic<bool> g_damageNextRead {false};    // the next read with data counts a framing error
inline std::atomic<bool> g_serialInfo {false};        // the driver answers TIOCGSERIAL
inline std::atomic<int> g_serialFlags {0};            // the driver's serial flags
inline std::atomic<int> g_lowLatencySet {-1};         // flags passed to the last TIOCSSERIAL

// A driver's output queue, answered to TIOCOUTQ when on: the bytes written
// go into it and leave at ratePerSecond (0: never, a line held by flow
// control). failWith not 0: the query fails with that error instead (a driver
// that cannot tell). A pseudo-terminal tells 0 whatever the line carries.
class OutputQueueModel {
public:
    void Set(bool on, double ratePerSecond, int failWith = 0)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_on = on;
        m_rate = ratePerSecond;
        m_failWith = failWith;
        m_written = 0;
        m_gone = 0;
        m_last = std::chrono::steady_clock::now();
    }
    bool On()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_on;
    }
    void Wrote(size_t count)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        Advance();
        m_written += count;
    }
    // Bytes that have left the queue so far.
    uint64_t Gone()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        Advance();
        return static_cast<uint64_t>(m_gone);
    }
    // The answer to TIOCOUTQ: 0 with *count set, or -1 with errno.
    int Query(int* count)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_failWith != 0) {
            errno = m_failWith;
            return -1;
        }
        Advance();
        *count = static_cast<int>(m_written - static_cast<uint64_t>(m_gone));
        return 0;
    }

private:
    void Advance()
    {
        const auto now = std::chrono::steady_clock::now();
        const double seconds = std::chrono::duration<double>(now - m_last).count();
        m_last = now;
        m_gone = std::min(static_cast<double>(m_written), m_gone + m_rate * seconds);
    }

    std::mutex m_lock;
    bool m_on = false;
    double m_rate = 0;
    int m_failWith = 0;
    uint64_t m_written = 0;
    double m_gone = 0;
    std::chrono::steady_clock::time_point m_last = std::chrono::steady_clock::now();
};
inline OutputQueueModel g_outputQueue;

inline ssize_t FakeRead(int fd, void* buf, size_t n)
{
    if (g_read.Fire() || (g_failReadsAfterBytes >= 0 && g_bytesRead >= g_failReadsAfterBytes)) {
        errno = g_read.err != 0 ? g_read.err.load() : EINVAL;
        return -1;
    }
    const ssize_t r = RealSerialOs().read(fd, buf, n);
    if (r > 0) {
        g_bytesRead += r;
        if (g_damageNextRead.exchange(false)) {
            ++g_framingErrors;
        }
    }
    return r;
}

inline ssize_t FakeWrite(int fd, const void* buf, size_t n)
{
    if (g_write.Fire() || (g_failWritesAfterCalls >= 0 && g_writeCalls++ >= g_failWritesAfterCalls)) {
        errno = g_write.err != 0 ? g_write.err.load() : EIO;
        return -1;
    }
    const ssize_t r = RealSerialOs().write(fd, buf, n);
    if (r > 0 && g_outputQueue.On()) {
        g_outputQueue.Wrote(static_cast<size_t>(r));
    }
    return r;
}

inline int FakePoll(pollfd* fds, nfds_t count, int timeoutMs)
{
    if (g_poll.Fire()) {
        errno = g_poll.err;
        return -1;
    }
    return RealSerialOs().poll(fds, count, timeoutMs);
}

inline int FakeTcsetattr(int fd, int actions, const termios* tio)
{
    if (g_tcsetattr.Fire()) {
        errno = g_tcsetattr.err;
        return -1;
    }
    return RealSerialOs().tcsetattr(fd, actions, tio);
}

inline int FakeTcgetattr(int fd, termios* tio)
{
    const int r = RealSerialOs().tcgetattr(fd, tio);
    if (r == 0 && g_readBackSpeed != 0) {
        cfsetospeed(tio, g_readBackSpeed);
    }
    return r;
}

inline int FakeIoctl(int fd, unsigned long request, void* arg)
{
    if (request == TIOCEXCL && g_exclusive.Fire()) {
        errno = g_exclusive.err;
        return -1;
    }
    if (request == TIOCGICOUNT && g_lineCounts) {
        auto* counts = static_cast<serial_icounter_struct*>(arg);
        *counts = serial_icounter_struct {};
        counts->frame = g_framingErrors;
        return 0;
    }
    if (request == TIOCOUTQ && g_outputQueue.On()) {
        return g_outputQueue.Query(static_cast<int*>(arg));
    }
    if (request == TIOCGSERIAL && g_serialInfo) {
        *static_cast<serial_struct*>(arg) = serial_struct {};
        static_cast<serial_struct*>(arg)->flags = g_serialFlags;
        return 0;
    }
    if (request == TIOCSSERIAL && g_serialInfo) {
        g_lowLatencySet = static_cast<serial_struct*>(arg)->flags;
        g_serialFlags = static_cast<serial_struct*>(arg)->flags;
        return 0;
    }
    return RealSerialOs().ioctl(fd, request, arg);
}

// Every fault off, the fakes in.
inline void InstallSerialOsFaults()
{
    for (FailPlan* p : {&g_read, &g_write, &g_poll, &g_tcsetattr, &g_exclusive}) {
        p->Set(0, 0);
    }
    g_failReadsAfterBytes = -1;
    g_bytesRead = 0;
    g_failWritesAfterCalls = -1;
    g_writeCalls = 0;
    g_readBackSpeed = 0;
    g_lineCounts = false;
    g_framingErrors = 0;
    g_damageNextRead = false;
    g_serialInfo = false;
    g_serialFlags = 0;
    g_lowLatencySet = -1;
    g_outputQueue.Set(false, 0);
    SerialOsCalls& os = SerialOs();
    os.read = FakeRead;
    os.write = FakeWrite;
    os.poll = FakePoll;
    os.tcsetattr = FakeTcsetattr;
    os.tcgetattr = FakeTcgetattr;
    os.ioctl = FakeIoctl;
}

// The real calls back.
inline void RemoveSerialOsFaults()
{
    SerialOs() = RealSerialOs();
}
