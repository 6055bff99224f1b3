// Fixtures for readers of a VM store that another process writes: an RP
// stream whose every write is a function of its RP's number, so that the
// reading process knows what any RP must hold without being told by the
// writer; and a snapshot of every file under a directory, to show that a
// reader changed nothing on disk.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <sys/types.h>

namespace rpstest {

// RP n (1, 2, ...) is made of the writes 1 to WritesPerRp(), write i with
// sequence number (n - 1) * SEQNUMS_PER_RP + i, and is cut at n *
// SEQNUMS_PER_RP. Every FULL_EVERY-th RP (n % FULL_EVERY == 1) rewrites the
// whole disk with its first writes; the others write scattered ranges only,
// so that a read as of most RPs walks back through several of them. Every
// sector written carries a stamp (RP, write, sector) that a failure message
// decodes.
class NumberedRpStream {
public:
    static const uint64_t SEQNUMS_PER_RP = 100;
    static const uint64_t FULL_EVERY = 4;
    static const uint32_t SECTOR = 512;

    // One write: where and how much.
    struct Extent {
        uint64_t Offset = 0;
        uint32_t Size = 0;
    };

    // diskBytes: a multiple of 64 KiB.
    explicit NumberedRpStream(uint64_t diskBytes);

    uint64_t DiskBytes() const { return m_DiskBytes; }
    uint32_t WritesPerRp() const { return m_FullWrites + SCATTERED_WRITES; }
    // Write `index` (1-based) of RP `rp`.
    Extent WriteOf(uint64_t rp, uint32_t index) const;
    std::vector<uint8_t> DataOf(uint64_t rp, uint32_t index) const;
    static uint64_t WriteSeqNum(uint64_t rp, uint32_t index) { return (rp - 1) * SEQNUMS_PER_RP + index; }
    static uint64_t CutSeqNum(uint64_t rp) { return rp * SEQNUMS_PER_RP; }
    // Where a writer goes on once the store has accepted everything up to
    // lastSeqNum: the RP and the first write of it not accepted yet (1 when
    // the RP is not begun).
    static void ResumeAfter(uint64_t lastSeqNum, uint64_t* pRp, uint32_t* pIndex);

    // The whole disk as a read as of RP `rp` returns when the kept history
    // begins with RP `first` (the RPs before it pruned): the newest write of
    // every sector among RPs first to rp, `fill` where none of them wrote.
    std::vector<uint8_t> Expected(uint64_t rp, uint64_t first, uint8_t fill) const;
    // What a sector holds, in words ("RP 12 write 3 sector 40", "fill",
    // "unknown").
    static std::string Describe(const uint8_t* pSector, uint8_t fill);

private:
    static const uint32_t SCATTERED_WRITES = 6;
    static const uint32_t FULL_WRITE_BYTES = 65536;
    uint64_t m_DiskBytes;
    uint32_t m_FullWrites;
};

// Compares reads with the stream's model.
class ExpectedImages {
public:
    ExpectedImages(const NumberedRpStream& stream, uint8_t fill) : m_Stream(stream), m_Fill(fill) {}
    // A read of RP rp when the kept history begins with RP first: empty when
    // it holds what the model says, otherwise the first differing sector
    // with what each side holds there.
    std::string Compare(uint64_t rp, uint64_t first, const std::vector<uint8_t>& got) const;

private:
    const NumberedRpStream& m_Stream;
    uint8_t m_Fill;
};

// The state of one file or directory as a snapshot keeps it.
struct FileState {
    bool IsDirectory = false;
    uint64_t Size = 0;
    ino_t Inode = 0;
    int64_t MTimeNs = 0;
    int64_t CTimeNs = 0;
    std::string Bytes;  // regular files: the whole contents
};

// Every file and directory under a root (the root itself included, as ""),
// by path relative to it. Symbolic links and other kinds are not followed.
std::map<std::string, FileState> SnapshotTree(const std::string& root);

// What a comparison of snapshots lets pass, by relative path.
struct TreeAllowances {
    // Files that may appear and whose contents, size and times may change;
    // they must not vanish or be replaced.
    std::set<std::string> MayChange;
    // Files whose status change time alone may move (their owner set again
    // to what it was).
    std::set<std::string> StatusTimeMayChange;
    // Directories whose times may change.
    std::set<std::string> DirsMayChange;
};

// What differs between two snapshots, one line per difference (empty when
// equal), but for what `allowed` lets pass.
std::string DescribeTreeChanges(const std::map<std::string, FileState>& before,
                                const std::map<std::string, FileState>& after,
                                const TreeAllowances& allowed = TreeAllowances());

// Journal files ("Journal.<id>") this process holds open that have been
// removed from their directory.
size_t CountHeldRemovedJournalFiles();

}  // namespace rpstest
