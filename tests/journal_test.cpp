// The journal's format, open-file table, appends, reads and flushing.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "ZOZ/Platform/KxBase.h"
#include "ZOZ/RpStore/Journal.h"
#include "support/JournalHarness.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

using rpstest::Append;
using rpstest::AppendEndRp;
using rpstest::JournalHarness;
using rpstest::LogCapture;
using rpstest::Payload;
using rpstest::ReadEntry;

namespace {

const uint32_t KB = 1024;
const uint32_t MB = 1024 * 1024;

// Builds the value byte by byte, so the result does not depend on the host's byte order. The cast
// to uint8_t matters: where char is signed, a byte such as 0x80 would otherwise be sign-extended
// to 0xFFFFFF80 and overwrite the bytes already collected. There is no bounds check, so callers
// must know that four bytes follow offset.
uint32_t BigEndian32(const std::string& bytes, size_t offset)
{
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i)
        value = (value << 8) | static_cast<uint8_t>(bytes[offset + i]);
    return value;
}

// The eight-byte counterpart; value must be 64 bits wide before the shift, or the first four bytes
// would be lost.
uint64_t BigEndian64(const std::string& bytes, size_t offset)
{
    uint64_t value = 0;
    for (size_t i = 0; i < 8; ++i)
        value = (value << 8) | static_cast<uint8_t>(bytes[offset + i]);
    return value;
}

// XOR with a nonzero constant changes the byte whatever its value, and a second call with the same
// offset brings the old one back. Callers rely on both.
void FlipByte(const std::string& file, size_t offset)
{
    // Opening for input and output together keeps the existing content; output alone would
    // truncate the file.
    std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
    stream.seekg(static_cast<std::streamoff>(offset));
    char byte = 0;
    stream.get(byte);
    // The get moved the shared file position on by one, so it has to be set back. A file stream
    // also needs a seek between a read and a write.
    stream.seekp(static_cast<std::streamoff>(offset));
    // The byte reaches the file at the latest when stream is destroyed on return, so a Read made
    // right after the call sees it.
    stream.put(static_cast<char>(byte ^ 0x5A));
}

}  // namespace

// ---------------------------------------------------------------------------
// Positions and checksum

TEST(JournalPosition, OrderIsFileIdThenOffset)
{
    // The file id decides first: (4, 0xFFFFFFFF) sorts before (5, 0x200) although its offset is
    // far larger. Offsets count only between equal ids.
    CJournalPosition p(5, 0x200);
    EXPECT_TRUE(p > CJournalPosition(4, 0xFFFFFFFF));
    EXPECT_TRUE(CJournalPosition(4, 0) < p);
    EXPECT_TRUE(p < CJournalPosition(5, 0x201));
    EXPECT_FALSE(CJournalPosition(5, 0x201) < p);
    EXPECT_TRUE(p == CJournalPosition(5, 0x200));
    EXPECT_FALSE(p != CJournalPosition(5, 0x200));
    EXPECT_TRUE(p != CJournalPosition(5, 0x201));
    EXPECT_TRUE(p != CJournalPosition(6, 0x200));

    // A position is valid only when both id and offset are nonzero. The default one has neither,
    // and the two mixed cases fail on one part each.
    EXPECT_FALSE(CJournalPosition().IsValid());
    EXPECT_TRUE(CJournalPosition(1, 96).IsValid());
    EXPECT_FALSE(CJournalPosition(0, 96).IsValid());
    EXPECT_FALSE(CJournalPosition(1, 0).IsValid());
    p.Reset();
    EXPECT_EQ(0u, p.Id);
    EXPECT_EQ(0u, p.Offset);
}

TEST(JournalFormat, ChecksumIsAdler32StartedFromZero)
{
    // Worked through: s1 runs 97, 195, 294 (0x126) and s2 runs 97, 292, 586 (0x24A), giving
    // 0x024A0126. The usual Adler-32 start value of 1 would give 0x024D0127 instead.
    EXPECT_EQ(0x024A0126u, CJournal::Checksum(0, "abc", 3));
    // An empty range returns the value passed in, which is why an entry without payload carries
    // payload checksum 0.
    EXPECT_EQ(0u, CJournal::Checksum(0, "", 0));

    // Longer than the 5552 bytes zlib sums before reducing, against the
    // plain definition.
    std::vector<uint8_t> data = Payload(20000, 7);
    // Reference version: both sums are reduced after each byte, so neither can overflow and no
    // block size is involved.
    uint32_t s1 = 0;
    uint32_t s2 = 0;
    for (uint8_t b : data) {
        s1 = (s1 + b) % 65521;
        s2 = (s2 + s1) % 65521;
    }
    uint32_t whole = CJournal::Checksum(0, data.data(), data.size());
    EXPECT_EQ((s2 << 16) | s1, whole);
    // Carried from one range into the next.
    uint32_t split = CJournal::Checksum(CJournal::Checksum(0, data.data(), 7), data.data() + 7, data.size() - 7);
    // The first 7 bytes and the remaining 19993 give the same result as one pass, because the
    // first result is handed in as the start value of the second call.
    EXPECT_EQ(whole, split);
}

// Builds one good header, checks its bytes, then runs CheckFileHeader on altered copies to pin
// down which status wins for which defect.
TEST(JournalFormat, FileHeaderChecks)
{
    CJournal::FileHeader header;
    CJournal::BuildFileHeader(0x0102030405060708ull, &header);
    std::string bytes(reinterpret_cast<const char*>(&header), sizeof(header));
    // The explicit length of 8 keeps the terminating NUL of the magic in the comparison; a string
    // built from the literal alone would stop after 7 characters.
    EXPECT_EQ(std::string("REPJRNL\0", 8), bytes.substr(0, 8));
    EXPECT_EQ(1u, BigEndian32(bytes, 8));
    EXPECT_EQ(0x0102030405060708ull, BigEndian64(bytes, 16));
    // The checksum sits at byte 88 and covers exactly the 88 bytes before it, so it never includes
    // itself.
    EXPECT_EQ(CJournal::Checksum(0, bytes.data(), 88), BigEndian32(bytes, 88));

    // Each row changes a copy of the header, then states how many bytes count as read and which id
    // is expected. A row that changes nothing tests those two arguments alone: 95 is one byte
    // short of the 96-byte header.
    struct Case {
        const char* name;
        std::function<void(CJournal::FileHeader*)> change;
        uint32_t bytesRead;
        uint64_t expectedId;
        uint32_t code;
    } cases[] = {
        {"intact", [](CJournal::FileHeader*) {}, 96, 0x0102030405060708ull, RPS_OK},
        {"short", [](CJournal::FileHeader*) {}, 95, 0x0102030405060708ull, RPS_NO_MORE},
        {"other id", [](CJournal::FileHeader*) {}, 96, 7, RPS_INVALID},
        {"magic changed", [](CJournal::FileHeader* h) { h->Magic[0] = 'X'; }, 96, 0x0102030405060708ull, RPS_CORRUPT},
        // A newer version with a matching checksum is refused as invalid...
        {"version 2",
         [](CJournal::FileHeader* h) {
             h->Version = kxhtonl(2);
             // The checksum must be recomputed after the version is changed; otherwise the row
             // would end in RPS_CORRUPT and never reach the version check.
             h->Checksum = kxhtonl(CJournal::Checksum(0, h, 88));
         },
         96, 0x0102030405060708ull, RPS_INVALID},
        // ... but the checksum is looked at first.
        {"version 2, stale checksum", [](CJournal::FileHeader* h) { h->Version = kxhtonl(2); }, 96,
         0x0102030405060708ull, RPS_CORRUPT},
    };
    for (const Case& c : cases) {
        // A fresh copy for each row keeps one row's change from leaking into the next.
        CJournal::FileHeader copy = header;
        c.change(&copy);
        EXPECT_EQ(c.code, CJournal::CheckFileHeader(&copy, c.bytesRead, c.expectedId).GetCode()) << c.name;
    }
}

// ---------------------------------------------------------------------------
// Byte layout of files and entries

TEST(JournalFormat, NewFileAndEntryBytes)
{
    JournalHarness h;
    auto journal = h.Make();
    ASSERT_TRUE(journal->Create().Ok());
    std::string file = h.Path(0, 1);
    std::string bytes = rpstest::ReadFile(file);
    // A new file holds just its 96-byte header. The size is asserted first, since the offsets read
    // below would otherwise run past the end of the string.
    ASSERT_EQ(96u, bytes.size());
    EXPECT_EQ(std::string("REPJRNL\0", 8), bytes.substr(0, 8));
    EXPECT_EQ(std::string("\0\0\0\1", 4), bytes.substr(8, 4));
    EXPECT_EQ(std::string(4, '\0'), bytes.substr(12, 4));
    EXPECT_EQ(1u, BigEndian64(bytes, 16));
    EXPECT_EQ(std::string(64, '\0'), bytes.substr(24, 64));
    EXPECT_EQ(CJournal::Checksum(0, bytes.data(), 88), BigEndian32(bytes, 88));
    EXPECT_EQ(std::string(4, '\0'), bytes.substr(92, 4));
    EXPECT_EQ(CJournalPosition(1, 96), journal->GetCurPos());

    CJournal::BeginRp begin;
    // Zeroing the whole struct gives the bytes not assigned below a defined value, as they go to
    // disk and into the checksum too.
    memset(&begin, 0, sizeof(begin));
    begin.RpId = 0x1122334455667788ull;
    // Converts the fields in place, so RpId must be set before this call. The bytes are then
    // written as they stand and read back as big-endian at offset 128.
    begin.HostToNetwork();
    CJournal::IoVec range = {&begin, sizeof(begin)};
    CJournalPosition beginPos;
    ASSERT_TRUE(journal->Write(JE_BEGIN_RP, &range, 1, &beginPos).Ok());
    CJournalPosition endPos;
    ASSERT_TRUE(AppendEndRp(*journal, 9, 42, &endPos).Ok());
    EXPECT_EQ(CJournalPosition(1, 96), beginPos);
    EXPECT_EQ(CJournalPosition(1, 96 + 72), endPos);  // a BeginRp entry takes 72 bytes
    // Each entry takes a 32-byte header plus its payload: 32 + 40 = 72 and 32 + 80 = 112. The
    // current position is therefore 96 + 72 + 112 = 280.
    EXPECT_EQ(CJournalPosition(1, 96 + 72 + 112), journal->GetCurPos());  // an EndRp entry 112
    // Close appends the end marker, so the file is read again only after it and is 280 + 32 = 312
    // bytes long.
    ASSERT_TRUE(journal->Close().Ok());

    bytes = rpstest::ReadFile(file);
    ASSERT_EQ(96u + 72 + 112 + 32, bytes.size());  // JE_FILE_END is 32 bytes
    // The BeginRp entry: kind, length, payload checksum, header checksum, payload.
    EXPECT_EQ(uint32_t(JE_BEGIN_RP), BigEndian32(bytes, 96));
    EXPECT_EQ(40u, BigEndian32(bytes, 100));
    EXPECT_EQ(std::string(12, '\0'), bytes.substr(104, 12));
    EXPECT_EQ(CJournal::Checksum(0, bytes.data() + 128, 40), BigEndian32(bytes, 116));
    // The header checksum covers the first 24 header bytes, 96 to 119. That includes the payload
    // checksum at 116 but not the header checksum itself at 120 or the four bytes after it.
    EXPECT_EQ(CJournal::Checksum(0, bytes.data() + 96, 24), BigEndian32(bytes, 120));
    EXPECT_EQ(std::string(4, '\0'), bytes.substr(124, 4));
    EXPECT_EQ(0x1122334455667788ull, BigEndian64(bytes, 128));
    // The EndRp payload, big-endian field by field.
    size_t end = 96 + 72 + 32;
    // The EndRp entry starts at 168, directly behind the first entry, and its payload starts 32
    // bytes later at 200.
    EXPECT_EQ(uint32_t(JE_END_RP), BigEndian32(bytes, 96 + 72));
    EXPECT_EQ(80u, BigEndian32(bytes, 96 + 72 + 4));
    EXPECT_EQ(9u, BigEndian64(bytes, end));
    EXPECT_EQ(41u, BigEndian64(bytes, end + 8));
    EXPECT_EQ(42u, BigEndian64(bytes, end + 16));
    EXPECT_EQ(1042u, BigEndian64(bytes, end + 24));
    EXPECT_EQ(60u, BigEndian64(bytes, end + 32));
    EXPECT_EQ(1u, BigEndian32(bytes, end + 40));
    // Five 64-bit fields and one 32-bit field use 44 bytes; the remaining 36 bring the payload to
    // its length of 80 and must be zero.
    EXPECT_EQ(std::string(36, '\0'), bytes.substr(end + 44, 36));
    // The end marker: kind 1, no payload, payload checksum 0.
    size_t marker = bytes.size() - 32;
    EXPECT_EQ(uint32_t(JE_FILE_END), BigEndian32(bytes, marker));
    EXPECT_EQ(0u, BigEndian32(bytes, marker + 4));
    EXPECT_EQ(0u, BigEndian32(bytes, marker + 20));
    // Even without payload the marker has a real header checksum, so a damaged marker can be told
    // from a good one.
    EXPECT_EQ(CJournal::Checksum(0, bytes.data() + marker, 24), BigEndian32(bytes, marker + 24));
}

// Flips bytes on disk while the journal stays open and checks which part of an entry each checksum
// protects. It depends on Read fetching the bytes from the file on each call.
TEST(JournalFormat, AnyChangedHeaderOrPayloadByteIsCorrupt)
{
    JournalHarness h;
    auto journal = h.Make();
    ASSERT_TRUE(journal->Create().Ok());
    CJournalPosition pos;
    ASSERT_TRUE(Append(*journal, JE_CLUSTER_DATA, 64, 3, &pos).Ok());
    std::string file = h.Path(0, 1);

    // These 24 bytes are the ones the header checksum covers: kind, length, the zero bytes and the
    // payload checksum.
    for (size_t i = 0; i < 24; ++i) {
        FlipByte(file, pos.Offset + i);
        uint32_t type = 0;
        uint32_t length = 0;
        // No buffer is passed, so an intact header would give RPS_BUFFER_TOO_SMALL. Getting
        // RPS_CORRUPT shows that the header is verified before its length is used, which matters
        // when the flipped byte belongs to the length.
        EXPECT_EQ(RPS_CORRUPT, journal->Read(pos, &type, &length, nullptr, 0).GetCode()) << "header byte " << i;
        FlipByte(file, pos.Offset + i);  // flipping twice restores it
    }
    // The padding is not covered.
    FlipByte(file, pos.Offset + 28);
    uint32_t type = 0;
    std::vector<uint8_t> data;
    EXPECT_TRUE(ReadEntry(*journal, pos, &type, &data).Ok());
    FlipByte(file, pos.Offset + 28);

    // Damages byte 40 of the 64-byte payload and leaves the header intact.
    FlipByte(file, pos.Offset + 32 + 40);
    uint32_t length = 0;
    // Asking for type and length alone still works, since the payload is not checked when it does
    // not fit the buffers. Only the full read below notices the damage.
    EXPECT_EQ(RPS_BUFFER_TOO_SMALL, journal->Read(pos, &type, &length, nullptr, 0).GetCode());
    EXPECT_EQ(uint32_t(JE_CLUSTER_DATA), type);
    EXPECT_EQ(64u, length);
    EXPECT_EQ(RPS_CORRUPT, ReadEntry(*journal, pos, &type, &data).GetCode());
    ASSERT_TRUE(journal->Close().Ok());
}

// ---------------------------------------------------------------------------
// Reads into caller buffers

TEST(JournalRead, BuffersAreFilledInOrder)
{
    JournalHarness h;
    auto journal = h.Make();
    ASSERT_TRUE(journal->Create().Ok());
    CJournalPosition pos;
    ASSERT_TRUE(Append(*journal, JE_CLUSTER_HEADER, 25, 11, &pos).Ok());
    std::vector<uint8_t> expected = Payload(25, 11);

    uint32_t type = 0;
    uint32_t length = 0;
    // This is how a caller learns the size: with no buffers, Read returns RPS_BUFFER_TOO_SMALL but
    // still fills in type and length. The code is the expected answer here, not a failure.
    EXPECT_EQ(RPS_BUFFER_TOO_SMALL, journal->Read(pos, &type, &length, nullptr, 0).GetCode());
    EXPECT_EQ(uint32_t(JE_CLUSTER_HEADER), type);
    EXPECT_EQ(25u, length);

    // One byte less than the 25-byte payload, to test the boundary.
    std::vector<uint8_t> tooSmall(24);
    CJournal::IoVec small = {tooSmall.data(), 24};
    // The length pointer may be null, unlike the type pointer checked at the end of this test.
    EXPECT_EQ(RPS_BUFFER_TOO_SMALL, journal->Read(pos, &type, nullptr, &small, 1).GetCode());

    std::vector<uint8_t> exact(25);
    CJournal::IoVec whole = {exact.data(), 25};
    EXPECT_TRUE(journal->Read(pos, &type, nullptr, &whole, 1).Ok());
    EXPECT_EQ(expected, exact);

    // The 0xEE fill makes untouched bytes recognisable afterwards.
    std::vector<uint8_t> first(10, 0xEE);
    std::vector<uint8_t> second(20, 0xEE);
    // The buffers offer 30 bytes for a payload of 25: the first takes 10, the second 15, and the
    // last 5 bytes of the second must keep their fill. Spare room is not an error.
    CJournal::IoVec two[2] = {{first.data(), 10}, {second.data(), 20}};
    EXPECT_TRUE(journal->Read(pos, &type, &length, two, 2).Ok());
    EXPECT_EQ(std::vector<uint8_t>(expected.begin(), expected.begin() + 10), first);
    EXPECT_EQ(std::vector<uint8_t>(expected.begin() + 10, expected.end()),
              std::vector<uint8_t>(second.begin(), second.begin() + 15));
    EXPECT_EQ(std::vector<uint8_t>(5, 0xEE), std::vector<uint8_t>(second.begin() + 15, second.end()));

    // Nothing is written at the current position yet: a normal end of data.
    LogCapture log;
    // RPS_NO_MORE lets a scan stop at the end of the data. The low-level line about the 32 header
    // bytes is still logged, but not the journal's own error line.
    EXPECT_EQ(RPS_NO_MORE, journal->Read(journal->GetCurPos(), &type, &length, nullptr, 0).GetCode());
    EXPECT_FALSE(log.Contains("Failed to read journal.")) << log.Dump();
    EXPECT_TRUE(log.Contains("Failed to read [32] bytes.")) << log.Dump();
    // The position is good, so the null type pointer alone causes RPS_INVALID.
    EXPECT_EQ(RPS_INVALID, journal->Read(pos, nullptr, &length, nullptr, 0).GetCode());
    ASSERT_TRUE(journal->Close().Ok());
}

// ---------------------------------------------------------------------------
// Appends and rolling

TEST(JournalWrite, RollsAtTheSizeLimit)
{
    // A limit of 1 MB keeps the files small enough to roll several times within a test; most tests
    // below do the same.
    JournalHarness h(1, "RpStoreJournalMaxFileSizeMB = 1");
    auto journal = h.Make();
    ASSERT_EQ(1u * MB, journal->GetMaxFileSize());
    ASSERT_TRUE(journal->Create().Ok());
    const uint32_t payload = 300 * KB;
    std::vector<CJournalPosition> positions(5);
    for (uint32_t i = 0; i < 5; ++i)
        ASSERT_TRUE(Append(*journal, JE_CLUSTER_DATA, payload, i, &positions[i]).Ok());
    // An entry takes 32 + 307200 = 307232 bytes. After three of them the file is at 921792, still
    // below 1048576, so the fourth goes in as well and ends at 1229024. The limit is tested before
    // a write, not against the size the file will have after it.
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(CJournalPosition(1, 96 + i * (32 + payload)), positions[i]);
    // Four entries fill the first file to 1229024 bytes; the fifth rolls.
    EXPECT_EQ(CJournalPosition(2, 96), positions[4]);
    // The roll has already added the 32-byte end marker: 1229024 + 32 = 1229056. No Close is
    // needed for that.
    EXPECT_EQ(1229056u, rpstest::FileSize(h.Path(0, 1)));
    ASSERT_TRUE(journal->Flush().Ok());

    // Stepping: to the end marker, over it into file 2, and within the newest
    // file only.
    CJournalPosition marker = journal->IncJrnlPos(positions[3], payload);
    EXPECT_EQ(CJournalPosition(1, 1229024), marker);
    uint32_t type = 0;
    // Preset to a value other than 0, so that the check below proves Read stored the length.
    uint32_t length = 7;
    // With an empty payload there is nothing that could fail to fit, so Read succeeds even without
    // buffers.
    EXPECT_TRUE(journal->Read(marker, &type, &length, nullptr, 0).Ok());
    EXPECT_EQ(uint32_t(JE_FILE_END), type);
    EXPECT_EQ(0u, length);
    // 1229024 + 32 + 0 reaches the size of file 1 exactly, so the step leads to the first entry of
    // the next file.
    EXPECT_EQ(CJournalPosition(2, 96), journal->IncJrnlPos(marker, 0));
    // File 2 is the newest, so reaching its end does not move on to another file; the result is
    // the place where the next entry will go.
    EXPECT_EQ(CJournalPosition(2, 96 + 32 + payload), journal->IncJrnlPos(positions[4], payload));
    // A step may even point beyond what has been written to the newest file.
    EXPECT_EQ(CJournalPosition(2, 96 + 64 + 2 * payload), journal->IncJrnlPos(CJournalPosition(2, 96 + 32 + payload), payload));
    // No file 77 exists, so the result is plain arithmetic: 100 + 32 + 64 = 196, in the same file.
    EXPECT_EQ(CJournalPosition(77, 196), journal->IncJrnlPos(CJournalPosition(77, 100), 64));
    {
        // A length running past the end of an older file is reported.
        LogCapture log;
        // 1229024 + 32 + 100 = 1229156, which is the 12c164 in the log line and 100 past the end
        // of file 1. The step still ends in file 2; only the log tells the two cases apart.
        EXPECT_EQ(CJournalPosition(2, 96), journal->IncJrnlPos(marker, 100));
        EXPECT_TRUE(log.Contains("Sequence offset [12c164] for journal [1] is > file size [1229056]")) << log.Dump();
    }

    for (uint32_t i = 0; i < 5; ++i) {
        std::vector<uint8_t> data;
        ASSERT_TRUE(ReadEntry(*journal, positions[i], &type, &data).Ok());
        EXPECT_EQ(Payload(payload, i), data);
    }
    // The total counts file headers, entry headers and the end marker: 1229056 for file 1 plus
    // 307328 for file 2.
    EXPECT_EQ(1229056u + 96 + 32 + payload, journal->GetSize());
    ASSERT_TRUE(journal->Close().Ok());
}

// Entries passed to one Write call are never split over two files, even when they take the file
// well past its limit.
TEST(JournalWrite, EntriesOfOneCallShareAFile)
{
    JournalHarness h(1, "RpStoreJournalMaxFileSizeMB = 1");
    auto journal = h.Make();
    ASSERT_TRUE(journal->Create().Ok());
    const uint32_t payload = 300 * KB;
    std::vector<std::vector<uint8_t>> data;
    std::vector<CJournal::Entry> entries;
    for (uint32_t i = 0; i < 5; ++i) {
        // The ranges below point into this buffer. When data grows, its inner vectors are moved
        // and their heap blocks stay where they are, so the pointers remain valid until Write has
        // run.
        data.push_back(Payload(payload, 100 + i));
        CJournal::Entry entry(JE_CLUSTER_DATA, 2);
        // Two ranges per entry, written back to back.
        entry.IoVecs.push_back({data.back().data(), 1000});
        entry.IoVecs.push_back({data.back().data() + 1000, payload - 1000});
        entries.push_back(std::move(entry));
    }
    ASSERT_TRUE(journal->Write(entries.data(), static_cast<uint32_t>(entries.size())).Ok());
    // Write stores each entry's position in its JrnlPos.
    for (uint32_t i = 0; i < 5; ++i)
        EXPECT_EQ(CJournalPosition(1, 96 + i * (32 + payload)), entries[i].JrnlPos);
    // 96 + 5 * 307232 = 1536256 bytes, about half a megabyte over the limit, and without an end
    // marker because the file has not rolled.
    EXPECT_EQ(96u + 5 * (32 + payload), rpstest::FileSize(h.Path(0, 1)));
    for (uint32_t i = 0; i < 5; ++i) {
        uint32_t type = 0;
        std::vector<uint8_t> back;
        ASSERT_TRUE(ReadEntry(*journal, entries[i].JrnlPos, &type, &back).Ok());
        EXPECT_EQ(data[i], back);
    }
    // The limit was passed: the next call rolls first.
    CJournalPosition next;
    ASSERT_TRUE(Append(*journal, JE_CLUSTER_DATA, 10, 1, &next).Ok());
    EXPECT_EQ(CJournalPosition(2, 96), next);
    ASSERT_TRUE(journal->Close().Ok());
}

// Each entry of 1 MB plus headers passes the limit by itself, so each append after the first one
// rolls, and four entries make four files.
TEST(JournalWrite, NewFilesAlternateBetweenDirectories)
{
    JournalHarness h(2, "RpStoreJournalMaxFileSizeMB = 1");
    auto journal = h.Make();
    ASSERT_TRUE(journal->Create().Ok());
    for (uint32_t i = 0; i < 4; ++i) {
        CJournalPosition pos;
        ASSERT_TRUE(Append(*journal, JE_CLUSTER_DATA, MB, i, &pos).Ok());
        EXPECT_EQ(i + 1u, pos.Id);
    }
    ASSERT_TRUE(journal->Close().Ok());
    EXPECT_EQ((std::vector<uint64_t>{1, 3}), h.IdsOnDisk(0));
    EXPECT_EQ((std::vector<uint64_t>{2, 4}), h.IdsOnDisk(1));
}

// Checks that an append that fails leaves no trace, so that the next one lands at the same offset
// and earlier entries stay readable.
TEST(JournalWrite, FailedAppendLeavesTheFileAsBefore)
{
    JournalHarness h;
    auto journal = h.Make();
    ASSERT_TRUE(journal->Create().Ok());
    CJournalPosition first;
    ASSERT_TRUE(Append(*journal, JE_CLUSTER_DATA, 4 * KB, 1, &first).Ok());
    CJournalPosition before = journal->GetCurPos();
    uint64_t sizeBefore = rpstest::FileSize(h.Path(0, 1));

    // The OS code is the negated errno stored in an unsigned field. A short write comes with no
    // errno, so its code is 0 while the status is still RPS_OS_ERROR.
    struct Case {
        LmFileOp op;
        int err;
        uint32_t osCode;
    } cases[] = {{LMFOP_WRITE, ENOSPC, static_cast<uint32_t>(-ENOSPC)}, {LMFOP_SHORT_WRITE, 1, 0}};
    for (const Case& c : cases) {
        LogCapture log;
        CLmFaultInjector::Arm(c.op, c.err, 1, 1, "Journal.1");
        CJournalPosition handedOut;
        CStatus status = Append(*journal, JE_CLUSTER_DATA, 8 * KB, 2, &handedOut);
        // Disarmed before the checks, so that a fault which did not fire cannot hit the next
        // append.
        CLmFaultInjector::DisarmAll();
        EXPECT_EQ(RPS_OS_ERROR, status.GetCode());
        EXPECT_EQ(c.osCode, status.GetOsCode());
        // The position handed out is the end of the file.
        EXPECT_EQ(before, handedOut);
        EXPECT_EQ(before, journal->GetCurPos());
        // An unchanged size means that no part of the failed entry is left behind, not even after
        // a short write.
        EXPECT_EQ(sizeBefore, rpstest::FileSize(h.Path(0, 1)));
        // 8192 + 32 = 8224: header and payload are counted as one write.
        EXPECT_TRUE(log.Contains("Failed to write [8224] bytes.")) << log.Dump();
        EXPECT_TRUE(log.Contains("Failed to write journal file [1].")) << log.Dump();
        EXPECT_TRUE(log.Contains("Failed to write to journal.")) << log.Dump();
    }
    CJournalPosition next;
    ASSERT_TRUE(Append(*journal, JE_CLUSTER_DATA, 8 * KB, 3, &next).Ok());
    EXPECT_EQ(before, next);
    uint32_t type = 0;
    std::vector<uint8_t> data;
    ASSERT_TRUE(ReadEntry(*journal, next, &type, &data).Ok());
    EXPECT_EQ(Payload(8 * KB, 3), data);
    ASSERT_TRUE(ReadEntry(*journal, first, &type, &data).Ok());
    EXPECT_EQ(Payload(4 * KB, 1), data);
    ASSERT_TRUE(journal->Close().Ok());
}

// A roll has two steps, ending the old file and creating the new one. Failing in the first can be
// retried; failing in the second leaves the journal unusable until it is opened again.
TEST(JournalWrite, FailedRollLeavesNoCurrentFileUntilReopened)
{
    JournalHarness h(1, "RpStoreJournalMaxFileSizeMB = 1");
    auto journal = h.Make();
    ASSERT_TRUE(journal->Create().Ok());
    CJournalPosition pos;
    // Takes file 1 past its limit, so each append that follows has to roll first.
    ASSERT_TRUE(Append(*journal, JE_CLUSTER_DATA, MB, 1, &pos).Ok());

    // The end marker cannot be written: the roll fails and file 1 stays as it was.
    CLmFaultInjector::Arm(LMFOP_WRITE, EIO, 1, 1, "Journal.1");
    EXPECT_EQ(RPS_OS_ERROR, Append(*journal, JE_CLUSTER_DATA, 10, 2, &pos).GetCode());
    CLmFaultInjector::DisarmAll();
    // The size is that of header and entry alone, so no piece of the marker remains.
    EXPECT_EQ(96u + 32 + MB, rpstest::FileSize(h.Path(0, 1)));

    // The new file cannot be created: no current file any more.
    LogCapture log;
    CLmFaultInjector::Arm(LMFOP_OPEN, EACCES, 1, 1, "Journal.2");
    // This attempt gets past the marker and fails on file 2. File 1 is already ended by then, so
    // there is no file left to append to.
    EXPECT_EQ(RPS_OS_ERROR, Append(*journal, JE_CLUSTER_DATA, 10, 2, &pos).GetCode());
    CLmFaultInjector::DisarmAll();
    EXPECT_TRUE(log.Contains("Failed to create journal file [")) << log.Dump();
    EXPECT_TRUE(log.Contains("Failed to commit journal file.")) << log.Dump();
    // No fault is armed any more: the failure now comes from the journal's own state.
    EXPECT_EQ(RPS_INVALID_STATE, Append(*journal, JE_CLUSTER_DATA, 10, 3, &pos).GetCode());
    EXPECT_FALSE(journal->GetCurPos().IsValid());
    EXPECT_EQ(RPS_INVALID_STATE, journal->Flush().GetCode());
    // Close succeeds without a current file. It comes before the reassignment below because
    // h.Make() builds the new journal while the old one still exists.
    EXPECT_TRUE(journal->Close().Ok());

    // Reopened, the journal goes on in file 1 over its end marker.
    journal = h.Make();
    ASSERT_TRUE(journal->Open().Ok());
    // 1048704 is the offset of the marker itself, not the one behind it, so the next append
    // replaces the marker.
    EXPECT_EQ(CJournalPosition(1, 96 + 32 + MB), journal->GetCurPos());
    ASSERT_TRUE(journal->Close().Ok());
}

// ---------------------------------------------------------------------------
// Flushing

TEST(JournalFlush, FailedBackgroundFlushFailsTheRollThatCollectsIt)
{
    JournalHarness h(1, "RpStoreJournalMaxFileSizeMB = 1\nRpStoreJournalMaxPendingFlush = 1");
    auto journal = h.Make();
    ASSERT_TRUE(journal->Create().Ok());
    CJournalPosition pos;
    ASSERT_TRUE(Append(*journal, JE_CLUSTER_DATA, MB, 1, &pos).Ok());
    LogCapture log;
    CLmFaultInjector::Arm(LMFOP_FLUSH, EIO, 1, 1, "Journal.1");
    // Rolls file 1, whose background flush fails.
    ASSERT_TRUE(Append(*journal, JE_CLUSTER_DATA, MB, 2, &pos).Ok());
    // The append succeeds because it does not wait for the flush it started; the error stays with
    // file 1 until something collects it.
    EXPECT_EQ(2u, pos.Id);

    // With one pending flush allowed, this roll waits for file 1's and
    // reports its failure.
    CStatus status = Append(*journal, JE_CLUSTER_DATA, MB, 3, &pos);
    // The error concerns file 1, but it is returned by an append meant for file 3. A caller cannot
    // assume that a failed append is about the entry it passed.
    EXPECT_EQ(RPS_OS_ERROR, status.GetCode());
    EXPECT_EQ(static_cast<uint32_t>(-EIO), status.GetOsCode());
    // The fault was armed for a single occurrence and has been used up, so the flushes below
    // succeed.
    EXPECT_EQ(1u, CLmFaultInjector::Fired(LMFOP_FLUSH));
    EXPECT_TRUE(log.Contains("Failed to flush file [" + h.Path(0, 1) + "], Error [")) << log.Dump();
    EXPECT_TRUE(log.Contains("Failed to flush file [" + h.Path(0, 1) + "]. Status [")) << log.Dump();
    EXPECT_TRUE(log.Contains("Failed to flush file(s).")) << log.Dump();
    EXPECT_TRUE(log.Contains("Failed to commit journal file.")) << log.Dump();
    // File 2 stays current and ends after its one entry: the failed append wrote neither the third
    // entry nor an end marker.
    EXPECT_EQ(CJournalPosition(2, 96 + 32 + MB), journal->GetCurPos());

    // Reported once: the next roll succeeds.
    ASSERT_TRUE(Append(*journal, JE_CLUSTER_DATA, MB, 4, &pos).Ok());
    EXPECT_EQ(CJournalPosition(3, 96), pos);
    ASSERT_TRUE(journal->Flush().Ok());
    EXPECT_EQ(0u, journal->GetPendingFlushCount());
    ASSERT_TRUE(journal->Close().Ok());
}

TEST(JournalFlush, FlushWaitsForRolledFilesAndReportsTheCurrentFile)
{
    JournalHarness h(1, "RpStoreJournalMaxFileSizeMB = 1");
    CCounters counters;
    counters.Enable(true);
    auto journal = h.Make(&counters);
    ASSERT_TRUE(journal->Create().Ok());
    CJournalPosition pos;
    // Four entries of 1 MB cause three rolls and so leave four files.
    for (uint32_t i = 0; i < 4; ++i)
        ASSERT_TRUE(Append(*journal, JE_CLUSTER_DATA, MB, i, &pos).Ok());
    ASSERT_TRUE(journal->Flush().Ok());
    EXPECT_EQ(0u, journal->GetPendingFlushCount());
    // Three rolled files and the current one went through the pool.
    EXPECT_EQ(4u, counters.Get(CCounters::JOURNAL_FLUSH_FILE).Samples);
    // Only the explicit Flush call counts here; the flushes started by rolling do not.
    EXPECT_EQ(1u, counters.Get(CCounters::JOURNAL_FLUSH).Samples);
    // Four entries with their 32-byte headers plus the three end markers written by the rolls. The
    // 96-byte file headers are not part of this count.
    EXPECT_EQ(4u * (MB + 32) + 3 * 32, counters.Get(CCounters::JOURNAL_WRITE).Bytes);
    // Payload bytes only: neither entry headers nor end markers add to the checksum counter.
    EXPECT_EQ(4u * MB, counters.Get(CCounters::JOURNAL_WRITE_CRC).Bytes);

    // Reads are counted with their header and payload bytes.
    uint32_t type = 0;
    std::vector<uint8_t> data;
    ASSERT_TRUE(ReadEntry(*journal, pos, &type, &data).Ok());
    // ReadEntry calls Read twice, first for the size and then for the data, yet only the second
    // call has a payload to check. The same two calls explain the bytes below: 32, then 32 +
    // 1048576.
    EXPECT_EQ(1u, counters.Get(CCounters::JOURNAL_READ_CRC).Samples);
    EXPECT_EQ(MB, counters.Get(CCounters::JOURNAL_READ_CRC).Bytes);
    EXPECT_EQ(32u + 32 + MB, counters.Get(CCounters::JOURNAL_READ).Bytes);
    // Opening checks every file: four opens.
    ASSERT_TRUE(journal->Close().Ok());
    // Reset so that the samples below come from Open alone.
    counters.Reset();
    ASSERT_TRUE(journal->Open().Ok());
    EXPECT_EQ(4u, counters.Get(CCounters::JOURNAL_OPEN_FILE).Samples);

    LogCapture log;
    CLmFaultInjector::Arm(LMFOP_FLUSH, EIO, 1, 1, "Journal.4");
    CStatus status = journal->Flush();
    CLmFaultInjector::DisarmAll();
    EXPECT_EQ(RPS_OS_ERROR, status.GetCode());
    // One failed flush of the current file logs this line twice, so the count is checked instead
    // of mere presence.
    EXPECT_EQ(2u, log.Count("Failed to flush journal file [" + h.Path(0, 4) + "].")) << log.Dump();
    // The failure does not stick: the next Flush tries again and succeeds.
    ASSERT_TRUE(journal->Flush().Ok());
    ASSERT_TRUE(journal->Close().Ok());
}

// The pool is shared by all journals of the process. The first journal creates it, and it lives
// until the last one is destroyed.
TEST(JournalFlush, JournalsShareOneFlushPool)
{
    JournalHarness h(1, "MaxFlushPoolThreads = 3");
    // Holds only if no journal from an earlier test is still alive.
    ASSERT_EQ(nullptr, CJournal::GetFlushPool());
    LogCapture log;
    auto first = h.Make();
    KxThreadPool* pool = CJournal::GetFlushPool();
    ASSERT_NE(nullptr, pool);
    EXPECT_EQ(3u, pool->getThreadLimit());
    EXPECT_TRUE(log.Contains("Flush threadpool size [3]")) << log.Dump();
    auto second = h.Make();
    EXPECT_EQ(pool, CJournal::GetFlushPool());
    // Destroying one of two journals must leave the pool in place, since the other still needs it.
    first.reset();
    EXPECT_EQ(pool, CJournal::GetFlushPool());
    second.reset();
    EXPECT_EQ(nullptr, CJournal::GetFlushPool());
    EXPECT_TRUE(log.Contains("Destroyed the flush thread poool.")) << log.Dump();
}

// ---------------------------------------------------------------------------
// Configuration

TEST(JournalConfig, FileSizeLimitIsKeptWithinThirtyTwoBits)
{
    // 4096 MB is 2^32 bytes, one more than a 32-bit offset can express, so 4095 is the largest
    // size accepted and larger ones are reduced to it with a log line. A missing key and 0 both
    // give the default of 128 without that line.
    struct Case {
        const char* keys;
        uint32_t sizeMb;
        bool clampLine;
    } cases[] = {
        {"", 128, false},
        {"RpStoreJournalMaxFileSizeMB = 0", 128, false},
        {"RpStoreJournalMaxFileSizeMB = 4095", 4095, false},
        {"RpStoreJournalMaxFileSizeMB = 4096", 4095, true},
        {"RpStoreJournalMaxFileSizeMB = 100000", 4095, true},
    };
    for (const Case& c : cases) {
        JournalHarness h(1, c.keys);
        // Must exist before Make, because the settings are logged while the journal is being
        // built.
        LogCapture log;
        auto journal = h.Make();
        EXPECT_EQ(c.sizeMb * uint64_t(MB), journal->GetMaxFileSize()) << c.keys;
        EXPECT_EQ(c.clampLine, log.Contains("does not fit a journal file")) << c.keys;
        EXPECT_TRUE(log.Contains("MaxOpenFiles [64], MaxFileSizeMB [" + std::to_string(c.sizeMb) +
                                 "], MaxPendingFlush [32]"))
            << log.Dump();
    }
    JournalHarness h(1, "RpStoreJournalMaxOpenFiles = 9\nRpStoreJournalMaxPendingFlush = 2");
    auto journal = h.Make();
    EXPECT_EQ(9u, journal->GetMaxOpenFiles());
    EXPECT_EQ(2u, journal->GetMaxPendingFlush());
}

// ---------------------------------------------------------------------------
// The open-file table

TEST(JournalLruCache, PinsAndRecency)
{
    CLruCache<int, int> table;
    table.Initialize(3);
    int value = 0;
    EXPECT_EQ(RPS_NOT_FOUND, table.Get(1, &value, false).GetCode());
    table.Put(1, 10, false);
    table.Put(2, 20, false);
    table.Put(3, 30, true);
    // Pinned entries count towards the capacity although they are missing from the recency list,
    // which runs from least to most recently used.
    EXPECT_TRUE(table.IsFull());
    EXPECT_EQ((std::vector<int>{1, 2}), table.GetRecencyOrder());
    // A present key changes nothing.
    table.Put(1, 99, true);
    // Getting key 1 moves it to the recent end. The value is still 10, and its place in the list
    // shows that the second Put added no pin either.
    EXPECT_TRUE(table.Get(1, &value, false).Ok());
    EXPECT_EQ(10, value);
    EXPECT_EQ((std::vector<int>{2, 1}), table.GetRecencyOrder());
    // A pinned entry leaves the recency list and comes back where asked.
    EXPECT_TRUE(table.Get(2, &value, true).Ok());
    EXPECT_TRUE(table.Get(2, &value, true).Ok());
    // Pins are counted, so key 2 needs two RemovePin calls before it can be evicted.
    EXPECT_EQ(2, table.GetPinCount(2));
    EXPECT_EQ((std::vector<int>{1}), table.GetRecencyOrder());
    // The first call only lowers the count to 1; the end of the list asked for matters only when
    // the last pin goes.
    EXPECT_TRUE(table.RemovePin(2, LRU_LEAST_RECENT).Ok());
    EXPECT_EQ((std::vector<int>{1}), table.GetRecencyOrder());
    EXPECT_TRUE(table.RemovePin(2, LRU_LEAST_RECENT).Ok());
    EXPECT_EQ((std::vector<int>{2, 1}), table.GetRecencyOrder());
    EXPECT_TRUE(table.RemovePin(3, LRU_MOST_RECENT).Ok());
    EXPECT_EQ((std::vector<int>{2, 1, 3}), table.GetRecencyOrder());
    // Key 3 is present but has no pin left, which is a different error from an unknown key.
    EXPECT_EQ(RPS_INVALID_STATE, table.RemovePin(3, LRU_MOST_RECENT).GetCode());
    EXPECT_EQ(RPS_NOT_FOUND, table.RemovePin(7, LRU_MOST_RECENT).GetCode());

    // The list is 2, 1, 3 here, so key 2 is taken from the front and its value 20 handed back.
    EXPECT_TRUE(table.RemoveLru(&value).Ok());
    EXPECT_EQ(20, value);
    EXPECT_TRUE(table.Remove(3).Ok());
    EXPECT_EQ(RPS_NOT_FOUND, table.Remove(3).GetCode());
    EXPECT_TRUE(table.Get(1, &value, true).Ok());
    EXPECT_EQ(RPS_NOT_FOUND, table.RemoveLru(&value).GetCode());  // only pinned entries left
    EXPECT_TRUE(table.Remove(1).Ok());  // whatever its pins
    EXPECT_EQ(0u, table.GetCount());

    // With eviction on, a Put into a table above its capacity drops the
    // least recently used unpinned entry first.
    CLruCache<int, int> evicting;
    // The check happens before the insert. The second Put finds one entry, not above the capacity
    // of 1, and evicts nothing; the third finds two and drops key 1. The table thus settles one
    // above its capacity.
    evicting.Initialize(1);
    evicting.Put(1, 1, false);
    evicting.Put(2, 2, false);
    evicting.Put(3, 3, false);
    EXPECT_EQ((std::vector<int>{2, 3}), evicting.GetRecencyOrder());
    // Without eviction nothing limits the count, so the caller has to make room itself.
    evicting.SetEvict(false);
    evicting.Put(4, 4, false);
    EXPECT_EQ(3u, evicting.GetCount());
}

TEST(JournalOpenFiles, TableKeepsTheLastFilesRead)
{
    JournalHarness h(1, "RpStoreJournalMaxFileSizeMB = 1\nRpStoreJournalMaxOpenFiles = 4");
    auto journal = h.Make();
    ASSERT_TRUE(journal->Create().Ok());
    std::vector<CJournalPosition> positions;
    for (uint32_t i = 0; i < 7; ++i) {
        CJournalPosition pos;
        ASSERT_TRUE(Append(*journal, JE_CLUSTER_DATA, MB, i, &pos).Ok());
        positions.push_back(pos);
    }
    ASSERT_TRUE(journal->Flush().Ok());
    // Rolled files lose their pins once flushed; the table settles below its
    // capacity.
    EXPECT_LE(journal->GetOpenFileIds().size(), 3u);

    // Counts 5 down to 0; testing before the decrement keeps the unsigned counter from wrapping
    // inside the loop. Entry i lies in file i + 1, so files 6 to 1 are read in that order and file
    // 7 is not read at all.
    for (uint32_t i = 6; i-- > 0;) {
        uint32_t type = 0;
        std::vector<uint8_t> data;
        ASSERT_TRUE(ReadEntry(*journal, positions[i], &type, &data).Ok());
        EXPECT_EQ(Payload(MB, i), data);
    }
    // The current file and the last two files read.
    EXPECT_EQ((std::vector<uint64_t>{1, 2, 7}), journal->GetOpenFileIds());
    ASSERT_TRUE(journal->Close().Ok());
}

TEST(JournalOpenFiles, FlushedRolledFileIsClosedBeforeFilesRead)
{
    JournalHarness h(1, "RpStoreJournalMaxFileSizeMB = 1\nRpStoreJournalMaxOpenFiles = 4");
    auto journal = h.Make();
    ASSERT_TRUE(journal->Create().Ok());
    std::vector<CJournalPosition> positions;
    for (uint32_t i = 0; i < 4; ++i) {
        CJournalPosition pos;
        ASSERT_TRUE(Append(*journal, JE_CLUSTER_DATA, MB, i, &pos).Ok());
        positions.push_back(pos);
    }
    ASSERT_TRUE(journal->Flush().Ok());
    uint32_t type = 0;
    std::vector<uint8_t> data;
    // Files 1 and 2 are read and so released as the most recently used.
    ASSERT_TRUE(ReadEntry(*journal, positions[0], &type, &data).Ok());
    ASSERT_TRUE(ReadEntry(*journal, positions[1], &type, &data).Ok());
    EXPECT_EQ((std::vector<uint64_t>{1, 2, 4}), journal->GetOpenFileIds());
    // Rolling file 4 opens file 5; file 1, the least recently read, makes room.
    CJournalPosition pos;
    // Ten bytes are enough to roll, as file 4 is already past its limit.
    ASSERT_TRUE(Append(*journal, JE_CLUSTER_DATA, 10, 9, &pos).Ok());
    EXPECT_EQ(CJournalPosition(5, 96), pos);
    EXPECT_EQ((std::vector<uint64_t>{2, 4, 5}), journal->GetOpenFileIds());
    // File 4's flush is collected: it goes to the front of the table.
    ASSERT_TRUE(journal->Flush().Ok());
    // Reading file 3 needs room: the flushed rolled file 4 is closed, not
    // file 2 that was released by a read before it.
    ASSERT_TRUE(ReadEntry(*journal, positions[2], &type, &data).Ok());
    EXPECT_EQ((std::vector<uint64_t>{2, 3, 5}), journal->GetOpenFileIds());
    ASSERT_TRUE(journal->Close().Ok());
}

TEST(JournalOpenFiles, FileLevelFailures)
{
    JournalHarness h(1, "RpStoreJournalMaxFileSizeMB = 1\nRpStoreJournalMaxOpenFiles = 2");
    auto journal = h.Make();
    ASSERT_TRUE(journal->Create().Ok());
    std::vector<CJournalPosition> positions;
    for (uint32_t i = 0; i < 4; ++i) {
        CJournalPosition pos;
        ASSERT_TRUE(Append(*journal, JE_CLUSTER_DATA, MB, i, &pos).Ok());
        positions.push_back(pos);
    }
    ASSERT_TRUE(journal->Flush().Ok());
    // With only file 4 open, the reads of other files below have to open them, and so meet the
    // faults armed for opening.
    ASSERT_EQ((std::vector<uint64_t>{4}), journal->GetOpenFileIds());
    uint32_t type = 0;
    std::vector<uint8_t> data;

    {
        // Unknown file.
        LogCapture log;
        // The id is not known to the journal, so this is RPS_NOT_FOUND and not an OS error. The
        // offset in the log line is hexadecimal: 60 is 96.
        EXPECT_EQ(RPS_NOT_FOUND, journal->Read(CJournalPosition(99, 96), &type, nullptr, nullptr, 0).GetCode());
        EXPECT_TRUE(log.Contains("Failed to open journal file for id [99].")) << log.Dump();
        EXPECT_TRUE(log.Contains("Failed to read journal. Jid [99], Offset [60].")) << log.Dump();
    }
    {
        // The handle cannot be opened; the pin is given back, so the file can
        // be opened (and closed again by the table) later.
        LogCapture log;
        CLmFaultInjector::Arm(LMFOP_OPEN, EMFILE, 1, 1, "Journal.1");
        CStatus status = ReadEntry(*journal, positions[0], &type, &data);
        CLmFaultInjector::DisarmAll();
        EXPECT_EQ(RPS_OS_ERROR, status.GetCode());
        EXPECT_EQ(static_cast<uint32_t>(-EMFILE), status.GetOsCode());
        EXPECT_TRUE(log.Contains("Failed to open journal file for id [1].")) << log.Dump();
        ASSERT_TRUE(ReadEntry(*journal, positions[0], &type, &data).Ok());
        EXPECT_EQ(Payload(MB, 0), data);
    }
    {
        // Read errors, of the header and of the payload (ReadEntry reads the
        // header alone first).
        struct Case {
            // ReadEntry causes three file reads: the header for the size query, then the header
            // again and the payload. The third is the payload read of 1048576 bytes; the first
            // stops at 32.
            uint32_t occurrence;
            const char* line;
        } cases[] = {{1, "Failed to read [32] bytes."}, {3, "Failed to read [1048576] bytes."}};
        for (const Case& c : cases) {
            LogCapture log;
            CLmFaultInjector::Arm(LMFOP_READ, EIO, c.occurrence, 1, "Journal.4");
            CStatus status = ReadEntry(*journal, positions[3], &type, &data);
            CLmFaultInjector::DisarmAll();
            EXPECT_EQ(RPS_OS_ERROR, status.GetCode());
            EXPECT_TRUE(log.Contains(c.line)) << log.Dump();
            EXPECT_TRUE(log.Contains("Failed to read journal. Jid [4], Offset [60].")) << log.Dump();
        }
        // Reads are positional: they never move the handle, so a failing
        // seek cannot touch them, and readers of one file need not wait for
        // each other.
        CLmFaultInjector::Arm(LMFOP_SEEK, EIO, 1, 0);
        ASSERT_TRUE(ReadEntry(*journal, positions[3], &type, &data).Ok());
        EXPECT_EQ(Payload(MB, 3), data);
        EXPECT_EQ(0u, CLmFaultInjector::Fired(LMFOP_SEEK));
        CLmFaultInjector::DisarmAll();
    }
    {
        // Closing a file the table chose fails: logged, and otherwise ignored.
        LogCapture log;
        CLmFaultInjector::Arm(LMFOP_CLOSE, EIO, 1, 0);
        // The table has room for two files and file 4 is current, so reading files 2 and 3 makes
        // it close files opened by earlier reads. Those closes fail, yet both reads must succeed.
        ASSERT_TRUE(ReadEntry(*journal, positions[1], &type, &data).Ok());
        ASSERT_TRUE(ReadEntry(*journal, positions[2], &type, &data).Ok());
        CLmFaultInjector::DisarmAll();
        EXPECT_TRUE(log.Contains("Failed to close journal file. Id [")) << log.Dump();
        EXPECT_TRUE(log.Contains("Failed to close file [")) << log.Dump();
        EXPECT_EQ(Payload(MB, 2), data);
    }
    ASSERT_TRUE(journal->Close().Ok());
}

// Creation can fail before or after the file exists on disk, and in both cases the directory must
// end up empty.
TEST(JournalCreate, FailedCreationLeavesNoFile)
{
    struct Case {
        LmFileOp op;
        int err;
        uint32_t osCode;
    } cases[] = {
        {LMFOP_OPEN, EACCES, static_cast<uint32_t>(-EACCES)},
        {LMFOP_WRITE, ENOSPC, static_cast<uint32_t>(-ENOSPC)},
        {LMFOP_SHORT_WRITE, 1, 0},
    };
    for (const Case& c : cases) {
        JournalHarness h;
        auto journal = h.Make();
        LogCapture log;
        CLmFaultInjector::Arm(c.op, c.err);
        CStatus status = journal->Create();
        CLmFaultInjector::DisarmAll();
        EXPECT_EQ(RPS_OS_ERROR, status.GetCode());
        EXPECT_EQ(c.osCode, status.GetOsCode());
        // When the write fails the file has already been opened, so Create has to remove it again.
        EXPECT_TRUE(h.IdsOnDisk(0).empty());
        EXPECT_TRUE(log.Contains("Failed to create journal file [" + h.Path(0, 1) + "] for id [1].")) << log.Dump();
        EXPECT_TRUE(log.Contains("Failed to create journal.")) << log.Dump();
        EXPECT_FALSE(journal->GetCurPos().IsValid());
        // Close must accept a journal whose creation failed.
        EXPECT_TRUE(journal->Close().Ok());
    }

    // A journal without directories creates nothing anywhere.
    JournalHarness h(0);
    auto journal = h.Make();
    // There is nowhere to put a file, so the call fails with RPS_INVALID before any OS error can
    // arise.
    EXPECT_EQ(RPS_INVALID, journal->Create().GetCode());
    EXPECT_FALSE(rpstest::FileSize(CJournal::GetFileName(1)) > 0);
}

// ---------------------------------------------------------------------------
// Concurrency

TEST(JournalConcurrency, ReadersFlushesAndQueriesBesideOneAppender)
{
    // Tight limits on open files and pending flushes make rolling, evicting and waiting for
    // flushes happen often while the other threads run.
    JournalHarness h(2, "RpStoreJournalMaxFileSizeMB = 1\nRpStoreJournalMaxOpenFiles = 3\nRpStoreJournalMaxPendingFlush = 2");
    CCounters counters;
    counters.Enable(true);
    auto journal = h.Make(&counters);
    ASSERT_TRUE(journal->Create().Ok());

    const uint32_t entryCount = 160;
    // With its header an entry takes 16421 bytes. File 1 is at 1034619 after 63 entries and passes
    // the limit with the 64th, so 160 entries spread over three files as 64, 64 and 32.
    const uint32_t entrySize = 16 * KB + 5;
    std::mutex positionsMutex;
    std::vector<CJournalPosition> positions;  // guarded by positionsMutex
    std::atomic<bool> done{false};
    std::atomic<uint32_t> failures{0};

    std::thread writer([&] {
        for (uint32_t i = 0; i < entryCount; ++i) {
            CJournalPosition pos;
            if (!Append(*journal, JE_CLUSTER_DATA, entrySize, i, &pos).Ok()) {
                ++failures;
                break;
            }
            // The lock is taken only after Append has returned, so appends run beside the readers,
            // and a reader can only pick a position whose entry is complete.
            std::lock_guard<std::mutex> lock(positionsMutex);
            positions.push_back(pos);
        }
        // Set on the failure path as well, since the other four threads loop until they see it and
        // the joins below would never return.
        done = true;
    });
    auto reader = [&](uint32_t seed) {
        // A local variable, so each thread has its own sequence; the different seeds send the two
        // readers to different entries.
        uint32_t step = seed;
        while (!done) {
            CJournalPosition pos;
            uint32_t index = 0;
            {
                std::lock_guard<std::mutex> lock(positionsMutex);
                // Until the first entry is published there is nothing to pick. The continue leaves
                // the block and so releases the lock for the writer.
                if (positions.empty())
                    continue;
                step = step * 1103515245u + 12345u;
                // Drops the low 8 bits, which repeat after short periods in a generator of this
                // kind.
                index = (step >> 8) % positions.size();
                // Copied while the lock is held, because a push_back may reallocate the vector.
                pos = positions[index];
            }
            uint32_t type = 0;
            std::vector<uint8_t> data;
            // The index is also the seed the writer used for the payload, so an intact entry read
            // from the wrong place is caught too.
            if (!ReadEntry(*journal, pos, &type, &data).Ok() || data != Payload(entrySize, index))
                ++failures;
        }
    };
    std::thread reader1(reader, 1);
    std::thread reader2(reader, 2);
    std::thread flusher([&] {
        while (!done) {
            if (!journal->Flush().Ok())
                ++failures;
        }
    });
    std::thread queries([&] {
        while (!done) {
            CJournalPosition cur = journal->GetCurPos();
            // An appender at work must never expose a moment without a current file, not even in
            // the middle of a roll.
            if (!cur.IsValid() || journal->GetSize() == 0)
                ++failures;
            // The results of these three calls are ignored; they are here to run beside the writer
            // and its rolls.
            journal->IsValid(cur);
            journal->IncJrnlPos(CJournalPosition(1, 96), entrySize);
            journal->GetOpenFileIds();
        }
    });
    // Joined first because it sets done, which ends the others. Once all five are joined,
    // positions can be read without the mutex.
    writer.join();
    reader1.join();
    reader2.join();
    flusher.join();
    queries.join();
    EXPECT_EQ(0u, failures.load());
    // More than two files means that at least two rolls happened while the other threads were
    // busy.
    EXPECT_GT(positions.back().Id, 2u);
    ASSERT_TRUE(journal->Close().Ok());

    // Everything reads back after a reopen too.
    journal = h.Make();
    ASSERT_TRUE(journal->Open().Ok());
    for (uint32_t i = 0; i < entryCount; ++i) {
        uint32_t type = 0;
        std::vector<uint8_t> data;
        ASSERT_TRUE(ReadEntry(*journal, positions[i], &type, &data).Ok());
        ASSERT_EQ(Payload(entrySize, i), data);
    }
    ASSERT_TRUE(journal->Close().Ok());
}

TEST(JournalConcurrency, ReadOfAFileRemovedMeanwhileFailsCleanly)
{
    JournalHarness h(1, "RpStoreJournalMaxFileSizeMB = 1\nRpStoreJournalMaxOpenFiles = 4");
    auto journal = h.Make();
    ASSERT_TRUE(journal->Create().Ok());
    const uint32_t entrySize = 64 * KB;
    std::vector<CJournalPosition> positions;
    // An entry takes 65568 bytes, so a file is still below the limit after 15 entries and past it
    // after 16. The 96 entries therefore fill six files.
    for (uint32_t i = 0; i < 16 * 6; ++i) {
        CJournalPosition pos;
        ASSERT_TRUE(Append(*journal, JE_CLUSTER_DATA, entrySize, i, &pos).Ok());
        positions.push_back(pos);
    }
    ASSERT_TRUE(journal->Flush().Ok());
    uint64_t lastId = journal->GetLastFileId();
    ASSERT_GE(lastId, 6u);

    std::atomic<bool> stop{false};
    std::atomic<uint32_t> wrong{0};
    std::atomic<uint32_t> reads{0};
    auto reader = [&](uint32_t start) {
        uint32_t i = start;
        while (!stop) {
            // 7 and 96 have no common factor, so each reader visits all the entries, in old and
            // new files alike, before it repeats.
            i = (i + 7) % positions.size();
            uint32_t type = 0;
            std::vector<uint8_t> data;
            CStatus status = ReadEntry(*journal, positions[i], &type, &data);
            ++reads;
            // A read may succeed or fail while files disappear, but success must deliver the right
            // bytes. RPS_NOT_FOUND and RPS_OS_ERROR are the accepted failures; anything else, such
            // as RPS_CORRUPT, counts as wrong.
            if (status.Ok()) {
                if (data != Payload(entrySize, i))
                    ++wrong;
            } else if (status.GetCode() != RPS_NOT_FOUND && status.GetCode() != RPS_OS_ERROR) {
                ++wrong;
            }
        }
    };
    std::thread reader1(reader, 0);
    std::thread reader2(reader, 3);
    // Makes sure the readers are at work before the first file is removed; otherwise the
    // truncation could be over before they start.
    rpstest::WaitFor([&] { return reads.load() > 20; });
    // Each step moves the start of the journal by one file, so the files go one at a time under
    // the readers. EXPECT is used because an ASSERT would leave the test with unjoined threads,
    // and destroying those ends the process.
    for (uint64_t id = 2; id <= lastId; ++id)
        EXPECT_TRUE(journal->TruncateLeft(CJournalPosition(id, 96)).Ok());
    stop = true;
    reader1.join();
    reader2.join();
    EXPECT_EQ(0u, wrong.load());
    // Only the newest file remains, both in the journal's own view and on disk.
    EXPECT_EQ(lastId, journal->GetFirstFileId());
    EXPECT_EQ((std::vector<uint64_t>{lastId}), h.IdsOnDisk(0));
    ASSERT_TRUE(journal->Close().Ok());
}
