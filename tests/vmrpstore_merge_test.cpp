// Background merging with recovery points dated in the past: which RPs are
// merged into which coarser RP, what the merged RPs carry, that reads as of
// every surviving RP are what the model says before and after, that the
// merged RPs' journal space is given back, stop requests, refusals while the
// store is busy, failures on a higher level, every place that offers a
// merge, and merges of several VM stores side by side on one pool.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <list>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ZOZ/Platform/KxClock.h"
#include "ZOZ/Platform/LmFile.h"
#include "ZOZ/RpStore/VmRpStore.h"
#include "support/RetentionFixture.h"
#include "support/TestSupport.h"
#include "support/VmStoreFixture.h"

using namespace rpstest;

namespace {

const uint32_t kSector = 512;
const uint32_t kCluster = 524288;
const uint32_t kDiskBytes = 2 * kCluster;
const char* const kVmOther = "0F0E0D0C-0B0A-4909-8807-060504030201";

// Level 0 keeps RPs for 600 seconds and cuts them every 60; level 1 takes
// them in RPs of 900 seconds.
std::map<int32_t, int32_t> TwoLevels()
{
    return {{600, 60}, {3600, 900}};
}

// Cuts `count` RPs, each after a few random writes, one a minute from
// `firstTime` on. Each RP's first write covers the start of cluster 0 of
// disk A, so that every RP holds that cluster. The 1-based indexes in
// `consistent` and `snapped` (counted from the first RP of this call) get
// those flags. Returns the SeqNums.
std::vector<uint64_t> CutMinutes(RetentionFeeder* pFeeder, uint32_t count, uint64_t firstTime,
                                 const std::vector<uint32_t>& consistent = {},
                                 const std::vector<uint32_t>& snapped = {}, uint32_t writes = 4)
{
    std::vector<uint64_t> seqNums;
    for (uint32_t i = 1; i <= count; ++i) {
        if (!pFeeder->Write(kDiskA, 0, 4096) || !pFeeder->Scatter(writes, kDiskBytes, 96))
            return seqNums;
        bool isConsistent = std::find(consistent.begin(), consistent.end(), i) != consistent.end();
        bool isSnapped = std::find(snapped.begin(), snapped.end(), i) != snapped.end();
        seqNums.push_back(pFeeder->Cut(firstTime + 60ull * (i - 1), isConsistent, isSnapped));
    }
    return seqNums;
}

size_t LevelCount(CVmRpStore* pStore, unsigned level)
{
    size_t count = 0;
    std::list<CVmRpStore::RP> list;
    EXPECT_TRUE(pStore->GetRpList(&list).Ok());
    for (const CVmRpStore::RP& rp : list) {
        if (pStore->GetRp(level, rp.SeqNum))
            ++count;
    }
    return count;
}

// Whether some captured line carries both texts (a VM id and a message).
bool LineWith(const LogCapture& log, const std::string& first, const std::string& second)
{
    for (const std::string& line : log.Lines()) {
        if (line.find(first) != std::string::npos && line.find(second) != std::string::npos)
            return true;
    }
    return false;
}

std::string MergingLine(CVmRpStore* pStore, uint64_t seqNum)
{
    return "Merging Rp [" + std::to_string(pStore->GetRp(seqNum)->GetId()) + "]";
}

class MergeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Small journal files, so that merged RPs give whole files back;
        // milestone lines for the checks of what a merge did.
        m_Config.Write("[EventManager]\nRpStoreDebugLevel = 2\n[ZOZ]\nRpStoreJournalMaxFileSizeMB = 1\n");
        CLogger::Get()->RefreshLogLevels();
        ASSERT_TRUE(UseProcessLocks());
        ASSERT_TRUE(m_Env.Owner.Ok());
        m_pStore = m_Env.NewStore();
        ASSERT_TRUE(m_pStore->Create().Ok());
        ASSERT_FALSE(m_pStore->setMergeRules(TwoLevels()).IsError());
        m_Now = KxWallClockSeconds();
        m_Old = m_Now - 100000;
    }

    void TearDown() override
    {
        m_Config.Write("");
        CLogger::Get()->RefreshLogLevels();
    }

    // Merging switched on; returns once the merge it scheduled has ended.
    void MergeNow(CVmRpStore* pStore)
    {
        ASSERT_FALSE(pStore->enableRPMerging(true).IsError());
        ASSERT_TRUE(WaitFor([&] { return !pStore->isMergeRunning(); }));
    }

    ScopedConfig m_Config;
    VmStoreEnv m_Env;
    boost::shared_ptr<CVmRpStore> m_pStore;
    VmStoreModel m_Model;
    uint64_t m_Now = 0;
    uint64_t m_Old = 0;
};

// 38 RPs a minute apart, long past, then three young ones. The first 15 add
// up to 900 seconds; RP 18 is consistent and ends the second group early;
// RPs 19 to 33 make the third; RPs 34 to 38 are old but add up to only 300
// seconds; the young ones are within level 0's age.
TEST_F(MergeTest, OldRpsMergeIntoCoarserRpsAsTheModelSays)
{
    RetentionFeeder feeder(m_pStore, &m_Model, 20250101);
    std::vector<uint64_t> rps = CutMinutes(&feeder, 38, m_Old, {18}, {15}, 8);
    ASSERT_EQ(38u, rps.size());
    for (uint64_t age : {90, 60, 30}) {
        ASSERT_TRUE(feeder.Scatter(3, kDiskBytes, 64));
        rps.push_back(feeder.Cut(m_Now - age));
    }
    ExpectReadsMatchModel(m_pStore.get(), m_Model, kDiskBytes);

    CJournal* pLevel0 = m_pStore->GetLevelJournal(0);
    uint64_t level0Before = pLevel0->GetSize();
    uint64_t firstFileBefore = pLevel0->GetFirstFileId();
    std::vector<uint64_t> idsBefore;
    for (uint64_t seqNum : rps)
        idsBefore.push_back(m_pStore->GetRp(seqNum)->GetId());

    LogCapture log;
    MergeNow(m_pStore.get());
    EXPECT_EQ(2u, log.Count("Elevated [15] RPs from level [0] Interval [900] to level [1] Interval [900]"))
        << log.Dump();
    EXPECT_EQ(1u, log.Count("Elevated [3] RPs from level [0] Interval [180] to level [1] Interval [900]"));
    EXPECT_EQ(3u, log.Count("Elevated ["));
    EXPECT_GE(m_pStore->GetLastMergeTime(), m_Now);

    // The chain: three merged RPs on level 1, then what stays on level 0.
    std::vector<uint64_t> expected = {rps[14], rps[17], rps[32]};
    for (size_t i = 33; i < rps.size(); ++i)
        expected.push_back(rps[i]);
    EXPECT_EQ(expected, ChainSeqNums(m_pStore.get()));
    EXPECT_EQ(3u, LevelCount(m_pStore.get(), 1));

    struct Merged {
        uint64_t seqNum, prevSeqNum, time, interval;
        bool consistent;
    } merged[] = {
        {rps[14], 0, m_Old + 14 * 60, 900, false},
        {rps[17], rps[14], m_Old + 17 * 60, 180, true},
        {rps[32], rps[17], m_Old + 32 * 60, 900, false},
    };
    for (const Merged& m : merged) {
        SCOPED_TRACE("merged RP " + std::to_string(m.seqNum));
        boost::shared_ptr<CRecoveryPoint> pRp = m_pStore->GetRp(1, m.seqNum);
        ASSERT_TRUE(pRp);
        EXPECT_EQ(m.prevSeqNum, pRp->GetPrevSeqNum());
        EXPECT_EQ(m.time, pRp->GetTime());
        EXPECT_EQ(m.interval, pRp->GetInterval());
        EXPECT_EQ(m.consistent, pRp->IsConsistent());
        // The group's newest RP of the first group was a snap point; the
        // merged RP is none.
        EXPECT_FALSE(pRp->IsSnapPoint());
        EXPECT_TRUE(pRp->IsCommitted());
        EXPECT_GT(pRp->GetId(), idsBefore.back());
    }
    // The chain goes on unbroken into level 0.
    EXPECT_EQ(rps[32], m_pStore->GetRp(0, rps[33])->GetPrevSeqNum());
    // Old but short, and young: untouched.
    for (size_t i = 33; i < rps.size(); ++i)
        EXPECT_EQ(idsBefore[i], m_pStore->GetRp(0, rps[i])->GetId());
    CVmRpStore::SpaceUsage usage;
    ASSERT_TRUE(m_pStore->GetSpaceUsage(&usage).Ok());
    EXPECT_EQ(0u, usage.NumSnapRps);

    // Level 0 gave the merged RPs' files back; level 1 holds their data.
    EXPECT_LT(pLevel0->GetSize(), level0Before / 2);
    EXPECT_GT(pLevel0->GetFirstFileId(), firstFileBefore);
    EXPECT_GT(m_pStore->GetLevelJournal(1)->GetSize(), 0u);

    for (size_t i = 0; i < 33; ++i) {
        if (i != 14 && i != 17 && i != 32)
            m_Model.ForgetRp(rps[i]);
    }
    ExpectReadsMatchModel(m_pStore.get(), m_Model, kDiskBytes);

    // The walk by getNextRp sees the same chain, and so does a reopened
    // store.
    std::vector<uint64_t> walked;
    CVmRpStore::RP rp;
    for (uint64_t at = 0; !m_pStore->getNextRp(at, &rp).IsError(); at = rp.SeqNum)
        walked.push_back(rp.SeqNum);
    EXPECT_EQ(expected, walked);
    ASSERT_TRUE(m_pStore->Close().Ok());
    boost::shared_ptr<CVmRpStore> pReopened = m_Env.NewStore();
    ASSERT_TRUE(pReopened->Open().Ok());
    EXPECT_EQ(expected, ChainSeqNums(pReopened.get()));
    ExpectReadsMatchModel(pReopened.get(), m_Model, kDiskBytes);
}

// A merge that runs while the active RP exists gives its merged RPs ids
// above the active RP's. Reopening meets them after the active RP and must
// keep the active RP's sequence numbers: the last accepted number, the
// refusal of numbers already taken and the active RP's data.
TEST_F(MergeTest, AReopenAfterAMergeKeepsTheActiveRpsSequenceNumbers)
{
    RetentionFeeder feeder(m_pStore, &m_Model, 20261218);
    // Fifteen RPs make one group, the newest RP included.
    std::vector<uint64_t> rps = CutMinutes(&feeder, 15, m_Old);
    ASSERT_EQ(15u, rps.size());
    // The active RP begins and is checkpointed before the merge, and takes
    // more writes and a checkpoint after it.
    ASSERT_TRUE(feeder.Scatter(4, kDiskBytes, 32));
    ASSERT_TRUE(m_pStore->Checkpoint(true).Ok());
    uint64_t activeId = m_pStore->GetActiveRp()->GetId();
    MergeNow(m_pStore.get());
    boost::shared_ptr<CRecoveryPoint> pMerged = m_pStore->GetRp(1, rps[14]);
    ASSERT_TRUE(pMerged);
    ASSERT_GT(pMerged->GetId(), activeId);
    ASSERT_TRUE(feeder.Scatter(4, kDiskBytes, 32));
    ASSERT_TRUE(m_pStore->Checkpoint(true).Ok());
    const uint64_t last = feeder.SeqNum();
    ASSERT_TRUE(m_pStore->Close().Ok());

    boost::shared_ptr<CVmRpStore> pReopened = m_Env.NewStore();
    ASSERT_TRUE(pReopened->Open().Ok());
    EXPECT_EQ(last, pReopened->GetLastSeqNum());
    std::vector<uint8_t> data(kSector, 1);
    EXPECT_EQ(RPS_INVALID_STATE, Code(pReopened->write(kDiskA, last, 0, kSector, data.data())));
    // A cut of the rolled-back active RP holds every write up to the last
    // checkpoint.
    ASSERT_FALSE(pReopened->createRP(last + 1, m_Now, false, false).IsError());
    m_Model.Cut(last + 1);
    for (size_t i = 0; i < 14; ++i)
        m_Model.ForgetRp(rps[i]);
    ExpectReadsMatchModel(pReopened.get(), m_Model, kDiskBytes);
    ASSERT_TRUE(pReopened->Close().Ok());
}

// A stop request is seen at the next RP the merge would add to a group: the
// group in hand is finished first, the rest stays, and the merge is due
// again at once.
TEST_F(MergeTest, AStopRequestEndsTheMergeAfterTheGroupInHand)
{
    RetentionFeeder feeder(m_pStore, &m_Model, 77);
    std::vector<uint64_t> rps = CutMinutes(&feeder, 38, m_Old, {18});
    ASSERT_EQ(38u, rps.size());

    LogCapture log;
    {
        // The second group is merged newest first: RP 18 is the first it
        // reads, and it waits at the held cluster.
        HeldCluster held(m_pStore.get(), rps[17], kDiskA, 0);
        ASSERT_TRUE(held.Ok());
        ASSERT_FALSE(m_pStore->enableRPMerging(true).IsError());
        ASSERT_TRUE(WaitFor([&] { return log.Contains(MergingLine(m_pStore.get(), rps[17])); })) << log.Dump();
        EXPECT_TRUE(m_pStore->isMergeRunning());

        // New rules wait for the merge to stop.
        std::atomic<bool> applied{false};
        std::thread rules([&] {
            EXPECT_FALSE(m_pStore->setMergeRules(TwoLevels()).IsError());
            applied = true;
        });
        ASSERT_TRUE(WaitFor([&] { return m_pStore->IsStopRequested(); }));
        EXPECT_FALSE(applied.load());
        held.Release();
        rules.join();
        EXPECT_TRUE(applied.load());
    }
    ASSERT_TRUE(WaitFor([&] { return !m_pStore->isMergeRunning(); }));
    EXPECT_EQ(1u, log.Count("Merge RP stopped, level [0], Status [" + CStatus(RPS_STOPPED).ToStr() + "]"))
        << log.Dump();
    EXPECT_FALSE(m_pStore->IsStopRequested());
    EXPECT_EQ(0u, m_pStore->GetLastMergeTime());

    std::vector<uint64_t> expected = {rps[14], rps[17]};
    for (size_t i = 18; i < rps.size(); ++i)
        expected.push_back(rps[i]);
    EXPECT_EQ(expected, ChainSeqNums(m_pStore.get()));
    for (size_t i = 0; i < 17; ++i) {
        if (i != 14)
            m_Model.ForgetRp(rps[i]);
    }
    ExpectReadsMatchModel(m_pStore.get(), m_Model, kDiskBytes);

    // Due again at once: the next offer merges the third group.
    log.Clear();
    MergeNow(m_pStore.get());
    EXPECT_EQ(1u, log.Count("Elevated [15] RPs from level [0]")) << log.Dump();
    expected = {rps[14], rps[17], rps[32]};
    for (size_t i = 33; i < rps.size(); ++i)
        expected.push_back(rps[i]);
    EXPECT_EQ(expected, ChainSeqNums(m_pStore.get()));
    for (size_t i = 18; i < 32; ++i)
        m_Model.ForgetRp(rps[i]);
    ExpectReadsMatchModel(m_pStore.get(), m_Model, kDiskBytes);
}

// Two VM stores on one owner: the merge of one waits at a held cluster while
// the other's merge runs to its end on the second pool thread.
TEST_F(MergeTest, MergesOfSeveralStoresRunSideBySideOnThePool)
{
    boost::shared_ptr<CVmRpStore> pOther = m_Env.NewStore(0, kVmOther);
    ASSERT_TRUE(pOther->Create().Ok());
    ASSERT_FALSE(pOther->setMergeRules(TwoLevels()).IsError());
    VmStoreModel otherModel;
    RetentionFeeder feeder(m_pStore, &m_Model, 1);
    RetentionFeeder otherFeeder(pOther, &otherModel, 2);
    std::vector<uint64_t> rps = CutMinutes(&feeder, 16, m_Old);
    std::vector<uint64_t> otherRps = CutMinutes(&otherFeeder, 31, m_Old);
    ASSERT_EQ(16u, rps.size());
    ASSERT_EQ(31u, otherRps.size());

    LogCapture log;
    HeldCluster held(m_pStore.get(), rps[14], kDiskA, 0);
    ASSERT_TRUE(held.Ok());
    ASSERT_FALSE(m_pStore->enableRPMerging(true).IsError());
    ASSERT_TRUE(WaitFor([&] { return LineWith(log, kVmId, MergingLine(m_pStore.get(), rps[14])); })) << log.Dump();

    ASSERT_FALSE(pOther->enableRPMerging(true).IsError());
    ASSERT_TRUE(WaitFor([&] { return !pOther->isMergeRunning(); }));
    EXPECT_TRUE(m_pStore->isMergeRunning());
    EXPECT_EQ(0u, LevelCount(m_pStore.get(), 1));
    EXPECT_EQ((std::vector<uint64_t>{otherRps[14], otherRps[29], otherRps[30]}), ChainSeqNums(pOther.get()));

    held.Release();
    ASSERT_TRUE(WaitFor([&] { return !m_pStore->isMergeRunning(); }));
    EXPECT_EQ((std::vector<uint64_t>{rps[14], rps[15]}), ChainSeqNums(m_pStore.get()));

    for (size_t i = 0; i < 14; ++i)
        m_Model.ForgetRp(rps[i]);
    for (size_t i = 0; i < 29; ++i) {
        if (i != 14)
            otherModel.ForgetRp(otherRps[i]);
    }
    ExpectReadsMatchModel(m_pStore.get(), m_Model, kDiskBytes);
    ExpectReadsMatchModel(pOther.get(), otherModel, kDiskBytes);
}

// With level 0's interval at 0 every offer is due. Merging switched on
// while a reader is open, and RPs cut meanwhile, schedule nothing; the last
// reader to close does. Then each RP cut offers a merge: the one that
// completes a group gets it merged.
TEST_F(MergeTest, TheLastReaderClosingAndEveryCutOfferAMerge)
{
    ASSERT_FALSE(m_pStore->setMergeRules({{600, 0}, {3600, 900}}).IsError());
    RetentionFeeder feeder(m_pStore, &m_Model, 5);
    std::vector<uint64_t> rps = CutMinutes(&feeder, 15, m_Old);
    ASSERT_EQ(15u, rps.size());

    {
        CVmRpStore::CReader reader(m_pStore);
        ASSERT_FALSE(m_pStore->enableRPMerging(true).IsError());
        EXPECT_FALSE(m_pStore->isMergeRunning());
        std::vector<uint64_t> more = CutMinutes(&feeder, 1, m_Old + 15 * 60);
        ASSERT_EQ(1u, more.size());
        rps.push_back(more[0]);
        EXPECT_FALSE(m_pStore->isMergeRunning());
        EXPECT_EQ(0u, LevelCount(m_pStore.get(), 1));
    }
    ASSERT_TRUE(WaitFor([&] { return LevelCount(m_pStore.get(), 1) == 1; }));
    ASSERT_TRUE(WaitFor([&] { return !m_pStore->isMergeRunning(); }));

    // RP 16 and 13 more make 14 minutes: each cut offers a merge, none has a
    // full group.
    std::vector<uint64_t> more = CutMinutes(&feeder, 13, m_Old + 16 * 60);
    ASSERT_EQ(13u, more.size());
    rps.insert(rps.end(), more.begin(), more.end());
    ASSERT_TRUE(WaitFor([&] { return !m_pStore->isMergeRunning(); }));
    EXPECT_EQ(1u, LevelCount(m_pStore.get(), 1));
    more = CutMinutes(&feeder, 1, m_Old + 29 * 60);
    ASSERT_EQ(1u, more.size());
    rps.push_back(more[0]);
    ASSERT_TRUE(WaitFor([&] { return LevelCount(m_pStore.get(), 1) == 2; }));
    ASSERT_TRUE(WaitFor([&] { return !m_pStore->isMergeRunning(); }));
    EXPECT_EQ((std::vector<uint64_t>{rps[14], rps[29]}), ChainSeqNums(m_pStore.get()));

    for (size_t i = 0; i < 29; ++i) {
        if (i != 14)
            m_Model.ForgetRp(rps[i]);
    }
    ExpectReadsMatchModel(m_pStore.get(), m_Model, kDiskBytes);
}

// Refusals: a merge does not start while a maintenance call runs (the
// scheduled one gives up and nothing is merged), nor without a level to
// merge into, nor on a closed store, nor beside another merge.
TEST_F(MergeTest, MergesAreRefusedWhileBusyWithoutLevelsAndWhenClosed)
{
    RetentionFeeder feeder(m_pStore, &m_Model, 9);
    std::vector<uint64_t> rps = CutMinutes(&feeder, 16, m_Old);
    ASSERT_EQ(16u, rps.size());

    // A prune that deletes RP 1 waits at its held cluster, counted as busy.
    LogCapture log;
    HeldCluster held(m_pStore.get(), rps[0], kDiskA, 0);
    ASSERT_TRUE(held.Ok());
    uint64_t waits = m_pStore->GetClusterCache()->GetNodeWaits();
    std::thread snaps([&] { EXPECT_FALSE(m_pStore->pruneChanges(rps[0]).IsError()); });
    ASSERT_TRUE(WaitFor([&] { return m_pStore->GetClusterCache()->GetNodeWaits() > waits; }));
    EXPECT_EQ(RPS_BUSY, m_pStore->Merge().GetCode());
    ASSERT_FALSE(m_pStore->enableRPMerging(true).IsError());
    ASSERT_TRUE(WaitFor([&] { return !m_pStore->isMergeRunning(); }));
    EXPECT_TRUE(log.Contains("Cannot merge RPs. Readers [0], Busy [1].")) << log.Dump();
    held.Release();
    snaps.join();
    EXPECT_EQ(0u, LevelCount(m_pStore.get(), 1));
    m_Model.DropUpTo(rps[0]);

    // Run on the caller's thread once nothing else is active.
    ASSERT_FALSE(m_pStore->enableRPMerging(false).IsError());
    EXPECT_TRUE(m_pStore->Merge().Ok());
    EXPECT_EQ((std::vector<uint64_t>{rps[15]}), ChainSeqNums(m_pStore.get()));
    EXPECT_EQ(rps[0], m_pStore->GetRp(1, rps[15])->GetPrevSeqNum());
    for (size_t i = 1; i < 15; ++i)
        m_Model.ForgetRp(rps[i]);
    ExpectReadsMatchModel(m_pStore.get(), m_Model, kDiskBytes);

    ASSERT_FALSE(m_pStore->setMergeRules({{600, 60}}).IsError());
    log.Clear();
    EXPECT_EQ(RPS_NO_LEVELS, m_pStore->Merge().GetCode());
    EXPECT_TRUE(log.Contains("No additional levels defined for RPs to merge."));
    ASSERT_TRUE(m_pStore->Close().Ok());
    EXPECT_EQ(RPS_NOT_OPEN, m_pStore->Merge().GetCode());
    EXPECT_FALSE(m_pStore->isMergeRunning());
}

// A merge that fails on level 1 keeps what it merged on level 0 and is due
// again at once; the group it could not merge stays as it was.
TEST_F(MergeTest, AFailureOnAHigherLevelKeepsTheLowerLevelsMerges)
{
    ASSERT_FALSE(m_pStore->setMergeRules({{600, 60}, {3600, 900}, {7200, 1800}}).IsError());
    RetentionFeeder feeder(m_pStore, &m_Model, 13);
    // The consistent RP 15 ends its group and makes the merged RP consistent,
    // which closes a group of one on level 1.
    std::vector<uint64_t> rps = CutMinutes(&feeder, 16, m_Old, {15});
    ASSERT_EQ(16u, rps.size());

    LogCapture log;
    CLmFaultInjector::Arm(LMFOP_WRITE, EIO, 1, 0, "Level_02");
    MergeNow(m_pStore.get());
    CLmFaultInjector::DisarmAll();
    EXPECT_TRUE(log.Contains("Failed to elevate RPs of level [1] to level [2]")) << log.Dump();
    EXPECT_TRUE(log.Contains("Merge RP stopped, level [1]"));
    EXPECT_EQ(0u, m_pStore->GetLastMergeTime());

    EXPECT_EQ((std::vector<uint64_t>{rps[14], rps[15]}), ChainSeqNums(m_pStore.get()));
    ASSERT_TRUE(m_pStore->GetRp(1, rps[14]));
    EXPECT_TRUE(m_pStore->GetRp(1, rps[14])->IsConsistent());
    EXPECT_EQ(0u, LevelCount(m_pStore.get(), 2));
    for (size_t i = 0; i < 14; ++i)
        m_Model.ForgetRp(rps[i]);
    ExpectReadsMatchModel(m_pStore.get(), m_Model, kDiskBytes);
}

}  // namespace

namespace {

// The administration pass of a store offers every registered VM store a
// merge: one refused while a prune ran is merged at the next pass.
TEST(MergeOffers, TheAdministrationPassOffersTheMergeThatWasRefused)
{
    RetentionStoreEnv env;
    ASSERT_TRUE(env.Ok());
    boost::shared_ptr<CVmRpStore> pVm;
    ASSERT_EQ(0u, env.OpenVm(kVmId, &pVm));
    ASSERT_FALSE(pVm->setMergeRules(TwoLevels()).IsError());
    VmStoreModel model;
    RetentionFeeder feeder(pVm, &model, 21);
    std::vector<uint64_t> rps = CutMinutes(&feeder, 16, KxWallClockSeconds() - 100000);
    ASSERT_EQ(16u, rps.size());

    {
        HeldCluster held(pVm.get(), rps[0], kDiskA, 0);
        ASSERT_TRUE(held.Ok());
        uint64_t waits = env.Cache.GetNodeWaits();
        std::thread snaps([&] { EXPECT_FALSE(pVm->pruneChanges(rps[0]).IsError()); });
        ASSERT_TRUE(WaitFor([&] { return env.Cache.GetNodeWaits() > waits; }));
        ASSERT_FALSE(pVm->enableRPMerging(true).IsError());
        ASSERT_TRUE(WaitFor([&] { return !pVm->isMergeRunning(); }));
        held.Release();
        snaps.join();
    }
    model.DropUpTo(rps[0]);
    EXPECT_EQ(15u, ChainSeqNums(pVm.get()).size());
    EXPECT_EQ(0u, pVm->GetLastMergeTime());

    EXPECT_TRUE(env.pStore->AdminCheck().Ok());
    ASSERT_TRUE(WaitFor([&] { return ChainSeqNums(pVm.get()).size() == 1; }));
    ASSERT_TRUE(WaitFor([&] { return !pVm->isMergeRunning(); }));
    EXPECT_TRUE(pVm->GetRp(1, rps[15]));
    for (size_t i = 1; i < 15; ++i)
        model.ForgetRp(rps[i]);
    ExpectReadsMatchModel(pVm.get(), model, kDiskBytes);
    EXPECT_FALSE(env.pStore->CloseVmRpStore(pVm).IsError());
}

}  // namespace
