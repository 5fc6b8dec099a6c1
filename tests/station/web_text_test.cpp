// The web view's text helpers: folding numbers in failure messages, CSV
// fields, the --serve address and the export's times.
#include "web_text.h"

#include <gtest/gtest.h>

namespace {

// Decimal and 0x-prefixed runs, including a decimal fraction, become #, and so does a number
// followed by letters, as in 64k. Digits at the end of a word such as ttyUSB0 are kept, so
// distinct ports stay apart.
TEST(WebText, FoldNumbersCountsTheSameFailureAtAnotherPlaceAsOne)
{
    const struct {
        const char* message;
        const char* folded;
    } cases[] = {
        {"write: chunk 3 refused", "write: chunk # refused"},
        {"write: chunk 17 refused", "write: chunk # refused"},
        {"CRC 0x1A2B3C4D differs at 0x00002000", "CRC # differs at #"},
        {"timeout after 2.5 s", "timeout after # s"},
        {"64k written", "#k written"},
        {"port ttyUSB0 gone", "port ttyUSB0 gone"},  // a name's digits stay
        {"no number", "no number"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FoldNumbers(c.message), c.folded) << c.message;
}

// Quoting is needed for a comma, a double quote, CR or LF, and inner quotes are doubled. An empty
// field stays empty rather than becoming "".
TEST(WebText, CsvFieldsAreQuotedOnlyWhenTheyMustBe)
{
    const struct {
        const char* text;
        const char* field;
    } cases[] = {
        {"plain", "plain"},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\r\nlines", "\"two\r\nlines\""},
        {"lf\nonly", "\"lf\nonly\""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CsvField(c.text), c.field) << c.text;
}

TEST(WebText, ServeAddress)
{
    const struct {
        const char* text;
        bool ok;
        const char* host;
        int port;
    } cases[] = {
        {"8080", true, "127.0.0.1", 8080},
        {"0", true, "127.0.0.1", 0},
        {"0.0.0.0:80", true, "0.0.0.0", 80},
        {"line-pc.local:8080", true, "line-pc.local", 8080},
        {"[::1]:8080", true, "::1", 8080},
        {"65536", false, "", 0},
        {"", false, "", 0},
        {"host:", false, "", 0},
        {":8080", false, "", 0},
        {"::1:8080", false, "", 0},
        {"[::1]8080", false, "", 0},
        {"80a", false, "", 0},
    };
    for (const auto& c : cases) {
        std::string host, error;
        // port starts at -1 so that a successful parse has to set it.
        int port = -1;
        EXPECT_EQ(ParseServeAddress(c.text, &host, &port, &error), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(host, c.host) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        } else {
            // Every refusal message must mention --serve.
            EXPECT_NE(error.find("--serve"), std::string::npos) << c.text;
        }
    }
}

// A date alone means local midnight, and a time needs the T separator. All digits are read as
// milliseconds since the epoch.
TEST(WebText, ExportTimes)
{
    int64_t ms = 0;
    ASSERT_TRUE(ParseTimeArg("2026-12-13", &ms));
    const int64_t day = ms;
    EXPECT_EQ(WallTimeText(day), "2026-12-13 00:00:00");
    ASSERT_TRUE(ParseTimeArg("2026-12-13T06:30", &ms));
    // 06:30 is 390 minutes after midnight, which is 23,400,000 ms.
    EXPECT_EQ(ms - day, (6 * 60 + 30) * 60 * 1000);
    ASSERT_TRUE(ParseTimeArg("2026-12-13T06:30:15", &ms));
    EXPECT_EQ(ms - day, ((6 * 60 + 30) * 60 + 15) * 1000);
    // LocalMidnightMs maps 06:30:15 back to the value parsed for the date alone.
    EXPECT_EQ(LocalMidnightMs(ms), day);
    ASSERT_TRUE(ParseTimeArg("1765600000000", &ms));
    EXPECT_EQ(ms, 1765600000000);
    for (const char* bad : {"", "today", "2026-13-01", "2026-12-13T24:00", "2026-12-13 06:30", "2026-12-13T06:30x",
                            "-5", "2026-12-1"}) {
        EXPECT_FALSE(ParseTimeArg(bad, &ms)) << bad;
    }
}

}  // namespace
