// The metadata database's batched transactions, its idle commits and the
// maintenance that needs the transaction state: vacuum and clear.
//
// One SQLite transaction, the standing transaction, is open at all times.
// Its hold counts as one participant until an idle commit (a pass of the
// process's commit pool) releases it;
// callers bracket their changes with Begin and Commit (or Abort) and join it
// as further participants; whoever leaves last ends it (COMMIT, or ROLLBACK
// when a participant aborted) and begins the next one. Everything here runs
// under m_Monitor.
//
// A transaction that cannot be committed (the file system is full, an I/O
// error) is rolled back, and so is one that a participant aborted; the next
// standing transaction begins at once and the database stays usable. What
// the rolled-back transaction held is lost, the single record writes of the
// standing transaction included: m_LostTxns counts such ends, so that the
// owner of records written into the standing transaction (the active RP)
// can tell that some of them are gone before it commits on top of them.
// Only a rollback that fails leaves the failed state.
#include "ZOZ/RpStore/VmRpStoreDb.h"

#include "ZOZ/Platform/KxBase.h"
#include "ZOZ/Platform/KxCrashPoint.h"

namespace {

uint64_t EpochSeconds()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace

uint64_t CVmRpStoreDb::AgeMs(const TxnArea& txn) const
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - txn.StartSteady)
            .count());
}

// ---------------------------------------------------------------------------
// Begin

CStatus CVmRpStoreDb::StartStandingTxnLocked()
{
    TxnPtr txn(new TxnArea);
    txn->Participants = 1;  // the hold
    txn->StartTime = EpochSeconds();
    txn->StartSteady = std::chrono::steady_clock::now();
    m_pCurTxn = txn;
    int failLine = 0;
    CStatus status = ExecCommand(SQL_BEGIN_TXN, CCounters::DB_BEGIN, &failLine);
    if (!status.Ok()) {
        m_pCurTxn.reset();
        m_bTxnHold = false;
        RPS_LOG_FAILURE("Begin", failLine, status, "Failed to begin transaction.");
        return status;
    }
    txn->Serial = ++m_TxnSerial;
    m_bTxnHold = true;
    m_bSqlTxnOpen.store(true);
    m_bDoomed.store(false);
    return status;
}

bool CVmRpStoreDb::InSqlTxn()
{
    try {
        return m_Db.IsOpen() && !m_Db.IsAutoCommit();
    } catch (const CSQLite3Exception&) {
        return false;  // closed meanwhile: no transaction is open on it
    }
}

CStatus CVmRpStoreDb::RollBackLocked(int* pFailLine)
{
    m_LostTxns.fetch_add(1);
    CStatus status;
    // SQLite rolls a transaction back by itself after a failed COMMIT and
    // after some failed statements; a ROLLBACK then has nothing to end.
    if (InSqlTxn())
        status = ExecCommand(SQL_ROLLBACK_TXN, CCounters::DB_COMMIT, pFailLine);
    if (!status.Ok() && InSqlTxn())
        return status;  // still inside it: the caller fails the database
    m_bSqlTxnOpen.store(false);
    m_bRolledBackBehind.store(false);
    m_bDoomed.store(false);
    return CStatus();
}

CStatus CVmRpStoreDb::Begin()
{
    if (m_bReadOnly)
        return RefuseReadOnly("Begin");
    KxMonitorLock lock(m_Monitor);
    CStatus status;
    int failLine = 0;
    for (;;) {
        if (m_State.load() == DB_STATE_FAILED || !m_Db.IsOpen()) {
            status.Set(RPS_INVALID_STATE);
            failLine = __LINE__;
            break;
        }
        if (!m_pCurTxn) {
            // Create: the new transaction is the standing one, with its hold.
            // In steady operation only the first idle pass, the end of
            // a commit and a vacuum get here. A caller gets here only after
            // the beginning of the next standing transaction failed; it then
            // also joins what it created, so that its Commit or Abort finds
            // its own entry like any participant's.
            status = StartStandingTxnLocked();
            if (!status.Ok())
                return status;  // logged by StartStandingTxnLocked
            if (!m_IdleCommits.IsCurrentThread()) {
                m_pCurTxn->Threads[KxThread::getCurrentThreadID()] = 1;
                ++m_pCurTxn->Participants;
            }
            return status;
        }
        if (m_IdleCommits.IsCurrentThread())
            return status;  // the idle commit never takes part; it only holds
        KxThreadId self = KxThread::getCurrentThreadID();
        TxnPtr txn = m_pCurTxn;
        std::map<KxThreadId, uint32_t>::iterator entry = txn->Threads.find(self);
        if (entry == txn->Threads.end()) {
            // A newcomer waits for the end of a transaction that is doomed
            // (its work would only be rolled back with it) and of one so old
            // that a stream of overlapping newcomers must not keep it open
            // for ever, and joins the next.
            bool doomed = txn->Abort || m_bRolledBackBehind.load();
            if (doomed && m_bTxnHold && txn->Participants == 1) {
                // Only the hold is left in it (SQLite rolled it back under a
                // single record write): it ends now rather than at the next
                // idle commit.
                m_bTxnHold = false;
                --txn->Participants;
                int endLine = 0;
                CStatus ended = FinishLocked(txn, true, false, &endLine);  // result ignored: aborted as it must be
                continue;
            }
            if (doomed || AgeMs(*txn) > uint64_t(m_MaxJoinAgeS) * 1000) {
                ++txn->Waiters;
                while (!txn->Done)
                    m_Monitor.wait();
                continue;
            }
            entry = txn->Threads.insert(std::make_pair(self, 0u)).first;
            ++txn->Participants;
        }
        ++entry->second;
        return status;
    }
    RPS_LOG_FAILURE("Begin", failLine, status, "Failed to begin transaction.");
    return status;
}

// ---------------------------------------------------------------------------
// Commit and abort

void CVmRpStoreDb::EndTxnLocked(const TxnPtr& txn, const CStatus& status)
{
    txn->Status = status.Clone();
    txn->Done = true;
    if (m_pCurTxn == txn) {
        m_pCurTxn.reset();
        m_bTxnHold = false;
    }
    m_Monitor.broadcast();
}

CStatus CVmRpStoreDb::FinishLocked(const TxnPtr& txn, bool bBeginNext, bool bDurable, int* pFailLine)
{
    // Only the hold, if still counted, is left in the transaction.
    CStatus status;
    bool committed = false;
    if (txn->Abort || m_bRolledBackBehind.load()) {
        status.Set(RPS_TXN_ABORTED);
    } else {
        KX_CRASH_POINT(KXCP_DB_COMMIT_BEFORE);
        status = ExecCommand(SQL_COMMIT_TXN, CCounters::DB_COMMIT, pFailLine);
        committed = status.Ok();
        if (committed)
            m_bSqlTxnOpen.store(false);
        // Under NORMAL a commit reaches the write-ahead log without a sync.
        // A bracket's commit is what an RP cut, a checkpoint, a deletion or a
        // merge returns on, after its journal steps were flushed: it syncs
        // the log, which makes this commit and every earlier one in it
        // durable before the caller is told. The standing transaction's idle
        // commits stay unsynced; what a power loss takes of them belongs to
        // the active RP past its last checkpoint, which the next open rolls
        // back anyway. A sync that fails leaves the commit in the log, not
        // known to be durable: the caller fails, nothing is rolled back.
        if (committed && bDurable && m_Synchronous == 1)
            status = SyncLog(pFailLine);
    }
    if (!committed) {
        // Aborted, or the commit failed: nothing of the transaction stays.
        int rollbackLine = 0;
        CStatus rolledBack = RollBackLocked(&rollbackLine);
        if (!rolledBack.Ok()) {
            // The connection is stuck inside the transaction: the database
            // cannot go on.
            SetFailed();
            RPS_LOG_FAILURE("Commit", rollbackLine, rolledBack,
                            "Failed to roll back the transaction; the database refuses further work.");
            EndTxnLocked(txn, rolledBack);
            *pFailLine = 0;
            return rolledBack;
        }
    }
    if (committed && status.Ok())
        KX_CRASH_POINT(KXCP_DB_COMMIT_AFTER);  // committed, no participant told yet
    EndTxnLocked(txn, status);
    if (!bBeginNext)
        return status;
    CStatus started = StartStandingTxnLocked();
    if (!started.Ok() && status.Ok()) {
        *pFailLine = 0;  // logged by StartStandingTxnLocked
        return started;
    }
    // A failed start is logged; the next Begin or idle pass tries again.
    return status;
}

CStatus CVmRpStoreDb::Commit()
{
    if (m_bReadOnly)
        return RefuseReadOnly("Commit");
    KxMonitorLock lock(m_Monitor);
    CStatus status;
    int failLine = 0;
    TxnPtr txn = m_pCurTxn;
    if (!txn) {
        status.Set(RPS_FAILED);
        failLine = __LINE__;
    } else if (m_IdleCommits.IsCurrentThread()) {
        // The idle commit: release the hold of a transaction old enough.
        if (!m_bTxnHold || AgeMs(*txn) < uint64_t(m_CommitIntervalS) * 1000)
            return status;
        m_bTxnHold = false;
        if (--txn->Participants > 0)
            return status;  // the last participant to leave finishes it
        status = FinishLocked(txn, true, false, &failLine);
    } else {
        std::map<KxThreadId, uint32_t>::iterator entry = txn->Threads.find(KxThread::getCurrentThreadID());
        if (entry == txn->Threads.end()) {
            // The caller has no part in this transaction.
            status.Set(RPS_FAILED);
            failLine = __LINE__;
        } else if (--entry->second > 0) {
            return status;  // nested: only the outermost Commit counts
        } else {
            txn->Threads.erase(entry);
            --txn->Participants;
            if (txn->Participants == 0 || (txn->Participants == 1 && m_bTxnHold)) {
                status = FinishLocked(txn, true, true, &failLine);
            } else {
                // Others are still inside: the last of them ends the
                // transaction; its result is ours.
                ++txn->Waiters;
                while (!txn->Done)
                    m_Monitor.wait();
                return txn->Status.Clone();
            }
        }
    }
    if (!status.Ok() && failLine != 0)
        RPS_LOG_FAILURE("Commit", failLine, status, "Failed to commit transaction.");
    return status;
}

CStatus CVmRpStoreDb::Abort()
{
    if (m_bReadOnly)
        return RefuseReadOnly("Abort");
    KxMonitorLock lock(m_Monitor);
    TxnPtr txn = m_pCurTxn;
    if (!txn)
        return CStatus(RPS_NO_TRANSACTION);
    std::map<KxThreadId, uint32_t>::iterator entry = txn->Threads.find(KxThread::getCurrentThreadID());
    if (entry == txn->Threads.end())
        return CStatus(RPS_NO_TRANSACTION);  // the caller is inside no transaction

    // The transaction is doomed from here on: record writes are refused
    // until it has ended, and newcomers wait for its end and join the next
    // one, so that their work does not land in it only to be rolled back.
    txn->Abort = true;
    m_bDoomed.store(true);
    if (--entry->second > 0)
        return CStatus();  // nested: the outer bracket still ends it
    txn->Threads.erase(entry);
    --txn->Participants;
    if (txn->Participants != 0 && !(txn->Participants == 1 && m_bTxnHold))
        return CStatus();  // the last participant's Commit rolls it back

    int failLine = 0;
    CStatus status = FinishLocked(txn, true, false, &failLine);
    if (status.GetCode() == RPS_TXN_ABORTED)
        return CStatus();  // rolled back, as asked
    if (!status.Ok() && failLine != 0)
        RPS_LOG_FAILURE("Abort", failLine, status, "Failed to roll back transaction.");
    return status;
}

CStatus CVmRpStoreDb::CommitAtCloseLocked(int* pFailLine)
{
    TxnPtr txn = m_pCurTxn;
    CStatus status;
    if (!txn)
        return status;
    int32_t hold = m_bTxnHold ? 1 : 0;
    if (IsOk() && !txn->Abort && txn->Participants == hold) {
        // Only the standing transaction is open: what single record writes,
        // properties and VM configurations put into it since the last commit
        // is kept. Recovery already copes with records that point past the
        // journal's last end marker.
        // Unsynced under NORMAL: closing the last connection checkpoints the
        // log, which syncs it first.
        status = FinishLocked(txn, false, false, pFailLine);
        if (!status.Ok())
            RPS_LOG_FAILURE("Close", *pFailLine, status, "Failed to commit the transaction at close.");
        return status;
    }
    if (IsOk() && txn->Participants > hold) {
        // A bracket that has not ended cannot be committed halfway; closing
        // the connection rolls it back.
        status.Set(RPS_BUSY);
        RPS_LOG_FAILURE("Close", __LINE__, status,
                        "Cannot commit the transaction at close: [%d] callers are still inside it.",
                        static_cast<int>(txn->Participants - hold));
        SetFailed();
    }
    // Waiters must not wait for a transaction that will never end.
    CStatus ended(txn->Abort ? RPS_TXN_ABORTED : RPS_INVALID_STATE);
    EndTxnLocked(txn, ended);
    return status;
}

// ---------------------------------------------------------------------------
// Maintenance

CStatus CVmRpStoreDb::Vacuum()
{
    if (m_bReadOnly)
        return RefuseReadOnly("Vacuum");
    RPS_LOG(1, "Vacuum", "Going to vacuum the database");
    KxMonitorLock lock(m_Monitor);
    CStatus status;
    int failLine = 0;
    if (!IsOk()) {
        status.Set(RPS_INVALID_STATE);
        RPS_LOG_FAILURE("Vacuum", __LINE__, status, "Cannot vacuum the database.");
        return status;
    }
    KXASSERT(m_pCurTxn != NULL);
    TxnPtr txn = m_pCurTxn;
    if (txn) {
        // Someone besides the hold is inside: a bracket must not be cut.
        if (txn->Participants != (m_bTxnHold ? 1 : 0))
            return CStatus(RPS_BUSY);
        // VACUUM cannot run inside a transaction: end the standing one.
        status = FinishLocked(txn, false, true, &failLine);
    }
    if (status.Ok())
        status = ExecCommand(SQL_VACUUM, CCounters::DB_VACUUM, &failLine);
    // A VACUUM that fails (it needs room for a copy of the database) leaves
    // the file as it was; the database goes on either way.
    CStatus started = m_pCurTxn ? CStatus() : StartStandingTxnLocked();
    if (status.Ok() && !started.Ok()) {
        status = started;
        failLine = __LINE__;
    }
    if (!status.Ok()) {
        RPS_LOG_FAILURE("Vacuum", failLine, status, "Cannot vacuum the database.");
        return status;
    }
    RPS_LOG(1, "Vacuum", "Done vacuuming the database.");
    return status;
}

CStatus CVmRpStoreDb::Clear()
{
    if (m_bReadOnly)
        return RefuseReadOnly("Clear");
    CStatus status = Begin();
    if (!status.Ok()) {
        RPS_LOG(1, "Clear", "Failed to begin a transaction. Status [%s]", status.ToStr().c_str());
        return status;
    }
    uint32_t failures = 0;
    status = Delete(static_cast<const CRecoveryPointRecord*>(nullptr));
    if (!status.Ok()) {
        RPS_LOG(1, "Clear", "Failed to delete the recovery points. Status [%s]", status.ToStr().c_str());
        ++failures;
    }
    status = Delete(static_cast<const CDiskRecord*>(nullptr));
    if (!status.Ok()) {
        RPS_LOG(1, "Clear", "Failed to delete the disks. Status [%s]", status.ToStr().c_str());
        ++failures;
    }
    status = Delete(static_cast<const CClusterRecord*>(nullptr));
    if (!status.Ok()) {
        RPS_LOG(1, "Clear", "Failed to delete the clusters. Status [%s]", status.ToStr().c_str());
        ++failures;
    }
    status = Commit();
    if (!status.Ok()) {
        RPS_LOG(1, "Clear", "Failed to commit the transaction. Status [%s]", status.ToStr().c_str());
        return status;
    }
    return failures ? CStatus(RPS_COMPLETED_WITH_ERRORS) : CStatus();
}

CVmRpStoreDb::TxnInfo CVmRpStoreDb::GetTxnInfo()
{
    KxMonitorLock lock(m_Monitor);
    TxnInfo info;
    info.IdlePasses = m_IdlePasses.load();
    info.Hold = m_bTxnHold;
    if (m_pCurTxn) {
        info.Open = true;
        info.Abort = m_pCurTxn->Abort;
        info.Participants = m_pCurTxn->Participants;
        info.Waiters = m_pCurTxn->Waiters;
        info.Serial = m_pCurTxn->Serial;
        info.AgeMs = AgeMs(*m_pCurTxn);
        std::map<KxThreadId, uint32_t>::const_iterator entry =
            m_pCurTxn->Threads.find(KxThread::getCurrentThreadID());
        info.NestingOfCaller = entry == m_pCurTxn->Threads.end() ? 0 : entry->second;
    }
    return info;
}

// ---------------------------------------------------------------------------
// The idle commits on the commit pool

CCommitPool::PassResult CVmRpStoreDb::IdleCommit()
{
    // A pass never waits for the database: whoever holds the monitor is
    // inside a transaction step (a bracket's commit ends the standing
    // transaction as well), and a pool thread waiting here would keep the
    // other databases' passes waiting too. It comes back shortly instead.
    if (!m_Monitor.tryEnter())
        return CCommitPool::PASS_RETRY;
    m_IdlePasses.fetch_add(1);
    if (!m_pCurTxn) {
        // No transaction: the database failed (nothing to do), or the
        // beginning of the next standing transaction failed; try again,
        // so that single record writes do not run without one for good.
        if (IsOk())
            CStatus status = StartStandingTxnLocked();  // result ignored: logged, and tried again next pass
        m_Monitor.leave();
        return CCommitPool::PASS_DONE;
    }
    // Nothing written since the previous pass and nobody inside a bracket:
    // the store is idle, and its connection gives back the memory it holds
    // for later work (cached pages, compiled statements), once per idle
    // spell. With a database per VM store, idle stores would otherwise hold
    // most of the process's memory. What is needed again is read back from
    // the file (the operating system's cache, usually).
    uint64_t changes = m_Db.TotalChanges();
    bool idle = changes == m_ChangesAtLastPass && m_pCurTxn->Participants == (m_bTxnHold ? 1 : 0);
    // Within the same hold of the monitor (it is re-entrant): the
    // transaction looked at is the one committed.
    CStatus status = Commit();
    if (idle && !m_bMemoryReleased) {
        DiscardCachedStatements();
        m_Db.ReleaseMemory();
        m_bMemoryReleased = true;
    } else if (!idle) {
        m_bMemoryReleased = false;
    }
    m_ChangesAtLastPass = m_Db.TotalChanges();
    m_Monitor.leave();
    // A commit that failed was rolled back and the database goes on; the
    // next pass commits what comes next.
    if (!status.Ok())
        RPS_LOG_FAILURE("OnIdle", __LINE__, status, "Failed to commit database.");
    return CCommitPool::PASS_DONE;
}

void CVmRpStoreDb::CIdleCommits::Start(int32_t intervalMs)
{
    KXASSERT(m_pPool == nullptr);
    m_pPool = CCommitPool::Acquire(m_pDb->m_pRegKeys);
    m_pPool->Register(this, intervalMs);
    // Logged in the database's context, also from a caller's thread that has
    // none of its own.
    CLogger* logger = CLogger::Get();
    bool ownContext = logger->GetLogContext() == nullptr;
    if (ownContext)
        logger->RegisterThread();
    {
        CLoggerSetRpStore storeContext(m_pDb->m_RpStoreId);
        CLoggerSetVmRpStore vmContext(m_pDb->m_VmId);
        RPS_LOG(1, "Start", "Idle commits every [%d] ms on the commit pool", static_cast<int>(intervalMs));
    }
    if (ownContext)
        logger->UnRegisterThread();
}

void CVmRpStoreDb::CIdleCommits::Stop()
{
    if (m_pPool == nullptr)
        return;
    m_pPool->Unregister(this);
    CCommitPool::Release(m_pPool);
    m_pPool = nullptr;
}

bool CVmRpStoreDb::CIdleCommits::IsCurrentThread() const
{
    return m_WorkerId.load() == KxThread::getCurrentThreadID();
}

CCommitPool::PassResult CVmRpStoreDb::CIdleCommits::OnPoolPass()
{
    m_WorkerId.store(KxThread::getCurrentThreadID());
    CCommitPool::PassResult result;
    {
        CLoggerSetRpStore storeContext(m_pDb->m_RpStoreId);
        CLoggerSetVmRpStore vmContext(m_pDb->m_VmId);
        result = m_pDb->IdleCommit();
    }
    m_WorkerId.store(0);
    return result;
}
