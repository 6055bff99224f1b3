// Sequential change streaming: the streaming thread and its slot queue on
// their own, and whole streams of a VM store's journals against a model of
// its disks.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <list>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ZOZ/Platform/ZozUUID.h"
#include "ZOZ/RpStore/Cluster.h"
#include "ZOZ/RpStore/StreamingThread.h"
#include "ZOZ/RpStore/LockManager.h"
#include "ZOZ/RpStore/VmRpStore.h"
#include "support/ReaderFixture.h"
#include "support/TestSupport.h"
#include "support/VmStoreFixture.h"

using namespace rpstest;

namespace {

const uint32_t kSector = kReaderSector;
const uint32_t kCluster = 524288;
const uint32_t kSectorsPerCluster = kCluster / kSector;
// Sinks and model are given the same fill byte, so that sectors no write has reached compare equal
// in both images.
const uint8_t kFill = 0xEE;

// Turns the error of a reader call back into a status code, so that it can be compared with the
// RPS_ values; 0 means no error.
uint32_t CodeOf(const CLmError& error)
{
    return StatusCodeFromLmError(error);
}

// A disk of the default geometry that belongs to no store.
class LooseDisk {
public:
    explicit LooseDisk(const std::string& id)
    {
        CDisk::InitArgs args;
        args.DiskRec.Id = id;
        args.DiskRec.SectorSize = kSector;
        args.DiskRec.ClusterSize = kCluster;
        CStatus status = m_Disk.Initialize(args);  // always succeeds
    }
    CDisk* Get() { return &m_Disk; }

private:
    CDisk m_Disk;
};

// Fills a slot with the given sectors of a cluster; sector s holds bytes of
// value (s + salt).
void FillSlot(CStreamingThread::Cluster* pSlot, CDisk* pDisk, uint64_t cluster, const std::vector<uint32_t>& sectors,
              uint8_t salt = 0)
{
    pSlot->ClusterNum = cluster;
    pSlot->pDisk = pDisk;
    // Slots are used again, and a resize keeps the bits already there. Clearing first makes sure
    // that no sector of the previous cluster stays marked as valid.
    pSlot->ValidSecBmp.clear();
    pSlot->ValidSecBmp.resize(kSectorsPerCluster);
    pSlot->Buffer.resize(kCluster);
    uint8_t* pFill = pSlot->Buffer.getData();
    // The data is packed: each listed sector takes the next free place in the buffer, not the
    // place it has in the cluster. For {0, 1, 2, 3, 8} the bytes of sector 8 start at 4 * kSector.
    // The list must be in ascending order, because the bitmap cannot record any other.
    for (uint32_t sector : sectors) {
        pSlot->ValidSecBmp.set(sector);
        std::memset(pFill, static_cast<int>((sector + salt) & 0xFF), kSector);
        pFill += kSector;
    }
}

// A store object that is only initialized: enough for configuration.
class StreamingThreadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Recovery points guard their records with the process-wide locks.
        ASSERT_TRUE(CLockManager::Initialize().Ok());
        ASSERT_TRUE(m_Env.Owner.Ok());
        m_pStore = m_Env.NewStore();
    }

    // Declared before the store pointer, so that the fixture lets go of its store before the
    // environment is destroyed.
    VmStoreEnv m_Env;
    boost::shared_ptr<CVmRpStore> m_pStore;
    LooseDisk m_Disk{kDiskA};
};

// Adjacent valid sectors are joined into one write, and a gap starts another. Sectors 0 to 3
// become a write of four sectors at the cluster's start; sector 8 becomes a write of one sector,
// eight sectors further on.
TEST_F(StreamingThreadTest, SlotWithSectorsZeroToThreeAndEightIsTwoWrites)
{
    RecordingSink sink;
    CStreamingThread streamer(m_pStore.get(), &sink);
    ASSERT_TRUE(streamer.Start().Ok());
    // No queue size is configured in this test, so the default applies.
    EXPECT_EQ(CStreamingThread::DEFAULT_QUEUE_SIZE, streamer.GetQueueSize());
    CStreamingThread::Cluster* pSlot = nullptr;
    ASSERT_TRUE(streamer.Alloc(&pSlot).Ok());
    FillSlot(pSlot, m_Disk.Get(), 3, {0, 1, 2, 3, 8});
    ASSERT_TRUE(streamer.Send(pSlot).Ok());
    // Send just hands the slot over, and the write follows on the other thread. The sink is looked
    // at after Wait and Stop, when no write is outstanding.
    ASSERT_TRUE(streamer.Wait().Ok());
    ASSERT_TRUE(streamer.Stop().Ok());

    std::vector<SinkCall> writes = sink.Writes();
    ASSERT_EQ(2u, writes.size());
    const uint64_t base = 3ull * kCluster;
    EXPECT_EQ(std::string(kDiskA), writes[0].DiskId);
    EXPECT_EQ(base, writes[0].Offset);
    EXPECT_EQ(4 * kSector, writes[0].Length);
    EXPECT_EQ(base + 8 * kSector, writes[1].Offset);
    EXPECT_EQ(kSector, writes[1].Length);
    // The second call's data follows the first call's in the slot.
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(i, writes[0].Data[i * kSector]);
    EXPECT_EQ(std::vector<uint8_t>(kSector, 8), writes[1].Data);
    EXPECT_NE(std::this_thread::get_id(), writes[0].Thread);
}

TEST_F(StreamingThreadTest, QueueSizeOneHoldsOneClusterAtATime)
{
    // A configured size of 0 must behave as 1, since a queue without slots could never pass on a
    // cluster.
    for (const char* value : {"1", "0"}) {
        SCOPED_TRACE(std::string("queue size ") + value);
        // The section carries the VM's id, and the setting has to be in place before the streaming
        // thread reads it.
        ScopedConfig config(std::string("[ZOZ/") + kVmId + "]\nRpStoreStreamClusterQueueSize = " + value + "\n");
        LogCapture log;
        RecordingSink sink;
        // The number of slots the reader has been handed when each write
        // happens: with one slot, never more than the one being written.
        std::atomic<uint32_t> allocated{0};
        // Filled on the streaming thread and read after Stop, so it needs no lock. The counter is
        // atomic because both threads use it while the stream runs.
        std::vector<uint32_t> seen;
        sink.OnWrite([&](const SinkCall&) { seen.push_back(allocated.load()); });
        CStreamingThread streamer(m_pStore.get(), &sink);
        ASSERT_TRUE(streamer.Start().Ok());
        EXPECT_EQ(1u, streamer.GetQueueSize());
        EXPECT_TRUE(log.Contains("Using a streaming queue of [1] clusters")) << log.Dump();
        const uint32_t clusters = 20;
        for (uint32_t i = 0; i < clusters; ++i) {
            CStreamingThread::Cluster* pSlot = nullptr;
            ASSERT_TRUE(streamer.Alloc(&pSlot).Ok());
            ++allocated;
            // One sector per cluster gives exactly one write per slot, so writes[i] and seen[i]
            // both belong to cluster i.
            FillSlot(pSlot, m_Disk.Get(), i, {i % kSectorsPerCluster});
            ASSERT_TRUE(streamer.Send(pSlot).Ok());
        }
        ASSERT_TRUE(streamer.Wait().Ok());
        ASSERT_TRUE(streamer.Stop().Ok());
        std::vector<SinkCall> writes = sink.Writes();
        ASSERT_EQ(clusters, writes.size());
        for (uint32_t i = 0; i < clusters; ++i) {
            EXPECT_EQ(static_cast<uint64_t>(i) * kCluster + (i % kSectorsPerCluster) * kSector, writes[i].Offset);
            // The single slot is free again only after its write, so the Alloc for cluster i + 1
            // cannot return before write i is done. Write 0 therefore sees a count of 1, and write
            // 19 a count of 20.
            EXPECT_EQ(i + 1, seen[i]) << "cluster " << i;
        }
    }
}

TEST_F(StreamingThreadTest, SinkFailureReachesTheReaderAndStopsTheQueue)
{
    RecordingSink sink;
    const int32_t sinkCode = -5555;
    // Every write to cluster 1 is refused, so cluster 0 still gets through.
    sink.FailWhen([](const SinkCall& call, size_t) { return call.Offset / kCluster == 1; }, sinkCode);
    CStreamingThread streamer(m_pStore.get(), &sink);
    ASSERT_TRUE(streamer.Start().Ok());
    // The failing cluster is the last one sent. A further Alloc or Send could succeed or fail,
    // depending on how far the streaming thread has come.
    for (uint64_t cluster = 0; cluster < 2; ++cluster) {
        CStreamingThread::Cluster* pSlot = nullptr;
        ASSERT_TRUE(streamer.Alloc(&pSlot).Ok());
        FillSlot(pSlot, m_Disk.Get(), cluster, {1, 2, 3});
        ASSERT_TRUE(streamer.Send(pSlot).Ok());
    }
    // Wait ends with the failure even though every slot is free again.
    CStatus status = streamer.Wait();
    EXPECT_EQ(RPS_OS_ERROR, status.GetCode());
    // The sink's own code travels as the OS code in unsigned form: -5555 arrives as 2^32 - 5555 =
    // 4294961741.
    EXPECT_EQ(static_cast<uint32_t>(sinkCode), status.GetOsCode());
    EXPECT_NE(std::string::npos, status.GetMsg().find("the sink refused the write"));
    // From now on every Alloc, Send and Wait says so.
    CStreamingThread::Cluster* pSlot = nullptr;
    EXPECT_EQ(RPS_OS_ERROR, streamer.Alloc(&pSlot).GetCode());
    EXPECT_EQ(nullptr, pSlot);
    // Alloc hands out nothing any more, so a slot outside the queue is used to reach Send. Send
    // must refuse it.
    CStreamingThread::Cluster spare;
    FillSlot(&spare, m_Disk.Get(), 9, {0});
    EXPECT_EQ(RPS_OS_ERROR, streamer.Send(&spare).GetCode());
    EXPECT_EQ(RPS_OS_ERROR, streamer.Wait().GetCode());
    // Stopping is not affected by the stream's failure: it reports its own result, which is
    // success.
    ASSERT_TRUE(streamer.Stop().Ok());
    std::vector<SinkCall> writes = sink.Writes();
    // The sink records a refused write as well. Each cluster had one run of sectors, so there is
    // one write for cluster 0 and the refused one for cluster 1.
    ASSERT_EQ(2u, writes.size());
    EXPECT_EQ(1u, writes.back().Offset / kCluster);
}

// ---------------------------------------------------------------------------
// Whole streams of a store's journals

// The writes a sequential stream made, cut into the cluster versions they
// came from: a new version starts where the offset does not grow or the
// cluster changes.
struct Version {
    std::string DiskId;
    uint64_t Cluster = 0;
    // Sectors and Data run in parallel: Data[i] holds the bytes of Sectors[i], numbered from the
    // cluster's start.
    std::vector<uint32_t> Sectors;
    std::vector<std::vector<uint8_t>> Data;  // one sector each
};

// Expects the writes in the order they were made, with no write crossing a cluster boundary.
std::vector<Version> SplitIntoVersions(const std::vector<SinkCall>& writes)
{
    std::vector<Version> versions;
    uint64_t lastEnd = 0;
    for (const SinkCall& call : writes) {
        uint64_t cluster = call.Offset / kCluster;
        // Within a version the offsets grow. After writes to sectors 0 to 3 and 8, lastEnd stands
        // behind sector 8, so a write to sector 0 of the same cluster opens a new version. Two
        // versions in a row of one cluster are told apart only if the second starts below the end
        // of the first.
        if (versions.empty() || versions.back().DiskId != call.DiskId || versions.back().Cluster != cluster ||
            call.Offset < lastEnd) {
            versions.emplace_back();
            versions.back().DiskId = call.DiskId;
            versions.back().Cluster = cluster;
        }
        for (uint32_t i = 0; i < call.Length / kSector; ++i) {
            // Takes the write apart into sectors: a write of 4 sectors at sector 8 of its cluster
            // adds 8, 9, 10 and 11.
            versions.back().Sectors.push_back(static_cast<uint32_t>((call.Offset - cluster * kCluster) / kSector + i));
            versions.back().Data.emplace_back(call.Data.begin() + i * kSector, call.Data.begin() + (i + 1) * kSector);
        }
        lastEnd = call.Offset + call.Length;
    }
    return versions;
}

class SequentialStreamTest : public ::testing::Test {
protected:
    explicit SequentialStreamTest(uint64_t cacheBytes = 64ull << 20) : m_Env(cacheBytes) {}

    void SetUp() override
    {
        // Recovery points guard their records with the process-wide locks.
        ASSERT_TRUE(CLockManager::Initialize().Ok());
        ASSERT_TRUE(m_Env.Owner.Ok());
        m_pStore = m_Env.NewStore();
        ASSERT_TRUE(m_pStore->Create().Ok());
        // The feeder sends its writes to the store and to the model, so the model can later say
        // what each disk must hold.
        m_pFeeder.reset(new ReaderFeeder(m_pStore, &m_Model, 2468));
    }

    // Compares what the sink's writes add up to with the model's data for the RPs from low to
    // high, on both disks. The sink must have been made with kFill, and diskBytes must be a
    // multiple of the sector size that fits in 32 bits.
    void ExpectImages(const RecordingSink& sink, uint64_t high, uint64_t low, uint64_t diskBytes)
    {
        for (const char* diskId : {kDiskA, kDiskB}) {
            std::vector<uint8_t> expected =
                m_Model.Expected(diskId, high, low, 0, static_cast<uint32_t>(diskBytes), kFill);
            std::vector<uint8_t> image = sink.Image(diskId, diskBytes);
            for (uint64_t offset = 0; offset < diskBytes; offset += kSector) {
                if (std::memcmp(&expected[offset], &image[offset], kSector) != 0) {
                    ADD_FAILURE() << diskId << " sector " << offset / kSector << " differs";
                    // The first difference ends the whole check, so that one wrong cluster does
                    // not produce a thousand messages.
                    return;
                }
            }
        }
    }

    CClusterCache* Cache() { return m_Env.Owner.GetClusterCache(); }

    VmStoreEnv m_Env;
    boost::shared_ptr<CVmRpStore> m_pStore;
    // The feeder keeps a pointer to the model and is therefore declared after it, so that it is
    // destroyed first.
    VmStoreModel m_Model;
    std::unique_ptr<ReaderFeeder> m_pFeeder;
};

TEST_F(SequentialStreamTest, EverySavedVersionOfAClusterInJournalOrder)
{
    // Three saves of cluster 0 within one RP, each after new writes.
    struct Save {
        std::vector<uint32_t> Written;
        std::vector<uint8_t> State;  // the cluster's bytes after the save
    };
    std::vector<Save> saves;
    // Each list must be one unbroken run, because it is written as a first sector and a count. The
    // third run overwrites part of the first.
    std::vector<std::vector<uint32_t>> writes = {{0, 1, 2, 3}, {8}, {0, 1}};
    for (size_t i = 0; i < writes.size(); ++i) {
        m_pFeeder->Write(kDiskA, writes[i].front(), static_cast<uint32_t>(writes[i].size()));
        // The last round is left unsaved on purpose, so that the cut has something to save.
        if (i + 1 < writes.size()) {
            ASSERT_TRUE(SaveDirtyClusters(Cache(), m_pStore->GetActiveRp().get()).Ok());
        }
        // No write happens between the save and this line, so the model's state up to the current
        // sequence number is exactly what the save had to store.
        saves.push_back({writes[i], m_Model.Expected(kDiskA, m_pFeeder->SeqNum(), 0, 0, kCluster, kFill)});
    }
    const uint64_t rp = m_pFeeder->Cut();  // the commit saves the third version

    RecordingSink sink(kFill);
    ASSERT_TRUE(m_pStore->StreamChangesSequential(rp, 0, &sink).Ok());
    std::vector<Version> versions = SplitIntoVersions(sink.Writes());
    // Three versions can be counted only because the second save carries sectors 0 to 3 again
    // along with sector 8, the cluster still being cached. A version with sector 8 alone would
    // have been joined to the first one.
    ASSERT_EQ(3u, versions.size());
    EXPECT_EQ((std::vector<uint32_t>{0, 1, 2, 3}), versions[0].Sectors);
    std::vector<uint32_t> everWritten;
    for (size_t k = 0; k < versions.size(); ++k) {
        SCOPED_TRACE("save " + std::to_string(k + 1));
        // Grows with the saves: {0, 1, 2, 3} after the first, with 8 added by the second. A
        // version may hold earlier sectors again, but none outside this list.
        everWritten.insert(everWritten.end(), saves[k].Written.begin(), saves[k].Written.end());
        // A version carries what that save wrote and nothing never written,
        // with the data as of that save.
        for (uint32_t sector : saves[k].Written)
            EXPECT_NE(versions[k].Sectors.end(),
                      std::find(versions[k].Sectors.begin(), versions[k].Sectors.end(), sector));
        for (size_t i = 0; i < versions[k].Sectors.size(); ++i) {
            uint32_t sector = versions[k].Sectors[i];
            EXPECT_NE(everWritten.end(), std::find(everWritten.begin(), everWritten.end(), sector));
            // Sector 0 shows the difference: versions 1 and 2 must hold its first data, version 3
            // the data of the third write.
            EXPECT_EQ(0, std::memcmp(&saves[k].State[sector * kSector], versions[k].Data[i].data(), kSector))
                << "sector " << sector;
        }
    }
    // Applied in order, the versions leave the newest data.
    ExpectImages(sink, rp, 0, kCluster);
}

// A cache small enough that clusters are evicted and saved in pieces, and
// journal files that roll every MiB, so RP ranges span files.
class SequentialStreamEvictingTest : public SequentialStreamTest {
protected:
    // 4 MiB is the size of 8 whole clusters, whereas the two disks of 16 MiB have 32 clusters
    // each, so random writes keep pushing clusters out.
    SequentialStreamEvictingTest() : SequentialStreamTest(4ull << 20) {}

    void SetUp() override
    {
        SequentialStreamTest::SetUp();
        // Eight RPs, each with 60 random writes that alternate between the disks. m_Rps is in
        // ascending order: index 0 is the oldest RP, index 7 the newest.
        for (int rp = 0; rp < 8; ++rp) {
            for (int w = 0; w < 60; ++w)
                m_pFeeder->RandomWrite(w % 2 ? kDiskA : kDiskB, kDiskBytes / kSector);
            m_Rps.push_back(m_pFeeder->Cut());
        }
    }

    static const uint64_t kDiskBytes = 16ull << 20;
    // As a member it is set up before SetUp runs, so the file size limit already applies when the
    // store is created.
    ScopedConfig m_Config{std::string("[ZOZ/") + kVmId + "]\nRpStoreJournalMaxFileSizeMB = 1\n"};
    std::vector<uint64_t> m_Rps;
};

TEST_F(SequentialStreamEvictingTest, ApplyingTheStreamInOrderGivesTheNewestData)
{
    // The journal rolled: ranges cross file ends.
    EXPECT_GT(m_pStore->GetLevelJournal(0)->GetCurPos().Id, 4u);
    // Clusters were evicted between writes, so later versions of them carry
    // only some of their sectors: fewer are cached than the RPs hold.
    size_t held = 0;
    for (uint64_t rp : m_Rps) {
        for (const char* diskId : {kDiskA, kDiskB}) {
            std::vector<bool> changed = ChangedSectors(m_Model, diskId, rp, rp, kDiskBytes / kSector);
            for (uint64_t cluster = 0; cluster < kDiskBytes / kCluster; ++cluster) {
                // Adds 1 if any sector of the cluster changed in this RP: find returns the end of
                // the cluster's range when there is none. A cluster changed in three RPs counts
                // three times.
                held += std::find(changed.begin() + cluster * kSectorsPerCluster,
                                  changed.begin() + (cluster + 1) * kSectorsPerCluster,
                                  true) != changed.begin() + (cluster + 1) * kSectorsPerCluster;
            }
        }
    }
    EXPECT_LT(Cache()->GetClusterCount() * 2, held);
    // Within one RP, a cluster evicted and written again gets a version with
    // only its new sectors (the older ones stay in earlier versions).
    size_t partial = 0;
    for (uint64_t rp : m_Rps) {
        RecordingSink sink(kFill);
        ASSERT_TRUE(m_pStore->StreamChangesSequential(rp, rp, &sink).Ok());
        // Made anew for each RP, so a version is compared only with earlier versions from the same
        // RP.
        std::map<std::pair<std::string, uint64_t>, std::set<uint32_t>> seen;
        for (const Version& version : SplitIntoVersions(sink.Writes())) {
            std::set<uint32_t>& before = seen[std::make_pair(version.DiskId, version.Cluster)];
            std::set<uint32_t> now(version.Sectors.begin(), version.Sectors.end());
            // A cluster that stayed in the cache is saved with all the sectors it had before. If
            // one is missing, such as {2, 9} after {1, 2}, the cluster had left the cache in
            // between. Both ranges must be sorted for std::includes, which std::set provides.
            if (!std::includes(now.begin(), now.end(), before.begin(), before.end()))
                ++partial;
            before.insert(now.begin(), now.end());
        }
    }
    EXPECT_GT(partial, 0u);
    // A and B are passed to the store as they stand, while High and Low are the range the model is
    // asked for. The second case passes the low end first: the bounds may come in either order.
    struct Case {
        const char* Name;
        uint64_t A;
        uint64_t B;
        uint64_t High;
        uint64_t Low;
    };
    const std::vector<Case> cases = {
        {"the whole chain from the oldest RP", m_Rps[7], 0, m_Rps[7], 0},
        {"a low end naming an RP includes it", m_Rps[3], m_Rps[7], m_Rps[7], m_Rps[3]},
        {"an inner range", m_Rps[5], m_Rps[2], m_Rps[5], m_Rps[2]},
        {"one RP", m_Rps[4], m_Rps[4], m_Rps[4], m_Rps[4]},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        RecordingSink sink(kFill);
        ASSERT_TRUE(m_pStore->StreamChangesSequential(c.A, c.B, &sink).Ok());
        ExpectImages(sink, c.High, c.Low, kDiskBytes);
        std::vector<SinkCall> writes = sink.Writes();
        ASSERT_FALSE(writes.empty());
        for (const SinkCall& call : writes) {
            // All writes must come from one thread, since the order of the versions decides which
            // data remains. That thread is not the caller's.
            EXPECT_EQ(writes.front().Thread, call.Thread);
            EXPECT_EQ(0u, call.Offset % kSector);
            EXPECT_EQ(0u, call.Length % kSector);
        }
        EXPECT_NE(std::this_thread::get_id(), writes.front().Thread);
    }
}

TEST_F(SequentialStreamEvictingTest, BoundsThatNameNoRpAreRefused)
{
    RecordingSink sink(kFill);
    struct Case {
        const char* Name;
        uint64_t A;
        uint64_t B;
    };
    // A bound has to be exactly the sequence number of an RP; it is not rounded to a neighbour.
    // The low end of 0 is the one exception, so the last case fails because of its high end.
    const std::vector<Case> cases = {
        {"a low end above an RP names none, though RPs lie above it", m_Rps[1] + 1, m_Rps[4]},
        {"a high end inside an RP", m_Rps[4] - 1, m_Rps[1]},
        {"a high end above every RP", m_Rps[7] + 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(RPS_NOT_FOUND, m_pStore->StreamChangesSequential(c.A, c.B, &sink).GetCode());
    }
    // Both bounds are checked before streaming starts, so a refused call never reaches the sink.
    EXPECT_TRUE(sink.Calls().empty());

    // A low end of 0 starts at the oldest RP.
    RecordingSink fromZero(kFill);
    RecordingSink fromOldest(kFill);
    // Here the 0 comes first and is still taken as the low end.
    ASSERT_TRUE(m_pStore->StreamChangesSequential(0, m_Rps[4], &fromZero).Ok());
    ASSERT_TRUE(m_pStore->StreamChangesSequential(m_Rps[0], m_Rps[4], &fromOldest).Ok());
    EXPECT_EQ(fromOldest.Writes().size(), fromZero.Writes().size());
    EXPECT_EQ(fromOldest.Image(kDiskA, kDiskBytes), fromZero.Image(kDiskA, kDiskBytes));
}

TEST_F(SequentialStreamEvictingTest, SinkFailingOnTheSecondClusterStopsTheStream)
{
    RecordingSink sink(kFill);
    const int32_t sinkCode = -4242;
    std::string firstDisk;
    uint64_t firstCluster = ~0ull;
    // The second argument counts the writes made before this one. The first write fixes which
    // cluster is the first, and any write to another disk or cluster is refused. The captured
    // variables change on the streaming thread and are read after the stream has returned.
    sink.FailWhen(
        [&](const SinkCall& call, size_t before) {
            if (before == 0) {
                firstDisk = call.DiskId;
                firstCluster = call.Offset / kCluster;
            }
            return call.DiskId != firstDisk || call.Offset / kCluster != firstCluster;
        },
        sinkCode);
    LogCapture log;
    CStatus status = m_pStore->StreamChangesSequential(m_Rps[7], 0, &sink);
    EXPECT_EQ(RPS_OS_ERROR, status.GetCode());
    EXPECT_EQ(static_cast<uint32_t>(sinkCode), status.GetOsCode());
    // The failing write is the last call: no later cluster was written.
    std::vector<SinkCall> writes = sink.Writes();
    ASSERT_GE(writes.size(), 2u);
    EXPECT_TRUE(writes.back().DiskId != firstDisk || writes.back().Offset / kCluster != firstCluster);
    // All writes before the refused one belong to the first cluster, however many runs of sectors
    // it was cut into.
    for (size_t i = 0; i + 1 < writes.size(); ++i)
        EXPECT_EQ(firstCluster, writes[i].Offset / kCluster);
    EXPECT_TRUE(log.Contains("Failed to stream changes. LowSeqNum [")) << log.Dump();

    // Through the reader the boundary error carries the same code.
    ScopedConfig config("[ZOZ]\nRpStoreSequentialStream = 1\n");
    RecordingSink again(kFill);
    // Refuses the fourth write, the one with three before it. The sink records it too, hence the 4
    // expected below.
    again.FailWhen([](const SinkCall&, size_t before) { return before == 3; }, sinkCode);
    CVmRpStore::CReader reader(m_pStore);
    EXPECT_EQ(RPS_OS_ERROR, CodeOf(reader.streamChanges(m_Rps[7], 0, 65536, &again)));
    EXPECT_EQ(4u, again.Writes().size());
}

TEST_F(SequentialStreamEvictingTest, ReaderStreamsInJournalOrderWhenConfigured)
{
    ScopedConfig config("[ZOZ]\nRpStoreSequentialStream = 1\nRpStoreStreamClusterQueueSize = 1\n");
    LogCapture log;
    CVmRpStore::CReader reader(m_pStore);
    RecordingSink sink(kFill);
    // The same reader call serves both kinds of stream; the configuration above selects the
    // sequential one.
    ASSERT_EQ(0u, CodeOf(reader.streamChanges(m_Rps[6], m_Rps[2], 65536, &sink)));
    EXPECT_TRUE(log.Contains("Using a streaming queue of [1] clusters")) << log.Dump();
    EXPECT_TRUE(log.Contains("Finished streaming changes. Time Taken [")) << log.Dump();
    // This line is logged by the parallel stream, so its absence shows that the reader did not
    // start that one as well.
    EXPECT_FALSE(log.Contains("Streaming Changes: Max Threads")) << log.Dump();
    // Calls, unlike Writes, also returns the extentDone notifications, which is what this loop has
    // to rule out.
    for (const SinkCall& call : sink.Calls()) {
        EXPECT_TRUE(call.IsWrite) << "extentDone belongs to the parallel stream only";
        EXPECT_NE(std::this_thread::get_id(), call.Thread);
    }
    ExpectImages(sink, m_Rps[6], m_Rps[2], kDiskBytes);
}

TEST_F(SequentialStreamTest, LevelOneEntriesComeBeforeLevelZeroEntries)
{
    ASSERT_FALSE(m_pStore->setMergeRules({{600, 60}, {3600, 900}}).IsError());
    // Every RP writes sector 10 of disk A anew; merging keeps the newest
    // copy of each group.
    std::vector<std::vector<uint8_t>> sector10;
    const uint64_t times[] = {1000, 1060, 1120, 1180, 1240};
    for (int i = 0; i < 5; ++i) {
        m_pFeeder->Write(kDiskA, 10, 1);
        // Entry i is sector 10 as RP (i + 1) * 100 writes it, so entry 3 belongs to RP 400.
        sector10.push_back(m_Model.Expected(kDiskA, m_pFeeder->SeqNum(), 0, 10 * kSector, kSector, kFill));
        for (int w = 0; w < 4; ++w)
            m_pFeeder->RandomWrite(w % 2 ? kDiskA : kDiskB, 2 * kSectorsPerCluster);
        m_pFeeder->CutAt((i + 1) * 100, times[i], false);
    }
    // Merges RPs 100 and 200 into one and 300 and 400 into another. A merged RP takes the number
    // of its newest part and moves to level 1, so 200, 400 and 500 remain, with 500 still on level
    // 0.
    for (std::vector<uint64_t> group : {std::vector<uint64_t>{100, 200}, std::vector<uint64_t>{300, 400}}) {
        std::vector<boost::shared_ptr<CRecoveryPoint>> rps;
        for (uint64_t seqNum : group)
            rps.push_back(m_pStore->GetRp(0, seqNum));
        boost::shared_ptr<CRecoveryPoint> pMerged;
        ASSERT_TRUE(BuildMergedRp(m_pStore.get(), rps, true, &pMerged).Ok());
        // The parts are deleted only after the merged RP has been built from them and inserted.
        m_pStore->InsertRp(pMerged);
        for (const auto& pRp : rps)
            ASSERT_TRUE(m_pStore->DeleteRp(pRp).Ok());
        // The older number of each pair, 100 and then 300, no longer names an RP, so the model
        // must drop it too.
        m_Model.ForgetRp(group.front());
    }
    ASSERT_EQ(1u, m_pStore->GetRp(200)->GetLevel());
    ASSERT_EQ(1u, m_pStore->GetRp(400)->GetLevel());
    ASSERT_EQ(0u, m_pStore->GetRp(500)->GetLevel());

    struct Case {
        uint64_t Low;
        std::vector<size_t> Copies;  // which RP's copy of sector 10 arrives, in order
    };
    // Copies 0 and 2 never arrive, because merging kept the newer copy of each pair. From 0 the
    // stream brings those of RPs 200, 400 and 500; from 400 the last two; from 500 just its own.
    for (const Case& c : {Case{0, {1, 3, 4}}, Case{400, {3, 4}}, Case{500, {4}}}) {
        SCOPED_TRACE("low " + std::to_string(c.Low));
        RecordingSink sink(kFill);
        ASSERT_TRUE(m_pStore->StreamChangesSequential(500, c.Low, &sink).Ok());
        std::vector<std::vector<uint8_t>> arrived;
        for (const Version& version : SplitIntoVersions(sink.Writes())) {
            // The disks get other random writes as well; sector 10 of disk A lies in cluster 0, so
            // the rest is skipped.
            if (version.DiskId != kDiskA || version.Cluster != 0)
                continue;
            for (size_t i = 0; i < version.Sectors.size(); ++i) {
                if (version.Sectors[i] == 10)
                    arrived.push_back(version.Data[i]);
            }
        }
        ASSERT_EQ(c.Copies.size(), arrived.size());
        for (size_t i = 0; i < c.Copies.size(); ++i)
            EXPECT_EQ(sector10[c.Copies[i]], arrived[i]) << "copy " << i;
        ExpectImages(sink, 500, c.Low, 2 * kCluster);
    }
}

TEST_F(SequentialStreamTest, ClusterEntriesThatDoNotFitTheirDiskAreRefused)
{
    // One bit per sector, in bytes.
    const uint32_t bmpSize = kSectorsPerCluster / 8;
    struct Case {
        const char* Name;
        uint32_t PayloadSize;
        const char* DiskId;
        uint32_t BmpSize;
        uint32_t LoadedBmpOff;
        uint32_t DataBlockSize;
        uint32_t Code;
    };
    // A well-formed entry here has 96 bytes of header space followed by one bitmap, which both
    // bitmap offsets may point to. Each case departs from that in one respect. In the fourth, the
    // loaded bitmap would start exactly where the entry ends, so not one byte of it is inside.
    const std::vector<Case> cases = {
        {"larger than the header buffer", 2000, kDiskA, bmpSize, 96, 65536, RPS_CORRUPT},
        {"a disk the store does not have", 96 + bmpSize, kDiskC, bmpSize, 96, 65536, RPS_NOT_FOUND},
        {"a bitmap of another geometry", 96 + bmpSize, kDiskA, bmpSize / 2, 96, 65536, RPS_CORRUPT},
        {"a loaded bitmap beyond the entry", 96 + bmpSize, kDiskA, bmpSize, 96 + bmpSize, 65536, RPS_CORRUPT},
        {"data entries of no size", 96 + bmpSize, kDiskA, bmpSize, 96, 0, RPS_CORRUPT},
        {"shorter than a header", 64, kDiskA, bmpSize, 96, 65536, RPS_CORRUPT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each case needs a store of its own, because the bad entry stays in the journal and would
        // make the later cases fail for the wrong reason.
        VmStoreEnv env;
        // Recovery points guard their records with the process-wide locks.
        ASSERT_TRUE(CLockManager::Initialize().Ok());
        ASSERT_TRUE(env.Owner.Ok());
        boost::shared_ptr<CVmRpStore> pStore = env.NewStore();
        ASSERT_TRUE(pStore->Create().Ok());
        VmStoreModel model;
        ReaderFeeder feeder(pStore, &model, 11);
        feeder.Write(kDiskA, 0, 16);
        // An entry of the cluster entry kind inside the active RP's range.
        std::vector<uint8_t> payload(c.PayloadSize, 0);
        CCluster::ClusterHeader header;
        std::memset(&header, 0, sizeof(header));
        header.Id = 2;
        std::memcpy(header.DiskId, ZozUUID(c.DiskId).data(), sizeof(header.DiskId));
        header.BmpSize = c.BmpSize;
        header.SectorBmpOff = 96;
        header.LoadedBmpOff = c.LoadedBmpOff;
        header.DataBlockSize = c.DataBlockSize;
        // Converts the header to the byte order of the journal, so it has to come after the last
        // field is set.
        header.HostToNetwork();
        // The copy is cut to the payload, since the last case is meant to be shorter than the
        // header.
        std::memcpy(payload.data(), &header, std::min<size_t>(sizeof(header), payload.size()));
        // Sets one bit in the bitmap, so that the entry claims to hold a sector. The shortest
        // payload has no byte 96, hence the check.
        if (payload.size() > 96)
            payload[96] = 0x80;
        CJournal::IoVec vec{payload.data(), static_cast<uint32_t>(payload.size())};
        // Written straight to the journal, past the cache and the RP's records. Only a stream that
        // walks the journal itself will come across it.
        ASSERT_TRUE(pStore->GetLevelJournal(0)->Write(JE_CLUSTER_HEADER, &vec, 1, nullptr).Ok());
        // With real writes before and after it, the bad entry lies inside the range of the RP that
        // is cut next.
        feeder.Write(kDiskA, 2 * kSectorsPerCluster, 8);
        const uint64_t rp = feeder.Cut();

        LogCapture log;
        RecordingSink sink(kFill);
        EXPECT_EQ(c.Code, pStore->StreamChangesSequential(rp, 0, &sink).GetCode());
        EXPECT_TRUE(log.Contains("Failed to stream changes. Line [")) << log.Dump();
        // The parallel stream reads through the records and is not affected.
        CVmRpStore::CReader reader(pStore);
        RecordingSink parallel(kFill);
        EXPECT_EQ(0u, CodeOf(reader.streamChanges(rp, 0, 65536, &parallel)));
    }
}

TEST_F(SequentialStreamTest, EmptyStoreHasNothingToStream)
{
    m_pFeeder->Write(kDiskA, 0, 8);  // only in the active RP
    RecordingSink sink(kFill);
    // The written sectors belong to the active RP, which cannot be streamed before it is cut. With
    // no finished RP, even a low end of 0 finds nothing to start from.
    EXPECT_EQ(RPS_NOT_FOUND, m_pStore->StreamChangesSequential(0, 1, &sink).GetCode());
    EXPECT_TRUE(sink.Calls().empty());
}

}  // namespace
