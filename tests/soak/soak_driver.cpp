// The soak: many VM stores of one store, opened through the store manager as
// the replication service opens them, worked on concurrently for a given
// time by
//   - one writer per VM store: seeded random writes, no-ops, RP cuts (some
//     consistent, some snapped) and checkpoints;
//   - the store's administration thread, which checkpoints every VM store
//     each pass (a one-second checkpoint interval is configured);
//   - background merging on every other VM store, with merge rules small
//     enough and RP times old enough that merges run all the time;
//   - one maintenance thread per VM store: snap-list updates, snap
//     deletions, prunes of old RPs and VM configurations;
//   - change readers: change bitmaps, extent data, point-in-time reads and
//     change streams (parallel, or in journal order where configured);
//   - the store's space administration, made to find the free space short
//     now and then, pruning the oldest RPs across the VM stores.
// A model of every VM store (the writes above the kept history, each sector's
// data derived from the VM, the sequence number and the sector, and the RP
// boundaries with their flags) answers what every read must return. The
// maintenance thread stops merging and RP cuts of its VM store for each of
// its steps, so that the outcome of a snap-list update, deletion or prune is
// known exactly; merges happen in between and the chain is then checked to
// be what merging may make of the model's chain. At the end every VM store
// is closed and reopened, and every surviving RP of every disk is read back
// and compared byte for byte with the model.
//
// Growth: after a warm-up the resident memory, the threads and the open
// descriptors of the process are sampled; the late samples must stay within
// a generous bound of the mid-run ones, and after the last shutdown no
// thread or descriptor of the library may be left.
//
//   soak_driver [--seconds N] [--vms N] [--disk-mib N] [--cache-mib N]
//               [--readers N] [--seed S] [--dir PATH]
// Prints figures; the last line is "VM-hours soaked: <h>, problems found:
// <n>". Exits 1 when a problem was found.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "ZOZ/RpStore/RpStore.h"
#include "ZOZ/RpStore/RpStoreManager.h"
#include "ZOZ/RpStore/Status.h"
#include "ZOZ/RpStore/VmRpStore.h"
#include "support/ReaderFixture.h"
#include "support/RetentionFixture.h"
#include "support/TestSupport.h"
#include "support/VmStoreFixture.h"

using namespace rpstest;

namespace {

const uint32_t kSector = 512;
const uint8_t kFill = 0xEE;
const int kExtentSize = 64 * 1024;
// RP times start this far in the past and advance by kTimeStep per cut, so
// that on merging VM stores every RP is older than the levels' ages.
const uint64_t kTimeBack = 3000000;
const uint64_t kTimeStep = 5;
// The maintenance thread prunes a VM store that has more than twice this
// many RPs (and others at random), keeping 2 to half this many.
const size_t kKeepRps = 16;
// Reads of one whole disk image are done in pieces of this size.
const uint32_t kReadChunk = 256 * 1024;

struct Options {
    uint64_t Seconds = 60;
    size_t Vms = 16;
    uint64_t DiskMib = 4;
    uint64_t CacheMib = 64;
    size_t Readers = 4;
    uint64_t Seed = 1;
    std::string Dir;
};

// ---- Problems ----------------------------------------------------------------

std::atomic<int> g_Problems{0};
std::mutex g_PrintMutex;

void Problem(const std::string& text)
{
    int n = ++g_Problems;
    std::lock_guard<std::mutex> lock(g_PrintMutex);
    if (n <= 100)
        std::fprintf(stderr, "problem: %s\n", text.c_str());
    else if (n == 101)
        std::fprintf(stderr, "problem: (further problems are counted, not shown)\n");
}

uint32_t CodeOf(const CLmError& error) { return Code(error); }

std::string Num(uint64_t n) { return std::to_string(n); }

// ---- Sector data -------------------------------------------------------------

uint64_t Mix(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// The data a write with this sequence number puts into this sector of a
// disk of this VM: the model keeps no data, only where it came from.
void FillSector(uint8_t* p, uint32_t vm, uint32_t disk, uint64_t seq, uint64_t sector)
{
    uint64_t s = Mix((static_cast<uint64_t>(vm) << 40) ^ (static_cast<uint64_t>(disk) << 36) ^ Mix(seq) ^
                     (sector * 0x100000001B3ull));
    for (uint32_t i = 0; i < kSector / 8; ++i) {
        s = Mix(s);
        std::memcpy(p + 8 * i, &s, 8);
    }
}

bool SectorIs(const uint8_t* p, uint32_t vm, uint32_t disk, uint64_t seq, uint64_t sector)
{
    uint8_t expected[kSector];
    if (seq == 0)
        std::memset(expected, kFill, kSector);
    else
        FillSector(expected, vm, disk, seq, sector);
    return std::memcmp(p, expected, kSector) == 0;
}

// ---- The model of one VM store ---------------------------------------------------

struct WriteRec {
    uint64_t Seq = 0;
    uint32_t First = 0;  // first sector
    uint32_t Count = 0;  // sectors
    uint32_t Disk = 0;
};

struct Boundary {
    bool Consistent = false;
    bool Snap = false;
    uint32_t Cuts = 1;  // the RP cuts it stands for: more once merged RPs took others in
};

// The most RP cuts one RP of a level may stand for under the merge rules of
// the merging VM stores: level 1 takes level-0 RPs until their intervals add
// up to 15 seconds, level 2 takes level-1 RPs until 60 seconds, and every
// cut covers kTimeStep seconds (the first one 60, which closes its group at
// once). A group closes below its target plus the last RP's interval.
const uint32_t kMaxCutsPerLevel[3] = {1, 3, 14};

// One RP of the store's chain as seen from outside.
struct ChainEntry {
    uint64_t Seq = 0;
    bool Snap = false;
    bool Consistent = false;
    uint32_t Level = 0;
};

struct Counts {
    std::atomic<uint64_t> Writes{0}, WriteBytes{0}, Cuts{0}, Checkpoints{0}, Noops{0};
    std::atomic<uint64_t> Bitmaps{0}, ExtentReads{0}, PitReads{0}, Streams{0}, SequentialStreams{0};
    std::atomic<uint64_t> SnapLists{0}, SnapDeletes{0}, Prunes{0}, BusyRefusals{0}, Configs{0};
    std::atomic<uint64_t> SpaceRounds{0}, SpacePruned{0};
    std::atomic<uint64_t> MergedSeen{0}, ChainChecks{0}, RpsVerified{0}, SectorsCompared{0};
};
Counts g_Counts;

struct Vm {
    uint32_t Index = 0;
    std::string Id;
    std::vector<std::string> Disks;
    bool Merging = false;
    bool Sequential = false;
    boost::shared_ptr<CVmRpStore> pStore;
    std::atomic<bool> Failed{false};

    // The model; the writer appends, the maintenance thread drops.
    std::mutex Mutex;
    std::deque<WriteRec> Writes;           // guarded by Mutex; ascending Seq, all above HistoryStart
    std::map<uint64_t, Boundary> Chain;    // guarded by Mutex; RP boundaries the store must still know
    uint64_t HistoryStart = 0;             // guarded by Mutex; the writes up to it are gone
    uint64_t LastSeq = 0;                  // guarded by Mutex; the last accepted sequence number
    std::vector<bool> DiskWritten;         // guarded by Mutex

    // Held by the writer around every RP cut and by the maintenance thread
    // for its steps: no RP enters the chain while a step runs.
    std::mutex CutGate;
    // Held by the maintenance thread from the start of a deletion to the
    // model's update; a reader that gets it knows the model's HistoryStart
    // is the store's.
    std::mutex Maintenance;

    std::set<uint64_t> MergedSeqs;  // guarded by Mutex: the merged RPs counted so far
};

void Fail(Vm* pVm, const std::string& text)
{
    Problem("VM " + Num(pVm->Index) + ": " + text);
    pVm->Failed.store(true);
}

// The writes of (low, high] of the model, copied under its mutex.
std::vector<WriteRec> WritesIn(Vm* pVm, uint64_t low, uint64_t high)
{
    std::lock_guard<std::mutex> lock(pVm->Mutex);
    std::vector<WriteRec> out;
    auto it = std::upper_bound(pVm->Writes.begin(), pVm->Writes.end(), low,
                               [](uint64_t seq, const WriteRec& w) { return seq < w.Seq; });
    for (; it != pVm->Writes.end() && it->Seq <= high; ++it)
        out.push_back(*it);
    return out;
}

// For one disk: the newest write's SeqNum per sector among the writes given
// (0 where none wrote).
std::vector<uint64_t> NewestPerSector(const std::vector<WriteRec>& writes, uint32_t disk, uint64_t sectors)
{
    std::vector<uint64_t> newest(sectors, 0);
    for (const WriteRec& w : writes) {
        if (w.Disk != disk)
            continue;
        for (uint32_t i = 0; i < w.Count && w.First + i < sectors; ++i)
            newest[w.First + i] = w.Seq;
    }
    return newest;
}

// ---- Chain checks -----------------------------------------------------------------

bool GetChain(Vm* pVm, std::vector<ChainEntry>* pChain)
{
    std::list<CVmRpStore::RP> list;
    CStatus status = pVm->pStore->GetRpList(&list);
    if (!status.Ok()) {
        Fail(pVm, "RP list failed: " + status.ToStr());
        return false;
    }
    pChain->clear();
    for (const auto& rp : list) {
        ChainEntry entry;
        entry.Seq = rp.SeqNum;
        entry.Snap = rp.IsSnap;
        entry.Consistent = rp.IsConsistent;
        boost::shared_ptr<CRecoveryPoint> pRp = pVm->pStore->GetRp(rp.SeqNum);
        entry.Level = pRp ? pRp->GetLevel() : 0;
        pChain->push_back(entry);
    }
    return true;
}

std::string ChainText(const std::vector<ChainEntry>& chain)
{
    std::string text = "[";
    for (const ChainEntry& e : chain)
        text += " " + Num(e.Seq) + (e.Snap ? "s" : "") + (e.Consistent ? "c" : "") + "/" + Num(e.Level);
    return text + " ]";
}

// Compares the chain with the model, allowing what merging may have done
// since the last check: RP boundaries that are neither consistent nor the
// newest may be gone into a merged RP (on a higher level) that ends at a
// later boundary. The boundaries merged away are forgotten by the model.
// Called with merging and cuts stopped.
bool CheckChainAgainstModel(Vm* pVm, const std::vector<ChainEntry>& chain, const char* when)
{
    ++g_Counts.ChainChecks;
    std::lock_guard<std::mutex> lock(pVm->Mutex);
    std::string why;
    for (size_t i = 1; i < chain.size() && why.empty(); ++i) {
        if (chain[i].Seq <= chain[i - 1].Seq)
            why = "RPs out of order";
        else if (chain[i].Level > chain[i - 1].Level)
            why = "an RP of a higher level after one of a lower level";
    }
    std::map<uint64_t, const ChainEntry*> actual;
    for (const ChainEntry& e : chain)
        actual[e.Seq] = &e;
    for (const ChainEntry& e : chain) {
        if (!why.empty())
            break;
        auto it = pVm->Chain.find(e.Seq);
        if (it == pVm->Chain.end()) {
            why = "RP " + Num(e.Seq) + " is no RP the model knows";
            break;
        }
        if (e.Consistent != it->second.Consistent)
            why = "RP " + Num(e.Seq) + " has the wrong consistent flag";
        else if (e.Level > 0 && e.Snap)
            why = "merged RP " + Num(e.Seq) + " is a snap point";
        else if (e.Level == 0 && e.Snap != it->second.Snap)
            why = "RP " + Num(e.Seq) + " has the wrong snap flag";
    }
    std::vector<uint64_t> merged;
    std::map<uint64_t, uint32_t> cuts;  // the cuts each RP of the chain stands for now
    if (why.empty()) {
        uint64_t newest = pVm->Chain.empty() ? 0 : pVm->Chain.rbegin()->first;
        for (const auto& entry : pVm->Chain) {
            if (actual.count(entry.first) != 0) {
                cuts[entry.first] += entry.second.Cuts;
                continue;
            }
            auto next = actual.upper_bound(entry.first);
            if (!pVm->Merging)
                why = "RP " + Num(entry.first) + " is gone without merging";
            else if (entry.second.Consistent)
                why = "consistent RP " + Num(entry.first) + " is gone";
            else if (entry.first == newest)
                why = "the newest RP " + Num(entry.first) + " is gone";
            else if (next == actual.end() || next->second->Level == 0)
                why = "RP " + Num(entry.first) + " is gone but no merged RP covers it";
            if (!why.empty())
                break;
            merged.push_back(entry.first);
            cuts[next->first] += entry.second.Cuts;
        }
    }
    for (const ChainEntry& e : chain) {
        if (!why.empty())
            break;
        if (!pVm->Merging && e.Level != 0)
            why = "RP " + Num(e.Seq) + " is on level " + Num(e.Level) + " without merging";
        else if (e.Level >= 3 || cuts[e.Seq] > kMaxCutsPerLevel[e.Level])
            why = "RP " + Num(e.Seq) + " on level " + Num(e.Level) + " stands for " + Num(cuts[e.Seq]) +
                  " cuts, more than the merge rules allow";
    }
    if (!why.empty()) {
        std::string model = "[";
        for (const auto& entry : pVm->Chain)
            model += " " + Num(entry.first) + (entry.second.Snap ? "s" : "") + (entry.second.Consistent ? "c" : "");
        Fail(pVm, std::string(when) + ": " + why + "; chain " + ChainText(chain) + " model " + model + " ]");
        return false;
    }
    for (uint64_t seq : merged)
        pVm->Chain.erase(seq);
    for (const auto& entry : cuts)
        pVm->Chain[entry.first].Cuts = entry.second;
    if (!chain.empty())
        pVm->MergedSeqs.erase(pVm->MergedSeqs.begin(), pVm->MergedSeqs.lower_bound(chain.front().Seq));
    for (const ChainEntry& e : chain) {
        if (e.Level > 0) {
            pVm->Chain[e.Seq].Snap = false;
            if (pVm->MergedSeqs.insert(e.Seq).second)
                ++g_Counts.MergedSeen;
        }
    }
    return true;
}

// Stops merging and waits until no merge is scheduled or running; a merge
// that was scheduled before still runs once.
bool StopMerging(Vm* pVm)
{
    if (!pVm->Merging)
        return true;
    CLmError error = pVm->pStore->enableRPMerging(false);
    if (error.IsError()) {
        Fail(pVm, "switching merging off failed: " + Num(CodeOf(error)));
        return false;
    }
    if (!WaitFor([&] { return !pVm->pStore->isMergeRunning(); }, 600000)) {
        Fail(pVm, "a merge did not end within ten minutes of switching merging off");
        return false;
    }
    return true;
}

bool StartMerging(Vm* pVm)
{
    if (!pVm->Merging)
        return true;
    CLmError error = pVm->pStore->enableRPMerging(true);
    if (error.IsError()) {
        Fail(pVm, "switching merging on failed: " + Num(CodeOf(error)));
        return false;
    }
    return true;
}

// ---- What the maintenance calls do to a chain ------------------------------------

struct Predicted {
    std::vector<ChainEntry> Chain;
    uint64_t LastDeleted = 0;
    std::vector<uint64_t> Unsnapped;

    void DeleteOldest()
    {
        LastDeleted = Chain.front().Seq;
        Chain.erase(Chain.begin());
    }
    void DeleteChain()
    {
        for (;;) {
            bool more = Chain.size() > 1 && !Chain[1].Snap;
            DeleteOldest();
            if (!more)
                return;
        }
    }
    void Unsnap(uint64_t seq)
    {
        for (ChainEntry& e : Chain) {
            if (e.Seq == seq && e.Snap) {
                e.Snap = false;
                Unsnapped.push_back(seq);
            }
        }
    }
    void SetSnapList(const std::list<uint64_t>& list)
    {
        if (list.empty()) {
            while (!Chain.empty())
                DeleteChain();
            return;
        }
        uint64_t first = *std::min_element(list.begin(), list.end());
        while (!Chain.empty() && Chain.front().Seq < first)
            DeleteOldest();
        std::set<uint64_t> wanted(list.begin(), list.end());
        std::vector<uint64_t> snaps;
        for (const ChainEntry& e : Chain) {
            if (e.Snap && wanted.count(e.Seq) == 0)
                snaps.push_back(e.Seq);
        }
        for (uint64_t seq : snaps)
            Unsnap(seq);
    }
    void SnapDeleted(uint64_t seq, bool through)
    {
        if (!through) {
            const ChainEntry* pOldestSnap = nullptr;
            bool found = false;
            for (const ChainEntry& e : Chain) {
                if (!e.Snap)
                    continue;
                if (pOldestSnap == nullptr)
                    pOldestSnap = &e;
                if (e.Seq == seq)
                    found = true;
            }
            if (!found)
                return;
            if (pOldestSnap->Seq != seq) {
                Unsnap(seq);
                return;
            }
        }
        while (!Chain.empty() && seq >= Chain.front().Seq)
            DeleteChain();
    }
    void Prune(uint64_t seq)
    {
        while (!Chain.empty() && Chain.front().Seq <= seq)
            DeleteOldest();
    }
};

// Takes over the outcome of a maintenance call into the model.
void ApplyToModel(Vm* pVm, const Predicted& predicted)
{
    std::lock_guard<std::mutex> lock(pVm->Mutex);
    for (uint64_t seq : predicted.Unsnapped)
        pVm->Chain[seq].Snap = false;
    if (predicted.LastDeleted == 0)
        return;
    pVm->Chain.erase(pVm->Chain.begin(), pVm->Chain.upper_bound(predicted.LastDeleted));
    pVm->HistoryStart = std::max(pVm->HistoryStart, predicted.LastDeleted);
    while (!pVm->Writes.empty() && pVm->Writes.front().Seq <= pVm->HistoryStart)
        pVm->Writes.pop_front();
}

bool SameChain(const std::vector<ChainEntry>& a, const std::vector<ChainEntry>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].Seq != b[i].Seq || a[i].Snap != b[i].Snap || a[i].Consistent != b[i].Consistent)
            return false;
    }
    return true;
}

// ---- Writer ---------------------------------------------------------------------

std::atomic<bool> g_Stop{false};
std::mutex g_StopMutex;
std::condition_variable g_StopCv;

// Paces a loop: returns after `ms` or at once when the soak is being stopped;
// false when it is.
bool Pause(uint32_t ms)
{
    std::unique_lock<std::mutex> lock(g_StopMutex);
    g_StopCv.wait_for(lock, std::chrono::milliseconds(ms), [] { return g_Stop.load(); });
    return !g_Stop.load();
}

void RunWriter(Vm* pVm, uint64_t seed, uint64_t diskSectors)
{
    std::mt19937_64 random(seed);
    CVmRpStore* pStore = pVm->pStore.get();
    uint64_t time = static_cast<uint64_t>(std::time(nullptr)) - kTimeBack;
    std::vector<uint8_t> data;
    while (!g_Stop.load() && !pVm->Failed.load()) {
        uint64_t pick = random() % 1000;
        if (pick < 60) {
            bool consistent = random() % 4 == 0;
            bool snapped = random() % 5 == 0;
            std::lock_guard<std::mutex> gate(pVm->CutGate);
            uint64_t seq;
            {
                std::lock_guard<std::mutex> lock(pVm->Mutex);
                seq = ++pVm->LastSeq;
            }
            time += kTimeStep;
            CLmError error = pStore->createRP(seq, static_cast<int64_t>(time), consistent, snapped);
            if (error.IsError()) {
                Fail(pVm, "cut at " + Num(seq) + " failed: " + Num(CodeOf(error)));
                return;
            }
            std::lock_guard<std::mutex> lock(pVm->Mutex);
            Boundary& boundary = pVm->Chain[seq];
            boundary.Consistent = consistent;
            boundary.Snap = snapped;
            ++g_Counts.Cuts;
        } else if (pick < 75) {
            CStatus status = pStore->Checkpoint(true);
            if (!status.Ok()) {
                Fail(pVm, "checkpoint failed: " + status.ToStr());
                return;
            }
            ++g_Counts.Checkpoints;
        } else if (pick < 80) {
            uint64_t seq1, seq2;
            {
                std::lock_guard<std::mutex> lock(pVm->Mutex);
                seq1 = pVm->LastSeq + 1;
                seq2 = pVm->LastSeq + 1 + random() % 5;
                pVm->LastSeq = seq2;
            }
            CLmError error = pStore->noop(seq2, seq1);
            if (error.IsError()) {
                Fail(pVm, "no-op to " + Num(seq2) + " failed: " + Num(CodeOf(error)));
                return;
            }
            ++g_Counts.Noops;
        } else {
            WriteRec w;
            w.Disk = static_cast<uint32_t>(random() % pVm->Disks.size());
            w.Count = random() % 10 == 0 ? 1 + static_cast<uint32_t>(random() % 256)
                                         : 1 + static_cast<uint32_t>(random() % 16);
            w.Count = static_cast<uint32_t>(std::min<uint64_t>(w.Count, diskSectors));
            w.First = static_cast<uint32_t>(random() % (diskSectors - w.Count + 1));
            {
                // The model knows the write before the store takes it: a
                // reader that sees it in an RP finds it in the model.
                std::lock_guard<std::mutex> lock(pVm->Mutex);
                w.Seq = ++pVm->LastSeq;
                pVm->Writes.push_back(w);
                pVm->DiskWritten[w.Disk] = true;
            }
            data.resize(static_cast<size_t>(w.Count) * kSector);
            for (uint32_t i = 0; i < w.Count; ++i)
                FillSector(&data[static_cast<size_t>(i) * kSector], pVm->Index, w.Disk, w.Seq, w.First + i);
            CLmError error = pStore->write(pVm->Disks[w.Disk], w.Seq, static_cast<uint64_t>(w.First) * kSector,
                                           static_cast<uint32_t>(data.size()), data.data());
            if (error.IsError()) {
                Fail(pVm, "write " + Num(w.Seq) + " failed: " + Num(CodeOf(error)));
                return;
            }
            ++g_Counts.Writes;
            g_Counts.WriteBytes += data.size();
        }
    }
}

// ---- Maintenance -----------------------------------------------------------------

// One maintenance step with merging and cuts stopped: check the chain, then
// maybe one call whose outcome is predicted from the chain and checked.
void MaintenanceStep(Vm* pVm, std::mt19937_64& random, std::map<uint64_t, std::vector<uint8_t>>* pConfigs,
                     uint64_t* pLastConfigSeq)
{
    std::lock_guard<std::mutex> gate(pVm->CutGate);
    if (!StopMerging(pVm))
        return;
    std::vector<ChainEntry> chain;
    if (!GetChain(pVm, &chain) || !CheckChainAgainstModel(pVm, chain, "before a maintenance step")) {
        StartMerging(pVm);
        return;
    }

    Predicted predicted;
    predicted.Chain = chain;
    std::string what;
    uint32_t code = 0;
    bool mayBeBusy = true;
    uint32_t expectedCode = RPS_OK;
    {
        std::lock_guard<std::mutex> maintenance(pVm->Maintenance);
        uint64_t pick = random() % 100;
        if (chain.size() > 2 * kKeepRps || (pick < 25 && chain.size() > 2)) {
            // Prune the oldest RPs, keeping a few; now and then the newest,
            // which pruning refuses.
            uint64_t seq;
            if (random() % 10 == 0) {
                seq = chain.back().Seq;
                expectedCode = RPS_INVALID;
            } else {
                size_t keep = 2 + random() % (kKeepRps / 2);
                size_t index = chain.size() > keep ? chain.size() - keep - 1 : 0;
                seq = chain[index].Seq;
                predicted.Prune(seq);
            }
            what = "prune to " + Num(seq);
            code = CodeOf(pVm->pStore->pruneChanges(seq));
            if (code == RPS_OK || code == expectedCode) {
                ++g_Counts.Prunes;
                if (expectedCode == RPS_OK)
                    pConfigs->erase(pConfigs->begin(), pConfigs->upper_bound(seq));
            }
        } else if (pick < 45 && !chain.empty()) {
            // A snap list: the snap points kept from a chosen RP on, some
            // dropped; rarely empty.
            std::list<uint64_t> list;
            if (random() % 20 != 0) {
                size_t from = random() % chain.size();
                list.push_back(chain[from].Seq);
                for (size_t i = from + 1; i < chain.size(); ++i) {
                    if (chain[i].Snap && random() % 3 != 0)
                        list.push_back(chain[i].Seq);
                }
            }
            predicted.SetSnapList(list);
            what = "snap list of " + Num(list.size()) + (list.empty() ? "" : " from " + Num(list.front()));
            code = CodeOf(pVm->pStore->setSnapList(list));
            if (code == RPS_OK)
                ++g_Counts.SnapLists;
        } else if (pick < 60 && !chain.empty()) {
            // A snapshot goes away: mostly a snap point, sometimes any RP,
            // sometimes with everything up to the next snap point.
            std::vector<uint64_t> snaps;
            for (const ChainEntry& e : chain) {
                if (e.Snap)
                    snaps.push_back(e.Seq);
            }
            uint64_t seq = !snaps.empty() && random() % 4 != 0 ? snaps[random() % snaps.size()]
                                                               : chain[random() % chain.size()].Seq;
            bool through = random() % 4 == 0;
            predicted.SnapDeleted(seq, through);
            what = std::string("snap deletion of ") + Num(seq) + (through ? " through" : "");
            code = CodeOf(pVm->pStore->snapDeleted(seq, through));
            if (code == RPS_OK)
                ++g_Counts.SnapDeletes;
        } else {
            mayBeBusy = false;
            uint64_t lastSeq;
            {
                std::lock_guard<std::mutex> lock(pVm->Mutex);
                lastSeq = pVm->LastSeq;
            }
            // A VM configuration at a new sequence number, then a few
            // lookups against what is kept.
            if (lastSeq > *pLastConfigSeq) {
                std::vector<uint8_t> blob(1 + random() % 600);
                for (uint8_t& b : blob)
                    b = static_cast<uint8_t>(random());
                CLmError error = pVm->pStore->addVmConfig(lastSeq, static_cast<uint32_t>(blob.size()), blob.data());
                if (error.IsError()) {
                    Fail(pVm, "storing a VM configuration at " + Num(lastSeq) + " failed: " + Num(CodeOf(error)));
                } else {
                    (*pConfigs)[lastSeq] = blob;
                    *pLastConfigSeq = lastSeq;
                    ++g_Counts.Configs;
                }
            }
            for (int i = 0; i < 3 && !pVm->Failed.load(); ++i) {
                uint64_t seq = random() % (lastSeq + 2);
                std::vector<char> config;
                uint32_t got = CodeOf(pVm->pStore->getVmConfig(seq, &config));
                auto it = pConfigs->upper_bound(seq);
                if (it == pConfigs->begin()) {
                    if (got != RPS_NO_MORE)
                        Fail(pVm, "VM configuration at " + Num(seq) + ": none kept, lookup gave " + Num(got));
                    continue;
                }
                --it;
                if (got != RPS_OK || config.size() != it->second.size() ||
                    std::memcmp(config.data(), it->second.data(), config.size()) != 0)
                    Fail(pVm, "VM configuration at " + Num(seq) + " differs from the one stored at " +
                                  Num(it->first) + " (lookup gave " + Num(got) + ")");
            }
        }
        if (!what.empty()) {
            if (code == RPS_BUSY && mayBeBusy) {
                // A change reader was open: nothing may have changed.
                ++g_Counts.BusyRefusals;
                predicted.Chain = chain;
                predicted.LastDeleted = 0;
                predicted.Unsnapped.clear();
            } else if (code != expectedCode) {
                Fail(pVm, what + " gave " + Num(code) + ", expected " + Num(expectedCode));
            } else {
                ApplyToModel(pVm, predicted);
            }
            if (!pVm->Failed.load()) {
                std::vector<ChainEntry> after;
                if (GetChain(pVm, &after) && !SameChain(after, predicted.Chain))
                    Fail(pVm, what + ": chain " + ChainText(after) + ", expected " + ChainText(predicted.Chain) +
                                  " from " + ChainText(chain));
            }
        }
    }
    StartMerging(pVm);
}

void RunMaintenance(Vm* pVm, uint64_t seed)
{
    std::mt19937_64 random(seed);
    std::map<uint64_t, std::vector<uint8_t>> configs;
    uint64_t lastConfigSeq = 0;
    while (Pause(100 + static_cast<uint32_t>(random() % 300)) && !pVm->Failed.load())
        MaintenanceStep(pVm, random, &configs, &lastConfigSeq);
}

// ---- Space administration ------------------------------------------------------------

// Now and then the free space of the store's path is made to look short of
// the free margin for the first few queries of a round, and the store
// prunes its VM stores as the replication service asks it to. Each VM
// store's maintenance and RP cuts wait meanwhile; merges go on. Pruning
// removes the oldest RPs only, never the newest: the kept history of each VM
// store then begins where its oldest RP's changes begin.
void RunSpacePruning(std::vector<std::unique_ptr<Vm>>* pVms, CRpStore* pStore, uint64_t seed)
{
    std::mt19937_64 random(seed);
    const uint64_t margin = pStore->GetFreeMargin();
    std::atomic<int64_t> shortQueries{0};
    ScopedSpaceUsageHook hook([&](const CLmString&, uint64_t* pTotal, uint64_t* pFree) {
        *pTotal = margin * 4;
        *pFree = shortQueries.fetch_sub(1) > 0 ? margin - 1 : margin + 1;
        return CLmError();
    });
    while (Pause(1000 + static_cast<uint32_t>(random() % 2000))) {
        std::vector<std::unique_lock<std::mutex>> gates;
        for (auto& pVm : *pVms)
            gates.emplace_back(pVm->CutGate);
        std::vector<std::unique_lock<std::mutex>> maintenance;
        for (auto& pVm : *pVms)
            maintenance.emplace_back(pVm->Maintenance);
        std::list<boost::shared_ptr<CVmRpStore>> stores;
        for (auto& pVm : *pVms) {
            if (!pVm->Failed.load())
                stores.push_back(pVm->pStore);
        }
        // The first query, then one after each RP pruned.
        shortQueries.store(1 + static_cast<int64_t>(random() % 6));
        CStatus status = pStore->PruneVmRpStores(stores);
        shortQueries.store(0);
        if (!status.Ok() && status.GetCode() != RPS_NO_SPACE)
            Problem("space pruning failed: " + status.ToStr());
        ++g_Counts.SpaceRounds;
        for (auto& pVm : *pVms) {
            if (pVm->Failed.load())
                continue;
            boost::shared_ptr<CRecoveryPoint> pOldest = pVm->pStore->GetOldestRp();
            if (!pOldest)
                continue;
            uint64_t start = pOldest->GetPrevSeqNum();
            Predicted predicted;
            {
                std::lock_guard<std::mutex> lock(pVm->Mutex);
                if (start == pVm->HistoryStart)
                    continue;
                if (start < pVm->HistoryStart || pVm->Chain.count(start) == 0) {
                    Fail(pVm.get(), "after space pruning the oldest RP follows " + Num(start) +
                                        ", which is no RP the model kept (history from " +
                                        Num(pVm->HistoryStart) + ")");
                    continue;
                }
                g_Counts.SpacePruned += std::distance(pVm->Chain.begin(), pVm->Chain.upper_bound(start));
            }
            predicted.LastDeleted = start;
            ApplyToModel(pVm.get(), predicted);
        }
    }
}

// ---- Change readers -----------------------------------------------------------------

// A sink that builds the disk images the stream leaves and notes which
// sectors it wrote.
class ImageSink : public CVmRpStore::StreamIface {
public:
    ImageSink(const std::vector<std::string>& disks, uint64_t sectors) : m_Disks(disks), m_Sectors(sectors)
    {
        m_Images.assign(disks.size(), std::vector<uint8_t>(sectors * kSector, kFill));
        m_Touched.assign(disks.size(), std::vector<bool>(sectors, false));
    }
    virtual ~ImageSink() = default;

    CLmError write(const std::string& diskId, uint64_t offset, uint32_t length, const void* data) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        size_t disk = std::find(m_Disks.begin(), m_Disks.end(), diskId) - m_Disks.begin();
        if (disk == m_Disks.size() || offset % kSector != 0 || length % kSector != 0 || length == 0 ||
            offset / kSector + length / kSector > m_Sectors) {
            m_Bad = "a stream write of " + Num(length) + " bytes at " + Num(offset) + " to disk " + diskId;
            return CLmError();
        }
        std::memcpy(&m_Images[disk][offset], data, length);
        for (uint64_t s = offset / kSector; s < (offset + length) / kSector; ++s)
            m_Touched[disk][s] = true;
        return CLmError();
    }
    CLmError extentDone(const std::string&, uint64_t) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        ++m_ExtentsDone;
        return CLmError();
    }

    std::mutex m_Mutex;
    std::vector<std::string> m_Disks;
    uint64_t m_Sectors;
    std::vector<std::vector<uint8_t>> m_Images;
    std::vector<std::vector<bool>> m_Touched;
    std::string m_Bad;
    uint64_t m_ExtentsDone = 0;
};

// One round of reading on one VM store: a range between two of its RPs, its
// change bitmaps, the data of a few changed extents, a point-in-time read,
// and sometimes the whole change stream.
void ReadRound(Vm* pVm, std::mt19937_64& random, uint64_t diskSectors, uint64_t round)
{
    CVmRpStore::CReader reader(pVm->pStore);
    std::list<CVmRpStore::RP> list;
    CLmError error = reader.getRPList(&list);
    if (error.IsError()) {
        Fail(pVm, "reader's RP list failed: " + Num(CodeOf(error)));
        return;
    }
    if (list.size() < 2)
        return;
    std::vector<uint64_t> seqs;
    for (const auto& rp : list)
        seqs.push_back(rp.SeqNum);
    size_t hi = 1 + random() % (seqs.size() - 1);
    size_t lo = random() % hi;
    uint64_t high = seqs[hi];
    uint64_t low = seqs[lo];
    uint64_t startSeq = low + 1;
    // Now and then the range from the oldest RP (bound 0), when the model's
    // kept history is known to be the store's.
    std::unique_lock<std::mutex> maintenance(pVm->Maintenance, std::defer_lock);
    if (random() % 4 == 0 && maintenance.try_lock()) {
        std::lock_guard<std::mutex> lock(pVm->Mutex);
        low = pVm->HistoryStart;
        startSeq = 0;
    }
    std::vector<WriteRec> writes = WritesIn(pVm, low, high);
    std::string range = " of (" + Num(low) + ", " + Num(high) + "]";

    std::list<boost::shared_ptr<CVmRpStore::Bitmap>> bitmaps;
    error = reader.getChangeBitmaps(startSeq, high, kExtentSize, &bitmaps);
    if (error.IsError()) {
        Fail(pVm, "change bitmaps" + range + " failed: " + Num(CodeOf(error)));
        return;
    }
    ++g_Counts.Bitmaps;
    std::vector<std::vector<uint64_t>> newest;
    std::vector<std::vector<bool>> changed;
    for (uint32_t d = 0; d < pVm->Disks.size(); ++d) {
        newest.push_back(NewestPerSector(writes, d, diskSectors));
        std::vector<bool> c(diskSectors);
        for (uint64_t s = 0; s < diskSectors; ++s)
            c[s] = newest[d][s] != 0;
        changed.push_back(c);
    }
    std::vector<bool> seen(pVm->Disks.size(), false);
    for (const auto& pBitmap : bitmaps) {
        size_t d = std::find(pVm->Disks.begin(), pVm->Disks.end(), pBitmap->DiskId) - pVm->Disks.begin();
        if (d == pVm->Disks.size()) {
            Fail(pVm, "change bitmap of an unknown disk " + pBitmap->DiskId);
            return;
        }
        seen[d] = true;
        uint32_t bits = 0;
        std::vector<uint8_t> expected = ExpectedExtentBitmap(changed[d], kExtentSize, &bits);
        const uint8_t* pGot = pBitmap->Buffer.getData();
        if (pBitmap->NumBits != bits || (bits != 0 && std::memcmp(pGot, expected.data(), bits / 8) != 0)) {
            Fail(pVm, "change bitmap" + range + " of disk " + Num(d) + " differs (" + Num(pBitmap->NumBits) +
                          " bits, expected " + Num(bits) + ")");
            return;
        }
    }
    for (uint32_t d = 0; d < pVm->Disks.size(); ++d) {
        if (!seen[d] && std::find(changed[d].begin(), changed[d].end(), true) != changed[d].end()) {
            Fail(pVm, "no change bitmap" + range + " for disk " + Num(d) + ", which changed");
            return;
        }
    }

    // The data of a few extents, changed or not.
    const uint64_t sectorsPerExtent = kExtentSize / kSector;
    const uint64_t extents = (diskSectors + sectorsPerExtent - 1) / sectorsPerExtent;
    for (int i = 0; i < 2; ++i) {
        uint32_t d = static_cast<uint32_t>(random() % pVm->Disks.size());
        if (!seen[d])
            continue;
        uint64_t extent = random() % extents;
        std::list<boost::shared_ptr<CVmRpStore::Block>> blocks;
        error = reader.getExtentData(pVm->Disks[d], startSeq, high, extent, kExtentSize, &blocks);
        if (error.IsError()) {
            Fail(pVm, "extent data" + range + " failed: " + Num(CodeOf(error)));
            return;
        }
        ++g_Counts.ExtentReads;
        std::vector<bool> got(sectorsPerExtent, false);
        for (const auto& pBlock : blocks) {
            uint64_t first = pBlock->Offset / kSector;
            if (pBlock->Offset % kSector != 0 || pBlock->Length % kSector != 0 || first < extent * sectorsPerExtent ||
                first + pBlock->Length / kSector > std::min((extent + 1) * sectorsPerExtent, diskSectors)) {
                Fail(pVm, "extent data" + range + ": a block outside extent " + Num(extent));
                return;
            }
            const uint8_t* p = pBlock->Buffer.getData();
            for (uint64_t s = 0; s < pBlock->Length / kSector; ++s) {
                uint64_t sector = first + s;
                got[sector - extent * sectorsPerExtent] = true;
                if (newest[d][sector] == 0 || !SectorIs(p + s * kSector, pVm->Index, d, newest[d][sector], sector)) {
                    Fail(pVm, "extent data" + range + ": sector " + Num(sector) + " of disk " + Num(d) + " is wrong");
                    return;
                }
            }
        }
        for (uint64_t s = extent * sectorsPerExtent; s < std::min((extent + 1) * sectorsPerExtent, diskSectors); ++s) {
            if (changed[d][s] && !got[s - extent * sectorsPerExtent]) {
                Fail(pVm, "extent data" + range + ": changed sector " + Num(s) + " of disk " + Num(d) + " missing");
                return;
            }
        }
    }

    // A point-in-time read of a random range restricted to the range's RPs:
    // sectors no RP of the range holds keep the caller's fill.
    {
        uint32_t d = static_cast<uint32_t>(random() % pVm->Disks.size());
        uint64_t count = 1 + random() % std::min<uint64_t>(diskSectors, 512);
        uint64_t first = random() % (diskSectors - count + 1);
        std::vector<uint8_t> data(count * kSector, kFill);
        CStatus status = pVm->pStore->Read(high, startSeq, pVm->Disks[d], first * kSector, data.data(),
                                           static_cast<uint32_t>(data.size()));
        bool changedInRange = std::find(changed[d].begin(), changed[d].end(), true) != changed[d].end();
        if (status.GetCode() == RPS_NOT_FOUND && !seen[d] && !changedInRange) {
            // The disk may not have been written yet: the store does not
            // know it.
        } else if (!status.Ok()) {
            Fail(pVm, "point-in-time read" + range + " failed: " + status.ToStr());
            return;
        } else {
            ++g_Counts.PitReads;
            for (uint64_t s = 0; s < count; ++s) {
                if (!SectorIs(&data[s * kSector], pVm->Index, d, newest[d][first + s], first + s)) {
                    Fail(pVm, "point-in-time read" + range + ": sector " + Num(first + s) + " of disk " + Num(d) +
                                  " is wrong");
                    return;
                }
            }
        }
    }

    if (round % 3 != 0)
        return;
    // The journal-order stream takes a non-zero low end as an RP whose own
    // changes are included: the RP after the range's lower one.
    uint64_t streamStart = startSeq;
    if (pVm->Sequential && startSeq != 0)
        streamStart = seqs[lo + 1];
    ImageSink sink(pVm->Disks, diskSectors);
    error = reader.streamChanges(streamStart, high, kExtentSize, &sink);
    if (error.IsError()) {
        Fail(pVm, "change stream" + range + " failed: " + Num(CodeOf(error)));
        return;
    }
    ++g_Counts.Streams;
    if (pVm->Sequential)
        ++g_Counts.SequentialStreams;
    std::lock_guard<std::mutex> lock(sink.m_Mutex);
    if (!sink.m_Bad.empty()) {
        Fail(pVm, "change stream" + range + ": " + sink.m_Bad);
        return;
    }
    for (uint32_t d = 0; d < pVm->Disks.size(); ++d) {
        for (uint64_t s = 0; s < diskSectors; ++s) {
            if (sink.m_Touched[d][s] != changed[d][s]) {
                Fail(pVm, "change stream" + range + ": sector " + Num(s) + " of disk " + Num(d) +
                              (changed[d][s] ? " changed but was not streamed" : " was streamed but did not change"));
                return;
            }
            if (changed[d][s] && !SectorIs(&sink.m_Images[d][s * kSector], pVm->Index, d, newest[d][s], s)) {
                Fail(pVm, "change stream" + range + ": sector " + Num(s) + " of disk " + Num(d) + " is wrong");
                return;
            }
        }
    }
}

void RunReader(std::vector<std::unique_ptr<Vm>>* pVms, uint64_t seed, uint64_t diskSectors)
{
    std::mt19937_64 random(seed);
    uint64_t round = 0;
    while (Pause(static_cast<uint32_t>(random() % 40))) {
        Vm* pVm = (*pVms)[random() % pVms->size()].get();
        if (pVm->Failed.load())
            continue;
        ReadRound(pVm, random, diskSectors, round++);
    }
}

// ---- Growth sampling -------------------------------------------------------------------

struct Sample {
    double Fraction = 0;  // of the soak's duration
    uint64_t Rss = 0;     // bytes
    uint64_t Threads = 0;
    uint64_t Fds = 0;
};

uint64_t CountEntries(const char* dir)
{
    DIR* pDir = ::opendir(dir);
    if (pDir == nullptr)
        return 0;
    uint64_t n = 0;
    while (struct dirent* pEntry = ::readdir(pDir)) {
        if (pEntry->d_name[0] != '.')
            ++n;
    }
    ::closedir(pDir);
    return n;
}

Sample TakeSample(double fraction)
{
    Sample sample;
    sample.Fraction = fraction;
    unsigned long long size = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%llu %llu", &size, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    sample.Rss = resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    sample.Threads = CountEntries("/proc/self/task");
    uint64_t fds = CountEntries("/proc/self/fd");
    sample.Fds = fds > 0 ? fds - 1 : 0;  // less the one reading the directory
    return sample;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const uint64_t kSanitizerAllowance = 512ull << 20;  // quarantine and shadow memory fill up over time
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
const uint64_t kSanitizerAllowance = 512ull << 20;
#else
const uint64_t kSanitizerAllowance = 0;
#endif
#else
const uint64_t kSanitizerAllowance = 0;
#endif

struct Growth {
    Sample Mid;   // the largest values of the mid-run window
    Sample Late;  // the largest values of the late window
    Sample Last;
    size_t MidCount = 0;
    size_t LateCount = 0;
};

Growth Summarize(const std::vector<Sample>& samples)
{
    Growth growth;
    for (const Sample& s : samples) {
        Sample* pInto = nullptr;
        if (s.Fraction >= 0.25 && s.Fraction < 0.5) {
            pInto = &growth.Mid;
            ++growth.MidCount;
        } else if (s.Fraction >= 0.75) {
            pInto = &growth.Late;
            ++growth.LateCount;
        }
        if (pInto != nullptr) {
            pInto->Rss = std::max(pInto->Rss, s.Rss);
            pInto->Threads = std::max(pInto->Threads, s.Threads);
            pInto->Fds = std::max(pInto->Fds, s.Fds);
        }
    }
    if (!samples.empty())
        growth.Last = samples.back();
    return growth;
}

// ---- Final verification ----------------------------------------------------------------

// Reads every disk as of every RP of the chain and compares with the model.
void VerifyAllRps(Vm* pVm, const std::vector<ChainEntry>& chain, uint64_t diskSectors, const char* when)
{
    std::vector<WriteRec> writes = WritesIn(pVm, 0, UINT64_MAX);
    std::vector<bool> written;
    {
        std::lock_guard<std::mutex> lock(pVm->Mutex);
        written = pVm->DiskWritten;
    }
    CVmRpStore::CReader reader(pVm->pStore);  // keeps the RPs read in the chain
    std::vector<uint8_t> data(kReadChunk);
    for (uint32_t d = 0; d < pVm->Disks.size(); ++d) {
        std::vector<uint64_t> newest(diskSectors, 0);
        size_t next = 0;
        for (const ChainEntry& rp : chain) {
            for (; next < writes.size() && writes[next].Seq <= rp.Seq; ++next) {
                const WriteRec& w = writes[next];
                if (w.Disk != d)
                    continue;
                for (uint32_t i = 0; i < w.Count; ++i)
                    newest[w.First + i] = w.Seq;
            }
            for (uint64_t offset = 0; offset < diskSectors * kSector; offset += kReadChunk) {
                uint32_t size = static_cast<uint32_t>(std::min<uint64_t>(kReadChunk, diskSectors * kSector - offset));
                std::memset(data.data(), kFill, size);
                CStatus status = pVm->pStore->Read(rp.Seq, 0, pVm->Disks[d], offset, data.data(), size);
                if (status.GetCode() == RPS_NOT_FOUND && !written[d])
                    break;
                if (!status.Ok()) {
                    Fail(pVm, std::string(when) + ": read of RP " + Num(rp.Seq) + " disk " + Num(d) +
                                  " failed: " + status.ToStr());
                    return;
                }
                for (uint64_t s = 0; s < size / kSector; ++s) {
                    uint64_t sector = offset / kSector + s;
                    if (!SectorIs(&data[s * kSector], pVm->Index, d, newest[sector], sector)) {
                        Fail(pVm, std::string(when) + ": RP " + Num(rp.Seq) + " disk " + Num(d) + " sector " +
                                      Num(sector) + " differs" +
                                      (newest[sector] ? " (written by " + Num(newest[sector]) + ")" : " (never written)"));
                        return;
                    }
                }
                g_Counts.SectorsCompared += size / kSector;
            }
        }
    }
    g_Counts.RpsVerified += chain.size();
}

std::string VmId(uint32_t index)
{
    char text[40];
    std::snprintf(text, sizeof(text), "5A0C0000-1111-4222-8333-%012X", index + 1);
    return text;
}

const char* const kDiskIds[2] = {"D15C0000-AAAA-4BBB-8CCC-000000000001", "D15C0000-AAAA-4BBB-8CCC-000000000002"};

bool OpenVms(std::vector<std::unique_ptr<Vm>>& vms, const boost::shared_ptr<CRpStore>& pStore, bool create)
{
    for (auto& pVm : vms) {
        CRpStore::OpenVmRpStoreArgs args;
        args.AppId = 1;
        args.Guid = pVm->Id;
        args.Create = create;
        CLmError error = pStore->OpenVmRpStore(args, &pVm->pStore);
        if (error.IsError()) {
            Fail(pVm.get(), "open failed: " + Num(CodeOf(error)));
            return false;
        }
        if (pVm->Merging && create) {
            std::map<int32_t, int32_t> rules = {{100, 1}, {200, 15}, {400, 60}};
            error = pVm->pStore->setMergeRules(rules);
            if (error.IsError()) {
                Fail(pVm.get(), "merge rules refused: " + Num(CodeOf(error)));
                return false;
            }
        }
        if (!StartMerging(pVm.get()))
            return false;
    }
    return true;
}

int Run(const Options& options)
{
    const uint64_t diskSectors = options.DiskMib * (1ull << 20) / kSector;
    std::unique_ptr<TempDir> pTemp;
    std::string root = options.Dir;
    if (root.empty()) {
        pTemp.reset(new TempDir());
        root = pTemp->Path();
    }
    std::string storePath = root + "/Store";
    std::vector<std::unique_ptr<Vm>> vms;
    // Small journal files that roll often, a checkpoint of every VM store at
    // each administration pass; the journal-order stream on some VM stores.
    std::string config = "[ZOZ]\nRpStoreJournalMaxFileSizeMB = 1\nVmRpStoreCheckpointIntervalSeconds = 1\n";
    for (uint32_t i = 0; i < options.Vms; ++i) {
        std::unique_ptr<Vm> pVm(new Vm());
        pVm->Index = i;
        pVm->Id = VmId(i);
        size_t disks = i % 3 == 0 ? 1 : 2;
        for (size_t d = 0; d < disks; ++d)
            pVm->Disks.push_back(kDiskIds[d]);
        pVm->DiskWritten.assign(disks, false);
        pVm->Merging = i % 2 == 0;
        pVm->Sequential = i % 4 == 1 || i % 4 == 2;
        config += "[ZOZ/" + pVm->Id + "]\n";
        config += pVm->Sequential ? "RpStoreSequentialStream = 1\n" : "RpStoreReaderThreads = 2\n";
        vms.push_back(std::move(pVm));
    }
    ScopedConfig scopedConfig(config);

    std::printf("soak: %zu VM stores, %llu MiB disks, %llu s, %zu readers, cache %llu MiB, seed %llu\n",
                options.Vms, static_cast<unsigned long long>(options.DiskMib),
                static_cast<unsigned long long>(options.Seconds), options.Readers,
                static_cast<unsigned long long>(options.CacheMib), static_cast<unsigned long long>(options.Seed));
    std::fflush(stdout);

    // What the process holds before the library starts: after the last
    // shutdown every thread and descriptor of the library must be gone.
    Sample before = TakeSample(0);
    CRpStoreManager::InitArgs initArgs;
    initArgs.CacheSize = options.CacheMib << 20;
    if (CRpStoreManager::Initialize(initArgs).IsError()) {
        Problem("the store manager did not start");
        CRpStoreManager::UnInitialize();
        return 1;
    }
    CRpStoreManager::OpenRpStoreArgs storeArgs;
    storeArgs.Id = 1;
    storeArgs.Path = storePath;
    boost::shared_ptr<CRpStore> pStore;
    if (CRpStoreManager::Get()->OpenRpStore(storeArgs, &pStore).IsError()) {
        Problem("the store did not open");
        CRpStoreManager::UnInitialize();
        return 1;
    }

    std::vector<Sample> samples;
    auto started = std::chrono::steady_clock::now();
    if (OpenVms(vms, pStore, true)) {
        std::vector<std::thread> threads;
        for (auto& pVm : vms) {
            threads.emplace_back(RunWriter, pVm.get(), Mix(options.Seed * 31 + pVm->Index), diskSectors);
            threads.emplace_back(RunMaintenance, pVm.get(), Mix(options.Seed * 37 + pVm->Index));
        }
        for (size_t r = 0; r < options.Readers; ++r)
            threads.emplace_back(RunReader, &vms, Mix(options.Seed * 41 + r), diskSectors);
        threads.emplace_back(RunSpacePruning, &vms, pStore.get(), Mix(options.Seed * 43));

        // Sample growth until the time is up; the warm-up's samples only
        // show in the figures.
        const double total = static_cast<double>(options.Seconds);
        const uint32_t period = static_cast<uint32_t>(std::max<uint64_t>(250, std::min<uint64_t>(options.Seconds * 10, 5000)));
        for (;;) {
            double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            if (elapsed >= total)
                break;
            samples.push_back(TakeSample(elapsed / total));
            std::unique_lock<std::mutex> lock(g_StopMutex);
            g_StopCv.wait_for(lock, std::chrono::milliseconds(period));
        }
        {
            std::lock_guard<std::mutex> lock(g_StopMutex);
            g_Stop.store(true);
        }
        g_StopCv.notify_all();
        for (std::thread& t : threads)
            t.join();
        samples.push_back(TakeSample(1.0));
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    // The chains as the run left them, then a close and a reopen of every VM
    // store: the same chains, the last sequence number, and every RP of
    // every disk byte-exact.
    std::vector<std::vector<ChainEntry>> chains(vms.size());
    for (size_t i = 0; i < vms.size(); ++i) {
        Vm* pVm = vms[i].get();
        if (!pVm->pStore || pVm->Failed.load())
            continue;
        std::lock_guard<std::mutex> gate(pVm->CutGate);
        if (StopMerging(pVm) && GetChain(pVm, &chains[i]))
            CheckChainAgainstModel(pVm, chains[i], "at the end");
    }
    for (auto& pVm : vms) {
        if (pVm->pStore && pStore->CloseVmRpStore(pVm->pStore).IsError())
            Fail(pVm.get(), "close failed");
        pVm->pStore.reset();
    }
    if (CRpStoreManager::Get()->CloseRpStore(pStore).IsError())
        Problem("the store did not close");
    pStore.reset();
    CRpStoreManager::UnInitialize();

    if (CRpStoreManager::Initialize(initArgs).IsError() ||
        CRpStoreManager::Get()->OpenRpStore(storeArgs, &pStore).IsError()) {
        Problem("the store did not open again");
    } else {
        for (size_t i = 0; i < vms.size(); ++i) {
            Vm* pVm = vms[i].get();
            if (pVm->Failed.load())
                continue;
            CRpStore::OpenVmRpStoreArgs args;
            args.Guid = pVm->Id;
            if (pStore->OpenVmRpStore(args, &pVm->pStore).IsError()) {
                Fail(pVm, "reopen failed");
                continue;
            }
            uint64_t last = 0;
            uint64_t expectedLast;
            {
                std::lock_guard<std::mutex> lock(pVm->Mutex);
                expectedLast = pVm->LastSeq;
            }
            std::vector<ChainEntry> chain;
            if (pVm->pStore->getLastSeqNum(&last).IsError() || last != expectedLast) {
                Fail(pVm, "after reopen the last sequence number is " + Num(last) + ", accepted were up to " +
                              Num(expectedLast));
            } else if (GetChain(pVm, &chain) && !SameChain(chain, chains[i])) {
                Fail(pVm, "after reopen the chain is " + ChainText(chain) + ", before it was " + ChainText(chains[i]));
            } else if (!pVm->Failed.load()) {
                // The active RP came back whole: a cut of it reads back too.
                uint64_t seq = last + 1;
                CLmError error = pVm->pStore->createRP(seq, static_cast<int64_t>(std::time(nullptr)) - 1000, true, false);
                if (error.IsError()) {
                    Fail(pVm, "cut after reopen failed: " + Num(CodeOf(error)));
                } else {
                    {
                        std::lock_guard<std::mutex> lock(pVm->Mutex);
                        pVm->Chain[seq].Consistent = true;
                        pVm->LastSeq = seq;
                    }
                    ChainEntry entry;
                    entry.Seq = seq;
                    entry.Consistent = true;
                    chain.push_back(entry);
                    VerifyAllRps(pVm, chain, diskSectors, "after reopen");
                }
            }
            if (pStore->CloseVmRpStore(pVm->pStore).IsError())
                Fail(pVm, "close after reopen failed");
            pVm->pStore.reset();
        }
        if (CRpStoreManager::Get()->CloseRpStore(pStore).IsError())
            Problem("the store did not close after reopening");
        pStore.reset();
    }
    CRpStoreManager::UnInitialize();

    // Growth: late against mid-run, with room for caches and pools that
    // fill up and for work items that come and go.
    Growth growth = Summarize(samples);
    if (growth.MidCount > 0 && growth.LateCount > 0) {
        uint64_t rssBound = growth.Mid.Rss + growth.Mid.Rss / 2 + (options.CacheMib << 20) + (64ull << 20) +
                            kSanitizerAllowance;
        uint64_t threadBound = growth.Mid.Threads + growth.Mid.Threads / 4 + 8 + 4 * options.Readers;
        uint64_t fdBound = growth.Mid.Fds + growth.Mid.Fds / 2 + 64;
        if (growth.Late.Rss > rssBound)
            Problem("resident memory grew from " + Num(growth.Mid.Rss >> 20) + " MiB mid-run to " +
                    Num(growth.Late.Rss >> 20) + " MiB late (bound " + Num(rssBound >> 20) + " MiB)");
        if (growth.Late.Threads > threadBound)
            Problem("threads grew from " + Num(growth.Mid.Threads) + " mid-run to " + Num(growth.Late.Threads) +
                    " late (bound " + Num(threadBound) + ")");
        if (growth.Late.Fds > fdBound)
            Problem("open descriptors grew from " + Num(growth.Mid.Fds) + " mid-run to " + Num(growth.Late.Fds) +
                    " late (bound " + Num(fdBound) + ")");
    }
    // The log file may stay open, and a sanitizer may keep a thread of its
    // own.
    Sample after = TakeSample(1.0);
    if (after.Threads > before.Threads + 1)
        Problem("after shutdown " + Num(after.Threads) + " threads are left, " + Num(before.Threads) +
                " were there before the start");
    if (after.Fds > before.Fds + 1)
        Problem("after shutdown " + Num(after.Fds) + " descriptors are open, " + Num(before.Fds) +
                " were before the start");

    std::printf("writes: %llu (%llu MiB), no-ops: %llu, RP cuts: %llu, checkpoints: %llu\n",
                (unsigned long long)g_Counts.Writes.load(), (unsigned long long)(g_Counts.WriteBytes.load() >> 20),
                (unsigned long long)g_Counts.Noops.load(), (unsigned long long)g_Counts.Cuts.load(),
                (unsigned long long)g_Counts.Checkpoints.load());
    std::printf("change reads: %llu bitmaps, %llu extent reads, %llu point-in-time reads, %llu streams (%llu in "
                "journal order)\n",
                (unsigned long long)g_Counts.Bitmaps.load(), (unsigned long long)g_Counts.ExtentReads.load(),
                (unsigned long long)g_Counts.PitReads.load(), (unsigned long long)g_Counts.Streams.load(),
                (unsigned long long)g_Counts.SequentialStreams.load());
    std::printf("retention: %llu merged RPs seen, %llu snap-list updates, %llu snap deletions, %llu prunes, %llu "
                "refused while reading, %llu VM configurations, %llu chain checks\n",
                (unsigned long long)g_Counts.MergedSeen.load(), (unsigned long long)g_Counts.SnapLists.load(),
                (unsigned long long)g_Counts.SnapDeletes.load(), (unsigned long long)g_Counts.Prunes.load(),
                (unsigned long long)g_Counts.BusyRefusals.load(), (unsigned long long)g_Counts.Configs.load(),
                (unsigned long long)g_Counts.ChainChecks.load());
    std::printf("space administration: %llu pruning rounds, %llu RPs pruned\n",
                (unsigned long long)g_Counts.SpaceRounds.load(), (unsigned long long)g_Counts.SpacePruned.load());
    std::printf("verified after reopen: %llu RPs, %llu sectors\n", (unsigned long long)g_Counts.RpsVerified.load(),
                (unsigned long long)g_Counts.SectorsCompared.load());
    std::printf("resident MiB: mid %llu, late %llu, end %llu; threads: mid %llu, late %llu, end %llu; descriptors: "
                "mid %llu, late %llu, end %llu (%zu samples); before the start and after shutdown: %llu and %llu threads, "
                "%llu and %llu descriptors\n",
                (unsigned long long)(growth.Mid.Rss >> 20), (unsigned long long)(growth.Late.Rss >> 20),
                (unsigned long long)(growth.Last.Rss >> 20), (unsigned long long)growth.Mid.Threads,
                (unsigned long long)growth.Late.Threads, (unsigned long long)growth.Last.Threads,
                (unsigned long long)growth.Mid.Fds, (unsigned long long)growth.Late.Fds,
                (unsigned long long)growth.Last.Fds, samples.size(), (unsigned long long)before.Threads,
                (unsigned long long)after.Threads, (unsigned long long)before.Fds, (unsigned long long)after.Fds);
    std::printf("VM-hours soaked: %.3f, problems found: %d\n", static_cast<double>(vms.size()) * seconds / 3600.0,
                g_Problems.load());
    std::fflush(stdout);
    return g_Problems.load() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool hasValue = i + 1 < argc;
        if (arg == "--seconds" && hasValue)
            options.Seconds = std::strtoull(argv[++i], nullptr, 10);
        else if (arg == "--vms" && hasValue)
            options.Vms = std::strtoull(argv[++i], nullptr, 10);
        else if (arg == "--disk-mib" && hasValue)
            options.DiskMib = std::strtoull(argv[++i], nullptr, 10);
        else if (arg == "--cache-mib" && hasValue)
            options.CacheMib = std::strtoull(argv[++i], nullptr, 10);
        else if (arg == "--readers" && hasValue)
            options.Readers = std::strtoull(argv[++i], nullptr, 10);
        else if (arg == "--seed" && hasValue)
            options.Seed = std::strtoull(argv[++i], nullptr, 10);
        else if (arg == "--dir" && hasValue)
            options.Dir = argv[++i];
        else {
            std::fprintf(stderr,
                         "usage: soak_driver [--seconds N] [--vms N] [--disk-mib N] [--cache-mib N] [--readers N] "
                         "[--seed S] [--dir PATH]\n");
            return 2;
        }
    }
    if (options.Vms == 0 || options.DiskMib == 0 || options.Seconds == 0 || options.CacheMib == 0) {
        std::fprintf(stderr, "soak_driver: --vms, --disk-mib, --seconds and --cache-mib must be positive\n");
        return 2;
    }
    return Run(options);
}
