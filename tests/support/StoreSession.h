// The library of one test process: the manager and one store over the given
// paths (through the manager for one path; built directly, with the
// manager's pool and cache, for several), and the opens of VM stores in it.
// Used by the suites whose processes each play one user of a store.
#pragma once

#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "ZOZ/Platform/LmError.h"
#include "ZOZ/RpStore/RpStore.h"
#include "ZOZ/RpStore/VmRpStore.h"

namespace rpstest {

enum class VmAccess { Write, Create, ReadOnly };

class StoreSession {
public:
    explicit StoreSession(const std::vector<std::string>& paths);
    ~StoreSession();
    StoreSession(const StoreSession&) = delete;
    StoreSession& operator=(const StoreSession&) = delete;

    bool Ready() const { return m_bStarted && pStore != nullptr; }
    // OpenVmRpStore with AppId 1.
    CLmError Open(const std::string& vmId, bool create, bool overwrite, boost::shared_ptr<CVmRpStore>* pVm);
    CLmError Open(const std::string& vmId, VmAccess access, boost::shared_ptr<CVmRpStore>* pVm);
    CLmError Close(const boost::shared_ptr<CVmRpStore>& pVm) { return pStore->CloseVmRpStore(pVm); }

    boost::shared_ptr<CRpStore> pStore;

private:
    CLmError Open(const std::string& vmId, bool create, bool overwrite, bool readOnly,
                  boost::shared_ptr<CVmRpStore>* pVm);

    bool m_bStarted = false;
    bool m_bDirect = false;
};

}  // namespace rpstest
