// Synchronization primitives of the base platform layer: re-entrant critical
// sections and monitors, counting semaphores, events and a reader-writer lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

// Infinite time-out for the waits below (all ones).
constexpr uint32_t KX_INFINITE = 0xFFFFFFFFu;

// Re-entrant mutual exclusion. The owner may enter again; it must leave as
// often as it entered.
class KxCriticalSection {
public:
    KxCriticalSection() = default;
    KxCriticalSection(const KxCriticalSection&) = delete;
    KxCriticalSection& operator=(const KxCriticalSection&) = delete;

    // Enters the section. With wait false, only tries: returns false when
    // another thread owns it.
    bool enter(bool wait = true);
    void leave();
    // True when the calling thread owns the section.
    bool locked() const;

private:
    std::recursive_mutex m_Mutex;
    std::atomic<std::thread::id> m_Owner{};
    uint32_t m_Depth = 0;  // guarded by m_Mutex
};

// Scoped enter/leave; a null section does nothing.
class KxCriticalSectionLock {
public:
    explicit KxCriticalSectionLock(KxCriticalSection* cs) : m_pCs(cs) { if (m_pCs) m_pCs->enter(true); }
    explicit KxCriticalSectionLock(KxCriticalSection& cs) : KxCriticalSectionLock(&cs) {}
    ~KxCriticalSectionLock() { if (m_pCs) m_pCs->leave(); }
    KxCriticalSectionLock(const KxCriticalSectionLock&) = delete;
    KxCriticalSectionLock& operator=(const KxCriticalSectionLock&) = delete;

private:
    KxCriticalSection* m_pCs;
};

// A mutex with one condition, re-entrant for its owner. A wait releases the
// monitor completely, however often the owner entered it, and restores that
// depth before returning. Waits may return spuriously: callers test their
// condition in a loop.
class KxMonitor {
public:
    KxMonitor() = default;
    KxMonitor(const KxMonitor&) = delete;
    KxMonitor& operator=(const KxMonitor&) = delete;

    void enter();
    // Enters when no other thread owns the monitor; false (not entered)
    // otherwise. Re-entrant like enter.
    bool tryEnter();
    void leave();
    // Waits until signalled. The caller owns the monitor.
    void wait();
    // Waits at most ms milliseconds (KX_INFINITE: for ever); true when woken,
    // false on time-out. The caller owns the monitor.
    bool wait(uint32_t ms);
    void signal();
    void broadcast();
    // True when the calling thread owns the monitor.
    bool locked() const;
    // How often the calling thread has entered (0 when it does not own it).
    uint32_t depth() const;

private:
    std::mutex m_Mutex;
    std::condition_variable m_Cond;
    std::atomic<std::thread::id> m_Owner{};
    uint32_t m_Depth = 0;  // guarded by m_Mutex
};

class KxMonitorLock {
public:
    explicit KxMonitorLock(KxMonitor* monitor) : m_pMonitor(monitor) { if (m_pMonitor) m_pMonitor->enter(); }
    explicit KxMonitorLock(KxMonitor& monitor) : KxMonitorLock(&monitor) {}
    ~KxMonitorLock() { if (m_pMonitor) m_pMonitor->leave(); }
    KxMonitorLock(const KxMonitorLock&) = delete;
    KxMonitorLock& operator=(const KxMonitorLock&) = delete;

private:
    KxMonitor* m_pMonitor;
};

// Counting semaphore.
class KxSemaphore {
public:
    explicit KxSemaphore(uint32_t initialCount = 0) : m_Count(initialCount) {}
    KxSemaphore(const KxSemaphore&) = delete;
    KxSemaphore& operator=(const KxSemaphore&) = delete;

    // Takes one count, waiting at most ms milliseconds (KX_INFINITE: for
    // ever). False on time-out.
    bool wait(uint32_t ms = KX_INFINITE);
    void release(uint32_t n = 1);

private:
    std::mutex m_Mutex;
    std::condition_variable m_Cond;
    uint64_t m_Count;  // guarded by m_Mutex
};

// An event. Auto-reset events release one waiter per set(); manual-reset
// events stay set until reset().
class KxEvent {
public:
    explicit KxEvent(bool autoReset = true) : m_bAutoReset(autoReset) {}
    KxEvent(const KxEvent&) = delete;
    KxEvent& operator=(const KxEvent&) = delete;

    // False on time-out.
    bool wait(uint32_t ms = KX_INFINITE);
    void set();
    void reset();

private:
    std::mutex m_Mutex;
    std::condition_variable m_Cond;
    bool m_bAutoReset;
    bool m_bSet = false;  // guarded by m_Mutex
};

// A reader-writer lock built from a monitor and two counters, both 0 when
// free. Writers are preferred once waiting, so readers cannot starve them.
class KxSplitRW {
public:
    KxSplitRW() = default;
    KxSplitRW(const KxSplitRW&) = delete;
    KxSplitRW& operator=(const KxSplitRW&) = delete;

    void readLock();
    void readUnlock();
    void writeLock();
    void writeUnlock();

    uint32_t readers() const { return m_Readers.load(); }
    uint32_t writers() const { return m_Writers.load(); }

private:
    KxMonitor m_Monitor;
    std::atomic<uint32_t> m_Readers{0};  // changed under m_Monitor
    std::atomic<uint32_t> m_Writers{0};  // changed under m_Monitor; 0 or 1
    uint32_t m_WaitingWriters = 0;       // guarded by m_Monitor
};

class KxRW : public KxSplitRW {};
