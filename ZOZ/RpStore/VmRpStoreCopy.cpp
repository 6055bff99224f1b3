// Copies of a read-only VM store: its database as of the view's snapshot and
// the journal bytes that the snapshot's committed RPs lie in. The pool copy
// (ZOZ/Pool/PoolCopy.h) sends them elsewhere while a writer goes on in
// another process; the view pins what is copied (docs/ARCHITECTURE.md,
// "Readers beside a writer").
#include "ZOZ/RpStore/VmRpStore.h"

#include <cinttypes>
#include <map>

#include "ZOZ/Platform/LmFile.h"
#include "ZOZ/Platform/SQLite3.h"
#include "ZOZ/RpStore/RecoveryPoint.h"

namespace {

const char* const kCopy = "Copy";

// The end of an EndRp entry at a position: its header and payload.
const uint32_t kEndRpEntryBytes = CJournal::ENTRY_HEADER_SIZE + sizeof(CJournal::EndRp);

}  // namespace

CStatus CVmRpStore::CopyCommittedState(const std::string& path, std::vector<SCopyFile>* pFiles)
{
    CStatus status;
    pFiles->clear();
    if (!m_bReadOnly || !IsOpen() || !m_pDb) {
        status.Set(RPS_INVALID_STATE, 0, "VmRpStore [%s] is not open read-only", m_Id.c_str());
        RPS_LOG_FAILURE(kCopy, __LINE__, status, "Failed to copy the database.");
        return status;
    }
    // The backup runs on the view's connection, inside the read transaction
    // the open began: the copy is exactly the snapshot the chain was loaded
    // from, whatever the writer commits meanwhile.
    status = m_pDb->Backup(path);
    if (!status.Ok())
        return status;  // logged
    std::map<uint32_t, CJournalPosition> ends;
    // The copy holds the journals up to the end of the committed RPs only:
    // the records of an uncommitted RP (the active RP with its checkpoints,
    // a merge target) would point past that. The copy is no store yet, so
    // it is changed directly.
    try {
        CSQLite3DB copy;
        copy.Open(path);
        copy.ExecDML("BEGIN");
        char sql[256];
        snprintf(sql, sizeof(sql),
                 "DELETE FROM Clusters WHERE RpId IN (SELECT Id FROM RecoveryPoints WHERE State <> %u)",
                 static_cast<unsigned>(RP_STATE_COMMITTED));
        copy.ExecDML(sql);
        snprintf(sql, sizeof(sql), "DELETE FROM RecoveryPoints WHERE State <> %u",
                 static_cast<unsigned>(RP_STATE_COMMITTED));
        int removed = copy.ExecDML(sql);
        copy.ExecDML("COMMIT");
        // The end of each level's committed RPs, from the copy's records:
        // the view's chain leaves out the sources of a merge that committed,
        // but the copy still holds them, and so must the journals.
        boost::shared_ptr<CSQLite3Statement> statement =
            copy.CompileStatement("SELECT Level, EndJrnlId, EndJrnlOffset FROM RecoveryPoints");
        for (boost::shared_ptr<CSQLite3Query> query = statement->ExecQuery(); !query->Eof(); query->NextRow()) {
            uint32_t level = static_cast<uint32_t>(query->GetInt64Field(0));
            CJournalPosition end(query->GetBigIntField(1),
                                 static_cast<uint32_t>(query->GetBigIntField(2)) + kEndRpEntryBytes);
            auto it = ends.find(level);
            if (it == ends.end() || it->second < end)
                ends[level] = end;
        }
        statement.reset();
        // Back to one self-contained file: the log is folded in and removed
        // at the close.
        copy.ExecDML("PRAGMA wal_checkpoint(TRUNCATE)");
        copy.Close();
        RPS_LOG(2, kCopy, "Copied the database to [%s]. Uncommitted RPs left out [%d]", path.c_str(), removed);
    } catch (const CSQLite3Exception& e) {
        status.Set(RPS_DB_ERROR, 0, "%s", e.errorMessage());
        RPS_LOG_FAILURE(kCopy, __LINE__, status, "Failed to leave the uncommitted RPs out of the copy [%s].",
                        path.c_str());
        CLmFile::Delete(path, true);  // result ignored: the failure is what is reported
        CLmFile::Delete(path + "-wal", true);  // result ignored: as above
        CLmFile::Delete(path + "-shm", true);  // result ignored: as above
        return status;
    }
    KxMonitorLock lock(m_Monitor);
    for (const RpLevel& level : m_RpLevels) {
        if (level.pJournal == nullptr)
            continue;
        std::map<uint64_t, uint32_t> sizes = level.pJournal->GetFileSizes();
        if (sizes.empty())
            continue;
        auto end = ends.find(level.LevelNum);
        if (end == ends.end()) {
            // No committed RP: the level's first file's header keeps the
            // level (and the id its files go on from).
            SCopyFile file;
            file.Level = level.LevelNum;
            file.Id = sizes.begin()->first;
            file.Length = CJournal::FILE_HEADER_SIZE;
            pFiles->push_back(file);
            continue;
        }
        for (const auto& entry : sizes) {
            if (entry.first > end->second.Id)
                break;  // what the writer may still cut or rewrite
            SCopyFile file;
            file.Level = level.LevelNum;
            file.Id = entry.first;
            file.Length = entry.first == end->second.Id ? end->second.Offset : entry.second;
            if (file.Length > entry.second) {
                status.Set(RPS_CORRUPT, 0, "Journal file [%" PRIu64 "] of level [%u] ends at [%u] before its RP's end [%u]",
                           entry.first, level.LevelNum, entry.second, file.Length);
                RPS_LOG_FAILURE(kCopy, __LINE__, status, "Failed to list the journal files to copy.");
                pFiles->clear();
                CLmFile::Delete(path, true);  // result ignored: the failure is what is reported
                return status;
            }
            pFiles->push_back(file);
        }
    }
    return status;
}

CStatus CVmRpStore::ReadJournalBytes(uint32_t level, uint64_t id, uint32_t offset, void* buffer, uint32_t length)
{
    CJournal* pJournal = GetLevelJournal(level);
    if (pJournal == nullptr) {
        CStatus status;
        status.Set(RPS_NOT_FOUND, 0, "No level [%u] in VmRpStore [%s]", level, m_Id.c_str());
        RPS_LOG_FAILURE(kCopy, __LINE__, status, "Failed to read journal bytes.");
        return status;
    }
    return pJournal->ReadBytes(id, offset, buffer, length);
}
