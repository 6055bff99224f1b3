/*
 * Packs a result into one word and gives it back as a code, an OS code, a message or a boundary
 * error. Set decides the form: a plain code stays in the word itself, while an OS code or a
 * message needs a heap record. The getters accept either form. A record has a single owner, which
 * is why assignment empties its source and Clear runs before a word is replaced.
 */
#include "ZOZ/RpStore/Status.h"

#include <cstdarg>
#include <cstdio>

const char* RpsCodeName(uint32_t code)
{
    // Numbers without a constant, such as 7 or 11, reach the default. The results are string
    // literals, so callers must not free them.
    switch (code) {
    case RPS_OK: return "RPS_OK";
    case RPS_OS_ERROR: return "RPS_OS_ERROR";
    case RPS_INVALID: return "RPS_INVALID";
    case RPS_NOT_FOUND: return "RPS_NOT_FOUND";
    case RPS_DB_ERROR: return "RPS_DB_ERROR";
    case RPS_NO_MORE: return "RPS_NO_MORE";
    case RPS_INVALID_STATE: return "RPS_INVALID_STATE";
    case RPS_STOPPED: return "RPS_STOPPED";
    case RPS_FAILED: return "RPS_FAILED";
    case RPS_COMPLETED_WITH_ERRORS: return "RPS_COMPLETED_WITH_ERRORS";
    case RPS_RP_DELETED: return "RPS_RP_DELETED";
    case RPS_NOT_OPEN: return "RPS_NOT_OPEN";
    case RPS_PLATFORM_ERROR: return "RPS_PLATFORM_ERROR";
    case RPS_NO_SPACE: return "RPS_NO_SPACE";
    case RPS_BUFFER_TOO_SMALL: return "RPS_BUFFER_TOO_SMALL";
    case RPS_CORRUPT: return "RPS_CORRUPT";
    case RPS_NO_MEMORY: return "RPS_NO_MEMORY";
    case RPS_NO_TRANSACTION: return "RPS_NO_TRANSACTION";
    case RPS_TXN_ABORTED: return "RPS_TXN_ABORTED";
    case RPS_NO_LEVELS: return "RPS_NO_LEVELS";
    case RPS_IN_USE: return "RPS_IN_USE";
    case RPS_INCOMPLETE: return "RPS_INCOMPLETE";
    case RPS_READ_ONLY: return "RPS_READ_ONLY";
    case RPS_BUSY: return "RPS_BUSY";
    default: return "RPS_UNKNOWN";
    }
}

CStatus& CStatus::operator=(const CStatus& other)
{
    // Without this test, assigning a status to itself would delete its details and turn an error
    // into success.
    if (this != &other) {
        Clear();
        m_Word = other.m_Word;
        // The mutable word lets even a const source be emptied; if both kept it, two destructors
        // would delete the same record.
        other.m_Word = 0;
    }
    return *this;
}

CStatus& CStatus::operator=(CStatus&& other) noexcept
{
    if (this != &other) {
        Clear();
        m_Word = other.m_Word;
        other.m_Word = 0;
    }
    return *this;
}

void CStatus::Clear()
{
    if (IsPtr())
        delete reinterpret_cast<StatusDetails*>(m_Word);
    m_Word = 0;
}

void CStatus::Set(uint32_t code, uint32_t osCode, const char* format, ...)
{
    Clear();
    if (osCode == 0 && format == nullptr) {
        // RPS_NOT_FOUND (3) becomes 3 * 2 + 1 = 7, which GetCode shifts back to 3. Widening before
        // the shift keeps the code's top bit where pointers have 64 bits.
        m_Word = code == 0 ? 0 : (static_cast<uintptr_t>(code) << 1) | 1;
        return;
    }
    StatusDetails* details = new StatusDetails{code, osCode, std::string()};
    if (format != nullptr) {
        char buffer[512];
        va_list args;
        va_start(args, format);
        vsnprintf(buffer, sizeof(buffer), format, args);
        va_end(args);
        buffer[sizeof(buffer) - 1] = '\0';
        details->msg.assign(buffer);
        // The 512-byte buffer can hold 511 characters, so the longest message loses one more here.
        if (details->msg.size() > 510)
            details->msg.resize(510);
    }
    m_Word = reinterpret_cast<uintptr_t>(details);
}

void CStatus::SetError(uint32_t code, const CLmError& error)
{
    Set(code, static_cast<uint32_t>(error.GetErrorCode()), "%s", error.AsString().c_str());
}

uint32_t CStatus::GetCode() const
{
    if (m_Word == 0)
        return 0;
    if (m_Word & 1)
        return static_cast<uint32_t>(m_Word >> 1);
    return Details()->code;
}

uint32_t CStatus::GetOsCode() const
{
    const StatusDetails* details = Details();
    return details ? details->osCode : 0;
}

std::string CStatus::GetMsg() const
{
    const StatusDetails* details = Details();
    return details ? details->msg : std::string();
}

void CStatus::Copy(const CStatus* other)
{
    Clear();
    // A success that carries a message is copied as a plain 0, without the message. Clear has
    // already run, so other must be a different object.
    if (other == nullptr || other->Ok())
        return;
    if (const StatusDetails* details = other->Details())
        m_Word = reinterpret_cast<uintptr_t>(new StatusDetails(*details));
    else
        m_Word = other->m_Word;
}

CStatus CStatus::Clone() const
{
    CStatus copy;
    copy.Copy(this);
    return copy;
}

std::string CStatus::ToStr() const
{
    if (Ok())
        return "No Error";
    // The longest text fits: 29 fixed characters, two numbers of up to 10 digits and a
    // 510-character message make 559.
    char buffer[700];
    snprintf(buffer, sizeof(buffer), "Error [%u], OS Error [%u], Msg [%s]", GetCode(), GetOsCode(), GetMsg().c_str());
    return buffer;
}

CLmError ConvertToLmError(const CStatus& status)
{
    if (status.Ok())
        return CLmError::Success();
    CLmError error = TzErrorUtil::ErrorInt(TzCodeLocation("RpStoreManager", "CLmError ConvertToLmError(CStatus)", 353),
                                           status.GetCode());
    // The status's own words go along (an OS error's carry the operation,
    // the path and the system's message), after the code's text.
    const std::string message = status.GetMsg();
    if (message.empty())
        return error;
    // The error is rebuilt to extend its text, so the locations of the first one have to be pushed
    // onto it again.
    CLmError detailed(error.GetErrorCode(), error.AsString() + ": " + message);
    for (const TzCodeLocation& location : error.GetLocations())
        detailed.Push(location);
    return detailed;
}

uint32_t StatusCodeFromLmError(const CLmError& error)
{
    if (!error.IsError())
        return 0;
    // An error code of -3 gives 3. Negating in 64 bits also keeps the smallest 32-bit value from
    // overflowing.
    return static_cast<uint32_t>(-static_cast<int64_t>(error.GetErrorCode()));
}
