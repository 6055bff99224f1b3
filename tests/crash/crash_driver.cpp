// Crash trials: a child process ingests a seeded stream of writes, RP cuts
// and checkpoints into several VM stores, opened through the store manager
// and a store as the replication service opens them, and reports over a
// pipe every write, cut and checkpoint that returned. The parent kills it
// with SIGKILL after a seeded number of reports, reads what is left in the
// pipe, and then, in a second child, reopens the stores and checks them
// against a model rebuilt from the seed:
//   - the RPs are the acknowledged cuts, plus at most the one cut that
//     returned but whose report the kill cut short;
//   - every one of them reads back byte-exact;
//   - getLastSeqNum is the last acknowledged cut or checkpoint (or the one
//     in flight), never anything in between;
//   - the store takes new writes and cuts, and the rolled-back active RP
//     holds exactly what its checkpoint held;
//   - the property and the VM configuration set before the last
//     acknowledged point are there.
// The parent itself never starts the library, so that every fork happens
// in a process without threads.
//
//   crash_driver [--trials N] [--seed S] [--power-loss]
// Prints the trials run and the problems found; exits 1 on any problem.
// With --power-loss the child ends by a simulated power loss instead of
// SIGKILL: every file the store writes loses what was not synced (strict and
// seeded losses in turn), and the same properties must hold.
//   crash_driver --crash-points [--hits N] [--power-loss] [--power-loss-seeds N] [--random-instants N]
//                [--reopen-crashes] [--only TEXT] [--verbose] [--seed S]
// runs the crash-point mode instead (crash_points.h): every named crash
// point, at its first pass or at N passes spread over a run; with
// --power-loss each once more with every file the store writes cut back to
// what was synced, with --power-loss-seeds N that many more times with a
// seeded loss of unsynced sectors; --random-instants N adds N runs cut off
// by a power loss at a seeded instant; with --reopen-crashes each crashed store is also opened with
// every point armed in turn and checked after that second crash; --verbose
// prints the step each run ended in.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <boost/shared_ptr.hpp>

#include "ZOZ/Platform/LmFile.h"
#include "ZOZ/RpStore/RpStore.h"
#include "ZOZ/RpStore/RpStoreManager.h"
#include "ZOZ/RpStore/VmRpStore.h"
#include "crash_points.h"
#include "support/TestSupport.h"
#include "support/VmStoreFixture.h"

using namespace rpstest;

namespace {

const uint32_t kSector = 512;
const uint64_t kDiskBytes = 1ull << 20;
const uint8_t kFill = 0xEE;
const size_t kVmCount = 3;
// Events of one child at most; it then idles until it is killed.
const uint64_t kMaxEvents = 4000;
const char* const kVmIds[kVmCount] = {"11111111-2222-4333-8444-000000000001", "11111111-2222-4333-8444-000000000002",
                                      "11111111-2222-4333-8444-000000000003"};
// Small journal files, so that trials cross file boundaries; checkpoints
// only when the stream asks for them, so that the model knows each one.
const char* const kConfig =
    "[ZOZ]\nRpStoreJournalMaxFileSizeMB = 1\nVmRpStoreCheckpointIntervalSeconds = 1000000\n";
// The property set to each point's sequence number before the point.
const char* const kPointProperty = "TrialPoint";
// The exit code of a child that a simulated power loss ended.
const int kPowerCutExit = 87;

enum EventKind { EV_WRITE, EV_CUT, EV_CHECKPOINT };

struct Event {
    EventKind Kind = EV_WRITE;
    size_t Vm = 0;
    uint64_t SeqNum = 0;  // the write's or the cut's; for a checkpoint the VM's last accepted one
    std::string DiskId;
    uint64_t Offset = 0;
    std::vector<uint8_t> Data;
};

// The seeded stream; the child and the checker generate the same one.
class Stream {
public:
    explicit Stream(uint64_t seed) : m_Random(seed) {}

    Event Next()
    {
        Event event;
        event.Vm = m_Random() % kVmCount;
        uint64_t pick = m_Random() % 100;
        if (pick < 8) {
            event.Kind = EV_CUT;
            event.SeqNum = ++m_SeqNum[event.Vm];
        } else if (pick < 14) {
            event.Kind = EV_CHECKPOINT;
            event.SeqNum = m_SeqNum[event.Vm];
        } else {
            event.Kind = EV_WRITE;
            event.SeqNum = ++m_SeqNum[event.Vm];
            event.DiskId = m_Random() % 2 ? kDiskA : kDiskB;
            uint64_t sectors = m_Random() % 10 == 0 ? 1 + m_Random() % 256 : 1 + m_Random() % 16;
            event.Offset = (m_Random() % (kDiskBytes / kSector - sectors + 1)) * kSector;
            event.Data = RandomBytes(m_Random, sectors * kSector);
        }
        return event;
    }

private:
    std::mt19937_64 m_Random;
    uint64_t m_SeqNum[kVmCount] = {};
};

// One report of the child: 'W', 'R' (cut) or 'C' (checkpoint), the VM and
// the sequence number, sent as "K<vm>:<seq>;".
struct Report {
    char Kind = 0;
    size_t Vm = 0;
    uint64_t SeqNum = 0;
};

void SendReport(ChildProcess& self, char kind, size_t vm, uint64_t seqNum)
{
    std::string text = kind + std::to_string(vm) + ":" + std::to_string(seqNum) + ";";
    for (char c : text)
        self.Ack(c);
}

bool Ok(const CLmError& error) { return !error.IsError(); }

// A power loss on the parent's word: SIGUSR1, taken by a thread of its own
// (blocked in every other thread, which inherit the mask), cuts every file
// back as a power loss may and ends the process.
void StartPowerCutOnSignal(uint64_t lossSeed)
{
    CLmCrashSimulator::Enable();
    CLmCrashSimulator::SetSeed(lossSeed);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        int signal = 0;
        while (sigwait(&set, &signal) != 0) {
        }
        CLmCrashSimulator::PowerCut();
        _exit(kPowerCutExit);
    }).detach();
}

// The child's side: ingest until killed (or until the power goes).
int Ingest(ChildProcess& self, uint64_t seed, const std::string& path, bool powerLoss, uint64_t lossSeed)
{
    if (powerLoss)
        StartPowerCutOnSignal(lossSeed);
    CRpStoreManager::InitArgs initArgs;
    initArgs.CacheSize = 32ull << 20;
    if (!Ok(CRpStoreManager::Initialize(initArgs))) {
        self.Ack('F');
        return 1;
    }
    CRpStoreManager::OpenRpStoreArgs storeArgs;
    storeArgs.Id = 1;
    storeArgs.Path = path;
    boost::shared_ptr<CRpStore> pStore;
    if (!Ok(CRpStoreManager::Get()->OpenRpStore(storeArgs, &pStore))) {
        self.Ack('F');
        return 1;
    }
    std::vector<boost::shared_ptr<CVmRpStore>> vms(kVmCount);
    for (size_t vm = 0; vm < kVmCount; ++vm) {
        CRpStore::OpenVmRpStoreArgs args;
        args.AppId = 1;
        args.Guid = kVmIds[vm];
        args.Create = true;
        if (!Ok(pStore->OpenVmRpStore(args, &vms[vm]))) {
            self.Ack('F');
            return 1;
        }
    }
    Stream stream(seed);
    for (uint64_t i = 0; i < kMaxEvents; ++i) {
        Event event = stream.Next();
        CVmRpStore* pVm = vms[event.Vm].get();
        if (event.Kind == EV_WRITE) {
            if (!Ok(pVm->write(event.DiskId, event.SeqNum, event.Offset, static_cast<uint32_t>(event.Data.size()),
                               event.Data.data()))) {
                self.Ack('F');
                return 1;
            }
            SendReport(self, 'W', event.Vm, event.SeqNum);
        } else if (event.Kind == EV_CUT) {
            // A property and a VM configuration set before each point: the
            // point makes them durable with everything else.
            std::string config = "config of " + std::to_string(event.SeqNum);
            if (!Ok(pVm->setProperty(kPointProperty, static_cast<int64_t>(event.SeqNum))) ||
                !Ok(pVm->addVmConfig(event.SeqNum, static_cast<uint32_t>(config.size()), config.data()))) {
                self.Ack('F');
                return 1;
            }
            if (!Ok(pVm->createRP(event.SeqNum, static_cast<int64_t>(100000 + event.SeqNum), false, false))) {
                self.Ack('F');
                return 1;
            }
            SendReport(self, 'R', event.Vm, event.SeqNum);
        } else {
            if (!Ok(pVm->setProperty(kPointProperty, static_cast<int64_t>(event.SeqNum))) ||
                !pVm->Checkpoint(true).Ok()) {
                self.Ack('F');
                return 1;
            }
            SendReport(self, 'C', event.Vm, event.SeqNum);
        }
    }
    self.Ack('E');
    for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(1));  // idle until killed; nothing waits on this
}

// What the checker knows of one VM.
struct VmExpect {
    std::vector<uint64_t> AckedCuts;
    uint64_t LastAckedPoint = 0;  // the last acknowledged cut or checkpoint
    bool HasNext = false;         // the stream's next cut or checkpoint after it
    Event NextPoint;
    std::vector<Event> Writes;    // every write of the stream up to the next point
};

struct Problems {
    int Count = 0;
    void Add(uint64_t trial, const std::string& text)
    {
        ++Count;
        std::fprintf(stderr, "trial %llu: %s\n", static_cast<unsigned long long>(trial), text.c_str());
    }
};

// A disk the kept data never wrote is unknown to the store: RPS_NOT_FOUND.
bool ReadMatches(CVmRpStore* pVm, const VmStoreModel& model, const std::string& diskId, uint64_t rp,
                 bool diskKnown, std::string* pWhy)
{
    std::vector<uint8_t> data(kDiskBytes, kFill);
    CStatus status = pVm->Read(rp, 0, diskId, 0, data.data(), static_cast<uint32_t>(kDiskBytes));
    if (!diskKnown) {
        if (status.GetCode() == RPS_NOT_FOUND)
            return true;
        *pWhy = "read of RP " + std::to_string(rp) + " of a disk never written gave " + status.ToStr();
        return false;
    }
    if (!status.Ok()) {
        *pWhy = "read of RP " + std::to_string(rp) + " failed: " + status.ToStr();
        return false;
    }
    std::vector<uint8_t> expected = model.Expected(diskId, rp, 0, 0, static_cast<uint32_t>(kDiskBytes), kFill);
    for (uint64_t i = 0; i < kDiskBytes; i += kSector) {
        if (std::memcmp(&data[i], &expected[i], kSector) != 0) {
            *pWhy = "RP " + std::to_string(rp) + " disk " + diskId.substr(0, 8) + " sector " +
                    std::to_string(i / kSector) + " differs";
            return false;
        }
    }
    return true;
}

// Checks one reopened VM store; returns the problems as text.
std::vector<std::string> CheckVm(CVmRpStore* pVm, const VmExpect& expect, uint64_t seed)
{
    std::vector<std::string> problems;
    std::list<CVmRpStore::RP> list;
    if (!pVm->GetRpList(&list).Ok())
        return {"no RP list"};
    std::vector<uint64_t> rps;
    for (const auto& rp : list)
        rps.push_back(rp.SeqNum);
    std::vector<uint64_t> allowedWithNext = expect.AckedCuts;
    if (expect.HasNext && expect.NextPoint.Kind == EV_CUT)
        allowedWithNext.push_back(expect.NextPoint.SeqNum);
    if (rps != expect.AckedCuts && rps != allowedWithNext) {
        std::string text = "RPs [";
        for (uint64_t s : rps)
            text += std::to_string(s) + " ";
        text += "] acknowledged [";
        for (uint64_t s : expect.AckedCuts)
            text += std::to_string(s) + " ";
        problems.push_back(text + "]");
        return problems;
    }
    uint64_t last = 0;
    if (!Ok(pVm->getLastSeqNum(&last)))
        return {"getLastSeqNum failed"};
    bool lastOk = last == expect.LastAckedPoint || (expect.HasNext && last == expect.NextPoint.SeqNum);
    if (!lastOk) {
        problems.push_back("last sequence number " + std::to_string(last) + ", last acknowledged point " +
                           std::to_string(expect.LastAckedPoint));
        return problems;
    }
    // What was set before the last acknowledged point is there (or what was
    // set before the one in flight).
    int64_t point = 0;
    bool pointKnown = !pVm->getProperty(kPointProperty, &point).IsError();
    uint64_t pointValue = pointKnown ? static_cast<uint64_t>(point) : 0;
    if (pointValue != expect.LastAckedPoint && !(expect.HasNext && pointValue == expect.NextPoint.SeqNum))
        problems.push_back("property " + std::string(kPointProperty) + " is " +
                           (pointKnown ? std::to_string(pointValue) : std::string("missing")) +
                           ", last acknowledged point " + std::to_string(expect.LastAckedPoint));
    if (!expect.AckedCuts.empty()) {
        std::vector<char> config;
        std::string want = "config of " + std::to_string(expect.AckedCuts.back());
        if (pVm->getVmConfig(expect.AckedCuts.back(), &config).IsError() ||
            std::string(config.begin(), config.end()) != want)
            problems.push_back("the VM configuration of RP " + std::to_string(expect.AckedCuts.back()) +
                               " is missing or wrong");
    }
    VmStoreModel model;
    std::set<std::string> disks;
    for (const Event& write : expect.Writes) {
        if (write.SeqNum <= last) {
            model.Write(write.DiskId, write.SeqNum, write.Offset, write.Data);
            disks.insert(write.DiskId);
        }
    }
    for (uint64_t rp : rps)
        model.Cut(rp);
    std::string why;
    for (uint64_t rp : rps) {
        for (const char* disk : {kDiskA, kDiskB}) {
            if (!ReadMatches(pVm, model, disk, rp, disks.count(disk) != 0, &why))
                problems.push_back(why);
        }
    }
    // The active RP rolled back to its checkpoint: a cut keeps what that
    // held; then new writes and a cut behind it.
    uint64_t seqNum = last + 1;
    if (!Ok(pVm->createRP(seqNum, 900000, true, false))) {
        problems.push_back("cut after reopen refused");
        return problems;
    }
    model.Cut(seqNum);
    std::mt19937_64 random(seed ^ 0x5a5a);
    for (int i = 0; i < 8; ++i) {
        std::vector<uint8_t> data = RandomBytes(random, 8 * kSector);
        uint64_t offset = (random() % (kDiskBytes / kSector - 8)) * kSector;
        const char* disk = i % 2 ? kDiskA : kDiskB;
        if (!Ok(pVm->write(disk, ++seqNum, offset, 8 * kSector, data.data()))) {
            problems.push_back("write after reopen refused");
            return problems;
        }
        model.Write(disk, seqNum, offset, data);
    }
    if (!Ok(pVm->createRP(++seqNum, 900100, true, false))) {
        problems.push_back("second cut after reopen refused");
        return problems;
    }
    model.Cut(seqNum);
    for (uint64_t rp : {last + 1, seqNum}) {
        for (const char* disk : {kDiskA, kDiskB}) {
            if (!ReadMatches(pVm, model, disk, rp, true, &why))
                problems.push_back("after reopen: " + why);
        }
    }
    return problems;
}

// The checker's side, in its own child: reopen and check every VM store.
int Check(uint64_t seed, const std::string& path, const std::vector<VmExpect>& expects)
{
    CRpStoreManager::InitArgs initArgs;
    initArgs.CacheSize = 32ull << 20;
    if (!Ok(CRpStoreManager::Initialize(initArgs))) {
        std::fprintf(stderr, "manager did not start\n");
        return 1;
    }
    CRpStoreManager::OpenRpStoreArgs storeArgs;
    storeArgs.Id = 1;
    storeArgs.Path = path;
    boost::shared_ptr<CRpStore> pStore;
    if (!Ok(CRpStoreManager::Get()->OpenRpStore(storeArgs, &pStore))) {
        std::fprintf(stderr, "store did not open\n");
        return 1;
    }
    int failures = 0;
    for (size_t vm = 0; vm < kVmCount; ++vm) {
        CRpStore::OpenVmRpStoreArgs args;
        args.Guid = kVmIds[vm];
        boost::shared_ptr<CVmRpStore> pVm;
        CLmError error = pStore->OpenVmRpStore(args, &pVm);
        if (error.IsError()) {
            // A VM store that never acknowledged anything may not have been
            // created before the kill.
            if (expects[vm].LastAckedPoint != 0 || !expects[vm].AckedCuts.empty()) {
                std::fprintf(stderr, "VM %zu did not open\n", vm);
                ++failures;
            }
            continue;
        }
        for (const std::string& problem : CheckVm(pVm.get(), expects[vm], seed)) {
            std::fprintf(stderr, "VM %zu: %s\n", vm, problem.c_str());
            ++failures;
        }
        if (!Ok(pStore->CloseVmRpStore(pVm))) {
            std::fprintf(stderr, "VM %zu did not close\n", vm);
            ++failures;
        }
    }
    if (!Ok(CRpStoreManager::Get()->CloseRpStore(pStore)))
        ++failures;
    CRpStoreManager::UnInitialize();
    for (size_t vm = 0; vm < kVmCount && failures == 0; ++vm) {
        std::string output;
        if (expects[vm].LastAckedPoint == 0 && expects[vm].AckedCuts.empty())
            continue;  // may never have been created
        if (!ToolVerifies(path, kVmIds[vm], &output)) {
            std::fprintf(stderr, "VM %zu: rpstore verify found problems:\n%s\n", vm, output.c_str());
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}

// Parses the reports in the text; an unfinished last one is left out.
std::vector<Report> ParseReports(const std::string& text, bool* pFailed, bool* pEnded)
{
    std::vector<Report> reports;
    size_t pos = 0;
    while (pos < text.size()) {
        char kind = text[pos];
        if (kind == 'F') {
            *pFailed = true;
            ++pos;
            continue;
        }
        if (kind == 'E') {
            *pEnded = true;
            ++pos;
            continue;
        }
        size_t end = text.find(';', pos);
        if (end == std::string::npos)
            break;
        size_t colon = text.find(':', pos);
        Report report;
        report.Kind = kind;
        report.Vm = std::stoul(text.substr(pos + 1, colon - pos - 1));
        report.SeqNum = std::stoull(text.substr(colon + 1, end - colon - 1));
        reports.push_back(report);
        pos = end + 1;
    }
    return reports;
}

// One trial; returns the number of problems.
int RunTrial(uint64_t trial, uint64_t seed, bool powerLoss, Problems* pProblems)
{
    std::mt19937_64 random(seed * 7919 + 17);
    // Kill after this many reports: mostly early, sometimes deep into the run.
    uint64_t killAfter = random() % 4 == 0 ? 1 + random() % 1500 : 1 + random() % 200;

    TempDir root;
    std::string path = root / "Store";
    // The children's log lines go to the trial's own file, shown on a problem.
    std::string logPath = root / "trial.log";
    ::setenv("RPSTORE_LOG_FILE", logPath.c_str(), 1);
    // Strict and seeded losses in turn.
    uint64_t lossSeed = trial % 2 == 0 ? 0 : seed * 2654435761u + 1;
    ChildProcess child([&](ChildProcess& self) { return Ingest(self, seed, path, powerLoss, lossSeed); });
    auto stop = [&]() {
        if (!powerLoss)
            return ChildProcess::KilledBySigKill(child.Kill());
        return ChildProcess::ExitCode(child.SignalAndWait(SIGUSR1)) == kPowerCutExit;
    };

    std::string text;
    uint64_t complete = 0;
    char c = 0;
    bool killed = false;
    while (child.WaitAck(&c)) {
        text.push_back(c);
        if (c == ';' && ++complete >= killAfter) {
            killed = stop();
            break;
        }
        if (c == 'F' || c == 'E') {
            killed = stop();
            break;
        }
    }
    // What the child reported before it died is still in the pipe.
    while (child.WaitAck(&c))
        text.push_back(c);
    int before = pProblems->Count;
    if (!killed)
        pProblems->Add(trial, powerLoss ? "the child did not end by the simulated power loss"
                                        : "the child was not killed by SIGKILL (it ended on its own)");
    bool failed = false;
    bool ended = false;
    std::vector<Report> reports = ParseReports(text, &failed, &ended);
    if (failed) {
        pProblems->Add(trial, "the child saw a failure while ingesting");
        return pProblems->Count - before;
    }

    std::vector<VmExpect> expects(kVmCount);
    for (const Report& report : reports) {
        if (report.Kind == 'R')
            expects[report.Vm].AckedCuts.push_back(report.SeqNum);
        if (report.Kind == 'R' || report.Kind == 'C')
            expects[report.Vm].LastAckedPoint = report.SeqNum;
    }
    // The stream again, up to each VM's next point after its last
    // acknowledged one: the child ran ahead by at most one unreported call.
    Stream stream(seed);
    std::vector<uint64_t> reportedPoints(kVmCount, 0);
    for (const Report& report : reports) {
        if (report.Kind != 'W')
            ++reportedPoints[report.Vm];
    }
    std::vector<uint64_t> seenPoints(kVmCount, 0);
    size_t open = kVmCount;
    for (uint64_t i = 0; i < kMaxEvents && open > 0; ++i) {
        Event event = stream.Next();
        VmExpect& expect = expects[event.Vm];
        if (expect.HasNext)
            continue;
        if (event.Kind == EV_WRITE) {
            expect.Writes.push_back(event);
            continue;
        }
        if (seenPoints[event.Vm]++ == reportedPoints[event.Vm]) {
            expect.HasNext = true;
            expect.NextPoint = event;
            --open;
        }
    }

    ChildProcess checker([&](ChildProcess&) { return Check(seed, path, expects); });
    int status = checker.Wait();
    if (!ChildProcess::ExitedCleanly(status))
        pProblems->Add(trial, "the reopened stores failed their checks (seed " + std::to_string(seed) + ")");
    if (pProblems->Count != before) {
        std::string log = ReadFile(logPath);
        size_t from = log.size() > 8000 ? log.size() - 8000 : 0;
        std::fprintf(stderr, "end of the trial's log:\n%s\n", log.substr(from).c_str());
    }
    return pProblems->Count - before;
}

}  // namespace

int main(int argc, char** argv)
{
    uint64_t trials = 24;
    uint64_t seed = 1;
    bool crashPoints = false;
    bool powerLoss = false;
    CrashPointOptions pointOptions;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--trials" && i + 1 < argc)
            trials = std::strtoull(argv[++i], nullptr, 10);
        else if (arg == "--seed" && i + 1 < argc)
            seed = std::strtoull(argv[++i], nullptr, 10);
        else if (arg == "--crash-points")
            crashPoints = true;
        else if (arg == "--hits" && i + 1 < argc)
            pointOptions.Hits = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        else if (arg == "--power-loss")
            pointOptions.PowerLoss = powerLoss = true;
        else if (arg == "--power-loss-seeds" && i + 1 < argc)
            pointOptions.PowerLossSeeds = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        else if (arg == "--random-instants" && i + 1 < argc)
            pointOptions.RandomInstants = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        else if (arg == "--reopen-crashes")
            pointOptions.ReopenCrashes = true;
        else if (arg == "--verbose")
            pointOptions.Verbose = true;
        else if (arg == "--only" && i + 1 < argc)
            pointOptions.Only = argv[++i];
        else {
            std::fprintf(stderr,
                         "usage: crash_driver [--trials N] [--seed S] [--power-loss]\n"
                         "       crash_driver --crash-points [--hits N] [--power-loss] [--power-loss-seeds N]\n"
                         "                    [--random-instants N] [--reopen-crashes]\n"
                         "                    [--only TEXT] [--verbose] [--seed S]\n");
            return 2;
        }
    }
    if (crashPoints) {
        pointOptions.Seed = seed;
        if (pointOptions.Hits == 0)
            pointOptions.Hits = 1;
        return RunCrashPoints(pointOptions) == 0 ? 0 : 1;
    }
    ScopedConfig config(kConfig);
    Problems problems;
    for (uint64_t trial = 0; trial < trials; ++trial)
        RunTrial(trial, seed + trial, powerLoss, &problems);
    if (powerLoss)
        std::printf("every trial ended by a simulated power loss\n");
    std::printf("crash trials run: %llu, problems found: %d\n", static_cast<unsigned long long>(trials),
                problems.Count);
    return problems.Count == 0 ? 0 : 1;
}
