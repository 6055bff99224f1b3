// What the network block device suite and benchmark need around the nbdkit
// plugin: programs run to completion with their output captured, an nbdkit
// server on a Unix socket in a directory of the caller's, a VM store built
// in this process with the model of every RP's image, and a replication
// service in a child process writing a VM store beside the server.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "ZOZ/RpStore/RpStore.h"
#include "ZOZ/RpStore/VmRpStore.h"

namespace nbdtest {

struct SProgramResult {
    int ExitCode = -1;  // -1 when it could not be started or died by a signal
    std::string Out;
    std::string Err;
};

// Runs argv (argv[0] looked up in PATH) to its end with the extra
// environment entries ("NAME=VALUE") and no standard input.
SProgramResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
// The program's path when PATH has it, else empty.
std::string FindProgram(const std::string& name);
// The sha256 of a file in hex (sha256sum), or empty when it cannot be had.
std::string Sha256OfFile(const std::string& path);
// The whole file, or empty.
std::string ReadFile(const std::string& path);
std::vector<uint8_t> ReadBytes(const std::string& path);
bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);
// A fresh directory under the system's temporary directory; removed by the
// destructor.
class CTempDir {
public:
    explicit CTempDir(const std::string& prefix);
    ~CTempDir();
    CTempDir(const CTempDir&) = delete;
    CTempDir& operator=(const CTempDir&) = delete;
    const std::string& Path() const { return m_Path; }
    std::string File(const std::string& name) const { return m_Path + "/" + name; }

private:
    std::string m_Path;
};

// One nbdkit process serving on DIR/nbd.sock, in the foreground, read-only,
// its standard error in DIR/nbdkit.log. The sanitizer runtime of this build
// (when there is one) is preloaded into it, so that an instrumented plugin
// can be loaded by the uninstrumented server.
class CNbdServer {
public:
    struct SArgs {
        std::string Dir;                   // socket, pid file and log
        std::string Plugin;                // path of the plugin module
        std::vector<std::string> Filters;  // paths of filter modules, outermost first
        std::vector<std::string> Params;   // key=value
        std::vector<std::string> Env;      // extra environment entries
    };

    CNbdServer() = default;
    // Stops the server if it still runs.
    ~CNbdServer();
    CNbdServer(const CNbdServer&) = delete;
    CNbdServer& operator=(const CNbdServer&) = delete;

    // Starts nbdkit and waits until it has written its pid file (it listens
    // then) or has ended. False with the reason (and the server's log).
    bool Start(const SArgs& args, std::string* pError);
    // The same for a command that runs such a server itself (rpstore serve
    // with "-P DIR/nbd.pid" for nbdkit), in the foreground.
    bool StartCommand(const std::vector<std::string>& argv, const std::string& dir,
                      const std::vector<std::string>& env, std::string* pError);
    // nbd+unix:///?socket=DIR/nbd.sock
    std::string Uri() const;
    // SIGTERM, then waits for the end. The exit code, -1 after a signal.
    int Stop();
    bool Running() const { return m_Pid > 0; }
    // What the server wrote to its standard error so far.
    std::string Log() const;

private:
    std::string m_Dir;
    int m_Pid = -1;
};

// The environment entry that preloads this build's sanitizer runtime into
// an uninstrumented program, or empty for a plain build.
std::string SanitizerPreload();

// A VM store made in this process, its writer until Finish, for a server
// process to serve (beside it, or once it is closed). Keeps the image of each
// disk as of every RP cut. Starts the store manager on construction; Finish
// (or the destructor) stops it.
class CStoreBuilder {
public:
    CStoreBuilder(const std::string& storeDir, const std::string& vmId, uint64_t cacheBytes = 64ull << 20);
    ~CStoreBuilder();
    CStoreBuilder(const CStoreBuilder&) = delete;
    CStoreBuilder& operator=(const CStoreBuilder&) = delete;

    bool Ok() const { return m_bOk; }
    // Records the disk as `rpstore protect` does in the VM properties: its
    // name, its size from the next RP on, and its id in the index. An empty
    // name records nothing (a disk only the writer knows).
    void AddDisk(const std::string& id, const std::string& name, uint64_t size);
    // A later size of a recorded disk, from the next RP on.
    void Resize(const std::string& id, uint64_t size);
    // One replicated write (sector-aligned) and its effect on the model.
    void Write(const std::string& id, uint64_t offset, const void* data, uint32_t size);
    // Writes the image's non-zero 64 KiB blocks over the disk.
    void WriteImage(const std::string& id, const std::vector<uint8_t>& image);
    // Cuts an RP; its SeqNum.
    uint64_t Cut(int64_t time, bool consistent = true);
    // The image of a disk as of an RP (its recorded size, or as far as the
    // writes reached).
    std::vector<uint8_t> Image(const std::string& id, uint64_t rp) const;
    const std::vector<uint64_t>& Rps() const { return m_Rps; }
    boost::shared_ptr<CVmRpStore> Vm() const { return m_pVm; }
    // Closes the VM store and the store and stops the library.
    bool Finish();

private:
    struct SDisk {
        std::string Name;
        uint64_t Size = 0;
        std::string Sizes;  // "SEQ:BYTES,..."
        std::vector<uint8_t> Current;
        std::map<uint64_t, std::vector<uint8_t>> AtRp;
        std::map<uint64_t, uint64_t> SizeAtRp;
        uint64_t PendingSize = 0;  // recorded at the next cut
    };
    void SaveDisk(const std::string& id, const SDisk& disk);

    bool m_bOk = false;
    bool m_bStarted = false;
    boost::shared_ptr<CRpStore> m_pStore;
    boost::shared_ptr<CVmRpStore> m_pVm;
    uint64_t m_SeqNum = 0;
    std::vector<std::string> m_Order;  // disk ids in the order added
    std::map<std::string, SDisk> m_Disks;
    std::vector<uint64_t> m_Rps;
};

// A replication service in a child process: it creates a VM store with one
// disk (recorded as `rpstore protect` records it, named "system.img") and,
// on the parent's word, writes rounds of data and cuts an RP after each,
// prunes or merges, all while it holds the VM store's writer lock. Round r
// writes new random data over a quarter of the disk and cuts an RP that is
// not consistent, stamped 60 seconds after the one before (long ago, so
// that merging finds every RP due). Its journal files are rolled at 1 MiB,
// so that a round fills about one, and a prune or merge removes files.
// Commands run in the order given and are answered in that order. The
// library runs in the child only: the parent must not have it started.
class CWriterProcess {
public:
    // Forks the child, which creates the VM store under storeDir; its log
    // and configuration go to dir.
    CWriterProcess(const std::string& storeDir, const std::string& vmId, const std::string& diskId,
                   uint64_t diskSize, const std::string& dir);
    // Stop, then kills the child if it did not end.
    ~CWriterProcess();
    CWriterProcess(const CWriterProcess&) = delete;
    CWriterProcess& operator=(const CWriterProcess&) = delete;

    // Asks for `count` rounds and returns at once: they run while the parent
    // goes on.
    void QueueRounds(uint32_t count);
    // Waits for the rounds asked for; the SeqNum of the last RP cut, 0 when
    // a round failed or the child is gone.
    uint64_t WaitRounds();
    // One round; its RP's SeqNum, or 0.
    uint64_t Round();
    // The SeqNum the next round's RP will get, or 0.
    uint64_t NextRp();
    // Has the child write the disk's image as of an RP it cut to a file in
    // its directory; the file's path, empty on a failure.
    std::string SaveImage(uint64_t rp);
    // Deletes the RPs from the oldest up to rp (pruneChanges).
    bool Prune(uint64_t rp);
    // Switches merging on with rules that find every RP due (60 s -> 60 s,
    // then 10 years -> 3 min) and waits until a merge has run to its end.
    bool Merge();
    // The chain has an RP with this SeqNum (on any level).
    bool HasRp(uint64_t rp);
    // Closes the VM store and the library and ends the child; true when it
    // ended cleanly.
    bool Stop();

private:
    struct SMessage {
        char Op = 0;
        uint64_t Value = 0;
    };
    bool Send(char op, uint64_t value);
    bool Receive(SMessage* pReply);
    // Waits for the queued rounds, then sends the command and waits for its
    // answer: its value, or 0 with *pOk false on a failure.
    uint64_t Call(char op, uint64_t value, bool* pOk);
    // The child's loop over the commands on fd; its exit code.
    static int Child(int fd, const std::string& storeDir, const std::string& vmId, const std::string& diskId,
                     uint64_t diskSize, const std::string& dir);

    std::string m_Dir;
    int m_Pid = -1;
    int m_Fd = -1;  // the parent's end of the socket pair: commands out, answers in
    uint32_t m_Queued = 0;  // rounds asked for and not answered yet
    uint64_t m_LastRp = 0;
    bool m_bFailed = false;
};

}  // namespace nbdtest
