/*
 * Checks the text and filtering of log lines by capturing what the logger hands to its sink. A
 * thread's context supplies the bracketed prefix: scoped setters fill in its fields and put the
 * earlier values back when they end. A thread gets a context either from a scoped object or by
 * registering, and without one its lines carry no prefix. The log level comes from the
 * configuration and is read again by RefreshLogLevels, which the fixture calls before each test.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "ZOZ/RpStore/Logger.h"
#include "ZOZ/RpStore/Status.h"
#include "support/TestSupport.h"

using rpstest::LogCapture;

namespace {
// The layout handed to the sink: function in 15 columns, a space, the line
// number right-aligned in 5 columns, two spaces, prefix and message.
std::string Expected(const std::string& function, int line, const std::string& rest)
{
    // Needs a function name of at most 15 characters and a line number of at most 5 digits, as the
    // unsigned subtractions below would wrap otherwise. The header is always 15 + 1 + 5 + 2 = 23
    // characters.
    std::string number = std::to_string(line);
    return function + std::string(15 - function.size(), ' ') + " " + std::string(5 - number.size(), ' ') + number +
           "  " + rest;
}
}  // namespace

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override { CLogger::Get()->RefreshLogLevels(); }
};

TEST_F(LoggerTest, LineLayoutWithContextPrefix)
{
    LogCapture capture;
    // The context comes first because the setters below store their values in it; being destroyed
    // in reverse order, they end before it does.
    CLoggerSetLogContext context;
    CLoggerSetRpStore store(7);
    CLoggerSetVmRpStore vm("VM1");
    CLoggerSetRp rp(12);
    CLogger::Get()->Debug("Commit", 88, "Done.");
    auto lines = capture.Lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(Expected("Commit", 88, "[7][VM1][12] Done."), lines[0]);
}

TEST_F(LoggerTest, PrefixRules)
{
    LogCapture capture;
    CLogger* logger = CLogger::Get();
    // Joining at once makes this the first captured line, so the fixed indexes below hold.
    std::thread([&] {
        // A thread without a context: no prefix and no separating space.
        logger->Debug("F", 1, "bare");
    }).join();
    {
        CLoggerSetLogContext context;
        CLoggerSetRpStore store(0);  // store 0 is "none"
        CLoggerSetRp rp(0);          // RP 0 is printed
        CLoggerSetDisk disk("D1");
        CLoggerSetCluster cluster(5);
        logger->Debug("F", 2, "ids");
        {
            // Hides the outer RP 0 until the block ends; then the prefix goes from [99] back to
            // [0], with disk and cluster unchanged.
            CLoggerSetRp inner(99);
            logger->Debug("F", 3, "inner");
        }
        logger->Debug("F", 4, "restored");
    }
    logger->Debug("F", 5, "gone");
    auto lines = capture.Lines();
    ASSERT_EQ(5u, lines.size());
    EXPECT_EQ(Expected("F", 1, "bare"), lines[0]);
    EXPECT_EQ(Expected("F", 2, "[0][D1][5] ids"), lines[1]);
    EXPECT_EQ(Expected("F", 3, "[99][D1][5] inner"), lines[2]);
    EXPECT_EQ(Expected("F", 4, "[0][D1][5] restored"), lines[3]);
    EXPECT_EQ(Expected("F", 5, "gone"), lines[4]);
}

TEST_F(LoggerTest, LongPrefixAndMessageAreCutButWritten)
{
    LogCapture capture;
    CLoggerSetLogContext context;
    std::string longVm(700, 'v');
    std::string longMessage(900, 'm');
    CLoggerSetVmRpStore vm(longVm);
    CLogger::Get()->Debug("Cut", 9, "%s", longMessage.c_str());
    auto lines = capture.Lines();
    ASSERT_EQ(1u, lines.size());
    const std::string header = Expected("Cut", 9, "");
    // The limit of 1023 covers prefix and message together, not the 23-character header. The
    // prefix takes 700 + 2 brackets + 1 space = 703, which leaves room for 320 of the 900 message
    // characters.
    ASSERT_EQ(header.size() + 1023, lines[0].size());
    EXPECT_EQ(0u, lines[0].find(header + "[" + longVm + "] m"));
}

TEST_F(LoggerTest, RegisteredThreadGetsItsOwnContext)
{
    LogCapture capture;
    std::thread([] {
        CLogger* logger = CLogger::Get();
        logger->RegisterThread();
        SLogContext* first = logger->GetLogContext();
        ASSERT_NE(nullptr, first);
        logger->RegisterThread();  // a second registration keeps the context
        EXPECT_EQ(first, logger->GetLogContext());
        {
            // The block ends the setter while the thread still has its context, before
            // UnRegisterThread removes it.
            CLoggerSetRpStore store(3);
            logger->Debug("T", 1, "in");
        }
        logger->UnRegisterThread();
        EXPECT_EQ(nullptr, logger->GetLogContext());
    }).join();
    auto lines = capture.Lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(Expected("T", 1, "[3] in"), lines[0]);
}

TEST_F(LoggerTest, LevelFromConfiguration)
{
    CLogger* logger = CLogger::Get();
    {
        rpstest::ScopedConfig config("[EventManager]\nRpStoreDebugLevel = 0\n");
        logger->RefreshLogLevels();
        EXPECT_EQ(0, logger->GetLogLevel());
        LogCapture capture;
        // Level 0 silences even level 1, both through the macro and through a direct Debug call.
        RPS_LOG(1, "Silent", "not written");
        logger->Debug(1, "not written either");
        EXPECT_TRUE(capture.Lines().empty());

        config.Write("[EventManager]\nRpStoreDebugLevel = 5\n");
        logger->RefreshLogLevels();
        EXPECT_EQ(5, logger->GetLogLevel());
        // A message whose level equals the configured one is written, so the limit is inclusive.
        RPS_LOG(5, "Loud", "written");
        EXPECT_TRUE(capture.Contains("written"));
    }
    // The scoped configuration is gone here, so the refresh brings back the default level 1.
    logger->RefreshLogLevels();
    EXPECT_EQ(1, logger->GetLogLevel());
}

TEST_F(LoggerTest, FailureLineEndsWithLineAndStatus)
{
    LogCapture capture;
    CStatus status;
    status.Set(RPS_NOT_FOUND);
    // The macro appends the line and status to the formatted message. Only a code was set, so the
    // OS error prints as 0 and the status message as empty.
    RPS_LOG_FAILURE("Open", 42, status, "Failed to open [%s].", "x");
    auto lines = capture.Lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos,
              lines[0].find("Failed to open [x]. Line [42], Status [Error [3], OS Error [0], Msg []]"));
}
