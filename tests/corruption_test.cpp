// Damaged files: flipped bytes, truncations and zeroed ranges in journal
// files and in the database file, in tables of cases generated from the
// layout of a store written for the purpose (a sample of them;
// RPSTORE_CORRUPTION_CASES=all takes every case).
//
// Opening and reading must report the damage (RPS_CORRUPT, RPS_DB_ERROR,
// RPS_NOT_FOUND and their kin) or succeed; they must never crash or hang,
// and what they hand out as valid must be what was written: an entry read
// whole is byte for byte the entry appended at that position, and a sector a
// recovery point fills holds what that recovery point wrote there. What
// the files hold is checked, never asserted: a broken invariant ends the
// test process (RPSTORE_ASSERT_ABORT).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <algorithm>
#include <chrono>
#include <future>
#include <list>
#include <random>
#include <thread>

#include <boost/shared_ptr.hpp>
#include <sqlite3.h>

#include "ZOZ/RpStore/ClusterCache.h"
#include "ZOZ/RpStore/Journal.h"
#include "ZOZ/RpStore/LockManager.h"
#include "ZOZ/RpStore/RecoveryPoint.h"
#include "support/JournalHarness.h"
#include "ZOZ/RpStore/VmRpStore.h"
#include "ZOZ/RpStore/VmRpStoreReader.h"
#include "support/DamagedVmStore.h"
#include "support/RpTestOwner.h"
#include "support/TestSupport.h"
#include "support/VmStoreFixture.h"

// After the library's headers, as elsewhere in the suites.
#include <sys/stat.h>
#include <unistd.h>

using namespace rpstest;

namespace {

// One damage done to a copy of a file.
struct Damage {
    enum Kind { FLIP, TRUNCATE, ZERO } What;
    uint64_t Offset;  // flip: the byte; truncate: the new length; zero: the first byte
    uint64_t Length;  // zero: how many bytes
    std::string Name() const
    {
        const char* kinds[] = {"flip byte", "truncate to", "zero from"};
        std::string name = std::string(kinds[What]) + " " + std::to_string(Offset);
        if (What == ZERO)
            name += " for " + std::to_string(Length);
        return name;
    }
    void Apply(const std::string& path) const
    {
        std::string bytes = ReadFile(path);
        switch (What) {
        case FLIP:
            if (Offset < bytes.size())
                bytes[Offset] = static_cast<char>(bytes[Offset] ^ 0x5A);
            break;
        case TRUNCATE:
            if (Offset < bytes.size())
                bytes.resize(Offset);
            break;
        case ZERO:
            for (uint64_t i = Offset; i < Offset + Length && i < bytes.size(); ++i)
                bytes[i] = '\0';
            break;
        }
        WriteFile(path, bytes);
    }
};

// Damage to a file of `size` bytes whose interesting offsets (starts of
// structures) are `marks`: a flip at every mark and a few bytes after it and
// at evenly spread offsets, truncations at the marks and around them, and
// zeroed ranges from the marks.
// The whole tables with RPSTORE_CORRUPTION_CASES=all (the long mode), a
// sample of them otherwise.
bool AllCases()
{
    const char* value = std::getenv("RPSTORE_CORRUPTION_CASES");
    return value != nullptr && std::strcmp(value, "all") == 0;
}

std::vector<Damage> MakeDamage(uint64_t size, const std::set<uint64_t>& marks, size_t spread)
{
    std::vector<Damage> cases;
    std::set<uint64_t> flips;
    const std::vector<uint64_t> deltas = AllCases() ? std::vector<uint64_t>{0, 1, 4, 7, 20, 24, 31}
                                                    : std::vector<uint64_t>{0, 24};
    for (uint64_t mark : marks)
        for (uint64_t delta : deltas)
            if (mark + delta < size)
                flips.insert(mark + delta);
    for (size_t k = 0; k < spread; ++k)
        flips.insert(size * k / spread + k % 13);
    for (uint64_t offset : flips)
        if (offset < size)
            cases.push_back(Damage{Damage::FLIP, offset, 0});
    std::set<uint64_t> cuts = {0, 1, size / 2, size - 1};
    const std::vector<int64_t> around = AllCases() ? std::vector<int64_t>{-1, 0, 1, 31} : std::vector<int64_t>{1};
    for (uint64_t mark : marks)
        for (int64_t delta : around)
            if (static_cast<int64_t>(mark) + delta > 0 && mark + delta < size)
                cuts.insert(mark + delta);
    for (uint64_t cut : cuts)
        cases.push_back(Damage{Damage::TRUNCATE, cut, 0});
    for (uint64_t mark : marks)
        if (mark < size)
            cases.push_back(Damage{Damage::ZERO, mark, 512});
    cases.push_back(Damage{Damage::ZERO, 0, size});
    return cases;
}

const uint32_t KB = 1024;

}  // namespace

// ---------------------------------------------------------------------------
// Journal files

TEST(Corruption, DamagedJournalFilesNeverReadAsValid)
{
    CLockManager::Initialize();
    JournalHarness clean(1, "RpStoreJournalMaxFileSizeMB = 1");
    // Three files: ranges of a BeginRp entry, data entries and an EndRp
    // entry, closed cleanly.
    std::map<CJournalPosition, std::pair<uint32_t, std::vector<uint8_t>>> written;
    {
        std::unique_ptr<CJournal> journal = clean.Make();
        ASSERT_TRUE(journal->Create().Ok());
        for (uint32_t rp = 1; rp <= 6; ++rp) {
            CJournalPosition pos;
            ASSERT_TRUE(Append(*journal, JE_BEGIN_RP, 40, rp, &pos).Ok());
            written[pos] = {JE_BEGIN_RP, Payload(40, rp)};
            for (uint32_t i = 0; i < 3; ++i) {
                uint32_t size = (rp % 2 ? 150 : 9) * KB + i;
                ASSERT_TRUE(Append(*journal, JE_CLUSTER_DATA, size, rp * 10 + i, &pos).Ok());
                written[pos] = {JE_CLUSTER_DATA, Payload(size, rp * 10 + i)};
            }
            ASSERT_TRUE(AppendEndRp(*journal, rp, rp * 10, &pos).Ok());
            uint32_t type = 0;
            std::vector<uint8_t> marker;
            ASSERT_TRUE(ReadEntry(*journal, pos, &type, &marker).Ok());
            written[pos] = {JE_END_RP, marker};
        }
        ASSERT_TRUE(journal->Close().Ok());
    }
    std::vector<uint64_t> ids = clean.IdsOnDisk(0);
    ASSERT_GE(ids.size(), 2u);

    size_t ran = 0;
    for (uint64_t id : ids) {
        const std::string name = CJournal::GetFileName(id);
        const uint64_t size = FileSize(clean.Path(0, id));
        std::set<uint64_t> marks = {0, 16, 88, size - 32};
        size_t index = 0;
        for (const auto& entry : written)
            if (entry.first.Id == id && (AllCases() || index++ % 3 == 0)) {
                marks.insert(entry.first.Offset);
                marks.insert(entry.first.Offset + 32);
            }
        for (const Damage& damage : MakeDamage(size, marks, AllCases() ? 16 : 4)) {
            SCOPED_TRACE(name + ": " + damage.Name());
            JournalHarness h(1, "RpStoreJournalMaxFileSizeMB = 1");
            CopyTree(clean.Dirs[0], h.Dirs[0]);
            damage.Apply(h.Path(0, id));
            ++ran;

            std::unique_ptr<CJournal> journal = h.Make();
            CStatus status = journal->Open();
            if (!status.Ok()) {
                const uint32_t code = status.GetCode();
                EXPECT_TRUE(code == RPS_CORRUPT || code == RPS_NO_MORE || code == RPS_INVALID) << status.ToStr();
                continue;
            }
            // Every entry that reads whole is the entry written there.
            for (const auto& entry : written) {
                uint32_t type = 0;
                std::vector<uint8_t> payload;
                status = ReadEntry(*journal, entry.first, &type, &payload);
                if (status.Ok()) {
                    EXPECT_EQ(entry.second.first, type) << "entry [" << entry.first.Id << " - " << entry.first.Offset << "]";
                    EXPECT_TRUE(entry.second.second == payload)
                        << "entry [" << entry.first.Id << " - " << entry.first.Offset << "] read as valid with other bytes";
                } else {
                    const uint32_t code = status.GetCode();
                    EXPECT_TRUE(code == RPS_CORRUPT || code == RPS_NO_MORE || code == RPS_NOT_FOUND) << status.ToStr();
                }
                // The read of header and payload at once, with room beyond
                // the payload as cluster reads give it, answers the same.
                const uint32_t room = static_cast<uint32_t>(entry.second.second.size()) + 1024;
                std::vector<uint8_t> atOnce(room);
                CJournal::IoVec range{atOnce.data(), room};
                uint32_t atOnceType = 0;
                uint32_t atOnceLen = 0;
                CStatus atOnceStatus = journal->ReadAtOnce(entry.first, &atOnceType, &atOnceLen, &range, 1);
                EXPECT_EQ(status.GetCode(), atOnceStatus.GetCode())
                    << "entry [" << entry.first.Id << " - " << entry.first.Offset << "]: " << atOnceStatus.ToStr();
                if (status.Ok() && atOnceStatus.Ok()) {
                    EXPECT_EQ(type, atOnceType);
                    ASSERT_EQ(payload.size(), atOnceLen);
                    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), atOnce.begin()));
                }
            }
            // A walk from the start ends, at the end of the journal or at the
            // damage.
            CJournalPosition pos(journal->GetFirstFileId(), CJournal::FILE_HEADER_SIZE);
            CJournalPosition end = journal->GetCurPos();
            int steps = 0;
            while (pos < end && steps++ < 1000) {
                uint32_t type = 0;
                uint32_t length = 0;
                status = journal->Read(pos, &type, &length, nullptr, 0);
                if (!status.Ok() && status.GetCode() != RPS_BUFFER_TOO_SMALL)
                    break;
                pos = journal->IncJrnlPos(pos, length);
            }
            EXPECT_LT(steps, 1000);
            // A damaged journal that opened goes on taking entries.
            CJournalPosition next;
            EXPECT_TRUE(AppendEndRp(*journal, 99, 990, &next).Ok());
            EXPECT_TRUE(journal->Close().Ok());
        }
    }
    std::printf("corruption journal: %zu damaged copies opened\n", ran);
}

// ---------------------------------------------------------------------------
// The database file

namespace {

const char* const kDiskId = "0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D";
const uint32_t kSectorSize = 512;
const uint32_t kClusterSize = 64 * KB;
const uint32_t kSectorsPerCluster = kClusterSize / kSectorSize;
const uint32_t kClusters = 6;

uint8_t SectorByte(uint64_t sector, uint32_t generation, uint32_t index)
{
    return static_cast<uint8_t>(sector * 13 + generation * 29 + index);
}

}  // namespace

TEST(Corruption, DamagedDatabaseNeverReadsAsValidData)
{
    CLockManager::Initialize();
    CClusterCache cache;
    cache.SetWriterInterval(3600 * 1000);
    ASSERT_TRUE(cache.Initialize(64ull << 20).Ok());
    TempDir clean;
    // sector -> every generation some recovery point wrote there
    std::map<uint64_t, std::set<uint32_t>> history;
    {
        RpTestOwner owner(clean.Path(), &cache);
        ASSERT_TRUE(owner.Create().Ok());
        CDisk* pDisk = nullptr;
        ASSERT_TRUE(owner.AddDisk(kDiskId, &pDisk, kSectorSize, kClusterSize).Ok());
        uint64_t prev = 0;
        for (uint32_t k = 1; k <= 3; ++k) {
            boost::shared_ptr<CRecoveryPoint> pRp;
            ASSERT_TRUE(owner.NewRp(prev, &pRp).Ok());
            // Generation k is the data of the RP of id k.
            ASSERT_EQ(k, pRp->GetId());
            for (uint32_t c = 0; c < kClusters; ++c) {
                const uint64_t first = static_cast<uint64_t>(c) * kSectorsPerCluster + k * 16;
                std::vector<uint8_t> bytes(24 * kSectorSize);
                for (uint32_t s = 0; s < 24; ++s) {
                    for (uint32_t i = 0; i < kSectorSize; ++i)
                        bytes[s * kSectorSize + i] = SectorByte(first + s, k, i);
                    history[first + s].insert(k);
                }
                CDisk::CBuffer buffer;
                buffer.InitWrite(pDisk, first * kSectorSize, bytes.data(), static_cast<uint32_t>(bytes.size()));
                ASSERT_TRUE(pRp->Write(&buffer).Ok());
            }
            CRecoveryPoint::CommitArgs args;
            args.SeqNum = prev + 10;
            ASSERT_TRUE(pRp->Commit(args).Ok());
            prev += 10;
            ASSERT_TRUE(pRp->Close().Ok());
        }
        ASSERT_TRUE(owner.Close().Ok());
    }
    const std::string dbName = CVmRpStoreDb::s_FileName;
    const uint64_t size = FileSize(clean / dbName);
    ASSERT_GT(size, 0u);
    ASSERT_FALSE(CLmPath::Exists(clean / (dbName + "-wal")));
    // The file header, and the start of every page with its b-tree header.
    std::set<uint64_t> marks = {0, 16, 28, 40, 56, 96, 100};
    for (uint64_t page = 32768; page < size; page += 32768) {
        marks.insert(page);
        marks.insert(page + 8);
    }

    size_t ran = 0;
    size_t refused = 0;
    for (const Damage& damage : MakeDamage(size, marks, AllCases() ? 96 : 24)) {
        SCOPED_TRACE(damage.Name());
        TempDir dir;
        CopyTree(clean.Path(), dir.Path());
        damage.Apply(dir / dbName);
        ++ran;

        RpTestOwner owner(dir.Path(), &cache);
        CStatus status = owner.Open();
        std::vector<CRecoveryPointRecord> records;
        if (status.Ok())
            status = owner.GetRpRecords(&records);
        CDisk* pDisk = owner.GetDisk(kDiskId);
        std::vector<boost::shared_ptr<CRecoveryPoint>> rps;
        for (const CRecoveryPointRecord& record : records) {
            if (!status.Ok() || pDisk == nullptr)
                break;
            boost::shared_ptr<CRecoveryPoint> pRp;
            CStatus loaded = owner.LoadRp(record, &pRp);
            if (!loaded.Ok()) {
                status = loaded;
                continue;
            }
            rps.push_back(pRp);
            std::vector<uint8_t> bytes(static_cast<size_t>(kClusters) * kClusterSize, 0xEE);
            CDisk::CBuffer buffer;
            buffer.InitRead(pDisk, 0, bytes.data(), static_cast<uint32_t>(bytes.size()));
            CStatus read = pRp->Read(&buffer);
            if (!read.Ok()) {
                status = read;
                continue;
            }
            // A recovery point fills only sectors it wrote itself, each with
            // its own data: never another RP's, which a read as of it would
            // hand out in place of its own or of an older RP's.
            for (uint64_t sector = 0; sector < static_cast<uint64_t>(kClusters) * kSectorsPerCluster; ++sector) {
                if (!buffer.IsSectorValid(sector))
                    continue;
                auto written = history.find(sector);
                bool own = written != history.end() && record.Id <= 3 &&
                           written->second.count(static_cast<uint32_t>(record.Id)) != 0;
                for (uint32_t i = 0; i < kSectorSize && own; ++i)
                    own = bytes[sector * kSectorSize + i] == SectorByte(sector, static_cast<uint32_t>(record.Id), i);
                EXPECT_TRUE(own) << "sector " << sector << " of recovery point " << record.Id
                                 << " read as valid with data it did not write there";
            }
        }
        if (!status.Ok()) {
            ++refused;
            const uint32_t code = status.GetCode();
            EXPECT_TRUE(code == RPS_DB_ERROR || code == RPS_NOT_FOUND || code == RPS_CORRUPT || code == RPS_INVALID ||
                        code == RPS_INVALID_STATE || code == RPS_NO_MORE)
                << status.ToStr();
        }
        for (const auto& pRp : rps)
            pRp->Close();  // result ignored: the damaged store goes away
        owner.Close();     // result ignored: likewise
        ASSERT_EQ(0u, cache.GetClusterCount());
    }
    EXPECT_TRUE(cache.UnInitialize().Ok());
    std::printf("corruption database: %zu damaged copies opened, %zu refused\n", ran, refused);
}

// ---------------------------------------------------------------------------
// Database rows and level files of a VM store
//
// A VM store of three RPs over two disks, its database then edited with SQL
// (values out of range, rows that name other entries, other RPs or other
// clusters, rows swapped, added and deleted) or its level folder given
// files that are not journal files. Every case ends in a refused open, in
// reads that fail with RPS_CORRUPT, or in a correct result; what an export
// hands out is the disk as the writes left it. The reads are those of an
// export: the change bitmap of an RP, then every changed extent.
//
// RPs lost from the listing (a deleted oldest or newest row) are not here:
// they read correctly for the chain the store lists, and finding them is the
// comparison of the database with the journals.

namespace {

enum Outcome {
    CORRECT,       // opens, lists its RPs and reads back as written
    OPEN_REFUSED,  // the open fails with a code of damage
    READ_REFUSED,  // opens; a change bitmap or a read of some RP fails with RPS_CORRUPT, the rest read right
    CLEAN,         // any of these (generated extremes)
};

const char* OutcomeName(Outcome outcome)
{
    const char* names[] = {"correct", "open refused", "read refused", "clean"};
    return names[outcome];
}

struct StoreDamage {
    std::string Name;
    Outcome Expect;
    // Damages the closed VM directory; false when the damage could not be
    // done (the case then fails).
    std::function<bool(const std::string& vmDir)> Apply;
};

// Runs statements on the closed store's database through a connection of the
// test's own; false with SQLite's message on failure.
bool ExecSql(const std::string& vmDir, const std::string& sql, std::string* pError)
{
    sqlite3* db = nullptr;
    const std::string path = vmDir + "/" + CVmRpStoreDb::s_FileName;
    bool ok = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
    char* message = nullptr;
    if (ok)
        ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK;
    if (!ok)
        *pError = message != nullptr ? message : (db != nullptr ? sqlite3_errmsg(db) : "cannot open");
    sqlite3_free(message);
    sqlite3_close(db);
    return ok;
}

StoreDamage Sql(const std::string& name, Outcome expect, const std::string& sql)
{
    return {name, expect, [sql](const std::string& vmDir) {
                std::string error;
                const bool ok = ExecSql(vmDir, sql, &error);
                EXPECT_TRUE(ok) << sql << ": " << error;
                return ok;
            }};
}

StoreDamage LevelFile(const std::string& name, Outcome expect, const std::function<bool(const std::string&)>& apply)
{
    return {name, expect, [apply](const std::string& vmDir) { return apply(vmDir + "/Level_00"); }};
}

// The journal file ids of the level folder, ascending.
std::vector<uint64_t> JournalIds(const std::string& levelDir)
{
    std::vector<uint64_t> ids;
    for (const auto& entry : std::filesystem::directory_iterator(levelDir)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("Journal.", 0) == 0)
            ids.push_back(std::stoull(name.substr(8)));
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::string JournalPath(const std::string& levelDir, uint64_t id)
{
    return levelDir + "/" + CJournal::GetFileName(id);
}

// The RPs are ids 1, 2 and 3 (SeqNums 2, 7 and 11). RP 1 holds clusters 0
// to 5 of disk A; RP 2 clusters 1 (saved twice, a checkpoint between), 4 and
// 5; RP 3 clusters 0 and 5 of disk A and cluster 0 of disk B.
std::vector<StoreDamage> StoreDamages()
{
    const std::string A = DiskBlob(kDiskA);
    const std::string B = DiskBlob(kDiskB);
    auto cluster = [&](int rp, const std::string& disk, int id) {
        return "RpId = " + std::to_string(rp) + " AND DiskId = " + disk + " AND Id = " + std::to_string(id);
    };
    const std::string rp3a0 = cluster(3, A, 0);
    const std::string rp2a4 = cluster(2, A, 4);
    auto setCluster = [&](const std::string& where, const std::string& values) {
        return "UPDATE Clusters SET " + values + " WHERE " + where;
    };
    auto positionOf = [&](const std::string& where) {
        return "(JrnlId, JrnlOffset) = (SELECT JrnlId, JrnlOffset FROM Clusters WHERE " + where + ")";
    };
    auto setRp = [](int id, const std::string& values) {
        return "UPDATE RecoveryPoints SET " + values + " WHERE Id = " + std::to_string(id);
    };
    const std::string rpColumns = "Level, SeqNum, PrevSeqNum, StartJrnlId, StartJrnlOffset, EndJrnlId, EndJrnlOffset, "
                                  "Time, WastedSize, Size, Interval, State, Flags";
    std::vector<StoreDamage> cases = {
        // A cluster record that names an entry the journal does not have,
        // or another entry than its own newest version.
        Sql("cluster in a missing journal file", READ_REFUSED, setCluster(rp3a0, "JrnlId = JrnlId + 1000")),
        Sql("cluster past its file's end", READ_REFUSED, setCluster(rp3a0, "JrnlOffset = 2147483647")),
        Sql("cluster offset beyond 32 bits", READ_REFUSED, setCluster(rp3a0, "JrnlOffset = JrnlOffset + 4294967296")),
        Sql("cluster offset negative", READ_REFUSED, setCluster(rp3a0, "JrnlOffset = -1")),
        Sql("cluster inside its entry header", READ_REFUSED, setCluster(rp3a0, "JrnlOffset = JrnlOffset + 1")),
        Sql("cluster at its header's payload", READ_REFUSED, setCluster(rp3a0, "JrnlOffset = JrnlOffset + 32")),
        Sql("cluster without a position", READ_REFUSED, setCluster(rp3a0, "JrnlId = 0, JrnlOffset = 0")),
        Sql("cluster names another cluster's version", READ_REFUSED,
            setCluster(rp3a0, positionOf(cluster(3, A, 5)))),
        Sql("cluster names the same cluster of an older RP", READ_REFUSED,
            setCluster(rp3a0, positionOf(cluster(1, A, 0)))),
        Sql("cluster names its RP's BeginRp", READ_REFUSED,
            setCluster(rp3a0, "(JrnlId, JrnlOffset) = (SELECT StartJrnlId, StartJrnlOffset FROM RecoveryPoints "
                              "WHERE Id = 3)")),
        Sql("cluster names its RP's EndRp", READ_REFUSED,
            setCluster(rp3a0, "(JrnlId, JrnlOffset) = (SELECT EndJrnlId, EndJrnlOffset FROM RecoveryPoints "
                              "WHERE Id = 3)")),
        Sql("cluster names the next RP's entries", READ_REFUSED, setCluster(rp2a4, positionOf(cluster(3, A, 0)))),
        // Sector bitmaps that are not the version's.
        Sql("bitmap with a sector cleared", READ_REFUSED,
            setCluster(rp2a4, "BlockBitmap = substr(BlockBitmap, 1, 2) || X'7F' || substr(BlockBitmap, 4)")),
        Sql("bitmap with a sector set", READ_REFUSED,
            setCluster(rp2a4, "BlockBitmap = X'80' || substr(BlockBitmap, 2)")),
        Sql("bitmap all clear", READ_REFUSED, setCluster(rp2a4, "BlockBitmap = zeroblob(128)")),
        Sql("bitmap a byte short", READ_REFUSED, setCluster(rp2a4, "BlockBitmap = substr(BlockBitmap, 1, 127)")),
        Sql("bitmap a byte long", READ_REFUSED, setCluster(rp2a4, "BlockBitmap = BlockBitmap || X'00'")),
        Sql("bitmap longer than any cluster's", READ_REFUSED, setCluster(rp2a4, "BlockBitmap = zeroblob(100000)")),
        Sql("bitmap null", READ_REFUSED, setCluster(rp2a4, "BlockBitmap = NULL")),
        // Cluster numbers, disks and RPs that are not the entry's.
        Sql("cluster number 2^63-1", READ_REFUSED, setCluster(rp3a0, "Id = 9223372036854775807")),
        Sql("cluster number beyond any disk", READ_REFUSED, setCluster(rp3a0, "Id = 2147483648")),
        Sql("cluster number negative", READ_REFUSED, setCluster(rp3a0, "Id = -1")),
        Sql("cluster number of an unused cluster", READ_REFUSED, setCluster(rp3a0, "Id = 7")),
        Sql("cluster moved to the other disk", READ_REFUSED, setCluster(cluster(3, A, 5), "DiskId = " + B)),
        Sql("cluster of a disk the store does not have", READ_REFUSED,
            setCluster(rp3a0, "DiskId = " + DiskBlob("11111111-2222-3333-4444-555555555555"))),
        Sql("cluster moved to another RP", READ_REFUSED, setCluster(rp3a0, "RpId = 2")),
        Sql("cluster of no RP", READ_REFUSED, setCluster(rp3a0, "RpId = 99")),
        Sql("cluster row deleted", READ_REFUSED, "DELETE FROM Clusters WHERE " + rp2a4),
        Sql("cluster row added", READ_REFUSED,
            "INSERT INTO Clusters SELECT RpId, DiskId, 3, JrnlId, JrnlOffset, State, Flags, BlockBitmap FROM Clusters "
            "WHERE " + rp3a0),
        Sql("cluster row of number 2^63-1 added", READ_REFUSED,
            "INSERT INTO Clusters SELECT RpId, DiskId, 9223372036854775807, JrnlId, JrnlOffset, State, Flags, "
            "BlockBitmap FROM Clusters WHERE " + rp3a0),
        Sql("cluster rows swapped between RPs", READ_REFUSED,
            "UPDATE Clusters SET RpId = 100 WHERE " + cluster(1, A, 5) + "; UPDATE Clusters SET RpId = 1 WHERE " +
                cluster(2, A, 5) + "; UPDATE Clusters SET RpId = 2 WHERE " + cluster(100, A, 5)),
        Sql("cluster positions swapped within an RP", READ_REFUSED,
            "UPDATE Clusters SET Id = 100 WHERE " + cluster(3, A, 0) + "; UPDATE Clusters SET Id = 0 WHERE " +
                cluster(3, A, 5) + "; UPDATE Clusters SET Id = 5 WHERE " + cluster(3, A, 100)),
        Sql("cluster state and flags beyond 32 bits", READ_REFUSED,
            setCluster(rp3a0, "State = 4294967296, Flags = -1")),
        Sql("cluster state and flags of unknown values", CORRECT, setCluster(rp3a0, "State = 7, Flags = 3")),
        // Recovery point rows: the chain's order.
        Sql("PrevSeqNum equals SeqNum", OPEN_REFUSED, setRp(3, "PrevSeqNum = SeqNum")),
        Sql("PrevSeqNum above SeqNum", OPEN_REFUSED, setRp(2, "PrevSeqNum = 8")),
        Sql("PrevSeqNum skips an RP", OPEN_REFUSED, setRp(3, "PrevSeqNum = 2")),
        Sql("SeqNum breaks the chain", OPEN_REFUSED, setRp(2, "SeqNum = 8")),
        Sql("SeqNum 0", OPEN_REFUSED, setRp(1, "SeqNum = 0")),
        Sql("two RPs of one SeqNum", OPEN_REFUSED,
            "INSERT INTO RecoveryPoints SELECT 4, " + rpColumns + " FROM RecoveryPoints WHERE Id = 3"),
        Sql("middle RP row deleted", OPEN_REFUSED, "DELETE FROM RecoveryPoints WHERE Id = 2"),
        // Rows whose chain holds but whose journal ranges are out of order,
        // or another RP's.
        Sql("sequence numbers swapped between RPs", OPEN_REFUSED,
            setRp(2, "SeqNum = 11, PrevSeqNum = 7") + "; " + setRp(3, "SeqNum = 7, PrevSeqNum = 2")),
        Sql("journal range wider", OPEN_REFUSED,
            setRp(2, "(EndJrnlId, EndJrnlOffset) = (SELECT EndJrnlId, EndJrnlOffset FROM RecoveryPoints "
                     "WHERE Id = 3)")),
        // The newest RP under another number reads right (and is listed so;
        // verify compares the number with the RP's end marker).
        Sql("SeqNum of the newest far out", CLEAN, setRp(3, "SeqNum = 4611686018427387904")),
        Sql("RP rows swapped", READ_REFUSED,
            "UPDATE RecoveryPoints SET Id = 100 WHERE Id = 1; UPDATE RecoveryPoints SET Id = 1 WHERE Id = 2; "
            "UPDATE RecoveryPoints SET Id = 2 WHERE Id = 100; UPDATE RecoveryPoints SET SeqNum = 7, PrevSeqNum = 2 "
            "WHERE Id = 1; UPDATE RecoveryPoints SET SeqNum = 2, PrevSeqNum = 0 WHERE Id = 2"),
        // The newest RP's end marker carries another id: no cut there.
        Sql("RP ids swapped", OPEN_REFUSED,
            "UPDATE RecoveryPoints SET Id = 100 WHERE Id = 1; UPDATE RecoveryPoints SET Id = 1 WHERE Id = 3; "
            "UPDATE RecoveryPoints SET Id = 3 WHERE Id = 100"),
        Sql("Size off by a sector", READ_REFUSED, setRp(2, "Size = Size + 512")),
        Sql("Flags mark it empty", READ_REFUSED, setRp(2, "Flags = Flags | 4")),
        // Impossible levels and ranges.
        Sql("level 100", OPEN_REFUSED, setRp(3, "Level = 100")),
        Sql("level 2^31", OPEN_REFUSED, setRp(3, "Level = 2147483648")),
        Sql("level negative", OPEN_REFUSED, setRp(3, "Level = -1")),
        Sql("level without a journal", OPEN_REFUSED, setRp(3, "Level = 1")),
        Sql("journal range reversed", OPEN_REFUSED,
            setRp(2, "StartJrnlId = EndJrnlId, StartJrnlOffset = EndJrnlOffset, EndJrnlId = StartJrnlId, "
                     "EndJrnlOffset = StartJrnlOffset")),
        Sql("journal range empty", OPEN_REFUSED,
            setRp(2, "EndJrnlId = StartJrnlId, EndJrnlOffset = StartJrnlOffset")),
        Sql("journal range in a missing file", OPEN_REFUSED, setRp(2, "EndJrnlId = EndJrnlId + 1000")),
        Sql("journal offset beyond 32 bits", OPEN_REFUSED, setRp(2, "StartJrnlOffset = StartJrnlOffset + 4294967296")),
        Sql("state beyond 32 bits", OPEN_REFUSED, setRp(2, "State = -1")),
        // Values no read depends on.
        Sql("time, interval, wasted size and flags changed", CORRECT,
            setRp(2, "Time = 1, Interval = -1, WastedSize = 4611686018427387904, Flags = 2")),
        // Disk rows: a geometry that is not the clusters'.
        Sql("disk cluster size doubled", READ_REFUSED,
            "UPDATE Disks SET ClusterSize = 1048576 WHERE Id = " + A),
        Sql("disk sector size beyond 32 bits", OPEN_REFUSED, "UPDATE Disks SET SectorSize = -512 WHERE Id = " + A),
        // Files in the level folder that are not journal files.
        LevelFile("stray file", CORRECT,
                  [](const std::string& dir) {
                      WriteFile(dir + "/notes.txt", "not a journal");
                      return true;
                  }),
        LevelFile("name that is no journal file's", OPEN_REFUSED,
                  [](const std::string& dir) {
                      WriteFile(dir + "/Journal.abc", std::string(200, 'z'));
                      return true;
                  }),
        LevelFile("FIFO as the next file", OPEN_REFUSED,
                  [](const std::string& dir) {
                      return ::mkfifo(JournalPath(dir, JournalIds(dir).back() + 1).c_str(), 0644) == 0;
                  }),
        LevelFile("FIFO in place of the first file", OPEN_REFUSED,
                  [](const std::string& dir) {
                      const std::string first = JournalPath(dir, JournalIds(dir).front());
                      return ::rename(first.c_str(), (dir + "/first.bak").c_str()) == 0 &&
                             ::mkfifo(first.c_str(), 0644) == 0;
                  }),
        LevelFile("directory as the next file", OPEN_REFUSED,
                  [](const std::string& dir) {
                      return ::mkdir(JournalPath(dir, JournalIds(dir).back() + 1).c_str(), 0755) == 0;
                  }),
        LevelFile("device as the next file", OPEN_REFUSED,
                  [](const std::string& dir) {
                      return ::symlink("/dev/null", JournalPath(dir, JournalIds(dir).back() + 1).c_str()) == 0;
                  }),
        LevelFile("empty file as the next file", CORRECT,
                  [](const std::string& dir) {
                      WriteFile(JournalPath(dir, JournalIds(dir).back() + 1), "");
                      return true;
                  }),
        LevelFile("two files' names swapped", OPEN_REFUSED,
                  [](const std::string& dir) {
                      const std::vector<uint64_t> ids = JournalIds(dir);
                      const std::string a = JournalPath(dir, ids[0]);
                      const std::string b = JournalPath(dir, ids[1]);
                      return ::rename(a.c_str(), (dir + "/swap").c_str()) == 0 && ::rename(b.c_str(), a.c_str()) == 0 &&
                             ::rename((dir + "/swap").c_str(), b.c_str()) == 0;
                  }),
        LevelFile("a copy of the newest file as the next one", OPEN_REFUSED,
                  [](const std::string& dir) {
                      const uint64_t newest = JournalIds(dir).back();
                      WriteFile(JournalPath(dir, newest + 1), ReadFile(JournalPath(dir, newest)));
                      return true;
                  }),
        LevelFile("first file removed", OPEN_REFUSED,
                  [](const std::string& dir) { return ::unlink(JournalPath(dir, JournalIds(dir).front()).c_str()) == 0; }),
    };

    // Extreme values in every column of one RP row and one cluster row.
    const std::vector<std::string> extremes =
        AllCases() ? std::vector<std::string>{"-1", "0", "2147483648", "4294967296", "9223372036854775807",
                                              "-9223372036854775808"}
                   : std::vector<std::string>{"-1", "4294967296", "9223372036854775807"};
    const std::vector<std::string> rpColumnList = {"Id",          "Level",         "SeqNum",    "PrevSeqNum",
                                                   "StartJrnlId", "StartJrnlOffset", "EndJrnlId", "EndJrnlOffset",
                                                   "Time",        "WastedSize",    "Size",      "Interval",
                                                   "State",       "Flags"};
    const std::vector<std::string> clusterColumnList = {"RpId", "Id", "JrnlId", "JrnlOffset", "State", "Flags",
                                                        "BlockBitmap", "DiskId"};
    for (const std::string& value : extremes) {
        for (const std::string& column : rpColumnList)
            cases.push_back(Sql("RP 2 " + column + " = " + value, CLEAN,
                                "UPDATE OR REPLACE RecoveryPoints SET " + column + " = " + value + " WHERE Id = 2"));
        for (const std::string& column : clusterColumnList)
            cases.push_back(Sql("cluster " + column + " = " + value, CLEAN,
                                "UPDATE OR REPLACE Clusters SET " + column + " = " + value + " WHERE " + rp2a4));
    }
    return cases;
}

}  // namespace

TEST(Corruption, DamagedDatabaseRowsAndLevelFilesNeverReadAsValid)
{
    ScopedConfig config("[ZOZ]\nRpStoreJournalMaxFileSizeMB = 1\n");
    CleanVmStore clean;
    ASSERT_NO_FATAL_FAILURE(BuildCleanVmStore(&clean));
    // The journal spreads over several files, so that files can go missing.
    ASSERT_GE(JournalIds(clean.Root / "Path1/" + std::string(kVmId) + "/Level_00").size(), 2u);

    std::map<Outcome, size_t> outcomes;
    for (const StoreDamage& damage : StoreDamages()) {
        SCOPED_TRACE(damage.Name);
        VmStoreEnv env(32ull << 20, 1);
        CopyTree(clean.Root / "Path1", env.Paths[0]);
        if (!damage.Apply(env.VmDir(0)))
            continue;  // reported by the edit
        CaseResult result;
        WithinMinutes(damage.Name, [&] { result = ExamineVmStore(&env, clean.Model); });
        for (const std::string& problem : result.Problems)
            ADD_FAILURE() << problem;
        Outcome came = !result.Opened ? OPEN_REFUSED : result.ReadRefused ? READ_REFUSED : CORRECT;
        ++outcomes[came];
        if (damage.Expect != CLEAN) {
            EXPECT_EQ(OutcomeName(damage.Expect), std::string(OutcomeName(came)));
        }
        if (damage.Expect == CORRECT) {
            EXPECT_EQ(clean.SeqNums, result.Listed) << "a store that reads right lists every RP";
        }
    }
    std::printf("corruption rows and files: %zu correct, %zu refused at open, %zu refused at read\n",
                outcomes[CORRECT], outcomes[OPEN_REFUSED], outcomes[READ_REFUSED]);
}

// ---------------------------------------------------------------------------
// Database damage that loses RPs
//
// The records of committed RPs gone while their data is in the journals: a
// page of RecoveryPoints replaced by another page of the file, the table
// emptied, its oldest or newest row deleted, and single bits flipped in the
// write-ahead log of a store whose writer still has it open (SQLite drops
// the log's frames from a damaged one on, and with them the newest
// commits). Each case ends in a refused open that left every journal byte
// as it was, or in a store that lists every RP that was committed and
// exports each as written: a writing open never cuts the data of an RP it
// no longer knows.

namespace {

// Every journal file of every level under the VM directory, with its bytes.
std::map<std::string, std::string> JournalBytes(const std::string& vmDir)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(vmDir)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && name.rfind("Journal.", 0) == 0)
            files[std::filesystem::relative(entry.path(), vmDir).string()] = ReadFile(entry.path().string());
    }
    return files;
}

// The first column of the first row of a query on the closed store's
// database; -1 without a row.
int64_t QueryNumber(const std::string& vmDir, const std::string& sql)
{
    sqlite3* db = nullptr;
    const std::string path = vmDir + "/" + CVmRpStoreDb::s_FileName;
    int64_t value = -1;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
        value = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return value;
}

// Opens the damaged copy for writing and exports every RP it lists: a
// refusal must leave the journals as they were, a store that opens must
// list exactly the committed RPs.
Outcome ExpectNoRpLost(VmStoreEnv* pEnv, const VmStoreModel& model, const std::vector<uint64_t>& committed,
                       const std::string& name, std::map<Outcome, size_t>* pOutcomes)
{
    const std::map<std::string, std::string> before = JournalBytes(pEnv->VmDir(0));
    CaseResult result;
    WithinMinutes(name, [&] { result = ExamineVmStore(pEnv, model); });
    for (const std::string& problem : result.Problems)
        ADD_FAILURE() << problem;
    if (!result.Opened) {
        const std::map<std::string, std::string> after = JournalBytes(pEnv->VmDir(0));
        for (const auto& file : before) {
            auto it = after.find(file.first);
            EXPECT_TRUE(it != after.end() && it->second == file.second)
                << "a refused open changed " << file.first << " (" << file.second.size() << " bytes, now "
                << (it == after.end() ? std::string("gone") : std::to_string(it->second.size())) << ")";
        }
        EXPECT_EQ(before.size(), after.size()) << "a refused open added or removed journal files";
    } else {
        EXPECT_EQ(committed, result.Listed) << "a store that opens lists every committed RP";
        EXPECT_FALSE(result.ReadRefused) << "a listed RP failed to read";
    }
    const Outcome came = !result.Opened ? OPEN_REFUSED : result.ReadRefused ? READ_REFUSED : CORRECT;
    ++(*pOutcomes)[came];
    return came;
}

const uint32_t kWalHeader = 32;
const uint32_t kWalFrameHeader = 24;

}  // namespace

TEST(Corruption, DatabaseDamageThatLosesRpsNeverLosesThemInSilence)
{
    ScopedConfig config("[ZOZ]\nRpStoreJournalMaxFileSizeMB = 1\n");
    CleanVmStore clean;
    ASSERT_NO_FATAL_FAILURE(BuildCleanVmStore(&clean));
    const std::string cleanVmDir = clean.Root / "Path1/" + std::string(kVmId);
    const int64_t pageSize = QueryNumber(cleanVmDir, "PRAGMA page_size");
    const int64_t pages = QueryNumber(cleanVmDir, "PRAGMA page_count");
    const int64_t rpRoot = QueryNumber(cleanVmDir, "SELECT rootpage FROM sqlite_master WHERE name = 'RecoveryPoints'");
    ASSERT_GT(pageSize, 0);
    ASSERT_GT(rpRoot, 1);
    ASSERT_GT(pages, rpRoot);

    // Rows gone from the table are found, never passed over: the level
    // without any RP holds complete RPs one after the other, the oldest RP
    // left does not follow where the history begins, the newest RP's
    // cluster records are there without its record, the chain breaks.
    std::vector<StoreDamage> cases = {
        Sql("RecoveryPoints emptied", OPEN_REFUSED, "DELETE FROM RecoveryPoints"),
        Sql("the oldest row deleted", OPEN_REFUSED, "DELETE FROM RecoveryPoints WHERE Id = 1"),
        Sql("the newest row deleted", OPEN_REFUSED, "DELETE FROM RecoveryPoints WHERE Id = 3"),
        Sql("a row in the middle deleted", OPEN_REFUSED, "DELETE FROM RecoveryPoints WHERE Id = 2"),
        Sql("the oldest and the newest row deleted", OPEN_REFUSED, "DELETE FROM RecoveryPoints WHERE Id IN (1, 3)"),
        Sql("every row but the oldest deleted", OPEN_REFUSED, "DELETE FROM RecoveryPoints WHERE Id > 1"),
    };
    // The table's only page replaced by each other page of the file: rows of
    // another table, an index, the schema.
    for (int64_t page = 1; page <= pages; ++page) {
        if (page == rpRoot)
            continue;
        cases.push_back({"RecoveryPoints' page replaced by page " + std::to_string(page), CLEAN,
                         [=](const std::string& vmDir) {
                             const std::string path = vmDir + "/" + CVmRpStoreDb::s_FileName;
                             std::string bytes = ReadFile(path);
                             if (static_cast<int64_t>(bytes.size()) < pages * pageSize)
                                 return false;
                             bytes.replace((rpRoot - 1) * pageSize, pageSize,
                                           bytes.substr((page - 1) * pageSize, pageSize));
                             WriteFile(path, bytes);
                             return true;
                         }});
    }
    std::map<Outcome, size_t> outcomes;
    for (const StoreDamage& damage : cases) {
        SCOPED_TRACE(damage.Name);
        VmStoreEnv env(32ull << 20, 1);
        CopyTree(clean.Root / "Path1", env.Paths[0]);
        ASSERT_TRUE(damage.Apply(env.VmDir(0)));
        const Outcome came = ExpectNoRpLost(&env, clean.Model, clean.SeqNums, damage.Name, &outcomes);
        if (damage.Expect != CLEAN) {
            EXPECT_EQ(OutcomeName(damage.Expect), std::string(OutcomeName(came)));
        }
    }

    std::printf("corruption lost rows: %zu of %zu cases refused at open\n", outcomes[OPEN_REFUSED], cases.size());
}

namespace {

// A writer whose write-ahead log holds the commits of several cuts, its
// files copied as they are while it still has them open: RPs cut, with
// `reopened` a close and an open after the first two (which fold their
// commits into the database file), more RPs cut, and an active RP with a
// checkpoint. Without the reopen the log holds every commit since the
// store's creation, its tables included.
void BuildLiveStore(bool reopened, const std::string& copyTo, VmStoreModel* pModel, std::vector<uint64_t>* pCommitted)
{
    VmStoreEnv env(64ull << 20, 1);
    boost::shared_ptr<CVmRpStore> pStore = env.NewStore();
    ASSERT_TRUE(pStore->Create().Ok());
    std::mt19937_64 random(20270104);
    uint64_t seqNum = 0;
    auto cut = [&](int writes) {
        for (int i = 0; i < writes; ++i) {
            const uint64_t offset = (random() % 8) * 8 * KB;
            ++seqNum;
            ASSERT_NO_FATAL_FAILURE(WriteModel(pStore.get(), pModel, random, i % 2 ? kDiskB : kDiskA, seqNum, offset,
                                               16 * KB));
        }
        ++seqNum;
        ASSERT_FALSE(pStore->createRP(seqNum, static_cast<int64_t>(1000 + seqNum), true, false).IsError());
        pModel->Cut(seqNum);
        pCommitted->push_back(seqNum);
    };
    for (int rp = 0; rp < 2; ++rp)
        ASSERT_NO_FATAL_FAILURE(cut(3));
    if (reopened) {
        ASSERT_TRUE(pStore->Close().Ok());
        ASSERT_TRUE(pStore->Open().Ok());
    }
    for (int rp = 0; rp < 4; ++rp)
        ASSERT_NO_FATAL_FAILURE(cut(2 + rp));
    ++seqNum;
    ASSERT_NO_FATAL_FAILURE(WriteModel(pStore.get(), pModel, random, kDiskA, seqNum, 0, 8 * KB));
    ASSERT_TRUE(pStore->Checkpoint(true).Ok());
    CopyTree(env.Paths[0], copyTo);
    ASSERT_TRUE(pStore->Close().Ok());
}

// Offsets of a write-ahead log to flip a bit at: its header, the headers of
// a spread of frames and of every frame of the last commit, and the page
// data of the last commit and of a frame in the middle. Empty (and a
// failure) when the log does not hold several commits.
std::set<uint64_t> WalFlipOffsets(const std::string& wal, uint64_t pageSize)
{
    auto be32 = [&wal](uint64_t at) {
        return (uint32_t(uint8_t(wal[at])) << 24) | (uint32_t(uint8_t(wal[at + 1])) << 16) |
               (uint32_t(uint8_t(wal[at + 2])) << 8) | uint32_t(uint8_t(wal[at + 3]));
    };
    const uint64_t frameSize = kWalFrameHeader + pageSize;
    std::vector<uint64_t> frames;
    std::vector<size_t> commits;
    for (uint64_t at = kWalHeader; at + frameSize <= wal.size(); at += frameSize) {
        if (be32(at + 8) != be32(16) || be32(at + 12) != be32(20))
            break;  // a frame of an earlier generation of the log
        frames.push_back(at);
        if (be32(at + 4) != 0)
            commits.push_back(frames.size() - 1);
    }
    EXPECT_GE(commits.size(), 4u) << "the log holds the commits of several cuts";
    if (commits.size() < 4)
        return {};
    const size_t lastStart = commits[commits.size() - 2] + 1;
    std::set<uint64_t> offsets = {0, 4, 8, 12, 16, 24, 28};
    const size_t step = std::max<size_t>(1, frames.size() / (AllCases() ? 64 : 12));
    for (size_t frame = 0; frame < frames.size(); frame += step)
        for (uint64_t delta : {0, 4, 8, 16, 20})
            offsets.insert(frames[frame] + delta);
    for (size_t frame = lastStart; frame < frames.size(); ++frame) {
        for (uint64_t delta : {0, 4, 12, 20})
            offsets.insert(frames[frame] + delta);
        for (uint64_t delta : {uint64_t(0), uint64_t(100), pageSize / 2, pageSize - 1})
            offsets.insert(frames[frame] + kWalFrameHeader + delta);
    }
    offsets.insert(frames[frames.size() / 2] + kWalFrameHeader + 1000);
    return offsets;
}

}  // namespace

// A bit flipped in the write-ahead log makes SQLite drop the log from the
// damaged frame on: the newest commits are lost, the cuts' among them,
// while the journals hold their RPs. With the log's header damaged the
// whole log goes; for a store that never closed since its creation that is
// its tables too, which must not pass for a store never created.
TEST(Corruption, BitFlipsInTheWriteAheadLogNeverLoseRpsInSilence)
{
    ScopedConfig config("[ZOZ]\nRpStoreJournalMaxFileSizeMB = 1\n");
    for (bool reopened : {true, false}) {
        SCOPED_TRACE(reopened ? "commits since a reopen" : "every commit since the creation");
        TempDir live;
        VmStoreModel model;
        std::vector<uint64_t> committed;
        ASSERT_NO_FATAL_FAILURE(BuildLiveStore(reopened, live / "Path1", &model, &committed));
        const std::string vmDir = live / "Path1/" + std::string(kVmId);
        const std::string walName = std::string(CVmRpStoreDb::s_FileName) + "-wal";
        // Without the index, SQLite reads the log anew, as after a crash.
        std::filesystem::remove(vmDir + "/" + CVmRpStoreDb::s_FileName + "-shm");
        const std::string wal = ReadFile(vmDir + "/" + walName);
        const uint64_t pageSize = 32768;  // the page size the database is created with
        const std::set<uint64_t> offsets = WalFlipOffsets(wal, pageSize);
        ASSERT_FALSE(offsets.empty());

        std::map<Outcome, size_t> outcomes;
        for (uint64_t offset : offsets) {
            const std::string name = "bit " + std::to_string(offset % 8) + " of WAL byte " + std::to_string(offset);
            SCOPED_TRACE(name);
            VmStoreEnv env(32ull << 20, 1);
            CopyTree(live / "Path1", env.Paths[0]);
            std::string bytes = wal;
            bytes[offset] = static_cast<char>(bytes[offset] ^ (1 << (offset % 8)));
            WriteFile(env.VmDir(0) + "/" + walName, bytes);
            ExpectNoRpLost(&env, model, committed, name, &outcomes);
        }
        // A flip in the last commit drops only the active RP's checkpoint;
        // one further back drops cuts, which the journals then hold.
        EXPECT_GE(outcomes[CORRECT], 1u);
        EXPECT_GE(outcomes[OPEN_REFUSED], 1u);
        std::printf("corruption WAL flips (%s): %zu correct, %zu refused at open\n",
                    reopened ? "after a reopen" : "since the creation", outcomes[CORRECT], outcomes[OPEN_REFUSED]);
    }
}
