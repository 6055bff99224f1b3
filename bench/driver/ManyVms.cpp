// Many VM stores in one process: N VM stores (10, 100, 1000 by default)
// created under one store, 1 MiB written to each and an RP cut each, all of
// them open at once; then all closed, the caches dropped, and all opened
// again and read back (the 1 MiB of each, as of its RP).
//
// Reported at each count, with everything open: the threads of the process,
// its open descriptors and its resident memory (against cache + 256 MiB), and
// the time the reopen of all of them took. The baseline of the open time is
// what the bare files cost: every VM's database opened with SQLite and one
// query run on it, and its newest journal file opened and its header read,
// all kept open like the store keeps them, from the device as well.

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <sqlite3.h>

#include "Bench.h"
#include "ZOZ/Platform/KxProcess.h"
#include "ZOZ/Platform/KxThread.h"
#include "ZOZ/RpStore/VmRpStoreReader.h"

namespace fs = std::filesystem;

namespace rpsbench {

namespace {

const uint64_t kWriteBytes = 1 * MiB;
const uint64_t kIdlePassMs = 1000;

std::string ManyVmsDir(const Options& options, uint32_t vms)
{
    return options.Dir + "/many-vms-" + std::to_string(vms);
}

uint32_t CountDescriptors()
{
    uint32_t count = 0;
    std::error_code error;
    for (fs::directory_iterator it("/proc/self/fd", error), end; !error && it != end; it.increment(error))
        ++count;
    return count;
}

// Threads, descriptors and resident memory of the process right now.
struct Usage {
    double Threads = 0;
    double Descriptors = 0;
    double RssMiB = 0;
    double SQLiteMiB = 0;  // the SQLite library's heap
};

Usage Measure()
{
    Usage usage;
    usage.Threads = KxThread::countProcessThreads();
    usage.Descriptors = CountDescriptors();
    usage.RssMiB = static_cast<double>(KxProcess::GetRss()) / MiB;
    usage.SQLiteMiB = static_cast<double>(sqlite3_memory_used()) / MiB;
    return usage;
}

// The bare files of every VM opened and kept open: the database with one
// query through SQLite, the newest journal file with its header read.
double BareOpen(const std::string& dir, uint32_t vms)
{
    std::vector<sqlite3*> dbs;
    std::vector<int> fds;
    double start = Now();
    for (uint32_t i = 0; i < vms; ++i) {
        std::string vmDir = dir + "/" + VmId(i);
        sqlite3* db = nullptr;
        if (sqlite3_open_v2((vmDir + "/VmRpStore.Db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            Fail("cannot open the database of " + vmDir);
        if (sqlite3_exec(db, "SELECT count(*) FROM RecoveryPoints", nullptr, nullptr, nullptr) != SQLITE_OK)
            Fail("cannot query the database of " + vmDir);
        dbs.push_back(db);
        std::vector<std::string> journals = JournalFiles(vmDir);
        if (journals.empty())
            Fail("no journal file in " + vmDir);
        int fd = ::open(journals.back().c_str(), O_RDWR | O_CLOEXEC);
        char header[96];
        if (fd < 0 || ::pread(fd, header, sizeof(header), 0) != static_cast<ssize_t>(sizeof(header)))
            Fail("cannot read the journal header of " + vmDir);
        fds.push_back(fd);
    }
    double seconds = Now() - start;
    for (sqlite3* db : dbs)
        sqlite3_close(db);
    for (int fd : fds)
        ::close(fd);
    return seconds;
}

// DropCaches for a tree whose files may go away meanwhile: a VM store that
// the administration pass still held at its close is closed by that pass a
// moment later, and its database's log is removed then.
void DropCachesOfStores(const std::string& dir)
{
    std::error_code error;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir, error)) {
        std::error_code typeError;
        if (!entry.is_regular_file(typeError))
            continue;
        CLmError dropped = KxProcess::DropCachedPages(entry.path().string());
        if (dropped.IsError() && fs::exists(entry.path(), typeError))
            Fail("cannot drop the cached pages of " + entry.path().string(), dropped);
    }
}

Figure Count(const std::string& workload, const std::string& measure, double store, double baseline,
             const std::string& aim)
{
    Figure figure;
    figure.Workload = workload;
    figure.Measure = measure;
    figure.Store = store;
    figure.Baseline = baseline;
    figure.Ratio = baseline > 0 ? store / baseline : NaN;
    figure.Aim = aim;
    return figure;
}

}  // namespace

Figures RunManyVms(const Options& options, uint32_t vms)
{
    std::string dir = ManyVmsDir(options, vms);
    std::string workload = "many-vms, " + std::to_string(vms) + " VM stores";
    ResetDir(dir, true);
    // Idle passes once a second instead of once a minute, so that the idle
    // stores' shrinking shows within the run.
    SetConfig({{"RpStoreDbIdlePassMs", kIdlePassMs}});
    const std::vector<uint8_t>& payload = Payload();
    Usage created;
    Usage reopened;
    Usage idle;
    double openSeconds = 0;
    {
        Library library(options.CacheBytes, dir);
        std::vector<boost::shared_ptr<CVmRpStore>> open;
        for (uint32_t i = 0; i < vms; ++i) {
            boost::shared_ptr<CVmRpStore> pVm = library.OpenVm(VmId(i), true);
            uint64_t seqNum = 0;
            for (uint64_t offset = 0; offset < kWriteBytes; offset += 64 * KiB) {
                CLmError error = pVm->write(kDiskId, ++seqNum, offset, 64 * KiB, payload.data() + offset);
                if (error.IsError())
                    Fail("cannot write VM store " + VmId(i), error);
            }
            CLmError error = pVm->createRP(++seqNum, 1700000000, true, false);
            if (error.IsError())
                Fail("cannot cut an RP of VM store " + VmId(i), error);
            open.push_back(pVm);
        }
        created = Measure();
        for (const boost::shared_ptr<CVmRpStore>& pVm : open)
            library.CloseVm(pVm);
        open.clear();
        SettleFileSystem(dir);
        DropCachesOfStores(dir);

        double start = Now();
        for (uint32_t i = 0; i < vms; ++i)
            open.push_back(library.OpenVm(VmId(i), false));
        openSeconds = Now() - start;
        boost::shared_ptr<CVmRpStore::Block> pBlock = boost::make_shared<CVmRpStore::Block>(0, kWriteBytes, nullptr);
        for (const boost::shared_ptr<CVmRpStore>& pVm : open) {
            CVmRpStore::CReader reader(pVm);
            pBlock->Offset = 0;
            CLmError error = reader.getExtentData(kDiskId, 0, kWriteBytes / (64 * KiB) + 1, pBlock);
            if (error.IsError())
                Fail("cannot read VM store " + pVm->GetId(), error);
        }
        reopened = Measure();
        // Two idle passes find nothing changed: every store is idle and has
        // given back its database's memory.
        std::this_thread::sleep_for(std::chrono::milliseconds(3 * kIdlePassMs));
        KxProcess::ReleaseFreeMemory();
        idle = Measure();
        for (const boost::shared_ptr<CVmRpStore>& pVm : open)
            library.CloseVm(pVm);
    }
    SettleFileSystem(dir);
    DropCachesOfStores(dir);
    double bareSeconds = BareOpen(dir, vms);
    ResetDir(dir, false);

    double limitMiB = static_cast<double>(options.CacheBytes + 256 * MiB) / MiB;
    Figures figures;
    figures.push_back(Count(workload, "threads, all open after the writes (baseline: VM stores)", created.Threads,
                            vms, ""));
    figures.push_back(Count(workload, "threads, all open after reopen and reads (baseline: VM stores)",
                            reopened.Threads, vms, ""));
    figures.push_back(Count(workload, "descriptors, all open after the writes (baseline: VM stores)",
                            created.Descriptors, vms, ""));
    figures.push_back(Count(workload, "descriptors, all open after reopen and reads (baseline: VM stores)",
                            reopened.Descriptors, vms, ""));
    figures.push_back(Count(workload, "RSS MiB, all open after the writes (baseline: cache + 256 MiB)",
                            created.RssMiB, limitMiB, "<= 1"));
    figures.push_back(Count(workload, "RSS MiB, all open after reopen and reads (baseline: cache + 256 MiB)",
                            reopened.RssMiB, limitMiB, "<= 1"));
    figures.push_back(Count(workload,
                            "RSS MiB, all open and idle for two passes, free memory trimmed (baseline: cache + 256 MiB)",
                            idle.RssMiB, limitMiB, "<= 1"));
    figures.push_back(Count(workload, "SQLite heap MiB, idle for two passes (baseline: after reopen and reads)",
                            idle.SQLiteMiB, reopened.SQLiteMiB, ""));
    Figure open = Count(workload, "seconds to open all after a clean close (baseline: bare SQLite and journal opens)",
                        openSeconds, bareSeconds, "");
    open.Ratio = openSeconds > 0 ? bareSeconds / openSeconds : NaN;
    figures.push_back(open);
    if (vms >= 1000)
        figures.push_back(Count(workload, "seconds to open all after a clean close (baseline: 10 s)", openSeconds, 10,
                                "<= 1"));
    return figures;
}

}  // namespace rpsbench
