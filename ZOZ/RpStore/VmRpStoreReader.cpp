// Change readers: reader registration with the VM store, change bitmaps,
// extent data, the parallel change stream with its read-ahead pool, and the
// VM store's side of the sequential stream.

#include "ZOZ/RpStore/VmRpStoreReader.h"

#include <cctype>
#include <cinttypes>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <vector>

#include <boost/make_shared.hpp>

#include "ZOZ/Platform/KxClock.h"
#include "ZOZ/Platform/KxThread.h"
#include "ZOZ/RpStore/ExtentBitmap.h"
#include "ZOZ/RpStore/StreamingThread.h"

namespace {

// Works on a copy, byte by byte, so the caller's string stays as it is. The cast to unsigned char
// is needed because toupper is undefined for negative values, which a plain char above 127 may
// have. Both getExtentData overloads pass disk ids through here before a lookup, so "disk-a1" is
// looked up as "DISK-A1".
std::string UpperCase(const std::string& text)
{
    std::string upper(text);
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
}

}  // namespace

// ---------------------------------------------------------------------------
// The VM store's side: registration, change bitmaps, sequential streaming

CStatus CVmRpStore::OpenReader()
{
    KxMonitorLock lock(m_Monitor);
    for (;;) {
        // Checked again after every wait: the store may have been closed
        // meanwhile.
        if (!m_bOpen.load()) {
            CStatus status(RPS_NOT_OPEN);
            RPS_LOG_FAILURE("OpenReader", __LINE__, status, "Cannot register a change reader.");
            return status;
        }
        if (m_Busy == 0)
            break;
        // A running merge stops at its next RP; snap-list updates, deletions
        // and prunes finish. The last of them broadcasts the monitor.
        if (m_bMergeRunning)
            m_bStopRequested.store(1);
        m_Monitor.wait();
    }
    // Raised under the same hold of the monitor that saw m_bOpen set and m_Busy at zero. Releasing
    // the monitor between the test and the increment would let other work start before the reader
    // is counted.
    ++m_Readers;
    return CStatus();
}

// Undoes one successful OpenReader. When the count is already zero the call returns before the
// decrement, so an unpaired call cannot push it below zero. ScheduleMerge is called with the
// monitor still held, and only by the reader that brings the count to zero.
CStatus CVmRpStore::CloseReader()
{
    KxMonitorLock lock(m_Monitor);
    if (!KXASSERT(m_Readers > 0))
        return CStatus(RPS_INVALID_STATE);
    if (--m_Readers == 0) {
        // Close, Delete and maintenance calls wait for the last reader; a
        // merge that came due meanwhile may start now.
        m_Monitor.broadcast();
        ScheduleMerge();
    }
    return CStatus();
}

// Collects the changes of both ends of the range and of the RPs between them by walking the chain
// from the newer end back to the older. The same pBitmap is handed to each RP on the way, so their
// changes add up in it. The two numbers may come in either order, and a lower one of 0 stands for
// the oldest RP. After a failure midway the bitmap may already hold part of the range.
CStatus CVmRpStore::GetChangeBitmap(uint64_t seqNum1, uint64_t seqNum2, CExtentBitmap* pBitmap)
{
    CLoggerSetVmRpStore vmContext(m_Id);
    uint64_t high = seqNum1 > seqNum2 ? seqNum1 : seqNum2;
    uint64_t low = seqNum1 > seqNum2 ? seqNum2 : seqNum1;

    CStatus status;
    // Steps leave the do block with break and record their line here, so a failure is logged once,
    // at the end, with the line where it arose.
    int failLine = 0;
    do {
        if (pBitmap == nullptr) {
            status.Set(RPS_INVALID);
            failLine = __LINE__;
            break;
        }
        if (low == 0) {
            boost::shared_ptr<CRecoveryPoint> pOldest = GetOldestRp();
            if (!pOldest) {
                status.Set(RPS_NOT_FOUND, 0, "The store has no RP");
                failLine = __LINE__;
                break;
            }
            low = pOldest->GetSeqNum();
        }
        // The newer end must name an RP exactly. The older end need not, because the walk below
        // stops by comparing numbers.
        boost::shared_ptr<CRecoveryPoint> pRp = GetRp(high);
        if (!pRp) {
            status.Set(RPS_NOT_FOUND, 0, "No RP with SeqNum [%" PRIu64 "]", high);
            failLine = __LINE__;
            break;
        }
        // The reader registration keeps merges and deletions away, so the
        // RPs walked stay in the chain between the steps.
        while (pRp->GetSeqNum() >= low) {
            KXASSERT(pRp->IsOpen() && !pRp->IsDeleted());
            status = pRp->GetChangeBitmap(pBitmap);
            if (!status.Ok()) {
                failLine = __LINE__;
                break;
            }
            // An exact hit on the low end stops the walk after that RP's own changes are added, so
            // the low end is inclusive. For a bound between two RPs the next test decides: with
            // RPs 10, 20 and 30, each recording its predecessor's number, and a range of 15 to 30,
            // the walk takes 30, goes on to 20 because 20 is not below 15, and stops there because
            // 10 is.
            if (pRp->GetSeqNum() == low)
                break;
            // No RP before this one can hold a sequence number of the range;
            // after pruning the bound may lie inside the oldest RP.
            if (pRp->GetPrevSeqNum() < low)
                break;
            const uint64_t seqNum = pRp->GetSeqNum();
            pRp = GetPrevRp(pRp);
            if (!pRp) {
                status.Set(RPS_NOT_FOUND, 0, "The chain ends before SeqNum [%" PRIu64 "]", low);
                failLine = __LINE__;
                break;
            }
            // As in Read: the walk only goes back.
            if (!(pRp->GetSeqNum() < seqNum)) {
                status.Set(RPS_CORRUPT, 0, "Rp [%" PRIu64 "] comes before Rp [%" PRIu64 "] in the chain",
                           pRp->GetSeqNum(), seqNum);
                failLine = __LINE__;
                break;
            }
        }
    } while (false);

    if (!status.Ok())
        RPS_LOG_FAILURE("GetChangeBitmap", failLine, status, "Failed to get change bitmap.");
    return status;
}

// Sends the changes through one CStreamingThread, RP by RP from low to high, both ends included.
// The same part of a disk can therefore reach the sink more than once, and the sink has to apply
// the writes in the order they arrive. The arguments may come in either order, and a lower one of
// 0 is replaced by the oldest RP's number.
CStatus CVmRpStore::StreamChangesSequential(uint64_t seqNum1, uint64_t seqNum2, StreamIface* pStream)
{
    CLoggerSetVmRpStore vmContext(m_Id);
    CStreamingThread streamer(this, pStream);
    uint64_t high = seqNum1 > seqNum2 ? seqNum1 : seqNum2;
    uint64_t low = seqNum1 > seqNum2 ? seqNum2 : seqNum1;

    CStatus status;
    int failLine = 0;
    do {
        // Unlike the parallel stream, a non-zero low end must name an RP,
        // whose own changes are then included.
        boost::shared_ptr<CRecoveryPoint> pLowRp;
        if (low != 0) {
            pLowRp = GetRp(low);
        } else {
            pLowRp = GetOldestRp();
            if (pLowRp)
                low = pLowRp->GetSeqNum();
        }
        if (!pLowRp) {
            status.Set(RPS_NOT_FOUND, 0, "No RP with SeqNum [%" PRIu64 "]", low);
            failLine = __LINE__;
            break;
        }
        // Looked up before the streamer starts, so an unknown high end fails before any change is
        // streamed. The loop itself is bounded by the number and does not use this pointer.
        boost::shared_ptr<CRecoveryPoint> pHighRp = GetRp(high);
        if (!pHighRp) {
            status.Set(RPS_NOT_FOUND, 0, "No RP with SeqNum [%" PRIu64 "]", high);
            failLine = __LINE__;
            break;
        }
        KXASSERT(pLowRp->IsCommitted() == true);
        KXASSERT(pHighRp->IsCommitted() == true);

        status = streamer.Start();
        if (!status.Ok()) {
            failLine = __LINE__;
            break;
        }
        // Chain order, oldest first: a higher level's older RPs come before
        // the lower levels' newer ones, so later versions reach the sink
        // after earlier ones.
        for (boost::shared_ptr<CRecoveryPoint> pRp = pLowRp; pRp && pRp->GetSeqNum() <= high;
             pRp = GetNextRp(pRp)) {
            status = pRp->StreamChangesSequential(&streamer);
            if (!status.Ok())
                break;
        }
        if (!status.Ok()) {
            failLine = __LINE__;
            break;
        }
        // The outcome of the stream is taken from here: a failure that Wait reports still fails
        // the call even though the loop over the RPs went through. Wait is skipped when an earlier
        // step has failed.
        status = streamer.Wait();
        if (!status.Ok())
            failLine = __LINE__;
    } while (false);
    // Reached on every path, including those where Start failed or was not called. Its status is
    // kept apart so that it cannot replace the one to be returned.
    CStatus stopped = streamer.Stop();  // result ignored: Stop always succeeds

    if (!status.Ok())
        RPS_LOG_FAILURE("StreamChangesSequential", failLine, status,
                        "Failed to stream changes. LowSeqNum [%" PRIu64 "], HighSeqNum [%" PRIu64 "],", low, high);
    return status;
}

// ---------------------------------------------------------------------------
// Records

CVmRpStore::Block::Block(uint64_t offset, uint32_t length, const void* pSource) : Offset(offset), Length(length)
{
    // The block owns its bytes, so the source may be reused as soon as the constructor returns;
    // getExtentData relies on this when it fills blocks from m_Buffer. With a null source the
    // buffer just gets its size, ready to be read into. The test also keeps a null pointer away
    // from memcpy, which does not allow one even for zero bytes.
    Buffer.resize(length);
    if (pSource != nullptr && length != 0)
        std::memcpy(Buffer.getData(), pSource, length);
}

// ---------------------------------------------------------------------------
// The reader

CVmRpStore::CReader::CReader(boost::shared_ptr<CVmRpStore> pStore) : m_pLogger(CLogger::Get()), m_pStore(pStore)
{
    // A reader may be built without a store. The public methods then answer RPS_NOT_OPEN before
    // they touch the pointer.
    if (!m_pStore)
        return;
    CLoggerSetLogContext logContext;
    CLoggerSetRpStore storeContext(m_pStore->GetRpStoreId());
    CLoggerSetVmRpStore vmContext(m_pStore->GetId());
    CStatus status = m_pStore->OpenReader();
    // A constructor has no status to return, so the outcome is kept here and tells the destructor
    // whether there is a registration to give back.
    m_bCounted = status.Ok();
}

// Gives back the registration only if the constructor obtained one; otherwise it would take away
// another reader's count. The shared pointer in m_pStore keeps the store alive until CloseReader
// has returned.
CVmRpStore::CReader::~CReader()
{
    if (!m_bCounted)
        return;
    CLoggerSetLogContext logContext;
    CLoggerSetRpStore storeContext(m_pStore->GetRpStoreId());
    CLoggerSetVmRpStore vmContext(m_pStore->GetId());
    CStatus status = m_pStore->CloseReader();  // result ignored: it fails only on a broken count, reported there
}

// Tests the size against all disks of the store, even when the request concerns one of them. With
// 512-byte sectors 4096 passes, while 1000 leaves a remainder of 488 and is refused. Callers rely
// on a positive result here before they cast the size to an unsigned type or divide by it.
CStatus CVmRpStore::CReader::CheckExtentSize(int extentSize)
{
    CStatus status;
    if (extentSize <= 0) {
        status.Set(RPS_INVALID, 0, "Extent size [%d] is not positive", extentSize);
        return status;
    }
    for (CDisk* pDisk : m_pStore->GetDisks()) {
        if (static_cast<uint32_t>(extentSize) % pDisk->GetSectorSize() != 0) {
            status.Set(RPS_INVALID, 0, "Extent size [%d] is not a multiple of the sector size [%u] of Disk [%s]",
                       extentSize, pDisk->GetSectorSize(), pDisk->GetId().c_str());
            return status;
        }
    }
    return status;
}

CLmError CVmRpStore::CReader::getRPList(std::list<RP>* pList)
{
    CLoggerSetLogContext logContext;
    if (!m_pStore)
        return ConvertToLmError(CStatus(RPS_NOT_OPEN)).Push(TZ_HERE);
    CLoggerSetRpStore storeContext(m_pStore->GetRpStoreId());
    CLoggerSetVmRpStore vmContext(m_pStore->GetId());
    CStatus status = m_pStore->GetRpList(pList);
    if (!status.Ok())
        return ConvertToLmError(status).Push(TZ_HERE);
    return CLmError::Success();
}

// Appends one bitmap per disk, in the order of GetDisks, including disks on which nothing changed.
// Existing entries of the list are kept, and when a later disk fails, the bitmaps already appended
// for earlier disks stay in it.
CLmError CVmRpStore::CReader::getChangeBitmaps(uint64_t startSeq, uint64_t endSeq, int extentSize,
                                               std::list<boost::shared_ptr<Bitmap>>* pBitmaps)
{
    CLoggerSetLogContext logContext;
    if (!m_pStore)
        return ConvertToLmError(CStatus(RPS_NOT_OPEN)).Push(TZ_HERE);
    CLoggerSetRpStore storeContext(m_pStore->GetRpStoreId());
    CLoggerSetVmRpStore vmContext(m_pStore->GetId());
    RPS_LOG(2, "getChangeBitmaps", "StartSeq [%" PRIu64 "], EndSeq [%" PRIu64 "], ExtSize [%d]", startSeq, endSeq,
            extentSize);

    CStatus status;
    int failLine = 0;
    do {
        if (pBitmaps == nullptr) {
            status.Set(RPS_INVALID);
            failLine = __LINE__;
            break;
        }
        if (!m_pStore->IsOpen()) {
            status.Set(RPS_NOT_OPEN);
            failLine = __LINE__;
            break;
        }
        status = CheckExtentSize(extentSize);
        if (!status.Ok()) {
            failLine = __LINE__;
            break;
        }
        for (CDisk* pDisk : m_pStore->GetDisks()) {
            // The bitmap is tied to one disk, so the chain of RPs is walked again for each disk.
            CExtentBitmap extents(pDisk, static_cast<uint32_t>(extentSize));
            status = m_pStore->GetChangeBitmap(startSeq, endSeq, &extents);
            if (!status.Ok()) {
                failLine = __LINE__;
                break;
            }
            // NumBits is 32 bits wide; without this test the cast below would cut off a larger
            // count.
            if (extents.size() > UINT32_MAX) {
                status.Set(RPS_INVALID, 0, "Disk [%s] has more extents of [%d] bytes than a bitmap can count",
                           pDisk->GetId().c_str(), extentSize);
                failLine = __LINE__;
                break;
            }
            boost::shared_ptr<Bitmap> pBitmap = boost::make_shared<Bitmap>();
            pBitmap->DiskId = pDisk->GetId();
            pBitmap->NumBits = static_cast<uint32_t>(extents.size());
            // Rounds up to whole bytes: 16 extents need 2 bytes, 17 need 3. A disk without extents
            // gives an empty buffer, and ToVector2 is then not called.
            pBitmap->Buffer.resize((extents.size() + 7) / 8);
            if (pBitmap->Buffer.getSize() != 0)
                extents.ToVector2(pBitmap->Buffer.getData(), pBitmap->Buffer.getSize());
            pBitmaps->push_back(pBitmap);
        }
    } while (false);

    if (!status.Ok()) {
        RPS_LOG_FAILURE("getChangeBitmaps", failLine, status,
                        "Failed to get change bitmaps. StartSeq [%" PRIu64 "], EndSeq [%" PRIu64 "], ExtSize [%d],",
                        startSeq, endSeq, extentSize);
        return ConvertToLmError(status).Push(TZ_HERE);
    }
    return CLmError::Success();
}

// Reads straight into the caller's block: its Offset says where on the disk to start and its
// buffer size how much to read. Because unchanged sectors are left alone, the caller can fill the
// buffer beforehand and have the changes laid over it, but is not told which sectors were written.
// The other overload returns just the changed ranges.
CLmError CVmRpStore::CReader::getExtentData(const std::string& diskId, uint64_t startSeq, uint64_t endSeq,
                                            const boost::shared_ptr<Block>& pBlock)
{
    CLoggerSetLogContext logContext;
    if (!m_pStore)
        return ConvertToLmError(CStatus(RPS_NOT_OPEN)).Push(TZ_HERE);
    CLoggerSetRpStore storeContext(m_pStore->GetRpStoreId());
    CLoggerSetVmRpStore vmContext(m_pStore->GetId());
    const std::string capDiskId = UpperCase(diskId);
    const uint64_t offset = pBlock ? pBlock->Offset : 0;
    const size_t size = pBlock ? pBlock->Buffer.getSize() : 0;
    RPS_LOG(2, "getExtentData", "Disk [%s], StartSeq [%" PRIu64 "], EndSeq [%" PRIu64 "], Offset [%" PRIu64 "], Size [%d]",
            capDiskId.c_str(), startSeq, endSeq, offset, static_cast<int>(size));

    CStatus status;
    int failLine = 0;
    if (!pBlock || size > UINT32_MAX) {
        status.Set(RPS_INVALID, 0, "No block, or a block larger than one read");
        failLine = __LINE__;
    } else {
        // Sectors that did not change in the range are not written.
        status = m_pStore->Read(startSeq, endSeq, capDiskId, offset, pBlock->Buffer.getData(),
                                static_cast<uint32_t>(size));
        if (!status.Ok())
            failLine = __LINE__;
    }
    if (!status.Ok()) {
        RPS_LOG_FAILURE("getExtentData", failLine, status,
                        "Failed to get extent data. Disk [%s], StartSeq [%" PRIu64 "], EndSeq [%" PRIu64
                        "], Offset [%" PRIu64 "], Size [%d].",
                        capDiskId.c_str(), startSeq, endSeq, offset, static_cast<int>(size));
        return ConvertToLmError(status).Push(TZ_HERE);
    }
    return CLmError::Success();
}

// Reads one extent into m_Buffer and appends a block for each range of sectors the read reports.
// The blocks hold copies, so they outlive the next call, which reuses m_Buffer. That shared buffer
// also means two calls of this overload must not run on one reader at the same time.
CLmError CVmRpStore::CReader::getExtentData(const std::string& diskId, uint64_t startSeq, uint64_t endSeq,
                                            uint64_t extent, int extentSize,
                                            std::list<boost::shared_ptr<Block>>* pBlocks)
{
    CLoggerSetLogContext logContext;
    if (!m_pStore)
        return ConvertToLmError(CStatus(RPS_NOT_OPEN)).Push(TZ_HERE);
    CLoggerSetRpStore storeContext(m_pStore->GetRpStoreId());
    CLoggerSetVmRpStore vmContext(m_pStore->GetId());
    const std::string capDiskId = UpperCase(diskId);
    RPS_LOG(2, "getExtentData", "Disk [%s], StartSeq [%" PRIu64 "], EndSeq [%" PRIu64 "], ExtNum [%" PRIu64
            "], ExtSize [%d]", capDiskId.c_str(), startSeq, endSeq, extent, extentSize);

    CStatus status;
    int failLine = 0;
    do {
        if (pBlocks == nullptr) {
            status.Set(RPS_INVALID);
            failLine = __LINE__;
            break;
        }
        if (!m_pStore->IsOpen()) {
            status.Set(RPS_NOT_OPEN);
            failLine = __LINE__;
            break;
        }
        status = CheckExtentSize(extentSize);
        if (!status.Ok()) {
            failLine = __LINE__;
            break;
        }
        CDisk* pDisk = m_pStore->GetDisk(capDiskId);
        if (pDisk == nullptr) {
            status.Set(RPS_NOT_FOUND, 0, "No Disk [%s]", capDiskId.c_str());
            failLine = __LINE__;
            break;
        }
        const uint64_t extentBytes = static_cast<uint64_t>(extentSize);
        // Makes sure that the end of the extent, and not just its start, fits in 64 bits. With
        // extents of 65536 bytes the highest number let through is 2^48 - 2, whose end is 2^64 -
        // 65536. The division needs the positive size that CheckExtentSize has established.
        if (extent > (UINT64_MAX - extentBytes) / extentBytes) {
            status.Set(RPS_INVALID, 0, "Extent [%" PRIu64 "] lies beyond every disk offset", extent);
            failLine = __LINE__;
            break;
        }
        // The buffer grows and is not shrunk, so it may be larger than this extent. For that
        // reason the read is given extentSize and not the size of the buffer.
        if (m_Buffer.getSize() < extentBytes) {
            try {
                m_Buffer.resize(extentBytes);
            } catch (const std::bad_alloc&) {
                status.Set(RPS_NO_MEMORY, 0, "No memory for an extent of [%d] bytes", extentSize);
                failLine = __LINE__;
                break;
            }
        }
        CDisk::CBuffer buffer;
        buffer.InitRead(pDisk, extent * extentBytes, m_Buffer.getData(), static_cast<uint32_t>(extentSize));
        status = m_pStore->Read(startSeq, endSeq, &buffer);
        if (!status.Ok()) {
            failLine = __LINE__;
            break;
        }
        const uint32_t sectorSize = pDisk->GetSectorSize();
        CDisk::CBuffer::CSectorRangeIterator ranges(buffer, buffer.GetStartSector());
        while (ranges.HasNext()) {
            // StartSector counts from the start of the disk, so it turns into a disk offset
            // without adding the extent's own. With 65536-byte extents and 512-byte sectors,
            // extent 3 starts at sector 384; a range of 4 sectors from 386 becomes a block at
            // offset 197632 with 2048 bytes.
            const CDisk::SectorRange& range = ranges.GetNext();
            RPS_LOG(5, "getExtentData", "Got Range: Start [%" PRIu64 "], Count [%u]", range.StartSector, range.Count);
            pBlocks->push_back(
                boost::make_shared<Block>(range.StartSector * sectorSize, range.Count * sectorSize, range.pData));
        }
    } while (false);

    if (!status.Ok()) {
        RPS_LOG_FAILURE("getExtentData", failLine, status,
                        "Failed to read data from Disk [%s], StartSeq [%" PRIu64 "], EndSeq [%" PRIu64
                        "], ExtNum [%" PRIu64 "], ExtSize [%d].",
                        capDiskId.c_str(), startSeq, endSeq, extent, extentSize);
        return ConvertToLmError(status).Push(TZ_HERE);
    }
    return CLmError::Success();
}

// Checks the request, then takes one of two routes: the store's sequential stream if the registry
// value is present and not zero, otherwise StreamParallel. The extent size matters only to the
// parallel route but is checked for both. Data that reached the sink before a failure is not taken
// back.
CLmError CVmRpStore::CReader::streamChanges(uint64_t startSeq, uint64_t endSeq, int extentSize,
                                            StreamIface* pStream)
{
    CLoggerSetLogContext logContext;
    if (!m_pStore)
        return ConvertToLmError(CStatus(RPS_NOT_OPEN)).Push(TZ_HERE);
    CLoggerSetRpStore storeContext(m_pStore->GetRpStoreId());
    CLoggerSetVmRpStore vmContext(m_pStore->GetId());

    CStopWatch totalWatch;
    totalWatch.Start();
    CStatus status;
    int failLine = 0;
    do {
        if (!m_pStore->IsOpen()) {
            status.Set(RPS_NOT_OPEN);
            failLine = __LINE__;
            break;
        }
        // Refused before anything is read or written, whichever way the
        // changes would be streamed.
        status = CheckExtentSize(extentSize);
        if (!status.Ok()) {
            failLine = __LINE__;
            break;
        }
        uint64_t sequential = 0;
        if (m_pStore->GetRegKey("RpStoreSequentialStream", &sequential) && sequential != 0) {
            // A failure returns at once and bypasses the logging below, which would report it a
            // second time and without a line number.
            status = m_pStore->StreamChangesSequential(startSeq, endSeq, pStream);
            if (!status.Ok())
                return ConvertToLmError(status).Push(TZ_HERE);  // logged by the sequential stream
            break;
        }
        // StreamParallel sets failLine itself, so the entry logged below points at the step inside
        // it that failed.
        status = StreamParallel(startSeq, endSeq, extentSize, pStream, &failLine);
    } while (false);

    if (!status.Ok()) {
        RPS_LOG_FAILURE("streamChanges", failLine, status,
                        "Failed to stream changes. StartSeq [%" PRIu64 "], EndSeq [%" PRIu64 "], ExtentSize [%d],",
                        startSeq, endSeq, extentSize);
        return ConvertToLmError(status).Push(TZ_HERE);
    }
    totalWatch.Stop();
    RPS_LOG(1, "streamChanges", "Finished streaming changes. Time Taken [%f Sec]", totalWatch.GetTime());
    return CLmError::Success();
}

// Pool threads read the changed extents ahead, while the calling thread plans the reads and makes
// all calls to the sink. The sink thus sees one disk after another, with extents in ascending
// order and no two calls at once. Each extent is read over the whole range of RPs, unlike the
// sequential stream, which goes RP by RP. The range is kept in members that the workers read, so
// one reader can run only one such stream at a time.
CStatus CVmRpStore::CReader::StreamParallel(uint64_t startSeq, uint64_t endSeq, int extentSize,
                                            StreamIface* pStream, int* pFailLine)
{
    uint64_t threads = 1;
    if (!m_pStore->GetRegKey("RpStoreReaderThreads", &threads))
        threads = 1;
    // At least one work item, or the stream could not make progress.
    if (threads == 0)
        threads = 1;
    if (threads > MAX_READER_THREADS)
        threads = MAX_READER_THREADS;
    m_MaxThreads = static_cast<uint32_t>(threads);

    CStatus status;
    // The items outlive the pool (declared before it, destroyed after it),
    // and every item a pool thread may still use is waited for before the
    // pool goes.
    std::vector<std::unique_ptr<ReadExtentArgs>> items;
    std::deque<ReadExtentArgs*> freeList;
    std::deque<ReadExtentArgs*> inFlight;  // queued for a pool thread or read, in extent order
    try {
        // All extent buffers are allocated up front, one per thread, which bounds the memory: 4
        // threads with extents of 1 MiB take 4 MiB however much has changed.
        for (uint32_t i = 0; i < m_MaxThreads; ++i) {
            std::unique_ptr<ReadExtentArgs> pItem(new ReadExtentArgs());
            pItem->Buffer.resize(static_cast<size_t>(extentSize));
            pItem->pReader = this;
            freeList.push_back(pItem.get());
            items.push_back(std::move(pItem));
        }
    } catch (const std::bad_alloc&) {
        status.Set(RPS_NO_MEMORY, 0, "No memory for [%u] extents of [%d] bytes", m_MaxThreads, extentSize);
        *pFailLine = __LINE__;
        return status;
    }
    KxThreadPool pool;
    pool.useAlternateDestructor(true);
    if (!pool.initThreadPool("ReadPool", 10, 1, m_MaxThreads, 1)) {
        status.Set(RPS_FAILED, 0, "Cannot start the read pool");
        *pFailLine = __LINE__;
        return status;
    }
    RPS_LOG(1, "StreamParallel", "Streaming Changes: Max Threads [%u], StartSeq [%" PRIu64 "], EndSeq [%" PRIu64
            "], ExtentSize [%d]", m_MaxThreads, startSeq, endSeq, extentSize);
    // Written before the first item is queued; the pool's queue orders them
    // before every read of a pool thread.
    m_StartSeq = startSeq;
    m_EndSeq = endSeq;
    m_ExtentSize = static_cast<uint32_t>(extentSize);

    uint64_t totalExtents = 0;
    uint64_t waits = 0;
    CStopWatch waitWatch;
    for (CDisk* pDisk : m_pStore->GetDisks()) {
        CExtentBitmap extents(pDisk, m_ExtentSize);
        status = m_pStore->GetChangeBitmap(startSeq, endSeq, &extents);
        if (!status.Ok()) {
            *pFailLine = __LINE__;
            break;
        }
        size_t next = extents.find_first();
        // Each pass either queues one more read or delivers the oldest one. With 2 items and
        // changed extents 3, 7 and 9, it queues 3 and 7, delivers 3, uses the freed item for 9,
        // then delivers 7 and 9. The loop ends normally with nothing in flight, so the next disk
        // starts with all items free.
        for (;;) {
            if (next != CBitmap::npos && inFlight.size() < m_MaxThreads) {
                // Read ahead: hand the next changed extent to the pool.
                ReadExtentArgs* pItem = freeList.front();
                freeList.pop_front();
                pItem->pDisk = pDisk;
                pItem->Extent = next;
                {
                    KxMonitorLock lock(m_Monitor);
                    // Must be set before the item is queued. If it were set afterwards, a quick
                    // read could clear it first, and the wait for this item would then not end.
                    pItem->InFlight = true;
                    pItem->Status.Clear();
                }
                inFlight.push_back(pItem);
                if (!pool.doWork(&CReader::ReadWorkerStatic, pItem)) {
                    KxMonitorLock lock(m_Monitor);
                    // No thread will run this item, so the flag is cleared by hand. The item is
                    // already in inFlight, and the cleanup at the end would otherwise wait for it
                    // forever.
                    pItem->InFlight = false;
                    status.Set(RPS_FAILED, 0, "The read pool refused extent [%" PRIu64 "]", pItem->Extent);
                    *pFailLine = __LINE__;
                    break;
                }
                ++totalExtents;
                next = extents.find_next(next);
                continue;
            }
            if (inFlight.empty())
                break;  // every changed extent of the disk went to the sink

            // The oldest extent handed out goes to the sink next, whatever
            // order the reads finish in.
            ReadExtentArgs* pItem = inFlight.front();
            CStatus readStatus;
            {
                KxMonitorLock lock(m_Monitor);
                // Only reads that are not finished when their turn comes are counted and timed, so
                // the totals in the log show how far the reading lags behind the sink.
                if (pItem->InFlight) {
                    ++waits;
                    waitWatch.Start();
                    // The flag is tested again after each wake-up, because the broadcast of
                    // another item's read wakes this thread too.
                    while (pItem->InFlight)
                        m_Monitor.wait();
                    waitWatch.Stop();
                }
                readStatus = pItem->Status;  // moves: the item's status is success again
            }
            inFlight.pop_front();
            if (!readStatus.Ok()) {
                status = readStatus;
                *pFailLine = __LINE__;
                break;
            }
            // Called without the monitor, so workers can report finished reads while the sink is
            // busy writing.
            status = StreamExtent(pStream, pItem);
            if (!status.Ok()) {
                *pFailLine = __LINE__;
                break;
            }
            // Not before the sink has taken the data: a freed item may be queued at once, and its
            // next read overwrites the buffer that the ranges point into.
            freeList.push_back(pItem);
        }
        if (!status.Ok())
            break;
    }

    if (status.Ok()) {
        RPS_LOG(1, "StreamParallel", "Total Extents [%" PRIu64 "], Waited For [%" PRIu64 "]. Time Waited [%f Sec]",
                totalExtents, waits, waitWatch.GetTime());
        return status;
    }
    // No pool thread may still use an item when the items go.
    KxMonitorLock lock(m_Monitor);
    for (ReadExtentArgs* pItem : inFlight) {
        while (pItem->InFlight)
            m_Monitor.wait();
    }
    return status;
}

// The pool calls a plain function with one pointer, so the item carries the reader it belongs to.
void CVmRpStore::CReader::ReadWorkerStatic(void* pArgs)
{
    ReadExtentArgs* pItem = static_cast<ReadExtentArgs*>(pArgs);
    pItem->pReader->ReadWorker(pItem);
}

// Runs on a pool thread and reads one extent into the item's own buffer, so several workers need
// no lock between them while reading. The result goes back through the item: its status first,
// then the cleared flag and a broadcast, all under the monitor. A failed read is reported the same
// way, since the calling thread waits for the flag in either case.
void CVmRpStore::CReader::ReadWorker(ReadExtentArgs* pItem)
{
    CLogger* pLogger = CLogger::Get();
    pLogger->RegisterThread();
    CStatus status;
    {
        // The log contexts live in this inner block, so they are gone before the thread is
        // unregistered from the logger.
        CLoggerSetRpStore storeContext(m_pStore->GetRpStoreId());
        CLoggerSetVmRpStore vmContext(m_pStore->GetId());
        CLoggerSetDisk diskContext(pItem->pDisk->GetId());
        pItem->ReadBuf.InitRead(pItem->pDisk, pItem->Extent * m_ExtentSize, pItem->Buffer.getData(), m_ExtentSize);
        status = m_pStore->Read(m_StartSeq, m_EndSeq, &pItem->ReadBuf);
        if (!status.Ok())
            RPS_LOG_FAILURE("ReadWorker", __LINE__, status, "Failed to read extent [%" PRIu64 "].", pItem->Extent);
    }
    {
        // Once InFlight is clear the item is the caller's thread's again:
        // nothing of it is touched after the monitor is left.
        KxMonitorLock lock(m_Monitor);
        pItem->Status = status;
        pItem->InFlight = false;
        m_Monitor.broadcast();
    }
    pLogger->UnRegisterThread();
}

// Hands one finished extent to the sink, a write per range of sectors in the item's ReadBuf, then
// extentDone. An extent without ranges still gets its extentDone; one whose write failed does not.
// A null sink counts as success, so the extents are then read and nothing is delivered.
CStatus CVmRpStore::CReader::StreamExtent(StreamIface* pStream, ReadExtentArgs* pItem)
{
    CStatus status;
    if (pStream == nullptr)
        return status;
    const std::string& diskId = pItem->pDisk->GetId();
    const uint32_t sectorSize = pItem->pDisk->GetSectorSize();
    CDisk::CBuffer::CSectorRangeIterator ranges(pItem->ReadBuf, pItem->ReadBuf.GetStartSector());
    while (ranges.HasNext()) {
        const CDisk::SectorRange& range = ranges.GetNext();
        CLmError error = pStream->write(diskId, range.StartSector * sectorSize, range.Count * sectorSize, range.pData);
        if (error.IsError()) {
            RPS_LOG(1, "StreamExtent", "pStream->write returned failure. Error [%s]", error.AsString().c_str());
            // The sink's own error is stored inside the status, so it travels with the status back
            // to streamChanges.
            status.SetError(RPS_OS_ERROR, error);
            RPS_LOG_FAILURE("StreamExtent", __LINE__, status, "Failed to stream extent [%" PRIu64 "].",
                            pItem->Extent);
            return status;
        }
    }
    CLmError done = pStream->extentDone(diskId, pItem->Extent);  // result ignored: the sink only learns the extent ended
    (void)done;
    return status;
}
