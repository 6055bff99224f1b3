/*
 * Reads back what the log file gained since a remembered byte offset. A static object settles
 * RPSTORE_LOG_FILE before main, LogPath looks it up on each call, Restart moves the offset to the
 * current file size, and Text and Count look only at what follows.
 */
#include "support/LogTail.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "support/TestSupport.h"

namespace rpstest {

namespace {

// Runs before main, so before the log sink picks its file.
struct SLogFileDefault {
    SLogFileDefault()
    {
        const char* path = std::getenv("RPSTORE_LOG_FILE");
        if (path && *path)
            return;
        const char* base = std::getenv("TMPDIR");
        // The random number keeps test processes that run side by side out of each other's log.
        std::string file = std::string(base && *base ? base : "/tmp") + "/rpstore-test-" +
                           std::to_string(std::random_device()()) + ".log";
        ::setenv("RPSTORE_LOG_FILE", file.c_str(), 0);
    }
} s_LogFileDefault;

}  // namespace

std::string LogTail::LogPath()
{
    const char* path = std::getenv("RPSTORE_LOG_FILE");
    return path ? path : "";
}

LogTail::LogTail()
{
    Restart();
}

void LogTail::Restart()
{
    m_Offset = FileSize(LogPath());
}

std::string LogTail::Text() const
{
    std::ifstream in(LogPath(), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(m_Offset));
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

size_t LogTail::Count(const std::string& text) const
{
    std::string all = Text();
    size_t count = 0;
    // The search resumes after each match, so overlaps do not count.
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size()))
        ++count;
    return count;
}

}  // namespace rpstest
