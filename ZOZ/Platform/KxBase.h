// Byte buffers, byte order and the invariant check of the base platform layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

// An owned byte buffer. resize keeps the bytes that still fit; new bytes are
// zero.
class KxBuffer {
public:
    KxBuffer() = default;
    explicit KxBuffer(size_t size) { resize(size); }
    KxBuffer(const KxBuffer& other) { *this = other; }
    KxBuffer(KxBuffer&& other) noexcept : m_pData(std::move(other.m_pData)), m_Size(other.m_Size) { other.m_Size = 0; }
    KxBuffer& operator=(const KxBuffer& other);
    KxBuffer& operator=(KxBuffer&& other) noexcept;

    void resize(size_t size);
    uint8_t* getData() { return m_pData.get(); }
    const uint8_t* getData() const { return m_pData.get(); }
    size_t getSize() const { return m_Size; }

private:
    std::unique_ptr<uint8_t[]> m_pData;
    size_t m_Size = 0;
};

// A hint to the processor that the caller spins waiting for another thread.
inline void KxCpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

// Host to big-endian (network) order; the same call converts back.
inline uint16_t kxhtons(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t kxhtonl(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t kxhtonll(uint64_t v) { return __builtin_bswap64(v); }
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the byte-order helpers assume a little-endian host");

// Reports a broken invariant: one line beginning "Assertion failed: " with
// the expression, source, function and line goes to the debug log whatever
// the log level. Returns false, so that `cond || kxassert(...)` is false
// exactly when the invariant is broken. When the environment variable
// RPSTORE_ASSERT_ABORT is 1 the process aborts instead of returning.
bool kxassert(const char* expression, const char* file, const char* function, int line);

// `KXASSERT(cond)` evaluates to true when cond holds, else reports it and
// evaluates to false.
#define KXASSERT(cond) ((cond) || kxassert(#cond, __FILE__, __PRETTY_FUNCTION__, __LINE__))
