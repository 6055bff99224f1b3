// The configuration reader, the platform instance name and the logged-on
// user.
//
// Configuration is an INI file whose path is in the environment variable
// RPSTORE_CONFIG: "[Section]" lines, "Key = Value" lines with unsigned decimal
// or 0x hex values, "#" and ";" comments, blanks trimmed. The file is read
// again whenever its modification time or size changes.
#pragma once

#include <cstdint>
#include <string>

class KxConfig {
public:
    // True with the number in *value when the key is present in the section;
    // *value is untouched otherwise. A value that is not an unsigned number
    // counts as absent (a level-1 line names the section and key).
    static bool getNumber(const std::string& section, const std::string& key, uint64_t* value);
    // Drops the parsed copy so that the next lookup reads the file again.
    static void invalidate();
};

// The text naming this platform instance: RPSTORE_INSTANCE, else the host name.
std::string getFocus();

// The user the process runs as. Mount paths are accessed as this user; this
// platform does not switch users.
class CLoggedOnUser {
public:
    CLoggedOnUser();
    virtual ~CLoggedOnUser() = default;
    const std::string& GetUserName() const { return m_UserName; }

private:
    std::string m_UserName;
};
