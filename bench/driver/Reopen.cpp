// Reopen: the time OpenVmRpStore takes for a VM store that was closed
// cleanly with 100, 1000 and 10000 RPs (one 4 KiB write each), from the
// device; and after a crash that left a large active RP behind (the child
// process writes one RP, then an active RP with a checkpoint after its first
// quarter, and ends without closing anything).
//
// Growth: the time per RP against the time per RP of the smallest count; no
// more than 1 means the reopen time grows no faster than linearly.

#include <cstdlib>
#include <iostream>
#include <random>

#include "Bench.h"
#include "ZOZ/Platform/KxProcess.h"

namespace rpsbench {

namespace {

std::string ReopenDir(const Options& options, uint32_t rps)
{
    return options.Dir + "/reopen-" + std::to_string(rps);
}

std::string CrashDir(const Options& options)
{
    return options.Dir + "/crash";
}

// Opens the closed VM store from the device; the seconds OpenVmRpStore took.
double TimedOpen(const Options& options, const std::string& dir, double* pPeakMiB)
{
    RssSpan rss;
    Library library(options.CacheBytes, dir);
    DropCaches(dir);
    double start = Now();
    boost::shared_ptr<CVmRpStore> pVm = library.OpenVm(VmId(0), false);
    double seconds = Now() - start;
    library.CloseVm(pVm);
    *pPeakMiB = rss.PeakMiB();
    return seconds;
}

// Writes `bytes` at random 64 KiB slots of the disk.
void WriteRandom(const Options& options, CVmRpStore* pVm, uint64_t bytes, uint64_t* pSeqNum, std::mt19937_64* pRandom)
{
    const uint32_t writeSize = 65536;
    const std::vector<uint8_t>& payload = Payload();
    uint64_t slots = options.DiskBytes / writeSize;
    for (uint64_t written = 0; written < bytes; written += writeSize) {
        uint64_t offset = ((*pRandom)() % slots) * writeSize;
        const uint8_t* data = payload.data() + ((*pRandom)() % (payload.size() / writeSize)) * writeSize;
        CLmError error = pVm->write(kDiskId, ++*pSeqNum, offset, writeSize, data);
        if (error.IsError())
            Fail("cannot write the crash data set", error);
    }
}

}  // namespace

void BuildReopenDataSet(const Options& options, uint32_t rps)
{
    std::string dir = ReopenDir(options, rps);
    ResetDir(dir, true);
    Library library(options.CacheBytes, dir);
    boost::shared_ptr<CVmRpStore> pVm = library.OpenVm(VmId(0), true);
    const std::vector<uint8_t>& payload = Payload();
    std::mt19937_64 random(11);
    uint64_t slots = options.DiskBytes / 4096;
    uint64_t seqNum = 0;
    int64_t time = 1700000000;
    for (uint32_t i = 0; i < rps; ++i) {
        CLmError error = pVm->write(kDiskId, ++seqNum, (random() % slots) * 4096, 4096, payload.data());
        if (error.IsError())
            Fail("cannot write the reopen data set", error);
        error = pVm->createRP(++seqNum, time += 60, true, false);
        if (error.IsError())
            Fail("cannot cut an RP of the reopen data set", error);
    }
    library.CloseVm(pVm);
}

Figures RunReopen(const Options& options, uint32_t rps, const std::vector<double>& smallest)
{
    double peakMiB = 0;
    double seconds = TimedOpen(options, ReopenDir(options, rps), &peakMiB);
    std::string workload = "reopen with " + std::to_string(rps) + " RPs";
    Figures figures;
    Figure time;
    time.Workload = workload;
    time.Measure = "open ms";
    time.Store = seconds * 1000;
    figures.push_back(time);
    Figure growth;
    growth.Workload = workload;
    growth.Measure = "growth: (ms per RP) / (ms per RP with " + std::to_string(options.ReopenRps.front()) + " RPs)";
    growth.Store = seconds * 1000 / rps;
    if (smallest.size() == 2) {
        growth.Baseline = smallest[0] / smallest[1];
        growth.Ratio = growth.Store / growth.Baseline;
        growth.Aim = "<= 1";
    }
    figures.push_back(growth);
    figures.push_back(RssFigure(workload, options, peakMiB));
    return figures;
}

int CrashChild(const Options& options)
{
    std::string dir = CrashDir(options);
    Library* pLibrary = new Library(options.CacheBytes, dir);  // never freed: the process "crashes"
    boost::shared_ptr<CVmRpStore> pVm = pLibrary->OpenVm(VmId(0), true);
    std::mt19937_64 random(13);
    uint64_t seqNum = 0;
    WriteRandom(options, pVm.get(), options.RpBytes, &seqNum, &random);
    CLmError error = pVm->createRP(++seqNum, 1700000000, true, false);
    if (error.IsError())
        Fail("cannot cut the first RP of the crash data set", error);
    uint64_t quarter = options.CrashActiveBytes / 4;
    WriteRandom(options, pVm.get(), quarter, &seqNum, &random);
    CStatus status = pVm->Checkpoint(true);
    if (!status.Ok())
        Fail("cannot checkpoint the crash data set: " + status.ToStr());
    WriteRandom(options, pVm.get(), options.CrashActiveBytes - quarter, &seqNum, &random);
    // The crash: no close, no flush, no destructor; what the cache still
    // holds is lost and the journals end wherever the last save left them.
    std::cout.flush();
    std::_Exit(0);
}

Figures RunCrashReopen(const Options& options)
{
    std::string dir = CrashDir(options);
    ResetDir(dir, true);
    std::vector<std::string> argv = {options.Self, "--crash-child", "--dir", options.Dir,
                                     "--cache-mib", std::to_string(options.CacheBytes / MiB),
                                     "--disk-gib", std::to_string(static_cast<double>(options.DiskBytes) / GiB),
                                     "--rp-mib", std::to_string(options.RpBytes / MiB),
                                     "--crash-active-mib", std::to_string(options.CrashActiveBytes / MiB)};
    for (const auto& key : options.Config) {
        argv.push_back("--config");
        argv.push_back(key.first + "=" + std::to_string(key.second));
    }
    int64_t pid = 0;
    CLmError error = KxProcess::Spawn(argv, &pid);
    if (error.IsError())
        Fail("cannot start the crash child", error);
    int exitCode = -1;
    error = KxProcess::Wait(pid, &exitCode);
    if (error.IsError() || exitCode != 0)
        Fail("the crash child failed with exit code " + std::to_string(exitCode));
    uint64_t onDisk = TreeBytes(dir);

    double peakMiB = 0;
    double seconds = TimedOpen(options, dir, &peakMiB);
    std::string workload = "reopen after a crash with a " + std::to_string(options.CrashActiveBytes / MiB) +
                           " MiB active RP";
    Figures figures;
    Figure time;
    time.Workload = workload;
    time.Measure = "open ms (rolls the active RP back to its checkpoint)";
    time.Store = seconds * 1000;
    figures.push_back(time);
    Figure files;
    files.Workload = workload;
    files.Measure = "MB of store files found after the crash";
    files.Store = static_cast<double>(onDisk) / 1e6;
    figures.push_back(files);
    figures.push_back(RssFigure(workload, options, peakMiB));
    ResetDir(dir, false);
    return figures;
}

}  // namespace rpsbench
