// The platform's boundary error: a signed 32-bit code (an error when
// negative), a text and the code locations it passed through.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct TzCodeLocation {
    TzCodeLocation(const char* file, const char* function, int line)
        : File(file ? file : ""), Function(function ? function : ""), Line(line) {}
    std::string File;
    std::string Function;
    int Line;
};

class CLmError {
public:
    CLmError() = default;
    CLmError(int32_t code, std::string text) : m_Code(code), m_Text(std::move(text)) {}

    static CLmError Success() { return CLmError(); }

    bool IsError() const { return m_Code < 0; }
    int32_t GetErrorCode() const { return m_Code; }
    // The error's text; "Success" for a success.
    std::string AsString() const;
    // Adds a code location to the error's trail and returns the error.
    CLmError& Push(const TzCodeLocation& location);
    const std::vector<TzCodeLocation>& GetLocations() const { return m_Locations; }

private:
    int32_t m_Code = 0;
    std::string m_Text;
    std::vector<TzCodeLocation> m_Locations;
};

namespace TzErrorUtil {
// An error carrying the positive status code `code` as GetErrorCode() == -code.
CLmError ErrorInt(const TzCodeLocation& location, uint32_t code);
// The one place an errno becomes a platform error: code -errno, text naming
// the operation, the path and the system's message.
CLmError ErrorErrno(const TzCodeLocation& location, int err, const char* operation, const std::string& path);
}  // namespace TzErrorUtil

#define TZ_HERE TzCodeLocation(__FILE__, __PRETTY_FUNCTION__, __LINE__)
