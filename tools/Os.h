// The operating-system services the rpstore command needs beyond the
// library and the C++ standard library: image files and block devices,
// output files that appear only complete, the files the process holds open,
// terminals, the environment, and a child process that reports over a pipe.
// The one source of the tool that includes system headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace rpstool {

struct SFileInfo {
    bool Exists = false;
    bool IsRegular = false;
    bool IsBlockDevice = false;
    bool IsDirectory = false;
    uint64_t Size = 0;    // bytes (for a block device: the device's size)
    int64_t ModTime = 0;  // seconds since 1970
};

// What the path names (following symbolic links). False with the system's
// message in *pError when the path cannot be examined (a missing path is not
// an error: Exists stays false).
bool StatPath(const std::string& path, SFileInfo* pInfo, std::string* pError);

// An image file or block device opened for reading.
class CInputFile {
public:
    CInputFile() = default;
    ~CInputFile();
    CInputFile(const CInputFile&) = delete;
    CInputFile& operator=(const CInputFile&) = delete;

    // False with the system's message when it cannot be opened, and for
    // anything but a regular file or a block device (a FIFO is refused
    // without waiting for a writer).
    bool Open(const std::string& path, std::string* pError);
    // Reads exactly `size` bytes at `offset`; bytes beyond the end of the
    // file read as zeros. False with the system's message on a read error.
    bool ReadAt(uint64_t offset, void* data, size_t size, std::string* pError);

private:
    int m_Fd = -1;
};

// A regular file that appears under its name only once it is complete: the
// data goes to a temporary file beside it, which Commit makes durable and
// renames over the name. Without Commit (a failure, an exception, an
// interrupt or termination signal) the temporary file is removed, so no
// half-written output is ever left. One such file at a time per process.
class CAtomicOutputFile {
public:
    CAtomicOutputFile() = default;
    ~CAtomicOutputFile();
    CAtomicOutputFile(const CAtomicOutputFile&) = delete;
    CAtomicOutputFile& operator=(const CAtomicOutputFile&) = delete;

    // Creates the temporary file in the target's directory.
    bool Create(const std::string& path, std::string* pError);
    // Writes at an offset; what is never written reads as zeros (a hole).
    bool WriteAt(uint64_t offset, const void* data, size_t size, std::string* pError);
    // Sets the final size, makes the data durable, renames the file to its
    // name and makes the rename durable.
    bool Commit(uint64_t size, std::string* pError);
    // Removes the temporary file.
    void Abort();

private:
    std::string m_Path;
    std::string m_TempPath;
    int m_Fd = -1;
};

// An export written in order: standard output (a pipe, a terminal refused,
// a regular file it was redirected to kept sparse), or a block device written
// in place. Offsets only grow; what lies between two writes, and from the
// last one to the end, reads as zeros: on a pipe it is written as zeros, on a
// device it is zeroed (by the device's zeroing where it has one, else by
// writes), in a regular file it is left a hole.
class CSequentialOutput {
public:
    CSequentialOutput() = default;
    ~CSequentialOutput();
    CSequentialOutput(const CSequentialOutput&) = delete;
    CSequentialOutput& operator=(const CSequentialOutput&) = delete;

    // Standard output; false when it is a terminal (image bytes would
    // only garble it).
    bool OpenStdout(std::string* pError);
    // A block device of at least `size` bytes, opened for writing; its bytes
    // beyond `size` are left as they are.
    bool OpenDevice(const std::string& path, uint64_t size, std::string* pError);
    bool WriteAt(uint64_t offset, const void* data, size_t size, std::string* pError);
    // Zeros up to `size`, and makes a device's or file's data durable.
    bool Finish(uint64_t size, std::string* pError);

private:
    bool Zero(uint64_t to, std::string* pError);
    bool Put(const void* data, size_t size, std::string* pError);

    int m_Fd = -1;
    bool m_bOwned = false;     // a device this object opened (and closes)
    bool m_bDevice = false;
    bool m_bSeekable = false;  // a regular file: gaps are holes
    uint64_t m_Pos = 0;
    std::string m_Label;
};

// Opens the file for appending, creating it when missing, and closes it
// again: whether a log can be kept there. False with the system's message
// when it cannot.
bool CanAppendTo(const std::string& path, std::string* pError);

// True when this process may create files in the directory.
bool CanWriteIn(const std::string& dir);

// The files this process has open that lie directly in `dir` (compared as
// canonical paths), also those removed since they were opened: file name ->
// a path that opens the very file the descriptor holds (/proc/self/fd/N),
// so that its bytes can still be read once its name is gone. Empty when the
// system does not list a process's descriptors.
std::map<std::string, std::string> HeldFilesIn(const std::string& dir);

// Whether any process holds a lock on the file, as the kernel lists the
// locks it holds (/proc/locks), found without opening or locking the file:
// a probe that took the lock, however briefly, would turn away a writer
// opening at that instant. LOCK_FREE too when the file does not exist;
// LOCK_UNKNOWN, with the reason in *pWhy, when the system does not tell.
enum ELockState { LOCK_FREE, LOCK_HELD, LOCK_UNKNOWN };
ELockState FileLockState(const std::string& path, std::string* pWhy);

// True when standard error is a terminal (progress lines go there).
bool StderrIsTerminal();
// True when standard input is a terminal (a user who can be asked).
bool StdinIsTerminal();
// Sets an environment variable unless it is set already.
void SetEnvDefault(const std::string& name, const std::string& value);

// A forked child process that reports to its parent through a pipe. The
// parent must not run threads of its own when it forks (the library is
// started in the child). The body runs in the child, which then ends with
// _exit and the body's result, without running the parent's destructors.
class CChildProcess {
public:
    CChildProcess() = default;
    // Kills the child if it still runs and reaps it.
    ~CChildProcess();
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    // Forks. In the child `body` gets the object to Send with. False with
    // the system's message when the pipe or the fork fails.
    bool Start(const std::function<int(CChildProcess& self)>& body, std::string* pError);
    // In the child: sends `size` bytes to the parent in one write (at most
    // the pipe's atomic size, so messages never interleave or tear).
    void Send(const void* data, size_t size);
    // In the child: blocks until the parent calls Release; false when the
    // parent's end was closed instead.
    bool WaitForParent();
    // In the parent: reads exactly `size` bytes; false when the child closed
    // its end (ended or died) before sending them.
    bool Receive(void* data, size_t size);
    // In the parent: lets a child waiting in WaitForParent go on.
    void Release();
    // In the parent: SIGKILL, then reap. True when the child died by it.
    bool Kill();
    // In the parent: waits for the child to end by itself; its exit code,
    // or -1 when it died by a signal.
    int Wait();

private:
    int m_Pid = -1;
    int m_ReadFd = -1;  // child to parent: the parent's end, or the child's in the child
    int m_WriteFd = -1;
    int m_GoReadFd = -1;  // parent to child
    int m_GoWriteFd = -1;
};

// This process's id.
long CurrentProcessId();

// Replaces the process with the program args[0] (looked up in PATH) run
// with args; returns only when that fails, with the errno.
int ExecProgram(const std::vector<std::string>& args);

}  // namespace rpstool
