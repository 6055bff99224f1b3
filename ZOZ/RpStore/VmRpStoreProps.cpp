// The VM store's properties and the calls that reload or wipe it.

#include "ZOZ/RpStore/VmRpStore.h"


namespace {

void TakeValue(const CPropertyRecord& record, int64_t* value)
{
    *value = record.Value1;
}

void TakeValue(const CPropertyRecord& record, std::string* value)
{
    *value = record.Value4;
}

}  // namespace

template <typename T>
CLmError CVmRpStore::GetPropertyValue(const std::string& name, T* value, const char* function)
{
    CStatus status;
    int failLine = 0;
    do {
        if (value == nullptr) {
            status.Set(RPS_INVALID);
            failLine = __LINE__;
            break;
        }
        KxMonitorLock lock(m_Monitor);
        if (!m_bOpen.load()) {
            status.Set(RPS_NOT_OPEN);
            failLine = __LINE__;
            break;
        }
        CPropertyRecord record;
        record.Name = name;
        status = m_pDb->Get(&record);
        if (status.GetCode() == RPS_NOT_FOUND)
            return ConvertToLmError(status);  // a property never set is no failure worth a line
        if (!status.Ok()) {
            failLine = __LINE__;
            break;
        }
        TakeValue(record, value);
    } while (false);

    if (!status.Ok()) {
        RPS_LOG_FAILURE(function, failLine, status, "Failed to get property [%s].", name.c_str());
        return ConvertToLmError(status);
    }
    return CLmError::Success();
}

CLmError CVmRpStore::SetPropertyRecord(const CPropertyRecord& record, const char* function)
{
    CStatus status;
    int failLine = 0;
    {
        KxMonitorLock lock(m_Monitor);
        if (!m_bOpen.load()) {
            status.Set(RPS_NOT_OPEN);
            failLine = __LINE__;
        } else {
            // The whole record is written: a number property leaves the text
            // empty and the other way round.
            status = m_pDb->Update(&record);
            if (!status.Ok())
                failLine = __LINE__;
        }
    }
    if (!status.Ok()) {
        RPS_LOG_FAILURE(function, failLine, status, "Failed to set property [%s].", record.Name.c_str());
        return ConvertToLmError(status);
    }
    return CLmError::Success();
}

CLmError CVmRpStore::getProperty(const std::string& name, int64_t* value)
{
    return GetPropertyValue(name, value, "getProperty");
}

CLmError CVmRpStore::getProperty(const std::string& name, std::string* value)
{
    return GetPropertyValue(name, value, "getProperty");
}

CLmError CVmRpStore::setProperty(const std::string& name, int64_t value)
{
    CPropertyRecord record;
    record.Name = name;
    record.Value1 = value;
    return SetPropertyRecord(record, "setProperty");
}

CLmError CVmRpStore::setProperty(const std::string& name, const std::string& value)
{
    CPropertyRecord record;
    record.Name = name;
    record.Value4 = value;
    return SetPropertyRecord(record, "setProperty");
}

CLmError CVmRpStore::deleteProperty(const std::string& name)
{
    CStatus status;
    int failLine = 0;
    {
        KxMonitorLock lock(m_Monitor);
        if (!m_bOpen.load()) {
            status.Set(RPS_NOT_OPEN);
            failLine = __LINE__;
        } else {
            CPropertyRecord record;
            record.Name = name;
            status = m_pDb->Delete(&record);
            if (!status.Ok())
                failLine = __LINE__;
        }
    }
    if (!status.Ok()) {
        RPS_LOG_FAILURE("deleteProperty", failLine, status, "Failed to delete property [%s].", name.c_str());
        return ConvertToLmError(status);
    }
    return CLmError::Success();
}

CLmError CVmRpStore::reset()
{
    CLoggerSetLogContext logContext;
    CLoggerSetRpStore storeContext(GetRpStoreId());
    CLoggerSetVmRpStore vmContext(m_Id);
    RPS_LOG(1, "clear", "Clearing out VmRpStore");

    // Nothing else runs on the store until the reload is done.
    KxMonitorLock lock(m_Monitor);
    WaitIdle(false, "clear");
    CStatus status;
    int failLine = 0;
    do {
        if (!m_bOpen.load()) {
            status.Set(RPS_NOT_OPEN);
            failLine = __LINE__;
            break;
        }
        status = Close();
        if (!status.Ok())
            RPS_LOG(1, "clear", "Deleting completed with errors. Error [%s]", status.ToStr().c_str());
        // What arrived after the active RP's last checkpoint is rolled back.
        status = Open();
        if (!status.Ok()) {
            RPS_LOG(1, "clear", "Failed to re-create the VmRpStore. Error [%s]", status.ToStr().c_str());
            failLine = __LINE__;
            break;
        }
    } while (false);

    if (!status.Ok()) {
        RPS_LOG_FAILURE("clear", failLine, status, "Failed to clear the VmRpStore for [%s].", m_Id.c_str());
        return ConvertToLmError(status);
    }
    return CLmError::Success();
}

CLmError CVmRpStore::clear()
{
    CLoggerSetLogContext logContext;
    CLoggerSetRpStore storeContext(GetRpStoreId());
    CLoggerSetVmRpStore vmContext(m_Id);
    RPS_LOG(1, "clear", "Clearing out VmRpStore");

    KxMonitorLock lock(m_Monitor);
    WaitIdle(false, "clear");
    CStatus status;
    int failLine = 0;
    do {
        if (!m_bOpen.load()) {
            status.Set(RPS_NOT_OPEN);
            failLine = __LINE__;
            break;
        }
        status = Delete();
        if (!status.Ok() && status.GetCode() != RPS_NOT_FOUND) {
            failLine = __LINE__;
            break;
        }
        status = Close();
        if (!status.Ok())
            RPS_LOG(1, "clear", "Deleting completed with errors. Error [%s]", status.ToStr().c_str());
        status = Create();
        if (!status.Ok()) {
            RPS_LOG(1, "clear", "Failed to re-create the VmRpStore. Error [%s]", status.ToStr().c_str());
            failLine = __LINE__;
            break;
        }
        // The rules outlive the data: the new store gets the same levels.
        status = ApplyMergeRules(true);
        if (!status.Ok()) {
            RPS_LOG(1, "clear", "Failed to apply merge rules. Error [%s]", status.ToStr().c_str());
            failLine = __LINE__;
            break;
        }
    } while (false);

    if (!status.Ok()) {
        RPS_LOG_FAILURE("clear", failLine, status, "Failed to clear the VmRpStore for [%s].", m_Id.c_str());
        return ConvertToLmError(status);
    }
    return CLmError::Success();
}
