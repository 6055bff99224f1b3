// The chain of committed RPs and the point-in-time reads that walk it.
//
// The chain lives in the level maps: level L keeps its RPs by SeqNum. Every
// RP of level L + 1 is older than every RP of level L, so chain order is the
// highest level first, ascending, then each lower level down to level 0.
// Each RP's PrevSeqNum is the SeqNum of the RP before it; the oldest RP's
// PrevSeqNum is where the kept history begins.

#include "ZOZ/RpStore/VmRpStore.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "ZOZ/Platform/KxCrashPoint.h"
#include "ZOZ/Platform/KxThread.h"

void CVmRpStore::InsertRp(const boost::shared_ptr<CRecoveryPoint>& pRp)
{
    KxMonitorLock lock(m_Monitor);
    uint32_t level = pRp->GetLevel();
    if (!KXASSERT(level < m_RpLevels.size()))
        return;
    m_RpLevels[level].Rps[pRp->GetSeqNum()] = pRp;
    if (pRp->IsSnapPoint())
        m_SnapRps[pRp->GetSeqNum()] = pRp;
    if (m_OldestRpTime == 0 || m_OldestRpTime > pRp->GetTime())
        m_OldestRpTime = pRp->GetTime();
}

void CVmRpStore::RemoveRp(const boost::shared_ptr<CRecoveryPoint>& pRp)
{
    KxMonitorLock lock(m_Monitor);
    if (GetOldestRp() == pRp) {
        boost::shared_ptr<CRecoveryPoint> pNext = GetNextRp(pRp);
        if (pNext)
            m_OldestRpTime = pNext->GetTime();
    }
    uint32_t level = pRp->GetLevel();
    if (level < m_RpLevels.size()) {
        auto it = m_RpLevels[level].Rps.find(pRp->GetSeqNum());
        if (it != m_RpLevels[level].Rps.end() && it->second == pRp)
            m_RpLevels[level].Rps.erase(it);
    }
    if (pRp->IsSnapPoint()) {
        auto it = m_SnapRps.find(pRp->GetSeqNum());
        if (it != m_SnapRps.end() && it->second == pRp)
            m_SnapRps.erase(it);
    }
}

boost::shared_ptr<CRecoveryPoint> CVmRpStore::GetRp(unsigned level, uint64_t seqNum)
{
    KxMonitorLock lock(m_Monitor);
    if (!m_bOpen.load()) {
        RPS_LOG(1, "GetRp", "Vm's RP store is not open");
        return boost::shared_ptr<CRecoveryPoint>();
    }
    if (level >= m_RpLevels.size()) {
        RPS_LOG(1, "GetRp", "Rp level [%d] does not exists", static_cast<int>(level));
        return boost::shared_ptr<CRecoveryPoint>();
    }
    auto it = m_RpLevels[level].Rps.find(seqNum);
    if (it == m_RpLevels[level].Rps.end())
        return boost::shared_ptr<CRecoveryPoint>();
    return it->second;
}

boost::shared_ptr<CRecoveryPoint> CVmRpStore::GetRp(uint64_t seqNum)
{
    KxMonitorLock lock(m_Monitor);
    if (!m_bOpen.load())
        return GetRp(0, seqNum);  // logs that the store is not open
    for (unsigned level = 0; level < m_RpLevels.size(); ++level) {
        boost::shared_ptr<CRecoveryPoint> pRp = GetRp(level, seqNum);
        if (pRp)
            return pRp;
    }
    return boost::shared_ptr<CRecoveryPoint>();
}

boost::shared_ptr<CRecoveryPoint> CVmRpStore::GetOldestRp()
{
    KxMonitorLock lock(m_Monitor);
    for (size_t level = m_RpLevels.size(); level-- > 0;) {
        if (!m_RpLevels[level].Rps.empty())
            return m_RpLevels[level].Rps.begin()->second;
    }
    return boost::shared_ptr<CRecoveryPoint>();
}

boost::shared_ptr<CRecoveryPoint> CVmRpStore::GetNewestRp()
{
    KxMonitorLock lock(m_Monitor);
    for (const RpLevel& level : m_RpLevels) {
        if (!level.Rps.empty())
            return level.Rps.rbegin()->second;
    }
    return boost::shared_ptr<CRecoveryPoint>();
}

boost::shared_ptr<CRecoveryPoint> CVmRpStore::GetPrevRp(const boost::shared_ptr<CRecoveryPoint>& pRp)
{
    KxMonitorLock lock(m_Monitor);
    uint64_t prevSeqNum = pRp->GetPrevSeqNum();
    for (size_t level = pRp->GetLevel(); level < m_RpLevels.size(); ++level) {
        auto it = m_RpLevels[level].Rps.find(prevSeqNum);
        if (it != m_RpLevels[level].Rps.end())
            return it->second;
    }
    return boost::shared_ptr<CRecoveryPoint>();
}

boost::shared_ptr<CRecoveryPoint> CVmRpStore::GetNextRp(const boost::shared_ptr<CRecoveryPoint>& pRp)
{
    KxMonitorLock lock(m_Monitor);
    size_t start = pRp->GetLevel() < m_RpLevels.size() ? pRp->GetLevel() : m_RpLevels.size();
    for (size_t level = start + 1; level-- > 0;) {
        if (level >= m_RpLevels.size())
            continue;
        auto it = m_RpLevels[level].Rps.upper_bound(pRp->GetSeqNum());
        if (it != m_RpLevels[level].Rps.end()) {
            boost::shared_ptr<CRecoveryPoint> pNextRp = it->second;
            // A break of the chain is reported; the caller still gets the RP.
            KXASSERT(pNextRp->GetPrevSeqNum() == pRp->GetSeqNum ());
            return pNextRp;
        }
    }
    return boost::shared_ptr<CRecoveryPoint>();
}

CStatus CVmRpStore::GetRpList(std::list<RP>* pList)
{
    CStatus status;
    if (pList == nullptr) {
        status.Set(RPS_INVALID);
        RPS_LOG_FAILURE("GetRpList", __LINE__, status, "Failed to get RP list.");
        return status;
    }
    pList->clear();
    KxMonitorLock lock(m_Monitor);
    if (!m_bOpen.load()) {
        status.Set(RPS_NOT_OPEN);
        RPS_LOG_FAILURE("GetRpList", __LINE__, status, "Failed to get RP list.");
        return status;
    }
    for (size_t level = m_RpLevels.size(); level-- > 0;) {
        for (const auto& entry : m_RpLevels[level].Rps) {
            RP summary;
            entry.second->GetRpRec(&summary);
            pList->push_back(summary);
        }
    }
    return status;
}

CStatus CVmRpStore::DeleteRp(const boost::shared_ptr<CRecoveryPoint>& pRp, bool bMergedSource)
{
    if (m_bReadOnly)
        return RefuseReadOnly("DeleteRp");
    bool oldest = false;
    bool last = false;
    {
        KxMonitorLock lock(m_Monitor);
        oldest = GetOldestRp() == pRp;
        last = oldest && GetNewestRp() == pRp;
    }
    if (last) {
        // Without any RP record a reopened store would not know where the
        // chain ended, and the next RP would claim to follow 0. The end is
        // recorded before the last RP goes, so that a crash in between
        // leaves either the RP or the record.
        CStatus status = SaveChainEnd(pRp);
        if (!status.Ok())
            return status;
        KX_CRASH_POINT(KXCP_DELETE_AFTER_CHAIN_END_SAVED);  // the end is recorded, the last RP still there
    }

    // The oldest RP's deletion moves where the kept history begins to its
    // SeqNum, which the next RP follows (or, for the last RP, the chain's
    // end): in the transaction that deletes its records, so that the record
    // and the oldest RP left agree at every instant. A merge's sources are
    // never the oldest: the merged RP, one level up, comes before them and
    // follows what the first of them followed.
    CPropertyRecord historyStart;
    historyStart.Name = HISTORY_START_RECORD;
    historyStart.Value1 = static_cast<int64_t>(pRp->GetSeqNum());
    CStatus status = pRp->Delete(oldest ? &historyStart : nullptr);
    if (!status.Ok()) {
        RPS_LOG(1, "DeleteRp", "Failed to delete RP with id [%" PRIu64 "], Status [%s]", pRp->GetId(),
                status.ToStr().c_str());
        if (!pRp->HasDeletedRecords() && !bMergedSource) {
            // The records were not removed (a full file system, a commit
            // that failed and was rolled back): the RP is still stored whole
            // and stays in the chain, readable again. Dropping it from
            // memory only would let it come back at the next open.
            CStatus reopened = pRp->Open();
            if (reopened.Ok())
                return status;
            // Stored but no longer readable here: the store must not go on
            // as if it held the chain.
            KxMonitorLock lock(m_Monitor);
            m_State.store(VMSTORE_STATE_FAILED);
            RPS_LOG_FAILURE("DeleteRp", __LINE__, reopened,
                            "Failed to reopen RP with id [%" PRIu64 "] after its deletion failed; the VmRpStore "
                            "refuses work until it is reopened.",
                            pRp->GetId());
        } else {
            KxMonitorLock lock(m_Monitor);
            FailIfDbFailed("DeleteRp");
        }
    }
    // Its records are gone: out of the chain, also when its journal range
    // could not be cut (the next deletion or open cuts it).
    RemoveRp(pRp);
    return status;
}

CLmError CVmRpStore::getNextRp(uint64_t SeqNum, RP* pRp)
{
    if (pRp == nullptr)
        return ConvertToLmError(CStatus(RPS_INVALID)).Push(TZ_HERE);
    KxMonitorLock lock(m_Monitor);
    if (!m_bOpen.load())
        return ConvertToLmError(CStatus(RPS_NOT_OPEN)).Push(TZ_HERE);
    for (size_t level = m_RpLevels.size(); level-- > 0;) {
        auto it = m_RpLevels[level].Rps.upper_bound(SeqNum);
        if (it == m_RpLevels[level].Rps.end())
            continue;
        // SeqNum should end an RP (or be where the history begins); one that
        // lies inside an RP is reported, and that RP is the answer.
        KXASSERT(it->second->GetPrevSeqNum () == SeqNum);
        it->second->GetRpRec(pRp);
        return CLmError::Success();
    }
    return ConvertToLmError(CStatus(RPS_NOT_FOUND)).Push(TZ_HERE);
}

CLmError CVmRpStore::getRPBracket(time_t time, RP* pBefore, RP* pAfter)
{
    CStatus status;
    int failLine = 0;
    do {
        if (pBefore == nullptr && pAfter == nullptr) {
            status.Set(RPS_INVALID);
            failLine = __LINE__;
            break;
        }
        KxMonitorLock lock(m_Monitor);
        if (!m_bOpen.load()) {
            status.Set(RPS_NOT_OPEN);
            failLine = __LINE__;
            break;
        }
        int64_t target = static_cast<int64_t>(time);
        bool done = false;
        for (size_t level = m_RpLevels.size(); level-- > 0 && !done;) {
            const auto& rps = m_RpLevels[level].Rps;
            if (rps.empty())
                continue;
            const boost::shared_ptr<CRecoveryPoint>& pNewest = rps.rbegin()->second;
            if (static_cast<int64_t>(pNewest->GetTime()) < target) {
                if (pBefore)
                    pNewest->GetRpRec(pBefore);
                continue;
            }
            for (const auto& entry : rps) {
                if (static_cast<int64_t>(entry.second->GetTime()) < target) {
                    if (pBefore)
                        entry.second->GetRpRec(pBefore);
                    continue;
                }
                if (pAfter)
                    entry.second->GetRpRec(pAfter);
                done = true;
                break;
            }
        }
    } while (false);

    if (!status.Ok()) {
        RPS_LOG(1, "getRPBracket", "Failed to get nearest RP to Seqnum [%lu]. Line [%d], Stat [%s]",
                static_cast<unsigned long>(time), failLine, status.ToStr().c_str());
        return ConvertToLmError(status).Push(TZ_HERE);
    }
    return CLmError::Success();
}

// ---------------------------------------------------------------------------
// Point-in-time reads

CStatus CVmRpStore::Read(uint64_t highSeqNum, uint64_t lowSeqNum, const std::string& diskId, uint64_t offset,
                         unsigned char* data, uint32_t size)
{
    CLoggerSetVmRpStore vmContext(m_Id);
    RPS_LOG(5, "Read", "HighSeqNum [%" PRIu64 "], LowSeqNum [%" PRIu64 "], Disk [%s], Offset [%" PRIu64 "], Size [%u]",
            highSeqNum, lowSeqNum, diskId.c_str(), offset, size);
    if (highSeqNum < lowSeqNum)
        std::swap(highSeqNum, lowSeqNum);

    CStatus status;
    int failLine = 0;
    do {
        if (!m_bOpen.load()) {
            status.Set(RPS_NOT_OPEN);
            failLine = __LINE__;
            break;
        }
        if (m_State.load() == VMSTORE_STATE_FAILED) {
            status.Set(RPS_INVALID_STATE);
            failLine = __LINE__;
            break;
        }
        CDisk* pDisk = GetDisk(diskId);
        if (pDisk == nullptr) {
            status.Set(RPS_NOT_FOUND);
            failLine = __LINE__;
            break;
        }
        // A read buffer covers at least one sector, and its range ends
        // within the offsets a disk can have (beyond, the sector arithmetic
        // would wrap around).
        if (size == 0 || data == nullptr || size % pDisk->GetSectorSize() != 0 ||
            offset % pDisk->GetSectorSize() != 0 || size > UINT64_MAX - offset) {
            status.Set(RPS_INVALID);
            failLine = __LINE__;
            break;
        }
        CDisk::CBuffer buffer;
        buffer.InitRead(pDisk, offset, data, size);
        status = Read(highSeqNum, lowSeqNum, &buffer);
        if (!status.Ok())
            failLine = __LINE__;
    } while (false);

    if (!status.Ok())
        RPS_LOG_FAILURE("Read", failLine, status, "Failed to read from the Disk [%s],", diskId.c_str());
    return status;
}

namespace {

// Most reads one gathered read has in flight, and the clusters of the disk
// one batch covers (a larger buffer is read in batches of that many: the
// items of a batch hold a cluster object each, at worst one per sector of
// the batch when every sector's newest copy lies in another RP, so the batch
// bounds the memory a read takes).
const uint32_t MAX_READ_QUEUE_DEPTH = 64;
const uint32_t DEFAULT_READ_QUEUE_DEPTH = 16;
const uint64_t GATHER_CLUSTERS = 32;
// The least a thread of a gathered read is handed (bytes of sectors).
const uint64_t MIN_RUN_BYTES = 1024 * 1024;

// The items of one gathered read and the progress of the threads reading
// them. The items, in journal order, are cut into runs of neighbours, one
// run per thread: each thread reads forward through its part of the files,
// which the kernel's read-ahead recognises, where items handed out one by
// one would reach the device in an order it takes for random. Shared with
// the pool's work items, which may start after the read is over: such a
// late one finds no run left and touches nothing else.
struct SGatherRun {
    // Items first to the end (in journal order) go into at most `depth`
    // runs. Items whose newest versions lie next to each other in one file
    // (the clusters one save appended back to back) stay in one run, so that
    // data written in order is read in order by one thread.
    SGatherRun(std::vector<CRecoveryPoint::SGatheredCluster>* pItems, CDisk::CBuffer* pBuffer,
               const std::string& vmId, size_t first, size_t depth, uint32_t sectorSize)
        : pItems(pItems), pBuffer(pBuffer), Count(pItems->size()), Statuses(pItems->size()), VmId(vmId)
    {
        std::vector<size_t> groups;  // the first item of each group of neighbours
        for (size_t i = first; i < Count; ++i) {
            if (i == first || !Neighbours((*pItems)[i - 1], (*pItems)[i], sectorSize))
                groups.push_back(i);
        }
        // A run hands a thread at least MIN_RUN_BYTES: smaller hand-offs
        // cost more than the overlap gains.
        uint64_t wanted = 0;
        for (size_t i = first; i < Count; ++i)
            wanted += static_cast<uint64_t>((*pItems)[i].Want.count()) * sectorSize;
        const size_t runs =
            std::max<size_t>(1, std::min({depth, groups.size(), static_cast<size_t>(wanted / MIN_RUN_BYTES)}));
        for (size_t run = 0; run < runs; ++run) {
            const size_t begin = groups.empty() ? Count : groups[groups.size() * run / runs];
            const size_t next = groups.size() * (run + 1) / runs;
            Runs.emplace_back(begin, next < groups.size() ? groups[next] : Count);
        }
        Done = first;
    }

    // Whether b's newest version begins right behind a's: in the same
    // journal file, no further on than a's version can be long (its sectors
    // and the entries' headers).
    static bool Neighbours(const CRecoveryPoint::SGatheredCluster& a, const CRecoveryPoint::SGatheredCluster& b,
                           uint32_t sectorSize)
    {
        const CJournalPosition& pa = a.pCluster->GetRecord().JrnlPos;
        const CJournalPosition& pb = b.pCluster->GetRecord().JrnlPos;
        if (a.pRp->GetLevel() != b.pRp->GetLevel() || pa.Id != pb.Id || pb.Offset < pa.Offset)
            return false;
        const uint64_t reach = static_cast<uint64_t>(a.pCluster->GetRecord().SectorBmp.count()) * sectorSize + 64 * 1024;
        return pb.Offset - pa.Offset <= reach;
    }

    // Reads runs until none is left; the caller's thread and the pool's work
    // items run it alike.
    void Work()
    {
        CLoggerSetVmRpStore vmContext(VmId);
        for (;;) {
            const size_t run = Next.fetch_add(1);
            if (run >= Runs.size())
                return;
            for (size_t i = Runs[run].first; i < Runs[run].second; ++i) {
                CRecoveryPoint::SGatheredCluster& item = (*pItems)[i];
                CStatus status;
                {
                    CLoggerSetRp setRp(item.pRp->GetSeqNum());
                    status = item.pCluster->ReadSectors(item.Want, pBuffer, item.bCached);
                }
                std::lock_guard<std::mutex> lock(Mutex);
                Statuses[i] = std::move(status);
                if (++Done == Count)
                    DoneCond.notify_all();
            }
        }
    }

    std::vector<CRecoveryPoint::SGatheredCluster>* const pItems;  // the caller's, alive until Done == Count
    CDisk::CBuffer* const pBuffer;
    const size_t Count;
    std::vector<std::pair<size_t, size_t>> Runs;  // [begin, end) of items; set before any thread starts
    std::atomic<size_t> Next{0};                  // the next run to take
    std::mutex Mutex;
    std::condition_variable DoneCond;
    size_t Done = 0;                // guarded by Mutex: items read, cached ones included
    std::vector<CStatus> Statuses;  // guarded by Mutex
    const std::string VmId;
};

}  // namespace

CStatus CVmRpStore::WalkChain(boost::shared_ptr<CRecoveryPoint> pRp, uint64_t lowSeqNum,
                              const std::function<CStatus(const boost::shared_ptr<CRecoveryPoint>&, bool*)>& visit, int* pFailLine)
{
    CStatus status;
    while (pRp->GetSeqNum() >= lowSeqNum) {
        // Point-in-time reads are not counted anywhere: a deletion or
        // prune may take an RP of the walk away under it. The read then
        // fails as for an RP that is not there (what was copied before
        // came from RPs that still held it).
        CStatus readStatus;
        bool done = false;
        if (!pRp->IsOpen() || pRp->IsDeleted())
            readStatus.Set(RPS_RP_DELETED);
        else
            readStatus = visit(pRp, &done);
        // A read that an RP's deletion overlapped fails as for an RP that
        // is not there: the journal files it was reading may be gone.
        // Any other failure is the read's: an RP that cannot be read is
        // never passed over, which would hand out older data for what it
        // holds.
        if (readStatus.GetCode() == RPS_RP_DELETED || (!readStatus.Ok() && (!pRp->IsOpen() || pRp->IsDeleted()))) {
            status.Set(RPS_NOT_FOUND, 0, "Rp [%" PRIu64 "] was deleted during the read", pRp->GetSeqNum());
            *pFailLine = __LINE__;
            break;
        }
        if (!readStatus.Ok()) {
            status = readStatus;
            *pFailLine = __LINE__;
            break;
        }
        if (done)
            break;
        if (pRp->GetSeqNum() == lowSeqNum)
            break;
        // No RP before this one can hold a sequence number of the range;
        // after pruning the low bound may lie inside the oldest RP.
        if (pRp->GetPrevSeqNum() < lowSeqNum)
            break;
        const uint64_t seqNum = pRp->GetSeqNum();
        pRp = GetPrevRp(pRp);
        if (!pRp) {
            status.Set(RPS_NOT_FOUND);
            *pFailLine = __LINE__;
            break;
        }
        // Open refuses a chain out of order; should one get here, the walk
        // still only goes back.
        if (!(pRp->GetSeqNum() < seqNum)) {
            status.Set(RPS_CORRUPT, 0, "Rp [%" PRIu64 "] comes before Rp [%" PRIu64 "] in the chain",
                       pRp->GetSeqNum(), seqNum);
            *pFailLine = __LINE__;
            break;
        }
    }
    return status;
}

CStatus CVmRpStore::ReadGathered(const boost::shared_ptr<CRecoveryPoint>& pRp, uint64_t lowSeqNum,
                                 CDisk::CBuffer* pBuffer, uint64_t firstCluster, uint64_t lastCluster,
                                 uint32_t depth, int* pFailLine)
{
    CDisk* pDisk = pBuffer->GetDisk();
    const uint64_t bufferStart = pBuffer->GetStartSector();
    const uint64_t targetStart = pDisk->ClusterToSector(firstCluster) - bufferStart;
    const uint64_t targetEnd = pDisk->ClusterToSector(lastCluster + 1) - bufferStart;
    // Claimed: the sectors some RP of the walk supplies (or the buffer had).
    CBitmap claimed = pBuffer->GetValidBitmap();
    uint64_t unclaimed = 0;
    for (uint64_t i = targetStart; i < targetEnd; ++i)
        unclaimed += claimed.test(i) ? 0 : 1;
    if (unclaimed == 0)
        return CStatus();

    // The RPs walked stay alive while their clusters are read.
    std::vector<boost::shared_ptr<CRecoveryPoint>> rps;
    std::vector<CRecoveryPoint::SGatheredCluster> items;
    auto releaseCached = [this, &items] {
        for (CRecoveryPoint::SGatheredCluster& item : items) {
            if (item.bCached) {
                CStatus released = GetClusterCache()->Release(item.pCluster);
                KXASSERT(released.Ok());
                item.bCached = false;
            }
        }
    };
    CStatus status = WalkChain(
        pRp, lowSeqNum,
        [&](const boost::shared_ptr<CRecoveryPoint>& pVisited, bool* pDone) {
            rps.push_back(pVisited);
            uint64_t claimedNow = 0;
            CStatus gathered = pVisited->Gather(pBuffer, firstCluster, lastCluster, &claimed, &items, &claimedNow);
            unclaimed -= std::min(unclaimed, claimedNow);
            *pDone = unclaimed == 0;
            return gathered;
        },
        pFailLine);
    if (!status.Ok()) {
        releaseCached();
        return status;
    }
    if (items.empty())
        return status;
    // A deletion that overlaps the read is told by the RP's state below;
    // rps keeps the objects alive until then.

    // Cached clusters need no device and go first, on this thread. Then RP
    // by RP, newest first as the walk goes (level 0 holds the newest), and
    // within an RP in journal order (file and offset of the newest
    // version): each RP's clusters lie together in its level's journal.
    std::stable_sort(items.begin(), items.end(),
                     [](const CRecoveryPoint::SGatheredCluster& a, const CRecoveryPoint::SGatheredCluster& b) {
                         if (a.bCached != b.bCached)
                             return a.bCached;
                         if (a.pRp->GetLevel() != b.pRp->GetLevel())
                             return a.pRp->GetLevel() < b.pRp->GetLevel();
                         if (a.pRp != b.pRp)
                             return a.pRp->GetSeqNum() > b.pRp->GetSeqNum();
                         return a.pCluster->GetRecord().JrnlPos < b.pCluster->GetRecord().JrnlPos;
                     });
    size_t cached = 0;
    while (cached < items.size() && items[cached].bCached)
        ++cached;
    // The caller's thread reads too, so a busy pool slows nothing down.
    auto pRun = std::make_shared<SGatherRun>(&items, pBuffer, m_Id, cached, depth, pDisk->GetSectorSize());
    const size_t runs = pRun->Runs.size();
    // The cached ones need no device; this thread copies them first.
    for (size_t i = 0; i < cached; ++i) {
        CLoggerSetRp setRp(items[i].pRp->GetSeqNum());
        pRun->Statuses[i] = items[i].pCluster->ReadSectors(items[i].Want, pBuffer, true);
    }
    // The journals' pool, shared by every VM store of the process, so that
    // the threads stay bounded however many stores read.
    KxThreadPool* pPool = runs > 1 ? items[cached].pRp->GetJournal()->GetReadPool() : nullptr;
    for (size_t i = 1; i < runs; ++i) {
        std::shared_ptr<SGatherRun> pShared = pRun;
        if (pPool == nullptr || !pPool->doWork([pShared] { pShared->Work(); }))
            break;  // this thread reads what no helper takes
    }
    pRun->Work();
    {
        std::unique_lock<std::mutex> lock(pRun->Mutex);
        pRun->DoneCond.wait(lock, [&pRun] { return pRun->Done == pRun->Count; });
    }
    releaseCached();
    // Every item was read; the first failure in journal order is the read's.
    // Nothing of the batch is marked valid then: the caller's buffer holds
    // some of its data, but no sector of it counts as read.
    for (size_t i = 0; i < items.size(); ++i) {
        CStatus& itemStatus = pRun->Statuses[i];
        if (itemStatus.Ok())
            continue;
        CRecoveryPoint* pFailed = items[i].pRp;
        if (!pFailed->IsOpen() || pFailed->IsDeleted())
            status.Set(RPS_NOT_FOUND, 0, "Rp [%" PRIu64 "] was deleted during the read", pFailed->GetSeqNum());
        else
            status = std::move(itemStatus);
        *pFailLine = __LINE__;
        return status;
    }
    const uint64_t spc = pDisk->GetSectorsPerCluster();
    for (const CRecoveryPoint::SGatheredCluster& item : items) {
        const uint64_t start = item.pCluster->GetId() * spc;
        for (size_t bit = item.Want.find_first(); bit != CBitmap::npos; bit = item.Want.find_next(bit))
            pBuffer->SetSectorValid(start + bit);
    }
    return status;
}

CStatus CVmRpStore::Read(uint64_t highSeqNum, uint64_t lowSeqNum, CDisk::CBuffer* pBuffer)
{
    CLoggerSetVmRpStore vmContext(m_Id);
    if (highSeqNum < lowSeqNum)
        std::swap(highSeqNum, lowSeqNum);

    CStatus status;
    int failLine = 0;
    do {
        if (lowSeqNum == 0) {
            boost::shared_ptr<CRecoveryPoint> pOldest = GetOldestRp();
            if (!pOldest) {
                status.Set(RPS_NOT_FOUND);
                failLine = __LINE__;
                break;
            }
            lowSeqNum = pOldest->GetSeqNum();
        }
        boost::shared_ptr<CRecoveryPoint> pRp = GetRp(highSeqNum);
        if (!pRp) {
            status.Set(RPS_NOT_FOUND);
            failLine = __LINE__;
            break;
        }
        CDisk* pDisk = pBuffer->GetDisk();
        const uint64_t first = pDisk->SectorToCluster(pBuffer->GetStartSector());
        const uint64_t last = pDisk->SectorToCluster(pBuffer->GetEndSector());
        // The clusters the buffer covers whole.
        const uint64_t fullFirst = pDisk->ClusterToSector(first) == pBuffer->GetStartSector() ? first : first + 1;
        const bool lastWhole = pDisk->ClusterToSector(last + 1) - 1 == pBuffer->GetEndSector();
        const bool anyWhole = !(!lastWhole && last == 0) && fullFirst <= (lastWhole ? last : last - 1);
        // Looked up only for reads that can gather: the lookup checks the
        // configuration file, which a small read should not pay for.
        const uint64_t depth =
            anyWhole ? std::min<uint64_t>(GetRegKeyOr("RpStoreReadQueueDepth", DEFAULT_READ_QUEUE_DEPTH),
                                          MAX_READ_QUEUE_DEPTH)
                     : 0;
        if (depth == 0) {
            // Newest to oldest: each RP only fills sectors that no newer RP
            // of the range held, so the newest copy of every sector wins.
            status = WalkChain(
                pRp, lowSeqNum,
                [pBuffer](const boost::shared_ptr<CRecoveryPoint>& pVisited, bool* pDone) {
                    CStatus read = pVisited->Read(pBuffer);
                    *pDone = pBuffer->IsFull();
                    return read;
                },
                &failLine);
            break;
        }
        const uint64_t fullLast = lastWhole ? last : last - 1;
        for (uint64_t batch = fullFirst; batch <= fullLast && status.Ok(); batch += GATHER_CLUSTERS) {
            status = ReadGathered(pRp, lowSeqNum, pBuffer, batch, std::min(fullLast, batch + GATHER_CLUSTERS - 1),
                                  static_cast<uint32_t>(depth), &failLine);
        }
        if (!status.Ok())
            break;
        // The partly covered clusters at the ends, RP after RP; their
        // clusters are loaded into the cache, as small reads come back.
        for (uint64_t edge : {first, last}) {
            if (edge >= fullFirst && edge <= fullLast)
                continue;
            status = WalkChain(
                pRp, lowSeqNum,
                [pBuffer, edge](const boost::shared_ptr<CRecoveryPoint>& pVisited, bool* pDone) {
                    CStatus read = pVisited->Read(pBuffer, edge, edge);
                    *pDone = pBuffer->IsFull();
                    return read;
                },
                &failLine);
            if (!status.Ok())
                break;
        }
    } while (false);

    if (!status.Ok())
        RPS_LOG_FAILURE("Read", failLine, status, "Failed to read data from the Rps.");
    return status;
}
