// Properties and VM configurations, and the maintenance calls around them:
// reset, clear, empty, dropping the active RP, space figures, vacuuming, and
// what a VM store does once the store that owned it is gone.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/weak_ptr.hpp>

#include "ZOZ/RpStore/RpStore.h"
#include "ZOZ/RpStore/VmRpStore.h"
#include "support/RetentionFixture.h"
#include "support/TestSupport.h"
#include "support/VmStoreFixture.h"

using namespace rpstest;

namespace {

// Drives one VM store through its public calls and checks the returned codes, sequence numbers,
// journal sizes and bytes read back. Data goes in through write under rising sequence numbers and
// stays in the active RP until createRP adds that RP to the chain, after which it is read by the
// RP's number. Most tests start from a freshly created store, and several repeat their checks on a
// reopened one, to tell what was stored from what was only in memory. The last test builds its own
// environment, since it must free the owning store while still holding the VM store.
const uint32_t kSector = 512;
// Equals 1024 sectors of 512 bytes; multiples of it as offsets put writes into different clusters.
const uint32_t kCluster = 524288;

// The size is in bytes, so callers pass multiples of kSector. A failed ASSERT leaves only this
// helper, and the calling test runs on.
void WriteSectors(CVmRpStore* pStore, uint64_t seqNum, uint64_t offset, uint32_t size, uint8_t value)
{
    std::vector<uint8_t> data(size, value);
    ASSERT_FALSE(pStore->write(kDiskA, seqNum, offset, size, data.data()).IsError()) << "write " << seqNum;
}

// Reads one sector as of the given RP and returns its first byte, which is enough because
// WriteSectors fills a whole range with one value. The status check is an EXPECT because ASSERT
// cannot be used in a function that returns a value.
uint8_t ByteAt(CVmRpStore* pStore, uint64_t rp, uint64_t offset)
{
    // No test writes 0xEE, so a read that leaves the buffer untouched cannot pass for real data.
    std::vector<uint8_t> sector(kSector, 0xEE);
    CStatus status = pStore->Read(rp, 0, kDiskA, offset, sector.data(), kSector);
    EXPECT_TRUE(status.Ok()) << status.ToStr();
    return sector[0];
}

class MaintenanceTest : public ::testing::Test {
protected:
    // A fatal failure here makes the framework skip the test body, so tests may use m_pStore
    // without checking it.
    void SetUp() override
    {
        ASSERT_TRUE(UseProcessLocks());
        ASSERT_TRUE(m_Env.Owner.Ok());
        // This 9 comes back as the "AppId" property, which the test of clear relies on.
        m_pStore = m_Env.NewStore(9);
        ASSERT_TRUE(m_pStore->Create().Ok());
    }

    // Replaces the store object, not just its state: a raw pointer taken from the old one, such as
    // a CJournal*, has to be fetched again afterwards.
    void Reopen()
    {
        ASSERT_TRUE(m_pStore->Close().Ok());
        m_pStore = m_Env.NewStore();
        ASSERT_TRUE(m_pStore->Open().Ok());
    }

    // Declared before m_pStore so that it is destroyed after it; the fixture lets go of its store
    // while the environment still exists.
    VmStoreEnv m_Env;
    boost::shared_ptr<CVmRpStore> m_pStore;
};

// Numbers and texts of every kind come back as set, also after a reopen;
// setting one kind writes the whole record, so the other kind reads as 0 or
// empty.
TEST_F(MaintenanceTest, PropertiesRoundTripAndOneKindReplacesTheOther)
{
    const int64_t numbers[] = {0, -1, 42, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()};
    const std::string texts[] = {"", "a", std::string(4000, 'x'), "it's \"quoted\"; DROP TABLE Properties;"};
    for (size_t i = 0; i < sizeof(numbers) / sizeof(numbers[0]); ++i)
        ASSERT_FALSE(m_pStore->setProperty("N" + std::to_string(i), numbers[i]).IsError());
    for (size_t i = 0; i < sizeof(texts) / sizeof(texts[0]); ++i)
        ASSERT_FALSE(m_pStore->setProperty("T" + std::to_string(i), texts[i]).IsError());
    // Number then text, and text then number, under one name each.
    ASSERT_FALSE(m_pStore->setProperty("Mixed", int64_t(17)).IsError());
    ASSERT_FALSE(m_pStore->setProperty("Mixed", std::string("seventeen")).IsError());
    ASSERT_FALSE(m_pStore->setProperty("Other", std::string("text first")).IsError());
    ASSERT_FALSE(m_pStore->setProperty("Other", int64_t(-3)).IsError());

    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "in memory" : "reopened");
        for (size_t i = 0; i < sizeof(numbers) / sizeof(numbers[0]); ++i) {
            int64_t value = 12345;
            EXPECT_FALSE(m_pStore->getProperty("N" + std::to_string(i), &value).IsError());
            EXPECT_EQ(numbers[i], value);
        }
        for (size_t i = 0; i < sizeof(texts) / sizeof(texts[0]); ++i) {
            std::string value = "unchanged";
            EXPECT_FALSE(m_pStore->getProperty("T" + std::to_string(i), &value).IsError());
            EXPECT_EQ(texts[i], value);
        }
        int64_t number = -1;
        std::string text = "unchanged";
        EXPECT_FALSE(m_pStore->getProperty("Mixed", &number).IsError());
        EXPECT_EQ(0, number);
        EXPECT_FALSE(m_pStore->getProperty("Mixed", &text).IsError());
        EXPECT_EQ("seventeen", text);
        EXPECT_FALSE(m_pStore->getProperty("Other", &number).IsError());
        EXPECT_EQ(-3, number);
        EXPECT_FALSE(m_pStore->getProperty("Other", &text).IsError());
        EXPECT_EQ("", text);
        if (pass == 0)
            Reopen();
    }
    ASSERT_FALSE(m_pStore->deleteProperty("Mixed").IsError());
    std::string text;
    EXPECT_EQ(RPS_NOT_FOUND, Code(m_pStore->getProperty("Mixed", &text)));
}

// A configuration applies from its SeqNum until the next one's.
TEST_F(MaintenanceTest, VmConfigurationsInForceAtASeqNum)
{
    std::vector<char> ten(100000);
    // Multiplying by 7 and cutting to a char runs through all 256 byte values before repeating.
    // The data therefore contains zero bytes, and the configuration must be kept by its length and
    // not as a terminated string.
    for (size_t i = 0; i < ten.size(); ++i)
        ten[i] = static_cast<char>(i * 7);
    const std::string twenty = "configuration from 20";
    ASSERT_FALSE(m_pStore->addVmConfig(10, static_cast<uint32_t>(ten.size()), ten.data()).IsError());
    ASSERT_FALSE(m_pStore->addVmConfig(20, static_cast<uint32_t>(twenty.size()), twenty.data()).IsError());

    EXPECT_EQ(RPS_INVALID, Code(m_pStore->addVmConfig(30, 0, twenty.data())));
    EXPECT_EQ(RPS_INVALID, Code(m_pStore->addVmConfig(30, 4, nullptr)));
    // The refused duplicate must not replace the stored data either: if it did, the reads at 10
    // and 15 below would return "x".
    EXPECT_TRUE(m_pStore->addVmConfig(10, 1, "x").IsError());  // 10 is stored already
    EXPECT_EQ(RPS_INVALID, Code(m_pStore->getVmConfig(10, nullptr)));

    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "in memory" : "reopened");
        // The vector starts with three characters in it, and later reads reuse it, so getVmConfig
        // has to replace the contents and not append to them.
        std::vector<char> config(3, 'z');
        ASSERT_FALSE(m_pStore->getVmConfig(15, &config).IsError());
        EXPECT_EQ(ten, config);
        ASSERT_FALSE(m_pStore->getVmConfig(10, &config).IsError());
        EXPECT_EQ(ten, config);
        ASSERT_FALSE(m_pStore->getVmConfig(25, &config).IsError());
        EXPECT_EQ(twenty, std::string(config.begin(), config.end()));
        // 5 lies before the first configuration at 10, so none is in force there.
        EXPECT_EQ(RPS_NO_MORE, Code(m_pStore->getVmConfig(5, &config)));
        if (pass == 0)
            Reopen();
    }
    ASSERT_TRUE(m_pStore->Close().Ok());
    std::vector<char> config;
    EXPECT_EQ(RPS_NOT_OPEN, Code(m_pStore->getVmConfig(15, &config)));
    EXPECT_EQ(RPS_NOT_OPEN, Code(m_pStore->addVmConfig(30, 1, "x")));
}

// reset reloads the store as stored: an active RP that never had a
// checkpoint is gone, the caller resumes at the end of the chain; a store
// whose writes were stopped stays stopped.
TEST_F(MaintenanceTest, ResetDropsAnActiveRpWithoutCheckpoint)
{
    WriteSectors(m_pStore.get(), 1, 0, kSector, 1);
    ASSERT_FALSE(m_pStore->createRP(10, 1000, false, false).IsError());
    WriteSectors(m_pStore.get(), 11, 0, kSector, 2);
    WriteSectors(m_pStore.get(), 12, kSector, kSector, 2);
    // Writes 11 and 12 belong to the active RP, so the last number is ahead of the chain's end at
    // 10. No Checkpoint is made, which is what lets reset drop them.
    EXPECT_EQ(12u, m_pStore->GetLastSeqNum());

    ASSERT_FALSE(m_pStore->reset().IsError());
    EXPECT_TRUE(m_pStore->IsOpen());
    EXPECT_FALSE(m_pStore->GetActiveRp());
    EXPECT_EQ(10u, m_pStore->GetLastSeqNum());
    EXPECT_FALSE(m_pStore->empty());
    // Number 11 is used a second time, which is possible because reset took the last number back
    // from 12 to 10. This time it goes to the second sector, so RP 20 must read 1 in the first
    // sector, not the dropped 2, and 3 in the second.
    WriteSectors(m_pStore.get(), 11, kSector, kSector, 3);
    ASSERT_FALSE(m_pStore->createRP(20, 1060, false, false).IsError());
    EXPECT_EQ(1, ByteAt(m_pStore.get(), 20, 0));
    EXPECT_EQ(3, ByteAt(m_pStore.get(), 20, kSector));

    // Writes stopped by dropping the active RP stay stopped across a reset.
    WriteSectors(m_pStore.get(), 21, 0, kSector, 4);
    ASSERT_TRUE(m_pStore->DeleteActiveRp().Ok());
    ASSERT_FALSE(m_pStore->reset().IsError());
    EXPECT_TRUE(m_pStore->HasWriteFailed());
    std::vector<uint8_t> data(kSector, 5);
    // 21 follows the chain's end at 20, so the number itself gives no reason for a refusal; the
    // stopped state does.
    EXPECT_EQ(RPS_INVALID_STATE, Code(m_pStore->write(kDiskA, 21, 0, kSector, data.data())));

    ASSERT_TRUE(m_pStore->Close().Ok());
    EXPECT_EQ(RPS_NOT_OPEN, Code(m_pStore->reset()));
}

// clear wipes everything but the store's own properties and gives an open,
// empty store that accepts writes again, with the merge rules applied.
TEST_F(MaintenanceTest, ClearGivesAnOpenEmptyStoreThatAcceptsWritesAgain)
{
    ASSERT_FALSE(m_pStore->setMergeRules({{600, 60}, {3600, 900}}).IsError());
    WriteSectors(m_pStore.get(), 1, 0, kSector, 1);
    ASSERT_FALSE(m_pStore->createRP(10, 1000, false, true).IsError());
    ASSERT_FALSE(m_pStore->setProperty("Name", std::string("vm")).IsError());
    ASSERT_FALSE(m_pStore->addVmConfig(5, 3, "cfg").IsError());
    ASSERT_FALSE(m_pStore->setSnapList({}).IsError());  // leaves the chain's end behind
    WriteSectors(m_pStore.get(), 11, 0, kSector, 2);
    ASSERT_TRUE(m_pStore->DeleteActiveRp().Ok());
    ASSERT_TRUE(m_pStore->HasWriteFailed());

    ASSERT_FALSE(m_pStore->clear().IsError());
    EXPECT_TRUE(m_pStore->IsOpen());
    EXPECT_TRUE(m_pStore->IsOk());
    EXPECT_TRUE(m_pStore->empty());
    EXPECT_FALSE(m_pStore->HasWriteFailed());
    EXPECT_EQ(0u, m_pStore->GetLastSeqNum());
    EXPECT_EQ(2u, m_pStore->GetNumLevels());
    EXPECT_EQ(1u, m_pStore->GetMaxLevel());
    std::string text;
    EXPECT_EQ(RPS_NOT_FOUND, Code(m_pStore->getProperty("Name", &text)));
    EXPECT_EQ(-1, StoreRecordValue(m_pStore.get(), CVmRpStore::CHAIN_END_PROPERTY));
    EXPECT_EQ(9, StoreRecordValue(m_pStore.get(), "AppId"));
    std::vector<char> config;
    EXPECT_EQ(RPS_NO_MORE, Code(m_pStore->getVmConfig(5, &config)));

    WriteSectors(m_pStore.get(), 1, 0, kSector, 6);
    EXPECT_FALSE(m_pStore->empty());  // an active RP
    ASSERT_FALSE(m_pStore->createRP(2, 2000, false, false).IsError());
    EXPECT_EQ(0u, m_pStore->GetRp(2)->GetPrevSeqNum());
    EXPECT_EQ(6, ByteAt(m_pStore.get(), 2, 0));
    Reopen();
    EXPECT_EQ(2u, m_pStore->GetLastSeqNum());
    EXPECT_EQ(6, ByteAt(m_pStore.get(), 2, 0));

    ASSERT_TRUE(m_pStore->Close().Ok());
    EXPECT_EQ(RPS_NOT_OPEN, Code(m_pStore->clear()));
    EXPECT_FALSE(m_pStore->empty());
}

// Dropping the active RP: nothing to do without one; with one, the
// sequence number goes back to the chain's end and writes stop; with an
// empty chain, level 0's journal is left empty.
TEST_F(MaintenanceTest, DeleteActiveRpOnAnEmptyChainLeavesLevelZerosJournalEmpty)
{
    CJournal* pJournal = m_pStore->GetLevelJournal(0);
    // The size of a journal without data is taken as the baseline, since it need not be 0.
    const uint64_t emptySize = pJournal->GetSize();
    EXPECT_TRUE(m_pStore->empty());
    EXPECT_TRUE(m_pStore->DeleteActiveRp().Ok());
    EXPECT_FALSE(m_pStore->HasWriteFailed());

    // Each write goes to a cluster of its own, from 1 to 8, and has 64 * 512 = 32768 bytes.
    for (uint64_t seqNum = 1; seqNum <= 8; ++seqNum)
        WriteSectors(m_pStore.get(), seqNum, seqNum * kCluster, 64 * kSector, static_cast<uint8_t>(seqNum));
    // The checkpoint brings the active RP's data into the journal, which must then have grown by
    // more than 8 * 32768 = 262144 bytes. Without it there might be nothing in the journal for
    // DeleteActiveRp to remove.
    ASSERT_TRUE(m_pStore->Checkpoint(true).Ok());
    EXPECT_GT(pJournal->GetSize(), emptySize + 8 * 64 * kSector);
    // The chain has no RP yet, but an active RP is enough to make the store count as not empty.
    EXPECT_FALSE(m_pStore->empty());

    // Has to exist before DeleteActiveRp runs, or the message would be missed.
    LogCapture log;
    ASSERT_TRUE(m_pStore->DeleteActiveRp().Ok());
    EXPECT_TRUE(log.Contains("No more RPs present. Advancing the journal")) << log.Dump();
    EXPECT_FALSE(m_pStore->GetActiveRp());
    EXPECT_EQ(0u, m_pStore->GetLastSeqNum());
    EXPECT_TRUE(m_pStore->HasWriteFailed());
    EXPECT_EQ(emptySize, pJournal->GetSize());
    // Equal ids mean that a single file is left, and an id above 1 means that the journal moved on
    // to a new file instead of emptying its first one.
    EXPECT_EQ(pJournal->GetFirstFileId(), pJournal->GetLastFileId());
    EXPECT_GT(pJournal->GetFirstFileId(), 1u);
    std::vector<uint8_t> data(kSector, 9);
    EXPECT_EQ(RPS_INVALID_STATE, Code(m_pStore->write(kDiskA, 9, 0, kSector, data.data())));
    EXPECT_EQ(RPS_INVALID_STATE, Code(m_pStore->createRP(9, 100, false, false)));

    // A reopened store has neither the RP nor its journal data.
    Reopen();
    EXPECT_TRUE(m_pStore->empty());
    // The journal is fetched anew because pJournal came from the store object that Reopen
    // replaced.
    EXPECT_EQ(emptySize, m_pStore->GetLevelJournal(0)->GetSize());
}

TEST_F(MaintenanceTest, DeleteActiveRpKeepsTheChain)
{
    WriteSectors(m_pStore.get(), 1, 0, kSector, 1);
    ASSERT_FALSE(m_pStore->createRP(10, 1000, false, false).IsError());
    CJournal* pJournal = m_pStore->GetLevelJournal(0);
    // Taken after createRP, so it covers exactly what the chain needs; dropping the active RP must
    // bring the journal back to this size.
    uint64_t chainSize = pJournal->GetSize();
    WriteSectors(m_pStore.get(), 11, 0, kSector, 2);
    ASSERT_TRUE(m_pStore->Checkpoint(true).Ok());
    ASSERT_TRUE(m_pStore->DeleteActiveRp().Ok());
    EXPECT_EQ(10u, m_pStore->GetLastSeqNum());
    EXPECT_EQ(chainSize, pJournal->GetSize());
    EXPECT_EQ((std::vector<uint64_t>{10}), ChainSeqNums(m_pStore.get()));
    EXPECT_EQ(1, ByteAt(m_pStore.get(), 10, 0));
}

// The journals count everything the VM occupies, the active RP's data
// included; the RP sizes count only the chain's RPs.
TEST_F(MaintenanceTest, SpaceUsageCountsTheActiveRpsJournalBytesButOnlyChainRpSizes)
{
    CVmRpStore::SpaceUsage usage;
    ASSERT_TRUE(m_pStore->GetSpaceUsage(&usage).Ok());
    EXPECT_EQ(0u, usage.RpSize);
    EXPECT_EQ(0u, usage.OldestSeqNum);
    EXPECT_EQ(0u, usage.NumSnapRps);
    // The second rule provides level 1, whose journal is added into the total below.
    ASSERT_FALSE(m_pStore->setMergeRules({{600, 60}, {3600, 900}}).IsError());

    // RP 10, snapped, saves cluster 0 twice: the first save is wasted.
    WriteSectors(m_pStore.get(), 1, 0, 8 * kSector, 1);
    // Saves the first write before the second covers the same sectors. Without this step the two
    // could be saved as one, and no space would be wasted.
    ASSERT_TRUE(m_pStore->Checkpoint(true).Ok());
    WriteSectors(m_pStore.get(), 2, 0, 8 * kSector, 2);
    ASSERT_FALSE(m_pStore->createRP(10, 1000, false, true).IsError());
    WriteSectors(m_pStore.get(), 11, kCluster, 16 * kSector, 3);
    ASSERT_FALSE(m_pStore->createRP(20, 1060, true, false).IsError());

    uint64_t rpSizes = m_pStore->GetRp(10)->GetSize() + m_pStore->GetRp(20)->GetSize();
    // RP 10 counts its 8 sectors once although they were saved twice, and RP 20 adds 16, so the
    // sum is 24 * 512 = 12288 bytes. The other 4096 bytes from the first save appear only in
    // WastedSize.
    EXPECT_EQ((8 + 16) * kSector, rpSizes);
    ASSERT_TRUE(m_pStore->GetSpaceUsage(&usage).Ok());
    EXPECT_EQ(rpSizes, usage.RpSize);
    EXPECT_EQ(8u * kSector, usage.WastedSize);
    EXPECT_EQ(1u, usage.NumSnapRps);
    EXPECT_EQ(10u, usage.OldestSeqNum);
    uint64_t journals = m_pStore->GetLevelJournal(0)->GetSize() + m_pStore->GetLevelJournal(1)->GetSize();
    EXPECT_EQ(journals, usage.JournalSize);
    const uint64_t chainJournal = usage.JournalSize;

    // The active RP's saved data is in the journal, not in the RP sizes.
    WriteSectors(m_pStore.get(), 21, 2 * kCluster, 128 * kSector, 4);
    ASSERT_TRUE(m_pStore->Checkpoint(true).Ok());
    ASSERT_TRUE(m_pStore->GetSpaceUsage(&usage).Ok());
    EXPECT_EQ(rpSizes, usage.RpSize);
    // The new data has 128 * 512 = 65536 bytes. The check is a lower bound because the journal may
    // need more than the data itself.
    EXPECT_GE(usage.JournalSize, chainJournal + 128 * kSector);
    uint64_t stats = 0;
    ASSERT_FALSE(m_pStore->getStats(&stats).IsError());
    EXPECT_EQ(usage.JournalSize, stats);
    EXPECT_EQ(RPS_INVALID, Code(m_pStore->getStats(nullptr)));
    EXPECT_EQ(RPS_INVALID, m_pStore->GetSpaceUsage(nullptr).GetCode());

    ASSERT_TRUE(m_pStore->Close().Ok());
    EXPECT_EQ(RPS_NOT_OPEN, m_pStore->GetSpaceUsage(&usage).GetCode());
    EXPECT_EQ(RPS_NOT_OPEN, Code(m_pStore->getStats(&stats)));
}

// Vacuuming waits until no reader is left, then compacts the database with
// everything in it.
TEST_F(MaintenanceTest, VacuumWaitsForReadersAndKeepsTheData)
{
    WriteSectors(m_pStore.get(), 1, 0, kSector, 7);
    ASSERT_FALSE(m_pStore->createRP(10, 1000, false, false).IsError());
    ASSERT_FALSE(m_pStore->setProperty("Kept", int64_t(3)).IsError());

    // The test recognises a waiting vacuum by a log line, so the debug level is raised first and
    // the logger told to read it.
    ScopedConfig config("[EventManager]\nRpStoreDebugLevel = 3\n");
    CLogger::Get()->RefreshLogLevels();
    // Atomic because the vacuum thread sets it while this thread reads it.
    std::atomic<bool> done{false};
    // Counts as a reader for as long as it exists; this is the "Readers [1]" in the message waited
    // for below.
    std::unique_ptr<CVmRpStore::CReader> pReader(new CVmRpStore::CReader(m_pStore));
    LogCapture log;
    std::thread vacuum([&] {
        EXPECT_TRUE(m_pStore->VacuumDb().Ok());
        done = true;
    });
    ASSERT_TRUE(WaitFor([&] { return log.Contains("Waiting for Writers [0], Readers [1], Busy [0]"); }))
        << log.Dump();
    EXPECT_FALSE(done.load());
    // Must come before the join: the vacuum waits for this reader, so joining first would block
    // forever.
    pReader.reset();
    vacuum.join();
    EXPECT_TRUE(done.load());
    // Takes the raised debug level back, so that it does not carry over into the rest of the test
    // or later ones.
    config.Write("");
    CLogger::Get()->RefreshLogLevels();

    int64_t value = 0;
    EXPECT_FALSE(m_pStore->getProperty("Kept", &value).IsError());
    EXPECT_EQ(3, value);
    EXPECT_EQ(7, ByteAt(m_pStore.get(), 10, 0));
    Reopen();
    EXPECT_EQ(7, ByteAt(m_pStore.get(), 10, 0));
    ASSERT_TRUE(m_pStore->Close().Ok());
    EXPECT_EQ(RPS_NOT_OPEN, m_pStore->VacuumDb().GetCode());
}

// A caller may still hold a VM store after the store that owned it has been
// closed and freed: every call then fails cleanly (or does nothing) without
// reaching into the freed store.
TEST(MaintenanceOwnerGone, CallsOnAVmStoreWhoseStoreIsGoneFailCleanly)
{
    RetentionStoreEnv env;
    ASSERT_TRUE(env.Ok());
    boost::shared_ptr<CVmRpStore> pVm;
    ASSERT_EQ(0u, env.OpenVm(kVmId, &pVm));
    ASSERT_FALSE(pVm->setMergeRules({{600, 60}, {3600, 900}}).IsError());
    WriteSectors(pVm.get(), 1, 0, kSector, 1);
    ASSERT_FALSE(pVm->createRP(10, 1000, false, true).IsError());
    ASSERT_FALSE(env.pStore->CloseVmRpStore(pVm).IsError());
    // A weak pointer lets the test observe the store without keeping it alive.
    boost::weak_ptr<CRpStore> pWeakStore = env.pStore;
    env.FreeStore();
    // Shows that the store was really destroyed. If the VM store held a strong reference to its
    // owner, the calls below would not test what they are meant to.
    ASSERT_TRUE(pWeakStore.expired());

    std::vector<uint8_t> data(kSector, 2);
    EXPECT_EQ(RPS_NOT_OPEN, Code(pVm->write(kDiskA, 11, 0, kSector, data.data())));
    EXPECT_EQ(RPS_NOT_OPEN, Code(pVm->createRP(20, 1060, false, false)));
    EXPECT_EQ(RPS_NOT_OPEN, Code(pVm->setSnapList({10})));
    EXPECT_EQ(RPS_NOT_OPEN, Code(pVm->snapDeleted(10)));
    EXPECT_EQ(RPS_NOT_OPEN, Code(pVm->snapDeleted(10, true)));
    EXPECT_EQ(RPS_NOT_OPEN, Code(pVm->pruneChanges(10)));
    int64_t number = 0;
    EXPECT_EQ(RPS_NOT_OPEN, Code(pVm->getProperty("AppId", &number)));
    EXPECT_EQ(RPS_NOT_OPEN, Code(pVm->setProperty("X", number)));
    EXPECT_EQ(RPS_NOT_OPEN, Code(pVm->deleteProperty("X")));
    EXPECT_EQ(RPS_NOT_OPEN, Code(pVm->addVmConfig(10, 1, "x")));
    EXPECT_EQ(RPS_NOT_OPEN, Code(pVm->reset()));
    EXPECT_EQ(RPS_NOT_OPEN, Code(pVm->clear()));
    EXPECT_EQ(RPS_NOT_OPEN, Code(pVm->setMergeRules({{600, 60}})));
    EXPECT_EQ(RPS_NOT_OPEN, Code(pVm->enableRPMerging(true)));
    uint64_t value = 0;
    EXPECT_EQ(RPS_NOT_OPEN, Code(pVm->getStats(&value)));
    // The exception among these calls: the last sequence number can still be asked for on a closed
    // store.
    EXPECT_FALSE(pVm->getLastSeqNum(&value).IsError());
    EXPECT_EQ(RPS_NOT_OPEN, pVm->Checkpoint(true).GetCode());
    EXPECT_EQ(RPS_NOT_OPEN, pVm->Merge().GetCode());
    // Returns no status, so the test can only check that no merge is running afterwards.
    pVm->ScheduleMerge();
    EXPECT_FALSE(pVm->isMergeRunning());
    pVm->LogCounters();
    {
        // A reader can be built on a closed store; the error shows only when it is asked for the
        // RP list. The block ends its life before Open and Create are tried.
        CVmRpStore::CReader reader(pVm);
        std::list<CVmRpStore::RP> rps;
        EXPECT_EQ(RPS_NOT_OPEN, Code(reader.getRPList(&rps)));
    }
    // Without its store there is no cluster cache to open or create with.
    EXPECT_EQ(RPS_INVALID_STATE, pVm->Open().GetCode());
    EXPECT_EQ(RPS_INVALID_STATE, pVm->Create().GetCode());
    EXPECT_FALSE(pVm->IsOpen());
    // The VM store was already closed through its owner, so closing again must succeed without
    // doing harm.
    EXPECT_TRUE(pVm->Close().Ok());
}

}  // namespace
