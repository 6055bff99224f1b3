/*
 * Wraps Linux process services: the environment, /proc/self, the page cache and child processes.
 * The memory queries parse the kernel's status text on every call and keep no state. Spawn hands
 * out a process id that the caller passes to Wait, which also reaps the child. Operations
 * returning CLmError carry the errno value of the failing call.
 */
#include "ZOZ/Platform/KxProcess.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <limits.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// A "Name:   1234 kB" line of /proc/self/status, in bytes.
uint64_t StatusBytes(const char* name)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(name) + ":";
    while (std::getline(status, line)) {
        if (line.compare(0, prefix.size(), prefix) != 0)
            continue;
        // strtoull skips the blanks and stops before " kB": "VmRSS:   1234 kB" gives 1234 * 1024 =
        // 1263616.
        return std::strtoull(line.c_str() + prefix.size(), nullptr, 10) * 1024;
    }
    return 0;
}

}  // namespace

bool KxProcess::SetEnv(const std::string& name, const std::string& value)
{
    return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

std::string KxProcess::GetEnv(const std::string& name, const std::string& fallback)
{
    const char* value = std::getenv(name.c_str());
    return value != nullptr ? std::string(value) : fallback;
}

uint64_t KxProcess::GetRss()
{
    return StatusBytes("VmRSS");
}

uint64_t KxProcess::GetPeakRss()
{
    return StatusBytes("VmHWM");
}

bool KxProcess::ResetPeakRss()
{
    // Writing 5 to clear_refs resets the peak resident set size (Linux 4.0).
    std::ofstream clearRefs("/proc/self/clear_refs");
    clearRefs << "5";
    // The stream buffers the digit, so only the flush makes the kernel accept or refuse it. A
    // failed open also leaves the stream not good.
    clearRefs.flush();
    return clearRefs.good();
}

void KxProcess::ReleaseFreeMemory()
{
    ::malloc_trim(0);
}

CLmError KxProcess::DropCachedPages(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return TzErrorUtil::ErrorErrno(TZ_HERE, errno, "open", path);
    // Only clean pages can be dropped: write the dirty ones back first.
    int err = ::fdatasync(fd) == 0 ? 0 : errno;
    // posix_fadvise returns its error number and does not set errno, unlike fdatasync above.
    if (err == 0)
        err = ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
    if (err != 0)
        return TzErrorUtil::ErrorErrno(TZ_HERE, err, "posix_fadvise", path);
    return CLmError::Success();
}

std::string KxProcess::GetSelfPath()
{
    char path[PATH_MAX];
    ssize_t length = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0)
        return std::string();
    // readlink adds no terminating zero, so the length must bound the string.
    return std::string(path, static_cast<size_t>(length));
}

CLmError KxProcess::Spawn(const std::vector<std::string>& argv, int64_t* pid)
{
    if (argv.empty() || pid == nullptr)
        return TzErrorUtil::ErrorErrno(TZ_HERE, EINVAL, "posix_spawn", std::string());
    // These pointers borrow the strings of argv, which outlives the call; the list must end with a
    // null pointer.
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t child = 0;
    // argv[0] must be a path, since posix_spawn does not search PATH. It returns the error
    // directly.
    int err = ::posix_spawn(&child, argv[0].c_str(), nullptr, nullptr, args.data(), environ);
    if (err != 0)
        return TzErrorUtil::ErrorErrno(TZ_HERE, err, "posix_spawn", argv[0]);
    *pid = child;
    return CLmError::Success();
}

CLmError KxProcess::Wait(int64_t pid, int* exitCode)
{
    int status = 0;
    pid_t done;
    // A signal handled by this process can interrupt the wait while the child still runs, so the
    // call is repeated.
    do {
        done = ::waitpid(static_cast<pid_t>(pid), &status, 0);
    } while (done < 0 && errno == EINTR);
    if (done < 0)
        return TzErrorUtil::ErrorErrno(TZ_HERE, errno, "waitpid", std::to_string(pid));
    // exit(3) yields 3; a child killed by signal 9 yields 128 + 9 = 137.
    if (exitCode != nullptr)
        *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return CLmError::Success();
}
