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
    // The untranslated text, as the C locale gives it. strerror_r goes
    // through the message catalogue and glibc's locale lock; inside the
    // nbdkit plugin under AddressSanitizer that left the lock unbalanced and
    // nbdkit hung at exit.
    const char* message = strerrordesc_np(err);
    char unknown[32];
    if (message == nullptr) {
        snprintf(unknown, sizeof(unknown), "Unknown error %d", err);
        message = unknown;
    }
    std::string text = std::string(operation ? operation : "") + " [" + path + "] failed: " + message + " (errno " +
                       std::to_string(err) + ")";
    CLmError error(err > 0 ? -err : -1, text);
    error.Push(location);
    return error;
}

}  // namespace TzErrorUtil
