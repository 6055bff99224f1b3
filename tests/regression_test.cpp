// Faults found by the fuzz targets and the corruption tables, each kept by
// the test named after it.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "ZOZ/Platform/KxConfig.h"
#include "ZOZ/Platform/LmFile.h"
#include "ZOZ/Platform/ZozUUID.h"
#include "ZOZ/RpStore/Cluster.h"
#include "ZOZ/RpStore/ClusterCache.h"
#include "ZOZ/RpStore/Journal.h"
#include "ZOZ/RpStore/LockManager.h"
#include "ZOZ/RpStore/RecoveryPoint.h"
#include "ZOZ/RpStore/StreamingThread.h"
#include "ZOZ/RpStore/VmRpStoreReader.h"
#include "support/ClusterFixture.h"
#include "support/JournalHarness.h"
#include "support/RpTestOwner.h"
#include "support/TestSupport.h"
#include "support/VmStoreFixture.h"

using namespace rpstest;

namespace {

std::string FileHeaderBytes(uint64_t id)
{
    CJournal::FileHeader header;
    CJournal::BuildFileHeader(id, &header);
    return std::string(reinterpret_cast<const char*>(&header), sizeof(header));
}

std::string EntryBytes(uint32_t type, const std::string& payload)
{
    CJournal::EntryHeader header;
    CJournal::BuildEntryHeader(type, static_cast<uint32_t>(payload.size()),
                               CJournal::Checksum(0, payload.data(), payload.size()), &header);
    return std::string(reinterpret_cast<const char*>(&header), sizeof(header)) + payload;
}

std::string EndRpBytes(uint64_t rpId)
{
    CJournal::EndRp marker = {};
    marker.RpId = rpId;
    marker.SeqNum = rpId * 10;
    marker.HostToNetwork();
    return EntryBytes(JE_END_RP, std::string(reinterpret_cast<const char*>(&marker), sizeof(marker)));
}

}  // namespace

// The id queries answer 4294967295 for a journal without files, which is also
// an id a file can have: recovery took a journal whose only file has that id
// for one it had emptied, and created that file again, wiping what recovery
// had just kept.
TEST(JournalRegression, RecoveredOnlyFileWithTheNoFileIdIsKept)
{
    JournalHarness h;
    const uint64_t id = CJournal::NO_FILE_ID;
    std::string bytes = FileHeaderBytes(id) + EntryBytes(JE_BEGIN_RP, std::string(40, '\0')) + EndRpBytes(1);
    const uint32_t behindEnd = static_cast<uint32_t>(bytes.size());
    bytes += EntryBytes(JE_CLUSTER_DATA, std::string(100, 'x')).substr(0, 60);  // torn: the journal is dirty
    WriteFile(h.Path(0, id), bytes);

    auto journal = h.Make();
    ASSERT_TRUE(journal->Open().Ok());
    EXPECT_EQ(CJournalPosition(id, behindEnd), journal->GetCurPos());
    EXPECT_EQ(1u, journal->GetLastEndRp().RpId);
    EXPECT_EQ(behindEnd, FileSize(h.Path(0, id)));
    ASSERT_TRUE(journal->Close().Ok());
}

// The checksum of zeros is zero, so a zeroed range of a journal file (a block
// lost in a crash) passed as entries of kind 0 and length 0: reads handed
// them out as valid and recovery walked through them to a later end marker.
TEST(JournalRegression, ZeroedEntryHeaderIsCorrupt)
{
    JournalHarness h;
    const std::string begin = EntryBytes(JE_BEGIN_RP, std::string(40, '\0'));
    const std::string first = FileHeaderBytes(1) + begin + EndRpBytes(1);
    const uint32_t behindFirst = static_cast<uint32_t>(first.size());
    // After the first range: two zeroed entry headers, then a second range
    // and no end marker of the file (the journal is dirty).
    WriteFile(h.Path(0, 1), first + std::string(64, '\0') + begin + EndRpBytes(2));

    auto journal = h.Make();
    ASSERT_TRUE(journal->Open().Ok());
    // Recovery stops at the zeroed range and keeps only the first range.
    EXPECT_EQ(CJournalPosition(1, behindFirst), journal->GetCurPos());
    EXPECT_EQ(1u, journal->GetLastEndRp().RpId);
    ASSERT_TRUE(journal->Close().Ok());

    // In a file that opens cleanly, reading the zeroed header is refused.
    WriteFile(h.Path(0, 1), first + std::string(32, '\0') + EntryBytes(JE_FILE_END, std::string()));
    journal = h.Make();
    ASSERT_TRUE(journal->Open().Ok());
    uint32_t type = 0;
    uint32_t length = 0;
    EXPECT_EQ(static_cast<uint32_t>(RPS_CORRUPT),
              journal->Read(CJournalPosition(1, behindFirst), &type, &length, nullptr, 0).GetCode());
    ASSERT_TRUE(journal->Close().Ok());
}

// strtoull skips leading blanks, takes a sign after "0x" and stops at a zero
// byte of the text: such values were taken as numbers (a zero byte alone
// gave 0, "0x-1" the largest number).
TEST(ConfigRegression, ValueThatIsNoUnsignedNumberIsAbsent)
{
    std::string text = "[ZOZ]\nA = 0x-1\nB = 0x+5\nC = 0x0x5\nD = \v7\nF = 18446744073709551616\nG = 0x10\nH = 42\n"
                       "I = 0xFFFFFFFFFFFFFFFF\nJ = 0x\n";
    text += std::string("E = 5") + '\0' + "9\nK = " + '\0' + "\n";
    ScopedConfig config(text);
    for (const char* key : {"A", "B", "C", "D", "E", "F", "J", "K"}) {
        uint64_t value = 123;
        EXPECT_FALSE(KxConfig::getNumber("ZOZ", key, &value)) << key;
        EXPECT_EQ(123u, value) << key;
    }
    uint64_t value = 0;
    EXPECT_TRUE(KxConfig::getNumber("ZOZ", "G", &value));
    EXPECT_EQ(16u, value);
    EXPECT_TRUE(KxConfig::getNumber("ZOZ", "H", &value));
    EXPECT_EQ(42u, value);
    EXPECT_TRUE(KxConfig::getNumber("ZOZ", "I", &value));
    EXPECT_EQ(UINT64_MAX, value);
}

namespace {

class ClusterRegression : public ClusterFixture {
protected:
    void SetUp() override { StartCache(64ull << 20); }

    // A cluster of the disk opened from the record, not in the cache.
    boost::shared_ptr<CCluster> Opened(const CClusterRecord& record)
    {
        owner = MakeOwner(record.RpId);
        boost::shared_ptr<CCluster> cluster = boost::make_shared<CCluster>();
        CCluster::InitArgs args;
        args.pRp = owner.get();
        args.pJournal = journal.get();
        args.pDisk = &disk;
        args.pCache = &cache;
        args.CluRec = record;
        cluster->Initialize(args);
        EXPECT_TRUE(cluster->Open().Ok());
        return cluster;
    }

    CClusterRecord Record(uint64_t rpId, uint64_t clusterId)
    {
        CClusterRecord record;
        record.RpId = rpId;
        record.Id = clusterId;
        record.SetDiskId(disk.GetId());
        record.SectorBmp.resize(disk.GetSectorsPerCluster());
        return record;
    }

    boost::shared_ptr<CTestClusterOwner> owner;
};

}  // namespace

// The last data entry of a version was read without a check of its length: a
// shorter one read successfully and left the slots of its missing sectors
// with whatever the memory held, handed out as the cluster's data.
TEST_F(ClusterRegression, ShortLastDataEntryIsCorrupt)
{
    const uint32_t bmpSize = disk.GetSectorsPerCluster() / 8;
    CClusterRecord record = Record(1, 0);
    for (uint32_t s = 0; s < 4; ++s)
        record.SectorBmp.set(s);

    alignas(8) uint8_t header[CCluster::HEADER_BUFFER_SIZE] = {};
    CCluster::ClusterHeader* pCH = reinterpret_cast<CCluster::ClusterHeader*>(header);
    pCH->Id = 0;
    pCH->RpId = 1;
    std::memcpy(pCH->DiskId, ZozUUID(disk.GetId()).data(), sizeof(pCH->DiskId));
    pCH->BmpSize = bmpSize;
    pCH->SectorBmpOff = CCluster::HEADER_SIZE;
    pCH->LoadedBmpOff = CCluster::HEADER_SIZE;
    pCH->DataBlockSize = CCluster::DATA_BLOCK_SIZE;
    record.SectorBmp.ToVector(header + CCluster::HEADER_SIZE, bmpSize);
    pCH->HostToNetwork();
    // Four sectors announced, three written.
    std::vector<uint8_t> data = Pattern(0, 3, 1);
    std::vector<CJournal::Entry> entries;
    entries.emplace_back(JE_CLUSTER_HEADER, 1);
    entries.back().IoVecs.push_back(CJournal::IoVec{header, CCluster::HEADER_SIZE + bmpSize});
    entries.emplace_back(JE_CLUSTER_DATA, 1);
    entries.back().IoVecs.push_back(CJournal::IoVec{data.data(), static_cast<uint32_t>(data.size())});
    ASSERT_OK(journal->Write(entries.data(), 2));
    record.JrnlPos = entries[0].JrnlPos;

    boost::shared_ptr<CCluster> cluster = Opened(record);
    EXPECT_EQ(static_cast<uint32_t>(RPS_CORRUPT), cluster->LoadData().GetCode());
    EXPECT_FALSE(cluster->IsLoaded());
    EXPECT_EQ(0u, cluster->GetBlockCount());
}

// A record naming sectors but no journal position (a damaged row) was taken
// for a cluster never saved and counted as loaded, with no data behind it.
TEST_F(ClusterRegression, RecordWithSectorsButNoPositionIsCorrupt)
{
    CClusterRecord record = Record(1, 0);
    for (uint32_t s = 0; s < 8; ++s)
        record.SectorBmp.set(s);
    boost::shared_ptr<CCluster> cluster = Opened(record);
    EXPECT_EQ(static_cast<uint32_t>(RPS_CORRUPT), cluster->LoadData().GetCode());
    EXPECT_FALSE(cluster->IsLoaded());

    // A record without sectors or position is a cluster never saved.
    cluster = Opened(Record(1, 1));
    EXPECT_TRUE(cluster->LoadData().Ok());
    EXPECT_TRUE(cluster->IsLoaded());
}

// A load did not compare the identity a version carries with its record: a
// record that names another cluster's entry (a damaged database row) loaded
// that cluster's data as its own.
TEST_F(ClusterRegression, EntryOfAnotherClusterIsRefused)
{
    boost::shared_ptr<CTestClusterOwner> saver = MakeOwner(1);
    CJournalPosition saved;
    {
        CHeld cluster(&cache);
        ASSERT_OK(saver->CreateCluster(&disk, 0, cluster.Out()));
        std::vector<uint8_t> data = Pattern(0, 8, 1);
        CDisk::CBuffer buffer;
        buffer.InitWrite(&disk, 0, data.data(), static_cast<uint32_t>(data.size()));
        ASSERT_OK(cluster->Write(&buffer));
        ASSERT_OK(saver->SaveCluster(cluster.ptr()));
        saved = cluster->GetRecord().JrnlPos;
    }
    saver->CloseAll();

    struct Case {
        const char* Name;
        uint64_t RpId;
        uint64_t ClusterId;
    } cases[] = {{"another cluster number", 1, 3}, {"another recovery point", 2, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        CClusterRecord record = Record(c.RpId, c.ClusterId);
        for (uint32_t s = 0; s < 8; ++s)
            record.SectorBmp.set(s);
        record.JrnlPos = saved;
        boost::shared_ptr<CCluster> cluster = Opened(record);
        EXPECT_EQ(static_cast<uint32_t>(RPS_CORRUPT), cluster->LoadData().GetCode());
        EXPECT_FALSE(cluster->IsLoaded());
    }
    // The record that names its own entry loads.
    CClusterRecord own = Record(1, 0);
    for (uint32_t s = 0; s < 8; ++s)
        own.SectorBmp.set(s);
    own.JrnlPos = saved;
    boost::shared_ptr<CCluster> cluster = Opened(own);
    EXPECT_TRUE(cluster->LoadData().Ok());
}

namespace {

// Commits a checkpoint whose one cluster entry is made from the arguments
// (payloadSize 0: a header and its bitmap; the header's bitmap is the
// disk's divided by bmpDivisor and starts at sectorBmpOff), saves a record
// after it, and expects the rollback to refuse the entry as damage with the
// record left as it was.
void ExpectRollbackRefusesEntry(uint32_t payloadSize, uint32_t bmpDivisor, uint32_t sectorBmpOff)
{
    TempDir dir;
    CClusterCache cache;
    cache.SetWriterInterval(3600 * 1000);
    ASSERT_TRUE(cache.Initialize(16ull << 20).Ok());
    {
        RpTestOwner owner(dir.Path(), &cache);
        ASSERT_TRUE(owner.Create().Ok());
        CDisk* pDisk = nullptr;
        ASSERT_TRUE(owner.AddDisk("0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D", &pDisk).Ok());
        boost::shared_ptr<CRecoveryPoint> pRp;
        ASSERT_TRUE(owner.NewRp(0, &pRp).Ok());

        const uint32_t bmpSize = pDisk->GetSectorsPerCluster() / 8 / bmpDivisor;
        std::vector<uint8_t> payload(payloadSize ? payloadSize : CCluster::HEADER_SIZE + bmpSize, 0);
        CCluster::ClusterHeader* pCH = reinterpret_cast<CCluster::ClusterHeader*>(payload.data());
        pCH->Id = 0;
        pCH->RpId = pRp->GetId();
        std::memcpy(pCH->DiskId, ZozUUID(pDisk->GetId()).data(), sizeof(pCH->DiskId));
        pCH->BmpSize = bmpSize;
        pCH->SectorBmpOff = sectorBmpOff;
        pCH->LoadedBmpOff = CCluster::HEADER_SIZE;
        pCH->DataBlockSize = CCluster::DATA_BLOCK_SIZE;
        pCH->HostToNetwork();
        CJournal::IoVec range = {payload.data(), static_cast<uint32_t>(payload.size())};
        ASSERT_TRUE(owner.GetJournal()->Write(JE_CLUSTER_HEADER, &range, 1, nullptr).Ok());
        CRecoveryPoint::CommitArgs args;
        args.SeqNum = 10;
        args.IsCheckPt = true;
        ASSERT_TRUE(pRp->Commit(args).Ok());

        // A save after the checkpoint that the rollback must take back.
        CClusterRecord record;
        record.RpId = pRp->GetId();
        record.SetDiskId(pDisk->GetId());
        record.Id = 0;
        record.JrnlPos = owner.GetJournal()->GetCurPos();
        record.SectorBmp.resize(pDisk->GetSectorsPerCluster());
        record.SectorBmp.set(3);
        ASSERT_TRUE(owner.GetDb()->Insert(&record).Ok());
        ASSERT_TRUE(owner.CommitStandingTxn().Ok());

        EXPECT_EQ(static_cast<uint32_t>(RPS_CORRUPT), pRp->Recover().GetCode());
        CClusterRecord stored = record;
        ASSERT_TRUE(owner.GetDb()->Get(&stored).Ok());
        EXPECT_EQ(record.JrnlPos, stored.JrnlPos);
        EXPECT_EQ(record.SectorBmp, stored.SectorBmp);
        EXPECT_TRUE(pRp->Close().Ok());
        EXPECT_TRUE(owner.Close().Ok());
    }
    EXPECT_TRUE(cache.UnInitialize().Ok());
}

}  // namespace

// Rolling back to a checkpoint took a cluster entry's full bitmap from
// wherever the entry's offset pointed inside it, the header included: a
// header whose offset pointed into itself (an entry written wrongly) gave
// the record the header's own converted bytes as its sectors.
TEST(RecoveryPointRegression, RollbackRefusesBitmapInsideTheHeader)
{
    CLockManager::Initialize();
    ExpectRollbackRefusesEntry(0, 1, 16);  // the bitmap inside the header
}

// Recovery took the length of an end marker that passed its checksums for
// granted (a broken invariant in a file written by something else): such a
// marker is damage, where the scan ends and the journal is cut, keeping the
// range before it.
TEST(JournalRegression, EndMarkerOfAnotherLengthEndsTheScan)
{
    JournalHarness h;
    const std::string first = FileHeaderBytes(1) + EntryBytes(JE_BEGIN_RP, std::string(40, '\0')) + EndRpBytes(1);
    const uint32_t behindFirst = static_cast<uint32_t>(first.size());
    for (size_t length : {0, 40, 79, 81, 200}) {
        SCOPED_TRACE(length);
        // No end marker of the file: the journal is dirty and recovered.
        WriteFile(h.Path(0, 1), first + EntryBytes(JE_END_RP, std::string(length, '\x07')) + EndRpBytes(2));
        auto journal = h.Make();
        ASSERT_TRUE(journal->Open().Ok());
        EXPECT_EQ(1u, journal->GetLastEndRp().RpId);
        EXPECT_EQ(CJournalPosition(1, behindFirst), journal->GetCurPos());
        ASSERT_TRUE(journal->Close().Ok());
        EXPECT_EQ(behindFirst + CJournal::ENTRY_HEADER_SIZE, FileSize(h.Path(0, 1)));  // cut, and closed with an end
    }
}

namespace {

// A version of cluster 0 of recovery point 1 written entry by entry: a header
// of `sectors` sectors with the block size, then the entries given by kind and
// length. The record names the header.
struct VersionEntry {
    uint32_t Type;
    uint32_t Length;
};

}  // namespace

// Loading a version took the kinds and lengths of its entries for granted:
// a record naming an entry that is no cluster header, and data entries of
// another kind or length behind a header, are damage, not broken invariants.
TEST_F(ClusterRegression, VersionOfOtherEntriesIsCorrupt)
{
    const uint32_t bmpSize = disk.GetSectorsPerCluster() / 8;
    const uint32_t B = CCluster::DATA_BLOCK_SIZE;
    struct Case {
        const char* Name;
        bool HeaderFirst;
        std::vector<VersionEntry> Data;
    } cases[] = {
        {"record names a data entry", false, {{JE_CLUSTER_DATA, B}, {JE_CLUSTER_DATA, B}}},
        {"first data entry of another kind", true, {{JE_BEGIN_RP, B}, {JE_CLUSTER_DATA, B}}},
        {"first data entry shorter than a block", true, {{JE_CLUSTER_DATA, B / 2}, {JE_CLUSTER_DATA, B}}},
    };
    uint64_t clusterId = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Two whole blocks of sectors, so that the first data entry is read
        // as a whole block.
        const uint32_t sectors = 2 * B / disk.GetSectorSize();
        CClusterRecord record = Record(1, clusterId);
        for (uint32_t s = 0; s < sectors; ++s)
            record.SectorBmp.set(s);

        alignas(8) uint8_t header[CCluster::HEADER_BUFFER_SIZE] = {};
        CCluster::ClusterHeader* pCH = reinterpret_cast<CCluster::ClusterHeader*>(header);
        pCH->Id = clusterId;
        pCH->RpId = 1;
        std::memcpy(pCH->DiskId, ZozUUID(disk.GetId()).data(), sizeof(pCH->DiskId));
        pCH->BmpSize = bmpSize;
        pCH->SectorBmpOff = CCluster::HEADER_SIZE;
        pCH->LoadedBmpOff = CCluster::HEADER_SIZE;
        pCH->DataBlockSize = B;
        record.SectorBmp.ToVector(header + CCluster::HEADER_SIZE, bmpSize);
        pCH->HostToNetwork();
        std::vector<std::vector<uint8_t>> payloads;
        for (const VersionEntry& entry : c.Data)
            payloads.push_back(Pattern(0, entry.Length / disk.GetSectorSize(), 3));
        std::vector<CJournal::Entry> entries;
        if (c.HeaderFirst) {
            entries.emplace_back(JE_CLUSTER_HEADER, 1);
            entries.back().IoVecs.push_back(CJournal::IoVec{header, CCluster::HEADER_SIZE + bmpSize});
        }
        for (size_t i = 0; i < c.Data.size(); ++i) {
            entries.emplace_back(c.Data[i].Type, 1);
            entries.back().IoVecs.push_back(CJournal::IoVec{payloads[i].data(), c.Data[i].Length});
        }
        ASSERT_OK(journal->Write(entries.data(), static_cast<uint32_t>(entries.size())));
        record.JrnlPos = entries[0].JrnlPos;

        boost::shared_ptr<CCluster> cluster = Opened(record);
        EXPECT_EQ(static_cast<uint32_t>(RPS_CORRUPT), cluster->LoadData().GetCode());
        EXPECT_FALSE(cluster->IsLoaded());
        EXPECT_EQ(0u, cluster->GetBlockCount());
        ++clusterId;
    }
}

// Rolling back to a checkpoint asserted what it read from cluster entries
// and records: an entry longer than any header, and a header whose bitmap
// has another size than the record's, are damage and fail the rollback with
// the records left as they were.
TEST(RecoveryPointRegression, RollbackRefusesMalformedClusterEntries)
{
    CLockManager::Initialize();
    struct Case {
        const char* Name;
        uint32_t PayloadSize;  // 0: a header and its bitmap
        uint32_t BmpDivisor;   // the header's bitmap is the disk's divided by this
    } cases[] = {
        {"entry longer than any header", 5000, 1},
        {"bitmap half the record's", 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ExpectRollbackRefusesEntry(c.PayloadSize, c.BmpDivisor, CCluster::HEADER_SIZE);
    }
}

// Disks are opened from their database records; a record with a geometry no
// disk can have (a damaged row) hit broken invariants before it was refused,
// and was refused as a bad argument rather than as damage.
TEST(DiskRegression, RecordOfImpossibleGeometryIsCorrupt)
{
    CLockManager::Initialize();
    struct Case {
        const char* Name;
        uint32_t SectorSize;
        uint32_t ClusterSize;
    } cases[] = {
        {"zero sector size", 0, 524288},
        {"zero cluster size", 512, 0},
        {"sector size no power of two", 520, 520 * 1024},
        {"cluster size no multiple of the sector size", 512, 524288 + 100},
    };
    const char* const diskId = "0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TempDir dir;
        CClusterCache cache;
        cache.SetWriterInterval(3600 * 1000);
        ASSERT_TRUE(cache.Initialize(16ull << 20).Ok());
        {
            RpTestOwner owner(dir.Path(), &cache);
            ASSERT_TRUE(owner.Create().Ok());
            CDisk* pDisk = nullptr;
            ASSERT_TRUE(owner.AddDisk(diskId, &pDisk).Ok());
            CDiskRecord record;
            record.Id = diskId;
            ASSERT_TRUE(owner.GetDb()->Get(&record).Ok());
            // The row as a damaged file may hold it (the database keeps what
            // it is given).
            ASSERT_TRUE(owner.GetDb()->Delete(&record).Ok());
            record.SectorSize = c.SectorSize;
            record.ClusterSize = c.ClusterSize;
            ASSERT_TRUE(owner.GetDb()->Insert(&record).Ok());
            ASSERT_TRUE(owner.CommitStandingTxn().Ok());
            EXPECT_TRUE(owner.Close().Ok());
        }
        {
            RpTestOwner owner(dir.Path(), &cache);
            EXPECT_EQ(static_cast<uint32_t>(RPS_CORRUPT), owner.Open().GetCode());
            owner.Close();  // result ignored: the open failed
        }
        EXPECT_TRUE(cache.UnInitialize().Ok());
    }
}

namespace {

// Counts the sink's calls.
class CountingSink : public CVmRpStore::StreamIface {
public:
    CLmError write(const std::string&, uint64_t, uint32_t, const void*) override
    {
        ++Writes;
        return CLmError::Success();
    }
    CLmError extentDone(const std::string&, uint64_t) override { return CLmError::Success(); }
    std::atomic<uint32_t> Writes{0};
};

}  // namespace

// A sequential stream read a version's data entries into the room the
// header's bitmap and block size leave: an entry longer than that (damage,
// or entries that belong to no such header) failed the stream with
// RPS_BUFFER_TOO_SMALL, a status that says the caller's buffer was short,
// instead of RPS_CORRUPT.
TEST(StreamRegression, DataEntryLongerThanItsBlockIsCorrupt)
{
    CLockManager::Initialize();
    TempDir dir;
    CClusterCache cache;
    cache.SetWriterInterval(3600 * 1000);
    ASSERT_TRUE(cache.Initialize(16ull << 20).Ok());
    {
        RpTestOwner owner(dir.Path(), &cache);
        ASSERT_TRUE(owner.Create().Ok());
        CDisk* pDisk = nullptr;
        ASSERT_TRUE(owner.AddDisk("0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D", &pDisk).Ok());
        CJournal* pJournal = owner.GetJournal();
        const CJournalPosition start = pJournal->GetCurPos();

        // A header of 8 sectors in blocks of 4, followed by one entry of all 8.
        const uint32_t bmpSize = pDisk->GetSectorsPerCluster() / 8;
        std::vector<uint8_t> header(CCluster::HEADER_SIZE + 2 * bmpSize, 0);
        CCluster::ClusterHeader* pCH = reinterpret_cast<CCluster::ClusterHeader*>(header.data());
        pCH->Id = 2;
        pCH->RpId = 7;
        std::memcpy(pCH->DiskId, ZozUUID(pDisk->GetId()).data(), sizeof(pCH->DiskId));
        pCH->BmpSize = bmpSize;
        pCH->SectorBmpOff = CCluster::HEADER_SIZE;
        pCH->LoadedBmpOff = CCluster::HEADER_SIZE + bmpSize;
        pCH->DataBlockSize = 4 * pDisk->GetSectorSize();
        header[CCluster::HEADER_SIZE] = 0xFF;
        header[CCluster::HEADER_SIZE + bmpSize] = 0xFF;
        pCH->HostToNetwork();
        std::vector<uint8_t> data(8 * pDisk->GetSectorSize(), 0x3C);
        std::vector<CJournal::Entry> entries;
        entries.emplace_back(JE_CLUSTER_HEADER, 1);
        entries.back().IoVecs.push_back(CJournal::IoVec{header.data(), static_cast<uint32_t>(header.size())});
        entries.emplace_back(JE_CLUSTER_DATA, 1);
        entries.back().IoVecs.push_back(CJournal::IoVec{data.data(), static_cast<uint32_t>(data.size())});
        ASSERT_TRUE(pJournal->Write(entries.data(), 2).Ok());
        CJournalPosition end;
        ASSERT_TRUE(AppendEndRp(*pJournal, 7, 10, &end).Ok());

        CRecoveryPointRecord record;
        record.Id = 7;
        record.SeqNum = 10;
        record.StartJrnlPos = start;
        record.EndJrnlPos = end;
        record.State = RP_STATE_COMMITTED;
        boost::shared_ptr<CRecoveryPoint> pRp = boost::make_shared<CRecoveryPoint>();
        CRecoveryPoint::InitArgs args;
        args.pStore = &owner;
        args.pJournal = pJournal;
        args.RpRec = record;
        pRp->Initialize(args);  // always succeeds
        ASSERT_TRUE(pRp->Open().Ok());

        CountingSink sink;
        CStreamingThread streamer(nullptr, &sink);
        ASSERT_TRUE(streamer.Start().Ok());
        EXPECT_EQ(static_cast<uint32_t>(RPS_CORRUPT), pRp->StreamChangesSequential(&streamer).GetCode());
        EXPECT_TRUE(streamer.Wait().Ok());
        EXPECT_TRUE(streamer.Stop().Ok());
        EXPECT_EQ(0u, sink.Writes.load());
        EXPECT_TRUE(pRp->Close().Ok());
        EXPECT_TRUE(owner.Close().Ok());
    }
    EXPECT_TRUE(cache.UnInitialize().Ok());
}

// Emptying a journal (a cut from the left at its end) replaces the current
// file by a new one and deletes the old one. When that deletion failed, the
// old file stayed on disk without its end marker, behind the journal's back:
// the next open found an older file without an end marker and refused the
// journal as corrupt.
TEST(JournalRegression, OldFileThatCouldNotBeDeletedWhenEmptyingStaysOpenable)
{
    JournalHarness h;
    CJournalPosition pos;
    {
        auto journal = h.Make();
        ASSERT_TRUE(journal->Create().Ok());
        ASSERT_TRUE(Append(*journal, JE_BEGIN_RP, 40, 1, &pos).Ok());
        ASSERT_TRUE(AppendEndRp(*journal, 1, 10, &pos).Ok());
        ASSERT_TRUE(journal->Flush().Ok());
        const CJournalPosition end = journal->GetCurPos();
        CLmFaultInjector::Arm(LMFOP_DELETE, EACCES, 1, 1, "Journal.");
        EXPECT_EQ(static_cast<uint32_t>(RPS_OS_ERROR), journal->TruncateLeft(end).GetCode());
        CLmFaultInjector::DisarmAll();
        // The journal goes on in a new file.
        EXPECT_EQ(end.Id + 1, journal->GetCurPos().Id);
        ASSERT_TRUE(AppendEndRp(*journal, 2, 20, &pos).Ok());
        EXPECT_EQ(end.Id + 1, pos.Id);
        ASSERT_TRUE(journal->Close().Ok());
    }
    ASSERT_EQ(2u, h.IdsOnDisk(0).size());
    auto journal = h.Make();
    ASSERT_TRUE(journal->Open().Ok());
    uint32_t type = 0;
    std::vector<uint8_t> marker;
    ASSERT_TRUE(ReadEntry(*journal, pos, &type, &marker).Ok());
    EXPECT_EQ(static_cast<uint32_t>(JE_END_RP), type);
    // A later cut from the left removes the file left behind.
    ASSERT_TRUE(journal->TruncateLeft(CJournalPosition(journal->GetCurPos().Id, CJournal::FILE_HEADER_SIZE)).Ok());
    EXPECT_EQ(1u, h.IdsOnDisk(0).size());
    ASSERT_TRUE(journal->Close().Ok());
}

// An active RP whose cut failed is dropped, but its journal entries stay
// while older RPs do. Once those were deleted too, the level's journal still
// held the dropped RP's entries, and the id recorded with the end of the
// emptied chain was the last deleted RP's: after a reopen the next RP took
// the dropped RP's id again, with that RP's entries in its journal.
TEST(VmStoreRegression, RpAfterAnEmptiedChainTakesANewIdAndAnEmptyJournal)
{
    ScopedConfig config("[ZOZ]\nRpStoreJournalMaxFileSizeMB = 1\n");
    VmStoreEnv env(64ull << 20, 1);
    std::vector<uint8_t> data(64 * 1024, 0x6B);
    uint64_t firstId = 0;
    uint64_t droppedId = 0;
    {
        boost::shared_ptr<CVmRpStore> pStore = env.NewStore();
        ASSERT_TRUE(pStore->Create().Ok());
        ASSERT_FALSE(pStore->write(kDiskA, 1, 0, static_cast<uint32_t>(data.size()), data.data()).IsError());
        ASSERT_FALSE(pStore->createRP(2, 1000, true, false).IsError());
        firstId = pStore->GetRp(2)->GetId();
        ASSERT_FALSE(pStore->write(kDiskA, 3, 0, static_cast<uint32_t>(data.size()), data.data()).IsError());
        ASSERT_TRUE(pStore->Checkpoint(true).Ok());  // the active RP's entries are in the journal
        droppedId = pStore->GetActiveRp()->GetId();
        ASSERT_FALSE(pStore->write(kDiskA, 4, 0, static_cast<uint32_t>(data.size()), data.data()).IsError());
        CLmFaultInjector::Arm(LMFOP_WRITE, EIO, 1, 0, "Journal.");
        EXPECT_TRUE(pStore->createRP(5, 1060, true, false).IsError());
        CLmFaultInjector::DisarmAll();
        ASSERT_FALSE(pStore->setSnapList(std::list<uint64_t>()).IsError());
        pStore->Close();  // result ignored: the store failed a cut
    }
    boost::shared_ptr<CVmRpStore> pStore = env.NewStore();
    ASSERT_TRUE(pStore->Open().Ok());
    CJournal* pJournal = pStore->GetLevelJournal(0);
    EXPECT_EQ(pJournal->GetFirstFileId(), pJournal->GetCurPos().Id);
    EXPECT_EQ(CJournal::FILE_HEADER_SIZE, pJournal->GetCurPos().Offset) << "entries of deleted RPs are left";
    uint64_t last = 0;
    ASSERT_FALSE(pStore->getLastSeqNum(&last).IsError());
    ASSERT_FALSE(pStore->write(kDiskA, last + 1, 0, static_cast<uint32_t>(data.size()), data.data()).IsError());
    ASSERT_FALSE(pStore->createRP(last + 2, 2000, true, false).IsError());
    EXPECT_GT(pStore->GetRp(last + 2)->GetId(), droppedId);
    EXPECT_GT(droppedId, firstId);
    EXPECT_TRUE(pStore->Close().Ok());
}
