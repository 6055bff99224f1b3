// CCommitPool: the process-wide threads that run the periodic background
// passes of the open databases (their idle commits), in place of a thread per
// database.
//
// Every client (an open CVmRpStoreDb) registers with an interval; a pool
// thread runs its pass once per interval. A client's passes never overlap:
// it is out of the schedule while its pass runs and goes back in, one
// interval later, once the pass has returned, so the work of one client stays
// in order. The threads share the schedule by due time; a client whose pass
// is slow (its database busy, its disk slow) occupies one thread while the
// others serve everyone else, and a pass that finds its client busy returns
// at once asking to be retried soon rather than waiting (see PassResult).
//
// Lock order: a client's own locks are never held while the pool's monitor is
// taken by Register or Unregister from that client's owner, and the pool's
// monitor is never held while a pass runs.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "ZOZ/Platform/KxSync.h"
#include "ZOZ/Platform/KxThread.h"
#include "ZOZ/RpStore/RegKey.h"

class CCommitPool {
public:
    // What a pass asks for its next turn.
    enum PassResult {
        PASS_DONE = 0,   // the next pass one interval from now
        PASS_RETRY = 1,  // the client was busy: again after RETRY_MS (or the interval, when shorter)
    };
    static constexpr int32_t RETRY_MS = 50;
    // Default of "RpStoreCommitThreads".
    static constexpr uint32_t DEFAULT_THREADS = 4;

    class CClient {
    public:
        // One pass; runs on a pool thread, never two at once for one client,
        // and with no pool lock held.
        virtual PassResult OnPoolPass() = 0;

    protected:
        ~CClient() = default;
    };

    // The process-wide pool, started by its first user; every Acquire is
    // matched by one Release, and the last Release stops the threads (no
    // client may still be registered). The first user's lookup fixes the
    // number of threads ("RpStoreCommitThreads", at least 1). Any thread.
    static CCommitPool* Acquire(const CRegKeyLookup* pRegKeys);
    static void Release(CCommitPool* pPool);
    // The pool while one is running, else null (statistics and tests).
    static CCommitPool* Get();

    // Puts the client into the schedule: its first pass one interval from
    // now, or firstPassMs from now when that is not negative (intervalMs <
    // 0: never; the client is only known to the pool). A client registers
    // once.
    void Register(CClient* pClient, int32_t intervalMs, int32_t firstPassMs = -1);
    // Takes the client out of the schedule. Returns once no pass of it runs
    // and none will: a pass that runs at the call is waited for, so the
    // caller must not hold a lock that the pass takes. Called from the
    // client's own pass, it only marks the client gone. Nothing for a client
    // that is not registered.
    void Unregister(CClient* pClient);

    uint32_t GetThreadCount() const { return static_cast<uint32_t>(m_Threads.size()); }
    size_t GetClientCount();
    // Passes run since the pool started (tests).
    uint64_t GetPassCount();

private:
    struct Entry {
        int32_t IntervalMs = 0;
        uint64_t DueMs = 0;        // on the steady clock; meaningful while scheduled
        bool Scheduled = false;    // in m_Due
        bool Running = false;      // a pass runs now
        bool Removed = false;      // unregistered while its pass ran
        KxThreadId Runner = 0;     // the thread of the running pass
    };

    explicit CCommitPool(uint32_t threads);
    ~CCommitPool();
    CCommitPool(const CCommitPool&) = delete;
    CCommitPool& operator=(const CCommitPool&) = delete;

    static int WorkerStatic(void* self);
    void Worker();
    static uint64_t NowMs();
    // Puts the entry's due time into m_Due; the caller holds m_Monitor.
    void ScheduleLocked(CClient* pClient, Entry& entry, uint64_t dueMs);
    void UnscheduleLocked(CClient* pClient, Entry& entry);

    KxMonitor m_Monitor;  // broadcast on every change of the schedule and at every pass's end
    std::map<CClient*, Entry> m_Entries;                 // guarded by m_Monitor
    std::multimap<uint64_t, CClient*> m_Due;             // guarded by m_Monitor: scheduled clients by due time
    bool m_bStopping = false;                            // guarded by m_Monitor
    uint64_t m_Passes = 0;                               // guarded by m_Monitor
    std::vector<KxThread*> m_Threads;                    // fixed between construction and destruction

    static CCommitPool* s_pPool;     // guarded by s_csPool
    static int32_t s_RefCnt;         // guarded by s_csPool
    static KxCriticalSection s_csPool;
};
