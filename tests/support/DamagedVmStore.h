// A small VM store written once for tables of damage, and the examination
// every damaged copy of it gets: an open, the RP list, and an export of
// every disk as of every RP, compared with a model of what was written.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "support/VmStoreFixture.h"

namespace rpstest {

// The store's geometry: disk A is six 512 KiB clusters, disk B 64 KiB; the
// export reads 64 KiB extents.
const uint32_t kDamagedStoreExtent = 64 * 1024;
const uint64_t kDamagedStoreCluster = 512 * 1024;
const uint64_t kDamagedStoreDiskA = 6 * kDamagedStoreCluster;
const uint64_t kDamagedStoreDiskB = 64 * 1024;

// Three RPs, ids 1, 2 and 3 (SeqNums 2, 7 and 11), over disks kDiskA and
// kDiskB of VM kVmId. RP 1 holds clusters 0 to 5 of disk A; RP 2 clusters 1
// (saved twice, a checkpoint between), 4 and 5; RP 3 clusters 0 and 5 of
// disk A and cluster 0 of disk B. Closed cleanly.
struct CleanVmStore {
    TempDir Root;  // Root/Path1 is the store path
    VmStoreModel Model;
    std::vector<uint64_t> SeqNums;
};
// Writes it; the caller's configuration applies (a small
// RpStoreJournalMaxFileSizeMB spreads the journal over several files).
void BuildCleanVmStore(CleanVmStore* pClean);
// Writes `size` random bytes at `offset` of `disk` with `seqNum`, into the
// store and the model.
void WriteModel(CVmRpStore* pStore, VmStoreModel* pModel, std::mt19937_64& random, const char* disk,
                uint64_t seqNum, uint64_t offset, size_t size);

// The files of one store path copied under another.
void CopyTree(const std::string& from, const std::string& to);

// A disk id as the database keys it, as an SQL literal: X'...' of the
// text's bytes and a zero byte.
std::string DiskBlob(const std::string& id);

// What one examination came to.
struct CaseResult {
    bool Opened = false;
    bool ReadRefused = false;  // a change bitmap or a read failed with RPS_CORRUPT
    std::vector<uint64_t> Listed;
    std::vector<std::string> Problems;  // anything no case may give
};

// Opens the VM store of the environment (read-only when asked), lists its
// RPs and exports every disk as of each of them: change bitmaps, then every
// changed extent. An open may fail only with a code of damage, a read only
// with RPS_CORRUPT; what reads as valid must be what the model says.
CaseResult ExamineVmStore(VmStoreEnv* pEnv, const VmStoreModel& model, bool readOnly = false);

// Runs the body on a thread of its own and gives it a generous time: a hang
// is reported by name instead of stopping the whole run without a word.
void WithinMinutes(const std::string& name, const std::function<void()>& body);

}  // namespace rpstest
