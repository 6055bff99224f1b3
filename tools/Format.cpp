/*
 * Turns sizes, times and durations into text and back, and makes JSON values printable when their
 * strings hold bytes that are not UTF-8. The two calendar helpers are inverses, one serving
 * ParseTime and the other IsoTime, so both directions work in UTC without the C library's time
 * zone state. ParseTime and ParseDuration leave plain numbers to ParseUnsigned. On the JSON side
 * Utf8Length is the one judge of validity: IsUtf8 and Readable walk a text with it, JsonSafe
 * chooses the form by it, and PrintJson dumps the result.
 */
#include "tools/Format.h"

#include <cinttypes>
#include <cstdio>
#include <limits>

#include <nlohmann/json.hpp>

namespace rpstool {

namespace {

// Days since 1970-01-01 of a civil date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day)
{
    // The year is counted from March, so that the leap day falls at its end; January and February
    // belong to the year before.
    year -= month <= 2;
    // Division truncates toward zero, so a negative year is first moved down by 399 to land in the
    // earlier era. This keeps yearOfEra in 0 to 399.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
    // Months count from March as 0. For 1970-01-01 the month is 10, which gives day 306; year 1969
    // then makes era 4, yearOfEra 369 and dayOfEra 135080.
    const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // An era has 146097 days, and 719468 is the number of 1970-01-01 in this count: 4 * 146097 +
    // 135080 - 719468 = 0.
    return era * 146097 + static_cast<int64_t>(dayOfEra) - 719468;
}

// The inverse of DaysFromCivil, with the same eras and March-based years; negative days give dates
// before 1970.
void CivilFromDays(int64_t days, int64_t* pYear, unsigned* pMonth, unsigned* pDay)
{
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned dayOfEra = static_cast<unsigned>(days - era * 146097);
    // Takes the leap days out before dividing by 365, so that the last day of a leap year stays in
    // its year. Day 135080 gives (135080 - 92 + 3 - 0) / 365 = 369.
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned monthIndex = (5 * dayOfYear + 2) / 153;
    *pDay = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    *pMonth = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    *pYear = static_cast<int64_t>(yearOfEra) + era * 400 + (*pMonth <= 2);
}

// Needs exactly `count` digits at `pos` and writes *pValue only on success. The callers ask for at
// most 4 digits, so the sum cannot overflow.
bool ParseFixedDigits(const std::string& text, size_t pos, size_t count, unsigned* pValue)
{
    if (pos + count > text.size())
        return false;
    unsigned value = 0;
    for (size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    *pValue = value;
    return true;
}

}  // namespace

std::string HumanSize(uint64_t bytes)
{
    static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024)
        return std::to_string(bytes) + " B";
    // Starts at KiB to match kUnits[0]. Decimals shrink as the value grows: 1536 gives "1.50 KiB",
    // 10240 "10.0 KiB" and 102400 "100 KiB".
    double value = static_cast<double>(bytes) / 1024.0;
    size_t unit = 0;
    while (value >= 1024.0 && unit + 1 < sizeof(kUnits) / sizeof(kUnits[0])) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    if (value >= 100.0)
        std::snprintf(text, sizeof(text), "%.0f %s", value, kUnits[unit]);
    else if (value >= 10.0)
        std::snprintf(text, sizeof(text), "%.1f %s", value, kUnits[unit]);
    else
        std::snprintf(text, sizeof(text), "%.2f %s", value, kUnits[unit]);
    return text;
}

std::string IsoTime(int64_t seconds)
{
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    // A time before 1970 leaves a negative rest; borrowing a day brings it into 0 to 86399. For -1
    // that is day -1 and 23:59:59, so 1969-12-31T23:59:59Z.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    CivilFromDays(days, &year, &month, &day);
    char text[48];
    std::snprintf(text, sizeof(text), "%04" PRId64 "-%02u-%02uT%02u:%02u:%02uZ", year, month, day,
                  static_cast<unsigned>(rest / 3600), static_cast<unsigned>(rest / 60 % 60),
                  static_cast<unsigned>(rest % 60));
    return text;
}

std::string HumanDuration(uint64_t seconds)
{
    // No unit fits into 0, so the loop below would leave the text empty.
    if (seconds == 0)
        return "0s";
    std::string text;
    static const struct {
        uint64_t Seconds;
        const char* Unit;
    } kUnits[] = {{86400, "d"}, {3600, "h"}, {60, "m"}, {1, "s"}};
    for (const auto& unit : kUnits) {
        // Units with a zero count are left out: 5400 becomes "1h30m" and 86401 "1d1s".
        if (seconds >= unit.Seconds) {
            text += std::to_string(seconds / unit.Seconds) + unit.Unit;
            seconds %= unit.Seconds;
        }
    }
    return text;
}

bool ParseUnsigned(const std::string& text, uint64_t* pValue)
{
    // The largest 64-bit value, 18446744073709551615, has 20 digits. Leading zeros count toward
    // this limit.
    if (text.empty() || text.size() > 20)
        return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, since unsigned overflow would wrap unnoticed: value * 10 +
        // digit fits exactly when value is at most (max - digit) / 10.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    *pValue = value;
    return true;
}

bool ParseTime(const std::string& text, int64_t* pSeconds)
{
    uint64_t number = 0;
    // A text of digits alone is a count of seconds, so "2024" is 2024 seconds after 1970 and not a
    // year.
    if (ParseUnsigned(text, &number)) {
        if (number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return false;
        *pSeconds = static_cast<int64_t>(number);
        return true;
    }
    // YYYY-MM-DDTHH:MM:SS[Z]
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // With the length settled here, the fixed indexes below all lie inside the text.
    if (!(text.size() == 19 || (text.size() == 20 && text[19] == 'Z')))
        return false;
    if (!ParseFixedDigits(text, 0, 4, &year) || text[4] != '-' || !ParseFixedDigits(text, 5, 2, &month) ||
        text[7] != '-' || !ParseFixedDigits(text, 8, 2, &day) || (text[10] != 'T' && text[10] != ' ') ||
        !ParseFixedDigits(text, 11, 2, &hour) || text[13] != ':' || !ParseFixedDigits(text, 14, 2, &minute) ||
        text[16] != ':' || !ParseFixedDigits(text, 17, 2, &second))
        return false;
    static const unsigned kDaysInMonth[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is tested before it indexes the table. February passes with 29 days here, and the
    // leap year rule below decides.
    if (month < 1 || month > 12 || day < 1 || day > kDaysInMonth[month - 1] || hour > 23 || minute > 59 || second > 59)
        return false;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month == 2 && day == 29 && !leap)
        return false;
    *pSeconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    // A well-formed date before 1970 is refused too, although *pSeconds has been written by then.
    return *pSeconds >= 0;
}

bool ParseDuration(const std::string& text, uint32_t* pSeconds)
{
    if (text.empty())
        return false;
    uint64_t multiplier = 1;
    std::string digits = text;
    // One unit letter is stripped. A letter alone leaves no digits, which ParseUnsigned refuses.
    switch (text.back()) {
    case 's':
        multiplier = 1;
        digits.pop_back();
        break;
    case 'm':
        multiplier = 60;
        digits.pop_back();
        break;
    case 'h':
        multiplier = 3600;
        digits.pop_back();
        break;
    case 'd':
        multiplier = 86400;
        digits.pop_back();
        break;
    default: break;
    }
    uint64_t value = 0;
    if (!ParseUnsigned(digits, &value) || value == 0)
        return false;
    // Dividing the limit keeps the product from overflowing. 2147483647 / 86400 is 24855, so
    // "24855d" is taken and "24856d" refused.
    if (value > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) / multiplier)
        return false;
    *pSeconds = static_cast<uint32_t>(value * multiplier);
    return true;
}

namespace {

// The length of the valid UTF-8 sequence at `at`, or 0 when none starts
// there.
size_t Utf8Length(const std::string& text, size_t at)
{
    const unsigned char first = static_cast<unsigned char>(text[at]);
    if (first < 0x80)
        return 1;
    size_t length = 0;
    uint32_t value = 0;
    // The smallest value that needs this many bytes; a lower one is an overlong form.
    uint32_t least = 0;
    if ((first & 0xE0) == 0xC0) {
        length = 2;
        value = first & 0x1F;
        least = 0x80;
    } else if ((first & 0xF0) == 0xE0) {
        length = 3;
        value = first & 0x0F;
        least = 0x800;
    } else if ((first & 0xF8) == 0xF0) {
        length = 4;
        value = first & 0x07;
        least = 0x10000;
    } else {
        return 0;
    }
    if (at + length > text.size())
        return 0;
    for (size_t i = 1; i < length; ++i) {
        const unsigned char next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        value = (value << 6) | (next & 0x3F);
    }
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    return length;
}

// The text with each byte that starts no valid sequence as U+FFFD.
std::string Readable(const std::string& text)
{
    std::string readable;
    for (size_t at = 0; at < text.size();) {
        const size_t length = Utf8Length(text, at);
        if (length == 0) {
            readable += "\xEF\xBF\xBD";
            // Steps a single byte, so that a valid sequence right behind the bad byte is still
            // found. A cut-off E2 82 becomes two U+FFFD.
            ++at;
        } else {
            readable.append(text, at, length);
            at += length;
        }
    }
    return readable;
}

std::string Hex(const std::string& bytes)
{
    static const char* const digits = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

}  // namespace

bool IsUtf8(const std::string& text)
{
    for (size_t at = 0; at < text.size();) {
        const size_t length = Utf8Length(text, at);
        if (length == 0)
            return false;
        at += length;
    }
    return true;
}

nlohmann::json JsonSafe(const nlohmann::json& value)
{
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        if (IsUtf8(text))
            return value;
        // Both inner pairs start with a string, so the library builds an object from this list and
        // not an array.
        return {{"text", Readable(text)}, {"hex", Hex(text)}};
    }
    if (value.is_array()) {
        nlohmann::json safe = nlohmann::json::array();
        for (const nlohmann::json& element : value)
            safe.push_back(JsonSafe(element));
        return safe;
    }
    if (!value.is_object())
        return value;
    nlohmann::json safe = nlohmann::json::object();
    for (auto member = value.begin(); member != value.end(); ++member) {
        const nlohmann::json& element = member.value();
        // Handled here and not by the recursion, because the hex form becomes a sibling member,
        // which takes the name and the enclosing object.
        if (element.is_string() && !IsUtf8(element.get_ref<const std::string&>())) {
            const std::string& text = element.get_ref<const std::string&>();
            safe[member.key()] = Readable(text);
            safe[member.key() + "_hex"] = Hex(text);
        } else {
            safe[member.key()] = JsonSafe(element);
        }
    }
    return safe;
}

void PrintJson(const nlohmann::json& value)
{
    // dump throws on a string that is not valid UTF-8, hence JsonSafe first.
    std::printf("%s\n", JsonSafe(value).dump(2).c_str());
}

}  // namespace rpstool
