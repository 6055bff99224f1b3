// Stores through the store manager: the cost of sharing a registered VM
// store (one open and one close that is not the last), and the aggregate
// write throughput of 1, 4 and 8 VM stores on one store written from as
// many threads, 64 KiB random writes with an RP cut after every 32 MiB per
// VM store.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ZOZ/RpStore/RpStore.h"
#include "ZOZ/RpStore/RpStoreManager.h"
#include "ZOZ/RpStore/VmRpStore.h"

namespace {

// Measures VM stores that are opened through the store manager. StoreScope brings the manager up
// with one store on a new temporary directory, hands out VM stores through OpenVm, and tears
// everything down in its destructor. One benchmark keeps a VM store open and times further opens
// and closes of it. The other builds a new scope in each iteration, gives every VM store its own
// writer thread, and joins the threads before it looks at their results and closes the stores.
const char* const kDiskId = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
const uint32_t kWriteSize = 64 * 1024;
const uint64_t kBytesPerRp = 32ull << 20;
// At 64 KiB a write this is 2048 writes per VM store, cut into four RPs of 512 writes. The RP size
// must stay a multiple of the write size, or the modulo test in the write loop would miss cuts.
const uint64_t kBytesPerVm = 128ull << 20;
const uint64_t kDiskBytes = 1ull << 30;

std::string MakeDir()
{
    std::random_device seed;
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("rpstore-bench-store-" + std::to_string(seed()));
    std::filesystem::create_directories(dir);
    return dir.string();
}

// Builds a GUID-shaped id that differs for each index: 3 gives
// BE000003-0000-4000-8000-00000000BE03. The mask keeps the last field at two digits, so the text
// is 36 characters and fits the buffer.
std::string VmId(int i)
{
    char id[48];
    std::snprintf(id, sizeof(id), "%08X-0000-4000-8000-00000000BE%02X", 0xBE000000u + i, i & 0xFF);
    return id;
}

// The manager with one store on a fresh directory, for one benchmark run.
class StoreScope {
public:
    StoreScope() : m_Dir(MakeDir())
    {
        CRpStoreManager::InitArgs initArgs;
        initArgs.CacheSize = 256ull << 20;
        m_bOk = !CRpStoreManager::Initialize(initArgs).IsError();
        CRpStoreManager::OpenRpStoreArgs args;
        args.Id = 1;
        args.Path = m_Dir;
        args.Capacity = 100ull << 30;
        // The short circuit keeps Get() from being called when the manager did not initialize.
        m_bOk = m_bOk && !CRpStoreManager::Get()->OpenRpStore(args, &m_pStore).IsError();
    }
    // Undoes the constructor in reverse: the store is closed and its reference dropped while the
    // manager still exists, and the directory goes last, when nothing should be using its files.
    ~StoreScope()
    {
        if (m_pStore) {
            CLmError error = CRpStoreManager::Get()->CloseRpStore(m_pStore);  // result ignored: the run is over
        }
        m_pStore.reset();
        CLmError error = CRpStoreManager::UnInitialize();  // result ignored: it always succeeds
        std::filesystem::remove_all(m_Dir);
    }
    bool Ok() const { return m_bOk; }
    CRpStore* Store() { return m_pStore.get(); }

    // Returns an empty pointer on failure, so callers test the pointer and see no error code. With
    // `create` set, a VM store already present under the id is to be overwritten.
    boost::shared_ptr<CVmRpStore> OpenVm(const std::string& vmId, bool create)
    {
        CRpStore::OpenVmRpStoreArgs args;
        args.Guid = vmId;
        args.Create = create;
        args.Overwrite = create;
        boost::shared_ptr<CVmRpStore> pVm;
        if (m_pStore->OpenVmRpStore(args, &pVm).IsError())
            pVm.reset();
        return pVm;
    }

private:
    std::string m_Dir;
    bool m_bOk = false;
    boost::shared_ptr<CRpStore> m_pStore;
};

void BM_ShareRegisteredVmStore(benchmark::State& state)
{
    StoreScope scope;
    // Held across the whole loop so that the close in each iteration is not the last one.
    boost::shared_ptr<CVmRpStore> pHeld = scope.OpenVm(VmId(0), true);
    if (!scope.Ok() || !pHeld) {
        state.SkipWithError("cannot open the store");
        return;
    }
    for (auto _ : state) {
        boost::shared_ptr<CVmRpStore> pVm = scope.OpenVm(VmId(0), false);
        if (!pVm || scope.Store()->CloseVmRpStore(pVm).IsError()) {
            state.SkipWithError("open or close failed");
            break;
        }
    }
    CLmError error = scope.Store()->CloseVmRpStore(pHeld);  // result ignored: the run is over
}
BENCHMARK(BM_ShareRegisteredVmStore);

void BM_ConcurrentVmStoreWrites(benchmark::State& state)
{
    const int vms = static_cast<int>(state.range(0));
    std::vector<uint8_t> pattern(4u << 20);
    std::mt19937_64 fill(1);
    for (auto& byte : pattern)
        byte = static_cast<uint8_t>(fill());

    uint64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        StoreScope scope;
        std::vector<boost::shared_ptr<CVmRpStore>> stores;
        for (int i = 0; i < vms && scope.Ok(); ++i)
            stores.push_back(scope.OpenVm(VmId(i), true));
        bool ok = scope.Ok();
        for (auto& pVm : stores)
            ok = ok && pVm;
        if (!ok) {
            state.SkipWithError("cannot open the VM stores");
            break;
        }
        state.ResumeTiming();

        std::vector<std::thread> threads;
        // One int per thread, because neighbouring elements of a vector<bool> share a byte and
        // could not be written concurrently without a race.
        std::vector<int> failed(vms, 0);
        for (int i = 0; i < vms; ++i) {
            // The index is captured by value since the loop goes on changing it; the rest is
            // captured by reference and outlives the threads, which are joined below.
            threads.emplace_back([&, i] {
                // A seed per VM store gives each thread its own sequence, repeated in every
                // iteration.
                std::mt19937_64 random(100 + i);
                CVmRpStore* pVm = stores[i].get();
                uint64_t seqNum = 0;
                for (uint64_t written = 0; written < kBytesPerVm;) {
                    uint64_t offset = (random() % (kDiskBytes / kWriteSize)) * kWriteSize;
                    const uint8_t* data = pattern.data() + (random() % (pattern.size() / kWriteSize)) * kWriteSize;
                    if (pVm->write(kDiskId, ++seqNum, offset, kWriteSize, data).IsError()) {
                        failed[i] = 1;
                        return;
                    }
                    written += kWriteSize;
                    if (written % kBytesPerRp == 0) {
                        // Writes and RPs draw from one sequence, so the first RP gets number 513,
                        // after writes 1 to 512, and the time 1700000513.
                        ++seqNum;
                        if (pVm->createRP(seqNum, 1700000000 + static_cast<int64_t>(seqNum), true, false).IsError()) {
                            failed[i] = 1;
                            return;
                        }
                    }
                }
            });
        }
        for (std::thread& thread : threads)
            thread.join();

        state.PauseTiming();
        for (int i = 0; i < vms; ++i) {
            if (failed[i] != 0)
                state.SkipWithError("a write or RP cut failed");
            if (scope.Store()->CloseVmRpStore(stores[i]).IsError())
                state.SkipWithError("the last close failed");
        }
        // Drops the VM store references while the clock is paused and before the scope closes the
        // store they came from.
        stores.clear();
        bytes += kBytesPerVm * static_cast<uint64_t>(vms);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
// Wall time is what counts, as the writing happens outside the benchmark's own thread. With eight
// VM stores, one iteration writes 1 GiB, hence the small fixed count.
BENCHMARK(BM_ConcurrentVmStoreWrites)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
