// The store manager: process-wide start and shutdown, and the stores shared
// by id.

#include "ZOZ/RpStore/RpStoreManager.h"

#include <cinttypes>
#include <cstddef>

#include <boost/make_shared.hpp>

#include "ZOZ/Platform/KxConfig.h"
#include "ZOZ/RpStore/LockManager.h"

CRpStoreManager* CRpStoreManager::s_pStoreMan = NULL;

CRpStoreManager::CRpStoreManager() : m_pLogger(CLogger::Get()) {}

CRpStoreManager::~CRpStoreManager()
{
    // UnInitializeInternal has emptied the map; whatever a failed start left
    // behind is freed here.
    for (auto& entry : m_Stores)
        delete entry.second;
    m_Stores.clear();
}

// ---------------------------------------------------------------------------
// Process start and shutdown

CLmError CRpStoreManager::Initialize(const InitArgs& args)
{
    CLoggerSetLogContext logContext;
    if (!KXASSERT(s_pStoreMan == NULL)) {
        // Replacing the instance would leak it with its threads and the
        // stores it holds open.
        CStatus status(RPS_INVALID_STATE);
        RPS_LOG_FAILURE("Initialize", __LINE__, status, "Failed to initialize the RpStoreManager.");
        return ConvertToLmError(status).Push(TZ_HERE);
    }
    s_pStoreMan = new CRpStoreManager();
    CStatus status = s_pStoreMan->InitializeInternal(args);
    if (!status.Ok())
        return ConvertToLmError(status).Push(TZ_HERE);
    return CLmError::Success();
}

CStatus CRpStoreManager::InitializeInternal(const InitArgs& args)
{
    RPS_LOG(1, "Initialize", "Initializing the RpStoreManager. CacheSize [%" PRIu64 "] bytes", args.CacheSize);
    m_pLogger->Initialize(getFocus());
    // A lock pool that cannot be made leaves the named locks unavailable;
    // their users report that themselves.
    CStatus lockStatus = CLockManager::Initialize();  // result ignored: see above

    CStatus status;
    int failLine = 0;
    m_pClusterCache.reset(new CClusterCache());
    status = m_pClusterCache->Initialize(args.CacheSize);
    if (!status.Ok()) {
        failLine = __LINE__;
    } else if (!m_ThreadPool.initThreadPool("RPStoreManager", 300, 4, WORKER_THREAD_LIMIT, 1)) {
        status.Set(RPS_FAILED);
        failLine = __LINE__;
    }
    if (!status.Ok()) {
        RPS_LOG_FAILURE("Initialize", failLine, status, "Failed to initialize the RpStoreManager.");
        return status;
    }
    RPS_LOG(1, "Initialize", "Successfully initialized the RpStoreManager.");
    return status;
}

CLmError CRpStoreManager::UnInitialize()
{
    CLoggerSetLogContext logContext;
    if (s_pStoreMan == NULL) {
        RPS_LOG(1, "UnInitialize", "RpStoreManager not initialized.");
        return CLmError::Success();
    }
    CStatus status = s_pStoreMan->UnInitializeInternal();  // always succeeds
    delete s_pStoreMan;
    s_pStoreMan = NULL;
    if (!status.Ok())
        return ConvertToLmError(status).Push(TZ_HERE);
    return CLmError::Success();
}

CStatus CRpStoreManager::UnInitializeInternal()
{
    RPS_LOG(1, "UnInitialize", "Uninitializing RpStoreManager.");
    {
        KxCriticalSectionLock lock(m_Lock);
        while (!m_Stores.empty()) {
            auto it = m_Stores.begin();
            MapElem* pElem = it->second;
            {
                KxCriticalSectionLock elemLock(pElem->Lock);
                if (pElem->pStore) {
                    CLoggerSetRpStore storeContext(it->first);
                    RPS_LOG(1, "UnInitialize", "Store [%u] not closed. Elem open count [%u], open count [%u]",
                            it->first, pElem->ElemRefCount, pElem->OpenRefCount);
                    CStatus status = pElem->pStore->Close();
                    if (!status.Ok())
                        RPS_LOG(1, "UnInitialize", "Failed to close RpStore [%u]. Status [%s]", it->first,
                                status.ToStr().c_str());
                    pElem->pStore.reset();
                }
            }
            delete pElem;
            m_Stores.erase(it);
        }
    }

    // Background work of the stores (merges) ends before the cache it uses
    // goes away.
    if (!m_ThreadPool.waitForAllThreads(true, true, true, -1))
        RPS_LOG(1, "UnInitialize", "Failed to stop the worker threads.");

    if (m_pClusterCache) {
        CStatus status = m_pClusterCache->UnInitialize();
        if (!status.Ok())
            RPS_LOG(1, "UnInitialize", "Failed to uninitialize the cluster cache. Status [%s]", status.ToStr().c_str());
    }
    CLockManager::UnInitialize();
    return CStatus();
}

// ---------------------------------------------------------------------------
// Stores

uint64_t CRpStoreManager::FreeMarginOf(uint64_t capacity)
{
    uint64_t margin = static_cast<uint64_t>(static_cast<double>(capacity) / 10.0);
    if (margin == 0 || margin > MAX_FREE_MARGIN)
        margin = MAX_FREE_MARGIN;
    return margin;
}

void CRpStoreManager::ReleaseElem(uint32_t id, MapElem* pElem, const char* function)
{
    KxCriticalSectionLock lock(m_Lock);
    RPS_LOG(3, function, "ElemRefCount [%d]", static_cast<int>(pElem->ElemRefCount));
    if (!KXASSERT(pElem->ElemRefCount > 0))
        return;
    if (--pElem->ElemRefCount == 0) {
        m_Stores.erase(id);
        delete pElem;
    }
}

CLmError CRpStoreManager::OpenRpStore(const OpenRpStoreArgs& args, boost::shared_ptr<CRpStore>* pStore)
{
    CLoggerSetLogContext logContext;
    CLoggerSetRpStore storeContext(args.Id);
    CStatus status;
    int failLine = 0;
    if (pStore == nullptr) {
        status.Set(RPS_INVALID);
        RPS_LOG_FAILURE("OpenRpStore", __LINE__, status, "Failed to open RpStore [%u].", args.Id);
        return ConvertToLmError(status).Push(TZ_HERE);
    }

    MapElem* pElem = nullptr;
    {
        KxCriticalSectionLock lock(m_Lock);
        auto it = m_Stores.find(args.Id);
        if (it == m_Stores.end()) {
            pElem = new MapElem();
            pElem->ElemRefCount = 1;
            m_Stores[args.Id] = pElem;
        } else {
            pElem = it->second;
            ++pElem->ElemRefCount;
        }
        RPS_LOG(3, "OpenRpStore", "ElemRefCount [%u]", pElem->ElemRefCount);
    }

    // The ElemRefCount taken above keeps the element alive between the two
    // lock scopes.
    {
        KxCriticalSectionLock elemLock(pElem->Lock);
        RPS_LOG(3, "OpenRpStore", "OpenRefCount [%u]", pElem->OpenRefCount);
        if (pElem->pStore) {
            *pStore = pElem->pStore;
            ++pElem->OpenRefCount;
            return CLmError::Success();
        }

        KXASSERT(pElem->OpenRefCount == 0);
        *pStore = boost::make_shared<CRpStore>();
        CRpStore::InitArgs initArgs;
        initArgs.Id = args.Id;
        initArgs.Paths.push_back(CRpStore::Path(args.Path, args.User, args.Credential));
        initArgs.Size = 0;
        initArgs.FreeMargin = FreeMarginOf(args.Capacity);
        initArgs.ThreadPool = &m_ThreadPool;
        initArgs.ClusterCache = m_pClusterCache.get();

        status = (*pStore)->Initialize(initArgs);
        if (!status.Ok()) {
            failLine = __LINE__;
        } else {
            status = (*pStore)->Open();
            if (!status.Ok()) {
                failLine = __LINE__;
                CStatus uninitStatus = (*pStore)->UnInitialize();  // result ignored: the open's failure is reported
            }
        }
        if (status.Ok()) {
            pElem->pStore = *pStore;
            ++pElem->OpenRefCount;
            return CLmError::Success();
        }
    }

    ReleaseElem(args.Id, pElem, "OpenRpStore");
    RPS_LOG_FAILURE("OpenRpStore", failLine, status, "Failed to open RpStore [%u].", args.Id);
    pStore->reset();
    return ConvertToLmError(status).Push(TZ_HERE);
}

CLmError CRpStoreManager::CloseRpStore(const boost::shared_ptr<CRpStore>& pRpStore)
{
    CLoggerSetLogContext logContext;
    if (!pRpStore) {
        RPS_LOG(1, "CloseRpStore", "RpStore not found in the map.");
        return CLmError::Success();
    }
    const uint32_t id = pRpStore->GetId();
    CLoggerSetRpStore storeContext(id);

    MapElem* pElem = nullptr;
    {
        KxCriticalSectionLock lock(m_Lock);
        auto it = m_Stores.find(id);
        if (it == m_Stores.end()) {
            RPS_LOG(1, "CloseRpStore", "RpStore not found in the map.");
            return CLmError::Success();
        }
        pElem = it->second;
        // Held for this call, so that the element outlives it even when a
        // concurrent close gives back the last open meanwhile.
        ++pElem->ElemRefCount;
    }

    CStatus status;
    bool released = false;
    {
        KxCriticalSectionLock elemLock(pElem->Lock);
        // A pointer that is not the open store of its id (closed already)
        // has no open to give back.
        if (KXASSERT(pElem->pStore == pRpStore)) {
            RPS_LOG(3, "CloseRpStore", "OpenRefCount [%d]", static_cast<int>(pElem->OpenRefCount));
            released = true;
            if (--pElem->OpenRefCount == 0) {
                RPS_LOG(1, "CloseRpStore", "No more references to RpStore. Closing.");
                status = pRpStore->Close();
                if (!status.Ok())
                    RPS_LOG(1, "CloseRpStore", "Failed to close RpStore [%u]. Status [%s]", id,
                            status.ToStr().c_str());
                status = pRpStore->UnInitialize();
                if (!status.Ok())
                    RPS_LOG(1, "CloseRpStore", "Failed to uninitialize RpStore [%u]. Status [%s]", id,
                            status.ToStr().c_str());
                pElem->pStore.reset();
            }
        } else {
            RPS_LOG(1, "CloseRpStore", "RpStore not found in the map.");
        }
    }

    // The hold of this call, and the open given back.
    if (released)
        ReleaseElem(id, pElem, "CloseRpStore");
    ReleaseElem(id, pElem, "CloseRpStore");
    if (!status.Ok())
        return ConvertToLmError(status).Push(TZ_HERE);
    return CLmError::Success();
}

CLmError CRpStoreManager::DeleteRpStore(const boost::shared_ptr<CRpStore>& pRpStore)
{
    CLoggerSetLogContext logContext;
    if (!pRpStore) {
        CStatus status(RPS_INVALID);
        RPS_LOG_FAILURE("DeleteRpStore", __LINE__, status, "Cannot delete a store without a store.");
        return ConvertToLmError(status).Push(TZ_HERE);
    }
    CLoggerSetRpStore storeContext(pRpStore->GetId());
    RPS_LOG(1, "DeleteRpStore", "Deleting the store [%u]", pRpStore->GetId());
    std::vector<std::string> notDeleted;
    CStatus status = pRpStore->DeleteAllVmRpStores(&notDeleted);
    if (status.GetCode() == RPS_BUSY)
        return ConvertToLmError(status).Push(TZ_HERE);  // logged; nothing was removed
    for (const std::string& vmId : notDeleted)
        RPS_LOG(1, "DeleteRpStore", "VmRpStore [%s] of the store [%u] was not deleted", vmId.c_str(),
                pRpStore->GetId());
    // The caller's open of the store is given back, as CloseRpStore does.
    CLmError closed = CloseRpStore(pRpStore);
    if (!status.Ok())
        return ConvertToLmError(status).Push(TZ_HERE);
    if (closed.IsError())
        return closed;
    RPS_LOG(1, "DeleteRpStore", "Deleted the store [%u]", pRpStore->GetId());
    return CLmError::Success();
}
