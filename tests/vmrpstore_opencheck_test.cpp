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
