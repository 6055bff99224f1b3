// Change streaming throughput: a store holding 256 MiB of changes in four
// RPs is streamed whole into a sink that only looks at the data, in
// parallel with 1, 4 and 8 reader threads and sequentially in journal order,
// beside a plain sequential read of the same journal files in the same run.
// The journal files were just written, so every run reads them from the
// page cache; the figures compare the library's work against the cost of
// merely touching the bytes.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "ZOZ/Platform/KxThread.h"
#include "ZOZ/Platform/LmFile.h"
#include "ZOZ/RpStore/ClusterCache.h"
#include "ZOZ/RpStore/LockManager.h"
#include "ZOZ/RpStore/VmRpStore.h"

namespace {

const uint64_t kBytesPerRp = 64ull << 20;
const uint64_t kBytesWritten = 256ull << 20;
const uint64_t kDiskBytes = 2ull << 30;
const uint32_t kWriteSize = 65536;
const int kExtentSize = 1 << 20;
const char* const kDiskId = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
const char* const kVmId = "5D3C2B1A-0000-4000-8000-00000000BE01";

class BenchOwner : public CVmRpStoreOwner {
public:
    BenchOwner()
    {
        m_bOk = m_Cache.Initialize(64ull << 20).Ok();
        m_Pool.initThreadPool("BenchPool", 10, 0, 2, 1);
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

// Looks at every byte run it is given, as a consumer of the stream would at
// the least.
class TouchingSink : public CVmRpStore::StreamIface {
public:
    CLmError write(const std::string&, uint64_t, uint32_t length, const void* data) override
    {
        const uint8_t* bytes = static_cast<const uint8_t*>(data);
        m_Sum += bytes[0] + bytes[length - 1];
        m_Bytes += length;
        return CLmError::Success();
    }
    CLmError extentDone(const std::string&, uint64_t) override { return CLmError::Success(); }

    uint64_t Bytes() const { return m_Bytes; }
    uint64_t Sum() const { return m_Sum; }

private:
    uint64_t m_Bytes = 0;
    uint64_t m_Sum = 0;
};

// The store every benchmark reads, made once before the benchmarks run and
// removed after them.
struct Fixture {
    std::string Root;
    std::unique_ptr<BenchOwner> pOwner;
    boost::shared_ptr<CVmRpStore> pStore;
    uint64_t FirstRp = 0;
    uint64_t LastRp = 0;
    std::string ConfigPath;
    unsigned ConfigSerial = 0;
    bool Ok = false;
};
Fixture g_Fixture;

bool BuildFixture()
{
    std::random_device seed;
    std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("rpstore-bench-stream-" + std::to_string(seed()));
    std::filesystem::create_directories(root);
    g_Fixture.Root = root.string();
    g_Fixture.ConfigPath = (root / "config").string();
    // As the store manager does first: journal files and recovery points
    // guard their state with the process-wide locks.
    if (!CLockManager::Initialize().Ok())
        return false;
    g_Fixture.pOwner.reset(new BenchOwner());
    if (!g_Fixture.pOwner->Ok())
        return false;
    g_Fixture.pStore = boost::make_shared<CVmRpStore>();
    CVmRpStore::InitArgs args;
    args.pRpStore = g_Fixture.pOwner.get();
    args.Id = kVmId;
    args.Paths = {(root / "store").string()};
    CStatus status = g_Fixture.pStore->Initialize(args);
    if (!g_Fixture.pStore->Create().Ok())
        return false;

    std::vector<uint8_t> pattern(4u << 20);
    std::mt19937_64 random(3);
    for (auto& byte : pattern)
        byte = static_cast<uint8_t>(random());
    uint64_t seqNum = 0;
    uint64_t time = 1000;
    for (uint64_t written = 0; written < kBytesWritten;) {
        uint64_t offset = (random() % (kDiskBytes / kWriteSize)) * kWriteSize;
        const uint8_t* data = &pattern[(random() % (pattern.size() / kWriteSize)) * kWriteSize];
        if (g_Fixture.pStore->write(kDiskId, ++seqNum, offset, kWriteSize, data).IsError())
            return false;
        written += kWriteSize;
        if (written % kBytesPerRp == 0) {
            time += 60;
            if (g_Fixture.pStore->createRP(++seqNum, static_cast<int64_t>(time), true, false).IsError())
                return false;
            if (g_Fixture.FirstRp == 0)
                g_Fixture.FirstRp = seqNum;
            g_Fixture.LastRp = seqNum;
        }
    }
    return true;
}

void RemoveFixture()
{
    if (g_Fixture.pStore) {
        CStatus status = g_Fixture.pStore->Close();  // result ignored: the directory goes next
    }
    g_Fixture.pStore.reset();
    g_Fixture.pOwner.reset();
    if (!g_Fixture.Root.empty())
        std::filesystem::remove_all(g_Fixture.Root);
}

// Points the configuration at a new file holding `text`.
void Configure(const std::string& text)
{
    std::string path = g_Fixture.ConfigPath + std::to_string(++g_Fixture.ConfigSerial) + ".ini";
    std::ofstream(path) << text;
    ::setenv("RPSTORE_CONFIG", path.c_str(), 1);
}

void RunStream(benchmark::State& state, const std::string& config)
{
    if (!g_Fixture.Ok) {
        state.SkipWithError("store not built");
        return;
    }
    Configure(config);
    uint64_t bytes = 0;
    for (auto _ : state) {
        CVmRpStore::CReader reader(g_Fixture.pStore);
        TouchingSink sink;
        if (reader.streamChanges(g_Fixture.LastRp, 0, kExtentSize, &sink).IsError()) {
            state.SkipWithError("stream failed");
            break;
        }
        benchmark::DoNotOptimize(sink.Sum());
        bytes += sink.Bytes();
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    // The sequential stream hands over every saved version, the parallel one
    // only the newest data: the bytes per pass tell them apart.
    if (state.iterations() > 0)
        state.counters["MiBPerPass"] = static_cast<double>(bytes) / state.iterations() / (1 << 20);
    Configure("");
}

void BM_StreamParallel(benchmark::State& state)
{
    RunStream(state, "[ZOZ]\nRpStoreReaderThreads = " + std::to_string(state.range(0)) + "\n");
}

void BM_StreamSequential(benchmark::State& state)
{
    RunStream(state, "[ZOZ]\nRpStoreSequentialStream = 1\n");
}

// The level-0 journal files read front to back in 1 MiB pieces.
void BM_RawJournalRead(benchmark::State& state)
{
    if (!g_Fixture.Ok) {
        state.SkipWithError("store not built");
        return;
    }
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(g_Fixture.Root)) {
        if (entry.is_regular_file() && entry.path().filename().string().rfind("Journal.", 0) == 0)
            files.push_back(entry.path().string());
    }
    std::vector<uint8_t> buffer(1u << 20);
    uint64_t bytes = 0;
    uint64_t sum = 0;
    for (auto _ : state) {
        for (const std::string& path : files) {
            CLmFile file;
            if (file.Open(path, 0 /* read only */, 0).IsError()) {
                state.SkipWithError("journal file not opened");
                return;
            }
            for (;;) {
                uint32_t done = 0;
                if (file.Read(buffer.data(), static_cast<uint32_t>(buffer.size()), &done).IsError()) {
                    state.SkipWithError("read failed");
                    return;
                }
                if (done == 0)
                    break;
                sum += buffer[0] + buffer[done - 1];
                bytes += done;
            }
            CLmError closed = file.Close();
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["JournalFiles"] = static_cast<double>(files.size());
    if (state.iterations() > 0)
        state.counters["MiBPerPass"] = static_cast<double>(bytes) / state.iterations() / (1 << 20);
}

}  // namespace

BENCHMARK(BM_RawJournalRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_StreamParallel)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_StreamSequential)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The store is built before and removed after the benchmarks, outside every
// measurement.
int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    g_Fixture.Ok = BuildFixture();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    RemoveFixture();
    return 0;
}
