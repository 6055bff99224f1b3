// Snap lists: which committed RPs the caller still holds snapshots of, and
// the deletions that follow from it.
//
// The store keeps every RP from the oldest wanted snap point on. Deleting
// always goes from the oldest RP forward, because deleting a committed RP
// cuts its level's journal up to the RP's end marker. Each call here counts
// itself in m_Busy from admission to its end, which keeps merges, other
// maintenance calls and new readers out; the deletions themselves run
// without m_Monitor, beside the write path, which only works at the newest
// end of the chain.

#include "ZOZ/RpStore/VmRpStore.h"

#include <algorithm>
#include <cinttypes>
#include <set>
#include <vector>

#include "ZOZ/Platform/KxClock.h"
#include "ZOZ/Platform/KxCrashPoint.h"

CStatus CVmRpStore::AdmitBusy(uint32_t timeoutMs)
{
    if (!m_bOpen.load())
        return CStatus(RPS_NOT_OPEN);
    CTimeStamp start = CTimeStamp::Now();
    while (m_Busy != 0 || m_Readers != 0) {
        if (timeoutMs == KX_INFINITE) {
            m_Monitor.wait();
        } else {
            int64_t waited = (CTimeStamp::Now() - start).AsMilliseconds();
            if (waited >= static_cast<int64_t>(timeoutMs))
                return CStatus(RPS_BUSY);
            bool signalled = m_Monitor.wait(static_cast<uint32_t>(timeoutMs - waited));
            if (!signalled && (m_Busy != 0 || m_Readers != 0))
                return CStatus(RPS_BUSY);
        }
        // The store may have been closed while this call waited.
        if (!m_bOpen.load())
            return CStatus(RPS_NOT_OPEN);
    }
    ++m_Busy;
    return CStatus();
}

void CVmRpStore::ReleaseBusy()
{
    KxMonitorLock lock(m_Monitor);
    if (--m_Busy == 0)
        m_Monitor.broadcast();
}

CStatus CVmRpStore::DeleteRpChain(boost::shared_ptr<CRecoveryPoint> pRp)
{
    for (;;) {
        boost::shared_ptr<CRecoveryPoint> pNext = GetNextRp(pRp);
        CStatus status = DeleteRp(pRp);
        if (!status.Ok()) {
            RPS_LOG(1, "DeleteRpChain", "Failed to delete RP with Id [%" PRIu64 "]. Status [%s]", pRp->GetId(),
                    status.ToStr().c_str());
            RPS_LOG_FAILURE("DeleteRpChain", __LINE__, status, "Failed to prune Rp.");
            return status;
        }
        KX_CRASH_POINT(KXCP_SNAP_BETWEEN_DELETIONS);
        if (!pNext || pNext->IsSnapPoint())
            return status;
        pRp = pNext;
    }
}

CStatus CVmRpStore::SetSnapList(const std::list<uint64_t>& snapList, uint32_t timeoutMs)
{
    if (m_bReadOnly)
        return RefuseReadOnly("SetSnapList");
    CStatus status;
    {
        KxMonitorLock lock(m_Monitor);
        status = AdmitBusy(timeoutMs);
        if (!status.Ok()) {
            RPS_LOG_FAILURE("SetSnapList", __LINE__, status, "Failed to set the snap list.");
            return status;
        }
    }

    do {
        if (snapList.empty()) {
            // No snapshot is held any more: no RP is needed.
            while (boost::shared_ptr<CRecoveryPoint> pOldest = GetOldestRp()) {
                status = DeleteRpChain(pOldest);
                if (!status.Ok())
                    break;
            }
            break;
        }

        // The list is oldest first; its smallest entry is the oldest wanted
        // snapshot even should it arrive out of order.
        uint64_t first = *std::min_element(snapList.begin(), snapList.end());
        // One RP at a time rather than a whole chain up to the next snap
        // point: when the oldest wanted SeqNum is no snap point, the chain
        // would run past it (up to the newest RP when no snap point follows)
        // and delete RPs the caller still wants.
        for (;;) {
            boost::shared_ptr<CRecoveryPoint> pOldest = GetOldestRp();
            if (!pOldest || pOldest->GetSeqNum() >= first)
                break;
            status = DeleteRp(pOldest);
            if (!status.Ok()) {
                RPS_LOG(1, "SetSnapList", "Failed to delete RP with Id [%" PRIu64 "]. Status [%s]", pOldest->GetId(),
                        status.ToStr().c_str());
                break;
            }
        }
        if (!status.Ok())
            break;

        std::set<uint64_t> wanted(snapList.begin(), snapList.end());
        std::vector<boost::shared_ptr<CRecoveryPoint>> unwanted;
        {
            KxMonitorLock lock(m_Monitor);
            for (const auto& entry : m_SnapRps) {
                if (wanted.find(entry.first) == wanted.end())
                    unwanted.push_back(entry.second);
            }
        }
        if (unwanted.empty())
            break;

        // All flags change in one transaction; should that fail, flags in
        // memory and in the database may disagree, and the store stops.
        status = m_pDb->Begin();
        if (!status.Ok())
            break;
        bool marked = true;
        for (const auto& pRp : unwanted) {
            status = pRp->MarkAsNonSnap();
            if (!status.Ok()) {
                marked = false;
                CStatus abortStatus = m_pDb->Abort();  // result ignored: the store is failed below
                break;
            }
        }
        if (marked)
            status = m_pDb->Commit();
        KxMonitorLock lock(m_Monitor);
        if (!status.Ok()) {
            m_State.store(VMSTORE_STATE_FAILED);
            RPS_LOG_FAILURE("SetSnapList", __LINE__, status,
                            "Failed to un-snap [%u] Rps; the VmRpStore stops accepting writes.",
                            static_cast<unsigned>(unwanted.size()));
            break;
        }
        for (const auto& pRp : unwanted)
            m_SnapRps.erase(pRp->GetSeqNum());
    } while (false);

    // Every failure above was logged where it was detected.
    ReleaseBusy();
    return status;
}

CStatus CVmRpStore::DeleteRp(uint64_t seqNum, bool deleteThrough, uint32_t timeoutMs)
{
    if (m_bReadOnly)
        return RefuseReadOnly("DeleteRp");
    RPS_LOG(1, "DeleteRp", "Deleting Rp with SeqNum [%" PRIu64 "]", seqNum);
    CStatus status;
    {
        KxMonitorLock lock(m_Monitor);
        status = AdmitBusy(timeoutMs);
        if (!status.Ok()) {
            RPS_LOG_FAILURE("DeleteRp", __LINE__, status, "Failed to delete Rp with SeqNum [%" PRIu64 "].", seqNum);
            return status;
        }
    }

    do {
        bool deleteChain = deleteThrough;
        if (!deleteThrough) {
            boost::shared_ptr<CRecoveryPoint> pSnap;
            bool oldest = false;
            {
                KxMonitorLock lock(m_Monitor);
                auto it = m_SnapRps.find(seqNum);
                if (it != m_SnapRps.end()) {
                    pSnap = it->second;
                    oldest = it == m_SnapRps.begin();
                }
            }
            if (!pSnap) {
                RPS_LOG(1, "DeleteRp", "Cannot find Snap Rp with SeqNum [%" PRIu64 "]", seqNum);
                ReleaseBusy();
                return status;
            }
            if (oldest) {
                deleteChain = true;
            } else {
                status = pSnap->MarkAsNonSnap();
                if (!status.Ok())
                    break;
                RPS_LOG(1, "DeleteRp", "RP with SeqNum [%" PRIu64 "] marked as non-snap", seqNum);
                KxMonitorLock lock(m_Monitor);
                m_SnapRps.erase(seqNum);
            }
        }
        if (deleteChain) {
            // The oldest snap point goes with every RP up to the next one.
            for (;;) {
                boost::shared_ptr<CRecoveryPoint> pOldest = GetOldestRp();
                if (!pOldest || seqNum < pOldest->GetSeqNum())
                    break;
                status = DeleteRpChain(pOldest);
                if (!status.Ok()) {
                    RPS_LOG(1, "DeleteRp", "Failed to delete RP with Id [%" PRIu64 "]. Status [%s]", pOldest->GetId(),
                            status.ToStr().c_str());
                    break;
                }
            }
        }
        boost::shared_ptr<CRecoveryPoint> pOldest = GetOldestRp();
        boost::shared_ptr<CRecoveryPoint> pNewest = GetNewestRp();
        RPS_LOG(1, "DeleteRp", "Oldest Rp SeqNum [%" PRIu64 "], IsSnap [%d], Newest Rp SeqNum [%" PRIu64 "], IsSnap [%d]",
                pOldest ? pOldest->GetSeqNum() : 0, pOldest && pOldest->IsSnapPoint() ? 1 : 0,
                pNewest ? pNewest->GetSeqNum() : 0, pNewest && pNewest->IsSnapPoint() ? 1 : 0);
    } while (false);

    ReleaseBusy();
    return status;
}

CLmError CVmRpStore::setSnapList(const std::list<uint64_t>& snapList)
{
    CLoggerSetLogContext logContext;
    CLoggerSetRpStore storeContext(GetRpStoreId());
    CLoggerSetVmRpStore vmContext(m_Id);
    return ConvertToLmError(SetSnapList(snapList, 0));
}

CLmError CVmRpStore::snapDeleted(uint64_t seqNum)
{
    return snapDeleted(seqNum, false);
}

CLmError CVmRpStore::snapDeleted(uint64_t seqNum, bool deleteThrough)
{
    CLoggerSetLogContext logContext;
    CLoggerSetRpStore storeContext(GetRpStoreId());
    CLoggerSetVmRpStore vmContext(m_Id);
    return ConvertToLmError(DeleteRp(seqNum, deleteThrough, 0));
}

// ---------------------------------------------------------------------------
// The end of an emptied chain

CStatus CVmRpStore::SaveChainEnd(const boost::shared_ptr<CRecoveryPoint>& pRp)
{
    CPropertyRecord record;
    record.Name = CHAIN_END_PROPERTY;
    record.Value1 = static_cast<int64_t>(pRp->GetSeqNum());
    record.Value2 = static_cast<int64_t>(pRp->GetTime());
    // The highest id handed out so far, not only this RP's: an active RP
    // that failed may have taken a higher one and left entries under it, and
    // ids are never given twice.
    uint64_t lastId = pRp->GetId();
    {
        KxMonitorLock lock(m_Monitor);
        if (m_LastRpId > lastId)
            lastId = m_LastRpId;
    }
    record.Value3 = static_cast<int64_t>(lastId);
    // Its own transaction, committed before the RP's deletion begins: the
    // record is durable no later than the deletion of the last RP.
    CStatus status = m_pDb->Begin();
    int failLine = 0;
    if (!status.Ok()) {
        failLine = __LINE__;
    } else {
        status = m_pDb->Update(&record);
        if (!status.Ok()) {
            failLine = __LINE__;
            CStatus abortStatus = m_pDb->Abort();  // result ignored: the update's failure is reported
        } else {
            status = m_pDb->Commit();
            if (!status.Ok())
                failLine = __LINE__;
        }
    }
    if (!status.Ok()) {
        RPS_LOG_FAILURE("SaveChainEnd", failLine, status,
                        "Failed to record the end of the chain. SeqNum [%" PRIu64 "], Time [%" PRIu64 "].",
                        pRp->GetSeqNum(), pRp->GetTime());
        return status;
    }
    RPS_LOG(2, "SaveChainEnd", "Recorded the end of the chain. SeqNum [%" PRIu64 "], Time [%" PRIu64 "]",
            pRp->GetSeqNum(), pRp->GetTime());
    return status;
}

// ---------------------------------------------------------------------------
// Pruning

CStatus CVmRpStore::PruneRps(uint64_t seqNum)
{
    if (m_bReadOnly)
        return RefuseReadOnly("PruneRps");
    CStatus status;
    int failLine = 0;
    {
        KxMonitorLock lock(m_Monitor);
        for (;;) {
            // Looked at again after every wait: a reader that registered
            // meanwhile reads RPs that pruning would take away.
            if (!m_bOpen.load()) {
                status.Set(RPS_NOT_OPEN);
                failLine = __LINE__;
                break;
            }
            if (m_Readers != 0) {
                status.Set(RPS_BUSY);
                failLine = __LINE__;
                break;
            }
            if (m_Busy == 0)
                break;
            // A running merge stops at its next RP; other maintenance calls
            // finish. The last of them broadcasts.
            m_bStopRequested.store(1);
            m_Monitor.wait();
        }
        if (!status.Ok()) {
            RPS_LOG_FAILURE("PruneRps", failLine, status, "Failed to prune Rps upto SeqNum [%" PRIu64 "].", seqNum);
            return status;
        }
        ++m_Busy;
    }

    do {
        boost::shared_ptr<CRecoveryPoint> pRp = GetRp(seqNum);
        if (!pRp) {
            status.Set(RPS_NOT_FOUND);
            failLine = __LINE__;
            break;
        }
        boost::shared_ptr<CRecoveryPoint> pLeftRp = GetOldestRp();
        if (!pLeftRp) {
            status.Set(RPS_INVALID_STATE);
            failLine = __LINE__;
            break;
        }
        boost::shared_ptr<CRecoveryPoint> pRightRp = GetNextRp(pRp);
        if (!pRightRp) {
            // The newest committed RP is never pruned: it is where the next RP
            // continues the chain.
            status.Set(RPS_INVALID, 0, "Rp [%" PRIu64 "] is the newest Rp", seqNum);
            failLine = __LINE__;
            break;
        }
        uint64_t EndSeqNum = seqNum;
        KXASSERT(pRightRp && pRightRp->GetPrevSeqNum () == pRp->GetSeqNum ());
        KXASSERT(pLeftRp->GetSeqNum () <= EndSeqNum);
        RPS_LOG(1, "PruneRps", "Pruning changes from low SeqNum [%lu] to high SeqNum[%lu], NextSeqNum [%lu]",
                static_cast<unsigned long>(pLeftRp->GetSeqNum()), static_cast<unsigned long>(seqNum),
                static_cast<unsigned long>(pRightRp->GetSeqNum()));

        boost::shared_ptr<CRecoveryPoint> pCurrent = pLeftRp;
        while (pCurrent && pCurrent->GetSeqNum() <= seqNum) {
            boost::shared_ptr<CRecoveryPoint> pNext = GetNextRp(pCurrent);
            status = DeleteRp(pCurrent);
            if (!status.Ok())
                break;  // DeleteRp logged it
            KX_CRASH_POINT(KXCP_PRUNE_BETWEEN_DELETIONS);
            pCurrent = pNext;
        }
        if (!status.Ok())
            break;

        boost::shared_ptr<CRecoveryPoint> pOldest = GetOldestRp();
        boost::shared_ptr<CRecoveryPoint> pNewest = GetNewestRp();
        RPS_LOG(1, "PruneRps", "Oldest SeqNum [%lu], Newest SeqNum [%lu]",
                static_cast<unsigned long>(pOldest ? pOldest->GetSeqNum() : 0),
                static_cast<unsigned long>(pNewest ? pNewest->GetSeqNum() : 0));
    } while (false);

    ReleaseBusy();
    if (!status.Ok() && failLine != 0)
        RPS_LOG_FAILURE("PruneRps", failLine, status, "Failed to prune Rps upto SeqNum [%" PRIu64 "].", seqNum);
    return status;
}

CStatus CVmRpStore::PruneVMconfigs(uint64_t seqNum)
{
    if (m_bReadOnly)
        return RefuseReadOnly("PruneVMconfigs");
    CStatus status;
    int failLine = 0;
    {
        // The database lives from Create or Open to Close: the monitor keeps
        // a Close from freeing it under the call.
        KxMonitorLock lock(m_Monitor);
        if (!m_bOpen.load()) {
            status.Set(RPS_NOT_OPEN);
            failLine = __LINE__;
        } else {
            CVMConfigRecord record;
            record.SeqNum = seqNum;
            status = m_pDb->Delete(&record);
            if (!status.Ok())
                failLine = __LINE__;
        }
    }
    if (!status.Ok())
        RPS_LOG_FAILURE("getVmConfig", failLine, status, "Failed to prune VMConfig. Sequence number[%" PRIu64 "].",
                        seqNum);
    return status;
}

CLmError CVmRpStore::pruneChanges(uint64_t seqNum)
{
    CLoggerSetLogContext logContext;
    CLoggerSetRpStore storeContext(GetRpStoreId());
    CLoggerSetVmRpStore vmContext(m_Id);

    int failLine = 0;
    CStatus status = PruneRps(seqNum);
    if (!status.Ok()) {
        failLine = __LINE__;
    } else {
        // Only once the RPs are gone: a configuration must not go while an
        // RP it describes is still kept.
        status = PruneVMconfigs(seqNum);
        if (!status.Ok())
            failLine = __LINE__;
    }
    if (!status.Ok()) {
        RPS_LOG(1, "pruneChanges", "Failed to prune RP(s)/VMConfig(s) upto SeqNum [%lu]. Line [%d], Status [%s]",
                static_cast<unsigned long>(seqNum), failLine, status.ToStr().c_str());
        return ConvertToLmError(status).Push(TZ_HERE);
    }
    return CLmError::Success();
}
