// The read-only open of a VM store: it changes nothing on disk, not even
// what a killed writer left for its next open to repair; it refuses every
// change; it reads beside a writer in another process that holds the VM
// store's writer lock, and keeps reading the RPs of its view right while
// that writer merges, prunes, removes journal files, is killed and is
// replaced by a new one; and the database is readable by it only while the
// writer does not lock the file for itself.
//
// The writers are forked children. Their data is a function of each RP's
// number alone (support/ReadOnlyModel.h), so the reading parent knows what
// every RP it lists must hold without being told. Children are forked before
// the parent starts any store thread; one that must start later waits at a
// gate made before the fork.
//
// RPSTORE_READONLY_SOAK_SECONDS makes the stress run that long (with a new
// writer about every 30 seconds) instead of a few seconds;
// scripts/readonly-soak.sh runs it.

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "ZOZ/Platform/KxClock.h"
#include "ZOZ/RpStore/RpStore.h"
#include "ZOZ/RpStore/RpStoreManager.h"
#include "ZOZ/RpStore/VmRpStore.h"
#include "support/LogTail.h"
#include "support/ReadOnlyModel.h"
#include "support/StoreSession.h"
#include "support/TestSupport.h"
#include "support/VmStoreFixture.h"

using namespace rpstest;

namespace {

const char* const kVm = "44444444-5555-4666-8777-000000000001";
const char* const kMissingVm = "44444444-5555-4666-8777-000000000002";
const char* const kDisk = kDiskA;
const uint64_t kDiskBytes = 1ull << 20;  // two clusters
const uint8_t kFill = 0xEE;
const uint64_t K = NumberedRpStream::SEQNUMS_PER_RP;

// Small journal files, so that merges, prunes and the cuts at open remove
// and shorten files that a reader holds.
const char* const kSmallJournals = "[ZOZ]\nRpStoreJournalMaxFileSizeMB = 1\n";

bool Ok(const CLmError& error) { return !error.IsError(); }

using Access = VmAccess;

// Holds a forked child back until the parent lets it go. Made before the
// fork, so that a child that is to start late is still forked while the
// parent runs no store thread (a fork copies only the forking thread, and
// with it any lock another thread held).
class Gate {
public:
    Gate()
    {
        if (::pipe(m_Fds) != 0)
            m_Fds[0] = m_Fds[1] = -1;
    }
    ~Gate()
    {
        for (int fd : m_Fds)
            if (fd >= 0)
                ::close(fd);
    }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    // In the child: true once the parent opened the gate.
    bool Wait()
    {
        char code = 0;
        ssize_t got;
        while ((got = ::read(m_Fds[0], &code, 1)) < 0 && errno == EINTR) {
        }
        return got == 1;
    }
    void Open()
    {
        char code = 'G';
        while (::write(m_Fds[1], &code, 1) < 0 && errno == EINTR) {
        }
    }

private:
    int m_Fds[2];
};

// A child must not outlive a parent that died without killing it (one
// blocked at its gate would wait for ever).
void DieWithParent(pid_t parent)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent)
        ::_exit(1);
}

int ChildFails(ChildProcess& self, const char* what, const std::string& detail)
{
    std::fprintf(stderr, "writer [%d]: %s failed: %s\n", static_cast<int>(::getpid()), what, detail.c_str());
    self.Ack('F');
    return 1;
}

// Writes `from` to `to` of RP rp, with a forced checkpoint after write
// `checkpointAfter` when it is in that range (0: none).
CStatus FeedWrites(CVmRpStore* pVm, const NumberedRpStream& stream, uint64_t rp, uint32_t from, uint32_t to,
                   uint32_t checkpointAfter = 0)
{
    for (uint32_t index = from; index <= to; ++index) {
        NumberedRpStream::Extent extent = stream.WriteOf(rp, index);
        std::vector<uint8_t> data = stream.DataOf(rp, index);
        CLmError error =
            pVm->write(kDisk, NumberedRpStream::WriteSeqNum(rp, index), extent.Offset, extent.Size, data.data());
        if (error.IsError())
            return CStatus(Code(error));
        if (index == checkpointAfter) {
            CStatus status = pVm->Checkpoint(true);
            if (!status.Ok())
                return status;
        }
    }
    return CStatus();
}

CStatus Cut(CVmRpStore* pVm, uint64_t rp, uint64_t time, bool consistent, bool snapped = false)
{
    CLmError error = pVm->createRP(NumberedRpStream::CutSeqNum(rp), static_cast<int64_t>(time), consistent, snapped);
    return CStatus(Code(error));
}

// What a writer child does: opens (or creates) the VM store, goes on behind
// whatever the store has accepted, and writes and cuts RPs until it is
// killed.
struct WriterPlan {
    std::vector<std::string> Paths;
    bool Create = false;
    // Merge rules of seconds, merging on.
    bool Merge = false;
    // Prunes the RPs older than this (seconds; 0: never).
    uint64_t PruneAgeSeconds = 0;
    // Cuts after which it acknowledges 'C'.
    int AckCuts = 1;
    // After this RP it stops writing and acknowledges 'I' (0: never).
    uint64_t IdleAfterRp = 0;
    // At most one cut in this many milliseconds (0: as fast as it goes).
    uint32_t CutPeriodMs = 0;
};

int RunWriter(ChildProcess& self, const WriterPlan& plan)
{
    NumberedRpStream stream(kDiskBytes);
    StoreSession session(plan.Paths);
    if (!session.Ready())
        return ChildFails(self, "the store open", "");
    boost::shared_ptr<CVmRpStore> pVm;
    CLmError error = session.Open(kVm, plan.Create ? Access::Create : Access::Write, &pVm);
    if (error.IsError())
        return ChildFails(self, "the VM store open", std::to_string(Code(error)));
    if (plan.Merge) {
        // RPs over a second old are merged by the second, and those over
        // two seconds old by two seconds.
        if ((error = pVm->setMergeRules({{1, 1}, {2, 1}, {3, 2}})).IsError() ||
            (error = pVm->enableRPMerging(true)).IsError())
            return ChildFails(self, "merging", std::to_string(Code(error)));
    }
    uint64_t last = 0;
    if ((error = pVm->getLastSeqNum(&last)).IsError())
        return ChildFails(self, "getLastSeqNum", std::to_string(Code(error)));
    uint64_t rp = 0;
    uint32_t index = 0;
    NumberedRpStream::ResumeAfter(last, &rp, &index);
    auto nextCut = std::chrono::steady_clock::now();
    for (int cuts = 0;; ++rp, index = 1) {
        if (plan.CutPeriodMs != 0) {
            std::this_thread::sleep_until(nextCut);  // pacing the load, not waiting for anything
            nextCut += std::chrono::milliseconds(plan.CutPeriodMs);
        }
        // Every third RP is checkpointed half way, so that a kill finds an
        // active RP to roll back to its checkpoint.
        uint32_t checkpointAfter = rp % 3 == 0 ? stream.WritesPerRp() / 2 : 0;
        CStatus status = FeedWrites(pVm.get(), stream, rp, index, stream.WritesPerRp(), checkpointAfter);
        if (!status.Ok())
            return ChildFails(self, "a write", status.ToStr());
        // A consistent RP now and then ends a merge group early.
        status = Cut(pVm.get(), rp, KxWallClockSeconds(), rp % 16 == 0);
        if (!status.Ok())
            return ChildFails(self, "a cut", status.ToStr());
        if (++cuts <= plan.AckCuts)
            self.Ack('C');
        if (plan.PruneAgeSeconds != 0 && rp % 4 == 0) {
            std::list<CVmRpStore::RP> rps;
            if (!(status = pVm->GetRpList(&rps)).Ok())
                return ChildFails(self, "GetRpList", status.ToStr());
            rps.pop_back();  // the newest is never pruned
            uint64_t pruneTo = 0;
            uint64_t now = KxWallClockSeconds();
            for (const CVmRpStore::RP& summary : rps)
                if (summary.Time + plan.PruneAgeSeconds < now)
                    pruneTo = summary.SeqNum;
            // A merge may have replaced that RP since the listing: the next
            // round prunes instead.
            if (pruneTo != 0 && !(status = pVm->PruneRps(pruneTo)).Ok() && status.GetCode() != RPS_NOT_FOUND)
                return ChildFails(self, "PruneRps", status.ToStr());
        }
        if (plan.IdleAfterRp != 0 && rp == plan.IdleAfterRp) {
            self.Ack('I');
            for (;;)
                std::this_thread::sleep_for(std::chrono::seconds(1));  // holds the store until killed
        }
    }
}

// What one pass over a view saw.
struct ViewPass {
    std::vector<uint64_t> SeqNums;  // chain order
    uint64_t First = 0;             // the RP number the kept history begins with
    size_t MergedRps = 0;           // RPs above level 0
    uint64_t NewestMerged = 0;      // the SeqNum of the newest of them
    uint64_t Newest() const { return SeqNums.empty() ? 0 : SeqNums.back(); }
};

// Lists the view's RPs, checks that they form one unbroken chain of the
// writer's RP boundaries, and reads every one's whole disk against the
// model. Failures are reported to the test; false when there was any.
bool CheckEveryRp(CVmRpStore* pVm, const ExpectedImages& images, ViewPass* pPass)
{
    *pPass = ViewPass();
    std::list<CVmRpStore::RP> list;
    CStatus status = pVm->GetRpList(&list);
    if (!status.Ok()) {
        ADD_FAILURE() << "GetRpList: " << status.ToStr();
        return false;
    }
    if (list.empty()) {
        ADD_FAILURE() << "the view lists no RP";
        return false;
    }
    bool ok = true;
    uint64_t previous = 0;
    for (const CVmRpStore::RP& summary : list) {
        boost::shared_ptr<CRecoveryPoint> pRp = pVm->GetRp(summary.SeqNum);
        if (!pRp || summary.SeqNum % K != 0) {
            ADD_FAILURE() << "RP " << summary.SeqNum << " is no RP the writer cut";
            return false;
        }
        if (pPass->SeqNums.empty()) {
            if (pRp->GetPrevSeqNum() % K != 0) {
                ADD_FAILURE() << "the oldest RP " << summary.SeqNum << " follows " << pRp->GetPrevSeqNum();
                return false;
            }
            pPass->First = pRp->GetPrevSeqNum() / K + 1;
        } else if (pRp->GetPrevSeqNum() != previous) {
            ADD_FAILURE() << "RP " << summary.SeqNum << " follows " << pRp->GetPrevSeqNum() << " instead of "
                          << previous;
            ok = false;
        }
        previous = summary.SeqNum;
        if (pRp->GetLevel() > 0) {
            ++pPass->MergedRps;
            pPass->NewestMerged = summary.SeqNum;
        }
        pPass->SeqNums.push_back(summary.SeqNum);
    }
    if (!(status = pVm->OpenReader()).Ok()) {
        ADD_FAILURE() << "OpenReader: " << status.ToStr();
        return false;
    }
    std::vector<uint8_t> data(kDiskBytes);
    for (uint64_t seqNum : pPass->SeqNums) {
        std::fill(data.begin(), data.end(), kFill);
        status = pVm->Read(seqNum, 0, kDisk, 0, data.data(), static_cast<uint32_t>(kDiskBytes));
        if (!status.Ok()) {
            ADD_FAILURE() << "reading RP " << seqNum << ": " << status.ToStr();
            ok = false;
            continue;
        }
        std::string difference = images.Compare(seqNum / K, pPass->First, data);
        if (!difference.empty()) {
            ADD_FAILURE() << "RP " << seqNum << " (history from RP " << pPass->First << "): " << difference;
            ok = false;
        }
    }
    if (!(status = pVm->CloseReader()).Ok()) {
        ADD_FAILURE() << "CloseReader: " << status.ToStr();
        ok = false;
    }
    return ok;
}

// The journal files under the VM directories with their sizes: what a
// writer's open leaves of them.
std::map<std::string, uint64_t> JournalFiles(const std::string& root)
{
    std::map<std::string, uint64_t> files;
    for (const auto& entry : SnapshotTree(root))
        if (entry.first.find("/Journal.") != std::string::npos)
            files[entry.first] = entry.second.Size;
    return files;
}

// Seconds the stress runs: a few, unless the environment asks for more.
uint64_t SoakSeconds()
{
    const char* value = std::getenv("RPSTORE_READONLY_SOAK_SECONDS");
    if (value == nullptr || *value == '\0')
        return 4;
    return std::max<uint64_t>(4, std::strtoull(value, nullptr, 10));
}

double SecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Polls `condition` every `periodMs` until it holds or `timeoutMs` passes.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs, int periodMs = 20)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(periodMs));
    }
    return true;
}

}  // namespace

// A killed writer left RPs, a merge that committed before its sources were
// deleted, a merge that never committed, and an active RP with saved data
// past its checkpoint: all things a writer's open repairs. A read-only open,
// its reads and a refresh change no byte, size or time of any file or
// directory; it shows the committed RPs only; and a writer's open afterwards
// recovers exactly as it does on a copy of the store that no reader saw.
TEST(VmStoreReadOnly, OpeningAKilledWritersStoreChangesNothingOnDisk)
{
    ScopedConfig config(std::string(kSmallJournals) + "VmRpStoreCheckpointIntervalSeconds = 3600\n");
    TempDir root;
    const std::vector<std::string> paths = {root / "Path1", root / "Path2"};
    NumberedRpStream stream(kDiskBytes);
    const uint32_t half = stream.WritesPerRp() / 2;
    const uint64_t checkpointSeqNum = NumberedRpStream::WriteSeqNum(7, half);

    ChildProcess writer([&](ChildProcess& self) {
        StoreSession session(paths);
        boost::shared_ptr<CVmRpStore> pVm;
        if (!session.Ready() || !Ok(session.Open(kVm, Access::Create, &pVm)))
            return ChildFails(self, "the open", "");
        CVmRpStore* pStore = pVm.get();
        if (!Ok(pStore->setMergeRules({{600, 60}, {3600, 900}})))
            return ChildFails(self, "setMergeRules", "");
        for (uint64_t rp = 1; rp <= 6; ++rp) {
            CStatus status = FeedWrites(pStore, stream, rp, 1, stream.WritesPerRp());
            if (status.Ok())
                status = Cut(pStore, rp, 100000 + rp * 60, false);
            if (!status.Ok())
                return ChildFails(self, "RP", status.ToStr());
        }
        // RPs 1 and 2 merged and committed, killed before the sources went.
        boost::shared_ptr<CRecoveryPoint> pMerged;
        CStatus status = BuildMergedRp(pStore, {pStore->GetRp(0, 100), pStore->GetRp(0, 200)}, true, &pMerged);
        if (!status.Ok())
            return ChildFails(self, "the committed merge", status.ToStr());
        pStore->InsertRp(pMerged);
        // RPs 3 and 4 being merged: the merged RP's clusters saved in level
        // 1's journal, the RP not committed.
        boost::shared_ptr<CRecoveryPoint> pPending;
        status = BuildMergedRp(pStore, {pStore->GetRp(0, 300), pStore->GetRp(0, 400)}, false, &pPending);
        if (status.Ok())
            status = SaveDirtyClusters(CRpStoreManager::Get()->GetClusterCache(), pPending.get());
        if (!status.Ok())
            return ChildFails(self, "the pending merge", status.ToStr());
        // RP 7 checkpointed half way, then the rest of it saved and its
        // records committed: an open rolls it back to the checkpoint.
        status = FeedWrites(pStore, stream, 7, 1, stream.WritesPerRp(), half);
        if (status.Ok())
            status = SaveDirtyClusters(CRpStoreManager::Get()->GetClusterCache(), pStore->GetActiveRp().get());
        if (status.Ok())
            status = pStore->GetDb()->Begin();
        if (status.Ok())
            status = pStore->GetDb()->Commit();
        if (!status.Ok())
            return ChildFails(self, "the active RP", status.ToStr());
        self.Ack('S');
        for (;;)
            std::this_thread::sleep_for(std::chrono::seconds(1));  // killed here; nothing waits on this
    });
    char ack = 0;
    ASSERT_TRUE(writer.WaitAck(&ack));
    ASSERT_EQ('S', ack);
    ASSERT_TRUE(ChildProcess::KilledBySigKill(writer.Kill()));

    // A copy, for the recovery of a store that no reader saw.
    TempDir copyRoot;
    const std::vector<std::string> copyPaths = {copyRoot / "Path1", copyRoot / "Path2"};
    for (size_t i = 0; i < paths.size(); ++i)
        std::filesystem::copy(paths[i], copyPaths[i], std::filesystem::copy_options::recursive);

    const std::map<std::string, FileState> before = SnapshotTree(root.Path());
    const std::string db = "Path1/" + std::string(kVm) + "/VmRpStore.Db";
    ASSERT_EQ(1u, before.count(db + "-wal")) << "the killed writer left no write-ahead log";
    ExpectedImages images(stream, kFill);
    const std::vector<uint64_t> committed = {200, 300, 400, 500, 600};
    {
        StoreSession session(paths);
        ASSERT_TRUE(session.Ready());
        boost::shared_ptr<CVmRpStore> pView;
        LogTail log;
        ASSERT_TRUE(Ok(session.Open(kVm, Access::ReadOnly, &pView)));
        EXPECT_TRUE(pView->IsReadOnly());
        EXPECT_TRUE(log.Contains("Uncommitted left out [2]")) << log.Text();
        ViewPass pass;
        // RP 1 is inside the merged RP 200; the pending merge and the
        // active RP are not shown.
        EXPECT_TRUE(CheckEveryRp(pView.get(), images, &pass));
        EXPECT_EQ(committed, pass.SeqNums);
        EXPECT_EQ(1u, pView->GetRp(200)->GetLevel());
        EXPECT_FALSE(pView->GetActiveRp());
        uint64_t last = 0;
        ASSERT_TRUE(Ok(pView->getLastSeqNum(&last)));
        EXPECT_EQ(600u, last);
        ASSERT_TRUE(pView->Refresh().Ok());
        EXPECT_TRUE(CheckEveryRp(pView.get(), images, &pass));
        EXPECT_EQ(committed, pass.SeqNums);
        EXPECT_TRUE(Ok(session.Close(pView)));
    }
    // SQLite gives the database's shared readers an index of the
    // write-ahead log in the "-shm" file, which the first connection after
    // a writer died builds anew: SQLite's own file, not the store's, it may
    // change but must still be there. SQLite opens the log itself for
    // writing even for a reader and, run as root, gives it the database's
    // owner again, which moves its status change time; its bytes and its
    // modification time stay. Everything else stays as it was, times
    // included.
    TreeAllowances sqliteOwn;
    sqliteOwn.MayChange = {db + "-shm"};
    if (::geteuid() == 0)
        sqliteOwn.StatusTimeMayChange = {db + "-wal"};
    const std::map<std::string, FileState> after = SnapshotTree(root.Path());
    EXPECT_EQ("", DescribeTreeChanges(before, after, sqliteOwn));

    // The writer's open repairs as it would have without the reader.
    struct Recovered {
        std::vector<uint64_t> SeqNums;
        uint64_t LastSeqNum = 0;
        uint64_t ActiveSeqNum = 0;
        std::map<std::string, uint64_t> Journals;
    };
    auto recover = [&](const std::vector<std::string>& storePaths, const std::string& storeRoot, Recovered* pOut) {
        StoreSession session(storePaths);
        ASSERT_TRUE(session.Ready());
        boost::shared_ptr<CVmRpStore> pVm;
        ASSERT_TRUE(Ok(session.Open(kVm, Access::Write, &pVm)));
        ViewPass pass;
        EXPECT_TRUE(CheckEveryRp(pVm.get(), images, &pass));
        pOut->SeqNums = pass.SeqNums;
        ASSERT_TRUE(Ok(pVm->getLastSeqNum(&pOut->LastSeqNum)));
        ASSERT_TRUE(pVm->GetActiveRp());
        pOut->ActiveSeqNum = pVm->GetActiveRp()->GetSeqNum();
        pOut->Journals = JournalFiles(storeRoot);
        EXPECT_TRUE(Ok(session.Close(pVm)));
    };
    Recovered seen;
    Recovered unseen;
    recover(paths, root.Path(), &seen);
    recover(copyPaths, copyRoot.Path(), &unseen);
    EXPECT_EQ(committed, seen.SeqNums);
    EXPECT_EQ(checkpointSeqNum, seen.LastSeqNum);
    EXPECT_EQ(checkpointSeqNum, seen.ActiveSeqNum);
    EXPECT_EQ(unseen.SeqNums, seen.SeqNums);
    EXPECT_EQ(unseen.LastSeqNum, seen.LastSeqNum);
    EXPECT_EQ(unseen.Journals, seen.Journals);
    // The repair did change the store: the reader had found work left.
    EXPECT_NE("", DescribeTreeChanges(after, SnapshotTree(root.Path()), {{db + "-shm", db + "-wal"}, {}, {}}));
}

// Every change asked of a read-only VM store is refused with RPS_READ_ONLY,
// leaves the view as it was and the files as they were; so is a read-only
// open that would create, and one of a VM without a store finds nothing.
TEST(VmStoreReadOnly, EveryChangeIsRefused)
{
    TempDir root;
    const std::vector<std::string> paths = {root / "Path1", root / "Path2"};
    NumberedRpStream stream(kDiskBytes);
    const std::string config = "seen in RP 200";
    {
        StoreSession session(paths);
        ASSERT_TRUE(session.Ready());
        boost::shared_ptr<CVmRpStore> pVm;
        ASSERT_TRUE(Ok(session.Open(kVm, Access::Create, &pVm)));
        ASSERT_TRUE(Ok(pVm->setMergeRules({{600, 60}, {3600, 900}})));
        for (uint64_t rp = 1; rp <= 4; ++rp) {
            ASSERT_TRUE(FeedWrites(pVm.get(), stream, rp, 1, stream.WritesPerRp()).Ok());
            // Old RPs, so that a merge would find work; two snap points.
            ASSERT_TRUE(Cut(pVm.get(), rp, 100000 + rp * 60, rp == 4, rp == 2 || rp == 3).Ok());
        }
        ASSERT_TRUE(Ok(pVm->setProperty("Owner", static_cast<int64_t>(5))));
        ASSERT_TRUE(Ok(pVm->addVmConfig(200, static_cast<uint32_t>(config.size()), config.data())));
        ASSERT_TRUE(Ok(session.Close(pVm)));
    }

    const std::map<std::string, FileState> before = SnapshotTree(root.Path());
    StoreSession session(paths);
    ASSERT_TRUE(session.Ready());
    boost::shared_ptr<CVmRpStore> pView;
    EXPECT_EQ(RPS_NOT_FOUND, Code(session.Open(kMissingVm, Access::ReadOnly, &pView)));
    EXPECT_FALSE(pView);
    CRpStore::OpenVmRpStoreArgs createArgs;
    createArgs.Guid = kMissingVm;
    createArgs.Create = true;
    createArgs.ReadOnly = true;
    EXPECT_EQ(RPS_INVALID, Code(session.pStore->OpenVmRpStore(createArgs, &pView)));
    createArgs.Guid = kVm;
    EXPECT_EQ(RPS_INVALID, Code(session.pStore->OpenVmRpStore(createArgs, &pView)));
    EXPECT_FALSE(pView);
    EXPECT_FALSE(std::filesystem::exists(paths[0] + "/" + kMissingVm));

    ASSERT_TRUE(Ok(session.Open(kVm, Access::ReadOnly, &pView)));
    EXPECT_EQ(1u, session.pStore->GetReadOnlyCount());
    ExpectedImages images(stream, kFill);
    ViewPass first;
    ASSERT_TRUE(CheckEveryRp(pView.get(), images, &first));
    ASSERT_EQ((std::vector<uint64_t>{100, 200, 300, 400}), first.SeqNums);

    std::vector<uint8_t> sector(NumberedRpStream::SECTOR, 0x5A);
    struct Change {
        const char* Name;
        std::function<uint32_t(CVmRpStore*)> Call;
        uint32_t Expected = RPS_READ_ONLY;
    };
    const std::vector<Change> changes = {
        {"write",
         [&](CVmRpStore* p) { return Code(p->write(kDisk, 401, 0, NumberedRpStream::SECTOR, sector.data())); }},
        {"createRP", [](CVmRpStore* p) { return Code(p->createRP(401, 200000, true, false)); }},
        {"noop", [](CVmRpStore* p) { return Code(p->noop(401, 402)); }},
        {"Checkpoint", [](CVmRpStore* p) { return p->Checkpoint(true).GetCode(); }},
        {"setProperty number", [](CVmRpStore* p) { return Code(p->setProperty("Owner", static_cast<int64_t>(6))); }},
        {"setProperty text", [](CVmRpStore* p) { return Code(p->setProperty("Label", std::string("x"))); }},
        {"deleteProperty", [](CVmRpStore* p) { return Code(p->deleteProperty("Owner")); }},
        {"addVmConfig", [](CVmRpStore* p) { return Code(p->addVmConfig(400, 3, "new")); }},
        {"PruneRps", [](CVmRpStore* p) { return p->PruneRps(200).GetCode(); }},
        {"pruneChanges", [](CVmRpStore* p) { return Code(p->pruneChanges(200)); }},
        {"PruneVMconfigs", [](CVmRpStore* p) { return p->PruneVMconfigs(400).GetCode(); }},
        {"setSnapList", [](CVmRpStore* p) { return Code(p->setSnapList({})); }},
        {"snapDeleted", [](CVmRpStore* p) { return Code(p->snapDeleted(200)); }},
        {"snapDeleted through", [](CVmRpStore* p) { return Code(p->snapDeleted(300, true)); }},
        {"DeleteRp by SeqNum", [](CVmRpStore* p) { return p->DeleteRp(200, true, 0).GetCode(); }},
        {"DeleteActiveRp", [](CVmRpStore* p) { return p->DeleteActiveRp().GetCode(); }},
        {"Merge", [](CVmRpStore* p) { return p->Merge().GetCode(); }},
        {"clear", [](CVmRpStore* p) { return Code(p->clear()); }},
        {"setMergeRules", [](CVmRpStore* p) { return Code(p->setMergeRules({{60, 10}, {600, 60}})); }},
        {"enableRPMerging", [](CVmRpStore* p) { return Code(p->enableRPMerging(true)); }},
        {"VacuumDb", [](CVmRpStore* p) { return p->VacuumDb().GetCode(); }},
        {"Create", [](CVmRpStore* p) { return p->Create().GetCode(); }},
        {"Delete", [](CVmRpStore* p) { return p->Delete().GetCode(); }},
        {"DeleteRp of the oldest RP", [](CVmRpStore* p) { return p->DeleteRp(p->GetOldestRp()).GetCode(); }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.Name);
        EXPECT_EQ(change.Expected, change.Call(pView.get()));
        EXPECT_TRUE(pView->IsOpen());
        EXPECT_TRUE(pView->IsOk());
        std::list<CVmRpStore::RP> list;
        ASSERT_TRUE(pView->GetRpList(&list).Ok());
        std::vector<uint64_t> seqNums;
        for (const CVmRpStore::RP& summary : list)
            seqNums.push_back(summary.SeqNum);
        EXPECT_EQ(first.SeqNums, seqNums) << "the view changed";
    }
    EXPECT_EQ(RPS_READ_ONLY, Code(session.pStore->DeleteVmRpStore(pView)));

    // The view is as it was: the same RPs with the same data, the property,
    // the configuration and the sequence number.
    ViewPass again;
    EXPECT_TRUE(CheckEveryRp(pView.get(), images, &again));
    EXPECT_EQ(first.SeqNums, again.SeqNums);
    int64_t owner = 0;
    EXPECT_TRUE(Ok(pView->getProperty("Owner", &owner)));
    EXPECT_EQ(5, owner);
    std::vector<char> stored;
    EXPECT_TRUE(Ok(pView->getVmConfig(300, &stored)));
    EXPECT_EQ(config, std::string(stored.begin(), stored.end()));
    uint64_t last = 0;
    EXPECT_TRUE(Ok(pView->getLastSeqNum(&last)));
    EXPECT_EQ(400u, last);
    EXPECT_TRUE(Ok(session.Close(pView)));
    EXPECT_EQ(0u, session.pStore->GetReadOnlyCount());

    // The writer's clean close folded the write-ahead log back and removed
    // it; a shared reader makes SQLite's "-wal" and "-shm" companions again
    // (they are SQLite's, and hold nothing of the store), which gives their
    // directory new times. Nothing else changed, times included.
    const std::string vmDir = "Path1/" + std::string(kVm);
    TreeAllowances sqliteOwn;
    sqliteOwn.MayChange = {vmDir + "/VmRpStore.Db-wal", vmDir + "/VmRpStore.Db-shm"};
    sqliteOwn.DirsMayChange = {vmDir};
    EXPECT_EQ("", DescribeTreeChanges(before, SnapshotTree(root.Path()), sqliteOwn));
}

// A writer in another process holds the VM store's writer lock and goes on
// writing: a read-only open works meanwhile and reads every RP right, a
// writer's open here is refused, and a refresh shows the RPs cut since.
// Once the writer is killed, a writer here opens beside the reader: the
// reader held no lock.
TEST(VmStoreReadOnly, ReadsBesideAWriterInAnotherProcess)
{
    ScopedConfig config(kSmallJournals);
    TempDir root;
    const std::vector<std::string> paths = {root / "Path1"};
    WriterPlan plan;
    plan.Paths = paths;
    plan.Create = true;
    plan.AckCuts = 3;
    plan.CutPeriodMs = 10;
    const pid_t parent = ::getpid();
    ChildProcess writer([&](ChildProcess& self) {
        DieWithParent(parent);
        return RunWriter(self, plan);
    });
    for (int i = 0; i < plan.AckCuts; ++i) {
        char ack = 0;
        ASSERT_TRUE(writer.WaitAck(&ack));
        ASSERT_EQ('C', ack);
    }

    NumberedRpStream stream(kDiskBytes);
    ExpectedImages images(stream, kFill);
    StoreSession session(paths);
    ASSERT_TRUE(session.Ready());
    boost::shared_ptr<CVmRpStore> pView;
    ASSERT_TRUE(Ok(session.Open(kVm, Access::ReadOnly, &pView)));
    ViewPass pass;
    ASSERT_TRUE(CheckEveryRp(pView.get(), images, &pass));
    EXPECT_GE(pass.Newest(), NumberedRpStream::CutSeqNum(3));

    boost::shared_ptr<CVmRpStore> pWriter;
    EXPECT_EQ(RPS_IN_USE, Code(session.Open(kVm, Access::Write, &pWriter)));
    EXPECT_FALSE(pWriter);

    const uint64_t seen = pass.Newest();
    CStatus refreshed;
    ASSERT_TRUE(WaitUntil(
        [&] {
            std::list<CVmRpStore::RP> list;
            refreshed = pView->Refresh();
            return !refreshed.Ok() || (pView->GetRpList(&list).Ok() && !list.empty() && list.back().SeqNum > seen);
        },
        120000));
    ASSERT_TRUE(refreshed.Ok()) << refreshed.ToStr();
    ASSERT_TRUE(CheckEveryRp(pView.get(), images, &pass));
    EXPECT_GT(pass.Newest(), seen);

    ASSERT_TRUE(ChildProcess::KilledBySigKill(writer.Kill())) << "the writer stopped before it was killed";
    ASSERT_TRUE(Ok(session.Open(kVm, Access::Write, &pWriter)));
    ViewPass recovered;
    EXPECT_TRUE(CheckEveryRp(pWriter.get(), images, &recovered));
    EXPECT_GE(recovered.Newest(), pass.Newest());
    // The view did not move with the writer's recovery.
    ViewPass still;
    EXPECT_TRUE(CheckEveryRp(pView.get(), images, &still));
    EXPECT_EQ(pass.SeqNums, still.SeqNums);
    EXPECT_TRUE(Ok(session.Close(pWriter)));
    EXPECT_TRUE(Ok(session.Close(pView)));
}

// A reader follows a writer child that ingests into one disk, cuts RPs,
// checkpoints, merges within seconds and prunes what is older than a few
// seconds, with journal files of 1 MB: merges and prunes remove files the
// reader holds. The reader refreshes, lists and reads every RP against the
// model; it also keeps a view while the writer prunes or merges its oldest
// RP away and removes a file of it, and reads that view right. Writers are
// killed and replaced in the middle; each goes on behind what the store
// kept, and a view taken before a kill reads right after the next writer's
// recovery.
TEST(VmStoreReadOnly, ReaderFollowsAWriterThatMergesPrunesAndIsReplaced)
{
    ScopedConfig config(std::string(kSmallJournals) + "VmRpStoreCheckpointIntervalSeconds = 1\n");
    TempDir root;
    const std::vector<std::string> paths = {root / "Path1", root / "Path2"};
    const uint64_t seconds = SoakSeconds();
    const size_t writerCount = std::max<size_t>(2, static_cast<size_t>(seconds / 30) + 1);
    const double phaseSeconds = static_cast<double>(seconds) / static_cast<double>(writerCount);

    // Every writer is forked now; all but the first wait at their gate.
    const pid_t parent = ::getpid();
    std::vector<std::unique_ptr<Gate>> gates;
    for (size_t i = 0; i < writerCount; ++i)
        gates.emplace_back(new Gate());
    std::vector<std::unique_ptr<ChildProcess>> writers;
    for (size_t i = 0; i < writerCount; ++i) {
        WriterPlan plan;
        plan.Paths = paths;
        plan.Create = i == 0;
        plan.Merge = true;
        plan.PruneAgeSeconds = 4;
        // A hundred RPs a second at most, so that on a fast machine the
        // chain a reader walks in every pass stays some hundred RPs long.
        plan.CutPeriodMs = 10;
        Gate* pGate = gates[i].get();
        writers.emplace_back(new ChildProcess([plan, pGate, parent](ChildProcess& self) {
            DieWithParent(parent);
            if (!pGate->Wait())
                return 1;
            return RunWriter(self, plan);
        }));
    }

    NumberedRpStream stream(kDiskBytes);
    ExpectedImages images(stream, kFill);
    struct Totals {
        size_t Passes = 0;
        size_t RpsRead = 0;
        size_t HeldViewReads = 0;
        size_t MostHeldRemovedFiles = 0;
        size_t MostMergedRps = 0;
        uint64_t HighestFirst = 0;
    } totals;
    std::unique_ptr<StoreSession> pSession;
    boost::shared_ptr<CVmRpStore> pView;
    ViewPass pass;
    uint64_t newest = 0;
    auto refreshAndCheck = [&]() -> bool {
        CStatus status = pView->Refresh();
        if (!status.Ok()) {
            ADD_FAILURE() << "Refresh: " << status.ToStr();
            return false;
        }
        bool ok = CheckEveryRp(pView.get(), images, &pass);
        ++totals.Passes;
        totals.RpsRead += pass.SeqNums.size();
        totals.MostMergedRps = std::max(totals.MostMergedRps, pass.MergedRps);
        totals.HighestFirst = std::max(totals.HighestFirst, pass.First);
        // A committed RP never goes away from the newest end.
        EXPECT_GE(pass.Newest(), newest) << "the newest RP went back";
        newest = std::max(newest, pass.Newest());
        return ok;
    };
    // Keeps the view while the writer removes its oldest RP (prunes it, or
    // merges it into a coarser one) and a journal file the view holds, then
    // reads the view again: the same RPs, the same bytes.
    auto readHeldView = [&]() -> bool {
        const uint64_t oldest = pass.SeqNums.front();
        const uint32_t level = pView->GetRp(oldest)->GetLevel();
        bool probeFailed = false;
        size_t heldRemoved = 0;
        bool removed = WaitUntil(
            [&] {
                boost::shared_ptr<CVmRpStore> pProbe;
                CLmError error = pSession->Open(kVm, Access::ReadOnly, &pProbe);
                if (error.IsError()) {
                    ADD_FAILURE() << "a read-only open beside the writer: " << Code(error);
                    probeFailed = true;
                    return true;
                }
                bool present = pProbe->GetRp(level, oldest) != nullptr;
                EXPECT_TRUE(Ok(pSession->Close(pProbe)));
                heldRemoved = CountHeldRemovedJournalFiles();
                return !present && heldRemoved > 0;
            },
            120000);
        if (probeFailed)
            return false;
        if (!removed) {
            ADD_FAILURE() << "the writer did not remove RP " << oldest << " and a file the view holds in time";
            return false;
        }
        ViewPass held;
        bool ok = CheckEveryRp(pView.get(), images, &held);
        EXPECT_EQ(pass.SeqNums, held.SeqNums) << "the view changed without a refresh";
        ++totals.HeldViewReads;
        totals.MostHeldRemovedFiles = std::max(totals.MostHeldRemovedFiles, heldRemoved);
        return ok && pass.SeqNums == held.SeqNums;
    };

    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < writerCount; ++i) {
        SCOPED_TRACE("writer " + std::to_string(i));
        const auto phaseStart = std::chrono::steady_clock::now();
        gates[i]->Open();
        char ack = 0;
        ASSERT_TRUE(writers[i]->WaitAck(&ack));
        ASSERT_EQ('C', ack) << "the writer failed to start";
        if (!pSession) {
            // The first store thread of this process starts only now that
            // every child is forked.
            pSession.reset(new StoreSession(paths));
            ASSERT_TRUE(pSession->Ready());
            ASSERT_TRUE(Ok(pSession->Open(kVm, Access::ReadOnly, &pView)));
        } else {
            // The view taken before the previous writer was killed, read
            // after this one's recovery cut the journals and went on.
            ViewPass held;
            EXPECT_TRUE(CheckEveryRp(pView.get(), images, &held));
            EXPECT_EQ(pass.SeqNums, held.SeqNums);
        }
        // Each writer runs its share of the time, and until a refresh has
        // shown an RP it cut and one it merged and a held view was read;
        // the last also until one has shown that pruning moved the history
        // on.
        const uint64_t newestBefore = newest;
        const size_t heldReadsBefore = totals.HeldViewReads;
        const bool last = i + 1 == writerCount;
        bool merged = false;
        for (size_t round = 0;; ++round) {
            ASSERT_TRUE(refreshAndCheck());
            merged = merged || pass.NewestMerged > newestBefore;
            if (round % 2 == 1) {
                ASSERT_TRUE(readHeldView());
            }
            if (SecondsSince(phaseStart) >= phaseSeconds && newest > newestBefore &&
                totals.HeldViewReads > heldReadsBefore && merged && (!last || totals.HighestFirst > 1))
                break;
            ASSERT_LT(SecondsSince(phaseStart), phaseSeconds + 300)
                << "in time: new RP " << (newest > newestBefore) << ", merged RP " << merged << ", held view read "
                << (totals.HeldViewReads > heldReadsBefore) << ", pruned " << (totals.HighestFirst > 1);
        }
        ASSERT_TRUE(refreshAndCheck());
        ASSERT_TRUE(ChildProcess::KilledBySigKill(writers[i]->Kill())) << "the writer stopped before it was killed";
        // What the killed writer left, read before anyone repairs it.
        ViewPass held;
        EXPECT_TRUE(CheckEveryRp(pView.get(), images, &held));
        EXPECT_EQ(pass.SeqNums, held.SeqNums);
    }
    ASSERT_TRUE(refreshAndCheck());

    // The last writer's store, recovered by a writer here; the view as of
    // before it still reads right.
    boost::shared_ptr<CVmRpStore> pWriter;
    ASSERT_TRUE(Ok(pSession->Open(kVm, Access::Write, &pWriter)));
    ViewPass recovered;
    EXPECT_TRUE(CheckEveryRp(pWriter.get(), images, &recovered));
    EXPECT_GE(recovered.Newest(), newest);
    ViewPass held;
    EXPECT_TRUE(CheckEveryRp(pView.get(), images, &held));
    EXPECT_EQ(pass.SeqNums, held.SeqNums);
    EXPECT_TRUE(Ok(pSession->Close(pWriter)));
    EXPECT_TRUE(Ok(pSession->Close(pView)));
    pSession.reset();

    // Pruning moved the history on.
    EXPECT_GT(totals.HighestFirst, 1u);
    std::cout << "[ readonly ] " << SecondsSince(start) << " s, " << writerCount << " writers, newest RP "
              << newest / K << ", " << totals.Passes << " refreshed passes, " << totals.RpsRead << " RPs read, "
              << totals.HeldViewReads << " held views read, up to " << totals.MostHeldRemovedFiles
              << " removed journal files held, up to " << totals.MostMergedRps
              << " merged RPs in a view, history from RP " << totals.HighestFirst << " at the latest\n";
}

// The writer's database is readable by another process only because it no
// longer locks the file for itself: with "RpStoreDbExclusiveLocking" = 1 a
// read-only open beside it fails with a database error once SQLite's busy
// timeout has passed (it does not hang), and succeeds once the writer is
// gone; without the setting it succeeds at once.
TEST(VmStoreReadOnly, AnExclusivelyLockingWriterKeepsReadersOut)
{
    struct Case {
        const char* Name;
        bool Exclusive;
    };
    const Case cases[] = {{"exclusive locking", true}, {"shared locking", false}};
    const uint64_t busyTimeoutMs = 2000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ScopedConfig config(std::string(kSmallJournals) + "RpStoreDbExclusiveLocking = " + (c.Exclusive ? "1" : "0") +
                            "\nRpStoreDbBusyTimeoutMs = " + std::to_string(busyTimeoutMs) + "\n");
        TempDir root;
        WriterPlan plan;
        plan.Paths = {root / "Path1"};
        plan.Create = true;
        plan.IdleAfterRp = 3;
        const pid_t parent = ::getpid();
        ChildProcess writer([&](ChildProcess& self) {
            DieWithParent(parent);
            return RunWriter(self, plan);
        });
        char ack = 0;
        ASSERT_TRUE(writer.WaitAck(&ack));
        ASSERT_EQ('C', ack);
        ASSERT_TRUE(writer.WaitAck(&ack));
        ASSERT_EQ('I', ack);

        NumberedRpStream stream(kDiskBytes);
        ExpectedImages images(stream, kFill);
        StoreSession session(plan.Paths);
        ASSERT_TRUE(session.Ready());
        boost::shared_ptr<CVmRpStore> pView;
        const auto start = std::chrono::steady_clock::now();
        CLmError error = session.Open(kVm, Access::ReadOnly, &pView);
        const double elapsed = SecondsSince(start);
        std::cout << "[ readonly ] " << c.Name << ": read-only open beside the writer took " << elapsed << " s\n";
        ViewPass pass;
        if (c.Exclusive) {
            EXPECT_EQ(RPS_DB_ERROR, Code(error));
            EXPECT_FALSE(pView);
            // SQLite waits the busy timeout out once; three times that is a
            // wide margin for a loaded machine, and less than waiting it out
            // again and again.
            EXPECT_LT(elapsed, 3.0 * static_cast<double>(busyTimeoutMs) / 1000.0);
            ASSERT_TRUE(ChildProcess::KilledBySigKill(writer.Kill()));
            // The lock went with the writer.
            ASSERT_TRUE(Ok(session.Open(kVm, Access::ReadOnly, &pView)));
        } else {
            ASSERT_TRUE(Ok(error));
        }
        EXPECT_TRUE(CheckEveryRp(pView.get(), images, &pass));
        EXPECT_EQ((std::vector<uint64_t>{100, 200, 300}), pass.SeqNums);
        EXPECT_TRUE(Ok(session.Close(pView)));
    }
}
