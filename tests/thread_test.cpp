/*
 * Checks the life cycle of CThread: starting twice, restarting, a failing OnStart, message order
 * around a stop, the idle hook and the length limit on names. RecordingThread overrides the hooks
 * and records what reaches them, and the tests read that record from their own thread. The tests
 * that look for log text create a LogCapture before they start the thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "ZOZ/RpStore/Thread.h"
#include "support/TestSupport.h"

namespace {

class RecordingThread : public CThread {
public:
    explicit RecordingThread(const char* name = "Recorder", uint32_t failStartWith = 0)
        : CThread(name), m_FailStartWith(failStartWith) {}

    CStatus OnStart() override
    {
        // A plain bool is enough: Start returns the status of OnStart, so this is written before
        // the test reads it.
        m_bHasContext = m_pLogger->GetLogContext() != nullptr;
        if (m_FailStartWith != 0)
            return CStatus(m_FailStartWith);
        return CStatus();
    }
    CStatus OnMsg(const MessagePtr& message) override
    {
        // Type 7 parks the worker until the test sets m_Gate. It waits before taking m_Mutex, so
        // Handled() can still be called meanwhile.
        if (message->Type == 7)
            m_Gate.wait(KX_INFINITE);
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Handled.push_back(message->Param);
        return CStatus();
    }
    CStatus OnIdle() override
    {
        ++m_Idles;
        return CStatus();
    }
    void SetIdleTimeout(int32_t ms) { m_IdleTimeoutMs = ms; }
    std::vector<int32_t> Handled()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Handled;
    }

    KxEvent m_Gate{false};
    std::atomic<int> m_Idles{0};
    bool m_bHasContext = false;

private:
    uint32_t m_FailStartWith;
    std::mutex m_Mutex;
    std::vector<int32_t> m_Handled;
};

}  // namespace

TEST(Thread, StartTwiceAndStop)
{
    RecordingThread thread;
    ASSERT_TRUE(thread.Start(nullptr).Ok());
    EXPECT_TRUE(thread.Started());
    KxThreadId id = thread.GetId();
    EXPECT_TRUE(thread.Start(nullptr).Ok());  // already started: nothing new
    // The same id shows that the second Start did not replace the running thread.
    EXPECT_EQ(id, thread.GetId());
    EXPECT_TRUE(thread.m_bHasContext);  // worker threads register a log context
    EXPECT_TRUE(thread.Stop().Ok());
    EXPECT_FALSE(thread.Started());
    EXPECT_TRUE(thread.Stop().Ok());
    // It may be started again.
    ASSERT_TRUE(thread.Start(nullptr).Ok());
    EXPECT_TRUE(thread.Stop().Ok());
}

TEST(Thread, FailingOnStartIsReturnedAndThreadIsGone)
{
    rpstest::LogCapture capture;
    RecordingThread thread("Failing", RPS_INVALID_STATE);
    CStatus status = thread.Start(nullptr);
    EXPECT_EQ(RPS_INVALID_STATE, status.GetCode());
    // A failed OnStart must not leave the thread marked as started.
    EXPECT_FALSE(thread.Started());
    EXPECT_TRUE(capture.Contains("Thread init failure. Status [Error [6]"));
    EXPECT_TRUE(capture.Contains("Unable to start thread [Failing]"));
}

TEST(Thread, MessagesBeforeStopAreHandledInOrderAndNoneAfter)
{
    RecordingThread thread;
    ASSERT_TRUE(thread.Start(nullptr).Ok());
    // Hold the worker on the first message so that everything below queues.
    thread.SubmitMessage(CThread::MessagePtr(new CThread::SMessage(7, 0)));
    for (int32_t i = 1; i <= 5; ++i)
        thread.SubmitMessage(CThread::MessagePtr(new CThread::SMessage(0, i)));
    thread.SubmitMessage(CThread::MessagePtr(new CThread::SMessage(CThread::MSG_STOP)));
    // Queued behind the stop message while the worker is still parked, so 99 must never be
    // handled.
    thread.SubmitMessage(CThread::MessagePtr(new CThread::SMessage(0, 99)));
    thread.m_Gate.set();
    EXPECT_TRUE(thread.Stop().Ok());
    // The leading 0 is the parked message itself. Reading after Stop means that the worker adds
    // nothing more.
    EXPECT_EQ((std::vector<int32_t>{0, 1, 2, 3, 4, 5}), thread.Handled());
}

TEST(Thread, IdleHookRunsOnTimeOut)
{
    RecordingThread thread;
    thread.SetIdleTimeout(1);
    ASSERT_TRUE(thread.Start(nullptr).Ok());
    // Waits for three runs, so a hook that fires only once after the timeout fails the test.
    EXPECT_TRUE(rpstest::WaitFor([&] { return thread.m_Idles.load() >= 3; }));
    thread.Stop();
}

TEST(Thread, LongNameIsCut)
{
    std::string name(100, 'n');
    rpstest::LogCapture capture;
    RecordingThread thread(name.c_str());
    EXPECT_EQ(std::string(63, 'n'), thread.GetName());
    ASSERT_TRUE(thread.Start(nullptr).Ok());
    thread.Stop();
    EXPECT_TRUE(capture.Contains(std::string(63, 'n') + " Started"));
    // Not even one longer run of the letter may be logged, so the full name of 100 must not appear
    // in any captured line.
    EXPECT_FALSE(capture.Contains(std::string(64, 'n')));
}
