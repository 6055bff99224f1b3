// rpstore-bench [options]: runs the end-to-end workloads beside their
// physical baselines and prints one table (markdown) of medians over the
// runs with their min-max ranges. See Usage() for the options.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "Bench.h"
#include "ZOZ/Platform/KxProcess.h"

namespace fs = std::filesystem;
using namespace rpsbench;

namespace {

// ParseArgs also accepts --crash-child, --reader-child and --reader-hold, which this text does not
// list. It is printed both for --help, where the program ends with code 0, and after an unknown
// option, where main returns 2.
void Usage()
{
    std::cout <<
        "usage: rpstore-bench [options]\n"
        "  --quick                 smoke run: small volumes, one run, seconds (no timing is judged)\n"
        "  --runs N                runs of every workload and baseline (default 3)\n"
        "  --dir DIR               work directory (default: a new one under the temporary directory)\n"
        "  --keep                  keep the work directory\n"
        "  --markdown FILE         also write the results table to FILE\n"
        "  --workloads LIST        comma list of ingest, db-sync, reader, db-locking, export, stream,\n"
        "                          export-writes,\n"
        "                          reopen, crash, merge, many-vms (default: all)\n"
        "  --cache-mib N           cluster cache size (default 256)\n"
        "  --volume-mib N          bytes ingested per VM store (default 1024)\n"
        "  --disk-gib X            disk size the writes are spread over (default 4)\n"
        "  --rp-mib N              an RP cut after this many bytes per VM store (default 64)\n"
        "  --sizes LIST            ingest write sizes in bytes (default 4096,65536,1048576)\n"
        "  --vms LIST              ingest VM store counts (default 1,4)\n"
        "  --db-sync-rp-mib LIST   RP cut sizes of the db-sync workload (default 64,4); the smallest\n"
        "                          is also the commit-bound cut of the reader and db-locking workloads,\n"
        "                          whose rounds, like db-sync's, are --runs, at least 3 outside --quick\n"
        "  --readers LIST          parallel stream reader counts (default 1,4,8)\n"
        "  --reopen-rps LIST       RP counts of the reopen workload (default 100,1000,10000)\n"
        "  --crash-active-mib N    active RP at the crash (default 512)\n"
        "  --many-vms LIST         VM store counts of the many-vms workload (default 10,100,1000)\n"
        "  --config KEY=VALUE      a library configuration number for every workload (repeatable)\n"
        "  --reuse-read-data       export and stream read the data set a run with --keep left in --dir\n"
        "                          (built there when missing) and leave it: two builds read one store\n"
        "  --reuse-reopen-data     reopen opens the data sets a run with --keep left in --dir (built\n"
        "                          there when missing) and leaves them: two builds open the same stores\n"
        "  --warm-reads            export and stream (and their baseline) read from the page cache\n";
}

// Empty items are skipped, so "1,,4" gives 1 and 4, while a list with no items at all goes to
// Fail. Base 0 lets the prefix choose the number system: "0x10" is 16 and "010" is 8. An item that
// is not a number reads as 0, which is why ParseArgs checks the write sizes and the db-sync RP
// sizes afterwards.
std::vector<uint32_t> ParseList(const std::string& text)
{
    std::vector<uint32_t> values;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
        if (!item.empty())
            values.push_back(static_cast<uint32_t>(std::strtoul(item.c_str(), nullptr, 0)));
    if (values.empty())
        Fail("empty list: " + text);
    return values;
}

// Changes only the sizes and counts that make a run long; the write sizes, VM store counts and
// reader counts keep their defaults. These are defaults too, not limits: ParseArgs calls this
// before it reads the other options, so an explicit option still wins.
void ApplyQuick(Options* pOptions)
{
    pOptions->Quick = true;
    pOptions->Runs = 1;
    pOptions->CacheBytes = 64 * MiB;
    pOptions->VolumeBytes = 32 * MiB;
    pOptions->DiskBytes = 256 * MiB;
    pOptions->RpBytes = 8 * MiB;
    pOptions->DbSyncRpBytes = {8 * MiB, 1 * MiB};
    pOptions->ReopenRps = {10, 30, 100};
    pOptions->CrashActiveBytes = 32 * MiB;
    pOptions->ManyVmCounts = {20};
}

// Fills the options over their defaults and sets the two child flags, which main uses to pick a
// different path through the program. It returns false only for an unknown option; a missing value
// or a bad size is reported through Fail.
bool ParseArgs(int argc, char** argv, Options* pOptions, bool* pCrashChild, bool* pReaderChild)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    // Searched for ahead of the loop so that the position of --quick does not matter: "--runs 5
    // --quick" and "--quick --runs 5" both give the small volumes with five runs.
    if (std::find(args.begin(), args.end(), "--quick") != args.end())
        ApplyQuick(pOptions);
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Takes the argument after the current option and moves i onto it, so the loop's own ++i
        // then lands on the next option. A branch must call it exactly once, as a second call
        // would swallow the option that follows.
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size())
                Fail(arg + " needs a value");
            return args[++i];
        };
        // Already applied before the loop. The empty branch keeps the option from falling through
        // to the unknown-option case.
        if (arg == "--quick") {
        } else if (arg == "--help" || arg == "-h") {
            Usage();
            std::exit(0);
        } else if (arg == "--crash-child") {
            *pCrashChild = true;
        } else if (arg == "--reader-child") {
            *pReaderChild = true;
        } else if (arg == "--reader-hold") {
            pOptions->ReaderHold = true;
        } else if (arg == "--reuse-read-data") {
            pOptions->ReuseReadData = true;
        } else if (arg == "--reuse-reopen-data") {
            pOptions->ReuseReopenData = true;
        } else if (arg == "--warm-reads") {
            pOptions->WarmReads = true;
        } else if (arg == "--runs") {
            // Text that is not a number parses as 0 and is raised to 1, so the run loops always
            // have at least one pass.
            pOptions->Runs = static_cast<uint32_t>(std::max(1ul, std::strtoul(value().c_str(), nullptr, 10)));
        } else if (arg == "--dir") {
            pOptions->Dir = value();
        } else if (arg == "--keep") {
            pOptions->Keep = true;
        } else if (arg == "--markdown") {
            pOptions->Markdown = value();
        } else if (arg == "--workloads") {
            // Names are added to the set, so a repeated --workloads extends the selection instead
            // of replacing it. They are not checked against the known workloads here.
            std::stringstream in(value());
            std::string item;
            while (std::getline(in, item, ','))
                pOptions->Workloads.insert(item);
        } else if (arg == "--cache-mib") {
            pOptions->CacheBytes = std::strtoull(value().c_str(), nullptr, 10) * MiB;
        } else if (arg == "--volume-mib") {
            pOptions->VolumeBytes = std::strtoull(value().c_str(), nullptr, 10) * MiB;
        } else if (arg == "--disk-gib") {
            // Parsed as a floating-point number, unlike the MiB options, so that a fraction works:
            // 0.5 gives a disk of 512 MiB.
            pOptions->DiskBytes = static_cast<uint64_t>(std::strtod(value().c_str(), nullptr) * GiB);
        } else if (arg == "--rp-mib") {
            pOptions->RpBytes = std::strtoull(value().c_str(), nullptr, 10) * MiB;
        } else if (arg == "--sizes") {
            pOptions->WriteSizes = ParseList(value());
        } else if (arg == "--vms") {
            pOptions->VmCounts = ParseList(value());
        } else if (arg == "--db-sync-rp-mib") {
            // The defaults have to go first, because the loop appends. Each value is widened to 64
            // bits before the multiplication, as 4096 MiB and more would not fit into 32 bits as a
            // byte count.
            pOptions->DbSyncRpBytes.clear();
            for (uint32_t mib : ParseList(value()))
                pOptions->DbSyncRpBytes.push_back(static_cast<uint64_t>(mib) * MiB);
        } else if (arg == "--readers") {
            pOptions->StreamReaders = ParseList(value());
        } else if (arg == "--reopen-rps") {
            pOptions->ReopenRps = ParseList(value());
        } else if (arg == "--config") {
            std::string pair = value();
            // Splits at the first equals sign. The key must not be empty, but the value may be,
            // and then reads as 0. Base 0 also allows hexadecimal values. Repeated options are
            // appended in the order given.
            size_t equals = pair.find('=');
            if (equals == std::string::npos || equals == 0)
                Fail("--config takes KEY=VALUE");
            pOptions->Config.emplace_back(pair.substr(0, equals),
                                          std::strtoull(pair.c_str() + equals + 1, nullptr, 0));
        } else if (arg == "--many-vms") {
            pOptions->ManyVmCounts = ParseList(value());
        } else if (arg == "--crash-active-mib") {
            pOptions->CrashActiveBytes = std::strtoull(value().c_str(), nullptr, 10) * MiB;
        } else {
            std::cerr << "rpstore-bench: unknown option " << arg << "\n";
            Usage();
            return false;
        }
    }
    // Checked after the whole command line is read, since --sizes and --disk-gib may come in
    // either order and the check needs both. A size of 6144 fails as it is not a multiple of 4096,
    // and so does a size larger than the disk.
    for (uint32_t size : pOptions->WriteSizes)
        if (size == 0 || size % 4096 != 0 || pOptions->DiskBytes < size)
            Fail("write sizes must be multiples of 4096 within the disk");
    if (pOptions->VolumeBytes == 0 || pOptions->RpBytes == 0 || pOptions->DiskBytes < 64 * KiB)
        Fail("volume, RP size and disk size must not be 0");
    for (uint64_t bytes : pOptions->DbSyncRpBytes)
        if (bytes == 0)
            Fail("db-sync RP sizes must not be 0");
    return true;
}

// The figures of every run, by workload and measure, in first-seen order.
class Table {
public:
    // Called once per run or round with that run's figures. Figures with the same workload and
    // measure share a row, so these two strings must be identical in every run; a text that varied
    // by run would start a new row each time. Missing values go in as NaN, which keeps the three
    // vectors of a row the same length.
    void Add(const Figures& figures)
    {
        for (const Figure& figure : figures) {
            auto key = std::make_pair(figure.Workload, figure.Measure);
            auto it = m_Index.find(key);
            if (it == m_Index.end()) {
                it = m_Index.emplace(key, m_Rows.size()).first;
                // The value vectors start empty even though First holds the whole figure: its
                // numbers are appended below like those of every later run, so they count once.
                m_Rows.push_back(Row{figure, {}, {}, {}});
            }
            Row& row = m_Rows[it->second];
            row.Store.push_back(figure.Store);
            row.Baseline.push_back(figure.Baseline);
            row.Ratio.push_back(figure.Ratio);
            PrintRun(figure);
        }
    }

    // The runs argument does not limit how many values are used. It only tells Cell whether a
    // min-max range may be shown next to the median.
    std::string Markdown(uint32_t runs) const
    {
        std::ostringstream out;
        out << "| Workload | Measure | Store | Baseline | Ratio | Aim |\n";
        out << "|---|---|---:|---:|---:|---|\n";
        for (const Row& row : m_Rows) {
            out << "| " << row.First.Workload << " | " << row.First.Measure << " | " << Cell(row.Store, runs) << " | "
                << Cell(row.Baseline, runs) << " | " << Cell(row.Ratio, runs) << " | " << AimCell(row) << " |\n";
        }
        return out.str();
    }

private:
    struct Row {
        // Supplies the row's texts, including the aim. The aim of later figures for the same row
        // is not looked at, so it has to be right in the first run.
        Figure First;
        std::vector<double> Store;
        std::vector<double> Baseline;
        std::vector<double> Ratio;
    };

    // Picks the decimals from the size of the value, for about three significant digits: 123.4
    // prints as 123, 12.34 as 12.3, 1.234 as 1.23 and 0.1234 as 0.123. Larger values keep all
    // their integer digits.
    static std::string Number(double value)
    {
        std::ostringstream out;
        double magnitude = std::fabs(value);
        int digits = magnitude >= 100 ? 0 : magnitude >= 10 ? 1 : magnitude >= 1 ? 2 : 3;
        out << std::fixed << std::setprecision(digits) << value;
        return out.str();
    }

    // NaN marks a value that was not measured. It has to be dropped before the sort, because NaN
    // compares false with everything and std::sort needs a consistent order. Median and the range
    // in Cell both rely on the result being sorted.
    static std::vector<double> Present(const std::vector<double>& values)
    {
        std::vector<double> present;
        for (double value : values)
            if (!std::isnan(value))
                present.push_back(value);
        std::sort(present.begin(), present.end());
        return present;
    }

    // The input must be sorted and not empty, as an empty one would index before the start; both
    // callers test for that first. With an even count the two middle values are averaged: 1, 2, 4,
    // 8 gives 3.
    static double Median(const std::vector<double>& sorted)
    {
        size_t n = sorted.size();
        return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    }

    // With three or more runs, the values 2, NaN, 4 and 3 become "3.00 (2.00–4.00)". A row with no
    // present value gives an empty cell, as for a measure without a baseline.
    static std::string Cell(const std::vector<double>& values, uint32_t runs)
    {
        std::vector<double> present = Present(values);
        if (present.empty())
            return "";
        std::string cell = Number(Median(present));
        if (runs > 1 && present.size() > 1)
            cell += " (" + Number(present.front()) + "–" + Number(present.back()) + ")";
        return cell;
    }

    // An aim is a two-character operator, a space and a number, so "<= 1" with its four characters
    // is the shortest that can be judged; anything shorter is printed as it is. The median ratio
    // decides, not the single runs: with ">= 0.9" and ratios 0.8, 0.95 and 1.0, the median 0.95
    // gives "met".
    static std::string AimCell(const Row& row)
    {
        const std::string& aim = row.First.Aim;
        std::vector<double> present = Present(row.Ratio);
        if (aim.size() < 4 || present.empty())
            return aim;
        double target = std::strtod(aim.c_str() + 3, nullptr);
        double median = Median(present);
        // Every operator other than ">=" is treated as an upper limit.
        bool met = aim.compare(0, 2, ">=") == 0 ? median >= target : median <= target;
        return aim + (met ? " met" : " **not met**");
    }

    static void PrintRun(const Figure& figure)
    {
        std::cout << "  " << figure.Workload << " | " << figure.Measure << ": store " << Number(figure.Store);
        if (!std::isnan(figure.Baseline))
            std::cout << ", baseline " << Number(figure.Baseline);
        if (!std::isnan(figure.Ratio))
            std::cout << ", ratio " << Number(figure.Ratio);
        std::cout << std::endl;
    }

    // Maps workload and measure to a position in m_Rows. Positions are stored rather than pointers
    // because the vector moves its rows as it grows; they stay valid since rows are only ever
    // appended. The vector also fixes the order of the printed table, which the sorted map would
    // lose.
    std::map<std::pair<std::string, std::string>, size_t> m_Index;
    std::vector<Row> m_Rows;
};

// Only makes up a name with a random number in it; main creates the directory.
std::string DefaultDir()
{
    std::random_device seed;
    return (fs::temp_directory_path() / ("rpstore-bench-" + std::to_string(seed()))).string();
}

// Workloads run in the fixed order below, whatever order --workloads named them in. Data sets
// shared by several runs are built before the first of them and cleaned up after the last.
void Run(const Options& options, Table* pTable)
{
    // Repeats one case options.Runs times in a row. The bodies capture loop variables by
    // reference, which holds because they are called before this returns.
    auto runs = [&](const std::string& title, const std::function<Figures()>& body) {
        for (uint32_t run = 1; run <= options.Runs; ++run) {
            std::cout << title << ", run " << run << "/" << options.Runs << std::endl;
            pTable->Add(body());
        }
    };

    if (options.Wants("ingest")) {
        for (uint32_t size : options.WriteSizes)
            for (uint32_t vms : options.VmCounts)
                runs("ingest " + std::to_string(size) + " bytes x " + std::to_string(vms),
                     [&] { return RunIngest(options, size, vms); });
    }
    // One call covers all cases of the round and returns their figures together, so the cases
    // alternate across rounds. The same pattern serves the reader and db-locking workloads.
    if (options.Wants("db-sync")) {
        uint32_t rounds = AlternatedRounds(options);
        for (uint32_t round = 1; round <= rounds; ++round) {
            std::cout << "ingest under each database durability level, round " << round << "/" << rounds
                      << std::endl;
            pTable->Add(RunDbSync(options, round));
        }
    }
    if (options.Wants("reader")) {
        uint32_t rounds = AlternatedRounds(options);
        for (uint32_t round = 1; round <= rounds; ++round) {
            std::cout << "ingest without and with a read-only reader in another process, round " << round << "/"
                      << rounds << std::endl;
            pTable->Add(RunReaderRound(options, round));
        }
    }
    if (options.Wants("db-locking")) {
        uint32_t rounds = AlternatedRounds(options);
        for (uint32_t round = 1; round <= rounds; ++round) {
            std::cout << "ingest under the shared and the exclusive database locking mode, round " << round << "/"
                      << rounds << std::endl;
            pTable->Add(RunDbLockingRound(options, round));
        }
    }
    // Export and stream read the same data set, so it is built once even when both are selected.
    // For reuse, only the directory of the first VM store is looked for; if it exists, the whole
    // set is taken as present.
    if (options.Wants("export") || options.Wants("stream")) {
        if (options.ReuseReadData && fs::exists(options.Dir + "/reads/" + VmId(0))) {
            std::cout << "reading the read data set left in " << options.Dir << "/reads" << std::endl;
        } else {
            std::cout << "building the read data set" << std::endl;
            BuildReadDataSet(options);
        }
        if (options.Wants("export")) {
            runs("export as of the newest RP", [&] { return RunExport(options, true); });
            runs("export as of the oldest RP", [&] { return RunExport(options, false); });
        }
        if (options.Wants("stream")) {
            for (uint32_t readers : options.StreamReaders)
                runs("parallel stream, " + std::to_string(readers) + " readers",
                     [&] { return RunStream(options, readers, false); });
            runs("sequential stream", [&] { return RunStream(options, 1, true); });
        }
        // Cleaned up here even when --keep is given, unless the data is to be reused. Since main
        // clears the work directory without --keep, the data outlasts the program only when both
        // options are set. The reopen data sets follow the same rule.
        if (!options.ReuseReadData)
            ResetDir(options.Dir + "/reads", false);
    }
    if (options.Wants("export-writes")) {
        std::cout << "building the data sets of the exports after random and in-order writes" << std::endl;
        BuildExportPatternDataSets(options);
        // Outside --quick there are at least two rounds, even with --runs 1; with --quick there is
        // exactly one, even if --runs asks for more.
        uint32_t rounds = options.Quick ? 1 : std::max<uint32_t>(options.Runs, 2);
        for (uint32_t round = 1; round <= rounds; ++round) {
            std::cout << "exports after random and in-order writes, round " << round << "/" << rounds << std::endl;
            pTable->Add(RunExportPatternRound(options, round));
        }
        RemoveExportPatternDataSets(options);
    }
    if (options.Wants("reopen")) {
        for (uint32_t rps : options.ReopenRps) {
            if (options.ReuseReopenData && fs::exists(options.Dir + "/reopen-" + std::to_string(rps) + "/" + VmId(0))) {
                std::cout << "opening the reopen data set with " << rps << " RPs left in " << options.Dir << std::endl;
                continue;
            }
            std::cout << "building the reopen data set with " << rps << " RPs" << std::endl;
            BuildReopenDataSet(options, rps);
        }
        // The growth of each count is taken against the smallest count of
        // the same run.
        for (uint32_t run = 1; run <= options.Runs; ++run) {
            // Empty at the start of each run, then filled from the first count in the list and
            // passed to RunReopen for the counts after it. The base is therefore the first count
            // given, which is the smallest when the list ascends.
            std::vector<double> smallest;
            for (uint32_t rps : options.ReopenRps) {
                std::cout << "reopen with " << rps << " RPs, run " << run << "/" << options.Runs << std::endl;
                Figures figures = RunReopen(options, rps, smallest);
                if (smallest.empty()) {
                    // The base is the first figure's store value per RP: 0.5 at 100 RPs gives
                    // 0.005. The first count has nothing to be compared with, so its second figure
                    // gets its own base as baseline and a ratio of 1. RunReopen must return at
                    // least two figures for this, with these two in front.
                    smallest = {figures[0].Store / rps, 1};
                    figures[1].Baseline = smallest[0];
                    figures[1].Ratio = 1;
                    figures[1].Aim = "<= 1";
                }
                pTable->Add(figures);
            }
        }
        // Done only after the last run, because every run opens the same data sets again.
        if (!options.ReuseReopenData)
            for (uint32_t rps : options.ReopenRps)
                ResetDir(options.Dir + "/reopen-" + std::to_string(rps), false);
    }
    if (options.Wants("crash"))
        runs("reopen after a crash", [&] { return RunCrashReopen(options); });
    if (options.Wants("many-vms")) {
        for (uint32_t vms : options.ManyVmCounts)
            runs("many-vms, " + std::to_string(vms) + " VM stores", [&] { return RunManyVms(options, vms); });
    }
    if (options.Wants("merge")) {
        std::cout << "building the merge data set" << std::endl;
        // Prepared once, outside the repeated part, so that all merge runs start from the same
        // preparation.
        PrepareMerge(options);
        runs("merge", [&] { return RunMerge(options); });
        ResetDir(options.Dir + "/merge-data", false);
    }
}

}  // namespace

// Every round runs every case, so that drift of the machine falls on all of
// them alike; a range needs at least 3 rounds.
uint32_t rpsbench::AlternatedRounds(const Options& options)
{
    // Also used by main to decide whether the table shows ranges. With --runs 2 it gives 3, with
    // --runs 5 it gives 5, and under --quick the number of runs is taken as it is.
    return options.Quick ? options.Runs : std::max<uint32_t>(options.Runs, 3);
}

// Runs in one of three roles: the driver itself, or the reader or crash child chosen by a flag.
// The steps before each role's return are ordered by what that role may touch. An unknown option
// ends with code 2, a finished benchmark with 0.
int main(int argc, char** argv)
{
    Options options;
    bool crashChild = false;
    bool readerChild = false;
    if (!ParseArgs(argc, argv, &options, &crashChild, &readerChild))
        return 2;
    bool ownDir = options.Dir.empty();
    if (ownDir)
        options.Dir = DefaultDir();
    options.Self = KxProcess::GetSelfPath();
    // The reader child runs beside the writer of its parent: it takes the
    // parent's log and configuration file as they are, and must not rewrite
    // the file while the parent reads it.
    if (readerChild)
        return ReaderChild(options);

    // The crash child skips this block and works with the directory as passed to it and with the
    // log and configuration variables already in its environment.
    if (!crashChild) {
        std::error_code error;
        fs::create_directories(options.Dir, error);
        if (error)
            Fail("cannot create " + options.Dir + ": " + error.message());
        // The path must exist for canonical to succeed, so this follows the creation. The log name
        // is built from the result: for /tmp/bench it is /tmp/bench.log, which lies outside the
        // directory and so is still there after the cleanup at the end.
        options.Dir = fs::canonical(options.Dir).string();
        // The library's log goes beside the work directory unless the caller
        // chose a place; the configuration file is the driver's own.
        if (KxProcess::GetEnv("RPSTORE_LOG_FILE").empty())
            KxProcess::SetEnv("RPSTORE_LOG_FILE", options.Dir + ".log");
        KxProcess::SetEnv("RPSTORE_CONFIG", options.Dir + "/rpstore.ini");
    }
    // Reached by the driver and the crash child, before either starts its work. The configuration
    // path has to be in the environment by now, which is why the driver sets it above.
    SetBaseConfig(options.Config);
    SetConfig({});
    if (crashChild)
        return CrashChild(options);

    std::cout << "rpstore-bench: " << std::thread::hardware_concurrency() << " cores, cache "
              << options.CacheBytes / MiB << " MiB, " << options.VolumeBytes / MiB << " MiB per VM store over a "
              << static_cast<double>(options.DiskBytes) / GiB << " GiB disk, an RP every " << options.RpBytes / MiB
              << " MiB, " << options.Runs << " run(s), work directory " << options.Dir << std::endl;
    Table table;
    Run(options, &table);

    // One number serves the whole table, so a selected alternated workload raises it for all rows.
    // That does no harm to a row with a single value, as Cell also wants two present values before
    // it prints a range: with --runs 1, db-sync shows ranges and ingest only its medians.
    bool alternated = options.Wants("db-sync") || options.Wants("reader") || options.Wants("db-locking");
    std::string markdown = table.Markdown(alternated ? AlternatedRounds(options) : options.Runs);
    std::cout << "\n" << markdown;
    if (!options.Markdown.empty()) {
        std::ofstream out(options.Markdown, std::ios::trunc);
        out << markdown;
        if (!out.good())
            Fail("cannot write " + options.Markdown);
    }
    // Applies to a directory named with --dir just as to a generated one, so --keep is needed
    // whenever its contents matter.
    if (!options.Keep)
        ResetDir(options.Dir, false);
    std::cout << "library log: " << KxProcess::GetEnv("RPSTORE_LOG_FILE") << std::endl;
    return 0;
}
