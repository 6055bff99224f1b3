// The log lines written since a point in a test. The library's log goes to
// the file named by RPSTORE_LOG_FILE; when a test binary runs without it, a
// file of its own under $TMPDIR (or /tmp) is used, set before the first line
// is written.
#pragma once

#include <cstdint>
#include <string>

namespace rpstest {

class LogTail {
public:
    // Starts at the current end of the log.
    LogTail();

    // Everything written since construction (or the last Restart).
    std::string Text() const;
    bool Contains(const std::string& text) const { return Text().find(text) != std::string::npos; }
    // How many times `text` occurs in what was written since.
    size_t Count(const std::string& text) const;
    void Restart();

    static std::string LogPath();

private:
    uint64_t m_Offset = 0;
};

}  // namespace rpstest
