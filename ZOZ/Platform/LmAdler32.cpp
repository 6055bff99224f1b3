#include "ZOZ/Platform/LmAdler32.h"

#include <zlib.h>

uint32_t LmAdler32(uint32_t running, const void* bytes, size_t length)
{
    if (length == 0)
        return running;
    return static_cast<uint32_t>(adler32_z(running, static_cast<const Bytef*>(bytes), length));
}
