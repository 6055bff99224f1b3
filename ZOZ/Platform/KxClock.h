// Clock and stopwatch. Stamps count 100 ns ticks of a monotonic clock, so
// intervals never go backwards when the wall clock is set.
#pragma once

#include <cstdint>

class CTimeInterval {
public:
    explicit CTimeInterval(int64_t ticks = 0) : m_Ticks(ticks) {}
    int64_t GetTicks() const { return m_Ticks; }
    int64_t AsMilliseconds() const { return m_Ticks / 10000; }
    double AsSeconds() const { return static_cast<double>(m_Ticks) / 1e7; }

private:
    int64_t m_Ticks;
};

class CTimeStamp {
public:
    CTimeStamp() = default;
    static CTimeStamp Now();
    int64_t GetTicks() const { return m_Ticks; }
    bool IsSet() const { return m_Ticks != 0; }
    CTimeInterval operator-(const CTimeStamp& earlier) const { return CTimeInterval(m_Ticks - earlier.m_Ticks); }

private:
    explicit CTimeStamp(int64_t ticks) : m_Ticks(ticks) {}
    int64_t m_Ticks = 0;
};

// Adds up every Start-Stop span; GetTime reports seconds.
class CStopWatch {
public:
    void Start();
    void Stop();
    void Reset() { m_Total = 0; m_bRunning = false; }
    // Seconds accumulated, including a span still running.
    double GetTime() const;

private:
    int64_t m_Total = 0;
    int64_t m_Started = 0;
    bool m_bRunning = false;
};

// Seconds since the Unix epoch (wall clock).
uint64_t KxWallClockSeconds();
