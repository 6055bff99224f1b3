// The 16-byte identifier of the replication base library. Text form: 8-4-4-4-12
// hex digits, either case; toString gives upper case, so text to identifier
// and back returns the upper-case id. The bytes are held in text order.
#pragma once

#include <cstdint>
#include <string>

class ZozUUID {
public:
    ZozUUID();
    // Parses GUID text; isValid() tells whether it was one (an invalid text
    // leaves all 16 bytes 0).
    explicit ZozUUID(const std::string& text);

    bool isValid() const { return m_bValid; }
    std::string toString() const;
    const uint8_t* data() const { return m_Bytes; }
    static constexpr size_t size() { return 16; }
    // A new random identifier.
    static ZozUUID generate();

    bool operator==(const ZozUUID& other) const;
    bool operator!=(const ZozUUID& other) const { return !(*this == other); }

private:
    uint8_t m_Bytes[16];
    bool m_bValid;
};
