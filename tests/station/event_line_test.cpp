// Event lines as zolk_qex writes them: the members the station acts on are
// read; a line that is not an event, or whose members have the wrong type,
// is refused with the reason.
#include <gtest/gtest.h>

#include "common/case_name.h"
#include "event_line.h"

namespace {

// One well-formed line of each kind the station reads. The same WorkerEvent is reused across
// parses, so the verdict's empty text after the earlier "chunk refused" shows that a parse does
// not keep an earlier line's text.
TEST(EventLine, ReadsTheMembersOfEachKind)
{
    WorkerEvent e;
    std::string error;
    // The chip number stays text as written ("0x30230"), a null "enforced" is accepted, and the
    // flags keep their order.
    ASSERT_TRUE(ParseEventLine(
        R"({"event":"chip","t":0.5,"time":"2026-12-13T09:00:00.123Z","number":"0x30230","enforced":null,"flags":["expand-flash","ecc"]})",
        &e, &error))
        << error;
    EXPECT_EQ(e.kind, EventKind::Chip);
    EXPECT_EQ(e.chipNumber, "0x30230");
    EXPECT_EQ(e.flags, (std::vector<std::string>{"expand-flash", "ecc"}));

    // A step that ended becomes StepEnded, and its "message" member goes into text.
    ASSERT_TRUE(ParseEventLine(
        R"({"event":"step","state":"ended","index":3,"name":"write","result":"failed","bytes":4096,"seconds":1.25,"message":"chunk refused"})",
        &e, &error));
    EXPECT_EQ(e.kind, EventKind::StepEnded);
    EXPECT_EQ(e.index, 3);
    EXPECT_EQ(e.name, "write");
    EXPECT_EQ(e.result, "failed");
    EXPECT_EQ(e.bytes, 4096u);
    EXPECT_DOUBLE_EQ(e.seconds, 1.25);
    EXPECT_EQ(e.text, "chunk refused");

    // A started step may carry a null "storage".
    ASSERT_TRUE(ParseEventLine(R"({"event":"step","state":"started","index":1,"name":"boot load","storage":null})",
                               &e, &error));
    EXPECT_EQ(e.kind, EventKind::StepStarted);

    ASSERT_TRUE(ParseEventLine(R"({"event":"progress","index":2,"done":1024,"total":4096,"bytes_per_second":88000.5})",
                               &e, &error));
    EXPECT_EQ(e.kind, EventKind::Progress);
    EXPECT_EQ(e.done, 1024u);
    EXPECT_EQ(e.total, 4096u);
    EXPECT_DOUBLE_EQ(e.bytesPerSecond, 88000.5);

    // A null "message" is read as empty text, not as a refusal.
    ASSERT_TRUE(ParseEventLine(R"({"event":"verdict","result":"stopped","exit_status":130,"message":null})", &e, &error));
    EXPECT_EQ(e.kind, EventKind::Verdict);
    EXPECT_EQ(e.result, "stopped");
    EXPECT_EQ(e.exitStatus, 130);
    EXPECT_EQ(e.text, "");

    ASSERT_TRUE(ParseEventLine(R"({"event":"removal","state":"removed"})", &e, &error));
    EXPECT_EQ(e.kind, EventKind::Removal);
    EXPECT_EQ(e.state, "removed");

    // A stored event reuses the general members: the storage name goes into name, the address 4112
    // into bytes, and the hex string into text.
    ASSERT_TRUE(ParseEventLine(R"({"event":"stored","storage":"snor","address":4112,"size":3,"bytes":"51ff00"})", &e,
                               &error));
    EXPECT_EQ(e.kind, EventKind::Stored);
    EXPECT_EQ(e.name, "snor");
    EXPECT_EQ(e.bytes, 4112u);
    EXPECT_EQ(e.text, "51ff00");

    // A kind the station does not know is read and skipped.
    ASSERT_TRUE(ParseEventLine(R"({"event":"temperature","celsius":41})", &e, &error));
    // The line is still accepted (true), so an unknown kind does not stop the reading of a run's
    // output.
    EXPECT_EQ(e.kind, EventKind::Other);
}

// A line ParseEventLine must refuse, with the exact error text it must give.
struct BadLine {
    const char* name;
    const char* line;
    const char* error;
};

class EventLineRefused : public ::testing::TestWithParam<BadLine> {};

// The parse must return false, and the error must equal the table's text exactly, not just contain
// it.
TEST_P(EventLineRefused, WithTheReason)
{
    WorkerEvent e;
    std::string error;
    EXPECT_FALSE(ParseEventLine(GetParam().line, &e, &error));
    EXPECT_EQ(error, GetParam().error);
}

// A truncated object, an array and plain text all give one error; a numeric "event" counts as
// missing; -1 is refused for a size; three hex digits are an odd count and refused like non-hex
// letters.
const BadLine kBadLines[] = {
    {"NotJson", "Complete ZOLK", "not a JSON object"},
    {"CutShort", R"({"event":"verdict","result":"compl)", "not a JSON object"},
    {"Array", R"(["event"])", "not a JSON object"},
    {"NoKind", R"({"state":"fresh"})", "no \"event\" text"},
    {"KindNotText", R"({"event":5})", "no \"event\" text"},
    {"TextAsNumber", R"({"event":"verdict","result":"complete","exit_status":"0"})",
     "verdict event: \"exit_status\" is not a number"},
    {"NegativeSize", R"({"event":"progress","done":-1,"total":10})", "progress event: \"done\" is not a whole number"},
    {"FlagsNotList", R"({"event":"chip","number":"0x30230","flags":"ecc"})", "chip event: \"flags\" is not a list of texts"},
    {"StoredOddDigits", R"({"event":"stored","storage":"snor","address":0,"bytes":"fff"})",
     "a stored event's \"bytes\" are not hexadecimal digits in pairs"},
    {"StoredNotHex", R"({"event":"stored","storage":"snor","address":0,"bytes":"QX"})",
     "a stored event's \"bytes\" are not hexadecimal digits in pairs"},
    {"StepState", R"({"event":"step","state":"paused","index":1})",
     "a step event's state is \"started\" or \"ended\", not \"paused\""},
};

INSTANTIATE_TEST_SUITE_P(Table, EventLineRefused, ::testing::ValuesIn(kBadLines), CaseName());

}  // namespace
