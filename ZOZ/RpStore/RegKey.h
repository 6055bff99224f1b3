// The per-VM configuration lookup. A value in section "ZOZ" applies to every
// VM and wins; otherwise section "ZOZ/" followed by the VM id is asked. The
// VM store derives from this class; its journals, database and change
// readers reach the lookup through it.
#pragma once

#include <cstdint>
#include <string>

class CRegKeyLookup {
public:
    explicit CRegKeyLookup(const std::string& vmId = std::string()) : m_RegKeyVmId(vmId) {}
    virtual ~CRegKeyLookup() = default;

    // True with the number in *value when the key is configured for this VM;
    // on false the caller puts its default back.
    bool GetRegKey(const std::string& name, uint64_t* value) const;
    // Looks the key up and returns it, or the default when absent.
    uint64_t GetRegKeyOr(const std::string& name, uint64_t defaultValue) const;

protected:
    void SetRegKeyVmId(const std::string& vmId) { m_RegKeyVmId = vmId; }

private:
    std::string m_RegKeyVmId;
};
