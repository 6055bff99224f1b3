// The metadata database: file, schema, statement cache, records, create,
// open and close. Transactions and maintenance: VmRpStoreDbTxn.cpp.
#include "ZOZ/RpStore/VmRpStoreDb.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>

#include "ZOZ/Platform/LmFile.h"

// Stores recovery points, disks, clusters, two sets of properties and VM configurations as rows of
// one SQLite database and reads them back as records. Initialize comes first, then Create or Open:
// a writable open leaves a standing transaction that later changes land in, a read-only open holds
// one read transaction until Close. Record methods check argument and state, then go through
// ExecWrite, QueryOne, QueryFirst or QueryNext, which borrow a compiled statement from a shared
// cache and give it back. Unsigned 64-bit values are stored as signed ones, so ranges are split at
// 2^63. A generation number keeps statements of a closed connection out of the cache.
const char* const CVmRpStoreDb::s_FileName = "VmRpStore.Db";

// Indexed by SQLCommandId: GetStatement compiles s_SQLCommands[id], so the order here must follow
// the enum exactly. The parameter numbers in each record method follow the question marks of its
// statement from left to right, starting at 1. A statement that gains or moves a parameter needs
// its bind lambda changed with it.
const char* const CVmRpStoreDb::s_SQLCommands[SQL_COMMAND_COUNT] = {
    // 0-5: recovery points
    "INSERT INTO RecoveryPoints (Id, Level, SeqNum, PrevSeqNum, StartJrnlId, StartJrnlOffset, EndJrnlId, "
    "EndJrnlOffset, WastedSize, Size, Time, Interval, State, Flags) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
    "SELECT * FROM RecoveryPoints WHERE Id = ?",
    "UPDATE RecoveryPoints SET Level=?, SeqNum=?, EndJrnlId=?, EndJrnlOffset=?, WastedSize = ?, Size = ?, Time=?, "
    "Interval=?, State=?, Flags=? WHERE Id = ?",
    "DELETE FROM RecoveryPoints WHERE Id = ?",
    "DELETE FROM RecoveryPoints",
    "SELECT * FROM RecoveryPoints",
    // 6-11: disks
    "INSERT INTO Disks (Id, SectorSize, ClusterSize, Flags) VALUES (?, ?, ?, ?);",
    "SELECT * FROM Disks WHERE Id = ?",
    "UPDATE Disks SET Flags = ? WHERE Id = ?",
    "DELETE FROM Disks WHERE Id = ?",
    "DELETE FROM Disks",
    "SELECT * FROM Disks",
    // 12-22: clusters
    "INSERT INTO Clusters (RpId, DiskId, Id, JrnlId, JrnlOffset, State, Flags, BlockBitmap) VALUES (?, ?, ?, ?, ?, "
    "?, ?, ?);",
    "SELECT * FROM Clusters WHERE RpId = ? AND DiskId = ? AND Id = ?",
    "UPDATE Clusters SET JrnlId = ?, JrnlOffset = ?, State = ?, Flags = ?, BlockBitmap = ? WHERE RpId = ? AND DiskId "
    "= ? AND Id = ?",
    "DELETE FROM Clusters WHERE RpId = ? AND DiskId = ? AND Id = ?",
    "DELETE FROM Clusters",
    "DELETE FROM Clusters WHERE RpId = ?",
    "DELETE FROM Clusters WHERE RpId = ? AND DiskId = ?",
    "SELECT * FROM Clusters WHERE RpId = ?",
    "SELECT * FROM Clusters WHERE RpId = ? AND DiskId = ?",
    "SELECT * FROM Clusters WHERE RpId = ? AND DiskId = ? AND Id >= ? AND Id <= ?",
    // A range of cluster numbers that crosses 2^63 as its two signed ranges.
    "SELECT * FROM Clusters WHERE RpId = ? AND DiskId = ? AND (Id BETWEEN ? AND ? OR Id BETWEEN ? AND ?)",
    // 23-27: the store's own records
    "INSERT INTO Properties (Name, Value1, Value2, Value3, Value4) VALUES (?, ?, ?, ?, ?);",
    "SELECT * FROM Properties WHERE Name = ?",
    "UPDATE Properties SET Value1 = ?, Value2 = ?, Value3 = ?, Value4 = ? WHERE Name = ?",
    "DELETE FROM Properties WHERE Name = ?",
    "SELECT * FROM Properties",
    // 28-32: the callers' properties
    "INSERT INTO VmProperties (Name, Value1, Value2, Value3, Value4) VALUES (?, ?, ?, ?, ?);",
    "SELECT * FROM VmProperties WHERE Name = ?",
    "UPDATE VmProperties SET Value1 = ?, Value2 = ?, Value3 = ?, Value4 = ? WHERE Name = ?",
    "DELETE FROM VmProperties WHERE Name = ?",
    "SELECT * FROM VmProperties",
    // 33-36: VM configurations. Ranges of sequence numbers are bound as the
    // signed ranges of their stored form (SignedRanges).
    "INSERT INTO VMConfigs (SeqNum, Size, Data, Flags) VALUES (?, ?, ?, ?);",
    "SELECT * FROM VMConfigs WHERE SeqNum BETWEEN ? AND ? ORDER BY SeqNum DESC LIMIT 1",
    "DELETE FROM VMConfigs WHERE SeqNum BETWEEN ? AND ? OR SeqNum BETWEEN ? AND ?",
    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?",
    // 37-40: transactions and maintenance
    "BEGIN TRANSACTION",
    "COMMIT TRANSACTION",
    "ROLLBACK TRANSACTION",
    "VACUUM",
    // 41-43: integrity check
    "PRAGMA integrity_check",
    "SELECT name, tbl_name, rootpage FROM sqlite_master",
    "SELECT RpId FROM Clusters WHERE rowid = ?",
};

// The column order matters beyond creation: the queries use SELECT * and ExtractAll reads columns
// by position, so a column inserted in the middle shifts every later field. In RecoveryPoints, for
// instance, Time is column 8 and WastedSize column 9, although the INSERT statement names them in
// another order. Upgrade also picks entries 4 and 5 of this array by number.
const char* const CVmRpStoreDb::s_CreateTables[TABLE_COUNT] = {
    "CREATE TABLE RecoveryPoints (Id INTEGER,\t\tLevel INTEGER,\t\tSeqNum INTEGER,\t\tPrevSeqNum INTEGER,\t\t"
    "StartJrnlId INTEGER,\t\tStartJrnlOffset INTEGER,\t\tEndJrnlId INTEGER,\t\tEndJrnlOffset INTEGER,\t\t"
    "Time INTEGER,\t\tWastedSize INTEGER,\t\tSize INTEGER,\t\tInterval INTEGER,\t\tState INTEGER,\t\t"
    "Flags INTEGER,\t\tPRIMARY KEY (Id))",
    "CREATE TABLE Disks (Id TEXT,\t\tSectorSize INTEGER,\t\tClusterSize INTEGER,\t\tFlags INTEGER,\t\t"
    "PRIMARY KEY (Id))",
    "CREATE TABLE Clusters (RpId INTEGER,\t\tDiskId TEXT,\t\tId INTEGER,\t\tJrnlId INTEGER,\t\t"
    "JrnlOffset INTEGER,\t\tState INTEGER,\t\tFlags INTEGER,\t\tBlockBitmap BLOB,\t\t"
    "PRIMARY KEY (RpId, DiskId, Id))",
    "CREATE TABLE Properties (Name TEXT,\t\tValue1 INTEGER,\t\tValue2 INTEGER,\t\tValue3 INTEGER,\t\t"
    "Value4 TEXT,\t\tPRIMARY KEY (Name))",
    "CREATE TABLE VMConfigs (SeqNum INTEGER,\t\tSize INTEGER,\t\tData BLOB,\t\tFlags INTEGER,\t\t"
    "PRIMARY KEY (SeqNum))",
    "CREATE TABLE VmProperties (Name TEXT,\t\tValue1 INTEGER,\t\tValue2 INTEGER,\t\tValue3 INTEGER,\t\t"
    "Value4 TEXT,\t\tPRIMARY KEY (Name))",
};

// The commands that point the shared property operations at table Properties. The last member is
// the word that the failure messages print for such a record.
const CVmRpStoreDb::PropertyTable CVmRpStoreDb::s_StoreRecords = {
    SQL_INSERT_PROPERTY, SQL_GET_PROPERTY, SQL_UPDATE_PROPERTY, SQL_DELETE_PROPERTY, SQL_GET_ALL_PROPERTIES,
    "property"};
// The same operations over table VmProperties. Both sets share their row layout, their extraction
// and the DB_*_PROP counters, so timings of the two tables are added together.
const CVmRpStoreDb::PropertyTable CVmRpStoreDb::s_VmProperties = {
    SQL_INSERT_VMPROPERTY, SQL_GET_VMPROPERTY, SQL_UPDATE_VMPROPERTY, SQL_DELETE_VMPROPERTY,
    SQL_GET_ALL_VMPROPERTIES, "VM property"};

namespace {

// The pragmas of a new database, in the order they run; the synchronous
// level follows them. The page size comes first: it takes effect only while
// the file is still empty, and the switch to write-ahead logging writes the
// file's header with whatever page size is set by then.
const char* const s_CreatePragmas[] = {
    "PRAGMA page_size = 32768;",
    "PRAGMA journal_mode = WAL;",
    "PRAGMA cache_size = -131072",
};
// Only where "RpStoreDbExclusiveLocking" asks for it: no other process can
// read the database then.
const char* const s_ExclusiveLockingPragma = "PRAGMA locking_mode = EXCLUSIVE;";
// Indexed by "RpStoreDbSynchronous".
const char* const s_SynchronousPragmas[] = {
    "PRAGMA synchronous = OFF",
    "PRAGMA synchronous = NORMAL",
    "PRAGMA synchronous = FULL",
};

// Doubles as a marker: a cluster Id of this value in Delete, or a first cluster of this value in
// GetFirst, means all clusters of the disk and not the one with that number.
const uint64_t ALL_ONES = std::numeric_limits<uint64_t>::max();
// The last unsigned value whose stored form is not negative, 2^63 - 1. The next one, 2^63, is
// stored as -2^63.
const uint64_t SIGNED_MAX = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// Unsigned 64-bit values are stored as their two's complement, so they read
// back exactly.
int64_t AsInteger(uint64_t value)
{
    // For example 5 stays 5, 2^63 becomes -2^63 and 2^64 - 1 becomes -1. The bits do not change,
    // so the cast back to unsigned on reading restores the value.
    return static_cast<int64_t>(value);
}

// SQLite compares the stored form as signed numbers: values from 2^63 on
// are stored as negative numbers and sort below 0. An unsigned range is
// therefore one signed range when it lies on one side of 2^63 and two when
// it crosses it: [first, 2^63 - 1] and [-2^63, last as stored]. Ranges come
// in increasing unsigned order; a range that is not used is bound as the
// empty range [1, 0].
struct SignedRanges {
    // How many of the two slots hold a real range. The slots are filled from index 0, so with a
    // count of 1 slot 1 is still the empty range, even when the one real range lies above 2^63.
    int Count = 0;
    // Both slots start as [1, 0], which BETWEEN matches with no row. A statement with parameters
    // for two ranges can therefore bind both slots without looking at Count.
    int64_t First[2] = {1, 1};
    int64_t Last[2] = {0, 0};
};

// Examples: (3, 9) gives one range [3, 9]. (2^63 - 1, 2^63 + 1) gives two, [2^63 - 1, 2^63 - 1]
// and [-2^63, -2^63 + 1]. (2^63, 2^64 - 1) gives one range in slot 0, [-2^63, -1]. Both ends are
// included.
SignedRanges ToSignedRanges(uint64_t first, uint64_t last)
{
    SignedRanges ranges;
    // A reversed range is an empty one, not an error: Count stays 0 and both slots stay [1, 0].
    // Recover relies on this when nothing can lie above its sequence number.
    if (first > last)
        return ranges;
    // The part below 2^63, cut off at 2^63 - 1 when the range goes on past it.
    if (first <= SIGNED_MAX) {
        ranges.First[0] = AsInteger(first);
        ranges.Last[0] = AsInteger(last < SIGNED_MAX ? last : SIGNED_MAX);
        ranges.Count = 1;
    }
    if (last > SIGNED_MAX) {
        // Uses the next free slot: 1 when the lower part was filled just before, 0 when the whole
        // range lies at or above 2^63. A range that crosses starts its upper part at 2^63, the
        // smallest stored value.
        ranges.First[ranges.Count] = AsInteger(first > SIGNED_MAX ? first : SIGNED_MAX + 1);
        ranges.Last[ranges.Count] = AsInteger(last);
        ++ranges.Count;
    }
    return ranges;
}

// Text keys and values are bound as byte strings that include their
// terminating zero byte, on storing and on lookup alike.
void BindText(CSQLite3Statement& statement, int index, const char* text)
{
    // The length counts the terminating zero, so "ab" is bound as 3 bytes. A lookup that left the
    // zero out would compare 2 bytes with 3 and find nothing.
    statement.Bind(index, text, static_cast<int>(std::strlen(text)) + 1);
}
void BindText(CSQLite3Statement& statement, int index, const std::string& text)
{
    // Takes the length from size() and not from strlen, so zero bytes inside the text are stored
    // as well. ReadText gives them back.
    statement.Bind(index, text.c_str(), static_cast<int>(text.size()) + 1);
}

// A text value in its stored form: every byte of the text, zero bytes
// included, then the terminating zero byte, which is dropped. A value that
// lacks the terminating byte (not written by this library) is taken whole.
std::string ReadText(CSQLite3Query& query, int column)
{
    int length = 0;
    const unsigned char* bytes = query.GetBlobField(column, &length);
    // NULL and an empty blob both read as an empty string. The check also keeps the size - 1 index
    // below from running under the start of the buffer.
    if (bytes == nullptr || length <= 0)
        return std::string();
    size_t size = static_cast<size_t>(length);
    // Drops one zero byte and no more: the 3 stored bytes 'a', 'b', 0 read as "ab", while a text
    // that itself ends in a zero byte keeps that byte.
    if (bytes[size - 1] == 0)
        --size;
    return std::string(reinterpret_cast<const char*>(bytes), size);
}

// Turns a failure of the SQLite layer into a status. Callers that can meet a damaged file while
// reading use ReadError instead, which falls back to this one.
CStatus DbError(const CSQLite3Exception& e)
{
    CStatus status;
    // A full file system is told apart: the caller frees space and goes on.
    status.Set(e.IsDiskFull() ? RPS_NO_SPACE : RPS_DB_ERROR, 0, "SQLite error [%s], SQLite Error [%d]",
               e.errorMessage(), e.errorCode());
    return status;
}

// A failure of a read. A file that SQLite finds malformed (a damaged page, a
// b-tree or an index that is not what it must be) is damage of the store
// and says so: a lookup that meets it is never taken for a database that
// merely could not be reached. Writes keep DbError: their failures end
// the transaction, whatever the cause.
CStatus ReadError(const CSQLite3Exception& e)
{
    // Failures other than corruption keep the codes of DbError, so a full file system is still
    // told apart here.
    if (!e.IsCorrupt())
        return DbError(e);
    CStatus status;
    status.Set(RPS_CORRUPT, 0, "SQLite error [%s], SQLite Error [%d]", e.errorMessage(), e.errorCode());
    return status;
}

}  // namespace

// A compiled statement with its links in the idle list of its command and in
// the cache's list of all idle nodes (both guarded by m_csCache).
class CVmRpStoreDb::CStatementNode {
public:
    // The node owns the compiled statement, and deleting the node drops it. Handing the same node
    // out again is what saves the compilation.
    boost::shared_ptr<CSQLite3Statement> pStmt;
    // The list of idle nodes of one command, newest first; its first node is the one in
    // m_StatementCache. Several nodes of a command exist when several statements of it were in use
    // at the same time.
    CStatementNode* pCommandPrev = nullptr;
    CStatementNode* pCommandNext = nullptr;
    // The list of all idle nodes in the order they were released: the oldest at m_pIdleHead, the
    // newest at m_pIdleTail. While a node is handed out it is in neither list and all four links
    // are null.
    CStatementNode* pIdlePrev = nullptr;
    CStatementNode* pIdleNext = nullptr;
    // The command that pStmt was compiled for. ReleaseStatement files the node under it and the
    // GetNext methods compare it with the kind of record they serve. The initial value is replaced
    // once GetStatement has compiled.
    SQLCommandId Id = SQL_INSERT_RP;
    uint64_t Generation = 0;  // the connection it was compiled on
};

// Refuses an id that does not fit the fixed array with its terminator, and one with a zero byte
// inside, which would later read back as a shorter id. The result must be checked: a refused id
// leaves DiskId empty, and Delete takes an empty DiskId to mean every cluster of the RP.
bool CClusterRecord::SetDiskId(const std::string& diskId)
{
    if (diskId.size() > MAX_DISK_ID_LENGTH || diskId.find('\0') != std::string::npos) {
        DiskId[0] = '\0';
        return false;
    }
    // The extra byte copies the terminator from c_str(), which HasValidDiskId later looks for.
    std::memcpy(DiskId, diskId.c_str(), diskId.size() + 1);
    return true;
}

// Gives a held statement back to the cache it came from, which also drops its query. Calling it
// again does nothing more, since ReleaseStatement sets m_pNode to null. The GetFirst methods call
// it so that a statement object can be used for one iteration after another.
void CVmRpStoreDb::CStatement::Clear()
{
    if (m_pDb != nullptr && m_pNode != nullptr) {
        m_pDb->ReleaseStatement(*this);
        return;
    }
    m_pQuery.reset();
}

// Counters go to the object's own set until Initialize names another, so Counters() has something
// to work on before that. The idle commits get a pointer to this object and are started later, by
// StartIdleCommits.
CVmRpStoreDb::CVmRpStoreDb()
    : m_pCounters(&m_OwnCounters), m_pLogger(CLogger::Get()), m_IdleCommits(this)
{
}

// Closes a database that is still open, which commits the standing transaction of a writable one.
// A caller that must know whether that commit worked has to call Close itself, since the status is
// dropped here.
CVmRpStoreDb::~CVmRpStoreDb()
{
    if (m_bOpen.load()) {
        CStatus status = Close();  // result ignored: Close logged any failure
    }
    // Close has emptied the cache already when it ran. This call covers an object that was not
    // open, and after Close it finds nothing to delete.
    DiscardCachedStatements();
}

// Takes the arguments and settings for the next Create or Open and touches no file. It is refused
// while the database is open, because the path, the mode and the settings below are in use then.
// It may be called again after Close.
CStatus CVmRpStoreDb::Initialize(const InitArgs& args)
{
    if (m_bOpen.load()) {
        CStatus status(RPS_INVALID_STATE);
        RPS_LOG_FAILURE("Initialize", __LINE__, status, "Failed to initialize the database at path [%s].",
                        m_Path.c_str());
        return status;
    }
    m_pRegKeys = args.pRegKeys;
    // A null argument falls back to the object's own counters, so the record methods can count
    // without checking for null.
    m_pCounters = args.pCounters ? args.pCounters : &m_OwnCounters;
    m_Dir = args.Dir;
    m_Path = CLmPath::Append(m_Dir, s_FileName);
    m_RpStoreId = args.RpStoreId;
    m_VmId = args.VmId;
    m_CommitIntervalS = args.CommitIntervalS;
    m_MaxJoinAgeS = args.MaxJoinAgeS;
    m_CommitIdleTimeoutMs = args.CommitIdleTimeoutMs;
    uint64_t passMs = 0;
    // A registry value above 0 overrides the argument; a value of 0 or a missing key keeps it. The
    // value is capped at the largest int32 so that the narrowing cast cannot turn it negative.
    if (m_pRegKeys != nullptr && m_pRegKeys->GetRegKey("RpStoreDbIdlePassMs", &passMs) && passMs > 0)
        m_CommitIdleTimeoutMs = static_cast<int32_t>(std::min<uint64_t>(passMs, std::numeric_limits<int32_t>::max()));

    uint64_t value = 64;
    // The default is set again when the lookup fails, so it holds whatever GetRegKey did to the
    // variable. The settings below follow the same pattern.
    if (m_pRegKeys == nullptr || !m_pRegKeys->GetRegKey("MaxCachedPrecompiledStatements", &value))
        value = 64;
    m_MaxCachedStatements = value > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                                         : static_cast<uint32_t>(value);

    // NORMAL by default: the commits of brackets (RP cuts, checkpoints,
    // deletions, merges) are synced all the same (FinishLocked).
    value = 1;
    if (m_pRegKeys == nullptr || !m_pRegKeys->GetRegKey("RpStoreDbSynchronous", &value))
        value = 1;
    // The value indexes s_SynchronousPragmas, which has three entries, so anything above 2 must be
    // cut before Create or Open use it. A setting of 7, for instance, runs as FULL, the strictest
    // level.
    if (value > 2) {
        RPS_LOG(1, "Initialize", "RpStoreDbSynchronous [%llu] is above 2. Using 2 (FULL)",
                static_cast<unsigned long long>(value));
        value = 2;
    }
    m_Synchronous = static_cast<uint32_t>(value);

    value = 0;
    if (m_pRegKeys == nullptr || !m_pRegKeys->GetRegKey("RpStoreDbExclusiveLocking", &value))
        value = 0;
    // Any value other than 0 turns exclusive locking on. Create and Open apply it; a read-only
    // open does not look at it.
    m_bExclusiveLocking = value != 0;
    value = 10000;
    if (m_pRegKeys == nullptr || !m_pRegKeys->GetRegKey("RpStoreDbBusyTimeoutMs", &value))
        value = 10000;
    // At most 3600000 ms, one hour. The cap also keeps the value inside the int that OpenReadOnly
    // passes on.
    m_BusyTimeoutMs = value > 3600000 ? 3600000 : static_cast<uint32_t>(value);
    m_bReadOnly = args.ReadOnly;
    // The check is left out only where nothing but the full check reads.
    m_bNoTableCheck = args.NoTableCheck && args.ReadOnly;
    // Nothing above can fail once the open check has passed: settings out of range are adjusted
    // instead of refused.
    return CStatus();
}

// The common answer to Create and Upgrade on a read-only object: builds the status and logs it
// under the name of the refused function. ExecWrite builds the same code itself, because its
// callers do the logging.
CStatus CVmRpStoreDb::RefuseReadOnly(const char* function) const
{
    CStatus status;
    status.Set(RPS_READ_ONLY, 0, "The database at path [%s] is open read-only", m_Path.c_str());
    RPS_LOG_FAILURE(function, __LINE__, status, "Refused a change of the database at path [%s].", m_Path.c_str());
    return status;
}

// ---------------------------------------------------------------------------
// Existence, create, open, close

CStatus CVmRpStoreDb::Backup(const std::string& path)
{
    CStatus status;
    // Copies through this object's own connection. On a read-only object that connection is inside
    // the read transaction begun by OpenReadOnly, so the copy shows that snapshot. A copy that
    // failed is deleted, so no partial file stays at the target path.
    try {
        m_Db.BackupTo(path);
    } catch (const CSQLite3Exception& e) {
        status = DbError(e);
        RPS_LOG_FAILURE(__FUNCTION__, __LINE__, status, "Failed to copy the database [%s] to [%s].", m_Path.c_str(),
                        path.c_str());
        CLmFile::Delete(path);  // result ignored: the copy's failure is what is reported
    }
    return status;
}

// Looks for the database without changing anything on disk. An empty file counts as absent, as in
// Exists, but it is left where it is, because a reader may not remove what a writer in another
// process could have just created.
CStatus CVmRpStoreDb::ExistsReadOnly(const std::string& dir)
{
    std::string path = CLmPath::Append(dir, s_FileName);
    bool exists = false;
    struct stat info;
    CLmError error = CLmPath::Exists(path, &exists);
    if (!error.IsError() && !exists)
        return CStatus(RPS_NOT_FOUND);
    // Runs only when the existence check worked and found the file, so a failure of either call
    // ends in the one error branch below.
    if (!error.IsError())
        error = CLmFile::Stat(path, info);
    if (error.IsError()) {
        CStatus status;
        status.SetError(RPS_PLATFORM_ERROR, error);
        RPS_LOG_FAILURE("Exists", __LINE__, status, "Failed to check for the database at path [%s].", path.c_str());
        return status;
    }
    return info.st_size != 0 ? CStatus() : CStatus(RPS_NOT_FOUND);
}

// Looks for the database before a writable open and clears away an empty file. It returns Ok for a
// file with content, RPS_NOT_FOUND for none or an empty one, and RPS_PLATFORM_ERROR when the file
// system calls fail. Only that last case is logged as a failure.
CStatus CVmRpStoreDb::Exists(const std::string& dir)
{
    std::string path = CLmPath::Append(dir, s_FileName);
    CStatus status;
    int failLine = 0;
    bool exists = false;
    struct stat info;
    CLmError error = CLmPath::Exists(path, &exists);
    if (error.IsError()) {
        status.SetError(RPS_PLATFORM_ERROR, error);
        failLine = __LINE__;
    } else if (!exists) {
        // A missing store is an ordinary answer and returns without a failure log. Open passes it
        // on in the same way.
        return CStatus(RPS_NOT_FOUND);
    } else if ((error = CLmFile::Stat(path, info)).IsError()) {
        status.SetError(RPS_PLATFORM_ERROR, error);
        failLine = __LINE__;
    } else if (info.st_size != 0) {
        return CStatus();
    } else {
        // A file of size 0 is what a crash between creating the file and
        // writing its first page leaves behind: it holds nothing, so it counts
        // as absent. A log beside it cannot belong to it and goes too, so that
        // it is never replayed into a database created here later.
        if ((error = CLmFile::Delete(path)).IsError()) {
            // When the empty file cannot be removed the check fails instead of answering that
            // nothing is there.
            status.SetError(RPS_PLATFORM_ERROR, error);
            failLine = __LINE__;
        } else if ((error = CLmFile::Delete(path + "-wal", true)).IsError()) {
            status.SetError(RPS_PLATFORM_ERROR, error);
            failLine = __LINE__;
        } else {
            RPS_LOG(2, "Exists", "Removed empty database file [%s]", path.c_str());
            return CStatus(RPS_NOT_FOUND);
        }
    }
    RPS_LOG_FAILURE("Exists", failLine, status, "Failed to check for the database at path [%s].", path.c_str());
    return status;
}

// The last step of Create and of a writable Open: begins the standing transaction and starts the
// idle commits. On failure it undoes the open, cache and connection included, so that the caller
// has only to log and to set the failed state. A line number goes back through pFailLine for that
// log.
CStatus CVmRpStoreDb::StartIdleCommits(int* pFailLine)
{
    CStatus status;
    {
        KxMonitorLock lock(m_Monitor);
        // Begins a transaction only when there is none, so one that exists already is kept. The
        // monitor guards m_pCurTxn against other users of it.
        if (!m_Db.IsOpen()) {
            status.Set(RPS_INVALID_STATE);
        } else if (!m_pCurTxn) {
            // The first standing transaction, held by nobody but the idle
            // commits; a failure is logged by StartStandingTxnLocked.
            status = StartStandingTxnLocked();
        }
    }
    if (!status.Ok()) {
        *pFailLine = __LINE__;
        // Nothing else uses the connection yet.
        {
            // Dropped under the monitor and before the connection closes, so that no transaction
            // object outlives the connection it belongs to.
            KxMonitorLock lock(m_Monitor);
            m_pCurTxn.reset();
            m_bTxnHold = false;
        }
        DiscardCachedStatements();
        try {
            m_Db.Close();
        } catch (const CSQLite3Exception&) {
            // The start failure is what the caller reports.
        }
        return status;
    }
    // Started only once a standing transaction exists, and outside the monitor. Close stops them
    // again before it commits.
    m_IdleCommits.Start(m_CommitIdleTimeoutMs);
    return status;
}

// Makes a new, empty database at the path given to Initialize and leaves it open. Files already
// there are deleted first, so a caller that wants to keep an existing store has to check with
// Exists or Open before. On failure the state becomes DB_STATE_FAILED and the object stays not
// open, so Create or Open can be tried again.
CStatus CVmRpStoreDb::Create()
{
    CStatus status;
    int failLine = 0;
    if (m_bOpen.load()) {
        status.Set(RPS_INVALID_STATE);
        RPS_LOG_FAILURE("Create", __LINE__, status, "Failed to create store database at path [%s].", m_Path.c_str());
        return status;
    }
    if (m_bReadOnly)
        return RefuseReadOnly("Create");
    // The state from an earlier attempt is cleared before anything can fail. It becomes OK or
    // FAILED at the end.
    m_State.store(DB_STATE_CLOSED);

    // An existing database is replaced. Its write-ahead log goes with it:
    // SQLite would replay a log left behind into the new file.
    const char* suffixes[] = {"", "-wal", "-shm"};
    for (const char* suffix : suffixes) {
        // The first file that cannot be deleted ends the creation: opening a new database beside
        // an old log would mix the two.
        CLmError error = CLmFile::Delete(m_Path + suffix, true);
        if (error.IsError()) {
            status.SetError(RPS_OS_ERROR, error);
            failLine = __LINE__;
            break;
        }
    }

    if (status.Ok()) {
        try {
            m_Db.Open(m_Path);
            for (const char* pragma : s_CreatePragmas)
                m_Db.ExecDML(pragma);
            if (m_bExclusiveLocking)
                m_Db.ExecDML(s_ExclusiveLockingPragma);
            m_Db.ExecDML(s_SynchronousPragmas[m_Synchronous]);
            // The tables come in one transaction: a power loss leaves all of
            // them or none (a file without tables is one whose creation never
            // completed, see Open), never a part.
            m_Db.ExecDML("BEGIN TRANSACTION");
            // All tables of the current form are made here, so the Upgrade that a later Open runs
            // finds nothing to add to a database created by this method.
            for (const char* table : s_CreateTables)
                m_Db.ExecDML(table);
            m_Db.ExecDML("COMMIT TRANSACTION");
        } catch (const CSQLite3Exception& e) {
            status = DbError(e);
            failLine = __LINE__;
            try {
                // Closing also ends the BEGIN above when a CREATE TABLE failed: SQLite rolls back
                // what was not committed, and the file is left without tables. Open then reports
                // it as not found.
                m_Db.Close();
            } catch (const CSQLite3Exception&) {
                // The first failure is the one reported.
            }
        }
    }
    // Begins the standing transaction after the tables are committed, so that a later rollback of
    // it cannot take the schema away.
    if (status.Ok())
        status = StartIdleCommits(&failLine);

    if (!status.Ok()) {
        m_State.store(DB_STATE_FAILED);
        RPS_LOG_FAILURE("Create", failLine, status, "Failed to create store database at path [%s].", m_Path.c_str());
        return status;
    }
    m_State.store(DB_STATE_OK);
    // Set last, when the connection, the tables and the standing transaction are all in place.
    // Until then Close returns at once and does nothing.
    m_bOpen.store(true);
    RPS_LOG(1, "Create", "Created store database at path [%s]", m_Path.c_str());
    return status;
}

CStatus CVmRpStoreDb::Open()
{
    // Opens an existing database in the mode chosen by Initialize. RPS_NOT_FOUND means there is no
    // file, an empty file or a file without tables; it is returned with the state left at CLOSED
    // and without a failure log, so a caller can go on to Create. Every other failure sets
    // DB_STATE_FAILED.
    CStatus status;
    int failLine = 0;
    if (m_bOpen.load()) {
        status.Set(RPS_INVALID_STATE);
        RPS_LOG_FAILURE("Open", __LINE__, status, "Failed to open store database at path [%s].", m_Path.c_str());
        return status;
    }
    m_State.store(DB_STATE_CLOSED);

    // The read-only check leaves the directory as it is, while the writable one deletes an empty
    // file and its log.
    status = m_bReadOnly ? ExistsReadOnly(m_Dir) : Exists(m_Dir);
    if (status.GetCode() == RPS_NOT_FOUND)
        return status;
    if (!status.Ok()) {
        failLine = __LINE__;
    } else if (m_bReadOnly) {
        // The read-only path ends here: it begins no standing transaction, starts no idle commits
        // and adds no missing table. A failure falls through to the common report at the end.
        status = OpenReadOnly(&failLine);
        if (status.GetCode() == RPS_NOT_FOUND)
            return status;
        if (status.Ok()) {
            m_State.store(DB_STATE_OK);
            m_bOpen.store(true);
            RPS_LOG(1, "Open", "Opened store database at path [%s] read-only", m_Path.c_str());
            return status;
        }
    } else {
        RPS_LOG(1, "Open", "Opening DB at [%s]", m_Path.c_str());
        try {
            // Page size, journal mode and tables were fixed by Create. What is set again here
            // belongs to the connection and has to be given on each open.
            m_Db.Open(m_Path);
            // The file keeps its journal mode and page size; the synchronous
            // level belongs to the connection and is the operator's choice.
            m_Db.ExecDML(s_SynchronousPragmas[m_Synchronous]);
            if (m_bExclusiveLocking)
                m_Db.ExecDML(s_ExclusiveLockingPragma);
            // A file without a single table is one whose creation a power
            // loss cut short before its tables reached the write-ahead log
            // (its header is synced first, by the switch to that log): no VM
            // store was ever created in it.
            boost::shared_ptr<CSQLite3Query> tables =
                m_Db.CompileStatement("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'")->ExecQuery();
            bool empty = !tables->Eof() && tables->GetInt64Field(0) == 0;
            // Drops the query before the connection is closed or used for the table check.
            tables.reset();
            if (empty) {
                RPS_LOG(1, "Open", "The database at path [%s] holds no table: its creation did not complete",
                        m_Path.c_str());
                // Closed at once so that a following Create can delete and replace the file. If
                // this close fails, the handler below turns it into an open failure.
                m_Db.Close();
                return CStatus(RPS_NOT_FOUND);
            }
        } catch (const CSQLite3Exception& e) {
            // ReadError and not DbError: a file that SQLite cannot read as a database is reported
            // as corrupt, so nobody takes it for one that could not be reached.
            status = ReadError(e);
            failLine = __LINE__;
            try {
                m_Db.Close();
            } catch (const CSQLite3Exception&) {
                // The first failure is the one reported.
            }
        }
        // Before the standing transaction begins, the idle commits start
        // and anything lands in it: a writer that went on through a damaged
        // index would add rows beside the ones it cannot find.
        if (status.Ok()) {
            // Checks the small tables and refuses a damaged database with RPS_CORRUPT before
            // anything is written to it.
            status = CheckTables(&failLine);
            if (!status.Ok()) {
                try {
                    m_Db.Close();
                } catch (const CSQLite3Exception&) {
                    // The damage is what is reported.
                }
            }
        }
    }
    if (status.Ok())
        status = StartIdleCommits(&failLine);

    if (!status.Ok()) {
        m_State.store(DB_STATE_FAILED);
        RPS_LOG_FAILURE("Open", failLine, status, "Failed to open store database at path [%s].", m_Path.c_str());
        return status;
    }
    m_State.store(DB_STATE_OK);
    // Must be set before Upgrade, which refuses to run on a database that is not open.
    m_bOpen.store(true);
    RPS_LOG(1, "Open", "Opened store database at path [%s]", m_Path.c_str());
    // Result ignored: a database without VMConfigs still serves everything
    // else, and the store's open of a version 1 store fails when
    // VmProperties is missing.
    CStatus upgrade = Upgrade();
    return status;
}

// Opens the file for reading beside a possible writer and pins a snapshot. The caller's state is
// not touched here: Open sets it from the result. On any result other than Ok the connection is
// closed again before returning.
CStatus CVmRpStoreDb::OpenReadOnly(int* pFailLine)
{
    RPS_LOG(1, "Open", "Opening DB at [%s] read-only", m_Path.c_str());
    // Where this process cannot make files beside the database (a read-only
    // file system, a directory it may not write), SQLite could not make the
    // log and index files a shared reader needs. Without a log the file
    // alone is the database, and no writer has it open (a writer's open
    // makes the log): the immutable form reads it as it is. A log left
    // there by a writer that died is read the shared way, which works as
    // long as its index file exists.
    CSQLite3DB::ReadOnlyMode mode = CSQLite3DB::READ_SHARED;
    struct statvfs fs;
    // A failed statvfs counts as a writable file system. The access check beside it still catches
    // a directory that this process may not write to.
    bool readOnlyFs = statvfs(m_Dir.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0;
    if (readOnlyFs || access(m_Dir.c_str(), W_OK) != 0) {
        // The immutable form is taken only when the log is missing or empty. It does not look at a
        // log, so with a log that holds commits it would miss them; in that case the shared mode
        // stays chosen.
        struct stat info;
        if (stat((m_Path + "-wal").c_str(), &info) != 0 || info.st_size == 0)
            mode = CSQLite3DB::READ_IMMUTABLE;
    }
    try {
        // The busy timeout is how long a read waits for a lock held by another process before it
        // fails.
        m_Db.OpenReadOnly(m_Path, mode, static_cast<int>(m_BusyTimeoutMs));
        // The read transaction: begun here and kept until Close, so that
        // every query sees the database as of this instant whatever a
        // writer commits meanwhile. The first read starts it.
        m_Db.ExecDML("BEGIN TRANSACTION");
        // This count does two jobs: it is the first read, which fixes the snapshot, and it tells
        // whether the creation was ever completed. BEGIN alone takes no snapshot in SQLite.
        boost::shared_ptr<CSQLite3Query> tables =
            m_Db.CompileStatement("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'")->ExecQuery();
        bool empty = !tables->Eof() && tables->GetInt64Field(0) == 0;
        tables.reset();
        if (empty) {
            RPS_LOG(1, "Open", "The database at path [%s] holds no table: its creation did not complete",
                    m_Path.c_str());
            // Ends the read transaction together with the connection.
            m_Db.Close();
            return CStatus(RPS_NOT_FOUND);
        }
    } catch (const CSQLite3Exception& e) {
        *pFailLine = __LINE__;
        // Covers failures of the open, of the BEGIN and of the first read. A malformed file comes
        // back as RPS_CORRUPT.
        CStatus status = ReadError(e);
        try {
            m_Db.Close();
        } catch (const CSQLite3Exception&) {
            // The first failure is the one reported.
        }
        return status;
    }
    // Within the read transaction: the tables as of the snapshot that every
    // later query of this connection sees.
    if (m_bNoTableCheck)
        return CStatus();
    // Runs for readers too, unless Initialize was told to leave it out: a lookup through a damaged
    // index would give wrong answers without an error.
    CStatus status = CheckTables(pFailLine);
    if (!status.Ok()) {
        try {
            m_Db.Close();
        } catch (const CSQLite3Exception&) {
            // The damage is what is reported.
        }
    }
    return status;
}

namespace {

// The tables checked at every open, in creation order: one row per RP,
// disk, store record, configuration or caller's property, so that their
// check takes milliseconds even with many RPs. Clusters (one row per
// cluster of every RP) is left to the reads and to verify.
const char* const s_CheckedTables[] = {"RecoveryPoints", "Disks", "Properties", "VMConfigs", "VmProperties"};
// Problems of one table logged at most; the check gives up to 100.
const size_t MAX_LOGGED_PROBLEMS = 10;

}  // namespace

// Runs SQLite's integrity check on each small table that exists. All of them are checked and
// logged even after the first bad one, so that the log shows the whole damage, but the status
// names only the first damaged table. The caller closes the connection when the result is not Ok.
CStatus CVmRpStoreDb::CheckTables(int* pFailLine)
{
    CStatus status;
    std::string damaged;
    try {
        // Tables added by later forms (VMConfigs, VmProperties) may be
        // missing; the check refuses a name that is no table's.
        std::vector<std::string> present;
        {
            boost::shared_ptr<CSQLite3Query> tables =
                m_Db.CompileStatement("SELECT name FROM sqlite_master WHERE type = 'table'")->ExecQuery();
            // The names are gathered first and the query is dropped at the end of the block, so it
            // is not open while the checks run.
            for (; !tables->Eof(); tables->NextRow())
                present.push_back(tables->GetStringField(0));
        }
        for (const char* table : s_CheckedTables) {
            // A missing table is skipped without a word here. On a writable open Upgrade adds
            // VMConfigs and VmProperties afterwards.
            if (std::find(present.begin(), present.end(), table) == present.end())
                continue;
            // integrity_check rather than quick_check: only it compares each
            // index with the rows of its table, and a lookup through an
            // index that lost or moved a row finds nothing or another row.
            boost::shared_ptr<CSQLite3Query> found =
                m_Db.CompileStatement(std::string("PRAGMA integrity_check(") + table + ")")->ExecQuery();
            // Counts every problem row of this table, also those beyond the logging limit, so with
            // 25 problems 10 are logged and the status says 25.
            size_t problems = 0;
            std::string first;
            for (; !found->Eof(); found->NextRow()) {
                const std::string message = found->GetStringField(0);
                // A table without damage yields a single row "ok", which leaves the count at 0.
                if (message == "ok")
                    continue;
                if (problems++ == 0)
                    first = message;
                if (problems <= MAX_LOGGED_PROBLEMS)
                    RPS_LOG(1, "Open", "The integrity check of table [%s] of the database at path [%s] found: %s",
                            table, m_Path.c_str(), message.c_str());
            }
            // Empty until the first damaged table is found. A second one is logged above but does
            // not replace the status.
            if (problems != 0 && damaged.empty()) {
                damaged = table;
                status.Set(RPS_CORRUPT, 0, "Table [%s] of the database is damaged ([%zu] problems): %s", table,
                           problems, first.c_str());
            }
        }
    } catch (const CSQLite3Exception& e) {
        // The check itself failed to run. This replaces damage found in an earlier table, whose
        // messages are in the log by now.
        status = ReadError(e);
        *pFailLine = __LINE__;
        return status;
    }
    if (!status.Ok()) {
        *pFailLine = __LINE__;
        RPS_LOG(1, "Open", "The database at path [%s] is damaged in table [%s]: it is not opened", m_Path.c_str(),
                damaged.c_str());
    }
    return status;
}

CStatus CVmRpStoreDb::Close()
{
    // Closing twice, or closing a database that was never opened, is not an error. The destructor
    // and a caller can therefore both close.
    if (!m_bOpen.load())
        return CStatus();
    // Keeps the first failure: a commit that failed matters more to the caller than a close that
    // failed after it. In either case the object ends up closed, and Open or Create may be called
    // again.
    CStatus result;
    int failLine = 0;

    if (m_bReadOnly) {
        // A reader has nothing to commit. Its idle statements are dropped before the connection
        // they were compiled on.
        DiscardCachedStatements();
        try {
            // Ends the read transaction with the connection.
            m_Db.Close();
        } catch (const CSQLite3Exception& e) {
            result = DbError(e);
            RPS_LOG_FAILURE("Close", __LINE__, result, "Failed to close store database at path [%s].",
                            m_Path.c_str());
        }
        m_State.store(DB_STATE_CLOSED);
        m_bOpen.store(false);
        RPS_LOG(1, "Close", "Closed store database at path [%s]", m_Path.c_str());
        return result;
    }

    // No idle pass runs from here on: the close alone ends the transaction.
    m_IdleCommits.Stop();
    CStatus status;

    {
        // The monitor is held for the commit alone. The statements and the connection are dealt
        // with after it is released.
        KxMonitorLock lock(m_Monitor);
        result = CommitAtCloseLocked(&failLine);
    }

    // Comes after the commit, which may itself use cached statements, and before the connection
    // closes. Statements still held by callers are made stale by the new generation.
    DiscardCachedStatements();
    try {
        m_Db.Close();
    } catch (const CSQLite3Exception& e) {
        status = DbError(e);
        RPS_LOG_FAILURE("Close", __LINE__, status, "Failed to close store database at path [%s].", m_Path.c_str());
        // A close failure is reported only when the commit worked; otherwise it appears in the log
        // alone.
        if (result.Ok())
            result = status;
    }
    m_State.store(DB_STATE_CLOSED);
    m_bOpen.store(false);
    RPS_LOG(1, "Close", "Closed store database at path [%s]", m_Path.c_str());
    return result;
}

// ---------------------------------------------------------------------------
// Statement cache

void CVmRpStoreDb::DiscardCachedStatements()
{
    // Empties the cache in two steps: the lists are taken apart under the lock, the statements are
    // destroyed after it. The generation must go up in the same locked section that empties the
    // lists, or a statement released in between would be cached for a connection that is about to
    // go.
    std::vector<CStatementNode*> nodes;
    {
        KxCriticalSectionLock lock(m_csCache);
        // The idle list holds each idle node exactly once, whatever its command, so walking it
        // reaches all of them.
        for (CStatementNode* node = m_pIdleHead; node; node = node->pIdleNext)
            nodes.push_back(node);
        m_pIdleHead = m_pIdleTail = nullptr;
        m_IdleCount = 0;
        m_StatementCache.clear();
        // Nodes still handed out belong to the connection about to close;
        // when they come back they are destroyed instead of cached.
        ++m_Generation;
    }
    // Each delete can finalize a statement in SQLite, which is kept out of the cache's lock.
    for (CStatementNode* node : nodes)
        delete node;
}

// Hands out a compiled statement for a command: an idle one if there is one, else a newly compiled
// one. The caller owns it until ReleaseStatement or CStatement::Clear. No lock is held while it is
// in use, and a second request for the same command meanwhile gets a node of its own.
CStatus CVmRpStoreDb::GetStatement(SQLCommandId id, CStatement& statement)
{
    // Gives back whatever the object still held, so a reused statement object does not lose a
    // node. The owner is set next because Clear needs it to find its way back here.
    statement.Clear();
    statement.m_pDb = this;
    // An id outside the command table would index past s_SQLCommands. No node is set in this case.
    if (id < 0 || id >= SQL_COMMAND_COUNT)
        return CStatus(RPS_INVALID);

    CStatementNode* node = nullptr;
    uint64_t generation;
    {
        KxCriticalSectionLock lock(m_csCache);
        // Read under the lock and before compiling. Should the connection be closed in between,
        // the node carries the old number and ReleaseStatement destroys it instead of caching it.
        generation = m_Generation;
        std::map<int, CStatementNode*>::iterator entry = m_StatementCache.find(id);
        if (entry != m_StatementCache.end() && entry->second != nullptr) {
            // The most recently released statement of this command.
            node = entry->second;
            // Takes the first node off its command's list. The slot may become null; it stays in
            // the map for the next release.
            entry->second = node->pCommandNext;
            if (node->pCommandNext)
                node->pCommandNext->pCommandPrev = nullptr;
            node->pCommandNext = nullptr;
            // Takes the same node out of the list of all idle nodes. It can be anywhere in that
            // list, hence both neighbours, the head and the tail are looked after.
            if (node->pIdlePrev)
                node->pIdlePrev->pIdleNext = node->pIdleNext;
            else
                m_pIdleHead = node->pIdleNext;
            if (node->pIdleNext)
                node->pIdleNext->pIdlePrev = node->pIdlePrev;
            else
                m_pIdleTail = node->pIdlePrev;
            // A node that is handed out keeps no links, so that later changes to the lists cannot
            // reach it.
            node->pIdlePrev = node->pIdleNext = nullptr;
            --m_IdleCount;
            statement.m_pNode = node;
            return CStatus();
        }
        if (m_StatementCache.size() > m_MaxCachedStatements && m_pIdleHead != nullptr) {
            // Over the bound: reuse the least recently released node of
            // whatever command instead of growing the cache.
            node = m_pIdleHead;
            m_pIdleHead = node->pIdleNext;
            if (m_pIdleHead)
                m_pIdleHead->pIdlePrev = nullptr;
            else
                m_pIdleTail = nullptr;
            node->pIdleNext = nullptr;
            --m_IdleCount;
            // The reused node also has to leave the list of its old command. If it was the first
            // there, the slot of that command moves on to the next node or to null.
            if (node->pCommandPrev)
                node->pCommandPrev->pCommandNext = node->pCommandNext;
            else
                m_StatementCache[node->Id] = node->pCommandNext;
            if (node->pCommandNext)
                node->pCommandNext->pCommandPrev = node->pCommandPrev;
            node->pCommandPrev = node->pCommandNext = nullptr;
        }
        // Reserves a slot for the command, to be filled when the statement comes back.
        if (entry == m_StatementCache.end())
            m_StatementCache[id] = nullptr;
    }

    // Compilation runs outside the cache's lock.
    if (node == nullptr)
        node = new CStatementNode;
    // A reused node gives up its old statement before the new one is compiled. Since the node is
    // in no list by now, no other thread can see it.
    node->pStmt.reset();
    CCounter counter;
    Counters()->Start(counter);
    try {
        node->pStmt = m_Db.CompileStatement(s_SQLCommands[id]);
    } catch (const CSQLite3Exception& e) {
        // The node belongs to nobody else at this point, and the statement object still has none,
        // so the caller has nothing to release.
        delete node;
        return DbError(e);
    }
    // The counter covers compiled statements only; one found in the cache returns earlier and is
    // not counted.
    Counters()->Stop(CCounters::DB_COMPILE, counter);
    node->Id = id;
    node->Generation = generation;
    statement.m_pNode = node;
    return CStatus();
}

// Takes a statement back after use. It goes into the cache if its connection is still the current
// one, and is destroyed otherwise or when its bindings cannot be cleared. The statement object is
// empty afterwards, and a second call does nothing.
void CVmRpStoreDb::ReleaseStatement(CStatement& statement)
{
    CStatementNode* node = statement.m_pNode;
    // Cleared first, so that the object no longer claims the node whichever way the method ends.
    statement.m_pNode = nullptr;
    // Dropping the query makes the statement ready to run again.
    statement.m_pQuery.reset();
    if (node == nullptr)
        return;

    bool current;
    {
        KxCriticalSectionLock lock(m_csCache);
        // Only the comparison needs the lock, since Generation of the node does not change while
        // it is handed out.
        current = node->Generation == m_Generation;
    }
    if (!current) {
        // Compiled on a connection that has been closed since: the access
        // layer finalized it then, and nothing here touches SQLite again.
        delete node;
        return;
    }
    try {
        // Resetting a statement in SQLite keeps its bindings. Clearing them keeps values and
        // buffers of the last caller from lingering in a cached statement. It runs outside the
        // lock, which is why the generation is compared a second time below.
        node->pStmt->ClearBindings();
    } catch (const CSQLite3Exception& e) {
        RPS_LOG(1, "ReleaseStatement", "SQLite error [%s], SQLite Error [%d]", e.errorMessage(), e.errorCode());
        delete node;
        return;
    }
    {
        KxCriticalSectionLock lock(m_csCache);
        // The connection may have been closed while the bindings were cleared. In that case the
        // node stays out of the lists and is deleted at the end.
        if (node->Generation == m_Generation) {
            CStatementNode*& first = m_StatementCache[node->Id];
            node->pCommandPrev = nullptr;
            // Becomes the first of its command, so the statement used last is the first to be
            // handed out again.
            node->pCommandNext = first;
            if (first)
                first->pCommandPrev = node;
            first = node;
            node->pIdleNext = nullptr;
            // Joins the list of all idle nodes at its end. The head is thereby the node that has
            // been idle longest.
            node->pIdlePrev = m_pIdleTail;
            if (m_pIdleTail)
                m_pIdleTail->pIdleNext = node;
            else
                m_pIdleHead = node;
            m_pIdleTail = node;
            ++m_IdleCount;
            // The cache owns the node from here on, and the delete below then gets null, which
            // does nothing.
            node = nullptr;
        }
    }
    delete node;  // null unless the connection closed meanwhile
}

// Counts idle statements of all commands. Those handed out at the moment are not included.
size_t CVmRpStoreDb::GetIdleStatementCount()
{
    KxCriticalSectionLock lock(m_csCache);
    return m_IdleCount;
}

size_t CVmRpStoreDb::GetIdleStatementCount(SQLCommandId id)
{
    KxCriticalSectionLock lock(m_csCache);
    std::map<int, CStatementNode*>::const_iterator entry = m_StatementCache.find(id);
    size_t count = 0;
    // Walks the command's own list. A command that was never asked for has no slot and counts as
    // 0.
    for (CStatementNode* node = entry == m_StatementCache.end() ? nullptr : entry->second; node;
         node = node->pCommandNext)
        ++count;
    return count;
}

// ---------------------------------------------------------------------------
// Record operation helpers

template <typename BindFn>
CStatus CVmRpStoreDb::ExecWrite(SQLCommandId id, BindFn bind, int* pChanges, int* pFailLine)
{
    // The one gate for changes made through cached statements: a read-only database refuses them
    // before a statement is taken. The failure is logged by the caller, which knows the record.
    if (m_bReadOnly) {
        *pFailLine = __LINE__;
        CStatus status;
        status.Set(RPS_READ_ONLY, 0, "The database at path [%s] is open read-only", m_Path.c_str());
        return status;
    }
    // BEGIN, COMMIT and ROLLBACK pass even when the transaction is doomed. Without that exception
    // the rollback that ends the doomed state would be refused as well.
    bool control = id == SQL_BEGIN_TXN || id == SQL_COMMIT_TXN || id == SQL_ROLLBACK_TXN;
    if (!control && m_bDoomed.load()) {
        // The transaction is bound to be rolled back: a change written now
        // would be lost with it.
        *pFailLine = __LINE__;
        CStatus status;
        status.Set(RPS_TXN_ABORTED, 0, "The transaction is being rolled back");
        return status;
    }
    CStatement statement;
    CStatus status = GetStatement(id, statement);
    if (!status.Ok()) {
        *pFailLine = __LINE__;
        return status;
    }
    try {
        CSQLite3Statement& compiled = *statement.m_pNode->pStmt;
        bind(compiled);
        // The number of rows changed. An UPDATE or DELETE that matches no row is no error and
        // gives 0; only callers that pass pChanges can see it.
        int changes = compiled.ExecDML();
        if (pChanges)
            *pChanges = changes;
    } catch (const CSQLite3Exception& e) {
        status = DbError(e);
        *pFailLine = __LINE__;
        // After some failures (a full file system while the page cache
        // spills into the log) SQLite rolls the whole transaction back: the
        // bracket must not go on as if it were open.
        if (!control && m_bSqlTxnOpen.load() && !InSqlTxn()) {
            // Records that the transaction is gone behind the caller's back: it is no longer open,
            // the rollback has already happened, and further writes are refused through m_bDoomed.
            // Without this, later changes would each be committed on their own, outside the
            // bracket they belong to.
            m_bSqlTxnOpen.store(false);
            m_bRolledBackBehind.store(true);
            m_bDoomed.store(true);
            m_LostTxns.fetch_add(1);
        }
    }
    // Reached after success and after an exception alike, so the statement is given back in both
    // cases.
    ReleaseStatement(statement);
    return status;
}

CStatus CVmRpStoreDb::SyncLog(int* pFailLine)
{
    // Not timed on its own: the DB_COMMIT counter covers the COMMIT statement,
    // and the RP cut's own counters cover the sync with the rest of the cut.
    try {
        // Turns the exception of the access layer into a status. Nothing is logged here; the line
        // number goes to the caller for that.
        m_Db.SyncLog();
    } catch (const CSQLite3Exception& e) {
        *pFailLine = __LINE__;
        return DbError(e);
    }
    return CStatus();
}

// Runs a command without parameters, such as BEGIN or COMMIT, and times it under the counter
// given. A failed command is not counted.
CStatus CVmRpStoreDb::ExecCommand(SQLCommandId id, CCounters::CounterId counterId, int* pFailLine)
{
    CCounter counter;
    Counters()->Start(counter);
    CStatus status = ExecWrite(id, [](CSQLite3Statement&) {}, nullptr, pFailLine);
    if (status.Ok())
        Counters()->Stop(counterId, counter);
    return status;
}

// Runs a query for at most one row. No row is reported through pNoRow with an Ok status, since
// what it means differs: RPS_NOT_FOUND for a key lookup, another try for Get of a configuration.
// The statement is given back before returning. A fail line of 0 tells the caller that the failure
// is logged already.
template <typename Record, typename BindFn>
CStatus CVmRpStoreDb::QueryOne(SQLCommandId id, BindFn bind, Record* pRecord, bool* pNoRow, int* pFailLine)
{
    *pNoRow = false;
    CStatement statement;
    CStatus status = GetStatement(id, statement);
    if (!status.Ok()) {
        *pFailLine = __LINE__;
        return status;
    }
    try {
        CSQLite3Statement& compiled = *statement.m_pNode->pStmt;
        bind(compiled);
        // The query lives inside the try block, so it is gone before the statement returns to the
        // cache.
        boost::shared_ptr<CSQLite3Query> query = compiled.ExecQuery();
        if (query->Eof()) {
            *pNoRow = true;
        } else {
            status = ExtractAll(*query, pRecord);
            if (!status.Ok())
                *pFailLine = 0;  // ExtractAll logged it
        }
    } catch (const CSQLite3Exception& e) {
        status = ReadError(e);
        *pFailLine = __LINE__;
    }
    ReleaseStatement(statement);
    return status;
}

// Starts an iteration and reads its first row. On Ok the statement object keeps the compiled
// statement and the running query, and QueryNext goes on from there. In every other case,
// RPS_NO_MORE included, the statement has been given back.
template <typename Record, typename BindFn>
CStatus CVmRpStoreDb::QueryFirst(CStatement& statement, SQLCommandId id, BindFn bind, Record* pRecord, int* pFailLine)
{
    statement.Clear();
    CStatus status = GetStatement(id, statement);
    if (!status.Ok()) {
        *pFailLine = __LINE__;
        return status;
    }
    try {
        CSQLite3Statement& compiled = *statement.m_pNode->pStmt;
        bind(compiled);
        // Kept in the statement object and not in a local variable, because the position in the
        // result must survive until the next call.
        statement.m_pQuery = compiled.ExecQuery();
        if (statement.m_pQuery->Eof()) {
            // An empty result ends the iteration at once, and a later QueryNext then answers
            // RPS_NO_MORE again.
            ReleaseStatement(statement);
            return CStatus(RPS_NO_MORE);
        }
        status = ExtractAll(*statement.m_pQuery, pRecord);
        if (!status.Ok())
            *pFailLine = 0;  // ExtractAll logged it
    } catch (const CSQLite3Exception& e) {
        status = ReadError(e);
        *pFailLine = __LINE__;
    }
    if (!status.Ok())
        ReleaseStatement(statement);
    return status;
}

// Moves to the next row and reads it. The end of the rows and any failure give the statement back,
// so a caller that reads to the end has nothing to clean up. One that stops earlier holds the
// statement until it clears it.
template <typename Record>
CStatus CVmRpStoreDb::QueryNext(CStatement& statement, Record* pRecord, int* pFailLine)
{
    // Calling again after the end is allowed and repeats RPS_NO_MORE.
    if (statement.m_pNode == nullptr || !statement.m_pQuery) {
        // Nothing left of an iteration that ended (or never began).
        statement.Clear();
        return CStatus(RPS_NO_MORE);
    }
    CStatus status;
    try {
        statement.m_pQuery->NextRow();
        if (statement.m_pQuery->Eof()) {
            ReleaseStatement(statement);
            return CStatus(RPS_NO_MORE);
        }
        status = ExtractAll(*statement.m_pQuery, pRecord);
        if (!status.Ok())
            *pFailLine = 0;  // ExtractAll logged it
    } catch (const CSQLite3Exception& e) {
        status = ReadError(e);
        *pFailLine = __LINE__;
    }
    // A row that cannot be read ends the iteration; rows behind it are not returned.
    if (!status.Ok())
        ReleaseStatement(statement);
    return status;
}

// The kinds an iteration statement may serve: GetNext of one record kind
// refuses a statement that GetFirst of another kind filled.
namespace {
bool IsCommandOf(int id, std::initializer_list<int> ids)
{
    // Plain search through a short list. Clusters need it because four different queries yield the
    // same kind of record.
    for (int candidate : ids) {
        if (candidate == id)
            return true;
    }
    return false;
}
}  // namespace

// ---------------------------------------------------------------------------
// Extraction
//
// A row is what a file holds, and a damaged file holds anything: a column of
// an unsigned 32-bit field outside that range, or a sector bitmap longer than
// any cluster's, was not written by this library, and the row is refused as
// corrupt rather than cut down to some other value.

namespace {

// The column's value as an unsigned 32-bit field; 0 for a value outside that
// range, whose column is then named in *pBad (unless one was named before).
uint32_t Uint32Column(CSQLite3Query& query, int column, const char* name, const char** pBad)
{
    // Read as a signed 64-bit value so that the range test sees what is stored. A plain cast would
    // turn 4294967296 into 0 and -1 into 4294967295, both of which look like proper values.
    const int64_t value = query.GetInt64Field(column);
    if (value < 0 || value > static_cast<int64_t>(UINT32_MAX)) {
        // The first bad column of a row is the one reported. The caller reads all columns before
        // it looks at the name.
        if (*pBad == nullptr)
            *pBad = name;
        return 0;
    }
    return static_cast<uint32_t>(value);
}

}  // namespace

// Fills a recovery point from the current row, columns in the order of the CREATE TABLE statement.
// Failures are logged here, so the query helpers set their fail line to 0. After a failure the
// record is partly overwritten and must not be used.
CStatus CVmRpStoreDb::ExtractAll(CSQLite3Query& query, CRecoveryPointRecord* pRecord)
{
    CStatus status;
    int failLine = 0;
    try {
        const char* bad = nullptr;
        // Read first, so that the messages below can name the row even when a later column is bad.
        // A 64-bit column needs no range check, since each stored value stands for some unsigned
        // one.
        pRecord->Id = query.GetBigIntField(0);
        pRecord->Level = Uint32Column(query, 1, "Level", &bad);
        pRecord->SeqNum = query.GetBigIntField(2);
        pRecord->PrevSeqNum = query.GetBigIntField(3);
        pRecord->StartJrnlPos.Id = query.GetBigIntField(4);
        pRecord->StartJrnlPos.Offset = Uint32Column(query, 5, "StartJrnlOffset", &bad);
        pRecord->EndJrnlPos.Id = query.GetBigIntField(6);
        pRecord->EndJrnlPos.Offset = Uint32Column(query, 7, "EndJrnlOffset", &bad);
        pRecord->Time = query.GetBigIntField(8);
        pRecord->WastedSize = query.GetBigIntField(9);
        pRecord->Size = query.GetBigIntField(10);
        pRecord->Interval = query.GetBigIntField(11);
        pRecord->State = Uint32Column(query, 12, "State", &bad);
        pRecord->Flags = Uint32Column(query, 13, "Flags", &bad);
        // Checked once, after all columns, so a single test covers the five 32-bit fields.
        if (bad != nullptr) {
            status.Set(RPS_CORRUPT, 0, "Column %s of recovery point row [%llu] is out of range", bad,
                       static_cast<unsigned long long>(pRecord->Id));
            failLine = __LINE__;
        }
    } catch (const CSQLite3Exception& e) {
        status = ReadError(e);
        failLine = __LINE__;
    }
    if (!status.Ok())
        RPS_LOG_FAILURE("ExtractAll", failLine, status, "Failed to extract record fields. RpId [%llu],",
                        static_cast<unsigned long long>(pRecord->Id));
    return status;
}

// The disk counterpart. Sector and cluster sizes are checked for the 32-bit range only; whether
// they make sense is left to the users of the record.
CStatus CVmRpStoreDb::ExtractAll(CSQLite3Query& query, CDiskRecord* pRecord)
{
    CStatus status;
    int failLine = 0;
    try {
        const char* bad = nullptr;
        pRecord->Id = query.GetStringField(0);
        pRecord->SectorSize = Uint32Column(query, 1, "SectorSize", &bad);
        pRecord->ClusterSize = Uint32Column(query, 2, "ClusterSize", &bad);
        pRecord->Flags = Uint32Column(query, 3, "Flags", &bad);
        if (bad != nullptr) {
            status.Set(RPS_CORRUPT, 0, "Column %s of disk row [%s] is out of range", bad, pRecord->Id.c_str());
            failLine = __LINE__;
        }
    } catch (const CSQLite3Exception& e) {
        status = ReadError(e);
        failLine = __LINE__;
    }
    if (!status.Ok())
        RPS_LOG_FAILURE("ExtractAll", failLine, status, "Failed to extract disk record. Disk [%s],",
                        pRecord->Id.c_str());
    return status;
}

// Fills a cluster record. It is the one kind with a fixed array for the disk id and a bitmap of
// limited size, so both are measured against their limits before anything is copied.
CStatus CVmRpStoreDb::ExtractAll(CSQLite3Query& query, CClusterRecord* pRecord)
{
    CStatus status;
    int failLine = 0;
    try {
        pRecord->RpId = query.GetBigIntField(0);
        std::string diskId = query.GetStringField(1);
        // The cluster number is read before the disk id is judged, so the failure message has it
        // in either case.
        pRecord->Id = query.GetBigIntField(2);
        // Refuses an id that does not fit. After that DiskId is an empty string, and the message
        // about the refused id uses the local copy.
        if (!pRecord->SetDiskId(diskId)) {
            status.Set(RPS_CORRUPT, 0, "Disk id [%s] of [%zu] characters is too long for a cluster record",
                       diskId.c_str(), diskId.size());
            failLine = __LINE__;
        } else {
            const char* bad = nullptr;
            pRecord->JrnlPos.Id = query.GetBigIntField(3);
            pRecord->JrnlPos.Offset = Uint32Column(query, 4, "JrnlOffset", &bad);
            pRecord->State = Uint32Column(query, 5, "State", &bad);
            pRecord->Flags = Uint32Column(query, 6, "Flags", &bad);
            int length = 0;
            const unsigned char* bytes = query.GetBlobField(7, &length);
            // An earlier bad column keeps its place in the message. Without the length test an
            // oversized blob would reach FromVector, which is given no other limit here.
            if (bad == nullptr && (length < 0 || static_cast<size_t>(length) > CClusterRecord::MAX_BITMAP_BYTES))
                bad = "BlockBitmap";
            if (bad != nullptr) {
                status.Set(RPS_CORRUPT, 0, "Column %s of cluster row [%llu] is out of range", bad,
                           static_cast<unsigned long long>(pRecord->Id));
                failLine = __LINE__;
            } else {
                // An absent blob is passed as length 0, so the length is never used with a null
                // pointer.
                pRecord->SectorBmp.FromVector(bytes, bytes ? static_cast<size_t>(length) : 0);
            }
        }
    } catch (const CSQLite3Exception& e) {
        status = ReadError(e);
        failLine = __LINE__;
    }
    if (!status.Ok())
        RPS_LOG_FAILURE("ExtractAll", failLine, status,
                        "Failed to extract cluster record. RpId [%llu], Disk [%s], Cluster [%llu],",
                        static_cast<unsigned long long>(pRecord->RpId), pRecord->DiskId,
                        static_cast<unsigned long long>(pRecord->Id));
    return status;
}

// Serves both property tables, as their columns are the same. Values 1 to 3 are signed 64-bit
// numbers that can hold anything, so there is no range to check; name and text lose their stored
// terminator in ReadText.
CStatus CVmRpStoreDb::ExtractAll(CSQLite3Query& query, CPropertyRecord* pRecord)
{
    CStatus status;
    try {
        pRecord->Name = ReadText(query, 0);
        pRecord->Value1 = query.GetInt64Field(1);
        pRecord->Value2 = query.GetInt64Field(2);
        pRecord->Value3 = query.GetInt64Field(3);
        pRecord->Value4 = ReadText(query, 4);
    } catch (const CSQLite3Exception& e) {
        status = ReadError(e);
        RPS_LOG_FAILURE("ExtractAll", __LINE__, status, "Failed to extract property record. Name [%s],",
                        pRecord->Name.c_str());
    }
    return status;
}

// Reads a configuration and compares its length column with the blob, which tells a row that was
// cut or altered from a whole one.
CStatus CVmRpStoreDb::ExtractAll(CSQLite3Query& query, CVMConfigRecord* pRecord)
{
    CStatus status;
    int failLine = 0;
    try {
        pRecord->SeqNum = query.GetBigIntField(0);
        pRecord->Size = static_cast<uint32_t>(query.GetInt64Field(1));
        int length = 0;
        const unsigned char* bytes = query.GetBlobField(2, &length);
        if (static_cast<uint64_t>(length) != pRecord->Size) {
            // Insert stores exactly Size bytes; any other length means the row
            // was not written by this library and cannot be trusted.
            status.Set(RPS_CORRUPT, 0, "VMConfig blob holds [%d] bytes, its Size is [%u]", length, pRecord->Size);
            failLine = __LINE__;
        } else {
            // An empty configuration may come back as a null pointer; both ends of the range are
            // then null and Data becomes empty.
            pRecord->Data.assign(reinterpret_cast<const char*>(bytes),
                                 reinterpret_cast<const char*>(bytes) + (bytes ? length : 0));
            pRecord->Flags = static_cast<uint32_t>(query.GetInt64Field(3));
        }
    } catch (const CSQLite3Exception& e) {
        status = ReadError(e);
        failLine = __LINE__;
    }
    if (!status.Ok())
        RPS_LOG_FAILURE("ExtractAll", failLine, status, "Failed to extract VMconfig record. Sequence Number [%llu],",
                        static_cast<unsigned long long>(pRecord->SeqNum));
    return status;
}

// ---------------------------------------------------------------------------
// Recovery point records

CStatus CVmRpStoreDb::Insert(const CRecoveryPointRecord* pRecord)
{
    CStatus status;
    int failLine = 0;
    // The pattern of the record methods: a null argument first, then the state, then the work,
    // with one failure log at the end that names the record. Inserting an Id that exists already
    // fails, because it is the primary key.
    if (pRecord == nullptr) {
        status.Set(RPS_INVALID);
        failLine = __LINE__;
    } else if (!IsOk()) {
        status.Set(RPS_INVALID_STATE);
        failLine = __LINE__;
    } else {
        CCounter counter;
        Counters()->Start(counter);
        // The 64-bit fields go through AsInteger. The 32-bit ones are widened, so they are stored
        // as positive numbers and pass Uint32Column on reading. The change lands in the open
        // transaction and is lost if that is rolled back.
        status = ExecWrite(
            SQL_INSERT_RP,
            [pRecord](CSQLite3Statement& s) {
                s.Bind(1, AsInteger(pRecord->Id));
                s.Bind(2, static_cast<int64_t>(pRecord->Level));
                s.Bind(3, AsInteger(pRecord->SeqNum));
                s.Bind(4, AsInteger(pRecord->PrevSeqNum));
                s.Bind(5, AsInteger(pRecord->StartJrnlPos.Id));
                s.Bind(6, static_cast<int64_t>(pRecord->StartJrnlPos.Offset));
                s.Bind(7, AsInteger(pRecord->EndJrnlPos.Id));
                s.Bind(8, static_cast<int64_t>(pRecord->EndJrnlPos.Offset));
                s.Bind(9, AsInteger(pRecord->WastedSize));
                s.Bind(10, AsInteger(pRecord->Size));
                s.Bind(11, AsInteger(pRecord->Time));
                s.Bind(12, AsInteger(pRecord->Interval));
                s.Bind(13, static_cast<int64_t>(pRecord->State));
                s.Bind(14, static_cast<int64_t>(pRecord->Flags));
            },
            nullptr, &failLine);
        if (status.Ok())
            Counters()->Stop(CCounters::DB_INSERT_RP, counter);
    }
    if (!status.Ok())
        RPS_LOG_FAILURE("Insert", failLine, status, "Failed to insert RP record. RpId [%llu], Level [%d],",
                        static_cast<unsigned long long>(pRecord ? pRecord->Id : 0),
                        pRecord ? static_cast<int>(pRecord->Level) : 0);
    return status;
}

// Looks up the row with pRecord->Id and fills the rest of the same record. A missing row gives
// RPS_NOT_FOUND without a failure log, as callers may well ask for an RP that is not there.
CStatus CVmRpStoreDb::Get(CRecoveryPointRecord* pRecord)
{
    CStatus status;
    int failLine = 0;
    if (pRecord == nullptr) {
        status.Set(RPS_INVALID);
        failLine = __LINE__;
    } else if (!IsOk()) {
        status.Set(RPS_INVALID_STATE);
        failLine = __LINE__;
    } else {
        CCounter counter;
        Counters()->Start(counter);
        bool noRow = false;
        // The record is both key and result, so the key is copied before the row is written over
        // it.
        uint64_t id = pRecord->Id;
        status = QueryOne(
            SQL_GET_RP, [id](CSQLite3Statement& s) { s.Bind(1, AsInteger(id)); }, pRecord, &noRow, &failLine);
        if (status.Ok() && noRow)
            return CStatus(RPS_NOT_FOUND);
        if (status.Ok())
            Counters()->Stop(CCounters::DB_GET_RP, counter);
    }
    // A fail line of 0 means ExtractAll has logged the failure; logging it here again would report
    // one failure twice.
    if (!status.Ok() && failLine != 0)
        RPS_LOG_FAILURE("Get", failLine, status, "Failed to get RP record. RpId [%llu],",
                        static_cast<unsigned long long>(pRecord ? pRecord->Id : 0));
    return status;
}

// Writes the changeable columns of the row with this Id. PrevSeqNum and the start position in the
// journal are not among them: changes made to those fields of the record are not stored. An Id
// without a row changes nothing and still returns Ok.
CStatus CVmRpStoreDb::Update(const CRecoveryPointRecord* pRecord)
{
    CStatus status;
    int failLine = 0;
    if (pRecord == nullptr) {
        status.Set(RPS_INVALID);
        failLine = __LINE__;
    } else if (!IsOk()) {
        status.Set(RPS_INVALID_STATE);
        failLine = __LINE__;
    } else {
        CCounter counter;
        Counters()->Start(counter);
        status = ExecWrite(
            SQL_UPDATE_RP,
            [pRecord](CSQLite3Statement& s) {
                // The parameters are numbered for the UPDATE statement, not as in Insert: Level is
                // 1 here, and the key comes last as 11.
                s.Bind(1, static_cast<int64_t>(pRecord->Level));
                s.Bind(2, AsInteger(pRecord->SeqNum));
                s.Bind(3, AsInteger(pRecord->EndJrnlPos.Id));
                s.Bind(4, static_cast<int64_t>(pRecord->EndJrnlPos.Offset));
                s.Bind(5, AsInteger(pRecord->WastedSize));
                s.Bind(6, AsInteger(pRecord->Size));
                s.Bind(7, AsInteger(pRecord->Time));
                s.Bind(8, AsInteger(pRecord->Interval));
                s.Bind(9, static_cast<int64_t>(pRecord->State));
                s.Bind(10, static_cast<int64_t>(pRecord->Flags));
                s.Bind(11, AsInteger(pRecord->Id));
            },
            nullptr, &failLine);
        if (status.Ok())
            Counters()->Stop(CCounters::DB_UPDATE_RP, counter);
    }
    if (!status.Ok())
        RPS_LOG_FAILURE("Update", failLine, status, "Failed to update RP record. RpId [%llu],",
                        static_cast<unsigned long long>(pRecord ? pRecord->Id : 0));
    return status;
}

// Deletes one recovery point, or all of them when pRecord is null, so a null pointer passed by
// accident empties the table. The cluster rows of the RP are not touched; they have a Delete of
// their own.
CStatus CVmRpStoreDb::Delete(const CRecoveryPointRecord* pRecord)
{
    CStatus status;
    int failLine = 0;
    if (!IsOk()) {
        status.Set(RPS_INVALID_STATE);
        failLine = __LINE__;
    } else {
        CCounter counter;
        Counters()->Start(counter);
        if (pRecord == nullptr)
            status = ExecWrite(SQL_DELETE_ALL_RPS, [](CSQLite3Statement&) {}, nullptr, &failLine);
        else
            status = ExecWrite(
                SQL_DELETE_RP, [pRecord](CSQLite3Statement& s) { s.Bind(1, AsInteger(pRecord->Id)); }, nullptr,
                &failLine);
        if (status.Ok())
            Counters()->Stop(CCounters::DB_DELETE_RP, counter);
    }
    if (!status.Ok())
        RPS_LOG_FAILURE("Delete", failLine, status, "Failed to delete RP record. RpId [%llu],",
                        static_cast<unsigned long long>(pRecord ? pRecord->Id : 0));
    return status;
}

// Starts an iteration over all recovery points. The query has no ORDER BY, so callers must not
// count on an order. RPS_NO_MORE means the table is empty and is not logged.
CStatus CVmRpStoreDb::GetFirst(CStatement& statement, CRecoveryPointRecord* pRecord)
{
    CStatus status;
    int failLine = 0;
    // Ends an earlier iteration of this statement object even when the checks below refuse the
    // call.
    statement.Clear();
    if (pRecord == nullptr) {
        status.Set(RPS_INVALID);
        failLine = __LINE__;
    } else if (!IsOk()) {
        status.Set(RPS_INVALID_STATE);
        failLine = __LINE__;
    } else {
        CCounter counter;
        Counters()->Start(counter);
        status = QueryFirst(statement, SQL_GET_ALL_RPS, [](CSQLite3Statement&) {}, pRecord, &failLine);
        if (status.GetCode() == RPS_NO_MORE)
            return status;
        if (status.Ok())
            Counters()->Stop(CCounters::DB_GETFIRST_RP, counter);
    }
    if (!status.Ok() && failLine != 0)
        RPS_LOG_FAILURE("GetFirst", failLine, status, "Failed to get first record from RecoveryPoints table.");
    return status;
}

// Continues what GetFirst for recovery points began. A statement filled by another kind's GetFirst
// is refused: its columns would be read as recovery point fields.
CStatus CVmRpStoreDb::GetNext(CStatement& statement, CRecoveryPointRecord* pRecord)
{
    CStatus status;
    int failLine = 0;
    if (pRecord == nullptr) {
        status.Set(RPS_INVALID);
        failLine = __LINE__;
    } else if (!IsOk()) {
        status.Set(RPS_INVALID_STATE);
        failLine = __LINE__;
    } else if (statement.m_pNode && !IsCommandOf(statement.m_pNode->Id, {SQL_GET_ALL_RPS})) {
        status.Set(RPS_INVALID);
        failLine = __LINE__;
    } else {
        CCounter counter;
        Counters()->Start(counter);
        status = QueryNext(statement, pRecord, &failLine);
        if (status.GetCode() == RPS_NO_MORE)
            return status;
        if (status.Ok())
            Counters()->Stop(CCounters::DB_GETNEXT_RP, counter);
    }
    if (!status.Ok() && failLine != 0)
        RPS_LOG_FAILURE("GetNext", failLine, status, "Failed to get next record from RecoveryPoints table.");
    return status;
}

// ---------------------------------------------------------------------------
// Disk records

CStatus CVmRpStoreDb::Insert(const CDiskRecord* pRecord)
{
    CStatus status;
    int failLine = 0;
    // Stores a disk under its text id, which is the primary key, so the same id cannot be inserted
    // twice.
    if (pRecord == nullptr) {
        status.Set(RPS_INVALID);
        failLine = __LINE__;
    } else if (!IsOk()) {
        status.Set(RPS_INVALID_STATE);
        failLine = __LINE__;
    } else {
        CCounter counter;
        Counters()->Start(counter);
        status = ExecWrite(
            SQL_INSERT_DISK,
            [pRecord](CSQLite3Statement& s) {
                // Bound with the terminator, in the same form that Get, Update and Delete use for
                // the key.
                BindText(s, 1, pRecord->Id);
                s.Bind(2, static_cast<int64_t>(pRecord->SectorSize));
                s.Bind(3, static_cast<int64_t>(pRecord->ClusterSize));
                s.Bind(4, static_cast<int64_t>(pRecord->Flags));
            },
            nullptr, &failLine);
        if (status.Ok())
            Counters()->Stop(CCounters::DB_INSERT_DISK, counter);
    }
    if (!status.Ok())
        RPS_LOG_FAILURE("Insert", failLine, status,
                        "Failed to insert disk record. Disk [%s], SectorSize [%u], ClusterSize [%u],",
                        pRecord ? pRecord->Id.c_str() : "", pRecord ? pRecord->SectorSize : 0,
                        pRecord ? pRecord->ClusterSize : 0);
    return status;
}

// Looks up the disk named by pRecord->Id and fills in its sizes and flags; RPS_NOT_FOUND when
// there is none.
CStatus CVmRpStoreDb::Get(CDiskRecord* pRecord)
{
    CStatus status;
    int failLine = 0;
    if (pRecord == nullptr) {
        status.Set(RPS_INVALID);
        failLine = __LINE__;
    } else if (!IsOk()) {
        status.Set(RPS_INVALID_STATE);
        failLine = __LINE__;
    } else {
        CCounter counter;
        Counters()->Start(counter);
        bool noRow = false;
        // A copy of the text, so that the bound buffer stays as it is while ExtractAll overwrites
        // pRecord->Id in the middle of the query.
        std::string id = pRecord->Id;
        status = QueryOne(
            SQL_GET_DISK, [&id](CSQLite3Statement& s) { BindText(s, 1, id); }, pRecord, &noRow, &failLine);
        if (status.Ok() && noRow)
            return CStatus(RPS_NOT_FOUND);
        if (status.Ok())
            Counters()->Stop(CCounters::DB_GET_DISK, counter);
    }
    if (!status.Ok() && failLine != 0)
        RPS_LOG_FAILURE("Get", failLine, status, "Failed to get disk record. Disk [%s],",
                        pRecord ? pRecord->Id.c_str() : "");
    return status;
}

// Stores the flags alone. SectorSize and ClusterSize are fixed when the disk is inserted, and
// other values in the record are ignored here. An unknown disk changes nothing and returns Ok.
CStatus CVmRpStoreDb::Update(const CDiskRecord* pRecord)
{
    CStatus status;
    int failLine = 0;
    if (pRecord == nullptr) {
        status.Set(RPS_INVALID);
        failLine = __LINE__;
    } else if (!IsOk()) {
        status.Set(RPS_INVALID_STATE);
        failLine = __LINE__;
    } else {
        CCounter counter;
        Counters()->Start(counter);
        status = ExecWrite(
            SQL_UPDATE_DISK,
            [pRecord](CSQLite3Statement& s) {
                s.Bind(1, static_cast<int64_t>(pRecord->Flags));
                BindText(s, 2, pRecord->Id);
            },
            nullptr, &failLine);
        if (status.Ok())
            Counters()->Stop(CCounters::DB_UPDATE_DISK, counter);
    }
    if (!status.Ok())
        RPS_LOG_FAILURE("Update", failLine, status, "Failed to update disk record. Disk [%s],",
                        pRecord ? pRecord->Id.c_str() : "");
    return status;
}

// Null deletes all disks, as for recovery points. Cluster rows that name the disk stay.
CStatus CVmRpStoreDb::Delete(const CDiskRecord* pRecord)
{
    CStatus status;
    int failLine = 0;
    if (!IsOk()) {
        status.Set(RPS_INVALID_STATE);
        failLine = __LINE__;
    } else {
        CCounter counter;
        Counters()->Start(counter);
        if (pRecord == nullptr)
            status = ExecWrite(SQL_DELETE_ALL_DISKS, [](CSQLite3Statement&) {}, nullptr, &failLine);
        else
            status = ExecWrite(
                SQL_DELETE_DISK, [pRecord](CSQLite3Statement& s) { BindText(s, 1, pRecord->Id); }, nullptr,
                &failLine);
        if (status.Ok())
            Counters()->Stop(CCounters::DB_DELETE_DISK, counter);
    }
    if (!status.Ok())
        RPS_LOG_FAILURE("Delete", failLine, status, "Failed to delete disk record. Disk [%s],",
                        pRecord ? pRecord->Id.c_str() : "");
    return status;
}

// Starts an iteration over all disks, in no promised order. The first record is returned by this
// call already, so a loop handles it before calling GetNext.
CStatus CVmRpStoreDb::GetFirst(CStatement& statement, CDiskRecord* pRecord)
{
    CStatus status;
    int failLine = 0;
    statement.Clear();
    if (pRecord == nullptr) {
        status.Set(RPS_INVALID);
        failLine = __LINE__;
    } else if (!IsOk()) {
        status.Set(RPS_INVALID_STATE);
        failLine = __LINE__;
    } else {
        CCounter counter;
        Counters()->Start(counter);
        status = QueryFirst(statement, SQL_GET_ALL_DISKS, [](CSQLite3Statement&) {}, pRecord, &failLine);
        if (status.GetCode() == RPS_NO_MORE)
            return status;
        if (status.Ok())
            Counters()->Stop(CCounters::DB_GETFIRST_DISK, counter);
    }
    if (!status.Ok() && failLine != 0)
        RPS_LOG_FAILURE("GetFirst", failLine, status, "Failed to get first disk record.");
    return status;
}

// Accepts only a statement that runs the query for all disks, or an empty one, which gives
// RPS_NO_MORE.
CStatus CVmRpStoreDb::GetNext(CStatement& statement, CDiskRecord* pRecord)
{
    CStatus status;
    int failLine = 0;
    if (pRecord == nullptr) {
        status.Set(RPS_INVALID);
        failLine = __LINE__;
    } else if (!IsOk()) {
        status.Set(RPS_INVALID_STATE);
        failLine = __LINE__;
    } else if (statement.m_pNode && !IsCommandOf(statement.m_pNode->Id, {SQL_GET_ALL_DISKS})) {
        status.Set(RPS_INVALID);
        failLine = __LINE__;
    } else {
        CCounter counter;
        Counters()->Start(counter);
        status = QueryNext(statement, pRecord, &failLine);
        if (status.GetCode() == RPS_NO_MORE)
            return status;
        if (status.Ok())
            Counters()->Stop(CCounters::DB_GETNEXT_DISK, counter);
    }
    if (!status.Ok() && failLine != 0)
        RPS_LOG_FAILURE("GetNext", failLine, status, "Failed to get next disk record.");
    return status;
}

// ---------------------------------------------------------------------------
// Cluster records

namespace {
// A cluster record's DiskId must be zero-terminated within its 40 bytes.
bool HasValidDiskId(const CClusterRecord* pRecord)
{
    // Looks at no byte beyond the array, so it also works on a record whose DiskId was never set.
    // The methods below treat DiskId as a C string and need this checked first.
    return std::memchr(pRecord->DiskId, '\0', sizeof(pRecord->DiskId)) != nullptr;
}
}  // namespace

CStatus CVmRpStoreDb::Insert(const CClusterRecord* pRecord)
{
    CStatus status;
    int failLine = 0;
    // The order matters: the null test has to come before the look into the record.
    if (pRecord == nullptr || !HasValidDiskId(pRecord)) {
        status.Set(RPS_INVALID);
        failLine = __LINE__;
    } else if (!IsOk()) {
        status.Set(RPS_INVALID_STATE);
        failLine = __LINE__;
    } else {
        CCounter counter;
        Counters()->Start(counter);
        // Lives until ExecWrite has returned, so the bytes bound by the lambda exist for as long
        // as the statement runs.
        std::vector<uint8_t> bitmap;
        pRecord->SectorBmp.ToVector(&bitmap);
        status = ExecWrite(
            SQL_INSERT_CLUSTER,
            [pRecord, &bitmap](CSQLite3Statement& s) {
                // RpId, DiskId and Id together are the primary key: a cluster has at most one row
                // per RP and disk, and a second insert for it fails.
                s.Bind(1, AsInteger(pRecord->RpId));
                BindText(s, 2, pRecord->DiskId);
                s.Bind(3, AsInteger(pRecord->Id));
                s.Bind(4, AsInteger(pRecord->JrnlPos.Id));
                s.Bind(5, static_cast<int64_t>(pRecord->JrnlPos.Offset));
                s.Bind(6, static_cast<int64_t>(pRecord->State));
                s.Bind(7, static_cast<int64_t>(pRecord->Flags));
                s.Bind(8, bitmap.data(), static_cast<int>(bitmap.size()));
            },
            nullptr, &failLine);
        if (status.Ok())
            Counters()->Stop(CCounters::DB_INSERT_CLUSTER, counter);
    }
    if (!status.Ok())
        RPS_LOG_FAILURE("Insert", failLine, status,
                        "Failed to insert cluster record. RpId [%llu], Disk [%.39s], Cluster [%llu],",
                        static_cast<unsigned long long>(pRecord ? pRecord->RpId : 0), pRecord ? pRecord->DiskId : "",
                        static_cast<unsigned long long>(pRecord ? pRecord->Id : 0));
    return status;
}

// Looks up one cluster by RpId, DiskId and Id, all taken from the record that is then filled. The
// value that stands for all clusters in Delete has no special meaning here and is looked up like
// any other number.
CStatus CVmRpStoreDb::Get(CClusterRecord* pRecord)
{
    CStatus status;
    int failLine = 0;
    if (pRecord == nullptr || !HasValidDiskId(pRecord)) {
        status.Set(RPS_INVALID);
        failLine = __LINE__;
    } else if (!IsOk()) {
        status.Set(RPS_INVALID_STATE);
        failLine = __LINE__;
    } else {
        CCounter counter;
        Counters()->Start(counter);
        bool noRow = false;
        // All three key fields are copied, because ExtractAll writes to them while the query is
        // still open.
        uint64_t rpId = pRecord->RpId;
        uint64_t id = pRecord->Id;
        std::string diskId = pRecord->DiskId;
        status = QueryOne(
            SQL_GET_CLUSTER,
            [rpId, id, &diskId](CSQLite3Statement& s) {
                s.Bind(1, AsInteger(rpId));
                BindText(s, 2, diskId);
                s.Bind(3, AsInteger(id));
            },
            pRecord, &noRow, &failLine);
        if (status.Ok() && noRow)
            return CStatus(RPS_NOT_FOUND);
        if (status.Ok())
            Counters()->Stop(CCounters::DB_GET_CLUSTER, counter);
    }
    if (!status.Ok() && failLine != 0)
        RPS_LOG_FAILURE("Get", failLine, status,
                        "Failed to get cluster record. RpId [%llu], Disk [%.39s], Cluster [%llu],",
                        static_cast<unsigned long long>(pRecord ? pRecord->RpId : 0), pRecord ? pRecord->DiskId : "",
                        static_cast<unsigned long long>(pRecord ? pRecord->Id : 0));
    return status;
}

// Replaces position, state, flags and bitmap of one cluster row. The key fields only select the
// row, so a cluster cannot be moved to another RP this way. No matching row is not reported.
CStatus CVmRpStoreDb::Update(const CClusterRecord* pRecord)
{
    CStatus status;
    int failLine = 0;
    if (pRecord == nullptr || !HasValidDiskId(pRecord)) {
        status.Set(RPS_INVALID);
        failLine = __LINE__;
    } else if (!IsOk()) {
        status.Set(RPS_INVALID_STATE);
        failLine = __LINE__;
    } else {
        CCounter counter;
        Counters()->Start(counter);
        std::vector<uint8_t> bitmap;
        pRecord->SectorBmp.ToVector(&bitmap);
        status = ExecWrite(
            SQL_UPDATE_CLUSTER,
            [pRecord, &bitmap](CSQLite3Statement& s) {
                s.Bind(1, AsInteger(pRecord->JrnlPos.Id));
                s.Bind(2, static_cast<int64_t>(pRecord->JrnlPos.Offset));
                s.Bind(3, static_cast<int64_t>(pRecord->State));
                s.Bind(4, static_cast<int64_t>(pRecord->Flags));
                s.Bind(5, bitmap.data(), static_cast<int>(bitmap.size()));
                // The key follows the five new values, as the WHERE clause stands at the end of
                // the statement.
                s.Bind(6, AsInteger(pRecord->RpId));
                BindText(s, 7, pRecord->DiskId);
                s.Bind(8, AsInteger(pRecord->Id));
            },
            nullptr, &failLine);
        if (status.Ok())
            Counters()->Stop(CCounters::DB_UPDATE_CLUSTER, counter);
    }
    if (!status.Ok())
        RPS_LOG_FAILURE("Update", failLine, status,
                        "Failed to update cluster record. RpId [%llu], Disk [%.39s], Cluster [%llu],",
                        static_cast<unsigned long long>(pRecord ? pRecord->RpId : 0), pRecord ? pRecord->DiskId : "",
                        static_cast<unsigned long long>(pRecord ? pRecord->Id : 0));
    return status;
}

// How much is deleted depends on how much of the key is given: a null record deletes all clusters,
// an empty DiskId those of the RP, an Id of all ones those of the RP's disk, and a full key a
// single row. A record left half filled therefore deletes more, not less.
CStatus CVmRpStoreDb::Delete(const CClusterRecord* pRecord)
{
    CStatus status;
    int failLine = 0;
    // Null is allowed here, unlike in the other cluster methods, so only a record that exists has
    // its DiskId checked.
    if (pRecord != nullptr && !HasValidDiskId(pRecord)) {
        status.Set(RPS_INVALID);
        failLine = __LINE__;
    } else if (!IsOk()) {
        status.Set(RPS_INVALID_STATE);
        failLine = __LINE__;
    } else {
        CCounter counter;
        Counters()->Start(counter);
        if (pRecord == nullptr) {
            status = ExecWrite(SQL_DELETE_ALL_CLUSTERS, [](CSQLite3Statement&) {}, nullptr, &failLine);
        } else if (pRecord->DiskId[0] == '\0') {
            // Tested before the Id: with an empty DiskId the Id is ignored, whatever it holds.
            status = ExecWrite(
                SQL_DELETE_RP_CLUSTERS, [pRecord](CSQLite3Statement& s) { s.Bind(1, AsInteger(pRecord->RpId)); },
                nullptr, &failLine);
        } else if (pRecord->Id == ALL_ONES) {
            // Follows the convention of GetFirst, where the same value asks for all clusters of a
            // disk.
            status = ExecWrite(
                SQL_DELETE_RP_DISK_CLUSTERS,
                [pRecord](CSQLite3Statement& s) {
                    s.Bind(1, AsInteger(pRecord->RpId));
                    BindText(s, 2, pRecord->DiskId);
                },
                nullptr, &failLine);
        } else {
            // The full key. It matches at most one row, and none is not an error.
            status = ExecWrite(
                SQL_DELETE_CLUSTER,
                [pRecord](CSQLite3Statement& s) {
                    s.Bind(1, AsInteger(pRecord->RpId));
                    BindText(s, 2, pRecord->DiskId);
                    s.Bind(3, AsInteger(pRecord->Id));
                },
                nullptr, &failLine);
        }
        if (status.Ok())
            Counters()->Stop(CCounters::DB_DELETE_CLUSTER, counter);
    }
    if (!status.Ok()) {
        if (pRecord == nullptr)
            RPS_LOG_FAILURE("Delete", failLine, status, "Failed to delete all cluster records.");
        else
            RPS_LOG_FAILURE("Delete", failLine, status,
                            "Failed to delete cluster record. RpId [%llu], Disk [%.39s], Cluster [%llu],",
                            static_cast<unsigned long long>(pRecord->RpId), pRecord->DiskId,
                            static_cast<unsigned long long>(pRecord->Id));
    }
    return status;
}

// Starts an iteration over the clusters of an RP, narrowed by what the arguments give: an empty
// diskId takes all disks, first equal to all ones takes the whole disk and ignores last, and
// anything else is the range from first to last with both ends included. There is one query for
// each case, and GetNext accepts all of them.
CStatus CVmRpStoreDb::GetFirst(CStatement& statement, uint64_t rpId, const std::string& diskId, uint64_t first,
                               uint64_t last, CClusterRecord* pRecord)
{
    CStatus status;
    int failLine = 0;
    statement.Clear();
    // No stored cluster can have such a long id, since SetDiskId refuses it. The caller gets an
    // error instead of an empty result that looks like an answer.
    if (pRecord == nullptr || diskId.size() > CClusterRecord::MAX_DISK_ID_LENGTH) {
        status.Set(RPS_INVALID);
        failLine = __LINE__;
    } else if (!IsOk()) {
        status.Set(RPS_INVALID_STATE);
        failLine = __LINE__;
    } else {
        CCounter counter;
        Counters()->Start(counter);
        if (diskId.empty()) {
            status = QueryFirst(
                statement, SQL_GET_RP_CLUSTERS, [rpId](CSQLite3Statement& s) { s.Bind(1, AsInteger(rpId)); },
                pRecord, &failLine);
        } else if (first == ALL_ONES) {
            status = QueryFirst(
                statement, SQL_GET_RP_DISK_CLUSTERS,
                [rpId, &diskId](CSQLite3Statement& s) {
                    s.Bind(1, AsInteger(rpId));
                    BindText(s, 2, diskId);
                },
                pRecord, &failLine);
        } else {
            // Cluster numbers are unsigned like sequence numbers. A range on
            // one side of 2^63 (every range of a disk's real extent) is one
            // signed range; one that crosses it takes the two-range query.
            const SignedRanges ranges = ToSignedRanges(first, last);
            // One range or none. For 10 to 20 it binds [10, 20]. When first is above last both
            // slots are still [1, 0], the query matches nothing and the result is RPS_NO_MORE.
            if (ranges.Count < 2) {
                status = QueryFirst(
                    statement, SQL_GET_RP_DISK_CLUSTER_RANGE,
                    [rpId, &diskId, &ranges](CSQLite3Statement& s) {
                        s.Bind(1, AsInteger(rpId));
                        BindText(s, 2, diskId);
                        s.Bind(3, ranges.First[0]);
                        s.Bind(4, ranges.Last[0]);
                    },
                    pRecord, &failLine);
            } else {
                // For a range from 2^63 - 2 to 2^63 + 1 this binds [2^63 - 2, 2^63 - 1] and
                // [-2^63, -2^63 + 1]. A single BETWEEN would have its low end above its high end
                // and find nothing.
                status = QueryFirst(
                    statement, SQL_GET_RP_DISK_CLUSTER_RANGES,
                    [rpId, &diskId, &ranges](CSQLite3Statement& s) {
                        s.Bind(1, AsInteger(rpId));
                        BindText(s, 2, diskId);
                        s.Bind(3, ranges.First[0]);
                        s.Bind(4, ranges.Last[0]);
                        s.Bind(5, ranges.First[1]);
                        s.Bind(6, ranges.Last[1]);
                    },
                    pRecord, &failLine);
            }
        }
        if (status.GetCode() == RPS_NO_MORE)
            return status;
        if (status.Ok())
            Counters()->Stop(CCounters::DB_GETFIRST_CLUSTER, counter);
    }
    if (!status.Ok() && failLine != 0)
        RPS_LOG_FAILURE("GetFirst", failLine, status, "Failed to get first cluster record. RpId [%llu], Disk [%s],",
                        static_cast<unsigned long long>(rpId), diskId.c_str());
    return status;
}

CStatus CVmRpStoreDb::GetFirst(CStatement& statement, uint64_t rpId, const std::string& diskId,
                               CClusterRecord* pRecord)
{
    // All ones as first selects the query for the whole disk; last is not looked at in that case.
    return GetFirst(statement, rpId, diskId, ALL_ONES, ALL_ONES, pRecord);
}

CStatus CVmRpStoreDb::GetFirst(CStatement& statement, uint64_t rpId, CClusterRecord* pRecord)
{
    // The empty disk id selects the clusters of all disks of the RP.
    return GetFirst(statement, rpId, std::string(), ALL_ONES, ALL_ONES, pRecord);
}

// Serves each of the four cluster queries, because they return the same columns. Which rows follow
// was settled by GetFirst.
CStatus CVmRpStoreDb::GetNext(CStatement& statement, CClusterRecord* pRecord)
{
    CStatus status;
    int failLine = 0;
    if (pRecord == nullptr) {
        status.Set(RPS_INVALID);
        failLine = __LINE__;
    } else if (!IsOk()) {
        status.Set(RPS_INVALID_STATE);
        failLine = __LINE__;
    } else if (statement.m_pNode &&
               !IsCommandOf(statement.m_pNode->Id,
                            {SQL_GET_RP_CLUSTERS, SQL_GET_RP_DISK_CLUSTERS, SQL_GET_RP_DISK_CLUSTER_RANGE,
                             SQL_GET_RP_DISK_CLUSTER_RANGES})) {
        status.Set(RPS_INVALID);
        failLine = __LINE__;
    } else {
        CCounter counter;
        Counters()->Start(counter);
        status = QueryNext(statement, pRecord, &failLine);
        if (status.GetCode() == RPS_NO_MORE)
            return status;
        if (status.Ok())
            Counters()->Stop(CCounters::DB_GETNEXT_CLUSTER, counter);
    }
    if (!status.Ok() && failLine != 0)
        RPS_LOG_FAILURE("GetNext", failLine, status, "Failed to get next cluster record.");
    return status;
}

// ---------------------------------------------------------------------------
// Property records: the store's own (Properties) and the callers'
// (VmProperties), one set of operations over either table

CStatus CVmRpStoreDb::InsertProperty(const PropertyTable& table, const CPropertyRecord* pRecord)
{
    CStatus status;
    int failLine = 0;
    // The table argument decides where the row goes; the checks and the steps are the same for
    // both. A name that is already there makes the insert fail, whereas UpdateProperty handles
    // both cases.
    if (pRecord == nullptr) {
        status.Set(RPS_INVALID);
        failLine = __LINE__;
    } else if (!IsOk()) {
        status.Set(RPS_INVALID_STATE);
        failLine = __LINE__;
    } else {
        CCounter counter;
        Counters()->Start(counter);
        status = ExecWrite(
            table.Insert,
            [pRecord](CSQLite3Statement& s) {
                BindText(s, 1, pRecord->Name);
                s.Bind(2, pRecord->Value1);
                s.Bind(3, pRecord->Value2);
                s.Bind(4, pRecord->Value3);
                BindText(s, 5, pRecord->Value4);
            },
            nullptr, &failLine);
        if (status.Ok())
            Counters()->Stop(CCounters::DB_INSERT_PROP, counter);
    }
    if (!status.Ok())
        RPS_LOG_FAILURE("Insert", failLine, status,
                        "Failed to insert %s record. Name [%s], Value1 [%llu], Value2 [%llu], Value3 [%llu], "
                        "Value4 [%s],",
                        table.What, pRecord ? pRecord->Name.c_str() : "",
                        static_cast<unsigned long long>(pRecord ? pRecord->Value1 : 0),
                        static_cast<unsigned long long>(pRecord ? pRecord->Value2 : 0),
                        static_cast<unsigned long long>(pRecord ? pRecord->Value3 : 0),
                        pRecord ? pRecord->Value4.c_str() : "");
    return status;
}

// Looks up a property by the name in the record. A missing name gives RPS_NOT_FOUND without a
// failure log, so it can be used to ask whether a property was ever set.
CStatus CVmRpStoreDb::GetProperty(const PropertyTable& table, CPropertyRecord* pRecord)
{
    CStatus status;
    int failLine = 0;
    if (pRecord == nullptr) {
        status.Set(RPS_INVALID);
        failLine = __LINE__;
    } else if (!IsOk()) {
        status.Set(RPS_INVALID_STATE);
        failLine = __LINE__;
    } else {
        CCounter counter;
        Counters()->Start(counter);
        bool noRow = false;
        // Copied because ExtractAll assigns to pRecord->Name while the bound text is still in use.
        std::string name = pRecord->Name;
        status = QueryOne(
            table.Get, [&name](CSQLite3Statement& s) { BindText(s, 1, name); }, pRecord, &noRow, &failLine);
        if (status.Ok() && noRow)
            return CStatus(RPS_NOT_FOUND);
        if (status.Ok())
            Counters()->Stop(CCounters::DB_GET_PROP, counter);
    }
    if (!status.Ok() && failLine != 0)
        RPS_LOG_FAILURE("Get", failLine, status, "Failed to get %s record. Name [%s],", table.What,
                        pRecord ? pRecord->Name.c_str() : "");
    return status;
}

// Sets a property whether or not it exists: an UPDATE first, and an INSERT when that matched no
// row. The other record kinds have no such fallback.
CStatus CVmRpStoreDb::UpdateProperty(const PropertyTable& table, const CPropertyRecord* pRecord)
{
    CStatus status;
    int failLine = 0;
    if (pRecord == nullptr) {
        status.Set(RPS_INVALID);
        failLine = __LINE__;
    } else if (!IsOk()) {
        status.Set(RPS_INVALID_STATE);
        failLine = __LINE__;
    } else {
        CCounter counter;
        Counters()->Start(counter);
        // Counts matched rows. SQLite counts a row even when the new values equal the old ones, so
        // 0 means the name is not there, and the insert below cannot meet a duplicate.
        int changes = 0;
        status = ExecWrite(
            table.Update,
            [pRecord](CSQLite3Statement& s) {
                // The name is the last parameter here and the first in the insert below, following
                // the two statements.
                s.Bind(1, pRecord->Value1);
                s.Bind(2, pRecord->Value2);
                s.Bind(3, pRecord->Value3);
                BindText(s, 4, pRecord->Value4);
                BindText(s, 5, pRecord->Name);
            },
            &changes, &failLine);
        // Setting a property that was never stored inserts it: an update
        // that changed no row would otherwise lose the value silently.
        if (status.Ok() && changes == 0)
            status = ExecWrite(
                table.Insert,
                [pRecord](CSQLite3Statement& s) {
                    BindText(s, 1, pRecord->Name);
                    s.Bind(2, pRecord->Value1);
                    s.Bind(3, pRecord->Value2);
                    s.Bind(4, pRecord->Value3);
                    BindText(s, 5, pRecord->Value4);
                },
                nullptr, &failLine);
        if (status.Ok())
            Counters()->Stop(CCounters::DB_UPDATE_PROP, counter);
    }
    if (!status.Ok())
        RPS_LOG_FAILURE("Update", failLine, status, "Failed to update %s record. Name [%s],", table.What,
                        pRecord ? pRecord->Name.c_str() : "");
    return status;
}

// Deletes one property by name. Null is refused here and does not mean all, unlike in Delete for
// recovery points, disks and clusters. A name that is not stored is no error.
CStatus CVmRpStoreDb::DeleteProperty(const PropertyTable& table, const CPropertyRecord* pRecord)
{
    CStatus status;
    int failLine = 0;
    if (pRecord == nullptr) {
        status.Set(RPS_INVALID);
        failLine = __LINE__;
    } else if (!IsOk()) {
        status.Set(RPS_INVALID_STATE);
        failLine = __LINE__;
    } else {
        CCounter counter;
        Counters()->Start(counter);
        status = ExecWrite(
            table.Delete, [pRecord](CSQLite3Statement& s) { BindText(s, 1, pRecord->Name); }, nullptr, &failLine);
        if (status.Ok())
            Counters()->Stop(CCounters::DB_DELETE_PROP, counter);
    }
    if (!status.Ok())
        RPS_LOG_FAILURE("Delete", failLine, status, "Failed to delete %s record. Name [%s],", table.What,
                        pRecord ? pRecord->Name.c_str() : "");
    return status;
}

// Starts an iteration over one of the property tables, as the other GetFirst methods do for
// theirs.
CStatus CVmRpStoreDb::GetFirstProperty(const PropertyTable& table, CStatement& statement, CPropertyRecord* pRecord)
{
    CStatus status;
    int failLine = 0;
    statement.Clear();
    if (pRecord == nullptr) {
        status.Set(RPS_INVALID);
        failLine = __LINE__;
    } else if (!IsOk()) {
        status.Set(RPS_INVALID_STATE);
        failLine = __LINE__;
    } else {
        CCounter counter;
        Counters()->Start(counter);
        status = QueryFirst(statement, table.GetAll, [](CSQLite3Statement&) {}, pRecord, &failLine);
        if (status.GetCode() == RPS_NO_MORE)
            return status;
        if (status.Ok())
            Counters()->Stop(CCounters::DB_GETFIRST_PROP, counter);
    }
    if (!status.Ok() && failLine != 0)
        RPS_LOG_FAILURE("GetFirst", failLine, status, "Failed to get first %s record.", table.What);
    return status;
}

CStatus CVmRpStoreDb::GetNextProperty(const PropertyTable& table, CStatement& statement, CPropertyRecord* pRecord)
{
    CStatus status;
    int failLine = 0;
    if (pRecord == nullptr) {
        status.Set(RPS_INVALID);
        failLine = __LINE__;
    } else if (!IsOk()) {
        status.Set(RPS_INVALID_STATE);
        failLine = __LINE__;
    } else if (statement.m_pNode && !IsCommandOf(statement.m_pNode->Id, {table.GetAll})) {
        status.Set(RPS_INVALID);
        failLine = __LINE__;
    } else {
        CCounter counter;
        Counters()->Start(counter);
        status = QueryNext(statement, pRecord, &failLine);
        if (status.GetCode() == RPS_NO_MORE)
            return status;
        if (status.Ok())
            Counters()->Stop(CCounters::DB_GETNEXT_PROP, counter);
    }
    if (!status.Ok() && failLine != 0)
        RPS_LOG_FAILURE("GetNext", failLine, status, "Failed to get next %s record.", table.What);
    return status;
}

CStatus CVmRpStoreDb::Insert(const CPropertyRecord* pRecord)
{
    // This overload and the five after it bind the shared operations to table Properties. The type
    // of the record selects the table.
    return InsertProperty(s_StoreRecords, pRecord);
}
CStatus CVmRpStoreDb::Get(CPropertyRecord* pRecord)
{
    return GetProperty(s_StoreRecords, pRecord);
}
CStatus CVmRpStoreDb::Update(const CPropertyRecord* pRecord)
{
    return UpdateProperty(s_StoreRecords, pRecord);
}
CStatus CVmRpStoreDb::Delete(const CPropertyRecord* pRecord)
{
    return DeleteProperty(s_StoreRecords, pRecord);
}
CStatus CVmRpStoreDb::GetFirst(CStatement& statement, CPropertyRecord* pRecord)
{
    return GetFirstProperty(s_StoreRecords, statement, pRecord);
}
CStatus CVmRpStoreDb::GetNext(CStatement& statement, CPropertyRecord* pRecord)
{
    return GetNextProperty(s_StoreRecords, statement, pRecord);
}

CStatus CVmRpStoreDb::Insert(const CVmPropertyRecord* pRecord)
{
    // The same six for the callers' properties. Only the record type differs, so passing the wrong
    // type writes to the other table without an error.
    return InsertProperty(s_VmProperties, pRecord);
}
CStatus CVmRpStoreDb::Get(CVmPropertyRecord* pRecord)
{
    return GetProperty(s_VmProperties, pRecord);
}
CStatus CVmRpStoreDb::Update(const CVmPropertyRecord* pRecord)
{
    return UpdateProperty(s_VmProperties, pRecord);
}
CStatus CVmRpStoreDb::Delete(const CVmPropertyRecord* pRecord)
{
    return DeleteProperty(s_VmProperties, pRecord);
}
CStatus CVmRpStoreDb::GetFirst(CStatement& statement, CVmPropertyRecord* pRecord)
{
    return GetFirstProperty(s_VmProperties, statement, pRecord);
}
CStatus CVmRpStoreDb::GetNext(CStatement& statement, CVmPropertyRecord* pRecord)
{
    return GetNextProperty(s_VmProperties, statement, pRecord);
}

// Moves every property whose name is not in storeNames from Properties to VmProperties: the list
// names what stays. It copies first and deletes after. pMoved may be null.
CStatus CVmRpStoreDb::MoveToVmProperties(const std::vector<std::string>& storeNames, int* pMoved)
{
    CStatus status;
    int failLine = 0;
    // An empty list is refused: the statement text below begins with one question mark, which
    // nothing would bind then.
    if (storeNames.empty()) {
        status.Set(RPS_INVALID);
        // Read-only is checked here by hand because the statements below do not pass through
        // ExecWrite.
        failLine = __LINE__;
    } else if (m_bReadOnly) {
        status.Set(RPS_READ_ONLY, 0, "The database at path [%s] is open read-only", m_Path.c_str());
        failLine = __LINE__;
    } else if (!IsOk()) {
        status.Set(RPS_INVALID_STATE);
        failLine = __LINE__;
    } else {
        // One statement pair, built for the names: it runs once in the
        // life of a store, so it bypasses the statement cache. The rows are
        // copied as stored, byte for byte.
        std::string names = "?";
        // One question mark per name: three names give "?, ?, ?". The names are bound as values
        // and never become part of the statement's text.
        for (size_t i = 1; i < storeNames.size(); ++i)
            names += ", ?";
        // OR REPLACE lets the copy run again after an earlier attempt left rows behind: a property
        // of the same name in VmProperties is overwritten instead of failing the statement.
        const std::string copy = "INSERT OR REPLACE INTO VmProperties (Name, Value1, Value2, Value3, Value4) "
                                 "SELECT Name, Value1, Value2, Value3, Value4 FROM Properties WHERE Name NOT IN (" +
                                 names + ")";
        const std::string remove = "DELETE FROM Properties WHERE Name NOT IN (" + names + ")";
        try {
            int moved = 0;
            // The order cannot be turned round: after the delete there would be nothing left to
            // copy. Both statements use the same condition, so exactly the copied rows are
            // removed.
            for (const std::string* sql : {&copy, &remove}) {
                boost::shared_ptr<CSQLite3Statement> statement = m_Db.CompileStatement(*sql);
                // SQLite numbers parameters from 1. The names are bound with their terminator, the
                // form they are stored in; otherwise NOT IN would match the store's own records
                // too and move them away.
                for (size_t i = 0; i < storeNames.size(); ++i)
                    BindText(*statement, static_cast<int>(i) + 1, storeNames[i]);
                // Ends up as the count of the second statement, that is, the rows deleted from
                // Properties.
                moved = statement->ExecDML();
            }
            if (pMoved)
                *pMoved = moved;
            RPS_LOG(1, "MoveToVmProperties", "Moved [%d] properties into table VmProperties of the database at path [%s]",
                    moved, m_Path.c_str());
        } catch (const CSQLite3Exception& e) {
            status = DbError(e);
            failLine = __LINE__;
        }
    }
    if (!status.Ok())
        RPS_LOG_FAILURE("MoveToVmProperties", failLine, status,
                        "Failed to move the properties of the database at path [%s].", m_Path.c_str());
    return status;
}

// ---------------------------------------------------------------------------
// VM configuration records

CStatus CVmRpStoreDb::Insert(const CVMConfigRecord* pRecord)
{
    CStatus status;
    int failLine = 0;
    // Size may be less than the bytes in Data, in which case only the first Size bytes are stored:
    // with 100 bytes and a Size of 60, 60 go in. More than Data holds would read past its end, and
    // more than an int can hold cannot be given to Bind as a length.
    if (pRecord == nullptr || pRecord->Size > pRecord->Data.size() ||
        pRecord->Size > static_cast<uint32_t>(std::numeric_limits<int>::max())) {
        status.Set(RPS_INVALID);
        failLine = __LINE__;
    } else if (!IsOk()) {
        status.Set(RPS_INVALID_STATE);
        failLine = __LINE__;
    } else {
        CCounter counter;
        Counters()->Start(counter);
        status = ExecWrite(
            SQL_INSERT_VMCONFIG,
            [pRecord](CSQLite3Statement& s) {
                s.Bind(1, AsInteger(pRecord->SeqNum));
                s.Bind(2, static_cast<int64_t>(pRecord->Size));
                s.Bind(3, pRecord->Data.data(), static_cast<int>(pRecord->Size));
                s.Bind(4, static_cast<int64_t>(pRecord->Flags));
            },
            nullptr, &failLine);
        // This counter is also given the number of bytes, as is the one for reading a
        // configuration.
        if (status.Ok())
            Counters()->Stop(CCounters::DB_INSERT_VMCONFIG, counter, pRecord->Size);
    }
    if (!status.Ok())
        RPS_LOG_FAILURE("Insert", failLine, status, "Failed to insert VMConfig record. Sequence Number [%llu], Flags [%d],",
                        static_cast<unsigned long long>(pRecord ? pRecord->SeqNum : 0),
                        pRecord ? static_cast<int>(pRecord->Flags) : 0);
    return status;
}

// Finds the configuration that applies at a sequence number: the newest one at or below
// pRecord->SeqNum. With rows 10 and 20, asking for 15 returns 10. The record then holds the
// sequence number found, not the one asked for.
CStatus CVmRpStoreDb::Get(CVMConfigRecord* pRecord)
{
    CStatus status;
    int failLine = 0;
    uint64_t seqNum = pRecord ? pRecord->SeqNum : 0;
    if (pRecord == nullptr) {
        status.Set(RPS_INVALID);
        failLine = __LINE__;
    } else if (!IsOk()) {
        status.Set(RPS_INVALID_STATE);
        failLine = __LINE__;
    } else {
        CCounter counter;
        Counters()->Start(counter);
        // The newest at or below seqNum lies in the higher of the signed
        // ranges when it has one, else in the lower.
        const SignedRanges ranges = ToSignedRanges(0, seqNum);
        bool noRow = true;
        // For 2^63 + 2 the range [-2^63, -2^63 + 2] is asked first and [0, 2^63 - 1] only if it
        // holds no row. The stored values of the upper range are negative, so one ordered query
        // over both would put them last. The loop ends at the first row found or the first
        // failure.
        for (int range = ranges.Count - 1; status.Ok() && noRow && range >= 0; --range) {
            const int64_t first = ranges.First[range];
            const int64_t last = ranges.Last[range];
            status = QueryOne(
                SQL_GET_VMCONFIG,
                [first, last](CSQLite3Statement& s) {
                    s.Bind(1, first);
                    s.Bind(2, last);
                },
                pRecord, &noRow, &failLine);
        }
        // Unlike the lookups by key, this returns RPS_NO_MORE for nothing found, and it does log
        // it as a failure.
        if (status.Ok() && noRow) {
            status.Set(RPS_NO_MORE);
            failLine = __LINE__;
        } else if (status.Ok()) {
            Counters()->Stop(CCounters::DB_GET_VMCONFIG, counter, pRecord->Size);
        }
    }
    if (!status.Ok() && failLine != 0)
        RPS_LOG_FAILURE("Get", failLine, status, "Failed to get VMConfig record. Sequence number [%llu],",
                        static_cast<unsigned long long>(seqNum));
    return status;
}

// Deletes the configurations from first to last, both included, for Delete and Recover. The record
// serves for the null check and the message alone; the range comes from the callers. The counter
// and the two texts keep the callers apart in statistics and logs.
CStatus CVmRpStoreDb::DeleteVMConfigs(uint64_t first, uint64_t last, const CVMConfigRecord* pRecord,
                                      CCounters::CounterId counterId, const char* function, const char* what)
{
    CStatus status;
    int failLine = 0;
    if (pRecord == nullptr) {
        status.Set(RPS_INVALID);
        failLine = __LINE__;
    } else if (!IsOk()) {
        status.Set(RPS_INVALID_STATE);
        failLine = __LINE__;
    } else {
        CCounter counter;
        Counters()->Start(counter);
        const SignedRanges ranges = ToSignedRanges(first, last);
        // With an empty range no statement runs and the result is Ok. Otherwise the unused slot
        // binds as [1, 0], so a range on one side of 2^63 needs no statement of its own.
        if (ranges.Count != 0)
            status = ExecWrite(
                SQL_DELETE_VMCONFIGS,
                [&ranges](CSQLite3Statement& s) {
                    s.Bind(1, ranges.First[0]);
                    s.Bind(2, ranges.Last[0]);
                    s.Bind(3, ranges.First[1]);
                    s.Bind(4, ranges.Last[1]);
                },
                nullptr, &failLine);
        if (status.Ok())
            Counters()->Stop(counterId, counter);
    }
    if (!status.Ok())
        RPS_LOG_FAILURE(function, failLine, status, "Failed to %s VMConfig record. Sequence Number [%llu],", what,
                        static_cast<unsigned long long>(pRecord ? pRecord->SeqNum : 0));
    return status;
}

CStatus CVmRpStoreDb::Delete(const CVMConfigRecord* pRecord)
{
    // Deletes every configuration up to and including the given sequence number, not just the one
    // with that number. The 0 for a null record is never used, since DeleteVMConfigs refuses null
    // first.
    return DeleteVMConfigs(0, pRecord ? pRecord->SeqNum : 0, pRecord, CCounters::DB_DELETE_VMCONFIG, "Delete",
                           "delete");
}

// Deletes every configuration above the given sequence number and keeps that one: with 10, 20 and
// 30 stored, 20 removes only 30.
CStatus CVmRpStoreDb::Recover(const CVMConfigRecord* pRecord)
{
    // Nothing lies above the largest sequence number: the range is empty.
    const uint64_t seqNum = pRecord ? pRecord->SeqNum : 0;
    // The sum would wrap at the largest number: 2^64 - 1 plus 1 is 0, and the range from 0 to the
    // end would delete everything. The reversed pair (1, 0) is passed instead, for which
    // ToSignedRanges gives no range.
    return DeleteVMConfigs(seqNum == ALL_ONES ? 1 : seqNum + 1, seqNum == ALL_ONES ? 0 : ALL_ONES, pRecord,
                           CCounters::DB_RECOVER_VMCONFIG, "Recover", "recover");
}

// ---------------------------------------------------------------------------
// Schema upgrade and space

CStatus CVmRpStoreDb::HasTable(const char* table, bool* pPresent)
{
    // Answers through pPresent, which is set only when the query ran. Failures are logged here, so
    // Upgrade does not log them with a line of its own.
    CStatement statement;
    CStatus status = GetStatement(SQL_IS_TABLE_PRESENT, statement);
    int failLine = 0;
    if (!status.Ok()) {
        failLine = __LINE__;
    } else {
        try {
            // Table names are TEXT in the schema: the name is bound as text.
            CSQLite3Statement& compiled = *statement.m_pNode->pStmt;
            // The member that binds real text, not the BindText helper of this file. The helper
            // binds a blob, and in SQLite a blob never equals a text value, so the table would
            // always seem to be missing.
            compiled.BindText(1, table);
            boost::shared_ptr<CSQLite3Query> query = compiled.ExecQuery();
            *pPresent = !query->Eof();
        } catch (const CSQLite3Exception& e) {
            status = DbError(e);
            failLine = __LINE__;
        }
        ReleaseStatement(statement);
    }
    if (!status.Ok())
        RPS_LOG_FAILURE("HasTable", failLine, status, "Failed to check for table [%s].", table);
    return status;
}

CStatus CVmRpStoreDb::Upgrade()
{
    // Open does not come this way for a read-only database; a direct call is refused.
    if (m_bReadOnly)
        return RefuseReadOnly("Upgrade");
    CStatus status;
    int failLine = 0;
    // Adds the tables that an older database lacks. It can be run on any open database as often as
    // wanted, because tables that exist are skipped.
    if (!m_bOpen.load()) {
        status.Set(RPS_INVALID_STATE);
        failLine = __LINE__;
    } else {
        CCounter counter;
        Counters()->Start(counter);
        // The tables that came after the first form, with their CREATE TABLE
        // statements: VMConfigs (before VM configurations were kept) and
        // VmProperties (before callers' properties had a table of their
        // own). Each lands in the standing transaction.
        static const struct {
            const char* Name;
            int Index;
        } added[] = {{"VMConfigs", 4}, {"VmProperties", 5}};
        // The indexes above are positions in s_CreateTables, counted from 0. They must be changed
        // together with the order of that array, or the wrong table is created under the checked
        // name.
        for (const auto& table : added) {
            bool present = false;
            status = HasTable(table.Name, &present);
            if (!status.Ok()) {
                failLine = 0;  // logged
                // The first failure stops the loop; a table added before it stays in the
                // transaction.
                break;
            }
            if (present)
                continue;
            try {
                // Run directly on the connection, past the statement cache: each statement is
                // needed at most once in the life of a database.
                m_Db.ExecDML(s_CreateTables[table.Index]);
                RPS_LOG(1, "Upgrade", "Added the %s table to the database at path [%s]", table.Name, m_Path.c_str());
            } catch (const CSQLite3Exception& e) {
                status = DbError(e);
                failLine = __LINE__;
                break;
            }
        }
        if (status.Ok())
            Counters()->Stop(CCounters::DB_IS_VMCONFIGS_TABLE_PRESENT, counter);
    }
    if (!status.Ok())
        RPS_LOG_FAILURE("Upgrade", failLine, status, "Failed to add the missing tables to the database at path [%s].",
                        m_Path.c_str());
    return status;
}

// Adds up the sizes of the database file and its write-ahead log. It asks the file system and not
// SQLite, so it does not need the database to be open. The result is written only on success.
CStatus CVmRpStoreDb::GetSpaceUsage(uint64_t* pBytes)
{
    CStatus status;
    int failLine = 0;
    struct stat info;
    if (pBytes == nullptr) {
        status.Set(RPS_INVALID);
        failLine = __LINE__;
    } else {
        CLmError error = CLmFile::Stat(m_Path, info);
        if (error.IsError()) {
            status.SetError(RPS_PLATFORM_ERROR, error);
            failLine = __LINE__;
        } else {
            uint64_t bytes = static_cast<uint64_t>(info.st_size);
            // The log exists while the database is open and is removed by a
            // clean close; a missing log takes no space.
            std::string wal = m_Path + "-wal";
            bool exists = false;
            error = CLmPath::Exists(wal, &exists);
            // info is reused for the log; the size of the main file has been saved in bytes
            // before.
            if (!error.IsError() && exists)
                error = CLmFile::Stat(wal, info);
            if (error.IsError()) {
                status.SetError(RPS_PLATFORM_ERROR, error);
                failLine = __LINE__;
            } else {
                // For a file of 10 MB with a log of 4 MB the result is 14 MB. The -shm file is not
                // counted.
                if (exists)
                    bytes += static_cast<uint64_t>(info.st_size);
                *pBytes = bytes;
            }
        }
    }
    if (!status.Ok())
        RPS_LOG_FAILURE("GetSpaceUsage", failLine, status, "Failed to get the space usage of the database at path [%s].",
                        m_Path.c_str());
    return status;
}

// ---------------------------------------------------------------------------
// Integrity check

namespace {

// The check gives its findings as rows of text; what it finds inside the
// b-trees comes as one row of lines under a heading naming the database
// ("*** in database main ***"). A single row "ok" means it found nothing.
void AddIntegrityLines(const std::string& text, std::vector<CDbIntegrityProblem>* pProblems)
{
    // Splits the text into lines and turns each finding into one problem. For example "*** in
    // database main ***", a line break and "Page 7: never used" give one problem, "Page 7: never
    // used". Table and RpId are filled in later, by DescribeIntegrityProblems.
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        // The last line may have no line break; it then ends with the text.
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(begin, end - begin);
        // The cast matters: isspace is undefined for negative char values, which bytes above 127
        // become where char is signed.
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
            line.pop_back();
        // Drops blank lines, the "ok" of a check that found nothing, and the headings. An
        // undamaged database therefore leaves the list empty.
        if (!line.empty() && line != "ok" && line.compare(0, 4, "*** ") != 0) {
            CDbIntegrityProblem problem;
            problem.Message = line;
            pProblems->push_back(problem);
        }
        // Past the last line this is size + 1, which ends the loop.
        begin = end + 1;
    }
}

// The number that directly follows the first whole word `word` (with its
// trailing space) in text, as 7 in "page 7"; false when there is none.
bool NumberAfter(const std::string& text, const std::string& word, int64_t* pNumber)
{
    // Goes on to the next occurrence when one does not fit, so a word without a number after it
    // does not hide a later one that has it.
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        const size_t digits = at + word.size();
        // The word must not be the tail of a longer one: "page " inside "subpage 7" is passed
        // over. Its end needs no test, because the word includes the space behind it.
        if (at > 0 && std::isalnum(static_cast<unsigned char>(text[at - 1])))
            continue;
        // The digit test is needed because strtoll gives 0 for text without a number, which could
        // not be told from a real 0.
        if (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) {
            *pNumber = std::strtoll(text.c_str() + digits, nullptr, 10);
            return true;
        }
    }
    return false;
}

// The table a message of the check is about: the first table or index it
// names, else the tree whose root page it names (newer SQLite versions say
// "Tree R page P", older ones name only the page, which is the root page of
// a tree of one page). Free pages belong to no table.
std::string TableOfMessage(const std::string& message, const std::map<std::string, std::string>& tableOfName,
                           const std::map<int64_t, std::string>& tableOfRoot)
{
    // Cuts the message into runs of letters, digits and underscores and looks up each one whole.
    // In "row 12 missing from index sqlite_autoindex_Clusters_1" the last run is the index that
    // SQLite made for the primary key, and the answer is Clusters. Whole runs keep a table name
    // inside a longer index name from matching.
    for (size_t at = 0; at < message.size();) {
        size_t end = at;
        while (end < message.size() &&
               (std::isalnum(static_cast<unsigned char>(message[end])) || message[end] == '_'))
            ++end;
        if (end > at) {
            std::map<std::string, std::string>::const_iterator named = tableOfName.find(message.substr(at, end - at));
            if (named != tableOfName.end())
                return named->second;
            at = end;
        } else {
            ++at;
        }
    }
    // Lower case from here on, so that "Tree 5" and "tree 5" are found by one search. The names
    // above were compared in their own case.
    std::string lower = message;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("freelist") != std::string::npos || lower.find("never used") != std::string::npos)
        return std::string();
    int64_t page = 0;
    // The tree is tried first: in "Tree 5 page 9" the root is 5, while 9 is some page inside that
    // tree. The page number is used only when no tree is named.
    if (!NumberAfter(lower, "tree ", &page) && !NumberAfter(lower, "page ", &page))
        return std::string();
    std::map<int64_t, std::string>::const_iterator root = tableOfRoot.find(page);
    // A page that is no root page leaves the table unknown, given as an empty string.
    return root == tableOfRoot.end() ? std::string() : root->second;
}

// The rowid of "row N missing from index X"; false for any other message.
bool MissingRow(const std::string& message, int64_t* pRowId)
{
    // For "row 12 missing from index X" it sets 12. The two text tests come first, so the number
    // of another message about rows is not taken for a rowid.
    return message.compare(0, 4, "row ") == 0 && message.find(" missing from index ") != std::string::npos &&
           NumberAfter(message, "row ", pRowId);
}

}  // namespace

// Adds to each finding the table it is about and, for a cluster row missing from an index, the RP
// it belongs to. A table or RP that cannot be told stays unset without an error. A failure can
// leave some problems described and others not, which CheckIntegrity then clears.
CStatus CVmRpStoreDb::DescribeIntegrityProblems(std::vector<CDbIntegrityProblem>* pProblems, int* pFailLine)
{
    std::map<std::string, std::string> tableOfName;  // table or index -> its table
    std::map<int64_t, std::string> tableOfRoot;      // root page of a table or index -> its table
    CStatement statement;
    CStatus status = GetStatement(SQL_GET_SCHEMA_OBJECTS, statement);
    if (!status.Ok()) {
        *pFailLine = __LINE__;
        return status;
    }
    try {
        boost::shared_ptr<CSQLite3Query> query = statement.m_pNode->pStmt->ExecQuery();
        for (; !query->Eof(); query->NextRow()) {
            const std::string table = query->GetStringField(1);
            tableOfName[query->GetStringField(0)] = table;
            const int64_t root = query->GetInt64Field(2);
            // Objects without a b-tree of their own, such as views, have root page 0 in the schema
            // and are left out. Otherwise they would share one entry that stands for no page.
            if (root > 0)
                tableOfRoot[root] = table;
        }
    } catch (const CSQLite3Exception& e) {
        status = DbError(e);
        *pFailLine = __LINE__;
    }
    // Given back before the loop below, which uses the same object for another command and tells
    // by its being empty that it has to fetch that one.
    ReleaseStatement(statement);
    if (!status.Ok())
        return status;

    for (CDbIntegrityProblem& problem : *pProblems) {
        problem.Table = TableOfMessage(problem.Message, tableOfName, tableOfRoot);
        int64_t rowId = 0;
        // Only rows of Clusters carry an RpId. Damage in other tables is described by the table
        // alone.
        if (problem.Table != "Clusters" || !MissingRow(problem.Message, &rowId))
            continue;
        // The row itself is in the table's tree, which the message does not
        // blame; its RpId says whose cluster record the index lost.
        if (statement.IsEmpty()) {
            // Taken at the first message that needs it and kept for the following ones, so many
            // missing rows cost one lookup in the cache.
            status = GetStatement(SQL_GET_CLUSTER_RPID, statement);
            if (!status.Ok()) {
                *pFailLine = __LINE__;
                return status;
            }
        }
        try {
            CSQLite3Statement& compiled = *statement.m_pNode->pStmt;
            compiled.Bind(1, rowId);
            // Ends with the try block in each round, so the statement is free to be bound again
            // for the next row.
            boost::shared_ptr<CSQLite3Query> query = compiled.ExecQuery();
            if (!query->Eof()) {
                // Stays false when the table holds no such row either. The flag is needed because
                // 0 in RpId could not be told from an unknown one.
                problem.HasRpId = true;
                problem.RpId = query->GetBigIntField(0);
            }
        } catch (const CSQLite3Exception& e) {
            status = DbError(e);
            *pFailLine = __LINE__;
            // Leaves the loop and does not return, so the statement is given back below.
            break;
        }
    }
    // Empty when no message named a cluster row, or when the loop ended by giving nothing out.
    if (!statement.IsEmpty())
        ReleaseStatement(statement);
    return status;
}

CStatus CVmRpStoreDb::CheckIntegrity(std::vector<CDbIntegrityProblem>* pProblems)
{
    CStatus status;
    int failLine = 0;
    // Checks the whole database, Clusters included, which CheckTables leaves out at the open. Ok
    // means that the check ran, not that the database is undamaged: the findings are in the list,
    // and callers have to look there.
    if (pProblems == nullptr) {
        status.Set(RPS_INVALID);
        failLine = __LINE__;
    } else if (!IsOk()) {
        status.Set(RPS_INVALID_STATE);
        failLine = __LINE__;
    } else {
        pProblems->clear();
        CStatement statement;
        status = GetStatement(SQL_INTEGRITY_CHECK, statement);
        if (!status.Ok()) {
            failLine = __LINE__;
        } else {
            try {
                boost::shared_ptr<CSQLite3Query> query = statement.m_pNode->pStmt->ExecQuery();
                // All rows are gathered before any is described, because describing them runs
                // further queries.
                for (; !query->Eof(); query->NextRow())
                    AddIntegrityLines(query->GetStringField(0), pProblems);
            } catch (const CSQLite3Exception& e) {
                status = DbError(e);
                failLine = __LINE__;
            }
            ReleaseStatement(statement);
        }
        // A check that broke off gives no partial list, which could pass for the complete one.
        if (!status.Ok())
            pProblems->clear();
    }
    if (!status.Ok()) {
        RPS_LOG_FAILURE("CheckIntegrity", failLine, status,
                        "Failed to check the integrity of the database at path [%s].", m_Path.c_str());
        return status;
    }
    if (pProblems->empty())
        return status;

    int describeLine = 0;
    // A failure here is logged but does not change the result: the findings themselves are known,
    // and they matter more than the table and RP names that could not be added.
    CStatus describe = DescribeIntegrityProblems(pProblems, &describeLine);
    if (!describe.Ok()) {
        // Takes back what was filled in before the failure, so that either all problems were
        // looked up or none carries a table or an RP.
        for (CDbIntegrityProblem& problem : *pProblems) {
            problem.Table.clear();
            problem.HasRpId = false;
            problem.RpId = 0;
        }
        RPS_LOG_FAILURE("CheckIntegrity", describeLine, describe,
                        "Failed to look up what the integrity check of the database at path [%s] names.",
                        m_Path.c_str());
    }
    RPS_LOG(1, "CheckIntegrity", "The integrity check of the database at path [%s] found [%zu] problems",
            m_Path.c_str(), pProblems->size());
    // Every finding is logged, without the limit that CheckTables has. SQLite itself ends a check
    // after 100 errors unless told otherwise.
    for (const CDbIntegrityProblem& problem : *pProblems)
        RPS_LOG(1, "CheckIntegrity", "Integrity problem: %s", problem.Message.c_str());
    return status;
}
