// Snap lists, deletion and pruning: what each call leaves of a chain with
// snap points (in memory and after reopening), pruning with its refusals and
// its VM configurations, the timed admission beside a running merge, a
// failed un-snapping, and the end of a chain whose every RP was deleted.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "ZOZ/Platform/KxClock.h"
#include "ZOZ/Platform/SQLite3.h"
#include "ZOZ/RpStore/VmRpStore.h"
#include "support/RetentionFixture.h"
#include "support/TestSupport.h"
#include "support/VmStoreFixture.h"

using namespace rpstest;

namespace {

const uint32_t kSector = 512;

struct ChainState {
    std::vector<uint64_t> Rps;
    std::vector<uint64_t> Snaps;
};

ChainState StateOf(CVmRpStore* pStore)
{
    ChainState state;
    std::list<CVmRpStore::RP> list;
    EXPECT_TRUE(pStore->GetRpList(&list).Ok());
    for (const CVmRpStore::RP& rp : list) {
        state.Rps.push_back(rp.SeqNum);
        if (rp.IsSnap)
            state.Snaps.push_back(rp.SeqNum);
    }
    return state;
}

// One sector written just before each RP marker; RP seqNum gets Time 1000 +
// seqNum. `snaps` are snap points.
void CutChain(CVmRpStore* pStore, const std::vector<uint64_t>& seqNums, const std::vector<uint64_t>& snaps)
{
    std::vector<uint8_t> data(kSector, 0x5A);
    for (uint64_t seqNum : seqNums) {
        data[0] = static_cast<uint8_t>(seqNum);
        ASSERT_FALSE(pStore->write(kDiskA, seqNum - 5, seqNum * kSector, kSector, data.data()).IsError());
        bool snapped = std::find(snaps.begin(), snaps.end(), seqNum) != snaps.end();
        ASSERT_FALSE(pStore->createRP(seqNum, static_cast<int64_t>(1000 + seqNum), false, snapped).IsError());
    }
}

// The configuration stored at exactly seqNum is still there (one byte, the
// SeqNum).
bool HasConfig(CVmRpStore* pStore, uint64_t seqNum)
{
    std::vector<char> config;
    CLmError error = pStore->getVmConfig(seqNum, &config);
    return !error.IsError() && config.size() == 1 && static_cast<uint8_t>(config[0]) == seqNum;
}

// The chain S10 (snap), A20, B30, S40 (snap), C50, with VM configurations
// stored at 10, 20, 30 and 40 and an active RP receiving writes at 55: what
// each call leaves, in memory and after the store is reopened.
TEST(RetentionSnapLists, WhatEachCallLeavesOfTheChain)
{
    struct Case {
        const char* name;
        std::function<CLmError(CVmRpStore*)> call;
        std::vector<uint64_t> remaining;
        std::vector<uint64_t> snaps;
        std::vector<uint64_t> configs;
        const char* logged;
    } cases[] = {
        {"setSnapList 40", [](CVmRpStore* s) { return s->setSnapList({40}); }, {40, 50}, {40}, {10, 20, 30, 40}, ""},
        {"setSnapList 10", [](CVmRpStore* s) { return s->setSnapList({10}); }, {10, 20, 30, 40, 50}, {10},
         {10, 20, 30, 40}, "Converted Snap Rp [40] to a non snap one"},
        // The oldest wanted SeqNum is no snap point: everything from it on stays.
        {"setSnapList 30", [](CVmRpStore* s) { return s->setSnapList({30}); }, {30, 40, 50}, {}, {10, 20, 30, 40},
         "Converted Snap Rp [40] to a non snap one"},
        {"setSnapList none", [](CVmRpStore* s) { return s->setSnapList({}); }, {}, {}, {10, 20, 30, 40}, ""},
        {"snapDeleted 40", [](CVmRpStore* s) { return s->snapDeleted(40); }, {10, 20, 30, 40, 50}, {10},
         {10, 20, 30, 40}, "RP with SeqNum [40] marked as non-snap"},
        {"snapDeleted 10", [](CVmRpStore* s) { return s->snapDeleted(10); }, {40, 50}, {40}, {10, 20, 30, 40}, ""},
        {"snapDeleted 20", [](CVmRpStore* s) { return s->snapDeleted(20); }, {10, 20, 30, 40, 50}, {10, 40},
         {10, 20, 30, 40}, "Cannot find Snap Rp with SeqNum [20]"},
        {"snapDeleted 30 through", [](CVmRpStore* s) { return s->snapDeleted(30, true); }, {40, 50}, {40},
         {10, 20, 30, 40}, ""},
        {"pruneChanges 30", [](CVmRpStore* s) { return s->pruneChanges(30); }, {40, 50}, {40}, {40},
         "Pruning changes from low SeqNum [10] to high SeqNum[30], NextSeqNum [40]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(UseProcessLocks());
        VmStoreEnv env;
        ASSERT_TRUE(env.Owner.Ok());
        boost::shared_ptr<CVmRpStore> pStore = env.NewStore();
        ASSERT_TRUE(pStore->Create().Ok());
        CutChain(pStore.get(), {10, 20, 30, 40, 50}, {10, 40});
        for (uint64_t seqNum : {10, 20, 30, 40}) {
            char byte = static_cast<char>(seqNum);
            ASSERT_FALSE(pStore->addVmConfig(seqNum, 1, &byte).IsError());
        }
        std::vector<uint8_t> data(kSector, 1);
        ASSERT_FALSE(pStore->write(kDiskA, 55, 0, kSector, data.data()).IsError());

        LogCapture log;
        EXPECT_FALSE(c.call(pStore.get()).IsError());
        if (*c.logged) {
            EXPECT_TRUE(log.Contains(c.logged)) << log.Dump();
        }

        for (int pass = 0; pass < 2; ++pass) {
            SCOPED_TRACE(pass == 0 ? "in memory" : "reopened");
            ChainState state = StateOf(pStore.get());
            EXPECT_EQ(c.remaining, state.Rps);
            EXPECT_EQ(c.snaps, state.Snaps);
            if (!c.remaining.empty()) {
                // The chain begins where the deleted RPs ended.
                uint64_t prev = c.remaining.front() == 10 ? 0 : c.remaining.front() - 10;
                EXPECT_EQ(prev, pStore->GetOldestRp()->GetPrevSeqNum());
            }
            for (uint64_t seqNum : {10, 20, 30, 40}) {
                bool kept = std::find(c.configs.begin(), c.configs.end(), seqNum) != c.configs.end();
                EXPECT_EQ(kept, HasConfig(pStore.get(), seqNum)) << "configuration " << seqNum;
            }
            // The active RP is never touched.
            EXPECT_EQ(55u, pStore->GetLastSeqNum());
            if (pass == 0) {
                ASSERT_TRUE(pStore->GetActiveRp());
                ASSERT_TRUE(pStore->Checkpoint(true).Ok());
                ASSERT_TRUE(pStore->Close().Ok());
                pStore = env.NewStore();
                ASSERT_TRUE(pStore->Open().Ok());
            }
        }
        // The next RP follows the last committed one, deleted or not.
        ASSERT_FALSE(pStore->createRP(60, 1060, false, false).IsError());
        EXPECT_EQ(50u, pStore->GetRp(60)->GetPrevSeqNum());
    }
}

// Pruning deletes from the oldest RP, snap points included, up to the given
// RP; it refuses a reader, an unknown SeqNum and the newest RP, and leaves
// the chain as it was when it refuses.
TEST(RetentionPrune, PrunesFromTheOldEndAndRefusesWithoutTouchingTheChain)
{
    ASSERT_TRUE(UseProcessLocks());
    VmStoreEnv env;
    ASSERT_TRUE(env.Owner.Ok());
    boost::shared_ptr<CVmRpStore> pStore = env.NewStore();
    EXPECT_EQ(RPS_NOT_OPEN, pStore->PruneRps(10).GetCode());
    EXPECT_EQ(RPS_NOT_OPEN, Code(pStore->pruneChanges(10)));
    EXPECT_EQ(RPS_NOT_OPEN, pStore->PruneVMconfigs(10).GetCode());
    ASSERT_TRUE(pStore->Create().Ok());
    EXPECT_EQ(RPS_NOT_FOUND, pStore->PruneRps(10).GetCode());
    CutChain(pStore.get(), {10, 20, 30, 40, 50}, {10, 40});
    for (uint64_t seqNum : {10, 20, 30, 40}) {
        char byte = static_cast<char>(seqNum);
        ASSERT_FALSE(pStore->addVmConfig(seqNum, 1, &byte).IsError());
    }
    const std::vector<uint64_t> all = {10, 20, 30, 40, 50};

    {
        // A reader is refused at once, RPs and configurations alike.
        CVmRpStore::CReader reader(pStore);
        LogCapture log;
        EXPECT_EQ(RPS_BUSY, Code(pStore->pruneChanges(30)));
        EXPECT_TRUE(log.Contains("Failed to prune RP(s)/VMConfig(s) upto SeqNum [30]")) << log.Dump();
        EXPECT_EQ(all, StateOf(pStore.get()).Rps);
        EXPECT_TRUE(HasConfig(pStore.get(), 10));
    }
    // The newest RP stays: the next one continues the chain after it.
    EXPECT_EQ(RPS_INVALID, pStore->PruneRps(50).GetCode());
    EXPECT_EQ(RPS_NOT_FOUND, pStore->PruneRps(35).GetCode());
    EXPECT_EQ(all, StateOf(pStore.get()).Rps);

    ASSERT_TRUE(pStore->PruneRps(20).Ok());
    ChainState state = StateOf(pStore.get());
    EXPECT_EQ((std::vector<uint64_t>{30, 40, 50}), state.Rps);
    EXPECT_EQ((std::vector<uint64_t>{40}), state.Snaps);
    EXPECT_EQ(20u, pStore->GetOldestRp()->GetPrevSeqNum());
    EXPECT_TRUE(HasConfig(pStore.get(), 10));  // PruneRps alone leaves them

    // The configurations at or below the SeqNum go, the next one stays.
    ASSERT_TRUE(pStore->PruneVMconfigs(10).Ok());
    EXPECT_FALSE(HasConfig(pStore.get(), 10));
    EXPECT_TRUE(HasConfig(pStore.get(), 20));
    std::vector<char> config;
    EXPECT_EQ(RPS_NO_MORE, Code(pStore->getVmConfig(15, &config)));

    // Reads stay relative to the new oldest RP; what the pruned RPs held is
    // gone.
    std::vector<uint8_t> sector(kSector, 0xEE);
    ASSERT_TRUE(pStore->Read(50, 0, kDiskA, 30 * kSector, sector.data(), kSector).Ok());
    EXPECT_EQ(30, sector[0]);
    sector.assign(kSector, 0xEE);
    ASSERT_TRUE(pStore->Read(50, 0, kDiskA, 10 * kSector, sector.data(), kSector).Ok());
    EXPECT_EQ(0xEE, sector[0]);

    ASSERT_TRUE(pStore->Close().Ok());
    pStore = env.NewStore();
    ASSERT_TRUE(pStore->Open().Ok());
    EXPECT_EQ((std::vector<uint64_t>{30, 40, 50}), StateOf(pStore.get()).Rps);
    EXPECT_FALSE(pStore->GetRp(10));
}

// Snap-list updates and deletions by SeqNum wait at most their time-out for
// a running merge: 0 (the public calls) answers at once, 500 ms after 500 ms,
// and either way nothing changes.
TEST(RetentionSnapLists, TimedAdmissionGivesUpBesideALongerMerge)
{
    ScopedConfig config("[EventManager]\nRpStoreDebugLevel = 2\n");
    CLogger::Get()->RefreshLogLevels();
    ASSERT_TRUE(UseProcessLocks());
    VmStoreEnv env;
    ASSERT_TRUE(env.Owner.Ok());
    boost::shared_ptr<CVmRpStore> pStore = env.NewStore();
    ASSERT_TRUE(pStore->Create().Ok());
    ASSERT_FALSE(pStore->setMergeRules({{600, 60}, {3600, 900}}).IsError());
    VmStoreModel model;
    RetentionFeeder feeder(pStore, &model, 3);
    uint64_t old = KxWallClockSeconds() - 100000;
    std::vector<uint64_t> rps;
    for (uint64_t i = 0; i < 16; ++i) {
        ASSERT_TRUE(feeder.Write(kDiskA, 0, 4096));
        rps.push_back(feeder.Cut(old + 60 * i, false, i == 0 || i == 5 || i == 15));
    }
    const ChainState before = StateOf(pStore.get());
    ASSERT_EQ(16u, before.Rps.size());

    LogCapture log;
    {
        HeldCluster held(pStore.get(), rps[14], kDiskA, 0);
        ASSERT_TRUE(held.Ok());
        std::string merging = "Merging Rp [" + std::to_string(pStore->GetRp(rps[14])->GetId()) + "]";
        ASSERT_FALSE(pStore->enableRPMerging(true).IsError());
        ASSERT_TRUE(WaitFor([&] { return log.Contains(merging); })) << log.Dump();

        EXPECT_EQ(RPS_BUSY, Code(pStore->setSnapList({rps[5]})));
        EXPECT_EQ(RPS_BUSY, Code(pStore->snapDeleted(rps[0])));
        EXPECT_EQ(RPS_BUSY, pStore->DeleteRp(rps[0], true, 0).GetCode());
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(RPS_BUSY, pStore->SetSnapList({rps[5]}, 500).GetCode());
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
        EXPECT_TRUE(pStore->isMergeRunning());
        ChainState during = StateOf(pStore.get());
        EXPECT_EQ(before.Rps, during.Rps);
        EXPECT_EQ(before.Snaps, during.Snaps);
    }
    ASSERT_TRUE(WaitFor([&] { return !pStore->isMergeRunning(); }));
    // Once the merge is done the same update goes through: RPs before the
    // oldest listed one go (here the merged RP), the others are un-snapped.
    ASSERT_FALSE(pStore->setSnapList({rps[15]}).IsError());
    ChainState after = StateOf(pStore.get());
    EXPECT_EQ((std::vector<uint64_t>{rps[15]}), after.Rps);
    EXPECT_EQ((std::vector<uint64_t>{rps[15]}), after.Snaps);
    config.Write("");
    CLogger::Get()->RefreshLogLevels();
}

// Un-snapping that fails in the database leaves the store failed (flags in
// memory and on disk may disagree); the deletions before it stay done.
TEST(RetentionSnapLists, AFailedUnsnappingFailsTheStore)
{
    ASSERT_TRUE(UseProcessLocks());
    VmStoreEnv env;
    ASSERT_TRUE(env.Owner.Ok());
    boost::shared_ptr<CVmRpStore> pStore = env.NewStore();
    ASSERT_TRUE(pStore->Create().Ok());
    CutChain(pStore.get(), {10, 20, 30, 40, 50}, {10, 30, 50});

    CSQLite3FaultInjector::Arm(SQLOP_EXEC, 10, "UPDATE RecoveryPoints");
    LogCapture log;
    CLmError error = pStore->setSnapList({30});
    CSQLite3FaultInjector::DisarmAll();
    EXPECT_TRUE(error.IsError());
    EXPECT_TRUE(log.Contains("Failed to un-snap [1] Rps; the VmRpStore stops accepting writes.")) << log.Dump();
    EXPECT_FALSE(pStore->IsOk());
    EXPECT_EQ((std::vector<uint64_t>{30, 40, 50}), StateOf(pStore.get()).Rps);
    std::vector<uint8_t> data(kSector, 1);
    EXPECT_EQ(RPS_INVALID_STATE, Code(pStore->write(kDiskA, 60, 0, kSector, data.data())));
}

// Deleting every committed RP keeps where the chain ended: after a reopen the
// store still says so, the next RP follows it, RP ids go on growing, and an
// active RP that was checkpointed keeps its own place beyond it.
TEST(RetentionChainEnd, DeletingEveryRpKeepsWhereTheChainEnded)
{
    ASSERT_TRUE(UseProcessLocks());
    VmStoreEnv env;
    ASSERT_TRUE(env.Owner.Ok());
    boost::shared_ptr<CVmRpStore> pStore = env.NewStore();
    ASSERT_TRUE(pStore->Create().Ok());
    CutChain(pStore.get(), {10, 20, 30, 40, 50}, {10, 40});
    uint64_t lastId = pStore->GetRp(50)->GetId();
    uint64_t seqNum = 0;
    ASSERT_FALSE(pStore->getLastSeqNum(&seqNum).IsError());
    EXPECT_EQ(50u, seqNum);

    ASSERT_FALSE(pStore->setSnapList({}).IsError());
    EXPECT_TRUE(pStore->empty());
    ASSERT_FALSE(pStore->getLastSeqNum(&seqNum).IsError());
    EXPECT_EQ(50u, seqNum);
    EXPECT_EQ(50, StoreRecordValue(pStore.get(), CVmRpStore::CHAIN_END_PROPERTY));

    ASSERT_TRUE(pStore->Close().Ok());
    pStore = env.NewStore();
    LogCapture log;
    ASSERT_TRUE(pStore->Open().Ok());
    EXPECT_TRUE(log.Contains("No Rp left. The chain ended at SeqNum [50], Time [1050]")) << log.Dump();
    ASSERT_FALSE(pStore->getLastSeqNum(&seqNum).IsError());
    EXPECT_EQ(50u, seqNum);
    std::vector<uint8_t> data(kSector, 2);
    EXPECT_EQ(RPS_INVALID_STATE, Code(pStore->write(kDiskA, 50, 0, kSector, data.data())));
    ASSERT_FALSE(pStore->write(kDiskA, 51, 0, kSector, data.data()).IsError());
    ASSERT_FALSE(pStore->createRP(60, 1100, false, false).IsError());
    boost::shared_ptr<CRecoveryPoint> pRp = pStore->GetRp(60);
    ASSERT_TRUE(pRp);
    EXPECT_EQ(50u, pRp->GetPrevSeqNum());
    EXPECT_EQ(50u, pRp->GetInterval());  // measured from the deleted RP's time
    EXPECT_GT(pRp->GetId(), lastId);

    // Deleting through the only RP, with an active RP that was never
    // checkpointed: the reopen drops the active RP and resumes after 60.
    ASSERT_FALSE(pStore->write(kDiskA, 61, 0, kSector, data.data()).IsError());
    ASSERT_FALSE(pStore->snapDeleted(60, true).IsError());
    EXPECT_FALSE(pStore->GetOldestRp());
    ASSERT_TRUE(pStore->Close().Ok());
    pStore = env.NewStore();
    ASSERT_TRUE(pStore->Open().Ok());
    EXPECT_FALSE(pStore->GetActiveRp());
    ASSERT_FALSE(pStore->getLastSeqNum(&seqNum).IsError());
    EXPECT_EQ(60u, seqNum);

    // A checkpointed active RP beside an emptied chain comes back active;
    // the RP cut from it follows the chain's end.
    ASSERT_FALSE(pStore->write(kDiskA, 62, 0, kSector, data.data()).IsError());
    ASSERT_TRUE(pStore->Checkpoint(true).Ok());
    ASSERT_TRUE(pStore->Close().Ok());
    pStore = env.NewStore();
    ASSERT_TRUE(pStore->Open().Ok());
    ASSERT_TRUE(pStore->GetActiveRp());
    ASSERT_FALSE(pStore->getLastSeqNum(&seqNum).IsError());
    EXPECT_EQ(62u, seqNum);
    ASSERT_FALSE(pStore->createRP(70, 1200, false, false).IsError());
    EXPECT_EQ(60u, pStore->GetRp(70)->GetPrevSeqNum());
    std::vector<uint8_t> sector(kSector, 0xEE);
    ASSERT_TRUE(pStore->Read(70, 0, kDiskA, 0, sector.data(), kSector).Ok());
    EXPECT_EQ(2, sector[0]);
}

}  // namespace
