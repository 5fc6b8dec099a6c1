// The bounds of the waits for the board's acknowledgements, and the two
// waits without a bound (the end of a low format, the start handshake), which
// still end on a stop request or a line that is gone.
#include <chrono>
#include <future>
#include <thread>

#include "common/pty_pair.h"
#include "protocol/protocol_cb.h"
#include "protocol/protocol_fw.h"
#include "protocol_fixture.h"
#include "support/stop_request.h"
#include "target/zolk_qex.h"

namespace {

// A boot load of the two image files: the start handshake is its first wait.
std::function<bool(ZOLK_QEX&)> BootLoad(const std::string& hsm, const std::string& zolk)
{
    return [hsm, zolk](ZOLK_QEX& qex) {
        return qex.LoadZolkFW(hsm.c_str(), zolk.c_str());
    };
}

using namespace std::chrono_literals;

constexpr uint32_t kMiB = 1024 * 1024;

using WaitTest = ProtocolTest;

// The board takes the command and says nothing: the wait ends after the
// command's own bound, all times --timeout-scale: 10 s (here the shortened
// limit) for the boot ROM and for READ_CMD, which erases nothing; for
// WRITE_CMD 10 s + 30 s per MiB of the window in proportion, rounded up to a
// tenth of the plain bound. A wait more than twice the plain bound is
// announced before it starts.
TEST_F(WaitTest, AcknowledgementWaitEndsAfterItsBound)
{
    ZolkProtocol::SetSilenceLimitMs(100);
    const struct {
        const char* name;
        uint32_t cmd;
        uint32_t window;
        uint32_t scale;
        uint32_t boundMs;
        const char* announcement;  // null: none
    } cases[] = {
        {"write of 5 KiB", WRITE_CMD, 5120, 1, 110, nullptr},
        {"write of 1 MiB and a byte", WRITE_CMD, kMiB + 1, 1, 410,
         "Waiting up to 410 ms for the board to erase 1 MiB of snor\n"},
        {"dump of 1 MiB", READ_CMD, kMiB, 1, 100, nullptr},
        {"write at scale 3", WRITE_CMD, 5120, 3, 330, nullptr},
        {"HSM image announcement", RECEIVE_HSM_CMD, 0x10000, 1, 100, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZolkProtocol::SetTimeoutScale(c.scale);
        const uint32_t packetSize = c.cmd == RECEIVE_HSM_CMD ? kCbPacketSize : kFwPacketSize;
        std::promise<void> released;
        std::shared_future<void> release = released.get_future().share();
        // Making the file is not timed; the board notes when it has the
        // command.
        std::promise<std::chrono::steady_clock::time_point> commandTaken;
        std::future<std::chrono::steady_clock::time_point> taken = commandTaken.get_future();
        RunPeer([packetSize, release, &commandTaken](PtyPair& p) {
            p.Read(packetSize);
            commandTaken.set_value(std::chrono::steady_clock::now());
            release.wait();  // the line stays open, the board says nothing
        });

        ZOLK_QEX qex(&port, BuildForm {0});
        std::string file;
        if (c.cmd == READ_CMD) {
            file = PathOf("dump.bin");
        } else if (c.cmd == WRITE_CMD) {
            file = MakeFile("w.bin", Pattern(c.window, 3));
        } else {
            file = MakeFile("hsm.bin", Pattern(0x12000, 4));
        }
        bool ok = true;
        testing::internal::CaptureStdout();
        const auto called = std::chrono::steady_clock::now();
        if (c.cmd == READ_CMD) {
            ok = qex.DumpWindow("snor", 0, c.window, file.c_str());
        } else if (c.cmd == WRITE_CMD) {
            ProtocolFW fw(&port);
            ok = qex.WriteFile("snor", 0, file.c_str(), 0, 0, WRITE_CMD, &fw);
        } else {
            ProtocolCB cb(&port);
            ok = qex.WriteFile(nullptr, 0, file.c_str(), 0x2000, c.window, RECEIVE_HSM_CMD, &cb);
        }
        const auto ended = std::chrono::steady_clock::now();
        const bool sent = taken.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        // At least the bound from the call (the message names the bound the
        // wait used).
        const long long msFromCall = std::chrono::duration_cast<std::chrono::milliseconds>(ended - called).count();
        const std::string out = testing::internal::GetCapturedStdout();
        released.set_value();
        JoinPeer();  // a peer that got no command ends its read after its own limit
        ASSERT_TRUE(sent) << "the command never reached the board\n" << out;

        EXPECT_FALSE(ok);
        const std::string message = std::string("No answer to ") + CodeName(c.cmd) + " for " +
                                    std::to_string(c.boundMs) + " ms - the board stopped answering\n";
        EXPECT_NE(out.find(message), std::string::npos) << message << out;
        if (c.announcement != nullptr) {
            EXPECT_NE(out.find(c.announcement), std::string::npos) << out;
        } else {
            EXPECT_EQ(out.find("Waiting up to"), std::string::npos) << out;
        }
        EXPECT_GE(msFromCall, c.boundMs * 95 / 100);
    }
}

// The announced waits have no bound. A stop request ends them at once and
// the run prints nothing more for them; a line that is gone ends them at
// once with its message.
TEST_F(WaitTest, WaitsWithoutABoundEndOnAStopOrALostLine)
{
    const std::string hsm = MakeFile("hsm.bin", Pattern(0x12000, 5));
    const std::string zolk = MakeFile("zolk.bin", Pattern(4096, 6));
    const struct {
        const char* name;
        std::function<void(PtyPair&)> enter;  // the board's part until the wait begins
        std::function<bool(ZOLK_QEX&)> call;
        const char* goneMessage;
    } waits[] = {
        {"end of a low format",
         [](PtyPair& p) {
             p.Read(kFwPacketSize);
             p.Write(Wire(Packet(ACK, LOW_FORMAT_CMD)));
         },
         [](ZOLK_QEX& qex) { return qex.LowformatCommand(); },
         "Serial line is gone - waiting for the end of the low format\n"},
        {"start handshake of a board that waits for a reset", [](PtyPair&) {}, BootLoad(hsm, zolk),
         "The serial device is gone - boot load stopped\n"},
    };
    for (const auto& w : waits) {
        for (const bool lineGone : {false, true}) {
            SCOPED_TRACE(std::string(w.name) + (lineGone ? ", line gone" : ", stop request"));
            ClearStopRequest();
            // A line of its own: the board's side may be closed.
            PtyPair pair;
            CSerialPort line;
            ASSERT_TRUE(line.OpenPort(pair.SlavePath().c_str()));
            ASSERT_TRUE(line.ConfigurePortA(460800, 8, 0, 0, 0));
            ASSERT_TRUE(line.SetCommunicationTimeouts(0, 0, 0, 0, 0));
            std::thread board([&] {
                w.enter(pair);
                std::this_thread::sleep_for(700ms);
                if (lineGone) {
                    pair.CloseMaster();
                } else {
                    RequestStop(2);
                }
            });
            ZOLK_QEX qex(&line, BuildForm {0});
            bool ok = true;
            testing::internal::CaptureStdout();
            const long long ms = ElapsedMs([&] { ok = w.call(qex); });
            const std::string out = testing::internal::GetCapturedStdout();
            board.join();
            EXPECT_FALSE(ok);
            EXPECT_GE(ms, 650);
            if (lineGone) {
                EXPECT_NE(out.find(w.goneMessage), std::string::npos) << out;
            } else {
                for (const char* word : {"stopped answering", "gone", "Failed", "boot load stopped"}) {
                    EXPECT_EQ(out.find(word), std::string::npos) << word << "\n" << out;
                }
            }
        }
    }
    ClearStopRequest();
}

}  // namespace
