/*
 * Gives tests their surroundings: temporary directories, an installed configuration file,
 * whole-file helpers, polling, captured log lines and a run of the verify tool. The classes make
 * their change in the constructor and take it back in the destructor, so an object's scope decides
 * how long it lasts. RPSTORE_CONFIG and the log hook belong to the whole process, so one object
 * affects every thread. LogCapture clears the hook when it ends instead of putting an earlier one
 * back, so use one at a time.
 */
#include "support/TestSupport.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "ZOZ/Platform/KxConfig.h"
#include "ZOZ/Platform/LmFile.h"

namespace rpstest {

TempDir::TempDir()
{
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp fills in the X's in place, so it needs this
    // writable buffer.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/rpstore-test-XXXXXX";
    char* made = ::mkdtemp(&pattern[0]);
    if (made == nullptr)
        throw std::runtime_error("mkdtemp failed");
    m_Path = made;
}

TempDir::~TempDir()
{
    CLmDirectory::Remove(m_Path, true, true);
}

// m_Dir is declared before m_Path, so the directory exists when the path is built from it, and it
// is removed only after the destructor body has restored the variable.
ScopedConfig::ScopedConfig(const std::string& text) : m_Path(m_Dir / "rpstore.ini")
{
    // The flag tells a variable that was set but empty from one that was not set; the saved string
    // alone could not.
    if (const char* previous = std::getenv("RPSTORE_CONFIG")) {
        m_Previous = previous;
        m_bHadPrevious = true;
    }
    Write(text);
    ::setenv("RPSTORE_CONFIG", m_Path.c_str(), 1);
    KxConfig::invalidate();
}

ScopedConfig::~ScopedConfig()
{
    if (m_bHadPrevious)
        ::setenv("RPSTORE_CONFIG", m_Previous.c_str(), 1);
    else
        ::unsetenv("RPSTORE_CONFIG");
    KxConfig::invalidate();
}

void ScopedConfig::Write(const std::string& text)
{
    WriteFile(m_Path, text);
    // A rewrite within the file system's time granularity with the same size
    // would go unnoticed; drop the parsed copy so tests never depend on it.
    KxConfig::invalidate();
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

void WriteFile(const std::string& path, const std::string& contents)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}

uint64_t FileSize(const std::string& path)
{
    struct stat info;
    if (::stat(path.c_str(), &info) != 0)
        return 0;
    return static_cast<uint64_t>(info.st_size);
}

bool WaitFor(const std::function<bool()>& condition, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The condition is tested before the deadline, so it runs at least once even with a timeout of
    // 0.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace rpstest

#include "ZOZ/Platform/KxDebugLog.h"

namespace rpstest {

LogCapture::LogCapture()
{
    KxDebugLog::setCaptureHook([this](const std::string& line) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Lines.push_back(line);
    });
}

LogCapture::~LogCapture()
{
    KxDebugLog::setCaptureHook(KxDebugLog::CaptureHook());
}

std::vector<std::string> LogCapture::Lines() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Lines;
}

bool LogCapture::Contains(const std::string& text) const
{
    // Takes no lock here: Count locks m_Mutex, which is not recursive.
    return Count(text) > 0;
}

size_t LogCapture::Count(const std::string& text) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    size_t count = 0;
    for (const auto& line : m_Lines)
        if (line.find(text) != std::string::npos)
            ++count;
    return count;
}

std::string LogCapture::Dump() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    std::string all;
    for (const auto& line : m_Lines)
        all += line + "\n";
    return all;
}

void LogCapture::Clear()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Lines.clear();
}

bool ToolVerifies(const std::string& toolPath, const std::string& storePath, const std::string& vmId,
                  std::string* pOutput)
{
    TempDir outputDir;
    const std::string outPath = outputDir / "out";
    // Standard error follows standard output into the file, so *pOutput holds both.
    const std::string command = std::string("'") + toolPath + "' verify --store '" + storePath + "' --vm '" + vmId +
                                "' >'" + outPath + "' 2>&1";
    const int result = std::system(command.c_str());
    *pOutput = ReadFile(outPath);
    return result == 0;
}

}  // namespace rpstest
