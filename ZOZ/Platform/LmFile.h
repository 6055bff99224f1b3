// Files, directories and paths of the utility platform layer, and the test
// hook that makes a chosen file operation fail.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <vector>

#include "ZOZ/Platform/LmError.h"

typedef std::string CLmString;

// Operations that the fault injector can make fail.
enum LmFileOp {
    LMFOP_OPEN = 0,
    LMFOP_WRITE,        // fails with the errno, nothing written
    LMFOP_SHORT_WRITE,  // writes the first half of the bytes and reports that count without an error
    LMFOP_READ,
    LMFOP_SEEK,
    LMFOP_TRUNCATE,
    LMFOP_FLUSH,
    LMFOP_CLOSE,        // the descriptor is closed all the same, as close(2) does
    LMFOP_DELETE,
    LMFOP_STAT,
    LMFOP_COUNT
};

// Test-only failure injection for the file layer. A disarmed injector costs
// one relaxed atomic load per file operation.
class CLmFaultInjector {
public:
    // From now on, the `occurrence`-th call (1 = the next) of `op` on a path
    // containing `pathFilter` (empty: any path) fails with `err`, and so do
    // the `count` - 1 matching calls after it (count 0: every one after it).
    // With `databaseFiles` the fault applies to the metadata database's
    // files (written by SQLite through the access layer's VFS) instead of
    // the files of CLmFile.
    static void Arm(LmFileOp op, int err, uint32_t occurrence = 1, uint32_t count = 1,
                    const std::string& pathFilter = std::string(), bool databaseFiles = false);
    // Removes every armed fault and zeroes the counts.
    static void DisarmAll();
    // How many faults of `op` fired since the last DisarmAll.
    static uint64_t Fired(LmFileOp op);
    // How many calls of `op` were seen while any fault was armed.
    static uint64_t Calls(LmFileOp op);

    static bool Armed() { return s_Armed.load(std::memory_order_relaxed); }
    // The errno the operation must fail with, or 0. `databaseFile`: the
    // caller is the database's VFS (only faults armed for database files
    // apply, and Calls does not count it).
    static int Check(LmFileOp op, const std::string& path, bool databaseFile = false);

private:
    static std::atomic<bool> s_Armed;
};

// Test-only power-loss simulation for every file the store writes: the
// files written through CLmFile and the metadata database's files, which
// SQLite writes through the project's VFS (SQLite3Vfs.h). While enabled it
// keeps, per path, every change since the file's last sync (each write with
// the bytes it replaced, each truncation with the bytes it cut off), whether
// the file's name is durable in its directory (a created file's name is once
// its directory was synced), and files removed without a directory sync.
// A simulated power loss then undoes what the device may have lost:
//   - strict (seed 0): every change since the last sync of its file is
//     lost, names never synced vanish, removals never synced are undone;
//   - seeded: each 512-byte sector of each unsynced write survives or not at
//     random (dropped, reordered and torn writes alike), each unsynced
//     truncation and name change happens or not at random.
// The -shm file of a database is not tracked: SQLite rebuilds it from the
// write-ahead log when the first connection opens the database.
class CLmCrashSimulator {
public:
    static void Enable();
    // Applies a strict simulated power loss and stops tracking; the process
    // goes on (a test reopening the files in the same process).
    static void SimulateCrash();
    // The same with the seeded outcome (0: strict).
    static void SimulateCrash(uint64_t seed);
    // Stops tracking without touching any file.
    static void Disable();
    static bool Tracking() { return s_Tracking.load(std::memory_order_relaxed); }

    // The seed PowerCut uses (0, the default: strict).
    static void SetSeed(uint64_t seed);
    // A power loss that ends the process: applies the loss with the seed of
    // SetSeed and keeps the simulator's lock for good, so that no other thread
    // of the process changes a tracked file afterwards. The caller ends the
    // process right after it (a crash point's before-exit function).
    static void PowerCut();

    // Hooks of the file layers while tracking. Each runs the operation `op`
    // (which returns 0 or an errno) under the simulator's lock and records
    // what it changed when it succeeds; the return value is op's.
    // Reads the bytes a change is about to replace. The default opens the
    // path; a caller whose file carries POSIX locks passes its own handle's
    // read instead, since closing another descriptor of the file would drop
    // them.
    typedef std::function<std::string(uint64_t offset, uint64_t length)> ReadFn;
    // `truncate`: the open cuts an existing file to size 0 (O_TRUNC).
    static int TrackOpen(const std::string& path, bool truncate, const std::function<int()>& op);
    // op sets *pDone to the bytes it wrote, also when it fails partway.
    static int TrackWrite(const std::string& path, uint64_t offset, const struct iovec* ranges, uint32_t count,
                          const std::function<int(uint64_t* pDone)>& op, const ReadFn& readOld = ReadFn());
    static int TrackTruncate(const std::string& path, uint64_t length, const std::function<int()>& op,
                             const ReadFn& readOld = ReadFn());
    // A sync of the file's data: everything written before it became durable.
    // (A name becomes durable with its directory: OnSyncDirectory.)
    static int TrackSync(const std::string& path, const std::function<int()>& op);
    // A removal; `durable`: its directory was synced after it.
    static int TrackDelete(const std::string& path, bool durable, const std::function<int()>& op);
    // The directory's entries are durable: names created and removed in it.
    static void OnSyncDirectory(const std::string& directory);

private:
    static std::atomic<bool> s_Tracking;
};

// An open file. Every failure comes back as a platform error whose code is
// -errno and whose text names the operation and the path.
// The permission bits of the files the store creates: journal files, the
// metadata database with its write-ahead log and shared-memory index, the
// lock and space-reserve files. They hold customers' disk data: read and
// write for the owner, read for the group, nothing for others (0640), and
// never an execute bit. Setting "RpStoreFileMode" (section "ZOZ") replaces
// it: hexadecimal (0x180 for 0600) or decimal; only the read and write bits
// count, and a value beyond 0777 (a decimal number such as 640 written for
// an octal one) is refused with a log line and the default kept. The
// process's umask applies on top.
unsigned LmDataFileMode();

class CLmFile {
public:
    CLmFile() = default;
    ~CLmFile();
    CLmFile(const CLmFile&) = delete;
    CLmFile& operator=(const CLmFile&) = delete;

    // The open(2) flags for callers that do not include the system headers.
    static const int OPEN_READ_ONLY;   // O_RDONLY
    static const int OPEN_READ_WRITE;  // O_RDWR
    static const int OPEN_CREATE;      // O_CREAT
    static const int OPEN_TRUNCATE;    // O_TRUNC

    // open(2) flags and permission bits. A file this call creates is
    // remembered so that its first Flush also makes its directory entry
    // durable. Only regular files open: anything else under the name (a
    // FIFO, a device, a directory) fails at once with EINVAL, as "open (not
    // a regular file)", instead of blocking the open or the reads after it.
    CLmError Open(const CLmString& path, int flags, int mode = 0777);
    // Reads and writes at the file pointer; *done is the byte count.
    CLmError Read(void* buffer, uint32_t length, uint32_t* done);
    CLmError Write(const void* buffer, uint32_t length, uint32_t* done);
    // Positional forms that leave the file pointer alone.
    CLmError ReadAt(uint64_t offset, void* buffer, uint32_t length, uint32_t* done);
    // Reads into the ranges back to back from offset with as few system
    // calls as possible; *done is the total count (short only at the end of
    // the file).
    CLmError ReadVAt(uint64_t offset, const struct iovec* ranges, uint32_t count, uint64_t* done);
    CLmError WriteAt(uint64_t offset, const void* buffer, uint32_t length, uint32_t* done);
    // Writes the ranges back to back from offset with as few system calls as
    // possible; *done is the total count.
    CLmError WriteVAt(uint64_t offset, const struct iovec* ranges, uint32_t count, uint64_t* done);
    CLmError Seek(int64_t offset, int whence, int64_t* newPosition);
    CLmError Truncate(uint64_t length);
    // Starts writing the range's dirty pages to the device and returns
    // without waiting (sync_file_range). Makes nothing durable: only Flush
    // does.
    CLmError StartWriteback(uint64_t offset, uint64_t length);
    // Makes written data durable (fdatasync); the first flush of a file this
    // object created also syncs the directory that holds it.
    CLmError Flush();
    CLmError Close();
    bool IsOpen() const { return m_Fd >= 0; }
    const CLmString& GetPath() const { return m_Path; }

    static CLmError Stat(const CLmString& path, struct stat& info);
    // Removes the file and syncs its directory so that the removal is durable.
    static CLmError Delete(const CLmString& path, bool ignoreMissing = false);
    // Makes the directory's entries durable.
    static CLmError SyncDirectory(const CLmString& directory);

private:
    int m_Fd = -1;
    CLmString m_Path;
    bool m_bCreated = false;
    bool m_bDirSynced = false;
};

// An exclusive lock on a lock file that the kernel releases when the process
// ends however it ends (flock on an open file description: a second lock on
// the same file, from this process or another, is refused). The holder
// writes its process id into the file so that a refused caller can name it.
class CLmFileLock {
public:
    CLmFileLock() = default;
    ~CLmFileLock() { Unlock(); }
    CLmFileLock(const CLmFileLock&) = delete;
    CLmFileLock& operator=(const CLmFileLock&) = delete;

    // Opens (creating when missing) and locks the file without waiting. A
    // lock held elsewhere fails with EWOULDBLOCK and *pBusy true, and
    // *pHolderPid set to the holder's process id (0 when it cannot be read).
    // Success when this object already holds a lock on that path.
    CLmError TryLock(const CLmString& path, bool* pBusy, int64_t* pHolderPid);
    // Releases the lock and closes the file; with `remove`, the file is
    // removed first (while still held, so that no one locks it meanwhile).
    void Unlock(bool remove = false);
    bool IsLocked() const { return m_Fd >= 0; }
    const CLmString& GetPath() const { return m_Path; }

private:
    int m_Fd = -1;
    CLmString m_Path;
};

// Space held back on a file system for the metadata database: a file of
// preallocated blocks. When a database write meets a full file system, the
// database's VFS asks for room (ReleaseFor): one reserve on that file system
// is removed, which gives its blocks back, and the write is tried again. A
// full disk then still lets the database record what frees space (the
// deletion of old RPs) and what undoes a failed operation. The holder makes
// its reserve again once space is back (Make). Reserves are known
// process-wide while made; every call takes one process-wide lock. The file
// is written with plain system calls, outside the fault injector and the
// crash simulator: its bytes mean nothing.
class CLmSpaceReserve {
public:
    CLmSpaceReserve() = default;
    // Forgets the reserve; its file stays for the next holder.
    ~CLmSpaceReserve();
    CLmSpaceReserve(const CLmSpaceReserve&) = delete;
    CLmSpaceReserve& operator=(const CLmSpaceReserve&) = delete;

    // Makes the file at path with `bytes` allocated (an existing file keeps
    // what it has and gets the rest), and holds it. On failure (ENOSPC when
    // the file system has no room for it) the file is removed again and
    // nothing is held.
    CLmError Make(const CLmString& path, uint64_t bytes);
    // True while the file is held (made and not released).
    bool IsHeld() const;
    // Removes the file and holds nothing.
    CLmError Release();
    // Holds nothing and leaves the file in place (its holder closes).
    void Forget();

    // For a write to `path` that met a full file system: removes one held
    // reserve on the same file system (one in the same directory first).
    // True when one was removed, so that the write may be tried again.
    static bool ReleaseFor(const CLmString& path);
    // How many reserves ReleaseFor removed in this process.
    static uint64_t Releases();

private:
    CLmString m_Path;
    uint64_t m_Device = 0;
    bool m_bHeld = false;  // guarded by the process-wide reserve lock
};

// Directory listing by pattern, creation, recursive removal, space queries.
class CLmDirectory {
public:
    CLmDirectory() = default;
    ~CLmDirectory();
    CLmDirectory(const CLmDirectory&) = delete;
    CLmDirectory& operator=(const CLmDirectory&) = delete;

    // Creates the directory (and its parents when asked); an existing
    // directory is fine.
    static CLmError Create(const CLmString& path, bool parents);
    // Removes the directory with all its contents when recursive.
    static CLmError Remove(const CLmString& path, bool recursive, bool ignoreMissing = false);
    // Total and free bytes of the file system holding the path. A test may
    // replace the query with SetSpaceUsageHook.
    static CLmError GetSpaceUsage(const CLmString& path, uint64_t* total, uint64_t* free);
    typedef std::function<CLmError(const CLmString& path, uint64_t* total, uint64_t* free)> SpaceUsageHook;
    static void SetSpaceUsageHook(SpaceUsageHook hook);

    // Lists the names in dir matching the shell pattern (for example
    // "Journal.*"); "." and ".." are never listed.
    CLmError Open(const CLmString& dir, const CLmString& pattern, bool includeDirectories = false);
    // The next matching name in *entry, or *end true when there is none.
    CLmError GetEntry(CLmString* entry, bool* end);
    void Close();

private:
    void* m_pDir = nullptr;
    CLmString m_Dir;
    CLmString m_Pattern;
    bool m_bIncludeDirectories = false;
};

class CLmPath {
public:
    // Joins with exactly one separator.
    static CLmString Append(const CLmString& dir, const CLmString& name);
    static bool Exists(const CLmString& path);
    static CLmError Exists(const CLmString& path, bool* exists);
    // The directory part of a path ("." when it has none).
    static CLmString Parent(const CLmString& path);
};
