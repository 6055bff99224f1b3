/*
 * Plays the VM store's part for recovery point tests: it owns the database, the journal and the
 * disks, and passes itself to recovery points as their store. Create or Open must succeed first,
 * because the other methods use the database and journal without checking for them. Recovery
 * points get plain pointers to this object and its journal, so they must not be used after Close.
 * The disk list and the last RP id are guarded by m_Monitor, while database and journal calls run
 * outside it.
 */
#include "support/RpTestOwner.h"

#include <boost/make_shared.hpp>

#include "ZOZ/Platform/LmFile.h"
#include "support/TestSupport.h"

namespace rpstest {

namespace {

// Used for the journal here and in CopyFilesTo, so a copied directory has the layout that
// OpenParts expects.
const char* const LEVEL_DIR = "Level_00";

void CopyFile(const std::string& from, const std::string& to)
{
    // A missing source is skipped without an error, as the database's log file need not exist.
    if (CLmPath::Exists(from))
        WriteFile(to, ReadFile(from));
}

}  // namespace

RpTestOwner::RpTestOwner(const std::string& dir, CClusterCache* pCache, const std::string& vmId)
    : CRegKeyLookup(vmId), m_Dir(dir), m_pCache(pCache), m_VmId(vmId)
{
}

RpTestOwner::~RpTestOwner()
{
    CStatus status = Close();
    (void)status;  // result ignored: nothing is left to report it to
}

std::string RpTestOwner::GetJournalDir() const { return CLmPath::Append(m_Dir, LEVEL_DIR); }

CStatus RpTestOwner::OpenParts(bool create)
{
    CStatus status;
    CLmError error = CLmDirectory::Create(GetJournalDir(), true);
    if (error.IsError()) {
        status.SetError(RPS_PLATFORM_ERROR, error);
        return status;
    }

    m_pDb.reset(new CVmRpStoreDb());
    CVmRpStoreDb::InitArgs dbArgs;
    dbArgs.pRegKeys = this;
    dbArgs.pCounters = &m_Counters;
    dbArgs.Dir = m_Dir;
    dbArgs.VmId = m_VmId;
    // The standing transaction ends only when a test ends it: nothing is
    // committed behind the test's back, and no caller waits for an old one.
    dbArgs.CommitIdleTimeoutMs = 3600 * 1000;
    dbArgs.MaxJoinAgeS = 24 * 3600;
    status = m_pDb->Initialize(dbArgs);
    if (status.Ok())
        status = create ? m_pDb->Create() : m_pDb->Open();
    // Dropping the object here means Close() does not try to close a database that never opened.
    if (!status.Ok()) {
        m_pDb.reset();
        return status;
    }

    m_pJournal.reset(new CJournal());
    CJournal::InitArgs journalArgs;
    journalArgs.pCounters = &m_Counters;
    journalArgs.Dirs.push_back(GetJournalDir());
    journalArgs.pRegKeys = this;
    status = m_pJournal->Initialize(journalArgs);
    if (status.Ok())
        status = create ? m_pJournal->Create() : m_pJournal->Open();
    // The database is still open at this point; Create() and Open() call Close() on failure to
    // shut it down.
    if (!status.Ok()) {
        m_pJournal.reset();
        return status;
    }
    return status;
}

CStatus RpTestOwner::Create()
{
    CStatus status = OpenParts(true);
    // The result of Close() is dropped so that the caller sees the error that stopped the
    // creation.
    if (!status.Ok())
        Close();
    return status;
}

CStatus RpTestOwner::Open()
{
    CStatus status = OpenParts(false);
    if (!status.Ok()) {
        Close();
        return status;
    }

    // The disks, as the VM store loads them.
    CVmRpStoreDb::CStatement statement;
    CDiskRecord record;
    // One status drives the whole loop: it ends on RPS_NO_MORE, on a database error or on a disk
    // that fails to open.
    status = m_pDb->GetFirst(statement, &record);
    while (status.Ok()) {
        std::unique_ptr<CDisk> pDisk(new CDisk());
        CDisk::InitArgs args;
        args.pDb = m_pDb.get();
        args.CacheBlockSize = m_pCache->GetAllocBlockSize();
        args.DiskRec = record;
        status = pDisk->Initialize(args);
        if (status.Ok())
            status = pDisk->Open();
        // The failed disk is destroyed with its unique_ptr, while disks loaded earlier stay in the
        // list until the Close() below.
        if (!status.Ok())
            break;
        {
            KxMonitorLock lock(m_Monitor);
            m_Disks.push_back(std::move(pDisk));
        }
        status = m_pDb->GetNext(statement, &record);
    }
    // Running out of records is the normal end, also when there are no disks at all. Other codes
    // stay set and fail the open.
    if (status.GetCode() == RPS_NO_MORE)
        status.Clear();
    // A statement goes back to its database before the database can go away
    // (the failure path below destroys it).
    statement.Clear();

    std::vector<CRecoveryPointRecord> rps;
    if (status.Ok())
        status = GetRpRecords(&rps);
    for (const CRecoveryPointRecord& rp : rps) {
        KxMonitorLock lock(m_Monitor);
        // Keeps the highest id found, so NewRp cannot reuse one. Ids 3, 7 and 5 leave 7, and the
        // next RP gets 8.
        if (rp.Id > m_LastRpId)
            m_LastRpId = rp.Id;
    }
    if (!status.Ok())
        Close();
    return status;
}

CStatus RpTestOwner::Close()
{
    // Closing goes on after an error, and the first one is returned: a journal failure hides a
    // later one from the database. Parts that are already gone are skipped, so a second call does
    // nothing.
    CStatus result;
    if (m_pJournal) {
        CStatus status = m_pJournal->Close();
        if (!status.Ok())
            result = status;
        m_pJournal.reset();
    }
    {
        KxMonitorLock lock(m_Monitor);
        // Disks go before the database because each was given a plain pointer to it.
        m_Disks.clear();
    }
    if (m_pDb) {
        CStatus status = m_pDb->Close();
        if (!status.Ok() && result.Ok())
            result = status;
        m_pDb.reset();
    }
    return result;
}

CStatus RpTestOwner::AddDisk(const std::string& id, CDisk** ppDisk, uint32_t sectorSize, uint32_t clusterSize)
{
    std::unique_ptr<CDisk> pDisk(new CDisk());
    CDisk::InitArgs args;
    args.pDb = m_pDb.get();
    args.CacheBlockSize = m_pCache->GetAllocBlockSize();
    args.DiskRec.Id = id;
    args.DiskRec.SectorSize = sectorSize;
    args.DiskRec.ClusterSize = clusterSize;
    CStatus status = pDisk->Initialize(args);
    if (status.Ok())
        status = pDisk->Create();
    // The new disk is freed and *ppDisk left as it was.
    if (!status.Ok())
        return status;
    *ppDisk = pDisk.get();
    // The caller's pointer stays good after the move and when the list grows, since the list holds
    // owning pointers and not the disks themselves. It ends with Close().
    KxMonitorLock lock(m_Monitor);
    m_Disks.push_back(std::move(pDisk));
    return status;
}

CStatus RpTestOwner::NewRp(uint64_t prevSeqNum, boost::shared_ptr<CRecoveryPoint>* ppRp)
{
    boost::shared_ptr<CRecoveryPoint> pRp = boost::make_shared<CRecoveryPoint>();
    CRecoveryPoint::InitArgs args;
    args.pStore = this;
    args.pJournal = m_pJournal.get();
    args.pCounters = &m_Counters;
    {
        KxMonitorLock lock(m_Monitor);
        // Taken under the lock so that two callers get different ids. An id is used up even if
        // creating the RP fails afterwards.
        args.RpRec.Id = ++m_LastRpId;
    }
    args.RpRec.Level = 0;
    args.RpRec.PrevSeqNum = prevSeqNum;
    CStatus status = pRp->Initialize(args);
    if (status.Ok())
        status = pRp->Create();
    // *ppRp is set on success only; otherwise the new object is freed on return.
    if (status.Ok())
        *ppRp = pRp;
    return status;
}

// Opens an RP from an existing record, where NewRp creates one. The id comes from the record and
// m_LastRpId is not touched.
CStatus RpTestOwner::LoadRp(const CRecoveryPointRecord& record, boost::shared_ptr<CRecoveryPoint>* ppRp)
{
    boost::shared_ptr<CRecoveryPoint> pRp = boost::make_shared<CRecoveryPoint>();
    CRecoveryPoint::InitArgs args;
    args.pStore = this;
    args.pJournal = m_pJournal.get();
    args.pCounters = &m_Counters;
    args.RpRec = record;
    CStatus status = pRp->Initialize(args);
    if (status.Ok())
        status = pRp->Open();
    if (status.Ok())
        *ppRp = pRp;
    return status;
}

CStatus RpTestOwner::GetRpRecords(std::vector<CRecoveryPointRecord>* pRecords)
{
    pRecords->clear();
    CVmRpStoreDb::CStatement statement;
    CRecoveryPointRecord record;
    CStatus status = m_pDb->GetFirst(statement, &record);
    while (status.Ok()) {
        pRecords->push_back(record);
        status = m_pDb->GetNext(statement, &record);
    }
    // An empty table thus gives success and an empty vector. After a real error the vector keeps
    // the records read so far.
    if (status.GetCode() == RPS_NO_MORE)
        status.Clear();
    return status;
}

CStatus RpTestOwner::GetClusterRecords(uint64_t rpId, std::vector<CClusterRecord>* pRecords)
{
    pRecords->clear();
    CVmRpStoreDb::CStatement statement;
    CClusterRecord record;
    // The RP id passed here selects whose clusters are walked; GetNext continues on the same
    // statement and needs no id.
    CStatus status = m_pDb->GetFirst(statement, rpId, &record);
    while (status.Ok()) {
        pRecords->push_back(record);
        status = m_pDb->GetNext(statement, &record);
    }
    if (status.GetCode() == RPS_NO_MORE)
        status.Clear();
    return status;
}

CStatus RpTestOwner::CommitStandingTxn()
{
    CStatus status = m_pDb->Begin();
    // Commit is tried only when Begin succeeded, so the status returned is that of the first step
    // to fail.
    if (status.Ok())
        status = m_pDb->Commit();
    return status;
}

void RpTestOwner::CopyFilesTo(const std::string& targetDir) const
{
    std::string journalTarget = CLmPath::Append(targetDir, LEVEL_DIR);
    CLmDirectory::Create(journalTarget, true);

    std::string db = CLmPath::Append(m_Dir, CVmRpStoreDb::s_FileName);
    CopyFile(db, CLmPath::Append(targetDir, CVmRpStoreDb::s_FileName));
    // The write-ahead log can hold changes that are not in the main file yet; a copy without it
    // would lack them.
    CopyFile(db + "-wal", CLmPath::Append(targetDir, CVmRpStoreDb::s_FileName) + "-wal");

    CLmDirectory listing;
    // The database files are already copied by now, so a failed listing leaves a target without
    // journal files and reports nothing.
    if (listing.Open(GetJournalDir(), "Journal.*").IsError())
        return;
    CLmString name;
    bool end = false;
    // `end` is tested before the copy, because the call that sets it delivers no further name.
    while (!listing.GetEntry(&name, &end).IsError() && !end)
        CopyFile(CLmPath::Append(GetJournalDir(), name), CLmPath::Append(journalTarget, name));
    listing.Close();
}

CDisk* RpTestOwner::GetDisk(const std::string& diskId)
{
    KxMonitorLock lock(m_Monitor);
    // Compares ids exactly, and returns null for an unknown one. The pointer remains owned by the
    // list.
    for (const std::unique_ptr<CDisk>& pDisk : m_Disks) {
        if (pDisk->GetId() == diskId)
            return pDisk.get();
    }
    return nullptr;
}

std::vector<CDisk*> RpTestOwner::GetDisks()
{
    KxMonitorLock lock(m_Monitor);
    // Returns a snapshot, so callers can walk it without holding the monitor. Disks added later
    // are not in it, and Close() invalidates its pointers.
    std::vector<CDisk*> disks;
    for (const std::unique_ptr<CDisk>& pDisk : m_Disks)
        disks.push_back(pDisk.get());
    return disks;
}

void RpTestOwner::GetOwnerRefs(SClusterOwnerRefs* pRefs)
{
    // The test keeps the owner alive while its cache runs.
    pRefs->RpStoreId = 0;
    pRefs->VmId = m_VmId;
}

}  // namespace rpstest
