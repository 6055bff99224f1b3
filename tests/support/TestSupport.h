// Shared fixtures: a temporary directory removed at the end of a test, and a
// configuration file installed through RPSTORE_CONFIG.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace rpstest {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents when
// the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return m_Path; }
    // Path of a name inside the directory.
    std::string operator/(const std::string& name) const { return m_Path + "/" + name; }

private:
    std::string m_Path;
};

// Writes an INI configuration file and points RPSTORE_CONFIG at it for the
// object's lifetime; Write replaces the contents (the reader notices the
// change by modification time or size).
class ScopedConfig {
public:
    explicit ScopedConfig(const std::string& text = std::string());
    ~ScopedConfig();
    ScopedConfig(const ScopedConfig&) = delete;
    ScopedConfig& operator=(const ScopedConfig&) = delete;

    void Write(const std::string& text);
    const std::string& Path() const { return m_Path; }

private:
    TempDir m_Dir;
    std::string m_Path;
    std::string m_Previous;
    bool m_bHadPrevious = false;
};

// Reads a whole file; empty when missing.
std::string ReadFile(const std::string& path);
// Runs "<tool> verify" on one VM of the store at storePath; true when it
// exits 0. *pOutput receives what it printed.
bool ToolVerifies(const std::string& toolPath, const std::string& storePath, const std::string& vmId,
                  std::string* pOutput);
void WriteFile(const std::string& path, const std::string& contents);
uint64_t FileSize(const std::string& path);

// Polls `condition` until it holds or `timeoutMs` passes; true when it held.
bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 60000);

}  // namespace rpstest

#include <mutex>
#include <vector>

namespace rpstest {

// Collects the log lines (without the sink's header) written while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> Lines() const;
    // True when some line contains `text`.
    bool Contains(const std::string& text) const;
    size_t Count(const std::string& text) const;
    // All lines, one per line, for a failure message.
    std::string Dump() const;
    // Starts over: only lines written from now on count.
    void Clear();
    void Restart() { Clear(); }

private:
    mutable std::mutex m_Mutex;
    std::vector<std::string> m_Lines;
};

}  // namespace rpstest
