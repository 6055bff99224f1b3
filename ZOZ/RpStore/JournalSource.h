// Where a read-only journal reads its files from when they are not files of
// the local file system: a copy of the VM store held elsewhere (a RADOS pool,
// ZOZ/Pool/PoolCopy.h). The journal keeps its own layout (level folders,
// "Journal.<id>" names, the file header, the entries and their checksums);
// a source only lists the files of a folder and reads their bytes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <sys/uio.h>

#include "ZOZ/RpStore/Status.h"

class CJournalFileSource {
public:
    virtual ~CJournalFileSource() = default;
    // The journal files of the folder (a level's folder of a VM directory):
    // id -> size in bytes. An empty map when the folder holds none.
    virtual CStatus ListFiles(const std::string& dir, std::map<uint64_t, uint32_t>* pFiles) = 0;
    // Reads `length` bytes of the file at the path (the folder joined with
    // "Journal.<id>") from offset into the ranges back to back; *pDone is
    // what was read. RPS_CORRUPT when what the source holds fails its own
    // checks; may be called from any number of threads at once.
    virtual CStatus ReadAt(const std::string& path, uint64_t offset, const struct iovec* ranges, uint32_t count,
                           uint64_t length, uint64_t* pDone) = 0;
};
