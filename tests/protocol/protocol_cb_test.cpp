// The boot protocol, and the answer checks both protocols share, against a
// scripted target on a pty.
#include <chrono>
#include <regex>
#include <thread>

#include "protocol/protocol_cb.h"
#include "protocol/protocol_fw.h"
#include "common/output_capture.h"
#include "common/pty_pair.h"
#include "protocol_fixture.h"
#include "support/byte_source.h"
#include "support/zolk_file.h"
#include "target/zolk_qex.h"

using CbTest = ProtocolTest;

// The target refuses the first start packet by acknowledging a different command, then accepts the
// second and sends loose text after its answer. So the host must retry with an identical packet
// and then drain that text.
TEST_F(CbTest, StartPacketOnTheWireAndARefusedAnswer)
{
    std::vector<std::vector<uint8_t>> sent;
    RunPeer([&](PtyPair& p) {
        // The cap of 40 bounds the script. A short read, when the host stops sending or the line
        // closes, ends the script early.
        for (int attempt = 0; attempt < 40; ++attempt) {
            std::vector<uint8_t> bytes = p.Read(16);
            if (bytes.size() != 16) {
                return;
            }
            sent.push_back(bytes);
            if (attempt == 0) {
                // An ACK whose param names RECEIVE_HSM_CMD instead of START_CMD does not match the
                // start command, so the host counts a retry and sends the start packet again.
                p.Write(Wire(Packet(ACK, RECEIVE_HSM_CMD), 16));  // ACK for something else: refused
                continue;
            }
            // The accepted answer is the 16-byte ACK for START_CMD followed directly by unframed
            // text. Taking up the answer must also take up that text, or it would sit on the line
            // ahead of the next packet.
            std::vector<uint8_t> answer = Wire(Packet(ACK, START_CMD), 16);
            const std::string trailer = "boot rom says hello";
            answer.insert(answer.end(), trailer.begin(), trailer.end());
            p.Write(answer);
            return;
        }
    });
    ProtocolCB cb(&port);
    testing::internal::CaptureStdout();
    const bool ok = cb.StartQEXZOLK();
    const std::string out = testing::internal::GetCapturedStdout();
    // Joining the peer before reading `sent` ensures the script has finished appending every
    // packet it read.
    JoinPeer();

    EXPECT_TRUE(ok) << out;
    ASSERT_GE(sent.size(), 2u);
    // Every start packet is these four fixed bytes, zero-padded to 16. The loop below therefore
    // checks that the retry resends exactly the same bytes.
    std::vector<uint8_t> expected = {0x5A, 0x4F, 0x4C, 0x4B};
    expected.resize(16, 0);
    for (const auto& packet : sent) {
        EXPECT_EQ(packet, expected);
    }
    // The count's line ends before the next message.
    EXPECT_NE(out.find("Retry : 0\n[ProtocolCB::StartQEXZOLK:"), std::string::npos) << out;
    EXPECT_NE(out.find("Complete to receive start res\n"), std::string::npos);
    // The boot ROM's chatter after its answer was taken up.
    uint8_t rest[64];
    uint32_t got = 0;
    // A 1 ms read that returns no bytes shows that StartQEXZOLK consumed the trailer along with
    // the answer.
    EXPECT_TRUE(port.ReadDataTimeout(rest, sizeof(rest), &got, 1));
    EXPECT_EQ(got, 0u);
}

// The boot ROM's banner after its start answer, in pieces: a piece that comes
// after the pause (a slow adapter, a loaded machine) is dropped too, not read
// as the answer to the HSM image's announcement. The boot load then goes on
// without a second handshake.
TEST_F(CbTest, LateBannerIsNotTakenForTheNextAnswer)
{
    // Each case splits the banner into pieces and sleeps gapMs before every piece after the first.
    // For example, "its end 60 ms late" writes "QEX BOOT ", waits 60 ms, then writes "ROM
    // 1.0\r\n".
    const struct {
        const char* name;
        std::vector<std::string> pieces;  // the banner as the line hands it over
        int gapMs;                        // before each piece after the first
    } cases[] = {
        {"with the answer", {"QEX BOOT ROM 1.0\r\n"}, 0},
        {"its end 60 ms late", {"QEX BOOT ", "ROM 1.0\r\n"}, 60},
        {"in three pieces 40 ms apart", {"QEX ", "BOOT ROM", " 1.0\r\n"}, 40},
    };
    // The HSM file is 0x12000 (73728) bytes and the firmware file is 64 bytes. The images the host
    // announces are taken from these two files.
    const std::string hsm = MakeFile("hsm.bin", Pattern(0x12000, 5));
    const std::string zolk = MakeFile("zolk.rom", Pattern(64, 6));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> announced;
        RunPeer([&](PtyPair& p) {
            if (p.Read(kCbPacketSize).size() != kCbPacketSize) {
                return;
            }
            p.Write(Wire(Packet(ACK, START_CMD), kCbPacketSize));
            for (size_t i = 0; i < c.pieces.size(); ++i) {
                if (i > 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(c.gapMs));
                }
                p.Write(c.pieces[i].data(), c.pieces[i].size());
            }
            // The script expects the HSM announcement first and the firmware announcement second.
            // If the host had taken banner bytes as an answer, it would fall out of step and the
            // wrong code would arrive here.
            for (const uint32_t code : {RECEIVE_HSM_CMD, RECEIVE_ZOLK_CMD}) {
                const ProtocolPacket announcement = ReadPacket(p, kCbPacketSize);
                announced.push_back(announcement.cmdType);
                if (announcement.cmdType != code) {
                    p.CloseMaster();  // not what a boot ROM takes: the host sees the line go
                    return;
                }
                // The first ACK accepts the announcement, then param[0] bytes of image are read.
                // The second ACK serves as the final answer for that image.
                p.Write(Wire(Packet(ACK, code), kCbPacketSize));
                p.Read(announcement.param[0]);
                p.Write(Wire(Packet(ACK, code), kCbPacketSize));
            }
        });
        ZOLK_QEX qex(&port, BuildForm {0});
        testing::internal::CaptureStdout();
        const bool ok = qex.LoadZolkFW(hsm.c_str(), zolk.c_str());
        const std::string out = testing::internal::GetCapturedStdout();
        JoinPeer();

        EXPECT_TRUE(ok) << out;
        // Both codes, in order, show that the host neither repeated the handshake nor read
        // leftover banner as an answer.
        EXPECT_EQ(announced, (std::vector<uint32_t>{RECEIVE_HSM_CMD, RECEIVE_ZOLK_CMD})) << out;
        EXPECT_NE(out.find("Complete to load ZOLK F/W"), std::string::npos) << out;
        if (HasFailure()) {
            break;  // the line is gone: the later cases would only repeat this one's failure
        }
    }
}

// A silent boot ROM: the count runs 0 to 30 on one line of a terminal, then
// the prompt. Off a terminal, where the carriage returns would glue the
// counts into one line, only the last count is written, as a line.
TEST_F(CbTest, SilentBootRomGetsTheResetPrompt)
{
    // On a terminal each count starts with a carriage return, so counts 0 through 30 overwrite one
    // another on a single line. The newline comes only after the last count.
    std::string onTerminal;
    for (int i = 0; i <= 30; ++i) {
        onTerminal += "\rRetry : " + std::to_string(i);
    }
    const struct {
        int terminal;
        std::string counts;
    } modes[] = {{1, onTerminal + "\n"}, {0, "Retry : 30\n"}};
    for (const auto& mode : modes) {
        SCOPED_TRACE(mode.terminal == 1 ? "terminal" : "pipe");
        // Forcing the terminal mode fixes which output shape the host chooses, whatever stdout
        // really is under the test runner.
        ConsoleForceTerminal(mode.terminal);
        // No peer script runs, so every start packet goes unanswered and all 31 attempts are made.
        ProtocolCB cb(&port);
        testing::internal::CaptureStdout();
        const bool ok = cb.StartQEXZOLK();
        const std::string out = testing::internal::GetCapturedStdout();

        EXPECT_FALSE(ok);
        const size_t at = out.find(mode.counts);
        ASSERT_NE(at, std::string::npos) << out;
        EXPECT_EQ(CountOf(out, "Retry : "), mode.terminal == 1 ? 31u : 1u) << out;
        const size_t prompt = out.find("Please reset target board and retry zolk\n");
        EXPECT_NE(prompt, std::string::npos);
        // The prompt must come after the counts, not in the middle of them.
        EXPECT_GT(prompt, at);
        // The 31 attempts of 16 bytes each make 496 bytes on the pty. Draining them also leaves
        // the line empty for the next mode.
        EXPECT_EQ(pty.ReadUntilQuiet(50, 2000).size(), 31u * 16u);
    }
}

// A board that is never reset: the count and the prompt come for three
// rounds, then one line says the handshake goes on, and nothing more is
// printed; the error a report would carry holds the prompt once.
TEST_F(CbTest, RepeatedRoundsAreCapped)
{
    // All five rounds use the same ProtocolCB and a single capture, so the cap is observed across
    // rounds rather than within one.
    ProtocolCB cb(&port);
    testing::internal::CaptureStdout();
    for (int round = 0; round < 5; ++round) {
        EXPECT_FALSE(cb.StartQEXZOLK()) << round;
    }
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string prompt = "Please reset target board and retry zolk\n";
    // Only the first three rounds print the prompt and the final count. Rounds four and five add
    // nothing except the single still-waiting line.
    EXPECT_EQ(CountOf(out, prompt), 3u) << out;
    EXPECT_EQ(CountOf(out, "Retry : 30\n"), 3u) << out;
    const std::string still =
        "Still waiting for the boot ROM - the lines above are not repeated; reset the board, or press Ctrl-C to stop\n";
    ASSERT_EQ(CountOf(out, still), 1u) << out;
    EXPECT_GT(out.find(still), out.rfind(prompt));
    // Searching from the still-waiting line onward finds no retry count, so later rounds print no
    // count at all.
    EXPECT_EQ(out.find("Retry", out.find(still)), std::string::npos) << out;
    // The error text is the prompt without its newline, recorded once even though three rounds
    // printed it.
    EXPECT_EQ(ZOLKLogger::GetInstance()->LastErrorText(), "Please reset target board and retry zolk");
    // Every round still asked the boot ROM.
    EXPECT_EQ(pty.ReadUntilQuiet(50, 2000).size(), 5u * 31u * 16u);
}

// The fields offset and imageSize select the region of a fileSize-byte file that the announcement
// describes.
struct AnnounceCase {
    const char* name;
    uint32_t code;
    size_t fileSize;
    uint64_t offset;
    uint32_t imageSize;
};
// PrintTo makes gtest print the case name in failure messages instead of the struct's raw bytes.
void PrintTo(const AnnounceCase& c, std::ostream* os)
{
    *os << c.name;
}

class CbAnnounceTest : public ProtocolTest, public testing::WithParamInterface<AnnounceCase> {};

TEST_P(CbAnnounceTest, AnnouncementCarriesTheImageSizeAndCrc)
{
    const AnnounceCase& c = GetParam();
    const std::vector<uint8_t> data = Pattern(c.fileSize, 31);
    ZOLKFile file;
    ASSERT_TRUE(file.Open(MakeFile("image.bin", data).c_str(), "rb"));
    // The source covers only bytes [offset, offset + imageSize). In the Hsm case that is
    // 0x2000..0x12000 of a 0x12064-byte file, leaving 100 bytes past the region.
    FileRegionSource source(file, c.offset, c.imageSize);

    ProtocolCB cb(&port);
    // With no extra params, the size and CRC in the packet must come from the source.
    const ProtocolPacket packet = cb.MakeSendCmdPacket(c.code, nullptr, 0, source);
    ASSERT_TRUE(cb.SendCommand(&packet));
    const std::vector<uint8_t> wire = pty.Read(16);
    // Nothing after the 16 bytes shows that announcing sends the packet alone, without any image
    // data.
    EXPECT_TRUE(pty.ReadUntilQuiet(50, 500).empty());  // 16 bytes only
    ASSERT_EQ(wire.size(), 16u);
    // The packet is four little-endian words: code, region size, CRC of the region, then the CRC
    // (seed 0) of the first 12 bytes.
    EXPECT_EQ(GetLE32(wire.data()), c.code);
    EXPECT_EQ(GetLE32(wire.data() + 4), c.imageSize);
    EXPECT_EQ(GetLE32(wire.data() + 8), Crc(data, c.offset, c.imageSize));
    EXPECT_EQ(GetLE32(wire.data() + 12), CalcCRC(wire.data(), 12, 0));
}

INSTANTIATE_TEST_SUITE_P(
    Images, CbAnnounceTest,
    testing::Values(AnnounceCase{"Hsm", RECEIVE_HSM_CMD, 0x2000 + 0x10000 + 100, 0x2000, 0x10000},
                    AnnounceCase{"ZolkFirmware", RECEIVE_ZOLK_CMD, 10, 0, 10}),
    [](const testing::TestParamInfo<AnnounceCase>& info) { return std::string(info.param.name); });

struct ImageCase {
    const char* name;
    size_t fileSize;
    uint32_t offset;
    uint32_t size;
    uint32_t answerCode;  // param[0] of the boot ROM's final answer
    bool ok;
};
void PrintTo(const ImageCase& c, std::ostream* os)
{
    *os << c.name;
}

class CbImageTest : public ProtocolTest, public testing::WithParamInterface<ImageCase> {};

// The image goes out raw in writes of at most 4 bytes; the progress line
// advances by the bytes that have left the port (a pseudo-terminal holds
// none back), asked for at the first write, every 64 bytes and at the end.
TEST_P(CbImageTest, ImageBytesThenTheFinalAnswer)
{
    const ImageCase& c = GetParam();
    const std::vector<uint8_t> data = Pattern(c.fileSize, 32);
    const std::string path = MakeFile("fw.bin", data);
    // For example, TenByteFirmware gives 10 - 0 = 10 bytes, and RegionOfAFile gives 20 bytes,
    // which are bytes 8..27 of the 40-byte file.
    const uint32_t total = c.size != 0 ? c.size : static_cast<uint32_t>(c.fileSize) - c.offset;
    std::vector<uint8_t> received;
    RunPeer([&](PtyPair& p) {
        // The peer reads exactly the image bytes, with no announcement packet, then answers with
        // answerCode in param[0].
        received = p.Read(total);
        p.Write(Wire(Packet(ACK, c.answerCode), 16));
    });
    ProtocolCB cb(&port);
    testing::internal::CaptureStdout();
    const bool ok = cb.SendFileAndRecvRes(path.c_str(), RECEIVE_ZOLK_CMD, c.offset, c.size);
    const std::string out = testing::internal::GetCapturedStdout();
    JoinPeer();

    EXPECT_EQ(ok, c.ok) << out;
    EXPECT_EQ(received, std::vector<uint8_t>(data.begin() + c.offset, data.begin() + c.offset + total));
    EXPECT_TRUE(pty.ReadUntilQuiet(50, 500).empty());
    // The send is reported complete even in the case whose final answer is then refused.
    EXPECT_NE(out.find("Complete to send file\n"), std::string::npos);

    std::vector<uint32_t> counts;
    // The regex collects each "] N/total" progress count so the order of the counts can be
    // compared.
    const std::regex picture("\\] (\\d+)/" + std::to_string(total));
    for (auto it = std::sregex_iterator(out.begin(), out.end(), picture); it != std::sregex_iterator(); ++it) {
        counts.push_back(static_cast<uint32_t>(std::stoul((*it)[1])));
    }
    // All three cases whose image is 10 bytes, including the refused one, check this: 4 after the
    // first write, then 10 at the end.
    if (total == 10) {
        // Off a terminal only a new percent is drawn, so every count shows.
        EXPECT_EQ(counts, (std::vector<uint32_t>{4, 10}));
    }
    // An answer naming RECEIVE_HSM_CMD (0xFFFF0000) for a firmware send fails the check. The boot
    // dump then stops at Param2.
    if (!c.ok) {
        EXPECT_NE(out.find("Invalid cmd of res(0xFFFF0000(RECEIVE_HSM_CMD))\n"), std::string::npos) << out;
        EXPECT_NE(out.find("[ProtocolCB::DumpPacket:"), std::string::npos);
        EXPECT_NE(out.find("\tParam2 : "), std::string::npos);
        EXPECT_EQ(out.find("\tParam3 : "), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Images, CbImageTest,
                         testing::Values(ImageCase{"TenByteFirmware", 10, 0, 0, RECEIVE_ZOLK_CMD, true},
                                         ImageCase{"RegionOfAFile", 40, 8, 20, RECEIVE_ZOLK_CMD, true},
                                         ImageCase{"AnswerNamesAnotherImage", 10, 0, 0, RECEIVE_HSM_CMD, false}),
                         [](const testing::TestParamInfo<ImageCase>& info) { return std::string(info.param.name); });

TEST_F(CbTest, ImageRegionPastTheEndIsRefusedBeforeAnythingIsSent)
{
    const std::string path = MakeFile("hsm.bin", Pattern(0x2000 + 100, 33));
    ProtocolCB cb(&port);
    testing::internal::CaptureStdout();
    // Offset 8192 plus size 65536 ends at 73728, far past the 8292-byte file, so the region check
    // fails.
    const bool ok = cb.SendFileAndRecvRes(path.c_str(), RECEIVE_HSM_CMD, 0x2000, 0x10000);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(ok);
    EXPECT_NE(out.find("[CheckFileRegion:"), std::string::npos);
    EXPECT_NE(out.find("Write region(offset 8192, size 65536) runs past the end of " + path + " (8292 bytes)\n"),
              std::string::npos)
        << out;
    // An empty pty shows that the region was refused before any byte was written.
    EXPECT_TRUE(pty.ReadUntilQuiet(50, 500).empty());
}

// The lists present and absent hold substrings that must, or must not, appear in the host's
// printed output.
struct AnswerCase {
    const char* name;
    bool boot;
    uint32_t cmd;
    bool silent;  // the target sends nothing: the read times out with zeros
    ProtocolPacket answer;
    bool ok;
    std::vector<std::string> present;
    std::vector<std::string> absent;
};
void PrintTo(const AnswerCase& c, std::ostream* os)
{
    *os << c.name;
}

class AnswerTest : public ProtocolTest, public testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerTest, AnswerIsCheckedAgainstTheCommand)
{
    const AnswerCase& c = GetParam();
    // The short time-outs of the firmware ping: a silent target yields zeros.
    ASSERT_TRUE(port.SetCommunicationTimeouts(10, 10, 10, 10, 10));
    // Boot packets and firmware packets have different sizes, so the answer is framed for the
    // protocol under test.
    const uint32_t size = c.boot ? kCbPacketSize : kFwPacketSize;
    if (!c.silent) {
        // The answer is written before the call, so it is already waiting in the pty when
        // RecvResPacket reads.
        pty.Write(Wire(c.answer, size));
    }
    ProtocolFW fw(&port);
    ProtocolCB cb(&port);
    ZolkProtocol& protocol = c.boot ? static_cast<ZolkProtocol&>(cb) : static_cast<ZolkProtocol&>(fw);
    // Pre-filling res with nonzero values shows that the call overwrites cmdType. In silent cases
    // the timed-out read leaves 0.
    ProtocolPacket res = Packet(1, 2, 3, 4, 5, 6);
    testing::internal::CaptureStdout();
    const bool ok = protocol.RecvResPacket(c.cmd, &res, 100);
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(res.cmdType, c.silent ? 0u : c.answer.cmdType);
    for (const std::string& text : c.present) {
        EXPECT_NE(out.find(text), std::string::npos) << text << "\n--- in ---\n" << out;
    }
    for (const std::string& text : c.absent) {
        EXPECT_EQ(out.find(text), std::string::npos) << text << "\n--- in ---\n" << out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerTest,
    testing::Values(
        AnswerCase{"FwAccepted", false, WRITE_CMD, false, Packet(ACK, WRITE_CMD, 0x99), true,
                   {"[ProtocolFW::CheckResPacket:", "Complete to receive ack for cmd(0xAAAA0011(WRITE_CMD))\n"},
                   {"Dump Packet", "Receved CRC"}},
        AnswerCase{"FwWrongCommand", false, WRITE_CMD, false, Packet(ACK, READ_CMD), false,
                   {"Invalid cmd of res(0xAAAA0012(READ_CMD))\n", "[ProtocolFW::DumpPacket:",
                    "\tCmd type : 0xFFFF0010(ACK)\n", "\tParam4 : 0x0(Unknown define)\n"},
                   {"Received NACK"}},
        AnswerCase{"FwNack", false, WRITE_CMD, false, Packet(NACK, WRITE_CMD, FAIL_CALC_CRC_FILE), false,
                   {"Received NACK\n", "\tParam1 : 0xFFFF0100(FAIL_CALC_CRC_FILE)\n"},
                   {"Invalid cmd"}},
        AnswerCase{"FwUnknown", false, LOW_FORMAT_CMD, false, Packet(CHUNK_ACK, LOW_FORMAT_CMD), false,
                   {"Unknown response\n", "\tCmd type : 0xFFFF0012(Unknown define)\n",
                    "\tParam0 : 0xAAAA0015(LOW_FORMAT_CMD)\n"},
                   {}},
        AnswerCase{"FwTimedOutZeros", false, STORAGE_INFO_CMD, true, {}, false,
                   {"Invalid cmd of res(0x0(Unknown define))\n", "\tCmd type : 0x0(Unknown define)\n"},
                   {}},
        AnswerCase{"FwPingRefusedSilently", false, FW_PING, true, {}, false, {}, {"Invalid", "Dump", "NACK"}},
        AnswerCase{"FwPingNackSilently", false, FW_PING, false, Packet(NACK, FW_PING), false, {}, {"NACK", "Dump"}},
        AnswerCase{"CbPingReported", true, FW_PING, true, {}, false,
                   {"[ProtocolCB::CheckResPacket:", "Invalid cmd of res(0x0(Unknown define))\n",
                    "[ProtocolCB::DumpPacket:", "\tParam2 : 0x0(Unknown define)\n"},
                   {"\tParam3"}},
        AnswerCase{"CbNack", true, RECEIVE_HSM_CMD, false, Packet(NACK, RECEIVE_HSM_CMD, INVALID_CMD), false,
                   {"Received NACK\n", "Dump Packet\n\tCmd type : 0xFFFF0011(NACK)\n\tParam0 : 0xFFFF0000(RECEIVE_HSM_CMD)\n"
                                       "\tParam1 : 0xFFFF0101(INVALID_CMD)\n\tParam2 : 0x0(Unknown define)\n"},
                   {"\tParam3"}}),
    [](const testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

TEST_F(CbTest, OnlyTheFirmwareComparesTheCrcOfAnAnswer)
{
    ProtocolFW fw(&port);
    ProtocolCB cb(&port);
    const ProtocolPacket answer = Packet(ACK, WRITE_CMD, 0x1234);
    const uint32_t expected = 0x4321;
    testing::internal::CaptureStdout();
    // The firmware compares param[1] (0x1234) with the expected CRC (0x4321), fails, and prints
    // both values in hex without a prefix.
    EXPECT_FALSE(fw.CheckResPacket(&answer, WRITE_CMD, &expected));
    // The boot check passes the same answer regardless of the expected CRC.
    EXPECT_TRUE(cb.CheckResPacket(&answer, WRITE_CMD, &expected));
    // A null answer fails with the "[ERROR] pRes == NULL" line.
    EXPECT_FALSE(fw.CheckResPacket(nullptr, WRITE_CMD, nullptr));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Receved CRC : 1234, Calculated CRC : 4321\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[ERROR] pRes == NULL\n"), std::string::npos);

    char text[32];
    // CHUNK_ACK has no name in the table, so it reads as "Unknown define".
    EXPECT_STREQ(ZolkProtocol::DefineToString(CHUNK_ACK, text), "Unknown define");
    EXPECT_STREQ(ZolkProtocol::DefineToString(FAIL_CALC_CRC_FILE, text), "FAIL_CALC_CRC_FILE");
}

TEST_F(CbTest, HangUpWhileWaitingForAnAnswerEndsTheWait)
{
    // The peer sends nothing and closes the master after 100 ms, so the host sees a hang-up rather
    // than a timeout.
    RunPeer([](PtyPair& p) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        p.CloseMaster();
    });
    ProtocolCB cb(&port);
    bool ok = true;
    testing::internal::CaptureStdout();
    ok = cb.RecvResPacket(RECEIVE_ZOLK_CMD, nullptr, 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(ok);
    // The hang-up ended it, not the silence bound.
    EXPECT_NE(out.find("Serial line is gone - waiting for the answer to RECEIVE_ZOLK_CMD\n"), std::string::npos) << out;
}
