// --report FILE: the JSON record of a run, for runs that end every way (a
// good run with a boot load, retries and a verify; a refused file; a failed
// transfer; a silent board; a port that does not open; a stop), each held
// against docs/report.schema.json and read for what it says.
#include <signal.h>

#include <functional>

#include "common/json_check.h"
#include "e2e/e2e_fixture.h"
#include "support/crc.h"

namespace e2e {
namespace {

// What a case can look at besides the report.
struct RunSeen {
    Fixture& fx;
    const ProcessResult& result;
    const Bytes& image;
    const std::string& imagePath;
};

struct ReportCase {
    const char* name;
    std::vector<std::string> sim;   // qex_sim options
    std::vector<std::string> args;  // zolk_qex options; IMAGE, DUMP, REPORT, ZOLK, HSM are replaced
    size_t imageSize;
    bool perChipForm;
    int exitCode;
    const char* verdict;
    std::vector<std::string> steps;  // "kind storage result" of each step, storage "-" for none
    std::string message;             // the start of the message; empty: null
    std::function<void(const Json&, const RunSeen&)> more;
    int stopSignal = 0;  // a signal sent once a tenth of the transfer has arrived
    uint32_t silenceMs = 0;  // the test build's shorter silence bound; 0: the real one
};

void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

std::string StepText(const Json& step)
{
    const Json& storage = step["storage"];
    return step["kind"].get<std::string>() + " " + (storage.is_null() ? "-" : storage.get<std::string>()) + " " +
           step["result"].get<std::string>();
}

class E2EReport : public testing::TestWithParam<ReportCase> {};

TEST_P(E2EReport, RecordsTheRun)
{
    const ReportCase& c = GetParam();
    if (c.perChipForm && PerChipForm().empty()) {
        GTEST_SKIP() << "no per-chip form in this build";
    }
    Fixture fx;
    ASSERT_TRUE(fx.StartSim(c.sim));
    if (c.silenceMs != 0) {
        fx.ShortenSilence(c.silenceMs);
    }
    const Bytes image = Pattern(c.imageSize, 51);
    const std::string imagePath = fx.MakeFile("image.bin", image);
    const std::string report = fx.Path("run.json");
    std::vector<std::string> args;
    for (const std::string& a : c.args) {
        if (a == "IMAGE") {
            args.push_back(imagePath);
        } else if (a == "DUMP") {
            args.push_back(fx.Path("dump.bin"));
        } else if (a == "REPORT") {
            args.push_back(report);
        } else if (a == "ZOLK") {
            args.push_back(fx.MakeFile("zolk.bin", Pattern(4096, 52)));
        } else if (a == "HSM") {
            args.push_back(fx.MakeFile("hsm.bin", Pattern(kHsmFileSize, 53)));
        } else {
            args.push_back(a);
        }
    }
    bool sent = false;
    const ProcessResult r = fx.RunCase(args, c.perChipForm, c.stopSignal, &sent);
    ASSERT_EQ(sent, c.stopSignal != 0) << r.out;
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;

    Json doc;
    std::string error;
    ASSERT_TRUE(ReadJsonFile(report, &doc, &error)) << error << "\n" << r.out;
    EXPECT_EQ(SchemaFaults(ReportSchema(), report), "");

    EXPECT_EQ(doc["verdict"], c.verdict);
    EXPECT_EQ(doc["exit_status"], c.exitCode == kExitEarlyEnd ? -1 : c.exitCode);
    std::vector<std::string> steps;
    for (const Json& step : doc["steps"]) {
        steps.push_back(StepText(step));
    }
    EXPECT_EQ(steps, c.steps);
    if (c.message.empty()) {
        EXPECT_TRUE(doc["message"].is_null());
    } else {
        EXPECT_EQ(doc["message"].get<std::string>().rfind(c.message, 0), 0u) << doc["message"];
    }
    // The command line as given, after the program.
    std::vector<std::string> recorded;
    for (const Json& a : doc["arguments"]) {
        recorded.push_back(a.get<std::string>());
    }
    std::vector<std::string> given = {"--port", fx.Sim().PtyPath()};
    given.insert(given.end(), args.begin(), args.end());
    EXPECT_EQ(recorded, given);
    EXPECT_EQ(doc["tool"]["name"], "zolk_qex");
    EXPECT_EQ(doc["tool"]["build_form"], c.perChipForm ? "chip-30230" : "general");
    EXPECT_LE(doc["times"]["start"].get<std::string>(), doc["times"]["end"].get<std::string>());
    double stepSeconds = 0;
    for (const Json& step : doc["steps"]) {
        stepSeconds += step["seconds"].get<double>();
    }
    EXPECT_LE(stepSeconds, doc["times"]["seconds"].get<double>() + 0.01);
    // The report is the only file the run left besides its own.
    EXPECT_FALSE(fs::exists(report + ".partial"));
    if (c.more) {
        c.more(doc, RunSeen{fx, r, image, imagePath});
    }
}

const std::vector<std::string> kFirmwareSnor = BoardArgs(true);

INSTANTIATE_TEST_SUITE_P(
    Runs, E2EReport,
    testing::Values(
        // A board from reset in the per-chip form; one write chunk refused
        // once for its CRC and one read-back chunk damaged once.
        ReportCase{"GoodRunWithBootLoadRetriesAndVerify",
                   {"--form", "per-chip", "--chip", "0x20360", "--expand-flash", "--ecc", "--nack-chunk", "0",
                    "--corrupt-dump-chunk", "1"},
                   {"--zolk", "ZOLK", "--hsm", "HSM", "-w", "IMAGE", "--verify", "-r", "DUMP", "--bank", "0",
                    "--report", "REPORT"},
                   2 * kMiB + 4096,
                   true,
                   0,
                   "complete",
                   {"boot_load - ok", "query - ok", "write eflash ok", "verify eflash ok", "write snor ok",
                    "verify snor ok", "dump eflash ok", "dump snor ok"},
                   "",
                   [](const Json& doc, const RunSeen& run) {
                       EXPECT_EQ(doc["port"]["given"], run.fx.Sim().PtyPath());
                       EXPECT_EQ(doc["port"]["device"], run.fx.Sim().PtyPath());
                       EXPECT_TRUE(doc["port"]["opened"].get<bool>());
                       const Json& chip = doc["chip"];
                       EXPECT_EQ(chip["reported"], "20360");
                       EXPECT_EQ(chip["used"], "30230");
                       EXPECT_TRUE(chip["expand_flash"].get<bool>());
                       EXPECT_TRUE(chip["ecc"].get<bool>());
                       EXPECT_FALSE(chip["dual_bank"].get<bool>());
                       const Json& steps = doc["steps"];
                       ASSERT_EQ(steps.size(), 8u);
                       // Both images: 64 KiB of HSM image and the 4 KiB firmware.
                       EXPECT_EQ(steps[0]["bytes_moved"], 0x10000 + 4096);
                       EXPECT_TRUE(steps[0]["host_crc"].is_null());
                       const Json& write = steps[2];
                       EXPECT_EQ(write["address"], 0);
                       EXPECT_EQ(write["size"], 2 * kMiB);
                       EXPECT_EQ(write["bytes_moved"], 2 * kMiB);
                       EXPECT_EQ(write["chunk_retries"], 1);
                       EXPECT_EQ(write["host_crc"], CalcCRC(run.image.data(), 2 * kMiB, 0));
                       EXPECT_EQ(write["board_crc"], write["host_crc"]);
                       EXPECT_GT(write["bytes_per_second"].get<double>(), 0);
                       EXPECT_EQ(steps[3]["chunk_retries"], 1);
                       EXPECT_EQ(steps[3]["host_crc"], write["host_crc"]);
                       const Json& snorWrite = steps[4];
                       EXPECT_EQ(snorWrite["size"], 4096);
                       EXPECT_EQ(snorWrite["host_crc"], CalcCRC(run.image.data() + 2 * kMiB, 4096, 0));
                       EXPECT_EQ(snorWrite["chunk_retries"], 0);
                       // The bank dump: 2 MiB of eflash, then the whole 1 MiB snor part.
                       EXPECT_EQ(steps[6]["bytes_moved"], 2 * kMiB);
                       EXPECT_EQ(steps[7]["size"], kMiB);
                       EXPECT_EQ(steps[7]["bytes_moved"], kMiB);
                   }},
        ReportCase{"RefusedFile",
                   kFirmwareSnor,
                   {"-w", "missing.bin", "--report", "REPORT"},
                   0,
                   false,
                   1,
                   "failed",
                   {},
                   "Write file missing.bin cannot be opened - No such file or directory",
                   [](const Json& doc, const RunSeen& run) {
                       EXPECT_EQ(doc["port"]["given"], run.fx.Sim().PtyPath());
                       EXPECT_TRUE(doc["port"]["device"].is_null());
                       EXPECT_FALSE(doc["port"]["opened"].get<bool>());
                       EXPECT_TRUE(doc["chip"].is_null());
                   }},
        ReportCase{"FailedTransfer",
                   BoardArgs(true, {"--reject-chunk", "1"}),
                   {"-w", "IMAGE", "--storage", "snor", "--report", "REPORT"},
                   5000,
                   false,
                   1,
                   "failed",
                   {"query - ok", "write snor failed"},
                   "Failed to send file\nDump Packet\n",
                   [](const Json& doc, const RunSeen&) {
                       const Json& write = doc["steps"].at(1);
                       EXPECT_EQ(write["bytes_moved"], 2048);  // chunk 0 went in
                       EXPECT_EQ(write["size"], 5000);
                       EXPECT_TRUE(write["host_crc"].is_null());
                       EXPECT_EQ(doc["chip"]["used"], "30230");
                   }},
        ReportCase{"SilentBoard",
                   BoardArgs(true, {"--silent-after-ack", "WRITE_CMD"}),
                   {"-w", "IMAGE", "--storage", "snor", "-r", "DUMP", "--size", "10", "--report", "REPORT"},
                   5120,
                   false,
                   1,
                   "failed",
                   {"query - ok", "write snor failed", "dump snor skipped"},
                   "No reply to the chunk at byte 0 of 5120 for 1 s - the board stopped answering\nDump to ",
                   [](const Json& doc, const RunSeen&) {
                       const Json& dump = doc["steps"].at(2);
                       EXPECT_EQ(dump["size"], 5120);
                       EXPECT_EQ(dump["bytes_moved"], 0);
                   },
                   0,
                   1000},
        // The eflash part of a bank keeps four erased bytes: its verify
        // fails, and the snor part and the dump are listed as not run.
        ReportCase{"FailedVerifyLeavesTheRestNotRun",
                   BoardArgs(true, {"--weak-cells", "eflash:0x100:4"}),
                   {"-w", "IMAGE", "--verify", "-r", "DUMP", "--bank", "0", "--report", "REPORT"},
                   2 * kMiB + 4096,
                   false,
                   1,
                   "failed",
                   {"query - ok", "write eflash ok", "verify eflash failed", "write snor skipped",
                    "verify snor skipped", "dump - skipped"},
                   "Verify failed - eflash at 0x0: 4 of 2097152 bytes differ",
                   [](const Json& doc, const RunSeen&) {
                       const Json& steps = doc["steps"];
                       ASSERT_EQ(steps.size(), 6u);
                       EXPECT_FALSE(steps[2].contains("reason"));
                       EXPECT_EQ(steps[3]["reason"], "not run - the eflash part of the bank failed");
                       EXPECT_EQ(steps[3]["size"], 4096);
                       EXPECT_EQ(steps[4]["reason"], "not run - the eflash part of the bank failed");
                       EXPECT_EQ(steps[5]["reason"], "not run - the verify failed");
                   }},
        ReportCase{"PortThatDoesNotOpen",
                   kFirmwareSnor,
                   {"--port", "/dev/zolk_no_such_port", "--report", "REPORT"},
                   0,
                   false,
                   kExitEarlyEnd,
                   "early_end",
                   {},
                   "Failed open port(/dev/zolk_no_such_port)\nReason : ",
                   [](const Json& doc, const RunSeen&) {
                       EXPECT_EQ(doc["port"]["given"], "/dev/zolk_no_such_port");
                       EXPECT_EQ(doc["port"]["device"], "/dev/zolk_no_such_port");
                       EXPECT_FALSE(doc["port"]["opened"].get<bool>());
                   }},
        // A paced line makes the 1 MiB dump last about 23 s at 460800 baud;
        // the stop comes after a tenth.
        ReportCase{"StoppedInADump",
                   BoardArgs(true, {"--line-rate"}),
                   {"-r", "DUMP", "--storage", "snor", "--size", "2048", "--report", "REPORT"},
                   0,
                   false,
                   128 + SIGINT,
                   "stopped",
                   {"query - ok", "dump snor stopped"},
                   "Dump into ",
                   [](const Json& doc, const RunSeen&) {
                       // What the stopped dump kept, then the stop.
                       const std::string& message = doc["message"];
                       const std::string stop = "\nRun stopped by SIGINT - nothing more is sent to the board";
                       EXPECT_EQ(message.substr(message.size() - std::min(message.size(), stop.size())), stop);
                       const Json& dump = doc["steps"].at(1);
                       EXPECT_GT(dump["bytes_moved"], 0);
                       EXPECT_LT(dump["bytes_moved"], kMiB);
                   },
                   SIGINT}),
    CaseName());

// A report path that cannot take a file refuses the run before the port
// opens, and says that the run has no report.
TEST(E2EReportPath, RefusedPathRefusesTheRun)
{
    Fixture fx;
    ASSERT_TRUE(fx.StartSim(kFirmwareSnor));
    const std::string report = fx.Path("no_dir/run.json");
    const ProcessResult r = fx.Run({"-r", fx.Path("dump.bin"), "--bank", "0", "--report", report});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("Report file " + report + " cannot be created - "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" - the run is refused, and no report is written\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Complete open port"), std::string::npos) << r.out;
    EXPECT_TRUE(fx.WorkFiles().empty());
}

// A report that cannot be written at the end (here: a file size limit)
// fails a run that did all it was asked: the verdict line comes after the
// report and says so, instead of "Complete ZOLK" followed by the status 1.
TEST(E2EReportPath, ReportThatCannotBeWrittenFailsTheVerdict)
{
    Fixture fx;
    ASSERT_TRUE(fx.StartSim(kFirmwareSnor));
    signal(SIGXFSZ, SIG_IGN);  // inherited: the write fails with EFBIG instead
    fx.SetWrapper({"prlimit", "--fsize=100"});
    const std::string report = fx.Path("run.json");
    const ProcessResult r = fx.Run({"--device-info", "--report", report});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    const size_t notWritten = r.out.find("The report " + report + " is not written - the run counts as failed\n");
    EXPECT_NE(notWritten, std::string::npos) << r.out;
    EXPECT_GT(r.out.find("Failed ZOLK\n"), notWritten) << r.out;
    EXPECT_NE(r.out.find("Failed ZOLK\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Complete ZOLK"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(report));
}

}  // namespace
}  // namespace e2e
