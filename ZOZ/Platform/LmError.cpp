#include "ZOZ/Platform/LmError.h"

#include <cstdio>
#include <cstring>

std::string CLmError::AsString() const
{
    if (!IsError())
        return m_Text.empty() ? std::string("Success") : m_Text;
    return m_Text;
}

CLmError& CLmError::Push(const TzCodeLocation& location)
{
    m_Locations.push_back(location);
    return *this;
}

namespace TzErrorUtil {

CLmError ErrorInt(const TzCodeLocation& location, uint32_t code)
{
    char text[64];
    snprintf(text, sizeof(text), "Error code [%u]", code);
    int32_t value = code == 0 ? -1 : -static_cast<int32_t>(code & 0x7FFFFFFFu);
    CLmError error(value, text);
    error.Push(location);
    return error;
}

CLmError ErrorErrno(const TzCodeLocation& location, int err, const char* operation, const std::string& path)
{
    char buffer[256];
    // GNU strerror_r returns the message pointer (not always into buffer).
    const char* message = strerror_r(err, buffer, sizeof(buffer));
    std::string text = std::string(operation ? operation : "") + " [" + path + "] failed: " + message + " (errno " +
                       std::to_string(err) + ")";
    CLmError error(err > 0 ? -err : -1, text);
    error.Push(location);
    return error;
}

}  // namespace TzErrorUtil
