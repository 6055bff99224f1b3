// A small real file system for tests that fill a disk: a loop-mounted ext4
// image where the machine allows it, else a size-limited tmpfs. Both need
// the right to mount; a test that cannot have either fails with the reason
// (Reason()), it does not skip.
#pragma once

#include <cstdint>
#include <string>

#include "support/TestSupport.h"

namespace rpstest {

class SmallFileSystem {
public:
    // Makes and mounts a file system of `bytes` bytes under a temporary
    // directory. Ok() tells whether it worked.
    explicit SmallFileSystem(uint64_t bytes);
    // Unmounts it and removes the image.
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool Ok() const { return m_bMounted; }
    // Why neither kind could be made (each attempt's command and output).
    const std::string& Reason() const { return m_Reason; }
    // "ext4" or "tmpfs".
    const std::string& Kind() const { return m_Kind; }
    // The mount point.
    const std::string& Path() const { return m_Mount; }
    std::string operator/(const std::string& name) const { return m_Mount + "/" + name; }

    // Bytes an unprivileged writer could still allocate (statvfs).
    uint64_t FreeBytes() const;
    // Writes the file `name` until the file system is full (the write that
    // meets ENOSPC ends it) and syncs it; the bytes it holds. A later Fill
    // of the same name grows it again.
    uint64_t Fill(const std::string& name);
    // Removes the file `name`, giving its space back.
    void Remove(const std::string& name);

private:
    bool TryExt4(uint64_t bytes);
    bool TryTmpfs(uint64_t bytes);

    TempDir m_Dir;
    std::string m_Mount;
    std::string m_Image;
    std::string m_Kind;
    std::string m_Reason;
    bool m_bMounted = false;
};

}  // namespace rpstest
