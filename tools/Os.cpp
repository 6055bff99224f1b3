/*
 * Wraps Linux system calls for the tool's files, locks, terminals, environment and child process,
 * turning most failures into false or a state plus a printable message. CAtomicOutputFile goes
 * through Create, WriteAt and Commit, and shares one global path buffer and flag with a signal
 * handler that removes the unfinished file. CSequentialOutput is opened once, takes writes at
 * growing offsets through one running position, and ends with Finish. CChildProcess forks with two
 * pipes: Send feeds Receive, Release wakes WaitForParent, and Kill or Wait reaps the child.
 */
#include "tools/Os.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace rpstool {

namespace fs = std::filesystem;

namespace {

// The error number is a parameter, not read from errno here, so that a caller can save it before a
// cleanup call such as close changes it. Gives, for example, "cannot open /a: No such file or
// directory".
std::string SystemMessage(const char* operation, const std::string& path, int err)
{
    return std::string(operation) + " " + path + ": " + std::strerror(err);
}

// The temporary file of the output being written, removed when an
// interrupt or a termination request ends the process: a signal handler may
// only look at plain memory, so the path lives in a fixed buffer.
char g_TempPath[4096];
// Of type sig_atomic_t so that the handler sees it either set or clear; it is set only while
// g_TempPath holds a whole path.
volatile sig_atomic_t g_bTempPathSet = 0;

// Uses only calls that are allowed inside a signal handler. The signal is blocked while its own
// handler runs, so the raised one is delivered on return, by then with the default action.
void RemoveTempOnSignal(int signal)
{
    if (g_bTempPathSet)
        ::unlink(g_TempPath);
    // Ends the process as the signal would have.
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

// Arms the handler for this path, replacing one armed before. The handlers are installed at the
// first call and stay; afterwards only the flag decides whether there is something to remove.
void WatchTempPath(const std::string& path)
{
    static bool s_bInstalled = false;
    if (!s_bInstalled) {
        struct sigaction action;
        std::memset(&action, 0, sizeof(action));
        action.sa_handler = RemoveTempOnSignal;
        sigemptyset(&action.sa_mask);
        for (int signal : {SIGINT, SIGTERM, SIGHUP})
            ::sigaction(signal, &action, nullptr);
        s_bInstalled = true;
    }
    // Cleared before the copy, so that a signal arriving halfway through it cannot unlink a
    // half-written path.
    g_bTempPathSet = 0;
    // The terminating zero needs a byte too: a path of 4095 characters fits, one of 4096 does not
    // and is left without removal on a signal.
    if (path.size() < sizeof(g_TempPath)) {
        std::memcpy(g_TempPath, path.c_str(), path.size() + 1);
        g_bTempPathSet = 1;
    }
}

void ForgetTempPath()
{
    g_bTempPathSet = 0;
}

// Resets the descriptor to -1, which makes a second call harmless and keeps a number since reused
// for another file from being closed.
void CloseFd(int* pFd)
{
    if (*pFd >= 0) {
        ::close(*pFd);
        *pFd = -1;
    }
}

}  // namespace

bool StatPath(const std::string& path, SFileInfo* pInfo, std::string* pError)
{
    *pInfo = SFileInfo();
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        // ENOTDIR arises when a leading part of the path is a plain file, as in "file/x"; such a
        // path names nothing, so it counts as missing. So does a symbolic link whose target is
        // gone.
        if (errno == ENOENT || errno == ENOTDIR)
            return true;
        *pError = SystemMessage("cannot examine", path, errno);
        return false;
    }
    pInfo->Exists = true;
    pInfo->IsRegular = S_ISREG(st.st_mode);
    pInfo->IsBlockDevice = S_ISBLK(st.st_mode);
    pInfo->IsDirectory = S_ISDIR(st.st_mode);
    // Holds for regular files; for a block device it is replaced below by the offset of the
    // device's end.
    pInfo->Size = static_cast<uint64_t>(st.st_size);
    pInfo->ModTime = static_cast<int64_t>(st.st_mtime);
    if (pInfo->IsBlockDevice) {
        // A block device's size is where its end lies.
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            *pError = SystemMessage("cannot open", path, errno);
            return false;
        }
        off_t end = ::lseek(fd, 0, SEEK_END);
        // Saved at once, since the close that follows may overwrite errno.
        int err = errno;
        ::close(fd);
        if (end < 0) {
            *pError = SystemMessage("cannot find the size of", path, err);
            return false;
        }
        pInfo->Size = static_cast<uint64_t>(end);
    }
    return true;
}

CInputFile::~CInputFile()
{
    CloseFd(&m_Fd);
}

bool CInputFile::Open(const std::string& path, std::string* pError)
{
    // Lets one object be opened again; the earlier descriptor would leak otherwise.
    CloseFd(&m_Fd);
    // Without waiting: a FIFO would block the open until some writer came.
    m_Fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (m_Fd < 0) {
        *pError = SystemMessage("cannot open", path, errno);
        return false;
    }
    // Examines the descriptor, not the path, so the check applies to the very file that was opened
    // even if the name is changed meanwhile.
    struct stat st;
    if (::fstat(m_Fd, &st) != 0) {
        *pError = SystemMessage("cannot examine", path, errno);
        CloseFd(&m_Fd);
        return false;
    }
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
        *pError = path + " is neither a regular file nor a block device";
        CloseFd(&m_Fd);
        return false;
    }
    // O_NONBLOCK was wanted for the open alone. F_SETFL replaces the status flags as a whole, so
    // the present ones are fetched and only that bit is dropped.
    const int flags = ::fcntl(m_Fd, F_GETFL);
    if (flags < 0 || ::fcntl(m_Fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        *pError = SystemMessage("cannot set up", path, errno);
        CloseFd(&m_Fd);
        return false;
    }
    return true;
}

bool CInputFile::ReadAt(uint64_t offset, void* data, size_t size, std::string* pError)
{
    unsigned char* bytes = static_cast<unsigned char*>(data);
    size_t done = 0;
    while (done < size) {
        // pread may return fewer bytes than asked, hence the loop; it takes its own offset and
        // leaves the descriptor's position alone.
        ssize_t got = ::pread(m_Fd, bytes + done, size - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            *pError = std::string("read failed: ") + std::strerror(errno);
            return false;
        }
        // Zero bytes means the end of the file, not an error; the rest of the buffer is filled
        // below.
        if (got == 0)
            break;
        done += static_cast<size_t>(got);
    }
    // For example, 4096 bytes asked at offset 1000 of a 3000-byte file: 2000 are read and the
    // remaining 2096 are zeroed.
    std::memset(bytes + done, 0, size - done);
    return true;
}

CAtomicOutputFile::~CAtomicOutputFile()
{
    Abort();
}

bool CAtomicOutputFile::Create(const std::string& path, std::string* pError)
{
    // Drops an output that was begun but not committed, together with its temporary file.
    Abort();
    m_Path = path;
    // Lies beside the target because rename works only within one file system. With process id
    // 4711, "/d/x.img" is written as "/d/x.img.rpstore-tmp.4711".
    m_TempPath = path + ".rpstore-tmp." + std::to_string(::getpid());
    // Armed before the file exists, so that there is no moment at which a signal would leave a new
    // file behind.
    WatchTempPath(m_TempPath);
    // O_EXCL makes the open fail if the name is taken, so existing data is not overwritten.
    m_Fd = ::open(m_TempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (m_Fd < 0) {
        *pError = SystemMessage("cannot create", m_TempPath, errno);
        ForgetTempPath();
        // An empty path tells Abort that there is nothing to unlink; otherwise it would remove a
        // file this object did not create.
        m_TempPath.clear();
        return false;
    }
    return true;
}

bool CAtomicOutputFile::WriteAt(uint64_t offset, const void* data, size_t size, std::string* pError)
{
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    size_t done = 0;
    while (done < size) {
        ssize_t put = ::pwrite(m_Fd, bytes + done, size - done, static_cast<off_t>(offset + done));
        if (put < 0) {
            if (errno == EINTR)
                continue;
            *pError = SystemMessage("cannot write", m_TempPath, errno);
            return false;
        }
        done += static_cast<size_t>(put);
    }
    return true;
}

// Each step must succeed before the next. A failure up to and including the rename keeps
// m_TempPath set, so that Abort or the destructor still removes the temporary file.
bool CAtomicOutputFile::Commit(uint64_t size, std::string* pError)
{
    // Works both ways: it extends the file with a hole when the last write ended before `size`,
    // and cuts it when data lies beyond.
    if (::ftruncate(m_Fd, static_cast<off_t>(size)) != 0) {
        *pError = SystemMessage("cannot set the size of", m_TempPath, errno);
        return false;
    }
    // The data is durable before the name points at it, so that a crash
    // leaves either the old file or the complete new one.
    if (::fsync(m_Fd) != 0) {
        *pError = SystemMessage("cannot flush", m_TempPath, errno);
        return false;
    }
    if (::close(m_Fd) != 0) {
        // Linux gives up the descriptor even when close reports an error, so it must not be closed
        // again by Abort.
        m_Fd = -1;
        *pError = SystemMessage("cannot close", m_TempPath, errno);
        return false;
    }
    m_Fd = -1;
    if (::rename(m_TempPath.c_str(), m_Path.c_str()) != 0) {
        *pError = SystemMessage("cannot rename the output to", m_Path, errno);
        return false;
    }
    // The temporary name no longer exists after the rename; from here on neither the handler nor
    // Abort has anything to remove.
    ForgetTempPath();
    m_TempPath.clear();
    // The rename is durable once the directory is.
    std::string dir = m_Path;
    size_t slash = dir.find_last_of('/');
    // "out/a.img" gives "out", "a.img" gives "." and "/a.img" gives "/", where cutting at the
    // slash would leave an empty string.
    dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
    int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        int rc = ::fsync(dirFd);
        int err = errno;
        ::close(dirFd);
        // The rename has already happened, so false here comes with the new file in place under
        // its name.
        if (rc != 0) {
            *pError = SystemMessage("cannot flush the directory", dir, err);
            return false;
        }
    }
    return true;
}

// Does nothing after a successful Commit or a failed Create, as both leave the descriptor at -1
// and the path empty; the destructor can therefore call it unconditionally.
void CAtomicOutputFile::Abort()
{
    CloseFd(&m_Fd);
    if (!m_TempPath.empty()) {
        ForgetTempPath();
        ::unlink(m_TempPath.c_str());
        m_TempPath.clear();
    }
}

// Truncates nothing, so an existing log keeps its content; a missing one is left behind as an
// empty file.
bool CanAppendTo(const std::string& path, std::string* pError)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        *pError = SystemMessage("cannot write", path, errno);
        return false;
    }
    ::close(fd);
    return true;
}

bool CanWriteIn(const std::string& dir)
{
    // Creating an entry needs search permission (X_OK) as well as write permission. A failure of
    // the check itself, such as a missing directory, also gives false.
    return ::access(dir.c_str(), W_OK | X_OK) == 0;
}

std::map<std::string, std::string> HeldFilesIn(const std::string& dir)
{
    std::map<std::string, std::string> held;
    std::error_code ec;
    // The kernel reports descriptor targets as resolved paths, so `dir` must have its symbolic
    // links and dots resolved before the two can be compared.
    const fs::path wanted = fs::weakly_canonical(dir, ec);
    if (ec)
        return held;
    // The kernel names a removed file's descriptor by its last path with
    // this suffix.
    const std::string removed = " (deleted)";
    for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code linkError;
        std::string target = fs::read_symlink(it->path(), linkError).string();
        if (linkError || target.empty() || target[0] != '/')
            continue;  // closed meanwhile, or a socket, pipe or anonymous file
        // The strict comparison keeps at least one character of the path after the suffix is cut:
        // "/d/x (deleted)" becomes "/d/x".
        if (target.size() > removed.size() &&
            target.compare(target.size() - removed.size(), removed.size(), removed) == 0)
            target.resize(target.size() - removed.size());
        const fs::path path(target);
        // Compares the direct parent, so files in subdirectories are left out. When several
        // descriptors hold the same name, emplace keeps the first one met.
        if (path.parent_path() == wanted)
            held.emplace(path.filename().string(), it->path().string());
    }
    return held;
}

ELockState FileLockState(const std::string& path, std::string* pWhy)
{
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT)
            return LOCK_FREE;  // a writer makes the file before it locks it
        *pWhy = SystemMessage("cannot examine", path, errno);
        return LOCK_UNKNOWN;
    }
    std::ifstream locks("/proc/locks");
    if (!locks) {
        *pWhy = "the system lists no file locks (/proc/locks)";
        return LOCK_UNKNOWN;
    }
    // "1: FLOCK  ADVISORY  WRITE 4711 fe:00:10953694 0 EOF": the device's
    // major and minor number in hexadecimal, the inode in decimal. A line
    // whose kind is "->" is a process waiting for the lock, not holding it.
    char device[64];
    // Built with the same format as the text from each lock line below, so that padding does not
    // matter: the kernel's "fe:00:10953694" is parsed and printed again as "fe:0:10953694".
    std::snprintf(device, sizeof(device), "%x:%x:%llu", major(info.st_dev), minor(info.st_dev),
                  static_cast<unsigned long long>(info.st_ino));
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number;
        std::string kind;
        fields >> number >> kind;
        if (kind == "->")
            continue;
        std::string field;
        while (fields >> field) {
            // These locals may share the names of the major() and minor() macros, which expand
            // only when a parenthesis follows.
            unsigned major = 0;
            unsigned minor = 0;
            unsigned long long inode = 0;
            char named[64];
            // Finds the device field by its shape, not its place. "FLOCK" yields only the hex
            // digit F and "4711" a single number, so neither reaches three conversions.
            if (std::sscanf(field.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3)
                continue;
            std::snprintf(named, sizeof(named), "%x:%x:%llu", major, minor, inode);
            if (std::strcmp(named, device) == 0)
                return LOCK_HELD;
            // A line names one file, so the fields after it need no look.
            break;
        }
    }
    return LOCK_FREE;
}

bool StderrIsTerminal()
{
    return ::isatty(STDERR_FILENO) == 1;
}

bool StdinIsTerminal()
{
    return ::isatty(STDIN_FILENO) == 1;
}

// The final 0 forbids overwriting; a variable set to an empty value counts as set and is kept.
void SetEnvDefault(const std::string& name, const std::string& value)
{
    ::setenv(name.c_str(), value.c_str(), 0);
}

// m_Pid is positive only in the parent, between a successful Start and the reaping by Kill or
// Wait, so a child already reaped is not signalled.
CChildProcess::~CChildProcess()
{
    if (m_Pid > 0)
        Kill();
    CloseFd(&m_ReadFd);
    CloseFd(&m_WriteFd);
    CloseFd(&m_GoReadFd);
    CloseFd(&m_GoWriteFd);
}

// `up` carries the child's messages to the parent, `down` the parent's go-ahead. Each side closes
// the two ends it does not use: a read reports the end of a pipe only once no process holds its
// write end, and both Receive and WaitForParent rely on that.
bool CChildProcess::Start(const std::function<int(CChildProcess& self)>& body, std::string* pError)
{
    int up[2];
    int down[2];
    if (::pipe2(up, O_CLOEXEC) != 0) {
        *pError = std::string("cannot make a pipe: ") + std::strerror(errno);
        return false;
    }
    if (::pipe2(down, O_CLOEXEC) != 0) {
        *pError = std::string("cannot make a pipe: ") + std::strerror(errno);
        ::close(up[0]);
        ::close(up[1]);
        return false;
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        *pError = std::string("cannot fork: ") + std::strerror(errno);
        for (int fd : {up[0], up[1], down[0], down[1]})
            ::close(fd);
        return false;
    }
    if (pid == 0) {
        ::close(up[0]);
        ::close(down[1]);
        // Only the child's two ends are set here; m_Pid is assigned in the parent's branch alone.
        m_WriteFd = up[1];
        m_GoReadFd = down[0];
        int code = body(*this);
        // No destructors or exit handlers of the parent's copy run here.
        ::_exit(code);
    }
    ::close(up[1]);
    ::close(down[0]);
    m_Pid = pid;
    m_ReadFd = up[0];
    m_GoWriteFd = down[1];
    return true;
}

void CChildProcess::Send(const void* data, size_t size)
{
    // One write of at most PIPE_BUF bytes is atomic; a parent that went away
    // makes it fail, which the child notices at its next wait.
    ssize_t put;
    do {
        put = ::write(m_WriteFd, data, size);
    } while (put < 0 && errno == EINTR);
}

bool CChildProcess::WaitForParent()
{
    char byte = 0;
    ssize_t got;
    do {
        got = ::read(m_GoReadFd, &byte, 1);
    } while (got < 0 && errno == EINTR);
    // A count of 0 means the parent's end is closed, by its death or by its destructor, so the
    // child is not left waiting forever.
    return got == 1;
}

bool CChildProcess::Receive(void* data, size_t size)
{
    unsigned char* bytes = static_cast<unsigned char*>(data);
    size_t done = 0;
    while (done < size) {
        ssize_t got = ::read(m_ReadFd, bytes + done, size - done);
        if (got < 0 && errno == EINTR)
            continue;
        // End of pipe or a read error. A message cut short also gives false, and `data` may then
        // be partly filled.
        if (got <= 0)
            return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

void CChildProcess::Release()
{
    const char byte = 1;
    ssize_t put;
    do {
        put = ::write(m_GoWriteFd, &byte, 1);
    } while (put < 0 && errno == EINTR);
}

// A child that had already ended stays a zombie until waitpid, so its id cannot have passed to
// another process. Its status then shows a normal exit or another signal, and the result is false.
bool CChildProcess::Kill()
{
    if (m_Pid <= 0)
        return false;
    ::kill(m_Pid, SIGKILL);
    int status = 0;
    pid_t got;
    do {
        got = ::waitpid(m_Pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    // Forgotten once reaped, because the system may now give the id to an unrelated process.
    m_Pid = -1;
    return got > 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

int CChildProcess::Wait()
{
    // The same -1 stands for no child, a failed wait and death by a signal.
    if (m_Pid <= 0)
        return -1;
    int status = 0;
    pid_t got;
    do {
        got = ::waitpid(m_Pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    m_Pid = -1;
    if (got > 0 && WIFEXITED(status))
        return WEXITSTATUS(status);
    return -1;
}

// Standard output is used but not owned, so it stays open; only a descriptor from OpenDevice is
// closed.
CSequentialOutput::~CSequentialOutput()
{
    if (m_bOwned && m_Fd >= 0)
        ::close(m_Fd);
}

bool CSequentialOutput::OpenStdout(std::string* pError)
{
    m_Label = "standard output";
    if (::isatty(STDOUT_FILENO)) {
        *pError = "standard output is a terminal; redirect it or pipe it into a program";
        return false;
    }
    struct stat info;
    if (::fstat(STDOUT_FILENO, &info) != 0) {
        *pError = SystemMessage("cannot examine", m_Label, errno);
        return false;
    }
    m_Fd = STDOUT_FILENO;
    // The position is asked for only on a regular file; a pipe has none, and -1 rules out the
    // seekable case.
    const off_t at = S_ISREG(info.st_mode) ? ::lseek(STDOUT_FILENO, 0, SEEK_CUR) : -1;
    // A redirected regular file is kept sparse when it is written from its
    // start; appended to (>>), it is written like a pipe.
    m_bSeekable = S_ISREG(info.st_mode) && at == 0;
    return true;
}

bool CSequentialOutput::OpenDevice(const std::string& path, uint64_t size, std::string* pError)
{
    m_Label = path;
    m_Fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (m_Fd < 0) {
        *pError = SystemMessage("cannot open", path, errno);
        return false;
    }
    // Set before the checks below, so that the destructor closes the descriptor when one of them
    // fails.
    m_bOwned = true;
    m_bDevice = true;
    struct stat info;
    uint64_t deviceSize = 0;
    // The file type is tested before the ioctl, which has a meaning only for block devices.
    if (::fstat(m_Fd, &info) != 0 || !S_ISBLK(info.st_mode) || ::ioctl(m_Fd, BLKGETSIZE64, &deviceSize) != 0) {
        *pError = path + " is not a block device whose size can be read";
        return false;
    }
    if (deviceSize < size) {
        *pError = path + " holds " + std::to_string(deviceSize) + " bytes, the image " + std::to_string(size);
        return false;
    }
    return true;
}

bool CSequentialOutput::Put(const void* data, size_t size, std::string* pError)
{
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    size_t done = 0;
    while (done < size) {
        // A device is written at m_Pos explicitly, because Zero may advance m_Pos there without
        // moving the descriptor's own offset. Other outputs go on from that offset.
        const ssize_t put = m_bDevice ? ::pwrite(m_Fd, bytes + done, size - done, static_cast<off_t>(m_Pos))
                                      : ::write(m_Fd, bytes + done, size - done);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            *pError = SystemMessage("cannot write", m_Label, errno);
            return false;
        }
        done += static_cast<size_t>(put);
        // Advanced with each partial write, so m_Pos matches what has been written even when a
        // later write fails.
        m_Pos += static_cast<uint64_t>(put);
    }
    return true;
}

// Brings the output up to `to` by the cheapest way open to it: a seek, the device's own zeroing,
// or written zeros. A target at or before the present position needs nothing.
bool CSequentialOutput::Zero(uint64_t to, std::string* pError)
{
    if (to <= m_Pos)
        return true;
    if (m_bSeekable) {
        // Seeking alone does not lengthen the file; if no write follows, the ftruncate in Finish
        // gives it its size.
        if (::lseek(m_Fd, static_cast<off_t>(to), SEEK_SET) < 0) {
            *pError = SystemMessage("cannot seek in", m_Label, errno);
            return false;
        }
        m_Pos = to;
        return true;
    }
    // A failure here is not reported: a device without this operation falls through to the writes
    // below.
    if (m_bDevice &&
        ::fallocate(m_Fd, FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(m_Pos),
                    static_cast<off_t>(to - m_Pos)) == 0) {
        m_Pos = to;
        return true;
    }
    static const std::vector<unsigned char> zeros(1u << 20, 0);
    while (m_Pos < to) {
        // With 2621440 bytes to fill, the pieces are 1048576, 1048576 and 524288. Put advances
        // m_Pos, which ends the loop.
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(zeros.size(), to - m_Pos));
        if (!Put(zeros.data(), piece, pError))
            return false;
    }
    return true;
}

bool CSequentialOutput::WriteAt(uint64_t offset, const void* data, size_t size, std::string* pError)
{
    // Bytes sent down a pipe cannot be taken back, so a smaller offset is refused for each kind of
    // output. An offset equal to m_Pos leaves no gap.
    if (offset < m_Pos) {
        *pError = m_Label + ": a write before the position already written";
        return false;
    }
    return Zero(offset, pError) && Put(data, size, pError);
}

bool CSequentialOutput::Finish(uint64_t size, std::string* pError)
{
    if (!Zero(size, pError))
        return false;
    if (m_bSeekable && ::ftruncate(m_Fd, static_cast<off_t>(size)) != 0) {
        *pError = SystemMessage("cannot set the size of", m_Label, errno);
        return false;
    }
    // A pipe is left out because fsync fails on one.
    if ((m_bDevice || m_bSeekable) && ::fsync(m_Fd) != 0) {
        *pError = SystemMessage("cannot make durable", m_Label, errno);
        return false;
    }
    return true;
}

long CurrentProcessId()
{
    return static_cast<long>(::getpid());
}

int ExecProgram(const std::vector<std::string>& args)
{
    if (args.empty())
        return EINVAL;
    // execvp takes pointers to non-const characters, so they point into copies. The copies are
    // complete before the first address is taken, since a growing vector could move its strings.
    std::vector<std::string> copies(args);
    std::vector<char*> argv;
    for (std::string& arg : copies)
        argv.push_back(&arg[0]);
    // execvp finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    return errno;
}

}  // namespace rpstool
