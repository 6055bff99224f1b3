/*
 * Runs code on POSIX threads in two ways: one thread per object with a joinable int result, and a
 * pool whose workers take queued functions in order. A KxThread goes through createThread, the
 * trampoline and joinThread, and may then be started again. The pool must be initialized before
 * doWork accepts anything. From there an item passes through m_Queue to a worker in workerLoop,
 * which reports a drained pool through m_IdleCond to waitForAllThreads and the destructor. Pool
 * state changes under m_Mutex, but work runs and threads are joined without it.
 */
#include "ZOZ/Platform/KxThread.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <dirent.h>

#include "ZOZ/Platform/KxBase.h"

KxThread::~KxThread()
{
    // A thread still running when its object goes away is left to finish on
    // its own rather than blocking the destructor.
    if (m_bJoinable)
        pthread_detach(m_Handle);
}

void* KxThread::trampoline(void* p)
{
    Start* start = static_cast<Start*>(p);
    // The thread takes its id from pthread_self because m_Handle may not be filled in yet:
    // pthread_create can still be running in the creator.
    start->pId->store(static_cast<KxThreadId>(pthread_self()), std::memory_order_release);
    start->result = start->fn(start->arg);
    return nullptr;
}

// Refuses a second start until joinThread has cleared m_bJoinable, even if the first thread has
// already ended.
int KxThread::createThread(KxThreadFunc fn, void* arg)
{
    if (m_bJoinable || fn == nullptr)
        return -EINVAL;
    // Kept in the object rather than on this stack frame, since the new thread may read it after
    // this call has returned.
    m_Start = Start{fn, arg, 0, &m_Id};
    int rc = pthread_create(&m_Handle, nullptr, &KxThread::trampoline, &m_Start);
    // pthread functions return the error number instead of setting errno, hence the negated rc.
    if (rc != 0)
        return -rc;
    m_bJoinable = true;
    // The trampoline stores the same value, so it does not matter which of the two stores comes
    // last.
    m_Id.store(static_cast<KxThreadId>(m_Handle), std::memory_order_release);
    return 0;
}

int KxThread::joinThread(int* result)
{
    if (!m_bJoinable)
        return -EINVAL;
    int rc = pthread_join(m_Handle, nullptr);
    m_bJoinable = false;
    if (rc != 0)
        return -rc;
    // The result is read only after the join, which orders it behind the thread's own write.
    if (result)
        *result = m_Start.result;
    return 0;
}

KxThreadId KxThread::getCurrentThreadID()
{
    return static_cast<KxThreadId>(pthread_self());
}

void KxThread::setCurrentThreadName(const char* name)
{
    char shortName[16];
    size_t i = 0;
    // Stops at 15 characters to leave room for the terminator, as Linux rejects longer names
    // outright instead of cutting them. A null name gives an empty one.
    for (; name && name[i] && i < sizeof(shortName) - 1; ++i)
        shortName[i] = name[i];
    shortName[i] = '\0';
    pthread_setname_np(pthread_self(), shortName);
}

// The kernel keeps one entry per thread in this directory; the names starting with a dot are the
// directory links. 0 means the list could not be opened.
uint32_t KxThread::countProcessThreads()
{
    uint32_t count = 0;
    DIR* dir = opendir("/proc/self/task");
    if (!dir)
        return 0;
    while (struct dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    closedir(dir);
    return count;
}

KxThreadPool::~KxThreadPool()
{
    std::vector<std::thread> threads;
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        // Everything queued still runs: shutting down only stops new work.
        m_IdleCond.wait(lock, [this] { return m_Queue.empty() && m_Running == 0; });
        // Set in the same hold of the lock that saw the pool drained, so no doWork can queue an
        // item in between.
        m_bShutdown = true;
        m_WorkCond.notify_all();
        // Taken out of the member so that the joins run unlocked: the workers need m_Mutex to see
        // the shutdown and leave. Threads listed in m_Finished are still in this vector and are
        // joined here as well.
        threads.swap(m_Threads);
    }
    for (auto& thread : threads)
        thread.join();
}

bool KxThreadPool::initThreadPool(const char* name, uint32_t idleTimeoutS, uint32_t minThreads,
                                  uint32_t threadLimit, uint32_t)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_bInitialized)
        return false;
    m_Name = name ? name : "";
    m_IdleTimeoutS = idleTimeoutS;
    m_Limit = threadLimit == 0 ? 1 : threadLimit;
    // The minimum never exceeds the limit: with minThreads 8 and threadLimit 4 it becomes 4.
    m_MinThreads = std::min(minThreads, m_Limit);
    m_bInitialized = true;
    return true;
}

bool KxThreadPool::doWork(KxWorkFunc fn, void* arg)
{
    if (fn == nullptr)
        return false;
    return doWork(std::function<void()>([fn, arg] { fn(arg); }));
}

// Queues the item, then decides whether somebody has to be woken or started for it. With every
// thread busy and the limit reached it does neither, and the item waits until a worker comes back
// to the queue.
bool KxThreadPool::doWork(std::function<void()> work)
{
    std::vector<std::thread> finished;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (!m_bInitialized || m_bShutdown)
            return false;
        m_Queue.push_back(std::move(work));
        m_QueueLength.store(m_Queue.size(), std::memory_order_release);
        // Reap threads that ended on their idle time-out.
        for (auto id : m_Finished) {
            auto it = std::find_if(m_Threads.begin(), m_Threads.end(),
                                   [id](const std::thread& t) { return t.get_id() == id; });
            if (it != m_Threads.end()) {
                // Only moved here; the join follows after the lock is released, so a thread still
                // winding down does not hold up the pool.
                finished.push_back(std::move(*it));
                m_Threads.erase(it);
            }
        }
        m_Finished.clear();
        // The queue length includes the new item: with one watcher, a first item is left to it,
        // while a second makes 2 > 1 and goes on to the branches below. A watcher whose time runs
        // out tests the queue again under the lock before sleeping, so its item is not lost.
        if (m_Queue.size() <= m_Spinning) {
            // Threads that just finished an item are watching the queue, one
            // for each item queued: they take them without a wake-up.
        } else if (m_Idle > 0) {
            m_WorkCond.notify_one();
        } else if (m_Live < m_Limit) {
            // Counted here, not by the new thread, so that the next caller already sees it when
            // comparing with the limit.
            ++m_Live;
            m_Threads.emplace_back([this] { workerLoop(); });
        }
    }
    for (auto& thread : finished)
        thread.join();
    return true;
}

bool KxThreadPool::waitForAllThreads(bool, bool, bool, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    // Both parts are needed: the queue is empty while the last item is still being run.
    auto drained = [this] { return m_Queue.empty() && m_Running == 0; };
    if (timeoutMs < 0) {
        m_IdleCond.wait(lock, drained);
        return true;
    }
    return m_IdleCond.wait_for(lock, std::chrono::milliseconds(timeoutMs), drained);
}

void KxThreadPool::workerLoop()
{
    KxThread::setCurrentThreadName(m_Name.c_str());
    std::unique_lock<std::mutex> lock(m_Mutex);
    bool finishedOne = false;
    for (;;) {
        if (finishedOne && m_Queue.empty() && !m_bShutdown) {
            // Work often comes in quick succession (evictions, reads of a
            // stream): watch the queue for a moment before going to sleep, so
            // that the producer need not wake anybody.
            ++m_Spinning;
            lock.unlock();
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(SPIN_MICROSECONDS);
            // m_QueueLength stands in for m_Queue.size(), which may not be read without the lock.
            // It is only a hint; the queue itself is tested again once locked.
            while (m_QueueLength.load(std::memory_order_acquire) == 0 &&
                   std::chrono::steady_clock::now() < until) {
                for (int i = 0; i < 64; ++i)
                    KxCpuRelax();
            }
            lock.lock();
            --m_Spinning;
        }
        finishedOne = false;
        while (m_Queue.empty() && !m_bShutdown) {
            ++m_Idle;
            bool timedOut = false;
            if (m_IdleTimeoutS == 0 || m_Live <= m_MinThreads) {
                m_WorkCond.wait(lock);
            } else {
                timedOut = m_WorkCond.wait_for(lock, std::chrono::seconds(m_IdleTimeoutS)) == std::cv_status::timeout;
            }
            --m_Idle;
            // Tested again because several threads can time out together. With a minimum of 1 and
            // three live threads, the first two to get the lock bring m_Live to 1 and end; the
            // third stays and then waits without a time-out.
            if (timedOut && m_Queue.empty() && !m_bShutdown && m_Live > m_MinThreads) {
                --m_Live;
                // Leaves the std::thread object for a later doWork or the destructor to join,
                // since a thread cannot join itself.
                m_Finished.push_back(std::this_thread::get_id());
                return;
            }
        }
        if (m_Queue.empty())  // shutting down with nothing left
            break;
        std::function<void()> work = std::move(m_Queue.front());
        m_Queue.pop_front();
        m_QueueLength.store(m_Queue.size(), std::memory_order_release);
        ++m_Running;
        lock.unlock();
        work();
        // Destroys what the function captured while unlocked and before m_Running drops, so those
        // objects are gone when waitForAllThreads returns.
        work = nullptr;
        lock.lock();
        --m_Running;
        finishedOne = true;
        if (m_Queue.empty() && m_Running == 0)
            m_IdleCond.notify_all();
    }
    --m_Live;
}
