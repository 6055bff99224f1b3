// Recovery points: the disk changes of one VM between two sequence numbers.
//
// A recovery point (RP) owns its record in the metadata database. Its clusters
// live in two places: as cluster records in the database (the complete,
// durable list) and as CCluster objects in the process-wide cluster cache
// (the loaded and dirty ones). Every lookup asks the cache first and the
// database second. Cluster data is written as cluster entries into the
// journal of the RP's level, between the RP's BeginRp entry and its last
// EndRp entry.
//
// Threads: the owning VM store serializes the lifecycle calls (Create, Open,
// Commit, Close, Delete, MarkAsNonSnap, Recover, Merge) and Write per store.
// Read, OpenCluster, the iterator, HasCluster and GetChangeBitmap may run on
// several threads at once. The cluster cache's writer thread and eviction
// work call SaveCluster and Evict at any time, holding the cluster
// exclusively.
//
// Locks: CRecoveryPoint::CLock (the lock manager's critical section for the
// RP's address) guards the record kept in memory, the write-error latch and
// the sizes; it is held only for short copies and is never held while a
// cluster, the cache, the journal or the database is called. Clusters are
// held through the cache (shared or exclusive), never while the cache's own
// lock is taken by this class, except in OpenCluster from a record, which
// looks up and inserts under the cache's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "ZOZ/RpStore/Cluster.h"
#include "ZOZ/RpStore/ClusterCache.h"
#include "ZOZ/RpStore/Counters.h"
#include "ZOZ/RpStore/Disk.h"
#include "ZOZ/RpStore/ExtentBitmap.h"
#include "ZOZ/RpStore/Journal.h"
#include "ZOZ/RpStore/LockManager.h"
#include "ZOZ/RpStore/Logger.h"
#include "ZOZ/RpStore/Status.h"
#include "ZOZ/RpStore/VmRpStoreDb.h"

class CRecoveryPoint;

// Values of CRecoveryPointRecord::State. Only "is it committed" is ever
// asked; 0 and 1 behave alike.
enum RpState : uint32_t {
    RP_STATE_NONE = 0,         // a new record
    RP_STATE_UNCOMMITTED = 1,  // set by Create: the active RP (checkpoints keep it so)
    RP_STATE_COMMITTED = 2,    // set by a final commit: read-only, part of the chain
};

// Bits of CRecoveryPointRecord::Flags.
enum RpFlags : uint32_t {
    RP_FLAG_CONSISTENT = 1,  // added by a consistent commit, never removed
    RP_FLAG_SNAP = 2,        // added by a snapped commit, removed by MarkAsNonSnap
    RP_FLAG_EMPTY = 4,       // set by Create, cleared by the first write or a merge of data
};

// The public summary of one RP, as the VM store hands it to callers.
struct SRpSummary {
    uint64_t SeqNum = 0;  // the RP's last sequence number
    uint64_t Time = 0;    // the commit time given with its RP marker, seconds
    uint64_t Size = 0;    // bytes of live cluster data
    bool IsSnap = false;
    bool IsConsistent = false;
};

// The key of a cluster across the disks of a VM: disk id, then cluster
// number. Ordered by disk id (byte-wise) and then by number.
struct DiskCluster {
    DiskCluster() = default;
    DiskCluster(const std::string& diskId, uint64_t clusterId) : DiskId(diskId), ClusterId(clusterId) {}

    std::string DiskId;
    uint64_t ClusterId = 0;
};

inline bool operator<(const DiskCluster& a, const DiskCluster& b)
{
    int order = a.DiskId.compare(b.DiskId);
    return order < 0 || (order == 0 && a.ClusterId < b.ClusterId);
}
inline bool operator==(const DiskCluster& a, const DiskCluster& b)
{
    return a.ClusterId == b.ClusterId && a.DiskId == b.DiskId;
}

// What a recovery point needs from the VM store that owns it. The VM store
// implements it; tests implement it over a real database, journal, disks and
// cache. Every call may come from any thread that works on the RP (the write
// path, readers, merges, the cache's writer and eviction threads).
class CRecoveryPointOwner {
public:
    virtual ~CRecoveryPointOwner() = default;

    // The store's metadata database; lives as long as the store is open.
    virtual CVmRpStoreDb* GetDb() = 0;
    // The process-wide cluster cache.
    virtual CClusterCache* GetClusterCache() = 0;
    // The store's disk with exactly this id, or null. Takes the store's
    // monitor for the lookup; disks are not removed while the store is open.
    virtual CDisk* GetDisk(const std::string& diskId) = 0;
    // The store's disks in list order, copied under the store's monitor.
    virtual std::vector<CDisk*> GetDisks() = 0;
    // The VM id, carried in log contexts.
    virtual const std::string& GetId() const = 0;
    // Fills the references that keep the VM store and its store alive while
    // the cluster cache saves or evicts one of the RP's clusters outside its
    // lock (pVmStore, pStore; either may stay null), and the ids the cache's
    // writer logs under (RpStoreId, VmId). Called under the cluster cache's
    // lock: takes no lock.
    virtual void GetOwnerRefs(SClusterOwnerRefs* pRefs) = 0;
};

class CRecoveryPoint : public boost::enable_shared_from_this<CRecoveryPoint>, public CClusterOwner {
public:
    // Filled by the owner. For a new RP the owner sets Id, Level and
    // PrevSeqNum of the record (Create resets SeqNum, Time, Interval and
    // State); for an RP read back from the database it passes the whole
    // stored record.
    struct InitArgs {
        CRecoveryPointOwner* pStore = nullptr;  // the owning VM store (not owned)
        CJournal* pJournal = nullptr;           // the journal of the RP's level (not owned)
        CRecoveryPointRecord RpRec;
        CCounters* pCounters = nullptr;  // the store's counters; may be null (nothing is measured)
    };

    // One commit or checkpoint.
    struct CommitArgs {
        uint64_t SeqNum = 0;  // the RP's last sequence number; must not be 0
        uint64_t Time = 0;
        uint64_t Interval = 0;
        bool IsConsistent = false;
        bool IsSnap = false;
        bool IsCheckPt = false;  // keep the RP uncommitted and accepting writes
    };

    // Scoped hold of the lock manager's critical section for the RP's
    // address: guards the record in memory, the sizes and the write-error
    // latch. Re-entrant; never held across calls into clusters, the cache,
    // the journal or the database.
    class CLock {
    public:
        explicit CLock(const CRecoveryPoint* pRp) : m_Lock(pRp) {}

    private:
        CLockManager::CCSLock m_Lock;
    };

    // Walks the RP's clusters of one disk in cluster number order, each held
    // in the cache in the mode of the last HasNext. The iterator never
    // releases a cluster: the caller gives each back (CClusterCache::Release)
    // before asking for the next. Used by one thread; it must not outlive the
    // RP or the database.
    class CIterator {
    public:
        // Clusters first to last (inclusive) of the disk; first all ones
        // means the whole disk. No query is run yet.
        CIterator(CRecoveryPoint* pRp, CDisk* pDisk, uint64_t first = ~0ull, uint64_t last = ~0ull);

        // Success with the next cluster held in `mode` (0 shared, 1
        // exclusive), RPS_NO_MORE (not logged) at the end, else the failure.
        CStatus HasNext(uint32_t mode);
        // The cluster of the last successful HasNext.
        const boost::shared_ptr<CCluster>& GetNext() const { return m_pCluster; }
        // Clusters first to last that are not in the cache are then handed
        // out uncached: opened from their record for this iterator only,
        // neither inserted into the cache nor held there (a read that covers
        // whole clusters takes their data straight from the journal and
        // leaves the cache to the clusters that are used again).
        void SetUncached(uint64_t first, uint64_t last)
        {
            m_UncachedFirst = first;
            m_UncachedLast = last;
        }
        // The cluster of the last successful HasNext is an uncached one: the
        // caller does not release it.
        bool IsUncached() const { return m_bUncached; }

    private:
        friend class CRecoveryPoint;

        bool m_bFirst = true;
        CVmRpStoreDb::CStatement m_Statement;  // keeps the open query
        CRecoveryPoint* m_pRp;
        boost::shared_ptr<CCluster> m_pCluster;
        CDisk* m_pDisk;
        uint64_t m_First;
        uint64_t m_Last;
        uint32_t m_Mode = 0;
        uint64_t m_UncachedFirst = 1;  // empty range: every cluster cached
        uint64_t m_UncachedLast = 0;
        bool m_bUncached = false;
    };

    CRecoveryPoint();
    virtual ~CRecoveryPoint();
    CRecoveryPoint(const CRecoveryPoint&) = delete;
    CRecoveryPoint& operator=(const CRecoveryPoint&) = delete;

    // ---- Lifecycle (RecoveryPoint.cpp) -------------------------------------

    // Takes store, journal, counters and record, and the database and the
    // cluster cache from the store. Always succeeds.
    CStatus Initialize(const InitArgs& args);
    // Appends the RP's BeginRp entry, registers with the cluster cache and
    // inserts the uncommitted record into the database's standing
    // transaction. On failure what was done is undone (the BeginRp entry is
    // cut off again). The RP is then open, active and empty.
    CStatus Create();
    // Reopens an RP read back from the database and registers it with the
    // cluster cache. A committed RP whose start or end position does not lie
    // in an existing journal file, whose start does not come before its end
    // or whose SeqNum is not above its PrevSeqNum fails with RPS_CORRUPT.
    CStatus Open();
    // Final commit, or a checkpoint with IsCheckPt: saves every dirty cached
    // cluster of the RP, appends an EndRp entry, flushes the journal and then
    // updates the record. RPS_INVALID_STATE for a deleted RP or SeqNum 0, a
    // copy of the latched status after a failed cluster save; nothing is
    // written then. A failed commit undoes nothing: the owner discards the
    // RP.
    CStatus Commit(const CommitArgs& args);
    // Closes and drops every cached cluster of the RP (unsaved changes are
    // lost) and unregisters it from the cache. RPS_COMPLETED_WITH_ERRORS when
    // a cluster failed to close; the walk goes on.
    CStatus Close();
    // Closes the RP, deletes its cluster records and its record in one
    // transaction, then cuts its journal range: a committed RP from the left
    // behind its last EndRp entry (with everything older), any other RP from
    // the right at its BeginRp entry (with everything newer). A record of
    // the store's own given in pAlsoUpdate is written in the same
    // transaction, so that it changes exactly when the RP's records go.
    // RPS_COMPLETED_WITH_ERRORS when only the close failed.
    CStatus Delete(const CPropertyRecord* pAlsoUpdate = nullptr);
    // Clears RP_FLAG_SNAP and updates the record; an RP without the flag is
    // left alone.
    CStatus MarkAsNonSnap();
    // Saves one dirty cluster of the RP to the journal and accounts its size.
    // The caller holds the cluster exclusively. A failure is latched
    // (OnWriteError) and returned.
    CStatus SaveCluster(const boost::shared_ptr<CCluster>& pCluster) override;
    // Latches the first failure of a cluster save; from then on Commit, Write
    // and Merge into this RP fail with a copy of it. Later failures are
    // dropped.
    void OnWriteError(const CStatus& status);

    // ---- Data access (RecoveryPoint.cpp) -----------------------------------

    // Copies a write buffer into the RP's clusters, creating each on first
    // need, in ascending cluster order; each cluster is held exclusively for
    // its copy and then released. RPS_RP_DELETED, RPS_INVALID_STATE for a
    // committed RP, or a copy of the latched failure. Clusters written before
    // a failure keep their new data. Called by the write path only.
    CStatus Write(CDisk::CBuffer* pBuffer);
    // Fills the sectors of a read buffer that this RP holds and the buffer
    // does not hold yet. RPS_RP_DELETED or RPS_INVALID_STATE (uncommitted),
    // both unlogged; RPS_CORRUPT when the RP's records or the journal
    // entries they name are not what they say (see CCluster::LoadData and
    // GetClusterIndex): a cluster that cannot be read fails the read.
    CStatus Read(CDisk::CBuffer* pBuffer);
    // The same for the buffer's part of clusters first to last only.
    CStatus Read(CDisk::CBuffer* pBuffer, uint64_t firstCluster, uint64_t lastCluster);
    // One cluster of a gathered read and the sectors it supplies.
    struct SGatheredCluster {
        CRecoveryPoint* pRp = nullptr;
        boost::shared_ptr<CCluster> pCluster;
        CBitmap Want;          // over the cluster's sectors
        bool bCached = false;  // held shared in the cache: the gatherer releases it
    };
    // The first step of a read of whole clusters across the chain: adds to
    // *pItems this RP's clusters first to last (each covered whole by the
    // buffer) that hold a sector *pClaimed (over the buffer's sectors) does
    // not have yet, each with those sectors, and claims them; reads no data.
    // Newest RP first, so that the newest copy of every sector is the one
    // claimed. A cluster in the cache is held shared, any other opened
    // uncached. *pClaimedNow counts the sectors claimed here. Checks and
    // failures as Read (the records as a whole at the first use).
    CStatus Gather(CDisk::CBuffer* pBuffer, uint64_t firstCluster, uint64_t lastCluster, CBitmap* pClaimed,
                   std::vector<SGatheredCluster>* pItems, uint64_t* pClaimedNow);
    // Whether the RP holds the cluster, in the cache or in the database.
    CStatus HasCluster(CDisk* pDisk, uint64_t clusterId, bool* pPresent);
    // A new empty cluster inserted into the cache and held exclusively. The
    // caller knows the RP has no such cluster (OpenCluster said
    // RPS_NOT_FOUND) and is the only writer of the RP.
    CStatus CreateCluster(CDisk* pDisk, uint64_t clusterId, boost::shared_ptr<CCluster>* ppCluster);
    // The RP's cluster held in `mode` (0 shared, 1 exclusive); RPS_NOT_FOUND,
    // unlogged, when the RP has no such cluster.
    CStatus OpenCluster(CDisk* pDisk, uint64_t clusterId, uint32_t mode, boost::shared_ptr<CCluster>* ppCluster);
    // The cluster that the record describes, held in `mode`; two threads
    // opening the same cluster share one cached object.
    CStatus OpenCluster(CDisk* pDisk, const CClusterRecord& record, uint32_t mode,
                        boost::shared_ptr<CCluster>* ppCluster);
    // A cluster of a record opened for the calling thread only, not cached.
    CStatus OpenUncachedCluster(CDisk* pDisk, const CClusterRecord& record, boost::shared_ptr<CCluster>* ppCluster);
    // The two steps behind CIterator::HasNext.
    CStatus GetFirstCluster(CIterator* pIterator);
    CStatus GetNextCluster(CIterator* pIterator);
    // Marks in the bitmap every sector that the RP's saved clusters of the
    // bitmap's disk hold. Changes still only in the cache are not reported.
    // RPS_CORRUPT for records that do not fit their disk (a cluster beyond
    // CDisk::MAX_DISK_SIZE, a bitmap of another size) or whose sum is not
    // the RP's Size; RPS_INVALID when the bitmap would need more than
    // CExtentBitmap::MAX_EXTENTS bits.
    CStatus GetChangeBitmap(CExtentBitmap* pBitmap);
    // Feeds every cluster entry of a committed RP's journal range, in journal
    // order, into the streaming thread's queue: one slot per saved version
    // with the sectors that save carried (RecoveryPointStream.cpp; the
    // streaming thread is declared forward here). RPS_NOT_FOUND for an entry
    // naming a disk the store does not have, RPS_CORRUPT for one that does
    // not fit its disk, the streaming thread's failure once the sink failed.
    CStatus StreamChangesSequential(class CStreamingThread* pThread);
    // Called by the cache's eviction work with the cluster held exclusively:
    // saves it when dirty, closes it and removes it from the cache. A failed
    // save loses the cluster's changes and latches the RP as failed.
    CStatus Evict(const boost::shared_ptr<CCluster>& pCluster) override;
    // For the cluster cache: a shared reference to this RP (null when no
    // shared pointer holds it) and the owner's references and log ids. Called
    // under the cache's lock; takes no lock.
    void GetOwnerRefs(SClusterOwnerRefs* pRefs) override;

    // ---- Recovery and merge (RecoveryPointMerge.cpp) -----------------------

    // Rolls an opened, uncommitted RP with a checkpoint back to that
    // checkpoint after a crash: drops the VM configurations recorded after
    // it, and points every cluster record that names a later save back at
    // the cluster's last entry before the checkpoint (or deletes it), in one
    // transaction. Writes nothing to the journal. Runs while the VM store is
    // being opened.
    CStatus Recover();
    // Copies into this RP every sector that the source RP holds and this RP
    // lacks; the merged clusters stay dirty in the cache for the next commit.
    // Sources are merged newest first so that each sector keeps its newest
    // copy. RPS_INVALID_STATE for a deleted RP, a copy of the latched failure
    // (both unlogged); an empty source changes nothing. A failed merge leaves
    // what was merged so far; the owner deletes this RP.
    CStatus Merge(CRecoveryPoint* pSource);

    // ---- Accessors ---------------------------------------------------------

    uint64_t GetId() const override { return m_Id; }
    uint32_t GetLevel() const { return m_Level; }
    uint64_t GetSeqNum() const;
    uint64_t GetPrevSeqNum() const { return m_PrevSeqNum; }
    uint64_t GetTime() const;
    uint64_t GetInterval() const;
    uint64_t GetSize() const;
    uint64_t GetWastedSize() const;
    CJournalPosition GetJrnlStart() const;
    CJournalPosition GetJrnlEnd() const;
    uint32_t GetFlags() const;
    bool IsCommitted() const;
    bool IsConsistent() const { return (GetFlags() & RP_FLAG_CONSISTENT) != 0; }
    bool IsSnapPoint() const { return (GetFlags() & RP_FLAG_SNAP) != 0; }
    bool IsEmpty() const { return (GetFlags() & RP_FLAG_EMPTY) != 0; }
    bool IsOpen() const { return m_bOpen.load(); }
    bool IsDeleted() const { return m_DeleteFlags.load() != 0; }
    // Some records this RP wrote since its last commit were rolled back
    // with a transaction that failed (its commit then refuses).
    bool HasLostRecords() const;
    // The RP's database rows are gone (Delete got past its commit).
    bool HasDeletedRecords() const { return (m_DeleteFlags.load() & RP_DELETED_RECORDS) != 0; }
    // True once a cluster save failed (OnWriteError).
    bool HasWriteError() const { return m_bError.load(); }
    CVmRpStoreDb* GetDb() const override { return m_pDb; }
    CRecoveryPointOwner* GetStore() const { return m_pStore; }
    CJournal* GetJournal() const { return m_pJournal; }
    // A copy of the record as it stands in memory.
    CRecoveryPointRecord GetRecord() const;
    // Fills the public summary (zeroed first).
    void GetRpRec(SRpSummary* pRp) const;

    // Bits of m_DeleteFlags.
    static const uint32_t RP_DELETED_RECORDS = 1;  // the database rows are gone
    static const uint32_t RP_DELETED_JOURNAL = 2;  // the journal range is cut

private:
    // Sets the record's State back to what it was before a commit that did
    // not go through (under CLock).
    void RestoreState(uint32_t state);
    // The latched failure as a new status, or success when none is latched.
    CStatus GetWriteError() const;
    void CounterStart(CCounter& counter)
    {
        if (m_pCounters)
            m_pCounters->Start(counter);
    }
    void CounterStop(CCounters::CounterId id, CCounter& counter, uint64_t bytes = 0)
    {
        if (m_pCounters)
            m_pCounters->Stop(id, counter, bytes);
    }
    // The record's Flags with `set` added and `clear` removed, under CLock.
    void ChangeFlags(uint32_t set, uint32_t clear);
    // Updates the record in one database transaction (Begin, Update,
    // Commit); on a failed update the transaction is aborted.
    CStatus UpdateRecordInTxn(const CRecoveryPointRecord& record, int* pFailLine);
    // Cuts the RP's journal range (the journal part of Delete).
    CStatus CutJournal(const CRecoveryPointRecord& record, int* pFailLine);
    // Merges the source's cluster of one record into this RP's cluster of
    // the same number (created when missing).
    CStatus MergeCluster(CRecoveryPoint* pSource, CDisk* pDisk, const CClusterRecord& record, int* pFailLine);
    // The arguments every cluster of the RP starts from: owner, journal,
    // disk, cache and the RP's journal range as it stands now.
    void FillClusterArgs(CDisk* pDisk, CCluster::InitArgs* pArgs) const;
    // Whether this RP inserted a record for the cluster (m_bKnowsRecords).
    bool HasRecordOf(const CDisk* pDisk, uint64_t clusterId) const;
    // Saves dirty clusters that the caller holds exclusively, as SaveCluster
    // does one by one, but with one journal append for all their versions
    // (in the order given, all in one file). The first failure is latched
    // and returned, with the index of its cluster in *pFailed; the clusters
    // whose records could not be updated stay dirty.
    CStatus SaveClusters(const std::vector<boost::shared_ptr<CCluster>>& clusters, size_t* pFailed);
    typedef std::map<std::string, std::vector<uint64_t>> ClusterIndex;
    // The index of a committed RP's clusters, built on first use; *ppIndex
    // is null when the RP is not committed or its records cannot be read
    // (the caller then asks the database). Building it checks the records
    // against the disks and the RP's Size: RPS_CORRUPT, logged, for records
    // that cannot be this RP's, then and at every later call.
    CStatus GetClusterIndex(const ClusterIndex** ppIndex);

    CLogger* m_pLogger;
    CRecoveryPointOwner* m_pStore = nullptr;
    CVmRpStoreDb* m_pDb = nullptr;
    CJournal* m_pJournal = nullptr;
    CClusterCache* m_pClusterCache = nullptr;
    CStatus m_ErrorStatus;  // guarded by CLock; meaningful only while m_bError is set
    CCounters* m_pCounters = nullptr;
    CRecoveryPointRecord m_RpRec;  // guarded by CLock
    std::atomic<bool> m_bOpen{false};
    // Set when Close begins: a cluster that a reader caches after Close went
    // through the cache would outlive the RP, so OpenCluster gives it back.
    std::atomic<bool> m_bClosing{false};
    std::atomic<bool> m_bError{false};  // set once under CLock, read without it
    std::atomic<uint32_t> m_DeleteFlags{0};
    // Copies of m_RpRec.SeqNum and of whether m_RpRec.State is committed,
    // stored under CLock with the record and read without it: the write and
    // read paths ask for them at every call.
    std::atomic<uint64_t> m_SeqNum{0};
    std::atomic<bool> m_bCommitted{false};
    // A write has cleared RP_FLAG_EMPTY; only the write path (one write at a
    // time per RP) touches it.
    bool m_bWritten = false;
    // While an RP made by Create is not committed, the cluster numbers of
    // each disk for which it inserted a cluster record: a number not set has
    // no record, and OpenCluster need not ask the database. An RP read back
    // by Open does not know its records (m_bKnowsRecords is false). Touched
    // only by the thread that writes or merges into the uncommitted RP.
    bool m_bKnowsRecords = false;
    std::map<const CDisk*, std::vector<bool>> m_RecordedClusters;
    // The database's count of lost transactions when this RP's records were
    // last known to be complete there (its creation, its open, its last
    // commit or checkpoint). The records it writes between commits land in
    // the standing transaction; a commit that finds the count moved refuses,
    // because some of them were rolled back with a transaction that failed.
    std::atomic<uint64_t> m_DbLossMark{0};
    // A commit saves its dirty clusters in batches of at most this many
    // clusters or bytes of sector data, each batch with one journal append.
    static const size_t SAVE_BATCH_CLUSTERS = 64;
    static const uint64_t SAVE_BATCH_BYTES = 4ull << 20;
    // Cluster numbers from here on (64 TiB into a disk of 512 KiB clusters)
    // are not kept in m_RecordedClusters.
    static const uint64_t MAX_RECORDED_CLUSTER = 1ull << 27;
    // A committed RP's cluster numbers by disk id (ClusterIndex), each list
    // ascending: the records of a committed RP never change, so reads of
    // ranges it does not touch need not ask the database. Built on the first
    // read (under m_csIndex) and then read without a lock; null until built
    // (and for good when the records could not be read).
    std::unique_ptr<ClusterIndex> m_pIndex;   // owned; set once under m_csIndex
    std::atomic<const ClusterIndex*> m_pIndexReady{nullptr};  // m_pIndex once it is complete
    KxCriticalSection m_csIndex;
    // Set once under m_csIndex when the records were found damaged, with
    // the failure every later read and change bitmap gets a copy of.
    bool m_bIndexDamaged = false;  // guarded by m_csIndex
    CStatus m_IndexDamage;         // guarded by m_csIndex
    // Copies of the record fields that never change after Initialize, read
    // without the lock.
    uint64_t m_Id = 0;
    uint32_t m_Level = 0;
    uint64_t m_PrevSeqNum = 0;
};
