// SHA-256 (FIPS 180-4) of a byte stream, for the digest that export prints
// so that an exported image can be compared with its source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace rpstool {

class CSha256 {
public:
    CSha256();
    // Adds bytes to the message.
    void Update(const void* data, size_t size);
    // Adds `count` zero bytes (the holes of a sparse image).
    void UpdateZeros(uint64_t count);
    // Ends the message; the digest as 64 lower-case hex digits. The object
    // must not be used afterwards.
    std::string HexDigest();

private:
    void Block(const uint8_t* block);

    uint32_t m_State[8];
    uint8_t m_Pending[64];
    size_t m_PendingSize = 0;
    uint64_t m_TotalBytes = 0;
};

}  // namespace rpstool
