/*
 * Lends clusters to threads, shared or exclusive, and keeps the memory they use near a configured
 * limit. Each cluster sits in a map node; an idle node is on the clean or the dirty list and a
 * held one on neither, so eviction and the writer thread, which take nodes from the list heads,
 * meet idle clusters only. Eviction jobs run in a pool and start one another while memory is
 * tight; the writer saves dirty clusters in the background. m_Monitor guards the map, lists, sizes
 * and holds, m_WriterMonitor the writer's flags, and m_csBlocks the block counts and free list.
 */
#include "ZOZ/RpStore/ClusterCache.h"

#include <new>

#include "ZOZ/Platform/KxBase.h"
#include "ZOZ/Platform/KxConfig.h"
#include "ZOZ/RpStore/Cluster.h"
#include "ZOZ/RpStore/Disk.h"

// ---- CList -----------------------------------------------------------------

void CListEntry::Remove()
{
    if (m_pList != nullptr)
        m_pList->Remove(this);
}

// Here this entry is the position and the argument is the new member. When this entry is on no
// list, nothing is inserted and the caller is not told.
void CListEntry::InsertBefore(CListEntry* entry)
{
    if (m_pList != nullptr)
        m_pList->InsertBefore(this, entry);
}

// The list is a ring through m_Head, so no end needs a special case. The new entry must be on no
// list, because its old links are overwritten without joining its former neighbours.
void CList::InsertBefore(CListEntry* position, CListEntry* entry)
{
    entry->m_pNext = position;
    entry->m_pPrev = position->m_pPrev;
    // Must come before the next line, which overwrites position->m_pPrev. With A, B in the list
    // and X inserted before B, this sets A's next to X.
    position->m_pPrev->m_pNext = entry;
    position->m_pPrev = entry;
    entry->m_pList = this;
    ++m_Count;
}

CListEntry* CList::RemoveHead()
{
    if (IsEmpty())
        return nullptr;
    CListEntry* entry = m_Head.m_pNext;
    Remove(entry);
    return entry;
}

// An entry that is on no list or on another one is left alone, so the count drops only for real
// members.
void CList::Remove(CListEntry* entry)
{
    if (entry->m_pList != this)
        return;
    entry->m_pPrev->m_pNext = entry->m_pNext;
    entry->m_pNext->m_pPrev = entry->m_pPrev;
    // Comes after the neighbours are joined, since joining them reads this entry's links.
    entry->Initialize();
    --m_Count;
}

// ---- Keys --------------------------------------------------------------------

CClusterCache::CClusterKey CClusterCache::BuildKey(const CClusterOwner* pRp, const CDisk* pDisk, uint64_t clusterId)
{
    // Lookups and inserts must build the key from the same owner and disk pointers; an equal disk
    // id behind another CDisk object gives another key. The iterator relies on the keys of one
    // owner being adjacent in the map.
    CClusterKey key;
    key.Rp = reinterpret_cast<uintptr_t>(pRp);
    key.DiskHash = pDisk != nullptr ? pDisk->GetIdHash() : 0;
    key.ClusterId = clusterId;
    key.Disk = reinterpret_cast<uintptr_t>(pDisk);
    return key;
}

CClusterCache::CClusterKey CClusterCache::BuildKey(const CCluster& cluster)
{
    return BuildKey(cluster.GetRp(), cluster.GetDisk(), cluster.GetId());
}

// ---- Lifecycle ---------------------------------------------------------------

CClusterCache::CClusterCache() : m_pLogger(CLogger::Get()) {}

CClusterCache::~CClusterCache()
{
    if (m_bInitialized)
        UnInitialize();
}

CStatus CClusterCache::Initialize(uint64_t cacheSize)
{
    CStatus status;
    m_CacheSize = cacheSize;
    // Eviction starts this far below the limit, so that room is made before callers have to wait:
    // a cache of 1000 MB gets a margin of 50 MB and evicts above 950 MB.
    m_EvictMargin = static_cast<uint64_t>(static_cast<double>(cacheSize) * 0.05);
    m_UsedSize = 0;
    m_ModifiedSize = 0;
    m_bQuit = false;
    m_bWriterWake = false;
    m_PendingEvictions = 0;

    if (!m_EvictPool.initThreadPool("CClusterCache", 60, 1, MAX_RUNNING_EVICTIONS, 1)) {
        status.Set(RPS_FAILED, 0, "Cannot start the eviction pool");
        RPS_LOG(1, "Initialize", "Failed to create eviction pool. Status [%s]", status.ToStr().c_str());
        return status;
    }

    // Read directly, not through a VM store: the cache serves all of them.
    uint64_t blockSizeKB = DEFAULT_BLOCK_SIZE_KB;
    if (!KxConfig::getNumber("ZOZ", "ClusterCacheBlockSizeKB", &blockSizeKB))
        blockSizeKB = DEFAULT_BLOCK_SIZE_KB;
    // A block must hold the free-list link and stay addressable in 32 bits.
    if (blockSizeKB == 0 || blockSizeKB > 1024 * 1024) {
        RPS_LOG(1, "Initialize", "ClusterCacheBlockSizeKB [%llu] is out of range; using [%u]",
                static_cast<unsigned long long>(blockSizeKB), DEFAULT_BLOCK_SIZE_KB);
        blockSizeKB = DEFAULT_BLOCK_SIZE_KB;
    }
    // The upper bound of 1048576 KB gives 2^30 bytes, which still fits the 32-bit field. The size
    // is set before the cache is marked initialized and must not change while blocks exist,
    // because the free list hands out blocks without checking their size.
    m_AllocBlockSize = static_cast<uint32_t>(blockSizeKB * 1024);
    RPS_LOG(1, "Initialize", "Cluster data blocks will be allocated in units of [%u KB]",
            static_cast<uint32_t>(blockSizeKB));

    int rc = m_WriterThread.createThread(WriterThreadStatic, this);
    if (rc < 0) {
        status.Set(RPS_FAILED, static_cast<uint32_t>(-rc), "Cannot start the cluster cache writer thread");
        RPS_LOG(1, "Initialize", "Failed to create writer thread. Status [%s]", status.ToStr().c_str());
        return status;
    }
    m_bWriterStarted = true;
    m_bInitialized = true;
    return status;
}

CStatus CClusterCache::UnInitialize()
{
    m_EvictPool.waitForAllThreads(true, true, true, -1);

    {
        KxMonitorLock lock(m_Monitor);
        // Clusters still in the map are only reported; this method neither saves nor removes them.
        if (!m_ClusterMap.empty())
            RPS_LOG(1, "UnInitialize", "The Cluster map has [%d] elements.", static_cast<int>(m_ClusterMap.size()));
        if (m_UsedSize != 0)
            RPS_LOG(1, "UnInitialize", "The used cache size is [%llu] elements.",
                    static_cast<unsigned long long>(m_UsedSize));
    }

    if (m_bWriterStarted) {
        {
            // The flag is set under the writer's monitor, so the signal cannot fall between the
            // writer's test and its wait. The writer looks at the flag only between passes, so the
            // join below lasts until a running pass has ended.
            KxMonitorLock lock(m_WriterMonitor);
            m_bQuit = true;
            m_WriterMonitor.signal();
        }
        RPS_LOG(1, "UnInitialize", "Waiting for writer thread to go down.");
        int result = 0;
        m_WriterThread.joinThread(&result);
        RPS_LOG(1, "UnInitialize", "Writer thread down.");
        m_bWriterStarted = false;
    }

    KxCriticalSectionLock lock(m_csBlocks);
    // Every block handed out must have come back by now; the loop below frees only the blocks on
    // the free list.
    KXASSERT(m_AllocatedBlocks == 0);
    while (m_pFreeBlocks != nullptr) {
        void* block = m_pFreeBlocks;
        // The first bytes of a free block hold the pointer to the next one, so it is read before
        // the block is deleted.
        m_pFreeBlocks = *static_cast<void**>(block);
        ::operator delete(block);
        --m_FreeBlocks;
    }
    m_bInitialized = false;
    return CStatus();
}

// ---- Lookup and holds ----------------------------------------------------------

CStatus CClusterCache::Insert(const boost::shared_ptr<CCluster>& pCluster, uint32_t mode)
{
    if (!pCluster) {
        CStatus status(RPS_INVALID);
        RPS_LOG_FAILURE("Insert", __LINE__, status, "Failed to insert cluster into the cache.");
        return status;
    }
    NodePtr pNode = boost::make_shared<ClusterNode>();
    pNode->Key = BuildKey(*pCluster);
    // The caller holds the cluster from the start, in the given mode. The node joins a list only
    // when the last hold is released.
    pNode->UseCount = 1;
    pNode->pCluster = pCluster;
    pNode->Exclusive = mode == MODE_EXCLUSIVE ? 1 : 0;

    // Declared before the lock and so destroyed after it: if this is the last reference, the old
    // cluster is closed and gives its memory back outside the monitor.
    boost::shared_ptr<CCluster> pReplaced;
    KxMonitorLock lock(m_Monitor);
    NodePtr& slot = m_ClusterMap[pNode->Key];
    if (slot) {
        // The old node must not stay on a list after the map lets it go, and
        // its waiters must look again.
        RPS_LOG(2, "Insert", "Replacing cached cluster [%llu]", static_cast<unsigned long long>(pNode->Key.ClusterId));
        if (slot->UseCount == 0)
            UnlinkIdle(slot.get());
        // Follows UnlinkIdle, which still needs the cluster to read its size. Emptying the old
        // node is what makes its waiters give up on it.
        pReplaced.swap(slot->pCluster);
        m_Monitor.broadcast();
    }
    slot = pNode;
    return CStatus();
}

// Called with m_Monitor held, for a node without holders whose cluster is still set. The size
// subtracted equals the one added on release, because a cluster changes only while it is held.
void CClusterCache::UnlinkIdle(ClusterNode* pNode)
{
    if (m_ModifiedLruList.IsMember(&pNode->Link)) {
        m_ModifiedLruList.Remove(&pNode->Link);
        m_ModifiedSize -= pNode->pCluster->GetSize();
    } else {
        m_LruList.Remove(&pNode->Link);
    }
}

bool CClusterCache::Get(const NodePtr& pNode, uint32_t mode, boost::shared_ptr<CCluster>* ppCluster)
{
    // A shared request waits only for an exclusive holder, an exclusive one for all holders. With
    // two readers (UseCount 2) a third reader gets in at once, while a writer waits until the
    // count is 0. The test is repeated after each wake-up, since the broadcast serves waiters of
    // every kind.
    while (pNode->pCluster && (pNode->Exclusive != 0 || (mode == MODE_EXCLUSIVE && pNode->UseCount != 0))) {
        ++m_NodeWaits;
        m_Monitor.wait();
    }
    if (!pNode->pCluster)
        return false;
    if (mode == MODE_EXCLUSIVE)
        pNode->Exclusive = 1;
    // Only the first holder finds the node on a list and takes it off, which hides it from
    // eviction and the writer. A held dirty cluster therefore does not count in m_ModifiedSize.
    if (pNode->UseCount++ == 0) {
        if (m_ModifiedLruList.IsMember(&pNode->Link)) {
            KXASSERT(pNode->pCluster->IsDirty() == true);
            m_ModifiedLruList.Remove(&pNode->Link);
            m_ModifiedSize -= pNode->pCluster->GetSize();
        } else {
            KXASSERT(m_LruList.IsMember(&pNode->Link) == true);
            m_LruList.Remove(&pNode->Link);
        }
    }
    *ppCluster = pNode->pCluster;
    return true;
}

CStatus CClusterCache::Get(CClusterOwner* pRp, const CDisk* pDisk, uint64_t clusterId, uint32_t mode,
                           boost::shared_ptr<CCluster>* ppCluster)
{
    const CClusterKey key = BuildKey(pRp, pDisk, clusterId);
    KxMonitorLock lock(m_Monitor);
    // A false result from the inner Get means the node lost its cluster during the wait. The key
    // may have a new node by then, so the search starts over instead of reporting the cluster as
    // missing.
    for (;;) {
        auto it = m_ClusterMap.find(key);
        if (it == m_ClusterMap.end()) {
            ppCluster->reset();
            return CStatus(RPS_NOT_FOUND);
        }
        // The local reference keeps the node alive while the wait below
        // releases the monitor and a remover erases it from the map.
        NodePtr pNode = it->second;
        if (Get(pNode, mode, ppCluster))
            return CStatus();
    }
}

// Needs m_Monitor held. Comparing the cluster as well as the key keeps a holder of a replaced
// cluster from changing the holds of its successor; that holder gets RPS_NOT_FOUND from the
// callers.
CClusterCache::NodePtr CClusterCache::FindNode(const boost::shared_ptr<CCluster>& pCluster)
{
    if (!pCluster)
        return NodePtr();
    auto it = m_ClusterMap.find(BuildKey(*pCluster));
    if (it == m_ClusterMap.end() || it->second->pCluster != pCluster)
        return NodePtr();
    return it->second;
}

CStatus CClusterCache::Downgrade(const boost::shared_ptr<CCluster>& pCluster)
{
    KxMonitorLock lock(m_Monitor);
    NodePtr pNode = FindNode(pCluster);
    if (!pNode)
        return CStatus(RPS_NOT_FOUND);
    KXASSERT(pNode->Exclusive == 1);
    // UseCount stays at 1, so the caller goes on as a shared holder, and no other thread can take
    // the cluster exclusively in between.
    pNode->Exclusive = 0;
    m_Monitor.broadcast();
    return CStatus();
}

CStatus CClusterCache::Release(const boost::shared_ptr<CCluster>& pCluster)
{
    KxMonitorLock lock(m_Monitor);
    NodePtr pNode = FindNode(pCluster);
    if (!pNode)
        return CStatus(RPS_NOT_FOUND);
    if (!KXASSERT(pNode->UseCount > 0))
        return CStatus(RPS_INVALID_STATE);
    if (--pNode->UseCount == 0) {
        // The list is chosen by the state at the last release, so a cluster written or saved under
        // the hold changes lists here. Adding at the tail keeps the least recently used cluster at
        // the head, where eviction and the writer begin.
        if (pCluster->IsDirty()) {
            m_ModifiedLruList.InsertTail(&pNode->Link);
            m_ModifiedSize += pCluster->GetSize();
            // A cache of 1000 MB wakes the writer once idle dirty clusters reach 500 MB. The
            // writer's monitor is taken inside m_Monitor here; the writer never nests them the
            // other way round.
            if (m_ModifiedSize >= m_CacheSize / 2)
                WakeWriter();
        } else {
            m_LruList.InsertTail(&pNode->Link);
        }
    }
    // Right for both modes: an exclusive holder is the only one, and under shared holds the flag
    // is already 0.
    pNode->Exclusive = 0;
    m_Monitor.broadcast();
    return CStatus();
}

// The caller must hold the cluster exclusively and loses that hold here, so no Release follows.
// Unsaved changes are not written.
CStatus CClusterCache::Remove(const boost::shared_ptr<CCluster>& pCluster)
{
    KxMonitorLock lock(m_Monitor);
    NodePtr pNode = FindNode(pCluster);
    if (!pNode)
        return CStatus(RPS_NOT_FOUND);
    KXASSERT(pNode->Exclusive == 1);
    KXASSERT(pNode->UseCount == 1);
    KXASSERT(pNode->pCluster == pCluster);
    pNode->Exclusive = 0;
    if (pNode->UseCount > 0)
        --pNode->UseCount;
    if (m_LruList.IsMember(&pNode->Link))
        m_LruList.Remove(&pNode->Link);
    if (m_ModifiedLruList.IsMember(&pNode->Link)) {
        KXASSERT(pCluster->IsDirty() == true);
        m_ModifiedLruList.Remove(&pNode->Link);
        m_ModifiedSize -= pCluster->GetSize();
    }
    // Waiters hold their own reference to the node; a null cluster tells
    // them it is gone, and they look the key up again.
    pNode->pCluster.reset();
    // The local pNode keeps the node, and with it the key passed by reference, alive through the
    // erase.
    m_ClusterMap.erase(pNode->Key);
    m_Monitor.broadcast();
    return CStatus();
}

CStatus CClusterCache::Register(CClusterOwner* pRp)
{
    (void)pRp;
    // Nothing to record: each key carries its owner's address, which is how the iterator finds the
    // clusters of one owner.
    return CStatus();
}

CStatus CClusterCache::UnRegister(CClusterOwner* pRp)
{
    (void)pRp;
    return CStatus();
}

CClusterCache::CIterator::CIterator(CClusterCache* pCache, CClusterOwner* pRp) : m_pCache(pCache), m_pRp(pRp)
{
    // Only the owner is set, which makes the key a starting point for the search ahead of that
    // owner's clusters.
    m_LastKey.Rp = reinterpret_cast<uintptr_t>(pRp);
}

bool CClusterCache::CIterator::HasNext(uint32_t mode)
{
    // Drops the reference only, not the hold: the caller must release or remove each cluster it
    // was given, or later exclusive requests for it wait forever.
    m_pCurrent.reset();
    KxMonitorLock lock(m_pCache->m_Monitor);
    for (;;) {
        // Searching by the last key instead of keeping a map iterator lets the caller remove the
        // current cluster between calls. A cluster inserted meanwhile with a smaller key is not
        // visited.
        auto it = m_pCache->m_ClusterMap.upper_bound(m_LastKey);
        if (it == m_pCache->m_ClusterMap.end() || it->first.Rp != reinterpret_cast<uintptr_t>(m_pRp))
            return false;
        NodePtr pNode = it->second;
        if (m_pCache->Get(pNode, mode, &m_pCurrent)) {
            m_LastKey = pNode->Key;
            return true;
        }
        // Removed while we waited: search again from the same key.
    }
}

// ---- Memory accounting and eviction ----------------------------------------------

bool CClusterCache::ShouldEvict()
{
    // Needs m_Monitor held. The second condition caps the jobs queued or running at
    // MAX_PENDING_EVICTIONS.
    return m_UsedSize > m_CacheSize - m_EvictMargin && m_PendingEvictions <= MAX_PENDING_EVICTIONS - 1;
}

void CClusterCache::AllocateCacheSpace(uint32_t bytes)
{
    KxMonitorLock lock(m_Monitor);
    if (ShouldEvict())
        EvictOne();
    // Space is granted while the used size is below the limit, whatever the request: with 999 of
    // 1000 units used, a request for 10 passes and leaves 1009. The overshoot is thus smaller than
    // the last request granted.
    while (m_UsedSize >= m_CacheSize) {
        // Clusters released while we wait become evictable; start their
        // eviction from here too, or a full cache whose clusters were all in
        // use when the last eviction chain ended would never drain.
        ++m_SpaceWaiters;
        m_Monitor.wait();
        --m_SpaceWaiters;
        if (m_UsedSize >= m_CacheSize && ShouldEvict())
            EvictOne();
    }
    m_UsedSize += bytes;
}

void CClusterCache::ReleaseCacheSpace(uint32_t bytes)
{
    KxMonitorLock lock(m_Monitor);
    KXASSERT(m_UsedSize >= bytes);
    // Stops at 0, since an unsigned wrap would make the cache look full for good. Waiters are
    // woken only below the limit, as they cannot proceed before that.
    m_UsedSize = m_UsedSize >= bytes ? m_UsedSize - bytes : 0;
    if (m_UsedSize < m_CacheSize)
        m_Monitor.broadcast();
}

void CClusterCache::EvictOne()
{
    // Clean clusters first: dropping them needs no journal write.
    CListEntry* entry = m_LruList.RemoveHead();
    if (entry == nullptr) {
        entry = m_ModifiedLruList.RemoveHead();
        if (entry == nullptr)
            return;
        ClusterNode* pRawNode = NodeOf(entry);
        KXASSERT(pRawNode->pCluster->IsDirty() == true);
        // The cluster is about to be held, and held clusters are not part of the dirty size.
        m_ModifiedSize -= pRawNode->pCluster->GetSize();
    }
    ClusterNode* pNode = NodeOf(entry);
    KXASSERT(pNode->Exclusive == 0);
    KXASSERT(pNode->UseCount == 0);
    KXASSERT(pNode->pCluster != NULL);
    // The exclusive hold is taken before the job is queued, so a thread that looks up this cluster
    // waits instead of using it while it is being evicted.
    pNode->Exclusive = 1;
    pNode->UseCount = 1;

    EvictClusterArgs* pArgs = new EvictClusterArgs;
    pArgs->pCache = this;
    pArgs->pCluster = pNode->pCluster;
    SClusterOwnerRefs refs;
    pNode->pCluster->GetRp()->GetOwnerRefs(&refs);
    // The job may start much later; the owner reference in the arguments keeps the owner alive
    // until then.
    pArgs->pRp = refs.pOwner;
    ++m_PendingEvictions;
    if (!m_EvictPool.doWork(EvictClusterStatic, pArgs)) {
        // The pool is shutting down: the cluster goes back to its list.
        --m_PendingEvictions;
        delete pArgs;
        pNode->Exclusive = 0;
        pNode->UseCount = 0;
        if (pNode->pCluster->IsDirty()) {
            m_ModifiedLruList.InsertTail(&pNode->Link);
            m_ModifiedSize += pNode->pCluster->GetSize();
        } else {
            m_LruList.InsertTail(&pNode->Link);
        }
        m_Monitor.broadcast();
        CStatus status(RPS_FAILED);
        RPS_LOG_FAILURE("EvictOne", __LINE__, status, "Failed to start eviction of cluster [%llu].",
                        static_cast<unsigned long long>(pNode->Key.ClusterId));
    }
}

void CClusterCache::EvictClusterStatic(void* args)
{
    EvictClusterArgs* pArgs = static_cast<EvictClusterArgs*>(args);
    pArgs->pCache->EvictCluster(pArgs);
}

void CClusterCache::EvictCluster(EvictClusterArgs* pArgs)
{
    {
        CLoggerSetLogContext context;
        // The owner saves, closes and removes the cluster, and latches a
        // failed save itself: the result is handled there.
        CClusterOwner* pOwner = pArgs->pCluster->GetRp();
        CStatus status = pOwner->Evict(pArgs->pCluster);
        (void)status;
        // Gives up the references to cluster and owner before the monitor is taken, so that
        // destructors they trigger do not run under it.
        delete pArgs;
    }

    KxMonitorLock lock(m_Monitor);
    // Counted down first, so this job's own place is free for the next one. The chain ends when
    // memory is below the margin or both lists are empty; AllocateCacheSpace starts a new one.
    --m_PendingEvictions;
    if (ShouldEvict())
        EvictOne();
    m_Monitor.broadcast();
}

// ---- Writer thread ---------------------------------------------------------------

void CClusterCache::WakeWriter()
{
    KxMonitorLock lock(m_WriterMonitor);
    // The flag keeps a wake-up that arrives during a pass: the signal finds nobody waiting, but
    // the writer sees the flag afterwards and skips its wait.
    m_bWriterWake = true;
    m_WriterMonitor.signal();
}

int CClusterCache::WriterThreadStatic(void* cache)
{
    static_cast<CClusterCache*>(cache)->WriterThread();
    return 0;
}

void CClusterCache::WriterThread()
{
    KxThread::setCurrentThreadName("CacheWriter");
    m_pLogger->RegisterThread();
    for (;;) {
        {
            KxMonitorLock lock(m_WriterMonitor);
            // The wait is timed, so passes also run without a wake-up, and small amounts of dirty
            // data get saved too.
            if (!m_bQuit && !m_bWriterWake)
                m_WriterMonitor.wait(m_WriterIntervalMs);
            if (m_bQuit)
                break;
            m_bWriterWake = false;
        }

        KxMonitorLock lock(m_Monitor);
        ++m_WriterPasses;
        uint32_t saved = 0;
        // A pass goes on until the dirty size is down to half the cache and at least
        // WRITER_MIN_SAVES clusters were saved, or the list is empty. With a cache of 1000 and
        // dirty clusters of 100 each, 700 in all, two saves reach 500, and the pass ends if the
        // minimum is met.
        while (m_ModifiedSize > m_CacheSize / 2 || saved < WRITER_MIN_SAVES) {
            CListEntry* entry = m_ModifiedLruList.RemoveHead();
            if (entry == nullptr) {
                RPS_LOG(5, "WriterThread", "Nothing in modified list.");
                break;
            }
            ClusterNode* pNode = NodeOf(entry);
            KXASSERT(pNode->Exclusive == 0);
            KXASSERT(pNode->UseCount == 0);
            KXASSERT(pNode->pCluster != NULL);
            boost::shared_ptr<CCluster> pCluster = pNode->pCluster;
            KXASSERT(pCluster->IsDirty() == true);
            m_ModifiedSize -= pCluster->GetSize();
            pNode->Exclusive = 1;
            pNode->UseCount = 1;

            // Keep the owner, its VM store and that store alive while the
            // save runs outside the cache's lock.
            SClusterOwnerRefs refs;
            pCluster->GetRp()->GetOwnerRefs(&refs);
            CStatus status;
            // Saving writes to the journal, so other threads must be able to use the cache
            // meanwhile. The exclusive hold set above protects the cluster during that time.
            m_Monitor.leave();
            {
                CLoggerSetRpStore setStore(refs.RpStoreId);
                CLoggerSetVmRpStore setVm(refs.VmId);
                status = pCluster->GetRp()->SaveCluster(pCluster);
                if (!status.Ok())
                    RPS_LOG(1, "WriterThread", "Failed to save cluster [%llu]. Status [%s]",
                            static_cast<unsigned long long>(pCluster->GetId()), status.ToStr().c_str());
                // Back to the clean list when saved, to the dirty list when
                // the save failed; the node is ours, so it is still cached.
                CStatus released = Release(pCluster);
                KXASSERT(released.Ok());
            }
            // Entered again before the lists are touched and before the lock object, which expects
            // to own the monitor, leaves its scope.
            m_Monitor.enter();
            // A failed save ends the pass: the cluster is back on the dirty
            // list, and retrying it at once would spin while the journal
            // keeps failing. The next wake-up tries again.
            if (!status.Ok())
                break;
            ++saved;
            ++m_WriterSaves;
        }
    }
    m_pLogger->UnRegisterThread();
}

// ---- Blocks ------------------------------------------------------------------------

void* CClusterCache::AllocBlock()
{
    {
        KxCriticalSectionLock lock(m_csBlocks);
        // Counted before the heap is asked, which happens outside the lock; a failed allocation
        // takes the count back and returns null. The used size is not changed here: callers
        // account for it through AllocateCacheSpace.
        ++m_AllocatedBlocks;
        if (m_pFreeBlocks != nullptr) {
            void* block = m_pFreeBlocks;
            m_pFreeBlocks = *static_cast<void**>(block);
            --m_FreeBlocks;
            return block;
        }
    }
    void* block = ::operator new(m_AllocBlockSize, std::nothrow);
    if (block == nullptr) {
        KxCriticalSectionLock lock(m_csBlocks);
        --m_AllocatedBlocks;
    }
    return block;
}

void CClusterCache::FreeBlock(void* pBlock)
{
    if (pBlock == nullptr)
        return;
    {
        KxCriticalSectionLock lock(m_csBlocks);
        KXASSERT(m_AllocatedBlocks > 0);
        --m_AllocatedBlocks;
        // Blocks in use, free blocks and the one being returned. It goes to the heap only if the
        // total exceeds the cache size and enough free blocks are kept: with room for 1000 blocks
        // and a retention worth 16, 985 in use and 16 free make 1002, so it is deleted; with 15
        // free it is kept.
        const uint64_t existing = static_cast<uint64_t>(m_AllocatedBlocks) + m_FreeBlocks + 1;
        const bool aboveBudget = existing > m_CacheSize / m_AllocBlockSize;
        const bool retained = m_FreeBlocks >= FREE_BLOCK_RETENTION / m_AllocBlockSize;
        if (!(aboveBudget && retained)) {
            *static_cast<void**>(pBlock) = m_pFreeBlocks;
            m_pFreeBlocks = pBlock;
            ++m_FreeBlocks;
            return;
        }
    }
    ::operator delete(pBlock);
}

// ---- Statistics ----------------------------------------------------------------------

uint64_t CClusterCache::GetUsedSize()
{
    KxMonitorLock lock(m_Monitor);
    return m_UsedSize;
}

uint64_t CClusterCache::GetModifiedSize()
{
    // Covers idle dirty clusters only; one that is being written or saved is missing until its
    // release.
    KxMonitorLock lock(m_Monitor);
    return m_ModifiedSize;
}

uint32_t CClusterCache::GetPendingEvictions()
{
    KxMonitorLock lock(m_Monitor);
    return m_PendingEvictions;
}

size_t CClusterCache::GetClusterCount()
{
    // Counts held clusters too, so it can exceed the clean and dirty counts together.
    KxMonitorLock lock(m_Monitor);
    return m_ClusterMap.size();
}

uint32_t CClusterCache::GetCleanCount()
{
    KxMonitorLock lock(m_Monitor);
    return m_LruList.GetCount();
}

uint32_t CClusterCache::GetDirtyCount()
{
    KxMonitorLock lock(m_Monitor);
    return m_ModifiedLruList.GetCount();
}

uint64_t CClusterCache::GetNodeWaits()
{
    // Counts waits, not threads: a thread that wakes up and has to wait again adds another one.
    KxMonitorLock lock(m_Monitor);
    return m_NodeWaits;
}

uint32_t CClusterCache::GetSpaceWaiters()
{
    KxMonitorLock lock(m_Monitor);
    return m_SpaceWaiters;
}

uint64_t CClusterCache::GetWriterPasses()
{
    // Includes passes that found nothing to save.
    KxMonitorLock lock(m_Monitor);
    return m_WriterPasses;
}

uint64_t CClusterCache::GetWriterSaves()
{
    // Successful saves by the writer only; saves made by evictions are not included.
    KxMonitorLock lock(m_Monitor);
    return m_WriterSaves;
}

uint32_t CClusterCache::GetFreeBlockCount()
{
    KxCriticalSectionLock lock(m_csBlocks);
    return m_FreeBlocks;
}

uint32_t CClusterCache::GetAllocatedBlockCount()
{
    // Blocks in callers' hands, without those on the free list.
    KxCriticalSectionLock lock(m_csBlocks);
    return m_AllocatedBlocks;
}
