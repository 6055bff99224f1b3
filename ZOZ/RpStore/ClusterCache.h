// The process-wide cluster cache: every CCluster that a recovery point has in
// memory, found by (recovery point, disk, cluster number) and lent out shared
// or exclusive; idle clusters in two recency lists (clean and dirty); memory
// accounting with eviction on a small pool; a writer thread that saves idle
// dirty clusters in the background; and the pool of memory blocks that
// clusters keep their sector data in.
//
// Lock order: m_Monitor before m_WriterMonitor (Release wakes the writer
// while holding m_Monitor). m_csBlocks is never held while m_Monitor is
// taken. A cluster's own lock is taken only while the cluster is held, never
// under m_Monitor.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "ZOZ/Platform/KxSync.h"
#include "ZOZ/Platform/KxThread.h"
#include "ZOZ/RpStore/Logger.h"
#include "ZOZ/RpStore/Status.h"

class CCluster;
class CClusterOwner;
class CDisk;
class CVmRpStoreDb;

// Shared references that keep a cluster owner, its VM store and that VM
// store's store alive while the cache works on one of its clusters outside
// its lock, and the ids the writer thread logs under.
struct SClusterOwnerRefs {
    boost::shared_ptr<CClusterOwner> pOwner;
    boost::shared_ptr<void> pVmStore;  // may be null
    boost::shared_ptr<void> pStore;    // may be null
    uint32_t RpStoreId = 0;
    std::string VmId;
};

// The narrow interface through which clusters and the cache reach the
// recovery point that holds a cluster; the recovery point implements it.
// Clusters keep a plain pointer to their owner; the owner outlives every
// cluster it has in the cache (it closes and removes them before it goes).
class CClusterOwner {
public:
    // The recovery point's id, stored in its cluster records and entries.
    virtual uint64_t GetId() const = 0;
    // The metadata database that holds the owner's cluster records.
    virtual CVmRpStoreDb* GetDb() const = 0;
    // Saves one dirty cluster that the caller holds exclusively (a new
    // version in the journal, the record updated) and accounts its size. A
    // failure is latched by the owner itself and returned.
    virtual CStatus SaveCluster(const boost::shared_ptr<CCluster>& pCluster) = 0;
    // Called by an eviction that holds the cluster exclusively: saves it when
    // dirty, closes it and removes it from the cache, whatever the save gave.
    virtual CStatus Evict(const boost::shared_ptr<CCluster>& pCluster) = 0;
    // Fills the references and log ids above. Called under the cache's lock:
    // it must take no lock of its own.
    virtual void GetOwnerRefs(SClusterOwnerRefs* pRefs) = 0;

protected:
    virtual ~CClusterOwner() = default;
};

class CList;

// An entry of an intrusive, circular, doubly linked CList. It knows the list
// it is in (null when in none) and the object that contains it.
class CListEntry {
public:
    explicit CListEntry(void* pContainer = nullptr) : m_pContainer(pContainer) { Initialize(); }
    CListEntry(const CListEntry&) = delete;
    CListEntry& operator=(const CListEntry&) = delete;

    // Points to itself, in no list.
    void Initialize()
    {
        m_pNext = m_pPrev = this;
        m_pList = nullptr;
    }
    // Takes the entry out of its list (through the list, so its count stays
    // right); nothing when in none.
    void Remove();
    // Puts `entry` into this entry's list, just before this entry.
    void InsertBefore(CListEntry* entry);
    CListEntry* GetNext() const { return m_pNext; }
    CListEntry* GetPrev() const { return m_pPrev; }
    // For a list's sentinel: true when the list has no entry.
    bool IsEmpty() const { return m_pNext == this; }
    CList* GetList() const { return m_pList; }
    void* GetContainer() const { return m_pContainer; }

private:
    friend class CList;
    CListEntry* m_pNext;
    CListEntry* m_pPrev;
    CList* m_pList;
    void* m_pContainer;
};

// An intrusive list with a sentinel entry and a count. Not thread-safe: its
// owner guards it.
class CList {
public:
    CList() { m_Head.Initialize(); }
    CList(const CList&) = delete;
    CList& operator=(const CList&) = delete;

    void InsertTail(CListEntry* entry) { InsertBefore(&m_Head, entry); }
    // Puts `entry` (in no list) just before `position` (in this list, or the
    // sentinel).
    void InsertBefore(CListEntry* position, CListEntry* entry);
    // The first entry, taken out; null when empty.
    CListEntry* RemoveHead();
    // Takes the entry out; nothing unless it belongs to this list.
    void Remove(CListEntry* entry);
    bool IsMember(const CListEntry* entry) const { return entry->m_pList == this; }
    bool IsEmpty() const { return m_Head.IsEmpty(); }
    uint32_t GetCount() const { return m_Count; }
    // The first entry without taking it out; null when empty.
    CListEntry* GetHead() const { return IsEmpty() ? nullptr : m_Head.m_pNext; }

private:
    CListEntry m_Head;
    uint32_t m_Count = 0;
};

class CClusterCache {
public:
    // Access modes.
    static const uint32_t MODE_SHARED = 0;
    static const uint32_t MODE_EXCLUSIVE = 1;

    static const uint32_t DEFAULT_BLOCK_SIZE_KB = 32;
    // Evictions outstanding at most, and running at once at most.
    static const uint32_t MAX_PENDING_EVICTIONS = 16;
    static const uint32_t MAX_RUNNING_EVICTIONS = 4;
    // Idle dirty clusters the writer saves at least per wake-up.
    static const uint32_t WRITER_MIN_SAVES = 8;
    static const uint32_t DEFAULT_WRITER_INTERVAL_MS = 1000;
    // Bytes of free blocks always kept for reuse, even above the cache size.
    static const uint32_t FREE_BLOCK_RETENTION = 16777216;

    // The key of a cached cluster: recovery point, disk id hash and cluster
    // number, then the disk itself, so that two disks whose hashes collide
    // never share a key while lookups stay free of string comparisons. All
    // parts compare unsigned, in this order, so the clusters of one recovery
    // point form one contiguous range of the map.
    struct CClusterKey {
        uintptr_t Rp = 0;
        uint64_t DiskHash = 0;
        uint64_t ClusterId = 0;
        uintptr_t Disk = 0;

        bool operator<(const CClusterKey& other) const
        {
            if (Rp != other.Rp)
                return Rp < other.Rp;
            if (DiskHash != other.DiskHash)
                return DiskHash < other.DiskHash;
            if (ClusterId != other.ClusterId)
                return ClusterId < other.ClusterId;
            return Disk < other.Disk;
        }
        bool operator==(const CClusterKey& other) const
        {
            return Rp == other.Rp && DiskHash == other.DiskHash && ClusterId == other.ClusterId && Disk == other.Disk;
        }
    };

    static CClusterKey BuildKey(const CClusterOwner* pRp, const CDisk* pDisk, uint64_t clusterId);
    static CClusterKey BuildKey(const CCluster& cluster);

    // One cached cluster. Every member is guarded by the cache's m_Monitor.
    struct ClusterNode : public boost::enable_shared_from_this<ClusterNode> {
        ClusterNode() : Link(this) {}
        CClusterKey Key;
        uint32_t UseCount = 0;                // holders; 0: idle and on one of the two lists
        boost::shared_ptr<CCluster> pCluster;  // null once removed
        uint32_t Exclusive = 0;               // 1: held exclusively (UseCount is then 1)
        CListEntry Link;                      // place in m_LruList or m_ModifiedLruList
    };
    typedef boost::shared_ptr<ClusterNode> NodePtr;

    struct EvictClusterArgs {
        CClusterCache* pCache = nullptr;
        boost::shared_ptr<CClusterOwner> pRp;  // keeps the owner alive during the eviction
        boost::shared_ptr<CCluster> pCluster;
    };

    // Walks the cached clusters of one recovery point in key order, holding
    // each in the mode HasNext was given. The caller releases each cluster
    // before asking for the next; insertions and removals between steps do
    // not disturb the walk. Used by one thread.
    class CIterator {
    public:
        CIterator(CClusterCache* pCache, CClusterOwner* pRp);

        // Waits for and holds the next cluster of the recovery point; false
        // when there is none. Takes the cache's lock.
        bool HasNext(uint32_t mode);
        // The cluster HasNext took.
        const boost::shared_ptr<CCluster>& GetNext() const { return m_pCurrent; }

    private:
        boost::shared_ptr<CCluster> m_pCurrent;
        CClusterCache* m_pCache;
        CClusterKey m_LastKey;
        CClusterOwner* m_pRp;
    };

    CClusterCache();
    // UnInitialize must have run.
    ~CClusterCache();
    CClusterCache(const CClusterCache&) = delete;
    CClusterCache& operator=(const CClusterCache&) = delete;

    // Sets the sizes, reads "ClusterCacheBlockSizeKB" (section "ZOZ"), starts
    // the eviction pool and the writer thread. RPS_FAILED when the pool or
    // the thread cannot be started.
    CStatus Initialize(uint64_t cacheSize);
    // Waits for running evictions, stops the writer thread and frees the
    // free blocks. Clusters still cached and space still accounted are
    // callers' leaks: logged, not repaired. Succeeds.
    CStatus UnInitialize();

    // Adds a cluster that the caller then holds (exclusively when mode is 1).
    // A node under the same key is replaced; callers look up first under
    // Lock().
    CStatus Insert(const boost::shared_ptr<CCluster>& pCluster, uint32_t mode);
    // Waits until the cluster can be had in the mode and holds it.
    // RPS_NOT_FOUND (not logged) when it is not cached, also when it is
    // removed while the caller waits.
    CStatus Get(CClusterOwner* pRp, const CDisk* pDisk, uint64_t clusterId, uint32_t mode,
                boost::shared_ptr<CCluster>* ppCluster);
    // Turns the caller's exclusive hold into a shared one. RPS_NOT_FOUND
    // when not cached.
    CStatus Downgrade(const boost::shared_ptr<CCluster>& pCluster);
    // Drops one hold; the last one puts the cluster at the tail of the clean
    // or the dirty list. RPS_NOT_FOUND when not cached.
    CStatus Release(const boost::shared_ptr<CCluster>& pCluster);
    // Drops the caller's exclusive hold and the cluster from the cache;
    // threads waiting for it get RPS_NOT_FOUND. RPS_NOT_FOUND when not cached.
    CStatus Remove(const boost::shared_ptr<CCluster>& pCluster);
    // Accept a recovery point and let it go; nothing else happens.
    CStatus Register(CClusterOwner* pRp);
    CStatus UnRegister(CClusterOwner* pRp);
    // Enter and leave the cache's lock, so that a caller can look up and
    // insert atomically. Re-entrant; waits inside release it.
    void Lock() { m_Monitor.enter(); }
    void Unlock() { m_Monitor.leave(); }

    // Memory blocks of GetAllocBlockSize() bytes for cluster data. AllocBlock
    // gives null when the heap is exhausted. Any thread; takes m_csBlocks.
    uint32_t GetAllocBlockSize() const { return m_AllocBlockSize; }
    void* AllocBlock();
    void FreeBlock(void* pBlock);
    // Account cluster memory: a cluster calls AllocateCacheSpace before it
    // takes more blocks (it waits while the cache is full and may overshoot
    // it by one request) and ReleaseCacheSpace after it gave blocks back.
    // Any thread; takes m_Monitor.
    void AllocateCacheSpace(uint32_t bytes);
    void ReleaseCacheSpace(uint32_t bytes);

    // The writer's longest sleep between passes (1000 ms); set before
    // Initialize. Tests lengthen it to see the early wake-ups.
    void SetWriterInterval(uint32_t ms) { m_WriterIntervalMs = ms; }

    // Figures for statistics and tests; each takes the lock it needs.
    uint64_t GetCacheSize() const { return m_CacheSize; }
    uint64_t GetUsedSize();
    uint64_t GetModifiedSize();
    uint32_t GetPendingEvictions();
    size_t GetClusterCount();
    uint32_t GetCleanCount();
    uint32_t GetDirtyCount();
    uint64_t GetNodeWaits();
    uint32_t GetSpaceWaiters();
    uint64_t GetWriterPasses();
    uint64_t GetWriterSaves();
    uint32_t GetFreeBlockCount();
    uint32_t GetAllocatedBlockCount();

private:
    // The caller holds m_Monitor.
    bool Get(const NodePtr& pNode, uint32_t mode, boost::shared_ptr<CCluster>* ppCluster);
    NodePtr FindNode(const boost::shared_ptr<CCluster>& pCluster);
    bool ShouldEvict();
    void EvictOne();
    void UnlinkIdle(ClusterNode* pNode);
    void WakeWriter();

    static void EvictClusterStatic(void* args);
    void EvictCluster(EvictClusterArgs* pArgs);
    static int WriterThreadStatic(void* cache);
    void WriterThread();
    static ClusterNode* NodeOf(CListEntry* entry) { return static_cast<ClusterNode*>(entry->GetContainer()); }

    KxMonitor m_Monitor;
    CLogger* m_pLogger;
    KxThreadPool m_EvictPool;
    uint32_t m_PendingEvictions = 0;                   // guarded by m_Monitor
    std::map<CClusterKey, NodePtr> m_ClusterMap;       // guarded by m_Monitor
    CList m_LruList;                                   // guarded by m_Monitor: idle clean, least recently released first
    CList m_ModifiedLruList;                           // guarded by m_Monitor: idle dirty, least recently released first
    uint64_t m_ModifiedSize = 0;                       // guarded by m_Monitor
    bool m_bQuit = false;                              // guarded by m_WriterMonitor
    bool m_bWriterWake = false;                        // guarded by m_WriterMonitor: a wake-up is due
    KxMonitor m_WriterMonitor;
    uint64_t m_CacheSize = 0;
    uint64_t m_EvictMargin = 0;
    uint64_t m_UsedSize = 0;                           // guarded by m_Monitor
    KxThread m_WriterThread;
    bool m_bWriterStarted = false;
    uint32_t m_WriterIntervalMs = DEFAULT_WRITER_INTERVAL_MS;
    KxCriticalSection m_csBlocks;
    uint32_t m_AllocBlockSize = DEFAULT_BLOCK_SIZE_KB * 1024;
    void* m_pFreeBlocks = nullptr;                     // guarded by m_csBlocks
    uint32_t m_FreeBlocks = 0;                         // guarded by m_csBlocks
    uint32_t m_AllocatedBlocks = 0;                    // guarded by m_csBlocks
    bool m_bInitialized = false;

    // Statistics, guarded by m_Monitor.
    uint64_t m_NodeWaits = 0;
    uint32_t m_SpaceWaiters = 0;
    uint64_t m_WriterPasses = 0;
    uint64_t m_WriterSaves = 0;
};
