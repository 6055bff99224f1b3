// nbdkit-rpstorewriter-filter: a test filter that plays the replication
// service inside the server process. The first connection that opens
// through it starts a writer thread on the same VM store that the rpstore
// plugin serves (shared through the store manager, as any other user of the
// library in the process would share it): round after round the writer
// rewrites the whole of one disk and cuts an RP, and after the last round it
// leaves one more write in the active RP. Reads wait until the first round
// has been cut, so that every read of the connection happens after a newer
// RP exists and while further rounds are being written. When the connection
// closes the writer is joined and a status file records what it did:
//   "rounds N first F last L" (the SeqNums of its first and last RP).
//
//   nbdkit --filter=nbdkit-rpstorewriter-filter.so nbdkit-rpstore-plugin.so
//       store=DIR vm=VM disk=... rp=... writer-disk=ID writer-size=BYTES
//       writer-rounds=N writer-status=FILE
//
// Round r writes the byte 0x80 + r over [0, writer-size).
#include <algorithm>
#include <condition_variable>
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
    std::vector<uint8_t> data(kWriteSize);
    for (uint64_t round = 1; round <= g_Config.Rounds; ++round) {
        std::fill(data.begin(), data.end(), static_cast<uint8_t>(0x80 + round));
        for (uint64_t offset = 0; offset < g_Config.Size; offset += kWriteSize) {
            const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(kWriteSize, g_Config.Size - offset));
            CLmError result = pVm->write(g_Config.DiskId, ++seqNum, offset, length, data.data());
            if (result.IsError())
                Fail("write at " + std::to_string(offset) + ": " + RpsCodeName(StatusCodeFromLmError(result)));
        }
        // Each cut offers a merge; with the connection's reader counted none
        // may start.
        const uint64_t rp = ++seqNum;
        CLmError result = pVm->createRP(rp, 1000000 + static_cast<int64_t>(rp), true, false);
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
    // The plugin has the store open under id 1: these opens share it and
    // its VM store by reference count.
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
        if (g_Writer.pVm)
            g_Writer.pStore->CloseVmRpStore(g_Writer.pVm);  // the plugin still holds it: not the last close
        if (g_Writer.pStore)
            CRpStoreManager::Get()->CloseRpStore(g_Writer.pStore);
        g_Writer.pVm.reset();
        g_Writer.pStore.reset();
        std::lock_guard<std::mutex> guard(g_Writer.Lock);
        std::ofstream status(g_Config.StatusFile, std::ios::trunc);
        if (!g_Writer.Failure.empty())
            status << "failed " << g_Writer.Failure << "\n";
        else
            status << "rounds " << g_Config.Rounds << " first " << g_Writer.FirstRp << " last " << g_Writer.LastRp
                   << "\n";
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
