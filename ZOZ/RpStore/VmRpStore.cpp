// The VM store's lifecycle (construction, Initialize, Create, Close, Delete),
// its accessors, the counter log, and the RP levels with their merge rules.

#include "ZOZ/RpStore/VmRpStore.h"

#include <cinttypes>
#include <cstdio>

#include "ZOZ/Platform/KxClock.h"
#include "ZOZ/Platform/LmFile.h"

CVmRpStore::CVmRpStore() : m_pLogger(CLogger::Get()), m_LastCheckpointTime(KxWallClockSeconds())
{
    m_MergeRules[3600] = 900;
}

CVmRpStore::~CVmRpStore()
{
    // A store is closed before its last reference goes. Should a caller have
    // forgotten, closing here still gives the clusters of its RPs back to the
    // cache, which would otherwise keep pointers to freed RPs.
    KXASSERT(m_lstDisks.size() == 0);
    if (m_bOpen.load()) {
        CStatus status = Close();  // result ignored: nobody is left to tell
    }
    FreeLevels("~CVmRpStore", nullptr);
    FreeDisks();
}

CStatus CVmRpStore::Initialize(const InitArgs& args)
{
    m_pRpStore = args.pRpStore;
    // A caller may keep the store after its owner is gone: from an owner held
    // by shared pointers only a weak reference is kept, and only its id is
    // copied for the log contexts.
    m_OwnerRef.reset();
    m_bOwnerShared = false;
    m_RpStoreId = 0;
    if (m_pRpStore != nullptr) {
        boost::shared_ptr<void> pRef = m_pRpStore->GetOwnerRef();
        m_bOwnerShared = static_cast<bool>(pRef);
        m_OwnerRef = pRef;
        m_RpStoreId = m_pRpStore->GetId();
    }
    m_Id = args.Id;
    m_AppId = args.AppId;
    m_bReadOnly = args.ReadOnly;
    m_pJournalSource = args.ReadOnly ? args.pJournalSource : nullptr;
    m_VmDirs.clear();
    for (const std::string& path : args.Paths)
        m_VmDirs.push_back(GetPath(path, m_Id));
    SetRegKeyVmId(m_Id);

    CLoggerSetVmRpStore vmContext(m_Id);
    m_LastCounterLogTime = KxWallClockSeconds();
    m_CounterLogInterval = 3600;

    uint64_t value = 60;
    if (!GetRegKey("VmRpStoreCheckpointIntervalSeconds", &value))
        value = 60;
    m_CheckpointInterval = static_cast<uint32_t>(value);
    RPS_LOG(1, "Initialize", "Checkpoint interval [%u] seconds", m_CheckpointInterval);

    value = 4ull << 20;
    if (!GetRegKey("VmRpStoreSpaceReserveBytes", &value))
        value = 4ull << 20;
    m_SpaceReserveBytes = value;

    value = 0;
    if (!GetRegKey("VmRpStoreCounters", &value))
        value = 0;
    if (value != 0) {
        uint64_t interval = 60;
        if (!GetRegKey("VmRpStoreCounterLogIntervalS", &interval))
            interval = 60;
        m_CounterLogInterval = static_cast<uint32_t>(interval);
        RPS_LOG(1, "Initialize", "Enabling counters for [%s]. Log interval [%u] seconds", m_Id.c_str(),
                m_CounterLogInterval);
        m_Counters.Enable(true);
    }
    return CStatus();
}

CStatus CVmRpStore::UnInitialize()
{
    return CStatus();
}

CStatus CVmRpStore::RefuseReadOnly(const char* function) const
{
    CStatus status;
    status.Set(RPS_READ_ONLY, 0, "VmRpStore [%s] is open read-only", m_Id.c_str());
    RPS_LOG_FAILURE(function, __LINE__, status, "Refused a change of a read-only VmRpStore.");
    return status;
}

CStatus CVmRpStore::Refresh()
{
    CLoggerSetRpStore storeContext(GetRpStoreId());
    CLoggerSetVmRpStore vmContext(m_Id);
    KxMonitorLock lock(m_Monitor);
    if (!m_bOpen.load()) {
        CStatus status(RPS_NOT_OPEN);
        RPS_LOG_FAILURE("Refresh", __LINE__, status, "Cannot refresh the VmRpStore.");
        return status;
    }
    if (!m_bReadOnly)
        return CStatus();  // a writer's view is always the newest
    // Nothing reads while the view is replaced.
    WaitIdle(false, "Refresh");
    uint64_t lastSeqNum = m_LastSeqNum;
    CStatus status = CloseStore(false);
    if (!status.Ok())
        RPS_LOG(1, "Refresh", "Closing the old view completed with errors. Status [%s]", status.ToStr().c_str());
    status = Open();
    if (!status.Ok()) {
        RPS_LOG_FAILURE("Refresh", __LINE__, status, "Cannot refresh the VmRpStore.");
        return status;
    }
    RPS_LOG(2, "Refresh", "Refreshed the VmRpStore. LastSeqNum [%" PRIu64 "] before, [%" PRIu64 "] now", lastSeqNum,
            m_LastSeqNum);
    return status;
}

CStatus CVmRpStore::Create()
{
    if (m_bReadOnly)
        return RefuseReadOnly("Create");
    CLoggerSetVmRpStore vmContext(m_Id);
    RPS_LOG(1, "Create", "Creating VmRpStore for Id [%s]", m_Id.c_str());

    CStatus status;
    int failLine = 0;
    do {
        if (m_bOpen.load()) {
            // Creating over an open store would lose its RPs and journals
            // without closing them; leave it untouched.
            status.Set(RPS_INVALID_STATE);
            failLine = __LINE__;
            RPS_LOG_FAILURE("Create", failLine, status, "Cannot create VmRpStore.");
            return status;
        }
        if (GetClusterCache() == nullptr) {
            status.Set(RPS_INVALID_STATE, 0, "No cluster cache for VmRpStore [%s]", m_Id.c_str());
            failLine = __LINE__;
            break;
        }
        if (m_VmDirs.empty()) {
            status.Set(RPS_INVALID, 0, "No store path for VmRpStore [%s]", m_Id.c_str());
            failLine = __LINE__;
            break;
        }
        status = TakeWriterLock("Create");
        if (!status.Ok()) {
            failLine = __LINE__;
            break;
        }

        for (const std::string& dir : m_VmDirs) {
            if (CLmPath::Exists(dir)) {
                CLmError error = CLmDirectory::Remove(dir, true);
                if (error.IsError()) {
                    RPS_LOG(1, "Create", "Failed to delete folder [%s]", dir.c_str());
                    status.SetError(RPS_PLATFORM_ERROR, error);
                    failLine = __LINE__;
                    break;
                }
            }
            CLmError error = CLmDirectory::Create(dir, true);
            if (error.IsError()) {
                RPS_LOG(1, "Create", "Failed to create folder [%s]", dir.c_str());
                status.SetError(RPS_PLATFORM_ERROR, error);
                failLine = __LINE__;
                break;
            }
        }
        if (!status.Ok())
            break;

        m_pDb.reset(new CVmRpStoreDb());
        CVmRpStoreDb::InitArgs dbArgs;
        dbArgs.pRegKeys = this;
        dbArgs.pCounters = &m_Counters;
        dbArgs.Dir = m_VmDirs[0];
        dbArgs.RpStoreId = GetRpStoreId();
        dbArgs.VmId = m_Id;
        status = m_pDb->Initialize(dbArgs);
        if (!status.Ok()) {
            failLine = __LINE__;
            break;
        }
        status = m_pDb->Create();
        if (!status.Ok()) {
            failLine = __LINE__;
            break;
        }

        KXASSERT(m_RpLevels.empty());
        status = AddNewRpLevels(0, true);
        if (!status.Ok()) {
            failLine = __LINE__;
            break;
        }

        // The records land together: a store without its "Version" is one
        // that Open refuses. A new store's history begins at SeqNum 0, which
        // its first RP follows.
        status = m_pDb->Begin();
        if (!status.Ok()) {
            failLine = __LINE__;
            break;
        }
        m_bVmPropertiesTable = true;
        CPropertyRecord appId;
        appId.Name = APP_ID_RECORD;
        appId.Value1 = m_AppId;
        status = m_pDb->Insert(&appId);
        if (status.Ok()) {
            CPropertyRecord version;
            version.Name = VERSION_RECORD;
            version.Value1 = FORMAT_VERSION;
            status = m_pDb->Insert(&version);
        }
        if (status.Ok()) {
            CPropertyRecord historyStart;
            historyStart.Name = HISTORY_START_RECORD;
            historyStart.Value1 = 0;
            status = m_pDb->Insert(&historyStart);
        }
        if (!status.Ok()) {
            failLine = __LINE__;
            CStatus abortStatus = m_pDb->Abort();  // result ignored: the insert's failure is reported
            break;
        }
        status = m_pDb->Commit();
        if (!status.Ok()) {
            failLine = __LINE__;
            break;
        }
        // Without room for it the store works all the same; the first
        // write-side operation asks again.
        CStatus reserved = EnsureSpaceReserve("Create");  // result ignored: logged
    } while (false);

    KxMonitorLock lock(m_Monitor);
    if (!status.Ok()) {
        FreeLevels("Create", nullptr);
        if (m_pDb) {
            CStatus closeStatus = m_pDb->Close();  // result ignored: the store is being given up
            m_pDb.reset();
        }
        ResetChainMembers();
        m_State.store(VMSTORE_STATE_FAILED);
        m_WriterLock.Unlock();
        RPS_LOG_FAILURE("Create", failLine, status, "Cannot create VmRpStore.");
        return status;
    }

    ResetChainMembers();
    m_FormatVersion = FORMAT_VERSION;
    m_bWriteFailed = false;
    m_bOpen.store(true);
    m_State.store(VMSTORE_STATE_OK);
    return status;
}

CStatus CVmRpStore::Close()
{
    return CloseStore(false);
}

CStatus CVmRpStore::CloseStore(bool bKeepLock)
{
    CLoggerSetVmRpStore vmContext(m_Id);
    KxMonitorLock lock(m_Monitor);
    WaitIdle(true, "Close");
    // Logged once no writer is admitted: the write side changes the number
    // without the monitor.
    RPS_LOG(1, "Close", "Closing VmRpStore. CurSeqNum [%" PRIu64 "]", m_CurSeqNum);
    if (!m_bOpen.load())
        return CStatus();

    uint32_t failures = 0;
    // The active RP's unsaved clusters are dropped here, not saved: an owner
    // that wants them kept checkpoints before closing.
    CloseRps("Close", &failures);
    FreeLevels("Close", &failures);
    ResetChainMembers();
    FreeDisks();
    if (m_pDb) {
        CStatus dbStatus = m_pDb->Close();  // result ignored: nothing more can be done about it
        m_pDb.reset();
    }
    // The reserve's file stays for the next open.
    m_SpaceReserve.Forget();

    m_State.store(VMSTORE_STATE_CLOSED);
    m_bOpen.store(false);
    // Everything is closed: another process may open the store now (a
    // deletion keeps the lock until the directories are gone).
    if (!bKeepLock)
        m_WriterLock.Unlock();
    m_Monitor.broadcast();
    LogCounters();

    CStatus status;
    if (failures != 0)
        status.Set(RPS_COMPLETED_WITH_ERRORS);
    RPS_LOG(1, "Close", "Closed VmRpStore. Status [%s]", status.ToStr().c_str());
    return status;
}

std::string CVmRpStore::GetLockPath(const std::string& firstVmDir)
{
    return firstVmDir + ".lock";
}

CStatus CVmRpStore::LockVmStore(const std::string& firstVmDir, const std::string& vmId, CLmFileLock* pLock,
                                const char* function)
{
    const std::string lockPath = GetLockPath(firstVmDir);
    bool busy = false;
    int64_t holder = 0;
    CLmError error = CLmDirectory::Create(CLmPath::Parent(lockPath), true);
    if (!error.IsError())
        error = pLock->TryLock(lockPath, &busy, &holder);
    if (!error.IsError())
        return CStatus();
    CStatus status;
    if (busy) {
        status.Set(RPS_IN_USE, 0, "VmRpStore [%s] is in use by process [%lld]", vmId.c_str(),
                   static_cast<long long>(holder));
        RPS_LOG_FAILURE(function, __LINE__, status,
                        "Cannot open VmRpStore [%s]: it is in use by process [%lld] (lock file [%s]).", vmId.c_str(),
                        static_cast<long long>(holder), lockPath.c_str());
    } else {
        status.SetError(RPS_OS_ERROR, error);
        RPS_LOG_FAILURE(function, __LINE__, status, "Failed to take the lock of VmRpStore [%s].", vmId.c_str());
    }
    return status;
}

CStatus CVmRpStore::TakeWriterLock(const char* function)
{
    // Without a store path there is nothing on disk to guard.
    return m_VmDirs.empty() ? CStatus() : LockVmStore(m_VmDirs.front(), m_Id, &m_WriterLock, function);
}

CStatus CVmRpStore::Delete()
{
    if (m_bReadOnly)
        return RefuseReadOnly("Delete");
    CLoggerSetVmRpStore vmContext(m_Id);
    RPS_LOG(1, "Delete", "Deleting VmRpStore [%s]", m_Id.c_str());

    KxMonitorLock lock(m_Monitor);
    WaitIdle(false, "Delete");

    uint32_t failures = 0;
    // The lock is held through the removal, and its file goes last: no other
    // process opens the store while its directories go, and a store another
    // process holds is not removed under it.
    if (!m_WriterLock.IsLocked()) {
        CStatus locked = TakeWriterLock("Delete");
        if (!locked.Ok())
            return locked;
    }
    CStatus status = CloseStore(true);
    if (!status.Ok()) {
        RPS_LOG(1, "Delete", "Cannot close the VmRpStore. Status [%s]", status.ToStr().c_str());
        ++failures;
    }
    for (const std::string& dir : m_VmDirs) {
        RPS_LOG(1, "Delete", "Going to remove folder [%s]", dir.c_str());
        // A directory that is already gone needs no removal.
        CLmError error = CLmDirectory::Remove(dir, true, true);
        if (error.IsError()) {
            RPS_LOG(1, "Delete", "Cannot remove directory [%s]. Error [%s]", dir.c_str(), error.AsString().c_str());
            ++failures;
        }
    }

    m_WriterLock.Unlock(failures == 0);

    status.Clear();
    if (failures != 0)
        status.Set(RPS_COMPLETED_WITH_ERRORS);
    RPS_LOG(1, "Delete", "Deleted VmRpStore. Status [%s]", status.ToStr().c_str());
    return status;
}

void CVmRpStore::LogCounters()
{
    KxMonitorLock lock(m_Monitor);
    uint64_t now = KxWallClockSeconds();
    // A clock set back counts as no time passed.
    if (now < m_LastCounterLogTime || now - m_LastCounterLogTime < m_CounterLogInterval)
        return;
    CLoggerSetLogContext logContext;
    CLoggerSetRpStore storeContext(GetRpStoreId());
    CLoggerSetVmRpStore vmContext(m_Id);
    m_Counters.Log();
    m_LastCounterLogTime = now;
}

// ---------------------------------------------------------------------------
// Teardown helpers; the caller holds m_Monitor or owns the store alone.

void CVmRpStore::CloseRps(const char* function, uint32_t* pFailures)
{
    if (m_pActive) {
        CStatus status = m_pActive->Close();
        if (!status.Ok()) {
            RPS_LOG(1, function, "Failed to close active Rp. Status [%s]", status.ToStr().c_str());
            if (pFailures)
                ++*pFailures;
        }
        m_pActive.reset();
    }
    for (RpLevel& level : m_RpLevels) {
        while (!level.Rps.empty()) {
            boost::shared_ptr<CRecoveryPoint> pRp = level.Rps.begin()->second;
            level.Rps.erase(level.Rps.begin());
            CStatus status = pRp->Close();
            if (!status.Ok()) {
                RPS_LOG(1, function, "Failed to close Rp [%" PRIu64 "]. EndSeqNum [%" PRIu64 "], Status [%s]",
                        pRp->GetId(), pRp->GetSeqNum(), status.ToStr().c_str());
                if (pFailures)
                    ++*pFailures;
            }
        }
    }
    m_SnapRps.clear();
}

void CVmRpStore::FreeLevels(const char* function, uint32_t* pFailures)
{
    for (RpLevel& level : m_RpLevels) {
        if (level.pJournal == nullptr)
            continue;
        CStatus status = level.pJournal->Close();
        if (!status.Ok() && pFailures) {
            RPS_LOG(1, function, "Failed to close journal for level [%d]. Status [%s]", static_cast<int>(level.LevelNum),
                    status.ToStr().c_str());
            ++*pFailures;
        }
        delete level.pJournal;
        level.pJournal = nullptr;
    }
    m_RpLevels.clear();
    m_SnapRps.clear();
}

void CVmRpStore::FreeDisks()
{
    for (CDisk* pDisk : m_lstDisks) {
        CStatus status = pDisk->Close();  // result ignored: a disk holds nothing to give back
        delete pDisk;
    }
    m_lstDisks.clear();
}

void CVmRpStore::ResetChainMembers()
{
    m_LastRpId = 0;
    m_LastRpTime = 0;
    m_LastSeqNum = 0;
    m_CurSeqNum = 0;
    m_SavedSeqNum = 0;
    m_UtcEndTime = 0;
    m_SavedUtcEndTime = 0;
    m_OldestRpTime = 0;
    m_MaxLevel = 0;
    m_bResyncNeeded = false;
}

void CVmRpStore::WaitIdle(bool stopMerge, const char* function)
{
    if (m_Writers != 0 || m_Readers != 0 || m_Busy != 0)
        RPS_LOG(3, function, "Waiting for Writers [%u], Readers [%u], Busy [%u]", m_Writers, m_Readers, m_Busy);
    while (m_Writers != 0 || m_Readers != 0 || m_Busy != 0) {
        if (stopMerge)
            m_bStopRequested.store(1);
        m_Monitor.wait();
    }
}

// ---------------------------------------------------------------------------
// Accessors

CVmRpStoreOwner* CVmRpStore::LockOwner(boost::shared_ptr<void>* pHold) const
{
    if (m_pRpStore == nullptr)
        return nullptr;
    if (m_bOwnerShared) {
        *pHold = m_OwnerRef.lock();
        if (!*pHold)
            return nullptr;
    }
    return m_pRpStore;
}

CClusterCache* CVmRpStore::GetClusterCache()
{
    // The cache is process-wide and outlives every owner that is still
    // alive; once the owner is gone the store has no cache to work with.
    boost::shared_ptr<void> hold;
    CVmRpStoreOwner* pOwner = LockOwner(&hold);
    return pOwner ? pOwner->GetClusterCache() : nullptr;
}

uint64_t CVmRpStore::GetNewRpId()
{
    KxMonitorLock lock(m_Monitor);
    return ++m_LastRpId;
}

CDisk* CVmRpStore::GetDisk(const std::string& diskId)
{
    KxMonitorLock lock(m_Monitor);
    for (CDisk* pDisk : m_lstDisks) {
        if (pDisk->GetId() == diskId)
            return pDisk;
    }
    return nullptr;
}

std::vector<CDisk*> CVmRpStore::GetDisks()
{
    KxMonitorLock lock(m_Monitor);
    return std::vector<CDisk*>(m_lstDisks.begin(), m_lstDisks.end());
}

void CVmRpStore::GetOwnerRefs(SClusterOwnerRefs* pRefs)
{
    pRefs->pVmStore = weak_from_this().lock();
    // Called under the cache's lock: the weak reference is taken without a
    // lock and without reaching into the owner.
    pRefs->pStore = m_bOwnerShared ? m_OwnerRef.lock() : boost::shared_ptr<void>();
    pRefs->RpStoreId = GetRpStoreId();
    pRefs->VmId = m_Id;
}

std::string CVmRpStore::GetLevelDir(unsigned level)
{
    char name[32];
    std::snprintf(name, sizeof(name), "Level_%02u", level);
    return name;
}

std::string CVmRpStore::GetPath(const std::string& path, const std::string& id)
{
    return CLmPath::Append(path, id);
}

uint32_t CVmRpStore::GetNumLevels()
{
    KxMonitorLock lock(m_Monitor);
    return static_cast<uint32_t>(m_RpLevels.size());
}

uint32_t CVmRpStore::GetMaxLevel()
{
    KxMonitorLock lock(m_Monitor);
    return m_MaxLevel;
}

uint32_t CVmRpStore::GetLevelAge(unsigned level)
{
    KxMonitorLock lock(m_Monitor);
    return level < m_RpLevels.size() ? m_RpLevels[level].RpAge : 0;
}

CJournal* CVmRpStore::GetLevelJournal(unsigned level)
{
    KxMonitorLock lock(m_Monitor);
    return level < m_RpLevels.size() ? m_RpLevels[level].pJournal : nullptr;
}

boost::shared_ptr<CRecoveryPoint> CVmRpStore::GetActiveRp()
{
    KxMonitorLock lock(m_Monitor);
    return m_pActive;
}

bool CVmRpStore::HasWriteFailed()
{
    KxMonitorLock lock(m_Monitor);
    while (m_Writers != 0)
        m_Monitor.wait();
    return m_bWriteFailed;
}

uint64_t CVmRpStore::GetOldestRpTime()
{
    KxMonitorLock lock(m_Monitor);
    return m_OldestRpTime;
}

// ---------------------------------------------------------------------------
// Levels and merge rules

CStatus CVmRpStore::AddNewRpLevels(int32_t level, bool create)
{
    KxMonitorLock lock(m_Monitor);
    CStatus status;
    int failLine = 0;
    for (int64_t number = static_cast<int64_t>(m_RpLevels.size()); number <= level; ++number) {
        RpLevel newLevel;
        newLevel.LevelNum = static_cast<uint32_t>(number);

        CJournal::InitArgs journalArgs;
        journalArgs.pCounters = &m_Counters;
        journalArgs.pRegKeys = this;
        journalArgs.ReadOnly = m_bReadOnly;
        journalArgs.pSource = m_pJournalSource;
        if (static_cast<size_t>(number) < m_OpenCommittedEnds.size())
            journalArgs.CommittedEnd = m_OpenCommittedEnds[static_cast<size_t>(number)];
        for (const std::string& vmDir : m_VmDirs) {
            std::string dir = CLmPath::Append(vmDir, GetLevelDir(newLevel.LevelNum));
            if (m_bReadOnly) {
                // A reader makes nothing: a folder that is missing holds no
                // files of the level.
                if (CLmPath::Exists(dir))
                    journalArgs.Dirs.push_back(dir);
                continue;
            }
            // Made whatever the create flag says: an existing folder is fine,
            // a missing one of an existing level just holds no files yet.
            CLmError error = CLmDirectory::Create(dir, true);
            if (error.IsError()) {
                RPS_LOG(1, "AddNewRpLevels", "Failed to create folder [%s]", dir.c_str());
                status.SetError(RPS_PLATFORM_ERROR, error);
                failLine = __LINE__;
                break;
            }
            journalArgs.Dirs.push_back(dir);
        }
        if (!status.Ok())
            break;

        CJournal* pJournal = new CJournal();
        status = pJournal->Initialize(journalArgs);
        if (status.Ok()) {
            status = pJournal->Open();
            if (status.GetCode() == RPS_NOT_FOUND && create)
                status = pJournal->Create();
        }
        if (!status.Ok()) {
            failLine = __LINE__;
            delete pJournal;
            break;
        }
        newLevel.pJournal = pJournal;
        m_RpLevels.push_back(std::move(newLevel));
        RPS_LOG(1, "AddNewRpLevels", "Added new RP level [%d] Size [%d]", static_cast<int>(number),
                static_cast<int>(m_RpLevels.size()));
    }
    if (!status.Ok())
        RPS_LOG_FAILURE("AddNewRpLevels", failLine, status, "Failed to add new RP level.");
    return status;
}

uint32_t CVmRpStore::GetLevelInterval(unsigned level)
{
    KxMonitorLock lock(m_Monitor);
    if (!KXASSERT(m_RpLevels.size() > level))
        return 0;
    return m_RpLevels[level].RpInterval;
}

CStatus CVmRpStore::ApplyMergeRules(bool create)
{
    KxMonitorLock lock(m_Monitor);
    RPS_LOG(1, "ApplyMergeRules", "Updating/Adding %d RP levels with new merge rules",
            static_cast<int>(m_MergeRules.size()));
    CStatus status;
    int32_t index = 0;
    for (const auto& rule : m_MergeRules) {
        status = AddNewRpLevels(index, create);
        if (!status.Ok()) {
            RPS_LOG(1, "ApplyMergeRules", "Failed to add/update merge level. Line [%d] Status [%s]", __LINE__,
                    status.ToStr().c_str());
            return status;
        }
        // Merging reads these as unsigned seconds: a negative value acts as
        // a very large one.
        m_RpLevels[index].RpInterval = static_cast<uint32_t>(rule.second);
        m_RpLevels[index].RpAge = static_cast<uint32_t>(rule.first);
        RPS_LOG(1, "ApplyMergeRules", "Level [%d] RpInterval [%d] RpAge [%d]", index, rule.second, rule.first);
        ++index;
    }
    m_MaxLevel = m_MergeRules.empty() ? 0 : static_cast<uint32_t>(m_MergeRules.size() - 1);
    return status;
}

CLmError CVmRpStore::setMergeRules(const std::map<int32_t, int32_t>& rules)
{
    if (m_bReadOnly)
        return ConvertToLmError(RefuseReadOnly("setMergeRules"));
    CLoggerSetLogContext logContext;
    CLoggerSetRpStore storeContext(GetRpStoreId());
    CLoggerSetVmRpStore vmContext(m_Id);

    KxMonitorLock lock(m_Monitor);
    CStatus status;
    if (!m_bOpen.load()) {
        status.Set(RPS_NOT_OPEN);
        return ConvertToLmError(status).Push(TZ_HERE);
    }
    if (rules.size() > MAX_RP_LEVELS) {
        status.Set(RPS_INVALID, 0, "[%zu] merge rules: at most [%u] levels", rules.size(), MAX_RP_LEVELS);
        RPS_LOG_FAILURE("setMergeRules", __LINE__, status, "Failed to set merge rules.");
        return ConvertToLmError(status).Push(TZ_HERE);
    }
    // Levels change only while no merge runs: a running merge stops at its
    // next RP, snap-list updates and deletions finish.
    while (m_Busy != 0) {
        m_bStopRequested.store(1);
        m_Monitor.wait();
    }
    m_MergeRules = rules;
    status = ApplyMergeRules(true);
    if (!status.Ok())
        return ConvertToLmError(status).Push(TZ_HERE);
    return CLmError::Success();
}

CLmError CVmRpStore::enableRPMerging(bool on)
{
    if (m_bReadOnly && on)
        return ConvertToLmError(RefuseReadOnly("enableRPMerging"));
    CLoggerSetLogContext logContext;
    CLoggerSetRpStore storeContext(GetRpStoreId());
    CLoggerSetVmRpStore vmContext(m_Id);

    KxMonitorLock lock(m_Monitor);
    CStatus status;
    int failLine = 0;
    do {
        if (!m_bOpen.load()) {
            status.Set(RPS_NOT_OPEN);
            failLine = __LINE__;
            break;
        }
        if (!on) {
            // A merge that is scheduled but not started yet is not waited
            // for; it still runs once.
            while (m_bMergeRunning && m_Busy != 0) {
                m_bStopRequested.store(1);
                m_Monitor.wait();
            }
            m_bMergeEnabled.store(false);
            break;
        }
        if (m_RpLevels.size() <= 1) {
            m_bMergeEnabled.store(false);
            status.Set(RPS_NO_LEVELS);
            failLine = __LINE__;
            break;
        }
        m_bMergeEnabled.store(true);
        ScheduleMerge();
    } while (false);

    if (!status.Ok()) {
        RPS_LOG(1, "enableRPMerging", "Failed to enable merge. Line [%d], Stat [%s]", failLine,
                status.ToStr().c_str());
        return ConvertToLmError(status).Push(TZ_HERE);
    }
    return CLmError::Success();
}

