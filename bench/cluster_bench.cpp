// Cluster write plus save throughput into a journal, and the cluster cache's
// Get/Release rate with several threads.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>

#include "ZOZ/Platform/LmFile.h"
#include "ZOZ/RpStore/Cluster.h"
#include "ZOZ/RpStore/ClusterCache.h"
#include "ZOZ/RpStore/Counters.h"
#include "ZOZ/RpStore/Disk.h"
#include "ZOZ/RpStore/Journal.h"
#include "ZOZ/RpStore/LockManager.h"
#include "ZOZ/RpStore/VmRpStoreDb.h"

namespace {

// The smallest owner that saves through the journal and the database.
class BenchOwner : public CClusterOwner, public boost::enable_shared_from_this<BenchOwner> {
public:
    // Both pointers are borrowed: the Store that makes the owner also holds the database and the
    // cache, so they must outlive it.
    BenchOwner(CVmRpStoreDb* pDb, CClusterCache* pCache) : m_pDb(pDb), m_pCache(pCache) {}
    uint64_t GetId() const override { return 1; }
    CVmRpStoreDb* GetDb() const override { return m_pDb; }
    CStatus SaveCluster(const boost::shared_ptr<CCluster>& pCluster) override { return pCluster->SaveData(); }
    CStatus Evict(const boost::shared_ptr<CCluster>& pCluster) override
    {
        // The save comes before Close, and its status is the one returned. A failed save doesn't
        // stop the sequence: the cluster is still closed and taken out of the cache.
        CStatus status = pCluster->IsDirty() ? pCluster->SaveData() : CStatus();
        pCluster->Close();
        CStatus removed = m_pCache->Remove(pCluster);
        (void)removed;  // the eviction holds the cluster: it is cached
        return status;
    }
    // shared_from_this needs an owner already held by a shared_ptr, which is why Store builds it
    // with make_shared and not as a plain member.
    void GetOwnerRefs(SClusterOwnerRefs* pRefs) override { pRefs->pOwner = shared_from_this(); }

private:
    CVmRpStoreDb* m_pDb;
    CClusterCache* m_pCache;
};

// A VM directory with a journal, a database, one disk and a cache.
struct Store {
    explicit Store(uint64_t cacheSize)
    {
        // An empty TMPDIR counts as unset, so both cases fall back to /tmp.
        const char* base = std::getenv("TMPDIR");
        dir = (std::filesystem::path(base && *base ? base : "/tmp") /
               ("rpstore-bench-" + std::to_string(std::rand()))).string();
        CLmDirectory::Create(dir, true);
        CLockManager::Initialize();
        // The cache is set up ahead of the disk because the disk's arguments take their block size
        // from it.
        cache.Initialize(cacheSize);
        CJournal::InitArgs jargs;
        jargs.pCounters = &counters;
        jargs.Dirs.push_back(dir);
        journal.Initialize(jargs);
        journal.Create();
        CVmRpStoreDb::InitArgs dargs;
        dargs.Dir = dir;
        dargs.pCounters = &counters;
        db.Initialize(dargs);
        db.Create();
        CDisk::InitArgs args;
        args.pDb = &db;
        args.CacheBlockSize = cache.GetAllocBlockSize();
        args.DiskRec.Id = "0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D";
        args.DiskRec.SectorSize = 512;
        // 524288 bytes make 1024 sectors of 512. The benchmarks below repeat this number, so a
        // change here has to reach them too.
        args.DiskRec.ClusterSize = 524288;
        disk.Initialize(args);
        disk.Create();
        owner = boost::make_shared<BenchOwner>(&db, &cache);
    }
    ~Store()
    {
        // Clusters still cached for this owner are closed and removed first, while the journal,
        // database and cache they were given still work.
        CClusterCache::CIterator it(&cache, owner.get());
        while (it.HasNext(CClusterCache::MODE_EXCLUSIVE)) {
            boost::shared_ptr<CCluster> cluster = it.GetNext();
            cluster->Close();
            cache.Remove(cluster);
        }
        db.Close();
        journal.Close();
        cache.UnInitialize();
        // The directory goes last, after the database and journal that were created in it are
        // closed.
        CLmDirectory::Remove(dir, true, true);
    }

    // The cluster comes back held in exclusive mode. The caller has to end that hold, either with
    // Release, which leaves it cached, or with Close and Remove.
    boost::shared_ptr<CCluster> Create(uint64_t id)
    {
        boost::shared_ptr<CCluster> cluster = boost::make_shared<CCluster>();
        CCluster::InitArgs args;
        args.pRp = owner.get();
        args.pJournal = &journal;
        args.pDisk = &disk;
        args.pCache = &cache;
        args.CluRec.Id = id;
        cluster->Initialize(args);
        cluster->Create();
        cache.Insert(cluster, CClusterCache::MODE_EXCLUSIVE);
        return cluster;
    }

    std::string dir;
    CCounters counters;
    CClusterCache cache;
    CJournal journal;
    CVmRpStoreDb db;
    CDisk disk;
    // Declared last and so destroyed first, before the database and cache it points to.
    boost::shared_ptr<BenchOwner> owner;
};

// A whole 512 KiB cluster written and saved per iteration (eight data
// entries in one append), then given back to the cache.
void BM_ClusterWriteSave(benchmark::State& state)
{
    Store store(256ull << 20);
    std::vector<uint8_t> data(524288, 0x5A);
    uint64_t id = 0;
    for (auto _ : state) {
        // A new id each time makes every iteration pay for creating a cluster, not just for
        // rewriting one.
        boost::shared_ptr<CCluster> cluster = store.Create(id);
        CDisk::CBuffer buffer;
        buffer.InitWrite(&store.disk, store.disk.ClusterToOffset(id), data.data(), static_cast<uint32_t>(data.size()));
        CStatus status = cluster->Write(&buffer);
        if (status.Ok())
            status = cluster->SaveData();
        if (!status.Ok()) {
            state.SkipWithError(status.ToStr().c_str());
            break;
        }
        // Dropping the cluster here keeps at most one in the cache, however many iterations run.
        cluster->Close();
        store.cache.Remove(cluster);
        ++id;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
// Wall-clock time is used because time spent waiting for the disk would not show up as CPU time.
BENCHMARK(BM_ClusterWriteSave)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Small writes into one cached cluster, each saved: a delta version per save.
void BM_ClusterSmallWriteSave(benchmark::State& state)
{
    Store store(256ull << 20);
    std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x33);
    // Declared after the store, so this reference is gone before the store is torn down.
    boost::shared_ptr<CCluster> cluster = store.Create(0);
    uint64_t offset = 0;
    for (auto _ : state) {
        CDisk::CBuffer buffer;
        buffer.InitWrite(&store.disk, offset, data.data(), static_cast<uint32_t>(data.size()));
        CStatus status = cluster->Write(&buffer);
        if (status.Ok())
            status = cluster->SaveData();
        if (!status.Ok()) {
            state.SkipWithError(status.ToStr().c_str());
            break;
        }
        // Wraps at the cluster's end: 4096-byte writes return to offset 0 after 128 saves,
        // 65536-byte writes after 8.
        offset = (offset + data.size()) % 524288;
    }
    // Ends the exclusive hold from Create before the store's destructor asks for the same cluster
    // in exclusive mode.
    store.cache.Release(cluster);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
// A size added here should divide 524288, or a write would run past the cluster's end, and be a
// multiple of the 512-byte sector.
BENCHMARK(BM_ClusterSmallWriteSave)->Arg(4096)->Arg(65536)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Set and deleted by thread 0 alone. The other threads may use it only inside the benchmark loop,
// whose start and end wait for all threads.
Store* g_pShared = nullptr;
const uint64_t kSharedClusters = 1024;

// Shared Get and Release of cached clusters from several threads, each
// thread on its own stride through 1024 clusters.
void BM_CacheGetRelease(benchmark::State& state)
{
    if (state.thread_index() == 0) {
        g_pShared = new Store(256ull << 20);
        // Each cluster is released at once, since the exclusive hold from Create would keep the
        // shared Gets out.
        for (uint64_t id = 0; id < kSharedClusters; ++id)
            g_pShared->cache.Release(g_pShared->Create(id));
    }
    // Thread 2 starts at 194 and goes on to 201, 208 and so on, which spreads the threads over
    // different clusters.
    uint64_t id = static_cast<uint64_t>(state.thread_index()) * 97;
    for (auto _ : state) {
        boost::shared_ptr<CCluster> cluster;
        CStatus status = g_pShared->cache.Get(g_pShared->owner.get(), &g_pShared->disk, id % kSharedClusters,
                                              CClusterCache::MODE_SHARED, &cluster);
        if (!status.Ok()) {
            state.SkipWithError(status.ToStr().c_str());
            break;
        }
        g_pShared->cache.Release(cluster);
        // 7 shares no factor with 1024, so a thread visits every cluster once before repeating.
        // The id itself keeps growing and is reduced only in the Get: 1029 becomes cluster 5.
        id += 7;
    }
    // Each thread reports its own iterations, and the library adds them up into one rate.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    if (state.thread_index() == 0) {
        delete g_pShared;
        g_pShared = nullptr;
    }
}
BENCHMARK(BM_CacheGetRelease)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace
