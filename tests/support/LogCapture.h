// Reads back the log lines this process writes, for tests that check what
// the library reports.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rpstest {

// Collects the lines this process appends to the debug log from the moment
// of construction on. The log is the file named by RPSTORE_LOG_FILE; when the
// variable is unset at start-up, a file of the process's own is chosen before
// the first line is written. Lines of other processes sharing the file are
// skipped.
class LogCapture {
public:
    LogCapture();

    std::vector<std::string> Lines() const;
    // Number of lines containing the text.
    size_t Count(const std::string& text) const;
    bool Contains(const std::string& text) const { return Count(text) > 0; }
    // All lines, for a failure message.
    std::string Dump() const;
    // Starts over: only lines written from now on count.
    void Restart();

private:
    std::string m_Path;
    uint64_t m_Start = 0;
};

}  // namespace rpstest
