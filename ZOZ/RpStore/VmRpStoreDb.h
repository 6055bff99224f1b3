// The metadata database of one VM store: the file "VmRpStore.Db" with the
// tables RecoveryPoints, Disks, Clusters, Properties, VMConfigs and
// VmProperties, the record types stored in them, the cache of compiled statements, and the
// batched transactions that the process's commit pool commits when the store
// is idle.
//
// Schema and value encodings: docs/FORMAT.md (section "Metadata database").
//
// Locks: m_Monitor guards the transaction state and is taken before the
// access layer's connection lock; m_csCache guards the statement cache only
// and is never held while SQL runs. Record operations take neither m_Monitor
// nor m_csCache around their SQL.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "ZOZ/Platform/KxSync.h"
#include "ZOZ/Platform/KxThread.h"
#include "ZOZ/Platform/SQLite3.h"
#include "ZOZ/RpStore/Bitmap.h"
#include "ZOZ/RpStore/CommitPool.h"
#include "ZOZ/RpStore/Counters.h"
#include "ZOZ/RpStore/Journal.h"
#include "ZOZ/RpStore/Logger.h"
#include "ZOZ/RpStore/RegKey.h"
#include "ZOZ/RpStore/Status.h"
#include "ZOZ/RpStore/Thread.h"

// One row of table RecoveryPoints. All zero, with unset journal positions,
// when constructed.
struct CRecoveryPointRecord {
    uint64_t Id = 0;
    uint32_t Level = 0;
    uint64_t SeqNum = 0;
    uint64_t PrevSeqNum = 0;
    CJournalPosition StartJrnlPos;
    CJournalPosition EndJrnlPos;
    uint64_t WastedSize = 0;
    uint64_t Size = 0;
    uint64_t Time = 0;
    uint64_t Interval = 0;
    uint32_t State = 0;
    uint32_t Flags = 0;
};

// One row of table Disks.
struct CDiskRecord {
    std::string Id;
    uint32_t SectorSize = 0;
    uint32_t ClusterSize = 0;
    uint32_t Flags = 0;
};

// One row of table Clusters.
struct CClusterRecord {
    // Longest disk id a cluster record holds.
    static const size_t MAX_DISK_ID_LENGTH = 39;
    // Longest sector bitmap: that of a cluster of the most sectors a disk may
    // have (CDisk::MAX_SECTORS_PER_CLUSTER, 3712). A row with a longer one is
    // refused as corrupt when read.
    static const size_t MAX_BITMAP_BYTES = 464;

    // Copies `diskId` into DiskId; false (DiskId left empty) when it is
    // longer than MAX_DISK_ID_LENGTH characters.
    bool SetDiskId(const std::string& diskId);

    uint64_t RpId = 0;
    char DiskId[MAX_DISK_ID_LENGTH + 1] = {};  // zero-terminated
    uint64_t Id = 0;                            // cluster number on the disk
    CJournalPosition JrnlPos;
    uint32_t State = 0;
    uint32_t Flags = 0;
    CBitmap SectorBmp;  // stored in its ToVector byte form
};

// One row of table Properties: a record of the VM store's own ("AppId",
// "Version", "ChainEnd"). Name and Value4 keep every byte, zero bytes
// included.
struct CPropertyRecord {
    std::string Name;
    int64_t Value1 = 0;
    int64_t Value2 = 0;
    int64_t Value3 = 0;
    std::string Value4;
};

// One row of table VmProperties: a property the VM store's callers set
// (setProperty). The same fields in a table of its own, so that no name a
// caller picks reaches the store's own records.
struct CVmPropertyRecord : public CPropertyRecord {
};

// One row of table VMConfigs. Size is the number of bytes of Data stored.
struct CVMConfigRecord {
    uint64_t SeqNum = 0;
    uint32_t Size = 0;
    std::vector<char> Data;
    uint32_t Flags = 0;
};

// One problem SQLite's integrity check found in the database.
struct CDbIntegrityProblem {
    // SQLite's text of the problem, one line.
    std::string Message;
    // The table the problem lies in: the table of the table or index the
    // message names, or of the b-tree whose root page it names. Empty when
    // the message tells neither (free pages, a page inside a tree).
    std::string Table;
    // Set for a message about one row of Clusters ("row N missing from index
    // ..."): the RpId of that row.
    bool HasRpId = false;
    uint64_t RpId = 0;
};

class CVmRpStoreDb {
public:
    // Indexes into s_SQLCommands.
    enum SQLCommandId {
        SQL_INSERT_RP = 0,
        SQL_GET_RP,
        SQL_UPDATE_RP,
        SQL_DELETE_RP,
        SQL_DELETE_ALL_RPS,
        SQL_GET_ALL_RPS,
        SQL_INSERT_DISK,
        SQL_GET_DISK,
        SQL_UPDATE_DISK,
        SQL_DELETE_DISK,
        SQL_DELETE_ALL_DISKS,
        SQL_GET_ALL_DISKS,
        SQL_INSERT_CLUSTER,
        SQL_GET_CLUSTER,
        SQL_UPDATE_CLUSTER,
        SQL_DELETE_CLUSTER,
        SQL_DELETE_ALL_CLUSTERS,
        SQL_DELETE_RP_CLUSTERS,
        SQL_DELETE_RP_DISK_CLUSTERS,
        SQL_GET_RP_CLUSTERS,
        SQL_GET_RP_DISK_CLUSTERS,
        SQL_GET_RP_DISK_CLUSTER_RANGE,
        SQL_GET_RP_DISK_CLUSTER_RANGES,
        SQL_INSERT_PROPERTY,
        SQL_GET_PROPERTY,
        SQL_UPDATE_PROPERTY,
        SQL_DELETE_PROPERTY,
        SQL_GET_ALL_PROPERTIES,
        SQL_INSERT_VMPROPERTY,
        SQL_GET_VMPROPERTY,
        SQL_UPDATE_VMPROPERTY,
        SQL_DELETE_VMPROPERTY,
        SQL_GET_ALL_VMPROPERTIES,
        SQL_INSERT_VMCONFIG,
        SQL_GET_VMCONFIG,
        SQL_DELETE_VMCONFIGS,
        SQL_IS_TABLE_PRESENT,
        SQL_BEGIN_TXN,
        SQL_COMMIT_TXN,
        SQL_ROLLBACK_TXN,
        SQL_VACUUM,
        SQL_INTEGRITY_CHECK,
        SQL_GET_SCHEMA_OBJECTS,
        SQL_GET_CLUSTER_RPID,
        SQL_COMMAND_COUNT
    };

    // The fixed SQL texts, indexed by SQLCommandId.
    static const char* const s_SQLCommands[SQL_COMMAND_COUNT];
    // The CREATE TABLE statements in creation order: RecoveryPoints, Disks,
    // Clusters, Properties, VMConfigs, VmProperties.
    static const int TABLE_COUNT = 6;
    static const char* const s_CreateTables[TABLE_COUNT];
    // File name of the database inside its VM directory.
    static const char* const s_FileName;

    // m_State values.
    enum : uint32_t { DB_STATE_OK = 0, DB_STATE_FAILED = 1, DB_STATE_CLOSED = 2 };

    struct InitArgs {
        // Per-VM configuration lookup ("MaxCachedPrecompiledStatements",
        // "RpStoreDbSynchronous"); null: every key takes its default.
        const CRegKeyLookup* pRegKeys = nullptr;
        // The VM store's counters; null: the database keeps a disabled set
        // of its own.
        CCounters* pCounters = nullptr;
        // The VM directory that holds (or will hold) the database file.
        std::string Dir;
        // Log context of the idle commits.
        uint32_t RpStoreId = 0;
        std::string VmId;
        // Timing of the batched transactions. Idle passes on the commit
        // pool ("RpStoreDbIdlePassMs" replaces the interval when configured), the age a transaction must reach before such a pass commits
        // it, and the age beyond which newcomers wait for the next one.
        int32_t CommitIdleTimeoutMs = 60000;
        uint32_t CommitIntervalS = 5;
        uint32_t MaxJoinAgeS = 60;
        // Opened for reading only (Open; Create refuses): the connection
        // never writes the file, takes no part in the commit pool, and one read
        // transaction, begun at Open and ended at Close, holds the
        // database's state as of the open for every query in between.
        bool ReadOnly = false;
        // Open leaves the small tables unchecked (CheckTables): only for a
        // read-only caller that runs CheckIntegrity, which checks the whole
        // file, to tell what is damaged in a database the check refuses.
        bool NoTableCheck = false;
    };

    class CStatementNode;

    // What a caller holds while it uses a compiled statement, in particular
    // the open query of a GetFirst/GetNext iteration. Clearing or destroying
    // it gives the statement back to the cache. Used by one thread at a time;
    // it must not outlive the database object.
    class CStatement {
    public:
        CStatement() = default;
        ~CStatement() { Clear(); }
        CStatement(const CStatement&) = delete;
        CStatement& operator=(const CStatement&) = delete;

        // Gives the statement back (ReleaseStatement); nothing when empty.
        void Clear();
        bool IsEmpty() const { return m_pNode == nullptr; }

    private:
        friend class CVmRpStoreDb;
        CVmRpStoreDb* m_pDb = nullptr;
        CStatementNode* m_pNode = nullptr;
        boost::shared_ptr<CSQLite3Query> m_pQuery;
    };

    // A snapshot of the transaction state, for diagnostics and tests.
    struct TxnInfo {
        bool Open = false;          // a transaction is current
        bool Hold = false;          // the hold of the standing transaction is counted
        bool Abort = false;         // some participant aborted it
        int32_t Participants = 0;   // callers inside, plus 1 for the hold
        int32_t Waiters = 0;
        uint64_t Serial = 0;        // number of the current transaction (1 = first begun)
        uint64_t AgeMs = 0;         // age of the current transaction
        uint64_t IdlePasses = 0;    // idle passes of the database so far
        uint32_t NestingOfCaller = 0;  // the calling thread's Begin count in the current transaction
    };

    CVmRpStoreDb();
    // Closes the database when it is still open.
    ~CVmRpStoreDb();
    CVmRpStoreDb(const CVmRpStoreDb&) = delete;
    CVmRpStoreDb& operator=(const CVmRpStoreDb&) = delete;

    // Takes the directory, lookup and counters and reads the configuration.
    // Succeeds unless the database is open (RPS_INVALID_STATE).
    CStatus Initialize(const InitArgs& args);
    void UnInitialize() {}
    const std::string& GetPath() const { return m_Path; }
    const std::string& GetDir() const { return m_Dir; }
    bool IsOpen() const { return m_bOpen.load(); }
    // Always true: single record writes land in the standing transaction,
    // so callers need no Begin/Commit of their own around them.
    bool IsBatched() const { return m_bBatched; }
    uint32_t GetState() const { return m_State.load(); }
    uint32_t GetMaxCachedStatements() const { return m_MaxCachedStatements; }
    // The "PRAGMA synchronous" level applied at Create and Open (0 OFF,
    // 1 NORMAL, 2 FULL). Under NORMAL, the default, the commits of brackets
    // are synced all the same.
    uint32_t GetSynchronous() const { return m_Synchronous; }

    // Success when dir holds a database file of non-zero size.
    // RPS_NOT_FOUND when it holds none; a file of size 0 counts as absent and
    // is removed (with any write-ahead log beside it). RPS_PLATFORM_ERROR when
    // the file cannot be examined or removed.
    static CStatus Exists(const std::string& dir);
    // The same without removing anything: a file of size 0 is only absent.
    static CStatus ExistsReadOnly(const std::string& dir);
    bool IsReadOnly() const { return m_bReadOnly; }
    // A copy of the database as this connection sees it (a read-only one:
    // its snapshot) in a new file at path, by SQLite's online backup.
    // RPS_DB_ERROR on failure, with the partial copy removed.
    CStatus Backup(const std::string& path);

    // Creates a new, empty database (an existing file is replaced), starts
    // the standing transaction and joins the commit pool. Failure leaves the
    // failed state and nothing open.
    CStatus Create();
    // Opens the existing database, begins the standing transaction and joins
    // the commit pool, then adds any missing table (Upgrade). Before anything
    // is written, the small tables and their indexes are checked
    // (CheckTables): RPS_CORRUPT for a damaged one, in either mode.
    // RPS_NOT_FOUND (not logged) when there is
    // no database. Failure leaves the failed state and nothing open.
    // Read-only (InitArgs::ReadOnly): the connection shares the file with a
    // writer in another process, or, on a read-only file system without a
    // write-ahead log, takes the file as immutable. Nothing is upgraded.
    // RPS_DB_ERROR when a writer holds the file exclusively.
    CStatus Open();
    // Leaves the commit pool (waiting for a pass of this database that runs),
    // commits the standing transaction unless the
    // database failed or a participant is still inside, drops the cached
    // statements and closes the connection. Nothing when not open. The
    // caller ends its Begin/Commit brackets first; statements released later
    // are destroyed without touching the connection.
    CStatus Close();

    // Record operations. Each returns RPS_INVALID_STATE unless the database
    // is OK, RPS_INVALID for a null record where one is required,
    // RPS_TXN_ABORTED for a change while the current transaction is doomed,
    // RPS_NO_SPACE when the file system is full and RPS_DB_ERROR when SQLite
    // fails otherwise; each logs its own failure line. Writes
    // land in the transaction that is open at that moment. No lock is held
    // by the caller or taken around the SQL.
    CStatus Insert(const CRecoveryPointRecord* pRecord);
    // Fills the record with the row of its Id; RPS_NOT_FOUND (not logged).
    CStatus Get(CRecoveryPointRecord* pRecord);
    CStatus Update(const CRecoveryPointRecord* pRecord);
    // Deletes the row of its Id; a null record deletes every row.
    CStatus Delete(const CRecoveryPointRecord* pRecord);
    // Iteration over all rows: the statement keeps the query; RPS_NO_MORE
    // (not logged) when there is no (further) row, with the statement given
    // back. Any failure gives the statement back too.
    CStatus GetFirst(CStatement& statement, CRecoveryPointRecord* pRecord);
    CStatus GetNext(CStatement& statement, CRecoveryPointRecord* pRecord);

    CStatus Insert(const CDiskRecord* pRecord);
    CStatus Get(CDiskRecord* pRecord);
    // Changes Flags of the disk's row.
    CStatus Update(const CDiskRecord* pRecord);
    CStatus Delete(const CDiskRecord* pRecord);
    CStatus GetFirst(CStatement& statement, CDiskRecord* pRecord);
    CStatus GetNext(CStatement& statement, CDiskRecord* pRecord);

    CStatus Insert(const CClusterRecord* pRecord);
    // By RpId, DiskId and Id; RPS_NOT_FOUND (not logged).
    CStatus Get(CClusterRecord* pRecord);
    CStatus Update(const CClusterRecord* pRecord);
    // Null: every row; empty DiskId: the rows of RpId; Id all ones: the rows
    // of RpId and DiskId; otherwise the one row.
    CStatus Delete(const CClusterRecord* pRecord);
    // The clusters of one RP: all of them (empty disk id), those of one disk
    // (first all ones), or those of one disk numbered first to last.
    CStatus GetFirst(CStatement& statement, uint64_t rpId, const std::string& diskId, uint64_t first, uint64_t last,
                     CClusterRecord* pRecord);
    CStatus GetFirst(CStatement& statement, uint64_t rpId, const std::string& diskId, CClusterRecord* pRecord);
    CStatus GetFirst(CStatement& statement, uint64_t rpId, CClusterRecord* pRecord);
    CStatus GetNext(CStatement& statement, CClusterRecord* pRecord);

    // The VM store's own records (table Properties) and, through the
    // derived record type, the callers' properties (table VmProperties).
    CStatus Insert(const CPropertyRecord* pRecord);
    // By Name; RPS_NOT_FOUND (not logged).
    CStatus Get(CPropertyRecord* pRecord);
    // Replaces the values of the record of that name, inserting the record
    // when there is none.
    CStatus Update(const CPropertyRecord* pRecord);
    CStatus Delete(const CPropertyRecord* pRecord);
    CStatus GetFirst(CStatement& statement, CPropertyRecord* pRecord);
    CStatus GetNext(CStatement& statement, CPropertyRecord* pRecord);
    CStatus Insert(const CVmPropertyRecord* pRecord);
    CStatus Get(CVmPropertyRecord* pRecord);
    CStatus Update(const CVmPropertyRecord* pRecord);
    CStatus Delete(const CVmPropertyRecord* pRecord);
    CStatus GetFirst(CStatement& statement, CVmPropertyRecord* pRecord);
    CStatus GetNext(CStatement& statement, CVmPropertyRecord* pRecord);
    // Moves every row of Properties whose name is none of storeNames into
    // VmProperties, replacing a row of the same name there: the step from
    // the form where callers' properties and the store's own records shared
    // Properties. Lands in the transaction open at that moment; the caller
    // brackets it with the change of the store's version. *pMoved (when
    // given) counts the rows moved. RPS_INVALID without any name.
    CStatus MoveToVmProperties(const std::vector<std::string>& storeNames, int* pMoved);

    // Sequence numbers are compared as the unsigned numbers they are, also
    // from 2^63 on (docs/FORMAT.md, "Values").
    // Stores Size bytes of Data under SeqNum (which must not be stored yet).
    CStatus Insert(const CVMConfigRecord* pRecord);
    // The newest configuration at or below the record's SeqNum, SeqNum
    // included; RPS_NO_MORE (logged) when there is none.
    CStatus Get(CVMConfigRecord* pRecord);
    // Removes every configuration at or below the record's SeqNum.
    CStatus Delete(const CVMConfigRecord* pRecord);
    // Removes every configuration above the record's SeqNum.
    CStatus Recover(const CVMConfigRecord* pRecord);

    // The statement cache. GetStatement hands out an idle compiled statement
    // of the command (compiling one when none is idle); ReleaseStatement
    // gives it back, clearing its bindings. Any thread; takes m_csCache.
    CStatus GetStatement(SQLCommandId id, CStatement& statement);
    void ReleaseStatement(CStatement& statement);
    // Idle compiled statements in the cache (all commands).
    size_t GetIdleStatementCount();
    // Idle compiled statements of one command.
    size_t GetIdleStatementCount(SQLCommandId id);

    // The transaction bracket. Begin joins the standing transaction (nested
    // per thread; RPS_INVALID_STATE once the database failed). Commit leaves
    // it: the last participant to leave commits it (or rolls it back when
    // one aborted) and begins the next; earlier ones wait for that end and
    // share its result (RPS_TXN_ABORTED, RPS_DB_ERROR); RPS_FAILED when the
    // caller is inside no transaction. Abort dooms the transaction (newcomers wait
    // for its end and join the next one); the last participant to leave
    // rolls it back and begins the next; RPS_NO_TRANSACTION when the caller
    // is inside none. A commit that fails is rolled back the same way and
    // the database goes on; only a rollback that fails leaves it failed. Any thread. A caller waiting in Commit must not hold a lock that
    // another participant needs to reach its own Commit. docs/FORMAT.md gives
    // the rules in full.
    CStatus Begin();
    CStatus Commit();
    CStatus Abort();
    // How many transactions ended without being committed (aborted, a
    // commit that failed, one SQLite rolled back after a failed statement)
    // since the database was opened. Each took the single record writes of
    // the standing transaction since the previous commit with it: a caller
    // that wrote such records compares the count from before them with the
    // count inside its own bracket. Any thread, no lock.
    uint64_t GetLostTxnCount() const { return m_LostTxns.load(); }

    // Commits the standing transaction, compacts the file and begins a new
    // standing transaction. RPS_BUSY (not logged) while any caller is inside
    // a transaction. A failed VACUUM leaves the file as it was and the
    // database usable, with a new standing transaction.
    CStatus Vacuum();
    // Deletes every recovery point, disk and cluster row in one transaction;
    // properties and VM configurations stay. RPS_COMPLETED_WITH_ERRORS when
    // a deletion failed (the others are committed).
    CStatus Clear();
    // Adds the tables a database of an earlier form lacks (VMConfigs,
    // VmProperties), in the standing transaction. RPS_INVALID_STATE when not
    // open, RPS_READ_ONLY for a read-only database.
    CStatus Upgrade();
    // Whether the database has a table of that name; RPS_DB_ERROR when
    // SQLite fails (logged).
    CStatus HasTable(const char* table, bool* pPresent);
    // Bytes of the database file plus its write-ahead log (0 for a log that
    // does not exist).
    CStatus GetSpaceUsage(uint64_t* pBytes);
    // Runs SQLite's integrity check ("PRAGMA integrity_check") on this
    // connection, so within the standing transaction, and fills *pProblems
    // with every problem it reports (SQLite stops after 100); empty when it
    // says "ok". RPS_INVALID for a null pointer, RPS_INVALID_STATE unless the
    // database is OK, RPS_DB_ERROR when the check cannot run; each logged.
    // Failing to look up what a message names is logged too and leaves that
    // message without Table and RpId; the check still succeeds.
    CStatus CheckIntegrity(std::vector<CDbIntegrityProblem>* pProblems);

    TxnInfo GetTxnInfo();

private:
    struct TxnArea {
        int32_t Participants = 1;  // callers inside, plus 1 while the hold is counted
        int32_t Waiters = 0;       // callers waiting for the end of this transaction
        bool Done = false;         // set when the transaction has ended
        CStatus Status;            // the result handed to waiters
        uint64_t StartTime = 0;    // seconds since the epoch
        std::chrono::steady_clock::time_point StartSteady;  // ages are measured on the steady clock
        std::map<KxThreadId, uint32_t> Threads;  // nesting count of Begin per participating thread
        bool Abort = false;        // some participant aborted
        uint64_t Serial = 0;
    };
    typedef boost::shared_ptr<TxnArea> TxnPtr;

    // The database's place in the process-wide commit pool: its idle
    // commits run as pool passes, one interval apart, never two at once.
    class CIdleCommits : public CCommitPool::CClient {
    public:
        explicit CIdleCommits(CVmRpStoreDb* pDb) : m_pDb(pDb) {}
        // Joins the pool (started by the first database of the process) with
        // the interval of the idle passes.
        void Start(int32_t intervalMs);
        // Leaves the pool; returns once no pass of this database runs. The
        // caller holds no lock of the database.
        void Stop();
        CCommitPool::PassResult OnPoolPass() override;
        // True on the pool thread while it runs this database's pass: the
        // idle commit, which never takes part in a transaction, only holds it.
        bool IsCurrentThread() const;

    private:
        CVmRpStoreDb* m_pDb;
        CCommitPool* m_pPool = nullptr;  // set by Start, cleared by Stop (the opening and closing thread)
        // Recorded by the pool thread for the span of a pass; 0 otherwise.
        std::atomic<KxThreadId> m_WorkerId{0};
    };

    bool IsOk() const { return m_State.load() == DB_STATE_OK; }
    void SetFailed() { m_State.store(DB_STATE_FAILED); }
    CCounters* Counters() { return m_pCounters; }
    uint64_t AgeMs(const TxnArea& txn) const;

    // Opening steps shared by Create and Open; on failure the connection is
    // closed again.
    // Begins the first standing transaction and joins the commit pool.
    CStatus StartIdleCommits(int* pFailLine);
    // Open of a read-only database: the connection and its read
    // transaction.
    CStatus OpenReadOnly(int* pFailLine);
    // SQLite's integrity check of each small table that the database has
    // (RecoveryPoints, Disks, Properties, VMConfigs, VmProperties), each
    // with its indexes, on the connection just opened: RPS_CORRUPT naming
    // the first damaged table, each problem found logged with its table.
    // Clusters is not checked: reads compare its lookups with their RP's
    // own list of its clusters instead.
    CStatus CheckTables(int* pFailLine);
    // The refusal of a change on a read-only database, logged.
    CStatus RefuseReadOnly(const char* function) const;
    void DiscardCachedStatements();

    // Transaction steps; the caller holds m_Monitor.
    CStatus BeginLocked(const char* function);
    CStatus StartStandingTxnLocked();
    // Ends the connection's transaction without keeping its changes (when
    // SQLite has not done so already) and counts it in m_LostTxns; a
    // failure leaves the connection inside it.
    CStatus RollBackLocked(int* pFailLine);
    // The connection is inside a transaction (false when it is closed).
    bool InSqlTxn();
    // Commits (or rolls back) the transaction; `bDurable`: a bracket's
    // commit, synced under the default level.
    CStatus FinishLocked(const TxnPtr& txn, bool bBeginNext, bool bDurable, int* pFailLine);
    // Syncs the write-ahead log; the caller holds m_Monitor, outside a
    // transaction.
    CStatus SyncLog(int* pFailLine);
    // Runs one command without parameters through the statement cache,
    // timed under counterId.
    CStatus ExecCommand(SQLCommandId id, CCounters::CounterId counterId, int* pFailLine);
    void EndTxnLocked(const TxnPtr& txn, const CStatus& status);
    CStatus CommitAtCloseLocked(int* pFailLine);
    // One idle pass: commits the standing transaction once it is old
    // enough. PASS_RETRY when the database is busy right now.
    CCommitPool::PassResult IdleCommit();

    // Record operation helpers (VmRpStoreDb.cpp). A helper that fails sets
    // *pFailLine to the failing step, or to 0 when it logged the failure
    // itself.
    template <typename BindFn>
    CStatus ExecWrite(SQLCommandId id, BindFn bind, int* pChanges, int* pFailLine);
    template <typename Record, typename BindFn>
    CStatus QueryOne(SQLCommandId id, BindFn bind, Record* pRecord, bool* pNoRow, int* pFailLine);
    template <typename Record, typename BindFn>
    CStatus QueryFirst(CStatement& statement, SQLCommandId id, BindFn bind, Record* pRecord, int* pFailLine);
    template <typename Record>
    CStatus QueryNext(CStatement& statement, Record* pRecord, int* pFailLine);
    CStatus ExtractAll(CSQLite3Query& query, CRecoveryPointRecord* pRecord);
    CStatus ExtractAll(CSQLite3Query& query, CDiskRecord* pRecord);
    CStatus ExtractAll(CSQLite3Query& query, CClusterRecord* pRecord);
    CStatus ExtractAll(CSQLite3Query& query, CPropertyRecord* pRecord);
    CStatus ExtractAll(CSQLite3Query& query, CVMConfigRecord* pRecord);
    // Removes the configurations numbered first to last (unsigned).
    CStatus DeleteVMConfigs(uint64_t first, uint64_t last, const CVMConfigRecord* pRecord,
                            CCounters::CounterId counterId, const char* function, const char* what);

    // The statements and the log name of one of the two property tables.
    struct PropertyTable {
        SQLCommandId Insert;
        SQLCommandId Get;
        SQLCommandId Update;
        SQLCommandId Delete;
        SQLCommandId GetAll;
        const char* What;  // "property" or "VM property", for the log lines
    };
    static const PropertyTable s_StoreRecords;
    static const PropertyTable s_VmProperties;
    CStatus InsertProperty(const PropertyTable& table, const CPropertyRecord* pRecord);
    CStatus GetProperty(const PropertyTable& table, CPropertyRecord* pRecord);
    CStatus UpdateProperty(const PropertyTable& table, const CPropertyRecord* pRecord);
    CStatus DeleteProperty(const PropertyTable& table, const CPropertyRecord* pRecord);
    CStatus GetFirstProperty(const PropertyTable& table, CStatement& statement, CPropertyRecord* pRecord);
    CStatus GetNextProperty(const PropertyTable& table, CStatement& statement, CPropertyRecord* pRecord);
    // Fills in Table and RpId of the integrity check's problems.
    CStatus DescribeIntegrityProblems(std::vector<CDbIntegrityProblem>* pProblems, int* pFailLine);

    const CRegKeyLookup* m_pRegKeys = nullptr;
    uint32_t m_MaxCachedStatements = 64;
    uint32_t m_Synchronous = 0;
    // "RpStoreDbExclusiveLocking": the writer's connection keeps the file
    // locked for itself (no reader in another process can open it, and
    // SQLite needs no shared-memory index); 0 by default.
    bool m_bExclusiveLocking = false;
    bool m_bReadOnly = false;
    bool m_bNoTableCheck = false;  // InitArgs::NoTableCheck
    // Read-only: the milliseconds a query waits for a lock another process
    // holds for a moment ("RpStoreDbBusyTimeoutMs").
    uint32_t m_BusyTimeoutMs = 10000;

    // The statement cache. Idle nodes are owned by the cache; a node handed
    // out is owned by the CStatement that holds it.
    KxCriticalSection m_csCache;
    std::map<int, CStatementNode*> m_StatementCache;  // guarded by m_csCache: first idle node per command
    CStatementNode* m_pIdleHead = nullptr;            // guarded by m_csCache: least recently released
    CStatementNode* m_pIdleTail = nullptr;            // guarded by m_csCache: most recently released
    size_t m_IdleCount = 0;                           // guarded by m_csCache
    uint64_t m_Generation = 0;                        // guarded by m_csCache: connection the cached nodes belong to

    CCounters* m_pCounters;
    CCounters m_OwnCounters;
    std::string m_Dir;
    std::string m_Path;
    CSQLite3DB m_Db;
    CLogger* m_pLogger;
    std::atomic<bool> m_bOpen{false};
    std::atomic<uint32_t> m_State{DB_STATE_CLOSED};
    uint32_t m_RpStoreId = 0;
    std::string m_VmId;

    // Transactions.
    const bool m_bBatched = true;
    uint32_t m_CommitIntervalS = 5;
    uint32_t m_MaxJoinAgeS = 60;
    TxnPtr m_pCurTxn;              // guarded by m_Monitor; null when no transaction is open
    KxMonitor m_Monitor;           // broadcast whenever a transaction ends
    bool m_bTxnHold = false;       // guarded by m_Monitor
    uint64_t m_TxnSerial = 0;      // guarded by m_Monitor
    std::atomic<uint64_t> m_IdlePasses{0};
    std::atomic<uint64_t> m_LostTxns{0};
    // The connection's BEGIN of the current transaction went through and
    // neither COMMIT nor ROLLBACK has ended it yet (changed under m_Monitor;
    // read by record operations without it).
    std::atomic<bool> m_bSqlTxnOpen{false};
    // A failed statement made SQLite roll the current transaction back
    // behind the bracket's back: it is ended as an aborted one.
    std::atomic<bool> m_bRolledBackBehind{false};
    // The current transaction will be rolled back (aborted, or rolled back
    // behind the bracket's back): record writes are refused until the next
    // one begins.
    std::atomic<bool> m_bDoomed{false};
    int32_t m_CommitIdleTimeoutMs = 60000;
    // Rows changed through the connection as of the end of the previous idle
    // pass, and whether the memory of the present idle spell was given back
    // (both guarded by m_Monitor; touched by the idle passes only).
    uint64_t m_ChangesAtLastPass = 0;
    bool m_bMemoryReleased = false;
    CIdleCommits m_IdleCommits;
};
