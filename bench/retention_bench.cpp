// Retention work on a VM store: one merge of 15 old level-0 RPs into a
// level-1 RP, with the RPs' writes spread over the disk (little overlap:
// the merged RP holds nearly everything) or all landing in one region (much
// overlap: only the newest copy of each sector is copied), and pruning the
// oldest RPs one at a time. Rates are in bytes of the source RPs' live data.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "ZOZ/Platform/KxClock.h"
#include "ZOZ/Platform/KxThread.h"
#include "ZOZ/RpStore/ClusterCache.h"
#include "ZOZ/RpStore/VmRpStore.h"

namespace {

const char* const kDiskId = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
const char* const kVmId = "5D3C2B1A-0000-4000-8000-00000000BE01";
const uint32_t kWriteBytes = 65536;
const uint32_t kRps = 15;

class BenchOwner : public CVmRpStoreOwner {
public:
    BenchOwner()
    {
        m_bOk = m_Cache.Initialize(512ull << 20).Ok();
        m_Pool.initThreadPool("RetentionBench", 10, 0, 2, 1);
    }
    ~BenchOwner() override
    {
        m_Pool.waitForAllThreads(true, true, true, -1);
        if (m_bOk) {
            CStatus status = m_Cache.UnInitialize();  // result ignored: it always succeeds
        }
    }
    uint32_t GetId() const override { return 1; }
    CClusterCache* GetClusterCache() override { return &m_Cache; }
    bool ScheduleWork(void* (*fn)(void*), void* arg) override { return m_Pool.doWork([fn, arg]() { fn(arg); }); }
    boost::shared_ptr<void> GetOwnerRef() override { return boost::shared_ptr<void>(); }
    bool Ok() const { return m_bOk; }

private:
    CClusterCache m_Cache;
    KxThreadPool m_Pool;
    bool m_bOk = false;
};

// A new store with 15 RPs an hour old and more, each of `mib` MiB of 64 KiB
// writes at random places of the first `spanMib` MiB of one disk.
boost::shared_ptr<CVmRpStore> MakeStore(BenchOwner* pOwner, const std::string& dir, uint32_t mib, uint32_t spanMib,
                                        uint64_t* pSourceBytes)
{
    std::filesystem::remove_all(dir);
    boost::shared_ptr<CVmRpStore> pStore = boost::make_shared<CVmRpStore>();
    CVmRpStore::InitArgs args;
    args.pRpStore = pOwner;
    args.Id = kVmId;
    args.Paths = {dir};
    if (!pStore->Initialize(args).Ok() || !pStore->Create().Ok() ||
        pStore->setMergeRules({{600, 60}, {3600, 900}}).IsError())
        return boost::shared_ptr<CVmRpStore>();

    std::mt19937_64 random(42);
    std::vector<uint8_t> data(kWriteBytes);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(random());
    uint64_t slots = (uint64_t(spanMib) << 20) / kWriteBytes;
    uint64_t seqNum = 0;
    uint64_t old = KxWallClockSeconds() - 100000;
    *pSourceBytes = 0;
    for (uint32_t rp = 0; rp < kRps; ++rp) {
        for (uint64_t n = 0; n < (uint64_t(mib) << 20) / kWriteBytes; ++n) {
            if (pStore->write(kDiskId, ++seqNum, (random() % slots) * kWriteBytes, kWriteBytes, data.data()).IsError())
                return boost::shared_ptr<CVmRpStore>();
        }
        if (pStore->createRP(++seqNum, static_cast<int64_t>(old + 60 * rp), false, false).IsError())
            return boost::shared_ptr<CVmRpStore>();
        *pSourceBytes += pStore->GetRp(seqNum)->GetSize();
    }
    return pStore;
}

// Arguments: MiB per RP, MiB of the disk the writes spread over.
void BM_MergeFifteenRps(benchmark::State& state)
{
    BenchOwner owner;
    const std::string dir = (std::filesystem::temp_directory_path() / "rpstore-bench-merge").string();
    uint64_t sourceBytes = 0;
    uint64_t merged = 0;
    for (auto _ : state) {
        state.PauseTiming();
        boost::shared_ptr<CVmRpStore> pStore = MakeStore(
            &owner, dir, static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)), &sourceBytes);
        if (!pStore) {
            state.SkipWithError("setting up the RPs failed");
            break;
        }
        state.ResumeTiming();
        if (!pStore->Merge().Ok()) {
            state.SkipWithError("merge failed");
            break;
        }
        state.PauseTiming();
        merged = pStore->GetOldestRp()->GetSize();
        CStatus status = pStore->Close();  // result ignored: the measurement is over
        state.ResumeTiming();
        state.SetBytesProcessed(state.bytes_processed() + static_cast<int64_t>(sourceBytes));
    }
    state.counters["SourceMiB"] = static_cast<double>(sourceBytes) / (1 << 20);
    state.counters["MergedMiB"] = static_cast<double>(merged) / (1 << 20);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_MergeFifteenRps)->Args({8, 1024})->Args({8, 16})->Unit(benchmark::kMillisecond)->UseRealTime();

// Prunes 14 of the 15 RPs, oldest first, one call each.
void BM_PruneOldestRps(benchmark::State& state)
{
    BenchOwner owner;
    const std::string dir = (std::filesystem::temp_directory_path() / "rpstore-bench-prune").string();
    uint64_t sourceBytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        boost::shared_ptr<CVmRpStore> pStore =
            MakeStore(&owner, dir, static_cast<uint32_t>(state.range(0)), 1024, &sourceBytes);
        if (!pStore) {
            state.SkipWithError("setting up the RPs failed");
            break;
        }
        state.ResumeTiming();
        for (uint32_t i = 0; i + 1 < kRps; ++i) {
            if (!pStore->PruneRps(pStore->GetOldestRp()->GetSeqNum()).Ok()) {
                state.SkipWithError("prune failed");
                break;
            }
        }
        state.PauseTiming();
        CStatus status = pStore->Close();  // result ignored: the measurement is over
        state.ResumeTiming();
        state.SetItemsProcessed(state.items_processed() + kRps - 1);
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PruneOldestRps)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
