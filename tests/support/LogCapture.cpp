#include "support/LogCapture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace rpstest {

namespace {

std::string ProcessId()
{
    std::error_code error;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self", error);
    return error ? std::string() : self.filename().string();
}

// A log file chosen here is the process's own and goes when it ends.
struct OwnLogFile {
    std::string Path;
    ~OwnLogFile()
    {
        std::error_code error;
        if (!Path.empty())
            std::filesystem::remove(Path, error);
    }
};
OwnLogFile g_OwnLog;

// Runs before main, so before the log sink opens its file on the first line.
const std::string g_LogPath = [] {
    const char* path = std::getenv("RPSTORE_LOG_FILE");
    if (path && *path)
        return std::string(path);
    std::string own = (std::filesystem::temp_directory_path() / ("rpstore-test-" + ProcessId() + ".log")).string();
    ::setenv("RPSTORE_LOG_FILE", own.c_str(), 1);
    g_OwnLog.Path = own;
    return own;
}();

uint64_t SizeOf(const std::string& path)
{
    std::error_code error;
    uint64_t size = std::filesystem::file_size(path, error);
    return error ? 0 : size;
}

}  // namespace

LogCapture::LogCapture() : m_Path(g_LogPath)
{
    Restart();
}

void LogCapture::Restart()
{
    m_Start = SizeOf(m_Path);
}

std::vector<std::string> LogCapture::Lines() const
{
    std::vector<std::string> lines;
    std::ifstream in(m_Path, std::ios::binary);
    if (!in)
        return lines;
    in.seekg(static_cast<std::streamoff>(m_Start));
    // A line starts with a 26-character time stamp, then " [pid] ".
    const std::string mark = " [" + ProcessId() + "] ";
    std::string line;
    while (std::getline(in, line)) {
        if (in.eof())
            break;  // a line still being written
        if (line.compare(26, mark.size(), mark) == 0)
            lines.push_back(line);
    }
    return lines;
}

size_t LogCapture::Count(const std::string& text) const
{
    size_t count = 0;
    for (const std::string& line : Lines()) {
        if (line.find(text) != std::string::npos)
            ++count;
    }
    return count;
}

std::string LogCapture::Dump() const
{
    std::ostringstream out;
    for (const std::string& line : Lines())
        out << line << "\n";
    return out.str();
}

}  // namespace rpstest
