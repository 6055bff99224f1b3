// CCluster: one cluster of one disk as held by one recovery point. In memory
// it keeps some of its sectors in blocks of the cluster cache; in the journal
// of its recovery point's level it is a chain of versions (a header entry
// with its sector bitmaps, then data entries), each version pointing back to
// the previous one; in the metadata database one record names the newest
// version and the sectors the cluster holds. The entry format is described
// in docs/FORMAT-cluster.md.
//
// A cluster is changed by one thread at a time: the cluster cache lends it
// out exclusively for writes, merges, saves and closing, and shared for
// reads. LoadData may run under several shared holders at once; it is
// serialized by the cluster's own critical section.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "ZOZ/Platform/KxBase.h"
#include "ZOZ/Platform/KxSync.h"
#include "ZOZ/RpStore/Bitmap.h"
#include "ZOZ/RpStore/ClusterCache.h"
#include "ZOZ/RpStore/Disk.h"
#include "ZOZ/RpStore/Journal.h"
#include "ZOZ/RpStore/Logger.h"
#include "ZOZ/RpStore/Status.h"
#include "ZOZ/RpStore/VmRpStoreDb.h"

class CCluster : public boost::enable_shared_from_this<CCluster> {
public:
    // Payload of a JE_CLUSTER_HEADER entry, followed by the full sector
    // bitmap at SectorBmpOff and, when it differs, the loaded bitmap at
    // LoadedBmpOff. Big-endian on disk; HostToNetwork converts every integer
    // in place and converts back after reading.
    struct ClusterHeader {
        uint64_t Id;              // cluster number
        uint64_t RpId;
        uint8_t DiskId[16];       // ZozUUID bytes of the disk id, as that type holds them
        uint32_t BmpSize;         // bytes of one sector bitmap
        uint32_t SectorBmpOff;    // always 96
        uint32_t LoadedBmpOff;    // 96 + BmpSize, or 96 when the full bitmap serves for both
        uint32_t Reserved1;
        uint64_t PrevJrnlId;      // previous version's header entry; 0 for the first version
        uint32_t PrevJrnlOffset;
        uint32_t DataBlockSize;   // payload bytes per data entry
        uint64_t Reserved2[4];
        void HostToNetwork();
    };

    static const uint32_t HEADER_SIZE = 96;
    // Loads read a version's header entry into a buffer of this size.
    static const uint32_t HEADER_BUFFER_SIZE = 1024;
    static const uint32_t DATA_BLOCK_SIZE = CDisk::DATA_BLOCK_SIZE;
    // A save appends the header entry and at most 31 data entries.
    static const uint32_t MAX_JOURNAL_ENTRIES = 32;

    // Bits of m_DeleteFlags.
    static const uint32_t DELETE_FLAG_RECORD = 1;

    struct InitArgs {
        CClusterOwner* pRp = nullptr;        // the owning recovery point
        CJournal* pJournal = nullptr;        // the journal of its level
        CDisk* pDisk = nullptr;
        CClusterCache* pCache = nullptr;
        CClusterRecord CluRec;               // for a new cluster only Id matters
        // Where the owner's entries lie in the journal: every version of the
        // cluster lies after RangeStart (the owner's BeginRp entry) and, when
        // RangeEnd is set, before it (a committed owner's last EndRp). An
        // unset bound does not limit; loads refuse a version outside them.
        CJournalPosition RangeStart;
        CJournalPosition RangeEnd;
    };

    // The sectors set in the cluster's record bitmap, as absolute sector
    // numbers in increasing order.
    class CSectorIterator {
    public:
        explicit CSectorIterator(const CCluster& cluster);
        // Only sectors from `first` to `last`; a bound outside the cluster
        // does not limit.
        CSectorIterator(const CCluster& cluster, uint64_t first, uint64_t last);
        bool HasNext() const { return m_Bits.HasNext(); }
        uint64_t GetNext() { return m_StartSector + m_Bits.GetNext(); }

    private:
        uint64_t m_StartSector;
        CBitmap::CIterator m_Bits;
    };

    // The sectors whose data is in memory and belongs to the next save.
    class CLoadedSectorIterator {
    public:
        explicit CLoadedSectorIterator(const CCluster& cluster);
        bool HasNext() const { return m_Bits.HasNext(); }
        uint64_t GetNext() { return m_StartSector + m_Bits.GetNext(); }

    private:
        uint64_t m_StartSector;
        CBitmap::CIterator m_Bits;
    };

    CCluster();
    // Closes the cluster (its memory goes back; nothing is saved).
    ~CCluster();
    CCluster(const CCluster&) = delete;
    CCluster& operator=(const CCluster&) = delete;

    // Takes the pointers and the record; the database is the owner's. Always
    // succeeds.
    CStatus Initialize(InitArgs& args);
    // Inserts the record of a new, empty cluster into the database's
    // standing transaction; the cluster is then open and loaded.
    CStatus Create();
    // Prepares a cluster whose record was read from the database: open, not
    // loaded, no data read. RPS_CORRUPT when the record does not fit the disk
    // (another disk's id, a bitmap of another length, a cluster number
    // beyond CDisk::MAX_DISK_SIZE).
    CStatus Open();
    // Brings every sector of the record bitmap into memory, walking back
    // through the versions in the journal. Only for clusters that are not
    // dirty. On failure the memory is given back and the cluster stays not
    // loaded. The caller holds the cluster (shared is enough).
    //
    // Every version read is checked against what the record says before any
    // of its data is used: its entry lies in the owner's range and is a
    // cluster header of this disk, cluster and recovery point, the newest
    // one's full bitmap is the record's, each older one lies before the one
    // that names it, and every entry's checksums hold. Anything else, and an
    // entry the journal does not have (a missing file, an offset past a
    // file's end), is RPS_CORRUPT.
    CStatus LoadData();
    // Appends a new version of a dirty cluster (one journal append) and
    // updates its record. On failure the record keeps its old position and
    // the cluster stays dirty. The caller holds the cluster exclusively.
    CStatus SaveData();

    // A version being saved: its header with the bitmaps and its journal
    // entries, whose ranges point into the header and the cluster's memory.
    // Owned by the saver; the cluster stays held exclusively until
    // FinishSave.
    struct SVersion {
        alignas(8) uint8_t Header[HEADER_BUFFER_SIZE];
        std::vector<CJournal::Entry> Entries;
    };
    // SaveData in two steps, so that a saver can append the versions of
    // several clusters with one journal write: PrepareSave builds the
    // version of a dirty cluster (false when it is not dirty: nothing to
    // save) and changes nothing in the cluster; once the entries are
    // appended, FinishSave updates the record with the position of the
    // version's header entry (Entries[0] of the version) and makes the
    // cluster clean. On a failure of the update the record keeps its old
    // position, the cluster stays dirty and the failure is returned (logged
    // here).
    bool PrepareSave(SVersion* pVersion);
    CStatus FinishSave(const CJournalPosition& headerPos);
    // Copies every sector of the buffer that lies in the cluster into it and
    // makes the cluster dirty. RPS_INVALID_STATE once deleted, RPS_INVALID
    // when the buffer misses the cluster. Held exclusively.
    CStatus Write(CDisk::CBuffer* pBuffer);
    // Copies the cluster's sectors that lie in the buffer and are not valid
    // there yet, and marks them valid. The cluster must be loaded. Same
    // failures as Write. Held shared or exclusively.
    CStatus Read(CDisk::CBuffer* pBuffer);
    // Reads the sectors of the buffer that the cluster holds and the buffer
    // does not have valid yet straight from the journal into the buffer, and
    // marks them valid; the cluster itself is neither loaded nor given
    // memory. For an open cluster that is not dirty and used by the calling
    // thread only (one that is not in the cache). Same failures as Read and
    // LoadData; on failure the buffer's valid bits are unchanged.
    // The versions are checked as LoadData checks them.
    CStatus ReadFromJournal(CDisk::CBuffer* pBuffer);
    // Copies the sectors of `want` (bits over the cluster's sectors, each one
    // the cluster holds and the buffer covers) to their places in the buffer
    // without looking at or changing the buffer's valid bits, so that several
    // threads may fill one buffer at once with sectors of their own; the
    // caller marks them valid once all of its clusters succeeded. A cluster
    // held in the cache (cached) is loaded and copied from memory; any other
    // must be one ReadFromJournal may read, and its versions are read from
    // the journal and checked as LoadData checks them. Same failures as Read
    // and LoadData.
    CStatus ReadSectors(const CBitmap& want, CDisk::CBuffer* pBuffer, bool cached);
    // Takes every sector of the source (the same cluster of an older
    // recovery point, loaded) that this cluster does not hold. Held
    // exclusively; the source at least shared.
    CStatus Merge(const boost::shared_ptr<CCluster>& pSrcCluster);
    // Gives the memory back; saves nothing. Succeeds.
    CStatus Close();
    // Closes and deletes the record in the standing transaction; the cluster
    // then refuses writes, reads and merges.
    CStatus Delete();

    uint64_t GetId() const { return m_CluRec.Id; }
    uint64_t GetRpId() const { return m_CluRec.RpId; }
    std::string GetDiskId() const { return m_pDisk->GetId(); }
    CDisk* GetDisk() const { return m_pDisk; }
    CClusterOwner* GetRp() const { return m_pRp; }
    const CClusterRecord& GetRecord() const { return m_CluRec; }
    bool IsDirty() const { return m_bDirty; }
    bool IsOpen() const { return m_bOpen; }
    bool IsLoaded() const { return m_bLoaded.load(std::memory_order_acquire); }
    // Bytes of sector data the cluster holds: set bits of the record bitmap
    // times the sector size.
    uint32_t GetSize() const;
    // Bytes of earlier saved data that the next save supersedes.
    uint32_t GetObsoleteDataSize() const;
    uint64_t GetStartSector() const { return m_StartSector; }
    uint64_t GetEndSector() const { return m_EndSector; }
    const CBitmap& GetLoadedSectorBmp() const { return m_LoadedSectorBmp; }

    bool IsSectorLoaded(uint64_t sector) const { return m_SectorIdx[sector - m_StartSector] != -1; }
    void SetSectorLoaded(uint64_t sector) { m_LoadedSectorBmp.set(sector - m_StartSector); }
    bool IsSectorValid(uint64_t sector) const { return m_CluRec.SectorBmp.test(sector - m_StartSector); }
    void SetSectorValid(uint64_t sector) { m_CluRec.SectorBmp.set(sector - m_StartSector); }

    // Grows the blocks to hold at least `bytes`, accounting the new blocks
    // with the cache first (which may wait while the cache is full).
    // RPS_NO_MEMORY when the heap is exhausted (nothing added then).
    CStatus AllocBufs(uint32_t bytes);
    // Gives every block back to the cache; no sector has memory afterwards.
    void FreeBufs();
    // The memory of the sector's slot; the sector must have one.
    uint8_t* GetSectorBuffer(uint64_t sector) const;
    void SetSectorBufferIndex(uint64_t sector, int16_t slot) { m_SectorIdx[sector - m_StartSector] = slot; }
    // Blocks held (tests and statistics).
    size_t GetBlockCount() const { return m_vBufs.size(); }

private:
    uint8_t* GetSlotBuffer(uint32_t slot) const;
    // Gives sector `sector` the next slot `slot` and copies its data in.
    CStatus AddSector(uint64_t sector, uint32_t slot, const uint8_t* pData);
    // Takes from the version at *pPos the sectors of `want` that are not in
    // *pFound yet, each into dest(bit), adds them to *pFound and moves *pPos
    // to the previous version. Unwanted data of an entry read goes to
    // *pScratch. The version is checked first, as LoadData says; a version
    // that is not what the record says is RPS_CORRUPT and nothing of it is
    // taken.
    // Reads a data entry of a version being loaded: one that lies behind the
    // owner's range, that the journal does not have or that is longer than
    // the ranges is RPS_CORRUPT.
    CStatus ReadDataEntry(const CJournalPosition& pos, uint32_t* pType, uint32_t* pLen, CJournal::IoVec* ranges,
                          uint32_t count);
    // The walk of ReadFromJournal and ReadSectors: every sector of `want`
    // from the newest version that carries it into the buffer.
    CStatus ReadVersions(const CBitmap& want, CDisk::CBuffer* pBuffer, int* pFailLine);
    template <typename Dest>
    CStatus LoadVersion(CJournalPosition* pPos, uint8_t* pHeaderBuf, const CBitmap& want, CBitmap* pFound,
                        const Dest& dest, KxBuffer* pScratch, int* pFailLine);

    CLogger* m_pLogger;
    std::vector<uint8_t*> m_vBufs;
    std::vector<int16_t> m_SectorIdx;
    CBitmap m_LoadedSectorBmp;
    KxBuffer m_ScratchBuf;  // guarded by m_csLoad
    // Serializes LoadData between shared holders. Taken only while the
    // cluster is held, never under the cache's m_Monitor; the journal's locks
    // are taken inside it.
    KxCriticalSection m_csLoad;
    CClusterCache* m_pCache = nullptr;
    CJournal* m_pJournal = nullptr;
    CClusterOwner* m_pRp = nullptr;
    CDisk* m_pDisk = nullptr;
    CVmRpStoreDb* m_pDb = nullptr;
    CClusterRecord m_CluRec;
    bool m_bDirty = false;
    bool m_bOpen = false;
    // Read before taking the cluster's lock by concurrent shared holders.
    std::atomic<bool> m_bLoaded{false};
    uint32_t m_DeleteFlags = 0;
    uint64_t m_StartSector = 0;
    uint64_t m_EndSector = 0;
    CBitmap m_PrevSectorBmp;
    CJournalPosition m_RangeStart;  // see InitArgs
    CJournalPosition m_RangeEnd;
};

static_assert(sizeof(CCluster::ClusterHeader) == 96, "cluster header is 96 bytes");
