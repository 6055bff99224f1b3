/*
 * Builds re-entrant locks, a counting semaphore, an event and a reader-writer lock on the standard
 * mutex and condition variable. Blocking entry to the section and the monitor spins briefly first,
 * and both record the owner's thread id; the monitor relies on it to recognise re-entry, because
 * its mutex is not recursive. The reader-writer lock holds its monitor only while it tests or
 * changes its counters, so between lock and unlock the counters alone keep readers and writers
 * apart.
 */
#include "ZOZ/Platform/KxSync.h"

#include <chrono>

#include "ZOZ/Platform/KxBase.h"

namespace {

// Tries the mutex a few times before blocking on it: the critical sections
// of the library are short, and a holder running on another processor is
// usually out before a sleep and a wake-up would be over.
template <typename Mutex>
void LockSpinning(Mutex& mutex)
{
    for (int i = 0; i < 100; ++i) {
        if (mutex.try_lock())
            return;
        for (int j = 0; j < 8; ++j)
            KxCpuRelax();
    }
    mutex.lock();
}

}  // namespace

bool KxCriticalSection::enter(bool wait)
{
    if (wait) {
        LockSpinning(m_Mutex);
    } else if (!m_Mutex.try_lock()) {
        return false;
    }
    if (m_Depth++ == 0)
        m_Owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
}

void KxCriticalSection::leave()
{
    // The owner is cleared while the mutex is still held; after the unlock the store could erase
    // the id of the next owner.
    if (--m_Depth == 0)
        m_Owner.store(std::thread::id(), std::memory_order_relaxed);
    m_Mutex.unlock();
}

bool KxCriticalSection::locked() const
{
    // A relaxed load is enough: only the calling thread ever stores its own id, so a stale value
    // can name another thread but never wrongly match this one.
    return m_Owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

void KxMonitor::enter()
{
    if (m_Owner.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
        ++m_Depth;
        return;
    }
    LockSpinning(m_Mutex);
    m_Owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    m_Depth = 1;
}

bool KxMonitor::tryEnter()
{
    if (m_Owner.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
        ++m_Depth;
        return true;
    }
    if (!m_Mutex.try_lock())
        return false;
    m_Owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    m_Depth = 1;
    return true;
}

void KxMonitor::leave()
{
    if (--m_Depth == 0) {
        m_Owner.store(std::thread::id(), std::memory_order_relaxed);
        m_Mutex.unlock();
    }
}

void KxMonitor::wait()
{
    wait(KX_INFINITE);
}

bool KxMonitor::wait(uint32_t ms)
{
    // Give up every level of ownership for the wait and take the same depth
    // back afterwards.
    const uint32_t depth = m_Depth;
    m_Depth = 0;
    m_Owner.store(std::thread::id(), std::memory_order_relaxed);
    // Adopts the mutex that enter locked, since the condition needs a unique_lock; the release
    // below hands it back still locked, so that leave unlocks it.
    std::unique_lock<std::mutex> lock(m_Mutex, std::adopt_lock);
    bool woken = true;
    if (ms == KX_INFINITE)
        m_Cond.wait(lock);
    else
        woken = m_Cond.wait_for(lock, std::chrono::milliseconds(ms)) == std::cv_status::no_timeout;
    lock.release();
    m_Owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    m_Depth = depth;
    return woken;
}

void KxMonitor::signal()
{
    m_Cond.notify_one();
}

void KxMonitor::broadcast()
{
    m_Cond.notify_all();
}

bool KxMonitor::locked() const
{
    return m_Owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

uint32_t KxMonitor::depth() const
{
    return locked() ? m_Depth : 0;
}

bool KxSemaphore::wait(uint32_t ms)
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    if (ms == KX_INFINITE) {
        m_Cond.wait(lock, [this] { return m_Count > 0; });
    } else if (!m_Cond.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_Count > 0; })) {
        return false;
    }
    --m_Count;
    return true;
}

void KxSemaphore::release(uint32_t n)
{
    // Notify under the lock: a woken waiter may destroy the semaphore as soon
    // as it has its count.
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Count += n;
    // A count of n can satisfy several waiters, so all wake and retest m_Count; those that find 0
    // sleep again.
    if (n == 1)
        m_Cond.notify_one();
    else
        m_Cond.notify_all();
}

bool KxEvent::wait(uint32_t ms)
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    if (ms == KX_INFINITE) {
        m_Cond.wait(lock, [this] { return m_bSet; });
    } else if (!m_Cond.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_bSet; })) {
        return false;
    }
    // Cleared under the same lock that saw it set, so one set releases one waiter; two sets before
    // a wait also release only one.
    if (m_bAutoReset)
        m_bSet = false;
    return true;
}

void KxEvent::set()
{
    // Notify under the lock: a released waiter may destroy the event at once.
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_bSet = true;
    if (m_bAutoReset)
        m_Cond.notify_one();
    else
        m_Cond.notify_all();
}

void KxEvent::reset()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_bSet = false;
}

void KxSplitRW::readLock()
{
    KxMonitorLock lock(m_Monitor);
    // A waiting writer also holds back new readers, so a thread that already reads must not lock
    // again: it would wait for the writer, which waits for it.
    while (m_Writers.load() != 0 || m_WaitingWriters != 0)
        m_Monitor.wait();
    m_Readers.fetch_add(1);
}

void KxSplitRW::readUnlock()
{
    KxMonitorLock lock(m_Monitor);
    // fetch_sub returns the old count, so 1 means the last reader left.
    if (m_Readers.fetch_sub(1) == 1)
        m_Monitor.broadcast();
}

void KxSplitRW::writeLock()
{
    KxMonitorLock lock(m_Monitor);
    ++m_WaitingWriters;
    while (m_Writers.load() != 0 || m_Readers.load() != 0)
        m_Monitor.wait();
    --m_WaitingWriters;
    m_Writers.store(1);
}

void KxSplitRW::writeUnlock()
{
    KxMonitorLock lock(m_Monitor);
    m_Writers.store(0);
    // Readers and writers share one condition, so all wake and retest; if another writer is
    // queued, the readers wait again.
    m_Monitor.broadcast();
}
