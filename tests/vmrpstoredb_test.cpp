// The metadata database: file and schema, the five record kinds, the
// compiled-statement cache, existence checks, create, open, close and the
// configuration it reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "support/DbFixture.h"
#include "support/LogTail.h"

using rpstest::LogTail;

namespace {

// As a cluster number this means "no number given": passed as both ends of a range, or as the Id
// of a cluster delete, it widens the call to the whole disk or recovery point. As the upper end
// alone it leaves the range open, and as a VM configuration's sequence number it asks for the
// newest one.
const uint64_t ALL_ONES = std::numeric_limits<uint64_t>::max();

// The longest disk id that is accepted. DiskIdsOfFortyCharactersAreRefused appends one character
// to it and expects a refusal, and with its terminating zero it takes up 40 bytes when stored.
std::string Disk39()
{
    std::string id = "0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D";  // 36
    id += "XYZ";                                            // 39
    return id;
}

// Journal position and bitmap are derived from the id, so records with different small ids differ
// in more than their key. Id 12345 gives offset 96 + 12345 = 12441 and bit 12345 % 1024 = 57. The
// offset is 32-bit unsigned arithmetic, so ALL_ONES wraps to 95, which does no harm where the
// record serves as a key.
CClusterRecord Cluster(uint64_t rpId, const std::string& disk, uint64_t id)
{
    CClusterRecord record;
    record.RpId = rpId;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns a record.
    EXPECT_TRUE(record.SetDiskId(disk));
    record.Id = id;
    record.JrnlPos = CJournalPosition(3, 96 + static_cast<uint32_t>(id));
    record.SectorBmp.resize(1024);
    record.SectorBmp.set(id % 1024);
    return record;
}

// Opens the closed database file with a connection of its own.
class RawDb {
public:
    explicit RawDb(const std::string& path) { m_Db.Open(path); }
    boost::shared_ptr<CSQLite3Query> Query(const std::string& sql) { return m_Db.CompileStatement(sql)->ExecQuery(); }
    // Reads the first row without a call to NextRow or Eof, so the SQL must give at least one row.
    // Number works the same way.
    std::string Text(const std::string& sql) { return Query(sql)->GetStringField(0); }
    int64_t Number(const std::string& sql) { return Query(sql)->GetInt64Field(0); }
    CSQLite3DB& Db() { return m_Db; }

private:
    CSQLite3DB m_Db;
};

// Base of the tests that need a fresh, open database. Tests that decide themselves when the
// database is created, opened or absent use VmRpStoreDbFileTest, which has no such SetUp.
class VmRpStoreDbTest : public rpstest::DbFixture {
protected:
    void SetUp() override { CreateDb(); }
};

// Fields get distinct or extreme values, so that swapped columns, a lost sign or a narrowed
// integer shows up as a mismatch. The second half checks what each update leaves alone.
TEST_F(VmRpStoreDbTest, EveryRecordKindRoundTrips)
{
    ASSERT_EQ(39u, Disk39().size());

    CRecoveryPointRecord rp;
    // SQLite integers are signed 64-bit, so this id is stored as -9223372036854775807 and must
    // come back as the same unsigned value.
    rp.Id = 0x8000000000000001ull;  // above 2^63: stored as its two's complement
    rp.Level = 2;
    rp.SeqNum = 1000;
    rp.PrevSeqNum = 900;
    rp.StartJrnlPos = CJournalPosition(1, 96);
    // The offset lies above 2^31, so reading the column through a signed 32-bit integer without
    // converting back would not give the same position.
    rp.EndJrnlPos = CJournalPosition(4, 0xFFFFFFF0u);
    rp.WastedSize = 11;
    rp.Size = 22;
    rp.Time = 33;
    rp.Interval = 44;
    rp.State = 0xFFFFFFFFu;
    rp.Flags = 5;
    ASSERT_STATUS_OK(db.Insert(&rp));

    CDiskRecord disk;
    disk.Id = Disk39();
    disk.SectorSize = 512;
    disk.ClusterSize = 524288;
    disk.Flags = 3;
    ASSERT_STATUS_OK(db.Insert(&disk));

    CClusterRecord cluster = Cluster(rp.Id, Disk39(), 12345);
    // Cluster() has already set bit 57. It is cleared so that the bitmap holds the first bit, the
    // last bit and one in the second byte, which shows up an error in bit order or length.
    cluster.SectorBmp.reset();
    cluster.SectorBmp.set(0);
    cluster.SectorBmp.set(9);
    cluster.SectorBmp.set(1023);
    cluster.State = 1;
    cluster.Flags = 2;
    ASSERT_STATUS_OK(db.Insert(&cluster));

    CPropertyRecord property;
    property.Name = "AppId";
    property.Value1 = -7;
    property.Value2 = std::numeric_limits<int64_t>::max();
    property.Value3 = std::numeric_limits<int64_t>::min();
    property.Value4 = "text value";
    ASSERT_STATUS_OK(db.Insert(&property));

    CVMConfigRecord config;
    config.SeqNum = 10;
    // The zero byte in the middle shows that the data is stored by its length: handled as a C
    // string it would end after "cfg" and lose the last two bytes.
    config.Data = {'c', 'f', 'g', '\0', 'x'};
    config.Size = 5;
    config.Flags = 9;
    ASSERT_STATUS_OK(db.Insert(&config));

    // Read back on the same connection and again after a reopen.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "same connection" : "after reopen");
        CRecoveryPointRecord rpBack;
        rpBack.Id = rp.Id;
        ASSERT_STATUS_OK(db.Get(&rpBack));
        EXPECT_EQ(rp.Level, rpBack.Level);
        EXPECT_EQ(rp.SeqNum, rpBack.SeqNum);
        EXPECT_EQ(rp.PrevSeqNum, rpBack.PrevSeqNum);
        EXPECT_EQ(rp.StartJrnlPos, rpBack.StartJrnlPos);
        EXPECT_EQ(rp.EndJrnlPos, rpBack.EndJrnlPos);
        EXPECT_EQ(rp.WastedSize, rpBack.WastedSize);
        EXPECT_EQ(rp.Size, rpBack.Size);
        EXPECT_EQ(rp.Time, rpBack.Time);
        EXPECT_EQ(rp.Interval, rpBack.Interval);
        EXPECT_EQ(rp.State, rpBack.State);
        EXPECT_EQ(rp.Flags, rpBack.Flags);

        CDiskRecord diskBack;
        diskBack.Id = Disk39();
        ASSERT_STATUS_OK(db.Get(&diskBack));
        EXPECT_EQ(Disk39(), diskBack.Id);
        EXPECT_EQ(512u, diskBack.SectorSize);
        EXPECT_EQ(524288u, diskBack.ClusterSize);
        EXPECT_EQ(3u, diskBack.Flags);

        CClusterRecord clusterBack;
        // A cluster is found by its three-part key, so recovery point, disk and number must be set
        // before Get fills in the rest.
        clusterBack.RpId = rp.Id;
        clusterBack.SetDiskId(Disk39());
        clusterBack.Id = 12345;
        ASSERT_STATUS_OK(db.Get(&clusterBack));
        EXPECT_STREQ(Disk39().c_str(), clusterBack.DiskId);
        EXPECT_EQ(cluster.JrnlPos, clusterBack.JrnlPos);
        EXPECT_EQ(1u, clusterBack.State);
        EXPECT_EQ(2u, clusterBack.Flags);
        EXPECT_EQ(cluster.SectorBmp, clusterBack.SectorBmp);

        CPropertyRecord propertyBack;
        propertyBack.Name = "AppId";
        ASSERT_STATUS_OK(db.Get(&propertyBack));
        EXPECT_EQ(-7, propertyBack.Value1);
        EXPECT_EQ(property.Value2, propertyBack.Value2);
        EXPECT_EQ(property.Value3, propertyBack.Value3);
        EXPECT_EQ("text value", propertyBack.Value4);

        CVMConfigRecord configBack;
        configBack.SeqNum = 10;
        ASSERT_STATUS_OK(db.Get(&configBack));
        EXPECT_EQ(10u, configBack.SeqNum);
        EXPECT_EQ(5u, configBack.Size);
        EXPECT_EQ(config.Data, configBack.Data);
        EXPECT_EQ(9u, configBack.Flags);

        // The first pass reads through the connection that wrote the rows, which sees them even
        // before they are committed. Reopening afterwards makes the second pass read what the
        // close left in the file.
        if (pass == 0)
            Reopen();
    }

    // Updates change what their statements name and nothing else.
    CRecoveryPointRecord changed = rp;
    changed.PrevSeqNum = 1;                         // not part of the update
    changed.StartJrnlPos = CJournalPosition(9, 9);  // not part of the update
    changed.SeqNum = 2000;
    changed.EndJrnlPos = CJournalPosition(5, 200);
    changed.State = 2;
    ASSERT_STATUS_OK(db.Update(&changed));
    CRecoveryPointRecord rpBack;
    rpBack.Id = rp.Id;
    ASSERT_STATUS_OK(db.Get(&rpBack));
    EXPECT_EQ(2000u, rpBack.SeqNum);
    EXPECT_EQ(CJournalPosition(5, 200), rpBack.EndJrnlPos);
    EXPECT_EQ(2u, rpBack.State);
    EXPECT_EQ(900u, rpBack.PrevSeqNum);
    EXPECT_EQ(CJournalPosition(1, 96), rpBack.StartJrnlPos);

    disk.Flags = 8;
    disk.SectorSize = 4096;  // not part of the update
    ASSERT_STATUS_OK(db.Update(&disk));
    CDiskRecord diskBack;
    diskBack.Id = disk.Id;
    ASSERT_STATUS_OK(db.Get(&diskBack));
    EXPECT_EQ(8u, diskBack.Flags);
    EXPECT_EQ(512u, diskBack.SectorSize);

    cluster.JrnlPos = CJournalPosition(6, 1000);
    cluster.SectorBmp.set(500);
    ASSERT_STATUS_OK(db.Update(&cluster));
    // The helper fills in position (3, 12441) and bit 57, so the comparisons below fail if Get
    // leaves those fields untouched.
    CClusterRecord clusterBack = Cluster(rp.Id, Disk39(), 12345);
    ASSERT_STATUS_OK(db.Get(&clusterBack));
    EXPECT_EQ(CJournalPosition(6, 1000), clusterBack.JrnlPos);
    EXPECT_EQ(cluster.SectorBmp, clusterBack.SectorBmp);
}

// Checks the database from outside, through a plain SQLite connection. Other builds must be able
// to read existing files, so a change to table text, column order, key order or encoding has to
// fail here.
TEST_F(VmRpStoreDbTest, StoredFormMatchesTheSchema)
{
    CDiskRecord disk;
    disk.Id = Disk39();
    disk.SectorSize = 512;
    disk.ClusterSize = 524288;
    ASSERT_STATUS_OK(db.Insert(&disk));
    // Id 0 makes the helper's journal offset exactly 96, the value read back as JrnlOffset at the
    // end of the test.
    CClusterRecord cluster = Cluster(1, Disk39(), 0);
    cluster.SectorBmp.reset();
    // Bit 0 is the highest bit of the first byte, 0x80. Bit 9 is the second highest of the second
    // byte, 0x40. The first two stored bytes are therefore 80 40, where the least significant bit
    // first would give 01 02.
    cluster.SectorBmp.set(0);
    cluster.SectorBmp.set(9);
    ASSERT_STATUS_OK(db.Insert(&cluster));
    CPropertyRecord property;
    property.Name = "Version";
    property.Value1 = 1;
    property.Value4 = "abc";
    ASSERT_STATUS_OK(db.Insert(&property));
    // Closing commits the standing transaction. Before that, the second connection would not see
    // the three rows.
    ASSERT_STATUS_OK(db.Close());

    RawDb raw(db.GetPath());
    // Write-ahead mode is recorded in the database file, so a new connection reports it without
    // having set it.
    EXPECT_EQ("wal", raw.Text("PRAGMA journal_mode"));

    // Tables, columns in order, types and primary keys.
    struct Column {
        const char* Name;
        const char* Type;
        int PrimaryKey;  // position in the key, 0 when not in it
    };
    struct Table {
        const char* Name;
        std::vector<Column> Columns;
    };
    // The order counts: the loop below compares entry t with the t-th table in the file and with
    // s_CreateTables[t]. A new table has to go in the same place in both lists.
    const std::vector<Table> tables = {
        {"RecoveryPoints",
         {{"Id", "INTEGER", 1}, {"Level", "INTEGER", 0}, {"SeqNum", "INTEGER", 0}, {"PrevSeqNum", "INTEGER", 0},
          {"StartJrnlId", "INTEGER", 0}, {"StartJrnlOffset", "INTEGER", 0}, {"EndJrnlId", "INTEGER", 0},
          {"EndJrnlOffset", "INTEGER", 0}, {"Time", "INTEGER", 0}, {"WastedSize", "INTEGER", 0},
          {"Size", "INTEGER", 0}, {"Interval", "INTEGER", 0}, {"State", "INTEGER", 0}, {"Flags", "INTEGER", 0}}},
        {"Disks", {{"Id", "TEXT", 1}, {"SectorSize", "INTEGER", 0}, {"ClusterSize", "INTEGER", 0}, {"Flags", "INTEGER", 0}}},
        {"Clusters",
         {{"RpId", "INTEGER", 1}, {"DiskId", "TEXT", 2}, {"Id", "INTEGER", 3}, {"JrnlId", "INTEGER", 0},
          {"JrnlOffset", "INTEGER", 0}, {"State", "INTEGER", 0}, {"Flags", "INTEGER", 0},
          {"BlockBitmap", "BLOB", 0}}},
        {"Properties",
         {{"Name", "TEXT", 1}, {"Value1", "INTEGER", 0}, {"Value2", "INTEGER", 0}, {"Value3", "INTEGER", 0},
          {"Value4", "TEXT", 0}}},
        {"VMConfigs", {{"SeqNum", "INTEGER", 1}, {"Size", "INTEGER", 0}, {"Data", "BLOB", 0}, {"Flags", "INTEGER", 0}}},
        {"VmProperties",
         {{"Name", "TEXT", 1}, {"Value1", "INTEGER", 0}, {"Value2", "INTEGER", 0}, {"Value3", "INTEGER", 0},
          {"Value4", "TEXT", 0}}},
    };
    // Rows of sqlite_master are numbered as objects are created, so ordering by rowid gives the
    // order of creation. The type filter leaves out the indexes SQLite makes for the primary keys.
    boost::shared_ptr<CSQLite3Query> names = raw.Query("SELECT name, sql FROM sqlite_master WHERE type='table' ORDER BY rowid");
    for (size_t t = 0; t < tables.size(); ++t) {
        SCOPED_TRACE(tables[t].Name);
        ASSERT_FALSE(names->Eof());
        EXPECT_EQ(tables[t].Name, names->GetStringField(0));  // created in this order
        // SQLite keeps the text of a CREATE TABLE statement, so even a change of white space in
        // the definition makes this comparison fail.
        EXPECT_EQ(CVmRpStoreDb::s_CreateTables[t], names->GetStringField(1));
        names->NextRow();
        // In a table_info row, field 1 is the column's name, field 2 its declared type and field 5
        // its place in the primary key, counted from 1. For Clusters that gives RpId 1, DiskId 2
        // and Id 3.
        boost::shared_ptr<CSQLite3Query> info = raw.Query(std::string("PRAGMA table_info(") + tables[t].Name + ")");
        for (const Column& column : tables[t].Columns) {
            ASSERT_FALSE(info->Eof());
            EXPECT_EQ(column.Name, info->GetStringField(1));
            EXPECT_EQ(column.Type, info->GetStringField(2));
            EXPECT_EQ(column.PrimaryKey, info->GetIntField(5)) << column.Name;
            info->NextRow();
        }
        // A column added to the table but not to the list above is caught here.
        EXPECT_TRUE(info->Eof());
    }
    EXPECT_TRUE(names->Eof());
    // Column definitions are separated by a comma and tabs.
    EXPECT_NE(std::string::npos, std::string(CVmRpStoreDb::s_CreateTables[1]).find("Id TEXT,\t"));

    // Text keys carry their terminating zero byte; the bitmap is stored most
    // significant bit first.
    EXPECT_EQ(40, raw.Number("SELECT length(DiskId) FROM Clusters"));
    EXPECT_EQ("00", raw.Text("SELECT hex(substr(DiskId, 40, 1)) FROM Clusters"));
    EXPECT_EQ(40, raw.Number("SELECT length(Id) FROM Disks"));
    // "Version" has 7 characters and "abc" has 3; each gains one for the zero byte.
    EXPECT_EQ(8, raw.Number("SELECT length(Name) FROM Properties"));
    EXPECT_EQ(4, raw.Number("SELECT length(Value4) FROM Properties"));
    EXPECT_EQ("8040", raw.Text("SELECT hex(substr(BlockBitmap, 1, 2)) FROM Clusters"));
    // 1024 sector bits take 1024 / 8 = 128 bytes.
    EXPECT_EQ(128, raw.Number("SELECT length(BlockBitmap) FROM Clusters"));
    EXPECT_EQ(96, raw.Number("SELECT JrnlOffset FROM Clusters"));
}

// Cluster numbers are unsigned in every range query, also where a range
// crosses 2^63 and SQLite sees the stored numbers change sign.
TEST_F(VmRpStoreDbTest, ClusterRangesCompareUnsigned)
{
    // The first number whose stored form is negative: 2^63 - 1 is stored as the largest signed
    // value and 2^63 as the smallest.
    const uint64_t two63 = 1ull << 63;
    const uint64_t allOnes = std::numeric_limits<uint64_t>::max();
    // Three ids sit around the change of sign and one near each end. The value with all bits set
    // is not inserted, since range calls and deletes use it to mean that no number is given.
    for (uint64_t id : {uint64_t(1), two63 - 1, two63, two63 + 1, allOnes - 1}) {
        CClusterRecord record = Cluster(1, "D", id);
        ASSERT_STATUS_OK(db.Insert(&record));
    }
    // The second range shows the difficulty: its ends are stored as the largest and the smallest
    // signed value, so a plain signed BETWEEN would find nothing. The last range is reversed as
    // unsigned numbers too and must stay empty; it must not be taken for one that crosses 2^63.
    const struct {
        uint64_t First;
        uint64_t Last;
        std::vector<uint64_t> Ids;
    } ranges[] = {
        {0, two63 - 1, {1, two63 - 1}},
        {two63 - 1, two63, {two63 - 1, two63}},
        {two63, allOnes, {two63, two63 + 1, allOnes - 1}},
        {2, allOnes - 1, {two63 - 1, two63, two63 + 1, allOnes - 1}},
        {two63 + 2, two63 + 9, {}},
        {5, 2, {}},
    };
    for (const auto& range : ranges) {
        SCOPED_TRACE(std::to_string(range.First) + " to " + std::to_string(range.Last));
        std::vector<uint64_t> ids;
        CVmRpStoreDb::CStatement statement;
        CClusterRecord record;
        CStatus status = db.GetFirst(statement, 1, "D", range.First, range.Last, &record);
        for (; status.Ok(); status = db.GetNext(statement, &record))
            ids.push_back(record.Id);
        // The loop stops on whatever is not OK. Without this check an SQLite error in the middle
        // would look like a short range.
        EXPECT_EQ(RPS_NO_MORE, status.GetCode()) << status.ToStr();
        // The order of the rows is left open. In SQLite's signed order 2^63 would come before 1,
        // so the ids are sorted as unsigned numbers before they are compared.
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(range.Ids, ids);
    }
}

TEST_F(VmRpStoreDbTest, MissingRowsGiveTheStatusesOfTheirKind)
{
    LogTail log;
    CRecoveryPointRecord rp;
    rp.Id = 42;
    EXPECT_STATUS(RPS_NOT_FOUND, db.Get(&rp));
    CDiskRecord disk;
    disk.Id = "NONE";
    EXPECT_STATUS(RPS_NOT_FOUND, db.Get(&disk));
    CClusterRecord cluster = Cluster(1, "NONE", 5);
    EXPECT_STATUS(RPS_NOT_FOUND, db.Get(&cluster));
    CPropertyRecord property;
    property.Name = "Missing";
    EXPECT_STATUS(RPS_NOT_FOUND, db.Get(&property));
    EXPECT_EQ("", log.Text());  // absent records are not failures
    // A lookup that finds nothing adds no sample to its counter.
    EXPECT_EQ(0u, Samples(CCounters::DB_GET_RP));

    CVMConfigRecord config;
    config.SeqNum = 5;
    // Configurations are looked up by "at or below this number" instead of by exact key. Finding
    // none is therefore reported as the end of the records, and unlike the lookups above it is
    // logged.
    EXPECT_STATUS(RPS_NO_MORE, db.Get(&config));
    EXPECT_TRUE(log.Contains("Failed to get VMConfig record. Sequence number [5], Line [")) << log.Text();
}

TEST_F(VmRpStoreDbTest, FailuresLogOneLineAndRefuseWhenNotOk)
{
    CRecoveryPointRecord rp;
    rp.Id = 5;
    ASSERT_STATUS_OK(db.Insert(&rp));
    LogTail log;
    // The same id a second time breaks the primary key. SQLite's text and its code 19, a
    // constraint violation, must reach the caller in the status message.
    CStatus status = db.Insert(&rp);
    EXPECT_EQ(RPS_DB_ERROR, status.GetCode());
    EXPECT_NE(std::string::npos, status.GetMsg().find("SQLite error [UNIQUE constraint failed: RecoveryPoints.Id], SQLite Error [19]"))
        << status.ToStr();
    EXPECT_EQ(1u, log.Count("Failed to insert RP record. RpId [5], Level [0], Line [")) << log.Text();
    // Counting the bare word makes sure that no other layer logs the same failure a second time.
    EXPECT_EQ(1u, log.Count("Failed")) << log.Text();

    // A record kind and a statement of another kind do not mix.
    CVmRpStoreDb::CStatement statement;
    CDiskRecord disk;
    // The statement now belongs to an iteration over recovery points. Reading its row into a disk
    // record would take columns of another table, so GetNext has to refuse the mix.
    ASSERT_STATUS_OK(db.GetFirst(statement, &rp));
    EXPECT_STATUS(RPS_INVALID, db.GetNext(statement, &disk));

    // The cast picks the overload, since a bare nullptr would fit the Insert of several record
    // kinds.
    EXPECT_STATUS(RPS_INVALID, db.Insert(static_cast<const CRecoveryPointRecord*>(nullptr)));
    ASSERT_STATUS_OK(db.Close());
    // After the close, reads, writes and a continued iteration are refused alike, although the
    // statement object still holds what it got before the close.
    EXPECT_STATUS(RPS_INVALID_STATE, db.Get(&rp));
    EXPECT_STATUS(RPS_INVALID_STATE, db.Insert(&disk));
    EXPECT_STATUS(RPS_INVALID_STATE, db.GetNext(statement, &rp));
}

// Follows one SQL text through the cache. An iteration takes a statement out of the idle ones, or
// compiles one if none is idle, and gives it back at the end of the rows or on Clear.
TEST_F(VmRpStoreDbTest, IterationsUseTheirOwnStatements)
{
    CVmRpStoreDb::CStatement first;
    CRecoveryPointRecord rp;
    // On an empty table GetFirst itself reaches the end, so it has to hand the statement back just
    // as the last GetNext does.
    EXPECT_STATUS(RPS_NO_MORE, db.GetFirst(first, &rp));
    EXPECT_TRUE(first.IsEmpty());  // given back to the cache
    EXPECT_EQ(1u, db.GetIdleStatementCount(CVmRpStoreDb::SQL_GET_ALL_RPS));

    for (uint64_t id = 1; id <= 5; ++id) {
        rp.Id = id;
        rp.SeqNum = id * 10;
        ASSERT_STATUS_OK(db.Insert(&rp));
    }
    // Taken after the inserts, so that compiling the insert statement is not counted below.
    uint64_t compiles = Samples(CCounters::DB_COMPILE);

    // Two iterations at once: the second compiles a second statement.
    CVmRpStoreDb::CStatement second;
    CRecoveryPointRecord a, b;
    ASSERT_STATUS_OK(db.GetFirst(first, &a));
    // The first iteration took the one idle statement and compiled nothing. The second finds none
    // idle, hence exactly one more compile.
    EXPECT_EQ(0u, db.GetIdleStatementCount(CVmRpStoreDb::SQL_GET_ALL_RPS));
    ASSERT_STATUS_OK(db.GetFirst(second, &b));
    EXPECT_EQ(compiles + 1, Samples(CCounters::DB_COMPILE));
    std::vector<uint64_t> seenA = {a.Id}, seenB = {b.Id};
    CStatus statusA, statusB;
    // The two iterations advance in turn, so a shared cursor would make each skip rows and the
    // lists would differ. The first reaches its end one step earlier, which is why the second is
    // finished after the loop.
    while (true) {
        statusA = db.GetNext(first, &a);
        if (!statusA.Ok())
            break;
        seenA.push_back(a.Id);
        statusB = db.GetNext(second, &b);
        ASSERT_TRUE(statusB.Ok()) << statusB.ToStr();
        seenB.push_back(b.Id);
    }
    EXPECT_EQ(RPS_NO_MORE, statusA.GetCode());
    EXPECT_STATUS(RPS_NO_MORE, db.GetNext(second, &b));
    EXPECT_EQ((std::vector<uint64_t>{1, 2, 3, 4, 5}), seenA);
    EXPECT_EQ(seenA, seenB);
    EXPECT_TRUE(first.IsEmpty());
    EXPECT_TRUE(second.IsEmpty());
    EXPECT_EQ(2u, db.GetIdleStatementCount(CVmRpStoreDb::SQL_GET_ALL_RPS));

    // Steady operation compiles nothing; stopping early gives the statement back.
    ASSERT_STATUS_OK(db.GetFirst(first, &a));
    first.Clear();
    EXPECT_EQ(compiles + 1, Samples(CCounters::DB_COMPILE));
    EXPECT_EQ(2u, db.GetIdleStatementCount(CVmRpStoreDb::SQL_GET_ALL_RPS));
    // Going on with a cleared statement is reported as the end of the rows and not as an error.
    EXPECT_STATUS(RPS_NO_MORE, db.GetNext(first, &a));
}

// Recovery point 1 has 10 clusters on disk A and 5 on disk B; recovery point 2 has 3 on disk A.
// The uneven numbers tell from the row count alone which scope a query or delete covered.
TEST_F(VmRpStoreDbTest, ClusterScopesOfIterationAndDeletion)
{
    const std::string diskA = "DISK-A", diskB = "DISK-B";
    for (uint64_t id = 0; id < 10; ++id) {
        CClusterRecord record = Cluster(1, diskA, id);
        ASSERT_STATUS_OK(db.Insert(&record));
    }
    for (uint64_t id = 0; id < 5; ++id) {
        CClusterRecord record = Cluster(1, diskB, id);
        ASSERT_STATUS_OK(db.Insert(&record));
    }
    for (uint64_t id = 0; id < 3; ++id) {
        CClusterRecord record = Cluster(2, diskA, id);
        ASSERT_STATUS_OK(db.Insert(&record));
    }
    // Counts the rows of one scope and checks that each row belongs to it, so that a right total
    // made of wrong rows does not pass. An empty disk name stands for all disks, so the disk is
    // then not compared.
    auto count = [this](uint64_t rpId, const std::string& disk, uint64_t first, uint64_t last) {
        CVmRpStoreDb::CStatement statement;
        CClusterRecord record;
        size_t rows = 0;
        CStatus status = db.GetFirst(statement, rpId, disk, first, last, &record);
        while (status.Ok()) {
            EXPECT_EQ(rpId, record.RpId);
            if (!disk.empty()) {
                EXPECT_STREQ(disk.c_str(), record.DiskId);
            }
            ++rows;
            status = db.GetNext(statement, &record);
        }
        EXPECT_EQ(RPS_NO_MORE, status.GetCode()) << status.ToStr();
        return rows;
    };
    struct Case {
        uint64_t RpId;
        std::string Disk;
        uint64_t First, Last;
        size_t Rows;
    };
    // An empty disk and two ALL_ONES ends give the whole recovery point, a disk alone gives that
    // disk, and numbers narrow it further with both ends included: 3 to 5 gives 3 rows, 4 to 4
    // gives 1.
    const std::vector<Case> scopes = {
        {1, "", ALL_ONES, ALL_ONES, 15},  // every disk of the RP
        {1, diskA, ALL_ONES, ALL_ONES, 10},
        {1, diskA, 3, 5, 3},
        {1, diskA, 0, ALL_ONES, 10},  // an open upper end
        {1, diskB, 4, 4, 1},
        {2, diskA, ALL_ONES, ALL_ONES, 3},
        {3, "", ALL_ONES, ALL_ONES, 0},
    };
    for (const Case& scope : scopes) {
        SCOPED_TRACE(std::to_string(scope.RpId) + " " + scope.Disk + " " + std::to_string(scope.First));
        EXPECT_EQ(scope.Rows, count(scope.RpId, scope.Disk, scope.First, scope.Last));
    }
    CVmRpStoreDb::CStatement statement;
    CClusterRecord record;
    ASSERT_STATUS_OK(db.GetFirst(statement, 1, diskA, &record));
    ASSERT_STATUS_OK(db.GetFirst(statement, 1, &record));  // GetFirst starts over on a used statement
    statement.Clear();

    // How much a delete removes depends on how much of the key is filled in. The full key removes
    // one row and leaves 9 on disk A, and an Id of ALL_ONES removes the rest of that disk. With
    // RpId alone the remaining 5 rows of the recovery point go, and a null record empties the
    // whole table.
    CClusterRecord one = Cluster(1, diskA, 0);
    ASSERT_STATUS_OK(db.Delete(&one));
    EXPECT_EQ(9u, count(1, diskA, ALL_ONES, ALL_ONES));
    CClusterRecord ofDisk = Cluster(1, diskA, ALL_ONES);
    ASSERT_STATUS_OK(db.Delete(&ofDisk));
    EXPECT_EQ(5u, count(1, "", ALL_ONES, ALL_ONES));
    CClusterRecord ofRp;
    ofRp.RpId = 1;
    ASSERT_STATUS_OK(db.Delete(&ofRp));
    EXPECT_EQ(0u, count(1, "", ALL_ONES, ALL_ONES));
    // Recovery point 2 uses the same disk name and the same cluster numbers, so its 3 rows show
    // that the deletes above compared RpId as well.
    EXPECT_EQ(3u, count(2, "", ALL_ONES, ALL_ONES));
    ASSERT_STATUS_OK(db.Delete(static_cast<const CClusterRecord*>(nullptr)));
    EXPECT_EQ(0u, count(2, "", ALL_ONES, ALL_ONES));
}

TEST_F(VmRpStoreDbTest, DiskIdsOfFortyCharactersAreRefused)
{
    std::string forty = Disk39() + "Q";
    CClusterRecord record;
    EXPECT_FALSE(record.SetDiskId(forty));
    // A refused id leaves the field empty. A copy cut to 39 characters could match another disk.
    EXPECT_STREQ("", record.DiskId);
    CVmRpStoreDb::CStatement statement;
    EXPECT_STATUS(RPS_INVALID, db.GetFirst(statement, 1, forty, &record));
    record.RpId = 1;
    // This gets around SetDiskId by filling the whole array. Insert has to look for the zero byte
    // within the array's size, because a plain string length would read on past its end.
    std::memset(record.DiskId, 'A', sizeof(record.DiskId));  // no terminating zero
    EXPECT_STATUS(RPS_INVALID, db.Insert(&record));
}

TEST_F(VmRpStoreDbTest, PropertyUpdateInsertsWhenMissing)
{
    CPropertyRecord property;
    property.Name = "Threshold";
    property.Value1 = 10;
    // No such row exists yet, so the update has to end up inserting it. Callers can therefore set
    // a property without checking for it first.
    ASSERT_STATUS_OK(db.Update(&property));
    CPropertyRecord back;
    back.Name = "Threshold";
    ASSERT_STATUS_OK(db.Get(&back));
    EXPECT_EQ(10, back.Value1);

    // A later set writes the whole record.
    property.Value1 = 0;
    property.Value4 = "ten";
    ASSERT_STATUS_OK(db.Update(&property));
    ASSERT_STATUS_OK(db.Get(&back));
    // Zero is written like other values and does not mean "leave as it was".
    EXPECT_EQ(0, back.Value1);
    EXPECT_EQ("ten", back.Value4);

    CVmRpStoreDb::CStatement statement;
    ASSERT_STATUS_OK(db.GetFirst(statement, &back));
    EXPECT_STATUS(RPS_NO_MORE, db.GetNext(statement, &back));  // one record, not two
    // Both calls count as updates, including the one that had to insert.
    EXPECT_EQ(2u, Samples(CCounters::DB_UPDATE_PROP));

    ASSERT_STATUS_OK(db.Delete(&property));
    EXPECT_STATUS(RPS_NOT_FOUND, db.Get(&back));
}

TEST_F(VmRpStoreDbTest, VmConfigurationsBySequenceNumber)
{
    for (uint64_t seqNum : {10u, 20u}) {
        CVMConfigRecord config;
        config.SeqNum = seqNum;
        // Each configuration is seqNum bytes long and each byte has the value seqNum, so both
        // length and content tell which row a lookup returned.
        config.Data.assign(static_cast<size_t>(seqNum), static_cast<char>(seqNum));
        config.Size = static_cast<uint32_t>(seqNum);
        ASSERT_STATUS_OK(db.Insert(&config));
    }
    struct Case {
        uint64_t Asked;
        uint32_t Code;
        uint64_t Found;
    };
    // The answer is the newest configuration at or below the number asked for: 15 gives 10, 25
    // gives 20, and 5 gives none. ALL_ONES is -1 as a signed number and would sort below 10, so
    // getting 20 shows that the bound is handled as unsigned.
    const std::vector<Case> lookups = {
        {15, RPS_OK, 10}, {25, RPS_OK, 20}, {20, RPS_OK, 20}, {5, RPS_NO_MORE, 0}, {ALL_ONES, RPS_OK, 20},
    };
    for (const Case& lookup : lookups) {
        SCOPED_TRACE(lookup.Asked);
        CVMConfigRecord config;
        config.SeqNum = lookup.Asked;
        // Get writes the sequence number it found over the one asked for, so a caller that still
        // needs its bound has to keep a copy.
        EXPECT_STATUS(lookup.Code, db.Get(&config));
        if (lookup.Code == RPS_OK) {
            EXPECT_EQ(lookup.Found, config.SeqNum);
            EXPECT_EQ(std::vector<char>(lookup.Found, static_cast<char>(lookup.Found)), config.Data);
        }
    }

    CVMConfigRecord duplicate;
    duplicate.SeqNum = 10;
    duplicate.Data = {'x'};
    duplicate.Size = 1;
    EXPECT_STATUS(RPS_DB_ERROR, db.Insert(&duplicate));
    duplicate.Size = 2;  // more than the data holds
    // The sequence number is still a duplicate, so this status instead of RPS_DB_ERROR shows that
    // the size is checked before SQLite is reached.
    EXPECT_STATUS(RPS_INVALID, db.Insert(&duplicate));

    CVMConfigRecord bound;
    bound.SeqNum = 10;
    ASSERT_STATUS_OK(db.Delete(&bound));  // at or below 10
    bound.SeqNum = 15;
    // With 10 deleted nothing is left at or below 15, while 20 has survived.
    EXPECT_STATUS(RPS_NO_MORE, db.Get(&bound));
    bound.SeqNum = 25;
    ASSERT_STATUS_OK(db.Get(&bound));
    EXPECT_EQ(20u, bound.SeqNum);
    for (uint64_t seqNum : {30u, 40u}) {
        CVMConfigRecord config;
        config.SeqNum = seqNum;
        config.Data = {'y'};
        config.Size = 1;
        ASSERT_STATUS_OK(db.Insert(&config));
    }
    bound.SeqNum = 30;
    // Delete removes at and below the number, Recover what lies above it. Of 20, 30 and 40 only 40
    // goes, so the newest one is then 30.
    ASSERT_STATUS_OK(db.Recover(&bound));  // above 30
    bound.SeqNum = ALL_ONES;
    ASSERT_STATUS_OK(db.Get(&bound));
    EXPECT_EQ(30u, bound.SeqNum);
    EXPECT_EQ(1u, Samples(CCounters::DB_DELETE_VMCONFIG));
    EXPECT_EQ(1u, Samples(CCounters::DB_RECOVER_VMCONFIG));
}

TEST_F(VmRpStoreDbTest, EveryOperationCountsUnderItsCounter)
{
    CRecoveryPointRecord rp;
    rp.Id = 1;
    CDiskRecord disk;
    disk.Id = "D";
    CClusterRecord cluster = Cluster(1, "D", 1);
    CPropertyRecord property;
    property.Name = "P";
    CVMConfigRecord config;
    config.SeqNum = 1;
    config.Data = {'z'};
    config.Size = 1;
    CVmRpStoreDb::CStatement statement;
    struct Case {
        const char* Name;
        CCounters::CounterId Id;
        std::function<CStatus()> Run;
    };
    // The cases run in order and build on each other: within a kind the insert supplies the row
    // that the later ones read, change and delete. The lambdas hold the records by reference. A
    // delete first clears the statement that the case before it left in the middle of an
    // iteration.
    const std::vector<Case> cases = {
        {"insert rp", CCounters::DB_INSERT_RP, [&] { return db.Insert(&rp); }},
        {"get rp", CCounters::DB_GET_RP, [&] { return db.Get(&rp); }},
        {"update rp", CCounters::DB_UPDATE_RP, [&] { return db.Update(&rp); }},
        {"first rp", CCounters::DB_GETFIRST_RP, [&] { return db.GetFirst(statement, &rp); }},
        {"delete rp", CCounters::DB_DELETE_RP, [&] { statement.Clear(); return db.Delete(&rp); }},
        {"insert disk", CCounters::DB_INSERT_DISK, [&] { return db.Insert(&disk); }},
        {"get disk", CCounters::DB_GET_DISK, [&] { return db.Get(&disk); }},
        {"update disk", CCounters::DB_UPDATE_DISK, [&] { return db.Update(&disk); }},
        {"first disk", CCounters::DB_GETFIRST_DISK, [&] { return db.GetFirst(statement, &disk); }},
        {"delete disk", CCounters::DB_DELETE_DISK, [&] { statement.Clear(); return db.Delete(&disk); }},
        {"insert cluster", CCounters::DB_INSERT_CLUSTER, [&] { return db.Insert(&cluster); }},
        {"get cluster", CCounters::DB_GET_CLUSTER, [&] { return db.Get(&cluster); }},
        {"update cluster", CCounters::DB_UPDATE_CLUSTER, [&] { return db.Update(&cluster); }},
        {"first cluster", CCounters::DB_GETFIRST_CLUSTER, [&] { return db.GetFirst(statement, 1, &cluster); }},
        {"delete cluster", CCounters::DB_DELETE_CLUSTER, [&] { statement.Clear(); return db.Delete(&cluster); }},
        {"insert property", CCounters::DB_INSERT_PROP, [&] { return db.Insert(&property); }},
        {"get property", CCounters::DB_GET_PROP, [&] { return db.Get(&property); }},
        {"first property", CCounters::DB_GETFIRST_PROP, [&] { return db.GetFirst(statement, &property); }},
        {"delete property", CCounters::DB_DELETE_PROP, [&] { statement.Clear(); return db.Delete(&property); }},
        {"insert config", CCounters::DB_INSERT_VMCONFIG, [&] { return db.Insert(&config); }},
        {"get config", CCounters::DB_GET_VMCONFIG, [&] { return db.Get(&config); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Taken directly before each run, because earlier cases and the fixture may have left
        // samples under the same counter.
        uint64_t before = Samples(c.Id);
        EXPECT_STATUS(RPS_OK, c.Run());
        EXPECT_EQ(before + 1, Samples(c.Id));
    }
}

TEST_F(VmRpStoreDbTest, StatementsReleasedAfterCloseTouchNothing)
{
    CRecoveryPointRecord rp;
    for (uint64_t id = 1; id <= 3; ++id) {
        rp.Id = id;
        ASSERT_STATUS_OK(db.Insert(&rp));
    }
    CVmRpStoreDb::CStatement held;
    // The iteration is left in the middle, so the statement is still out of the cache when the
    // connection under it is closed.
    ASSERT_STATUS_OK(db.GetFirst(held, &rp));
    LogTail log;
    ASSERT_STATUS_OK(db.Close());
    EXPECT_STATUS(RPS_INVALID_STATE, db.GetNext(held, &rp));

    ASSERT_STATUS_OK(db.Open());
    // Opening may itself leave idle statements, so the count is compared with this value and not
    // with zero.
    size_t idle = db.GetIdleStatementCount();
    held.Clear();  // compiled on the closed connection: destroyed, not cached
    EXPECT_EQ(idle, db.GetIdleStatementCount());
    EXPECT_FALSE(log.Contains("SQLite error")) << log.Text();

    // The reopened database iterates with statements of its own.
    CVmRpStoreDb::CStatement fresh;
    ASSERT_STATUS_OK(db.GetFirst(fresh, &rp));
    // GetFirst has already delivered the first row.
    int rows = 1;
    while (db.GetNext(fresh, &rp).Ok())
        ++rows;
    EXPECT_EQ(3, rows);
}

TEST_F(VmRpStoreDbTest, CacheBoundAndFailingStatements)
{
    // The bound is read by Initialize, so the database is closed, given the new configuration and
    // opened again.
    ASSERT_STATUS_OK(db.Close());
    rpstest::ScopedConfig config("[ZOZ/VM1]\nMaxCachedPrecompiledStatements = 2\n");
    ASSERT_STATUS_OK(db.Initialize(Args()));
    EXPECT_EQ(2u, db.GetMaxCachedStatements());
    ASSERT_STATUS_OK(db.Open());

    // Beyond the bound, a miss reuses the least recently released statement
    // instead of adding one.
    CRecoveryPointRecord rp;
    CDiskRecord disk;
    disk.Id = "D";
    CPropertyRecord property;
    property.Name = "P";
    // A round uses more different statements than the bound of 2, so reuse and eviction set in
    // from the first round on. New ids per round keep the inserts from failing on duplicate keys.
    for (int round = 0; round < 3; ++round) {
        rp.Id = static_cast<uint64_t>(round + 1);
        ASSERT_STATUS_OK(db.Insert(&rp));
        ASSERT_STATUS_OK(db.Get(&rp));
        ASSERT_STATUS_OK(db.Update(&rp));
        disk.Id = "D" + std::to_string(round);
        ASSERT_STATUS_OK(db.Insert(&disk));
        ASSERT_STATUS_OK(db.Get(&disk));
        property.Value1 = round;
        ASSERT_STATUS_OK(db.Update(&property));
        EXPECT_LE(db.GetIdleStatementCount(), 3u);
    }

    // A statement whose bindings cannot be cleared is dropped, not cached.
    size_t idle = db.GetIdleStatementCount();
    LogTail log;
    CSQLite3FaultInjector::Arm(SQLOP_CLEAR_BINDINGS, 21);
    rp.Id = 100;
    // The insert had already succeeded when giving its statement back failed, so the caller gets
    // OK and the trouble appears in the log alone.
    ASSERT_STATUS_OK(db.Insert(&rp));
    EXPECT_EQ(1u, CSQLite3FaultInjector::Fired(SQLOP_CLEAR_BINDINGS));
    // The statement came out of the idle ones and did not return, hence one fewer. Cached with old
    // bindings, it could have passed them on to its next user.
    EXPECT_EQ(idle - 1, db.GetIdleStatementCount());
    EXPECT_TRUE(log.Contains("ReleaseStatement")) << log.Text();
    EXPECT_TRUE(log.Contains("SQLite Error [21]")) << log.Text();

    // A statement that does not compile fails the operation and leaves no
    // sample behind.
    uint64_t compiles = Samples(CCounters::DB_COMPILE);
    CSQLite3FaultInjector::Arm(SQLOP_COMPILE, 7, "DELETE FROM Disks WHERE Id");
    // The third argument of Arm limits the fault to statements containing this text. The repeated
    // delete below succeeds, so a failed compile leaves nothing behind that blocks the next
    // attempt.
    EXPECT_STATUS(RPS_DB_ERROR, db.Delete(&disk));
    EXPECT_EQ(compiles, Samples(CCounters::DB_COMPILE));
    ASSERT_STATUS_OK(db.Delete(&disk));
    EXPECT_STATUS(RPS_NOT_FOUND, db.Get(&disk));
}

// Several threads share one database object and with it the connection and the statement cache.
// Each works on a disk of its own, so keys do not collide and a failure has to come from the
// sharing.
TEST_F(VmRpStoreDbTest, ConcurrentRecordOperations)
{
    const int threads = 4;
    const uint64_t clusters = 150;
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([this, t, &failures] {
            std::string disk = "DISK-" + std::to_string(t);
            for (uint64_t id = 0; id < clusters; ++id) {
                CClusterRecord record = Cluster(7, disk, id);
                if (!db.Insert(&record).Ok())
                    ++failures;
                record.JrnlPos = CJournalPosition(9, 1000);
                if (!db.Update(&record).Ok())
                    ++failures;
                // The helper presets position (3, 96 + id), so finding (9, 1000) shows that Get
                // read the updated row.
                CClusterRecord back = Cluster(7, disk, id);
                if (!db.Get(&back).Ok() || back.JrnlPos != CJournalPosition(9, 1000))
                    ++failures;
            }
            CVmRpStoreDb::CStatement statement;
            CClusterRecord record;
            uint64_t rows = 0;
            for (CStatus status = db.GetFirst(statement, 7, disk, &record); status.Ok();
                 status = db.GetNext(statement, &record))
                ++rows;
            // Each thread must see exactly its own 150 clusters, although all of them lie under
            // recovery point 7 and other threads are still writing.
            if (rows != clusters)
                ++failures;
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    EXPECT_EQ(0, failures.load());
}

// ---------------------------------------------------------------------------
// Existence, create, open, close

class VmRpStoreDbFileTest : public rpstest::DbFixture {};

TEST_F(VmRpStoreDbFileTest, ExistsTellsAbsentEmptyAndPresent)
{
    std::string path = dir / "VmRpStore.Db";
    EXPECT_STATUS(RPS_NOT_FOUND, CVmRpStoreDb::Exists(dir.Path()));

    rpstest::WriteFile(path, "");
    // A log without its database is of no use, and a new database under the same name must not
    // pick it up, so it has to go together with the empty file.
    rpstest::WriteFile(path + "-wal", "stale");
    EXPECT_STATUS(RPS_NOT_FOUND, CVmRpStoreDb::Exists(dir.Path()));
    EXPECT_FALSE(CLmPath::Exists(path));  // an empty file counts as absent and goes
    EXPECT_FALSE(CLmPath::Exists(path + "-wal"));

    CreateDb();
    EXPECT_STATUS(RPS_OK, CVmRpStoreDb::Exists(dir.Path()));

    CLmFaultInjector::Arm(LMFOP_STAT, 5);
    LogTail log;
    CStatus status = CVmRpStoreDb::Exists(dir.Path());
    // A failed check must differ from "not found": a caller that took it for an absent database
    // might create one, and Create replaces what is there.
    EXPECT_EQ(RPS_PLATFORM_ERROR, status.GetCode());
    EXPECT_NE(0u, status.GetOsCode());
    EXPECT_TRUE(log.Contains("Failed to check for the database at path [")) << log.Text();
}

TEST_F(VmRpStoreDbFileTest, OpenWithoutDatabaseIsNotFound)
{
    ASSERT_STATUS_OK(db.Initialize(Args()));
    LogTail log;
    // A missing database is an ordinary answer here: nothing is logged, the state is closed and
    // not failed, and closing what was never opened succeeds.
    EXPECT_STATUS(RPS_NOT_FOUND, db.Open());
    EXPECT_EQ("", log.Text());
    EXPECT_FALSE(db.IsOpen());
    EXPECT_EQ(CVmRpStoreDb::DB_STATE_CLOSED, db.GetState());
    EXPECT_STATUS(RPS_OK, db.Close());
}

TEST_F(VmRpStoreDbFileTest, CreateRunsItsPragmasOpenOnlyTheConnectionOnes)
{
    // The exclusive locking mode only where it is asked for: without it
    // another process can read the database beside the writer.
    struct Case {
        const char* Config;
        const char* Synchronous;
        bool Exclusive;
    };
    // Both the VM's own section and the general one are read. The values 0 and 2 become OFF and
    // FULL, and with nothing set the level is NORMAL.
    const std::vector<Case> cases = {
        {"", "PRAGMA synchronous = NORMAL", false},
        {"[ZOZ/VM1]\nRpStoreDbSynchronous = 0\n", "PRAGMA synchronous = OFF", false},
        {"[ZOZ]\nRpStoreDbSynchronous = 2\n", "PRAGMA synchronous = FULL", false},
        {"[ZOZ]\nRpStoreDbExclusiveLocking = 1\n", "PRAGMA synchronous = NORMAL", true},
    };
    const std::string exclusive = "PRAGMA locking_mode = EXCLUSIVE;";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Config);
        rpstest::ScopedConfig config(c.Config);
        LogTail log;
        std::vector<std::string> executed;
        CSQLite3FaultInjector::SetTraceHook([&executed](const std::string& sql) { executed.push_back(sql); });
        CreateDb();
        // The page size comes before the switch to write-ahead logging, which
        // writes the file header: only then does the size take effect.
        std::vector<std::string> expected = {"PRAGMA page_size = 32768;", "PRAGMA journal_mode = WAL;",
                                             "PRAGMA cache_size = -131072"};
        if (c.Exclusive)
            expected.push_back(exclusive);
        expected.push_back(c.Synchronous);
        // The tables are created inside one transaction, so a create that is cut short does not
        // leave half a schema. The second BEGIN after the commit is the standing transaction that
        // later writes join.
        expected.push_back("BEGIN TRANSACTION");
        for (const char* table : CVmRpStoreDb::s_CreateTables)
            expected.push_back(table);
        expected.push_back("COMMIT TRANSACTION");
        expected.push_back("BEGIN TRANSACTION");
        EXPECT_EQ(expected, executed);
        // The idle commits are logged in the context of their store and VM.
        EXPECT_TRUE(log.Contains("[7][VM1] Idle commits every [")) << log.Text();

        ASSERT_STATUS_OK(db.Close());
        // The file really has 32 KiB pages, in write-ahead log mode: bytes 16
        // and 17 of a database file hold the page size, 18 and 19 the read
        // and write versions (2 for write-ahead logging).
        std::string header = rpstest::ReadFile(dir / "VmRpStore.Db").substr(0, 20);
        ASSERT_EQ(20u, header.size());
        // The page size is stored high byte first: 0x80 and 0x00 give (128 << 8) | 0 = 32768. The
        // casts are needed because a signed char would turn 0x80 into -128.
        EXPECT_EQ(32768u, (static_cast<uint8_t>(header[16]) << 8) | static_cast<uint8_t>(header[17]));
        EXPECT_EQ(2, header[18]);
        EXPECT_EQ(2, header[19]);
        executed.clear();
        // Page size and journal mode stay in the file and are not set again. Synchronous level and
        // locking mode belong to the connection and have to be repeated on each open.
        ASSERT_STATUS_OK(db.Open());
        std::vector<std::string> pragmas;
        for (const std::string& sql : executed) {
            // A query is seen when it is compiled and again when it runs.
            if (sql.compare(0, 6, "PRAGMA") == 0 && (pragmas.empty() || pragmas.back() != sql))
                pragmas.push_back(sql);
        }
        // The connection's settings, then the check of every small table
        // with its indexes, before anything is written.
        std::vector<std::string> expectedPragmas = {c.Synchronous};
        if (c.Exclusive)
            expectedPragmas.push_back(exclusive);
        // Clusters is not among the tables checked on open, so damage to its index does not stop
        // the open; CheckIntegrity finds it, as a later test shows.
        for (const char* table : {"RecoveryPoints", "Disks", "Properties", "VMConfigs", "VmProperties"})
            expectedPragmas.push_back(std::string("PRAGMA integrity_check(") + table + ")");
        EXPECT_EQ(expectedPragmas, pragmas);
        ASSERT_STATUS_OK(db.Close());
        CSQLite3FaultInjector::DisarmAll();
    }
}

TEST_F(VmRpStoreDbFileTest, CreateReplacesAnExistingDatabase)
{
    CreateDb();
    CRecoveryPointRecord rp;
    rp.Id = 1;
    ASSERT_STATUS_OK(db.Insert(&rp));
    ASSERT_STATUS_OK(db.Close());
    rpstest::WriteFile(dir / "VmRpStore.Db-wal", std::string(4096, 'w'));  // a stale log must not be replayed

    ASSERT_STATUS_OK(db.Create());
    // The record inserted before is gone, and the bytes planted as a log had no effect on the new
    // database.
    EXPECT_STATUS(RPS_NOT_FOUND, db.Get(&rp));
    ASSERT_STATUS_OK(db.Close());

    // A file that cannot be removed fails the create.
    CLmFaultInjector::Arm(LMFOP_DELETE, 13);
    LogTail log;
    // Create first removes the old file. With that refused it must not go on to write into it, so
    // the object ends up failed and not open.
    CStatus status = db.Create();
    EXPECT_EQ(RPS_OS_ERROR, status.GetCode());
    EXPECT_EQ(CVmRpStoreDb::DB_STATE_FAILED, db.GetState());
    EXPECT_FALSE(db.IsOpen());
    EXPECT_TRUE(log.Contains("Failed to create store database at path [")) << log.Text();
    EXPECT_STATUS(RPS_INVALID_STATE, db.Get(&rp));
    CLmFaultInjector::DisarmAll();
    // The failed create left the earlier, empty database in place, so it opens and the record is
    // still not found.
    ASSERT_STATUS_OK(db.Open());  // the failed state ends with the next open
    EXPECT_STATUS(RPS_NOT_FOUND, db.Get(&rp));
}

TEST_F(VmRpStoreDbFileTest, CloseCommitsTheStandingTransaction)
{
    CreateDb();
    CPropertyRecord property;
    property.Name = "AppId";
    property.Value1 = 77;
    ASSERT_STATUS_OK(db.Update(&property));
    CVMConfigRecord config;
    config.SeqNum = 3;
    config.Data = {'a'};
    config.Size = 1;
    ASSERT_STATUS_OK(db.Insert(&config));
    uint64_t commits = Samples(CCounters::DB_COMMIT);
    ASSERT_STATUS_OK(db.Close());
    // Exactly one more commit: the writes went into the standing transaction, and it is the close
    // that makes them durable.
    EXPECT_EQ(commits + 1, Samples(CCounters::DB_COMMIT));

    // A second object opens what the first left, as the next process would.
    CVmRpStoreDb other;
    ASSERT_STATUS_OK(other.Initialize(Args()));
    ASSERT_STATUS_OK(other.Open());
    CPropertyRecord back;
    back.Name = "AppId";
    ASSERT_STATUS_OK(other.Get(&back));
    EXPECT_EQ(77, back.Value1);
    CVMConfigRecord configBack;
    configBack.SeqNum = 3;
    ASSERT_STATUS_OK(other.Get(&configBack));
}

TEST_F(VmRpStoreDbFileTest, UpgradeAddsTheVmConfigsTable)
{
    CreateDb();
    ASSERT_STATUS_OK(db.Close());
    {
        RawDb raw(db.GetPath());
        // The inner block ends the raw connection before the store opens the same file.
        raw.Db().ExecDML("DROP TABLE VMConfigs");
    }
    LogTail log;
    ASSERT_STATUS_OK(db.Open());
    EXPECT_TRUE(log.Contains("Added the VMConfigs table")) << log.Text();
    // The table's presence was looked up once, during the open.
    EXPECT_EQ(1u, Samples(CCounters::DB_IS_VMCONFIGS_TABLE_PRESENT));
    CVMConfigRecord config;
    config.SeqNum = 1;
    config.Data = {'a'};
    config.Size = 1;
    ASSERT_STATUS_OK(db.Insert(&config));

    log.Restart();
    Reopen();  // now present: nothing to add
    EXPECT_FALSE(log.Contains("Added the VMConfigs table"));
    ASSERT_STATUS_OK(db.Get(&config));
    ASSERT_STATUS_OK(db.Close());
    EXPECT_STATUS(RPS_INVALID_STATE, db.Upgrade());
}

TEST_F(VmRpStoreDbFileTest, IntegrityCheckGivesEachProblemWithItsTableAndRp)
{
    CreateDb();
    const std::string disk = "0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D";
    for (const CClusterRecord& record : {Cluster(9, disk, 0), Cluster(9, disk, 1), Cluster(12, disk, 0)})
        ASSERT_STATUS_OK(db.Insert(&record));
    // The list starts with one entry, so finding it empty afterwards shows that CheckIntegrity
    // clears what the caller passes in.
    std::vector<CDbIntegrityProblem> problems(1);
    const CVmRpStoreDb::TxnInfo before = db.GetTxnInfo();
    ASSERT_STATUS_OK(db.CheckIntegrity(&problems));
    EXPECT_TRUE(problems.empty());
    // It reads within the standing transaction and leaves it open.
    const CVmRpStoreDb::TxnInfo after = db.GetTxnInfo();
    EXPECT_TRUE(after.Open);
    // An unchanged serial means that the check neither committed nor replaced the transaction.
    EXPECT_EQ(before.Serial, after.Serial);
    ASSERT_STATUS_OK(db.Close());

    // The declared key order of Clusters changed behind SQLite's back: its
    // index holds the keys in the old order, so no row is where the index
    // is looked up, while the table's rows stay readable.
    {
        RawDb raw(db.GetPath());
        // SQLite refuses direct changes to sqlite_master unless this is switched on for the
        // connection.
        raw.Db().ExecDML("PRAGMA writable_schema = ON");
        raw.Db().ExecDML("UPDATE sqlite_master SET sql = replace(sql, 'PRIMARY KEY (RpId, DiskId, Id)', "
                         "'PRIMARY KEY (RpId, Id, DiskId)') WHERE name = 'Clusters'");
    }
    ASSERT_STATUS_OK(db.Open());
    LogTail log;
    ASSERT_STATUS_OK(db.CheckIntegrity(&problems));
    ASSERT_EQ(3u, problems.size());
    // The clusters were inserted as rows 1, 2 and 3 for recovery points 9, 9 and 12, so each
    // problem's row number leads to the recovery point it affects.
    const uint64_t rpIds[] = {9, 9, 12};
    for (size_t i = 0; i < problems.size(); ++i) {
        EXPECT_EQ("row " + std::to_string(i + 1) + " missing from index sqlite_autoindex_Clusters_1",
                  problems[i].Message);
        EXPECT_EQ("Clusters", problems[i].Table);
        EXPECT_TRUE(problems[i].HasRpId);
        EXPECT_EQ(rpIds[i], problems[i].RpId);
    }
    // Damage that is found counts as a result and not as a failure, so the call returns OK and the
    // log has no failure line.
    EXPECT_EQ(0u, log.Count("Failed")) << log.Text();
    EXPECT_TRUE(log.Contains("found [3] problems")) << log.Text();

    // Without the lookup of what they name the problems still come, bare.
    CSQLite3FaultInjector::Arm(SQLOP_EXEC, 11, "tbl_name");
    log.Restart();
    // The extra query that finds table and recovery point is a convenience: when it fails, the
    // call still succeeds and the messages are kept.
    ASSERT_STATUS_OK(db.CheckIntegrity(&problems));
    ASSERT_EQ(3u, problems.size());
    for (const CDbIntegrityProblem& problem : problems) {
        EXPECT_EQ("", problem.Table);
        EXPECT_FALSE(problem.HasRpId);
    }
    EXPECT_EQ(1u, log.Count("Failed to look up what the integrity check of the database at path [")) << log.Text();
    EXPECT_EQ(1u, log.Count("Failed")) << log.Text();
    CSQLite3FaultInjector::DisarmAll();

    // A check that cannot run is a failure, and gives no problems.
    CSQLite3FaultInjector::Arm(SQLOP_EXEC, 11, "PRAGMA integrity_check");
    log.Restart();
    EXPECT_STATUS(RPS_DB_ERROR, db.CheckIntegrity(&problems));
    // The three problems of the previous call are gone, so a caller cannot mistake old findings
    // for new ones.
    EXPECT_TRUE(problems.empty());
    EXPECT_EQ(1u, log.Count("Failed to check the integrity of the database at path [")) << log.Text();
    EXPECT_EQ(1u, log.Count("Failed")) << log.Text();
    CSQLite3FaultInjector::DisarmAll();

    EXPECT_STATUS(RPS_INVALID, db.CheckIntegrity(nullptr));
    ASSERT_STATUS_OK(db.Close());
    EXPECT_STATUS(RPS_INVALID_STATE, db.CheckIntegrity(&problems));
}

TEST_F(VmRpStoreDbFileTest, SpaceUsageCountsFileAndLog)
{
    CreateDb();
    CRecoveryPointRecord rp;
    for (uint64_t id = 1; id <= 200; ++id) {
        rp.Id = id;
        ASSERT_STATUS_OK(db.Insert(&rp));
    }
    // The 200 inserts sit in the standing transaction. The bracket's commit brings them into the
    // write-ahead log, so that its file has a size to count.
    ASSERT_STATUS_OK(db.Begin());
    ASSERT_STATUS_OK(db.Commit());
    uint64_t bytes = 0;
    ASSERT_STATUS_OK(db.GetSpaceUsage(&bytes));
    uint64_t expected = rpstest::FileSize(db.GetPath()) + rpstest::FileSize(db.GetPath() + "-wal");
    EXPECT_EQ(expected, bytes);
    EXPECT_GT(rpstest::FileSize(db.GetPath() + "-wal"), 0u);

    ASSERT_STATUS_OK(db.Close());  // a clean close folds the log in and removes it
    // The usage can be asked for while the database is closed, and a log that is not there adds
    // nothing.
    ASSERT_STATUS_OK(db.GetSpaceUsage(&bytes));
    EXPECT_EQ(rpstest::FileSize(db.GetPath()), bytes);

    CLmFaultInjector::Arm(LMFOP_STAT, 5);
    EXPECT_STATUS(RPS_PLATFORM_ERROR, db.GetSpaceUsage(&bytes));
}

// ---------------------------------------------------------------------------
// A crash: the process ends with the standing transaction open.

// The child process of CommittedRecordsSurviveACrash: this test binary run
// again with RPSTORE_CRASH_DIR set does its work before main and ends
// without closing anything. Exit code 0 when every step succeeded.
bool RunCrashChildIfAsked()
{
    // Without the variable this is an ordinary test run, and main follows as usual.
    const char* dir = std::getenv("RPSTORE_CRASH_DIR");
    if (dir == nullptr)
        return false;
    CVmRpStoreDb db;
    CVmRpStoreDb::InitArgs args;
    args.Dir = dir;
    CRecoveryPointRecord rp;
    rp.Id = 1;
    // The && chain stops at the first step that fails, and the exit code then tells the parent
    // test.
    bool ok = db.Initialize(args).Ok() && db.Create().Ok() && db.Insert(&rp).Ok() && db.Begin().Ok() &&
              db.Commit().Ok();  // record 1 is committed
    rp.Id = 2;
    ok = ok && db.Insert(&rp).Ok();  // record 2 only in the standing transaction
    // _Exit skips destructors and exit handlers. A normal exit could close the database and commit
    // record 2, and there would be no crash to test.
    std::_Exit(ok ? 0 : 2);          // no close, no destructors
}
// Initializing this constant is what runs the child's work before main. In the child the
// initializer does not return.
const bool s_CrashChild = RunCrashChildIfAsked();

TEST(VmRpStoreDbCrash, CommittedRecordsSurviveACrash)
{
    rpstest::TempDir dir;
    // On Linux this link leads to the running executable, so the test starts the very same binary.
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string command = "RPSTORE_CRASH_DIR='" + dir.Path() + "' '" + self +
                          "' >/dev/null 2>&1";
    // The result is 0 only if the child ended with exit code 0, so a step that failed there stops
    // the test here.
    ASSERT_EQ(0, std::system(command.c_str()));

    // The exclusive lock went with the process; the log is replayed.
    CVmRpStoreDb db;
    CVmRpStoreDb::InitArgs args;
    args.Dir = dir.Path();
    ASSERT_STATUS_OK(db.Initialize(args));
    ASSERT_STATUS_OK(db.Open());
    CRecoveryPointRecord rp;
    rp.Id = 1;
    // Record 1 was committed by the bracket and must survive. Record 2 was written after that
    // commit, so opening must leave it out.
    EXPECT_STATUS(RPS_OK, db.Get(&rp));
    rp.Id = 2;
    EXPECT_STATUS(RPS_NOT_FOUND, db.Get(&rp));
}

}  // namespace

// A bracket's commit syncs the write-ahead log under the default level, as
// under FULL, and not under OFF; seen through the VFS, where a failing sync
// of the database's files (the journal files' faults are not involved) fails
// exactly the commits that sync.
TEST_F(VmRpStoreDbFileTest, BracketCommitsSyncTheLogUnderTheDefaultLevel)
{
    struct Case {
        const char* Config;
        bool Syncs;
    };
    const std::vector<Case> cases = {
        {"", true},
        {"[ZOZ]\nRpStoreDbSynchronous = 2\n", true},
        {"[ZOZ]\nRpStoreDbSynchronous = 0\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Config);
        rpstest::ScopedConfig config(c.Config);
        CreateDb();
        // Armed after the create, whose own syncs would otherwise fail, and limited to files of
        // this name.
        CLmFaultInjector::Arm(LMFOP_FLUSH, EIO, 1, 0, "VmRpStore.Db", true);
        CPropertyRecord property;
        property.Name = "P";
        property.Value1 = 1;
        ASSERT_STATUS_OK(db.Begin());
        ASSERT_STATUS_OK(db.Insert(&property));
        CStatus status = db.Commit();
        // A commit that syncs runs into the fault and fails; one that does not sync succeeds. The
        // next check confirms that the fault really fired, so a commit failing for another reason
        // does not pass.
        EXPECT_EQ(c.Syncs, !status.Ok()) << status.ToStr();
        EXPECT_EQ(c.Syncs, CLmFaultInjector::Fired(LMFOP_FLUSH) > 0);
        // Disarmed before the close, whose own syncs would otherwise run into the fault as well.
        CLmFaultInjector::DisarmAll();
        CStatus closed = db.Close();
        (void)closed;  // result ignored: a database whose commit failed says so again
    }
}
