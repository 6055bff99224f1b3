// The chain of committed RPs and the point-in-time reads that walk it.
//
// The chain lives in the level maps: level L keeps its RPs by SeqNum. Every
// RP of level L + 1 is older than every RP of level L, so chain order is the
// highest level first, ascending, then each lower level down to level 0.
// Each RP's PrevSeqNum is the SeqNum of the RP before it; the oldest RP's
// PrevSeqNum is where the kept history begins.

#include "ZOZ/RpStore/VmRpStore.h"

#include <cinttypes>

#include "ZOZ/Platform/KxCrashPoint.h"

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
        // Newest to oldest: each RP only fills sectors that no newer RP of
        // the range held, so the newest copy of every sector wins.
        while (pRp->GetSeqNum() >= lowSeqNum) {
            // Point-in-time reads are not counted anywhere: a deletion or
            // prune may take an RP of the walk away under it. The read then
            // fails as for an RP that is not there (what was copied before
            // came from RPs that still held it).
            CStatus readStatus;
            if (!pRp->IsOpen() || pRp->IsDeleted())
                readStatus.Set(RPS_RP_DELETED);
            else
                readStatus = pRp->Read(pBuffer);
            // A read that an RP's deletion overlapped fails as for an RP that
            // is not there: the journal files it was reading may be gone.
            // Any other failure is the read's: an RP that cannot be read is
            // never passed over, which would hand out older data for what it
            // holds.
            if (readStatus.GetCode() == RPS_RP_DELETED || (!readStatus.Ok() && (!pRp->IsOpen() || pRp->IsDeleted()))) {
                status.Set(RPS_NOT_FOUND, 0, "Rp [%" PRIu64 "] was deleted during the read", pRp->GetSeqNum());
                failLine = __LINE__;
                break;
            }
            if (!readStatus.Ok()) {
                status = readStatus;
                failLine = __LINE__;
                break;
            }
            if (pBuffer->IsFull())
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
                failLine = __LINE__;
                break;
            }
            // Open refuses a chain out of order; should one get here, the walk
            // still only goes back.
            if (!(pRp->GetSeqNum() < seqNum)) {
                status.Set(RPS_CORRUPT, 0, "Rp [%" PRIu64 "] comes before Rp [%" PRIu64 "] in the chain",
                           pRp->GetSeqNum(), seqNum);
                failLine = __LINE__;
                break;
            }
        }
    } while (false);

    if (!status.Ok())
        RPS_LOG_FAILURE("Read", failLine, status, "Failed to read data from the Rps.");
    return status;
}
