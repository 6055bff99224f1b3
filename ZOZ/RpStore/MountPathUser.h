// The user as whom a store's mount paths are accessed. This platform does not
// switch users: every path is reached as the user the process runs as, so
// logging on, impersonating and reverting succeed without effect.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "ZOZ/Platform/KxConfig.h"
#include "ZOZ/Platform/KxSync.h"
#include "ZOZ/RpStore/Logger.h"
#include "ZOZ/RpStore/Status.h"

class CMountPathUser : public CLoggedOnUser {
public:
    // One logged-on mount path user; kept for platforms that switch users.
    struct MapElement {
        std::string User;
        uint32_t RefCount = 0;
    };

    // Holds an impersonation for its scope: the constructor impersonates the
    // user (when given one), the destructor reverts it.
    class CImpersonator {
    public:
        explicit CImpersonator(CMountPathUser* pUser);
        ~CImpersonator();
        CImpersonator(const CImpersonator&) = delete;
        CImpersonator& operator=(const CImpersonator&) = delete;

        // The result of the impersonation.
        const CStatus& GetStatus() const { return m_Status; }

    private:
        CMountPathUser* m_pUser;
        CStatus m_Status;
    };

    CMountPathUser();
    ~CMountPathUser() override = default;
    CMountPathUser(const CMountPathUser&) = delete;
    CMountPathUser& operator=(const CMountPathUser&) = delete;

    // Succeeds and changes nothing; the credential is neither kept nor
    // logged.
    CStatus Logon(std::string user, const std::string& credential);
    // Succeed and change nothing.
    CStatus Impersonate();
    CStatus Revert();
    // Always false on this platform.
    bool IsImpersonated();

private:
    CLogger* m_pLogger;
    std::map<uint64_t, MapElement> m_Users;  // guarded by m_Lock; unused on this platform
    KxRW m_Lock;
};
