// The streaming thread of a sequential change stream and its slot queue.

#include "ZOZ/RpStore/StreamingThread.h"

#include <cinttypes>
#include <new>

CStreamingThread::CStreamingThread(CVmRpStore* pStore, CVmRpStore::StreamIface* pStream)
    : m_pStore(pStore), m_pStream(pStream), m_pLogger(CLogger::Get())
{
}

CStreamingThread::~CStreamingThread()
{
    // The thread has to be joined before the members go away, because Run uses the monitor, the
    // lists and the slots.
    CStatus status = Stop();  // result ignored: Stop always succeeds
}

CStatus CStreamingThread::Start()
{
    CStatus status;
    // Stop keeps the slots and leaves m_bStop set, so the slots still being there refuses a
    // restart.
    if (m_bStarted || !m_Clusters.empty()) {
        status.Set(RPS_INVALID_STATE, 0, "The streaming thread was started before");
        RPS_LOG_FAILURE("Start", __LINE__, status, "Failed to start the streaming thread.");
        return status;
    }
    uint64_t queueSize = DEFAULT_QUEUE_SIZE;
    if (m_pStore == nullptr || !m_pStore->GetRegKey("RpStoreStreamClusterQueueSize", &queueSize))
        queueSize = DEFAULT_QUEUE_SIZE;
    // Without a slot the reader could never hand over a cluster.
    if (queueSize == 0)
        queueSize = 1;
    // Bounds the count to what the 32-bit log value can show: 5000000000 becomes 4294967295.
    if (queueSize > UINT32_MAX)
        queueSize = UINT32_MAX;
    RPS_LOG(1, "Start", "Using a streaming queue of [%u] clusters", static_cast<unsigned>(queueSize));

    try {
        // The lists hold addresses of these slots, so m_Clusters must not be resized once they are
        // filled.
        m_Clusters.resize(static_cast<size_t>(queueSize));
    } catch (const std::bad_alloc&) {
        // Leaves no slots, so Alloc keeps answering RPS_INVALID_STATE and a later Start may try
        // again.
        m_Clusters.clear();
        status.Set(RPS_NO_MEMORY, 0, "No memory for [%" PRIu64 "] queue slots", queueSize);
        RPS_LOG_FAILURE("Start", __LINE__, status, "Failed to start the streaming thread.");
        return status;
    }
    {
        KxMonitorLock lock(m_Monitor);
        for (Cluster& cluster : m_Clusters)
            m_FreeList.push_back(&cluster);
    }
    int result = m_Thread.createThread(&CStreamingThread::RunStatic, this);
    if (result < 0) {
        status.Set(RPS_FAILED, static_cast<uint32_t>(result), "Cannot create the streaming thread");
        RPS_LOG_FAILURE("Start", __LINE__, status, "Failed to streaming thread.");
        return status;
    }
    m_bStarted = true;
    return status;
}

// Hands out a free slot, blocking while there is none. This limits how far the reader can run
// ahead: with 2 slots, a third Alloc waits until one comes back through Free or Run fails.
CStatus CStreamingThread::Alloc(Cluster** ppCluster)
{
    *ppCluster = nullptr;
    KxMonitorLock lock(m_Monitor);
    if (m_Clusters.empty()) {
        // Before Start there is no slot to wait for.
        CStatus status(RPS_INVALID_STATE);
        RPS_LOG_FAILURE("Alloc", __LINE__, status, "Failed to allocate a queue slot.");
        return status;
    }
    while (m_Status.Ok() && m_FreeList.empty())
        m_Monitor.wait();
    // A plain copy would move the failure out of m_Status and the next caller would see success;
    // Clone leaves it in place.
    if (!m_Status.Ok())
        return m_Status.Clone();
    *ppCluster = m_FreeList.front();
    m_FreeList.pop_front();
    return CStatus();
}

// Queues a filled slot; Run writes slots in the order sent. The slot needs at least one valid
// sector, which Run asserts. After a failure it is not queued and stays with the caller.
CStatus CStreamingThread::Send(Cluster* pCluster)
{
    KxMonitorLock lock(m_Monitor);
    if (!m_Status.Ok())
        return m_Status.Clone();
    m_SendList.push_back(pCluster);
    m_Monitor.broadcast();
    return CStatus();
}

CStatus CStreamingThread::Free(Cluster* pCluster)
{
    KxMonitorLock lock(m_Monitor);
    m_FreeList.push_back(pCluster);
    m_Monitor.broadcast();
    return CStatus();
}

// A slot is missing from the free list from Alloc until it is written or freed, so a full list
// means nothing is pending. A caller that still holds a slot would wait for itself. Before Start
// both sizes are 0 and it returns at once.
CStatus CStreamingThread::Wait()
{
    KxMonitorLock lock(m_Monitor);
    while (m_Status.Ok() && m_FreeList.size() < m_Clusters.size())
        m_Monitor.wait();
    return m_Status.Clone();
}

// Drops what is still queued, so call Wait first when everything sent must be written. Success
// here says nothing about the writes; Wait reports those.
CStatus CStreamingThread::Stop()
{
    if (!m_bStarted)
        return CStatus();
    {
        // Setting the flag under the monitor keeps Run from missing the wakeup between its test
        // and its wait.
        KxMonitorLock lock(m_Monitor);
        m_bStop = true;
        m_Monitor.broadcast();
    }
    int result = 0;
    int joined = m_Thread.joinThread(&result);  // result ignored: the thread reports through m_Status
    (void)joined;
    m_bStarted = false;
    return CStatus();
}

int CStreamingThread::RunStatic(void* pArg)
{
    CStreamingThread* pThis = static_cast<CStreamingThread*>(pArg);
    KxThread::setCurrentThreadName("RpStoreStream");
    pThis->m_pLogger->RegisterThread();
    {
        // The inner scope ends both log contexts before the thread unregisters from the logger.
        CLoggerSetRpStore storeContext(pThis->m_pStore ? pThis->m_pStore->GetRpStoreId() : 0);
        CLoggerSetVmRpStore vmContext(pThis->m_pStore ? pThis->m_pStore->GetId() : std::string());
        pThis->Run();
    }
    pThis->m_pLogger->UnRegisterThread();
    return 0;
}

void CStreamingThread::Run()
{
    m_Monitor.enter();
    RPS_LOG(2, "Run", "Streaming thread started.");
    for (;;) {
        while (!m_bStop && m_SendList.empty())
            m_Monitor.wait();
        // Slots still queued at a stop are not written.
        if (m_bStop)
            break;
        Cluster* pCluster = m_SendList.front();
        m_SendList.pop_front();
        // Writing happens outside the monitor, so the reader can go on filling and sending other
        // slots meanwhile.
        m_Monitor.leave();

        // The slot is this thread's alone until it goes back to the free
        // list, so it is read without the monitor.
        CStatus status;
        int failLine = 0;
        CDisk* pDisk = pCluster->pDisk;
        const uint32_t sectorSize = pDisk->GetSectorSize();
        const CBitmap& sectors = pCluster->ValidSecBmp;
        size_t BitPos = pCluster->ValidSecBmp.find_first();
        KXASSERT(BitPos != pCluster->ValidSecBmp.npos);
        // The buffer holds only the valid sectors, packed together, so their count, not the
        // bitmap's size, decides how many bytes it must have.
        if (static_cast<uint64_t>(sectors.count()) * sectorSize > pCluster->Buffer.getSize()) {
            status.Set(RPS_INVALID, 0, "Slot of cluster [%" PRIu64 "] holds [%zu] bytes for [%zu] sectors",
                       pCluster->ClusterNum, pCluster->Buffer.getSize(), sectors.count());
            failLine = __LINE__;
        }
        const uint8_t* pData = pCluster->Buffer.getData();
        const uint64_t clusterOffset = pDisk->ClusterToOffset(pCluster->ClusterNum);
        // Writes each run of adjacent valid sectors in one call. With 512-byte sectors and bits 2,
        // 3 and 7 set, it writes 1024 bytes at cluster offset 1024, then 512 bytes at offset 3584,
        // taken from buffer positions 0 and 1024.
        while (status.Ok() && BitPos != CBitmap::npos) {
            size_t end = BitPos + 1;
            while (end < sectors.size() && sectors.test(end))
                ++end;
            const uint32_t length = static_cast<uint32_t>((end - BitPos) * sectorSize);
            // Without a stream the sectors are walked but nothing is written, and the slot is
            // freed as usual.
            if (m_pStream != nullptr) {
                CLmError error = m_pStream->write(pDisk->GetId(), clusterOffset + BitPos * sectorSize, length, pData);
                if (error.IsError()) {
                    status.SetError(RPS_OS_ERROR, error);
                    failLine = __LINE__;
                    break;
                }
            }
            pData += length;
            // The search starts after the run's last sector, so it finds the next run's first bit,
            // or npos when none is left.
            BitPos = sectors.find_next(end - 1);
        }

        m_Monitor.enter();
        if (!status.Ok()) {
            RPS_LOG_FAILURE("Run", failLine, status, "Failed to stream changes.");
            // The failure is stored before the slot is free again: a reader
            // in Wait that finds every slot free must also find the failure.
            m_Status.Copy(&status);
            m_FreeList.push_back(pCluster);
            m_Monitor.broadcast();
            RPS_LOG(2, "Run", "Streaming thread stopped.");
            m_Monitor.leave();
            // The thread ends at the first failure and leaves later slots unwritten. m_bStarted
            // stays set, so Stop still joins it.
            return;
        }
        // Free enters the monitor that this thread already holds, so the monitor must allow its
        // owner to enter again. It stays held for the next test of the queue.
        CStatus freed = Free(pCluster);  // result ignored: Free always succeeds
    }
    RPS_LOG(2, "Run", "Streaming thread stopped.");
    m_Monitor.leave();
}
