// Sequential streaming of one committed recovery point: its journal range is
// read front to back, and every saved cluster version found there goes into
// the streaming thread's queue with the sectors that save carried.

#include "ZOZ/RpStore/RecoveryPoint.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "ZOZ/Platform/ZozUUID.h"
#include "ZOZ/RpStore/StreamingThread.h"

namespace {

// The disk id of a cluster entry: its 16 GUID bytes in the upper-case text
// form that the store keys disks on.
std::string GuidToDiskId(const uint8_t* bytes)
{
    char text[37];
    std::snprintf(text, sizeof(text),
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0], bytes[1],
                  bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return ZozUUID(text).toString();
}

// Inside a committed RP's range every entry exists: one the journal does not
// have (a file gone, an offset past a file's end) is damage, not the end.
void MissingEntryIsDamage(CStatus* pStatus, const CJournalPosition& pos)
{
    if (pStatus->GetCode() == RPS_NOT_FOUND || pStatus->GetCode() == RPS_NO_MORE)
        pStatus->Set(RPS_CORRUPT, 0, "The journal has no entry at [%" PRIu64 " - %x] inside the recovery point",
                     pos.Id, pos.Offset);
}

// The cluster version whose header entry (*pLen bytes) sits at *pPos and is
// in pHeaderBuf: one slot filled from the header and the data entries that
// follow it, then queued. On return *pPos and *pLen describe the last entry
// read, so that the caller steps over it. A slot taken is queued or given
// back on every path. The version must be one of RP rpId's, of a cluster its
// disk can have.
CStatus StreamVersion(CJournal* pJournal, CRecoveryPointOwner* pStore, CStreamingThread* pThread, uint64_t rpId,
                      CJournalPosition* pPos, uint32_t* pLen, uint8_t* pHeaderBuf, int* pFailLine)
{
    CStreamingThread::Cluster* pSlot = nullptr;
    // Waits while the queue is full; fails once the sink has failed.
    CStatus status = pThread->Alloc(&pSlot);
    if (!status.Ok()) {
        *pFailLine = __LINE__;
        return status;
    }

    do {
        if (*pLen < CCluster::HEADER_SIZE) {
            status.Set(RPS_CORRUPT, 0, "Cluster entry of [%u] bytes is shorter than its header", *pLen);
            *pFailLine = __LINE__;
            break;
        }
        CCluster::ClusterHeader* pCH = reinterpret_cast<CCluster::ClusterHeader*>(pHeaderBuf);
        pCH->HostToNetwork();
        pSlot->ValidSecBmp.clear();
        const std::string diskId = GuidToDiskId(pCH->DiskId);
        CDisk* pDisk = pStore->GetDisk(diskId);
        if (pDisk == nullptr) {
            status.Set(RPS_NOT_FOUND, 0, "Cluster [%" PRIu64 "] of unknown Disk [%s]", pCH->Id, diskId.c_str());
            *pFailLine = __LINE__;
            break;
        }
        // The offsets and sizes below address the header buffer and the
        // slot; a header that does not fit its disk is refused rather than
        // read past.
        const uint32_t sectorSize = pDisk->GetSectorSize();
        const uint32_t bmpSize = pDisk->GetSectorsPerCluster() / 8;
        if (pCH->BmpSize != bmpSize || pCH->LoadedBmpOff < CCluster::HEADER_SIZE ||
            static_cast<uint64_t>(pCH->LoadedBmpOff) + bmpSize > *pLen || pCH->DataBlockSize == 0 ||
            pCH->DataBlockSize % sectorSize != 0 || !pDisk->IsClusterInRange(pCH->Id)) {
            status.Set(RPS_CORRUPT, 0,
                       "Cluster [%" PRIu64 "] header does not fit Disk [%s]: BmpSize [%u], LoadedBmpOff [%u], "
                       "DataBlockSize [%u], Len [%u]",
                       pCH->Id, diskId.c_str(), pCH->BmpSize, pCH->LoadedBmpOff, pCH->DataBlockSize, *pLen);
            *pFailLine = __LINE__;
            break;
        }
        // The range of an RP holds only its own versions: another RP's would
        // be handed out as this one's changes (a record naming another RP's
        // range).
        if (pCH->RpId != rpId) {
            status.Set(RPS_CORRUPT, 0, "Cluster [%" PRIu64 "] of Rp [%" PRIu64 "] inside the range of Rp [%" PRIu64 "]",
                       pCH->Id, pCH->RpId, rpId);
            *pFailLine = __LINE__;
            break;
        }
        pSlot->ClusterNum = pCH->Id;
        pSlot->pDisk = pDisk;
        pSlot->ValidSecBmp.FromVector(pHeaderBuf + pCH->LoadedBmpOff, bmpSize);
        if (pSlot->Buffer.getSize() != pDisk->GetClusterSize())
            pSlot->Buffer.resize(pDisk->GetClusterSize());
        // At most every sector of the cluster: never more than the buffer.
        uint64_t remaining = static_cast<uint64_t>(pSlot->ValidSecBmp.count()) * sectorSize;
        if (remaining == 0) {
            // A version that carries no sector has nothing for the sink.
            CStatus freed = pThread->Free(pSlot);  // result ignored: Free always succeeds
            return status;
        }

        // The data entries follow their header in the same append, in
        // ascending sector order, each at most DataBlockSize bytes.
        uint8_t* pFill = pSlot->Buffer.getData();
        while (remaining > 0) {
            *pPos = pJournal->IncJrnlPos(*pPos, *pLen);
            const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(remaining, pCH->DataBlockSize));
            CJournal::IoVec vec{pFill, want};
            uint32_t type = 0;
            uint32_t length = 0;
            status = pJournal->Read(*pPos, &type, &length, &vec, 1);
            if (status.GetCode() == RPS_BUFFER_TOO_SMALL) {
                // Longer than the header's bitmap and block size leave room
                // for: the entries do not belong to this header.
                status.Set(RPS_CORRUPT, 0, "Entry of kind [%u] and length [%u] where [%u] bytes of cluster [%" PRIu64
                           "] were expected", type, length, want, pSlot->ClusterNum);
                *pFailLine = __LINE__;
                break;
            }
            if (!status.Ok()) {
                MissingEntryIsDamage(&status, *pPos);
                *pFailLine = __LINE__;
                break;
            }
            if (type != JE_CLUSTER_DATA || length == 0) {
                status.Set(RPS_CORRUPT, 0, "Entry of kind [%u] and length [%u] where data of cluster [%" PRIu64
                           "] was expected", type, length, pSlot->ClusterNum);
                *pFailLine = __LINE__;
                break;
            }
            *pLen = length;
            pFill += length;
            remaining -= length;
        }
        if (!status.Ok())
            break;

        status = pThread->Send(pSlot);
        if (!status.Ok()) {
            *pFailLine = __LINE__;
            break;
        }
        return status;
    } while (false);

    CStatus freed = pThread->Free(pSlot);  // result ignored: Free always succeeds
    return status;
}

}  // namespace

CStatus CRecoveryPoint::StreamChangesSequential(CStreamingThread* pThread)
{
    CLoggerSetRp setRp(GetSeqNum());
    KXASSERT(IsCommitted() == true);
    const CRecoveryPointRecord record = GetRecord();

    CStatus status;
    int failLine = 0;
    alignas(8) uint8_t headerBuf[CCluster::HEADER_BUFFER_SIZE];
    // The EndRp entry at EndJrnlPos ends the range and is not read; EndRp
    // entries of earlier checkpoints inside it are stepped over.
    CJournalPosition pos = record.StartJrnlPos;
    while (pos < record.EndJrnlPos) {
        uint32_t type = 0;
        uint32_t length = 0;
        CJournal::IoVec vec{headerBuf, sizeof(headerBuf)};
        status = m_pJournal->Read(pos, &type, &length, &vec, 1);
        if (!status.Ok()) {
            // Entries larger than the buffer are only stepped over; a cluster
            // entry never is (the largest one a disk can have fits).
            if (status.GetCode() != RPS_BUFFER_TOO_SMALL) {
                MissingEntryIsDamage(&status, pos);
                failLine = __LINE__;
                break;
            }
            if (type == JE_CLUSTER_HEADER) {
                status.Set(RPS_CORRUPT, 0, "Cluster entry of [%u] bytes at [%" PRIu64 " - %x] does not fit [%u]",
                           length, pos.Id, pos.Offset, static_cast<unsigned>(sizeof(headerBuf)));
                failLine = __LINE__;
                break;
            }
            status.Clear();
        }
        if (type == JE_CLUSTER_HEADER) {
            status = StreamVersion(m_pJournal, m_pStore, pThread, m_Id, &pos, &length, headerBuf, &failLine);
            if (!status.Ok())
                break;
        }
        const CJournalPosition next = m_pJournal->IncJrnlPos(pos, length);
        if (!(pos < next)) {
            status.Set(RPS_CORRUPT, 0, "Journal position [%" PRIu64 " - %x] does not advance", pos.Id, pos.Offset);
            failLine = __LINE__;
            break;
        }
        pos = next;
    }

    if (!status.Ok())
        RPS_LOG_FAILURE("StreamChangesSequential", failLine, status, "Failed to stream changes.");
    return status;
}
