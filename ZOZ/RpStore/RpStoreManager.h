// The library's entry object: one store manager per process. It brings up
// the process logger, the lock pool, the process-wide cluster cache and the
// worker pool "RPStoreManager" on which stores run background work, opens
// stores (CRpStore) by id on mount paths, shares each open store among its
// callers by reference counts, and shuts everything down at the end.
//
// Calling order: Initialize once; any number of OpenRpStore / CloseRpStore
// pairs, from any threads; UnInitialize once, last, with no other call in
// progress.
//
// Lock order: m_Lock before an element's Lock. m_Lock is released before an
// element's Lock is taken; the element's Lock is held across the store's
// Initialize and Open, or Close, so that opens and closes of one store id
// are serialized while other ids proceed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "ZOZ/Platform/KxSync.h"
#include "ZOZ/Platform/KxThread.h"
#include "ZOZ/Platform/LmError.h"
#include "ZOZ/RpStore/ClusterCache.h"
#include "ZOZ/RpStore/Logger.h"
#include "ZOZ/RpStore/RpStore.h"
#include "ZOZ/RpStore/Status.h"

class CRpStoreManager {
public:
    // The free margin kept on a store's paths when the capacity gives none
    // (or a larger one): 10 GiB.
    static const uint64_t MAX_FREE_MARGIN = 10737418240ull;
    // The worker pool runs at most this many items at once.
    static const uint32_t WORKER_THREAD_LIMIT = 8;

    struct InitArgs {
        uint64_t CacheSize = 0;  // bytes of the cluster cache
    };

    struct OpenRpStoreArgs {
        uint32_t Id = 0;          // the store id
        std::string Path;         // the mount path
        std::string User;         // the mount path user (logged)
        std::string Credential;   // carried with the user; never read or logged
        uint64_t Capacity = 0;    // bytes; only the free margin is derived from it
    };

    // One store id known to the manager; owned by the manager.
    struct MapElem {
        KxCriticalSection Lock;     // guards OpenRefCount and pStore
        uint32_t ElemRefCount = 0;  // guarded by the manager's m_Lock: calls between the start of an open
                                    // (or close) and its end, plus successful opens not yet closed
        uint32_t OpenRefCount = 0;  // guarded by Lock: successful opens not yet closed
        boost::shared_ptr<CRpStore> pStore;  // guarded by Lock: the open store, null while none is open
    };

    // Creates the instance and brings up, in order, the process logger (named
    // after the platform instance), the lock pool, the cluster cache of
    // args.CacheSize bytes and the worker pool. The instance stays even when
    // a step fails (the failure is returned): end with UnInitialize either
    // way. A second call without UnInitialize is a broken invariant: it is
    // reported, RPS_INVALID_STATE is returned and the instance is kept.
    static CLmError Initialize(const InitArgs& args);
    // The instance; null before Initialize and after UnInitialize.
    static CRpStoreManager* Get() { return s_pStoreMan; }
    // Closes what is still open (every store with its VM stores, without
    // checkpointing them), drains the worker pool, tears the cluster cache
    // and the lock pool down and destroys the instance. Always succeeds.
    // Callers' store and VM store pointers stay valid as closed objects.
    static CLmError UnInitialize();

    // Gives the caller the store with args.Id: the open one, shared (the
    // other arguments are then not looked at), or a new one initialized on
    // args.Path and opened (its path created when missing, its
    // administration thread started). The free margin is a tenth of the
    // capacity, 10 GiB when that is 0 or more. On failure *pStore is reset
    // and the store's status is returned (RPS_PLATFORM_ERROR when the path
    // cannot be created). Any thread.
    CLmError OpenRpStore(const OpenRpStoreArgs& args, boost::shared_ptr<CRpStore>* pStore);
    // Gives back one open; the last one closes the store (its VM stores are
    // closed without checkpoint) and uninitializes it. The object lives on as
    // a closed store while callers hold it. Success, after logging, for a
    // store the manager does not know or that is no longer the open one of
    // its id. Any thread.
    CLmError CloseRpStore(const boost::shared_ptr<CRpStore>& pRpStore);
    // Deletes a whole store: every VM store on its paths (refused with
    // RPS_BUSY, nothing removed, while a VM store of it is open in this
    // process; a VM store another process holds is left, RPS_IN_USE), the
    // store paths' directories once empty, and gives back the caller's open
    // of the store as CloseRpStore does (also when a VM store was left). The
    // first failure, after every VM store was tried; each one left is logged.
    CLmError DeleteRpStore(const boost::shared_ptr<CRpStore>& pRpStore);

    // The process-wide cluster cache; lives as long as the instance.
    CClusterCache* GetClusterCache() { return m_pClusterCache.get(); }
    // The worker pool "RPStoreManager"; lives as long as the instance.
    KxThreadPool* GetThreadPool() { return &m_ThreadPool; }
    // A tenth of the capacity (in double precision, truncated); 10 GiB when
    // that is 0 or more than 10 GiB.
    static uint64_t FreeMarginOf(uint64_t capacity);

private:
    CRpStoreManager();
    ~CRpStoreManager();
    CRpStoreManager(const CRpStoreManager&) = delete;
    CRpStoreManager& operator=(const CRpStoreManager&) = delete;

    CStatus InitializeInternal(const InitArgs& args);
    CStatus UnInitializeInternal();
    // Drops one ElemRefCount of the element under m_Lock and frees the
    // element at 0; logs under the caller's function name.
    void ReleaseElem(uint32_t id, MapElem* pElem, const char* function);

    CLogger* m_pLogger;
    KxCriticalSection m_Lock;
    std::map<uint32_t, MapElem*> m_Stores;  // guarded by m_Lock; elements owned
    KxThreadPool m_ThreadPool;
    std::unique_ptr<CClusterCache> m_pClusterCache;

    static CRpStoreManager* s_pStoreMan;
};
