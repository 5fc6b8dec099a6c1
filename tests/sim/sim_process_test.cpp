// The qex_sim process: its storage files, its ends (--once, a hang-up,
// SIGTERM), its link and its command line.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/sim_process.h"
#include "sim_host.h"

TEST(SimProcessTest, StoragePersistsAcrossTwoSimulators)
{
    // The process id in the name keeps concurrent runs of this test apart, and the directory
    // outlives the first simulator so that the second one can open the same files.
    const std::string dir = testing::TempDir() + "/qex_sim_storage_" + std::to_string(getpid());
    // Clearing the directory first means whatever the second simulator reads back can only have
    // come from the first one.
    std::filesystem::remove_all(dir);
    // 4100 bytes is more than two 2048-byte chunks, so the write ends with a short last chunk.
    const Bytes data = LcgBytes(4100, 5);
    const uint32_t crc = CalcCRC(data.data(), data.size(), 0);
    {
        SimProcess sim({"--firmware-running", "--storage-dir", dir});
        ASSERT_TRUE(sim.Started()) << sim.Error();
        Line line(sim.PtyPath(), kFw);
        // WriteData returns the last packet. An ACK carrying the CRC of all 4100 bytes means the
        // board took every chunk.
        ExpectReply(WriteData(line, STORAGE_SNOR, 0x100, data), ACK, WRITE_CMD, crc);
        // The line is closed before Stop so the simulator sees the host go. Stop returning 0 is a
        // clean end, and the files are only checked after it.
        line.Close();
        EXPECT_EQ(sim.Stop(), 0);
    }
    // Each file holds its whole default storage, 0x200000 and 0x100000 bytes, not only the window
    // that was written.
    EXPECT_EQ(std::filesystem::file_size(dir + "/eflash.bin"), 0x200000u);
    EXPECT_EQ(std::filesystem::file_size(dir + "/snor.bin"), 0x100000u);
    // A fresh process on the same directory has only the files to read the written window from.
    SimProcess sim({"--firmware-running", "--storage-dir", dir});
    ASSERT_TRUE(sim.Started()) << sim.Error();
    Line line(sim.PtyPath(), kFw);
    ProtocolPacket final;
    EXPECT_EQ(ReadData(line, STORAGE_SNOR, 0x100, 4100, &final), data);
    // The dump's final ACK carries the CRC of everything read, the same value the write ended
    // with.
    ExpectReply(final, ACK, READ_CMD, crc);
    line.Close();
    sim.Stop();
    std::filesystem::remove_all(dir);
}

TEST(SimProcessTest, OnceEndsWhenTheHostCloses)
{
    SimProcess sim({"--firmware-running", "--once"});
    ASSERT_TRUE(sim.Started()) << sim.Error();
    // Nobody opened the line yet: that is no end.
    EXPECT_EQ(sim.Wait(300), -1);
    {
        // The line closes when this scope ends, and with --once that close is what ends the
        // simulator.
        Line line(sim.PtyPath(), kFw);
        line.Send(FwCmd(FW_PING));
        ExpectReply(line.ReadPacket(), ACK, FW_PING, 0);
    }
    EXPECT_EQ(sim.Wait(5000), 0);
}

TEST(SimProcessTest, ServesTheNextHostWithoutOnce)
{
    // The trace is read back to learn when the simulator has noticed the first host go.
    const std::string trace = testing::TempDir() + "/qex_sim_hosts_" + std::to_string(getpid()) + ".jsonl";
    SimProcess sim({"--firmware-running", "--trace", trace});
    ASSERT_TRUE(sim.Started()) << sim.Error();
    for (int host = 0; host < 2; ++host) {
        Line line(sim.PtyPath(), kFw);
        // A host that died mid-packet leaves a fragment behind.
        if (host == 0) {
            // Ten bytes are fewer than a 24-byte firmware packet, so the board is left holding
            // part of a packet when this host closes.
            line.Send(Bytes(10, 0x13));
            line.Close();
            // The next host comes once the simulator has seen this one go.
            ASSERT_TRUE(WaitForTraceEvent(trace, "host_closed", 30000)) << "the simulator never saw the host go";
            continue;
        }
        // The second host's ping is answered normally, so the fragment left behind does not spoil
        // the next packet.
        line.Send(FwCmd(FW_PING));
        ExpectReply(line.ReadPacket(), ACK, FW_PING, 0);
    }
    // Without --once the simulator is still running after both hosts have gone.
    EXPECT_EQ(sim.Wait(200), -1);
}

// A host may close the port right after its last write: on a paced line the
// board still gets every byte, before it hears of the close.
TEST(SimProcessTest, APacedBoardGetsAllTheHostWroteBeforeClosing)
{
    const std::string trace = testing::TempDir() + "/qex_sim_close_" + std::to_string(getpid()) + ".jsonl";
    SimProcess sim({"--firmware-running", "--line-rate", "--trace", trace});
    ASSERT_TRUE(sim.Started()) << sim.Error();
    {
        Line line(sim.PtyPath(), kFw);
        // The host writes 3000 bytes and closes at the end of this scope without waiting for the
        // paced board to take them in.
        line.Send(Bytes(3000, 0x13));
    }
    ASSERT_TRUE(WaitForTraceEvent(trace, "host_closed", 30000)) << "the simulator never saw the host go";
    std::ifstream in(trace);
    std::string closed;
    // The loop stops at the first host_closed line, which is the event for this close.
    for (std::string l; closed.empty() && std::getline(in, l);) {
        if (l.find("\"event\":\"host_closed\"") != std::string::npos) {
            closed = l;
        }
    }
    // The board's own note of the close counts the bytes it received.
    EXPECT_NE(closed.find("\"value\":3000"), std::string::npos) << closed;
    // Only the trace file is removed; the simulator ends when its object goes out of scope.
    std::remove(trace.c_str());
}

TEST(SimProcessTest, HangupFaultClosesTheLine)
{
    SimProcess sim({"--firmware-running", "--hangup-after", "30"});
    ASSERT_TRUE(sim.Started()) << sim.Error();
    Line line(sim.PtyPath(), kFw);
    line.Send(FwCmd(FW_PING));
    ExpectReply(line.ReadPacket(), ACK, FW_PING, 0);
    // The first ping is still answered, but this second one is met with the hang-up instead of an
    // answer.
    line.Send(FwCmd(FW_PING));
    bool hungUp = false;
    // An empty read with hungUp set tells a closed line apart from a plain timeout.
    EXPECT_TRUE(line.Read(24, 5000, &hungUp).empty());
    EXPECT_TRUE(hungUp);
    EXPECT_EQ(sim.Wait(5000), 0);
}

TEST(SimProcessTest, SigtermEndsCleanlyAndRemovesTheLink)
{
    const std::string link = testing::TempDir() + "/qex_sim_link_" + std::to_string(getpid());
    // Without --firmware-running the board starts in its boot ROM, so the link is used at the boot
    // speed with the start packet.
    SimProcess sim({"--link", link});
    ASSERT_TRUE(sim.Started()) << sim.Error();
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), sim.PtyPath());
    {
        Line line(link, kBoot);
        line.Send(kStart);
        ExpectReply(line.ReadPacket(kCbPacketSize), ACK, START_CMD, 0);
    }
    // Stop returning 0 and the link being gone afterwards show the process cleaned up its own link
    // as it ended.
    EXPECT_EQ(sim.Stop(), 0);
    EXPECT_FALSE(std::filesystem::is_symlink(link));
}

// --link replaces only a link (one an earlier simulator left): a file or a
// directory at the path is refused and left as it was, even once the
// simulator ends.
TEST(SimProcessTest, LinkRefusesAnExistingPathThatIsNoLink)
{
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(testing::TempDir()) / ("qex_sim_link_paths_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    struct Case {
        const char* name;
        void (*make)(const fs::path&);
        bool refused;
    } cases[] = {
        {"file", [](const fs::path& p) { std::ofstream(p) << "keep me"; }, true},
        {"directory", [](const fs::path& p) { fs::create_directory(p); }, true},
        {"stale link", [](const fs::path& p) { fs::create_symlink("/dev/pts/no-such-device", p); }, false},
    };
    for (const Case& c : cases) {
        const fs::path path = dir / c.name;
        c.make(path);
        // symlink_status looks at the path itself, so the stale link is judged as a link even
        // though its target does not exist.
        const fs::file_status before = fs::symlink_status(path);
        std::vector<std::string> argv = {QEX_SIM_PATH, "--link", path.string()};
        if (c.refused) {
            const ProcessResult r = RunProcess(argv, "", 10000);
            // A refused path exits with 1, which keeps it apart from the command-line errors that
            // exit with 2.
            EXPECT_EQ(r.exitCode, 1) << c.name;
            EXPECT_NE(r.err.find("cannot make link " + path.string() + ": it exists and is not a symbolic link"),
                      std::string::npos)
                << r.err;
            // The type of the path must not change, and a regular file must keep its text.
            EXPECT_EQ(fs::symlink_status(path).type(), before.type()) << c.name;
            if (fs::is_regular_file(before)) {
                std::ifstream in(path);
                std::string text;
                std::getline(in, text);
                EXPECT_EQ(text, "keep me");
            }
            continue;
        }
        // A stale link is replaced with one that points at the new pseudo-terminal.
        SimProcess sim({"--link", path.string()});
        ASSERT_TRUE(sim.Started()) << sim.Error();
        EXPECT_EQ(fs::read_symlink(path).string(), sim.PtyPath()) << c.name;
        EXPECT_EQ(sim.Stop(), 0);
        // Checking symlink_status instead of following the link means even a dangling leftover
        // link would count as still present.
        EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << c.name;
    }
    fs::remove_all(dir);
}

TEST(SimProcessTest, CommandLine)
{
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* text;  // expected in stdout (exit 0) or stderr
    } cases[] = {
        {{"--help"}, 0, "--line-rate"},
        {{"--bogus"}, 2, "unknown option '--bogus'"},
        {{"--chip", "0xZZ"}, 2, "invalid value '0xZZ' for option '--chip'"},
        {{"--form", "fast"}, 2, "invalid value 'fast'"},
        {{"--nack-chunk"}, 2, "needs a value"},
        {{"--silent-on", "PING"}, 2, "invalid value 'PING' for option '--silent-on'"},
        {{"--reply-latency", "-5"}, 2, "invalid value '-5'"},
        {{"--eflash-size", "0"}, 2, "invalid value '0'"},
        {{"--weak-cells", "snor:0x100"}, 2, "invalid value 'snor:0x100' for option '--weak-cells'"},
        {{"--weak-cells", "flash:0:1"}, 2, "invalid value 'flash:0:1'"},
        {{"--weak-cells", "eflash:0:0"}, 2, "invalid value 'eflash:0:0'"},
        {{"stray"}, 2, "unexpected argument 'stray'"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {QEX_SIM_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // The simulator gets empty input and ten seconds. Every case here ends on its own, either
        // by printing help or by rejecting its arguments.
        const ProcessResult r = RunProcess(argv, "", 10000);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.args[0] << r.err;
        // Help is looked for on stdout; each rejected argument is looked for on stderr.
        const std::string& where = c.exitCode == 0 ? r.out : r.err;
        EXPECT_NE(where.find(c.text), std::string::npos) << where;
    }
}
