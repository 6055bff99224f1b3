// The VM store's layout on disk, its lifecycle (create, open, close,
// delete, reset, clear), its levels and merge rules, properties, and the
// refusals of Open that leave an object on which Create succeeds.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <functional>
#include <list>
#include <vector>

#include "ZOZ/Platform/LmFile.h"
#include "support/TestSupport.h"
#include "support/VmStoreFixture.h"

#include <sys/stat.h>

using namespace rpstest;

namespace {

// Offsets and sizes in these tests are multiples of this; the one exception is the write at byte
// 100 in ResetReloadsAndClearStartsOver, which is meant to be refused.
const uint32_t kSector = 512;
const char* const kDbName = "VmRpStore.Db";

// A directory that cannot be opened gives the same empty list as one with no match. A test that
// wants to prove a name is absent should therefore also find some name that must be present.
std::vector<std::string> ListDir(const std::string& dir, const std::string& pattern = "*")
{
    std::vector<std::string> names;
    CLmDirectory listing;
    if (listing.Open(dir, pattern, true).IsError())
        return names;
    for (;;) {
        std::string name;
        bool end = false;
        // An error while reading an entry ends the listing like its regular end does, and the
        // names gathered so far are returned.
        if (listing.GetEntry(&name, &end).IsError() || end)
            break;
        names.push_back(name);
    }
    listing.Close();
    return names;
}

// Writes one sector filled with a byte and cuts an RP right after it.
void WriteAndCut(CVmRpStore* pStore, uint64_t seqNum, uint64_t sector, uint8_t fill, uint64_t time)
{
    // Each call uses up two sequence numbers: seqNum for the write and seqNum + 1 for the RP.
    // WriteAndCut(store, 1, ...) thus makes RP 2, and the next free number is 3. A failed ASSERT
    // here leaves only this helper; the calling test runs on.
    std::vector<uint8_t> data(kSector, fill);
    ASSERT_FALSE(pStore->write(kDiskA, seqNum, sector * kSector, kSector, data.data()).IsError());
    ASSERT_FALSE(pStore->createRP(seqNum + 1, static_cast<int64_t>(time), false, false).IsError());
}

// The byte the store holds for a sector as of an RP (0 for a sector no RP
// wrote).
uint8_t ByteAt(CVmRpStore* pStore, uint64_t rpSeqNum, uint64_t sector)
{
    // The buffer starts as zeros because a read leaves sectors that no RP wrote untouched, and
    // these must come back as 0. Test data never uses 0 as a fill, so 0 means "not written".
    std::vector<uint8_t> data(kSector, 0);
    CStatus status = pStore->Read(rpSeqNum, 0, kDiskA, sector * kSector, data.data(), kSector);
    EXPECT_TRUE(status.Ok()) << status.ToStr();
    // One byte stands for the sector, since the writes in these tests fill whole sectors with a
    // single value.
    return data[0];
}

// The position just behind an RP's last end marker in its level's journal.
CJournalPosition BehindEnd(CVmRpStore* pStore, const boost::shared_ptr<CRecoveryPoint>& pRp)
{
    // The journal is taken from the RP's own level, as positions are only meaningful within one
    // level's journal. A position is a file id plus an offset, so the step over the end marker is
    // left to IncJrnlPos.
    CJournal* pJournal = pStore->GetLevelJournal(pRp->GetLevel());
    return pJournal->IncJrnlPos(pRp->GetJrnlEnd(), CVmRpStore::END_RP_SIZE);
}

TEST(VmStoreLifecycle, NewStoreLayoutAndProperties)
{
    VmStoreEnv env;
    ASSERT_TRUE(env.Owner.Ok());
    // Something of an earlier life of the VM directory.
    ASSERT_FALSE(CLmDirectory::Create(env.VmDir(0) + "/Level_03", true).IsError());
    WriteFile(env.VmDir(0) + "/Stray.txt", "left over");

    boost::shared_ptr<CVmRpStore> pStore = env.NewStore(42);
    EXPECT_FALSE(pStore->IsOpen());
    EXPECT_EQ(static_cast<uint32_t>(VMSTORE_STATE_CLOSED), pStore->GetState());
    EXPECT_EQ(env.Paths[0] + "/" + kVmId, pStore->GetVmDirs()[0]);
    ASSERT_TRUE(pStore->Create().Ok());

    EXPECT_TRUE(pStore->IsOpen());
    EXPECT_TRUE(pStore->IsOk());
    EXPECT_EQ(static_cast<uint32_t>(VMSTORE_STATE_OK), pStore->GetState());
    for (size_t path = 0; path < 2; ++path) {
        SCOPED_TRACE(path);
        std::vector<std::string> names = ListDir(env.VmDir(path));
        EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "Level_00"));
        EXPECT_EQ(names.end(), std::find(names.begin(), names.end(), "Level_01"));
        EXPECT_EQ(names.end(), std::find(names.begin(), names.end(), "Level_03"));
        EXPECT_EQ(names.end(), std::find(names.begin(), names.end(), "Stray.txt"));
        EXPECT_EQ(path == 0, CLmPath::Exists(env.VmDir(path) + "/" + kDbName));
    }
    EXPECT_FALSE(ListDir(env.VmDir(0) + "/Level_00", "Journal.*").empty() &&
                 ListDir(env.VmDir(1) + "/Level_00", "Journal.*").empty());

    // The store's own records, out of the callers' properties' reach.
    EXPECT_EQ(42, StoreRecordValue(pStore.get(), "AppId"));
    EXPECT_EQ(CVmRpStore::FORMAT_VERSION, StoreRecordValue(pStore.get(), "Version"));
    int64_t value = -1;
    EXPECT_EQ(RPS_NOT_FOUND, Code(pStore->getProperty("AppId", &value)));
    EXPECT_EQ(RPS_NOT_FOUND, Code(pStore->getProperty("Version", &value)));

    EXPECT_EQ(1u, pStore->GetNumLevels());
    EXPECT_EQ(0u, pStore->GetMaxLevel());
    EXPECT_EQ(900u, pStore->GetLevelInterval(0));
    EXPECT_EQ(3600u, pStore->GetLevelAge(0));
    EXPECT_EQ(RPS_NO_LEVELS, Code(pStore->enableRPMerging(true)));
    EXPECT_FALSE(pStore->isMergeEnabled());
    EXPECT_EQ(0u, pStore->GetLastSeqNum());
    EXPECT_FALSE(pStore->GetOldestRp());
    EXPECT_FALSE(pStore->GetActiveRp());
    std::list<CVmRpStore::RP> list;
    EXPECT_TRUE(pStore->GetRpList(&list).Ok());
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(pStore->GetDisks().empty());
    EXPECT_EQ(RPS_INVALID_STATE, pStore->Create().GetCode());
    EXPECT_TRUE(pStore->IsOk());
}

// Close succeeds in both states, so the log is what tells them apart: "Closing" is written each
// time, "Closed" only when a store was really open.
TEST(VmStoreLifecycle, CloseOfAClosedStoreOnlySaysSo)
{
    VmStoreEnv env;
    ASSERT_TRUE(env.Owner.Ok());
    boost::shared_ptr<CVmRpStore> pStore = env.NewStore();
    LogCapture log;
    EXPECT_TRUE(pStore->Close().Ok());
    EXPECT_EQ(1u, log.Count("Closing VmRpStore. CurSeqNum [0]"));
    EXPECT_EQ(0u, log.Count("Closed VmRpStore"));

    ASSERT_TRUE(pStore->Create().Ok());
    WriteAndCut(pStore.get(), 1, 0, 7, 1000);
    log.Clear();
    EXPECT_TRUE(pStore->Close().Ok());
    EXPECT_EQ(1u, log.Count("Closed VmRpStore. Status [No Error]"));
    EXPECT_FALSE(pStore->IsOpen());
    EXPECT_EQ(static_cast<uint32_t>(VMSTORE_STATE_CLOSED), pStore->GetState());
    // Close drops what was loaded, levels, disks and database object included, so GetDb() gives
    // null until the next Open or Create.
    EXPECT_EQ(0u, pStore->GetNumLevels());
    EXPECT_TRUE(pStore->GetDisks().empty());
    EXPECT_EQ(nullptr, pStore->GetDb());
    EXPECT_EQ(0u, pStore->GetLastSeqNum());

    // The same object opens again.
    ASSERT_TRUE(pStore->Open().Ok());
    // The last sequence number is that of the RP, 2, read back from disk after Close had set it to
    // 0.
    EXPECT_EQ(2u, pStore->GetLastSeqNum());
    EXPECT_EQ(7, ByteAt(pStore.get(), 2, 0));
}

// Rules are applied in order of age, the first to level 0, the second to level 1 and so on.
// Missing levels are created on the way, and the highest level follows from the number of rules.
TEST(VmStoreLifecycle, MergeRulesShapeTheLevels)
{
    VmStoreEnv env;
    ASSERT_TRUE(env.Owner.Ok());
    boost::shared_ptr<CVmRpStore> pStore = env.NewStore();
    EXPECT_EQ(RPS_NOT_OPEN, Code(pStore->setMergeRules({{600, 60}})));
    EXPECT_EQ(RPS_NOT_OPEN, Code(pStore->enableRPMerging(true)));
    ASSERT_TRUE(pStore->Create().Ok());

    // The map orders rules by age, whatever order they were given in.
    std::map<int32_t, int32_t> rules;
    // The higher age goes in first on purpose. The map still yields 600 before 3600, so level 0
    // gets age 600 with interval 60 and level 1 gets 3600 with 900.
    rules[3600] = 900;
    rules[600] = 60;
    ASSERT_FALSE(pStore->setMergeRules(rules).IsError());
    EXPECT_EQ(2u, pStore->GetNumLevels());
    EXPECT_EQ(1u, pStore->GetMaxLevel());
    EXPECT_EQ(600u, pStore->GetLevelAge(0));
    EXPECT_EQ(60u, pStore->GetLevelInterval(0));
    EXPECT_EQ(3600u, pStore->GetLevelAge(1));
    EXPECT_EQ(900u, pStore->GetLevelInterval(1));
    for (size_t path = 0; path < 2; ++path)
        EXPECT_TRUE(CLmPath::Exists(env.VmDir(path) + "/Level_01"));
    ASSERT_NE(nullptr, pStore->GetLevelJournal(1));
    EXPECT_EQ(1u, pStore->GetLevelJournal(1)->GetFirstFileId());

    // Merging can be switched on once there is a level to merge into.
    EXPECT_FALSE(pStore->enableRPMerging(true).IsError());
    EXPECT_TRUE(pStore->isMergeEnabled());
    EXPECT_FALSE(pStore->enableRPMerging(false).IsError());
    EXPECT_FALSE(pStore->isMergeEnabled());

    // Fewer rules never remove levels; only the highest level merged into
    // follows the rules.
    ASSERT_FALSE(pStore->setMergeRules({{60, 10}, {600, 60}, {3600, 900}}).IsError());
    EXPECT_EQ(3u, pStore->GetNumLevels());
    EXPECT_EQ(2u, pStore->GetMaxLevel());
    // One rule rewrites level 0 only, to 7200 and 1800. Level 1 keeps the 600 it got from the
    // three rules before, which is why its age is checked below.
    ASSERT_FALSE(pStore->setMergeRules({{7200, 1800}}).IsError());
    EXPECT_EQ(3u, pStore->GetNumLevels());
    EXPECT_EQ(0u, pStore->GetMaxLevel());
    EXPECT_EQ(7200u, pStore->GetLevelAge(0));
    EXPECT_EQ(600u, pStore->GetLevelAge(1));
    // Without rules the highest level is 0, not one below it, which would wrap around in an
    // unsigned value.
    ASSERT_FALSE(pStore->setMergeRules({}).IsError());
    EXPECT_EQ(0u, pStore->GetMaxLevel());
    // A negative rule is taken as a very large unsigned number of seconds.
    ASSERT_FALSE(pStore->setMergeRules({{-1, -2}}).IsError());
    // The int32_t values are converted to uint32_t: -1 becomes 0xFFFFFFFF and -2 becomes
    // 0xFFFFFFFE.
    EXPECT_EQ(0xFFFFFFFFu, pStore->GetLevelAge(0));
    EXPECT_EQ(0xFFFFFFFEu, pStore->GetLevelInterval(0));

    // A level whose folder cannot be made stays out, with the levels before.
    ASSERT_TRUE(pStore->Close().Ok());
    pStore = env.NewStore();
    ASSERT_TRUE(pStore->Open().Ok());
    EXPECT_EQ(1u, pStore->GetNumLevels());  // no stored RP above level 0
    WriteFile(env.VmDir(1) + "/Level_04", "a file where a folder belongs");
    // Levels are added from 1 upwards. Levels 1 to 3 succeed, then the plain file on the second
    // path blocks the folder of level 4. With level 0 that leaves four levels.
    EXPECT_EQ(RPS_PLATFORM_ERROR, pStore->AddNewRpLevels(4, true).GetCode());
    EXPECT_EQ(4u, pStore->GetNumLevels());
}

// Each damage to a closed store's directories, the status Open refuses
// with, and a Create on the same object afterwards.
TEST(VmStoreLifecycle, OpenRefusalsLeaveAnObjectThatCreates)
{
    struct Case {
        const char* name;
        std::function<void(VmStoreEnv&, CVmRpStore*)> beforeClose;
        std::function<void(VmStoreEnv&)> damage;
        uint32_t appId;
        uint32_t code;
    } cases[] = {
        // The database is still there: a store that lost a part, not one
        // that is missing.
        {"VM directory missing on the second path", nullptr,
         [](VmStoreEnv& env) { CLmDirectory::Remove(env.VmDir(1), true); }, 5, RPS_INCOMPLETE},
        // With it the database and the journals went: nothing is left.
        {"VM directory missing on the first path", nullptr,
         [](VmStoreEnv& env) { CLmDirectory::Remove(env.VmDir(0), true); }, 5, RPS_NOT_FOUND},
        {"no database", nullptr, [](VmStoreEnv& env) { CLmFile::Delete(env.VmDir(0) + "/" + kDbName); }, 5,
         RPS_INCOMPLETE},
        {"a database in both directories", nullptr,
         [](VmStoreEnv& env) {
             WriteFile(env.VmDir(1) + "/" + kDbName, ReadFile(env.VmDir(0) + "/" + kDbName));
         },
         5, RPS_FAILED},
        {"a newer version",
         [](VmStoreEnv&, CVmRpStore* s) { ASSERT_TRUE(SetStoreRecord(s, "Version", CVmRpStore::FORMAT_VERSION + 1)); },
         nullptr, 5, RPS_INVALID},
        // Beside an RP's journal data a database without "Version" has lost
        // it, unlike a creation cut short before its records (which leaves
        // no entry in a journal): incomplete, not taken as missing.
        {"no version", [](VmStoreEnv&, CVmRpStore* s) { ASSERT_TRUE(DeleteStoreRecord(s, "Version")); }, nullptr, 5,
         RPS_INCOMPLETE},
        {"another application", nullptr, nullptr, 6, RPS_INVALID},
        {"level-1 journal gone",
         [](VmStoreEnv&, CVmRpStore* s) {
             ASSERT_FALSE(s->setMergeRules({{600, 60}, {3600, 900}}).IsError());
             std::vector<boost::shared_ptr<CRecoveryPoint>> group{s->GetRp(2)};
             boost::shared_ptr<CRecoveryPoint> pMerged;
             ASSERT_TRUE(BuildMergedRp(s, group, true, &pMerged).Ok());
             s->InsertRp(pMerged);
             ASSERT_TRUE(s->DeleteRp(group[0]).Ok());
         },
         [](VmStoreEnv& env) {
             for (size_t path = 0; path < 2; ++path) {
                 std::string dir = env.VmDir(path) + "/Level_01";
                 for (const std::string& name : ListDir(dir, "Journal.*"))
                     CLmFile::Delete(dir + "/" + name);
             }
         },
         // An RP on a level whose journal has no files is damage, not a VM
         // store that is not there.
         5, RPS_CORRUPT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VmStoreEnv env;
        ASSERT_TRUE(env.Owner.Ok());
        boost::shared_ptr<CVmRpStore> pStore = env.NewStore(5);
        ASSERT_TRUE(pStore->Create().Ok());
        WriteAndCut(pStore.get(), 1, 0, 7, 1000);
        std::vector<uint8_t> data(kSector, 8);
        ASSERT_FALSE(pStore->write(kDiskA, 3, 0, kSector, data.data()).IsError());
        ASSERT_TRUE(pStore->Checkpoint(true).Ok());
        if (c.beforeClose)
            c.beforeClose(env, pStore.get());
        ASSERT_TRUE(pStore->Close().Ok());
        if (c.damage)
            c.damage(env);

        boost::shared_ptr<CVmRpStore> pOther = env.NewStore(c.appId);
        EXPECT_EQ(c.code, pOther->Open().GetCode());
        EXPECT_FALSE(pOther->IsOpen());
        EXPECT_EQ(static_cast<uint32_t>(VMSTORE_STATE_FAILED), pOther->GetState());
        EXPECT_EQ(0u, pOther->GetNumLevels());
        EXPECT_TRUE(pOther->GetDisks().empty());
        EXPECT_EQ(nullptr, pOther->GetDb());
        EXPECT_FALSE(pOther->GetActiveRp());
        EXPECT_EQ(0u, pOther->GetLastSeqNum());
        EXPECT_EQ(c.appId, pOther->GetAppId());

        // As on a fresh object.
        ASSERT_TRUE(pOther->Create().Ok());
        EXPECT_TRUE(pOther->IsOk());
        EXPECT_EQ(0u, pOther->GetLastSeqNum());
        EXPECT_FALSE(pOther->GetOldestRp());
        EXPECT_EQ(static_cast<int64_t>(c.appId), StoreRecordValue(pOther.get(), "AppId"));
        EXPECT_FALSE(CLmPath::Exists(env.VmDir(1) + "/" + kDbName));
        WriteAndCut(pOther.get(), 1, 3, 9, 2000);
        EXPECT_EQ(9, ByteAt(pOther.get(), 2, 3));
        EXPECT_EQ(0, ByteAt(pOther.get(), 2, 0));
    }
}

TEST(VmStoreLifecycle, OpenAcceptsWhatItMay)
{
    VmStoreEnv env;
    ASSERT_TRUE(env.Owner.Ok());
    boost::shared_ptr<CVmRpStore> pStore = env.NewStore(5);
    ASSERT_TRUE(pStore->Create().Ok());
    WriteAndCut(pStore.get(), 1, 0, 7, 1000);
    ASSERT_TRUE(SetStoreRecord(pStore.get(), "Version", 0));
    ASSERT_TRUE(pStore->Close().Ok());

    // The database may live in any one VM directory.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::string from = env.VmDir(0) + "/" + kDbName + suffix;
        if (!CLmPath::Exists(from))
            continue;
        WriteFile(env.VmDir(1) + "/" + kDbName + suffix, ReadFile(from));
        ASSERT_FALSE(CLmFile::Delete(from).IsError());
    }
    // AppId 0 takes over the stored one; version 0 is known, and the
    // writer's open brings it to the current one.
    pStore = env.NewStore(0);
    ASSERT_TRUE(pStore->Open().Ok());
    EXPECT_EQ(5u, pStore->GetAppId());
    EXPECT_EQ(CVmRpStore::FORMAT_VERSION, StoreRecordValue(pStore.get(), "Version"));
    EXPECT_EQ(env.VmDir(1), pStore->GetDb()->GetDir());
    EXPECT_EQ(7, ByteAt(pStore.get(), 2, 0));
    EXPECT_EQ(RPS_INVALID_STATE, pStore->Open().GetCode());
    EXPECT_TRUE(pStore->IsOk());
    ASSERT_TRUE(pStore->Close().Ok());

    pStore = env.NewStore(5);
    ASSERT_TRUE(pStore->Open().Ok());
    EXPECT_EQ(2u, pStore->GetLastSeqNum());
}

// Open has to build levels up to the highest one that holds a stored RP, including level 1, which
// is empty by then.
TEST(VmStoreLifecycle, OpenMakesTheLevelsOfStoredRps)
{
    VmStoreEnv env;
    ASSERT_TRUE(env.Owner.Ok());
    boost::shared_ptr<CVmRpStore> pStore = env.NewStore();
    ASSERT_TRUE(pStore->Create().Ok());
    ASSERT_FALSE(pStore->setMergeRules({{60, 10}, {600, 60}, {3600, 900}}).IsError());
    WriteAndCut(pStore.get(), 1, 0, 7, 1000);
    WriteAndCut(pStore.get(), 3, 1, 8, 1060);
    // Two merges carry the first RPs up to level 2.
    for (uint32_t level = 0; level < 2; ++level) {
        // The first round merges RPs 2 and 4 of level 0 into one RP on level 1; the second carries
        // that one to level 2. A merged RP takes the sequence number of its newest source, here 4
        // both times.
        std::vector<boost::shared_ptr<CRecoveryPoint>> group;
        if (level == 0)
            group = {pStore->GetRp(0, 2), pStore->GetRp(0, 4)};
        else
            group = {pStore->GetRp(1, 4)};
        boost::shared_ptr<CRecoveryPoint> pMerged;
        ASSERT_TRUE(BuildMergedRp(pStore.get(), group, true, &pMerged).Ok());
        // The merged RP goes in before its sources are deleted, so for a moment two RPs numbered 4
        // exist on different levels. That is why the lookups here name the level.
        pStore->InsertRp(pMerged);
        for (const auto& pRp : group)
            ASSERT_TRUE(pStore->DeleteRp(pRp).Ok());
    }
    WriteAndCut(pStore.get(), 5, 2, 9, 1120);
    ASSERT_TRUE(pStore->Close().Ok());

    pStore = env.NewStore();
    ASSERT_TRUE(pStore->Open().Ok());
    // The count comes from the stored RP on level 2, not from the rules, which the new object has
    // never seen.
    EXPECT_EQ(3u, pStore->GetNumLevels());
    EXPECT_EQ(2u, pStore->GetMaxLevel());
    // Rules are the caller's to set again: the levels have the defaults.
    for (unsigned level = 0; level < 3; ++level) {
        EXPECT_EQ(900u, pStore->GetLevelInterval(level));
        EXPECT_EQ(3600u, pStore->GetLevelAge(level));
    }
    ASSERT_TRUE(pStore->GetRp(2, 4));
    // RP 2 was absorbed, so the merged RP begins the chain with 0 as its predecessor. RP 6 on
    // level 0 follows it across the levels.
    EXPECT_EQ(0u, pStore->GetRp(2, 4)->GetPrevSeqNum());
    EXPECT_EQ(4u, pStore->GetRp(0, 6)->GetPrevSeqNum());
    // A read as of RP 6 has to combine level 0 with level 2: sector 2 comes from RP 6 itself,
    // sectors 0 and 1 from the merged RP.
    EXPECT_EQ(7, ByteAt(pStore.get(), 6, 0));
    EXPECT_EQ(8, ByteAt(pStore.get(), 6, 1));
    EXPECT_EQ(9, ByteAt(pStore.get(), 6, 2));
    EXPECT_EQ(8, ByteAt(pStore.get(), 4, 1));
}

TEST(VmStoreLifecycle, OpenDropsAnActiveRpWithoutCheckpointAndCutsTheTail)
{
    VmStoreEnv env;
    ASSERT_TRUE(env.Owner.Ok());
    boost::shared_ptr<CVmRpStore> pStore = env.NewStore();
    ASSERT_TRUE(pStore->Create().Ok());
    WriteAndCut(pStore.get(), 1, 0, 7, 1000);
    std::vector<uint8_t> data(64 * kSector, 8);
    // These writes start a new active RP that never gets a checkpoint, so Open has no point to
    // bring it back to and must delete it.
    ASSERT_FALSE(pStore->write(kDiskA, 3, 0, 64 * kSector, data.data()).IsError());
    ASSERT_FALSE(pStore->write(kDiskB, 4, 0, 64 * kSector, data.data()).IsError());
    // Saved as the cache's writer does it: the journal now holds entries
    // behind the last RP's end marker.
    ASSERT_TRUE(SaveDirtyClusters(env.Owner.GetClusterCache(), pStore->GetActiveRp().get()).Ok());
    CJournalPosition endOfChain = BehindEnd(pStore.get(), pStore->GetRp(2));
    // Makes sure that there is a tail behind RP 2. Without one, the later comparison with
    // endOfChain would hold even if Open cut nothing.
    EXPECT_LT(endOfChain, pStore->GetLevelJournal(0)->GetCurPos());
    ASSERT_TRUE(pStore->Close().Ok());

    LogCapture log;
    pStore = env.NewStore();
    ASSERT_TRUE(pStore->Open().Ok());
    EXPECT_TRUE(log.Contains("Found uncommitted Rp"));
    EXPECT_TRUE(log.Contains("NumUncommitted [1]"));
    EXPECT_FALSE(pStore->GetActiveRp());
    EXPECT_EQ(2u, pStore->GetLastSeqNum());
    EXPECT_EQ(endOfChain, pStore->GetLevelJournal(0)->GetCurPos());
    // The disk created meanwhile stays; nothing of its data does.
    EXPECT_EQ(2u, pStore->GetDisks().size());
    // Number 3 was used by the dropped write and is free again, as the store has gone back to 2.
    WriteAndCut(pStore.get(), 3, 1, 9, 1060);
    EXPECT_EQ(7, ByteAt(pStore.get(), 4, 0));
    EXPECT_EQ(9, ByteAt(pStore.get(), 4, 1));
    // The dropped write covered sectors 0 to 63 with 8. Sector 2, which no surviving write
    // touched, reads 0 again, and sector 0 shows the 7 of RP 2.
    EXPECT_EQ(0, ByteAt(pStore.get(), 4, 2));
}

TEST(VmStoreLifecycle, OpenRollsTheActiveRpBackToItsCheckpoint)
{
    VmStoreEnv env;
    ASSERT_TRUE(env.Owner.Ok());
    boost::shared_ptr<CVmRpStore> pStore = env.NewStore();
    ASSERT_TRUE(pStore->Create().Ok());
    WriteAndCut(pStore.get(), 1, 0, 7, 1000);
    std::vector<uint8_t> before(8 * kSector, 8), after(8 * kSector, 9);
    ASSERT_FALSE(pStore->write(kDiskA, 3, 0, 8 * kSector, before.data()).IsError());
    ASSERT_TRUE(pStore->Checkpoint(true).Ok());
    boost::shared_ptr<CRecoveryPoint> pActive = pStore->GetActiveRp();
    // Taken before the next write, while the active RP's end is still that of the checkpoint.
    CJournalPosition checkpointEnd = BehindEnd(pStore.get(), pActive);
    // Saved behind the checkpoint, and recorded when the database closes.
    ASSERT_FALSE(pStore->write(kDiskA, 4, 4 * kSector, 8 * kSector, after.data()).IsError());
    ASSERT_TRUE(SaveDirtyClusters(env.Owner.GetClusterCache(), pActive.get()).Ok());
    // Shows that the journal really grew behind the checkpoint, so that Open has something to cut.
    EXPECT_LT(checkpointEnd, pStore->GetLevelJournal(0)->GetCurPos());
    ASSERT_TRUE(pStore->Close().Ok());

    pStore = env.NewStore();
    ASSERT_TRUE(pStore->Open().Ok());
    pActive = pStore->GetActiveRp();
    ASSERT_TRUE(pActive);
    // The active RP comes back at 3: write 4 came after the checkpoint and is forgotten, although
    // its data had reached the journal.
    EXPECT_EQ(3u, pActive->GetSeqNum());
    EXPECT_EQ(2u, pActive->GetPrevSeqNum());
    EXPECT_EQ(3u, pStore->GetLastSeqNum());
    EXPECT_EQ(2u, pStore->GetNewestRp()->GetSeqNum());
    EXPECT_EQ(checkpointEnd, pStore->GetLevelJournal(0)->GetCurPos());

    // The active RP goes on as of its checkpoint.
    ASSERT_FALSE(pStore->createRP(10, 1060, false, false).IsError());
    // Write 3 put 8 into sectors 0 to 7, write 4 put 9 into sectors 4 to 11. After the rollback
    // sectors 4 to 7 must show 8 again and sectors 8 to 11 nothing; a 9 anywhere would be data
    // from behind the checkpoint.
    for (uint64_t sector = 0; sector < 12; ++sector) {
        SCOPED_TRACE(sector);
        EXPECT_EQ(sector < 8 ? 8 : 0, ByteAt(pStore.get(), 10, sector));
    }
}

TEST(VmStoreLifecycle, ResetReloadsAndClearStartsOver)
{
    VmStoreEnv env;
    ASSERT_TRUE(env.Owner.Ok());
    boost::shared_ptr<CVmRpStore> pStore = env.NewStore(5);
    EXPECT_EQ(RPS_NOT_OPEN, Code(pStore->reset()));
    EXPECT_EQ(RPS_NOT_OPEN, Code(pStore->clear()));
    ASSERT_TRUE(pStore->Create().Ok());
    ASSERT_FALSE(pStore->setMergeRules({{600, 60}, {3600, 900}}).IsError());
    WriteAndCut(pStore.get(), 1, 0, 7, 1000);
    std::vector<uint8_t> data(kSector, 8);
    ASSERT_FALSE(pStore->write(kDiskA, 3, 0, kSector, data.data()).IsError());
    ASSERT_TRUE(pStore->Checkpoint(true).Ok());
    ASSERT_FALSE(pStore->write(kDiskA, 4, 0, kSector, data.data()).IsError());
    ASSERT_FALSE(pStore->setProperty("Name", std::string("vm")).IsError());

    // Reset: back to the stored state; what came after the checkpoint goes.
    ASSERT_FALSE(pStore->reset().IsError());
    EXPECT_TRUE(pStore->IsOpen());
    EXPECT_EQ(3u, pStore->GetLastSeqNum());
    EXPECT_TRUE(pStore->GetActiveRp());
    EXPECT_EQ(7, ByteAt(pStore.get(), 2, 0));
    // The rules are kept but, as at every open, not applied.
    EXPECT_EQ(1u, pStore->GetNumLevels());

    // A failed store, cleared, takes writes again; only the store's own
    // properties remain and the rules still shape the levels.
    EXPECT_TRUE(pStore->write(kDiskA, 5, 100, kSector, data.data()).IsError());
    EXPECT_FALSE(pStore->IsOk());
    ASSERT_FALSE(pStore->clear().IsError());
    EXPECT_TRUE(pStore->IsOk());
    EXPECT_EQ(0u, pStore->GetLastSeqNum());
    EXPECT_FALSE(pStore->GetOldestRp());
    EXPECT_FALSE(pStore->GetActiveRp());
    EXPECT_EQ(2u, pStore->GetNumLevels());
    EXPECT_EQ(1u, pStore->GetMaxLevel());
    EXPECT_EQ(600u, pStore->GetLevelAge(0));
    std::string name;
    EXPECT_EQ(RPS_NOT_FOUND, Code(pStore->getProperty("Name", &name)));
    EXPECT_EQ(5, StoreRecordValue(pStore.get(), "AppId"));
    WriteAndCut(pStore.get(), 1, 1, 9, 2000);
    EXPECT_EQ(0, ByteAt(pStore.get(), 2, 0));
    EXPECT_EQ(9, ByteAt(pStore.get(), 2, 1));
}

// Delete may be called on an open store, which it closes first. It removes the VM's directory on
// each path but not the configured path above it.
TEST(VmStoreLifecycle, DeleteRemovesTheVmDirectories)
{
    VmStoreEnv env;
    ASSERT_TRUE(env.Owner.Ok());
    boost::shared_ptr<CVmRpStore> pStore = env.NewStore();
    ASSERT_TRUE(pStore->Create().Ok());
    WriteAndCut(pStore.get(), 1, 0, 7, 1000);
    ASSERT_TRUE(pStore->Delete().Ok());
    EXPECT_FALSE(pStore->IsOpen());
    EXPECT_FALSE(CLmPath::Exists(env.VmDir(0)));
    EXPECT_FALSE(CLmPath::Exists(env.VmDir(1)));
    EXPECT_TRUE(CLmPath::Exists(env.Paths[0]));
    // Deleting again finds nothing to remove.
    EXPECT_TRUE(pStore->Delete().Ok());
    // A new object finds no trace of the store, neither a directory nor a database.
    EXPECT_EQ(RPS_NOT_FOUND, env.NewStore()->Open().GetCode());
}

TEST(VmStoreLifecycle, Properties)
{
    VmStoreEnv env;
    ASSERT_TRUE(env.Owner.Ok());
    boost::shared_ptr<CVmRpStore> pStore = env.NewStore();
    int64_t number = -1;
    std::string text;
    EXPECT_EQ(RPS_NOT_OPEN, Code(pStore->getProperty("X", &number)));
    EXPECT_EQ(RPS_NOT_OPEN, Code(pStore->setProperty("X", 1)));
    ASSERT_TRUE(pStore->Create().Ok());

    {
        LogCapture log;
        // A missing property is an ordinary answer and must not be logged as a failure. The block
        // keeps the log capture to this one call.
        EXPECT_EQ(RPS_NOT_FOUND, Code(pStore->getProperty("Never", &number)));
        EXPECT_EQ(0u, log.Count("Failed to get property"));
    }
    ASSERT_FALSE(pStore->setProperty("X", 17).IsError());
    EXPECT_FALSE(pStore->getProperty("X", &number).IsError());
    EXPECT_EQ(17, number);
    // A text value writes the whole record: the number goes back to 0.
    ASSERT_FALSE(pStore->setProperty("X", std::string("seventeen")).IsError());
    EXPECT_FALSE(pStore->getProperty("X", &text).IsError());
    EXPECT_EQ("seventeen", text);
    EXPECT_FALSE(pStore->getProperty("X", &number).IsError());
    EXPECT_EQ(0, number);
    // The cast picks the overload: a bare nullptr would fit both the int64_t and the std::string
    // pointer.
    EXPECT_EQ(RPS_INVALID, Code(pStore->getProperty("X", static_cast<int64_t*>(nullptr))));

    // Properties survive a reopen; deleted ones do not.
    ASSERT_FALSE(pStore->setProperty("Y", -5).IsError());
    ASSERT_FALSE(pStore->deleteProperty("X").IsError());
    ASSERT_TRUE(pStore->Close().Ok());
    pStore = env.NewStore();
    ASSERT_TRUE(pStore->Open().Ok());
    EXPECT_FALSE(pStore->getProperty("Y", &number).IsError());
    EXPECT_EQ(-5, number);
    EXPECT_EQ(RPS_NOT_FOUND, Code(pStore->getProperty("X", &text)));
}

TEST(VmStoreLifecycle, CountersFollowTheConfiguration)
{
    // The configuration is read when the store object is constructed, so it has to be in place
    // before NewStore.
    ScopedConfig config("[ZOZ]\nVmRpStoreCounters = 1\nVmRpStoreCounterLogIntervalS = 0\n");
    VmStoreEnv env;
    ASSERT_TRUE(env.Owner.Ok());
    LogCapture log;
    boost::shared_ptr<CVmRpStore> pStore = env.NewStore();
    EXPECT_TRUE(log.Contains(std::string("Enabling counters for [") + kVmId + "]. Log interval [0] seconds"));
    EXPECT_TRUE(pStore->GetCounters()->Enabled());
    ASSERT_TRUE(pStore->Create().Ok());
    WriteAndCut(pStore.get(), 1, 0, 7, 1000);
    // One write of one sector gives one sample with 512 bytes. The cut adds a VMRP_CHECKPT sample
    // by itself, as nothing here calls Checkpoint.
    EXPECT_EQ(1u, pStore->GetCounters()->Get(CCounters::VMRP_WRITE_SPEED).Samples);
    EXPECT_EQ(512u, pStore->GetCounters()->Get(CCounters::VMRP_WRITE_SPEED).Bytes);
    EXPECT_EQ(1u, pStore->GetCounters()->Get(CCounters::VMRP_CHECKPT).Samples);
    // Cleared so that the counter line found below can only come from LogCounters, which also sets
    // the counters back to zero.
    log.Clear();
    pStore->LogCounters();
    EXPECT_TRUE(log.Contains("Counter [VmRp Write Speed]"));
    EXPECT_EQ(0u, pStore->GetCounters()->Get(CCounters::VMRP_WRITE_SPEED).Samples);

    // Without the key, counters stay off and nothing is logged.
    config.Write("");
    // A different VM id is used because pStore is still open on the first. Only an object built
    // after the change sees the emptied configuration.
    boost::shared_ptr<CVmRpStore> pQuiet = env.NewStore(0, "5D3C2B1A-0000-4000-8000-00000000FFFF");
    EXPECT_FALSE(pQuiet->GetCounters()->Enabled());
}

}  // namespace

// Every file a VM store creates holds customers' data: owner read-write,
// group read, nothing for others and no execute bit, unless the setting says
// otherwise; a value that is no file mode keeps the default.
TEST(VmStoreLifecycle, FilesAreCreatedWithTheDataFileMode)
{
    struct Case {
        const char* Config;
        unsigned Mode;
    } const cases[] = {
        {"", 0640},
        {"RpStoreFileMode = 0x180\n", 0600},
        {"RpStoreFileMode = 0x1ED\n", 0644},  // 0755: the execute bits are dropped
        {"RpStoreFileMode = 640\n", 0640},    // decimal 640 is no mode: refused
    };
    const mode_t saved = ::umask(022);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Config);
        ScopedConfig config(std::string("[ZOZ]\n") + c.Config);
        VmStoreEnv env;
        ASSERT_TRUE(env.Owner.Ok());
        boost::shared_ptr<CVmRpStore> pStore = env.NewStore();
        ASSERT_TRUE(pStore->Create().Ok());
        std::vector<uint8_t> data(64 * 1024, 0x5A);
        ASSERT_FALSE(pStore->write(kDiskA, 1, 0, static_cast<uint32_t>(data.size()), data.data()).IsError());
        ASSERT_FALSE(pStore->createRP(2, 1000, true, false).IsError());

        // While it is open: the database's log and index exist.
        std::map<std::string, unsigned> modes;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(env.Root.Path()))
            if (entry.is_regular_file())
                modes[entry.path().filename().string()] =
                    static_cast<unsigned>(std::filesystem::status(entry.path()).permissions()) & 0777u;
        for (const char* expected : {"Journal.1", kDbName, "-wal", "-shm", ".lock", ".Reserve"}) {
            const bool found = std::any_of(modes.begin(), modes.end(), [&](const auto& file) {
                return file.first.find(expected) != std::string::npos;
            });
            EXPECT_TRUE(found) << "no file named like " << expected;
        }
        for (const auto& file : modes)
            EXPECT_EQ(c.Mode, file.second) << file.first << " has mode 0" << std::oct << file.second;
        ASSERT_TRUE(pStore->Close().Ok());
    }
    ::umask(saved);
}
