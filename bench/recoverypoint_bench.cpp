// Recovery point throughput on a real journal, database and cluster cache:
// writes into the active RP followed by its commit (every dirty cluster
// saved, the end marker appended, the journal flushed), and reads of a
// committed RP whose clusters are loaded from the journal.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "ZOZ/Platform/LmFile.h"
#include "ZOZ/RpStore/ClusterCache.h"
#include "ZOZ/RpStore/Disk.h"
#include "ZOZ/RpStore/Journal.h"
#include "ZOZ/RpStore/LockManager.h"
#include "ZOZ/RpStore/RecoveryPoint.h"
#include "ZOZ/RpStore/RegKey.h"
#include "ZOZ/RpStore/VmRpStoreDb.h"

namespace {

const uint32_t kSectorSize = 512;
const uint32_t kClusterSize = 524288;

// One VM's database, level-0 journal and disk in a scratch directory.
class BenchOwner : public CRecoveryPointOwner, public CRegKeyLookup {
public:
    // Sets up the database, journal and disk in turn. Each step runs only if the earlier ones
    // succeeded, and the outcome ends up in m_bOk, so callers must check Ok() before using the
    // object.
    BenchOwner(const std::string& dir, CClusterCache* pCache) : CRegKeyLookup("BENCHVM"), m_Dir(dir), m_pCache(pCache)
    {
        CLmError removed = CLmDirectory::Remove(dir, true, true);
        (void)removed;  // a leftover of an earlier run, if any
        CLmError made = CLmDirectory::Create(CLmPath::Append(dir, "Level_00"), true);
        m_bOk = !made.IsError();
        CVmRpStoreDb::InitArgs dbArgs;
        // The object is its own key lookup; that base class is constructed before the members, so
        // the pointer can be handed out here.
        dbArgs.pRegKeys = this;
        dbArgs.pCounters = &m_Counters;
        dbArgs.Dir = dir;
        m_bOk = m_bOk && m_Db.Initialize(dbArgs).Ok() && m_Db.Create().Ok();
        CJournal::InitArgs journalArgs;
        journalArgs.pCounters = &m_Counters;
        journalArgs.Dirs.push_back(CLmPath::Append(dir, "Level_00"));
        journalArgs.pRegKeys = this;
        m_bOk = m_bOk && m_Journal.Initialize(journalArgs).Ok() && m_Journal.Create().Ok();
        // The disk comes last because it works on the database created above. Its block size is
        // taken from the cache, so the cache has to be initialized before an owner is built.
        CDisk::InitArgs diskArgs;
        diskArgs.pDb = &m_Db;
        diskArgs.CacheBlockSize = pCache->GetAllocBlockSize();
        diskArgs.DiskRec.Id = "0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D";
        diskArgs.DiskRec.SectorSize = kSectorSize;
        diskArgs.DiskRec.ClusterSize = kClusterSize;
        m_bOk = m_bOk && m_Disk.Initialize(diskArgs).Ok() && m_Disk.Create().Ok();
    }
    ~BenchOwner() override
    {
        CStatus closed = m_Journal.Close();
        (void)closed;  // result ignored: the scratch directory is removed next
        closed = m_Db.Close();
        (void)closed;
        CLmDirectory::Remove(m_Dir, true, true);
    }

    bool Ok() const { return m_bOk; }
    CDisk* Disk() { return &m_Disk; }

    // Returns null if any step fails. The recovery point gets plain pointers to this owner, its
    // journal and its counters, so it must not outlive the owner; the benchmarks declare it after
    // the owner for that reason.
    boost::shared_ptr<CRecoveryPoint> MakeRp(const CRecoveryPointRecord& record, bool create)
    {
        boost::shared_ptr<CRecoveryPoint> pRp = boost::make_shared<CRecoveryPoint>();
        CRecoveryPoint::InitArgs args;
        args.pStore = this;
        args.pJournal = &m_Journal;
        args.pCounters = &m_Counters;
        args.RpRec = record;
        // A new record is created, while a record that was already committed is opened again.
        if (!pRp->Initialize(args).Ok() || !(create ? pRp->Create() : pRp->Open()).Ok())
            return boost::shared_ptr<CRecoveryPoint>();
        return pRp;
    }

    CVmRpStoreDb* GetDb() override { return &m_Db; }
    CClusterCache* GetClusterCache() override { return m_pCache; }
    // Only one disk exists, so any other id yields null.
    CDisk* GetDisk(const std::string& diskId) override { return diskId == m_Disk.GetId() ? &m_Disk : nullptr; }
    std::vector<CDisk*> GetDisks() override { return std::vector<CDisk*>(1, &m_Disk); }
    const std::string& GetId() const override { return m_VmId; }
    void GetOwnerRefs(SClusterOwnerRefs* pRefs) override { pRefs->VmId = m_VmId; }

private:
    std::string m_Dir;
    std::string m_VmId = "BENCHVM";
    CClusterCache* m_pCache;
    // Declared before the database and the journal, which keep its address: members are destroyed
    // in reverse order, so the counters go after both.
    CCounters m_Counters;
    CVmRpStoreDb m_Db;
    CJournal m_Journal;
    CDisk m_Disk;
    bool m_bOk = false;
};

// An unset and an empty TMPDIR both fall back to /tmp. The name is the same in each run, which
// lets the owner's constructor clear what an interrupted run left.
std::string ScratchDir(const char* name)
{
    const char* base = std::getenv("TMPDIR");
    return std::string(base && *base ? base : "/tmp") + "/rpstore-bench-" + name;
}

// Holds what both benchmarks share: the lock manager, set up first, and a 1 GiB cache, which is
// larger than the 64 MiB recovery point either of them writes.
struct Environment {
    Environment()
    {
        CStatus status = CLockManager::Initialize();
        (void)status;  // an existing instance is kept
        bOk = cache.Initialize(1ull << 30).Ok();
    }
    ~Environment()
    {
        CStatus status = cache.UnInitialize();
        (void)status;
    }
    CClusterCache cache;
    bool bOk = false;
};

// Built at the first call, so registering the benchmarks costs nothing, and destroyed at exit,
// after the owners local to the benchmarks are gone.
Environment& Env()
{
    static Environment environment;
    return environment;
}

// Writes of range(0) bytes filling 64 MiB of one RP, then its final commit.
void BM_WriteAndCommit(benchmark::State& state)
{
    const uint32_t writeSize = static_cast<uint32_t>(state.range(0));
    // Both write sizes divide this evenly: 1024 writes of 64 KiB or 64 writes of 1 MiB.
    const uint64_t total = 64ull << 20;
    std::vector<uint8_t> data(writeSize, 0x5A);
    uint64_t seqNum = 0;
    BenchOwner owner(ScratchDir("write"), &Env().cache);
    if (!Env().bOk || !owner.Ok()) {
        state.SkipWithError("setup failed");
        return;
    }
    uint64_t nextId = 0;
    for (auto _ : state) {
        CRecoveryPointRecord record;
        record.Id = ++nextId;
        // Links each recovery point to the one before: the third iteration has Id 3, PrevSeqNum 2
        // and commits with SeqNum 3.
        record.PrevSeqNum = seqNum;
        boost::shared_ptr<CRecoveryPoint> pRp = owner.MakeRp(record, true);
        if (!pRp) {
            state.SkipWithError("create failed");
            return;
        }
        for (uint64_t offset = 0; offset < total; offset += writeSize) {
            CDisk::CBuffer buffer;
            buffer.InitWrite(owner.Disk(), offset, data.data(), writeSize);
            if (!pRp->Write(&buffer).Ok()) {
                state.SkipWithError("write failed");
                return;
            }
        }
        CRecoveryPoint::CommitArgs args;
        args.SeqNum = ++seqNum;
        if (!pRp->Commit(args).Ok()) {
            state.SkipWithError("commit failed");
            return;
        }
        // Oldest first, as retention does: the journal stays small.
        state.PauseTiming();
        CStatus deleted = pRp->Delete();
        // The clock runs again before the status is checked, so the error path leaves with the
        // timer in its normal state.
        state.ResumeTiming();
        if (!deleted.Ok()) {
            state.SkipWithError("delete failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}
// Real time is reported because waiting for the device would not show up in CPU time.
BENCHMARK(BM_WriteAndCommit)->Arg(65536)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reads of a committed 64 MiB RP in whole clusters; every iteration starts
// with none of its clusters in the cache, so each is loaded from the journal.
void BM_ReadCommitted(benchmark::State& state)
{
    const uint64_t total = 64ull << 20;
    BenchOwner owner(ScratchDir("read"), &Env().cache);
    if (!Env().bOk || !owner.Ok()) {
        state.SkipWithError("setup failed");
        return;
    }
    CRecoveryPointRecord record;
    record.Id = 1;
    boost::shared_ptr<CRecoveryPoint> pRp = owner.MakeRp(record, true);
    std::vector<uint8_t> data(kClusterSize, 0x5A);
    // A failed write resets pRp, which ends the loop; the check after it then reports failed
    // creation, writes and commit in one place.
    for (uint64_t offset = 0; pRp && offset < total; offset += kClusterSize) {
        CDisk::CBuffer buffer;
        buffer.InitWrite(owner.Disk(), offset, data.data(), kClusterSize);
        if (!pRp->Write(&buffer).Ok())
            pRp.reset();
    }
    CRecoveryPoint::CommitArgs args;
    args.SeqNum = 1;
    if (!pRp || !pRp->Commit(args).Ok()) {
        state.SkipWithError("setup failed");
        return;
    }
    // Taken after the commit, since reopening needs the committed state, and kept as a copy
    // because the object it comes from is replaced in each iteration.
    CRecoveryPointRecord committed = pRp->GetRecord();
    for (auto _ : state) {
        state.PauseTiming();
        // Closing and opening through a new object happens with the clock stopped, so only the
        // reads are measured.
        CStatus closed = pRp->Close();
        pRp = owner.MakeRp(committed, false);
        state.ResumeTiming();
        if (!closed.Ok() || !pRp) {
            state.SkipWithError("reopen failed");
            return;
        }
        for (uint64_t offset = 0; offset < total; offset += kClusterSize) {
            CDisk::CBuffer buffer;
            buffer.InitRead(owner.Disk(), offset, data.data(), kClusterSize);
            // The setup filled the full 64 MiB, so each of the 128 cluster reads must be served
            // completely; a partly filled buffer counts as a failure. The bytes themselves are not
            // compared.
            if (!pRp->Read(&buffer).Ok() || !buffer.IsFull()) {
                state.SkipWithError("read failed");
                return;
            }
        }
    }
    // The last recovery point is closed while the owner's journal and database are still open; the
    // owner's destructor closes those afterwards.
    CStatus closed = pRp->Close();
    (void)closed;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}
BENCHMARK(BM_ReadCommitted)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
