// Fixtures for the retention and maintenance tests: feeding a VM store and
// its model with RPs at caller-chosen sequence numbers and times, checking
// point-in-time reads of every RP against the model, holding one cluster of
// an RP so that a merge or a deletion of it waits at a known point, a store
// on mount paths over a cache and a pool of the test's own, and a
// replacement of the platform's free-space query.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "ZOZ/Platform/KxThread.h"
#include "ZOZ/Platform/LmFile.h"
#include "ZOZ/RpStore/ClusterCache.h"
#include "ZOZ/RpStore/RpStore.h"
#include "ZOZ/RpStore/VmRpStore.h"
#include "support/TestSupport.h"
#include "support/VmStoreFixture.h"

namespace rpstest {

// Recovery points guard their records with the process-wide named locks,
// which the store manager brings up at process start; tests that work on
// VM stores without the manager bring them up with this (an instance that
// exists is kept). False when they cannot be had.
bool UseProcessLocks();

// Writes random data into a VM store and its model alike. Sequence numbers
// grow by one per write; RP markers take the caller's sequence number and
// time, so that RPs can be dated in the past.
class RetentionFeeder {
public:
    RetentionFeeder(boost::shared_ptr<CVmRpStore> pStore, VmStoreModel* pModel, uint64_t seed);

    // One write of `size` bytes at `offset`; false (and a test failure) when
    // the store refused it.
    bool Write(const std::string& diskId, uint64_t offset, uint32_t size);
    // `count` writes of 1 to `maxSectors` sectors at random places within
    // the first `range` bytes of the two disks, alternating between them.
    bool Scatter(uint32_t count, uint64_t range, uint32_t maxSectors);
    // An RP marker with the next sequence number (or `seqNum` when it is
    // larger) and this time. Returns the RP's SeqNum, 0 when refused.
    uint64_t Cut(uint64_t time, bool consistent = false, bool snapped = false, uint64_t seqNum = 0);

    uint64_t SeqNum() const { return m_SeqNum; }
    std::mt19937_64& Random() { return m_Random; }

private:
    boost::shared_ptr<CVmRpStore> m_pStore;
    VmStoreModel* m_pModel;
    std::mt19937_64 m_Random;
    uint64_t m_SeqNum = 0;
};

// Reads both disks ([0, diskBytes)) as of every RP the model keeps, down to
// the oldest RP and down to a few low bounds, and compares with the model;
// sectors nobody wrote must keep the caller's fill. Failures are reported as
// test failures naming the RP.
void ExpectReadsMatchModel(CVmRpStore* pStore, const VmStoreModel& model, uint32_t diskBytes);

// The SeqNums of the chain in chain order.
std::vector<uint64_t> ChainSeqNums(CVmRpStore* pStore);

// Holds one cluster of a chain RP exclusively until released: a merge that
// reads the RP, or a deletion of it, waits at that cluster meanwhile.
class HeldCluster {
public:
    HeldCluster(CVmRpStore* pStore, uint64_t rpSeqNum, const std::string& diskId, uint64_t clusterId);
    ~HeldCluster();
    HeldCluster(const HeldCluster&) = delete;
    HeldCluster& operator=(const HeldCluster&) = delete;

    bool Ok() const { return static_cast<bool>(m_pCluster); }
    void Release();

private:
    CClusterCache* m_pCache = nullptr;
    boost::shared_ptr<CCluster> m_pCluster;
};

// Replaces the platform's free-space query for its lifetime.
class ScopedSpaceUsageHook {
public:
    explicit ScopedSpaceUsageHook(CLmDirectory::SpaceUsageHook hook);
    ~ScopedSpaceUsageHook();
    ScopedSpaceUsageHook(const ScopedSpaceUsageHook&) = delete;
    ScopedSpaceUsageHook& operator=(const ScopedSpaceUsageHook&) = delete;
};

// A store on mount paths (Path1, Path2, ... under a temporary root, or
// under `root` when given) over a cluster cache and a work pool of its own,
// opened by the constructor.
class RetentionStoreEnv {
public:
    explicit RetentionStoreEnv(uint64_t size = 0, uint64_t freeMargin = 10ull << 30, size_t pathCount = 1,
                               uint32_t poolThreads = 4, const std::string& root = std::string());
    // Closes the store if it is still there, then drains the pool.
    ~RetentionStoreEnv();
    RetentionStoreEnv(const RetentionStoreEnv&) = delete;
    RetentionStoreEnv& operator=(const RetentionStoreEnv&) = delete;

    bool Ok() const { return m_bOk; }
    // Opens (creating when missing) a VM store; the status code.
    uint32_t OpenVm(const std::string& vmId, boost::shared_ptr<CVmRpStore>* ppVm);
    // Closes the store and drops the test's reference to it, so that it is
    // freed.
    void FreeStore();

    TempDir Root;
    std::vector<std::string> Paths;
    CClusterCache Cache;
    KxThreadPool Pool;
    boost::shared_ptr<CRpStore> pStore;

private:
    bool m_bOk = false;
};

}  // namespace rpstest
