// Cluster record writes into the metadata database's standing transaction:
// inserts, updates of existing records, and inserts with a Begin/Commit
// bracket every 1000 records (as recovery point cuts and checkpoints do),
// under each "RpStoreDbSynchronous" level. Reported as records per second.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "ZOZ/Platform/KxConfig.h"
#include "ZOZ/RpStore/VmRpStoreDb.h"

namespace {

namespace fs = std::filesystem;

// A database in a fresh directory, removed afterwards.
class BenchDb {
public:
    explicit BenchDb(uint32_t synchronous)
    {
        std::random_device random;
        m_Dir = fs::temp_directory_path() / ("rpstore-bench-" + std::to_string(random()));
        fs::create_directories(m_Dir);
        std::string config = (m_Dir / "rpstore.ini").string();
        std::ofstream(config) << "[ZOZ]\nRpStoreDbSynchronous = " << synchronous << "\n";
        ::setenv("RPSTORE_CONFIG", config.c_str(), 1);
        KxConfig::invalidate();

        m_Lookup.reset(new CRegKeyLookup("BENCH"));
        CVmRpStoreDb::InitArgs args;
        args.Dir = m_Dir.string();
        args.pRegKeys = m_Lookup.get();
        args.VmId = "BENCH";
        if (!m_Db.Initialize(args).Ok() || !m_Db.Create().Ok())
            throw std::runtime_error("cannot create the benchmark database");
    }
    ~BenchDb()
    {
        CStatus status = m_Db.Close();  // result ignored: the directory goes anyway
        std::error_code ignored;
        fs::remove_all(m_Dir, ignored);
        ::unsetenv("RPSTORE_CONFIG");
        KxConfig::invalidate();
    }
    CVmRpStoreDb& Db() { return m_Db; }

private:
    fs::path m_Dir;
    std::unique_ptr<CRegKeyLookup> m_Lookup;
    CVmRpStoreDb m_Db;
};

// A cluster record as the write path saves one: 512-byte sectors of a
// 512 KiB cluster, so a 1024-bit (128-byte) sector bitmap.
CClusterRecord MakeCluster(uint64_t rpId, uint64_t id)
{
    CClusterRecord record;
    record.RpId = rpId;
    record.SetDiskId("0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D");
    record.Id = id;
    record.JrnlPos = CJournalPosition(1, 96);
    record.SectorBmp.resize(1024);
    for (size_t sector = 0; sector < 1024; sector += 3)
        record.SectorBmp.set(sector);
    return record;
}

void ClusterInsert(benchmark::State& state)
{
    BenchDb bench(static_cast<uint32_t>(state.range(0)));
    CClusterRecord record = MakeCluster(1, 0);
    uint64_t id = 0;
    for (auto _ : state) {
        record.Id = id++;
        if (!bench.Db().Insert(&record).Ok()) {
            state.SkipWithError("insert failed");
            break;
        }
    }
    state.counters["records/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void ClusterUpdate(benchmark::State& state)
{
    const uint64_t clusters = 10000;
    BenchDb bench(static_cast<uint32_t>(state.range(0)));
    CClusterRecord record = MakeCluster(1, 0);
    for (uint64_t id = 0; id < clusters; ++id) {
        record.Id = id;
        if (!bench.Db().Insert(&record).Ok()) {
            state.SkipWithError("insert failed");
            return;
        }
    }
    uint64_t step = 0;
    for (auto _ : state) {
        record.Id = (step * 7919) % clusters;  // spread over the table
        record.JrnlPos.Offset = static_cast<uint32_t>(96 + step++);
        if (!bench.Db().Update(&record).Ok()) {
            state.SkipWithError("update failed");
            break;
        }
    }
    state.counters["records/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void ClusterInsertCommitEvery1000(benchmark::State& state)
{
    BenchDb bench(static_cast<uint32_t>(state.range(0)));
    CClusterRecord record = MakeCluster(1, 0);
    uint64_t id = 0;
    for (auto _ : state) {
        record.Id = id++;
        if (!bench.Db().Insert(&record).Ok()) {
            state.SkipWithError("insert failed");
            break;
        }
        if (id % 1000 == 0 && (!bench.Db().Begin().Ok() || !bench.Db().Commit().Ok())) {
            state.SkipWithError("commit failed");
            break;
        }
    }
    state.counters["records/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

// Argument: the "RpStoreDbSynchronous" level (0 OFF, 1 NORMAL, 2 FULL).
BENCHMARK(ClusterInsert)->Arg(0)->Arg(2);
BENCHMARK(ClusterUpdate)->Arg(0)->Arg(2);
BENCHMARK(ClusterInsertCommitEvery1000)->Arg(0)->Arg(1)->Arg(2);
