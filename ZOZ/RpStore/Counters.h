// Timing counters. Each VM store owns one CCounters set; timed operations
// measure a sample with a local CCounter and add it under a fixed id. With
// the set disabled, Start and Stop cost one flag test.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "ZOZ/Platform/KxSync.h"
#include "ZOZ/RpStore/Logger.h"

class CCounter {
public:
    CCounter() = default;

    // Takes the start time unless already started.
    void Start();
    // Adds the elapsed time, the bytes and one sample when started.
    void Stop(uint64_t bytes = 0);
    bool Started() const { return m_bStarted; }
    void Reset();
    CCounter& operator+=(const CCounter& other);

    std::string Name;
    std::chrono::system_clock::time_point StartTime;
    double Time = 0;
    uint64_t Bytes = 0;
    uint64_t Samples = 0;

private:
    bool m_bStarted = false;
};

class CCounters {
public:
    enum CounterId {
        VMRP_WRITE_SPEED = 0,
        VMRP_RP_CREATE,
        VMRP_CHECKPT,
        RP_GET_CLUSTER,
        RP_SAVE_CLUSTER,
        RP_WRITE_JRNL,
        RP_FLUSH_JRNL,
        JOURNAL_OPEN_FILE,
        JOURNAL_WRITE,
        JOURNAL_READ,
        JOURNAL_FLUSH,
        JOURNAL_FLUSH_FILE,
        JOURNAL_READ_CRC,
        JOURNAL_WRITE_CRC,
        DB_BEGIN,
        DB_COMMIT,
        DB_COMPILE,
        DB_VACUUM,
        DB_INSERT_RP,
        DB_GET_RP,
        DB_UPDATE_RP,
        DB_DELETE_RP,
        DB_GETFIRST_RP,
        DB_GETNEXT_RP,
        DB_INSERT_CLUSTER,
        DB_GET_CLUSTER,
        DB_UPDATE_CLUSTER,
        DB_DELETE_CLUSTER,
        DB_GETFIRST_CLUSTER,
        DB_GETNEXT_CLUSTER,
        DB_INSERT_DISK,
        DB_GET_DISK,
        DB_UPDATE_DISK,
        DB_DELETE_DISK,
        DB_GETFIRST_DISK,
        DB_GETNEXT_DISK,
        DB_INSERT_PROP,
        DB_GET_PROP,
        DB_UPDATE_PROP,
        DB_DELETE_PROP,
        DB_GETFIRST_PROP,
        DB_GETNEXT_PROP,
        DB_INSERT_VMCONFIG,
        DB_GET_VMCONFIG,
        DB_DELETE_VMCONFIG,
        DB_RECOVER_VMCONFIG,
        DB_IS_VMCONFIGS_TABLE_PRESENT,
        COUNTER_COUNT
    };

    CCounters();

    void Enable(bool on) { m_bEnabled.store(on, std::memory_order_relaxed); }
    bool Enabled() const { return m_bEnabled.load(std::memory_order_relaxed); }
    // Starts the local counter only when the set is enabled.
    void Start(CCounter& counter)
    {
        if (Enabled())
            counter.Start();
    }
    // When enabled and the local counter was started: stops it and adds it
    // to counter `id` under the lock.
    void Stop(CounterId id, CCounter& counter, uint64_t bytes = 0)
    {
        if (Enabled() && counter.Started())
            Add(id, counter, bytes);
    }
    // Logs every counter with samples at level 1 and starts it over.
    void Log();
    void Reset();
    // A copy of one counter (tests and statistics).
    CCounter Get(CounterId id);

    static const char* GetName(CounterId id);

private:
    void Add(CounterId id, CCounter& counter, uint64_t bytes);

    CLogger* m_pLogger;
    std::atomic<bool> m_bEnabled{false};  // read without the lock
    CCounter m_Counters[COUNTER_COUNT];   // guarded by m_Cs
    KxCriticalSection m_Cs;
};
