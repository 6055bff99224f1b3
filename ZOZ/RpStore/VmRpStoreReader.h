// Change readers of a VM store: what changed on the VM's disks between two
// recovery points (RPs), as change bitmaps of extents and as the changed
// data, and streaming of all changed data of a range into a caller's sink.
//
// A change range is given by two sequence numbers in either order. The
// higher one is exactly the SeqNum of a committed RP; the lower one is a
// bound (0: the oldest RP): the range holds the RP with the higher SeqNum
// and every RP before it in the chain whose SeqNum is at least the bound. To
// get the changes made after an RP A, pass A's SeqNum plus 1 as the bound.
//
// Disks are seen as sequences of extents of a caller-chosen size in bytes
// (a positive multiple of every disk's sector size); extent n covers the
// bytes from n times the extent size up to the next extent.
//
// This header completes CVmRpStore and is included at the end of
// VmRpStore.h, so that users of the VM store get the reader with it.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include <boost/shared_ptr.hpp>

#include "ZOZ/Platform/KxBase.h"
#include "ZOZ/Platform/KxSync.h"
#include "ZOZ/Platform/LmError.h"
#include "ZOZ/RpStore/Disk.h"
#include "ZOZ/RpStore/Logger.h"
#include "ZOZ/RpStore/Status.h"
#include "ZOZ/RpStore/VmRpStore.h"

// One piece of changed data: Length bytes of a disk from byte Offset on.
struct CVmRpStore::Block {
    // A buffer of `length` bytes for the disk offset, holding a copy of the
    // source's bytes (zeros when pSource is null). Throws std::bad_alloc when
    // the memory cannot be had.
    Block(uint64_t offset, uint32_t length, const void* pSource);

    KxBuffer Buffer;
    uint64_t Offset = 0;
    uint32_t Length = 0;
};

// One disk's change bitmap: bit i (byte i / 8, mask 0x01 << (i % 8)) stands
// for extent i. NumBits is a multiple of 8 and ends at the last group of 8
// extents holding a changed one; a disk without changes has no bits.
struct CVmRpStore::Bitmap {
    KxBuffer Buffer;  // NumBits / 8 bytes
    std::string DiskId;
    uint32_t NumBits = 0;
};

// The caller's sink of a change stream. Every call of one stream comes from
// one thread (the caller's in the parallel mode, the streaming thread in the
// sequential mode), one at a time. The library never deletes a sink.
class CVmRpStore::StreamIface {
public:
    // One run of consecutive changed sectors: offset and length are
    // multiples of the disk's sector size; the data is valid only during the
    // call. An error stops the stream, which then fails with RPS_OS_ERROR
    // carrying the error's code and text.
    virtual CLmError write(const std::string& diskId, uint64_t offset, uint32_t length, const void* data) = 0;
    // The parallel stream calls it once after the last write of an extent
    // (also for an extent that yielded no data); its result is not looked at.
    virtual CLmError extentDone(const std::string& diskId, uint64_t extent) = 0;

protected:
    ~StreamIface() = default;
};

// One read-ahead work item of the parallel stream. It belongs to one place
// at a time: the free list, a pool thread (InFlight set) or the caller's
// thread, which hands it on only after seeing InFlight cleared.
struct CVmRpStore::ReadExtentArgs {
    KxBuffer Buffer;  // one extent
    CDisk* pDisk = nullptr;
    CDisk::CBuffer ReadBuf;  // over Buffer, set up by the pool thread
    uint64_t Extent = 0;
    bool InFlight = false;  // guarded by the reader's m_Monitor
    CStatus Status;         // guarded by the reader's m_Monitor: the last read's result
    CReader* pReader = nullptr;
};

// A change reader over one open VM store. While it exists it is counted in
// the store's readers, so no background merge starts and RP deletion and
// pruning wait or refuse: the RPs being read stay in the chain. Several
// readers of one store may work at the same time; one reader serves one
// call at a time (getExtentData by extent and streamChanges use state of
// the reader). Every public call returns the status code as a boundary
// error and runs under log contexts of its own.
class CVmRpStore::CReader {
public:
    // Registers with the store (OpenReader), waiting while a merge or a
    // maintenance call runs. A store that is not open leaves the reader
    // uncounted; its calls then fail as the store's reads do.
    explicit CReader(boost::shared_ptr<CVmRpStore> pStore);
    // Unregisters if it was counted; the last reader to go offers a due
    // merge. The caller's calls on the reader have returned.
    ~CReader();
    CReader(const CReader&) = delete;
    CReader& operator=(const CReader&) = delete;

    // The store's RP list in chain order. RPS_NOT_OPEN for a closed store.
    CLmError getRPList(std::list<RP>* pList);
    // One bitmap per disk of the store, in the store's disk order, marking
    // the extents changed in the range. RPS_INVALID for an extent size that
    // is not a positive multiple of every disk's sector size (nothing
    // appended); RPS_NOT_FOUND for a range whose high end names no RP. A
    // failure stops at that disk; the bitmaps appended before stay.
    CLmError getChangeBitmaps(uint64_t startSeq, uint64_t endSeq, int extentSize,
                              std::list<boost::shared_ptr<Bitmap>>* pBitmaps);
    // Fills the block's buffer with the range's changed data at the block's
    // offset; bytes of sectors that did not change keep what the caller put
    // there. RPS_NOT_FOUND for an unknown disk (the id is upper-cased first)
    // or range; RPS_INVALID for an offset or buffer size that is not a
    // multiple of the sector size.
    CLmError getExtentData(const std::string& diskId, uint64_t startSeq, uint64_t endSeq,
                           const boost::shared_ptr<Block>& pBlock);
    // Appends one block per run of sectors of the extent that changed in the
    // range, in ascending order; an extent without changes appends none.
    // RPS_NOT_FOUND for an unknown disk or range, RPS_INVALID for a bad
    // extent size. Not for two threads on one reader at once.
    CLmError getExtentData(const std::string& diskId, uint64_t startSeq, uint64_t endSeq, uint64_t extent,
                           int extentSize, std::list<boost::shared_ptr<Block>>* pBlocks);
    // Streams every changed run of every disk into the sink (null: nothing
    // is called). By default in parallel: each disk's changed extents are
    // read ahead by "RpStoreReaderThreads" pool threads and handed to the
    // sink on the caller's thread in ascending order, each followed by
    // extentDone. With "RpStoreSequentialStream" set, in journal order
    // (CVmRpStore::StreamChangesSequential). RPS_OS_ERROR with the sink's
    // code when it fails, RPS_INVALID for a bad extent size, else the
    // failing read's status; what reached the sink before stays there.
    CLmError streamChanges(uint64_t startSeq, uint64_t endSeq, int extentSize, StreamIface* pStream);

    // Most read-ahead threads a stream uses; a configured 0 is taken as 1.
    static constexpr uint32_t MAX_READER_THREADS = 64;

private:
    // The parallel stream behind streamChanges.
    CStatus StreamParallel(uint64_t startSeq, uint64_t endSeq, int extentSize, StreamIface* pStream, int* pFailLine);
    // Success when the extent size is positive and a multiple of the sector
    // size of every disk of the store; RPS_INVALID otherwise.
    CStatus CheckExtentSize(int extentSize);
    // Pool entry point: ReadWorker for the item.
    static void ReadWorkerStatic(void* pArgs);
    // Reads the item's extent, then under m_Monitor stores the status,
    // clears InFlight and wakes the caller's thread.
    void ReadWorker(ReadExtentArgs* pArgs);
    // Hands the valid runs of the item's read buffer to the sink, then
    // extentDone. RPS_OS_ERROR with the sink's error when a write fails.
    CStatus StreamExtent(StreamIface* pStream, ReadExtentArgs* pArgs);

    KxMonitor m_Monitor;  // guards InFlight and Status of the work items; wakes the caller's thread
    // The range and extent size of the running stream; set before the first
    // item is queued and only read by pool threads.
    uint64_t m_StartSeq = 0;
    uint64_t m_EndSeq = 0;
    uint32_t m_ExtentSize = 0;
    uint32_t m_MaxThreads = 8;  // replaced by "RpStoreReaderThreads" at every parallel stream
    CLogger* m_pLogger;
    boost::shared_ptr<CVmRpStore> m_pStore;
    KxBuffer m_Buffer;  // scratch of getExtentData by extent
    bool m_bCounted = false;  // OpenReader counted this reader
};
