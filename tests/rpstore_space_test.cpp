// Space administration of a store: the free space of its paths as the
// platform query (replaced here) reports it, size limits, and pruning across
// VM stores in its two rounds, with busy, failed and empty VM stores and the
// tests at the margin.

#include <gtest/gtest.h>

#include <cerrno>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "ZOZ/Platform/LmFile.h"
#include "ZOZ/RpStore/RpStore.h"
#include "ZOZ/RpStore/VmRpStore.h"
#include "support/RetentionFixture.h"
#include "support/TestSupport.h"
#include "support/VmStoreFixture.h"

using namespace rpstest;

namespace {

const uint32_t kSector = 512;
const uint64_t kMargin = 1000000;
const char* const kVmA = "AAAAAAAA-0000-4000-8000-00000000000A";
const char* const kVmB = "BBBBBBBB-0000-4000-8000-00000000000B";
const char* const kVmC = "CCCCCCCC-0000-4000-8000-00000000000C";
const char* const kVmD = "DDDDDDDD-0000-4000-8000-00000000000D";
const char* const kVmE = "EEEEEEEE-0000-4000-8000-00000000000E";

CLmError SpaceQueryFailure(const CLmString& path)
{
    return TzErrorUtil::ErrorErrno(TZ_HERE, EIO, "space query", path);
}

// `count` RPs, each after one write of `bytes` bytes; RP i (from 1) has
// SeqNum 10 i. All are snap points unless `snapped` is false.
void FillVm(CVmRpStore* pVm, uint32_t count, uint32_t bytes, bool snapped = true)
{
    std::vector<uint8_t> data(bytes, 0x3C);
    for (uint32_t i = 1; i <= count; ++i) {
        ASSERT_FALSE(pVm->write(kDiskA, 10 * i - 5, (i % 8) * bytes, bytes, data.data()).IsError());
        ASSERT_FALSE(pVm->createRP(10 * i, 1000 + 60 * i, false, snapped).IsError());
    }
}

size_t RpCount(CVmRpStore* pVm)
{
    return ChainSeqNums(pVm).size();
}

// The VM ids of the "Selected VmRpStore [...]" lines, in order.
std::vector<std::string> Selections(const LogCapture& log)
{
    const std::string marker = "Selected VmRpStore [";
    std::vector<std::string> ids;
    for (const std::string& line : log.Lines()) {
        size_t at = line.find(marker);
        if (at != std::string::npos)
            ids.push_back(line.substr(at + marker.size(), 8).substr(0, 1));
    }
    return ids;
}

class SpacePruningTest : public ::testing::Test {
protected:
    SpacePruningTest() : m_Env(0, kMargin) {}

    void SetUp() override
    {
        m_Config.Write("[EventManager]\nRpStoreDebugLevel = 2\n");
        CLogger::Get()->RefreshLogLevels();
        ASSERT_TRUE(m_Env.Ok());
    }

    void TearDown() override
    {
        for (const auto& pVm : m_Vms)
            EXPECT_FALSE(m_Env.pStore->CloseVmRpStore(pVm).IsError());
        m_Config.Write("");
        CLogger::Get()->RefreshLogLevels();
    }

    CVmRpStore* Open(const std::string& vmId)
    {
        boost::shared_ptr<CVmRpStore> pVm;
        EXPECT_EQ(0u, m_Env.OpenVm(vmId, &pVm));
        m_Vms.push_back(pVm);
        return pVm.get();
    }

    ScopedConfig m_Config;
    RetentionStoreEnv m_Env;
    std::list<boost::shared_ptr<CVmRpStore>> m_Vms;
};

// VM stores with 10, 5 and 3 snapped RPs, a failed one and one a reader
// keeps busy. Each pruned RP gives 1000 bytes back; the free space starts
// 11500 bytes short of the margin. The first round prunes A (10 snaps) and B
// (5 snaps) down to 3 snaps each, taking A first while they tie, and skips
// the busy E; the second round takes the largest journals: C down to its
// newest RP, then E, which is no longer busy, once.
TEST_F(SpacePruningTest, SurveyAndBothRoundsPruneTheRightStoresInTheRightOrder)
{
    CVmRpStore* pA = Open(kVmA);
    CVmRpStore* pB = Open(kVmB);
    CVmRpStore* pC = Open(kVmC);
    CVmRpStore* pD = Open(kVmD);
    CVmRpStore* pE = Open(kVmE);
    FillVm(pA, 10, 8192);
    FillVm(pB, 5, 32768);
    FillVm(pC, 3, 131072);
    FillVm(pD, 4, 262144);
    FillVm(pE, 6, 49152);
    std::vector<uint8_t> data(100, 1);
    EXPECT_EQ(RPS_INVALID, Code(pD->write(kDiskA, 100, 0, 100, data.data())));
    ASSERT_FALSE(pD->IsOk());

    const size_t initial = 10 + 5 + 3 + 4 + 6;
    std::unique_ptr<CVmRpStore::CReader> pReader(new CVmRpStore::CReader(m_Vms.back()));
    std::vector<CVmRpStore*> all = {pA, pB, pC, pD, pE};
    uint32_t queries = 0;
    ScopedSpaceUsageHook hook([&](const CLmString&, uint64_t* pTotal, uint64_t* pFree) {
        ++queries;
        size_t left = 0;
        for (CVmRpStore* pVm : all)
            left += RpCount(pVm);
        *pTotal = 100 * kMargin;
        *pFree = kMargin - 11500 + 1000 * (initial - left);
        // The first round is over once A and B are down to 3 snaps: E's
        // reader goes, so that the second round finds E idle.
        if (pReader && RpCount(pA) <= 3 && RpCount(pB) <= 3)
            pReader.reset();
        return CLmError::Success();
    });

    EXPECT_FALSE(m_Env.pStore->HasFreeSpace());
    LogCapture log;
    CStatus status = m_Env.pStore->PruneVmRpStores(m_Vms);
    EXPECT_TRUE(status.Ok()) << status.ToStr() << log.Dump();

    EXPECT_EQ((std::vector<std::string>{"A", "A", "A", "A", "A", "E", "A", "B", "B", "A", "C", "C", "C", "E"}),
              Selections(log))
        << log.Dump();
    EXPECT_EQ(1u, log.Count("VmRpStore [" + std::string(kVmD) + "] is not in OK state. Skipping"));
    EXPECT_EQ(1u, log.Count("VmRpStore [" + std::string(kVmE) + "] is busy. Skipping it."));
    EXPECT_EQ(1u, log.Count("VmRpStore [" + std::string(kVmA) + "] has only [3] snaps. Skipping."));
    EXPECT_EQ(1u, log.Count("VmRpStore [" + std::string(kVmC) + "] has only [3] snaps. Skipping."));
    EXPECT_EQ(1u, log.Count("DeleteOldRp failed for VmRpStore [" + std::string(kVmC) + "]"));
    EXPECT_EQ(1u, log.Count("Starting VmRpStore pruning based on number of snaps. Free space [988500] < Free margin "
                            "[1000000]"));
    EXPECT_EQ(1u, log.Count("Starting VmRpStore pruning based on used space. Free space [997500] < Free margin "
                            "[1000000]"));
    EXPECT_EQ(1u, log.Count("Stopped pruning. FreeSpace [1000500] > FreeMargin [1000000]"));
    EXPECT_GE(queries, 13u);

    // What is left of each: the newest RPs, the chain starting after the
    // last pruned one.
    EXPECT_EQ((std::vector<uint64_t>{80, 90, 100}), ChainSeqNums(pA));
    EXPECT_EQ(70u, pA->GetOldestRp()->GetPrevSeqNum());
    EXPECT_EQ((std::vector<uint64_t>{30, 40, 50}), ChainSeqNums(pB));
    EXPECT_EQ((std::vector<uint64_t>{30}), ChainSeqNums(pC));
    EXPECT_EQ((std::vector<uint64_t>{10, 20, 30, 40}), ChainSeqNums(pD));
    EXPECT_EQ((std::vector<uint64_t>{20, 30, 40, 50, 60}), ChainSeqNums(pE));
    EXPECT_EQ(kMargin + 500, m_Env.pStore->GetFreeSpace());
    EXPECT_TRUE(m_Env.pStore->HasFreeSpace());
}

// The checks between and after the rounds ask for more than the margin, the
// rounds run while there is less: exactly the margin prunes nothing and
// ends in RPS_NO_SPACE.
TEST_F(SpacePruningTest, FreeSpaceExactlyAtTheMarginPrunesNothingAndEndsInNoSpace)
{
    CVmRpStore* pA = Open(kVmA);
    FillVm(pA, 10, 4096);
    ScopedSpaceUsageHook hook([](const CLmString&, uint64_t* pTotal, uint64_t* pFree) {
        *pTotal = 10 * kMargin;
        *pFree = kMargin;
        return CLmError::Success();
    });
    LogCapture log;
    EXPECT_EQ(RPS_NO_SPACE, m_Env.pStore->PruneVmRpStores(m_Vms).GetCode());
    EXPECT_EQ(10u, RpCount(pA));
    EXPECT_TRUE(Selections(log).empty());
    EXPECT_EQ(1u, log.Count("Starting VmRpStore pruning based on number of snaps."));
    EXPECT_EQ(1u, log.Count("Starting VmRpStore pruning based on used space."));
    EXPECT_EQ(1u, log.Count("Unable to bring the free space [1000000] below margin [1000000]"));
}

// With the space query failing and no size limit, the free space is taken
// as the margin plus one: nothing is pruned on a guess.
TEST_F(SpacePruningTest, AFailingSpaceQueryAssumesTheMarginPlusOne)
{
    CVmRpStore* pA = Open(kVmA);
    FillVm(pA, 10, 4096);
    ScopedSpaceUsageHook hook(
        [](const CLmString& path, uint64_t*, uint64_t*) { return SpaceQueryFailure(path); });
    LogCapture log;
    EXPECT_TRUE(m_Env.pStore->PruneVmRpStores(m_Vms).Ok());
    EXPECT_EQ(10u, RpCount(pA));
    EXPECT_EQ(kMargin + 1, m_Env.pStore->GetFreeSpace());
    EXPECT_EQ(1u, log.Count("Failed to get free space information for [" + m_Env.Paths[0] + "]. Error ["));
    EXPECT_EQ(1u, log.Count("Failed to get disk space usage. Status ["));
    EXPECT_EQ(1u, log.Count("Assuming [1000001] free bytes"));
    EXPECT_EQ(1u, log.Count("Stopped pruning. FreeSpace [1000001] > FreeMargin [1000000]"));
}

// Above the margin nothing is pruned; the line saying so is a milestone
// (level 2), not written at the default level.
TEST_F(SpacePruningTest, AboveTheMarginNothingIsPrunedAndOnlyAMilestoneSaysSo)
{
    CVmRpStore* pA = Open(kVmA);
    FillVm(pA, 10, 4096);
    ScopedSpaceUsageHook hook([](const CLmString&, uint64_t* pTotal, uint64_t* pFree) {
        *pTotal = 10 * kMargin;
        *pFree = kMargin + 1;
        return CLmError::Success();
    });
    {
        LogCapture log;
        EXPECT_TRUE(m_Env.pStore->PruneVmRpStores(m_Vms).Ok());
        EXPECT_EQ(1u, log.Count("Stopped pruning. FreeSpace [1000001] > FreeMargin [1000000]"));
    }
    m_Config.Write("[EventManager]\nRpStoreDebugLevel = 1\n");
    CLogger::Get()->RefreshLogLevels();
    {
        LogCapture log;
        EXPECT_TRUE(m_Env.pStore->PruneVmRpStores(m_Vms).Ok());
        EXPECT_EQ(0u, log.Count("Stopped pruning"));
    }
    EXPECT_EQ(10u, RpCount(pA));
    // More than a quarter of the margin is free.
    EXPECT_TRUE(m_Env.pStore->HasFreeSpace());
    std::list<boost::shared_ptr<CVmRpStore>> none;
    EXPECT_TRUE(m_Env.pStore->PruneVmRpStores(none).Ok());
}

// In the second round a VM store without RP data and with a journal of at
// most 4095 bytes is skipped; one with a larger journal is tried even
// without RPs (its prune fails and it leaves the list); the newest RP of
// every VM store stays. With every VM store tried and the free space still
// short, the result is RPS_NO_SPACE.
TEST_F(SpacePruningTest, TheSecondRoundSkipsEmptyStoresAndKeepsEveryNewestRp)
{
    CVmRpStore* pEmpty = Open(kVmA);
    CVmRpStore* pActiveOnly = Open(kVmB);
    CVmRpStore* pPlain = Open(kVmC);
    std::vector<uint8_t> data(65536, 7);
    ASSERT_FALSE(pActiveOnly->write(kDiskA, 1, 0, 65536, data.data()).IsError());
    ASSERT_TRUE(pActiveOnly->Checkpoint(true).Ok());
    FillVm(pPlain, 4, 4096, false);

    ScopedSpaceUsageHook hook([](const CLmString&, uint64_t* pTotal, uint64_t* pFree) {
        *pTotal = 10 * kMargin;
        *pFree = kMargin / 2;
        return CLmError::Success();
    });
    LogCapture log;
    EXPECT_EQ(RPS_NO_SPACE, m_Env.pStore->PruneVmRpStores(m_Vms).GetCode());
    EXPECT_EQ(1u, log.Count("VmRpStore [" + std::string(kVmA) + "] has no RPs and journal size is ["));
    EXPECT_EQ(1u, log.Count("DeleteOldRp failed for VmRpStore [" + std::string(kVmB) + "]"));
    EXPECT_EQ(1u, log.Count("DeleteOldRp failed for VmRpStore [" + std::string(kVmC) + "]"));
    EXPECT_EQ(1u, log.Count("VmRpStore [" + std::string(kVmC) + "] has only [0] snaps. Skipping."));
    EXPECT_EQ((std::vector<std::string>{"B", "C", "C", "C", "C", "A"}), Selections(log)) << log.Dump();
    EXPECT_EQ((std::vector<uint64_t>{40}), ChainSeqNums(pPlain));
    EXPECT_TRUE(pEmpty->empty());
    EXPECT_TRUE(pActiveOnly->GetActiveRp());
    EXPECT_EQ(kMargin / 2, m_Env.pStore->GetFreeSpace());
    EXPECT_TRUE(m_Env.pStore->HasFreeSpace());
}

// The free-space figures: the platform's figures summed over the paths,
// lowered to what a size limit leaves, and what is assumed when the
// platform cannot tell.
TEST(SpaceFigures, ComputeFreeSpaceWithAndWithoutASizeLimit)
{
    TempDir root;
    struct Case {
        const char* name;
        uint64_t size;
        uint64_t used;
        bool fails;
        uint64_t expected;
    } cases[] = {
        {"no limit: the platform's free bytes of both paths", 0, 123, false, 2 * 5000},
        {"no limit, query fails: margin plus one", 0, 123, true, 701},
        {"limit below the used bytes: nothing free, no query", 10000, 12000, true, 0},
        {"limit leaves more than the paths have", 20000, 3000, false, 2 * 5000},
        {"limit leaves less than the paths have", 10000, 3000, false, 7000},
        {"limit, query fails: what the limit leaves", 10000, 3000, true, 7000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool fails = c.fails;
        ScopedSpaceUsageHook hook([fails](const CLmString& path, uint64_t* pTotal, uint64_t* pFree) {
            if (fails)
                return SpaceQueryFailure(path);
            *pTotal = 9000;
            *pFree = 5000;
            return CLmError::Success();
        });
        boost::shared_ptr<CRpStore> pStore = boost::make_shared<CRpStore>();
        CRpStore::InitArgs args;
        args.Id = 3;
        args.Paths.emplace_back(root / "P1", "u", "");
        args.Paths.emplace_back(root / "P2", "u", "");
        args.Size = c.size;
        args.FreeMargin = 700;
        ASSERT_TRUE(pStore->Initialize(args).Ok());
        EXPECT_EQ(c.expected, pStore->ComputeFreeSpace(c.used));
        std::list<CRpStore::VmSpaceUsage> usages(2);
        usages.front().JournalSize = c.used - c.used / 2;
        usages.back().JournalSize = c.used / 2;
        EXPECT_EQ(c.expected, pStore->ComputeFreeSpace(usages));
    }

    // The walk over the paths stops at the first that the platform cannot
    // tell about; the sums so far stay.
    const std::string second = root / "P2";
    ScopedSpaceUsageHook hook([&](const CLmString& path, uint64_t* pTotal, uint64_t* pFree) {
        if (path == second)
            return SpaceQueryFailure(path);
        *pTotal = 9000;
        *pFree = 5000;
        return CLmError::Success();
    });
    boost::shared_ptr<CRpStore> pStore = boost::make_shared<CRpStore>();
    CRpStore::InitArgs args;
    args.Paths.emplace_back(root / "P1", "u", "");
    args.Paths.emplace_back(second, "u", "");
    args.Paths.emplace_back(root / "P3", "u", "");
    ASSERT_TRUE(pStore->Initialize(args).Ok());
    uint64_t total = 0;
    uint64_t free = 0;
    LogCapture log;
    CStatus status = pStore->GetDiskUsage(&total, &free);
    EXPECT_EQ(RPS_PLATFORM_ERROR, status.GetCode());
    EXPECT_EQ(static_cast<uint32_t>(-EIO), status.GetOsCode());  // the platform code as it came
    EXPECT_EQ(9000u, total);
    EXPECT_EQ(5000u, free);
    EXPECT_EQ(1u, log.Count("Failed to get free space information for [" + second + "]"));
}

// A store with a size limit does not open where the space of its paths
// cannot be known; one without a limit does not ask.
TEST(SpaceFigures, AStoreWithASizeLimitChecksItsSpaceWhenItOpens)
{
    TempDir root;
    bool fails = true;
    ScopedSpaceUsageHook hook([&fails](const CLmString& path, uint64_t* pTotal, uint64_t* pFree) {
        if (fails)
            return SpaceQueryFailure(path);
        *pTotal = 9000;
        *pFree = 5000;
        return CLmError::Success();
    });
    for (uint64_t size : {uint64_t(0), uint64_t(1) << 30}) {
        SCOPED_TRACE("size " + std::to_string(size));
        boost::shared_ptr<CRpStore> pStore = boost::make_shared<CRpStore>();
        CRpStore::InitArgs args;
        args.Id = 4;
        args.Paths.emplace_back(root / "P1", "u", "");
        args.Size = size;
        args.FreeMargin = 700;
        ASSERT_TRUE(pStore->Initialize(args).Ok());
        fails = true;
        LogCapture log;
        CStatus status = pStore->Open();
        if (size == 0) {
            EXPECT_TRUE(status.Ok()) << status.ToStr();
        } else {
            EXPECT_EQ(RPS_PLATFORM_ERROR, status.GetCode());
            EXPECT_FALSE(pStore->IsOpen());
            EXPECT_TRUE(log.Contains("Failed to open the RpStore. Id [4]")) << log.Dump();
            fails = false;
            EXPECT_TRUE(pStore->Open().Ok());
        }
        EXPECT_TRUE(pStore->IsOpen());
        EXPECT_TRUE(pStore->Close().Ok());
    }
}

}  // namespace
