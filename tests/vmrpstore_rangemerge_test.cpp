// Range merges: a run of consecutive chain RPs replaced by one RP at the
// newest of them. Ranges at the start, in the middle and at the end of the
// chain, over RPs cut across checkpoints, on one level and across levels,
// one thinning after another; every remaining RP reads as the model says,
// before and after a reopen, and the sources' journal space comes back.
// Refusals leave the chain as it was. A crash at each of the merge's named
// points leaves either the sources or the merged RP. A range merge runs
// beside a writer that goes on cutting RPs.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <list>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "ZOZ/Platform/KxCrashPoint.h"
#include "ZOZ/RpStore/VmRpStore.h"
#include "support/RetentionFixture.h"
#include "support/TestSupport.h"
#include "support/VmStoreFixture.h"

using namespace rpstest;

namespace {

const uint32_t kSector = 512;
const uint32_t kCluster = 524288;
const uint32_t kDiskBytes = 2 * kCluster;
const uint64_t kT0 = 1700000000;

// Small journal files, so that merged sources give whole files back.
const char* const kConfig = "[ZOZ]\nRpStoreJournalMaxFileSizeMB = 1\n";

// Writes and cuts generated from a seed, fed to a store and the model, or
// to the model alone (the parent of a crashed child replaying its work).
// Every RP rewrites the whole of cluster 0 of disk A, so that a merged RP
// holds one copy of it where its sources held one each; every third RP is
// checkpointed half way.
class Feed {
public:
    Feed(uint64_t seed, CVmRpStore* pStore, VmStoreModel* pModel) : m_Random(seed), m_pStore(pStore), m_pModel(pModel)
    {
    }

    bool Write(const char* diskId, uint64_t offset, uint32_t size)
    {
        std::vector<uint8_t> data = RandomBytes(m_Random, size);
        ++m_SeqNum;
        if (m_pStore != nullptr && m_pStore->write(diskId, m_SeqNum, offset, size, data.data()).IsError())
            return false;
        m_pModel->Write(diskId, m_SeqNum, offset, data);
        return true;
    }

    bool Scatter(int count)
    {
        for (int i = 0; i < count; ++i) {
            uint32_t sectors = 1 + static_cast<uint32_t>(m_Random() % 48);
            uint64_t first = m_Random() % (kDiskBytes / kSector - sectors + 1);
            if (!Write(i % 2 == 0 ? kDiskA : kDiskB, first * kSector, sectors * kSector))
                return false;
        }
        return true;
    }

    // `count` RPs a minute apart; the 1-based indexes in `consistent` and
    // `snapped` (counted over every RP of the feed) get those flags.
    bool Rps(int count, const std::vector<int>& consistent = {}, const std::vector<int>& snapped = {})
    {
        for (int i = 0; i < count; ++i) {
            ++m_Cuts;
            if (!Write(kDiskA, 0, kCluster) || !Scatter(3))
                return false;
            if (m_Cuts % 3 == 0) {
                if (m_pStore != nullptr && !m_pStore->Checkpoint(true).Ok())
                    return false;
                if (!Scatter(2))
                    return false;
            }
            bool isConsistent = std::find(consistent.begin(), consistent.end(), m_Cuts) != consistent.end();
            bool isSnapped = std::find(snapped.begin(), snapped.end(), m_Cuts) != snapped.end();
            ++m_SeqNum;
            if (m_pStore != nullptr &&
                m_pStore->createRP(m_SeqNum, static_cast<int64_t>(kT0 + 60 * m_Cuts), isConsistent, isSnapped)
                    .IsError())
                return false;
            m_pModel->Cut(m_SeqNum);
            m_SeqNums.push_back(m_SeqNum);
        }
        return true;
    }

    // The store fed from now on (a reopened one).
    void SetStore(CVmRpStore* pStore) { m_pStore = pStore; }
    // The SeqNum of the `index`-th RP of the feed (0 first).
    uint64_t Rp(size_t index) const { return m_SeqNums.at(index); }
    uint64_t Time(size_t index) const { return kT0 + 60 * (index + 1); }

private:
    std::mt19937_64 m_Random;
    CVmRpStore* m_pStore;
    VmStoreModel* m_pModel;
    uint64_t m_SeqNum = 0;
    int m_Cuts = 0;
    std::vector<uint64_t> m_SeqNums;
};

struct RpFacts {
    uint64_t Id = 0;
    uint32_t Level = 0;
};

std::vector<RpFacts> Facts(CVmRpStore* pStore)
{
    std::vector<RpFacts> facts;
    for (uint64_t seqNum : ChainSeqNums(pStore)) {
        boost::shared_ptr<CRecoveryPoint> pRp = pStore->GetRp(seqNum);
        facts.push_back(RpFacts{pRp->GetId(), pRp->GetLevel()});
    }
    return facts;
}

uint64_t JournalBytes(CVmRpStore* pStore)
{
    CVmRpStore::SpaceUsage usage;
    EXPECT_TRUE(pStore->GetSpaceUsage(&usage).Ok());
    return usage.JournalSize;
}

// The model after a merge of feed RPs [from, to]: the RP boundaries inside
// the range are gone, what each sector holds as of every RP is not.
void ForgetRange(VmStoreModel* pModel, const Feed& feed, size_t from, size_t to)
{
    for (size_t i = from; i < to; ++i)
        pModel->ForgetRp(feed.Rp(i));
}

class RangeMergeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(UseProcessLocks());
        ASSERT_TRUE(m_Env.Owner.Ok());
        m_pStore = m_Env.NewStore();
        ASSERT_TRUE(m_pStore->Create().Ok());
    }

    void Reopen()
    {
        ASSERT_TRUE(m_pStore->Close().Ok());
        m_pStore = m_Env.NewStore();
        CStatus status = m_pStore->Open();
        ASSERT_TRUE(status.Ok()) << status.ToStr();
    }

    ScopedConfig m_Config{kConfig};
    VmStoreEnv m_Env;
    boost::shared_ptr<CVmRpStore> m_pStore;
    VmStoreModel m_Model;
};

// Twelve level-0 RPs (RP 5 consistent, RP 8 a snap point), merged over one
// range each: the merged RP takes the newest source's numbers and flags and
// follows the RP before the range; RPs outside the range keep their ids.
TEST_F(RangeMergeTest, ARangeReadsAsItsNewestRpAndGivesItsSpaceBack)
{
    struct Case {
        const char* Name;
        size_t From, To;
        uint32_t MergedLevel;
    };
    const Case cases[] = {
        {"at the start", 0, 4, 1},
        {"in the middle, ending at a snap point", 4, 7, 1},
        {"in the middle, across the consistent RP", 3, 9, 1},
        {"at the end", 8, 11, 1},
        {"the whole chain", 0, 11, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        VmStoreEnv env;
        boost::shared_ptr<CVmRpStore> pStore = env.NewStore();
        ASSERT_TRUE(pStore->Create().Ok());
        VmStoreModel model;
        Feed feed(1000 + c.From * 16 + c.To, pStore.get(), &model);
        ASSERT_TRUE(feed.Rps(12, {5}, {8}));
        std::vector<RpFacts> before = Facts(pStore.get());
        const uint64_t bytesBefore = JournalBytes(pStore.get());
        const uint64_t level0Before = pStore->GetLevelJournal(0)->GetFirstFileId();

        CStatus status = pStore->MergeRange(feed.Rp(c.From), feed.Rp(c.To));
        ASSERT_TRUE(status.Ok()) << status.ToStr();

        std::vector<uint64_t> expected;
        for (size_t i = 0; i < 12; ++i) {
            if (i < c.From || i >= c.To)
                expected.push_back(feed.Rp(i));
        }
        ASSERT_EQ(expected, ChainSeqNums(pStore.get()));
        boost::shared_ptr<CRecoveryPoint> pMerged = pStore->GetRp(feed.Rp(c.To));
        EXPECT_EQ(c.MergedLevel, pMerged->GetLevel());
        EXPECT_EQ(c.From == 0 ? 0 : feed.Rp(c.From - 1), pMerged->GetPrevSeqNum());
        EXPECT_EQ(feed.Time(c.To), pMerged->GetTime());
        EXPECT_EQ(c.To == 4, pMerged->IsConsistent());
        EXPECT_EQ(c.To == 7, pMerged->IsSnapPoint());
        EXPECT_GT(pMerged->GetId(), before.back().Id);
        // The RPs after the range are untouched; those before it moved up a
        // level as RPs of their own.
        std::vector<RpFacts> after = Facts(pStore.get());
        for (size_t i = c.To + 1; i < 12; ++i) {
            EXPECT_EQ(before[i].Id, after[i - (c.To - c.From)].Id);
            EXPECT_EQ(0u, after[i - (c.To - c.From)].Level);
        }
        for (size_t i = 0; i < c.From; ++i)
            EXPECT_EQ(c.MergedLevel, after[i].Level);

        ForgetRange(&model, feed, c.From, c.To);
        ExpectReadsMatchModel(pStore.get(), model, kDiskBytes);

        // Each source held a copy of cluster 0; the merged RP holds one.
        // Level 0's journal was cut from the left in whole files (1 MiB).
        const uint64_t bytesAfter = JournalBytes(pStore.get());
        const uint64_t freed = bytesBefore > bytesAfter ? bytesBefore - bytesAfter : 0;
        EXPECT_GE(freed + (2ull << 20), static_cast<uint64_t>(c.To - c.From) * kCluster)
            << "before " << bytesBefore << " after " << bytesAfter;
        EXPECT_GT(bytesBefore, bytesAfter);
        EXPECT_GT(pStore->GetLevelJournal(0)->GetFirstFileId(), level0Before);

        // A reopened store holds the same chain.
        ASSERT_TRUE(pStore->Close().Ok());
        pStore = env.NewStore();
        ASSERT_TRUE(pStore->Open().Ok());
        EXPECT_EQ(expected, ChainSeqNums(pStore.get()));
        EXPECT_EQ(c.To == 7, pStore->GetRp(feed.Rp(c.To))->IsSnapPoint());
        ExpectReadsMatchModel(pStore.get(), model, kDiskBytes);
        // And goes on behind its newest RP.
        feed.SetStore(pStore.get());
        ASSERT_TRUE(feed.Rps(1));
        ExpectReadsMatchModel(pStore.get(), model, kDiskBytes);
        ASSERT_TRUE(pStore->Close().Ok());
    }
}

// Thinning after thinning, with new RPs between, as a retention policy
// does: the oldest kept RPs, a middle range and newer ones, over ranges
// that start in a higher level and end in level 0. The levels do not pile
// up: a range that ends below its first level is merged into that level.
TEST_F(RangeMergeTest, RepeatedThinningKeepsEveryKeptRpAndFewLevels)
{
    Feed feed(77, m_pStore.get(), &m_Model);
    size_t cut = 0;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(feed.Rps(6));
        cut += 6;
        // Keep every third RP of the chain and the newest two; fold the
        // rest into the next kept RP.
        std::vector<uint64_t> chain = ChainSeqNums(m_pStore.get());
        std::vector<bool> keep(chain.size(), false);
        for (size_t i = 0; i < chain.size(); ++i)
            keep[i] = i % 3 == 2 || i + 2 >= chain.size();
        size_t start = 0;
        for (size_t i = 0; i < chain.size(); ++i) {
            if (!keep[i])
                continue;
            if (i > start) {
                CStatus status = m_pStore->MergeRange(chain[start], chain[i]);
                ASSERT_TRUE(status.Ok()) << status.ToStr();
                for (size_t j = start; j < i; ++j)
                    m_Model.ForgetRp(chain[j]);
            }
            start = i + 1;
        }
        std::vector<uint64_t> kept;
        for (size_t i = 0; i < chain.size(); ++i) {
            if (keep[i])
                kept.push_back(chain[i]);
        }
        ASSERT_EQ(kept, ChainSeqNums(m_pStore.get()));
        ExpectReadsMatchModel(m_pStore.get(), m_Model, kDiskBytes);
        EXPECT_LE(m_pStore->GetNumLevels(), 3u);
    }
    Reopen();
    ExpectReadsMatchModel(m_pStore.get(), m_Model, kDiskBytes);
    EXPECT_LE(m_pStore->GetNumLevels(), 3u);
}

// Ranges that are no range, or that the store cannot merge now: nothing
// changes, not even the ids of the RPs.
TEST_F(RangeMergeTest, RefusalsAndOneRpLeaveTheChainAsItWas)
{
    Feed feed(5, m_pStore.get(), &m_Model);
    ASSERT_TRUE(feed.Rps(5));
    std::vector<uint64_t> chain = ChainSeqNums(m_pStore.get());
    std::vector<RpFacts> before = Facts(m_pStore.get());
    struct Case {
        const char* Name;
        uint64_t From, To;
        uint32_t Code;
    };
    const Case cases[] = {
        {"one RP", feed.Rp(2), feed.Rp(2), 0},
        {"from after to", feed.Rp(3), feed.Rp(1), RPS_INVALID},
        {"from no RP", feed.Rp(1) - 1, feed.Rp(3), RPS_NOT_FOUND},
        {"to no RP", feed.Rp(1), feed.Rp(4) + 1, RPS_NOT_FOUND},
        {"from 0", 0, feed.Rp(3), RPS_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(c.Code, m_pStore->MergeRange(c.From, c.To).GetCode());
        EXPECT_EQ(chain, ChainSeqNums(m_pStore.get()));
        std::vector<RpFacts> after = Facts(m_pStore.get());
        for (size_t i = 0; i < before.size(); ++i) {
            EXPECT_EQ(before[i].Id, after[i].Id);
            EXPECT_EQ(before[i].Level, after[i].Level);
        }
    }
    // A change reader reads the RPs a merge would take away.
    ASSERT_TRUE(m_pStore->OpenReader().Ok());
    EXPECT_EQ(RPS_BUSY, m_pStore->MergeRange(feed.Rp(0), feed.Rp(3)).GetCode());
    ASSERT_TRUE(m_pStore->CloseReader().Ok());
    EXPECT_EQ(chain, ChainSeqNums(m_pStore.get()));

    // A reader's view of the store changes nothing.
    VmStoreOwner owner;
    boost::shared_ptr<CVmRpStore> pReader = boost::make_shared<CVmRpStore>();
    CVmRpStore::InitArgs args;
    args.pRpStore = &owner;
    args.Id = kVmId;
    args.Paths = m_Env.Paths;
    args.ReadOnly = true;
    ASSERT_TRUE(pReader->Initialize(args).Ok());
    ASSERT_TRUE(pReader->Open().Ok());
    EXPECT_EQ(RPS_READ_ONLY, pReader->MergeRange(feed.Rp(0), feed.Rp(3)).GetCode());
    ASSERT_TRUE(pReader->Close().Ok());

    ASSERT_TRUE(m_pStore->Close().Ok());
    EXPECT_EQ(RPS_NOT_OPEN, m_pStore->MergeRange(feed.Rp(0), feed.Rp(3)).GetCode());
    m_pStore = m_Env.NewStore();
    ASSERT_TRUE(m_pStore->Open().Ok());
    EXPECT_EQ(chain, ChainSeqNums(m_pStore.get()));
    ExpectReadsMatchModel(m_pStore.get(), m_Model, kDiskBytes);
}

// The write path goes on cutting level-0 RPs while a range merge of older
// ones runs; both end with a chain that reads as the model says.
TEST_F(RangeMergeTest, ARangeMergeRunsBesideTheWriter)
{
    Feed feed(9, m_pStore.get(), &m_Model);
    ASSERT_TRUE(feed.Rps(10));
    std::atomic<bool> writerOk{true};
    std::atomic<bool> merged{false};
    std::atomic<int> cutsAfter{0};
    const uint64_t from = feed.Rp(2);
    const uint64_t to = feed.Rp(7);
    // The writer owns the feed (and the model) while the merge runs.
    std::thread writer([&] {
        while (!merged.load() || cutsAfter.load() < 3) {
            if (!feed.Rps(1)) {
                writerOk = false;
                return;
            }
            if (merged.load())
                ++cutsAfter;
        }
    });
    CStatus status = m_pStore->MergeRange(from, to);
    merged = true;
    writer.join();
    ASSERT_TRUE(writerOk.load());
    ASSERT_TRUE(status.Ok()) << status.ToStr();
    ForgetRange(&m_Model, feed, 2, 7);
    ExpectReadsMatchModel(m_pStore.get(), m_Model, kDiskBytes);
    Reopen();
    ExpectReadsMatchModel(m_pStore.get(), m_Model, kDiskBytes);
}

// A crash at each named point of a range merge, at each of its passes: the
// reopened store holds either the range's sources or its merged RP, never
// both and never neither, and every RP reads as written, to a reader that
// opens it first as to the writer. In the first
// chain the range starts in the middle of level 0, so the RPs before it
// move up first; in the second it starts with a level-1 RP and ends in
// level 0, so the merged RP joins its sources' level 1.
TEST(RangeMergeCrash, ACrashAtAnyPointLeavesTheSourcesOrTheMergedRp)
{
    ASSERT_TRUE(CKxCrashPoint::Compiled()) << "the library was built without crash points (RPSTORE_CRASH_POINTS)";
    ASSERT_TRUE(UseProcessLocks());
    ScopedConfig config(kConfig);
    struct Scenario {
        const char* Name;
        bool Prepare;  // RPs 0 to 2 merged first, into level 1
        size_t From, To;
        std::vector<KxCrashPointId> Points;
    };
    const std::vector<KxCrashPointId> common = {KXCP_MERGE_RANGE_AFTER_SOURCES_MERGED, KXCP_MERGE_AFTER_END_MARKER,
                                                KXCP_MERGE_RANGE_AFTER_COMMIT,
                                                KXCP_MERGE_RANGE_BETWEEN_SOURCE_DELETIONS,
                                                KXCP_RP_DELETE_AFTER_RECORDS};
    std::vector<KxCrashPointId> withMoveUp = common;
    withMoveUp.insert(withMoveUp.begin(), KXCP_MERGE_RANGE_AFTER_MOVE_UP);
    const Scenario scenarios[] = {
        {"middle of level 0", false, 2, 5, withMoveUp},
        {"level 1 into level 0", true, 2, 4, common},
    };
    const uint64_t kSeed = 4242;
    for (const Scenario& scenario : scenarios) {
        for (KxCrashPointId point : scenario.Points) {
            for (uint32_t hit = 1; hit <= 3; ++hit) {
                SCOPED_TRACE(std::string(scenario.Name) + ", " + CKxCrashPoint::Name(point) + ":" +
                             std::to_string(hit));
                TempDir root;
                std::vector<std::string> paths = {root / "Path1", root / "Path2"};
                ChildProcess child([&](ChildProcess& self) {
                    VmStoreOwner owner;
                    boost::shared_ptr<CVmRpStore> pStore = MakeVmStore(&owner, paths);
                    VmStoreModel model;
                    Feed feed(kSeed, pStore.get(), &model);
                    if (!owner.Ok() || !pStore->Create().Ok() || !feed.Rps(7) ||
                        (scenario.Prepare && !pStore->MergeRange(feed.Rp(0), feed.Rp(2)).Ok()) ||
                        !CKxCrashPoint::Arm(point, hit)) {
                        self.Ack('F');
                        return 1;
                    }
                    self.Ack('R');
                    bool ok = pStore->MergeRange(feed.Rp(scenario.From), feed.Rp(scenario.To)).Ok();
                    ok = pStore->Close().Ok() && ok;
                    return ok ? 0 : 1;
                });
                char ack = 0;
                ASSERT_TRUE(child.WaitAck(&ack));
                ASSERT_EQ('R', ack);
                int exitCode = ChildProcess::ExitCode(child.Wait());
                // A point the merge passes fewer times than `hit` lets it end.
                const int crashed = CKxCrashPoint::EXIT_CODE;
                ASSERT_TRUE(exitCode == crashed || exitCode == 0) << exitCode;
                if (hit == 1) {
                    EXPECT_EQ(crashed, exitCode) << "the merge never passed the point";
                }

                VmStoreModel model;
                Feed replay(kSeed, nullptr, &model);
                ASSERT_TRUE(replay.Rps(7));
                std::vector<uint64_t> sources, merged;
                for (size_t i = 0; i < 7; ++i) {
                    if (scenario.Prepare && i < 2)
                        continue;
                    sources.push_back(replay.Rp(i));
                    if (i < scenario.From || i >= scenario.To)
                        merged.push_back(replay.Rp(i));
                }
                if (scenario.Prepare)
                    ForgetRange(&model, replay, 0, 2);
                {
                    // A reader sees the same, changing nothing: it leaves
                    // out what the writer's open deletes.
                    VmStoreOwner readerOwner;
                    boost::shared_ptr<CVmRpStore> pReader = boost::make_shared<CVmRpStore>();
                    CVmRpStore::InitArgs args;
                    args.pRpStore = &readerOwner;
                    args.Id = kVmId;
                    args.Paths = paths;
                    args.ReadOnly = true;
                    ASSERT_TRUE(pReader->Initialize(args).Ok());
                    CStatus status = pReader->Open();
                    ASSERT_TRUE(status.Ok()) << status.ToStr();
                    std::vector<uint64_t> seen = ChainSeqNums(pReader.get());
                    ASSERT_TRUE(seen == sources || seen == merged) << "reader's chain of " << seen.size() << " RPs";
                    VmStoreModel seenModel = model;
                    if (seen == merged)
                        ForgetRange(&seenModel, replay, scenario.From, scenario.To);
                    ExpectReadsMatchModel(pReader.get(), seenModel, kDiskBytes);
                    ASSERT_TRUE(pReader->Close().Ok());
                }
                VmStoreOwner owner;
                boost::shared_ptr<CVmRpStore> pStore = MakeVmStore(&owner, paths);
                CStatus status = pStore->Open();
                ASSERT_TRUE(status.Ok()) << status.ToStr();
                std::vector<uint64_t> chain = ChainSeqNums(pStore.get());
                ASSERT_TRUE(chain == sources || chain == merged) << "chain of " << chain.size() << " RPs";
                if (exitCode == 0) {
                    EXPECT_EQ(merged, chain);
                }
                if (chain == merged)
                    ForgetRange(&model, replay, scenario.From, scenario.To);
                ExpectReadsMatchModel(pStore.get(), model, kDiskBytes);
                // Sources left whole can still be merged; either way the
                // store goes on behind its newest RP.
                if (chain == sources) {
                    ASSERT_TRUE(pStore->MergeRange(replay.Rp(scenario.From), replay.Rp(scenario.To)).Ok());
                    ForgetRange(&model, replay, scenario.From, scenario.To);
                    EXPECT_EQ(merged, ChainSeqNums(pStore.get()));
                }
                replay.SetStore(pStore.get());
                ASSERT_TRUE(replay.Rps(1));
                ExpectReadsMatchModel(pStore.get(), model, kDiskBytes);
                ASSERT_TRUE(pStore->Close().Ok());
            }
        }
    }
}

}  // namespace
