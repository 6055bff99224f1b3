/*
 * Implements the copy, move and resize of the buffer and the reporting half of KXASSERT. Copy and
 * resize fill a fresh block before replacing the old one, so a throwing allocation leaves the
 * buffer as it was.
 */
#include "ZOZ/Platform/KxBase.h"

#include <cstdlib>

#include "ZOZ/Platform/KxDebugLog.h"

KxBuffer& KxBuffer::operator=(const KxBuffer& other)
{
    if (this != &other) {
        std::unique_ptr<uint8_t[]> data(other.m_Size ? new uint8_t[other.m_Size] : nullptr);
        if (other.m_Size)
            std::memcpy(data.get(), other.m_pData.get(), other.m_Size);
        m_pData = std::move(data);
        m_Size = other.m_Size;
    }
    return *this;
}

KxBuffer& KxBuffer::operator=(KxBuffer&& other) noexcept
{
    m_pData = std::move(other.m_pData);
    m_Size = other.m_Size;
    other.m_Size = 0;
    return *this;
}

void KxBuffer::resize(size_t size)
{
    if (size == m_Size)
        return;
    std::unique_ptr<uint8_t[]> data(size ? new uint8_t[size]() : nullptr);
    // Growing from 4 to 6 copies 4 bytes and leaves the 2 new ones zero from the `()` above;
    // shrinking from 6 to 4 copies 4. With either size 0 there is nothing to copy.
    if (size && m_Size)
        std::memcpy(data.get(), m_pData.get(), size < m_Size ? size : m_Size);
    m_pData = std::move(data);
    m_Size = size;
}

bool kxassert(const char* expression, const char* file, const char* function, int line)
{
    KxDebugLog::writeRaw("Assertion failed: [%s], File [%s], Function [%s], Line [%d]", expression ? expression : "",
                         file ? file : "", function ? function : "", line);
    const char* abortFlag = std::getenv("RPSTORE_ASSERT_ABORT");
    if (abortFlag && abortFlag[0] == '1' && abortFlag[1] == '\0')
        std::abort();
    return false;
}
