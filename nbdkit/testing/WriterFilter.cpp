// nbdkit-rpstorewriter-filter: a test filter that plays the replication
// service inside the server process. The first connection that opens
// through it starts a writer thread on the VM store that the rpstore plugin
// serves (a writer open of its own; the plugin serves a read-only view of
// the same VM store): round after round the writer rewrites the whole of one
// disk and cuts an RP, and after the last round it leaves one more write in
// the active RP. Reads wait until the first round has been cut, so that
// every read of the connection happens after a newer RP exists and while
// further rounds are being written. When the connection closes the writer
// is joined and a status file records what it did:
//   "rounds N first F last L"   the SeqNums of its first and last RP
//   "during S,S,..."            the chain while the connection was open
//
//   nbdkit --filter=nbdkit-rpstorewriter-filter.so nbdkit-rpstore-plugin.so
//       store=DIR vm=VM disk=... rp=... writer-disk=ID writer-size=BYTES
//       writer-rounds=N writer-status=FILE
//
// Round r writes the byte 0x80 + r over [0, writer-size); its RP is not
// consistent (so that merging may join it with others) and is stamped 60
// seconds after the RP before it.
#include <algorithm>
#include <condition_variable>
#include <list>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "ZOZ/RpStore/RpStore.h"
#include "ZOZ/RpStore/RpStoreManager.h"
#include "ZOZ/RpStore/Status.h"
#include "ZOZ/RpStore/VmRpStore.h"

#include <nbdkit-filter.h>

namespace {

const uint32_t kWriteSize = 256 * 1024;

struct SWriterConfig {
    std::string Store;
    std::string Vm;
    std::string DiskId;
    uint64_t Size = 0;
    uint64_t Rounds = 3;
    std::string StatusFile;
};

SWriterConfig g_Config;

struct SWriter {
    std::mutex Lock;
    std::condition_variable Changed;
    bool bStarted = false;      // guarded by Lock: the first connection started it
    bool bFirstCut = false;     // guarded by Lock: round 1 is an RP
    bool bDone = false;         // guarded by Lock: the thread has finished
    std::string Failure;        // guarded by Lock: what went wrong, empty when nothing
    uint64_t FirstRp = 0;       // guarded by Lock
    uint64_t LastRp = 0;        // guarded by Lock
    void* pOwner = nullptr;     // the connection handle that started it
    std::thread Thread;
    boost::shared_ptr<CRpStore> pStore;
    boost::shared_ptr<CVmRpStore> pVm;
};

SWriter g_Writer;

// The chain's SeqNums, comma-separated.
std::string ChainText(CVmRpStore* pVm)
{
    std::list<CVmRpStore::RP> rps;
    if (!pVm->GetRpList(&rps).Ok())
        return "unreadable";
    std::string text;
    for (const CVmRpStore::RP& rp : rps)
        text += (text.empty() ? "" : ",") + std::to_string(rp.SeqNum);
    return text;
}

// Lines added to the status file.
void Report(const std::string& line, bool truncate)
{
    std::ofstream status(g_Config.StatusFile, truncate ? std::ios::trunc : std::ios::app);
    status << line << "\n";
}

void Fail(const std::string& what)
{
    std::lock_guard<std::mutex> guard(g_Writer.Lock);
    if (g_Writer.Failure.empty())
        g_Writer.Failure = what;
}

void WriterMain()
{
    boost::shared_ptr<CVmRpStore> pVm = g_Writer.pVm;
    uint64_t seqNum = 0;
    if (pVm->getLastSeqNum(&seqNum).IsError())
        Fail("getLastSeqNum");
    std::list<CVmRpStore::RP> rps;
    int64_t time = 1700000000;
    if (pVm->GetRpList(&rps).Ok() && !rps.empty())
        time = static_cast<int64_t>(rps.back().Time);
    std::vector<uint8_t> data(kWriteSize);
    for (uint64_t round = 1; round <= g_Config.Rounds; ++round) {
        std::fill(data.begin(), data.end(), static_cast<uint8_t>(0x80 + round));
        for (uint64_t offset = 0; offset < g_Config.Size; offset += kWriteSize) {
            const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(kWriteSize, g_Config.Size - offset));
            CLmError result = pVm->write(g_Config.DiskId, ++seqNum, offset, length, data.data());
            if (result.IsError())
                Fail("write at " + std::to_string(offset) + ": " + RpsCodeName(StatusCodeFromLmError(result)));
        }
        const uint64_t rp = ++seqNum;
        time += 60;
        CLmError result = pVm->createRP(rp, time, false, false);
        if (result.IsError())
            Fail("createRP: " + std::string(RpsCodeName(StatusCodeFromLmError(result))));
        std::lock_guard<std::mutex> guard(g_Writer.Lock);
        if (round == 1) {
            g_Writer.FirstRp = rp;
            g_Writer.bFirstCut = true;
            g_Writer.Changed.notify_all();
        }
        g_Writer.LastRp = rp;
    }
    // Data that no RP holds yet: the active RP.
    std::fill(data.begin(), data.end(), 0x7F);
    CLmError result = pVm->write(g_Config.DiskId, ++seqNum, 0, kWriteSize, data.data());
    if (result.IsError())
        Fail("last write: " + std::string(RpsCodeName(StatusCodeFromLmError(result))));
    std::lock_guard<std::mutex> guard(g_Writer.Lock);
    g_Writer.bDone = true;
    g_Writer.bFirstCut = true;  // also after a failure, so that reads go on
    g_Writer.Changed.notify_all();
}

int WriterConfig(nbdkit_next_config* next, nbdkit_backend* nxdata, const char* key, const char* value)
{
    const std::string name(key);
    if (name == "writer-disk") {
        g_Config.DiskId = value;
        return 0;
    }
    if (name == "writer-size") {
        const int64_t size = nbdkit_parse_size(value);
        if (size <= 0)
            return -1;
        g_Config.Size = static_cast<uint64_t>(size);
        return 0;
    }
    if (name == "writer-rounds")
        return nbdkit_parse_uint64_t("writer-rounds", value, &g_Config.Rounds);
    if (name == "writer-status") {
        g_Config.StatusFile = value;
        return 0;
    }
    // The plugin's own keys are seen on their way down.
    if (name == "store") {
        char* path = nbdkit_absolute_path(value);
        if (!path)
            return -1;
        g_Config.Store = path;
        std::free(path);
    } else if (name == "vm") {
        g_Config.Vm = value;
    }
    return next(nxdata, key, value);
}

void* WriterOpen(nbdkit_next_open* next, nbdkit_context* context, int readonly, const char* exportName, int)
{
    if (next(context, readonly, exportName) == -1)
        return nullptr;
    void* pHandle = new int(0);
    std::lock_guard<std::mutex> guard(g_Writer.Lock);
    if (g_Writer.bStarted)
        return pHandle;
    g_Writer.bStarted = true;
    g_Writer.pOwner = pHandle;
    // The plugin has the store open under id 1: this open shares it; the
    // VM store is opened for writing (the plugin holds only a read-only
    // view of it).
    CRpStoreManager::OpenRpStoreArgs storeArgs;
    storeArgs.Id = 1;
    storeArgs.Path = g_Config.Store;
    CRpStore::OpenVmRpStoreArgs vmArgs;
    vmArgs.Guid = g_Config.Vm;
    if (CRpStoreManager::Get()->OpenRpStore(storeArgs, &g_Writer.pStore).IsError() ||
        g_Writer.pStore->OpenVmRpStore(vmArgs, &g_Writer.pVm).IsError()) {
        g_Writer.Failure = "cannot share the VM store";
        g_Writer.bFirstCut = true;
        g_Writer.bDone = true;
        return pHandle;
    }
    g_Writer.Thread = std::thread(WriterMain);
    return pHandle;
}

int WriterPread(nbdkit_next* next, void* handle, void* buffer, uint32_t count, uint64_t offset, uint32_t flags,
                int* pErr)
{
    (void)handle;
    {
        std::unique_lock<std::mutex> guard(g_Writer.Lock);
        g_Writer.Changed.wait(guard, [] { return g_Writer.bFirstCut; });
    }
    return next->pread(next, buffer, count, offset, flags, pErr);
}

void WriterClose(void* handle)
{
    bool owner = false;
    {
        std::lock_guard<std::mutex> guard(g_Writer.Lock);
        owner = g_Writer.pOwner == handle;
    }
    if (owner) {
        if (g_Writer.Thread.joinable())
            g_Writer.Thread.join();
        // The plugin's connection closes after this filter's close: what is
        // seen here is the chain while it was open.
        std::string during;
        if (g_Writer.pVm) {
            during = ChainText(g_Writer.pVm.get());
            if (g_Writer.pStore->CloseVmRpStore(g_Writer.pVm).IsError())
                Fail("closing the VM store");
        }
        if (g_Writer.pStore && CRpStoreManager::Get()->CloseRpStore(g_Writer.pStore).IsError())
            Fail("closing the store");
        g_Writer.pVm.reset();
        g_Writer.pStore.reset();
        std::lock_guard<std::mutex> guard(g_Writer.Lock);
        if (!g_Writer.Failure.empty())
            Report("failed " + g_Writer.Failure, true);
        else
            Report("rounds " + std::to_string(g_Config.Rounds) + " first " + std::to_string(g_Writer.FirstRp) +
                       " last " + std::to_string(g_Writer.LastRp),
                   true);
        Report("during " + during, false);
    }
    delete static_cast<int*>(handle);
}

nbdkit_filter CreateFilter()
{
    nbdkit_filter filter = nbdkit_filter();
    filter.name = "rpstorewriter";
    filter.longname = "rpstore concurrent writer (tests)";
    filter.config = WriterConfig;
    filter.config_help =
        "writer-disk=ID writer-size=BYTES writer-rounds=N writer-status=FILE";
    filter.open = WriterOpen;
    filter.close = WriterClose;
    filter.pread = WriterPread;
    return filter;
}

}  // namespace

static struct nbdkit_filter filter = CreateFilter();
NBDKIT_REGISTER_FILTER(filter)
