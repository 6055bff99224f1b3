// Fixtures for change reader and streaming tests: a sink that records what
// it is handed and builds disk images from it, a feeder that writes to a VM
// store and its model alike, and the changed sectors the model expects.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "ZOZ/RpStore/VmRpStore.h"
#include "support/VmStoreFixture.h"

namespace rpstest {

// A third disk id for tests that need one.
extern const char* const kDiskC;

// One call the sink received.
struct SinkCall {
    bool IsWrite = true;  // false: extentDone
    std::string DiskId;
    uint64_t Offset = 0;  // write
    uint32_t Length = 0;  // write
    std::vector<uint8_t> Data;  // write: a copy
    uint64_t Extent = 0;  // extentDone
    std::thread::id Thread;
};

// Records every call and applies the writes, in the order received, to one
// image per disk (grown on demand and filled with `fill`). A failure rule
// may make a write return an error (code < 0); that write is recorded too.
class RecordingSink : public CVmRpStore::StreamIface {
public:
    explicit RecordingSink(uint8_t fill = 0xEE) : m_Fill(fill) {}
    virtual ~RecordingSink() = default;

    CLmError write(const std::string& diskId, uint64_t offset, uint32_t length, const void* data) override;
    CLmError extentDone(const std::string& diskId, uint64_t extent) override;

    // The write that makes `rule` true (given the call and the number of
    // writes before it) fails with `code`.
    void FailWhen(const std::function<bool(const SinkCall&, size_t)>& rule, int32_t code);
    // Called inside every write before it is recorded (for tests that hold
    // the streaming thread inside the sink).
    void OnWrite(const std::function<void(const SinkCall&)>& hook);

    std::vector<SinkCall> Calls() const;
    std::vector<SinkCall> Writes() const;
    // The image of a disk as the writes left it, `bytes` long.
    std::vector<uint8_t> Image(const std::string& diskId, uint64_t bytes) const;

private:
    mutable std::mutex m_Mutex;
    uint8_t m_Fill;
    std::vector<SinkCall> m_Calls;                         // guarded by m_Mutex
    std::map<std::string, std::vector<uint8_t>> m_Images;  // guarded by m_Mutex
    std::function<bool(const SinkCall&, size_t)> m_FailRule;
    std::function<void(const SinkCall&)> m_Hook;
    int32_t m_FailCode = 0;
    size_t m_Writes = 0;  // guarded by m_Mutex
};

// Writes random data to a store and its model alike, with growing sequence
// numbers and times.
class ReaderFeeder {
public:
    ReaderFeeder(boost::shared_ptr<CVmRpStore> pStore, VmStoreModel* pModel, uint64_t seed)
        : m_pStore(pStore), m_pModel(pModel), m_Random(seed) {}

    // Writes `sectors` sectors of random data from sector `first` on.
    void Write(const std::string& diskId, uint64_t first, uint32_t sectors);
    // A random write within the first `diskSectors` sectors: mostly small,
    // sometimes across clusters.
    void RandomWrite(const std::string& diskId, uint64_t diskSectors);
    // Cuts an RP; its SeqNum.
    uint64_t Cut(bool consistent = false);
    // Cuts an RP at a chosen SeqNum and time.
    void CutAt(uint64_t seqNum, uint64_t time, bool consistent);

    uint64_t SeqNum() const { return m_SeqNum; }
    std::mt19937_64& Random() { return m_Random; }

private:
    boost::shared_ptr<CVmRpStore> m_pStore;
    VmStoreModel* m_pModel;
    std::mt19937_64 m_Random;
    uint64_t m_SeqNum = 0;
    uint64_t m_Time = 100000;
};

const uint32_t kReaderSector = 512;

// The sectors of [0, sectors) of the disk that some write of the range
// (high, low) changed, by the model. Found by asking the model with two
// different fills: a sector that no write covers differs between them.
std::vector<bool> ChangedSectors(const VmStoreModel& model, const std::string& diskId, uint64_t high, uint64_t low,
                                 uint64_t sectors);

// The change bitmap the reader must hand out for those changed sectors:
// bit e (least significant bit first) set when extent e holds a changed
// sector, cut behind the last group of 8 extents holding one.
std::vector<uint8_t> ExpectedExtentBitmap(const std::vector<bool>& changed, uint32_t extentSize, uint32_t* pBits);

}  // namespace rpstest
