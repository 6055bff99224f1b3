// Human forms of sizes, times and durations for the rpstore command, its
// JSON output, and the parsing of the values users type (times, durations,
// sizes).
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace rpstool {

// "0 B", "512 B", "4.0 KiB", "1.5 MiB", "2.00 GiB": binary units, three
// significant digits from KiB on.
std::string HumanSize(uint64_t bytes);
// "2024-05-01T12:00:00Z" for seconds since 1970 (UTC).
std::string IsoTime(int64_t seconds);
// "45s", "10m", "1h30m", "2d": the largest units that divide the duration.
std::string HumanDuration(uint64_t seconds);
// "2024-05-01T12:00:00Z" (the Z may be left out; UTC either way) or a plain
// number of seconds since 1970. False for anything else.
bool ParseTime(const std::string& text, int64_t* pSeconds);
// A duration: a number of seconds with an optional unit s, m, h or d
// ("90", "90s", "15m", "1h", "7d"). False for anything else, for 0 and for
// values that do not fit in a signed 32-bit number of seconds.
bool ParseDuration(const std::string& text, uint32_t* pSeconds);
// A strictly decimal unsigned 64-bit number (no sign, no spaces).
bool ParseUnsigned(const std::string& text, uint64_t* pValue);

// Whether the bytes are valid UTF-8 (no overlong forms, no surrogates,
// nothing beyond U+10FFFF), as JSON text must be.
bool IsUtf8(const std::string& text);
// The value with every text that is not valid UTF-8 (a property, a name or
// a file name stored with other bytes) given in a form that keeps every
// byte: a member "NAME" of an object becomes the text with each byte that
// is no part of a valid sequence replaced by U+FFFD, beside a new member
// "NAME_hex" with all its bytes in hex; such a text in an array becomes an
// object {"text": ..., "hex": ...}. Valid text is left as it is.
nlohmann::json JsonSafe(const nlohmann::json& value);
// Prints JsonSafe(value), indented, and a newline to standard output.
void PrintJson(const nlohmann::json& value);

}  // namespace rpstool
