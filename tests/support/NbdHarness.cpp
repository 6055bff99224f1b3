/*
 * Starts an NBD server over a store on disk, builds such stores together with an in-memory model
 * of their contents, and keeps a store being written in a second process while a server reads it.
 * Programs are run by fork and exec, and a started server counts as ready once its pid file has
 * text. CStoreBuilder applies each write to the store and to the model, and Cut freezes the model
 * under the new RP's number so Image can return it later. CWriterProcess forks a child that owns
 * such a builder and answers one-byte commands over a socket pair, strictly in order.
 */
#include "support/NbdHarness.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "ZOZ/RpStore/RpStoreManager.h"
#include "ZOZ/RpStore/Status.h"
#include "ZOZ/RpStore/VmRpStore.h"

extern char** environ;

namespace nbdtest {

namespace fs = std::filesystem;

namespace {

// The pointers lead into the caller's strings, which must stay alive and unchanged until exec. The
// closing null is the end mark execve looks for.
std::vector<char*> CStrings(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (std::string& text : strings)
        pointers.push_back(&text[0]);
    pointers.push_back(nullptr);
    return pointers;
}

// The environment of this process with the extra entries replacing or
// adding names.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra)
{
    std::vector<std::string> merged;
    for (char** entry = environ; *entry; ++entry) {
        std::string text(*entry);
        const std::string name = text.substr(0, text.find('='));
        const bool replaced = std::any_of(extra.begin(), extra.end(), [&name](const std::string& added) {
            // Comparing one character past the name takes in the '=', so an added PATHX=1 does not
            // replace PATH: its first five characters are "PATHX", not "PATH=".
            return added.compare(0, name.size() + 1, name + "=") == 0;
        });
        if (!replaced)
            merged.push_back(text);
    }
    merged.insert(merged.end(), extra.begin(), extra.end());
    return merged;
}

// Forks and execs argv with stdin from /dev/null and stdout/stderr to the
// given descriptors (-1: /dev/null). The child's pid, or -1.
int Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int outFd, int errFd)
{
    // All strings and pointer arrays are built before the fork, because the child may not allocate
    // memory.
    std::vector<std::string> args = argv;
    std::vector<std::string> environment = MergedEnvironment(env);
    std::vector<char*> argPointers = CStrings(args);
    std::vector<char*> envPointers = CStrings(environment);
    // execve searches no PATH, so a bare name is resolved here, with the PATH of this process and
    // not one passed in env.
    const std::string program = argv[0].find('/') == std::string::npos ? FindProgram(argv[0]) : argv[0];
    if (program.empty())
        return -1;
    // A failed fork returns -1 through the same branch as the parent's pid. A failed exec shows
    // only later, as exit code 127 of the child.
    const int pid = ::fork();
    if (pid != 0)
        return pid;
    // In the child only async-signal-safe calls until exec.
    const int nullFd = ::open("/dev/null", O_RDWR);
    ::dup2(nullFd, 0);
    ::dup2(outFd >= 0 ? outFd : nullFd, 1);
    ::dup2(errFd >= 0 ? errFd : nullFd, 2);
    ::execve(program.c_str(), argPointers.data(), envPointers.data());
    ::_exit(127);
}

// Reaps the child and gives its exit code. A child ended by a signal has none and gives -1, the
// same as a failed wait.
int WaitFor(int pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string FindProgram(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty PATH entry stands for the current directory.
        const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    // Server programs often live in the sbin directories, which an ordinary user's PATH may leave
    // out.
    for (const char* extra : {"/usr/sbin/", "/sbin/"}) {
        const std::string candidate = std::string(extra) + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::string();
}

// Blocks until the program ends. When it cannot be started, ExitCode keeps its initial value and
// Err says why.
SProgramResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env)
{
    SProgramResult result;
    // Output goes through files: a program that fills a pipe while nobody
    // reads would hang.
    char outName[] = "/tmp/rpstore-nbd-out-XXXXXX";
    char errName[] = "/tmp/rpstore-nbd-err-XXXXXX";
    const int outFd = ::mkstemp(outName);
    const int errFd = ::mkstemp(errName);
    if (outFd >= 0 && errFd >= 0) {
        const int pid = Spawn(argv, env, outFd, errFd);
        if (pid > 0)
            result.ExitCode = WaitFor(pid);
        else
            result.Err = "cannot start " + argv[0];
    }
    if (outFd >= 0) {
        ::close(outFd);
        // The file is read by name from its start, after the child has ended, so the output is
        // complete.
        result.Out = ReadFile(outName);
        ::unlink(outName);
    }
    if (errFd >= 0) {
        ::close(errFd);
        // Appended rather than assigned, to keep a "cannot start" message set above.
        result.Err += ReadFile(errName);
        ::unlink(errName);
    }
    return result;
}

// The digest is the first 64 characters of the tool's output, before the file name. An empty
// string means the tool failed or is not installed.
std::string Sha256OfFile(const std::string& path)
{
    SProgramResult result = RunProgram({"sha256sum", path});
    if (result.ExitCode != 0 || result.Out.size() < 64)
        return std::string();
    return result.Out.substr(0, 64);
}

// A file that cannot be opened gives an empty string, just like an empty file. The wait for the
// pid file and Log() both work with that.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<uint8_t> ReadBytes(const std::string& path)
{
    const std::string text = ReadFile(path);
    return std::vector<uint8_t>(text.begin(), text.end());
}

bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

CTempDir::CTempDir(const std::string& prefix)
{
    std::random_device seed;
    fs::path dir = fs::temp_directory_path() / (prefix + "-" + std::to_string(seed()) + std::to_string(seed()));
    fs::create_directories(dir);
    m_Path = dir.string();
}

CTempDir::~CTempDir()
{
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code error;
    fs::remove_all(m_Path, error);
}

std::string SanitizerPreload()
{
    // An instrumented test finds its runtime among its own mappings; the
    // same runtime must come first in the server, which is not instrumented.
    // The C++ runtime follows it: the sanitizer resolves the functions it
    // wraps (__cxa_throw among them) when it starts, and a C program such
    // as nbdkit would otherwise load libstdc++ only with the plugin, too
    // late, so that the first exception thrown in the library aborted.
    std::ifstream maps("/proc/self/maps");
    std::string line;
    std::string runtime;
    std::string cxxRuntime;
    while (std::getline(maps, line)) {
        // The device numbers in a mapping line are written with a colon, so the first slash begins
        // the path. Lines without one, such as the heap and the stack, name no file.
        const size_t slash = line.find('/');
        if (slash == std::string::npos)
            continue;
        const std::string path = line.substr(slash);
        const std::string file = fs::path(path).filename().string();
        if (file.rfind("libasan.so", 0) == 0 || file.rfind("libtsan.so", 0) == 0)
            runtime = path;
        else if (file.rfind("libstdc++.so", 0) == 0)
            cxxRuntime = path;
    }
    if (runtime.empty())
        return std::string();
    // For example "LD_PRELOAD=/lib/libasan.so /lib/libstdc++.so"; without a sanitizer the result
    // above is empty and the server's environment stays as it was.
    return "LD_PRELOAD=" + runtime + (cxxRuntime.empty() ? "" : " " + cxxRuntime);
}

CNbdServer::~CNbdServer()
{
    if (m_Pid > 0)
        Stop();
}

bool CNbdServer::Start(const SArgs& args, std::string* pError)
{
    const std::string socket = args.Dir + "/nbd.sock";
    const std::string pidFile = args.Dir + "/nbd.pid";
    // Staying in the foreground (-f) keeps the forked pid the server's own, which Stop needs to
    // signal it and collect its exit code. Filters must come before the plugin on the command
    // line, and the plugin's parameters after it.
    std::vector<std::string> argv = {"nbdkit", "-f", "-r", "-U", socket, "-P", pidFile};
    for (const std::string& filter : args.Filters)
        argv.push_back("--filter=" + filter);
    argv.push_back(args.Plugin);
    argv.insert(argv.end(), args.Params.begin(), args.Params.end());
    return StartCommand(argv, args.Dir, args.Env, pError);
}

// The command itself must be told to use nbd.sock and nbd.pid in `dir`: Uri() hands out the first,
// and the wait below watches the second.
bool CNbdServer::StartCommand(const std::vector<std::string>& argv, const std::string& dir,
                              const std::vector<std::string>& extraEnv, std::string* pError)
{
    m_Dir = dir;
    const std::string socket = m_Dir + "/nbd.sock";
    const std::string pidFile = m_Dir + "/nbd.pid";
    std::error_code ignored;
    // A pid file left by an earlier server would end the wait below at once, and a leftover socket
    // file would keep the new server from binding its address.
    fs::remove(socket, ignored);
    fs::remove(pidFile, ignored);

    std::vector<std::string> env = extraEnv;
    const std::string preload = SanitizerPreload();
    if (!preload.empty())
        env.push_back(preload);

    // Truncated at each start, so Log() shows this server only. The child has its own duplicates,
    // so the parent can close its descriptor right after the spawn.
    const int logFd = ::open((m_Dir + "/nbdkit.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    m_Pid = Spawn(argv, env, logFd, logFd);
    if (logFd >= 0)
        ::close(logFd);
    // Only an unknown program or a failed fork ends here. A failed exec still yields a pid and is
    // noticed in the loop, when the child has ended.
    if (m_Pid <= 0) {
        *pError = "cannot start " + argv[0];
        m_Pid = -1;
        return false;
    }
    // The pid file appears once the server listens. A wide bound: a loaded
    // machine running a sanitizer build starts the server slowly.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (std::chrono::steady_clock::now() < deadline) {
        // The file can exist for a moment before its text is written, so an empty one does not
        // count yet.
        if (fs::exists(pidFile, ignored) && !ReadFile(pidFile).empty())
            return true;
        int status = 0;
        // This wait reaps a server that ended early. The pid is forgotten with it, so that Stop
        // cannot signal a process that has since been given the same number.
        if (::waitpid(m_Pid, &status, WNOHANG) == m_Pid) {
            m_Pid = -1;
            *pError = argv[0] + " ended before serving: " + Log();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    *pError = argv[0] + " did not start serving: " + Log();
    Stop();
    return false;
}

std::string CNbdServer::Uri() const
{
    return "nbd+unix:///?socket=" + m_Dir + "/nbd.sock";
}

// Waits without a time limit for the server to end after SIGTERM. Gives -1 when no server is
// running, so a second call does no harm, and also when the signal itself ended the server.
int CNbdServer::Stop()
{
    if (m_Pid <= 0)
        return -1;
    ::kill(m_Pid, SIGTERM);
    const int code = WaitFor(m_Pid);
    m_Pid = -1;
    return code;
}

std::string CNbdServer::Log() const
{
    return ReadFile(m_Dir + "/nbdkit.log");
}

// ---- CStoreBuilder -----------------------------------------------------------

CStoreBuilder::CStoreBuilder(const std::string& storeDir, const std::string& vmId, uint64_t cacheBytes)
{
    CRpStoreManager::InitArgs initArgs;
    initArgs.CacheSize = cacheBytes;
    // Set before Initialize, so that Finish undoes the manager even when a later step fails. m_bOk
    // is set only at the end, once every step has passed; without it Write and Cut do nothing.
    m_bStarted = true;
    if (CRpStoreManager::Initialize(initArgs).IsError())
        return;
    CRpStoreManager::OpenRpStoreArgs storeArgs;
    storeArgs.Id = 1;
    storeArgs.Path = storeDir;
    if (CRpStoreManager::Get()->OpenRpStore(storeArgs, &m_pStore).IsError())
        return;
    CRpStore::OpenVmRpStoreArgs vmArgs;
    vmArgs.Guid = vmId;
    vmArgs.Create = true;
    if (m_pStore->OpenVmRpStore(vmArgs, &m_pVm).IsError())
        return;
    // Over an existing VM store (a test reopening what a server left) the
    // sequence numbers go on from its last one; the model knows only what
    // this builder writes.
    uint64_t last = 0;
    if (m_pVm->getLastSeqNum(&last).IsError())
        return;
    m_SeqNum = last;
    m_bOk = true;
}

CStoreBuilder::~CStoreBuilder()
{
    Finish();
}

// Rewrites the whole "Disks" list, comma-separated in the order of AddDisk, along with this disk's
// properties. Disks without a name get no entry. After the first failure the remaining properties
// are skipped and m_bOk stays false.
void CStoreBuilder::SaveDisk(const std::string& id, const SDisk& disk)
{
    if (disk.Name.empty())
        return;
    std::string index;
    for (const std::string& other : m_Order) {
        if (m_Disks[other].Name.empty())
            continue;
        if (!index.empty())
            index += ',';
        index += other;
    }
    m_bOk = m_bOk && !m_pVm->setProperty("Disks", index).IsError();
    m_bOk = m_bOk && !m_pVm->setProperty("Disk." + id + ".Name", disk.Name).IsError();
    m_bOk = m_bOk && !m_pVm->setProperty("Disk." + id + ".Size", static_cast<int64_t>(disk.Size)).IsError();
    m_bOk = m_bOk && !m_pVm->setProperty("Disk." + id + ".Sizes", disk.Sizes).IsError();
}

void CStoreBuilder::AddDisk(const std::string& id, const std::string& name, uint64_t size)
{
    m_Order.push_back(id);
    SDisk& disk = m_Disks[id];
    disk.Name = name;
    // The size reaches the store only with the next Cut, which ties it to an RP; a pending size of
    // 0 means there is nothing to record.
    disk.PendingSize = size;
    disk.Current.assign(static_cast<size_t>(size), 0);
}

void CStoreBuilder::Resize(const std::string& id, uint64_t size)
{
    SDisk& disk = m_Disks[id];
    disk.PendingSize = size;
    // Shrinking drops the model's bytes past the new end, so growing again later brings back zeros
    // and not the old data.
    disk.Current.resize(static_cast<size_t>(size), 0);
}

void CStoreBuilder::Write(const std::string& id, uint64_t offset, const void* data, uint32_t size)
{
    if (!m_bOk)
        return;
    // Every write takes a sequence number of its own. After three writes from 0, the next RP is
    // number 4.
    m_bOk = !m_pVm->write(id, ++m_SeqNum, offset, size, data).IsError();
    SDisk& disk = m_Disks[id];
    if (disk.Current.size() < offset + size)
        disk.Current.resize(static_cast<size_t>(offset + size), 0);
    std::memcpy(disk.Current.data() + offset, data, size);
}

// Blocks of zeros are not written, so the store matches the model only where the disk held zeros
// before.
void CStoreBuilder::WriteImage(const std::string& id, const std::vector<uint8_t>& image)
{
    const size_t block = 64 * 1024;
    for (size_t at = 0; at < image.size(); at += block) {
        const size_t length = std::min(block, image.size() - at);
        const bool zero = std::all_of(image.begin() + at, image.begin() + at + length, [](uint8_t b) { return b == 0; });
        if (!zero) {
            // Whole sectors: an image whose size is not a multiple of the
            // sector size ends in a padded sector.
            std::vector<uint8_t> data(image.begin() + at, image.begin() + at + length);
            // A last piece of 1000 bytes is rounded up to 1024: (1000 + 511) / 512 is 2, times
            // 512.
            data.resize((length + 511) / 512 * 512, 0);
            Write(id, at, data.data(), static_cast<uint32_t>(data.size()));
        }
    }
    SDisk& disk = m_Disks[id];
    // The model becomes the image followed by zeros. A disk larger than the image keeps its size.
    disk.Current.resize(std::max(disk.Current.size(), image.size()), 0);
    std::copy(image.begin(), image.end(), disk.Current.begin());
    std::fill(disk.Current.begin() + image.size(), disk.Current.end(), 0);
}

// An RP takes the next sequence number after the writes it covers. 0 means an earlier step had
// already failed; a failure during the cut still returns the number, so callers check Ok() too.
uint64_t CStoreBuilder::Cut(int64_t time, bool consistent)
{
    if (!m_bOk)
        return 0;
    const uint64_t rp = ++m_SeqNum;
    for (const std::string& id : m_Order) {
        SDisk& disk = m_Disks[id];
        if (disk.PendingSize != 0) {
            disk.Size = disk.PendingSize;
            // Builds a history of RP and size pairs: 1 MiB at RP 3 gives "3:1048576", and growth
            // to 2 MiB by RP 7 makes it "3:1048576,7:2097152". It is saved before createRP, so the
            // RP does not appear without its size.
            disk.Sizes += (disk.Sizes.empty() ? "" : ",") + std::to_string(rp) + ":" + std::to_string(disk.Size);
            disk.PendingSize = 0;
            SaveDisk(id, disk);
        }
    }
    m_bOk = m_bOk && !m_pVm->createRP(rp, time, consistent, false).IsError();
    for (auto& entry : m_Disks) {
        SDisk& disk = entry.second;
        // A full copy of each disk per RP, so memory grows with disk size times RPs; test disks
        // should stay small.
        disk.AtRp[rp] = disk.Current;
        disk.SizeAtRp[rp] = disk.Size;
    }
    m_Rps.push_back(rp);
    return rp;
}

// Cut or padded with zeros to the size recorded for that RP, as writes may have passed the disk's
// end. An unknown disk or RP throws std::out_of_range, so callers check first.
std::vector<uint8_t> CStoreBuilder::Image(const std::string& id, uint64_t rp) const
{
    const SDisk& disk = m_Disks.at(id);
    std::vector<uint8_t> image = disk.AtRp.at(rp);
    const uint64_t size = disk.SizeAtRp.at(rp);
    if (size != 0)
        image.resize(static_cast<size_t>(size), 0);
    return image;
}

bool CStoreBuilder::Finish()
{
    if (!m_bStarted)
        return m_bOk;
    if (m_pVm) {
        // The close stands left of the && so that it runs even after an earlier failure. The VM
        // store is closed before the store that holds it, and the manager goes last.
        m_bOk = !m_pStore->CloseVmRpStore(m_pVm).IsError() && m_bOk;
        m_pVm.reset();
    }
    if (m_pStore) {
        m_bOk = !CRpStoreManager::Get()->CloseRpStore(m_pStore).IsError() && m_bOk;
        m_pStore.reset();
    }
    CRpStoreManager::UnInitialize();  // always succeeds; failures on the way are only logged
    m_bStarted = false;
    return m_bOk;
}

// ---- CWriterProcess ----------------------------------------------------------

namespace {

// A command or an answer on the socket: one byte, then a number.
const size_t kMessageSize = 9;
const uint32_t kRoundWrite = 256 * 1024;  // bytes per replicated write of a round

// A stream socket may take only part of the data, so the loop goes on from what was sent.
bool SendAll(int fd, const unsigned char* data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        // The peer may be gone: a failed send, never a SIGPIPE.
        const ssize_t sent = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        done += static_cast<size_t>(sent);
    }
    return true;
}

// A receive of 0 bytes means the peer has closed its end. That is a failure even halfway through a
// message.
bool ReceiveAll(int fd, unsigned char* data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t got = ::recv(fd, data + done, size - done, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

bool SendMessage(int fd, char op, uint64_t value)
{
    unsigned char message[kMessageSize];
    message[0] = static_cast<unsigned char>(op);
    // The number travels in the machine's own byte order, which is enough between a process and
    // its fork: 1 byte and 8 bytes make the 9 of kMessageSize.
    std::memcpy(message + 1, &value, sizeof(value));
    return SendAll(fd, message, sizeof(message));
}

bool ReceiveMessage(int fd, char* pOp, uint64_t* pValue)
{
    unsigned char message[kMessageSize];
    if (!ReceiveAll(fd, message, sizeof(message)))
        return false;
    *pOp = static_cast<char>(message[0]);
    std::memcpy(pValue, message + 1, sizeof(*pValue));
    return true;
}

}  // namespace

CWriterProcess::CWriterProcess(const std::string& storeDir, const std::string& vmId, const std::string& diskId,
                               uint64_t diskSize, const std::string& dir)
    : m_Dir(dir)
{
    int fds[2];
    // Close-on-exec keeps programs started later from inheriting an end. Such a copy of the
    // parent's end would hide the parent's death from the child, which notices it by the socket
    // closing.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        m_bFailed = true;
        return;
    }
    m_Pid = ::fork();
    if (m_Pid == 0) {
        ::close(fds[0]);
        // No destructors or exit handlers of the parent's copy run here.
        ::_exit(Child(fds[1], storeDir, vmId, diskId, diskSize, dir));
    }
    ::close(fds[1]);
    m_Fd = fds[0];
    if (m_Pid < 0)
        m_bFailed = true;
}

CWriterProcess::~CWriterProcess()
{
    // Stop clears m_Pid once the child has been reaped. A pid still set means the child gave no
    // good answer, so it is killed and reaped here.
    if (m_Pid > 0 && !Stop() && m_Pid > 0) {
        ::kill(m_Pid, SIGKILL);
        WaitFor(m_Pid);
    }
    if (m_Fd >= 0)
        ::close(m_Fd);
}

// Runs the command loop and returns the exit code. Each command gets one answer, 'k' or 'f' with a
// number, which lets the parent send several rounds ahead and match the answers by order.
int CWriterProcess::Child(int fd, const std::string& storeDir, const std::string& vmId, const std::string& diskId,
                          uint64_t diskSize, const std::string& dir)
{
    const std::string config = dir + "/writer.ini";
    {
        std::ofstream out(config, std::ios::trunc);
        out << "[ZOZ]\nRpStoreJournalMaxFileSizeMB = 1\n";
    }
    ::setenv("RPSTORE_CONFIG", config.c_str(), 1);
    ::setenv("RPSTORE_LOG_FILE", (dir + "/writer.log").c_str(), 1);
    CStoreBuilder builder(storeDir, vmId, 32ull << 20);
    builder.AddDisk(diskId, "system.img", diskSize);
    // Rounded down to whole writes: 10.5 MiB / 4 is 2.625 MiB, which becomes 2.5 MiB, or ten
    // writes. A disk under 1 MiB gives 0, and its rounds cut RPs without writing.
    const uint64_t quarter = diskSize / 4 / kRoundWrite * kRoundWrite;
    // The fixed seed makes each run write the same bytes.
    std::mt19937 random(7);
    std::vector<uint8_t> data(kRoundWrite);
    uint64_t round = 0;
    char op = 0;
    uint64_t value = 0;
    while (ReceiveMessage(fd, &op, &value)) {
        bool ok = builder.Ok();
        uint64_t answer = 0;
        const boost::shared_ptr<CVmRpStore> vm = builder.Vm();
        switch (op) {
        case 'r': {
            ++round;
            // Round 1 fills the second quarter, round 2 the third, round 3 the fourth and round 4
            // the first, so each round overwrites what was written four rounds earlier.
            const uint64_t start = (round % 4) * quarter;
            for (uint64_t at = 0; at < quarter; at += kRoundWrite) {
                for (uint8_t& byte : data)
                    byte = static_cast<uint8_t>(random());
                builder.Write(diskId, start + at, data.data(), kRoundWrite);
            }
            answer = builder.Cut(1700000000 + 60 * static_cast<int64_t>(round), false);
            ok = builder.Ok();
            break;
        }
        case 'n': {
            uint64_t last = 0;
            ok = ok && !vm->getLastSeqNum(&last).IsError();
            // Foretells the next round's RP: with ten writes a round and 11 as the last number,
            // the writes take 12 to 21 and the RP is 22.
            answer = last + quarter / kRoundWrite + 1;
            break;
        }
        case 'i': {
            const std::vector<uint64_t>& rps = builder.Rps();
            // Image throws for an RP this builder did not cut, so the list is searched first.
            ok = ok && std::find(rps.begin(), rps.end(), value) != rps.end() &&
                 WriteBytes(dir + "/image-" + std::to_string(value), builder.Image(diskId, value));
            break;
        }
        case 'p': ok = ok && !vm->pruneChanges(value).IsError(); break;
        case 'm': {
            const std::map<int32_t, int32_t> rules = {{60, 60}, {10 * 365 * 86400, 180}};
            ok = ok && !vm->setMergeRules(rules).IsError() && !vm->enableRPMerging(true).IsError();
            // The merge runs on the store manager's pool; a wide bound for a
            // loaded machine.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
            // Both tests are needed: just after merging is enabled no merge may be running because
            // none has begun yet.
            while (ok && (vm->GetLastMergeTime() == 0 || vm->isMergeRunning()) &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // Tells a finished merge from a wait that ran out of time.
            ok = ok && vm->GetLastMergeTime() != 0 && !vm->isMergeRunning();
            break;
        }
        // An absent RP is a good answer of 0; 'f' is kept for a builder that has failed.
        case 'h': answer = ok && vm->GetRp(value) ? 1 : 0; break;
        case 'q': ok = builder.Finish(); break;
        default: ok = false; break;
        }
        if (!SendMessage(fd, ok ? 'k' : 'f', answer) || op == 'q')
            return ok ? 0 : 1;
    }
    // The parent went away without a word.
    return builder.Finish() ? 0 : 1;
}

bool CWriterProcess::Send(char op, uint64_t value)
{
    if (m_Fd < 0 || !SendMessage(m_Fd, op, value)) {
        m_bFailed = true;
        return false;
    }
    return true;
}

bool CWriterProcess::Receive(SMessage* pReply)
{
    if (m_Fd < 0 || !ReceiveMessage(m_Fd, &pReply->Op, &pReply->Value)) {
        m_bFailed = true;
        return false;
    }
    return true;
}

// Returns without waiting, so a test can act while the child is writing. Only commands that were
// sent are counted, since only those will be answered.
void CWriterProcess::QueueRounds(uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
        if (Send('r', 0))
            ++m_Queued;
}

uint64_t CWriterProcess::WaitRounds()
{
    for (; m_Queued > 0; --m_Queued) {
        SMessage reply;
        // The failure flag stays set: after one bad round this and every later wait returns 0,
        // though the remaining answers are still taken off the socket.
        if (!Receive(&reply) || reply.Op != 'k' || reply.Value == 0)
            m_bFailed = true;
        else
            m_LastRp = reply.Value;
    }
    return m_bFailed ? 0 : m_LastRp;
}

uint64_t CWriterProcess::Call(char op, uint64_t value, bool* pOk)
{
    // Answers to queued rounds come first on the socket and must be read before this command's
    // own. An 'f' to the command itself does not set m_bFailed, so later calls still work.
    WaitRounds();
    SMessage reply;
    *pOk = !m_bFailed && Send(op, value) && Receive(&reply) && reply.Op == 'k';
    return *pOk ? reply.Value : 0;
}

uint64_t CWriterProcess::Round()
{
    QueueRounds(1);
    return WaitRounds();
}

// Gives the number ahead of time, so a test can name an RP before queueing the round that cuts it.
uint64_t CWriterProcess::NextRp()
{
    bool ok = false;
    return Call('n', 0, &ok);
}

std::string CWriterProcess::SaveImage(uint64_t rp)
{
    bool ok = false;
    Call('i', rp, &ok);
    return ok ? m_Dir + "/image-" + std::to_string(rp) : std::string();
}

bool CWriterProcess::Prune(uint64_t rp)
{
    bool ok = false;
    Call('p', rp, &ok);
    return ok;
}

bool CWriterProcess::Merge()
{
    bool ok = false;
    Call('m', 0, &ok);
    return ok;
}

bool CWriterProcess::HasRp(uint64_t rp)
{
    bool ok = false;
    // False covers both an absent RP and a failed call.
    return Call('h', rp, &ok) == 1 && ok;
}

bool CWriterProcess::Stop()
{
    if (m_Pid <= 0)
        return false;
    bool ok = false;
    Call('q', 0, &ok);
    // Waits only after a good answer, since a child that is stuck might never end. Otherwise the
    // pid stays set and the destructor kills the process.
    const int code = ok ? WaitFor(m_Pid) : -1;
    if (ok)
        m_Pid = -1;
    return ok && code == 0;
}

}  // namespace nbdtest
