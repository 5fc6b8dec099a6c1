/*
 * Tests how the logger's messages look on a terminal and when redirected, how it writes log files,
 * and how it warns when a log file cannot be written. Each test calls Capture to start grabbing
 * console output and Captured to read what was printed since then. ConsoleForceTerminal(1) makes
 * the console act as a terminal, so output gets escape sequences and colours; without it the
 * output is plain text. The file tests run in the SupportDirTest fixture and look for files under
 * a relative "log" path. They check the file name, what the file holds, and the single warning
 * printed when the file fails.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "support/crc.h"
#include "support/logger.h"
#include "common/file_data.h"
#include "support_fixture.h"

namespace {
// On a terminal each message starts by erasing the whole line and returning to column 0, so a
// progress line under the cursor is cleared. Each message ends by resetting the colour.
const std::string kClear = "\x1b[2K\r";
const std::string kNormal = "\x1b[0m";
}  // namespace

using LoggerTest = SupportTest;
using LoggerFileTest = SupportDirTest;

TEST_F(LoggerTest, LevelsOnATerminalCarryTheirColourTagAndLine)
{
    struct Case {
        int level;
        const char* sgr;
        bool tagged;
    };
    // The levels 4, 7 and 8 are written as raw numbers. LOG_BARE is the only case printed without
    // its tag.
    const Case cases[] = {
        {LOG_ERROR, "\x1b[0;91m", true},   {LOG_SUCCESS, "\x1b[0;92m", true}, {LOG_INFO, "\x1b[0;94m", true},
        {LOG_DETAIL, "\x1b[0m", true},     {7, "\x1b[0;36m", true},           {8, "\x1b[0;35m", true},
        {LOG_BARE, "\x1b[0m", false},      {4, "\x1b[0m", true},
    };
    ConsoleForceTerminal(1);
    for (const Case& c : cases) {
        Capture();
        // __LINE__ is taken on the same line as LOG_MSG, so the expected tag number matches the
        // one the macro prints. Splitting this line would break the comparison.
        const int line = __LINE__; LOG_MSG(c.level, "[LoggerTest::Levels:%d] ", "value %d\n", 42);
        const std::string tag = c.tagged ? "[LoggerTest::Levels:" + std::to_string(line) + "] " : "";
        EXPECT_EQ(Captured(), kClear + c.sgr + tag + "value 42\n" + kNormal) << "level " << c.level;
    }
}

namespace {
// LOG_HERE's tag names the function it is printed in: the class's own scope
// in a member function, none in a free function.
class TaggedReporter {
    // LOG_HERE in a member function reads this scope and prints the tag as
    // "TaggedReporter::Report". In the free function below, the tag is only the function name.
    static constexpr char kLogScope[] = "TaggedReporter";

public:
    static int Report()
    {
        const int line = __LINE__; LOG_HERE(LOG_ERROR, "from a %s\n", "member");
        return line;
    }
};

int ReportFreely()
{
    const int line = __LINE__; LOG_HERE(LOG_INFO, "from a %s\n", "free function");
    return line;
}
}  // namespace

TEST_F(LoggerTest, TagsNameTheFunctionTheyArePrintedIn)
{
    Capture();
    const int member = TaggedReporter::Report();
    const int free = ReportFreely();
    EXPECT_EQ(Captured(), "[TaggedReporter::Report:" + std::to_string(member) + "] from a member\n" +
                              "[ReportFreely:" + std::to_string(free) + "] from a free function\n");
}

TEST_F(LoggerTest, RedirectedOutputIsPlainText)
{
    // Terminal mode is not forced here, so the captured text has no erase, colour or reset
    // sequences: only the tag and the message.
    Capture();
    const int line = __LINE__; LOG_MSG(LOG_ERROR, "[LoggerTest::Plain:%d] ", "Failed to %s\n", "go");
    EXPECT_EQ(Captured(), "[LoggerTest::Plain:" + std::to_string(line) + "] Failed to go\n");
}

TEST_F(LoggerTest, AttributesMapToSgrFromTheirBits)
{
    const std::pair<uint16_t, std::string> cases[] = {
        {47, "\x1b[0;97;42m"},   // bright white on green: the progress bar
        {0x1C, "\x1b[0;91;44m"}, // bright red on blue
        {0x04, "\x1b[0;31m"},    // dark red
        {0x07, "\x1b[0m"},
    };
    // In terminal mode each attribute prints as one SGR sequence. The attribute 0x07 maps to the
    // bare reset.
    ConsoleForceTerminal(1);
    for (const auto& [attribute, sgr] : cases) {
        Capture();
        SetConsoleTextAttribute(attribute);
        EXPECT_EQ(Captured(), sgr) << "attribute " << attribute;
    }
    // With terminal mode off, setting an attribute and clearing the line both print nothing.
    ConsoleForceTerminal(0);
    Capture();
    SetConsoleTextAttribute(12);
    ClearConsoleLine();
    EXPECT_EQ(Captured(), "");
}

TEST_F(LoggerTest, TimeStampFormatAndHourWrap)
{
    // The fields are minutes, seconds and hundredths, and the minutes wrap at 60. For example,
    // 3725430 ms is 62 min, 5 s and 430 ms, which prints as 02:05:43. Likewise 3600000 ms is
    // exactly 60 minutes and prints as 00:00:00.
    const std::pair<int32_t, const char*> cases[] = {
        {0, "[00:00:00]"},
        {59999, "[00:59:99]"},
        {3725430, "[02:05:43]"},  // 62 minutes wrap to 2
        {3600000, "[00:00:00]"},
    };
    for (const auto& [ms, text] : cases) {
        EXPECT_EQ(ZOLKLogger::FormatTimeStamp(ms), text) << ms;
    }

    // With time stamps on, the stamp comes before the tag on the same line.
    ZOLKLogger::GetInstance()->SetTimeStamp(true);
    Capture();
    LOG_MSG(LOG_DETAIL, "[LoggerTest::Stamp:%d] ", "text\n");
    EXPECT_TRUE(std::regex_match(Captured(), std::regex(R"(\[\d\d:\d\d:\d\d\]\[LoggerTest::Stamp:\d+\] text\n)")));
}

TEST_F(LoggerTest, DateLineFormatAndMessage)
{
    std::tm t{};
    t.tm_year = 2024 - 1900;
    // tm_mon counts from zero, so 2 prints as 03. The year is stored as an offset from 1900 and
    // prints as its last two digits.
    t.tm_mon = 2;
    t.tm_mday = 9;
    t.tm_hour = 8;
    t.tm_min = 5;
    t.tm_sec = 3;
    EXPECT_EQ(ZOLKLogger::FormatDateTime(t), "24/03/09-08:05:03");

    ConsoleForceTerminal(1);
    Capture();
    // PrintCurTime returns 0. It prints the current time with its own tag, in the same colour as
    // LOG_INFO in the level test, between the erase and the reset.
    EXPECT_EQ(ZOLKLogger::GetInstance()->PrintCurTime(), 0);
    EXPECT_TRUE(std::regex_match(
        Captured(), std::regex("\x1b\\[2K\r\x1b\\[0;94m\\[ZOLKLogger::PrintCurTime:\\d+\\] "
                               "\\d\\d/\\d\\d/\\d\\d-\\d\\d:\\d\\d:\\d\\d\n\x1b\\[0m")));
}

// Debug-only messages are guarded at their call sites; the file CRC is one.
TEST_F(LoggerTest, DebugOnlyMessagesNeedDebug)
{
    EXPECT_FALSE(ZOLKLogger::GetInstance()->IsDebug());
    Capture();
    // CalcCRCInFile is called with a null file and zero sizes only to see whether it prints its
    // debug line. The expected text must match the printed text exactly, including its spelling.
    CalcCRCInFile(static_cast<ZOLKFile*>(nullptr), 0, 0);
    EXPECT_EQ(CountOf(Captured(), "Start to calcuate CRC\n"), 0u);

    ZOLKLogger::GetInstance()->SetDebug(true);
    EXPECT_TRUE(ZOLKLogger::GetInstance()->IsDebug());
    ConsoleForceTerminal(1);
    Capture();
    CalcCRCInFile(static_cast<ZOLKFile*>(nullptr), 0, 0);
    const std::string out = Captured();
    EXPECT_EQ(CountOf(out, "Start to calcuate CRC\n"), 1u);
    EXPECT_NE(out.find("\x1b[0;94m[CalcCRCInFile:"), std::string::npos);
}

TEST_F(LoggerFileTest, LogFileHoldsThePrintedTextOnly)
{
    ConsoleForceTerminal(1);
    ZOLKLogger* logger = ZOLKLogger::GetInstance();
    Capture();
    LOG_MSG(LOG_SUCCESS, "[main:%d] ", "banner before saving\n");
    // SetSaveLog returns the logger, so calls can be chained. The banner printed before this call
    // does not reach the file.
    logger->SetSaveLog(true)->SetTimeStamp(true);
    const std::string name = logger->GetLogFileName();
    const int line1 = __LINE__; LOG_MSG(LOG_ERROR, "[LoggerTest::File:%d] ", "first %d\n", 1);
    ProgressBar::GetInstance()->Start(10);
    ProgressBar::GetInstance()->Plus(5);
    ProgressBar::GetInstance()->End();
    LOG_MSG(LOG_BARE, "[LoggerTest::File:%d] ", "second\n");
    logger->SetSaveLog(false);
    LOG_MSG(LOG_INFO, "[LoggerTest::File:%d] ", "after saving\n");
    Captured();

    std::string sep(1, static_cast<char>(std::filesystem::path::preferred_separator));
    // On a system whose separator is a backslash, the separator must be escaped in the regex. The
    // name is the log directory, then ZOLK_V8_LOG_ and six two-digit fields joined by dashes.
    EXPECT_TRUE(std::regex_match(name, std::regex("log" + std::string(sep == "\\" ? "\\\\" : "/") +
                                                  R"(ZOLK_V8_LOG_\d\d-\d\d-\d\d-\d\d-\d\d-\d\d)")))
        << name;
    EXPECT_TRUE(std::filesystem::is_directory("log"));
    const std::string stamp = R"(\[\d\d:\d\d:\d\d\])";
    const std::string content = ReadText(name);
    // The file holds only the two messages printed while saving was on, each with its stamp. It
    // has no escape sequences and no progress bar text. LOG_BARE's "second" has a stamp but no
    // tag.
    EXPECT_TRUE(std::regex_match(content, std::regex(stamp + R"(\[LoggerTest::File:)" + std::to_string(line1) +
                                                     R"(\] first 1\n)" + stamp + "second\n")))
        << content;
}

TEST_F(LoggerFileTest, SameSecondTakesANumberedNameAndKeepsTheFirstFile)
{
    ZOLKLogger* logger = ZOLKLogger::GetInstance();
    std::filesystem::create_directory("log");  // an existing directory is reused
    std::string first;
    std::string second;
    // The two names are compared only when both fall in the same second.
    for (int attempt = 0; attempt < 3; ++attempt) {
        Capture();
        logger->SetSaveLog(true);
        first = logger->GetLogFileName();
        LOG_MSG(LOG_DETAIL, "[LoggerTest::Suffix:%d] ", "first run\n");
        logger->SetSaveLog(false);
        logger->SetSaveLog(true);
        second = logger->GetLogFileName();
        LOG_MSG(LOG_DETAIL, "[LoggerTest::Suffix:%d] ", "second run\n");
        logger->SetSaveLog(false);
        EXPECT_EQ(Captured().find("Failed to save log"), std::string::npos);
        if (second.rfind(first, 0) == 0) {
            break;
        }
    }
    // A second file opened in the same second takes the suffix "_2". The first file keeps only its
    // own run and is not overwritten.
    ASSERT_EQ(second, first + "_2");
    EXPECT_NE(ReadText(first).find("first run\n"), std::string::npos);
    EXPECT_EQ(ReadText(first).find("second run"), std::string::npos);
    EXPECT_NE(ReadText(second).find("second run\n"), std::string::npos);
}

TEST_F(LoggerFileTest, UncreatableLogFileWarnsOnceAndConsoleGoesOn)
{
    { std::ofstream("log") << "not a directory"; }
    ZOLKLogger* logger = ZOLKLogger::GetInstance();
    Capture();
    logger->SetSaveLog(true);
    LOG_MSG(LOG_DETAIL, "[LoggerTest::Warn:%d] ", "one\n");
    LOG_MSG(LOG_DETAIL, "[LoggerTest::Warn:%d] ", "two\n");
    const std::string out = Captured();
    // The warning is printed once, not once per message. Both messages still reach the console.
    EXPECT_EQ(CountOf(out, "Failed to save log - log"), 1u) << out;
    // The system's reason ("Not a directory") follows the name.
    EXPECT_TRUE(std::regex_search(
        out, std::regex(R"(^\[ZOLKLogger::SetSaveLog:\d+\] Failed to save log - log.ZOLK_V8_LOG_\S+ - \S[^\n]*\n)")))
        << out;
    EXPECT_NE(out.find("] one\n"), std::string::npos);
    EXPECT_NE(out.find("] two\n"), std::string::npos);
    // The blocking file is left with its content unchanged.
    EXPECT_EQ(ReadText("log"), "not a directory");
}

// The file is first held open; when it cannot be reopened later the warning
// follows the message being printed instead of tearing it.
TEST_F(LoggerFileTest, LostLogDirectoryWarnsOnceAfterTheMessage)
{
    ZOLKLogger* logger = ZOLKLogger::GetInstance();
    Capture();
    logger->SetSaveLog(true);
    std::error_code ec;
    // The directory is removed while the log file is held open. On systems that refuse this, the
    // test is skipped.
    std::filesystem::remove_all("log", ec);
    if (ec) {
        Captured();
        GTEST_SKIP() << "this system keeps the directory of an open file: " << ec.message();
    }
    { std::ofstream("log") << "x"; }
    const int line = __LINE__; LOG_MSG(LOG_DETAIL, "[LoggerTest::Lost:%d] ", "one\n");
    LOG_MSG(LOG_DETAIL, "[LoggerTest::Lost:%d] ", "two\n");
    const std::string out = Captured();
    const std::string first = "[LoggerTest::Lost:" + std::to_string(line) + "] one\n";
    // The message that hit the failure is printed whole first. Then comes one warning tagged
    // ReportPrintFailure, then the next message with no further warning.
    ASSERT_EQ(out.rfind(first, 0), 0u) << out;
    EXPECT_TRUE(std::regex_search(out.substr(first.size()),
                                  std::regex(R"(^\[ReportPrintFailure:\d+\] Failed to save log - log.ZOLK_V8_LOG_\S+ - \S[^\n]*\n\[LoggerTest::Lost:\d+\] two\n$)")))
        << out;
}
