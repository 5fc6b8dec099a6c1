// The firmware command protocol against a scripted target on a pty: the
// command packets and the writes.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>

#include "protocol/protocol_fw.h"
#include "common/pty_pair.h"
#include "protocol_fixture.h"
#include "support/byte_source.h"
#include "support/zolk_file.h"

namespace {

// One chunk of a write as the scripted target read it off the line: the header packet decoded from
// the first kPacketBufferSize bytes, and the chunk bytes that followed it.
struct SeenChunk {
    ProtocolPacket header;
    std::vector<uint8_t> data;
};

// The firmware's side of a write data phase of `total` bytes. Each chunk is
// answered with the next reply of the script (CHUNK_ACK once it runs out;
// with stopAtScriptEnd the target then falls silent instead). A CHUNK_ACK
// moves on; NACK + FAIL_CALC_CRC_FILE expects the chunk again; any other
// reply ends the script. After the last chunk the final answer goes out.
void PlayWrite(PtyPair& p, uint32_t total, const std::vector<ProtocolPacket>& replies,
               const ProtocolPacket& finalAnswer, std::vector<SeenChunk>* seen, bool stopAtScriptEnd = false)
{
    // done counts only bytes whose chunk got a CHUNK_ACK, so a refused chunk is read again at the
    // same position; next indexes the script and stops growing once the script is used up.
    uint32_t done = 0;
    size_t next = 0;
    while (done < total) {
        // Every chunk is kChunkSize bytes except the last, which takes the remainder; with the
        // 2048-byte chunks the region cases expect, 5000 bytes go as 2048, 2048 and 904.
        const uint32_t n = std::min(total - done, kChunkSize);
        std::vector<uint8_t> bytes = p.Read(kPacketBufferSize + n);
        // A short read means the host stopped sending or the line went away; the target then
        // returns without a final answer, so the host's own wait or error decides the outcome.
        if (bytes.size() != kPacketBufferSize + n) {
            return;
        }
        seen->push_back({DecodePacket(bytes.data()), {bytes.begin() + kPacketBufferSize, bytes.end()}});
        // Replies beyond the script default to a plain CHUNK_ACK, so an empty script acknowledges
        // every chunk.
        const ProtocolPacket reply = next < replies.size() ? replies[next++] : Packet(CHUNK_ACK);
        p.Write(Wire(reply));
        // With stopAtScriptEnd the target returns right after the last scripted reply, before
        // looking at what it was, so it never answers a chunk the host may still send after giving
        // up.
        if (stopAtScriptEnd && next == replies.size()) {
            return;
        }
        // A CHUNK_ACK advances by the chunk's length; only a NACK whose param[1] is
        // FAIL_CALC_CRC_FILE repeats the chunk without advancing; any other reply returns, so the
        // final answer is never sent.
        if (reply.cmdType == CHUNK_ACK) {
            done += n;
        } else if (!(reply.cmdType == NACK && reply.param[1] == FAIL_CALC_CRC_FILE)) {
            return;
        }
    }
    // Reached only when every byte up to total was acknowledged; the answer carries whatever CRC
    // the test put in, which is what the host's final comparison sees.
    p.Write(Wire(finalAnswer));
}

}  // namespace

using FwTest = ProtocolTest;

// Checks the exact 24 bytes of a FW_PING command and that sending it is followed by exactly one
// 200 ms pause, taken through the replaceable sleep function instead of real time.
TEST_F(FwTest, PingPacketOnTheWireAndThePauseAfterIt)
{
    // Static so the captureless lambda below can reach it; cleared first because a static survives
    // repeated runs of the test.
    static std::vector<uint32_t> pauses;
    pauses.clear();
    SetSleepFunction([](uint32_t ms) { pauses.push_back(ms); });

    ProtocolFW fw(&port);
    const ProtocolPacket ping = fw.MakeCmdPacket(FW_PING);
    ASSERT_TRUE(fw.SendCommand(&ping));

    // The expected wire image: the four given leading bytes, zeros up to 20 bytes, then four
    // trailing bytes, 24 in all.
    std::vector<uint8_t> expected = {0x13, 0x00, 0xAA, 0xAA};
    expected.resize(20, 0);
    expected.insert(expected.end(), {0xFE, 0xC1, 0xDA, 0x3A});
    EXPECT_EQ(pty.Read(24), expected);
    EXPECT_TRUE(pty.ReadUntilQuiet(50, 500).empty());
    EXPECT_EQ(pauses, std::vector<uint32_t>{200});
}

// One command case; the expected packet words come from these fields, with storageCode the value
// expected in param[0].
struct CmdCase {
    const char* name;
    uint32_t code;
    // May be null or a name the protocol does not map; both cases expect storageCode 0.
    const char* storage;
    uint64_t fileOffset;  // where the bytes a write sends lie in its file
    uint32_t size;        // bytes sent or read: param[1]
    uint32_t addr;
    uint32_t storageCode;
};
// Gives gtest the case name to print instead of the raw bytes of the struct.
void PrintTo(const CmdCase& c, std::ostream* os)
{
    *os << c.name;
}

class FwCmdPacketTest : public ProtocolTest, public testing::WithParamInterface<CmdCase> {};

// A write's command carries the size and CRC of exactly the bytes that follow
// it; a read's names the window.
TEST_P(FwCmdPacketTest, WordsOfTheCommand)
{
    const CmdCase& c = GetParam();
    const std::vector<uint8_t> data = Pattern(5000, 7);
    ZOLKFile file;
    ASSERT_TRUE(file.Open(MakeFile("w.bin", data).c_str(), "rb"));
    // The region read from the 5000 pattern bytes, so the CRC the test expects can be computed
    // from the same vector.
    FileRegionSource source(file, c.fileOffset, c.size);

    ProtocolFW fw(&port);
    ProtocolPacket packet;
    // Writes build their command from the file region so size and CRC describe those bytes; reads
    // take only the storage, address and size words.
    if (c.code == WRITE_CMD) {
        packet = fw.MakeSendCmdPacket(c.code, c.storage, c.addr, source);
    } else {
        CommandWords words;
        words.pStorage = c.storage;
        words.address = c.addr;
        words.size = c.size;
        packet = fw.MakeCmdPacket(c.code, words);
    }
    const std::vector<uint8_t> wire = Wire(packet);

    EXPECT_EQ(packet.cmdType, c.code);
    EXPECT_EQ(packet.param[0], c.storageCode);
    EXPECT_EQ(packet.param[1], c.size);
    EXPECT_EQ(packet.param[2], c.addr);
    // Only a write carries a data CRC in param[3]: that of c.size bytes starting at c.fileOffset;
    // a read leaves it 0.
    EXPECT_EQ(packet.param[3], c.code == WRITE_CMD ? Crc(data, c.fileOffset, c.size) : 0u);
    // param[4] is the CRC of the first 20 bytes of the packet's wire form, that is, of every word
    // before it.
    EXPECT_EQ(packet.param[4], CalcCRC(wire.data(), 20, 0));
}

// WriteRestOfFile covers bytes 1000 to 4999, ending exactly at the file's end; WriteOtherStorage
// and ReadNoStorage show that an unmapped name and a null storage both give 0 in param[0].
INSTANTIATE_TEST_SUITE_P(
    Commands, FwCmdPacketTest,
    testing::Values(CmdCase{"WriteRestOfFile", WRITE_CMD, "eflash", 1000, 4000, 0x80002000, STORAGE_EFLASH},
                    CmdCase{"WriteSizedRegion", WRITE_CMD, "snor", 1000, 300, 0x4000, STORAGE_SNOR},
                    CmdCase{"WriteOtherStorage", WRITE_CMD, "flash", 0, 5000, 0, 0},
                    CmdCase{"Read", READ_CMD, "eflash", 0, 0x123, 0x8000, STORAGE_EFLASH},
                    CmdCase{"ReadNoStorage", READ_CMD, nullptr, 0, 4096, 0, 0}),
    [](const testing::TestParamInfo<CmdCase>& info) { return std::string(info.param.name); });

// A write region and the chunk lengths it must produce; size 0 means from offset to the end of the
// file.
struct RegionCase {
    const char* name;
    uint32_t offset;
    uint32_t size;
    std::vector<uint32_t> chunks;
};
void PrintTo(const RegionCase& c, std::ostream* os)
{
    *os << c.name;
}

class FwWriteRegionTest : public ProtocolTest, public testing::WithParamInterface<RegionCase> {};

// Each region goes out in 2048-byte chunks behind headers with the running
// CRC; the first header carries zeros, later ones the words of the last reply.
TEST_P(FwWriteRegionTest, ChunksCarryRunningCrc)
{
    const RegionCase& c = GetParam();
    const std::vector<uint8_t> data = Pattern(5000, 11);
    const std::string path = MakeFile("w.bin", data);
    // The region's length: size 0 takes the rest of the file, e.g. FromOffsetToEnd gives 5000 -
    // 1000 = 4000 bytes.
    const uint32_t total = c.size != 0 ? c.size : static_cast<uint32_t>(data.size()) - c.offset;

    std::vector<SeenChunk> seen;
    RunPeer([&](PtyPair& p) {
        // The empty script acknowledges every chunk and the final ACK carries the correct CRC of
        // the whole region, so the write should succeed.
        PlayWrite(p, total, {}, Packet(ACK, WRITE_CMD, Crc(data, c.offset, total)), &seen);
    });
    // Words of the CHUNK_ACK reply the target sends.
    const auto [ok, out] = SendWrite(&port, path, c.offset, c.size);
    JoinPeer();

    EXPECT_TRUE(ok) << out;
    ASSERT_EQ(seen.size(), c.chunks.size());
    // at is the file position where chunk i's bytes must start, moving on by each expected chunk
    // length.
    uint32_t at = c.offset;
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(seen[i].data.size(), c.chunks[i]);
        EXPECT_TRUE(std::equal(seen[i].data.begin(), seen[i].data.end(), data.begin() + at));
        at += c.chunks[i];
        EXPECT_EQ(seen[i].header.cmdType, ACK);
        // Running CRC: chunk i's header carries the CRC of the region from its start through the
        // end of chunk i; for SizedRegion that is bytes 100 to 2147, then 100 to 2199.
        EXPECT_EQ(seen[i].header.param[0], Crc(data, c.offset, at - c.offset));
        // The default CHUNK_ACK replies carry zero words and the first header has none to copy, so
        // words 1 to 4 stay zero in every header.
        for (int w = 1; w < 5; ++w) {
            EXPECT_EQ(seen[i].header.param[w], 0u);
        }
    }
    EXPECT_NE(out.find("Complete to send file\n"), std::string::npos);
    EXPECT_NE(out.find("Complete to receive ack for cmd(0xAAAA0011(WRITE_CMD))\n"), std::string::npos);
}

// 5000 bytes split as 2048, 2048, 904; a region of exactly 2048 bytes yields one chunk and no
// empty trailing one.
INSTANTIATE_TEST_SUITE_P(Regions, FwWriteRegionTest,
                         testing::Values(RegionCase{"WholeFile", 0, 0, {2048, 2048, 904}},
                                         RegionCase{"FromOffsetToEnd", 1000, 0, {2048, 1952}},
                                         RegionCase{"SizedRegion", 100, 2100, {2048, 52}},
                                         RegionCase{"ExactlyOneChunk", 0, 2048, {2048}}),
                         [](const testing::TestParamInfo<RegionCase>& info) { return std::string(info.param.name); });

// Chunk 0 gets a CHUNK_ACK with words 0x21 to 0x24, chunk 1 a CRC refusal; the default CHUNK_ACK
// then accepts the resent chunk 1 and chunk 2, so four reads cover three chunks.
TEST_F(FwTest, RefusedChunkGoesAgainBehindAHeaderWithTheRefusal)
{
    const std::vector<uint8_t> data = Pattern(5000, 12);
    const std::string path = MakeFile("w.bin", data);
    std::vector<SeenChunk> seen;
    RunPeer([&](PtyPair& p) {
        PlayWrite(p, 5000,
                  {Packet(CHUNK_ACK, 0, 0x21, 0x22, 0x23, 0x24), Packet(NACK, WRITE_CMD, FAIL_CALC_CRC_FILE, 7, 8, 9)},
                  Packet(ACK, WRITE_CMD, Crc(data)), &seen);
    });
    const auto [ok, out] = SendWrite(&port, path, 0, 0);
    JoinPeer();

    EXPECT_TRUE(ok) << out;
    ASSERT_EQ(seen.size(), 4u);
    // The second header carries the words of the CHUNK_ACK reply.
    EXPECT_EQ(seen[1].header.param[1], 0x21u);
    EXPECT_EQ(seen[1].header.param[4], 0x24u);
    // The refused chunk again: same bytes, same CRC, the NACK's words.
    EXPECT_EQ(seen[2].data, seen[1].data);
    EXPECT_EQ(seen[2].header.cmdType, ACK);
    // The refused chunk was not counted, so the running CRC in param[0] is the same as the first
    // time.
    EXPECT_EQ(seen[2].header.param[0], seen[1].header.param[0]);
    EXPECT_EQ(seen[2].header.param[1], FAIL_CALC_CRC_FILE);
    EXPECT_EQ(seen[2].header.param[2], 7u);
    // The last chunk is 5000 - 2 * 2048 = 904 bytes.
    EXPECT_EQ(seen[3].data.size(), 904u);
}

class FwWriteRefusalBoundTest : public ProtocolTest, public testing::WithParamInterface<int> {};

// Chunk 0 is acknowledged, then chunk 1 at byte 2048 is refused the given number of times in a
// row; the parameters sit on either side of kMaxChunkRetries.
TEST_P(FwWriteRefusalBoundTest, RefusalsInARowAreBounded)
{
    const int refusals = GetParam();
    // Within the bound, the next send of chunk 1 gets the default CHUNK_ACK and the 3000-byte
    // write completes.
    const bool fits = refusals <= static_cast<int>(kMaxChunkRetries);
    const std::vector<uint8_t> data = Pattern(3000, 13);
    const std::string path = MakeFile("w.bin", data);
    std::vector<ProtocolPacket> script{Packet(CHUNK_ACK)};
    script.insert(script.end(), refusals, Packet(NACK, WRITE_CMD, FAIL_CALC_CRC_FILE));
    std::vector<SeenChunk> seen;
    // Past the bound the target falls silent after the last refusal, so ending the write is left
    // to the host.
    RunPeer([&](PtyPair& p) { PlayWrite(p, 3000, script, Packet(ACK, WRITE_CMD, Crc(data)), &seen, !fits); });
    const auto [ok, out] = SendWrite(&port, path, 0, 0);
    JoinPeer();

    EXPECT_EQ(ok, fits) << out;
    if (fits) {
        // Chunk 0, every refused send of chunk 1, and the accepted one.
        EXPECT_EQ(seen.size(), static_cast<size_t>(refusals) + 2);
    } else {
        // Chunk 0 and the refused sends only; the host gives up and names the byte and the count.
        EXPECT_EQ(seen.size(), static_cast<size_t>(refusals) + 1);
        EXPECT_NE(out.find("Chunk at byte 2048 refused 17 times in a row\n"), std::string::npos) << out;
    }
}

INSTANTIATE_TEST_SUITE_P(Bound, FwWriteRefusalBoundTest, testing::Values(16, 17));

// A NACK with INVALID_CMD ends the peer after the first chunk; the host must fail, say where, and
// dump the reply packet word by word.
TEST_F(FwTest, NackForAnotherReasonEndsTheWriteWithADump)
{
    const std::vector<uint8_t> data = Pattern(5000, 14);
    const std::string path = MakeFile("w.bin", data);
    std::vector<SeenChunk> seen;
    RunPeer([&](PtyPair& p) { PlayWrite(p, 5000, {Packet(NACK, WRITE_CMD, INVALID_CMD)}, Packet(ACK), &seen); });
    const auto [ok, out] = SendWrite(&port, path, 0, 0);
    JoinPeer();

    EXPECT_FALSE(ok);
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_NE(out.find("[ProtocolFW::SendFile:"), std::string::npos);
    EXPECT_NE(out.find("Failed to send file\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[ProtocolFW::DumpPacket:"), std::string::npos);
    // Each word is printed in hex with its defined name, or Unknown define when the value has
    // none.
    EXPECT_NE(out.find("Dump Packet\n\tCmd type : 0xFFFF0011(NACK)\n\tParam0 : 0xAAAA0011(WRITE_CMD)\n"
                       "\tParam1 : 0xFFFF0101(INVALID_CMD)\n\tParam2 : 0x0(Unknown define)\n"
                       "\tParam3 : 0x0(Unknown define)\n\tParam4 : 0x0(Unknown define)\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Complete to send file"), std::string::npos);
}

// attribute is the console attribute expected right before the CRC line, one value for a match and
// another for a mismatch.
struct FinalCrcCase {
    const char* name;
    uint32_t flip;  // xor applied to the right CRC in the final answer
    bool ok;
    uint16_t attribute;
};
void PrintTo(const FinalCrcCase& c, std::ostream* os)
{
    *os << c.name;
}

class FwFinalCrcTest : public ProtocolTest, public testing::WithParamInterface<FinalCrcCase> {};

TEST_P(FwFinalCrcTest, FinalCrcComparedWithTheRegion)
{
    const FinalCrcCase& c = GetParam();
    const std::vector<uint8_t> data = Pattern(3000, 15);
    const std::string path = MakeFile("w.bin", data);
    // The CRC of the 1000 bytes from offset 500, the region written below.
    const uint32_t right = Crc(data, 500, 1000);
    std::vector<SeenChunk> seen;
    RunPeer([&](PtyPair& p) { PlayWrite(p, 1000, {}, Packet(ACK, WRITE_CMD, right ^ c.flip), &seen); });
    // Terminal output is forced so attribute sequences are written and can be checked.
    ConsoleForceTerminal(1);
    const std::string colour = AttributeSequence(c.attribute);
    const auto [ok, out] = SendWrite(&port, path, 500, 1000);
    JoinPeer();

    EXPECT_EQ(ok, c.ok);
    char text[80];
    // Both CRCs in lower-case hex as %x prints them; in Mismatch the received value differs in bit
    // 8.
    std::snprintf(text, sizeof(text), "Receved CRC : %x, Calculated CRC : %x\n", right ^ c.flip, right);
    EXPECT_NE(out.find(text), std::string::npos) << out;
    EXPECT_EQ(AttributeBefore(out, text), colour);
}

INSTANTIATE_TEST_SUITE_P(Crc, FwFinalCrcTest,
                         testing::Values(FinalCrcCase{"Match", 0, true, 7},
                                         FinalCrcCase{"Mismatch", 0x100, false, 12}),
                         [](const testing::TestParamInfo<FinalCrcCase>& info) { return std::string(info.param.name); });

// The peer takes the header and first chunk, then closes its side; the write must fail on the lost
// line.
TEST_F(FwTest, HangUpInTheMiddleOfAWriteEndsIt)
{
    const std::string path = MakeFile("w.bin", Pattern(5000, 16));
    RunPeer([](PtyPair& p) {
        p.Read(kPacketBufferSize + kChunkSize);
        p.CloseMaster();
    });
    Outcome r;
    r = SendWrite(&port, path, 0, 0);
    const auto& [ok, out] = r;

    EXPECT_FALSE(ok);
    // The hang-up ended it, not the silence bound.
    EXPECT_NE(out.find("Serial line is gone - "), std::string::npos) << out;
}

TEST_F(FwTest, TargetFallingSilentInTheMiddleOfAWriteEndsIt)
{
    // A short silence bound keeps the test quick; the expected message names this value.
    ZolkProtocol::SetSilenceLimitMs(300);
    const std::string path = MakeFile("w.bin", Pattern(5000, 17));
    std::promise<void> released;
    std::shared_future<void> release = released.get_future().share();
    // The peer reads the first chunk and then waits on the shared future, keeping the line open
    // without answering.
    RunPeer([release](PtyPair& p) {
        p.Read(kPacketBufferSize + kChunkSize);
        release.wait();  // keeps the line open, says nothing
    });
    const auto [ok, out] = SendWrite(&port, path, 0, 0);
    // Released only after SendWrite returned, so the line stayed open for the whole wait.
    released.set_value();

    EXPECT_FALSE(ok);
    // Byte 0 of 5000 marks the first chunk as the one left unanswered.
    EXPECT_NE(out.find("No reply to the chunk at byte 0 of 5000 for 300 ms - the board stopped answering\n"),
              std::string::npos)
        << out;
}

// Each case must fail before a byte reaches the line: a region running past the end (4000 + 2000 >
// 5000, or offset 6000), a region that resolves to nothing (offset 5000 to the end, or an empty
// file), and a file that does not exist.
TEST_F(FwTest, RegionPastTheEndIsRefusedBeforeAnythingIsSent)
{
    const std::string path = MakeFile("w.bin", Pattern(5000, 18));
    const std::string empty = MakeFile("empty.bin", {});
    struct {
        std::string file;
        uint32_t offset;
        uint32_t size;
        std::string message;
    } cases[] = {
        {path, 4000, 2000, "Write region(offset 4000, size 2000) runs past the end of " + path + " (5000 bytes)\n"},
        {path, 6000, 10, "Write region(offset 6000, size 10) runs past the end of " + path + " (5000 bytes)\n"},
        {path, 5000, 0, "Write region(offset 5000, size 0) of " + path + " is empty (5000 bytes)\n"},
        {empty, 0, 0, "Write region(offset 0, size 0) of " + empty + " is empty (0 bytes)\n"},
        {PathOf("missing.bin"), 0, 0, "Failed to open file - " + PathOf("missing.bin") + "\n"},
    };
    ProtocolFW fw(&port);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        testing::internal::CaptureStdout();
        const bool ok = fw.SendFileAndRecvRes(c.file.c_str(), WRITE_CMD, c.offset, c.size);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(ok);
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        // Nothing reached the line for this case.
        EXPECT_TRUE(pty.ReadUntilQuiet(50, 500).empty());
    }
}
