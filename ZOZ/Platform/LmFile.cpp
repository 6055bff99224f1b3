#include "ZOZ/Platform/LmFile.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <map>
#include <ftw.h>
#include <climits>
#include <mutex>
#include <sys/statvfs.h>
#include <unistd.h>

// ---------------------------------------------------------------------------
// Fault injection

namespace {

struct ArmedFault {
    LmFileOp Op;
    int Err;
    uint32_t Skip;       // matching calls still to let through
    uint32_t Remaining;  // failures still to give; 0 = unlimited
    bool Unlimited;
    std::string PathFilter;
};

std::mutex g_FaultMutex;
std::vector<ArmedFault> g_Faults;  // guarded by g_FaultMutex
uint64_t g_Fired[LMFOP_COUNT];     // guarded by g_FaultMutex
uint64_t g_Calls[LMFOP_COUNT];     // guarded by g_FaultMutex

CLmError FileError(int err, const char* operation, const std::string& path)
{
    return TzErrorUtil::ErrorErrno(TzCodeLocation(__FILE__, operation, 0), err, operation, path);
}

}  // namespace

std::atomic<bool> CLmFaultInjector::s_Armed{false};

void CLmFaultInjector::Arm(LmFileOp op, int err, uint32_t occurrence, uint32_t count, const std::string& pathFilter)
{
    std::lock_guard<std::mutex> lock(g_FaultMutex);
    g_Faults.push_back(ArmedFault{op, err, occurrence == 0 ? 0 : occurrence - 1, count, count == 0, pathFilter});
    s_Armed.store(true);
}

void CLmFaultInjector::DisarmAll()
{
    std::lock_guard<std::mutex> lock(g_FaultMutex);
    g_Faults.clear();
    for (int i = 0; i < LMFOP_COUNT; ++i) {
        g_Fired[i] = 0;
        g_Calls[i] = 0;
    }
    s_Armed.store(false);
}

uint64_t CLmFaultInjector::Fired(LmFileOp op)
{
    std::lock_guard<std::mutex> lock(g_FaultMutex);
    return g_Fired[op];
}

uint64_t CLmFaultInjector::Calls(LmFileOp op)
{
    std::lock_guard<std::mutex> lock(g_FaultMutex);
    return g_Calls[op];
}

int CLmFaultInjector::Check(LmFileOp op, const std::string& path)
{
    std::lock_guard<std::mutex> lock(g_FaultMutex);
    ++g_Calls[op];
    for (auto it = g_Faults.begin(); it != g_Faults.end(); ++it) {
        if (it->Op != op || (!it->PathFilter.empty() && path.find(it->PathFilter) == std::string::npos))
            continue;
        if (it->Skip > 0) {
            --it->Skip;
            continue;
        }
        int err = it->Err;
        ++g_Fired[op];
        if (!it->Unlimited && --it->Remaining == 0)
            g_Faults.erase(it);
        return err;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Crash simulation

namespace {
struct DurableState {
    uint64_t Size;
    bool bNameDurable;
};
std::mutex g_CrashMutex;
std::map<std::string, DurableState> g_Durable;  // guarded by g_CrashMutex
}  // namespace

std::atomic<bool> CLmCrashSimulator::s_Tracking{false};

void CLmCrashSimulator::Enable()
{
    std::lock_guard<std::mutex> lock(g_CrashMutex);
    g_Durable.clear();
    s_Tracking.store(true);
}

void CLmCrashSimulator::Disable()
{
    std::lock_guard<std::mutex> lock(g_CrashMutex);
    g_Durable.clear();
    s_Tracking.store(false);
}

void CLmCrashSimulator::SimulateCrash()
{
    std::lock_guard<std::mutex> lock(g_CrashMutex);
    s_Tracking.store(false);
    for (const auto& item : g_Durable) {
        if (!item.second.bNameDurable) {
            ::unlink(item.first.c_str());
            continue;
        }
        struct stat info;
        if (::stat(item.first.c_str(), &info) == 0 && static_cast<uint64_t>(info.st_size) > item.second.Size) {
            if (::truncate(item.first.c_str(), static_cast<off_t>(item.second.Size)) != 0) {
                // The simulation cannot go on meaningfully; the test sees the
                // file unchanged.
            }
        }
    }
    g_Durable.clear();
}

void CLmCrashSimulator::OnOpen(const std::string& path, bool created, uint64_t size)
{
    std::lock_guard<std::mutex> lock(g_CrashMutex);
    if (created)
        g_Durable[path] = DurableState{0, false};
    else
        g_Durable.emplace(path, DurableState{size, true});  // a file that existed before counts as durable
}

void CLmCrashSimulator::OnFlush(const std::string& path, uint64_t size, bool nameDurable)
{
    std::lock_guard<std::mutex> lock(g_CrashMutex);
    DurableState& state = g_Durable.emplace(path, DurableState{0, true}).first->second;
    state.Size = size;
    state.bNameDurable = state.bNameDurable || nameDurable;
}

void CLmCrashSimulator::OnTruncate(const std::string& path, uint64_t length)
{
    std::lock_guard<std::mutex> lock(g_CrashMutex);
    auto it = g_Durable.find(path);
    if (it != g_Durable.end() && it->second.Size > length)
        it->second.Size = length;
}

void CLmCrashSimulator::OnDelete(const std::string& path)
{
    std::lock_guard<std::mutex> lock(g_CrashMutex);
    g_Durable.erase(path);
}

// One predictable branch on the hot path: the injector is consulted only
// while a test has armed it.
#define LM_INJECT(op, path) (CLmFaultInjector::Armed() ? CLmFaultInjector::Check((op), (path)) : 0)

// ---------------------------------------------------------------------------
// CLmFile

const int CLmFile::OPEN_READ_WRITE = O_RDWR;
const int CLmFile::OPEN_CREATE = O_CREAT;
const int CLmFile::OPEN_TRUNCATE = O_TRUNC;

CLmFile::~CLmFile()
{
    if (m_Fd >= 0)
        ::close(m_Fd);
}

CLmError CLmFile::Open(const CLmString& path, int flags, int mode)
{
    if (m_Fd >= 0)
        return FileError(EBUSY, "open", path);
    if (int err = LM_INJECT(LMFOP_OPEN, path))
        return FileError(err, "open", path);
    bool created = false;
    int fd = -1;
    if (flags & O_CREAT) {
        // Find out whether this call creates the file: only then does its
        // directory entry need a sync.
        fd = ::open(path.c_str(), (flags | O_EXCL | O_CLOEXEC) & ~O_TRUNC, mode);
        if (fd >= 0) {
            created = true;
        } else if (errno != EEXIST || (flags & O_EXCL)) {
            return FileError(errno, "open", path);
        }
    }
    if (fd < 0) {
        fd = ::open(path.c_str(), (flags & ~O_CREAT) | O_CLOEXEC, mode);
        if (fd < 0)
            return FileError(errno, "open", path);
    }
    m_Fd = fd;
    m_Path = path;
    m_bCreated = created;
    m_bDirSynced = false;
    if (CLmCrashSimulator::Tracking()) {
        struct stat info;
        uint64_t size = ::fstat(fd, &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
        CLmCrashSimulator::OnOpen(path, created, size);
    }
    return CLmError::Success();
}

CLmError CLmFile::Read(void* buffer, uint32_t length, uint32_t* done)
{
    if (done)
        *done = 0;
    if (int err = LM_INJECT(LMFOP_READ, m_Path))
        return FileError(err, "read", m_Path);
    uint32_t total = 0;
    while (total < length) {
        ssize_t n = ::read(m_Fd, static_cast<char*>(buffer) + total, length - total);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return FileError(errno, "read", m_Path);
        }
        if (n == 0)
            break;
        total += static_cast<uint32_t>(n);
    }
    if (done)
        *done = total;
    return CLmError::Success();
}

CLmError CLmFile::ReadAt(uint64_t offset, void* buffer, uint32_t length, uint32_t* done)
{
    if (done)
        *done = 0;
    if (int err = LM_INJECT(LMFOP_READ, m_Path))
        return FileError(err, "read", m_Path);
    uint32_t total = 0;
    while (total < length) {
        ssize_t n = ::pread(m_Fd, static_cast<char*>(buffer) + total, length - total, offset + total);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return FileError(errno, "read", m_Path);
        }
        if (n == 0)
            break;
        total += static_cast<uint32_t>(n);
    }
    if (done)
        *done = total;
    return CLmError::Success();
}

CLmError CLmFile::ReadVAt(uint64_t offset, const struct iovec* ranges, uint32_t count, uint64_t* done)
{
    if (done)
        *done = 0;
    if (int err = LM_INJECT(LMFOP_READ, m_Path))
        return FileError(err, "read", m_Path);
    // Copy of the range list that the loop below can advance after a
    // partial read.
    struct iovec local[16];
    std::vector<struct iovec> heap;
    struct iovec* pending = local;
    if (count > sizeof(local) / sizeof(local[0])) {
        heap.assign(ranges, ranges + count);
        pending = heap.data();
    } else {
        for (uint32_t i = 0; i < count; ++i)
            local[i] = ranges[i];
    }
    uint32_t first = 0;
    uint64_t total = 0;
    while (first < count) {
        int batch = static_cast<int>(std::min<uint32_t>(count - first, IOV_MAX));
        ssize_t n = ::preadv(m_Fd, pending + first, batch, static_cast<off_t>(offset + total));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (done)
                *done = total;
            return FileError(errno, "read", m_Path);
        }
        if (n == 0)
            break;  // the end of the file
        total += static_cast<uint64_t>(n);
        size_t advanced = static_cast<size_t>(n);
        while (first < count && advanced >= pending[first].iov_len) {
            advanced -= pending[first].iov_len;
            ++first;
        }
        if (first < count && advanced > 0) {
            pending[first].iov_base = static_cast<char*>(pending[first].iov_base) + advanced;
            pending[first].iov_len -= advanced;
        }
    }
    if (done)
        *done = total;
    return CLmError::Success();
}

CLmError CLmFile::Write(const void* buffer, uint32_t length, uint32_t* done)
{
    if (done)
        *done = 0;
    uint32_t limit = length;
    if (CLmFaultInjector::Armed()) {
        if (int err = CLmFaultInjector::Check(LMFOP_WRITE, m_Path))
            return FileError(err, "write", m_Path);
        if (CLmFaultInjector::Check(LMFOP_SHORT_WRITE, m_Path))
            limit = length / 2;
    }
    uint32_t total = 0;
    while (total < limit) {
        ssize_t n = ::write(m_Fd, static_cast<const char*>(buffer) + total, limit - total);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (done)
                *done = total;
            return FileError(errno, "write", m_Path);
        }
        total += static_cast<uint32_t>(n);
    }
    if (done)
        *done = total;
    return CLmError::Success();
}

CLmError CLmFile::WriteAt(uint64_t offset, const void* buffer, uint32_t length, uint32_t* done)
{
    struct iovec range;
    range.iov_base = const_cast<void*>(buffer);
    range.iov_len = length;
    uint64_t total = 0;
    CLmError error = WriteVAt(offset, &range, 1, &total);
    if (done)
        *done = static_cast<uint32_t>(total);
    return error;
}

CLmError CLmFile::WriteVAt(uint64_t offset, const struct iovec* ranges, uint32_t count, uint64_t* done)
{
    if (done)
        *done = 0;
    uint64_t want = 0;
    for (uint32_t i = 0; i < count; ++i)
        want += ranges[i].iov_len;
    uint64_t limit = want;
    if (CLmFaultInjector::Armed()) {
        if (int err = CLmFaultInjector::Check(LMFOP_WRITE, m_Path))
            return FileError(err, "write", m_Path);
        if (CLmFaultInjector::Check(LMFOP_SHORT_WRITE, m_Path))
            limit = want / 2;
    }
    // Copy of the range list that the loop below can advance after a
    // partial write.
    std::vector<struct iovec> pending(ranges, ranges + count);
    size_t first = 0;
    uint64_t total = 0;
    while (total < limit && first < pending.size()) {
        // Cut the list at the limit (only a short-write fault sets one below want).
        std::vector<struct iovec> batch;
        uint64_t room = limit - total;
        for (size_t i = first; i < pending.size() && room > 0 && batch.size() < IOV_MAX; ++i) {
            struct iovec piece = pending[i];
            if (piece.iov_len > room)
                piece.iov_len = room;
            room -= piece.iov_len;
            batch.push_back(piece);
        }
        ssize_t n = ::pwritev(m_Fd, batch.data(), static_cast<int>(batch.size()), static_cast<off_t>(offset + total));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (done)
                *done = total;
            return FileError(errno, "write", m_Path);
        }
        total += static_cast<uint64_t>(n);
        size_t advanced = static_cast<size_t>(n);
        while (first < pending.size() && advanced >= pending[first].iov_len) {
            advanced -= pending[first].iov_len;
            ++first;
        }
        if (first < pending.size() && advanced > 0) {
            pending[first].iov_base = static_cast<char*>(pending[first].iov_base) + advanced;
            pending[first].iov_len -= advanced;
        }
    }
    if (done)
        *done = total;
    return CLmError::Success();
}

CLmError CLmFile::Seek(int64_t offset, int whence, int64_t* newPosition)
{
    if (int err = LM_INJECT(LMFOP_SEEK, m_Path))
        return FileError(err, "seek", m_Path);
    off_t position = ::lseek(m_Fd, static_cast<off_t>(offset), whence);
    if (position < 0)
        return FileError(errno, "seek", m_Path);
    if (newPosition)
        *newPosition = position;
    return CLmError::Success();
}

CLmError CLmFile::Truncate(uint64_t length)
{
    if (int err = LM_INJECT(LMFOP_TRUNCATE, m_Path))
        return FileError(err, "truncate", m_Path);
    if (::ftruncate(m_Fd, static_cast<off_t>(length)) != 0)
        return FileError(errno, "truncate", m_Path);
    if (CLmCrashSimulator::Tracking())
        CLmCrashSimulator::OnTruncate(m_Path, length);
    return CLmError::Success();
}

CLmError CLmFile::StartWriteback(uint64_t offset, uint64_t length)
{
    if (m_Fd < 0)
        return FileError(EBADF, "sync_file_range", m_Path);
    if (::sync_file_range(m_Fd, static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE) != 0)
        return FileError(errno, "sync_file_range", m_Path);
    return CLmError::Success();
}

CLmError CLmFile::Flush()
{
    if (int err = LM_INJECT(LMFOP_FLUSH, m_Path))
        return FileError(err, "flush", m_Path);
    if (::fdatasync(m_Fd) != 0)
        return FileError(errno, "flush", m_Path);
    if (m_bCreated && !m_bDirSynced) {
        // The file's data is durable; now make its name durable too, so that
        // a file this process created survives a power loss.
        CLmError error = SyncDirectory(CLmPath::Parent(m_Path));
        if (error.IsError())
            return error;
        m_bDirSynced = true;
    }
    if (CLmCrashSimulator::Tracking()) {
        struct stat info;
        if (::fstat(m_Fd, &info) == 0)
            CLmCrashSimulator::OnFlush(m_Path, static_cast<uint64_t>(info.st_size), !m_bCreated || m_bDirSynced);
    }
    return CLmError::Success();
}

CLmError CLmFile::Close()
{
    if (m_Fd < 0)
        return CLmError::Success();
    int err = LM_INJECT(LMFOP_CLOSE, m_Path);
    int rc = ::close(m_Fd);
    m_Fd = -1;
    if (err)
        return FileError(err, "close", m_Path);
    if (rc != 0 && errno != EINTR)
        return FileError(errno, "close", m_Path);
    return CLmError::Success();
}

CLmError CLmFile::Stat(const CLmString& path, struct stat& info)
{
    if (int err = LM_INJECT(LMFOP_STAT, path))
        return FileError(err, "stat", path);
    if (::stat(path.c_str(), &info) != 0)
        return FileError(errno, "stat", path);
    return CLmError::Success();
}

CLmError CLmFile::Delete(const CLmString& path, bool ignoreMissing)
{
    if (int err = LM_INJECT(LMFOP_DELETE, path))
        return FileError(err, "delete", path);
    if (::unlink(path.c_str()) != 0) {
        if (errno == ENOENT && ignoreMissing)
            return CLmError::Success();
        return FileError(errno, "delete", path);
    }
    // The removal is durable once the directory is synced.
    CLmError synced = SyncDirectory(CLmPath::Parent(path));
    if (!synced.IsError() && CLmCrashSimulator::Tracking())
        CLmCrashSimulator::OnDelete(path);
    return synced;
}

CLmError CLmFile::SyncDirectory(const CLmString& directory)
{
    int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return FileError(errno, "open directory", directory);
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    if (rc != 0)
        return FileError(err, "sync directory", directory);
    return CLmError::Success();
}

// ---------------------------------------------------------------------------
// CLmDirectory

namespace {
std::mutex g_SpaceHookMutex;
CLmDirectory::SpaceUsageHook g_SpaceHook;  // guarded by g_SpaceHookMutex
}  // namespace

CLmDirectory::~CLmDirectory()
{
    Close();
}

CLmError CLmDirectory::Create(const CLmString& path, bool parents)
{
    if (path.empty())
        return FileError(EINVAL, "create directory", path);
    if (parents) {
        for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            std::string prefix = path.substr(0, slash);
            if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST)
                return FileError(errno, "create directory", prefix);
        }
    }
    if (::mkdir(path.c_str(), 0777) != 0) {
        int err = errno;
        struct stat info;
        if (err == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            return CLmError::Success();
        return FileError(err, "create directory", path);
    }
    // Make the new directory's name durable in its parent.
    CLmFile::SyncDirectory(CLmPath::Parent(path));  // best effort: the directory exists either way
    return CLmError::Success();
}

namespace {
int RemoveEntry(const char* path, const struct stat*, int type, struct FTW*)
{
    int rc = (type == FTW_DP) ? ::rmdir(path) : ::unlink(path);
    return rc == 0 ? 0 : errno;
}
}  // namespace

CLmError CLmDirectory::Remove(const CLmString& path, bool recursive, bool ignoreMissing)
{
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT && ignoreMissing)
            return CLmError::Success();
        return FileError(errno, "remove directory", path);
    }
    if (recursive) {
        int rc = ::nftw(path.c_str(), &RemoveEntry, 32, FTW_DEPTH | FTW_PHYS);
        if (rc != 0)
            return FileError(rc > 0 ? rc : errno, "remove directory", path);
    } else if (::rmdir(path.c_str()) != 0) {
        return FileError(errno, "remove directory", path);
    }
    CLmFile::SyncDirectory(CLmPath::Parent(path));  // best effort: the directory is gone either way
    return CLmError::Success();
}

void CLmDirectory::SetSpaceUsageHook(SpaceUsageHook hook)
{
    std::lock_guard<std::mutex> lock(g_SpaceHookMutex);
    g_SpaceHook = std::move(hook);
}

CLmError CLmDirectory::GetSpaceUsage(const CLmString& path, uint64_t* total, uint64_t* free)
{
    {
        std::lock_guard<std::mutex> lock(g_SpaceHookMutex);
        if (g_SpaceHook)
            return g_SpaceHook(path, total, free);
    }
    struct statvfs info;
    if (::statvfs(path.c_str(), &info) != 0)
        return FileError(errno, "space query", path);
    if (total)
        *total = static_cast<uint64_t>(info.f_blocks) * info.f_frsize;
    if (free)
        *free = static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
    return CLmError::Success();
}

CLmError CLmDirectory::Open(const CLmString& dir, const CLmString& pattern, bool includeDirectories)
{
    Close();
    DIR* handle = ::opendir(dir.c_str());
    if (!handle)
        return FileError(errno, "open directory", dir);
    m_pDir = handle;
    m_Dir = dir;
    m_Pattern = pattern;
    m_bIncludeDirectories = includeDirectories;
    return CLmError::Success();
}

CLmError CLmDirectory::GetEntry(CLmString* entry, bool* end)
{
    *end = true;
    if (!m_pDir)
        return FileError(EBADF, "read directory", m_Dir);
    for (;;) {
        errno = 0;
        struct dirent* item = ::readdir(static_cast<DIR*>(m_pDir));
        if (!item) {
            if (errno != 0)
                return FileError(errno, "read directory", m_Dir);
            return CLmError::Success();
        }
        const char* name = item->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
            continue;
        if (!m_bIncludeDirectories) {
            bool isDir = item->d_type == DT_DIR;
            if (item->d_type == DT_UNKNOWN) {
                struct stat info;
                isDir = ::stat(CLmPath::Append(m_Dir, name).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
            }
            if (isDir)
                continue;
        }
        if (!m_Pattern.empty() && ::fnmatch(m_Pattern.c_str(), name, 0) != 0)
            continue;
        *entry = name;
        *end = false;
        return CLmError::Success();
    }
}

void CLmDirectory::Close()
{
    if (m_pDir) {
        ::closedir(static_cast<DIR*>(m_pDir));
        m_pDir = nullptr;
    }
}

// ---------------------------------------------------------------------------
// CLmPath

CLmString CLmPath::Append(const CLmString& dir, const CLmString& name)
{
    if (dir.empty())
        return name;
    size_t end = dir.size();
    while (end > 1 && dir[end - 1] == '/')
        --end;
    size_t start = 0;
    while (start < name.size() && name[start] == '/')
        ++start;
    std::string joined = dir.substr(0, end);
    if (joined != "/")
        joined += '/';
    return joined + name.substr(start);
}

bool CLmPath::Exists(const CLmString& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

CLmError CLmPath::Exists(const CLmString& path, bool* exists)
{
    struct stat info;
    if (::stat(path.c_str(), &info) == 0) {
        *exists = true;
        return CLmError::Success();
    }
    if (errno == ENOENT || errno == ENOTDIR) {
        *exists = false;
        return CLmError::Success();
    }
    *exists = false;
    return FileError(errno, "stat", path);
}

CLmString CLmPath::Parent(const CLmString& path)
{
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/')
        --end;
    size_t slash = path.rfind('/', end - 1);
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}
