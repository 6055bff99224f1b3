// The store manager: process start and shutdown, stores shared by id with
// their open counts, the free margin derived from the capacity, failed
// opens, and opens and closes racing from many threads.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "ZOZ/Platform/LmFile.h"
#include "ZOZ/RpStore/LockManager.h"
#include "ZOZ/RpStore/RpStore.h"
#include "ZOZ/RpStore/RpStoreManager.h"
#include "ZOZ/RpStore/Status.h"
#include "ZOZ/RpStore/VmRpStore.h"
#include "support/TestSupport.h"
#include "support/VmStoreFixture.h"

using namespace rpstest;

namespace {

// Exercises the process-wide store manager through its static Initialize, Get and UnInitialize,
// checking error codes, the returned stores, the paths on disk and the log text. The lifecycle
// tests start and stop the manager themselves, while the fixture does so around the other tests.
// Stores are opened through one helper that needs a running manager. Every open adds to a count
// kept per id, which a close, a successful delete or the final shutdown takes back, so most tests
// follow that count from the first open to the last release.
const uint64_t kGiB = 1ull << 30;
const char* const kVmA = "11111111-2222-4333-8444-555555555555";

// Sets an environment variable for its lifetime; set before the library's
// threads run.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : m_Name(name)
    {
        // The old value is copied into a string because the pointer from getenv may be invalidated
        // by the setenv below.
        if (const char* previous = std::getenv(name)) {
            m_Previous = previous;
            m_bHad = true;
        }
        ::setenv(name, value, 1);
    }
    // Runs on an early return from a failed ASSERT too, so a changed variable does not leak into
    // later tests in the same process.
    ~ScopedEnv()
    {
        if (m_bHad)
            ::setenv(m_Name.c_str(), m_Previous.c_str(), 1);
        else
            ::unsetenv(m_Name.c_str());
    }

private:
    std::string m_Name;
    std::string m_Previous;
    // Keeps a variable that was set but empty apart from one that was not set: the first is
    // restored as empty, the second is removed.
    bool m_bHad = false;
};

CLmError Initialize(uint64_t cacheBytes = 32ull << 20)
{
    CRpStoreManager::InitArgs args;
    args.CacheSize = cacheBytes;
    return CRpStoreManager::Initialize(args);
}

// Returns the manager's error instead of asserting, so that tests of failing opens and the worker
// threads can use it too. Get() is dereferenced unchecked: call this only between a successful
// Initialize and UnInitialize.
CLmError OpenStore(uint32_t id, const std::string& path, uint64_t capacity, boost::shared_ptr<CRpStore>* pStore,
                   const std::string& credential = std::string())
{
    CRpStoreManager::OpenRpStoreArgs args;
    args.Id = id;
    args.Path = path;
    args.User = "replication";
    args.Credential = credential;
    args.Capacity = capacity;
    return CRpStoreManager::Get()->OpenRpStore(args, pStore);
}

class RpStoreManagerTest : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test runs without a manager.
    void SetUp() override { ASSERT_FALSE(Initialize().IsError()); }
    // The manager may already be gone, because a test body can shut it down itself. Where it is
    // still there, this also closes the stores a test left open.
    void TearDown() override
    {
        if (CRpStoreManager::Get() != nullptr) {
            EXPECT_FALSE(CRpStoreManager::UnInitialize().IsError());
        }
    }

    // Destroyed only after TearDown, so the manager has shut down before the directory object
    // goes.
    TempDir m_Root;
};

TEST(RpStoreManagerLifecycleTest, InitializeBringsUpTheProcessServices)
{
    ScopedEnv instance("RPSTORE_INSTANCE", "node-17");
    // Precondition: no earlier test in this process left a manager running.
    EXPECT_EQ(nullptr, CRpStoreManager::Get());
    LogCapture log;
    ASSERT_FALSE(Initialize(48ull << 20).IsError());
    CRpStoreManager* pManager = CRpStoreManager::Get();
    ASSERT_NE(nullptr, pManager);
    // 48 MiB is 48 * 1048576 = 50331648 bytes.
    EXPECT_TRUE(log.Contains("Initializing the RpStoreManager. CacheSize [50331648] bytes"));
    EXPECT_TRUE(log.Contains("Successfully initialized the RpStoreManager."));
    // The process logger is named after the platform instance.
    EXPECT_EQ("node-17", CLogger::Get()->GetName());
    ASSERT_NE(nullptr, pManager->GetClusterCache());
    EXPECT_EQ(48ull << 20, pManager->GetClusterCache()->GetCacheSize());
    EXPECT_EQ("RPStoreManager", pManager->GetThreadPool()->getName());
    EXPECT_EQ(8u, pManager->GetThreadPool()->getThreadLimit());
    EXPECT_NE(nullptr, CLockManager::Get());

    log.Clear();
    EXPECT_FALSE(CRpStoreManager::UnInitialize().IsError());
    EXPECT_EQ(nullptr, CRpStoreManager::Get());
    EXPECT_TRUE(log.Contains("Uninitializing RpStoreManager."));
    EXPECT_EQ(nullptr, CLockManager::Get());

    // The process can start over.
    ASSERT_FALSE(Initialize().IsError());
    EXPECT_NE(nullptr, CRpStoreManager::Get());
    EXPECT_FALSE(CRpStoreManager::UnInitialize().IsError());
    // Once more without an instance: nothing to do.
    EXPECT_FALSE(CRpStoreManager::UnInitialize().IsError());
}

TEST(RpStoreManagerLifecycleTest, SecondInitializeKeepsTheInstance)
{
    // The second Initialize below trips an assertion, and the checks after it need the call to
    // return an error with the process still running.
    ScopedEnv reportOnly("RPSTORE_ASSERT_ABORT", "0");
    TempDir root;
    ASSERT_FALSE(Initialize().IsError());
    // Kept only to compare addresses after the second Initialize; it owns nothing.
    CRpStoreManager* pManager = CRpStoreManager::Get();
    boost::shared_ptr<CRpStore> pStore;
    ASSERT_FALSE(OpenStore(1, root / "Store", 100 * kGiB, &pStore).IsError());

    LogCapture log;
    CLmError error = Initialize();
    EXPECT_EQ(RPS_INVALID_STATE, Code(error));
    EXPECT_TRUE(log.Contains("Assertion failed: [s_pStoreMan == NULL]"));
    // The first instance and its open store are untouched.
    EXPECT_EQ(pManager, CRpStoreManager::Get());
    EXPECT_TRUE(pStore->IsOpen());
    EXPECT_FALSE(CRpStoreManager::Get()->CloseRpStore(pStore).IsError());
    EXPECT_FALSE(CRpStoreManager::UnInitialize().IsError());
}

// Follows the open count of id 5: 1 after the open on A, 2 after the second open, 1 after the
// first close, 0 after the second, when the store really closes.
TEST_F(RpStoreManagerTest, OpensOfOneIdShareOneStore)
{
    boost::shared_ptr<CRpStore> pFirst, pSecond;
    ASSERT_FALSE(OpenStore(5, m_Root / "A", 50 * kGiB, &pFirst).IsError());
    ASSERT_TRUE(pFirst);
    EXPECT_TRUE(pFirst->IsOpen());
    EXPECT_EQ(5u, pFirst->GetId());
    // The second open's path and capacity are not looked at.
    ASSERT_FALSE(OpenStore(5, m_Root / "B", 10, &pSecond).IsError());
    EXPECT_EQ(pFirst.get(), pSecond.get());
    EXPECT_FALSE(CLmPath::Exists(m_Root / "B"));
    ASSERT_EQ(1u, pFirst->GetPaths().size());
    EXPECT_EQ(m_Root / "A", pFirst->GetPaths()[0].PathName);
    // A tenth of the first open's 50 GiB. The second open's capacity of 10 would have given a
    // margin of 1.
    EXPECT_EQ(5 * kGiB, pFirst->GetFreeMargin());
    EXPECT_EQ(0u, pFirst->GetSize());

    // Another id is another store.
    boost::shared_ptr<CRpStore> pOther;
    ASSERT_FALSE(OpenStore(6, m_Root / "C", 50 * kGiB, &pOther).IsError());
    EXPECT_NE(pFirst.get(), pOther.get());

    // Opened twice: the first close leaves it open, the second closes it.
    LogCapture log;
    // Both pointers refer to the same store, so which of them is passed to a close makes no
    // difference; only the number of closes counts.
    EXPECT_FALSE(CRpStoreManager::Get()->CloseRpStore(pFirst).IsError());
    EXPECT_TRUE(pSecond->IsOpen());
    EXPECT_FALSE(log.Contains("No more references to RpStore. Closing."));
    EXPECT_FALSE(CRpStoreManager::Get()->CloseRpStore(pSecond).IsError());
    EXPECT_FALSE(pSecond->IsOpen());
    EXPECT_TRUE(log.Contains("No more references to RpStore. Closing."));

    // The element is gone: a further close only logs.
    log.Clear();
    EXPECT_FALSE(CRpStoreManager::Get()->CloseRpStore(pSecond).IsError());
    EXPECT_TRUE(log.Contains("RpStore not found in the map."));
    EXPECT_TRUE(pOther->IsOpen());

    // A new open of the id makes a new store, now on the new path.
    boost::shared_ptr<CRpStore> pThird;
    ASSERT_FALSE(OpenStore(5, m_Root / "B", 10, &pThird).IsError());
    // pFirst still holds the closed store, so its address cannot have been reused and the
    // comparison proves that there is a new object.
    EXPECT_NE(pFirst.get(), pThird.get());
    EXPECT_TRUE(CLmPath::Exists(m_Root / "B"));
    // Capacity 10 counts this time, as this open creates the store: 10 / 10 = 1.
    EXPECT_EQ(1u, pThird->GetFreeMargin());
}

TEST_F(RpStoreManagerTest, FreeMarginIsATenthOfTheCapacityUpTo10GiB)
{
    // The margin is capacity / 10 in integer arithmetic, and 10 GiB where that gives 0 or more
    // than 10 GiB. So 1000 gives 100, 9 gives 0 and hence 10 GiB, and 100 GiB + 10 gives 10 GiB +
    // 1, which is cut to 10 GiB. The largest uint64_t value checks the upper end of the range.
    struct Case {
        uint64_t capacity;
        uint64_t margin;
    } cases[] = {
        {50 * kGiB, 5 * kGiB},
        {200 * kGiB, 10 * kGiB},
        {0, 10 * kGiB},
        {10, 1},
        {9, 10 * kGiB},  // a tenth truncates to 0
        {100 * kGiB, 10 * kGiB},
        {100 * kGiB + 10, 10 * kGiB},
        {1000, 100},
        {~0ull, 10 * kGiB},
    };
    uint32_t id = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE("capacity " + std::to_string(c.capacity));
        EXPECT_EQ(c.margin, CRpStoreManager::FreeMarginOf(c.capacity));
        boost::shared_ptr<CRpStore> pStore;
        LogCapture log;
        // A fresh id per case, 101 to 109, makes each open create its own store on its own path,
        // with its own log line.
        ++id;
        ASSERT_FALSE(OpenStore(id, m_Root / std::to_string(id), c.capacity, &pStore).IsError());
        EXPECT_EQ(c.margin, pStore->GetFreeMargin());
        EXPECT_TRUE(log.Contains("Initialize RpStore. Id [" + std::to_string(id) + "], Size [0], FreeMargin [" +
                                 std::to_string(c.margin) + "]"));
        EXPECT_FALSE(CRpStoreManager::Get()->CloseRpStore(pStore).IsError());
    }
}

TEST_F(RpStoreManagerTest, FailedOpenLeavesNothingBehind)
{
    // A regular file where the path needs a directory makes the open fail whatever the user's
    // permissions are.
    WriteFile(m_Root / "file", "in the way");
    // Starts out non-null, so that the check after the failed open shows the output pointer was
    // cleared and not merely left alone.
    boost::shared_ptr<CRpStore> pStore = boost::make_shared<CRpStore>();
    LogCapture log;
    CLmError error = OpenStore(3, m_Root / "file/Store", 50 * kGiB, &pStore);
    EXPECT_EQ(RPS_PLATFORM_ERROR, Code(error));
    EXPECT_FALSE(pStore);
    EXPECT_TRUE(log.Contains("Failed to open RpStore [3]. Line ["));

    // The id is free again: the next open is a new store on its own path.
    ASSERT_FALSE(OpenStore(3, m_Root / "Store", 50 * kGiB, &pStore).IsError());
    EXPECT_TRUE(pStore->IsOpen());
    EXPECT_EQ(m_Root / "Store", pStore->GetPaths()[0].PathName);
    EXPECT_FALSE(CRpStoreManager::Get()->CloseRpStore(pStore).IsError());
    EXPECT_FALSE(pStore->IsOpen());
}

TEST_F(RpStoreManagerTest, CredentialIsNeverLogged)
{
    const std::string kSecret = "s3cr3t-Pa55-4711";
    LogCapture log;
    boost::shared_ptr<CRpStore> pStore;
    ASSERT_FALSE(OpenStore(2, m_Root / "Store", 50 * kGiB, &pStore, kSecret).IsError());
    EXPECT_TRUE(log.Contains("Initializing path [" + (m_Root / "Store") + "]. User [replication]"));
    boost::shared_ptr<CVmRpStore> pVm;
    CRpStore::OpenVmRpStoreArgs args;
    // Creating and closing a VM store as well brings the log lines of those steps into the search
    // below.
    args.Guid = kVmA;
    args.Create = true;
    ASSERT_FALSE(pStore->OpenVmRpStore(args, &pVm).IsError());
    EXPECT_FALSE(pStore->CloseVmRpStore(pVm).IsError());
    EXPECT_FALSE(CRpStoreManager::Get()->CloseRpStore(pStore).IsError());
    for (const std::string& line : log.Lines())
        EXPECT_EQ(std::string::npos, line.find(kSecret)) << line;
}

// Deleting a store with a VM store of it open is refused and changes
// nothing; once it is closed, the store's VM stores and its path go, and the
// caller's open of the store is given back.
TEST_F(RpStoreManagerTest, DeleteRpStoreIsRefusedWhileAVmStoreIsOpen)
{
    boost::shared_ptr<CRpStore> pStore;
    ASSERT_FALSE(OpenStore(2, m_Root / "Store", 50 * kGiB, &pStore).IsError());
    boost::shared_ptr<CVmRpStore> pVm;
    CRpStore::OpenVmRpStoreArgs args;
    args.Guid = kVmA;
    args.Create = true;
    ASSERT_FALSE(pStore->OpenVmRpStore(args, &pVm).IsError());

    LogCapture log;
    EXPECT_EQ(RPS_BUSY, StatusCodeFromLmError(CRpStoreManager::Get()->DeleteRpStore(pStore)));
    EXPECT_TRUE(log.Contains("Cannot delete the store [2]"));
    EXPECT_TRUE(pStore->IsOpen());
    EXPECT_TRUE(pVm->IsOpen());
    EXPECT_TRUE(CLmPath::Exists(CVmRpStore::GetPath(m_Root / "Store", kVmA)));
    // The refused delete left the VM store open, and it has to be closed before the delete can
    // succeed.
    EXPECT_FALSE(pStore->CloseVmRpStore(pVm).IsError());

    // Takes the place of CloseRpStore for this caller's open, so no close follows.
    EXPECT_FALSE(CRpStoreManager::Get()->DeleteRpStore(pStore).IsError());
    EXPECT_FALSE(pStore->IsOpen());
    EXPECT_FALSE(CLmPath::Exists(CVmRpStore::GetPath(m_Root / "Store", kVmA)));
    EXPECT_FALSE(CLmPath::Exists(m_Root / "Store"));
}

TEST_F(RpStoreManagerTest, UnInitializeClosesWhatIsStillOpen)
{
    // Two stores, one opened twice, each with a VM store that has an RP and
    // writes after it.
    std::vector<boost::shared_ptr<CRpStore>> stores(3);
    ASSERT_FALSE(OpenStore(1, m_Root / "S1", 50 * kGiB, &stores[0]).IsError());
    ASSERT_FALSE(OpenStore(2, m_Root / "S2", 50 * kGiB, &stores[1]).IsError());
    // The same id again: stores[1] and stores[2] are one store with an open count of 2.
    ASSERT_FALSE(OpenStore(2, m_Root / "S2", 50 * kGiB, &stores[2]).IsError());
    std::vector<boost::shared_ptr<CVmRpStore>> vms(2);
    std::vector<uint8_t> data(512, 7);
    for (size_t i = 0; i < 2; ++i) {
        CRpStore::OpenVmRpStoreArgs args;
        args.Guid = kVmA;
        args.Create = true;
        ASSERT_FALSE(stores[i]->OpenVmRpStore(args, &vms[i]).IsError());
        ASSERT_FALSE(vms[i]->write(kDiskA, 1, 0, 512, data.data()).IsError());
        ASSERT_FALSE(vms[i]->createRP(2, 1700000000, true, false).IsError());
        // Comes after the RP at 2, so it belongs to no RP. The reopen below uses it to show where
        // the VM store resumes.
        ASSERT_FALSE(vms[i]->write(kDiskA, 3, 512, 512, data.data()).IsError());
    }

    LogCapture log;
    EXPECT_FALSE(CRpStoreManager::UnInitialize().IsError());
    EXPECT_EQ(nullptr, CRpStoreManager::Get());
    EXPECT_TRUE(log.Contains("Store [1] not closed. Elem open count [1], open count [1]"));
    EXPECT_TRUE(log.Contains("Store [2] not closed. Elem open count [2], open count [2]"));
    // The shared pointers keep the store objects alive past the manager, so their state can still
    // be asked for.
    for (auto& pStore : stores)
        EXPECT_FALSE(pStore->IsOpen());
    // Closed without checkpoint.
    for (auto& pVm : vms)
        EXPECT_FALSE(pVm->IsOpen());
    EXPECT_FALSE(log.Contains("Going to do a check point"));

    // After a new start both VM stores open at their last RP.
    ASSERT_FALSE(Initialize().IsError());
    for (uint32_t id = 1; id <= 2; ++id) {
        boost::shared_ptr<CRpStore> pStore;
        ASSERT_FALSE(OpenStore(id, m_Root / ("S" + std::to_string(id)), 50 * kGiB, &pStore).IsError());
        boost::shared_ptr<CVmRpStore> pVm;
        CRpStore::OpenVmRpStoreArgs args;
        args.Guid = kVmA;
        ASSERT_FALSE(pStore->OpenVmRpStore(args, &pVm).IsError());
        uint64_t seqNum = 0;
        ASSERT_FALSE(pVm->getLastSeqNum(&seqNum).IsError());
        // The RP was cut at 2. The write at 3 was in no RP and no checkpoint was made, so it does
        // not count after the reopen.
        EXPECT_EQ(2u, seqNum);
        // Only the VM store is closed here; the store itself stays open and is closed by the
        // shutdown in TearDown.
        EXPECT_FALSE(pStore->CloseVmRpStore(pVm).IsError());
    }
}

TEST_F(RpStoreManagerTest, OpensAndClosesFromManyThreads)
{
    const int kThreads = 8;
    const int kRounds = 40;
    // Workers count failures instead of asserting, since a fatal assertion would only leave the
    // lambda. The total is checked once after the join.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Seeded with the thread's number, so each thread repeats its choices from run to run;
            // only the interleaving differs.
            std::mt19937 random(t);
            for (int round = 0; round < kRounds; ++round) {
                // Eight threads on three ids must often meet on the same store, so first opens and
                // last closes race with other opens.
                uint32_t id = 1 + random() % 3;
                boost::shared_ptr<CRpStore> pStore;
                if (OpenStore(id, m_Root / ("S" + std::to_string(id)), 50 * kGiB, &pStore).IsError() || !pStore ||
                    !pStore->IsOpen() || pStore->GetId() != id) {
                    ++failures;
                    continue;
                }
                // While this thread holds it, the store stays open.
                if (random() % 2 == 0) {
                    boost::shared_ptr<CRpStore> pAgain;
                    // This thread already holds the id, so the open must return the same store and
                    // ignore the path. The check after the join that "elsewhere" does not exist
                    // relies on this.
                    if (OpenStore(id, m_Root / "elsewhere", 1, &pAgain).IsError() || pAgain != pStore)
                        ++failures;
                    // Gives back the inner open only. The outer one still counts, so the store
                    // must be open at the next check.
                    if (CRpStoreManager::Get()->CloseRpStore(pAgain).IsError())
                        ++failures;
                }
                if (!pStore->IsOpen())
                    ++failures;
                if (CRpStoreManager::Get()->CloseRpStore(pStore).IsError())
                    ++failures;
            }
        });
    }
    // The lambdas use this test's locals by reference, so every thread must end before the total
    // is read and the locals go.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_FALSE(CLmPath::Exists(m_Root / "elsewhere"));

    // Every open was given back: nothing is left for UnInitialize to close.
    LogCapture log;
    EXPECT_FALSE(CRpStoreManager::UnInitialize().IsError());
    // A count lost or doubled in a race could leave a store open, which shutdown would report with
    // this text.
    EXPECT_FALSE(log.Contains("not closed"));
}

}  // namespace
