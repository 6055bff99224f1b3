// The configuration file parser: the input is the file's text. Every key the
// text defines, and a few it may not, is looked up and compared with a
// reference reading of the documented format: "[Section]" lines, "Key =
// Value" lines, "#" and ";" comments (also after a value), blanks trimmed, a
// later definition of a key replacing an earlier one, and values that are
// unsigned decimal or "0x" hexadecimal numbers of 64 bits; anything else
// counts as absent.
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "ZOZ/Platform/KxConfig.h"

namespace {

typedef std::map<std::string, std::map<std::string, std::string>> Sections;

std::string Trim(const std::string& text)
{
    size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string::npos)
        return std::string();
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(start, end - start + 1);
}

Sections ReferenceParse(const std::string& text)
{
    Sections sections;
    std::string section;
    size_t start = 0;
    while (start < text.size()) {
        size_t newline = text.find('\n', start);
        std::string line = text.substr(start, newline == std::string::npos ? std::string::npos : newline - start);
        start = newline == std::string::npos ? text.size() : newline + 1;
        line = Trim(line);
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;
        if (line[0] == '[') {
            size_t close = line.find(']');
            section = Trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
            continue;
        }
        size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        std::string key = Trim(line.substr(0, equals));
        std::string value = Trim(line.substr(equals + 1));
        size_t comment = value.find_first_of("#;");
        if (comment != std::string::npos)
            value = Trim(value.substr(0, comment));
        if (!key.empty())
            sections[section][key] = value;
    }
    return sections;
}

// The number a value stands for: only digits of its base, at least one, and
// no more than 64 bits.
bool ReferenceNumber(const std::string& text, uint64_t* value)
{
    unsigned base = 10;
    size_t at = 0;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        at = 2;
    }
    if (at >= text.size())
        return false;
    uint64_t number = 0;
    for (; at < text.size(); ++at) {
        char c = text[at];
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
        if (number > (UINT64_MAX - digit) / base)
            return false;
        number = number * base + digit;
    }
    *value = number;
    return true;
}

void Compare(const Sections& reference, const std::string& section, const std::string& key)
{
    uint64_t want = 0;
    bool present = false;
    auto s = reference.find(section);
    if (s != reference.end()) {
        auto k = s->second.find(key);
        if (k != s->second.end())
            present = ReferenceNumber(k->second, &want);
    }
    const uint64_t untouched = 0x5A5A5A5A5A5A5A5Aull;
    uint64_t got = untouched;
    bool found = KxConfig::getNumber(section, key, &got);
    FUZZ_CHECK(found == present, "section [" + section + "] key [" + key + "]: found " + std::to_string(found) +
                                     ", expected " + std::to_string(present));
    FUZZ_CHECK(found ? got == want : got == untouched,
               "section [" + section + "] key [" + key + "]: value " + std::to_string(got) + ", expected " +
                   std::to_string(want));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    rpsfuzz::Initialize("config");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string path = rpsfuzz::NewCaseDir() + "/rpstore.ini";
    rpsfuzz::WriteFile(path, text);
    ::setenv("RPSTORE_CONFIG", path.c_str(), 1);
    // Each input is a new file; its size and time may match the last one's.
    KxConfig::invalidate();

    const Sections reference = ReferenceParse(text);
    for (const auto& section : reference)
        for (const auto& key : section.second)
            Compare(reference, section.first, key.first);
    Compare(reference, "ZOZ", "RpStoreJournalMaxFileSizeMB");
    Compare(reference, "", "");
    Compare(reference, "ZOZ", "");
    // A second lookup answers from the parsed copy the same way.
    for (const auto& section : reference)
        for (const auto& key : section.second)
            Compare(reference, section.first, key.first);
    ::unsetenv("RPSTORE_CONFIG");
    KxConfig::invalidate();
    return 0;
}
