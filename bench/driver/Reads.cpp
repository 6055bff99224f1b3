// The read workloads over one data set: one VM store that took VolumeBytes of
// random 64 KiB writes over the disk with an RP cut after every RpBytes.
//
// Export: the whole disk read as of one RP through the change reader's
// extent reads, ExportChunkBytes at a time. As of the newest RP the read
// walks the chain down to the oldest RP; as of the oldest RP it reads that
// RP only. Streaming: every change from the oldest to the newest RP into a
// sink that takes the data, in parallel with 1, 4 and 8 readers and
// sequentially in journal order.
//
// Baseline of both: a sequential read, from the device, of as many journal
// bytes as the RPs walked hold (the sum of their Size). Every run starts
// with a cold cluster cache (a fresh store manager) and with the store's
// files dropped from the page cache.

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <random>
#include <thread>
#include <unistd.h>

#include <sys/stat.h>

#include "Bench.h"
#include "ZOZ/Platform/KxProcess.h"
#include "ZOZ/RpStore/VmRpStoreReader.h"

namespace rpsbench {

namespace {

std::string ReadDataDir(const Options& options)
{
    return options.Dir + "/reads";
}

// Counts what the stream delivers; touches one byte per write so that the
// data is really taken.
class CountingSink : public CVmRpStore::StreamIface {
public:
    CLmError write(const std::string&, uint64_t, uint32_t length, const void* data) override
    {
        Bytes += length;
        Touch ^= *static_cast<const uint8_t*>(data);
        return CLmError::Success();
    }
    CLmError extentDone(const std::string&, uint64_t) override
    {
        ++Extents;
        return CLmError::Success();
    }
    uint64_t Bytes = 0;
    uint64_t Extents = 0;
    uint8_t Touch = 0;
};

std::list<CVmRpStore::RP> RpList(CVmRpStore::CReader* pReader)
{
    std::list<CVmRpStore::RP> rps;
    CLmError error = pReader->getRPList(&rps);
    if (error.IsError())
        Fail("cannot list the RPs", error);
    if (rps.empty())
        Fail("the read data set has no RP");
    return rps;
}

Figure ReadFigure(const std::string& workload, double seconds, const std::string& vmDir, uint64_t journalBytes,
                  const std::string& aim, bool fromDevice)
{
    double baseline = SequentialRead(JournalFiles(vmDir), journalBytes, fromDevice);
    Figure figure;
    figure.Workload = workload;
    figure.Measure = "MB/s of journal data (baseline: sequential read)";
    figure.Store = static_cast<double>(journalBytes) / seconds / 1e6;
    figure.Baseline = static_cast<double>(journalBytes) / baseline / 1e6;
    figure.Ratio = figure.Store / figure.Baseline;
    figure.Aim = aim;
    return figure;
}

// Reads of `size` bytes at random offsets (multiples of the size) of the
// files, `depth` at once on as many threads, `count` reads in all, from the
// device: what the device gives for random reads of that size and queue
// depth. The seconds taken.
double RandomRead(const std::vector<std::string>& files, uint32_t size, uint32_t depth, uint64_t count)
{
    std::vector<int> fds;
    std::vector<uint64_t> slots;
    for (const std::string& path : files) {
        CLmError dropped = KxProcess::DropCachedPages(path);
        if (dropped.IsError())
            Fail("cannot drop the cached pages of " + path, dropped);
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            Fail("cannot open " + path);
        struct stat st {};
        ::fstat(fd, &st);
        if (static_cast<uint64_t>(st.st_size) < size) {
            ::close(fd);
            continue;
        }
        fds.push_back(fd);
        slots.push_back(static_cast<uint64_t>(st.st_size) / size);
    }
    if (fds.empty())
        Fail("no journal file to read at random");
    std::atomic<int64_t> left{static_cast<int64_t>(count)};
    double start = Now();
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < std::max<uint32_t>(depth, 1); ++t) {
        threads.emplace_back([&, t] {
            std::mt19937_64 random(1000 + t);
            std::vector<uint8_t> buffer(size);
            while (left.fetch_sub(1) > 0) {
                const size_t file = random() % fds.size();
                const uint64_t offset = (random() % slots[file]) * size;
                if (::pread(fds[file], buffer.data(), size, static_cast<off_t>(offset)) != static_cast<ssize_t>(size))
                    Fail("a random read of the baseline failed");
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    double seconds = Now() - start;
    for (int fd : fds)
        ::close(fd);
    return seconds;
}

// The data sets of the export workloads named after the streams they stand
// for: random 4 KiB writes, random 64 KiB writes, and in-order 1 MiB writes
// (versions of an image written front to back, one version per RP cut).
struct WritePattern {
    const char* Name;   // the workload's name
    const char* Dir;    // under --dir
    uint32_t WriteSize;
    bool InOrder;
};

const WritePattern kPatterns[] = {
    {"export after random 4 KiB writes", "export-4k", 4096, false},
    {"export after random 64 KiB writes", "export-64k", 65536, false},
    {"export after in-order writes", "export-in-order", 1048576, true},
};

void BuildPatternDataSet(const Options& options, const WritePattern& pattern, const std::string& dir)
{
    ResetDir(dir, true);
    Library library(options.CacheBytes, dir);
    boost::shared_ptr<CVmRpStore> pVm = library.OpenVm(VmId(0), true);
    const std::vector<uint8_t>& payload = Payload();
    std::mt19937_64 random(11);
    const uint64_t slots = options.DiskBytes / pattern.WriteSize;
    uint64_t seqNum = 0;
    uint64_t sinceRp = 0;
    uint64_t next = 0;
    int64_t time = 1700000000;
    for (uint64_t written = 0; written < options.VolumeBytes; written += pattern.WriteSize) {
        uint64_t slot = pattern.InOrder ? next++ % slots : random() % slots;
        const uint8_t* data =
            payload.data() + (random() % (payload.size() / pattern.WriteSize)) * pattern.WriteSize;
        CLmError error = pVm->write(kDiskId, ++seqNum, slot * pattern.WriteSize, pattern.WriteSize, data);
        if (error.IsError())
            Fail("cannot write the export data set", error);
        sinceRp += pattern.WriteSize;
        if (sinceRp >= options.RpBytes || written + pattern.WriteSize >= options.VolumeBytes) {
            error = pVm->createRP(++seqNum, time += 60, true, false);
            if (error.IsError())
                Fail("cannot cut an RP of the export data set", error);
            sinceRp = 0;
        }
    }
    library.CloseVm(pVm);
}

// One export of the whole disk as of the newest RP under the read queue
// depth; the seconds, from the device.
double TimeExport(const Options& options, const std::string& dir, uint64_t depth, uint64_t* pJournalBytes,
                  double* pPeakMiB)
{
    SetConfig({{"RpStoreReadQueueDepth", depth}});
    double seconds = 0;
    {
        RssSpan rss;
        Library library(options.CacheBytes, dir);
        boost::shared_ptr<CVmRpStore> pVm = library.OpenVm(VmId(0), false);
        {
            CVmRpStore::CReader reader(pVm);
            std::list<CVmRpStore::RP> rps = RpList(&reader);
            *pJournalBytes = RangeBytes(rps, rps.front().SeqNum, rps.back().SeqNum);
            boost::shared_ptr<CVmRpStore::Block> pBlock =
                boost::make_shared<CVmRpStore::Block>(0, options.ExportChunkBytes, nullptr);
            DropCaches(dir);
            double start = Now();
            for (uint64_t offset = 0; offset < options.DiskBytes; offset += options.ExportChunkBytes) {
                pBlock->Offset = offset;
                CLmError error = reader.getExtentData(kDiskId, 0, rps.back().SeqNum, pBlock);
                if (error.IsError())
                    Fail("export read failed", error);
            }
            seconds = Now() - start;
        }
        library.CloseVm(pVm);
        *pPeakMiB = rss.PeakMiB();
    }
    SetConfig({});
    return seconds;
}

}  // namespace

void BuildExportPatternDataSets(const Options& options)
{
    for (const WritePattern& pattern : kPatterns)
        BuildPatternDataSet(options, pattern, options.Dir + "/" + pattern.Dir);
}

void RemoveExportPatternDataSets(const Options& options)
{
    for (const WritePattern& pattern : kPatterns)
        ResetDir(options.Dir + "/" + pattern.Dir, false);
}

Figures RunExportPatternRound(const Options& options, uint32_t round)
{
    // The library's default unless --config sets RpStoreReadQueueDepth.
    uint64_t depth = 16;
    for (const auto& key : options.Config)
        if (key.first == "RpStoreReadQueueDepth" && key.second > 0)
            depth = key.second;
    Figures figures;
    for (const WritePattern& pattern : kPatterns) {
        const std::string dir = options.Dir + "/" + pattern.Dir;
        const std::string vmDir = dir + "/" + VmId(0);
        // Gathered and RP after RP alternate from round to round; both are
        // set against the baselines of the same round.
        uint64_t journalBytes = 0;
        double gatheredMiB = 0;
        double walkedMiB = 0;
        double gathered = 0;
        double walked = 0;
        if (round % 2 == 1) {
            gathered = TimeExport(options, dir, depth, &journalBytes, &gatheredMiB);
            walked = TimeExport(options, dir, 0, &journalBytes, &walkedMiB);
        } else {
            walked = TimeExport(options, dir, 0, &journalBytes, &walkedMiB);
            gathered = TimeExport(options, dir, depth, &journalBytes, &gatheredMiB);
        }
        const double sequential = SequentialRead(JournalFiles(vmDir), journalBytes, true);
        const uint64_t reads = std::max<uint64_t>(journalBytes / pattern.WriteSize, 1);
        const double random = RandomRead(JournalFiles(vmDir), pattern.WriteSize, static_cast<uint32_t>(depth), reads);
        const double mb = static_cast<double>(journalBytes) / 1e6;
        Figure figure;
        figure.Workload = pattern.Name;
        figure.Measure = "MB/s of journal data, gathered reads (baseline: sequential read)";
        figure.Store = mb / gathered;
        figure.Baseline = mb / sequential;
        figure.Ratio = figure.Store / figure.Baseline;
        figure.Aim = pattern.InOrder ? ">= 0.9" : (pattern.WriteSize == 4096 ? ">= 0.3" : "");
        figures.push_back(figure);
        figure.Measure = "MB/s of journal data, RP after RP (baseline: sequential read)";
        figure.Store = mb / walked;
        figure.Ratio = figure.Store / figure.Baseline;
        figure.Aim = "";
        figures.push_back(figure);
        figure.Measure = "MB/s of journal data, gathered reads (baseline: random reads of the write size, " +
                         std::to_string(depth) + " at once)";
        figure.Store = mb / gathered;
        figure.Baseline = static_cast<double>(reads) * pattern.WriteSize / 1e6 / random;
        figure.Ratio = figure.Store / figure.Baseline;
        figures.push_back(figure);
        figure.Measure = "gathered over RP after RP (ratio: speed-up)";
        figure.Store = mb / gathered;
        figure.Baseline = mb / walked;
        figure.Ratio = walked / gathered;
        figures.push_back(figure);
        figures.push_back(RssFigure(pattern.Name, options, gatheredMiB));
    }
    return figures;
}

void BuildReadDataSet(const Options& options)
{
    std::string dir = ReadDataDir(options);
    ResetDir(dir, true);
    Library library(options.CacheBytes, dir);
    boost::shared_ptr<CVmRpStore> pVm = library.OpenVm(VmId(0), true);
    const uint32_t writeSize = 65536;
    const std::vector<uint8_t>& payload = Payload();
    std::mt19937_64 random(7);
    uint64_t slots = options.DiskBytes / writeSize;
    uint64_t seqNum = 0;
    uint64_t sinceRp = 0;
    int64_t time = 1700000000;
    for (uint64_t written = 0; written < options.VolumeBytes; written += writeSize) {
        uint64_t offset = (random() % slots) * writeSize;
        const uint8_t* data = payload.data() + (random() % (payload.size() / writeSize)) * writeSize;
        CLmError error = pVm->write(kDiskId, ++seqNum, offset, writeSize, data);
        if (error.IsError())
            Fail("cannot write the read data set", error);
        sinceRp += writeSize;
        if (sinceRp >= options.RpBytes || written + writeSize >= options.VolumeBytes) {
            error = pVm->createRP(++seqNum, time += 60, true, false);
            if (error.IsError())
                Fail("cannot cut an RP of the read data set", error);
            sinceRp = 0;
        }
    }
    library.CloseVm(pVm);
}

Figures RunExport(const Options& options, bool newest)
{
    std::string dir = ReadDataDir(options);
    std::string workload = std::string("export of the whole disk as of the ") + (newest ? "newest" : "oldest") + " RP";
    SetConfig({});
    double seconds = 0;
    uint64_t journalBytes = 0;
    double peakMiB = 0;
    {
        RssSpan rss;
        Library library(options.CacheBytes, dir);
        boost::shared_ptr<CVmRpStore> pVm = library.OpenVm(VmId(0), false);
        {
            CVmRpStore::CReader reader(pVm);
            std::list<CVmRpStore::RP> rps = RpList(&reader);
            uint64_t high = newest ? rps.back().SeqNum : rps.front().SeqNum;
            uint64_t low = newest ? 0 : rps.front().SeqNum;
            journalBytes = RangeBytes(rps, low == 0 ? rps.front().SeqNum : low, high);
            boost::shared_ptr<CVmRpStore::Block> pBlock =
                boost::make_shared<CVmRpStore::Block>(0, options.ExportChunkBytes, nullptr);
            if (options.WarmReads)
                WarmCaches(dir);
            else
                DropCaches(dir);
            double start = Now();
            for (uint64_t offset = 0; offset < options.DiskBytes; offset += options.ExportChunkBytes) {
                pBlock->Offset = offset;
                CLmError error = reader.getExtentData(kDiskId, low, high, pBlock);
                if (error.IsError())
                    Fail("export read failed", error);
            }
            seconds = Now() - start;
        }
        library.CloseVm(pVm);
        peakMiB = rss.PeakMiB();
    }
    Figures figures;
    figures.push_back(ReadFigure(workload, seconds, dir + "/" + VmId(0), journalBytes, ">= 0.7", !options.WarmReads));
    figures.push_back(RssFigure(workload, options, peakMiB));
    return figures;
}

Figures RunStream(const Options& options, uint32_t readers, bool sequential)
{
    std::string dir = ReadDataDir(options);
    std::string workload = sequential ? std::string("change streaming, sequential in journal order")
                                      : "change streaming, parallel with " + std::to_string(readers) + " reader" +
                                            (readers == 1 ? "" : "s");
    SetConfig({{"RpStoreReaderThreads", readers}, {"RpStoreSequentialStream", sequential ? 1 : 0}});
    double seconds = 0;
    uint64_t journalBytes = 0;
    double peakMiB = 0;
    {
        RssSpan rss;
        Library library(options.CacheBytes, dir);
        boost::shared_ptr<CVmRpStore> pVm = library.OpenVm(VmId(0), false);
        {
            CVmRpStore::CReader reader(pVm);
            std::list<CVmRpStore::RP> rps = RpList(&reader);
            uint64_t high = rps.back().SeqNum;
            journalBytes = RangeBytes(rps, rps.front().SeqNum, high);
            CountingSink sink;
            if (options.WarmReads)
                WarmCaches(dir);
            else
                DropCaches(dir);
            double start = Now();
            CLmError error = reader.streamChanges(0, high, static_cast<int>(options.ExtentBytes), &sink);
            seconds = Now() - start;
            if (error.IsError())
                Fail("streaming failed", error);
            if (sink.Bytes == 0)
                Fail("the stream delivered nothing");
        }
        library.CloseVm(pVm);
        peakMiB = rss.PeakMiB();
    }
    SetConfig({});
    Figures figures;
    figures.push_back(
        ReadFigure(workload, seconds, dir + "/" + VmId(0), journalBytes, !sequential && readers == 4 ? ">= 0.7" : "",
                   !options.WarmReads));
    figures.push_back(RssFigure(workload, options, peakMiB));
    return figures;
}

}  // namespace rpsbench
