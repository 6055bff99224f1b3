/*
 * Formats each log line into a fixed buffer, prefixed with the identities held in the calling
 * thread's context, and hands it to the inherited sink. The context is reached through a thread
 * slot: a registered thread owns a heap context, while an entry point can lend one from its stack.
 * Scoped setters change one field of that context and put the old value back when they end, so
 * nested work must unwind in reverse order on the same thread. Without a context, lines are still
 * written, just without a prefix.
 */
#include "ZOZ/RpStore/Logger.h"

#include <cstdio>
#include <cstring>

#include "ZOZ/Platform/KxConfig.h"

CLogger* CLogger::Get()
{
    // Constructed once, thread-safely, and destroyed at process exit.
    static CLogger s_Logger;
    return &s_Logger;
}

CLogger::CLogger()
{
    // The slot exists from the start, so threads can register before the
    // store manager initializes the logger.
    m_Tls.Initialize();
    RefreshLogLevels();
}

CLogger::~CLogger()
{
    DeInitialize();
}

void CLogger::Initialize(const std::string& name)
{
    m_Name = name;
    RefreshLogLevels();
    m_Tls.Initialize();
}

// Keeps the level in two places that must agree: m_Level answers the logging macros, the sink's
// own level answers Debug(int, ...).
void CLogger::RefreshLogLevels()
{
    uint64_t level = 1;
    if (!KxConfig::getNumber("EventManager", "RpStoreDebugLevel", &level))
        level = 1;
    // Clamped while still 64 bits wide, so a huge setting cannot wrap in the cast: 5000 becomes
    // 1000. A 0 stays 0 and silences even the level 1 macros.
    int value = level > 1000 ? 1000 : static_cast<int>(level);
    m_Level.store(value, std::memory_order_relaxed);
    // The sink filters with the same level.
    setDebugLevel(value);
}

void CLogger::DebugInternal(const char* function, int line, const char* format, va_list args)
{
    char buffer[1024];
    const size_t usable = sizeof(buffer) - 1;
    size_t length = 0;
    buffer[0] = '\0';
    if (function == nullptr)
        function = "None";

    // snprintf returns the length it wanted, not what it wrote, so length is capped at usable.
    // With length 1000, a 40-character piece writes 23 characters and length becomes 1023; later
    // pieces are then skipped.
    auto append = [&](const char* pieceFormat, auto value) {
        if (length >= usable)
            return;
        int n = snprintf(buffer + length, usable - length + 1, pieceFormat, value);
        if (n > 0)
            length += static_cast<size_t>(n) < usable - length ? static_cast<size_t>(n) : usable - length;
    };

    // Store 3 and recovery point 7 with nothing else set give "[3][7] ". A recovery point id of 0
    // is printed, since only ~0 means none there.
    if (const SLogContext* context = GetLogContext()) {
        if (context->RpStoreId != 0)
            append("[%u]", context->RpStoreId);
        if (!context->VmId.empty())
            append("[%s]", context->VmId.c_str());
        if (context->RpId != ~0ull)
            append("[%ju]", static_cast<uintmax_t>(context->RpId));
        if (!context->DiskId.empty())
            append("[%s]", context->DiskId.c_str());
        if (context->ClusterId != ~0ull)
            append("[%ju]", static_cast<uintmax_t>(context->ClusterId));
    }
    if (length > 0 && length < usable) {
        buffer[length++] = ' ';
        buffer[length] = '\0';
    }
    // A prefix that fills the buffer leaves no room, and the message text is dropped.
    if (length < usable) {
        int n = vsnprintf(buffer + length, usable - length + 1, format, args);
        (void)n;  // cut when full; the line is written all the same
    }
    buffer[usable] = '\0';
    debugLvl(1, 0, "%-15s %5u  %s", function, static_cast<unsigned>(line), buffer);
}

void CLogger::Debug(const char* function, int line, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    DebugInternal(function, line, format, args);
    va_end(args);
}

void CLogger::Debug(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    DebugInternal("None", 0, format, args);
    va_end(args);
}

void CLogger::Debug(int level, const char* format, ...)
{
    // Tested before any formatting, so a filtered line costs only the comparison; the arguments
    // were already evaluated by the caller.
    if (getDebugLevel() < level)
        return;
    va_list args;
    va_start(args, format);
    DebugInternal("None", 0, format, args);
    va_end(args);
}

void CLogger::RegisterThread()
{
    if (GetLogContext() != nullptr)
        return;
    SetLogContext(new SLogContext());
}

// Deletes whatever the slot holds, so that must be the context RegisterThread allocated, not one
// lent by CLoggerSetLogContext. Calling it with an empty slot is harmless.
void CLogger::UnRegisterThread()
{
    SLogContext* context = GetLogContext();
    // Cleared before the delete so the slot never points to freed memory.
    SetLogContext(nullptr);
    delete context;
}

CLoggerSetRpStore::CLoggerSetRpStore(uint32_t rpStoreId) : m_pLogger(CLogger::Get())
{
    if (SLogContext* context = m_pLogger->GetLogContext()) {
        m_Saved = context->RpStoreId;
        context->RpStoreId = rpStoreId;
        m_bSet = true;
    }
}

CLoggerSetRpStore::~CLoggerSetRpStore()
{
    // The context is fetched again because it may have been removed since construction. m_bSet
    // keeps a context that appeared only later from being overwritten with a value never saved
    // from it.
    if (SLogContext* context = m_pLogger->GetLogContext(); m_bSet && context)
        context->RpStoreId = m_Saved;
}

CLoggerSetVmRpStore::CLoggerSetVmRpStore(const std::string& vmId) : m_pLogger(CLogger::Get())
{
    if (SLogContext* context = m_pLogger->GetLogContext()) {
        m_Saved = context->VmId;
        context->VmId = vmId;
        m_bSet = true;
    }
}

CLoggerSetVmRpStore::~CLoggerSetVmRpStore()
{
    if (SLogContext* context = m_pLogger->GetLogContext(); m_bSet && context)
        context->VmId = m_Saved;
}

CLoggerSetRp::CLoggerSetRp(uint64_t rpId) : m_pLogger(CLogger::Get())
{
    if (SLogContext* context = m_pLogger->GetLogContext()) {
        m_Saved = context->RpId;
        context->RpId = rpId;
        m_bSet = true;
    }
}

CLoggerSetRp::~CLoggerSetRp()
{
    if (SLogContext* context = m_pLogger->GetLogContext(); m_bSet && context)
        context->RpId = m_Saved;
}

CLoggerSetDisk::CLoggerSetDisk(const std::string& diskId) : m_pLogger(CLogger::Get())
{
    if (SLogContext* context = m_pLogger->GetLogContext()) {
        m_Saved = context->DiskId;
        context->DiskId = diskId;
        m_bSet = true;
    }
}

CLoggerSetDisk::~CLoggerSetDisk()
{
    if (SLogContext* context = m_pLogger->GetLogContext(); m_bSet && context)
        context->DiskId = m_Saved;
}

CLoggerSetCluster::CLoggerSetCluster(uint64_t clusterId) : m_pLogger(CLogger::Get())
{
    if (SLogContext* context = m_pLogger->GetLogContext()) {
        m_Saved = context->ClusterId;
        context->ClusterId = clusterId;
        m_bSet = true;
    }
}

CLoggerSetCluster::~CLoggerSetCluster()
{
    if (SLogContext* context = m_pLogger->GetLogContext(); m_bSet && context)
        context->ClusterId = m_Saved;
}

CLoggerSetLogContext::CLoggerSetLogContext() : m_pLogger(CLogger::Get())
{
    if (m_pLogger->GetLogContext() == nullptr) {
        m_pLogger->SetLogContext(&m_Context);
        m_bInstalled = true;
    }
}

CLoggerSetLogContext::~CLoggerSetLogContext()
{
    // m_Context dies with this object, so the slot must let go of it here; a different context
    // installed meanwhile is left alone.
    if (m_bInstalled && m_pLogger->GetLogContext() == &m_Context)
        m_pLogger->SetLogContext(nullptr);
}
