// The journal's opening with crash recovery, its truncation at either end,
// and closing, clearing and deleting it.
//
// What a reopen guarantees after a crash: everything up to and including the
// last completely written EndRp entry is still there and nothing after it
// is. After a clean close nothing is cut.
#include "ZOZ/RpStore/Journal.h"

#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include <boost/make_shared.hpp>

#include "ZOZ/Platform/KxBase.h"
#include "ZOZ/Platform/KxCrashPoint.h"
#include "ZOZ/RpStore/LockManager.h"

namespace {

// The id of a file named exactly "Journal.<id>" (decimal, no leading zeros,
// id at least 1); false for any other name matching "Journal.*".
bool ParseFileName(const std::string& name, uint64_t* id)
{
    size_t dot = name.find('.');
    if (dot == std::string::npos || dot + 1 >= name.size() || name.size() - dot - 1 > 20)
        return false;
    uint64_t value = 0;
    for (size_t i = dot + 1; i < name.size(); ++i) {
        char c = name[i];
        if (c < '0' || c > '9')
            return false;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    if (value == 0 || CJournal::GetFileName(value) != name)
        return false;
    *id = value;
    return true;
}

bool IsTornRead(const CStatus& status)
{
    return status.GetCode() == RPS_CORRUPT || status.GetCode() == RPS_NO_MORE;
}

}  // namespace

// ---------------------------------------------------------------------------
// Opening

void CJournal::AbandonFiles()
{
    std::vector<JournalFilePtr> files;
    {
        KxMonitorLock lock(m_Monitor);
        // A pool thread must be done with a file before its handle closes.
        for (const JournalFilePtr& file : m_lstPendingFlushFiles)
            WaitForFlushLocked(file);
        m_lstPendingFlushFiles.clear();
        for (const auto& entry : m_Files)
            files.push_back(entry.second);
        m_OpenFiles.RemoveAll();
        m_Files.clear();
        m_pCurJf.reset();
    }
    for (const JournalFilePtr& file : files)
        CloseFile(file);  // result ignored: only gives the handle back
}

CStatus CJournal::GatherFiles()
{
    CStatus status;
    int failLine = 0;
    std::string curDir;
    for (const std::string& dir : m_Dirs) {
        curDir = dir;
        CLmDirectory listing;
        // Directories too: one under a journal name is refused like any
        // other entry that is not a regular file.
        CLmError error = listing.Open(dir, "Journal.*", true);
        if (error.IsError()) {
            status.SetError(RPS_OS_ERROR, error);
            failLine = __LINE__;
            break;
        }
        for (;;) {
            std::string name;
            bool end = false;
            error = listing.GetEntry(&name, &end);
            if (error.IsError()) {
                status.SetError(RPS_OS_ERROR, error);
                failLine = __LINE__;
                break;
            }
            if (end)
                break;
            uint64_t id = 0;
            if (!ParseFileName(name, &id)) {
                RPS_LOG(1, __FUNCTION__, "Unknown journal file [%s] encountered.", name.c_str());
                status.Set(RPS_FAILED, 0, "Unknown journal file [%s]", name.c_str());
                failLine = __LINE__;
                break;
            }
            std::string path = CLmPath::Append(dir, name);
            struct stat info;
            error = CLmFile::Stat(path, info);
            if (error.IsError()) {
                RPS_LOG(1, __FUNCTION__, "Failed to stat file [%s]. Err [%s]", path.c_str(), error.AsString().c_str());
                status.SetError(RPS_OS_ERROR, error);
                failLine = __LINE__;
                break;
            }
            if (!S_ISREG(info.st_mode)) {
                // A FIFO, a device or a directory under a journal name: opening
                // it could wait for good, and no file of the journal's ids may
                // be missing, so the journal is refused, naming it.
                RPS_LOG(1, __FUNCTION__, "Journal file [%s] is not a regular file (mode [%o]).", path.c_str(),
                        static_cast<unsigned>(info.st_mode & S_IFMT));
                status.Set(RPS_FAILED, 0, "Journal file [%s] is not a regular file", path.c_str());
                failLine = __LINE__;
                break;
            }
            JournalFilePtr file = boost::make_shared<JournalFile>();
            file->Id = id;
            file->Path = path;
            file->pJournal = this;
            // No file is opened by the scan; the size comes from the directory.
            file->Size.store(static_cast<uint32_t>(info.st_size));
            {
                KxMonitorLock lock(m_Monitor);
                auto it = m_Files.find(id);
                if (it != m_Files.end()) {
                    RPS_LOG(1, __FUNCTION__, "Journal File with id [%" PRIu64 "] already present. Old [%s], New [%s]",
                            id, it->second->Path.c_str(), path.c_str());
                    status.Set(RPS_FAILED, 0, "Journal file id [%" PRIu64 "] found twice", id);
                    failLine = __LINE__;
                } else {
                    m_Files[id] = file;
                }
            }
            if (!status.Ok())
                break;
            RPS_LOG(2, __FUNCTION__, "Found journal [%s], size [%u]", path.c_str(), file->Size.load());
        }
        listing.Close();
        if (!status.Ok())
            break;
    }
    if (!status.Ok())
        RPS_LOG_FAILURE(__FUNCTION__, failLine, status, "Failed to gather files. CurDir [%s],", curDir.c_str());
    return status;
}

CStatus CJournal::IsDirty(bool* dirty)
{
    CStatus status;
    int failLine = 0;
    *dirty = true;
    KXASSERT(m_Files.size() != 0);
    uint64_t lastId = GetLastFileId();
    JournalFilePtr file;
    status = OpenFile(lastId, file);
    if (!status.Ok()) {
        if (IsTornRead(status)) {
            // A header that was torn or never completed.
            RPS_LOG(1, __FUNCTION__, "Failed to open journal file [%" PRIu64 "]. Status [%s].", lastId,
                    status.ToStr().c_str());
            return CStatus();
        }
        RPS_LOG_FAILURE(__FUNCTION__, __LINE__, status, "Failed to determine if journal is dirty or not.");
        return status;
    }

    uint32_t size = file->Size.load();
    if (size < MIN_CLEAN_FILE_SIZE) {
        RPS_LOG(1, __FUNCTION__, "Last journal file size is [%u], which is less than minimum.", size);
    } else {
        uint32_t type = 0;
        uint32_t length = 0;
        status = Read(CJournalPosition(lastId, size - ENTRY_HEADER_SIZE), &type, &length, nullptr, 0);
        if (status.Ok() && type == JE_FILE_END) {
            // Clean: the old end marker becomes free space that the next
            // append overwrites.
            *dirty = false;
            CLockManager::CCSLock fileLock(file.get());
            file->Size.store(size - ENTRY_HEADER_SIZE);
        } else if (status.Ok() || status.GetCode() == RPS_BUFFER_TOO_SMALL) {
            RPS_LOG(1, __FUNCTION__, "Last entry type in journal file [%" PRIu64 "] is [%u].", lastId, type);
            status.Clear();
        } else if (IsTornRead(status)) {
            // The last 32 bytes are not an entry header.
            RPS_LOG(1, __FUNCTION__, "Failed to read from journal file [%" PRIu64 "]. Status [%s]", lastId,
                    status.ToStr().c_str());
            status.Clear();
        } else {
            failLine = __LINE__;
        }
    }
    ReleaseOpenFile(file, LRU_MOST_RECENT);
    if (!status.Ok())
        RPS_LOG_FAILURE(__FUNCTION__, failLine, status, "Failed to determine if journal is dirty or not.");
    return status;
}

CStatus CJournal::ScanForEndRp(uint64_t id, bool* pFound)
{
    // Scan the entries from the first one; a sound header is one whose
    // kind and length can be read.
    bool& found = *pFound;
    found = false;
    CStatus scanStatus;
    CJournalPosition pos(id, FILE_HEADER_SIZE);
    for (;;) {
        uint32_t type = 0;
        uint32_t DataLen = 0;
        scanStatus = Read(pos, &type, &DataLen, nullptr, 0);
        if (!scanStatus.Ok() && scanStatus.GetCode() != RPS_BUFFER_TOO_SMALL)
            break;
        scanStatus.Clear();
        if (type == JE_END_RP) {
            // The length passed the header checksum, which input written
            // by something else can carry: it is checked, not assumed.
            if (DataLen != sizeof(m_LastEndRp)) {
                scanStatus.Set(RPS_CORRUPT, 0, "End marker of [%u] bytes", DataLen);
                break;
            }
            EndRp marker;
            IoVec buffer = {&marker, sizeof(marker)};
            scanStatus = Read(pos, &type, &DataLen, &buffer, 1);
            if (!scanStatus.Ok())
                break;
            marker.HostToNetwork();
            KxMonitorLock lock(m_Monitor);
            m_LastEndRp = marker;
            m_LastEndRpPos = pos;
            found = true;
        }
        uint64_t next = static_cast<uint64_t>(pos.Offset) + ENTRY_HEADER_SIZE + DataLen;
        if (next > 0xFFFFFFFFull) {
            scanStatus.Set(RPS_CORRUPT, 0, "Entry length [%u] runs past any journal file", DataLen);
            break;
        }
        pos.Offset = static_cast<uint32_t>(next);
    }
    return scanStatus;
}

CStatus CJournal::DropFilesPastHole(uint64_t missing)
{
    // A file whose name a power loss took was never flushed (its first flush
    // syncs its directory), and no end marker enters a file before every
    // older file is durable: the files past it hold nothing committed. One
    // that does hold an end marker means the missing file was removed by
    // something else, and the journal is left as it is.
    if (m_CommittedEnd.IsValid() && missing <= m_CommittedEnd.Id)
        return RefuseCommittedCut("a file of committed entries is missing", missing, 0);
    std::vector<uint64_t> ids;
    {
        KxMonitorLock lock(m_Monitor);
        for (auto it = m_Files.rbegin(); it != m_Files.rend() && it->first > missing; ++it)
            ids.push_back(it->first);
    }
    for (uint64_t id : ids) {
        JournalFilePtr file;
        CStatus status = OpenFile(id, file);
        bool found = false;
        if (status.Ok()) {
            status = ScanForEndRp(id, &found);
            if (IsTornRead(status))
                status.Clear();
        } else if (IsTornRead(status)) {
            status.Clear();  // a torn header: nothing in it was ever flushed
        }
        if (!status.Ok() || found) {
            if (file)
                ReleaseOpenFile(file, LRU_MOST_RECENT);
            if (found)
                status.Set(RPS_FAILED, 0, "Journal file [%" PRIu64 "] is missing", missing);
            return status;
        }
        JournalFilePtr known;
        {
            KxMonitorLock lock(m_Monitor);
            known = m_Files[id];
            m_Files.erase(id);
        }
        RemoveOpenFile(known);
        RPS_LOG(1, __FUNCTION__, "Journal file [%" PRIu64 "] is missing; removing file [%" PRIu64
                "], which holds no end marker", missing, id);
        status = RemoveFile(known);
        if (!status.Ok())
            return status;
    }
    return CStatus();
}

CStatus CJournal::Recover()
{
    CStatus status;
    int failLine = 0;
    // Files are examined from the newest down; the file examined is always
    // the newest one left.
    while (status.Ok()) {
        JournalFilePtr known;
        uint64_t id = 0;
        {
            KxMonitorLock lock(m_Monitor);
            if (m_Files.empty())
                break;
            id = m_Files.rbegin()->first;
            known = m_Files.rbegin()->second;
        }
        RPS_LOG(1, __FUNCTION__, "Opening journal [%" PRIu64 "]", id);
        // A file at or in front of the committed end holds committed entries
        // however it looks: damage there is no torn tail, and nothing of it
        // is cut or removed.
        const bool holdsCommitted = m_CommittedEnd.IsValid() && id <= m_CommittedEnd.Id;
        JournalFilePtr file;
        CStatus openStatus = OpenFile(id, file);
        if (!openStatus.Ok()) {
            RPS_LOG(1, __FUNCTION__, "Failed to open journal [%" PRIu64 "], Status [%s]", id,
                    openStatus.ToStr().c_str());
            if (!IsTornRead(openStatus)) {
                // Only a header that is torn or was never completed marks a file
                // as unfinished; a file that merely cannot be opened right now
                // may hold committed entries and is kept.
                status = openStatus;
                failLine = __LINE__;
                break;
            }
            if (holdsCommitted) {
                status = RefuseCommittedCut("the header of a file of committed entries cannot be read", id, 0);
                failLine = __LINE__;
                break;
            }
            bool onlyFile = false;
            {
                KxMonitorLock lock(m_Monitor);
                onlyFile = m_Files.size() == 1;
            }
            if (onlyFile) {
                // Removing it and making a new one would leave, to a power
                // loss in between, a level directory without any file.
                status = RewriteTornFile(known);
                if (!status.Ok())
                    failLine = __LINE__;
                break;
            }
            RemoveOpenFile(known);
            status = RemoveFile(known);
            if (!status.Ok()) {
                failLine = __LINE__;
                break;
            }
            KxMonitorLock lock(m_Monitor);
            m_Files.erase(id);
            continue;
        }

        bool found = false;
        CStatus scanStatus = ScanForEndRp(id, &found);
        // The scan ends at the end of the file or at a torn entry (a short
        // read) or at data that fails its checksum; anything else is an error
        // of the file system.
        if (!IsTornRead(scanStatus)) {
            ReleaseOpenFile(file, LRU_MOST_RECENT);
            status = scanStatus;
            failLine = __LINE__;
            break;
        }
        if (holdsCommitted && (!found || GetLastEndRpPos() < m_CommittedEnd)) {
            // The entries that read end in front of the committed end: a cut
            // behind the last end marker before them would take committed RPs
            // with it, and appends behind them would make it worse.
            const CJournalPosition stop = found ? GetLastEndRpPos() : CJournalPosition(id, FILE_HEADER_SIZE);
            ReleaseOpenFile(file, LRU_MOST_RECENT);
            RPS_LOG(1, __FUNCTION__, "The entries of journal file [%s] read up to [%" PRIu64 " - %x] only: %s",
                    file->Path.c_str(), stop.Id, stop.Offset, scanStatus.ToStr().c_str());
            status = RefuseCommittedCut("the entries that read end in front of it", stop.Id, stop.Offset);
            failLine = __LINE__;
            break;
        }
        if (found) {
            CJournalPosition endPos = GetLastEndRpPos();
            // Just behind the last EndRp entry: a JE_FILE_END the file may have
            // had goes with everything else behind the marker. Should the cut
            // not reach the disk before another crash, the next open finds the
            // same tail and cuts it again.
            status = TruncateFile(file, endPos.Offset + ENTRY_HEADER_SIZE + sizeof(EndRp));
            ReleaseOpenFile(file, LRU_MOST_RECENT);
            if (!status.Ok()) {
                failLine = __LINE__;
                break;
            }
            RPS_LOG(1, __FUNCTION__, "RpEnd found in journal file [%s]. RpId [%" PRIu64 "], Offset [%x]",
                    file->Path.c_str(), GetLastEndRp().RpId, endPos.Offset);
            return status;
        }
        RPS_LOG(1, __FUNCTION__, "RpEnd not found in journal file [%s]. Status [%s]", file->Path.c_str(),
                scanStatus.ToStr().c_str());
        bool onlyFile = false;
        {
            KxMonitorLock lock(m_Monitor);
            onlyFile = m_Files.size() == 1;
        }
        if (onlyFile) {
            // The journal's last file is cut back to its header and kept,
            // rather than removed and made anew: a crash between the removal
            // and the new file's first flush would leave a journal without
            // any file. The flush makes the cut durable before the open goes
            // on; a crash before it leaves the same file to recover again.
            status = TruncateFile(file, FILE_HEADER_SIZE);
            if (!status.Ok()) {
                failLine = __LINE__;
            } else {
                CLmError error = file->pFp->Flush();
                if (error.IsError()) {
                    status.SetError(RPS_OS_ERROR, error);
                    failLine = __LINE__;
                }
            }
            ReleaseOpenFile(file, LRU_MOST_RECENT);
            break;
        }
        RemoveOpenFile(file);
        {
            KxMonitorLock lock(m_Monitor);
            m_Files.erase(id);
        }
        status = RemoveFile(file);
        if (!status.Ok())
            failLine = __LINE__;
    }
    if (!status.Ok())
        RPS_LOG_FAILURE(__FUNCTION__, failLine, status, "Failed to recover the journal.");
    return status;
}

CStatus CJournal::RewriteTornFile(const JournalFilePtr& file)
{
    CStatus status;
    int failLine = 0;
    CLmFile fp;
    CLmError error = fp.Open(file->Path, CLmFile::OPEN_READ_WRITE | CLmFile::OPEN_TRUNCATE);
    if (error.IsError()) {
        status.SetError(RPS_OS_ERROR, error);
        failLine = __LINE__;
    } else {
        FileHeader header;
        BuildFileHeader(file->Id, &header);
        uint32_t done = 0;
        error = fp.Write(&header, sizeof(header), &done);
        if (!error.IsError() && done != sizeof(header))
            status.Set(RPS_OS_ERROR, 0, "Short write of [%u] of [%u] header bytes", done,
                       static_cast<uint32_t>(sizeof(header)));
        else if (error.IsError())
            status.SetError(RPS_OS_ERROR, error);
        // Durable before the open goes on; a crash before it leaves a torn
        // file to rewrite again.
        if (status.Ok() && (error = fp.Flush()).IsError())
            status.SetError(RPS_OS_ERROR, error);
        if (!status.Ok())
            failLine = __LINE__;
        fp.Close();  // result ignored: the header is durable, or the failure is reported
    }
    if (!status.Ok()) {
        RPS_LOG_FAILURE(__FUNCTION__, failLine, status, "Failed to write a new header over journal file [%s].",
                        file->Path.c_str());
        return status;
    }
    {
        CLockManager::CCSLock fileLock(file.get());
        file->Size.store(sizeof(FileHeader));
    }
    RPS_LOG(1, __FUNCTION__, "Wrote a new header over journal file [%s], whose header was torn", file->Path.c_str());
    return status;
}

CStatus CJournal::CheckEndMarker(uint64_t id)
{
    JournalFilePtr file;
    CStatus status = OpenFile(id, file);
    if (!status.Ok())
        return status;
    uint32_t size = file->Size.load();
    uint32_t type = 0;
    if (size >= MIN_CLEAN_FILE_SIZE) {
        status = Read(CJournalPosition(id, size - ENTRY_HEADER_SIZE), &type, nullptr, nullptr, 0);
        if (status.GetCode() == RPS_BUFFER_TOO_SMALL) {
            // An entry with a payload: whatever its kind, not an end marker.
            status.Clear();
            type = 0;
        }
    }
    ReleaseOpenFile(file, LRU_MOST_RECENT);
    if (status.Ok() && type != JE_FILE_END) {
        RPS_LOG(1, __FUNCTION__, "Journal file [%" PRIu64 "] did not have file end marker.", id);
        status.Set(RPS_CORRUPT, 0, "Journal file [%" PRIu64 "] has no end marker", id);
    }
    return status;
}

CStatus CJournal::RefuseCommittedCut(const char* reason, uint64_t id, uint32_t offset)
{
    CStatus status;
    status.Set(RPS_CORRUPT, 0,
               "Journal in [%s]: the committed end [%" PRIu64 " - %x] cannot be kept, %s (at [%" PRIu64 " - %x])",
               m_Dirs.empty() ? "" : m_Dirs.front().c_str(), m_CommittedEnd.Id, m_CommittedEnd.Offset, reason, id,
               offset);
    RPS_LOG(1, "Open",
            "The journal in [%s] is damaged in front of its committed end [%" PRIu64 " - %x]: %s. Nothing is cut "
            "and nothing is appended",
            m_Dirs.empty() ? "" : m_Dirs.front().c_str(), m_CommittedEnd.Id, m_CommittedEnd.Offset, reason);
    return status;
}

CStatus CJournal::CheckCommittedEntries()
{
    // What recovery reads of a file: every entry header, and the payloads of
    // the markers. A cluster entry's payload is not needed to find the next
    // entry; damage there fails the reads of that cluster and nothing else.
    // The file is read in large pieces in order, as the device reads best:
    // a read per entry header would be a random read per entry on a cold
    // disk, at every open.
    const uint64_t id = m_CommittedEnd.Id;
    JournalFilePtr file;
    CStatus status = OpenFile(id, file);
    if (!status.Ok())
        return RefuseCommittedCut("its file cannot be opened", id, 0);
    CLmFile* pHandle = nullptr;
    uint32_t size = 0;
    status = BeginRead(file, &pHandle, &size);
    if (!status.Ok()) {
        ReleaseOpenFile(file, LRU_MOST_RECENT);
        return RefuseCommittedCut("its file cannot be read", id, 0);
    }
    std::vector<uint8_t> piece;
    uint64_t pieceStart = 0;
    // Makes [at, at + length) of the file available in `piece`; false when
    // the file ends before, or its read fails.
    auto have = [&](uint64_t at, uint32_t length) -> bool {
        if (at >= pieceStart && at + length <= pieceStart + piece.size())
            return true;
        if (at + length > size)
            return false;
        const uint64_t want = std::max<uint64_t>(length, std::min<uint64_t>(CHECK_PIECE_SIZE, size - at));
        piece.resize(static_cast<size_t>(want));
        IoVec range = {piece.data(), static_cast<uint32_t>(want)};
        pieceStart = at;
        if (!ReadFile(file, pHandle, size, static_cast<uint32_t>(at), &range, 1, static_cast<uint32_t>(want)).Ok()) {
            piece.clear();
            return false;
        }
        return true;
    };
    const char* problem = nullptr;
    uint64_t pos = FILE_HEADER_SIZE;
    while (problem == nullptr && pos < m_CommittedEnd.Offset) {
        if (!have(pos, ENTRY_HEADER_SIZE)) {
            problem = "the entries in front of it end before it";
            break;
        }
        EntryHeader header;
        std::memcpy(&header, piece.data() + (pos - pieceStart), sizeof(header));
        if (kxhtonl(header.HeaderChecksum) != Checksum(0, &header, offsetof(EntryHeader, HeaderChecksum)) ||
            header.Type == 0) {
            problem = "an entry header in front of it does not read";
            break;
        }
        header.HostToNetwork();
        const bool marker = header.Type == JE_BEGIN_RP || header.Type == JE_END_RP;
        if (marker) {
            const uint32_t expected = header.Type == JE_END_RP ? sizeof(EndRp) : sizeof(BeginRp);
            if (header.DataLen != expected || !have(pos + ENTRY_HEADER_SIZE, header.DataLen) ||
                Checksum(0, piece.data() + (pos + ENTRY_HEADER_SIZE - pieceStart), header.DataLen) !=
                    header.DataChecksum) {
                problem = "a marker in front of it does not read";
                break;
            }
        }
        pos += ENTRY_HEADER_SIZE + static_cast<uint64_t>(header.DataLen);
        if (pos > 0xFFFFFFFFull)
            problem = "an entry in front of it runs past any journal file";
    }
    ReleaseOpenFile(file, LRU_MOST_RECENT, true);
    if (problem == nullptr)
        return CStatus();
    RPS_LOG(1, "Open", "Journal file [%s]: %s, at [%" PRIu64 " - %" PRIx64 "]", file->Path.c_str(), problem, id, pos);
    return RefuseCommittedCut(problem, id, pos > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(pos));
}

CStatus CJournal::OpenReadOnly()
{
    if (m_pSource != nullptr)
        return OpenFromSource();
    RPS_LOG(1, "Open", "Opening journal read-only");
    AbandonFiles();
    {
        KxMonitorLock lock(m_Monitor);
        memset(&m_LastEndRp, 0, sizeof(m_LastEndRp));
        m_LastEndRpPos.Reset();
    }
    CStatus status = GatherFiles();
    if (!status.Ok()) {
        AbandonFiles();
        RPS_LOG_FAILURE("Open", __LINE__, status, "Failed to open journal read-only.");
        return status;
    }
    std::vector<JournalFilePtr> files;
    {
        KxMonitorLock lock(m_Monitor);
        for (const auto& entry : m_Files)
            files.push_back(entry.second);
    }
    if (files.empty())
        return CStatus(RPS_NOT_FOUND);
    uint32_t opened = 0;
    for (const JournalFilePtr& file : files) {
        CLmFile* fp = new CLmFile();
        CLmError error = fp->Open(file->Path, CLmFile::OPEN_READ_ONLY, 0);
        FileHeader header;
        uint32_t done = 0;
        CStatus checked;
        if (error.IsError() || (error = fp->Read(&header, sizeof(header), &done)).IsError())
            checked.SetError(RPS_OS_ERROR, error);
        else
            checked = CheckFileHeader(&header, done, file->Id);
        // The size as of now, which covers everything the database of the
        // open points to: entries are durable before their records commit.
        int64_t end = 0;
        if (checked.Ok() && !fp->Seek(0, SEEK_END, &end).IsError() && end >= 0 && end <= UINT32_MAX)
            file->Size.store(static_cast<uint32_t>(end));
        if (!checked.Ok()) {
            // Removed since the listing, or a header not written through yet:
            // nothing the database of the open can point into.
            RPS_LOG(2, "Open", "Leaving out journal file [%s]. Status [%s]", file->Path.c_str(),
                    checked.ToStr().c_str());
            fp->Close();  // result ignored: it was only read
            delete fp;
            KxMonitorLock lock(m_Monitor);
            m_Files.erase(file->Id);
            continue;
        }
        {
            CLockManager::CCSLock fileLock(file.get());
            file->FilePos = sizeof(FileHeader);
            file->pFp = fp;
            s_OpenHandles.fetch_add(1);
            if (file->pCs == nullptr) {
                if (CLockManager* manager = CLockManager::Get())
                    manager->GetCs(file.get(), &file->pCs);
            }
            file->bOpen.store(true);
        }
        // Pinned for the journal's life: the table never closes it.
        KxMonitorLock lock(m_Monitor);
        m_OpenFiles.Put(file->Id, file.get(), true);
        ++opened;
    }
    RPS_LOG(1, "Open", "Opened journal read-only. Files [%u]", opened);
    return CStatus();
}

CStatus CJournal::OpenFromSource()
{
    RPS_LOG(1, "Open", "Opening journal read-only from its copy");
    AbandonFiles();
    {
        KxMonitorLock lock(m_Monitor);
        memset(&m_LastEndRp, 0, sizeof(m_LastEndRp));
        m_LastEndRpPos.Reset();
    }
    CStatus status;
    for (const std::string& dir : m_Dirs) {
        std::map<uint64_t, uint32_t> listed;
        status = m_pSource->ListFiles(dir, &listed);
        if (!status.Ok()) {
            AbandonFiles();
            RPS_LOG_FAILURE("Open", __LINE__, status, "Failed to list the journal files of [%s].", dir.c_str());
            return status;
        }
        for (const auto& entry : listed) {
            JournalFilePtr file = boost::make_shared<JournalFile>();
            file->Id = entry.first;
            file->Path = CLmPath::Append(dir, GetFileName(entry.first));
            file->pJournal = this;
            FileHeader header;
            struct iovec range = {&header, sizeof(header)};
            uint64_t done = 0;
            uint32_t wanted = entry.second < sizeof(header) ? entry.second : static_cast<uint32_t>(sizeof(header));
            status = m_pSource->ReadAt(file->Path, 0, &range, 1, wanted, &done);
            if (status.Ok())
                status = CheckFileHeader(&header, static_cast<uint32_t>(done), file->Id);
            if (!status.Ok()) {
                // A copy holds only files whose header was written: a header
                // that does not check is damage, not a tail being written.
                AbandonFiles();
                RPS_LOG_FAILURE("Open", __LINE__, status, "Failed to read the header of journal file [%s].",
                                file->Path.c_str());
                return status;
            }
            file->Size.store(entry.second);
            file->FilePos = sizeof(FileHeader);
            {
                CLockManager::CCSLock fileLock(file.get());
                if (file->pCs == nullptr) {
                    if (CLockManager* manager = CLockManager::Get())
                        manager->GetCs(file.get(), &file->pCs);
                }
                file->bOpen.store(true);
            }
            bool added = false;
            {
                KxMonitorLock lock(m_Monitor);
                added = m_Files.emplace(file->Id, file).second;
                // Pinned for the journal's life, as local files of a reader are.
                if (added)
                    m_OpenFiles.Put(file->Id, file.get(), true);
            }
            if (!added) {
                status.Set(RPS_CORRUPT, 0, "Journal file id [%" PRIu64 "] listed twice", file->Id);
                RPS_LOG_FAILURE("Open", __LINE__, status, "Failed to open journal read-only from its copy.");
                AbandonFiles();
                return status;
            }
        }
    }
    size_t count = 0;
    {
        KxMonitorLock lock(m_Monitor);
        count = m_Files.size();
    }
    if (count == 0)
        return CStatus(RPS_NOT_FOUND);
    RPS_LOG(1, "Open", "Opened journal read-only from its copy. Files [%zu]", count);
    return CStatus();
}

CStatus CJournal::Open()
{
    if (m_bReadOnly)
        return OpenReadOnly();
    CStatus status;
    int failLine = 0;
    RPS_LOG(1, __FUNCTION__, "Opening journal");
    AbandonFiles();
    {
        KxMonitorLock lock(m_Monitor);
        memset(&m_LastEndRp, 0, sizeof(m_LastEndRp));
        m_LastEndRpPos.Reset();
    }
    do {
        status = GatherFiles();
        if (!status.Ok()) {
            failLine = __LINE__;
            break;
        }
        uint64_t firstId = 0;
        uint64_t missing = 0;
        bool hole = false;
        bool none = false;
        {
            KxMonitorLock lock(m_Monitor);
            none = m_Files.empty();
        }
        if (none && !m_CommittedEnd.IsValid())
            return CStatus(RPS_NOT_FOUND);
        if (none) {
            // Committed RPs without any file: they are lost, not a level
            // that never had a journal.
            status = RefuseCommittedCut("the journal has no file", m_CommittedEnd.Id, 0);
            failLine = __LINE__;
            break;
        }
        {
            KxMonitorLock lock(m_Monitor);
            firstId = m_Files.begin()->first;
            uint64_t index = 0;
            for (const auto& entry : m_Files) {
                uint64_t expected = firstId + index++;
                if (entry.first != expected) {
                    RPS_LOG(1, __FUNCTION__, "Found hole in journal. Expecting [%" PRIu64 "], Found [%" PRIu64 "]",
                            expected, entry.first);
                    missing = expected;
                    hole = true;
                    break;
                }
            }
        }
        if (m_CommittedEnd.IsValid()) {
            bool present = false;
            {
                KxMonitorLock lock(m_Monitor);
                present = m_Files.count(m_CommittedEnd.Id) != 0;
            }
            if (!present) {
                status = RefuseCommittedCut("its file is missing", m_CommittedEnd.Id, 0);
                failLine = __LINE__;
                break;
            }
        }
        if (hole) {
            status = DropFilesPastHole(missing);
            if (!status.Ok()) {
                failLine = __LINE__;
                break;
            }
        }

        RPS_LOG(1, __FUNCTION__, "Checking if journal is dirty.");
        bool dirty = true;
        status = IsDirty(&dirty);
        if (!status.Ok()) {
            failLine = __LINE__;
            break;
        }
        // What is left after a hole ends where a power loss cut it: the last
        // file's end marker was written by a roll, not by a clean close.
        if (hole)
            dirty = true;
        if (dirty) {
            RPS_LOG(1, __FUNCTION__, "Journal is dirty. Cleaning...");
            status = Recover();
            if (!status.Ok()) {
                failLine = __LINE__;
                break;
            }
            bool empty = false;
            {
                // Asked of the file table itself: NO_FILE_ID, what the id
                // queries give for no files, is also a file id a journal can
                // reach, and taking that file for none would wipe it below.
                KxMonitorLock lock(m_Monitor);
                empty = m_Files.empty();
            }
            if (empty) {
                // Nothing complete was left, not even a sound header to cut
                // the last file back to: start again, empty, with the old
                // first id.
                // Durable: the files it replaces are gone for good.
                JournalFilePtr fresh;
                status = CreateFile(firstId, fresh, true);
                if (!status.Ok()) {
                    failLine = __LINE__;
                    break;
                }
                ReleaseOpenFile(fresh, LRU_MOST_RECENT);
            }
        }

        // Appends continue behind the committed end (the owner cuts what
        // lies behind it): every entry in front of it in its file must read,
        // or a later recovery would stop there and cut committed RPs away.
        if (m_CommittedEnd.IsValid()) {
            status = CheckCommittedEntries();
            if (!status.Ok()) {
                failLine = __LINE__;
                break;
            }
        }

        firstId = GetFirstFileId();
        uint64_t lastId = GetLastFileId();
        JournalFilePtr current;
        status = OpenFile(lastId, current);
        if (!status.Ok()) {
            failLine = __LINE__;
            break;
        }
        {
            // The newest file becomes current and keeps this pin.
            KxMonitorLock lock(m_Monitor);
            m_pCurJf = current;
        }
        // Every older file ends with its end marker.
        for (uint64_t id = firstId; id < lastId && status.Ok(); ++id) {
            status = CheckEndMarker(id);
            if (!status.Ok())
                failLine = __LINE__;
        }
        if (!status.Ok())
            break;
        RPS_LOG(1, __FUNCTION__, "Successfully opened journal. Start [%lu] End [%lu]", static_cast<unsigned long>(firstId),
                static_cast<unsigned long>(lastId));
        return status;
    } while (false);

    AbandonFiles();
    RPS_LOG_FAILURE(__FUNCTION__, failLine, status, "Failed to open journal.");
    return status;
}

// ---------------------------------------------------------------------------
// Truncation

CStatus CJournal::TruncateRight(const CJournalPosition& JrnlPos)
{
    if (m_bReadOnly)
        return RefuseReadOnly("TruncateRight");
    CStatus status;
    int failLine = 0;
    {
        KxMonitorLock lock(m_Monitor);
        if (!m_pCurJf)
            return CStatus(RPS_INVALID_STATE);
        while (m_Appenders != 0)
            m_Monitor.wait();
        m_Appenders = 1;
    }
    do {
        if (!m_pCurJf) {
            // The previous token holder's roll failed meanwhile.
            status.Set(RPS_INVALID_STATE);
            failLine = __LINE__;
            break;
        }
        RPS_LOG(2, __FUNCTION__, "Truncate Right. Journal [%" PRIu64 "], Offset [%x]", JrnlPos.Id, JrnlPos.Offset);
        {
            // Nothing is removed for a position that names no entry boundary
            // of the journal: cutting into a file header, or growing a file
            // with zeros, would leave a journal that cannot be read back.
            KxMonitorLock lock(m_Monitor);
            auto it = m_Files.find(JrnlPos.Id);
            if (it == m_Files.end() || JrnlPos.Id > m_pCurJf->Id || JrnlPos.Offset < FILE_HEADER_SIZE ||
                JrnlPos.Offset > it->second->Size.load()) {
                status.Set(RPS_INVALID, 0, "Position [%" PRIu64 " - %x] is outside the journal", JrnlPos.Id,
                           JrnlPos.Offset);
                failLine = __LINE__;
            }
        }
        if (!status.Ok())
            break;
        KXASSERT(m_pCurJf->Id >= JrnlPos.Id);

        for (;;) {
            JournalFilePtr file;
            bool wasCurrent = false;
            {
                KxMonitorLock lock(m_Monitor);
                if (m_Files.empty() || m_Files.rbegin()->first <= JrnlPos.Id)
                    break;
                file = m_Files.rbegin()->second;
                m_Files.erase(file->Id);
                WaitForFlushLocked(file);
                // Its flush result no longer matters: the file goes.
                RemovePendingLocked(file);
                RemoveOpenFileLocked(file);
                if (m_pCurJf == file) {
                    m_pCurJf.reset();
                    wasCurrent = true;
                }
            }
            status = RemoveFile(file);
            if (!status.Ok()) {
                failLine = __LINE__;
                if (CLmPath::Exists(file->Path)) {
                    // Still on disk: it stays part of the journal (and current,
                    // if it was), so that the journal's files and the
                    // directories agree and the truncation can be tried again.
                    {
                        CLockManager::CCSLock fileLock(file.get());
                        file->bRemoved = false;
                    }
                    {
                        KxMonitorLock lock(m_Monitor);
                        m_Files[file->Id] = file;
                    }
                    JournalFilePtr reopened;
                    if (wasCurrent && OpenFile(file->Id, reopened).Ok()) {
                        KxMonitorLock lock(m_Monitor);
                        m_pCurJf = reopened;
                    }
                }
                break;
            }
            KX_CRASH_POINT(KXCP_JOURNAL_TRUNCATE_RIGHT_BETWEEN_DELETIONS);  // a file gone, maybe more to go
        }
        if (!status.Ok())
            break;

        JournalFilePtr target;
        {
            KxMonitorLock lock(m_Monitor);
            KXASSERT(m_Files.size() != 0);
            status = GetFile(JrnlPos.Id, target);
        }
        if (!status.Ok()) {
            // Removed meanwhile by a truncation from the left.
            failLine = __LINE__;
            break;
        }
        CStatus flushStatus;
        if (!m_pCurJf) {
            // The position's file becomes current again. Were it still awaiting
            // its background flush, that flush is collected here, so that its
            // pending pin gives way to the current file's pin.
            bool wasPending = false;
            {
                KxMonitorLock lock(m_Monitor);
                WaitForFlushLocked(target);
                wasPending = RemovePendingLocked(target);
                if (wasPending)
                    flushStatus = target->FlushStatus;
            }
            if (wasPending) {
                if (!flushStatus.Ok())
                    RPS_LOG(1, __FUNCTION__, "Failed to flush file [%s]. Status [%s]", target->Path.c_str(),
                            flushStatus.ToStr().c_str());
                ReleaseOpenFile(target, LRU_MOST_RECENT);
            }
            JournalFilePtr current;
            status = OpenFile(JrnlPos.Id, current);
            if (!status.Ok()) {
                failLine = __LINE__;
                break;
            }
            KxMonitorLock lock(m_Monitor);
            m_pCurJf = current;
        }
        KXASSERT(m_pCurJf->Id == JrnlPos.Id);
        // The file ends at the position; its end marker, if it had one, goes
        // with the cut. The new length is made durable by the file's next
        // flush; a crash before it leaves the cut entries behind the end
        // marker the caller last made durable, where a reopen cuts them again.
        // Removed files are gone durably already (deleting syncs the
        // directory).
        KX_CRASH_POINT(KXCP_JOURNAL_TRUNCATE_RIGHT_BEFORE_CUT);
        status = TruncateFile(m_pCurJf, JrnlPos.Offset);
        if (!status.Ok()) {
            failLine = __LINE__;
            break;
        }
        if (!flushStatus.Ok()) {
            // The cut is done, but data before it may not be durable.
            status = flushStatus;
            failLine = __LINE__;
        }
    } while (false);
    ReleaseAppendToken();
    if (!status.Ok())
        RPS_LOG_FAILURE(__FUNCTION__, failLine, status, "Failed to truncate the journal. Jid [%" PRIu64 "], Offset [%x].",
                        JrnlPos.Id, JrnlPos.Offset);
    return status;
}

CStatus CJournal::TruncateLeft(const CJournalPosition& JrnlPos)
{
    if (m_bReadOnly)
        return RefuseReadOnly("TruncateLeft");
    CStatus result;
    RPS_LOG(2, __FUNCTION__, "Truncate Left. Journal [%" PRIu64 "], Offset [%x]", JrnlPos.Id, JrnlPos.Offset);
    KxMonitorLock lock(m_Monitor);
    if (m_Files.lower_bound(JrnlPos.Id) == m_Files.end()) {
        // A file with the position's id or a higher one must remain.
        kxassert("it != m_Files.end ()", __FILE__, __PRETTY_FUNCTION__, __LINE__);
        result.Set(RPS_INVALID, 0, "Position [%" PRIu64 " - %x] is beyond the journal", JrnlPos.Id, JrnlPos.Offset);
        RPS_LOG_FAILURE(__FUNCTION__, __LINE__, result, "Failed to truncate the journal. Jid [%" PRIu64 "], Offset [%x].",
                        JrnlPos.Id, JrnlPos.Offset);
        return result;
    }

    bool stopped = false;
    while (!stopped && !m_Files.empty() && m_Files.begin()->first < JrnlPos.Id) {
        JournalFilePtr file = m_Files.begin()->second;
        m_Files.erase(m_Files.begin());
        WaitForFlushLocked(file);
        RemoveOpenFileLocked(file);
        // Deleted outside the monitor.
        m_Monitor.leave();
        CStatus status = RemoveFile(file);
        bool keep = false;
        if (!status.Ok()) {
            RPS_LOG(1, __FUNCTION__, "Failed to remove file [%s]. Status [%s]", file->Path.c_str(),
                    status.ToStr().c_str());
            // A file left on disk stays part of the journal, and so do the
            // newer ones: the journal's ids must stay one gap-free range, or
            // the next open would refuse it.
            keep = CLmPath::Exists(file->Path);
            if (result.Ok())
                result = status;
            if (keep) {
                CLockManager::CCSLock fileLock(file.get());
                file->bRemoved = false;
            }
        }
        if (status.Ok())
            KX_CRASH_POINT(KXCP_JOURNAL_TRUNCATE_LEFT_BETWEEN_DELETIONS);  // a file gone, maybe more to go
        m_Monitor.enter();
        if (keep) {
            m_Files[file->Id] = file;
            stopped = true;
        }
    }
    if (stopped)
        return result;

    while (m_Appenders != 0)
        m_Monitor.wait();
    if (!m_pCurJf)
        return result;  // after a failed roll: nothing to switch to
    CJournalPosition CurPos(m_pCurJf->Id, m_pCurJf->Size.load());
    if (JrnlPos < CurPos)
        return result;  // the entries before the position in its own file stay

    // The position is at or past the end: everything goes, and a new, empty
    // file with the next id takes over.
    m_Appenders = 1;
    auto it = m_Files.begin();
    if (!KXASSERT(m_Files.size () == 1) || !KXASSERT(it->second == m_pCurJf) || !KXASSERT(JrnlPos.Id == CurPos.Id)) {
        m_Appenders = 0;
        m_Monitor.broadcast();
        result.Set(RPS_INVALID, 0, "Position [%" PRIu64 " - %x] does not end the journal", JrnlPos.Id, JrnlPos.Offset);
        RPS_LOG_FAILURE(__FUNCTION__, __LINE__, result, "Failed to truncate the journal. Jid [%" PRIu64 "], Offset [%x].",
                        JrnlPos.Id, JrnlPos.Offset);
        return result;
    }
    JournalFilePtr old = m_pCurJf;
    m_Monitor.leave();
    // The old file gets its end marker before it goes: should its deletion
    // fail, or a crash or a power loss come before it, the file left on disk
    // is a well-formed older file of the journal, which the next open accepts
    // (an older file without one fails it) and a later truncation removes.
    // So the marker is durable before the new file is made.
    CStatus ended(RPS_INVALID_STATE);
    if (old->bOpen.load())
        ended = WriteInternal(JE_FILE_END, nullptr, 0, nullptr);
    if (ended.Ok()) {
        CLmError error = old->pFp->Flush();
        if (error.IsError())
            ended.SetError(RPS_OS_ERROR, error);
    }
    if (!ended.Ok())
        RPS_LOG(1, __FUNCTION__, "Failed to end the journal file [%s]. Status [%s]", old->Path.c_str(),
                ended.ToStr().c_str());
    m_Monitor.enter();
    m_Files.erase(old->Id);
    WaitForFlushLocked(old);
    RemoveOpenFileLocked(old);
    m_Monitor.leave();

    RPS_LOG(1, __FUNCTION__, "Switching journal. Journal Id [%" PRIu64 "], Offset [%x]", CurPos.Id, CurPos.Offset);
    bool keep = false;
    // Durable before the old file, the journal's last, is removed.
    CStatus status = CreateFile(JrnlPos.Id + 1, m_pCurJf, true);
    if (!status.Ok()) {
        // Without a current file until the journal is opened again; the old
        // file is still on disk and is found by that open.
        RPS_LOG_FAILURE(__FUNCTION__, __LINE__, status, "Failed to truncate the journal. Jid [%" PRIu64 "], Offset [%x].",
                        JrnlPos.Id, JrnlPos.Offset);
        CloseFile(old);  // result ignored: only gives the handle back
        result = status;
    } else {
        // The new file exists, the old one still holds the journal's last end
        // marker.
        KX_CRASH_POINT(KXCP_JOURNAL_TRUNCATE_LEFT_AFTER_NEW_FILE);
        status = RemoveFile(old);
        if (!status.Ok()) {
            RPS_LOG(1, __FUNCTION__, "Failed to remove file [%s]. Status [%s]", old->Path.c_str(),
                    status.ToStr().c_str());
            result = status;
            // A file left on disk stays part of the journal as its oldest
            // file, before the new current one, so that the ids stay one
            // gap-free range and a later truncation removes it.
            keep = ended.Ok() && CLmPath::Exists(old->Path);
            if (keep) {
                CLockManager::CCSLock fileLock(old.get());
                old->bRemoved = false;
            }
        }
    }
    m_Monitor.enter();
    if (keep)
        m_Files[old->Id] = old;
    m_Appenders = 0;
    m_Monitor.broadcast();
    return result;
}

bool CJournal::IsValid(const CJournalPosition& JrnlPos)
{
    KxMonitorLock lock(m_Monitor);
    auto it = m_Files.find(JrnlPos.Id);
    if (it == m_Files.end())
        return false;
    uint32_t size = it->second->Size.load();
    return size >= ENTRY_HEADER_SIZE && JrnlPos.Offset <= size - ENTRY_HEADER_SIZE;
}

// ---------------------------------------------------------------------------
// Closing, clearing, deleting

CStatus CJournal::Close()
{
    uint32_t failures = 0;
    if (m_bReadOnly) {
        {
            KxMonitorLock lock(m_Monitor);
            while (m_Readers != 0)
                m_Monitor.wait();
        }
        AbandonFiles();
        return CStatus();
    }
    // Held to the end; its waits let the flush threads in.
    KxMonitorLock lock(m_Monitor);
    while (m_Readers != 0 || m_Appenders != 0)
        m_Monitor.wait();
    m_Appenders = 1;
    if (m_pCurJf) {
        std::string path = m_pCurJf->Path;
        // The current file's JE_FILE_END tells the next open that the journal
        // is clean, and so that every rolled file ends with its own: rolled
        // files are made durable in the background, and a power loss must
        // not leave the marker without a rolled file's tail. So they are
        // durable before it is written.
        CStatus status = ProcessPendingFlushes(PPF_WAIT_ALL);
        if (!status.Ok()) {
            // A rolled file that is not durable: no end marker, so that the
            // next open finds the journal dirty and recovers.
            RPS_LOG(1, __FUNCTION__, "Failed to flush the journal [%s]. Status [%s]", path.c_str(),
                    status.ToStr().c_str());
            ++failures;
        } else {
            status = m_pCurJf->bOpen.load() ? WriteInternal(JE_FILE_END, nullptr, 0, nullptr)
                                            : CStatus(RPS_INVALID_STATE);
        }
        if (!status.Ok()) {
            // Not counted: the next open finds the journal dirty and recovers.
            RPS_LOG(1, __FUNCTION__, "Failed to close the current journal file [%s], Status [%s]", path.c_str(),
                    status.ToStr().c_str());
        }
        // The end marker and everything before it are durable before the
        // files are closed.
        status = FlushInternal();
        if (!status.Ok()) {
            RPS_LOG(1, __FUNCTION__, "Failed to flush the journal [%s]. Status [%s]", path.c_str(),
                    status.ToStr().c_str());
            ++failures;
        }
    } else {
        // No current file after a failed roll: rolled files may still be
        // flushing and must be done before their handles close.
        CStatus status = ProcessPendingFlushes(PPF_WAIT_ALL);
        if (!status.Ok()) {
            RPS_LOG(1, __FUNCTION__, "Failed to flush the journal [%s]. Status [%s]", "", status.ToStr().c_str());
            ++failures;
        }
    }
    m_OpenFiles.RemoveAll();
    for (const auto& entry : m_Files) {
        CStatus status = CloseFile(entry.second);
        if (!status.Ok()) {
            RPS_LOG(1, __FUNCTION__, "Failed to close journal file [%s]. Status [%s]", entry.second->Path.c_str(),
                    status.ToStr().c_str());
            ++failures;
        }
    }
    m_Files.clear();
    m_pCurJf.reset();
    m_lstPendingFlushFiles.clear();
    m_Appenders = 0;
    m_Monitor.broadcast();
    return failures ? CStatus(RPS_COMPLETED_WITH_ERRORS) : CStatus();
}

CStatus CJournal::Clear()
{
    if (m_bReadOnly)
        return RefuseReadOnly("Clear");
    uint32_t failures = 0;
    KxMonitorLock lock(m_Monitor);
    while (m_Readers != 0 || m_Appenders != 0)
        m_Monitor.wait();
    m_Appenders = 1;
    std::vector<JournalFilePtr> others;
    for (const auto& entry : m_Files) {
        if (entry.second != m_pCurJf)
            others.push_back(entry.second);
    }
    for (const JournalFilePtr& file : others) {
        WaitForFlushLocked(file);
        CStatus status = RemoveFile(file);
        if (!status.Ok()) {
            RPS_LOG(1, __FUNCTION__, "Failed to remove file [%s]. Status [%s]", file->Path.c_str(),
                    status.ToStr().c_str());
            ++failures;
        }
        RemovePendingLocked(file);
        RemoveOpenFileLocked(file);
        m_Files.erase(file->Id);
    }
    if (m_pCurJf) {
        // Only the header stays; the file keeps its id.
        CStatus status = TruncateFile(m_pCurJf, FILE_HEADER_SIZE);
        if (!status.Ok()) {
            RPS_LOG(1, __FUNCTION__, "Failed to truncate journal. File [%s], Error [%s]", m_pCurJf->Path.c_str(),
                    status.ToStr().c_str());
            ++failures;
        }
    } else {
        CStatus status = Create();
        if (!status.Ok()) {
            RPS_LOG(1, __FUNCTION__, "Failed to create the journal file. Status [%s]", status.ToStr().c_str());
            ++failures;
        }
    }
    m_Appenders = 0;
    m_Monitor.broadcast();
    return failures ? CStatus(RPS_COMPLETED_WITH_ERRORS) : CStatus();
}

CStatus CJournal::Delete()
{
    if (m_bReadOnly)
        return RefuseReadOnly("Delete");
    uint32_t failures = 0;
    KxMonitorLock lock(m_Monitor);
    while (m_Readers != 0 || m_Appenders != 0)
        m_Monitor.wait();
    m_Appenders = 1;
    std::vector<JournalFilePtr> files;
    for (const auto& entry : m_Files)
        files.push_back(entry.second);
    for (const JournalFilePtr& file : files) {
        WaitForFlushLocked(file);
        CStatus status = RemoveFile(file);
        if (!status.Ok()) {
            RPS_LOG(1, __FUNCTION__, "Failed to close file [%s]. Status [%s]", file->Path.c_str(),
                    status.ToStr().c_str());
            ++failures;
        }
    }
    m_Files.clear();
    m_OpenFiles.RemoveAll();
    m_pCurJf.reset();
    m_lstPendingFlushFiles.clear();
    m_Appenders = 0;
    m_Monitor.broadcast();
    return failures ? CStatus(RPS_COMPLETED_WITH_ERRORS) : CStatus();
}
