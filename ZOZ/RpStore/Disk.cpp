/*
 * Checks and stores the identity and geometry of a disk, tracks which sectors of a caller's memory
 * hold valid data, and marks the extents that byte ranges touch. Initialize must come first, as it
 * sets the record and the database pointer; then Create checks and inserts a new record, or Open
 * checks one that was read back. CBuffer maps absolute sector numbers to memory and bitmap
 * positions, and its iterator turns runs of valid bits back into sectors and pointers.
 * CExtentBitmap grows as higher extents are added.
 */
#include "ZOZ/RpStore/Disk.h"

#include "ZOZ/Platform/KxBase.h"
#include "ZOZ/Platform/LmCrc64.h"

// ---- CDisk -----------------------------------------------------------------

CDisk::CDisk() : m_pLogger(CLogger::Get()) {}

CDisk::~CDisk() = default;

CStatus CDisk::Initialize(InitArgs& args)
{
    m_pStore = args.pStore;
    m_pDb = args.pDb;
    m_CacheBlockSize = args.CacheBlockSize;
    m_DiskRec = args.DiskRec;
    // Only ASCII letters change. This must precede the hash, so that ids differing only in case,
    // such as "ab1" and "AB1", get the same one.
    for (char& c : m_DiskRec.Id) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    m_IdHash = GetIdHash(m_DiskRec.Id);
    return CStatus();
}

// The string is hashed as given, without folding case; to match a disk's stored hash, pass the id
// in upper case.
uint64_t CDisk::GetIdHash(const std::string& id)
{
    CLmCRC64 crc;
    crc.UpdateCRC64(id.data(), id.size());
    return crc.GetCRC64();
}

// The order of the tests matters: the sector size is known to be non-zero before anything is
// divided by it. A multiple of 8 sectors makes a cluster's sector bitmap fill whole bytes.
CStatus CDisk::CheckGeometry(uint32_t sectorSize, uint32_t clusterSize, uint32_t blockSize)
{
    // The power-of-two test clears the lowest set bit: 512 & 511 is 0, while 768 & 767 leaves 512.
    // With 512-byte sectors the sector count is the tighter limit (3712 sectors are 1900544
    // bytes); with 4096-byte sectors it is the cluster size (2031616 bytes, 496 sectors).
    CStatus status;
    // Sectors are placed in cache blocks by slot and in data entries whole,
    // so both sizes must be multiples of a power-of-two sector size.
    if (sectorSize == 0 || (sectorSize & (sectorSize - 1)) != 0 || sectorSize > DATA_BLOCK_SIZE)
        status.Set(RPS_INVALID, 0, "Sector size [%u] is not a power of two up to %u", sectorSize, DATA_BLOCK_SIZE);
    else if (clusterSize == 0 || clusterSize % sectorSize != 0)
        status.Set(RPS_INVALID, 0, "Cluster size [%u] is not a multiple of the sector size [%u]", clusterSize, sectorSize);
    else if ((clusterSize / sectorSize) % 8 != 0 || clusterSize / sectorSize > MAX_SECTORS_PER_CLUSTER)
        status.Set(RPS_INVALID, 0, "Sectors per cluster [%u] is not a multiple of 8 up to %u", clusterSize / sectorSize,
                   MAX_SECTORS_PER_CLUSTER);
    else if (clusterSize > MAX_CLUSTER_SIZE)
        status.Set(RPS_INVALID, 0, "Cluster size [%u] is above %u", clusterSize, MAX_CLUSTER_SIZE);
    else if (blockSize != 0 && blockSize % sectorSize != 0)
        status.Set(RPS_INVALID, 0, "Cache block size [%u] is not a multiple of the sector size [%u]", blockSize,
                   sectorSize);
    return status;
}

// A record that fails its checks gives `badCode`: RPS_INVALID for values a
// caller chose, RPS_CORRUPT for a record read back from the database, which a
// damaged file may hold with any values.
CStatus CDisk::CheckRecord(uint32_t badCode, int* pFailLine)
{
    // The fail line is written only on failure, so the caller's log entry points at the check that
    // failed.
    CStatus status;
    if (m_DiskRec.Id.empty()) {
        status.Set(badCode, 0, "Empty disk id");
        *pFailLine = __LINE__;
        return status;
    }
    status = CheckGeometry(m_DiskRec.SectorSize, m_DiskRec.ClusterSize, m_CacheBlockSize);
    if (!status.Ok()) {
        // CheckGeometry reports RPS_INVALID. For Create that code already fits and its detailed
        // message is kept; for Open the status is replaced by RPS_CORRUPT with the disk's id and
        // sizes.
        if (status.GetCode() != badCode)
            status.Set(badCode, 0, "Disk [%s]: sector size [%u], cluster size [%u]", m_DiskRec.Id.c_str(),
                       m_DiskRec.SectorSize, m_DiskRec.ClusterSize);
        *pFailLine = __LINE__;
    }
    return status;
}

CStatus CDisk::Create()
{
    int failLine = 0;
    // Checking first keeps a record with unusable geometry from reaching the database.
    CStatus status = CheckRecord(RPS_INVALID, &failLine);
    if (status.Ok()) {
        m_DiskRec.Flags = 0;
        // Joins the database's standing transaction; no bracket of its own.
        status = m_pDb->Insert(&m_DiskRec);
        if (!status.Ok())
            failLine = __LINE__;
    }
    if (!status.Ok())
        RPS_LOG_FAILURE("Create", failLine, status, "Failed to create disk [%s].", m_DiskRec.Id.c_str());
    return status;
}

// Reads nothing from the database: it judges the record that Initialize copied.
CStatus CDisk::Open()
{
    int failLine = 0;
    CStatus status = CheckRecord(RPS_CORRUPT, &failLine);
    if (!status.Ok())
        RPS_LOG_FAILURE("Open", failLine, status, "Failed to open disk [%s].", m_DiskRec.Id.c_str());
    return status;
}

CStatus CDisk::Close()
{
    return CStatus();
}

CStatus CDisk::Delete()
{
    // The geometry is not checked here, so a record that Open refuses can still be deleted.
    CStatus status = m_pDb->Delete(&m_DiskRec);
    if (!status.Ok())
        RPS_LOG_FAILURE("Delete", __LINE__, status, "Failed to delete disk [%s].", m_DiskRec.Id.c_str());
    return status;
}

// ---- CDisk::CBuffer --------------------------------------------------------

void CDisk::CBuffer::Init(CDisk* pDisk, uint64_t DiskOffset, uint8_t* pMemory, uint32_t Size, bool valid)
{
    const uint32_t sectorSize = pDisk->GetSectorSize();
    if (!((Size % pDisk->GetSectorSize()) == 0))
        kxassert("(Size % pDisk->GetSectorSize()) == 0", "ZOZ/RpStore/Disk", __PRETTY_FUNCTION__, __LINE__);
    if (!((DiskOffset % pDisk->GetSectorSize()) == 0))
        kxassert("(DiskOffset % pDisk->GetSectorSize()) == 0", "ZOZ/RpStore/Disk", __PRETTY_FUNCTION__, __LINE__);
    m_pDisk = pDisk;
    m_pData = pMemory;
    m_Size = Size;
    m_StartSector = DiskOffset / sectorSize;
    // The end sector is inclusive. With 512-byte sectors, offset 4096 and size 8192 give sectors 8
    // to 23, 16 in all.
    m_EndSector = (DiskOffset + Size) / sectorSize - 1;
    const size_t sectors = static_cast<size_t>(m_EndSector - m_StartSector + 1);
    // A buffer initialized again with the same sector count keeps its bitmap's size; old bits do
    // not matter, as all are set or cleared next.
    if (m_ValidBmp.size() != sectors)
        m_ValidBmp.resize(sectors);
    if (valid)
        m_ValidBmp.set();
    else
        m_ValidBmp.reset();
}

void CDisk::CBuffer::InitRead(CDisk* pDisk, uint64_t DiskOffset, void* pMemory, uint32_t Size)
{
    Init(pDisk, DiskOffset, static_cast<uint8_t*>(pMemory), Size, false);
}

void CDisk::CBuffer::InitWrite(CDisk* pDisk, uint64_t DiskOffset, const void* pMemory, uint32_t Size)
{
    // A write buffer's memory is only ever read from.
    Init(pDisk, DiskOffset, static_cast<uint8_t*>(const_cast<void*>(pMemory)), Size, true);
}

uint8_t* CDisk::CBuffer::GetSectorBuffer(uint64_t sector) const
{
    if (sector < m_StartSector || sector > m_EndSector)
        return nullptr;
    // With start sector 8 and 512-byte sectors, sector 10 lies 1024 bytes in. For a write buffer
    // the caller must only read through this pointer, since InitWrite cast away const.
    return m_pData + (sector - m_StartSector) * m_pDisk->GetSectorSize();
}

void CDisk::CBuffer::SetSectorValid(uint64_t sector)
{
    if (sector < m_StartSector || sector > m_EndSector)
        return;
    m_ValidBmp.set(static_cast<size_t>(sector - m_StartSector));
}

bool CDisk::CBuffer::IsSectorValid(uint64_t sector) const
{
    // The bounds test comes first because the subtraction below would wrap for a sector before the
    // buffer.
    if (sector < m_StartSector || sector > m_EndSector)
        return false;
    return m_ValidBmp.test(static_cast<size_t>(sector - m_StartSector));
}

CDisk::CBuffer::CSectorRangeIterator::CSectorRangeIterator(const CBuffer& buffer, uint64_t from)
    : m_Buffer(buffer),
      m_Ranges(buffer.m_ValidBmp,
               from <= buffer.m_StartSector ? 0u
               : from > buffer.m_EndSector  ? static_cast<uint32_t>(buffer.m_ValidBmp.size())
                                            : static_cast<uint32_t>(from - buffer.m_StartSector))
{
}

const CDisk::SectorRange& CDisk::CBuffer::CSectorRangeIterator::GetNext()
{
    // The run is a first bit and a length. In a buffer starting at sector 8, the run (2, 3)
    // becomes sectors 10 to 12.
    const std::pair<uint32_t, uint32_t>& run = m_Ranges.GetNext();
    m_Range.StartSector = m_Buffer.m_StartSector + run.first;
    m_Range.Count = run.second;
    m_Range.pData = m_Buffer.GetSectorBuffer(m_Range.StartSector);
    return m_Range;
}

// ---- CExtentBitmap ---------------------------------------------------------

CExtentBitmap::CExtentBitmap(CDisk* disk, uint32_t extentSize) : m_pDisk(disk), m_ExtentSize(extentSize)
{
    KXASSERT(m_ExtentSize >= m_pDisk->GetSectorSize());
}

// Marks every extent the range touches, even partly. On false nothing was marked or resized,
// because both limits are tested before the bitmap changes.
bool CExtentBitmap::AddOffset(uint64_t offset, uint32_t length)
{
    if (!KXASSERT(length != 0))
        return true;
    // The last byte, then its extent; a range that wraps around ends beyond
    // every extent.
    const uint64_t lastByte = offset + (length - 1);
    if (lastByte < offset)
        return false;
    const uint64_t last = lastByte / m_ExtentSize;
    // Testing the limit before resizing keeps a wild offset from demanding a huge bitmap.
    if (last >= MAX_EXTENTS)
        return false;
    // Rounds up to the next multiple of 8 above last: 7 gives 8 bits, 8 gives 16. Added bits start
    // clear.
    if (last >= size())
        resize(static_cast<size_t>((last + 8) & ~7ull), false);
    // With 65536-byte extents, offset 60000 and length 10000 end at byte 69999, so extents 0 and 1
    // are set.
    for (uint64_t extent = offset / m_ExtentSize; extent <= last; ++extent)
        set(static_cast<size_t>(extent));
    return true;
}
