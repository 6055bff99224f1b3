/*
 * Computes what a disk must hold from RP numbers alone, and compares that, or the files on disk,
 * with what a test finds. A write's place and bytes follow from its RP and index, so a writer and
 * a reader in different processes agree without exchanging data. Expected images replay those
 * writes in order, and a mismatch is explained by decoding the stamp in the differing sector.
 * Separately, two snapshots of a directory tree are taken and compared to show which entries
 * changed.
 */
#include "support/ReadOnlyModel.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace rpstest {

namespace {

const uint32_t kStampMagic = 0x54535052;  // "RPST" as a little-endian word

uint64_t Mix(uint64_t value)
{
    // splitmix64: every bit of the input reaches every bit of the output.
    value += 0x9E3779B97F4A7C15ull;
    // Unsigned arithmetic wraps modulo 2^64 here, which is well defined, so the result is the same
    // in each process.
    value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ull;
    value = (value ^ (value >> 27)) * 0x94D049BB133111EBull;
    return value ^ (value >> 31);
}

// The bytes write `index` of RP `rp` puts into the sector at diskSector.
void FillSector(uint64_t rp, uint32_t index, uint64_t diskSector, uint8_t* pOut)
{
    // The filler covers the whole sector first and the 24-byte stamp then overwrites its start;
    // the other order would erase the stamp. For RP 2, write 3, sector 10 the filler is (262 + 51
    // + 10) & 0xFF = 67.
    std::memset(pOut, static_cast<int>((rp * 131 + index * 17 + diskSector) & 0xFF), NumberedRpStream::SECTOR);
    std::memcpy(pOut, &kStampMagic, 4);
    std::memcpy(pOut + 4, &index, 4);
    std::memcpy(pOut + 8, &rp, 8);
    std::memcpy(pOut + 16, &diskSector, 8);
}

int64_t Nanoseconds(const struct timespec& time)
{
    return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

}  // namespace

// The division drops a remainder, so a size that is no multiple of 64 KiB would leave a tail that
// no full rewrite covers, and Expected relies on full coverage. WritesPerRp() must also stay below
// SEQNUMS_PER_RP, or write numbers would run into the RP's cut: at most 93 full writes with the 6
// scattered ones.
NumberedRpStream::NumberedRpStream(uint64_t diskBytes)
    : m_DiskBytes(diskBytes), m_FullWrites(static_cast<uint32_t>(diskBytes / FULL_WRITE_BYTES))
{
}

NumberedRpStream::Extent NumberedRpStream::WriteOf(uint64_t rp, uint32_t index) const
{
    Extent extent;
    // On a 256 KiB disk, RPs 1, 5, 9 and so on rewrite everything with writes 1 to 4; their writes
    // 5 to 10 are scattered like those of other RPs.
    if (rp % FULL_EVERY == 1 && index <= m_FullWrites) {
        extent.Offset = static_cast<uint64_t>(index - 1) * FULL_WRITE_BYTES;
        extent.Size = FULL_WRITE_BYTES;
        return extent;
    }
    uint64_t hash = Mix(rp * 1000003 + index);
    // The length, 1 to 64 sectors, comes from the low bits of the hash and the position from bit
    // 16 up, so the two do not move together. The + 1 below lets a write end exactly at the disk's
    // end but not beyond it.
    uint64_t sectors = 1 + hash % 64;
    uint64_t diskSectors = m_DiskBytes / SECTOR;
    extent.Offset = ((hash >> 16) % (diskSectors - sectors + 1)) * SECTOR;
    extent.Size = static_cast<uint32_t>(sectors * SECTOR);
    return extent;
}

std::vector<uint8_t> NumberedRpStream::DataOf(uint64_t rp, uint32_t index) const
{
    Extent extent = WriteOf(rp, index);
    std::vector<uint8_t> data(extent.Size);
    for (uint32_t at = 0; at < extent.Size; at += SECTOR)
        FillSector(rp, index, (extent.Offset + at) / SECTOR, &data[at]);
    return data;
}

// With 100 numbers per RP, 205 gives RP 3, write 6, and 200, the cut of RP 2, gives RP 3, write 1.
// When all writes are in but the cut is not, the index is WritesPerRp() + 1 and only the cut is
// left to do.
void NumberedRpStream::ResumeAfter(uint64_t lastSeqNum, uint64_t* pRp, uint32_t* pIndex)
{
    *pRp = lastSeqNum / SEQNUMS_PER_RP + 1;
    *pIndex = static_cast<uint32_t>(lastSeqNum % SEQNUMS_PER_RP) + 1;
}

std::vector<uint8_t> NumberedRpStream::Expected(uint64_t rp, uint64_t first, uint8_t fill) const
{
    std::vector<uint8_t> image(m_DiskBytes, fill);
    // The newest RP at or below rp that rewrote the whole disk hides every
    // older one.
    uint64_t base = rp - (rp - 1) % FULL_EVERY;
    // For rp 7 the base is 7 - 6 % 4 = 5, so RPs 5 to 7 are replayed; with first 6, only 6 and 7
    // are, and fill shows through where neither wrote. Ascending order matters, as later writes
    // must land on top.
    for (uint64_t n = std::max(base, first); n <= rp; ++n) {
        for (uint32_t index = 1; index <= WritesPerRp(); ++index) {
            Extent extent = WriteOf(n, index);
            for (uint32_t at = 0; at < extent.Size; at += SECTOR)
                FillSector(n, index, (extent.Offset + at) / SECTOR, &image[extent.Offset + at]);
        }
    }
    return image;
}

std::string NumberedRpStream::Describe(const uint8_t* pSector, uint8_t fill)
{
    uint32_t magic = 0;
    std::memcpy(&magic, pSector, 4);
    if (magic == kStampMagic) {
        uint32_t index = 0;
        uint64_t rp = 0;
        uint64_t sector = 0;
        std::memcpy(&index, pSector + 4, 4);
        std::memcpy(&rp, pSector + 8, 8);
        std::memcpy(&sector, pSector + 16, 8);
        std::ostringstream text;
        text << "RP " << rp << " write " << index << " sector " << sector;
        // The stamp's own fields rebuild the sector it claims to be, so a torn or partly
        // overwritten sector is told apart from an intact one that is merely old or misplaced.
        std::vector<uint8_t> clean(SECTOR);
        FillSector(rp, index, sector, clean.data());
        if (std::memcmp(clean.data(), pSector, SECTOR) != 0)
            text << " (damaged after the stamp)";
        return text.str();
    }
    if (std::all_of(pSector, pSector + SECTOR, [fill](uint8_t byte) { return byte == fill; }))
        return "fill";
    char head[64];
    std::snprintf(head, sizeof(head), "unknown (%02x %02x %02x %02x ...)", pSector[0], pSector[1], pSector[2],
                  pSector[3]);
    return head;
}

std::string ExpectedImages::Compare(uint64_t rp, uint64_t first, const std::vector<uint8_t>& got) const
{
    // Made anew every time: a few RPs' writes, cheaper than keeping the
    // images of a long run.
    const std::vector<uint8_t> expected = m_Stream.Expected(rp, first, m_Fill);
    // Sizes must match before the loop below, which indexes both images with the same offset.
    if (got.size() != expected.size())
        return "read " + std::to_string(got.size()) + " bytes, expected " + std::to_string(expected.size());
    const uint32_t sector = NumberedRpStream::SECTOR;
    size_t differing = 0;
    size_t firstDiffering = 0;
    for (size_t at = 0; at < got.size(); at += sector) {
        // The counter is raised only for a differing sector, and its old value 0 marks the first
        // one.
        if (std::memcmp(&got[at], &expected[at], sector) != 0 && differing++ == 0)
            firstDiffering = at;
    }
    if (differing == 0)
        return std::string();
    std::ostringstream text;
    text << differing << " sectors differ; the first, sector " << firstDiffering / sector << ", holds "
         << NumberedRpStream::Describe(&got[firstDiffering], m_Fill) << " instead of "
         << NumberedRpStream::Describe(&expected[firstDiffering], m_Fill);
    return text.str();
}

std::map<std::string, FileState> SnapshotTree(const std::string& root)
{
    std::map<std::string, FileState> snapshot;
    auto record = [&](const std::filesystem::path& path) {
        struct stat info;
        // lstat looks at a symbolic link itself, not its target. An entry that vanished meanwhile
        // is left out. Access time is not kept, since reading the contents below may move it.
        if (::lstat(path.c_str(), &info) != 0)
            return;
        FileState state;
        state.IsDirectory = S_ISDIR(info.st_mode);
        state.Size = S_ISREG(info.st_mode) ? static_cast<uint64_t>(info.st_size) : 0;
        state.Inode = info.st_ino;
        state.MTimeNs = Nanoseconds(info.st_mtim);
        state.CTimeNs = Nanoseconds(info.st_ctim);
        if (S_ISREG(info.st_mode)) {
            std::ifstream in(path, std::ios::binary);
            state.Bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        std::string relative = std::filesystem::relative(path, root).generic_string();
        snapshot[relative == "." ? std::string() : relative] = std::move(state);
    };
    std::error_code error;
    if (!std::filesystem::exists(root, error))
        return snapshot;
    // The iterator yields only what lies below the root, so the root is recorded by itself, under
    // the empty name.
    record(root);
    for (std::filesystem::recursive_directory_iterator it(root, error), end; !error && it != end;
         it.increment(error))
        record(it->path());
    return snapshot;
}

std::string DescribeTreeChanges(const std::map<std::string, FileState>& before,
                                const std::map<std::string, FileState>& after, const TreeAllowances& allowed)
{
    std::ostringstream text;
    for (const auto& entry : before) {
        const std::string& name = entry.first;
        const FileState& was = entry.second;
        auto found = after.find(name);
        if (found == after.end()) {
            text << "removed: [" << name << "]\n";
            continue;
        }
        const FileState& is = found->second;
        // A new inode under an old name means the file was swapped, for example by a rename, even
        // when the bytes are equal. This and the removal check come before the allowances, so
        // MayChange excuses neither.
        if (was.IsDirectory != is.IsDirectory || was.Inode != is.Inode) {
            text << "replaced: [" << name << "]\n";
            continue;
        }
        bool anyChange = was.IsDirectory ? allowed.DirsMayChange.count(name) != 0 : allowed.MayChange.count(name) != 0;
        if (anyChange)
            continue;
        if (was.Size != is.Size)
            text << "size changed: [" << name << "] " << was.Size << " -> " << is.Size << "\n";
        else if (was.Bytes != is.Bytes)
            text << "contents changed: [" << name << "]\n";
        // Times catch a rewrite with identical bytes; the status change time also catches one
        // whose modification time was set back afterwards.
        if (was.MTimeNs != is.MTimeNs)
            text << "modification time changed: [" << name << "]\n";
        if (was.CTimeNs != is.CTimeNs && allowed.StatusTimeMayChange.count(name) == 0)
            text << "status change time changed: [" << name << "]\n";
    }
    // A new file also moves its parent directory's times, so allowing the file usually means
    // listing the directory in DirsMayChange too.
    for (const auto& entry : after) {
        if (before.count(entry.first) == 0 && allowed.MayChange.count(entry.first) == 0)
            text << "added: [" << entry.first << "]\n";
    }
    return text.str();
}

size_t CountHeldRemovedJournalFiles()
{
    size_t count = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
         it.increment(error)) {
        char target[4096];
        ssize_t length = ::readlink(it->path().c_str(), target, sizeof(target) - 1);
        if (length <= 0)
            continue;
        // Linux appends " (deleted)" to the link of a descriptor whose file was unlinked. readlink
        // adds no terminator, hence the explicit length. Descriptors are counted, not files: one
        // file opened twice counts as 2.
        std::string link(target, static_cast<size_t>(length));
        const std::string deleted = " (deleted)";
        if (link.find("/Journal.") != std::string::npos && link.size() > deleted.size() &&
            link.compare(link.size() - deleted.size(), deleted.size(), deleted) == 0)
            ++count;
    }
    return count;
}

}  // namespace rpstest
