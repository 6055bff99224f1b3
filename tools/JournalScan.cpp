/*
 * Reads journal files entry by entry, checks their structure and collects what they record.
 * ListJournalFiles finds the files of the level folders; ScanLevel and ScanTail sort such a list
 * by id and follow the entries by their lengths, as nothing else tells where the next one starts.
 * ScanLevel also reads the data, reports what it finds wrong to pProblems and goes on where it
 * can. ScanTail reads only the payloads of markers, reports nothing and leaves a file at the first
 * entry that fails a check. Both verify a header's checksum before they use its fields.
 */
#include "tools/JournalScan.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "tools/Format.h"
#include "tools/Os.h"

namespace rpstool {

namespace fs = std::filesystem;

namespace {

const uint32_t kFileHeaderSize = 96;
const uint32_t kEntryHeaderSize = 32;
const uint32_t kBeginRpSize = 40;
const uint32_t kEndRpSize = 80;
const uint32_t kClusterHeaderSize = 96;
// The sector bitmap of the largest cluster a disk may have (3712 sectors).
const uint32_t kMaxBitmapBytes = 464;

// The kind is the first big-endian word of an entry header. The values are stored in the files, so
// they must not change.
enum : uint32_t {
    JE_FILE_END = 1,
    JE_BEGIN_RP = 2,
    JE_END_RP = 3,
    JE_CLUSTER_HEADER = 4,
    JE_CLUSTER_DATA = 5,
};

// Built from single bytes, so it works at odd addresses and in either byte order of the machine.
uint32_t Be32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

uint64_t Be64(const uint8_t* p)
{
    return (uint64_t(Be32(p)) << 32) | Be32(p + 4);
}

// The cluster version being read: its header and what its data entries
// must add up to.
struct SOpenVersion {
    // False until a cluster header of a known disk has been accepted. Data bytes met before that
    // are counted but not judged.
    bool Open = false;
    std::string Where;
    uint64_t DataExpected = 0;  // bytes: the carried sectors
    uint64_t DataSeen = 0;
};

}  // namespace

// The sums of Adler-32, modulo 65521: the low half adds the bytes, the high half adds the running
// low sums. `start` carries both halves, so an earlier result can be passed in to continue over
// more data. With a start of 1, the single byte 0x61 makes both sums 98 and the result 0x00620062.
uint32_t JournalChecksum(const void* data, size_t size, uint32_t start)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    uint32_t s1 = start & 0xFFFF;
    uint32_t s2 = start >> 16;
    while (size > 0) {
        // 5552 bytes keep the sums below 2^32 before the reduction.
        size_t block = std::min<size_t>(size, 5552);
        size -= block;
        while (block-- > 0) {
            s1 += *bytes++;
            s2 += s1;
        }
        s1 %= 65521;
        s2 %= 65521;
    }
    return (s2 << 16) | s1;
}

std::string PosText(const std::string& file, uint64_t offset)
{
    char text[32];
    std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(offset));
    return file + " at offset " + text;
}

std::vector<SJournalFile> ListJournalFiles(const std::vector<std::string>& levelDirs, bool held,
                                           std::vector<SProblem>* pProblems)
{
    std::vector<SJournalFile> files;
    for (const std::string& dir : levelDirs) {
        // name -> path to open; the held descriptors win over the names.
        std::map<std::string, std::string> paths;
        std::error_code ec;
        // The error_code forms do not throw on a listing error; the loop ends, and the names found
        // so far are kept.
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            paths.emplace(it->path().filename().string(), it->path().string());
        if (ec)
            pProblems->push_back({dir, "cannot list the folder: " + ec.message()});
        // Assignment replaces the path of a listed name and adds names the listing lacks, so these
        // files are found even when the listing failed.
        if (held)
            for (const auto& file : HeldFilesIn(dir))
                paths[file.first] = file.second;
        // The map runs in name order, with Journal.10 before Journal.2. The result is therefore
        // not in id order, and both scans sort it themselves.
        for (const auto& entry : paths) {
            const std::string& name = entry.first;
            if (name.rfind("Journal.", 0) != 0)
                continue;
            SJournalFile file;
            file.Path = entry.second;
            // VM directory, level folder and file: where a user finds it
            // under the store.
            file.Label = (fs::path(dir).parent_path().filename() / fs::path(dir).filename() / name).string();
            // Writing the id back and comparing refuses leading zeros: "007" parses as 7, but "7"
            // is not "007". Otherwise two names in one folder could stand for the same id.
            if (!ParseUnsigned(name.substr(8), &file.Id) || file.Id == 0 || std::to_string(file.Id) != name.substr(8)) {
                pProblems->push_back({file.Label, "not a journal file name (Journal.<id>, id from 1)"});
                continue;
            }
            files.push_back(file);
        }
    }
    return files;
}

// Scans the files in id order, on its own copy of the list. `pEnd`, if given, is the file id and
// offset of the last entry to read. A file with a bad header is left out, and a broken entry chain
// ends only its own file, so one damaged file does not hide the others.
SLevelScan ScanLevel(std::vector<SJournalFile> files, const JournalPos* pEnd,
                     const std::map<std::string, uint32_t>& sectorSizes, std::vector<SProblem>* pProblems)
{
    SLevelScan scan;
    std::sort(files.begin(), files.end(),
              [](const SJournalFile& a, const SJournalFile& b) { return a.Id < b.Id; });
    // Once the later files are gone, the file holding the end is the last of the list. It then
    // counts as the newest and needs no end marker.
    if (pEnd)
        files.erase(std::remove_if(files.begin(), files.end(),
                                   [pEnd](const SJournalFile& file) { return file.Id > pEnd->first; }),
                    files.end());
    // In sorted order neighbours tell enough: 3, 3 is a duplicate and 3, 5 a gap. Both are only
    // reported, and the files are still scanned.
    for (size_t i = 1; i < files.size(); ++i) {
        if (files[i].Id == files[i - 1].Id)
            pProblems->push_back({files[i].Label, "a second file with id " + std::to_string(files[i].Id)});
        else if (files[i].Id != files[i - 1].Id + 1)
            pProblems->push_back({files[i].Label, "journal file ids have a gap before " + std::to_string(files[i].Id)});
    }

    std::vector<uint8_t> payload;
    for (size_t index = 0; index < files.size(); ++index) {
        const SJournalFile& file = files[index];
        const bool newest = index + 1 == files.size();
        // The file holding the end: entries past it are not read.
        const bool bounded = pEnd && file.Id == pEnd->first;
        std::error_code ec;
        if (!fs::is_regular_file(file.Path, ec)) {
            // Never opened: a FIFO would wait for a writer.
            pProblems->push_back({file.Label, ec ? "cannot examine it: " + ec.message()
                                                 : std::string("is not a regular file (a FIFO, a device or a "
                                                               "directory under a journal file's name)")});
            continue;
        }
        const uint64_t size = fs::file_size(file.Path, ec);
        if (ec) {
            pProblems->push_back({file.Label, "cannot find its size: " + ec.message()});
            continue;
        }
        // Counted before the file is opened, so the number includes files that turn out unreadable
        // or damaged below.
        ++scan.Files;
        // The bounded file is added after its loop instead, by how far it was read.
        if (!bounded)
            scan.Bytes += size;
        CInputFile input;
        std::string error;
        if (!input.Open(file.Path, &error)) {
            pProblems->push_back({file.Label, error});
            continue;
        }
        uint8_t header[kFileHeaderSize];
        if (size < kFileHeaderSize) {
            pProblems->push_back({PosText(file.Label, 0), "file header torn (" + std::to_string(size) + " bytes)"});
            continue;
        }
        if (!input.ReadAt(0, header, kFileHeaderSize, &error)) {
            pProblems->push_back({PosText(file.Label, 0), error});
            continue;
        }
        // Bytes 88 to 91 hold the checksum of the 88 bytes before them.
        if (JournalChecksum(header, 88) != Be32(header + 88)) {
            pProblems->push_back({PosText(file.Label, 0), "file header checksum mismatch"});
            continue;
        }
        // Unlike a bad checksum, a newer version or a foreign id does not stop the scan of the
        // file.
        if (Be32(header + 8) > 1)
            pProblems->push_back({PosText(file.Label, 0), "unknown version " + std::to_string(Be32(header + 8))});
        if (Be64(header + 16) != file.Id)
            pProblems->push_back({PosText(file.Label, 0), "header names file id " + std::to_string(Be64(header + 16))});

        SOpenVersion version;
        // Ends the current cluster version: its data entries must add up to what its header
        // announced. The reset makes a call with no version open harmless.
        auto closeVersion = [&]() {
            if (version.Open && version.DataSeen != version.DataExpected)
                pProblems->push_back({version.Where, "cluster version carries " + std::to_string(version.DataSeen) +
                                                         " data bytes, its loaded bitmap names " +
                                                         std::to_string(version.DataExpected)});
            version = SOpenVersion();
        };
        uint64_t offset = kFileHeaderSize;
        bool endSeen = false;
        // The end is the start of an entry, so ">" still lets that entry be read.
        while (offset < size && !(bounded && offset > pEnd->second)) {
            const std::string where = PosText(file.Label, offset);
            if (endSeen) {
                pProblems->push_back({where, "data after the file's end marker"});
                break;
            }
            if (offset + kEntryHeaderSize > size) {
                pProblems->push_back({where, "entry header torn at the end of the file"});
                break;
            }
            uint8_t entry[kEntryHeaderSize];
            if (!input.ReadAt(offset, entry, kEntryHeaderSize, &error)) {
                pProblems->push_back({where, error});
                break;
            }
            // The 24 bytes covered hold the kind, the length and the payload's checksum, so this
            // one test vouches for all three.
            if (JournalChecksum(entry, 24) != Be32(entry + 24)) {
                // The entries of a file are chained by their lengths: past a
                // damaged header nothing more of the file can be found.
                pProblems->push_back({where, "entry header checksum mismatch; the rest of the file is unreadable"});
                break;
            }
            const uint32_t type = Be32(entry);
            const uint32_t length = Be32(entry + 4);
            // Checked before the resize, so that a length beyond the file never sizes the buffer.
            // The sum is made in 64 bits because `offset` comes first.
            if (offset + kEntryHeaderSize + length > size) {
                pProblems->push_back({where, "entry of " + std::to_string(length) + " bytes runs past the file's end"});
                break;
            }
            payload.resize(length);
            if (length > 0 && !input.ReadAt(offset + kEntryHeaderSize, payload.data(), length, &error)) {
                pProblems->push_back({where, error});
                break;
            }
            ++scan.Entries;
            // An empty payload is stored with checksum 0, not with the checksum of no bytes.
            const uint32_t checksum = length ? JournalChecksum(payload.data(), length) : 0;
            const bool payloadSound = checksum == Be32(entry + 20);
            if (!payloadSound)
                pProblems->push_back({where, "data checksum mismatch in an entry of kind " + std::to_string(type)});
            const JournalPos pos(file.Id, static_cast<uint32_t>(offset));
            // Data entries belong to the cluster header before them, so an entry of another kind
            // completes that version.
            if (type != JE_CLUSTER_DATA)
                closeVersion();
            switch (type) {
            case JE_FILE_END:
                if (length != 0)
                    pProblems->push_back({where, "file end marker with a payload"});
                // The loop is not left here: if bytes remain, its next round reports them as data
                // after the marker.
                endSeen = true;
                break;
            case JE_BEGIN_RP:
                if (length != kBeginRpSize)
                    pProblems->push_back({where, "BeginRp entry of " + std::to_string(length) + " bytes"});
                else
                    scan.BeginRps[pos] = Be64(payload.data());
                break;
            case JE_END_RP:
                if (length != kEndRpSize) {
                    pProblems->push_back({where, "EndRp entry of " + std::to_string(length) + " bytes"});
                } else {
                    SEndRpEntry end;
                    end.RpId = Be64(payload.data());
                    end.PrevSeqNum = Be64(payload.data() + 8);
                    end.SeqNum = Be64(payload.data() + 16);
                    end.Time = Be64(payload.data() + 24);
                    end.Interval = Be64(payload.data() + 32);
                    end.IsCheckPt = Be32(payload.data() + 40) != 0;
                    scan.EndRps[pos] = end;
                }
                break;
            case JE_CLUSTER_HEADER: {
                // What a damaged header says is not used: its sizes would
                // size the comparison's bitmaps (its checksum mismatch is
                // reported above).
                if (!payloadSound)
                    break;
                // A payload shorter than the header gives 0 instead of being read past its end,
                // and is refused below.
                const uint32_t bmpSize = length >= kClusterHeaderSize ? Be32(payload.data() + 32) : 0;
                const uint32_t loadedOff = length >= kClusterHeaderSize ? Be32(payload.data() + 40) : 0;
                // The payload has two bitmaps of bmpSize bytes, one right behind the 96-byte
                // header and one at loadedOff. Widening to 64 bits keeps a loadedOff near 2^32
                // from wrapping round and passing the test.
                if (length < kClusterHeaderSize || bmpSize == 0 || bmpSize > kMaxBitmapBytes ||
                    Be32(payload.data() + 36) != kClusterHeaderSize ||
                    kClusterHeaderSize + static_cast<uint64_t>(bmpSize) > length ||
                    loadedOff + static_cast<uint64_t>(bmpSize) > length) {
                    pProblems->push_back({where, "cluster header does not fit its entry"});
                    break;
                }
                const uint64_t rpId = Be64(payload.data() + 8);
                const std::string diskBytes(reinterpret_cast<const char*>(payload.data() + 16), 16);
                // Files come in id order and entries in offset order, so a later version with the
                // same key overwrites the earlier one and the newest remains.
                SClusterVersion& latest = scan.Clusters[ClusterKey(rpId, diskBytes, Be64(payload.data()))];
                latest.Pos = pos;
                // One bit stands for one sector: 464 bytes make 3712 sectors.
                latest.SectorsPerCluster = bmpSize * 8;
                latest.SectorBitmap.assign(payload.data() + kClusterHeaderSize,
                                           payload.data() + kClusterHeaderSize + bmpSize);
                // The second bitmap names the sectors whose data follows. The bytes 0x0F and 0x01
                // make 5 sectors, which is 2560 bytes of data at a sector size of 512.
                uint64_t carried = 0;
                for (uint32_t i = 0; i < bmpSize; ++i)
                    carried += static_cast<uint64_t>(__builtin_popcount(payload[loadedOff + i]));
                auto sector = sectorSizes.find(diskBytes);
                if (sector == sectorSizes.end())
                    break;  // a disk the VM does not have: its sector size is unknown
                version.Open = true;
                version.Where = where;
                version.DataExpected = carried * sector->second;
                break;
            }
            // The data may be spread over several entries; only the total is compared, in
            // closeVersion.
            case JE_CLUSTER_DATA: version.DataSeen += length; break;
            default: pProblems->push_back({where, "unknown entry kind " + std::to_string(type)}); break;
            }
            offset += kEntryHeaderSize + length;
        }
        // The last version has no entry behind it to complete it. It is settled here, also when
        // the loop stopped early, because `version` starts anew with the next file.
        closeVersion();
        // `offset` is where reading stopped: behind the last entry read, or at the start of the
        // one that failed.
        if (bounded)
            scan.Bytes += std::min(offset, size);
        // Only a file whose header was accepted gets here. One whose chain broke early is reported
        // for this as well, since its marker was not reached.
        if (!newest && !endSeen)
            pProblems->push_back({PosText(file.Label, size), "a file before the newest lacks its end marker"});
    }
    return scan;
}

// Lists the RP markers and cluster headers behind `pFrom`, in journal order, or those of the whole
// list when it is null. Failures are not reported: an unusable file is passed over, and a bad
// entry ends its file while the next one is still read.
std::vector<STailEntry> ScanTail(std::vector<SJournalFile> files, const JournalPos* pFrom)
{
    std::vector<STailEntry> entries;
    std::sort(files.begin(), files.end(),
              [](const SJournalFile& a, const SJournalFile& b) { return a.Id < b.Id; });
    // Files before the starting position hold nothing new; the file with that id stays, as entries
    // may follow the position in it.
    if (pFrom)
        files.erase(std::remove_if(files.begin(), files.end(),
                                   [pFrom](const SJournalFile& file) { return file.Id < pFrom->first; }),
                    files.end());
    std::vector<uint8_t> payload;
    for (const SJournalFile& file : files) {
        std::error_code ec;
        if (!fs::is_regular_file(file.Path, ec))
            continue;  // never opened; ScanLevel reports it
        const uint64_t size = fs::file_size(file.Path, ec);
        CInputFile input;
        std::string error;
        uint8_t header[kFileHeaderSize];
        // A header that names another id drops the file here, where ScanLevel reports it and reads
        // on.
        if (ec || size < kFileHeaderSize || !input.Open(file.Path, &error) ||
            !input.ReadAt(0, header, kFileHeaderSize, &error) || JournalChecksum(header, 88) != Be32(header + 88) ||
            Be64(header + 16) != file.Id)
            continue;
        uint64_t offset = kFileHeaderSize;
        // The entry at the start is the end marker of the level's newest
        // RP, read already: the scan begins behind it.
        const bool skipFirst = pFrom && file.Id == pFrom->first;
        if (skipFirst)
            offset = pFrom->second;
        bool first = true;
        // An entry header that is not wholly in the file ends its scan.
        while (offset + kEntryHeaderSize <= size) {
            uint8_t entry[kEntryHeaderSize];
            if (!input.ReadAt(offset, entry, kEntryHeaderSize, &error) || JournalChecksum(entry, 24) != Be32(entry + 24))
                break;
            const uint32_t type = Be32(entry);
            const uint32_t length = Be32(entry + 4);
            if (offset + kEntryHeaderSize + length > size)
                break;
            // Other kinds, cluster data among them, are stepped over by their length without
            // reading the payload, so their data checksum is not verified here.
            const bool marker = type == JE_BEGIN_RP || type == JE_END_RP || type == JE_CLUSTER_HEADER;
            if (!(skipFirst && first) && marker) {
                // Markers of the sizes the format gives them, so that what
                // an entry says never sizes a read.
                const bool fits = type == JE_BEGIN_RP   ? length == kBeginRpSize
                                  : type == JE_END_RP ? length == kEndRpSize
                                                      : length >= kClusterHeaderSize &&
                                                            length <= kClusterHeaderSize + 2 * kMaxBitmapBytes;
                // A cluster header may take 96 to 1024 bytes, which is room for two bitmaps of
                // 464. Leaving the loop drops the rest of this file.
                if (!fits)
                    break;
                payload.resize(length);
                if (!input.ReadAt(offset + kEntryHeaderSize, payload.data(), length, &error))
                    break;
                if (JournalChecksum(payload.data(), length) != Be32(entry + 20))
                    break;
                STailEntry found;
                found.Pos = JournalPos(file.Id, static_cast<uint32_t>(offset));
                found.Kind = type;
                if (type == JE_BEGIN_RP) {
                    found.RpId = Be64(payload.data());
                } else if (type == JE_END_RP) {
                    found.RpId = Be64(payload.data());
                    // Same field offsets as in ScanLevel's EndRp case; the two have to change
                    // together.
                    found.End.RpId = found.RpId;
                    found.End.PrevSeqNum = Be64(payload.data() + 8);
                    found.End.SeqNum = Be64(payload.data() + 16);
                    found.End.Time = Be64(payload.data() + 24);
                    found.End.Interval = Be64(payload.data() + 32);
                    found.End.IsCheckPt = Be32(payload.data() + 40) != 0;
                } else {
                    // A cluster header starts with another 64-bit field, which ScanLevel makes
                    // part of the cluster's key, so the RP id comes second.
                    found.RpId = Be64(payload.data() + 8);
                }
                entries.push_back(found);
            }
            // Cleared after the first entry whatever its kind, so that only the one at `pFrom`
            // itself is left out.
            first = false;
            // The marker closes the file, so bytes behind it are not looked at.
            if (type == JE_FILE_END)
                break;
            offset += kEntryHeaderSize + length;
        }
    }
    return entries;
}

}  // namespace rpstool
