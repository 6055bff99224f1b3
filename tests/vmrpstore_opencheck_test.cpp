// Opening a VM store for writing cuts each level's journal behind the last
// RP the database knows. It must not cut when the two disagree: when the
// end marker of that RP is not where its record says (a cut there would land
// inside other data), or when behind it lie RPs that were committed (a
// complete RP followed by another one: the database lost their records, an
// older copy of it put beside newer journals, say). Either way the open is
// refused with RPS_CORRUPT and every file stays as it was; a read-only open
// still shows what the database holds, unless its own checks of the RPs'
// markers refuse the damage too.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "ZOZ/Platform/SQLite3.h"
#include "ZOZ/RpStore/VmRpStore.h"
#include "ZOZ/RpStore/VmRpStoreDb.h"
#include "ZOZ/Platform/KxClock.h"
#include "support/RetentionFixture.h"
#include "support/StoreSession.h"
#include "support/TestSupport.h"
#include "support/VmStoreFixture.h"

using namespace rpstest;

namespace {

namespace fs = std::filesystem;

const char* const kVm = "55555555-6666-4777-8888-000000000001";
const uint32_t kBytes = 64 * 1024;

bool Ok(const CLmError& error) { return !error.IsError(); }

// Every file under the directory with its bytes, but for the database's
// write-ahead log while it is empty and its index: SQLite makes both for a
// connection that merely reads.
std::map<std::string, std::string> Files(const std::string& dir)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (!entry.is_regular_file() || name == std::string(CVmRpStoreDb::s_FileName) + "-shm" ||
            (name == std::string(CVmRpStoreDb::s_FileName) + "-wal" && fs::file_size(entry.path()) == 0))
            continue;
        files[fs::relative(entry.path(), dir).string()] = ReadFile(entry.path().string());
    }
    return files;
}

// Writes `rps` RPs of a byte pattern each into the open VM store: the n-th
// RP of the store (SeqNum 2n) holds byte n in the first 64 KiB of disk A.
void CutRps(const boost::shared_ptr<CVmRpStore>& pVm, int rps)
{
    uint64_t seqNum = 0;
    ASSERT_TRUE(Ok(pVm->getLastSeqNum(&seqNum)));
    for (int i = 0; i < rps; ++i) {
        std::vector<uint8_t> data(kBytes, static_cast<uint8_t>(seqNum / 2 + 1));
        ASSERT_TRUE(Ok(pVm->write(kDiskA, ++seqNum, 0, kBytes, data.data())));
        ++seqNum;
        ASSERT_TRUE(Ok(pVm->createRP(seqNum, static_cast<int64_t>(1000 + seqNum), true, false)));
    }
}

// Opens the VM store (creating it when asked), writes `rps` RPs of a byte
// pattern each (the n-th RP of the store holds byte n) and closes it.
void WriteRps(const std::string& path, bool create, int rps)
{
    StoreSession session({path});
    ASSERT_TRUE(session.Ready());
    boost::shared_ptr<CVmRpStore> pVm;
    ASSERT_TRUE(Ok(session.Open(kVm, create, false, &pVm)));
    ASSERT_NO_FATAL_FAILURE(CutRps(pVm, rps));
    ASSERT_TRUE(Ok(session.Close(pVm)));
}

void ExecSql(const std::string& dbPath, const std::string& sql)
{
    CSQLite3DB db;
    db.Open(dbPath);
    db.ExecDML(sql);
    db.Close();
}

}  // namespace

TEST(VmStoreOpenChecks, NoCutWhereTheJournalAndTheDatabaseDisagree)
{
    struct Case {
        const char* Name;
        // Damages the store at the path; returns the RPs a reader sees then,
        // or -1 when a reader refuses the store (RPS_CORRUPT) as well.
        std::function<int(const std::string& path, const std::string& vmDir)> Damage;
    };
    const std::vector<Case> cases = {
        {"an older database beside newer journals",
         [](const std::string& path, const std::string& vmDir) {
             WriteRps(path, true, 1);
             const std::string db = vmDir + "/" + CVmRpStoreDb::s_FileName;
             const std::string old = ReadFile(db);
             WriteRps(path, false, 2);
             EXPECT_FALSE(fs::exists(db + "-wal"));
             WriteFile(db, old);
             return 1;
         }},
        {"the newest RP's end moved onto its begin marker",
         [](const std::string& path, const std::string& vmDir) {
             WriteRps(path, true, 3);
             ExecSql(vmDir + "/" + CVmRpStoreDb::s_FileName,
                     "UPDATE RecoveryPoints SET EndJrnlId = StartJrnlId, EndJrnlOffset = StartJrnlOffset "
                     "WHERE Id = (SELECT MAX(Id) FROM RecoveryPoints)");
             return -1;  // its begin marker is no end marker
         }},
        {"the newest RP's end moved behind the journal's last entry",
         [](const std::string& path, const std::string& vmDir) {
             WriteRps(path, true, 2);
             ExecSql(vmDir + "/" + CVmRpStoreDb::s_FileName,
                     "UPDATE RecoveryPoints SET EndJrnlOffset = EndJrnlOffset - 32 "
                     "WHERE Id = (SELECT MAX(Id) FROM RecoveryPoints)");
             return 2;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TempDir root;
        const std::string path = root / "Path1";
        const std::string vmDir = CVmRpStore::GetPath(path, kVm);
        const int visible = c.Damage(path, vmDir);
        if (HasFatalFailure())
            return;
        const auto before = Files(vmDir);

        StoreSession session({path});
        ASSERT_TRUE(session.Ready());
        boost::shared_ptr<CVmRpStore> pVm;
        EXPECT_EQ(RPS_CORRUPT, StatusCodeFromLmError(session.Open(kVm, false, false, &pVm)));
        EXPECT_EQ(RPS_CORRUPT, StatusCodeFromLmError(session.Open(kVm, true, false, &pVm)));
        EXPECT_TRUE(Files(vmDir) == before) << "a refused open changed the store";

        // A reader shows what the database holds, and changes nothing.
        CLmError read = session.Open(kVm, VmAccess::ReadOnly, &pVm);
        if (visible < 0) {
            EXPECT_EQ(RPS_CORRUPT, StatusCodeFromLmError(read));
        } else {
            ASSERT_TRUE(Ok(read));
            std::list<CVmRpStore::RP> rps;
            ASSERT_TRUE(pVm->GetRpList(&rps).Ok());
            EXPECT_EQ(static_cast<size_t>(visible), rps.size());
            ASSERT_TRUE(Ok(session.Close(pVm)));
        }
        EXPECT_TRUE(Files(vmDir) == before) << "a reader changed the store";
    }
}

// ---------------------------------------------------------------------------
// Damage in front of committed RPs
//
// A journal's recovery after a crash takes its end behind the last end
// marker it can read: an entry that does not read (a header or a marker
// failing its checksum) ends the scan. In the newest file, in front of
// committed RPs, such an entry is damage, not the torn tail of a crash, and
// cutting there would take every RP behind it; so would appending behind
// it, since the next crash's recovery stops there too. A writer's open
// refuses such a journal with RPS_CORRUPT and leaves every file as it was,
// whether it was closed cleanly or left by a crash; readers still read it.
// Damage that recovery never reads (the sector data of a cluster) fails
// the reads of that cluster only: the writer goes on, and what it commits
// behind it survives the next crash.

namespace {

// Every file of the VM directory copied to another store path, as a crash
// of the writer would leave it: all it wrote is there (the database's
// write-ahead log too), no journal has its clean end.
void CopyCrashImage(const std::string& vmDir, const std::string& toPath)
{
    const fs::path target = fs::path(CVmRpStore::GetPath(toPath, kVm));
    fs::create_directories(target);
    for (const auto& entry : fs::recursive_directory_iterator(vmDir)) {
        const fs::path relative = fs::relative(entry.path(), vmDir);
        if (entry.is_directory())
            fs::create_directories(target / relative);
        else if (entry.path().filename().string() != std::string(CVmRpStoreDb::s_FileName) + "-shm")
            fs::copy_file(entry.path(), target / relative, fs::copy_options::overwrite_existing);
    }
}

void FlipByte(const std::string& path, uint64_t offset)
{
    std::string bytes = ReadFile(path);
    ASSERT_LT(offset, bytes.size()) << path;
    bytes[offset] = static_cast<char>(bytes[offset] ^ 0x21);
    WriteFile(path, bytes);
}

// Where the second RP (SeqNum 4) lies in level 0's journal.
struct RpPlace {
    CJournalPosition Start;  // its BeginRp entry
    CJournalPosition End;    // its final EndRp entry
};

uint32_t BigEndian32(const std::string& bytes, uint64_t offset)
{
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value = (value << 8) | static_cast<uint8_t>(bytes[offset + i]);
    return value;
}

// The RPs listed and, for each SeqNum asked for, the status of reading the
// first 64 KiB of disk A as of it (RPS_OK only when every byte is the one
// that RP wrote).
struct View {
    std::vector<uint64_t> SeqNums;
    std::map<uint64_t, uint32_t> Reads;
};

View Look(const boost::shared_ptr<CVmRpStore>& pVm, const std::vector<uint64_t>& reads)
{
    View view;
    std::list<CVmRpStore::RP> rps;
    EXPECT_TRUE(pVm->GetRpList(&rps).Ok());
    for (const CVmRpStore::RP& rp : rps)
        view.SeqNums.push_back(rp.SeqNum);
    for (uint64_t seqNum : reads) {
        std::vector<uint8_t> data(kBytes, 0);
        CStatus status = pVm->Read(seqNum, 0, kDiskA, 0, data.data(), kBytes);
        uint32_t code = status.GetCode();
        if (status.Ok() && data != std::vector<uint8_t>(kBytes, static_cast<uint8_t>(seqNum / 2)))
            code = RPS_INVALID;  // read as valid with other bytes
        view.Reads[seqNum] = code;
    }
    return view;
}

}  // namespace

TEST(VmStoreOpenChecks, DamageInFrontOfCommittedRpsIsNeitherCutNorAppendedBehind)
{
    struct Case {
        const char* Name;
        // The byte of the journal file to damage, given the file's bytes.
        std::function<uint64_t(const RpPlace&, const std::string& file)> Offset;
        bool Refused;  // the writer's open refuses; else it goes on
    };
    const std::vector<Case> cases = {
        {"the length in the header of RP 2's begin marker",
         [](const RpPlace& rp, const std::string&) { return rp.Start.Offset + 4; }, true},
        {"the header checksum of RP 2's first cluster entry",
         [](const RpPlace& rp, const std::string&) { return rp.Start.Offset + 72 + 24; }, true},
        {"the sequence number in RP 2's end marker",
         [](const RpPlace& rp, const std::string&) { return rp.End.Offset + 32 + 16; }, true},
        {"the sector data of RP 2's cluster",
         [](const RpPlace& rp, const std::string& file) {
             // Behind the cluster header entry, the first data entry.
             const uint64_t header = rp.Start.Offset + 72;
             return header + 32 + BigEndian32(file, header + 4) + 32 + 100;
         },
         false},
    };
    for (const bool crashed : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.Name) + (crashed ? ", journal left by a crash" : ", closed cleanly"));
            TempDir root;
            const std::string first = root / "Path1";
            const std::string path = root / "Path2";
            const std::string vmDir = CVmRpStore::GetPath(path, kVm);
            RpPlace place;
            {
                // Three RPs in one journal file, the store closed or left as a
                // crash leaves it.
                StoreSession session({first});
                ASSERT_TRUE(session.Ready());
                boost::shared_ptr<CVmRpStore> pVm;
                ASSERT_TRUE(Ok(session.Open(kVm, true, false, &pVm)));
                ASSERT_NO_FATAL_FAILURE(CutRps(pVm, 3));
                boost::shared_ptr<CRecoveryPoint> pRp = pVm->GetRp(4);
                ASSERT_TRUE(pRp);
                place.Start = pRp->GetJrnlStart();
                place.End = pRp->GetJrnlEnd();
                ASSERT_EQ(place.Start.Id, place.End.Id);
                if (crashed)
                    CopyCrashImage(CVmRpStore::GetPath(first, kVm), path);
                ASSERT_TRUE(Ok(session.Close(pVm)));
                if (!crashed)
                    CopyCrashImage(CVmRpStore::GetPath(first, kVm), path);
            }
            const std::string journal = vmDir + "/Level_00/" + CJournal::GetFileName(place.Start.Id);
            ASSERT_TRUE(fs::exists(journal));
            ASSERT_NO_FATAL_FAILURE(FlipByte(journal, c.Offset(place, ReadFile(journal))));
            // After a crash the database's log is folded into its file when
            // the refused open lets the database go, which changes none of
            // its records; the journals stay as they were byte for byte.
            const std::string kept = crashed ? vmDir + "/Level_00" : vmDir;
            const auto before = Files(kept);

            const std::string after = root / "Path3";
            {
                StoreSession session({path});
                ASSERT_TRUE(session.Ready());
                boost::shared_ptr<CVmRpStore> pVm;
                CLmError opened = session.Open(kVm, false, false, &pVm);
                if (c.Refused) {
                    EXPECT_EQ(RPS_CORRUPT, StatusCodeFromLmError(opened));
                    EXPECT_TRUE(Files(kept) == before) << "a refused open changed the store";
                    // A reader still sees the three RPs; the newest reads right.
                    ASSERT_TRUE(Ok(session.Open(kVm, VmAccess::ReadOnly, &pVm)));
                    const View view = Look(pVm, {6});
                    EXPECT_EQ((std::vector<uint64_t>{2, 4, 6}), view.SeqNums);
                    EXPECT_EQ(RPS_OK, view.Reads.at(6));
                    ASSERT_TRUE(Ok(session.Close(pVm)));
                    EXPECT_TRUE(Files(kept) == before) << "a reader changed the store";
                    continue;
                }
                // The writer goes on and cuts two more RPs; then it crashes,
                // and the next open keeps every RP. Only the damaged cluster
                // fails to read.
                ASSERT_TRUE(Ok(opened));
                ASSERT_NO_FATAL_FAILURE(CutRps(pVm, 2));
                CopyCrashImage(vmDir, after);
                ASSERT_TRUE(Ok(session.Close(pVm)));
            }
            boost::shared_ptr<CVmRpStore> pVm;
            StoreSession reopened({after});
            ASSERT_TRUE(reopened.Ready());
            ASSERT_TRUE(Ok(reopened.Open(kVm, false, false, &pVm)));
            const View view = Look(pVm, {2, 4, 6, 8, 10});
            EXPECT_EQ((std::vector<uint64_t>{2, 4, 6, 8, 10}), view.SeqNums);
            const std::map<uint64_t, uint32_t> reads = {
                {2, RPS_OK}, {4, RPS_CORRUPT}, {6, RPS_OK}, {8, RPS_OK}, {10, RPS_OK}};
            EXPECT_EQ(reads, view.Reads);
            ASSERT_TRUE(Ok(reopened.Close(pVm)));
        }
    }
}

// ---------------------------------------------------------------------------
// Where the kept history begins
//
// Deletions take the oldest RPs, and the record "HistoryStart" keeps the
// SeqNum the oldest RP left must follow, changed in the transaction of each
// such deletion. A row of the oldest RP that goes missing breaks no link of
// the chain; it breaks this, and every open refuses the store. A store of
// the version before the record opens without the check and gains the
// record at its next writing open.

namespace {

const uint32_t kDiskBytes = 1 << 20;

// A read-only view of the environment's VM store, opened; its status when
// it refuses.
CStatus OpenReader(VmStoreEnv* pEnv, boost::shared_ptr<CVmRpStore>* ppView)
{
    boost::shared_ptr<CVmRpStore> pView = boost::make_shared<CVmRpStore>();
    CVmRpStore::InitArgs args;
    args.pRpStore = &pEnv->Owner;
    args.Id = kVmId;
    args.Paths = pEnv->Paths;
    args.ReadOnly = true;
    CStatus status = pView->Initialize(args);
    if (status.Ok())
        status = pView->Open();
    if (status.Ok())
        *ppView = pView;
    return status;
}

// The status of an open of the store; one that opened is closed again.
uint32_t OpenAndClose(CVmRpStore* pStore)
{
    CStatus status = pStore->Open();
    if (status.Ok()) {
        EXPECT_TRUE(pStore->Close().Ok());
    }
    return status.GetCode();
}

int64_t HistoryStart(CVmRpStore* pStore)
{
    return StoreRecordValue(pStore, CVmRpStore::HISTORY_START_RECORD);
}

// The SeqNum the store's kept history begins at by its chain: the oldest
// RP's PrevSeqNum, or, with no RP left, the end of the chain.
int64_t ChainStart(CVmRpStore* pStore)
{
    const std::vector<uint64_t> chain = ChainSeqNums(pStore);
    if (chain.empty())
        return static_cast<int64_t>(pStore->GetLastSeqNum());
    return static_cast<int64_t>(pStore->GetRp(chain.front())->GetPrevSeqNum());
}

// Closes the store, opens it for writing again and then read-only: both
// open, agree with the record and read as the model says.
void ExpectReopens(VmStoreEnv* pEnv, boost::shared_ptr<CVmRpStore>* ppStore, const VmStoreModel& model)
{
    const std::vector<uint64_t> chain = ChainSeqNums(ppStore->get());
    ASSERT_TRUE((*ppStore)->Close().Ok());
    *ppStore = pEnv->NewStore();
    CStatus status = (*ppStore)->Open();
    ASSERT_TRUE(status.Ok()) << status.ToStr();
    EXPECT_EQ(chain, ChainSeqNums(ppStore->get()));
    EXPECT_EQ(ChainStart(ppStore->get()), HistoryStart(ppStore->get()));
    ExpectReadsMatchModel(ppStore->get(), model, kDiskBytes);
    boost::shared_ptr<CVmRpStore> pView;
    status = OpenReader(pEnv, &pView);
    ASSERT_TRUE(status.Ok()) << status.ToStr();
    EXPECT_EQ(chain, ChainSeqNums(pView.get()));
    ExpectReadsMatchModel(pView.get(), model, kDiskBytes);
    EXPECT_TRUE(pView->Close().Ok());
}

// Cuts `count` RPs, one a minute from `firstTime` on, each after a few
// writes; the 1-based indexes in `consistent` and `snapped` get those flags.
std::vector<uint64_t> CutRps(RetentionFeeder* pFeeder, uint32_t count, uint64_t firstTime,
                             const std::vector<uint32_t>& consistent = {}, const std::vector<uint32_t>& snapped = {})
{
    std::vector<uint64_t> seqNums;
    for (uint32_t i = 1; i <= count; ++i) {
        if (!pFeeder->Write(kDiskA, 0, 4096) || !pFeeder->Scatter(3, kDiskBytes, 16))
            return seqNums;
        const bool isConsistent = std::find(consistent.begin(), consistent.end(), i) != consistent.end();
        const bool isSnapped = std::find(snapped.begin(), snapped.end(), i) != snapped.end();
        seqNums.push_back(pFeeder->Cut(firstTime + 60ull * (i - 1), isConsistent, isSnapped));
    }
    return seqNums;
}

// Runs statements on the closed store's database.
void ExecOnClosed(VmStoreEnv* pEnv, const std::string& sql)
{
    ExecSql(pEnv->VmDir(0) + "/" + CVmRpStoreDb::s_FileName, sql);
}

// The key of one of the store's own records in table Properties: its name
// and a zero byte.
std::string RecordKey(const std::string& name)
{
    static const char* const digits = "0123456789ABCDEF";
    std::string key = "X'";
    for (unsigned char c : name + std::string(1, '\0')) {
        key += digits[c >> 4];
        key += digits[c & 15];
    }
    return key + "'";
}

}  // namespace

TEST(VmStoreHistoryStart, AStoreWithoutTheRecordOpensAsBeforeAndGainsIt)
{
    ASSERT_TRUE(UseProcessLocks());
    VmStoreEnv env(64ull << 20, 1);
    VmStoreModel model;
    boost::shared_ptr<CVmRpStore> pStore = env.NewStore();
    ASSERT_TRUE(pStore->Create().Ok());
    EXPECT_EQ(0, HistoryStart(pStore.get()));
    EXPECT_EQ(CVmRpStore::FORMAT_VERSION, StoreRecordValue(pStore.get(), "Version"));
    RetentionFeeder feeder(pStore, &model, 20270105);
    const std::vector<uint64_t> rps = CutRps(&feeder, 4, 1000000);
    ASSERT_EQ(4u, rps.size());
    ASSERT_TRUE(pStore->PruneRps(rps[0]).Ok());
    model.DropUpTo(rps[0]);
    // The store as the version before the record leaves it.
    ASSERT_TRUE(SetStoreRecord(pStore.get(), "Version", CVmRpStore::HISTORY_START_VERSION - 1));
    ASSERT_TRUE(DeleteStoreRecord(pStore.get(), CVmRpStore::HISTORY_START_RECORD));
    ASSERT_TRUE(pStore->Close().Ok());

    // A reader takes it as it is and changes nothing.
    boost::shared_ptr<CVmRpStore> pView;
    CStatus status = OpenReader(&env, &pView);
    ASSERT_TRUE(status.Ok()) << status.ToStr();
    EXPECT_EQ(std::vector<uint64_t>(rps.begin() + 1, rps.end()), ChainSeqNums(pView.get()));
    ExpectReadsMatchModel(pView.get(), model, kDiskBytes);
    EXPECT_EQ(-1, HistoryStart(pView.get()));
    ASSERT_TRUE(pView->Close().Ok());

    // The writer's open records where its history begins, and the version.
    LogCapture log;
    pStore = env.NewStore();
    status = pStore->Open();
    ASSERT_TRUE(status.Ok()) << status.ToStr();
    EXPECT_TRUE(log.Contains("Upgraded the store to version [3]: the kept history begins at SeqNum [" +
                             std::to_string(rps[0]) + "]"))
        << log.Dump();
    EXPECT_EQ(static_cast<int64_t>(rps[0]), HistoryStart(pStore.get()));
    EXPECT_EQ(CVmRpStore::FORMAT_VERSION, StoreRecordValue(pStore.get(), "Version"));
    // No caller's property reaches it.
    int64_t number = 0;
    EXPECT_EQ(RPS_NOT_FOUND, Code(pStore->getProperty(CVmRpStore::HISTORY_START_RECORD, &number)));
    EXPECT_EQ(0u, Code(pStore->setProperty(CVmRpStore::HISTORY_START_RECORD, int64_t(99))));
    EXPECT_EQ(0u, Code(pStore->deleteProperty(CVmRpStore::HISTORY_START_RECORD)));
    EXPECT_EQ(static_cast<int64_t>(rps[0]), HistoryStart(pStore.get()));
    log.Clear();
    ASSERT_NO_FATAL_FAILURE(ExpectReopens(&env, &pStore, model));
    EXPECT_FALSE(log.Contains("Upgraded the store")) << log.Dump();

    // From now on the oldest row cannot go unnoticed.
    ASSERT_TRUE(pStore->Close().Ok());
    ExecOnClosed(&env, "DELETE FROM RecoveryPoints WHERE Id = (SELECT min(Id) FROM RecoveryPoints)");
    pStore = env.NewStore();
    EXPECT_EQ(RPS_CORRUPT, OpenAndClose(pStore.get()));
    pView.reset();
    EXPECT_EQ(RPS_CORRUPT, OpenReader(&env, &pView).GetCode());
    if (pView) {
        EXPECT_TRUE(pView->Close().Ok());
    }
}

TEST(VmStoreHistoryStart, TheOldestRowsGoneAreRefusedByWriterAndReader)
{
    struct Case {
        const char* Name;
        bool Pruned;      // the oldest RP was pruned before the damage
        std::string Sql;  // the damage to the closed store
    };
    const std::string record = RecordKey(CVmRpStore::HISTORY_START_RECORD);
    const std::string oldestRow = "DELETE FROM RecoveryPoints WHERE Id = (SELECT min(Id) FROM RecoveryPoints)";
    const std::vector<Case> cases = {
        {"the oldest row deleted", false, oldestRow},
        {"the oldest row deleted after a prune", true, oldestRow},
        {"the two oldest rows deleted", true,
         "DELETE FROM RecoveryPoints WHERE Id IN (SELECT Id FROM RecoveryPoints ORDER BY Id LIMIT 2)"},
        {"the record deleted", false, "DELETE FROM Properties WHERE Name = " + record},
        {"the record moved on", true, "UPDATE Properties SET Value1 = Value1 + 2 WHERE Name = " + record},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TempDir root;
        const std::string path = root / "Path1";
        const std::string vmDir = CVmRpStore::GetPath(path, kVm);
        ASSERT_NO_FATAL_FAILURE(WriteRps(path, true, 4));
        if (c.Pruned) {
            StoreSession session({path});
            ASSERT_TRUE(session.Ready());
            boost::shared_ptr<CVmRpStore> pVm;
            ASSERT_TRUE(Ok(session.Open(kVm, false, false, &pVm)));
            EXPECT_TRUE(Ok(pVm->pruneChanges(2)));
            EXPECT_EQ(2, StoreRecordValue(pVm.get(), CVmRpStore::HISTORY_START_RECORD));
            ASSERT_TRUE(Ok(session.Close(pVm)));
        }
        ExecSql(vmDir + "/" + CVmRpStoreDb::s_FileName, c.Sql);
        const auto before = Files(vmDir);

        StoreSession session({path});
        ASSERT_TRUE(session.Ready());
        boost::shared_ptr<CVmRpStore> pVm;
        EXPECT_EQ(RPS_CORRUPT, StatusCodeFromLmError(session.Open(kVm, false, false, &pVm)));
        EXPECT_EQ(RPS_CORRUPT, StatusCodeFromLmError(session.Open(kVm, true, false, &pVm)));
        EXPECT_EQ(RPS_CORRUPT, StatusCodeFromLmError(session.Open(kVm, VmAccess::ReadOnly, &pVm)));
        EXPECT_TRUE(Files(vmDir) == before) << "a refused open changed the store";
    }
}

// Every change that moves the oldest RP keeps the record with it: a prune,
// a snap list, the oldest snapshot's deletion, deleting every RP (and the
// RP after that), and merges, whose merged RP follows what its first source
// followed. Each ends in a store that opens for writing and read-only.
TEST(VmStoreHistoryStart, DeletionsAndMergesKeepItRight)
{
    ASSERT_TRUE(UseProcessLocks());
    struct Case {
        const char* Name;
        // The change, given the SeqNums of RPs 1 to 8, which keeps the
        // model up to date.
        std::function<void(CVmRpStore*, RetentionFeeder&, VmStoreModel&, const std::vector<uint64_t>&)> Change;
    };
    auto merge = [](CVmRpStore* pStore, VmStoreModel& model, const std::vector<uint64_t>& rps) {
        // RPs 3 and 6 are consistent: RPs 1 to 3 and 4 to 6 become one RP each
        // on level 1; 7 and 8 add up to too little and stay.
        ASSERT_TRUE(pStore->Merge().Ok());
        for (size_t i : {0, 1, 3, 4})
            model.ForgetRp(rps[i]);
        ASSERT_TRUE(pStore->GetRp(1, rps[2]));
        ASSERT_TRUE(pStore->GetRp(1, rps[5]));
    };
    const std::vector<Case> cases = {
        {"a prune of the two oldest",
         [](CVmRpStore* pStore, RetentionFeeder&, VmStoreModel& model, const std::vector<uint64_t>& rps) {
             ASSERT_TRUE(pStore->PruneRps(rps[1]).Ok());
             model.DropUpTo(rps[1]);
         }},
        {"a snap list from the third snapshot",
         [](CVmRpStore* pStore, RetentionFeeder&, VmStoreModel& model, const std::vector<uint64_t>& rps) {
             ASSERT_FALSE(pStore->setSnapList({rps[6]}).IsError());
             model.DropUpTo(rps[5]);
         }},
        {"the oldest snapshot deleted",
         [](CVmRpStore* pStore, RetentionFeeder&, VmStoreModel& model, const std::vector<uint64_t>& rps) {
             // It goes with every RP before the next snapshot.
             ASSERT_FALSE(pStore->snapDeleted(rps[1]).IsError());
             model.DropUpTo(rps[3]);
         }},
        {"every RP deleted, and one cut after",
         [](CVmRpStore* pStore, RetentionFeeder& feeder, VmStoreModel& model, const std::vector<uint64_t>& rps) {
             ASSERT_FALSE(pStore->setSnapList({}).IsError());
             model.DropUpTo(rps.back());
             EXPECT_EQ(static_cast<int64_t>(rps.back()), HistoryStart(pStore));
             ASSERT_TRUE(feeder.Write(kDiskB, 8192, 4096));
             const uint64_t next = feeder.Cut(2000000);
             ASSERT_NE(0u, next);
             EXPECT_EQ(rps.back(), pStore->GetRp(next)->GetPrevSeqNum());
         }},
        {"a merge", [&](CVmRpStore* pStore, RetentionFeeder&, VmStoreModel& model,
                        const std::vector<uint64_t>& rps) { merge(pStore, model, rps); }},
        {"a prune of the merged oldest RP",
         [&](CVmRpStore* pStore, RetentionFeeder&, VmStoreModel& model, const std::vector<uint64_t>& rps) {
             ASSERT_NO_FATAL_FAILURE(merge(pStore, model, rps));
             ASSERT_TRUE(pStore->PruneRps(rps[2]).Ok());
             model.DropUpTo(rps[2]);
         }},
        {"a merge after a prune",
         [&](CVmRpStore* pStore, RetentionFeeder&, VmStoreModel& model, const std::vector<uint64_t>& rps) {
             ASSERT_TRUE(pStore->PruneRps(rps[0]).Ok());
             model.DropUpTo(rps[0]);
             // RPs 2 and 3 become one, which follows RP 1.
             ASSERT_TRUE(pStore->Merge().Ok());
             for (size_t i : {1, 3, 4})
                 model.ForgetRp(rps[i]);
             ASSERT_TRUE(pStore->GetRp(1, rps[2]));
             EXPECT_EQ(rps[0], pStore->GetRp(1, rps[2])->GetPrevSeqNum());
         }},
    };
    const uint64_t old = KxWallClockSeconds() - 100000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        VmStoreEnv env(64ull << 20, 1);
        VmStoreModel model;
        boost::shared_ptr<CVmRpStore> pStore = env.NewStore();
        ASSERT_TRUE(pStore->Create().Ok());
        ASSERT_FALSE(pStore->setMergeRules({{600, 60}, {3600, 900}}).IsError());
        RetentionFeeder feeder(pStore, &model, 20270106);
        const std::vector<uint64_t> rps = CutRps(&feeder, 8, old, {3, 6}, {2, 5, 7});
        ASSERT_EQ(8u, rps.size());
        EXPECT_EQ(0, HistoryStart(pStore.get()));
        ASSERT_NO_FATAL_FAILURE(c.Change(pStore.get(), feeder, model, rps));
        EXPECT_EQ(ChainStart(pStore.get()), HistoryStart(pStore.get()));
        ASSERT_NO_FATAL_FAILURE(ExpectReopens(&env, &pStore, model));
        ASSERT_TRUE(pStore->Close().Ok());
    }
}

// A store whose RPs lie on two levels, the records of a whole level lost:
// the journal of a level without any RP is emptied at a writer's open only
// when it holds no complete RP above the newest SeqNum the database knows
// (the RPs a deletion or a merge left there all lie below), and a level the
// chain no longer reaches is looked at the same way. Each open is refused
// and every file stays as it was.
TEST(VmStoreHistoryStart, LevelsWhoseRecordsAreLostAreNotEmptied)
{
    ASSERT_TRUE(UseProcessLocks());
    const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
        {"every row deleted", {"DELETE FROM RecoveryPoints"}},
        {"the rows of level 0 deleted", {"DELETE FROM RecoveryPoints WHERE Level = 0"}},
        {"the rows of level 1 deleted", {"DELETE FROM RecoveryPoints WHERE Level = 1"}},
        // As if every RP had been deleted right after the first one.
        {"every row deleted, the chain said to end at the first RP",
         {"DELETE FROM RecoveryPoints",
          "INSERT INTO Properties VALUES (" + RecordKey(CVmRpStore::CHAIN_END_PROPERTY) + ", 2, 1000, 1, X'00')",
          "UPDATE Properties SET Value1 = 2 WHERE Name = " + RecordKey(CVmRpStore::HISTORY_START_RECORD)}},
    };
    const uint64_t old = KxWallClockSeconds() - 100000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        VmStoreEnv env(64ull << 20, 1);
        VmStoreModel model;
        boost::shared_ptr<CVmRpStore> pStore = env.NewStore();
        ASSERT_TRUE(pStore->Create().Ok());
        ASSERT_FALSE(pStore->setMergeRules({{600, 60}, {3600, 900}}).IsError());
        RetentionFeeder feeder(pStore, &model, 20270107);
        const std::vector<uint64_t> rps = CutRps(&feeder, 6, old, {3});
        ASSERT_EQ(6u, rps.size());
        ASSERT_TRUE(pStore->Merge().Ok());
        ASSERT_TRUE(pStore->GetRp(1, rps[2]));
        ASSERT_TRUE(pStore->Close().Ok());
        for (const std::string& sql : c.second)
            ExecOnClosed(&env, sql);
        const auto before = Files(env.VmDir(0));

        pStore = env.NewStore();
        EXPECT_EQ(RPS_CORRUPT, OpenAndClose(pStore.get()));
        EXPECT_TRUE(Files(env.VmDir(0)) == before) << "a refused open changed the store";
    }
}

// What a deletion leaves in a level's journal when the journal's cut after
// it was lost (a crash between the commit of the deletion and the cut): the
// level has no RP left, its journal still holds the RPs, all of them at or
// below the newest SeqNum the database knows. The open takes them for what
// they are and empties the journal.
TEST(VmStoreHistoryStart, WhatDeletionsLeaveInALevelWithoutRpsGoes)
{
    ASSERT_TRUE(UseProcessLocks());
    struct Case {
        const char* Name;
        std::function<void(CVmRpStore*, VmStoreModel&, const std::vector<uint64_t>&)> Delete;
    };
    const std::vector<Case> cases = {
        // Every RP is consistent: each becomes an RP of level 1 of its own.
        {"every RP of level 0 merged into level 1",
         [](CVmRpStore* pStore, VmStoreModel&, const std::vector<uint64_t>& rps) {
             ASSERT_TRUE(pStore->Merge().Ok());
             for (uint64_t seqNum : rps)
                 ASSERT_TRUE(pStore->GetRp(1, seqNum));
         }},
        {"every RP deleted",
         [](CVmRpStore* pStore, VmStoreModel& model, const std::vector<uint64_t>& rps) {
             ASSERT_FALSE(pStore->setSnapList({}).IsError());
             model.DropUpTo(rps.back());
         }},
    };
    const uint64_t old = KxWallClockSeconds() - 100000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        VmStoreEnv env(64ull << 20, 1);
        VmStoreModel model;
        boost::shared_ptr<CVmRpStore> pStore = env.NewStore();
        ASSERT_TRUE(pStore->Create().Ok());
        ASSERT_FALSE(pStore->setMergeRules({{600, 60}, {3600, 900}}).IsError());
        RetentionFeeder feeder(pStore, &model, 20270108);
        const std::vector<uint64_t> rps = CutRps(&feeder, 5, old, {1, 2, 3, 4, 5});
        ASSERT_EQ(5u, rps.size());
        const std::string level0 = env.VmDir(0) + "/Level_00";
        const std::map<std::string, std::string> journal = Files(level0);
        ASSERT_NO_FATAL_FAILURE(c.Delete(pStore.get(), model, rps));
        const std::vector<uint64_t> chain = ChainSeqNums(pStore.get());
        ASSERT_TRUE(pStore->Close().Ok());
        // The level-0 journal as it was before the deletions' cuts.
        for (const auto& entry : fs::directory_iterator(level0))
            fs::remove(entry.path());
        for (const auto& file : journal)
            WriteFile(level0 + "/" + file.first, file.second);

        pStore = env.NewStore();
        CStatus status = pStore->Open();
        ASSERT_TRUE(status.Ok()) << status.ToStr();
        EXPECT_EQ(chain, ChainSeqNums(pStore.get()));
        ExpectReadsMatchModel(pStore.get(), model, kDiskBytes);
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(level0))
            left.push_back(entry.path().filename().string());
        ASSERT_EQ(1u, left.size());
        EXPECT_EQ(CJournal::FILE_HEADER_SIZE, fs::file_size(level0 + "/" + left[0])) << "the journal was emptied";
        // New RPs follow the chain's end.
        const std::vector<uint8_t> data(4096, 0x5A);
        const uint64_t seqNum = rps.back() + 2;
        ASSERT_FALSE(pStore->write(kDiskB, seqNum - 1, 8192, 4096, data.data()).IsError());
        model.Write(kDiskB, seqNum - 1, 8192, data);
        ASSERT_FALSE(pStore->createRP(seqNum, static_cast<int64_t>(old + 3600), false, false).IsError());
        model.Cut(seqNum);
        EXPECT_EQ(rps.back(), pStore->GetRp(seqNum)->GetPrevSeqNum());
        ASSERT_NO_FATAL_FAILURE(ExpectReopens(&env, &pStore, model));
        ASSERT_TRUE(pStore->Close().Ok());
    }
}
