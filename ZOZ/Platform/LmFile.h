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
    static void Arm(LmFileOp op, int err, uint32_t occurrence = 1, uint32_t count = 1,
                    const std::string& pathFilter = std::string());
    // Removes every armed fault and zeroes the counts.
    static void DisarmAll();
    // How many faults of `op` fired since the last DisarmAll.
    static uint64_t Fired(LmFileOp op);
    // How many calls of `op` were seen while any fault was armed.
    static uint64_t Calls(LmFileOp op);

    static bool Armed() { return s_Armed.load(std::memory_order_relaxed); }
    // The errno the operation must fail with, or 0.
    static int Check(LmFileOp op, const std::string& path);

private:
    static std::atomic<bool> s_Armed;
};

// Test-only crash simulation for files written through CLmFile. While
// enabled it remembers, per path, what was last made durable: the size at the
// last Flush, and whether the file's name reached its directory (a created
// file's first Flush syncs the directory). SimulateCrash then cuts every such
// file back to its durable size and removes files whose name never became
// durable, as a power loss would.
class CLmCrashSimulator {
public:
    static void Enable();
    // Applies the simulated power loss and stops tracking.
    static void SimulateCrash();
    // Stops tracking without touching any file.
    static void Disable();
    static bool Tracking() { return s_Tracking.load(std::memory_order_relaxed); }

    // Hooks called by CLmFile while tracking.
    static void OnOpen(const std::string& path, bool created, uint64_t size);
    static void OnFlush(const std::string& path, uint64_t size, bool nameDurable);
    static void OnTruncate(const std::string& path, uint64_t length);
    static void OnDelete(const std::string& path);

private:
    static std::atomic<bool> s_Tracking;
};

// An open file. Every failure comes back as a platform error whose code is
// -errno and whose text names the operation and the path.
class CLmFile {
public:
    CLmFile() = default;
    ~CLmFile();
    CLmFile(const CLmFile&) = delete;
    CLmFile& operator=(const CLmFile&) = delete;

    // The open(2) flags for callers that do not include the system headers.
    static const int OPEN_READ_WRITE;  // O_RDWR
    static const int OPEN_CREATE;      // O_CREAT
    static const int OPEN_TRUNCATE;    // O_TRUNC

    // open(2) flags and permission bits. A file this call creates is
    // remembered so that its first Flush also makes its directory entry
    // durable.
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
