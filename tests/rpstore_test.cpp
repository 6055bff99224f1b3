// Stores on mount paths, used the way the replication service uses them:
// through the store manager, the store and the VM store's public calls.
// The VM store registry with its reference counts, the create and
// overwrite flags, the last close's checkpoint, both deletions, the
// administration thread, closing a whole store, and a many-VM smoke run
// with real threads.

// A service may include system headers first: the public headers must not
// clash with their macros (<fcntl.h> defines LOCK_RW, for one).
#include <fcntl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "ZOZ/Platform/LmFile.h"
#include "ZOZ/RpStore/MountPathUser.h"
#include "ZOZ/RpStore/RpStore.h"
#include "ZOZ/RpStore/RpStoreManager.h"
#include "ZOZ/RpStore/Status.h"
#include "ZOZ/RpStore/VmRpStore.h"
#include "support/TestSupport.h"
#include "support/VmStoreFixture.h"

using namespace rpstest;

namespace {

const uint32_t kSector = 512;
const uint8_t kFill = 0xEE;
const char* const kVmA = "11111111-2222-4333-8444-555555555555";
const char* const kVmB = "99999999-8888-4777-8666-555555555555";

// The manager for one test: initialized by the constructor, uninitialized
// by the destructor unless the test did it already.
class ManagerScope {
public:
    explicit ManagerScope(uint64_t cacheBytes = 64ull << 20)
    {
        CRpStoreManager::InitArgs args;
        args.CacheSize = cacheBytes;
        m_bOk = !CRpStoreManager::Initialize(args).IsError();
    }
    ~ManagerScope()
    {
        if (CRpStoreManager::Get() != nullptr)
            CRpStoreManager::UnInitialize();
    }
    ManagerScope(const ManagerScope&) = delete;
    ManagerScope& operator=(const ManagerScope&) = delete;
    bool Ok() const { return m_bOk; }

private:
    bool m_bOk = false;
};

boost::shared_ptr<CRpStore> OpenStore(uint32_t id, const std::string& path, uint64_t capacity = 100ull << 30)
{
    CRpStoreManager::OpenRpStoreArgs args;
    args.Id = id;
    args.Path = path;
    args.User = "replication";
    args.Capacity = capacity;
    boost::shared_ptr<CRpStore> pStore;
    CLmError error = CRpStoreManager::Get()->OpenRpStore(args, &pStore);
    EXPECT_FALSE(error.IsError()) << "store " << id << ": " << Code(error);
    return pStore;
}

uint32_t OpenVm(CRpStore* pStore, const std::string& vmId, bool create, bool overwrite,
                boost::shared_ptr<CVmRpStore>* ppVm, uint32_t appId = 7)
{
    CRpStore::OpenVmRpStoreArgs args;
    args.AppId = appId;
    args.Guid = vmId;
    args.Create = create;
    args.Overwrite = overwrite;
    return Code(pStore->OpenVmRpStore(args, ppVm));
}

// The VM ids a store has registered (each reference taken is given back).
std::vector<std::string> Registered(CRpStore* pStore)
{
    std::list<boost::shared_ptr<CVmRpStore>> vmStores;
    EXPECT_TRUE(pStore->OpenAllVmRpStores(&vmStores).Ok());
    std::vector<std::string> ids;
    for (const auto& pVm : vmStores)
        ids.push_back(pVm->GetId());
    EXPECT_TRUE(pStore->CloseVmRpStores(&vmStores).Ok());
    EXPECT_TRUE(vmStores.empty());
    return ids;
}

uint64_t LastSeqNum(CVmRpStore* pVm)
{
    uint64_t seqNum = ~0ull;
    EXPECT_FALSE(pVm->getLastSeqNum(&seqNum).IsError());
    return seqNum;
}

size_t RpCount(CVmRpStore* pVm)
{
    std::list<CVmRpStore::RP> rps;
    EXPECT_TRUE(pVm->GetRpList(&rps).Ok());
    return rps.size();
}

// Writes `count` random runs of sectors alternately to both disks within
// the first `range` bytes, recording them in the model. Returns the last
// sequence number used.
uint64_t WriteSome(CVmRpStore* pVm, VmStoreModel* pModel, std::mt19937_64& random, uint64_t seqNum, int count,
                   uint64_t range)
{
    for (int i = 0; i < count; ++i) {
        const char* disk = (i % 2 == 0) ? kDiskA : kDiskB;
        uint32_t sectors = 1 + static_cast<uint32_t>(random() % 64);
        uint64_t offset = (random() % (range / kSector - sectors + 1)) * kSector;
        std::vector<uint8_t> data = RandomBytes(random, sectors * kSector);
        ++seqNum;
        CLmError error = pVm->write(disk, seqNum, offset, sectors * kSector, data.data());
        EXPECT_FALSE(error.IsError()) << "write " << seqNum << ": " << Code(error);
        pModel->Write(disk, seqNum, offset, data);
    }
    return seqNum;
}

uint64_t CutRp(CVmRpStore* pVm, VmStoreModel* pModel, uint64_t seqNum)
{
    ++seqNum;
    CLmError error = pVm->createRP(seqNum, 1700000000 + static_cast<int64_t>(seqNum) * 60, true, false);
    EXPECT_FALSE(error.IsError()) << "createRP " << seqNum << ": " << Code(error);
    pModel->Cut(seqNum);
    return seqNum;
}

// Every RP of the model reads back as the model says, on both disks.
void ExpectModel(CVmRpStore* pVm, const VmStoreModel& model, uint64_t range)
{
    ASSERT_EQ(model.Rps().size(), RpCount(pVm));
    for (uint64_t rp : model.Rps()) {
        for (const char* disk : {kDiskA, kDiskB}) {
            std::vector<uint8_t> data(range, kFill);
            CStatus status = pVm->Read(rp, 0, disk, 0, data.data(), static_cast<uint32_t>(range));
            ASSERT_TRUE(status.Ok()) << "RP " << rp << ": " << status.ToStr();
            EXPECT_TRUE(data == model.Expected(disk, rp, 0, 0, static_cast<uint32_t>(range), kFill))
                << "VM " << pVm->GetId() << ", RP " << rp << ", disk " << disk;
        }
    }
}

class RpStoreTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_Manager.Ok()); }

    std::string StorePath() const { return m_Root / "Store"; }

    TempDir m_Root;
    ManagerScope m_Manager;
};

// ---------------------------------------------------------------------------
// Opening and closing the store itself

TEST_F(RpStoreTest, OpenCreatesMissingPathsAndRepeatsAreHarmless)
{
    // A store on two paths, the second nested under directories that do not
    // exist yet; built directly, with the manager's pool and cache.
    CRpStoreManager* pManager = CRpStoreManager::Get();
    boost::shared_ptr<CRpStore> pStore = boost::make_shared<CRpStore>();
    CRpStore::InitArgs args;
    args.Id = 4;
    args.Paths.push_back(CRpStore::Path(m_Root / "P1", "replication", ""));
    args.Paths.push_back(CRpStore::Path(m_Root / "deep/er/P2", "replication", ""));
    args.ThreadPool = pManager->GetThreadPool();
    args.ClusterCache = pManager->GetClusterCache();
    args.FreeMargin = 1;
    ASSERT_TRUE(pStore->Initialize(args).Ok());
    EXPECT_FALSE(pStore->IsOpen());

    LogCapture log;
    ASSERT_TRUE(pStore->Open().Ok());
    EXPECT_TRUE(pStore->IsOpen());
    EXPECT_TRUE(CLmPath::Exists(m_Root / "P1"));
    EXPECT_TRUE(CLmPath::Exists(m_Root / "deep/er/P2"));
    ASSERT_TRUE(pStore->Open().Ok());
    EXPECT_EQ(1u, log.Count("Opening the RpStore"));

    // A VM store on it has its directory under both paths.
    boost::shared_ptr<CVmRpStore> pVm;
    ASSERT_EQ(0u, OpenVm(pStore.get(), kVmA, true, false, &pVm));
    EXPECT_TRUE(CLmPath::Exists(CVmRpStore::GetPath(m_Root / "P1", kVmA)));
    EXPECT_TRUE(CLmPath::Exists(CVmRpStore::GetPath(m_Root / "deep/er/P2", kVmA)));
    EXPECT_EQ(0u, Code(pStore->CloseVmRpStore(pVm)));

    ASSERT_TRUE(pStore->Close().Ok());
    EXPECT_FALSE(pStore->IsOpen());
    log.Clear();
    ASSERT_TRUE(pStore->Close().Ok());
    EXPECT_TRUE(log.Contains("RpStore not open."));
    EXPECT_FALSE(log.Contains("Closing the RpStore"));

    // A closed store opens no VM store.
    EXPECT_EQ(RPS_NOT_OPEN, OpenVm(pStore.get(), kVmA, true, false, &pVm));
    EXPECT_FALSE(pVm);
}

TEST_F(RpStoreTest, PathThatCannotBeCreatedFailsTheOpen)
{
    WriteFile(m_Root / "file", "not a directory");
    boost::shared_ptr<CRpStore> pStore = boost::make_shared<CRpStore>();
    CRpStore::InitArgs args;
    args.Id = 4;
    args.Paths.push_back(CRpStore::Path(m_Root / "file/Store", "replication", ""));
    args.ThreadPool = CRpStoreManager::Get()->GetThreadPool();
    args.ClusterCache = CRpStoreManager::Get()->GetClusterCache();
    ASSERT_TRUE(pStore->Initialize(args).Ok());
    CStatus status = pStore->Open();
    EXPECT_EQ(RPS_PLATFORM_ERROR, status.GetCode());
    EXPECT_NE(0u, status.GetOsCode());
    EXPECT_FALSE(pStore->IsOpen());
}

// ---------------------------------------------------------------------------
// The VM store registry

TEST_F(RpStoreTest, VmStoresAreSharedByReferenceCount)
{
    boost::shared_ptr<CRpStore> pStore = OpenStore(1, StorePath());
    ASSERT_TRUE(pStore);
    boost::shared_ptr<CVmRpStore> pFirst, pSecond;
    ASSERT_EQ(0u, OpenVm(pStore.get(), kVmA, true, false, &pFirst, 7));
    EXPECT_EQ(7u, pFirst->GetAppId());
    // The second open shares the registered object; its AppId and flags
    // are not looked at (an AppId that differs would fail a real open).
    ASSERT_EQ(0u, OpenVm(pStore.get(), kVmA, false, true, &pSecond, 99));
    EXPECT_EQ(pFirst.get(), pSecond.get());
    EXPECT_EQ(std::vector<std::string>{kVmA}, Registered(pStore.get()));

    // The first close leaves it open for the other holder.
    std::vector<uint8_t> data(kSector, 0x5A);
    ASSERT_EQ(0u, Code(pStore->CloseVmRpStore(pFirst)));
    EXPECT_TRUE(pSecond->IsOpen());
    EXPECT_EQ(0u, Code(pSecond->write(kDiskA, 1, 0, kSector, data.data())));

    // The last close closes it and unregisters it.
    ASSERT_EQ(0u, Code(pStore->CloseVmRpStore(pSecond)));
    EXPECT_FALSE(pSecond->IsOpen());
    EXPECT_EQ(RPS_NOT_OPEN, Code(pSecond->write(kDiskA, 2, 0, kSector, data.data())));
    EXPECT_TRUE(Registered(pStore.get()).empty());

    // Closing what is no longer registered succeeds and changes nothing.
    EXPECT_EQ(0u, Code(pStore->CloseVmRpStore(pSecond)));
    EXPECT_EQ(0u, Code(pStore->CloseVmRpStore(boost::shared_ptr<CVmRpStore>())));

    // A later open makes a new object over the same data.
    boost::shared_ptr<CVmRpStore> pThird;
    ASSERT_EQ(0u, OpenVm(pStore.get(), kVmA, false, false, &pThird));
    EXPECT_NE(pFirst.get(), pThird.get());
    EXPECT_EQ(1u, LastSeqNum(pThird.get()));
    EXPECT_EQ(0u, Code(pStore->CloseVmRpStore(pThird)));
    EXPECT_EQ(0u, Code(CRpStoreManager::Get()->CloseRpStore(pStore)));
}

TEST_F(RpStoreTest, OpenWithoutCreateOfMissingVmRegistersNothing)
{
    boost::shared_ptr<CRpStore> pStore = OpenStore(1, StorePath());
    ASSERT_TRUE(pStore);
    boost::shared_ptr<CVmRpStore> pVm = boost::make_shared<CVmRpStore>();
    LogCapture log;
    EXPECT_EQ(RPS_NOT_FOUND, OpenVm(pStore.get(), kVmA, false, false, &pVm));
    EXPECT_FALSE(pVm);
    EXPECT_TRUE(log.Contains("Failed to open the VmRpStore. AppId [7], Guid [" + std::string(kVmA) +
                             "], Store Id [1], Create [0], Overwrite [0], Line ["));
    EXPECT_TRUE(Registered(pStore.get()).empty());
    EXPECT_FALSE(CLmPath::Exists(CVmRpStore::GetPath(StorePath(), kVmA)));
    // Overwrite alone does not create either.
    EXPECT_EQ(RPS_NOT_FOUND, OpenVm(pStore.get(), kVmA, false, true, &pVm));
    EXPECT_TRUE(Registered(pStore.get()).empty());
}

TEST_F(RpStoreTest, UnsafeVmIdsAreRefused)
{
    boost::shared_ptr<CRpStore> pStore = OpenStore(1, StorePath());
    ASSERT_TRUE(pStore);
    // Something next to the store path that a path-escaping id would reach.
    std::string neighbour = m_Root / "Neighbour";
    ASSERT_TRUE(!CLmDirectory::Create(neighbour + "/keep", true).IsError());

    for (const std::string& vmId : {std::string(), std::string("."), std::string(".."), std::string("../Neighbour"),
                                    std::string("a/b"), std::string("x\0y", 3)}) {
        SCOPED_TRACE("VM id [" + vmId + "]");
        boost::shared_ptr<CVmRpStore> pVm;
        EXPECT_EQ(RPS_INVALID, OpenVm(pStore.get(), vmId, true, true, &pVm));
        EXPECT_FALSE(pVm);
        EXPECT_EQ(RPS_INVALID, Code(pStore->DeleteVmRpStore(vmId)));
    }
    EXPECT_TRUE(CLmPath::Exists(neighbour + "/keep"));
    EXPECT_TRUE(CLmPath::Exists(StorePath()));
    EXPECT_TRUE(Registered(pStore.get()).empty());
}

TEST_F(RpStoreTest, CreateAndOverwriteFlags)
{
    const uint64_t kRange = 1 << 20;
    struct Case {
        const char* name;
        bool create;
        bool overwrite;
        bool kept;
    } cases[] = {
        {"open", false, false, true},
        {"create keeps an existing store", true, false, true},
        {"create and overwrite wipe it", true, true, false},
    };
    boost::shared_ptr<CRpStore> pStore = OpenStore(1, StorePath());
    ASSERT_TRUE(pStore);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A VM store with two RPs and an extra file in its directory.
        boost::shared_ptr<CVmRpStore> pVm;
        ASSERT_EQ(0u, OpenVm(pStore.get(), kVmA, true, true, &pVm, 7));
        std::mt19937_64 random(11);
        VmStoreModel model;
        uint64_t seqNum = WriteSome(pVm.get(), &model, random, 0, 6, kRange);
        seqNum = CutRp(pVm.get(), &model, seqNum);
        seqNum = WriteSome(pVm.get(), &model, random, seqNum, 6, kRange);
        seqNum = CutRp(pVm.get(), &model, seqNum);
        ASSERT_EQ(0u, Code(pVm->setProperty("Owner", std::string("first"))));
        ASSERT_EQ(0u, Code(pStore->CloseVmRpStore(pVm)));
        std::string stray = CVmRpStore::GetPath(StorePath(), kVmA) + "/stray";
        WriteFile(stray, "x");

        ASSERT_EQ(0u, OpenVm(pStore.get(), kVmA, c.create, c.overwrite, &pVm, c.kept ? 7 : 8));
        if (c.kept) {
            ExpectModel(pVm.get(), model, kRange);
            EXPECT_EQ(seqNum, LastSeqNum(pVm.get()));
            EXPECT_TRUE(CLmPath::Exists(stray));
        } else {
            // An empty store with the new AppId and nothing of the old one.
            EXPECT_EQ(0u, RpCount(pVm.get()));
            EXPECT_EQ(0u, LastSeqNum(pVm.get()));
            EXPECT_FALSE(CLmPath::Exists(stray));
            EXPECT_EQ(8, StoreRecordValue(pVm.get(), "AppId"));
            EXPECT_EQ(CVmRpStore::FORMAT_VERSION, StoreRecordValue(pVm.get(), "Version"));
            std::string owner;
            EXPECT_EQ(RPS_NOT_FOUND, Code(pVm->getProperty("Owner", &owner)));
            std::vector<uint8_t> data(kSector);
            EXPECT_EQ(RPS_NOT_FOUND, pVm->Read(model.Rps().front(), 0, kDiskA, 0, data.data(), kSector).GetCode());
        }
        ASSERT_EQ(0u, Code(pStore->CloseVmRpStore(pVm)));
    }
}

TEST_F(RpStoreTest, CreateOverAStoreThatFailsToOpenLeavesItAlone)
{
    boost::shared_ptr<CRpStore> pStore = OpenStore(1, StorePath());
    ASSERT_TRUE(pStore);
    boost::shared_ptr<CVmRpStore> pVm;
    ASSERT_EQ(0u, OpenVm(pStore.get(), kVmA, true, false, &pVm, 7));
    std::vector<uint8_t> data(kSector, 1);
    ASSERT_EQ(0u, Code(pVm->write(kDiskA, 1, 0, kSector, data.data())));
    ASSERT_EQ(0u, Code(pVm->createRP(2, 1700000000, true, false)));
    ASSERT_EQ(0u, Code(pStore->CloseVmRpStore(pVm)));

    // Another application's id does not open this store; Create must not
    // replace it.
    LogCapture log;
    EXPECT_EQ(RPS_INVALID, OpenVm(pStore.get(), kVmA, true, false, &pVm, 9));
    EXPECT_TRUE(log.Contains("Could not open VmRpStore. Id [" + std::string(kVmA) + "]"));
    EXPECT_TRUE(Registered(pStore.get()).empty());
    ASSERT_EQ(0u, OpenVm(pStore.get(), kVmA, false, false, &pVm, 7));
    EXPECT_EQ(1u, RpCount(pVm.get()));
    ASSERT_EQ(0u, Code(pStore->CloseVmRpStore(pVm)));
}

// ---------------------------------------------------------------------------
// What is kept when a VM store or a whole store closes

TEST_F(RpStoreTest, LastCloseCheckpointsAndStoreCloseRollsBack)
{
    const uint64_t kRange = 1 << 20;
    struct Case {
        const char* name;
        bool lastClose;  // else the whole store is closed with the VM store still open
    } cases[] = {
        {"last close of the VM store", true},
        {"close of the store", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boost::shared_ptr<CRpStore> pStore = OpenStore(1, StorePath());
        ASSERT_TRUE(pStore);
        boost::shared_ptr<CVmRpStore> pVm, pOther;
        ASSERT_EQ(0u, OpenVm(pStore.get(), kVmA, true, true, &pVm));
        ASSERT_EQ(0u, OpenVm(pStore.get(), kVmA, false, false, &pOther));
        std::mt19937_64 random(5);
        VmStoreModel model;
        uint64_t seqNum = WriteSome(pVm.get(), &model, random, 0, 8, kRange);
        seqNum = CutRp(pVm.get(), &model, seqNum);
        // Written after the last cut: only a checkpoint keeps it.
        uint64_t lastWritten = WriteSome(pVm.get(), &model, random, seqNum, 8, kRange);

        if (c.lastClose) {
            ASSERT_EQ(0u, Code(pStore->CloseVmRpStore(pVm)));
            EXPECT_TRUE(pOther->IsOpen());
            ASSERT_EQ(0u, Code(pStore->CloseVmRpStore(pOther)));
        }
        ASSERT_EQ(0u, Code(CRpStoreManager::Get()->CloseRpStore(pStore)));
        EXPECT_FALSE(pVm->IsOpen());

        pStore = OpenStore(1, StorePath());
        ASSERT_TRUE(pStore);
        ASSERT_EQ(0u, OpenVm(pStore.get(), kVmA, false, false, &pVm));
        if (c.lastClose) {
            EXPECT_EQ(lastWritten, LastSeqNum(pVm.get()));
            // Cutting the RP now makes the checkpointed writes readable.
            CutRp(pVm.get(), &model, lastWritten);
        } else {
            EXPECT_EQ(seqNum, LastSeqNum(pVm.get()));
            model.DropAfter(seqNum);
        }
        ExpectModel(pVm.get(), model, kRange);
        ASSERT_EQ(0u, Code(pStore->CloseVmRpStore(pVm)));
        ASSERT_EQ(0u, Code(CRpStoreManager::Get()->CloseRpStore(pStore)));
    }
}

TEST_F(RpStoreTest, LastCloseReportsAFailedCheckpoint)
{
    boost::shared_ptr<CRpStore> pStore = OpenStore(1, StorePath());
    ASSERT_TRUE(pStore);
    boost::shared_ptr<CVmRpStore> pVm;
    ASSERT_EQ(0u, OpenVm(pStore.get(), kVmA, true, false, &pVm));
    std::vector<uint8_t> data(8 * kSector, 3);
    ASSERT_EQ(0u, Code(pVm->write(kDiskA, 1, 0, 8 * kSector, data.data())));
    ASSERT_EQ(0u, Code(pVm->createRP(2, 1700000000, true, false)));
    ASSERT_EQ(0u, Code(pVm->write(kDiskA, 3, 0, 8 * kSector, data.data())));

    // The journal of the VM takes no more writes: the last close cannot save
    // what was written after the cut, and says so.
    LogCapture log;
    CLmFaultInjector::Arm(LMFOP_WRITE, 5 /* EIO */, 1, 0, "Level_00");
    CLmError error = pStore->CloseVmRpStore(pVm);
    CLmFaultInjector::DisarmAll();
    EXPECT_TRUE(error.IsError());
    EXPECT_TRUE(log.Contains("Failed to cleanup active Rp."));
    // Closed and unregistered all the same.
    EXPECT_FALSE(pVm->IsOpen());
    EXPECT_TRUE(Registered(pStore.get()).empty());

    ASSERT_EQ(0u, OpenVm(pStore.get(), kVmA, false, false, &pVm));
    EXPECT_EQ(2u, LastSeqNum(pVm.get()));
    EXPECT_EQ(1u, RpCount(pVm.get()));
    ASSERT_EQ(0u, Code(pStore->CloseVmRpStore(pVm)));
}

TEST_F(RpStoreTest, CloseClosesVmStoresInIdOrderWithoutCheckpoint)
{
    boost::shared_ptr<CRpStore> pStore = OpenStore(1, StorePath());
    ASSERT_TRUE(pStore);
    // Opened in the reverse of id order.
    boost::shared_ptr<CVmRpStore> pB, pA;
    ASSERT_EQ(0u, OpenVm(pStore.get(), kVmB, true, false, &pB));
    ASSERT_EQ(0u, OpenVm(pStore.get(), kVmA, true, false, &pA));
    std::vector<uint8_t> data(kSector, 9);
    ASSERT_EQ(0u, Code(pA->write(kDiskA, 1, 0, kSector, data.data())));
    ASSERT_EQ(0u, Code(pB->write(kDiskA, 1, 0, kSector, data.data())));

    LogCapture log;
    ASSERT_TRUE(pStore->Close().Ok());
    EXPECT_FALSE(pA->IsOpen());
    EXPECT_FALSE(pB->IsOpen());
    EXPECT_FALSE(log.Contains("Going to do a check point"));
    std::vector<std::string> lines = log.Lines();
    auto closing = [&lines](const std::string& vmId) {
        return std::find_if(lines.begin(), lines.end(), [&vmId](const std::string& line) {
                   return line.find("[" + vmId + "] Closing VmRpStore") != std::string::npos;
               }) - lines.begin();
    };
    ASSERT_LT(closing(kVmA), static_cast<long>(lines.size()));
    ASSERT_LT(closing(kVmB), static_cast<long>(lines.size()));
    EXPECT_LT(closing(kVmA), closing(kVmB));
    EXPECT_TRUE(Registered(pStore.get()).empty());

    // Their holders' closes find nothing registered.
    EXPECT_EQ(0u, Code(pStore->CloseVmRpStore(pA)));
    EXPECT_EQ(0u, Code(pStore->CloseVmRpStore(pB)));
}

// ---------------------------------------------------------------------------
// Deletions

TEST_F(RpStoreTest, DeleteByPointerWaitsForTheOtherHolder)
{
    boost::shared_ptr<CRpStore> pStore = OpenStore(1, StorePath());
    ASSERT_TRUE(pStore);
    boost::shared_ptr<CVmRpStore> pMine, pTheirs;
    ASSERT_EQ(0u, OpenVm(pStore.get(), kVmA, true, false, &pMine));
    ASSERT_EQ(0u, OpenVm(pStore.get(), kVmA, false, false, &pTheirs));
    std::string vmDir = CVmRpStore::GetPath(StorePath(), kVmA);

    LogCapture log;
    std::atomic<uint32_t> deleteCode{~0u};
    std::thread deleter([&] { deleteCode = Code(pStore->DeleteVmRpStore(pMine)); });
    ASSERT_TRUE(WaitFor([&] { return log.Contains("Deleting VmRpStore [" + std::string(kVmA) + "]."); }));

    // The deletion waits for the other holder, who can still work.
    std::vector<uint8_t> data(kSector, 4);
    EXPECT_EQ(0u, Code(pTheirs->write(kDiskA, 1, 0, kSector, data.data())));
    EXPECT_EQ(~0u, deleteCode.load());
    EXPECT_TRUE(CLmPath::Exists(vmDir));
    // A second deletion of it is refused, and the holder's open stays.
    EXPECT_EQ(RPS_BUSY, Code(pStore->DeleteVmRpStore(pTheirs)));
    EXPECT_TRUE(pTheirs->IsOpen());

    ASSERT_EQ(0u, Code(pStore->CloseVmRpStore(pTheirs)));
    deleter.join();
    EXPECT_EQ(0u, deleteCode.load());
    EXPECT_FALSE(CLmPath::Exists(vmDir));
    EXPECT_FALSE(pMine->IsOpen());
    EXPECT_TRUE(Registered(pStore.get()).empty());
    boost::shared_ptr<CVmRpStore> pVm;
    EXPECT_EQ(RPS_NOT_FOUND, OpenVm(pStore.get(), kVmA, false, false, &pVm));
}

TEST_F(RpStoreTest, DeleteByPointerEndsWhenTheStoreCloses)
{
    boost::shared_ptr<CRpStore> pStore = OpenStore(1, StorePath());
    ASSERT_TRUE(pStore);
    boost::shared_ptr<CVmRpStore> pMine, pTheirs;
    ASSERT_EQ(0u, OpenVm(pStore.get(), kVmA, true, false, &pMine));
    ASSERT_EQ(0u, OpenVm(pStore.get(), kVmA, false, false, &pTheirs));

    LogCapture log;
    std::atomic<uint32_t> deleteCode{~0u};
    std::thread deleter([&] { deleteCode = Code(pStore->DeleteVmRpStore(pMine)); });
    ASSERT_TRUE(WaitFor([&] { return log.Contains("Deleting VmRpStore [" + std::string(kVmA) + "]."); }));
    // Closing the whole store closes the VM store under the waiting
    // deletion, which then gives up without removing anything.
    ASSERT_EQ(0u, Code(CRpStoreManager::Get()->CloseRpStore(pStore)));
    deleter.join();
    EXPECT_EQ(RPS_NOT_OPEN, deleteCode.load());
    EXPECT_TRUE(CLmPath::Exists(CVmRpStore::GetPath(StorePath(), kVmA)));
}

TEST_F(RpStoreTest, DeleteByPointerReportsWhatCouldNotBeDone)
{
    boost::shared_ptr<CRpStore> pStore = OpenStore(1, StorePath());
    ASSERT_TRUE(pStore);
    boost::shared_ptr<CVmRpStore> pVm;
    ASSERT_EQ(0u, OpenVm(pStore.get(), kVmA, true, false, &pVm));
    std::vector<uint8_t> data(kSector, 4);
    ASSERT_EQ(0u, Code(pVm->write(kDiskA, 1, 0, kSector, data.data())));
    ASSERT_EQ(0u, Code(pVm->createRP(2, 1700000000, true, false)));

    // Closing the journal fails: the deletion is unregistered and the
    // directories are removed, but the caller learns that not all went well.
    LogCapture log;
    CLmFaultInjector::Arm(LMFOP_CLOSE, 5 /* EIO */, 1, 0, "Level_00");
    uint32_t code = Code(pStore->DeleteVmRpStore(pVm));
    CLmFaultInjector::DisarmAll();
    EXPECT_EQ(RPS_COMPLETED_WITH_ERRORS, code);
    EXPECT_TRUE(log.Contains("Failed to delete VmRpStore [" + std::string(kVmA) + "]."));
    EXPECT_TRUE(Registered(pStore.get()).empty());
    EXPECT_FALSE(CLmPath::Exists(CVmRpStore::GetPath(StorePath(), kVmA)));
}

TEST_F(RpStoreTest, DeleteById)
{
    // A store on two paths, built directly with the manager's pool and cache.
    boost::shared_ptr<CRpStore> pStore = boost::make_shared<CRpStore>();
    CRpStore::InitArgs args;
    args.Id = 2;
    args.Paths.push_back(CRpStore::Path(m_Root / "P1", "", ""));
    args.Paths.push_back(CRpStore::Path(m_Root / "P2", "", ""));
    args.ThreadPool = CRpStoreManager::Get()->GetThreadPool();
    args.ClusterCache = CRpStoreManager::Get()->GetClusterCache();
    ASSERT_TRUE(pStore->Initialize(args).Ok());
    ASSERT_TRUE(pStore->Open().Ok());

    struct Case {
        const char* name;
        bool removeFirst;  // the VM directory on the first path is gone beforehand
    } cases[] = {
        {"both paths", false},
        {"missing on the first path", true},  // the deletion goes on past it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boost::shared_ptr<CVmRpStore> pVm;
        ASSERT_EQ(0u, OpenVm(pStore.get(), kVmA, true, true, &pVm));
        std::vector<uint8_t> data(kSector, 4);
        ASSERT_EQ(0u, Code(pVm->write(kDiskA, 1, 0, kSector, data.data())));
        ASSERT_EQ(0u, Code(pVm->createRP(2, 1700000000, true, false)));
        ASSERT_EQ(0u, Code(pStore->CloseVmRpStore(pVm)));
        std::string first = CVmRpStore::GetPath(m_Root / "P1", kVmA);
        std::string second = CVmRpStore::GetPath(m_Root / "P2", kVmA);
        ASSERT_TRUE(CLmPath::Exists(first));
        ASSERT_TRUE(CLmPath::Exists(second));
        if (c.removeFirst) {
            ASSERT_FALSE(CLmDirectory::Remove(first, true).IsError());
        }

        EXPECT_EQ(0u, Code(pStore->DeleteVmRpStore(std::string(kVmA))));
        EXPECT_FALSE(CLmPath::Exists(first));
        EXPECT_FALSE(CLmPath::Exists(second));
        EXPECT_EQ(RPS_NOT_FOUND, OpenVm(pStore.get(), kVmA, false, false, &pVm));
    }
    // Another VM's directories are left alone.
    boost::shared_ptr<CVmRpStore> pB;
    ASSERT_EQ(0u, OpenVm(pStore.get(), kVmB, true, false, &pB));
    ASSERT_EQ(0u, Code(pStore->CloseVmRpStore(pB)));
    EXPECT_EQ(0u, Code(pStore->DeleteVmRpStore(std::string(kVmA))));
    EXPECT_TRUE(CLmPath::Exists(CVmRpStore::GetPath(m_Root / "P1", kVmB)));
    ASSERT_TRUE(pStore->Close().Ok());
}

TEST_F(RpStoreTest, DeleteByIdWaitsUntilTheVmStoreIsClosed)
{
    boost::shared_ptr<CRpStore> pStore = OpenStore(1, StorePath());
    ASSERT_TRUE(pStore);
    boost::shared_ptr<CVmRpStore> pVm;
    ASSERT_EQ(0u, OpenVm(pStore.get(), kVmA, true, false, &pVm));
    std::string vmDir = CVmRpStore::GetPath(StorePath(), kVmA);

    std::atomic<bool> done{false};
    std::thread deleter([&] {
        EXPECT_EQ(0u, Code(pStore->DeleteVmRpStore(std::string(kVmA))));
        done = true;
    });
    // Whenever the deletion runs, it cannot remove the directory of a VM
    // store that is still open.
    std::vector<uint8_t> data(kSector, 4);
    for (uint64_t seqNum = 1; seqNum <= 20; ++seqNum)
        ASSERT_EQ(0u, Code(pVm->write(kDiskA, seqNum, 0, kSector, data.data())));
    EXPECT_FALSE(done.load());
    EXPECT_TRUE(CLmPath::Exists(vmDir));
    ASSERT_EQ(0u, Code(pStore->CloseVmRpStore(pVm)));
    deleter.join();
    EXPECT_TRUE(done.load());
    EXPECT_FALSE(CLmPath::Exists(vmDir));
}

// ---------------------------------------------------------------------------
// The administration thread

TEST(RpStoreAdminTest, CheckpointsAnIdleVmStoreAfterItsInterval)
{
    struct Case {
        const char* name;
        uint32_t intervalSeconds;
        bool checkpointed;
    } cases[] = {
        {"interval passed", 1, true},
        {"interval not passed", 3600, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Level 2 shows the pass and the checkpoint in the log.
        ScopedConfig config("[EventManager]\nRpStoreDebugLevel = 2\n[ZOZ]\nVmRpStoreCheckpointIntervalSeconds = " +
                            std::to_string(c.intervalSeconds) + "\n");
        TempDir root;
        ManagerScope manager;
        ASSERT_TRUE(manager.Ok());
        boost::shared_ptr<CRpStore> pStore = OpenStore(1, root / "Store");
        ASSERT_TRUE(pStore);
        boost::shared_ptr<CVmRpStore> pVm;
        ASSERT_EQ(0u, OpenVm(pStore.get(), kVmA, true, false, &pVm));
        EXPECT_EQ(c.intervalSeconds, pVm->GetCheckpointInterval());

        LogCapture log;
        std::vector<uint8_t> data(4 * kSector, 0x33);
        ASSERT_EQ(0u, Code(pVm->write(kDiskA, 1, 0, 4 * kSector, data.data())));
        ASSERT_EQ(0u, Code(pVm->write(kDiskB, 2, kSector, 4 * kSector, data.data())));
        // The pass takes a reference besides ours and gives it back; wait
        // for a pass that began after the writes.
        ASSERT_TRUE(WaitFor([&] { return log.Contains("Close VmRpStore. RefCount [1]"); }, 120000));
        if (c.checkpointed)
            ASSERT_TRUE(WaitFor([&] { return log.Contains("Going to do a check point"); }, 120000));
        else
            EXPECT_FALSE(log.Contains("Going to do a check point"));

        // Closing the store does not checkpoint: only the thread's
        // checkpoint keeps the writes.
        ASSERT_EQ(0u, Code(CRpStoreManager::Get()->CloseRpStore(pStore)));
        pStore = OpenStore(1, root / "Store");
        ASSERT_TRUE(pStore);
        ASSERT_EQ(0u, OpenVm(pStore.get(), kVmA, false, false, &pVm));
        EXPECT_EQ(c.checkpointed ? 2u : 0u, LastSeqNum(pVm.get()));
        if (c.checkpointed) {
            ASSERT_EQ(0u, Code(pVm->createRP(3, 1700000000, true, false)));
            std::vector<uint8_t> read(4 * kSector, kFill);
            ASSERT_TRUE(pVm->Read(3, 0, kDiskB, kSector, read.data(), 4 * kSector).Ok());
            EXPECT_TRUE(read == data);
        }
        ASSERT_EQ(0u, Code(pStore->CloseVmRpStore(pVm)));
    }
}

TEST_F(RpStoreTest, AdminReferencesKeepAVmStoreOpenUntilReleased)
{
    boost::shared_ptr<CRpStore> pStore = OpenStore(1, StorePath());
    ASSERT_TRUE(pStore);
    boost::shared_ptr<CVmRpStore> pA, pB;
    ASSERT_EQ(0u, OpenVm(pStore.get(), kVmB, true, false, &pB));
    ASSERT_EQ(0u, OpenVm(pStore.get(), kVmA, true, false, &pA));

    std::list<boost::shared_ptr<CVmRpStore>> held;
    ASSERT_TRUE(pStore->OpenAllVmRpStores(&held).Ok());
    ASSERT_EQ(2u, held.size());
    EXPECT_EQ(pA.get(), held.front().get());  // VM id order
    EXPECT_EQ(pB.get(), held.back().get());

    // Written after the last cut, then the caller's own close: the held
    // reference keeps it open, and its release is the last close.
    std::vector<uint8_t> data(kSector, 6);
    ASSERT_EQ(0u, Code(pA->write(kDiskA, 1, 0, kSector, data.data())));
    ASSERT_EQ(0u, Code(pStore->CloseVmRpStore(pA)));
    EXPECT_TRUE(pA->IsOpen());
    ASSERT_TRUE(pStore->CloseVmRpStores(&held).Ok());
    EXPECT_TRUE(held.empty());
    EXPECT_FALSE(pA->IsOpen());
    EXPECT_TRUE(pB->IsOpen());

    ASSERT_EQ(0u, OpenVm(pStore.get(), kVmA, false, false, &pA));
    EXPECT_EQ(1u, LastSeqNum(pA.get()));
    ASSERT_EQ(0u, Code(pStore->CloseVmRpStore(pA)));
    ASSERT_EQ(0u, Code(pStore->CloseVmRpStore(pB)));
}

TEST_F(RpStoreTest, ScheduleWorkRunsOnTheManagersPool)
{
    boost::shared_ptr<CRpStore> pStore = OpenStore(1, StorePath());
    ASSERT_TRUE(pStore);
    struct Work {
        std::atomic<int> runs{0};
        static void* Run(void* arg)
        {
            static_cast<Work*>(arg)->runs.fetch_add(1);
            return nullptr;
        }
    } work;
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(pStore->ScheduleWork(&Work::Run, &work));
    ASSERT_TRUE(WaitFor([&] { return work.runs.load() == 20; }));

    // A store without a pool accepts no work.
    CRpStore bare;
    EXPECT_FALSE(bare.ScheduleWork(&Work::Run, &work));
    EXPECT_FALSE(bare.GetOwnerRef());
    EXPECT_EQ(pStore, boost::static_pointer_cast<CRpStore>(pStore->GetOwnerRef()));
}

TEST(MountPathUserTest, OperationsSucceedWithoutEffect)
{
    CMountPathUser user;
    EXPECT_TRUE(user.Logon("replication", "secret").Ok());
    {
        CMountPathUser::CImpersonator impersonator(&user);
        EXPECT_TRUE(impersonator.GetStatus().Ok());
        EXPECT_FALSE(user.IsImpersonated());
    }
    EXPECT_TRUE(user.Revert().Ok());
    EXPECT_FALSE(user.IsImpersonated());
    CMountPathUser::CImpersonator none(nullptr);
    EXPECT_TRUE(none.GetStatus().Ok());
}

// ---------------------------------------------------------------------------
// Many VM stores with real threads

TEST_F(RpStoreTest, ManyVmStoresWrittenConcurrentlySurviveReopen)
{
    const int kVms = 8;
    const int kRps = 3;
    const uint64_t kRange = 2 << 20;
    boost::shared_ptr<CRpStore> pStore = OpenStore(1, StorePath());
    ASSERT_TRUE(pStore);

    auto vmId = [](int i) {
        char id[40];
        std::snprintf(id, sizeof(id), "%08X-0000-4000-8000-%012X", 0xC0DE0000u + i, i);
        return std::string(id);
    };
    std::vector<VmStoreModel> models(kVms);
    std::vector<std::thread> threads;
    for (int i = 0; i < kVms; ++i) {
        threads.emplace_back([&, i] {
            // Each thread opens its own VM store and, besides, shares the
            // first one for a moment, so that opens and closes of one VM id
            // race with the registry's other work.
            boost::shared_ptr<CVmRpStore> pVm, pShared;
            ASSERT_EQ(0u, OpenVm(pStore.get(), vmId(i), true, true, &pVm));
            std::mt19937_64 random(1000 + i);
            uint64_t seqNum = 0;
            for (int rp = 0; rp < kRps; ++rp) {
                seqNum = WriteSome(pVm.get(), &models[i], random, seqNum, 24, kRange);
                seqNum = CutRp(pVm.get(), &models[i], seqNum);
                if (OpenVm(pStore.get(), vmId(0), false, false, &pShared) == 0) {
                    EXPECT_EQ(0u, Code(pStore->CloseVmRpStore(pShared)));
                }
            }
            // Written after the last cut: kept by the last close's checkpoint.
            seqNum = WriteSome(pVm.get(), &models[i], random, seqNum, 8, kRange);
            EXPECT_EQ(0u, Code(pStore->CloseVmRpStore(pVm)));
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    ASSERT_FALSE(HasFailure());
    EXPECT_TRUE(Registered(pStore.get()).empty());
    ASSERT_EQ(0u, Code(CRpStoreManager::Get()->CloseRpStore(pStore)));

    pStore = OpenStore(1, StorePath());
    ASSERT_TRUE(pStore);
    threads.clear();
    for (int i = 0; i < kVms; ++i) {
        threads.emplace_back([&, i] {
            boost::shared_ptr<CVmRpStore> pVm;
            ASSERT_EQ(0u, OpenVm(pStore.get(), vmId(i), false, false, &pVm));
            const VmStoreModel& model = models[i];
            uint64_t last = LastSeqNum(pVm.get());
            ASSERT_EQ(model.Rps().back() + 8, last);
            CutRp(pVm.get(), &models[i], last);
            ExpectModel(pVm.get(), models[i], kRange);
            EXPECT_EQ(0u, Code(pStore->CloseVmRpStore(pVm)));
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    ASSERT_EQ(0u, Code(CRpStoreManager::Get()->CloseRpStore(pStore)));
}

}  // namespace
