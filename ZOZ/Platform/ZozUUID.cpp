/*
 * Converts 16-byte identifiers from and to text and generates random ones. An identifier is either
 * valid or has 16 zero bytes: the parsing constructor starts from the empty state and fills in the
 * bytes only once the whole text has been accepted.
 */
#include "ZOZ/Platform/ZozUUID.h"

#include <cstring>
#include <random>

ZozUUID::ZozUUID() : m_bValid(false)
{
    std::memset(m_Bytes, 0, sizeof(m_Bytes));
}

namespace {
int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
}  // namespace

ZozUUID::ZozUUID(const std::string& text) : ZozUUID()
{
    if (text.size() != 36)
        return;
    uint8_t bytes[16];
    size_t out = 0;
    // The index moves by 1 over a dash and by 2 over a digit pair. Each group has an even number
    // of digits, so text[i + 1] stays inside the 36 characters.
    for (size_t i = 0; i < text.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-')
                return;
            ++i;
            continue;
        }
        int high = HexValue(text[i]);
        int low = HexValue(text[i + 1]);
        if (high < 0 || low < 0 || out >= 16)
            return;
        // "3F" gives 3 << 4 | 15 = 63.
        bytes[out++] = static_cast<uint8_t>(high << 4 | low);
        i += 2;
    }
    if (out != 16)
        return;
    std::memcpy(m_Bytes, bytes, sizeof(m_Bytes));
    m_bValid = true;
}

std::string ZozUUID::toString() const
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (size_t i = 0; i < 16; ++i) {
        // Dashes before these bytes land at text positions 8, 13, 18 and 23, where the parser
        // expects them.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        text += digits[m_Bytes[i] >> 4];
        text += digits[m_Bytes[i] & 15];
    }
    return text;
}

ZozUUID ZozUUID::generate()
{
    // One engine per thread, so no lock is needed.
    static thread_local std::mt19937_64 engine(std::random_device{}());
    ZozUUID id;
    uint64_t high = engine();
    uint64_t low = engine();
    std::memcpy(id.m_Bytes, &high, 8);
    std::memcpy(id.m_Bytes + 8, &low, 8);
    // Replaces the upper four bits only: 0xAB becomes 0x4B.
    id.m_Bytes[6] = static_cast<uint8_t>((id.m_Bytes[6] & 0x0F) | 0x40);  // version 4
    id.m_Bytes[8] = static_cast<uint8_t>((id.m_Bytes[8] & 0x3F) | 0x80);  // variant 1
    id.m_bValid = true;
    return id;
}

bool ZozUUID::operator==(const ZozUUID& other) const
{
    // Two invalid identifiers compare equal, as both hold zeros.
    return m_bValid == other.m_bValid && std::memcmp(m_Bytes, other.m_Bytes, sizeof(m_Bytes)) == 0;
}
