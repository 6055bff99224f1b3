/*
 * Computes a SHA-256 digest piece by piece through OpenSSL's EVP interface, with the context
 * opened in the constructor, fed by the updates and finished once by HexDigest, each libcrypto
 * failure becoming a CToolError.
 */
#include "tools/Sha256.h"

#include <algorithm>
#include <vector>

#include <openssl/evp.h>

#include "tools/ToolError.h"

namespace rpstool {

struct CSha256::SContext {
    EVP_MD_CTX* Digest = nullptr;
};

CSha256::CSha256() : m_pContext(new SContext)
{
    m_pContext->Digest = EVP_MD_CTX_new();
    if (!m_pContext->Digest || EVP_DigestInit_ex(m_pContext->Digest, EVP_sha256(), nullptr) != 1) {
        // A constructor that throws gets no destructor call, so both allocations are released here
        // first; EVP_MD_CTX_free accepts the null that a failed EVP_MD_CTX_new leaves.
        EVP_MD_CTX_free(m_pContext->Digest);
        delete m_pContext;
        m_pContext = nullptr;
        ThrowFailure("cannot start a SHA-256 digest (libcrypto)");
    }
}

CSha256::~CSha256()
{
    if (m_pContext) {
        EVP_MD_CTX_free(m_pContext->Digest);
        delete m_pContext;
    }
}

void CSha256::Update(const void* data, size_t size)
{
    if (size != 0 && EVP_DigestUpdate(m_pContext->Digest, data, size) != 1)
        ThrowFailure("the SHA-256 digest failed (libcrypto)");
}

void CSha256::UpdateZeros(uint64_t count)
{
    // One shared 1 MiB block is fed repeatedly: a count of 2.5 MiB takes updates of 1 MiB, 1 MiB
    // and 512 KiB.
    static const std::vector<unsigned char> zeros(1u << 20, 0);
    while (count > 0) {
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(count, zeros.size()));
        Update(zeros.data(), piece);
        count -= piece;
    }
}

std::string CSha256::HexDigest()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(m_pContext->Digest, digest, &length) != 1)
        ThrowFailure("the SHA-256 digest failed (libcrypto)");
    static const char* const hex = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        // High four bits first: byte 0xa3 gives "a3".
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

}  // namespace rpstool
