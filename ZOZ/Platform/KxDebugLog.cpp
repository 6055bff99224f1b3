/*
 * Formats each line on the stack, offers it to the capture hook and writes it to one process-wide
 * descriptor. All writers end in vwriteRaw, which applies no level; the level checks happen in the
 * callers before any formatting.
 */
#include "ZOZ/Platform/KxDebugLog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// The process-wide log descriptor: opened once, on the first line.
int LogFd()
{
    // A static initializer runs once even with several threads logging, so later changes to the
    // variable have no effect. A file that cannot be opened falls back to standard error.
    static int fd = [] {
        const char* path = std::getenv("RPSTORE_LOG_FILE");
        if (path && *path) {
            int logFd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (logFd >= 0)
                return logFd;
        }
        return STDERR_FILENO;
    }();
    return fd;
}

std::mutex g_HookMutex;
KxDebugLog::CaptureHook g_Hook;  // guarded by g_HookMutex
// Lets lines skip the mutex while no hook is set.
std::atomic<bool> g_bHooked{false};

}  // namespace

void KxDebugLog::setCaptureHook(CaptureHook hook)
{
    std::lock_guard<std::mutex> lock(g_HookMutex);
    g_Hook = std::move(hook);
    g_bHooked.store(static_cast<bool>(g_Hook));
}

void KxDebugLog::vwriteRaw(const char* format, va_list args)
{
    char line[2048];
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct tm utc;
    gmtime_r(&now.tv_sec, &utc);
    int used = snprintf(line, sizeof(line), "%04d-%02d-%02d %02d:%02d:%02d.%06ld [%d] [%ld] ", utc.tm_year + 1900,
                        utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long>(now.tv_usec),
                        static_cast<int>(getpid()), static_cast<long>(syscall(SYS_gettid)));
    if (used < 0)
        used = 0;
    size_t room = sizeof(line) - 1 - static_cast<size_t>(used);  // keep one byte for the newline
    int body = vsnprintf(line + used, room, format, args);
    // vsnprintf returns the untruncated length, so it is capped. With used 60, room is 1987; a
    // body of 5000 characters keeps 1986, length is 2046, and the newline still fits.
    size_t length = static_cast<size_t>(used) + (body < 0 ? 0 : (static_cast<size_t>(body) < room ? body : room - 1));
    if (g_bHooked.load(std::memory_order_relaxed)) {
        // The hook runs under this lock, so it must not log or call setCaptureHook: the mutex is
        // not recursive. In return, a replaced hook is no longer running once setCaptureHook
        // returns.
        std::lock_guard<std::mutex> lock(g_HookMutex);
        // Checked again because the hook may have been removed after the flag was read.
        if (g_Hook)
            g_Hook(std::string(line + used, length - used));
    }
    line[length++] = '\n';
    // One write per line: O_APPEND makes concurrent lines land whole.
    ssize_t rc = ::write(LogFd(), line, length);
    (void)rc;  // nowhere to report a failing log write
}

void KxDebugLog::writeRaw(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vwriteRaw(format, args);
    va_end(args);
}

std::atomic<int> KxDebugLog::s_DebugLevel{1};

void KxDebugLog::writeLevel(int level, const char* format, ...)
{
    if (level > s_DebugLevel.load(std::memory_order_relaxed))
        return;
    va_list args;
    va_start(args, format);
    vwriteRaw(format, args);
    va_end(args);
}

void KxDebugLog::vdebugLvl(int level, const char* format, va_list args)
{
    if (level > getDebugLevel())
        return;
    vwriteRaw(format, args);
}

void KxDebugLog::debugLvl(int level, int, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vdebugLvl(level, format, args);
    va_end(args);
}
