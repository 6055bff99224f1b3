// nbdkit-rpstore-plugin: serves one disk of a protected VM as of one
// committed recovery point (RP) as a read-only network block device.
//
//   nbdkit rpstore store=DIR vm=VM disk=NAME|ID rp=SEQ [size=BYTES] [cache=BYTES]
//   nbdkit rpstore pool=POOL [ceph_conf=FILE] [client=NAME] [keyring=FILE] [manifest=N] vm=VM disk=... rp=...
//
// With pool= the VM store comes from its copy in a Ceph pool (rpstore push)
// instead of a store directory: the manifest's database is fetched once into
// a temporary directory and the journals are read from the pool's objects.
//
// The process opens the library once (after nbdkit has forked, because the
// library runs threads of its own), the store on DIR with it, and at the
// first connection that needs it a read-only view of the VM store: the RPs
// committed at that instant, read as they were then. The view takes no lock
// and changes nothing, so the server runs beside the replication service
// that writes the VM (in another process), and whatever that writer merges,
// prunes or deletes afterwards, the view keeps reading the RPs it holds
// (their journal files stay open in the view). It is kept until nbdkit shuts
// down, so every connection sees the same image. A connection that asks for
// an RP the view does not hold (one committed after the view opened) has the
// view refreshed once, when no other connection is using it, and looks
// again before it fails.
//
// The disk is named by its id or by the name that `rpstore protect` keeps
// for it. Its size as of the RP comes from the same VM properties:
//   "Disks"            text: the ids the command knows, comma-separated
//   "Disk.<ID>.Name"   text: the disk's name
//   "Disk.<ID>.Size"   number: bytes, as of the newest RP
//   "Disk.<ID>.Sizes"  text: "SEQ:BYTES,..." the size from RP SEQ on
// size= overrides it; a disk whose size nobody recorded is served as far as
// its data reaches, rounded up to whole MiB (as `rpstore export` does).
//
// A missing VM, disk or RP fails the connection with a message naming it
// (nbdkit puts the plugin's name before messages of a connection; messages
// of the configuration phase carry it themselves).
// Requests are served in parallel: point-in-time reads of one VM store may
// run on many threads at once, and each connection's state is fixed when it
// opens.
#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "ZOZ/RpStore/RpStore.h"
#include "ZOZ/RpStore/RpStoreManager.h"
#include "ZOZ/RpStore/Status.h"
#include "ZOZ/RpStore/VmRpStore.h"
#ifdef RPSTORE_HAVE_POOL
#include "ZOZ/Pool/PoolCopy.h"
#endif

#define NBDKIT_API_VERSION 2
#include <nbdkit-plugin.h>

#ifndef RPSTORE_VERSION_TEXT
#define RPSTORE_VERSION_TEXT "0.1.0"
#endif

namespace {

// The id under which the plugin opens its one store; the store manager
// shares a store by id, so other users of the library in this process reach
// the same store (and the same VM stores) under it.
const uint32_t kStoreId = 1;
// The granularity of the allocation map given to clients (extents) and of
// the data end of a disk whose size was not recorded (whole MiB).
const uint32_t kMapExtent = 64 * 1024;
const uint64_t kDataEndUnit = 1024 * 1024;
const uint64_t kDefaultCacheBytes = 256ull << 20;

// ---- Parameters ------------------------------------------------------------

struct SServeConfig {
    std::string Store;  // absolute: nbdkit changes directory when it forks
    std::string Vm;
    std::string Disk;
    uint64_t Rp = 0;
    bool RpGiven = false;
    uint64_t Size = 0;  // 0: from the VM properties
    uint64_t CacheBytes = kDefaultCacheBytes;
    // The copy in a pool: Pool set. Store is then a temporary directory made
    // after the fork and removed at cleanup.
    std::string Pool;
    std::string CephConf;
    std::string Client;
    std::string Keyring;
    uint64_t Manifest = 0;  // 0: the newest
};

SServeConfig g_Config;

std::string Upper(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream stream(text);
    while (std::getline(stream, part, separator))
        if (!part.empty())
            parts.push_back(part);
    return parts;
}

bool ParseUnsigned(const std::string& text, uint64_t* pValue)
{
    if (text.empty() || text.size() > 20)
        return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    *pValue = value;
    return true;
}

std::string CodeName(const CLmError& error)
{
    return RpsCodeName(StatusCodeFromLmError(error));
}

// ---- The library, the store and the view of the VM store -------------------

// Process-wide state, set up by after_fork and torn down by cleanup. The
// view is opened by the first connection that finds it missing and kept
// until cleanup: what it holds stays readable for the server's lifetime, and
// the library keeps its caches across connections.
struct SProcess {
    std::mutex Lock;
    bool bStarted = false;               // the store manager is initialized; guarded by Lock
    boost::shared_ptr<CRpStore> pStore;  // guarded by Lock
    // The read-only view; null until a connection opens it. Guarded by Lock.
    boost::shared_ptr<CVmRpStore> pView;
    // Connections serving from the view (each with a change reader on it):
    // the view is refreshed only while there are none. Guarded by Lock.
    uint32_t Users = 0;
    // Every connection's disk, so that cleanup can give back the change
    // readers of connections nbdkit never closed: a server told to quit
    // while connections are open does not call their close. Guarded by Lock.
    std::set<class CServedDisk*> Disks;
#ifdef RPSTORE_HAVE_POOL
    // Serving from a pool: the connection and the manifest's journal files;
    // the source outlives every view. Guarded by Lock.
    std::unique_ptr<CPoolCopy> pPool;
    std::unique_ptr<CPoolJournalSource> pSource;
#endif
};

SProcess g_Process;

// Gives the view back; the caller holds g_Process.Lock.
void CloseViewLocked()
{
    if (!g_Process.pView)
        return;
    CLmError result = g_Process.pStore->CloseVmRpStore(g_Process.pView);
    if (result.IsError())
        nbdkit_error("rpstore: closing VM '%s' failed: %s", g_Config.Vm.c_str(), CodeName(result).c_str());
    g_Process.pView.reset();
}

// Closes what after_fork and the connections opened, in the library's
// order. The caller holds g_Process.Lock.
void ShutdownLibrary()
{
    if (!g_Process.bStarted)
        return;
    CloseViewLocked();
    if (g_Process.pStore) {
        CLmError result = CRpStoreManager::Get()->CloseRpStore(g_Process.pStore);
        if (result.IsError())
            nbdkit_error("rpstore: closing the store at %s failed: %s", g_Config.Store.c_str(),
                         CodeName(result).c_str());
        g_Process.pStore.reset();
    }
    CLmError result = CRpStoreManager::UnInitialize();  // always succeeds; failures on the way are logged
    (void)result;
    g_Process.bStarted = false;
#ifdef RPSTORE_HAVE_POOL
    if (g_Process.pPool) {
        g_Process.pSource.reset();
        g_Process.pPool.reset();
        std::error_code error;
        std::filesystem::remove_all(g_Config.Store, error);  // the fetched database: nothing else is there
    }
#endif
}

// The view, opened when missing (*pOpened then set). Null with the
// connection's message given to nbdkit_error when the VM is missing or
// cannot be read. The caller holds g_Process.Lock.
boost::shared_ptr<CVmRpStore> GetViewLocked(bool* pOpened)
{
    *pOpened = false;
    if (!g_Process.bStarted || !g_Process.pStore) {
        nbdkit_error("the store at %s is not open", g_Config.Store.c_str());
        return boost::shared_ptr<CVmRpStore>();
    }
    if (g_Process.pView && g_Process.pView->IsOpen())
        return g_Process.pView;
    // A view whose refresh failed is closed for reads: it is given back and
    // opened afresh.
    CloseViewLocked();

    // Opening without Create never makes a VM store: a missing VM directory
    // or database is RPS_NOT_FOUND and leaves the store as it was. A
    // read-only open takes no lock: the replication service may be writing.
    CRpStore::OpenVmRpStoreArgs args;
    args.Guid = g_Config.Vm;
    args.ReadOnly = true;
#ifdef RPSTORE_HAVE_POOL
    args.pJournalSource = g_Process.pSource.get();
#endif
    boost::shared_ptr<CVmRpStore> pView;
    CLmError result = g_Process.pStore->OpenVmRpStore(args, &pView);
    if (result.IsError()) {
        const uint32_t code = StatusCodeFromLmError(result);
        if (code == RPS_NOT_FOUND)
            nbdkit_error("no VM '%s' in the store at %s", g_Config.Vm.c_str(), g_Config.Store.c_str());
        else if (code == RPS_INVALID)
            nbdkit_error("'%s' cannot be a VM id", g_Config.Vm.c_str());
        else if (code == RPS_DB_ERROR)
            nbdkit_error("cannot read VM '%s' in the store at %s: %s (a service with RpStoreDbExclusiveLocking = 1 "
                         "keeps its database from readers; see the library's log)",
                         g_Config.Vm.c_str(), g_Config.Store.c_str(), CodeName(result).c_str());
        else
            nbdkit_error("cannot read VM '%s' in the store at %s: %s (see the library's log)", g_Config.Vm.c_str(),
                         g_Config.Store.c_str(), CodeName(result).c_str());
        nbdkit_set_error(code == RPS_NOT_FOUND ? ENOENT : EIO);
        return boost::shared_ptr<CVmRpStore>();
    }
    g_Process.pView = pView;
    *pOpened = true;
    return pView;
}

// ---- The disk table that `rpstore protect` keeps -----------------------------

struct SDiskInfo {
    std::string Id;
    std::string Name;
    uint64_t Size = 0;                                  // as of the newest RP; 0 when unknown
    std::vector<std::pair<uint64_t, uint64_t>> Sizes;  // (SeqNum, bytes) ascending

    // The size in force at RP seqNum (0 when unknown). An RP older than the
    // first recorded size takes the oldest size known.
    uint64_t SizeAt(uint64_t seqNum) const
    {
        uint64_t size = 0;
        for (const auto& entry : Sizes) {
            if (entry.first > seqNum)
                break;
            size = entry.second;
        }
        if (size == 0 && !Sizes.empty())
            size = Sizes.front().second;
        return size == 0 ? Size : size;
    }
};

// A text or number property; false when it is missing, false with *pFailed
// set (and the message given) when it cannot be read.
bool GetTextProperty(CVmRpStore* pVm, const std::string& name, std::string* pValue, bool* pFailed)
{
    CLmError result = pVm->getProperty(name, pValue);
    if (!result.IsError())
        return true;
    if (StatusCodeFromLmError(result) != RPS_NOT_FOUND) {
        nbdkit_error("cannot read property %s of VM '%s': %s", name.c_str(), pVm->GetId().c_str(),
                     CodeName(result).c_str());
        *pFailed = true;
    }
    return false;
}

bool GetNumberProperty(CVmRpStore* pVm, const std::string& name, int64_t* pValue, bool* pFailed)
{
    CLmError result = pVm->getProperty(name, pValue);
    if (!result.IsError())
        return true;
    if (StatusCodeFromLmError(result) != RPS_NOT_FOUND) {
        nbdkit_error("cannot read property %s of VM '%s': %s", name.c_str(), pVm->GetId().c_str(),
                     CodeName(result).c_str());
        *pFailed = true;
    }
    return false;
}

// The disks the VM properties name, then the library's disks they do not.
// False (message given) when a property cannot be read.
bool LoadDisks(CVmRpStore* pVm, std::vector<SDiskInfo>* pDisks)
{
    bool failed = false;
    std::string index;
    GetTextProperty(pVm, "Disks", &index, &failed);
    for (const std::string& id : Split(index, ',')) {
        SDiskInfo disk;
        disk.Id = id;
        const std::string prefix = "Disk." + id + ".";
        GetTextProperty(pVm, prefix + "Name", &disk.Name, &failed);
        int64_t size = 0;
        if (GetNumberProperty(pVm, prefix + "Size", &size, &failed) && size > 0)
            disk.Size = static_cast<uint64_t>(size);
        std::string sizes;
        GetTextProperty(pVm, prefix + "Sizes", &sizes, &failed);
        for (const std::string& pair : Split(sizes, ',')) {
            const size_t colon = pair.find(':');
            uint64_t seqNum = 0;
            uint64_t bytes = 0;
            if (colon != std::string::npos && ParseUnsigned(pair.substr(0, colon), &seqNum) &&
                ParseUnsigned(pair.substr(colon + 1), &bytes))
                disk.Sizes.emplace_back(seqNum, bytes);
        }
        if (failed)
            return false;
        pDisks->push_back(disk);
    }
    if (failed)
        return false;
    for (CDisk* pDisk : pVm->GetDisks()) {
        const bool known = std::any_of(pDisks->begin(), pDisks->end(),
                                       [pDisk](const SDiskInfo& disk) { return disk.Id == pDisk->GetId(); });
        if (!known) {
            SDiskInfo disk;
            disk.Id = pDisk->GetId();
            pDisks->push_back(disk);
        }
    }
    return true;
}

// The disk with this id (either case) or, failing that, this name.
const SDiskInfo* FindDisk(const std::vector<SDiskInfo>& disks, const std::string& nameOrId)
{
    const std::string id = Upper(nameOrId);
    for (const SDiskInfo& disk : disks)
        if (disk.Id == id)
            return &disk;
    for (const SDiskInfo& disk : disks)
        if (!disk.Name.empty() && disk.Name == nameOrId)
            return &disk;
    return nullptr;
}

std::string DiskList(const std::vector<SDiskInfo>& disks)
{
    std::string list;
    for (const SDiskInfo& disk : disks) {
        if (!list.empty())
            list += ", ";
        list += disk.Name.empty() ? disk.Id : disk.Name + " (" + disk.Id + ")";
    }
    return list.empty() ? std::string("none") : list;
}

// ---- One connection ----------------------------------------------------------

// What a connection serves. Everything is fixed by Open; the data callbacks
// only read it, from any number of threads at once.
class CServedDisk {
public:
    CServedDisk();
    // Gives the change reader back, then the connection's use of the view.
    ~CServedDisk();
    CServedDisk(const CServedDisk&) = delete;
    CServedDisk& operator=(const CServedDisk&) = delete;

    // Takes the view (refreshed when it lacks the RP and nobody else uses
    // it), registers a change reader on it, then checks the disk and
    // settles the size. False with the message given.
    bool Open();

    uint64_t GetSize() const { return m_Size; }
    // Fills [offset, offset + count) with the disk as of the RP. False with
    // the message given and the errno set.
    bool Read(void* buffer, uint32_t count, uint64_t offset);
    // Adds the allocation map from offset on: extents that some RP of the
    // chain up to the served one holds data in, and holes that read as zeros.
    bool AddExtents(uint32_t count, uint64_t offset, bool onlyOne, struct nbdkit_extents* pExtents);
    // Gives the change reader back for a connection that will never be
    // closed (cleanup); the caller holds g_Process.Lock.
    void AbandonLocked() { m_pReader.reset(); }

private:
    bool Allocated(uint64_t extent) const
    {
        return extent < m_Map.size() * 8 && (m_Map[extent / 8] & (1u << (extent % 8))) != 0;
    }
    // The view with the RP in it, counted as used by this connection. False
    // with the message given.
    bool TakeView();
    // The disk's changed extents from the oldest RP up to the served one.
    bool LoadMap();

    boost::shared_ptr<CVmRpStore> m_pVm;
    bool m_bCounted = false;  // counted in g_Process.Users
    std::unique_ptr<CVmRpStore::CReader> m_pReader;
    std::string m_DiskId;
    std::string m_Label;  // the name the user gave, for messages
    uint64_t m_Rp = 0;
    uint64_t m_Size = 0;
    uint32_t m_SectorSize = 512;
    std::vector<uint8_t> m_Map;  // bit i: extent i of kMapExtent bytes holds data
};

CServedDisk::CServedDisk()
{
    std::lock_guard<std::mutex> guard(g_Process.Lock);
    g_Process.Disks.insert(this);
}

CServedDisk::~CServedDisk()
{
    // The reader goes first: a refresh waits for the view's readers, and
    // one may start as soon as the count is down.
    m_pReader.reset();
    std::lock_guard<std::mutex> guard(g_Process.Lock);
    g_Process.Disks.erase(this);
    if (m_bCounted)
        --g_Process.Users;
}

bool CServedDisk::TakeView()
{
    std::lock_guard<std::mutex> guard(g_Process.Lock);
    bool opened = false;
    m_pVm = GetViewLocked(&opened);
    if (!m_pVm)
        return false;
    if (!m_pVm->GetRp(m_Rp) && !opened && g_Process.Users == 0) {
        // An RP committed after the view opened: a new view has it. Nobody
        // reads from the view now, so it can be given up.
        CStatus status = m_pVm->Refresh();
        if (!status.Ok()) {
            nbdkit_error("cannot read VM '%s' anew to find RP %" PRIu64 ": %s (see the library's log)",
                         g_Config.Vm.c_str(), m_Rp, RpsCodeName(status.GetCode()));
            nbdkit_set_error(EIO);
            CloseViewLocked();
            m_pVm.reset();
            return false;
        }
    }
    if (!m_pVm->IsOpen() || !m_pVm->IsOk()) {
        nbdkit_error("VM '%s' is not readable (its store failed; see the library's log)", g_Config.Vm.c_str());
        nbdkit_set_error(EIO);
        return false;
    }
    if (!m_pVm->GetRp(m_Rp)) {
        std::list<CVmRpStore::RP> rps;
        CStatus status = m_pVm->GetRpList(&rps);
        if (status.Ok() && !rps.empty())
            nbdkit_error("no RP with sequence number %" PRIu64 " in VM '%s' (its RPs run from %" PRIu64
                         " to %" PRIu64 "; `rpstore rps` lists them)",
                         m_Rp, g_Config.Vm.c_str(), rps.front().SeqNum, rps.back().SeqNum);
        else
            nbdkit_error("no RP with sequence number %" PRIu64 " in VM '%s' (it has no RP)", m_Rp,
                         g_Config.Vm.c_str());
        nbdkit_set_error(ENOENT);
        return false;
    }
    // From here on the view is not refreshed under this connection, so the
    // RP and everything checked below stay as they are until it closes.
    ++g_Process.Users;
    m_bCounted = true;
    return true;
}

bool CServedDisk::Open()
{
    m_Rp = g_Config.Rp;
    m_Label = g_Config.Disk;
    if (!TakeView())
        return false;
    m_pReader.reset(new CVmRpStore::CReader(m_pVm));

    std::vector<SDiskInfo> disks;
    if (!LoadDisks(m_pVm.get(), &disks)) {
        nbdkit_set_error(EIO);
        return false;
    }
    const SDiskInfo* pDisk = FindDisk(disks, g_Config.Disk);
    if (!pDisk) {
        nbdkit_error("no disk '%s' in VM '%s' (its disks: %s)", g_Config.Disk.c_str(), g_Config.Vm.c_str(),
                     DiskList(disks).c_str());
        nbdkit_set_error(ENOENT);
        return false;
    }
    m_DiskId = pDisk->Id;
    if (CDisk* pLibraryDisk = m_pVm->GetDisk(m_DiskId))
        m_SectorSize = pLibraryDisk->GetSectorSize();
    if (m_SectorSize == 0 || kMapExtent % m_SectorSize != 0) {
        nbdkit_error("disk '%s' has a sector size of %u bytes, which this server cannot serve",
                     m_Label.c_str(), m_SectorSize);
        nbdkit_set_error(EINVAL);
        return false;
    }
    if (!LoadMap())
        return false;

    m_Size = g_Config.Size != 0 ? g_Config.Size : pDisk->SizeAt(m_Rp);
    if (m_Size == 0) {
        // Nobody recorded the disk's size: serve it as far as its data
        // reaches, in whole MiB.
        for (uint64_t extent = m_Map.size() * 8; extent > 0; --extent)
            if (Allocated(extent - 1)) {
                const uint64_t end = extent * kMapExtent;
                m_Size = (end + kDataEndUnit - 1) / kDataEndUnit * kDataEndUnit;
                break;
            }
    }
    if (m_Size == 0) {
        nbdkit_error("the size of disk '%s' of VM '%s' is not recorded and it holds no data as of RP "
                     "%" PRIu64 "; give size=BYTES",
                     m_Label.c_str(), g_Config.Vm.c_str(), m_Rp);
        nbdkit_set_error(EINVAL);
        return false;
    }
    if (m_Size > static_cast<uint64_t>(INT64_MAX)) {
        nbdkit_error("the size of disk '%s' (%" PRIu64 " bytes) is too large", m_Label.c_str(), m_Size);
        nbdkit_set_error(EINVAL);
        return false;
    }
    return true;
}

bool CServedDisk::LoadMap()
{
    std::list<boost::shared_ptr<CVmRpStore::Bitmap>> bitmaps;
    CLmError result = m_pReader->getChangeBitmaps(m_Rp, 0, static_cast<int>(kMapExtent), &bitmaps);
    if (result.IsError()) {
        nbdkit_error("cannot map the data of VM '%s' as of RP %" PRIu64 ": %s", g_Config.Vm.c_str(), m_Rp,
                     CodeName(result).c_str());
        nbdkit_set_error(EIO);
        return false;
    }
    for (const boost::shared_ptr<CVmRpStore::Bitmap>& pBitmap : bitmaps) {
        if (pBitmap->DiskId != m_DiskId)
            continue;
        const uint8_t* pBytes = pBitmap->Buffer.getData();
        m_Map.assign(pBytes, pBytes + pBitmap->NumBits / 8);
    }
    return true;
}

bool CServedDisk::Read(void* buffer, uint32_t count, uint64_t offset)
{
    // The library reads whole sectors and leaves the sectors that no RP
    // holds as the caller had them: those read as zeros.
    const uint64_t first = offset / m_SectorSize * m_SectorSize;
    const uint64_t end = (offset + count + m_SectorSize - 1) / m_SectorSize * m_SectorSize;
    const bool aligned = first == offset && end == offset + count;
    std::vector<unsigned char> bounce;
    unsigned char* pTarget = static_cast<unsigned char*>(buffer);
    if (!aligned) {
        bounce.assign(static_cast<size_t>(end - first), 0);
        pTarget = bounce.data();
    } else {
        std::memset(buffer, 0, count);
    }

    // Only the allocated extents go to the library: a hole is zeros already,
    // and the chain walk for a range no RP holds visits every RP.
    uint64_t at = first;
    while (at < end) {
        const uint64_t extent = at / kMapExtent;
        uint64_t runEnd = std::min<uint64_t>((extent + 1) * kMapExtent, end);
        const bool allocated = Allocated(extent);
        while (runEnd < end && Allocated(runEnd / kMapExtent) == allocated)
            runEnd = std::min<uint64_t>(runEnd + kMapExtent, end);
        if (allocated) {
            CStatus status = m_pVm->Read(m_Rp, 0, m_DiskId, at, pTarget + (at - first),
                                         static_cast<uint32_t>(runEnd - at));
            if (!status.Ok()) {
                // Serving from a pool, the first object that failed is named.
                std::string from;
#ifdef RPSTORE_HAVE_POOL
                if (g_Process.pSource) {
                    const std::string failure = g_Process.pSource->GetFirstFailure();
                    if (!failure.empty())
                        from = " (" + failure + ")";
                }
#endif
                nbdkit_error("reading disk '%s' as of RP %" PRIu64 " at offset %" PRIu64
                             ", %" PRIu64 " bytes failed: %s%s",
                             m_Label.c_str(), m_Rp, at, runEnd - at, RpsCodeName(status.GetCode()), from.c_str());
                nbdkit_set_error(EIO);
                return false;
            }
        }
        at = runEnd;
    }
    if (!aligned)
        std::memcpy(buffer, bounce.data() + (offset - first), count);
    return true;
}

bool CServedDisk::AddExtents(uint32_t count, uint64_t offset, bool onlyOne, struct nbdkit_extents* pExtents)
{
    const uint64_t requestEnd = std::min<uint64_t>(offset + count, m_Size);
    uint64_t at = offset;
    while (at < requestEnd) {
        const bool allocated = Allocated(at / kMapExtent);
        uint64_t runEnd = std::min<uint64_t>((at / kMapExtent + 1) * kMapExtent, m_Size);
        while (runEnd < m_Size && Allocated(runEnd / kMapExtent) == allocated)
            runEnd = std::min<uint64_t>(runEnd + kMapExtent, m_Size);
        const uint32_t type = allocated ? 0 : (NBDKIT_EXTENT_HOLE | NBDKIT_EXTENT_ZERO);
        if (nbdkit_add_extent(pExtents, at, runEnd - at, type) == -1)
            return false;
        if (onlyOne)
            break;
        at = runEnd;
    }
    return true;
}

// ---- nbdkit callbacks --------------------------------------------------------

int RpStoreConfig(const char* key, const char* value)
{
    const std::string name(key);
    if (name == "store") {
        char* path = nbdkit_absolute_path(value);
        if (!path)
            return -1;
        g_Config.Store = path;
        std::free(path);
    } else if (name == "vm") {
        g_Config.Vm = value;
    } else if (name == "disk") {
        g_Config.Disk = value;
    } else if (name == "rp") {
        if (nbdkit_parse_uint64_t("rp", value, &g_Config.Rp) == -1)
            return -1;
        if (g_Config.Rp == 0) {
            nbdkit_error("rpstore: rp: 0 is no RP's sequence number");
            return -1;
        }
        g_Config.RpGiven = true;
    } else if (name == "size") {
        const int64_t size = nbdkit_parse_size(value);
        if (size == -1)
            return -1;
        if (size == 0) {
            nbdkit_error("rpstore: size: must be more than 0 bytes");
            return -1;
        }
        g_Config.Size = static_cast<uint64_t>(size);
    } else if (name == "cache") {
        const int64_t size = nbdkit_parse_size(value);
        if (size == -1)
            return -1;
        if (size < (16 << 20)) {
            nbdkit_error("rpstore: cache: at least 16M");
            return -1;
        }
        g_Config.CacheBytes = static_cast<uint64_t>(size);
#ifdef RPSTORE_HAVE_POOL
    } else if (name == "pool") {
        g_Config.Pool = value;
    } else if (name == "ceph_conf" || name == "keyring") {
        char* path = nbdkit_absolute_path(value);
        if (!path)
            return -1;
        (name == "keyring" ? g_Config.Keyring : g_Config.CephConf) = path;
        std::free(path);
    } else if (name == "client") {
        g_Config.Client = value;
    } else if (name == "manifest") {
        if (nbdkit_parse_uint64_t("manifest", value, &g_Config.Manifest) == -1)
            return -1;
#endif
    } else {
        nbdkit_error("rpstore: unknown parameter '%s'", key);
        return -1;
    }
    return 0;
}

int RpStoreConfigComplete()
{
    const char* missing = g_Config.Store.empty() && g_Config.Pool.empty() ? "store=DIR (or pool=POOL)"
                          : g_Config.Vm.empty()  ? "vm=VM"
                          : g_Config.Disk.empty() ? "disk=NAME|ID"
                          : !g_Config.RpGiven    ? "rp=SEQ"
                                                 : nullptr;
    if (missing) {
        nbdkit_error("rpstore: %s is required", missing);
        return -1;
    }
    return 0;
}

// Checked before nbdkit forks, so that the user sees the message: opening a
// store creates a missing directory, and a typing error must not become an
// empty store.
int RpStoreGetReady()
{
    // The served view holds every journal file of the VM open: the soft
    // limit on descriptors goes up to what the system allows.
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);  // best effort: the default still serves most stores
    }
    if (!g_Config.Pool.empty())
        return 0;  // the store is made from the pool after the fork
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(g_Config.Store, error);
    if (error || !std::filesystem::is_directory(status)) {
        nbdkit_error("rpstore: store: no store directory at %s", g_Config.Store.c_str());
        return -1;
    }
    return 0;
}

// The library starts its threads (cluster cache writer, worker pool, the
// store's administration thread) here, after the fork.
int RpStoreAfterFork()
{
    std::lock_guard<std::mutex> guard(g_Process.Lock);
    CRpStoreManager::InitArgs initArgs;
    initArgs.CacheSize = g_Config.CacheBytes;
    g_Process.bStarted = true;  // UnInitialize follows Initialize even when it failed
    CLmError result = CRpStoreManager::Initialize(initArgs);
    if (result.IsError()) {
        nbdkit_error("rpstore: cannot start the library: %s", CodeName(result).c_str());
        ShutdownLibrary();
        return -1;
    }
#ifdef RPSTORE_HAVE_POOL
    if (!g_Config.Pool.empty()) {
        // The manifest's database in a directory of this process's own; the
        // journals stay in the pool.
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/rpstore-pool-XXXXXX";
        if (::mkdtemp(&pattern[0]) == nullptr) {
            nbdkit_error("rpstore: cannot make a temporary directory: %s", std::strerror(errno));
            ShutdownLibrary();
            return -1;
        }
        g_Config.Store = pattern;
        SPoolSettings settings = SPoolSettings::FromConfig();
        settings.Rados.Pool = g_Config.Pool;
        if (!g_Config.CephConf.empty())
            settings.Rados.ConfPath = g_Config.CephConf;
        if (!g_Config.Client.empty())
            settings.Rados.Client = g_Config.Client;
        if (!g_Config.Keyring.empty())
            settings.Rados.Keyring = g_Config.Keyring;
        g_Process.pPool.reset(new CPoolCopy());
        CStatus status = g_Process.pPool->Connect(settings);
        if (status.Ok())
            status = g_Process.pPool->PrepareSource(g_Config.Vm, g_Config.Manifest, g_Config.Store, &g_Process.pSource);
        if (!status.Ok()) {
            nbdkit_error("rpstore: cannot serve VM '%s' from pool '%s': %s: %s", g_Config.Vm.c_str(),
                         g_Config.Pool.c_str(), RpsCodeName(status.GetCode()), status.GetMsg().c_str());
            ShutdownLibrary();
            return -1;
        }
    }
#endif
    CRpStoreManager::OpenRpStoreArgs storeArgs;
    storeArgs.Id = kStoreId;
    storeArgs.Path = g_Config.Store;
    result = CRpStoreManager::Get()->OpenRpStore(storeArgs, &g_Process.pStore);
    if (result.IsError()) {
        nbdkit_error("rpstore: cannot open the store at %s: %s", g_Config.Store.c_str(), CodeName(result).c_str());
        g_Process.pStore.reset();
        ShutdownLibrary();
        return -1;
    }
    return 0;
}

// Every connection is closed by now; the library's threads must be gone
// before nbdkit unloads the plugin and with it the library.
void RpStoreCleanup()
{
    std::lock_guard<std::mutex> guard(g_Process.Lock);
    // Connections still open when nbdkit was told to quit are never closed:
    // their readers would keep the view from closing.
    for (CServedDisk* pDisk : g_Process.Disks)
        pDisk->AbandonLocked();
    ShutdownLibrary();
}

void* RpStoreOpen(int readonly)
{
    (void)readonly;  // the export is read-only whatever the client asks
    std::unique_ptr<CServedDisk> pDisk(new CServedDisk());
    if (!pDisk->Open())
        return nullptr;
    return pDisk.release();
}

void RpStoreClose(void* handle)
{
    delete static_cast<CServedDisk*>(handle);
}

int64_t RpStoreGetSize(void* handle)
{
    return static_cast<int64_t>(static_cast<CServedDisk*>(handle)->GetSize());
}

int RpStoreCanWrite(void*)
{
    return 0;
}

int RpStoreIsRotational(void*)
{
    return 0;
}

// Every connection reads the RP from the one view, which is never refreshed
// while a connection uses it: all see the same bytes, so clients may spread
// their requests over several connections.
int RpStoreCanMultiConn(void*)
{
    return 1;
}

int RpStoreCanExtents(void*)
{
    return 1;
}

int RpStorePread(void* handle, void* buffer, uint32_t count, uint64_t offset, uint32_t flags)
{
    (void)flags;  // reads take no flags
    return static_cast<CServedDisk*>(handle)->Read(buffer, count, offset) ? 0 : -1;
}

int RpStoreExtents(void* handle, uint32_t count, uint64_t offset, uint32_t flags, struct nbdkit_extents* pExtents)
{
    return static_cast<CServedDisk*>(handle)->AddExtents(count, offset, (flags & NBDKIT_FLAG_REQ_ONE) != 0,
                                                          pExtents)
               ? 0
               : -1;
}

void RpStoreDump()
{
    std::printf("rpstore_version=%s\n", RPSTORE_VERSION_TEXT);
}

nbdkit_plugin CreatePlugin()
{
    nbdkit_plugin plugin = nbdkit_plugin();
    plugin.name = "rpstore";
    plugin.longname = "rpstore recovery point plugin";
    plugin.version = RPSTORE_VERSION_TEXT;
    plugin.description = "Serves a disk of a VM as of a recovery point, read-only";
    plugin.config = RpStoreConfig;
    plugin.config_complete = RpStoreConfigComplete;
    plugin.config_help =
        "store=DIR        (required) the store directory\n"
        "vm=VM            (required) the VM id\n"
        "disk=NAME|ID     (required) the disk, by the name `rpstore protect` gave it or by id\n"
        "rp=SEQ           (required) the sequence number of the recovery point\n"
        "size=BYTES       the image size (default: the disk's size as of the RP)\n"
        "cache=BYTES      the library's cluster cache (default 256M)"
#ifdef RPSTORE_HAVE_POOL
        "\npool=POOL        serve the VM's copy in this Ceph pool instead of store=\n"
        "ceph_conf=FILE   client=NAME   keyring=FILE   the cluster and the client (default: $RPSTORE_CEPH_*)\n"
        "manifest=N       the pool copy's manifest (default: the newest)"
#endif
        ;
    plugin.get_ready = RpStoreGetReady;
    plugin.after_fork = RpStoreAfterFork;
    plugin.cleanup = RpStoreCleanup;
    plugin.open = RpStoreOpen;
    plugin.close = RpStoreClose;
    plugin.get_size = RpStoreGetSize;
    plugin.can_write = RpStoreCanWrite;
    plugin.is_rotational = RpStoreIsRotational;
    plugin.can_multi_conn = RpStoreCanMultiConn;
    plugin.can_extents = RpStoreCanExtents;
    plugin.pread = RpStorePread;
    plugin.extents = RpStoreExtents;
    plugin.dump_plugin = RpStoreDump;
    return plugin;
}

}  // namespace

#define THREAD_MODEL NBDKIT_THREAD_MODEL_PARALLEL

static struct nbdkit_plugin plugin = CreatePlugin();
NBDKIT_REGISTER_PLUGIN(plugin)
