// The rpstore command's hold on the library: the store manager for the
// process, one store on the directory the user names, and the VM stores it
// opens, all given back in the right order when the command ends (also
// when it ends with an error).
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "ZOZ/RpStore/RpStore.h"
#include "ZOZ/RpStore/RpStoreManager.h"
#include "ZOZ/RpStore/VmRpStore.h"
#include "tools/Os.h"

namespace rpstool {

// The store directory when --store is not given: $RPSTORE_STORE, else
// ./rpstore-data.
std::string DefaultStoreDir();

class CSession {
public:
    // The library started with a cluster cache of cacheBytes. Before that the
    // library's log is pointed at DIR/rpstore.log unless RPSTORE_LOG_FILE is
    // set. Without `create` a missing store directory is a failure naming
    // --store (nothing is created); with it the directory is made. The store
    // is locked (DIR/rpstore.lock) for the session: two commands never work
    // on one store at once.
    CSession(const std::string& storeDir, bool create, uint64_t cacheBytes = 256ull << 20);
    // Closes the VM stores (each last close checkpoints), the store and the
    // library.
    ~CSession();
    CSession(const CSession&) = delete;
    CSession& operator=(const CSession&) = delete;

    // The VM store with this id. Without `create` a VM the store does not
    // hold is a failure naming --vm; with it a new empty one is made, and
    // with `overwrite` too whatever the VM held is removed first. The session
    // keeps the reference and gives it back at its end.
    boost::shared_ptr<CVmRpStore> OpenVm(const std::string& vmId, bool create, bool overwrite = false);
    // Gives a VM store back now (its last close checkpoints it); the
    // failure of that checkpoint is reported.
    void CloseVm(const boost::shared_ptr<CVmRpStore>& vm);

    const std::string& StoreDir() const { return m_StoreDir; }
    // The ids of the VM stores on the store's path (directories holding a
    // metadata database), sorted.
    std::vector<std::string> ListVms() const;

private:
    void Shutdown();

    std::string m_StoreDir;
    std::string m_LogPath;  // where the library's log goes
    CFileLock m_Lock;
    bool m_bStarted = false;
    boost::shared_ptr<CRpStore> m_pStore;
    std::list<boost::shared_ptr<CVmRpStore>> m_Vms;
};

// The RP with exactly this SeqNum, or a failure naming `option`.
CVmRpStore::RP FindRp(CVmRpStore* vm, uint64_t seqNum, const std::string& option);
// The RPs of the chain, oldest first.
std::list<CVmRpStore::RP> ListRps(CVmRpStore* vm);

}  // namespace rpstool
