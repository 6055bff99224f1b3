// rpstore-bench: the end-to-end benchmark driver. It runs each workload
// through the library's public calls beside the plain file operation that
// bounds it on this machine (its physical baseline), in one process, and
// reports both with their ratio.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "ZOZ/RpStore/RpStore.h"
#include "ZOZ/RpStore/RpStoreManager.h"
#include "ZOZ/RpStore/VmRpStore.h"

namespace rpsbench {

const uint64_t KiB = 1024;
const uint64_t MiB = 1024 * KiB;
const uint64_t GiB = 1024 * MiB;
const double NaN = std::numeric_limits<double>::quiet_NaN();

// The one disk every VM store of the driver writes.
extern const char* const kDiskId;

struct Options {
    bool Quick = false;
    uint32_t Runs = 3;
    std::string Dir;               // work directory; removed at the end unless Keep
    bool Keep = false;
    uint64_t CacheBytes = 256 * MiB;  // the cluster cache of every workload
    uint64_t VolumeBytes = 1 * GiB;   // ingested per VM store
    uint64_t DiskBytes = 4 * GiB;     // the disk the writes are spread over
    uint64_t RpBytes = 64 * MiB;      // an RP cut after this many bytes per VM store
    std::vector<uint32_t> WriteSizes{4096, 65536, 1048576};
    std::vector<uint32_t> VmCounts{1, 4};
    // The RP cut sizes of the db-sync workload (64 KiB writes into one VM store).
    std::vector<uint64_t> DbSyncRpBytes{64 * MiB, 4 * MiB};
    std::vector<uint32_t> StreamReaders{1, 4, 8};
    uint32_t ExtentBytes = 1 * MiB;        // extent size of the change streams
    uint32_t ExportChunkBytes = 4 * MiB;   // one read of the export
    std::vector<uint32_t> ReopenRps{100, 1000, 10000};
    std::vector<uint32_t> ManyVmCounts{10, 100, 1000};  // VM stores open at once in the many-vms workload
    uint64_t CrashActiveBytes = 512 * MiB;  // the active RP at the crash
    std::set<std::string> Workloads;        // empty: all
    std::string Markdown;                   // where the results table goes; empty: stdout only
    std::string Self;                       // this executable, for the crash and reader children
    bool ReaderHold = false;                // the reader child keeps the view of its open
    // The read workloads take the data set a run with --keep left in --dir
    // when there is one (two builds then read the very same store), and keep
    // it.
    bool ReuseReadData = false;
    // The same for the reopen workload's data sets: two builds open the very
    // same stores.
    bool ReuseReopenData = false;
    // The read workloads read from the page cache (store and baseline alike)
    // instead of the device: what the reading costs the processor.
    bool WarmReads = false;
    // Library configuration keys set for every workload ([ZOZ] section).
    std::vector<std::pair<std::string, uint64_t>> Config;

    bool Wants(const std::string& workload) const { return Workloads.empty() || Workloads.count(workload) != 0; }
};

// One figure of one run. Ratio is the store against its baseline, oriented
// so that 1 is the baseline and more is better (throughputs: store over
// baseline; times: baseline over store), unless the measure says otherwise.
struct Figure {
    std::string Workload;
    std::string Measure;
    double Store = NaN;
    double Baseline = NaN;
    double Ratio = NaN;
    std::string Aim;  // for example ">= 0.85"; empty: no aim
};

typedef std::vector<Figure> Figures;

// Seconds since an arbitrary start.
inline double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Random bytes that every write takes its data from.
const std::vector<uint8_t>& Payload();

// The text form of VM id number i.
std::string VmId(uint32_t i);

// Writes the library's configuration file with the keys of --config and
// these [ZOZ] keys, and makes the next lookups read it.
void SetConfig(const std::vector<std::pair<std::string, uint64_t>>& keys);
// The keys of --config, set once at the start.
void SetBaseConfig(const std::vector<std::pair<std::string, uint64_t>>& keys);

// Fails the run: prints the message with the library's error and exits.
[[noreturn]] void Fail(const std::string& what, const CLmError& error);
[[noreturn]] void Fail(const std::string& what);

// The store manager with one store on a directory, for the span of one
// workload run. UnInitialize at destruction closes what is still open.
class Library {
public:
    Library(uint64_t cacheBytes, const std::string& dir);
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // Opens (create: creates afresh) the VM store; fails the run on error.
    boost::shared_ptr<CVmRpStore> OpenVm(const std::string& vmId, bool create);
    // The last close checkpoints and closes it; fails the run on error.
    void CloseVm(const boost::shared_ptr<CVmRpStore>& pVm);
    CRpStore* Store() { return m_pStore.get(); }

private:
    boost::shared_ptr<CRpStore> m_pStore;
};

// Peak resident memory over a span: reset at construction.
class RssSpan {
public:
    RssSpan();
    double PeakMiB() const;
};

// The "peak RSS" figure of a workload run against cache size + 64 MiB.
Figure RssFigure(const std::string& workload, const Options& options, double peakMiB);

// Every journal file of a VM directory, level by level and by file id.
std::vector<std::string> JournalFiles(const std::string& vmDir);
// Drops the pages of every file under dir from the page cache.
void DropCaches(const std::string& dir);
// Reads every regular file under the directory once, into the page cache.
void WarmCaches(const std::string& dir);
// Reads `bytes` sequentially from the files in order, 1 MiB at a time, from
// the device (their pages dropped first); the seconds taken.
double SequentialRead(const std::vector<std::string>& files, uint64_t bytes, bool fromDevice = true);
// Bytes of every file under dir.
uint64_t TreeBytes(const std::string& dir);
// Removes dir and its contents; creates it again when `recreate`.
void ResetDir(const std::string& dir, bool recreate);
// Writes back everything pending on the file system of dir (syncfs), the
// freeing of removed files included, so that a run does not pay for the
// previous one's.
void SettleFileSystem(const std::string& dir);

// The sum of the Size of the RPs with SeqNum from low to high.
uint64_t RangeBytes(const std::list<CVmRpStore::RP>& rps, uint64_t low, uint64_t high);

// Percentile p (0..100) of the values, nearest rank.
double Percentile(std::vector<double> values, double p);

// One ingest into the store as the ingest workload runs it (one thread per
// VM store, an RP cut after every RpBytes per VM store), in a fresh
// directory removed at the end. Seconds count from the release of the
// writers to the end of the last one.
struct IngestRun {
    double Seconds = 0;
    std::vector<double> CutMs;
    double PeakMiB = 0;
    double SQLitePeakMiB = 0;  // the SQLite library's heap high-water mark
};
// Calls around the timed span of an ingest: BeforeStart once the VM stores
// are created and open (with the store directory), AfterEnd once the
// writers are done, before the VM stores close. Either may be empty.
struct IngestHooks {
    std::function<void(const std::string& storeDir)> BeforeStart;
    std::function<void()> AfterEnd;
};
IngestRun RunStoreIngest(const Options& options, uint32_t writeSize, uint32_t vms,
                         const IngestHooks& hooks = IngestHooks());
// The directory of the store that RunStoreIngest writes.
std::string IngestDir(const Options& options);
// "64 KiB", "1 MiB".
std::string SizeText(uint64_t bytes);
// The configuration keys of --config without `key`, for a workload that
// sets that key itself.
std::vector<std::pair<std::string, uint64_t>> ConfigWithout(const Options& options, const std::string& key);

// Workloads; each returns the figures of one run.
Figures RunIngest(const Options& options, uint32_t writeSize, uint32_t vms);
// One round of the db-sync workload: the ingest at every cut size under
// every "RpStoreDbSynchronous" level, in an order rotated by the round
// (counted from 1).
Figures RunDbSync(const Options& options, uint32_t round);
// Rounds of the workloads that alternate their cases within a round
// (db-sync, reader, db-locking): --runs, at least 3 outside --quick.
uint32_t AlternatedRounds(const Options& options);
// One round of the reader workload: the ingest with no reader, with a
// read-only reader of the VM store in another process that refreshes and
// reads, and with one that holds the view of its open, at the ingest's RP
// size and at the smallest db-sync RP size, in an order rotated by the round.
Figures RunReaderRound(const Options& options, uint32_t round);
// One round of the db-locking workload: the ingest under the database's
// shared locking mode (the default) and under "RpStoreDbExclusiveLocking",
// in an order rotated by the round.
Figures RunDbLockingRound(const Options& options, uint32_t round);
// The child process of the reader workload: reads the VM store read-only
// until told to stop. Returns the exit code.
int ReaderChild(const Options& options);
// The read workloads share one data set, built once.
void BuildReadDataSet(const Options& options);
Figures RunExport(const Options& options, bool newest);
Figures RunStream(const Options& options, uint32_t readers, bool sequential);
// The export workloads after random 4 KiB, random 64 KiB and in-order
// writes: their data sets, and one round of exports with gathered reads and
// RP after RP beside a sequential and a random read of the journal files.
void BuildExportPatternDataSets(const Options& options);
void RemoveExportPatternDataSets(const Options& options);
Figures RunExportPatternRound(const Options& options, uint32_t round);
void BuildReopenDataSet(const Options& options, uint32_t rps);
Figures RunReopen(const Options& options, uint32_t rps, const std::vector<double>& smallest);
Figures RunCrashReopen(const Options& options);
// N VM stores open in one process: threads, descriptors, memory, and the
// time to open them all after a clean close.
Figures RunManyVms(const Options& options, uint32_t vms);
// The merge workload's data set is built once (PrepareMerge) and copied for
// every run.
void PrepareMerge(const Options& options);
Figures RunMerge(const Options& options);
// The child process of the crash workload: builds the store and ends the
// process without closing anything. Returns the exit code on failure.
int CrashChild(const Options& options);

}  // namespace rpsbench
