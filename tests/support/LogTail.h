// The log lines written since a point in a test, as one text: a view of the
// shared log capture (support/TestSupport.h).
#pragma once

#include <string>

#include "support/TestSupport.h"

namespace rpstest {

class LogTail {
public:
    // Everything written since construction (or the last Restart).
    std::string Text() const { return m_Capture.Dump(); }
    bool Contains(const std::string& text) const { return Text().find(text) != std::string::npos; }
    // How many times `text` occurs in what was written since.
    size_t Count(const std::string& text) const
    {
        std::string all = Text();
        size_t count = 0;
        for (size_t at = all.find(text); !text.empty() && at != std::string::npos; at = all.find(text, at + text.size()))
            ++count;
        return count;
    }
    void Restart() { m_Capture.Clear(); }

private:
    LogCapture m_Capture;
};

}  // namespace rpstest
