#include "ZOZ/Platform/LmAdler32.h"

#include <zlib.h>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define LM_ADLER32_AVX2 1
#endif

namespace {

const uint32_t kBase = 65521;  // the largest prime below 2^16
// Bytes of one vector block, and the most bytes whose sums cannot overflow
// the 32-bit lanes below before they are reduced (zlib's 5552, rounded down
// to whole blocks).
const size_t kBlock = 32;
const size_t kChunk = 5536;

uint32_t Scalar(uint32_t running, const void* bytes, size_t length)
{
    if (length == 0)
        return running;
    return static_cast<uint32_t>(adler32_z(running, static_cast<const Bytef*>(bytes), length));
}

#ifdef LM_ADLER32_AVX2

uint64_t Sum32Lanes(__m256i v) __attribute__((target("avx2")));
uint64_t Sum32Lanes(__m256i v)
{
    alignas(32) uint32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), v);
    uint64_t sum = 0;
    for (uint32_t lane : lanes)
        sum += lane;
    return sum;
}

// The sums over whole 32-byte blocks; the scalar form takes the tail. Over
// a block of bytes b[0..31] entered with sums (a, b): a grows by the sum of
// the bytes and b by 32 * a + the sum of (32 - i) * b[i]. Per chunk the
// vector lanes collect the block sums (sumA), the running total of the
// earlier block sums of the chunk (prefix, for the 32 * a terms) and the
// weighted sums (sumB); the chunk is reduced modulo the base in 64 bits.
uint32_t Avx2(uint32_t running, const uint8_t* p, size_t length) __attribute__((target("avx2")));
uint32_t Avx2(uint32_t running, const uint8_t* p, size_t length)
{
    uint64_t a = running & 0xFFFF;
    uint64_t b = running >> 16;
    const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16,
                                             15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    const __m256i ones = _mm256_set1_epi16(1);
    const __m256i zero = _mm256_setzero_si256();
    size_t blocks = length / kBlock;
    while (blocks > 0) {
        const size_t n = blocks < kChunk / kBlock ? blocks : kChunk / kBlock;
        __m256i sumA = zero;
        __m256i prefix = zero;
        __m256i sumB = zero;
        for (size_t i = 0; i < n; ++i) {
            const __m256i data = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
            prefix = _mm256_add_epi32(prefix, sumA);
            sumA = _mm256_add_epi32(sumA, _mm256_sad_epu8(data, zero));
            sumB = _mm256_add_epi32(sumB, _mm256_madd_epi16(_mm256_maddubs_epi16(data, weights), ones));
            p += kBlock;
        }
        b += n * kBlock * a + kBlock * Sum32Lanes(prefix) + Sum32Lanes(sumB);
        a += Sum32Lanes(sumA);
        a %= kBase;
        b %= kBase;
        blocks -= n;
    }
    const uint32_t sums = static_cast<uint32_t>(b << 16 | a);
    return Scalar(sums, p, length % kBlock);
}

bool HasAvx2()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}

#endif

}  // namespace

uint32_t LmAdler32(uint32_t running, const void* bytes, size_t length)
{
#ifdef LM_ADLER32_AVX2
    // Below a few blocks the scalar loop is as fast.
    static const bool avx2 = HasAvx2();
    if (avx2 && length >= 4 * kBlock)
        return Avx2(running, static_cast<const uint8_t*>(bytes), length);
#endif
    return Scalar(running, bytes, length);
}
