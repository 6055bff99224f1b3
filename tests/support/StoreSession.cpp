/*
 * Starts the process-wide manager, gets one store in one of two ways, and opens VM stores in it.
 * The constructor records how far it came in two flags and pStore, and the destructor uses them to
 * undo exactly those steps in reverse. Callers check Ready() before any Open or Close, since both
 * go straight through pStore. The public Open overloads only translate their arguments for the
 * private one, which fills the request.
 */
#include "support/StoreSession.h"

#include <boost/make_shared.hpp>

#include "ZOZ/RpStore/RpStoreManager.h"

namespace rpstest {

StoreSession::StoreSession(const std::vector<std::string>& paths)
{
    CRpStoreManager::InitArgs initArgs;
    initArgs.CacheSize = 32ull << 20;
    m_bStarted = !CRpStoreManager::Initialize(initArgs).IsError();
    if (!m_bStarted)
        return;
    // Exactly one path takes the manager's way; a failed open leaves pStore null, so Ready() is
    // false.
    if (paths.size() == 1) {
        CRpStoreManager::OpenRpStoreArgs args;
        args.Id = 1;
        args.Path = paths[0];
        if (CRpStoreManager::Get()->OpenRpStore(args, &pStore).IsError())
            pStore.reset();
        return;
    }
    // The manager opens stores of one path; one of several is built
    // directly, with the manager's pool and cache.
    m_bDirect = true;
    CRpStore::InitArgs args;
    args.Id = 2;
    for (const std::string& path : paths)
        args.Paths.push_back(CRpStore::Path(path, "replication", ""));
    args.ThreadPool = CRpStoreManager::Get()->GetThreadPool();
    args.ClusterCache = CRpStoreManager::Get()->GetClusterCache();
    args.FreeMargin = 1;
    pStore = boost::make_shared<CRpStore>();
    if (!pStore->Initialize(args).Ok() || !pStore->Open().Ok())
        pStore.reset();
}

StoreSession::~StoreSession()
{
    // A store must be closed the way it was opened: the manager closes only what it opened itself.
    if (pStore && m_bDirect) {
        pStore->Close();
        pStore->UnInitialize();
    } else if (pStore) {
        CRpStoreManager::Get()->CloseRpStore(pStore);
    }
    // Our reference goes before the manager does, because a directly built store runs on the
    // manager's pool and cache.
    pStore.reset();
    if (m_bStarted)
        CRpStoreManager::UnInitialize();
}

CLmError StoreSession::Open(const std::string& vmId, bool create, bool overwrite, bool readOnly,
                            boost::shared_ptr<CVmRpStore>* pVm)
{
    CRpStore::OpenVmRpStoreArgs args;
    args.AppId = 1;
    args.Guid = vmId;
    args.Create = create;
    args.Overwrite = overwrite;
    args.ReadOnly = readOnly;
    return pStore->OpenVmRpStore(args, pVm);
}

CLmError StoreSession::Open(const std::string& vmId, bool create, bool overwrite, boost::shared_ptr<CVmRpStore>* pVm)
{
    return Open(vmId, create, overwrite, false, pVm);
}

CLmError StoreSession::Open(const std::string& vmId, VmAccess access, boost::shared_ptr<CVmRpStore>* pVm)
{
    // Create gives create alone, ReadOnly gives readOnly alone, and Write sets neither, so it asks
    // for an existing store. Overwriting is possible only through the overload with flags.
    return Open(vmId, access == VmAccess::Create, false, access == VmAccess::ReadOnly, pVm);
}

}  // namespace rpstest
