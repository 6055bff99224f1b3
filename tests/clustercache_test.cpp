/*
 * Checks who may hold a cluster in the cache and how the cache stays within its size. Get hands
 * out shared or exclusive holds and waits for conflicting ones; a release of the last hold makes
 * the cluster idle, either clean or dirty. A background writer saves idle dirty clusters once they
 * reach half the cache, and allocations above 95 percent start evictions, with a wait at 100.
 * Tests that depend on the writer set its interval to an hour before StartCache, so that a pass
 * can only come from an early wake-up. Threads are lined up by waiting on the cache's counters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/ClusterFixture.h"

using rpstest::ClusterFixture;
using rpstest::CHeld;
using rpstest::CTestClusterOwner;
using rpstest::WaitFor;

namespace {

const uint64_t kMiB = 1048576;
// Long enough that only an early wake-up lets the writer run in a test.
const uint32_t kWriterAsleep = 3600 * 1000;

// Leaves StartCache to each test, since the cache size differs between tests and the writer
// interval is set before the start.
class ClusterCacheTest : public ClusterFixture {
protected:
    void TearDown() override
    {
        for (auto& owner : owners)
            owner->CloseAll();
        owners.clear();
    }

    CTestClusterOwner* Owner(uint64_t id)
    {
        owners.push_back(MakeOwner(id));
        return owners.back().get();
    }

    // Creates cluster `id` with `sectors` sectors written and releases it:
    // idle and dirty, or clean when `save` is set.
    void AddIdleCluster(CTestClusterOwner* owner, uint64_t id, uint32_t sectors, bool save)
    {
        // Saving through the cluster and not the owner leaves the owner's Saves counter alone, so
        // tests count only saves made by the writer or by eviction.
        CHeld cluster(&cache);
        ASSERT_OK(owner->CreateCluster(&disk, id, cluster.Out()));
        std::vector<uint8_t> data = Pattern(disk.ClusterToSector(id), sectors, 1);
        CDisk::CBuffer buffer;
        buffer.InitWrite(&disk, disk.ClusterToOffset(id), data.data(), sectors * 512);
        ASSERT_OK(cluster->Write(&buffer));
        if (save)
            ASSERT_OK(cluster->SaveData());
        ASSERT_OK(cluster.Release());
    }

    // Takes a shared hold to find out, and gives it up with the local CHeld; it would wait while
    // the cluster is held exclusively.
    bool IsCached(CTestClusterOwner* owner, uint64_t id)
    {
        CHeld cluster(&cache);
        return cache.Get(owner, &disk, id, CClusterCache::MODE_SHARED, cluster.Out()).Ok();
    }

    std::vector<boost::shared_ptr<CTestClusterOwner>> owners;
};

}  // namespace

TEST_F(ClusterCacheTest, SharedHoldersShareAndExclusiveWaitsForAll)
{
    cache.SetWriterInterval(kWriterAsleep);
    StartCache(64 * kMiB);
    CTestClusterOwner* owner = Owner(1);
    AddIdleCluster(owner, 0, 8, false);

    CHeld first(&cache);
    ASSERT_OK(cache.Get(owner, &disk, 0, CClusterCache::MODE_SHARED, first.Out()));
    CHeld second(&cache);
    // The hold is taken on another thread and released on this one, so holds are not tied to a
    // thread.
    std::thread sharer([&] { ASSERT_OK(cache.Get(owner, &disk, 0, CClusterCache::MODE_SHARED, second.Out())); });
    sharer.join();
    ASSERT_EQ(first.get(), second.get());
    EXPECT_EQ(0u, cache.GetNodeWaits());

    std::atomic<bool> acquired{false};
    CHeld exclusive(&cache);
    std::thread writer([&] {
        ASSERT_OK(cache.Get(owner, &disk, 0, CClusterCache::MODE_EXCLUSIVE, exclusive.Out()));
        acquired = true;
    });
    // Only once the writer is seen waiting does the release below test the wake-up; otherwise it
    // might ask after both holds were gone.
    ASSERT_TRUE(WaitFor([&] { return cache.GetNodeWaits() >= 1; }));
    ASSERT_OK(first.Release());
    // Woken by the release, the writer looked again and went back to wait.
    ASSERT_TRUE(WaitFor([&] { return cache.GetNodeWaits() >= 2; }));
    EXPECT_FALSE(acquired.load());
    ASSERT_OK(second.Release());
    writer.join();
    EXPECT_TRUE(acquired.load());

    // While held exclusively, a shared Get waits; a downgrade lets it in.
    std::atomic<bool> reader{false};
    CHeld shared(&cache);
    // Read before the thread starts; read later, it could already include the wait it is to
    // detect.
    const uint64_t waits = cache.GetNodeWaits();
    std::thread sharedReader([&] {
        ASSERT_OK(cache.Get(owner, &disk, 0, CClusterCache::MODE_SHARED, shared.Out()));
        reader = true;
    });
    ASSERT_TRUE(WaitFor([&] { return cache.GetNodeWaits() > waits; }));
    EXPECT_FALSE(reader.load());
    ASSERT_OK(cache.Downgrade(exclusive.ptr()));
    sharedReader.join();
    EXPECT_TRUE(reader.load());
    ASSERT_OK(shared.Release());
    ASSERT_OK(exclusive.Release());
    EXPECT_EQ(1u, cache.GetDirtyCount());
}

TEST_F(ClusterCacheTest, ClusterRemovedWhileWaitingIsNotFound)
{
    cache.SetWriterInterval(kWriterAsleep);
    StartCache(64 * kMiB);
    CTestClusterOwner* owner = Owner(1);
    CHeld cluster(&cache);
    ASSERT_OK(owner->CreateCluster(&disk, 3, cluster.Out()));

    // Starts as RPS_OK so that a result never stored can't pass for RPS_NOT_FOUND.
    std::atomic<uint32_t> result{RPS_OK};
    std::thread waiter([&] {
        boost::shared_ptr<CCluster> other;
        result = cache.Get(owner, &disk, 3, CClusterCache::MODE_SHARED, &other).GetCode();
        EXPECT_FALSE(other);
    });
    ASSERT_TRUE(WaitFor([&] { return cache.GetNodeWaits() >= 1; }));
    ASSERT_OK(cluster->Close());
    ASSERT_OK(cache.Remove(cluster.ptr()));
    waiter.join();
    EXPECT_EQ(RPS_NOT_FOUND, result.load());
    // Remove ended the hold, so a release finds nothing; Forget then makes the holder drop its
    // pointer without another attempt.
    EXPECT_CODE(RPS_NOT_FOUND, cache.Release(cluster.ptr()));
    cluster.Forget();
    EXPECT_EQ(0u, cache.GetClusterCount());
}

TEST_F(ClusterCacheTest, DisksWithEqualHashesNeverShareClusters)
{
    StartCache(64 * kMiB);
    // A second disk object with the same id has the same hash: a collision.
    CDisk twin;
    CDisk::InitArgs args;
    args.pDb = db.get();
    args.DiskRec = disk.GetRecord();
    ASSERT_OK(twin.Initialize(args));
    ASSERT_EQ(disk.GetIdHash(), twin.GetIdHash());

    CTestClusterOwner* owner = Owner(1);
    CHeld mine(&cache);
    ASSERT_OK(owner->CreateCluster(&disk, 0, mine.Out()));
    boost::shared_ptr<CCluster> twins = boost::make_shared<CCluster>();
    CCluster::InitArgs clusterArgs;
    // Same owner, same cluster id and same hash: only the disk object itself tells the two apart.
    clusterArgs.pRp = owner;
    clusterArgs.pJournal = journal.get();
    clusterArgs.pDisk = &twin;
    clusterArgs.pCache = &cache;
    ASSERT_OK(twins->Initialize(clusterArgs));
    ASSERT_OK(cache.Insert(twins, CClusterCache::MODE_EXCLUSIVE));
    EXPECT_EQ(2u, cache.GetClusterCount());
    ASSERT_OK(mine.Release());
    ASSERT_OK(cache.Release(twins));

    CHeld found(&cache);
    ASSERT_OK(cache.Get(owner, &twin, 0, CClusterCache::MODE_EXCLUSIVE, found.Out()));
    EXPECT_EQ(twins.get(), found.get());
    // The cluster points to twin, a local that is gone by TearDown, so it must leave the cache
    // here.
    ASSERT_OK(cache.Remove(found.ptr()));
    found.Forget();
    EXPECT_TRUE(IsCached(owner, 0));
}

TEST_F(ClusterCacheTest, ReleaseReachingHalfTheCacheWakesTheWriter)
{
    cache.SetWriterInterval(kWriterAsleep);
    StartCache(kMiB);
    CTestClusterOwner* owner = Owner(1);
    // Seven idle dirty clusters of 64 KiB: below half of the cache.
    for (uint64_t id = 0; id < 7; ++id)
        AddIdleCluster(owner, id, 128, false);
    // 7 * 65536 = 458752 is below 524288, half of 1 MiB; the eighth cluster makes it exactly half,
    // which is enough.
    EXPECT_EQ(7u * 65536u, cache.GetModifiedSize());
    EXPECT_EQ(0u, cache.GetWriterPasses());
    // The eighth brings dirty idle data to half.
    AddIdleCluster(owner, 7, 128, false);
    ASSERT_TRUE(WaitFor([&] { return cache.GetWriterSaves() >= 8; }));
    EXPECT_EQ(8u, owner->Saves.load());
    EXPECT_EQ(8u, cache.GetCleanCount());
    EXPECT_EQ(0u, cache.GetDirtyCount());
    EXPECT_EQ(0u, cache.GetModifiedSize());
    EXPECT_EQ(1u, cache.GetWriterPasses());
    EXPECT_EQ(8u * 65536u, owner->GetSize());
}

TEST_F(ClusterCacheTest, WriterKeepsSavingWhileAboveHalfTheCache)
{
    cache.SetWriterInterval(kWriterAsleep);
    StartCache(kMiB);
    CTestClusterOwner* owner = Owner(1);
    // Blocks the writer inside its first save, which fixes how many clusters are idle while more
    // are added.
    owner->HoldSaves = true;
    // Sixteen clusters of 32 KiB reach half and wake the writer, which
    // takes the oldest and is held in its save.
    for (uint64_t id = 0; id < 16; ++id)
        AddIdleCluster(owner, id, 64, false);
    ASSERT_TRUE(WaitFor([&] { return owner->SavesWaiting.load() == 1; }));
    // Fourteen more while it waits: 29 dirty idle clusters, 928 KiB.
    for (uint64_t id = 16; id < 30; ++id)
        AddIdleCluster(owner, id, 64, false);
    EXPECT_EQ(29u * 32768u, cache.GetModifiedSize());
    owner->HoldSaves = false;

    // The first pass goes on until half is left (14 saves, more than 8);
    // the wake-ups of the later releases give one more pass of 8.
    ASSERT_TRUE(WaitFor([&] { return cache.GetWriterSaves() >= 22; }));
    ASSERT_TRUE(WaitFor([&] { return cache.GetDirtyCount() == 8; }));
    // 30 - 14 = 16 clusters are exactly half, where the first pass ends; the second saves 8 and
    // leaves 8.
    EXPECT_EQ(2u, cache.GetWriterPasses());
    EXPECT_EQ(22u, cache.GetWriterSaves());
    EXPECT_EQ(8u * 32768u, cache.GetModifiedSize());
}

TEST_F(ClusterCacheTest, EvictionFromNinetyFivePercentAndBlockingAtFull)
{
    cache.SetWriterInterval(kWriterAsleep);
    StartCache(100 * kMiB);
    CTestClusterOwner* owner = Owner(1);
    AddIdleCluster(owner, 0, 1, true);
    ASSERT_EQ(32768u, cache.GetUsedSize());

    // Exactly 95 % accounted: no eviction yet.
    cache.AllocateCacheSpace(99614720 - 32768);
    // The level is checked before the amount is added: this call sees exactly 95 percent and only
    // its own byte goes above, so the next call is the one that evicts.
    cache.AllocateCacheSpace(1);
    EXPECT_EQ(0u, cache.GetPendingEvictions());
    EXPECT_TRUE(IsCached(owner, 0));
    // Above 95 %: the next allocation starts one.
    cache.AllocateCacheSpace(1);
    ASSERT_TRUE(WaitFor([&] { return owner->Evictions.load() == 1 && cache.GetPendingEvictions() == 0; }));
    EXPECT_EQ(0u, cache.GetClusterCount());
    EXPECT_EQ(99614722u - 32768u, cache.GetUsedSize());

    // Below 100 % an allocation goes through at once; from 100 % on it waits.
    cache.AllocateCacheSpace(104857599 - cache.GetUsedSize());
    // Sees 104857599, one byte below full, and passes; the 4096 below see 104857600 and wait.
    cache.AllocateCacheSpace(1);
    EXPECT_EQ(104857600u, cache.GetUsedSize());
    std::thread blocked([&] { cache.AllocateCacheSpace(4096); });
    ASSERT_TRUE(WaitFor([&] { return cache.GetSpaceWaiters() == 1; }));
    EXPECT_EQ(104857600u, cache.GetUsedSize());
    cache.ReleaseCacheSpace(1);
    blocked.join();
    // One free byte lets the whole 4096 through, so the used size may pass the limit by the last
    // request.
    EXPECT_EQ(104857599u + 4096u, cache.GetUsedSize());
    cache.ReleaseCacheSpace(static_cast<uint32_t>(cache.GetUsedSize()));
    EXPECT_EQ(0u, cache.GetUsedSize());
}

TEST_F(ClusterCacheTest, CleanClustersAreEvictedBeforeDirtyOnes)
{
    cache.SetWriterInterval(kWriterAsleep);
    StartCache(100 * kMiB);
    CTestClusterOwner* owner = Owner(1);
    AddIdleCluster(owner, 1, 8, false);  // dirty, released first
    AddIdleCluster(owner, 2, 8, true);   // clean, released later
    EXPECT_EQ(1u, cache.GetDirtyCount());
    EXPECT_EQ(1u, cache.GetCleanCount());

    const uint64_t pushed = 99614720;
    // With 65536 bytes in use this reaches 99680256, above 95 percent, and the next byte starts
    // the chain. Without the clean cluster 99647489 are left, still above 99614720, so the dirty
    // one has to go as well.
    cache.AllocateCacheSpace(static_cast<uint32_t>(pushed));
    cache.AllocateCacheSpace(1);
    // The chain of evictions goes on while above 95 %: the clean one first,
    // then the dirty one, which is saved on the way out.
    ASSERT_TRUE(WaitFor([&] { return owner->Evictions.load() == 2 && cache.GetPendingEvictions() == 0; }));
    EXPECT_EQ((std::vector<uint64_t>{2, 1}), owner->GetEvictedIds());
    EXPECT_EQ(1u, owner->Saves.load());
    CClusterRecord record;
    record.RpId = 1;
    record.SetDiskId(disk.GetId());
    record.Id = 1;
    ASSERT_OK(db->Get(&record));
    EXPECT_TRUE(record.JrnlPos.IsValid());
    EXPECT_EQ(0u, cache.GetClusterCount());
    EXPECT_EQ(0u, cache.GetModifiedSize());
    cache.ReleaseCacheSpace(static_cast<uint32_t>(pushed + 1));
    EXPECT_EQ(0u, cache.GetUsedSize());
}

TEST_F(ClusterCacheTest, IteratorWalksOneOwnersClustersThroughChanges)
{
    cache.SetWriterInterval(kWriterAsleep);
    StartCache(64 * kMiB);
    CTestClusterOwner* first = Owner(1);
    CTestClusterOwner* walked = Owner(2);
    CTestClusterOwner* last = Owner(3);
    // Owners 1 and 3 lie on both sides of the walked one, so a walk that ran past its owner would
    // show.
    for (uint64_t id : {0, 1})
        AddIdleCluster(first, id, 1, false);
    for (uint64_t id : {5, 3, 9})
        AddIdleCluster(walked, id, 1, true);
    AddIdleCluster(last, 2, 1, false);

    std::vector<uint64_t> seen;
    CClusterCache::CIterator it(&cache, walked);
    // HasNext takes the hold in the given mode and GetNext hands the cluster over; the loop must
    // release it.
    while (it.HasNext(CClusterCache::MODE_EXCLUSIVE)) {
        boost::shared_ptr<CCluster> cluster = it.GetNext();
        EXPECT_EQ(walked, cluster->GetRp());
        seen.push_back(cluster->GetId());
        if (cluster->GetId() == 3) {
            // A cluster added behind the walk's position is met; one removed
            // ahead of it is not.
            AddIdleCluster(walked, 4, 1, true);
            CHeld doomed(&cache);
            ASSERT_OK(cache.Get(walked, &disk, 9, CClusterCache::MODE_EXCLUSIVE, doomed.Out()));
            ASSERT_OK(doomed->Close());
            ASSERT_OK(cache.Remove(doomed.ptr()));
            doomed.Forget();
        }
        ASSERT_OK(cache.Release(cluster));
    }
    // Order is by id, not by insertion: 5 came first but is met last, 4 was added during the walk,
    // and 9 was removed ahead of it.
    EXPECT_EQ((std::vector<uint64_t>{3, 4, 5}), seen);
}

TEST_F(ClusterCacheTest, FreeBlocksAreKeptWithinBudgetAndSixteenMiBAbove)
{
    StartCache(kMiB);  // a budget of 32 blocks of 32 KiB
    std::vector<void*> blocks;
    for (int i = 0; i < 20; ++i)
        blocks.push_back(cache.AllocBlock());
    for (void* block : blocks)
        cache.FreeBlock(block);
    blocks.clear();
    EXPECT_EQ(20u, cache.GetFreeBlockCount());

    // Above the budget, 512 blocks (16 MiB) stay on the free list.
    for (int i = 0; i < 600; ++i)
        blocks.push_back(cache.AllocBlock());
    EXPECT_EQ(0u, cache.GetFreeBlockCount());
    EXPECT_EQ(600u, cache.GetAllocatedBlockCount());
    for (void* block : blocks)
        cache.FreeBlock(block);
    // The budget of 32 blocks did not hold back AllocBlock, which gave out 600; of these, 88 are
    // not kept.
    EXPECT_EQ(512u, cache.GetFreeBlockCount());
    EXPECT_EQ(0u, cache.GetAllocatedBlockCount());
}

TEST_F(ClusterCacheTest, BlockSizeComesFromTheConfiguration)
{
    // Set before StartCache, so that it applies to this cache. The 16 MiB of free blocks are now
    // 256 of 64 KiB, so 44 of 300 are not kept.
    rpstest::ScopedConfig config("[ZOZ]\nClusterCacheBlockSizeKB = 64\n");
    StartCache(kMiB);
    EXPECT_EQ(65536u, cache.GetAllocBlockSize());
    std::vector<void*> blocks;
    for (int i = 0; i < 300; ++i)
        blocks.push_back(cache.AllocBlock());
    for (void* block : blocks)
        cache.FreeBlock(block);
    EXPECT_EQ(256u, cache.GetFreeBlockCount());

    CTestClusterOwner* owner = Owner(1);
    AddIdleCluster(owner, 0, 1, true);
    EXPECT_EQ(65536u, cache.GetUsedSize());
}

TEST_F(ClusterCacheTest, UnInitializeWithClustersStillCachedSucceeds)
{
    StartCache(kMiB);
    CClusterCache other;
    ASSERT_OK(other.Initialize(kMiB));
    // Not added to the fixture's owners: TearDown would close it after the local cache is gone.
    // Declared after that cache, it is destroyed before it.
    boost::shared_ptr<CTestClusterOwner> owner =
        boost::make_shared<CTestClusterOwner>(1, db.get(), journal.get(), &other);
    CHeld cluster(&other);
    ASSERT_OK(owner->CreateCluster(&disk, 0, cluster.Out()));
    // Nothing was written, so the idle cluster left in the cache holds no block.
    ASSERT_OK(cluster.Release());
    EXPECT_EQ(1u, other.GetClusterCount());
    // The caller's leak is reported, not repaired; no block is out.
    ASSERT_OK(other.UnInitialize());
    EXPECT_EQ(1u, other.GetClusterCount());
    EXPECT_EQ(0u, other.GetAllocatedBlockCount());
}
