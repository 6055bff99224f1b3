// Readers beside the writer.
//
// Reader: the ingest of 64 KiB writes into one VM store, with an RP cut
// after every RpBytes (the ingest workload's shape) and, apart, after every
// smallest db-sync RP size (where the database commits weigh most), in
// three cases: with no reader; with a reader in another process, a child of
// the driver that opens the VM store read-only (OpenVmRpStoreArgs::ReadOnly)
// and, until the writer is done, refreshes its view, lists the RPs and reads
// ExportChunkBytes of the disk as of the newest one, the offset moving
// through the disk from one read to the next; and with a reader that keeps
// the view of its open (taken before the first cut) for the whole ingest,
// as a long export would, so that its read transaction holds the database's
// write-ahead log back from being checkpointed. A reader has finished its
// first pass before the writer starts, so its start-up is not timed.
// Baseline: the same ingest with no reader in the same round; the cases take
// turns at going first from round to round. The size of the write-ahead log
// after each ingest is noted.
//
// Db-locking: the ingest of 64 KiB and of 4 KiB writes with an RP cut after
// every RpBytes, and of 64 KiB writes with a cut after every smallest
// db-sync RP size, under the database's shared locking mode (the default,
// which readers in other processes need) and under the exclusive mode
// ("RpStoreDbExclusiveLocking" = 1). Baseline: the exclusive mode in the
// same round, the order rotated as above.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Bench.h"
#include "ZOZ/Platform/KxProcess.h"
#include "ZOZ/RpStore/VmRpStoreReader.h"

namespace fs = std::filesystem;

namespace rpsbench {

namespace {

const char* const kLockingKey = "RpStoreDbExclusiveLocking";
const uint32_t kWriteSize = 64 * KiB;
// The reader child ends its first pass within this; it only opens a store
// of no RP and reads nothing yet.
const double kReaderStartSeconds = 300;

// The files through which the driver and its reader child talk: the child
// creates "ready" after its first pass and writes "result" before it ends;
// the driver creates "stop" once the writer is done.
std::string ControlDir(const Options& options)
{
    return options.Dir + "/reader-control";
}

// The smallest RP size of the db-sync workload: the cut at which the
// database's commits weigh most on the ingest.
uint64_t CommitBoundRpBytes(const Options& options)
{
    return *std::min_element(options.DbSyncRpBytes.begin(), options.DbSyncRpBytes.end());
}

std::string ShapeText(uint32_t writeSize, uint64_t rpBytes)
{
    return "ingest " + SizeText(writeSize) + " writes, an RP every " + SizeText(rpBytes);
}

// What the reader child did while the writer ran.
struct ReaderReport {
    uint64_t Passes = 0;
    uint64_t Reads = 0;     // passes that found an RP to read
    uint64_t RpsSeen = 0;   // distinct newest RPs read
    uint64_t RpsFinal = 0;  // RPs in the view of a refresh after the writer's last cut
    double Seconds = 0;     // from the end of the first pass to the end of the last counted one
    double RefreshMsMedian = NaN;
    double RefreshMsP99 = NaN;
    double ReadMsMedian = NaN;
    double ReadMsP99 = NaN;
};

// Starts the reader child and waits for the end of its first pass. With
// `hold` it keeps the view of its open until the stop.
int64_t StartReader(const Options& options, bool hold)
{
    std::string control = ControlDir(options);
    ResetDir(control, true);
    std::vector<std::string> argv = {options.Self, "--reader-child", "--dir", options.Dir,
                                     "--cache-mib", std::to_string(options.CacheBytes / MiB),
                                     "--disk-gib", std::to_string(static_cast<double>(options.DiskBytes) / GiB)};
    if (hold)
        argv.push_back("--reader-hold");
    int64_t pid = 0;
    CLmError error = KxProcess::Spawn(argv, &pid);
    if (error.IsError())
        Fail("cannot start the reader child", error);
    // Polled: the child has no other way to signal, and a start takes
    // milliseconds against the seconds of an ingest.
    double deadline = Now() + kReaderStartSeconds;
    while (!fs::exists(control + "/ready")) {
        int status = 0;
        pid_t ended = ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
        if (ended == static_cast<pid_t>(pid))
            Fail("the reader child ended before its first pass, status " + std::to_string(status));
        if (Now() > deadline) {
            ::kill(static_cast<pid_t>(pid), SIGKILL);
            int exitCode = 0;
            error = KxProcess::Wait(pid, &exitCode);  // result ignored: the run fails either way
            Fail("the reader child did not finish its first pass within " +
                 std::to_string(static_cast<int>(kReaderStartSeconds)) + " s");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pid;
}

ReaderReport StopReader(const Options& options, int64_t pid)
{
    std::string control = ControlDir(options);
    {
        std::ofstream stop(control + "/stop");
    }
    if (!fs::exists(control + "/stop"))
        Fail("cannot create " + control + "/stop");
    int exitCode = -1;
    CLmError error = KxProcess::Wait(pid, &exitCode);
    if (error.IsError() || exitCode != 0)
        Fail("the reader child failed with exit code " + std::to_string(exitCode));
    std::map<std::string, double> values;
    std::ifstream in(control + "/result");
    std::string key;
    std::string text;  // strtod takes the "nan" of a figure without passes
    while (in >> key >> text)
        values[key] = std::strtod(text.c_str(), nullptr);
    const char* const keys[] = {"passes", "reads", "rps-seen", "rps-final", "seconds",
                                "refresh-ms-median", "refresh-ms-p99", "read-ms-median", "read-ms-p99"};
    for (const char* name : keys)
        if (values.count(name) == 0)
            Fail("the reader child's result lacks " + std::string(name));
    ReaderReport report;
    report.Passes = static_cast<uint64_t>(values["passes"]);
    report.Reads = static_cast<uint64_t>(values["reads"]);
    report.RpsSeen = static_cast<uint64_t>(values["rps-seen"]);
    report.RpsFinal = static_cast<uint64_t>(values["rps-final"]);
    report.Seconds = values["seconds"];
    report.RefreshMsMedian = values["refresh-ms-median"];
    report.RefreshMsP99 = values["refresh-ms-p99"];
    report.ReadMsMedian = values["read-ms-median"];
    report.ReadMsP99 = values["read-ms-p99"];
    ResetDir(control, false);
    return report;
}

// The size of the VM store's write-ahead log: the most it grew to, as
// SQLite reuses the file from its start after a complete checkpoint and
// never shortens it here.
double WalMiB(const std::string& storeDir)
{
    std::error_code error;
    uint64_t bytes = fs::file_size(storeDir + "/" + VmId(0) + "/VmRpStore.Db-wal", error);
    if (error)
        Fail("cannot find the write-ahead log of " + storeDir + "/" + VmId(0) + ": " + error.message());
    return static_cast<double>(bytes) / MiB;
}

// The throughput and RP commit figures of an ingest against its baseline
// ingest of the same round.
void AddIngestFigures(const std::string& workload, const std::string& baselineName, const Options& options,
                      const IngestRun& run, const IngestRun& baseline, const std::string& aim, Figures* pFigures)
{
    double bytes = static_cast<double>(options.VolumeBytes);
    Figure throughput;
    throughput.Workload = workload;
    throughput.Measure = "MB/s (baseline: " + baselineName + ", same round)";
    throughput.Store = bytes / run.Seconds / 1e6;
    throughput.Baseline = bytes / baseline.Seconds / 1e6;
    throughput.Ratio = throughput.Store / throughput.Baseline;
    throughput.Aim = aim;
    pFigures->push_back(throughput);
    for (double p : {50.0, 99.0}) {
        Figure latency;
        latency.Workload = workload;
        latency.Measure = std::string("createRP ms, ") + (p == 50.0 ? "median" : "p99") + " (baseline: " +
                          baselineName + "; ratio: baseline / this)";
        latency.Store = Percentile(run.CutMs, p);
        latency.Baseline = Percentile(baseline.CutMs, p);
        latency.Ratio = latency.Baseline / latency.Store;
        pFigures->push_back(latency);
    }
}

void PrintRun(const std::string& what, const IngestRun& run)
{
    std::cout << "  " << what << ": " << std::setprecision(3) << run.Seconds << " s, " << run.CutMs.size()
              << " cuts" << std::endl;
}

// The first ingest of the process runs slower (its threads, the cache's
// memory, the device's queue): one ingest, not counted, keeps that off the
// first case measured.
void WarmUp(const Options& options, uint32_t writeSize, uint64_t rpBytes)
{
    Options cut = options;
    cut.RpBytes = rpBytes;
    IngestRun warmUp = RunStoreIngest(cut, writeSize, 1);
    std::cout << "  warm-up (not counted): " << std::setprecision(3) << warmUp.Seconds << " s" << std::endl;
}

}  // namespace

Figures RunReaderRound(const Options& options, uint32_t round)
{
    // A reader cannot open a database in the exclusive locking mode: the
    // workload runs the default whatever --config says.
    SetBaseConfig(ConfigWithout(options, kLockingKey));
    SetConfig({});
    if (round == 1)
        WarmUp(options, kWriteSize, options.RpBytes);

    enum Case { NO_READER, REFRESHING, HOLDING, CASES };
    const char* const caseNames[CASES] = {"no reader", "a read-only reader in another process",
                                          "a read-only reader in another process holding its first view"};
    Figures figures;
    std::vector<uint64_t> cuts = {options.RpBytes};
    if (CommitBoundRpBytes(options) != options.RpBytes)
        cuts.push_back(CommitBoundRpBytes(options));
    for (uint64_t rpBytes : cuts) {
        Options cut = options;
        cut.RpBytes = rpBytes;
        IngestRun runs[CASES];
        ReaderReport reports[CASES];
        double walMiB[CASES] = {NaN, NaN, NaN};
        // Round r starts with case r - 1 (modulo the count), so that every
        // case takes every place of the order over the rounds.
        for (uint32_t i = 0; i < CASES; ++i) {
            Case c = static_cast<Case>((i + round - 1) % CASES);
            int64_t pid = 0;
            std::string storeDir;
            IngestHooks hooks;
            hooks.BeforeStart = [&](const std::string& dir) {
                storeDir = dir;
                if (c != NO_READER)
                    pid = StartReader(options, c == HOLDING);
            };
            hooks.AfterEnd = [&] {
                walMiB[c] = WalMiB(storeDir);
                if (c != NO_READER)
                    reports[c] = StopReader(options, pid);
            };
            SettleFileSystem(options.Dir);
            runs[c] = RunStoreIngest(cut, kWriteSize, 1, hooks);
            PrintRun(std::string(caseNames[c]) + ", an RP every " + SizeText(rpBytes), runs[c]);
            if (c != NO_READER)
                std::cout << "    reader: " << reports[c].Passes << " passes, " << reports[c].Reads << " reads, "
                          << reports[c].RpsSeen << " RPs read as the newest, " << reports[c].RpsFinal
                          << " RPs at the end; write-ahead log " << std::setprecision(3) << walMiB[c] << " MiB"
                          << std::endl;
        }

        for (Case c : {REFRESHING, HOLDING}) {
            std::string workload = ShapeText(kWriteSize, rpBytes) + ", " + caseNames[c];
            const IngestRun& beside = runs[c];
            const ReaderReport& report = reports[c];
            AddIngestFigures(workload, "no reader", options, beside, runs[NO_READER],
                             rpBytes == options.RpBytes ? ">= 0.95" : "", &figures);
            Figure wal;
            wal.Workload = workload;
            wal.Measure = "database write-ahead log MiB after the ingest (baseline: no reader; ratio: this / that)";
            wal.Store = walMiB[c];
            wal.Baseline = walMiB[NO_READER];
            wal.Ratio = wal.Store / wal.Baseline;
            figures.push_back(wal);
            double cutCount = static_cast<double>(beside.CutMs.size());
            Figure final;
            final.Workload = workload;
            final.Measure = "RPs in the reader's view refreshed after the last cut (baseline: RPs cut)";
            final.Store = static_cast<double>(report.RpsFinal);
            final.Baseline = cutCount;
            final.Ratio = final.Store / final.Baseline;
            figures.push_back(final);
            if (c == HOLDING)
                continue;
            Figure reads;
            reads.Workload = workload;
            reads.Measure = "reader reads per second (each a Refresh, the RP list and " +
                            SizeText(options.ExportChunkBytes) + " of the disk as of the newest RP)";
            reads.Store = static_cast<double>(report.Reads) / report.Seconds;
            figures.push_back(reads);
            Figure seen;
            seen.Workload = workload;
            seen.Measure = "RPs the reader read as the newest (baseline: RPs cut; ratio: share)";
            seen.Store = static_cast<double>(report.RpsSeen);
            seen.Baseline = cutCount;
            seen.Ratio = seen.Store / seen.Baseline;
            figures.push_back(seen);
            const std::pair<const char*, double> times[] = {
                {"reader Refresh ms, median", report.RefreshMsMedian},
                {"reader Refresh ms, p99", report.RefreshMsP99},
                {"reader RP list and read ms, median", report.ReadMsMedian},
                {"reader RP list and read ms, p99", report.ReadMsP99},
            };
            for (const auto& time : times) {
                Figure figure;
                figure.Workload = workload;
                figure.Measure = time.first;
                figure.Store = time.second;
                figures.push_back(figure);
            }
        }
    }
    SetBaseConfig(options.Config);
    SetConfig({});
    return figures;
}

Figures RunDbLockingRound(const Options& options, uint32_t round)
{
    SetBaseConfig(ConfigWithout(options, kLockingKey));
    SetConfig({});
    if (round == 1)
        WarmUp(options, kWriteSize, options.RpBytes);

    struct Shape {
        uint32_t WriteSize;
        uint64_t RpBytes;
    };
    std::vector<Shape> shapes = {{kWriteSize, options.RpBytes}, {4 * static_cast<uint32_t>(KiB), options.RpBytes}};
    if (CommitBoundRpBytes(options) != options.RpBytes)
        shapes.push_back({kWriteSize, CommitBoundRpBytes(options)});
    Figures figures;
    for (const Shape& shape : shapes) {
        Options cut = options;
        cut.RpBytes = shape.RpBytes;
        IngestRun shared;
        IngestRun exclusive;
        for (uint32_t i = 0; i < 2; ++i) {
            bool isExclusive = (i + round) % 2 == 0;
            if (isExclusive)
                SetConfig({{kLockingKey, 1}});
            else
                SetConfig({});
            SettleFileSystem(options.Dir);
            IngestRun& run = isExclusive ? exclusive : shared;
            run = RunStoreIngest(cut, shape.WriteSize, 1);
            PrintRun(std::string(isExclusive ? "exclusive" : "shared") + " locking, " +
                         ShapeText(shape.WriteSize, shape.RpBytes),
                     run);
        }
        AddIngestFigures(ShapeText(shape.WriteSize, shape.RpBytes) + ", database shared locking (the default)",
                         std::string(kLockingKey) + " = 1", options, shared, exclusive, "", &figures);
    }
    SetBaseConfig(options.Config);
    SetConfig({});
    return figures;
}

int ReaderChild(const Options& options)
{
    std::string control = ControlDir(options);
    pid_t parent = ::getppid();
    double firstPassEnd = 0;
    double lastPassEnd = 0;
    uint64_t passes = 0;  // after the first
    uint64_t reads = 0;
    uint64_t finalRps = 0;
    std::set<uint64_t> seen;
    std::vector<double> refreshMs;
    std::vector<double> readMs;
    {
        Library library(options.CacheBytes, IngestDir(options));
        CRpStore::OpenVmRpStoreArgs args;
        args.Guid = VmId(0);
        args.ReadOnly = true;
        boost::shared_ptr<CVmRpStore> pVm;
        CLmError error = library.Store()->OpenVmRpStore(args, &pVm);
        if (error.IsError())
            Fail("the reader cannot open VM store " + args.Guid + " read-only", error);
        boost::shared_ptr<CVmRpStore::Block> pBlock =
            boost::make_shared<CVmRpStore::Block>(0, options.ExportChunkBytes, nullptr);
        uint64_t offset = 0;
        for (bool first = true;; first = false) {
            // The stop comes once the writer is done: the pass that sees it
            // looks for the writer's last RP and is not counted.
            bool last = fs::exists(control + "/stop");
            // A driver that failed leaves no stop file: its end is the stop.
            if (::getppid() != parent)
                Fail("the reader's parent is gone");
            double start = Now();
            if (!options.ReaderHold || last) {
                CStatus status = pVm->Refresh();
                if (!status.Ok())
                    Fail("the reader cannot refresh its view: " + status.ToStr());
            }
            double refreshed = Now();
            bool read = false;
            {
                CVmRpStore::CReader reader(pVm);
                std::list<CVmRpStore::RP> rps;
                error = reader.getRPList(&rps);
                if (error.IsError())
                    Fail("the reader cannot list the RPs", error);
                finalRps = rps.size();
                // Before the first cut the view holds no RP and no disk.
                if (!rps.empty() && !last) {
                    pBlock->Offset = offset;
                    error = reader.getExtentData(kDiskId, 0, rps.back().SeqNum, pBlock);
                    if (error.IsError())
                        Fail("the reader cannot read as of RP " + std::to_string(rps.back().SeqNum), error);
                    seen.insert(rps.back().SeqNum);
                    read = true;
                    offset = (offset + options.ExportChunkBytes) % options.DiskBytes;
                }
            }
            double end = Now();
            if (last)
                break;
            if (first) {
                // The first pass, with the process's start and its first
                // open, is not counted.
                firstPassEnd = end;
                seen.clear();
                std::ofstream ready(control + "/ready");
                if (!ready.good())
                    Fail("cannot create " + control + "/ready");
                continue;
            }
            ++passes;
            lastPassEnd = end;
            if (options.ReaderHold) {
                // The view of the open holds no RP: the pass only looks for
                // the stop, at a pace that leaves the processor to the writer.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            refreshMs.push_back((refreshed - start) * 1000);
            // Passes that find no RP yet take no read.
            if (read) {
                ++reads;
                readMs.push_back((end - refreshed) * 1000);
            }
        }
        library.CloseVm(pVm);
    }
    double seconds = passes > 0 ? lastPassEnd - firstPassEnd : NaN;
    std::ofstream out(control + "/result", std::ios::trunc);
    out << std::setprecision(9) << "passes " << passes << "\nreads " << reads << "\nrps-seen " << seen.size()
        << "\nrps-final " << finalRps << "\nseconds " << seconds << "\nrefresh-ms-median "
        << Percentile(refreshMs, 50) << "\nrefresh-ms-p99 " << Percentile(refreshMs, 99) << "\nread-ms-median "
        << Percentile(readMs, 50) << "\nread-ms-p99 " << Percentile(readMs, 99) << "\n";
    out.close();
    if (!out.good())
        Fail("cannot write " + control + "/result");
    return 0;
}

}  // namespace rpsbench
