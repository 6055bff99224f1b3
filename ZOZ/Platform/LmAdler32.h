// The journal checksum: zlib's Adler-32 started from 0 instead of 1. The
// checksum of the ASCII text "abc" is 0x024A0126; an empty input gives 0.
#pragma once

#include <cstddef>
#include <cstdint>

// Continues the checksum `running` (0 to start) over `length` bytes; a value
// carried from one byte range into the next gives the checksum of the ranges
// written back to back.
uint32_t LmAdler32(uint32_t running, const void* bytes, size_t length);
