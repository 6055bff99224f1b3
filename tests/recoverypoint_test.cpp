// Recovery points on a real journal, database, cluster cache and disks:
// lifecycle, commits and checkpoints, the write-error latch, deletion and its
// journal cuts, size accounting, data access, crash rollback and merging.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "ZOZ/Platform/LmFile.h"
#include "ZOZ/Platform/SQLite3.h"
#include "ZOZ/RpStore/ClusterCache.h"
#include "ZOZ/RpStore/LockManager.h"
#include "ZOZ/RpStore/RecoveryPoint.h"
#include "support/RpTestOwner.h"
#include "support/TestSupport.h"

using namespace rpstest;

// Evaluates the expression once and, on failure, leaves the enclosing function through
// ASSERT_TRUE. It therefore fits only functions returning void, and inside a helper it ends just
// the helper, not the test that called it. The do-while makes it one statement, so it can stand in
// an unbraced if, else or for.
#define ASSERT_OK(expression)                                                \
    do {                                                                     \
        CStatus status_ = (expression);                                      \
        ASSERT_TRUE(status_.Ok()) << #expression << ": " << status_.ToStr(); \
    } while (0)
// Records a failure and carries on, so it also fits functions that return a value, and cleanup
// code whose later steps must still run.
#define EXPECT_OK(expression)                                                \
    do {                                                                     \
        CStatus status_ = (expression);                                      \
        EXPECT_TRUE(status_.Ok()) << #expression << ": " << status_.ToStr(); \
    } while (0)
// Compares the status code alone; tests that care about the OS code or the message compare those
// themselves. The cast gives both sides of EXPECT_EQ the same unsigned type.
#define EXPECT_CODE(expectedCode, expression)                                                 \
    do {                                                                                      \
        CStatus status_ = (expression);                                                       \
        EXPECT_EQ(static_cast<uint32_t>(expectedCode), status_.GetCode()) << status_.ToStr(); \
    } while (0)

namespace {

// Disk ids reach the store in lower case; disks keep them upper-cased.
const char* const kDiskId = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d";
// Comes after kDiskId both in sort order and in the order of adding, as Start() adds kDiskId
// first. The test of a merge failing on the first disk counts on this one being second.
const char* const kDiskId2 = "9f8e7d6c-5b4a-4392-8a1b-2c3d4e5f6a7b";
// A cluster is 1024 sectors of 512 bytes, so 524288 bytes, and sector n lies in cluster n / 1024:
// sector 5000 is in cluster 4. AddDisk is not told this geometry, so the disks the test owner
// makes must have the same one.
const uint32_t kSectorSize = 512;
const uint32_t kSectorsPerCluster = 1024;
// 256 MiB hold the data of 512 full clusters, more than the tests using this default write, so
// eviction does not interfere with their cluster counts.
const uint64_t kBigCache = 256ull << 20;
// One hour in milliseconds. The writer thread does not wake within a test, so dirty clusters stay
// dirty until the test saves or commits them.
const uint32_t kNoWriterWakeUps = 3600 * 1000;

// The byte every position of a sector holds for a generation of data.
uint8_t PatternByte(uint64_t sector, uint32_t generation, uint32_t index)
{
    // The sum is cut to 8 bits. Sector 0 of generation 1 starts 31, 32, 33; sector 1 of the same
    // generation starts at 38. Neighbouring sectors are shifted by 7 and successive generations by
    // 31, so a misplaced or stale sector shows at its first byte. Sectors or generations exactly
    // 256 apart look alike.
    return static_cast<uint8_t>(sector * 7 + generation * 31 + index);
}

std::vector<uint8_t> Pattern(uint64_t firstSector, uint32_t count, uint32_t generation)
{
    // The count is widened before the multiplication, so that the byte size is not computed in 32
    // bits.
    std::vector<uint8_t> data(static_cast<size_t>(count) * kSectorSize);
    for (uint32_t s = 0; s < count; ++s)
        for (uint32_t i = 0; i < kSectorSize; ++i)
            data[s * kSectorSize + i] = PatternByte(firstSector + s, generation, i);
    return data;
}

// The pointer is to the sector's own first byte, not to the start of a larger buffer; callers add
// the offset themselves. A full sector must be readable there.
bool SectorHolds(const uint8_t* data, uint64_t sector, uint32_t generation)
{
    for (uint32_t i = 0; i < kSectorSize; ++i)
        if (data[i] != PatternByte(sector, generation, i))
            return false;
    return true;
}

// Expected contents: sector -> generation.
typedef std::map<uint64_t, uint32_t> Model;

// One journal entry as Entries() finds it, without its payload. Length is the value IncJrnlPos
// needs to step from Pos to the next entry.
struct Entry {
    CJournalPosition Pos;
    uint32_t Type;
    uint32_t Length;
};

}  // namespace

// Holds the stack under test: a cluster cache, an owner with journal and database that works on
// that cache, one disk, and the recovery points made so far. A test calls Start() first and then
// works through the helpers. The members are public because the rollback test's local struct and
// lambdas reach them through a RecoveryPointTest pointer, which protected access would not allow.
class RecoveryPointTest : public ::testing::Test {
public:
    struct Options {
        uint64_t CacheSize = kBigCache;
        uint32_t WriterIntervalMs = kNoWriterWakeUps;
        // Empty means that no configuration is installed and the settings in force stay as they
        // are.
        std::string Config;  // configuration file text
    };

    // Runs once per test. Tests that loop over cases call TearDown() and Start() again without it,
    // so the lock manager stays initialized across their passes.
    void SetUp() override { ASSERT_OK(CLockManager::Initialize()); }

    // Goes from the top of the stack down: recovery points, then the owner with its journal and
    // database, then the cache. The looping tests also call it by hand, after which gtest calls it
    // once more, so each part is tested for null before it is used.
    void TearDown() override
    {
        // Comes first, because a fault or trace hook still armed would hit the closing steps below
        // and report failures that have nothing to do with the test.
        CLmFaultInjector::DisarmAll();
        CSQLite3FaultInjector::DisarmAll();
        CloseAll();
        if (m_pOwner)
            EXPECT_OK(m_pOwner->Close());
        m_pOwner.reset();
        if (m_pCache) {
            EXPECT_OK(m_pCache->UnInitialize());
            // Closing the recovery points must have taken each of their clusters out of the cache;
            // one left over would point to a hold that was not released or a cluster that was not
            // dropped.
            EXPECT_EQ(0u, m_pCache->GetClusterCount());
        }
    }

    void Start() { Start(Options()); }
    // Builds the stack in order of dependence: configuration, cache, owner, disk. It may run
    // several times in a test, provided the earlier stack was torn down first. Its failures end
    // only this method, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void Start(const Options& options)
    {
        // Installed before the cache and the owner exist, so that settings such as the cache block
        // size and the journal file size are in force when those are set up.
        if (!options.Config.empty())
            m_pConfig.reset(new ScopedConfig(options.Config));
        m_pCache.reset(new CClusterCache());
        // Set before Initialize, so that the cache starts out with the interval the test asked
        // for.
        m_pCache->SetWriterInterval(options.WriterIntervalMs);
        ASSERT_OK(m_pCache->Initialize(options.CacheSize));
        // The counter gives each start a directory of its own (vm1, vm2 and so on), so a looping
        // test begins every pass with an empty store. The owner gets a plain pointer to the cache,
        // which must therefore outlive it.
        m_pOwner.reset(new RpTestOwner(m_Dir / ("vm" + std::to_string(++m_Starts)), m_pCache.get()));
        ASSERT_OK(m_pOwner->Create());
        ASSERT_OK(m_pOwner->AddDisk(kDiskId, &m_pDisk));
    }

    // Creates a recovery point and remembers it for TearDown(). prevSeqNum is the SeqNum of the
    // recovery point before it, 0 for none. On failure it reports a non-fatal error and may return
    // null, which callers have to reckon with.
    boost::shared_ptr<CRecoveryPoint> NewRp(uint64_t prevSeqNum = 0)
    {
        boost::shared_ptr<CRecoveryPoint> pRp;
        CStatus status = m_pOwner->NewRp(prevSeqNum, &pRp);
        EXPECT_TRUE(status.Ok()) << status.ToStr();
        if (pRp)
            m_Rps.push_back(pRp);
        return pRp;
    }

    // Closes every RP the test made and forgets them.
    void CloseAll()
    {
        // The list also holds recovery points that were deleted or replaced by Reopen(); these are
        // closed already and are passed over.
        for (const boost::shared_ptr<CRecoveryPoint>& pRp : m_Rps)
            if (pRp->IsOpen())
                EXPECT_OK(pRp->Close());
        m_Rps.clear();
    }

    // Closes the RP and opens it again from its stored record, with none of
    // its clusters in the cache.
    boost::shared_ptr<CRecoveryPoint> Reopen(const boost::shared_ptr<CRecoveryPoint>& pRp)
    {
        // Close drops what was not saved, so the reopened object sees only saved clusters. The old
        // object stays in m_Rps, closed, and the new one is appended; callers must go on with the
        // returned pointer.
        EXPECT_OK(pRp->Close());
        CRecoveryPointRecord record = StoredRecord(pRp->GetId());
        // An uncommitted RP's sizes live in memory until its next commit.
        record.Size = pRp->GetSize();
        // The three values are taken from the closed object, which still answers for them. Without
        // them a recovery point reopened before its first commit would start again from the
        // figures its row was created with, and later saves would add to the wrong base.
        record.WastedSize = pRp->GetWastedSize();
        // A new row carries RP_FLAG_EMPTY, while the object stops being empty with its first
        // write, so the flags in memory can be ahead of the row.
        record.Flags = pRp->GetFlags();
        boost::shared_ptr<CRecoveryPoint> pOpened;
        CStatus status = m_pOwner->LoadRp(record, &pOpened);
        EXPECT_TRUE(status.Ok()) << status.ToStr();
        if (pOpened)
            m_Rps.push_back(pOpened);
        return pOpened;
    }

    // Reads the row from the database instead of asking the object, so that a test can tell what
    // was stored from what is only in memory. If the lookup fails, the returned record has nothing
    // but its id filled in by this helper.
    CRecoveryPointRecord StoredRecord(uint64_t id)
    {
        CRecoveryPointRecord record;
        record.Id = id;
        CStatus status = m_pOwner->GetDb()->Get(&record);
        EXPECT_TRUE(status.Ok()) << status.ToStr();
        return record;
    }

    // Writes whole sectors of one generation. The model is updated only when the write succeeded,
    // so a refused write leaves the expectations alone. Tests leave pModel out for data they
    // expect to be lost or do not read back; the model then keeps describing the earlier contents.
    CStatus Write(CRecoveryPoint* pRp, CDisk* pDisk, uint64_t firstSector, uint32_t count, uint32_t generation,
                  Model* pModel = nullptr)
    {
        std::vector<uint8_t> data = Pattern(firstSector, count, generation);
        CDisk::CBuffer buffer;
        // The buffer takes a byte offset and a 32-bit byte length, so one call covers less than 4
        // GiB.
        buffer.InitWrite(pDisk, firstSector * kSectorSize, data.data(), static_cast<uint32_t>(data.size()));
        CStatus status = pRp->Write(&buffer);
        if (status.Ok() && pModel)
            for (uint32_t s = 0; s < count; ++s)
                (*pModel)[firstSector + s] = generation;
        return status;
    }

    // Saves one cluster as the cache's writer does: held exclusively.
    CStatus Save(CRecoveryPoint* pRp, CDisk* pDisk, uint64_t clusterId)
    {
        boost::shared_ptr<CCluster> pCluster;
        // A cluster the recovery point does not have is not created here; the error goes back to
        // the caller, and with no hold gained there is nothing to release.
        CStatus status = pRp->OpenCluster(pDisk, clusterId, CClusterCache::MODE_EXCLUSIVE, &pCluster);
        if (!status.Ok())
            return status;
        status = pRp->SaveCluster(pCluster);
        // The hold is given back even when the save failed, since a cluster left held exclusively
        // would block later users. The caller gets the status of the save, not of the release.
        CStatus released = m_pCache->Release(pCluster);
        EXPECT_TRUE(released.Ok());
        return status;
    }

    // Fills in the commit arguments with defaults. With checkPt set the recovery point stays
    // active and takes more writes; without it the commit is final.
    static CStatus Commit(CRecoveryPoint* pRp, uint64_t seqNum, bool checkPt, bool consistent = false,
                          bool snap = false, uint64_t time = 0)
    {
        CRecoveryPoint::CommitArgs args;
        args.SeqNum = seqNum;
        // The default time is derived from the sequence number, so SeqNum 10 gives 1000. A time of
        // 0 cannot be asked for, because it selects this default.
        args.Time = time ? time : seqNum * 100;
        args.Interval = 60;
        args.IsConsistent = consistent;
        args.IsSnap = snap;
        args.IsCheckPt = checkPt;
        return pRp->Commit(args);
    }

    // Reads sectors [first, first + count) of a committed RP: the data and
    // which sectors the RP filled.
    CStatus Read(CRecoveryPoint* pRp, CDisk* pDisk, uint64_t firstSector, uint32_t count, std::vector<uint8_t>* pData,
                 std::vector<bool>* pValid)
    {
        // The filler makes sectors the read leaves alone recognisable, as their bytes stay 0xEE.
        pData->assign(static_cast<size_t>(count) * kSectorSize, 0xEE);
        CDisk::CBuffer buffer;
        buffer.InitRead(pDisk, firstSector * kSectorSize, pData->data(), static_cast<uint32_t>(pData->size()));
        CStatus status = pRp->Read(&buffer);
        // The valid marks are collected whatever the status is, so both outputs have their full
        // size even after a refused read.
        pValid->assign(count, false);
        for (uint32_t s = 0; s < count; ++s)
            (*pValid)[s] = buffer.IsSectorValid(firstSector + s);
        return status;
    }

    // Every sector of [first, first + count) holds what the model says, and
    // sectors the model lacks were not filled.
    void ExpectContents(CRecoveryPoint* pRp, CDisk* pDisk, uint64_t firstSector, uint32_t count, const Model& model)
    {
        std::vector<uint8_t> data;
        std::vector<bool> valid;
        // A failed read ends only this helper; the test goes on with the failure recorded.
        ASSERT_OK(Read(pRp, pDisk, firstSector, count, &data, &valid));
        for (uint32_t s = 0; s < count; ++s) {
            uint64_t sector = firstSector + s;
            Model::const_iterator it = model.find(sector);
            if (it == model.end()) {
                // Only the valid mark counts here. The bytes of an unfilled sector are looked at
                // by the tests that read through their own buffer.
                EXPECT_FALSE(valid[s]) << "sector " << sector;
            } else {
                EXPECT_TRUE(valid[s]) << "sector " << sector;
                EXPECT_TRUE(SectorHolds(&data[s * kSectorSize], sector, it->second))
                    << "sector " << sector << " generation " << it->second;
            }
        }
    }

    // The entries of the journal from a position to its end.
    std::vector<Entry> Entries(const CJournalPosition& from)
    {
        std::vector<Entry> entries;
        CJournal* pJournal = m_pOwner->GetJournal();
        // The end is taken once, so entries appended during the walk are not included.
        CJournalPosition end = pJournal->GetCurPos();
        for (CJournalPosition pos = from; pos < end;) {
            Entry entry = {pos, 0, 0};
            // No room for a payload is offered, so an entry that has one answers
            // RPS_BUFFER_TOO_SMALL. Type and length are filled in all the same, and that is all
            // the walk needs; any other error ends it with what was found so far.
            CStatus status = pJournal->Read(pos, &entry.Type, &entry.Length, nullptr, 0);
            if (!status.Ok() && status.GetCode() != RPS_BUFFER_TOO_SMALL) {
                ADD_FAILURE() << "journal walk: " << status.ToStr();
                break;
            }
            entries.push_back(entry);
            pos = pJournal->IncJrnlPos(pos, entry.Length);
        }
        return entries;
    }

    // Reads the payload of an end marker. The position must be that of the marker itself, as
    // GetJrnlEnd() returns it.
    CJournal::EndRp ReadEndRp(const CJournalPosition& pos)
    {
        CJournal::EndRp end = {};
        CJournal::IoVec range = {&end, sizeof(end)};
        uint32_t type = 0;
        uint32_t length = 0;
        CStatus status = m_pOwner->GetJournal()->Read(pos, &type, &length, &range, 1);
        EXPECT_TRUE(status.Ok()) << status.ToStr();
        EXPECT_EQ(static_cast<uint32_t>(JE_END_RP), type);
        // The fields are stored in network byte order. Swapping bytes is its own inverse, so the
        // same call that prepares an entry for the journal turns it back for the comparisons.
        end.HostToNetwork();
        return end;
    }

    // Members are destroyed in reverse order of declaration: the recovery points before the owner,
    // the owner before the cache it points to, then the configuration, and the directory with the
    // files last. Keep this order when adding members.
    TempDir m_Dir;
    std::unique_ptr<ScopedConfig> m_pConfig;
    std::unique_ptr<CClusterCache> m_pCache;
    std::unique_ptr<RpTestOwner> m_pOwner;
    // Handed out by the owner at Start(). After the owner is reopened or replaced, tests fetch the
    // disk again with GetDisk instead of using this pointer.
    CDisk* m_pDisk = nullptr;
    // Everything NewRp() and Reopen() produced, closed objects included, until CloseAll() empties
    // it. Tests that load a recovery point through the owner directly add it by hand.
    std::vector<boost::shared_ptr<CRecoveryPoint>> m_Rps;
    uint32_t m_Starts = 0;
};

// ---------------------------------------------------------------------------
// Lifecycle

TEST_F(RecoveryPointTest, CreateWritesBeginRpAndUncommittedRecord)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    CJournalPosition before = m_pOwner->GetJournal()->GetCurPos();
    boost::shared_ptr<CRecoveryPoint> pRp = NewRp(7);
    ASSERT_TRUE(pRp);

    EXPECT_TRUE(pRp->IsOpen());
    EXPECT_TRUE(pRp->IsEmpty());
    EXPECT_FALSE(pRp->IsCommitted());
    // The recovery point starts at its BeginRp entry, which goes exactly where the journal ended
    // before the creation.
    EXPECT_EQ(before, pRp->GetJrnlStart());
    std::vector<Entry> entries = Entries(before);
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ(static_cast<uint32_t>(JE_BEGIN_RP), entries[0].Type);
    EXPECT_EQ(40u, entries[0].Length);

    CRecoveryPointRecord stored = StoredRecord(pRp->GetId());
    EXPECT_EQ(static_cast<uint32_t>(RP_STATE_UNCOMMITTED), stored.State);
    EXPECT_EQ(7u, stored.PrevSeqNum);
    // A recovery point has no sequence number of its own until its first commit or checkpoint,
    // whereas the one of its predecessor is stored from the start.
    EXPECT_EQ(0u, stored.SeqNum);
    EXPECT_EQ(before, stored.StartJrnlPos);
    EXPECT_NE(0u, stored.Flags & RP_FLAG_EMPTY);
}

TEST_F(RecoveryPointTest, CreateUndoesBeginRpWhenTheRecordCannotBeInserted)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    // The record's insert fails.
    CSQLite3FaultInjector::Arm(SQLOP_EXEC, 10, "INSERT INTO RecoveryPoints", 1, 0);
    // Taken after the fault is armed but before the creation, so it marks where the journal has to
    // end again once the BeginRp is undone.
    CJournalPosition before = m_pOwner->GetJournal()->GetCurPos();

    LogCapture log;
    boost::shared_ptr<CRecoveryPoint> pRp;
    // Calls the owner directly, because the fixture's NewRp() would report the expected failure as
    // an error of the test.
    CStatus status = m_pOwner->NewRp(0, &pRp);
    EXPECT_EQ(static_cast<uint32_t>(RPS_DB_ERROR), status.GetCode()) << status.ToStr();
    EXPECT_EQ(before, m_pOwner->GetJournal()->GetCurPos());
    // The id is already in the message although the insert failed.
    EXPECT_TRUE(log.Contains("Failed to create recovery point. RpId [1]."));
}

TEST_F(RecoveryPointTest, CheckpointThenFinalCommit)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    boost::shared_ptr<CRecoveryPoint> pRp = NewRp(5);
    Model model;
    ASSERT_OK(Write(pRp.get(), m_pDisk, 0, 16, 1, &model));

    // The commit arguments after the sequence number are: checkpoint, consistent, snap, and time
    // 1000.
    ASSERT_OK(Commit(pRp.get(), 10, true, true, true, 1000));
    EXPECT_FALSE(pRp->IsCommitted());
    EXPECT_EQ(10u, pRp->GetSeqNum());
    EXPECT_EQ(1000u, pRp->GetTime());
    EXPECT_EQ(60u, pRp->GetInterval());
    EXPECT_TRUE(pRp->IsConsistent());
    EXPECT_TRUE(pRp->IsSnapPoint());
    EXPECT_FALSE(pRp->IsEmpty());
    // The end position is where the end marker begins, not the place behind it; the walk over the
    // entries below confirms this.
    CJournalPosition checkpointEnd = pRp->GetJrnlEnd();
    CRecoveryPointRecord stored = StoredRecord(pRp->GetId());
    EXPECT_EQ(static_cast<uint32_t>(RP_STATE_UNCOMMITTED), stored.State);
    EXPECT_EQ(10u, stored.SeqNum);
    EXPECT_EQ(checkpointEnd, stored.EndJrnlPos);
    EXPECT_EQ(16u * kSectorSize, stored.Size);

    // Still active: it takes writes, and the final commit keeps the flags the
    // checkpoint added.
    ASSERT_OK(Write(pRp.get(), m_pDisk, 2048, 8, 2, &model));
    // Neither flag is requested this time, yet both must survive: a commit adds flags to those
    // already set and does not clear them.
    ASSERT_OK(Commit(pRp.get(), 20, false, false, false, 2000));
    EXPECT_TRUE(pRp->IsCommitted());
    EXPECT_TRUE(pRp->IsConsistent());
    EXPECT_TRUE(pRp->IsSnapPoint());
    EXPECT_TRUE(checkpointEnd < pRp->GetJrnlEnd());

    // The checkpoint's marker stays in the journal next to the final one, so the walk must find
    // two, in the order of the commits.
    std::vector<Entry> ends;
    for (const Entry& entry : Entries(pRp->GetJrnlStart()))
        if (entry.Type == JE_END_RP)
            ends.push_back(entry);
    ASSERT_EQ(2u, ends.size());
    EXPECT_EQ(checkpointEnd, ends[0].Pos);
    EXPECT_EQ(pRp->GetJrnlEnd(), ends[1].Pos);
    CJournal::EndRp first = ReadEndRp(ends[0].Pos);
    CJournal::EndRp second = ReadEndRp(ends[1].Pos);
    EXPECT_EQ(1u, first.IsCheckPt);
    EXPECT_EQ(10u, first.SeqNum);
    EXPECT_EQ(0u, second.IsCheckPt);
    EXPECT_EQ(20u, second.SeqNum);
    EXPECT_EQ(2000u, second.Time);
    // The predecessor is still the one given at creation. The recovery point's own checkpoint at
    // SeqNum 10 does not take its place.
    EXPECT_EQ(5u, second.PrevSeqNum);
    EXPECT_EQ(pRp->GetId(), second.RpId);

    stored = StoredRecord(pRp->GetId());
    EXPECT_EQ(static_cast<uint32_t>(RP_STATE_COMMITTED), stored.State);
    EXPECT_EQ(20u, stored.SeqNum);
    EXPECT_EQ(pRp->GetJrnlEnd(), stored.EndJrnlPos);
    // An exact comparison: besides the two flags being kept, RP_FLAG_EMPTY must be gone now that
    // data was written.
    EXPECT_EQ(static_cast<uint32_t>(RP_FLAG_CONSISTENT | RP_FLAG_SNAP), stored.Flags);
    // 16 sectors from before the checkpoint plus 8 from after it, in another cluster, so 24 * 512
    // = 12288 bytes.
    EXPECT_EQ(24u * kSectorSize, stored.Size);

    ExpectContents(pRp.get(), m_pDisk, 0, 16, model);
    ExpectContents(pRp.get(), m_pDisk, 2048, 8, model);
}

TEST_F(RecoveryPointTest, CommitWithSeqNumZeroIsRefusedAndAppendsNothing)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    boost::shared_ptr<CRecoveryPoint> pRp = NewRp();
    ASSERT_OK(Write(pRp.get(), m_pDisk, 0, 8, 1));
    CJournalPosition before = m_pOwner->GetJournal()->GetCurPos();

    // Both kinds of commit are tried on the same recovery point, which works because a refused
    // commit leaves it active and without an end position.
    for (bool checkPt : {true, false}) {
        EXPECT_CODE(RPS_INVALID_STATE, Commit(pRp.get(), 0, checkPt));
        EXPECT_EQ(before, m_pOwner->GetJournal()->GetCurPos());
        EXPECT_FALSE(pRp->IsCommitted());
        EXPECT_FALSE(pRp->GetJrnlEnd().IsValid());
    }
    // Nothing was saved either: the cluster is still dirty.
    boost::shared_ptr<CCluster> pCluster;
    // A shared hold is enough to look at the dirty mark. Had the commit saved the cluster before
    // checking the number, the mark would be gone.
    ASSERT_OK(pRp->OpenCluster(m_pDisk, 0, CClusterCache::MODE_SHARED, &pCluster));
    EXPECT_TRUE(pCluster->IsDirty());
    ASSERT_OK(m_pCache->Release(pCluster));
}

TEST_F(RecoveryPointTest, CommitOfDeletedRpIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    boost::shared_ptr<CRecoveryPoint> pRp = NewRp();
    ASSERT_OK(pRp->Delete());
    EXPECT_TRUE(pRp->IsDeleted());
    // The two calls answer with different codes after a deletion: a commit reports a state error,
    // a write that the recovery point is deleted.
    EXPECT_CODE(RPS_INVALID_STATE, Commit(pRp.get(), 3, false));
    EXPECT_CODE(RPS_RP_DELETED, Write(pRp.get(), m_pDisk, 0, 1, 1));
}

// A save that fails outside the commit (on the cache's writer thread or in an
// eviction) is latched: the next Commit and Write fail with that same status
// and the commit appends nothing.
TEST_F(RecoveryPointTest, SaveFailureOutsideCommitFailsNextCommitAndWrite)
{
    struct Case {
        const char* Name;
        Options Settings;
        uint32_t Clusters;        // clusters written, one sector each
        const char* ExpectedLine;  // the failing path's own line
    };
    Options writer;
    // A short interval, so that the save and its failure happen on the writer thread while the
    // test merely waits.
    writer.WriterIntervalMs = 20;  // the writer saves idle dirty clusters at every wake-up
    Options eviction;
    eviction.CacheSize = 1u << 20;  // 32 blocks of 32 KiB: the 32nd cluster starts an eviction
    eviction.Config = "[ZOZ]\nClusterCacheBlockSizeKB = 32\n";
    // One cluster is enough for the writer thread. The eviction case writes up to 40 one-sector
    // clusters into 32 blocks, so the cache must run out of room before the loop ends.
    const Case cases[] = {
        {"writer thread", writer, 1, "Failed to write cluster."},
        {"eviction", eviction, 40, "Failed to evict cluster ["},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_NO_FATAL_FAILURE(Start(c.Settings));
        // An empty, committed recovery point made before the fault is armed. It serves as the
        // source of the refused merge further down.
        boost::shared_ptr<CRecoveryPoint> pOther = NewRp();
        ASSERT_OK(Commit(pOther.get(), 1, false));
        boost::shared_ptr<CRecoveryPoint> pRp = NewRp(1);
        LogCapture log;
        CLmFaultInjector::Arm(LMFOP_WRITE, EIO, 1, 0, m_pOwner->GetJournalDir());

        // Each write touches the first sector of another cluster. The loop stops as soon as the
        // failure is latched, which can happen at any point because the failing save may run on
        // another thread.
        for (uint32_t n = 0; n < c.Clusters && !pRp->HasWriteError(); ++n) {
            CStatus status = Write(pRp.get(), m_pDisk, static_cast<uint64_t>(n) * kSectorsPerCluster, 1, 1);
            if (!status.Ok())
                break;  // the latch refuses writes from the failed save on
        }
        // The save may still be under way when the loop ends, so the latch is waited for and not
        // just looked up.
        ASSERT_TRUE(WaitFor([&] { return pRp->HasWriteError(); }));
        EXPECT_TRUE(log.Contains(c.ExpectedLine));
        // The fault stays armed, so that no background save can append while
        // the journal's end is compared.

        CJournalPosition before = m_pOwner->GetJournal()->GetCurPos();
        CStatus commitStatus = Commit(pRp.get(), 9, false);
        CStatus writeStatus = Write(pRp.get(), m_pDisk, 5000, 1, 2);
        EXPECT_EQ(static_cast<uint32_t>(RPS_OS_ERROR), commitStatus.GetCode()) << commitStatus.ToStr();
        // Code, OS code and message must all agree: the commit and the write hand out the one
        // latched status and do not produce errors of their own.
        EXPECT_EQ(commitStatus.GetCode(), writeStatus.GetCode());
        EXPECT_EQ(commitStatus.GetOsCode(), writeStatus.GetOsCode());
        EXPECT_EQ(commitStatus.GetMsg(), writeStatus.GetMsg());
        EXPECT_NE(0u, commitStatus.GetOsCode());
        EXPECT_EQ(before, m_pOwner->GetJournal()->GetCurPos());
        EXPECT_FALSE(pRp->IsCommitted());
        // Merges into the RP are refused the same way.
        EXPECT_EQ(commitStatus.GetCode(), pRp->Merge(pOther.get()).GetCode());
        CLmFaultInjector::DisarmAll();
        // The walk starts at this recovery point's BeginRp, so the end marker of the one committed
        // earlier is not in range. Any marker found here would come from the refused commit.
        for (const Entry& entry : Entries(pRp->GetJrnlStart()))
            EXPECT_NE(static_cast<uint32_t>(JE_END_RP), entry.Type);

        // Ends the pass by hand so that the next one can start afresh. The resets below matter
        // too: a cache left in its pointer would be uninitialized a second time when gtest calls
        // TearDown() after the last pass.
        TearDown();
        m_pOwner.reset();
        m_pCache.reset();
        m_pConfig.reset();
    }
}

TEST_F(RecoveryPointTest, CommitFailsWhenItsOwnSaveFails)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    boost::shared_ptr<CRecoveryPoint> pRp = NewRp();
    ASSERT_OK(Write(pRp.get(), m_pDisk, 0, 8, 1));
    CJournalPosition before = m_pOwner->GetJournal()->GetCurPos();
    LogCapture log;
    // The fault is armed after the write, which only reached the cache, so the first journal write
    // it meets is the save inside the commit.
    CLmFaultInjector::Arm(LMFOP_WRITE, ENOSPC, 1, 1, m_pOwner->GetJournalDir());
    EXPECT_CODE(RPS_OS_ERROR, Commit(pRp.get(), 4, false));
    CLmFaultInjector::DisarmAll();
    // The save's line shows SeqNum 0, as the recovery point gets its number only when a commit
    // succeeds, while the commit's own line shows the number that was asked for.
    EXPECT_TRUE(log.Contains("Failed to save cluster. RpId [1], SeqNum [0], Disk [0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D], "
                             "Cluster [0]."));
    EXPECT_TRUE(log.Contains("Failed to commit recovery point. RpId [1], SeqNum [4]"));
    // The failed piece was cut off again and no end marker followed it.
    EXPECT_EQ(before, m_pOwner->GetJournal()->GetCurPos());
    EXPECT_TRUE(pRp->HasWriteError());
    // The fault is disarmed by now, and still the second commit fails: the failure was latched by
    // the commit's own save just as by a save in the background.
    EXPECT_CODE(RPS_OS_ERROR, Commit(pRp.get(), 5, false));
}

TEST_F(RecoveryPointTest, DeleteUncommittedRpCutsJournalAtItsBeginRp)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    boost::shared_ptr<CRecoveryPoint> pFirst = NewRp();
    ASSERT_OK(Write(pFirst.get(), m_pDisk, 0, 8, 1));
    ASSERT_OK(Commit(pFirst.get(), 10, false));

    boost::shared_ptr<CRecoveryPoint> pActive = NewRp(10);
    ASSERT_OK(Write(pActive.get(), m_pDisk, 0, 64, 2));
    // Puts the cluster's entries into the journal and its record into the database, so that the
    // deletion has something to cut and something to remove.
    ASSERT_OK(Save(pActive.get(), m_pDisk, 0));
    ASSERT_TRUE(pActive->GetJrnlStart() < m_pOwner->GetJournal()->GetCurPos());

    ASSERT_OK(pActive->Delete());
    EXPECT_TRUE(pActive->IsDeleted());
    EXPECT_FALSE(pActive->IsOpen());
    // The journal ends where the deleted recovery point began, so the next one starts right behind
    // the previous end marker.
    EXPECT_EQ(pActive->GetJrnlStart(), m_pOwner->GetJournal()->GetCurPos());
    std::vector<CRecoveryPointRecord> rps;
    ASSERT_OK(m_pOwner->GetRpRecords(&rps));
    ASSERT_EQ(1u, rps.size());
    EXPECT_EQ(pFirst->GetId(), rps[0].Id);
    std::vector<CClusterRecord> clusters;
    // The cluster records must go together with the recovery point's row; one left behind would
    // refer to journal positions that no longer exist.
    ASSERT_OK(m_pOwner->GetClusterRecords(pActive->GetId(), &clusters));
    EXPECT_TRUE(clusters.empty());
    // The deleted recovery point had written generation 2 to the same sectors. Those bytes
    // belonged to it alone, so the older one still reads generation 1.
    Model model = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}};
    ExpectContents(pFirst.get(), m_pDisk, 0, 8, model);
}

TEST_F(RecoveryPointTest, DeleteOldestCommittedRpCutsJournalBehindItsEndRp)
{
    Options options;
    options.Config = "[ZOZ]\nRpStoreJournalMaxFileSizeMB = 1\n";
    ASSERT_NO_FATAL_FAILURE(Start(options));
    CJournal* pJournal = m_pOwner->GetJournal();

    // Three full clusters, each saved by its own append: the journal rolls.
    boost::shared_ptr<CRecoveryPoint> pOldest = NewRp();
    // Each cluster brings 512 KiB of data, so three of them cannot fit into one journal file of 1
    // MB.
    for (uint64_t n = 0; n < 3; ++n) {
        ASSERT_OK(Write(pOldest.get(), m_pDisk, n * kSectorsPerCluster, kSectorsPerCluster, 1));
        ASSERT_OK(Save(pOldest.get(), m_pDisk, n));
    }
    ASSERT_OK(Commit(pOldest.get(), 10, false));
    // The first position after the end marker, where the next recovery point begins. It must lie
    // in a later file than the first, or there would be no whole file to remove.
    CJournalPosition behind = pJournal->IncJrnlPos(pOldest->GetJrnlEnd(), sizeof(CJournal::EndRp));
    ASSERT_GT(behind.Id, 1u);

    boost::shared_ptr<CRecoveryPoint> pNext = NewRp(10);
    Model model;
    ASSERT_OK(Write(pNext.get(), m_pDisk, 100, 8, 2, &model));
    ASSERT_OK(Commit(pNext.get(), 20, false));

    ASSERT_OK(pOldest->Delete());
    // The file that contains this position stays, since the next recovery point's entries are in
    // it. Only the files before it are removed.
    EXPECT_EQ(behind.Id, pJournal->GetFirstFileId());
    for (uint64_t id = 1; id < behind.Id; ++id)
        EXPECT_FALSE(CLmPath::Exists(CLmPath::Append(m_pOwner->GetJournalDir(), CJournal::GetFileName(id))));
    std::vector<CRecoveryPointRecord> rps;
    ASSERT_OK(m_pOwner->GetRpRecords(&rps));
    ASSERT_EQ(1u, rps.size());
    EXPECT_EQ(pNext->GetId(), rps[0].Id);
    // Reads sectors 96 to 111, of which the recovery point has 100 to 107, so the check covers
    // sectors it lacks on both sides.
    ExpectContents(pNext.get(), m_pDisk, 96, 16, model);
}

// The BeginRp of an interrupted RP can lie beyond the journal's end once
// recovery cut the journal back; deleting the RP must not cut (or grow) the
// journal there.
TEST_F(RecoveryPointTest, DeleteOfRpWhoseBeginRpIsBeyondTheJournalEndCutsNothing)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    boost::shared_ptr<CRecoveryPoint> pFirst = NewRp();
    ASSERT_OK(Write(pFirst.get(), m_pDisk, 0, 8, 1));
    ASSERT_OK(Commit(pFirst.get(), 10, true));
    CJournalPosition firstEnd = pFirst->GetJrnlEnd();
    boost::shared_ptr<CRecoveryPoint> pActive = NewRp(10);
    ASSERT_OK(Write(pActive.get(), m_pDisk, 0, 8, 2));
    ASSERT_OK(Save(pActive.get(), m_pDisk, 0));
    CJournal* pJournal = m_pOwner->GetJournal();
    // Works out where the journal continues after the first end marker. The active recovery point
    // must begin exactly there, which makes the cut below take away its BeginRp as well.
    CJournalPosition end = pJournal->IncJrnlPos(firstEnd, sizeof(CJournal::EndRp));
    ASSERT_EQ(end, pActive->GetJrnlStart());
    // The journal ends before the active RP's BeginRp.
    ASSERT_OK(pJournal->TruncateRight(firstEnd));
    ASSERT_TRUE(pJournal->GetCurPos() < pActive->GetJrnlStart());

    ASSERT_OK(pActive->Delete());
    // The end must not move at all. Cutting at the deleted recovery point's start position would
    // have meant a position behind the current end.
    EXPECT_EQ(firstEnd, pJournal->GetCurPos());
    EXPECT_TRUE(pActive->IsDeleted());
}

TEST_F(RecoveryPointTest, OpenOfCommittedRpWithEndInVanishedFileIsCorrupt)
{
    Options options;
    options.Config = "[ZOZ]\nRpStoreJournalMaxFileSizeMB = 1\n";
    ASSERT_NO_FATAL_FAILURE(Start(options));
    boost::shared_ptr<CRecoveryPoint> pRp = NewRp();
    for (uint64_t n = 0; n < 3; ++n) {
        ASSERT_OK(Write(pRp.get(), m_pDisk, n * kSectorsPerCluster, kSectorsPerCluster, 1));
        ASSERT_OK(Save(pRp.get(), m_pDisk, n));
    }
    ASSERT_OK(Commit(pRp.get(), 10, false));
    CRecoveryPointRecord record = StoredRecord(pRp->GetId());
    // The recovery point has to span at least two files, so that its start survives when the file
    // with its end marker is removed.
    ASSERT_EQ(1u, record.StartJrnlPos.Id);
    ASSERT_GT(record.EndJrnlPos.Id, 1u);

    // The files from the one holding the end marker on vanish; the journal
    // opens cleanly on the older ones, which end with their file end marker.
    CloseAll();
    ASSERT_OK(m_pOwner->Close());
    // File ids are consecutive, so the first missing one ends the loop.
    for (uint64_t id = record.EndJrnlPos.Id;; ++id) {
        std::string path = CLmPath::Append(m_pOwner->GetJournalDir(), CJournal::GetFileName(id));
        if (!CLmPath::Exists(path))
            break;
        ASSERT_FALSE(CLmFile::Delete(path).IsError());
    }
    // The store itself must open without complaint; the damage is noticed only when the recovery
    // point is loaded and its end position is checked.
    ASSERT_OK(m_pOwner->Open());

    LogCapture log;
    boost::shared_ptr<CRecoveryPoint> pOpened;
    EXPECT_CODE(RPS_CORRUPT, m_pOwner->LoadRp(record, &pOpened));
    char expected[128];
    // The message shows the stored end position, with the file id in decimal and the offset in
    // hexadecimal.
    std::snprintf(expected, sizeof(expected), "Rp journal start sequence number [%llu - %x] is not valid.",
                  static_cast<unsigned long long>(record.EndJrnlPos.Id), record.EndJrnlPos.Offset);
    EXPECT_TRUE(log.Contains(expected)) << expected;
    EXPECT_TRUE(log.Contains("Failed to open recovery point. RpId [1], SeqNum [10],"));
}

TEST_F(RecoveryPointTest, OpenOfCommittedRpRegistersAndReads)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    boost::shared_ptr<CRecoveryPoint> pRp = NewRp();
    Model model;
    ASSERT_OK(Write(pRp.get(), m_pDisk, 10, 20, 3, &model));
    ASSERT_OK(Commit(pRp.get(), 10, false, true));
    // Recovery points are closed before the store. After the store is opened again, everything has
    // to come from the files.
    CloseAll();
    ASSERT_OK(m_pOwner->Close());
    ASSERT_OK(m_pOwner->Open());

    std::vector<CRecoveryPointRecord> rps;
    ASSERT_OK(m_pOwner->GetRpRecords(&rps));
    ASSERT_EQ(1u, rps.size());
    boost::shared_ptr<CRecoveryPoint> pOpened;
    ASSERT_OK(m_pOwner->LoadRp(rps[0], &pOpened));
    m_Rps.push_back(pOpened);
    // The disk is looked up anew, by the upper-case form of its id, because the earlier pointer
    // came from the store before it was closed.
    CDisk* pDisk = m_pOwner->GetDisk("0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D");
    ASSERT_NE(nullptr, pDisk);
    EXPECT_TRUE(pOpened->IsCommitted());
    EXPECT_TRUE(pOpened->IsConsistent());
    EXPECT_EQ(20u * kSectorSize, pOpened->GetSize());
    // Covers ten sectors on either side of the stored ones, 10 to 29.
    ExpectContents(pOpened.get(), pDisk, 0, 40, model);
}

TEST_F(RecoveryPointTest, MarkAsNonSnap)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    boost::shared_ptr<CRecoveryPoint> pSnap = NewRp();
    ASSERT_OK(Commit(pSnap.get(), 10, false, true, true));
    boost::shared_ptr<CRecoveryPoint> pPlain = NewRp(10);
    ASSERT_OK(Commit(pPlain.get(), 20, false, true, false));

    LogCapture log;
    ASSERT_OK(pSnap->MarkAsNonSnap());
    EXPECT_FALSE(pSnap->IsSnapPoint());
    EXPECT_TRUE(pSnap->IsConsistent());
    // RP_FLAG_EMPTY is expected because nothing was ever written to this recovery point; only the
    // snap flag may have changed.
    EXPECT_EQ(static_cast<uint32_t>(RP_FLAG_CONSISTENT | RP_FLAG_EMPTY), StoredRecord(pSnap->GetId()).Flags);
    EXPECT_TRUE(log.Contains("Converted Snap Rp [10] to a non snap one"));

    // Without the flag nothing is written: it succeeds even on a database
    // that refuses every statement.
    CSQLite3FaultInjector::Arm(SQLOP_EXEC, 10, "", 1, 0);
    EXPECT_OK(pPlain->MarkAsNonSnap());
    // A second call on the converted recovery point finds the flag gone and has nothing to do
    // either.
    EXPECT_OK(pSnap->MarkAsNonSnap());
    CSQLite3FaultInjector::DisarmAll();
}

TEST_F(RecoveryPointTest, MarkAsNonSnapKeepsFlagWhenUpdateFails)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    boost::shared_ptr<CRecoveryPoint> pSnap = NewRp();
    ASSERT_OK(Commit(pSnap.get(), 10, false, false, true));
    CSQLite3FaultInjector::Arm(SQLOP_EXEC, 10, "UPDATE RecoveryPoints", 1, 0);
    LogCapture log;
    EXPECT_CODE(RPS_DB_ERROR, pSnap->MarkAsNonSnap());
    // The flag in memory must stay as it is when the update fails, or the object would disagree
    // with its row.
    EXPECT_TRUE(pSnap->IsSnapPoint());
    EXPECT_TRUE(log.Contains("Failed to mark the Rp as non-snap Rp."));
}

TEST_F(RecoveryPointTest, CloseDropsUnsavedChanges)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    boost::shared_ptr<CRecoveryPoint> pRp = NewRp();
    Model model;
    ASSERT_OK(Write(pRp.get(), m_pDisk, 0, 8, 1, &model));
    ASSERT_OK(Save(pRp.get(), m_pDisk, 0));
    ASSERT_OK(Write(pRp.get(), m_pDisk, 0, 8, 2));      // dirty, never saved
    ASSERT_OK(Write(pRp.get(), m_pDisk, 4096, 8, 2));   // a cluster only in memory
    boost::shared_ptr<CRecoveryPoint> pOpened = Reopen(pRp);
    // Neither the dirty cluster nor the one that existed only in memory may be left in the cache
    // after the close.
    EXPECT_EQ(0u, m_pCache->GetClusterCount());
    // The commit is needed before the contents can be compared, since reading from an uncommitted
    // recovery point is refused.
    ASSERT_OK(Commit(pOpened.get(), 10, false));
    ExpectContents(pOpened.get(), m_pDisk, 0, 16, model);
    ExpectContents(pOpened.get(), m_pDisk, 4096, 8, model);
}

// ---------------------------------------------------------------------------
// Size accounting

// Size counts every live sector of the RP once, whether or not the cluster
// was in memory when it was written again; WastedSize counts the saved
// sectors that a later save carries again.
TEST_F(RecoveryPointTest, SizeCountsEachLiveSectorOnce)
{
    // SAVE saves cluster 0, the only cluster these cases touch; First and Count matter to WRITE
    // alone.
    enum Op { WRITE, SAVE, REOPEN };
    struct Step {
        Op What;
        uint64_t First;
        uint32_t Count;
    };
    struct Case {
        const char* Name;
        std::vector<Step> Steps;
        uint64_t Sectors;        // expected Size in sectors
        uint64_t WastedSectors;  // expected WastedSize in sectors
    };
    // What a save carries decides the waste. In memory, overwriting 8 of 128 saved sectors makes
    // the next save carry all 128 again. After a reopen the cluster holds only the 8 new ones, so
    // 8 are wasted. With two saves after a reopen, the first carries 512 to 519 and the second 512
    // to 527, so 8 sectors are carried again and the size is 128 + 16 = 144.
    const Case cases[] = {
        {"new sectors after a reopen", {{WRITE, 0, 128}, {SAVE, 0, 0}, {REOPEN, 0, 0}, {WRITE, 512, 8}, {SAVE, 0, 0}}, 136, 0},
        {"overwrite in memory", {{WRITE, 0, 128}, {SAVE, 0, 0}, {WRITE, 0, 8}, {SAVE, 0, 0}}, 128, 128},
        {"overwrite after a reopen", {{WRITE, 0, 128}, {SAVE, 0, 0}, {REOPEN, 0, 0}, {WRITE, 0, 8}, {SAVE, 0, 0}}, 128, 8},
        {"two saves after a reopen",
         {{WRITE, 0, 128}, {SAVE, 0, 0}, {REOPEN, 0, 0}, {WRITE, 512, 8}, {SAVE, 0, 0}, {WRITE, 520, 8}, {SAVE, 0, 0}},
         144,
         8},
        {"grow in memory", {{WRITE, 0, 8}, {SAVE, 0, 0}, {WRITE, 8, 8}, {SAVE, 0, 0}}, 16, 8},
    };

    ASSERT_NO_FATAL_FAILURE(Start());
    uint64_t prevSeqNum = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        boost::shared_ptr<CRecoveryPoint> pRp = NewRp(prevSeqNum);
        Model model;
        // Counts up with each write, so that an overwritten sector is told apart from its earlier
        // contents when it is read back.
        uint32_t generation = 0;
        for (const Step& step : c.Steps) {
            if (step.What == WRITE)
                ASSERT_OK(Write(pRp.get(), m_pDisk, step.First, step.Count, ++generation, &model));
            else if (step.What == SAVE)
                ASSERT_OK(Save(pRp.get(), m_pDisk, 0));
            else
                pRp = Reopen(pRp);
        }
        EXPECT_EQ(c.Sectors * kSectorSize, pRp->GetSize());
        EXPECT_EQ(c.WastedSectors * kSectorSize, pRp->GetWastedSize());
        // The model has one element per distinct sector written, which checks the table's own
        // figure as well.
        EXPECT_EQ(model.size() * kSectorSize, pRp->GetSize());
        // The cases share one store and form a chain: each recovery point names the number of the
        // one committed before it.
        prevSeqNum += 10;
        ASSERT_OK(Commit(pRp.get(), prevSeqNum, false));
        EXPECT_EQ(c.Sectors * kSectorSize, StoredRecord(pRp->GetId()).Size);
        ExpectContents(pRp.get(), m_pDisk, 0, kSectorsPerCluster, model);
    }
}

// A commit with more dirty clusters than one save batch holds: every
// cluster gets one version whose entries are consecutive, the sizes count as
// for saves one by one (clusters saved before the commit included), and the
// data reads back.
TEST_F(RecoveryPointTest, CommitSavesClustersInBatchesAsOneByOne)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    boost::shared_ptr<CRecoveryPoint> pRp = NewRp();
    Model model;
    const uint64_t clusters = 150;  // more than two batches
    for (uint64_t n = 0; n < clusters; ++n)
        ASSERT_OK(Write(pRp.get(), m_pDisk, n * kSectorsPerCluster, 8, 1, &model));
    // Ten of them saved alone and then grown: their next version carries
    // their first sectors again, which WastedSize counts.
    for (uint64_t n = 0; n < 10; ++n) {
        // Clusters 0, 7, 14 and so on up to 63. They hold sectors 0 to 7 when saved and 0 to 15
        // when the commit saves them again.
        ASSERT_OK(Save(pRp.get(), m_pDisk, n * 7));
        ASSERT_OK(Write(pRp.get(), m_pDisk, n * 7 * kSectorsPerCluster + 8, 8, 2, &model));
    }
    ASSERT_OK(Commit(pRp.get(), 10, false));
    EXPECT_EQ(model.size() * kSectorSize, pRp->GetSize());
    // Ten clusters had 8 sectors saved twice, so 80 sectors are wasted. The live ones are 150 * 8
    // + 10 * 8 = 1280.
    EXPECT_EQ(10u * 8 * kSectorSize, pRp->GetWastedSize());
    EXPECT_EQ(model.size() * kSectorSize, StoredRecord(pRp->GetId()).Size);

    // Each saved version of a cluster starts with a header entry, so the headers count the
    // versions.
    uint32_t headers = 0;
    std::vector<Entry> entries = Entries(pRp->GetJrnlStart());
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].Type != JE_CLUSTER_HEADER)
            continue;
        ++headers;
        ASSERT_LT(i + 1, entries.size());
        // The data must follow its header directly. With several clusters written in one batch,
        // entries of different clusters could otherwise end up mixed.
        EXPECT_EQ(static_cast<uint32_t>(JE_CLUSTER_DATA), entries[i + 1].Type);
    }
    // 150 versions come from the commit and 10 from the single saves before it.
    EXPECT_EQ(clusters + 10, headers);
    pRp = Reopen(pRp);
    ExpectContents(pRp.get(), m_pDisk, 0, clusters * kSectorsPerCluster, model);
}

// ---------------------------------------------------------------------------
// Data access

TEST_F(RecoveryPointTest, WriteAcrossClustersAndReadBack)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    boost::shared_ptr<CRecoveryPoint> pRp = NewRp();
    Model model;
    // Sectors 1020 to 2051 touch clusters 0, 1 and 2.
    ASSERT_OK(Write(pRp.get(), m_pDisk, 1020, 1032, 1, &model));
    EXPECT_FALSE(pRp->IsEmpty());
    for (uint64_t n = 0; n < 3; ++n) {
        bool present = false;
        ASSERT_OK(pRp->HasCluster(m_pDisk, n, &present));
        EXPECT_TRUE(present) << n;
    }
    // The output starts with the opposite of the expected answer, so a call that never sets it
    // would be noticed.
    bool present = true;
    ASSERT_OK(pRp->HasCluster(m_pDisk, 3, &present));
    EXPECT_FALSE(present);

    ASSERT_OK(Commit(pRp.get(), 10, false));
    ExpectContents(pRp.get(), m_pDisk, 1000, 1100, model);
    EXPECT_EQ(1032u * kSectorSize, pRp->GetSize());
    std::vector<CClusterRecord> clusters;
    ASSERT_OK(m_pOwner->GetClusterRecords(pRp->GetId(), &clusters));
    EXPECT_EQ(3u, clusters.size());
}

TEST_F(RecoveryPointTest, WriteFailureInSecondClusterKeepsTheFirst)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    boost::shared_ptr<CRecoveryPoint> pRp = NewRp();
    ASSERT_OK(Write(pRp.get(), m_pDisk, 1000, 24, 1));  // cluster 0 is cached
    // From now on the database refuses every lookup: cluster 1 cannot be
    // found or created.
    CSQLite3FaultInjector::Arm(SQLOP_EXEC, 10, "", 1, 0);

    LogCapture log;
    // Sectors 1020 to 1027 lie half in cluster 0 and half in cluster 1. The write goes cluster by
    // cluster and is not undone as a whole, so the first half stays written when the second fails.
    EXPECT_CODE(RPS_DB_ERROR, Write(pRp.get(), m_pDisk, 1020, 8, 2));
    // The failure is logged once for the whole write and not again for the cluster it happened in.
    EXPECT_EQ(1u, log.Count("Failed to write to recovery point."));
    CSQLite3FaultInjector::DisarmAll();

    // Cluster 0 holds the new sectors 1020 to 1023 (and kept 1000 to 1019).
    boost::shared_ptr<CCluster> pCluster;
    // The data is read from the cluster itself, because the recovery point is uncommitted and
    // refuses reads.
    ASSERT_OK(pRp->OpenCluster(m_pDisk, 0, CClusterCache::MODE_SHARED, &pCluster));
    std::vector<uint8_t> data(24 * kSectorSize);
    CDisk::CBuffer buffer;
    buffer.InitRead(m_pDisk, 1000ull * kSectorSize, data.data(), static_cast<uint32_t>(data.size()));
    ASSERT_OK(pCluster->Read(&buffer));
    ASSERT_OK(m_pCache->Release(pCluster));
    for (uint64_t sector = 1000; sector < 1024; ++sector)
        EXPECT_TRUE(SectorHolds(&data[(sector - 1000) * kSectorSize], sector, sector < 1020 ? 1 : 2)) << sector;
}

TEST_F(RecoveryPointTest, WriteAndReadRefusals)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    boost::shared_ptr<CRecoveryPoint> pRp = NewRp();
    ASSERT_OK(Write(pRp.get(), m_pDisk, 0, 8, 1));
    std::vector<uint8_t> data;
    std::vector<bool> valid;
    {
        LogCapture log;
        // Refused because the recovery point is still active. Unlike the write below, this refusal
        // leaves no failure line in the log.
        EXPECT_CODE(RPS_INVALID_STATE, Read(pRp.get(), m_pDisk, 0, 8, &data, &valid));
        EXPECT_FALSE(log.Contains("Failed to read from recovery point."));
    }
    ASSERT_OK(Commit(pRp.get(), 10, false));
    {
        LogCapture log;
        EXPECT_CODE(RPS_INVALID_STATE, Write(pRp.get(), m_pDisk, 0, 8, 2));
        EXPECT_TRUE(log.Contains("Failed to write to recovery point. RpId [1], SeqNum [10], "
                                 "Disk [0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D],"));
    }
}

TEST_F(RecoveryPointTest, ReadFillsOnlySectorsTheRpHasAndTheBufferLacks)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    boost::shared_ptr<CRecoveryPoint> pRp = NewRp();
    ASSERT_OK(Write(pRp.get(), m_pDisk, 0, 8, 1));
    ASSERT_OK(Commit(pRp.get(), 10, false));

    // Sectors 2 and 3 already came from a newer RP; 8 to 15 and the whole
    // next cluster are not in this RP.
    const uint32_t count = 16 + kSectorsPerCluster;
    std::vector<uint8_t> data(static_cast<size_t>(count) * kSectorSize, 0xEE);
    CDisk::CBuffer buffer;
    buffer.InitRead(m_pDisk, 0, data.data(), static_cast<uint32_t>(data.size()));
    // A valid mark tells the read that the caller already has this sector. Reading goes from the
    // newest recovery point to the oldest, so what is marked must win over the data stored here.
    std::memset(&data[2 * kSectorSize], 0x5A, 2 * kSectorSize);
    buffer.SetSectorValid(2);
    buffer.SetSectorValid(3);
    ASSERT_OK(pRp->Read(&buffer));
    for (uint32_t s = 0; s < count; ++s) {
        const uint8_t* sector = &data[s * kSectorSize];
        if (s == 2 || s == 3) {
            EXPECT_TRUE(buffer.IsSectorValid(s));
            EXPECT_EQ(0x5A, sector[0]);
            EXPECT_EQ(0x5A, sector[kSectorSize - 1]);
        } else if (s < 8) {
            EXPECT_TRUE(buffer.IsSectorValid(s));
            EXPECT_TRUE(SectorHolds(sector, s, 1)) << s;
        } else {
            EXPECT_FALSE(buffer.IsSectorValid(s)) << s;
            // Sectors the recovery point lacks keep both their missing mark and their bytes, so
            // the buffer can be passed on to an older one.
            EXPECT_EQ(0xEE, sector[0]) << s;
        }
    }
}

// A committed RP answers reads of ranges it holds nothing of without asking
// the database for cluster records; ranges it holds are read as always, on
// every disk it has, also after a reopen.
TEST_F(RecoveryPointTest, ReadsOfUntouchedRangesNeedNoClusterQuery)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    CDisk* pOther = nullptr;
    ASSERT_OK(m_pOwner->AddDisk("11111111-2222-3333-4444-555555555555", &pOther));
    boost::shared_ptr<CRecoveryPoint> pRp = NewRp();
    Model model;
    // Sector numbers repeat from disk to disk, so each disk needs a model of its own.
    Model otherModel;
    ASSERT_OK(Write(pRp.get(), m_pDisk, 3 * kSectorsPerCluster, 8, 1, &model));
    ASSERT_OK(Write(pRp.get(), m_pDisk, 9 * kSectorsPerCluster + 100, 8, 2, &model));
    ASSERT_OK(Write(pRp.get(), pOther, 5 * kSectorsPerCluster, 8, 3, &otherModel));
    ASSERT_OK(Commit(pRp.get(), 10, false));

    // The first pass asks the object that wrote and committed the clusters, the second one that
    // was loaded from its record and must learn from the database which clusters it has.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "committed here" : "reopened");
        std::vector<std::string> executed;
        // The hook refers to a vector that lives for one pass only, so it must not stay installed
        // beyond that pass.
        CSQLite3FaultInjector::SetTraceHook([&executed](const std::string& sql) { executed.push_back(sql); });
        // Counts the cluster range queries since the last call and empties the list, so each check
        // covers just the reads directly before it. The comparison adds 1 for a match and 0
        // otherwise.
        auto rangeQueries = [&executed] {
            size_t n = 0;
            for (const std::string& sql : executed)
                n += sql.find("FROM Clusters WHERE RpId = ? AND DiskId = ? AND Id >= ?") != std::string::npos;
            executed.clear();
            return n;
        };
        // Clusters 0 to 2, 4 to 8 and 10 to 20 of the first disk, and all but
        // cluster 5 of the other: nothing of this RP.
        ExpectContents(pRp.get(), m_pDisk, 0, 3 * kSectorsPerCluster, model);
        ExpectContents(pRp.get(), m_pDisk, 4 * kSectorsPerCluster, 5 * kSectorsPerCluster, model);
        ExpectContents(pRp.get(), m_pDisk, 10 * kSectorsPerCluster, 11 * kSectorsPerCluster, model);
        ExpectContents(pRp.get(), pOther, 0, 5 * kSectorsPerCluster, otherModel);
        ExpectContents(pRp.get(), pOther, 6 * kSectorsPerCluster, 4 * kSectorsPerCluster, otherModel);
        EXPECT_EQ(0u, rangeQueries());
        // Ranges with the RP's clusters in them are looked up as always.
        ExpectContents(pRp.get(), m_pDisk, 2 * kSectorsPerCluster, 2 * kSectorsPerCluster, model);
        EXPECT_LT(0u, rangeQueries());
        ExpectContents(pRp.get(), m_pDisk, 9 * kSectorsPerCluster, kSectorsPerCluster, model);
        EXPECT_LT(0u, rangeQueries());
        ExpectContents(pRp.get(), pOther, 5 * kSectorsPerCluster, kSectorsPerCluster, otherModel);
        EXPECT_LT(0u, rangeQueries());
        CSQLite3FaultInjector::DisarmAll();
        pRp = Reopen(pRp);
    }
}

// Reads that cover whole clusters take the clusters that are not cached
// straight from the journal, over every version, and leave them uncached;
// clusters a read covers only in part are loaded into the cache as before.
TEST_F(RecoveryPointTest, WholeClusterReadsComeFromTheJournalUncached)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const uint64_t c = kSectorsPerCluster;
    boost::shared_ptr<CRecoveryPoint> pRp = NewRp();
    Model model;
    // Cluster 1 in two versions: the first with sectors 0 to 299 (three
    // data entries), the second with 100 to 139 and 900 to 907 only; cluster
    // 2 in one version.
    ASSERT_OK(Write(pRp.get(), m_pDisk, c, 300, 1, &model));
    ASSERT_OK(Write(pRp.get(), m_pDisk, 2 * c + 500, 16, 1, &model));
    ASSERT_OK(Commit(pRp.get(), 10, true));
    // With the cluster out of memory, the next save carries only the newly written sectors.
    // Without this step the second version would repeat the first one's sectors, and reading would
    // not have to combine two versions.
    pRp = Reopen(pRp);
    ASSERT_OK(Write(pRp.get(), m_pDisk, c + 100, 40, 2, &model));
    ASSERT_OK(Write(pRp.get(), m_pDisk, c + 900, 8, 2, &model));
    ASSERT_OK(Commit(pRp.get(), 20, false));

    struct Case {
        const char* Name;
        uint64_t First;
        uint32_t Count;
        size_t Cached;  // clusters in the cache after the read
    };
    // A cluster is cached only if the recovery point has it and the read covers it in part. The
    // third range begins inside cluster 0, which is not stored, and ends with cluster 2, so none
    // is cached. The fourth runs from sector 50 of cluster 1 to sector 549 of cluster 2, so both
    // are. The last covers cluster 1 fully and cluster 2 up to sector 507, so one is.
    const Case cases[] = {
        {"clusters 1 and 2 exactly", c, static_cast<uint32_t>(2 * c), 0},
        {"clusters 0 to 3", 0, static_cast<uint32_t>(4 * c), 0},
        {"from inside cluster 0 to the end of cluster 2", c / 2, static_cast<uint32_t>(2 * c + c / 2), 0},
        {"from inside cluster 1 to inside cluster 2", c + 50, static_cast<uint32_t>(c + 500), 2},
        {"from the start of cluster 1 to inside cluster 2", c, static_cast<uint32_t>(c + 508), 1},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.Name);
        // Each case starts with no clusters in the cache; otherwise one loaded by the case before
        // would be counted again.
        pRp = Reopen(pRp);
        ASSERT_EQ(0u, m_pCache->GetClusterCount());
        ExpectContents(pRp.get(), m_pDisk, test.First, test.Count, model);
        EXPECT_EQ(test.Cached, m_pCache->GetClusterCount());
    }

    // Sectors a newer RP supplied stay as they are.
    pRp = Reopen(pRp);
    std::vector<uint8_t> data(static_cast<size_t>(c) * kSectorSize, 0xEE);
    CDisk::CBuffer buffer;
    buffer.InitRead(m_pDisk, c * kSectorSize, data.data(), static_cast<uint32_t>(data.size()));
    // One sector for each way a version can supply it: 5 is only in the first version, 120 in
    // both, and 903 only in the second.
    for (uint64_t s : {c + 5, c + 120, c + 903}) {
        std::memset(&data[(s - c) * kSectorSize], 0x5A, kSectorSize);
        buffer.SetSectorValid(s);
    }
    ASSERT_OK(pRp->Read(&buffer));
    EXPECT_EQ(0u, m_pCache->GetClusterCount());
    for (uint64_t s = c; s < 2 * c; ++s) {
        const uint8_t* sector = &data[(s - c) * kSectorSize];
        if (s == c + 5 || s == c + 120 || s == c + 903) {
            EXPECT_EQ(0x5A, sector[0]) << s;
            EXPECT_EQ(0x5A, sector[kSectorSize - 1]) << s;
        } else if (model.count(s) != 0) {
            EXPECT_TRUE(buffer.IsSectorValid(s)) << s;
            EXPECT_TRUE(SectorHolds(sector, s, model[s])) << s;
        } else {
            EXPECT_FALSE(buffer.IsSectorValid(s)) << s;
            EXPECT_EQ(0xEE, sector[0]) << s;
        }
    }
}

TEST_F(RecoveryPointTest, ReadOfEmptyRpTouchesNothing)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    boost::shared_ptr<CRecoveryPoint> pRp = NewRp();
    ASSERT_OK(Commit(pRp.get(), 10, false));
    EXPECT_TRUE(pRp->IsEmpty());
    std::vector<uint8_t> data;
    std::vector<bool> valid;
    // The read succeeds although there is nothing to deliver; an empty recovery point is not an
    // error for a reader.
    ASSERT_OK(Read(pRp.get(), m_pDisk, 0, 64, &data, &valid));
    for (uint32_t s = 0; s < 64; ++s)
        EXPECT_FALSE(valid[s]);
    EXPECT_EQ(std::vector<uint8_t>(64 * kSectorSize, 0xEE), data);
}

TEST_F(RecoveryPointTest, ClusterLookupsAndIterator)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    boost::shared_ptr<CRecoveryPoint> pRp = NewRp();
    LogCapture log;

    // A cluster the RP does not have: not found, unlogged; Write creates it.
    boost::shared_ptr<CCluster> pCluster;
    EXPECT_CODE(RPS_NOT_FOUND, pRp->OpenCluster(m_pDisk, 4, CClusterCache::MODE_SHARED, &pCluster));
    EXPECT_FALSE(pCluster);
    // Asks for clusters 0 to 100 of a recovery point that has none.
    CRecoveryPoint::CIterator none(pRp.get(), m_pDisk, 0, 100);
    EXPECT_CODE(RPS_NO_MORE, none.HasNext(CClusterCache::MODE_SHARED));
    EXPECT_FALSE(log.Contains("Failed to"));

    ASSERT_OK(Write(pRp.get(), m_pDisk, 4 * kSectorsPerCluster, 4, 1));
    ASSERT_OK(Write(pRp.get(), m_pDisk, 9 * kSectorsPerCluster, 4, 1));

    // Only in the cache: present, and left unpinned (an exclusive hold is
    // granted at once).
    bool present = false;
    ASSERT_OK(pRp->HasCluster(m_pDisk, 4, &present));
    EXPECT_TRUE(present);
    // An exclusive hold needs the cluster free of other holds, so this shows that HasCluster gave
    // back whatever it took.
    ASSERT_OK(pRp->OpenCluster(m_pDisk, 4, CClusterCache::MODE_EXCLUSIVE, &pCluster));
    ASSERT_OK(m_pCache->Release(pCluster));

    // The iterator walks saved clusters from the database, in number order.
    ASSERT_OK(Commit(pRp.get(), 10, false));
    // After the reopen no cluster is in memory, so the iterator can find them only through their
    // records.
    boost::shared_ptr<CRecoveryPoint> pOpened = Reopen(pRp);
    std::vector<uint64_t> seen;
    CRecoveryPoint::CIterator all(pOpened.get(), m_pDisk);
    CStatus status;
    // HasNext opens the next cluster in the given mode and GetNext returns it, the same one when
    // asked twice. The caller owns the hold and must release it before moving on.
    while ((status = all.HasNext(CClusterCache::MODE_SHARED)).Ok()) {
        seen.push_back(all.GetNext()->GetId());
        ASSERT_OK(m_pCache->Release(all.GetNext()));
    }
    EXPECT_EQ(static_cast<uint32_t>(RPS_NO_MORE), status.GetCode());
    EXPECT_EQ((std::vector<uint64_t>{4, 9}), seen);

    // Both ends of the range are included: cluster 4 lies below it, and cluster 9 is found
    // although it is the upper end.
    CRecoveryPoint::CIterator ranged(pOpened.get(), m_pDisk, 5, 9);
    ASSERT_OK(ranged.HasNext(CClusterCache::MODE_EXCLUSIVE));
    EXPECT_EQ(9u, ranged.GetNext()->GetId());
    ASSERT_OK(m_pCache->Release(ranged.GetNext()));
    EXPECT_CODE(RPS_NO_MORE, ranged.HasNext(CClusterCache::MODE_EXCLUSIVE));

    // A second lookup of a cached cluster shares the object.
    boost::shared_ptr<CCluster> pFirst;
    boost::shared_ptr<CCluster> pSecond;
    ASSERT_OK(pOpened->OpenCluster(m_pDisk, 9, CClusterCache::MODE_SHARED, &pFirst));
    ASSERT_OK(pOpened->OpenCluster(m_pDisk, 9, CClusterCache::MODE_SHARED, &pSecond));
    // Both lookups return one object with two shared holds on it, and each hold needs a release of
    // its own.
    EXPECT_EQ(pFirst, pSecond);
    ASSERT_OK(m_pCache->Release(pFirst));
    ASSERT_OK(m_pCache->Release(pSecond));
}

// Cluster records of a disk the store does not have are damage: the RP's
// records are refused as a whole.
TEST_F(RecoveryPointTest, ReadFailsForClusterOfDiskUnknownToStore)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    // A disk that has records but that the store does not list.
    CDisk stranger;
    CDisk::InitArgs args;
    args.pDb = m_pOwner->GetDb();
    // This id is never passed to AddDisk, so the database gets cluster records for a disk that the
    // store has no entry for.
    args.DiskRec.Id = "11111111-2222-3333-4444-555555555555";
    args.DiskRec.SectorSize = kSectorSize;
    args.DiskRec.ClusterSize = kSectorSize * kSectorsPerCluster;
    ASSERT_OK(stranger.Initialize(args));
    boost::shared_ptr<CRecoveryPoint> pRp = NewRp();
    ASSERT_OK(Write(pRp.get(), &stranger, 0, 8, 1));
    ASSERT_OK(Commit(pRp.get(), 10, false));
    // The reopened recovery point has to build its index of clusters from the records, which is
    // where the unknown disk is met.
    boost::shared_ptr<CRecoveryPoint> pOpened = Reopen(pRp);

    LogCapture log;
    std::vector<uint8_t> data;
    std::vector<bool> valid;
    EXPECT_CODE(RPS_CORRUPT, Read(pOpened.get(), &stranger, 0, 8, &data, &valid));
    EXPECT_TRUE(log.Contains("Failed to index the clusters of Rp [1]."));
}

TEST_F(RecoveryPointTest, GetChangeBitmapReportsSavedSectors)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    boost::shared_ptr<CRecoveryPoint> pRp = NewRp();
    const uint64_t cluster3 = 3 * kSectorsPerCluster;
    ASSERT_OK(Write(pRp.get(), m_pDisk, cluster3 + 0, 1, 1));
    ASSERT_OK(Write(pRp.get(), m_pDisk, cluster3 + 3, 1, 1));
    ASSERT_OK(Save(pRp.get(), m_pDisk, 3));
    ASSERT_OK(Write(pRp.get(), m_pDisk, 5 * kSectorsPerCluster, 4, 1));  // only in the cache

    // One bit per sector here, so the expected bits are the sector numbers 3072 and 3075. Cluster
    // 5 is missing because it was never saved.
    CExtentBitmap bitmap(m_pDisk, kSectorSize);
    ASSERT_OK(pRp->GetChangeBitmap(&bitmap));
    std::vector<size_t> marked;
    for (size_t bit = bitmap.find_first(); bit != CBitmap::npos; bit = bitmap.find_next(bit))
        marked.push_back(bit);
    EXPECT_EQ((std::vector<size_t>{cluster3, cluster3 + 3}), marked);

    // With 64 KiB extents the two sectors fall into one extent.
    CExtentBitmap coarse(m_pDisk, 65536);
    ASSERT_OK(pRp->GetChangeBitmap(&coarse));
    EXPECT_EQ(1u, coarse.count());
    // An extent covers 128 sectors, and 3072 / 128 and 3075 / 128 both give 24, which equals 3 *
    // 524288 / 65536.
    EXPECT_TRUE(coarse.test(3 * 524288 / 65536));

    ASSERT_OK(pRp->Delete());
    EXPECT_CODE(RPS_INVALID_STATE, pRp->GetChangeBitmap(&bitmap));
}

// Readers on several threads share the RP's clusters while a small cache
// evicts them under their feet.
TEST_F(RecoveryPointTest, ConcurrentReadersUnderEviction)
{
    Options options;
    options.CacheSize = 4u << 20;  // room for 8 full clusters
    ASSERT_NO_FATAL_FAILURE(Start(options));
    boost::shared_ptr<CRecoveryPoint> pRp = NewRp();
    Model model;
    // Twice as many clusters as the cache has room for. Cluster n gets generation n + 1 and lacks
    // its last n sectors, so clusters mixed up with each other would differ in their data and in
    // their length.
    const uint64_t clusters = 16;
    for (uint64_t n = 0; n < clusters; ++n)
        ASSERT_OK(Write(pRp.get(), m_pDisk, n * kSectorsPerCluster, kSectorsPerCluster - n, static_cast<uint32_t>(n + 1),
                        &model));
    ASSERT_OK(Commit(pRp.get(), 10, false));
    pRp = Reopen(pRp);

    // The threads only count what went wrong, and the test checks the sum after all of them have
    // finished.
    std::atomic<uint32_t> failures{0};
    std::vector<std::thread> readers;
    for (uint32_t t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            for (uint32_t round = 0; round < 8; ++round) {
                // The readers start five clusters apart and step by three: the first reads 0, 3,
                // 6, 9, 12, 15, 2, 5 and the second 5, 8, 11, 14, 1, 4, 7, 10. Their paths cross,
                // but rarely at the same moment.
                uint64_t n = (t * 5 + round * 3) % clusters;
                std::vector<uint8_t> data(kSectorsPerCluster * kSectorSize);
                CDisk::CBuffer buffer;
                buffer.InitRead(m_pDisk, n * kSectorsPerCluster * kSectorSize, data.data(),
                                static_cast<uint32_t>(data.size()));
                if (!pRp->Read(&buffer).Ok()) {
                    ++failures;
                    continue;
                }
                for (uint32_t s = 0; s < kSectorsPerCluster; ++s) {
                    uint64_t sector = n * kSectorsPerCluster + s;
                    // The model is not changed any more once the threads run, so they may search
                    // it without a lock.
                    Model::const_iterator it = model.find(sector);
                    bool expected = it != model.end();
                    if (buffer.IsSectorValid(sector) != expected ||
                        (expected && !SectorHolds(&data[s * kSectorSize], sector, it->second)))
                        ++failures;
                }
            }
        });
    }
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(0u, failures.load());
}

// Clusters of the active RP that eviction saved and dropped are found again
// through their records when written once more; clusters never written are
// created. Nothing is created twice and nothing written is lost.
TEST_F(RecoveryPointTest, EvictedClustersOfTheActiveRpAreWrittenAgain)
{
    Options options;
    options.CacheSize = 4u << 20;  // room for 8 full clusters
    ASSERT_NO_FATAL_FAILURE(Start(options));
    boost::shared_ptr<CRecoveryPoint> pRp = NewRp();
    Model model;
    const uint64_t clusters = 16;
    for (uint64_t n = 0; n < clusters; ++n)
        ASSERT_OK(Write(pRp.get(), m_pDisk, n * kSectorsPerCluster, kSectorsPerCluster, 1, &model));
    // Fewer clusters in memory than were written means that some were evicted. Without the wait,
    // the second round of writes might find all of them still cached.
    ASSERT_TRUE(WaitFor([&] { return m_pCache->GetClusterCount() < clusters; }));
    // Every cluster again at a few sectors, and the next 16 for the first time.
    for (uint64_t n = 0; n < 2 * clusters; ++n)
        ASSERT_OK(Write(pRp.get(), m_pDisk, n * kSectorsPerCluster + 8 * n, 8, 2, &model));
    ASSERT_OK(Commit(pRp.get(), 10, false));
    std::vector<CClusterRecord> records;
    ASSERT_OK(m_pOwner->GetClusterRecords(pRp->GetId(), &records));
    // One record for each of the 32 clusters; an evicted cluster created a second time would show
    // here or in the size.
    EXPECT_EQ(2 * clusters, records.size());
    // The 16 full clusters were only overwritten in the second round, so the size is 16 * 1024
    // sectors plus 8 for each of the 16 new ones, 16512 in all.
    EXPECT_EQ(model.size() * kSectorSize, pRp->GetSize());
    pRp = Reopen(pRp);
    ExpectContents(pRp.get(), m_pDisk, 0, 2 * clusters * kSectorsPerCluster, model);
}

// The cache's writer thread saves clusters of the active RP between writes;
// every save and write meets on the cluster's exclusive hold, and the RP's
// sizes stay exact.
TEST_F(RecoveryPointTest, WritesRaceWithTheWriterThread)
{
    Options options;
    options.WriterIntervalMs = 1;
    ASSERT_NO_FATAL_FAILURE(Start(options));
    boost::shared_ptr<CRecoveryPoint> pRp = NewRp();
    Model model;
    for (uint32_t i = 0; i < 300; ++i) {
        uint64_t n = i % 6;
        // The start within the cluster is at most 1015, so the 8 sectors always stay inside one
        // cluster. The writes move around and partly overlap earlier ones.
        uint64_t sector = n * kSectorsPerCluster + (i * 37) % (kSectorsPerCluster - 8);
        ASSERT_OK(Write(pRp.get(), m_pDisk, sector, 8, i + 1, &model));
        if (i == 10) {
            // Holds the test until the writer thread has saved at least once; a fast run could
            // otherwise finish without any save in between.
            ASSERT_TRUE(WaitFor([&] { return m_pCache->GetWriterSaves() > 0; }));
        }
        // Checkpoints at SeqNums 50, 100 and so on up to 300, so saves by commits are in the mix
        // as well.
        if (i % 50 == 49)
            ASSERT_OK(Commit(pRp.get(), i + 1, true));
    }
    ASSERT_OK(Commit(pRp.get(), 1000, false));
    EXPECT_EQ(model.size() * kSectorSize, pRp->GetSize());
    pRp = Reopen(pRp);
    ExpectContents(pRp.get(), m_pDisk, 0, 6 * kSectorsPerCluster, model);
}

// ---------------------------------------------------------------------------
// Recovery

// Each case builds an active RP with a checkpoint at SeqNum 10, changes it
// further, and then the process dies: the database keeps what was committed,
// the journal every byte written. The store is opened again from those files
// and the RP rolled back.
TEST_F(RecoveryPointTest, RecoverRollsBackToTheLastCheckpoint)
{
    // What the steps of a case share with the checks after the recovery. Rp and Disk first point
    // into the original store and are later set to the reopened one.
    struct Context {
        RecoveryPointTest* Test = nullptr;
        CRecoveryPoint* Rp = nullptr;
        CDisk* Disk = nullptr;
        Model AtCheckpoint;                                  // contents as of the checkpoint
        std::map<uint64_t, CClusterRecord> RecordsExpected;  // cluster -> record after recovery
        std::vector<uint64_t> ClustersGone;                  // clusters without a record after recovery
        // Set when no cluster was saved after the checkpoint. Unsaved writes and later VM
        // configurations do not count as clusters to roll back.
        bool NothingToRollBack = false;

        // The cluster's record as the database has it at this moment. Called right after the
        // checkpoint, it gives the state the recovery must restore.
        CClusterRecord Stored(uint64_t clusterId)
        {
            CClusterRecord record;
            record.RpId = Rp->GetId();
            record.SetDiskId(Disk->GetId());
            record.Id = clusterId;
            CStatus status = Test->m_pOwner->GetDb()->Get(&record);
            EXPECT_TRUE(status.Ok()) << status.ToStr();
            return record;
        }
        // Adds a VM configuration with the given sequence number and four bytes of data made from
        // it.
        void AddConfig(uint64_t seqNum)
        {
            CVMConfigRecord config;
            config.SeqNum = seqNum;
            config.Data.assign(4, static_cast<char>(seqNum));
            config.Size = 4;
            CStatus status = Test->m_pOwner->GetDb()->Insert(&config);
            EXPECT_TRUE(status.Ok()) << status.ToStr();
        }
    };
    typedef std::function<void(Context&)> Stepper;
    struct Case {
        const char* Name;
        Stepper BeforeCheckpoint;
        Stepper AfterCheckpoint;
    };
    const uint64_t c1 = kSectorsPerCluster;  // first sector of cluster 1

    const Case cases[] = {
        {"no save since the checkpoint",
         [](Context& ctx) {
             ASSERT_OK(ctx.Test->Write(ctx.Rp, ctx.Disk, 0, 8, 1, &ctx.AtCheckpoint));
         },
         [&](Context& ctx) {
             // Taken before the step changes anything, so it describes the save the checkpoint
             // made.
             ctx.RecordsExpected[0] = ctx.Stored(0);
             ASSERT_OK(ctx.Test->Write(ctx.Rp, ctx.Disk, 0, 8, 2));   // dirty, not saved
             ASSERT_OK(ctx.Test->Write(ctx.Rp, ctx.Disk, c1, 8, 2));  // new, not saved
             ctx.NothingToRollBack = true;
         }},
        {"cluster first saved after the checkpoint",
         [](Context& ctx) {
             ASSERT_OK(ctx.Test->Write(ctx.Rp, ctx.Disk, 0, 8, 1, &ctx.AtCheckpoint));
         },
         [&](Context& ctx) {
             ctx.RecordsExpected[0] = ctx.Stored(0);
             ASSERT_OK(ctx.Test->Write(ctx.Rp, ctx.Disk, c1 + 16, 8, 3));
             ASSERT_OK(ctx.Test->Save(ctx.Rp, ctx.Disk, 1));
             // Cluster 1 has no version from before the checkpoint to go back to, so its record
             // has to disappear.
             ctx.ClustersGone.push_back(1);
         }},
        {"cluster saved twice before and once after",
         [](Context& ctx) {
             ASSERT_OK(ctx.Test->Write(ctx.Rp, ctx.Disk, 0, 8, 1, &ctx.AtCheckpoint));
             ASSERT_OK(ctx.Test->Save(ctx.Rp, ctx.Disk, 0));
             ASSERT_OK(ctx.Test->Write(ctx.Rp, ctx.Disk, 8, 8, 2, &ctx.AtCheckpoint));
             ASSERT_OK(ctx.Test->Save(ctx.Rp, ctx.Disk, 0));
         },
         [&](Context& ctx) {
             // The record goes back to the second save, with the full bitmap
             // of that save.
             ctx.RecordsExpected[0] = ctx.Stored(0);
             // 8 sectors from each of the two saves. The save after the checkpoint raises the
             // count to 24, and the recovery must bring back 16, not just the 8 sectors written
             // last.
             EXPECT_EQ(16u, ctx.RecordsExpected[0].SectorBmp.count());
             ASSERT_OK(ctx.Test->Write(ctx.Rp, ctx.Disk, 16, 8, 3));
             ASSERT_OK(ctx.Test->Save(ctx.Rp, ctx.Disk, 0));
             EXPECT_EQ(24u, ctx.Stored(0).SectorBmp.count());
         }},
        {"VM configurations above the checkpoint",
         [](Context& ctx) {
             ASSERT_OK(ctx.Test->Write(ctx.Rp, ctx.Disk, 0, 8, 1, &ctx.AtCheckpoint));
             ctx.AddConfig(5);
             ctx.AddConfig(10);
         },
         [&](Context& ctx) {
             ctx.RecordsExpected[0] = ctx.Stored(0);
             ctx.AddConfig(11);
             ctx.AddConfig(15);
             // Only the configurations 11 and 15 are to go; no cluster was saved after the
             // checkpoint.
             ctx.NothingToRollBack = true;
         }},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_NO_FATAL_FAILURE(Start());
        boost::shared_ptr<CRecoveryPoint> pRp = NewRp();
        Context ctx;
        ctx.Test = this;
        ctx.Rp = pRp.get();
        ctx.Disk = m_pDisk;
        // The steps return nothing and use ASSERT_OK, which ends only the step, so the wrapper is
        // needed to stop the test as well.
        ASSERT_NO_FATAL_FAILURE(c.BeforeCheckpoint(ctx));
        ASSERT_OK(Commit(pRp.get(), 10, true));
        ASSERT_NO_FATAL_FAILURE(c.AfterCheckpoint(ctx));
        // What the commit thread does when the store is idle: the saves after
        // the checkpoint reach the database.
        ASSERT_OK(m_pOwner->CommitStandingTxn());

        // The files are copied while the store is still open. Closing the original afterwards
        // cannot change the copy, which is as a dead process would have left it.
        TempDir crashed;
        m_pOwner->CopyFilesTo(crashed.Path());
        // The original's clusters have to leave the cache, because the reopened store uses the
        // same cache and its recovery point has the same id.
        CloseAll();
        ASSERT_OK(m_pOwner->Close());
        m_pOwner.reset(new RpTestOwner(crashed.Path(), m_pCache.get()));
        ASSERT_OK(m_pOwner->Open());
        CDisk* pDisk = m_pOwner->GetDisk("0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D");
        ASSERT_NE(nullptr, pDisk);

        std::vector<CRecoveryPointRecord> rps;
        ASSERT_OK(m_pOwner->GetRpRecords(&rps));
        ASSERT_EQ(1u, rps.size());
        // A checkpoint stores its number in the row without making the recovery point committed,
        // which is how an interrupted one is recognised.
        EXPECT_EQ(static_cast<uint32_t>(RP_STATE_UNCOMMITTED), rps[0].State);
        EXPECT_EQ(10u, rps[0].SeqNum);
        boost::shared_ptr<CRecoveryPoint> pRecovered;
        ASSERT_OK(m_pOwner->LoadRp(rps[0], &pRecovered));
        m_Rps.push_back(pRecovered);

        LogCapture log;
        ASSERT_OK(pRecovered->Recover());
        EXPECT_EQ(ctx.NothingToRollBack, log.Contains("No clusters found to rollback."));

        // Cluster records as of the checkpoint.
        ctx.Rp = pRecovered.get();
        // From here on the context refers to the reopened store.
        ctx.Disk = pDisk;
        std::vector<CClusterRecord> records;
        ASSERT_OK(m_pOwner->GetClusterRecords(pRecovered->GetId(), &records));
        for (const CClusterRecord& record : records) {
            std::map<uint64_t, CClusterRecord>::const_iterator expected = ctx.RecordsExpected.find(record.Id);
            if (expected == ctx.RecordsExpected.end()) {
                // A record without a journal position belongs to a cluster that a write created
                // but no save reached, like cluster 1 in the first case. It may stay, provided it
                // claims no sectors.
                EXPECT_FALSE(record.JrnlPos.IsValid()) << "cluster " << record.Id;  // created, never saved
                EXPECT_EQ(0u, record.SectorBmp.count());
                continue;
            }
            EXPECT_EQ(expected->second.JrnlPos, record.JrnlPos) << "cluster " << record.Id;
            EXPECT_EQ(expected->second.SectorBmp, record.SectorBmp) << "cluster " << record.Id;
        }
        for (uint64_t gone : ctx.ClustersGone) {
            bool present = true;
            ASSERT_OK(pRecovered->HasCluster(pDisk, gone, &present));
            EXPECT_FALSE(present) << "cluster " << gone;
        }

        // VM configurations: the one at the checkpoint stays, later ones go.
        CVMConfigRecord config;
        // Asking for 100 yields the newest configuration up to that number: 10 after the last
        // case, where a surviving 11 or 15 would be returned instead. The other cases added none
        // and get RPS_NO_MORE.
        config.SeqNum = 100;
        CStatus status = m_pOwner->GetDb()->Get(&config);
        if (status.Ok()) {
            EXPECT_EQ(10u, config.SeqNum);
        } else {
            EXPECT_EQ(static_cast<uint32_t>(RPS_NO_MORE), status.GetCode());
        }

        // The VM store then cuts the journal behind the checkpoint's end
        // marker; the RP goes on from there and holds the checkpoint's data.
        CJournal* pJournal = m_pOwner->GetJournal();
        // The cut falls behind the end marker, so the marker itself stays. The entries of the
        // later saves go, and the final commit continues directly after the checkpoint.
        ASSERT_OK(pJournal->TruncateRight(pJournal->IncJrnlPos(pRecovered->GetJrnlEnd(), sizeof(CJournal::EndRp))));
        ASSERT_OK(Commit(pRecovered.get(), 20, false));
        // Covers clusters 0 and 1, so data written after the checkpoint would show up as wrong
        // contents or as sectors that should be missing.
        ExpectContents(pRecovered.get(), pDisk, 0, 2 * kSectorsPerCluster, ctx.AtCheckpoint);

        TearDown();
        m_pCache.reset();
    }
}

// Cluster entries carry the disk as its GUID bytes; Recover finds each
// record through the form in which its disk id comes back from an entry,
// and refuses when two disks come back alike rather than lose a record.
TEST_F(RecoveryPointTest, RecoverFindsRecordsThroughTheDiskGuid)
{
    struct Case {
        const char* Name;
        std::vector<std::string> DiskIds;
        // True when the recovery has to fail with RPS_INVALID because the disks cannot be told
        // apart.
        bool Refused;
    };
    // A single id that is no GUID still works, as just one disk comes back in that form. With two
    // such ids, both come back alike and an entry could belong to either.
    const Case cases[] = {
        {"a GUID given in lower case", {"aabbccdd-eeff-4011-8233-445566778899"}, false},
        {"an id that is no GUID", {"DISK-A"}, false},
        {"two ids that are no GUIDs", {"DISK-A", "DISK-B"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_NO_FATAL_FAILURE(Start());
        std::vector<CDisk*> disks;
        for (const std::string& id : c.DiskIds) {
            CDisk* pDisk = nullptr;
            ASSERT_OK(m_pOwner->AddDisk(id, &pDisk));
            disks.push_back(pDisk);
        }
        boost::shared_ptr<CRecoveryPoint> pRp = NewRp();
        for (CDisk* pDisk : disks) {
            ASSERT_OK(Write(pRp.get(), pDisk, 2 * kSectorsPerCluster, 8, 1));
            ASSERT_OK(Save(pRp.get(), pDisk, 2));
        }
        ASSERT_OK(Commit(pRp.get(), 10, true));
        // The records as the checkpoint left them, to be compared with those after the recovery.
        std::vector<CClusterRecord> atCheckpoint;
        ASSERT_OK(m_pOwner->GetClusterRecords(pRp->GetId(), &atCheckpoint));
        for (CDisk* pDisk : disks) {
            ASSERT_OK(Write(pRp.get(), pDisk, 2 * kSectorsPerCluster + 8, 8, 2));
            ASSERT_OK(Save(pRp.get(), pDisk, 2));
        }

        // No crash is staged here: the open recovery point itself is rolled back over the save
        // made after its checkpoint.
        CStatus status = pRp->Recover();
        if (c.Refused) {
            EXPECT_EQ(static_cast<uint32_t>(RPS_INVALID), status.GetCode()) << status.ToStr();
        } else {
            EXPECT_TRUE(status.Ok()) << status.ToStr();
            std::vector<CClusterRecord> recovered;
            ASSERT_OK(m_pOwner->GetClusterRecords(pRp->GetId(), &recovered));
            ASSERT_EQ(atCheckpoint.size(), recovered.size());
            // The accepted cases have one disk with one cluster, so the two lists line up by
            // index.
            for (size_t i = 0; i < recovered.size(); ++i) {
                EXPECT_EQ(atCheckpoint[i].JrnlPos, recovered[i].JrnlPos);
                EXPECT_EQ(atCheckpoint[i].SectorBmp, recovered[i].SectorBmp);
                // 8 sectors and not 16: the ones added after the checkpoint must be gone from the
                // bitmap.
                EXPECT_EQ(8u, recovered[i].SectorBmp.count());
            }
        }
        TearDown();
        m_pCache.reset();
    }
}

// ---------------------------------------------------------------------------
// Merge

TEST_F(RecoveryPointTest, MergeNewestFirstKeepsTheNewestCopy)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const uint64_t cluster7 = 7 * kSectorsPerCluster;
    boost::shared_ptr<CRecoveryPoint> pOlder = NewRp();
    ASSERT_OK(Write(pOlder.get(), m_pDisk, cluster7 + 5, 2, 1));  // sectors 5 and 6
    ASSERT_OK(Write(pOlder.get(), m_pDisk, 100, 4, 1));
    ASSERT_OK(Commit(pOlder.get(), 10, false));
    boost::shared_ptr<CRecoveryPoint> pNewer = NewRp(10);
    ASSERT_OK(Write(pNewer.get(), m_pDisk, cluster7 + 5, 1, 2));
    ASSERT_OK(Commit(pNewer.get(), 20, false));
    pOlder = Reopen(pOlder);
    pNewer = Reopen(pNewer);

    boost::shared_ptr<CRecoveryPoint> pMerged = NewRp();
    // A merge adds only the sectors the target does not have yet, which is why the newest source
    // goes first. Sector 5 of cluster 7 comes from the newer one as generation 2; the older one
    // can then only add sector 6 and sectors 100 to 103.
    ASSERT_OK(pMerged->Merge(pNewer.get()));
    ASSERT_OK(pMerged->Merge(pOlder.get()));
    EXPECT_FALSE(pMerged->IsEmpty());
    ASSERT_OK(Commit(pMerged.get(), 20, false));

    Model model = {{cluster7 + 5, 2}, {cluster7 + 6, 1}, {100, 1}, {101, 1}, {102, 1}, {103, 1}};
    ExpectContents(pMerged.get(), m_pDisk, cluster7, kSectorsPerCluster, model);
    ExpectContents(pMerged.get(), m_pDisk, 0, 128, model);
    // Two sectors in cluster 7 and four in cluster 0; the sector both sources have counts once.
    EXPECT_EQ(6u * kSectorSize, pMerged->GetSize());
    // The sources are unchanged.
    ExpectContents(pNewer.get(), m_pDisk, cluster7, 8, Model{{cluster7 + 5, 2}});
}

TEST_F(RecoveryPointTest, MergeOfEmptySourceChangesNothing)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    boost::shared_ptr<CRecoveryPoint> pEmpty = NewRp();
    ASSERT_OK(Commit(pEmpty.get(), 10, false));
    boost::shared_ptr<CRecoveryPoint> pMerged = NewRp();
    ASSERT_OK(pMerged->Merge(pEmpty.get()));
    EXPECT_TRUE(pMerged->IsEmpty());
    // Not even an empty cluster may have been opened for the target.
    EXPECT_EQ(0u, m_pCache->GetClusterCount());
    std::vector<CClusterRecord> clusters;
    ASSERT_OK(m_pOwner->GetClusterRecords(pMerged->GetId(), &clusters));
    EXPECT_TRUE(clusters.empty());
}

TEST_F(RecoveryPointTest, MergeDoesNotLoadSourceWhoseSectorsTheTargetHolds)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const uint64_t cluster7 = 7 * kSectorsPerCluster;
    boost::shared_ptr<CRecoveryPoint> pOlder = NewRp();
    ASSERT_OK(Write(pOlder.get(), m_pDisk, cluster7 + 5, 1, 1));
    ASSERT_OK(Commit(pOlder.get(), 10, false));
    boost::shared_ptr<CRecoveryPoint> pNewer = NewRp(10);
    ASSERT_OK(Write(pNewer.get(), m_pDisk, cluster7 + 4, 4, 2));
    ASSERT_OK(Commit(pNewer.get(), 20, false));
    // Takes the older source's cluster out of the cache, so that its data could come only from the
    // journal.
    pOlder = Reopen(pOlder);

    boost::shared_ptr<CRecoveryPoint> pMerged = NewRp();
    ASSERT_OK(pMerged->Merge(pNewer.get()));
    // Any journal read now fails: the older source must not be loaded.
    CLmFaultInjector::Arm(LMFOP_READ, EIO, 1, 0, m_pOwner->GetJournalDir());
    ASSERT_OK(pMerged->Merge(pOlder.get()));
    // The target already holds sectors 4 to 7 and the source offers only 5, so the bitmaps settle
    // the matter and no data is read.
    EXPECT_EQ(0u, CLmFaultInjector::Fired(LMFOP_READ));
    CLmFaultInjector::DisarmAll();

    boost::shared_ptr<CCluster> pSource;
    // Opening a cluster does not load its data, so this look at it does not disturb what it
    // checks.
    ASSERT_OK(pOlder->OpenCluster(m_pDisk, 7, CClusterCache::MODE_SHARED, &pSource));
    EXPECT_FALSE(pSource->IsLoaded());
    ASSERT_OK(m_pCache->Release(pSource));

    ASSERT_OK(Commit(pMerged.get(), 20, false));
    Model model = {{cluster7 + 4, 2}, {cluster7 + 5, 2}, {cluster7 + 6, 2}, {cluster7 + 7, 2}};
    ExpectContents(pMerged.get(), m_pDisk, cluster7, 16, model);
}

TEST_F(RecoveryPointTest, MergeFailureOnFirstDiskStopsBeforeTheSecond)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    CDisk* pDisk2 = nullptr;
    ASSERT_OK(m_pOwner->AddDisk(kDiskId2, &pDisk2));
    boost::shared_ptr<CRecoveryPoint> pSource = NewRp();
    ASSERT_OK(Write(pSource.get(), m_pDisk, 0, 8, 1));
    ASSERT_OK(Write(pSource.get(), pDisk2, 0, 8, 1));
    ASSERT_OK(Commit(pSource.get(), 10, false));
    // With the source's clusters out of memory, the merge must read the journal and so runs into
    // the fault.
    pSource = Reopen(pSource);

    boost::shared_ptr<CRecoveryPoint> pMerged = NewRp();
    LogCapture log;
    CLmFaultInjector::Arm(LMFOP_READ, EIO, 1, 0, m_pOwner->GetJournalDir());
    CStatus status = pMerged->Merge(pSource.get());
    CLmFaultInjector::DisarmAll();
    EXPECT_EQ(static_cast<uint32_t>(RPS_OS_ERROR), status.GetCode()) << status.ToStr();
    EXPECT_TRUE(log.Contains("Failed to merge recovery point. RpId [2], SeqNum [0], SrcRpId [1],"));
    // The failed merge must not count as a write.
    EXPECT_TRUE(pMerged->IsEmpty());

    bool present = true;
    ASSERT_OK(pMerged->HasCluster(pDisk2, 0, &present));
    EXPECT_FALSE(present);
    // Nothing the target held was changed by the source.
    boost::shared_ptr<CCluster> pTarget;
    ASSERT_OK(pMerged->OpenCluster(m_pDisk, 0, CClusterCache::MODE_SHARED, &pTarget));
    // The target's cluster may exist already, made before the source's data was read, but it must
    // not claim any sector.
    EXPECT_EQ(0u, pTarget->GetRecord().SectorBmp.count());
    ASSERT_OK(m_pCache->Release(pTarget));
}

TEST_F(RecoveryPointTest, MergeIntoDeletedRpIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    boost::shared_ptr<CRecoveryPoint> pSource = NewRp();
    ASSERT_OK(Write(pSource.get(), m_pDisk, 0, 8, 1));
    ASSERT_OK(Commit(pSource.get(), 10, false));
    boost::shared_ptr<CRecoveryPoint> pMerged = NewRp();
    ASSERT_OK(pMerged->Delete());
    LogCapture log;
    EXPECT_CODE(RPS_INVALID_STATE, pMerged->Merge(pSource.get()));
    // The refusal is answered by its code alone and leaves no failure line, in contrast to a merge
    // that fails on the way.
    EXPECT_FALSE(log.Contains("Failed to merge recovery point."));
}
