/*
 * Runs the periodic passes of registered clients on a small shared set of threads. Acquire and
 * Release count the pool's users under s_csPool: the first user builds the pool, the last one
 * destroys it. Register records a client in m_Entries and, unless its interval is negative, in
 * m_Due, which is ordered by due time. A worker takes the earliest due client, runs its OnPoolPass
 * with m_Monitor released, then schedules it again or drops it if it was unregistered meanwhile.
 * Clients must be unregistered before the last Release.
 */
#include "ZOZ/RpStore/CommitPool.h"

#include <algorithm>
#include <chrono>

#include "ZOZ/Platform/KxBase.h"
#include "ZOZ/RpStore/Logger.h"

CCommitPool* CCommitPool::s_pPool = nullptr;
int32_t CCommitPool::s_RefCnt = 0;
KxCriticalSection CCommitPool::s_csPool;

CCommitPool* CCommitPool::Acquire(const CRegKeyLookup* pRegKeys)
{
    KxCriticalSectionLock lock(s_csPool);
    if (s_RefCnt == 0) {
        // The clamp below turns a configured 0 into 1 and 1000 into 64, which also keeps the cast
        // to 32 bits lossless.
        uint64_t threads = pRegKeys ? pRegKeys->GetRegKeyOr("RpStoreCommitThreads", DEFAULT_THREADS) : DEFAULT_THREADS;
        // A handful of threads serve any number of databases: a pass is a
        // commit of a few records at most.
        threads = std::min<uint64_t>(std::max<uint64_t>(threads, 1), 64);
        s_pPool = new CCommitPool(static_cast<uint32_t>(threads));
        RPS_LOG(1, "Acquire", "Commit pool started with [%u] threads", static_cast<uint32_t>(threads));
    }
    ++s_RefCnt;
    return s_pPool;
}

void CCommitPool::Release(CCommitPool* pPool)
{
    if (pPool == nullptr)
        return;
    // The pool is detached under the lock but deleted after it. Joining waits for the workers to
    // end, and holding s_csPool meanwhile would block every Acquire and Get. An Acquire in that
    // window finds the count at 0 and starts a new pool.
    CCommitPool* destroyed = nullptr;
    {
        KxCriticalSectionLock lock(s_csPool);
        KXASSERT(pPool == s_pPool && s_RefCnt > 0);
        if (--s_RefCnt == 0) {
            destroyed = s_pPool;
            s_pPool = nullptr;
        }
    }
    if (destroyed != nullptr) {
        delete destroyed;  // joins the threads
        RPS_LOG(1, "Release", "Commit pool stopped");
    }
}

// The pointer is not counted, so it stays usable only while some user still holds its Acquire.
CCommitPool* CCommitPool::Get()
{
    KxCriticalSectionLock lock(s_csPool);
    return s_pPool;
}

CCommitPool::CCommitPool(uint32_t threads)
{
    for (uint32_t i = 0; i < threads; ++i) {
        KxThread* thread = new KxThread();
        // The thread may run before this constructor ends. That works because Worker uses only
        // members initialized before the body and does not touch m_Threads, which this loop is
        // still filling.
        int rc = thread->createThread(&CCommitPool::WorkerStatic, this);
        if (rc != 0) {
            // Fewer threads serve all the same; without any the pool would
            // run no pass at all.
            RPS_LOG(1, "CCommitPool", "Failed to start commit pool thread [%u]. Error [%d]", i, rc);
            delete thread;
            KXASSERT(!m_Threads.empty());
            continue;
        }
        m_Threads.push_back(thread);
    }
}

CCommitPool::~CCommitPool()
{
    {
        KxMonitorLock lock(m_Monitor);
        KXASSERT(m_Entries.empty());
        // Set under the monitor so that a worker cannot test the flag and then miss the broadcast.
        // The monitor is released before the joins because workers must re-enter it to see the
        // flag.
        m_bStopping = true;
        m_Monitor.broadcast();
    }
    for (KxThread* thread : m_Threads) {
        thread->joinThread(nullptr);
        delete thread;
    }
    m_Threads.clear();
}

uint64_t CCommitPool::NowMs()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

void CCommitPool::ScheduleLocked(CClient* pClient, Entry& entry, uint64_t dueMs)
{
    // DueMs must equal the key used in m_Due, since UnscheduleLocked finds the client by it.
    entry.DueMs = dueMs;
    entry.Scheduled = true;
    m_Due.insert(std::make_pair(dueMs, pClient));
    m_Monitor.broadcast();  // a waiting thread may have to wake earlier
}

void CCommitPool::UnscheduleLocked(CClient* pClient, Entry& entry)
{
    if (!entry.Scheduled)
        return;
    // Clients due in the same millisecond share a key, so the pointer picks the right one among
    // them.
    auto range = m_Due.equal_range(entry.DueMs);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == pClient) {
            m_Due.erase(it);
            break;
        }
    }
    entry.Scheduled = false;
}

void CCommitPool::Register(CClient* pClient, int32_t intervalMs, int32_t firstPassMs)
{
    KxMonitorLock lock(m_Monitor);
    auto inserted = m_Entries.insert(std::make_pair(pClient, Entry()));
    KXASSERT(inserted.second);
    Entry& entry = inserted.first->second;
    entry.IntervalMs = intervalMs;
    if (intervalMs >= 0)
        ScheduleLocked(pClient, entry, NowMs() + static_cast<uint64_t>(firstPassMs >= 0 ? firstPassMs : intervalMs));
}

void CCommitPool::Unregister(CClient* pClient)
{
    KxMonitorLock lock(m_Monitor);
    auto it = m_Entries.find(pClient);
    if (it == m_Entries.end())
        return;
    Entry& entry = it->second;
    // With no pass running, nothing else uses the entry and it can go at once. Otherwise it is
    // only marked, and the worker erases it after the pass.
    if (!entry.Running) {
        UnscheduleLocked(pClient, entry);
        m_Entries.erase(it);
        return;
    }
    entry.Removed = true;
    if (entry.Runner == KxThread::getCurrentThreadID())
        return;  // from the pass itself: the thread drops the entry when the pass returns
    // The pass in flight may still use the client: the owner may destroy it
    // only once the pass has returned.
    while (m_Entries.find(pClient) != m_Entries.end())
        m_Monitor.wait();
}

size_t CCommitPool::GetClientCount()
{
    KxMonitorLock lock(m_Monitor);
    return m_Entries.size();
}

uint64_t CCommitPool::GetPassCount()
{
    KxMonitorLock lock(m_Monitor);
    return m_Passes;
}

int CCommitPool::WorkerStatic(void* self)
{
    KxThread::setCurrentThreadName("CommitPool");
    CLogger::Get()->RegisterThread();
    static_cast<CCommitPool*>(self)->Worker();
    CLogger::Get()->UnRegisterThread();
    return 0;
}

void CCommitPool::Worker()
{
    m_Monitor.enter();
    while (!m_bStopping) {
        // No timeout is needed here: ScheduleLocked and the destructor both broadcast.
        if (m_Due.empty()) {
            m_Monitor.wait();
            continue;
        }
        uint64_t now = NowMs();
        auto first = m_Due.begin();
        if (first->first > now) {
            // Waits are cut to a minute and the loop recomputes the rest: a pass due in 90 s waits
            // 60 s, then 30 s.
            uint64_t waitMs = std::min<uint64_t>(first->first - now, 60000);
            m_Monitor.wait(static_cast<uint32_t>(waitMs));
            continue;
        }
        CClient* pClient = first->second;
        // Leaving m_Due before the monitor is released is what keeps a second worker from starting
        // the same client.
        m_Due.erase(first);
        Entry& entry = m_Entries[pClient];
        entry.Scheduled = false;
        entry.Running = true;
        entry.Runner = KxThread::getCurrentThreadID();

        // The pass runs without the pool's monitor: it takes the client's
        // own locks, and Register or Unregister of others must not wait for
        // it.
        m_Monitor.leave();
        PassResult result = pClient->OnPoolPass();
        m_Monitor.enter();

        ++m_Passes;
        // The entry is still there, because Unregister only marks a running client as removed.
        auto it = m_Entries.find(pClient);
        KXASSERT(it != m_Entries.end());
        Entry& done = it->second;
        done.Running = false;
        done.Runner = 0;
        if (done.Removed) {
            m_Entries.erase(it);
            m_Monitor.broadcast();  // Unregister waits for this
            continue;
        }
        int32_t delayMs = done.IntervalMs;
        if (result == PASS_RETRY)
            delayMs = std::min(delayMs, RETRY_MS);
        // The delay counts from the end of the pass: with an interval of 1000 ms, a pass taking
        // 300 ms starts again after 1300. A retry waits 50 ms, or 20 when the interval is 20, and
        // an interval of 0 becomes 1 ms.
        ScheduleLocked(pClient, done, NowMs() + static_cast<uint64_t>(std::max(delayMs, 1)));
    }
    m_Monitor.leave();
}
