/*
 * Builds one line of text from a running count and redraws it in place on standard error. Show may
 * be called as often as the work likes and drops calls that come too soon, while Done draws the
 * final figures once. Both go through Draw, and the drawn and ended flags tell the destructor
 * whether a line still stands open.
 */
#include "tools/Progress.h"

#include <cstdio>

#include "tools/Format.h"

namespace rpstool {

namespace {

// Rounds to whole seconds first, so 59.6 becomes 1m00s; 3725 gives 1h02m, with the seconds
// dropped.
std::string Duration(double seconds)
{
    const uint64_t whole = static_cast<uint64_t>(seconds + 0.5);
    char text[32];
    if (whole >= 3600)
        std::snprintf(text, sizeof(text), "%lluh%02llum", static_cast<unsigned long long>(whole / 3600),
                      static_cast<unsigned long long>(whole / 60 % 60));
    else if (whole >= 60)
        std::snprintf(text, sizeof(text), "%llum%02llus", static_cast<unsigned long long>(whole / 60),
                      static_cast<unsigned long long>(whole % 60));
    else
        std::snprintf(text, sizeof(text), "%llus", static_cast<unsigned long long>(whole));
    return text;
}

}  // namespace

CProgress::CProgress(const std::string& what, uint64_t total, bool shown)
    : m_What(what), m_Total(total), m_bShown(shown), m_Start(std::chrono::steady_clock::now()), m_LastDraw(m_Start)
{
}

CProgress::CProgress(const std::string& what, uint64_t total, bool shown, const std::string& unit)
    : CProgress(what, total, shown)
{
    m_Unit = unit;
}

CProgress::~CProgress()
{
    // A line left open by a failure ends, so that the error starts on its own.
    if (m_bDrawn && !m_bEnded)
        std::fprintf(stderr, "\n");
}

void CProgress::Show(uint64_t done)
{
    if (!m_bShown)
        return;
    const auto now = std::chrono::steady_clock::now();
    // The first call is not held back, since no line has been drawn yet.
    if (m_bDrawn && now - m_LastDraw < std::chrono::milliseconds(200))
        return;
    m_LastDraw = now;
    Draw(done, false);
}

void CProgress::Done(uint64_t done)
{
    if (!m_bShown || m_bEnded)
        return;
    Draw(done, true);
    m_bEnded = true;
}

void CProgress::Draw(uint64_t done, bool last)
{
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - m_Start).count();
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
    const bool bytes = m_Unit.empty();
    std::string line = m_What + ": " + (bytes ? HumanSize(done) : std::to_string(done));
    // A total of 0 means unknown, and then neither a share nor a time left is shown. The division
    // rounds down: 2 of 3 is 66%.
    if (m_Total != 0)
        line += " of " + (bytes ? HumanSize(m_Total) : std::to_string(m_Total) + " " + m_Unit) + " (" +
                std::to_string(done * 100 / m_Total) + "%)";
    if (seconds >= 0.05) {
        char text[48];
        if (bytes)
            std::snprintf(text, sizeof(text), ", %.1f MB/s", rate / 1e6);
        else
            std::snprintf(text, sizeof(text), ", %.1f %s/s", rate, m_Unit.c_str());
        line += text;
    }
    // The time left assumes the average rate since the start: 25 of 100 done in 5 seconds is 5 a
    // second, so 15s left. Requiring a total above done keeps the unsigned difference from
    // wrapping.
    if (last)
        line += ", " + Duration(seconds);
    else if (m_Total > done && rate > 0)
        line += ", " + Duration(static_cast<double>(m_Total - done) / rate) + " left";
    // The previous line may have been longer: spaces clear its end.
    std::fprintf(stderr, "\r%-78s%s", line.c_str(), last ? "\n" : "");
    std::fflush(stderr);
    m_bDrawn = true;
}

}  // namespace rpstool
