// What the network block device suite and benchmark need around the nbdkit
// plugin: programs run to completion with their output captured, an nbdkit
// server on a Unix socket in a directory of the caller's, and a VM store
// built in this process with the model of every RP's image.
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

// A VM store made in this process and then closed, for a server process to
// serve (a VM store has one process at a time). Keeps the image of each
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

}  // namespace nbdtest
