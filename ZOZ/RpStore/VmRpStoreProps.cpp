// The VM store's properties and VM configurations, and the maintenance
// calls: reloading or wiping the store, dropping the active RP, space
// figures and compacting the database.

#include "ZOZ/RpStore/VmRpStore.h"

#include <cinttypes>

namespace {

// Overload resolution picks the column from the type of the caller's output pointer: int64_t takes
// Value1, std::string takes Value4. The record is not checked for the kind that was stored, so
// reading a number property as text succeeds and returns the unused text column.
void TakeValue(const CPropertyRecord& record, int64_t* value)
{
    *value = record.Value1;
}

void TakeValue(const CPropertyRecord& record, std::string* value)
{
    *value = record.Value4;
}

}  // namespace

bool CVmRpStore::IsStoreRecordName(const std::string& name)
{
    return name == APP_ID_RECORD || name == VERSION_RECORD || name == CHAIN_END_PROPERTY;
}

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
        CVmPropertyRecord record;
        record.Name = name;
        if (m_bVmPropertiesTable) {
            status = m_pDb->Get(&record);
        } else if (IsStoreRecordName(name)) {
            // A version 1 store read as it is: the store's own records share
            // its Properties table, and none of them is a caller's property.
            status.Set(RPS_NOT_FOUND);
        } else {
            status = m_pDb->Get(static_cast<CPropertyRecord*>(&record));
        }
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

namespace {

// One change in a bracket of its own: durable when the call returns, and
// never left in the standing transaction, which a later commit that fails
// would roll back after the caller was told of success. Callers hold the VM
// store's monitor (it keeps the database alive); no participant of a bracket
// takes that monitor before its Commit, so the wait in Commit cannot close
// a circle.
template <typename Change>
CStatus ChangeDurably(CVmRpStoreDb* pDb, Change change)
{
    CStatus status = pDb->Begin();
    if (!status.Ok())
        return status;
    status = change();
    if (!status.Ok()) {
        CStatus aborted = pDb->Abort();
        (void)aborted;  // result ignored: the change's failure is what the caller gets
        return status;
    }
    return pDb->Commit();
}

}  // namespace

CLmError CVmRpStore::SetPropertyRecord(const CVmPropertyRecord& record, const char* function)
{
    if (m_bReadOnly)
        return ConvertToLmError(RefuseReadOnly(function));
    CStatus status;
    int failLine = 0;
    {
        KxMonitorLock lock(m_Monitor);
        if (!m_bOpen.load()) {
            status.Set(RPS_NOT_OPEN);
            failLine = __LINE__;
        } else if (!KXASSERT(m_bVmPropertiesTable)) {
            // A writer's open made the store version 2.
            status.Set(RPS_INVALID_STATE);
            failLine = __LINE__;
        } else {
            // The whole record is written: a number property leaves the text
            // empty and the other way round.
            status = ChangeDurably(m_pDb.get(), [&] { return m_pDb->Update(&record); });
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
    CVmPropertyRecord record;
    record.Name = name;
    record.Value1 = value;
    return SetPropertyRecord(record, "setProperty");
}

CLmError CVmRpStore::setProperty(const std::string& name, const std::string& value)
{
    CVmPropertyRecord record;
    record.Name = name;
    record.Value4 = value;
    return SetPropertyRecord(record, "setProperty");
}

CLmError CVmRpStore::deleteProperty(const std::string& name)
{
    if (m_bReadOnly)
        return ConvertToLmError(RefuseReadOnly("deleteProperty"));
    CStatus status;
    int failLine = 0;
    {
        KxMonitorLock lock(m_Monitor);
        if (!m_bOpen.load()) {
            status.Set(RPS_NOT_OPEN);
            failLine = __LINE__;
        } else if (!KXASSERT(m_bVmPropertiesTable)) {
            status.Set(RPS_INVALID_STATE);
            failLine = __LINE__;
        } else {
            CVmPropertyRecord record;
            record.Name = name;
            status = ChangeDurably(m_pDb.get(), [&] { return m_pDb->Delete(&record); });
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

// Reloads the store by closing and reopening it, without deleting its data. The monitor is held
// from the wait for idle until the reopen has finished, so other calls that need it see the store
// either before or after the reload.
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
        // Checked after WaitIdle, so the answer describes the state in which the reload really
        // starts.
        if (!m_bOpen.load()) {
            status.Set(RPS_NOT_OPEN);
            failLine = __LINE__;
            break;
        }
        // An error from Close is logged but does not end the reload: the status is overwritten by
        // Open, whose result alone decides whether the call succeeds.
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
    if (m_bReadOnly)
        return ConvertToLmError(RefuseReadOnly("clear"));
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

// ---------------------------------------------------------------------------
// VM configurations

CLmError CVmRpStore::addVmConfig(uint64_t seqNum, uint32_t size, const void* data)
{
    if (m_bReadOnly)
        return ConvertToLmError(RefuseReadOnly("addVmConfig"));
    CStatus status;
    int failLine = 0;
    do {
        if (data == nullptr || size == 0) {
            status.Set(RPS_INVALID);
            failLine = __LINE__;
            break;
        }
        // The monitor only keeps a Close from freeing the database under the
        // call; the database serializes the configuration calls themselves.
        KxMonitorLock lock(m_Monitor);
        if (!m_bOpen.load()) {
            status.Set(RPS_NOT_OPEN);
            failLine = __LINE__;
            break;
        }
        CVMConfigRecord record;
        record.SeqNum = seqNum;
        record.Size = size;
        const char* bytes = static_cast<const char*>(data);
        record.Data.assign(bytes, bytes + size);
        status = ChangeDurably(m_pDb.get(), [&] { return m_pDb->Insert(&record); });
        if (!status.Ok())
            failLine = __LINE__;
    } while (false);

    if (!status.Ok()) {
        RPS_LOG_FAILURE("addVmConfig", failLine, status, "Failed to insert VMConfig. Sequence number[%" PRIu64 "].",
                        seqNum);
        return ConvertToLmError(status);
    }
    return CLmError::Success();
}

// Looks a configuration up by its sequence number. *pConfig is replaced only after a successful
// read and keeps its old content on failure; an unknown number is logged like other errors.
CLmError CVmRpStore::getVmConfig(uint64_t seqNum, std::vector<char>* pConfig)
{
    CStatus status;
    int failLine = 0;
    do {
        if (pConfig == nullptr) {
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
        CVMConfigRecord record;
        record.SeqNum = seqNum;
        status = m_pDb->Get(&record);
        if (!status.Ok()) {
            failLine = __LINE__;
            break;
        }
        pConfig->assign(record.Data.begin(), record.Data.end());
        // Size has the last word on the length: if the stored data is longer than Size the tail is
        // cut, and if it is shorter the vector is filled up with zero bytes.
        pConfig->resize(record.Size);
    } while (false);

    if (!status.Ok()) {
        RPS_LOG_FAILURE("getVmConfig", failLine, status, "Failed to fetch VMConfig. Sequence number[%" PRIu64 "].",
                        seqNum);
        return ConvertToLmError(status);
    }
    return CLmError::Success();
}

// ---------------------------------------------------------------------------
// Maintenance

bool CVmRpStore::empty()
{
    KxMonitorLock lock(m_Monitor);
    // A closed store and one with an active RP both report false, so false does not prove that the
    // chain holds an RP. True means open, no active RP and no oldest RP.
    if (!m_bOpen.load() || m_pActive)
        return false;
    return !GetOldestRp();
}

CStatus CVmRpStore::DeleteActiveRp()
{
    if (m_bReadOnly)
        return RefuseReadOnly("DeleteActiveRp");
    boost::shared_ptr<CRecoveryPoint> pActive = GetActiveRp();
    if (!pActive)
        return CStatus();

    RPS_LOG(1, "DeleteActiveRp", "Deleting the active RP");
    CStatus status = pActive->Delete();
    {
        // No writer is admitted (the caller's promise); the monitor orders
        // these members for whoever reads them next under it.
        KxMonitorLock lock(m_Monitor);
        ResetToChainEnd();
        m_pActive.reset();
        if (status.Ok())
            m_bWriteFailed = true;
    }
    if (!status.Ok()) {
        RPS_LOG_FAILURE("DeleteActiveRp", __LINE__, status, "Failed to delete the active Rp.");
        return status;
    }

    if (!GetOldestRp()) {
        // Nothing of the chain is left in level 0's journal either: what is
        // left of it is an old end marker, and a new, empty file replaces it.
        RPS_LOG(1, "DeleteActiveRp", "No more RPs present. Advancing the journal");
        CJournal* pJournal = GetLevelJournal(0);
        status = pJournal->TruncateLeft(pJournal->GetCurPos());
        if (!status.Ok()) {
            RPS_LOG_FAILURE("DeleteActiveRp", __LINE__, status, "Failed to delete the active Rp.");
            return status;
        }
    }
    return status;
}

// Sums the sizes over the levels while holding the monitor, so the figures belong to one state of
// the chain. On an error *pUsage is left untouched.
CStatus CVmRpStore::GetSpaceUsage(SpaceUsage* pUsage)
{
    CLoggerSetVmRpStore vmContext(m_Id);
    CStatus status;
    int failLine = 0;
    KxMonitorLock lock(m_Monitor);
    if (pUsage == nullptr) {
        status.Set(RPS_INVALID);
        failLine = __LINE__;
    } else if (!m_bOpen.load()) {
        status.Set(RPS_NOT_OPEN);
        failLine = __LINE__;
    }
    if (!status.Ok()) {
        RPS_LOG_FAILURE("GetSpaceUsage", failLine, status, "Failed to get space usage.");
        return status;
    }

    // The loop only adds to these three fields, so they have to start from zero whatever the
    // caller passed in.
    pUsage->JournalSize = 0;
    pUsage->RpSize = 0;
    pUsage->WastedSize = 0;
    for (const RpLevel& level : m_RpLevels) {
        // The journal counts the active RP's bytes too; the RP sizes only the
        // chain's RPs.
        pUsage->JournalSize += level.pJournal->GetSize();
        for (const auto& entry : level.Rps) {
            pUsage->RpSize += entry.second->GetSize();
            pUsage->WastedSize += entry.second->GetWastedSize();
        }
    }
    pUsage->NumSnapRps = m_SnapRps.size();
    boost::shared_ptr<CRecoveryPoint> pOldest = GetOldestRp();
    // Zero stands for an empty chain.
    pUsage->OldestSeqNum = pOldest ? pOldest->GetSeqNum() : 0;
    return status;
}

// Reports a single figure, the total journal size, which includes the active RP. *pSize is written
// only on success.
CLmError CVmRpStore::getStats(uint64_t* pSize)
{
    CStatus status;
    int failLine = 0;
    do {
        if (pSize == nullptr) {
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
        SpaceUsage usage;
        // GetSpaceUsage takes the same monitor again, so this nesting relies on the monitor being
        // re-entrant for its owner. A failure in there is logged by both methods.
        status = GetSpaceUsage(&usage);
        if (!status.Ok()) {
            failLine = __LINE__;
            break;
        }
        *pSize = usage.JournalSize;
    } while (false);

    if (!status.Ok()) {
        RPS_LOG_FAILURE("getStats", failLine, status, "Failed to get stats.");
        return ConvertToLmError(status).Push(TZ_HERE);
    }
    return CLmError::Success();
}

CStatus CVmRpStore::VacuumDb()
{
    if (m_bReadOnly)
        return RefuseReadOnly("VacuumDb");
    CLoggerSetLogContext logContext;
    CLoggerSetRpStore storeContext(GetRpStoreId());
    CLoggerSetVmRpStore vmContext(m_Id);

    KxMonitorLock lock(m_Monitor);
    WaitIdle(false, "VacuumDb");
    CStatus status;
    int failLine = 0;
    if (!m_bOpen.load()) {
        status.Set(RPS_NOT_OPEN);
        failLine = __LINE__;
    } else {
        status = m_pDb->Vacuum();
        if (!status.Ok())
            failLine = __LINE__;
    }
    if (!status.Ok())
        RPS_LOG_FAILURE("VacuumDb", failLine, status, "Failed to vacuum the database.");
    return status;
}
