// A recovery point store on mount paths: the registry of the VM stores
// (CVmRpStore) whose directories lie under its paths, and the
// administration thread that checkpoints them periodically.
//
// A store opens each VM store at most once and shares it among its callers
// by a reference count: OpenVmRpStore takes a reference (opening, creating
// or rolling back the VM store on the first one), CloseVmRpStore gives one
// back, and the last one checkpoints the VM store's active RP and closes it.
// The store supplies every VM store with the process-wide cluster cache and
// the manager's worker pool, which runs background work such as merges.
//
// Lock order: m_Monitor before a VM store's own monitor. A VM store never
// takes its owner's monitor; the calls it makes into its owner (GetId,
// GetClusterCache, ScheduleWork, GetOwnerRef) take no store lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "ZOZ/Platform/KxSync.h"
#include "ZOZ/Platform/KxThread.h"
#include "ZOZ/Platform/LmError.h"
#include "ZOZ/RpStore/ClusterCache.h"
#include "ZOZ/RpStore/Logger.h"
#include "ZOZ/RpStore/Status.h"
#include "ZOZ/RpStore/Thread.h"
#include "ZOZ/RpStore/VmRpStore.h"

class CRpStore : public boost::enable_shared_from_this<CRpStore>, public CVmRpStoreOwner {
public:
    // One mount path of the store with the user it is accessed as. Only the
    // path is used; the user is logged; the credential is carried for the
    // platform and is never read or logged.
    struct Path {
        Path(std::string pathName, std::string user, std::string credential)
            : PathName(std::move(pathName)), User(std::move(user)), Credential(std::move(credential))
        {
        }
        std::string PathName;
        std::string User;
        std::string Credential;
    };

    // One registered VM store. Changed only under m_Monitor.
    struct MapElem {
        uint32_t RefCount = 0;  // opens not yet closed
        boost::shared_ptr<CVmRpStore> pVmRpStore;
        bool bDeleting = false;  // a deletion by pointer is waiting for the other holders
    };

    // The administration thread: every 5 seconds without a message it runs
    // one AdminCheck pass of its store. Started by Open, stopped by Close.
    class CAdminThread : public CThread {
    public:
        static const int32_t IDLE_PERIOD_MS = 5000;

        explicit CAdminThread(CRpStore* pStore);

        CStatus OnStop() override;
        // Runs AdminCheck and succeeds whatever it gave, so that the thread
        // never stops on its own.
        CStatus OnIdle() override;
        // The thread has no messages of its own besides the stop message.
        CStatus OnMsg(const MessagePtr& message) override;

    private:
        CRpStore* m_pStore;
    };

    struct InitArgs {
        uint32_t Id = 0;
        std::vector<Path> Paths;                // in the order the VM directories are used
        KxThreadPool* ThreadPool = nullptr;     // the manager's worker pool (not owned)
        CClusterCache* ClusterCache = nullptr;  // the process-wide cluster cache (not owned)
        uint64_t Size = 0;                      // size limit in bytes; 0: none
        uint64_t FreeMargin = 0;                // bytes of free space to keep on the paths
    };

    struct OpenVmRpStoreArgs {
        uint32_t AppId = 0;
        std::string Guid;  // the VM id; also the name of the VM directory under each path
        bool Create = false;
        bool Overwrite = false;
        // A read-only VM store of its own for this caller (CVmRpStore::Open
        // read-only): never shared, never registered with the writers, never
        // checkpointed or merged; CloseVmRpStore closes it. Create must not
        // be set with it (RPS_INVALID).
        bool ReadOnly = false;
        // With ReadOnly: the journals' files come from this source, a copy
        // of the VM store held elsewhere (CVmRpStore::InitArgs); not owned,
        // it must outlive the VM store.
        CJournalFileSource* pJournalSource = nullptr;
    };

    // Builds the members; the store is neither initialized nor open.
    CRpStore();
    // A store that is still open is closed first (without checkpointing its
    // VM stores), so that its administration thread never outlives it.
    ~CRpStore() override;
    CRpStore(const CRpStore&) = delete;
    CRpStore& operator=(const CRpStore&) = delete;

    // ---- Lifecycle ----------------------------------------------------------

    // Takes the id, the paths, the pool, the cache and the limits. Always
    // succeeds. Call once, before Open and before the store is shared.
    CStatus Initialize(const InitArgs& args);
    // Creates the paths that do not exist, checks with a size limit that the
    // platform tells the space of the paths, and starts the administration
    // thread; success without doing anything when already open.
    // RPS_PLATFORM_ERROR when a path cannot be created or its space is not
    // known, RPS_FAILED when the thread does not start; the store then stays
    // closed. Holds m_Monitor.
    // Not called concurrently with Close (the manager serializes them).
    CStatus Open();
    // Stops the administration thread, then closes and unregisters every
    // registered VM store in VM id order without checkpointing it: what a VM
    // store received after its last checkpoint is rolled back at its next
    // open. Success for a store that is not open. Callers still holding VM
    // stores find them closed. Must not be called from the administration
    // thread.
    CStatus Close();
    // Succeeds and does nothing.
    CStatus UnInitialize();

    // ---- VM stores ----------------------------------------------------------

    // Gives the caller a reference to the VM store args.Guid. A registered
    // VM store is shared (AppId, Create and Overwrite are then not looked
    // at). Otherwise a new one is opened from disk (rolled back to its last
    // checkpoint); with Create it is created when it does not exist, and with
    // Create and Overwrite whatever the paths hold for the VM is removed and
    // an empty one is created. RPS_NOT_FOUND without Create for a VM that has
    // no store, RPS_INVALID for a VM id that is empty, "." or "..", or holds
    // "/", RPS_NOT_OPEN when the store is not open; the failure of the VM
    // store's Open or Create otherwise. On failure *pVmRpStore is reset and
    // nothing is registered. Holds m_Monitor throughout, so that the VM
    // stores of one store are opened, created and rolled back one at a time.
    CLmError OpenVmRpStore(const OpenVmRpStoreArgs& args, boost::shared_ptr<CVmRpStore>* pVmRpStore);
    // Read-only VM stores of this store open in this process (tests and
    // statistics).
    size_t GetReadOnlyCount();
    // Gives back one reference taken by OpenVmRpStore or OpenAllVmRpStores.
    // The last one checkpoints the VM store (everything accepted so far
    // becomes crash-safe) and closes it; the object stays usable only as a
    // closed store, and a later open makes a new one. The failure of that
    // last checkpoint is returned (the store is closed and unregistered all
    // the same): data accepted since the previous checkpoint or cut is then
    // not kept. Success for a VM store that is not registered (given back
    // already, or closed with the whole store). RPS_NOT_OPEN, logged and
    // nothing changed, when the VM id's registration belongs to another
    // object (a stale pointer: its holder gave back its last reference and
    // the VM was opened anew). Holds m_Monitor throughout.
    CLmError CloseVmRpStore(const boost::shared_ptr<CVmRpStore>& pVmRpStore);
    // Deletes a registered VM store with its directories, consuming the
    // caller's reference: waits (releasing m_Monitor) until the caller's is
    // the only reference left. RPS_NOT_OPEN, logged and nothing removed, for
    // an object that is not the one registered for its VM id (a stale
    // pointer, or one closed already: the VM id may be another caller's open
    // store by now) and when the store was closed while waiting;
    // RPS_READ_ONLY for a read-only VM store; RPS_BUSY when a deletion of it
    // is already waiting; RPS_COMPLETED_WITH_ERRORS when the VM store could
    // not be closed or a directory not removed (it is unregistered all the
    // same).
    CLmError DeleteVmRpStore(const boost::shared_ptr<CVmRpStore>& pVmRpStore);
    // Removes the VM directories of a VM store that nobody has open: waits
    // (releasing m_Monitor) until the VM id is not registered, takes the VM
    // store's writer lock (RPS_IN_USE at once when another process holds
    // it), then removes the VM directory on every path that has one, and the
    // lock file last. The caller must not hold the VM store open itself. The
    // last removal failure (RPS_PLATFORM_ERROR), after every path was tried;
    // RPS_INVALID for an unsafe VM id as in OpenVmRpStore.
    CLmError DeleteVmRpStore(const std::string& vmId);
    // Deletes every VM store on the store's paths (each directory named as a
    // VM id, as DeleteVmRpStore(vmId) does): RPS_BUSY at once, with nothing
    // removed, while a VM store of this store is open in this process. A VM
    // store another process holds (RPS_IN_USE) or one not removed whole is
    // logged and listed in *pNotDeleted; the first such failure is returned
    // once every one was tried. Then removes each path's directory when it is
    // empty (a path holding anything else stays).
    CStatus DeleteAllVmRpStores(std::vector<std::string>* pNotDeleted);
    // Appends every registered VM store to the list, in VM id order, taking
    // one reference on each; m_Monitor is held per element only. VM stores
    // registered meanwhile are included when they sort after the current
    // position. Succeeds. Give the references back with CloseVmRpStores.
    CStatus OpenAllVmRpStores(std::list<boost::shared_ptr<CVmRpStore>>* pList);
    // CloseVmRpStore for each VM store of the list in order, then empties
    // the list. RPS_COMPLETED_WITH_ERRORS when any close failed or was
    // refused (a stale pointer).
    CStatus CloseVmRpStores(std::list<boost::shared_ptr<CVmRpStore>>* pList);

    // ---- Administration -----------------------------------------------------

    // One pass of the administration thread: takes a reference on every
    // registered VM store, checkpoints those whose checkpoint interval has
    // passed, logs their counters, offers them merges and gives the
    // references back. Takes m_Monitor only per element and per release.
    CStatus AdminCheck();
    // Checkpoint(false) for each VM store of the list: saves the active RP
    // when something was written and the VM store's checkpoint interval has
    // passed. A stale pointer (not the object registered for its VM id) is
    // refused with RPS_NOT_OPEN instead. A failure is logged and the next
    // one done; the result is the status of the last VM store's checkpoint.
    // Takes m_Monitor per element.
    CStatus SavePartialRps(const std::list<boost::shared_ptr<CVmRpStore>>& vmStores);

    // ---- Space administration (RpStoreSpace.cpp) ----------------------------

    // One VM store's space figures as pruning sees them.
    struct VmSpaceUsage : public CVmRpStore::SpaceUsage {
        boost::shared_ptr<CVmRpStore> pVmStore;
    };

    // Adds the total and the free bytes of the file system of every path to
    // *pTotal and *pFree (the caller zeroes them). RPS_PLATFORM_ERROR at the
    // first path the platform cannot tell about; the sums so far stay.
    CStatus GetDiskUsage(uint64_t* pTotal, uint64_t* pFree);
    // The free space on the paths, lowered to what the size limit leaves
    // beside usedBytes when the store has one (0 when usedBytes is over the
    // limit). When the platform cannot tell: the size limit minus usedBytes,
    // or without a limit the free margin plus one (so that pruning does not
    // start on a guess).
    uint64_t ComputeFreeSpace(uint64_t usedBytes);
    // ComputeFreeSpace of the sum of the entries' JournalSize.
    uint64_t ComputeFreeSpace(std::list<VmSpaceUsage>& usages);
    // The free space last computed by pruning exceeds a quarter of the free
    // margin; false before any pruning ran. Reads without a lock.
    bool HasFreeSpace() const { return m_FreeSpace.load() > m_FreeMargin / 4; }
    // When the free space is not above the free margin, prunes the oldest
    // RPs of the listed VM stores until it is: first of those with the most
    // snapped RPs (more than 3), then of those with the largest journals. VM
    // stores not in VMSTORE_STATE_OK, read-only ones and stale pointers (not
    // the object registered for their VM id; a failure line each) are left
    // alone; a busy one (a change reader is open) is skipped in the current
    // round. RPS_NO_SPACE when the free space stays at or below the margin
    // after both rounds. Runs on the caller's thread, which keeps the listed
    // VM stores open; takes m_Monitor only to look up each entry's
    // registration.
    CStatus PruneVmRpStores(const std::list<boost::shared_ptr<CVmRpStore>>& vmStores);
    // Orders for the two rounds, descending; used with a stable sort.
    static bool CompareSnapRpsDesc(const VmSpaceUsage* pFirst, const VmSpaceUsage* pSecond);
    static bool CompareSpaceUsageDesc(const VmSpaceUsage* pFirst, const VmSpaceUsage* pSecond);
    // The free space last computed by pruning.
    uint64_t GetFreeSpace() const { return m_FreeSpace.load(); }

    // ---- What VM stores need from their owner -------------------------------

    // Queues fn(arg) on the manager's worker pool; false when there is no
    // pool or it does not accept work (the caller then still owns arg).
    bool ScheduleWork(void* (*fn)(void*), void* arg) override;
    // The process-wide cluster cache; not owned.
    CClusterCache* GetClusterCache() override { return m_pClusterCache; }
    uint32_t GetId() const override { return m_Id; }
    // A reference to this store, of which each VM store keeps a weak one:
    // the cache holds the store alive through it while it saves a cluster of
    // one of its VM stores, and a VM store that outlives the store knows it
    // is gone. Null when the store is not held by shared pointers. Takes no
    // lock.
    boost::shared_ptr<void> GetOwnerRef() override;

    // ---- Accessors ----------------------------------------------------------

    bool IsOpen() const { return m_bOpen.load(); }
    uint64_t GetSize() const { return m_Size; }
    uint64_t GetFreeMargin() const { return m_FreeMargin; }
    const std::vector<Path>& GetPaths() const { return m_Paths; }

private:
    // Rejects VM ids that would name something other than a directory
    // directly under each store path.
    static bool IsSafeVmId(const std::string& vmId);
    // The object is the one registered for its VM id (not a stale pointer:
    // one whose holder gave back its last reference, or another store's).
    // Takes m_Monitor.
    bool IsRegistered(const boost::shared_ptr<CVmRpStore>& pVmRpStore);
    // The refusal of a stale pointer (RPS_NOT_OPEN), logged under the
    // caller's function name.
    static CStatus RefuseStale(const boost::shared_ptr<CVmRpStore>& pVmRpStore, const char* function);
    CStatus DeleteVmRpStoreInternal(const std::string& vmId);

    CLogger* m_pLogger;
    uint32_t m_Id = 0;
    CClusterCache* m_pClusterCache = nullptr;
    KxThreadPool* m_ThreadPool = nullptr;
    uint64_t m_Size = 0;
    uint64_t m_FreeMargin = 0;
    // Free space as last computed by pruning; read without a lock.
    std::atomic<uint64_t> m_FreeSpace{0};
    CAdminThread m_AdminThread;
    KxMonitor m_Monitor;
    std::map<std::string, MapElem> m_VmStores;  // guarded by m_Monitor
    // Read-only VM stores handed out and not closed yet; guarded by
    // m_Monitor.
    std::list<boost::shared_ptr<CVmRpStore>> m_ReadOnlyVmStores;
    // Opens a read-only VM store for OpenVmRpStore; the caller holds
    // m_Monitor.
    CStatus OpenReadOnlyVmRpStore(const OpenVmRpStoreArgs& args, boost::shared_ptr<CVmRpStore>* pVmRpStore);
    std::atomic<bool> m_bOpen{false};           // changed under m_Monitor
    std::vector<Path> m_Paths;                  // set by Initialize, then read-only
};
