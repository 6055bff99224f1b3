// Range merges: a chosen run of consecutive chain RPs replaced by one RP at
// the newest of them, which reads exactly as that newest RP read (the newest
// copy of every sector over the range, over what the RPs before the range
// hold). This is how a history thins out without losing what it keeps: the
// RPs that go are folded into the RP after them instead of being deleted.
//
// Where the merged RP goes. A level's journal is append-only and is cut
// from the left in whole files, and a level holds older RPs the higher it
// is. So the merged RP is never written into the middle of a level:
//   - the range's first RP must be the oldest of its level (the range's
//     highest level). When it is not, the RPs before it in that level are
//     first moved up one level, each as an RP of its own (a range merge of
//     one RP), which costs a copy of them but lets the level's journal be
//     cut up to the range's end;
//   - when the range ends in the same level, the merged RP goes to the next
//     level up, behind the older RPs there;
//   - when the range ends in a lower level, it covers the rest of its first
//     level, and the merged RP is appended to that level's own journal,
//     behind its sources. Levels do not pile up from one thinning to the
//     next this way.
// The merged RP never goes to level 0, whose journal the active RP appends
// to.
//
// Crash safety is a merge's: the merged RP is committed (its end marker
// flushed, its record committed) before any source goes, and the sources go
// oldest first. Interrupted before the commit, the merged RP is uncommitted
// and the next open deletes it; after it, the next open recognises the
// sources that are left (OpenDeleteRangeSources) and deletes them, as this
// merge would have. Either way every RP reads as it was written.

#include "ZOZ/RpStore/VmRpStore.h"

#include <algorithm>
#include <cinttypes>
#include <set>

#include <boost/make_shared.hpp>

#include "ZOZ/Platform/KxCrashPoint.h"

namespace {

const char* const kMergeRange = "MergeRange";

}  // namespace

CStatus CVmRpStore::MergeRange(uint64_t fromSeqNum, uint64_t toSeqNum)
{
    if (m_bReadOnly)
        return RefuseReadOnly(kMergeRange);
    CLoggerSetVmRpStore vmContext(m_Id);
    CStatus status;
    int failLine = 0;
    {
        KxMonitorLock lock(m_Monitor);
        for (;;) {
            // Looked at again after every wait, as a prune does: a change
            // reader reads RPs that the merge takes away.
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
            if (m_Readers != 0) {
                status.Set(RPS_BUSY);
                failLine = __LINE__;
                break;
            }
            if (m_Busy == 0)
                break;
            // A running background merge stops at its next group; other
            // maintenance calls finish. The last of them broadcasts.
            m_bStopRequested.store(1);
            m_Monitor.wait();
        }
        if (!status.Ok()) {
            RPS_LOG_FAILURE(kMergeRange, failLine, status,
                            "Cannot merge Rps [%" PRIu64 "] to [%" PRIu64 "]. Readers [%u], Busy [%u].", fromSeqNum,
                            toSeqNum, m_Readers, m_Busy);
            return status;
        }
        ++m_Busy;
    }

    do {
        boost::shared_ptr<CRecoveryPoint> pFrom = GetRp(fromSeqNum);
        boost::shared_ptr<CRecoveryPoint> pTo = GetRp(toSeqNum);
        if (!pFrom || !pTo) {
            status.Set(RPS_NOT_FOUND, 0, "No chain Rp has SeqNum [%" PRIu64 "]", pFrom ? toSeqNum : fromSeqNum);
            failLine = __LINE__;
            break;
        }
        // Chain order is SeqNum order (the open checks it).
        if (fromSeqNum > toSeqNum) {
            status.Set(RPS_INVALID, 0, "Rp [%" PRIu64 "] comes after Rp [%" PRIu64 "]", fromSeqNum, toSeqNum);
            failLine = __LINE__;
            break;
        }
        if (fromSeqNum == toSeqNum)
            break;  // one RP is its own merge

        // A merge writes journal and records before it frees anything: it
        // needs the database's reserve like any write-side operation.
        status = EnsureSpaceReserve(kMergeRange);
        if (!status.Ok())
            break;  // logged by EnsureSpaceReserve

        // The RPs before the range in its first level move up, oldest
        // first, so that the range starts its level.
        const uint32_t firstLevel = pFrom->GetLevel();
        for (;;) {
            boost::shared_ptr<CRecoveryPoint> pOlder;
            {
                KxMonitorLock lock(m_Monitor);
                const auto& rps = m_RpLevels[firstLevel].Rps;
                if (!rps.empty() && rps.begin()->first < fromSeqNum)
                    pOlder = rps.begin()->second;
            }
            if (!pOlder)
                break;
            RPS_LOG(2, kMergeRange, "Moving Rp [%" PRIu64 "] SeqNum [%" PRIu64 "] up from level [%u] before the range",
                    pOlder->GetId(), pOlder->GetSeqNum(), firstLevel);
            status = MergeRangeRps({pOlder}, firstLevel + 1);
            if (!status.Ok()) {
                failLine = __LINE__;
                break;
            }
            KX_CRASH_POINT(KXCP_MERGE_RANGE_AFTER_MOVE_UP);
        }
        if (!status.Ok())
            break;

        // The range in chain order: its first level's RPs from fromSeqNum
        // on, then the lower levels' up to toSeqNum.
        std::vector<boost::shared_ptr<CRecoveryPoint>> sources;
        {
            KxMonitorLock lock(m_Monitor);
            for (size_t level = firstLevel + 1; level-- > 0;) {
                const auto& rps = m_RpLevels[level].Rps;
                for (auto it = rps.lower_bound(fromSeqNum); it != rps.end() && it->first <= toSeqNum; ++it)
                    sources.push_back(it->second);
            }
        }
        const uint32_t targetLevel = pTo->GetLevel() < firstLevel ? firstLevel : firstLevel + 1;
        status = MergeRangeRps(sources, targetLevel);
        if (!status.Ok())
            failLine = __LINE__;
    } while (false);

    ReleaseBusy();
    if (!status.Ok() && failLine != 0)
        RPS_LOG_FAILURE(kMergeRange, failLine, status, "Failed to merge Rps [%" PRIu64 "] to [%" PRIu64 "].",
                        fromSeqNum, toSeqNum);
    return status;
}

CStatus CVmRpStore::MergeRangeRps(const std::vector<boost::shared_ptr<CRecoveryPoint>>& sources,
                                  uint32_t targetLevel)
{
    CStatus status;
    if (sources.empty())
        return status;
    const boost::shared_ptr<CRecoveryPoint>& pFirstRp = sources.front();
    const boost::shared_ptr<CRecoveryPoint>& pLastRp = sources.back();
    if (targetLevel >= MAX_RP_LEVELS) {
        status.Set(RPS_NO_LEVELS, 0, "Level [%u]: at most [%u] levels", targetLevel, MAX_RP_LEVELS);
        RPS_LOG_FAILURE("MergeRangeRps", __LINE__, status, "Failed to merge Rps.");
        return status;
    }
    // A level beyond the merge rules is made as an RP record of it makes it
    // at an open; m_Busy is counted, so no merge holds a level reference.
    status = AddNewRpLevels(static_cast<int32_t>(targetLevel), true);
    if (!status.Ok())
        return status;  // logged by AddNewRpLevels
    {
        KxMonitorLock lock(m_Monitor);
        if (targetLevel > m_MaxLevel)
            m_MaxLevel = targetLevel;
    }

    boost::shared_ptr<CRecoveryPoint> pMerged = boost::make_shared<CRecoveryPoint>();
    CRecoveryPoint::InitArgs args;
    args.pStore = this;
    args.pJournal = GetLevelJournal(targetLevel);
    args.RpRec.Id = GetNewRpId();
    args.RpRec.Level = targetLevel;
    args.RpRec.PrevSeqNum = pFirstRp->GetPrevSeqNum();
    args.pCounters = &m_Counters;
    status = pMerged->Initialize(args);
    if (status.Ok())
        status = pMerged->Create();
    if (!status.Ok()) {
        // Create undid what it did; the sources are untouched.
        RPS_LOG_FAILURE("MergeRangeRps", __LINE__, status, "Failed to create the merged Rp.");
        return status;
    }

    int failLine = 0;
    do {
        // Newest first: a sector already in the merged RP is never copied
        // again, so every sector keeps the copy of the newest RP holding it.
        uint64_t interval = 0;
        for (auto it = sources.rbegin(); it != sources.rend(); ++it) {
            const boost::shared_ptr<CRecoveryPoint>& pRp = *it;
            RPS_LOG(2, "MergeRangeRps",
                    "Merging Rp [%" PRIu64 "] SeqNum [%" PRIu64 "] Level [%u] into Rp [%" PRIu64 "] Level [%u]",
                    pRp->GetId(), pRp->GetSeqNum(), pRp->GetLevel(), pMerged->GetId(), targetLevel);
            status = pMerged->Merge(pRp.get());
            if (!status.Ok()) {
                failLine = __LINE__;
                break;
            }
            interval += pRp->GetInterval();
        }
        if (!status.Ok())
            break;
        KX_CRASH_POINT(KXCP_MERGE_RANGE_AFTER_SOURCES_MERGED);

        // The merged RP is the newest source as far as anyone can tell: its
        // numbers, time and flags, snap point included.
        CRecoveryPoint::CommitArgs commitArgs;
        commitArgs.SeqNum = pLastRp->GetSeqNum();
        commitArgs.Time = pLastRp->GetTime();
        commitArgs.Interval = interval;
        commitArgs.IsConsistent = pLastRp->IsConsistent();
        commitArgs.IsSnap = pLastRp->IsSnapPoint();
        commitArgs.IsCheckPt = false;
        // Saves the merged clusters into the target level's journal and
        // flushes it before the record says committed.
        status = pMerged->Commit(commitArgs);
        if (!status.Ok())
            failLine = __LINE__;
    } while (false);

    if (!status.Ok()) {
        // The sources stay as they were; the merged RP's records and its
        // part of the target level's journal go.
        CStatus deleteStatus = pMerged->Delete();
        RPS_LOG_FAILURE("MergeRangeRps", failLine, status, "Failed to merge Rps into Rp [%" PRIu64 "].",
                        pMerged->GetId());
        if (!deleteStatus.Ok()) {
            // Left in the target level, it would lie under the next RP
            // there: only the next open can remove it safely.
            KxMonitorLock lock(m_Monitor);
            m_State.store(VMSTORE_STATE_FAILED);
            RPS_LOG_FAILURE("MergeRangeRps", __LINE__, deleteStatus,
                            "Failed to remove the unfinished merged Rp [%" PRIu64 "]; the VmRpStore refuses work "
                            "until it is reopened.",
                            pMerged->GetId());
        }
        return status;
    }

    // The merged RP is committed; every source is still there.
    KX_CRASH_POINT(KXCP_MERGE_RANGE_AFTER_COMMIT);
    // The chain changes in one step under the monitor: the sources leave it
    // and the merged RP takes their place, so that no walk of the chain ever
    // meets both (in its own level the merged RP would follow a source
    // that it does not continue).
    {
        KxMonitorLock lock(m_Monitor);
        DetachRps(sources);
        InsertRp(pMerged);
        ResetOldestRpTime();
    }
    RPS_LOG(2, "MergeRangeRps",
            "Committed merged Rp [%" PRIu64 "] of [%zu] Rps, SeqNum [%" PRIu64 "] PrevSeqNum [%" PRIu64
            "] Level [%u] Size [%lld]",
            pMerged->GetId(), sources.size(), pMerged->GetSeqNum(), pMerged->GetPrevSeqNum(), targetLevel,
            static_cast<long long>(pMerged->GetSize()));

    // Oldest first: each deletion cuts its level's journal up to the RP's
    // end marker, and the merged RP's own range lies behind every source of
    // its level. The newest source goes last: the next open recognises
    // what is left by it (OpenDeleteRangeSources), so a failed deletion
    // stops the rest. They are out of the chain all the same, and what of
    // them remains on disk is removed at the next open.
    for (const boost::shared_ptr<CRecoveryPoint>& pRp : sources) {
        CStatus deleteStatus = DeleteRp(pRp, true);
        if (!deleteStatus.Ok()) {
            RPS_LOG(1, "MergeRangeRps",
                    "Error deleting merged source Rp [%" PRIu64 "]; the next open deletes it and those after it. "
                    "Status [%s]",
                    pRp->GetId(), deleteStatus.ToStr().c_str());
            break;
        }
        KX_CRASH_POINT(KXCP_MERGE_RANGE_BETWEEN_SOURCE_DELETIONS);
    }
    return CStatus();
}

void CVmRpStore::DetachRps(const std::vector<boost::shared_ptr<CRecoveryPoint>>& rps)
{
    KxMonitorLock lock(m_Monitor);
    for (const boost::shared_ptr<CRecoveryPoint>& pRp : rps) {
        uint32_t level = pRp->GetLevel();
        if (level < m_RpLevels.size()) {
            auto it = m_RpLevels[level].Rps.find(pRp->GetSeqNum());
            if (it != m_RpLevels[level].Rps.end() && it->second == pRp)
                m_RpLevels[level].Rps.erase(it);
        }
        auto snap = m_SnapRps.find(pRp->GetSeqNum());
        if (snap != m_SnapRps.end() && snap->second == pRp)
            m_SnapRps.erase(snap);
    }
}

void CVmRpStore::ResetOldestRpTime()
{
    KxMonitorLock lock(m_Monitor);
    boost::shared_ptr<CRecoveryPoint> pOldest = GetOldestRp();
    m_OldestRpTime = pOldest ? pOldest->GetTime() : 0;
}

CStatus CVmRpStore::OpenDeleteRangeSources(uint32_t* pNumRps, uint32_t* pNumSnapRps, uint32_t* pNumConsistentRps,
                                           int* pFailLine)
{
    // A merged RP R continues the RP before its first source and takes the
    // SeqNum of its newest source, which lies on a lower level than R and
    // is deleted last. So while any source is left, an RP of a lower level
    // with R's SeqNum and a lower id is there too; then every RP whose
    // SeqNum lies in (R's PrevSeqNum, R's SeqNum], on R's level or below,
    // with a lower id (the merged RP was made after its sources), is a
    // source that the merge had not deleted yet. An intact chain holds no
    // two RPs of one SeqNum, and a damaged PrevSeqNum alone is not taken
    // for a merge: the chain check refuses it.
    std::vector<boost::shared_ptr<CRecoveryPoint>> sources;
    {
        KxMonitorLock lock(m_Monitor);
        std::set<const CRecoveryPoint*> seen;
        for (size_t level = m_RpLevels.size(); level-- > 0;) {
            for (const auto& entry : m_RpLevels[level].Rps) {
                const boost::shared_ptr<CRecoveryPoint>& pMerged = entry.second;
                bool newestSourceLeft = false;
                for (size_t lower = 0; lower < level && !newestSourceLeft; ++lower) {
                    auto found = m_RpLevels[lower].Rps.find(pMerged->GetSeqNum());
                    newestSourceLeft = found != m_RpLevels[lower].Rps.end() &&
                                       found->second->GetId() < pMerged->GetId();
                }
                if (!newestSourceLeft)
                    continue;
                for (size_t lower = level + 1; lower-- > 0;) {
                    const auto& rps = m_RpLevels[lower].Rps;
                    for (auto it = rps.upper_bound(pMerged->GetPrevSeqNum());
                         it != rps.end() && it->first <= pMerged->GetSeqNum(); ++it) {
                        const boost::shared_ptr<CRecoveryPoint>& pSource = it->second;
                        if (pSource == pMerged || pSource->GetId() >= pMerged->GetId())
                            continue;
                        if (seen.insert(pSource.get()).second)
                            sources.push_back(pSource);
                    }
                }
            }
        }
        // Out of the chain together, before any deletion walks it.
        DetachRps(sources);
    }
    if (sources.empty())
        return CStatus();

    // Chain order, as the merge deletes them: the higher level first.
    std::stable_sort(sources.begin(), sources.end(),
                     [](const boost::shared_ptr<CRecoveryPoint>& a, const boost::shared_ptr<CRecoveryPoint>& b) {
                         if (a->GetLevel() != b->GetLevel())
                             return a->GetLevel() > b->GetLevel();
                         return a->GetSeqNum() < b->GetSeqNum();
                     });
    for (const boost::shared_ptr<CRecoveryPoint>& pSource : sources) {
        RPS_LOG(1, "Open", "%s Rp [%" PRIu64 "] Level [%u] SeqNum [%" PRIu64 "], merged into a range's Rp",
                m_bReadOnly ? "Leaving out" : "Deleting", pSource->GetId(), pSource->GetLevel(),
                pSource->GetSeqNum());
        bool snap = pSource->IsSnapPoint();
        bool consistent = pSource->IsConsistent();
        // A reader only leaves it out: the writer deletes it (or its next
        // open does).
        CStatus status = m_bReadOnly ? pSource->Close() : DeleteRp(pSource, true);
        if (!status.Ok()) {
            *pFailLine = __LINE__;
            return status;
        }
        --*pNumRps;
        if (snap)
            --*pNumSnapRps;
        if (consistent)
            --*pNumConsistentRps;
    }
    ResetOldestRpTime();
    return CStatus();
}
