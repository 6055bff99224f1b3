// CRC-64 accumulator: the ECMA-182 polynomial 0x42F0E1EBA9EA3693, reflected,
// started at all ones and complemented at the end (the CRC-64 of the ASCII
// text "123456789" is 0x995DC9BBDF1939FA).
#pragma once

#include <cstddef>
#include <cstdint>

#include <boost/crc.hpp>

class CLmCRC64 {
public:
    CLmCRC64() = default;
    void Reset() { m_Crc.reset(); }
    void UpdateCRC64(const void* bytes, size_t length) { m_Crc.process_bytes(bytes, length); }
    uint64_t GetCRC64() const { return m_Crc.checksum(); }

private:
    boost::crc_optimal<64, 0x42F0E1EBA9EA3693ull, ~0ull, ~0ull, true, true> m_Crc;
};
