// Ingest: random writes of one size over the disk, from one thread per VM
// store, an RP cut after every RpBytes per VM store, default checkpointing.
// Baseline: the same payload bytes appended to one file per writer, with an
// fsync at every RP cut. The RP commit latency is set beside that fsync.
//
// Durable database commits: the ingest of 64 KiB writes into one VM store,
// with an RP cut every 64 MiB and, apart, every 4 MiB, under each level of
// "RpStoreDbSynchronous" (0 OFF; 1 NORMAL with every bracket commit synced,
// the default, run with the key absent; 2 FULL). Baseline: level 0 at the
// same cut size in the same round; the levels run in a rotated order from
// round to round. The time each level adds per cut is set beside a bare
// append of 512 KiB with an fsync: about what one synced bracket commit
// writes to the write-ahead log at 64 MiB cuts (some 200 KiB at 4 MiB cuts).

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <random>
#include <thread>

#include "Bench.h"
#include "ZOZ/Platform/LmFile.h"
#include "ZOZ/Platform/SQLite3.h"

namespace rpsbench {

namespace {

// Releases all writers at once, so that the clock starts with all of them.
class StartGate {
public:
    void Wait()
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_Cv.wait(lock, [this] { return m_bOpen; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_bOpen = true;
        m_Cv.notify_all();
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Cv;
    bool m_bOpen = false;
};

// The writes of one writer: the offset and the payload slice of each, the
// same draws for the store and for its baseline.
class WriteStream {
public:
    WriteStream(const Options& options, uint32_t writeSize, uint32_t writer)
        : m_Random(1000 + writer), m_Slots(options.DiskBytes / writeSize), m_WriteSize(writeSize)
    {
    }
    void Next(uint64_t* pOffset, const uint8_t** ppData)
    {
        const std::vector<uint8_t>& payload = Payload();
        *pOffset = (m_Random() % m_Slots) * m_WriteSize;
        *ppData = payload.data() + (m_Random() % (payload.size() / m_WriteSize)) * m_WriteSize;
    }

private:
    std::mt19937_64 m_Random;
    uint64_t m_Slots;
    uint32_t m_WriteSize;
};

struct WriterResult {
    std::vector<double> CutMs;  // each RP cut (or fsync)
    bool Failed = false;
    std::string Error;
};

void StoreWriter(const Options& options, uint32_t writeSize, uint32_t writer, CVmRpStore* pVm, StartGate* pGate,
                 WriterResult* pResult)
{
    WriteStream stream(options, writeSize, writer);
    uint64_t seqNum = 0;
    uint64_t sinceRp = 0;
    // RP times just ahead of the clock: no RP is ever old enough to be merged.
    int64_t time = static_cast<int64_t>(std::time(nullptr));
    pGate->Wait();
    for (uint64_t written = 0; written < options.VolumeBytes; written += writeSize) {
        uint64_t offset = 0;
        const uint8_t* data = nullptr;
        stream.Next(&offset, &data);
        CLmError error = pVm->write(kDiskId, ++seqNum, offset, writeSize, data);
        if (error.IsError()) {
            pResult->Failed = true;
            pResult->Error = "write: " + error.AsString();
            return;
        }
        sinceRp += writeSize;
        if (sinceRp >= options.RpBytes || written + writeSize >= options.VolumeBytes) {
            double start = Now();
            error = pVm->createRP(++seqNum, ++time, true, false);
            pResult->CutMs.push_back((Now() - start) * 1000);
            if (error.IsError()) {
                pResult->Failed = true;
                pResult->Error = "createRP: " + error.AsString();
                return;
            }
            sinceRp = 0;
        }
    }
}

void BaselineWriter(const Options& options, uint32_t writeSize, uint32_t writer, const std::string& dir,
                    StartGate* pGate, WriterResult* pResult)
{
    WriteStream stream(options, writeSize, writer);
    CLmFile file;
    CLmError error = file.Open(dir + "/append." + std::to_string(writer),
                               CLmFile::OPEN_CREATE | CLmFile::OPEN_READ_WRITE | CLmFile::OPEN_TRUNCATE, 0644);
    if (error.IsError()) {
        pResult->Failed = true;
        pResult->Error = "open: " + error.AsString();
        pGate->Wait();
        return;
    }
    uint64_t sinceRp = 0;
    pGate->Wait();
    for (uint64_t written = 0; written < options.VolumeBytes; written += writeSize) {
        uint64_t offset = 0;
        const uint8_t* data = nullptr;
        stream.Next(&offset, &data);
        uint32_t done = 0;
        error = file.Write(data, writeSize, &done);
        if (error.IsError() || done != writeSize) {
            pResult->Failed = true;
            pResult->Error = "append: " + error.AsString();
            break;
        }
        sinceRp += writeSize;
        if (sinceRp >= options.RpBytes || written + writeSize >= options.VolumeBytes) {
            // What an RP cut costs a plain file: its data is durable.
            double start = Now();
            error = file.Flush();
            pResult->CutMs.push_back((Now() - start) * 1000);
            if (error.IsError()) {
                pResult->Failed = true;
                pResult->Error = "fsync: " + error.AsString();
                break;
            }
            sinceRp = 0;
        }
    }
    error = file.Close();  // result ignored: the data was made durable above
}

}  // namespace

std::string IngestDir(const Options& options)
{
    return options.Dir + "/ingest";
}

IngestRun RunStoreIngest(const Options& options, uint32_t writeSize, uint32_t vms, const IngestHooks& hooks)
{
    std::string dir = IngestDir(options);
    ResetDir(dir, true);
    IngestRun run;
    RssSpan rss;
    CSQLite3DB::MemoryHighwater(true);
    {
        Library library(options.CacheBytes, dir);
        std::vector<boost::shared_ptr<CVmRpStore>> stores;
        for (uint32_t i = 0; i < vms; ++i)
            stores.push_back(library.OpenVm(VmId(i), true));
        if (hooks.BeforeStart)
            hooks.BeforeStart(dir);
        StartGate gate;
        std::vector<WriterResult> results(vms);
        std::vector<std::thread> threads;
        for (uint32_t i = 0; i < vms; ++i)
            threads.emplace_back(StoreWriter, std::cref(options), writeSize, i, stores[i].get(), &gate, &results[i]);
        double start = Now();
        gate.Open();
        for (std::thread& thread : threads)
            thread.join();
        run.Seconds = Now() - start;
        for (const WriterResult& result : results) {
            if (result.Failed)
                Fail("ingest into the store failed: " + result.Error);
            run.CutMs.insert(run.CutMs.end(), result.CutMs.begin(), result.CutMs.end());
        }
        if (hooks.AfterEnd)
            hooks.AfterEnd();
        for (const auto& pVm : stores)
            library.CloseVm(pVm);
    }
    run.PeakMiB = rss.PeakMiB();
    run.SQLitePeakMiB = static_cast<double>(CSQLite3DB::MemoryHighwater(false)) / MiB;
    ResetDir(dir, false);
    return run;
}

std::string SizeText(uint64_t bytes)
{
    if (bytes >= MiB)
        return std::to_string(bytes / MiB) + " MiB";
    return std::to_string(bytes / KiB) + " KiB";
}

std::vector<std::pair<std::string, uint64_t>> ConfigWithout(const Options& options, const std::string& key)
{
    std::vector<std::pair<std::string, uint64_t>> keys;
    for (const auto& entry : options.Config)
        if (entry.first != key)
            keys.push_back(entry);
    return keys;
}

namespace {

IngestRun RunBaselineIngest(const Options& options, uint32_t writeSize, uint32_t vms)
{
    std::string dir = options.Dir + "/append";
    ResetDir(dir, true);
    IngestRun run;
    StartGate gate;
    std::vector<WriterResult> results(vms);
    std::vector<std::thread> threads;
    for (uint32_t i = 0; i < vms; ++i)
        threads.emplace_back(BaselineWriter, std::cref(options), writeSize, i, dir, &gate, &results[i]);
    double start = Now();
    gate.Open();
    for (std::thread& thread : threads)
        thread.join();
    run.Seconds = Now() - start;
    for (const WriterResult& result : results) {
        if (result.Failed)
            Fail("baseline append failed: " + result.Error);
        run.CutMs.insert(run.CutMs.end(), result.CutMs.begin(), result.CutMs.end());
    }
    ResetDir(dir, false);
    return run;
}

const char* const kSynchronousKey = "RpStoreDbSynchronous";

// A level of "RpStoreDbSynchronous" as the database workload sets it.
struct SyncLevel {
    uint64_t Value;
    bool KeyAbsent;  // the library's default, not written to the configuration
    const char* Name;
};

const SyncLevel kSyncLevels[] = {
    {0, false, "0 (OFF)"},
    {1, true, "1 (NORMAL, the default: key absent)"},
    {2, false, "2 (FULL)"},
};
const uint32_t kSyncLevelCount = sizeof(kSyncLevels) / sizeof(kSyncLevels[0]);

// The median milliseconds of an append of 512 KiB followed by an fsync, over
// 32 appends to one new file: what one sync of the log costs on its own.
double AppendSyncMs(const Options& options)
{
    std::string dir = options.Dir + "/db-sync-append";
    ResetDir(dir, true);
    const uint32_t bytes = 512 * KiB;
    std::vector<double> ms;
    {
        CLmFile file;
        CLmError error = file.Open(dir + "/log",
                                   CLmFile::OPEN_CREATE | CLmFile::OPEN_READ_WRITE | CLmFile::OPEN_TRUNCATE, 0644);
        if (error.IsError())
            Fail("cannot create " + dir + "/log", error);
        for (uint32_t i = 0; i < 32; ++i) {
            uint32_t done = 0;
            double start = Now();
            const uint8_t* data = Payload().data() + (i * bytes) % (Payload().size() - bytes + 1);
            error = file.Write(data, bytes, &done);
            if (error.IsError() || done != bytes)
                Fail("cannot append to " + dir + "/log", error);
            error = file.Flush();
            ms.push_back((Now() - start) * 1000);
            if (error.IsError())
                Fail("cannot sync " + dir + "/log", error);
        }
        error = file.Close();  // result ignored: the data was made durable above
    }
    ResetDir(dir, false);
    return Percentile(ms, 50);
}

}  // namespace

Figures RunIngest(const Options& options, uint32_t writeSize, uint32_t vms)
{
    IngestRun store = RunStoreIngest(options, writeSize, vms);
    IngestRun baseline = RunBaselineIngest(options, writeSize, vms);

    std::string workload = "ingest " + SizeText(writeSize) + " writes, " + std::to_string(vms) + " VM store" +
                           (vms == 1 ? "" : "s");
    double bytes = static_cast<double>(options.VolumeBytes) * vms;
    Figures figures;
    Figure throughput;
    throughput.Workload = workload;
    throughput.Measure = "MB/s (baseline: append + fsync per RP)";
    throughput.Store = bytes / store.Seconds / 1e6;
    throughput.Baseline = bytes / baseline.Seconds / 1e6;
    throughput.Ratio = throughput.Store / throughput.Baseline;
    if (writeSize == 65536)
        throughput.Aim = ">= 0.85";
    else if (writeSize == 4096)
        throughput.Aim = ">= 0.5";
    figures.push_back(throughput);

    for (double p : {50.0, 99.0}) {
        Figure latency;
        latency.Workload = workload;
        latency.Measure = std::string("RP commit ms, ") + (p == 50.0 ? "median" : "p99") + " (baseline: bare fsync)";
        latency.Store = Percentile(store.CutMs, p);
        latency.Baseline = Percentile(baseline.CutMs, p);
        latency.Ratio = latency.Baseline / latency.Store;
        figures.push_back(latency);
    }
    figures.push_back(RssFigure(workload, options, store.PeakMiB));
    // The part of the peak that the metadata databases' page caches and
    // statements take beside the cluster cache (one database per VM store).
    Figure sqlite;
    sqlite.Workload = workload;
    sqlite.Measure = "peak SQLite heap MiB, part of the peak RSS (ratio: share of the RSS)";
    sqlite.Store = store.SQLitePeakMiB;
    sqlite.Ratio = store.SQLitePeakMiB / store.PeakMiB;
    figures.push_back(sqlite);
    return figures;
}

Figures RunDbSync(const Options& options, uint32_t round)
{
    const uint32_t writeSize = 65536;
    // The workload sets the key itself: a --config value of it is left out
    // of its runs.
    SetBaseConfig(ConfigWithout(options, kSynchronousKey));

    if (round == 1 && !options.DbSyncRpBytes.empty()) {
        // The first ingest of the process runs slower (its threads, the
        // cache's memory, the device's queue): one ingest at the default
        // level, not counted, keeps that off the first level measured.
        Options cut = options;
        cut.RpBytes = options.DbSyncRpBytes.front();
        SetConfig({});
        IngestRun warmUp = RunStoreIngest(cut, writeSize, 1);
        std::cout << "  warm-up (not counted): " << std::setprecision(3) << warmUp.Seconds << " s" << std::endl;
    }

    Figures figures;
    double appendSyncMs = AppendSyncMs(options);
    Figure append;
    append.Workload = "ingest under each database durability level";
    append.Measure = "append of 512 KiB + fsync, median ms";
    append.Store = appendSyncMs;
    figures.push_back(append);

    for (uint64_t rpBytes : options.DbSyncRpBytes) {
        Options cut = options;
        cut.RpBytes = rpBytes;
        IngestRun runs[kSyncLevelCount];
        // Round r starts with level r - 1 (modulo the count), so that every
        // level takes every place of the order over the rounds.
        for (uint32_t i = 0; i < kSyncLevelCount; ++i) {
            const SyncLevel& level = kSyncLevels[(i + round - 1) % kSyncLevelCount];
            if (level.KeyAbsent)
                SetConfig({});
            else
                SetConfig({{kSynchronousKey, level.Value}});
            IngestRun& run = runs[&level - kSyncLevels];
            SettleFileSystem(options.Dir);
            run = RunStoreIngest(cut, writeSize, 1);
            std::cout << "  " << kSynchronousKey << " = " << level.Name << ", an RP every " << rpBytes / MiB
                      << " MiB: " << std::setprecision(3) << run.Seconds << " s, " << run.CutMs.size() << " cuts"
                      << std::endl;
        }
        const IngestRun& off = runs[0];
        double mib = static_cast<double>(options.VolumeBytes) / MiB;
        for (uint32_t l = 0; l < kSyncLevelCount; ++l) {
            const IngestRun& run = runs[l];
            std::string workload = "ingest 64 KiB writes, an RP every " + std::to_string(rpBytes / MiB) + " MiB, " +
                                   kSynchronousKey + " = " + kSyncLevels[l].Name;
            Figure throughput;
            throughput.Workload = workload;
            throughput.Measure = "MiB/s (baseline: level 0, same cut size and round)";
            throughput.Store = mib / run.Seconds;
            throughput.Baseline = mib / off.Seconds;
            throughput.Ratio = throughput.Store / throughput.Baseline;
            if (l == 1 && rpBytes == 64 * MiB)
                throughput.Aim = ">= 0.95";
            figures.push_back(throughput);
            for (double p : {50.0, 99.0}) {
                Figure latency;
                latency.Workload = workload;
                latency.Measure = std::string("createRP ms, ") + (p == 50.0 ? "median" : "p99") +
                                  " (baseline: level 0; ratio: baseline / this)";
                latency.Store = Percentile(run.CutMs, p);
                latency.Baseline = Percentile(off.CutMs, p);
                latency.Ratio = latency.Baseline / latency.Store;
                figures.push_back(latency);
            }
            if (l != 0) {
                // What the level adds to a typical cut: the sync of the log,
                // and whatever else the level changes in the cut. Medians,
                // as the cuts that the machine's other work delays weigh on
                // a mean far more than the sync does.
                Figure extra;
                extra.Workload = workload;
                extra.Measure = "createRP ms added against level 0, median minus median (baseline: append of "
                                "512 KiB + fsync; ratio: added / baseline)";
                extra.Store = Percentile(run.CutMs, 50) - Percentile(off.CutMs, 50);
                extra.Baseline = appendSyncMs;
                extra.Ratio = extra.Store / extra.Baseline;
                figures.push_back(extra);
            }
        }
    }
    SetBaseConfig(options.Config);
    SetConfig({});
    return figures;
}

}  // namespace rpsbench
