// A test owner of recovery points: a real metadata database, a real level-0
// journal, real disks, and a cluster cache supplied by the test, standing in
// for the VM store that owns recovery points in the library.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "ZOZ/Platform/KxSync.h"
#include "ZOZ/RpStore/ClusterCache.h"
#include "ZOZ/RpStore/Counters.h"
#include "ZOZ/RpStore/Disk.h"
#include "ZOZ/RpStore/Journal.h"
#include "ZOZ/RpStore/RecoveryPoint.h"
#include "ZOZ/RpStore/RegKey.h"
#include "ZOZ/RpStore/VmRpStoreDb.h"

namespace rpstest {

class RpTestOwner : public CRecoveryPointOwner, public CRegKeyLookup {
public:
    // The database goes into `dir`, level 0's journal into dir/Level_00.
    // The cache is initialized and uninitialized by the test.
    RpTestOwner(const std::string& dir, CClusterCache* pCache, const std::string& vmId = "RPTESTVM");
    // Closes what is still open.
    ~RpTestOwner() override;
    RpTestOwner(const RpTestOwner&) = delete;
    RpTestOwner& operator=(const RpTestOwner&) = delete;

    // A new, empty database and journal.
    CStatus Create();
    // The existing database with its disks, and the journal (recovered when
    // it was not closed cleanly).
    CStatus Open();
    // Closes the journal and the database and frees the disks. The test has
    // closed its recovery points before.
    CStatus Close();

    // A new disk with its record.
    CStatus AddDisk(const std::string& id, CDisk** ppDisk, uint32_t sectorSize = 512, uint32_t clusterSize = 524288);
    // A new recovery point created on the journal (Initialize and Create)
    // with the next id.
    CStatus NewRp(uint64_t prevSeqNum, boost::shared_ptr<CRecoveryPoint>* ppRp);
    // A recovery point rebuilt from its stored record (Initialize and Open).
    CStatus LoadRp(const CRecoveryPointRecord& record, boost::shared_ptr<CRecoveryPoint>* ppRp);
    // Every stored recovery point record, in id order.
    CStatus GetRpRecords(std::vector<CRecoveryPointRecord>* pRecords);
    // Every cluster record of one recovery point.
    CStatus GetClusterRecords(uint64_t rpId, std::vector<CClusterRecord>* pRecords);
    // Ends the standing transaction so that what single record writes put
    // into it is committed, as the commit thread does when the store is idle.
    CStatus CommitStandingTxn();

    // What a process killed at this instant leaves behind: the database file
    // with its write-ahead log (committed transactions only) and every
    // journal file with all bytes written, copied into `targetDir` in the
    // same layout. Call while no operation is in flight.
    void CopyFilesTo(const std::string& targetDir) const;

    CJournal* GetJournal() { return m_pJournal.get(); }
    CCounters* GetCounters() { return &m_Counters; }
    const std::string& GetDir() const { return m_Dir; }
    std::string GetJournalDir() const;

    // CRecoveryPointOwner.
    CVmRpStoreDb* GetDb() override { return m_pDb.get(); }
    CClusterCache* GetClusterCache() override { return m_pCache; }
    CDisk* GetDisk(const std::string& diskId) override;
    std::vector<CDisk*> GetDisks() override;
    const std::string& GetId() const override { return m_VmId; }
    void GetOwnerRefs(SClusterOwnerRefs* pRefs) override;

private:
    CStatus OpenParts(bool create);

    std::string m_Dir;
    CClusterCache* m_pCache;
    std::string m_VmId;
    CCounters m_Counters;
    std::unique_ptr<CVmRpStoreDb> m_pDb;
    std::unique_ptr<CJournal> m_pJournal;
    KxMonitor m_Monitor;
    std::vector<std::unique_ptr<CDisk>> m_Disks;  // guarded by m_Monitor
    uint64_t m_LastRpId = 0;                      // guarded by m_Monitor
};

}  // namespace rpstest
