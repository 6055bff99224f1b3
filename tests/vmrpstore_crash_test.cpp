// Crash recovery end to end: a child process works on a VM store and is
// killed with SIGKILL at a step it has acknowledged; the parent reopens the
// store and checks what survived. The child's work is generated from a seed,
// so that the parent knows every byte the child wrote without being told.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <list>
#include <random>
#include <vector>

#include <unistd.h>

#include "ZOZ/Platform/LmFile.h"
#include "support/TestSupport.h"
#include "support/VmStoreFixture.h"

using namespace rpstest;

namespace {

const uint32_t kSector = 512;
const uint32_t kCluster = 524288;
const uint64_t kDiskBytes = 4 * kCluster;
const uint8_t kFill = 0xEE;

// Small journal files, so that the work spans several of them and the cut
// at open crosses file boundaries.
const char* const kConfig = "[ZOZ]\nRpStoreJournalMaxFileSizeMB = 1\n";

// The deterministic part of a child's work: writes and RP cuts, fed to a
// store (in the child) or only to the model (in the parent).
class Script {
public:
    Script(uint64_t seed, CVmRpStore* pStore, VmStoreModel* pModel) : m_Random(seed), m_pStore(pStore), m_pModel(pModel) {}

    // Returns false when the store refused.
    bool Write(const std::string& diskId, uint64_t offset, uint32_t size)
    {
        std::vector<uint8_t> data = RandomBytes(m_Random, size);
        ++m_SeqNum;
        if (m_pStore && m_pStore->write(diskId, m_SeqNum, offset, size, data.data()).IsError())
            return false;
        m_pModel->Write(diskId, m_SeqNum, offset, data);
        return true;
    }

    bool RandomWrites(int count)
    {
        for (int i = 0; i < count; ++i) {
            uint64_t sectors = m_Random() % 5 == 0 ? 1 + m_Random() % 1500 : 1 + m_Random() % 32;
            uint64_t first = m_Random() % (kDiskBytes / kSector - sectors + 1);
            if (!Write(m_Random() % 2 ? kDiskA : kDiskB, first * kSector, static_cast<uint32_t>(sectors * kSector)))
                return false;
        }
        return true;
    }

    bool Cut(bool consistent = false)
    {
        ++m_SeqNum;
        m_Time += 60;
        if (m_pStore && m_pStore->createRP(m_SeqNum, static_cast<int64_t>(m_Time), consistent, false).IsError())
            return false;
        m_pModel->Cut(m_SeqNum);
        return true;
    }

    uint64_t SeqNum() const { return m_SeqNum; }
    // Continues behind a sequence number the store has accepted.
    void StartAfter(uint64_t seqNum) { m_SeqNum = seqNum; }

private:
    std::mt19937_64 m_Random;
    CVmRpStore* m_pStore;
    VmStoreModel* m_pModel;
    uint64_t m_SeqNum = 0;
    uint64_t m_Time = 50000;
};

void ExpectRead(CVmRpStore* pStore, const VmStoreModel& model, const std::string& diskId, uint64_t high,
                uint64_t low)
{
    SCOPED_TRACE("disk " + diskId.substr(0, 8) + " high " + std::to_string(high) + " low " + std::to_string(low));
    std::vector<uint8_t> data(kDiskBytes, kFill);
    CStatus status = pStore->Read(high, low, diskId, 0, data.data(), static_cast<uint32_t>(kDiskBytes));
    ASSERT_TRUE(status.Ok()) << status.ToStr();
    std::vector<uint8_t> expected = model.Expected(diskId, high, low, 0, static_cast<uint32_t>(kDiskBytes), kFill);
    for (uint64_t i = 0; i < kDiskBytes; i += kSector) {
        if (std::memcmp(&data[i], &expected[i], kSector) != 0)
            FAIL() << "sector " << i / kSector << " differs";
    }
}

void ExpectEveryRp(CVmRpStore* pStore, const VmStoreModel& model)
{
    std::list<CVmRpStore::RP> list;
    ASSERT_TRUE(pStore->GetRpList(&list).Ok());
    std::vector<uint64_t> seqNums;
    for (const auto& rp : list)
        seqNums.push_back(rp.SeqNum);
    EXPECT_EQ(model.Rps(), seqNums);
    for (uint64_t seqNum : model.Rps()) {
        ExpectRead(pStore, model, kDiskA, seqNum, 0);
        ExpectRead(pStore, model, kDiskB, seqNum, 0);
    }
    if (model.Rps().size() >= 2) {
        uint64_t newest = model.Rps().back();
        uint64_t second = model.Rps()[1];
        ExpectRead(pStore, model, kDiskA, newest, second);
    }
}

// Acknowledgements of the children.
const char kAckCheckpoint = 'C';
const char kAckSaved = 'S';
const char kAckWriting = 'W';
const char kAckReady = 'R';
const char kAckFailed = 'F';

const uint64_t kSeed = 424242;

// Committed RPs, then the writes of the active RP up to its checkpoint.
bool CommittedAndCheckpointed(Script& script)
{
    for (int rp = 0; rp < 5; ++rp) {
        if (!script.RandomWrites(6) || !script.Cut(rp % 2 == 0))
            return false;
    }
    return script.RandomWrites(8);
}

TEST(VmStoreCrash, KilledWriterComesBackAtItsCheckpoint)
{
    ScopedConfig config(kConfig);
    TempDir root;
    std::vector<std::string> paths = {root / "Path1", root / "Path2"};

    ChildProcess child([&](ChildProcess& self) {
        VmStoreOwner owner;
        boost::shared_ptr<CVmRpStore> pStore = MakeVmStore(&owner, paths);
        VmStoreModel model;
        Script script(kSeed, pStore.get(), &model);
        if (!owner.Ok() || !pStore->Create().Ok() || !CommittedAndCheckpointed(script) ||
            !pStore->Checkpoint(true).Ok()) {
            self.Ack(kAckFailed);
            return 1;
        }
        self.Ack(kAckCheckpoint);

        // Behind the checkpoint: new data over clusters the checkpoint holds
        // and into new ones, saved by the cache's writer and recorded in a
        // committed transaction, as the database's commit thread would.
        std::mt19937_64 random(7);
        uint64_t seqNum = script.SeqNum();
        for (int i = 0; i < 40; ++i) {
            std::vector<uint8_t> data = RandomBytes(random, 16 * kSector);
            uint64_t offset = (random() % (kDiskBytes / kSector - 16)) * kSector;
            if (pStore->write(i % 2 ? kDiskA : kDiskB, ++seqNum, offset, 16 * kSector, data.data()).IsError()) {
                self.Ack(kAckFailed);
                return 1;
            }
        }
        if (!SaveDirtyClusters(owner.GetClusterCache(), pStore->GetActiveRp().get()).Ok() ||
            !pStore->GetDb()->Begin().Ok() || !pStore->GetDb()->Commit().Ok()) {
            self.Ack(kAckFailed);
            return 1;
        }
        self.Ack(kAckSaved);

        // And on, until the parent kills it in the middle of something.
        for (uint64_t round = 0;; ++round) {
            std::vector<uint8_t> data = RandomBytes(random, 64 * kSector);
            uint64_t offset = (random() % (kDiskBytes / kSector - 64)) * kSector;
            if (pStore->write(round % 2 ? kDiskA : kDiskB, ++seqNum, offset, 64 * kSector, data.data()).IsError()) {
                self.Ack(kAckFailed);
                return 1;
            }
            if (round == 20)
                self.Ack(kAckWriting);
        }
    });

    for (char expected : {kAckCheckpoint, kAckSaved, kAckWriting}) {
        char ack = 0;
        ASSERT_TRUE(child.WaitAck(&ack)) << "the child ended before step " << expected;
        ASSERT_EQ(expected, ack);
    }
    int status = child.Kill();
    ASSERT_TRUE(ChildProcess::KilledBySigKill(status));

    // What the child wrote up to its checkpoint, generated again.
    VmStoreModel model;
    Script replay(kSeed, nullptr, &model);
    ASSERT_TRUE(CommittedAndCheckpointed(replay));
    uint64_t checkpointSeqNum = replay.SeqNum();

    VmStoreOwner owner;
    ASSERT_TRUE(owner.Ok());
    boost::shared_ptr<CVmRpStore> pStore = MakeVmStore(&owner, paths);
    LogCapture log;
    CStatus openStatus = pStore->Open();
    ASSERT_TRUE(openStatus.Ok()) << openStatus.ToStr();
    EXPECT_TRUE(log.Contains("NumRps [5]"));

    // The checkpointed RP is active again, at its checkpoint.
    boost::shared_ptr<CRecoveryPoint> pActive = pStore->GetActiveRp();
    ASSERT_TRUE(pActive);
    EXPECT_FALSE(pActive->IsCommitted());
    EXPECT_EQ(checkpointSeqNum, pActive->GetSeqNum());
    uint64_t lastSeqNum = 0;
    ASSERT_FALSE(pStore->getLastSeqNum(&lastSeqNum).IsError());
    EXPECT_EQ(checkpointSeqNum, lastSeqNum);
    EXPECT_EQ(model.Rps().back(), pStore->GetNewestRp()->GetSeqNum());
    // The journal ends right behind the checkpoint's end marker.
    CJournal* pJournal = pStore->GetLevelJournal(0);
    EXPECT_EQ(pJournal->IncJrnlPos(pActive->GetJrnlEnd(), CVmRpStore::END_RP_SIZE), pJournal->GetCurPos());
    EXPECT_GT(pJournal->GetLastFileId(), 1u);

    ExpectEveryRp(pStore.get(), model);

    // Cutting the active RP keeps exactly what the checkpoint held.
    Script next(kSeed + 1, pStore.get(), &model);
    uint64_t cutSeqNum = checkpointSeqNum + 1;
    ASSERT_FALSE(pStore->createRP(cutSeqNum, 90000, true, false).IsError());
    model.Cut(cutSeqNum);
    ExpectRead(pStore.get(), model, kDiskA, cutSeqNum, 0);
    ExpectRead(pStore.get(), model, kDiskB, cutSeqNum, 0);
    ExpectRead(pStore.get(), model, kDiskA, cutSeqNum, cutSeqNum);
    ASSERT_TRUE(pStore->Close().Ok());

    // And it all stays so across a clean reopen.
    pStore = MakeVmStore(&owner, paths);
    ASSERT_TRUE(pStore->Open().Ok());
    EXPECT_FALSE(pStore->GetActiveRp());
    EXPECT_EQ(cutSeqNum, pStore->GetLastSeqNum());
    ExpectEveryRp(pStore.get(), model);
    ASSERT_TRUE(pStore->Close().Ok());
}

// A power loss right after createRP returned, with every file the store
// writes (journals, database, write-ahead log) cut back to what was synced:
// under the default settings the RPs the cuts acknowledged are all there,
// byte-exact, and the store resumes behind the last one. The database level
// OFF, which syncs nothing of the database, loses them: the case shows that
// the simulated loss reaches the database at all.
TEST(VmStoreCrash, APowerLossAfterACutKeepsEveryAcknowledgedRp)
{
    struct Case {
        const char* Name;
        const char* Keys;
        bool Survives;
    };
    const Case cases[] = {
        {"default", "", true},
        {"FULL", "RpStoreDbSynchronous = 2\n", true},
        {"OFF", "RpStoreDbSynchronous = 0\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ScopedConfig config(std::string(kConfig) + c.Keys);
        TempDir root;
        std::vector<std::string> paths = {root / "Path1", root / "Path2"};
        const int kCuts = 3;
        ChildProcess child([&](ChildProcess& self) {
            CLmCrashSimulator::Enable();
            VmStoreOwner owner;
            boost::shared_ptr<CVmRpStore> pStore = MakeVmStore(&owner, paths);
            VmStoreModel model;
            Script script(kSeed, pStore.get(), &model);
            if (!owner.Ok() || !pStore->Create().Ok()) {
                self.Ack(kAckFailed);
                return 1;
            }
            for (int cut = 0; cut < kCuts; ++cut) {
                if (!script.RandomWrites(12) || !script.Cut(cut == 0)) {
                    self.Ack(kAckFailed);
                    return 1;
                }
            }
            self.Ack(kAckReady);
            // The loss, with the store still open and its threads running.
            CLmCrashSimulator::PowerCut();
            _exit(0);
        });
        char ack = 0;
        ASSERT_TRUE(child.WaitAck(&ack));
        ASSERT_EQ(kAckReady, ack);
        ASSERT_TRUE(ChildProcess::ExitedCleanly(child.Wait()));

        VmStoreModel model;
        Script replay(kSeed, nullptr, &model);
        for (int cut = 0; cut < kCuts; ++cut)
            ASSERT_TRUE(replay.RandomWrites(12) && replay.Cut(cut == 0));

        VmStoreOwner owner;
        ASSERT_TRUE(owner.Ok());
        boost::shared_ptr<CVmRpStore> pStore = MakeVmStore(&owner, paths);
        CStatus openStatus = pStore->Open();
        if (!c.Survives) {
            uint64_t last = 0;
            bool lost = !openStatus.Ok() || pStore->getLastSeqNum(&last).IsError() || last != replay.SeqNum();
            EXPECT_TRUE(lost) << "the simulated power loss left the database's unsynced writes in place";
            if (openStatus.Ok()) {
                EXPECT_TRUE(pStore->Close().Ok());
            }
            continue;
        }
        ASSERT_TRUE(openStatus.Ok()) << openStatus.ToStr();
        uint64_t last = 0;
        ASSERT_FALSE(pStore->getLastSeqNum(&last).IsError());
        EXPECT_EQ(replay.SeqNum(), last);
        ExpectEveryRp(pStore.get(), model);
        ASSERT_FALSE(pStore->createRP(last + 1, 90000, true, false).IsError());
        ASSERT_TRUE(pStore->Close().Ok());
    }
}

// The active RP began in a journal file that the process had just rolled
// to, and had no checkpoint when it was killed: the journal's own recovery
// removes that file, so the RP's recorded start lies beyond the journal's
// end. Its deletion at open must cut nothing and must not fail the open.
TEST(VmStoreCrash, ActiveRpBeganInAFileThatRecoveryRemoved)
{
    ScopedConfig config(kConfig);
    TempDir root;
    std::vector<std::string> paths = {root / "Path1", root / "Path2"};
    ChildProcess child([&](ChildProcess& self) {
        VmStoreOwner owner;
        boost::shared_ptr<CVmRpStore> pStore = MakeVmStore(&owner, paths);
        VmStoreModel model;
        Script script(kSeed, pStore.get(), &model);
        if (!owner.Ok() || !pStore->Create().Ok() || !script.RandomWrites(6) || !script.Cut() ||
            !script.RandomWrites(3)) {
            self.Ack(kAckFailed);
            return 1;
        }
        // Where a roll right before the RP's BeginRp would have put it.
        boost::shared_ptr<CRecoveryPoint> pActive = pStore->GetActiveRp();
        CRecoveryPointRecord record = pActive->GetRecord();
        record.StartJrnlPos = CJournalPosition(pStore->GetLevelJournal(0)->GetCurPos().Id + 1,
                                               CJournal::FILE_HEADER_SIZE);
        if (!SaveDirtyClusters(owner.GetClusterCache(), pActive.get()).Ok() ||
            !pStore->GetDb()->Update(&record).Ok() || !pStore->GetDb()->Begin().Ok() ||
            !pStore->GetDb()->Commit().Ok()) {
            self.Ack(kAckFailed);
            return 1;
        }
        self.Ack(kAckReady);
        for (;;)
            pStore->LogCounters();  // busy until killed
    });
    char ack = 0;
    ASSERT_TRUE(child.WaitAck(&ack));
    ASSERT_EQ(kAckReady, ack);
    ASSERT_TRUE(ChildProcess::KilledBySigKill(child.Kill()));

    VmStoreModel model;
    Script replay(kSeed, nullptr, &model);
    ASSERT_TRUE(replay.RandomWrites(6) && replay.Cut());
    uint64_t rpSeqNum = replay.SeqNum();

    VmStoreOwner owner;
    ASSERT_TRUE(owner.Ok());
    boost::shared_ptr<CVmRpStore> pStore = MakeVmStore(&owner, paths);
    CStatus status = pStore->Open();
    ASSERT_TRUE(status.Ok()) << status.ToStr();
    EXPECT_FALSE(pStore->GetActiveRp());
    EXPECT_EQ(rpSeqNum, pStore->GetLastSeqNum());
    boost::shared_ptr<CRecoveryPoint> pRp = pStore->GetNewestRp();
    ASSERT_TRUE(pRp);
    CJournal* pJournal = pStore->GetLevelJournal(0);
    EXPECT_EQ(pJournal->IncJrnlPos(pRp->GetJrnlEnd(), CVmRpStore::END_RP_SIZE), pJournal->GetCurPos());
    ExpectEveryRp(pStore.get(), model);

    // The store takes writes again behind its RP.
    Script next(kSeed + 5, pStore.get(), &model);
    next.StartAfter(rpSeqNum);
    ASSERT_TRUE(next.RandomWrites(3) && next.Cut());
    ExpectEveryRp(pStore.get(), model);
    ASSERT_TRUE(pStore->Close().Ok());
}

// Level-0 RPs 100 to 500 with data; a merge of RPs 100 and 200 into level 1
// was under way when the process was killed.
class VmStoreInterruptedMerge : public ::testing::Test {
protected:
    static bool BuildChain(Script& script)
    {
        for (int rp = 0; rp < 3; ++rp) {
            if (!script.RandomWrites(5) || !script.Cut())
                return false;
        }
        return true;
    }
    static bool BuildMore(Script& script)
    {
        for (int rp = 0; rp < 2; ++rp) {
            if (!script.RandomWrites(5) || !script.Cut())
                return false;
        }
        return true;
    }

    // Runs the child until it acknowledges, kills it, and reopens.
    void RunAndReopen(const std::function<bool(CVmRpStore*, VmStoreOwner&, VmStoreModel&)>& work)
    {
        std::vector<std::string> paths = m_Paths;
        ChildProcess child([&](ChildProcess& self) {
            VmStoreOwner owner;
            boost::shared_ptr<CVmRpStore> pStore = MakeVmStore(&owner, paths);
            VmStoreModel model;
            if (!owner.Ok() || !pStore->Create().Ok() ||
                pStore->setMergeRules({{600, 60}, {3600, 900}}).IsError() || !work(pStore.get(), owner, model)) {
                self.Ack(kAckFailed);
                return 1;
            }
            self.Ack(kAckReady);
            for (;;)
                pStore->LogCounters();  // busy until killed
        });
        char ack = 0;
        ASSERT_TRUE(child.WaitAck(&ack));
        ASSERT_EQ(kAckReady, ack);
        ASSERT_TRUE(ChildProcess::KilledBySigKill(child.Kill()));

        m_pOwner.reset(new VmStoreOwner());
        ASSERT_TRUE(m_pOwner->Ok());
        m_pStore = MakeVmStore(m_pOwner.get(), paths);
        CStatus status = m_pStore->Open();
        ASSERT_TRUE(status.Ok()) << status.ToStr();
    }

    void TearDown() override
    {
        if (m_pStore) {
            EXPECT_TRUE(m_pStore->Close().Ok());
            m_pStore.reset();
        }
        m_pOwner.reset();
    }

    ScopedConfig m_Config{kConfig};
    TempDir m_Root;
    std::vector<std::string> m_Paths{m_Root / "Path1", m_Root / "Path2"};
    std::unique_ptr<VmStoreOwner> m_pOwner;
    boost::shared_ptr<CVmRpStore> m_pStore;
};

TEST_F(VmStoreInterruptedMerge, UncommittedMergedRpIsDroppedWhileLaterRpsStay)
{
    RunAndReopen([](CVmRpStore* pStore, VmStoreOwner& owner, VmStoreModel& model) {
        Script script(kSeed, pStore, &model);
        if (!BuildChain(script))
            return false;
        std::list<CVmRpStore::RP> list;
        if (!pStore->GetRpList(&list).Ok() || list.size() != 3)
            return false;
        auto it = list.begin();
        boost::shared_ptr<CRecoveryPoint> pFirst = pStore->GetRp(0, (it++)->SeqNum);
        boost::shared_ptr<CRecoveryPoint> pSecond = pStore->GetRp(0, it->SeqNum);
        boost::shared_ptr<CRecoveryPoint> pMerged;
        if (!BuildMergedRp(pStore, {pFirst, pSecond}, false, &pMerged).Ok())
            return false;
        // The merge's clusters reach level 1's journal (as the cache's
        // writer saves them) while the write path goes on cutting level-0
        // RPs.
        if (!SaveDirtyClusters(owner.GetClusterCache(), pMerged.get()).Ok())
            return false;
        return BuildMore(script);
    });

    VmStoreModel model;
    Script replay(kSeed, nullptr, &model);
    ASSERT_TRUE(BuildChain(replay) && BuildMore(replay));

    EXPECT_EQ(2u, m_pStore->GetNumLevels());
    EXPECT_EQ(1u, m_pStore->GetMaxLevel());
    EXPECT_EQ(1u, m_pStore->GetLevelJournal(1)->GetFirstFileId());
    // Nothing of the merged RP is left in level 1's journal but its files.
    CJournal* pLevel1 = m_pStore->GetLevelJournal(1);
    EXPECT_EQ(CJournalPosition(pLevel1->GetLastFileId(), CJournal::FILE_HEADER_SIZE), pLevel1->GetCurPos());
    ExpectEveryRp(m_pStore.get(), model);
    boost::shared_ptr<CRecoveryPoint> pNewest = m_pStore->GetNewestRp();
    CJournal* pLevel0 = m_pStore->GetLevelJournal(0);
    EXPECT_EQ(pLevel0->IncJrnlPos(pNewest->GetJrnlEnd(), CVmRpStore::END_RP_SIZE), pLevel0->GetCurPos());

    // The store goes on behind its newest RP.
    std::vector<uint8_t> data(kSector, 1);
    uint64_t next = m_pStore->GetLastSeqNum() + 1;
    ASSERT_FALSE(m_pStore->write(kDiskA, next, 0, kSector, data.data()).IsError());
    ASSERT_FALSE(m_pStore->createRP(next + 1, 99999, false, false).IsError());
    model.Write(kDiskA, next, 0, data);
    model.Cut(next + 1);
    EXPECT_EQ(pNewest->GetSeqNum(), m_pStore->GetNewestRp()->GetPrevSeqNum());
    EXPECT_GT(m_pStore->GetNewestRp()->GetId(), pNewest->GetId());
    ExpectEveryRp(m_pStore.get(), model);
}

TEST_F(VmStoreInterruptedMerge, CommittedMergedRpReplacesItsSourcesAtOpen)
{
    RunAndReopen([](CVmRpStore* pStore, VmStoreOwner&, VmStoreModel& model) {
        Script script(kSeed, pStore, &model);
        if (!BuildChain(script))
            return false;
        std::list<CVmRpStore::RP> list;
        if (!pStore->GetRpList(&list).Ok() || list.size() != 3)
            return false;
        auto it = list.begin();
        boost::shared_ptr<CRecoveryPoint> pFirst = pStore->GetRp(0, (it++)->SeqNum);
        boost::shared_ptr<CRecoveryPoint> pSecond = pStore->GetRp(0, it->SeqNum);
        boost::shared_ptr<CRecoveryPoint> pMerged;
        if (!BuildMergedRp(pStore, {pFirst, pSecond}, true, &pMerged).Ok())
            return false;
        pStore->InsertRp(pMerged);
        // Killed before the sources are deleted.
        return BuildMore(script);
    });

    VmStoreModel model;
    Script replay(kSeed, nullptr, &model);
    ASSERT_TRUE(BuildChain(replay) && BuildMore(replay));
    uint64_t firstSeqNum = model.Rps()[0];
    uint64_t secondSeqNum = model.Rps()[1];
    model.ForgetRp(firstSeqNum);

    boost::shared_ptr<CRecoveryPoint> pMerged = m_pStore->GetRp(1, secondSeqNum);
    ASSERT_TRUE(pMerged);
    EXPECT_EQ(0u, pMerged->GetPrevSeqNum());
    EXPECT_FALSE(m_pStore->GetRp(0, firstSeqNum));
    EXPECT_FALSE(m_pStore->GetRp(0, secondSeqNum));
    EXPECT_EQ(pMerged, m_pStore->GetOldestRp());
    EXPECT_EQ(pMerged->GetTime(), m_pStore->GetOldestRpTime());
    ExpectEveryRp(m_pStore.get(), model);

    // The sources are gone from the database too.
    ASSERT_TRUE(m_pStore->Close().Ok());
    m_pStore = MakeVmStore(m_pOwner.get(), m_Paths);
    LogCapture log;
    ASSERT_TRUE(m_pStore->Open().Ok());
    EXPECT_FALSE(log.Contains("merged into level"));
    EXPECT_TRUE(log.Contains("NumRps [4]"));
    ExpectEveryRp(m_pStore.get(), model);
}

}  // namespace
