/*
 * Wraps the library's change reader for the tool's commands. Changes turns the reader's bitmaps
 * into one SChangeBits per disk id and throws on failure, while Read hands the status code back so
 * that its caller decides. Both take the newer RP first, then the older one.
 */
#include "tools/Reading.h"

#include <cstring>
#include <list>

#include <boost/make_shared.hpp>

#include "ZOZ/RpStore/Status.h"
#include "tools/ToolError.h"

namespace rpstool {

uint64_t SChangeBits::Count() const
{
    // Adds up the set bits byte by byte: bytes 0x05 and 0x80 give 2 + 1 = 3 changed extents.
    uint64_t count = 0;
    for (uint8_t byte : Bytes)
        count += static_cast<uint64_t>(__builtin_popcount(byte));
    return count;
}

CDiskReader::CDiskReader(const boost::shared_ptr<CVmRpStore>& vm) : m_pVm(vm), m_Reader(vm) {}

std::map<std::string, SChangeBits> CDiskReader::Changes(uint64_t high, uint64_t low, uint32_t extentSize,
                                                        const std::string& option)
{
    std::list<boost::shared_ptr<CVmRpStore::Bitmap>> bitmaps;
    CLmError result = m_Reader.getChangeBitmaps(high, low, static_cast<int>(extentSize), &bitmaps);
    if (result.IsError()) {
        // The library refuses an extent size that is no multiple of a disk's
        // sector size, and a bitmap of more extents than it can count (a
        // disk far larger than the extent size allows, or a damaged record).
        bool fits = true;
        for (CDisk* pDisk : m_pVm->GetDisks())
            fits = fits && extentSize % pDisk->GetSectorSize() == 0;
        // Both conditions are needed: RPS_INVALID also stands for a bitmap with too many extents,
        // which is no mistake in the sector multiple.
        if (ErrorCode(result) == RPS_INVALID && !fits)
            ThrowUsage(option + ": the extent size must be a multiple of every disk's sector size");
        ThrowFailure(option + ": cannot get the changed extents: " + ErrorText(result));
    }
    std::map<std::string, SChangeBits> changes;
    for (const boost::shared_ptr<CVmRpStore::Bitmap>& bitmap : bitmaps) {
        SChangeBits& bits = changes[bitmap->DiskId];
        bits.ExtentSize = extentSize;
        bits.NumBits = bitmap->NumBits;
        const uint8_t* data = bitmap->Buffer.getData();
        bits.Bytes.assign(data, data + bitmap->NumBits / 8);
    }
    return changes;
}

uint32_t CDiskReader::Read(const std::string& diskId, uint64_t high, uint64_t low, uint64_t offset, void* data,
                           uint32_t size)
{
    // The block is made from the caller's buffer, so bytes that no RP in the range holds come back
    // as they were.
    boost::shared_ptr<CVmRpStore::Block> block = boost::make_shared<CVmRpStore::Block>(offset, size, data);
    CLmError result = m_Reader.getExtentData(diskId, high, low, block);
    if (result.IsError())
        return ErrorCode(result);
    // Reached on success only; after an error nothing is copied back here.
    std::memcpy(data, block->Buffer.getData(), size);
    return 0;
}

}  // namespace rpstool
