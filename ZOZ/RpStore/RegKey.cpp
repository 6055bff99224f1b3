/*
 * Looks up numeric settings, the shared section before the VM's own, with the caller's default as
 * last resort.
 */
#include "ZOZ/RpStore/RegKey.h"

#include "ZOZ/Platform/KxConfig.h"

bool CRegKeyLookup::GetRegKey(const std::string& name, uint64_t* value) const
{
    if (KxConfig::getNumber("ZOZ", name, value))
        return true;
    return KxConfig::getNumber("ZOZ/" + m_RegKeyVmId, name, value);
}

uint64_t CRegKeyLookup::GetRegKeyOr(const std::string& name, uint64_t defaultValue) const
{
    uint64_t value = defaultValue;
    // Assigned again so that nothing a failed lookup wrote reaches the caller.
    if (!GetRegKey(name, &value))
        value = defaultValue;
    return value;
}
