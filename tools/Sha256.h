// SHA-256 of a byte stream, for the digest that export prints so that an
// exported image can be compared with its source. OpenSSL's libcrypto does
// the hashing (with the processor's SHA instructions where it has them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace rpstool {

class CSha256 {
public:
    CSha256();
    ~CSha256();
    CSha256(const CSha256&) = delete;
    CSha256& operator=(const CSha256&) = delete;
    // Adds bytes to the message.
    void Update(const void* data, size_t size);
    // Adds `count` zero bytes (the holes of a sparse image).
    void UpdateZeros(uint64_t count);
    // Ends the message; the digest as 64 lower-case hex digits. The object
    // must not be used afterwards.
    std::string HexDigest();

private:
    struct SContext;
    SContext* m_pContext;
};

}  // namespace rpstool
