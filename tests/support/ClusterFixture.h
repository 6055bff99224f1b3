// Fixtures for the disk data suites: a real journal and a real metadata
// database in a temporary VM directory, one disk, a cluster cache, and
// CTestClusterOwner, a minimal recovery point that owns clusters the way the
// store's recovery points do (saves append through the journal and update
// records through the database; evictions save, close and remove).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "ZOZ/Platform/KxSync.h"
#include "ZOZ/Platform/LmFile.h"
#include "ZOZ/RpStore/Cluster.h"
#include "ZOZ/RpStore/ClusterCache.h"
#include "ZOZ/RpStore/Counters.h"
#include "ZOZ/RpStore/Disk.h"
#include "ZOZ/RpStore/Journal.h"
#include "ZOZ/RpStore/LockManager.h"
#include "ZOZ/RpStore/VmRpStoreDb.h"
#include "support/TestSupport.h"

#define EXPECT_CODE(expectedCode, expression)                                                 \
    do {                                                                                      \
        CStatus status_ = (expression);                                                       \
        EXPECT_EQ(static_cast<uint32_t>(expectedCode), status_.GetCode()) << status_.ToStr(); \
    } while (0)
#define ASSERT_OK(expression)                                                        \
    do {                                                                             \
        CStatus status_ = (expression);                                              \
        ASSERT_TRUE(status_.Ok()) << #expression << ": " << status_.ToStr();         \
    } while (0)

namespace rpstest {

// A recovery point reduced to what clusters and the cache need from it.
class CTestClusterOwner : public CClusterOwner, public boost::enable_shared_from_this<CTestClusterOwner> {
public:
    CTestClusterOwner(uint64_t id, CVmRpStoreDb* pDb, CJournal* pJournal, CClusterCache* pCache)
        : m_Id(id), m_pDb(pDb), m_pJournal(pJournal), m_pCache(pCache)
    {
    }

    uint64_t GetId() const override { return m_Id; }
    CVmRpStoreDb* GetDb() const override { return m_pDb; }
    CStatus SaveCluster(const boost::shared_ptr<CCluster>& pCluster) override;
    CStatus Evict(const boost::shared_ptr<CCluster>& pCluster) override;
    void GetOwnerRefs(SClusterOwnerRefs* pRefs) override;

    // A new empty cluster, inserted into the cache and held exclusively.
    CStatus CreateCluster(CDisk* pDisk, uint64_t clusterId, boost::shared_ptr<CCluster>* ppCluster);
    // The cached cluster, or the one the database records, held in the mode.
    CStatus OpenCluster(CDisk* pDisk, uint64_t clusterId, uint32_t mode, boost::shared_ptr<CCluster>* ppCluster);
    // Closes and removes every cached cluster of this owner.
    void CloseAll();

    CJournal* GetJournal() const { return m_pJournal; }
    // The first save failure, latched.
    CStatus GetError();
    uint64_t GetSize();
    uint64_t GetWastedSize();
    // Numbers of the evicted clusters, in the order their evictions began.
    std::vector<uint64_t> GetEvictedIds();

    std::atomic<uint32_t> Saves{0};
    std::atomic<uint32_t> Evictions{0};
    // While set, SaveCluster waits until it is cleared (tests hold a save).
    std::atomic<bool> HoldSaves{false};
    std::atomic<uint32_t> SavesWaiting{0};

private:
    void OnWriteError(const CStatus& status);

    uint64_t m_Id;
    CVmRpStoreDb* m_pDb;
    CJournal* m_pJournal;
    CClusterCache* m_pCache;
    KxCriticalSection m_Cs;
    uint64_t m_Size = 0;         // guarded by m_Cs
    uint64_t m_WastedSize = 0;   // guarded by m_Cs
    bool m_bError = false;       // guarded by m_Cs
    CStatus m_ErrorStatus;       // guarded by m_Cs
    std::vector<uint64_t> m_EvictedIds;  // guarded by m_Cs
};

// A cluster held in the cache, released when the holder goes out of scope
// (so that a failing test does not leave a hold behind for the teardown).
class CHeld {
public:
    explicit CHeld(CClusterCache* pCache) : m_pCache(pCache) {}
    ~CHeld() { Release(); }
    CHeld(const CHeld&) = delete;
    CHeld& operator=(const CHeld&) = delete;

    // Where a lookup stores the held cluster.
    boost::shared_ptr<CCluster>* Out() { return &m_p; }
    CCluster* operator->() const { return m_p.get(); }
    CCluster* get() const { return m_p.get(); }
    const boost::shared_ptr<CCluster>& ptr() const { return m_p; }
    // Gives the hold back now.
    CStatus Release()
    {
        CStatus status;
        if (m_p)
            status = m_pCache->Release(m_p);
        m_p.reset();
        return status;
    }
    // Forgets the hold without releasing it (the cluster was removed).
    void Forget() { m_p.reset(); }

private:
    CClusterCache* m_pCache;
    boost::shared_ptr<CCluster> m_p;
};

// A VM directory with a journal, a database, a disk of 512-byte sectors and
// 512 KiB clusters, and a started cluster cache.
class ClusterFixture : public ::testing::Test {
protected:
    static const char* const kDiskId;

    ClusterFixture();
    ~ClusterFixture() override;

    // Starts the cache with this size (before anything uses it).
    void StartCache(uint64_t size);
    void OpenStore(bool create);
    void CloseStore();
    // Closes journal and database and opens them again, as after a restart;
    // the cache and the disk object stay.
    void Restart();
    boost::shared_ptr<CTestClusterOwner> MakeOwner(uint64_t id);

    // Writes the sectors [first, first + count) of cluster memory with a
    // pattern that names the sector and a generation.
    static std::vector<uint8_t> Pattern(uint64_t firstSector, uint32_t count, uint32_t generation);
    static bool SectorHolds(const uint8_t* data, uint64_t sector, uint32_t generation);

    // Reads the entry at pos (kind, payload).
    CStatus ReadEntry(const CJournalPosition& pos, uint32_t* pType, std::vector<uint8_t>* pPayload);

    TempDir dir;
    CCounters counters;
    CRegKeyLookup regKeys;
    std::unique_ptr<CJournal> journal;
    std::unique_ptr<CVmRpStoreDb> db;
    CClusterCache cache;
    CDisk disk;
    bool cacheStarted = false;
};

}  // namespace rpstest
