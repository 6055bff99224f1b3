// The rpstore command's hold on the library: the store manager for the
// process, one store on the directory the user names, and the VM stores it
// opens, all given back in the right order when the command ends (also
// when it ends with an error). A command that only reads opens its VM
// stores read-only and so runs beside a replication service writing them;
// a command that changes a VM store is its writer for the session.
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

namespace rpstool {

// The store directory when --store is not given: $RPSTORE_STORE, else
// ./rpstore-data.
std::string DefaultStoreDir();

// Whether a command that changes a VM held by another process's writer
// waits for it (--wait) instead of stopping with exit code 3.
void WaitForBusyVms(bool wait);

class CSession {
public:
    // The library started with a cluster cache of cacheBytes. Before that the
    // library's log is pointed at DIR/rpstore.log unless RPSTORE_LOG_FILE is
    // set; where that file cannot be written (a store the user may only
    // read) the log is switched off rather than mixed into the command's
    // output on standard error. Without `create` a missing store directory is
    // a failure naming --store (nothing is created); with it the directory is
    // made. The session takes no lock of its own: the library's writer lock
    // of each VM store keeps writers apart, and readers need none.
    // With `createParents` a new store's missing parent directories are
    // made too; without, a store is created only in a directory that exists.
    CSession(const std::string& storeDir, bool create, uint64_t cacheBytes = 256ull << 20,
             bool createParents = false);
    // Closes the VM stores (the last close of one opened for writing
    // checkpoints it), the store and the library.
    ~CSession();
    CSession(const CSession&) = delete;
    CSession& operator=(const CSession&) = delete;

    // The VM store with this id, opened for changing it: the session holds
    // its writer lock until CloseVm or its end. Without `create` a VM the
    // store does not hold is a failure naming --vm; with it a new empty one
    // is made, and with `overwrite` too whatever the VM held is removed
    // first. A VM store another process holds (a replication service,
    // another changing command) is a failure with kExitInUse at once, with
    // nothing changed. The session keeps the reference and gives it back at
    // its end.
    boost::shared_ptr<CVmRpStore> OpenVm(const std::string& vmId, bool create, bool overwrite = false);
    // The VM store with this id as committed at this instant, read-only: no
    // lock is taken and nothing in the store changes, so it opens while
    // another process writes the VM. It lists the RPs committed at the open
    // and reads them as they were then, whatever the writer does meanwhile.
    // A VM the store does not hold is a failure naming --vm. Kept and given
    // back like OpenVm's.
    boost::shared_ptr<CVmRpStore> OpenVmReadOnly(const std::string& vmId);
    // Gives a VM store back now (the last close of one opened for writing
    // checkpoints it); the failure of that checkpoint is reported.
    void CloseVm(const boost::shared_ptr<CVmRpStore>& vm);

    const std::string& StoreDir() const { return m_StoreDir; }
    // Read-only opens from now on read the journals from this source (a
    // copy of the VM store in a pool); not owned, it outlives the session.
    void SetJournalSource(CJournalFileSource* pSource) { m_pJournalSource = pSource; }
    // The ids of the VM stores on the store's path (directories holding a
    // metadata database), sorted.
    std::vector<std::string> ListVms() const;

private:
    void Shutdown();
    boost::shared_ptr<CVmRpStore> Open(const std::string& vmId, bool create, bool overwrite, bool readOnly);

    // "process 1234 (name)" holding the VM's writer lock, or empty.
    std::string LockHolder(const std::string& vmId) const;

    std::string m_StoreDir;
    std::string m_LogNote;  // for messages: " (the library's log: PATH)", or why there is none
    bool m_bStarted = false;
    boost::shared_ptr<CRpStore> m_pStore;
    CJournalFileSource* m_pJournalSource = nullptr;
    std::list<boost::shared_ptr<CVmRpStore>> m_Vms;
};

// The RP with exactly this SeqNum, or a failure naming `option` and the RPs
// the VM has.
CVmRpStore::RP FindRp(CVmRpStore* vm, uint64_t seqNum, const std::string& option);
// The RP a command is given: `rp` a sequence number or "latest" (the newest
// RP); or, with `at` (ISO 8601 UTC or seconds since 1970), the newest RP
// whose time is at or before it. Exactly one of them is given; failures name
// `option` (or "--at") and list what the VM has.
CVmRpStore::RP ChooseRp(CVmRpStore* vm, const std::string& rp, const std::string& at, const std::string& option);
// The RPs of the chain, oldest first.
std::list<CVmRpStore::RP> ListRps(CVmRpStore* vm);

}  // namespace rpstool
