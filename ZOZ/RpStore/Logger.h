// The process logger with per-thread log contexts. Each line names its
// function and source line and is prefixed with the store, VM, recovery
// point, disk and cluster the thread is working on.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <string>

#include "ZOZ/Platform/KxDebugLog.h"
#include "ZOZ/RpStore/Tls.h"

// The identities a thread is working on; each field has a "none" value that
// is not printed.
struct SLogContext {
    uint32_t RpStoreId = 0;
    std::string VmId;
    uint64_t RpId = ~0ull;
    std::string DiskId;
    uint64_t ClusterId = ~0ull;
};

class CLogger : public KxDebugLog {
public:
    // The single instance, created on first use.
    static CLogger* Get();

    // Stores the instance name, reads the level, creates the thread slot.
    void Initialize(const std::string& name);
    void DeInitialize() {}
    // Level from "RpStoreDebugLevel" in section "EventManager"; 1 when absent.
    void RefreshLogLevels();
    int GetLogLevel() const { return m_Level.load(std::memory_order_relaxed); }
    const std::string& GetName() const { return m_Name; }

    // Writes one line from `function` at `line`; the caller has tested the
    // level (see RPS_LOG).
    void Debug(const char* function, int line, const char* format, ...) __attribute__((format(printf, 4, 5)));
    void Debug(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Writes only when the sink's level is at least `level`.
    void Debug(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void DebugInternal(const char* function, int line, const char* format, va_list args);

    // Gives the calling thread a context of its own (all fields none) when it
    // has none. Every thread the library starts registers first and
    // unregisters last.
    void RegisterThread();
    void UnRegisterThread();
    SLogContext* GetLogContext() const { return static_cast<SLogContext*>(m_Tls.GetData()); }
    void SetLogContext(SLogContext* context) { m_Tls.SetData(context); }

private:
    CLogger();
    ~CLogger() override;

    std::string m_Name;
    CTls m_Tls;
    std::atomic<int> m_Level{1};  // read without a lock
};

// Writes a line at `level` from `function` when the configured level allows;
// the arguments are not evaluated otherwise.
#define RPS_LOG(level, function, ...)                                            \
    do {                                                                         \
        CLogger* rpsLogger_ = CLogger::Get();                                    \
        if (rpsLogger_->GetLogLevel() >= (level))                                \
            rpsLogger_->Debug((function), __LINE__, __VA_ARGS__);                \
    } while (0)

// The failure line: `format` (a literal with its context values) followed by
// "Line [%d], Status [%s]" with the line of the failing step and the status.
#define RPS_LOG_FAILURE(function, failLine, status, format, ...)                                       \
    do {                                                                                               \
        CLogger* rpsLogger_ = CLogger::Get();                                                          \
        if (rpsLogger_->GetLogLevel() >= 1)                                                            \
            rpsLogger_->Debug((function), __LINE__, format " Line [%d], Status [%s]", ##__VA_ARGS__,   \
                              static_cast<int>(failLine), (status).ToStr().c_str());                   \
    } while (0)

// Scoped setters of one context field; without a context they do nothing.
class CLoggerSetRpStore {
public:
    explicit CLoggerSetRpStore(uint32_t rpStoreId);
    ~CLoggerSetRpStore();
    CLoggerSetRpStore(const CLoggerSetRpStore&) = delete;
    CLoggerSetRpStore& operator=(const CLoggerSetRpStore&) = delete;

private:
    CLogger* m_pLogger;
    uint32_t m_Saved = 0;
    bool m_bSet = false;
};

class CLoggerSetVmRpStore {
public:
    explicit CLoggerSetVmRpStore(const std::string& vmId);
    ~CLoggerSetVmRpStore();
    CLoggerSetVmRpStore(const CLoggerSetVmRpStore&) = delete;
    CLoggerSetVmRpStore& operator=(const CLoggerSetVmRpStore&) = delete;

private:
    CLogger* m_pLogger;
    std::string m_Saved;
    bool m_bSet = false;
};

class CLoggerSetRp {
public:
    explicit CLoggerSetRp(uint64_t rpId);
    ~CLoggerSetRp();
    CLoggerSetRp(const CLoggerSetRp&) = delete;
    CLoggerSetRp& operator=(const CLoggerSetRp&) = delete;

private:
    CLogger* m_pLogger;
    uint64_t m_Saved = 0;
    bool m_bSet = false;
};

class CLoggerSetDisk {
public:
    explicit CLoggerSetDisk(const std::string& diskId);
    ~CLoggerSetDisk();
    CLoggerSetDisk(const CLoggerSetDisk&) = delete;
    CLoggerSetDisk& operator=(const CLoggerSetDisk&) = delete;

private:
    CLogger* m_pLogger;
    std::string m_Saved;
    bool m_bSet = false;
};

class CLoggerSetCluster {
public:
    explicit CLoggerSetCluster(uint64_t clusterId);
    ~CLoggerSetCluster();
    CLoggerSetCluster(const CLoggerSetCluster&) = delete;
    CLoggerSetCluster& operator=(const CLoggerSetCluster&) = delete;

private:
    CLogger* m_pLogger;
    uint64_t m_Saved = 0;
    bool m_bSet = false;
};

// Installs a context of its own (all fields none) for its scope when the
// thread has none; does nothing otherwise. Public entry points construct it
// first so that callers' threads get prefixes.
class CLoggerSetLogContext {
public:
    CLoggerSetLogContext();
    ~CLoggerSetLogContext();
    CLoggerSetLogContext(const CLoggerSetLogContext&) = delete;
    CLoggerSetLogContext& operator=(const CLoggerSetLogContext&) = delete;

private:
    CLogger* m_pLogger;
    SLogContext m_Context;
    bool m_bInstalled = false;
};
