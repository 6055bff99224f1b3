/*
 * Feeds a real VM store and an in-memory model the same writes and RP markers, then reads the
 * store back and compares each read with what the model predicts. A write or marker goes to the
 * store first and reaches the model only once accepted, so the two stay comparable after a
 * refusal. The remaining helpers set the stage for retention work: one keeps a cluster locked, one
 * swaps the process-wide free-space query, and one builds a store with its own cache and pool.
 * Construction and teardown order matters there, because the store is given pointers to both.
 */
#include "support/RetentionFixture.h"

#include <gtest/gtest.h>

#include <cstring>

#include <boost/make_shared.hpp>

#include "ZOZ/RpStore/Cluster.h"
#include "ZOZ/RpStore/LockManager.h"

namespace rpstest {

namespace {
// Scatter places writes on this grid and ExpectRead compares in these steps, so the size passed to
// ExpectRead must be a multiple of 512 or the last memcmp would run past both buffers.
const uint32_t kSectorBytes = 512;
// Goes into the read buffer and into the model's expected bytes alike, so a sector that no write
// covers matches only if the store leaves it untouched.
const uint8_t kReadFill = 0xEE;
}  // namespace

bool UseProcessLocks()
{
    return CLockManager::Initialize().Ok();
}

RetentionFeeder::RetentionFeeder(boost::shared_ptr<CVmRpStore> pStore, VmStoreModel* pModel, uint64_t seed)
    : m_pStore(pStore), m_pModel(pModel), m_Random(seed)
{
}

bool RetentionFeeder::Write(const std::string& diskId, uint64_t offset, uint32_t size)
{
    std::vector<uint8_t> data = RandomBytes(m_Random, size);
    // The number is used up even when the store refuses the write, so a later write never repeats
    // it.
    ++m_SeqNum;
    CLmError error = m_pStore->write(diskId, m_SeqNum, offset, size, data.data());
    EXPECT_FALSE(error.IsError()) << "write at " << m_SeqNum << ": " << Code(error);
    if (error.IsError())
        return false;
    m_pModel->Write(diskId, m_SeqNum, offset, data);
    return true;
}

bool RetentionFeeder::Scatter(uint32_t count, uint64_t range, uint32_t maxSectors)
{
    uint64_t sectors = range / kSectorBytes;
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t length = 1 + m_Random() % maxSectors;
        // Keeps the write inside the range: with 2048 sectors and a length of 8, first is 0 to
        // 2040, and a write at 2040 ends exactly at the range's end. maxSectors must be at least 1
        // and at most the range's sector count, since the subtraction is unsigned.
        uint64_t first = m_Random() % (sectors - length + 1);
        if (!Write(i % 2 == 0 ? kDiskA : kDiskB, first * kSectorBytes, static_cast<uint32_t>(length * kSectorBytes)))
            return false;
    }
    return true;
}

uint64_t RetentionFeeder::Cut(uint64_t time, bool consistent, bool snapped, uint64_t seqNum)
{
    // Sequence numbers only move forward. With m_SeqNum at 5, a seqNum of 9 gives 9, while 0 or 5
    // gives 6. The result is therefore at least 1, which leaves 0 free to mean refused.
    m_SeqNum = seqNum > m_SeqNum ? seqNum : m_SeqNum + 1;
    CLmError error = m_pStore->createRP(m_SeqNum, static_cast<int64_t>(time), consistent, snapped);
    EXPECT_FALSE(error.IsError()) << "RP at " << m_SeqNum << ": " << Code(error);
    if (error.IsError())
        return 0;
    m_pModel->Cut(m_SeqNum);
    return m_SeqNum;
}

namespace {

void ExpectRead(CVmRpStore* pStore, const VmStoreModel& model, const char* diskId, uint64_t high, uint64_t low,
                uint32_t size)
{
    SCOPED_TRACE(std::string("disk ") + std::string(diskId).substr(0, 8) + " high " + std::to_string(high) +
                 " low " + std::to_string(low));
    std::vector<uint8_t> data(size, kReadFill);
    CStatus status = pStore->Read(high, low, diskId, 0, data.data(), size);
    // A failed ASSERT leaves only this function, so the caller goes on with the other RPs and
    // disks.
    ASSERT_TRUE(status.Ok()) << status.ToStr();
    std::vector<uint8_t> expected = model.Expected(diskId, high, low, 0, size, kReadFill);
    for (uint32_t at = 0; at < size; at += kSectorBytes) {
        // Stops at the first differing sector, so one bad read gives one failure instead of one
        // per sector.
        if (std::memcmp(&data[at], &expected[at], kSectorBytes) != 0) {
            ADD_FAILURE() << "sector " << at / kSectorBytes << " differs";
            return;
        }
    }
}

}  // namespace

void ExpectReadsMatchModel(CVmRpStore* pStore, const VmStoreModel& model, uint32_t diskBytes)
{
    const std::vector<uint64_t>& rps = model.Rps();
    for (uint64_t rp : rps) {
        ExpectRead(pStore, model, kDiskA, rp, 0, diskBytes);
        ExpectRead(pStore, model, kDiskB, rp, 0, diskBytes);
    }
    // Low bounds: an RP's own SeqNum includes it, one above excludes it.
    for (size_t i = 0; i + 2 < rps.size(); i += 2) {
        // With RPs 10, 20, 30, 40 and 50 this reads disk A from 30 down to 10 and disk B from 30
        // down to 11, then 50 down to 30 and 31. Fewer than three RPs give no such reads.
        ExpectRead(pStore, model, kDiskA, rps[i + 2], rps[i], diskBytes);
        ExpectRead(pStore, model, kDiskB, rps[i + 2], rps[i] + 1, diskBytes);
    }
}

std::vector<uint64_t> ChainSeqNums(CVmRpStore* pStore)
{
    std::list<CVmRpStore::RP> list;
    EXPECT_TRUE(pStore->GetRpList(&list).Ok());
    std::vector<uint64_t> seqNums;
    for (const CVmRpStore::RP& rp : list)
        seqNums.push_back(rp.SeqNum);
    return seqNums;
}

HeldCluster::HeldCluster(CVmRpStore* pStore, uint64_t rpSeqNum, const std::string& diskId, uint64_t clusterId)
{
    boost::shared_ptr<CRecoveryPoint> pRp = pStore->GetRp(rpSeqNum);
    CDisk* pDisk = pStore->GetDisk(diskId);
    if (!pRp || pDisk == nullptr) {
        ADD_FAILURE() << "no RP " << rpSeqNum << " or disk " << diskId;
        return;
    }
    // Release goes back through this cache, so the store's cache must outlive the holder.
    m_pCache = pStore->GetClusterCache();
    boost::shared_ptr<CCluster> pCluster;
    CStatus status = pRp->OpenCluster(pDisk, clusterId, CClusterCache::MODE_EXCLUSIVE, &pCluster);
    EXPECT_TRUE(status.Ok()) << "cluster " << clusterId << " of RP " << rpSeqNum << ": " << status.ToStr();
    // Set only on success: a non-null m_pCluster means there is a hold to give back, and Ok()
    // reports just that.
    if (status.Ok())
        m_pCluster = pCluster;
}

HeldCluster::~HeldCluster()
{
    Release();
}

void HeldCluster::Release()
{
    // Makes a second call harmless, so the destructor can follow an explicit Release.
    if (!m_pCluster)
        return;
    CStatus status = m_pCache->Release(m_pCluster);
    EXPECT_TRUE(status.Ok()) << status.ToStr();
    m_pCluster.reset();
}

ScopedSpaceUsageHook::ScopedSpaceUsageHook(CLmDirectory::SpaceUsageHook hook)
{
    CLmDirectory::SetSpaceUsageHook(std::move(hook));
}

ScopedSpaceUsageHook::~ScopedSpaceUsageHook()
{
    // Installs an empty hook, not the one that was set before, so these objects must not be
    // nested.
    CLmDirectory::SetSpaceUsageHook(CLmDirectory::SpaceUsageHook());
}

RetentionStoreEnv::RetentionStoreEnv(uint64_t size, uint64_t freeMargin, size_t pathCount, uint32_t poolThreads,
                                     const std::string& root)
{
    for (size_t i = 0; i < pathCount; ++i)
        Paths.push_back((root.empty() ? Root.Path() : root) + "/Path" + std::to_string(i + 1));
    // On this early return pStore stays null and Ok() false; Paths is already filled.
    if (!UseProcessLocks() || !Cache.Initialize(64ull << 20).Ok())
        return;
    Pool.initThreadPool("RetentionPool", 10, 0, poolThreads, 1);

    pStore = boost::make_shared<CRpStore>();
    CRpStore::InitArgs args;
    args.Id = 11;
    for (const std::string& path : Paths)
        args.Paths.emplace_back(path, "replication", "");
    args.ThreadPool = &Pool;
    args.ClusterCache = &Cache;
    args.Size = size;
    args.FreeMargin = freeMargin;
    // Open runs only after a successful Initialize. If either fails pStore stays set, and the
    // destructor still closes it.
    m_bOk = pStore->Initialize(args).Ok() && pStore->Open().Ok();
}

RetentionStoreEnv::~RetentionStoreEnv()
{
    // The store goes first, then the pool is drained, and the cache is taken down last, when no
    // queued work can still be using it.
    FreeStore();
    // Merges still queued find their VM stores closed and end at once.
    Pool.waitForAllThreads(true, true, true, -1);
    CStatus status = Cache.UnInitialize();  // result ignored: it always succeeds
}

uint32_t RetentionStoreEnv::OpenVm(const std::string& vmId, boost::shared_ptr<CVmRpStore>* ppVm)
{
    CRpStore::OpenVmRpStoreArgs args;
    args.AppId = 7;
    args.Guid = vmId;
    args.Create = true;
    return Code(pStore->OpenVmRpStore(args, ppVm));
}

void RetentionStoreEnv::FreeStore()
{
    if (!pStore)
        return;
    CStatus status = pStore->Close();  // result ignored: closing what the test left open
    pStore.reset();
}

}  // namespace rpstest
