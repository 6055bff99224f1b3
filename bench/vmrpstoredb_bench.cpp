// Cluster record writes into the metadata database's standing transaction:
// inserts, updates of existing records, and inserts with a Begin/Commit
// bracket every 1000 records (as recovery point cuts and checkpoints do),
// under each "RpStoreDbSynchronous" level. Reported as records per second.
// And the open of a database of many RPs with and without the check of its
// small tables that every open runs (from the page cache): the ratio of the
// two is the check's cost.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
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

// A closed database of `rps` RPs with 30 cluster records each, a disk and
// a few callers' properties, made once per count and kept for the process.
const std::string& DatabaseOfRps(int64_t rps)
{
    static std::map<int64_t, std::unique_ptr<BenchDb>> made;
    std::unique_ptr<BenchDb>& bench = made[rps];
    if (!bench) {
        bench.reset(new BenchDb(0));
        CVmRpStoreDb& db = bench->Db();
        CDiskRecord disk;
        disk.Id = "0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D";
        disk.SectorSize = 512;
        disk.ClusterSize = 512 * 1024;
        bool ok = db.Insert(&disk).Ok();
        for (int i = 0; ok && i < 8; ++i) {
            CVmPropertyRecord property;
            property.Name = "Disk." + disk.Id + ".Property" + std::to_string(i);
            property.Value4 = std::string(40, 'v');
            ok = db.Update(&property).Ok();
        }
        for (int64_t id = 1; ok && id <= rps; ++id) {
            CRecoveryPointRecord rp;
            rp.Id = static_cast<uint64_t>(id);
            rp.SeqNum = static_cast<uint64_t>(2 * id);
            rp.PrevSeqNum = static_cast<uint64_t>(2 * id - 2);
            rp.StartJrnlPos = CJournalPosition(1, static_cast<uint32_t>(96 + 1000 * id));
            rp.EndJrnlPos = CJournalPosition(1, static_cast<uint32_t>(596 + 1000 * id));
            rp.Time = static_cast<uint64_t>(1700000000 + 60 * id);
            rp.Size = 30 * 4096;
            rp.State = 2;
            ok = db.Insert(&rp).Ok();
            for (uint64_t cluster = 0; ok && cluster < 30; ++cluster) {
                CClusterRecord record = MakeCluster(rp.Id, cluster * 97 + static_cast<uint64_t>(id) % 97);
                ok = db.Insert(&record).Ok();
            }
            if (ok && id % 1000 == 0)
                ok = db.Begin().Ok() && db.Commit().Ok();
        }
        if (!ok || !db.Close().Ok())
            throw std::runtime_error("cannot fill the benchmark database");
    }
    return bench->Db().GetDir();
}

// Arguments: the number of RPs; 1 with the check of the small tables, 0
// without it.
void OpenReadOnly(benchmark::State& state)
{
    const std::string dir = DatabaseOfRps(state.range(0));
    for (auto _ : state) {
        CVmRpStoreDb db;
        CVmRpStoreDb::InitArgs args;
        args.Dir = dir;
        args.VmId = "BENCH";
        args.ReadOnly = true;
        args.NoTableCheck = state.range(1) == 0;
        if (!db.Initialize(args).Ok() || !db.Open().Ok() || !db.Close().Ok()) {
            state.SkipWithError("open failed");
            break;
        }
    }
}

}  // namespace

// Argument: the "RpStoreDbSynchronous" level (0 OFF, 1 NORMAL, 2 FULL).
BENCHMARK(ClusterInsert)->Arg(0)->Arg(2);
BENCHMARK(ClusterUpdate)->Arg(0)->Arg(2);
BENCHMARK(ClusterInsertCommitEvery1000)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(OpenReadOnly)->ArgsProduct({{1000, 10000, 100000}, {0, 1}})->Unit(benchmark::kMillisecond);
