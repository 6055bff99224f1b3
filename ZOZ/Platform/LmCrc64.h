// CRC-64 accumulator: the ECMA-182 polynomial 0x42F0E1EBA9EA3693, reflected,
// started at all ones and complemented at the end (the CRC-64 of the ASCII
// text "123456789" is 0x995DC9BBDF1939FA).
#pragma once

#include <cstddef>
#include <cstdint>

class CLmCRC64 {
public:
    CLmCRC64() { Reset(); }
    void Reset() { m_State = ~0ull; }
    void UpdateCRC64(const void* bytes, size_t length);
    uint64_t GetCRC64() const { return ~m_State; }

private:
    uint64_t m_State;
};
