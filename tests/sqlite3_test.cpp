// The SQLite access layer: bound values, query results, failures as
// exceptions, statements that outlive their connection, and use from many
// threads through one connection.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ZOZ/Platform/SQLite3.h"
#include "support/TestSupport.h"

namespace {

// Each test gets a database file of its own in a fresh temporary directory. The key column is
// declared BLOB, so it converts nothing, and as the primary key it makes SQLite refuse duplicates.
class SQLite3Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        db.Open(dir / "test.db");
        db.ExecDML("CREATE TABLE T (K BLOB, I INTEGER, B BLOB, PRIMARY KEY (K))");
    }
    // Faults are armed through static calls, not on a connection, so a fault that never fired
    // would still be waiting for the next test.
    void TearDown() override { CSQLite3FaultInjector::DisarmAll(); }

    // Declared before db: members are destroyed in reverse order, so the connection goes before
    // its directory.
    rpstest::TempDir dir;
    CSQLite3DB db;
};

TEST_F(SQLite3Test, BoundValuesReadBackExactly)
{
    boost::shared_ptr<CSQLite3Statement> insert = db.CompileStatement("INSERT INTO T (K, I, B) VALUES (?, ?, ?)");
    const char key[] = "DISK-1";  // bound with its terminating zero
    const unsigned char blob[] = {0x80, 0x00, 0x40, 0xFF};
    // sizeof counts the terminating zero, so 7 bytes are bound for the 6 characters of DISK-1.
    insert->Bind(1, key, sizeof(key));
    insert->Bind(2, static_cast<int64_t>(0xFFFFFFFFFFFFFFF0ull));  // an unsigned value above 2^63
    insert->Bind(3, blob, sizeof(blob));
    EXPECT_EQ(1, insert->ExecDML());

    // For a text value SQLite's length() stops at the first zero character and would give 6. The 7
    // expected below therefore also shows that the key is stored as a blob.
    boost::shared_ptr<CSQLite3Statement> select = db.CompileStatement("SELECT K, I, B, length(K) FROM T WHERE K = ?");
    select->Bind(1, key, sizeof(key));
    boost::shared_ptr<CSQLite3Query> query = select->ExecQuery();
    ASSERT_FALSE(query->Eof());
    EXPECT_EQ("DISK-1", query->GetStringField(0));
    // The column holds one signed 64-bit value. 0xFFFFFFFFFFFFFFF0 is 2^64 - 16, so the unsigned
    // getter returns that number and the signed one -16.
    EXPECT_EQ(0xFFFFFFFFFFFFFFF0ull, query->GetBigIntField(1));
    EXPECT_EQ(-16, query->GetInt64Field(1));
    int length = 0;
    const unsigned char* bytes = query->GetBlobField(2, &length);
    ASSERT_EQ(4, length);
    EXPECT_EQ(0, memcmp(bytes, blob, 4));
    EXPECT_EQ(7, query->GetIntField(3));  // the zero byte is part of the stored key
    query->NextRow();
    EXPECT_TRUE(query->Eof());

    // The same text without its zero byte is another key.
    select->Bind(1, key, sizeof(key) - 1);
    // The statement is bound and run a second time while the first query object still exists.
    // Blobs of 6 and 7 bytes are never equal, so no row matches.
    EXPECT_TRUE(select->ExecQuery()->Eof());
}

TEST_F(SQLite3Test, FailuresThrowWithCodeAndMessage)
{
    boost::shared_ptr<CSQLite3Statement> insert = db.CompileStatement("INSERT INTO T (K, I) VALUES (?, ?)");
    insert->Bind(1, "A", 2);
    insert->Bind(2, static_cast<int64_t>(1));
    insert->ExecDML();
    try {
        // Bindings survive an execution, so running the statement again without a new Bind inserts
        // the same key "A".
        insert->ExecDML();
        FAIL() << "a duplicate key was accepted";
    } catch (const CSQLite3Exception& e) {
        EXPECT_EQ(19, e.errorCode());  // constraint
        EXPECT_NE(std::string::npos, std::string(e.errorMessage()).find("UNIQUE")) << e.errorMessage();
    }
    // The statement runs again after the failure.
    insert->Bind(1, "B", 2);
    // Just the key was bound anew; the second parameter still holds the 1 from before the failure.
    EXPECT_EQ(1, insert->ExecDML());

    // SQLite resolves table names when it prepares a statement, so the missing table is reported
    // here and not at execution.
    EXPECT_THROW(db.CompileStatement("SELECT * FROM Missing"), CSQLite3Exception);
    // The statement pointer is a temporary that ends with this line, so the query itself has to
    // keep alive what it reads from.
    boost::shared_ptr<CSQLite3Query> query = db.CompileStatement("SELECT K FROM T")->ExecQuery();
    EXPECT_THROW(query->GetIntField(5), CSQLite3Exception);
    EXPECT_THROW(db.Open(dir / "other.db"), CSQLite3Exception);  // already open
}

TEST_F(SQLite3Test, NullColumnsGiveTheDefault)
{
    db.ExecDML("INSERT INTO T (K) VALUES (x'00')");
    boost::shared_ptr<CSQLite3Query> query = db.CompileStatement("SELECT I, B FROM T")->ExecQuery();
    ASSERT_FALSE(query->Eof());
    EXPECT_EQ(-3, query->GetIntField(0, -3));
    EXPECT_EQ(42u, query->GetBigIntField(0, 42));
    EXPECT_EQ("none", query->GetStringField(1, "none"));
    // The 7 is a marker: the length must be overwritten with 0 even when there is no blob to
    // return.
    int length = 7;
    EXPECT_EQ(nullptr, query->GetBlobField(1, &length));
    EXPECT_EQ(0, length);
}

TEST_F(SQLite3Test, StatementsOutliveTheirConnection)
{
    boost::shared_ptr<CSQLite3Statement> insert = db.CompileStatement("INSERT INTO T (K) VALUES (?)");
    insert->Bind(1, "A", 2);
    insert->ExecDML();
    boost::shared_ptr<CSQLite3Statement> select = db.CompileStatement("SELECT K FROM T");
    boost::shared_ptr<CSQLite3Query> query = select->ExecQuery();
    ASSERT_FALSE(query->Eof());

    // Close succeeds although statements and a query are still alive.
    db.Close();
    EXPECT_FALSE(db.IsOpen());
    // Once the connection is closed, its statements and queries must throw instead of using
    // handles that belonged to it.
    EXPECT_THROW(insert->ExecDML(), CSQLite3Exception);
    EXPECT_THROW(query->NextRow(), CSQLite3Exception);
    EXPECT_THROW(insert->ClearBindings(), CSQLite3Exception);
    EXPECT_THROW(db.ExecDML("SELECT 1"), CSQLite3Exception);

    // A new connection on the same object does not adopt them; dropping them
    // afterwards touches nothing (AddressSanitizer watches this).
    db.Open(dir / "test.db");
    query.reset();
    select.reset();
    insert.reset();
    // The row was inserted before Close, so finding it shows that the reopened file kept it.
    boost::shared_ptr<CSQLite3Query> count = db.CompileStatement("SELECT count(*) FROM T")->ExecQuery();
    EXPECT_EQ(1, count->GetIntField(0));
}

TEST_F(SQLite3Test, InjectedFaultsAndTrace)
{
    std::vector<std::string> executed;
    // The hook refers to the local vector, so it must not be called after this test has returned.
    CSQLite3FaultInjector::SetTraceHook([&executed](const std::string& sql) { executed.push_back(sql); });
    // Statements without the text do not count towards the 2: of the four below, the second is
    // match one and the fourth is match two.
    CSQLite3FaultInjector::Arm(SQLOP_EXEC, 10, "COMMIT", 2);  // the second COMMIT fails with an I/O error

    db.ExecDML("BEGIN TRANSACTION");
    db.ExecDML("COMMIT TRANSACTION");
    db.ExecDML("BEGIN TRANSACTION");
    try {
        db.ExecDML("COMMIT TRANSACTION");
        FAIL() << "the armed fault did not fire";
    } catch (const CSQLite3Exception& e) {
        EXPECT_EQ(10, e.errorCode());
    }
    EXPECT_EQ(1u, CSQLite3FaultInjector::Fired(SQLOP_EXEC));
    EXPECT_FALSE(db.IsAutoCommit());  // the failed COMMIT was not carried out
    db.ExecDML("COMMIT TRANSACTION");  // the fault fired once only
    EXPECT_TRUE(db.IsAutoCommit());

    // The failed COMMIT is in the list too, as the fourth entry: the hook sees a statement even
    // when a fault replaces its execution.
    std::vector<std::string> expected = {"BEGIN TRANSACTION", "COMMIT TRANSACTION", "BEGIN TRANSACTION",
                                         "COMMIT TRANSACTION", "COMMIT TRANSACTION"};
    EXPECT_EQ(expected, executed);

    // With no text and no count given, the very next compile fails, and the one after it works
    // again.
    CSQLite3FaultInjector::Arm(SQLOP_COMPILE, 7);
    EXPECT_THROW(db.CompileStatement("SELECT 1"), CSQLite3Exception);
    EXPECT_NO_THROW(db.CompileStatement("SELECT 1"));
}

TEST_F(SQLite3Test, OneConnectionServesManyThreads)
{
    const int threads = 4;
    const int rows = 300;
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop changes it while the threads run. The connection
        // is shared, but each thread compiles its own statements, so no thread overwrites
        // another's bindings.
        workers.emplace_back([this, t, &failures] {
            try {
                boost::shared_ptr<CSQLite3Statement> insert = db.CompileStatement("INSERT INTO T (K, I) VALUES (?, ?)");
                boost::shared_ptr<CSQLite3Statement> select = db.CompileStatement("SELECT I FROM T WHERE K = ?");
                for (int i = 0; i < rows; ++i) {
                    // The thread number in front keeps keys distinct between threads, such as
                    // "2-17" for row 17 of thread 2, so no insert can meet a duplicate.
                    std::string key = std::to_string(t) + "-" + std::to_string(i);
                    insert->Bind(1, key.c_str(), static_cast<int>(key.size()) + 1);
                    insert->Bind(2, static_cast<int64_t>(i));
                    if (insert->ExecDML() != 1)
                        ++failures;
                    select->Bind(1, key.c_str(), static_cast<int>(key.size()) + 1);
                    boost::shared_ptr<CSQLite3Query> query = select->ExecQuery();
                    // A thread looks up the row it has just inserted, so the answer does not
                    // depend on how far the others are.
                    if (query->Eof() || query->GetIntField(0) != i)
                        ++failures;
                }
            } catch (const CSQLite3Exception& e) {
                // An exception that leaves a thread function ends the whole process, so it is
                // turned into a test failure here.
                ADD_FAILURE() << e.errorMessage();
                ++failures;
            }
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    EXPECT_EQ(0, failures.load());
    boost::shared_ptr<CSQLite3Query> count = db.CompileStatement("SELECT count(*) FROM T")->ExecQuery();
    // 4 threads with 300 rows each make 1200. A lost insert would show here even if no thread had
    // noticed it.
    EXPECT_EQ(threads * rows, count->GetIntField(0));
}

}  // namespace
