// Point-in-time reads of whole clusters, gathered across the chain and read
// side by side in journal order: random ranges as of random RPs against the
// model, with a cluster's versions in several RPs, levels and journal files
// and some of them cached; readers side by side; and a damaged entry in the
// middle of a batch, which fails the read without a sector of the batch
// counted as read.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ZOZ/Platform/KxClock.h"
#include "ZOZ/RpStore/VmRpStore.h"
#include "support/RetentionFixture.h"
#include "support/TestSupport.h"
#include "support/VmStoreFixture.h"

using namespace rpstest;

namespace {

const uint32_t kSector = 512;
const uint32_t kCluster = 524288;
const uint64_t kClusterSectors = kCluster / kSector;
const uint32_t kClusters = 6;
const uint32_t kDiskBytes = kClusters * kCluster;
const uint8_t kFill = 0xEE;

// The queue depths every read is tried with: 0 reads RP after RP (the
// reference path), 1 gathers but reads on the caller's thread only, the
// others hand runs to the pool.
const uint64_t kDepths[] = {0, 1, 4, 16};

std::string DepthConfig(uint64_t depth)
{
    return "[ZOZ]\nRpStoreJournalMaxFileSizeMB = 1\nRpStoreReadQueueDepth = " + std::to_string(depth) + "\n";
}

class GatheredReadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Small journal files, so that a cluster's versions lie in several.
        m_Config.Write(DepthConfig(16));
        ASSERT_TRUE(UseProcessLocks());
        ASSERT_TRUE(m_Env.Owner.Ok());
        m_pStore = m_Env.NewStore();
        ASSERT_TRUE(m_pStore->Create().Ok());
    }

    void TearDown() override { m_Config.Write(""); }

    // Old RPs merged into level 1, then young ones on level 0. Every RP
    // writes over all clusters of both disks; every third one saves its
    // dirty clusters halfway, so that its clusters have two versions.
    void BuildChain()
    {
        ASSERT_FALSE(m_pStore->setMergeRules({{600, 60}, {3600, 900}}).IsError());
        RetentionFeeder feeder(m_pStore, &m_Model, 20270103);
        const uint64_t now = KxWallClockSeconds();
        const uint64_t old = now - 100000;
        for (uint32_t i = 0; i < 20; ++i) {
            ASSERT_TRUE(feeder.Scatter(10, kDiskBytes, 300));
            if (i % 3 == 0) {
                ASSERT_TRUE(SaveDirtyClusters(m_Env.Owner.GetClusterCache(), m_pStore->GetActiveRp().get()).Ok());
                ASSERT_TRUE(feeder.Scatter(10, kDiskBytes, 300));
            }
            ASSERT_NE(0u, feeder.Cut(old + 60ull * i));
        }
        ASSERT_FALSE(m_pStore->enableRPMerging(true).IsError());
        ASSERT_TRUE(WaitFor([&] { return !m_pStore->isMergeRunning(); }));
        ASSERT_FALSE(m_pStore->enableRPMerging(false).IsError());
        for (uint64_t age : {200, 150, 100, 50}) {
            ASSERT_TRUE(feeder.Scatter(10, kDiskBytes, 300));
            ASSERT_NE(0u, feeder.Cut(now - age));
        }
        // The model keeps the RPs the chain keeps: a merged RP holds the
        // writes of every RP it took in.
        m_Chain = ChainSeqNums(m_pStore.get());
        for (uint64_t rp : std::vector<uint64_t>(m_Model.Rps())) {
            if (std::find(m_Chain.begin(), m_Chain.end(), rp) == m_Chain.end())
                m_Model.ForgetRp(rp);
        }
        ASSERT_EQ(m_Chain, m_Model.Rps());
        size_t levelOne = 0;
        for (uint64_t rp : m_Chain)
            levelOne += m_pStore->GetRp(1, rp) ? 1 : 0;
        ASSERT_GE(levelOne, 1u);
        ASSERT_GE(m_Chain.size() - levelOne, 4u);
    }

    // One read through the reader as of high down to low; the bytes, or
    // the failure's code in *pCode.
    std::vector<uint8_t> ReadRange(CVmRpStore::CReader* pReader, const char* diskId, uint64_t high, uint64_t low,
                                   uint64_t firstSector, uint64_t sectors, uint32_t* pCode)
    {
        std::vector<uint8_t> prepared(sectors * kSector, kFill);
        auto pBlock = boost::make_shared<CVmRpStore::Block>(firstSector * kSector,
                                                            static_cast<uint32_t>(prepared.size()), prepared.data());
        *pCode = StatusCodeFromLmError(pReader->getExtentData(diskId, high, low, pBlock));
        return std::vector<uint8_t>(pBlock->Buffer.getData(), pBlock->Buffer.getData() + prepared.size());
    }

    ScopedConfig m_Config;
    VmStoreEnv m_Env;
    boost::shared_ptr<CVmRpStore> m_pStore;
    VmStoreModel m_Model;
    std::vector<uint64_t> m_Chain;
};

// A random range: whole clusters, or with a partly covered cluster at
// either end, anywhere on the disk.
void RandomRange(std::mt19937_64& random, uint64_t* pFirst, uint64_t* pSectors)
{
    const uint64_t firstCluster = random() % kClusters;
    const uint64_t clusters = 1 + random() % (kClusters - firstCluster);
    uint64_t first = firstCluster * kClusterSectors;
    uint64_t end = (firstCluster + clusters) * kClusterSectors;
    switch (random() % 4) {
        case 1:
            first += random() % kClusterSectors;
            break;
        case 2:
            end -= random() % kClusterSectors;
            break;
        case 3:
            first += random() % (kClusterSectors / 2);
            end -= random() % (kClusterSectors / 2);
            break;
        default:
            break;
    }
    if (end <= first)
        end = first + 1;
    *pFirst = first;
    *pSectors = end - first;
}

TEST_F(GatheredReadTest, RandomRangesAsOfRandomRpsFollowTheModelAtEveryDepth)
{
    BuildChain();
    // Reopened: nothing cached. The small reads of the second pass load the
    // clusters they cover partly into the cache, so later gathered reads
    // meet cached and uncached clusters in one batch.
    ASSERT_TRUE(m_pStore->Close().Ok());
    ASSERT_TRUE(m_pStore->Open().Ok());
    CVmRpStore::CReader reader(m_pStore);
    std::mt19937_64 random(77);
    for (int pass = 0; pass < 3; ++pass) {
        for (int i = 0; i < 25; ++i) {
            const char* diskId = random() % 2 ? kDiskA : kDiskB;
            const uint64_t high = m_Chain[random() % m_Chain.size()];
            // Down to the oldest RP, or to a chain RP at or below high.
            uint64_t low = 0;
            if (random() % 2) {
                const size_t highIndex = std::find(m_Chain.begin(), m_Chain.end(), high) - m_Chain.begin();
                low = m_Chain[random() % (highIndex + 1)];
            }
            uint64_t first = 0;
            uint64_t sectors = 0;
            if (pass == 1 && i % 2 == 0) {
                first = (random() % kClusters) * kClusterSectors + 100;
                sectors = 7;
            } else {
                RandomRange(random, &first, &sectors);
            }
            const std::vector<uint8_t> expected =
                m_Model.Expected(diskId, high, low, first * kSector, static_cast<uint32_t>(sectors * kSector), kFill);
            for (uint64_t depth : kDepths) {
                SCOPED_TRACE("pass " + std::to_string(pass) + ", read " + std::to_string(i) + ", depth " +
                             std::to_string(depth) + ": RP " + std::to_string(high) + " down to " +
                             std::to_string(low) + ", sectors " + std::to_string(first) + " + " +
                             std::to_string(sectors));
                m_Config.Write(DepthConfig(depth));
                uint32_t code = 0;
                const std::vector<uint8_t> got = ReadRange(&reader, diskId, high, low, first, sectors, &code);
                ASSERT_EQ(0u, code);
                ASSERT_TRUE(expected == got);
            }
        }
    }
}

TEST_F(GatheredReadTest, ReadersSideBySideFollowTheModel)
{
    BuildChain();
    ASSERT_TRUE(m_pStore->Close().Ok());
    ASSERT_TRUE(m_pStore->Open().Ok());
    // Four readers, each with its own reader object, read whole-cluster
    // ranges as of random RPs at once; the pool serves all of them.
    std::vector<std::thread> readers;
    std::vector<std::string> failures(4);
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([this, r, &failures] {
            CVmRpStore::CReader reader(m_pStore);
            std::mt19937_64 random(500 + r);
            for (int i = 0; i < 12 && failures[r].empty(); ++i) {
                const char* diskId = (r + i) % 2 ? kDiskA : kDiskB;
                const uint64_t high = m_Chain[random() % m_Chain.size()];
                uint64_t first = 0;
                uint64_t sectors = 0;
                RandomRange(random, &first, &sectors);
                uint32_t code = 0;
                const std::vector<uint8_t> got = ReadRange(&reader, diskId, high, 0, first, sectors, &code);
                if (code != 0)
                    failures[r] = "read " + std::to_string(i) + " failed with " + std::to_string(code);
                else if (got != m_Model.Expected(diskId, high, 0, first * kSector,
                                                 static_cast<uint32_t>(sectors * kSector), kFill))
                    failures[r] = "read " + std::to_string(i) + " of RP " + std::to_string(high) + " differs";
            }
        });
    }
    for (std::thread& reader : readers)
        reader.join();
    for (int r = 0; r < 4; ++r)
        EXPECT_EQ("", failures[r]) << "reader " << r;
}

TEST_F(GatheredReadTest, ReadsOfSeveralBatchesFollowTheModel)
{
    // A read of more clusters than one batch gathers (32): writes spread
    // over 70 clusters, read whole and with partly covered ends.
    const uint64_t clusters = 70;
    RetentionFeeder feeder(m_pStore, &m_Model, 4242);
    for (int rp = 0; rp < 3; ++rp) {
        ASSERT_TRUE(feeder.Scatter(40, clusters * kCluster, 200));
        ASSERT_NE(0u, feeder.Cut(KxWallClockSeconds() - 100 + rp));
    }
    ASSERT_TRUE(m_pStore->Close().Ok());
    ASSERT_TRUE(m_pStore->Open().Ok());
    CVmRpStore::CReader reader(m_pStore);
    const uint64_t high = m_Model.Rps().back();
    struct Case {
        const char* Name;
        uint64_t First;  // sectors
        uint64_t Sectors;
    };
    const Case cases[] = {
        {"70 whole clusters", 0, clusters * kClusterSectors},
        {"from inside the first to inside the last", 300, clusters * kClusterSectors - 300 - 77},
        {"33 whole clusters from cluster 31", 31 * kClusterSectors, 33 * kClusterSectors},
    };
    for (const Case& test : cases) {
        const std::vector<uint8_t> expected = m_Model.Expected(
            kDiskA, high, 0, test.First * kSector, static_cast<uint32_t>(test.Sectors * kSector), kFill);
        for (uint64_t depth : {uint64_t(0), uint64_t(16)}) {
            SCOPED_TRACE(std::string(test.Name) + ", depth " + std::to_string(depth));
            m_Config.Write(DepthConfig(depth));
            uint32_t code = 0;
            const std::vector<uint8_t> got = ReadRange(&reader, kDiskA, high, 0, test.First, test.Sectors, &code);
            ASSERT_EQ(0u, code);
            EXPECT_TRUE(expected == got);
        }
    }
}

// The journal file that holds the position, on whichever path it lies.
std::string JournalFileOf(const VmStoreEnv& env, uint32_t level, uint64_t fileId)
{
    char levelDir[16];
    std::snprintf(levelDir, sizeof(levelDir), "Level_%02u", level);
    for (size_t path = 0; path < env.Paths.size(); ++path) {
        const std::string file = env.VmDir(path) + "/" + levelDir + "/" + CJournal::GetFileName(fileId);
        if (std::filesystem::exists(file))
            return file;
    }
    return std::string();
}

TEST_F(GatheredReadTest, DamagedEntryInTheMiddleOfABatchFailsTheWholeBatch)
{
    // RP 1 writes every cluster of disk A whole; RP 2 rewrites cluster 3
    // whole. The damage goes into the data of RP 1's cluster 3, in the
    // middle of the journal range a read of the disk gathers.
    RetentionFeeder feeder(m_pStore, &m_Model, 99);
    for (uint32_t c = 0; c < kClusters; ++c)
        ASSERT_TRUE(feeder.Write(kDiskA, static_cast<uint64_t>(c) * kCluster, kCluster));
    const uint64_t rp1 = feeder.Cut(KxWallClockSeconds() - 100);
    ASSERT_TRUE(feeder.Write(kDiskA, 3ull * kCluster, kCluster));
    const uint64_t rp2 = feeder.Cut(KxWallClockSeconds() - 50);
    CJournalPosition damaged;
    {
        boost::shared_ptr<CRecoveryPoint> pRp = m_pStore->GetRp(rp1);
        ASSERT_TRUE(pRp);
        boost::shared_ptr<CCluster> pCluster;
        ASSERT_TRUE(pRp->OpenCluster(m_pStore->GetDisk(kDiskA), 3, CClusterCache::MODE_SHARED, &pCluster).Ok());
        damaged = pCluster->GetRecord().JrnlPos;
        ASSERT_TRUE(m_Env.Owner.GetClusterCache()->Release(pCluster).Ok());
    }
    ASSERT_TRUE(m_pStore->Close().Ok());
    const std::string file = JournalFileOf(m_Env, 0, damaged.Id);
    ASSERT_FALSE(file.empty());
    {
        // Past the version's header, inside its first data entry.
        std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
        const std::streamoff at = static_cast<std::streamoff>(damaged.Offset) + 32 + 224 + 32 + 5000;
        out.seekg(at);
        char byte = 0;
        out.read(&byte, 1);
        byte = static_cast<char>(byte ^ 0x5A);
        out.seekp(at);
        out.write(&byte, 1);
        ASSERT_TRUE(out.good());
    }
    ASSERT_TRUE(m_pStore->Open().Ok());
    CVmRpStore::CReader reader(m_pStore);
    CDisk* pDisk = m_pStore->GetDisk(kDiskA);
    ASSERT_NE(nullptr, pDisk);
    for (uint64_t depth : kDepths) {
        SCOPED_TRACE("depth " + std::to_string(depth));
        m_Config.Write(DepthConfig(depth));
        // The whole disk as of RP 1 needs the damaged version: the read
        // fails, and with gathering no sector of the batch counts as read,
        // not even those of the clusters around it that read well.
        std::vector<uint8_t> memory(kDiskBytes, kFill);
        CDisk::CBuffer buffer;
        buffer.InitRead(pDisk, 0, memory.data(), kDiskBytes);
        EXPECT_EQ(static_cast<uint32_t>(RPS_CORRUPT), m_pStore->Read(rp1, 0, &buffer).GetCode());
        if (depth > 0) {
            EXPECT_TRUE(buffer.GetValidBitmap().none());
        }
        uint32_t code = 0;
        ReadRange(&reader, kDiskA, rp1, 0, 0, kDiskBytes / kSector, &code);
        EXPECT_EQ(static_cast<uint32_t>(RPS_CORRUPT), code);
        // The clusters around it read as the model says.
        for (uint64_t first : {uint64_t(0), 4 * kClusterSectors}) {
            std::vector<uint8_t> got = ReadRange(&reader, kDiskA, rp1, 0, first, 2 * kClusterSectors, &code);
            ASSERT_EQ(0u, code);
            EXPECT_TRUE(got == m_Model.Expected(kDiskA, rp1, 0, first * kSector, 2 * kCluster, kFill));
        }
        // As of RP 2 the damaged version is not needed: RP 2 holds every
        // sector of cluster 3, and the read never reaches RP 1's copy.
        std::vector<uint8_t> got = ReadRange(&reader, kDiskA, rp2, 0, 0, kDiskBytes / kSector, &code);
        ASSERT_EQ(0u, code);
        EXPECT_TRUE(got == m_Model.Expected(kDiskA, rp2, 0, 0, kDiskBytes, kFill));
    }
}

}  // namespace
