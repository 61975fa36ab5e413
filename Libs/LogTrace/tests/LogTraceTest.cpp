/*
 * Tests both outputs of LogTrace by capturing them. SetUp gives the "LogTrace" logger a LogCapture
 * appender and points std::cerr at a string stream, and TearDown puts std::cerr back. The cases
 * cover which outputs a line reaches for each echo and level pair, formatting with truncation, and
 * whole lines under concurrent Append calls.
 */
#include "LogTrace/LogTrace.h"

#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <log4cplus/logger.h>
#include <log_capture/log_capture.h>

namespace {

class LogTraceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_logger = log4cplus::Logger::getInstance("LogTrace");
        // No appenders and no additivity means the capture sees only this test's lines and nothing
        // passes on to parent loggers.
        m_logger.removeAllAppenders();
        m_logger.setAdditivity(false);
        m_logger.setLogLevel(log4cplus::DEBUG_LOG_LEVEL);
        m_pCapture = std::make_unique<log_capture::LogCapture>(m_logger);
        // Swapping the buffer catches the echo; TearDown must restore the old one, or later output
        // would go to a destroyed stream.
        m_pOldCerr = std::cerr.rdbuf(m_cerr.rdbuf());
    }
    void TearDown() override
    {
        std::cerr.rdbuf(m_pOldCerr);
        m_logger.removeAllAppenders();
    }

    log4cplus::Logger m_logger;
    std::unique_ptr<log_capture::LogCapture> m_pCapture;   // every message that reaches the logger
    std::ostringstream m_cerr;
    std::streambuf* m_pOldCerr = nullptr;
};

// A finished trace line with '%' and printf directives in it, as the state
// machine hands it over.
const std::string kLine = "\n\n*F: PAVR_ZQ60_10 S: VTQEL_6           St:  100%d %s %n    --> x";

TEST_F(LogTraceTest, EchoAndLoggerLevelSelectTheOutputs)
{
    struct Case
    {
        bool bEcho;
        log4cplus::LogLevel level;
        bool bToLogger;
        bool bToStderr;
    };
    // Echo and logger level act independently: at INFO the DEBUG message is filtered out, but the
    // echo still prints.
    const Case cases[] = {
        {true, log4cplus::DEBUG_LOG_LEVEL, true, true},
        {false, log4cplus::DEBUG_LOG_LEVEL, true, false},
        {false, log4cplus::INFO_LOG_LEVEL, false, false},
        {true, log4cplus::INFO_LOG_LEVEL, false, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "echo " << c.bEcho << " level " << c.level);
        // The capture keeps messages across rounds, so each round compares against the count taken
        // before it.
        const size_t nBefore = m_pCapture->texts().size();
        m_cerr.str("");
        m_logger.setLogLevel(c.level);

        LogTrace trace;
        trace.SetEcho(c.bEcho);
        // kLine goes through "%s", so its %d, %s and %n are printed as text, not read as
        // directives.
        trace.Append("%s", kLine.c_str());

        const std::vector<std::string> messages = m_pCapture->texts();
        if (c.bToLogger)
        {
            ASSERT_EQ(messages.size(), nBefore + 1);
            EXPECT_EQ(messages.back(), kLine);
            EXPECT_EQ(m_pCapture->levels().back(), log4cplus::DEBUG_LOG_LEVEL);
        }
        else
        {
            EXPECT_EQ(messages.size(), nBefore);
        }
        EXPECT_EQ(m_cerr.str(), c.bToStderr ? kLine + "\n" : std::string());
    }
}

TEST_F(LogTraceTest, FormatsItsArgumentsAndCutsOverlongTexts)
{
    LogTrace trace;
    trace.SetEcho(true);
    trace.Append("DATABASE INFO: ver. %i, proc. %s - Release \n", 7, "PAVR_ZQ60_101");
    // 40000 characters exceed the 30000-byte buffer; vsnprintf keeps 29999 of them and the
    // terminating zero.
    trace.Append("%s", std::string(40000, 'a').c_str());

    const std::vector<std::string> messages = m_pCapture->texts();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "DATABASE INFO: ver. 7, proc. PAVR_ZQ60_101 - Release \n");
    EXPECT_EQ(messages[1], std::string(LogTrace::kBufferSize - 1, 'a'));
    EXPECT_EQ(m_cerr.str(), messages[0] + "\n" + messages[1] + "\n");
}

TEST_F(LogTraceTest, LinesFromSeveralThreadsNeverInterleave)
{
    LogTrace trace;
    trace.SetEcho(true);
    constexpr int kThreads = 4;
    constexpr int kLines = 300;
    std::set<std::string> expected;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        for (int i = 0; i < kLines; ++i)
            expected.insert("thread " + std::to_string(t) + " line " + std::to_string(i) + std::string(40, char('a' + t)));
        threads.emplace_back([&trace, t] {
            for (int i = 0; i < kLines; ++i)
                trace.Append("thread %d line %d%s", t, i, std::string(40, char('a' + t)).c_str());
        });
    }
    for (std::thread& th : threads)
        th.join();

    std::istringstream echoed(m_cerr.str());
    std::set<std::string> seen;
    std::string line;
    while (std::getline(echoed, line))
    {
        // Each echoed line must be exactly one expected line; the set comparison after the loop
        // then proves none was lost.
        EXPECT_EQ(expected.count(line), 1u) << "torn line: " << line;
        seen.insert(line);
    }
    EXPECT_EQ(seen, expected);
    const std::vector<std::string> messages = m_pCapture->texts();
    // The logger must also have received every line exactly as formatted.
    EXPECT_EQ(std::set<std::string>(messages.begin(), messages.end()), expected);
}

} // namespace
