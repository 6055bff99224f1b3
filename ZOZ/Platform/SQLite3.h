// The SQLite access layer: one connection (CSQLite3DB), compiled statements
// (CSQLite3Statement), query results (CSQLite3Query) and the exception every
// failing operation throws (CSQLite3Exception).
//
// A connection is opened in SQLite's serialized mode and may be used from any
// number of threads; this layer additionally runs each of its operations
// under the connection's own lock, so that a step, the row count it changed
// and the error text of a failure always belong together. A statement or a
// query is used by one thread at a time. Values reach SQL only through bound
// parameters.
//
// Statement lifetime: Close finalizes every statement of the connection that
// is still alive; such statements (and their queries) stay safe to use and to
// destroy afterwards: using one throws, destroying one does nothing more.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

struct sqlite3;
struct sqlite3_stmt;

// A failed SQLite operation: SQLite's result code and its message.
class CSQLite3Exception : public std::exception {
public:
    CSQLite3Exception(int errorCode, const std::string& message) : m_ErrorCode(errorCode), m_Message(message) {}

    int errorCode() const { return m_ErrorCode; }
    // SQLite found the file system full (SQLITE_FULL).
    bool IsDiskFull() const;
    // SQLite found the file damaged: a page, a b-tree or an index that is
    // not what it must be (SQLITE_CORRUPT), or a header that is no
    // database's (SQLITE_NOTADB).
    bool IsCorrupt() const;
    const char* errorMessage() const { return m_Message.c_str(); }
    const char* what() const noexcept override { return m_Message.c_str(); }

private:
    int m_ErrorCode;
    std::string m_Message;
};

// Operations that the test fault injector can make fail.
enum SQLite3Op {
    SQLOP_OPEN = 0,        // opening a connection
    SQLOP_COMPILE,         // compiling a statement (CompileStatement)
    SQLOP_EXEC,            // executing: CSQLite3DB::ExecDML, a statement's ExecDML or ExecQuery, NextRow
    SQLOP_CLEAR_BINDINGS,  // CSQLite3Statement::ClearBindings
    SQLOP_COUNT
};

// Test-only failure injection and tracing for the access layer. Disarmed,
// each hooked operation costs one relaxed atomic load.
class CSQLite3FaultInjector {
public:
    // From now on the `occurrence`-th call (1 = the next) of `op` whose SQL
    // text contains `sqlFilter` (empty: any) throws a CSQLite3Exception with
    // `errorCode`, and so do the `count` - 1 matching calls after it (count
    // 0: every one after it). The operation is not carried out.
    static void Arm(SQLite3Op op, int errorCode, const std::string& sqlFilter = std::string(), uint32_t occurrence = 1,
                    uint32_t count = 1);
    // Removes every armed fault, the trace hook and the counts.
    static void DisarmAll();
    // How many faults of `op` fired since the last DisarmAll.
    static uint64_t Fired(SQLite3Op op);
    // Calls `hook` with the SQL text of every execution (SQLOP_EXEC) from
    // now on, on the executing thread; an empty hook removes it.
    typedef std::function<void(const std::string& sql)> TraceHook;
    static void SetTraceHook(TraceHook hook);

    static bool Armed() { return s_Armed.load(std::memory_order_relaxed); }
    // Throws when an armed fault matches; reports to the trace hook.
    static void Check(SQLite3Op op, const std::string& sql);

private:
    static std::atomic<bool> s_Armed;
};

class CSQLite3Query;
struct SQLite3Connection;

// A compiled statement of one connection. Bindings stay until they are
// replaced or cleared; byte strings are copied when bound.
class CSQLite3Statement : public boost::enable_shared_from_this<CSQLite3Statement> {
public:
    // Finalizes the statement unless its connection was closed first.
    ~CSQLite3Statement();
    CSQLite3Statement(const CSQLite3Statement&) = delete;
    CSQLite3Statement& operator=(const CSQLite3Statement&) = delete;

    // Parameter indexes start at 1. Each throws on failure.
    void Bind(int index, int value);
    void Bind(int index, int64_t value);
    // Binds `length` bytes as a BLOB value (a copy is taken).
    void Bind(int index, const void* bytes, int length);
    // Binds the text as a TEXT value (a copy is taken), for comparisons
    // with TEXT columns such as the schema's names.
    void BindText(int index, const std::string& text);
    void ClearBindings();

    // Runs the statement to its end and makes it ready to run again; returns
    // the number of rows it inserted, updated or deleted.
    int ExecDML();
    // Runs the statement up to its first row (or its end). The query keeps
    // the statement busy until it is destroyed, which makes the statement
    // ready to run again. One query per statement at a time.
    boost::shared_ptr<CSQLite3Query> ExecQuery();

    const std::string& GetSQL() const { return m_Sql; }

private:
    friend class CSQLite3DB;
    friend class CSQLite3Query;
    CSQLite3Statement(const boost::shared_ptr<SQLite3Connection>& connection, sqlite3_stmt* statement,
                      const std::string& sql);

    // Throws when the connection was closed; the caller holds the lock.
    sqlite3_stmt* Handle() const;

    boost::shared_ptr<SQLite3Connection> m_pConnection;
    sqlite3_stmt* m_pStmt;  // guarded by the connection's lock; null once finalized
    std::string m_Sql;
    // Links in the connection's list of live statements; guarded by the
    // connection's lock.
    CSQLite3Statement* m_pPrevLive = nullptr;
    CSQLite3Statement* m_pNextLive = nullptr;
};

// The rows of one statement execution, positioned on the current row.
// Column indexes start at 0. The getters return `defaultValue` for a NULL
// column; a column index outside the row throws.
class CSQLite3Query {
public:
    // Resets the statement so that it can run again.
    ~CSQLite3Query();
    CSQLite3Query(const CSQLite3Query&) = delete;
    CSQLite3Query& operator=(const CSQLite3Query&) = delete;

    // True once the rows are used up (also when there were none).
    bool Eof() const { return m_bEof; }
    // Moves to the next row; throws on failure.
    void NextRow();
    int NumFields();
    bool FieldIsNull(int column);

    int GetIntField(int column, int defaultValue = 0);
    int64_t GetInt64Field(int column, int64_t defaultValue = 0);
    // The 64-bit integer column read back as the unsigned value that was
    // bound as its two's complement.
    uint64_t GetBigIntField(int column, uint64_t defaultValue = 0);
    // A TEXT or BLOB column as text, up to its first zero byte.
    std::string GetStringField(int column, const std::string& defaultValue = std::string());
    // The bytes of a BLOB (or TEXT) column and their count in *length; valid
    // until the next row or the end of the query. Null with length 0 for
    // NULL or empty values.
    const unsigned char* GetBlobField(int column, int* length);

private:
    friend class CSQLite3Statement;
    CSQLite3Query(const boost::shared_ptr<CSQLite3Statement>& statement, bool eof)
        : m_pStatement(statement), m_bEof(eof) {}

    // Checks the row and the column; the caller holds the lock.
    sqlite3_stmt* Column(int column);

    boost::shared_ptr<CSQLite3Statement> m_pStatement;
    bool m_bEof;
};

// One SQLite connection.
class CSQLite3DB {
public:
    CSQLite3DB();
    // Closes the connection when it is open.
    ~CSQLite3DB();
    CSQLite3DB(const CSQLite3DB&) = delete;
    CSQLite3DB& operator=(const CSQLite3DB&) = delete;

    // Opens (creating when missing) the database file in serialized mode.
    // Throws on failure, leaving the object closed; throws when already open.
    void Open(const std::string& path);
    // How a read-only connection reaches the file.
    enum ReadOnlyMode {
        // Shared with a writer in another process: SQLite's locks and the
        // write-ahead log's index ("-shm") are used as by any reader. SQLite
        // makes the log and its index files when they are missing and the
        // directory lets it.
        READ_SHARED = 0,
        // The file is taken as one that nobody changes (a read-only file
        // system): no lock, no log, no index file is looked for or made.
        READ_IMMUTABLE = 1,
    };
    // Opens an existing database file for reading only; a connection
    // opened so never writes the file. busyTimeoutMs bounds the waits for
    // the locks another process holds for a moment (a checkpoint's, the
    // recovery of the log's index). Throws like Open.
    void OpenReadOnly(const std::string& path, ReadOnlyMode mode, int busyTimeoutMs);
    // Finalizes every statement still alive, then closes the connection;
    // nothing when not open. Throws when SQLite refuses to close.
    void Close();
    bool IsOpen() const;

    // Executes one SQL text that carries no data (pragmas, transaction
    // control, schema); returns the rows it changed.
    int ExecDML(const std::string& sql);
    // Syncs the connection's write-ahead log (or rollback journal), which
    // makes every transaction committed into it so far durable; nothing when
    // none is open. Outside a transaction. Throws on failure.
    void SyncLog();
    // Compiles one SQL text; the statement belongs to this connection.
    boost::shared_ptr<CSQLite3Statement> CompileStatement(const std::string& sql);
    // False while a transaction is open on the connection.
    bool IsAutoCommit();
    // Frees the connection's cached pages that no statement uses (an idle
    // connection keeps only what it needs); nothing when closed.
    void ReleaseMemory();
    // Rows changed through the connection since it opened (0 when closed).
    uint64_t TotalChanges();

    // Writes a copy of the database into a new file at destPath with
    // SQLite's online backup, all pages in one step. On a connection that
    // holds a read transaction the copy is that transaction's snapshot. The
    // copy is synced before it returns. Throws on failure (a partial copy
    // may be left; the caller removes it).
    void BackupTo(const std::string& destPath);

    // The SQLite library version text.
    static const char* Version();
    // The most heap memory the SQLite library held at once in this process
    // (page caches, statements, schemas) since the last reset; `reset`
    // starts a new span at the current use.
    static uint64_t MemoryHighwater(bool reset);
    // The heap memory the SQLite library holds in this process now.
    static uint64_t MemoryUsed();

private:
    // Opens the connection to the file at path under SQLite's name for it
    // (the path or its URI) with the open flags; a read-only one gets the
    // busy timeout and never checkpoints at its close.
    void OpenConnection(const std::string& path, const std::string& name, int flags, int busyTimeoutMs);
    // The open connection, or null.
    boost::shared_ptr<SQLite3Connection> Connection() const;

    mutable std::mutex m_Lock;
    boost::shared_ptr<SQLite3Connection> m_pConnection;  // guarded by m_Lock; null when closed
};
