// The VM store's write path: random writes of 4 KiB and 64 KiB into one
// disk with an RP cut after every 64 MiB, beside a plain sequential append
// of the same bytes to one file with an fsync at every 64 MiB, so that the
// store's throughput can be read against what the disk gives.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "ZOZ/Platform/KxThread.h"
#include "ZOZ/Platform/LmFile.h"
#include "ZOZ/RpStore/ClusterCache.h"
#include "ZOZ/RpStore/VmRpStore.h"

namespace {

// Compares random writes into a VM store with appends to a plain file, at two write sizes.
// BenchOwner stands in for the store's owner and supplies the cluster cache and the thread pool,
// so no store manager is needed. Both benchmarks take their data from the same pattern with
// equally seeded generators, and both run a fixed number of iterations, so that at a given size
// they move the same bytes. Each works in a temporary directory of its own.
const uint64_t kBytesPerRp = 64ull << 20;
const uint64_t kBytesPerRun = 256ull << 20;
const uint64_t kDiskBytes = 2ull << 30;
const char* const kDiskId = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
const char* const kVmId = "5D3C2B1A-0000-4000-8000-00000000BE00";

class BenchOwner : public CVmRpStoreOwner {
public:
    BenchOwner()
    {
        m_bOk = m_Cache.Initialize(256ull << 20).Ok();
        m_Pool.initThreadPool("BenchPool", 10, 0, 2, 1);
    }
    ~BenchOwner() override
    {
        // Background jobs may still use the cache, so the pool has to finish before the cache is
        // shut down.
        m_Pool.waitForAllThreads(true, true, true, -1);
        if (m_bOk) {
            CStatus status = m_Cache.UnInitialize();  // result ignored: it always succeeds
        }
    }
    uint32_t GetId() const override { return 1; }
    CClusterCache* GetClusterCache() override { return &m_Cache; }
    // Adapts the store's function-and-argument form to the pool's callable. Only the pointer is
    // captured, so what `arg` points to must live until the job has run; the function's return
    // value is dropped.
    bool ScheduleWork(void* (*fn)(void*), void* arg) override { return m_Pool.doWork([fn, arg]() { fn(arg); }); }
    // An empty reference keeps nothing alive, so whoever creates the owner must make it outlive
    // the store.
    boost::shared_ptr<void> GetOwnerRef() override { return boost::shared_ptr<void>(); }
    bool Ok() const { return m_bOk; }

private:
    CClusterCache m_Cache;
    KxThreadPool m_Pool;
    bool m_bOk = false;
};

std::string MakeDir(const char* name)
{
    std::random_device seed;
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / (std::string("rpstore-bench-") + name + "-" + std::to_string(seed()));
    std::filesystem::create_directories(dir);
    return dir.string();
}

// Random bytes that the writes take their data from.
const std::vector<uint8_t>& Pattern()
{
    // Filled once, on the first call, and then shared by all runs. Both benchmarks call this
    // before their loops, which keeps the filling out of the measured time.
    static std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> data(4u << 20);
        std::mt19937_64 random(1);
        for (auto& byte : data)
            byte = static_cast<uint8_t>(random());
        return data;
    }();
    return bytes;
}

void BM_VmStoreRandomWrites(benchmark::State& state)
{
    const uint32_t size = static_cast<uint32_t>(state.range(0));
    const std::vector<uint8_t>& pattern = Pattern();
    std::string root = MakeDir("store");
    // Declared before the store so that it is destroyed after it: the store holds a plain pointer
    // to the owner.
    BenchOwner owner;
    if (!owner.Ok()) {
        state.SkipWithError("cluster cache not initialized");
        return;
    }
    boost::shared_ptr<CVmRpStore> pStore = boost::make_shared<CVmRpStore>();
    CVmRpStore::InitArgs args;
    args.pRpStore = &owner;
    args.Id = kVmId;
    args.Paths = {root};
    CStatus status = pStore->Initialize(args);
    if (!pStore->Create().Ok()) {
        state.SkipWithError("store not created");
        return;
    }

    std::mt19937_64 random(2);
    uint64_t seqNum = 0;
    uint64_t sinceRp = 0;
    uint64_t time = 1000;
    uint64_t written = 0;
    uint64_t rps = 0;
    for (auto _ : state) {
        // Offsets are multiples of the write size: 64 KiB writes choose among 32768 places on the
        // disk and 64 blocks of the pattern, 4 KiB writes among 524288 and 1024.
        uint64_t offset = (random() % (kDiskBytes / size)) * size;
        const uint8_t* data = &pattern[(random() % (pattern.size() / size)) * size];
        if (pStore->write(kDiskId, ++seqNum, offset, size, data).IsError()) {
            state.SkipWithError("write failed");
            break;
        }
        written += size;
        sinceRp += size;
        // The RP size is a multiple of both write sizes, so a cut comes after exactly 16384 writes
        // of 4 KiB or 1024 of 64 KiB.
        if (sinceRp >= kBytesPerRp) {
            // RP times are made up, one minute apart from 1060 on, and do not depend on the clock.
            time += 60;
            if (pStore->createRP(++seqNum, static_cast<int64_t>(time), true, false).IsError()) {
                state.SkipWithError("RP cut failed");
                break;
            }
            sinceRp = 0;
            ++rps;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(written));
    state.counters["RPs"] = static_cast<double>(rps);
    // The loop's end stopped the clock: closing and cleaning up are not timed.
    status = pStore->Close();
    std::filesystem::remove_all(root);
}

void BM_RawAppendWithFsyncPerRp(benchmark::State& state)
{
    const uint32_t size = static_cast<uint32_t>(state.range(0));
    const std::vector<uint8_t>& pattern = Pattern();
    std::string root = MakeDir("raw");
    CLmFile file;
    if (file.Open(root + "/append.bin", CLmFile::OPEN_CREATE | CLmFile::OPEN_READ_WRITE | CLmFile::OPEN_TRUNCATE, 0644).IsError()) {
        state.SkipWithError("file not opened");
        return;
    }
    // Has the same seed as the store's run, so the same pattern blocks are written in the same
    // order.
    std::mt19937_64 random(2);
    uint64_t sinceSync = 0;
    uint64_t written = 0;
    for (auto _ : state) {
        random();  // the same draws as the store's run: an offset and a source
        const uint8_t* data = &pattern[(random() % (pattern.size() / size)) * size];
        uint32_t done = 0;
        // A short write counts as a failure too, since `written` adds the full size.
        if (file.Write(data, size, &done).IsError() || done != size) {
            state.SkipWithError("append failed");
            break;
        }
        written += size;
        sinceSync += size;
        if (sinceSync >= kBytesPerRp) {
            // What an RP cut costs the plain file: the data is durable.
            if (file.Flush().IsError()) {
                state.SkipWithError("fsync failed");
                break;
            }
            sinceSync = 0;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(written));
    CLmError closed = file.Close();
    std::filesystem::remove_all(root);
}

}  // namespace

// 65536 iterations make up the 256 MiB, and the fourth and last RP cut falls on the final one, so
// no data is left without its RP.
BENCHMARK(BM_VmStoreRandomWrites)
    ->Arg(4096)
    ->Iterations(kBytesPerRun / 4096)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_RawAppendWithFsyncPerRp)
    ->Arg(4096)
    ->Iterations(kBytesPerRun / 4096)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// The same 256 MiB takes 4096 iterations here, again with four cuts, so the results for the two
// sizes differ in write size and not in volume.
BENCHMARK(BM_VmStoreRandomWrites)
    ->Arg(65536)
    ->Iterations(kBytesPerRun / 65536)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_RawAppendWithFsyncPerRp)
    ->Arg(65536)
    ->Iterations(kBytesPerRun / 65536)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
