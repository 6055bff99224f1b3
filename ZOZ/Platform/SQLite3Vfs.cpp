#include "ZOZ/Platform/SQLite3Vfs.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include "ZOZ/Platform/LmFile.h"

const char* const kSQLite3VfsName = "rpstore";

namespace {

sqlite3_vfs* g_pBase = nullptr;  // the wrapped default VFS; set once
// Static because SQLite keeps the pointer it is given at registration instead of copying the
// structure.
sqlite3_vfs g_Vfs;

// Our part of an open file; the default VFS's file follows it in the same
// allocation.
struct VfsFile {
    // Must stay the first member: SQLite only knows a sqlite3_file pointer, and Our casts that
    // pointer to the whole VfsFile.
    sqlite3_file Base;
    // Points into the same allocation, so it is never freed on its own; its pMethods is null until
    // the default VFS has opened it.
    sqlite3_file* pReal;
    std::string* pPath;  // null for SQLite's nameless temporary files
    bool bTracked;       // seen by the crash simulator
    bool bCreated;       // this open created the file
    // Set after the first successful directory sync, so later syncs of the file skip that step.
    bool bDirSynced;
};

// Rounds the size up to a multiple of 8 so that the default VFS's file behind it is aligned: 36
// would become (36 + 7) & ~7 = 40.
size_t OurSize()
{
    return (sizeof(VfsFile) + 7) & ~static_cast<size_t>(7);
}

VfsFile* Our(sqlite3_file* pFile) { return reinterpret_cast<VfsFile*>(pFile); }
sqlite3_file* Real(sqlite3_file* pFile) { return Our(pFile)->pReal; }

// The static empty string lets nameless files return a reference too; Fault treats an empty path
// as having no fault.
const std::string& PathOf(VfsFile* pFile)
{
    static const std::string none;
    return pFile->pPath ? *pFile->pPath : none;
}

// An armed fault for this file's path, or 0.
int Fault(LmFileOp op, const std::string& path)
{
    if (!CLmFaultInjector::Armed() || path.empty())
        return 0;
    return CLmFaultInjector::Check(op, path, true);
}

bool EndsWith(const std::string& text, const char* suffix)
{
    size_t length = std::strlen(suffix);
    // The size comparison comes first, as the subtraction would wrap around for a text shorter
    // than the suffix.
    return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

std::string Parent(const std::string& path) { return CLmPath::Parent(path); }

// The bytes at offset through the default VFS's own handle: opening and
// closing another descriptor of a database file would drop the POSIX locks
// SQLite holds on it.
CLmCrashSimulator::ReadFn Reader(sqlite3_file* pReal)
{
    // Captures the raw pointer, so the function may only be called while the file is open. A real
    // read error gives an empty string, a short read one of full length.
    return [pReal](uint64_t offset, uint64_t length) {
        std::string bytes(length, '\0');
        int rc = pReal->pMethods->xRead(pReal, &bytes[0], static_cast<int>(length), static_cast<sqlite3_int64>(offset));
        if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ)
            bytes.clear();
        // A short read fills the rest with zeros; the size check of the
        // caller has already limited the range to the file's end.
        return bytes;
    };
}

// ---------------------------------------------------------------------------
// File methods

int Close(sqlite3_file* pFile)
{
    VfsFile* pOur = Our(pFile);
    // The path is freed whatever xClose returns, since SQLite does not use the file again after
    // closing it.
    int rc = pOur->pReal->pMethods ? pOur->pReal->pMethods->xClose(pOur->pReal) : SQLITE_OK;
    delete pOur->pPath;
    pOur->pPath = nullptr;
    return rc;
}

int Read(sqlite3_file* pFile, void* buffer, int amount, sqlite3_int64 offset)
{
    if (Fault(LMFOP_READ, PathOf(Our(pFile))) != 0)
        return SQLITE_IOERR_READ;
    return Real(pFile)->pMethods->xRead(Real(pFile), buffer, amount, offset);
}

int WriteOnce(sqlite3_file* pFile, const void* buffer, int amount, sqlite3_int64 offset)
{
    VfsFile* pOur = Our(pFile);
    sqlite3_file* pReal = pOur->pReal;
    const std::string& path = PathOf(pOur);
    int limit = amount;
    if (CLmFaultInjector::Armed()) {
        if (int err = Fault(LMFOP_WRITE, path))
            return err == ENOSPC ? SQLITE_FULL : SQLITE_IOERR_WRITE;
        if (Fault(LMFOP_SHORT_WRITE, path) != 0)
            limit = amount / 2;
    }
    int rc = SQLITE_OK;
    auto write = [&](uint64_t* pDone) -> int {
        rc = limit > 0 ? pReal->pMethods->xWrite(pReal, buffer, limit, offset) : SQLITE_OK;
        *pDone = rc == SQLITE_OK ? static_cast<uint64_t>(limit) : 0;
        return rc == SQLITE_OK ? 0 : EIO;
    };
    if (pOur->bTracked && CLmCrashSimulator::Tracking()) {
        struct iovec range = {const_cast<void*>(buffer), static_cast<size_t>(amount)};
        CLmCrashSimulator::TrackWrite(path, static_cast<uint64_t>(offset), &range, 1, write, Reader(pReal));
    } else {
        uint64_t done = 0;
        write(&done);
    }
    if (rc == SQLITE_OK && limit < amount)
        return SQLITE_IOERR_WRITE;  // the short write's first half reached the file
    return rc;
}

int Write(sqlite3_file* pFile, const void* buffer, int amount, sqlite3_int64 offset)
{
    int rc = WriteOnce(pFile, buffer, amount, offset);
    // A full file system: the space held back for the database is given up
    // and the write tried once more, so that the transaction goes through
    // instead of being rolled back. What the first attempt wrote of the
    // range is written again.
    const std::string& path = PathOf(Our(pFile));
    if (rc == SQLITE_FULL && !path.empty() && CLmSpaceReserve::ReleaseFor(path))
        rc = WriteOnce(pFile, buffer, amount, offset);
    return rc;
}

int Truncate(sqlite3_file* pFile, sqlite3_int64 size)
{
    VfsFile* pOur = Our(pFile);
    sqlite3_file* pReal = pOur->pReal;
    if (Fault(LMFOP_TRUNCATE, PathOf(pOur)) != 0)
        return SQLITE_IOERR_TRUNCATE;
    int rc = SQLITE_OK;
    auto truncate = [&]() -> int {
        rc = pReal->pMethods->xTruncate(pReal, size);
        return rc == SQLITE_OK ? 0 : EIO;
    };
    if (pOur->bTracked && CLmCrashSimulator::Tracking())
        CLmCrashSimulator::TrackTruncate(PathOf(pOur), static_cast<uint64_t>(size), truncate, Reader(pReal));
    else
        truncate();
    return rc;
}

int Sync(sqlite3_file* pFile, int flags)
{
    VfsFile* pOur = Our(pFile);
    sqlite3_file* pReal = pOur->pReal;
    const std::string& path = PathOf(pOur);
    if (Fault(LMFOP_FLUSH, path) != 0)
        return SQLITE_IOERR_FSYNC;
    int rc = SQLITE_OK;
    // File content first, directory second: if the content sync fails, the directory is left alone
    // and the error goes back to SQLite.
    auto sync = [&]() -> int {
        rc = pReal->pMethods->xSync(pReal, flags);
        if (rc != SQLITE_OK)
            return EIO;
        if (pOur->bCreated && !pOur->bDirSynced && !path.empty()) {
            // The data is durable; now the name: SQLite syncs the directory
            // of a new write-ahead log or rollback journal, never that of a
            // new database file.
            if (CLmFile::SyncDirectory(Parent(path)).IsError()) {
                // bDirSynced stays false here, so the next sync of this file tries the directory
                // again.
                rc = SQLITE_IOERR_DIR_FSYNC;
                return EIO;
            }
            pOur->bDirSynced = true;
        }
        return 0;
    };
    if (pOur->bTracked && CLmCrashSimulator::Tracking())
        CLmCrashSimulator::TrackSync(path, sync);
    else
        sync();
    return rc;
}

int FileSize(sqlite3_file* pFile, sqlite3_int64* pSize)
{
    return Real(pFile)->pMethods->xFileSize(Real(pFile), pSize);
}

// Locking and the shared-memory calls below go straight to the default VFS's file, which holds the
// lock state; no fault or simulator hook applies to them.
int Lock(sqlite3_file* pFile, int level) { return Real(pFile)->pMethods->xLock(Real(pFile), level); }
int Unlock(sqlite3_file* pFile, int level) { return Real(pFile)->pMethods->xUnlock(Real(pFile), level); }
int CheckReservedLock(sqlite3_file* pFile, int* pResOut)
{
    return Real(pFile)->pMethods->xCheckReservedLock(Real(pFile), pResOut);
}
int FileControl(sqlite3_file* pFile, int op, void* pArg)
{
    return Real(pFile)->pMethods->xFileControl(Real(pFile), op, pArg);
}
int SectorSize(sqlite3_file* pFile) { return Real(pFile)->pMethods->xSectorSize(Real(pFile)); }
int DeviceCharacteristics(sqlite3_file* pFile)
{
    return Real(pFile)->pMethods->xDeviceCharacteristics(Real(pFile));
}
int ShmMap(sqlite3_file* pFile, int region, int size, int extend, void volatile** pp)
{
    return Real(pFile)->pMethods->xShmMap(Real(pFile), region, size, extend, pp);
}
int ShmLock(sqlite3_file* pFile, int offset, int n, int flags)
{
    return Real(pFile)->pMethods->xShmLock(Real(pFile), offset, n, flags);
}
void ShmBarrier(sqlite3_file* pFile) { Real(pFile)->pMethods->xShmBarrier(Real(pFile)); }
int ShmUnmap(sqlite3_file* pFile, int deleteFlag) { return Real(pFile)->pMethods->xShmUnmap(Real(pFile), deleteFlag); }
int Fetch(sqlite3_file* pFile, sqlite3_int64 offset, int amount, void** pp)
{
    return Real(pFile)->pMethods->xFetch(Real(pFile), offset, amount, pp);
}
int Unfetch(sqlite3_file* pFile, sqlite3_int64 offset, void* p)
{
    return Real(pFile)->pMethods->xUnfetch(Real(pFile), offset, p);
}

// One table per version of the wrapped file's methods: SQLite looks at the
// version to know which members it may call.
sqlite3_io_methods MakeMethods(int version)
{
    sqlite3_io_methods methods;
    // Members above the requested version stay null, in keeping with the iVersion set next.
    std::memset(&methods, 0, sizeof(methods));
    methods.iVersion = version;
    methods.xClose = Close;
    methods.xRead = Read;
    methods.xWrite = Write;
    methods.xTruncate = Truncate;
    methods.xSync = Sync;
    methods.xFileSize = FileSize;
    methods.xLock = Lock;
    methods.xUnlock = Unlock;
    methods.xCheckReservedLock = CheckReservedLock;
    methods.xFileControl = FileControl;
    methods.xSectorSize = SectorSize;
    methods.xDeviceCharacteristics = DeviceCharacteristics;
    // The shared-memory methods, which SQLite needs for write-ahead logging.
    if (version >= 2) {
        methods.xShmMap = ShmMap;
        methods.xShmLock = ShmLock;
        methods.xShmBarrier = ShmBarrier;
        methods.xShmUnmap = ShmUnmap;
    }
    // The methods for memory-mapped reads.
    if (version >= 3) {
        methods.xFetch = Fetch;
        methods.xUnfetch = Unfetch;
    }
    return methods;
}

// Indexed by version minus 1. Static, because each open file keeps a pointer to its table.
const sqlite3_io_methods g_Methods[3] = {MakeMethods(1), MakeMethods(2), MakeMethods(3)};

// ---------------------------------------------------------------------------
// VFS methods

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* pFile, int flags, int* pOutFlags)
{
    VfsFile* pOur = Our(pFile);
    pOur->Base.pMethods = nullptr;
    pOur->pReal = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(pFile) + OurSize());
    pOur->pReal->pMethods = nullptr;
    pOur->pPath = nullptr;
    pOur->bTracked = false;
    pOur->bCreated = false;
    pOur->bDirSynced = false;
    std::string path = name ? std::string(name) : std::string();
    if (Fault(LMFOP_OPEN, path) != 0)
        return SQLITE_CANTOPEN;
    struct stat info;
    bool existed = !path.empty() && ::stat(path.c_str(), &info) == 0;
    int rc = SQLITE_OK;
    auto open = [&]() -> int {
        if (!existed && (flags & SQLITE_OPEN_MAIN_DB) && (flags & SQLITE_OPEN_CREATE)) {
            // SQLite would create the database with its own default mode,
            // and its log and index with the database's: the file is made
            // here first with the store's mode for data files, and SQLite
            // opens it as an existing, empty database.
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, LmDataFileMode());
            if (fd >= 0)
                ::close(fd);
        }
        rc = g_pBase->xOpen(g_pBase, name, pOur->pReal, flags, pOutFlags);
        return rc == SQLITE_OK ? 0 : EIO;
    };
    // SQLite rebuilds the shared-memory index from the log when the first
    // connection opens a database; what a power loss leaves in it is moot.
    bool tracked = !path.empty() && !EndsWith(path, "-shm");
    if (tracked && CLmCrashSimulator::Tracking())
        CLmCrashSimulator::TrackOpen(path, false, open);
    else
        open();
    if (rc != SQLITE_OK) {
        if (pOur->pReal->pMethods)
            pOur->pReal->pMethods->xClose(pOur->pReal);
        return rc;
    }
    try {
        pOur->pPath = path.empty() ? nullptr : new std::string(path);
    } catch (const std::bad_alloc&) {
        pOur->pReal->pMethods->xClose(pOur->pReal);
        return SQLITE_NOMEM;
    }
    pOur->bTracked = tracked;
    pOur->bCreated = !existed && (flags & SQLITE_OPEN_CREATE) != 0;
    int version = pOur->pReal->pMethods->iVersion;
    pOur->Base.pMethods = &g_Methods[version >= 3 ? 2 : version <= 1 ? 0 : 1];
    return SQLITE_OK;
}

int Delete(sqlite3_vfs*, const char* name, int syncDir)
{
    std::string path = name ? name : "";
    if (Fault(LMFOP_DELETE, path) != 0)
        return SQLITE_IOERR_DELETE;
    int rc = SQLITE_OK;
    auto remove = [&]() -> int {
        rc = g_pBase->xDelete(g_pBase, name, syncDir);
        // A file that was already missing is reported as ENOENT, apart from real failures; the
        // caller still gets SQLite's own code from rc.
        return rc == SQLITE_OK ? 0 : rc == SQLITE_IOERR_DELETE_NOENT ? ENOENT : EIO;
    };
    if (CLmCrashSimulator::Tracking() && !EndsWith(path, "-shm")) {
        CLmCrashSimulator::TrackDelete(path, syncDir != 0, remove);
        // With syncDir set, the default VFS syncs the directory within the same xDelete call, so
        // the simulator is told of it only after that call succeeded.
        if (rc == SQLITE_OK && syncDir != 0)
            CLmCrashSimulator::OnSyncDirectory(Parent(path));
    } else {
        remove();
    }
    return rc;
}

int Access(sqlite3_vfs*, const char* name, int flags, int* pResOut)
{
    // Here and below the default VFS gets g_pBase instead of our own structure, because its
    // methods may look up their own data through that pointer.
    return g_pBase->xAccess(g_pBase, name, flags, pResOut);
}
int FullPathname(sqlite3_vfs*, const char* name, int size, char* out)
{
    return g_pBase->xFullPathname(g_pBase, name, size, out);
}
void* DlOpen(sqlite3_vfs*, const char* name) { return g_pBase->xDlOpen(g_pBase, name); }
void DlError(sqlite3_vfs*, int size, char* out) { g_pBase->xDlError(g_pBase, size, out); }
void (*DlSym(sqlite3_vfs*, void* handle, const char* symbol))(void)
{
    return g_pBase->xDlSym(g_pBase, handle, symbol);
}
void DlClose(sqlite3_vfs*, void* handle) { g_pBase->xDlClose(g_pBase, handle); }
int Randomness(sqlite3_vfs*, int size, char* out) { return g_pBase->xRandomness(g_pBase, size, out); }
int Sleep(sqlite3_vfs*, int microseconds) { return g_pBase->xSleep(g_pBase, microseconds); }
int CurrentTime(sqlite3_vfs*, double* pTime) { return g_pBase->xCurrentTime(g_pBase, pTime); }
int GetLastError(sqlite3_vfs*, int size, char* out)
{
    // An absent method counts as "no error information", which is 0.
    return g_pBase->xGetLastError ? g_pBase->xGetLastError(g_pBase, size, out) : 0;
}
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* pTime)
{
    // The 64-bit clock exists only from version 2 on. Otherwise the Julian day number is
    // multiplied by the milliseconds in a day: 2440587.5, the Unix epoch, gives 210866760000000.
    if (g_pBase->iVersion >= 2 && g_pBase->xCurrentTimeInt64)
        return g_pBase->xCurrentTimeInt64(g_pBase, pTime);
    double now = 0;
    int rc = g_pBase->xCurrentTime(g_pBase, &now);
    *pTime = static_cast<sqlite3_int64>(now * 86400000.0);
    return rc;
}

}  // namespace

bool RegisterSQLite3Vfs()
{
    static std::once_flag once;
    static bool registered = false;
    // Threads that arrive during the first call wait for it and then see its result. A failed
    // attempt counts as done too, so it is not repeated and later calls return false again.
    std::call_once(once, [] {
        g_pBase = sqlite3_vfs_find(nullptr);
        if (g_pBase == nullptr)
            return;
        std::memset(&g_Vfs, 0, sizeof(g_Vfs));
        // Version 2: the system-call overrides of version 3 stay the
        // default VFS's own business.
        g_Vfs.iVersion = 2;
        // SQLite allocates this many bytes for each file it opens: our part and the default VFS's
        // part behind it.
        g_Vfs.szOsFile = static_cast<int>(OurSize()) + g_pBase->szOsFile;
        g_Vfs.mxPathname = g_pBase->mxPathname;
        g_Vfs.zName = kSQLite3VfsName;
        g_Vfs.xOpen = Open;
        g_Vfs.xDelete = Delete;
        g_Vfs.xAccess = Access;
        g_Vfs.xFullPathname = FullPathname;
        g_Vfs.xDlOpen = DlOpen;
        g_Vfs.xDlError = DlError;
        g_Vfs.xDlSym = DlSym;
        g_Vfs.xDlClose = DlClose;
        g_Vfs.xRandomness = Randomness;
        g_Vfs.xSleep = Sleep;
        g_Vfs.xCurrentTime = CurrentTime;
        g_Vfs.xGetLastError = GetLastError;
        g_Vfs.xCurrentTimeInt64 = CurrentTimeInt64;
        // The 0 keeps the default VFS in place, so only connections that ask for this VFS by name
        // use it.
        registered = sqlite3_vfs_register(&g_Vfs, 0) == SQLITE_OK;
    });
    return registered;
}
