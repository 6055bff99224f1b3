// Reopening a VM store: finding its database, loading disks and RPs level by
// level, rolling back the RP that was active when the store was last left,
// removing what an interrupted merge left behind, and cutting every level's
// journal behind the last end marker the chain knows.
//
// What the journals guarantee after a crash: each level's journal, once
// opened, holds everything up to its last complete EndRp entry and nothing
// after it. A commit or checkpoint flushes its EndRp before the database
// records it, so every committed RP and every checkpoint the database knows
// lies within its journal. Open relies on both.
//
// Every line logged here carries "Open" as its function.

#include "ZOZ/RpStore/VmRpStore.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cstring>
#include <chrono>
#include <functional>
#include <map>
#include <thread>
#include <utility>

#include "ZOZ/Platform/KxCrashPoint.h"
#include "ZOZ/Platform/LmFile.h"

namespace {
const char* const kOpen = "Open";
}

struct CVmRpStore::SOpenCounts {
    uint32_t NumRps = 0;
    uint32_t NumSnapRps = 0;
    uint32_t NumConsistentRps = 0;
    uint32_t NumUncommitted = 0;
    // Interrupted active RPs: only a level-0 RP that was being written may
    // not be followed by committed level-0 RPs.
    uint32_t NumUncommittedLevel0 = 0;
};

CStatus CVmRpStore::Open()
{
    CLoggerSetVmRpStore vmContext(m_Id);
    CStatus status;
    int failLine = 0;
    if (m_bOpen.load()) {
        // Opening over an open store would lose its RPs and journals without
        // closing them; leave it untouched.
        status.Set(RPS_INVALID_STATE);
        RPS_LOG_FAILURE(kOpen, __LINE__, status, "Cannot open VmRpStore.");
        return status;
    }

    RPS_LOG(1, kOpen, "Opening VmRpStore for Id [%s]%s", m_Id.c_str(), m_bReadOnly ? " read-only" : "");
    if (m_bReadOnly)
        return OpenReadOnly();
    m_pDb.reset();
    uint32_t appIdBefore = m_AppId;
    SOpenCounts counts;
    CVmRpStoreDb::CStatement statement;
    do {
        if (GetClusterCache() == nullptr) {
            status.Set(RPS_INVALID_STATE, 0, "No cluster cache for VmRpStore [%s]", m_Id.c_str());
            failLine = __LINE__;
            break;
        }
        // Before anything is looked at: opening rolls back, cuts and removes.
        status = TakeWriterLock(kOpen);
        if (!status.Ok()) {
            failLine = __LINE__;
            break;
        }
        status = OpenFindDb(&failLine);
        if (!status.Ok())
            break;
        status = OpenCheckProperties(&failLine);
        if (!status.Ok())
            break;
        status = OpenLoadDisks(statement, &failLine);
        if (!status.Ok())
            break;
        std::vector<CRecoveryPointRecord> records;
        status = OpenReadRpRecords(statement, &records, &failLine);
        if (!status.Ok())
            break;
        // Each journal opens knowing what of it was committed: its recovery
        // never cuts that, whatever damage lies in front of it.
        OpenFindCommittedEnds(records);

        KXASSERT(m_RpLevels.size () == 0);
        status = AddNewRpLevels(0, false);
        if (!status.Ok()) {
            failLine = __LINE__;
            break;
        }
        status = OpenLoadRps(records, &counts, &failLine);
        if (!status.Ok())
            break;
        {
            KxMonitorLock lock(m_Monitor);
            m_OpenCommittedEnds.clear();
        }
        // A range merge's sources first: the other rule would take the
        // newest of them, by which the range's are recognised, and leave
        // the rest.
        status = OpenDeleteRangeSources(&counts.NumRps, &counts.NumSnapRps, &counts.NumConsistentRps, &failLine);
        if (!status.Ok())
            break;
        status = OpenDeleteMergedSources(&counts, &failLine);
        if (!status.Ok())
            break;
        status = OpenCheckChain(&failLine);
        if (!status.Ok())
            break;
        if (counts.NumRps == 0) {
            status = OpenTakeChainEnd(&failLine);
            if (!status.Ok())
                break;
        }
        status = OpenCheckHistoryStart(&failLine);
        if (!status.Ok())
            break;
        // The chain is loaded and the active RP rolled back; each journal
        // still holds what lies behind its last known end marker.
        KX_CRASH_POINT(KXCP_OPEN_BEFORE_JOURNAL_CUTS);
        // The unused levels first: a refusal there comes before any cut.
        status = OpenTidyUnusedLevels(&failLine);
        if (!status.Ok())
            break;
        status = OpenCutJournals(&failLine);
        if (!status.Ok())
            break;
        status = OpenRecordHistoryStart(&failLine);
        if (!status.Ok())
            break;
    } while (false);

    if (!status.Ok()) {
        UndoOpen(statement);
        m_AppId = appIdBefore;
        RPS_LOG_FAILURE(kOpen, failLine, status, "Cannot open VmRpStore.");
        return status;
    }

    RPS_LOG(1, kOpen,
            "Opened the VmRpStore. CurSeqNum [%" PRIu64 "], LastSeqNum [%" PRIu64 "], LastRpTime [%" PRIu64
            "]. NumRps [%u], NumSnapRps [%u], NumConsistentRps [%u], NumUncommitted [%u]",
            m_CurSeqNum, m_LastSeqNum, m_LastRpTime, counts.NumRps, counts.NumSnapRps, counts.NumConsistentRps,
            counts.NumUncommitted);
    // A full file system must not keep the store from opening: pruning
    // needs it open to give space back. The first write-side operation asks
    // again.
    CStatus reserved = EnsureSpaceReserve(kOpen);  // result ignored: logged
    KxMonitorLock lock(m_Monitor);
    m_State.store(VMSTORE_STATE_OK);
    m_bOpen.store(true);
    return status;
}

CStatus CVmRpStore::OpenReadOnly()
{
    // Another process may be writing the store all the while. The database
    // is read in one transaction, so the chain loaded is the one committed
    // at a single instant; the journal files are listed and opened after
    // that instant, and every entry a committed RP points to was durable
    // before its record committed. What the writer may do meanwhile is
    // remove files (of RPs it deleted or merged after that instant) or
    // replace the whole store (clear, delete and create): the former shows
    // as a journal range whose file is gone, the latter as a database file
    // that is no longer the one opened. Either way the open is tried again
    // on the newer state.
    static const int kAttempts = 5;
    CStatus status;
    int failLine = 0;
    uint32_t appIdBefore = m_AppId;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        SOpenCounts counts;
        CVmRpStoreDb::CStatement statement;
        m_pDb.reset();
        bool raced = false;
        status = OpenReadOnlyOnce(statement, &counts, &failLine, &raced);
        if (status.Ok()) {
            RPS_LOG(1, kOpen,
                    "Opened the VmRpStore read-only. LastSeqNum [%" PRIu64 "], LastRpTime [%" PRIu64
                    "]. NumRps [%u], NumSnapRps [%u], NumConsistentRps [%u], Uncommitted left out [%u]",
                    m_LastSeqNum, m_LastRpTime, counts.NumRps, counts.NumSnapRps, counts.NumConsistentRps,
                    counts.NumUncommitted);
            KxMonitorLock lock(m_Monitor);
            m_State.store(VMSTORE_STATE_OK);
            m_bOpen.store(true);
            return status;
        }
        UndoOpen(statement);
        m_AppId = appIdBefore;
        uint32_t code = status.GetCode();
        bool final = !raced || code == RPS_INVALID || code == RPS_NO_MEMORY;
        if (final || attempt == kAttempts)
            break;
        RPS_LOG(1, kOpen, "The VmRpStore changed while it was being opened read-only (attempt [%d]). Status [%s]",
                attempt, status.ToStr().c_str());
        // The writer's change (a deletion's removals, a store replaced) is
        // given a moment to complete.
        std::this_thread::sleep_for(std::chrono::milliseconds(20 * attempt));
    }
    RPS_LOG_FAILURE(kOpen, failLine, status, "Cannot open VmRpStore read-only.");
    return status;
}

CStatus CVmRpStore::OpenReadOnlyOnce(CVmRpStoreDb::CStatement& statement, SOpenCounts* pCounts, int* pFailLine,
                                     bool* pRaced)
{
    if (GetClusterCache() == nullptr) {
        *pFailLine = __LINE__;
        CStatus status;
        status.Set(RPS_INVALID_STATE, 0, "No cluster cache for VmRpStore [%s]", m_Id.c_str());
        return status;
    }
    // The database files as they are before the connection opens one;
    // compared again once the journals are open, to tell a store replaced
    // meanwhile.
    std::map<std::string, std::pair<dev_t, ino_t>> before;
    for (const std::string& dir : m_VmDirs) {
        std::string path = CLmPath::Append(dir, CVmRpStoreDb::s_FileName);
        struct stat info;
        if (CLmPath::Exists(path) && !CLmFile::Stat(path, info).IsError())
            before[path] = std::make_pair(info.st_dev, info.st_ino);
    }
    CStatus status = OpenFindDb(pFailLine);
    if (!status.Ok()) {
        // A store being replaced or deleted can lack its database or a
        // directory for a moment; any other failure (a database that a
        // writer keeps locked for itself) is the answer.
        *pRaced = (status.GetCode() == RPS_NOT_FOUND || status.GetCode() == RPS_INCOMPLETE) && !before.empty();
        return status;
    }
    status = OpenCheckProperties(pFailLine);
    if (!status.Ok())
        return status;
    status = OpenLoadDisks(statement, pFailLine);
    if (!status.Ok())
        return status;
    std::vector<CRecoveryPointRecord> records;
    status = OpenReadRpRecords(statement, &records, pFailLine);
    if (!status.Ok())
        return status;
    status = AddNewRpLevels(0, false);
    if (!status.Ok()) {
        *pFailLine = __LINE__;
        *pRaced = true;
        return status;
    }
    status = OpenLoadRps(records, pCounts, pFailLine);
    if (!status.Ok()) {
        // A journal range whose file went away is what a writer's deletion
        // after the database's instant leaves.
        *pRaced = true;
        return status;
    }
    status = OpenDeleteRangeSources(&pCounts->NumRps, &pCounts->NumSnapRps, &pCounts->NumConsistentRps, pFailLine);
    if (!status.Ok())
        return status;
    status = OpenDeleteMergedSources(pCounts, pFailLine);
    if (!status.Ok())
        return status;
    status = OpenCheckChain(pFailLine);
    if (!status.Ok())
        return status;
    if (pCounts->NumRps == 0) {
        status = OpenTakeChainEnd(pFailLine);
        if (!status.Ok())
            return status;
    }
    status = OpenCheckHistoryStart(pFailLine);
    if (!status.Ok())
        return status;
    struct stat after;
    CLmError error = CLmFile::Stat(m_pDb->GetPath(), after);
    auto was = before.find(m_pDb->GetPath());
    if (error.IsError() || was == before.end() || was->second != std::make_pair(after.st_dev, after.st_ino)) {
        *pRaced = true;
        *pFailLine = __LINE__;
        status.Set(RPS_CORRUPT, 0, "The database of VmRpStore [%s] was replaced while it was opened", m_Id.c_str());
        return status;
    }
    return status;
}

CStatus CVmRpStore::OpenTidyUnusedLevels(int* pFailLine)
{
    size_t used = 0;
    {
        KxMonitorLock lock(m_Monitor);
        used = m_RpLevels.size();
    }
    for (unsigned level = static_cast<unsigned>(used);; ++level) {
        CJournal::InitArgs journalArgs;
        journalArgs.pCounters = &m_Counters;
        journalArgs.pRegKeys = this;
        for (const std::string& vmDir : m_VmDirs) {
            std::string dir = CLmPath::Append(vmDir, GetLevelDir(level));
            if (CLmPath::Exists(dir))
                journalArgs.Dirs.push_back(dir);
        }
        if (journalArgs.Dirs.empty())
            return CStatus();
        // Opened for its recovery only, and given up without a close: a
        // close would write and sync a clean marker into every such journal
        // at every open of the store.
        CJournal journal;
        CStatus status = journal.Initialize(journalArgs);
        if (status.Ok())
            status = journal.Open();
        if (status.GetCode() == RPS_NOT_FOUND)
            continue;  // no files: nothing to tidy
        if (!status.Ok()) {
            RPS_LOG(1, kOpen, "Failed to recover the journal of unused level [%u]. Status [%s]", level,
                    status.ToStr().c_str());
            continue;
        }
        // Only merges write above level 0, so every complete RP there lies
        // at or below the newest SeqNum the database knows; one above it is
        // of a level whose records were lost.
        CStatus checked = CheckJournalLeftovers(&journal, level);
        journal.Abandon();
        if (!checked.Ok()) {
            *pFailLine = __LINE__;
            return checked;
        }
        RPS_LOG(2, kOpen, "Recovered the journal of unused level [%u]", level);
    }
}

CStatus CVmRpStore::OpenFindDb(int* pFailLine)
{
    CStatus status;
    for (const std::string& dir : m_VmDirs) {
        bool exists = false;
        CLmError error = CLmPath::Exists(dir, &exists);
        if (error.IsError()) {
            RPS_LOG(1, kOpen, "Failed to check if VmDir [%s] exists or not.", dir.c_str());
            status.SetError(RPS_PLATFORM_ERROR, error);
            *pFailLine = __LINE__;
            return status;
        }
        if (!exists) {
            // Every store path must hold the VM's directory. Without one the
            // store was never made, or its creation (which makes every
            // directory before the database and the journals) was cut short;
            // but with a database or journal files on another path it is a
            // store that lost a part, which a create must not wipe.
            std::string found = FindStoreData();
            if (found.empty()) {
                status.Set(RPS_NOT_FOUND);
            } else {
                status.Set(RPS_INCOMPLETE, 0, "VmRpStore [%s] lacks its directory [%s], yet [%s] exists", m_Id.c_str(),
                           dir.c_str(), found.c_str());
                RPS_LOG(1, kOpen, "VmRpStore [%s] is incomplete: directory [%s] is missing, yet [%s] exists",
                        m_Id.c_str(), dir.c_str(), found.c_str());
            }
            *pFailLine = __LINE__;
            return status;
        }

        status = m_bReadOnly ? CVmRpStoreDb::ExistsReadOnly(dir) : CVmRpStoreDb::Exists(dir);
        if (status.GetCode() == RPS_NOT_FOUND) {
            status.Clear();
            continue;
        }
        if (!status.Ok()) {
            RPS_LOG(1, kOpen, "Failed to check if DB exists or not at [%s]", dir.c_str());
            *pFailLine = __LINE__;
            return status;
        }
        if (m_pDb) {
            RPS_LOG(1, kOpen, "Found another db at [%s]. It already exists at [%s]", dir.c_str(),
                    m_pDb->GetDir().c_str());
            status.Set(RPS_FAILED);
            *pFailLine = __LINE__;
            return status;
        }

        m_pDb.reset(new CVmRpStoreDb());
        CVmRpStoreDb::InitArgs dbArgs;
        dbArgs.pRegKeys = this;
        dbArgs.pCounters = &m_Counters;
        dbArgs.Dir = dir;
        dbArgs.RpStoreId = GetRpStoreId();
        dbArgs.VmId = m_Id;
        dbArgs.ReadOnly = m_bReadOnly;
        status = m_pDb->Initialize(dbArgs);
        if (!status.Ok()) {
            RPS_LOG(1, kOpen, "Failed ot initialize the db at path [%s]", dir.c_str());
            *pFailLine = __LINE__;
            return status;
        }
        status = m_pDb->Open();
        if (status.GetCode() == RPS_NOT_FOUND) {
            // A database without tables is taken as a store whose creation
            // was cut short, which a create makes anew; with journal data
            // beside it, it is a database that lost its content (its
            // write-ahead log dropped), and the data must not be wiped.
            std::string found = FindJournalData();
            if (!found.empty()) {
                status.Set(RPS_INCOMPLETE, 0, "The database of VmRpStore [%s] has no tables, yet [%s] holds data",
                           m_Id.c_str(), found.c_str());
                RPS_LOG(1, kOpen, "VmRpStore [%s] is incomplete: its database has no tables, yet [%s] holds data",
                        m_Id.c_str(), found.c_str());
            }
        }
        if (!status.Ok()) {
            RPS_LOG(1, kOpen, "Failed to open the db at path [%s]", dir.c_str());
            *pFailLine = __LINE__;
            return status;
        }
    }
    if (!m_pDb) {
        // Journals are made only after the database: journals without one
        // are a store that lost its database.
        std::string found = FindStoreData();
        if (found.empty()) {
            RPS_LOG(1, kOpen, "No database found.");
            status.Set(RPS_NOT_FOUND);
        } else {
            status.Set(RPS_INCOMPLETE, 0, "VmRpStore [%s] has no database, yet [%s] exists", m_Id.c_str(), found.c_str());
            RPS_LOG(1, kOpen, "VmRpStore [%s] is incomplete: no database is found, yet [%s] exists", m_Id.c_str(),
                    found.c_str());
        }
        *pFailLine = __LINE__;
    }
    return status;
}

std::string CVmRpStore::FindJournalData() const
{
    // A file that holds more than its header and a clean end marker holds
    // entries.
    const uint64_t empty = CJournal::FILE_HEADER_SIZE + CJournal::ENTRY_HEADER_SIZE;
    for (const std::string& dir : m_VmDirs) {
        if (!CLmPath::Exists(dir))
            continue;
        CLmDirectory levels;
        if (levels.Open(dir, "Level_*", true).IsError())
            continue;
        CLmString level;
        bool end = false;
        while (!levels.GetEntry(&level, &end).IsError() && !end) {
            std::string levelDir = CLmPath::Append(dir, level);
            CLmDirectory files;
            if (files.Open(levelDir, "Journal.*").IsError())
                continue;
            CLmString file;
            bool none = false;
            while (!files.GetEntry(&file, &none).IsError() && !none) {
                std::string path = CLmPath::Append(levelDir, file);
                struct stat info;
                if (!CLmFile::Stat(path, info).IsError() && S_ISREG(info.st_mode) &&
                    static_cast<uint64_t>(info.st_size) > empty)
                    return path;
            }
        }
    }
    return std::string();
}

std::string CVmRpStore::FindStoreData() const
{
    // Existence is asked first: what is missing is the common case here,
    // and it needs no error built for it.
    for (const std::string& dir : m_VmDirs) {
        if (!CLmPath::Exists(dir))
            continue;
        std::string db = CLmPath::Append(dir, CVmRpStoreDb::s_FileName);
        struct stat info;
        if (CLmPath::Exists(db) && !CLmFile::Stat(db, info).IsError() && info.st_size > 0)
            return db;
        CLmDirectory levels;
        if (levels.Open(dir, "Level_*", true).IsError())
            continue;
        CLmString level;
        bool end = false;
        while (!levels.GetEntry(&level, &end).IsError() && !end) {
            std::string levelDir = CLmPath::Append(dir, level);
            CLmDirectory files;
            CLmString file;
            bool none = true;
            if (!files.Open(levelDir, "Journal.*").IsError() && !files.GetEntry(&file, &none).IsError() && !none)
                return CLmPath::Append(levelDir, file);
        }
    }
    return std::string();
}

CStatus CVmRpStore::OpenCheckProperties(int* pFailLine)
{
    CPropertyRecord version;
    version.Name = VERSION_RECORD;
    CStatus status = m_pDb->Get(&version);
    if (status.GetCode() == RPS_NOT_FOUND) {
        // As for a database without tables: a creation cut short, unless
        // journal data lies beside it.
        std::string found = FindJournalData();
        if (!found.empty()) {
            status.Set(RPS_INCOMPLETE, 0, "The database of VmRpStore [%s] has no record [%s], yet [%s] holds data",
                       m_Id.c_str(), VERSION_RECORD, found.c_str());
            RPS_LOG(1, kOpen, "VmRpStore [%s] is incomplete: its database has no record [%s], yet [%s] holds data",
                    m_Id.c_str(), VERSION_RECORD, found.c_str());
        }
    }
    if (!status.Ok()) {
        *pFailLine = __LINE__;
        return status;
    }
    if (version.Value1 > FORMAT_VERSION) {
        RPS_LOG(1, kOpen, "Unknown version [%" PRId64 "].", version.Value1);
        status.Set(RPS_INVALID);
        *pFailLine = __LINE__;
        return status;
    }

    CPropertyRecord appId;
    appId.Name = APP_ID_RECORD;
    status = m_pDb->Get(&appId);
    if (!status.Ok()) {
        *pFailLine = __LINE__;
        return status;
    }
    uint32_t storedAppId = static_cast<uint32_t>(appId.Value1);
    if (m_AppId != 0 && m_AppId != storedAppId) {
        RPS_LOG(1, kOpen, "Mismatched AppId found. Expected [%u], Found [%u]", m_AppId, storedAppId);
        status.Set(RPS_INVALID);
        *pFailLine = __LINE__;
        return status;
    }
    m_AppId = storedAppId;

    // A reader takes a version 1 store as it is; a writer brings it to the
    // current form before anything else.
    m_FormatVersion = version.Value1;
    m_bVmPropertiesTable = version.Value1 >= VM_PROPERTIES_VERSION;
    if (!m_bVmPropertiesTable && !m_bReadOnly) {
        status = OpenUpgradeProperties(pFailLine);
        if (!status.Ok())
            return status;
        m_bVmPropertiesTable = true;
        m_FormatVersion = VM_PROPERTIES_VERSION;
    }
    return status;
}

CStatus CVmRpStore::OpenUpgradeProperties(int* pFailLine)
{
    // Until now callers' properties and the store's own records shared one
    // table, so that a caller's property of a store record's name was that
    // record. The rows of every other name are the callers'. Both steps and
    // the new version commit together: a loss before the commit leaves
    // version 1 with every row where it was, and the next open does it
    // again.
    CStatus status = m_pDb->Begin();
    if (!status.Ok()) {
        *pFailLine = __LINE__;
        return status;
    }
    int moved = 0;
    status = m_pDb->MoveToVmProperties({APP_ID_RECORD, VERSION_RECORD, CHAIN_END_PROPERTY}, &moved);
    if (status.Ok()) {
        CPropertyRecord version;
        version.Name = VERSION_RECORD;
        version.Value1 = VM_PROPERTIES_VERSION;
        status = m_pDb->Update(&version);
    }
    if (!status.Ok()) {
        *pFailLine = __LINE__;
        CStatus abortStatus = m_pDb->Abort();  // result ignored: the move's failure is reported
        return status;
    }
    status = m_pDb->Commit();
    if (!status.Ok()) {
        *pFailLine = __LINE__;
        return status;
    }
    RPS_LOG(1, kOpen, "Upgraded the store to version [%" PRId64 "]: [%d] properties moved to their own table",
            VM_PROPERTIES_VERSION, moved);
    return status;
}

CStatus CVmRpStore::OpenLoadDisks(CVmRpStoreDb::CStatement& statement, int* pFailLine)
{
    CClusterCache* pCache = GetClusterCache();
    CDiskRecord record;
    CStatus status = m_pDb->GetFirst(statement, &record);
    while (status.Ok()) {
        CDisk* pDisk = new CDisk();
        CDisk::InitArgs args;
        args.pStore = this;
        args.pDb = m_pDb.get();
        args.CacheBlockSize = pCache->GetAllocBlockSize();
        args.DiskRec = record;
        status = pDisk->Initialize(args);
        if (status.Ok())
            status = pDisk->Open();
        if (!status.Ok()) {
            delete pDisk;
            *pFailLine = __LINE__;
            return status;
        }
        {
            KxMonitorLock lock(m_Monitor);
            m_lstDisks.push_back(pDisk);
        }
        status = m_pDb->GetNext(statement, &record);
    }
    if (status.GetCode() != RPS_NO_MORE) {
        *pFailLine = __LINE__;
        return status;
    }
    statement.Clear();
    return CStatus();
}

CStatus CVmRpStore::OpenReadRpRecords(CVmRpStoreDb::CStatement& statement,
                                      std::vector<CRecoveryPointRecord>* pRecords, int* pFailLine)
{
    CRecoveryPointRecord record;
    CStatus status = m_pDb->GetFirst(statement, &record);
    while (status.Ok()) {
        pRecords->push_back(record);
        status = m_pDb->GetNext(statement, &record);
    }
    if (status.GetCode() != RPS_NO_MORE) {
        *pFailLine = __LINE__;
        return status;
    }
    statement.Clear();
    return CStatus();
}

void CVmRpStore::OpenFindCommittedEnds(const std::vector<CRecoveryPointRecord>& records)
{
    // A committed RP's final end marker, and the active RP's last
    // checkpoint, were flushed before their records said so.
    std::vector<CJournalPosition> ends;
    for (const CRecoveryPointRecord& record : records) {
        const bool committed = record.State == RP_STATE_COMMITTED;
        const bool checkpointed = !committed && record.Level == 0 && record.SeqNum != 0;
        if ((!committed && !checkpointed) || record.Level >= MAX_RP_LEVELS || !record.EndJrnlPos.IsValid())
            continue;
        if (ends.size() <= record.Level)
            ends.resize(record.Level + 1);
        if (ends[record.Level] < record.EndJrnlPos)
            ends[record.Level] = record.EndJrnlPos;
    }
    KxMonitorLock lock(m_Monitor);
    m_OpenCommittedEnds = ends;
}

CStatus CVmRpStore::OpenLoadRps(const std::vector<CRecoveryPointRecord>& records, SOpenCounts* pCounts,
                                int* pFailLine)
{
    CStatus status;
    for (const CRecoveryPointRecord& record : records) {
        RPS_LOG(5, kOpen,
                "Found Rp [%" PRIu64 "]. Level[%d] State [%u], Start Seq [%" PRIu64 "], End Seq [%" PRIu64
                "], Time [%" PRIu64 "], Jrnl Start [%" PRIu64 " - %x], Jrnl End [%" PRIu64 " - %x], Size [%" PRIu64
                "], Wasted Size [%" PRIu64 "], Interval [%u], Flags [%u]",
                record.Id, static_cast<int>(record.Level), record.State, record.PrevSeqNum, record.SeqNum, record.Time,
                record.StartJrnlPos.Id, record.StartJrnlPos.Offset, record.EndJrnlPos.Id, record.EndJrnlPos.Offset,
                record.Size, record.WastedSize, static_cast<unsigned>(record.Interval), record.Flags);

        // A level makes folders and a journal for every level below it.
        if (record.Level >= MAX_RP_LEVELS) {
            status.Set(RPS_CORRUPT, 0, "Rp [%" PRIu64 "] of level [%u]: at most [%u] levels", record.Id, record.Level,
                       MAX_RP_LEVELS);
            *pFailLine = __LINE__;
            return status;
        }
        status = AddNewRpLevels(static_cast<int32_t>(record.Level), false);
        if (status.GetCode() == RPS_NOT_FOUND) {
            // A level is made with its journal, and its RPs' entries lie there.
            status.Set(RPS_CORRUPT, 0, "Rp [%" PRIu64 "] of level [%u], whose journal has no files", record.Id,
                       record.Level);
        }
        if (!status.Ok()) {
            *pFailLine = __LINE__;
            return status;
        }
        {
            KxMonitorLock lock(m_Monitor);
            if (record.Level > m_MaxLevel)
                m_MaxLevel = record.Level;
        }

        bool committed = record.State == RP_STATE_COMMITTED;
        // An uncommitted RP that is only deleted: the active RP before its
        // first checkpoint, or an RP that a merge was building. Its deletion
        // cuts its level's journal at its start, unless the journal's own
        // recovery has already cut its whole range away.
        bool deleteIt = !committed && (record.SeqNum == 0 || record.Level > 0);
        if (!committed && m_bReadOnly) {
            // A reader shows committed RPs only, and leaves the writer's
            // active RP or merge (or what a dead writer left of them) to the
            // writer's next open.
            ++pCounts->NumUncommitted;
            if (record.Level == 0)
                ++pCounts->NumUncommittedLevel0;
            if (record.Id > m_LastRpId)
                m_LastRpId = record.Id;
            continue;
        }

        boost::shared_ptr<CRecoveryPoint> pRp = boost::make_shared<CRecoveryPoint>();
        CRecoveryPoint::InitArgs args;
        args.pStore = this;
        args.pJournal = GetLevelJournal(record.Level);
        args.RpRec = record;
        args.pCounters = &m_Counters;
        status = pRp->Initialize(args);
        if (status.Ok())
            status = pRp->Open();
        if (!status.Ok()) {
            *pFailLine = __LINE__;
            return status;
        }

        if (committed) {
            if (pCounts->NumUncommittedLevel0 > 0 && record.Level == 0) {
                CStatus closeStatus = pRp->Close();  // result ignored: the open fails
                status.Set(RPS_FAILED, 0, "Committed Rp [%" PRIu64 "] follows an uncommitted one", record.Id);
                *pFailLine = __LINE__;
                return status;
            }
            // A merged RP (on a higher level) can follow the active RP: a
            // merge that ran while the active RP existed gave it a newer id.
            // It never lies beyond the active RP, whose numbers and time
            // stay the current ones.
            if (record.Time > m_LastRpTime) {
                m_LastRpTime = record.Time;
                if (!m_pActive) {
                    m_UtcEndTime = record.Time;
                    m_SavedUtcEndTime = record.Time;
                }
            }
            if (record.SeqNum > m_LastSeqNum) {
                m_LastSeqNum = record.SeqNum;
                if (!m_pActive) {
                    m_CurSeqNum = record.SeqNum;
                    m_SavedSeqNum = record.SeqNum;
                }
            }
            if (record.Id <= m_LastRpId) {
                CStatus closeStatus = pRp->Close();  // result ignored: the open fails
                status.Set(RPS_FAILED, 0, "Rp ids are not increasing at Rp [%" PRIu64 "]", record.Id);
                *pFailLine = __LINE__;
                return status;
            }
            bool taken = false;
            {
                KxMonitorLock lock(m_Monitor);
                taken = m_RpLevels[record.Level].Rps.count(record.SeqNum) != 0;
            }
            if (taken) {
                // A level keeps its RPs by SeqNum: a second one would take the
                // first one's place and leave it open.
                CStatus closeStatus = pRp->Close();  // result ignored: the open fails
                status.Set(RPS_CORRUPT, 0, "Rps of level [%u] share SeqNum [%" PRIu64 "] at Rp [%" PRIu64 "]",
                           record.Level, record.SeqNum, record.Id);
                *pFailLine = __LINE__;
                return status;
            }
            m_LastRpId = record.Id;
            ++pCounts->NumRps;
            if (pRp->IsSnapPoint())
                ++pCounts->NumSnapRps;
            if (pRp->IsConsistent())
                ++pCounts->NumConsistentRps;
            InsertRp(pRp);
        } else {
            RPS_LOG(1, kOpen, "Found uncommitted Rp [%lu] Level [%d] SeqNum [%lu]",
                    static_cast<unsigned long>(record.Id), static_cast<int>(record.Level),
                    static_cast<unsigned long>(record.SeqNum));
            if (deleteIt) {
                if (record.Level > 0)
                    RPS_LOG(1, kOpen, "Uncommitted RP found at Level [%d] RP [%lu] SeqNum[%lu] Time [%lu]",
                            static_cast<int>(record.Level), static_cast<unsigned long>(record.Id),
                            static_cast<unsigned long>(record.SeqNum), static_cast<unsigned long>(record.Time));
                status = pRp->Delete();
                if (!status.Ok()) {
                    *pFailLine = __LINE__;
                    return status;
                }
                // Its id stays used, so that ids never repeat.
                if (record.Id > m_LastRpId)
                    m_LastRpId = record.Id;
                ++pCounts->NumUncommitted;
                if (record.Level == 0)
                    ++pCounts->NumUncommittedLevel0;
            } else {
                status = pRp->Recover();
                if (!status.Ok()) {
                    CStatus closeStatus = pRp->Close();  // result ignored: the open fails
                    *pFailLine = __LINE__;
                    return status;
                }
                if (record.SeqNum <= m_LastSeqNum || m_pActive) {
                    CStatus closeStatus = pRp->Close();  // result ignored: the open fails
                    status.Set(RPS_FAILED, 0, "Uncommitted Rp [%" PRIu64 "] does not lie beyond the chain",
                               record.Id);
                    *pFailLine = __LINE__;
                    return status;
                }
                SetActiveRp(pRp);
                m_CurSeqNum = record.SeqNum;
                m_SavedSeqNum = record.SeqNum;
                m_UtcEndTime = record.Time;
                m_SavedUtcEndTime = record.Time;
                m_LastRpId = record.Id;
                ++pCounts->NumUncommitted;
                ++pCounts->NumUncommittedLevel0;
            }
        }
    }
    return CStatus();
}

CStatus CVmRpStore::OpenDeleteMergedSources(SOpenCounts* pCounts, int* pFailLine)
{
    // A merge commits its new RP on level n + 1 before it deletes the RPs of
    // level n that it was made from. Interrupted in between, it leaves level-n
    // RPs whose SeqNum is not above the newest one of level n + 1: those are
    // the merged RP's sources, and they go now, oldest first, as the merge
    // would have deleted them.
    bool deleted = false;
    for (size_t level = 0; level + 1 < m_RpLevels.size(); ++level) {
        const auto& upper = m_RpLevels[level + 1].Rps;
        if (upper.empty())
            continue;
        uint64_t mergedEnd = upper.rbegin()->first;
        for (;;) {
            boost::shared_ptr<CRecoveryPoint> pSource;
            {
                KxMonitorLock lock(m_Monitor);
                const auto& rps = m_RpLevels[level].Rps;
                if (rps.empty() || rps.begin()->first > mergedEnd)
                    break;
                pSource = rps.begin()->second;
            }
            RPS_LOG(1, kOpen, "%s Rp [%" PRIu64 "] Level [%d] SeqNum [%" PRIu64 "], merged into level [%d]",
                    m_bReadOnly ? "Leaving out" : "Deleting", pSource->GetId(), static_cast<int>(level), pSource->GetSeqNum(), static_cast<int>(level + 1));
            bool snap = pSource->IsSnapPoint();
            bool consistent = pSource->IsConsistent();
            CStatus status;
            if (m_bReadOnly) {
                // Not shown: the writer deletes it (or its next open does).
                status = pSource->Close();
                RemoveRp(pSource);
            } else {
                status = DeleteRp(pSource);
            }
            if (!status.Ok()) {
                *pFailLine = __LINE__;
                return status;
            }
            deleted = true;
            --pCounts->NumRps;
            if (snap)
                --pCounts->NumSnapRps;
            if (consistent)
                --pCounts->NumConsistentRps;
        }
    }

    if (deleted) {
        // As if the merge had finished before the store was left: the oldest
        // time is that of the RPs that remain.
        KxMonitorLock lock(m_Monitor);
        m_OldestRpTime = 0;
        for (const RpLevel& level : m_RpLevels) {
            for (const auto& entry : level.Rps) {
                if (m_OldestRpTime == 0 || m_OldestRpTime > entry.second->GetTime())
                    m_OldestRpTime = entry.second->GetTime();
            }
        }
    }
    return CStatus();
}

CStatus CVmRpStore::OpenCheckChain(int* pFailLine)
{
    // Chain order: the highest level first, each level by SeqNum. Only the
    // oldest RP's predecessor may be gone (deletions take the oldest RPs).
    KxMonitorLock lock(m_Monitor);
    boost::shared_ptr<CRecoveryPoint> pBefore;
    // The RP before it in its own level, whose journal range must end before
    // its own begins: a level's RPs are written one after the other, so a
    // row whose numbers or range are another RP's breaks this order.
    boost::shared_ptr<CRecoveryPoint> pBeforeInLevel;
    auto check = [&](const boost::shared_ptr<CRecoveryPoint>& pRp) {
        CStatus status;
        if (pRp->GetSeqNum() != 0 && pRp->GetPrevSeqNum() >= pRp->GetSeqNum())
            status.Set(RPS_CORRUPT, 0, "Rp [%" PRIu64 "] follows SeqNum [%" PRIu64 "] with SeqNum [%" PRIu64 "]",
                       pRp->GetId(), pRp->GetPrevSeqNum(), pRp->GetSeqNum());
        else if (pBefore && pRp->GetPrevSeqNum() != pBefore->GetSeqNum())
            status.Set(RPS_CORRUPT, 0, "Rp [%" PRIu64 "] follows SeqNum [%" PRIu64 "], the Rp before it has [%" PRIu64
                       "]", pRp->GetId(), pRp->GetPrevSeqNum(), pBefore->GetSeqNum());
        else if (pBeforeInLevel && !(pBeforeInLevel->GetJrnlEnd() < pRp->GetJrnlStart()))
            status.Set(RPS_CORRUPT, 0, "Rp [%" PRIu64 "] begins at [%" PRIu64 " - %x], before Rp [%" PRIu64
                       "] of its level ends at [%" PRIu64 " - %x]", pRp->GetId(), pRp->GetJrnlStart().Id,
                       pRp->GetJrnlStart().Offset, pBeforeInLevel->GetId(), pBeforeInLevel->GetJrnlEnd().Id,
                       pBeforeInLevel->GetJrnlEnd().Offset);
        return status;
    };
    for (size_t level = m_RpLevels.size(); level-- > 0;) {
        pBeforeInLevel.reset();
        for (const auto& entry : m_RpLevels[level].Rps) {
            CStatus status = check(entry.second);
            if (!status.Ok()) {
                *pFailLine = __LINE__;
                return status;
            }
            pBefore = entry.second;
            pBeforeInLevel = entry.second;
        }
    }
    // The active RP continues the chain and level 0's journal; before its
    // first checkpoint it has no SeqNum of its own yet.
    if (m_pActive) {
        pBeforeInLevel = m_RpLevels.empty() || m_RpLevels[0].Rps.empty() ? boost::shared_ptr<CRecoveryPoint>()
                                                                           : m_RpLevels[0].Rps.rbegin()->second;
        CStatus status = check(m_pActive);
        if (!status.Ok()) {
            *pFailLine = __LINE__;
            return status;
        }
    }
    return CStatus();
}

CStatus CVmRpStore::OpenTakeChainEnd(int* pFailLine)
{
    // Every RP of the chain was deleted: the end of the chain is where the
    // last of them ended, so that the next RP follows it and the caller
    // resumes after it. An active RP rolled back to its checkpoint lies
    // beyond that end and keeps its own sequence number and time.
    CPropertyRecord record;
    record.Name = CHAIN_END_PROPERTY;
    CStatus status = m_pDb->Get(&record);
    if (status.GetCode() == RPS_NOT_FOUND)
        return CStatus();  // the chain never had an RP, or never lost all of them
    if (!status.Ok()) {
        *pFailLine = __LINE__;
        return status;
    }
    uint64_t seqNum = static_cast<uint64_t>(record.Value1);
    uint64_t time = static_cast<uint64_t>(record.Value2);
    m_LastSeqNum = seqNum;
    m_LastRpTime = time;
    // Ids keep growing across the emptied chain.
    uint64_t lastRpId = static_cast<uint64_t>(record.Value3);
    {
        KxMonitorLock lock(m_Monitor);
        if (lastRpId > m_LastRpId)
            m_LastRpId = lastRpId;
    }
    if (!m_pActive) {
        m_CurSeqNum = seqNum;
        m_SavedSeqNum = seqNum;
        m_UtcEndTime = time;
        m_SavedUtcEndTime = time;
    }
    RPS_LOG(1, kOpen, "No Rp left. The chain ended at SeqNum [%" PRIu64 "], Time [%" PRIu64 "]", seqNum, time);
    return status;
}

CStatus CVmRpStore::OpenCutJournals(int* pFailLine)
{
    // Entries behind the reference RP's last EndRp belong to nothing the
    // chain knows: cluster saves of the active RP after its last checkpoint,
    // or an RP that was never recorded. They go, so that appends continue
    // right behind the last end marker.
    for (RpLevel& level : m_RpLevels) {
        boost::shared_ptr<CRecoveryPoint> pReference;
        if (level.LevelNum == 0 && m_pActive)
            pReference = m_pActive;
        else if (!level.Rps.empty())
            pReference = level.Rps.rbegin()->second;
        if (!pReference) {
            // A level without any RP: whatever its journal still holds (the
            // ranges of deleted RPs, or of an active RP that was never
            // recorded) belongs to nothing, unless the database lost the
            // records of its RPs. A new, empty file replaces it; a journal
            // that is empty already is left as it is. A failure leaves
            // entries of RP ids that are never given again (the end of the
            // chain keeps the highest one), so the open goes on.
            const CJournalPosition end = level.pJournal->GetCurPos();
            if (level.pJournal->GetFirstFileId() == end.Id && end.Offset <= CJournal::FILE_HEADER_SIZE)
                continue;
            CStatus checked = CheckJournalLeftovers(level.pJournal, level.LevelNum);
            if (!checked.Ok()) {
                *pFailLine = __LINE__;
                return checked;
            }
            RPS_LOG(1, kOpen, "No Rp at level [%u]. Advancing the journal", static_cast<unsigned>(level.LevelNum));
            CStatus status = level.pJournal->TruncateLeft(end);
            if (!status.Ok())
                RPS_LOG(1, kOpen, "Failed to empty the journal of level [%u]. Status [%s]",
                        static_cast<unsigned>(level.LevelNum), status.ToStr().c_str());
            continue;
        }
        // Nothing is cut unless the journal agrees with the database: the
        // reference's end marker lies where its record says, and what lies
        // behind it is at most the RP whose cut was interrupted.
        CStatus status = CheckJournalEnd(level, pReference);
        if (!status.Ok()) {
            *pFailLine = __LINE__;
            return status;
        }
        CJournalPosition cut = level.pJournal->IncJrnlPos(pReference->GetJrnlEnd(), END_RP_SIZE);
        status = CheckJournalTail(level, pReference, cut);
        if (!status.Ok()) {
            *pFailLine = __LINE__;
            return status;
        }
        status = level.pJournal->TruncateRight(cut);
        if (!status.Ok()) {
            *pFailLine = __LINE__;
            return status;
        }
    }
    return CStatus();
}

CStatus CVmRpStore::CheckJournalEnd(RpLevel& level, const boost::shared_ptr<CRecoveryPoint>& pReference)
{
    CJournal::EndRp marker;
    CJournal::IoVec buffer = {&marker, sizeof(marker)};
    uint32_t type = 0;
    uint32_t length = 0;
    const CJournalPosition end = pReference->GetJrnlEnd();
    CStatus status = level.pJournal->Read(end, &type, &length, &buffer, 1);
    if (status.GetCode() == RPS_OS_ERROR || status.GetCode() == RPS_PLATFORM_ERROR) {
        // The file could not be read: that says nothing about what it holds,
        // and the open fails with the error, not as damage.
        RPS_LOG_FAILURE(kOpen, __LINE__, status, "Failed to read the end marker of Rp [%" PRIu64 "] of level [%u].",
                        pReference->GetId(), level.LevelNum);
        return status;
    }
    if (status.Ok() && (type != JE_END_RP || length != sizeof(marker)))
        status.Set(RPS_CORRUPT, 0, "Entry of kind [%u] and [%u] bytes", type, length);
    if (status.Ok()) {
        marker.HostToNetwork();
        if (marker.RpId != pReference->GetId())
            status.Set(RPS_CORRUPT, 0, "End marker of Rp [%" PRIu64 "]", marker.RpId);
    }
    if (status.Ok())
        return status;
    // A journal that could not be read says nothing about where the end
    // marker is: the failure is the open's, not damage.
    if (status.GetCode() == RPS_OS_ERROR || status.GetCode() == RPS_PLATFORM_ERROR)
        return status;
    // A cut here would land inside other data, and appends behind it would
    // make the damage worse: the store is left as it is.
    CStatus refused;
    refused.Set(RPS_CORRUPT, 0,
                "Level [%u] of VmRpStore [%s] has no end marker of Rp [%" PRIu64 "] at [%" PRIu64 " - %x] (%s)",
                level.LevelNum, m_Id.c_str(), pReference->GetId(), end.Id, end.Offset, status.ToStr().c_str());
    RPS_LOG(1, kOpen,
            "The journal of level [%u] does not hold the end marker of Rp [%" PRIu64 "] where the database says, at [%" PRIu64
            " - %x]: the journal is not cut and the store is not opened for writing",
            level.LevelNum, pReference->GetId(), end.Id, end.Offset);
    return refused;
}

CStatus CVmRpStore::CheckJournalTail(RpLevel& level, const boost::shared_ptr<CRecoveryPoint>& pReference,
                                     const CJournalPosition& cut)
{
    // Behind the reference lies what the cut removes: the rest of an active
    // RP past its last checkpoint, or an RP whose cut was interrupted (its
    // final end marker may be there, its record not). An RP cut returns
    // only after its record is durable, and the next RP begins only after
    // that: a complete RP followed by entries of another one was committed,
    // and its record is what the database lost (a damaged or older
    // database). That data is not cut.
    SUnknownRp found;
    CStatus status = FindUnknownRp(
        level.pJournal, cut,
        [&pReference](const CJournal::EndRp& end) { return end.IsCheckPt == 0 && end.RpId >= pReference->GetId(); },
        &found);
    if (!status.Ok())
        return status;
    if (found.FollowedBy != 0) {
        CStatus refused;
        refused.Set(RPS_CORRUPT, 0,
                    "Level [%u] of VmRpStore [%s] holds Rp [%" PRIu64 "] complete behind what the database knows",
                    level.LevelNum, m_Id.c_str(), found.RpId);
        RPS_LOG(1, kOpen,
                "The journal of level [%u] holds Rp [%" PRIu64 "] complete, and Rp [%" PRIu64
                "] after it, behind Rp [%" PRIu64 "], the last the database knows: the database lost committed "
                "RPs. The journal is not cut and the store is not opened for writing",
                level.LevelNum, found.RpId, found.FollowedBy, pReference->GetId());
        return refused;
    }
    if (found.RpId == 0 || found.RpId == pReference->GetId())
        return CStatus();  // nothing complete, or the active RP's own interrupted cut
    // One complete RP with nothing after it is the cut that was interrupted
    // before its record committed, unless its cluster records are there:
    // they are written after the RP's record, and deleted with it.
    bool lost = false;
    status = HasClusterRecords(found.RpId, &lost);
    if (!status.Ok())
        return status;
    if (!lost)
        return CStatus();
    CStatus refused;
    refused.Set(RPS_CORRUPT, 0,
                "Level [%u] of VmRpStore [%s] holds Rp [%" PRIu64 "] complete behind what the database knows",
                level.LevelNum, m_Id.c_str(), found.RpId);
    RPS_LOG(1, kOpen,
            "The journal of level [%u] holds Rp [%" PRIu64 "] complete behind Rp [%" PRIu64
            "], the last the database knows, and the database holds its cluster records without its record: the "
            "database lost a committed RP. The journal is not cut and the store is not opened for writing",
            level.LevelNum, found.RpId, pReference->GetId());
    return refused;
}

CStatus CVmRpStore::CheckJournalLeftovers(CJournal* pJournal, uint32_t levelNum)
{
    const uint64_t known = m_LastSeqNum;
    // A level's RPs are written one after the other, so the SeqNums of its
    // end markers only grow: a journal that ends in an end marker at or
    // below the newest SeqNum the database knows holds no RP above it, and
    // is not read through (what a merge leaves in level 0 can fill a file).
    const CJournalPosition end = pJournal->GetCurPos();
    const uint32_t endRpEntry = CJournal::ENTRY_HEADER_SIZE + END_RP_SIZE;
    if (end.Offset >= CJournal::FILE_HEADER_SIZE + endRpEntry) {
        CJournal::EndRp marker;
        CJournal::IoVec buffer = {&marker, sizeof(marker)};
        uint32_t type = 0;
        uint32_t length = 0;
        CStatus status = pJournal->Read(CJournalPosition(end.Id, end.Offset - endRpEntry), &type, &length, &buffer, 1);
        if (status.Ok() && type == JE_END_RP && length == sizeof(marker)) {
            marker.HostToNetwork();
            if (marker.SeqNum <= known)
                return CStatus();
        }
        // Anything else (the journal ends in other entries, or the last
        // marker lies above) is looked at entry by entry.
    }
    SUnknownRp found;
    CStatus status = FindUnknownRp(
        pJournal, CJournalPosition(pJournal->GetFirstFileId(), CJournal::FILE_HEADER_SIZE),
        [known](const CJournal::EndRp& end) { return end.IsCheckPt == 0 && end.SeqNum > known; }, &found);
    if (!status.Ok())
        return status;
    if (found.RpId == 0)
        return CStatus();
    const char* why = nullptr;
    if (found.FollowedBy != 0) {
        why = "entries of a later Rp follow it";
    } else if (levelNum > 0) {
        why = "only merges of RPs the database knows write above level 0";
    } else {
        bool lost = false;
        status = HasClusterRecords(found.RpId, &lost);
        if (!status.Ok())
            return status;
        if (lost)
            why = "the database holds its cluster records without its record";
    }
    if (why == nullptr) {
        RPS_LOG(1, kOpen,
                "The journal of level [%u] ends in Rp [%" PRIu64 "] complete, SeqNum [%" PRIu64
                "], of which the database knows nothing: a cut interrupted before its record was committed",
                levelNum, found.RpId, found.SeqNum);
        return CStatus();
    }
    CStatus refused;
    refused.Set(RPS_CORRUPT, 0,
                "Level [%u] of VmRpStore [%s] has no Rp in the database, yet its journal holds Rp [%" PRIu64
                "] complete",
                levelNum, m_Id.c_str(), found.RpId);
    RPS_LOG(1, kOpen,
            "The journal of level [%u], which has no Rp in the database, holds Rp [%" PRIu64 "] complete at [%" PRIu64
            " - %x], SeqNum [%" PRIu64 "] above [%" PRIu64 "], the newest the database knows, and %s: the database "
            "lost committed RPs. The journal is not cut and the store is not opened for writing",
            levelNum, found.RpId, found.At.Id, found.At.Offset, found.SeqNum, known, why);
    return refused;
}

CStatus CVmRpStore::FindUnknownRp(CJournal* pJournal, const CJournalPosition& from,
                                  const std::function<bool(const CJournal::EndRp&)>& unknown, SUnknownRp* pFound)
{
    *pFound = SUnknownRp();
    CJournalPosition pos = from;
    const uint64_t lastFile = pJournal->GetLastFileId();
    const CJournalPosition end = pJournal->GetCurPos();
    for (;;) {
        if (!(pos < end))
            break;  // the end of what recovery left
        uint32_t type = 0;
        uint32_t length = 0;
        union {
            CJournal::BeginRp Begin;
            CJournal::EndRp End;
        } payload;
        CJournal::IoVec buffer = {&payload, sizeof(payload)};
        CStatus status = pJournal->Read(pos, &type, &length, &buffer, 1);
        if (status.GetCode() == RPS_BUFFER_TOO_SMALL) {
            status.Clear();  // a cluster entry: only its kind and length matter
        } else if (status.GetCode() == RPS_OS_ERROR || status.GetCode() == RPS_PLATFORM_ERROR) {
            // What could not be read may be an RP the database lost: the
            // open fails rather than cut it unseen.
            return status;
        } else if (!status.Ok()) {
            if (status.GetCode() == RPS_NO_MORE && pos.Id < lastFile) {
                pos = CJournalPosition(pos.Id + 1, CJournal::FILE_HEADER_SIZE);
                continue;
            }
            break;  // the end of what recovery left
        }
        uint64_t rpId = 0;
        bool complete = false;
        if (type == JE_BEGIN_RP && length == sizeof(CJournal::BeginRp)) {
            payload.Begin.HostToNetwork();
            rpId = payload.Begin.RpId;
        } else if (type == JE_END_RP && length == sizeof(CJournal::EndRp)) {
            payload.End.HostToNetwork();
            rpId = payload.End.RpId;
            complete = unknown(payload.End);
        } else if (type == JE_FILE_END) {
            if (pos.Id >= lastFile)
                break;
            pos = CJournalPosition(pos.Id + 1, CJournal::FILE_HEADER_SIZE);
            continue;
        }
        if (rpId != 0 && pFound->RpId != 0 && rpId != pFound->RpId) {
            pFound->FollowedBy = rpId;
            return CStatus();
        }
        if (complete) {
            pFound->RpId = rpId;
            pFound->SeqNum = payload.End.SeqNum;
            pFound->At = pos;
        }
        uint64_t next = static_cast<uint64_t>(pos.Offset) + CJournal::ENTRY_HEADER_SIZE + length;
        if (next > 0xFFFFFFFFull)
            break;
        pos.Offset = static_cast<uint32_t>(next);
    }
    return CStatus();
}

CStatus CVmRpStore::HasClusterRecords(uint64_t rpId, bool* pHas)
{
    *pHas = false;
    CVmRpStoreDb::CStatement statement;
    CClusterRecord record;
    CStatus status = m_pDb->GetFirst(statement, rpId, &record);
    statement.Clear();
    if (status.Ok() || status.GetCode() == RPS_CORRUPT) {
        *pHas = true;  // a row that does not read is a row all the same
        return CStatus();
    }
    if (status.GetCode() == RPS_NO_MORE)
        return CStatus();
    return status;
}

uint64_t CVmRpStore::GetLoadedHistoryStart()
{
    KxMonitorLock lock(m_Monitor);
    boost::shared_ptr<CRecoveryPoint> pOldest = GetOldestRp();
    if (pOldest)
        return pOldest->GetPrevSeqNum();
    if (m_pActive)
        return m_pActive->GetPrevSeqNum();
    return m_LastSeqNum;
}

CStatus CVmRpStore::OpenCheckHistoryStart(int* pFailLine)
{
    if (m_FormatVersion < HISTORY_START_VERSION)
        return CStatus();  // gets the record at its next writing open
    CPropertyRecord record;
    record.Name = HISTORY_START_RECORD;
    CStatus status = m_pDb->Get(&record);
    if (status.GetCode() == RPS_NOT_FOUND) {
        status.Set(RPS_CORRUPT, 0, "VmRpStore [%s] of version [%" PRId64 "] has no record [%s]", m_Id.c_str(),
                   m_FormatVersion, HISTORY_START_RECORD);
        RPS_LOG(1, kOpen, "The database has lost its record of where the kept history begins: the store is not opened");
        *pFailLine = __LINE__;
        return status;
    }
    if (!status.Ok()) {
        *pFailLine = __LINE__;
        return status;
    }
    const uint64_t recorded = static_cast<uint64_t>(record.Value1);
    const uint64_t loaded = GetLoadedHistoryStart();
    if (recorded == loaded)
        return status;
    status.Set(RPS_CORRUPT, 0, "The history of VmRpStore [%s] begins at SeqNum [%" PRIu64 "], its oldest Rp follows [%" PRIu64 "]",
               m_Id.c_str(), recorded, loaded);
    RPS_LOG(1, kOpen,
            "The kept history begins at SeqNum [%" PRIu64 "], yet the oldest Rp the database holds follows SeqNum [%" PRIu64
            "]: the database lost the records of RPs. The store is not opened",
            recorded, loaded);
    *pFailLine = __LINE__;
    return status;
}

CStatus CVmRpStore::OpenRecordHistoryStart(int* pFailLine)
{
    if (m_bReadOnly || m_FormatVersion >= HISTORY_START_VERSION)
        return CStatus();
    // Both in one bracket whose commit is synced: a loss before it leaves
    // the store at its version, and the next open does it again.
    const uint64_t start = GetLoadedHistoryStart();
    CStatus status = m_pDb->Begin();
    if (!status.Ok()) {
        *pFailLine = __LINE__;
        return status;
    }
    CPropertyRecord record;
    record.Name = HISTORY_START_RECORD;
    record.Value1 = static_cast<int64_t>(start);
    status = m_pDb->Update(&record);
    if (status.Ok()) {
        CPropertyRecord version;
        version.Name = VERSION_RECORD;
        version.Value1 = FORMAT_VERSION;
        status = m_pDb->Update(&version);
    }
    if (!status.Ok()) {
        *pFailLine = __LINE__;
        CStatus abortStatus = m_pDb->Abort();  // result ignored: the update's failure is reported
        return status;
    }
    status = m_pDb->Commit();
    if (!status.Ok()) {
        *pFailLine = __LINE__;
        return status;
    }
    m_FormatVersion = FORMAT_VERSION;
    RPS_LOG(1, kOpen, "Upgraded the store to version [%" PRId64 "]: the kept history begins at SeqNum [%" PRIu64 "]",
            FORMAT_VERSION, start);
    return status;
}

void CVmRpStore::UndoOpen(CVmRpStoreDb::CStatement& statement)
{
    KxMonitorLock lock(m_Monitor);
    m_State.store(VMSTORE_STATE_FAILED);
    CloseRps(kOpen, nullptr);
    // A failed open appended nothing: its journals are given up as they
    // were found, without the clean marker a close writes, so that a store
    // the open refused keeps its bytes.
    for (RpLevel& level : m_RpLevels) {
        if (level.pJournal != nullptr)
            level.pJournal->Abandon();
    }
    FreeLevels(kOpen, nullptr);
    FreeDisks();
    statement.Clear();
    if (m_pDb) {
        CStatus closeStatus = m_pDb->Close();  // result ignored: the open's failure is reported
        m_pDb.reset();
    }
    ResetChainMembers();
    m_OpenCommittedEnds.clear();
    m_bOpen.store(false);
    // The lock file of a VM store that does not exist goes with the lock.
    m_WriterLock.Unlock(!m_VmDirs.empty() && !CLmPath::Exists(m_VmDirs[0]));
}
