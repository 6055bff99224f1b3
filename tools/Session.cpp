#include "tools/Session.h"

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <filesystem>
#include <system_error>
#include <vector>

#include "ZOZ/RpStore/Status.h"
#include "tools/Format.h"
#include "tools/Os.h"
#include "tools/ToolError.h"

namespace rpstool {

namespace fs = std::filesystem;

namespace {

// The id of the one store the command opens; the store manager wants one.
const uint32_t kStoreId = 1;
const char* const kDbFileName = "VmRpStore.Db";

}  // namespace

std::string DefaultStoreDir()
{
    const char* dir = std::getenv("RPSTORE_STORE");
    if (dir && *dir)
        return dir;
    return "./rpstore-data";
}

namespace {

bool g_bWaitForVms = false;

}  // namespace

void WaitForBusyVms(bool wait)
{
    g_bWaitForVms = wait;
}

std::string CSession::LockHolder(const std::string& vmId) const
{
    // The writer's lock file beside the VM's first directory holds its
    // process id (the library writes it when it takes the lock).
    std::ifstream lock((fs::path(m_StoreDir) / (vmId + ".lock")).string());
    long long pid = 0;
    if (!(lock >> pid) || pid <= 0)
        return std::string();
    std::string name;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::getline(comm, name);
    return "process " + std::to_string(pid) + (name.empty() ? std::string() : " (" + name + ")");
}

CSession::CSession(const std::string& storeDir, bool create, uint64_t cacheBytes, bool createParents)
    : m_StoreDir(storeDir)
{
    if (m_StoreDir.empty())
        ThrowUsage("--store: the directory must not be empty");
    SFileInfo info;
    std::string error;
    if (!StatPath(m_StoreDir, &info, &error))
        ThrowFailure("--store: " + error);
    if (info.Exists && !info.IsDirectory)
        ThrowFailure("--store: " + m_StoreDir + " is not a directory");
    if (!info.Exists) {
        if (!create)
            ThrowFailure("--store: no store at " + m_StoreDir);
        // A new store goes into a directory that exists: a mistyped path
        // does not silently grow a tree of directories.
        std::error_code ec;
        const fs::path parent = fs::absolute(m_StoreDir, ec).parent_path();
        if (!createParents && !ec && !fs::is_directory(parent, ec))
            ThrowFailure("--store: " + parent.string() + ", where the new store " + m_StoreDir +
                         " would go, does not exist (give --create to make it)");
        fs::create_directories(m_StoreDir, ec);
        if (ec)
            ThrowFailure("--store: cannot create " + m_StoreDir + ": " + ec.message());
    }
    // The library logs its main events; they belong beside the store, not
    // on the user's terminal, where they would mix with the command's one
    // line of failure. A store the user may only read gets no log: the
    // command's own messages say what went wrong.
    const char* configured = std::getenv("RPSTORE_LOG_FILE");
    if (configured && *configured) {
        if (CanAppendTo(configured, &error)) {
            m_LogNote = std::string(" (the library's log: ") + configured + ")";
        } else {
            setenv("RPSTORE_LOG_FILE", "/dev/null", 1);
            m_LogNote = " (the library's log is off: " + error + ")";
        }
    } else {
        const std::string logPath = (fs::path(m_StoreDir) / "rpstore.log").string();
        if (CanAppendTo(logPath, &error)) {
            SetEnvDefault("RPSTORE_LOG_FILE", logPath);
            m_LogNote = " (the library's log: " + logPath + ")";
        } else {
            SetEnvDefault("RPSTORE_LOG_FILE", "/dev/null");
            m_LogNote = " (the library's log is off: " + error + "; RPSTORE_LOG_FILE names a file for it)";
        }
    }

    CRpStoreManager::InitArgs initArgs;
    initArgs.CacheSize = cacheBytes;
    m_bStarted = true;
    CLmError result = CRpStoreManager::Initialize(initArgs);
    if (result.IsError()) {
        Shutdown();
        ThrowFailure("cannot start the library: " + ErrorText(result));
    }
    CRpStoreManager::OpenRpStoreArgs storeArgs;
    storeArgs.Id = kStoreId;
    storeArgs.Path = m_StoreDir;
    result = CRpStoreManager::Get()->OpenRpStore(storeArgs, &m_pStore);
    if (result.IsError()) {
        Shutdown();
        ThrowFailure("--store: cannot open the store at " + m_StoreDir + ": " + ErrorText(result) + m_LogNote);
    }
}

CSession::~CSession()
{
    Shutdown();
}

void CSession::Shutdown()
{
    if (!m_bStarted)
        return;
    // Results are not looked at here: the session ends after an error has
    // already been reported or after CloseVm gave its own report.
    while (!m_Vms.empty()) {
        m_pStore->CloseVmRpStore(m_Vms.front());
        m_Vms.pop_front();
    }
    if (m_pStore) {
        CRpStoreManager::Get()->CloseRpStore(m_pStore);
        m_pStore.reset();
    }
    CRpStoreManager::UnInitialize();
    m_bStarted = false;
}

boost::shared_ptr<CVmRpStore> CSession::OpenVm(const std::string& vmId, bool create, bool overwrite)
{
    return Open(vmId, create, overwrite, false);
}

boost::shared_ptr<CVmRpStore> CSession::OpenVmReadOnly(const std::string& vmId)
{
    return Open(vmId, false, false, true);
}

boost::shared_ptr<CVmRpStore> CSession::Open(const std::string& vmId, bool create, bool overwrite, bool readOnly)
{
    // The VM id is also the VM directory's name under the store path.
    if (vmId.empty() || vmId == "." || vmId == ".." || vmId.find('/') != std::string::npos)
        ThrowUsage("--vm: '" + vmId + "' cannot be a VM id (it names the VM's directory in the store)");
    // A VM is there when its directory is: whatever the directory holds, it
    // is the library that tells whether it opens, and why not.
    const fs::path vmDir = fs::path(m_StoreDir) / vmId;
    std::error_code missing;
    const bool present = fs::exists(vmDir, missing);
    if (!create && !present)
        ThrowFailure("--vm: no VM '" + vmId + "' in the store at " + m_StoreDir);
    CRpStore::OpenVmRpStoreArgs args;
    args.Guid = vmId;
    args.Create = create;
    args.Overwrite = create && overwrite;
    args.ReadOnly = readOnly;
    if (readOnly)
        args.pJournalSource = m_pJournalSource;
    boost::shared_ptr<CVmRpStore> vm;
    CLmError result = m_pStore->OpenVmRpStore(args, &vm);
    // With --wait a writer held by another process is waited for.
    for (bool said = false; g_bWaitForVms && result.IsError() && ErrorCode(result) == RPS_IN_USE; said = true) {
        if (!said) {
            const std::string holder = LockHolder(vmId);
            std::fprintf(stderr, "rpstore: waiting for %s to let VM '%s' go (--wait)\n",
                         holder.empty() ? "another process" : holder.c_str(), vmId.c_str());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        result = m_pStore->OpenVmRpStore(args, &vm);
    }
    if (result.IsError()) {
        const uint32_t code = ErrorCode(result);
        // Not found, with nothing of a store left in its directory: no VM.
        // A database the library cannot take for a store is a refusal.
        std::error_code ec;
        if (code == RPS_NOT_FOUND && !fs::exists(vmDir / kDbFileName, ec))
            ThrowFailure("--vm: no VM '" + vmId + "' in the store at " + m_StoreDir);
        // Only a writer meets the writer lock; the holder goes on undisturbed.
        if (code == RPS_IN_USE) {
            const std::string holder = LockHolder(vmId);
            ThrowInUse("--vm: VM '" + vmId + "' is in use by another process" +
                       (holder.empty() ? std::string() : " (" + holder + ")") +
                       " (a replication service, or a command changing it): nothing "
                       "was changed; this command works once that process lets the VM go (--wait waits for it), "
                       "and the commands that only read it (rps, info, export, diff, verify, serve) work beside it" +
                       m_LogNote);
        }
        if (readOnly && code == RPS_DB_ERROR) {
            // SQLite reads a write-ahead log that a writer left behind
            // through an index file beside the database, which a user who
            // may not create files there cannot make.
            if (!CanWriteIn(vmDir.string()) && !fs::exists(vmDir / (std::string(kDbFileName) + "-shm"), ec))
                ThrowFailure("--vm: cannot read VM '" + vmId + "': " + ErrorText(result) + ": the write-ahead log " +
                             "its last writer left can be read only by a user who may write " + vmDir.string() +
                             m_LogNote);
            // A writer configured to keep its database to itself makes a
            // reader wait for it and then give up.
            ThrowFailure("--vm: cannot read VM '" + vmId + "': " + ErrorText(result) +
                         " (a replication service running with RpStoreDbExclusiveLocking = 1 keeps its database from "
                         "readers)" +
                         m_LogNote);
        }
        const std::string meaning = OpenRefusalMeaning(code);
        ThrowFailure("--vm: cannot open VM '" + vmId + "': " + ErrorText(result) +
                     (meaning.empty() ? std::string() : ": " + meaning) + m_LogNote);
    }
    m_Vms.push_back(vm);
    return vm;
}

void CSession::CloseVm(const boost::shared_ptr<CVmRpStore>& vm)
{
    auto it = std::find(m_Vms.begin(), m_Vms.end(), vm);
    if (it == m_Vms.end())
        return;
    m_Vms.erase(it);
    Check(m_pStore->CloseVmRpStore(vm), "closing VM '" + vm->GetId() + "'");
}

std::vector<std::string> CSession::ListVms() const
{
    std::vector<std::string> vms;
    std::error_code ec;
    for (fs::directory_iterator it(m_StoreDir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code entryError;
        if (it->is_directory(entryError) && fs::exists(it->path() / kDbFileName, entryError))
            vms.push_back(it->path().filename().string());
    }
    if (ec)
        ThrowFailure("--store: cannot list " + m_StoreDir + ": " + ec.message());
    std::sort(vms.begin(), vms.end());
    return vms;
}

namespace {

// "its RPs: 292 (2024-05-01T08:00:00Z), ..." — the oldest and the newest few
// when there are many.
std::string ExistingRps(const std::list<CVmRpStore::RP>& rps)
{
    if (rps.empty())
        return "; it has no RPs";
    std::vector<const CVmRpStore::RP*> all;
    for (const CVmRpStore::RP& rp : rps)
        all.push_back(&rp);
    const size_t kEnds = 4;
    std::string text = "; its " + std::to_string(all.size()) + (all.size() == 1 ? " RP: " : " RPs: ");
    for (size_t i = 0; i < all.size(); ++i) {
        if (all.size() > 2 * kEnds + 1 && i == kEnds) {
            text += "..., ";
            i = all.size() - kEnds;
        }
        text += std::to_string(all[i]->SeqNum) + " (" + IsoTime(static_cast<int64_t>(all[i]->Time)) + ")" +
                (i + 1 < all.size() ? ", " : "");
    }
    return text;
}

}  // namespace

CVmRpStore::RP FindRp(CVmRpStore* vm, uint64_t seqNum, const std::string& option)
{
    const std::list<CVmRpStore::RP> rps = ListRps(vm);
    for (const CVmRpStore::RP& rp : rps)
        if (rp.SeqNum == seqNum)
            return rp;
    ThrowFailure(option + ": no RP with sequence number " + std::to_string(seqNum) + " in VM '" + vm->GetId() + "'" +
                 ExistingRps(rps));
}

CVmRpStore::RP ChooseRp(CVmRpStore* vm, const std::string& rp, const std::string& at, const std::string& option)
{
    if (rp.empty() == at.empty())
        ThrowUsage(option + ": give an RP by its sequence number (or 'latest'), or --at TIME, one of them");
    const std::list<CVmRpStore::RP> rps = ListRps(vm);
    if (!at.empty()) {
        int64_t time = 0;
        if (!ParseTime(at, &time))
            ThrowUsage("--at: '" + at + "' is neither ISO 8601 UTC (2024-05-01T12:00:00Z) nor seconds");
        const CVmRpStore::RP* chosen = nullptr;
        for (const CVmRpStore::RP& candidate : rps)
            if (static_cast<int64_t>(candidate.Time) <= time)
                chosen = &candidate;
        if (!chosen)
            ThrowFailure("--at: no RP of VM '" + vm->GetId() + "' is at or before " + IsoTime(time) +
                         ExistingRps(rps));
        return *chosen;
    }
    if (rp == "latest") {
        if (rps.empty())
            ThrowFailure(option + ": VM '" + vm->GetId() + "' has no RPs");
        return rps.back();
    }
    uint64_t seqNum = 0;
    if (!ParseUnsigned(rp, &seqNum))
        ThrowUsage(option + ": '" + rp + "' is neither a sequence number nor 'latest'");
    return FindRp(vm, seqNum, option);
}

std::list<CVmRpStore::RP> ListRps(CVmRpStore* vm)
{
    std::list<CVmRpStore::RP> rps;
    CStatus status = vm->GetRpList(&rps);
    if (!status.Ok())
        ThrowFailure("cannot list the RPs of VM '" + vm->GetId() + "': " + RpsCodeName(status.GetCode()));
    return rps;
}

}  // namespace rpstool
