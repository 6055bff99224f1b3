// CStatus, the result of every internal operation, the status codes, and the
// conversion to the boundary error that public calls return.
#pragma once

#include <cstdint>
#include <string>

#include "ZOZ/Platform/LmError.h"

const uint32_t RPS_OK = 0;
const uint32_t RPS_OS_ERROR = 1;
const uint32_t RPS_INVALID = 2;
const uint32_t RPS_NOT_FOUND = 3;
const uint32_t RPS_DB_ERROR = 4;
const uint32_t RPS_NO_MORE = 5;
const uint32_t RPS_INVALID_STATE = 6;
const uint32_t RPS_STOPPED = 8;
const uint32_t RPS_FAILED = 9;
const uint32_t RPS_COMPLETED_WITH_ERRORS = 10;
const uint32_t RPS_RP_DELETED = 12;
const uint32_t RPS_NOT_OPEN = 14;
const uint32_t RPS_PLATFORM_ERROR = 15;
const uint32_t RPS_NO_SPACE = 16;
const uint32_t RPS_BUFFER_TOO_SMALL = 17;
const uint32_t RPS_CORRUPT = 18;
const uint32_t RPS_NO_MEMORY = 23;
const uint32_t RPS_NO_TRANSACTION = 24;
const uint32_t RPS_TXN_ABORTED = 25;
const uint32_t RPS_NO_LEVELS = 27;
// The VM store is open for writing in another process (or through another
// object of this one).
const uint32_t RPS_IN_USE = 28;
// The VM store exists only in part: a VM directory or its database is
// missing while other parts of it are there.
const uint32_t RPS_INCOMPLETE = 29;
// A change was asked of a VM store opened read-only (or of its database or
// journals opened so).
const uint32_t RPS_READ_ONLY = 30;
const uint32_t RPS_BUSY = 101;

// The name of a status code ("RPS_NOT_FOUND"), or "RPS_UNKNOWN".
const char* RpsCodeName(uint32_t code);

// One machine word: 0 is success, an odd word is a bare code (code * 2 + 1),
// anything else points at owned details. Copying a status moves it: the
// source is left successful. Clone and Copy make deep copies.
class CStatus {
public:
    struct StatusDetails {
        uint32_t code;
        uint32_t osCode;
        std::string msg;  // at most 510 characters
    };

    CStatus() : m_Word(0) {}
    // A bare code (0 is success).
    explicit CStatus(uint32_t code) : m_Word(code == 0 ? 0 : (static_cast<uintptr_t>(code) << 1) | 1) {}
    // Moves: the source becomes success.
    CStatus(const CStatus& other) : m_Word(other.m_Word) { other.m_Word = 0; }
    CStatus(CStatus&& other) noexcept : m_Word(other.m_Word) { other.m_Word = 0; }
    CStatus& operator=(const CStatus& other);
    CStatus& operator=(CStatus&& other) noexcept;
    ~CStatus() { Clear(); }

    // Clears, then stores a bare code when osCode is 0 and format is null,
    // otherwise details with the message formatted printf-style (cut to 510
    // characters).
    void Set(uint32_t code, uint32_t osCode = 0, const char* format = nullptr, ...)
        __attribute__((format(printf, 4, 5)));
    // A failed platform call: code, the error's code as OS code, its text as
    // message (taken literally).
    void SetError(uint32_t code, const CLmError& error);
    void Clear();

    bool Ok() const { return m_Word == 0 || GetCode() == 0; }
    bool IsPtr() const { return m_Word != 0 && (m_Word & 1) == 0; }
    uint32_t GetCode() const;
    uint32_t GetOsCode() const;
    std::string GetMsg() const;

    // Deep copy of other (null or successful: success).
    void Copy(const CStatus* other);
    CStatus Clone() const;
    // "No Error", or "Error [code], OS Error [osCode], Msg [msg]".
    std::string ToStr() const;

private:
    const StatusDetails* Details() const { return IsPtr() ? reinterpret_cast<const StatusDetails*>(m_Word) : nullptr; }

    mutable uintptr_t m_Word;
};

// A status as the boundary error public calls return: success, or an error
// whose GetErrorCode() is minus the status code. Only the code crosses.
CLmError ConvertToLmError(const CStatus& status);
// The status code that a boundary error made by ConvertToLmError carries
// (0 for success).
uint32_t StatusCodeFromLmError(const CLmError& error);
