// The progress line of a long command on a terminal: bytes done of the
// total, the rate and the time left, redrawn in place on standard error at
// most five times a second, and nothing at all when it is not shown (not a
// terminal, or --json).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace rpstool {

class CProgress {
public:
    CProgress(const std::string& what, uint64_t total, bool shown);
    // Counts things instead of bytes ("RPs"): "3 of 10 RPs", with a rate of
    // them per second.
    CProgress(const std::string& what, uint64_t total, bool shown, const std::string& unit);
    ~CProgress();
    CProgress(const CProgress&) = delete;
    CProgress& operator=(const CProgress&) = delete;

    // `done` bytes of the total are done.
    void Show(uint64_t done);
    // The work is complete: the last figures, and the line ends.
    void Done(uint64_t done);
    // The total changes (it was not known at the start).
    void SetTotal(uint64_t total) { m_Total = total; }

private:
    void Draw(uint64_t done, bool last);

    std::string m_What;
    std::string m_Unit;  // empty: bytes
    uint64_t m_Total;
    bool m_bShown;
    bool m_bDrawn = false;
    bool m_bEnded = false;
    std::chrono::steady_clock::time_point m_Start;
    std::chrono::steady_clock::time_point m_LastDraw;
};

}  // namespace rpstool
