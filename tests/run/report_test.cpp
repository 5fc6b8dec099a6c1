// The run report against its schema file, in process: a record with every
// kind of step and value passes, and the schema check finds documents that
// break it (so that the end-to-end runs' passing means something).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json_check.h"
#include "common/output_capture.h"
#include "run/run.h"
#include "run/run.h"
#include "run/run_report.h"
#include "support/logger.h"
#include "support/run_record.h"

namespace {

// Each test starts and ends with ResetProcessState, because RunRecord::Get() hands out one record
// shared by the whole process; the second test expects no chip and an unopened port although the
// first test set both.
class ReportDocument : public testing::Test {
protected:
    void SetUp() override { ResetProcessState(); }
    void TearDown() override { ResetProcessState(); }

    // The document as written, checked against the schema, then read.
    Json Checked(int status)
    {
        // RunReport takes a char* array, so the arguments are writable copies; the count 3 leaves
        // out the closing null.
        char program[] = "zolk_qex";
        char port[] = "--port";
        // A file name in another encoding than UTF-8.
        char device[] = "/dev/tty\xFC";
        char* argv[] = {program, port, device, nullptr};
        const RunReport report(3, argv, BuildForm::PerChip(30230));
        // The raw text goes through the schema check before it is read; an empty fault string
        // means it passed.
        const std::string text = report.Document(status);
        EXPECT_EQ(SchemaFaultsOfText(ReportSchema(), text), "") << text;
        Json doc;
        std::string error;
        EXPECT_TRUE(ReadJson(text, &doc, &error)) << error;
        return doc;
    }
};

TEST_F(ReportDocument, EveryKindOfStepPassesTheSchema)
{
    RunRecord& record = RunRecord::Get();
    record.SetPortGiven("3");
    record.SetPortDevice("/dev/ttyS2");
    record.SetPortOpened();
    record.SetChip(RunChip{true, "30110", "30230", true, true, false});
    record.Begin(StepKind::kBootLoad);
    record.AddBytes(0x10000);
    record.End(true);
    record.Begin(StepKind::kQuery);
    record.End(true);
    record.Begin(StepKind::kLowFormat);
    record.End(true);
    // This write step is the one that fills storage, address, bytes_moved, chunk_retries and
    // host_crc, all checked on steps[3] below.
    record.Begin(StepKind::kWrite, "eflash", 0x100000, 4096);
    record.AddBytes(4096);
    record.AddRetry();
    record.SetCrcs(0xFFFFFFFFu, 0xFFFFFFFFu);
    record.End(true);
    record.Begin(StepKind::kVerify, "eflash", 0x100000, 4096);
    // A step ended with false reports "failed", and its host_crc stays null because SetCrcs was
    // never called for it.
    record.End(false);
    // Skip records a step with the result "skipped" without Begin or End.
    record.Skip(StepKind::kDump, nullptr, 0, 0);
    {
        // A scope left without an end: the step counts as failed.
        RecordedStep dump(StepKind::kDump, "snor", 0, 10);
    }
    // An addition with no step open goes nowhere.
    record.AddBytes(5);

    const Json doc = Checked(kResultFailed);
    EXPECT_EQ(doc["tool"]["build_form"], "chip-30230");
    // Three argv entries give two arguments: the program name is not listed, so index 1 is the
    // device.
    ASSERT_EQ(doc["arguments"].size(), 2u);
    EXPECT_EQ(doc["arguments"][1], "/dev/tty\xEF\xBF\xBD");
    EXPECT_EQ(doc["chip"]["reported"], "30110");
    EXPECT_EQ(doc["verdict"], "failed");
    const Json& steps = doc["steps"];
    // Six steps are recorded through the record, and the dump scope adds a seventh that failed
    // with bytes_moved 0, because the later AddBytes(5) found no open step.
    ASSERT_EQ(steps.size(), 7u);
    const char* kinds[] = {"boot_load", "query", "low_format", "write", "verify", "dump", "dump"};
    const char* results[] = {"ok", "ok", "ok", "ok", "failed", "skipped", "failed"};
    for (size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(steps[i]["kind"], kinds[i]) << i;
        EXPECT_EQ(steps[i]["result"], results[i]) << i;
    }
    EXPECT_TRUE(steps[0]["storage"].is_null());
    EXPECT_TRUE(steps[0]["address"].is_null());
    EXPECT_EQ(steps[0]["bytes_moved"], 0x10000);
    EXPECT_EQ(steps[3]["address"], 0x100000);
    EXPECT_EQ(steps[3]["chunk_retries"], 1);
    EXPECT_EQ(steps[3]["host_crc"], 4294967295u);
    EXPECT_TRUE(steps[4]["host_crc"].is_null());
    EXPECT_EQ(steps[6]["bytes_moved"], 0);
}

TEST_F(ReportDocument, VerdictAndMessageFollowTheEnd)
{
    OutputCapture capture;
    // The capture keeps the two errors off the test output; the report still takes them as its
    // message.
    LOG_MSG(LOG_ERROR, "[Test:%d] ", "Failed open port(%s)\n", "/dev/nope");
    LOG_MSG(LOG_ERROR, "[Test:%d] ", "Reason : %s\n", "No such file or directory");
    capture.Restore();
    const struct {
        int status;
        const char* verdict;
        bool message;
    } cases[] = {
        {kResultComplete, "complete", false},
        {kResultFailed, "failed", true},
        {kResultEarlyEnd, "early_end", true},
    };
    // Only the status changes between runs on the same record, so verdict, exit_status and message
    // follow it alone.
    for (const auto& c : cases) {
        const Json doc = Checked(c.status);
        EXPECT_EQ(doc["verdict"], c.verdict);
        EXPECT_EQ(doc["exit_status"], c.status);
        if (c.message) {
            // The error and the one printed right before it, without tags.
            EXPECT_EQ(doc["message"], "Failed open port(/dev/nope)\nReason : No such file or directory");
        } else {
            EXPECT_TRUE(doc["message"].is_null());
        }
        // Nothing set a chip or opened a port in this test, so chip is null and opened is false.
        EXPECT_TRUE(doc["chip"].is_null());
        EXPECT_EQ(doc["port"]["opened"], false);
    }
}

TEST_F(ReportDocument, SchemaCheckFindsWhatBreaksIt)
{
    if (!SchemaValidatorAvailable()) {
        GTEST_SKIP() << "no schema validator in this build";
    }
    // One write step gives steps[0], which the cases below change.
    RunRecord::Get().Begin(StepKind::kWrite, "snor", 0, 1);
    RunRecord::Get().End(true);
    const Json good = Checked(kResultComplete);

    const struct {
        const char* what;
        void (*change)(Json&);
        const char* fault;  // a part of the validator's words
    } cases[] = {
        {"a field missing", [](Json& d) { d.erase("schema_version"); }, "'schema_version' is a required property"},
        {"a word outside the enum", [](Json& d) { d["verdict"] = "done"; }, "$.verdict: 'done' is not one of"},
        {"a field the schema does not know", [](Json& d) { d["extra"] = true; }, "'extra' was unexpected"},
        {"a step's number where a word belongs", [](Json& d) { d["steps"][0]["result"] = 1; },
         "$.steps[0].result: 1 is not of type 'string'"},
        {"a fraction where a count belongs", [](Json& d) { d["steps"][0]["bytes_moved"] = 0.5; },
         "$.steps[0].bytes_moved: 0.5 is not of type 'integer'"},
        {"null where an object belongs", [](Json& d) { d["tool"] = nullptr; }, "$.tool: None is not of type 'object'"},
    };
    std::vector<std::string> documents;
    for (const auto& c : cases) {
        // Each case changes its own copy of the valid document, so each document carries exactly
        // one fault.
        Json doc = good;
        c.change(doc);
        documents.push_back(doc.dump());
    }
    // Text that is no JSON, or JSON a strict reader refuses.
    const std::vector<std::string> bad = {"{\"a\": 1,}", "{\"a\": 1, \"a\": 2}", "[1] [2]", "\"\\ud800\"",
                                          "{\"a\": 01}", "\"tab\there\"", "[NaN]"};
    documents.insert(documents.end(), bad.begin(), bad.end());
    // One fault text comes back per document, in order, so the first entries match cases and the
    // rest match bad.
    const std::vector<std::string> faults = SchemaFaultsOfEach(ReportSchema(), documents);
    ASSERT_EQ(faults.size(), documents.size());
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_NE(faults[i].find(cases[i].fault), std::string::npos) << cases[i].what << ":\n" << faults[i];
    }
    for (size_t i = 0; i < bad.size(); ++i) {
        // Texts refused while reading are reported as "not JSON" instead of as schema faults.
        EXPECT_NE(faults[std::size(cases) + i].find("not JSON"), std::string::npos)
            << bad[i] << ":\n" << faults[std::size(cases) + i];
    }
}

}  // namespace
