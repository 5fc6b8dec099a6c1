// CSerialPort's transfers over a real pseudo-terminal pair: the test plays
// the target on the master side.
#include <gtest/gtest.h>

#include <termios.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "serial_port_fixture.h"
#include "support/logger.h"

namespace {

using namespace std::chrono_literals;

TEST_F(SerialPortTest, AllByteValuesCrossUnchangedBothWays)
{
    // Each value 0..255 appears once, so a dropped, mapped or doubled byte shows as a mismatch.
    std::vector<uint8_t> all(256);
    for (size_t i = 0; i < all.size(); ++i) {
        all[i] = static_cast<uint8_t>(i);
    }
    // All five time-outs zero; per the rules table a read then waits for the full count.
    ASSERT_TRUE(port.SetCommunicationTimeouts(0, 0, 0, 0, 0));

    // Target to host: no CR/LF translation, no signals, nothing echoed back.
    pty.Write(all);
    std::vector<uint8_t> in(all.size());
    uint32_t got = 0;
    // The 256 bytes are already queued, so the read completes with all of them.
    ASSERT_TRUE(port.ReadDataTimeout(in.data(), static_cast<uint32_t>(in.size()), &got, 0));
    EXPECT_EQ(got, all.size());
    EXPECT_EQ(in, all);
    // Nothing read back on the master shows the slave echoed none of what it received.
    EXPECT_TRUE(pty.ReadUntilQuiet(50, 500).empty());

    // Host to target.
    uint32_t sent = 0;
    ASSERT_TRUE(port.SendData(all.data(), static_cast<uint32_t>(all.size()), &sent));
    EXPECT_EQ(sent, all.size());
    EXPECT_EQ(pty.Read(all.size()), all);
    // got is set to 99 so an untouched count is caught; ReadFull must report 0 after 50 ms of
    // silence, showing the sent bytes did not come back to the slave.
    got = 99;
    ASSERT_TRUE(port.ReadFull(in.data(), 1, &got, 50));
    EXPECT_EQ(got, 0u);
}

TEST_F(SerialPortTest, ReadTimeoutRules)
{
    const struct {
        const char* name;
        uint32_t interval, multiplier, constant;
        std::vector<uint8_t> queued;   // on the line before the read
        int laterAfterMs;              // then, this long into the read,
        std::vector<uint8_t> later;    // these bytes
        uint32_t size;
        uint32_t expected;
    } cases[] = {
        {"silent line ends on the total", 10, 10, 10, {}, 0, {}, 16, 0},
        {"total ends a partial read", 0, 10, 100, Bytes({1, 2, 3, 4, 5}), 0, {}, 16, 5},
        {"count complete ends the read", 10, 10, 10, std::vector<uint8_t>(20, 0x55), 0, {}, 16, 16},
        {"gap between bytes ends the read", 50, 0, 0, Bytes({1, 2, 3}), 600, Bytes({4, 5}), 16, 3},
        {"interval MAXDWORD alone takes what is queued", UINT32_MAX, 0, 0, Bytes({9, 8, 7}), 300, Bytes({6}), 16, 3},
        {"all zero waits for the full count", 0, 0, 0, Bytes({1, 2, 3, 4, 5, 6}), 150,
         std::vector<uint8_t>(10, 0xA5), 16, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Read interval, multiplier and total constant come from the case; both write time-outs
        // are 0. First case: 10 ms × 16 + 10 = 170 ms total on a silent line, giving 0; second: 10
        // × 16 + 100 = 260 ms, ending with the 5 queued bytes.
        ASSERT_TRUE(port.SetCommunicationTimeouts(c.interval, c.multiplier, c.constant, 0, 0));
        if (!c.queued.empty()) {
            pty.Write(c.queued);
        }
        // The writer sleeps then writes, so the later bytes arrive while the read is running; for
        // the gap case they come 600 ms in, far past the 50 ms interval, so the read ends with 3.
        std::thread writer([&] {
            if (!c.later.empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.laterAfterMs));
                pty.Write(c.later);
            }
        });
        // The 0xEE fill and got of 99 expose a count left untouched.
        std::vector<uint8_t> buf(c.size, 0xEE);
        uint32_t got = 99;
        const bool ok = Bounded<bool>([&] { return port.ReadDataTimeout(buf.data(), c.size, &got, 1); });
        // Joined before checking, so the late write is finished even when the read ended first.
        writer.join();
        EXPECT_TRUE(ok);
        EXPECT_EQ(got, c.expected);
        std::vector<uint8_t> expected = c.queued;
        expected.insert(expected.end(), c.later.begin(), c.later.end());
        // Expected bytes are the queued ones then the late ones, cut to the count the case
        // expects.
        expected.resize(c.expected);
        EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + got), expected);

        // Drain what the case left on the line.
        std::vector<uint8_t> rest(64);
        // Leftovers, such as the 4 extra 0x55 bytes or the late bytes 4 and 5, are drained so they
        // do not start the next case; the result is ignored.
        port.ReadFull(rest.data(), static_cast<uint32_t>(rest.size()), &got, 100);
    }
}

TEST_F(SerialPortTest, PollCountZeroSleepsUntilAByteArrives)
{
    // For 8 bytes these time-outs would end a read after 10 × 8 + 10 = 90 ms, far inside the 400
    // ms watched below.
    ASSERT_TRUE(port.SetCommunicationTimeouts(10, 10, 10, 10, 10));
    uint8_t buf[8] = {};
    uint32_t got = 0;
    // Poll count 0: the read is expected to keep waiting past the time-outs until a byte arrives.
    auto read = std::async(std::launch::async, [&] { return port.ReadDataTimeout(buf, sizeof(buf), &got, 0); });

    // A read that ends on a silent line ends well within this time.
    EXPECT_EQ(read.wait_for(400ms), std::future_status::timeout) << "a read with poll count 0 returned on a silent line";
    // 0x13 and 0x00 must come through as data, since software flow control is off.
    pty.Write(Bytes({0x13, 0x00, 0xAA}));
    // If the read still hangs, hanging up the master makes it return so read.get() cannot block
    // for ever.
    if (read.wait_for(30s) != std::future_status::ready) {
        ADD_FAILURE() << "read did not return after the data arrived";
        pty.CloseMaster();
    }
    EXPECT_TRUE(read.get());
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(buf[0], 0x13);
    EXPECT_EQ(buf[2], 0xAA);
}

TEST_F(SerialPortTest, PollCountBoundsTheWaitOnASilentLine)
{
    // The total is only 1 ms, so the elapsed time shows the poll count of 200, not the time-outs,
    // bounds the wait on a silent line; 195 leaves slack for timer rounding.
    ASSERT_TRUE(port.SetCommunicationTimeouts(0, 0, 1, 0, 0));
    uint8_t buf[4] = {};
    uint32_t got = 99;
    const auto start = Clock::now();
    EXPECT_TRUE(Bounded<bool>([&] { return port.ReadDataTimeout(buf, sizeof(buf), &got, 200); }));
    const long ms = ElapsedMs(start);
    EXPECT_EQ(got, 0u);
    EXPECT_GE(ms, 195);
}

TEST_F(SerialPortTest, ReadTreshDataEchoesExactlyWhatWasQueued)
{
    ASSERT_TRUE(port.SetCommunicationTimeouts(1, 1, 1, 1, 1));
    const std::vector<uint8_t> queued = Bytes({'O', 'K', '\r', '\n'});
    pty.Write(queued);
    bool ok = false;
    // ReadTreshData prints what it reads to stdout unchanged, so the capture equals the queued
    // bytes, CR LF kept.
    const std::string out = Captured([&] { ok = port.ReadTreshData(100); });
    EXPECT_TRUE(ok);
    EXPECT_EQ(out, std::string(queued.begin(), queued.end()));

    // A count of 0 still succeeds and prints nothing.
    const std::string none = Captured([&] { EXPECT_TRUE(port.ReadTreshData(0)); });
    EXPECT_EQ(none, "");
}

TEST_F(SerialPortTest, NullArgumentsTransferNothing)
{
    ASSERT_TRUE(port.SetCommunicationTimeouts(0, 0, 0, 0, 0));
    // Two bytes queued before the refused calls; the final ReadFull shows none of those calls
    // consumed them.
    pty.Write(Bytes({7, 8}));
    uint8_t buf[2] = {};
    uint32_t got = 0;
    const struct {
        const char* op;
        const char* message;
        std::function<bool()> call;
    } cases[] = {
        {"SendData", "[ERROR] ulReadSize == NULL\n", [&] { return port.SendData("ab", 2, nullptr); }},
        {"ReadDataTimeout", "[ERROR] ulReadSize == NULL\n",
         [&] { return port.ReadDataTimeout(nullptr, 2, nullptr, 1); }},
        {"ReadDataTimeout", "[ERROR] pBuf == NULL\n", [&] { return port.ReadDataTimeout(nullptr, 2, &got, 1); }},
        {"ReadFull", "[ERROR] ulReadSize == NULL\n", [&] { return port.ReadFull(buf, 2, nullptr, 10); }},
        {"ReadFull", "[ERROR] pBuf == NULL\n", [&] { return port.ReadFull(nullptr, 2, &got, 10); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.op << " " << c.message);
        bool result = true;
        const std::string out = Captured([&] { result = c.call(); });
        EXPECT_FALSE(result);
        EXPECT_TRUE(HasMessage(out, c.op, c.message)) << out;
    }
    // The refused SendData put nothing on the line.
    EXPECT_TRUE(pty.ReadUntilQuiet(50, 500).empty());
    ASSERT_TRUE(port.ReadFull(buf, 2, &got, 500));
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(buf[0], 7);
    EXPECT_EQ(buf[1], 8);
}

TEST_F(SerialPortTest, HangUpFailsReadsPromptlyAndForGood)
{
    const struct {
        const char* name;
        const char* op;
        std::function<bool(uint8_t*, uint32_t*)> read;
    } cases[] = {
        {"read, poll count 0", "ReadDataTimeout",
         [this](uint8_t* b, uint32_t* g) { return port.ReadDataTimeout(b, 16, g, 0); }},
        {"read, no time-outs", "ReadDataTimeout",
         [this](uint8_t* b, uint32_t* g) { return port.ReadDataTimeout(b, 16, g, 1); }},
        {"read full", "ReadFull", [this](uint8_t* b, uint32_t* g) { return port.ReadFull(b, 16, g, 10000); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own pair, because the previous hang-up ended that line; the fixture's
        // port is opened again on it.
        PtyPair line;
        ASSERT_TRUE(port.OpenPort(line.SlavePath().c_str()));
        ASSERT_TRUE(port.ConfigurePortA(115200, 8, 0, 0, 0));
        // Zero time-outs, so only the hang-up can end these reads.
        ASSERT_TRUE(port.SetCommunicationTimeouts(0, 0, 0, 0, 0));
        EXPECT_FALSE(port.IsGone());

        // The closer hangs up 100 ms in, while the read is waiting.
        std::thread closer([&] {
            std::this_thread::sleep_for(100ms);
            line.CloseMaster();
        });
        uint8_t buf[16] = {};
        uint32_t got = 99;
        bool ok = true;
        // Bounded guards against a read that never notices the hang-up; Captured around it also
        // records what the worker thread prints.
        const std::string out = Captured([&] { ok = Bounded<bool>([&] { return c.read(buf, &got); }); });
        closer.join();
        EXPECT_FALSE(ok);
        EXPECT_TRUE(port.IsGone());
        EXPECT_NE(port.LastError(), 0);
        EXPECT_TRUE(HasMessage(out, c.op, "GetLastError : ")) << out;
        // 0 / 16: nothing read of the 16 asked for.
        EXPECT_TRUE(HasMessage(out, c.op, "Failed read data(0 / 16)\n")) << out;

        // A second read on the gone line must fail the same way.
        const std::string again = Captured([&] { ok = Bounded<bool>([&] { return c.read(buf, &got); }); });
        EXPECT_FALSE(ok);
        EXPECT_TRUE(HasMessage(again, c.op, "Failed read data(0 / 16)\n")) << again;

        uint32_t sent = 99;
        // Sends fail too once the line is gone, reporting 0 of 1 sent.
        const std::string send = Captured([&] { EXPECT_FALSE(port.SendData("x", 1, &sent)); });
        EXPECT_TRUE(HasMessage(send, "SendData", "Failed send data(0 / 1)\n")) << send;
    }
}

TEST_F(SerialPortTest, ReadFullWaitsOnlyForSilence)
{
    // The stored time-outs would end a read after 170 ms; ReadFull ignores them.
    ASSERT_TRUE(port.SetCommunicationTimeouts(10, 10, 10, 10, 10));
    const struct {
        const char* name;
        std::vector<uint8_t> first;
        int gapMs;
        std::vector<uint8_t> second;
        uint32_t silenceMs;
        uint32_t expected;
    } cases[] = {
        {"two pieces within the silence bound", std::vector<uint8_t>(6, 1), 300, std::vector<uint8_t>(10, 2), 1500, 16},
        {"silence ends a partial read", std::vector<uint8_t>(5, 3), 0, {}, 100, 5},
        {"silent line", {}, 0, {}, 100, 0},
    };
    // In the first case 6 bytes, a 300 ms gap and 10 more all land within the 1500 ms silence, so
    // 16 arrive although the stored 170 ms total has long passed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::thread writer([&] {
            if (!c.first.empty()) {
                pty.Write(c.first);
            }
            if (!c.second.empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.gapMs));
                pty.Write(c.second);
            }
        });
        uint8_t buf[16] = {};
        uint32_t got = 99;
        const bool ok = Bounded<bool>([&] { return port.ReadFull(buf, sizeof(buf), &got, c.silenceMs); });
        writer.join();
        EXPECT_TRUE(ok);
        EXPECT_EQ(got, c.expected);
    }
}

TEST_F(SerialPortTest, WritesHonourTheWriteTimeouts)
{
    // Nobody reads the master, so a large write fills the line and stops
    // when the write total runs out: a success with the smaller count.
    std::vector<uint8_t> big(1 << 20, 0x5A);
    // Only the last argument, the write total, is set: 200 ms.
    ASSERT_TRUE(port.SetCommunicationTimeouts(0, 0, 0, 0, 200));
    uint32_t sent = 0;
    // 1 MiB is more than the line holds while nobody reads, so the write stalls and must still
    // return true with a partial count.
    EXPECT_TRUE(Bounded<bool>([&] { return port.SendData(big.data(), static_cast<uint32_t>(big.size()), &sent); }));
    EXPECT_GT(sent, 0u);
    EXPECT_LT(sent, big.size());
    // What the master drains equals the reported count exactly, neither more nor less.
    const std::vector<uint8_t> drained = pty.ReadUntilQuiet(100, 5000);
    EXPECT_EQ(drained.size(), sent);

    // Without a write limit, partial writes go on until everything is out.
    std::vector<uint8_t> data(200000);
    for (size_t i = 0; i < data.size(); ++i) {
        // The added i >> 8 stops the pattern repeating every 256 bytes: i = 0 gives 0, i = 256
        // gives 1793, i.e. 1, so a lost or repeated block shows.
        data[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    }
    ASSERT_TRUE(port.SetCommunicationTimeouts(0, 0, 0, 0, 0));
    std::vector<uint8_t> received;
    // The target reads at the same time, so the line keeps draining and the write can go on to the
    // end.
    std::thread target([&] { received = pty.Read(data.size(), 10000); });
    EXPECT_TRUE(Bounded<bool>([&] { return port.SendData(data.data(), static_cast<uint32_t>(data.size()), &sent); }));
    target.join();
    EXPECT_EQ(sent, data.size());
    EXPECT_EQ(received, data);
}

TEST_F(SerialPortTest, CompletionMessagesOnlyInDebugRuns)
{
    ASSERT_TRUE(port.SetCommunicationTimeouts(0, 0, 0, 0, 0));
    uint8_t buf[2] = {};
    uint32_t got = 0;
    for (bool debug : {false, true}) {
        SCOPED_TRACE(debug);
        // The debug switch is process-wide; it is reset to false at the end so later tests see the
        // default.
        ZOLKLogger::GetInstance()->SetDebug(debug);
        // The bytes are queued before the read, so ReadDataTimeout with poll count 0 returns at
        // once.
        pty.Write(Bytes({1, 2}));
        const std::string out = Captured([&] {
            EXPECT_TRUE(port.SendData("ab", 2, &got));
            EXPECT_TRUE(port.ReadDataTimeout(buf, 2, &got, 0));
        });
        // Completion messages must appear exactly when debug is on.
        EXPECT_EQ(HasMessage(out, "SendData", "Complete send data\n"), debug) << out;
        EXPECT_EQ(HasMessage(out, "ReadDataTimeout", "Complete read data\n"), debug) << out;
        // The two sent bytes are drained so the next round starts with an empty master.
        EXPECT_EQ(pty.Read(2).size(), 2u);
    }
    ZOLKLogger::GetInstance()->SetDebug(false);
}

}  // namespace
