// Many VM stores in one process: the commit pool that runs every database's
// idle commits on a few shared threads, and the process-wide bound of open
// journal files.

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "ZOZ/Platform/KxThread.h"
#include "ZOZ/RpStore/CommitPool.h"
#include "ZOZ/RpStore/Journal.h"
#include "ZOZ/RpStore/VmRpStoreDb.h"
#include "ZOZ/RpStore/VmRpStoreReader.h"
#include "support/JournalHarness.h"
#include "support/StoreSession.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using rpstest::WaitFor;

const CRegKeyLookup kGlobalKeys;

// Threads of this process named as the commit pool names its own (other
// threads, a sanitizer's for one, come and go on their own).
size_t CommitPoolThreads()
{
    size_t count = 0;
    std::error_code error;
    for (fs::directory_iterator it("/proc/self/task", error), end; !error && it != end; it.increment(error)) {
        std::string name = rpstest::ReadFile((it->path() / "comm").string());
        if (name.rfind("CommitPool", 0) == 0)
            ++count;
    }
    return count;
}

// A pool client that counts its passes and checks that they never overlap
// and never run once it has been unregistered.
class CountingClient : public CCommitPool::CClient {
public:
    CCommitPool::PassResult OnPoolPass() override
    {
        if (Running.fetch_add(1) != 0)
            Overlaps.fetch_add(1);
        if (Unregistered.load())
            PassesAfterUnregister.fetch_add(1);
        if (Blocking.load()) {
            Blocked.store(true);
            while (!Unblock.load())
                std::this_thread::yield();
        }
        Passes.fetch_add(1);
        Running.fetch_sub(1);
        return Result;
    }

    CCommitPool::PassResult Result = CCommitPool::PASS_DONE;
    std::atomic<int> Running{0};
    std::atomic<int> Overlaps{0};
    std::atomic<int> Passes{0};
    std::atomic<bool> Unregistered{false};
    std::atomic<int> PassesAfterUnregister{0};
    std::atomic<bool> Blocking{false};
    std::atomic<bool> Blocked{false};
    std::atomic<bool> Unblock{false};
};

// A pool of two threads for the test (the first Acquire of the process fixes
// the count), released at the end.
class PoolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(nullptr, CCommitPool::Get()) << "another user of the pool is still alive";
        pPool = CCommitPool::Acquire(&kGlobalKeys);
        ASSERT_NE(nullptr, pPool);
    }
    void TearDown() override
    {
        if (pPool != nullptr)
            CCommitPool::Release(pPool);
    }

    rpstest::ScopedConfig Config{"[ZOZ]\nRpStoreCommitThreads = 2\n"};
    CCommitPool* pPool = nullptr;
};

TEST_F(PoolTest, ABlockedPassKeepsItsClientOutAndTheOthersServed)
{
    ASSERT_EQ(2u, pPool->GetThreadCount());
    CountingClient slow, a, b;
    slow.Blocking.store(true);
    pPool->Register(&slow, 1);
    pPool->Register(&a, 1);
    pPool->Register(&b, 1);
    ASSERT_TRUE(WaitFor([&] { return slow.Blocked.load(); }));
    // One thread is held by the slow pass; the other serves everyone else,
    // and the slow client gets no second pass beside its first.
    int aStart = a.Passes.load();
    int bStart = b.Passes.load();
    ASSERT_TRUE(WaitFor([&] { return a.Passes.load() >= aStart + 20 && b.Passes.load() >= bStart + 20; }));
    EXPECT_EQ(0, slow.Passes.load());
    EXPECT_EQ(1, slow.Running.load());

    // Unregister waits for the pass in flight: it returns only after it.
    std::atomic<bool> returned{false};
    std::thread closer([&] {
        pPool->Unregister(&slow);
        returned.store(true);
    });
    ASSERT_TRUE(WaitFor([&] { return a.Passes.load() >= aStart + 40; }));
    EXPECT_FALSE(returned.load());
    slow.Unblock.store(true);
    closer.join();
    EXPECT_EQ(1, slow.Passes.load());
    EXPECT_EQ(0, slow.Running.load());
    slow.Unregistered.store(true);

    // Nothing of it runs any more while the others go on.
    aStart = a.Passes.load();
    ASSERT_TRUE(WaitFor([&] { return a.Passes.load() >= aStart + 20; }));
    EXPECT_EQ(0, slow.PassesAfterUnregister.load());
    pPool->Unregister(&a);
    pPool->Unregister(&b);
    for (CountingClient* client : {&slow, &a, &b})
        EXPECT_EQ(0, client->Overlaps.load());
    EXPECT_EQ(0u, pPool->GetClientCount());
}

TEST_F(PoolTest, RetryComesBackSoonAndUnregisterFromThePassEndsIt)
{
    // An hour's interval with the first pass right away: only PASS_RETRY
    // brings more passes within the test.
    CountingClient busy;
    busy.Result = CCommitPool::PASS_RETRY;
    pPool->Register(&busy, 3600 * 1000, 0);
    CountingClient done;
    pPool->Register(&done, 3600 * 1000, 0);
    CountingClient never;
    pPool->Register(&never, -1);
    EXPECT_EQ(3u, pPool->GetClientCount());
    ASSERT_TRUE(WaitFor([&] { return busy.Passes.load() >= 5 && done.Passes.load() >= 1; }));
    EXPECT_EQ(1, done.Passes.load());
    EXPECT_EQ(0, never.Passes.load());
    pPool->Unregister(&busy);
    pPool->Unregister(&done);
    pPool->Unregister(&never);

    // A client that leaves from inside its own pass gets no further one,
    // though it asked for a retry.
    class SelfRemoving : public CCommitPool::CClient {
    public:
        CCommitPool::PassResult OnPoolPass() override
        {
            Passes.fetch_add(1);
            pPool->Unregister(this);
            return CCommitPool::PASS_RETRY;
        }
        CCommitPool* pPool = nullptr;
        std::atomic<int> Passes{0};
    } self;
    self.pPool = pPool;
    CountingClient quick;
    pPool->Register(&quick, 0);
    pPool->Register(&self, 1);
    ASSERT_TRUE(WaitFor([&] { return pPool->GetClientCount() == 1; }));  // only `quick` is left
    int passes = quick.Passes.load();
    ASSERT_TRUE(WaitFor([&] { return quick.Passes.load() >= passes + 20; }));
    EXPECT_EQ(1, self.Passes.load());
    pPool->Unregister(&quick);
    EXPECT_EQ(0, quick.Overlaps.load());
}

TEST_F(PoolTest, TheLastReleaseJoinsTheThreads)
{
    CCommitPool* second = CCommitPool::Acquire(&kGlobalKeys);
    EXPECT_EQ(pPool, second);
    // The threads name themselves once they run.
    EXPECT_TRUE(WaitFor([] { return CommitPoolThreads() == 2; }));
    CCommitPool::Release(second);
    EXPECT_EQ(pPool, CCommitPool::Get());
    CCommitPool::Release(pPool);
    pPool = nullptr;
    EXPECT_EQ(nullptr, CCommitPool::Get());
    EXPECT_EQ(0u, CommitPoolThreads());
}

// ---------------------------------------------------------------------------
// Databases on the pool

TEST(CommitPoolDatabases, ManyDatabasesCommitOnTwoThreads)
{
    rpstest::ScopedConfig config("[ZOZ]\nRpStoreCommitThreads = 2\n");
    rpstest::TempDir dir;
    const int count = 24;
    std::vector<std::unique_ptr<CVmRpStoreDb>> dbs;
    for (int i = 0; i < count; ++i) {
        std::string vmDir = dir / ("vm" + std::to_string(i));
        fs::create_directories(vmDir);
        CVmRpStoreDb::InitArgs args;
        args.pRegKeys = &kGlobalKeys;
        args.Dir = vmDir;
        args.VmId = "VM" + std::to_string(i);
        args.CommitIdleTimeoutMs = 5;
        args.CommitIntervalS = 0;
        dbs.emplace_back(new CVmRpStoreDb());
        ASSERT_TRUE(dbs.back()->Initialize(args).Ok());
        ASSERT_TRUE(dbs.back()->Create().Ok());
    }
    // Two pool threads for all of them, not one each.
    EXPECT_TRUE(WaitFor([] { return CommitPoolThreads() == 2; }));
    ASSERT_NE(nullptr, CCommitPool::Get());
    EXPECT_EQ(static_cast<size_t>(count), CCommitPool::Get()->GetClientCount());

    // A single record write lands in the standing transaction; the idle
    // commits of every database commit it: a new transaction begins.
    std::vector<uint64_t> serials;
    for (int i = 0; i < count; ++i) {
        CRecoveryPointRecord record;
        record.Id = 1;
        record.SeqNum = 10;
        ASSERT_TRUE(dbs[i]->Insert(&record).Ok());
        serials.push_back(dbs[i]->GetTxnInfo().Serial);
    }
    for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(WaitFor([&] { return dbs[i]->GetTxnInfo().Serial > serials[i]; })) << i;
        EXPECT_TRUE(dbs[i]->GetTxnInfo().Hold);
    }
    // Closing while passes run, then reopening: every record was kept.
    for (int i = 0; i < count; ++i)
        ASSERT_TRUE(dbs[i]->Close().Ok());
    EXPECT_EQ(nullptr, CCommitPool::Get());
    for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(dbs[i]->Open().Ok());
        CRecoveryPointRecord record;
        record.Id = 1;
        ASSERT_TRUE(dbs[i]->Get(&record).Ok()) << i;
        EXPECT_EQ(10u, record.SeqNum);
        ASSERT_TRUE(dbs[i]->Close().Ok());
    }
}

// ---------------------------------------------------------------------------
// The bound of open journal files

TEST(JournalFileBound, ReadersOfSeveralJournalsNeverLoseAFileInUse)
{
    // Three journals of seven 1 MiB files each under a process bound of four:
    // every read but those of the current files needs a file that some trim
    // may be closing, while other threads read the same files.
    const uint64_t bound = 4;
    rpstest::JournalHarness h(1, "RpStoreMaxOpenFiles = " + std::to_string(bound) + "\nRpStoreJournalMaxFileSizeMB = 1");
    const uint32_t MB = 1u << 20;
    const int journals = 3;
    const uint32_t entries = 6;
    std::vector<std::unique_ptr<CJournal>> open;
    std::vector<std::vector<CJournalPosition>> positions(journals);
    for (int j = 0; j < journals; ++j) {
        std::string dir = h.Root / ("Level_00_j" + std::to_string(j));
        fs::create_directories(dir);
        open.emplace_back(new CJournal());
        CJournal::InitArgs args;
        args.Dirs = {dir};
        args.pRegKeys = &h.Lookup;
        open.back()->Initialize(args);  // always succeeds
        ASSERT_TRUE(open.back()->Create().Ok());
        for (uint32_t i = 0; i < entries; ++i) {
            CJournalPosition pos;
            ASSERT_TRUE(rpstest::Append(*open.back(), JE_CLUSTER_DATA, MB - 64, j * 100 + i, &pos).Ok());
            positions[j].push_back(pos);
        }
        ASSERT_TRUE(open.back()->Flush().Ok());
    }
    EXPECT_EQ(bound, CJournal::GetProcessMaxOpenFiles());

    std::atomic<int> failures{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            std::mt19937 random(t + 1);
            for (int n = 0; n < 60; ++n) {
                int j = static_cast<int>(random() % journals);
                uint32_t i = random() % entries;
                uint32_t type = 0;
                std::vector<uint8_t> data;
                if (!rpstest::ReadEntry(*open[j], positions[j][i], &type, &data).Ok() ||
                    data != rpstest::Payload(MB - 64, j * 100 + i))
                    failures.fetch_add(1);
            }
        });
    }
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(0, failures.load());
    // Nothing reads any more: the bound holds (each journal's current file
    // is one of the four), and the count is what the journals hold.
    size_t held = 0;
    for (const std::unique_ptr<CJournal>& journal : open)
        held += journal->GetOpenFileIds().size();
    EXPECT_LE(CJournal::GetProcessOpenFileCount(), bound);
    EXPECT_EQ(held, CJournal::GetProcessOpenFileCount());
    for (const std::unique_ptr<CJournal>& journal : open)
        ASSERT_TRUE(journal->Close().Ok());
    open.clear();
    EXPECT_EQ(0u, CJournal::GetProcessOpenFileCount());
}

const char* const kDisk = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

std::string TestVmId(int i)
{
    char id[48];
    std::snprintf(id, sizeof(id), "5D3C2B1A-0000-4000-8000-0000%08X", 0xC0000000u + i);
    return id;
}

// Descriptors of this process that name a journal file.
size_t OpenJournalDescriptors()
{
    size_t count = 0;
    std::error_code error;
    for (fs::directory_iterator it("/proc/self/fd", error), end; !error && it != end; it.increment(error)) {
        std::error_code linkError;
        fs::path target = fs::read_symlink(it->path(), linkError);
        if (!linkError && target.filename().string().rfind("Journal.", 0) == 0)
            ++count;
    }
    return count;
}

// What VM store i holds at every offset: the byte of the write that was
// last to cover it.
class DiskModel {
public:
    void Write(uint64_t offset, const std::vector<uint8_t>& data)
    {
        for (size_t i = 0; i < data.size(); ++i)
            m_Bytes[offset + i] = data[i];
    }
    void Check(const CVmRpStore::Block& block, const std::string& what) const
    {
        const uint8_t* data = block.Buffer.getData();
        size_t wrong = 0;
        for (uint32_t i = 0; i < block.Length; ++i) {
            auto it = m_Bytes.find(block.Offset + i);
            uint8_t expected = it == m_Bytes.end() ? 0 : it->second;
            if (data[i] != expected)
                ++wrong;
        }
        EXPECT_EQ(0u, wrong) << what;
    }

private:
    std::map<uint64_t, uint8_t> m_Bytes;
};

TEST(JournalFileBound, ManyVmStoresUnderALowBoundKeepWorking)
{
    // Journal files of 1 MiB, so that every VM store rolls through several,
    // and a bound far below what the stores would keep open on their own.
    const uint64_t bound = 8;
    rpstest::ScopedConfig config("[ZOZ]\nRpStoreMaxOpenFiles = " + std::to_string(bound) +
                                 "\nRpStoreJournalMaxFileSizeMB = 1\n");
    rpstest::TempDir dir;
    const int vms = 6;
    const uint32_t writeSize = 256 * 1024;
    const int writesPerRp = 5;
    const int rps = 2;
    std::vector<DiskModel> models(vms);
    std::mt19937 random(5);
    // The descriptors open before the stores (the test's own): only the
    // stores' are counted.
    size_t ownJournalFds = OpenJournalDescriptors();

    auto readAll = [&](rpstest::StoreSession& session, std::vector<boost::shared_ptr<CVmRpStore>>& open,
                       const std::string& when) {
        for (int i = 0; i < vms; ++i) {
            CVmRpStore::CReader reader(open[i]);
            auto block = boost::make_shared<CVmRpStore::Block>(0, 4u << 20, nullptr);
            CLmError error = reader.getExtentData(kDisk, 0, static_cast<uint64_t>(rps * (writesPerRp + 1)), block);
            ASSERT_FALSE(error.IsError()) << when << " VM " << i;
            models[i].Check(*block, when + " VM " + std::to_string(i));
            // Nothing reads any more: at most the bound stay open, or one
            // current file per VM store where that is more.
            EXPECT_LE(OpenJournalDescriptors() - ownJournalFds, std::max<size_t>(bound, vms)) << when;
        }
        (void)session;
    };

    {
        rpstest::StoreSession session({dir.Path()});
        ASSERT_TRUE(session.Ready());
        std::vector<boost::shared_ptr<CVmRpStore>> open(vms);
        for (int i = 0; i < vms; ++i)
            ASSERT_FALSE(session.Open(TestVmId(i), rpstest::VmAccess::Create, &open[i]).IsError());
        EXPECT_EQ(bound, CJournal::GetProcessMaxOpenFiles());
        // The stores take turns, so that each one's files go cold while the
        // others write.
        std::vector<uint64_t> seqs(vms, 0);
        for (int rp = 0; rp < rps; ++rp) {
            for (int i = 0; i < vms; ++i) {
                for (int w = 0; w < writesPerRp; ++w) {
                    std::vector<uint8_t> data(writeSize, static_cast<uint8_t>(random()));
                    uint64_t offset = static_cast<uint64_t>(random() % 16) * writeSize;
                    ASSERT_FALSE(open[i]->write(kDisk, ++seqs[i], offset, writeSize, data.data()).IsError());
                    models[i].Write(offset, data);
                }
                ASSERT_FALSE(open[i]->createRP(++seqs[i], 1700000000 + rp, true, false).IsError());
            }
        }
        readAll(session, open, "before the reopen");

        // A read-only view pins every file of its VM store: those come on
        // top of the bound.
        boost::shared_ptr<CVmRpStore> view;
        ASSERT_FALSE(session.Open(TestVmId(0), rpstest::VmAccess::ReadOnly, &view).IsError());
        size_t viewFiles = 0;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir / TestVmId(0)))
            if (entry.path().filename().string().rfind("Journal.", 0) == 0)
                ++viewFiles;
        EXPECT_GE(viewFiles, 2u);
        for (int i = 1; i < vms; ++i) {
            CVmRpStore::CReader reader(open[i]);
            auto block = boost::make_shared<CVmRpStore::Block>(0, 4u << 20, nullptr);
            ASSERT_FALSE(reader.getExtentData(kDisk, 0, seqs[i], block).IsError());
            models[i].Check(*block, "beside the view, VM " + std::to_string(i));
        }
        EXPECT_LE(OpenJournalDescriptors() - ownJournalFds, std::max<size_t>(bound, vms) + viewFiles);
        ASSERT_FALSE(session.Close(view).IsError());
        for (int i = 0; i < vms; ++i)
            ASSERT_FALSE(session.Close(open[i]).IsError());
    }
    EXPECT_EQ(ownJournalFds, OpenJournalDescriptors());

    // Reopened: every RP reads back the same, under the same bound.
    {
        rpstest::StoreSession session({dir.Path()});
        ASSERT_TRUE(session.Ready());
        std::vector<boost::shared_ptr<CVmRpStore>> open(vms);
        for (int i = 0; i < vms; ++i)
            ASSERT_FALSE(session.Open(TestVmId(i), rpstest::VmAccess::Write, &open[i]).IsError());
        readAll(session, open, "after the reopen");
        for (int i = 0; i < vms; ++i)
            ASSERT_FALSE(session.Close(open[i]).IsError());
    }
}

}  // namespace
