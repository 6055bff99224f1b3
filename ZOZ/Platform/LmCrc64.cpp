#include "ZOZ/Platform/LmCrc64.h"

#include <boost/crc.hpp>

namespace {
// Reflected ECMA-182 without the final complement: GetCRC64 applies it, so
// that the accumulator can be continued after a read.
typedef boost::crc_optimal<64, 0x42F0E1EBA9EA3693ull, 0, 0, true, true> Crc64Step;
}  // namespace

void CLmCRC64::UpdateCRC64(const void* bytes, size_t length)
{
    Crc64Step crc(m_State);
    crc.process_bytes(bytes, length);
    m_State = crc.checksum();
}
