/*
 * Looks up numbers in an INI file and finds the names of the instance and the user. Each lookup
 * takes the mutex, lets Refresh bring the shared parsed copy up to date, copies the raw text out
 * and converts it after unlocking. The file is therefore parsed only when its path, size or
 * modification time differs from the stored one, while every lookup still costs a stat.
 */
#include "ZOZ/Platform/KxConfig.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ZOZ/Platform/KxDebugLog.h"

namespace {

// The path, time and size identify the file state that Sections was parsed from; they mean
// something only while bLoaded is true.
struct ParsedConfig {
    std::string Path;
    bool bLoaded = false;
    struct timespec MTime {};
    off_t Size = -1;
    // section -> key -> raw value text
    std::map<std::string, std::map<std::string, std::string>> Sections;
};

std::mutex g_ConfigMutex;
ParsedConfig g_Config;  // guarded by g_ConfigMutex

std::string Trim(const std::string& text)
{
    size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string::npos)
        return std::string();
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(start, end - start + 1);
}

void Parse(const std::string& path, ParsedConfig* config)
{
    config->Sections.clear();
    std::ifstream in(path);
    std::string line;
    std::string section;
    while (std::getline(in, line)) {
        std::string text = Trim(line);
        if (text.empty() || text[0] == '#' || text[0] == ';')
            continue;
        if (text[0] == '[') {
            size_t close = text.find(']');
            // For "[Main]" the bracket is at 5, so 4 characters from index 1 give "Main". Without
            // a closing bracket the rest of the line is the name.
            section = Trim(text.substr(1, close == std::string::npos ? std::string::npos : close - 1));
            continue;
        }
        size_t equals = text.find('=');
        if (equals == std::string::npos)
            continue;
        std::string key = Trim(text.substr(0, equals));
        std::string value = Trim(text.substr(equals + 1));
        // A comment may follow the value.
        size_t comment = value.find_first_of("#;");
        // "10 ; ten" becomes "10". A value can therefore never contain # or ; itself.
        if (comment != std::string::npos)
            value = Trim(value.substr(0, comment));
        // The last of several equal keys wins, and a section that appears twice is merged. Keys
        // before the first section line go under the empty name.
        if (!key.empty())
            config->Sections[section][key] = value;
    }
}

// Reloads the parsed copy when the file changed. Caller holds g_ConfigMutex.
void Refresh()
{
    const char* path = std::getenv("RPSTORE_CONFIG");
    std::string current = path ? path : "";
    struct stat info;
    bool present = !current.empty() && ::stat(current.c_str(), &info) == 0;
    if (!present) {
        // With no readable path the old values are dropped, not served on, so lookups report every
        // key as absent. bLoaded is false again, which forces a parse once the file is back.
        g_Config = ParsedConfig();
        return;
    }
    if (g_Config.bLoaded && g_Config.Path == current && g_Config.Size == info.st_size &&
        g_Config.MTime.tv_sec == info.st_mtim.tv_sec && g_Config.MTime.tv_nsec == info.st_mtim.tv_nsec)
        return;
    Parse(current, &g_Config);
    g_Config.Path = current;
    g_Config.bLoaded = true;
    g_Config.MTime = info.st_mtim;
    g_Config.Size = info.st_size;
}

// Only the digits of the base, at least one, within 64 bits. Each character
// is checked here rather than left to strtoull, which skips leading blanks,
// takes a sign and a second "0x", and stops at a zero byte of the text.
bool ParseUnsigned(const std::string& text, uint64_t* value)
{
    unsigned base = 10;
    size_t at = 0;
    // A bare "0x" is too short for this branch, stays decimal and fails at the x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        at = 2;
    }
    if (at >= text.size())
        return false;
    uint64_t number = 0;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        unsigned digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
        // Tests before multiplying, since the product could wrap. In base 10, 1844674407370955161
        // may still take the digit 5, which gives UINT64_MAX; for the digit 6 the limit drops to
        // 1844674407370955160 and the text is refused.
        if (number > (UINT64_MAX - digit) / base)
            return false;  // more than 64 bits
        number = number * base + digit;
    }
    *value = number;
    return true;
}

}  // namespace

bool KxConfig::getNumber(const std::string& section, const std::string& key, uint64_t* value)
{
    // A copy, because another thread's Refresh may replace the map once the lock is released.
    // Parsing and logging then run without holding up other lookups.
    std::string raw;
    {
        std::lock_guard<std::mutex> lock(g_ConfigMutex);
        Refresh();
        auto sectionIt = g_Config.Sections.find(section);
        if (sectionIt == g_Config.Sections.end())
            return false;
        auto keyIt = sectionIt->second.find(key);
        if (keyIt == sectionIt->second.end())
            return false;
        raw = keyIt->second;
    }
    uint64_t number = 0;
    if (!ParseUnsigned(raw, &number)) {
        KxDebugLog::writeLevel(1, "%-15s %5u  Configuration value [%s] of key [%s] in section [%s] is not an unsigned number; "
                             "using the default.", "getNumber", 0u, raw.c_str(), key.c_str(), section.c_str());
        return false;
    }
    *value = number;
    return true;
}

void KxConfig::invalidate()
{
    std::lock_guard<std::mutex> lock(g_ConfigMutex);
    g_Config = ParsedConfig();
}

std::string getFocus()
{
    const char* instance = std::getenv("RPSTORE_INSTANCE");
    if (instance && *instance)
        return instance;
    // Zero-filled, with the last byte withheld from gethostname, so the text is terminated even if
    // a long name is cut.
    char host[256] = {0};
    if (::gethostname(host, sizeof(host) - 1) != 0)
        return "localhost";
    return host;
}

CLoggedOnUser::CLoggedOnUser()
{
    struct passwd entry;
    struct passwd* result = nullptr;
    char buffer[1024];
    // getpwuid_r returns 0 with a null result when the user has no entry, so both are checked; the
    // numeric id then serves as the name. The entry's strings lie in the local buffer, hence the
    // copy.
    if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof(buffer), &result) == 0 && result)
        m_UserName = result->pw_name;
    else
        m_UserName = std::to_string(::geteuid());
}
