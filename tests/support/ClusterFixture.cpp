/*
 * Backs the cluster tests with a real journal, database, disk and cache, plus an owner that saves
 * and evicts clusters. A test starts the cache first, which also creates the store and the disk,
 * then makes owners that work on raw pointers to the fixture's database, journal and cache.
 * Clusters enter the cache through CreateCluster or OpenCluster, and both return them held. Saves
 * and evictions update totals and a latched error, which m_Cs guards because they may be read from
 * another thread.
 */
#include "support/ClusterFixture.h"

#include <cstring>

namespace rpstest {

// ---- CTestClusterOwner -------------------------------------------------------

CStatus CTestClusterOwner::SaveCluster(const boost::shared_ptr<CCluster>& pCluster)
{
    if (HoldSaves.load()) {
        // The count is up only while a save is parked here, so a test can tell that one has
        // arrived. The loop checks the flag again after each wait, so a wait that ends early does
        // not let the save through.
        ++SavesWaiting;
        while (HoldSaves.load())
            WaitFor([this] { return !HoldSaves.load(); }, 1000);
        --SavesWaiting;
    }
    // Taken before SaveData, so the totals below use the amount as it stood before the save.
    const uint32_t obsolete = pCluster->GetObsoleteDataSize();
    CStatus status = pCluster->SaveData();
    if (!status.Ok()) {
        OnWriteError(status);
        return status;
    }
    // Locked only now, so m_Cs is not held during the write or when OnWriteError takes it.
    KxCriticalSectionLock lock(m_Cs);
    // With m_Size 4096, obsolete 1024 and a cluster size of 1536, the new size is 4608 and the
    // wasted size grows by 1024.
    m_Size = m_Size - obsolete + pCluster->GetSize();
    m_WastedSize += obsolete;
    ++Saves;
    return status;
}

CStatus CTestClusterOwner::Evict(const boost::shared_ptr<CCluster>& pCluster)
{
    {
        // The inner scope frees m_Cs before SaveCluster, which locks it again and may wait on
        // HoldSaves.
        KxCriticalSectionLock lock(m_Cs);
        m_EvictedIds.push_back(pCluster->GetId());
    }
    CStatus status;
    if (pCluster->IsDirty())
        status = SaveCluster(pCluster);
    // Close and Remove run even after a failed save, so the cluster does not stay cached. The save
    // error takes precedence and SaveCluster has already latched it; a close error is reported
    // only if the save went well.
    CStatus closed = pCluster->Close();
    CStatus removed = m_pCache->Remove(pCluster);
    EXPECT_TRUE(removed.Ok()) << removed.ToStr();
    if (status.Ok() && !closed.Ok()) {
        OnWriteError(closed);
        status = closed;
    }
    ++Evictions;
    return status;
}

void CTestClusterOwner::GetOwnerRefs(SClusterOwnerRefs* pRefs)
{
    // Works only while a shared_ptr owns this object, which is how MakeOwner creates it.
    pRefs->pOwner = shared_from_this();
    pRefs->RpStoreId = 7;
    pRefs->VmId = "VM-TEST";
}

void CTestClusterOwner::OnWriteError(const CStatus& status)
{
    KxCriticalSectionLock lock(m_Cs);
    if (m_bError)
        return;
    m_ErrorStatus.Copy(&status);
    m_bError = true;
}

CStatus CTestClusterOwner::GetError()
{
    KxCriticalSectionLock lock(m_Cs);
    return m_ErrorStatus.Clone();
}

uint64_t CTestClusterOwner::GetSize()
{
    KxCriticalSectionLock lock(m_Cs);
    return m_Size;
}

std::vector<uint64_t> CTestClusterOwner::GetEvictedIds()
{
    KxCriticalSectionLock lock(m_Cs);
    return m_EvictedIds;
}

uint64_t CTestClusterOwner::GetWastedSize()
{
    KxCriticalSectionLock lock(m_Cs);
    return m_WastedSize;
}

CStatus CTestClusterOwner::CreateCluster(CDisk* pDisk, uint64_t clusterId, boost::shared_ptr<CCluster>* ppCluster)
{
    boost::shared_ptr<CCluster> pCluster = boost::make_shared<CCluster>();
    CCluster::InitArgs args;
    args.pRp = this;
    args.pJournal = m_pJournal;
    args.pDisk = pDisk;
    args.pCache = m_pCache;
    args.CluRec.Id = clusterId;
    CStatus status = pCluster->Initialize(args);
    if (status.Ok())
        status = pCluster->Create();
    if (status.Ok())
        status = m_pCache->Insert(pCluster, CClusterCache::MODE_EXCLUSIVE);
    // The output is set only when every step succeeded; on failure the caller's pointer is
    // untouched.
    if (status.Ok())
        *ppCluster = pCluster;
    return status;
}

CStatus CTestClusterOwner::OpenCluster(CDisk* pDisk, uint64_t clusterId, uint32_t mode,
                                       boost::shared_ptr<CCluster>* ppCluster)
{
    CStatus status = m_pCache->Get(this, pDisk, clusterId, mode, ppCluster);
    // Success and real errors both return here; only a cache miss goes on to the database.
    if (status.GetCode() != RPS_NOT_FOUND)
        return status;
    CCluster::InitArgs args;
    args.pRp = this;
    args.pJournal = m_pJournal;
    args.pDisk = pDisk;
    args.pCache = m_pCache;
    // Owner, disk and cluster number form the key for the database lookup.
    args.CluRec.RpId = m_Id;
    args.CluRec.SetDiskId(pDisk->GetId());
    args.CluRec.Id = clusterId;
    status = m_pDb->Get(&args.CluRec);
    if (!status.Ok())
        return status;
    boost::shared_ptr<CCluster> pCluster = boost::make_shared<CCluster>();
    pCluster->Initialize(args);
    // Another thread may have inserted the same cluster since the first lookup. Looking again and
    // inserting under one lock keeps a second object for it out of the cache.
    m_pCache->Lock();
    status = m_pCache->Get(this, pDisk, clusterId, CClusterCache::MODE_EXCLUSIVE, ppCluster);
    if (status.Ok()) {
        m_pCache->Unlock();
    } else {
        status = m_pCache->Insert(pCluster, CClusterCache::MODE_EXCLUSIVE);
        m_pCache->Unlock();
        // Open runs after the unlock, so other cache users need not wait for it.
        if (status.Ok())
            status = pCluster->Open();
        if (!status.Ok()) {
            m_pCache->Remove(pCluster);
            return status;
        }
        *ppCluster = pCluster;
    }
    // Both branches arrive with an exclusive hold, so a shared request has to be downgraded.
    if (mode == CClusterCache::MODE_SHARED)
        status = m_pCache->Downgrade(*ppCluster);
    return status;
}

void CTestClusterOwner::CloseAll()
{
    CClusterCache::CIterator it(m_pCache, this);
    while (it.HasNext(CClusterCache::MODE_EXCLUSIVE)) {
        boost::shared_ptr<CCluster> pCluster = it.GetNext();
        pCluster->Close();
        m_pCache->Remove(pCluster);
    }
}

// ---- ClusterFixture --------------------------------------------------------------

const char* const ClusterFixture::kDiskId = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d";

ClusterFixture::ClusterFixture()
{
    CLockManager::Initialize();
    counters.Enable(true);
}

ClusterFixture::~ClusterFixture()
{
    // Disarmed first, so a fault left by a test cannot make the closes below fail.
    CLmFaultInjector::DisarmAll();
    CloseStore();
    if (cacheStarted) {
        // Blocks still allocated here mean a test left clusters in the cache.
        EXPECT_EQ(0u, cache.GetAllocatedBlockCount());
        cache.UnInitialize();
    }
}

void ClusterFixture::StartCache(uint64_t size)
{
    ASSERT_OK(cache.Initialize(size));
    cacheStarted = true;
    OpenStore(true);
    CDisk::InitArgs args;
    args.pDb = db.get();
    // The block size comes from the cache, so the cache must be initialized before the disk.
    args.CacheBlockSize = cache.GetAllocBlockSize();
    args.DiskRec.Id = kDiskId;
    args.DiskRec.SectorSize = 512;
    // 524288 / 512 gives 1024 sectors per cluster.
    args.DiskRec.ClusterSize = 524288;
    ASSERT_OK(disk.Initialize(args));
    ASSERT_OK(disk.Create());
}

void ClusterFixture::OpenStore(bool create)
{
    journal.reset(new CJournal());
    CJournal::InitArgs jargs;
    jargs.pCounters = &counters;
    jargs.Dirs.push_back(dir.Path());
    ASSERT_OK(journal->Initialize(jargs));
    if (create)
        ASSERT_OK(journal->Create());
    else
        ASSERT_OK(journal->Open());

    db.reset(new CVmRpStoreDb());
    CVmRpStoreDb::InitArgs dargs;
    dargs.Dir = dir.Path();
    dargs.pCounters = &counters;
    dargs.pRegKeys = &regKeys;
    ASSERT_OK(db->Initialize(dargs));
    if (create)
        ASSERT_OK(db->Create());
    else
        ASSERT_OK(db->Open());
}

void ClusterFixture::CloseStore()
{
    // The null checks and resets let this run again after a test has already closed the store.
    if (db) {
        EXPECT_TRUE(db->Close().Ok());
        db.reset();
    }
    if (journal) {
        EXPECT_TRUE(journal->Close().Ok());
        journal.reset();
    }
}

void ClusterFixture::Restart()
{
    CloseStore();
    OpenStore(false);
}

// The owner keeps raw pointers, so one made before Restart must not be used afterwards.
boost::shared_ptr<CTestClusterOwner> ClusterFixture::MakeOwner(uint64_t id)
{
    return boost::make_shared<CTestClusterOwner>(id, db.get(), journal.get(), &cache);
}

std::vector<uint8_t> ClusterFixture::Pattern(uint64_t firstSector, uint32_t count, uint32_t generation)
{
    std::vector<uint8_t> data(static_cast<size_t>(count) * 512);
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* sector = data.data() + static_cast<size_t>(i) * 512;
        const uint64_t number = firstSector + i;
        // Each sector has 32 groups of 16 bytes: sector number, generation, group index.
        // Pattern(100, 2, 3) returns 1024 bytes, and the group at offset 528 holds 101, 3 and four
        // bytes of 1.
        for (uint32_t b = 0; b < 512; b += 16) {
            std::memcpy(sector + b, &number, 8);
            std::memcpy(sector + b + 8, &generation, 4);
            std::memset(sector + b + 12, static_cast<int>(b / 16), 4);
        }
    }
    return data;
}

bool ClusterFixture::SectorHolds(const uint8_t* data, uint64_t sector, uint32_t generation)
{
    std::vector<uint8_t> expected = Pattern(sector, 1, generation);
    return std::memcmp(expected.data(), data, 512) == 0;
}

CStatus ClusterFixture::ReadEntry(const CJournalPosition& pos, uint32_t* pType, std::vector<uint8_t>* pPayload)
{
    uint32_t length = 0;
    // The first read passes no buffer and only learns the length, so RPS_BUFFER_TOO_SMALL is
    // expected here.
    CStatus status = journal->Read(pos, pType, &length, nullptr, 0);
    if (status.GetCode() != RPS_BUFFER_TOO_SMALL && !status.Ok())
        return status;
    pPayload->assign(length, 0);
    if (length == 0)
        return CStatus();
    CJournal::IoVec vec{pPayload->data(), length};
    return journal->Read(pos, pType, &length, &vec, 1);
}

}  // namespace rpstest
