// A full disk on a small real file system (a loop-mounted ext4 image, else
// a size-limited tmpfs): a write, an RP cut, a checkpoint and a merge that
// meet it fail cleanly and leave the VM store and its database usable; once
// space is back (a filler file removed, or space pruning) the store takes
// the stream again without a reopen, and a reopen shows every committed RP
// with its data. Space pruning gives space back while the disk is full.
// Beside them, a table of ENOSPC injected at each write of the database
// during a cut: the reserve absorbs a single one, a lasting one fails the
// cut and the database goes on.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "ZOZ/Platform/KxClock.h"
#include "ZOZ/Platform/LmFile.h"
#include "ZOZ/RpStore/RpStore.h"
#include "ZOZ/RpStore/VmRpStore.h"
#include "support/RetentionFixture.h"
#include "support/SmallFileSystem.h"
#include "support/TestSupport.h"
#include "support/VmStoreFixture.h"

using namespace rpstest;

namespace {

const uint64_t kFsBytes = 64ull << 20;
const uint32_t kChunk = 256u << 10;           // bytes of one write
const uint64_t kDiskBytes = 32ull << 20;      // the part of disk A the tests write
const uint8_t kFill = 0xEE;
const char* const kFiller = "filler";
const char* const kKeys = "[ZOZ]\nRpStoreJournalMaxFileSizeMB = 1\n";

// The journal files of a level directory.
uint64_t CountJournalFiles(const std::string& dir)
{
    CLmDirectory listing;
    if (listing.Open(dir, "Journal.*").IsError())
        return 0;
    uint64_t count = 0;
    for (;;) {
        CLmString name;
        bool end = false;
        if (listing.GetEntry(&name, &end).IsError() || end)
            break;
        ++count;
    }
    return count;
}

// A VM store, its model and its write stream on a small file system.
class DiskFullTest : public ::testing::Test {
protected:
    explicit DiskFullTest(uint64_t cacheBytes = 64ull << 20) : m_Fs(kFsBytes), m_Config(kKeys), m_CacheBytes(cacheBytes)
    {
    }

    void SetUp() override
    {
        ASSERT_TRUE(m_Fs.Ok()) << "no small file system to fill: " << m_Fs.Reason();
        RecordProperty("FileSystem", m_Fs.Kind());
        ASSERT_TRUE(UseProcessLocks());
        m_pOwner.reset(new VmStoreOwner(m_CacheBytes));
        ASSERT_TRUE(m_pOwner->Ok());
        m_pStore = NewStore();
        ASSERT_TRUE(m_pStore->Create().Ok());
        ASSERT_TRUE(m_pStore->HasSpaceReserve());
    }

    void TearDown() override
    {
        if (m_pStore) {
            EXPECT_TRUE(m_pStore->Close().Ok());
        }
        m_pStore.reset();
        m_pOwner.reset();
    }

    boost::shared_ptr<CVmRpStore> NewStore() { return MakeVmStore(m_pOwner.get(), {m_Fs / "Path1"}); }

    // One write of `size` bytes at `offset` with the next sequence number;
    // the status code (the model takes it only when it was accepted).
    uint32_t Write(uint64_t offset, uint32_t size)
    {
        std::vector<uint8_t> data = RandomBytes(m_Random, size);
        uint64_t seq = ++m_Seq;
        uint32_t code = Code(m_pStore->write(kDiskA, seq, offset, size, data.data()));
        if (code == RPS_OK)
            m_Model.Write(kDiskA, seq, offset, data);
        return code;
    }
    // Writes `bytes` in chunks at `offset`; false when one was refused.
    bool WriteRange(uint64_t offset, uint64_t bytes)
    {
        for (uint64_t done = 0; done < bytes; done += kChunk) {
            if (Write((offset + done) % kDiskBytes, kChunk) != RPS_OK)
                return false;
        }
        return true;
    }
    // An RP marker with the next sequence number; the status code.
    uint32_t Cut(uint64_t time = 0)
    {
        uint64_t seq = ++m_Seq;
        uint32_t code = Code(m_pStore->createRP(seq, static_cast<int64_t>(time ? time : 1000 + seq), false, false));
        if (code == RPS_OK)
            m_Model.Cut(seq);
        return code;
    }

    // The failed call left the store and its database usable, with the
    // active RP dropped and the writer asked to resume.
    void ExpectCleanFailure(uint32_t code)
    {
        EXPECT_TRUE(code == RPS_OS_ERROR || code == RPS_NO_SPACE) << RpsCodeName(code);
        EXPECT_TRUE(m_pStore->IsOk());
        EXPECT_EQ(static_cast<uint32_t>(VMSTORE_STATE_OK), m_pStore->GetState());
        EXPECT_EQ(static_cast<uint32_t>(CVmRpStoreDb::DB_STATE_OK), m_pStore->GetDb()->GetState());
        CVmRpStoreDb::TxnInfo txn = m_pStore->GetDb()->GetTxnInfo();
        EXPECT_TRUE(txn.Open && txn.Hold);
        EXPECT_FALSE(m_pStore->GetActiveRp());
        EXPECT_TRUE(m_pStore->NeedsResync());
        // What the writer sends next would follow data the store dropped.
        std::vector<uint8_t> data(kChunk, 1);
        EXPECT_EQ(static_cast<uint32_t>(RPS_INVALID_STATE), Code(m_pStore->write(kDiskA, m_Seq + 1, 0, kChunk, data.data())));
    }

    // The writer asks where to resume and forgets what came after it.
    void Resume()
    {
        uint64_t last = 0;
        ASSERT_FALSE(m_pStore->getLastSeqNum(&last).IsError());
        ASSERT_FALSE(m_Model.Rps().empty());
        EXPECT_EQ(m_Model.Rps().back(), last) << "the store resumes at its newest RP";
        m_Model.DropAfter(last);
        m_Seq = last;
    }

    // Every RP of the chain reads back as the model says, and the chain is
    // exactly the model's RPs from `firstKept` on.
    void ExpectChainMatches(CVmRpStore* pStore, uint64_t firstKept = 0)
    {
        std::vector<uint64_t> expected;
        for (uint64_t seq : m_Model.Rps())
            if (seq >= firstKept)
                expected.push_back(seq);
        EXPECT_EQ(expected, ChainSeqNums(pStore));
        for (uint64_t seq : expected) {
            SCOPED_TRACE("RP " + std::to_string(seq));
            std::vector<uint8_t> data(kDiskBytes, kFill);
            CStatus status = pStore->Read(seq, 0, kDiskA, 0, data.data(), static_cast<uint32_t>(kDiskBytes));
            ASSERT_TRUE(status.Ok()) << status.ToStr();
            std::vector<uint8_t> want =
                m_Model.Expected(kDiskA, seq, firstKept, 0, static_cast<uint32_t>(kDiskBytes), kFill);
            ASSERT_TRUE(data == want);
        }
    }

    // Closes the store and opens it again from disk.
    void Reopen()
    {
        ASSERT_TRUE(m_pStore->Close().Ok());
        m_pStore = NewStore();
        ASSERT_TRUE(m_pStore->Open().Ok());
    }

    // After space came back: the stream goes on where the store said, and
    // a reopen shows every committed RP.
    void ExpectStreamResumes(uint64_t firstKept = 0)
    {
        ASSERT_NO_FATAL_FAILURE(Resume());
        ASSERT_TRUE(WriteRange(3 * kChunk, 4 * kChunk));
        ASSERT_EQ(static_cast<uint32_t>(RPS_OK), Cut());
        EXPECT_TRUE(m_pStore->HasSpaceReserve());
        ASSERT_NO_FATAL_FAILURE(ExpectChainMatches(m_pStore.get(), firstKept));
        ASSERT_NO_FATAL_FAILURE(Reopen());
        ASSERT_NO_FATAL_FAILURE(ExpectChainMatches(m_pStore.get(), firstKept));
    }

    SmallFileSystem m_Fs;
    ScopedConfig m_Config;
    uint64_t m_CacheBytes;
    std::unique_ptr<VmStoreOwner> m_pOwner;
    boost::shared_ptr<CVmRpStore> m_pStore;
    VmStoreModel m_Model;
    std::mt19937_64 m_Random{20};
    uint64_t m_Seq = 0;
};

// A cache small enough that its writer saves clusters while writes go on:
// a write meets the full disk itself.
class DiskFullSmallCacheTest : public DiskFullTest {
protected:
    DiskFullSmallCacheTest() : DiskFullTest(4ull << 20) {}
};

TEST_F(DiskFullSmallCacheTest, WriteMeetingAFullDiskDropsTheActiveRpAndTheStreamResumes)
{
    ASSERT_TRUE(WriteRange(0, 8 * kChunk));
    ASSERT_EQ(static_cast<uint32_t>(RPS_OK), Cut());
    ASSERT_TRUE(WriteRange(8 * kChunk, 8 * kChunk));
    ASSERT_EQ(static_cast<uint32_t>(RPS_OK), Cut());
    ASSERT_GT(m_Fs.Fill(kFiller), 0u);

    // The cache's writer meets the full disk; a later write into the RP
    // reports it.
    uint32_t code = RPS_OK;
    for (uint64_t i = 0; i < 4 * kDiskBytes / kChunk && code == RPS_OK; ++i)
        code = Write((i * kChunk) % kDiskBytes, kChunk);
    ASSERT_NE(static_cast<uint32_t>(RPS_OK), code) << "no write met the full disk";
    ASSERT_NO_FATAL_FAILURE(ExpectCleanFailure(code));
    ASSERT_NO_FATAL_FAILURE(ExpectChainMatches(m_pStore.get()));

    m_Fs.Remove(kFiller);
    ExpectStreamResumes();
}

TEST_F(DiskFullTest, CutMeetingAFullDiskDropsTheActiveRpAndTheStreamResumes)
{
    ASSERT_TRUE(WriteRange(0, 8 * kChunk));
    ASSERT_EQ(static_cast<uint32_t>(RPS_OK), Cut());
    // Held in the cache until the cut saves it.
    ASSERT_TRUE(WriteRange(8 * kChunk, 32 * kChunk));
    ASSERT_GT(m_Fs.Fill(kFiller), 0u);

    uint32_t code = Cut();
    ASSERT_NE(static_cast<uint32_t>(RPS_OK), code);
    ASSERT_NO_FATAL_FAILURE(ExpectCleanFailure(code));
    ASSERT_NO_FATAL_FAILURE(ExpectChainMatches(m_pStore.get()));

    m_Fs.Remove(kFiller);
    ExpectStreamResumes();
}

TEST_F(DiskFullTest, CheckpointMeetingAFullDiskDropsTheActiveRpAndTheStreamResumes)
{
    ASSERT_TRUE(WriteRange(0, 8 * kChunk));
    ASSERT_EQ(static_cast<uint32_t>(RPS_OK), Cut());
    ASSERT_TRUE(WriteRange(4 * kChunk, 32 * kChunk));
    ASSERT_GT(m_Fs.Fill(kFiller), 0u);

    uint32_t code = m_pStore->Checkpoint(true).GetCode();
    ASSERT_NE(static_cast<uint32_t>(RPS_OK), code);
    ASSERT_NO_FATAL_FAILURE(ExpectCleanFailure(code));
    ASSERT_NO_FATAL_FAILURE(ExpectChainMatches(m_pStore.get()));

    m_Fs.Remove(kFiller);
    ExpectStreamResumes();
}

TEST_F(DiskFullTest, MergeMeetingAFullDiskLeavesTheChainAndGoesThroughOnceSpaceIsBack)
{
    // Six RPs of a minute each, long past: two merge groups of three.
    const uint64_t past = KxWallClockSeconds() - 100000;
    for (uint64_t k = 0; k < 6; ++k) {
        ASSERT_TRUE(WriteRange(k * 3 * kChunk, 6 * kChunk));
        ASSERT_EQ(static_cast<uint32_t>(RPS_OK), Cut(past + 60 * k));
    }
    ASSERT_FALSE(m_pStore->setMergeRules({{600, 60}, {3600, 180}}).IsError());
    std::vector<uint64_t> before = ChainSeqNums(m_pStore.get());
    ASSERT_GT(m_Fs.Fill(kFiller), 0u);

    CStatus status = m_pStore->Merge();
    ASSERT_FALSE(status.Ok()) << "the merge found room on a full disk";
    EXPECT_TRUE(status.GetCode() == RPS_OS_ERROR || status.GetCode() == RPS_NO_SPACE) << status.ToStr();
    EXPECT_TRUE(m_pStore->IsOk());
    EXPECT_EQ(static_cast<uint32_t>(CVmRpStoreDb::DB_STATE_OK), m_pStore->GetDb()->GetState());
    EXPECT_EQ(before, ChainSeqNums(m_pStore.get()));
    for (uint64_t seq : before)
        EXPECT_FALSE(m_pStore->GetRp(1, seq)) << "a merged RP of the failed merge is left";
    ASSERT_NO_FATAL_FAILURE(ExpectChainMatches(m_pStore.get()));

    m_Fs.Remove(kFiller);
    ASSERT_TRUE(m_pStore->Merge().Ok());
    std::vector<uint64_t> merged = ChainSeqNums(m_pStore.get());
    ASSERT_EQ(2u, merged.size());
    EXPECT_TRUE(m_pStore->GetRp(1, merged[0]) && m_pStore->GetRp(1, merged[1]));
    // The merged RPs end where their groups did and read as the model does.
    for (uint64_t seq : {before[0], before[1], before[3], before[4]})
        m_Model.ForgetRp(seq);
    ASSERT_NO_FATAL_FAILURE(ExpectChainMatches(m_pStore.get()));
    ASSERT_NO_FATAL_FAILURE(Reopen());
    ASSERT_NO_FATAL_FAILURE(ExpectChainMatches(m_pStore.get()));
    // The writer never lost its place: no resume is asked for.
    EXPECT_FALSE(m_pStore->NeedsResync());
    ASSERT_TRUE(WriteRange(0, 2 * kChunk));
    EXPECT_EQ(static_cast<uint32_t>(RPS_OK), Cut());
}

// The store's space pruning on a disk that is full to the last block: the
// oldest RPs go, whole journal files with them, the database records their
// deletion out of its reserve, and the stream resumes in the space that
// came back, the filler still in place.
TEST(DiskFull, SpacePruningGivesSpaceBackWhileTheDiskIsFull)
{
    SmallFileSystem fs(kFsBytes);
    ASSERT_TRUE(fs.Ok()) << "no small file system to fill: " << fs.Reason();
    ScopedConfig config(kKeys);
    const std::string vmDir = fs / ("Path1/" + std::string(kVmId));
    const std::string level0 = vmDir + "/Level_00";
    VmStoreModel model;
    std::mt19937_64 random(21);
    uint64_t seq = 0;
    std::vector<uint64_t> cut;
    uint64_t filesBefore = 0;
    uint64_t prunedTo = 0;
    {
        RetentionStoreEnv env(0, 16ull << 20, 1, 4, fs.Path());
        ASSERT_TRUE(env.Ok());
        boost::shared_ptr<CVmRpStore> pVm;
        ASSERT_EQ(static_cast<uint32_t>(RPS_OK), env.OpenVm(kVmId, &pVm));
        auto write = [&](uint64_t offset) {
            std::vector<uint8_t> data = RandomBytes(random, kChunk);
            uint64_t s = ++seq;
            uint32_t code = Code(pVm->write(kDiskA, s, offset % kDiskBytes, kChunk, data.data()));
            if (code == RPS_OK)
                model.Write(kDiskA, s, offset % kDiskBytes, data);
            return code;
        };
        auto rp = [&]() {
            uint64_t s = ++seq;
            uint32_t code = Code(pVm->createRP(s, static_cast<int64_t>(1000 + s), false, false));
            if (code == RPS_OK) {
                model.Cut(s);
                cut.push_back(s);
            }
            return code;
        };
        // Twelve RPs of 2 MiB each, every one in journal files of its own.
        for (int k = 0; k < 12; ++k) {
            for (int i = 0; i < 8; ++i)
                ASSERT_EQ(static_cast<uint32_t>(RPS_OK), write((k * 8 + i) * uint64_t(kChunk)));
            ASSERT_EQ(static_cast<uint32_t>(RPS_OK), rp());
        }
        filesBefore = CountJournalFiles(level0);
        ASSERT_GT(fs.Fill(kFiller), 0u);
        // The next cut meets the full disk and drops what it held.
        for (int i = 0; i < 8; ++i)
            ASSERT_EQ(static_cast<uint32_t>(RPS_OK), write(i * uint64_t(kChunk)));
        uint32_t code = rp();
        ASSERT_NE(static_cast<uint32_t>(RPS_OK), code);
        EXPECT_TRUE(pVm->IsOk());

        uint64_t freeBefore = fs.FreeBytes();
        CStatus status = env.pStore->PruneVmRpStores({pVm});
        EXPECT_TRUE(status.Ok() || status.GetCode() == RPS_NO_SPACE) << status.ToStr();
        uint64_t freeAfter = fs.FreeBytes();
        EXPECT_GE(freeAfter, freeBefore + (4ull << 20)) << "pruning gave back too little";
        EXPECT_TRUE(pVm->IsOk());
        EXPECT_EQ(static_cast<uint32_t>(CVmRpStoreDb::DB_STATE_OK), pVm->GetDb()->GetState());
        std::vector<uint64_t> kept = ChainSeqNums(pVm.get());
        ASSERT_FALSE(kept.empty());
        ASSERT_LT(kept.size(), cut.size()) << "nothing was pruned";
        EXPECT_EQ(cut.back(), kept.back());
        prunedTo = pVm->GetRp(kept.front())->GetPrevSeqNum();
        EXPECT_LT(CountJournalFiles(level0), filesBefore) << "no whole journal file went";

        // The stream resumes in the space pruning gave back.
        uint64_t last = 0;
        ASSERT_FALSE(pVm->getLastSeqNum(&last).IsError());
        EXPECT_EQ(cut.back(), last);
        model.DropAfter(last);
        seq = last;
        for (int i = 0; i < 4; ++i)
            ASSERT_EQ(static_cast<uint32_t>(RPS_OK), write(i * uint64_t(kChunk)));
        ASSERT_EQ(static_cast<uint32_t>(RPS_OK), rp());
        ASSERT_FALSE(env.pStore->CloseVmRpStore(pVm).IsError());
    }

    // Reopened: what pruning deleted stays deleted, the rest reads back.
    RetentionStoreEnv env(0, 16ull << 20, 1, 4, fs.Path());
    ASSERT_TRUE(env.Ok());
    boost::shared_ptr<CVmRpStore> pVm;
    ASSERT_EQ(static_cast<uint32_t>(RPS_OK), env.OpenVm(kVmId, &pVm));
    std::vector<uint64_t> expected;
    for (uint64_t s : model.Rps())
        if (s > prunedTo)
            expected.push_back(s);
    EXPECT_EQ(expected, ChainSeqNums(pVm.get()));
    for (uint64_t s : expected) {
        SCOPED_TRACE("RP " + std::to_string(s));
        std::vector<uint8_t> data(kDiskBytes, kFill);
        ASSERT_TRUE(pVm->Read(s, 0, kDiskA, 0, data.data(), static_cast<uint32_t>(kDiskBytes)).Ok());
        ASSERT_TRUE(data == model.Expected(kDiskA, s, prunedTo + 1, 0, static_cast<uint32_t>(kDiskBytes), kFill));
    }
    ASSERT_FALSE(env.pStore->CloseVmRpStore(pVm).IsError());
}

// ENOSPC injected at the database's writes during an RP cut, from each
// write on (the table ends where a cut makes no more writes): once (the
// space reserve absorbs it and the cut goes through), twice (the write and
// its retry after the reserve was given up: the cut fails, is rolled back,
// and the store goes on) and for good (the store goes on, or, when even
// dropping the failed RP cannot be recorded, says it failed). Whatever the
// case, a reopen shows every RP that was acknowledged.
TEST(DiskFull, DatabaseWritesMeetingENOSPCDuringACut)
{
    ASSERT_TRUE(UseProcessLocks());
    ScopedConfig config(kKeys);
    struct Lasting {
        const char* Name;
        uint32_t Count;  // failing writes from the occurrence on; 0: all
    } lastings[] = {{"once", 1}, {"twice", 2}, {"for good", 0}};
    size_t cases = 0;
    for (const Lasting& lasting : lastings) {
        for (uint32_t occurrence = 1; occurrence < 200; ++occurrence) {
            SCOPED_TRACE(std::string("ENOSPC ") + lasting.Name + " from database write " + std::to_string(occurrence));
            VmStoreEnv env(64ull << 20, 1);
            boost::shared_ptr<CVmRpStore> pStore = env.NewStore();
            ASSERT_TRUE(pStore->Create().Ok());
            std::mt19937_64 random(occurrence);
            VmStoreModel model;
            uint64_t seq = 0;
            auto write = [&](uint64_t offset, uint32_t size) {
                std::vector<uint8_t> data = RandomBytes(random, size);
                uint32_t code = Code(pStore->write(kDiskA, ++seq, offset, size, data.data()));
                if (code == RPS_OK)
                    model.Write(kDiskA, seq, offset, data);
                return code;
            };
            auto cut = [&]() {
                ++seq;
                uint32_t code = Code(pStore->createRP(seq, static_cast<int64_t>(1000 + seq), false, false));
                if (code == RPS_OK)
                    model.Cut(seq);
                return code;
            };
            ASSERT_EQ(static_cast<uint32_t>(RPS_OK), write(0, kChunk));
            ASSERT_EQ(static_cast<uint32_t>(RPS_OK), cut());
            ASSERT_EQ(static_cast<uint32_t>(RPS_OK), write(kChunk, 2 * kChunk));
            ASSERT_TRUE(pStore->Checkpoint(true).Ok());
            ASSERT_EQ(static_cast<uint32_t>(RPS_OK), write(4 * kChunk, kChunk));

            CLmFaultInjector::Arm(LMFOP_WRITE, ENOSPC, occurrence, lasting.Count, CVmRpStoreDb::s_FileName, true);
            uint32_t code = cut();
            uint64_t fired = CLmFaultInjector::Fired(LMFOP_WRITE);
            CLmFaultInjector::DisarmAll();
            if (fired == 0)
                break;  // past the cut's last database write
            ++cases;
            if (lasting.Count == 1) {
                EXPECT_EQ(static_cast<uint32_t>(RPS_OK), code) << "the reserve did not absorb a single ENOSPC";
            }
            if (lasting.Count != 0) {
                // Whatever failed was rolled back; the drop of the failed RP
                // that follows is recorded.
                EXPECT_TRUE(pStore->IsOk());
            }
            if (pStore->IsOk()) {
                // Usable as it says: the database did not fail under it.
                EXPECT_EQ(static_cast<uint32_t>(CVmRpStoreDb::DB_STATE_OK), pStore->GetDb()->GetState());
                uint64_t last = 0;
                ASSERT_FALSE(pStore->getLastSeqNum(&last).IsError());
                if (code != RPS_OK) {
                    EXPECT_EQ(model.Rps().back(), last);
                    model.DropAfter(last);
                    seq = last;
                }
                EXPECT_EQ(static_cast<uint32_t>(RPS_OK), write(8 * kChunk, kChunk));
                EXPECT_EQ(static_cast<uint32_t>(RPS_OK), cut());
                EXPECT_TRUE(pStore->HasSpaceReserve());
            } else {
                // A store that cannot go on says so: nothing is taken.
                EXPECT_NE(static_cast<uint32_t>(RPS_OK), code);
                EXPECT_NE(static_cast<uint32_t>(RPS_OK), write(8 * kChunk, kChunk));
            }
            ASSERT_TRUE(pStore->Close().Ok());
            boost::shared_ptr<CVmRpStore> pReopened = env.NewStore();
            ASSERT_TRUE(pReopened->Open().Ok());
            EXPECT_EQ(model.Rps(), ChainSeqNums(pReopened.get()));
            for (uint64_t rp : model.Rps()) {
                std::vector<uint8_t> data(16 * kChunk, kFill);
                ASSERT_TRUE(pReopened->Read(rp, 0, kDiskA, 0, data.data(), static_cast<uint32_t>(data.size())).Ok());
                EXPECT_TRUE(data == model.Expected(kDiskA, rp, 0, 0, static_cast<uint32_t>(data.size()), kFill))
                    << "RP " << rp;
            }
            ASSERT_TRUE(pReopened->Close().Ok());
        }
    }
    EXPECT_GE(cases, 6u) << "the cut made too few database writes to fail";
}

// A prune whose deletion cannot be recorded (ENOSPC at the database's write
// and again at its retry after the reserve was given up) keeps the RP: in
// the chain, readable, and there after a reopen. Dropping it from memory
// only would hide an RP that the next open brings back.
TEST(DiskFull, PruneThatCannotRecordItsDeletionKeepsTheRp)
{
    ASSERT_TRUE(UseProcessLocks());
    ScopedConfig config(kKeys);
    VmStoreEnv env(64ull << 20, 1);
    boost::shared_ptr<CVmRpStore> pStore = env.NewStore();
    ASSERT_TRUE(pStore->Create().Ok());
    std::mt19937_64 random(22);
    VmStoreModel model;
    uint64_t seq = 0;
    for (int k = 0; k < 3; ++k) {
        std::vector<uint8_t> data = RandomBytes(random, kChunk);
        ASSERT_FALSE(pStore->write(kDiskA, ++seq, k * uint64_t(kChunk), kChunk, data.data()).IsError());
        model.Write(kDiskA, seq, k * uint64_t(kChunk), data);
        ++seq;
        ASSERT_FALSE(pStore->createRP(seq, static_cast<int64_t>(1000 + seq), false, false).IsError());
        model.Cut(seq);
    }
    const std::vector<uint64_t> rps = model.Rps();
    auto readsMatch = [&](CVmRpStore* pVm) {
        for (uint64_t rp : rps) {
            std::vector<uint8_t> data(4 * kChunk, kFill);
            ASSERT_TRUE(pVm->Read(rp, 0, kDiskA, 0, data.data(), static_cast<uint32_t>(data.size())).Ok());
            EXPECT_TRUE(data == model.Expected(kDiskA, rp, 0, 0, static_cast<uint32_t>(data.size()), kFill))
                << "RP " << rp;
        }
    };

    CLmFaultInjector::Arm(LMFOP_WRITE, ENOSPC, 1, 2, CVmRpStoreDb::s_FileName, true);
    uint32_t code = Code(pStore->pruneChanges(rps[0]));
    uint64_t fired = CLmFaultInjector::Fired(LMFOP_WRITE);
    CLmFaultInjector::DisarmAll();
    ASSERT_EQ(2u, fired);
    EXPECT_EQ(static_cast<uint32_t>(RPS_NO_SPACE), code);
    EXPECT_TRUE(pStore->IsOk());
    EXPECT_EQ(rps, ChainSeqNums(pStore.get()));
    ASSERT_NO_FATAL_FAILURE(readsMatch(pStore.get()));

    ASSERT_TRUE(pStore->Close().Ok());
    pStore = env.NewStore();
    ASSERT_TRUE(pStore->Open().Ok());
    EXPECT_EQ(rps, ChainSeqNums(pStore.get()));
    ASSERT_NO_FATAL_FAILURE(readsMatch(pStore.get()));
    // With room again the same prune goes through.
    ASSERT_FALSE(pStore->pruneChanges(rps[0]).IsError());
    EXPECT_EQ(std::vector<uint64_t>(rps.begin() + 1, rps.end()), ChainSeqNums(pStore.get()));
    ASSERT_TRUE(pStore->Close().Ok());
}

}  // namespace
