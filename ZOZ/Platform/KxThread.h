// Threads and bounded thread pools of the base platform layer.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include "ZOZ/Platform/KxSync.h"

typedef uint64_t KxThreadId;
typedef int (*KxThreadFunc)(void* arg);

// One operating-system thread running fn(arg).
class KxThread {
public:
    KxThread() = default;
    ~KxThread();
    KxThread(const KxThread&) = delete;
    KxThread& operator=(const KxThread&) = delete;

    // Starts the thread; 0 on success, a negative errno on failure. Only one
    // thread may run per object at a time.
    int createThread(KxThreadFunc fn, void* arg);
    // Waits for the thread to end and stores fn's result; 0 on success,
    // negative when no thread was started.
    int joinThread(int* result);

    // Id of the calling thread; ids of one thread compare equal.
    static KxThreadId getCurrentThreadID();
    // Id of the thread this object started (0 before createThread).
    KxThreadId getThreadID() const { return m_Id.load(std::memory_order_acquire); }

    // Names the calling thread (cut to the 15 characters the system keeps).
    static void setCurrentThreadName(const char* name);
    // Number of threads of this process (from the kernel's task list).
    static uint32_t countProcessThreads();

private:
    struct Start {
        KxThreadFunc fn;
        void* arg;
        int result;
        std::atomic<KxThreadId>* pId;
    };
    static void* trampoline(void* p);

    pthread_t m_Handle{};
    bool m_bJoinable = false;
    // Written by the creator and by the new thread itself before it runs fn,
    // so that the thread's own first look at its id never sees 0.
    std::atomic<KxThreadId> m_Id{0};
    Start m_Start{nullptr, nullptr, 0, nullptr};
};

typedef void (*KxWorkFunc)(void* arg);

// A bounded pool of named threads running submitted work first in, first
// out, at most `thread limit` items at once. Threads are started on demand
// and end after being idle for the idle time-out, down to the minimum.
class KxThreadPool {
public:
    KxThreadPool() = default;
    // Drains all submitted work and joins every thread.
    ~KxThreadPool();
    KxThreadPool(const KxThreadPool&) = delete;
    KxThreadPool& operator=(const KxThreadPool&) = delete;

    // idleTimeoutS: seconds an idle thread above minThreads waits for work
    // before ending; threadLimit: at most this many work items run at once
    // (0 is taken as 1); the last argument is kept for compatibility and has
    // no effect. False when already initialized.
    bool initThreadPool(const char* name, uint32_t idleTimeoutS, uint32_t minThreads, uint32_t threadLimit,
                        uint32_t reserved);
    // Queues fn(arg); it runs later on a pool thread. False when the pool is
    // not initialized or is shutting down.
    bool doWork(KxWorkFunc fn, void* arg);
    bool doWork(std::function<void()> work);
    // Waits until every submitted item has ended. The flags are kept for
    // compatibility; timeoutMs < 0 waits for ever. False on time-out.
    bool waitForAllThreads(bool, bool, bool, int timeoutMs);
    // Accepted for compatibility: the destructor always drains and joins.
    void useAlternateDestructor(bool) {}

    uint32_t getThreadLimit() const { return m_Limit; }
    const std::string& getName() const { return m_Name; }

private:
    // How long a thread that finished an item watches the queue before it
    // waits on the condition.
    static constexpr int64_t SPIN_MICROSECONDS = 50;

    void workerLoop();

    std::string m_Name;
    uint32_t m_IdleTimeoutS = 0;
    uint32_t m_MinThreads = 0;
    uint32_t m_Limit = 0;
    bool m_bInitialized = false;

    std::mutex m_Mutex;
    std::condition_variable m_WorkCond;
    std::condition_variable m_IdleCond;
    std::deque<std::function<void()>> m_Queue;  // guarded by m_Mutex
    std::vector<std::thread> m_Threads;         // guarded by m_Mutex
    std::vector<std::thread::id> m_Finished;    // guarded by m_Mutex: ended threads not yet joined
    uint32_t m_Live = 0;                         // guarded by m_Mutex: threads in workerLoop
    uint32_t m_Idle = 0;                         // guarded by m_Mutex: threads waiting for work
    // Threads that finished an item and watch the queue for a short while
    // before they wait: work queued meanwhile needs no wake-up. Changed
    // under m_Mutex.
    uint32_t m_Spinning = 0;
    std::atomic<size_t> m_QueueLength{0};       // m_Queue.size(), readable without m_Mutex
    uint32_t m_Running = 0;                      // guarded by m_Mutex: items being run
    bool m_bShutdown = false;                    // guarded by m_Mutex
};
