/*
 * Feeds a VM store and its model the same random writes and RP markers, records what a stream
 * hands to its sink, and derives from the model which sectors and extents a reader should report.
 * The feeder gives both sides the same sequence number, so their contents stay comparable. The
 * sink logs calls and applies accepted writes to one image per disk under one mutex, and hands out
 * copies, so a test can inspect it while another thread streams. The sector flags computed from
 * the model are the input for the expected bitmap.
 */
#include "support/ReaderFixture.h"

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

namespace rpstest {

const char* const kDiskC = "1C2D3E4F-5A6B-4C7D-8E9F-A0B1C2D3E4F5";

CLmError RecordingSink::write(const std::string& diskId, uint64_t offset, uint32_t length, const void* data)
{
    SinkCall call;
    call.IsWrite = true;
    call.DiskId = diskId;
    call.Offset = offset;
    call.Length = length;
    call.Data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
    call.Thread = std::this_thread::get_id();
    // Runs before the mutex is taken: a hook that blocks here leaves Calls() and Image() usable
    // from other threads.
    if (m_Hook)
        m_Hook(call);

    std::lock_guard<std::mutex> lock(m_Mutex);
    // Counts refused writes too, so a rule testing for `before == 2` picks the third write
    // received, whatever happened to the first two.
    const size_t before = m_Writes++;
    // The rule runs with the mutex held and must not call back into Calls(), Writes() or Image(),
    // which would deadlock.
    bool fail = m_FailRule && m_FailRule(call, before);
    m_Calls.push_back(call);
    if (fail)
        return CLmError(m_FailCode, "the sink refused the write");
    std::vector<uint8_t>& image = m_Images[diskId];
    // Grows to the end of the write; a gap takes the fill. With 512 bytes present, 512 more at
    // offset 2048 give 2560 bytes, and bytes 512 to 2047 hold m_Fill.
    if (image.size() < offset + length)
        image.resize(offset + length, m_Fill);
    std::memcpy(&image[offset], data, length);
    return CLmError::Success();
}

CLmError RecordingSink::extentDone(const std::string& diskId, uint64_t extent)
{
    SinkCall call;
    call.IsWrite = false;
    call.DiskId = diskId;
    call.Extent = extent;
    call.Thread = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Calls.push_back(call);
    // The result is not looked at by the stream.
    return CLmError(-1, "ignored");
}

void RecordingSink::FailWhen(const std::function<bool(const SinkCall&, size_t)>& rule, int32_t code)
{
    m_FailRule = rule;
    m_FailCode = code;
}

// The hook and the failure rule are stored without the mutex, so set them before streaming starts.
void RecordingSink::OnWrite(const std::function<void(const SinkCall&)>& hook)
{
    m_Hook = hook;
}

std::vector<SinkCall> RecordingSink::Calls() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Calls;
}

std::vector<SinkCall> RecordingSink::Writes() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    std::vector<SinkCall> writes;
    for (const SinkCall& call : m_Calls) {
        if (call.IsWrite)
            writes.push_back(call);
    }
    return writes;
}

std::vector<uint8_t> RecordingSink::Image(const std::string& diskId, uint64_t bytes) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Starting from the fill pads a short image and gives a disk without writes an all-fill
    // result; a longer image is cut at `bytes`.
    std::vector<uint8_t> image(bytes, m_Fill);
    auto it = m_Images.find(diskId);
    if (it != m_Images.end())
        std::copy(it->second.begin(), it->second.begin() + std::min<uint64_t>(bytes, it->second.size()),
                  image.begin());
    return image;
}

void ReaderFeeder::Write(const std::string& diskId, uint64_t first, uint32_t sectors)
{
    std::vector<uint8_t> data = RandomBytes(m_Random, static_cast<size_t>(sectors) * kReaderSector);
    ++m_SeqNum;
    // The assertion leaves this method on failure, so the model never gets a write the store
    // refused. The sequence number stays used up.
    ASSERT_FALSE(m_pStore->write(diskId, m_SeqNum, first * kReaderSector, static_cast<uint32_t>(data.size()),
                                 data.data())
                     .IsError());
    m_pModel->Write(diskId, m_SeqNum, first * kReaderSector, data);
}

void ReaderFeeder::RandomWrite(const std::string& diskId, uint64_t diskSectors)
{
    // Kinds 0 to 6 stay at 1 to 16 sectors; kinds 7 to 9 draw again for 1 to 1100.
    uint64_t kind = m_Random() % 10;
    uint64_t sectors = 1 + m_Random() % 16;
    if (kind >= 7)
        sectors = 1 + m_Random() % 1100;
    // Clamping keeps the subtraction below from wrapping. With 100 disk sectors and a length of
    // 16, `first` is 0 to 84, so the write can end exactly at the last sector.
    sectors = std::min(sectors, diskSectors);
    uint64_t first = m_Random() % (diskSectors - sectors + 1);
    Write(diskId, first, static_cast<uint32_t>(sectors));
}

uint64_t ReaderFeeder::Cut(bool consistent)
{
    ++m_SeqNum;
    m_Time += 60;
    // Not an ASSERT, which needs a void function; the model is therefore cut even when the store
    // reports an error.
    EXPECT_FALSE(m_pStore->createRP(m_SeqNum, static_cast<int64_t>(m_Time), consistent, false).IsError());
    m_pModel->Cut(m_SeqNum);
    return m_SeqNum;
}

void ReaderFeeder::CutAt(uint64_t seqNum, uint64_t time, bool consistent)
{
    // Taken as given, without a check that they grow. A following Write uses seqNum + 1, a
    // following Cut time + 60.
    m_SeqNum = seqNum;
    m_Time = time;
    EXPECT_FALSE(m_pStore->createRP(seqNum, static_cast<int64_t>(time), consistent, false).IsError());
    m_pModel->Cut(seqNum);
}

std::vector<bool> ChangedSectors(const VmStoreModel& model, const std::string& diskId, uint64_t high, uint64_t low,
                                 uint64_t sectors)
{
    // The byte count must fit 32 bits, so `sectors` can be at most 8388607.
    const uint32_t bytes = static_cast<uint32_t>(sectors * kReaderSector);
    std::vector<uint8_t> zeros = model.Expected(diskId, high, low, 0, bytes, 0x00);
    std::vector<uint8_t> ones = model.Expected(diskId, high, low, 0, bytes, 0xFF);
    std::vector<bool> changed(sectors, false);
    // Comparing the two results, not one result with its fill, keeps written data of plain zeros
    // or 0xFF bytes from passing for an untouched sector.
    for (uint64_t sector = 0; sector < sectors; ++sector)
        changed[sector] = std::memcmp(&zeros[sector * kReaderSector], &ones[sector * kReaderSector], kReaderSector) == 0;
    return changed;
}

std::vector<uint8_t> ExpectedExtentBitmap(const std::vector<bool>& changed, uint32_t extentSize, uint32_t* pBits)
{
    // Needs an extent of at least one sector, or the division below is by zero. 65536 bytes give
    // 128 sectors, so changed sector 300 falls in extent 2.
    const uint64_t sectorsPerExtent = extentSize / kReaderSector;
    std::vector<bool> extents;
    for (uint64_t sector = 0; sector < changed.size(); ++sector) {
        if (!changed[sector])
            continue;
        uint64_t extent = sector / sectorsPerExtent;
        if (extents.size() <= extent)
            extents.resize(extent + 1, false);
        extents[extent] = true;
    }
    // Rounds up to whole bytes: 3 extents give 8 bits, 9 give 16. With only extent 2 set the
    // result is the single byte 0x04; with no changed sector it is empty and the bit count 0.
    uint32_t bits = static_cast<uint32_t>((extents.size() + 7) / 8 * 8);
    std::vector<uint8_t> bytes(bits / 8, 0);
    for (size_t extent = 0; extent < extents.size(); ++extent) {
        if (extents[extent])
            bytes[extent / 8] |= static_cast<uint8_t>(1u << (extent % 8));
    }
    *pBits = bits;
    return bytes;
}

}  // namespace rpstest
