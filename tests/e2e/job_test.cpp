// Job files: several writes, verifies and dumps on one board in one run, with
// one boot load and one pair of queries, and a report that lists every step.
#include "common/image_builder.h"
#include "common/json_check.h"
#include "e2e/e2e_fixture.h"

namespace e2e {
namespace {

// "kind storage result" of each step of a report.
std::vector<std::string> StepTexts(const Json& doc)
{
    std::vector<std::string> texts;
    for (const Json& step : doc["steps"]) {
        const Json& storage = step["storage"];
        texts.push_back(step["kind"].get<std::string>() + " " + (storage.is_null() ? "-" : storage.get<std::string>()) + " " +
                        step["result"].get<std::string>());
    }
    return texts;
}

size_t CountPackets(const std::vector<std::string>& packets, const std::string& name)
{
    return static_cast<size_t>(std::count(packets.begin(), packets.end(), name));
}

// A board fresh from reset: the job boots it once, writes an image into
// eflash (read back piece by piece) and a raw file into a snor window,
// compares the window again without writing, and dumps eflash.
TEST(E2EJob, BootLoadTwoStoragesVerifyAndDumpInOneRun)
{
    Fixture fx;
    const fs::path trace = fx.Dir() / "trace.jsonl";
    ASSERT_TRUE(fx.StartSim(BoardArgs(false, {"--trace", trace.string()})));
    const std::string zolk = fx.MakeFile("zolk.bin", Pattern(kZolkImageSize, 81));
    const std::string hsm = fx.MakeFile("hsm.bin", Pattern(kHsmFileSize, 82));
    const std::vector<ImageBlock> boot = {{0x10000000, Pattern(3000, 83)}, {0x10002000, Pattern(100, 84)}};
    WriteText(fx.Work() / "boot.hex", BuildIntelHex(boot));
    const Bytes data = Pattern(5000, 85);
    fx.MakeFile("data.bin", data);
    // The job lies in a folder of its own: its paths are relative to it.
    fs::create_directory(fx.Work() / "jobs");
    const std::string job = (fx.Work() / "jobs" / "board.toml").string();
    WriteText(job, R"(# one board
[[step]]
write = "../boot.hex"
storage = "eflash"
image-base = "0x10000000"
verify = true

[[step]]
write = "../data.bin"
storage = "snor"
addr = 16

[[step]]
verify = "../data.bin"
storage = "snor"
addr = "0x10"

[[step]]
read = "../eflash-head.bin"
storage = "eflash"
size = 16
)");
    const std::string report = fx.Path("report.json");
    const ProcessResult r =
        fx.Run({"--zolk", zolk, "--hsm", hsm, "--job", job, "--report", report});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Step 1 of 4 (line 2): write "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("boot.hex (Intel HEX, 2 pieces, 3100 bytes) into eflash, verified\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Complete ZOLK\n"), std::string::npos) << r.out;

    // The storage holds what the steps wrote, and the dump what eflash holds.
    const Bytes eflash = ReadAll(fx.Eflash());
    const Bytes snor = ReadAll(fx.Snor());
    EXPECT_TRUE(Slice(eflash, 0, 3000) == boot[0].bytes);
    EXPECT_TRUE(AllErased(eflash, 3000, 0x2000 - 3000));
    EXPECT_TRUE(Slice(eflash, 0x2000, 100) == boot[1].bytes);
    EXPECT_TRUE(AllErased(snor, 0, 16 * 512));
    EXPECT_TRUE(Slice(snor, 16 * 512, data.size()) == data);
    EXPECT_TRUE(ReadAll(fx.Path("eflash-head.bin")) == Slice(eflash, 0, 16 * 512));

    // One ping, one boot load, one pair of queries for the whole job.
    fx.Sim().Stop();
    const std::vector<std::string> packets = ReceivedPackets(trace);
    EXPECT_EQ(CountPackets(packets, "RECEIVE_HSM_CMD"), 1u) << testing::PrintToString(packets);
    EXPECT_EQ(CountPackets(packets, "RECEIVE_ZOLK_CMD"), 1u);
    EXPECT_EQ(CountPackets(packets, "STORAGE_INFO_CMD"), 1u);
    EXPECT_EQ(CountPackets(packets, "CHIP_INFO_CMD"), 1u);
    EXPECT_EQ(CountPackets(packets, "WRITE_CMD"), 3u);
    EXPECT_EQ(CountPackets(packets, "READ_CMD"), 4u);  // two pieces, the window, the dump

    Json doc;
    std::string error;
    ASSERT_TRUE(ReadJsonFile(report, &doc, &error)) << error;
    EXPECT_EQ(SchemaFaults(ReportSchema(), report), "");
    EXPECT_EQ(StepTexts(doc), (std::vector<std::string>{"boot_load - ok", "query - ok", "write eflash ok",
                                                         "verify eflash ok", "write eflash ok", "verify eflash ok",
                                                         "write snor ok", "verify snor ok", "dump eflash ok"}));
    const Json& steps = doc["steps"];
    EXPECT_EQ(steps[4]["address"], 0x2000);
    EXPECT_EQ(steps[4]["size"], 100);
    EXPECT_EQ(steps[6]["address"], 16 * 512);
    EXPECT_EQ(steps[6]["size"], 5000);
    EXPECT_EQ(doc["verdict"], "complete");
}

// A window and an image piece past the last bank of the bank table, inside
// the storage the board has, are written: the table gives no storage's
// size. The heading of a one-piece image says "1 piece".
TEST(E2EJob, PlacesPastTheLastBankAreTheBoards)
{
    Fixture fx;
    ASSERT_TRUE(fx.StartSim(BoardArgs(true, {"--snor-size", "2048K"})));
    const Bytes data = Pattern(3000, 86);
    fx.MakeFile("data.bin", data);
    const std::vector<ImageBlock> unit = {{0x1C0000, Pattern(512, 87)}};
    WriteText(fx.Work() / "unit.srec", BuildSrec(unit));
    const std::string job = fx.Path("job.toml");
    WriteText(job, R"([[step]]
write = "data.bin"
storage = "snor"
addr = "0xA00"

[[step]]
write = "unit.srec"
storage = "snor"
)");
    const ProcessResult r = fx.Run({"--job", job});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("unit.srec (Motorola S-record, 1 piece, 512 bytes) into snor\n"), std::string::npos)
        << r.out;
    const Bytes snor = ReadAll(fx.Snor());
    EXPECT_TRUE(Slice(snor, 0xA00 * 512, data.size()) == data);
    EXPECT_TRUE(Slice(snor, 0x1C0000, 512) == unit[0].bytes);
}

// The second step fails (the snor window holds other bytes than its file):
// the run ends there, the third step is not run, and the report says why.
TEST(E2EJob, FailingStepEndsTheRunAndTheReportNamesTheStepsNotRun)
{
    Fixture fx;
    ASSERT_TRUE(fx.StartSim(BoardArgs(true)));
    fx.MakeFile("a.bin", Pattern(3000, 91));
    fx.MakeFile("b.bin", Pattern(3000, 92));
    const std::string job = fx.Path("job.toml");
    WriteText(job, R"([[step]]
write = "a.bin"
storage = "snor"

[[step]]
verify = "b.bin"
storage = "snor"

[[step]]
read = "dump.bin"
bank = 0
)");
    const std::string report = fx.Path("report.json");
    const ProcessResult r = fx.Run({"--job", job, "--report", report});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("Verify failed - snor at 0x0: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Step 2 (line 5) failed - the 1 step after it is not run\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Failed ZOLK\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Step 3 of 3"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(fx.Path("dump.bin")));

    Json doc;
    std::string error;
    ASSERT_TRUE(ReadJsonFile(report, &doc, &error)) << error;
    EXPECT_EQ(SchemaFaults(ReportSchema(), report), "");
    EXPECT_EQ(StepTexts(doc),
              (std::vector<std::string>{"query - ok", "write snor ok", "verify snor failed", "dump - skipped"}));
    EXPECT_EQ(doc["steps"].at(3)["reason"], "not run - step 2 (line 5) failed");
    EXPECT_EQ(doc["verdict"], "failed");
    EXPECT_EQ(doc["exit_status"], 1);
}

// Options the job's steps replace are refused with it, before the port opens.
TEST(E2EJob, RefusedWithTheOptionsItReplaces)
{
    Fixture fx;
    ASSERT_TRUE(fx.StartSim(BoardArgs(true)));
    WriteText(fx.Work() / "job.toml", "[[step]]\nlow-format = true\n");
    const struct {
        std::vector<std::string> args;
        const char* option;
    } cases[] = {
        {{"-w", "a.bin"}, "-w"},
        {{"--bank", "1"}, "--bank"},
        {{"--verify"}, "--verify"},
        {{"--sector-size", "4096"}, "--sector-size"},
        {{"--image-base", "0x100"}, "--image-base"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--job", "job.toml"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProcessResult r = fx.Run(args, ZOLK_QEX_PATH, 30000);
        EXPECT_EQ(r.exitCode, kExitEarlyEnd) << r.out << r.err;
        const std::string message = std::string("--job runs the steps of the job file - ") + c.option +
                                    " would not apply; put it into a step of the job file\n";
        EXPECT_NE(r.out.find(message), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("open port"), std::string::npos) << r.out;
    }
}

}  // namespace
}  // namespace e2e
