/*
 * These tests drive a cluster through write, save, load, read, merge, delete and close, and check
 * it against the raw journal bytes, the database record, the cache's memory use and the count of
 * journal bytes read. A save appends a header entry and then data entries of up to 128 sectors. A
 * header points back to the previous version, so a load walks from the newest version to older
 * ones. Test data is a pattern built from sector number and generation, which lets a read show
 * which write a sector came from. Tests that need a load from the journal release the cluster,
 * close its owner and restart first.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "ZOZ/Platform/ZozUUID.h"
#include "support/ClusterFixture.h"

using rpstest::ClusterFixture;
using rpstest::CHeld;
using rpstest::CTestClusterOwner;

namespace {

// Bytes per sector. A cluster here has 1024 sectors, so 512 KiB of data and a bitmap of 128 bytes.
const uint32_t kSector = 512;

// Shifts the earlier bytes up by eight for each new one, so the result does not depend on the byte
// order of the machine. The shift binds tighter than the OR.
uint64_t BigEndian64(const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = v << 8 | p[i];
    return v;
}

// Each of the upper bytes is widened to uint32_t before shifting. Without the cast p[0] would
// promote to int, and a value of 0x80 or more shifted by 24 would reach the sign bit.
uint32_t BigEndian32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

class ClusterTest : public ClusterFixture {
protected:
    // A 64 MiB cache is far more than the few 512 KiB clusters of a test need.
    void SetUp() override { StartCache(64ull << 20); }

    // Clusters keep a plain pointer to their owner, so they are closed before the owners go.
    // Owners made before a restart are still in the list, so CloseAll may run a second time on one
    // that a test has already closed.
    void TearDown() override
    {
        for (auto& owner : owners)
            owner->CloseAll();
        owners.clear();
    }

    // The returned pointer stays good when the vector grows, because the vector moves only the
    // shared pointers and not the owners. It ends with TearDown. After a restart, tests ask for a
    // new owner with the same id.
    CTestClusterOwner* Owner(uint64_t id)
    {
        owners.push_back(MakeOwner(id));
        return owners.back().get();
    }

    // Writes `count` sectors from `first` with generation `generation`.
    CStatus WriteSectors(CCluster* cluster, uint64_t first, uint32_t count, uint32_t generation)
    {
        // The sector numbers are absolute on the disk, not relative to the cluster. The pattern
        // lives only until this call returns, so a later read also shows that the cluster kept its
        // own copy.
        std::vector<uint8_t> data = Pattern(first, count, generation);
        CDisk::CBuffer buffer;
        buffer.InitWrite(&disk, first * kSector, data.data(), count * kSector);
        return cluster->Write(&buffer);
    }

    // Reads the whole cluster; `expected` maps each sector to the generation
    // it must hold (0: not held).
    void ExpectContents(CCluster* cluster, const std::vector<uint32_t>& expected)
    {
        std::vector<uint8_t> memory(disk.GetClusterSize());
        CDisk::CBuffer buffer;
        buffer.InitRead(&disk, disk.ClusterToOffset(cluster->GetId()), memory.data(), disk.GetClusterSize());
        ASSERT_OK(cluster->Read(&buffer));
        const uint64_t first = cluster->GetStartSector();
        for (uint32_t i = 0; i < expected.size(); ++i) {
            if (expected[i] == 0) {
                // The read succeeds even if sectors are not held. It reports them by leaving their
                // valid flag unset, so a gap is checked by the flag and not by the memory.
                EXPECT_FALSE(buffer.IsSectorValid(first + i)) << "sector " << i;
            } else {
                ASSERT_TRUE(buffer.IsSectorValid(first + i)) << "sector " << i;
                EXPECT_TRUE(SectorHolds(memory.data() + i * kSector, first + i, expected[i])) << "sector " << i;
            }
        }
    }

    // Covers the half-open range from first to first + count. A later call overwrites an earlier
    // one, so tests fill in the order in which the writes happened.
    static void Fill(std::vector<uint32_t>* generations, uint32_t first, uint32_t count, uint32_t generation)
    {
        for (uint32_t i = first; i < first + count; ++i)
            (*generations)[i] = generation;
    }

    CClusterRecord Record(uint64_t rpId, uint64_t clusterId)
    {
        // Recovery point, disk and cluster number form the key and must be set before Get. EXPECT
        // is used because ASSERT cannot return from a function with a result.
        CClusterRecord record;
        record.RpId = rpId;
        record.SetDiskId(disk.GetId());
        record.Id = clusterId;
        EXPECT_TRUE(db->Get(&record).Ok());
        return record;
    }

    // Flips one byte of a journal file.
    void Corrupt(const CJournalPosition& pos, uint32_t offsetInEntry)
    {
        std::fstream file(journal->GetFilePath(pos.Id), std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(file.good());
        file.seekg(pos.Offset + offsetInEntry);
        char byte = 0;
        file.read(&byte, 1);
        // XOR with a nonzero value changes the byte whatever it was, so the damage cannot be a
        // no-op.
        byte = static_cast<char>(byte ^ 0x5A);
        // The read moved the file position on by one. The seek returns to the same byte and is
        // also required between a read and a write on one file stream.
        file.seekp(pos.Offset + offsetInEntry);
        file.write(&byte, 1);
    }

    // Includes the 32 bytes in front of each payload, so a 224-byte header counts as 256. Tests
    // reset the counters just before the part they measure.
    uint64_t BytesRead() { return counters.Get(CCounters::JOURNAL_READ).Bytes; }

    // Saves a first version of cluster 0 of RP 1 holding sectors [0, count)
    // and restarts; returns the version's position.
    CJournalPosition SaveFirstVersion(uint32_t count)
    {
        CTestClusterOwner* owner = Owner(1);
        CHeld cluster(&cache);
        EXPECT_TRUE(owner->CreateCluster(&disk, 0, cluster.Out()).Ok());
        EXPECT_TRUE(WriteSectors(cluster.get(), 0, count, 1).Ok());
        EXPECT_TRUE(owner->SaveCluster(cluster.ptr()).Ok());
        // The position is taken while the cluster is still held. Release, CloseAll and Restart
        // then follow in that order, so that the next open starts from the journal and database
        // alone.
        CJournalPosition pos = cluster->GetRecord().JrnlPos;
        EXPECT_TRUE(cluster.Release().Ok());
        owner->CloseAll();
        Restart();
        return pos;
    }

    std::vector<boost::shared_ptr<CTestClusterOwner>> owners;
};

}  // namespace

TEST_F(ClusterTest, NewClusterSavesOneHeaderAndOneDataEntry)
{
    CTestClusterOwner* owner = Owner(1);
    CHeld cluster(&cache);
    ASSERT_OK(owner->CreateCluster(&disk, 0, cluster.Out()));
    // A new cluster has no earlier version to fetch, so it counts as loaded from the start.
    EXPECT_TRUE(cluster->IsLoaded());
    ASSERT_OK(WriteSectors(cluster.get(), 0, 128, 1));
    EXPECT_TRUE(cluster->IsDirty());
    EXPECT_EQ(128u * kSector, cluster->GetSize());

    // The append position before the save is where the header entry will begin, which is what the
    // cluster and the database must record afterwards.
    const CJournalPosition headerPos = journal->GetCurPos();
    ASSERT_OK(cluster->SaveData());
    EXPECT_FALSE(cluster->IsDirty());
    EXPECT_EQ(headerPos, cluster->GetRecord().JrnlPos);

    uint32_t type = 0;
    std::vector<uint8_t> header;
    ASSERT_OK(ReadEntry(headerPos, &type, &header));
    EXPECT_EQ(static_cast<uint32_t>(JE_CLUSTER_HEADER), type);
    // 96 fixed bytes plus one bitmap of 128 bytes. A second bitmap is added only when the sectors
    // of this version differ from the full set, which makes 352.
    ASSERT_EQ(224u, header.size());
    EXPECT_EQ(0u, BigEndian64(&header[0]));
    EXPECT_EQ(1u, BigEndian64(&header[8]));
    EXPECT_EQ(0, std::memcmp(&header[16], ZozUUID(disk.GetId()).data(), 16));
    EXPECT_EQ(128u, BigEndian32(&header[32]));
    EXPECT_EQ(96u, BigEndian32(&header[36]));
    EXPECT_EQ(96u, BigEndian32(&header[40]));  // the full bitmap serves for both
    // The position of the previous version, file id and offset. Both are zero because this is the
    // first version.
    EXPECT_EQ(0u, BigEndian64(&header[48]));
    EXPECT_EQ(0u, BigEndian32(&header[56]));
    EXPECT_EQ(65536u, BigEndian32(&header[60]));
    for (int i = 64; i < 96; ++i)
        EXPECT_EQ(0u, header[i]) << i;
    // 128 sectors at one bit each fill 16 bytes, from 96 to 111. The other 112 bytes of the bitmap
    // stay zero.
    for (int i = 96; i < 112; ++i)
        EXPECT_EQ(0xFFu, header[i]) << i;
    for (int i = 112; i < 224; ++i)
        EXPECT_EQ(0u, header[i]) << i;

    // The step takes the payload size, without the 32 bytes in front of it. The data entry follows
    // the header directly.
    const CJournalPosition dataPos = journal->IncJrnlPos(headerPos, 224);
    std::vector<uint8_t> data;
    ASSERT_OK(ReadEntry(dataPos, &type, &data));
    EXPECT_EQ(static_cast<uint32_t>(JE_CLUSTER_DATA), type);
    EXPECT_EQ(Pattern(0, 128, 1), data);
    EXPECT_EQ(journal->IncJrnlPos(dataPos, 65536), journal->GetCurPos());

    CClusterRecord record = Record(1, 0);
    EXPECT_EQ(headerPos, record.JrnlPos);
    std::vector<uint8_t> blockBitmap;
    record.SectorBmp.ToVector(&blockBitmap);
    std::vector<uint8_t> expected(128, 0);
    std::fill(expected.begin(), expected.begin() + 16, 0xFF);
    EXPECT_EQ(expected, blockBitmap);

    // Nothing changed since: a save writes nothing.
    const CJournalPosition end = journal->GetCurPos();
    ASSERT_OK(cluster->SaveData());
    EXPECT_EQ(end, journal->GetCurPos());
    ASSERT_OK(cluster.Release());
}

TEST_F(ClusterTest, ReopenedClusterSavesOnlyNewSectorsAndLoadsBothVersions)
{
    const CJournalPosition first = SaveFirstVersion(128);

    CTestClusterOwner* owner = Owner(1);
    CHeld cluster(&cache);
    ASSERT_OK(owner->OpenCluster(&disk, 0, CClusterCache::MODE_EXCLUSIVE, cluster.Out()));
    // Opening does not fetch the data. Writing to a cluster in this state is allowed, and the save
    // then stores only the new sectors and links to the old version for the rest.
    EXPECT_FALSE(cluster->IsLoaded());
    ASSERT_OK(WriteSectors(cluster.get(), 512, 8, 2));
    // Not loaded: the new version rewrites none of the earlier sectors.
    EXPECT_EQ(0u, cluster->GetObsoleteDataSize());
    const CJournalPosition second = journal->GetCurPos();
    ASSERT_OK(owner->SaveCluster(cluster.ptr()));
    EXPECT_EQ(second, cluster->GetRecord().JrnlPos);

    uint32_t type = 0;
    std::vector<uint8_t> header;
    ASSERT_OK(ReadEntry(second, &type, &header));
    ASSERT_EQ(352u, header.size());
    EXPECT_EQ(first.Id, BigEndian64(&header[48]));
    EXPECT_EQ(first.Offset, BigEndian32(&header[56]));
    // The two bitmaps now differ, so the second gets its own place after the first: 96 + 128 =
    // 224.
    EXPECT_EQ(96u + 128u, BigEndian32(&header[40]));
    for (int i = 0; i < 128; ++i) {
        // Sectors 512 to 519 are the bits of byte 64, since 512 / 8 = 64. The full bitmap has them
        // together with bytes 0 to 15 from version 1, while the second bitmap has only what this
        // version carries itself.
        const uint8_t full = i < 16 || i == 64 ? 0xFF : 0;
        const uint8_t loaded = i == 64 ? 0xFF : 0;
        EXPECT_EQ(full, header[96 + i]) << i;
        EXPECT_EQ(loaded, header[224 + i]) << i;
    }
    std::vector<uint8_t> data;
    ASSERT_OK(ReadEntry(journal->IncJrnlPos(second, 352), &type, &data));
    EXPECT_EQ(static_cast<uint32_t>(JE_CLUSTER_DATA), type);
    EXPECT_EQ(Pattern(512, 8, 2), data);
    ASSERT_OK(cluster.Release());
    owner->CloseAll();

    Restart();
    owner = Owner(1);
    ASSERT_OK(owner->OpenCluster(&disk, 0, CClusterCache::MODE_SHARED, cluster.Out()));
    // Reset after the open, so that the count covers the load alone.
    counters.Reset();
    ASSERT_OK(cluster->LoadData());
    EXPECT_TRUE(cluster->IsLoaded());
    // Each version's header and its one data entry, nothing else.
    EXPECT_EQ((32u + 352u) + (32u + 4096u) + (32u + 224u) + (32u + 65536u), BytesRead());
    std::vector<uint32_t> generations(1024, 0);
    Fill(&generations, 0, 128, 1);
    Fill(&generations, 512, 8, 2);
    ExpectContents(cluster.get(), generations);
    ASSERT_OK(cluster.Release());
}

TEST_F(ClusterTest, LoadStepsOverDataEntriesWithoutWantedSectors)
{
    // Version 1 carries sectors 0 to 255 in two full data entries; version 2
    // carries 0 to 199 again, so only 200 to 255 are wanted from version 1.
    const CJournalPosition first = SaveFirstVersion(256);
    CTestClusterOwner* owner = Owner(1);
    CHeld cluster(&cache);
    ASSERT_OK(owner->OpenCluster(&disk, 0, CClusterCache::MODE_EXCLUSIVE, cluster.Out()));
    ASSERT_OK(WriteSectors(cluster.get(), 0, 200, 2));
    // Only the overlap counts: version 1 has 256 sectors and 200 of them are written again. The
    // save then passes this amount to the owner as wasted space.
    EXPECT_EQ(200u * kSector, cluster->GetObsoleteDataSize());
    ASSERT_OK(owner->SaveCluster(cluster.ptr()));
    EXPECT_EQ(200u * kSector, owner->GetWastedSize());
    ASSERT_OK(cluster.Release());
    owner->CloseAll();
    Restart();

    // A load that read version 1's first data entry would find it corrupt.
    Corrupt(journal->IncJrnlPos(first, 224), 32 + 1000);

    owner = Owner(1);
    ASSERT_OK(owner->OpenCluster(&disk, 0, CClusterCache::MODE_SHARED, cluster.Out()));
    counters.Reset();
    ASSERT_OK(cluster->LoadData());
    // 200 sectors make one full entry of 128 and one of 72. From version 1 only the header and the
    // second entry are read, because that entry holds the wanted sectors 200 to 255.
    const uint64_t version2 = (32 + 352) + (32 + 65536) + (32 + 72 * kSector);
    const uint64_t version1 = (32 + 224) + (32 + 65536);
    EXPECT_EQ(version2 + version1, BytesRead());
    std::vector<uint32_t> generations(1024, 0);
    Fill(&generations, 0, 200, 2);
    Fill(&generations, 200, 56, 1);
    ExpectContents(cluster.get(), generations);
    ASSERT_OK(cluster.Release());
}

TEST_F(ClusterTest, LoadReadsWholeEntryWhenTheLastWantedSectorIsInside)
{
    const CJournalPosition first = SaveFirstVersion(256);
    CTestClusterOwner* owner = Owner(1);
    CHeld cluster(&cache);
    ASSERT_OK(owner->OpenCluster(&disk, 0, CClusterCache::MODE_EXCLUSIVE, cluster.Out()));
    ASSERT_OK(WriteSectors(cluster.get(), 0, 100, 2));
    ASSERT_OK(WriteSectors(cluster.get(), 150, 106, 2));
    ASSERT_OK(owner->SaveCluster(cluster.ptr()));
    ASSERT_OK(cluster.Release());
    owner->CloseAll();
    Restart();

    owner = Owner(1);
    ASSERT_OK(owner->OpenCluster(&disk, 0, CClusterCache::MODE_SHARED, cluster.Out()));
    counters.Reset();
    ASSERT_OK(cluster->LoadData());
    // Version 2: 206 sectors in two entries; version 1: sectors 100 to 149
    // lie in both of its entries, the second read whole up to sector 255.
    const uint64_t version2 = (32 + 352) + (32 + 65536) + (32 + 78 * kSector);
    const uint64_t version1 = (32 + 224) + 2 * (32 + 65536);
    EXPECT_EQ(version2 + version1, BytesRead());
    std::vector<uint32_t> generations(1024, 0);
    Fill(&generations, 0, 100, 2);
    Fill(&generations, 100, 50, 1);
    Fill(&generations, 150, 106, 2);
    ExpectContents(cluster.get(), generations);
    ASSERT_OK(cluster.Release());
    owner->CloseAll();

    // The tail that went to the scratch block is checksummed with the rest
    // of its entry: a damaged tail fails the load, which gives its memory
    // back.
    Corrupt(journal->IncJrnlPos(journal->IncJrnlPos(first, 224), 65536), 32 + (200 - 128) * kSector);
    Restart();
    owner = Owner(1);
    ASSERT_OK(owner->OpenCluster(&disk, 0, CClusterCache::MODE_SHARED, cluster.Out()));
    // Taken after the open, so the comparison below shows just what the failed load left behind.
    const uint64_t usedBefore = cache.GetUsedSize();
    EXPECT_CODE(RPS_CORRUPT, cluster->LoadData());
    EXPECT_FALSE(cluster->IsLoaded());
    EXPECT_EQ(0u, cluster->GetBlockCount());
    EXPECT_EQ(usedBefore, cache.GetUsedSize());
    ASSERT_OK(cluster.Release());
}

TEST_F(ClusterTest, ConcurrentLoadsUnderSharedHoldsLoadOnce)
{
    SaveFirstVersion(300);
    CTestClusterOwner* owner = Owner(1);
    std::vector<uint32_t> generations(1024, 0);
    Fill(&generations, 0, 300, 1);
    // The reset comes before the opens, so the total below also shows that opening reads nothing
    // from the journal.
    counters.Reset();
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        // Each thread has its own hold and its own read buffer. They share the owner and the
        // expected generations, which are not changed while the threads run. An ASSERT that fails
        // here ends only its own thread's lambda.
        readers.emplace_back([&] {
            CHeld cluster(&cache);
            ASSERT_OK(owner->OpenCluster(&disk, 0, CClusterCache::MODE_SHARED, cluster.Out()));
            ASSERT_OK(cluster->LoadData());
            ExpectContents(cluster.get(), generations);
            ASSERT_OK(cluster.Release());
        });
    }
    for (auto& reader : readers)
        reader.join();
    // One load: the header and the three data entries were read once.
    EXPECT_EQ((32u + 96u + 128u) + 2 * (32u + 65536u) + (32u + 44u * kSector), BytesRead());
}

TEST_F(ClusterTest, ReadLeavesValidSectorsAndMergeKeepsNewerSectors)
{
    CTestClusterOwner* older = Owner(1);
    CTestClusterOwner* newer = Owner(2);
    CHeld source(&cache);
    ASSERT_OK(older->CreateCluster(&disk, 2, source.Out()));
    // Cluster 2 starts at sector 2 * 1024 = 2048. The writes and the buffer use this base, while
    // the generations further down count from the start of the cluster.
    const uint64_t base = disk.ClusterToSector(2);
    ASSERT_OK(WriteSectors(source.get(), base, 10, 1));

    // Sector 3 of the read buffer came from a newer recovery point.
    std::vector<uint8_t> memory(10 * kSector, 0xEE);
    CDisk::CBuffer buffer;
    buffer.InitRead(&disk, base * kSector, memory.data(), 10 * kSector);
    // A sector already marked valid must not be overwritten. The 0xEE filling has to survive in
    // sector 3, while the read supplies the other nine and so makes the buffer full.
    buffer.SetSectorValid(base + 3);
    ASSERT_OK(source->Read(&buffer));
    EXPECT_TRUE(buffer.IsFull());
    EXPECT_EQ(std::vector<uint8_t>(kSector, 0xEE), std::vector<uint8_t>(memory.begin() + 3 * kSector,
                                                                       memory.begin() + 4 * kSector));
    EXPECT_TRUE(SectorHolds(memory.data() + 4 * kSector, base + 4, 1));

    CHeld target(&cache);
    ASSERT_OK(newer->CreateCluster(&disk, 2, target.Out()));
    ASSERT_OK(WriteSectors(target.get(), base + 5, 1, 2));
    // The save clears the dirty state, so the check after the merge can only pass if Merge set it
    // again.
    ASSERT_OK(target->SaveData());
    ASSERT_OK(target->Merge(source.ptr()));
    EXPECT_TRUE(target->IsDirty());
    // Merge takes no snapshot of the previous state, so nothing counts as
    // superseded.
    EXPECT_EQ(0u, target->GetObsoleteDataSize());
    std::vector<uint32_t> generations(1024, 0);
    Fill(&generations, 0, 10, 1);
    // Sector 5 was in the target before the merge and keeps generation 2. The other nine come from
    // the source.
    generations[5] = 2;
    ExpectContents(target.get(), generations);
    ASSERT_OK(source.Release());
    ASSERT_OK(target.Release());
}

TEST_F(ClusterTest, DeletedClusterRefusesWritesReadsAndMerges)
{
    CTestClusterOwner* owner = Owner(1);
    CHeld cluster(&cache);
    CHeld other(&cache);
    ASSERT_OK(owner->CreateCluster(&disk, 0, cluster.Out()));
    ASSERT_OK(owner->CreateCluster(&disk, 1, other.Out()));
    ASSERT_OK(WriteSectors(cluster.get(), 0, 4, 1));
    // Delete removes the database record and gives the memory back at once, though the cluster is
    // still held. The object remains usable enough to answer later calls with an error.
    ASSERT_OK(cluster->Delete());
    CClusterRecord record;
    record.RpId = 1;
    record.SetDiskId(disk.GetId());
    record.Id = 0;
    EXPECT_CODE(RPS_NOT_FOUND, db->Get(&record));
    EXPECT_EQ(0u, cluster->GetBlockCount());

    EXPECT_CODE(RPS_INVALID_STATE, WriteSectors(cluster.get(), 0, 1, 2));
    std::vector<uint8_t> memory(kSector);
    CDisk::CBuffer buffer;
    buffer.InitRead(&disk, 0, memory.data(), kSector);
    EXPECT_CODE(RPS_INVALID_STATE, cluster->Read(&buffer));
    EXPECT_FALSE(buffer.IsSectorValid(0));

    // A buffer that misses the cluster is refused too.
    EXPECT_CODE(RPS_INVALID, WriteSectors(other.get(), 0, 8, 1));
    ASSERT_OK(cluster.Release());
    ASSERT_OK(other.Release());
}

// The source is intact and has data, so the refusal comes from the state of the target.
TEST_F(ClusterTest, DeletedMergeTargetRefusesMerge)
{
    CTestClusterOwner* owner = Owner(1);
    CTestClusterOwner* source = Owner(2);
    CHeld target(&cache);
    CHeld from(&cache);
    ASSERT_OK(owner->CreateCluster(&disk, 0, target.Out()));
    ASSERT_OK(source->CreateCluster(&disk, 0, from.Out()));
    ASSERT_OK(WriteSectors(from.get(), 0, 4, 1));
    ASSERT_OK(target->Delete());
    EXPECT_CODE(RPS_INVALID_STATE, target->Merge(from.ptr()));
    ASSERT_OK(target.Release());
    ASSERT_OK(from.Release());
}

TEST_F(ClusterTest, FailedSaveKeepsOldPositionAndStaysDirty)
{
    CTestClusterOwner* owner = Owner(1);
    CHeld cluster(&cache);
    ASSERT_OK(owner->CreateCluster(&disk, 0, cluster.Out()));
    ASSERT_OK(WriteSectors(cluster.get(), 0, 16, 1));
    ASSERT_OK(cluster->SaveData());
    const CJournalPosition saved = cluster->GetRecord().JrnlPos;
    // The second write gives the cluster unsaved changes on top of a saved version, so there is an
    // old position for the failed save to keep.
    ASSERT_OK(WriteSectors(cluster.get(), 0, 16, 2));
    const CJournalPosition end = journal->GetCurPos();

    CLmFaultInjector::Arm(LMFOP_WRITE, EIO, 1, 1, "Journal.");
    EXPECT_CODE(RPS_OS_ERROR, owner->SaveCluster(cluster.ptr()));
    // Disarmed before the retry below, so that no fault still armed can reach it.
    CLmFaultInjector::DisarmAll();
    EXPECT_TRUE(cluster->IsDirty());
    EXPECT_EQ(saved, cluster->GetRecord().JrnlPos);
    // The database must agree with the object in memory. If either moved on, it would point to an
    // entry that was never completed.
    EXPECT_EQ(saved, Record(1, 0).JrnlPos);
    EXPECT_CODE(RPS_OS_ERROR, owner->GetError());
    // The partial entry was cut away; a retry appends at the same place.
    EXPECT_EQ(end, journal->GetCurPos());
    ASSERT_OK(cluster->SaveData());
    EXPECT_EQ(end, cluster->GetRecord().JrnlPos);
    EXPECT_FALSE(cluster->IsDirty());
    ASSERT_OK(cluster.Release());
}

TEST_F(ClusterTest, MemoryGrowsOneBlockAtATimeAndIsGivenBack)
{
    CTestClusterOwner* owner = Owner(1);
    CHeld cluster(&cache);
    ASSERT_OK(owner->CreateCluster(&disk, 0, cluster.Out()));
    EXPECT_EQ(0u, cluster->GetBlockCount());
    // A block of 32768 bytes has room for 64 sectors. Slots go to sectors as they arrive and not
    // by sector number, so sector 700 and sectors 0 to 62 share one block.
    ASSERT_OK(WriteSectors(cluster.get(), 700, 1, 1));
    EXPECT_EQ(1u, cluster->GetBlockCount());
    EXPECT_EQ(32768u, cache.GetUsedSize());
    ASSERT_OK(WriteSectors(cluster.get(), 0, 63, 1));  // 64 sectors fill the block
    EXPECT_EQ(1u, cluster->GetBlockCount());
    ASSERT_OK(WriteSectors(cluster.get(), 0, 63, 2));  // rewrites take no slot
    EXPECT_EQ(1u, cluster->GetBlockCount());
    // The first block is full with 1 + 63 sectors, so one more new sector takes a second block.
    ASSERT_OK(WriteSectors(cluster.get(), 900, 1, 1));
    EXPECT_EQ(2u, cluster->GetBlockCount());
    EXPECT_EQ(65536u, cache.GetUsedSize());
    std::vector<uint32_t> generations(1024, 0);
    Fill(&generations, 0, 63, 2);
    generations[700] = 1;
    generations[900] = 1;
    ExpectContents(cluster.get(), generations);

    // A loaded cluster's next save rewrites its whole previous state.
    ASSERT_OK(cluster->SaveData());
    ASSERT_OK(WriteSectors(cluster.get(), 0, 1, 3));
    // 63 + 1 + 1 = 65 sectors were in the saved version. All of them count although only sector 0
    // was written again, unlike in a cluster that was opened but not loaded.
    EXPECT_EQ(65u * kSector, cluster->GetObsoleteDataSize());

    ASSERT_OK(cluster->Close());
    EXPECT_EQ(0u, cluster->GetBlockCount());
    EXPECT_EQ(0u, cache.GetUsedSize());
    EXPECT_EQ(0u, cache.GetAllocatedBlockCount());
    ASSERT_OK(cache.Remove(cluster.ptr()));
}

// The clusters are built directly from a record, without the cache's open path. One field is made
// wrong at a time and set right before the next case, so each refusal has a single cause.
TEST_F(ClusterTest, OpenRefusesRecordOfAnotherGeometryOrDisk)
{
    CTestClusterOwner* owner = Owner(1);
    CCluster::InitArgs args;
    args.pRp = owner;
    args.pJournal = journal.get();
    args.pDisk = &disk;
    args.pCache = &cache;
    args.CluRec.RpId = 1;
    args.CluRec.Id = 4;
    args.CluRec.SetDiskId(disk.GetId());
    // The bitmap needs one bit for each of the 1024 sectors of a cluster on this disk. 512 bits
    // would describe a cluster of half the size.
    args.CluRec.SectorBmp.resize(512);
    CCluster wrongSize;
    wrongSize.Initialize(args);
    EXPECT_CODE(RPS_CORRUPT, wrongSize.Open());

    args.CluRec.SectorBmp.resize(1024);
    args.CluRec.SetDiskId("11111111-2222-3333-4444-555555555555");
    CCluster wrongDisk;
    wrongDisk.Initialize(args);
    EXPECT_CODE(RPS_CORRUPT, wrongDisk.Open());

    // A cluster number whose bytes lie beyond any disk.
    args.CluRec.SetDiskId(disk.GetId());
    args.CluRec.Id = CDisk::MAX_DISK_SIZE / disk.GetClusterSize();
    CCluster beyond;
    beyond.Initialize(args);
    EXPECT_CODE(RPS_CORRUPT, beyond.Open());
    // With the largest id, id + 1 wraps to zero, and the multiplication by the cluster size
    // overflows 64 bits too. A range check made on the computed byte offset could be misled, so
    // this case is tested apart from the plain limit above.
    args.CluRec.Id = UINT64_MAX;
    CCluster wrapping;
    wrapping.Initialize(args);
    EXPECT_CODE(RPS_CORRUPT, wrapping.Open());
}
