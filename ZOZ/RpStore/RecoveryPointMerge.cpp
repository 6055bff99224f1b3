// Recovery points as a whole: rolling an interrupted RP back to its last
// checkpoint after a crash, and merging an older RP into a coarser one.
#include "ZOZ/RpStore/RecoveryPoint.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "ZOZ/Platform/KxBase.h"
#include "ZOZ/Platform/ZozUUID.h"

namespace {

// Cluster entry headers are read into a buffer of this size; the geometry
// checks of a disk keep every header well below it.
const uint32_t RECOVER_HEADER_BUFFER_SIZE = 4096;

// The disk id of a cluster entry: its 16 GUID bytes turned back through
// ZozUUID into the upper-case text form that the store keys disks on.
std::string DiskIdFromGuid(const uint8_t* bytes)
{
    char text[37];
    std::snprintf(text, sizeof(text),
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0], bytes[1],
                  bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return ZozUUID(text).toString();
}

// The form in which a disk id comes back from a cluster entry: the id made
// into its 16 GUID bytes and back. A GUID id comes back as itself (upper
// case); an id that is no GUID is stored as 16 zero bytes.
std::string JournalFormOfDiskId(const std::string& diskId)
{
    return ZozUUID(diskId).toString();
}

}  // namespace

CStatus CRecoveryPoint::Recover()
{
    CRecoveryPointRecord rp = GetRecord();
    CLoggerSetRp setRp(rp.SeqNum);
    int failLine = 0;
    CStatus status;
    std::map<DiskCluster, CClusterRecord> rollback;

    RPS_LOG(1, "Recover",
            "Recovering Rp [%" PRIu64 "], SeqNum [%" PRIu64 "], Time [%" PRIu64 "], JrnlStart [%" PRIu64
            " - %x], JrnlEnd [%" PRIu64 " - %x]",
            m_Id, rp.SeqNum, rp.Time, rp.StartJrnlPos.Id, rp.StartJrnlPos.Offset, rp.EndJrnlPos.Id,
            rp.EndJrnlPos.Offset);

    do {
        // VM configurations recorded after the checkpoint belong to the part
        // of the RP that is rolled back; the one at the checkpoint stays.
        CVMConfigRecord config;
        config.SeqNum = rp.SeqNum;
        status = m_pDb->Recover(&config);
        if (!status.Ok()) {
            failLine = __LINE__;
            break;
        }

        // Records before the checkpoint's end marker are right already; the
        // others name a save made after the checkpoint, whose entries the
        // journal loses when the VM store cuts it behind that marker.
        {
            CVmRpStoreDb::CStatement statement;
            CClusterRecord record;
            status = m_pDb->GetFirst(statement, m_Id, &record);
            while (status.Ok()) {
                if (!(record.JrnlPos < rp.EndJrnlPos)) {
                    RPS_LOG(2, "Recover",
                            "Found Disk [%s], Cluster [%" PRIu64 "] to be rolled back. JrnlPos [%" PRIu64 " - %x]",
                            record.DiskId, record.Id, record.JrnlPos.Id, record.JrnlPos.Offset);
                    rollback[DiskCluster(record.DiskId, record.Id)] = record;
                }
                status = m_pDb->GetNext(statement, &record);
            }
            if (status.GetCode() == RPS_NO_MORE)
                status.Clear();
            if (!status.Ok()) {
                failLine = __LINE__;
                break;
            }
        }

        if (rollback.empty()) {
            RPS_LOG(1, "Recover", "No clusters found to rollback.");
            return status;
        }

        // Cluster entries name the disk by its GUID bytes: find the records
        // by the form in which their disk id comes back from an entry. Two
        // disks whose ids come back alike (ids that are no GUIDs) cannot be
        // told apart; a record taken for the wrong disk, or for one without
        // an entry before the checkpoint, would lose data, so that is
        // refused.
        std::map<DiskCluster, CClusterRecord*> byEntryKey;
        for (auto& entry : rollback) {
            DiskCluster key(JournalFormOfDiskId(entry.first.DiskId), entry.first.ClusterId);
            auto added = byEntryKey.emplace(key, &entry.second);
            if (!added.second) {
                status.Set(RPS_INVALID, 0, "Disks [%s] and [%s] cannot be told apart in cluster entries",
                           added.first->second->DiskId, entry.second.DiskId);
                failLine = __LINE__;
                break;
            }
        }
        if (!status.Ok())
            break;

        // Walk the RP's journal range forward: each record ends up naming
        // the last entry of its cluster before the checkpoint's end marker.
        alignas(8) uint8_t Buf[RECOVER_HEADER_BUFFER_SIZE];
        CJournalPosition pos = rp.StartJrnlPos;
        while (pos < rp.EndJrnlPos) {
            uint32_t type = 0;
            uint32_t length = 0;
            status = m_pJournal->Read(pos, &type, &length, nullptr, 0);
            if (status.GetCode() == RPS_BUFFER_TOO_SMALL)
                status.Clear();  // only kind and length were asked for
            if (!status.Ok()) {
                failLine = __LINE__;
                break;
            }

            if (type == JE_CLUSTER_HEADER) {
                CJournal::IoVec Iov = {Buf, length};
                // Lengths and geometry come from the journal and the
                // database, either of which may be damaged: checked, not
                // asserted.
                if (Iov.Len > sizeof(Buf) || length < CCluster::HEADER_SIZE) {
                    status.Set(RPS_CORRUPT, 0, "Cluster entry of [%u] bytes at [%" PRIu64 " - %x]", length, pos.Id,
                               pos.Offset);
                    failLine = __LINE__;
                    break;
                }
                status = m_pJournal->Read(pos, &type, &length, &Iov, 1);
                if (!status.Ok()) {
                    failLine = __LINE__;
                    break;
                }
                CCluster::ClusterHeader* pCH = reinterpret_cast<CCluster::ClusterHeader*>(Buf);
                pCH->HostToNetwork();
                // The bitmap lies behind the header: an offset into the header
                // would take the header's own (converted) bytes for sectors.
                if (pCH->SectorBmpOff < CCluster::HEADER_SIZE ||
                    static_cast<uint64_t>(pCH->SectorBmpOff) + pCH->BmpSize > length) {
                    status.Set(RPS_CORRUPT, 0, "Sector bitmap of cluster [%" PRIu64 "] lies outside its entry",
                               pCH->Id);
                    failLine = __LINE__;
                    break;
                }

                auto found = byEntryKey.find(DiskCluster(DiskIdFromGuid(pCH->DiskId), pCH->Id));
                if (found != byEntryKey.end() && pCH->RpId == m_Id) {
                    CClusterRecord& Rec = *found->second;
                    if (Rec.SectorBmp.size() != static_cast<size_t>(pCH->BmpSize) * 8) {
                        status.Set(RPS_CORRUPT, 0, "Sector bitmap of cluster [%" PRIu64 "] has [%u] bytes",
                                   pCH->Id, pCH->BmpSize);
                        failLine = __LINE__;
                        break;
                    }
                    // The entry's full bitmap: every sector the cluster held
                    // in this RP as of that save.
                    Rec.SectorBmp.FromVector(Buf + pCH->SectorBmpOff, pCH->BmpSize);
                    RPS_LOG(2, "Recover",
                            "Changing disk offset of cluster [%" PRIu64 "] from [%" PRIu64 " - %x] to [%" PRIu64
                            " - %x]",
                            Rec.Id, Rec.JrnlPos.Id, Rec.JrnlPos.Offset, pos.Id, pos.Offset);
                    Rec.JrnlPos = pos;
                }
            }

            CJournalPosition next = m_pJournal->IncJrnlPos(pos, length);
            if (!(pos < next)) {
                status.Set(RPS_CORRUPT, 0, "Journal walk stuck at [%" PRIu64 " - %x]", pos.Id, pos.Offset);
                failLine = __LINE__;
                break;
            }
            pos = next;
        }
        if (!status.Ok())
            break;

        // One transaction, so that the records change together or not at
        // all.
        status = m_pDb->Begin();
        if (!status.Ok()) {
            failLine = __LINE__;
            break;
        }
        for (const auto& entry : rollback) {
            const CClusterRecord& record = entry.second;
            if (!(record.JrnlPos < rp.EndJrnlPos)) {
                RPS_LOG(2, "Recover", "Disk [%s], Cluster [%" PRIu64 "] was after the Rp JrnlEnd. Deleting",
                        record.DiskId, record.Id);
                status = m_pDb->Delete(&record);
            } else {
                RPS_LOG(2, "Recover", "Disk [%s], Cluster [%" PRIu64 "] has been updated with offset [%" PRIu64 " - %x]",
                        record.DiskId, record.Id, record.JrnlPos.Id, record.JrnlPos.Offset);
                status = m_pDb->Update(&record);
            }
            if (!status.Ok()) {
                failLine = __LINE__;
                break;
            }
        }
        if (!status.Ok()) {
            CStatus aborted = m_pDb->Abort();
            (void)aborted;  // result ignored: the record's failure is what the caller gets
            break;
        }
        status = m_pDb->Commit();
        if (!status.Ok()) {
            failLine = __LINE__;
            CStatus aborted = m_pDb->Abort();
            (void)aborted;  // result ignored: the commit already left the transaction
            break;
        }
    } while (false);

    if (!status.Ok()) {
        RPS_LOG_FAILURE("Recover", failLine, status,
                        "Failed to recover the recovery point. RpId [%" PRIu64 "], SeqNum [%" PRIu64 "],", m_Id,
                        rp.SeqNum);
    }
    return status;
}

CStatus CRecoveryPoint::Merge(CRecoveryPoint* pSource)
{
    CLoggerSetRp setRp(GetSeqNum());
    if (IsDeleted())
        return CStatus(RPS_INVALID_STATE);
    if (m_bError.load())
        return GetWriteError();
    if (pSource->IsEmpty())
        return CStatus();

    int failLine = 0;
    // The source's records are checked as a whole first, as for a read:
    // what a merge copies stands for the source once the source is gone.
    const ClusterIndex* pIndex = nullptr;
    CStatus status = pSource->GetClusterIndex(&pIndex);
    if (!status.Ok())
        failLine = __LINE__;
    std::vector<CDisk*> disks = m_pStore->GetDisks();
    for (size_t i = 0; status.Ok() && i < disks.size(); ++i) {
        CDisk* pDisk = disks[i];
        // The query by disk returns the records the index lists, in order.
        static const std::vector<uint64_t> none;
        const std::vector<uint64_t>* pListed = nullptr;
        if (pIndex != nullptr) {
            auto disk = pIndex->find(pDisk->GetId());
            pListed = disk == pIndex->end() ? &none : &disk->second;
        }
        size_t next = 0;
        CVmRpStoreDb::CStatement statement;
        CClusterRecord record;
        status = pSource->GetDb()->GetFirst(statement, pSource->GetId(), pDisk->GetId(), &record);
        while (status.Ok()) {
            if (pListed != nullptr && (next >= pListed->size() || (*pListed)[next] != record.Id)) {
                status.Set(RPS_CORRUPT, 0,
                           "The lookup of the clusters of Disk [%s] in Rp [%" PRIu64 "] finds cluster [%" PRIu64
                           "], which its records do not list there",
                           pDisk->GetId().c_str(), pSource->GetId(), record.Id);
                failLine = __LINE__;
                break;
            }
            ++next;
            status = MergeCluster(pSource, pDisk, record, &failLine);
            if (!status.Ok())
                break;
            status = pSource->GetDb()->GetNext(statement, &record);
        }
        if (status.GetCode() == RPS_NO_MORE) {
            status.Clear();
            if (pListed != nullptr && next != pListed->size()) {
                status.Set(RPS_CORRUPT, 0,
                           "The lookup of the clusters of Disk [%s] in Rp [%" PRIu64 "] finds no record of cluster [%"
                           PRIu64 "], which its records list", pDisk->GetId().c_str(), pSource->GetId(),
                           (*pListed)[next]);
                failLine = __LINE__;
            }
        } else if (failLine == 0) {
            failLine = __LINE__;
        }
    }

    if (!status.Ok()) {
        RPS_LOG_FAILURE("Merge", failLine, status,
                        "Failed to merge recovery point. RpId [%" PRIu64 "], SeqNum [%" PRIu64 "], SrcRpId [%" PRIu64
                        "],",
                        m_Id, GetSeqNum(), pSource->GetId());
        return status;
    }
    ChangeFlags(0, RP_FLAG_EMPTY);
    return status;
}

CStatus CRecoveryPoint::MergeCluster(CRecoveryPoint* pSource, CDisk* pDisk, const CClusterRecord& record,
                                     int* pFailLine)
{
    boost::shared_ptr<CCluster> pTarget;
    CStatus status = OpenCluster(pDisk, record.Id, CClusterCache::MODE_EXCLUSIVE, &pTarget);
    if (status.GetCode() == RPS_NOT_FOUND)
        status = CreateCluster(pDisk, record.Id, &pTarget);
    if (!status.Ok()) {
        *pFailLine = __LINE__;
        return status;
    }

    // Shared, so that readers of the source can go on.
    boost::shared_ptr<CCluster> pSourceCluster;
    status = pSource->OpenCluster(pDisk, record.Id, CClusterCache::MODE_SHARED, &pSourceCluster);
    if (!status.Ok()) {
        // The source's records by disk named this cluster: a point lookup
        // that finds no record of it meets a damaged index of the table.
        if (status.GetCode() == RPS_NOT_FOUND)
            status.Set(RPS_CORRUPT, 0, "Cluster [%" PRIu64 "] of Rp [%" PRIu64 "] is listed, yet its lookup finds no record",
                       record.Id, pSource->GetId());
        *pFailLine = __LINE__;
        CStatus released = m_pClusterCache->Release(pTarget);
        KXASSERT(released.Ok());
        return status;
    }

    // Only a source that holds sectors the target lacks is loaded: a sector
    // the target already has is newer (sources come newest first) and stays.
    const CBitmap& sourceSectors = pSourceCluster->GetRecord().SectorBmp;
    const CBitmap& targetSectors = pTarget->GetRecord().SectorBmp;
    bool needed = false;
    if (KXASSERT(sourceSectors.size() == targetSectors.size()))
        needed = (sourceSectors - targetSectors).any();
    else
        status.Set(RPS_INVALID, 0, "Cluster [%" PRIu64 "] has [%zu] sectors in the source, [%zu] in the target",
                   record.Id, sourceSectors.size(), targetSectors.size());
    if (status.Ok() && needed) {
        status = pSourceCluster->LoadData();
        if (status.Ok())
            status = pTarget->Merge(pSourceCluster);
    }
    if (!status.Ok())
        *pFailLine = __LINE__;

    CStatus released = m_pClusterCache->Release(pSourceCluster);
    KXASSERT(released.Ok());
    released = m_pClusterCache->Release(pTarget);
    KXASSERT(released.Ok());
    return status;
}
