// Hostile input at the public calls of a VM store and its change reader:
// one table of calls that a careless or hostile caller could make, each
// with the status it must give and the state it must leave the store in.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ZOZ/RpStore/RpStore.h"
#include "ZOZ/RpStore/RpStoreManager.h"
#include "ZOZ/RpStore/VmRpStore.h"
#include "ZOZ/RpStore/VmRpStoreReader.h"
#include "support/TestSupport.h"
#include "support/VmStoreFixture.h"

using namespace rpstest;

namespace {

const uint32_t kSector = 512;
// The store holds RP 2 (disk A written at SeqNum 1) before each case.
const uint64_t kRpSeqNum = 2;

// What the store must be like after the call.
enum After {
    USABLE,  // takes writes and cuts; RP 2 reads back
    FAILED,  // VMSTORE_STATE_FAILED, refusing writes until reset; RP 2 survives the reset
    CLOSED,  // the call was made on a closed store; a reopen finds RP 2
};

struct HostileCase {
    const char* Name;
    bool CloseFirst;
    std::function<uint32_t(const boost::shared_ptr<CVmRpStore>&)> Call;
    uint32_t Expected;
    After State;
};

uint32_t StatusCode(const CStatus& status) { return status.GetCode(); }

std::vector<uint8_t> g_Data(4 * kSector, 0xA5);

uint32_t WithReader(const boost::shared_ptr<CVmRpStore>& pStore,
                    const std::function<CLmError(CVmRpStore::CReader&)>& call)
{
    CVmRpStore::CReader reader(pStore);
    return Code(call(reader));
}

const std::vector<HostileCase>& Cases()
{
    static const std::vector<HostileCase> cases = {
        // Writes. A null buffer used to be copied from inside the RP write
        // (a crash); it is refused before admission now.
        {"WriteNullData", false, [](const boost::shared_ptr<CVmRpStore>& s) {
             return Code(s->write(kDiskA, 3, 0, kSector, nullptr)); }, RPS_INVALID, USABLE},
        {"WriteSizeZero", false, [](const boost::shared_ptr<CVmRpStore>& s) {
             return Code(s->write(kDiskA, 3, 0, 0, g_Data.data())); }, RPS_INVALID, USABLE},
        {"WriteUnalignedOffset", false, [](const boost::shared_ptr<CVmRpStore>& s) {
             return Code(s->write(kDiskA, 3, 100, kSector, g_Data.data())); }, RPS_INVALID, FAILED},
        {"WriteUnalignedSize", false, [](const boost::shared_ptr<CVmRpStore>& s) {
             return Code(s->write(kDiskA, 3, 0, 100, g_Data.data())); }, RPS_INVALID, FAILED},
        {"WriteDiskIdTooLong", false, [](const boost::shared_ptr<CVmRpStore>& s) {
             return Code(s->write(std::string(kDiskA) + "-0000", 3, 0, kSector, g_Data.data())); }, RPS_INVALID,
         USABLE},
        {"WriteDiskIdNotGuid", false, [](const boost::shared_ptr<CVmRpStore>& s) {
             return Code(s->write("disk-1", 3, 0, kSector, g_Data.data())); }, RPS_INVALID, USABLE},
        {"WriteDiskIdEmpty", false, [](const boost::shared_ptr<CVmRpStore>& s) {
             return Code(s->write("", 3, 0, kSector, g_Data.data())); }, RPS_INVALID, USABLE},
        // Huge sizes and offsets: a range that runs past the last byte any
        // disk offset can name is refused before any data is read (the
        // buffers here are far smaller than the sizes claimed).
        {"WriteOffsetPlusSizeOverflows", false, [](const boost::shared_ptr<CVmRpStore>& s) {
             return Code(s->write(kDiskA, 3, UINT64_MAX - kSector + 1, 2 * kSector, g_Data.data())); },
         RPS_INVALID, USABLE},
        {"WriteEndsAtTwoToThe64", false, [](const boost::shared_ptr<CVmRpStore>& s) {
             return Code(s->write(kDiskA, 3, UINT64_MAX - kSector + 1, kSector, g_Data.data())); },
         RPS_INVALID, USABLE},
        {"WriteSizeNearUint32MaxOverflows", false, [](const boost::shared_ptr<CVmRpStore>& s) {
             return Code(s->write(kDiskA, 3, UINT64_MAX - (1ull << 31) + 1, 0xFFFFFE00u, g_Data.data())); },
         RPS_INVALID, USABLE},
        // Disks end before CDisk::MAX_DISK_SIZE: a write reaching past it
        // would leave cluster records that reads take for damage.
        {"WriteEndsBeyondTheLargestDisk", false, [](const boost::shared_ptr<CVmRpStore>& s) {
             return Code(s->write(kDiskA, 3, CDisk::MAX_DISK_SIZE - kSector, 2 * kSector, g_Data.data())); },
         RPS_INVALID, USABLE},
        {"WriteBeginsBeyondTheLargestDisk", false, [](const boost::shared_ptr<CVmRpStore>& s) {
             return Code(s->write(kDiskA, 3, CDisk::MAX_DISK_SIZE, kSector, g_Data.data())); },
         RPS_INVALID, USABLE},
        {"WriteSeqNumZero", false, [](const boost::shared_ptr<CVmRpStore>& s) {
             return Code(s->write(kDiskA, 0, 0, kSector, g_Data.data())); }, RPS_INVALID_STATE, USABLE},
        {"WriteSeqNumNotIncreasing", false, [](const boost::shared_ptr<CVmRpStore>& s) {
             return Code(s->write(kDiskA, kRpSeqNum, 0, kSector, g_Data.data())); }, RPS_INVALID_STATE, USABLE},
        // Cuts and sequence numbers.
        {"CutSeqNumZero", false, [](const boost::shared_ptr<CVmRpStore>& s) {
             return Code(s->createRP(0, 1000, false, false)); }, RPS_INVALID_STATE, USABLE},
        {"CutSeqNumNotIncreasing", false, [](const boost::shared_ptr<CVmRpStore>& s) {
             return Code(s->createRP(kRpSeqNum, 1000, false, false)); }, RPS_INVALID_STATE, USABLE},
        {"NoopNotIncreasing", false, [](const boost::shared_ptr<CVmRpStore>& s) {
             return Code(s->noop(1, kRpSeqNum)); }, RPS_INVALID_STATE, USABLE},
        {"LastSeqNumNullPointer", false, [](const boost::shared_ptr<CVmRpStore>& s) {
             return Code(s->getLastSeqNum(nullptr)); }, RPS_INVALID, USABLE},
        // Point-in-time reads.
        {"ReadUnknownRp", false, [](const boost::shared_ptr<CVmRpStore>& s) {
             std::vector<uint8_t> data(kSector);
             return StatusCode(s->Read(99, 0, kDiskA, 0, data.data(), kSector)); }, RPS_NOT_FOUND, USABLE},
        {"ReadUnknownDisk", false, [](const boost::shared_ptr<CVmRpStore>& s) {
             std::vector<uint8_t> data(kSector);
             return StatusCode(s->Read(kRpSeqNum, 0, kDiskB, 0, data.data(), kSector)); }, RPS_NOT_FOUND, USABLE},
        {"ReadUnalignedOffset", false, [](const boost::shared_ptr<CVmRpStore>& s) {
             std::vector<uint8_t> data(kSector);
             return StatusCode(s->Read(kRpSeqNum, 0, kDiskA, 7, data.data(), kSector)); }, RPS_INVALID, USABLE},
        {"ReadUnalignedSize", false, [](const boost::shared_ptr<CVmRpStore>& s) {
             std::vector<uint8_t> data(kSector);
             return StatusCode(s->Read(kRpSeqNum, 0, kDiskA, 0, data.data(), 7)); }, RPS_INVALID, USABLE},
        {"ReadOffsetPlusSizeOverflows", false, [](const boost::shared_ptr<CVmRpStore>& s) {
             std::vector<uint8_t> data(2 * kSector);
             return StatusCode(s->Read(kRpSeqNum, 0, kDiskA, UINT64_MAX - kSector + 1, data.data(), 2 * kSector)); },
         RPS_INVALID, USABLE},
        {"ReadSizeNearUint32MaxOverflows", false, [](const boost::shared_ptr<CVmRpStore>& s) {
             std::vector<uint8_t> data(kSector);
             return StatusCode(s->Read(kRpSeqNum, 0, kDiskA, UINT64_MAX - (1ull << 31) + 1, data.data(),
                                       0xFFFFFE00u)); }, RPS_INVALID, USABLE},
        {"ReadFarBeyondTheWrittenRange", false, [](const boost::shared_ptr<CVmRpStore>& s) {
             // Nothing was written there: the read succeeds and fills nothing.
             std::vector<uint8_t> data(kSector, 0x3C);
             uint32_t code = StatusCode(s->Read(kRpSeqNum, 0, kDiskA, 1ull << 50, data.data(), kSector));
             return code == RPS_OK && data != std::vector<uint8_t>(kSector, 0x3C) ? RPS_FAILED : code; },
         RPS_OK, USABLE},
        {"ReadNullData", false, [](const boost::shared_ptr<CVmRpStore>& s) {
             return StatusCode(s->Read(kRpSeqNum, 0, kDiskA, 0, nullptr, kSector)); }, RPS_INVALID, USABLE},
        {"BracketBothNull", false, [](const boost::shared_ptr<CVmRpStore>& s) {
             return Code(s->getRPBracket(1000, nullptr, nullptr)); }, RPS_INVALID, USABLE},
        {"NextRpNullPointer", false, [](const boost::shared_ptr<CVmRpStore>& s) {
             return Code(s->getNextRp(0, nullptr)); }, RPS_INVALID, USABLE},
        {"NextRpAfterTheLast", false, [](const boost::shared_ptr<CVmRpStore>& s) {
             CVmRpStore::RP rp;
             return Code(s->getNextRp(kRpSeqNum, &rp)); }, RPS_NOT_FOUND, USABLE},
        // Retention with unknown RPs.
        {"PruneUnknownRp", false, [](const boost::shared_ptr<CVmRpStore>& s) {
             return Code(s->pruneChanges(77)); }, RPS_NOT_FOUND, USABLE},
        {"PruneNewestRp", false, [](const boost::shared_ptr<CVmRpStore>& s) {
             return Code(s->pruneChanges(kRpSeqNum)); }, RPS_INVALID, USABLE},
        {"SnapDeletedUnknown", false, [](const boost::shared_ptr<CVmRpStore>& s) {
             return Code(s->snapDeleted(77)); }, RPS_OK, USABLE},
        // Change reader.
        {"BitmapsExtentSizeZero", false, [](const boost::shared_ptr<CVmRpStore>& s) {
             return WithReader(s, [](CVmRpStore::CReader& r) {
                 std::list<boost::shared_ptr<CVmRpStore::Bitmap>> bitmaps;
                 return r.getChangeBitmaps(0, kRpSeqNum, 0, &bitmaps); }); }, RPS_INVALID, USABLE},
        {"BitmapsExtentSizeNegative", false, [](const boost::shared_ptr<CVmRpStore>& s) {
             return WithReader(s, [](CVmRpStore::CReader& r) {
                 std::list<boost::shared_ptr<CVmRpStore::Bitmap>> bitmaps;
                 return r.getChangeBitmaps(0, kRpSeqNum, -512, &bitmaps); }); }, RPS_INVALID, USABLE},
        {"BitmapsExtentSizeUnaligned", false, [](const boost::shared_ptr<CVmRpStore>& s) {
             return WithReader(s, [](CVmRpStore::CReader& r) {
                 std::list<boost::shared_ptr<CVmRpStore::Bitmap>> bitmaps;
                 return r.getChangeBitmaps(0, kRpSeqNum, 1000, &bitmaps); }); }, RPS_INVALID, USABLE},
        {"BitmapsNullList", false, [](const boost::shared_ptr<CVmRpStore>& s) {
             return WithReader(s, [](CVmRpStore::CReader& r) {
                 return r.getChangeBitmaps(0, kRpSeqNum, 65536, nullptr); }); }, RPS_INVALID, USABLE},
        {"BitmapsUnknownRp", false, [](const boost::shared_ptr<CVmRpStore>& s) {
             return WithReader(s, [](CVmRpStore::CReader& r) {
                 std::list<boost::shared_ptr<CVmRpStore::Bitmap>> bitmaps;
                 return r.getChangeBitmaps(0, 99, 65536, &bitmaps); }); }, RPS_NOT_FOUND, USABLE},
        {"ExtentDataUnknownDisk", false, [](const boost::shared_ptr<CVmRpStore>& s) {
             return WithReader(s, [](CVmRpStore::CReader& r) {
                 std::list<boost::shared_ptr<CVmRpStore::Block>> blocks;
                 return r.getExtentData(kDiskB, 0, kRpSeqNum, 0, 65536, &blocks); }); }, RPS_NOT_FOUND, USABLE},
        {"ExtentDataNullList", false, [](const boost::shared_ptr<CVmRpStore>& s) {
             return WithReader(s, [](CVmRpStore::CReader& r) {
                 return r.getExtentData(kDiskA, 0, kRpSeqNum, 0, 65536, nullptr); }); }, RPS_INVALID, USABLE},
        {"ExtentDataNullBlock", false, [](const boost::shared_ptr<CVmRpStore>& s) {
             return WithReader(s, [](CVmRpStore::CReader& r) {
                 return r.getExtentData(kDiskA, 0, kRpSeqNum, boost::shared_ptr<CVmRpStore::Block>()); }); },
         RPS_INVALID, USABLE},
        {"StreamExtentSizeZero", false, [](const boost::shared_ptr<CVmRpStore>& s) {
             return WithReader(s, [](CVmRpStore::CReader& r) {
                 return r.streamChanges(0, kRpSeqNum, 0, nullptr); }); }, RPS_INVALID, USABLE},
        {"ReaderRpListNull", false, [](const boost::shared_ptr<CVmRpStore>& s) {
             return WithReader(s, [](CVmRpStore::CReader& r) { return r.getRPList(nullptr); }); }, RPS_INVALID,
         USABLE},
        // Levels run up to CVmRpStore::MAX_RP_LEVELS; an RP record beyond is
        // damage.
        {"MergeRulesBeyondTheLevels", false, [](const boost::shared_ptr<CVmRpStore>& s) {
             std::map<int32_t, int32_t> rules;
             for (int32_t level = 0; level <= static_cast<int32_t>(CVmRpStore::MAX_RP_LEVELS); ++level)
                 rules[3600 * (level + 1)] = 60 * (level + 1);
             return Code(s->setMergeRules(rules)); }, RPS_INVALID, USABLE},
        {"PropertyNullValue", false, [](const boost::shared_ptr<CVmRpStore>& s) {
             return Code(s->getProperty("AppId", static_cast<int64_t*>(nullptr))); }, RPS_INVALID, USABLE},
        // Calls on a closed store.
        {"ClosedWrite", true, [](const boost::shared_ptr<CVmRpStore>& s) {
             return Code(s->write(kDiskA, 3, 0, kSector, g_Data.data())); }, RPS_NOT_OPEN, CLOSED},
        {"ClosedCut", true, [](const boost::shared_ptr<CVmRpStore>& s) {
             return Code(s->createRP(3, 1000, false, false)); }, RPS_NOT_OPEN, CLOSED},
        {"ClosedReset", true, [](const boost::shared_ptr<CVmRpStore>& s) { return Code(s->reset()); }, RPS_NOT_OPEN,
         CLOSED},
        {"ClosedProperty", true, [](const boost::shared_ptr<CVmRpStore>& s) {
             int64_t value = 0;
             return Code(s->getProperty("AppId", &value)); }, RPS_NOT_OPEN, CLOSED},
        {"ClosedSnapList", true, [](const boost::shared_ptr<CVmRpStore>& s) {
             return Code(s->setSnapList({kRpSeqNum})); }, RPS_NOT_OPEN, CLOSED},
        {"ClosedPrune", true, [](const boost::shared_ptr<CVmRpStore>& s) {
             return Code(s->pruneChanges(kRpSeqNum)); }, RPS_NOT_OPEN, CLOSED},
        {"ClosedRead", true, [](const boost::shared_ptr<CVmRpStore>& s) {
             std::vector<uint8_t> data(kSector);
             return StatusCode(s->Read(kRpSeqNum, 0, kDiskA, 0, data.data(), kSector)); }, RPS_NOT_OPEN, CLOSED},
        {"ClosedReaderBitmaps", true, [](const boost::shared_ptr<CVmRpStore>& s) {
             return WithReader(s, [](CVmRpStore::CReader& r) {
                 std::list<boost::shared_ptr<CVmRpStore::Bitmap>> bitmaps;
                 return r.getChangeBitmaps(0, kRpSeqNum, 65536, &bitmaps); }); }, RPS_NOT_OPEN, CLOSED},
    };
    return cases;
}

void ExpectRpReadsBack(CVmRpStore* pStore)
{
    std::vector<uint8_t> data(4 * kSector, 0);
    CStatus status = pStore->Read(kRpSeqNum, 0, kDiskA, 0, data.data(), 4 * kSector);
    ASSERT_TRUE(status.Ok()) << status.ToStr();
    EXPECT_EQ(0, std::memcmp(data.data(), g_Data.data(), data.size()));
}

class HostileInput : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileInput, GivesItsStatusAndLeavesTheStoreAsDocumented)
{
    const HostileCase& hostile = GetParam();
    VmStoreEnv env;
    boost::shared_ptr<CVmRpStore> pStore = env.NewStore(1);
    ASSERT_TRUE(pStore->Create().Ok());
    ASSERT_FALSE(pStore->write(kDiskA, 1, 0, 4 * kSector, g_Data.data()).IsError());
    ASSERT_FALSE(pStore->createRP(kRpSeqNum, 1000, true, false).IsError());
    if (hostile.CloseFirst) {
        ASSERT_TRUE(pStore->Close().Ok());
    }

    EXPECT_EQ(hostile.Expected, hostile.Call(pStore)) << hostile.Name;

    uint64_t lastSeqNum = 0;
    switch (hostile.State) {
    case USABLE:
        EXPECT_EQ(VMSTORE_STATE_OK, pStore->GetState());
        ASSERT_FALSE(pStore->getLastSeqNum(&lastSeqNum).IsError());
        EXPECT_EQ(kRpSeqNum, lastSeqNum);
        break;
    case FAILED:
        EXPECT_EQ(VMSTORE_STATE_FAILED, pStore->GetState());
        EXPECT_EQ(RPS_INVALID_STATE, Code(pStore->write(kDiskA, 3, 0, kSector, g_Data.data())));
        ASSERT_FALSE(pStore->reset().IsError());
        break;
    case CLOSED:
        EXPECT_FALSE(pStore->IsOpen());
        pStore = env.NewStore(1);
        ASSERT_TRUE(pStore->Open().Ok());
        break;
    }
    ExpectRpReadsBack(pStore.get());
    ASSERT_FALSE(pStore->write(kDiskA, 10, 0, kSector, g_Data.data()).IsError());
    ASSERT_FALSE(pStore->createRP(11, 2000, true, false).IsError());
    ExpectRpReadsBack(pStore.get());
}

INSTANTIATE_TEST_SUITE_P(PublicCalls, HostileInput, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<HostileCase>& info) { return info.param.Name; });

// The same at the store: VM ids that are not safe directory names, unknown
// VMs, a null result pointer and calls on a closed store. None of them
// registers anything, and the store goes on opening its VM stores.
struct StoreCase {
    const char* Name;
    bool CloseFirst;
    std::function<uint32_t(CRpStore*)> Call;
    uint32_t Expected;
};

uint32_t OpenVm(CRpStore* pStore, const std::string& vmId, bool create,
                boost::shared_ptr<CVmRpStore>* ppVm)
{
    CRpStore::OpenVmRpStoreArgs args;
    args.AppId = 1;
    args.Guid = vmId;
    args.Create = create;
    return Code(pStore->OpenVmRpStore(args, ppVm));
}

const std::vector<StoreCase>& StoreCases()
{
    static const std::vector<StoreCase> cases = {
        {"EmptyVmId", false, [](CRpStore* p) { boost::shared_ptr<CVmRpStore> vm; return OpenVm(p, "", true, &vm); },
         RPS_INVALID},
        {"DotDotVmId", false,
         [](CRpStore* p) { boost::shared_ptr<CVmRpStore> vm; return OpenVm(p, "..", true, &vm); }, RPS_INVALID},
        {"VmIdWithSlash", false,
         [](CRpStore* p) { boost::shared_ptr<CVmRpStore> vm; return OpenVm(p, "a/../../b", true, &vm); },
         RPS_INVALID},
        {"UnknownVmWithoutCreate", false,
         [](CRpStore* p) { boost::shared_ptr<CVmRpStore> vm; return OpenVm(p, kVmId, false, &vm); },
         RPS_NOT_FOUND},
        {"NullResultPointer", false, [](CRpStore* p) { return OpenVm(p, kVmId, true, nullptr); }, RPS_INVALID},
        {"DeleteUnsafeVmId", false, [](CRpStore* p) { return Code(p->DeleteVmRpStore(std::string("../x"))); },
         RPS_INVALID},
        {"ClosedStoreOpen", true,
         [](CRpStore* p) { boost::shared_ptr<CVmRpStore> vm; return OpenVm(p, kVmId, true, &vm); }, RPS_NOT_OPEN},
    };
    return cases;
}

class HostileStoreInput : public ::testing::TestWithParam<StoreCase> {};

TEST_P(HostileStoreInput, GivesItsStatusAndRegistersNothing)
{
    const StoreCase& hostile = GetParam();
    TempDir root;
    CRpStoreManager::InitArgs initArgs;
    initArgs.CacheSize = 16ull << 20;
    ASSERT_FALSE(CRpStoreManager::Initialize(initArgs).IsError());
    CRpStoreManager::OpenRpStoreArgs storeArgs;
    storeArgs.Id = 3;
    storeArgs.Path = root / "Store";
    boost::shared_ptr<CRpStore> pStore;
    ASSERT_FALSE(CRpStoreManager::Get()->OpenRpStore(storeArgs, &pStore).IsError());
    if (hostile.CloseFirst) {
        ASSERT_FALSE(CRpStoreManager::Get()->CloseRpStore(pStore).IsError());
    }

    EXPECT_EQ(hostile.Expected, hostile.Call(pStore.get())) << hostile.Name;

    std::list<boost::shared_ptr<CVmRpStore>> registered;
    EXPECT_TRUE(pStore->OpenAllVmRpStores(&registered).Ok());
    EXPECT_TRUE(registered.empty());
    EXPECT_TRUE(pStore->CloseVmRpStores(&registered).Ok());
    if (!hostile.CloseFirst) {
        boost::shared_ptr<CVmRpStore> pVm;
        EXPECT_EQ(RPS_OK, OpenVm(pStore.get(), kVmId, true, &pVm));
        ASSERT_TRUE(pVm);
        EXPECT_FALSE(pVm->write(kDiskA, 1, 0, kSector, g_Data.data()).IsError());
        EXPECT_FALSE(pVm->createRP(2, 1000, true, false).IsError());
        EXPECT_FALSE(pStore->CloseVmRpStore(pVm).IsError());
        EXPECT_FALSE(CRpStoreManager::Get()->CloseRpStore(pStore).IsError());
    }
    CRpStoreManager::UnInitialize();
}

INSTANTIATE_TEST_SUITE_P(StoreCalls, HostileStoreInput, ::testing::ValuesIn(StoreCases()),
                         [](const ::testing::TestParamInfo<StoreCase>& info) { return info.param.Name; });


// Reads racing deletions. Point-in-time reads of the RPs run on a thread of
// their own while the main thread prunes and deletes those very RPs: every
// read gives a status, and every sector a successful read returns is what
// the RP held before the deletion or after it (a read that began before a
// deletion may finish with the older history), never anything else.

namespace {

const uint32_t kRaceRps = 8;
const uint32_t kRaceBytes = 16 * kSector;

// RP i (SeqNum 2i) holds generation i of the sectors it wrote: RP i writes
// sectors [i, i + 8) of disk A.
uint8_t RaceByte(uint32_t generation, uint32_t sector)
{
    return static_cast<uint8_t>(generation * 31 + sector * 7 + 1);
}

// The bytes a read of [0, kRaceBytes) as of RP `rp` gives when the history
// begins after RP `first` (0: nothing deleted); `fill` where none wrote.
std::vector<uint8_t> RaceExpected(uint32_t rp, uint32_t first, uint8_t fill)
{
    std::vector<uint8_t> bytes(kRaceBytes, fill);
    for (uint32_t g = first + 1; g <= rp; ++g)
        for (uint32_t sector = g; sector < g + 8 && sector < kRaceBytes / kSector; ++sector)
            std::memset(&bytes[sector * kSector], RaceByte(g, sector), kSector);
    return bytes;
}

}  // namespace

TEST(HostileRace, PointInTimeReadsRacingPrunesAndDeletions)
{
    VmStoreEnv env;
    boost::shared_ptr<CVmRpStore> pStore = env.NewStore(1);
    ASSERT_TRUE(pStore->Create().Ok());
    for (uint32_t g = 1; g <= kRaceRps; ++g) {
        std::vector<uint8_t> bytes(8 * kSector);
        for (uint32_t i = 0; i < 8; ++i)
            std::memset(&bytes[i * kSector], RaceByte(g, g + i), kSector);
        ASSERT_FALSE(pStore->write(kDiskA, 2 * g - 1, static_cast<uint64_t>(g) * kSector,
                                   static_cast<uint32_t>(bytes.size()), bytes.data()).IsError());
        ASSERT_FALSE(pStore->createRP(2 * g, 1000 + 60 * g, true, false).IsError());
    }

    // The history begins after RP `pruned` once its deletion returned; a
    // read may also see the history before that.
    std::atomic<uint32_t> pruned{0};
    std::atomic<bool> done{false};
    std::atomic<uint64_t> reads{0};
    std::atomic<uint64_t> refused{0};
    std::vector<std::string> problems;  // written by the reader thread only, read after the join
    std::thread reader([&] {
        const uint8_t fill = 0xEE;
        for (uint64_t round = 0; !done.load() || round < 2 * kRaceRps; ++round) {
            const uint32_t rp = 1 + static_cast<uint32_t>(round % kRaceRps);
            const uint32_t before = pruned.load();
            std::vector<uint8_t> data(kRaceBytes, fill);
            CStatus status = pStore->Read(2 * rp, 0, kDiskA, 0, data.data(), kRaceBytes);
            const uint32_t after = pruned.load();
            reads.fetch_add(1);
            if (!status.Ok()) {
                // An RP that is gone, or one being deleted under the read.
                if (status.GetCode() != RPS_NOT_FOUND && status.GetCode() != RPS_INVALID_STATE &&
                    status.GetCode() != RPS_INVALID)
                    problems.push_back("RP " + std::to_string(rp) + ": " + status.ToStr());
                refused.fetch_add(1);
                continue;
            }
            if (rp <= after) {
                // Gone before the read began would have been refused; a read
                // that overlapped the deletion may still have finished.
                if (rp <= before)
                    problems.push_back("RP " + std::to_string(rp) + " read after its deletion returned");
                continue;
            }
            // Every sector as of one of the histories the read overlapped.
            for (uint32_t sector = 0; sector < kRaceBytes / kSector; ++sector) {
                bool known = false;
                for (uint32_t first = before; first <= after + 1 && !known; ++first) {
                    const std::vector<uint8_t> expected = RaceExpected(rp, first > rp ? rp : first, fill);
                    known = std::memcmp(&data[sector * kSector], &expected[sector * kSector], kSector) == 0;
                }
                if (!known) {
                    problems.push_back("RP " + std::to_string(rp) + " sector " + std::to_string(sector) +
                                       " holds data of no history");
                    break;
                }
            }
        }
    });

    // The deletions start once reads are under way; each prunes the oldest
    // RP (the newest is never pruned), and the last ones go through the
    // snap list, which keeps only the newest RP.
    // Between two deletions the reader finishes at least one more read.
    uint64_t seen = 0;
    auto nextRead = [&] {
        EXPECT_TRUE(WaitFor([&] { return reads.load() > seen; }));
        seen = reads.load();
    };
    for (uint32_t g = 1; g + 2 <= kRaceRps; ++g) {
        nextRead();
        EXPECT_FALSE(pStore->pruneChanges(2 * g).IsError()) << "prune of RP " << g;
        pruned.store(g);
    }
    nextRead();
    EXPECT_FALSE(pStore->setSnapList({2 * kRaceRps}).IsError());
    pruned.store(kRaceRps - 1);
    done.store(true);
    reader.join();
    for (const std::string& problem : problems)
        ADD_FAILURE() << problem;

    // What is left reads back as the history after the deletions says.
    std::vector<uint8_t> data(kRaceBytes, 0xEE);
    ASSERT_TRUE(pStore->Read(2 * kRaceRps, 0, kDiskA, 0, data.data(), kRaceBytes).Ok());
    EXPECT_TRUE(data == RaceExpected(kRaceRps, kRaceRps - 1, 0xEE));
    EXPECT_TRUE(pStore->Close().Ok());
}

// A change reader open on the RPs keeps deletions out: pruning is refused at
// once, and a snap-list update or a deletion through a snap point waits for
// the reader and, with no time to wait, is refused. The reader's data stay
// right throughout; once it is closed the deletions go through.
TEST(HostileRace, ChangeReaderKeepsDeletionsOut)
{
    VmStoreEnv env;
    boost::shared_ptr<CVmRpStore> pStore = env.NewStore(1);
    ASSERT_TRUE(pStore->Create().Ok());
    for (uint32_t g = 1; g <= 3; ++g) {
        std::vector<uint8_t> bytes(8 * kSector);
        for (uint32_t i = 0; i < 8; ++i)
            std::memset(&bytes[i * kSector], RaceByte(g, g + i), kSector);
        ASSERT_FALSE(pStore->write(kDiskA, 2 * g - 1, static_cast<uint64_t>(g) * kSector,
                                   static_cast<uint32_t>(bytes.size()), bytes.data()).IsError());
        ASSERT_FALSE(pStore->createRP(2 * g, 1000 + 60 * g, true, g == 1).IsError());
    }
    auto readerData = [&](CVmRpStore::CReader& reader, std::vector<uint8_t>* pData) {
        std::list<boost::shared_ptr<CVmRpStore::Block>> blocks;
        CLmError error = reader.getExtentData(kDiskA, 0, 6, 0, kRaceBytes, &blocks);
        pData->assign(kRaceBytes, 0);
        for (const auto& block : blocks)
            if (block->Offset + block->Length <= kRaceBytes)
                std::memcpy(pData->data() + block->Offset, block->Buffer.getData(), block->Length);
        return Code(error);
    };
    {
        CVmRpStore::CReader reader(pStore);
        std::vector<uint8_t> before;
        ASSERT_EQ(static_cast<uint32_t>(RPS_OK), readerData(reader, &before));
        EXPECT_EQ(static_cast<uint32_t>(RPS_BUSY), Code(pStore->pruneChanges(2)));
        EXPECT_EQ(static_cast<uint32_t>(RPS_BUSY), pStore->SetSnapList({6}, 0).GetCode());
        EXPECT_EQ(static_cast<uint32_t>(RPS_BUSY), pStore->DeleteRp(2, true, 0).GetCode());
        std::vector<uint8_t> after;
        ASSERT_EQ(static_cast<uint32_t>(RPS_OK), readerData(reader, &after));
        EXPECT_TRUE(before == after);
        std::list<CVmRpStore::RP> list;
        ASSERT_TRUE(pStore->GetRpList(&list).Ok());
        EXPECT_EQ(3u, list.size());
    }
    EXPECT_FALSE(pStore->pruneChanges(2).IsError());
    std::list<CVmRpStore::RP> list;
    ASSERT_TRUE(pStore->GetRpList(&list).Ok());
    EXPECT_EQ(2u, list.size());
    EXPECT_TRUE(pStore->Close().Ok());
}

}  // namespace
