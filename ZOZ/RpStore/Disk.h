// Disks of a VM store: identity, geometry and the conversions between byte
// offsets, sectors and clusters; CDisk::CBuffer, a caller's sector-aligned
// memory of one read or write with a valid bit per sector.
#pragma once

#include <cstdint>
#include <string>

#include "ZOZ/RpStore/Bitmap.h"
#include "ZOZ/RpStore/ExtentBitmap.h"
#include "ZOZ/RpStore/Logger.h"
#include "ZOZ/RpStore/Status.h"
#include "ZOZ/RpStore/VmRpStoreDb.h"

class CVmRpStore;

// One replicated disk of a VM. It does not change after Initialize, so any
// number of threads may use its geometry and hash.
class CDisk {
public:
    // Geometry limits that the cluster entry format imposes: a cluster's data
    // travels in data entries of DATA_BLOCK_SIZE bytes, at most
    // MAX_DATA_ENTRIES of them per version, and its two sector bitmaps must
    // fit the header buffer loads read it into.
    static const uint32_t DATA_BLOCK_SIZE = 65536;
    static const uint32_t MAX_DATA_ENTRIES = 31;
    static const uint32_t MAX_SECTORS_PER_CLUSTER = 3712;
    static const uint32_t MAX_CLUSTER_SIZE = MAX_DATA_ENTRIES * DATA_BLOCK_SIZE;
    // Disks end before this byte (1 PiB, sixteen times the largest virtual
    // disk formats allow): writes reaching past it are refused, and a
    // cluster record beyond it is damage, never data. Keeps every byte,
    // sector and extent number of a cluster far from overflowing.
    static const uint64_t MAX_DISK_SIZE = 1ull << 50;

    struct InitArgs {
        CVmRpStore* pStore = nullptr;  // the owning VM store (not owned)
        CVmRpStoreDb* pDb = nullptr;   // that store's metadata database (not owned)
        // Bytes per memory block of the cluster cache that will hold the
        // disk's clusters; the sector size must divide it. 0: not checked.
        uint32_t CacheBlockSize = 0;
        CDiskRecord DiskRec;  // Id, SectorSize, ClusterSize
    };

    // One run of consecutive valid sectors of a buffer.
    struct SectorRange {
        uint64_t StartSector = 0;
        uint32_t Count = 0;
        uint8_t* pData = nullptr;  // the run's first byte in the buffer's memory
    };

    // A caller's memory for one read or write; made on the stack of the
    // operation and owning nothing. Bit i of the valid bitmap stands for
    // sector GetStartSector() + i. Used by one thread at a time.
    class CBuffer {
    public:
        CBuffer() = default;

        // A read buffer: no sector valid yet. Offset and size are multiples of
        // the sector size; size is not 0.
        void InitRead(CDisk* pDisk, uint64_t DiskOffset, void* pMemory, uint32_t Size);
        // A write buffer: every sector valid. The memory is only read.
        void InitWrite(CDisk* pDisk, uint64_t DiskOffset, const void* pMemory, uint32_t Size);

        CDisk* GetDisk() const { return m_pDisk; }
        uint64_t GetStartSector() const { return m_StartSector; }
        uint64_t GetEndSector() const { return m_EndSector; }
        uint32_t GetSectorCount() const { return static_cast<uint32_t>(m_EndSector - m_StartSector + 1); }
        uint32_t GetSize() const { return m_Size; }
        // The sector's bytes in the buffer, or null outside the buffer.
        uint8_t* GetSectorBuffer(uint64_t sector) const;
        void SetSectorValid(uint64_t sector);
        // False outside the buffer.
        bool IsSectorValid(uint64_t sector) const;
        // True when every sector is valid (a read is complete).
        bool IsFull() const { return m_ValidBmp.all(); }
        const CBitmap& GetValidBitmap() const { return m_ValidBmp; }

        // The runs of consecutive valid sectors from a sector on, in
        // increasing order.
        class CSectorRangeIterator {
        public:
            // From sector `from` (the whole buffer when it lies at or before
            // the buffer's first sector).
            CSectorRangeIterator(const CBuffer& buffer, uint64_t from);

            bool HasNext() const { return m_Ranges.HasNext(); }
            // Valid until the next call. Only after HasNext().
            const SectorRange& GetNext();

        private:
            const CBuffer& m_Buffer;
            CBitmap::CRangeIterator m_Ranges;
            SectorRange m_Range;
        };

    private:
        void Init(CDisk* pDisk, uint64_t DiskOffset, uint8_t* pMemory, uint32_t Size, bool valid);

        CDisk* m_pDisk = nullptr;
        uint8_t* m_pData = nullptr;
        uint32_t m_Size = 0;
        uint64_t m_StartSector = 0;
        uint64_t m_EndSector = 0;
        CBitmap m_ValidBmp;
    };

    CDisk();
    virtual ~CDisk();
    CDisk(const CDisk&) = delete;
    CDisk& operator=(const CDisk&) = delete;

    // Takes the store and its database, copies the record with the id in
    // upper case and computes the id hash. Always succeeds.
    CStatus Initialize(InitArgs& args);
    // Checks the geometry and inserts the record (Flags 0) into the
    // database's standing transaction. RPS_INVALID for a geometry clusters
    // cannot hold (see CheckGeometry), else the database's status.
    CStatus Create();
    // Checks the record of a disk read back from the database; RPS_INVALID
    // for a geometry clusters cannot hold.
    CStatus Open();
    // Nothing to do; succeeds.
    CStatus Close();
    // Deletes the record in the database's standing transaction.
    CStatus Delete();

    // Success when clusters of this geometry fit the cluster entry format
    // and the cache's blocks (blockSize 0: not checked): the sector size is a
    // power of two no larger than a data entry and divides the block size,
    // the cluster size is a multiple of it, the sectors per cluster are a
    // multiple of 8 and at most MAX_SECTORS_PER_CLUSTER, and the cluster
    // size is at most MAX_CLUSTER_SIZE. RPS_INVALID otherwise.
    static CStatus CheckGeometry(uint32_t sectorSize, uint32_t clusterSize, uint32_t blockSize);

    const std::string& GetId() const { return m_DiskRec.Id; }
    const CDiskRecord& GetRecord() const { return m_DiskRec; }
    CVmRpStore* GetStore() const { return m_pStore; }
    CVmRpStoreDb* GetDb() const { return m_pDb; }
    uint32_t GetSectorSize() const { return m_DiskRec.SectorSize; }
    uint32_t GetClusterSize() const { return m_DiskRec.ClusterSize; }
    uint32_t GetSectorsPerCluster() const { return m_DiskRec.ClusterSize / m_DiskRec.SectorSize; }
    uint64_t SectorToCluster(uint64_t sector) const { return sector / GetSectorsPerCluster(); }
    // The cluster's first sector.
    uint64_t ClusterToSector(uint64_t cluster) const { return cluster * m_DiskRec.ClusterSize / m_DiskRec.SectorSize; }
    // The cluster's first byte.
    uint64_t ClusterToOffset(uint64_t cluster) const { return cluster * m_DiskRec.ClusterSize; }
    // Whether the cluster ends within MAX_DISK_SIZE; a cluster number from a
    // record or an entry is checked with it before any arithmetic on it.
    bool IsClusterInRange(uint64_t cluster) const { return cluster < MAX_DISK_SIZE / m_DiskRec.ClusterSize; }
    uint64_t GetIdHash() const { return m_IdHash; }
    // CRC-64 of the string's bytes (no terminating zero).
    static uint64_t GetIdHash(const std::string& id);

private:
    // Checks the id and geometry of the record; a failure has the code `badCode`.
    CStatus CheckRecord(uint32_t badCode, int* pFailLine);

    CVmRpStore* m_pStore = nullptr;
    CLogger* m_pLogger;
    CDiskRecord m_DiskRec;
    CVmRpStoreDb* m_pDb = nullptr;
    uint64_t m_IdHash = 0;
    uint32_t m_CacheBlockSize = 0;
};

static_assert(CClusterRecord::MAX_BITMAP_BYTES * 8 == CDisk::MAX_SECTORS_PER_CLUSTER,
              "a cluster record holds the sector bitmap of the largest cluster");
