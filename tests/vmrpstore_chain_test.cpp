// Point-in-time reads against a model of the disks, the chain queries on a
// store with RPs on two levels, and the snap lists that delete from the
// chain's old end.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <list>
#include <random>
#include <vector>

#include "support/TestSupport.h"
#include "support/VmStoreFixture.h"

using namespace rpstest;

namespace {

const uint32_t kSector = 512;
const uint32_t kCluster = 524288;
// The filler stands for bytes a read leaves alone. The read buffer starts with it and the model
// gets it as an argument, so a sector that no selected RP holds must still contain 0xEE in both.
const uint8_t kFill = 0xEE;

// Writes random data to the store and the model alike, with growing
// sequence numbers and times.
class Feeder {
public:
    // The model is borrowed and must outlive the feeder. A fixed seed repeats the same writes,
    // which keeps a failure reproducible.
    Feeder(boost::shared_ptr<CVmRpStore> pStore, VmStoreModel* pModel, uint64_t diskBytes, uint64_t seed)
        : m_pStore(pStore), m_pModel(pModel), m_DiskSectors(diskBytes / kSector), m_Random(seed) {}

    // The number is raised first, so the first write gets 1. The model is told after the store has
    // accepted the write: a refusal makes ASSERT_FALSE return from here, and the model stays
    // without data the store never took.
    void Write(const std::string& diskId, uint64_t offset, uint32_t size)
    {
        std::vector<uint8_t> data = RandomBytes(m_Random, size);
        ++m_SeqNum;
        ASSERT_FALSE(m_pStore->write(diskId, m_SeqNum, offset, size, data.data()).IsError());
        m_pModel->Write(diskId, m_SeqNum, offset, data);
    }

    // A random write: mostly small, sometimes across clusters, rarely large.
    void RandomWrite(const std::string& diskId)
    {
        // Of 20 equally likely kinds, 0 to 13 give 1 to 16 sectors, 14 to 18 give up to 1100, and
        // 19 keeps the first draw of up to 2048. A cluster has 1024 sectors, so the middle kind
        // can already exceed one.
        uint64_t kind = m_Random() % 20;
        uint64_t sectors = 1 + m_Random() % 2048;
        if (kind < 14)
            sectors = 1 + m_Random() % 16;
        else if (kind < 19)
            sectors = 1 + m_Random() % 1100;
        // The + 1 makes the last possible start count and keeps the modulus above zero: 2048
        // sectors on a 2048-sector disk give % 1, so the write starts at 0. The disk needs at
        // least 2048 sectors, or the unsigned subtraction wraps.
        uint64_t first = m_Random() % (m_DiskSectors - sectors + 1);
        Write(diskId, first * kSector, static_cast<uint32_t>(sectors * kSector));
    }

    // Closes the current RP under a sequence number of its own and returns that number, which is
    // what a read must later name. Time moves on by 30 to 89, so RP times rise strictly. The
    // checks are EXPECTs because ASSERT cannot be used in a function that returns a value.
    uint64_t Cut(bool consistent = false, bool snapped = false)
    {
        ++m_SeqNum;
        m_Time += 30 + m_Random() % 60;
        EXPECT_FALSE(m_pStore->createRP(m_SeqNum, static_cast<int64_t>(m_Time), consistent, snapped).IsError());
        m_pModel->Cut(m_SeqNum);
        return m_SeqNum;
    }

    // An RP marker at a chosen sequence number and time.
    void CutAt(uint64_t seqNum, uint64_t time, bool consistent)
    {
        // The feeder goes on from here: after a cut at 100 the next write is number 101. The
        // caller must pass a number above the last one used, since the store refuses numbers that
        // arrive out of order.
        m_SeqNum = seqNum;
        m_Time = time;
        EXPECT_FALSE(m_pStore->createRP(seqNum, static_cast<int64_t>(time), consistent, false).IsError());
        m_pModel->Cut(seqNum);
    }

    // Moves the sequence number ahead by 1 to 5 without data. The model is not told, because no
    // read result may change through it.
    void Noop()
    {
        m_SeqNum += 1 + m_Random() % 5;
        ASSERT_FALSE(m_pStore->noop(m_SeqNum, 0).IsError());
    }

    std::mt19937_64& Random() { return m_Random; }
    uint64_t SeqNum() const { return m_SeqNum; }
    uint64_t Time() const { return m_Time; }
    // Numbers, times and the random stream carry over to the new store object, so a reopened store
    // sees one unbroken history.
    void SetStore(boost::shared_ptr<CVmRpStore> pStore) { m_pStore = pStore; }

private:
    boost::shared_ptr<CVmRpStore> m_pStore;
    VmStoreModel* m_pModel;
    uint64_t m_DiskSectors;
    std::mt19937_64 m_Random;
    // The last number used, not the next one; each operation raises it before calling the store.
    uint64_t m_SeqNum = 0;
    uint64_t m_Time = 100000;
};

// Reads [offset, offset + size) as of (high, low) over memory pre-filled
// with kFill and compares it with the model.
void ExpectRead(CVmRpStore* pStore, const VmStoreModel& model, const std::string& diskId, uint64_t high,
                uint64_t low, uint64_t offset, uint32_t size)
{
    SCOPED_TRACE("disk " + diskId.substr(0, 8) + " high " + std::to_string(high) + " low " + std::to_string(low) +
                 " offset " + std::to_string(offset) + " size " + std::to_string(size));
    std::vector<uint8_t> data(size, kFill);
    CStatus status = pStore->Read(high, low, diskId, offset, data.data(), size);
    // A failed ASSERT leaves just this function. The caller goes on with its other ranges, so one
    // run can report several bad reads, told apart by the trace above.
    ASSERT_TRUE(status.Ok()) << status.ToStr();
    std::vector<uint8_t> expected = model.Expected(diskId, high, low, offset, size, kFill);
    // Comparing sector by sector lets the failure name the first differing sector, counted from
    // the start of the disk. The size must be a multiple of 512, or the last comparison would run
    // past both buffers.
    for (uint32_t i = 0; i < size; i += kSector) {
        if (std::memcmp(&data[i], &expected[i], kSector) != 0)
            FAIL() << "sector " << (offset + i) / kSector << " differs";
    }
}

// Every RP read whole, plus low bounds and partial ranges.
void VerifyAllRps(CVmRpStore* pStore, const VmStoreModel& model, uint64_t diskBytes)
{
    // At least one RP must exist, because back() is called on this list further down. Both disks
    // must have been written before the first RP, or reading them there reports RPS_NOT_FOUND.
    const std::vector<uint64_t>& rps = model.Rps();
    for (size_t i = 0; i < rps.size(); ++i) {
        for (const char* diskId : {kDiskA, kDiskB})
            ExpectRead(pStore, model, diskId, rps[i], 0, 0, static_cast<uint32_t>(diskBytes));
    }
    // Low bounds: an RP's own SeqNum includes it, one above excludes it;
    // the order of the two numbers does not matter.
    for (size_t i = 0; i + 3 < rps.size(); i += 3) {
        uint64_t high = rps[i + 3];
        ExpectRead(pStore, model, kDiskA, high, rps[i + 1], 0, static_cast<uint32_t>(diskBytes));
        // Here the lower bound is passed first. One above rps[i + 1] leaves that RP out, so just
        // the data of rps[i + 2] and rps[i + 3] may appear, and the rest keeps the filler.
        ExpectRead(pStore, model, kDiskB, rps[i + 1] + 1, high, 0, static_cast<uint32_t>(diskBytes));
    }
    // Ranges that start and end inside clusters.
    ExpectRead(pStore, model, kDiskA, rps.back(), 0, kCluster - 7 * kSector, kCluster + 13 * kSector);
    // Sectors 3 to 7 lie within one cluster. The range before this one takes the last 7 sectors of
    // cluster 0, all 1024 of cluster 1 and the first 6 of cluster 2, so the disks must have at
    // least three clusters.
    ExpectRead(pStore, model, kDiskB, rps[rps.size() / 2], 0, 3 * kSector, 5 * kSector);
}

TEST(VmStoreReads, EveryRpReadsBackAsTheModelSaysBeforeAndAfterReopening)
{
    // A cache smaller than the data, so that clusters are evicted and read
    // back from the journal.
    VmStoreEnv env(8ull << 20);
    ASSERT_TRUE(env.Owner.Ok());
    boost::shared_ptr<CVmRpStore> pStore = env.NewStore();
    ASSERT_TRUE(pStore->Create().Ok());

    const uint64_t kDiskBytes = 4 * kCluster;
    VmStoreModel model;
    Feeder feeder(pStore, &model, kDiskBytes, 20240611);
    // One write to each disk before the first cut makes both known to the store from the first RP
    // on. They touch the first sector of one disk and the last sector of the other, the two ends
    // of the range.
    feeder.Write(kDiskA, 0, kSector);
    feeder.Write(kDiskB, kDiskBytes - kSector, kSector);
    for (int rp = 0; rp < 16; ++rp) {
        int writes = 3 + static_cast<int>(feeder.Random()() % 6);
        for (int i = 0; i < writes; ++i)
            feeder.RandomWrite(feeder.Random()() % 2 ? kDiskA : kDiskB);
        if (feeder.Random()() % 3 == 0) {
            // About one round in three checkpoints before its cut, so the chain mixes RPs with and
            // without a checkpoint while they were being filled.
            ASSERT_TRUE(pStore->Checkpoint(true).Ok());
        }
        if (feeder.Random()() % 4 == 0)
            feeder.Noop();
        feeder.Cut(feeder.Random()() % 2 == 0);
        if (rp == 7)
            feeder.Cut();  // an empty RP in the middle
    }
    // Sixteen rounds with one cut each, plus the empty RP after round 7.
    ASSERT_EQ(17u, model.Rps().size());

    VerifyAllRps(pStore.get(), model, kDiskBytes);

    std::list<CVmRpStore::RP> list;
    ASSERT_TRUE(pStore->GetRpList(&list).Ok());
    // Equal lengths are asserted before the walk below, which moves the list iterator once for
    // each RP of the model and would otherwise run past the end. The list must come in rising
    // sequence order.
    ASSERT_EQ(model.Rps().size(), list.size());
    auto it = list.begin();
    for (uint64_t seqNum : model.Rps())
        EXPECT_EQ(seqNum, (it++)->SeqNum);

    ASSERT_TRUE(pStore->Close().Ok());
    boost::shared_ptr<CVmRpStore> pReopened = env.NewStore();
    ASSERT_TRUE(pReopened->Open().Ok());
    // The last operation was a cut, so the number that survives closing is that of the newest RP.
    // Writing can resume one above it.
    EXPECT_EQ(feeder.SeqNum(), pReopened->GetLastSeqNum());
    VerifyAllRps(pReopened.get(), model, kDiskBytes);

    // Writing goes on where it stopped.
    feeder.SetStore(pReopened);
    feeder.RandomWrite(kDiskA);
    feeder.RandomWrite(kDiskB);
    feeder.Cut();
    VerifyAllRps(pReopened.get(), model, kDiskBytes);
}

// Writers on several threads race for sequence numbers: the store admits
// one write-side operation at a time and refuses any that arrives out of
// order, while checkpoints, RP cuts and reads of committed RPs go on beside
// them. What was accepted must read back as if applied in sequence order.
TEST(VmStoreReads, ConcurrentWritersCutsCheckpointsAndReaders)
{
    VmStoreEnv env(8ull << 20);
    ASSERT_TRUE(env.Owner.Ok());
    boost::shared_ptr<CVmRpStore> pStore = env.NewStore();
    ASSERT_TRUE(pStore->Create().Ok());
    const uint64_t kDiskBytes = 2 * kCluster;

    // Everything an attempt sent, kept so that the accepted ones can be replayed into the model
    // once the threads are done. For a cut, the disk, offset and data are drawn but not used.
    struct Attempt {
        uint64_t seqNum;
        std::string diskId;
        uint64_t offset;
        std::vector<uint8_t> data;
        bool cut;
        bool accepted;
    };
    std::mutex attemptsMutex;
    std::vector<Attempt> attempts;
    std::atomic<uint64_t> nextSeqNum{1};
    std::atomic<bool> stop{false};
    std::atomic<int> readsDone{0};

    // Four of these make 600 attempts. Each has its own generator, so the threads share just the
    // counter, the store and the locked list.
    auto writer = [&](uint64_t seed) {
        std::mt19937_64 random(seed);
        for (int i = 0; i < 150; ++i) {
            Attempt attempt;
            attempt.cut = random() % 25 == 0;
            attempt.diskId = random() % 2 ? kDiskA : kDiskB;
            uint64_t sectors = 1 + random() % 24;
            attempt.offset = (random() % (kDiskBytes / kSector - sectors)) * kSector;
            attempt.data = RandomBytes(random, sectors * kSector);
            // Taking a number and using it are two steps, and that gap is the race: if one thread
            // takes 7 and another takes 8 and gets in first, the store has moved on to 8 and must
            // refuse 7.
            attempt.seqNum = nextSeqNum.fetch_add(1);
            CLmError error = attempt.cut ? pStore->createRP(attempt.seqNum, 1000 + attempt.seqNum, false, false)
                                         : pStore->write(attempt.diskId, attempt.seqNum, attempt.offset,
                                                         static_cast<uint32_t>(attempt.data.size()),
                                                         attempt.data.data());
            // Only an out-of-order arrival may be refused.
            EXPECT_TRUE(!error.IsError() || Code(error) == RPS_INVALID_STATE);
            attempt.accepted = !error.IsError();
            // The lock covers the list alone. Held around the store call, it would put the writers
            // in line and leave nothing to race.
            std::lock_guard<std::mutex> lock(attemptsMutex);
            attempts.push_back(std::move(attempt));
        }
    };
    auto checkpointer = [&] {
        while (!stop.load())
            EXPECT_TRUE(pStore->Checkpoint(true).Ok());
    };
    // Checks the status but not the content, since the model is not built until the writers have
    // finished. A pass over an empty RP list also counts as done.
    auto reader = [&] {
        std::vector<uint8_t> data(64 * kSector);
        while (!stop.load()) {
            std::list<CVmRpStore::RP> list;
            ASSERT_TRUE(pStore->GetRpList(&list).Ok());
            for (const auto& rp : list) {
                for (const char* diskId : {kDiskA, kDiskB}) {
                    CStatus status = pStore->Read(rp.SeqNum, 0, diskId, 0, data.data(), 64 * kSector);
                    // A disk that no accepted write has named yet is unknown.
                    EXPECT_TRUE(status.Ok() || status.GetCode() == RPS_NOT_FOUND) << status.ToStr();
                }
            }
            ++readsDone;
        }
    };

    std::vector<std::thread> threads;
    for (uint64_t seed = 1; seed <= 4; ++seed)
        threads.emplace_back(writer, seed);
    std::thread checkpoints(checkpointer);
    std::thread reads(reader);
    for (auto& thread : threads)
        thread.join();
    // The checkpointer and the reader are stopped after the writers have ended, so they run beside
    // them throughout. Waiting for one finished pass ensures that the reader has really run.
    ASSERT_TRUE(WaitFor([&] { return readsDone.load() > 0; }));
    stop = true;
    checkpoints.join();
    reads.join();

    uint64_t last = pStore->GetLastSeqNum();
    // Writes accepted after the last cut sit in the active RP, where no read can reach them. This
    // cut closes it. Its time, 100000, lies above the 1600 that the threads can reach at most.
    ASSERT_FALSE(pStore->createRP(last + 1, 100000, false, false).IsError());

    // The list is in the order in which threads took the lock, which need not be the order of the
    // numbers. Where writes overlap, the later number must win, so the model has to be fed in
    // sequence order.
    std::sort(attempts.begin(), attempts.end(),
              [](const Attempt& a, const Attempt& b) { return a.seqNum < b.seqNum; });
    VmStoreModel model;
    size_t accepted = 0;
    for (const Attempt& attempt : attempts) {
        if (!attempt.accepted)
            continue;
        ++accepted;
        if (attempt.cut)
            model.Cut(attempt.seqNum);
        else
            model.Write(attempt.diskId, attempt.seqNum, attempt.offset, attempt.data);
    }
    model.Cut(last + 1);
    // Guards against an empty success: if the store had refused everything, the comparisons below
    // would have next to nothing to check.
    EXPECT_GT(accepted, 0u);

    std::list<CVmRpStore::RP> list;
    ASSERT_TRUE(pStore->GetRpList(&list).Ok());
    std::vector<uint64_t> seqNums;
    for (const auto& rp : list)
        seqNums.push_back(rp.SeqNum);
    EXPECT_EQ(model.Rps(), seqNums);
    for (uint64_t seqNum : model.Rps()) {
        for (const char* diskId : {kDiskA, kDiskB}) {
            // A disk that no accepted write named has no entry here, and reading it would fail
            // with RPS_NOT_FOUND instead of giving filler.
            if (pStore->GetDisk(diskId))
                ExpectRead(pStore.get(), model, diskId, seqNum, 0, 0, static_cast<uint32_t>(kDiskBytes));
        }
    }
}

TEST(VmStoreReads, RefusalsAndEdgeCases)
{
    VmStoreEnv env;
    ASSERT_TRUE(env.Owner.Ok());
    boost::shared_ptr<CVmRpStore> pStore = env.NewStore();
    ASSERT_TRUE(pStore->Create().Ok());
    std::vector<uint8_t> data(8 * kSector, kFill);

    // No RP at all yet.
    std::vector<uint8_t> block(kSector, 1);
    ASSERT_FALSE(pStore->write(kDiskA, 1, 0, kSector, block.data()).IsError());
    // The data is in the active RP, but a read needs a closed one to name. Neither 0 nor the
    // write's own number will do.
    EXPECT_EQ(RPS_NOT_FOUND, pStore->Read(0, 0, kDiskA, 0, data.data(), kSector).GetCode());
    EXPECT_EQ(RPS_NOT_FOUND, pStore->Read(1, 0, kDiskA, 0, data.data(), kSector).GetCode());

    VmStoreModel model;
    model.Write(kDiskA, 1, 0, block);
    ASSERT_FALSE(pStore->createRP(10, 1000, false, false).IsError());
    model.Cut(10);
    std::vector<uint8_t> block2(2 * kSector, 2);
    ASSERT_FALSE(pStore->write(kDiskA, 11, kSector, 2 * kSector, block2.data()).IsError());
    model.Write(kDiskA, 11, kSector, block2);
    ASSERT_FALSE(pStore->createRP(20, 1060, false, false).IsError());
    model.Cut(20);

    // The chain has two RPs, one up to 10 and one from 11 to 20. So 15 falls inside the second, 21
    // lies past the end, and a low bound of 5 is inside the first RP and is served.
    struct Case {
        const char* name;
        uint64_t high, low;
        std::string diskId;
        uint64_t offset;
        uint32_t size;
        uint32_t code;
    } cases[] = {
        {"inside an RP", 15, 0, kDiskA, 0, kSector, RPS_NOT_FOUND},
        {"beyond the chain", 21, 0, kDiskA, 0, kSector, RPS_NOT_FOUND},
        {"unknown disk", 20, 0, kDiskB, 0, kSector, RPS_NOT_FOUND},
        {"ids are compared exactly", 20, 0, "6f9619ff-8b86-d011-b42d-00c04fc964ff", 0, kSector, RPS_NOT_FOUND},
        {"offset not aligned", 20, 0, kDiskA, 100, kSector, RPS_INVALID},
        {"size not aligned", 20, 0, kDiskA, 0, 1000, RPS_INVALID},
        {"size 0", 20, 0, kDiskA, 0, 0, RPS_INVALID},
        {"low bound below the history", 20, 5, kDiskA, 0, kSector, RPS_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.code, pStore->Read(c.high, c.low, c.diskId, c.offset, data.data(), c.size).GetCode());
        // A refused read must leave the store usable, unlike the misaligned write near the end of
        // this test.
        EXPECT_TRUE(pStore->IsOk());
    }

    // Either order of the bounds.
    ExpectRead(pStore.get(), model, kDiskA, 20, 11, 0, 8 * kSector);
    ExpectRead(pStore.get(), model, kDiskA, 11, 20, 0, 8 * kSector);
    // Bound 10 takes in the first RP, so sector 0 reads as 1. With bound 11 above, that RP is left
    // out and sector 0 keeps the filler.
    ExpectRead(pStore.get(), model, kDiskA, 10, 20, 0, 8 * kSector);
    // Only the newest RP touched sectors 1 and 2: full from it alone.
    ExpectRead(pStore.get(), model, kDiskA, 20, 0, kSector, 2 * kSector);
    // Nothing touched this range: the caller's memory stays as it was.
    std::vector<uint8_t> untouched(4 * kSector, 0x5A);
    ASSERT_TRUE(pStore->Read(20, 0, kDiskA, 64 * kSector, untouched.data(), 4 * kSector).Ok());
    for (uint8_t byte : untouched)
        ASSERT_EQ(0x5A, byte);

    // A failed store refuses reads; a closed one says so.
    EXPECT_TRUE(pStore->write(kDiskA, 30, 100, kSector, block.data()).IsError());
    // The write at offset 100 is not sector-aligned and puts the whole store into a failed state,
    // so a read that worked before is now refused. Closing still succeeds.
    EXPECT_EQ(RPS_INVALID_STATE, pStore->Read(20, 0, kDiskA, 0, data.data(), kSector).GetCode());
    ASSERT_TRUE(pStore->Close().Ok());
    EXPECT_EQ(RPS_NOT_OPEN, pStore->Read(20, 0, kDiskA, 0, data.data(), kSector).GetCode());
    std::list<CVmRpStore::RP> list;
    EXPECT_EQ(RPS_NOT_OPEN, pStore->GetRpList(&list).GetCode());
}

// The RPs get the numbers 3, 5 and 7. Dropping the first leaves a history that starts above 3,
// which separates a low bound inside the oldest RP (4) from one at the lost part (3).
TEST(VmStoreReads, LowBoundInsideTheOldestRpAfterOldRpsAreDeleted)
{
    VmStoreEnv env;
    ASSERT_TRUE(env.Owner.Ok());
    boost::shared_ptr<CVmRpStore> pStore = env.NewStore();
    ASSERT_TRUE(pStore->Create().Ok());
    VmStoreModel model;
    Feeder feeder(pStore, &model, 2 * kCluster, 7);
    feeder.Write(kDiskA, 0, 4 * kSector);
    feeder.Write(kDiskB, 0, 4 * kSector);
    uint64_t first = feeder.Cut();
    feeder.Write(kDiskA, kSector, kSector);
    // Marked as a snapshot, so that the snap list below can keep it and give up what is older.
    uint64_t second = feeder.Cut(false, true);
    feeder.Write(kDiskA, 2 * kSector, kSector);
    uint64_t third = feeder.Cut();

    // Keeping the snapshot at the second RP deletes the first: the chain
    // now begins above the first RP's SeqNum.
    ASSERT_FALSE(pStore->setSnapList({second}).IsError());
    ASSERT_FALSE(pStore->GetRp(first));
    boost::shared_ptr<CRecoveryPoint> pOldest = pStore->GetOldestRp();
    ASSERT_TRUE(pOldest);
    EXPECT_EQ(second, pOldest->GetSeqNum());
    // The survivor keeps the number of its deleted predecessor. This is how the store still knows
    // where its history begins.
    EXPECT_EQ(first, pOldest->GetPrevSeqNum());

    // A low bound above the history's start but inside the oldest RP reads
    // that RP and stops there.
    model.DropUpTo(first);
    ExpectRead(pStore.get(), model, kDiskA, third, first + 1, 0, 8 * kSector);
    ExpectRead(pStore.get(), model, kDiskA, third, second - 1, 0, 8 * kSector);
    // A low bound at or below where the history begins cannot be served.
    std::vector<uint8_t> data(8 * kSector);
    // The bound equals the oldest RP's PrevSeqNum, so it asks for data of the deleted RP. The
    // store must refuse rather than return a partial result.
    EXPECT_EQ(RPS_NOT_FOUND, pStore->Read(third, first, kDiskB, 0, data.data(), 8 * kSector).GetCode());
    // Low 0 means the oldest RP that is left.
    ExpectRead(pStore.get(), model, kDiskA, third, 0, 0, 8 * kSector);
}

// A store with RPs on two levels: what two merges of level-0 RPs into level
// 1 leave, built with the RPs' own merge.
class VmStoreTwoLevels : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Env.Owner.Ok());
        m_pStore = m_Env.NewStore();
        ASSERT_TRUE(m_pStore->Create().Ok());
        // Two rules make two levels. They are set before the merges so that level 1 exists when
        // the merged RPs are inserted.
        ASSERT_FALSE(m_pStore->setMergeRules({{600, 60}, {3600, 900}}).IsError());
        ASSERT_EQ(2u, m_pStore->GetNumLevels());

        m_pFeeder.reset(new Feeder(m_pStore, &m_Model, 2 * kCluster, 99));
        uint64_t times[] = {1000, 1060, 1120, 1180, 1240};
        for (int i = 0; i < 5; ++i) {
            for (int w = 0; w < 4; ++w)
                m_pFeeder->RandomWrite(w % 2 ? kDiskA : kDiskB);
            // The second cut is the consistent one. It becomes the end of the first merged pair,
            // and ExpectChain checks that the merged RP 200 is still consistent.
            m_pFeeder->CutAt((i + 1) * 100, times[i], i == 1);
        }
        Merge({100, 200});
        Merge({300, 400});
    }

    // Replaces neighbouring level-0 RPs, given oldest first, by one level-1 RP. The result carries
    // the number and time of the last: {100, 200} becomes RP 200 with time 1060 and PrevSeqNum 0.
    void Merge(const std::vector<uint64_t>& seqNums)
    {
        std::vector<boost::shared_ptr<CRecoveryPoint>> group;
        for (uint64_t seqNum : seqNums)
            group.push_back(m_pStore->GetRp(0, seqNum));
        boost::shared_ptr<CRecoveryPoint> pMerged;
        ASSERT_TRUE(BuildMergedRp(m_pStore.get(), group, true, &pMerged).Ok());
        // The merged RP goes in before its sources go out, so their range is covered throughout.
        // It has the same number as the last source, but the level keeps the two apart.
        m_pStore->InsertRp(pMerged);
        for (const auto& pRp : group)
            ASSERT_TRUE(m_pStore->DeleteRp(pRp).Ok());
        // All but the last number stop being points to read at. Reads at the last one must still
        // give the data of the whole group.
        for (size_t i = 0; i + 1 < seqNums.size(); ++i)
            m_Model.ForgetRp(seqNums[i]);
    }

    // Takes the store as an argument, so the same checks serve the store as merged in memory and
    // the one rebuilt by reopening.
    void ExpectChain(CVmRpStore* pStore)
    {
        std::list<CVmRpStore::RP> list;
        ASSERT_TRUE(pStore->GetRpList(&list).Ok());
        std::vector<uint64_t> seqNums;
        for (const auto& rp : list)
            seqNums.push_back(rp.SeqNum);
        EXPECT_EQ((std::vector<uint64_t>{200, 400, 500}), seqNums);
        EXPECT_TRUE(list.front().IsConsistent);

        boost::shared_ptr<CRecoveryPoint> p200 = pStore->GetRp(200);
        boost::shared_ptr<CRecoveryPoint> p400 = pStore->GetRp(400);
        boost::shared_ptr<CRecoveryPoint> p500 = pStore->GetRp(500);
        ASSERT_TRUE(p200 && p400 && p500);
        EXPECT_EQ(1u, p200->GetLevel());
        EXPECT_EQ(1u, p400->GetLevel());
        EXPECT_EQ(0u, p500->GetLevel());
        // Number 200 must be gone from level 0 and found on level 1, which shows that deleting the
        // sources did not hit the merged RP of the same number.
        EXPECT_FALSE(pStore->GetRp(0, 200));
        EXPECT_EQ(p200, pStore->GetRp(1, 200));
        EXPECT_EQ(0u, p200->GetPrevSeqNum());
        EXPECT_EQ(200u, p400->GetPrevSeqNum());
        EXPECT_EQ(120u, p200->GetInterval());
        EXPECT_EQ(1060u, p200->GetTime());

        EXPECT_EQ(p200, pStore->GetOldestRp());
        EXPECT_EQ(p500, pStore->GetNewestRp());
        EXPECT_EQ(p400, pStore->GetPrevRp(p500));
        EXPECT_EQ(p200, pStore->GetPrevRp(p400));
        EXPECT_FALSE(pStore->GetPrevRp(p200));
        EXPECT_EQ(p400, pStore->GetNextRp(p200));
        EXPECT_EQ(p500, pStore->GetNextRp(p400));
        EXPECT_FALSE(pStore->GetNextRp(p500));

        CVmRpStore::RP rp;
        // Zero asks for the oldest RP. Feeding each answer back in walks the chain across the
        // levels until RPS_NOT_FOUND marks the end.
        EXPECT_FALSE(pStore->getNextRp(0, &rp).IsError());
        EXPECT_EQ(200u, rp.SeqNum);
        EXPECT_FALSE(pStore->getNextRp(200, &rp).IsError());
        EXPECT_EQ(400u, rp.SeqNum);
        EXPECT_FALSE(pStore->getNextRp(400, &rp).IsError());
        EXPECT_EQ(500u, rp.SeqNum);
        EXPECT_EQ(RPS_NOT_FOUND, Code(pStore->getNextRp(500, &rp)));
        EXPECT_EQ(RPS_INVALID, Code(pStore->getNextRp(0, nullptr)));

        // The RP times are 1060, 1180 and 1240. "Before" is the last RP strictly earlier than the
        // time, "after" the first at or past it: 1180 gives 200 and 400, as the RP at exactly 1180
        // counts as after.
        struct Bracket {
            const char* name;
            time_t time;
            uint64_t before, after;  // 0: left unchanged
        } brackets[] = {
            {"before every RP", 500, 0, 200},
            {"at the oldest RP", 1060, 0, 200},
            {"between the levels", 1100, 200, 400},
            {"at the level boundary", 1180, 200, 400},
            {"inside level 0", 1200, 400, 500},
            {"after every RP", 5000, 500, 0},
        };
        for (const Bracket& b : brackets) {
            SCOPED_TRACE(b.name);
            CVmRpStore::RP before, after;
            // A side without an RP is not written, so both are zeroed first to make that visible
            // as 0.
            before.SeqNum = after.SeqNum = 0;
            EXPECT_FALSE(pStore->getRPBracket(b.time, &before, &after).IsError());
            EXPECT_EQ(b.before, before.SeqNum);
            EXPECT_EQ(b.after, after.SeqNum);
            CVmRpStore::RP onlyAfter;
            // Either result may be left out, but not both, as the check after the loop shows.
            EXPECT_FALSE(pStore->getRPBracket(b.time, nullptr, &onlyAfter).IsError());
            EXPECT_EQ(b.after, onlyAfter.SeqNum);
        }
        EXPECT_EQ(RPS_INVALID, Code(pStore->getRPBracket(1000, nullptr, nullptr)));

        for (uint64_t high : {200, 400, 500}) {
            for (uint64_t low : {0, 1, 200, 201, 350, 400, 500}) {
                // With the order of the bounds free, a larger low would become the read point. For
                // high 200 and low 350 that would be 350, which lies inside RP 400 and is no RP.
                if (low <= high)
                    ExpectRead(pStore, m_Model, kDiskA, high, low, 0, 2 * kCluster);
            }
            ExpectRead(pStore, m_Model, kDiskB, high, 0, 0, 2 * kCluster);
        }
    }

    // Members are destroyed in reverse order, so the feeder goes before the model it points to,
    // and the environment goes last, after the store made from it.
    VmStoreEnv m_Env;
    boost::shared_ptr<CVmRpStore> m_pStore;
    VmStoreModel m_Model;
    std::unique_ptr<Feeder> m_pFeeder;
};

TEST_F(VmStoreTwoLevels, ChainQueriesCrossTheLevels)
{
    ExpectChain(m_pStore.get());

    // A sequence number inside an RP is reported, and that RP is the answer.
    ScopedAssertReportOnly reportOnly;
    LogCapture log;
    CVmRpStore::RP rp;
    EXPECT_FALSE(m_pStore->getNextRp(250, &rp).IsError());
    EXPECT_EQ(400u, rp.SeqNum);
    // The text is the asserted expression itself, so rewording that assertion in the store breaks
    // this test.
    EXPECT_TRUE(log.Contains("it->second->GetPrevSeqNum () == SeqNum"));
}

TEST_F(VmStoreTwoLevels, ReopeningRebuildsBothLevels)
{
    ASSERT_TRUE(m_pStore->Close().Ok());
    boost::shared_ptr<CVmRpStore> pStore = m_Env.NewStore();
    ASSERT_TRUE(pStore->Open().Ok());
    EXPECT_EQ(2u, pStore->GetNumLevels());
    // Levels count from 0, so two levels give a highest level of 1.
    EXPECT_EQ(1u, pStore->GetMaxLevel());
    // Rules are not stored: level 1 has the defaults until they are set.
    EXPECT_EQ(900u, pStore->GetLevelInterval(1));
    EXPECT_EQ(3600u, pStore->GetLevelAge(0));
    EXPECT_EQ(1060u, pStore->GetOldestRpTime());
    ExpectChain(pStore.get());
}

TEST(VmStoreChain, OldestTimeFollowsTheOldestRp)
{
    VmStoreEnv env;
    ASSERT_TRUE(env.Owner.Ok());
    boost::shared_ptr<CVmRpStore> pStore = env.NewStore();
    ASSERT_TRUE(pStore->Create().Ok());
    ASSERT_FALSE(pStore->createRP(10, 1000, false, false).IsError());
    ASSERT_FALSE(pStore->createRP(20, 1060, false, false).IsError());
    EXPECT_EQ(1000u, pStore->GetOldestRpTime());
    ASSERT_TRUE(pStore->DeleteRp(pStore->GetRp(10)).Ok());
    EXPECT_EQ(1060u, pStore->GetOldestRpTime());
    // Removing the only RP leaves the time as it was.
    ASSERT_TRUE(pStore->DeleteRp(pStore->GetRp(20)).Ok());
    EXPECT_EQ(1060u, pStore->GetOldestRpTime());
    EXPECT_FALSE(pStore->GetOldestRp());
    EXPECT_FALSE(pStore->GetNewestRp());
    // The last number outlives the RPs. Had it fallen back with the empty chain, numbers already
    // used could be accepted again.
    EXPECT_EQ(20u, pStore->GetLastSeqNum());

    // The next RP follows the deleted ones.
    ASSERT_FALSE(pStore->createRP(30, 1120, false, false).IsError());
    EXPECT_EQ(20u, pStore->GetRp(30)->GetPrevSeqNum());
}

// The chain S10, A20, B30, S40, C50 (S: snap points), and what each snap-list
// call leaves of it.
TEST(VmStoreSnapLists, DeleteFromTheOldEndAndUnsnap)
{
    // RPs go from the old end up to the oldest remaining snapshot. Keeping 40 drops 10, 20 and 30;
    // keeping 10 drops nothing, and 40 stays as a plain RP. With no snapshot left, all closed RPs
    // go, even 50. Passing true unmarks every snapshot up to the number, so 30 unmarks 10.
    struct Case {
        const char* name;
        std::function<CLmError(CVmRpStore*)> call;
        std::vector<uint64_t> remaining;
        std::vector<uint64_t> snaps;
    } cases[] = {
        {"keep 40", [](CVmRpStore* s) { return s->setSnapList({40}); }, {40, 50}, {40}},
        {"keep 10", [](CVmRpStore* s) { return s->setSnapList({10}); }, {10, 20, 30, 40, 50}, {10}},
        {"keep 10 and 40 out of order", [](CVmRpStore* s) { return s->setSnapList({40, 10}); },
         {10, 20, 30, 40, 50}, {10, 40}},
        {"keep none", [](CVmRpStore* s) { return s->setSnapList({}); }, {}, {}},
        {"snapshot 40 deleted", [](CVmRpStore* s) { return s->snapDeleted(40); }, {10, 20, 30, 40, 50}, {10}},
        {"snapshot 10 deleted", [](CVmRpStore* s) { return s->snapDeleted(10); }, {40, 50}, {40}},
        {"20 is no snapshot", [](CVmRpStore* s) { return s->snapDeleted(20); }, {10, 20, 30, 40, 50}, {10, 40}},
        {"through 30", [](CVmRpStore* s) { return s->snapDeleted(30, true); }, {40, 50}, {40}},
        {"through 5", [](CVmRpStore* s) { return s->snapDeleted(5, true); }, {10, 20, 30, 40, 50}, {10, 40}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VmStoreEnv env;
        ASSERT_TRUE(env.Owner.Ok());
        boost::shared_ptr<CVmRpStore> pStore = env.NewStore();
        ASSERT_TRUE(pStore->Create().Ok());
        std::vector<uint8_t> data(kSector, 1);
        for (uint64_t seqNum : {10, 20, 30, 40, 50}) {
            // Each RP holds one write, numbered 5 below its cut, in a sector of its own.
            ASSERT_FALSE(pStore->write(kDiskA, seqNum - 5, seqNum * kSector, kSector, data.data()).IsError());
            ASSERT_FALSE(pStore->createRP(seqNum, static_cast<int64_t>(1000 + seqNum), false,
                                          seqNum == 10 || seqNum == 40)
                             .IsError());
        }
        // The active RP is never touched.
        ASSERT_FALSE(pStore->write(kDiskA, 55, 0, kSector, data.data()).IsError());

        EXPECT_FALSE(c.call(pStore.get()).IsError());

        // The same checks run twice, before and after closing and reopening, so a deletion or a
        // lost snap mark that was made in memory alone would show up in the second pass.
        for (int pass = 0; pass < 2; ++pass) {
            SCOPED_TRACE(pass == 0 ? "in memory" : "reopened");
            std::list<CVmRpStore::RP> list;
            ASSERT_TRUE(pStore->GetRpList(&list).Ok());
            std::vector<uint64_t> remaining, snaps;
            for (const auto& rp : list) {
                remaining.push_back(rp.SeqNum);
                if (rp.IsSnap)
                    snaps.push_back(rp.SeqNum);
            }
            EXPECT_EQ(c.remaining, remaining);
            EXPECT_EQ(c.snaps, snaps);
            if (!remaining.empty()) {
                // The chain begins where the deleted RPs ended.
                uint64_t expectedPrev = remaining.front() == 10 ? 0 : remaining.front() - 10;
                // The RPs are 10 apart: if 40 is now the oldest, its PrevSeqNum is still 30. With
                // 10 in front nothing was deleted, and the history starts at 0.
                EXPECT_EQ(expectedPrev, pStore->GetOldestRp()->GetPrevSeqNum());
            }
            if (pass == 0) {
                EXPECT_TRUE(pStore->GetActiveRp());
                ASSERT_TRUE(pStore->Checkpoint(true).Ok());
                ASSERT_TRUE(pStore->Close().Ok());
                pStore = env.NewStore();
                ASSERT_TRUE(pStore->Open().Ok());
                // The write numbered 55 is in the active RP. Its number must come back even in the
                // case where no closed RP is left.
                EXPECT_EQ(55u, pStore->GetLastSeqNum());
            }
        }
    }
}

}  // namespace
