// The VM store's write path: replicated writes, no-ops, RP cuts and
// checkpoints, with the admission of write-side operations.
//
// A write, cut or checkpoint that fails on the active RP (a full file system,
// an I/O error) drops it: everything since the last committed RP goes, the
// position goes back to the end of the chain, and the store takes writes
// again once the writer has asked where to resume (getLastSeqNum). The store
// itself stays usable; only a drop that fails halfway fails it. Before each
// write-side operation the database's space reserve is made again when a
// full file system took it, so that the database can always record the
// undoing of a failure and the deletions that give space back.
//
// One write-side operation runs at a time (m_Writers is 0 or 1). The
// admitted operation works on the active RP and on the sequence and time
// members without m_Monitor; the monitor is taken for the admission and its
// release, the disk lookup and creation, new RP ids, the replacement of the
// active RP and the chain insert. Anyone else reads those members under the
// monitor once no writer is admitted, so the release orders them.

#include "ZOZ/RpStore/VmRpStore.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>

#include "ZOZ/Platform/KxClock.h"
#include "ZOZ/Platform/ZozUUID.h"

CLmError CVmRpStore::write(const std::string& diskId, uint64_t seqNum, uint64_t offset, uint32_t size,
                           const void* data)
{
    CLoggerSetLogContext logContext;
    CLoggerSetRpStore storeContext(GetRpStoreId());
    CLoggerSetVmRpStore vmContext(m_Id);

    std::string CapDiskId(diskId);
    for (char& c : CapDiskId)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    // Cluster records keep at most 39 characters of a disk id, and cluster
    // entries name the disk by its 16-byte GUID, from which recovery and
    // streaming turn it back into text. A disk id that does not survive that
    // round trip unchanged would make the disk's journal unrecoverable, so it
    // is refused before the store is touched.
    CStatus status;
    int failLine = 0;
    if (CapDiskId.length() >= MAX_DISK_ID_LEN) {
        status.Set(RPS_INVALID, 0, "Disk id of [%u] characters is too long", static_cast<unsigned>(CapDiskId.length()));
        failLine = __LINE__;
    } else {
        ZozUUID uuid(CapDiskId);
        if (!uuid.isValid() || uuid.toString() != CapDiskId) {
            status.Set(RPS_INVALID, 0, "Disk id [%s] is not GUID text", CapDiskId.c_str());
            failLine = __LINE__;
        }
    }
    if (!status.Ok()) {
        RPS_LOG_FAILURE("write", failLine, status,
                        "Failed to write to Disk [%s], SeqNum [%" PRIu64 "], DiskOffset [%" PRIu64 "], Size [%u],",
                        CapDiskId.c_str(), seqNum, offset, size);
        return ConvertToLmError(status);
    }

    status = Write(seqNum, CapDiskId, offset, static_cast<const unsigned char*>(data), size);
    return ConvertToLmError(status);
}

CLmError CVmRpStore::createRP(uint64_t seqNum, int64_t utcEndTime, bool consistent, bool snapped)
{
    CLoggerSetLogContext logContext;
    CLoggerSetRpStore storeContext(GetRpStoreId());
    CLoggerSetVmRpStore vmContext(m_Id);
    RPS_LOG(2, "createRP", "creatRP: SeqNum [%" PRIu64 "], consistent [%d], snapped [%d]", seqNum,
            consistent ? 1 : 0, snapped ? 1 : 0);
    CStatus status = CreateRecoveryPoint(seqNum, static_cast<uint64_t>(utcEndTime), consistent, snapped, false);
    return ConvertToLmError(status);
}

CLmError CVmRpStore::noop(uint64_t seqNum1, uint64_t seqNum2)
{
    if (m_bReadOnly)
        return ConvertToLmError(RefuseReadOnly("noop"));
    CLoggerSetLogContext logContext;
    CLoggerSetRpStore storeContext(GetRpStoreId());
    CLoggerSetVmRpStore vmContext(m_Id);

    uint64_t seqNum = seqNum1 > seqNum2 ? seqNum1 : seqNum2;
    KxMonitorLock lock(m_Monitor);
    while (m_Writers != 0)
        m_Monitor.wait();
    if (m_bWriteFailed || m_bResyncNeeded)
        return TzErrorUtil::ErrorInt(TZ_HERE, RPS_INVALID_STATE);
    if (seqNum > m_CurSeqNum) {
        CheckSeqGap(seqNum, "noop");
        m_CurSeqNum = seqNum;
        m_UtcEndTime = m_LastRpTime;
        return CLmError::Success();
    }
    RPS_LOG(1, "noop", "Error: Non increasing sequence number. Current [%" PRIu64 "], New [%" PRIu64 "]", m_CurSeqNum,
            seqNum);
    return TzErrorUtil::ErrorInt(TZ_HERE, RPS_INVALID_STATE);
}

CLmError CVmRpStore::getLastSeqNum(uint64_t* pSeqNum)
{
    if (pSeqNum == nullptr)
        return ConvertToLmError(CStatus(RPS_INVALID));
    *pSeqNum = GetLastSeqNum();
    return CLmError::Success();
}

uint64_t CVmRpStore::GetLastSeqNum()
{
    KxMonitorLock lock(m_Monitor);
    while (m_Writers != 0)
        m_Monitor.wait();
    if (m_bResyncNeeded) {
        RPS_LOG(1, "getLastSeqNum", "The writer resumes after SeqNum [%" PRIu64 "]", m_CurSeqNum);
        m_bResyncNeeded = false;
    }
    return m_CurSeqNum;
}

bool CVmRpStore::NeedsResync()
{
    KxMonitorLock lock(m_Monitor);
    while (m_Writers != 0)
        m_Monitor.wait();
    return m_bResyncNeeded;
}

// ---------------------------------------------------------------------------
// Admission

CStatus CVmRpStore::AdmitWriter(bool checkSeq, uint64_t seqNum, const char* function)
{
    if (m_bReadOnly)
        return RefuseReadOnly(function);
    {
        KxMonitorLock lock(m_Monitor);
        while (m_Writers != 0)
            m_Monitor.wait();
        if (!m_bOpen.load())
            return CStatus(RPS_NOT_OPEN);
        if (m_State.load() != VMSTORE_STATE_OK)
            return CStatus(RPS_INVALID_STATE);
        if (m_bResyncNeeded) {
            // What the writer sends next would follow data the store no
            // longer holds: it asks where to resume first.
            RPS_LOG(1, function, "Error: the active Rp was dropped; the writer resumes after SeqNum [%" PRIu64
                    "] once it has asked for it", m_CurSeqNum);
            return CStatus(RPS_INVALID_STATE);
        }
        if (checkSeq && seqNum <= m_CurSeqNum) {
            RPS_LOG(1, function, "Error: Non increasing sequence number. Current [%" PRIu64 "], New [%" PRIu64 "]",
                    m_CurSeqNum, seqNum);
            return CStatus(RPS_INVALID_STATE);
        }
        m_Writers = 1;
    }
    // Made outside the monitor: it is file I/O, and only the admitted
    // writer makes it.
    CStatus status = EnsureSpaceReserve(function);
    if (!status.Ok())
        ReleaseWriter();
    return status;
}

CStatus CVmRpStore::EnsureSpaceReserve(const char* function)
{
    CStatus status;
    if (m_SpaceReserveBytes == 0 || m_bReadOnly || m_SpaceReserve.IsHeld())
        return status;
    std::string path;
    {
        KxMonitorLock lock(m_Monitor);
        if (!m_pDb)
            return status;
        path = CLmPath::Append(m_pDb->GetDir(), SPACE_RESERVE_FILE);
    }
    CLmError error = m_SpaceReserve.Make(path, m_SpaceReserveBytes);
    if (error.IsError()) {
        status.SetError(error.GetErrorCode() == -ENOSPC ? RPS_NO_SPACE : RPS_OS_ERROR, error);
        RPS_LOG_FAILURE(function, __LINE__, status, "Cannot hold back [%" PRIu64 "] bytes for the database at [%s].",
                        m_SpaceReserveBytes, path.c_str());
        return status;
    }
    RPS_LOG(2, function, "Holding back [%" PRIu64 "] bytes for the database at [%s]", m_SpaceReserveBytes,
            path.c_str());
    return status;
}

void CVmRpStore::FailIfDbFailed(const char* function)
{
    if (!m_pDb || m_pDb->GetState() != CVmRpStoreDb::DB_STATE_FAILED || m_State.load() == VMSTORE_STATE_FAILED)
        return;
    m_State.store(VMSTORE_STATE_FAILED);
    CStatus status(RPS_INVALID_STATE);
    RPS_LOG_FAILURE(function, __LINE__, status,
                    "The database failed; the VmRpStore refuses work until it is reopened.");
}

CStatus CVmRpStore::RestoreDiskRecords(const char* function)
{
    // A disk's record is written into the standing transaction when its
    // first write comes, like the active RP's own records, so that a crash
    // before the next commit leaves no disk without data behind. A lost
    // transaction may have taken it: the disk is known here, and the next
    // RP that writes it must find its record.
    std::vector<CDisk*> disks;
    {
        KxMonitorLock lock(m_Monitor);
        disks.assign(m_lstDisks.begin(), m_lstDisks.end());
    }
    for (CDisk* pDisk : disks) {
        CDiskRecord record;
        record.Id = pDisk->GetId();
        CStatus status = m_pDb->Get(&record);
        if (status.GetCode() == RPS_NOT_FOUND)
            status = pDisk->Create();
        if (!status.Ok()) {
            RPS_LOG_FAILURE(function, __LINE__, status, "Failed to restore the record of disk [%s].",
                            pDisk->GetId().c_str());
            return status;
        }
    }
    return CStatus();
}

void CVmRpStore::DropFailedActiveRp(const char* function)
{
    bool lost = m_pActive->HasLostRecords();
    CStatus status = m_pActive->Delete();
    SetActiveRp(boost::shared_ptr<CRecoveryPoint>());
    ResetToChainEnd();
    if (status.Ok() && lost)
        status = RestoreDiskRecords(function);
    KxMonitorLock lock(m_Monitor);
    m_bResyncNeeded = true;
    if (!status.Ok()) {
        // The RP's records or its journal range are still there while the
        // store goes on without it: a new active RP would follow it in the
        // journal and in the database.
        m_State.store(VMSTORE_STATE_FAILED);
        RPS_LOG_FAILURE(function, __LINE__, status,
                        "Failed to drop the active Rp; the VmRpStore refuses work until it is reopened.");
        return;
    }
    FailIfDbFailed(function);
    RPS_LOG(1, function, "Dropped the active Rp; the writer resumes after SeqNum [%" PRIu64 "]", m_CurSeqNum);
}

void CVmRpStore::ReleaseWriter()
{
    KxMonitorLock lock(m_Monitor);
    if (--m_Writers == 0)
        m_Monitor.broadcast();
}

void CVmRpStore::CheckSeqGap(uint64_t seqNum, const char* function)
{
    if (m_CurSeqNum != 0 && seqNum > m_CurSeqNum && seqNum - m_CurSeqNum > SEQNUM_GAP_WARNING)
        RPS_LOG(1, function, "Warning: huge sequence number gap. Current [%" PRIu64 "], New [%" PRIu64 "]",
                m_CurSeqNum, seqNum);
}

void CVmRpStore::SetActiveRp(const boost::shared_ptr<CRecoveryPoint>& pRp)
{
    KxMonitorLock lock(m_Monitor);
    m_pActive = pRp;
}

CStatus CVmRpStore::NewActiveRp()
{
    CJournal* pJournal = GetLevelJournal(0);
    boost::shared_ptr<CRecoveryPoint> pRp = boost::make_shared<CRecoveryPoint>();
    SetActiveRp(pRp);

    CRecoveryPoint::InitArgs args;
    args.pStore = this;
    args.pJournal = pJournal;
    args.RpRec.Id = GetNewRpId();
    args.RpRec.Level = 0;
    args.RpRec.SeqNum = 0;
    args.RpRec.PrevSeqNum = m_LastSeqNum;
    args.pCounters = &m_Counters;
    CStatus status = pRp->Initialize(args);
    if (status.Ok())
        status = pRp->Create();
    // A failure was logged by the RP; the caller reports it with its own.
    if (!status.Ok())
        SetActiveRp(boost::shared_ptr<CRecoveryPoint>());
    return status;
}

void CVmRpStore::ResetToChainEnd()
{
    m_CurSeqNum = m_LastSeqNum;
    m_SavedSeqNum = m_LastSeqNum;
    m_UtcEndTime = m_LastRpTime;
    m_SavedUtcEndTime = m_LastRpTime;
}

// ---------------------------------------------------------------------------
// Write

CStatus CVmRpStore::Write(uint64_t seqNum, const std::string& diskId, uint64_t offset, const unsigned char* data,
                          uint32_t size)
{
    RPS_LOG(5, "Write", "SeqNum [%" PRIu64 "], Disk [%s], Offset [%" PRIu64 "], Size [%u]", seqNum, diskId.c_str(),
            offset, size);

    CStatus status;
    int failLine = 0;
    // Nothing to copy, or nothing to copy from: refused before admission,
    // so that the store stays as it was (a null buffer would otherwise be
    // read from inside the RP write).
    // A range whose end lies beyond the last byte a disk can have
    // (CDisk::MAX_DISK_SIZE) is refused as well: the cluster records of such
    // a disk would be taken for damage when read.
    if (size == 0 || data == nullptr || offset > CDisk::MAX_DISK_SIZE || size > CDisk::MAX_DISK_SIZE - offset) {
        status.Set(RPS_INVALID);
        failLine = __LINE__;
        RPS_LOG_FAILURE("Write", failLine, status,
                        "Failed to write to Disk [%s], SeqNum [%" PRIu64 "], DiskOffset [%" PRIu64 "], Size [%u],",
                        diskId.c_str(), seqNum, offset, size);
        return status;
    }

    CCounter sample;
    m_Counters.Start(sample);
    status = AdmitWriter(true, seqNum, "Write");
    if (!status.Ok()) {
        failLine = __LINE__;
        RPS_LOG_FAILURE("Write", failLine, status,
                        "Failed to write to Disk [%s], SeqNum [%" PRIu64 "], DiskOffset [%" PRIu64 "], Size [%u],",
                        diskId.c_str(), seqNum, offset, size);
        return status;
    }

    bool dropped = false;
    bool misaligned = false;
    do {
        CheckSeqGap(seqNum, "Write");
        if (m_bWriteFailed) {
            status.Set(RPS_INVALID_STATE);
            failLine = __LINE__;
            break;
        }
        if (!m_pActive) {
            status = NewActiveRp();
            if (!status.Ok()) {
                failLine = __LINE__;
                break;
            }
        }

        CDisk* pDisk = nullptr;
        {
            KxMonitorLock lock(m_Monitor);
            pDisk = GetDisk(diskId);
            if (pDisk == nullptr) {
                CDisk* pNewDisk = new CDisk();
                CDisk::InitArgs diskArgs;
                diskArgs.pStore = this;
                diskArgs.pDb = m_pDb.get();
                CClusterCache* pCache = GetClusterCache();
                diskArgs.CacheBlockSize = pCache ? pCache->GetAllocBlockSize() : 0;
                diskArgs.DiskRec.Id = diskId;
                diskArgs.DiskRec.SectorSize = m_SectorSize;
                diskArgs.DiskRec.ClusterSize = m_ClusterSize;
                status = pNewDisk->Initialize(diskArgs);
                if (status.Ok())
                    status = pNewDisk->Create();
                if (!status.Ok()) {
                    delete pNewDisk;
                    failLine = __LINE__;
                    break;
                }
                m_lstDisks.push_back(pNewDisk);
                pDisk = pNewDisk;
                RPS_LOG(5, "Write", "Created new disk.");
            }
        }

        if (size % pDisk->GetSectorSize() != 0 || offset % pDisk->GetSectorSize() != 0) {
            status.Set(RPS_INVALID);
            failLine = __LINE__;
            misaligned = true;
            break;
        }

        CDisk::CBuffer buffer;
        buffer.InitWrite(pDisk, offset, data, size);
        status = m_pActive->Write(&buffer);
        if (!status.Ok()) {
            failLine = __LINE__;
            // Part of the write may be in the RP: the caller resumes at the
            // end of the committed chain.
            DropFailedActiveRp("Write");
            dropped = true;
            break;
        }

        m_CurSeqNum = seqNum;
        m_UtcEndTime = m_LastRpTime;
    } while (false);

    if (!status.Ok()) {
        {
            KxMonitorLock lock(m_Monitor);
            if (misaligned) {
                // The caller's stream breaks the disk's geometry: whatever it
                // sends next would not follow what is stored, and the store
                // refuses writes until it is reopened.
                m_State.store(VMSTORE_STATE_FAILED);
            } else if (!dropped) {
                // Refused before anything reached the active RP (a disk or an
                // active RP that could not be made): the store is as it was,
                // and the same sequence number may come again.
                FailIfDbFailed("Write");
            }
        }
        ReleaseWriter();
        RPS_LOG_FAILURE("Write", failLine, status,
                        "Failed to write to Disk [%s], SeqNum [%" PRIu64 "], DiskOffset [%" PRIu64 "], Size [%u],",
                        diskId.c_str(), seqNum, offset, size);
        return status;
    }
    ReleaseWriter();
    m_Counters.Stop(CCounters::VMRP_WRITE_SPEED, sample, size);
    return status;
}

// ---------------------------------------------------------------------------
// RP cuts and checkpoints

CStatus CVmRpStore::CreateRecoveryPoint(uint64_t seqNum, uint64_t utcEndTime, bool isConsistent, bool snapped,
                                        bool checkPt)
{
    CCounter sample;
    m_Counters.Start(sample);
    CStatus status = AdmitWriter(true, seqNum, "CreateRp");
    int failLine = 0;
    if (!status.Ok()) {
        failLine = __LINE__;
    } else {
        do {
            if (m_bWriteFailed) {
                status.Set(RPS_INVALID_STATE);
                failLine = __LINE__;
                break;
            }
            CheckSeqGap(seqNum, "CreateRp");
            m_CurSeqNum = seqNum;
            m_UtcEndTime = utcEndTime;
            status = CreateRecoveryPointInternal(isConsistent, snapped, checkPt);
            if (!status.Ok())
                failLine = __LINE__;
        } while (false);
        ReleaseWriter();
    }

    if (!status.Ok()) {
        RPS_LOG_FAILURE("CreateRp", failLine, status,
                        "Failed to create Rp. SeqNum [%" PRIu64 "], UtcEndTime [%" PRIu64
                        "], Consistent [%d], Snapped [%d], CheckPt [%d],",
                        seqNum, utcEndTime, isConsistent ? 1 : 0, snapped ? 1 : 0, checkPt ? 1 : 0);
        return status;
    }
    m_Counters.Stop(CCounters::VMRP_CHECKPT, sample, 0);
    ScheduleMerge();
    return status;
}

CStatus CVmRpStore::CreateRecoveryPointInternal(bool isConsistent, bool snapped, bool checkPt)
{
    RPS_LOG(5, "CreateRpInternal", "SeqNum [%" PRIu64 "], UtcEndTime [%" PRIu64 "], IsConsistent [%d], Snapped [%d]",
            m_CurSeqNum, m_UtcEndTime, isConsistent ? 1 : 0, snapped ? 1 : 0);

    CStatus status;
    int failLine = 0;
    do {
        if (!m_bOpen.load()) {
            status.Set(RPS_NOT_OPEN);
            failLine = __LINE__;
            break;
        }
        if (m_State.load() != VMSTORE_STATE_OK) {
            status.Set(RPS_INVALID_STATE);
            failLine = __LINE__;
            break;
        }
        if (!m_pActive) {
            // A cut with no write since the previous one commits an empty RP.
            status = NewActiveRp();
            if (!status.Ok()) {
                ResetToChainEnd();
                failLine = __LINE__;
                break;
            }
        }
        KXASSERT(m_pActive->IsCommitted() == false);

        CRecoveryPoint::CommitArgs args;
        args.SeqNum = m_CurSeqNum;
        args.Time = m_UtcEndTime;
        args.IsConsistent = isConsistent;
        args.IsSnap = snapped;
        args.IsCheckPt = checkPt;
        if (m_LastRpTime == 0) {
            // The first cut of a store covers the minute before it. A
            // checkpoint before that cut has no time to measure from: it
            // keeps Time and Interval at 0 and leaves m_LastRpTime alone, so
            // that the first cut still gets its 60 seconds.
            if (checkPt) {
                args.Time = 0;
                args.Interval = 0;
            } else {
                args.Interval = 60;
            }
        } else {
            args.Interval = m_UtcEndTime > m_LastRpTime ? m_UtcEndTime - m_LastRpTime : m_LastRpTime - m_UtcEndTime;
        }

        status = m_pActive->Commit(args);
        if (!status.Ok()) {
            failLine = __LINE__;
            // A commit that failed may have left an end marker behind in the
            // journal; deleting the RP cuts its whole range away again.
            DropFailedActiveRp(checkPt ? "Checkpoint" : "CreateRp");
            break;
        }

        if (checkPt) {
            m_SavedSeqNum = m_CurSeqNum;
            m_SavedUtcEndTime = m_UtcEndTime;
        } else {
            InsertRp(m_pActive);
            m_SavedSeqNum = m_CurSeqNum;
            m_LastSeqNum = m_CurSeqNum;
            m_SavedUtcEndTime = m_UtcEndTime;
            m_LastRpTime = m_UtcEndTime;
            SetActiveRp(boost::shared_ptr<CRecoveryPoint>());
        }
        m_LastCheckpointTime = KxWallClockSeconds();
    } while (false);

    if (!status.Ok())
        RPS_LOG_FAILURE("CreateRpInternal", failLine, status, "Failed to create Rp.");
    return status;
}

CStatus CVmRpStore::Checkpoint(bool force)
{
    if (m_bReadOnly)
        return RefuseReadOnly("Checkpoint");
    CLoggerSetRpStore storeContext(GetRpStoreId());
    CLoggerSetVmRpStore vmContext(m_Id);

    CCounter sample;
    m_Counters.Start(sample);
    CStatus status;
    int failLine = 0;
    {
        KxMonitorLock lock(m_Monitor);
        while (m_Writers != 0)
            m_Monitor.wait();
        if (!m_bOpen.load()) {
            status.Set(RPS_NOT_OPEN);
            failLine = __LINE__;
        } else if (m_State.load() != VMSTORE_STATE_OK) {
            status.Set(RPS_INVALID_STATE);
            failLine = __LINE__;
        }
        if (!status.Ok()) {
            RPS_LOG_FAILURE("Checkpoint", failLine, status, "Failed to save partial Rp.");
            return status;
        }
        if (m_CurSeqNum == m_SavedSeqNum)
            return status;
        // Unsigned: a clock set back makes the interval count as passed.
        uint64_t elapsed = KxWallClockSeconds() - m_LastCheckpointTime;
        if (!force && elapsed < m_CheckpointInterval)
            return status;
        m_Writers = 1;
    }

    if (!m_bWriteFailed) {
        // The checkpoint's commit may need the database's reserve.
        status = EnsureSpaceReserve("Checkpoint");
        if (!status.Ok()) {
            ReleaseWriter();
            return status;  // logged by EnsureSpaceReserve
        }
    }
    if (m_bWriteFailed) {
        status.Set(RPS_INVALID_STATE);
        failLine = __LINE__;
    } else {
        RPS_LOG(2, "Checkpoint", "Going to do a check point");
        status = CreateRecoveryPointInternal(false, false, true);
        if (!status.Ok())
            failLine = __LINE__;
    }
    ReleaseWriter();
    if (!status.Ok()) {
        RPS_LOG_FAILURE("Checkpoint", failLine, status, "Failed to save partial Rp.");
        return status;
    }
    m_Counters.Stop(CCounters::VMRP_RP_CREATE, sample, 0);
    return status;
}
