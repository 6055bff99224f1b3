/*
 * Checks how a disk maps bytes to sectors, clusters and extents, and the bitmaps that walk and
 * serialize sets of them. The DiskTest cases take disk records through Initialize, Create, Open
 * and Delete against a fresh database in a temporary directory. The arithmetic, buffer and extent
 * cases need no database and share the disk from StandardDisk. Runs and Bits drain the bitmap
 * iterators into vectors, so whole walks are compared at once.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ZOZ/RpStore/Bitmap.h"
#include "ZOZ/RpStore/Disk.h"
#include "ZOZ/RpStore/ExtentBitmap.h"
#include "support/ClusterFixture.h"

using rpstest::TempDir;

namespace {

// A disk with a database of its own, for the record operations.
class DiskTest : public ::testing::Test {
protected:
    // Fatal assertions cannot be used in a constructor, so a failed set-up is reported but the
    // test body still runs.
    DiskTest()
    {
        CVmRpStoreDb::InitArgs args;
        args.Dir = dir.Path();
        args.pRegKeys = &regKeys;
        EXPECT_TRUE(db.Initialize(args).Ok());
        EXPECT_TRUE(db.Create().Ok());
    }
    ~DiskTest() override { db.Close(); }

    // Flags keep their default, which the record test expects to read back as 0. The disk gets a
    // pointer to the fixture's database and must not be used after it is closed.
    CDisk::InitArgs Args(const std::string& id, uint32_t sectorSize, uint32_t clusterSize, uint32_t blockSize = 32768)
    {
        CDisk::InitArgs args;
        args.pDb = &db;
        args.CacheBlockSize = blockSize;
        args.DiskRec.Id = id;
        args.DiskRec.SectorSize = sectorSize;
        args.DiskRec.ClusterSize = clusterSize;
        return args;
    }

    // The order matters: members are destroyed in reverse, so the database goes before the key
    // lookup it was given and the directory it lives in.
    TempDir dir;
    CRegKeyLookup regKeys;
    CVmRpStoreDb db;
};

// Sectors of 512 bytes in clusters of 524288. The disk is static, so buffers and bitmaps may keep
// the pointer. It has no database, so it serves geometry only and not Create, Open or Delete.
CDisk* StandardDisk()
{
    static CDisk disk;
    static bool initialized = false;
    if (!initialized) {
        CDisk::InitArgs args;
        args.DiskRec.Id = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d";
        args.DiskRec.SectorSize = 512;
        args.DiskRec.ClusterSize = 524288;
        disk.Initialize(args);
        initialized = true;
    }
    return &disk;
}

// Collects runs of set bits as pairs of first bit and length, starting the walk at bit `first`.
std::vector<std::pair<uint32_t, uint32_t>> Runs(const CBitmap& bitmap, uint32_t first = 0)
{
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    CBitmap::CRangeIterator it(bitmap, first);
    while (it.HasNext())
        runs.push_back(it.GetNext());
    return runs;
}

// The iterator is taken by value, and a temporary bitmap behind it lives until the caller's full
// expression ends, which is what allows passing one built in place.
std::vector<uint32_t> Bits(CBitmap::CIterator it)
{
    std::vector<uint32_t> bits;
    while (it.HasNext())
        bits.push_back(it.GetNext());
    return bits;
}

}  // namespace

TEST_F(DiskTest, InitializeUpperCasesIdAndHashesIt)
{
    CDisk disk;
    CDisk::InitArgs args = Args("0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d", 512, 524288);
    ASSERT_TRUE(disk.Initialize(args).Ok());
    EXPECT_EQ("0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D", disk.GetId());
    // The hash is that of the upper-cased id. GetIdHash itself respects case, as the next check
    // shows, so a caller with a raw id has to upper-case it first to get the same value.
    EXPECT_EQ(CDisk::GetIdHash("0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D"), disk.GetIdHash());
    EXPECT_NE(CDisk::GetIdHash("0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d"), disk.GetIdHash());
}

// A cluster has 524288 / 512 = 1024 sectors, so sector 1023 is the last of cluster 0. Cluster 8192
// starts at 2^32, which a 32-bit product would wrap to 0.
TEST(Disk, GeometryConversions)
{
    CDisk* disk = StandardDisk();
    EXPECT_EQ(1024u, disk->GetSectorsPerCluster());
    EXPECT_EQ(0u, disk->SectorToCluster(1023));
    EXPECT_EQ(1u, disk->SectorToCluster(1024));
    EXPECT_EQ(1572864u, disk->ClusterToOffset(3));
    EXPECT_EQ(3072u, disk->ClusterToSector(3));
    // Beyond 32 bits of bytes.
    EXPECT_EQ(8192ull * 524288ull, disk->ClusterToOffset(8192));
}

TEST_F(DiskTest, CreateInsertsRecordAndDeleteRemovesIt)
{
    CDisk disk;
    CDisk::InitArgs args = Args("abc-disk", 512, 524288);
    ASSERT_TRUE(disk.Initialize(args).Ok());
    ASSERT_TRUE(disk.Create().Ok());
    CDiskRecord record;
    // The database key is the upper-cased id, not the "abc-disk" given to Initialize.
    record.Id = "ABC-DISK";
    ASSERT_TRUE(db.Get(&record).Ok());
    EXPECT_EQ(512u, record.SectorSize);
    EXPECT_EQ(524288u, record.ClusterSize);
    EXPECT_EQ(0u, record.Flags);
    EXPECT_TRUE(disk.Open().Ok());
    ASSERT_TRUE(disk.Delete().Ok());
    EXPECT_EQ(RPS_NOT_FOUND, db.Get(&record).GetCode());
}

TEST_F(DiskTest, GeometriesClustersCannotHoldAreRefused)
{
    struct Case {
        uint32_t sectorSize;
        uint32_t clusterSize;
        uint32_t blockSize;
        uint32_t expected;
    };
    // Rows near a limit break just that one: 3720 sectors are still a multiple of 8, and 32
    // entries of 65536 bytes make only 256 sectors of 8192. The largest accepted count, 3712
    // sectors of 512, fills 29 data entries.
    const Case cases[] = {
        {512, 524288, 32768, RPS_OK},
        {4096, 524288, 32768, RPS_OK},
        {512, 512 * 3712, 32768, RPS_OK},       // the most sectors a header can hold
        {65536, 65536 * 8, 65536, RPS_OK},      // a sector fills a data entry
        {65536 * 2, 65536 * 16, 0, RPS_INVALID},  // a sector larger than a data entry
        {4096, 31 * 65536, 32768, RPS_OK},      // 31 data entries
        {0, 524288, 32768, RPS_INVALID},
        {520, 520 * 1024, 0, RPS_INVALID},      // not a power of two
        {512, 524288 + 100, 32768, RPS_INVALID},  // not a multiple of the sector size
        {512, 512 * 12, 32768, RPS_INVALID},    // 12 sectors: not a multiple of 8
        {512, 512 * 3720, 32768, RPS_INVALID},  // above 3712 sectors
        {8192, 32 * 65536, 32768, RPS_INVALID},  // more than 31 data entries
        {4096, 524288, 2048, RPS_INVALID},      // cache blocks smaller than a sector
        {4096, 524288, 32768 + 2048, RPS_INVALID},  // not a multiple of the sector size
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(index);
        // An id per row, so that looking up a refused disk cannot find the record of an earlier
        // row.
        const std::string id = "DISK-" + std::to_string(index++);
        CDisk disk;
        CDisk::InitArgs args = Args(id, c.sectorSize, c.clusterSize, c.blockSize);
        // Initialize accepts any geometry; the refusals come from Create and Open.
        ASSERT_TRUE(disk.Initialize(args).Ok());
        EXPECT_EQ(c.expected, CDisk::CheckGeometry(c.sectorSize, c.clusterSize, c.blockSize).GetCode());
        EXPECT_EQ(c.expected, disk.Create().GetCode());
        // Opening takes a record read back from the database: one that fails
        // the checks is a damaged row.
        EXPECT_EQ(c.expected == RPS_OK ? RPS_OK : RPS_CORRUPT, disk.Open().GetCode());
        CDiskRecord record;
        record.Id = id;
        // A refused Create must leave no record behind.
        EXPECT_EQ(c.expected == RPS_OK ? RPS_OK : RPS_NOT_FOUND, db.Get(&record).GetCode());
    }
}

TEST(DiskBuffer, ReadAndWriteBuffersCoverTheirSectors)
{
    CDisk* disk = StandardDisk();
    std::vector<uint8_t> memory(8192);
    CDisk::CBuffer buffer;
    // Offset 4096 is sector 8, and 8192 bytes are 16 sectors, so the inclusive end is 23.
    buffer.InitRead(disk, 4096, memory.data(), 8192);
    EXPECT_EQ(8u, buffer.GetStartSector());
    EXPECT_EQ(23u, buffer.GetEndSector());
    EXPECT_EQ(16u, buffer.GetSectorCount());
    EXPECT_FALSE(buffer.IsFull());
    // Runs past both ends on purpose: a sector outside the buffer counts as not valid.
    for (uint64_t s = 0; s < 30; ++s)
        EXPECT_FALSE(buffer.IsSectorValid(s)) << s;
    // Sectors outside 8 to 23 have no address. Sector 9 gets one, (9 - 8) * 512 bytes in, although
    // it is not valid yet: the address depends on range alone.
    EXPECT_EQ(nullptr, buffer.GetSectorBuffer(7));
    EXPECT_EQ(nullptr, buffer.GetSectorBuffer(24));
    EXPECT_EQ(memory.data() + 512, buffer.GetSectorBuffer(9));

    // Reusing a buffer for a write makes every sector valid.
    buffer.InitWrite(disk, 4096, memory.data(), 8192);
    EXPECT_TRUE(buffer.IsFull());
    EXPECT_TRUE(buffer.IsSectorValid(8));
    EXPECT_TRUE(buffer.IsSectorValid(23));
    EXPECT_FALSE(buffer.IsSectorValid(24));

    // And back to a read of another size: nothing valid, new length.
    buffer.InitRead(disk, 0, memory.data(), 1024);
    EXPECT_EQ(2u, buffer.GetSectorCount());
    EXPECT_FALSE(buffer.IsSectorValid(0));
    buffer.SetSectorValid(0);
    buffer.SetSectorValid(1);
    buffer.SetSectorValid(5);  // outside: ignored
    EXPECT_TRUE(buffer.IsFull());
}

TEST(DiskBuffer, SectorRangesOfValidSectors)
{
    CDisk* disk = StandardDisk();
    std::vector<uint8_t> memory(8192);
    CDisk::CBuffer buffer;
    buffer.InitRead(disk, 4096, memory.data(), 8192);
    for (uint64_t s : {8, 9, 10, 14, 23})
        buffer.SetSectorValid(s);

    struct Expected {
        uint64_t start;
        uint32_t count;
        size_t offset;
    };
    // Turns each run's data pointer into an offset from the buffer's start; sector 14 gives (14 -
    // 8) * 512 = 3072.
    auto collect = [&](uint64_t from) {
        std::vector<Expected> runs;
        CDisk::CBuffer::CSectorRangeIterator it(buffer, from);
        while (it.HasNext()) {
            const CDisk::SectorRange& range = it.GetNext();
            runs.push_back({range.StartSector, range.Count, static_cast<size_t>(range.pData - memory.data())});
        }
        return runs;
    };
    std::vector<Expected> all = collect(0);
    ASSERT_EQ(3u, all.size());
    EXPECT_EQ(8u, all[0].start);
    EXPECT_EQ(3u, all[0].count);
    EXPECT_EQ(0u, all[0].offset);
    EXPECT_EQ(14u, all[1].start);
    EXPECT_EQ(1u, all[1].count);
    EXPECT_EQ(3072u, all[1].offset);
    // The last sector of the buffer: a run is also closed by the buffer's end, not only by an
    // invalid sector.
    EXPECT_EQ(23u, all[2].start);
    EXPECT_EQ(1u, all[2].count);
    EXPECT_EQ(7680u, all[2].offset);

    // A start inside a run cuts off its front: of 8 to 10 only sector 10 is left, and its data
    // begins (10 - 8) * 512 = 1024 bytes in.
    std::vector<Expected> fromTen = collect(10);
    ASSERT_EQ(3u, fromTen.size());
    EXPECT_EQ(10u, fromTen[0].start);
    EXPECT_EQ(1u, fromTen[0].count);
    EXPECT_EQ(1024u, fromTen[0].offset);
    EXPECT_EQ(14u, fromTen[1].start);
    EXPECT_EQ(23u, fromTen[2].start);

    // A start before the buffer walks all of it; one after it walks nothing.
    EXPECT_EQ(3u, collect(5).size());
    EXPECT_TRUE(collect(24).empty());
}

TEST(Bitmap, ByteFormsKeepTheirBitOrder)
{
    // Bit 9 is the second bit of the second byte: 0x40 counted from the high end, 0x02 from the
    // low end.
    CBitmap bitmap(16);
    bitmap.set(0);
    bitmap.set(9);
    std::vector<uint8_t> msbFirst;
    bitmap.ToVector(&msbFirst);
    EXPECT_EQ((std::vector<uint8_t>{0x80, 0x40}), msbFirst);
    std::vector<uint8_t> lsbFirst;
    bitmap.ToVector2(&lsbFirst);
    EXPECT_EQ((std::vector<uint8_t>{0x01, 0x02}), lsbFirst);

    CBitmap back;
    // FromVector reads the high-bit-first form of ToVector and takes its size from the bytes, 2 *
    // 8 = 16 bits.
    back.FromVector(msbFirst.data(), msbFirst.size());
    EXPECT_EQ(16u, back.size());
    EXPECT_EQ(bitmap, back);

    // A buffer too small for the bitmap is left alone.
    CBitmap large(1024);
    large.set();
    std::vector<uint8_t> small(64, 0xAB);
    // 1024 bits need 128 bytes and only 64 are offered. As every bit is set, even a partial copy
    // would overwrite the 0xAB filler with 0xFF.
    large.ToVector(small.data(), small.size());
    EXPECT_EQ(std::vector<uint8_t>(64, 0xAB), small);
}

TEST(Bitmap, IteratorsWalkSetBitsAndRuns)
{
    CBitmap bitmap(200);
    // Bits 63 to 65 straddle a 64-bit boundary, and 199 is the last bit of the bitmap.
    for (uint32_t bit : {0u, 1u, 2u, 63u, 64u, 65u, 130u, 199u})
        bitmap.set(bit);

    EXPECT_EQ((std::vector<uint32_t>{0, 1, 2, 63, 64, 65, 130, 199}), Bits(CBitmap::CIterator(bitmap)));
    // Both bounds are inclusive: bits 2 and 64 are returned, 65 is not.
    EXPECT_EQ((std::vector<uint32_t>{2, 63, 64}), Bits(CBitmap::CIterator(bitmap, 2, 64)));
    EXPECT_EQ((std::vector<uint32_t>{63, 64, 65}), Bits(CBitmap::CIterator(bitmap, 3, 100)));
    EXPECT_TRUE(Bits(CBitmap::CIterator(bitmap, 131, 198)).empty());
    EXPECT_TRUE(Bits(CBitmap::CIterator(CBitmap(64))).empty());

    typedef std::vector<std::pair<uint32_t, uint32_t>> RunList;
    // A run across a word boundary stays one run.
    EXPECT_EQ((RunList{{0, 3}, {63, 3}, {130, 1}, {199, 1}}), Runs(bitmap));
    // Starting inside a run shortens it: from bit 1 the run {0, 3} becomes {1, 2}.
    EXPECT_EQ((RunList{{1, 2}, {63, 3}, {130, 1}, {199, 1}}), Runs(bitmap, 1));
    EXPECT_EQ((RunList{{64, 2}, {130, 1}, {199, 1}}), Runs(bitmap, 64));
    EXPECT_TRUE(Runs(CBitmap(8)).empty());
    CBitmap full(128);
    full.set();
    // With no clear bit to stop at, the run has to end at the bitmap's size.
    EXPECT_EQ((RunList{{0, 128}}), Runs(full));
}

TEST(ExtentBitmap, AddOffsetGrowsInWholeBytes)
{
    CExtentBitmap bitmap(StandardDisk(), 1048576);
    EXPECT_EQ(0u, bitmap.size());
    // Two bytes across an extent boundary: 1048575 is the last byte of extent 0 and 1048576 the
    // first of extent 1, so both bits are set and the size is rounded up to 8.
    bitmap.AddOffset(1048575, 2);
    EXPECT_EQ(8u, bitmap.size());
    EXPECT_TRUE(bitmap.test(0));
    EXPECT_TRUE(bitmap.test(1));
    EXPECT_EQ(2u, bitmap.count());

    // 10485760 / 1048576 is extent 10, which needs 11 bits and so 16. The count of 3 shows that
    // growing keeps the earlier bits.
    bitmap.AddOffset(10485760, 512);
    EXPECT_EQ(16u, bitmap.size());
    EXPECT_TRUE(bitmap.test(10));
    EXPECT_EQ(3u, bitmap.count());

    // A range inside the bitmap does not grow it; extent 7 is the last of
    // the first byte.
    bitmap.AddOffset(7 * 1048576ull, 1048576);
    // The range ends on the last byte of extent 7, so extent 8 must stay clear; rounding the end
    // up would set it.
    EXPECT_EQ(16u, bitmap.size());
    std::vector<uint32_t> extents;
    CExtentBitmap::CIterator it(bitmap);
    while (it.HasNext())
        extents.push_back(it.GetNext());
    EXPECT_EQ((std::vector<uint32_t>{0, 1, 7, 10}), extents);

    std::vector<uint8_t> handedOut;
    bitmap.ToVector2(&handedOut);
    // Low bit first: extents 0, 1 and 7 give 0x01 + 0x02 + 0x80 = 0x83, and extent 10 is bit 2 of
    // the second byte, 0x04.
    EXPECT_EQ((std::vector<uint8_t>{0x83, 0x04}), handedOut);
}
