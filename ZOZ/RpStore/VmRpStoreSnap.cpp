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
        if (!pNext || pNext->IsSnapPoint())
            return status;
        pRp = pNext;
    }
}

CStatus CVmRpStore::SetSnapList(const std::list<uint64_t>& snapList, uint32_t timeoutMs)
{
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
        for (;;) {
            boost::shared_ptr<CRecoveryPoint> pOldest = GetOldestRp();
            if (!pOldest || pOldest->GetSeqNum() >= first)
                break;
            status = DeleteRpChain(pOldest);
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
            break;
        }
        for (const auto& pRp : unwanted)
            m_SnapRps.erase(pRp->GetSeqNum());
    } while (false);

    ReleaseBusy();
    if (!status.Ok())
        RPS_LOG_FAILURE("SetSnapList", __LINE__, status, "Failed to set the snap list.");
    return status;
}

CStatus CVmRpStore::DeleteRp(uint64_t seqNum, bool deleteThrough, uint32_t timeoutMs)
{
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
