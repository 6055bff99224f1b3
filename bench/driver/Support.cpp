// Shared pieces of the driver: the library's lifetime per run, the
// configuration file, directories, page-cache control, the sequential-read
// baseline and small statistics.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>

#include <fcntl.h>
#include <unistd.h>

#include "Bench.h"
#include "ZOZ/Platform/KxConfig.h"
#include "ZOZ/Platform/KxProcess.h"
#include "ZOZ/Platform/LmFile.h"

namespace fs = std::filesystem;

namespace rpsbench {

// The data sets are written under this id and exported under it, so changing it means rebuilding
// any data set already on disk.
const char* const kDiskId = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

// Built on the first call and shared from then on. The fixed seed gives the same 8 MiB in every
// process, and writers take slices of it at multiples of their write size.
const std::vector<uint8_t>& Payload()
{
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> data(8 * MiB);
        std::mt19937_64 random(1);
        for (size_t i = 0; i + 8 <= data.size(); i += 8) {
            uint64_t word = random();
            // Storing the low byte first by shifts keeps the data the same whatever the host's
            // byte order.
            for (int b = 0; b < 8; ++b)
                data[i + b] = static_cast<uint8_t>(word >> (8 * b));
        }
        return data;
    }();
    return bytes;
}

// The index is added to the last eight hex digits: 0 ends in BE000000, 1 in BE000001. The same
// index gives the same id, which is how a run finds the VM store that an earlier build step wrote.
std::string VmId(uint32_t i)
{
    char id[48];
    std::snprintf(id, sizeof(id), "5D3C2B1A-0000-4000-8000-0000%08X", 0xBE000000u + i);
    return id;
}

namespace {
std::vector<std::pair<std::string, uint64_t>> g_BaseConfig;
}

// Only remembers the keys; they reach the configuration file with the next SetConfig.
void SetBaseConfig(const std::vector<std::pair<std::string, uint64_t>>& keys)
{
    g_BaseConfig = keys;
}

// Rewrites the whole file, so keys of an earlier call do not linger: SetConfig({}) leaves just the
// base keys. Call it before the Library is made that should run under the new keys.
void SetConfig(const std::vector<std::pair<std::string, uint64_t>>& keys)
{
    std::string path = KxProcess::GetEnv("RPSTORE_CONFIG");
    {
        // The inner block closes the stream, so the text is written out before the parsed copy is
        // dropped below.
        std::ofstream out(path, std::ios::trunc);
        out << "[ZOZ]\n";
        for (const auto& key : g_BaseConfig)
            out << key.first << " = " << key.second << "\n";
        for (const auto& key : keys)
            out << key.first << " = " << key.second << "\n";
    }
    // The reader notices a changed file by its time and size; dropping the
    // parsed copy makes sure even a rewrite within one clock tick is seen.
    KxConfig::invalidate();
}

// Does not return, and callers rely on that. std::exit does not unwind the stack, so a Library
// still open in the caller is not closed.
void Fail(const std::string& what, const CLmError& error)
{
    std::cerr << "rpstore-bench: " << what << ": " << error.AsString() << std::endl;
    std::exit(1);
}

void Fail(const std::string& what)
{
    std::cerr << "rpstore-bench: " << what << std::endl;
    std::exit(1);
}

// ---------------------------------------------------------------------------

Library::Library(uint64_t cacheBytes, const std::string& dir)
{
    // The manager is process-wide and has to be initialized before Get() is used. Each Library
    // spans one Initialize and UnInitialize pair, which is what gives a run its cold cluster
    // cache.
    CRpStoreManager::InitArgs initArgs;
    initArgs.CacheSize = cacheBytes;
    CLmError error = CRpStoreManager::Initialize(initArgs);
    if (error.IsError())
        Fail("cannot initialize the store manager", error);
    CRpStoreManager::OpenRpStoreArgs args;
    args.Id = 1;
    args.Path = dir;
    error = CRpStoreManager::Get()->OpenRpStore(args, &m_pStore);
    if (error.IsError())
        Fail("cannot open the store on " + dir, error);
}

// Undoes the constructor in reverse: close the store, drop the last handle held here, then take
// down the manager. VM stores are closed through CloseVm before this runs.
Library::~Library()
{
    CLmError error = CRpStoreManager::Get()->CloseRpStore(m_pStore);
    if (error.IsError())
        Fail("cannot close the store", error);
    m_pStore.reset();
    error = CRpStoreManager::UnInitialize();  // result ignored: it always succeeds
}

boost::shared_ptr<CVmRpStore> Library::OpenVm(const std::string& vmId, bool create)
{
    CRpStore::OpenVmRpStoreArgs args;
    args.Guid = vmId;
    args.Create = create;
    // Creating also overwrites, so a build starts from an empty VM store, while a measuring run
    // passes false and keeps what is there.
    args.Overwrite = create;
    boost::shared_ptr<CVmRpStore> pVm;
    CLmError error = m_pStore->OpenVmRpStore(args, &pVm);
    if (error.IsError())
        Fail("cannot open VM store " + vmId, error);
    return pVm;
}

// Callers end the block that holds their CReader before calling this. Their own pointer outlives
// the call but, being declared after the Library, is gone before the Library is.
void Library::CloseVm(const boost::shared_ptr<CVmRpStore>& pVm)
{
    CLmError error = m_pStore->CloseVmRpStore(pVm);
    if (error.IsError())
        Fail("cannot close VM store " + pVm->GetId(), error);
}

// ---------------------------------------------------------------------------

RssSpan::RssSpan()
{
    // Hands back heap memory freed by earlier runs first; otherwise it would still be resident and
    // count towards the new peak.
    KxProcess::ReleaseFreeMemory();
    if (!KxProcess::ResetPeakRss())
        std::cerr << "rpstore-bench: the kernel cannot reset the peak RSS; figures include earlier peaks" << std::endl;
}

// The peak belongs to the process and not to this object, so a later RssSpan resets it for an
// earlier one too.
double RssSpan::PeakMiB() const
{
    return static_cast<double>(KxProcess::GetPeakRss()) / MiB;
}

Figure RssFigure(const std::string& workload, const Options& options, double peakMiB)
{
    Figure figure;
    figure.Workload = workload;
    figure.Measure = "peak RSS MiB (baseline: cache + 64 MiB; ratio: RSS / that)";
    figure.Store = peakMiB;
    // With a 256 MiB cache the baseline is 320, so a peak of 240 MiB gives a ratio of 0.75.
    figure.Baseline = static_cast<double>(options.CacheBytes + 64 * MiB) / MiB;
    figure.Ratio = figure.Store / figure.Baseline;
    figure.Aim = "<= 1";
    return figure;
}

std::vector<std::string> JournalFiles(const std::string& vmDir)
{
    // Directory iteration has no set order, so the map sorts by level name and then by number. As
    // a number, journal 10 follows 9; as text it would come before it.
    std::map<std::pair<std::string, uint64_t>, std::string> ordered;
    std::error_code error;
    for (const fs::directory_entry& level : fs::directory_iterator(vmDir, error)) {
        if (!level.is_directory() || level.path().filename().string().rfind("Level_", 0) != 0)
            continue;
        for (const fs::directory_entry& file : fs::directory_iterator(level.path(), error)) {
            std::string name = file.path().filename().string();
            if (name.rfind("Journal.", 0) != 0)
                continue;
            // Skips the 8 characters of "Journal."; parsing stops at the first character that is
            // not a digit.
            uint64_t id = std::strtoull(name.c_str() + 8, nullptr, 10);
            ordered[{level.path().filename().string(), id}] = file.path().string();
        }
    }
    std::vector<std::string> files;
    for (const auto& entry : ordered)
        files.push_back(entry.second);
    return files;
}

// Affects the page cache only. Timed runs call it just before starting the clock, after any setup
// that reads the files itself.
void DropCaches(const std::string& dir)
{
    std::error_code error;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir, error)) {
        if (!entry.is_regular_file())
            continue;
        CLmError dropped = KxProcess::DropCachedPages(entry.path().string());
        if (dropped.IsError())
            Fail("cannot drop the cached pages of " + entry.path().string(), dropped);
    }
}

void WarmCaches(const std::string& dir)
{
    std::error_code error;
    std::vector<uint8_t> buffer(1 * MiB);
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir, error)) {
        if (!entry.is_regular_file())
            continue;
        CLmFile file;
        if (file.Open(entry.path().string(), 0).IsError())
            Fail("cannot open " + entry.path().string());
        uint32_t done = 0;
        do {
            if (file.Read(buffer.data(), static_cast<uint32_t>(buffer.size()), &done).IsError())
                Fail("cannot read " + entry.path().string());
        } while (done == buffer.size());
        CLmError closed = file.Close();  // result ignored: read only
    }
}

double SequentialRead(const std::vector<std::string>& files, uint64_t bytes, bool fromDevice)
{
    // Done for all files before the clock starts, so the dropping is not timed.
    for (const std::string& path : files) {
        if (!fromDevice)
            break;
        CLmError dropped = KxProcess::DropCachedPages(path);
        if (dropped.IsError())
            Fail("cannot drop the cached pages of " + path, dropped);
    }
    std::vector<uint8_t> buffer(1 * MiB);
    uint64_t left = bytes;
    double start = Now();
    for (const std::string& path : files) {
        if (left == 0)
            break;
        CLmFile file;
        CLmError error = file.Open(path, 0);
        if (error.IsError())
            Fail("cannot open " + path, error);
        for (;;) {
            // Never asks for more than is left: 2.5 MiB is read as 1, 1 and 0.5 MiB, and the rest
            // of the last file stays unread.
            uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(left, buffer.size()));
            uint32_t done = 0;
            error = file.Read(buffer.data(), want, &done);
            if (error.IsError())
                Fail("cannot read " + path, error);
            left -= done;
            // A short read means this file is used up, and the next one carries on with what is
            // left.
            if (done < want || left == 0)
                break;
        }
        error = file.Close();
    }
    double seconds = Now() - start;
    // The caller divides the full byte count by these seconds, so a shorter read would overstate
    // the baseline.
    if (left != 0)
        Fail("the journal files hold fewer bytes than the workload read");
    return seconds;
}

// Adds up file lengths, not the blocks allocated on disk.
uint64_t TreeBytes(const std::string& dir)
{
    uint64_t bytes = 0;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir, error))
        if (entry.is_regular_file())
            bytes += entry.file_size();
    return bytes;
}

void ResetDir(const std::string& dir, bool recreate)
{
    std::error_code error;
    // A directory that does not exist is no error here, so the first run needs no special case.
    fs::remove_all(dir, error);
    if (error)
        Fail("cannot remove " + dir + ": " + error.message());
    if (recreate) {
        fs::create_directories(dir, error);
        if (error)
            Fail("cannot create " + dir + ": " + error.message());
    }
}

void SettleFileSystem(const std::string& dir)
{
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        Fail("cannot open " + dir);
    // Flushes the whole file system that holds the directory, not just the files below it. The
    // result is kept so that the descriptor is closed before a failure ends the process.
    int rc = ::syncfs(fd);
    ::close(fd);
    if (rc != 0)
        Fail("cannot sync the file system of " + dir);
}

// Both ends count. For RPs at 10, 20 and 30 with sizes 5, 6 and 7, the range 20 to 30 gives 13.
uint64_t RangeBytes(const std::list<CVmRpStore::RP>& rps, uint64_t low, uint64_t high)
{
    uint64_t bytes = 0;
    for (const CVmRpStore::RP& rp : rps)
        if (rp.SeqNum >= low && rp.SeqNum <= high)
            bytes += rp.Size;
    return bytes;
}

// Takes a copy, so sorting leaves the caller's order alone.
double Percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return NaN;
    std::sort(values.begin(), values.end());
    // Nearest rank, without interpolation: for p = 50 and five values, 2.5 rounds up to rank 3,
    // the third smallest.
    size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
    // p = 0 gives rank 0, which would index before the first value; it yields the smallest
    // instead.
    if (rank == 0)
        rank = 1;
    return values[std::min(rank, values.size()) - 1];
}

}  // namespace rpsbench
