#include "ZOZ/Platform/SQLite3.h"

#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include <sqlite3.h>

#include "ZOZ/Platform/SQLite3Vfs.h"

// The state one connection shares with its statements. Every call into
// SQLite for this connection runs under `Lock`, so that a result code, the
// error text and the changed-row count read after it belong to that call,
// and so that Close and the destruction of a statement on another thread
// never overlap.
struct SQLite3Connection {
    std::mutex Lock;
    sqlite3* pDb = nullptr;                   // guarded by Lock; null once closed
    // The list runs through m_pNextLive and m_pPrevLive and owns nothing: a statement links itself
    // in on construction and out on destruction, and Close empties the list.
    CSQLite3Statement* pLiveHead = nullptr;   // guarded by Lock: statements not yet finalized
    std::string Path;
};

bool CSQLite3Exception::IsDiskFull() const
{
    return (m_ErrorCode & 0xff) == SQLITE_FULL;
}

bool CSQLite3Exception::IsCorrupt() const
{
    return (m_ErrorCode & 0xff) == SQLITE_CORRUPT || (m_ErrorCode & 0xff) == SQLITE_NOTADB;
}

namespace {

// The message of the last failure on the connection; the caller holds the lock.
std::string LastError(sqlite3* db, int rc)
{
    // The message is copied into a string because SQLite owns the text and the next call on the
    // connection may overwrite it. Without a handle, or with an empty message, the generic text
    // for the result code is used.
    const char* text = db ? sqlite3_errmsg(db) : nullptr;
    if (text == nullptr || *text == '\0')
        text = sqlite3_errstr(rc);
    return std::string(text ? text : "unknown error");
}

// Reads the error text from the connection, so it must run under the connection's lock and before
// any further SQLite call on it.
[[noreturn]] void Throw(sqlite3* db, int rc)
{
    throw CSQLite3Exception(rc, LastError(db, rc));
}

[[noreturn]] void ThrowClosed()
{
    throw CSQLite3Exception(SQLITE_MISUSE, "the database connection is closed");
}

// Armed faults of the test injector.
struct SFault {
    SQLite3Op Op;
    int ErrorCode;
    // A substring of the SQL text, or of the database path for SQLOP_OPEN; empty matches
    // everything.
    std::string Filter;
    uint32_t Occurrence;  // matching calls still to let through + 1
    uint32_t Count;       // failures still to give; 0: unlimited
};

// A function-local static is constructed on first use, so the injector also works when it is
// called while other globals are still being initialized.
std::mutex& InjectorLock()
{
    static std::mutex lock;
    return lock;
}
std::vector<SFault>& Faults()  // guarded by InjectorLock()
{
    static std::vector<SFault> faults;
    return faults;
}
uint64_t s_Fired[SQLOP_COUNT];             // guarded by InjectorLock()
CSQLite3FaultInjector::TraceHook& Trace()  // guarded by InjectorLock()
{
    static CSQLite3FaultInjector::TraceHook hook;
    return hook;
}

// Call this before taking the connection's lock. The trace hook may run inside it, and a hook that
// used the same connection would otherwise deadlock, since the mutex is not recursive.
void CheckFault(SQLite3Op op, const std::string& sql)
{
    if (CSQLite3FaultInjector::Armed())
        CSQLite3FaultInjector::Check(op, sql);
}

}  // namespace

// Only a quick gate that keeps the disarmed path free of the mutex. Relaxed order is enough
// because the faults and the hook themselves are read under InjectorLock().
std::atomic<bool> CSQLite3FaultInjector::s_Armed{false};

// Faults add up: arming a second one does not replace the first, and Check tries them in the order
// they were armed. An occurrence of 0 counts as 1, the next matching call.
void CSQLite3FaultInjector::Arm(SQLite3Op op, int errorCode, const std::string& sqlFilter, uint32_t occurrence,
                                uint32_t count)
{
    std::lock_guard<std::mutex> lock(InjectorLock());
    Faults().push_back(SFault{op, errorCode, sqlFilter, occurrence == 0 ? 1 : occurrence, count});
    s_Armed.store(true, std::memory_order_relaxed);
}

// Also removes the trace hook, so a test that still needs it must set it again.
void CSQLite3FaultInjector::DisarmAll()
{
    std::lock_guard<std::mutex> lock(InjectorLock());
    Faults().clear();
    Trace() = TraceHook();
    for (uint64_t& fired : s_Fired)
        fired = 0;
    s_Armed.store(false, std::memory_order_relaxed);
}

uint64_t CSQLite3FaultInjector::Fired(SQLite3Op op)
{
    std::lock_guard<std::mutex> lock(InjectorLock());
    return op < SQLOP_COUNT ? s_Fired[op] : 0;
}

// An empty hook ends tracing but leaves the armed flag raised, because lowering it here would
// silence faults that are still waiting. DisarmAll lowers it.
void CSQLite3FaultInjector::SetTraceHook(TraceHook hook)
{
    std::lock_guard<std::mutex> lock(InjectorLock());
    Trace() = std::move(hook);
    if (Trace())
        s_Armed.store(true, std::memory_order_relaxed);
}

// Counts the call against the armed faults and throws when one is due. With Occurrence 3 and Count
// 2, the first two matching calls lower Occurrence to 1, the third and fourth fail, and the fault
// is then removed. At most one fault fires per call: those before it in the list have already
// counted this call, those after it do not see it.
void CSQLite3FaultInjector::Check(SQLite3Op op, const std::string& sql)
{
    TraceHook hook;
    int errorCode = 0;
    {
        std::lock_guard<std::mutex> lock(InjectorLock());
        // The hook is copied so that it can be called after the lock is released, even if another
        // thread replaces it meanwhile.
        if (op == SQLOP_EXEC)
            hook = Trace();
        std::vector<SFault>& faults = Faults();
        for (size_t i = 0; i < faults.size(); ++i) {
            SFault& fault = faults[i];
            if (fault.Op != op || (!fault.Filter.empty() && sql.find(fault.Filter) == std::string::npos))
                continue;
            if (fault.Occurrence > 1) {
                --fault.Occurrence;
                continue;
            }
            errorCode = fault.ErrorCode;
            ++s_Fired[op];
            // Count 0 is tested first, so an unlimited fault is never decremented or removed. The
            // erase invalidates the reference `fault` and shifts the indexes, which is harmless
            // only because the loop ends right after it.
            if (fault.Count != 0 && --fault.Count == 0)
                faults.erase(faults.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
    // The hook runs outside the injector's lock so that it may use the
    // injector itself.
    if (hook)
        hook(sql);
    // Thrown after the hook has run, so a trace also contains the statements that were made to
    // fail.
    if (errorCode != 0)
        throw CSQLite3Exception(errorCode, std::string("injected failure: ") + sqlite3_errstr(errorCode));
}

// ---------------------------------------------------------------------------
// CSQLite3Statement

CSQLite3Statement::CSQLite3Statement(const boost::shared_ptr<SQLite3Connection>& connection, sqlite3_stmt* statement,
                                     const std::string& sql)
    : m_pConnection(connection), m_pStmt(statement), m_Sql(sql)
{
    // The caller holds the connection's lock.
    m_pNextLive = connection->pLiveHead;
    if (m_pNextLive)
        m_pNextLive->m_pPrevLive = this;
    // New statements go to the front of the list, so linking in takes constant time and the new
    // head has no predecessor.
    connection->pLiveHead = this;
}

// The guard is released at the end of the body, before the member m_pConnection lets go of the
// connection. The mutex is therefore never destroyed while it is held, even when this statement
// was the last owner.
CSQLite3Statement::~CSQLite3Statement()
{
    std::lock_guard<std::mutex> lock(m_pConnection->Lock);
    if (m_pStmt == nullptr)
        return;  // finalized when the connection was closed
    sqlite3_finalize(m_pStmt);
    m_pStmt = nullptr;
    if (m_pPrevLive)
        m_pPrevLive->m_pNextLive = m_pNextLive;
    else
        m_pConnection->pLiveHead = m_pNextLive;
    if (m_pNextLive)
        m_pNextLive->m_pPrevLive = m_pPrevLive;
}

// The caller holds the connection's lock; otherwise Close on another thread could finalize the
// handle between this check and its use.
sqlite3_stmt* CSQLite3Statement::Handle() const
{
    if (m_pStmt == nullptr || m_pConnection->pDb == nullptr)
        ThrowClosed();
    return m_pStmt;
}

// Parameter indexes start at 1, as in SQLite. Bound values survive a reset and stay in place for
// the next execution until they are bound again or ClearBindings runs.
void CSQLite3Statement::Bind(int index, int value)
{
    std::lock_guard<std::mutex> lock(m_pConnection->Lock);
    int rc = sqlite3_bind_int(Handle(), index, value);
    if (rc != SQLITE_OK)
        Throw(m_pConnection->pDb, rc);
}

void CSQLite3Statement::Bind(int index, int64_t value)
{
    std::lock_guard<std::mutex> lock(m_pConnection->Lock);
    int rc = sqlite3_bind_int64(Handle(), index, static_cast<sqlite3_int64>(value));
    if (rc != SQLITE_OK)
        Throw(m_pConnection->pDb, rc);
}

void CSQLite3Statement::Bind(int index, const void* bytes, int length)
{
    std::lock_guard<std::mutex> lock(m_pConnection->Lock);
    // An empty byte string is stored as an empty BLOB, not as NULL.
    static const char empty = 0;
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller may free its
    // buffer at once. The address of `empty` stands in for a null pointer because SQLite would
    // bind NULL for one.
    int rc = sqlite3_bind_blob(Handle(), index, bytes && length > 0 ? bytes : &empty, length > 0 ? length : 0,
                               SQLITE_TRANSIENT);
    if (rc != SQLITE_OK)
        Throw(m_pConnection->pDb, rc);
}

void CSQLite3Statement::BindText(int index, const std::string& text)
{
    std::lock_guard<std::mutex> lock(m_pConnection->Lock);
    int rc = sqlite3_bind_text(Handle(), index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK)
        Throw(m_pConnection->pDb, rc);
}

void CSQLite3Statement::ClearBindings()
{
    CheckFault(SQLOP_CLEAR_BINDINGS, m_Sql);
    std::lock_guard<std::mutex> lock(m_pConnection->Lock);
    int rc = sqlite3_clear_bindings(Handle());
    if (rc != SQLITE_OK)
        Throw(m_pConnection->pDb, rc);
}

// Runs the statement to its end and returns SQLite's changed-row count. That count belongs to the
// last INSERT, UPDATE or DELETE completed on the connection, so after a statement of another kind
// it still shows the earlier one's value.
int CSQLite3Statement::ExecDML()
{
    CheckFault(SQLOP_EXEC, m_Sql);
    std::lock_guard<std::mutex> lock(m_pConnection->Lock);
    sqlite3_stmt* statement = Handle();
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
        // The text is taken before the reset, which may change the connection's error state.
        std::string message = LastError(m_pConnection->pDb, rc);
        sqlite3_reset(statement);
        throw CSQLite3Exception(rc, message);
    }
    int changes = sqlite3_changes(m_pConnection->pDb);
    // Reset at once: a statement left active would keep SQLite from
    // committing or vacuuming on behalf of other threads.
    sqlite3_reset(statement);
    return changes;
}

// Takes the first step here, so the returned query already stands on its first row, or at the end
// when there is none. All queries of one statement share its single cursor; finish with one before
// starting the next.
boost::shared_ptr<CSQLite3Query> CSQLite3Statement::ExecQuery()
{
    CheckFault(SQLOP_EXEC, m_Sql);
    bool eof = false;
    {
        std::lock_guard<std::mutex> lock(m_pConnection->Lock);
        sqlite3_stmt* statement = Handle();
        sqlite3_reset(statement);  // a statement whose earlier query is still alive starts over
        int rc = sqlite3_step(statement);
        if (rc == SQLITE_DONE) {
            eof = true;
        } else if (rc != SQLITE_ROW) {
            std::string message = LastError(m_pConnection->pDb, rc);
            sqlite3_reset(statement);
            throw CSQLite3Exception(rc, message);
        }
    }
    // The query shares the statement so that the statement outlives it
    // whatever order the two are dropped in.
    return boost::shared_ptr<CSQLite3Query>(new CSQLite3Query(shared_from_this(), eof));
}

// ---------------------------------------------------------------------------
// CSQLite3Query

CSQLite3Query::~CSQLite3Query()
{
    if (!m_pStatement)
        return;
    std::lock_guard<std::mutex> lock(m_pStatement->m_pConnection->Lock);
    // Both are null once the connection was closed, and there is nothing left to reset.
    if (m_pStatement->m_pStmt != nullptr && m_pStatement->m_pConnection->pDb != nullptr)
        sqlite3_reset(m_pStatement->m_pStmt);
}

// Does nothing at the end of the rows. An injected failure is thrown before the step, so the
// current row stays readable; a real failure ends the query, and later column reads throw.
void CSQLite3Query::NextRow()
{
    if (m_bEof)
        return;
    CheckFault(SQLOP_EXEC, m_pStatement->m_Sql);
    std::lock_guard<std::mutex> lock(m_pStatement->m_pConnection->Lock);
    sqlite3_stmt* statement = m_pStatement->Handle();
    int rc = sqlite3_step(statement);
    if (rc == SQLITE_DONE) {
        m_bEof = true;
        // Resetting here releases the statement's hold on the database without waiting for the
        // caller to drop the query.
        sqlite3_reset(statement);
    } else if (rc != SQLITE_ROW) {
        m_bEof = true;
        std::string message = LastError(m_pStatement->m_pConnection->pDb, rc);
        sqlite3_reset(statement);
        throw CSQLite3Exception(rc, message);
    }
}

// Checks a column access for the field getters, which call it with the lock held. SQLite leaves
// the result undefined without a current row or with a bad index, so both are turned into
// exceptions here. Columns count from 0.
sqlite3_stmt* CSQLite3Query::Column(int column)
{
    sqlite3_stmt* statement = m_pStatement->Handle();
    if (m_bEof)
        throw CSQLite3Exception(SQLITE_MISUSE, "no current row");
    if (column < 0 || column >= sqlite3_column_count(statement))
        throw CSQLite3Exception(SQLITE_RANGE, "column index " + std::to_string(column) + " out of range");
    return statement;
}

// Bypasses Column, so it also works on an empty result or after the last row.
int CSQLite3Query::NumFields()
{
    std::lock_guard<std::mutex> lock(m_pStatement->m_pConnection->Lock);
    return sqlite3_column_count(m_pStatement->Handle());
}

bool CSQLite3Query::FieldIsNull(int column)
{
    std::lock_guard<std::mutex> lock(m_pStatement->m_pConnection->Lock);
    return sqlite3_column_type(Column(column), column) == SQLITE_NULL;
}

// The default replaces NULL only. SQLite hands back the low 32 bits of a larger integer, so
// 4294967298 reads as 2; use GetInt64Field where such values can occur.
int CSQLite3Query::GetIntField(int column, int defaultValue)
{
    std::lock_guard<std::mutex> lock(m_pStatement->m_pConnection->Lock);
    sqlite3_stmt* statement = Column(column);
    if (sqlite3_column_type(statement, column) == SQLITE_NULL)
        return defaultValue;
    return sqlite3_column_int(statement, column);
}

int64_t CSQLite3Query::GetInt64Field(int column, int64_t defaultValue)
{
    std::lock_guard<std::mutex> lock(m_pStatement->m_pConnection->Lock);
    sqlite3_stmt* statement = Column(column);
    if (sqlite3_column_type(statement, column) == SQLITE_NULL)
        return defaultValue;
    return static_cast<int64_t>(sqlite3_column_int64(statement, column));
}

// SQLite stores signed 64-bit integers, so the upper half of the unsigned range is held as
// negative numbers: a stored -1 comes back as 18446744073709551615.
uint64_t CSQLite3Query::GetBigIntField(int column, uint64_t defaultValue)
{
    std::lock_guard<std::mutex> lock(m_pStatement->m_pConnection->Lock);
    sqlite3_stmt* statement = Column(column);
    if (sqlite3_column_type(statement, column) == SQLITE_NULL)
        return defaultValue;
    return static_cast<uint64_t>(sqlite3_column_int64(statement, column));
}

// Returns the text up to its first zero byte: the five bytes "ab\0cd" give "ab". NULL gives the
// default, while an empty value gives an empty string.
std::string CSQLite3Query::GetStringField(int column, const std::string& defaultValue)
{
    std::lock_guard<std::mutex> lock(m_pStatement->m_pConnection->Lock);
    sqlite3_stmt* statement = Column(column);
    if (sqlite3_column_type(statement, column) == SQLITE_NULL)
        return defaultValue;
    const void* bytes = sqlite3_column_blob(statement, column);
    // The length is asked for after the bytes, since fetching them may convert the value and
    // change its size.
    int length = sqlite3_column_bytes(statement, column);
    if (bytes == nullptr || length <= 0)
        return std::string();
    const char* text = static_cast<const char*>(bytes);
    const void* zero = std::memchr(text, '\0', static_cast<size_t>(length));
    return std::string(text, zero ? static_cast<const char*>(zero) - text : length);
}

// The pointer belongs to SQLite and is not copied: it is good only until the query moves on or is
// dropped, or the connection is closed. NULL and an empty BLOB both give a null pointer and length
// 0; FieldIsNull tells them apart.
const unsigned char* CSQLite3Query::GetBlobField(int column, int* length)
{
    std::lock_guard<std::mutex> lock(m_pStatement->m_pConnection->Lock);
    sqlite3_stmt* statement = Column(column);
    const void* bytes = sqlite3_column_blob(statement, column);
    int count = sqlite3_column_bytes(statement, column);
    if (length)
        *length = bytes ? count : 0;
    return static_cast<const unsigned char*>(bytes);
}

// ---------------------------------------------------------------------------
// CSQLite3DB

CSQLite3DB::CSQLite3DB() = default;

CSQLite3DB::~CSQLite3DB()
{
    // An exception that left the destructor would end the process.
    try {
        Close();
    } catch (const CSQLite3Exception&) {
        // Destruction cannot report; Close released what it could.
    }
}

// Returns a shared owner, so the connection record and its mutex stay valid for the caller even if
// Close runs right afterwards. Callers must still test pDb under the connection's lock, because
// Close may have got there first.
boost::shared_ptr<SQLite3Connection> CSQLite3DB::Connection() const
{
    std::lock_guard<std::mutex> lock(m_Lock);
    if (!m_pConnection)
        ThrowClosed();
    return m_pConnection;
}

void CSQLite3DB::Open(const std::string& path)
{
    OpenConnection(path, path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, -1);
}

namespace {

// The file: URI of a path, with the bytes that a URI gives a meaning
// escaped; absolute paths only, as the URI form requires.
std::string FileUri(const std::string& path)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string uri = "file:";
    for (unsigned char c : path) {
        if (c == '%' || c == '?' || c == '#' || c < 0x20 || c >= 0x7f) {
            uri += '%';
            uri += kHex[c >> 4];
            uri += kHex[c & 15];
        } else {
            uri += static_cast<char>(c);
        }
    }
    return uri;
}

}  // namespace

void CSQLite3DB::BackupTo(const std::string& destPath)
{
    boost::shared_ptr<SQLite3Connection> connection = Connection();
    std::lock_guard<std::mutex> lock(connection->Lock);
    if (connection->pDb == nullptr)
        ThrowClosed();
    sqlite3* dest = nullptr;
    int rc = sqlite3_open_v2(destPath.c_str(), &dest, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        std::string message = "cannot create the copy " + destPath + ": " +
                              (dest != nullptr ? sqlite3_errmsg(dest) : sqlite3_errstr(rc));
        sqlite3_close_v2(dest);
        throw CSQLite3Exception(rc, message);
    }
    // The copy is written in full with the connection's snapshot; syncing it
    // at the close makes it complete on disk before it is used.
    sqlite3_exec(dest, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);  // result ignored: a default stays
    sqlite3_backup* backup = sqlite3_backup_init(dest, "main", connection->pDb, "main");
    if (backup == nullptr) {
        std::string message = "cannot start the backup into " + destPath + ": " + sqlite3_errmsg(dest);
        rc = sqlite3_errcode(dest);
        sqlite3_close_v2(dest);
        throw CSQLite3Exception(rc, message);
    }
    rc = sqlite3_backup_step(backup, -1);
    int finish = sqlite3_backup_finish(backup);
    if (rc == SQLITE_DONE)
        rc = finish;
    if (rc != SQLITE_OK) {
        std::string message = "the backup into " + destPath + " failed: " + sqlite3_errstr(rc);
        sqlite3_close_v2(dest);
        throw CSQLite3Exception(rc, message);
    }
    rc = sqlite3_close_v2(dest);
    if (rc != SQLITE_OK)
        throw CSQLite3Exception(rc, "cannot close the copy " + destPath);
}

void CSQLite3DB::OpenReadOnly(const std::string& path, ReadOnlyMode mode, int busyTimeoutMs)
{
    std::string name = path;
    int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX;
    if (mode == READ_IMMUTABLE) {
        std::string absolute = path;
        if (absolute.empty() || absolute[0] != '/') {
            char cwd[4096];
            if (getcwd(cwd, sizeof(cwd)) == nullptr)
                throw CSQLite3Exception(SQLITE_CANTOPEN, "cannot resolve the database path " + path);
            absolute = std::string(cwd) + "/" + path;
        }
        name = FileUri(absolute) + "?immutable=1";
        flags |= SQLITE_OPEN_URI;
    }
    OpenConnection(path, name, flags, busyTimeoutMs);
}

namespace {

// The library's settings of SQLite itself, applied once before SQLite starts
// (the first open in the process). By default every page cache allocates
// room for its first pages in one block at its first use and keeps that
// block until the connection closes; with 32 KiB pages that is most of a
// megabyte per connection, idle or not, which a process with a database per
// VM store (a thousand of them) cannot afford. Pages are allocated one by one
// instead, and an idle connection gives back what it does not use (see
// CSQLite3DB::ReleaseMemory). When the process started SQLite before, the
// setting is refused and its defaults stay: the result is ignored.
void ConfigureSQLiteOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        int rc = sqlite3_config(SQLITE_CONFIG_PAGECACHE, static_cast<void*>(nullptr), 0, 0);
        (void)rc;  // result ignored: SQLite already started keeps its defaults
    });
}

}  // namespace

void CSQLite3DB::OpenConnection(const std::string& path, const std::string& name, int flags, int busyTimeoutMs)
{
    ConfigureSQLiteOnce();
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        if (m_pConnection)
            throw CSQLite3Exception(SQLITE_MISUSE, "the database connection is already open");
    }
    CheckFault(SQLOP_OPEN, path);
    sqlite3* db = nullptr;
    // Through the access layer's VFS: the new file's name is made durable,
    // and the file layer's test hooks see the database's files.
    const char* vfs = RegisterSQLite3Vfs() ? kSQLite3VfsName : nullptr;
    int rc = sqlite3_open_v2(name.c_str(), &db, flags, vfs);
    if (rc == SQLITE_OK && (flags & SQLITE_OPEN_READONLY) != 0) {
        rc = sqlite3_busy_timeout(db, busyTimeoutMs);
        // A reader that is the last connection to close must not try the
        // checkpoint that a writer's last close does.
        if (rc == SQLITE_OK)
            rc = sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    }
    if (rc != SQLITE_OK) {
        std::string message = LastError(db, rc);
        sqlite3_close(db);
        throw CSQLite3Exception(rc, message);
    }
    boost::shared_ptr<SQLite3Connection> connection(new SQLite3Connection);
    connection->pDb = db;
    connection->Path = path;
    std::lock_guard<std::mutex> lock(m_Lock);
    m_pConnection = connection;
}

// Closing twice is harmless: the swap hands the connection to one caller, and any other finds it
// null. From the swap on, new calls through this object fail as closed, while a call already
// running finishes before the connection's lock is granted here.
void CSQLite3DB::Close()
{
    // Declared before the guard on its mutex, so it is destroyed after it; this may be the last
    // reference, and the mutex must be unlocked before it goes.
    boost::shared_ptr<SQLite3Connection> connection;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        connection.swap(m_pConnection);
    }
    if (!connection)
        return;
    std::lock_guard<std::mutex> lock(connection->Lock);
    // Statements still alive belong to callers that have not given them back
    // yet; finalizing them here lets the connection close, and leaves those
    // objects harmless: their handles are null from now on.
    for (CSQLite3Statement* statement = connection->pLiveHead; statement;) {
        // Read before the links are cleared. The null handle later makes the statement's
        // destructor return early, without touching this list.
        CSQLite3Statement* next = statement->m_pNextLive;
        sqlite3_finalize(statement->m_pStmt);
        statement->m_pStmt = nullptr;
        statement->m_pPrevLive = statement->m_pNextLive = nullptr;
        statement = next;
    }
    connection->pLiveHead = nullptr;
    sqlite3* db = connection->pDb;
    connection->pDb = nullptr;
    int rc = sqlite3_close(db);
    if (rc != SQLITE_OK) {
        // Cannot happen with every statement finalized; hand the handle to
        // SQLite to free once it can rather than leaking it.
        std::string message = LastError(db, rc);
        sqlite3_close_v2(db);
        throw CSQLite3Exception(rc, message);
    }
}

bool CSQLite3DB::IsOpen() const
{
    std::lock_guard<std::mutex> lock(m_Lock);
    return static_cast<bool>(m_pConnection);
}

// Syncs the log file directly through its VFS methods, without running SQL or a checkpoint.
// Holding the connection's lock keeps other calls on this connection from closing the log
// meanwhile.
void CSQLite3DB::SyncLog()
{
    boost::shared_ptr<SQLite3Connection> connection = Connection();
    std::lock_guard<std::mutex> lock(connection->Lock);
    if (connection->pDb == nullptr)
        ThrowClosed();
    sqlite3_file* pLog = nullptr;
    int rc = sqlite3_file_control(connection->pDb, "main", SQLITE_FCNTL_JOURNAL_POINTER, &pLog);
    if (rc != SQLITE_OK)
        Throw(connection->pDb, rc);
    if (pLog == nullptr || pLog->pMethods == nullptr)
        return;  // no log open: nothing written since the last sync
    rc = pLog->pMethods->xSync(pLog, SQLITE_SYNC_NORMAL);
    // The direct xSync call does not set the connection's error message, so the text comes from
    // the result code alone.
    if (rc != SQLITE_OK)
        throw CSQLite3Exception(rc, std::string("cannot sync the write-ahead log: ") + sqlite3_errstr(rc));
}

// Compiles and runs only the first statement of the text: of "DELETE FROM a; DELETE FROM b" the
// second is not executed. Rows are discarded and the count follows the same rule as in
// CSQLite3Statement::ExecDML.
int CSQLite3DB::ExecDML(const std::string& sql)
{
    boost::shared_ptr<SQLite3Connection> connection = Connection();
    CheckFault(SQLOP_EXEC, sql);
    std::lock_guard<std::mutex> lock(connection->Lock);
    if (connection->pDb == nullptr)
        ThrowClosed();
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v2(connection->pDb, sql.c_str(), static_cast<int>(sql.size()), &statement, nullptr);
    if (rc != SQLITE_OK)
        Throw(connection->pDb, rc);
    if (statement == nullptr)
        return 0;  // only white space or a comment
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
        std::string message = LastError(connection->pDb, rc);
        sqlite3_finalize(statement);
        throw CSQLite3Exception(rc, message);
    }
    int changes = sqlite3_changes(connection->pDb);
    sqlite3_finalize(statement);
    return changes;
}

boost::shared_ptr<CSQLite3Statement> CSQLite3DB::CompileStatement(const std::string& sql)
{
    boost::shared_ptr<SQLite3Connection> connection = Connection();
    CheckFault(SQLOP_COMPILE, sql);
    std::lock_guard<std::mutex> lock(connection->Lock);
    if (connection->pDb == nullptr)
        ThrowClosed();
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v2(connection->pDb, sql.c_str(), static_cast<int>(sql.size()), &statement, nullptr);
    if (rc != SQLITE_OK)
        Throw(connection->pDb, rc);
    // Unlike ExecDML, which treats blank text as no work, this has no object to return and throws.
    if (statement == nullptr)
        throw CSQLite3Exception(SQLITE_MISUSE, "no SQL statement in [" + sql + "]");
    // The constructor links the statement into the live list, so the connection's lock must still
    // be held here.
    return boost::shared_ptr<CSQLite3Statement>(new CSQLite3Statement(connection, statement, sql));
}

// False between BEGIN and the end of the transaction. SQLite may roll back by itself after some
// errors, so this tells a caller whether a transaction is still there to roll back.
bool CSQLite3DB::IsAutoCommit()
{
    boost::shared_ptr<SQLite3Connection> connection = Connection();
    std::lock_guard<std::mutex> lock(connection->Lock);
    if (connection->pDb == nullptr)
        ThrowClosed();
    return sqlite3_get_autocommit(connection->pDb) != 0;
}

void CSQLite3DB::ReleaseMemory()
{
    boost::shared_ptr<SQLite3Connection> connection;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        connection = m_pConnection;
    }
    if (!connection)
        return;
    std::lock_guard<std::mutex> lock(connection->Lock);
    if (connection->pDb != nullptr)
        sqlite3_db_release_memory(connection->pDb);  // result ignored: it always succeeds
}

uint64_t CSQLite3DB::TotalChanges()
{
    boost::shared_ptr<SQLite3Connection> connection;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        connection = m_pConnection;
    }
    if (!connection)
        return 0;
    std::lock_guard<std::mutex> lock(connection->Lock);
    return connection->pDb != nullptr ? static_cast<uint64_t>(sqlite3_total_changes64(connection->pDb)) : 0;
}

uint64_t CSQLite3DB::MemoryUsed()
{
    return static_cast<uint64_t>(sqlite3_memory_used());
}

const char* CSQLite3DB::Version()
{
    return sqlite3_libversion();
}

// The figure covers all SQLite memory in the process, not one connection. With reset, the peak so
// far is returned and the mark then drops to the amount in use now.
uint64_t CSQLite3DB::MemoryHighwater(bool reset)
{
    return static_cast<uint64_t>(sqlite3_memory_highwater(reset ? 1 : 0));
}
