#include "ZOZ/RpStore/Cluster.h"

#include <algorithm>
#include <cstring>

#include "ZOZ/Platform/ZozUUID.h"

namespace {

// Appends a range, merging it with the previous one when the two are
// adjacent in memory.
void AppendRange(std::vector<CJournal::IoVec>* ranges, uint8_t* data, uint32_t length)
{
    if (!ranges->empty()) {
        CJournal::IoVec& last = ranges->back();
        if (static_cast<uint8_t*>(last.pBuf) + last.Len == data) {
            last.Len += length;
            return;
        }
    }
    ranges->push_back(CJournal::IoVec{data, length});
}

// A journal entry that a record or a version names and the journal does not
// have (its file is gone, its offset lies past the file's end) means that
// the record or the version is damaged: never that the cluster holds
// nothing there, which would hand out an older recovery point's data.
void MissingEntryIsDamage(CStatus* pStatus, const CJournalPosition& pos)
{
    const uint32_t code = pStatus->GetCode();
    if (code == RPS_NOT_FOUND || code == RPS_NO_MORE)
        pStatus->Set(RPS_CORRUPT, 0, "The journal has no entry at [%llu - %x] (%s)",
                     static_cast<unsigned long long>(pos.Id), pos.Offset, code == RPS_NOT_FOUND ? "no such file"
                                                                                                : "past its end");
}

}  // namespace

void CCluster::ClusterHeader::HostToNetwork()
{
    Id = kxhtonll(Id);
    RpId = kxhtonll(RpId);
    BmpSize = kxhtonl(BmpSize);
    SectorBmpOff = kxhtonl(SectorBmpOff);
    LoadedBmpOff = kxhtonl(LoadedBmpOff);
    Reserved1 = kxhtonl(Reserved1);
    PrevJrnlId = kxhtonll(PrevJrnlId);
    PrevJrnlOffset = kxhtonl(PrevJrnlOffset);
    DataBlockSize = kxhtonl(DataBlockSize);
    for (uint64_t& word : Reserved2)
        word = kxhtonll(word);
}

// ---- Iterators -----------------------------------------------------------------

CCluster::CSectorIterator::CSectorIterator(const CCluster& cluster)
    : m_StartSector(cluster.m_StartSector), m_Bits(cluster.m_CluRec.SectorBmp)
{
}

CCluster::CSectorIterator::CSectorIterator(const CCluster& cluster, uint64_t first, uint64_t last)
    : m_StartSector(cluster.m_StartSector),
      m_Bits(cluster.m_CluRec.SectorBmp,
             first >= cluster.m_StartSector && first <= cluster.m_EndSector
                 ? static_cast<uint32_t>(first - cluster.m_StartSector)
                 : 0u,
             last >= first && last >= cluster.m_StartSector && last <= cluster.m_EndSector
                 ? static_cast<uint32_t>(last - cluster.m_StartSector)
                 : UINT32_MAX)
{
}

CCluster::CLoadedSectorIterator::CLoadedSectorIterator(const CCluster& cluster)
    : m_StartSector(cluster.m_StartSector), m_Bits(cluster.m_LoadedSectorBmp)
{
}

// ---- Lifecycle -------------------------------------------------------------------

CCluster::CCluster() : m_pLogger(CLogger::Get()) {}

CCluster::~CCluster()
{
    Close();
}

CStatus CCluster::Initialize(InitArgs& args)
{
    m_pRp = args.pRp;
    m_pJournal = args.pJournal;
    m_pDisk = args.pDisk;
    m_pCache = args.pCache;
    m_CluRec = args.CluRec;
    m_RangeStart = args.RangeStart;
    m_RangeEnd = args.RangeEnd;
    m_pDb = m_pRp != nullptr ? m_pRp->GetDb() : nullptr;
    m_SectorIdx.assign(m_pDisk->GetSectorsPerCluster(), -1);
    return CStatus();
}

CStatus CCluster::Create()
{
    CLoggerSetDisk setDisk(m_pDisk->GetId());
    CLoggerSetCluster setCluster(m_CluRec.Id);
    CStatus status;
    int failLine = 0;
    const uint32_t sectors = m_pDisk->GetSectorsPerCluster();

    m_DeleteFlags = 0;
    m_CluRec.RpId = m_pRp->GetId();
    if (!m_CluRec.SetDiskId(m_pDisk->GetId())) {
        status.Set(RPS_INVALID, 0, "Disk id [%s] is too long for a cluster record", m_pDisk->GetId().c_str());
        failLine = __LINE__;
    } else {
        m_CluRec.JrnlPos.Reset();
        m_CluRec.State = 0;
        m_CluRec.Flags = 0;
        m_CluRec.SectorBmp.clear();
        m_CluRec.SectorBmp.resize(sectors);
        m_LoadedSectorBmp.clear();
        m_LoadedSectorBmp.resize(sectors);
        // Joins the database's standing transaction.
        status = m_pDb->Insert(&m_CluRec);
        if (!status.Ok())
            failLine = __LINE__;
    }
    if (!status.Ok()) {
        RPS_LOG_FAILURE("Create", failLine, status, "Failed to create cluster [%llu].",
                        static_cast<unsigned long long>(m_CluRec.Id));
        return status;
    }
    m_StartSector = m_pDisk->ClusterToSector(m_CluRec.Id);
    m_EndSector = m_pDisk->ClusterToSector(m_CluRec.Id + 1) - 1;
    m_bOpen = true;
    // A new cluster has nothing to load.
    m_bLoaded.store(true, std::memory_order_release);
    return status;
}

CStatus CCluster::Open()
{
    CLoggerSetDisk setDisk(m_pDisk->GetId());
    CLoggerSetCluster setCluster(m_CluRec.Id);
    const uint32_t sectors = m_pDisk->GetSectorsPerCluster();
    // A record read back that does not fit its disk is a damaged row: its
    // bitmap would address other sectors' slots, its number other bytes.
    if (m_CluRec.SectorBmp.size() != sectors || m_pDisk->GetId() != m_CluRec.DiskId ||
        !m_pDisk->IsClusterInRange(m_CluRec.Id)) {
        CStatus status;
        status.Set(RPS_CORRUPT, 0, "Cluster record [%llu] of [%zu] sectors for disk [%s]",
                   static_cast<unsigned long long>(m_CluRec.Id), m_CluRec.SectorBmp.size(), m_CluRec.DiskId);
        RPS_LOG_FAILURE("Open", __LINE__, status, "Failed to open cluster [%llu] in disk [%s].",
                        static_cast<unsigned long long>(m_CluRec.Id), m_pDisk->GetId().c_str());
        return status;
    }
    m_DeleteFlags = 0;
    m_bDirty = false;
    m_StartSector = m_pDisk->ClusterToSector(m_CluRec.Id);
    m_EndSector = m_pDisk->ClusterToSector(m_CluRec.Id + 1) - 1;
    m_LoadedSectorBmp.clear();
    m_LoadedSectorBmp.resize(sectors);
    m_bOpen = true;
    m_bLoaded.store(false, std::memory_order_release);
    return CStatus();
}

CStatus CCluster::Close()
{
    if (m_bOpen) {
        FreeBufs();
        m_bOpen = false;
    }
    return CStatus();
}

CStatus CCluster::Delete()
{
    CLoggerSetDisk setDisk(m_pDisk->GetId());
    CLoggerSetCluster setCluster(m_CluRec.Id);
    CStatus status = Close();
    if (status.Ok())
        status = m_pDb->Delete(&m_CluRec);
    if (!status.Ok()) {
        RPS_LOG_FAILURE("Delete", __LINE__, status, "Failed to delete cluster [%llu].",
                        static_cast<unsigned long long>(m_CluRec.Id));
        return status;
    }
    m_DeleteFlags |= DELETE_FLAG_RECORD;
    return status;
}

// ---- Memory ------------------------------------------------------------------------

CStatus CCluster::AllocBufs(uint32_t bytes)
{
    const uint32_t blockSize = m_pCache->GetAllocBlockSize();
    const uint64_t held = static_cast<uint64_t>(m_vBufs.size()) * blockSize;
    if (held >= bytes)
        return CStatus();
    const uint64_t wanted = (static_cast<uint64_t>(bytes) + blockSize - 1) / blockSize * blockSize;
    const uint32_t missing = static_cast<uint32_t>(wanted - held);
    // Accounted first: this is where a writer waits while the cache is full.
    m_pCache->AllocateCacheSpace(missing);
    for (uint32_t taken = 0; taken < missing; taken += blockSize) {
        void* block = m_pCache->AllocBlock();
        if (block == nullptr) {
            m_pCache->ReleaseCacheSpace(missing - taken);
            CStatus status;
            status.Set(RPS_NO_MEMORY, 0, "Cannot allocate a cache block of [%u] bytes", blockSize);
            return status;
        }
        m_vBufs.push_back(static_cast<uint8_t*>(block));
    }
    return CStatus();
}

void CCluster::FreeBufs()
{
    if (!m_vBufs.empty()) {
        for (uint8_t* block : m_vBufs)
            m_pCache->FreeBlock(block);
        m_pCache->ReleaseCacheSpace(static_cast<uint32_t>(m_vBufs.size() * m_pCache->GetAllocBlockSize()));
        m_vBufs.clear();
    }
    // No sector has memory any more: a slot left behind would point into a
    // block that is gone.
    std::fill(m_SectorIdx.begin(), m_SectorIdx.end(), static_cast<int16_t>(-1));
    m_LoadedSectorBmp.reset();
    m_bLoaded.store(false, std::memory_order_release);
}

uint8_t* CCluster::GetSlotBuffer(uint32_t slot) const
{
    const uint32_t blockSize = m_pCache->GetAllocBlockSize();
    const uint64_t offset = static_cast<uint64_t>(slot) * m_pDisk->GetSectorSize();
    return m_vBufs[offset / blockSize] + offset % blockSize;
}

uint8_t* CCluster::GetSectorBuffer(uint64_t sector) const
{
    const int16_t slot = m_SectorIdx[sector - m_StartSector];
    if (!KXASSERT(slot >= 0))
        return nullptr;
    return GetSlotBuffer(static_cast<uint32_t>(slot));
}

CStatus CCluster::AddSector(uint64_t sector, uint32_t slot, const uint8_t* pData)
{
    const uint32_t sectorSize = m_pDisk->GetSectorSize();
    CStatus status = AllocBufs((slot + 1) * sectorSize);
    if (!status.Ok())
        return status;
    SetSectorBufferIndex(sector, static_cast<int16_t>(slot));
    std::memcpy(GetSlotBuffer(slot), pData, sectorSize);
    SetSectorValid(sector);
    SetSectorLoaded(sector);
    return status;
}

uint32_t CCluster::GetSize() const
{
    return static_cast<uint32_t>(m_CluRec.SectorBmp.count() * m_pDisk->GetSectorSize());
}

uint32_t CCluster::GetObsoleteDataSize() const
{
    if (!m_bDirty)
        return 0;
    const uint32_t sectorSize = m_pDisk->GetSectorSize();
    // A loaded cluster rewrites its whole previous state.
    if (IsLoaded())
        return static_cast<uint32_t>(m_PrevSectorBmp.count() * sectorSize);
    if (m_PrevSectorBmp.size() == 0)
        return 0;
    // Otherwise only the sectors of the previous state that the new version
    // carries again.
    return static_cast<uint32_t>((m_LoadedSectorBmp & m_PrevSectorBmp).count() * sectorSize);
}

// ---- Data operations -------------------------------------------------------------------

CStatus CCluster::Write(CDisk::CBuffer* pBuffer)
{
    CLoggerSetDisk setDisk(m_pDisk->GetId());
    CLoggerSetCluster setCluster(m_CluRec.Id);
    CStatus status;
    int failLine = 0;
    const uint64_t first = std::max(pBuffer->GetStartSector(), m_StartSector);
    const uint64_t last = std::min(pBuffer->GetEndSector(), m_EndSector);
    if (m_DeleteFlags != 0) {
        status.Set(RPS_INVALID_STATE);
        failLine = __LINE__;
    } else if (pBuffer->GetDisk() != m_pDisk || first > last) {
        status.Set(RPS_INVALID);
        failLine = __LINE__;
    } else {
        if (!m_bDirty)
            m_PrevSectorBmp = m_CluRec.SectorBmp;
        const uint32_t sectorSize = m_pDisk->GetSectorSize();
        uint32_t loaded = static_cast<uint32_t>(m_LoadedSectorBmp.count());
        uint32_t added = 0;
        for (uint64_t sector = first; sector <= last; ++sector)
            added += IsSectorLoaded(sector) ? 0 : 1;
        // Memory for every new sector at once; should that fail, the sectors
        // go in one at a time below, so that those before the failing one
        // still land.
        bool reserved = added == 0 || AllocBufs((loaded + added) * sectorSize).Ok();
        // The sectors are copied in runs: consecutive sectors whose memory is
        // adjacent (new sectors get consecutive slots) take one copy.
        uint8_t* pRun = nullptr;
        const uint8_t* pRunData = nullptr;
        size_t runBytes = 0;
        for (uint64_t sector = first; sector <= last; ++sector) {
            const uint8_t* pData = pBuffer->GetSectorBuffer(sector);
            uint8_t* pDest = nullptr;
            if (IsSectorLoaded(sector)) {
                pDest = GetSectorBuffer(sector);
            } else if (reserved) {
                SetSectorBufferIndex(sector, static_cast<int16_t>(loaded));
                SetSectorValid(sector);
                SetSectorLoaded(sector);
                pDest = GetSlotBuffer(loaded);
                ++loaded;
            } else {
                status = AddSector(sector, loaded, pData);
                if (!status.Ok()) {
                    failLine = __LINE__;
                    break;
                }
                ++loaded;
            }
            // Sectors copied before a failure are changes too.
            m_bDirty = true;
            if (pDest == nullptr)
                continue;  // copied by AddSector
            if (pRun != nullptr && pRun + runBytes == pDest && pRunData + runBytes == pData) {
                runBytes += sectorSize;
                continue;
            }
            if (pRun != nullptr)
                std::memcpy(pRun, pRunData, runBytes);
            pRun = pDest;
            pRunData = pData;
            runBytes = sectorSize;
        }
        if (pRun != nullptr)
            std::memcpy(pRun, pRunData, runBytes);
    }
    if (!status.Ok())
        RPS_LOG_FAILURE("Write", failLine, status, "Failed to write cluster [%llu].",
                        static_cast<unsigned long long>(m_CluRec.Id));
    return status;
}

CStatus CCluster::Read(CDisk::CBuffer* pBuffer)
{
    CLoggerSetDisk setDisk(m_pDisk->GetId());
    CLoggerSetCluster setCluster(m_CluRec.Id);
    CStatus status;
    int failLine = 0;
    const uint64_t first = std::max(pBuffer->GetStartSector(), m_StartSector);
    const uint64_t last = std::min(pBuffer->GetEndSector(), m_EndSector);
    if (m_DeleteFlags != 0) {
        status.Set(RPS_INVALID_STATE);
        failLine = __LINE__;
    } else if (pBuffer->GetDisk() != m_pDisk || first > last) {
        status.Set(RPS_INVALID);
        failLine = __LINE__;
    } else if (!KXASSERT(m_bLoaded == true) || !KXASSERT(m_LoadedSectorBmp == m_CluRec.SectorBmp)) {
        status.Set(RPS_INVALID_STATE);
        failLine = __LINE__;
    } else {
        const uint32_t sectorSize = m_pDisk->GetSectorSize();
        CSectorIterator it(*this, first, last);
        while (it.HasNext()) {
            const uint64_t Sector = it.GetNext();
            if (!KXASSERT(IsSectorLoaded (Sector) == true))
                continue;
            // A newer recovery point already supplied this sector.
            if (pBuffer->IsSectorValid(Sector))
                continue;
            std::memcpy(pBuffer->GetSectorBuffer(Sector), GetSectorBuffer(Sector), sectorSize);
            pBuffer->SetSectorValid(Sector);
        }
    }
    if (!status.Ok())
        RPS_LOG_FAILURE("Read", failLine, status, "Failed to read cluster [%llu].",
                        static_cast<unsigned long long>(m_CluRec.Id));
    return status;
}

CStatus CCluster::Merge(const boost::shared_ptr<CCluster>& pSrcCluster)
{
    CLoggerSetDisk setDisk(m_pDisk->GetId());
    CLoggerSetCluster setCluster(m_CluRec.Id);
    CStatus status;
    int failLine = 0;
    const bool sameRange =
        KXASSERT(pSrcCluster->m_StartSector == m_StartSector) && KXASSERT(pSrcCluster->m_EndSector == m_EndSector);
    if (m_DeleteFlags != 0) {
        status.Set(RPS_INVALID_STATE);
        failLine = __LINE__;
    } else if (!sameRange || !KXASSERT(pSrcCluster->m_bLoaded == true) ||
               !KXASSERT(pSrcCluster->m_LoadedSectorBmp == pSrcCluster->m_CluRec.SectorBmp)) {
        status.Set(RPS_INVALID);
        failLine = __LINE__;
    } else {
        // Slots are handed out densely: the next one is the number in use.
        uint32_t used = static_cast<uint32_t>(m_LoadedSectorBmp.count());
        CSectorIterator it(*pSrcCluster);
        while (it.HasNext()) {
            const uint64_t sector = it.GetNext();
            // Sectors this cluster holds are newer and stay.
            if (IsSectorValid(sector))
                continue;
            status = AddSector(sector, used, pSrcCluster->GetSectorBuffer(sector));
            if (!status.Ok()) {
                failLine = __LINE__;
                break;
            }
            ++used;
            m_bDirty = true;
        }
        if (status.Ok())
            m_bDirty = true;
    }
    if (!status.Ok())
        RPS_LOG_FAILURE("Merge", failLine, status, "Failed to merge cluster [%llu].",
                        static_cast<unsigned long long>(m_CluRec.Id));
    return status;
}

// ---- Journal form ----------------------------------------------------------------------

CStatus CCluster::SaveData()
{
    if (!m_bDirty)
        return CStatus();
    CLoggerSetDisk setDisk(m_pDisk->GetId());
    CLoggerSetCluster setCluster(m_CluRec.Id);
    SVersion version;
    PrepareSave(&version);
    CStatus status;
    int failLine = 0;
    if (!KXASSERT(version.Entries.size() >= 2 && version.Entries.size() <= 32)) {
        status.Set(RPS_INVALID);
        failLine = __LINE__;
    } else {
        // One append: the version's entries are consecutive in one file.
        status = m_pJournal->Write(version.Entries.data(), static_cast<uint32_t>(version.Entries.size()));
        if (!status.Ok())
            failLine = __LINE__;
    }
    if (!status.Ok()) {
        // The record keeps its old position and the cluster stays dirty.
        RPS_LOG_FAILURE("SaveData", failLine, status, "Failed to update cluster record.");
        return status;
    }
    return FinishSave(version.Entries[0].JrnlPos);
}

bool CCluster::PrepareSave(SVersion* pVersion)
{
    pVersion->Entries.clear();
    if (!m_bDirty)
        return false;
    const uint32_t sectorSize = m_pDisk->GetSectorSize();
    const uint32_t bmpSize = m_pDisk->GetSectorsPerCluster() / 8;

    // The header with its bitmaps; the journal writes it from here.
    uint8_t* headerBuf = pVersion->Header;
    std::memset(headerBuf, 0, HEADER_SIZE);
    ClusterHeader* pCH = reinterpret_cast<ClusterHeader*>(headerBuf);
    pCH->Id = m_CluRec.Id;
    pCH->RpId = m_CluRec.RpId;
    const ZozUUID diskGuid(m_pDisk->GetId());
    std::memcpy(pCH->DiskId, diskGuid.data(), sizeof(pCH->DiskId));
    pCH->BmpSize = bmpSize;
    pCH->SectorBmpOff = HEADER_SIZE;
    pCH->PrevJrnlId = m_CluRec.JrnlPos.Id;
    pCH->PrevJrnlOffset = m_CluRec.JrnlPos.Offset;
    pCH->DataBlockSize = DATA_BLOCK_SIZE;
    m_CluRec.SectorBmp.ToVector(headerBuf + HEADER_SIZE, bmpSize);
    uint32_t payload = HEADER_SIZE + bmpSize;
    if (m_LoadedSectorBmp != m_CluRec.SectorBmp) {
        pCH->LoadedBmpOff = HEADER_SIZE + bmpSize;
        m_LoadedSectorBmp.ToVector(headerBuf + HEADER_SIZE + bmpSize, bmpSize);
        payload += bmpSize;
    } else {
        pCH->LoadedBmpOff = HEADER_SIZE;
    }

    std::vector<CJournal::Entry>& vJrnlEntries = pVersion->Entries;
    vJrnlEntries.reserve(MAX_JOURNAL_ENTRIES);
    vJrnlEntries.emplace_back(JE_CLUSTER_HEADER, 1);
    vJrnlEntries.back().IoVecs.push_back(CJournal::IoVec{headerBuf, payload});
    vJrnlEntries.emplace_back(JE_CLUSTER_DATA, 8);

    // The loaded sectors in increasing order, DATA_BLOCK_SIZE bytes per data
    // entry, one range per run of sectors that are adjacent in memory.
    uint32_t entryBytes = 0;
    uint8_t* pContig = nullptr;
    uint32_t ContigSize = 0;
    CLoadedSectorIterator it(*this);
    while (it.HasNext()) {
        uint8_t* pData = GetSectorBuffer(it.GetNext());
        if (entryBytes == DATA_BLOCK_SIZE) {
            vJrnlEntries.back().IoVecs.push_back(CJournal::IoVec{pContig, ContigSize});
            pContig = nullptr;
            ContigSize = 0;
            vJrnlEntries.emplace_back(JE_CLUSTER_DATA, 8);
            entryBytes = 0;
        }
        if (pContig != nullptr && pContig + ContigSize == pData) {
            ContigSize += sectorSize;
        } else {
            if (pContig != nullptr)
                vJrnlEntries.back().IoVecs.push_back(CJournal::IoVec{pContig, ContigSize});
            pContig = pData;
            ContigSize = sectorSize;
        }
        entryBytes += sectorSize;
    }
    if (pContig != nullptr) {
        KXASSERT(ContigSize != 0);
        vJrnlEntries.back().IoVecs.push_back(CJournal::IoVec{pContig, ContigSize});
    }
    pCH->HostToNetwork();
    return true;
}

CStatus CCluster::FinishSave(const CJournalPosition& headerPos)
{
    CLoggerSetDisk setDisk(m_pDisk->GetId());
    CLoggerSetCluster setCluster(m_CluRec.Id);
    const CJournalPosition oldPos = m_CluRec.JrnlPos;
    m_CluRec.JrnlPos = headerPos;
    // Joins the standing transaction; the record names the new version only
    // once the entries are in the journal.
    CStatus status = m_pDb->Update(&m_CluRec);
    if (!status.Ok()) {
        // The entries already appended stay in the journal, unreferenced.
        m_CluRec.JrnlPos = oldPos;
        RPS_LOG_FAILURE("SaveData", __LINE__, status, "Failed to update cluster record.");
        return status;
    }
    m_PrevSectorBmp.clear();
    m_bDirty = false;
    return status;
}

CStatus CCluster::LoadData()
{
    if (IsLoaded())
        return CStatus();
    if (!m_CluRec.JrnlPos.IsValid()) {
        if (m_CluRec.SectorBmp.any()) {
            // A cluster never saved holds no sector; a record that names
            // sectors but no version (a damaged database row) has nothing to
            // load them from, and taking it as loaded would hand out memory
            // that was never filled.
            CLoggerSetDisk setDisk(m_pDisk->GetId());
            CLoggerSetCluster setCluster(m_CluRec.Id);
            CStatus status;
            status.Set(RPS_CORRUPT, 0, "Cluster record holds [%zu] sectors but no journal position",
                       m_CluRec.SectorBmp.count());
            RPS_LOG_FAILURE("LoadData", __LINE__, status, "Failed to load data. DiskOffset [%llu - %x].",
                            static_cast<unsigned long long>(m_CluRec.JrnlPos.Id), m_CluRec.JrnlPos.Offset);
            return status;
        }
        m_bLoaded.store(true, std::memory_order_release);
        return CStatus();
    }
    // Shared holders may load at the same time; the second one finds the
    // work done. The section is the cluster's own: a pooled section of the
    // lock manager is reused under other names (journal files among them),
    // which makes the cluster-then-file nesting below look inverted to lock
    // checkers when the roles of two pooled sections swap.
    KxCriticalSectionLock lock(m_csLoad);
    if (IsLoaded())
        return CStatus();
    KXASSERT(m_bDirty == false);

    CStatus status;
    int failLine = 0;
    const uint32_t sectorSize = m_pDisk->GetSectorSize();
    // Slots in increasing sector order over every sector the cluster holds.
    const size_t holds = m_CluRec.SectorBmp.count();
    status = AllocBufs(static_cast<uint32_t>(holds * sectorSize));
    if (!status.Ok()) {
        failLine = __LINE__;
    } else {
        std::fill(m_SectorIdx.begin(), m_SectorIdx.end(), static_cast<int16_t>(-1));
        int16_t slot = 0;
        for (size_t bit = m_CluRec.SectorBmp.find_first(); bit != CBitmap::npos;
             bit = m_CluRec.SectorBmp.find_next(bit))
            m_SectorIdx[bit] = slot++;
        m_LoadedSectorBmp.reset();

        alignas(8) uint8_t headerBuf[HEADER_BUFFER_SIZE];
        CJournalPosition pos = m_CluRec.JrnlPos;
        while (m_LoadedSectorBmp != m_CluRec.SectorBmp) {
            if (!pos.IsValid()) {
                // The chain of versions ended before every sector was found.
                status.Set(RPS_CORRUPT, 0, "Cluster versions end before all sectors were found");
                failLine = __LINE__;
                break;
            }
            status = LoadVersion(&pos, headerBuf, m_CluRec.SectorBmp, &m_LoadedSectorBmp,
                                 [this](size_t bit) { return GetSectorBuffer(m_StartSector + bit); }, &m_ScratchBuf,
                                 &failLine);
            if (!status.Ok())
                break;
        }
    }
    if (!status.Ok()) {
        FreeBufs();
        RPS_LOG_FAILURE("LoadData", failLine, status, "Failed to load data. DiskOffset [%llu - %x].",
                        static_cast<unsigned long long>(m_CluRec.JrnlPos.Id), m_CluRec.JrnlPos.Offset);
        return status;
    }
    m_bLoaded.store(true, std::memory_order_release);
    return status;
}

CStatus CCluster::ReadDataEntry(const CJournalPosition& pos, uint32_t* pType, uint32_t* pLen, CJournal::IoVec* ranges,
                                uint32_t count)
{
    CStatus status;
    // Data entries follow their header in the same append, before the
    // owner's last end marker.
    if (m_RangeEnd.IsValid() && !(pos < m_RangeEnd)) {
        status.Set(RPS_CORRUPT, 0, "Cluster data at [%llu - %x] lies behind the recovery point's range",
                   static_cast<unsigned long long>(pos.Id), pos.Offset);
        return status;
    }
    // The ranges beyond the entry are the reader's own: slots it fills, or
    // scratch.
    status = m_pJournal->ReadAtOnce(pos, pType, pLen, ranges, count);
    if (status.GetCode() == RPS_BUFFER_TOO_SMALL)
        status.Set(RPS_CORRUPT, 0, "Entry of kind [%u] and [%u] bytes where cluster data was expected", *pType, *pLen);
    else
        MissingEntryIsDamage(&status, pos);
    return status;
}

template <typename Dest>
CStatus CCluster::LoadVersion(CJournalPosition* pPos, uint8_t* pHeaderBuf, const CBitmap& want, CBitmap* pFound,
                              const Dest& dest, KxBuffer* pScratchBuf, int* pFailLine)
{
    const uint32_t sectorSize = m_pDisk->GetSectorSize();
    const uint32_t bmpSize = m_pDisk->GetSectorsPerCluster() / 8;
    CStatus status;
    // The record's position and the versions' links come from files: the
    // owner's range bounds them. The owner's BeginRp entry comes first, its
    // last EndRp after every entry of its clusters.
    if ((m_RangeStart.IsValid() && !(m_RangeStart < *pPos)) || (m_RangeEnd.IsValid() && !(*pPos < m_RangeEnd))) {
        status.Set(RPS_CORRUPT, 0, "Cluster version at [%llu - %x] lies outside the recovery point's range [%llu - %x] "
                   "to [%llu - %x]", static_cast<unsigned long long>(pPos->Id), pPos->Offset,
                   static_cast<unsigned long long>(m_RangeStart.Id), m_RangeStart.Offset,
                   static_cast<unsigned long long>(m_RangeEnd.Id), m_RangeEnd.Offset);
        *pFailLine = __LINE__;
        return status;
    }
    uint32_t Type = 0;
    uint32_t Len = 0;
    CJournal::IoVec headerVec{pHeaderBuf, HEADER_BUFFER_SIZE};
    status = m_pJournal->ReadAtOnce(*pPos, &Type, &Len, &headerVec, 1);
    if (status.GetCode() == RPS_BUFFER_TOO_SMALL) {
        // No cluster header is that long: the position names another entry.
        status.Set(RPS_CORRUPT, 0, "Entry of kind [%u] and [%u] bytes where a cluster header was expected", Type, Len);
        *pFailLine = __LINE__;
        return status;
    }
    if (!status.Ok()) {
        MissingEntryIsDamage(&status, *pPos);
        *pFailLine = __LINE__;
        return status;
    }
    // The record's position and the entries come from files: a damaged
    // database row or journal file names any entry, so kinds and lengths are
    // checked, not assumed.
    if (Type != JE_CLUSTER_HEADER) {
        status.Set(RPS_CORRUPT, 0, "Entry of kind [%u] where a cluster header was expected", Type);
        *pFailLine = __LINE__;
        return status;
    }
    ClusterHeader* pCH = reinterpret_cast<ClusterHeader*>(pHeaderBuf);
    pCH->HostToNetwork();
    // The offsets and sizes below address the header buffer and the
    // cluster's slots; a header that does not fit this cluster is refused.
    if (Len < HEADER_SIZE + bmpSize || pCH->BmpSize != bmpSize || pCH->SectorBmpOff != HEADER_SIZE ||
        pCH->LoadedBmpOff < HEADER_SIZE || pCH->LoadedBmpOff + bmpSize > Len || pCH->DataBlockSize == 0 ||
        pCH->DataBlockSize % sectorSize != 0 || pCH->DataBlockSize > CDisk::MAX_CLUSTER_SIZE) {
        status.Set(RPS_CORRUPT, 0, "Cluster header does not fit the cluster: BmpSize [%u], LoadedBmpOff [%u], "
                   "DataBlockSize [%u], Len [%u]", pCH->BmpSize, pCH->LoadedBmpOff, pCH->DataBlockSize, Len);
        *pFailLine = __LINE__;
        return status;
    }
    // Every version of a cluster carries the identity its save wrote: a
    // record that names another cluster's entry (a damaged database row)
    // would otherwise hand out that cluster's data as this one's.
    const ZozUUID diskGuid(m_pDisk->GetId());
    if (pCH->Id != m_CluRec.Id || pCH->RpId != m_CluRec.RpId ||
        std::memcmp(pCH->DiskId, diskGuid.data(), sizeof(pCH->DiskId)) != 0) {
        status.Set(RPS_CORRUPT, 0, "Cluster entry of cluster [%llu] of Rp [%llu] where cluster [%llu] of Rp [%llu] "
                   "was expected", static_cast<unsigned long long>(pCH->Id), static_cast<unsigned long long>(pCH->RpId),
                   static_cast<unsigned long long>(m_CluRec.Id), static_cast<unsigned long long>(m_CluRec.RpId));
        *pFailLine = __LINE__;
        return status;
    }
    // The newest version's full bitmap is what its save wrote into the
    // record: a record that names fewer sectors would let older recovery
    // points fill the ones it lost, one that names more is refused below
    // when no version carries them.
    if (*pPos == m_CluRec.JrnlPos && !m_CluRec.SectorBmp.EqualsVector(pHeaderBuf + pCH->SectorBmpOff, bmpSize)) {
        status.Set(RPS_CORRUPT, 0, "Cluster record names [%zu] sectors, its newest version others",
                   m_CluRec.SectorBmp.count());
        *pFailLine = __LINE__;
        return status;
    }
    const uint32_t dataBlockSize = pCH->DataBlockSize;
    const CJournalPosition prevPos(pCH->PrevJrnlId, pCH->PrevJrnlOffset);
    // Every save appends behind the version it names: a link that does not
    // point back would walk in a circle.
    if (prevPos.IsValid() && !(prevPos < *pPos)) {
        status.Set(RPS_CORRUPT, 0, "Cluster version at [%llu - %x] names a previous one at [%llu - %x]",
                   static_cast<unsigned long long>(pPos->Id), pPos->Offset,
                   static_cast<unsigned long long>(prevPos.Id), prevPos.Offset);
        *pFailLine = __LINE__;
        return status;
    }

    // C: the sectors this version carries; W: those still wanted from it.
    CBitmap carried;
    carried.FromVector(pHeaderBuf + pCH->LoadedBmpOff, bmpSize);
    CBitmap wanted = carried - *pFound;
    wanted &= want;

    if (wanted.any()) {
        // Unwanted data inside an entry that must be read goes to the
        // scratch block; sized before any range points into it.
        if ((carried - wanted).any() && pScratchBuf->getSize() < dataBlockSize)
            pScratchBuf->resize(dataBlockSize);
        uint8_t* pScratch = pScratchBuf->getData();

        CJournalPosition dataPos = m_pJournal->IncJrnlPos(*pPos, Len);
        const uint64_t versionBytes = static_cast<uint64_t>(carried.count()) * sectorSize;
        uint64_t walked = 0;
        size_t remaining = wanted.count();
        std::vector<CJournal::IoVec> ranges;
        uint32_t collected = 0;
        uint32_t scratchUsed = 0;
        bool holdsWanted = false;
        for (size_t bit = carried.find_first(); bit != CBitmap::npos && remaining > 0; bit = carried.find_next(bit)) {
            if (wanted.test(bit)) {
                AppendRange(&ranges, dest(bit), sectorSize);
                --remaining;
                holdsWanted = true;
            } else {
                AppendRange(&ranges, pScratch + scratchUsed, sectorSize);
                scratchUsed += sectorSize;
            }
            collected += sectorSize;
            walked += sectorSize;
            if (collected == dataBlockSize) {
                if (holdsWanted) {
                    uint32_t dataType = 0;
                    uint32_t dataLen = 0;
                    status = ReadDataEntry(dataPos, &dataType, &dataLen, ranges.data(),
                                           static_cast<uint32_t>(ranges.size()));
                    if (!status.Ok()) {
                        *pFailLine = __LINE__;
                        return status;
                    }
                    if (dataType != JE_CLUSTER_DATA || dataLen != pCH->DataBlockSize) {
                        status.Set(RPS_CORRUPT, 0, "Data entry of kind [%u] and length [%u]", dataType, dataLen);
                        *pFailLine = __LINE__;
                        return status;
                    }
                }
                // Entries without a wanted sector are stepped over unread.
                dataPos = m_pJournal->IncJrnlPos(dataPos, dataBlockSize);
                ranges.clear();
                collected = 0;
                scratchUsed = 0;
                holdsWanted = false;
            }
        }
        if (collected > 0 && holdsWanted) {
            // The walk stopped inside an entry: its tail goes to the scratch
            // block so the entry is read whole and its checksum checked.
            const uint64_t rest = std::min<uint64_t>(dataBlockSize - collected, versionBytes - walked);
            if (rest > 0)
                AppendRange(&ranges, pScratch + scratchUsed, static_cast<uint32_t>(rest));
            uint32_t dataType = 0;
            uint32_t dataLen = 0;
            status = ReadDataEntry(dataPos, &dataType, &dataLen, ranges.data(), static_cast<uint32_t>(ranges.size()));
            if (status.Ok() && dataType != JE_CLUSTER_DATA)
                status.Set(RPS_CORRUPT, 0, "Entry of kind [%u] where cluster data was expected", dataType);
            // A shorter entry would leave wanted slots without their data and
            // still read successfully: the entry must hold exactly what its
            // version's header says is there.
            if (status.Ok() && dataLen != collected + rest)
                status.Set(RPS_CORRUPT, 0, "Data entry of [%u] bytes where [%llu] were expected", dataLen,
                           static_cast<unsigned long long>(collected + rest));
            if (!status.Ok()) {
                *pFailLine = __LINE__;
                return status;
            }
        }
        *pFound |= wanted;
    }
    *pPos = prevPos;
    return status;
}

CStatus CCluster::ReadFromJournal(CDisk::CBuffer* pBuffer)
{
    CLoggerSetDisk setDisk(m_pDisk->GetId());
    CLoggerSetCluster setCluster(m_CluRec.Id);
    CStatus status;
    int failLine = 0;
    const uint64_t first = std::max(pBuffer->GetStartSector(), m_StartSector);
    const uint64_t last = std::min(pBuffer->GetEndSector(), m_EndSector);
    CBitmap want;
    do {
        if (m_DeleteFlags != 0) {
            status.Set(RPS_INVALID_STATE);
            failLine = __LINE__;
            break;
        }
        if (pBuffer->GetDisk() != m_pDisk || first > last) {
            status.Set(RPS_INVALID);
            failLine = __LINE__;
            break;
        }
        if (!KXASSERT(m_bDirty == false)) {
            status.Set(RPS_INVALID_STATE);
            failLine = __LINE__;
            break;
        }
        // The sectors this cluster holds in the buffer's range that no newer
        // recovery point supplied.
        want.resize(m_CluRec.SectorBmp.size());
        CSectorIterator it(*this, first, last);
        while (it.HasNext()) {
            const uint64_t sector = it.GetNext();
            if (!pBuffer->IsSectorValid(sector))
                want.set(sector - m_StartSector);
        }
        if (want.none())
            break;
        if (!m_CluRec.JrnlPos.IsValid()) {
            // As in LoadData: sectors named without a version to read them from.
            status.Set(RPS_CORRUPT, 0, "Cluster record holds [%zu] sectors but no journal position",
                       m_CluRec.SectorBmp.count());
            failLine = __LINE__;
            break;
        }
        status = ReadVersions(want, pBuffer, &failLine);
        if (!status.Ok())
            break;
        for (size_t bit = want.find_first(); bit != CBitmap::npos; bit = want.find_next(bit))
            pBuffer->SetSectorValid(m_StartSector + bit);
    } while (false);

    if (!status.Ok())
        RPS_LOG_FAILURE("ReadFromJournal", failLine, status, "Failed to read cluster [%llu]. DiskOffset [%llu - %x].",
                        static_cast<unsigned long long>(m_CluRec.Id),
                        static_cast<unsigned long long>(m_CluRec.JrnlPos.Id), m_CluRec.JrnlPos.Offset);
    return status;
}

CStatus CCluster::ReadVersions(const CBitmap& want, CDisk::CBuffer* pBuffer, int* pFailLine)
{
    // Each wanted sector goes to its own place in the buffer; the newest
    // version that carries a sector supplies it.
    alignas(8) uint8_t headerBuf[HEADER_BUFFER_SIZE];
    KxBuffer scratch;
    CBitmap found(want.size());
    CJournalPosition pos = m_CluRec.JrnlPos;
    auto dest = [this, pBuffer](size_t bit) { return pBuffer->GetSectorBuffer(m_StartSector + bit); };
    CStatus status;
    while (found != want) {
        if (!pos.IsValid()) {
            status.Set(RPS_CORRUPT, 0, "Cluster versions end before all sectors were found");
            *pFailLine = __LINE__;
            break;
        }
        status = LoadVersion(&pos, headerBuf, want, &found, dest, &scratch, pFailLine);
        if (!status.Ok())
            break;
    }
    return status;
}

CStatus CCluster::ReadSectors(const CBitmap& want, CDisk::CBuffer* pBuffer, bool cached)
{
    CLoggerSetDisk setDisk(m_pDisk->GetId());
    CLoggerSetCluster setCluster(m_CluRec.Id);
    CStatus status;
    int failLine = 0;
    do {
        if (m_DeleteFlags != 0) {
            status.Set(RPS_INVALID_STATE);
            failLine = __LINE__;
            break;
        }
        // Every wanted sector must be one the cluster holds and the buffer
        // covers: the caller computed them from the record, and a slip here
        // would write outside the buffer.
        const uint64_t first = std::max(pBuffer->GetStartSector(), m_StartSector);
        const uint64_t last = std::min(pBuffer->GetEndSector(), m_EndSector);
        if (pBuffer->GetDisk() != m_pDisk || first > last || want.size() != m_CluRec.SectorBmp.size() ||
            want.none() || (want - m_CluRec.SectorBmp).any() || want.find_first() < first - m_StartSector ||
            want.find_next(static_cast<size_t>(last - m_StartSector)) != CBitmap::npos) {
            status.Set(RPS_INVALID);
            failLine = __LINE__;
            break;
        }
        if (!KXASSERT(m_bDirty == false)) {
            status.Set(RPS_INVALID_STATE);
            failLine = __LINE__;
            break;
        }
        if (cached) {
            status = LoadData();
            if (!status.Ok()) {
                failLine = __LINE__;
                break;
            }
            if (!KXASSERT(m_LoadedSectorBmp == m_CluRec.SectorBmp)) {
                status.Set(RPS_INVALID_STATE);
                failLine = __LINE__;
                break;
            }
            const uint32_t sectorSize = m_pDisk->GetSectorSize();
            for (size_t bit = want.find_first(); bit != CBitmap::npos; bit = want.find_next(bit))
                std::memcpy(pBuffer->GetSectorBuffer(m_StartSector + bit), GetSectorBuffer(m_StartSector + bit),
                            sectorSize);
            break;
        }
        if (!m_CluRec.JrnlPos.IsValid()) {
            status.Set(RPS_CORRUPT, 0, "Cluster record holds [%zu] sectors but no journal position",
                       m_CluRec.SectorBmp.count());
            failLine = __LINE__;
            break;
        }
        status = ReadVersions(want, pBuffer, &failLine);
    } while (false);

    if (!status.Ok())
        RPS_LOG_FAILURE("ReadSectors", failLine, status, "Failed to read cluster [%llu]. DiskOffset [%llu - %x].",
                        static_cast<unsigned long long>(m_CluRec.Id),
                        static_cast<unsigned long long>(m_CluRec.JrnlPos.Id), m_CluRec.JrnlPos.Offset);
    return status;
}
