/*
 * Reads the monotonic clock for stamps and stopwatch spans, and the system clock for Unix seconds.
 * The stopwatch adds a span to its total when it stops, and the + 1 in every tick value cancels
 * out in the difference.
 */
#include "ZOZ/Platform/KxClock.h"

#include <chrono>

namespace {
int64_t MonotonicTicks()
{
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    // +1 keeps a real stamp distinct from an unset one.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100 + 1;
}
}  // namespace

CTimeStamp CTimeStamp::Now()
{
    return CTimeStamp(MonotonicTicks());
}

void CStopWatch::Start()
{
    // A repeated Start keeps the first start time, so the running span is not shortened.
    if (!m_bRunning) {
        m_Started = MonotonicTicks();
        m_bRunning = true;
    }
}

void CStopWatch::Stop()
{
    if (m_bRunning) {
        m_Total += MonotonicTicks() - m_Started;
        m_bRunning = false;
    }
}

double CStopWatch::GetTime() const
{
    int64_t total = m_Total + (m_bRunning ? MonotonicTicks() - m_Started : 0);
    return static_cast<double>(total) / 1e7;
}

uint64_t KxWallClockSeconds()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}
