/*
 * Supplies what VM store tests need around the store itself: an owner with a cache and a work
 * pool, store construction, merging and saving helpers, a reference model, and child processes
 * that can be killed. The model keeps plain lists of writes and RP markers and replays them to
 * compute what a read must return, so it shares no logic with the store. Its answers depend on
 * calls arriving in ascending sequence order. ChildProcess forks a body and links it to the parent
 * by a one-way pipe, over which the child reports progress before it exits or is killed.
 */
#include "support/VmStoreFixture.h"

#include "ZOZ/RpStore/Cluster.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace rpstest {

// The two disk ids differ within their first eight characters, which is all that ExpectRead prints
// in its trace.
const char* const kDiskA = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
const char* const kDiskB = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
const char* const kVmId = "5D3C2B1A-0000-4000-8000-00000000ABCD";

VmStoreOwner::VmStoreOwner(uint64_t cacheBytes, uint32_t id) : m_Id(id)
{
    m_bCacheOk = m_Cache.Initialize(cacheBytes).Ok();
    m_Pool.initThreadPool("VmStoreTestPool", 10, 0, 2, 1);
}

VmStoreOwner::~VmStoreOwner()
{
    // Queued work may still use the cache, so the pool is drained before the cache is taken down.
    m_Pool.waitForAllThreads(true, true, true, -1);
    if (m_bCacheOk) {
        CStatus status = m_Cache.UnInitialize();  // result ignored: it always succeeds
    }
}

bool VmStoreOwner::ScheduleWork(void* (*fn)(void*), void* arg)
{
    // Only the pointer is captured, so arg must stay valid until fn has run; what fn returns is
    // dropped.
    return m_Pool.doWork([fn, arg]() { fn(arg); });
}

VmStoreEnv::VmStoreEnv(uint64_t cacheBytes, size_t pathCount) : Owner(cacheBytes)
{
    for (size_t i = 0; i < pathCount; ++i)
        Paths.push_back(Root / ("Path" + std::to_string(i + 1)));
}

VmStoreEnv::~VmStoreEnv()
{
    for (auto& pStore : m_Stores) {
        CStatus status = pStore->Close();  // result ignored: closing what a failed test left open
    }
}

boost::shared_ptr<CVmRpStore> VmStoreEnv::NewStore(uint32_t appId, const std::string& vmId)
{
    boost::shared_ptr<CVmRpStore> pStore = MakeVmStore(&Owner, Paths, vmId, appId);
    // The shared reference keeps each store alive until the environment ends, so its destructor
    // can close it whatever the test did.
    m_Stores.push_back(pStore);
    return pStore;
}

std::string VmStoreEnv::VmDir(size_t path, const std::string& vmId) const
{
    return CVmRpStore::GetPath(Paths[path], vmId);
}

ScopedAssertReportOnly::ScopedAssertReportOnly()
{
    // The value is copied because the setenv below may invalidate getenv's pointer. The flag tells
    // a variable that was unset from one set to an empty string.
    if (const char* previous = std::getenv("RPSTORE_ASSERT_ABORT")) {
        m_Previous = previous;
        m_bHadPrevious = true;
    }
    ::setenv("RPSTORE_ASSERT_ABORT", "0", 1);
}

ScopedAssertReportOnly::~ScopedAssertReportOnly()
{
    if (m_bHadPrevious)
        ::setenv("RPSTORE_ASSERT_ABORT", m_Previous.c_str(), 1);
    else
        ::unsetenv("RPSTORE_ASSERT_ABORT");
}

uint32_t Code(const CLmError& error)
{
    return StatusCodeFromLmError(error);
}

// The group must be non-empty and in chain order, oldest first. The merged RP sits one level above
// the first member, starts at its PrevSeqNum, and takes SeqNum, time and consistency from the
// last. RPs 20 (previous 10, interval 5) and 30 (interval 7) become one RP 30 with previous 10 and
// interval 12. *ppMerged is left alone when Initialize or Create fails, but is set when a merge or
// the commit fails.
CStatus BuildMergedRp(CVmRpStore* pStore, const std::vector<boost::shared_ptr<CRecoveryPoint>>& group, bool commit,
                      boost::shared_ptr<CRecoveryPoint>* ppMerged)
{
    uint32_t level = group.front()->GetLevel() + 1;
    boost::shared_ptr<CRecoveryPoint> pMerged = boost::make_shared<CRecoveryPoint>();
    CRecoveryPoint::InitArgs args;
    args.pStore = pStore;
    args.pJournal = pStore->GetLevelJournal(level);
    args.RpRec.Id = pStore->GetNewRpId();
    args.RpRec.Level = level;
    args.RpRec.PrevSeqNum = group.front()->GetPrevSeqNum();
    args.pCounters = pStore->GetCounters();
    CStatus status = pMerged->Initialize(args);
    if (status.Ok())
        status = pMerged->Create();
    if (!status.Ok())
        return status;
    uint64_t interval = 0;
    // Merges from the newest member back to the oldest and stops at the first failure.
    for (auto it = group.rbegin(); it != group.rend() && status.Ok(); ++it) {
        status = pMerged->Merge(it->get());
        interval += (*it)->GetInterval();
    }
    if (status.Ok() && commit) {
        CRecoveryPoint::CommitArgs commitArgs;
        commitArgs.SeqNum = group.back()->GetSeqNum();
        commitArgs.Time = group.back()->GetTime();
        commitArgs.Interval = interval;
        commitArgs.IsConsistent = group.back()->IsConsistent();
        status = pMerged->Commit(commitArgs);
    }
    *ppMerged = pMerged;
    return status;
}

CStatus SaveDirtyClusters(CClusterCache* pCache, CRecoveryPoint* pRp)
{
    CStatus result;
    CClusterCache::CIterator it(pCache, pRp);
    while (it.HasNext(CClusterCache::MODE_EXCLUSIVE)) {
        boost::shared_ptr<CCluster> pCluster = it.GetNext();
        // After the first error nothing more is saved, but the loop runs on so that each cluster
        // it was handed is released. The first error is the one returned.
        if (pCluster->IsDirty() && result.Ok())
            result = pRp->SaveCluster(pCluster);
        CStatus released = pCache->Release(pCluster);
        if (result.Ok() && !released.Ok())
            result = released;
    }
    return result;
}

int64_t StoreRecordValue(CVmRpStore* pStore, const std::string& name, int64_t missing)
{
    CPropertyRecord record;
    record.Name = name;
    // A missing record, a failed lookup and a store without a database all give the caller's
    // default, so pick one that cannot be a real value.
    if (pStore->GetDb() == nullptr || !pStore->GetDb()->Get(&record).Ok())
        return missing;
    return record.Value1;
}

bool SetStoreRecord(CVmRpStore* pStore, const std::string& name, int64_t value1)
{
    CPropertyRecord record;
    record.Name = name;
    record.Value1 = value1;
    return pStore->GetDb() != nullptr && pStore->GetDb()->Update(&record).Ok();
}

bool DeleteStoreRecord(CVmRpStore* pStore, const std::string& name)
{
    CPropertyRecord record;
    record.Name = name;
    return pStore->GetDb() != nullptr && pStore->GetDb()->Delete(&record).Ok();
}

boost::shared_ptr<CVmRpStore> MakeVmStore(VmStoreOwner* pOwner, const std::vector<std::string>& paths,
                                          const std::string& vmId, uint32_t appId)
{
    boost::shared_ptr<CVmRpStore> pStore = boost::make_shared<CVmRpStore>();
    CVmRpStore::InitArgs args;
    args.pRpStore = pOwner;
    args.AppId = appId;
    args.Id = vmId;
    args.Paths = paths;
    // The store is returned initialized but not opened; opening it is left to the caller.
    CStatus status = pStore->Initialize(args);  // always succeeds
    return pStore;
}

std::vector<uint8_t> RandomBytes(std::mt19937_64& random, size_t size)
{
    std::vector<uint8_t> bytes(size);
    size_t i = 0;
    // Takes eight bytes per draw, then one draw for each byte left: 20 bytes cost two words and
    // four single draws. The same seed and sequence of sizes repeat the same data.
    for (; i + 8 <= size; i += 8) {
        uint64_t word = random();
        std::memcpy(&bytes[i], &word, 8);
    }
    for (; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(random());
    return bytes;
}

void VmStoreModel::Write(const std::string& diskId, uint64_t seqNum, uint64_t offset, const std::vector<uint8_t>& data)
{
    // Kept in call order, which Expected replays, so writes must be added in ascending SeqNum for
    // the newer one to win an overlap.
    m_Writes.push_back(WriteRecord{diskId, seqNum, offset, data});
}

void VmStoreModel::Cut(uint64_t seqNum)
{
    m_Rps.push_back(seqNum);
}

void VmStoreModel::DropAfter(uint64_t seqNum)
{
    // Writes and RPs at seqNum itself stay; only what is newer goes.
    m_Writes.erase(std::remove_if(m_Writes.begin(), m_Writes.end(),
                                  [seqNum](const WriteRecord& w) { return w.SeqNum > seqNum; }),
                   m_Writes.end());
    m_Rps.erase(std::remove_if(m_Rps.begin(), m_Rps.end(), [seqNum](uint64_t rp) { return rp > seqNum; }),
                m_Rps.end());
}

void VmStoreModel::ForgetRp(uint64_t seqNum)
{
    // Removes the marker but keeps the writes, which then belong to the next RP. With RPs 10, 20
    // and 30, forgetting 20 makes a read with low 25 start above 10 instead of above 20.
    m_Rps.erase(std::remove(m_Rps.begin(), m_Rps.end(), seqNum), m_Rps.end());
}

void VmStoreModel::DropUpTo(uint64_t seqNum)
{
    m_Writes.erase(std::remove_if(m_Writes.begin(), m_Writes.end(),
                                  [seqNum](const WriteRecord& w) { return w.SeqNum <= seqNum; }),
                   m_Writes.end());
    m_Rps.erase(std::remove_if(m_Rps.begin(), m_Rps.end(), [seqNum](uint64_t rp) { return rp <= seqNum; }),
                m_Rps.end());
    // The start of history only moves up, so a smaller seqNum given later cannot bring it back
    // down.
    if (seqNum > m_HistoryStart)
        m_HistoryStart = seqNum;
}

std::vector<uint8_t> VmStoreModel::Expected(const std::string& diskId, uint64_t high, uint64_t low, uint64_t offset,
                                            uint32_t size, uint8_t fill) const
{
    // The bounds may come in either order and describe the same range.
    if (high < low)
        std::swap(high, low);
    // The lowest RP of the range is the first with a SeqNum of at least
    // low; its changes begin above the SeqNum of the RP before it.
    uint64_t above = m_HistoryStart;
    // With RPs 10, 20 and 30, a low of 20 leaves above at 10, so writes 11 to 20 count; a low of
    // 21 moves it to 20 and excludes them. A low of 0 reaches back to the start of history. This
    // relies on m_Rps being ascending.
    for (uint64_t rp : m_Rps) {
        if (low != 0 && rp < low)
            above = rp;
    }
    std::vector<uint8_t> bytes(size, fill);
    for (const WriteRecord& w : m_Writes) {
        if (w.DiskId != diskId || w.SeqNum <= above || w.SeqNum > high)
            continue;
        // Clips the write to the range read. For a read of [0, 4096) and a write at [3584, 4608),
        // begin is 3584 and end 4096, so the write's first 512 bytes land at bytes[3584].
        uint64_t begin = std::max(offset, w.Offset);
        uint64_t end = std::min(offset + size, w.Offset + w.Data.size());
        if (begin >= end)
            continue;
        std::memcpy(&bytes[begin - offset], &w.Data[begin - w.Offset], end - begin);
    }
    return bytes;
}

ChildProcess::ChildProcess(const std::function<int(ChildProcess& self)>& body)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return;
    m_ReadFd = fds[0];
    m_WriteFd = fds[1];
    m_Pid = ::fork();
    // The child never returns from this constructor: _exit ends it without running the static
    // destructors and exit handlers inherited from the parent.
    if (m_Pid == 0) {
        ::close(m_ReadFd);
        m_ReadFd = -1;
        int code = body(*this);
        ::_exit(code);
    }
    ::close(m_WriteFd);
    // The parent must drop its copy of the write end, or WaitAck would never see end of file once
    // the child is gone. After a failed fork it likewise makes WaitAck return false.
    m_WriteFd = -1;
}

ChildProcess::~ChildProcess()
{
    if (m_Pid > 0 && !m_bReaped)
        Kill();
    if (m_ReadFd >= 0)
        ::close(m_ReadFd);
}

void ChildProcess::Ack(char code)
{
    // For the child only, since the parent's write end is closed. A signal that interrupts the
    // write leads to a retry.
    while (::write(m_WriteFd, &code, 1) < 0 && errno == EINTR) {
    }
}

bool ChildProcess::WaitAck(char* pCode)
{
    if (m_ReadFd < 0)
        return false;
    for (;;) {
        // Blocks until a byte or end of file arrives. A byte sent before the child died is still
        // delivered; false comes after the last one.
        ssize_t got = ::read(m_ReadFd, pCode, 1);
        if (got == 1)
            return true;
        if (got < 0 && errno == EINTR)
            continue;
        return false;
    }
}

int ChildProcess::Kill()
{
    if (m_Pid <= 0 || m_bReaped)
        return 0;
    ::kill(m_Pid, SIGKILL);
    // Also reaps the child, so no zombie is left. The status is available once: a later Kill,
    // SignalAndWait or Wait returns 0, which ExitedCleanly would take for success.
    return Wait();
}

int ChildProcess::SignalAndWait(int signal)
{
    if (m_Pid <= 0 || m_bReaped)
        return 0;
    ::kill(m_Pid, signal);
    return Wait();
}

int ChildProcess::Wait()
{
    int status = 0;
    if (m_Pid <= 0 || m_bReaped)
        return status;
    while (::waitpid(m_Pid, &status, 0) < 0 && errno == EINTR) {
    }
    // From here on the kernel may give the pid to another process, so this flag keeps later calls
    // from signalling or waiting on it.
    m_bReaped = true;
    return status;
}

bool ChildProcess::KilledBySigKill(int status)
{
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

bool ChildProcess::ExitedCleanly(int status)
{
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int ChildProcess::ExitCode(int status)
{
    // Exit codes are 0 to 255, so -1 clearly means the child did not exit by itself, for example
    // when SIGKILL ended it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace rpstest
