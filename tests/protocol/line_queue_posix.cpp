// A boot image's progress counts the bytes that have left the port, not those
// handed to write(): a driver's output queue, put in through TIOCOUTQ of the
// port's table of calls (a pseudo-terminal tells 0 whatever it holds), drains
// at a fixed rate while the progress event lines are read as they come.
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/pty_pair.h"
#include "common/serial_os_faults_posix.h"
#include "protocol/protocol_cb.h"
#include "protocol_fixture.h"
#include "support/event_stream.h"
#include "support/stop_request.h"

namespace {

using namespace std::chrono_literals;

// One progress event line, and the bytes that had left the queue when the
// test read it (never fewer than when it was written).
struct Seen {
    uint64_t done;
    uint64_t goneByThen;
};

class LineQueueTest : public ProtocolTest {
protected:
    void SetUp() override
    {
        ProtocolTest::SetUp();
        InstallSerialOsFaults();
        ClearStopRequest();
    }
    void TearDown() override
    {
        RemoveSerialOsFaults();
        ClearStopRequest();
        ProtocolTest::TearDown();
    }
};

TEST_F(LineQueueTest, ImageProgressFollowsTheBytesThatLeftThePort)
{
    // 4000 bytes at the 5760 bytes a second of a 57600-baud line: 0.7 s.
    constexpr uint32_t kImageBytes = 4000;
    constexpr double kLineRate = 5760;
    const struct {
        const char* name;
        double rate;          // bytes a second leaving the queue
        int failWith;         // the query's error (0: it answers)
        int stopAfterMs;      // a stop request this long into the call (0: none)
        bool ok;
        bool followsQueue;    // each progress line is within what left the queue
        bool waitsForQueue;   // the image ends only once the queue is empty
    } cases[] = {
        {"a queue that drains at the line's rate", kLineRate, 0, 0, true, true, true},
        // The driver cannot tell: the bytes count as written, as on a
        // pseudo-terminal, and nothing waits.
        {"a driver that cannot tell its queue", kLineRate, ENOTTY, 0, true, false, false},
        // Flow control holds the line: the wait ends at its deadline (the
        // queue's time at the line's speed and a margin) and the image
        // counts as sent; the board's answer decides.
        {"a queue that never drains", 0, 0, 0, true, false, false},
        // Ctrl-C during the wait for the queue ends the transfer at once.
        {"a stop during the wait", kLineRate, 0, 250, false, true, false},
    };
    const std::vector<uint8_t> data = Pattern(kImageBytes, 17);
    const std::string path = MakeFile("zolk.rom", data);
    ASSERT_TRUE(port.ConfigurePortA(57600, 8, 0, 0, 0));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClearStopRequest();
        std::vector<uint8_t> received;
        RunPeer([&](PtyPair& p) {
            received = p.Read(kImageBytes, 5000);
            p.Write(Wire(Packet(ACK, RECEIVE_ZOLK_CMD), 16));
        });
        int pipeFds[2];
        ASSERT_EQ(pipe(pipeFds), 0);
        std::string reason;
        ASSERT_TRUE(EventStream::Get().Open(("fd:" + std::to_string(pipeFds[1])).c_str(), &reason)) << reason;
        std::vector<Seen> seen;
        std::thread reader([&] {
            const std::regex done("\"done\":([0-9]+)");
            std::string pending;
            char buf[4096];
            ssize_t n;
            while ((n = read(pipeFds[0], buf, sizeof(buf))) > 0) {
                const uint64_t gone = g_outputQueue.Gone();
                pending.append(buf, static_cast<size_t>(n));
                size_t end;
                while ((end = pending.find('\n')) != std::string::npos) {
                    std::smatch m;
                    const std::string line = pending.substr(0, end);
                    if (line.find("\"event\":\"progress\"") != std::string::npos &&
                        std::regex_search(line, m, done)) {
                        seen.push_back({std::stoull(m[1]), gone});
                    }
                    pending.erase(0, end + 1);
                }
            }
        });
        std::thread stopper;
        if (c.stopAfterMs != 0) {
            stopper = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.stopAfterMs));
                RequestStop(2);
            });
        }
        g_outputQueue.Set(true, c.rate, c.failWith);
        ProtocolCB cb(&port);
        bool ok = false;
        testing::internal::CaptureStdout();
        const long long ms = ElapsedMs([&] { ok = cb.SendFileAndRecvRes(path.c_str(), RECEIVE_ZOLK_CMD, 0, 0); });
        const std::string out = testing::internal::GetCapturedStdout();
        const uint64_t goneAtEnd = g_outputQueue.Gone();
        if (stopper.joinable()) {
            stopper.join();
        }
        ClearStopRequest();
        JoinPeer();
        EventStream::Get().Reset();
        close(pipeFds[1]);
        reader.join();
        close(pipeFds[0]);

        EXPECT_EQ(ok, c.ok) << out;
        EXPECT_EQ(received, data);
        ASSERT_FALSE(seen.empty()) << out;
        for (const Seen& s : seen) {
            if (c.followsQueue) {
                EXPECT_LE(s.done, s.goneByThen) << out;
            }
        }
        if (c.ok) {
            // The bar's last picture, off a terminal a line of its own (the
            // event lines come at most ten a second and may skip it).
            EXPECT_NE(out.find("100% ["), std::string::npos) << out;
            EXPECT_NE(out.find("] 4000/4000"), std::string::npos) << out;
        }
        if (c.waitsForQueue) {
            EXPECT_EQ(goneAtEnd, kImageBytes);
            // The line was followed on the way: counts short of the image.
            EXPECT_GE(seen.size(), 3u);
        }
        if (c.rate == 0) {
            // Nothing counted before the deadline: 694 ms of line time for
            // the queue, and 1 s of margin.
            EXPECT_EQ(seen.front().done, kImageBytes);
            EXPECT_GE(ms, 1600);
            EXPECT_LT(ms, 10000);
        }
        if (c.stopAfterMs != 0) {
            EXPECT_LT(goneAtEnd, kImageBytes);
            EXPECT_EQ(out.find("Waiting for the boot ROM"), std::string::npos) << out;
        }
        if (c.failWith != 0) {
            // No wait for a queue nobody can see: done long before the line
            // would have carried the image.
            EXPECT_LT(goneAtEnd, kImageBytes);
        }
    }
}

}  // namespace
