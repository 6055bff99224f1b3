// Space administration of a store: the free space of its paths as the
// platform reports it, and pruning of old recovery points across the VM
// stores of the store while that free space is short of the free margin.
//
// Pruning works in two rounds over a survey of the VM stores. The first
// takes the VM stores that keep the most snapped RPs (more than 3) and
// prunes their oldest RP one at a time, choosing again after each; the
// second does the same by the size of their journals. Each prune deletes
// the oldest RP of one VM store (PruneRps), which gives its journal space
// back from the old end. Both rounds end as soon as the free space is no
// longer below the margin.

#include "ZOZ/RpStore/RpStore.h"

#include <cinttypes>

#include "ZOZ/Platform/LmFile.h"

CStatus CRpStore::GetDiskUsage(uint64_t* pTotal, uint64_t* pFree)
{
    for (const Path& path : m_Paths) {
        uint64_t total = 0;
        uint64_t free = 0;
        CLmError error = CLmDirectory::GetSpaceUsage(path.PathName, &total, &free);
        if (error.IsError()) {
            RPS_LOG(1, "GetDiskSpace", "Failed to get free space information for [%s]. Error [%s]",
                    path.PathName.c_str(), error.AsString().c_str());
            CStatus status;
            status.SetError(RPS_PLATFORM_ERROR, error);
            return status;
        }
        *pTotal += total;
        *pFree += free;
    }
    return CStatus();
}

uint64_t CRpStore::ComputeFreeSpace(uint64_t usedBytes)
{
    if (m_Size != 0 && m_Size < usedBytes)
        return 0;
    uint64_t total = 0;
    uint64_t free = 0;
    CStatus status = GetDiskUsage(&total, &free);
    if (!status.Ok()) {
        // Without the platform's figures nothing is pruned on a guess: the
        // margin plus one byte is just enough to stop.
        free = m_Size != 0 ? m_Size - usedBytes : m_FreeMargin + 1;
        RPS_LOG(1, "ComputeFreeSpace", "Failed to get disk space usage. Status [%s]. Assuming [%" PRIu64 "] free bytes",
                status.ToStr().c_str(), free);
        return free;
    }
    if (m_Size != 0 && m_Size - usedBytes < free)
        free = m_Size - usedBytes;
    return free;
}

uint64_t CRpStore::ComputeFreeSpace(std::list<VmSpaceUsage>& usages)
{
    uint64_t usedBytes = 0;
    for (const VmSpaceUsage& usage : usages)
        usedBytes += usage.JournalSize;
    return ComputeFreeSpace(usedBytes);
}

bool CRpStore::CompareSnapRpsDesc(const VmSpaceUsage* pFirst, const VmSpaceUsage* pSecond)
{
    return pFirst->NumSnapRps > pSecond->NumSnapRps;
}

bool CRpStore::CompareSpaceUsageDesc(const VmSpaceUsage* pFirst, const VmSpaceUsage* pSecond)
{
    return pFirst->JournalSize > pSecond->JournalSize;
}

namespace {

// One round of pruning over the work list: while the free space is below
// the margin, the first VM store of the list (in `compare` order) gives up
// its oldest RP, or leaves the list when it is not OK, has nothing the
// round wants (`skip` says so and logs why), is busy or cannot be pruned.
// The result is the status of the last space query or prune of the round.
template <typename Compare, typename Skip, typename Select>
CStatus PruneRound(CRpStore* pStore, std::list<CRpStore::VmSpaceUsage>* pSurvey,
                   std::list<CRpStore::VmSpaceUsage*>* pWork, Compare compare, Skip skip, Select select,
                   std::atomic<uint64_t>* pFreeSpace, uint64_t freeMargin, CStatus status)
{
    // std::list::sort is stable: entries that compare equal keep their
    // order, the survey's order to begin with.
    pWork->sort(compare);
    while (pFreeSpace->load() < freeMargin && !pWork->empty()) {
        CRpStore::VmSpaceUsage* pEntry = pWork->front();
        CVmRpStore* pVmStore = pEntry->pVmStore.get();
        const std::string& vmId = pVmStore->GetId();
        if (!pVmStore->IsOk()) {
            RPS_LOG(1, "PruneVmRpStores", "VmRpStore [%s] is not in OK state. Skipping", vmId.c_str());
            pWork->pop_front();
            continue;
        }
        if (skip(*pEntry)) {
            pWork->pop_front();
            continue;
        }
        select(*pEntry);

        status = pVmStore->PruneRps(pEntry->OldestSeqNum);
        if (status.Ok()) {
            // The VM store may be chosen again: its figures decide where it
            // goes in the list.
            status = pVmStore->GetSpaceUsage(pEntry);
            if (!status.Ok()) {
                RPS_LOG(1, "PruneVmRpStores", "Failed to get space usage for VmRpStore [%s]. Status [%s]",
                        vmId.c_str(), status.ToStr().c_str());
                pWork->pop_front();
                continue;
            }
            pWork->sort(compare);
            pFreeSpace->store(pStore->ComputeFreeSpace(*pSurvey));
            RPS_LOG(2, "PruneVmRpStores", "Free space after attempting pruning [%" PRIu64 "]", pFreeSpace->load());
            continue;
        }
        if (status.GetCode() == RPS_BUSY)
            RPS_LOG(1, "PruneVmRpStores", "VmRpStore [%s] is busy. Skipping it.", vmId.c_str());
        else
            RPS_LOG(1, "PruneVmRpStores", "DeleteOldRp failed for VmRpStore [%s]. Status [%s], OldRpSeqNum [%" PRIu64 "]",
                    vmId.c_str(), status.ToStr().c_str(), pEntry->OldestSeqNum);
        pWork->pop_front();
    }
    return status;
}

}  // namespace

CStatus CRpStore::PruneVmRpStores(const std::list<boost::shared_ptr<CVmRpStore>>& vmStores)
{
    CLoggerSetLogContext logContext;
    CLoggerSetRpStore storeContext(m_Id);
    CStatus status;
    if (vmStores.empty())
        return status;

    // The survey: every VM store in OK state with its figures. A VM store
    // that does not tell stays in with what it filled in.
    std::list<VmSpaceUsage> survey;
    for (const boost::shared_ptr<CVmRpStore>& pVmStore : vmStores) {
        if (pVmStore->IsReadOnly()) {
            // Its writer prunes it; space its removals free comes back when
            // this reader lets go of the files.
            RPS_LOG(1, "PruneVmRpStores", "VmRpStore [%s] is open read-only. Skipping", pVmStore->GetId().c_str());
            continue;
        }
        if (!IsRegistered(pVmStore)) {
            // Only the object registered for a VM id is pruned: a stale one
            // is not the store its holder thinks it is.
            CStatus refused = RefuseStale(pVmStore, "PruneVmRpStores");  // result ignored: the entry is skipped
            continue;
        }
        if (!pVmStore->IsOk()) {
            RPS_LOG(1, "PruneVmRpStores", "VmRpStore [%s] is not in OK state. Skipping", pVmStore->GetId().c_str());
            continue;
        }
        survey.emplace_back();
        VmSpaceUsage& usage = survey.back();
        usage.pVmStore = pVmStore;
        status = pVmStore->GetSpaceUsage(&usage);
        if (!status.Ok())
            RPS_LOG(1, "PruneVmRpStores", "Failed to get space usage for VmRpStore [%s]. Status [%s]. Continuing",
                    pVmStore->GetId().c_str(), status.ToStr().c_str());
    }

    // The checks between the rounds and at the end ask for more than the
    // margin, the rounds run while there is less: free space exactly at the
    // margin passes both rounds without pruning and ends in RPS_NO_SPACE.
    m_FreeSpace.store(ComputeFreeSpace(survey));
    if (m_FreeSpace.load() > m_FreeMargin) {
        RPS_LOG(2, "PruneVmRpStores", "Stopped pruning. FreeSpace [%" PRIu64 "] > FreeMargin [%" PRIu64 "]",
                m_FreeSpace.load(), m_FreeMargin);
        return status;
    }

    std::list<VmSpaceUsage*> work;
    RPS_LOG(1, "PruneVmRpStores",
            "Starting VmRpStore pruning based on number of snaps. Free space [%" PRIu64 "] < Free margin [%" PRIu64 "]",
            m_FreeSpace.load(), m_FreeMargin);
    for (VmSpaceUsage& usage : survey)
        work.push_back(&usage);
    status = PruneRound(
        this, &survey, &work, CompareSnapRpsDesc,
        [](const VmSpaceUsage& usage) {
            if (usage.NumSnapRps > 3)
                return false;
            RPS_LOG(1, "PruneVmRpStores", "VmRpStore [%s] has only [%u] snaps. Skipping.",
                    usage.pVmStore->GetId().c_str(), static_cast<unsigned>(usage.NumSnapRps));
            return true;
        },
        [](const VmSpaceUsage& usage) {
            RPS_LOG(2, "PruneVmRpStores",
                    "Selected VmRpStore [%s] as it has largest [%d] number of snaps. OldRpSeqNum [%" PRIu64 "]",
                    usage.pVmStore->GetId().c_str(), static_cast<int>(usage.NumSnapRps), usage.OldestSeqNum);
        },
        &m_FreeSpace, m_FreeMargin, std::move(status));
    if (m_FreeSpace.load() > m_FreeMargin) {
        RPS_LOG(1, "PruneVmRpStores", "Stopped pruning. FreeSpace [%" PRIu64 "] > FreeMargin [%" PRIu64 "]",
                m_FreeSpace.load(), m_FreeMargin);
        return status;
    }

    RPS_LOG(1, "PruneVmRpStores",
            "Starting VmRpStore pruning based on used space. Free space [%" PRIu64 "] < Free margin [%" PRIu64 "]",
            m_FreeSpace.load(), m_FreeMargin);
    work.clear();
    for (VmSpaceUsage& usage : survey)
        work.push_back(&usage);
    status = PruneRound(
        this, &survey, &work, CompareSpaceUsageDesc,
        [](const VmSpaceUsage& usage) {
            RPS_LOG(2, "PruneVmRpStores",
                    "Selected VmRpStore [%s] as it is using largest space [%" PRIu64 "]. OldRpSeqNum [%" PRIu64 "]",
                    usage.pVmStore->GetId().c_str(), usage.JournalSize, usage.OldestSeqNum);
            // A journal of at most 4095 bytes holds no more than its file
            // header and an end marker: nothing to give back.
            if (usage.RpSize != 0 || usage.JournalSize > 4095)
                return false;
            RPS_LOG(1, "PruneVmRpStores", "VmRpStore [%s] has no RPs and journal size is [%" PRIu64 "]. Skipping.",
                    usage.pVmStore->GetId().c_str(), usage.JournalSize);
            return true;
        },
        [](const VmSpaceUsage&) {},
        &m_FreeSpace, m_FreeMargin, std::move(status));
    if (m_FreeSpace.load() > m_FreeMargin) {
        RPS_LOG(1, "PruneVmRpStores", "Stopped pruning. FreeSpace [%" PRIu64 "] > FreeMargin [%" PRIu64 "]",
                m_FreeSpace.load(), m_FreeMargin);
        return status;
    }
    RPS_LOG(1, "PruneVmRpStores", "Unable to bring the free space [%" PRIu64 "] below margin [%" PRIu64 "]",
            m_FreeSpace.load(), m_FreeMargin);
    status.Set(RPS_NO_SPACE);
    return status;
}
