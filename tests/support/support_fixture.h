// Shared set-up of the support tests: the logger, the console and the
// progress bar are process-wide, so each test starts from the state of a new
// process (ResetProcessState) and leaves it so; file tests run in a fresh
// temporary working directory.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/output_capture.h"
#include "common/temp_dir.h"
#include "run/run.h"
#include "support/console.h"
#include "support/logger.h"
#include "support/progress_bar.h"

inline void ResetSupportState(int terminalMode)
{
    ResetProcessState();
    ConsoleForceTerminal(terminalMode);
    // Once any bar has been drawn every message clears the line first; the
    // support tests start from there, whatever ran before them. Clearing
    // the line is no test's output.
    OutputCapture swallowed;
    ProgressBar::GetInstance()->ClearLine();
}

// Console output is captured per test; output is plain (not a terminal)
// unless a test forces the terminal mode.
class SupportTest : public testing::Test {
protected:
    void SetUp() override { ResetSupportState(0); }
    void TearDown() override
    {
        m_capture.reset();
        ResetSupportState(-1);
    }

    // Standard output from Capture to Captured.
    void Capture() { m_capture.emplace(); }
    std::string Captured()
    {
        std::string out = m_capture ? m_capture->Out() : std::string();
        m_capture.reset();
        return out;
    }

private:
    std::optional<OutputCapture> m_capture;
};

// As SupportTest, in a temporary working directory removed afterwards.
class SupportDirTest : public SupportTest {
protected:
    void SetUp() override
    {
        SupportTest::SetUp();
        m_previous = std::filesystem::current_path();
        ASSERT_TRUE(m_dir.Made());
        std::filesystem::current_path(m_dir.Path());
    }
    void TearDown() override
    {
        SupportTest::TearDown();
        std::filesystem::current_path(m_previous);
    }

    std::filesystem::path m_previous;
    TempDir m_dir{"zolk_support"};
};
