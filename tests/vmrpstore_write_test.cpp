// The VM store's write path: sequence rules, disk ids, alignment, RP cuts,
// checkpoints, no-ops and the failures that leave the store failed.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "ZOZ/Platform/LmFile.h"
#include "support/TestSupport.h"
#include "support/VmStoreFixture.h"

using namespace rpstest;

namespace {

const uint32_t kSector = 512;

class VmStoreWriteTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Env.Owner.Ok());
        m_pStore = m_Env.NewStore(3);
        ASSERT_TRUE(m_pStore->Create().Ok());
    }

    CLmError Write(uint64_t seqNum, uint64_t offset, uint32_t size, const std::string& diskId = kDiskA)
    {
        std::vector<uint8_t> data(size, static_cast<uint8_t>(seqNum));
        return m_pStore->write(diskId, seqNum, offset, size, data.data());
    }

    uint64_t LastSeqNum()
    {
        uint64_t seqNum = ~0ull;
        EXPECT_FALSE(m_pStore->getLastSeqNum(&seqNum).IsError());
        return seqNum;
    }

    CJournalPosition Level0Pos() { return m_pStore->GetLevelJournal(0)->GetCurPos(); }

    VmStoreEnv m_Env;
    boost::shared_ptr<CVmRpStore> m_pStore;
};

TEST_F(VmStoreWriteTest, SequenceNumbersMustGrow)
{
    // 0 is never accepted, even on a new store.
    EXPECT_EQ(RPS_INVALID_STATE, Code(Write(0, 0, kSector)));
    EXPECT_TRUE(m_pStore->IsOk());
    EXPECT_FALSE(Write(1, 0, kSector).IsError());
    // The same number again, or a smaller one, is refused without failing the store.
    EXPECT_EQ(RPS_INVALID_STATE, Code(Write(1, kSector, kSector)));
    EXPECT_TRUE(m_pStore->IsOk());
    EXPECT_FALSE(Write(5, 0, kSector).IsError());
    EXPECT_EQ(RPS_INVALID_STATE, Code(Write(4, 0, kSector)));
    // An RP marker obeys the same rule and cuts nothing when refused.
    EXPECT_EQ(RPS_INVALID_STATE, Code(m_pStore->createRP(5, 1000, false, false)));
    EXPECT_FALSE(m_pStore->GetNewestRp());
    EXPECT_TRUE(m_pStore->GetActiveRp());
    // Size 0 is refused before admission; the store stays as it was.
    EXPECT_EQ(RPS_INVALID, Code(Write(6, 0, 0)));
    EXPECT_TRUE(m_pStore->IsOk());
    EXPECT_EQ(5u, LastSeqNum());
    EXPECT_FALSE(m_pStore->createRP(6, 1000, false, false).IsError());
    EXPECT_EQ(6u, LastSeqNum());
    EXPECT_TRUE(m_pStore->IsOk());
}

TEST_F(VmStoreWriteTest, HugeGapIsWarnedAboveTheThreshold)
{
    const uint64_t kGap = CVmRpStore::SEQNUM_GAP_WARNING;
    ASSERT_EQ(1073741823ull, kGap);
    const char* kWarning = "Warning: huge sequence number gap";
    LogCapture log;

    // The first number of a store may be anything.
    ASSERT_FALSE(Write(kGap * 4, 0, kSector).IsError());
    EXPECT_EQ(0u, log.Count(kWarning));

    struct Case {
        const char* name;
        uint64_t gap;
        size_t warnings;
    } cases[] = {
        {"exactly the threshold", kGap, 0},
        {"one above", kGap + 1, 1},
        {"far above", kGap * 3, 1},
    };
    uint64_t current = kGap * 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        current += c.gap;
        EXPECT_FALSE(Write(current, 0, kSector).IsError());
        EXPECT_EQ(c.warnings, log.Count(kWarning));
        log.Clear();
        current += c.gap;
        EXPECT_FALSE(m_pStore->noop(current, 1).IsError());
        EXPECT_EQ(c.warnings, log.Count(kWarning));
        log.Clear();
        current += c.gap;
        EXPECT_FALSE(m_pStore->createRP(current, 1000, false, false).IsError());
        EXPECT_EQ(c.warnings, log.Count(kWarning));
    }
    EXPECT_EQ(current, LastSeqNum());
}

TEST_F(VmStoreWriteTest, DiskIdsAreUpperCasedGuids)
{
    std::string lower = kDiskA;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string mixed = lower;
    for (size_t i = 0; i < mixed.size(); i += 2)
        mixed[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[i])));

    ASSERT_FALSE(Write(1, 0, kSector, lower).IsError());
    ASSERT_FALSE(Write(2, 4096, kSector, mixed).IsError());
    std::vector<CDisk*> disks = m_pStore->GetDisks();
    ASSERT_EQ(1u, disks.size());
    EXPECT_EQ(std::string(kDiskA), disks[0]->GetId());
    EXPECT_EQ(512u, disks[0]->GetSectorSize());
    EXPECT_EQ(524288u, disks[0]->GetClusterSize());
    EXPECT_EQ(disks[0], m_pStore->GetDisk(kDiskA));
    // The lookup compares exactly: ids are stored upper-case.
    EXPECT_EQ(nullptr, m_pStore->GetDisk(lower));

    // Ids that cluster entries could not carry are refused before admission.
    struct Case {
        const char* name;
        std::string id;
    } cases[] = {
        {"forty characters", std::string(kDiskA) + "-ABC"},
        {"not a GUID", "DISK0"},
        {"GUID in braces", "{" + std::string(kDiskA) + "}"},
        {"empty", ""},
        {"GUID without dashes", "6F9619FF8B86D011B42D00C04FC964FF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RPS_INVALID, Code(Write(3, 0, kSector, c.id)));
        EXPECT_TRUE(m_pStore->IsOk());
        EXPECT_EQ(2u, LastSeqNum());
    }
    EXPECT_EQ(1u, m_pStore->GetDisks().size());
    EXPECT_FALSE(Write(3, 0, kSector, kDiskB).IsError());
    EXPECT_EQ(2u, m_pStore->GetDisks().size());
}

TEST_F(VmStoreWriteTest, MisalignedWriteFailsTheStoreUntilReopened)
{
    ASSERT_FALSE(Write(1, 0, kSector).IsError());
    ASSERT_FALSE(m_pStore->createRP(2, 1000, false, false).IsError());

    EXPECT_EQ(RPS_INVALID, Code(Write(3, 100, 4096)));
    EXPECT_FALSE(m_pStore->IsOk());
    EXPECT_TRUE(m_pStore->IsOpen());
    EXPECT_EQ(RPS_INVALID_STATE, Code(Write(4, 0, kSector)));
    EXPECT_EQ(RPS_INVALID_STATE, Code(m_pStore->createRP(5, 1100, false, false)));
    EXPECT_EQ(RPS_INVALID_STATE, m_pStore->Checkpoint(true).GetCode());
    std::vector<uint8_t> data(kSector);
    EXPECT_EQ(RPS_INVALID_STATE, m_pStore->Read(2, 0, kDiskA, 0, data.data(), kSector).GetCode());
    EXPECT_EQ(2u, LastSeqNum());

    // A size that is not a multiple of the sector size fails the same way.
    ASSERT_TRUE(m_pStore->Close().Ok());
    boost::shared_ptr<CVmRpStore> pStore = m_Env.NewStore();
    ASSERT_TRUE(pStore->Open().Ok());
    EXPECT_TRUE(pStore->IsOk());
    EXPECT_FALSE(pStore->GetActiveRp());
    std::vector<uint8_t> bytes(1000, 1);
    EXPECT_EQ(RPS_INVALID, Code(pStore->write(kDiskA, 3, 0, 1000, bytes.data())));
    EXPECT_FALSE(pStore->IsOk());
    ASSERT_TRUE(pStore->Close().Ok());

    pStore = m_Env.NewStore();
    ASSERT_TRUE(pStore->Open().Ok());
    EXPECT_FALSE(pStore->write(kDiskA, 3, 0, kSector, data.data()).IsError());
    EXPECT_FALSE(pStore->createRP(4, 1100, false, false).IsError());
    EXPECT_TRUE(pStore->IsOk());
}

TEST_F(VmStoreWriteTest, RpCutsChainAndStampIntervals)
{
    ASSERT_FALSE(Write(5, 0, kSector).IsError());
    // The first cut of a store covers the minute before it.
    ASSERT_FALSE(m_pStore->createRP(10, 1000, true, false).IsError());
    // A cut right after another commits an empty RP that follows it.
    ASSERT_FALSE(m_pStore->createRP(20, 1090, false, true).IsError());
    ASSERT_FALSE(Write(21, kSector, kSector).IsError());
    // Times may go backwards: the interval is the distance.
    ASSERT_FALSE(m_pStore->createRP(30, 1050, false, false).IsError());

    struct Expect {
        uint64_t seqNum, prevSeqNum, time, interval;
        bool empty, consistent, snap;
    } expected[] = {
        {10, 0, 1000, 60, false, true, false},
        {20, 10, 1090, 90, true, false, true},
        {30, 20, 1050, 40, false, false, false},
    };
    for (const Expect& e : expected) {
        SCOPED_TRACE(e.seqNum);
        boost::shared_ptr<CRecoveryPoint> pRp = m_pStore->GetRp(e.seqNum);
        ASSERT_TRUE(pRp);
        EXPECT_TRUE(pRp->IsCommitted());
        EXPECT_EQ(0u, pRp->GetLevel());
        EXPECT_EQ(e.prevSeqNum, pRp->GetPrevSeqNum());
        EXPECT_EQ(e.time, pRp->GetTime());
        EXPECT_EQ(e.interval, pRp->GetInterval());
        EXPECT_EQ(e.empty, pRp->IsEmpty());
        EXPECT_EQ(e.consistent, pRp->IsConsistent());
        EXPECT_EQ(e.snap, pRp->IsSnapPoint());
    }
    EXPECT_FALSE(m_pStore->GetActiveRp());
    EXPECT_EQ(30u, m_pStore->GetNewestRp()->GetSeqNum());
    EXPECT_EQ(1000u, m_pStore->GetOldestRpTime());
    // Ids grow with every RP.
    EXPECT_LT(m_pStore->GetRp(10)->GetId(), m_pStore->GetRp(20)->GetId());
    EXPECT_LT(m_pStore->GetRp(20)->GetId(), m_pStore->GetRp(30)->GetId());
}

TEST_F(VmStoreWriteTest, CheckpointsSaveOnlyWhatMoved)
{
    // Nothing accepted yet: both forms succeed without touching the journal.
    CJournalPosition start = Level0Pos();
    EXPECT_TRUE(m_pStore->Checkpoint(false).Ok());
    EXPECT_TRUE(m_pStore->Checkpoint(true).Ok());
    EXPECT_EQ(start, Level0Pos());
    EXPECT_FALSE(m_pStore->GetActiveRp());

    // A checkpoint before the first RP marker keeps Time and Interval at 0.
    ASSERT_FALSE(Write(1, 0, kSector).IsError());
    ASSERT_EQ(60u, m_pStore->GetCheckpointInterval());
    CJournalPosition afterWrite = Level0Pos();
    EXPECT_TRUE(m_pStore->Checkpoint(false).Ok());  // within the interval of construction
    EXPECT_EQ(afterWrite, Level0Pos());
    EXPECT_EQ(0u, m_pStore->GetActiveRp()->GetSeqNum());
    EXPECT_TRUE(m_pStore->Checkpoint(true).Ok());
    boost::shared_ptr<CRecoveryPoint> pActive = m_pStore->GetActiveRp();
    ASSERT_TRUE(pActive);
    EXPECT_FALSE(pActive->IsCommitted());
    EXPECT_EQ(1u, pActive->GetSeqNum());
    EXPECT_EQ(0u, pActive->GetTime());
    EXPECT_EQ(0u, pActive->GetInterval());
    CJournalPosition afterCheckpoint = Level0Pos();
    EXPECT_NE(afterWrite, afterCheckpoint);

    // Nothing moved since: both forms leave journal and RP alone.
    EXPECT_TRUE(m_pStore->Checkpoint(true).Ok());
    EXPECT_TRUE(m_pStore->Checkpoint(false).Ok());
    EXPECT_EQ(afterCheckpoint, Level0Pos());

    // A no-op counts as movement.
    ASSERT_FALSE(m_pStore->noop(7, 2).IsError());
    EXPECT_TRUE(m_pStore->Checkpoint(true).Ok());
    EXPECT_EQ(7u, pActive->GetSeqNum());
    EXPECT_EQ(pActive, m_pStore->GetActiveRp());

    // The first cut after such checkpoints still covers 60 seconds.
    ASSERT_FALSE(m_pStore->createRP(8, 5000, false, false).IsError());
    boost::shared_ptr<CRecoveryPoint> pRp = m_pStore->GetRp(8);
    ASSERT_TRUE(pRp);
    EXPECT_EQ(pActive, pRp);
    EXPECT_EQ(60u, pRp->GetInterval());
    EXPECT_EQ(5000u, pRp->GetTime());

    // After a cut, a checkpoint of the new active RP stamps the last RP's time.
    ASSERT_FALSE(Write(9, 0, kSector).IsError());
    EXPECT_TRUE(m_pStore->Checkpoint(true).Ok());
    ASSERT_TRUE(m_pStore->GetActiveRp());
    EXPECT_EQ(9u, m_pStore->GetActiveRp()->GetSeqNum());
    EXPECT_EQ(5000u, m_pStore->GetActiveRp()->GetTime());
    EXPECT_EQ(8u, m_pStore->GetActiveRp()->GetPrevSeqNum());
}

TEST_F(VmStoreWriteTest, CheckpointIntervalComesFromConfiguration)
{
    ScopedConfig config(std::string("[ZOZ/") + kVmId + "]\nVmRpStoreCheckpointIntervalSeconds = 0\n");
    boost::shared_ptr<CVmRpStore> pStore = m_Env.NewStore(0, kVmId);
    EXPECT_EQ(0u, pStore->GetCheckpointInterval());
    ASSERT_TRUE(m_pStore->Close().Ok());
    ASSERT_TRUE(pStore->Open().Ok());
    std::vector<uint8_t> data(kSector, 1);
    ASSERT_FALSE(pStore->write(kDiskA, 1, 0, kSector, data.data()).IsError());
    // With no interval to wait for, the periodic form saves at once.
    EXPECT_TRUE(pStore->Checkpoint(false).Ok());
    ASSERT_TRUE(pStore->GetActiveRp());
    EXPECT_EQ(1u, pStore->GetActiveRp()->GetSeqNum());
}

TEST_F(VmStoreWriteTest, NoopAdvancesWithoutAnRp)
{
    ASSERT_FALSE(Write(3, 0, kSector).IsError());
    EXPECT_FALSE(m_pStore->noop(9, 5).IsError());
    EXPECT_EQ(9u, LastSeqNum());
    EXPECT_FALSE(m_pStore->GetNewestRp());
    EXPECT_EQ(RPS_INVALID_STATE, Code(m_pStore->noop(3, 2)));
    EXPECT_EQ(RPS_INVALID_STATE, Code(m_pStore->noop(9, 9)));
    EXPECT_EQ(9u, LastSeqNum());
    // The next write or cut must pass the no-op's number.
    EXPECT_EQ(RPS_INVALID_STATE, Code(Write(9, 0, kSector)));
    EXPECT_FALSE(Write(10, 0, kSector).IsError());
    EXPECT_FALSE(m_pStore->createRP(11, 100, false, false).IsError());
}

TEST_F(VmStoreWriteTest, GetLastSeqNumWaitsForAWriteInProgress)
{
    ASSERT_FALSE(Write(1, 0, kSector).IsError());
    boost::shared_ptr<CRecoveryPoint> pActive = m_pStore->GetActiveRp();
    CDisk* pDisk = m_pStore->GetDisk(kDiskA);
    ASSERT_TRUE(pActive && pDisk);

    // Hold cluster 0 of the active RP: the next write into it waits for it
    // while it is admitted.
    CClusterCache* pCache = m_Env.Owner.GetClusterCache();
    boost::shared_ptr<CCluster> pCluster;
    ASSERT_TRUE(pCache->Get(pActive.get(), pDisk, 0, CClusterCache::MODE_EXCLUSIVE, &pCluster).Ok());
    uint64_t waitsBefore = pCache->GetNodeWaits();

    std::atomic<bool> writeDone{false};
    std::thread writer([&] {
        EXPECT_FALSE(Write(2, kSector, kSector).IsError());
        writeDone = true;
    });
    ASSERT_TRUE(WaitFor([&] { return pCache->GetNodeWaits() > waitsBefore; }));
    EXPECT_FALSE(writeDone.load());

    std::atomic<uint64_t> seen{0};
    std::atomic<bool> asking{false};
    std::thread reader([&] {
        asking = true;
        seen = LastSeqNum();
    });
    ASSERT_TRUE(WaitFor([&] { return asking.load(); }));
    ASSERT_TRUE(pCache->Release(pCluster).Ok());
    writer.join();
    reader.join();
    // Had it not waited for the admitted write, it would have seen 1.
    EXPECT_EQ(2u, seen.load());
}

TEST_F(VmStoreWriteTest, CloseWaitsForAWriteInProgress)
{
    ASSERT_FALSE(Write(1, 0, kSector).IsError());
    boost::shared_ptr<CRecoveryPoint> pActive = m_pStore->GetActiveRp();
    CClusterCache* pCache = m_Env.Owner.GetClusterCache();
    boost::shared_ptr<CCluster> pCluster;
    ASSERT_TRUE(pCache->Get(pActive.get(), m_pStore->GetDisk(kDiskA), 0, CClusterCache::MODE_EXCLUSIVE, &pCluster)
                    .Ok());
    uint64_t waitsBefore = pCache->GetNodeWaits();
    std::thread writer([&] { EXPECT_FALSE(Write(2, kSector, kSector).IsError()); });
    ASSERT_TRUE(WaitFor([&] { return pCache->GetNodeWaits() > waitsBefore; }));

    // Close traces its wait at level 3.
    ScopedConfig config("[EventManager]\nRpStoreDebugLevel = 3\n");
    CLogger::Get()->RefreshLogLevels();
    LogCapture log;
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        EXPECT_TRUE(m_pStore->Close().Ok());
        closed = true;
    });
    ASSERT_TRUE(WaitFor([&] { return log.Contains("Waiting for Writers [1], Readers [0], Busy [0]"); }));
    EXPECT_FALSE(closed.load());
    EXPECT_TRUE(m_pStore->IsOpen());
    ASSERT_TRUE(pCache->Release(pCluster).Ok());
    pCluster.reset();
    writer.join();
    closer.join();
    EXPECT_TRUE(closed.load());
    EXPECT_FALSE(m_pStore->IsOpen());
    config.Write("");
    CLogger::Get()->RefreshLogLevels();
}

TEST_F(VmStoreWriteTest, FailedCommitDropsTheActiveRpButNotTheStore)
{
    ASSERT_FALSE(Write(1, 0, kSector).IsError());
    ASSERT_FALSE(m_pStore->createRP(2, 1000, false, false).IsError());
    ASSERT_FALSE(Write(3, 0, 8 * kSector).IsError());
    ASSERT_FALSE(Write(4, 1172 * kSector, kSector).IsError());

    // Every journal write fails: the commit cannot save or end the RP.
    CLmFaultInjector::Arm(LMFOP_WRITE, EIO, 1, 0, "Journal.");
    EXPECT_FALSE(m_pStore->Checkpoint(true).Ok());
    CLmFaultInjector::DisarmAll();

    EXPECT_FALSE(m_pStore->GetActiveRp());
    EXPECT_EQ(2u, LastSeqNum());
    EXPECT_TRUE(m_pStore->IsOk());
    EXPECT_FALSE(m_pStore->HasWriteFailed());
    // The caller resumes behind the committed chain.
    EXPECT_FALSE(Write(3, 0, kSector).IsError());
    EXPECT_FALSE(m_pStore->createRP(5, 1100, false, false).IsError());
    boost::shared_ptr<CRecoveryPoint> pRp = m_pStore->GetRp(5);
    ASSERT_TRUE(pRp);
    EXPECT_EQ(2u, pRp->GetPrevSeqNum());

    std::vector<uint8_t> data(8 * kSector, 0xEE);
    ASSERT_TRUE(m_pStore->Read(5, 0, kDiskA, 0, data.data(), 8 * kSector).Ok());
    for (uint32_t i = 0; i < kSector; ++i)
        ASSERT_EQ(3, data[i]);
    for (uint32_t i = kSector; i < 8 * kSector; ++i)
        ASSERT_EQ(0xEE, data[i]);

    // The same store, reopened, holds the same chain.
    ASSERT_TRUE(m_pStore->Close().Ok());
    boost::shared_ptr<CVmRpStore> pStore = m_Env.NewStore();
    ASSERT_TRUE(pStore->Open().Ok());
    EXPECT_EQ(5u, pStore->GetLastSeqNum());
    EXPECT_TRUE(pStore->GetRp(2) && pStore->GetRp(5));
}

TEST_F(VmStoreWriteTest, FailedRpWriteDropsTheActiveRpUntilTheWriterResumes)
{
    ASSERT_FALSE(Write(1, 0, kSector).IsError());
    ASSERT_FALSE(m_pStore->createRP(2, 1000, false, false).IsError());
    ASSERT_FALSE(m_pStore->noop(3, 3).IsError());
    ASSERT_TRUE(m_pStore->Checkpoint(true).Ok());

    // The cache's writer saves the new cluster in the background; its
    // failure is latched on the RP, and the next write into it fails.
    CLmFaultInjector::Arm(LMFOP_WRITE, EIO, 1, 0, "Journal.");
    ASSERT_FALSE(Write(4, 0, kSector).IsError());
    boost::shared_ptr<CRecoveryPoint> pActive = m_pStore->GetActiveRp();
    ASSERT_TRUE(pActive);
    ASSERT_TRUE(WaitFor([&] { return pActive->HasWriteError(); }));
    CLmFaultInjector::DisarmAll();

    EXPECT_TRUE(Write(5, 0, kSector).IsError());
    // The store stays usable; the active RP, checkpointed part included,
    // is gone.
    EXPECT_TRUE(m_pStore->IsOk());
    EXPECT_EQ(static_cast<uint32_t>(CVmRpStoreDb::DB_STATE_OK), m_pStore->GetDb()->GetState());
    EXPECT_FALSE(m_pStore->GetActiveRp());
    EXPECT_TRUE(pActive->IsDeleted());
    // Nothing more is taken until the writer asks where to resume: what it
    // sends next would follow writes the store no longer holds.
    EXPECT_TRUE(m_pStore->NeedsResync());
    EXPECT_EQ(RPS_INVALID_STATE, Code(m_pStore->noop(10, 10)));
    EXPECT_EQ(RPS_INVALID_STATE, Code(Write(6, 0, kSector)));
    EXPECT_EQ(RPS_INVALID_STATE, Code(m_pStore->createRP(7, 1100, false, false)));
    // Back at the end of the committed chain, checkpointed no-op included.
    EXPECT_EQ(2u, LastSeqNum());
    EXPECT_FALSE(m_pStore->NeedsResync());

    // The stream resumes there without a reopen.
    std::vector<uint8_t> data(kSector, 0x6A);
    ASSERT_FALSE(m_pStore->write(kDiskA, 3, kSector, kSector, data.data()).IsError());
    ASSERT_FALSE(m_pStore->createRP(4, 1100, false, false).IsError());
    std::vector<uint8_t> back(kSector);
    ASSERT_TRUE(m_pStore->Read(4, 0, kDiskA, kSector, back.data(), kSector).Ok());
    EXPECT_TRUE(back == data);

    // The dropped RP is gone on disk too; both cuts are there.
    ASSERT_TRUE(m_pStore->Close().Ok());
    boost::shared_ptr<CVmRpStore> pStore = m_Env.NewStore();
    ASSERT_TRUE(pStore->Open().Ok());
    EXPECT_FALSE(pStore->GetActiveRp());
    EXPECT_EQ(4u, pStore->GetLastSeqNum());
    EXPECT_TRUE(pStore->GetRp(2) && pStore->GetRp(4));
    ASSERT_TRUE(pStore->Read(4, 0, kDiskA, kSector, back.data(), kSector).Ok());
    EXPECT_TRUE(back == data);
}

TEST_F(VmStoreWriteTest, ClosedStoreRefusesTheWriteSide)
{
    ASSERT_TRUE(m_pStore->Close().Ok());
    EXPECT_EQ(RPS_NOT_OPEN, Code(Write(1, 0, kSector)));
    EXPECT_EQ(RPS_NOT_OPEN, Code(m_pStore->createRP(1, 1000, false, false)));
    EXPECT_EQ(RPS_NOT_OPEN, m_pStore->Checkpoint(true).GetCode());
    EXPECT_EQ(0u, LastSeqNum());
}

}  // namespace
