// The crash-point mode: one scripted workload on one VM store that passes
// every named crash point (journal rolls and flushes, RP cuts, checkpoints,
// a merge, a prune, snap deletions down to an empty chain, a reopen that
// cuts its journals, database commits), run in a child with one point armed.
// The child reports every step that returned; the point ends it with its
// distinctive exit code. A second child reopens the store and checks it
// against the script's model:
//   - the RPs are those of the acknowledged steps, give or take what the
//     step in flight adds or removes (and a deletion removes oldest first);
//   - every RP reads back byte-exact, with the writes of deleted RPs gone
//     and merged RPs reading as their sources did;
//   - getLastSeqNum is the last acknowledged cut or checkpoint, or the one
//     in flight;
//   - the store takes new writes and cuts, and the active RP rolled back to
//     its checkpoint holds what the checkpoint held.
// A point the workload never passes is a problem: the list of points and the
// workload stay honest with each other.

#include "crash_points.h"

#include <algorithm>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <boost/shared_ptr.hpp>

#include "ZOZ/Platform/KxClock.h"
#include "ZOZ/Platform/KxCrashPoint.h"
#include "ZOZ/Platform/LmFile.h"
#include "ZOZ/RpStore/RpStore.h"
#include "ZOZ/RpStore/RpStoreManager.h"
#include "ZOZ/RpStore/VmRpStore.h"
#include "support/TestSupport.h"
#include "support/VmStoreFixture.h"

using namespace rpstest;

namespace {

const uint32_t kSector = 512;
const uint32_t kCluster = 512 * 1024;
const uint32_t kClustersPerDisk = 4;
const uint32_t kDiskBytes = kCluster * kClustersPerDisk;
const uint8_t kFill = 0xEE;
const char* const kVm = "22222222-3333-4444-8555-000000000001";
const char* const kDisks[2] = {kDiskA, kDiskB};
// Journal files of 1 MiB: an RP of a few whole clusters spans files, so
// that deletions and truncations remove several of them. Checkpoints only
// where the script takes them.
const char* const kConfig =
    "[ZOZ]\nRpStoreJournalMaxFileSizeMB = 1\nVmRpStoreCheckpointIntervalSeconds = 1000000\n";
// A pass count no run reaches: arms a point only to count its passes.
const uint32_t kCountOnly = 0xFFFFFFFFu;

enum OpKind {
    OP_OPEN,             // manager, store and a new VM store with two levels
    OP_WRITE,
    OP_CUT,
    OP_CHECKPOINT,
    OP_MERGE,            // one merge on the calling thread
    OP_MERGE_RANGE,      // MergeRange(SeqNum, ToSeqNum)
    OP_PRUNE,            // pruneChanges(SeqNum)
    OP_SNAP_DELETED,     // snapDeleted(SeqNum) of the oldest snap point
    OP_SNAP_LIST_EMPTY,  // setSnapList({}): every RP goes
    OP_SAVE_ACTIVE,      // the active RP's dirty clusters saved, as the cache's writer does
    OP_RESET,            // closed and opened again: rolled back to the last checkpoint
    OP_CLOSE             // the last close (a checkpoint), store and manager closed
};

const char* KindName(OpKind kind)
{
    static const char* const names[] = {"open",      "write",        "cut",   "checkpoint", "merge", "merge range", "prune",
                                        "snap-deleted", "empty snap list", "save active", "reset", "close"};
    return names[kind];
}

struct Op {
    OpKind Kind = OP_WRITE;
    uint64_t SeqNum = 0;  // the write's or cut's; the target of a prune or snap deletion; a range's first RP
    uint64_t ToSeqNum = 0;  // a range's last RP
    uint64_t Time = 0;
    bool Consistent = false;
    bool Snapped = false;
    size_t Disk = 0;
    uint64_t Offset = 0;
    std::vector<uint8_t> Data;
};

// Level 0 keeps RPs for 600 seconds; level 1 takes them in RPs of 900.
// Every RP of the script is a minute apart and long past, so a merge groups
// them by their consistent flags alone.
std::map<int32_t, int32_t> MergeRules()
{
    return {{600, 60}, {3600, 900}};
}

class ScriptBuilder {
public:
    explicit ScriptBuilder(uint64_t seed) : m_Random(seed), m_T0(KxWallClockSeconds() - 100000) {}

    void Add(OpKind kind, uint64_t seqNum = 0, uint64_t toSeqNum = 0)
    {
        Op op;
        op.Kind = kind;
        op.SeqNum = seqNum;
        op.ToSeqNum = toSeqNum;
        m_Ops.push_back(op);
        if (kind == OP_CHECKPOINT || kind == OP_CLOSE)
            m_LastPoint = m_SeqNum;
        if (kind == OP_RESET)
            m_SeqNum = m_LastPoint;  // what followed the last checkpoint is rolled back
    }
    // A whole cluster, or a few sectors.
    void Write(bool wholeCluster)
    {
        Op op;
        op.Kind = OP_WRITE;
        op.SeqNum = ++m_SeqNum;
        op.Disk = m_Random() % 2;
        if (wholeCluster) {
            op.Offset = (m_Random() % kClustersPerDisk) * kCluster;
            op.Data = RandomBytes(m_Random, kCluster);
        } else {
            uint64_t sectors = 1 + m_Random() % 16;
            op.Offset = (m_Random() % (kDiskBytes / kSector - sectors + 1)) * kSector;
            op.Data = RandomBytes(m_Random, sectors * kSector);
        }
        m_Ops.push_back(op);
    }
    uint64_t Cut(bool consistent, bool snapped)
    {
        Op op;
        op.Kind = OP_CUT;
        op.SeqNum = ++m_SeqNum;
        op.Time = m_T0 + 60 * ++m_Cuts;
        op.Consistent = consistent;
        op.Snapped = snapped;
        m_Ops.push_back(op);
        m_LastPoint = op.SeqNum;
        return op.SeqNum;
    }
    std::vector<Op> Take() { return std::move(m_Ops); }

private:
    std::mt19937_64 m_Random;
    uint64_t m_T0;
    uint64_t m_SeqNum = 0;
    uint64_t m_LastPoint = 0;
    uint64_t m_Cuts = 0;
    std::vector<Op> m_Ops;
};

std::vector<Op> BuildScript(uint64_t seed)
{
    ScriptBuilder script(seed);
    script.Add(OP_OPEN);
    // Eleven RPs, every third one consistent, some with a checkpoint in the
    // middle; the merge makes three level-1 RPs of the first nine.
    std::vector<uint64_t> cuts(1, 0);
    for (int i = 1; i <= 11; ++i) {
        script.Write(true);
        script.Write(i % 2 == 0);
        script.Write(false);
        script.Write(false);
        if (i % 4 == 2) {
            script.Add(OP_CHECKPOINT);
            script.Write(true);
            script.Write(false);
        }
        cuts.push_back(script.Cut(i % 3 == 0, false));
    }
    script.Add(OP_MERGE);
    // Four more, two of them snapped; the prune takes the first two merged
    // RPs (the level-1 journal), the snap deletion everything up to the RP
    // before the second snap point.
    for (int i = 12; i <= 15; ++i) {
        script.Write(true);
        script.Write(false);
        script.Write(false);
        cuts.push_back(script.Cut(false, i == 12 || i == 14));
    }
    // RPs 11 and 12 folded into 12, the snap point, which stays one; RP 10
    // before them on level 0 moves up to level 1 first.
    script.Add(OP_MERGE_RANGE, cuts[11], cuts[12]);
    script.Add(OP_PRUNE, cuts[6]);
    script.Add(OP_SNAP_DELETED, cuts[12]);
    // An active RP with a checkpoint, then clusters saved past it across
    // journal files: the reset cuts them off again.
    script.Write(true);
    script.Write(false);
    script.Add(OP_CHECKPOINT);
    for (int i = 0; i < 5; ++i)
        script.Write(true);
    script.Add(OP_SAVE_ACTIVE);
    script.Add(OP_RESET);
    script.Write(false);
    script.Write(true);
    script.Cut(true, false);
    // Every RP goes: the chain's end is recorded, level 0's journal starts
    // a new file; then the store goes on and is closed with a write pending.
    script.Add(OP_SNAP_LIST_EMPTY);
    script.Write(true);
    script.Write(false);
    script.Cut(false, false);
    script.Write(false);
    script.Add(OP_CLOSE);
    return script.Take();
}

// ---------------------------------------------------------------------------
// The model

struct ModelRp {
    uint64_t SeqNum = 0;
    bool Consistent = false;
    bool Snap = false;
    uint32_t Level = 0;
};

struct ModelState {
    std::vector<const Op*> Writes;  // accepted and not rolled back, in order
    std::vector<ModelRp> Rps;       // the chain, ascending SeqNum
    uint64_t LastPoint = 0;         // the last cut or checkpoint
    uint64_t LastAccepted = 0;
    uint64_t Low = 0;               // writes up to this went with deleted RPs
};

void DeleteOldest(ModelState* pState)
{
    pState->Low = std::max(pState->Low, pState->Rps.front().SeqNum);
    pState->Rps.erase(pState->Rps.begin());
}

void Apply(ModelState* pState, const Op& op)
{
    ModelState& s = *pState;
    switch (op.Kind) {
    case OP_OPEN:
    case OP_SAVE_ACTIVE:
        break;
    case OP_WRITE:
        s.Writes.push_back(&op);
        s.LastAccepted = op.SeqNum;
        break;
    case OP_CUT:
        s.Rps.push_back(ModelRp{op.SeqNum, op.Consistent, op.Snapped, 0});
        s.LastPoint = s.LastAccepted = op.SeqNum;
        break;
    case OP_CHECKPOINT:
    case OP_CLOSE:
        s.LastPoint = s.LastAccepted;
        break;
    case OP_MERGE: {
        // Level-0 RPs oldest first; a group ends at a consistent RP (the
        // intervals never add up to the target) and becomes one level-1 RP
        // with the group's last SeqNum.
        std::vector<ModelRp> rps;
        std::vector<ModelRp> group;
        for (const ModelRp& rp : s.Rps) {
            if (rp.Level != 0) {
                rps.push_back(rp);
                continue;
            }
            group.push_back(rp);
            if (rp.Consistent) {
                rps.push_back(ModelRp{rp.SeqNum, true, false, 1});
                group.clear();
            }
        }
        rps.insert(rps.end(), group.begin(), group.end());
        s.Rps = rps;
        break;
    }
    case OP_MERGE_RANGE: {
        // The range's RPs but its last go; reads of every RP stay the same.
        std::vector<ModelRp> rps;
        for (const ModelRp& rp : s.Rps) {
            if (rp.SeqNum < op.SeqNum || rp.SeqNum >= op.ToSeqNum)
                rps.push_back(rp);
        }
        s.Rps = rps;
        break;
    }
    case OP_PRUNE:
        while (!s.Rps.empty() && s.Rps.front().SeqNum <= op.SeqNum)
            DeleteOldest(&s);
        break;
    case OP_SNAP_DELETED:
        // The oldest snap point goes with every RP before it, and every RP
        // after it up to the next snap point.
        while (!s.Rps.empty() && s.Rps.front().SeqNum <= op.SeqNum) {
            DeleteOldest(&s);
            while (!s.Rps.empty() && !s.Rps.front().Snap)
                DeleteOldest(&s);
        }
        break;
    case OP_SNAP_LIST_EMPTY:
        while (!s.Rps.empty())
            DeleteOldest(&s);
        break;
    case OP_RESET: {
        std::vector<const Op*> kept;
        for (const Op* pWrite : s.Writes) {
            if (pWrite->SeqNum <= s.LastPoint)
                kept.push_back(pWrite);
        }
        s.Writes = kept;
        s.LastAccepted = s.LastPoint;
        break;
    }
    }
}

bool DeletesRps(OpKind kind)
{
    return kind == OP_PRUNE || kind == OP_SNAP_DELETED || kind == OP_SNAP_LIST_EMPTY;
}

// ---------------------------------------------------------------------------
// The workload, in the child

bool Ok(const CLmError& error) { return !error.IsError(); }

void Send(ChildProcess& self, const std::string& text)
{
    for (char c : text)
        self.Ack(c);
}

struct Workload {
    boost::shared_ptr<CRpStore> pStore;
    boost::shared_ptr<CVmRpStore> pVm;
};

// Initializes the manager and opens the store and the VM store; *pWhy says
// which step failed.
bool OpenStore(const std::string& path, bool create, Workload* pWork, std::string* pWhy = nullptr)
{
    std::string why;
    CRpStoreManager::InitArgs initArgs;
    initArgs.CacheSize = 32ull << 20;
    CLmError error = CRpStoreManager::Initialize(initArgs);
    if (error.IsError()) {
        why = "the manager did not start: " + error.AsString();
    } else {
        CRpStoreManager::OpenRpStoreArgs storeArgs;
        storeArgs.Id = 1;
        storeArgs.Path = path;
        error = CRpStoreManager::Get()->OpenRpStore(storeArgs, &pWork->pStore);
        if (error.IsError()) {
            why = "the store did not open: " + error.AsString();
        } else {
            CRpStore::OpenVmRpStoreArgs args;
            args.AppId = 1;
            args.Guid = kVm;
            args.Create = create;
            error = pWork->pStore->OpenVmRpStore(args, &pWork->pVm);
            if (error.IsError())
                why = "the VM store did not open: " + error.AsString();
        }
    }
    if (pWhy != nullptr)
        *pWhy = why;
    return why.empty();
}

bool CloseStore(Workload* pWork)
{
    bool ok = Ok(pWork->pStore->CloseVmRpStore(pWork->pVm));
    pWork->pVm.reset();
    ok = Ok(CRpStoreManager::Get()->CloseRpStore(pWork->pStore)) && ok;
    pWork->pStore.reset();
    CRpStoreManager::UnInitialize();
    return ok;
}

bool Do(const Op& op, const std::string& path, Workload* pWork)
{
    CVmRpStore* pVm = pWork->pVm.get();
    switch (op.Kind) {
    case OP_OPEN:
        return OpenStore(path, true, pWork) && Ok(pWork->pVm->setMergeRules(MergeRules()));
    case OP_WRITE:
        return Ok(pVm->write(kDisks[op.Disk], op.SeqNum, op.Offset, static_cast<uint32_t>(op.Data.size()),
                             op.Data.data()));
    case OP_CUT:
        return Ok(pVm->createRP(op.SeqNum, static_cast<int64_t>(op.Time), op.Consistent, op.Snapped));
    case OP_CHECKPOINT:
        return pVm->Checkpoint(true).Ok();
    case OP_MERGE:
        return pVm->Merge().Ok();
    case OP_MERGE_RANGE:
        return pVm->MergeRange(op.SeqNum, op.ToSeqNum).Ok();
    case OP_PRUNE:
        return Ok(pVm->pruneChanges(op.SeqNum));
    case OP_SNAP_DELETED:
        return Ok(pVm->snapDeleted(op.SeqNum));
    case OP_SNAP_LIST_EMPTY:
        return Ok(pVm->setSnapList(std::list<uint64_t>()));
    case OP_SAVE_ACTIVE: {
        boost::shared_ptr<CRecoveryPoint> pActive = pVm->GetActiveRp();
        return pActive && SaveDirtyClusters(pVm->GetClusterCache(), pActive.get()).Ok();
    }
    case OP_RESET:
        return Ok(pVm->reset());
    case OP_CLOSE:
        return CloseStore(pWork);
    }
    return false;
}

// How a run ends besides at its armed point: with a simulated power loss
// there (strict with seed 0), or cut off by one at a random instant, `Delay`
// microseconds into step `Step`.
struct Loss {
    bool PowerLoss = false;
    uint64_t Seed = 0;
    bool RandomInstant = false;
    size_t Step = 0;
    uint32_t DelayUs = 0;
};

// Every file the store writes loses what a power loss may take; the process
// then ends as the armed point ends it.
void PowerCutAndExit()
{
    CLmCrashSimulator::PowerCut();
    _exit(CKxCrashPoint::EXIT_CODE);
}

// Reports "<index>;" after each step that returned, "F<index>;" for one
// that failed, and "E<passes>;" at the end, with the armed point's passes.
int RunWorkload(ChildProcess& self, const std::vector<Op>& script, const std::string& path, KxCrashPointId id,
                uint32_t hit, const Loss& loss)
{
    if (loss.PowerLoss) {
        CLmCrashSimulator::Enable();
        CLmCrashSimulator::SetSeed(loss.Seed);
        CKxCrashPoint::SetBeforeExit(&CLmCrashSimulator::PowerCut);
    }
    if (!loss.RandomInstant && !CKxCrashPoint::Arm(id, hit)) {
        Send(self, "F0;");
        return 1;
    }
    Workload work;
    for (size_t i = 0; i < script.size(); ++i) {
        if (loss.RandomInstant && i == loss.Step) {
            // The loss comes from a thread of its own, wherever the step (or
            // a later one) and the library's threads are by then.
            uint32_t delay = loss.DelayUs;
            std::thread([delay] {
                std::this_thread::sleep_for(std::chrono::microseconds(delay));
                PowerCutAndExit();
            }).detach();
        }
        if (!Do(script[i], path, &work)) {
            Send(self, "F" + std::to_string(i) + ";");
            return 1;
        }
        Send(self, std::to_string(i) + ";");
    }
    Send(self, "E" + std::to_string(CKxCrashPoint::Passes()) + ";");
    return 0;
}

struct RunReport {
    size_t Acked = 0;  // steps that returned
    bool Failed = false;
    bool Ended = false;
    uint64_t Passes = 0;
    int ExitCode = -1;
};

RunReport RunChild(const std::vector<Op>& script, const std::string& path, KxCrashPointId id, uint32_t hit,
                   const Loss& loss)
{
    ChildProcess child([&](ChildProcess& self) { return RunWorkload(self, script, path, id, hit, loss); });
    std::string text;
    char c = 0;
    while (child.WaitAck(&c))
        text.push_back(c);
    RunReport report;
    report.ExitCode = ChildProcess::ExitCode(child.Wait());
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(';', pos);
        if (end == std::string::npos)
            break;
        std::string item = text.substr(pos, end - pos);
        if (!item.empty() && item[0] == 'F')
            report.Failed = true;
        else if (!item.empty() && item[0] == 'E') {
            report.Ended = true;
            report.Passes = std::stoull(item.substr(1));
        } else if (!item.empty())
            report.Acked = std::stoul(item) + 1;
        pos = end + 1;
    }
    return report;
}

// ---------------------------------------------------------------------------
// The check, in a second child

std::string List(const std::vector<uint64_t>& values)
{
    std::string text = "[";
    for (uint64_t v : values)
        text += (text.size() > 1 ? " " : "") + std::to_string(v);
    return text + "]";
}

std::vector<uint64_t> SeqNums(const ModelState& state)
{
    std::vector<uint64_t> seqNums;
    for (const ModelRp& rp : state.Rps)
        seqNums.push_back(rp.SeqNum);
    return seqNums;
}

// What a read as of RP `high` must return: the newest write of each sector
// above `low` and up to `high`, kFill where there is none.
std::vector<uint8_t> Expected(const std::vector<const Op*>& writes, size_t disk, uint64_t low, uint64_t high,
                              bool* pWritten)
{
    std::vector<uint8_t> data(kDiskBytes, kFill);
    *pWritten = false;
    for (const Op* pWrite : writes) {
        if (pWrite->Disk != disk || pWrite->SeqNum <= low || pWrite->SeqNum > high)
            continue;
        std::memcpy(&data[pWrite->Offset], pWrite->Data.data(), pWrite->Data.size());
        *pWritten = true;
    }
    return data;
}

void CheckRead(CVmRpStore* pVm, const std::vector<const Op*>& writes, uint64_t low, uint64_t rp,
               std::vector<std::string>* pProblems)
{
    for (size_t disk = 0; disk < 2; ++disk) {
        bool written = false;
        std::vector<uint8_t> expected = Expected(writes, disk, low, rp, &written);
        std::vector<uint8_t> data(kDiskBytes, kFill);
        CStatus status = pVm->Read(rp, 0, kDisks[disk], 0, data.data(), kDiskBytes);
        if (status.GetCode() == RPS_NOT_FOUND && !written)
            continue;  // a disk none of the kept data wrote may be unknown
        if (!status.Ok()) {
            pProblems->push_back("read of RP " + std::to_string(rp) + " failed: " + status.ToStr());
            continue;
        }
        for (uint32_t i = 0; i < kDiskBytes; i += kSector) {
            if (std::memcmp(&data[i], &expected[i], kSector) != 0) {
                pProblems->push_back("RP " + std::to_string(rp) + " disk " + std::to_string(disk) + " sector " +
                                     std::to_string(i / kSector) + " differs");
                break;
            }
        }
    }
}

// `before` is the state after the acknowledged steps, `after` the state
// once the step in flight (if any) is done too.
std::vector<std::string> CheckReopened(CVmRpStore* pVm, const ModelState& before, const ModelState& after,
                                       const Op* pInFlight)
{
    std::vector<std::string> problems;
    std::list<CVmRpStore::RP> list;
    if (!pVm->GetRpList(&list).Ok())
        return {"no RP list"};
    std::vector<uint64_t> found;
    for (const CVmRpStore::RP& rp : list)
        found.push_back(rp.SeqNum);
    std::vector<uint64_t> sorted = found;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
        return {"the RP list " + List(found) + " holds a SeqNum twice"};

    std::vector<uint64_t> was = SeqNums(before);
    std::vector<uint64_t> will = SeqNums(after);
    std::set<uint64_t> wasSet(was.begin(), was.end());
    std::set<uint64_t> willSet(will.begin(), will.end());
    std::set<uint64_t> foundSet(found.begin(), found.end());
    std::string lists = "RPs " + List(found) + ", before the step in flight " + List(was) + ", after it " + List(will);
    for (uint64_t s : was) {
        if (willSet.count(s) != 0 && foundSet.count(s) == 0)
            problems.push_back("RP " + std::to_string(s) + " is missing: " + lists);
    }
    for (uint64_t s : found) {
        if (wasSet.count(s) == 0 && willSet.count(s) == 0)
            problems.push_back("RP " + std::to_string(s) + " was never cut or is deleted: " + lists);
    }
    // What went of the RPs the step takes away: always the oldest first.
    std::vector<uint64_t> goes;
    std::vector<uint64_t> gone;
    for (uint64_t s : was) {
        if (willSet.count(s) == 0) {
            goes.push_back(s);
            if (foundSet.count(s) == 0)
                gone.push_back(s);
        }
    }
    if (!std::equal(gone.begin(), gone.end(), goes.begin()))
        problems.push_back("the RPs removed " + List(gone) + " are not the oldest of " + List(goes));
    if (!problems.empty())
        return problems;

    uint64_t last = 0;
    if (!Ok(pVm->getLastSeqNum(&last)))
        return {"getLastSeqNum failed"};
    if (last != before.LastPoint && last != after.LastPoint) {
        return {"last sequence number " + std::to_string(last) + ", last acknowledged point " +
                std::to_string(before.LastPoint) + ", in flight " + std::to_string(after.LastPoint)};
    }

    uint64_t low = before.Low;
    if (pInFlight != nullptr && DeletesRps(pInFlight->Kind) && !gone.empty())
        low = std::max(low, gone.back());
    const std::vector<const Op*>& source =
        pInFlight != nullptr && pInFlight->Kind == OP_WRITE ? after.Writes : before.Writes;
    std::vector<const Op*> writes;
    for (const Op* pWrite : source) {
        if (pWrite->SeqNum <= last)
            writes.push_back(pWrite);
    }
    for (uint64_t rp : found)
        CheckRead(pVm, writes, low, rp, &problems);
    if (!problems.empty())
        return problems;

    // New cuts and writes behind the reopened chain: the first cut holds
    // what the rolled-back active RP kept.
    uint64_t seqNum = last + 1;
    uint64_t time = KxWallClockSeconds();
    if (!Ok(pVm->createRP(seqNum, static_cast<int64_t>(time), true, false)))
        return {"cut after reopen refused"};
    uint64_t firstCut = seqNum;
    std::vector<Op> added(8);
    std::mt19937_64 random(last * 31 + 7);
    for (Op& op : added) {
        op.Kind = OP_WRITE;
        op.SeqNum = ++seqNum;
        op.Disk = seqNum % 2;
        op.Offset = (random() % (kDiskBytes / kSector - 8)) * kSector;
        op.Data = RandomBytes(random, 8 * kSector);
        if (!Ok(pVm->write(kDisks[op.Disk], op.SeqNum, op.Offset, 8 * kSector, op.Data.data())))
            return {"write after reopen refused"};
        writes.push_back(&op);
    }
    if (!Ok(pVm->createRP(++seqNum, static_cast<int64_t>(time + 60), true, false)))
        return {"second cut after reopen refused"};
    CheckRead(pVm, writes, low, firstCut, &problems);
    CheckRead(pVm, writes, low, seqNum, &problems);
    for (std::string& problem : problems)
        problem = "after reopen: " + problem;
    return problems;
}

int CheckStore(const std::string& path, const ModelState& before, const ModelState& after, const Op* pInFlight,
               bool create)
{
    Workload work;
    std::string why;
    if (!OpenStore(path, create, &work, &why)) {
        std::fprintf(stderr, "after the crash %s\n", why.c_str());
        return 1;
    }
    std::vector<std::string> problems = CheckReopened(work.pVm.get(), before, after, pInFlight);
    for (const std::string& problem : problems)
        std::fprintf(stderr, "%s\n", problem.c_str());
    if (!CloseStore(&work)) {
        std::fprintf(stderr, "the store did not close\n");
        return 1;
    }
    return problems.empty() ? 0 : 1;
}

int Check(const std::string& path, const ModelState& before, const ModelState& after, const Op* pInFlight,
          bool create)
{
    int result = CheckStore(path, before, after, pInFlight, create);
    std::string output;
    if (result == 0 && !ToolVerifies(path, kVm, &output)) {
        std::fprintf(stderr, "rpstore verify found problems:\n%s\n", output.c_str());
        result = 1;
    }
    return result;
}

struct Figures {
    uint64_t Armed = 0;
    uint64_t Hit = 0;
    uint64_t NotReached = 0;
    uint64_t ReopenCrashes = 0;  // second crashes while a crashed store was being opened
    uint64_t Instants = 0;       // runs cut off by a power loss at a random instant
    uint64_t InstantsHit = 0;    // of them, those the loss ended before the script did
    int Problems = 0;
};

// Opens a copy of the crashed store with `id` armed at its first pass and
// closes it again: the crash, if the point is passed, comes in the middle of
// the recovery of the first one (with `powerLoss` a simulated power loss,
// for which what the files held when the open began counts as durable).
// Returns the child's exit code.
int ReopenWithPoint(const std::string& path, KxCrashPointId id, bool create, const Loss& loss)
{
    ChildProcess child([&](ChildProcess&) {
        if (loss.PowerLoss) {
            CLmCrashSimulator::Enable();
            CLmCrashSimulator::SetSeed(loss.Seed == 0 ? 0 : loss.Seed * 31 + 1);
            CKxCrashPoint::SetBeforeExit(&CLmCrashSimulator::PowerCut);
        }
        if (!CKxCrashPoint::Arm(id, 1))
            return 1;
        Workload work;
        if (!OpenStore(path, create, &work))
            return 1;
        return CloseStore(&work) ? 0 : 1;
    });
    return ChildProcess::ExitCode(child.Wait());
}

// One run with the point armed at the hit, and its check. With kCountOnly
// the run must go through to its end, which is checked the same way.
void RunOne(const std::vector<Op>& script, KxCrashPointId id, uint32_t hit, const Loss& loss, bool reopenCrashes,
            bool verbose, Figures* pFigures)
{
    const bool whole = hit == kCountOnly && !loss.RandomInstant;
    std::string label = whole ? std::string("none") : std::string(CKxCrashPoint::Name(id)) + ":" + std::to_string(hit);
    if (loss.RandomInstant)
        label = "instant " + std::to_string(loss.DelayUs) + " us into step " + std::to_string(loss.Step);
    if (loss.PowerLoss)
        label += loss.Seed == 0 ? " with a power loss" : " with a power loss of seed " + std::to_string(loss.Seed);
    TempDir root;
    std::string path = root / "Store";
    std::string logPath = root / "run.log";
    ::setenv("RPSTORE_LOG_FILE", logPath.c_str(), 1);
    if (!whole && !loss.RandomInstant)
        ++pFigures->Armed;
    RunReport report = RunChild(script, path, id, hit, loss);
    int problemsBefore = pFigures->Problems;
    auto problem = [&](const std::string& text) {
        ++pFigures->Problems;
        std::fprintf(stderr, "crash point %s: %s\n", label.c_str(), text.c_str());
    };
    if (report.Failed) {
        problem("the workload saw a failure at step " + std::to_string(report.Acked));
    } else if (whole) {
        if (report.ExitCode != 0 || !report.Ended || report.Acked != script.size())
            problem("the whole run did not end cleanly (status " + std::to_string(report.ExitCode) + ")");
    } else if (report.ExitCode == 0 && report.Ended) {
        if (hit == 1 && !loss.RandomInstant)
            problem("never reached");
        else
            ++pFigures->NotReached;
    } else if (report.ExitCode != CKxCrashPoint::EXIT_CODE) {
        problem("the workload ended with status " + std::to_string(report.ExitCode) + " after step " +
                std::to_string(report.Acked));
    } else if (loss.RandomInstant) {
        ++pFigures->InstantsHit;
    } else {
        ++pFigures->Hit;
    }
    if (pFigures->Problems == problemsBefore) {
        ModelState before;
        for (size_t i = 0; i < report.Acked; ++i)
            Apply(&before, script[i]);
        ModelState after = before;
        const Op* pInFlight = nullptr;
        if (report.Acked < script.size()) {
            pInFlight = &script[report.Acked];
            Apply(&after, *pInFlight);
        }
        const bool create = report.Acked == 0;
        std::string where = std::string("ended in step ") + std::to_string(report.Acked) + ", " +
                            (pInFlight ? KindName(pInFlight->Kind) : "none");
        if (verbose)
            std::printf("crash point %s: %s\n", label.c_str(), where.c_str());
        // Crashes in the middle of opening the crashed store, each point in
        // turn on a copy of it; the open acknowledged nothing, so the check
        // expects what it expects of the first crash.
        for (int second = 0; reopenCrashes && second < KXCP_COUNT; ++second) {
            KxCrashPointId secondId = static_cast<KxCrashPointId>(second);
            std::string copy = root / "Copy";
            std::error_code error;
            std::filesystem::remove_all(copy, error);
            std::filesystem::copy(path, copy, std::filesystem::copy_options::recursive, error);
            if (error) {
                problem("the crashed store could not be copied: " + error.message());
                break;
            }
            int exitCode = ReopenWithPoint(copy, secondId, create, loss);
            if (exitCode == 0)
                continue;  // the open never passed the point
            if (exitCode != CKxCrashPoint::EXIT_CODE) {
                problem(std::string("opening the crashed store with ") + CKxCrashPoint::Name(secondId) +
                        " armed failed (status " + std::to_string(exitCode) + ", " + where + ")");
                continue;
            }
            ++pFigures->ReopenCrashes;
            ChildProcess checker([&](ChildProcess&) { return Check(copy, before, after, pInFlight, create); });
            if (!ChildProcess::ExitedCleanly(checker.Wait()))
                problem(std::string("after a second crash at ") + CKxCrashPoint::Name(secondId) +
                        " while opening, the store failed its checks (" + where + ")");
        }
        // RPSTORE_KEEP_CRASHED names a directory that receives a copy of the
        // crashed store of each run that fails, for a look at what the crash
        // left.
        const char* keep = std::getenv("RPSTORE_KEEP_CRASHED");
        std::string kept = root / "Kept";
        if (keep != nullptr && *keep != '\0') {
            std::error_code error;
            std::filesystem::copy(path, kept, std::filesystem::copy_options::recursive, error);
        }
        ChildProcess checker([&](ChildProcess&) { return Check(path, before, after, pInFlight, create); });
        if (!ChildProcess::ExitedCleanly(checker.Wait())) {
            problem("the reopened store failed its checks (" + where + ")");
            if (keep != nullptr && *keep != '\0') {
                std::error_code error;
                std::string target = std::string(keep) + "/" + std::to_string(pFigures->Problems);
                std::filesystem::copy(kept, target, std::filesystem::copy_options::recursive, error);
                std::fprintf(stderr, "the crashed store is kept in %s\n", target.c_str());
            }
        }
    }
    if (pFigures->Problems != problemsBefore) {
        std::string log = ReadFile(logPath);
        size_t from = log.size() > 6000 ? log.size() - 6000 : 0;
        std::fprintf(stderr, "end of the run's log:\n%s\n", log.substr(from).c_str());
    }
}

// `count` hit numbers from 1 to `passes`, spread evenly.
std::vector<uint32_t> SpreadHits(uint64_t passes, uint32_t count)
{
    std::set<uint32_t> hits;
    hits.insert(1);
    for (uint32_t i = 1; i < count && passes > 1; ++i)
        hits.insert(static_cast<uint32_t>(1 + (passes - 1) * i / (count - 1)));
    return std::vector<uint32_t>(hits.begin(), hits.end());
}

}  // namespace

bool ToolVerifies(const std::string& path, const std::string& vmId, std::string* pOutput)
{
#ifdef RPSTORE_TOOL_PATH
    return rpstest::ToolVerifies(RPSTORE_TOOL_PATH, path, vmId, pOutput);
#else
    // Every crashed store is checked with the tool too: without it the
    // check is incomplete, and says so.
    (void)path;
    (void)vmId;
    *pOutput = "the crash harness was built without the rpstore tool (RPSTORE_BUILD_TOOLS=OFF)";
    return false;
#endif
}

int RunCrashPoints(const CrashPointOptions& options)
{
    if (!CKxCrashPoint::Compiled()) {
        std::fprintf(stderr, "the library was built without crash points (RPSTORE_CRASH_POINTS)\n");
        std::printf("crash points armed: 0, hit: 0, problems found: 1\n");
        return 1;
    }
    ScopedConfig config(kConfig);
    std::vector<Op> script = BuildScript(options.Seed);
    Figures figures;
    // The whole workload once, nothing armed: its end state is what the
    // model says.
    RunOne(script, static_cast<KxCrashPointId>(0), kCountOnly, Loss(), false, options.Verbose, &figures);
    for (int i = 0; i < KXCP_COUNT; ++i) {
        KxCrashPointId id = static_cast<KxCrashPointId>(i);
        if (!options.Only.empty() && std::string(CKxCrashPoint::Name(id)).find(options.Only) == std::string::npos)
            continue;
        std::vector<uint32_t> hits = {1};
        if (options.Hits > 1) {
            // A whole run that only counts the point's passes.
            TempDir root;
            std::string logPath = root / "run.log";
            ::setenv("RPSTORE_LOG_FILE", logPath.c_str(), 1);
            RunReport census = RunChild(script, root / "Store", id, kCountOnly, Loss());
            if (census.Failed || !census.Ended || census.ExitCode != 0) {
                ++figures.Problems;
                std::fprintf(stderr, "crash point %s: the counting run failed at step %zu\n", CKxCrashPoint::Name(id),
                             census.Acked);
            }
            hits = SpreadHits(census.Passes, options.Hits);
        }
        for (uint32_t hit : hits) {
            RunOne(script, id, hit, Loss(), options.ReopenCrashes, options.Verbose, &figures);
            Loss loss;
            loss.PowerLoss = true;
            if (options.PowerLoss)
                RunOne(script, id, hit, loss, options.ReopenCrashes, options.Verbose, &figures);
            for (uint32_t i = 0; i < options.PowerLossSeeds; ++i) {
                loss.Seed = options.Seed * 1000003 + static_cast<uint64_t>(i) * 7919 + static_cast<uint64_t>(id) * 131 + hit;
                RunOne(script, id, hit, loss, options.ReopenCrashes, options.Verbose, &figures);
            }
        }
    }
    // Power losses at random instants: the step and the delay from the seed.
    std::mt19937_64 random(options.Seed ^ 0x9e3779b97f4a7c15ull);
    for (uint32_t i = 0; i < options.RandomInstants; ++i) {
        Loss loss;
        loss.PowerLoss = true;
        loss.RandomInstant = true;
        loss.Step = 1 + random() % (script.size() - 1);
        loss.DelayUs = static_cast<uint32_t>(random() % 3000);
        loss.Seed = i % 2 == 0 ? 0 : 1 + random();
        ++figures.Instants;
        RunOne(script, static_cast<KxCrashPointId>(0), kCountOnly, loss, options.ReopenCrashes, options.Verbose,
               &figures);
    }
    std::printf("crash points armed: %llu, hit: %llu, not reached at a later hit: %llu, second crashes while "
                "reopening: %llu, power losses at random instants: %llu (%llu before the end), problems found: %d\n",
                static_cast<unsigned long long>(figures.Armed), static_cast<unsigned long long>(figures.Hit),
                static_cast<unsigned long long>(figures.NotReached),
                static_cast<unsigned long long>(figures.ReopenCrashes),
                static_cast<unsigned long long>(figures.Instants), static_cast<unsigned long long>(figures.InstantsHit),
                figures.Problems);
    return figures.Problems;
}
