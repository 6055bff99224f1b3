#include "support/SmallFileSystem.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace rpstest {

namespace {

// Runs a shell command; its exit status, with what it printed in *pOutput.
int Run(const std::string& command, std::string* pOutput)
{
    pOutput->clear();
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        *pOutput = std::string("popen: ") + std::strerror(errno);
        return -1;
    }
    char buffer[512];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        pOutput->append(buffer, got);
    return ::pclose(pipe);
}

}  // namespace

SmallFileSystem::SmallFileSystem(uint64_t bytes) : m_Mount(m_Dir / "mnt"), m_Image(m_Dir / "fs.img")
{
    std::string output;
    if (Run("mkdir -p '" + m_Mount + "'", &output) != 0) {
        m_Reason = "cannot make the mount point: " + output;
        return;
    }
    if (TryExt4(bytes) || TryTmpfs(bytes))
        m_bMounted = true;
}

SmallFileSystem::~SmallFileSystem()
{
    std::string output;
    if (m_bMounted && Run("umount '" + m_Mount + "'", &output) != 0)
        Run("umount -l '" + m_Mount + "'", &output);  // result ignored: a lazy unmount as the last resort
    ::unlink(m_Image.c_str());
}

bool SmallFileSystem::TryExt4(uint64_t bytes)
{
    std::string output;
    std::string step = "truncate -s " + std::to_string(bytes) + " '" + m_Image + "'";
    // No blocks reserved for root (the tests run as root): the file system
    // is full when it says so.
    if (Run(step, &output) == 0) {
        step = "mke2fs -q -F -t ext4 -m 0 '" + m_Image + "'";
        if (Run(step, &output) == 0) {
            step = "mount -o loop '" + m_Image + "' '" + m_Mount + "'";
            if (Run(step, &output) == 0) {
                m_Kind = "ext4";
                return true;
            }
        }
    }
    m_Reason += "ext4 image: '" + step + "' failed: " + output + "; ";
    ::unlink(m_Image.c_str());
    return false;
}

bool SmallFileSystem::TryTmpfs(uint64_t bytes)
{
    std::string output;
    std::string step = "mount -t tmpfs -o size=" + std::to_string(bytes) + " none '" + m_Mount + "'";
    if (Run(step, &output) == 0) {
        m_Kind = "tmpfs";
        return true;
    }
    m_Reason += "tmpfs: '" + step + "' failed: " + output;
    return false;
}

uint64_t SmallFileSystem::FreeBytes() const
{
    // ext4 gives the blocks of removed files back when its journal commits
    // them, seconds later on its own: a sync of the file system first, so
    // that the figure holds what was removed before the call.
    const int fd = ::open(m_Mount.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)::syncfs(fd);  // result ignored: the figure is taken all the same
        ::close(fd);
    }
    struct statvfs info;
    if (::statvfs(m_Mount.c_str(), &info) != 0)
        return 0;
    return static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
}

uint64_t SmallFileSystem::Fill(const std::string& name)
{
    std::string path = *this / name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return 0;
    std::vector<char> block(1 << 16, 0x7E);
    for (size_t size = block.size(); size >= 512;) {
        ssize_t done = ::write(fd, block.data(), size);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0 || static_cast<size_t>(done) < size)
            size /= 2;  // the last blocks, in smaller pieces
    }
    ::fsync(fd);  // result ignored: the space is taken either way
    struct stat info;
    uint64_t size = ::fstat(fd, &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
    ::close(fd);
    return size;
}

void SmallFileSystem::Remove(const std::string& name)
{
    ::unlink((*this / name).c_str());
}

}  // namespace rpstest
