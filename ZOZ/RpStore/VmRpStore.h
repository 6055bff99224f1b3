// The per-VM recovery point store: the object through which the replicated
// writes of one protected VM are absorbed, cut into recovery points (RPs),
// read back as of any committed RP and reopened after a crash.
//
// A VM store owns its metadata database, one journal per RP level, the VM's
// disks, the chain of committed RPs (one map per level, keyed by SeqNum) and
// the active RP that receives new writes. On disk it is one VM directory per
// store path (the path joined with the VM id), each holding a folder
// "Level_NN" per level; the database "VmRpStore.Db" lies in exactly one of
// them (the first, for a store made by Create).
//
// Work is admitted through three counters under m_Monitor: writers (a write,
// an RP cut or a checkpoint; at most one at a time), readers (change readers)
// and busy (merges, deletions, snap-list updates, prunes). Close, Delete and
// the maintenance calls wait until all three are 0. An admitted write-side
// operation works on the active RP and the sequence and time members without
// holding m_Monitor; only the disk lookup and creation, GetNewRpId, the
// replacement of the active RP and the chain changes take it.
//
// Lock order: the owning store's monitor before m_Monitor; m_Monitor before
// the monitors of the database, the journals and the cluster cache. A VM
// store never takes its owner's monitor.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "ZOZ/Platform/KxSync.h"
#include "ZOZ/Platform/LmError.h"
#include "ZOZ/Platform/LmFile.h"
#include "ZOZ/RpStore/ClusterCache.h"
#include "ZOZ/RpStore/Counters.h"
#include "ZOZ/RpStore/Disk.h"
#include "ZOZ/RpStore/Journal.h"
#include "ZOZ/RpStore/Logger.h"
#include "ZOZ/RpStore/RecoveryPoint.h"
#include "ZOZ/RpStore/RegKey.h"
#include "ZOZ/RpStore/Status.h"
#include "ZOZ/RpStore/VmRpStoreDb.h"

// What a VM store needs from the store on a mount path that owns it: the id
// carried in log contexts, the process-wide cluster cache, and the work pool
// that runs background work. The store on a mount path implements it; tests
// implement it over a cache and a pool of their own. Every call may come from
// any thread; none may take a lock that the caller of a VM store operation
// could hold (the owner's monitor comes before the VM store's).
class CVmRpStoreOwner {
public:
    // The store id, carried in log contexts.
    virtual uint32_t GetId() const = 0;
    // The process-wide cluster cache; lives longer than every VM store.
    virtual CClusterCache* GetClusterCache() = 0;
    // Queues fn(arg) on the work pool; false when it cannot be queued (the
    // caller then still owns arg).
    virtual bool ScheduleWork(void* (*fn)(void*), void* arg) = 0;
    // A shared reference that keeps the owner alive, or null when it is not
    // held by shared pointers. Called once, by the VM store's Initialize,
    // which keeps only a weak reference: a VM store that a caller holds
    // after its owner is gone then knows it. An owner not held by shared
    // pointers must outlive its VM stores. Takes no lock.
    virtual boost::shared_ptr<void> GetOwnerRef() = 0;

protected:
    virtual ~CVmRpStoreOwner() = default;
};

// Values of CVmRpStore's state; 1 and 3 are not used.
enum VmRpStoreState : uint32_t {
    VMSTORE_STATE_CLOSED = 0,  // constructed, or closed
    VMSTORE_STATE_OK = 2,      // created or opened: writes and RP cuts are admitted
    VMSTORE_STATE_FAILED = 4,  // a failed create or open, or a failure that left memory and disk apart: writes, cuts and reads are refused
};

class CVmRpStore : public CRegKeyLookup,
                   public boost::enable_shared_from_this<CVmRpStore>,
                   public CRecoveryPointOwner {
public:
    // Disk ids must be shorter than this (cluster records keep 39 characters).
    static const size_t MAX_DISK_ID_LEN = 40;
    // A new sequence number more than this above a non-zero current one is
    // accepted with a warning line.
    static const uint64_t SEQNUM_GAP_WARNING = 1073741823ull;
    // Payload bytes of an EndRp entry: the journal of a level is cut just
    // behind the last EndRp of its reference RP.
    static const uint32_t END_RP_SIZE = 80;
    // The store's own records, in table Properties of its database, where
    // no property of a caller goes (those live in table VmProperties): the
    // application id (Value1), the format version (Value1), the end of
    // the chain (Value1 the SeqNum, Value2 the Time, Value3 the id of the
    // last RP), which is written once every RP of the chain has been
    // deleted, and where the kept history begins (Value1: the SeqNum the
    // oldest RP follows), changed in the transaction of every deletion of
    // the oldest RP.
    static constexpr const char* APP_ID_RECORD = "AppId";
    static constexpr const char* VERSION_RECORD = "Version";
    static constexpr const char* CHAIN_END_PROPERTY = "ChainEnd";
    static constexpr const char* HISTORY_START_RECORD = "HistoryStart";
    // The format version stores are written in. Version 1 (and 0) kept the
    // callers' properties in table Properties beside the store's own
    // records; a writer's open moves them into VmProperties and writes 2.
    // Version 2 has no "HistoryStart"; a writer's open records it and
    // writes 3. A store of a higher version is refused.
    static constexpr int64_t FORMAT_VERSION = 3;
    // The first version with table VmProperties.
    static constexpr int64_t VM_PROPERTIES_VERSION = 2;
    // The first version with the record "HistoryStart".
    static constexpr int64_t HISTORY_START_VERSION = 3;
    // The file beside the database that holds space back for it
    // (CLmSpaceReserve): given up when a database write meets a full file
    // system, made again before the next write-side operation.
    static constexpr const char* SPACE_RESERVE_FILE = "VmRpStore.Reserve";
    // RP levels run from 0 to MAX_RP_LEVELS - 1 ("Level_00" to "Level_99"):
    // merge rules give at most this many levels, and an RP record of a
    // higher level is damage.
    static const uint32_t MAX_RP_LEVELS = 100;

    // The public summary of one RP: SeqNum, Time, Size, IsSnap, IsConsistent.
    typedef SRpSummary RP;

    // One RP level: its committed RPs, oldest first, and its journal.
    struct RpLevel {
        uint32_t LevelNum = 0;    // equal to the level's index in m_RpLevels
        uint32_t RpInterval = 900;  // seconds one RP of this level should cover
        uint32_t RpAge = 3600;      // seconds after which an RP of this level is merged up
        std::map<uint64_t, boost::shared_ptr<CRecoveryPoint>> Rps;  // SeqNum -> RP
        CJournal* pJournal = nullptr;  // owned; closed and freed when the store closes
    };

    // Filled by the owning store.
    struct InitArgs {
        CVmRpStoreOwner* pRpStore = nullptr;  // the owner (not owned)
        uint32_t AppId = 0;                   // 0: Open takes over the stored one
        std::string Id;                       // the VM id (the text form of its GUID)
        std::vector<std::string> Paths;       // the owning store's paths, in its order
        // Opened for reading only: see Open. Create and every call that
        // changes the store are refused with RPS_READ_ONLY.
        bool ReadOnly = false;
        // Read-only only: the journals' files come from this source (a copy
        // of the store held elsewhere) instead of the level folders; not
        // owned, it outlives the store. The database is a local file all the
        // same.
        CJournalFileSource* pJournalSource = nullptr;
    };

    // One journal file of a read-only store's copy (GetCopyFiles).
    struct SCopyFile {
        uint32_t Level = 0;
        uint64_t Id = 0;
        // The bytes from the file's start that hold the committed RPs of the
        // view: every byte below it stays as it is for as long as the file
        // exists (the writer never writes below the end of a committed RP).
        uint32_t Length = 0;
    };

    // ---- Public virtual interface, in slot order ---------------------------

    // The store must be closed (Close) before its last reference goes: the
    // destructor frees what is left but closes nothing.
    ~CVmRpStore() override;
    // Closes the store and opens it again from disk: the committed chain as
    // stored, the active RP rolled back to its last checkpoint. Waits until
    // no writer, reader or maintenance call is active and holds m_Monitor
    // throughout. RPS_NOT_OPEN for a closed store.
    virtual CLmError reset();
    // Removes all of the VM's data and creates the store anew (empty, level
    // 0, records "AppId", "Version" and "HistoryStart", merge rules applied
    // again). Waits like reset. RPS_NOT_OPEN for a closed store.
    virtual CLmError clear();
    // The highest sequence number accepted so far, once no write-side
    // operation is in progress. Fails only for a null pointer.
    virtual CLmError getLastSeqNum(uint64_t* pSeqNum);
    // Advances the accepted sequence number to the larger of the two without
    // data. RPS_INVALID_STATE when it does not grow or after a failed write.
    virtual CLmError noop(uint64_t seqNum1, uint64_t seqNum2);
    // One replicated write. The disk id is upper-cased and must be GUID text
    // (36 characters); RPS_INVALID otherwise, before admission and without
    // changing the store. Then as Write.
    virtual CLmError write(const std::string& diskId, uint64_t seqNum, uint64_t offset, uint32_t size,
                           const void* data);
    // An RP marker: commits the active RP with this end sequence number and
    // time; it enters the chain on level 0 (CreateRecoveryPoint).
    virtual CLmError createRP(uint64_t seqNum, int64_t utcEndTime, bool consistent, bool snapped);
    // Keeps the RPs from the oldest listed snapshot on and turns snap points
    // that are not listed into ordinary RPs (SetSnapList without a time-out).
    virtual CLmError setSnapList(const std::list<uint64_t>& snapList);
    // A snapshot went away: snapDeleted(seqNum, false).
    virtual CLmError snapDeleted(uint64_t seqNum);
    // A snapshot went away: un-snaps it, or deletes the RPs up to the next
    // snap point when it is the oldest one or deleteThrough is set.
    virtual CLmError snapDeleted(uint64_t seqNum, bool deleteThrough);
    // A number property (Value1) or a text property (Value4, every byte of
    // it, zero bytes included). RPS_NOT_FOUND, unlogged, when it was never
    // set; RPS_NOT_OPEN for a closed store. The callers' properties are
    // apart from the store's own records: any name is the caller's own.
    virtual CLmError getProperty(const std::string& name, int64_t* value);
    virtual CLmError getProperty(const std::string& name, std::string* value);
    // Writes the whole property record (unused values 0 or empty), inserting
    // it when the name is new.
    virtual CLmError setProperty(const std::string& name, int64_t value);
    virtual CLmError setProperty(const std::string& name, const std::string& value);
    virtual CLmError deleteProperty(const std::string& name);

    // ---- Lifecycle ----------------------------------------------------------

    // Initial values; the merge rule 3600 -> 900.
    CVmRpStore();
    CVmRpStore(const CVmRpStore&) = delete;
    CVmRpStore& operator=(const CVmRpStore&) = delete;

    // Takes the owner, the ids and the VM directories (each store path
    // joined with the VM id) and reads the configuration. Always succeeds.
    // Call while closed, before the store is shared.
    CStatus Initialize(const InitArgs& args);
    // Succeeds and does nothing.
    CStatus UnInitialize();
    // Makes a new, empty store in the VM directories, replacing what is
    // there: the directories, the database in the first one, level 0 and the
    // records "AppId", "Version" and "HistoryStart". On failure the store is
    // left without database and levels, in VMSTORE_STATE_FAILED. RPS_INVALID_STATE when
    // already open. Runs before the store is shared. Takes the writer lock
    // first (RPS_IN_USE when another process, or another object of this one,
    // holds it): nothing on disk changes without it.
    CStatus Create();
    // Opens the existing store: finds its one database, checks "Version" and
    // "AppId" (moving the callers' properties of a version 1 store into
    // their own table, which makes it version 2), loads disks and RPs level by level, rolls the interrupted
    // active RP back to its last checkpoint (or deletes it), removes what an
    // interrupted merge left, checks that the oldest RP follows where the
    // kept history begins, and cuts each level's journal behind the last
    // end marker the chain knows, unless the journals hold RPs whose records
    // the database lost (RPS_CORRUPT, nothing cut). A store of version 2
    // then gets "HistoryStart" and version 3. RPS_NOT_FOUND when a VM
    // directory or the database is missing; RPS_INCOMPLETE for a database
    // without tables or "Version" beside journal data. On any failure the
    // object is as Initialize left it (in VMSTORE_STATE_FAILED), with every
    // journal as it was found, so that Create may follow. Runs before the
    // store is shared. Takes the writer lock first, like Create, and keeps it
    // until Close.
    //
    // Read-only (InitArgs::ReadOnly) it changes nothing on disk and takes no
    // writer lock, so it works beside a writer in another process and on a
    // store nobody writes (one copied off a dead node, a read-only mount).
    // It shows the RPs committed at the instant of the open: an active RP
    // and an unfinished merge are left out, and the journals are neither
    // recovered nor cut. What it reads stays as of that instant for as long
    // as it is open, whatever the writer merges, prunes or deletes
    // meanwhile: the database is read in one transaction held open, and
    // every journal file is held open from the open on (a file the writer
    // removes keeps its bytes, and its space, until the reader lets it go).
    // The open is tried again a few times when the writer changed the
    // store under it.
    CStatus Open();
    // Read-only: gives up the view and opens the store again, read-only, to
    // see the RPs committed since (waits like reset). On failure the store
    // is left failed and closed for reads, as a failed Open leaves it. For a
    // store open for writing: success without change. RPS_NOT_OPEN for a
    // closed store.
    CStatus Refresh();
    bool IsReadOnly() const { return m_bReadOnly; }
    // Waits until no writer, reader or maintenance call is active (asking a
    // running merge to stop), then drops the active RP without saving it,
    // closes the chain's RPs, the journals, the disks and the database.
    // RPS_COMPLETED_WITH_ERRORS when a step failed. Success for a closed
    // store. Releases the writer lock.
    CStatus Close();
    // Waits like Close, closes the store and removes the VM directories with
    // their contents. RPS_COMPLETED_WITH_ERRORS when a step failed.
    CStatus Delete();
    // ---- Copies of a read-only store (VmRpStoreCopy.cpp) --------------------

    // The committed state of the view, for a copy: writes the database as
    // the view sees it into a new file at dbPath (SQLite's online backup on
    // the view's own connection, inside its read transaction), with the
    // records of RPs that are not committed (the writer's active RP, a merge
    // under way) removed from the copy, since their journal data is not
    // copied; and lists the journal files of every level with the length
    // that holds the level's committed RPs of that copy: the files up to the
    // one of the level's newest end marker, that one cut behind it. A level
    // without committed RPs gives its first file's header only.
    // RPS_INVALID_STATE for a store that is not open read-only.
    CStatus CopyCommittedState(const std::string& dbPath, std::vector<SCopyFile>* pFiles);
    // Raw bytes of a journal file that the view holds open.
    CStatus ReadJournalBytes(uint32_t level, uint64_t id, uint32_t offset, void* buffer, uint32_t length);

    // Logs the performance counters when their interval has passed (nothing
    // is written while they are disabled).
    void LogCounters();

    // ---- Accessors ----------------------------------------------------------

    bool IsOpen() const { return m_bOpen.load(); }
    bool IsOk() const { return m_State.load() != VMSTORE_STATE_FAILED; }
    uint32_t GetState() const { return m_State.load(); }
    const std::string& GetId() const override { return m_Id; }
    uint32_t GetAppId() const { return m_AppId; }
    // The owner as Initialize took it; it may be gone once the store is
    // closed.
    CVmRpStoreOwner* GetRpStore() const { return m_pRpStore; }
    // The owner's id as Initialize took it, or 0 without an owner. Reads
    // nothing of the owner, which may be gone by now.
    uint32_t GetRpStoreId() const { return m_RpStoreId; }
    // The database; lives from Create or Open to Close.
    CVmRpStoreDb* GetDb() override { return m_pDb.get(); }
    CCounters* GetCounters() { return &m_Counters; }
    // The owner's cluster cache; null without an owner and once an owner
    // held by shared pointers is gone.
    CClusterCache* GetClusterCache() override;
    const std::vector<std::string>& GetVmDirs() const { return m_VmDirs; }
    // The writer lock's file of the VM store whose directory on the first
    // store path is firstVmDir: beside that directory ("<path>/<VM id>.lock"),
    // so that it outlives the directory's removal by Create and Delete.
    static std::string GetLockPath(const std::string& firstVmDir);
    // Takes the writer lock of that VM store into *pLock, making the store
    // path when it is missing. RPS_IN_USE, logged with the holder's process
    // id, when another process (or another object) holds it; RPS_OS_ERROR,
    // logged, when the lock file cannot be made.
    static CStatus LockVmStore(const std::string& firstVmDir, const std::string& vmId, CLmFileLock* pLock,
                               const char* function);
    // Under m_Monitor: the next RP id.
    uint64_t GetNewRpId();
    // Under m_Monitor: the disk with exactly this id, or null. Disks are
    // owned by the store and stay until it closes.
    CDisk* GetDisk(const std::string& diskId) override;
    // Under m_Monitor: the disks in list order.
    std::vector<CDisk*> GetDisks() override;
    // References to this store (when it is held by shared pointers) and to
    // its owner, and the ids the cache's writer logs under. Takes no lock.
    void GetOwnerRefs(SClusterOwnerRefs* pRefs) override;
    // "Level_%02u".
    static std::string GetLevelDir(unsigned level);
    // The VM directory of a store path: the path joined with the VM id.
    static std::string GetPath(const std::string& path, const std::string& id);

    // Under m_Monitor: figures of the levels and of the write side, for the
    // owner's statistics and for tests. A level that does not exist gives
    // null or 0.
    uint32_t GetNumLevels();
    uint32_t GetMaxLevel();
    uint32_t GetLevelAge(unsigned level);
    CJournal* GetLevelJournal(unsigned level);
    boost::shared_ptr<CRecoveryPoint> GetActiveRp();
    bool HasWriteFailed();
    // Under m_Monitor: the active RP was dropped after a failure and the
    // writer has not asked where to resume since (getLastSeqNum).
    bool NeedsResync();
    // The space held back for the database is in place.
    bool HasSpaceReserve() const { return m_SpaceReserve.IsHeld(); }
    uint32_t GetCheckpointInterval() const { return m_CheckpointInterval; }
    uint64_t GetOldestRpTime();

    // ---- Write path (VmRpStoreWrite.cpp) ------------------------------------

    // Admits the write (the sequence number must exceed the last accepted
    // one), creates the active RP and the disk on first need and copies the
    // sectors into the active RP. RPS_INVALID for size 0, null data or a
    // range that ends beyond CDisk::MAX_DISK_SIZE (before admission);
    // RPS_NOT_OPEN, RPS_INVALID_STATE, RPS_NO_SPACE at admission (the store
    // unchanged). A misaligned range leaves the store in
    // VMSTORE_STATE_FAILED (the caller's stream is broken); a disk or active
    // RP that cannot be made is refused with the store unchanged. A failed RP
    // write drops the active RP (DropFailedActiveRp). The disk id is taken as given
    // (write upper-cases it).
    CStatus Write(uint64_t seqNum, const std::string& diskId, uint64_t offset, const unsigned char* data,
                  uint32_t size);
    // Admits the cut (sequence check), stamps seqNum and utcEndTime and
    // commits the active RP: finally, or as a checkpoint when checkPt is set.
    // A failed commit drops the active RP (DropFailedActiveRp).
    CStatus CreateRecoveryPoint(uint64_t seqNum, uint64_t utcEndTime, bool isConsistent, bool snapped, bool checkPt);
    // Commits the active RP (creating an empty one when there is none). The
    // caller has admitted the write side.
    CStatus CreateRecoveryPointInternal(bool isConsistent, bool snapped, bool checkPt);
    // Saves the active RP when something was accepted since the last cut or
    // checkpoint and, unless force is set, the checkpoint interval has
    // passed; success without doing anything otherwise. Waits for a write in
    // progress. Called by the owning store.
    CStatus Checkpoint(bool force);
    // m_CurSeqNum once no write-side operation is admitted. The writer is
    // taken to resume from there: a store that dropped its active RP takes
    // writes again from this call on.
    uint64_t GetLastSeqNum();

    // ---- Levels and merge rules (VmRpStore.cpp) -----------------------------

    // Under m_Monitor: adds levels until level `level` exists, each with its
    // "Level_NN" folders and an open journal (created only when `create` is
    // set and it has no files). RPS_PLATFORM_ERROR when a folder cannot be
    // made, the journal's status otherwise (RPS_NOT_FOUND without files and
    // without `create`); levels added before a failure stay.
    CStatus AddNewRpLevels(int32_t level, bool create);
    // The RpInterval of an existing level.
    uint32_t GetLevelInterval(unsigned level);
    // Under m_Monitor: the i-th rule by ascending age sets level i (adding it
    // when missing); m_MaxLevel becomes the number of rules minus one.
    CStatus ApplyMergeRules(bool create);
    // Replaces the merge rules (age -> interval, seconds) once no maintenance
    // call is active and applies them. RPS_NOT_OPEN for a closed store,
    // RPS_INVALID for more than MAX_RP_LEVELS rules.
    CLmError setMergeRules(const std::map<int32_t, int32_t>& rules);
    // Switches background merging on or off. RPS_NO_LEVELS (merging stays
    // off) with level 0 only; RPS_NOT_OPEN for a closed store.
    CLmError enableRPMerging(bool on);
    // Read without m_Monitor.
    bool isMergeEnabled() const { return m_bMergeEnabled.load(); }

    // ---- Background merging (VmRpStoreMerge.cpp) ----------------------------

    // Offers a merge: under m_Monitor, when the store is open, merging is
    // on, no merge is scheduled or running, no change reader is open and
    // level 0's RpInterval has passed since the last complete merge, hands
    // one merge to the owner's work pool. Called after every RP cut, when
    // merging is switched on, when the last change reader closes and at each
    // administration pass of the owner. Never blocks on the merge.
    void ScheduleMerge();
    // The work item's entry point: runs Merge's body for the store the
    // argument (a MergeReq) holds alive, then frees the argument. Always
    // returns null.
    static void* MergeStatic(void* pArg);
    // Runs one merge on the calling thread: for each level below m_MaxLevel,
    // the RPs older than the level's RpAge are taken oldest first in groups
    // whose intervals add up to the next level's RpInterval (a consistent RP
    // ends its group early), and each group is replaced by one RP on the next
    // level. RPS_NOT_OPEN, RPS_NO_LEVELS without a level to merge into,
    // RPS_BUSY while a reader, a maintenance call or another merge is active
    // (nothing merged); RPS_STOPPED when a stop was requested (groups merged
    // before stay merged). Counts itself in m_Busy.
    CStatus Merge();
    // Under m_Monitor: the store is open and a merge is scheduled or running.
    bool isMergeRunning();
    // A stop of the running merge has been asked for and not yet seen by it.
    bool IsStopRequested() const { return m_bStopRequested.load() != 0; }
    // Under m_Monitor: when the last merge that went through every level
    // ended (wall-clock seconds; 0 before the first).
    uint64_t GetLastMergeTime();

    // ---- Range merges (VmRpStoreRangeMerge.cpp) -----------------------------

    // Replaces the chain RPs from fromSeqNum to toSeqNum (both exactly chain
    // RPs' SeqNums) by one committed RP that takes toSeqNum's SeqNum, Time,
    // consistency and snap flag, follows the RP before fromSeqNum and reads
    // exactly as toSeqNum read; the sources' records and journal ranges
    // go. The RPs before the range in its first level are first moved up a
    // level, each as an RP of its own, so that the level's journal can be
    // cut up to the range's end (see the source file for where the merged
    // RP goes). Success without change when both name one RP. RPS_NOT_FOUND
    // for a SeqNum that names no chain RP, RPS_INVALID when fromSeqNum comes
    // after toSeqNum, RPS_NO_LEVELS when the merged RP would need a level
    // beyond MAX_RP_LEVELS, RPS_BUSY at once while a change reader is open
    // (otherwise it waits, asking a running merge to stop, until no
    // maintenance call runs), RPS_INVALID_STATE for a failed store,
    // RPS_NOT_OPEN for a closed one; a failure leaves every RP reading as
    // before (the RPs already moved up stay moved). Counts itself in m_Busy;
    // runs beside the write path.
    CStatus MergeRange(uint64_t fromSeqNum, uint64_t toSeqNum);

    // ---- The chain and point-in-time reads (VmRpStoreChain.cpp) -------------

    // Each of these takes m_Monitor for its own duration; RPs are handed out
    // shared, null when there is none.
    // Adds a committed RP to its level's map (the level must exist) and to
    // the snap index when it is a snap point.
    void InsertRp(const boost::shared_ptr<CRecoveryPoint>& pRp);
    // Takes an RP out of its level's map and the snap index.
    void RemoveRp(const boost::shared_ptr<CRecoveryPoint>& pRp);
    // The RP of a level with exactly this SeqNum; logged when the store is
    // closed or the level does not exist.
    boost::shared_ptr<CRecoveryPoint> GetRp(unsigned level, uint64_t seqNum);
    // The RP with exactly this SeqNum on any level.
    boost::shared_ptr<CRecoveryPoint> GetRp(uint64_t seqNum);
    boost::shared_ptr<CRecoveryPoint> GetOldestRp();
    boost::shared_ptr<CRecoveryPoint> GetNewestRp();
    // The RP before / after this one in chain order.
    boost::shared_ptr<CRecoveryPoint> GetPrevRp(const boost::shared_ptr<CRecoveryPoint>& pRp);
    boost::shared_ptr<CRecoveryPoint> GetNextRp(const boost::shared_ptr<CRecoveryPoint>& pRp);
    // The summaries of every chain RP in chain order (the highest level
    // first). RPS_NOT_OPEN for a closed store.
    CStatus GetRpList(std::list<RP>* pList);
    // Deletes one committed RP (its records and its journal range) and takes
    // it out of the chain. Oldest first within a level. A deletion whose
    // records could not be removed leaves the RP in the chain, readable,
    // unless `bMergedSource` is set: a merged RP covers it, and the next open
    // removes what is left of it. The chain's only RP first has its SeqNum
    // and Time recorded as the end of the chain (SaveChainEnd); should that
    // fail, nothing is deleted and its status returned. The caller keeps
    // merges and readers away.
    CStatus DeleteRp(const boost::shared_ptr<CRecoveryPoint>& pRp, bool bMergedSource = false);

    // The summary of the RP that follows seqNum in the chain. RPS_NOT_FOUND
    // when the chain ends at or before it; nothing is logged.
    CLmError getNextRp(uint64_t seqNum, RP* pRp);
    // The last RP with a Time before `time` and the first at or after it;
    // an output nobody matches is left as it was. RPS_INVALID when both are
    // null.
    CLmError getRPBracket(time_t time, RP* pBefore, RP* pAfter);

    // A disk range as of RP highSeqNum, restricted to the changes of the RPs
    // from highSeqNum back to lowSeqNum (0: the oldest RP). Sectors that no
    // RP of the range holds are left as the caller had them. RPS_NOT_OPEN,
    // RPS_INVALID_STATE for a failed store, RPS_NOT_FOUND for an unknown
    // disk or an highSeqNum that is not a chain RP's SeqNum, RPS_INVALID for
    // a misaligned range. The caller holds a reader registration, so that
    // the RPs walked stay in the chain.
    CStatus Read(uint64_t highSeqNum, uint64_t lowSeqNum, const std::string& diskId, uint64_t offset,
                 unsigned char* data, uint32_t size);
    // The chain walk behind it, newest to oldest: fills the buffer's sectors
    // that are not valid yet from each RP in turn. The clusters the buffer
    // covers whole are gathered across the chain first and read side by side
    // in journal order, up to "RpStoreReadQueueDepth" (default 16) at once;
    // 0 reads RP after RP, each cluster in turn.
    CStatus Read(uint64_t highSeqNum, uint64_t lowSeqNum, CDisk::CBuffer* pBuffer);

    // ---- Snap lists (VmRpStoreSnap.cpp) -------------------------------------

    // Deletes an RP and the RPs after it up to the next snap point
    // (exclusive); the first is deleted even when it is a snap point. Stops
    // at the first failed deletion. The caller is counted in m_Busy.
    CStatus DeleteRpChain(boost::shared_ptr<CRecoveryPoint> pRp);
    // The snap-list update behind setSnapList: deletes the RPs before the
    // oldest listed SeqNum (every RP for an empty list) and un-snaps the snap
    // points not listed, in one transaction whose failure leaves the store
    // in VMSTORE_STATE_FAILED. Waits at most timeoutMs (0: not at all,
    // KX_INFINITE: for ever) until no other maintenance call or reader is
    // active; RPS_BUSY after that, with nothing done. RPS_NOT_OPEN for a
    // closed store.
    CStatus SetSnapList(const std::list<uint64_t>& snapList, uint32_t timeoutMs);
    // The deletion behind snapDeleted: un-snaps a snap point that is not the
    // oldest; deletes from the oldest RP up to the next snap point while
    // seqNum is at least the oldest RP's SeqNum when it is the oldest snap
    // point or deleteThrough is set. Success without change for a SeqNum that
    // is no snap point. Waits like SetSnapList.
    CStatus DeleteRp(uint64_t seqNum, bool deleteThrough, uint32_t timeoutMs);
    // Deletes the oldest RPs up to and including the RP with exactly this
    // SeqNum, snap points included. RPS_BUSY at once while a change reader
    // is open; otherwise waits (asking a running merge to stop) until no
    // maintenance call runs. RPS_NOT_FOUND when no chain RP has the SeqNum,
    // RPS_INVALID (nothing deleted) for the newest RP, which pruning never
    // removes; a failed deletion stops with its status, the RPs before it
    // deleted. RPS_NOT_OPEN for a closed store. Counts itself in m_Busy.
    CStatus PruneRps(uint64_t seqNum);
    // PruneRps, then PruneVMconfigs, with the same SeqNum; the VM
    // configurations are pruned only after the RPs were.
    CLmError pruneChanges(uint64_t seqNum);
    // Deletes every VM configuration stored at or below the SeqNum.
    // RPS_NOT_OPEN for a closed store.
    CStatus PruneVMconfigs(uint64_t seqNum);

    // ---- VM configurations and maintenance (VmRpStoreProps.cpp) -------------

    // What the store occupies: the journal bytes of every level (the active
    // RP's included), the snapped RPs of the chain, the live and wasted data
    // bytes of the chain's RPs and the oldest RP's SeqNum (0 without RPs).
    struct SpaceUsage {
        uint64_t JournalSize = 0;
        uint64_t NumSnapRps = 0;
        uint64_t RpSize = 0;
        uint64_t WastedSize = 0;
        uint64_t OldestSeqNum = 0;
    };

    // Stores a VM configuration blob that applies from seqNum on (which
    // must not be stored yet). RPS_INVALID for no data; RPS_NOT_OPEN for a
    // closed store. Takes m_Monitor for the database call.
    CLmError addVmConfig(uint64_t seqNum, uint32_t size, const void* data);
    // The configuration in force at seqNum: the one stored at the greatest
    // SeqNum not above it, resized into *pConfig. RPS_NO_MORE when none is;
    // RPS_INVALID for a null pointer; RPS_NOT_OPEN for a closed store.
    CLmError getVmConfig(uint64_t seqNum, std::vector<char>* pConfig);
    // Under m_Monitor: true when the store is open and has neither an active
    // RP nor an RP in the chain.
    bool empty();
    // Throws the active RP away (its records and journal range) and sets the
    // sequence numbers back to the end of the committed chain; from then on
    // writes are refused until the store is cleared. With no RP left in the
    // chain, level 0's journal is emptied. Success without an active RP. The
    // caller runs it while no write-side operation is in progress.
    CStatus DeleteActiveRp();
    // Under m_Monitor: fills *pUsage. RPS_NOT_OPEN for a closed store.
    CStatus GetSpaceUsage(SpaceUsage* pUsage);
    // The store's journal bytes (GetSpaceUsage's JournalSize). RPS_INVALID
    // for a null pointer; RPS_NOT_OPEN for a closed store.
    CLmError getStats(uint64_t* pSize);
    // Compacts the database once no writer, reader or maintenance call is
    // active, holding m_Monitor throughout. RPS_NOT_OPEN for a closed store.
    CStatus VacuumDb();

    // ---- Change reading (VmRpStoreReader.h, VmRpStoreReader.cpp) ------------

    class CReader;
    class StreamIface;
    struct Block;
    struct Bitmap;
    struct ReadExtentArgs;

    // Counts a change reader in m_Readers, first waiting (and asking a
    // running merge to stop) until no merge or maintenance call is counted in
    // m_Busy. RPS_NOT_OPEN, and nothing counted, for a closed store. Takes
    // m_Monitor.
    CStatus OpenReader();
    // Takes a counted reader away; the last one wakes the waiters on
    // m_Monitor and offers a due merge. Takes m_Monitor.
    CStatus CloseReader();
    // Marks on the bitmap's disk every extent that the RPs from the higher
    // SeqNum (exactly a chain RP's) back to the lower bound (0: the oldest
    // RP) changed. RPS_NOT_FOUND for a high SeqNum that names no chain RP or
    // an empty store. The caller holds a reader registration.
    CStatus GetChangeBitmap(uint64_t seqNum1, uint64_t seqNum2, CExtentBitmap* pBitmap);
    // Replays the journals of the RPs from the lower SeqNum (exactly a chain
    // RP's; 0: the oldest RP) to the higher one into the sink, every saved
    // cluster version in journal order, through a streaming thread that
    // calls the sink. RPS_NOT_FOUND when either end names no chain RP;
    // RPS_OS_ERROR with the sink's code when the sink fails. The caller holds
    // a reader registration.
    CStatus StreamChangesSequential(uint64_t seqNum1, uint64_t seqNum2, StreamIface* pStream);

private:
    // The write side's admission: waits until no write-side operation is
    // admitted, refuses a closed or failed store, a store waiting for its
    // writer to resume (RPS_INVALID_STATE) and (when checkSeq is set) a
    // sequence number not above m_CurSeqNum, then counts the caller in
    // m_Writers and makes sure the space reserve is held (RPS_NO_SPACE
    // when it cannot be made). A refusal changes nothing.
    CStatus AdmitWriter(bool checkSeq, uint64_t seqNum, const char* function);
    // The active RP failed under the admitted write side: it is deleted
    // with everything since the last committed RP, checkpointed data
    // included, the position goes back to the end of the committed chain,
    // and write-side calls are refused until the writer asks where to
    // resume. When the deletion fails, memory and disk no longer agree: the
    // store goes to VMSTORE_STATE_FAILED (a reopen rolls the RP back).
    void DropFailedActiveRp(const char* function);
    // Writes the record of every disk known in memory that the database
    // lacks (a lost transaction took it).
    CStatus RestoreDiskRecords(const char* function);
    // Makes the space reserve when it is not held (nothing when switched
    // off): RPS_NO_SPACE, logged, when the file system has no room for it,
    // RPS_OS_ERROR for any other failure. Takes no lock of the store.
    CStatus EnsureSpaceReserve(const char* function);
    // Under m_Monitor: a database that failed for good fails the store too,
    // so that it is not taken for usable (by pruning, by writers).
    void FailIfDbFailed(const char* function);
    void ReleaseWriter();
    // The warning line for a sequence number far above the current one.
    void CheckSeqGap(uint64_t seqNum, const char* function);
    // Makes a new active RP on level 0 following the committed chain; on
    // failure there is no active RP.
    CStatus NewActiveRp();
    // Sequence numbers and times back to the end of the committed chain.
    void ResetToChainEnd();
    // Drops the active RP (under m_Monitor).
    void SetActiveRp(const boost::shared_ptr<CRecoveryPoint>& pRp);

    // Closes every RP of the chain (lowest level, lowest SeqNum first) and
    // the active RP; each failure is logged with the caller's function name
    // and counted in *pFailures when given.
    void CloseRps(const char* function, uint32_t* pFailures);
    // Closes (results ignored unless pFailures is given) and frees every
    // level journal and empties m_RpLevels and m_SnapRps.
    void FreeLevels(const char* function, uint32_t* pFailures);
    // Closes (result ignored) and frees every disk.
    void FreeDisks();
    // The chain's id, sequence-number and time members and m_MaxLevel back
    // to 0.
    void ResetChainMembers();

    // Steps of Open (VmRpStoreOpen.cpp); each sets *pFailLine on failure.
    struct SOpenCounts;
    CStatus OpenFindDb(int* pFailLine);
    CStatus OpenCheckProperties(int* pFailLine);
    // A writer's open of a version 1 store: its callers' properties move
    // from Properties into VmProperties and "Version" becomes 2, in one
    // bracket whose commit is synced.
    CStatus OpenUpgradeProperties(int* pFailLine);
    CStatus OpenLoadDisks(CVmRpStoreDb::CStatement& statement, int* pFailLine);
    // The records of table RecoveryPoints in id order, read once for the
    // steps below.
    CStatus OpenReadRpRecords(CVmRpStoreDb::CStatement& statement, std::vector<CRecoveryPointRecord>* pRecords,
                              int* pFailLine);
    // A writer's open: per level, the end marker of the newest RP (or
    // checkpoint of the active RP) that the records say was committed, for
    // the level's journal to keep (CJournal::InitArgs::CommittedEnd).
    void OpenFindCommittedEnds(const std::vector<CRecoveryPointRecord>& records);
    CStatus OpenLoadRps(const std::vector<CRecoveryPointRecord>& records, SOpenCounts* pCounts, int* pFailLine);
    CStatus OpenDeleteMergedSources(SOpenCounts* pCounts, int* pFailLine);
    // The chain in chain order, and the active RP behind it, must be
    // strictly ordered: each RP's PrevSeqNum below its SeqNum and equal to
    // the SeqNum of the RP before it, and its journal range behind that of
    // the RP before it in its level. Reads walk the chain through
    // PrevSeqNum, so a link that does not point back would loop, one that
    // skips an RP would read past its data, and numbers swapped between RPs
    // would read one RP's data as another's. RPS_CORRUPT otherwise.
    CStatus OpenCheckChain(int* pFailLine);
    // The oldest RP of the chain (else the active RP, else the end of the
    // emptied chain) must follow the SeqNum of "HistoryStart": a deletion
    // of the oldest RP changes both in one transaction, so a mismatch is a
    // database that lost the records of RPs (the oldest rows, which the
    // chain's continuity cannot show). RPS_CORRUPT, logged, otherwise; a
    // store of a version without the record is not checked.
    CStatus OpenCheckHistoryStart(int* pFailLine);
    // A writer's open of a store of a version without "HistoryStart", once
    // every check has passed: the record and version 3, in one bracket.
    CStatus OpenRecordHistoryStart(int* pFailLine);
    // The SeqNum the chain's history begins at as loaded: the oldest RP's
    // PrevSeqNum, else the active RP's, else the end of the chain.
    uint64_t GetLoadedHistoryStart();
    CStatus OpenCutJournals(int* pFailLine);
    // Before a level's journal is cut behind its reference RP: RPS_CORRUPT,
    // logged, when the end marker of the reference is not where its record
    // says, or when what lies behind it holds an RP that was committed (one
    // complete RP followed by entries of another, or one whose cluster
    // records the database holds without its record): the database lost
    // its records, and cutting would destroy the RP's data.
    CStatus CheckJournalEnd(RpLevel& level, const boost::shared_ptr<CRecoveryPoint>& pReference);
    CStatus CheckJournalTail(RpLevel& level, const boost::shared_ptr<CRecoveryPoint>& pReference,
                             const CJournalPosition& cut);
    // Before the journal of a level without any RP is emptied: RPS_CORRUPT,
    // logged, when it holds a complete RP above the newest SeqNum the
    // database knows (m_LastSeqNum: its committed RPs, or the end of the
    // emptied chain) that is followed by entries of another RP, that lies
    // above level 0, or whose cluster records the database holds. The RPs
    // a deletion left there (its records committed, its journal cut not yet
    // done) all lie at or below that SeqNum: the oldest RPs below where the
    // history begins, a merge's sources below the merged RP. So does a
    // merge whose record never committed, above its sources. One complete
    // level-0 RP at the end and no record of it is the cut that was
    // interrupted before its record committed, and goes.
    CStatus CheckJournalLeftovers(CJournal* pJournal, uint32_t levelNum);
    // What a walk of a level's journal found: the first complete RP (final
    // EndRp) taken as unknown to the database that has entries of another
    // RP after it (FollowedBy), else the last such RP with nothing after it.
    struct SUnknownRp {
        uint64_t RpId = 0;  // 0: none found
        uint64_t SeqNum = 0;
        CJournalPosition At;
        uint64_t FollowedBy = 0;  // the RP whose entries follow it; 0: none
    };
    // Walks the journal from `from` to its end (the end of what its
    // recovery left, or the first entry that does not read); unknown() says
    // which complete RPs the database does not account for.
    CStatus FindUnknownRp(CJournal* pJournal, const CJournalPosition& from,
                          const std::function<bool(const CJournal::EndRp&)>& unknown, SUnknownRp* pFound);
    // True when table Clusters holds records of the RP id: only an RP
    // record that was lost leaves them (an RP's cluster records are written
    // after its record and deleted with it).
    CStatus HasClusterRecords(uint64_t rpId, bool* pHas);
    // Open of a read-only store: OpenReadOnlyOnce, again while the writer
    // changed the store under it.
    CStatus OpenReadOnly();
    // One attempt; *pRaced when the failure may come from a change the
    // writer made meanwhile.
    CStatus OpenReadOnlyOnce(CVmRpStoreDb::CStatement& statement, SOpenCounts* pCounts, int* pFailLine,
                             bool* pRaced);
    // The refusal of a change of a read-only store, logged.
    CStatus RefuseReadOnly(const char* function) const;
    // The walk of Read from pRp back to lowSeqNum, newest first: visit is
    // called for each RP and sets its bool once the walk may stop. An RP
    // deleted under the walk fails it with RPS_NOT_FOUND.
    CStatus WalkChain(boost::shared_ptr<CRecoveryPoint> pRp, uint64_t lowSeqNum,
                      const std::function<CStatus(const boost::shared_ptr<CRecoveryPoint>&, bool*)>& visit, int* pFailLine);
    // Clusters first to last of the buffer (covered whole) as of pRp:
    // gathered across the chain, read in journal order with up to `depth`
    // at once, marked valid only when every one of them was read.
    CStatus ReadGathered(const boost::shared_ptr<CRecoveryPoint>& pRp, uint64_t lowSeqNum, CDisk::CBuffer* pBuffer,
                         uint64_t firstCluster, uint64_t lastCluster, uint32_t depth, int* pFailLine);
    // LockVmStore for this store's m_WriterLock.
    CStatus TakeWriterLock(const char* function);
    // Close; with bKeepLock the writer lock stays held (Delete keeps it
    // until the directories are gone).
    CStatus CloseStore(bool bKeepLock);
    // The first database file (of non-zero size) or journal file found in
    // the VM directories, or empty when there is none.
    std::string FindStoreData() const;
    // The first journal file of any level that holds entries (more than its
    // header and a clean end marker), or empty when there is none.
    std::string FindJournalData() const;
    // Recovers the journals of level directories past the levels the chain
    // uses (what a merge that never committed left, its record lost with
    // it): each is opened, which cuts it behind its last end marker, and
    // given up again, so that no torn tail lingers until a merge takes the
    // level again. Runs before any journal of the chain is cut: a level
    // whose journal holds RPs the database does not account for
    // (CheckJournalLeftovers; the records of a whole top level lost) fails
    // the open with RPS_CORRUPT. Other failures are logged only: nothing
    // reads those files.
    CStatus OpenTidyUnusedLevels(int* pFailLine);
    // Everything Open made is closed and freed; the object is as Initialize
    // left it, in VMSTORE_STATE_FAILED.
    void UndoOpen(CVmRpStoreDb::CStatement& statement);

    // Maintenance admission of SetSnapList and DeleteRp by SeqNum (caller
    // holds m_Monitor): waits at most timeoutMs until neither maintenance
    // nor a reader is active, then counts the caller in m_Busy.
    CStatus AdmitBusy(uint32_t timeoutMs);
    void ReleaseBusy();
    // Waits on m_Monitor until no writer, reader or maintenance call is
    // active; with stopMerge set, asks a running merge to stop meanwhile.
    // A wait is traced under the caller's function name.
    void WaitIdle(bool stopMerge, const char* function);

    // The owner with a reference that keeps it alive while *pHold lives;
    // null without an owner and once an owner held by shared pointers has
    // gone (a VM store may outlive its owner in a caller's hands).
    CVmRpStoreOwner* LockOwner(boost::shared_ptr<void>* pHold) const;

    // Merging (VmRpStoreMerge.cpp). The work item of one scheduled merge: it
    // holds the store alive until the merge has ended.
    struct MergeReq {
        boost::shared_ptr<CVmRpStore> pStore;
    };
    // Merge's body; the caller has set m_bMergeRunning.
    CStatus RunMerge();
    // Merges the old RPs of one level into the next (levels are added only
    // while m_Busy is 0, so the reference stays valid during a merge).
    CStatus ElevateRps(RpLevel& level);
    // Replaces a group of consecutive RPs of one level (oldest first) by
    // one new RP on the next level, then deletes the group.
    CStatus MergeRps(const std::list<boost::shared_ptr<CRecoveryPoint>>& group);
    // Range merges: replaces the sources (consecutive chain RPs in chain
    // order) by one new RP on the target level (made when missing), then
    // deletes them; the caller is counted in m_Busy.
    CStatus MergeRangeRps(const std::vector<boost::shared_ptr<CRecoveryPoint>>& sources, uint32_t targetLevel);
    // Takes the RPs out of their levels' maps and the snap index without
    // walking the chain (under m_Monitor, which it takes).
    void DetachRps(const std::vector<boost::shared_ptr<CRecoveryPoint>>& rps);
    // m_OldestRpTime from the chain's oldest RP (takes m_Monitor).
    void ResetOldestRpTime();
    // Open's step before OpenDeleteMergedSources: deletes (a read-only open
    // leaves out) the sources that an interrupted range merge left beside
    // its committed RP, and counts them off the open's figures.
    CStatus OpenDeleteRangeSources(uint32_t* pNumRps, uint32_t* pNumSnapRps, uint32_t* pNumConsistentRps,
                                   int* pFailLine);

    // Before the only RP of the chain is deleted, records its SeqNum and
    // Time as the property "ChainEnd", from which Open takes the end of the
    // chain when no RP record is left.
    CStatus SaveChainEnd(const boost::shared_ptr<CRecoveryPoint>& pRp);
    // Open's step for a store without committed RPs: the end of the chain
    // from the property "ChainEnd", when there is one.
    CStatus OpenTakeChainEnd(int* pFailLine);

    template <typename T>
    CLmError GetPropertyValue(const std::string& name, T* value, const char* function);
    CLmError SetPropertyRecord(const CVmPropertyRecord& record, const char* function);
    // True for the names of the store's own records.
    static bool IsStoreRecordName(const std::string& name);

    std::atomic<bool> m_bOpen{false};  // changed under m_Monitor
    std::atomic<uint32_t> m_State{VMSTORE_STATE_CLOSED};  // changed under m_Monitor
    CLogger* m_pLogger;
    // The owner, set by Initialize before the store is shared and read-only
    // afterwards. When the owner is held by shared pointers, m_OwnerRef
    // tells whether it still lives; its id is kept apart so that log
    // contexts never reach into it.
    CVmRpStoreOwner* m_pRpStore = nullptr;
    boost::weak_ptr<void> m_OwnerRef;
    bool m_bOwnerShared = false;
    uint32_t m_RpStoreId = 0;
    KxMonitor m_Monitor;
    std::list<CDisk*> m_lstDisks;  // guarded by m_Monitor; owned
    std::string m_Id;
    uint32_t m_AppId = 0;
    std::vector<std::string> m_VmDirs;
    bool m_bReadOnly = false;  // set by Initialize
    CJournalFileSource* m_pJournalSource = nullptr;  // set by Initialize (read-only only)
    // Held from the start of Open or Create until Close: one writer per VM
    // store across processes; the kernel releases it when the process dies.
    CLmFileLock m_WriterLock;
    std::unique_ptr<CVmRpStoreDb> m_pDb;
    // The callers' properties live in table VmProperties (a store of
    // version 2); false only for a version 1 store opened read-only, whose
    // callers' properties share table Properties with the store's own
    // records. Set by Open and Create: before the store is shared, or under
    // m_Monitor when reset, clear or Refresh open it again.
    bool m_bVmPropertiesTable = true;
    // The format version the store had when it was opened (Open) or was
    // made in (Create); set before the store is shared.
    int64_t m_FormatVersion = FORMAT_VERSION;
    uint64_t m_LastRpId = 0;  // guarded by m_Monitor
    // The chain's end and the write side's position. Changed by the admitted
    // write-side operation (or under m_Monitor with no writer admitted);
    // read by others under m_Monitor once no writer is admitted.
    uint64_t m_LastRpTime = 0;
    uint64_t m_LastSeqNum = 0;
    uint64_t m_CurSeqNum = 0;
    uint64_t m_SavedSeqNum = 0;
    uint64_t m_UtcEndTime = 0;
    uint64_t m_SavedUtcEndTime = 0;
    uint32_t m_ClusterSize = 524288;
    uint32_t m_SectorSize = 512;
    uint64_t m_LastCheckpointTime;  // like the sequence members
    uint32_t m_CheckpointInterval = 60;
    uint64_t m_LastCounterLogTime = 0;  // guarded by m_Monitor
    uint32_t m_CounterLogInterval = 60;
    CCounters m_Counters;
    uint64_t m_OldestRpTime = 0;  // guarded by m_Monitor
    uint32_t m_MaxLevel = 0;      // guarded by m_Monitor
    std::vector<RpLevel> m_RpLevels;  // guarded by m_Monitor
    // While a writer's Open runs: the committed end of each level by level
    // number (unset for a level without one), which AddNewRpLevels gives
    // the level's journal as it opens it. Empty otherwise. Guarded by
    // m_Monitor.
    std::vector<CJournalPosition> m_OpenCommittedEnds;
    std::map<int32_t, int32_t> m_MergeRules;  // guarded by m_Monitor
    std::map<uint64_t, boost::shared_ptr<CRecoveryPoint>> m_SnapRps;  // guarded by m_Monitor
    bool m_bWriteFailed = false;  // like the sequence members
    // The active RP was dropped after a failure; cleared when the writer
    // asks where to resume. Like the sequence members.
    bool m_bResyncNeeded = false;
    // Space held back for the database ("VmRpStoreSpaceReserveBytes"
    // bytes, 0: none), in the database's directory while the store is open
    // for writing.
    CLmSpaceReserve m_SpaceReserve;
    uint64_t m_SpaceReserveBytes = 4ull << 20;
    // Replaced under m_Monitor; used without it by the admitted write side.
    boost::shared_ptr<CRecoveryPoint> m_pActive;
    std::atomic<bool> m_bMergeEnabled{false};  // changed under m_Monitor
    bool m_bMergeRunning = false;               // guarded by m_Monitor
    std::atomic<uint32_t> m_bStopRequested{0};  // changed under m_Monitor
    uint32_t m_Writers = 0;  // guarded by m_Monitor
    uint32_t m_Readers = 0;  // guarded by m_Monitor
    uint32_t m_Busy = 0;     // guarded by m_Monitor
    uint64_t m_LastMergeTime = 0;  // guarded by m_Monitor
};

// The change reader and its records complete the class for its users.
#include "ZOZ/RpStore/VmRpStoreReader.h"
