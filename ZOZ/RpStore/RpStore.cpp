// The store on mount paths: lifecycle, the VM store registry with its
// reference counts, deletions, and the administration pass.

#include "ZOZ/RpStore/RpStore.h"

#include <algorithm>

#include <set>

#include <cinttypes>

#include <boost/make_shared.hpp>

#include "ZOZ/Platform/LmFile.h"

// ---------------------------------------------------------------------------
// The administration thread

CRpStore::CAdminThread::CAdminThread(CRpStore* pStore) : CThread("Admin"), m_pStore(pStore)
{
    m_IdleTimeoutMs = IDLE_PERIOD_MS;
}

CStatus CRpStore::CAdminThread::OnStop()
{
    return CThread::OnStop();
}

CStatus CRpStore::CAdminThread::OnIdle()
{
    // AdminCheck logs its own failures; the next pass simply tries again.
    CStatus status = m_pStore->AdminCheck();  // result ignored: see above
    return CStatus();
}

CStatus CRpStore::CAdminThread::OnMsg(const MessagePtr&)
{
    return CStatus();
}

// ---------------------------------------------------------------------------
// Lifecycle

CRpStore::CRpStore() : m_pLogger(CLogger::Get()), m_AdminThread(this) {}

CRpStore::~CRpStore()
{
    if (m_bOpen.load()) {
        CStatus status = Close();  // result ignored: nobody is left to tell
    }
}

CStatus CRpStore::Initialize(const InitArgs& args)
{
    m_Id = args.Id;
    m_pClusterCache = args.ClusterCache;
    m_ThreadPool = args.ThreadPool;
    m_Size = args.Size;
    m_FreeMargin = args.FreeMargin;
    m_Paths = args.Paths;

    CLoggerSetRpStore storeContext(m_Id);
    for (const Path& path : m_Paths)
        RPS_LOG(1, "Initialize", "Initializing path [%s]. User [%s]", path.PathName.c_str(), path.User.c_str());
    RPS_LOG(1, "Initialize", "Initialize RpStore. Id [%u], Size [%" PRIu64 "], FreeMargin [%" PRIu64 "]", m_Id, m_Size,
            m_FreeMargin);
    return CStatus();
}

CStatus CRpStore::UnInitialize()
{
    return CStatus();
}

CStatus CRpStore::Open()
{
    CLoggerSetLogContext logContext;
    CLoggerSetRpStore storeContext(m_Id);
    KxMonitorLock lock(m_Monitor);
    if (m_bOpen.load())
        return CStatus();
    RPS_LOG(1, "Open", "Opening the RpStore");

    CStatus status;
    int failLine = 0;
    for (const Path& path : m_Paths) {
        if (CLmPath::Exists(path.PathName))
            continue;
        CLmError error = CLmDirectory::Create(path.PathName, true);
        if (error.IsError()) {
            status.SetError(RPS_PLATFORM_ERROR, error);
            failLine = __LINE__;
            break;
        }
    }
    if (status.Ok() && m_Size != 0) {
        // A store with a size limit prunes by the space of its paths: it
        // does not open where that cannot be known.
        uint64_t total = 0;
        uint64_t free = 0;
        status = GetDiskUsage(&total, &free);
        if (!status.Ok())
            failLine = __LINE__;
    }
    if (status.Ok()) {
        status = m_AdminThread.Start(this);
        if (!status.Ok()) {
            status.Set(RPS_FAILED);
            failLine = __LINE__;
        }
    }
    if (!status.Ok()) {
        RPS_LOG_FAILURE("Open", failLine, status, "Failed to open the RpStore. Id [%u],", m_Id);
        return status;
    }
    RPS_LOG(1, "Open", "Opened the RpStore successfully.");
    m_bOpen.store(true);
    return status;
}

CStatus CRpStore::Close()
{
    CLoggerSetLogContext logContext;
    CLoggerSetRpStore storeContext(m_Id);
    {
        KxMonitorLock lock(m_Monitor);
        if (!m_bOpen.load()) {
            RPS_LOG(1, "Close", "RpStore not open.");
            return CStatus();
        }
        // From here on no VM store is opened: what is registered now is all
        // that the loop below has to close.
        m_bOpen.store(false);
    }
    RPS_LOG(1, "Close", "Closing the RpStore");

    // Stopped before m_Monitor is taken: a pass in progress takes the
    // monitor to give its references back, and must be able to finish.
    CStatus status = m_AdminThread.Stop();
    if (!status.Ok())
        RPS_LOG(1, "Close", "Failed to stop the admin thread. Status [%s]", status.ToStr().c_str());

    KxMonitorLock lock(m_Monitor);
    while (!m_VmStores.empty()) {
        auto it = m_VmStores.begin();
        boost::shared_ptr<CVmRpStore> pVmRpStore = it->second.pVmRpStore;
        if (pVmRpStore) {
            CLoggerSetVmRpStore vmContext(it->first);
            // No checkpoint: the VM store rolls back to its last one when it
            // is next opened.
            status = pVmRpStore->Close();
            if (!status.Ok())
                RPS_LOG(1, "Close", "Failed to close RpStore [%s]. Status [%s]", it->first.c_str(),
                        status.ToStr().c_str());
            status = pVmRpStore->UnInitialize();
            if (!status.Ok())
                RPS_LOG(1, "Close", "Failed to uninitialize RpStore [%s]. Status [%s]", it->first.c_str(),
                        status.ToStr().c_str());
        }
        m_VmStores.erase(it);
    }
    for (const boost::shared_ptr<CVmRpStore>& pReader : m_ReadOnlyVmStores) {
        CLoggerSetVmRpStore vmContext(pReader->GetId());
        CStatus closed = pReader->Close();
        if (!closed.Ok())
            RPS_LOG(1, "Close", "Failed to close read-only VmRpStore [%s]. Status [%s]", pReader->GetId().c_str(),
                    closed.ToStr().c_str());
    }
    m_ReadOnlyVmStores.clear();
    // A deletion waiting for other holders finds its VM store gone.
    m_Monitor.broadcast();
    RPS_LOG(1, "Close", "Closed the RpStore. Status [%s]", status.ToStr().c_str());
    return status;
}

// ---------------------------------------------------------------------------
// VM stores

bool CRpStore::IsSafeVmId(const std::string& vmId)
{
    // The id is joined to every store path and removed recursively by the
    // deletions: it must name one entry directly below the path.
    if (vmId.empty() || vmId == "." || vmId == "..")
        return false;
    return vmId.find('/') == std::string::npos && vmId.find('\0') == std::string::npos;
}

CLmError CRpStore::OpenVmRpStore(const OpenVmRpStoreArgs& args, boost::shared_ptr<CVmRpStore>* pVmRpStore)
{
    CLoggerSetLogContext logContext;
    CLoggerSetRpStore storeContext(m_Id);
    CLoggerSetVmRpStore vmContext(args.Guid);

    CStatus status;
    int failLine = 0;
    uint32_t refCount = 0;
    KxMonitorLock lock(m_Monitor);
    do {
        if (pVmRpStore == nullptr || !IsSafeVmId(args.Guid)) {
            status.Set(RPS_INVALID);
            failLine = __LINE__;
            break;
        }
        pVmRpStore->reset();
        if (!m_bOpen.load()) {
            status.Set(RPS_NOT_OPEN);
            failLine = __LINE__;
            break;
        }

        if (args.ReadOnly) {
            if (args.Create) {
                status.Set(RPS_INVALID, 0, "A read-only open cannot create VmRpStore [%s]", args.Guid.c_str());
                failLine = __LINE__;
            } else {
                status = OpenReadOnlyVmRpStore(args, pVmRpStore);
                if (!status.Ok())
                    failLine = __LINE__;
            }
            break;
        }

        auto it = m_VmStores.find(args.Guid);
        if (it != m_VmStores.end()) {
            refCount = ++it->second.RefCount;
            *pVmRpStore = it->second.pVmRpStore;
            break;
        }

        if (args.Create && args.Overwrite) {
            // The id is not registered, so this does not wait.
            status = DeleteVmRpStoreInternal(args.Guid);
            if (!status.Ok()) {
                failLine = __LINE__;
                break;
            }
        }

        boost::shared_ptr<CVmRpStore> pNew = boost::make_shared<CVmRpStore>();
        CVmRpStore::InitArgs initArgs;
        initArgs.pRpStore = this;
        initArgs.AppId = args.AppId;
        initArgs.Id = args.Guid;
        for (const Path& path : m_Paths)
            initArgs.Paths.push_back(path.PathName);
        status = pNew->Initialize(initArgs);
        if (!status.Ok()) {
            failLine = __LINE__;
            break;
        }

        status = pNew->Open();
        if (!status.Ok()) {
            if (!args.Create) {
                failLine = __LINE__;
            } else if (status.GetCode() == RPS_NOT_FOUND) {
                status = pNew->Create();
                if (!status.Ok())
                    failLine = __LINE__;
            } else {
                // The store exists but does not open: it is left as it is.
                RPS_LOG(1, "OpenVmRpStore", "Could not open VmRpStore. Id [%s], Status [%s]", args.Guid.c_str(),
                        status.ToStr().c_str());
                failLine = __LINE__;
            }
            if (!status.Ok()) {
                CStatus uninitStatus = pNew->UnInitialize();  // result ignored: the open's failure is reported
                break;
            }
        }

        MapElem& elem = m_VmStores[args.Guid];
        elem.RefCount = 1;
        elem.pVmRpStore = pNew;
        elem.bDeleting = false;
        *pVmRpStore = pNew;
        refCount = 1;
    } while (false);

    if (!status.Ok()) {
        RPS_LOG_FAILURE("OpenVmRpStore", failLine, status,
                        "Failed to open the VmRpStore. AppId [%u], Guid [%s], Store Id [%u], Create [%d], "
                        "Overwrite [%d],",
                        args.AppId, args.Guid.c_str(), m_Id, args.Create ? 1 : 0, args.Overwrite ? 1 : 0);
        if (pVmRpStore)
            pVmRpStore->reset();
        return ConvertToLmError(status).Push(TZ_HERE);
    }
    RPS_LOG(2, "OpenVmRpStore", "Open VmRpStore. RefCount [%u]", refCount);
    return CLmError::Success();
}

CStatus CRpStore::OpenReadOnlyVmRpStore(const OpenVmRpStoreArgs& args, boost::shared_ptr<CVmRpStore>* pVmRpStore)
{
    boost::shared_ptr<CVmRpStore> pNew = boost::make_shared<CVmRpStore>();
    CVmRpStore::InitArgs initArgs;
    initArgs.pRpStore = this;
    initArgs.AppId = args.AppId;
    initArgs.Id = args.Guid;
    initArgs.ReadOnly = true;
    initArgs.pJournalSource = args.pJournalSource;
    for (const Path& path : m_Paths)
        initArgs.Paths.push_back(path.PathName);
    CStatus status = pNew->Initialize(initArgs);
    if (status.Ok())
        status = pNew->Open();
    if (!status.Ok()) {
        CStatus uninitStatus = pNew->UnInitialize();  // result ignored: the open's failure is reported
        return status;
    }
    m_ReadOnlyVmStores.push_back(pNew);
    *pVmRpStore = pNew;
    RPS_LOG(2, "OpenVmRpStore", "Opened VmRpStore read-only. Read-only VM stores [%zu]", m_ReadOnlyVmStores.size());
    return status;
}

size_t CRpStore::GetReadOnlyCount()
{
    KxMonitorLock lock(m_Monitor);
    return m_ReadOnlyVmStores.size();
}

CLmError CRpStore::CloseVmRpStore(const boost::shared_ptr<CVmRpStore>& pVmRpStore)
{
    if (!pVmRpStore)
        return CLmError::Success();
    CLoggerSetLogContext logContext;
    CLoggerSetRpStore storeContext(m_Id);
    CLoggerSetVmRpStore vmContext(pVmRpStore->GetId());

    KxMonitorLock lock(m_Monitor);
    if (pVmRpStore->IsReadOnly()) {
        auto ro = std::find(m_ReadOnlyVmStores.begin(), m_ReadOnlyVmStores.end(), pVmRpStore);
        if (ro == m_ReadOnlyVmStores.end())
            return CLmError::Success();  // closed already (or by the store's Close)
        m_ReadOnlyVmStores.erase(ro);
        CStatus status = pVmRpStore->Close();
        if (!status.Ok()) {
            RPS_LOG(1, "CloseVmRpStore", "Failed to close the read-only VmRpStore. Status [%s]",
                    status.ToStr().c_str());
            return ConvertToLmError(status).Push(TZ_HERE);
        }
        return CLmError::Success();
    }
    auto it = m_VmStores.find(pVmRpStore->GetId());
    if (it == m_VmStores.end())
        return CLmError::Success();
    MapElem* pElem = &it->second;
    // A pointer to an object that is no longer registered (closed, then
    // opened anew) holds no reference: giving one back would take another
    // holder's.
    if (pElem->pVmRpStore != pVmRpStore)
        return ConvertToLmError(RefuseStale(pVmRpStore, "CloseVmRpStore")).Push(TZ_HERE);

    --pElem->RefCount;
    RPS_LOG(2, "CloseVmRpStore", "Close VmRpStore. RefCount [%u]", pElem->RefCount);

    CStatus result;
    if (pElem->RefCount == 0) {
        // The refusal of a store that had already failed or closed says
        // nothing new; a save that fails on a healthy store loses what was
        // accepted since the last checkpoint, and the caller is told.
        bool healthy = pVmRpStore->IsOpen() && pVmRpStore->IsOk();
        CStatus status = pVmRpStore->Checkpoint(true);
        if (!status.Ok()) {
            RPS_LOG(1, "CloseVmRpStore", "Failed to cleanup active Rp. Status [%s]", status.ToStr().c_str());
            if (healthy)
                result = status;
        }
        status = pVmRpStore->Close();
        if (!status.Ok()) {
            RPS_LOG(1, "CloseVmRpStore", "Failed to close the VmRpStore. Status [%s]", status.ToStr().c_str());
            if (result.Ok())
                result = status;
        }
        m_VmStores.erase(it);
    }
    // Deletions waiting for other holders look again.
    m_Monitor.broadcast();
    if (!result.Ok())
        return ConvertToLmError(result).Push(TZ_HERE);
    return CLmError::Success();
}

CLmError CRpStore::DeleteVmRpStore(const boost::shared_ptr<CVmRpStore>& pVmRpStore)
{
    if (!pVmRpStore)
        return CLmError::Success();
    const std::string vmId = pVmRpStore->GetId();
    CLoggerSetLogContext logContext;
    CLoggerSetRpStore storeContext(m_Id);
    CLoggerSetVmRpStore vmContext(vmId);

    if (pVmRpStore->IsReadOnly()) {
        CStatus refused;
        refused.Set(RPS_READ_ONLY, 0, "VmRpStore [%s] is open read-only", vmId.c_str());
        RPS_LOG_FAILURE("DeleteVmRpStore", __LINE__, refused, "Failed to delete VmRpStore [%s].", vmId.c_str());
        return ConvertToLmError(refused).Push(TZ_HERE);
    }
    KxMonitorLock lock(m_Monitor);
    auto it = m_VmStores.find(vmId);
    // Only the registered object stands for the VM store: through a stale
    // pointer (its holder gave back its last reference, and the VM may have
    // been opened anew by another caller since) nothing is deleted, least of
    // all the store another caller holds now.
    if (it == m_VmStores.end() || it->second.pVmRpStore != pVmRpStore)
        return ConvertToLmError(RefuseStale(pVmRpStore, "DeleteVmRpStore")).Push(TZ_HERE);
    MapElem* pElem = &it->second;

    CStatus status;
    int failLine = 0;
    if (pElem->bDeleting) {
        status.Set(RPS_BUSY);
        failLine = __LINE__;
        RPS_LOG_FAILURE("DeleteVmRpStore", failLine, status, "Failed to delete VmRpStore [%s].", vmId.c_str());
        return ConvertToLmError(status).Push(TZ_HERE);
    }

    RPS_LOG(1, "DeleteVmRpStore", "Deleting VmRpStore [%s].", vmId.c_str());
    pElem->bDeleting = true;
    boost::shared_ptr<CVmRpStore> pTarget = pElem->pVmRpStore;
    // The wait releases m_Monitor, so the element is looked up again after
    // every wake-up: a Close of the whole store may have erased it.
    for (;;) {
        it = m_VmStores.find(vmId);
        if (it == m_VmStores.end() || it->second.pVmRpStore != pTarget) {
            status.Set(RPS_NOT_OPEN, 0, "VmRpStore [%s] was closed while its deletion waited", vmId.c_str());
            failLine = __LINE__;
            RPS_LOG_FAILURE("DeleteVmRpStore", failLine, status, "Failed to delete VmRpStore [%s].", vmId.c_str());
            return ConvertToLmError(status).Push(TZ_HERE);
        }
        if (it->second.RefCount <= 1)
            break;
        m_Monitor.wait();
    }

    status = pTarget->Delete();
    if (!status.Ok())
        RPS_LOG(1, "DeleteVmRpStore", "Failed to delete VmRpStore [%s]. Status [%s]", vmId.c_str(),
                status.ToStr().c_str());
    m_VmStores.erase(it);
    // A deletion by id waiting for this VM id to go looks again.
    m_Monitor.broadcast();
    RPS_LOG(1, "DeleteVmRpStore", "Deleted VmRpStore. Status [%s]", status.ToStr().c_str());
    if (!status.Ok())
        return ConvertToLmError(status).Push(TZ_HERE);
    return CLmError::Success();
}

CLmError CRpStore::DeleteVmRpStore(const std::string& vmId)
{
    CLoggerSetLogContext logContext;
    CLoggerSetRpStore storeContext(m_Id);
    CLoggerSetVmRpStore vmContext(vmId);
    CStatus status = DeleteVmRpStoreInternal(vmId);
    if (!status.Ok())
        return ConvertToLmError(status).Push(TZ_HERE);
    return CLmError::Success();
}

CStatus CRpStore::DeleteVmRpStoreInternal(const std::string& vmId)
{
    CStatus result;
    if (!IsSafeVmId(vmId)) {
        result.Set(RPS_INVALID);
        RPS_LOG_FAILURE("DeleteVmRpStore", __LINE__, result, "Failed to delete VmRpStore [%s].", vmId.c_str());
        return result;
    }

    KxMonitorLock lock(m_Monitor);
    // Every holder closes it first; each close broadcasts.
    while (m_VmStores.find(vmId) != m_VmStores.end())
        m_Monitor.wait();

    // Nor may another process hold it: its writer lock is taken for the
    // removal, and its file goes last.
    CLmFileLock writerLock;
    if (!m_Paths.empty()) {
        result = CVmRpStore::LockVmStore(CVmRpStore::GetPath(m_Paths.front().PathName, vmId), vmId, &writerLock,
                                         "DeleteVmRpStore");
        if (!result.Ok())
            return result;  // logged
    }

    // Every path, also past one that lacks the VM's directory: a partial
    // store goes whole.
    for (const Path& path : m_Paths) {
        std::string dir = CVmRpStore::GetPath(path.PathName, vmId);
        if (!CLmPath::Exists(dir))
            continue;
        RPS_LOG(1, "DeleteVmRpStore", "Deleting files at path [%s]", dir.c_str());
        CLmError error = CLmDirectory::Remove(dir, true);
        if (error.IsError()) {
            CStatus status;
            status.SetError(RPS_PLATFORM_ERROR, error);
            RPS_LOG(1, "DeleteVmRpStore", "Failed to remove directory [%s]. Status [%s]", dir.c_str(),
                    status.ToStr().c_str());
            result = status;
        }
    }
    writerLock.Unlock(result.Ok());
    return result;
}

CStatus CRpStore::DeleteAllVmRpStores(std::vector<std::string>* pNotDeleted)
{
    pNotDeleted->clear();
    CStatus result;
    {
        KxMonitorLock lock(m_Monitor);
        if (!m_VmStores.empty() || !m_ReadOnlyVmStores.empty()) {
            result.Set(RPS_BUSY, 0, "[%zu] VM stores of the store are open", m_VmStores.size() + m_ReadOnlyVmStores.size());
            RPS_LOG_FAILURE("DeleteRpStore", __LINE__, result, "Cannot delete the store [%u].", m_Id);
            return result;
        }
    }
    std::set<std::string> vmIds;
    for (const Path& path : m_Paths) {
        CLmDirectory dir;
        if (dir.Open(path.PathName, "*", true).IsError())
            continue;  // a path that is not there holds nothing to delete
        CLmString name;
        bool end = false;
        while (!dir.GetEntry(&name, &end).IsError() && !end) {
            // Only what a VM store is made of: its database or its first
            // level's folder. Anything else on the path (a file system's own
            // folders, another program's files) is left alone.
            std::string vmDir = CLmPath::Append(path.PathName, name);
            if (IsSafeVmId(name) && (CLmPath::Exists(CLmPath::Append(vmDir, CVmRpStoreDb::s_FileName)) ||
                                     CLmPath::Exists(CLmPath::Append(vmDir, CVmRpStore::GetLevelDir(0)))))
                vmIds.insert(name);
        }
    }
    for (const std::string& vmId : vmIds) {
        CStatus status = DeleteVmRpStoreInternal(vmId);  // logs its own failure
        if (!status.Ok()) {
            pNotDeleted->push_back(vmId);
            if (result.Ok())
                result = status.Clone();
        }
    }
    for (const Path& path : m_Paths) {
        CLmError error = CLmDirectory::Remove(path.PathName, false, true);
        if (error.IsError())
            RPS_LOG(1, "DeleteRpStore", "The store path [%s] is not empty; it stays. Error [%s]", path.PathName.c_str(),
                    error.AsString().c_str());
    }
    return result;
}

CStatus CRpStore::OpenAllVmRpStores(std::list<boost::shared_ptr<CVmRpStore>>* pList)
{
    // One element per hold of the monitor, so that the administration pass
    // never keeps opens and closes of other VM stores waiting for long.
    std::string last;
    bool first = true;
    for (;;) {
        KxMonitorLock lock(m_Monitor);
        auto it = first ? m_VmStores.begin() : m_VmStores.upper_bound(last);
        if (it == m_VmStores.end())
            break;
        first = false;
        last = it->first;
        ++it->second.RefCount;
        pList->push_back(it->second.pVmRpStore);
        CLoggerSetVmRpStore vmContext(it->first);
        RPS_LOG(2, "OpenAllVmRpStores", "Open VmRpStore. RefCount [%u]", it->second.RefCount);
    }
    return CStatus();
}

bool CRpStore::IsRegistered(const boost::shared_ptr<CVmRpStore>& pVmRpStore)
{
    KxMonitorLock lock(m_Monitor);
    auto it = m_VmStores.find(pVmRpStore->GetId());
    return it != m_VmStores.end() && it->second.pVmRpStore == pVmRpStore;
}

CStatus CRpStore::RefuseStale(const boost::shared_ptr<CVmRpStore>& pVmRpStore, const char* function)
{
    CStatus status;
    status.Set(RPS_NOT_OPEN, 0, "The VmRpStore object for [%s] is not the one open in the store (a stale pointer)",
               pVmRpStore->GetId().c_str());
    RPS_LOG_FAILURE(function, __LINE__, status, "Refused a stale pointer to VmRpStore [%s].",
                    pVmRpStore->GetId().c_str());
    return status;
}

CStatus CRpStore::CloseVmRpStores(std::list<boost::shared_ptr<CVmRpStore>>* pList)
{
    uint32_t failures = 0;
    for (const boost::shared_ptr<CVmRpStore>& pVmRpStore : *pList) {
        CLmError error = CloseVmRpStore(pVmRpStore);
        if (error.IsError()) {
            CStatus status(StatusCodeFromLmError(error));
            RPS_LOG(1, "CloseVmRpStores", "Failed to close VmRpStore for [%s]. Status [%s]",
                    pVmRpStore->GetId().c_str(), status.ToStr().c_str());
            ++failures;
        }
    }
    pList->clear();
    CStatus status;
    if (failures != 0)
        status.Set(RPS_COMPLETED_WITH_ERRORS);
    return status;
}

// ---------------------------------------------------------------------------
// Administration

CStatus CRpStore::AdminCheck()
{
    CLoggerSetLogContext logContext;
    CLoggerSetRpStore storeContext(m_Id);

    // The references keep every VM store open for the whole pass, whatever
    // its other holders do meanwhile.
    std::list<boost::shared_ptr<CVmRpStore>> vmStores;
    CStatus status = OpenAllVmRpStores(&vmStores);
    if (!status.Ok()) {
        RPS_LOG_FAILURE("AdminCheck", __LINE__, status, "Admin routine check failed.");
        return status;
    }

    status = SavePartialRps(vmStores);
    if (!status.Ok())
        RPS_LOG(1, "AdminCheck", "Failed to save partial Rps to disk. Status [%s]", status.ToStr().c_str());

    for (const boost::shared_ptr<CVmRpStore>& pVmRpStore : vmStores) {
        CLoggerSetVmRpStore vmContext(pVmRpStore->GetId());
        pVmRpStore->LogCounters();
        pVmRpStore->ScheduleMerge();
    }

    // A VM store that its other holders closed meanwhile is checkpointed and
    // closed by this release.
    CStatus closeStatus = CloseVmRpStores(&vmStores);  // result ignored: each failed release was logged
    return status;
}

CStatus CRpStore::SavePartialRps(const std::list<boost::shared_ptr<CVmRpStore>>& vmStores)
{
    CStatus status;
    for (const boost::shared_ptr<CVmRpStore>& pVmRpStore : vmStores) {
        CLoggerSetVmRpStore vmContext(pVmRpStore->GetId());
        // A read-only VM store refuses the checkpoint itself.
        if (!pVmRpStore->IsReadOnly() && !IsRegistered(pVmRpStore)) {
            status = RefuseStale(pVmRpStore, "SavePartialRps");
            continue;
        }
        status = pVmRpStore->Checkpoint(false);
        if (!status.Ok())
            RPS_LOG(1, "SavePartialRps", "Failed to save partial Rp for VmRpStore [%s]. Status [%s]. Continuing",
                    pVmRpStore->GetId().c_str(), status.ToStr().c_str());
    }
    return status;
}

// ---------------------------------------------------------------------------
// What VM stores need from their owner

bool CRpStore::ScheduleWork(void* (*fn)(void*), void* arg)
{
    if (m_ThreadPool == nullptr || fn == nullptr)
        return false;
    return m_ThreadPool->doWork([fn, arg]() {
        // Pool threads have no log context of their own.
        CLoggerSetLogContext logContext;
        fn(arg);
    });
}

boost::shared_ptr<void> CRpStore::GetOwnerRef()
{
    return weak_from_this().lock();
}
