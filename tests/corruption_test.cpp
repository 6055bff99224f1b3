// Damaged files: flipped bytes, truncations and zeroed ranges in journal
// files and in the database file, in tables of cases generated from the
// layout of a store written for the purpose (a sample of them;
// RPSTORE_CORRUPTION_CASES=all takes every case).
//
// Opening and reading must report the damage (RPS_CORRUPT, RPS_DB_ERROR,
// RPS_NOT_FOUND and their kin) or succeed; they must never crash or hang,
// and what they hand out as valid must be what was written: an entry read
// whole is byte for byte the entry appended at that position, and a sector a
// recovery point fills holds data some write put at that very sector. What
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

#include <boost/shared_ptr.hpp>

#include "ZOZ/RpStore/ClusterCache.h"
#include "ZOZ/RpStore/Journal.h"
#include "ZOZ/RpStore/LockManager.h"
#include "ZOZ/RpStore/RecoveryPoint.h"
#include "support/JournalHarness.h"
#include "support/RpTestOwner.h"
#include "support/TestSupport.h"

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

void CopyTree(const std::string& from, const std::string& to)
{
    std::filesystem::copy(from, to, std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
}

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
            for (uint64_t sector = 0; sector < static_cast<uint64_t>(kClusters) * kSectorsPerCluster; ++sector) {
                if (!buffer.IsSectorValid(sector))
                    continue;
                auto written = history.find(sector);
                bool known = false;
                for (uint32_t k : written == history.end() ? std::set<uint32_t>() : written->second) {
                    bool same = true;
                    for (uint32_t i = 0; i < kSectorSize && same; ++i)
                        same = bytes[sector * kSectorSize + i] == SectorByte(sector, k, i);
                    known = known || same;
                }
                EXPECT_TRUE(known) << "sector " << sector << " of recovery point " << record.Id
                                   << " read as valid with data no write put there";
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
