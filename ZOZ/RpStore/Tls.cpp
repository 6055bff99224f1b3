/*
 * Wraps a platform thread-local key behind a flag, so calls made before Initialize or after
 * DeInitialize do not reach the platform.
 */
#include "ZOZ/RpStore/Tls.h"

#include "ZOZ/Platform/KxBase.h"
#include "ZOZ/Platform/KxThreadLocal.h"

void CTls::Initialize()
{
    if (m_bInitialized)
        return;
    m_iTls = KxTlsAlloc();
    // A failed allocation (-1) leaves the flag false, so a later Initialize tries again.
    m_bInitialized = m_iTls != -1;
}

void CTls::DeInitialize()
{
    if (!m_bInitialized)
        return;
    KxTlsFree(m_iTls);
    m_iTls = -1;
    m_bInitialized = false;
}

int CTls::SetData(void* data)
{
    if (!m_bInitialized)
        return -1;
    KXASSERT(m_iTls != -1);
    return KxTlsSet(m_iTls, data);
}

void* CTls::GetData() const
{
    if (!m_bInitialized)
        return nullptr;
    KXASSERT(m_iTls != -1);
    return KxTlsGet(m_iTls);
}
