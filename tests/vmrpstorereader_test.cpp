// The change reader against a model of the VM's disks: change bitmaps and
// extent data for change ranges given either way round, the parallel stream
// with its read-ahead and its failures, and the reader's registration with
// the store.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "ZOZ/RpStore/LockManager.h"
#include "ZOZ/RpStore/RpStore.h"
#include "ZOZ/RpStore/RpStoreManager.h"
#include "ZOZ/RpStore/VmRpStore.h"
#include "support/ReaderFixture.h"
#include "support/TestSupport.h"
#include "support/VmStoreFixture.h"

using namespace rpstest;

namespace {

const uint32_t kSector = kReaderSector;
const uint64_t kDiskBytes = 4ull << 20;  // 8 clusters
// With the 1024-sector clusters used further down, a sector is 512 bytes. The disk then has 8192
// sectors, or 64 extents of 64 KiB.
const uint64_t kDiskSectors = kDiskBytes / kSector;
// Stands for bytes the reader must leave alone. Prepared blocks, the sink and the model's expected
// images use the same fill, so comparing whole images also shows that unchanged sectors were not
// written.
const uint8_t kFill = 0xEE;

// A store with six RPs of random writes on disks A and B, and disk C
// written only in the first RP.
class ChangeReaderTest : public ::testing::Test {
protected:
    // Builds the six RPs through the feeder, which holds both the store and the model, so that the
    // tests can compare one with the other. A failed ASSERT here keeps gtest from running the test
    // body, which is why the tests use m_pStore without checking it.
    void SetUp() override
    {
        // Recovery points guard their records with the process-wide locks.
        ASSERT_TRUE(CLockManager::Initialize().Ok());
        ASSERT_TRUE(m_Env.Owner.Ok());
        m_pStore = m_Env.NewStore();
        ASSERT_TRUE(m_pStore->Create().Ok());
        m_pFeeder.reset(new ReaderFeeder(m_pStore, &m_Model, 1234));
        // w % 3 == 1 holds for w = 1, 4, 7 and 10, so each RP gets four writes on disk B and eight
        // on disk A.
        for (int rp = 0; rp < 6; ++rp) {
            for (int w = 0; w < 12; ++w)
                m_pFeeder->RandomWrite(w % 3 == 1 ? kDiskB : kDiskA, kDiskSectors);
            if (rp == 0)
                m_pFeeder->Write(kDiskC, 100, 20);
            // Cut's values are collected oldest first: m_Rps[0] names the RP that holds disk C's
            // write, m_Rps[5] the newest.
            m_Rps.push_back(m_pFeeder->Cut());
        }
    }

    // Every (start, end) pair the tests try, with what each means.
    struct Range {
        const char* Name;
        uint64_t Start;
        uint64_t End;
    };
    // Start and End may come in either order, and the larger one is the high end. A high end has
    // to be the number of an RP, while the low one may lie between two. For example r[5] with r[2]
    // covers the RPs 2 to 5, r[5] with r[2] + 1 the RPs 3 to 5, and r[1] + 1 with r[4] the RPs 2
    // to 4.
    std::vector<Range> Ranges() const
    {
        const std::vector<uint64_t>& r = m_Rps;
        return {
            {"newest down to the oldest", r[5], 0},
            {"the same given the other way round", 0, r[5]},
            {"low bound equal to an RP includes it", r[5], r[2]},
            {"low bound one above an RP excludes it", r[5], r[2] + 1},
            {"one RP alone", r[3], r[3]},
            {"an older high end, the other way round", r[1] + 1, r[4]},
        };
    }

    // Members are destroyed in reverse order, so the feeder goes before the model it points to,
    // and the fixture's reference to the store goes before the environment that made it. Keep that
    // order when adding members.
    VmStoreEnv m_Env;
    boost::shared_ptr<CVmRpStore> m_pStore;
    VmStoreModel m_Model;
    std::unique_ptr<ReaderFeeder> m_pFeeder;
    std::vector<uint64_t> m_Rps;
};

// The reader's methods return CLmError while the store's own return CStatus. This brings the
// reader's results down to the same RPS_ codes, with 0 for success.
uint32_t CodeOf(const CLmError& error)
{
    return StatusCodeFromLmError(error);
}

// Works out the changed sectors from the model for each range, folds them into extents of the
// tested size and compares bit count, byte size and content with the reader's bitmap. Two calls
// with fixed expectations for disk C follow, which do not rely on the helper functions.
TEST_F(ChangeReaderTest, ChangeBitmapsFollowTheModel)
{
    CVmRpStore::CReader reader(m_pStore);
    for (const Range& range : Ranges()) {
        // The sizes are 128, 8 and 3 sectors. The last one does not divide the disk evenly: 8192 =
        // 2730 * 3 + 2, so the extent at the disk's end is a short one.
        for (int extentSize : {65536, 4096, 1536}) {
            SCOPED_TRACE(std::string(range.Name) + ", extent size " + std::to_string(extentSize));
            std::list<boost::shared_ptr<CVmRpStore::Bitmap>> bitmaps;
            ASSERT_EQ(0u, CodeOf(reader.getChangeBitmaps(range.Start, range.End, extentSize, &bitmaps)));
            // One bitmap per disk, in the order the disks came.
            ASSERT_EQ(3u, bitmaps.size());
            std::vector<std::string> order;
            for (const auto& pBitmap : bitmaps)
                order.push_back(pBitmap->DiskId);
            EXPECT_EQ((std::vector<std::string>{kDiskA, kDiskB, kDiskC}), order);

            for (const auto& pBitmap : bitmaps) {
                std::vector<bool> changed =
                    ChangedSectors(m_Model, pBitmap->DiskId, range.Start, range.End, kDiskSectors);
                uint32_t bits = 0;
                std::vector<uint8_t> expected = ExpectedExtentBitmap(changed, extentSize, &bits);
                EXPECT_EQ(bits, pBitmap->NumBits) << pBitmap->DiskId;
                ASSERT_EQ(expected.size(), pBitmap->Buffer.getSize()) << pBitmap->DiskId;
                // An empty vector may return a null data pointer, which memcmp must not be given
                // even for a length of 0. The sizes were asserted equal above, so the comparison
                // stays inside both buffers.
                EXPECT_TRUE(expected.empty() ||
                            std::memcmp(expected.data(), pBitmap->Buffer.getData(), expected.size()) == 0)
                    << pBitmap->DiskId;
            }
        }
    }

    // Disk C changed only in the first RP: a range above it gives an empty
    // bitmap, one that includes it does not.
    std::list<boost::shared_ptr<CVmRpStore::Bitmap>> bitmaps;
    // The + 1 takes the first RP out of the range, and with it disk C's only write. Disk C is the
    // last bitmap in the list, hence back().
    ASSERT_EQ(0u, CodeOf(reader.getChangeBitmaps(m_Rps[5], m_Rps[0] + 1, 4096, &bitmaps)));
    EXPECT_EQ(0u, bitmaps.back()->NumBits);
    EXPECT_EQ(0u, bitmaps.back()->Buffer.getSize());
    // Emptied so that back() below can only be a result of the second call.
    bitmaps.clear();
    ASSERT_EQ(0u, CodeOf(reader.getChangeBitmaps(m_Rps[5], m_Rps[0], 4096, &bitmaps)));
    // Sectors 100-119 lie in extents 12 to 14: bits 4 to 6 of the second
    // byte, which ends the bitmap.
    EXPECT_EQ(16u, bitmaps.back()->NumBits);
    // Asserted rather than expected because the two lines below index the bytes.
    ASSERT_EQ(2u, bitmaps.back()->Buffer.getSize());
    EXPECT_EQ(0x00, bitmaps.back()->Buffer.getData()[0]);
    // With 8 sectors to an extent, 100 / 8 = 12 and 119 / 8 = 14. The second byte begins at extent
    // 8, so these are its bits 4, 5 and 6, counted from the lowest: 0x10 + 0x20 + 0x40 = 0x70.
    EXPECT_EQ(0x70, bitmaps.back()->Buffer.getData()[1]);
}

// After the oldest RPs are deleted the kept history begins above the new
// oldest RP's PrevSeqNum; a low bound between that and its SeqNum still
// names a valid range.
TEST_F(ChangeReaderTest, LowBoundInsideTheOldestRpAfterDeletion)
{
    // Each pass asks for the oldest RP afresh, so the two deletions take m_Rps[0] and then
    // m_Rps[1].
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(m_pStore->DeleteRp(m_pStore->GetOldestRp()).Ok());
    // The model has to forget the same RPs, otherwise it would go on expecting their writes.
    m_Model.DropUpTo(m_Rps[1]);
    const uint64_t low = m_Rps[1] + 1;
    // Makes sure that the third RP spans more than one sequence number. Were low equal to
    // m_Rps[2], the test would only repeat the plain case of a bound that names an RP.
    ASSERT_LT(low, m_Rps[2]);

    CVmRpStore::CReader reader(m_pStore);
    std::list<boost::shared_ptr<CVmRpStore::Bitmap>> bitmaps;
    ASSERT_EQ(0u, CodeOf(reader.getChangeBitmaps(m_Rps[5], low, 65536, &bitmaps)));
    for (const auto& pBitmap : bitmaps) {
        uint32_t bits = 0;
        std::vector<uint8_t> expected = ExpectedExtentBitmap(
            ChangedSectors(m_Model, pBitmap->DiskId, m_Rps[5], low, kDiskSectors), 65536, &bits);
        EXPECT_EQ(bits, pBitmap->NumBits) << pBitmap->DiskId;
        ASSERT_EQ(expected.size(), pBitmap->Buffer.getSize());
        EXPECT_TRUE(expected.empty() || std::memcmp(expected.data(), pBitmap->Buffer.getData(), expected.size()) == 0);
    }
    RecordingSink sink(kFill);
    // The bitmaps above were asked for with the high end first; the stream gets the same range
    // with the low end first.
    ASSERT_EQ(0u, CodeOf(reader.streamChanges(low, m_Rps[5], 65536, &sink)));
    for (const char* diskId : {kDiskA, kDiskB}) {
        EXPECT_EQ(m_Model.Expected(diskId, m_Rps[5], low, 0, static_cast<uint32_t>(kDiskBytes), kFill),
                  sink.Image(diskId, kDiskBytes));
    }
    // Below the kept history the range is gone.
    EXPECT_EQ(RPS_NOT_FOUND, CodeOf(reader.getChangeBitmaps(m_Rps[5], m_Rps[1], 65536, &bitmaps)));
}

// Checks both forms of getExtentData: the one that returns a list of blocks for an extent index,
// and the one that fills a block the caller made. The first is compared with runs built here from
// the model's changed sectors, the second with a plain slice of the model's image.
TEST_F(ChangeReaderTest, ExtentDataFollowsTheModel)
{
    CVmRpStore::CReader reader(m_pStore);
    const int extentSize = 65536;
    const uint32_t sectorsPerExtent = extentSize / kSector;
    for (const Range& range : Ranges()) {
        SCOPED_TRACE(range.Name);
        for (const char* diskId : {kDiskA, kDiskB}) {
            std::vector<bool> changed = ChangedSectors(m_Model, diskId, range.Start, range.End, kDiskSectors);
            // One image of the whole disk for the range, so that a byte offset on the disk is also
            // the index into this vector.
            std::vector<uint8_t> newest =
                m_Model.Expected(diskId, range.Start, range.End, 0, static_cast<uint32_t>(kDiskBytes), kFill);
            // Goes through all 64 extents, including those without a change, for which no run is
            // built and an empty list is expected.
            for (uint64_t extent = 0; extent < kDiskBytes / extentSize; ++extent) {
                // One block per run of changed sectors, with the newest data.
                std::list<boost::shared_ptr<CVmRpStore::Block>> blocks;
                ASSERT_EQ(0u, CodeOf(reader.getExtentData(diskId, range.Start, range.End, extent, extentSize,
                                                          &blocks)));
                std::vector<std::pair<uint64_t, uint32_t>> runs;
                for (uint64_t sector = extent * sectorsPerExtent; sector < (extent + 1) * sectorsPerExtent;
                     ++sector) {
                    if (!changed[sector])
                        continue;
                    // A sector that begins where the last run ends extends it; otherwise a new run
                    // starts. Changed sectors 0 to 3 and 8 give (0, 2048) and (4096, 512). The
                    // list starts empty for each extent, so a run that crosses an extent boundary
                    // is expected as two blocks.
                    if (!runs.empty() && runs.back().first + runs.back().second == sector * kSector)
                        runs.back().second += kSector;
                    else
                        runs.emplace_back(sector * kSector, kSector);
                }
                // The loop below steps through blocks once per run without checking for the end,
                // so the counts must agree first.
                ASSERT_EQ(runs.size(), blocks.size()) << "extent " << extent;
                auto block = blocks.begin();
                for (const auto& run : runs) {
                    EXPECT_EQ(run.first, (*block)->Offset);
                    // Both lengths are asserted before the memcmp, which reads run.second bytes
                    // from the block's buffer.
                    ASSERT_EQ(run.second, (*block)->Length);
                    ASSERT_EQ(run.second, (*block)->Buffer.getSize());
                    EXPECT_EQ(0, std::memcmp(&newest[run.first], (*block)->Buffer.getData(), run.second))
                        << "extent " << extent << " run at " << run.first;
                    ++block;
                }
            }

            // A block the caller prepared: unchanged sectors keep its bytes.
            // The disk id is taken in any case.
            std::string lowerId(diskId);
            // tolower is undefined for negative values other than EOF, so the character goes
            // through unsigned char first.
            for (char& c : lowerId)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::vector<uint8_t> prepared(300 * kSector, kFill);
            // Covers sectors 1000 to 1299 and so crosses the cluster boundary at 1024. The bounds
            // are also passed the other way round from the calls above.
            auto pBlock = boost::make_shared<CVmRpStore::Block>(1000 * kSector, 300 * kSector, prepared.data());
            ASSERT_EQ(0u, CodeOf(reader.getExtentData(lowerId, range.End, range.Start, pBlock)));
            EXPECT_EQ(0, std::memcmp(&newest[1000 * kSector], pBlock->Buffer.getData(), 300 * kSector));
        }
    }
}

// Blocks of whole clusters take those clusters straight from the journal,
// the clusters they cover in part through the cache: both meet at cluster
// boundaries without a gap, whatever the block's alignment, and a reader
// that reads the same range again gets the same data.
TEST_F(ChangeReaderTest, BlocksOfSeveralClustersFollowTheModel)
{
    // Reopened, the store has none of its clusters in the cache.
    ASSERT_TRUE(m_pStore->Close().Ok());
    ASSERT_TRUE(m_pStore->Open().Ok());
    CVmRpStore::CReader reader(m_pStore);
    const uint64_t cluster = 1024;  // sectors
    struct Case {
        const char* Name;
        uint64_t First;  // sectors
        uint64_t Count;
    };
    // The cases cover blocks that start or end on a cluster boundary and blocks that do neither.
    // The fifth one, for example, runs from sector 1023 to 2048: one sector of cluster 0, the
    // whole of cluster 1 and one sector of cluster 2. The last one begins at 3 * 1024 + 17 = 3089
    // and is 5103 sectors long, which ends it exactly at the disk's end, 8192.
    const Case cases[] = {
        {"the whole disk", 0, kDiskSectors},
        {"two clusters exactly", cluster, 2 * cluster},
        {"two clusters and a sector", cluster, 2 * cluster + 1},
        {"inside the first cluster to inside the last", 1000, kDiskSectors - 1000 - 300},
        {"a sector before a boundary to a sector after the next", cluster - 1, cluster + 2},
        {"five clusters from inside one", 3 * cluster + 17, 5 * cluster - 17},
    };
    for (const Range& range : Ranges()) {
        for (const char* diskId : {kDiskA, kDiskB}) {
            std::vector<uint8_t> newest =
                m_Model.Expected(diskId, range.Start, range.End, 0, static_cast<uint32_t>(kDiskBytes), kFill);
            // The passes enclose the cases, so each case of a range has been read once before the
            // first of them is repeated.
            for (int pass = 0; pass < 2; ++pass) {
                for (const Case& test : cases) {
                    SCOPED_TRACE(std::string(range.Name) + ", " + diskId + ", " + test.Name + ", pass " +
                                 std::to_string(pass));
                    const uint32_t bytes = static_cast<uint32_t>(test.Count * kSector);
                    // A fresh block full of kFill for each read. With a reused one, data left by
                    // an earlier case could hide a sector that the reader failed to deliver.
                    std::vector<uint8_t> prepared(bytes, kFill);
                    auto pBlock = boost::make_shared<CVmRpStore::Block>(test.First * kSector, bytes, prepared.data());
                    ASSERT_EQ(0u, CodeOf(reader.getExtentData(diskId, range.Start, range.End, pBlock)));
                    EXPECT_EQ(0, std::memcmp(&newest[test.First * kSector], pBlock->Buffer.getData(), bytes));
                }
            }
        }
    }
}

// A table of calls, each with one bad argument and the code it must return: RPS_NOT_FOUND for a
// high end that names no RP or a disk that is not there, RPS_INVALID for sizes and offsets that do
// not fit the sector.
TEST_F(ChangeReaderTest, RefusesBadRequestsBeforeAnyWork)
{
    CVmRpStore::CReader reader(m_pStore);
    RecordingSink sink;
    // Lies below m_Rps[3] without being an RP's own number. That would do as a low bound, but here
    // it is passed as the high end.
    const uint64_t inside = m_Rps[3] - 1;  // a write's SeqNum inside an RP
    std::list<boost::shared_ptr<CVmRpStore::Bitmap>> bitmaps;
    std::list<boost::shared_ptr<CVmRpStore::Block>> blocks;
    // With 512-byte sectors only pAligned passes the alignment check, so its case can fail on the
    // disk id alone. The other two are wrong in one value each: 100 as an offset, 1000 as a size.
    auto pAligned = boost::make_shared<CVmRpStore::Block>(4096, 4096, nullptr);
    auto pOddOffset = boost::make_shared<CVmRpStore::Block>(100, 4096, nullptr);
    auto pOddSize = boost::make_shared<CVmRpStore::Block>(4096, 1000, nullptr);

    struct Case {
        const char* Name;
        std::function<CLmError()> Call;
        uint32_t Code;
    };
    // The lambdas capture by reference and run only in the loop below, while the reader, the lists
    // and the sink are still in scope. kVmId serves as a disk id under which this test's disks are
    // not written.
    const std::vector<Case> cases = {
        {"bitmaps, high end inside an RP", [&] { return reader.getChangeBitmaps(inside, 0, 4096, &bitmaps); },
         RPS_NOT_FOUND},
        {"bitmaps, high end above every RP",
         [&] { return reader.getChangeBitmaps(m_Rps[5] + 1, m_Rps[0], 4096, &bitmaps); }, RPS_NOT_FOUND},
        {"bitmaps, extent size 0", [&] { return reader.getChangeBitmaps(m_Rps[5], 0, 0, &bitmaps); }, RPS_INVALID},
        {"bitmaps, negative extent size", [&] { return reader.getChangeBitmaps(m_Rps[5], 0, -4096, &bitmaps); },
         RPS_INVALID},
        {"bitmaps, extent size no multiple of the sector",
         [&] { return reader.getChangeBitmaps(m_Rps[5], 0, 700, &bitmaps); }, RPS_INVALID},
        {"bitmaps, extent size below a sector", [&] { return reader.getChangeBitmaps(m_Rps[5], 0, 256, &bitmaps); },
         RPS_INVALID},
        {"extent data, unknown disk",
         [&] { return reader.getExtentData(kVmId, m_Rps[5], 0, 0, 4096, &blocks); }, RPS_NOT_FOUND},
        {"extent data, high end inside an RP",
         [&] { return reader.getExtentData(kDiskA, inside, 0, 0, 4096, &blocks); }, RPS_NOT_FOUND},
        {"extent data, bad extent size", [&] { return reader.getExtentData(kDiskA, m_Rps[5], 0, 0, 1000, &blocks); },
         RPS_INVALID},
        {"block, unknown disk", [&] { return reader.getExtentData(kVmId, m_Rps[5], 0, pAligned); }, RPS_NOT_FOUND},
        {"block, offset not sector aligned", [&] { return reader.getExtentData(kDiskA, m_Rps[5], 0, pOddOffset); },
         RPS_INVALID},
        {"block, size not sector aligned", [&] { return reader.getExtentData(kDiskA, m_Rps[5], 0, pOddSize); },
         RPS_INVALID},
        {"stream, high end inside an RP", [&] { return reader.streamChanges(inside, 0, 4096, &sink); },
         RPS_NOT_FOUND},
        {"stream, extent size no multiple of the sector",
         [&] { return reader.streamChanges(m_Rps[5], 0, 4097, &sink); }, RPS_INVALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(c.Code, CodeOf(c.Call()));
    }
    // The same lists and sink went through the whole table, so output from a single refused call
    // would show up here.
    EXPECT_TRUE(bitmaps.empty());
    EXPECT_TRUE(blocks.empty());
    EXPECT_TRUE(sink.Calls().empty());
}

// Asks with the bounds both ways round on a store whose one write has not been cut into an RP.
// Bitmaps and stream report RPS_NOT_FOUND, while listing the RPs succeeds with an empty list.
TEST(ChangeReaderEmptyStore, NoCommittedRpIsNotFound)
{
    VmStoreEnv env;
    // Recovery points guard their records with the process-wide locks.
    ASSERT_TRUE(CLockManager::Initialize().Ok());
    ASSERT_TRUE(env.Owner.Ok());
    boost::shared_ptr<CVmRpStore> pStore = env.NewStore();
    ASSERT_TRUE(pStore->Create().Ok());
    VmStoreModel model;
    ReaderFeeder feeder(pStore, &model, 5);
    feeder.Write(kDiskA, 0, 8);  // only in the active RP, which is never read

    CVmRpStore::CReader reader(pStore);
    std::list<boost::shared_ptr<CVmRpStore::Bitmap>> bitmaps;
    EXPECT_EQ(RPS_NOT_FOUND, CodeOf(reader.getChangeBitmaps(0, 1, 4096, &bitmaps)));
    RecordingSink sink;
    EXPECT_EQ(RPS_NOT_FOUND, CodeOf(reader.streamChanges(1, 0, 4096, &sink)));
    std::list<CVmRpStore::RP> rps;
    EXPECT_EQ(0u, CodeOf(reader.getRPList(&rps)));
    EXPECT_TRUE(rps.empty());
}

// Sectors 0 to 3 and 8 of one extent changed: two runs, handed out as two
// blocks and as two writes followed by the extent's end.
TEST(ChangeReaderRuns, SectorsZeroToThreeAndEightGiveTwoRuns)
{
    VmStoreEnv env;
    // Recovery points guard their records with the process-wide locks.
    ASSERT_TRUE(CLockManager::Initialize().Ok());
    ASSERT_TRUE(env.Owner.Ok());
    boost::shared_ptr<CVmRpStore> pStore = env.NewStore();
    ASSERT_TRUE(pStore->Create().Ok());
    VmStoreModel model;
    ReaderFeeder feeder(pStore, &model, 77);
    const int extentSize = 65536;
    // 3 * 65536 / 512 = 384, the first sector of extent 3. The second write starts 8 sectors on,
    // which leaves sectors 4 to 7 of the extent unchanged.
    const uint64_t extentStart = 3 * extentSize / kSector;
    feeder.Write(kDiskA, extentStart, 4);
    feeder.Write(kDiskA, extentStart + 8, 1);
    uint64_t rp = feeder.Cut();
    // Four extents are just enough for the image to reach the end of extent 3, so the comparisons
    // from base onwards stay inside it.
    std::vector<uint8_t> newest = model.Expected(kDiskA, rp, 0, 0, 4 * extentSize, kFill);

    CVmRpStore::CReader reader(pStore);
    std::list<boost::shared_ptr<CVmRpStore::Block>> blocks;
    ASSERT_EQ(0u, CodeOf(reader.getExtentData(kDiskA, rp, 0, 3, extentSize, &blocks)));
    ASSERT_EQ(2u, blocks.size());
    const uint64_t base = 3ull * extentSize;
    EXPECT_EQ(base, blocks.front()->Offset);
    EXPECT_EQ(4 * kSector, blocks.front()->Length);
    EXPECT_EQ(0, std::memcmp(&newest[base], blocks.front()->Buffer.getData(), 4 * kSector));
    // base is 196608, and 8 sectors add 4096 bytes, so the second run starts at 200704.
    EXPECT_EQ(base + 8 * kSector, blocks.back()->Offset);
    EXPECT_EQ(kSector, blocks.back()->Length);
    EXPECT_EQ(0, std::memcmp(&newest[base + 8 * kSector], blocks.back()->Buffer.getData(), kSector));

    RecordingSink sink;
    ASSERT_EQ(0u, CodeOf(reader.streamChanges(0, rp, extentSize, &sink)));
    std::vector<SinkCall> calls = sink.Calls();
    // Two writes and one extentDone. The unchanged extents 0 to 2 bring no call of their own.
    ASSERT_EQ(3u, calls.size());
    EXPECT_TRUE(calls[0].IsWrite);
    EXPECT_EQ(base, calls[0].Offset);
    EXPECT_EQ(4 * kSector, calls[0].Length);
    EXPECT_TRUE(calls[1].IsWrite);
    EXPECT_EQ(base + 8 * kSector, calls[1].Offset);
    EXPECT_EQ(kSector, calls[1].Length);
    EXPECT_EQ(0, std::memcmp(&newest[base + 8 * kSector], calls[1].Data.data(), kSector));
    EXPECT_FALSE(calls[2].IsWrite);
    EXPECT_EQ(3u, calls[2].Extent);
    EXPECT_EQ(std::string(kDiskA), calls[2].DiskId);
}

// Ten changed extents on disk A and a few on disk B.
class ChangeStreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Recovery points guard their records with the process-wide locks.
        ASSERT_TRUE(CLockManager::Initialize().Ok());
        ASSERT_TRUE(m_Env.Owner.Ok());
        m_pStore = m_Env.NewStore();
        ASSERT_TRUE(m_pStore->Create().Ok());
        m_pFeeder.reset(new ReaderFeeder(m_pStore, &m_Model, 4321));
        const uint32_t sectorsPerExtent = kExtentSize / kSector;
        for (uint64_t extent : m_ExtentsA) {
            // Runs inside the extent, some of them split.
            m_pFeeder->Write(kDiskA, extent * sectorsPerExtent + extent % 5, 3 + extent % 7);
            if (extent % 2 == 0)
                m_pFeeder->Write(kDiskA, extent * sectorsPerExtent + 60, 4);
        }
        m_First = m_pFeeder->Cut();
        for (uint64_t extent : m_ExtentsB)
            m_pFeeder->Write(kDiskB, extent * sectorsPerExtent, sectorsPerExtent);
        // The second RP also rewrites part of disk A.
        m_pFeeder->Write(kDiskA, 12 * sectorsPerExtent + 1, 2);
        m_Second = m_pFeeder->Cut();
    }

    // Checks what the sink received for the whole range against the model:
    // every disk in order, its extents ascending, each extent's writes
    // followed by its extentDone, the data the newest.
    void ExpectStream(const RecordingSink& sink, std::thread::id caller)
    {
        std::vector<SinkCall> calls = sink.Calls();
        std::vector<std::pair<std::string, uint64_t>> done;
        std::string disk;
        uint64_t extent = 0;
        bool open = false;
        for (const SinkCall& call : calls) {
            // The sink is called on the thread that called streamChanges, not on the threads that
            // read ahead.
            EXPECT_EQ(caller, call.Thread);
            if (call.IsWrite) {
                uint64_t callExtent = call.Offset / kExtentSize;
                if (open) {
                    EXPECT_EQ(disk, call.DiskId);
                    EXPECT_EQ(extent, callExtent);
                }
                disk = call.DiskId;
                extent = callExtent;
                open = true;
                // A write may end exactly at the end of its extent but not reach into the next
                // one.
                EXPECT_LE(call.Offset + call.Length, (extent + 1) * kExtentSize);
            } else {
                if (open) {
                    EXPECT_EQ(disk, call.DiskId);
                    EXPECT_EQ(extent, call.Extent);
                }
                done.emplace_back(call.DiskId, call.Extent);
                open = false;
            }
        }
        EXPECT_FALSE(open) << "the last extent has no extentDone";
        std::vector<std::pair<std::string, uint64_t>> expected;
        for (uint64_t e : m_ExtentsA)
            expected.emplace_back(kDiskA, e);
        for (uint64_t e : m_ExtentsB)
            expected.emplace_back(kDiskB, e);
        // Comparing the whole sequence catches extents that are missing, repeated or out of order
        // in one step.
        EXPECT_EQ(expected, done);
        for (const char* diskId : {kDiskA, kDiskB}) {
            EXPECT_EQ(m_Model.Expected(diskId, m_Second, 0, 0, static_cast<uint32_t>(kDiskBytes), kFill),
                      sink.Image(diskId, kDiskBytes))
                << diskId;
        }
    }

    static const int kExtentSize = 65536;
    VmStoreEnv m_Env;
    boost::shared_ptr<CVmRpStore> m_pStore;
    VmStoreModel m_Model;
    std::unique_ptr<ReaderFeeder> m_pFeeder;
    // ExpectStream takes its order from these lists, so they must stay ascending. Other tests rely
    // on their content as well: the 13 extents in the log line, extent 5 as the third one, and
    // extent 12 as the one rewritten in the second RP.
    const std::vector<uint64_t> m_ExtentsA{1, 2, 5, 12, 13, 20, 33, 34, 50, 63};
    const std::vector<uint64_t> m_ExtentsB{0, 7, 40};
    uint64_t m_First = 0;
    uint64_t m_Second = 0;
};

// Streams the same range with different thread settings and expects the same calls each time. The
// logged maximum shows the limits: no setting and 0 both give 1, 4 stays 4, and 100 is cut to 64.
TEST_F(ChangeStreamTest, ExtentsReachTheSinkInOrderWhateverTheReadAhead)
{
    struct Case {
        const char* Config;
        const char* Threads;
    };
    const std::vector<Case> cases = {
        {"", "Max Threads [1]"},
        {"RpStoreReaderThreads = 0\n", "Max Threads [1]"},
        {"RpStoreReaderThreads = 4\n", "Max Threads [4]"},
        {"RpStoreReaderThreads = 100\n", "Max Threads [64]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Config);
        // The setting goes into the section of this VM, while the other tests of this fixture put
        // it under [ZOZ]. It is in place before the reader is built.
        ScopedConfig config(std::string("[ZOZ/") + kVmId + "]\n" + c.Config);
        LogCapture log;
        CVmRpStore::CReader reader(m_pStore);
        RecordingSink sink(kFill);
        ASSERT_EQ(0u, CodeOf(reader.streamChanges(m_Second, 0, kExtentSize, &sink)));
        ExpectStream(sink, std::this_thread::get_id());
        EXPECT_TRUE(log.Contains(c.Threads)) << log.Dump();
        // Ten extents on disk A and three on disk B. Extent 12 was changed in both RPs and counts
        // once.
        EXPECT_TRUE(log.Contains("Total Extents [13], Waited For [")) << log.Dump();
        EXPECT_TRUE(log.Contains("Finished streaming changes. Time Taken [")) << log.Dump();
    }
}

TEST_F(ChangeStreamTest, LowBoundAndNoSink)
{
    ScopedConfig config("[ZOZ]\nRpStoreReaderThreads = 3\n");
    CVmRpStore::CReader reader(m_pStore);
    // Only the second RP: disk B's extents and extent 12 of disk A.
    RecordingSink sink(kFill);
    // m_First + 1 leaves the first RP out, and the low end is given first.
    ASSERT_EQ(0u, CodeOf(reader.streamChanges(m_First + 1, m_Second, kExtentSize, &sink)));
    std::vector<std::pair<std::string, uint64_t>> done;
    for (const SinkCall& call : sink.Calls()) {
        if (!call.IsWrite)
            done.emplace_back(call.DiskId, call.Extent);
    }
    // Disk A comes first although the second RP wrote disk B before it: the stream follows the
    // order of the disks, not that of the writes.
    EXPECT_EQ((std::vector<std::pair<std::string, uint64_t>>{{kDiskA, 12}, {kDiskB, 0}, {kDiskB, 7}, {kDiskB, 40}}),
              done);
    // Of extent 12 only sectors 1 and 2 were written in this RP. The rest of the image has to be
    // fill, so older data from the first RP would fail the comparison.
    EXPECT_EQ(m_Model.Expected(kDiskA, m_Second, m_First + 1, 0, static_cast<uint32_t>(kDiskBytes), kFill),
              sink.Image(kDiskA, kDiskBytes));
    // Without a sink the stream reads and succeeds.
    EXPECT_EQ(0u, CodeOf(reader.streamChanges(m_Second, 0, kExtentSize, nullptr)));
}

// Checks the failure from three sides: the code returned to the caller, the calls the sink had
// seen by then, and the log. Four threads are allowed, so later extents may already be read ahead
// when the sink refuses; none of them may reach it.
TEST_F(ChangeStreamTest, SinkFailingOnTheThirdExtentStopsTheStream)
{
    ScopedConfig config("[ZOZ]\nRpStoreReaderThreads = 4\n");
    LogCapture log;
    CVmRpStore::CReader reader(m_pStore);
    RecordingSink sink(kFill);
    const int32_t sinkCode = -1234;
    // Matches on the offset, so the first write of extent 5 is the one refused. That extent is odd
    // and therefore has a single run.
    sink.FailWhen([](const SinkCall& call, size_t) { return call.Offset / kExtentSize == 5; }, sinkCode);
    EXPECT_EQ(RPS_OS_ERROR, CodeOf(reader.streamChanges(m_Second, 0, kExtentSize, &sink)));

    // Extents 1 and 2 complete; the failing write of extent 5 is the last
    // call; nothing after it.
    std::vector<SinkCall> calls = sink.Calls();
    // back() on an empty vector is undefined, so this has to stop the test.
    ASSERT_FALSE(calls.empty());
    EXPECT_TRUE(calls.back().IsWrite);
    EXPECT_EQ(5u, calls.back().Offset / kExtentSize);
    std::vector<uint64_t> done;
    for (const SinkCall& call : calls) {
        if (!call.IsWrite)
            done.push_back(call.Extent);
        else
            EXPECT_LE(call.Offset / kExtentSize, 5u);
    }
    EXPECT_EQ((std::vector<uint64_t>{1, 2}), done);
    // The status carries the sink's code and text.
    const std::string osError = "OS Error [" + std::to_string(static_cast<uint32_t>(sinkCode)) + "]";
    EXPECT_TRUE(log.Contains("pStream->write returned failure. Error [")) << log.Dump();
    EXPECT_TRUE(log.Contains("Failed to stream changes. StartSeq [")) << log.Dump();
    // The three pieces must stand in one and the same line, and exactly one such line is expected,
    // so the failure is reported once and with its cause.
    size_t matching = 0;
    for (const std::string& line : log.Lines()) {
        if (line.find("Failed to stream changes.") != std::string::npos && line.find(osError) != std::string::npos &&
            line.find("the sink refused the write") != std::string::npos)
            ++matching;
    }
    EXPECT_EQ(1u, matching) << log.Dump();

    // The reader is usable again afterwards.
    RecordingSink again(kFill);
    // Any read-ahead left over from the failed stream would disturb this one, which has to deliver
    // the full range from its beginning.
    ASSERT_EQ(0u, CodeOf(reader.streamChanges(m_Second, 0, kExtentSize, &again)));
    ExpectStream(again, std::this_thread::get_id());
}

// Two threads, each with its own reader and sink, stream a range that ends at m_Second. Whatever
// the main thread writes and cuts meanwhile lies above that end, so both streams must still match
// the model for the old range.
TEST_F(ChangeStreamTest, ReadersStreamBesideEachOtherAndTheWritePath)
{
    ScopedConfig config("[ZOZ]\nRpStoreReaderThreads = 4\n");
    const std::thread::id mainThread = std::this_thread::get_id();
    std::atomic<bool> failed{false};
    // Runs on the worker threads and reports through the atomic flag. The caller id is a plain
    // variable, which the main thread reads only after the join.
    auto streamer = [&](std::thread::id* pCaller, RecordingSink* pSink) {
        CVmRpStore::CReader reader(m_pStore);
        *pCaller = std::this_thread::get_id();
        if (reader.streamChanges(0, m_Second, kExtentSize, pSink).IsError())
            failed = true;
    };
    RecordingSink sink1(kFill);
    RecordingSink sink2(kFill);
    std::thread::id caller1;
    std::thread::id caller2;
    std::thread first(streamer, &caller1, &sink1);
    std::thread second(streamer, &caller2, &sink2);
    // Meanwhile the write path goes on into the active RP and cuts more RPs.
    for (int i = 0; i < 40; ++i)
        m_pFeeder->RandomWrite(i % 2 ? kDiskA : kDiskB, kDiskSectors);
    m_pFeeder->Cut();
    // Both joins come before the checks because ExpectStream reads the sinks.
    first.join();
    second.join();
    EXPECT_FALSE(failed.load());
    EXPECT_NE(mainThread, caller1);
    // Each sink is checked against its own thread's id, so a call made on the other streamer's
    // thread would fail.
    ExpectStream(sink1, caller1);
    ExpectStream(sink2, caller2);
}

// A VM store opened the way the replication service opens it, streamed both
// ways.
TEST(ChangeReaderOfAManagedStore, StreamsBothWays)
{
    // Declared first and so destroyed last, after everything that keeps files in it.
    TempDir dir;
    CRpStoreManager::InitArgs initArgs;
    initArgs.CacheSize = 32u << 20;
    ASSERT_EQ(0u, CodeOf(CRpStoreManager::Initialize(initArgs)));
    boost::shared_ptr<CRpStore> pRpStore;
    CRpStoreManager::OpenRpStoreArgs storeArgs;
    storeArgs.Id = 9;
    storeArgs.Path = dir / "store";
    storeArgs.User = "replication";
    storeArgs.Capacity = 100ull << 30;
    ASSERT_EQ(0u, CodeOf(CRpStoreManager::Get()->OpenRpStore(storeArgs, &pRpStore)));
    boost::shared_ptr<CVmRpStore> pStore;
    CRpStore::OpenVmRpStoreArgs vmArgs;
    vmArgs.AppId = 3;
    vmArgs.Guid = kVmId;
    vmArgs.Create = true;
    vmArgs.Overwrite = true;
    ASSERT_EQ(0u, CodeOf(pRpStore->OpenVmRpStore(vmArgs, &pStore)));

    VmStoreModel model;
    ReaderFeeder feeder(pStore, &model, 31);
    std::vector<uint64_t> rps;
    for (int rp = 0; rp < 3; ++rp) {
        for (int w = 0; w < 20; ++w)
            feeder.RandomWrite(w % 2 ? kDiskA : kDiskB, kDiskSectors);
        rps.push_back(feeder.Cut());
    }
    for (const char* config : {"[ZOZ]\nRpStoreReaderThreads = 4\n", "[ZOZ]\nRpStoreSequentialStream = 1\n"}) {
        SCOPED_TRACE(config);
        ScopedConfig scoped(config);
        // A registered reader holds up the store's Close, so it lives only inside the loop and is
        // gone before the store is closed below.
        CVmRpStore::CReader reader(pStore);
        RecordingSink sink(kFill);
        ASSERT_EQ(0u, CodeOf(reader.streamChanges(rps[2], rps[1], 65536, &sink)));
        for (const char* diskId : {kDiskA, kDiskB}) {
            EXPECT_EQ(model.Expected(diskId, rps[2], rps[1], 0, static_cast<uint32_t>(kDiskBytes), kFill),
                      sink.Image(diskId, kDiskBytes))
                << diskId;
        }
    }
    EXPECT_EQ(0u, CodeOf(pRpStore->CloseVmRpStore(pStore)));
    // The local reference is given up before the next layer is closed, and likewise for pRpStore
    // before the manager is shut down.
    pStore.reset();
    EXPECT_EQ(0u, CodeOf(CRpStoreManager::Get()->CloseRpStore(pRpStore)));
    pRpStore.reset();
    EXPECT_EQ(0u, CodeOf(CRpStoreManager::UnInitialize()));
}

// ---------------------------------------------------------------------------
// Registration

TEST_F(ChangeReaderTest, ReaderHoldsOffMaintenanceAndWakesItsWaiters)
{
    std::list<CVmRpStore::RP> before;
    ASSERT_TRUE(m_pStore->GetRpList(&before).Ok());
    std::unique_ptr<CVmRpStore::CReader> pReader(new CVmRpStore::CReader(m_pStore));
    std::unique_ptr<CVmRpStore::CReader> pSecond(new CVmRpStore::CReader(m_pStore));

    // A snap-list update that would delete RPs is refused while readers
    // exist, and nothing is deleted.
    EXPECT_EQ(RPS_BUSY, m_pStore->SetSnapList({m_Rps[2]}, 0).GetCode());
    std::list<CVmRpStore::RP> during;
    ASSERT_TRUE(m_pStore->GetRpList(&during).Ok());
    EXPECT_EQ(before.size(), during.size());

    // One waiting for them goes on once the last reader is gone; the first
    // reader to go does not let it in.
    std::atomic<uint32_t> waited{~0u};
    std::thread waiter([&] { waited = m_pStore->SetSnapList({m_Rps[2]}, 60000).GetCode(); });
    pReader.reset();
    // One reader is still registered, so the probe must still be refused. The pending waiter
    // stands for the same request and is let in by the reset that follows.
    EXPECT_EQ(RPS_BUSY, m_pStore->SetSnapList({m_Rps[2]}, 0).GetCode());
    pSecond.reset();
    // waited and the new RP list are read after the join, when the update is finished. The result
    // does not depend on how early the thread got to run.
    waiter.join();
    EXPECT_EQ(0u, waited.load());
    std::list<CVmRpStore::RP> after;
    ASSERT_TRUE(m_pStore->GetRpList(&after).Ok());
    EXPECT_LT(after.size(), before.size());
}

// Building a reader on a closed store logs the refusal, and each call on it gives RPS_NOT_OPEN.
// The second half shows that this reader left no trace in the count, and that one built after
// reopening is counted again.
TEST_F(ChangeReaderTest, ReaderOfAClosedStoreIsNotCounted)
{
    ASSERT_TRUE(m_pStore->Close().Ok());
    {
        LogCapture log;
        CVmRpStore::CReader reader(m_pStore);
        EXPECT_TRUE(log.Contains("Cannot register a change reader.")) << log.Dump();
        std::list<CVmRpStore::RP> rps;
        EXPECT_EQ(RPS_NOT_OPEN, CodeOf(reader.getRPList(&rps)));
        std::list<boost::shared_ptr<CVmRpStore::Bitmap>> bitmaps;
        EXPECT_EQ(RPS_NOT_OPEN, CodeOf(reader.getChangeBitmaps(m_Rps[5], 0, 4096, &bitmaps)));
        RecordingSink sink;
        EXPECT_EQ(RPS_NOT_OPEN, CodeOf(reader.streamChanges(m_Rps[5], 0, 4096, &sink)));
        // Its destruction changes no count (a broken count is an assertion,
        // which aborts the test).
    }
    ASSERT_TRUE(m_pStore->Open().Ok());
    // A wait of 0 succeeds only if no reader is counted, so this would fail had the reader above
    // left a registration behind.
    EXPECT_EQ(0u, m_pStore->SetSnapList({m_Rps[1]}, 0).GetCode());
    CVmRpStore::CReader reader(m_pStore);
    EXPECT_EQ(RPS_BUSY, m_pStore->SetSnapList({m_Rps[2]}, 0).GetCode());
}

// Close runs on a second thread because it blocks until the reader is gone. The main thread waits
// for the log line that shows it waiting, uses the reader once more and then lets it go.
TEST_F(ChangeReaderTest, CloseWaitsForTheReader)
{
    std::unique_ptr<CVmRpStore::CReader> pReader(new CVmRpStore::CReader(m_pStore));
    // Close traces its wait at level 3.
    ScopedConfig config("[EventManager]\nRpStoreDebugLevel = 3\n");
    // Makes the logger take up the level just configured, without which the traced wait would not
    // appear in the capture.
    CLogger::Get()->RefreshLogLevels();
    LogCapture log;
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        CStatus status = m_pStore->Close();
        closed = status.Ok();
    });
    // The result is kept and checked at the end. A fatal assertion here would leave the test with
    // closer still joinable, and destroying such a thread ends the whole process.
    const bool waiting = WaitFor([&] { return log.Contains("Waiting for Writers [0], Readers [1], Busy [0]"); });
    // The reader still works on the open store meanwhile.
    std::list<boost::shared_ptr<CVmRpStore::Bitmap>> bitmaps;
    EXPECT_EQ(0u, CodeOf(pReader->getChangeBitmaps(m_Rps[5], 0, 65536, &bitmaps)));
    EXPECT_TRUE(m_pStore->IsOpen());
    EXPECT_FALSE(closed.load());
    // Has to come before the join: Close waits for this reader, so joining first would block for
    // good.
    pReader.reset();
    closer.join();
    // Sets the level back to 1 and has the logger read it while this config is in force, so that
    // the tests that follow do not run with the detailed trace.
    ScopedConfig quiet("[EventManager]\nRpStoreDebugLevel = 1\n");
    CLogger::Get()->RefreshLogLevels();
    EXPECT_TRUE(waiting) << log.Dump();
    EXPECT_TRUE(closed.load());
    EXPECT_FALSE(m_pStore->IsOpen());
}

}  // namespace
