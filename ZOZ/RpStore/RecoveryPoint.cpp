// Recovery points: lifecycle (create, open, commit and checkpoint, close,
// delete), the size accounting of cluster saves, the write-error latch, and
// data access (writes, reads, cluster lookup and creation, the cluster
// iterator, change bitmaps, eviction). Crash rollback and merging are in
// RecoveryPointMerge.cpp.
#include "ZOZ/RpStore/RecoveryPoint.h"

#include <algorithm>

#include <cinttypes>

#include <boost/make_shared.hpp>

#include "ZOZ/Platform/KxBase.h"
#include "ZOZ/Platform/KxCrashPoint.h"

namespace {

const uint32_t END_RP_PAYLOAD_SIZE = sizeof(CJournal::EndRp);

// Fills the key fields of a cluster record; RPS_INVALID when the disk id is
// too long for a cluster record.
CStatus FillClusterKey(CClusterRecord* pRecord, uint64_t rpId, const std::string& diskId, uint64_t clusterId)
{
    pRecord->RpId = rpId;
    pRecord->Id = clusterId;
    CStatus status;
    if (!pRecord->SetDiskId(diskId))
        status.Set(RPS_INVALID, 0, "Disk id [%s] is too long for a cluster record", diskId.c_str());
    return status;
}

}  // namespace

CRecoveryPoint::CRecoveryPoint() : m_pLogger(CLogger::Get()) {}

// The owner closes the RP before it lets it go; clusters still cached would
// keep a pointer to it.
CRecoveryPoint::~CRecoveryPoint() {}

// ---------------------------------------------------------------------------
// Accessors

uint64_t CRecoveryPoint::GetSeqNum() const
{
    return m_SeqNum.load();
}

uint64_t CRecoveryPoint::GetTime() const
{
    CLock lock(this);
    return m_RpRec.Time;
}

uint64_t CRecoveryPoint::GetInterval() const
{
    CLock lock(this);
    return m_RpRec.Interval;
}

uint64_t CRecoveryPoint::GetSize() const
{
    CLock lock(this);
    return m_RpRec.Size;
}

uint64_t CRecoveryPoint::GetWastedSize() const
{
    CLock lock(this);
    return m_RpRec.WastedSize;
}

CJournalPosition CRecoveryPoint::GetJrnlStart() const
{
    CLock lock(this);
    return m_RpRec.StartJrnlPos;
}

CJournalPosition CRecoveryPoint::GetJrnlEnd() const
{
    CLock lock(this);
    return m_RpRec.EndJrnlPos;
}

uint32_t CRecoveryPoint::GetFlags() const
{
    CLock lock(this);
    return m_RpRec.Flags;
}

bool CRecoveryPoint::IsCommitted() const
{
    return m_bCommitted.load();
}

CRecoveryPointRecord CRecoveryPoint::GetRecord() const
{
    CLock lock(this);
    return m_RpRec;
}

void CRecoveryPoint::GetRpRec(SRpSummary* pRp) const
{
    *pRp = SRpSummary();
    CLock lock(this);
    pRp->SeqNum = m_RpRec.SeqNum;
    pRp->Time = m_RpRec.Time;
    pRp->Size = m_RpRec.Size;
    pRp->IsSnap = (m_RpRec.Flags & RP_FLAG_SNAP) != 0;
    pRp->IsConsistent = (m_RpRec.Flags & RP_FLAG_CONSISTENT) != 0;
}

void CRecoveryPoint::ChangeFlags(uint32_t set, uint32_t clear)
{
    CLock lock(this);
    m_RpRec.Flags = (m_RpRec.Flags | set) & ~clear;
}

CStatus CRecoveryPoint::GetWriteError() const
{
    CLock lock(this);
    if (!m_bError.load())
        return CStatus();
    return m_ErrorStatus.Clone();
}

void CRecoveryPoint::GetOwnerRefs(SClusterOwnerRefs* pRefs)
{
    // Called under the cache's lock: neither this nor the owner takes a lock.
    pRefs->pOwner = weak_from_this().lock();
    if (m_pStore)
        m_pStore->GetOwnerRefs(pRefs);
}

// ---------------------------------------------------------------------------
// Lifecycle

void CRecoveryPoint::RestoreState(uint32_t state)
{
    CLock lock(this);
    m_RpRec.State = state;
    m_bCommitted.store(state == RP_STATE_COMMITTED);
}

bool CRecoveryPoint::HasLostRecords() const
{
    return m_pDb != nullptr && m_pDb->GetLostTxnCount() != m_DbLossMark.load();
}

CStatus CRecoveryPoint::Initialize(const InitArgs& args)
{
    m_pStore = args.pStore;
    m_pJournal = args.pJournal;
    m_pCounters = args.pCounters;
    m_Id = args.RpRec.Id;
    m_Level = args.RpRec.Level;
    m_PrevSeqNum = args.RpRec.PrevSeqNum;
    {
        CLock lock(this);
        m_RpRec = args.RpRec;
        m_SeqNum.store(m_RpRec.SeqNum);
        m_bCommitted.store(m_RpRec.State == RP_STATE_COMMITTED);
    }
    m_bWritten = false;
    m_bKnowsRecords = false;
    m_RecordedClusters.clear();
    m_pDb = m_pStore ? m_pStore->GetDb() : nullptr;
    m_pClusterCache = m_pStore ? m_pStore->GetClusterCache() : nullptr;
    return CStatus();
}

CStatus CRecoveryPoint::Create()
{
    CLoggerSetRp setRp(0);
    int failLine = 0;
    CStatus status;
    bool registered = false;
    CJournalPosition start;

    m_DeleteFlags.store(0);
    {
        CLock lock(this);
        m_RpRec.SeqNum = 0;
        m_RpRec.Time = 0;
        m_RpRec.Interval = 0;
        m_RpRec.State = RP_STATE_UNCOMMITTED;
        m_RpRec.Flags |= RP_FLAG_EMPTY;
        m_SeqNum.store(0);
        m_bCommitted.store(false);
    }
    m_bWritten = false;
    // A new RP id: no cluster record of this RP exists yet.
    m_bKnowsRecords = true;
    m_RecordedClusters.clear();
    m_DbLossMark.store(m_pDb ? m_pDb->GetLostTxnCount() : 0);

    do {
        CJournal::BeginRp begin = {};
        begin.RpId = m_Id;
        begin.HostToNetwork();
        CJournal::IoVec range = {&begin, sizeof(begin)};
        status = m_pJournal->Write(JE_BEGIN_RP, &range, 1, &start);
        if (!status.Ok()) {
            failLine = __LINE__;
            start.Reset();  // nothing was appended: nothing to undo
            break;
        }
        {
            CLock lock(this);
            m_RpRec.StartJrnlPos = start;
        }
        KX_CRASH_POINT(KXCP_RP_CREATE_AFTER_BEGIN_MARKER);  // a BeginRp no record names yet

        status = m_pClusterCache->Register(this);
        if (!status.Ok()) {
            failLine = __LINE__;
            break;
        }
        registered = true;

        // The database is always batched: the insert lands in the standing
        // transaction, which a later commit (this RP's checkpoint or commit,
        // or an idle commit) makes durable.
        CRecoveryPointRecord record = GetRecord();
        status = m_pDb->Insert(&record);
        if (!status.Ok()) {
            failLine = __LINE__;
            break;
        }
    } while (false);

    if (!status.Ok()) {
        // Undo what was done, newest first. The creation's own failure is what
        // the caller gets; the undo steps log their own failures.
        if (registered) {
            CStatus undo = m_pClusterCache->UnRegister(this);
            (void)undo;  // result ignored: the cache only forgets the RP
        }
        if (start.IsValid()) {
            CStatus undo = m_pJournal->TruncateRight(start);
            (void)undo;  // result ignored: an unreferenced BeginRp is cut by the next open
        }
        RPS_LOG_FAILURE("Create", failLine, status, "Failed to create recovery point. RpId [%" PRIu64 "].", m_Id);
        return status;
    }

    RPS_LOG(3, "Create", "Created uncommitted Rp [%" PRIu64 "], JrnlStart [%" PRIu64 " - %x]", m_Id, start.Id,
            start.Offset);
    m_bClosing.store(false);
    m_bOpen.store(true);
    return status;
}

CStatus CRecoveryPoint::Open()
{
    CRecoveryPointRecord record = GetRecord();
    CLoggerSetRp setRp(record.SeqNum);
    int failLine = 0;
    CStatus status;

    RPS_LOG(3, "Open", "Opening recovery point.");
    m_DeleteFlags.store(0);
    m_DbLossMark.store(m_pDb ? m_pDb->GetLostTxnCount() : 0);

    do {
        // A committed RP is read from its journal range: both ends must lie
        // in journal files that still exist. An uncommitted RP is rolled back
        // or deleted by the owner, which needs no such check.
        if (record.State == RP_STATE_COMMITTED) {
            const CJournalPosition* ends[2] = {&record.StartJrnlPos, &record.EndJrnlPos};
            for (const CJournalPosition* pPos : ends) {
                if (!m_pJournal->IsValid(*pPos)) {
                    RPS_LOG(1, "Open", "Rp journal start sequence number [%" PRIu64 " - %x] is not valid.", pPos->Id,
                            pPos->Offset);
                    status.Set(RPS_CORRUPT, 0, "Rp journal position [%" PRIu64 " - %x] lies in no journal file",
                               pPos->Id, pPos->Offset);
                    failLine = __LINE__;
                    break;
                }
            }
            if (!status.Ok())
                break;
            // Its BeginRp entry comes before its last EndRp entry, and its
            // SeqNum above the one it follows: reads bound every cluster
            // version by the range, and walk the chain by the numbers.
            if (!(record.StartJrnlPos < record.EndJrnlPos) || record.SeqNum == 0 ||
                record.PrevSeqNum >= record.SeqNum) {
                status.Set(RPS_CORRUPT, 0, "Rp journal range [%" PRIu64 " - %x] to [%" PRIu64 " - %x], SeqNum [%" PRIu64
                           "] after [%" PRIu64 "]", record.StartJrnlPos.Id, record.StartJrnlPos.Offset,
                           record.EndJrnlPos.Id, record.EndJrnlPos.Offset, record.SeqNum, record.PrevSeqNum);
                failLine = __LINE__;
                break;
            }
        }

        status = m_pClusterCache->Register(this);
        if (!status.Ok()) {
            failLine = __LINE__;
            break;
        }
    } while (false);

    if (!status.Ok()) {
        RPS_LOG_FAILURE("Open", failLine, status,
                        "Failed to open recovery point. RpId [%" PRIu64 "], SeqNum [%" PRIu64 "],", m_Id,
                        record.SeqNum);
        return status;
    }
    m_bClosing.store(false);
    m_bOpen.store(true);
    return status;
}

CStatus CRecoveryPoint::Commit(const CommitArgs& args)
{
    CLoggerSetRp setRp(GetSeqNum());
    int failLine = 0;
    CStatus status;
    CRecoveryPointRecord record;

    do {
        if (IsDeleted()) {
            status.Set(RPS_INVALID_STATE);
            failLine = __LINE__;
            break;
        }
        if (m_bError.load()) {
            status = GetWriteError();
            failLine = __LINE__;
            break;
        }
        if (args.SeqNum == 0) {
            status.Set(RPS_INVALID_STATE);
            failLine = __LINE__;
            break;
        }

        // Save every dirty cluster of the RP that is in the cache. The walk
        // takes each cluster exclusively, so it also waits for a save that
        // the writer thread or an eviction is doing on it: once the walk is
        // over, every cluster entry of the RP precedes the end marker below.
        //
        // Dirty clusters are held until a batch of them is saved with one
        // journal append: fewer, larger writes.
        CClusterCache::CIterator clusters(m_pClusterCache, this);
        std::vector<boost::shared_ptr<CCluster>> batch;
        uint64_t batchBytes = 0;
        auto saveBatch = [&]() {
            size_t failed = 0;
            CStatus saved = batch.empty() ? CStatus() : SaveClusters(batch, &failed);
            if (!saved.Ok()) {
                RPS_LOG_FAILURE("Commit", __LINE__, saved,
                                "Failed to save cluster. RpId [%" PRIu64 "], SeqNum [%" PRIu64
                                "], Disk [%s], Cluster [%" PRIu64 "].",
                                m_Id, GetSeqNum(), batch[failed]->GetDiskId().c_str(), batch[failed]->GetId());
            }
            for (const boost::shared_ptr<CCluster>& pHeld : batch) {
                CStatus released = m_pClusterCache->Release(pHeld);
                KXASSERT(released.Ok());
            }
            batch.clear();
            batchBytes = 0;
            return saved;
        };
        CCounter getCounter;
        CounterStart(getCounter);
        while (clusters.HasNext(CClusterCache::MODE_EXCLUSIVE)) {
            CounterStop(CCounters::RP_GET_CLUSTER, getCounter);
            boost::shared_ptr<CCluster> pCluster = clusters.GetNext();
            if (!pCluster->IsDirty()) {
                CStatus released = m_pClusterCache->Release(pCluster);
                KXASSERT(released.Ok());
            } else {
                batch.push_back(pCluster);
                batchBytes += pCluster->GetSize();
                if (batch.size() >= SAVE_BATCH_CLUSTERS || batchBytes >= SAVE_BATCH_BYTES) {
                    status = saveBatch();
                    if (!status.Ok()) {
                        failLine = __LINE__;
                        break;
                    }
                }
            }
            getCounter = CCounter();
            CounterStart(getCounter);
        }
        // The last batch; a failed one was released already.
        if (status.Ok()) {
            status = saveBatch();
            if (!status.Ok())
                failLine = __LINE__;
        }
        if (!status.Ok())
            break;
        if (GetLevel() > 0)
            KX_CRASH_POINT(KXCP_MERGE_AFTER_SOURCES_COPIED);
        else if (!args.IsCheckPt)
            KX_CRASH_POINT(KXCP_RP_CUT_AFTER_SAVES);

        // A save by the cache's writer thread or an eviction may have failed
        // meanwhile; its cluster's changes are lost, so the RP must not claim
        // them.
        if (m_bError.load()) {
            status = GetWriteError();
            failLine = __LINE__;
            break;
        }

        CJournal::EndRp end = {};
        end.RpId = m_Id;
        end.PrevSeqNum = m_PrevSeqNum;
        end.SeqNum = args.SeqNum;
        end.Time = args.Time;
        end.Interval = args.Interval;
        end.IsCheckPt = args.IsCheckPt ? 1 : 0;
        end.HostToNetwork();
        CJournal::IoVec range = {&end, sizeof(end)};
        CJournalPosition endPos;
        CCounter writeCounter;
        CounterStart(writeCounter);
        status = m_pJournal->Write(JE_END_RP, &range, 1, &endPos);
        if (!status.Ok()) {
            failLine = __LINE__;
            break;
        }
        CounterStop(CCounters::RP_WRITE_JRNL, writeCounter);
        {
            CLock lock(this);
            m_RpRec.EndJrnlPos = endPos;
        }
        // The end marker is appended but not durable, and no record names it.
        if (GetLevel() > 0)
            KX_CRASH_POINT(KXCP_MERGE_AFTER_END_MARKER);
        else
            KX_CRASH_POINT(args.IsCheckPt ? KXCP_RP_CHECKPOINT_AFTER_END_MARKER : KXCP_RP_CUT_AFTER_END_MARKER);

        // The flush makes the end marker and every cluster entry before it
        // durable before the record below names the marker: a record never
        // points at journal data that a crash can take away.
        CCounter flushCounter;
        CounterStart(flushCounter);
        status = m_pJournal->Flush();
        if (!status.Ok()) {
            failLine = __LINE__;
            break;
        }
        CounterStop(CCounters::RP_FLUSH_JRNL, flushCounter);
        // The end marker is durable; the record does not name it yet.
        if (GetLevel() == 0)
            KX_CRASH_POINT(args.IsCheckPt ? KXCP_RP_CHECKPOINT_AFTER_FLUSH : KXCP_RP_CUT_AFTER_FLUSH);

        {
            // Flags are only ever added by a commit.
            CLock lock(this);
            m_RpRec.Time = args.Time;
            m_RpRec.SeqNum = args.SeqNum;
            m_SeqNum.store(args.SeqNum);
            m_RpRec.Interval = args.Interval;
            if (args.IsConsistent)
                m_RpRec.Flags |= RP_FLAG_CONSISTENT;
            if (args.IsSnap)
                m_RpRec.Flags |= RP_FLAG_SNAP;
        }

        status = m_pDb->Begin();
        if (!status.Ok()) {
            failLine = __LINE__;
            break;
        }
        uint32_t stateBefore = RP_STATE_NONE;
        {
            CLock lock(this);
            stateBefore = m_RpRec.State;
        }
        // Inside the bracket no other transaction can end before ours: a
        // count that moved since the mark means some records of this RP
        // were rolled back, and a record that names the RP committed (or
        // checkpointed) must not be written over the gap.
        uint64_t lost = m_pDb->GetLostTxnCount();
        if (lost != m_DbLossMark.load()) {
            status.Set(RPS_TXN_ABORTED, 0, "[%" PRIu64 "] transactions holding records of the Rp were rolled back",
                       lost - m_DbLossMark.load());
            failLine = __LINE__;
            CStatus left = m_pDb->Commit();
            (void)left;  // result ignored: nothing of ours is in the bracket; the RP fails all the same
            break;
        }
        {
            CLock lock(this);
            if (!args.IsCheckPt) {
                m_RpRec.State = RP_STATE_COMMITTED;
                m_bCommitted.store(true);
            }
            record = m_RpRec;
        }
        status = m_pDb->Update(&record);
        if (!status.Ok()) {
            failLine = __LINE__;
            RestoreState(stateBefore);
            CStatus aborted = m_pDb->Abort();
            (void)aborted;  // result ignored: the update's failure is what the caller gets
            break;
        }
        // The commit joins the standing transaction and makes the record, and
        // every cluster record written since the last commit, durable.
        status = m_pDb->Commit();
        if (!status.Ok()) {
            failLine = __LINE__;
            // Not committed after all: a deletion that follows must cut the
            // RP's range from its begin marker, not the journal up to its
            // end marker, which would take the chain's older RPs with it.
            RestoreState(stateBefore);
            CStatus aborted = m_pDb->Abort();
            (void)aborted;  // result ignored: the commit already left the transaction
            break;
        }
        m_DbLossMark.store(lost);
        if (!args.IsCheckPt) {
            // Committed: no cluster record is added any more.
            m_bKnowsRecords = false;
            m_RecordedClusters.clear();
        }
        // Durable in the journal and in the database; the caller has not
        // been told.
        if (GetLevel() == 0)
            KX_CRASH_POINT(args.IsCheckPt ? KXCP_RP_CHECKPOINT_AFTER_RECORD : KXCP_RP_CUT_AFTER_RECORD);
    } while (false);

    if (!status.Ok()) {
        RPS_LOG_FAILURE("Commit", failLine, status,
                        "Failed to commit recovery point. RpId [%" PRIu64 "], SeqNum [%" PRIu64
                        "], IsSnap [%d], IsConsistent [%d], IsCheckPt [%d],",
                        m_Id, args.SeqNum, args.IsSnap ? 1 : 0, args.IsConsistent ? 1 : 0, args.IsCheckPt ? 1 : 0);
        return status;
    }

    RPS_LOG(2, "Commit",
            "Committed Rp [%" PRIu64 "], SeqNum [%" PRIu64 "], Time [%" PRIu64 "], JrnlStart [%" PRIu64
            " - %x], JrnlEnd [%" PRIu64 " - %x], IsSnap [%d], IsConsistent [%d], IsCheckPt [%d]",
            m_Id, record.SeqNum, record.Time, record.StartJrnlPos.Id, record.StartJrnlPos.Offset,
            record.EndJrnlPos.Id, record.EndJrnlPos.Offset, (record.Flags & RP_FLAG_SNAP) ? 1 : 0,
            (record.Flags & RP_FLAG_CONSISTENT) ? 1 : 0, args.IsCheckPt ? 1 : 0);
    return status;
}

CStatus CRecoveryPoint::Close()
{
    uint64_t seqNum = GetSeqNum();
    CLoggerSetRp setRp(seqNum);
    uint32_t failures = 0;

    // From here on no reader caches a new cluster of this RP (OpenCluster
    // checks after its insertion, this pass runs after the flag is set).
    m_bClosing.store(true);
    // Each cluster is taken exclusively, so a save or a read in progress on
    // it ends first. Nothing is saved here: the owner commits or checkpoints
    // before closing when the changes must survive.
    CClusterCache::CIterator clusters(m_pClusterCache, this);
    while (clusters.HasNext(CClusterCache::MODE_EXCLUSIVE)) {
        boost::shared_ptr<CCluster> pCluster = clusters.GetNext();
        CStatus status = pCluster->Close();
        CStatus removed = m_pClusterCache->Remove(pCluster);
        KXASSERT(removed.Ok());
        if (!status.Ok()) {
            ++failures;
            RPS_LOG_FAILURE("Close", __LINE__, status,
                            "Failed to close RpId [%" PRIu64 "], SeqNum [%" PRIu64 "], Disk [%s], Cluster [%" PRIu64
                            "].",
                            m_Id, seqNum, pCluster->GetDiskId().c_str(), pCluster->GetId());
        }
    }

    CStatus unregistered = m_pClusterCache->UnRegister(this);
    if (!unregistered.Ok()) {
        ++failures;
        RPS_LOG_FAILURE("Close", __LINE__, unregistered, "Failed to unregister RpId [%" PRIu64 "].", m_Id);
    }
    m_bOpen.store(false);

    CStatus status;
    if (failures != 0)
        status.Set(RPS_COMPLETED_WITH_ERRORS);
    return status;
}

CStatus CRecoveryPoint::CutJournal(const CRecoveryPointRecord& record, int* pFailLine)
{
    CStatus status;
    if (record.State == RP_STATE_COMMITTED) {
        // Committed RPs of a level go oldest first: everything up to and
        // including this RP's last end marker goes, in whole files.
        CJournalPosition behind = m_pJournal->IncJrnlPos(record.EndJrnlPos, END_RP_PAYLOAD_SIZE);
        status = m_pJournal->TruncateLeft(behind);
        if (!status.Ok())
            *pFailLine = __LINE__;
        return status;
    }

    // Any other RP is the newest of its journal: its BeginRp and everything
    // after it go. When the begin marker no longer lies inside the journal
    // (the RP was never created, or journal recovery cut its whole range
    // after a crash) there is nothing left to cut, and cutting there would
    // remove data of other RPs or reach beyond the journal's end.
    CJournalPosition curPos = m_pJournal->GetCurPos();
    if (!record.StartJrnlPos.IsValid() || !(record.StartJrnlPos < curPos)) {
        RPS_LOG(2, "Delete",
                "Journal range of Rp [%" PRIu64 "] starting at [%" PRIu64 " - %x] is already gone. JrnlEnd [%" PRIu64
                " - %x]",
                m_Id, record.StartJrnlPos.Id, record.StartJrnlPos.Offset, curPos.Id, curPos.Offset);
        return status;
    }
    status = m_pJournal->TruncateRight(record.StartJrnlPos);
    if (!status.Ok())
        *pFailLine = __LINE__;
    return status;
}

CStatus CRecoveryPoint::Delete(const CPropertyRecord* pAlsoUpdate)
{
    CRecoveryPointRecord record = GetRecord();
    CLoggerSetRp setRp(record.SeqNum);
    int failLine = 0;
    CStatus status;

    RPS_LOG(2, "Delete",
            "Delete Rp [%" PRIu64 "]. Level [%d], PrevSeqNum [%" PRIu64 "], SeqNum [%" PRIu64 "], Jrnl Start [%" PRIu64
            " - %x], End [%" PRIu64 " - %x]",
            m_Id, static_cast<int>(record.Level), record.PrevSeqNum, record.SeqNum, record.StartJrnlPos.Id,
            record.StartJrnlPos.Offset, record.EndJrnlPos.Id, record.EndJrnlPos.Offset);

    // A failed close is remembered; the records and the journal range go all
    // the same.
    CStatus closeStatus = Close();

    do {
        status = m_pDb->Begin();
        if (!status.Ok()) {
            failLine = __LINE__;
            break;
        }
        CClusterRecord clusters;  // only RpId set: every cluster record of the RP
        clusters.RpId = m_Id;
        status = m_pDb->Delete(&clusters);
        if (!status.Ok())
            failLine = __LINE__;
        if (status.Ok()) {
            status = m_pDb->Delete(&record);
            if (!status.Ok())
                failLine = __LINE__;
        }
        if (status.Ok() && pAlsoUpdate != nullptr) {
            status = m_pDb->Update(pAlsoUpdate);
            if (!status.Ok())
                failLine = __LINE__;
        }
        if (!status.Ok()) {
            CStatus aborted = m_pDb->Abort();
            (void)aborted;  // result ignored: the deletion's failure is what the caller gets
            break;
        }
        status = m_pDb->Commit();
        if (!status.Ok()) {
            failLine = __LINE__;
            CStatus aborted = m_pDb->Abort();
            (void)aborted;  // result ignored: the commit already left the transaction
            break;
        }
        m_DeleteFlags.fetch_or(RP_DELETED_RECORDS);
        KX_CRASH_POINT(KXCP_RP_DELETE_AFTER_RECORDS);  // records gone, journal range still there

        // The records are gone and committed before the journal range is cut:
        // after a crash in between, no record names journal data that is
        // missing.
        status = CutJournal(record, &failLine);
        if (!status.Ok())
            break;
        m_DeleteFlags.fetch_or(RP_DELETED_JOURNAL);
        KX_CRASH_POINT(KXCP_RP_DELETE_AFTER_JOURNAL_CUT);
    } while (false);

    if (!status.Ok()) {
        RPS_LOG_FAILURE("Delete", failLine, status,
                        "Failed to delete recovery point. RpId [%" PRIu64 "]. SeqNum [%" PRIu64 "],", m_Id,
                        record.SeqNum);
        return status;
    }
    if (!closeStatus.Ok())
        status.Set(RPS_COMPLETED_WITH_ERRORS);
    RPS_LOG(2, "Delete", "DeleteRp succeeded. Status [%s]", status.ToStr().c_str());
    return status;
}

CStatus CRecoveryPoint::UpdateRecordInTxn(const CRecoveryPointRecord& record, int* pFailLine)
{
    CStatus status = m_pDb->Begin();
    if (!status.Ok()) {
        *pFailLine = __LINE__;
        return status;
    }
    status = m_pDb->Update(&record);
    if (!status.Ok()) {
        *pFailLine = __LINE__;
        CStatus aborted = m_pDb->Abort();
        (void)aborted;  // result ignored: the update's failure is what the caller gets
        return status;
    }
    status = m_pDb->Commit();
    if (!status.Ok()) {
        *pFailLine = __LINE__;
        CStatus aborted = m_pDb->Abort();
        (void)aborted;  // result ignored: the commit already left the transaction
    }
    return status;
}

CStatus CRecoveryPoint::MarkAsNonSnap()
{
    uint64_t seqNum = GetSeqNum();
    CLoggerSetRp setRp(seqNum);
    if (!IsSnapPoint())
        return CStatus();

    CRecoveryPointRecord record;
    {
        CLock lock(this);
        m_RpRec.Flags &= ~RP_FLAG_SNAP;
        record = m_RpRec;
    }
    int failLine = 0;
    CStatus status = UpdateRecordInTxn(record, &failLine);
    if (!status.Ok()) {
        ChangeFlags(RP_FLAG_SNAP, 0);
        RPS_LOG_FAILURE("MarkAsNonSnap", failLine, status, "Failed to mark the Rp as non-snap Rp.");
        return status;
    }
    RPS_LOG(1, "MarkAsNonSnap", "Converted Snap Rp [%" PRIu64 "] to a non snap one", seqNum);
    return status;
}

CStatus CRecoveryPoint::SaveCluster(const boost::shared_ptr<CCluster>& pCluster)
{
    CLoggerSetVmRpStore setVm(m_pStore->GetId());
    CLoggerSetRp setRp(GetSeqNum());
    CLoggerSetDisk setDisk(pCluster->GetDiskId());
    CLoggerSetCluster setCluster(pCluster->GetId());
    int failLine = 0;
    CStatus status;

    if (!pCluster->IsDirty())
        return status;

    CCounter counter;
    CounterStart(counter);
    uint32_t sectorSize = pCluster->GetDisk()->GetSectorSize();

    // Size counts every live sector of the RP once. The cluster's record in
    // the database holds the sectors of its last save, which Size already
    // counts; only the sectors the cluster did not hold then are new. (The
    // cluster's in-memory bitmap already includes the writes since.) A
    // cluster that was never saved counts in full.
    uint64_t savedBytes = 0;
    const CClusterRecord& current = pCluster->GetRecord();
    if (current.JrnlPos.IsValid()) {
        CClusterRecord saved;
        status = FillClusterKey(&saved, m_Id, pCluster->GetDiskId(), pCluster->GetId());
        if (status.Ok())
            status = m_pDb->Get(&saved);
        if (status.GetCode() == RPS_NOT_FOUND)
            status.Clear();
        else if (!status.Ok())
            failLine = __LINE__;
        else
            savedBytes = static_cast<uint64_t>(saved.SectorBmp.count()) * sectorSize;
    }

    uint64_t obsoleteBytes = 0;
    if (status.Ok()) {
        obsoleteBytes = pCluster->GetObsoleteDataSize();
        status = pCluster->SaveData();
        if (!status.Ok())
            failLine = __LINE__;
    }

    if (!status.Ok()) {
        RPS_LOG_FAILURE("SaveCluster", failLine, status, "Failed to write cluster.");
        OnWriteError(status);
        return status;
    }

    uint64_t heldBytes = pCluster->GetSize();
    {
        CLock lock(this);
        m_RpRec.Size += heldBytes > savedBytes ? heldBytes - savedBytes : 0;
        m_RpRec.WastedSize += obsoleteBytes;
    }
    CounterStop(CCounters::RP_SAVE_CLUSTER, counter);
    return status;
}

CStatus CRecoveryPoint::SaveClusters(const std::vector<boost::shared_ptr<CCluster>>& clusters, size_t* pFailed)
{
    CLoggerSetVmRpStore setVm(m_pStore->GetId());
    CLoggerSetRp setRp(GetSeqNum());
    CCounter counter;
    CounterStart(counter);
    *pFailed = 0;
    CStatus status;
    int failLine = 0;
    const size_t count = clusters.size();
    std::vector<CCluster::SVersion> versions(count);
    std::vector<uint64_t> savedBytes(count, 0);
    std::vector<uint64_t> obsoleteBytes(count, 0);
    std::vector<size_t> headerEntry(count, 0);
    std::vector<CJournal::Entry> entries;
    entries.reserve(count * 10);
    for (size_t i = 0; i < count && status.Ok(); ++i) {
        const boost::shared_ptr<CCluster>& pCluster = clusters[i];
        // What Size already counts of the cluster (see SaveCluster).
        const CClusterRecord& current = pCluster->GetRecord();
        if (current.JrnlPos.IsValid()) {
            CClusterRecord saved;
            status = FillClusterKey(&saved, m_Id, pCluster->GetDiskId(), pCluster->GetId());
            if (status.Ok())
                status = m_pDb->Get(&saved);
            if (status.GetCode() == RPS_NOT_FOUND)
                status.Clear();
            else if (status.Ok())
                savedBytes[i] = static_cast<uint64_t>(saved.SectorBmp.count()) * pCluster->GetDisk()->GetSectorSize();
        }
        if (!status.Ok()) {
            *pFailed = i;
            failLine = __LINE__;
            break;
        }
        obsoleteBytes[i] = pCluster->GetObsoleteDataSize();
        pCluster->PrepareSave(&versions[i]);
        std::vector<CJournal::Entry>& own = versions[i].Entries;
        if (!KXASSERT(own.size() >= 2 && own.size() <= 32)) {
            status.Set(RPS_INVALID);
            *pFailed = i;
            failLine = __LINE__;
            break;
        }
        headerEntry[i] = entries.size();
        for (CJournal::Entry& entry : own)
            entries.push_back(std::move(entry));
    }
    if (status.Ok()) {
        // One append: every version's entries are consecutive in one file.
        status = m_pJournal->Write(entries.data(), static_cast<uint32_t>(entries.size()));
        if (!status.Ok())
            failLine = __LINE__;
    }
    if (!status.Ok()) {
        // Nothing changed in the clusters: they stay dirty with their old
        // positions; entries already appended stay in the journal,
        // unreferenced.
        RPS_LOG_FAILURE("SaveCluster", failLine, status, "Failed to write cluster.");
        OnWriteError(status);
        return status;
    }
    KX_CRASH_POINT(KXCP_RP_SAVE_AFTER_APPEND);  // entries appended, no record names them yet

    CStatus first;
    for (size_t i = 0; i < count; ++i) {
        const boost::shared_ptr<CCluster>& pCluster = clusters[i];
        CLoggerSetDisk setDisk(pCluster->GetDiskId());
        CLoggerSetCluster setCluster(pCluster->GetId());
        CStatus finished = pCluster->FinishSave(entries[headerEntry[i]].JrnlPos);
        if (!finished.Ok()) {
            RPS_LOG_FAILURE("SaveCluster", __LINE__, finished, "Failed to write cluster.");
            OnWriteError(finished);
            if (first.Ok()) {
                first = finished;
                *pFailed = i;
            }
            continue;
        }
        uint64_t heldBytes = pCluster->GetSize();
        {
            CLock lock(this);
            m_RpRec.Size += heldBytes > savedBytes[i] ? heldBytes - savedBytes[i] : 0;
            m_RpRec.WastedSize += obsoleteBytes[i];
        }
        CCounter sample = counter;
        CounterStop(CCounters::RP_SAVE_CLUSTER, sample);
    }
    return first;
}

void CRecoveryPoint::OnWriteError(const CStatus& status)
{
    if (m_bError.load())
        return;
    if (!KXASSERT(!status.Ok()))
        return;  // a success latched would let Commit claim lost changes
    CLock lock(this);
    if (m_bError.load())
        return;  // another thread latched first
    m_ErrorStatus.Copy(&status);
    m_bError.store(true);
}

// ---------------------------------------------------------------------------
// Data access

CStatus CRecoveryPoint::Write(CDisk::CBuffer* pBuffer)
{
    CLoggerSetRp setRp(GetSeqNum());
    CDisk* pDisk = pBuffer->GetDisk();
    int failLine = 0;
    CStatus status;

    do {
        if (IsDeleted()) {
            status.Set(RPS_RP_DELETED);
            failLine = __LINE__;
            break;
        }
        if (IsCommitted()) {
            status.Set(RPS_INVALID_STATE);
            failLine = __LINE__;
            break;
        }
        if (m_bError.load()) {
            status = GetWriteError();
            failLine = __LINE__;
            break;
        }
        if (pDisk == nullptr) {
            status.Set(RPS_INVALID);
            failLine = __LINE__;
            break;
        }

        uint64_t first = pDisk->SectorToCluster(pBuffer->GetStartSector());
        uint64_t last = pDisk->SectorToCluster(pBuffer->GetEndSector());
        for (uint64_t clusterId = first; clusterId <= last; ++clusterId) {
            boost::shared_ptr<CCluster> pCluster;
            status = OpenCluster(pDisk, clusterId, CClusterCache::MODE_EXCLUSIVE, &pCluster);
            if (status.GetCode() == RPS_NOT_FOUND)
                status = CreateCluster(pDisk, clusterId, &pCluster);
            if (!status.Ok()) {
                failLine = __LINE__;
                break;
            }
            // The cluster stays dirty in the cache; the writer thread or the
            // next commit saves it.
            status = pCluster->Write(pBuffer);
            CStatus released = m_pClusterCache->Release(pCluster);
            KXASSERT(released.Ok());
            if (!status.Ok()) {
                failLine = __LINE__;
                break;
            }
        }
        if (!status.Ok())
            break;
        // RP_FLAG_EMPTY is set only by Create, before any write: the first
        // write clears it once.
        if (!m_bWritten) {
            ChangeFlags(0, RP_FLAG_EMPTY);
            m_bWritten = true;
        }
    } while (false);

    if (!status.Ok()) {
        RPS_LOG_FAILURE("Write", failLine, status,
                        "Failed to write to recovery point. RpId [%" PRIu64 "], SeqNum [%" PRIu64 "], Disk [%s],",
                        m_Id, GetSeqNum(), pDisk ? pDisk->GetId().c_str() : "");
    }
    return status;
}

CStatus CRecoveryPoint::Read(CDisk::CBuffer* pBuffer)
{
    return Read(pBuffer, 0, ~0ull);
}

CStatus CRecoveryPoint::Gather(CDisk::CBuffer* pBuffer, uint64_t firstCluster, uint64_t lastCluster,
                               CBitmap* pClaimed, std::vector<SGatheredCluster>* pItems, uint64_t* pClaimedNow)
{
    CLoggerSetRp setRp(GetSeqNum());
    *pClaimedNow = 0;
    if (IsDeleted())
        return CStatus(RPS_RP_DELETED);
    if (!IsCommitted())
        return CStatus(RPS_INVALID_STATE);

    CDisk* pDisk = pBuffer->GetDisk();
    int failLine = 0;
    CStatus status;
    const size_t added = pItems->size();
    do {
        if (pDisk == nullptr || pClaimed->size() != pBuffer->GetSectorCount() ||
            pDisk->ClusterToSector(firstCluster) < pBuffer->GetStartSector() ||
            pDisk->ClusterToSector(lastCluster + 1) - 1 > pBuffer->GetEndSector()) {
            status.Set(RPS_INVALID);
            failLine = __LINE__;
            break;
        }
        const ClusterIndex* pIndex = nullptr;
        status = GetClusterIndex(&pIndex);
        if (!status.Ok()) {
            failLine = __LINE__;
            break;
        }
        if (IsEmpty())
            break;
        if (pIndex != nullptr) {
            auto disk = pIndex->find(pDisk->GetId());
            if (disk == pIndex->end())
                break;
            auto it = std::lower_bound(disk->second.begin(), disk->second.end(), firstCluster);
            if (it == disk->second.end() || *it > lastCluster)
                break;
        }
        const uint64_t bufferStart = pBuffer->GetStartSector();
        CVmRpStoreDb::CStatement statement;
        CClusterRecord record;
        status = m_pDb->GetFirst(statement, m_Id, pDisk->GetId(), firstCluster, lastCluster, &record);
        while (status.Ok()) {
            // The query asks for these clusters of this disk; a row that is
            // not one of them is damage, not something to read.
            if (record.Id < firstCluster || record.Id > lastCluster ||
                record.SectorBmp.size() != pDisk->GetSectorsPerCluster()) {
                status.Set(RPS_CORRUPT, 0, "Cluster record [%" PRIu64 "] of [%zu] sectors where clusters [%" PRIu64
                           "] to [%" PRIu64 "] were asked for", record.Id, record.SectorBmp.size(), firstCluster,
                           lastCluster);
                failLine = __LINE__;
                break;
            }
            const uint64_t start = pDisk->ClusterToSector(record.Id);
            CBitmap want(record.SectorBmp.size());
            for (size_t bit = record.SectorBmp.find_first(); bit != CBitmap::npos;
                 bit = record.SectorBmp.find_next(bit)) {
                if (!pClaimed->test(start + bit - bufferStart))
                    want.set(bit);
            }
            if (want.any()) {
                SGatheredCluster item;
                item.pRp = this;
                status = m_pClusterCache->Get(this, pDisk, record.Id, CClusterCache::MODE_SHARED, &item.pCluster);
                if (status.Ok()) {
                    item.bCached = true;
                } else if (status.GetCode() == RPS_NOT_FOUND) {
                    status = OpenUncachedCluster(pDisk, record, &item.pCluster);
                }
                if (!status.Ok()) {
                    failLine = __LINE__;
                    break;
                }
                for (size_t bit = want.find_first(); bit != CBitmap::npos; bit = want.find_next(bit))
                    pClaimed->set(start + bit - bufferStart);
                *pClaimedNow += want.count();
                item.Want = std::move(want);
                try {
                    pItems->push_back(std::move(item));
                } catch (const std::bad_alloc&) {
                    if (item.bCached)
                        m_pClusterCache->Release(item.pCluster);
                    status.Set(RPS_NO_MEMORY);
                    failLine = __LINE__;
                    break;
                }
            }
            status = m_pDb->GetNext(statement, &record);
        }
        if (status.GetCode() == RPS_NO_MORE)
            status.Clear();
        else if (!status.Ok() && failLine == 0)
            failLine = __LINE__;
    } while (false);

    if (!status.Ok()) {
        // What this RP added is given back; the caller's batch keeps the rest.
        for (size_t i = added; i < pItems->size(); ++i) {
            if ((*pItems)[i].bCached) {
                CStatus released = m_pClusterCache->Release((*pItems)[i].pCluster);
                KXASSERT(released.Ok());
            }
        }
        pItems->resize(added);
        RPS_LOG_FAILURE("Gather", failLine, status,
                        "Failed to gather the clusters of recovery point. RpId [%" PRIu64 "], SeqNum [%" PRIu64
                        "], Disk [%s],", m_Id, GetSeqNum(), pDisk ? pDisk->GetId().c_str() : "");
    }
    return status;
}

CStatus CRecoveryPoint::Read(CDisk::CBuffer* pBuffer, uint64_t firstCluster, uint64_t lastCluster)
{
    CLoggerSetRp setRp(GetSeqNum());
    if (IsDeleted())
        return CStatus(RPS_RP_DELETED);
    if (!IsCommitted())
        return CStatus(RPS_INVALID_STATE);

    CDisk* pDisk = pBuffer->GetDisk();
    int failLine = 0;
    CStatus status;
    do {
        if (pDisk == nullptr) {
            status.Set(RPS_INVALID);
            failLine = __LINE__;
            break;
        }
        const uint64_t first = std::max(firstCluster, pDisk->SectorToCluster(pBuffer->GetStartSector()));
        const uint64_t last = std::min(lastCluster, pDisk->SectorToCluster(pBuffer->GetEndSector()));
        if (first > last)
            break;
        // Most RPs of a chain hold nothing of a given range: their index
        // answers without a query. Building it checks the RP's records as a
        // whole; an RP whose records are damaged reads nothing at all.
        const ClusterIndex* pIndex = nullptr;
        status = GetClusterIndex(&pIndex);
        if (!status.Ok()) {
            failLine = __LINE__;
            break;
        }
        if (IsEmpty())
            break;
        // The clusters of the range that the index lists, which the range
        // query below must return one for one.
        const uint64_t* pListed = nullptr;
        const uint64_t* pListedEnd = nullptr;
        if (pIndex != nullptr) {
            auto disk = pIndex->find(pDisk->GetId());
            if (disk == pIndex->end())
                break;
            auto it = std::lower_bound(disk->second.begin(), disk->second.end(), first);
            if (it == disk->second.end() || *it > last)
                break;
            pListed = &*it;
            pListedEnd = disk->second.data() + (std::upper_bound(it, disk->second.end(), last) - disk->second.begin());
        }
        CIterator clusters(this, pDisk, first, last);
        // The clusters the buffer covers whole are read from the journal
        // into the buffer when they are not cached: a read of whole clusters
        // (an export, a change stream) seldom comes back to them, and
        // loading them would cost a copy, cache memory and the eviction of
        // clusters that are used again. Partly covered clusters are loaded
        // into the cache as before, for the small reads that follow.
        const uint64_t fullFirst = pDisk->ClusterToSector(first) >= pBuffer->GetStartSector() ? first : first + 1;
        if (pDisk->ClusterToSector(last + 1) - 1 <= pBuffer->GetEndSector())
            clusters.SetUncached(fullFirst, last);
        else if (last > 0)
            clusters.SetUncached(fullFirst, last - 1);
        // Only the iterator's own end is RPS_NO_MORE: a cluster that fails to
        // read fails the read, whatever its code, and is never taken for the
        // end of the RP's clusters (the sectors it holds would then come from
        // older RPs).
        for (;;) {
            status = clusters.HasNext(CClusterCache::MODE_SHARED);
            if (status.GetCode() == RPS_NO_MORE) {
                status.Clear();
                // The index is built from the RP's records by RP, the range
                // query looks them up by disk and number: through a damaged
                // index of the table the two disagree, and a cluster the
                // lookup misses would be filled by older RPs.
                if (pListed != pListedEnd) {
                    status.Set(RPS_CORRUPT, 0,
                               "The lookup of clusters [%" PRIu64 " - %" PRIu64 "] finds no record of cluster [%" PRIu64
                               "], which the records of the recovery point list",
                               first, last, *pListed);
                    failLine = __LINE__;
                }
                break;
            }
            if (!status.Ok()) {
                failLine = __LINE__;
                break;
            }
            boost::shared_ptr<CCluster> pCluster = clusters.GetNext();
            if (pIndex != nullptr) {
                // In cluster number order, one for one with the index.
                if (pListed == pListedEnd || *pListed != pCluster->GetId()) {
                    status.Set(RPS_CORRUPT, 0,
                               "The lookup of clusters [%" PRIu64 " - %" PRIu64 "] finds cluster [%" PRIu64
                               "] where the records of the recovery point list %s",
                               first, last, pCluster->GetId(),
                               pListed == pListedEnd ? "no more" : std::to_string(*pListed).c_str());
                    if (!clusters.IsUncached()) {
                        CStatus released = m_pClusterCache->Release(pCluster);
                        KXASSERT(released.Ok());
                    }
                    failLine = __LINE__;
                    break;
                }
                ++pListed;
            }
            if (clusters.IsUncached()) {
                status = pCluster->ReadFromJournal(pBuffer);
            } else {
                status = pCluster->LoadData();
                if (status.Ok())
                    status = pCluster->Read(pBuffer);
                CStatus released = m_pClusterCache->Release(pCluster);
                KXASSERT(released.Ok());
            }
            if (!status.Ok()) {
                if (status.GetCode() == RPS_NO_MORE)
                    status.Set(RPS_CORRUPT, 0, "Cluster [%" PRIu64 "] ends early", pCluster->GetId());
                failLine = __LINE__;
                break;
            }
        }
    } while (false);

    if (!status.Ok()) {
        RPS_LOG_FAILURE("Read", failLine, status,
                        "Failed to read from recovery point. RpId [%" PRIu64 "], SeqNum [%" PRIu64 "], Disk [%s],",
                        m_Id, GetSeqNum(), pDisk ? pDisk->GetId().c_str() : "");
    }
    return status;
}

CStatus CRecoveryPoint::GetClusterIndex(const ClusterIndex** ppIndex)
{
    *ppIndex = m_pIndexReady.load(std::memory_order_acquire);
    if (*ppIndex != nullptr || !IsCommitted())
        return CStatus();
    KxCriticalSectionLock lock(m_csIndex);
    *ppIndex = m_pIndexReady.load(std::memory_order_acquire);
    if (*ppIndex != nullptr)
        return CStatus();
    if (m_bIndexDamaged)
        return m_IndexDamage.Clone();
    if (m_pIndex)
        return CStatus();  // the records could not be read before: reads ask the database
    std::unique_ptr<ClusterIndex> pIndex(new ClusterIndex);
    CVmRpStoreDb::CStatement statement;
    CClusterRecord record;
    uint64_t heldBytes = 0;
    CStatus damage;
    CStatus status = m_pDb->GetFirst(statement, m_Id, &record);
    while (status.Ok()) {
        // The records of a committed RP never change: each must fit its disk,
        // and together they hold the bytes the RP's record counts (every save
        // adds the sectors its cluster did not hold before). A row lost, added
        // or with sectors cleared or set would otherwise read as data.
        CDisk* pDisk = m_pStore->GetDisk(record.DiskId);
        if (pDisk == nullptr) {
            damage.Set(RPS_CORRUPT, 0, "Cluster [%" PRIu64 "] of Disk [%s], which the store does not have", record.Id,
                       record.DiskId);
            break;
        }
        if (record.SectorBmp.size() != pDisk->GetSectorsPerCluster() || !pDisk->IsClusterInRange(record.Id)) {
            damage.Set(RPS_CORRUPT, 0, "Cluster record [%" PRIu64 "] of [%zu] sectors does not fit Disk [%s]",
                       record.Id, record.SectorBmp.size(), record.DiskId);
            break;
        }
        heldBytes += static_cast<uint64_t>(record.SectorBmp.count()) * pDisk->GetSectorSize();
        (*pIndex)[record.DiskId].push_back(record.Id);
        status = m_pDb->GetNext(statement, &record);
    }
    if (damage.Ok() && status.GetCode() == RPS_NO_MORE && (heldBytes != GetSize() || (IsEmpty() && heldBytes != 0)))
        damage.Set(RPS_CORRUPT, 0, "The cluster records hold [%" PRIu64 "] bytes, the recovery point [%" PRIu64 "]%s",
                   heldBytes, GetSize(), IsEmpty() ? " and is marked empty" : "");
    if (damage.Ok() && status.GetCode() == RPS_CORRUPT)
        damage = status;  // a row the database refused
    if (!damage.Ok()) {
        m_IndexDamage.Copy(&damage);
        m_bIndexDamaged = true;
        RPS_LOG_FAILURE("GetClusterIndex", __LINE__, damage, "Failed to index the clusters of Rp [%" PRIu64 "].",
                        m_Id);
        return damage;
    }
    // Any other failure was logged by the database; reads then query it
    // themselves.
    m_pIndex = std::move(pIndex);
    if (status.GetCode() != RPS_NO_MORE)
        return CStatus();
    for (auto& disk : *m_pIndex)
        std::sort(disk.second.begin(), disk.second.end());
    m_pIndexReady.store(m_pIndex.get(), std::memory_order_release);
    *ppIndex = m_pIndex.get();
    return CStatus();
}

CStatus CRecoveryPoint::HasCluster(CDisk* pDisk, uint64_t clusterId, bool* pPresent)
{
    CLoggerSetRp setRp(GetSeqNum());
    *pPresent = false;
    int failLine = 0;

    boost::shared_ptr<CCluster> pCluster;
    CStatus status = m_pClusterCache->Get(this, pDisk, clusterId, CClusterCache::MODE_SHARED, &pCluster);
    if (status.Ok()) {
        *pPresent = true;
        CStatus released = m_pClusterCache->Release(pCluster);
        KXASSERT(released.Ok());
        return status;
    }

    if (status.GetCode() == RPS_NOT_FOUND) {
        CClusterRecord record;
        status = FillClusterKey(&record, m_Id, pDisk->GetId(), clusterId);
        if (status.Ok())
            status = m_pDb->Get(&record);
        if (status.Ok())
            *pPresent = true;
        else if (status.GetCode() == RPS_NOT_FOUND)
            status.Clear();
    }
    if (!status.Ok()) {
        failLine = __LINE__;
        RPS_LOG_FAILURE("HasCluster", failLine, status,
                        "Failed to check if the cluster [%" PRIu64 "] is present in RpId [%" PRIu64
                        "], SeqNum [%" PRIu64 "], disk [%s].",
                        clusterId, m_Id, GetSeqNum(), pDisk->GetId().c_str());
    }
    return status;
}

CStatus CRecoveryPoint::CreateCluster(CDisk* pDisk, uint64_t clusterId, boost::shared_ptr<CCluster>* ppCluster)
{
    int failLine = 0;
    CStatus status;
    boost::shared_ptr<CCluster> pCluster = boost::make_shared<CCluster>();

    do {
        CCluster::InitArgs args;
        FillClusterArgs(pDisk, &args);
        args.CluRec.Id = clusterId;
        status = pCluster->Initialize(args);
        if (!status.Ok()) {
            failLine = __LINE__;
            break;
        }
        status = pCluster->Create();
        if (!status.Ok()) {
            failLine = __LINE__;
            break;
        }
        // The record exists from here on (even should the insert below fail
        // and delete it again, which only makes OpenCluster ask the database).
        if (m_bKnowsRecords && clusterId >= MAX_RECORDED_CLUSTER) {
            // A bitmap that far would be too big: ask the database instead.
            m_bKnowsRecords = false;
            m_RecordedClusters.clear();
        }
        if (m_bKnowsRecords) {
            std::vector<bool>& recorded = m_RecordedClusters[pDisk];
            if (recorded.size() <= clusterId)
                recorded.resize(clusterId + 1);
            recorded[clusterId] = true;
        }
        status = m_pClusterCache->Insert(pCluster, CClusterCache::MODE_EXCLUSIVE);
        if (!status.Ok()) {
            failLine = __LINE__;
            CStatus deleted = pCluster->Delete();
            (void)deleted;  // result ignored: the insert's failure is what the caller gets
            break;
        }
    } while (false);

    if (!status.Ok()) {
        ppCluster->reset();
        RPS_LOG_FAILURE("CreateCluster", failLine, status,
                        "Failed to create cluster [%" PRIu64 "] in RpId [%" PRIu64 "], SeqNum [%" PRIu64
                        "], Disk [%s],",
                        clusterId, m_Id, GetSeqNum(), pDisk->GetId().c_str());
        return status;
    }
    *ppCluster = pCluster;
    return status;
}

void CRecoveryPoint::FillClusterArgs(CDisk* pDisk, CCluster::InitArgs* pArgs) const
{
    pArgs->pRp = const_cast<CRecoveryPoint*>(this);
    pArgs->pJournal = m_pJournal;
    pArgs->pDisk = pDisk;
    pArgs->pCache = m_pClusterCache;
    // Every version of the RP's clusters lies behind its BeginRp entry and,
    // once it is committed, before its last EndRp entry. A committed RP's
    // positions never change again (they were stored before the committed
    // state was), so its readers take them without the lock; clusters of an
    // uncommitted RP are made only by its one writer.
    if (m_bCommitted.load(std::memory_order_acquire)) {
        pArgs->RangeStart = m_RpRec.StartJrnlPos;
        pArgs->RangeEnd = m_RpRec.EndJrnlPos;
        return;
    }
    CLock lock(this);
    pArgs->RangeStart = m_RpRec.StartJrnlPos;
}

bool CRecoveryPoint::HasRecordOf(const CDisk* pDisk, uint64_t clusterId) const
{
    auto it = m_RecordedClusters.find(pDisk);
    return it != m_RecordedClusters.end() && clusterId < it->second.size() && it->second[clusterId];
}

CStatus CRecoveryPoint::OpenCluster(CDisk* pDisk, uint64_t clusterId, uint32_t mode,
                                    boost::shared_ptr<CCluster>* ppCluster)
{
    int failLine = 0;
    CStatus status = m_pClusterCache->Get(this, pDisk, clusterId, mode, ppCluster);
    if (status.Ok())
        return status;

    do {
        if (status.GetCode() != RPS_NOT_FOUND) {
            failLine = __LINE__;
            break;
        }
        // Not cached: the database has every cluster the RP ever saved or
        // created. An active RP made here knows which those are.
        if (m_bKnowsRecords && !m_bCommitted.load() && !HasRecordOf(pDisk, clusterId)) {
            ppCluster->reset();
            return status;
        }
        CClusterRecord record;
        status = FillClusterKey(&record, m_Id, pDisk->GetId(), clusterId);
        if (status.Ok())
            status = m_pDb->Get(&record);
        // A committed RP's index lists its records; the point lookup by disk
        // and number must agree with it, or the table's index is damaged and
        // whichever answer is taken could be wrong.
        if (status.Ok() || status.GetCode() == RPS_NOT_FOUND) {
            const ClusterIndex* pIndex = m_pIndexReady.load(std::memory_order_acquire);
            if (pIndex != nullptr) {
                auto disk = pIndex->find(pDisk->GetId());
                const bool listed =
                    disk != pIndex->end() && std::binary_search(disk->second.begin(), disk->second.end(), clusterId);
                if (listed != status.Ok()) {
                    status.Set(RPS_CORRUPT, 0, "The lookup of cluster [%" PRIu64 "] %s, the records of the recovery "
                               "point %s", clusterId, listed ? "finds no record" : "finds a record",
                               listed ? "list it" : "do not");
                    failLine = __LINE__;
                    break;
                }
            }
        }
        if (status.GetCode() == RPS_NOT_FOUND) {
            ppCluster->reset();
            return status;
        }
        if (!status.Ok()) {
            failLine = __LINE__;
            break;
        }
        status = OpenCluster(pDisk, record, mode, ppCluster);
        if (!status.Ok()) {
            failLine = __LINE__;
            break;
        }
    } while (false);

    if (!status.Ok()) {
        ppCluster->reset();
        RPS_LOG_FAILURE("OpenCluster", failLine, status,
                        "Failed to open cluster [%" PRIu64 "] in RpId [%" PRIu64 "], SeqNum [%" PRIu64 "], Disk [%s],",
                        clusterId, m_Id, GetSeqNum(), pDisk->GetId().c_str());
    }
    return status;
}

CStatus CRecoveryPoint::OpenCluster(CDisk* pDisk, const CClusterRecord& record, uint32_t mode,
                                    boost::shared_ptr<CCluster>* ppCluster)
{
    int failLine = 0;
    CStatus status;
    boost::shared_ptr<CCluster> pCluster = boost::make_shared<CCluster>();

    do {
        CCluster::InitArgs args;
        FillClusterArgs(pDisk, &args);
        args.CluRec = record;
        status = pCluster->Initialize(args);
        if (!status.Ok()) {
            failLine = __LINE__;
            break;
        }

        // Look up and insert under the cache's lock, so that two threads
        // opening the same cluster share one cached object. The new cluster
        // is held exclusively until it is open: others wait for it.
        boost::shared_ptr<CCluster> pCached;
        m_pClusterCache->Lock();
        status = m_pClusterCache->Get(this, pDisk, record.Id, CClusterCache::MODE_EXCLUSIVE, &pCached);
        if (status.Ok()) {
            m_pClusterCache->Unlock();
            pCluster = pCached;  // another thread cached it meanwhile; ours is dropped
        } else if (status.GetCode() == RPS_NOT_FOUND) {
            status = m_pClusterCache->Insert(pCluster, CClusterCache::MODE_EXCLUSIVE);
            m_pClusterCache->Unlock();
            if (!status.Ok()) {
                failLine = __LINE__;
                break;
            }
            // A point-in-time read may reach an RP that is being closed or
            // deleted under it: a cluster cached after the close went
            // through the cache would stay there for good.
            if (m_bClosing.load() || IsDeleted())
                status.Set(RPS_RP_DELETED);
            else
                status = pCluster->Open();
            if (!status.Ok()) {
                failLine = __LINE__;
                CStatus removed = m_pClusterCache->Remove(pCluster);
                KXASSERT(removed.Ok());
                break;
            }
        } else {
            m_pClusterCache->Unlock();
            failLine = __LINE__;
            break;
        }

        if (mode == CClusterCache::MODE_SHARED) {
            status = m_pClusterCache->Downgrade(pCluster);
            if (!status.Ok()) {
                failLine = __LINE__;
                break;
            }
        }
    } while (false);

    if (!status.Ok()) {
        ppCluster->reset();
        RPS_LOG_FAILURE("OpenCluster", failLine, status, "Failed to open cluster [%" PRIu64 "].", record.Id);
        return status;
    }
    *ppCluster = pCluster;
    return status;
}

CRecoveryPoint::CIterator::CIterator(CRecoveryPoint* pRp, CDisk* pDisk, uint64_t first, uint64_t last)
    : m_pRp(pRp), m_pDisk(pDisk), m_First(first), m_Last(last)
{
}

CStatus CRecoveryPoint::CIterator::HasNext(uint32_t mode)
{
    m_Mode = mode;
    if (m_bFirst) {
        m_bFirst = false;
        return m_pRp->GetFirstCluster(this);
    }
    return m_pRp->GetNextCluster(this);
}

namespace {

// Makes the cluster of a record the iterator's current one: from the cache
// when it is there, else opened from the record with the store's disk (and
// cached, unless the iterator takes it uncached).
CStatus TakeIteratorCluster(CRecoveryPoint* pRp, CRecoveryPointOwner* pStore, CClusterCache* pCache, CDisk* pDisk,
                            const CClusterRecord& record, uint32_t mode, bool uncached, bool* pUncached,
                            boost::shared_ptr<CCluster>* ppCluster)
{
    *pUncached = false;
    CStatus status = pCache->Get(pRp, pDisk, record.Id, mode, ppCluster);
    if (status.GetCode() != RPS_NOT_FOUND)
        return status;
    CDisk* pRecordDisk = pStore->GetDisk(record.DiskId);
    if (pRecordDisk == nullptr) {
        status.Set(RPS_NOT_FOUND, 0, "Disk [%s] of cluster [%" PRIu64 "] is not in the store", record.DiskId,
                   record.Id);
        return status;
    }
    if (uncached) {
        status = pRp->OpenUncachedCluster(pRecordDisk, record, ppCluster);
        *pUncached = status.Ok();
        return status;
    }
    return pRp->OpenCluster(pRecordDisk, record, mode, ppCluster);
}

}  // namespace

CStatus CRecoveryPoint::OpenUncachedCluster(CDisk* pDisk, const CClusterRecord& record,
                                            boost::shared_ptr<CCluster>* ppCluster)
{
    boost::shared_ptr<CCluster> pCluster = boost::make_shared<CCluster>();
    CCluster::InitArgs args;
    FillClusterArgs(pDisk, &args);
    args.CluRec = record;
    CStatus status = pCluster->Initialize(args);
    if (status.Ok())
        status = pCluster->Open();
    if (!status.Ok()) {
        ppCluster->reset();
        RPS_LOG_FAILURE("OpenUncachedCluster", __LINE__, status, "Failed to open cluster [%" PRIu64 "].", record.Id);
        return status;
    }
    *ppCluster = pCluster;
    return status;
}

CStatus CRecoveryPoint::GetFirstCluster(CIterator* pIterator)
{
    int failLine = 0;
    CClusterRecord record;
    pIterator->m_pCluster.reset();
    CStatus status = m_pDb->GetFirst(pIterator->m_Statement, m_Id, pIterator->m_pDisk->GetId(), pIterator->m_First,
                                     pIterator->m_Last, &record);
    if (status.Ok()) {
        const bool uncached = record.Id >= pIterator->m_UncachedFirst && record.Id <= pIterator->m_UncachedLast;
        status = TakeIteratorCluster(this, m_pStore, m_pClusterCache, pIterator->m_pDisk, record, pIterator->m_Mode,
                                     uncached, &pIterator->m_bUncached, &pIterator->m_pCluster);
        if (!status.Ok())
            failLine = __LINE__;
    } else if (status.GetCode() != RPS_NO_MORE) {
        failLine = __LINE__;
    }
    if (!status.Ok() && status.GetCode() != RPS_NO_MORE) {
        pIterator->m_Statement.Clear();
        RPS_LOG_FAILURE("GetFirstCluster", failLine, status,
                        "Failed to get first cluster for RpId [%" PRIu64 "]. SeqNum [%" PRIu64 "],", m_Id,
                        GetSeqNum());
    }
    return status;
}

CStatus CRecoveryPoint::GetNextCluster(CIterator* pIterator)
{
    int failLine = 0;
    CClusterRecord record;
    pIterator->m_pCluster.reset();
    CStatus status;
    if (pIterator->m_Statement.IsEmpty())
        status.Set(RPS_NO_MORE);  // the query ended (or failed) before
    else
        status = m_pDb->GetNext(pIterator->m_Statement, &record);
    if (status.Ok()) {
        const bool uncached = record.Id >= pIterator->m_UncachedFirst && record.Id <= pIterator->m_UncachedLast;
        status = TakeIteratorCluster(this, m_pStore, m_pClusterCache, pIterator->m_pDisk, record, pIterator->m_Mode,
                                     uncached, &pIterator->m_bUncached, &pIterator->m_pCluster);
        if (!status.Ok())
            failLine = __LINE__;
    } else if (status.GetCode() != RPS_NO_MORE) {
        failLine = __LINE__;
    }
    if (!status.Ok() && status.GetCode() != RPS_NO_MORE) {
        pIterator->m_Statement.Clear();
        RPS_LOG_FAILURE("GetNextCluster", failLine, status,
                        "Failed to get next cluster for RpId [%" PRIu64 "]. SeqNum [%" PRIu64 "],", m_Id,
                        GetSeqNum());
    }
    return status;
}

CStatus CRecoveryPoint::GetChangeBitmap(CExtentBitmap* pBitmap)
{
    CLoggerSetRp setRp(GetSeqNum());
    int failLine = 0;
    CStatus status;

    do {
        if (IsDeleted()) {
            status.Set(RPS_INVALID_STATE);
            failLine = __LINE__;
            break;
        }
        // The RP's records as a whole are checked first, as for a read.
        const ClusterIndex* pIndex = nullptr;
        status = GetClusterIndex(&pIndex);
        if (!status.Ok()) {
            failLine = __LINE__;
            break;
        }
        CDisk* pDisk = pBitmap->GetDisk();
        uint64_t clusterSize = pDisk->GetClusterSize();
        uint64_t sectorSize = pDisk->GetSectorSize();
        // The disk's records as the index lists them: the query by disk
        // must return the same ones, in the same order (see Read).
        const std::vector<uint64_t>* pListed = nullptr;
        size_t next = 0;
        if (pIndex != nullptr) {
            static const std::vector<uint64_t> none;
            auto disk = pIndex->find(pDisk->GetId());
            pListed = disk == pIndex->end() ? &none : &disk->second;
        }
        CVmRpStoreDb::CStatement statement;
        CClusterRecord record;
        status = m_pDb->GetFirst(statement, m_Id, pDisk->GetId(), &record);
        while (status.Ok()) {
            // A cluster number becomes a byte offset and the bitmap grows to
            // it: a record beyond any disk, or with a bitmap of another
            // cluster size, is damage and sizes nothing.
            if (record.SectorBmp.size() != pDisk->GetSectorsPerCluster() || !pDisk->IsClusterInRange(record.Id)) {
                status.Set(RPS_CORRUPT, 0, "Cluster record [%" PRIu64 "] of [%zu] sectors does not fit Disk [%s]",
                           record.Id, record.SectorBmp.size(), record.DiskId);
                break;
            }
            if (pListed != nullptr && (next >= pListed->size() || (*pListed)[next] != record.Id)) {
                status.Set(RPS_CORRUPT, 0,
                           "The lookup of the clusters of Disk [%s] finds cluster [%" PRIu64
                           "] where the records of the recovery point list %s",
                           record.DiskId, record.Id,
                           next >= pListed->size() ? "no more" : std::to_string((*pListed)[next]).c_str());
                break;
            }
            ++next;
            // Each run of consecutive sectors marks the same extents as its
            // sectors one by one.
            const CBitmap& sectors = record.SectorBmp;
            size_t bit = sectors.find_first();
            while (bit != CBitmap::npos && status.Ok()) {
                size_t runStart = bit;
                size_t runEnd = bit;
                while ((bit = sectors.find_next(runEnd)) == runEnd + 1)
                    runEnd = bit;
                if (!pBitmap->AddOffset(record.Id * clusterSize + runStart * sectorSize,
                                        static_cast<uint32_t>((runEnd - runStart + 1) * sectorSize)))
                    status.Set(RPS_INVALID, 0, "Disk [%s] has more extents of [%u] bytes than a bitmap can count",
                               pDisk->GetId().c_str(), pBitmap->GetExtentSize());
            }
            if (!status.Ok())
                break;
            status = m_pDb->GetNext(statement, &record);
        }
        if (status.GetCode() == RPS_NO_MORE) {
            status.Clear();
            if (pListed != nullptr && next != pListed->size())
                status.Set(RPS_CORRUPT, 0,
                           "The lookup of the clusters of Disk [%s] finds no record of cluster [%" PRIu64
                           "], which the records of the recovery point list",
                           pDisk->GetId().c_str(), (*pListed)[next]);
        }
        if (!status.Ok())
            failLine = __LINE__;
    } while (false);

    if (!status.Ok())
        RPS_LOG_FAILURE("GetChangeBitmap", failLine, status, "GetChangeBitmap failed.");
    return status;
}

CStatus CRecoveryPoint::Evict(const boost::shared_ptr<CCluster>& pCluster)
{
    if (pCluster->GetRp() != static_cast<CClusterOwner*>(this))
        kxassert("pCluster->GetRp() == this", __FILE__, __PRETTY_FUNCTION__, __LINE__);
    CLoggerSetVmRpStore setVm(m_pStore->GetId());
    CLoggerSetRp setRp(GetSeqNum());
    CLoggerSetDisk setDisk(pCluster->GetDiskId());
    CLoggerSetCluster setCluster(pCluster->GetId());
    int failLine = 0;
    CStatus status;

    if (pCluster->IsDirty()) {
        status = SaveCluster(pCluster);
        if (!status.Ok()) {
            // The cluster goes all the same: its unsaved changes are lost, and
            // the latch makes the RP's next commit and write fail.
            failLine = __LINE__;
            RPS_LOG_FAILURE("Evict", failLine, status,
                            "Failed to evict cluster [%" PRIu64 "], RpId [%" PRIu64 "], SeqNum [%" PRIu64
                            "], Disk [%s].",
                            pCluster->GetId(), m_Id, GetSeqNum(), pCluster->GetDiskId().c_str());
            CStatus closed = pCluster->Close();
            if (!closed.Ok())
                RPS_LOG(1, "Evict", "Failed to clsoe the cluster. Status [%s]", closed.ToStr().c_str());
            CStatus removed = m_pClusterCache->Remove(pCluster);
            KXASSERT(removed.Ok());
            OnWriteError(status);
            return status;
        }
    }

    status = pCluster->Close();
    CStatus removed = m_pClusterCache->Remove(pCluster);
    KXASSERT(removed.Ok());
    if (!status.Ok()) {
        failLine = __LINE__;
        RPS_LOG_FAILURE("Evict", failLine, status,
                        "Failed to evict cluster [%" PRIu64 "], RpId [%" PRIu64 "], SeqNum [%" PRIu64 "], Disk [%s].",
                        pCluster->GetId(), m_Id, GetSeqNum(), pCluster->GetDiskId().c_str());
        OnWriteError(status);
    }
    return status;
}
