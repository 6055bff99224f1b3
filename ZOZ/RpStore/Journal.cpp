// The journal object, its files and open-file table, appends, reads and
// flushing. Opening, recovery, truncation and closing are in
// JournalRecovery.cpp.
#include "ZOZ/RpStore/Journal.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <boost/make_shared.hpp>

#include "ZOZ/Platform/KxBase.h"
#include "ZOZ/Platform/KxCrashPoint.h"
#include "ZOZ/Platform/LmAdler32.h"
#include "ZOZ/RpStore/LockManager.h"

KxThreadPool* CJournal::s_pFlushPool = nullptr;
KxThreadPool* CJournal::s_pReadPool = nullptr;
int32_t CJournal::s_FlushPoolRefCnt = 0;
KxCriticalSection CJournal::s_csFlushPool;
std::atomic<int64_t> CJournal::s_OpenHandles{0};
std::atomic<uint64_t> CJournal::s_MaxOpenFiles{0};
std::atomic<uint64_t> CJournal::s_Unpins{0};
uint64_t CJournal::s_UnpinsAtFutileTrim = ~0ull;
size_t CJournal::s_TrimCursor = 0;
std::vector<CJournal*> CJournal::s_Journals;
KxCriticalSection CJournal::s_csJournals;

namespace {

const char JOURNAL_MAGIC[8] = {'R', 'E', 'P', 'J', 'R', 'N', 'L', '\0'};
const uint64_t DEFAULT_MAX_OPEN_FILES = 64;
// "RpStoreMaxOpenFiles": the journal files open at once in the process.
const uint64_t DEFAULT_PROCESS_MAX_OPEN_FILES = 4096;
// Journals with nothing to close that one trim looks at before it closes the
// calling journal's own idle files.
const size_t MAX_TRIM_VISITS = 64;
const uint64_t DEFAULT_MAX_FILE_SIZE_MB = 128;
const uint64_t LARGEST_MAX_FILE_SIZE_MB = 4095;  // 4096 MiB does not fit a 32-bit offset
const uint64_t DEFAULT_MAX_FLUSH_POOL_THREADS = 64;
const uint64_t DEFAULT_MAX_PENDING_FLUSH = 32;
const uint32_t ONE_MB = 1048576;

uint32_t ClampToU32(uint64_t value)
{
    return value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
}

}  // namespace

// ---------------------------------------------------------------------------
// On-disk structures

void CJournal::FileHeader::HostToNetwork()
{
    Version = kxhtonl(Version);
    Reserved1 = kxhtonl(Reserved1);
    FileId = kxhtonll(FileId);
    for (uint64_t& word : Reserved2)
        word = kxhtonll(word);
    Checksum = kxhtonl(Checksum);
    Padding = kxhtonl(Padding);
}

void CJournal::EntryHeader::HostToNetwork()
{
    Type = kxhtonl(Type);
    DataLen = kxhtonl(DataLen);
    Reserved1 = kxhtonll(Reserved1);
    Reserved2 = kxhtonl(Reserved2);
    DataChecksum = kxhtonl(DataChecksum);
    HeaderChecksum = kxhtonl(HeaderChecksum);
    Padding = kxhtonl(Padding);
}

void CJournal::BeginRp::HostToNetwork()
{
    RpId = kxhtonll(RpId);
    for (uint64_t& word : Reserved)
        word = kxhtonll(word);
}

void CJournal::EndRp::HostToNetwork()
{
    RpId = kxhtonll(RpId);
    PrevSeqNum = kxhtonll(PrevSeqNum);
    SeqNum = kxhtonll(SeqNum);
    Time = kxhtonll(Time);
    Interval = kxhtonll(Interval);
    IsCheckPt = kxhtonl(IsCheckPt);
    Reserved1 = kxhtonl(Reserved1);
    for (uint64_t& word : Reserved2)
        word = kxhtonll(word);
}

uint32_t CJournal::Checksum(uint32_t running, const void* bytes, size_t length)
{
    return LmAdler32(running, bytes, length);
}

void CJournal::BuildFileHeader(uint64_t id, FileHeader* header)
{
    memset(header, 0, sizeof(*header));
    memcpy(header->Magic, JOURNAL_MAGIC, sizeof(header->Magic));
    header->Version = FILE_VERSION;
    header->FileId = id;
    header->HostToNetwork();
    // The checksum covers bytes 0 to 87 exactly as they are stored.
    header->Checksum = kxhtonl(Checksum(0, header, offsetof(FileHeader, Checksum)));
}

CStatus CJournal::CheckFileHeader(FileHeader* header, uint32_t bytesRead, uint64_t expectedId)
{
    CStatus status;
    if (bytesRead < sizeof(FileHeader)) {
        status.Set(RPS_NO_MORE, 0, "Journal file header has [%u] of [%u] bytes", bytesRead,
                   static_cast<uint32_t>(sizeof(FileHeader)));
        return status;
    }
    // A header whose write never reached the device reads as zeros, whose
    // checksum matches: without its magic it is torn, like one that fails
    // its checksum.
    if (memcmp(header->Magic, JOURNAL_MAGIC, sizeof(header->Magic)) != 0) {
        status.Set(RPS_CORRUPT, 0, "Journal file header has no magic: torn or never written");
        return status;
    }
    uint32_t computed = Checksum(0, header, offsetof(FileHeader, Checksum));
    if (kxhtonl(header->Checksum) != computed) {
        status.Set(RPS_CORRUPT, 0, "Journal file header checksum [%x] does not match [%x]", kxhtonl(header->Checksum),
                   computed);
        return status;
    }
    header->HostToNetwork();
    if (header->Version > FILE_VERSION) {
        status.Set(RPS_INVALID, 0, "Journal file version [%u] is not supported", header->Version);
        return status;
    }
    if (header->FileId != expectedId) {
        status.Set(RPS_INVALID, 0, "Journal file header holds id [%" PRIu64 "], expected [%" PRIu64 "]",
                   header->FileId, expectedId);
        return status;
    }
    return status;
}

void CJournal::BuildEntryHeader(uint32_t type, uint32_t dataLen, uint32_t dataChecksum, EntryHeader* header)
{
    memset(header, 0, sizeof(*header));
    header->Type = type;
    header->DataLen = dataLen;
    header->DataChecksum = dataChecksum;
    header->HostToNetwork();
    // Bytes 0 to 23 as stored, so DataChecksum is covered too.
    header->HeaderChecksum = kxhtonl(Checksum(0, header, offsetof(EntryHeader, HeaderChecksum)));
}

std::string CJournal::GetFileName(uint64_t id)
{
    char name[32];
    snprintf(name, sizeof(name), "Journal.%ju", static_cast<uintmax_t>(id));
    return name;
}

// ---------------------------------------------------------------------------
// Journal file

CJournal::JournalFile::~JournalFile()
{
    if (pFp != nullptr) {
        pFp->Close();  // result ignored: nothing is left to report to
        delete pFp;
        pFp = nullptr;
        s_OpenHandles.fetch_sub(1);
    }
    if (pCs != nullptr) {
        if (CLockManager* manager = CLockManager::Get())
            manager->Release(this, &pCs);
        pCs = nullptr;
    }
}

// ---------------------------------------------------------------------------
// Lifecycle

CJournal::CJournal() : m_pLogger(CLogger::Get())
{
    memset(&m_LastEndRp, 0, sizeof(m_LastEndRp));
}

CJournal::~CJournal()
{
    if (m_bRegisteredForTrim)
        UnregisterForTrim();
    {
        // A journal closed normally has nothing pending; one destroyed after a
        // failed roll or without Close must not leave a pool thread working on
        // its files.
        KxMonitorLock lock(m_Monitor);
        for (const JournalFilePtr& file : m_lstPendingFlushFiles)
            WaitForFlushLocked(file);
        m_lstPendingFlushFiles.clear();
    }
    if (m_pFlushPool != nullptr) {
        KxThreadPool* destroyed = nullptr;
        KxThreadPool* destroyedRead = nullptr;
        {
            KxCriticalSectionLock lock(s_csFlushPool);
            KXASSERT(m_pFlushPool == s_pFlushPool);
            if (--s_FlushPoolRefCnt == 0) {
                destroyed = s_pFlushPool;
                s_pFlushPool = nullptr;
                destroyedRead = s_pReadPool;
                s_pReadPool = nullptr;
            }
            m_pFlushPool = nullptr;
            m_pReadPool = nullptr;
        }
        if (destroyed != nullptr) {
            delete destroyed;  // drains and joins the pool's threads
            RPS_LOG(1, __FUNCTION__, "Destroyed the flush thread poool.");
        }
        delete destroyedRead;  // a read still queued finds nothing left to do
    }
}

uint64_t CJournal::LookupNumber(const char* name, uint64_t defaultValue) const
{
    uint64_t value = defaultValue;
    if (m_pRegKeys != nullptr && m_pRegKeys->GetRegKey(name, &value))
        return value;
    return defaultValue;
}

CStatus CJournal::Initialize(InitArgs& args)
{
    m_Dirs = args.Dirs;
    m_pCounters = args.pCounters;
    m_pRegKeys = args.pRegKeys;
    m_bReadOnly = args.ReadOnly;
    m_pSource = args.ReadOnly ? args.pSource : nullptr;
    m_CommittedEnd = args.CommittedEnd;

    uint32_t maxOpenFiles = ClampToU32(LookupNumber("RpStoreJournalMaxOpenFiles", DEFAULT_MAX_OPEN_FILES));
    {
        KxMonitorLock lock(m_Monitor);
        m_OpenFiles.Initialize(maxOpenFiles);
        // The journal evicts itself: an evicted file must be closed.
        m_OpenFiles.SetEvict(false);
    }

    uint64_t sizeMb = LookupNumber("RpStoreJournalMaxFileSizeMB", DEFAULT_MAX_FILE_SIZE_MB);
    if (sizeMb == 0) {
        sizeMb = DEFAULT_MAX_FILE_SIZE_MB;
    } else if (sizeMb > LARGEST_MAX_FILE_SIZE_MB) {
        // Offsets within a journal file are 32-bit.
        RPS_LOG(1, __FUNCTION__, "RpStoreJournalMaxFileSizeMB [%" PRIu64 "] does not fit a journal file. Using [%" PRIu64 "]",
                sizeMb, LARGEST_MAX_FILE_SIZE_MB);
        sizeMb = LARGEST_MAX_FILE_SIZE_MB;
    }
    m_MaxFileSize = static_cast<uint32_t>(sizeMb * ONE_MB);

    if (m_pFlushPool == nullptr) {
        KxCriticalSectionLock lock(s_csFlushPool);
        if (s_FlushPoolRefCnt == 0) {
            // The first journal of the process fixes the pool's thread count.
            uint32_t threads = ClampToU32(LookupNumber("MaxFlushPoolThreads", DEFAULT_MAX_FLUSH_POOL_THREADS));
            KxThreadPool* pool = new KxThreadPool();
            pool->useAlternateDestructor(true);
            pool->initThreadPool("FlushPool", 30, 1, threads, 1);
            s_pFlushPool = pool;
            RPS_LOG(1, __FUNCTION__, "Flush threadpool size [%u]", threads);
            pool = new KxThreadPool();
            pool->initThreadPool("GatherPool", 5, 0, READ_POOL_THREADS, 1);
            s_pReadPool = pool;
        }
        ++s_FlushPoolRefCnt;
        m_pFlushPool = s_pFlushPool;
        m_pReadPool = s_pReadPool;
    }

    // A read-only journal pins every file it opens (a writer may remove
    // them): its handles count against the process's bound but are never
    // closed for it.
    if (!m_bReadOnly && !m_bRegisteredForTrim) {
        RegisterForTrim();
        m_bRegisteredForTrim = true;
    }

    m_MaxPendingFlush = ClampToU32(LookupNumber("RpStoreJournalMaxPendingFlush", DEFAULT_MAX_PENDING_FLUSH));
    RPS_LOG(1, __FUNCTION__, "MaxOpenFiles [%u], MaxFileSizeMB [%u], MaxPendingFlush [%u]", maxOpenFiles,
            m_MaxFileSize / ONE_MB, m_MaxPendingFlush);
    return CStatus();
}

CStatus CJournal::RefuseReadOnly(const char* function) const
{
    CStatus status;
    status.Set(RPS_READ_ONLY, 0, "The journal in [%s] is open read-only", m_Dirs.empty() ? "" : m_Dirs[0].c_str());
    RPS_LOG_FAILURE(function, __LINE__, status, "Refused a change of the journal.");
    return status;
}

CStatus CJournal::Create()
{
    if (m_bReadOnly)
        return RefuseReadOnly("Create");
    RPS_LOG(1, __FUNCTION__, "Creating journal");
    JournalFilePtr file;
    // The journal's only file: durable before the store relies on it.
    CStatus status = CreateFile(1, file, true);
    if (!status.Ok()) {
        RPS_LOG_FAILURE(__FUNCTION__, __LINE__, status, "Failed to create journal.");
        return status;
    }
    {
        KxMonitorLock lock(m_Monitor);
        m_pCurJf = file;
    }
    RPS_LOG(1, __FUNCTION__, "Successfully created journal");
    return status;
}

// ---------------------------------------------------------------------------
// Files

std::string CJournal::GetNextDir()
{
    KxMonitorLock lock(m_Monitor);
    if (m_Dirs.empty())
        return std::string();
    std::string dir = m_Dirs[m_NextDir % m_Dirs.size()];
    m_NextDir = static_cast<uint32_t>((m_NextDir + 1) % m_Dirs.size());
    return dir;
}

CStatus CJournal::CreateFile(uint64_t id, JournalFilePtr& out, bool durable)
{
    CStatus status;
    int failLine = 0;
    JournalFilePtr file = boost::make_shared<JournalFile>();
    file->Id = id;
    file->pJournal = this;
    file->Path = CLmPath::Append(GetNextDir(), GetFileName(id));

    // The new name becomes durable with the file's first flush (the platform
    // file syncs the directory then): the flush of a commit whose entries lie
    // in this file, or its background flush once it is rolled. A rolled-to
    // file may wait for that, because the file before it holds everything
    // committed; a durable one is flushed here.
    CLmFile* fp = new CLmFile();
    CLmError error;
    if (m_Dirs.empty()) {
        // Never fall back to the process's working directory.
        status.Set(RPS_INVALID, 0, "The journal has no directories");
        failLine = __LINE__;
    } else if ((error = fp->Open(file->Path, CLmFile::OPEN_READ_WRITE | CLmFile::OPEN_CREATE | CLmFile::OPEN_TRUNCATE,
                                 LmDataFileMode()))
                   .IsError()) {
        status.SetError(RPS_OS_ERROR, error);
        failLine = __LINE__;
    } else {
        FileHeader header;
        BuildFileHeader(id, &header);
        uint32_t done = 0;
        error = fp->Write(&header, sizeof(header), &done);
        if (error.IsError()) {
            status.SetError(RPS_OS_ERROR, error);
            failLine = __LINE__;
        } else if (done != sizeof(header)) {
            status.Set(RPS_OS_ERROR, 0, "Short write of [%u] of [%u] header bytes", done,
                       static_cast<uint32_t>(sizeof(header)));
            failLine = __LINE__;
        }
        if (status.Ok())
            KX_CRASH_POINT(KXCP_JOURNAL_CREATE_FILE_AFTER_HEADER);  // header written, name not yet durable
        if (status.Ok() && durable) {
            // The header and (the file's first flush) its directory entry are
            // durable before the caller relies on the file being there.
            error = fp->Flush();
            if (error.IsError()) {
                status.SetError(RPS_OS_ERROR, error);
                failLine = __LINE__;
            }
        }
        if (!status.Ok()) {
            // A half-created file must not be found by the next open.
            fp->Close();                         // result ignored: the file is deleted next
            CLmFile::Delete(file->Path, true);  // result ignored: the creation failure is what is reported
        }
    }
    if (!status.Ok()) {
        delete fp;
        {
            KxMonitorLock lock(m_Monitor);
            out.reset();
        }
        RPS_LOG_FAILURE(__FUNCTION__, failLine, status, "Failed to create journal file [%s] for id [%" PRIu64 "].",
                        file->Path.c_str(), id);
        return status;
    }

    {
        CLockManager::CCSLock fileLock(file.get());
        file->pFp = fp;
        s_OpenHandles.fetch_add(1);
        file->FilePos = sizeof(FileHeader);
        file->Size.store(sizeof(FileHeader));
        file->bCloseRequested.store(false);
        if (CLockManager* manager = CLockManager::Get())
            manager->GetCs(file.get(), &file->pCs);
        file->bOpen.store(true);
    }
    JournalFilePtr victim;
    {
        KxMonitorLock lock(m_Monitor);
        m_Files[id] = file;
        // Pinned: the new file stays open until ReleaseOpenFile.
        victim = InsertOpenFileLocked(file);
        out = file;
    }
    CloseVictim(victim);
    return status;
}

CStatus CJournal::GetFile(uint64_t id, JournalFilePtr& file)
{
    auto it = m_Files.find(id);
    if (it == m_Files.end())
        return CStatus(RPS_NOT_FOUND);
    file = it->second;
    return CStatus();
}

CStatus CJournal::OpenFile(uint64_t id, JournalFilePtr& out)
{
    CStatus status;
    int failLine = 0;
    JournalFilePtr file;
    JournalFilePtr victim;
    {
        KxMonitorLock lock(m_Monitor);
        JournalFile* cached = nullptr;
        status = m_OpenFiles.Get(id, &cached, true);
        if (status.Ok()) {
            file = cached->shared_from_this();
        } else if (status.GetCode() == RPS_NOT_FOUND) {
            status = GetFile(id, file);
            if (status.Ok()) {
                // Inserted within the same hold of the monitor as the lookup, so
                // that two openers never both insert (the second would get no
                // pin).
                victim = InsertOpenFileLocked(file);
            } else {
                failLine = __LINE__;
            }
        } else {
            failLine = __LINE__;
        }
    }
    CloseVictim(victim);
    if (!status.Ok()) {
        RPS_LOG_FAILURE(__FUNCTION__, failLine, status, "Failed to open journal file for id [%" PRIu64 "].", id);
        return status;
    }

    bool release = false;
    {
        // Whether the file is open is decided under its own lock: a file the
        // table chose for closing may still be closing right now, and its
        // handle must not be handed out until that is over.
        CLockManager::CCSLock fileLock(file.get());
        if (file->bRemoved) {
            status.Set(RPS_NOT_FOUND, 0, "Journal file [%s] was removed", file->Path.c_str());
            failLine = __LINE__;
            release = true;
        } else if (file->bOpen.load()) {
            // Another thread opened it meanwhile.
            if (file->pFp == nullptr && m_pSource == nullptr) {
                kxassert("pJf->pFp != NULL", __FILE__, __PRETTY_FUNCTION__, __LINE__);
                status.Set(RPS_INVALID_STATE, 0, "Journal file [%s] is marked open without a handle",
                           file->Path.c_str());
                failLine = __LINE__;
                release = true;
            }
        } else {
            CCounter counter;
            CounterStart(counter);
            CLmFile* fp = new CLmFile();
            CLmError error = fp->Open(file->Path, CLmFile::OPEN_READ_WRITE, LmDataFileMode());
            if (error.IsError()) {
                status.SetError(RPS_OS_ERROR, error);
                failLine = __LINE__;
            } else {
                FileHeader header;
                uint32_t done = 0;
                error = fp->Read(&header, sizeof(header), &done);
                if (error.IsError()) {
                    status.SetError(RPS_OS_ERROR, error);
                    failLine = __LINE__;
                } else {
                    status = CheckFileHeader(&header, done, id);
                    if (!status.Ok())
                        failLine = __LINE__;
                }
                if (!status.Ok())
                    fp->Close();  // result ignored: the open already failed
            }
            if (status.Ok()) {
                file->FilePos = sizeof(FileHeader);
                file->pFp = fp;
                s_OpenHandles.fetch_add(1);
                if (file->pCs == nullptr) {
                    if (CLockManager* manager = CLockManager::Get())
                        manager->GetCs(file.get(), &file->pCs);
                }
                file->bOpen.store(true);
                CounterStop(CCounters::JOURNAL_OPEN_FILE, counter);
            } else {
                delete fp;
                release = true;
            }
        }
    }
    if (release)
        ReleaseOpenFile(file, LRU_MOST_RECENT);  // drops the pin taken above
    if (!status.Ok()) {
        RPS_LOG_FAILURE(__FUNCTION__, failLine, status, "Failed to open journal file for id [%" PRIu64 "].", id);
        return status;
    }
    out = file;
    TrimOpenFiles();
    return status;
}

CStatus CJournal::CloseFile(const JournalFilePtr& file)
{
    uint32_t failures = 0;
    {
        CLockManager::CCSLock fileLock(file.get());
        file->bClosing = true;  // no read starts on the handle from here on
    }
    // Reads in flight use the handle outside the per-file lock: it goes only
    // once they have ended. (A file the open-file table chose has none: a
    // reader pins its file, which takes it out of the table's choice.)
    if (file->ReadsInFlight.load() != 0) {
        KxMonitorLock lock(m_Monitor);
        while (file->ReadsInFlight.load() != 0)
            m_Monitor.wait();
    }
    CLockManager::CCSLock fileLock(file.get());
    file->bClosing = false;
    if (file->pFp != nullptr) {
        CLmError error = file->pFp->Close();
        if (error.IsError()) {
            RPS_LOG(1, __FUNCTION__, "Failed to close journal file. Id [%" PRIu64 "], Error [%s]", file->Id,
                    error.AsString().c_str());
            ++failures;
        }
        // The handle is given up whatever the close reported.
        delete file->pFp;
        file->pFp = nullptr;
        s_OpenHandles.fetch_sub(1);
    }
    if (file->pCs != nullptr) {
        // Our own scoped lock holds a reference of its own, so the section
        // stays alive until we leave it.
        if (CLockManager* manager = CLockManager::Get())
            manager->Release(file.get(), &file->pCs);
        file->pCs = nullptr;
    }
    file->bOpen.store(false);
    return failures ? CStatus(RPS_COMPLETED_WITH_ERRORS) : CStatus();
}

CStatus CJournal::RemoveFile(const JournalFilePtr& file)
{
    int failLine = 0;
    RPS_LOG(2, __FUNCTION__, "Removing journal file [%s]", file->Path.c_str());
    {
        // A reader that still holds the file must not open it again.
        CLockManager::CCSLock fileLock(file.get());
        file->bRemoved = true;
    }
    CStatus status = CloseFile(file);
    if (!status.Ok())
        failLine = __LINE__;
    // Deleting syncs the directory: the file is durably gone before anyone
    // relies on it (a reopen must not find it again).
    CLmError error = CLmFile::Delete(file->Path);
    if (error.IsError() && status.Ok()) {
        status.SetError(RPS_OS_ERROR, error);
        failLine = __LINE__;
    }
    if (!status.Ok())
        RPS_LOG_FAILURE(__FUNCTION__, failLine, status, "Failed to remove the journal file [%s].", file->Path.c_str());
    return status;
}

// ---------------------------------------------------------------------------
// The open-file table

CJournal::JournalFilePtr CJournal::PickVictimLocked()
{
    if (!m_OpenFiles.IsFull())
        return JournalFilePtr();
    JournalFile* victim = nullptr;
    if (!m_OpenFiles.RemoveLru(&victim).Ok() || victim == nullptr)
        return JournalFilePtr();  // every entry is pinned: nothing may be closed
    victim->bCloseRequested.store(true);
    return victim->shared_from_this();
}

void CJournal::CloseVictim(const JournalFilePtr& victim)
{
    if (!victim)
        return;
    CLockManager::CCSLock fileLock(victim.get());
    // A thread that opened the file again since it was chosen has put it back
    // into the table, which cleared the flag: then it stays open.
    if (!victim->bCloseRequested.load())
        return;
    CStatus status = CloseFile(victim);
    if (!status.Ok())
        RPS_LOG(1, __FUNCTION__, "Failed to close file [%s]. Status [%s]", victim->Path.c_str(),
                status.ToStr().c_str());
}

CJournal::JournalFilePtr CJournal::InsertOpenFileLocked(const JournalFilePtr& file)
{
    file->bCloseRequested.store(false);
    m_OpenFiles.Put(file->Id, file.get(), true);  // result ignored: Put always succeeds
    return PickVictimLocked();
}

void CJournal::ReleaseOpenFile(const JournalFilePtr& file, LruLocation location, bool endRead)
{
    JournalFilePtr victim;
    {
        KxMonitorLock lock(m_Monitor);
        // The read ends before the pin goes: without the pin the file may be
        // chosen for closing, here or by another thread.
        if (endRead && file->ReadsInFlight.fetch_sub(1) == 1)
            m_Monitor.broadcast();
        // The table is keyed by id and ids are given out again after a
        // truncation: only this very file's entry may lose a pin.
        JournalFile* cached = nullptr;
        if (m_OpenFiles.Peek(file->Id, &cached).Ok() && cached == file.get()) {
            CStatus status = m_OpenFiles.RemovePin(file->Id, location);
            KXASSERT(status.Ok());
        }
        victim = PickVictimLocked();
    }
    CloseVictim(victim);
    s_Unpins.fetch_add(1);
    TrimOpenFiles();
}

// ---------------------------------------------------------------------------
// The process-wide bound of open journal files

void CJournal::RegisterForTrim()
{
    KxCriticalSectionLock lock(s_csJournals);
    if (s_Journals.empty()) {
        // The first journal of the process fixes the bound, like the flush
        // pool's size.
        s_MaxOpenFiles.store(LookupNumber("RpStoreMaxOpenFiles", DEFAULT_PROCESS_MAX_OPEN_FILES));
    }
    s_Journals.push_back(this);
    s_UnpinsAtFutileTrim = ~0ull;
}

void CJournal::UnregisterForTrim()
{
    // Waits for a trim that may be closing this journal's files: the
    // section is held throughout every trim.
    KxCriticalSectionLock lock(s_csJournals);
    auto it = std::find(s_Journals.begin(), s_Journals.end(), this);
    if (it != s_Journals.end())
        s_Journals.erase(it);
}

size_t CJournal::CloseIdleFiles(size_t count)
{
    std::vector<JournalFilePtr> victims;
    {
        KxMonitorLock lock(m_Monitor);
        JournalFile* victim = nullptr;
        while (victims.size() < count && m_OpenFiles.RemoveLru(&victim).Ok() && victim != nullptr) {
            victim->bCloseRequested.store(true);
            victims.push_back(victim->shared_from_this());
        }
    }
    for (const JournalFilePtr& victim : victims)
        CloseVictim(victim);
    return victims.size();
}

void CJournal::TrimOpenFiles()
{
    uint64_t bound = s_MaxOpenFiles.load();
    if (bound == 0 || s_OpenHandles.load() <= static_cast<int64_t>(bound))
        return;
    // Never from under this journal's monitor, and never waiting for the
    // registry: a thread that holds a lock a trim needs must not wait for the
    // trim. When another trim runs, that one does the work.
    if (m_Monitor.locked() || !s_csJournals.enter(false))
        return;
    TrimOpenFilesLocked(bound);
    s_csJournals.leave();
}

void CJournal::TrimOpenFilesLocked(uint64_t bound)
{
    // A full round that found every open file in use (current files, reads
    // and flushes in flight) is not repeated until some file was given back.
    uint64_t unpins = s_Unpins.load();
    if (unpins == s_UnpinsAtFutileTrim || s_Journals.empty())
        return;
    auto excess = [bound] { return s_OpenHandles.load() - static_cast<int64_t>(bound); };
    // Least recently used first within each journal; the journals in turn,
    // from where the previous trim stopped, so that no store's files are
    // always the ones closed. A trim looks at a limited number of journals
    // that have nothing to close (with thousands of VM stores whose only
    // open file is their current one, a read must not visit them all) and
    // then closes what the calling journal itself has idle.
    size_t limit = std::min(s_Journals.size(), MAX_TRIM_VISITS);
    size_t fruitless = 0;
    while (excess() > 0 && fruitless < limit) {
        CJournal* journal = s_Journals[s_TrimCursor % s_Journals.size()];
        s_TrimCursor = (s_TrimCursor + 1) % s_Journals.size();
        if (journal->CloseIdleFiles(static_cast<size_t>(excess())) == 0)
            ++fruitless;
        else
            fruitless = 0;
    }
    if (excess() > 0 && m_bRegisteredForTrim)
        CloseIdleFiles(static_cast<size_t>(excess()));
    if (excess() > 0 && fruitless >= s_Journals.size())
        s_UnpinsAtFutileTrim = unpins;
}

uint64_t CJournal::GetProcessOpenFileCount()
{
    return static_cast<uint64_t>(std::max<int64_t>(s_OpenHandles.load(), 0));
}

uint64_t CJournal::GetProcessMaxOpenFiles()
{
    return s_MaxOpenFiles.load();
}

void CJournal::RemoveOpenFileLocked(const JournalFilePtr& file)
{
    JournalFile* cached = nullptr;
    if (m_OpenFiles.Peek(file->Id, &cached).Ok() && cached == file.get())
        m_OpenFiles.Remove(file->Id);  // result ignored: the entry was just found
}

void CJournal::RemoveOpenFile(const JournalFilePtr& file)
{
    KxMonitorLock lock(m_Monitor);
    RemoveOpenFileLocked(file);
}

// ---------------------------------------------------------------------------
// File-level transfers

CStatus CJournal::WriteRanges(const JournalFilePtr& file, uint32_t offset, const IoVec* ranges, uint32_t count)
{
    // Caller holds the per-file lock.
    CStatus status;
    int failLine = 0;
    uint64_t length = 0;
    for (uint32_t i = 0; i < count; ++i)
        length += ranges[i].Len;
    if (offset != file->Size.load()) {
        // The journal only appends.
        RPS_LOG(1, __FUNCTION__, "Incorrect offset. File [%s], CurOffset [%" PRIu64 "], Size [%" PRIu64 "]",
                file->Path.c_str(), static_cast<uint64_t>(offset), static_cast<uint64_t>(file->Size.load()));
        status.Set(RPS_FAILED);
        failLine = __LINE__;
    } else {
        // One positional write of the header and every payload range in place:
        // no staging copy, and the handle's file pointer does not move.
        struct iovec local[34];
        std::vector<struct iovec> heap;
        struct iovec* vec = local;
        if (count > sizeof(local) / sizeof(local[0])) {
            heap.resize(count);
            vec = heap.data();
        }
        for (uint32_t i = 0; i < count; ++i) {
            vec[i].iov_base = ranges[i].pBuf;
            vec[i].iov_len = ranges[i].Len;
        }
        CCounter counter;
        CounterStart(counter);
        uint64_t done = 0;
        CLmError error = file->pFp->WriteVAt(offset, vec, count, &done);
        if (error.IsError()) {
            status.SetError(RPS_OS_ERROR, error);
            failLine = __LINE__;
        } else if (done != length) {
            status.Set(RPS_OS_ERROR, 0, "Short write of [%" PRIu64 "] of [%" PRIu64 "] bytes", done, length);
            failLine = __LINE__;
        } else {
            file->Size.store(static_cast<uint32_t>(offset + length));
            CounterStop(CCounters::JOURNAL_WRITE, counter, length);
        }
    }
    if (!status.Ok())
        RPS_LOG_FAILURE(__FUNCTION__, failLine, status, "Failed to write [%u] bytes. File [%s], Offset [%u],",
                        static_cast<uint32_t>(length), file->Path.c_str(), offset);
    return status;
}

CStatus CJournal::WriteFile(const JournalFilePtr& file, uint32_t offset, const IoVec* ranges, uint32_t count)
{
    int failLine = 0;
    CLockManager::CCSLock fileLock(file.get());
    CStatus status;
    if (file->pFp == nullptr) {
        status.Set(RPS_INVALID_STATE, 0, "Journal file [%s] is not open", file->Path.c_str());
        failLine = __LINE__;
    } else {
        status = WriteRanges(file, offset, ranges, count);
        if (!status.Ok())
            failLine = __LINE__;
    }
    if (!status.Ok())
        RPS_LOG_FAILURE(__FUNCTION__, failLine, status, "Failed to write journal file [%" PRIu64 "]. Offset [%u],",
                        file->Id, offset);
    return status;
}

CStatus CJournal::BeginRead(const JournalFilePtr& file, CLmFile** ppHandle, uint32_t* pSize)
{
    CStatus status;
    CLockManager::CCSLock fileLock(file.get());
    if ((file->pFp == nullptr && m_pSource == nullptr) || file->bClosing) {
        // Closed under a reader by a truncation that removed the file.
        status.Set(RPS_NOT_FOUND, 0, "Journal file [%s] is closed", file->Path.c_str());
        RPS_LOG_FAILURE(__FUNCTION__, __LINE__, status, "Failed to read journal file [%" PRIu64 "].", file->Id);
        return status;
    }
    // The handle stays open until the read is over (CloseFile waits), and
    // bytes below the size read here are complete entries that no append
    // changes any more.
    file->ReadsInFlight.fetch_add(1);
    *ppHandle = file->pFp;
    *pSize = file->Size.load();
    return status;
}

CStatus CJournal::ReadFile(const JournalFilePtr& file, CLmFile* pHandle, uint32_t size, uint32_t offset,
                           const IoVec* buffers, uint32_t count, uint32_t length, bool counted)
{
    // A positional read that needs no per-file lock: several readers of one
    // file read at once, and no file pointer moves.
    CStatus status;
    int failLine = 0;
    // Bytes behind the logical end do not exist for the journal (the old
    // end marker of a cleanly closed newest file lies there).
    uint32_t available = size > offset ? size - offset : 0;
    uint32_t wanted = length < available ? length : available;
    struct iovec local[8];
    std::vector<struct iovec> heap;
    struct iovec* vec = local;
    if (count > sizeof(local) / sizeof(local[0])) {
        heap.resize(count);
        vec = heap.data();
    }
    uint32_t used = 0;
    for (uint32_t i = 0, left = wanted; i < count && left > 0; ++i) {
        uint32_t piece = buffers[i].Len < left ? buffers[i].Len : left;
        if (piece == 0)
            continue;
        vec[used].iov_base = buffers[i].pBuf;
        vec[used].iov_len = piece;
        ++used;
        left -= piece;
    }
    CCounter counter;
    CounterStart(counter);
    uint64_t done = 0;
    CLmError error;
    if (m_pSource != nullptr) {
        // Files of a copy held elsewhere; the source checks what it reads.
        if (used != 0)
            status = m_pSource->ReadAt(file->Path, offset, vec, used, wanted, &done);
    } else if (used != 0) {
        error = pHandle->ReadVAt(offset, vec, used, &done);
    }
    if (!status.Ok()) {
        failLine = __LINE__;
    } else if (error.IsError()) {
        status.SetError(RPS_OS_ERROR, error);
        failLine = __LINE__;
    } else if (done != length) {
        status.Set(RPS_NO_MORE, 0, "Read [%u] of [%u] bytes", static_cast<uint32_t>(done), length);
        failLine = __LINE__;
    } else if (counted) {
        CounterStop(CCounters::JOURNAL_READ, counter, length);
    }
    if (!status.Ok()) {
        RPS_LOG_FAILURE(__FUNCTION__, failLine, status, "Failed to read [%u] bytes. File [%s], Offset [%u],", length,
                        file->Path.c_str(), offset);
        RPS_LOG_FAILURE(__FUNCTION__, failLine, status, "Failed to read journal file [%" PRIu64 "]. Offset [%u],",
                        file->Id, offset);
    }
    return status;
}

CStatus CJournal::TruncateFile(const JournalFilePtr& file, uint32_t size)
{
    CStatus status;
    int failLine = 0;
    CLockManager::CCSLock fileLock(file.get());
    if (file->pFp == nullptr) {
        status.Set(RPS_INVALID_STATE, 0, "Journal file [%s] is not open", file->Path.c_str());
        failLine = __LINE__;
    } else {
        CLmError error = file->pFp->Truncate(size);
        if (error.IsError()) {
            status.SetError(RPS_OS_ERROR, error);
            failLine = __LINE__;
        } else {
            file->Size.store(size);
            if (file->WritebackStart > size)
                file->WritebackStart = size;
            if (file->FilePos > size) {
                error = file->pFp->Seek(size, SEEK_SET, nullptr);
                if (error.IsError()) {
                    status.SetError(RPS_OS_ERROR, error);
                    failLine = __LINE__;
                } else {
                    file->FilePos = size;
                }
            }
        }
    }
    if (!status.Ok())
        RPS_LOG_FAILURE(__FUNCTION__, failLine, status, "Failed to truncate file [%s]. Offset [%" PRIu64 "],",
                        file->Path.c_str(), static_cast<uint64_t>(size));
    return status;
}

// ---------------------------------------------------------------------------
// Appends

void CJournal::AcquireAppendToken()
{
    KxMonitorLock lock(m_Monitor);
    while (m_Appenders != 0)
        m_Monitor.wait();
    m_Appenders = 1;
}

void CJournal::ReleaseAppendToken()
{
    KxMonitorLock lock(m_Monitor);
    m_Appenders = 0;
    m_Monitor.broadcast();
}

CStatus CJournal::Write(Entry* entries, uint32_t count)
{
    if (m_bReadOnly)
        return RefuseReadOnly("Write");
    CStatus status;
    int failLine = 0;
    // The headers, checksums included, are built before the append token is
    // taken: savers on several threads checksum their payloads at once and
    // hold the token only for the write.
    PreparedEntry local[MAX_LOCAL_ENTRIES];
    std::vector<PreparedEntry> heap;
    PreparedEntry* prepared = local;
    if (count > MAX_LOCAL_ENTRIES) {
        heap.resize(count);
        prepared = heap.data();
    }
    CCounter crcCounter;
    CounterStart(crcCounter);
    uint64_t payloadBytes = 0;
    for (uint32_t i = 0; status.Ok() && i < count; ++i) {
        Entry& entry = entries[i];
        status = PrepareEntry(entry.Type, entry.IoVecs.data(), static_cast<uint32_t>(entry.IoVecs.size()),
                              &entry.JrnlPos, &prepared[i]);
        payloadBytes += prepared[i].DataLen;
    }
    if (!status.Ok()) {
        RPS_LOG_FAILURE(__FUNCTION__, __LINE__, status, "Failed to write to journal.");
        return status;
    }
    CounterStop(CCounters::JOURNAL_WRITE_CRC, crcCounter, payloadBytes);

    AcquireAppendToken();
    if (!m_pCurJf || !m_pCurJf->bOpen.load()) {
        status.Set(RPS_INVALID_STATE);
        failLine = __LINE__;
    } else {
        // One size check per call: all entries of a call land in one file.
        if (m_pCurJf->Size.load() >= m_MaxFileSize) {
            status = CommitAndCreateNewFile();
            if (!status.Ok())
                failLine = __LINE__;
        }
        if (status.Ok()) {
            status = AppendPrepared(prepared, count);
            if (!status.Ok())
                failLine = __LINE__;
        }
    }
    ReleaseAppendToken();
    if (!status.Ok())
        RPS_LOG_FAILURE(__FUNCTION__, failLine, status, "Failed to write to journal.");
    return status;
}

CStatus CJournal::Write(uint32_t type, IoVec* ranges, uint32_t count, CJournalPosition* pPos)
{
    if (m_bReadOnly)
        return RefuseReadOnly("Write");
    CStatus status;
    int failLine = 0;
    PreparedEntry prepared;
    CCounter crcCounter;
    CounterStart(crcCounter);
    status = PrepareEntry(type, ranges, count, pPos, &prepared);
    if (!status.Ok()) {
        RPS_LOG_FAILURE(__FUNCTION__, __LINE__, status, "Failed to write to journal.");
        return status;
    }
    CounterStop(CCounters::JOURNAL_WRITE_CRC, crcCounter, prepared.DataLen);

    AcquireAppendToken();
    if (!m_pCurJf || !m_pCurJf->bOpen.load()) {
        status.Set(RPS_INVALID_STATE);
        failLine = __LINE__;
    } else {
        if (m_pCurJf->Size.load() >= m_MaxFileSize) {
            status = CommitAndCreateNewFile();
            if (!status.Ok())
                failLine = __LINE__;
        }
        if (status.Ok()) {
            status = AppendPrepared(&prepared, 1);
            if (!status.Ok())
                failLine = __LINE__;
        }
    }
    ReleaseAppendToken();
    if (!status.Ok())
        RPS_LOG_FAILURE(__FUNCTION__, failLine, status, "Failed to write to journal.");
    return status;
}

CStatus CJournal::PrepareEntry(uint32_t type, const IoVec* ranges, uint32_t count, CJournalPosition* pPos,
                               PreparedEntry* pEntry)
{
    CStatus status;
    uint64_t dataLen = 0;
    for (uint32_t i = 0; i < count; ++i)
        dataLen += ranges[i].Len;
    // Offsets are 32-bit: no entry can be longer than a file can be.
    if (dataLen > 0xFFFFFFFFull - FILE_HEADER_SIZE - ENTRY_HEADER_SIZE) {
        status.Set(RPS_INVALID, 0, "Entry of [%" PRIu64 "] bytes does not fit a journal file", dataLen);
        return status;
    }
    uint32_t dataChecksum = 0;
    for (uint32_t i = 0; i < count; ++i)
        dataChecksum = Checksum(dataChecksum, ranges[i].pBuf, ranges[i].Len);
    BuildEntryHeader(type, static_cast<uint32_t>(dataLen), dataChecksum, &pEntry->Header);
    pEntry->pRanges = ranges;
    pEntry->Count = count;
    pEntry->DataLen = static_cast<uint32_t>(dataLen);
    pEntry->Type = type;
    pEntry->pPos = pPos;
    return status;
}

CStatus CJournal::WriteInternal(uint32_t type, const IoVec* ranges, uint32_t count, CJournalPosition* pPos)
{
    PreparedEntry prepared;
    CCounter crcCounter;
    CounterStart(crcCounter);
    CStatus status = PrepareEntry(type, ranges, count, pPos, &prepared);
    if (!status.Ok()) {
        RPS_LOG_FAILURE(__FUNCTION__, __LINE__, status, "Failed to write to journal file.");
        return status;
    }
    CounterStop(CCounters::JOURNAL_WRITE_CRC, crcCounter, prepared.DataLen);
    return AppendPrepared(&prepared, 1);
}

CStatus CJournal::AppendPrepared(PreparedEntry* entries, uint32_t count)
{
    CStatus status;
    // Recovery trusts everything before the newest file's last EndRp. Rolled
    // files are made durable in the background, so an EndRp must not enter
    // the current file before they are: the device writes the pages of
    // different files in no particular order, and an EndRp that reached it
    // ahead of an older file's tail would, after a power loss, vouch for
    // entries that are not there (the older file then lacks its end marker
    // and the journal no longer opens). Waiting here costs a commit nothing:
    // its flush waits for the same files.
    for (uint32_t i = 0; i < count; ++i) {
        if (entries[i].Type != JE_END_RP)
            continue;
        status = ProcessPendingFlushes(PPF_WAIT_ALL);
        if (!status.Ok()) {
            RPS_LOG_FAILURE(__FUNCTION__, __LINE__, status, "Failed to write to journal file [%" PRIu64 "].",
                            m_pCurJf->Id);
            return status;
        }
        break;
    }
    JournalFilePtr file = m_pCurJf;
    const uint32_t offset = file->Size.load();
    uint64_t length = 0;
    uint32_t ranges = 0;
    for (uint32_t i = 0; i < count; ++i) {
        length += ENTRY_HEADER_SIZE + entries[i].DataLen;
        ranges += 1 + entries[i].Count;
    }
    // Offsets are 32-bit: the entries must end within 4 GiB - 1 bytes.
    if (offset + length > 0xFFFFFFFFull) {
        status.Set(RPS_INVALID, 0, "Entries of [%" PRIu64 "] bytes at offset [%u] do not fit journal file [%s]", length,
                   offset, file->Path.c_str());
        RPS_LOG_FAILURE(__FUNCTION__, __LINE__, status, "Failed to write to journal file [%" PRIu64 "].", file->Id);
        return status;
    }

    // Every entry's header followed by its payload ranges, all entries back
    // to back: one positional write for the whole call.
    IoVec local[MAX_LOCAL_RANGES];
    std::vector<IoVec> heap;
    IoVec* vec = local;
    if (ranges > MAX_LOCAL_RANGES) {
        heap.resize(ranges);
        vec = heap.data();
    }
    uint32_t used = 0;
    uint32_t entryOffset = offset;
    for (uint32_t i = 0; i < count; ++i) {
        PreparedEntry& entry = entries[i];
        if (entry.pPos != nullptr)
            *entry.pPos = CJournalPosition(file->Id, entryOffset);
        vec[used].pBuf = &entry.Header;
        vec[used].Len = ENTRY_HEADER_SIZE;
        ++used;
        for (uint32_t r = 0; r < entry.Count; ++r)
            vec[used++] = entry.pRanges[r];
        entryOffset += ENTRY_HEADER_SIZE + entry.DataLen;
    }

    {
        // The per-file lock spans all the entries, so a reader never sees a
        // part of one.
        CLockManager::CCSLock fileLock(file.get());
        status = WriteFile(file, offset, vec, used);
        if (!status.Ok()) {
            // Cut what was written of the entries: the file is as before the
            // call, and the first position handed out points at its end.
            TruncateFile(file, offset);  // result ignored: the write's failure is what is reported
        }
    }
    if (status.Ok())
        StartWriteback(file);
    return status;
}

void CJournal::StartWriteback(const JournalFilePtr& file)
{
    // The device starts on appended data while appends go on, so that the
    // flush of a commit finds little left to write. Only the flush makes the
    // data durable; this orders nothing. The caller holds the append token
    // and the current file its pin, so the handle stays open.
    const uint32_t size = file->Size.load();
    if (file->WritebackStart > size)
        file->WritebackStart = size;
    if (size - file->WritebackStart < WRITEBACK_BYTES)
        return;
    CLmError error = file->pFp->StartWriteback(file->WritebackStart, size - file->WritebackStart);
    (void)error;  // result ignored: a writeback not started early is done by the next flush
    file->WritebackStart = size;
}

CStatus CJournal::CommitAndCreateNewFile()
{
    CStatus status;
    int failLine = 0;
    KXASSERT(m_Appenders == 1);

    PPFWaitType waitType = m_lstPendingFlushFiles.size() >= m_MaxPendingFlush ? PPF_WAIT_ONE : PPF_NO_WAIT;
    status = ProcessPendingFlushes(waitType);
    if (!status.Ok()) {
        failLine = __LINE__;
    } else {
        status = WriteInternal(JE_FILE_END, nullptr, 0, nullptr);
        if (!status.Ok())
            failLine = __LINE__;
    }
    if (status.Ok()) {
        // The old file is made durable in the background while appends go on
        // in the new one; a commit's Flush waits for it. It keeps its pin
        // until its flush is collected.
        JournalFilePtr old = m_pCurJf;
        KX_CRASH_POINT(KXCP_JOURNAL_ROLL_AFTER_END_MARKER);  // end marker written, not yet flushed
        StartFlush(old);
        RPS_LOG(2, __FUNCTION__, "Switching journal. Journal Id [%" PRIu64 "], Offset [%x]", old->Id, old->Size.load());
        status = CreateFile(old->Id + 1, m_pCurJf);
        if (!status.Ok())
            failLine = __LINE__;
        else
            KX_CRASH_POINT(KXCP_JOURNAL_ROLL_AFTER_NEW_FILE);  // the new file is current, nothing in it yet
    }
    if (!status.Ok())
        RPS_LOG_FAILURE(__FUNCTION__, failLine, status, "Failed to commit journal file.");
    return status;
}

// ---------------------------------------------------------------------------
// Reads and positions

CStatus CJournal::Read(const CJournalPosition& pos, uint32_t* pType, uint32_t* pLen, IoVec* buffers, uint32_t count)
{
    return ReadEntry(pos, pType, pLen, buffers, count, false);
}

CStatus CJournal::ReadAtOnce(const CJournalPosition& pos, uint32_t* pType, uint32_t* pLen, IoVec* buffers,
                             uint32_t count)
{
    return ReadEntry(pos, pType, pLen, buffers, count, true);
}

CStatus CJournal::ReadEntry(const CJournalPosition& pos, uint32_t* pType, uint32_t* pLen, IoVec* buffers,
                            uint32_t count, bool atOnce)
{
    CStatus status;
    int failLine = 0;
    if (pType == nullptr) {
        status.Set(RPS_INVALID, 0, "No kind argument");
        RPS_LOG_FAILURE(__FUNCTION__, __LINE__, status, "Failed to read journal. Jid [%" PRIu64 "], Offset [%x].",
                        pos.Id, pos.Offset);
        return status;
    }
    {
        KxMonitorLock lock(m_Monitor);
        ++m_Readers;
    }

    JournalFilePtr file;
    status = OpenFile(pos.Id, file);
    bool opened = status.Ok();
    if (!opened)
        failLine = __LINE__;
    EntryHeader header;
    uint32_t DataLen = 0;
    bool reading = false;
    bool readAtOnce = false;  // the payload's bytes came with the header
    CCounter atOnceCounter;
    uint32_t prefetched = 0;  // how many of them
    if (opened) {
        CLmFile* pHandle = nullptr;
        uint32_t size = 0;
        status = BeginRead(file, &pHandle, &size);
        reading = status.Ok();
        if (!reading) {
            failLine = __LINE__;
        } else {
            IoVec range = {&header, sizeof(header)};
            uint64_t room = 0;
            for (uint32_t i = 0; atOnce && i < count; ++i)
                room += buffers[i].Len;
            if (room == 0) {
                status = ReadFile(file, pHandle, size, pos.Offset, &range, 1, sizeof(header));
            } else {
                // The header and as much as the buffers hold in one read;
                // the header then says how much of it is the entry's.
                std::vector<IoVec> ranges;
                ranges.reserve(count + 1);
                ranges.push_back(range);
                ranges.insert(ranges.end(), buffers, buffers + count);
                const uint64_t available = size > pos.Offset ? size - pos.Offset : 0;
                const uint64_t length = std::min<uint64_t>(sizeof(header) + room, available);
                // Counted below as the entry's bytes, as Read counts them.
                CounterStart(atOnceCounter);
                status = ReadFile(file, pHandle, size, pos.Offset, ranges.data(), count + 1,
                                  static_cast<uint32_t>(std::max<uint64_t>(length, sizeof(header))), false);
                prefetched = length > sizeof(header) ? static_cast<uint32_t>(length - sizeof(header)) : 0;
                readAtOnce = true;
            }
            if (!status.Ok())
                failLine = __LINE__;
        }
        if (status.Ok()) {
            uint32_t computed = Checksum(0, &header, offsetof(EntryHeader, HeaderChecksum));
            if (kxhtonl(header.HeaderChecksum) != computed) {
                status.Set(RPS_CORRUPT, 0, "Entry header checksum [%x] does not match [%x]",
                           kxhtonl(header.HeaderChecksum), computed);
                failLine = __LINE__;
            } else if (header.Type == 0) {
                // Kind 0 is never written. The checksum of zeros is zero, so a
                // zeroed range of a file (a block lost in a crash) passes the
                // header checksum; it must not be taken for entries.
                status.Set(RPS_CORRUPT, 0, "Entry of kind 0");
                failLine = __LINE__;
            }
        }
        if (status.Ok()) {
            header.HostToNetwork();
            *pType = header.Type;
            DataLen = header.DataLen;
            if (pLen != nullptr)
                *pLen = DataLen;
            uint64_t room = 0;
            for (uint32_t i = 0; i < count; ++i)
                room += buffers[i].Len;
            if (room < DataLen) {
                status.Set(RPS_BUFFER_TOO_SMALL);
                failLine = __LINE__;
            } else if (readAtOnce) {
                if (DataLen > prefetched) {
                    status.Set(RPS_NO_MORE, 0, "Read [%u] of [%u] bytes", prefetched, DataLen);
                    failLine = __LINE__;
                }
                else
                    CounterStop(CCounters::JOURNAL_READ, atOnceCounter, ENTRY_HEADER_SIZE + DataLen);
            } else if (DataLen > 0) {
                // The payload fills the buffers in order, each taking at most
                // its own length.
                status = ReadFile(file, pHandle, size, pos.Offset + ENTRY_HEADER_SIZE, buffers, count, DataLen);
                if (!status.Ok())
                    failLine = __LINE__;
            }
        }
    }
    if (status.Ok() && DataLen > 0) {
        // The payload checksum is computed once the bytes are in the
        // caller's buffers.
        CCounter crcCounter;
        CounterStart(crcCounter);
        uint32_t computed = 0;
        uint32_t left = DataLen;
        for (uint32_t i = 0; i < count && left > 0; ++i) {
            uint32_t piece = buffers[i].Len < left ? buffers[i].Len : left;
            computed = Checksum(computed, buffers[i].pBuf, piece);
            left -= piece;
        }
        CounterStop(CCounters::JOURNAL_READ_CRC, crcCounter, DataLen);
        if (computed != header.DataChecksum) {
            status.Set(RPS_CORRUPT, 0, "Entry payload checksum [%x] does not match [%x]", header.DataChecksum,
                       computed);
            failLine = __LINE__;
        }
    }
    if (opened)
        ReleaseOpenFile(file, LRU_MOST_RECENT, reading);
    {
        KxMonitorLock lock(m_Monitor);
        if (--m_Readers == 0)
            m_Monitor.broadcast();
    }
    // A short read at the end of written data and a kind-and-length query are
    // normal answers.
    if (!status.Ok() && status.GetCode() != RPS_BUFFER_TOO_SMALL && status.GetCode() != RPS_NO_MORE)
        RPS_LOG_FAILURE(__FUNCTION__, failLine, status, "Failed to read journal. Jid [%" PRIu64 "], Offset [%x].",
                        pos.Id, pos.Offset);
    return status;
}

CJournalPosition CJournal::IncJrnlPos(const CJournalPosition& pos, uint32_t dataLen)
{
    uint64_t next = static_cast<uint64_t>(pos.Offset) + ENTRY_HEADER_SIZE + dataLen;
    KxMonitorLock lock(m_Monitor);
    auto it = m_Files.find(pos.Id);
    if (it != m_Files.end() && it->first != m_Files.rbegin()->first) {
        uint32_t size = it->second->Size.load();
        if (next >= size) {
            if (next > size)
                RPS_LOG(1, __FUNCTION__, "Sequence offset [%" PRIx64 "] for journal [%" PRIu64 "] is > file size [%u]",
                        next, pos.Id, size);
            return CJournalPosition(pos.Id + 1, FILE_HEADER_SIZE);
        }
    }
    return CJournalPosition(pos.Id, static_cast<uint32_t>(next));
}

CJournalPosition CJournal::GetCurPos()
{
    KxMonitorLock lock(m_Monitor);
    if (!m_pCurJf)
        return CJournalPosition();
    return CJournalPosition(m_pCurJf->Id, m_pCurJf->Size.load());
}

// ---------------------------------------------------------------------------
// Flushing

void CJournal::StartFlush(const JournalFilePtr& file)
{
    {
        KxMonitorLock lock(m_Monitor);
        file->bFlushPending = true;
        m_lstPendingFlushFiles.push_back(file);
    }
    // The pending list keeps the file (and so its handle) alive until the
    // flush is collected.
    if (m_pFlushPool == nullptr || !m_pFlushPool->doWork(&CJournal::FlushThreadStatic, file.get()))
        FlushThread(file.get());  // no pool to run it: flush right here
}

void CJournal::FlushThreadStatic(void* arg)
{
    JournalFile* file = static_cast<JournalFile*>(arg);
    file->pJournal->FlushThread(file);
}

void CJournal::FlushThread(JournalFile* file)
{
    CLoggerSetLogContext logContext;
    CStatus status;
    CCounter counter;
    CounterStart(counter);
    // Without the per-file lock: the file is pinned by its pending flush, so
    // nothing closes its handle meanwhile.
    if (file->pFp == nullptr) {
        status.Set(RPS_INVALID_STATE, 0, "Journal file [%s] is not open", file->Path.c_str());
        RPS_LOG(1, __FUNCTION__, "Failed to flush file [%s], Error [%s]", file->Path.c_str(), status.ToStr().c_str());
    } else {
        // Makes every entry of the file durable, its end marker included, and
        // (on its first flush) the file's directory entry.
        KX_CRASH_POINT(KXCP_JOURNAL_FLUSH_FILE_BEFORE_SYNC);
        CLmError error = file->pFp->Flush();
        if (!error.IsError())
            KX_CRASH_POINT(KXCP_JOURNAL_FLUSH_FILE_AFTER_SYNC);  // durable, but nobody has been told
        if (error.IsError()) {
            RPS_LOG(1, __FUNCTION__, "Failed to flush file [%s], Error [%s]", file->Path.c_str(),
                    error.AsString().c_str());
            status.SetError(RPS_OS_ERROR, error);
        } else {
            CounterStop(CCounters::JOURNAL_FLUSH_FILE, counter);
        }
    }
    KxMonitorLock lock(m_Monitor);
    file->FlushStatus = status;
    file->bFlushPending = false;
    m_Monitor.broadcast();
    // Nothing of the journal is touched after the monitor is left: a waiter
    // may go on to remove the file or destroy the journal.
}

void CJournal::WaitForFlushLocked(const JournalFilePtr& file)
{
    while (file->bFlushPending)
        m_Monitor.wait();
}

bool CJournal::RemovePendingLocked(const JournalFilePtr& file)
{
    for (auto it = m_lstPendingFlushFiles.begin(); it != m_lstPendingFlushFiles.end(); ++it) {
        if (*it == file) {
            m_lstPendingFlushFiles.erase(it);
            return true;
        }
    }
    return false;
}

CStatus CJournal::ProcessPendingFlushes(PPFWaitType waitType)
{
    CStatus firstFailure;
    std::list<JournalFilePtr> collected;
    {
        KxMonitorLock lock(m_Monitor);
        if (m_lstPendingFlushFiles.empty())
            return CStatus();
        for (auto it = m_lstPendingFlushFiles.begin(); it != m_lstPendingFlushFiles.end();) {
            auto current = it++;
            if (!(*current)->bFlushPending)
                collected.splice(collected.end(), m_lstPendingFlushFiles, current);
        }
        if (waitType == PPF_WAIT_ALL || (waitType == PPF_WAIT_ONE && collected.empty())) {
            while (!m_lstPendingFlushFiles.empty()) {
                WaitForFlushLocked(m_lstPendingFlushFiles.front());
                collected.splice(collected.end(), m_lstPendingFlushFiles, m_lstPendingFlushFiles.begin());
                if (waitType == PPF_WAIT_ONE)
                    break;
            }
            if (waitType == PPF_WAIT_ALL)
                KXASSERT(m_lstPendingFlushFiles.size() == 0);
        }
    }
    for (const JournalFilePtr& file : collected) {
        CStatus flushStatus;
        {
            // Taken out: a failure is reported once.
            KxMonitorLock lock(m_Monitor);
            flushStatus = file->FlushStatus;
        }
        if (!flushStatus.Ok()) {
            RPS_LOG(1, __FUNCTION__, "Failed to flush file [%s]. Status [%s]", file->Path.c_str(),
                    flushStatus.ToStr().c_str());
            if (firstFailure.Ok())
                firstFailure = flushStatus;
        }
        // A rolled file loses its last pin once it is durable and becomes the
        // first candidate for closing.
        if (file != m_pCurJf)
            ReleaseOpenFile(file, LRU_LEAST_RECENT);
    }
    if (!firstFailure.Ok())
        RPS_LOG_FAILURE(__FUNCTION__, __LINE__, firstFailure, "Failed to flush file(s).");
    return firstFailure;
}

CStatus CJournal::FlushInternal()
{
    CStatus status;
    int failLine = 0;
    CCounter counter;
    CounterStart(counter);
    if (!m_pCurJf) {
        // After a failed roll: what is still pending is made durable all the
        // same, but there is no current file to flush.
        status = ProcessPendingFlushes(PPF_WAIT_ALL);
        if (status.Ok())
            status.Set(RPS_INVALID_STATE, 0, "The journal has no current file");
        failLine = __LINE__;
    } else {
        StartFlush(m_pCurJf);
        KX_CRASH_POINT(KXCP_JOURNAL_FLUSH_AFTER_START);
        // Waits for the current file and every rolled file still pending: a
        // commit's end marker and everything before it are durable when this
        // returns success.
        status = ProcessPendingFlushes(PPF_WAIT_ALL);
        if (!status.Ok())
            failLine = __LINE__;
        else
            KX_CRASH_POINT(KXCP_JOURNAL_FLUSH_AFTER_WAIT);
    }
    if (status.Ok()) {
        CounterStop(CCounters::JOURNAL_FLUSH, counter);
    } else {
        RPS_LOG_FAILURE(__FUNCTION__, failLine, status, "Failed to flush journal file [%s].",
                        m_pCurJf ? m_pCurJf->Path.c_str() : "");
    }
    return status;
}

CStatus CJournal::Flush()
{
    if (m_bReadOnly)
        return RefuseReadOnly("Flush");
    AcquireAppendToken();
    CStatus status = FlushInternal();
    std::string path = m_pCurJf ? m_pCurJf->Path : std::string();
    ReleaseAppendToken();
    if (!status.Ok())
        RPS_LOG_FAILURE(__FUNCTION__, __LINE__, status, "Failed to flush journal file [%s].", path.c_str());
    return status;
}

// ---------------------------------------------------------------------------
// Queries

uint64_t CJournal::GetSize()
{
    KxMonitorLock lock(m_Monitor);
    uint64_t total = 0;
    for (const auto& entry : m_Files)
        total += entry.second->Size.load();
    return total;
}

uint64_t CJournal::GetFirstFileId()
{
    KxMonitorLock lock(m_Monitor);
    return m_Files.empty() ? NO_FILE_ID : m_Files.begin()->first;
}

uint64_t CJournal::GetLastFileId()
{
    KxMonitorLock lock(m_Monitor);
    return m_Files.empty() ? NO_FILE_ID : m_Files.rbegin()->first;
}

CJournal::EndRp CJournal::GetLastEndRp()
{
    KxMonitorLock lock(m_Monitor);
    return m_LastEndRp;
}

CJournalPosition CJournal::GetLastEndRpPos()
{
    KxMonitorLock lock(m_Monitor);
    return m_LastEndRpPos;
}

uint32_t CJournal::GetMaxOpenFiles()
{
    KxMonitorLock lock(m_Monitor);
    return m_OpenFiles.GetCapacity();
}

std::string CJournal::GetFilePath(uint64_t id)
{
    KxMonitorLock lock(m_Monitor);
    auto it = m_Files.find(id);
    return it == m_Files.end() ? std::string() : it->second->Path;
}

std::vector<uint64_t> CJournal::GetOpenFileIds()
{
    std::vector<JournalFilePtr> files;
    {
        KxMonitorLock lock(m_Monitor);
        for (const auto& entry : m_Files)
            files.push_back(entry.second);
    }
    std::vector<uint64_t> ids;
    for (const JournalFilePtr& file : files) {
        if (file->bOpen.load())
            ids.push_back(file->Id);
    }
    return ids;
}

size_t CJournal::GetPendingFlushCount()
{
    KxMonitorLock lock(m_Monitor);
    return m_lstPendingFlushFiles.size();
}

KxThreadPool* CJournal::GetFlushPool()
{
    KxCriticalSectionLock lock(s_csFlushPool);
    return s_pFlushPool;
}

CStatus CJournal::ReadBytes(uint64_t id, uint32_t offset, void* buffer, uint32_t length)
{
    JournalFilePtr file;
    CStatus status = OpenFile(id, file);
    if (!status.Ok())
        return status;  // logged
    CLmFile* pHandle = nullptr;
    uint32_t size = 0;
    status = BeginRead(file, &pHandle, &size);
    bool reading = status.Ok();
    if (reading) {
        IoVec range = {buffer, length};
        status = ReadFile(file, pHandle, size, offset, &range, 1, length);
    }
    ReleaseOpenFile(file, LRU_MOST_RECENT, reading);
    return status;
}

std::map<uint64_t, uint32_t> CJournal::GetFileSizes()
{
    std::map<uint64_t, uint32_t> sizes;
    KxMonitorLock lock(m_Monitor);
    for (const auto& entry : m_Files)
        sizes[entry.first] = entry.second->Size.load();
    return sizes;
}
