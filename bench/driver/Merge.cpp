// Merging: one VM store with the rules {600 s -> 60 s, 3600 s -> 900 s}
// and 15 level-0 RPs of RpBytes of random 64 KiB writes each, 60 seconds
// apart and more than an hour old, which one background merge turns into one
// level-1 RP. Throughput: MB/s of the source RPs' live data. Baseline: a
// sequential read of as many journal bytes from the device plus an append
// of the merged RP's bytes with an fsync.
//
// Effect on ingest: 64 KiB writes of VolumeBytes into the same VM store
// with an RP cut every RpBytes (RPs too young to be merged), once alone and
// once while the merge runs.

#include <filesystem>
#include <random>
#include <thread>

#include "Bench.h"
#include "ZOZ/Platform/KxClock.h"
#include "ZOZ/Platform/LmFile.h"

namespace fs = std::filesystem;

namespace rpsbench {

namespace {

const uint32_t kMergedRps = 15;
const uint32_t kWriteSize = 65536;

std::string MergeDataDir(const Options& options)
{
    return options.Dir + "/merge-data";
}

std::string MergeRunDir(const Options& options)
{
    return options.Dir + "/merge";
}

void SetRules(const boost::shared_ptr<CVmRpStore>& pVm)
{
    // Merge rules are not stored: they are set after every open.
    CLmError error = pVm->setMergeRules({{600, 60}, {3600, 900}});
    if (error.IsError())
        Fail("cannot set the merge rules", error);
}

// Writes `bytes` of random 64 KiB writes with an RP cut every RpBytes, the
// RPs stamped from `time` on, 60 seconds apart.
void Ingest(const Options& options, CVmRpStore* pVm, uint64_t bytes, uint64_t seed, uint64_t* pSeqNum, int64_t time)
{
    const std::vector<uint8_t>& payload = Payload();
    std::mt19937_64 random(seed);
    uint64_t slots = options.DiskBytes / kWriteSize;
    uint64_t sinceRp = 0;
    for (uint64_t written = 0; written < bytes; written += kWriteSize) {
        uint64_t offset = (random() % slots) * kWriteSize;
        const uint8_t* data = payload.data() + (random() % (payload.size() / kWriteSize)) * kWriteSize;
        CLmError error = pVm->write(kDiskId, ++*pSeqNum, offset, kWriteSize, data);
        if (error.IsError())
            Fail("merge workload: write failed", error);
        sinceRp += kWriteSize;
        if (sinceRp >= options.RpBytes || written + kWriteSize >= bytes) {
            error = pVm->createRP(++*pSeqNum, time, true, false);
            if (error.IsError())
                Fail("merge workload: RP cut failed", error);
            time += 60;
            sinceRp = 0;
        }
    }
}

// The merge's source data set, built once and copied for every run.
void BuildMergeDataSet(const Options& options)
{
    std::string dir = MergeDataDir(options);
    ResetDir(dir, true);
    Library library(options.CacheBytes, dir);
    boost::shared_ptr<CVmRpStore> pVm = library.OpenVm(VmId(0), true);
    SetRules(pVm);
    uint64_t seqNum = 0;
    // Not consistent: the group ends when the intervals reach 900 seconds,
    // after all 15 RPs.
    const std::vector<uint8_t>& payload = Payload();
    std::mt19937_64 random(21);
    uint64_t slots = options.DiskBytes / kWriteSize;
    int64_t time = static_cast<int64_t>(KxWallClockSeconds()) - 100000;
    for (uint32_t rp = 0; rp < kMergedRps; ++rp) {
        for (uint64_t written = 0; written < options.RpBytes; written += kWriteSize) {
            uint64_t offset = (random() % slots) * kWriteSize;
            const uint8_t* data = payload.data() + (random() % (payload.size() / kWriteSize)) * kWriteSize;
            CLmError error = pVm->write(kDiskId, ++seqNum, offset, kWriteSize, data);
            if (error.IsError())
                Fail("cannot write the merge data set", error);
        }
        CLmError error = pVm->createRP(++seqNum, time + 60 * rp, false, false);
        if (error.IsError())
            Fail("cannot cut an RP of the merge data set", error);
    }
    library.CloseVm(pVm);
}

// A fresh copy of the data set to merge.
void CopyDataSet(const Options& options)
{
    std::string dir = MergeRunDir(options);
    ResetDir(dir, false);
    std::error_code error;
    fs::copy(MergeDataDir(options), dir, fs::copy_options::recursive, error);
    if (error)
        Fail("cannot copy the merge data set: " + error.message());
}

uint64_t LastSeqNum(const boost::shared_ptr<CVmRpStore>& pVm)
{
    uint64_t seqNum = 0;
    CLmError error = pVm->getLastSeqNum(&seqNum);
    if (error.IsError())
        Fail("cannot read the last sequence number", error);
    return seqNum;
}

std::list<CVmRpStore::RP> RpList(const boost::shared_ptr<CVmRpStore>& pVm)
{
    std::list<CVmRpStore::RP> rps;
    CStatus status = pVm->GetRpList(&rps);
    if (!status.Ok())
        Fail("cannot list the RPs: " + status.ToStr());
    return rps;
}

// Switches merging on and waits for the merge it schedules to end; the
// seconds taken.
double RunMerge(const boost::shared_ptr<CVmRpStore>& pVm)
{
    double start = Now();
    CLmError error = pVm->enableRPMerging(true);
    if (error.IsError())
        Fail("cannot switch merging on", error);
    // The driver polls: nothing in the public interface signals the end of
    // a background merge.
    while (pVm->isMergeRunning())
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return Now() - start;
}

// The sequential read of the source bytes from the level-0 journal plus an
// append of the merged bytes with an fsync.
double MergeBaseline(const std::string& vmDir, uint64_t sourceBytes, uint64_t mergedBytes, const std::string& scratch)
{
    std::vector<std::string> level0;
    for (const std::string& file : JournalFiles(vmDir))
        if (file.find("/Level_00/") != std::string::npos)
            level0.push_back(file);
    double seconds = SequentialRead(level0, sourceBytes);
    const std::vector<uint8_t>& payload = Payload();
    CLmFile file;
    CLmError error =
        file.Open(scratch, CLmFile::OPEN_CREATE | CLmFile::OPEN_READ_WRITE | CLmFile::OPEN_TRUNCATE, 0644);
    if (error.IsError())
        Fail("cannot create " + scratch, error);
    double start = Now();
    for (uint64_t written = 0; written < mergedBytes;) {
        uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(1 * MiB, mergedBytes - written));
        uint32_t done = 0;
        error = file.Write(payload.data(), length, &done);
        if (error.IsError() || done != length)
            Fail("cannot append to " + scratch, error);
        written += length;
    }
    error = file.Flush();
    if (error.IsError())
        Fail("cannot flush " + scratch, error);
    seconds += Now() - start;
    error = file.Close();
    CLmError removed = CLmFile::Delete(scratch);
    (void)removed;  // result ignored: the work directory goes at the end
    return seconds;
}

}  // namespace

void PrepareMerge(const Options& options)
{
    BuildMergeDataSet(options);
}

Figures RunMerge(const Options& options)
{
    const std::string workload = "merge of 15 level-0 RPs into one level-1 RP";
    const std::string dir = MergeRunDir(options);
    Figures figures;

    // The merge alone, from a cold cache and the device.
    CopyDataSet(options);
    uint64_t sourceBytes = 0;
    uint64_t mergedBytes = 0;
    double mergeSeconds = 0;
    double peakMiB = 0;
    {
        RssSpan rss;
        Library library(options.CacheBytes, dir);
        boost::shared_ptr<CVmRpStore> pVm = library.OpenVm(VmId(0), false);
        SetRules(pVm);
        std::list<CVmRpStore::RP> before = RpList(pVm);
        if (before.size() != kMergedRps)
            Fail("the merge data set does not hold 15 RPs");
        sourceBytes = RangeBytes(before, before.front().SeqNum, before.back().SeqNum);
        DropCaches(dir);
        mergeSeconds = RunMerge(pVm);
        std::list<CVmRpStore::RP> after = RpList(pVm);
        if (after.size() != 1)
            Fail("the merge left " + std::to_string(after.size()) + " RPs instead of one");
        mergedBytes = after.front().Size;
        library.CloseVm(pVm);
        peakMiB = rss.PeakMiB();
    }
    // The merge cut the sources out of the run's level-0 journal; the data
    // set still holds them.
    double baseline = MergeBaseline(MergeDataDir(options) + "/" + VmId(0), sourceBytes, mergedBytes,
                                    options.Dir + "/merge-baseline");
    Figure merge;
    merge.Workload = workload;
    merge.Measure = "MB/s of source data (baseline: sequential read of it + append and fsync of the merged bytes)";
    merge.Store = static_cast<double>(sourceBytes) / mergeSeconds / 1e6;
    merge.Baseline = static_cast<double>(sourceBytes) / baseline / 1e6;
    merge.Ratio = merge.Store / merge.Baseline;
    figures.push_back(merge);
    figures.push_back(RssFigure(workload, options, peakMiB));

    // Ingest alone and beside the merge, into the same VM store.
    const std::string ingestWorkload = "ingest 64 KiB writes into the VM store while it merges";
    double alone = 0;
    double beside = 0;
    double mergeBeside = 0;
    {
        CopyDataSet(options);
        Library library(options.CacheBytes, dir);
        boost::shared_ptr<CVmRpStore> pVm = library.OpenVm(VmId(0), false);
        SetRules(pVm);
        uint64_t seqNum = LastSeqNum(pVm);
        int64_t time = static_cast<int64_t>(KxWallClockSeconds());
        double start = Now();
        Ingest(options, pVm.get(), options.VolumeBytes, 31, &seqNum, time);
        alone = static_cast<double>(options.VolumeBytes) / (Now() - start) / 1e6;
        library.CloseVm(pVm);
    }
    {
        CopyDataSet(options);
        RssSpan rss;
        Library library(options.CacheBytes, dir);
        boost::shared_ptr<CVmRpStore> pVm = library.OpenVm(VmId(0), false);
        SetRules(pVm);
        uint64_t seqNum = LastSeqNum(pVm);
        int64_t time = static_cast<int64_t>(KxWallClockSeconds());
        DropCaches(dir);
        double ingestSeconds = 0;
        std::thread writer([&] {
            double start = Now();
            Ingest(options, pVm.get(), options.VolumeBytes, 31, &seqNum, time);
            ingestSeconds = Now() - start;
        });
        mergeBeside = RunMerge(pVm);
        writer.join();
        beside = static_cast<double>(options.VolumeBytes) / ingestSeconds / 1e6;
        library.CloseVm(pVm);
        peakMiB = rss.PeakMiB();
    }
    Figure ingest;
    ingest.Workload = ingestWorkload;
    ingest.Measure = "MB/s beside the merge (baseline: the same ingest without a merge)";
    ingest.Store = beside;
    ingest.Baseline = alone;
    ingest.Ratio = beside / alone;
    figures.push_back(ingest);
    Figure slowed;
    slowed.Workload = ingestWorkload;
    slowed.Measure = "merge MB/s beside the ingest (baseline: the merge alone)";
    slowed.Store = static_cast<double>(sourceBytes) / mergeBeside / 1e6;
    slowed.Baseline = merge.Store;
    slowed.Ratio = slowed.Store / slowed.Baseline;
    figures.push_back(slowed);
    figures.push_back(RssFigure(ingestWorkload, options, peakMiB));
    ResetDir(dir, false);
    return figures;
}

}  // namespace rpsbench
