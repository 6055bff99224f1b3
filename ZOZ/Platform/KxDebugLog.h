// The debug-log sink. Each line goes to the file named by RPSTORE_LOG_FILE
// (appended, created when missing), else to standard error, behind a header
// of UTC time to the microsecond, process id and thread id. A line is written
// with one write call, so concurrent lines never interleave.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <string>

class KxDebugLog {
public:
    // A sink without a file of its own: it writes to the process-wide log.
    KxDebugLog() = default;
    virtual ~KxDebugLog() = default;

    // Writes one line when level <= getDebugLevel(). The second argument is
    // kept for compatibility and ignored.
    void debugLvl(int level, int, const char* format, ...) __attribute__((format(printf, 4, 5)));
    void vdebugLvl(int level, const char* format, va_list args);
    // The sink's level is process-wide: every sink object shares it.
    int getDebugLevel() const { return s_DebugLevel.load(std::memory_order_relaxed); }
    static void setDebugLevel(int level) { s_DebugLevel.store(level, std::memory_order_relaxed); }
    // Writes one line when level <= the sink's level (platform code uses it).
    static void writeLevel(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Writes one line whatever the level (assertions use it).
    static void writeRaw(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static void vwriteRaw(const char* format, va_list args);

    // Test hook: while set, every line (without the sink's header) is also
    // handed to the hook. Pass an empty function to remove it.
    typedef std::function<void(const std::string& line)> CaptureHook;
    static void setCaptureHook(CaptureHook hook);

private:
    static std::atomic<int> s_DebugLevel;
};
