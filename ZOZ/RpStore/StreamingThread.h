// The streaming thread of a sequential change stream: it calls the caller's
// sink with the cluster versions that the reader's thread takes from the
// journals, in the order they were queued.
//
// The two threads meet at a bounded queue of cluster slots
// ("RpStoreStreamClusterQueueSize", 8 when absent). A slot is in one place
// at a time: on the free list, with the reader (between Alloc and Send or
// Free), on the send list, or with the streaming thread while it writes the
// slot; so its buffer is filled and read without a lock. At most the queue
// size of clusters is in memory at once, and reading the journal overlaps
// with the sink's writes.
//
// Calling order (one reader thread): construct, Start, then any number of
// Alloc / fill / Send (or Free for a slot not sent), Wait, Stop. The
// destructor stops the thread. One object serves one stream.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "ZOZ/Platform/KxBase.h"
#include "ZOZ/Platform/KxSync.h"
#include "ZOZ/Platform/KxThread.h"
#include "ZOZ/RpStore/Bitmap.h"
#include "ZOZ/RpStore/Disk.h"
#include "ZOZ/RpStore/Logger.h"
#include "ZOZ/RpStore/Status.h"
#include "ZOZ/RpStore/VmRpStore.h"

class CStreamingThread {
public:
    // One queue slot: one saved version of one cluster. Buffer holds the
    // data of the sectors set in ValidSecBmp (one bit per sector of the
    // cluster), packed one after the other in ascending sector order.
    struct Cluster {
        uint64_t ClusterNum = 0;
        KxBuffer Buffer;
        CBitmap ValidSecBmp;
        CDisk* pDisk = nullptr;
    };

    // Queue size when "RpStoreStreamClusterQueueSize" is absent.
    static constexpr uint32_t DEFAULT_QUEUE_SIZE = 8;

    // The store supplies the configuration and log contexts; the sink may be
    // null (nothing is written then). Neither is owned.
    CStreamingThread(CVmRpStore* pStore, CVmRpStore::StreamIface* pStream);
    // Stops and joins the thread.
    ~CStreamingThread();
    CStreamingThread(const CStreamingThread&) = delete;
    CStreamingThread& operator=(const CStreamingThread&) = delete;

    // Reads the queue size (0 is taken as 1), makes the slots and starts the
    // thread. RPS_FAILED when the thread cannot be created. Once only.
    CStatus Start();
    // Hands out a free slot, waiting while none is free. Once the sink has
    // failed: a copy of that failure, and no slot.
    CStatus Alloc(Cluster** ppCluster);
    // Queues a filled slot (at least one sector set) for the sink. Once the
    // sink has failed: a copy of that failure; the slot is then not queued
    // and still the caller's to Free.
    CStatus Send(Cluster* pCluster);
    // Gives a slot back to the free list. Always succeeds.
    CStatus Free(Cluster* pCluster);
    // Waits until every queued slot was written (all slots are free again)
    // or the sink failed, and returns the sink's failure or success.
    CStatus Wait();
    // Asks the thread to end and joins it; slots still queued are not
    // written. Always succeeds; does nothing when the thread is not running.
    CStatus Stop();

    // The number of slots made by Start.
    uint32_t GetQueueSize() const { return static_cast<uint32_t>(m_Clusters.size()); }

    // The thread body: registers the thread with the logger and runs Run.
    static int RunStatic(void* pArg);
    // Takes slots off the send list in order and writes each run of set
    // sectors to the sink, until Stop or a failing write.
    void Run();

private:
    KxMonitor m_Monitor;  // guards everything below; its one condition serves every wait
    CVmRpStore* m_pStore;
    CVmRpStore::StreamIface* m_pStream;
    bool m_bStop = false;  // guarded by m_Monitor
    CLogger* m_pLogger;
    CStatus m_Status;  // guarded by m_Monitor: success until the sink fails, then that failure
    bool m_bStarted = false;  // the thread was created and not yet joined (reader's thread only)
    KxThread m_Thread;
    std::vector<Cluster> m_Clusters;     // the slots; sized by Start, never resized after
    std::deque<Cluster*> m_SendList;     // guarded by m_Monitor: filled slots, oldest first
    std::deque<Cluster*> m_FreeList;     // guarded by m_Monitor
};
