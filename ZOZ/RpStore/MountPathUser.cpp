#include "ZOZ/RpStore/MountPathUser.h"

CMountPathUser::CImpersonator::CImpersonator(CMountPathUser* pUser) : m_pUser(pUser)
{
    if (m_pUser)
        m_Status = m_pUser->Impersonate();
}

CMountPathUser::CImpersonator::~CImpersonator()
{
    if (m_pUser) {
        CStatus status = m_pUser->Revert();  // result ignored: reverting cannot fail on this platform
    }
}

CMountPathUser::CMountPathUser() : m_pLogger(CLogger::Get()) {}

CStatus CMountPathUser::Logon(std::string user, const std::string& credential)
{
    // The process already runs as the only user this platform knows; the
    // credential is not needed and is deliberately not kept.
    (void)user;
    (void)credential;
    return CStatus();
}

CStatus CMountPathUser::Impersonate()
{
    return CStatus();
}

CStatus CMountPathUser::Revert()
{
    return CStatus();
}

bool CMountPathUser::IsImpersonated()
{
    return false;
}
