// Uses the installed library as the replication service does: starts the
// store manager, opens a store on the directory given as the argument,
// creates a VM store, writes three recovery points, reads every one back,
// and does it again after a full restart of the library.
//   store_consumer STORE_DIRECTORY
#include <cstdint>
#include <cstdio>
#include <list>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "ZOZ/RpStore/RpStore.h"
#include "ZOZ/RpStore/RpStoreManager.h"
#include "ZOZ/RpStore/Status.h"
#include "ZOZ/RpStore/VmRpStore.h"

namespace {

const char* const kVmId = "0F1E2D3C-4B5A-4697-8877-665544332211";
const char* const kDiskId = "A1B2C3D4-E5F6-4718-9A0B-1C2D3E4F5061";
const uint32_t kSector = 512;
const uint32_t kRange = 64 * kSector;
const int kRps = 3;

bool Check(bool ok, const char* what)
{
    if (!ok)
        std::fprintf(stderr, "store_consumer: %s failed\n", what);
    return ok;
}

bool Ok(const CLmError& error, const char* what)
{
    if (error.IsError())
        std::fprintf(stderr, "store_consumer: %s failed with code %d\n", what, error.GetErrorCode());
    return !error.IsError();
}

// The disk contents as of RP `rp` (1-based): RP n rewrote sectors n..n+7
// with the byte n, on top of zeros.
std::vector<unsigned char> Expected(int rp)
{
    std::vector<unsigned char> bytes(kRange, 0);
    for (int n = 1; n <= rp; ++n)
        for (uint32_t i = 0; i < 8 * kSector; ++i)
            bytes[n * kSector + i] = static_cast<unsigned char>(n);
    return bytes;
}

bool Start(const std::string& dir, boost::shared_ptr<CRpStore>* pStore, boost::shared_ptr<CVmRpStore>* pVm,
           bool create)
{
    CRpStoreManager::InitArgs initArgs;
    initArgs.CacheSize = 16u << 20;
    if (!Ok(CRpStoreManager::Initialize(initArgs), "Initialize"))
        return false;
    CRpStoreManager::OpenRpStoreArgs storeArgs;
    storeArgs.Id = 1;
    storeArgs.Path = dir;
    storeArgs.User = "replication";
    storeArgs.Capacity = 100ull << 30;
    if (!Ok(CRpStoreManager::Get()->OpenRpStore(storeArgs, pStore), "OpenRpStore"))
        return false;
    CRpStore::OpenVmRpStoreArgs vmArgs;
    vmArgs.AppId = 3;
    vmArgs.Guid = kVmId;
    vmArgs.Create = create;
    vmArgs.Overwrite = create;
    return Ok((*pStore)->OpenVmRpStore(vmArgs, pVm), "OpenVmRpStore");
}

bool Stop(boost::shared_ptr<CRpStore>* pStore, boost::shared_ptr<CVmRpStore>* pVm)
{
    bool ok = Ok((*pStore)->CloseVmRpStore(*pVm), "CloseVmRpStore");
    ok = Ok(CRpStoreManager::Get()->CloseRpStore(*pStore), "CloseRpStore") && ok;
    pVm->reset();
    pStore->reset();
    return Ok(CRpStoreManager::UnInitialize(), "UnInitialize") && ok;
}

bool ReadBack(CVmRpStore* pVm)
{
    std::list<CVmRpStore::RP> rps;
    if (!Check(pVm->GetRpList(&rps).Ok() && rps.size() == kRps, "listing the RPs"))
        return false;
    int rp = 0;
    for (const CVmRpStore::RP& summary : rps) {
        ++rp;
        std::vector<unsigned char> data(kRange, 0);
        CStatus status = pVm->Read(summary.SeqNum, 0, kDiskId, 0, data.data(), kRange);
        if (!Check(status.Ok(), "Read") || !Check(data == Expected(rp), "comparing an RP's data"))
            return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: store_consumer STORE_DIRECTORY\n");
        return 2;
    }
    const std::string dir = argv[1];

    boost::shared_ptr<CRpStore> pStore;
    boost::shared_ptr<CVmRpStore> pVm;
    if (!Start(dir, &pStore, &pVm, true))
        return 1;
    uint64_t seqNum = 0;
    for (int rp = 1; rp <= kRps; ++rp) {
        std::vector<unsigned char> data(8 * kSector, static_cast<unsigned char>(rp));
        if (!Ok(pVm->write(kDiskId, ++seqNum, rp * kSector, 8 * kSector, data.data()), "write") ||
            !Ok(pVm->createRP(++seqNum, 1700000000 + rp * 900, true, false), "createRP"))
            return 1;
    }
    if (!ReadBack(pVm.get()) || !Stop(&pStore, &pVm))
        return 1;

    // A new start of the library finds the same RPs.
    if (!Start(dir, &pStore, &pVm, false) || !ReadBack(pVm.get()) || !Stop(&pStore, &pVm))
        return 1;
    std::printf("store_consumer: %d recovery points written and read back\n", kRps);
    return 0;
}
