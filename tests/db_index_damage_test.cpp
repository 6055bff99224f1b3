// Damaged indexes of the metadata database. A lookup through an index that
// lost, moved or re-pointed an entry finds no row, or another row, where the
// table has one: a read taking that for "this RP holds nothing here" would
// fill the range from older RPs and hand out wrong bytes with success, and a
// writer going on through it would add rows beside the ones it cannot find.
//
// The small tables (RecoveryPoints, Disks, Properties, VmProperties,
// VMConfigs) are checked with their indexes at every open: a damaged one
// refuses the open, the writer's before it writes anything. Clusters, the
// large one, is not checked at open; its lookups are compared with each RP's
// own list of its clusters, so that a read, a change bitmap or a merge
// through a damaged index fails with RPS_CORRUPT.
//
// The damage is done to copies of one small store: bytes of an index page
// rewritten (a key, the row an entry points to, an entry dropped), an index
// hidden from the schema while its table changes, or the index page of a
// copy whose rows were changed put in place of the original's.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "ZOZ/RpStore/RecoveryPoint.h"
#include "ZOZ/RpStore/VmRpStore.h"
#include "ZOZ/RpStore/VmRpStoreDb.h"
#include "support/DamagedVmStore.h"
#include "support/LogTail.h"
#include "support/TestSupport.h"
#include "support/VmStoreFixture.h"

using namespace rpstest;

namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// The database file, as SQLite lays it out

// Runs statements through a connection of the test's own; false, with
// SQLite's message in the test's output, on failure.
bool Exec(const std::string& dbPath, const std::string& sql)
{
    sqlite3* db = nullptr;
    bool ok = sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
    char* message = nullptr;
    if (ok)
        ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK;
    EXPECT_TRUE(ok) << sql << ": " << (message != nullptr ? message : sqlite3_errmsg(db));
    sqlite3_free(message);
    sqlite3_close(db);
    return ok;
}

// The first column of the first row of a query, as a number; -1 when there
// is none.
int64_t Number(const std::string& dbPath, const std::string& sql)
{
    sqlite3* db = nullptr;
    int64_t value = -1;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
        value = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return value;
}

// A SQLite varint at `at`; *pNext is where the bytes after it begin.
uint64_t Varint(const std::string& bytes, size_t at, size_t* pNext)
{
    uint64_t value = 0;
    for (int i = 0; i < 9; ++i) {
        const uint8_t byte = static_cast<uint8_t>(bytes[at + i]);
        if (i == 8) {
            *pNext = at + 9;
            return (value << 8) | byte;
        }
        value = (value << 7) | (byte & 0x7F);
        if ((byte & 0x80) == 0) {
            *pNext = at + i + 1;
            return value;
        }
    }
    return value;
}

// One value of a cell's record: a number or the bytes of a text or blob,
// with the place and length of its stored form in the file (length 0 for
// the numbers 0 and 1, which SQLite keeps in the record header alone).
struct Field {
    int64_t Number = 0;
    std::string Bytes;
    size_t At = 0;
    size_t Length = 0;
};

// A cell of a b-tree leaf page: the rowid of a table's cell (with the place
// of its one-byte varint), the values of its record.
struct Cell {
    int64_t RowId = 0;
    size_t RowIdAt = 0;
    std::vector<Field> Fields;
};

// The leaf page at the root of a table or index (small trees fit in one).
struct LeafPage {
    size_t Header = 0;  // file offset of the b-tree page header
    bool Table = false;
    std::vector<Cell> Cells;  // in the order of the cell pointer array
};

bool ParseRecord(const std::string& bytes, size_t record, Cell* pCell)
{
    size_t at = 0;
    const uint64_t headerSize = Varint(bytes, record, &at);
    std::vector<uint64_t> types;
    while (at < record + headerSize)
        types.push_back(Varint(bytes, at, &at));
    size_t body = record + headerSize;
    for (uint64_t type : types) {
        Field field;
        field.At = body;
        static const size_t kIntBytes[] = {0, 1, 2, 3, 4, 6, 8};
        if (type >= 1 && type <= 6) {
            field.Length = kIntBytes[type];
            int64_t value = static_cast<int8_t>(bytes[body]);  // sign from the first byte
            for (size_t i = 1; i < field.Length; ++i)
                value = static_cast<int64_t>(static_cast<uint64_t>(value) << 8) | static_cast<uint8_t>(bytes[body + i]);
            field.Number = value;
        } else if (type == 8 || type == 9) {
            field.Number = static_cast<int64_t>(type - 8);
        } else if (type >= 12) {
            field.Length = static_cast<size_t>((type - 12) / 2);
            field.Bytes = bytes.substr(body, field.Length);
        } else if (type != 0) {
            return false;  // floats and reserved kinds: not in these tables
        }
        body += field.Length;
        pCell->Fields.push_back(field);
    }
    return true;
}

// The root page of the named table or index.
bool ReadLeaf(const std::string& dbPath, const std::string& name, LeafPage* pPage)
{
    const int64_t root = Number(dbPath, "SELECT rootpage FROM sqlite_master WHERE name = '" + name + "'");
    const int64_t pageSize = Number(dbPath, "PRAGMA page_size");
    EXPECT_GT(root, 0) << name;
    if (root <= 0 || pageSize <= 0)
        return false;
    const std::string bytes = ReadFile(dbPath);
    const size_t page = static_cast<size_t>(root - 1) * static_cast<size_t>(pageSize);
    pPage->Header = page + (root == 1 ? 100 : 0);
    const uint8_t kind = static_cast<uint8_t>(bytes[pPage->Header]);
    EXPECT_TRUE(kind == 0x0A || kind == 0x0D) << name << ": the tree has more than its root page";
    if (kind != 0x0A && kind != 0x0D)
        return false;
    pPage->Table = kind == 0x0D;
    const size_t count = (static_cast<uint8_t>(bytes[pPage->Header + 3]) << 8) |
                         static_cast<uint8_t>(bytes[pPage->Header + 4]);
    for (size_t i = 0; i < count; ++i) {
        const size_t pointer = pPage->Header + 8 + 2 * i;
        const size_t cellAt = page + ((static_cast<uint8_t>(bytes[pointer]) << 8) |
                                      static_cast<uint8_t>(bytes[pointer + 1]));
        Cell cell;
        size_t at = 0;
        Varint(bytes, cellAt, &at);  // the payload's size
        if (pPage->Table) {
            cell.RowIdAt = at;
            cell.RowId = static_cast<int64_t>(Varint(bytes, at, &at));
        }
        if (!ParseRecord(bytes, at, &cell))
            return false;
        // An index entry ends with the rowid of its row.
        if (!pPage->Table && !cell.Fields.empty())
            cell.RowId = cell.Fields.back().Number;
        pPage->Cells.push_back(cell);
    }
    return true;
}

// Picks a cell out of a page.
typedef std::function<bool(const Cell&)> CellKey;

const Cell* FindCell(const LeafPage& page, const CellKey& key)
{
    for (const Cell& cell : page.Cells)
        if (key(cell))
            return &cell;
    return nullptr;
}

// The entry of a Clusters index: (RpId, DiskId, Id, rowid).
CellKey ClusterEntry(int64_t rpId, const std::string& diskKey, int64_t id)
{
    return [=](const Cell& cell) {
        return cell.Fields.size() == 4 && cell.Fields[0].Number == rpId && cell.Fields[1].Bytes == diskKey &&
               cell.Fields[2].Number == id;
    };
}

// The entry of an index over one text key: (key, rowid).
CellKey Named(const std::string& key)
{
    return [=](const Cell& cell) { return cell.Fields.size() == 2 && cell.Fields[0].Bytes == key; };
}

// Overwrites one stored byte of the file.
bool SetByte(const std::string& dbPath, size_t at, uint8_t value)
{
    std::string bytes = ReadFile(dbPath);
    if (at >= bytes.size())
        return false;
    bytes[at] = static_cast<char>(value);
    WriteFile(dbPath, bytes);
    return true;
}

// Hides the table's indexes from the schema (its primary key with them),
// runs the statements on the table alone and puts them back: the indexes
// keep the entries of the rows as they were.
bool BehindTheIndexes(const std::string& dbPath, const std::string& table, const std::string& statements)
{
    sqlite3* db = nullptr;
    std::string tableSql;
    std::vector<std::vector<std::string>> indexes;  // name, root page
    sqlite3_stmt* query = nullptr;
    bool ok = sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(db, "SELECT type, name, rootpage, sql FROM sqlite_master WHERE tbl_name = ?", -1,
                                 &query, nullptr) == SQLITE_OK &&
              sqlite3_bind_text(query, 1, table.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK;
    while (ok && sqlite3_step(query) == SQLITE_ROW) {
        const std::string type = reinterpret_cast<const char*>(sqlite3_column_text(query, 0));
        const char* sql = reinterpret_cast<const char*>(sqlite3_column_text(query, 3));
        if (type == "table")
            tableSql = sql;
        else
            indexes.push_back({reinterpret_cast<const char*>(sqlite3_column_text(query, 1)),
                               std::to_string(sqlite3_column_int64(query, 2))});
    }
    sqlite3_finalize(query);
    sqlite3_close(db);
    const size_t key = tableSql.find(",\t\tPRIMARY KEY");
    EXPECT_TRUE(ok && key != std::string::npos && !indexes.empty()) << table;
    if (!ok || key == std::string::npos || indexes.empty())
        return false;
    auto quote = [](const std::string& text) {
        std::string quoted = "'";
        for (char c : text)
            quoted += c == '\'' ? std::string("''") : std::string(1, c);
        return quoted + "'";
    };
    const std::string plain = tableSql.substr(0, key) + ")";
    std::string hide = "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = " + quote(plain) +
                       " WHERE type = 'table' AND name = " + quote(table) + ";";
    std::string restore = "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = " + quote(tableSql) +
                          " WHERE type = 'table' AND name = " + quote(table) + ";";
    for (const auto& index : indexes) {
        hide += " DELETE FROM sqlite_master WHERE name = " + quote(index[0]) + ";";
        restore += " INSERT INTO sqlite_master VALUES ('index', " + quote(index[0]) + ", " + quote(table) + ", " +
                   index[1] + ", NULL);";
    }
    // Each step on a connection of its own: the schema is read anew.
    return Exec(dbPath, hide) && Exec(dbPath, statements) && Exec(dbPath, restore);
}

// The root page of the index as it is in a copy of the database whose rows
// the statements changed, put in place of the original's: an index built
// over other rows than its table's.
bool IndexOfOtherRows(const std::string& dbPath, const std::string& index, const std::string& statements)
{
    const std::string other = dbPath + ".other";
    WriteFile(other, ReadFile(dbPath));
    const int64_t root = Number(dbPath, "SELECT rootpage FROM sqlite_master WHERE name = '" + index + "'");
    const int64_t pageSize = Number(dbPath, "PRAGMA page_size");
    // The connection's close folds its log into the file: the page is there.
    const bool changed = root > 0 && pageSize > 0 && Exec(other, statements) && !fs::exists(other + "-wal");
    const int64_t otherRoot = Number(other, "SELECT rootpage FROM sqlite_master WHERE name = '" + index + "'");
    const bool ok = changed && otherRoot == root;
    EXPECT_TRUE(ok) << index << ": root page " << root << " and " << otherRoot;
    if (ok) {
        const size_t at = static_cast<size_t>(root - 1) * static_cast<size_t>(pageSize);
        std::string bytes = ReadFile(dbPath);
        bytes.replace(at, static_cast<size_t>(pageSize), ReadFile(other).substr(at, static_cast<size_t>(pageSize)));
        WriteFile(dbPath, bytes);
    }
    for (const char* suffix : {"", "-wal", "-shm"})
        fs::remove(other + suffix);
    return ok;
}

// A text key as the tables store it: its bytes and a zero byte.
std::string Key(const std::string& text)
{
    return text + std::string(1, '\0');
}

// ---------------------------------------------------------------------------
// The cases

enum Outcome {
    OPEN_REFUSED,  // every open, writer's and reader's, fails with RPS_CORRUPT and changes nothing
    READ_REFUSED,  // opens; some RP's change bitmap or read fails with RPS_CORRUPT, the rest read right
};

struct IndexDamage {
    std::string Name;
    Outcome Expect;
    // Damages the database file of the closed store; false when the damage
    // could not be done.
    std::function<bool(const std::string& dbPath)> Apply;
};

// Rewrites one stored byte of the cell that the key picks out in the root
// page of the table or index: the byte `offset` into the field `field`, or
// the rowid (field -1) of a table's cell; `value` gives the new byte.
IndexDamage CellByte(const std::string& name, Outcome expect, const std::string& tree, const CellKey& key, int field,
                     size_t offset, const std::function<uint8_t(const LeafPage&)>& value)
{
    return {name, expect, [=](const std::string& dbPath) {
                LeafPage page;
                if (!ReadLeaf(dbPath, tree, &page))
                    return false;
                const Cell* pCell = FindCell(page, key);
                EXPECT_TRUE(pCell != nullptr) << name;
                if (pCell == nullptr)
                    return false;
                const bool rowId = field < 0;
                const size_t length = rowId ? 1 : pCell->Fields[static_cast<size_t>(field)].Length;
                EXPECT_LT(offset, length) << name << ": the byte is not stored in the cell";
                if (offset >= length)
                    return false;
                const size_t at = (rowId ? pCell->RowIdAt : pCell->Fields[static_cast<size_t>(field)].At) + offset;
                return SetByte(dbPath, at, value(page));
            }};
}

// Drops the last entry of the tree's root page from its cell count.
IndexDamage LastCellLost(const std::string& name, Outcome expect, const std::string& tree, const std::string& setup)
{
    return {name, expect, [=](const std::string& dbPath) {
                if (!setup.empty() && !Exec(dbPath, setup))
                    return false;
                LeafPage page;
                if (!ReadLeaf(dbPath, tree, &page) || page.Cells.size() < 2)
                    return false;
                return SetByte(dbPath, page.Header + 4, static_cast<uint8_t>(page.Cells.size() - 1));
            }};
}

std::vector<IndexDamage> IndexDamages()
{
    const std::string A = Key(kDiskA);
    const std::string clusters = "sqlite_autoindex_Clusters_1";
    const std::string properties = "sqlite_autoindex_Properties_1";
    // Callers' properties for VmProperties to hold, added before the damage.
    const std::string callers =
        "INSERT INTO VmProperties VALUES (X'4100', 1, 0, 0, X'00'), (X'4200', 2, 0, 0, X'00'), "
        "(X'4300', 3, 0, 0, X'00')";
    auto set = [](uint8_t byte) { return [byte](const LeafPage&) { return byte; }; };
    // The rowid of the cell the key picks out: an entry made to point at
    // another entry's row.
    auto rowOf = [](const CellKey& key) {
        return [key](const LeafPage& page) {
            const Cell* pOther = FindCell(page, key);
            return static_cast<uint8_t>(pOther != nullptr ? pOther->RowId : 0);
        };
    };
    return {
        // The small tables: refused at the open.
        CellByte("Properties: the entry of Version points at the row of AppId", OPEN_REFUSED, properties,
                 Named(Key("Version")), 1, 0, rowOf(Named(Key("AppId")))),
        CellByte("Properties: a name changed in the index", OPEN_REFUSED, properties, Named(Key("Version")), 0, 0,
                 set('W')),
        {"Properties: a second Version row that the index does not know", OPEN_REFUSED,
         [](const std::string& dbPath) {
             return BehindTheIndexes(dbPath, "Properties",
                                     "INSERT INTO Properties VALUES (X'56657273696F6E00', 1, 0, 0, X'00')");
         }},
        LastCellLost("VmProperties: the last entry of the index lost", OPEN_REFUSED, "sqlite_autoindex_VmProperties_1",
                     callers),
        {"VmProperties: the index of rows under other names", OPEN_REFUSED,
         [callers](const std::string& dbPath) {
             return Exec(dbPath, callers) &&
                    IndexOfOtherRows(dbPath, "sqlite_autoindex_VmProperties_1",
                                     "UPDATE VmProperties SET Name = X'4400' WHERE Name = X'4200'");
         }},
        CellByte("Disks: the id of disk A changed in the index", OPEN_REFUSED, "sqlite_autoindex_Disks_1", Named(A), 0,
                 3, set('0')),
        {"Disks: the row of disk B deleted behind its index", OPEN_REFUSED,
         [](const std::string& dbPath) {
             return BehindTheIndexes(dbPath, "Disks", "DELETE FROM Disks WHERE Id = " + DiskBlob(kDiskB));
         }},
        CellByte("RecoveryPoints: the rowid of RP 2 out of order", OPEN_REFUSED, "RecoveryPoints",
                 [](const Cell& cell) { return cell.RowId == 2; }, -1, 0, set(9)),
        // Clusters: its lookups disagree with the RP's own list.
        CellByte("Clusters: RP 2's cluster 4 numbered 7 in the index, out of order", READ_REFUSED, clusters,
                 ClusterEntry(2, A, 4), 2, 0, set(7)),
        CellByte("Clusters: RP 2's cluster 4 numbered 3 in the index, in order", READ_REFUSED, clusters,
                 ClusterEntry(2, A, 4), 2, 0, set(3)),
        CellByte("Clusters: the entry of RP 3's cluster 0 points at the row of its cluster 5", READ_REFUSED, clusters,
                 ClusterEntry(3, A, 0), 3, 0, rowOf(ClusterEntry(3, A, 5))),
        LastCellLost("Clusters: the last entry of the index lost", READ_REFUSED, clusters, ""),
        {"Clusters: a row of RP 2 deleted behind its index", READ_REFUSED,
         [](const std::string& dbPath) {
             return BehindTheIndexes(dbPath, "Clusters", "DELETE FROM Clusters WHERE RpId = 2 AND Id = 4");
         }},
        {"Clusters: the index of rows where RP 2's cluster 4 is cluster 3", READ_REFUSED,
         [clusters](const std::string& dbPath) {
             return IndexOfOtherRows(dbPath, clusters, "UPDATE Clusters SET Id = 3 WHERE RpId = 2 AND Id = 4");
         }},
    };
}

// Every file under the directory with its bytes, but for the database's
// write-ahead log while it is empty and its index, which SQLite makes for a
// connection that merely reads.
std::map<std::string, std::string> Files(const std::string& dir)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (!entry.is_regular_file() || name == std::string(CVmRpStoreDb::s_FileName) + "-shm" ||
            (name == std::string(CVmRpStoreDb::s_FileName) + "-wal" && fs::file_size(entry.path()) == 0))
            continue;
        files[fs::relative(entry.path(), dir).string()] = ReadFile(entry.path().string());
    }
    return files;
}

}  // namespace

TEST(DbIndexDamage, DamagedIndexesRefuseTheOpenOrTheReadNeverReadWrong)
{
    ScopedConfig config("[ZOZ]\nRpStoreJournalMaxFileSizeMB = 1\n");
    CleanVmStore clean;
    ASSERT_NO_FATAL_FAILURE(BuildCleanVmStore(&clean));
    const std::string cleanDb = clean.Root / ("Path1/" + std::string(kVmId) + "/" + CVmRpStoreDb::s_FileName);
    ASSERT_TRUE(fs::exists(cleanDb));
    ASSERT_FALSE(fs::exists(cleanDb + "-wal"));

    for (const IndexDamage& damage : IndexDamages()) {
        SCOPED_TRACE(damage.Name);
        VmStoreEnv env(32ull << 20, 1);
        CopyTree(clean.Root / "Path1", env.Paths[0]);
        const std::string db = env.VmDir(0) + "/" + CVmRpStoreDb::s_FileName;
        if (!damage.Apply(db))
            continue;  // reported by the damage
        // SQLite's own full check sees the damage: the case is one.
        EXPECT_GT(Number(db, "SELECT count(*) FROM pragma_integrity_check WHERE integrity_check <> 'ok'"), 0);
        const auto before = Files(env.VmDir(0));
        for (const bool readOnly : {true, false}) {
            SCOPED_TRACE(readOnly ? "read-only" : "writer");
            CaseResult result;
            WithinMinutes(damage.Name, [&] { result = ExamineVmStore(&env, clean.Model, readOnly); });
            for (const std::string& problem : result.Problems)
                ADD_FAILURE() << problem;
            if (damage.Expect == OPEN_REFUSED) {
                EXPECT_FALSE(result.Opened);
                // Refused before anything was written.
                EXPECT_TRUE(Files(env.VmDir(0)) == before) << "a refused open changed the store";
            } else {
                EXPECT_TRUE(result.Opened);
                EXPECT_TRUE(result.ReadRefused) << "read through the damaged index as if it were whole";
                EXPECT_EQ(clean.SeqNums, result.Listed);
            }
        }
    }
}

// The open's check names the table, and the store opens again, reading as
// before, once the index is rebuilt (what an operator does with SQLite's
// REINDEX): the refused open wrote nothing the store then lacks.
TEST(DbIndexDamage, ARefusedOpenNamesTheTableAndTheRebuiltIndexReadsAsBefore)
{
    ScopedConfig config("[ZOZ]\nRpStoreJournalMaxFileSizeMB = 1\n");
    CleanVmStore clean;
    ASSERT_NO_FATAL_FAILURE(BuildCleanVmStore(&clean));
    VmStoreEnv env(32ull << 20, 1);
    CopyTree(clean.Root / "Path1", env.Paths[0]);
    const std::string db = env.VmDir(0) + "/" + CVmRpStoreDb::s_FileName;
    // The entry of Version pointing at the row of AppId: through it the
    // writer would read the version as 0 and upgrade the store, writing the
    // new version into AppId's row.
    const IndexDamage damage = IndexDamages().front();
    ASSERT_TRUE(damage.Apply(db));

    for (const bool readOnly : {false, true}) {
        SCOPED_TRACE(readOnly ? "read-only" : "writer");
        LogTail log;
        boost::shared_ptr<CVmRpStore> pStore = boost::make_shared<CVmRpStore>();
        CVmRpStore::InitArgs args;
        args.pRpStore = &env.Owner;
        args.Id = kVmId;
        args.Paths = env.Paths;
        args.ReadOnly = readOnly;
        ASSERT_TRUE(pStore->Initialize(args).Ok());
        CStatus status = pStore->Open();
        EXPECT_EQ(RPS_CORRUPT, status.GetCode()) << status.ToStr();
        EXPECT_NE(std::string::npos, status.GetMsg().find("Table [Properties] of the database is damaged"))
            << status.ToStr();
        EXPECT_TRUE(log.Contains("The integrity check of table [Properties] of the database at path [")) << log.Text();
    }

    ASSERT_TRUE(Exec(db, "REINDEX"));
    for (const bool readOnly : {true, false}) {
        SCOPED_TRACE(readOnly ? "read-only" : "writer");
        CaseResult result = ExamineVmStore(&env, clean.Model, readOnly);
        for (const std::string& problem : result.Problems)
            ADD_FAILURE() << problem;
        EXPECT_TRUE(result.Opened);
        EXPECT_FALSE(result.ReadRefused);
        EXPECT_EQ(clean.SeqNums, result.Listed);
    }
}

// A merge reads its sources' clusters by RP and disk and then each by its
// number: through a damaged index the two disagree, and the merge fails
// rather than leave a cluster out of the merged RP or take another's data.
TEST(DbIndexDamage, MergingThroughADamagedIndexFails)
{
    ScopedConfig config("[ZOZ]\nRpStoreJournalMaxFileSizeMB = 1\n");
    CleanVmStore clean;
    ASSERT_NO_FATAL_FAILURE(BuildCleanVmStore(&clean));
    for (const IndexDamage& damage : IndexDamages()) {
        if (damage.Expect != READ_REFUSED)
            continue;
        SCOPED_TRACE(damage.Name);
        VmStoreEnv env(32ull << 20, 1);
        CopyTree(clean.Root / "Path1", env.Paths[0]);
        if (!damage.Apply(env.VmDir(0) + "/" + CVmRpStoreDb::s_FileName))
            continue;
        boost::shared_ptr<CVmRpStore> pStore = env.NewStore();
        ASSERT_TRUE(pStore->Open().Ok());
        ASSERT_FALSE(pStore->setMergeRules({{600, 60}, {3600, 900}}).IsError());
        std::vector<boost::shared_ptr<CRecoveryPoint>> group;
        for (uint64_t seqNum : clean.SeqNums)
            group.push_back(pStore->GetRp(seqNum));
        boost::shared_ptr<CRecoveryPoint> pMerged;
        CStatus status = BuildMergedRp(pStore.get(), group, true, &pMerged);
        EXPECT_EQ(RPS_CORRUPT, status.GetCode()) << status.ToStr();
        if (pMerged)
            pMerged->Delete();  // result ignored: the failed merge's RP goes
        ASSERT_TRUE(pStore->Close().Ok());
    }
}
