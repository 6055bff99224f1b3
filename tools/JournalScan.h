// An independent reading of a VM store's journal files, in the format that
// docs/FORMAT.md describes: every file header and entry checksum is checked
// and the recovery point markers and cluster versions are collected, so
// that the database's view can be compared with what the journals hold.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace rpstool {

struct SProblem {
    std::string Location;  // a file and offset, or an RP and disk
    std::string What;
};

// A position in a level's journal: file id, offset of the entry header.
typedef std::pair<uint64_t, uint32_t> JournalPos;

struct SEndRpEntry {
    uint64_t RpId = 0;
    uint64_t PrevSeqNum = 0;
    uint64_t SeqNum = 0;
    uint64_t Time = 0;
    uint64_t Interval = 0;
    bool IsCheckPt = false;
};

// The newest version of one cluster of one RP in a level's journal.
struct SClusterVersion {
    JournalPos Pos;
    uint32_t SectorsPerCluster = 0;
    std::vector<uint8_t> SectorBitmap;  // most significant bit first
};

// (RP id, disk id as 16 GUID bytes in text order, cluster number)
typedef std::tuple<uint64_t, std::string, uint64_t> ClusterKey;

struct SLevelScan {
    std::map<JournalPos, uint64_t> BeginRps;  // position -> RP id
    std::map<JournalPos, SEndRpEntry> EndRps;
    std::map<ClusterKey, SClusterVersion> Clusters;
    uint64_t Files = 0;    // files read
    uint64_t Bytes = 0;    // bytes read, headers and entries
    uint64_t Entries = 0;
};

// One journal file of a level.
struct SJournalFile {
    uint64_t Id = 0;
    std::string Path;   // what is opened to read it
    std::string Label;  // VM directory, level folder and file name, as a user finds it under the store
};

// The "Journal.<id>" files of one level: those in the level's folder of each
// VM directory and, with `held`, those this process holds open there (a
// VM store opened read-only holds every file it may read, also after a
// writer removed it): such a file is read through the open descriptor.
// Names that are not journal file names are problems.
std::vector<SJournalFile> ListJournalFiles(const std::vector<std::string>& levelDirs, bool held,
                                           std::vector<SProblem>* pProblems);
// Scans the files of one level in id order. With pEnd the scan ends with
// the entry at *pEnd (the end marker of the level's newest RP) and leaves
// out the files after its file: what follows it belongs to no RP (writes
// of the active RP, a merge under way), and a writer may be appending
// there. sectorSizes maps the disks' ids, as the 16 GUID bytes of cluster
// entries, to their sector sizes: the data of a cluster version of such a
// disk must add up to its carried sectors. Problems are appended with the
// file and offset.
SLevelScan ScanLevel(std::vector<SJournalFile> files, const JournalPos* pEnd,
                     const std::map<std::string, uint32_t>& sectorSizes, std::vector<SProblem>* pProblems);
// One marker of a level's journal read by ScanTail: a BeginRp, an EndRp
// (final or checkpoint) or a cluster header, with the RP id it names.
struct STailEntry {
    JournalPos Pos;
    uint32_t Kind = 0;  // 2 BeginRp, 3 EndRp, 4 cluster header
    uint64_t RpId = 0;
    SEndRpEntry End;  // for an EndRp
};
// Reads the level's files in id order from the entry after the one at
// *pFrom (from the first file's first entry when pFrom is null) to the end,
// and gives its markers in journal order. What the database's RPs do not
// reach is not checked for damage: an entry that does not read whole and
// sound (a write that a crash tore, which the writer's next open cuts)
// ends the scan of its file, and a file without a sound header is passed
// over.
std::vector<STailEntry> ScanTail(std::vector<SJournalFile> files, const JournalPos* pFrom);
// The checksum of the journal format: Adler-32 started from 0.
uint32_t JournalChecksum(const void* data, size_t size, uint32_t start = 0);
// "VMID/Level_00/Journal.3 at offset 0x1a2b": a file and an offset in it.
std::string PosText(const std::string& file, uint64_t offset);

}  // namespace rpstool
