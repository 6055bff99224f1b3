// Ingest: random writes of one size over the disk, from one thread per VM
// store, an RP cut after every RpBytes per VM store, default checkpointing.
// Baseline: the same payload bytes appended to one file per writer, with an
// fsync at every RP cut. The RP commit latency is set beside that fsync.

#include <condition_variable>
#include <cstdio>
#include <ctime>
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

struct IngestRun {
    double Seconds = 0;
    std::vector<double> CutMs;
    double PeakMiB = 0;
    double SQLitePeakMiB = 0;  // the SQLite library's heap high-water mark
};

IngestRun RunStoreIngest(const Options& options, uint32_t writeSize, uint32_t vms)
{
    std::string dir = options.Dir + "/ingest";
    ResetDir(dir, true);
    IngestRun run;
    RssSpan rss;
    CSQLite3DB::MemoryHighwater(true);
    {
        Library library(options.CacheBytes, dir);
        std::vector<boost::shared_ptr<CVmRpStore>> stores;
        for (uint32_t i = 0; i < vms; ++i)
            stores.push_back(library.OpenVm(VmId(i), true));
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
        for (const auto& pVm : stores)
            library.CloseVm(pVm);
    }
    run.PeakMiB = rss.PeakMiB();
    run.SQLitePeakMiB = static_cast<double>(CSQLite3DB::MemoryHighwater(false)) / MiB;
    ResetDir(dir, false);
    return run;
}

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

std::string SizeText(uint32_t bytes)
{
    if (bytes >= MiB)
        return std::to_string(bytes / MiB) + " MiB";
    return std::to_string(bytes / KiB) + " KiB";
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

}  // namespace rpsbench
