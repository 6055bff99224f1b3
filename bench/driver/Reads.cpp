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

#include <random>

#include "Bench.h"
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

}  // namespace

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
