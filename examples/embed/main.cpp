// How a replication service embeds rpstore (docs/API.md walks through it):
// start the library, open a store and a VM store, feed the replicated write
// stream with RP markers, read a disk as of an RP, ask what changed between
// two RPs and stream the changes to a sink, then shut down in order.
//   embed_example STORE_DIRECTORY
// Exits 0 when every step did what it should.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "ZOZ/RpStore/RpStore.h"
#include "ZOZ/RpStore/RpStoreManager.h"
#include "ZOZ/RpStore/Status.h"
#include "ZOZ/RpStore/VmRpStore.h"

namespace {

// The VM and its disk are named by GUID text, as the replication service
// knows them.
const char* const kVmId = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";
const char* const kDiskId = "F47AC10B-58CC-4372-A567-0E02B2C3D479";
const uint32_t kSector = 512;

bool Ok(const CLmError& error, const char* what)
{
    if (error.IsError())
        std::fprintf(stderr, "embed_example: %s failed: %s\n", what, RpsCodeName(StatusCodeFromLmError(error)));
    return !error.IsError();
}

// A sink for streamed changes: here it only adds up what it receives.
class CountingSink : public CVmRpStore::StreamIface {
public:
    CLmError write(const std::string& diskId, uint64_t offset, uint32_t length, const void* data) override
    {
        (void)diskId;
        (void)offset;
        (void)data;
        Bytes += length;
        return CLmError::Success();
    }
    CLmError extentDone(const std::string& diskId, uint64_t extent) override
    {
        (void)diskId;
        (void)extent;
        ++Extents;
        return CLmError::Success();
    }
    uint64_t Bytes = 0;
    uint64_t Extents = 0;
};

int Run(const std::string& dir)
{
    // 1. Once per process: the manager with the process-wide cluster cache.
    CRpStoreManager::InitArgs init;
    init.CacheSize = 64ull << 20;
    if (!Ok(CRpStoreManager::Initialize(init), "Initialize"))
        return 1;

    // 2. A store per mount path, shared by reference count.
    CRpStoreManager::OpenRpStoreArgs storeArgs;
    storeArgs.Id = 1;
    storeArgs.Path = dir;
    storeArgs.Capacity = 100ull << 30;  // the free margin is a tenth of it
    boost::shared_ptr<CRpStore> store;
    if (!Ok(CRpStoreManager::Get()->OpenRpStore(storeArgs, &store), "OpenRpStore"))
        return 1;

    // 3. A VM store per protected VM; Create makes it when it is new,
    // Overwrite replaces what an earlier run left.
    CRpStore::OpenVmRpStoreArgs vmArgs;
    vmArgs.AppId = 1;
    vmArgs.Guid = kVmId;
    vmArgs.Create = true;
    vmArgs.Overwrite = true;
    boost::shared_ptr<CVmRpStore> vm;
    if (!Ok(store->OpenVmRpStore(vmArgs, &vm), "OpenVmRpStore"))
        return 1;

    // 4. The replicated stream: writes and RP markers share one growing
    // sequence number. After a restart, resume from getLastSeqNum.
    uint64_t seq = 0;
    if (!Ok(vm->getLastSeqNum(&seq), "getLastSeqNum"))
        return 1;
    std::vector<unsigned char> data(16 * kSector);
    std::vector<uint64_t> rps;
    for (int rp = 1; rp <= 3; ++rp) {
        std::memset(data.data(), rp, data.size());
        // RP n rewrites 16 sectors from sector 8 * n.
        if (!Ok(vm->write(kDiskId, ++seq, 8ull * rp * kSector, static_cast<uint32_t>(data.size()), data.data()),
                "write"))
            return 1;
        const int64_t time = 1700000000 + rp * 60;
        if (!Ok(vm->createRP(++seq, time, /*consistent=*/true, /*snapped=*/false), "createRP"))
            return 1;
        rps.push_back(seq);
    }

    // 5. Reading: a change reader registers with the VM store (merges wait
    // while it exists).
    int failures = 0;
    {
        CVmRpStore::CReader reader(vm);
        std::list<CVmRpStore::RP> list;
        if (!Ok(reader.getRPList(&list), "getRPList") || list.size() != 3)
            return 1;

        // The disk as of the second RP: sectors 8..15 hold 1, 16..31 hold 2.
        boost::shared_ptr<CVmRpStore::Block> block = boost::make_shared<CVmRpStore::Block>(0, 40 * kSector, nullptr);
        if (!Ok(reader.getExtentData(kDiskId, rps[1], 0, block), "getExtentData"))
            return 1;
        const unsigned char* bytes = block->Buffer.getData();
        for (uint32_t sector = 0; sector < 40; ++sector) {
            const unsigned char want = sector < 8 ? 0 : sector < 16 ? 1 : sector < 32 ? 2 : 0;
            if (bytes[sector * kSector] != want)
                ++failures;
        }

        // What changed after the first RP up to the third, in 4 KiB extents:
        // sectors 16..39, extents 2 to 4.
        std::list<boost::shared_ptr<CVmRpStore::Bitmap>> bitmaps;
        if (!Ok(reader.getChangeBitmaps(rps[0] + 1, rps[2], 4096, &bitmaps), "getChangeBitmaps"))
            return 1;
        if (bitmaps.size() != 1 || bitmaps.front()->NumBits != 8 || bitmaps.front()->Buffer.getData()[0] != 0x1C)
            ++failures;

        // The same changes streamed to a sink.
        CountingSink sink;
        if (!Ok(reader.streamChanges(rps[0] + 1, rps[2], 4096, &sink), "streamChanges"))
            return 1;
        if (sink.Bytes != 24 * kSector || sink.Extents != 3)
            ++failures;
    }

    // 6. Shutdown in order: the last close of a VM store checkpoints it.
    if (!Ok(store->CloseVmRpStore(vm), "CloseVmRpStore") ||
        !Ok(CRpStoreManager::Get()->CloseRpStore(store), "CloseRpStore"))
        return 1;
    vm.reset();
    store.reset();
    if (!Ok(CRpStoreManager::UnInitialize(), "UnInitialize"))
        return 1;
    if (failures != 0)
        std::fprintf(stderr, "embed_example: %d checks failed\n", failures);
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: embed_example STORE_DIRECTORY\n");
        return 2;
    }
    return Run(argv[1]);
}
