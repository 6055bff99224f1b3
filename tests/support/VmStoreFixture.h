// Fixtures for VM store tests: an owner with its own cluster cache and work
// pool, a model of what a VM's disks hold as of each recovery point, random
// write data, and a child process that can be killed at a known step.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "ZOZ/Platform/KxThread.h"
#include "ZOZ/RpStore/ClusterCache.h"
#include "ZOZ/RpStore/VmRpStore.h"
#include "support/TestSupport.h"

namespace rpstest {

// Disk ids as the replication service sends them (GUID text), and a VM id.
extern const char* const kDiskA;
extern const char* const kDiskB;
extern const char* const kVmId;

// Stands in for the store on a mount path: a cluster cache of its own
// (initialized by the constructor, uninitialized by the destructor) and a
// small work pool. Stores using it must be closed before it goes.
class VmStoreOwner : public CVmRpStoreOwner {
public:
    explicit VmStoreOwner(uint64_t cacheBytes = 64ull << 20, uint32_t id = 7);
    ~VmStoreOwner() override;
    VmStoreOwner(const VmStoreOwner&) = delete;
    VmStoreOwner& operator=(const VmStoreOwner&) = delete;

    uint32_t GetId() const override { return m_Id; }
    CClusterCache* GetClusterCache() override { return &m_Cache; }
    bool ScheduleWork(void* (*fn)(void*), void* arg) override;
    boost::shared_ptr<void> GetOwnerRef() override { return boost::shared_ptr<void>(); }

    // True when the cache was initialized.
    bool Ok() const { return m_bCacheOk; }

private:
    uint32_t m_Id;
    CClusterCache m_Cache;
    bool m_bCacheOk = false;
    KxThreadPool m_Pool;
};

// A VM store initialized over the paths (not created or opened yet).
boost::shared_ptr<CVmRpStore> MakeVmStore(VmStoreOwner* pOwner, const std::vector<std::string>& paths,
                                          const std::string& vmId = kVmId, uint32_t appId = 0);

// Value1 of one of the VM store's own records ("AppId", "Version",
// "ChainEnd"), which callers' properties never reach; `missing` when the
// store has no such record or cannot read it.
int64_t StoreRecordValue(CVmRpStore* pStore, const std::string& name, int64_t missing = -1);
// Sets Value1 of such a record (inserting it), or removes the record; false
// when the database refuses.
bool SetStoreRecord(CVmRpStore* pStore, const std::string& name, int64_t value1);
bool DeleteStoreRecord(CVmRpStore* pStore, const std::string& name);

// A temporary root with store paths under it ("Path1", "Path2", ...; not
// created), an owner, and the VM stores made for a test, closed at the end.
class VmStoreEnv {
public:
    explicit VmStoreEnv(uint64_t cacheBytes = 64ull << 20, size_t pathCount = 2);
    ~VmStoreEnv();
    VmStoreEnv(const VmStoreEnv&) = delete;
    VmStoreEnv& operator=(const VmStoreEnv&) = delete;

    // A new store object over the paths, initialized only.
    boost::shared_ptr<CVmRpStore> NewStore(uint32_t appId = 0, const std::string& vmId = kVmId);
    // The VM directory on path `path` (0 first).
    std::string VmDir(size_t path, const std::string& vmId = kVmId) const;

    TempDir Root;
    std::vector<std::string> Paths;
    VmStoreOwner Owner;

private:
    std::vector<boost::shared_ptr<CVmRpStore>> m_Stores;
};

// Lets a broken invariant be reported without aborting the process for its
// lifetime (tests of the reports themselves).
class ScopedAssertReportOnly {
public:
    ScopedAssertReportOnly();
    ~ScopedAssertReportOnly();
    ScopedAssertReportOnly(const ScopedAssertReportOnly&) = delete;
    ScopedAssertReportOnly& operator=(const ScopedAssertReportOnly&) = delete;

private:
    std::string m_Previous;
    bool m_bHadPrevious = false;
};

// The status code a public call's error carries (0 for success).
uint32_t Code(const CLmError& error);

// What a merge builds from a group of consecutive RPs of one level (oldest
// first): a new RP on the next level holding the newest copy of every
// sector, following the group's oldest RP and, when `commit` is set,
// committed with the group's newest SeqNum, Time and consistency and the sum
// of the intervals. It is not put into the chain.
CStatus BuildMergedRp(CVmRpStore* pStore, const std::vector<boost::shared_ptr<CRecoveryPoint>>& group, bool commit,
                      boost::shared_ptr<CRecoveryPoint>* ppMerged);

// Saves every dirty cluster that the RP has in the cache, as the cache's
// writer does in the background; waits for clusters another thread holds.
// When it returns, none of the RP's clusters is dirty any more.
CStatus SaveDirtyClusters(CClusterCache* pCache, CRecoveryPoint* pRp);

// Deterministic random bytes.
std::vector<uint8_t> RandomBytes(std::mt19937_64& random, size_t size);

// What the disks of one VM hold: every write accepted, in sequence order,
// and the sequence numbers at which RPs were cut. Answers what a point-in-
// time read must return.
class VmStoreModel {
public:
    void Write(const std::string& diskId, uint64_t seqNum, uint64_t offset, const std::vector<uint8_t>& data);
    void Cut(uint64_t seqNum);
    // Forgets the writes above seqNum (what a crash rolls back).
    void DropAfter(uint64_t seqNum);
    // Forgets the RP boundary at seqNum: merging joins an RP with the next.
    void ForgetRp(uint64_t seqNum);
    // Forgets the RPs up to seqNum with their writes: the kept history
    // begins above it.
    void DropUpTo(uint64_t seqNum);
    const std::vector<uint64_t>& Rps() const { return m_Rps; }

    // The bytes of [offset, offset + size) of the disk as a read as of RP
    // high restricted down to the low bound must return: the newest write of
    // every sector among the RPs with a SeqNum of at least low (0: all),
    // and `fill` where none of them wrote.
    std::vector<uint8_t> Expected(const std::string& diskId, uint64_t high, uint64_t low, uint64_t offset,
                                  uint32_t size, uint8_t fill) const;

private:
    struct WriteRecord {
        std::string DiskId;
        uint64_t SeqNum;
        uint64_t Offset;
        std::vector<uint8_t> Data;
    };
    std::vector<WriteRecord> m_Writes;  // ascending SeqNum
    std::vector<uint64_t> m_Rps;        // ascending
    uint64_t m_HistoryStart = 0;
};

// A forked child that reports its progress through a pipe. The body runs in
// the child, which then ends with _exit (no destructors, no atexit work of
// the parent's copy). The parent waits for the child's acknowledgements,
// never for time.
class ChildProcess {
public:
    // Forks at once. The body's result becomes the child's exit code.
    explicit ChildProcess(const std::function<int(ChildProcess& self)>& body);
    // Kills the child if it still runs and reaps it.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // In the child: tells the parent that step `code` is done.
    void Ack(char code);
    // In the parent: the next acknowledgement, or false when the child
    // closed the pipe (ended or died) first.
    bool WaitAck(char* pCode);
    // In the parent: SIGKILL, then reap. The exit status as waitpid gave it.
    int Kill();
    // In the parent: sends the signal, then reaps the child once it ends.
    int SignalAndWait(int signal);
    // In the parent: reap a child that ends by itself.
    int Wait();
    // The child's process id.
    int Pid() const { return m_Pid; }
    // True when the status says the child was killed by SIGKILL.
    static bool KilledBySigKill(int status);
    // True when the status says the child exited with code 0.
    static bool ExitedCleanly(int status);
    // The code the child exited with, or -1 when it did not exit (a signal
    // ended it).
    static int ExitCode(int status);

private:
    int m_Pid = -1;
    int m_ReadFd = -1;
    int m_WriteFd = -1;
    bool m_bReaped = false;
};

}  // namespace rpstest
