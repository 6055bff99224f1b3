// Background merging: old RPs of a level are replaced, group by group, by
// one coarser RP on the next level that holds the newest copy of every
// sector of the group and covers the group's whole time span.
//
// A merge runs as one work item on the owner's work pool, never on the
// caller's thread. It is counted in m_Busy from its start to its end, which
// keeps snap-list updates, deletions, prunes and new change readers out; it
// refuses to start while a reader or a maintenance call is active. It holds
// m_Monitor only while it looks at a level's map and releases it while a
// group is merged, so the write path goes on cutting RPs into level 0.
//
// Crash safety: the merged RP is committed (its EndRp flushed, its record
// committed) before any RP of its group is deleted, and the group is deleted
// oldest first. Interrupted before the commit, the merged RP is uncommitted
// and Open deletes it; interrupted after it, Open deletes the group's RPs
// that are left, as this merge would have.

#include "ZOZ/RpStore/VmRpStore.h"

#include <cinttypes>

#include <boost/make_shared.hpp>

#include "ZOZ/Platform/KxClock.h"
#include "ZOZ/Platform/KxCrashPoint.h"

void CVmRpStore::ScheduleMerge()
{
    KxMonitorLock lock(m_Monitor);
    if (!m_bOpen.load() || !m_bMergeEnabled.load() || m_bMergeRunning || m_Readers != 0 || m_RpLevels.empty())
        return;
    // Both times cut to 32 bits: the difference stays right across a wrap of
    // the low bits.
    uint32_t now = static_cast<uint32_t>(KxWallClockSeconds());
    uint32_t since = now - static_cast<uint32_t>(m_LastMergeTime);
    if (since < m_RpLevels[0].RpInterval)
        return;

    // The work item keeps the store alive until its merge has ended; a
    // store not held by shared pointers cannot be kept so and is not merged
    // in the background.
    boost::shared_ptr<CVmRpStore> pSelf = weak_from_this().lock();
    boost::shared_ptr<void> hold;
    CVmRpStoreOwner* pOwner = LockOwner(&hold);
    if (!pSelf || pOwner == nullptr) {
        CStatus status;
        status.Set(RPS_INVALID_STATE, 0, "No work pool to merge VmRpStore [%s] on", m_Id.c_str());
        RPS_LOG_FAILURE("ScheduleMerge", __LINE__, status, "Failed to schedule a merge.");
        return;
    }
    MergeReq* pReq = new MergeReq;
    pReq->pStore = pSelf;
    if (!pOwner->ScheduleWork(&CVmRpStore::MergeStatic, pReq)) {
        delete pReq;
        CStatus status;
        status.Set(RPS_FAILED, 0, "The work pool refused the merge of VmRpStore [%s]", m_Id.c_str());
        RPS_LOG_FAILURE("ScheduleMerge", __LINE__, status, "Failed to schedule a merge.");
        return;
    }
    // Set under the monitor that the work item needs before it can look at
    // the flag, so it always finds it set.
    m_bMergeRunning = true;
    RPS_LOG(3, "ScheduleMerge", "Scheduled a merge. Seconds since the last one [%u]", since);
}

void* CVmRpStore::MergeStatic(void* pArg)
{
    MergeReq* pReq = static_cast<MergeReq*>(pArg);
    // A pool thread that already carries a context (the owner may install
    // one) keeps it; only a context registered here is taken away again.
    CLogger* pLogger = CLogger::Get();
    bool registered = pLogger->GetLogContext() == nullptr;
    if (registered)
        pLogger->RegisterThread();
    {
        CLoggerSetRpStore storeContext(pReq->pStore->GetRpStoreId());
        CStatus status = pReq->pStore->RunMerge();  // result dropped: the merge logged how it ended
    }
    // The last reference to the store may go here.
    delete pReq;
    if (registered)
        pLogger->UnRegisterThread();
    return nullptr;
}

CStatus CVmRpStore::Merge()
{
    if (m_bReadOnly)
        return RefuseReadOnly("Merge");
    {
        KxMonitorLock lock(m_Monitor);
        if (m_bMergeRunning) {
            // A merge is scheduled or running; only one runs at a time.
            CStatus status(RPS_BUSY);
            RPS_LOG_FAILURE("Merge", __LINE__, status, "Cannot merge RPs of VmRpStore [%s].", m_Id.c_str());
            return status;
        }
        m_bMergeRunning = true;
    }
    return RunMerge();
}

CStatus CVmRpStore::RunMerge()
{
    CLoggerSetVmRpStore vmContext(m_Id);
    CStatus status;
    uint32_t maxLevel = 0;
    {
        KxMonitorLock lock(m_Monitor);
        int failLine = 0;
        if (!m_bOpen.load()) {
            status.Set(RPS_NOT_OPEN);
            failLine = __LINE__;
        } else if (m_MaxLevel == 0) {
            RPS_LOG(1, "Merge", "No additional levels defined for RPs to merge.");
            status.Set(RPS_NO_LEVELS);
        } else if (m_Readers != 0 || m_Busy != 0) {
            status.Set(RPS_BUSY);
            failLine = __LINE__;
        }
        if (!status.Ok()) {
            if (failLine != 0)
                RPS_LOG_FAILURE("Merge", failLine, status, "Cannot merge RPs. Readers [%u], Busy [%u].", m_Readers,
                                m_Busy);
            m_bStopRequested.store(0);
            m_bMergeRunning = false;
            return status;
        }
        ++m_Busy;
        // Levels and m_MaxLevel change only while m_Busy is 0.
        maxLevel = m_MaxLevel;
    }

    bool allLevels = true;
    // A merge writes journal and records before it frees anything: it needs
    // the database's reserve like any write-side operation.
    status = EnsureSpaceReserve("Merge");
    if (!status.Ok()) {
        maxLevel = 0;  // logged by EnsureSpaceReserve
        allLevels = false;  // due again at once
    }
    for (uint32_t level = 0; level < maxLevel; ++level) {
        RpLevel* pLevel = nullptr;
        {
            KxMonitorLock lock(m_Monitor);
            pLevel = &m_RpLevels[level];
        }
        status = ElevateRps(*pLevel);
        if (!status.Ok()) {
            RPS_LOG(1, "Merge", "Merge RP stopped, level [%d], Status [%s]", static_cast<int>(level),
                    status.ToStr().c_str());
            allLevels = false;
            break;
        }
    }

    KxMonitorLock lock(m_Monitor);
    // Only a merge that went through every level moves the next one out by
    // level 0's interval; a stopped or failed one is due again at once.
    if (allLevels)
        m_LastMergeTime = KxWallClockSeconds();
    m_bStopRequested.store(0);
    m_bMergeRunning = false;
    if (--m_Busy == 0)
        m_Monitor.broadcast();
    return status;
}

CStatus CVmRpStore::ElevateRps(RpLevel& level)
{
    const uint32_t levelNum = level.LevelNum;
    const uint32_t target = GetLevelInterval(levelNum + 1);

    for (;;) {
        // The walk starts at the oldest RP every time: the map changed while
        // the previous group was merged without the monitor.
        std::list<boost::shared_ptr<CRecoveryPoint>> group;
        uint64_t sum = 0;
        bool complete = false;
        {
            KxMonitorLock lock(m_Monitor);
            for (const auto& entry : level.Rps) {
                const boost::shared_ptr<CRecoveryPoint>& pRp = entry.second;
                uint64_t now = KxWallClockSeconds();
                // An RP stamped later than now (the source's clock runs
                // ahead) is as young as an RP can be, not very old.
                uint64_t age = now > pRp->GetTime() ? now - pRp->GetTime() : 0;
                if (age <= level.RpAge)
                    break;  // this and every newer RP are too young; a partial group waits
                if (m_bStopRequested.load() != 0)
                    return CStatus(RPS_STOPPED);
                sum += pRp->GetInterval();
                group.push_back(pRp);
                // A consistent RP ends its group early, so that every
                // consistent point survives as the end of a merged RP.
                if (sum >= target || pRp->IsConsistent()) {
                    complete = true;
                    break;
                }
            }
        }
        if (!complete)
            return CStatus();

        CStatus status = MergeRps(group);
        if (!status.Ok()) {
            RPS_LOG_FAILURE("ElevateRps", __LINE__, status, "Failed to elevate RPs of level [%d] to level [%d],",
                            static_cast<int>(levelNum), static_cast<int>(levelNum + 1));
            return status;
        }
        RPS_LOG(2, "ElevateRps", "Elevated [%llu] RPs from level [%d] Interval [%llu] to level [%d] Interval [%llu]",
                static_cast<unsigned long long>(group.size()), static_cast<int>(levelNum),
                static_cast<unsigned long long>(sum), static_cast<int>(levelNum + 1),
                static_cast<unsigned long long>(target));
    }
}

CStatus CVmRpStore::MergeRps(const std::list<boost::shared_ptr<CRecoveryPoint>>& group)
{
    if (group.empty())
        return CStatus();
    const boost::shared_ptr<CRecoveryPoint>& pFirstRp = group.front();
    const boost::shared_ptr<CRecoveryPoint>& pLastRp = group.back();
    KXASSERT(pFirstRp->GetLevel () == pLastRp->GetLevel ());
    const uint32_t newLevel = pFirstRp->GetLevel() + 1;
    CJournal* pJournal = GetLevelJournal(newLevel);

    CStatus status;
    int failLine = 0;
    if (pJournal == nullptr) {
        status.Set(RPS_NO_LEVELS, 0, "Level [%u] does not exist", newLevel);
        RPS_LOG_FAILURE("MergeRps", __LINE__, status, "Failed to merge RPs.");
        return status;
    }

    boost::shared_ptr<CRecoveryPoint> pMerged = boost::make_shared<CRecoveryPoint>();
    CRecoveryPoint::InitArgs args;
    args.pStore = this;
    args.pJournal = pJournal;
    args.RpRec.Id = GetNewRpId();
    args.RpRec.Level = newLevel;
    args.RpRec.PrevSeqNum = pFirstRp->GetPrevSeqNum();
    args.pCounters = &m_Counters;
    status = pMerged->Initialize(args);
    if (status.Ok())
        status = pMerged->Create();
    if (!status.Ok()) {
        // Create undid what it did; the group is untouched.
        RPS_LOG_FAILURE("MergeRps", __LINE__, status, "Failed to create the merged Rp.");
        return status;
    }

    do {
        // Newest first: a sector already in the merged RP is never copied
        // again, so every sector keeps the copy of the newest RP holding it.
        uint64_t interval = 0;
        for (auto it = group.rbegin(); it != group.rend(); ++it) {
            const boost::shared_ptr<CRecoveryPoint>& pRp = *it;
            RPS_LOG(2, "MergeRps",
                    "Merging Rp [%" PRIu64 "], Size [%lld / %lld], Level [%d], Time [%" PRIu64 "] into Rp [%" PRIu64
                    "], Level [%d]",
                    pRp->GetId(), static_cast<long long>(pRp->GetSize()), static_cast<long long>(pRp->GetWastedSize()),
                    static_cast<int>(pRp->GetLevel()), pRp->GetTime(), pMerged->GetId(), static_cast<int>(newLevel));
            status = pMerged->Merge(pRp.get());
            if (!status.Ok()) {
                failLine = __LINE__;
                break;
            }
            interval += pRp->GetInterval();
        }
        if (!status.Ok())
            break;

        RPS_LOG(2, "MergeRps", "Committing Merged Rp [%" PRIu64 "].", pMerged->GetId());
        CRecoveryPoint::CommitArgs commitArgs;
        commitArgs.SeqNum = pLastRp->GetSeqNum();
        commitArgs.Time = pLastRp->GetTime();
        commitArgs.Interval = interval;
        commitArgs.IsConsistent = pLastRp->IsConsistent();
        commitArgs.IsSnap = false;
        commitArgs.IsCheckPt = false;
        // Saves the merged clusters into the next level's journal and flushes
        // it before the record says committed.
        status = pMerged->Commit(commitArgs);
        if (!status.Ok())
            failLine = __LINE__;
    } while (false);

    if (!status.Ok()) {
        // The group stays as it was; the merged RP's records and its part of
        // the next level's journal go.
        CStatus deleteStatus = pMerged->Delete();
        RPS_LOG_FAILURE("MergeRps", failLine, status, "Failed to merge RPs into Rp [%" PRIu64 "].", pMerged->GetId());
        if (!deleteStatus.Ok()) {
            // Left in the next level, it would lie under the next merge's
            // RP there: only the next open can remove it safely.
            KxMonitorLock lock(m_Monitor);
            m_State.store(VMSTORE_STATE_FAILED);
            RPS_LOG_FAILURE("MergeRps", __LINE__, deleteStatus,
                            "Failed to remove the unfinished merged Rp [%" PRIu64 "]; the VmRpStore refuses work "
                            "until it is reopened.",
                            pMerged->GetId());
        }
        return status;
    }

    // The merged RP is committed; every source is still there.
    KX_CRASH_POINT(KXCP_MERGE_AFTER_COMMIT);
    InsertRp(pMerged);
    RPS_LOG(2, "MergeRps",
            "Committed Merged Rp [%" PRIu64 "] Size [%lld / %lld] Interval [%" PRIu64 "] Level [%d] Time [%" PRIu64 "]",
            pMerged->GetId(), static_cast<long long>(pMerged->GetSize()),
            static_cast<long long>(pMerged->GetWastedSize()), pMerged->GetInterval(), static_cast<int>(newLevel),
            pMerged->GetTime());

    // Oldest first: each deletion cuts the level's journal up to the RP's
    // end marker. A failed one is out of the chain all the same, and what of
    // it remains on disk is removed at the next open.
    for (const boost::shared_ptr<CRecoveryPoint>& pRp : group) {
        CStatus deleteStatus = DeleteRp(pRp, true);
        if (!deleteStatus.Ok())
            RPS_LOG(1, "MergeRps", "Error deleting Rp. Ignoring. Status [%s]", deleteStatus.ToStr().c_str());
        KX_CRASH_POINT(KXCP_MERGE_BETWEEN_SOURCE_DELETIONS);
    }
    return CStatus();
}

bool CVmRpStore::isMergeRunning()
{
    KxMonitorLock lock(m_Monitor);
    return m_bOpen.load() && m_bMergeRunning;
}

uint64_t CVmRpStore::GetLastMergeTime()
{
    KxMonitorLock lock(m_Monitor);
    return m_LastMergeTime;
}
