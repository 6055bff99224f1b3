// Reading disks through a change reader: which extents changed in a range
// of RPs, and the data of a disk range as of an RP.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "ZOZ/RpStore/VmRpStore.h"

namespace rpstool {

// One disk's changed extents: bit i (byte i / 8, mask 0x01 << (i % 8)).
struct SChangeBits {
    uint32_t ExtentSize = 0;
    uint64_t NumBits = 0;
    std::vector<uint8_t> Bytes;

    bool Test(uint64_t extent) const { return extent < NumBits && (Bytes[extent / 8] & (1u << (extent % 8))) != 0; }
    uint64_t Count() const;
};

// A change reader over an open VM store. While it exists no merge starts on
// the store, so the RPs it reads stay.
class CDiskReader {
public:
    explicit CDiskReader(const boost::shared_ptr<CVmRpStore>& vm);

    // The extents of each disk (by id) that the RPs from high back to low
    // changed (low 0: from the oldest RP). Failures name `option`.
    std::map<std::string, SChangeBits> Changes(uint64_t high, uint64_t low, uint32_t extentSize,
                                               const std::string& option);
    // Fills data with the disk's bytes as of RP high, as far as the RPs back
    // to low hold them; other bytes keep what the caller put there. Offset
    // and size are multiples of the disk's sector size. The library's status
    // code (0 on success).
    uint32_t Read(const std::string& diskId, uint64_t high, uint64_t low, uint64_t offset, void* data, uint32_t size);

private:
    boost::shared_ptr<CVmRpStore> m_pVm;
    CVmRpStore::CReader m_Reader;
};

}  // namespace rpstool
